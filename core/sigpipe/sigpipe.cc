/*
 * Ignores SIGPIPE process-wide, so writes to a closed peer fail with EPIPE.
 */
#include "core/sigpipe/sigpipe.h"

#include <signal.h>

namespace qx::sigpipe {

void Ignore() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace qx::sigpipe
