/*
 * Computes MD5 in a single pass over a byte span using only stack buffers, and derives 64-bit ids
 * from the digest. Md5 feeds each whole 64-byte block of the input to block, which mixes it into
 * the four-word state. It then pads the remainder into one or two final blocks. IDFromBytes packs
 * the first eight digest bytes big-endian, and IDFromString passes the text's bytes to it, so a
 * string and its bytes give the same id.
 */
#include "core/ident/ident.h"

#include <cstring>

namespace qx::ident {
namespace {

// MD5 (RFC 1321) in one pass over the input: no library call, no context
// object and nothing allocated; the query id of every event comes from here.

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Left-rotation count for step i of block; each round of 16 steps repeats its own four counts.
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                        14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The counts taken from kS lie between 4 and 23, so neither shift is ever by 0 or 32.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// One 64-byte block into the state.
void block(uint32_t st[4], const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Message words are read little-endian: the bytes 01 02 03 04 give 0x04030201.
    m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
           uint32_t{p[4 * i + 3]} << 24;
  }
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round visits the 16 words in its own order; at i = 17, g = (85 + 1) & 15 = 6.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // Only b gets a new value; a, c and d take the old d, b and c.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kT[i] + m[g], kS[i]);
    a = t;
  }
  // Adding the block's result to the incoming state chains every block to the ones before it.
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

}  // namespace

Md5Digest Md5(std::span<const uint8_t> data) {
  uint32_t st[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const size_t n = data.size();
  size_t off = 0;
  // Writing the test as n - off keeps it from overflowing; the remaining 0..63 bytes go to last.
  for (; n - off >= 64; off += 64) block(st, data.data() + off);
  // The tail, the 0x80 byte, zeros and the bit length (little-endian) in
  // one or two final blocks.
  uint8_t last[128] = {};
  const size_t rest = n - off;
  if (rest > 0) std::memcpy(last, data.data() + off, rest);
  last[rest] = 0x80;
  // The tail, the 0x80 byte and the 8-byte length need rest + 9 bytes: a rest of 55 fits one
  // block, while a rest of 56 needs two.
  const size_t total = rest + 1 + 8 <= 64 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(n) * 8;
  for (int i = 0; i < 8; ++i) last[total - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  block(st, last);
  if (total == 128) block(st, last + 64);
  Md5Digest out{};
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(st[i] >> (8 * k));
  }
  return out;
}

uint64_t IDFromBytes(std::span<const uint8_t> data) {
  const Md5Digest d = Md5(data);
  uint64_t id = 0;
  // d[0] becomes the top byte, so the empty input's digest, which starts d4 1d 8c, gives an id
  // starting 0xd41d8c.
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[i];
  return id;
}

uint64_t IDFromString(std::string_view text) {
  return IDFromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace qx::ident
