// Recognising a supervising parent process through the environment.
#pragma once

namespace qx::options {

// The variable a supervising parent sets for the agent.
inline constexpr const char* kSupervisorEnv = "__QX_SUPERVISOR";

// True when __QX_SUPERVISOR is set to a non-empty value.
bool IsSupervisorChild();

// Records which of the supervisor's descriptors 3 and 4 are open. The
// program calls it before anything opens a file, from its .preinit_array
// (before every shared-library and static initialiser: the unwinder that
// the allocator library loads opens a pipe at once): a descriptor the
// supervisor did not pass would otherwise be taken by a file of the process
// (that pipe, the lock, the log, a socket), which the copier would then
// read. Safe to call that early: it only makes two system calls.
void CheckStdStreams();

// Under __QX_SUPERVISOR=streams:1 exactly, the supervisor hands over two more
// open descriptors, 3 and 4; their lines are copied into the log at WARN,
// prefixed "(stdout)" and "(stderr)". Otherwise nothing happens. Called right
// after the log output has moved to a file or to syslog. A descriptor that
// was not open when CheckStdStreams ran is not read; a WARN line says so.
// Without CheckStdStreams, a descriptor is read when it is open now.
void LogStdStreams();

}  // namespace qx::options
