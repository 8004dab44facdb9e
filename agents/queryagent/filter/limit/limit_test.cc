#include "agents/queryagent/filter/limit/limit.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/testing/test_event.h"
#include "tests/support/log_capture.h"

namespace qx::filter::limit {
namespace {

using testutil::At;
using testutil::TestEvent;

const Result kImportant = SAMPLE | IMPORTANT;
const Result kAudit = SAMPLE | IMPORTANT | AUDIT;
constexpr int64_t kMinute0 = 1700000040;  // the start of a minute

TEST(LimitFilter, IgnoresWhatIsNotAnImportantSample) {
  auto f = New(1);
  TestEvent e;
  for (Result r : {Result(), SAMPLE, IMPORTANT, UNIMPORTANT | SAMPLE}) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f->Check(At(kMinute0), e, r), r);
  }
  EXPECT_NE(dynamic_cast<DummyFilter*>(New(0).get()), nullptr);
}

TEST(LimitFilter, OneNonAuditSamplePerFamilyAndMinuteWithoutLogLine) {
  testsupport::LogCapture logs;
  auto f = New(120);
  TestEvent e;
  e.id = 77;
  EXPECT_EQ(f->Check(At(kMinute0), e, kImportant), kImportant);
  EXPECT_EQ(f->Check(At(kMinute0 + 30), e, kImportant), IMPORTANT | RATELIMITED);
  EXPECT_FALSE(logs.Has("rate limiting sample"));
  // Audit samples of the same family are not held to one a minute.
  EXPECT_EQ(f->Check(At(kMinute0 + 31), e, kAudit), kAudit);
  EXPECT_EQ(f->Check(At(kMinute0 + 32), e, kAudit), kAudit);
  // The next minute samples the family again.
  EXPECT_EQ(f->Check(At(kMinute0 + 60), e, kImportant), kImportant);
}

TEST(LimitFilter, BudgetsPerMinuteAreSeparate) {
  testsupport::LogCapture logs;
  auto f = New(120);
  TestEvent e;
  for (uint64_t id = 1; id <= 120; ++id) {
    e.id = id;
    ASSERT_EQ(f->Check(At(kMinute0 + 1), e, kImportant), kImportant) << id;
  }
  e.id = 121;
  e.action = "execute";
  EXPECT_EQ(f->Check(At(kMinute0 + 59), e, kImportant), IMPORTANT | RATELIMITED);
  EXPECT_TRUE(logs.HasLine("DEBUG", "rate limiting sample for 0000000000000079/execute"));
  // The audit budget is untouched by the other one.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(f->Check(At(kMinute0 + 59), e, kAudit), kAudit) << i;
  EXPECT_EQ(f->Check(At(kMinute0 + 59), e, kAudit), IMPORTANT | AUDIT | RATELIMITED);
  // The first event of the next minute passes again.
  EXPECT_EQ(f->Check(At(kMinute0 + 60), e, kImportant), kImportant);
  EXPECT_EQ(f->Check(At(kMinute0 + 60), e, kAudit), kAudit);
}

// With a budget of one, the family check of a non-audit sample does not
// use up the budget of a refused sample.
TEST(LimitFilter, RefusedFamilyKeepsTheBudget) {
  auto f = New(2);
  TestEvent a, b;
  a.id = 1;
  b.id = 2;
  EXPECT_EQ(f->Check(At(kMinute0), a, kImportant), kImportant);
  EXPECT_EQ(f->Check(At(kMinute0), a, kImportant), IMPORTANT | RATELIMITED);
  EXPECT_EQ(f->Check(At(kMinute0), b, kImportant), kImportant);
}

}  // namespace
}  // namespace qx::filter::limit
