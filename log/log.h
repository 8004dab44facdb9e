// The process-wide levelled logger. Every family checks the level before it
// builds any text, so a suppressed message costs one comparison.
#pragma once

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>

#include "core/gofmt/gofmt.h"

namespace qx::rt {
class Clock;
}

namespace qx::log {

using LogLevel = int;
inline constexpr LogLevel DISABLED = 0;
inline constexpr LogLevel FATAL = 1;
inline constexpr LogLevel ERROR = 2;
inline constexpr LogLevel WARN = 3;
inline constexpr LogLevel INFO = 4;
inline constexpr LogLevel VERBOSE = 5;
inline constexpr LogLevel DEBUG = 6;
inline constexpr LogLevel SOURCE = 7;

// Name of a level 0..7 ("DISABLED" .. "SOURCE"); any other value is a fault.
std::string LevelString(LogLevel l);

namespace detail {
extern std::atomic<int> current_level;
// Writes one message whose text is already built (level part, header, newline added here).
void Emit(LogLevel level, const std::string& text, const std::source_location& loc);
[[noreturn]] void ExitFatal();
}  // namespace detail

inline LogLevel CurrentLevel() { return detail::current_level.load(std::memory_order_relaxed); }
inline bool Enabled(LogLevel l) { return CurrentLevel() >= l; }

// Clamps to 0..7; 7 switches the source position on and stores 6.
void SetLevel(LogLevel l);

// A format string with the position of the statement that logs it.
struct Fmt {
  std::string_view s;
  std::source_location loc;
  Fmt(const char* f, std::source_location l = std::source_location::current()) : s(f), loc(l) {}
  Fmt(std::string_view f, std::source_location l = std::source_location::current()) : s(f), loc(l) {}
  Fmt(const std::string& f, std::source_location l = std::source_location::current()) : s(f), loc(l) {}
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
template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
  if (Enabled(FATAL)) detail::Emit(FATAL, gofmt::Sprintf(f.s, a...), f.loc);
  detail::ExitFatal();
}
template <class... A>
void Writef(LogLevel l, Fmt f, const A&... a) {
  if (Enabled(l)) detail::Emit(l, gofmt::Sprintf(f.s, a...), f.loc);
}

// ---- plain and ln forms (constructors, so they can take the caller's position) -----
#define QX_LOG_FAMILY(Name, Level, Builder)                                                  \
  template <class... A>                                                                      \
  struct Name {                                                                              \
    Name(const A&... a, std::source_location loc = std::source_location::current()) {        \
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
  [[noreturn]] Fatal(const A&... a, std::source_location loc = std::source_location::current()) {
    if (Enabled(FATAL)) detail::Emit(FATAL, gofmt::Sprint(a...), loc);
    detail::ExitFatal();
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;

template <class... A>
struct Fatalln {
  [[noreturn]] Fatalln(const A&... a, std::source_location loc = std::source_location::current()) {
    if (Enabled(FATAL)) detail::Emit(FATAL, gofmt::Sprintln(a...), loc);
    detail::ExitFatal();
  }
};
template <class... A>
Fatalln(const A&...) -> Fatalln<A...>;

template <class... A>
struct Write {
  Write(LogLevel l, const A&... a, std::source_location loc = std::source_location::current()) {
    if (Enabled(l)) detail::Emit(l, gofmt::Sprint(a...), loc);
  }
};
template <class... A>
Write(LogLevel, const A&...) -> Write<A...>;

template <class... A>
struct Writeln {
  Writeln(LogLevel l, const A&... a, std::source_location loc = std::source_location::current()) {
    if (Enabled(l)) detail::Emit(l, gofmt::Sprintln(a...), loc);
  }
};
template <class... A>
Writeln(LogLevel, const A&...) -> Writeln<A...>;

// ---- output -----------------------------------------------------------------------

// Where finished lines go. Write receives one whole line (with its newline)
// and must write it in one piece.
class Output {
 public:
  virtual ~Output() = default;
  virtual void WriteLine(const std::string& line) = 0;
};

// Replaces the line writer (start-up only). Keeps the header switches.
void SetOutput(std::unique_ptr<Output> out);
// Header switches of the line writer.
void SetHeaderSwitches(bool date, bool time, bool source);
// Time source for the date and time header (tests pass a manual clock).
void SetClock(rt::Clock* clock);

}  // namespace qx::log
