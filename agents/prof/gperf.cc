#include "agents/prof/gperf.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/gofmt/gofmt.h"
#include "core/os/os.h"
#include "log/log.h"

// gperftools' own verbosity (read from the environment when the libraries
// load): at 0 the heap profiler writes "Starting tracking the heap" straight
// to descriptor 2, past the log.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int32_instead {
extern int32_t FLAGS_verbose;
}  // namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int32_instead

#if QX_PROF_HEAP
#include <gperftools/heap-profiler.h>

// gperftools' own settings of its heap profiler (read from the environment
// when the library loads): each non-zero one makes it dump the profile to a
// file now and then. The profiler task asks for the profile itself instead.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_heap_profile_allocation_interval;
extern int64_t FLAGS_heap_profile_deallocation_interval;
extern int64_t FLAGS_heap_profile_inuse_interval;
extern int64_t FLAGS_heap_profile_time_interval;
}  // namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead
#endif

namespace qx::prof {

namespace {

// Runs fn with the C library's standard error stream pointed at a buffer,
// and writes what fn printed there to the log at DEBUG, one line each with
// `prefix`. Nothing of the agent itself writes to that stream (the log
// writes to the descriptor), so only the profiler's reports are taken.
template <class F>
void RouteStdioStderr(const char* prefix, F fn) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  char* text = nullptr;
  size_t len = 0;
  FILE* buf = open_memstream(&text, &len);
  FILE* const saved = stderr;
  if (buf != nullptr) stderr = buf;
  fn();
  if (buf == nullptr) return;
  stderr = saved;
  std::fclose(buf);
  std::string_view rest(text, len);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!line.empty()) log::Debugf("%s: %s", prefix, line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  std::free(text);
}

// Runs fn with gperftools' verbosity below its informational messages.
template <class F>
void Quietly(F fn) {
  namespace flags = FLAG__namespace_do_not_use_directly_use_DECLARE_int32_instead;
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  const int32_t saved = flags::FLAGS_verbose;
  flags::FLAGS_verbose = -1;
  fn();
  flags::FLAGS_verbose = saved;
}

}  // namespace

rt::Error StartCpuProfile(const std::string& path) {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (state.enabled) {
    return rt::Error::New(gofmt::Sprintf("the CPU profiler already runs, writing to %s", state.profile_name));
  }
  // Made here so that the file is new, private and not a link; the profiler
  // then writes into it.
  if (auto made = os::OpenRegular(path, {O_WRONLY | O_CREAT | O_EXCL, 0600}); !made) return made.err();
  if (ProfilerStart(path.c_str()) == 0) {
    ::unlink(path.c_str());
    return rt::Error::New(gofmt::Sprintf("the CPU profiler could not start writing to %s", path));
  }
  return {};
}

// The profiler reports "PROFILE: interrupts/evictions/bytes = ..." when it
// stops; that line goes to the log.
void StopCpuProfile() { RouteStdioStderr("cpu profiler", [] { ProfilerStop(); }); }

#if QX_PROF_HEAP

namespace {
bool g_heap_started = false;  // by StartHeapProfile, not by the environment
}  // namespace

bool HeapProfileAvailable() { return true; }

rt::Error StartHeapProfile(const std::string& prefix) {
  if (IsHeapProfilerRunning()) return {};
  namespace flags = FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead;
  flags::FLAGS_heap_profile_allocation_interval = 0;
  flags::FLAGS_heap_profile_deallocation_interval = 0;
  flags::FLAGS_heap_profile_inuse_interval = 0;
  flags::FLAGS_heap_profile_time_interval = 0;
  Quietly([&] { HeapProfilerStart(prefix.c_str()); });
  if (!IsHeapProfilerRunning()) return rt::Error::New("the heap profiler did not start");
  g_heap_started = true;
  return {};
}

rt::Result<std::string> HeapProfile() {
  char* text = GetHeapProfile();
  if (text == nullptr) return rt::Error::New("the heap profiler gave no profile");
  std::string out(text);
  std::free(text);
  return out;
}

void StopHeapProfile() {
  if (g_heap_started) Quietly([] { HeapProfilerStop(); });
  g_heap_started = false;
}

#else

bool HeapProfileAvailable() { return false; }

rt::Error StartHeapProfile(const std::string&) {
  return rt::Error::New("heap profiles need tcmalloc, which this build (with sanitizers) does not use");
}

rt::Result<std::string> HeapProfile() { return rt::Error::New("no heap profiler in this build"); }

void StopHeapProfile() {}

#endif

}  // namespace qx::prof
