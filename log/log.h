// The process-wide levelled logger. Every family checks the level before it
// builds any text, so a suppressed message costs one comparison.
//
// A line reads: date "YYYY/MM/DD ", time "HH:MM:SS " (both off on syslog),
// "file.cc:123: " at the SOURCE level, the level name in brackets, "pid[N] "
// when the configured level is INFO or higher, then the text.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "core/gofmt/gofmt.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace qx::logfile {
struct Options;
}

namespace qx::log {

// The position of a logging statement, shown at the SOURCE level.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// For a standard library that lacks std::source_location (libstdc++ 12 under
// clang 14, the fuzzing build): the same two members, from the builtins that
// a default argument evaluates at the caller.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

using LogLevel = int;
inline constexpr LogLevel DISABLED = 0;  // nothing is written except by Write at level 0
inline constexpr LogLevel FATAL = 1;
inline constexpr LogLevel ERROR = 2;
inline constexpr LogLevel WARN = 3;
inline constexpr LogLevel INFO = 4;  // the level at start
inline constexpr LogLevel VERBOSE = 5;
inline constexpr LogLevel DEBUG = 6;
inline constexpr LogLevel SOURCE = 7;  // DEBUG plus the source position; never stored as the level

// Level names, indexed by level.
inline constexpr const char* levels[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};

// Name of a level 0..7 ("DISABLED" .. "SOURCE"); any other value is a fault.
std::string LevelString(LogLevel l);

namespace detail {
extern std::atomic<int> current_level;
// Writes one message whose text is already built (level part, header, newline added here).
void Emit(LogLevel level, const std::string& text, const SourceLocation& loc);
// Writes the line of a FATAL that ends the process: as Emit at FATAL while
// the level lets it through; at DISABLED to standard error only, so that the
// reason the process ends is never lost.
void EmitFatal(const std::string& text, const SourceLocation& loc);
// Arms the guard of the fatal exit (rt::ArmExit with status 1), so that a
// fatal line that cannot be written (a blocked terminal, pipe or syslog)
// still ends the process.
void ArmFatalExit();
[[noreturn]] void ExitFatal();
}  // namespace detail

inline LogLevel CurrentLevel() { return detail::current_level.load(std::memory_order_relaxed); }
inline bool Enabled(LogLevel l) { return CurrentLevel() >= l; }

// Clamps to 0..7; 7 switches the source position on and stores 6, any other
// level switches it off.
void SetLevel(LogLevel l);

// A format string with the position of the statement that logs it.
struct Fmt {
  std::string_view s;
  SourceLocation loc;
  Fmt(const char* f, SourceLocation l = SourceLocation::current()) : s(f), loc(l) {}
  Fmt(std::string_view f, SourceLocation l = SourceLocation::current()) : s(f), loc(l) {}
  Fmt(const std::string& f, SourceLocation l = SourceLocation::current()) : s(f), loc(l) {}
};

// ---- f forms ----------------------------------------------------------------------
template <class... A>
void Debugf(Fmt f, const A&... a) {
  if (Enabled(DEBUG)) detail::Emit(DEBUG, gofmt::Sprintf(f.s, a...), f.loc);
}
template <class... A>
void Printf(Fmt f, const A&... a) {
  if (Enabled(INFO)) detail::Emit(INFO, gofmt::Sprintf(f.s, a...), f.loc);
}
template <class... A>
void Warnf(Fmt f, const A&... a) {
  if (Enabled(WARN)) detail::Emit(WARN, gofmt::Sprintf(f.s, a...), f.loc);
}
// Exits with status 1 right after the write. At DISABLED the line goes to
// standard error only.
template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
  detail::ArmFatalExit();
  detail::EmitFatal(gofmt::Sprintf(f.s, a...), f.loc);
  detail::ExitFatal();
}
template <class... A>
void Writef(LogLevel l, Fmt f, const A&... a) {
  if (Enabled(l)) detail::Emit(l, gofmt::Sprintf(f.s, a...), f.loc);
}

// ---- plain and ln forms (constructors, so they can take the caller's position) -----
// Plain: operands' default forms, a space between two neighbours when neither
// is a string. ln: a space between all operands and a final line break.
#define QX_LOG_FAMILY(Name, Level, Builder)                                                  \
  template <class... A>                                                                      \
  struct Name {                                                                              \
    Name(const A&... a, SourceLocation loc = SourceLocation::current()) {                    \
      if (Enabled(Level)) detail::Emit(Level, gofmt::Builder(a...), loc);                     \
    }                                                                                        \
  };                                                                                         \
  template <class... A>                                                                      \
  Name(const A&...) -> Name<A...>;

QX_LOG_FAMILY(Debug, DEBUG, Sprint)
QX_LOG_FAMILY(Debugln, DEBUG, Sprintln)
QX_LOG_FAMILY(Print, INFO, Sprint)
QX_LOG_FAMILY(Println, INFO, Sprintln)
QX_LOG_FAMILY(Warn, WARN, Sprint)
QX_LOG_FAMILY(Warnln, WARN, Sprintln)
#undef QX_LOG_FAMILY

template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... a, SourceLocation loc = SourceLocation::current()) {
    detail::ArmFatalExit();
    detail::EmitFatal(gofmt::Sprint(a...), loc);
    detail::ExitFatal();
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;

template <class... A>
struct Fatalln {
  [[noreturn]] Fatalln(const A&... a, SourceLocation loc = SourceLocation::current()) {
    detail::ArmFatalExit();
    detail::EmitFatal(gofmt::Sprintln(a...), loc);
    detail::ExitFatal();
  }
};
template <class... A>
Fatalln(const A&...) -> Fatalln<A...>;

template <class... A>
struct Write {
  Write(LogLevel l, const A&... a, SourceLocation loc = SourceLocation::current()) {
    if (Enabled(l)) detail::Emit(l, gofmt::Sprint(a...), loc);
  }
};
template <class... A>
Write(LogLevel, const A&...) -> Write<A...>;

template <class... A>
struct Writeln {
  Writeln(LogLevel l, const A&... a, SourceLocation loc = SourceLocation::current()) {
    if (Enabled(l)) detail::Emit(l, gofmt::Sprintln(a...), loc);
  }
};
template <class... A>
Writeln(LogLevel, const A&...) -> Writeln<A...>;

// Hands a text that already carries its level part to the line writer, which
// adds the headers that are switched on and a final line break if missing.
// For callers that format the level part themselves; the caller checks the level.
void OutputText(const std::string& text, SourceLocation loc = SourceLocation::current());
// The same for a line that ends the process (the status-coded fatal exit):
// like every FATAL line, it is also written to standard error when the log
// goes elsewhere, and at DISABLED it goes to standard error only. The caller
// need not check the level.
void OutputFatalText(const std::string& text, SourceLocation loc = SourceLocation::current());

// ---- output -----------------------------------------------------------------------

// Where finished lines go. WriteLine receives one whole line (with its
// newline), always under the line writer's lock, and must write it in one piece.
//
// A FATAL line (the process ends right after it) is also written, once and
// as it is, to standard error when the output is not standard error itself:
// a start-up error must reach the operator's terminal, whatever log-type says.
class Output {
 public:
  virtual ~Output() = default;
  virtual void WriteLine(const std::string& line) = 0;
  // True when the lines already reach standard error (the FATAL copy is
  // then left out). Asked only for FATAL lines.
  virtual bool WritesToStandardError() { return false; }
};

// Replaces the line writer (start-up only). Keeps the header switches.
void SetOutput(std::unique_ptr<Output> out);  // none: standard error again
// Header switches of the line writer.
void SetHeaderSwitches(bool date, bool time, bool source);
// Time source for the date and time header, the syslog time stamp and the
// log file's backup names (tests pass a manual clock; none means the real clock).
void SetClock(rt::Clock* clock);

// Opens the rotating log file (no options: never rotate) and, on success,
// writes every later line to it, keeping the header switches. On failure
// returns the error text and keeps the old output.
rt::Error UseLogfile(const std::string& file_name, const logfile::Options* opts);

// The local syslog service's socket.
inline constexpr const char* kSyslogSocket = "/dev/log";

// Connects to the syslog socket (a unix datagram socket) and, on success,
// sends every later line to it as a record with priority 6 (facility 0,
// informational, for every level) and the tag, then switches date and time
// off (the record has its own time stamp). On failure returns the error
// text and keeps the old output. Tests pass a socket of their own.
rt::Error UseSyslog(const std::string& tag, const std::string& socket_path = kSyslogSocket);

// Holds back the repeats of one failure: the first is logged at once, later
// ones at most once per interval, each logged one with the count of those
// held back since the line before. Times come from the caller (a tick's
// time, a clock), so that a test drives it by hand. Not thread-safe: one
// per task that reports the failure.
class RepeatLimiter {
 public:
  explicit RepeatLimiter(rt::Duration interval = std::chrono::minutes(1)) : interval_(interval) {}
  // Counts one occurrence at `now`. True when it is to be logged now; then
  // *held is the count held back since the last line and *since the time
  // from that line (both 0 for the first).
  bool Take(rt::WallTime now, uint64_t* held, rt::Duration* since);

 private:
  rt::Duration interval_;
  std::optional<rt::WallTime> last_;
  uint64_t held_ = 0;
};

// Longest line, before its line break, that WriteStream copies.
inline constexpr size_t kMaxStreamLine = 65535;
// What WriteStream may copy of one stream: kStreamBurstBytes at once (four
// of the longest lines), then kStreamBytesPerSecond, each line counting its
// escaped text and kStreamLineCost more.
inline constexpr size_t kStreamBurstBytes = 256 << 10;
inline constexpr size_t kStreamBytesPerSecond = 4096;
inline constexpr size_t kStreamLineCost = 64;

// The copier's budget: it starts full at burst bytes and fills at rate
// bytes a second up to burst. Take answers whether something of that cost
// may be written now: while the budget is above zero it may (and the budget
// may go below zero by that cost), else not and nothing is taken.
class StreamBudget {
 public:
  StreamBudget(size_t burst, size_t perSecond, rt::WallTime now);
  bool Take(size_t cost, rt::WallTime now);

 private:
  double burst_, perSecond_, left_;
  rt::WallTime last_;
};

// Starts a task that copies the lines read from fd into the log at `level`,
// each after the prefix and two spaces (no prefix: the bare line), and
// returns at once. The text is escaped as Go's %q escapes it wherever it is
// not printable (control characters, bytes that are not UTF-8), and what is
// copied is bounded (StreamBudget with the constants above, by the log's
// clock): lines over the budget are dropped and counted, and the next line
// copied, or the end of the stream, is preceded by one line "dropped N
// lines (M bytes) over the limit of 4096 bytes a second" after the prefix.
// The task ends at the end of the stream, or after five "error in log
// stream scanner: " lines and one "too many errors reading stream: " line
// when reading fails (a line longer than kMaxStreamLine is such a failure).
// The returned queue is closed when the task has ended. fd stays open; the
// caller keeps it.
rt::ChanPtr<rt::Unit> WriteStream(LogLevel level, int fd, std::string prefix);

}  // namespace qx::log
