// A peer that drops a connection must cost an error value, never the
// process: program entry ignores SIGPIPE once, before any task starts, so a
// write to a closed socket or pipe fails with EPIPE instead.
#pragma once

namespace qx::sigpipe {

// Sets SIGPIPE to be ignored for the whole process (inherited by every
// thread started afterwards; exec'd children get the default back only if
// they reset it, as usual).
void Ignore();

}  // namespace qx::sigpipe
