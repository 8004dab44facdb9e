// The compiled-in root certificates, generated at build time (qx-pem-embed).
#pragma once

#include <cstddef>

namespace qx::common::internal {

extern const size_t kRootsCount;
extern const char kRootsPem[];
extern const size_t kRootsPemSize;

}  // namespace qx::common::internal
