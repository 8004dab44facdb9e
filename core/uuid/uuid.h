// Random identifiers: bytes from the operating system's cryptographic random
// source written as lower-case hexadecimal, without dashes.
#pragma once

#include <string>

#include "core/runtime/error.h"

namespace qx::uuid {

// A random source: fills up to n bytes, answers the count or -1 with errno
// set.
using RandomSource = long (*)(void* buf, unsigned long n);
// The operating system's cryptographic random source (getrandom).
long SystemRandom(void* buf, unsigned long n);

// `size` random bytes from `source` (default 16, so 32 characters). Short
// reads and interruptions are read again. A negative size is a programming
// fault (rt::Fault). A random source that keeps failing gives the error
// "cannot read the system random source: <errno text>" and no id: never an
// id made of zeros, which would collide across hosts.
rt::Result<std::string> Rand(int size = 16, RandomSource source = SystemRandom);

}  // namespace qx::uuid
