/*
 * Checks how Table stores Exited after each earlier status. It also checks that a handle writes
 * through to its table and refuses changes after Exit, and that separate tables share no entries.
 */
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
  // Only the status just before the final Exited counts: Warn then OK ends as ExitedOK, Warn then
  // Exited as ExitedWarn.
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
    Table table;
    // Each case starts from a fresh table, so earlier cases leave no entry behind.
    for (const auto& s : c.before) table.Update("task", s, "");
    table.Update("task", "Exited", "");
    EXPECT_EQ(table.Get("task"), c.want) << testing::PrintToString(c.before);
  }
}

TEST(Checkin, HandleRecordsThroughTheTableAndRefusesChangesAfterExit) {
  Table table;
  StatePtr st = table.Start("SampleMetrics");
  EXPECT_EQ(st->Name(), "SampleMetrics");
  EXPECT_EQ(st->Get(), "Started");
  st->Warn("ev-1");
  auto snap = table.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Status, "Warn");
  EXPECT_EQ(snap[0].Event, "ev-1");
  // CondOk(false) records Error with an empty event, which replaces ev-1.
  st->CondOk(false);
  EXPECT_EQ(st->Get(), "Error");
  EXPECT_EQ(table.Snapshot()[0].Event, "");
  st->CondOk(true);
  st->Exit();
  EXPECT_EQ(st->Get(), "ExitedOK");
  // The fault text names the refused status and the task; the stored status stays ExitedOK
  // afterwards.
  try {
    st->Ok();
    FAIL() << "a change after Exit must fault";
  } catch (const rt::Fault& f) {
    EXPECT_STREQ(f.what(), "checkin OK for exited SampleMetrics");
  }
  EXPECT_EQ(table.Get("SampleMetrics"), "ExitedOK");
}

// Two tables are two agents' worth of tasks: nothing of one shows in the other.
TEST(Checkin, TablesAreIndependent) {
  Table a, b;
  a.Update("SampleMetrics", kOK, "");
  b.Start("Pcap")->Error("ev-2");
  ASSERT_EQ(a.Snapshot().size(), 1u);
  EXPECT_EQ(a.Get("Pcap"), "");
  EXPECT_EQ(b.Get("SampleMetrics"), "");
  EXPECT_EQ(b.Get("Pcap"), "Error");
}

}  // namespace
}  // namespace qx::checkin
