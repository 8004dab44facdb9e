/*
 * Resolves where tests find files: the capture directory comes from QX_TESTDATA when it is set and
 * non-empty, otherwise from a build-time default; the remaining paths are build-time constants.
 */
#include "tests/support/paths.h"

#include <cstdlib>

namespace qx::testsupport {

std::string TestdataDir() {
  const char* e = std::getenv("QX_TESTDATA");
  if (e != nullptr && *e != '\0') return e;
  return QX_TESTDATA_DEFAULT;
}
std::string Testdata(const std::string& name) { return TestdataDir() + "/" + name; }
std::string SourceDir() { return QX_SOURCE_DIR; }
std::string BinaryDir() { return QX_BINARY_DIR; }
std::string AgentBinary() { return BinaryDir() + "/agents/qx-cassa-query/qx-cassa-query"; }
std::string AgentE2EBinary() { return BinaryDir() + "/agents/qx-cassa-query/qx-cassa-query-e2e"; }

}  // namespace qx::testsupport
