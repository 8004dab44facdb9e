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

namespace {
const rt::Error& errSnappyCorrupt() {
  static const rt::Error kErr = rt::Error::New("snappy: corrupt input");
  return kErr;
}
const rt::Error& errLz4Invalid() {
  static const rt::Error kErr = rt::Error::New("lz4: invalid source or destination buffer too short");
  return kErr;
}
}  // namespace

rt::Result<std::span<const uint8_t>> decodeSnappy(std::span<const uint8_t> body, ReusableBuffer& buf) {
  const char* in = reinterpret_cast<const char*>(body.data());
  size_t n = 0;
  if (!snappy::GetUncompressedLength(in, body.size(), &n)) return errSnappyCorrupt();
  if (n == 0 || n > kMaxUncompressedLen || n / kSnappyMaxRatio > body.size()) return errSnappyCorrupt();
  uint8_t* dst = buf.Reserve(n);
  // RawUncompress checks every copy and literal against the declared length.
  if (!snappy::RawUncompress(in, body.size(), reinterpret_cast<char*>(dst))) return errSnappyCorrupt();
  return std::span<const uint8_t>(dst, n);
}

rt::Result<std::span<const uint8_t>> decodeLz4(std::span<const uint8_t> body, ReusableBuffer& buf) {
  Cursor c(body);
  auto [n, err] = c.Int();
  if (err || n < 0 || static_cast<size_t>(n) > kMaxUncompressedLen) return rt::ErrEOF();
  if (n == 0) return std::span<const uint8_t>();
  std::span<const uint8_t> block = c.rest();
  // A block cannot produce more than kLz4MaxRatio bytes per input byte (plus
  // the first match's minimum); asking for more can only end short.
  if (static_cast<size_t>(n) > block.size() * kLz4MaxRatio + 64 || block.size() > INT_MAX) {
    return errUnexpectedEOF();
  }
  uint8_t* dst = buf.Reserve(static_cast<size_t>(n));
  int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(dst),
                                static_cast<int>(block.size()), n);
  if (got < 0) return errLz4Invalid();
  if (got != n) return errUnexpectedEOF();
  return std::span<const uint8_t>(dst, static_cast<size_t>(n));
}

}  // namespace qx::cassa
