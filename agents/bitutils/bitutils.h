// Bit and byte helpers shared by the stream reader and the protocol decoders.
#pragma once

#include <cstdint>

namespace qx::bitutils {

// Reverses the order of the low `length` bytes of n and drops the bytes above
// them: length 0 gives 0, 1 the low byte, 8 a full byte reversal. A length
// above 8 faults with "length?".
uint64_t SwitchEndianness(uint64_t n, uint8_t length);

}  // namespace qx::bitutils
