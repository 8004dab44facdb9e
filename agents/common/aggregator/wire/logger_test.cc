/*
 * Checks that the recording logger keeps the text of fatal and panic lines before throwing;
 * Fatalln joins its arguments with spaces and a line end.
 */
#include "agents/common/aggregator/wire/logger.h"

#include <gtest/gtest.h>

#include "agents/common/aggregator/wire/testing/aggregator_test_util.h"

namespace qx::aggregator_wire {
namespace {

TEST(Logger, FatalAndPanicForms) {
  testing::RecordingLogger l;
  EXPECT_THROW(l.Fatalln("unable to create client for", "x", ":", "why"), std::runtime_error);
  EXPECT_THROW(l.Panicf("bad %d", 3), rt::Fault);
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"unable to create client for x : why\n", "bad 3"}));
}

}  // namespace
}  // namespace qx::aggregator_wire
