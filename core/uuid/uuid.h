// Random identifiers: bytes from the operating system's cryptographic random
// source written as lower-case hexadecimal, without dashes.
#pragma once

#include <string>

namespace qx::uuid {

// `size` random bytes (default 16, so 32 characters). A negative size is a
// programming fault (rt::Fault). A random source that keeps failing ends the
// process (status 1): an id made of zeros would collide across hosts.
std::string Rand(int size = 16);

namespace detail {
// The random source Rand reads (getrandom by default): fills up to n bytes,
// answers the count or -1 with errno set. Tests replace it to show how
// failures are handled; nullptr restores the default.
using RandomSource = long (*)(void* buf, unsigned long n);
void SetRandomSourceForTest(RandomSource src);
}  // namespace detail

}  // namespace qx::uuid
