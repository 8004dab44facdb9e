// Recognising a supervising parent process through the environment.
#pragma once

namespace qx::options {

// The variable a supervising parent sets for the agent.
inline constexpr const char* kSupervisorEnv = "__QX_SUPERVISOR";

// True when __QX_SUPERVISOR is set to a non-empty value.
bool IsSupervisorChild();

// Under __QX_SUPERVISOR=streams:1 exactly, the supervisor hands over two more
// open descriptors, 3 and 4; their lines are copied into the log at WARN,
// prefixed "(stdout)" and "(stderr)". Otherwise nothing happens. Called right
// after the log output has moved to a file or to syslog.
void LogStdStreams();

}  // namespace qx::options
