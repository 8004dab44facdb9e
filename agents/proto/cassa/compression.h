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

// Decompressed bodies can be up to 255 times larger than what the wire
// carried, and the tasks that run connection handlers decode at once. A
// buffer that decompressed bodies go into is charged to one process-wide
// budget while it holds kChargedBufferBytes or more; a buffer that would go
// beyond the budget waits until other tasks give theirs back (at the end of
// their handler call), and one larger than the budget waits until it is the
// only one. A task gives its own charge back before it waits, so no two
// tasks wait for each other.
inline constexpr size_t kChargedBufferBytes = 1 << 20;
inline constexpr size_t kDecodedBudgetBytes = 32 << 20;

// Bytes that charged buffers hold now, over all tasks.
size_t DecodedBytesHeld();

// Growable byte buffer that is kept between frames. Memory above keepBytes is
// given back by Shrink, so one huge frame does not pin memory for the rest of
// the connection's life. A charged buffer counts against the budget above.
class ReusableBuffer {
 public:
  explicit ReusableBuffer(size_t keepBytes = 8192, bool charged = false) : keep_(keepBytes), charged_(charged) {}
  ~ReusableBuffer();
  ReusableBuffer(const ReusableBuffer&) = delete;
  ReusableBuffer& operator=(const ReusableBuffer&) = delete;
  // A writable area of n bytes (contents undefined), valid until the next call.
  uint8_t* Reserve(size_t n);
  // Drops the storage when it is larger than the keep limit.
  void Shrink() {
    if (cap_ > keep_) drop();
  }
  size_t capacity() const { return cap_; }

 private:
  void release();
  void drop();

  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;
  size_t keep_;
  bool charged_;
  size_t charge_ = 0;  // bytes counted against the budget
};

// Both decoders take `want`, the most decoded bytes the caller can use: when
// the body declares more, they decode only about that many (at least want)
// and answer a prefix of the body, without checking the rest of the block;
// *total (when given) is then the declared length. Decoding stops early so
// that a body that expands to megabytes costs neither the time nor the
// memory when only its first bytes matter.
inline constexpr size_t kWantAll = static_cast<size_t>(-1);

// Decodes a Snappy block into buf and answers the decoded bytes (a view into
// buf); "snappy: corrupt input" on any decoder error and also when the result
// would be empty.
rt::Result<std::span<const uint8_t>> decodeSnappy(std::span<const uint8_t> body, ReusableBuffer& buf,
                                                  size_t want = kWantAll, size_t* total = nullptr);

// Decodes an LZ4 body (signed 32-bit big-endian length n, then one raw LZ4
// block) into buf and answers the decoded bytes (a view into buf). Errors:
// rt::ErrEOF() for fewer than 4 bytes or n outside 0..kMaxUncompressedLen,
// "unexpected EOF" when the block cannot decode to exactly n bytes, or the
// decoder's error. n == 0 gives an empty result whatever follows.
rt::Result<std::span<const uint8_t>> decodeLz4(std::span<const uint8_t> body, ReusableBuffer& buf,
                                               size_t want = kWantAll, size_t* total = nullptr);

// The first bytes of a Snappy block: decodes until at least `want` bytes
// (or the declared length, whichever is less) are out, checking every
// element it reads. Answers the count, or -1 when the block is corrupt in
// that part. dst holds at least want + 64 bytes or the declared length.
int64_t snappyPrefix(std::span<const uint8_t> block, size_t declared, uint8_t* dst, size_t dstCap, size_t want);

}  // namespace qx::cassa
