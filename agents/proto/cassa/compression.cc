/*
 * Decompresses Snappy and LZ4 CQL frame bodies into a ReusableBuffer, either in full or, when the
 * caller needs only the start, as a prefix of at least `want` bytes. Large allocations by charged
 * buffers draw on one process-wide budget of decoded bytes: Reserve blocks on a condition variable
 * until the budget has room, and release returns the charge and wakes the waiters. snappyPrefix is
 * a hand-written Snappy element decoder used for prefixes because it can stop early, while full
 * decodes go to the libraries' checked decoders. Both paths reject implausible declared lengths
 * before reserving memory.
 */
#include "agents/proto/cassa/compression.h"

#include <lz4.h>
#include <snappy.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/cassa/primitives.h"

namespace qx::cassa {

namespace {

struct DecodedBudget {
  std::mutex mu;
  std::condition_variable cv;
  // Sum of the charges of all live buffers; a charge is added only while the sum stays within
  // kDecodedBudgetBytes.
  size_t held = 0;
};
DecodedBudget& decodedBudget() {
  static auto* b = new DecodedBudget();  // never destroyed: tasks may end during the process's exit
  return *b;
}

}  // namespace

size_t DecodedBytesHeld() {
  DecodedBudget& b = decodedBudget();
  std::lock_guard<std::mutex> lk(b.mu);
  return b.held;
}

ReusableBuffer::~ReusableBuffer() { release(); }

// A size that fits returns the same storage with its contents. A larger size discards the
// contents. Its charge is capped at the whole budget, so a request for twice the budget still
// proceeds once held reaches zero instead of waiting forever.
uint8_t* ReusableBuffer::Reserve(size_t n) {
  if (n > cap_) {
    // The old contents go: its charge is given back before a new one waits.
    data_.reset();
    cap_ = 0;
    // Keeping the old charge while waiting could block forever when this buffer's own charge is
    // what keeps the budget full.
    release();
    if (charged_ && n >= kChargedBufferBytes) {
      const size_t want = std::min(n, kDecodedBudgetBytes);
      DecodedBudget& b = decodedBudget();
      std::unique_lock<std::mutex> lk(b.mu);
      if (b.held + want > kDecodedBudgetBytes) {
        Counters().decode_budget_waits.Add();
        b.cv.wait(lk, [&] { return b.held + want <= kDecodedBudgetBytes; });
      }
      b.held += want;
      charge_ = want;
    }
    data_.reset(new uint8_t[n]);
    cap_ = n;
  }
  return data_.get();
}

void ReusableBuffer::drop() {
  data_.reset();
  cap_ = 0;
  release();
}

void ReusableBuffer::release() {
  if (charge_ == 0) return;
  DecodedBudget& b = decodedBudget();
  {
    std::lock_guard<std::mutex> lk(b.mu);
    b.held -= charge_;
  }
  charge_ = 0;
  // notify_all because waiters want different amounts, and one freed charge may satisfy several of
  // them.
  b.cv.notify_all();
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

// Decodes Snappy elements until min(want, declared) bytes are out. It writes no more than dstCap
// and returns the count written, or -1 on malformed input. The last element may pass want: with
// want 10 and a 30-byte literal, it returns 30.
int64_t snappyPrefix(std::span<const uint8_t> block, size_t declared, uint8_t* dst, size_t dstCap, size_t want) {
  const size_t target = std::min(want, declared);
  size_t in = 0, out = 0;
  auto le = [&](size_t n) -> int64_t {
    if (n > block.size() - in) return -1;
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= uint64_t{block[in + k]} << (8 * k);
    in += n;
    return static_cast<int64_t>(v);
  };
  while (out < target) {
    if (in >= block.size()) return -1;
    const uint8_t tag = block[in++];
    size_t len = 0;
    if ((tag & 3) == 0) {  // literal
      // Lengths 1 to 60 sit in the tag. Tags 60 to 63 instead say that 1 to 4 following
      // little-endian bytes hold length-1; for tag 0xF0, one byte v is read and len becomes v+1.
      len = (tag >> 2) + 1;
      if (len > 60) {
        const int64_t v = le(len - 60);
        if (v < 0) return -1;
        len = static_cast<size_t>(v) + 1;
      }
      if (len > block.size() - in || len > declared - out) return -1;
      const size_t n = std::min(len, dstCap - out);
      std::memcpy(dst + out, block.data() + in, n);
      in += len;
      out += n;
      continue;
    }
    int64_t offset = 0;
    if ((tag & 3) == 1) {
      // Tag 0x29 gives length ((0x29>>2)&7)+4 = 6 and offset 1*256 plus the next byte.
      len = ((tag >> 2) & 7) + 4;
      if (in >= block.size()) return -1;
      offset = ((tag >> 5) << 8) | block[in++];
    } else {
      len = (tag >> 2) + 1;
      offset = le((tag & 3) == 2 ? 2 : 4);
      if (offset < 0) return -1;
    }
    // Zero offsets and offsets reaching before the output start are rejected, as are copies that
    // would run past the declared length.
    if (offset == 0 || static_cast<size_t>(offset) > out || len > declared - out) return -1;
    const size_t n = std::min(len, dstCap - out);
    // Copies byte by byte so an overlapping copy repeats recent output; offset 1 with length 5
    // repeats one byte five times.
    for (size_t k = 0; k < n; ++k) dst[out + k] = dst[out + k - static_cast<size_t>(offset)];
    out += n;
  }
  return static_cast<int64_t>(out);
}

rt::Result<std::span<const uint8_t>> decodeSnappy(std::span<const uint8_t> body, ReusableBuffer& buf, size_t want,
                                                  size_t* total) {
  const char* in = reinterpret_cast<const char*>(body.data());
  size_t n = 0;
  if (!snappy::GetUncompressedLength(in, body.size(), &n)) return errSnappyCorrupt();
  // Rejects declared lengths the body could not expand to, before memory is reserved.
  if (n == 0 || n > kMaxUncompressedLen || n / kSnappyMaxRatio > body.size()) return errSnappyCorrupt();
  if (total != nullptr) *total = n;
  if (want < n) {
    // Only a prefix: decoded by our own loop, which can stop early.
    size_t hdr = 0;
    while (hdr < body.size() && (body[hdr] & 0x80) != 0) ++hdr;
    ++hdr;
    const size_t cap = std::min(n, want + 64);
    uint8_t* dst = buf.Reserve(cap);
    const int64_t got = snappyPrefix(body.subspan(std::min(hdr, body.size())), n, dst, cap, want);
    if (got < 0) return errSnappyCorrupt();
    return std::span<const uint8_t>(dst, static_cast<size_t>(got));
  }
  uint8_t* dst = buf.Reserve(n);
  // RawUncompress checks every copy and literal against the declared length.
  if (!snappy::RawUncompress(in, body.size(), reinterpret_cast<char*>(dst))) return errSnappyCorrupt();
  return std::span<const uint8_t>(dst, n);
}

rt::Result<std::span<const uint8_t>> decodeLz4(std::span<const uint8_t> body, ReusableBuffer& buf, size_t want,
                                               size_t* total) {
  Cursor c(body);
  auto [n, err] = c.Int();
  if (err || n < 0 || static_cast<size_t>(n) > kMaxUncompressedLen) return rt::ErrEOF();
  if (total != nullptr) *total = static_cast<size_t>(n);
  // An empty body returns without touching buf.
  if (n == 0) return std::span<const uint8_t>();
  std::span<const uint8_t> block = c.rest();
  // A block cannot produce more than kLz4MaxRatio bytes per input byte (plus
  // the first match's minimum); asking for more can only end short.
  if (static_cast<size_t>(n) > block.size() * kLz4MaxRatio + 64 || block.size() > INT_MAX) {
    return errUnexpectedEOF();
  }
  if (want < static_cast<size_t>(n)) {
    // Only a prefix: the decoder stops once it has at least `want` bytes.
    const int cap = static_cast<int>(std::min<size_t>(static_cast<size_t>(n), want + 64));
    uint8_t* dst = buf.Reserve(static_cast<size_t>(cap));
    // Stops once at least min(want, cap) bytes are decoded, writing no more than cap.
    int got = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(dst),
                                          static_cast<int>(block.size()), static_cast<int>(std::min<size_t>(want, cap)),
                                          cap);
    if (got < 0) return errLz4Invalid();
    if (static_cast<size_t>(got) < std::min<size_t>(want, static_cast<size_t>(cap))) return errUnexpectedEOF();
    return std::span<const uint8_t>(dst, static_cast<size_t>(got));
  }
  uint8_t* dst = buf.Reserve(static_cast<size_t>(n));
  int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(dst),
                                static_cast<int>(block.size()), n);
  if (got < 0) return errLz4Invalid();
  // The block decoded cleanly but to a length other than the one the prefix declared.
  if (got != n) return errUnexpectedEOF();
  return std::span<const uint8_t>(dst, static_cast<size_t>(n));
}

}  // namespace qx::cassa
