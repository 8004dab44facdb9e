/*
 * Implements the text form of a Result, the chain's pass over its filters, and chain construction.
 * Construction keeps the given order but leaves out null entries and DummyFilters.
 */
#include "agents/queryagent/filter/sample_filter.h"

namespace qx::filter {

std::string Result::String() const {
  if (Empty()) return "[PASSTHROUGH]";
  std::string s = "[";
  auto add = [&s](const char* name) {
    // s starts as the one-character "[", so a separator goes in only before the second and later
    // names.
    if (s.size() > 1) s += "|";
    s += name;
  };
  if (Has(DROP)) add("DROP");
  if (Has(SAMPLE)) add("SAMPLE");
  if (Has(IMPORTANT)) add("IMPORTANT");
  // UNIMPORTANT is printed only without IMPORTANT, so IMPORTANT|UNIMPORTANT reads "[IMPORTANT]".
  if (Has(UNIMPORTANT) && !Has(IMPORTANT)) add("UNIMPORTANT");
  // Has needs every bit of its argument, so AUDIT without IMPORTANT prints nothing and AUDIT alone
  // gives "[]".
  if (Has(AUDIT | IMPORTANT)) add("AUDIT");
  if (Has(RATELIMITED)) add("RATELIMITED");
  return s + "]";
}

Result FilterChain::Check(rt::WallTime now, const Event& e) {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(now, e, r);
    // Stopping here means filters after the one that set DROP never see the event.
    if (r.Has(DROP)) return r;
  }
  return r;
}

std::unique_ptr<FilterChain> NewFilterChain(const std::vector<FilterPtr>& filters) {
  auto chain = std::unique_ptr<FilterChain>(new FilterChain());
  for (const auto& f : filters) {
    // A DummyFilter would only pass the result through, so it is not stored.
    if (f == nullptr || dynamic_cast<const DummyFilter*>(f.get()) != nullptr) continue;
    chain->filters_.push_back(f);
  }
  return chain;
}

}  // namespace qx::filter
