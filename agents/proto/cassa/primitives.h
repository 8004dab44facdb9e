// Readers of the native protocol's primitive values (native protocol v4
// section 3: [short], [int], [string], [long string], [bytes], [string list],
// [string map], [consistency]) over one frame body. Every read goes through
// the bounds-checked Cursor; nothing here copies the body except where a value
// becomes a string or a map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/error.h"

namespace qx::cassa {

// Errors of the decoder, as operators see them in the debug log. A read past
// the end of a body is rt::ErrEOF().
inline const rt::Error& errUnexpectedEOF() { return rt::ErrUnexpectedEOF(); }  // "unexpected EOF"
const rt::Error& errInvalidPayload();  // "invalid payload"
const rt::Error& errCorruptFrame();    // "corrupt frame"

// Largest valid [consistency] (LOCAL_ONE).
inline constexpr uint16_t kMaxConsistency = 0x000A;

// A read position over a byte span. Every read checks the count it needs
// against remaining() first and answers the value or rt::ErrEOF(); a failed
// read leaves the position unchanged.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t pos() const { return pos_; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  rt::Error Skip(size_t n) {
    if (n > remaining()) return rt::ErrEOF();
    pos_ += n;
    return {};
  }
  // n bytes as a view into the span.
  rt::Result<std::span<const uint8_t>> Bytes(size_t n) {
    if (n > remaining()) return rt::ErrEOF();
    std::span<const uint8_t> out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // [byte]: 1 byte.
  rt::Result<uint8_t> Byte() {
    if (1 > remaining()) return rt::ErrEOF();
    return data_[pos_++];
  }
  // [short]: 2 bytes, unsigned.
  rt::Result<uint16_t> Short() {
    if (2 > remaining()) return rt::ErrEOF();
    auto v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  // [int]: 4 bytes, signed.
  rt::Result<int32_t> Int() {
    if (4 > remaining()) return rt::ErrEOF();
    uint32_t u = static_cast<uint32_t>(data_[pos_]) << 24 | static_cast<uint32_t>(data_[pos_ + 1]) << 16 |
                 static_cast<uint32_t>(data_[pos_ + 2]) << 8 | static_cast<uint32_t>(data_[pos_ + 3]);
    pos_ += 4;
    return static_cast<int32_t>(u);
  }
  // Int() without an error value, for hot paths: false (v = 0, the position
  // unchanged) where Int() answers rt::ErrEOF().
  bool IntTo(int32_t& v) {
    if (4 > remaining()) {
      v = 0;
      return false;
    }
    uint32_t u = static_cast<uint32_t>(data_[pos_]) << 24 | static_cast<uint32_t>(data_[pos_ + 1]) << 16 |
                 static_cast<uint32_t>(data_[pos_ + 2]) << 8 | static_cast<uint32_t>(data_[pos_ + 3]);
    pos_ += 4;
    v = static_cast<int32_t>(u);
    return true;
  }
  // Short() without an error value, for hot paths: false (v = 0, the
  // position unchanged) where Short() answers rt::ErrEOF().
  bool ShortTo(uint16_t& v) {
    if (2 > remaining()) {
      v = 0;
      return false;
    }
    v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // String() without an error value, for hot paths: false (the position
  // unchanged) where String() answers rt::ErrEOF().
  bool StringTo(std::string_view& v) {
    if (2 > remaining()) return false;
    const size_t n = static_cast<size_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    if (n > remaining() - 2) return false;
    v = AsView(data_.subspan(pos_ + 2, n));
    pos_ += 2 + n;
    return true;
  }
  // [string] and [short bytes]: a [short] length n, then n bytes.
  rt::Result<std::string_view> String() {
    const size_t save = pos_;
    auto n = Short();
    if (!n) return n.err();
    auto b = Bytes(*n);
    if (!b) {
      pos_ = save;
      return b.err();
    }
    return AsView(*b);
  }
  // [long string]: an [int] length n >= 0, then n bytes.
  rt::Result<std::string_view> LongString() {
    const size_t save = pos_;
    auto n = Int();
    if (n && *n >= 0) {
      if (auto b = Bytes(static_cast<size_t>(*n))) return AsView(*b);
    }
    pos_ = save;
    return rt::ErrEOF();
  }
  // [bytes]: an [int] length n, then n bytes; a negative n is null (no value,
  // 4 bytes consumed).
  rt::Result<std::optional<std::string_view>> BytesValue() {
    const size_t save = pos_;
    auto n = Int();
    if (!n) return n.err();
    if (*n < 0) return std::optional<std::string_view>();
    auto b = Bytes(static_cast<size_t>(*n));
    if (!b) {
      pos_ = save;
      return b.err();
    }
    return std::optional<std::string_view>(AsView(*b));
  }

  static std::string_view AsView(std::span<const uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The readers of composite values below answer the value or the error and
// leave the cursor where it was on failure.

// [consistency]: a [short] of at most kMaxConsistency; rt::ErrEOF() or
// errInvalidPayload().
rt::Result<uint16_t> readConsistency(Cursor& c);

// [string list]: the first element that cannot be read fails the whole list
// with rt::ErrEOF().
rt::Result<std::vector<std::string>> readStringList(Cursor& c);

// [string map]: a [short] count of [string] key and [string] value pairs; a
// later duplicate key replaces the earlier value.
rt::Result<std::map<std::string, std::string>> readStringMap(Cursor& c);

}  // namespace qx::cassa
