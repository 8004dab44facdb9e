// Body decompression of native-protocol frames (native protocol v4 section 5):
// Snappy blocks, and LZ4 blocks behind a 4-byte big-endian uncompressed length.
// A declared length is checked against what the input can possibly produce and
// against an absolute cap before any memory is reserved, and the decoders
// write into a buffer that the connection reuses from frame to frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/runtime/error.h"

namespace qx::cassa {

// Largest uncompressed body either decoder accepts (256 MiB, the protocol's
// own frame limit).
inline constexpr size_t kMaxUncompressedLen = 0x10000000;
// The most output one input byte can yield: an LZ4 match-length extension byte
// adds 255 bytes; a Snappy copy with a 2-byte offset turns 3 bytes into 64.
inline constexpr size_t kLz4MaxRatio = 255;
inline constexpr size_t kSnappyMaxRatio = 22;

// Growable byte buffer that is kept between frames. Memory above keepBytes is
// given back by Shrink, so one huge frame does not pin memory for the rest of
// the connection's life.
class ReusableBuffer {
 public:
  explicit ReusableBuffer(size_t keepBytes = 8192) : keep_(keepBytes) {}
  // A writable area of n bytes (contents undefined), valid until the next call.
  uint8_t* Reserve(size_t n);
  // Drops the storage when it is larger than the keep limit.
  void Shrink();
  size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;
  size_t keep_;
};

// Decodes a Snappy block into buf and answers the decoded bytes (a view into
// buf); "snappy: corrupt input" on any decoder error and also when the result
// would be empty.
rt::Result<std::span<const uint8_t>> decodeSnappy(std::span<const uint8_t> body, ReusableBuffer& buf);

// Decodes an LZ4 body (signed 32-bit big-endian length n, then one raw LZ4
// block) into buf and answers the decoded bytes (a view into buf). Errors:
// rt::ErrEOF() for fewer than 4 bytes or n outside 0..kMaxUncompressedLen,
// "unexpected EOF" when the block cannot decode to exactly n bytes, or the
// decoder's error. n == 0 gives an empty result whatever follows.
rt::Result<std::span<const uint8_t>> decodeLz4(std::span<const uint8_t> body, ReusableBuffer& buf);

}  // namespace qx::cassa
