// Comment-only sample text: when query-comment-pattern is set, samples carry
// (part of) the query's block comments instead of the query text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <re2/re2.h>

namespace qx::queryagent {

// True when query-comment-pattern is not empty. Set at start-up only.
extern bool SampleOnlyComments;
// The compiled query-comment-pattern (RE2 syntax), or none when the option is
// "*" (the whole comment text). Set at start-up only; safe to match from
// several tasks at once.
extern std::shared_ptr<const re2::RE2> CommentPattern;

// Applies the comment-only rule to a sample text with the process-wide
// settings. comments is the comment text the digest returned ("/* ... */"),
// or nothing when no comment was captured.
void ApplyCommentsToSample(std::string& text, const std::optional<std::string>& comments);

// The same rule with explicit settings; pattern null means the whole comment.
void ApplyCommentsToSampleWith(std::string& text, const std::optional<std::string>& comments,
                               bool sampleOnlyComments, const re2::RE2* pattern);

}  // namespace qx::queryagent
