// Timestamps as whole Unix seconds, and a stable pseudo-random point inside
// a time window (the check-in loop uses it to spread hosts over a minute).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qx::ts {

// Seconds since the Unix epoch (UTC), 32 bits.
using Ts = uint32_t;

// The current wall-clock time in whole seconds, truncated to 32 bits.
Ts Now();

// The instant t seconds after the epoch.
std::chrono::system_clock::time_point Time(Ts t);

// A point in the window of length `window` that starts at t: t plus the
// first 4 bytes (big-endian) of the MD5 of t+seed (4 bytes, big-endian),
// modulo the window. The same t, window and seed always give the same point.
// A window of 0 is a programming fault (rt::Fault).
Ts RandomlyWithinNext(Ts t, Ts window, std::optional<uint32_t> seed = std::nullopt);

// RandomlyWithinNext of the start of the aligned window that contains t, so
// every t of one window gives the same point. A window of 0 faults.
Ts RandomlyWithin(Ts t, Ts window, std::optional<uint32_t> seed = std::nullopt);

}  // namespace qx::ts
