#include "agents/queryagent/filter/audit/audit.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/testing/test_event.h"

namespace qx::filter::audit {
namespace {

using testutil::At;
using testutil::TestEvent;

TEST(AuditFilter, InvalidPattern) {
  auto r = New("(unclosed");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().String().rfind("Invalid audit pattern: ", 0), 0u) << r.err().String();
  EXPECT_GT(r.err().String().size(), std::string("Invalid audit pattern: ").size());
}

TEST(AuditFilter, OneSamplePerFamilyAndSecond) {
  auto f = New("(?i)drop\\s+table").value();
  TestEvent drop;
  drop.id = 1;
  drop.text = "DROP TABLE ks.t";
  TestEvent other;
  other.id = 2;

  EXPECT_EQ(f->Check(At(100), other, Result()), Result());
  EXPECT_EQ(f->Check(At(100), drop, Result()), AUDIT | IMPORTANT | SAMPLE);
  // Same second: held back; a SAMPLE set by an earlier filter stays.
  EXPECT_EQ(f->Check(At(100, 900000000), drop, Result()), AUDIT | IMPORTANT | RATELIMITED);
  EXPECT_EQ(f->Check(At(100), drop, SAMPLE | IMPORTANT), AUDIT | IMPORTANT | SAMPLE | RATELIMITED);
  // Next second: sampled again.
  EXPECT_EQ(f->Check(At(101), drop, Result()), AUDIT | IMPORTANT | SAMPLE);
  // Another audited family has its own second.
  TestEvent drop2 = drop;
  drop2.id = 3;
  EXPECT_EQ(f->Check(At(101), drop2, Result()), AUDIT | IMPORTANT | SAMPLE);
}

TEST(AuditFilter, KnownFamilyIsJudgedByIdNotText) {
  auto f = New("secret_table").value();
  TestEvent e;
  e.id = 9;
  e.text = "SELECT * FROM secret_table";
  EXPECT_TRUE(f->Check(At(5), e, Result()).Has(AUDIT));
  // Same family, text no longer matching (say, the text was not captured).
  e.text = "";
  EXPECT_EQ(f->Check(At(6), e, Result()), AUDIT | IMPORTANT | SAMPLE);
  EXPECT_EQ(f->AuditedCount(), 1u);
}

TEST(AuditFilter, MatchesAnywhereUnlessAnchored) {
  auto anywhere = New("users").value();
  auto anchored = New("^users").value();
  TestEvent e;
  e.text = "SELECT * FROM users";
  EXPECT_TRUE(anywhere->Check(At(1), e, Result()).Has(AUDIT));
  EXPECT_FALSE(anchored->Check(At(1), e, Result()).Has(AUDIT));
}

// The audited set is bounded; a forgotten family is judged again by its
// text, so it stays audited while its text matches.
TEST(AuditFilter, AuditedSetIsCapped) {
  auto f = New("audit_me", 4).value();
  TestEvent e;
  e.text = "SELECT audit_me";
  for (uint64_t id = 1; id <= 10; ++id) {
    e.id = id;
    EXPECT_TRUE(f->Check(At(1), e, Result()).Has(AUDIT | IMPORTANT));
  }
  EXPECT_EQ(f->AuditedCount(), 4u);
  e.id = 1;  // forgotten, judged by its text again
  EXPECT_TRUE(f->Check(At(2), e, Result()).Has(AUDIT | IMPORTANT));
  e.text = "SELECT 1";
  e.id = 2;  // forgotten and no longer matching: not audited
  EXPECT_EQ(f->Check(At(3), e, Result()), Result());
  e.id = 10;  // still remembered: audited whatever its text
  EXPECT_TRUE(f->Check(At(3), e, Result()).Has(AUDIT | IMPORTANT));
}

}  // namespace
}  // namespace qx::filter::audit
