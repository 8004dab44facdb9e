// Errors with a formatted message (Go's fmt.Errorf without %w; a cause is
// kept with Error::Wrap or Error::WrapAs).
#pragma once

#include <string_view>

#include "core/gofmt/gofmt.h"
#include "core/runtime/error.h"

namespace qx::rt {

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error::New(gofmt::Sprintf(format, args...));
}

}  // namespace qx::rt
