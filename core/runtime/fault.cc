/*
 * Builds Faults that record the stack of the raising thread, and turns captured exceptions back
 * into text for logs: Describe gives any exception's message, and StackOf gives the stack that
 * only a Fault carries.
 */
#include "core/runtime/fault.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace qx::rt {

// A skip of 2 drops the frames of CurrentStack and of this constructor, so the recorded stack
// starts at the code that raised the Fault.
Fault::Fault(const std::string& msg) : std::runtime_error(msg), stack_(CurrentStack(2)) {}

void FailIndex(size_t i, size_t length) {
  throw Fault("index out of range [" + std::to_string(i) + "] with length " + std::to_string(length));
}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&free)> syms(backtrace_symbols(frames, n), &free);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = syms ? syms.get()[i] : "?";
    // Demangle "binary(_Z3foov+0x12) [0x...]" into a readable name.
    auto open = line.find('(');
    // The '+' is searched from the '(' onward so that a '+' earlier in the binary's path is not
    // taken; plus > open + 1 leaves frames with no symbol name, such as "binary(+0x12)", as they
    // are.
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&free)> dem(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &free);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out += "\t";
    out += line;
    out += "\n";
  }
  return out;
}

std::string Describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Fault& f) {
    return f.stack();
  } catch (...) {
    return "";
  }
}

}  // namespace qx::rt
