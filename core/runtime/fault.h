// The exception for what Go code would call a panic: a programming fault or
// a broken invariant. It carries the stack where it was raised so that the
// task boundary that catches it can log where it came from.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace qx::rt {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& msg);
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// Stack of the calling thread as text, one frame a line.
std::string CurrentStack(int skip = 1);

// Throws a Fault unless cond holds.
inline void Check(bool cond, const char* msg) {
  if (!cond) throw Fault(msg);
}

// Throws the Fault of an index out of range; kept out of line so that At
// stays small enough to inline into the loops that use it.
[[noreturn, gnu::cold, gnu::noinline]] void FailIndex(size_t i, size_t length);

// Bounds-checked element access that faults instead of reading past the end.
template <class C>
auto& At(C& c, size_t i) {
  if (i >= c.size()) [[unlikely]] FailIndex(i, c.size());
  return c[i];
}

// Text of any exception for logs: a Fault's message, or what() of others.
std::string Describe(const std::exception_ptr& e);

// The stack a Fault carries from where it was raised; empty for other exceptions.
std::string StackOf(const std::exception_ptr& e);

}  // namespace qx::rt
