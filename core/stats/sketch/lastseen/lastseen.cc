/*
 * Builds, on first use, a bit table of the odd primes below 65536, and answers runs of consecutive
 * primes by scanning it.
 */
#include "core/stats/sketch/lastseen/lastseen.h"

#include <cstddef>

namespace qx::lastseen {

namespace {

std::array<uint64_t, 512> buildBitprimes() {
  // Sieve of Eratosthenes over the odd numbers below 65536.
  std::vector<bool> composite(65536, false);
  // i stops at 255, the last odd i whose square is below 65536; marking starts at i*i and steps by
  // 2i to skip even multiples.
  for (uint32_t i = 3; i * i < 65536; i += 2) {
    if (composite[i]) continue;
    for (uint32_t j = i * i; j < 65536; j += 2 * i) composite[j] = true;
  }
  std::array<uint64_t, 512> words{};
  for (uint32_t n = 3; n < 65536; n += 2) {
    // 131 lands in word 1 at bit 1, since 131 % 128 is 3 and 3 / 2 is 1.
    if (!composite[n]) words[n / 128] |= uint64_t{1} << ((n % 128) / 2);
  }
  return words;
}

bool isOddPrime(uint32_t n) { return (bitprimes()[n / 128] >> ((n % 128) / 2)) & 1; }

}  // namespace

const std::array<uint64_t, 512>& bitprimes() {
  static const std::array<uint64_t, 512> table = buildBitprimes();
  return table;
}

std::vector<uint16_t> GetPrimesFrom(uint16_t from, int count) {
  std::vector<uint16_t> out;
  if (count <= 0) return out;
  const size_t want = static_cast<size_t>(count);
  uint32_t n = from;
  // 2 is the one even prime and has no bit, so it is added by hand.
  if (n <= 2) {
    out.push_back(2);
    if (out.size() == want) return out;
    n = 3;
  }
  if (n % 2 == 0) ++n;
  for (; n < 65536 && out.size() < want; n += 2) {
    if (isOddPrime(n)) out.push_back(static_cast<uint16_t>(n));
  }
  return out;
}

}  // namespace qx::lastseen
