/*
 * Compiles optional whitelist and blacklist regexes once; Check drops events whose text matches
 * the blacklist or misses the whitelist.
 */
#include "agents/queryagent/filter/pattern/pattern.h"

#include <re2/re2.h>

namespace qx::filter::pattern {

namespace {

rt::Result<std::shared_ptr<const RE2>> compile(const std::string& pattern, const char* which) {
  // An empty pattern yields a null pointer, which Check treats as absent and New counts toward
  // returning the dummy.
  if (pattern.empty()) return std::shared_ptr<const RE2>();
  RE2::Options opts;
  // Compile errors reach the caller only through the returned message, not RE2's own logging.
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return rt::Error::New(std::string("Invalid ") + which + " pattern: " + re->error());
  return std::shared_ptr<const RE2>(std::move(re));
}

}  // namespace

Result PatternFilter::Check(rt::WallTime, const Event& e, Result result) {
  // The blacklist is tested first, so a text matching both lists drops even though it is
  // whitelisted.
  if (blacklist_ && RE2::PartialMatch(e.Text(), *blacklist_)) return result | DROP;
  if (whitelist_ && !RE2::PartialMatch(e.Text(), *whitelist_)) return result | DROP;
  return result;
}

rt::Result<FilterPtr> New(const std::string& whitelistPattern, const std::string& blacklistPattern) {
  auto white = compile(whitelistPattern, "whitelist");
  if (!white.ok()) return white.err();
  auto black = compile(blacklistPattern, "blacklist");
  if (!black.ok()) return black.err();
  if (!*white && !*black) return FilterPtr(std::make_shared<DummyFilter>());
  return FilterPtr(std::make_shared<PatternFilter>(std::move(*white), std::move(*black)));
}

}  // namespace qx::filter::pattern
