#include "agents/checkin/checkin.h"

#include <gtest/gtest.h>

#include "core/runtime/fault.h"

namespace qx::checkin {
namespace {

TEST(Checkin, ExitedIsStoredAfterWhatTheTaskReportedBefore) {
  struct Case {
    std::vector<std::string> before;
    std::string want;
  };
  const Case cases[] = {
      {{}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},
      {{"Exited"}, "ExitedOK"},  // stored as ExitedOK, which maps to itself
      {{"Warn"}, "ExitedWarn"},
      {{"Warn", "Exited"}, "ExitedWarn"},
      {{"Error"}, "Exited"},
      {{"Unfinished"}, "Exited"},
      {{"Warn", "OK"}, "ExitedOK"},
  };
  for (const auto& c : cases) {
    ResetForTest();
    for (const auto& s : c.before) Update("task", s, "");
    Update("task", "Exited", "");
    EXPECT_EQ(Get("task"), c.want) << testing::PrintToString(c.before);
  }
}

TEST(Checkin, HandleRecordsThroughTheTableAndRefusesChangesAfterExit) {
  ResetForTest();
  StatePtr st = Start("SampleMetrics");
  EXPECT_EQ(st->Name(), "SampleMetrics");
  EXPECT_EQ(st->Get(), "Started");
  st->Warn("ev-1");
  auto snap = Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Status, "Warn");
  EXPECT_EQ(snap[0].Event, "ev-1");
  st->CondOk(false);
  EXPECT_EQ(st->Get(), "Error");
  EXPECT_EQ(Snapshot()[0].Event, "");
  st->CondOk(true);
  st->Exit();
  EXPECT_EQ(st->Get(), "ExitedOK");
  try {
    st->Ok();
    FAIL() << "a change after Exit must fault";
  } catch (const rt::Fault& f) {
    EXPECT_STREQ(f.what(), "checkin OK for exited SampleMetrics");
  }
}

}  // namespace
}  // namespace qx::checkin
