// Process-wide digest options, their setters and the tag-delimiters value.
#include "core/digest/digest.h"
#include "core/utf8/utf8.h"

namespace qx::digest {

std::int64_t maxDigestLen = kMaxDigestLenUnlimited;
std::string TagDelimiters = "= ";
std::vector<std::string> collapsibleIdPrefix;
StringSet digestingStopwords;
StringSet blacklistedTags;

void SetMaxDigestLen(std::int64_t maxDigestLength) {
  if (maxDigestLength < 0 || maxDigestLength > kMaxDigestLenUnlimited) {
    maxDigestLen = kMaxDigestLenUnlimited;
  } else {
    maxDigestLen = maxDigestLength;
  }
}

void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes) {
  collapsibleIdPrefix = prefixes;
}

void SetStopwords(const std::vector<std::string>& words) {
  // A fresh set replaces the old one, so words from earlier calls do not survive and duplicate
  // words collapse to one entry.
  digestingStopwords = StringSet(words.begin(), words.end());
}

void SetBlacklistedTags(const std::vector<std::string>& names) {
  blacklistedTags = StringSet(names.begin(), names.end());
}

rt::Error delimitersFlag::Set(std::string_view value) {
  // The size check is in bytes and comes before counting characters, so one three-byte UTF-8
  // character is refused even though it is a single character, while one two-byte character
  // passes.
  if (value.size() > 2) {
    return rt::Error::New("too many delimiters provided");
  }
  // Padded to two characters, not bytes: one two-byte UTF-8 character gets
  // one space; an invalid byte counts as a character.
  const std::size_t chars = utf8::RuneCount(value);
  std::string padded(value);
  // Every character takes at least one byte, so chars is at most 2 and 2 - chars cannot wrap. For
  // example, "é" is 2 bytes and 1 character, so it becomes "é " at three bytes.
  padded.append(2 - chars, ' ');
  *target_ = std::move(padded);
  return {};
}

std::string FlagsString(SqlDigestFlags flags) {
  struct Named {
    SqlDigestFlags bit;
    const char* name;
  };
  // Order of the text form; 0x100 sits between 0x20 and 0x40.
  static constexpr Named kNames[] = {
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kCassa, "cassa"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
  };
  std::string out;
  // Bits with no entry in kNames, such as kCaptureComments (0x800), add nothing. For example,
  // 0x805 gives "mysql | cassa".
  for (const Named& n : kNames) {
    if ((flags & n.bit) != 0) {
      if (!out.empty()) out += " | ";
      out += n.name;
    }
  }
  return out;
}

std::size_t TagHash::operator()(const Tag& t) const noexcept {
  std::size_t h = std::hash<std::string>{}(t.Name);
  // The value's hash is mixed with a constant and shifted copies of h, so a tag whose Name equals
  // its Value does not always hash to 0 as a plain XOR of the two hashes would.
  return h ^ (std::hash<std::string>{}(t.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace qx::digest
