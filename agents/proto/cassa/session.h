// Process-wide state of the session handlers.
#pragma once

#include <cstddef>
#include <string_view>

namespace qx::cassa {

// Most authenticator class names remembered (knownAuthClasses); classes
// beyond it are logged at DEBUG only, so a stream of invented names cannot
// grow the set or flood the log at INFO.
inline constexpr size_t kMaxAuthClasses = 1024;

// Whether an AUTHENTICATE has named the class before in this process (the
// PasswordAuthenticator always counts as known).
bool isKnownAuthClass(std::string_view cls);

}  // namespace qx::cassa
