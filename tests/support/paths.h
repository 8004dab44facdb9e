// Where tests find the real captures, the source tree and the built binaries.
#pragma once

#include <string>

namespace qx::testsupport {

// Directory of the real Cassandra captures (the repository's tests/data,
// or $QX_TESTDATA).
std::string TestdataDir();
// Full path of one capture in TestdataDir().
std::string Testdata(const std::string& name);
// The servers the cqltrace captures talk to, as an agent binding.
inline constexpr const char* kCqltraceServers = "127.0.0.1:9042,127.0.0.2:9042,127.0.0.3:9042";
std::string SourceDir();
std::string BinaryDir();
// Path of the built agent executable.
std::string AgentBinary();
// The agent as the end-to-end tests run it: the same program, which also
// trusts the root named by E2E_TEST_CA_FILE (tests/e2e/trust_test_root.cc).
std::string AgentE2EBinary();

}  // namespace qx::testsupport
