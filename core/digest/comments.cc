/*
 * Reads one block comment for the digester. skipDashStarComment finds where it ends and, with
 * capture on, appends its body to the comment text. It passes each body of three bytes or more to
 * extractTags. extractTags collects name and value pairs: the separator byte sits between them and
 * the split byte ends the value. Both pass through digestValue, and names found in the blacklist
 * are dropped.
 */
#include "core/digest/comments.h"

#include <cstring>

#include "core/digest/scanners.h"

namespace qx::digest {
namespace {

// Adds one comment body to the collected comment text: "/* " before the
// first body, and a space after each body unless it already ends with one.
void collectBody(std::string_view body, std::string& commentText) {
  if (commentText.empty()) commentText = "/* ";
  commentText.append(body);
  if (commentText.back() != ' ') commentText.push_back(' ');
}

std::size_t find(std::string_view s, char c, std::size_t from, std::size_t to) {
  for (std::size_t p = from; p < to; ++p) {
    if (s[p] == c) return p;
  }
  return std::string_view::npos;
}

}  // namespace

void extractTags(std::string_view body, std::vector<Tag>& tags, char separator, char split,
                 const StringSet& blacklist) {
  std::size_t end = body.size();
  // Only one trailing whitespace byte is left out, so the last value of "a=b " ends at "b".
  if (end > 0 && isWhitespace(body[end - 1])) --end;
  std::size_t pos = 0;
  while (pos < end) {
    std::size_t sep = find(body, separator, pos, end);
    // A separator at the very start of what remains ends the whole scan: "=b c=d " yields no tags.
    if (sep == std::string_view::npos || sep == pos) return;
    std::size_t nameStart = sep;
    while (nameStart > pos && isWordByte(body[nameStart - 1])) --nameStart;
    if (nameStart == sep) {
      pos = sep + 1;
      continue;
    }
    // A doubled separator ("a==b") is skipped together with its second byte.
    if (sep + 1 < end && body[sep + 1] == separator) {
      pos = sep + 2;
      continue;
    }
    std::size_t valueStart = sep + 1;
    std::size_t valueEnd = find(body, split, valueStart, end);
    if (valueEnd == std::string_view::npos) valueEnd = end;
    pos = valueEnd + 1;
    // An empty value is skipped, but pos has already moved past the split byte: "a= c=d" still
    // yields c=d.
    if (valueEnd == valueStart) continue;
    std::string name = digestValue(body.substr(nameStart, sep - nameStart));
    // The blacklist is checked against the digested name, so an entry "User" does not drop
    // "User=x", whose name digests to "user".
    if (name.empty() || blacklist.find(std::string_view(name)) != blacklist.end()) continue;
    std::string value = digestValue(body.substr(valueStart, valueEnd - valueStart));
    if (value.empty()) continue;
    tags.push_back(Tag{std::move(name), std::move(value)});
  }
}

CommentScan skipDashStarComment(std::string_view b, std::vector<Tag>& tags, char separator,
                                char split, const StringSet& blacklist, SqlDigestFlags flags,
                                std::string& commentText) {
  const bool capture = (flags & kCaptureComments) != 0;
  // The closing "*/" may not share its "*" with the opening "/*".
  std::size_t close = std::string_view::npos;
  if (b.size() >= 4) close = b.find("*/", 2);
  if (close == std::string_view::npos) {
    // An unterminated comment is still captured, but yields no tags.
    if (capture && b.size() > 2) collectBody(b.substr(2), commentText);
    return CommentScan{b.size(), false};
  }
  std::string_view body = b.substr(2, close - 2);
  if (capture && !body.empty()) collectBody(body, commentText);
  // A body shorter than 3 bytes cannot hold a name, a separator and a value.
  if (body.size() >= 3) extractTags(body, tags, separator, split, blacklist);
  std::size_t after = close + 2;
  std::size_t ws = skipWhitespace(b.substr(after));
  return CommentScan{after + ws, ws > 0};
}

}  // namespace qx::digest
