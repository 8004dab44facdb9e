// The line logger the aggregator senders write through. Its lines are the
// senders' failures (a packet not sent, a point skipped): the process-wide
// logger writes them at ERROR, and the fatal forms at FATAL, each with the
// level part every other line has.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/gofmt/gofmt.h"
#include "core/runtime/fault.h"

namespace qx::aggregator_wire {

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one line (a line break is added when missing).
  virtual void Output(const std::string& text) = 0;
  // Writes the line of a fatal form, before Exit (the process-wide logger
  // also puts it on standard error when the log goes elsewhere).
  virtual void OutputFatal(const std::string& text) { Output(text); }
  // Ends the process with status 1 (a test logger may throw instead); the
  // Fatal forms call it after writing and never return.
  virtual void Exit() = 0;

  // Plain forms: operands' default forms; ln forms: blanks between all operands.
  template <class... A>
  void Print(const A&... a) { Output(gofmt::Sprint(a...)); }
  template <class... A>
  void Printf(std::string_view f, const A&... a) { Output(gofmt::Sprintf(f, a...)); }
  template <class... A>
  void Println(const A&... a) { Output(gofmt::Sprintln(a...)); }

  template <class... A>
  [[noreturn]] void Fatal(const A&... a) { OutputFatal(gofmt::Sprint(a...)); die(); }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) { OutputFatal(gofmt::Sprintf(f, a...)); die(); }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) { OutputFatal(gofmt::Sprintln(a...)); die(); }

  // Panic forms write the line, then raise it as a fault.
  template <class... A>
  [[noreturn]] void Panic(const A&... a) { raise(gofmt::Sprint(a...)); }
  template <class... A>
  [[noreturn]] void Panicf(std::string_view f, const A&... a) { raise(gofmt::Sprintf(f, a...)); }
  template <class... A>
  [[noreturn]] void Panicln(const A&... a) { raise(gofmt::Sprintln(a...)); }

 private:
  [[noreturn]] void die() {
    Exit();
    std::abort();
  }
  [[noreturn]] void raise(const std::string& s) {
    Output(s);
    throw rt::Fault(s);
  }
};

// The process-wide logger as a Logger: lines at ERROR, fatal lines at FATAL
// (each written when the configured level admits it); Exit ends the process
// through rt::Exit(1).
Logger& StdLogger();

}  // namespace qx::aggregator_wire
