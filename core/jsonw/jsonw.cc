/*
 * Builds compact JSON text in a string buffer. AppendString quotes and escapes text, and Base64
 * encodes bytes. Every Writer value method and Key first calls BeforeValue. It picks a comma from
 * after_key_, which Key sets, and from a stack of one has-a-member flag per open container. The
 * End calls pop whatever container is open without checking its kind, so callers must balance
 * them. The first Float failure is kept in err_.
 */
#include "core/jsonw/jsonw.h"

#include <cmath>

#include "core/gofmt/gofmt.h"
#include "core/utf8/utf8.h"

namespace qx::jsonw {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is handled a byte at a time; bytes from 0x80 up go through the UTF-8 decoder.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    const size_t n = d.width;
    // Only a width-1 RuneError counts as an invalid byte, so a truncated E2 82 gives two
    // replacements, one per byte.
    if (d.rune == utf8::kRuneError && n == 1) {
      out += "\\ufffd";  // one replacement per invalid byte
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Base64(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The output has four characters per started group of three bytes: 4 input bytes reserve (6 / 3)
  // * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = b.size() - i;
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=".
  if (rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void Writer::BeforeValue() {
  // The value right after a key takes no comma, because the key already got one if it needed it.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level the stack is empty and no comma is written. A nested container counts as a member
  // of its parent here, before its own flag is pushed.
  if (!nonempty_.empty()) {
    if (nonempty_.back()) out_.push_back(',');
    nonempty_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  nonempty_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  if (!nonempty_.empty()) nonempty_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  nonempty_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  if (!nonempty_.empty()) nonempty_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::UintString(uint64_t v) {
  BeforeValue();
  out_.push_back('"');
  out_ += std::to_string(v);
  out_.push_back('"');
  return *this;
}

Writer& Writer::Float(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    // Only the first failure is kept, and writing null still leaves well-formed JSON.
    if (!err_) err_ = rt::Error::New("json: unsupported value: " + gofmt::FormatFloat(v, 'g', -1, 64));
    out_ += "null";
    return *this;
  }
  out_ += gofmt::FormatFloat(v, 'g', -1, 64);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Bytes(std::span<const uint8_t> b) {
  BeforeValue();
  out_.push_back('"');
  out_ += Base64(b);
  out_.push_back('"');
  return *this;
}

}  // namespace qx::jsonw
