#include "agents/queryagent/query_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "core/credmask/credmask.h"
#include "core/gofmt/gofmt.h"
#include "core/os/os.h"
#include "core/runtime/exit.h"
#include "core/timefmt/timefmt.h"
#include "log/log.h"

namespace qx::queryagent {

namespace {

// The query-log file. A write either lands whole or, when the file grew by
// our part only, is cut back off, so the file never ends in half a row.
class fileSink final : public csv::Sink {
 public:
  explicit fileSink(os::UniqueFd fd) : fd_(std::move(fd)) {}

  rt::Error WriteAll(std::string_view data) override {
    struct stat st {};
    const off_t before = ::fstat(fd_.get(), &st) == 0 ? st.st_size : -1;
    size_t done = 0;
    int err = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) {
        err = EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (err == 0) return {};
    if (done > 0 && before >= 0 && ::fstat(fd_.get(), &st) == 0 && st.st_size == before + static_cast<off_t>(done)) {
      if (::ftruncate(fd_.get(), before) != 0) {
        // The partial row stays; nothing more can be done about it here.
      }
    }
    return rt::Error::New("write: " + rt::ErrnoText(err));
  }

 private:
  os::UniqueFd fd_;
};

}  // namespace

QueryLog::QueryLog(std::string fileName, std::unique_ptr<csv::Sink> sink, int64_t bufferSize, rt::Clock& clock)
    : fileName_(std::move(fileName)),
      clock_(clock),
      writer_(std::move(sink), static_cast<size_t>(bufferSize > 0 ? bufferSize : kDefaultQueryLogBufferSize)) {}

QueryLog::~QueryLog() = default;

void QueryLog::warn(const std::string& text) {
  const rt::WallTime now = clock_.Now();
  if (!warned_ || now - lastWarn_ >= kQueryLogWarnInterval) {
    warned_ = true;
    lastWarn_ = now;
    log::Warn{text};
  } else {
    log::Debug{text};
  }
}

void QueryLog::LogQuery(const query::QueryEvent& e) {
  const std::string ts = timefmt::Format(e.Timestamp(), timefmt::kGoString, timefmt::Zone::kLocal);
  const std::string id = std::to_string(e.QueryID());
  // Captured texts may hold anything: what a terminal or a line-oriented
  // reader would act on (ESC sequences, CR, line feeds, bytes that are not
  // UTF-8) is escaped as Go's %q escapes it, so every row is one line.
  const std::string digest = gofmt::EscapeUnprintable(e.Digest());
  const std::string text = gofmt::EscapeUnprintable(credmask::MaskCredentials(e.Text()));
  std::lock_guard<std::timed_mutex> lk(mu_);
  if (closed_) return;
  if (rt::Error err = writer_.Write({ts, id, digest, text})) {
    warn(gofmt::Sprintf("Couldn't log query %v: %v", e.QueryID(), err.String()));
  }
}

void QueryLog::flushLocked() {
  if (closed_) return;
  if (rt::Error err = writer_.Flush()) {
    warn(gofmt::Sprintf("couldn't write the query log %s: %v", fileName_, err.String()));
  }
}

void QueryLog::Flush() {
  std::lock_guard<std::timed_mutex> lk(mu_);
  flushLocked();
}

void QueryLog::FlushForExit() {
  std::unique_lock<std::timed_mutex> lk(mu_, std::defer_lock);
  if (lk.try_lock_for(std::chrono::seconds(1))) flushLocked();
}

void QueryLog::Close() {
  std::lock_guard<std::timed_mutex> lk(mu_);
  flushLocked();
  closed_ = true;
  writer_ = csv::Writer(nullptr, 0);  // closes the file
}

rt::Result<std::shared_ptr<QueryLog>> OpenQueryLog(const std::string& path, int64_t bufferSize, rt::Clock& clock) {
  rt::Result<os::UniqueFd> opened = os::OpenAppend(path, 0640);
  if (!opened) return opened.err();
  auto log = std::make_shared<QueryLog>(path, std::make_unique<fileSink>(std::move(*opened)), bufferSize, clock);
  // Rows still buffered when the process ends through rt::Exit (a signal, a
  // watchdog, a fatal error) are written on the way out. The hook gives up
  // rather than wait long on a writer that is stuck.
  rt::AddExitHook([weak = std::weak_ptr<QueryLog>(log)] {
    if (auto l = weak.lock()) l->FlushForExit();
  });
  return log;
}

std::shared_ptr<QueryLog> OpenCsvWriter(const std::string& path, int64_t bufferSize) {
  auto r = OpenQueryLog(path, bufferSize);
  if (!r) {
    log::Warnf("couldn't open %s to log queries: %v", path, r.err().String());
    return nullptr;
  }
  return *r;
}

void FlushQueryLog(QueryLog& log, rt::Chan<rt::WallTime>& ticks) {
  while (ticks.recv()) log.Flush();
}

}  // namespace qx::queryagent
