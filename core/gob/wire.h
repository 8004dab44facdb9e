// Gob's primitive encodings (Go's encoding/gob): unsigned and signed
// integers, floats, counted byte strings and struct values as field deltas.
// The companion agent speaks gob, so these bytes are fixed by Go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/error.h"

namespace qx::gob {

// Type ids every stream knows without a definition.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kInterfaceId = 8;
// Ids below this one are Go's own; a stream defines its types from here up.
inline constexpr int64_t kFirstUserId = 64;

// Appends gob encodings to a byte buffer.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  // Below 128 one byte; else the negated byte count, then the value big-endian.
  void Uint(uint64_t v);
  // Bit 0 says whether the rest is complemented.
  void Int(int64_t v);
  // The IEEE-754 bits byte-reversed, sent as an unsigned integer.
  void Float(double v);
  void Bool(bool v) { Uint(v ? 1 : 0); }
  // A count, then the bytes.
  void Bytes(std::span<const uint8_t> b);
  void String(std::string_view s);
  std::vector<uint8_t>& out() { return out_; }

 private:
  std::vector<uint8_t>& out_;
};

// Writes one struct value: fields in increasing order, each as the delta
// from the previous field number and its value, then a 0. Every setter
// leaves the field out when its value is the zero of its type, as gob does.
class StructWriter {
 public:
  explicit StructWriter(Writer& w) : w_(w) {}
  void Uint(int field, uint64_t v);
  void Int(int field, int64_t v);
  void Float(int field, double v);
  void Bool(int field, bool v);
  void String(int field, std::string_view s);
  void Bytes(int field, std::span<const uint8_t> b);
  // Starts a field whose value the caller writes next (a struct, slice or
  // interface value); the caller decides whether it is zero.
  Writer& Field(int field);
  // The end mark.
  void End();

 private:
  Writer& w_;
  int last_ = -1;
};

// Reads gob encodings from one message. The first failure is kept: every
// later read fails too, and err() says what went wrong.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  size_t remaining() const { return b_.size() - pos_; }
  bool Uint(uint64_t* v);
  bool Int(int64_t* v);
  bool Float(double* v);
  // A count and that many bytes, as a view into the message.
  bool Bytes(std::span<const uint8_t>* v);
  bool Skip(size_t n);
  // Goes on in the next message: a value may continue there (Go's encoder
  // ends a message after a type that an interface value brings).
  void Reset(std::span<const uint8_t> b) {
    b_ = b;
    pos_ = 0;
  }
  // Records a failure of the caller's own; returns false.
  bool Fail(std::string message);
  // Records an error value as it is, so that callers can still recognise it.
  bool Fail(rt::Error err);
  const rt::Error& err() const { return err_; }
  bool ok() const { return !err_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  rt::Error err_;
};

// The unsigned integer at the front of b: its value and its length in
// bytes; length 0 when b does not hold it all yet; an error when it can
// never be one.
struct UintPrefix {
  uint64_t value = 0;
  size_t length = 0;
};
rt::Result<UintPrefix> ReadUintPrefix(std::span<const uint8_t> b);

}  // namespace qx::gob
