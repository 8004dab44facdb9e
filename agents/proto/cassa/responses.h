// Internal helpers of the RESULT parser, visible to its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qx::cassa {

// Skips one column type option and answers the bytes it takes, or 0 with err
// set ("EOF", or "unsupported colType %x" with the id in hexadecimal).
size_t readRowValueTypeOption(std::span<const uint8_t> b, std::string& err);

}  // namespace qx::cassa
