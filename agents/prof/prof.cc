/*
 * Runs one profiling request. ParseOption turns "kind/interval" into a Request, and Profile picks
 * a Collector for the kind. It then loops Begin, wait, Take and upload until quit is closed or a
 * profiler cannot start. The CPU and heap collectors share one PrivateDir, which makes its 0700
 * directory on first use and removes it at Stop or on destruction. The directory is also kept in a
 * global set that an exit hook empties, so the files go on either path. DurationError rebuilds the
 * error text of Go's time.ParseDuration for values that config::ParseDuration refuses.
 */
#include "agents/prof/prof.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "agents/prof/gperf.h"
#include "agents/prof/tasks_profile.h"
#include "config/value.h"
#include "core/gofmt/gofmt.h"
#include "core/os/os.h"
#include "core/runtime/exit.h"
#include "core/runtime/select.h"
#include "log/log.h"

namespace qx::prof {

namespace {

// Largest profile file read for one upload.
constexpr off_t kMaxProfileBytes = 64 << 20;

// ---- option ---------------------------------------------------------------------

// A text quoted as Go's time package quotes it in its errors.
std::string TimeQuote(std::string_view s) {
  // Bytes at or above 0x80 and control bytes come out as \xNN in lowercase hex, and quotes and
  // backslashes get a backslash; "1s" followed by byte 0xff becomes "1s\xff" inside quotes.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The error time.ParseDuration gives for a text it refuses.
std::string DurationError(std::string_view orig) {
  // Called only after config::ParseDuration refused orig, so it only has to find the first
  // malformed part.
  const std::string invalid = "time: invalid duration " + TimeQuote(orig);
  std::string_view s = orig;
  // A leading sign is skipped; an empty rest, as in "cpu/", gives the invalid-duration text.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return invalid;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid;
    size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before and after each multiply-add: a digit run past 2^63 is invalid, so
      // "9999999999999999999h", nineteen nines or about 1e19, stops here.
      if (v > (uint64_t{1} << 63) / 10) return invalid;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > uint64_t{1} << 63) return invalid;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      while (j < s.size() && IsDigit(s[j])) ++j;
      post = j > 0;
      s.remove_prefix(j);
    }
    // A number needs digits on at least one side of the dot: ".s" fails here, while "5." and ".5"
    // pass.
    if (!pre && !post) return invalid;
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || IsDigit(s[u]))) ++u;
    if (u == 0) return "time: missing unit in duration " + TimeQuote(orig);
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    static constexpr std::string_view kUnits[] = {"ns", "us", "\xc2\xb5s", "\xce\xbcs", "ms", "s", "m", "h"};
    bool known = false;
    for (std::string_view k : kUnits) known = known || unit == k;
    if (!known) return "time: unknown unit " + TimeQuote(unit) + " in duration " + TimeQuote(orig);
  }
  // Reached when every part is well formed but the sum was refused, as for "9999999999h", whose
  // digits fit but whose nanoseconds do not.
  return invalid;  // every part is well formed: the sum is out of range
}

// ---- private directory ------------------------------------------------------------

// Directories to remove when the process exits.
std::mutex g_dirs_mu;
// Allocated once and never destroyed, so RemoveLiveDirsAtExit can still use it whatever order
// static objects are torn down in; g_dirs_mu guards every access.
std::set<std::string>& LiveDirs() {
  static auto* d = new std::set<std::string>();
  return *d;
}

// Removes the files in dir (links themselves, never what they point to) and dir.
void RemoveDir(const std::string& dir) {
  // unlinkat with flags 0 removes names, so a symbolic link in dir is removed and its target left
  // alone; rmdir runs even when the directory could not be opened.
  if (DIR* d = opendir(dir.c_str())) {
    const int fd = dirfd(d);
    while (dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") unlinkat(fd, e->d_name, 0);
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// The exit hook takes g_dirs_mu, so it cannot interleave with PrivateDir::Remove.
void RemoveLiveDirsAtExit() {
  std::lock_guard<std::mutex> lk(g_dirs_mu);
  for (const std::string& d : LiveDirs()) RemoveDir(d);
  LiveDirs().clear();
}

// A directory only the agent's user can enter, for the files of one run of
// Profile.
class PrivateDir {
 public:
  // The destructor removes the directory, so every return from Profile cleans up, errors included.
  explicit PrivateDir(std::string root) : root_(std::move(root)) {}
  ~PrivateDir() { Remove(); }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  // The directory, made (mode 0700) on first use.
  rt::Result<std::string> Path() {
    // A failed mkdtemp leaves path_ empty, so a later call tries again.
    if (!path_.empty()) return path_;
    static std::once_flag hook;
    // Registered once per process, however many PrivateDirs are made.
    std::call_once(hook, [] { rt::AddExitHook(RemoveLiveDirsAtExit); });
    std::string tmpl = root_ + "/qx-prof-XXXXXX";
    // mkdtemp replaces the six X's with a unique name and makes the directory with mode 0700.
    if (mkdtemp(tmpl.data()) == nullptr) {
      return rt::Error::New(os::PathError("mkdtemp", tmpl, errno));
    }
    path_ = tmpl;
    std::lock_guard<std::mutex> lk(g_dirs_mu);
    LiveDirs().insert(path_);
    return path_;
  }

  void Remove() {
    // A second call after Stop, such as the one from the destructor, finds path_ empty and does
    // nothing.
    if (path_.empty()) return;
    std::lock_guard<std::mutex> lk(g_dirs_mu);
    RemoveDir(path_);
    LiveDirs().erase(path_);
    path_.clear();
  }

 private:
  std::string root_;
  std::string path_;
};

// A profile file, read and removed.
rt::Result<std::string> TakeFile(const std::string& path) {
  // Unlinks the file on every return, failures included; CpuCollector needs this because
  // StartCpuProfile makes the file with O_EXCL and would fail on a leftover cpu.prof.
  struct Unlinker {
    const std::string& p;
    ~Unlinker() { ::unlink(p.c_str()); }
  } unlink_after{path};
  struct stat st {};
  rt::Result<os::UniqueFd> opened = os::OpenRegular(path, {O_RDONLY}, &st);
  if (!opened) return opened.err();
  const int fd = opened->get();
  // 64 << 20 is 64 MiB; a larger file is refused unread and still unlinked.
  if (st.st_size > kMaxProfileBytes) {
    return rt::Error::New(
        gofmt::Sprintf("profile of %d bytes is over the limit of %d bytes", st.st_size, kMaxProfileBytes));
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // Reads until st_size bytes or end of file, retrying on EINTR; a file that shrank after stat is
  // cut to what was read.
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rt::Error::New(os::PathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

// ---- the kinds ----------------------------------------------------------------------

// One profile kind: what to set up before each interval and what to upload
// after it.
class Collector {
 public:
  // Profile calls Begin before each interval, Take after it, and Stop once when profiling ends for
  // any reason.
  virtual ~Collector() = default;
  virtual rt::Error Begin() = 0;
  virtual rt::Result<std::string> Take() = 0;
  // Profiling ends: stop the profiler and keep nothing.
  virtual void Stop() = 0;
};

class CpuCollector : public Collector {
 public:
  explicit CpuCollector(PrivateDir& dir) : dir_(dir) {}
  // Each interval gets a fresh profile under the same name, cpu.prof; the directory is made on the
  // first Begin.
  rt::Error Begin() override {
    rt::Result<std::string> dir = dir_.Path();
    if (!dir) return dir.err();
    file_ = *dir + "/cpu.prof";
    if (rt::Error err = StartCpuProfile(file_)) return err;
    running_ = true;
    return {};
  }
  rt::Result<std::string> Take() override {
    // Stopping first completes the file; TakeFile then reads and unlinks it, so the next Begin can
    // make it again.
    StopCpuProfile();
    running_ = false;
    return TakeFile(file_);
  }
  void Stop() override {
    if (running_) StopCpuProfile();
    running_ = false;
    dir_.Remove();
  }

 private:
  PrivateDir& dir_;
  std::string file_;
  bool running_ = false;
};

class HeapCollector : public Collector {
 public:
  explicit HeapCollector(PrivateDir& dir) : dir_(dir) {}
  // The profiler starts once and runs until profiling stops.
  rt::Error Begin() override {
    // Later calls return at once, so the profile keeps growing and each Take returns everything
    // since the first Begin.
    if (started_) return {};
    // Without a heap profiler this only fetches its error, before the private directory is made,
    // so a failed start leaves no directory.
    if (!HeapProfileAvailable()) return StartHeapProfile("");
    rt::Result<std::string> dir = dir_.Path();
    if (!dir) return dir.err();
    // The prefix would name gperftools' dump files, but StartHeapProfile turns every periodic dump
    // off.
    if (rt::Error err = StartHeapProfile(*dir + "/heap")) return err;
    started_ = true;
    return {};
  }
  rt::Result<std::string> Take() override { return HeapProfile(); }
  void Stop() override {
    if (started_) StopHeapProfile();
    started_ = false;
    dir_.Remove();
  }

 private:
  PrivateDir& dir_;
  bool started_ = false;
};

class TaskCollector : public Collector {
 public:
  explicit TaskCollector(std::string kind) : kind_(std::move(kind)) {}
  rt::Error Begin() override { return {}; }
  rt::Result<std::string> Take() override { return TaskProfile(kind_); }
  void Stop() override {}

 private:
  std::string kind_;
};

// Waits for d; true when quit was closed first. Long waits go in steps of a
// day, so that no deadline is out of the clock's range.
bool SleepOrQuit(rt::Clock& clock, rt::Duration d, const rt::ChanPtr<rt::Unit>& quit) {
  // Each step arms a fresh timer for at most a day; 2562047h waits 106751 whole days and then 23
  // hours, and none of those deadlines leaves the clock's range.
  constexpr rt::Duration kStep = std::chrono::hours(24);
  for (rt::Duration left = d; left > rt::Duration::zero(); left -= std::min(left, kStep)) {
    auto passed = rt::MakeChan<rt::Unit>(1);
    // The timer closes the channel, so the receive returns even when the timer fired before the
    // wait began.
    rt::TimerPtr timer = clock.AfterFunc(std::min(left, kStep), [passed] { passed->close(); });
    bool quitted = false;
    if (quit) {
      rt::Select()
          .recv<rt::Unit>(passed, [](std::optional<rt::Unit>) {})
          .recv<rt::Unit>(quit, [&](std::optional<rt::Unit>) { quitted = true; })
          .wait();
    } else {
      passed->recv();
    }
    // Cancels the timer when quit won, so no callback stays pending.
    timer->Stop();
    if (quitted) return true;
  }
  return false;
}

std::string TempRoot(const ProfileOptions& opts) {
  // TMPDIR counts only when it is an absolute path; an unset, empty or relative value falls back
  // to /tmp.
  if (!opts.temp_dir.empty()) return opts.temp_dir;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && env[0] == '/' ? env : "/tmp";
}

}  // namespace

rt::Result<Request> ParseOption(const std::string& option) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at every slash, so "heap" has one part and "cpu/1m/x" has three; both fail below, as
  // does the empty option.
  for (size_t slash; (slash = option.find('/', start)) != std::string::npos; start = slash + 1) {
    parts.push_back(option.substr(start, slash - start));
  }
  parts.push_back(option.substr(start));
  if (parts.size() != 2) return rt::Error::New(gofmt::Sprintf("prof: option '%s' isn't type/duration", option));
  std::optional<int64_t> ns = config::ParseDuration(parts[1]);
  if (!ns) {
    // config::ParseDuration gives no reason, so DurationError rebuilds one.
    return rt::Error::New(gofmt::Sprintf("prof: bad duration in option '%s': %v", option, DurationError(parts[1])));
  }
  const std::chrono::nanoseconds interval(*ns);
  // Zero and negative values that parse, such as "cpu/0" or "cpu/-5s", stop here.
  if (interval < kMinInterval) {
    return rt::Error::New(
        gofmt::Sprintf("prof: bad duration in option '%s': %v", option,
                       gofmt::Sprintf("interval %v is shorter than %v", gofmt::Duration{*ns},
                                      gofmt::Duration{std::chrono::nanoseconds(kMinInterval).count()})));
  }
  // The kind is not checked here; Profile announces the request first and rejects an unknown kind
  // afterwards.
  return Request{parts[0], interval};
}

rt::Error Profile(std::shared_ptr<api_client::Client> client, uint64_t hostId, const std::string& agent,
                  const std::string& option, const ProfileOptions& opts) {
  rt::Result<Request> req = ParseOption(option);
  if (!req) return req.err();
  const std::string& kind = req->kind;
  log::Printf("will send %s profile every %v", kind, gofmt::Duration{req->interval.count()});

  // Declared before the collector, which keeps a reference to it, so the collector is destroyed
  // first and the directory is removed on every return.
  PrivateDir dir(TempRoot(opts));
  std::unique_ptr<Collector> collector;
  std::string startError;
  if (kind == "cpu") {
    collector = std::make_unique<CpuCollector>(dir);
    startError = "prof: error starting CPU profile: %v";
  } else if (kind == "heap") {
    collector = std::make_unique<HeapCollector>(dir);
    startError = "prof: error starting heap profile: %v";
  } else if (IsTaskProfile(kind)) {
    collector = std::make_unique<TaskCollector>(kind);
  } else {
    return rt::Error::New(gofmt::Sprintf("prof: bad profile type in option '%s'", option));
  }

  rt::Clock& clock = opts.clock != nullptr ? *opts.clock : rt::RealClock();
  for (;;) {
    // The CPU profiler restarts on every Begin, the heap profiler only on the first.
    if (rt::Error err = collector->Begin()) {
      collector->Stop();
      return rt::Error::New(gofmt::Sprintf(startError, err));
    }
    // A quit drops the interval in progress: it is neither taken nor uploaded.
    if (SleepOrQuit(clock, req->interval, opts.quit)) {
      collector->Stop();
      return {};
    }
    log::Debugf("sending %s profile", kind);
    rt::Result<std::string> data = collector->Take();
    if (!data) {
      log::Warn(gofmt::Sprintf("prof: %s profile not taken: %v", kind, data.err()));
      // A profile that cannot be taken is skipped, and the next interval begins at once with a new
      // Begin.
      continue;
    }
    // Upload failures are logged and never end the loop.
    api_client::Reply r = client->Agents.SendProfile(hostId, agent, kind, *data);
    if (r.Err) {
      log::Warn(r.Err);
    } else {
      log::Println("sent profile OK");
    }
  }
}

}  // namespace qx::prof
