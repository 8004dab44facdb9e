// The Cassandra form of the digester call: the query's digest under the
// caller's flags plus the Cassandra dialect bit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/digest/digest.h"

namespace qx::digest_cassa {

// digest::Digest of the query with flags | kCassa and the same tag parameters.
// Like digest::Digest it rewrites the query bytes in place and the returned
// digest views them, so a caller that needs the text as received copies it
// first.
digest::Result CustomDigest(std::span<std::uint8_t> query, digest::SqlDigestFlags flags,
                            std::span<const std::string> tagParams = {});

}  // namespace qx::digest_cassa
