#include "agents/proto/cassa/compression.h"

#include <lz4.h>
#include <snappy.h>

#include <climits>

#include "agents/proto/cassa/primitives.h"

namespace qx::cassa {

uint8_t* ReusableBuffer::Reserve(size_t n) {
  if (n > cap_) {
    data_.reset(new uint8_t[n]);
    cap_ = n;
  }
  return data_.get();
}

void ReusableBuffer::Shrink() {
  if (cap_ > keep_) {
    data_.reset();
    cap_ = 0;
  }
}

bool decodeSnappy(std::span<const uint8_t> body, ReusableBuffer& buf, std::span<const uint8_t>& out) {
  const char* in = reinterpret_cast<const char*>(body.data());
  size_t n = 0;
  if (!snappy::GetUncompressedLength(in, body.size(), &n)) return false;
  if (n == 0 || n > kMaxUncompressedLen || n / kSnappyMaxRatio > body.size()) return false;
  uint8_t* dst = buf.Reserve(n);
  // RawUncompress checks every copy and literal against the declared length.
  if (!snappy::RawUncompress(in, body.size(), reinterpret_cast<char*>(dst))) return false;
  out = std::span<const uint8_t>(dst, n);
  return true;
}

std::string decodeLz4(std::span<const uint8_t> body, ReusableBuffer& buf, std::span<const uint8_t>& out) {
  Cursor c(body);
  int32_t n = 0;
  if (!c.Int(n) || n < 0 || static_cast<size_t>(n) > kMaxUncompressedLen) return std::string(kErrEOF);
  if (n == 0) {
    out = {};
    return "";
  }
  std::span<const uint8_t> block = c.rest();
  // A block cannot produce more than kLz4MaxRatio bytes per input byte (plus
  // the first match's minimum); asking for more can only end short.
  if (static_cast<size_t>(n) > block.size() * kLz4MaxRatio + 64 || block.size() > INT_MAX) {
    return std::string(kErrUnexpectedEOF);
  }
  uint8_t* dst = buf.Reserve(static_cast<size_t>(n));
  int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(dst),
                                static_cast<int>(block.size()), n);
  if (got < 0) return "lz4: invalid source or destination buffer too short";
  if (got != n) return std::string(kErrUnexpectedEOF);
  out = std::span<const uint8_t>(dst, static_cast<size_t>(n));
  return "";
}

}  // namespace qx::cassa
