// The CSV query log: one row per digest the first time it is queued for the
// API (a PREPARE and the EXECUTEs of its statement share one digest, so one
// row) (time stamp, query id, digest, query text with its credentials
// masked). In the digest and the text, control characters, bytes that are not
// UTF-8 and runes that are not printable are written as Go's %q escapes them
// (\x1b, \r, \n, \xff, \u2028), so that a row is always one line and a
// terminal shows it as text. Rows are buffered and written whole; a flusher task
// writes them once a second, and the process's exit path writes them too.
//
// Thread safety: LogQuery (the sampling loop), Flush (the flusher and the
// exit hook) and Close (the run loop) may be called from different tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agents/proto/query/query_event.h"
#include "core/csv/csv.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace qx::queryagent {

// The flusher's tick subscription.
inline constexpr const char* kCsvWriterName = "CsvWriter";
// The buffer when query-log-buffer-size is 0 or less.
inline constexpr int64_t kDefaultQueryLogBufferSize = 4096;
// At most one WARN line about the query log per this period; the others go
// to DEBUG.
inline constexpr rt::Duration kQueryLogWarnInterval = std::chrono::minutes(1);

class QueryLog {
 public:
  QueryLog(std::string fileName, std::unique_ptr<csv::Sink> sink, int64_t bufferSize, rt::Clock& clock);
  ~QueryLog();

  // Buffers the row of the event (time stamp in local time as Go
  // prints it, decimal query id, digest, masked text, both escaped). A failed write is
  // logged at WARN ("Couldn't log query %v: %v"), rate-limited.
  void LogQuery(const query::QueryEvent& e);
  // Writes the buffered rows; a failure is logged at WARN, rate-limited.
  void Flush();
  // Flushes and closes the file; later rows are dropped.
  void Close();
  // Flush for the exit path: gives up after a second when another task
  // holds the log (a write stuck on a full or hung disk).
  void FlushForExit();

  const std::string& FileName() const { return fileName_; }

 private:
  void warn(const std::string& text);
  void flushLocked();

  const std::string fileName_;
  rt::Clock& clock_;
  std::timed_mutex mu_;
  csv::Writer writer_;
  bool closed_ = false;
  bool warned_ = false;
  rt::WallTime lastWarn_{};
};

// Opens the query-log file: write-only, every write appended, created with
// mode 0640 if missing, never through a symbolic link, without waiting on a
// FIFO or device, and refused unless it is a regular file owned by this
// process's user with a single link (os::OpenAppend). The log buffers
// bufferSize bytes of rows (kDefaultQueryLogBufferSize when 0 or less) and
// is flushed by the process's exit path (rt::Exit) as well.
rt::Result<std::shared_ptr<QueryLog>> OpenQueryLog(const std::string& path, int64_t bufferSize,
                                                   rt::Clock& clock = rt::RealClock());

// The run loop's step for query-log: the opened log, or none after the
// WARN line "couldn't open %s to log queries: %v". The run loop then runs
// FlushQueryLog as the plain task "CsvWriter" on the hub subscription of
// that name, and closes the log when it returns.
std::shared_ptr<QueryLog> OpenCsvWriter(const std::string& path, int64_t bufferSize);

// The flusher's body: flushes at every tick until the tick queue closes.
void FlushQueryLog(QueryLog& log, rt::Chan<rt::WallTime>& ticks);

}  // namespace qx::queryagent
