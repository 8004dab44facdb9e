/*
 * Formats CSV rows with Go's encoding/csv quoting and buffers them in front of a Sink.
 * AppendRecord asks FieldNeedsQuotes about each field. Writer::Write formats a row into row_,
 * writes out buf_ through writeBuffer when the row would not fit beside it, and sends rows longer
 * than the buffer straight to the sink. Rows held by a failed write are added to lostRows_.
 */
#include "core/csv/csv.h"

#include <cstdint>

#include "core/utf8/utf8.h"

namespace qx::csv {

namespace {

// Go's unicode.IsSpace.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool FieldNeedsQuotes(std::string_view field, char comma) {
  if (field.empty()) return false;
  // Only an exact match is quoted: "\\.x" stays bare.
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == '\n' || c == '\r' || c == '"' || c == comma) return true;
  }
  // Only the first character is checked, so trailing or inner blanks never force quotes.
  return isSpace(utf8::DecodeRune(field).rune);
}

void AppendRecord(std::string& out, const std::vector<std::string_view>& fields, char comma) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += comma;
    const std::string_view f = fields[i];
    if (!FieldNeedsQuotes(f, comma)) {
      out.append(f);
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

Writer::Writer(std::unique_ptr<Sink> sink, size_t bufferSize, char comma)
    : sink_(std::move(sink)), bufferSize_(bufferSize), comma_(comma) {}  // the buffer grows with the rows

rt::Error Writer::writeBuffer() {
  if (buf_.empty()) return {};
  rt::Error err = sink_->WriteAll(buf_);
  // Every buffered row is counted lost on failure, and the buffer is cleared below all the same,
  // so those rows are never retried.
  if (err) lostRows_ += bufferedRows_;
  buf_.clear();
  bufferedRows_ = 0;
  return err;
}

rt::Error Writer::Write(const std::vector<std::string_view>& fields) {
  row_.clear();
  AppendRecord(row_, fields, comma_);
  rt::Error err;
  // The error of this write is kept, not returned, so the new row is still handled.
  if (buf_.size() + row_.size() > bufferSize_) err = writeBuffer();
  // Here buf_ is already empty, because a row this long cannot fit beside anything. Its own
  // failure is returned in place of err.
  if (row_.size() > bufferSize_) {
    if (rt::Error own = sink_->WriteAll(row_)) {
      ++lostRows_;
      return own;
    }
    return err;
  }
  buf_ += row_;
  ++bufferedRows_;
  return err;
}

rt::Error Writer::Flush() { return writeBuffer(); }

}  // namespace qx::csv
