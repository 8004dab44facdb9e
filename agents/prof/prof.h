// Run-time profiling upload: on request (the hidden option `profiling`,
// "<type>/<interval>", e.g. "cpu/30s") the agent profiles itself and uploads
// one profile of that kind to the vendor API every interval.
//
// Kinds: "cpu" (gperftools' CPU profile of the interval), "heap" (gperftools'
// heap profile since profiling started; not in sanitizer builds), and
// "goroutine", "block", "threadcreate" (text reports of the agent's own tasks
// and threads, tasks_profile.h). Profile files are made in a private
// directory (mode 0700) that is removed when profiling stops and when the
// process exits through rt::Exit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api-client/api_client.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace qx::prof {

// Shortest interval taken: a shorter one (0 included) would upload in a
// tight loop.
inline constexpr std::chrono::seconds kMinInterval{1};

struct ProfileOptions {
  // Times the intervals; the real clock when null.
  rt::Clock* clock = nullptr;
  // Closing it stops profiling: the profile being taken is dropped, the
  // private directory removed, and Profile returns no error.
  rt::ChanPtr<rt::Unit> quit;
  // Where the private directory is made; $TMPDIR (or /tmp) when empty.
  std::string temp_dir;
};

// The kind and interval of an option value, or the option's error.
struct Request {
  std::string kind;
  std::chrono::nanoseconds interval{0};
};
rt::Result<Request> ParseOption(const std::string& option);

// Profiles and uploads until quit is closed (then no error) or an error
// stops it: an option that does not parse, an unknown kind, a profiler that
// cannot start. Upload failures are logged at WARN and profiling goes on.
rt::Error Profile(std::shared_ptr<api_client::Client> client, uint64_t hostId, const std::string& agent,
                  const std::string& option, const ProfileOptions& opts = {});

}  // namespace qx::prof
