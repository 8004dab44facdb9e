/*
 * Fills a buffer of the requested size from a random source and returns it as lower-case hex, two
 * characters per byte. A source that keeps failing yields an error instead of an id.
 */
#include "core/uuid/uuid.h"

#include <errno.h>
#include <sys/random.h>

#include <vector>

#include "core/runtime/error.h"
#include "core/runtime/fault.h"

namespace qx::uuid {
namespace {

constexpr int kAttempts = 5;

}  // namespace

long SystemRandom(void* buf, unsigned long n) { return ::getrandom(buf, n, 0); }

rt::Result<std::string> Rand(int size, RandomSource source) {
  if (size < 0) throw rt::Fault("uuid: negative size");
  std::vector<unsigned char> buf(static_cast<size_t>(size));
  size_t got = 0;
  int failures = 0;
  while (got < buf.size()) {
    ssize_t n = source(buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // An interrupted read is retried without counting as a failure. A zero return counts as a
    // failure and is reported as EIO.
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : EIO;
    // Failures add up over the whole read and are not reset by a later success.
    if (++failures >= kAttempts) {
      return rt::Error::New("cannot read the system random source: " + rt::ErrnoText(err));
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(buf.size() * 2);
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace qx::uuid
