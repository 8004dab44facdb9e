// Error values, the way failures travel between functions: an Error is
// empty on success and carries a message otherwise, like Go's error. A
// wrapped error keeps its cause, so a caller can ask whether a particular
// sentinel (the end of data, say) is somewhere in the chain. Result<T> is a
// value or an error, for functions that answer both.
//
// Faults (rt::Fault) are for what Go would panic on; Errors are ordinary
// answers that callers test.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qx::gofmt {
class Arg;
}

namespace qx::rt {

class Error {
 public:
  // No error.
  Error() = default;

  // A new error with this message (Go's errors.New). Each call makes a
  // distinct error, so a sentinel compares equal only to itself.
  static Error New(std::string message);

  // This error behind a context: the message becomes "context: message"
  // and this error becomes the cause (Go's fmt.Errorf("%s: %w")). Wrapping
  // no error gives no error.
  Error Wrap(std::string_view context) const;
  // As Wrap, with the whole new message given: for texts that do not read
  // "context: cause" but must still keep the cause.
  Error WrapAs(std::string message) const;

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; empty when there is no error.
  const std::string& String() const;
  // The error this one wraps; no error when it wraps none.
  Error Cause() const;
  // Whether target is this error or one of its causes (Go's errors.Is).
  bool Is(const Error& target) const;

  // Same error (identity, not text).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The end of the data, the answer that also ends a read loop ("EOF").
const Error& ErrEOF();
// The data ended inside something that needed more of it ("unexpected EOF"):
// a truncated record, a peer that closed mid-message.
const Error& ErrUnexpectedEOF();

// An errno's text as Go's system-call errors read: the C library's message
// with its first letter in lower case ("connection refused").
std::string ErrnoText(int err);

// How gofmt prints an error, as Go prints an error value: %v and %s give the
// message, and no error prints "<nil>".
gofmt::Arg ToArg(const Error& err);

// A value or an error. On error the value is T's default.
//
//   Result<int> r = Parse(text);
//   if (!r) return r.err();
//   use(*r);
//
// or, Go-like:  auto [n, err] = Parse(text);
template <class T>
class Result {
 public:
  Result() = default;
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like a Go return
  Result(Error err) : err_(std::move(err)) {}     // NOLINT
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return !err_; }
  const Error& err() const { return err_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

  // Structured bindings: auto [value, err] = f();
  template <std::size_t I>
  decltype(auto) get() & {
    if constexpr (I == 0) return (value_); else return (err_);
  }
  template <std::size_t I>
  decltype(auto) get() const& {
    if constexpr (I == 0) return (value_); else return (err_);
  }
  template <std::size_t I>
  auto get() && {
    if constexpr (I == 0) return std::move(value_); else return std::move(err_);
  }

 private:
  T value_{};
  Error err_;
};

}  // namespace qx::rt

template <class T>
struct std::tuple_size<qx::rt::Result<T>> : std::integral_constant<std::size_t, 2> {};
template <class T>
struct std::tuple_element<0, qx::rt::Result<T>> { using type = T; };
template <class T>
struct std::tuple_element<1, qx::rt::Result<T>> { using type = qx::rt::Error; };
