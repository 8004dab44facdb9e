// Live capture tests run again inside a network namespace of their own
// (`unshare -n`), where the loopback device carries only their traffic:
//
//   TEST(Suite, Name) {
//     if (std::getenv(kInNamespace) != nullptr) return Body();
//     if (std::string why = testsupport::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
//     auto [status, out] = testsupport::RerunInNetns(kInNamespace, "Suite.Name");
//     ...
//   }
#pragma once

#include <string>
#include <utility>

namespace qx::testsupport {

// Runs a shell command; answers its exit status (-1 when it did not exit)
// and what it printed on both streams.
std::pair<int, std::string> Shell(const std::string& cmd);

// Why this process cannot make a network namespace and capture in it (not
// root, `unshare -n` refused), or an empty text when it can.
std::string NetnsUnavailable();

// Brings the loopback device of the calling thread's network namespace up
// (a new namespace starts with it down). On failure *err, when given, names
// the system error.
bool BringLoopbackUp(std::string* err = nullptr);

// Runs the test `testName` of this test binary again in a new network
// namespace, with the variable `marker` set to 1 so that it knows where it
// is; answers its exit status and output.
std::pair<int, std::string> RerunInNetns(const std::string& marker, const std::string& testName);

}  // namespace qx::testsupport
