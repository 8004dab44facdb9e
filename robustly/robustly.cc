/*
 * Runs a function again each time it throws, until it returns normally, and counts the faults it
 * caught along the way. Each gap between faults gives a rate sample of 1/gap seconds, which feeds
 * a moving average. When that average stays above RateLimit for Timeout or longer, Run gives up by
 * throwing. With PrintStack, each fault's message and stack go to Output, or else to standard
 * error with a date prefix.
 */
#include "robustly/robustly.h"

#include <unistd.h>

#include <exception>

#include "core/gofmt/gofmt.h"
#include "core/runtime/fault.h"
#include "core/timefmt/timefmt.h"
#include "ewma/ewma.h"

namespace qx::robustly {

void WriteStderrWithDate(const std::string& text) {
  std::string line = timefmt::Format(std::chrono::system_clock::now(), "2006/01/02 15:04:05 ", timefmt::Zone::kLocal);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write: lines of tasks that fail at once do not interleave.
  (void)!::write(2, line.data(), line.size());
}

int Run(const std::function<void()>& fn, const RunOptions* given, rt::Clock& clock) {
  // A null pointer gets the same defaults as the header's struct, and a zero RateLimit or Timeout
  // is replaced by those defaults below.
  RunOptions opts = given ? *given : RunOptions{1.0, std::chrono::seconds(1), false, rt::Duration(0), {}};
  if (opts.RateLimit == 0) opts.RateLimit = 1.0;
  if (opts.Timeout == rt::Duration::zero()) opts.Timeout = std::chrono::seconds(1);
  const double timeout_secs = std::chrono::duration<double>(opts.Timeout).count();
  auto avg = ewma::NewMovingAverage(timeout_secs);

  // The first gap is measured from the start of Run, so a fault 0.5 s in adds a sample of 2/s.
  rt::WallTime last_failure = clock.Now();
  rt::WallTime over_limit_since{};
  bool below_limit = true;
  bool grace = true;
  int failures = 0;

  for (;;) {
    std::string what, stack;
    try {
      fn();
      return failures;
    } catch (const rt::Fault& f) {
      what = f.what();
      stack = f.stack();
    } catch (const std::exception& e) {
      what = e.what();
      stack = rt::CurrentStack();
    } catch (...) {
      what = "unknown fault";
      stack = rt::CurrentStack();
    }
    ++failures;
    rt::WallTime now = clock.Now();
    double elapsed = std::chrono::duration<double>(now - last_failure).count();
    // Two faults at the same clock instant add no sample and leave the limit state unchanged,
    // which also avoids dividing by zero.
    if (elapsed > 0) {
      avg->Add(1 / elapsed);
      if (avg->Value() > opts.RateLimit) {
        // over_limit_since is set only when the average crosses up from below. If it crosses at
        // 3.0 s with a 5 s Timeout, grace ends at the first fault at or after 8.0 s.
        if (below_limit) over_limit_since = now;
        grace = now < over_limit_since + opts.Timeout;
        below_limit = false;
      } else {
        below_limit = true;
      }
    }
    last_failure = now;
    // This is thrown outside the try, so the loop does not catch it and it reaches the caller.
    if (!below_limit && !grace) {
      throw rt::Fault(gofmt::Sprintf("giving up after %d errors at %.2f/sec since %s", failures, avg->Value(),
                                     timefmt::Format(over_limit_since, timefmt::kGoString, timefmt::Zone::kLocal)));
    }
    if (opts.PrintStack) {
      const std::string text = gofmt::Sprintf("[robustly] %v\n%s\n", what, stack);
      if (opts.Output) {
        opts.Output(text);
      } else {
        WriteStderrWithDate(text);
      }
    }
    // The pause goes through the clock, so a manual clock controls it.
    if (opts.RetryDelay > rt::Duration::zero()) clock.SleepFor(opts.RetryDelay);
  }
}

}  // namespace qx::robustly
