// CSV rows with Go's encoding/csv quoting, and a buffered writer that only
// ever hands whole rows to its sink.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/error.h"

namespace qx::csv {

// Whether a field is written in double quotes: not when empty; always for
// the field \. ; when it holds the separator, a double quote, a carriage
// return or a line feed; or when its first character (UTF-8) is white space
// in Unicode's sense.
bool FieldNeedsQuotes(std::string_view field, char comma = ',');

// Appends one row: the fields separated by comma, quoted fields in double
// quotes with inner double quotes doubled (line breaks kept as they are),
// and a line feed at the end.
void AppendRecord(std::string& out, const std::vector<std::string_view>& fields, char comma = ',');

// Where a Writer's rows go. WriteAll writes all of data or fails; when it
// fails it leaves no part of data behind where it can.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual rt::Error WriteAll(std::string_view data) = 0;
};

// Buffers rows in front of a sink. A row is never split: when it does not
// fit beside what is buffered the buffer is written first, and a row longer
// than the whole buffer is written on its own. Not synchronised.
class Writer {
 public:
  Writer(std::unique_ptr<Sink> sink, size_t bufferSize, char comma = ',');

  // Buffers one row, writing the buffer first when the row does not fit.
  // An error of that write is answered here, and the rows it held are lost
  // (see LostRows); the new row is buffered all the same, unless it had to
  // be written on its own and failed.
  rt::Error Write(const std::vector<std::string_view>& fields);
  // Writes what is buffered; on error the buffered rows are lost.
  rt::Error Flush();

  size_t Buffered() const { return buf_.size(); }
  // Rows lost by failed writes so far.
  uint64_t LostRows() const { return lostRows_; }

 private:
  rt::Error writeBuffer();

  std::unique_ptr<Sink> sink_;
  size_t bufferSize_;
  char comma_;
  std::string buf_;
  std::string row_;
  uint64_t bufferedRows_ = 0;
  uint64_t lostRows_ = 0;
};

}  // namespace qx::csv
