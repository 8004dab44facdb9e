#include "agents/proto/cassa/cql_query_event.h"

#include "core/credmask/credmask.h"

namespace qx::cassa {

namespace {

// The debug line's texts from traffic: %#v quotes (and so escapes) them;
// here they are cut, names to gofmt::kLoggedTextMax bytes, query texts and
// digests to kLoggedQueryMax, so that one event makes one bounded line.
constexpr size_t kLoggedQueryMax = 4 * gofmt::kLoggedTextMax;

std::string cut(std::string_view s, size_t max = gofmt::kLoggedTextMax) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, max)) + "...";
}

}  // namespace

const std::string* const detail::kActionNames = new std::string[4]{"", "query", "prepare", "execute"};

gofmt::Arg QueryEvent::GoArg() const {
  using gofmt::Arg;
  using gofmt::ToArg;
  std::vector<Arg> tags;
  for (const auto& t : f_.tags) {
    tags.push_back(Arg::Struct("digest.Tag", {{"Name", ToArg(cut(t.Name))}, {"Value", ToArg(cut(t.Value))}}));
  }
  int64_t ts = std::chrono::duration_cast<std::chrono::nanoseconds>(f_.timestamp.time_since_epoch()).count();
  return Arg::Struct("cassa.QueryEvent", {
                                             {"query", ToArg(f_.query)},
                                             {"origin", ToArg(Origin())},
                                             {"user", ToArg(cut(User()))},
                                             {"db", ToArg(cut(Database()))},
                                             {"action", ToArg(Action())},
                                             {"verb", ToArg(Verb())},
                                             // the debug line leaves the process: no passwords
                                             // (the digest keeps a $$-quoted one)
                                             {"text", ToArg(cut(credmask::MaskCredentials(f_.text), kLoggedQueryMax))},
                                             {"digest", ToArg(cut(credmask::MaskCredentials(f_.digest), kLoggedQueryMax))},
                                             {"errcode", ToArg(f_.errcode)},
                                             {"timestamp", ToArg(ts)},
                                             {"duration", Arg::Dur(f_.duration.count())},
                                             {"tags", Arg::List(std::move(tags), "[]digest.Tag")},
                                             {"rowCount", ToArg(f_.rowCount)},
                                             {"warnings", ToArg(f_.warnings)},
                                             {"blacklist", ToArg(f_.blacklist)},
                                             {"truncated", ToArg(f_.truncated)},
                                         });
}

}  // namespace qx::cassa
