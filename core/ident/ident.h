// 64-bit identifiers derived from text. Query ids, map keys and the values
// sent to the API all come from here, so every caller computes them the same
// way: the first 8 bytes of the MD5 digest, read big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qx::ident {

using Md5Digest = std::array<uint8_t, 16>;

// MD5 (RFC 1321) of the bytes; allocates nothing.
Md5Digest Md5(std::span<const uint8_t> data);

uint64_t IDFromBytes(std::span<const uint8_t> data);
uint64_t IDFromString(std::string_view text);

}  // namespace qx::ident
