/*
 * Applies the fixed large-block threshold through glibc's mallopt, where the platform defines it.
 */
#include "core/runtime/memory.h"

#include <malloc.h>

namespace qx::rt {

void ReturnLargeBlocksToTheSystem() {
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
#endif
}

}  // namespace qx::rt
