#include "log/logfile/logfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/os/os.h"
#include "core/timefmt/timefmt.h"

namespace qx::logfile {

namespace {

// Error texts read as the operating system's own, lower-cased as operators
// know them from other tools ("open /x: permission denied").
rt::Error OsError(const char* op, const std::string& path, int e) {
  return rt::Error::New(std::string(op) + " " + path + ": " + rt::ErrnoText(e));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits a path into its directory ("." when there is none) and base name.
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

bool NewerFirst(const backupInfo& a, const backupInfo& b) {
  if (a.ts != b.ts) return a.ts > b.ts;
  return a.index > b.index;
}

std::string BackupName(const std::string& live, const backupInfo& b) {
  std::string name = live + "." + b.ts;
  if (b.index > 0) name += "." + std::to_string(b.index);
  return name;
}

}  // namespace

std::string RotationStamp(rt::WallTime t) {
  return timefmt::Format(t, "20060102.1504", timefmt::Zone::kUTC);
}

std::optional<backupInfo> ParseBackupSuffix(std::string_view s) {
  // ^\d{8}\.\d{4}(?:\.\d+)?$
  if (s.size() < 13 || s[8] != '.' || !AllDigits(s.substr(0, 8)) || !AllDigits(s.substr(9, 4))) return std::nullopt;
  backupInfo b;
  b.ts = std::string(s.substr(0, 13));
  if (s.size() == 13) return b;
  if (s[13] != '.') return std::nullopt;
  std::string_view idx = s.substr(14);
  if (!AllDigits(idx)) return std::nullopt;
  auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
  if (ec != std::errc() || end != idx.data() + idx.size()) return std::nullopt;  // out of range
  return b;
}

logFileWriter::logFileWriter(std::string file_name, Options opts, rt::Clock* clock)
    : fileName_(std::move(file_name)), opts_(opts), clock_(clock != nullptr ? clock : &rt::RealClock()) {}

logFileWriter::~logFileWriter() { closeFile(); }

rt::Result<std::unique_ptr<logFileWriter>> New(const std::string& file_name, Options opts, rt::Clock* clock) {
  std::unique_ptr<logFileWriter> w(new logFileWriter(file_name, opts, clock));
  if (rt::Error e = w->checkFile(0)) return e;
  return w;
}

void logFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

rt::Error logFileWriter::Close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return OsError("close", fileName_, errno);
  return {};
}

rt::Result<size_t> logFileWriter::Write(std::string_view b) {
  if (rt::Error e = checkFile(b.size())) return {0, e};
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {done, OsError("write", fileName_, n < 0 ? errno : EIO)};
    done += static_cast<size_t>(n);
  }
  return done;
}

rt::Error logFileWriter::checkFile(size_t n) {
  if (fd_ >= 0) {
    struct stat st;
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // Moved, deleted or replaced underneath: the next step opens the live name afresh.
      closeFile();
    } else if (opts_.MaxSize > 0 && static_cast<uint64_t>(st.st_size) + n > static_cast<uint64_t>(opts_.MaxSize)) {
      rt::WallTime now = clock_->Now();
      if (!retryRotationAt_ || now >= *retryRotationAt_) {
        closeFile();
        if (rotate(now)) {
          retryRotationAt_ = now + kRotateRetryDelay;
        } else {
          retryRotationAt_.reset();
        }
      }
    }
  }
  if (fd_ < 0) {
    // The agent runs as root: a link planted in the log directory must not
    // make it append to (or create) a file elsewhere, a FIFO or device there
    // must neither block the open nor receive the lines, and a file of
    // another user's is not written with root's rights.
    struct stat st;
    rt::Result<os::UniqueFd> fd = os::OpenAppend(fileName_, 0640, &st);
    if (!fd) return fd.err();
    fd_ = fd->release();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  return {};
}

rt::Error logFileWriter::rotate(rt::WallTime t) {
  std::optional<backupInfoSlice> backups;
  if (opts_.MaxBackups > 0) {
    backups = listBackups();
    if (backups->size() >= static_cast<size_t>(opts_.MaxBackups)) {
      // Room for the one this rotation makes: at most MaxBackups afterwards.
      for (size_t i = static_cast<size_t>(opts_.MaxBackups) - 1; i < backups->size(); ++i) {
        std::remove((*backups)[i].path.c_str());
      }
      backups->resize(static_cast<size_t>(opts_.MaxBackups) - 1);
    }
  }
  std::string ts = RotationStamp(t);
  if (!lastBackup_) {
    // First rotation of this process: continue the numbering found on disk,
    // so a restart within the minute of the newest backup does not reuse its name.
    if (!backups) backups = listBackups();
    lastBackup_ = backups->empty() ? backupInfo{} : backups->front();
  }
  if (lastBackup_->ts == ts) {
    ++lastBackup_->index;
  } else {
    lastBackup_ = backupInfo{ts, 0, ""};
  }
  std::string target = BackupName(fileName_, *lastBackup_);
  if (::rename(fileName_.c_str(), target.c_str()) != 0) return OsError("rename", fileName_, errno);
  return {};
}

backupInfoSlice logFileWriter::listBackups() const {
  // The directory is read rather than globbed so that pattern characters in
  // the log directory's or file's name are taken literally.
  std::string dir, base;
  SplitPath(fileName_, &dir, &base);
  const std::string prefix = base + ".";
  backupInfoSlice out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    if (auto b = ParseBackupSuffix(name.substr(prefix.size()))) {
      b->path = fileName_.substr(0, fileName_.size() - base.size()) + std::string(name);
      out.push_back(std::move(*b));
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), NewerFirst);
  return out;
}

}  // namespace qx::logfile
