// Prime numbers below 65536 for sizing the rows of the last-seen sketches.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qx::lastseen {

// Bit k of word w is set exactly when the odd number 128*w + 2*k + 1 is prime;
// the 512 words cover every odd number below 65536.
const std::array<uint64_t, 512>& bitprimes();

// Up to count primes, in increasing order, starting at the first prime not
// below from. Fewer when the table ends (65535) first; none for count <= 0.
std::vector<uint16_t> GetPrimesFrom(uint16_t from, int count);

}  // namespace qx::lastseen
