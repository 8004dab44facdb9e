// Where tests find the real captures, the source tree and the built binaries.
#pragma once

#include <string>

namespace qx::testsupport {

// Directory of the real Cassandra captures (the repository's tests/data,
// or $QX_TESTDATA).
std::string TestdataDir();
// Full path of one capture in TestdataDir().
std::string Testdata(const std::string& name);
std::string SourceDir();
std::string BinaryDir();
// Path of the built agent executable.
std::string AgentBinary();

}  // namespace qx::testsupport
