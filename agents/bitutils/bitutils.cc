/*
 * Reverses the low bytes of a 64-bit value by shifting each one out of n and into out.
 */
#include "agents/bitutils/bitutils.h"

#include "core/runtime/fault.h"

namespace qx::bitutils {

uint64_t SwitchEndianness(uint64_t n, uint8_t length) {
  if (length > 8) throw rt::Fault("length?");
  uint64_t out = 0;
  for (uint8_t i = 0; i < length; ++i) {
    out = (out << 8) | (n & 0xFF);
    n >>= 8;
  }
  return out;
}

}  // namespace qx::bitutils
