// Internal helpers of the RESULT parser, visible to its tests.
#pragma once

#include "agents/proto/cassa/primitives.h"
#include "core/runtime/error.h"

namespace qx::cassa {

// Moves past one column type option; on failure (rt::ErrEOF(), or
// "unsupported colType %x" with the id in hexadecimal) the cursor stays.
rt::Error readRowValueTypeOption(Cursor& c);
// The same without an error value (for the RESULT parser): false, the
// cursor unchanged, where readRowValueTypeOption answers an error, with the
// unsupported type id in *unsupported when that was why.
bool SkipRowValueTypeOption(Cursor& c, uint16_t* unsupported = nullptr);

}  // namespace qx::cassa
