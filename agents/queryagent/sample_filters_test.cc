/*
 * Checks which sample filters MakeSampleFilters builds from its options, in which chain order, and
 * which bad options it rejects with which message prefix. TypesOf calls every maker once and reads
 * the type of the filter it gives, so the tests compare dynamic type names. The last test shows
 * that each call of a maker returns a filter with its own state.
 */
#include "agents/queryagent/sample_filters.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/audit_first/audit_first.h"
#include "agents/queryagent/filter/debug_queries/debug_queries.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/testing/test_event.h"

namespace qx::queryagent {
namespace {

std::vector<std::string> TypesOf(const std::vector<FilterMaker>& makers) {
  std::vector<std::string> out;
  for (const auto& m : makers) {
    filter::FilterPtr f = m();
    // Binding the result to a reference makes typeid report the made filter's dynamic type rather
    // than the static pointer type.
    const filter::Filter& ref = *f;
    out.push_back(typeid(ref).name());
  }
  return out;
}

TEST(MakeSampleFilters, WhichOptionsMakeWhichFiltersInChainOrder) {
  const std::string audit = typeid(filter::audit::AuditFilter).name();
  const std::string first = typeid(filter::audit_first::AuditFirst).name();
  const std::string pattern = typeid(filter::pattern::PatternFilter).name();
  const std::string debug = typeid(filter::debug_queries::DebugQueriesFilter).name();

  // Default options give no maker at all, so the chain gets no optional filter.
  EXPECT_TRUE(MakeSampleFilters({}).value().empty());
  SampleFilterOptions all{.auditPattern = "a",
                          .enableAuditFirst = true,
                          .maxSampleSlots = 7500,
                          .whitelistPattern = "w",
                          .blacklistPattern = "",
                          .debugQueries = {12}};
  // The order is the chain order: audit before audit-first, then one pattern filter for the white
  // and black lists, then debug queries; the empty blacklist does not add a second pattern filter.
  EXPECT_EQ(TypesOf(MakeSampleFilters(all).value()), (std::vector<std::string>{audit, first, pattern, debug}));
  EXPECT_EQ(TypesOf(MakeSampleFilters({.blacklistPattern = "b"}).value()), (std::vector<std::string>{pattern}));
  // A debug-query list holding only 0 makes no debug filter.
  EXPECT_EQ(TypesOf(MakeSampleFilters({.debugQueries = {0}}).value()), (std::vector<std::string>{}));
}

TEST(MakeSampleFilters, Errors) {
  struct Case {
    SampleFilterOptions opts;
    std::string prefix;
  };
  const Case cases[] = {
      {{.auditPattern = "("}, "Invalid audit pattern: "},
      {{.whitelistPattern = "(", .blacklistPattern = "("}, "Invalid whitelist pattern: "},
      {{.blacklistPattern = "[z-a]"}, "Invalid blacklist pattern: "},
      {{.enableAuditFirst = true, .maxSampleSlots = 0}, "invalid max-sample-slots 0 for the audit-first filter"},
      {{.enableAuditFirst = true, .maxSampleSlots = 45806}, "invalid max-sample-slots 45806"},
  };
  for (const auto& c : cases) {
    auto r = MakeSampleFilters(c.opts);
    ASSERT_FALSE(r.ok()) << c.prefix;
    // rfind from position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(r.err().String().rfind(c.prefix, 0), 0u) << r.err().String();
  }
}

// Every chain gets filters with fresh state: an audit sample taken through
// one chain's filter does not hold back the next chain's.
TEST(MakeSampleFilters, MakersGiveFreshState) {
  auto makers = MakeSampleFilters({.auditPattern = "x"}).value();
  ASSERT_EQ(makers.size(), 1u);
  filter::testutil::TestEvent e;
  e.text = "x";
  auto a = makers[0]();
  // At the same moment the first check samples and the second is held back by the filter's own
  // state.
  EXPECT_TRUE(a->Check(filter::testutil::At(5), e, {}).Has(filter::SAMPLE));
  EXPECT_FALSE(a->Check(filter::testutil::At(5), e, {}).Has(filter::SAMPLE));
  auto b = makers[0]();
  EXPECT_NE(a, b);
  EXPECT_TRUE(b->Check(filter::testutil::At(5), e, {}).Has(filter::SAMPLE));
}

}  // namespace
}  // namespace qx::queryagent
