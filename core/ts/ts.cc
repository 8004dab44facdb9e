/*
 * Converts between the system clock and 32-bit Unix seconds, and picks a repeatable point inside a
 * time window by hashing the window's start with MD5. RandomlyWithin rounds t down to a multiple
 * of the window and hands that start to RandomlyWithinNext, so both share one hashing path.
 */
#include "core/ts/ts.h"

#include <array>

#include "core/ident/ident.h"
#include "core/runtime/fault.h"

namespace qx::ts {

Ts Now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The count goes through uint64_t and is then truncated to its low 32 bits.
  return static_cast<Ts>(static_cast<uint64_t>(secs.count()));
}

std::chrono::system_clock::time_point Time(Ts t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t));
}

Ts RandomlyWithinNext(Ts t, Ts window, std::optional<uint32_t> seed) {
  if (window == 0) throw rt::Fault("ts: time window of 0 seconds");
  const uint32_t x = t + seed.value_or(0);  // unsigned: wraps around
  // Hashed as four big-endian bytes, so the input to MD5 does not depend on the host's byte order.
  const std::array<uint8_t, 4> be = {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                                     static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
  const ident::Md5Digest d = ident::Md5(be);
  const uint32_t r = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
  // The sum is unsigned 32-bit and wraps: t=0xFFFFFFFF with seed 1 hashes like 0, giving r%60=44,
  // and the result is 43.
  return t + r % window;
}

Ts RandomlyWithin(Ts t, Ts window, std::optional<uint32_t> seed) {
  if (window == 0) throw rt::Fault("ts: time window of 0 seconds");
  // The start rounds down to a multiple of the window, so 1481000037 with a window of 60 becomes
  // 1480999980. The zero check must come first, because t % 0 is undefined.
  return RandomlyWithinNext(t - t % window, window, seed);
}

}  // namespace qx::ts
