/*
 * Table test of EligibleFilter: each case changes a default TestEvent and checks the result,
 * showing that the first rule that applies decides.
 */
#include "agents/queryagent/filter/eligible/eligible.h"

#include <gtest/gtest.h>

#include <functional>

#include "agents/queryagent/filter/testing/test_event.h"

namespace qx::filter::eligible {
namespace {

using testutil::At;
using testutil::TestEvent;

TEST(EligibleFilter, Table) {
  struct Case {
    const char* name;
    std::function<void(TestEvent&)> set;
    Result in, want;
  };
  const Case cases[] = {
      {"query passes", [](TestEvent&) {}, Result(), Result()},
      {"execute passes, result kept", [](TestEvent& e) { e.action = "execute"; }, SAMPLE, SAMPLE},
      {"prepare drops", [](TestEvent& e) { e.action = "prepare"; }, Result(), DROP},
      {"unknown action drops", [](TestEvent& e) { e.action = ""; }, Result(), DROP},
      {"prepare with empty text drops",
       [](TestEvent& e) {
         // The action is checked before the text, so an empty-text prepare still drops instead of
         // becoming unimportant.
         e.action = "prepare";
         e.text.clear();
       },
       Result(), DROP},
      {"cursor drops", [](TestEvent& e) { e.cursor = true; }, Result(), DROP},
      {"execute with empty text is unimportant",
       [](TestEvent& e) {
         e.action = "execute";
         e.text.clear();
       },
       Result(), UNIMPORTANT},
      {"explain tag drops",
       [](TestEvent& e) {
         e.tags = {{"app", "x"}, {"qxopts", "sampleexplain"}};
       },
       Result(), DROP},
      {"empty text wins over the explain tag",
       [](TestEvent& e) {
         // Empty text returns UNIMPORTANT before the tag loop runs, so the explain tag is never
         // reached.
         e.text.clear();
         e.tags = {{"qxopts", "sampleexplain"}};
       },
       Result(), UNIMPORTANT},
      {"other qxopts value passes",
       [](TestEvent& e) {
         // Both the name and the value must match; qxopts with any other value leaves the result
         // unchanged.
         e.tags = {{"qxopts", "other"}};
       },
       Result(), Result()},
  };
  EligibleFilter f;
  for (const auto& c : cases) {
    TestEvent e;
    // Each case starts from a fresh default event, which passes every rule (the first case shows
    // this), so only the lambda's change matters.
    c.set(e);
    EXPECT_EQ(f.Check(At(1), e, c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qx::filter::eligible
