/*
 * Reduces a sample's text to its block comment when comment-only sampling is on: the short form
 * passes the process-wide flag and pattern to the explicit form, which keeps, clears or replaces
 * the text.
 */
#include "agents/queryagent/sample_comments.h"

#include <string_view>

namespace qx::queryagent {

bool SampleOnlyComments = false;
std::shared_ptr<const re2::RE2> CommentPattern;

void ApplyCommentsToSample(std::string& text, const std::optional<std::string>& comments) {
  ApplyCommentsToSampleWith(text, comments, SampleOnlyComments, CommentPattern.get());
}

void ApplyCommentsToSampleWith(std::string& text, const std::optional<std::string>& comments,
                               bool sampleOnlyComments, const re2::RE2* pattern) {
  if (!sampleOnlyComments || text.empty()) return;
  if (!comments.has_value() || comments->empty()) {
    text.clear();
    return;
  }
  if (pattern == nullptr) {
    text = *comments;
    return;
  }
  re2::StringPiece match;
  // Takes the leftmost match anywhere in the comment; an empty match counts as none, so "x*"
  // clears the text.
  if (!pattern->Match(*comments, 0, comments->size(), re2::RE2::UNANCHORED, &match, 1) ||
      match.empty()) {
    text.clear();
    return;
  }
  std::string_view m(match.data(), match.size());
  std::string out;
  out.reserve(m.size() + 6);
  if (!m.starts_with("/*")) out += "/* ";
  out += m;
  if (!m.ends_with("*/")) out += " */";
  text = std::move(out);
}

}  // namespace qx::queryagent
