// Block comments of a query: their extent, the captured comment text and the
// name=value tags they hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"

namespace qx::digest {

struct CommentScan {
  // Bytes of the input taken by the comment and the whitespace after it.
  std::size_t consumed = 0;
  // Whether whitespace followed the closing "*/".
  bool whitespaceFollowed = false;
};

// Reads the block comment at the start of b (b starts with "/*" and ends at
// the look-ahead bound). Tags of a terminated comment are appended to tags;
// with kCaptureComments in flags a non-empty body is collected into
// commentText. An unterminated comment takes all of b.
CommentScan skipDashStarComment(std::string_view b, std::vector<Tag>& tags, char separator,
                                char split, const StringSet& blacklist, SqlDigestFlags flags,
                                std::string& commentText);

// Appends the name=value tags of one comment body to tags.
void extractTags(std::string_view body, std::vector<Tag>& tags, char separator, char split,
                 const StringSet& blacklist);

}  // namespace qx::digest
