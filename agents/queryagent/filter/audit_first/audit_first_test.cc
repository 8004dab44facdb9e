/*
 * Tests the pair key layout, sampling each pair of family and user first and then after a quiet
 * hour, and the sketch-size limits of New.
 */
#include "agents/queryagent/filter/audit_first/audit_first.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/testing/test_event.h"
#include "core/ident/ident.h"
#include "core/runtime/fault.h"

namespace qx::filter::audit_first {
namespace {

using testutil::At;
using testutil::TestEvent;

TEST(AuditFirst, PairKeyIsTheIdOfIdAndUser) {
  const std::string bytes = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "alice";
  // The expected key hashes the id's eight big-endian bytes followed by the user name.
  EXPECT_EQ(PairKey(0x0102030405060708ULL, "alice"), ident::IDFromString(bytes));
  EXPECT_NE(PairKey(1, "alice"), PairKey(1, "bob"));
}

TEST(AuditFirst, FirstOfEachPairThenAfterAQuietHour) {
  auto f = New(7500);
  TestEvent alice;
  alice.id = 42;
  alice.user = "alice";
  TestEvent bob = alice;
  bob.user = "bob";
  const Result audit = SAMPLE | IMPORTANT | AUDIT;

  EXPECT_EQ(f->Check(At(1000000), alice, Result()), audit);
  // bob shares alice's query id but forms a separate pair, and the flags are added to whatever is
  // passed in.
  EXPECT_EQ(f->Check(At(1000000), bob, UNIMPORTANT), UNIMPORTANT | audit);
  EXPECT_EQ(f->Check(At(1000001), alice, Result()), Result());
  // Events keep the pair fresh: 3599 s after the last one is not enough...
  EXPECT_EQ(f->Check(At(1003000), alice, Result()), Result());
  // The previous event was at 1003000, 3599 s earlier, one second short of kQuietSeconds, and this
  // event refreshes the time again.
  EXPECT_EQ(f->Check(At(1006599), alice, Result()), Result());
  // ...an hour after the last one is.
  EXPECT_EQ(f->Check(At(1010199), alice, Result()), audit);
  // bob's last event was at 1000000.
  EXPECT_EQ(f->Check(At(1003600), bob, Result()), audit);
}

TEST(AuditFirst, SizeOutsideTheSketchRangeFaults) {
  // 0 and 45806 fall outside the sketch's 1 to 45805 range, so New throws.
  EXPECT_THROW(New(0), rt::Fault);
  EXPECT_THROW(New(45806), rt::Fault);
  EXPECT_NO_THROW(New(1));
}

}  // namespace
}  // namespace qx::filter::audit_first
