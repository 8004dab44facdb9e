#include "log/log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/os/unique_fd.h"
#include "core/runtime/clock.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "core/sock/sock.h"
#include "core/timefmt/timefmt.h"
#include "log/logfile/logfile.h"

namespace qx::log {

namespace detail {
std::atomic<int> current_level{INFO};
}

namespace {

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored: the line is lost
    p += n;
    left -= static_cast<size_t>(n);
  }
}

class StderrOutput : public Output {
 public:
  void WriteLine(const std::string& line) override { WriteAll(2, line); }
  bool WritesToStandardError() override { return true; }
};

class LogfileOutput : public Output {
 public:
  explicit LogfileOutput(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  void WriteLine(const std::string& line) override { w_->Write(line); }
  // Standard error sent to the log file itself (2>>file) gets no second copy.
  bool WritesToStandardError() override {
    struct stat st;
    return ::fstat(2, &st) == 0 && w_->IsFile(st);
  }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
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

rt::WallTime Now() {
  rt::Clock* c = W().clock.load();
  return c != nullptr ? c->Now() : std::chrono::system_clock::now();
}

std::mutex g_level_mu;

// The log file names its backups by whatever clock the log uses at the time
// of the rotation, so a test's clock can be swapped without leaving the file
// with a stale one.
class LogClock : public rt::Clock {
 public:
  rt::WallTime Now() override { return log::Now(); }
  void SleepFor(rt::Duration d) override { rt::RealClock().SleepFor(d); }
  rt::TimerPtr AfterFunc(rt::Duration d, std::function<void()> fn) override {
    return rt::RealClock().AfterFunc(d, std::move(fn));
  }
};

rt::Clock* TheLogClock() {
  static auto* c = new LogClock();
  return c;
}

// How long one line may wait for room in the syslog socket's queue.
constexpr std::chrono::seconds kSyslogSendTimeout{1};

// Sends each line to the local syslog socket as "<6>Mmm dd HH:MM:SS tag[pid]: line".
class SyslogOutput : public Output {
 public:
  SyslogOutput(std::string tag, std::string path) : tag_(std::move(tag)), path_(std::move(path)) {}
  ~SyslogOutput() override { Disconnect(); }

  rt::Error Connect() {
    Disconnect();
    const std::string op = "dial unixgram " + path_;
    auto addr = sock::UnixAddr(path_);
    if (!addr) return addr.err().Wrap(op);
    auto fd = sock::Connect(*addr, SOCK_DGRAM, std::chrono::steady_clock::now());
    if (!fd) return fd.err().Wrap(op);
    // A syslog service that stops reading fills the socket's queue; a line
    // that cannot go within the time-out is lost rather than holding every
    // task that logs.
    sock::SetSendTimeout(fd->get(), kSyslogSendTimeout);
    fd_ = std::move(*fd);
    return {};
  }

  void WriteLine(const std::string& line) override {
    std::string rec = Record(line);
    if (fd_ && Send(rec)) return;
    // The service restarted or the socket went away: reconnect once and retry.
    if (Connect()) return;
    Send(rec);
  }

 private:
  std::string Record(const std::string& line) const {
    std::string rec = "<6>";
    rec += timefmt::Format(Now(), timefmt::kSyslogStamp, timefmt::Zone::kLocal);
    rec += ' ';
    rec += tag_;
    rec += '[';
    rec += std::to_string(::getpid());
    rec += "]: ";
    rec += line;
    if (line.empty() || line.back() != '\n') rec += '\n';
    return rec;
  }

  bool Send(const std::string& rec) {
    for (;;) {
      ssize_t n = ::send(fd_.get(), rec.data(), rec.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n == static_cast<ssize_t>(rec.size());
    }
  }

  void Disconnect() { fd_.reset(); }

  std::string tag_, path_;
  os::UniqueFd fd_;
};

// Where EmitLine writes a line.
enum class Dest {
  kLog,            // the output
  kLogAndStderr,   // a FATAL line: the output, and standard error when the output is elsewhere
  kStderrOnly,     // a FATAL line at DISABLED: standard error, the log stays silent
};

void EmitLine(std::string text, const SourceLocation& loc, Dest dest) {
  Writer& w = W();
  std::string line;
  line.reserve(text.size() + 64);
  const bool date = w.date, time = w.time;
  if (date || time) {
    // Taken before the lock: two tasks' lines may appear slightly out of time order.
    static constexpr std::string_view kBoth = "2006/01/02 15:04:05 ";
    const std::string_view layout = date && time ? kBoth : date ? kBoth.substr(0, 11) : kBoth.substr(11);
    line += timefmt::Format(Now(), layout, timefmt::Zone::kLocal);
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
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lk(w.mu);
  if (dest == Dest::kStderrOnly) {
    WriteAll(2, line);
    return;
  }
  w.out->WriteLine(line);
  // After the log's own copy: a terminal or pipe that blocks must not keep
  // the line from the log (the fatal exit's guard ends the process then).
  if (dest == Dest::kLogAndStderr && !w.out->WritesToStandardError()) WriteAll(2, line);
}

// The level part and header of a message whose text is already built.
std::string Message(LogLevel level, const std::string& text) {
  std::string msg = "[";
  msg += LevelString(level);
  msg += "] ";
  if (CurrentLevel() >= INFO) {
    msg += "pid[";
    msg += std::to_string(::getpid());
    msg += "] ";
  }
  msg += text;
  return msg;
}

// Reads a descriptor line by line, as the stream copier needs: a line ends
// at "\n" (a "\r" before it is dropped), a last line without one counts, a
// line of more than kMaxStreamLine bytes is an error. Errors stick.
class LineScanner {
 public:
  explicit LineScanner(int fd) : fd_(fd), buf_(kMaxStreamLine + 1) {}

  // The next line in *line; false at the end of the stream or on an error.
  bool Scan(std::string* line) {
    if (done_) return false;
    for (;;) {
      if (end_ > start_) {
        char* b = buf_.data();
        if (auto* nl = static_cast<char*>(std::memchr(b + start_, '\n', end_ - start_))) {
          Take(line, static_cast<size_t>(nl - b));
          start_ = static_cast<size_t>(nl - b) + 1;
          return true;
        }
        if (eof_ || !err_.empty()) {
          // What is left before the end (or a read error) is the last line.
          Take(line, end_);
          start_ = end_;
          return true;
        }
      }
      if (eof_ || !err_.empty()) {
        done_ = true;
        return false;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        err_ = "token too long";
        done_ = true;
        return false;
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = "read fd " + std::to_string(fd_) + ": " + rt::ErrnoText(errno);
      } else if (n == 0) {
        eof_ = true;
      } else {
        end_ += static_cast<size_t>(n);
      }
    }
  }

  // Empty while no error happened (the end of the stream is no error).
  const std::string& err() const { return err_; }

 private:
  void Take(std::string* line, size_t stop) {
    size_t len = stop - start_;
    if (len > 0 && buf_[start_ + len - 1] == '\r') --len;
    line->assign(buf_.data() + start_, len);
  }

  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false, done_ = false;
  std::string err_;
};

// The lines a stream copier dropped since it last said so.
struct Dropped {
  uint64_t lines = 0, bytes = 0;
};

void CopyStream(LogLevel level, int fd, const std::string& prefix) {
  LineScanner sc(fd);
  StreamBudget budget(kStreamBurstBytes, kStreamBytesPerSecond, Now());
  Dropped dropped;
  // Says how much was dropped, once the budget lets a line through again.
  auto reportDropped = [&] {
    if (dropped.lines == 0) return;
    const std::string text = prefix + gofmt::Sprintf("dropped %d lines (%d bytes) over the limit of %d bytes a second",
                                                     dropped.lines, dropped.bytes, kStreamBytesPerSecond);
    budget.Take(text.size() + kStreamLineCost, Now());
    Write(level, text);
    dropped = {};
  };
  std::string line;
  for (int errs = 0;;) {
    while (sc.Scan(&line)) {
      if (!Enabled(level)) continue;
      const std::string text = prefix + gofmt::EscapeUnprintable(line);
      if (!budget.Take(text.size() + kStreamLineCost, Now())) {
        ++dropped.lines;
        dropped.bytes += line.size();
        continue;
      }
      reportDropped();
      Write(level, text);
    }
    reportDropped();
    if (sc.err().empty()) return;
    Write(ERROR, "error in log stream scanner: " + sc.err());
    if (++errs >= 5) {
      Write(ERROR, "too many errors reading stream: " + sc.err());
      return;
    }
  }
}

}  // namespace

StreamBudget::StreamBudget(size_t burst, size_t perSecond, rt::WallTime now)
    : burst_(static_cast<double>(burst)), perSecond_(static_cast<double>(perSecond)), left_(burst_), last_(now) {}

bool StreamBudget::Take(size_t cost, rt::WallTime now) {
  if (now > last_) {
    left_ = std::min(burst_, left_ + std::chrono::duration<double>(now - last_).count() * perSecond_);
    last_ = now;
  }
  if (left_ <= 0) return false;
  left_ -= static_cast<double>(cost);
  return true;
}

bool RepeatLimiter::Take(rt::WallTime now, uint64_t* held, rt::Duration* since) {
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return false;
  }
  *held = held_;
  *since = last_ ? now - *last_ : rt::Duration{0};
  held_ = 0;
  last_ = now;
  return true;
}

std::string LevelString(LogLevel l) {
  if (l < DISABLED || l > SOURCE) throw rt::Fault("log: invalid level " + std::to_string(l));
  return levels[l];
}

void SetLevel(LogLevel l) {
  if (l < DISABLED) l = DISABLED;
  if (l > SOURCE) l = SOURCE;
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
  if (!out) out = std::make_unique<StderrOutput>();
  std::lock_guard<std::mutex> lk(W().mu);
  W().out = std::move(out);
}

void SetHeaderSwitches(bool date, bool time, bool source) {
  W().date = date;
  W().time = time;
  W().source = source;
}

void SetClock(rt::Clock* clock) { W().clock = clock; }

void OutputText(const std::string& text, SourceLocation loc) { EmitLine(text, loc, Dest::kLog); }

void OutputFatalText(const std::string& text, SourceLocation loc) {
  EmitLine(text, loc, Enabled(FATAL) ? Dest::kLogAndStderr : Dest::kStderrOnly);
}

rt::Error UseLogfile(const std::string& file_name, const logfile::Options* opts) {
  auto [w, err] = logfile::New(file_name, opts != nullptr ? *opts : logfile::Options{}, TheLogClock());
  if (err) return err;
  SetOutput(std::make_unique<LogfileOutput>(std::move(w)));
  return {};
}

rt::Error UseSyslog(const std::string& tag, const std::string& socket_path) {
  auto out = std::make_unique<SyslogOutput>(tag, socket_path);
  if (auto err = out->Connect()) return err;
  SetOutput(std::move(out));
  W().date = false;
  W().time = false;
  return {};
}

rt::ChanPtr<rt::Unit> WriteStream(LogLevel level, int fd, std::string prefix) {
  if (!prefix.empty()) prefix += "  ";
  auto done = rt::MakeChan<rt::Unit>();
  rt::Go("log.WriteStream", [level, fd, prefix = std::move(prefix), done] {
    CopyStream(level, fd, prefix);
    done->close();
  });
  return done;
}

namespace detail {

void Emit(LogLevel level, const std::string& text, const SourceLocation& loc) {
  EmitLine(Message(level, text), loc, level == FATAL ? Dest::kLogAndStderr : Dest::kLog);
}

void EmitFatal(const std::string& text, const SourceLocation& loc) {
  EmitLine(Message(FATAL, text), loc, Enabled(FATAL) ? Dest::kLogAndStderr : Dest::kStderrOnly);
}

void ArmFatalExit() { rt::ArmExit(1); }

[[noreturn]] void ExitFatal() { rt::Exit(1); }

}  // namespace detail

}  // namespace qx::log
