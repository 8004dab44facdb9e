#include "log/log.h"

#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "core/runtime/clock.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"

namespace qx::log {

namespace detail {
std::atomic<int> current_level{INFO};
}

namespace {

class StderrOutput : public Output {
 public:
  void WriteLine(const std::string& line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(2, p, left);
      if (n <= 0) return;  // write errors are ignored
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

struct Writer {
  std::mutex mu;
  std::unique_ptr<Output> out = std::make_unique<StderrOutput>();
  std::atomic<bool> date{true}, time{true}, source{false};
  std::atomic<rt::Clock*> clock{nullptr};
};

Writer& W() {
  static auto* w = new Writer();
  return *w;
}

std::mutex g_level_mu;

}  // namespace

std::string LevelString(LogLevel l) {
  static const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (l < 0 || l > 7) throw rt::Fault("log: invalid level " + std::to_string(l));
  return names[l];
}

void SetLevel(LogLevel l) {
  if (l < 0) l = 0;
  if (l > 7) l = 7;
  std::lock_guard<std::mutex> lk(g_level_mu);
  if (l == SOURCE) {
    W().source = true;
    detail::current_level = DEBUG;
  } else {
    W().source = false;
    detail::current_level = l;
  }
}

void SetOutput(std::unique_ptr<Output> out) {
  std::lock_guard<std::mutex> lk(W().mu);
  W().out = std::move(out);
}

void SetHeaderSwitches(bool date, bool time, bool source) {
  W().date = date;
  W().time = time;
  W().source = source;
}

void SetClock(rt::Clock* clock) { W().clock = clock; }

namespace detail {

void Emit(LogLevel level, const std::string& text, const std::source_location& loc) {
  Writer& w = W();
  rt::Clock* c = w.clock.load();
  auto now = c ? c->Now() : std::chrono::system_clock::now();
  std::string line;
  line.reserve(text.size() + 64);
  if (w.date || w.time) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    if (w.date) {
      std::strftime(buf, sizeof buf, "%Y/%m/%d ", &tm);
      line += buf;
    }
    if (w.time) {
      std::strftime(buf, sizeof buf, "%H:%M:%S ", &tm);
      line += buf;
    }
  }
  if (w.source) {
    std::string_view file = loc.file_name();
    auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line += file;
    line += ':';
    line += std::to_string(loc.line());
    line += ": ";
  }
  line += '[';
  line += LevelString(level);
  line += "] ";
  if (CurrentLevel() >= INFO) {
    line += "pid[";
    line += std::to_string(getpid());
    line += "] ";
  }
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lk(w.mu);
  w.out->WriteLine(line);
}

[[noreturn]] void ExitFatal() { rt::Exit(1); }

}  // namespace detail

}  // namespace qx::log
