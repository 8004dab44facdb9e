/*
 * Encodes and decodes gob primitives. Writer appends to a byte vector the caller owns, and
 * StructWriter wraps a Writer to write field deltas while leaving out zero values. Cursor reads
 * values back from a span and keeps only its first error, so a chain of reads can be checked once
 * at the end. ReadUintPrefix decodes an unsigned integer from a buffer that may still be
 * incomplete and tells the caller whether enough bytes have arrived.
 */
#include "core/gob/wire.h"

#include <bit>
#include <cstring>

#include "core/gofmt/gofmt.h"

namespace qx::gob {

void Writer::Uint(uint64_t v) {
  if (v < 0x80) {
    out_.push_back(static_cast<uint8_t>(v));
    return;
  }
  // Bytes are collected least significant first, with no leading zero bytes. For example, 300
  // (0x012C) gives be = {0x2C, 0x01} and n = 2, so the output is 0xFE 0x01 0x2C.
  uint8_t be[8];
  int n = 0;
  for (uint64_t x = v; x != 0; x >>= 8) be[n++] = static_cast<uint8_t>(x);
  out_.push_back(static_cast<uint8_t>(256 - n));
  for (int i = n - 1; i >= 0; --i) out_.push_back(be[i]);
}

void Writer::Int(int64_t v) {
  // Non-negative values shift left and leave bit 0 clear. Negatives store their complement shifted
  // left with bit 0 set, so -1 becomes 1 and 1 becomes 2.
  const uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  Uint(u);
}

// For example, 2.0 has the bits 0x4000000000000000, which reverse to 0x40, and Uint writes that as
// a single byte.
void Writer::Float(double v) { Uint(__builtin_bswap64(std::bit_cast<uint64_t>(v))); }

void Writer::Bytes(std::span<const uint8_t> b) {
  Uint(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::String(std::string_view s) {
  Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Writer& StructWriter::Field(int field) {
  // last_ starts at -1, so field 0 is written as delta 1. Fields must come in increasing order for
  // the delta to stay positive.
  w_.Uint(static_cast<uint64_t>(field - last_));
  last_ = field;
  return w_;
}

void StructWriter::Uint(int field, uint64_t v) {
  if (v != 0) Field(field).Uint(v);
}
void StructWriter::Int(int field, int64_t v) {
  if (v != 0) Field(field).Int(v);
}
void StructWriter::Float(int field, double v) {
  if (v != 0) Field(field).Float(v);
}
void StructWriter::Bool(int field, bool v) {
  if (v) Field(field).Bool(v);
}
void StructWriter::String(int field, std::string_view s) {
  if (!s.empty()) Field(field).String(s);
}
void StructWriter::Bytes(int field, std::span<const uint8_t> b) {
  if (!b.empty()) Field(field).Bytes(b);
}
// last_ is not reset here, so each StructWriter writes one struct value.
void StructWriter::End() { w_.Uint(0); }

bool Cursor::Fail(rt::Error err) {
  // Only the first error is kept. Later failures are dropped but still return false.
  if (!err_) err_ = std::move(err);
  return false;
}

bool Cursor::Fail(std::string message) {
  if (!err_) err_ = rt::Error::New(std::move(message));
  return false;
}

bool Cursor::Uint(uint64_t* v) {
  if (err_) return false;
  if (remaining() < 1) return Fail("gob: unexpected end of message");
  const uint8_t b = b_[pos_++];
  if (b < 0x80) {
    *v = b;
    return true;
  }
  // A first byte of 0x80 or above holds the negated byte count, so 0xFE means two bytes follow.
  // The bytes 0x80 to 0xF7 give counts of 128 down to 9.
  const size_t n = 256 - b;
  if (n > 8) return Fail("gob: encoded unsigned integer out of range");
  if (n > remaining()) return Fail(gofmt::Sprintf("gob: invalid uint data length %d: exceeds input size %d", n, remaining()));
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x = x << 8 | b_[pos_ + i];
  pos_ += n;
  *v = x;
  return true;
}

bool Cursor::Int(int64_t* v) {
  uint64_t u;
  // Bit 0 set means the rest is complemented. For example, 3 decodes to ~1, which is -2.
  if (!Uint(&u)) return false;
  *v = (u & 1) != 0 ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  return true;
}

bool Cursor::Float(double* v) {
  uint64_t u;
  if (!Uint(&u)) return false;
  *v = std::bit_cast<double>(__builtin_bswap64(u));
  return true;
}

bool Cursor::Bytes(std::span<const uint8_t>* v) {
  uint64_t n;
  if (!Uint(&n)) return false;
  // The result views the message buffer, so it is valid only while that buffer is alive.
  if (n > remaining()) return Fail(gofmt::Sprintf("gob: length %d exceeds the %d bytes left in the message", n, remaining()));
  *v = b_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Cursor::Skip(size_t n) {
  if (err_) return false;
  if (n > remaining()) return Fail("gob: unexpected end of message");
  pos_ += n;
  return true;
}

rt::Result<UintPrefix> ReadUintPrefix(std::span<const uint8_t> b) {
  // An empty buffer or a short one gives length 0, which means wait for more bytes. Only a count
  // above 8 is an error.
  if (b.empty()) return UintPrefix{};
  if (b[0] < 0x80) return UintPrefix{b[0], 1};
  const size_t n = 256 - b[0];
  if (n > 8) return rt::Error::New("gob: encoded unsigned integer out of range");
  if (b.size() < 1 + n) return UintPrefix{};
  uint64_t x = 0;
  for (size_t i = 1; i <= n; ++i) x = x << 8 | b[i];
  // The length includes the count byte, so 0xFE 0x01 0x2C gives value 300 and length 3.
  return UintPrefix{x, 1 + n};
}

}  // namespace qx::gob
