/*
 * Errors are immutable shared message chains: Wrap and WrapAs make a new node whose cause is the
 * old one, and Is walks the chain comparing node identity. A null Error means no error.
 */
#include "core/runtime/error.h"

#include <cstring>

#include "core/gofmt/gofmt.h"

namespace qx::rt {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view context) const {
  // Wrapping no error still gives no error.
  if (!rep_) return Error();
  std::string message;
  message.reserve(context.size() + 2 + rep_->message.size());
  // For example, Wrap("read config") on ErrEOF gives "read config: EOF", with ErrEOF as its cause.
  message.append(context).append(": ").append(rep_->message);
  return WrapAs(std::move(message));
}

Error Error::WrapAs(std::string message) const {
  if (!rep_) return Error();
  return Error(std::make_shared<const Rep>(Rep{std::move(message), rep_}));
}

const std::string& Error::String() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // Compares identity, not text: a fresh Error::New("EOF") is not ErrEOF.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  // Two null errors match; a null target never matches a non-null error.
  return !rep_ && !target.rep_;
}

const Error& ErrEOF() {
  static const Error kEOF = Error::New("EOF");
  return kEOF;
}

const Error& ErrUnexpectedEOF() {
  static const Error kUnexpectedEOF = Error::New("unexpected EOF");
  return kUnexpectedEOF;
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);  // GNU: the text, in buf or static
  // Lower-cases only an ASCII capital first letter, such as "No such file" becoming "no such
  // file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

gofmt::Arg ToArg(const Error& err) { return err ? gofmt::Arg::Error(err.String()) : gofmt::Arg::Nil(); }

}  // namespace qx::rt
