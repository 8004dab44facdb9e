/*
 * Adds the Cassandra dialect bit to the caller's flags and runs the shared digester.
 */
#include "core/digest/cassa/custom_digest.h"

namespace qx::digest_cassa {

digest::Result CustomDigest(std::span<std::uint8_t> query, digest::SqlDigestFlags flags,
                            std::span<const std::string> tagParams) {
  return digest::Digest(query, flags | digest::kCassa, tagParams);
}

}  // namespace qx::digest_cassa
