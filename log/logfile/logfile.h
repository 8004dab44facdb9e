// The log file behind the logger: every line is appended to one named file,
// which is reopened when something moves or deletes it underneath and
// rotated by size into backups named after the minute of the rotation (UTC),
// keeping a bounded number of them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace qx::logfile {

struct Options {
  // Size limit of the live file in bytes; 0 or less never rotates.
  int64_t MaxSize = 0;
  // Backups to keep; 0 or less keeps them all.
  int MaxBackups = 0;
};

// One backup: the rotation minute "YYYYMMDD.HHMM" and its number within that
// minute (0 for the first, which carries no number in its name).
struct backupInfo {
  std::string ts;
  int index = 0;
  // Path of the file this record was listed from (empty when not listed);
  // deletion uses it, so an odd name such as ".0007" is removed as it is.
  std::string path;
};

// Backups newest first: ts descending, then index descending.
using backupInfoSlice = std::vector<backupInfo>;

// A failed rotation (the rename) is not tried again before this much time
// has passed; without it every line written to an oversized file would list
// the directory and try another rename.
inline constexpr rt::Duration kRotateRetryDelay = std::chrono::minutes(1);

class logFileWriter {
 public:
  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Appends b to the live file in one write, after reopening or rotating it
  // as needed. Answers the count written, with the error when it is short.
  rt::Result<size_t> Write(std::string_view b);

  // Forgets the file and closes it; a later Write opens it again.
  rt::Error Close();

  const std::string& fileName() const { return fileName_; }

  // True when the file open now is the one st describes (same device and inode).
  bool IsFile(const struct stat& st) const { return fd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_; }

 private:
  friend rt::Result<std::unique_ptr<logFileWriter>> New(const std::string&, Options, rt::Clock*);
  logFileWriter(std::string file_name, Options opts, rt::Clock* clock);

  rt::Error checkFile(size_t n);
  rt::Error rotate(rt::WallTime t);
  backupInfoSlice listBackups() const;
  void closeFile();

  std::string fileName_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Options opts_;
  std::optional<backupInfo> lastBackup_;
  rt::Clock* clock_;
  // Until then, an oversized file is written without a rotation attempt.
  std::optional<rt::WallTime> retryRotationAt_;
};

// Makes the writer and opens (or creates, mode 0640) the file at once. On an
// open failure answers no writer and the error. The file is never opened
// through a symbolic link, and anything but a regular file is refused
// ("open <path>: not a regular file"), as is a file owned by another user or
// with more than one link (os::OpenAppend), at start-up and at every reopen.
// The clock names the backups (the real clock when none is given).
rt::Result<std::unique_ptr<logFileWriter>> New(const std::string& file_name, Options opts, rt::Clock* clock = nullptr);

// The rotation minute of t in UTC as YYYYMMDD.HHMM.
std::string RotationStamp(rt::WallTime t);

// Parses what follows "<live name>." in a backup's file name; none unless it
// reads YYYYMMDD.HHMM with an optional ".<index>".
std::optional<backupInfo> ParseBackupSuffix(std::string_view suffix);

}  // namespace qx::logfile
