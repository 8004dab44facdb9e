// A compact JSON writer that produces what Go's encoding/json produces for
// the same records, so peers that parse the agent's uploads see the same
// bytes: keys in the order the caller writes them, no blanks, `<`, `>` and
// `&` escaped, invalid UTF-8 replaced by U+FFFD, floats in Go's shortest
// form. It never throws on odd bytes: traffic ends up in query texts.
//
//   jsonw::Writer w;
//   w.BeginObject().Key("id").UintString(5).Key("name").String(n).EndObject();
//   if (w.Err()) return w.Err();
//   send(w.Str());
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/error.h"

namespace qx::jsonw {

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next member of the current object.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // An integer as a JSON string holding its decimal form (Go's `,string`).
  Writer& UintString(uint64_t v);
  // Shortest form that reads back exactly; exponent form when the decimal
  // exponent is below -4 or at least 6 (1e+06, 1.5e-05). NaN and the
  // infinities cannot be written: the writer keeps the error (Err) and
  // writes null in their place.
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Bytes as one string in standard base64 with padding.
  Writer& Bytes(std::span<const uint8_t> b);

  // The first encoding failure, if any.
  const rt::Error& Err() const { return err_; }
  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open object or array: whether it already holds a member.
  std::vector<bool> nonempty_;
  bool after_key_ = false;
  rt::Error err_;
};

// s as a quoted JSON string, with the escapes described above.
void AppendString(std::string& out, std::string_view s);

// Standard base64 with padding.
std::string Base64(std::span<const uint8_t> b);

}  // namespace qx::jsonw
