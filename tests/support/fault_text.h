// The message of the fault a call raises, for tests of fault texts.
#pragma once

#include <functional>
#include <string>

#include "core/runtime/fault.h"

namespace qx::testsupport {

// The rt::Fault message fn raises, or "no fault" when it returns.
inline std::string FaultText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const rt::Fault& f) {
    return f.what();
  }
  return "no fault";
}

}  // namespace qx::testsupport
