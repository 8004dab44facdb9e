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

namespace qx::cassa {

// Error texts of the decoder, as operators see them in the debug log.
inline constexpr std::string_view kErrEOF = "EOF";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view errInvalidPayload = "invalid payload";
inline constexpr std::string_view errCorruptFrame = "corrupt frame";

// Largest valid [consistency] (LOCAL_ONE).
inline constexpr uint16_t kMaxConsistency = 0x000A;

// A read position over a byte span. Every read checks the count it needs
// against remaining() first; a failed read leaves the position unchanged.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t pos() const { return pos_; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  bool Skip(size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  // n bytes as a view into the span.
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (n > remaining()) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // [short]: 2 bytes, unsigned.
  bool Short(uint16_t& v) {
    if (2 > remaining()) return false;
    v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // [int]: 4 bytes, signed.
  bool Int(int32_t& v) {
    if (4 > remaining()) return false;
    uint32_t u = static_cast<uint32_t>(data_[pos_]) << 24 | static_cast<uint32_t>(data_[pos_ + 1]) << 16 |
                 static_cast<uint32_t>(data_[pos_ + 2]) << 8 | static_cast<uint32_t>(data_[pos_ + 3]);
    v = static_cast<int32_t>(u);
    pos_ += 4;
    return true;
  }
  // [string] and [short bytes]: a [short] length n, then n bytes.
  bool String(std::string_view& v) {
    size_t save = pos_;
    uint16_t n = 0;
    std::span<const uint8_t> b;
    if (!Short(n) || !Bytes(n, b)) {
      pos_ = save;
      return false;
    }
    v = AsView(b);
    return true;
  }
  // [long string]: an [int] length n >= 0, then n bytes.
  bool LongString(std::string_view& v) {
    size_t save = pos_;
    int32_t n = 0;
    std::span<const uint8_t> b;
    if (!Int(n) || n < 0 || !Bytes(static_cast<size_t>(n), b)) {
      pos_ = save;
      return false;
    }
    v = AsView(b);
    return true;
  }
  // [bytes]: an [int] length n, then n bytes; a negative n is null (no value,
  // 4 bytes consumed).
  bool BytesValue(std::optional<std::string_view>& v) {
    size_t save = pos_;
    int32_t n = 0;
    if (!Int(n)) return false;
    if (n < 0) {
      v.reset();
      return true;
    }
    std::span<const uint8_t> b;
    if (!Bytes(static_cast<size_t>(n), b)) {
      pos_ = save;
      return false;
    }
    v = AsView(b);
    return true;
  }

  static std::string_view AsView(std::span<const uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// [consistency]: a [short] of at most kMaxConsistency. Returns the bytes
// consumed, or 0 with err set ("EOF" or "invalid payload").
size_t readConsistency(std::span<const uint8_t> b, uint16_t& v, std::string& err);

// [string list]: the strings and the bytes consumed; the first element that
// cannot be read fails the whole list with "EOF" (consumed 0).
size_t readStringList(std::span<const uint8_t> b, std::vector<std::string>& out, std::string& err);

// [string map]: a [short] count of [string] key and [string] value pairs; a
// later duplicate key replaces the earlier value.
size_t readStringMap(std::span<const uint8_t> b, std::map<std::string, std::string>& out, std::string& err);

}  // namespace qx::cassa
