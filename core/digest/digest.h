// Query digesting: turns a query text into the normalised text that names its
// query family (literals, numbers, lists and comments replaced or removed,
// words lower-cased, whitespace collapsed), together with its verb, the
// name=value tags of its block comments and, on request, the comment text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/runtime/error.h"

namespace qx::digest {

// Flag set of one digest call. This agent only ever passes kCassa, plus
// kCaptureComments when samples carry only the query comment; the other bits
// belong to other query languages and are accepted and ignored.
using SqlDigestFlags = std::uint32_t;
inline constexpr SqlDigestFlags kMysql = 0x1;
inline constexpr SqlDigestFlags kPgsql = 0x2;
inline constexpr SqlDigestFlags kCassa = 0x4;
inline constexpr SqlDigestFlags kAnsiQuotes = 0x8;
inline constexpr SqlDigestFlags kStripSelectColumns = 0x10;
inline constexpr SqlDigestFlags kStripSelectColumnsOnTruncate = 0x20;
inline constexpr SqlDigestFlags kStripUpdateColumns = 0x40;
inline constexpr SqlDigestFlags kStripUpdateColumnsOnTruncate = 0x80;
inline constexpr SqlDigestFlags kStripInsertColumns = 0x100;
inline constexpr SqlDigestFlags kCaptureComments = 0x800;
inline constexpr SqlDigestFlags kStripSelectTablesAlways = 0x1000;
inline constexpr SqlDigestFlags kStripSelectTablesOnTruncate = 0x2000;

// Text form of a flag set: the names of its named bits joined by " | "
// ("cassa", "mysql | cassa"); unnamed bits are not shown, 0 gives "".
std::string FlagsString(SqlDigestFlags flags);

// A name=value pair found in a block comment of the query; both fields are
// normalised to a-z, 0-9 and "_".
struct Tag {
  std::string Name;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// Hash for using Tag as a hash-map key.
struct TagHash {
  std::size_t operator()(const Tag& t) const noexcept;
};

// Set of strings that can be searched with a string_view without a copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Largest usable maximum digest length (2^31 - 65), also the value at load.
inline constexpr std::int64_t kMaxDigestLenUnlimited = 0x7FFFFFBF;

// Process-wide digest options. Written only at start-up, before the first
// digest is made; read by every digest call without a lock.
//
// maxDigestLen: maximum digest length in query bytes; 0 makes every digest
// empty. Set it through SetMaxDigestLen.
extern std::int64_t maxDigestLen;
// Byte 0: separator between a tag's name and value; byte 1: the byte that
// ends a tag's value. Always at least two bytes ("= " at load).
extern std::string TagDelimiters;
// Identifier prefixes after which the rest of the word collapses to "?".
extern std::vector<std::string> collapsibleIdPrefix;
// Words that end the digest (kept); empty means none.
extern StringSet digestingStopwords;
// Normalised tag names that are never reported; empty means none.
extern StringSet blacklistedTags;

// Sets maxDigestLen from the option max-digest-length: a negative value or
// one above kMaxDigestLenUnlimited gives kMaxDigestLenUnlimited, anything
// else (0 included) is used unchanged.
void SetMaxDigestLen(std::int64_t maxDigestLength);
// Replaces the collapsible prefixes by copies of the given ones, in order.
void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);
// Replaces the stopword set; an empty list leaves none.
void SetStopwords(const std::vector<std::string>& words);
// Replaces the tag-name blacklist (names compared as given); an empty list
// leaves none.
void SetBlacklistedTags(const std::vector<std::string>& names);

// Option value of tag-delimiters, bound to a delimiter string (TagDelimiters
// unless told otherwise).
class delimitersFlag {
 public:
  explicit delimitersFlag(std::string* target = &TagDelimiters) : target_(target) {}
  // The current value.
  std::string String() const { return *target_; }
  // Stores value left-justified and padded with spaces to two characters
  // ("" gives "  ", "=" gives "= "). A value of more than two bytes is
  // refused with "too many delimiters provided" and changes nothing.
  rt::Error Set(std::string_view value);

 private:
  std::string* target_;
};

// The options one digest call reads. Digest() uses the process-wide
// options above; DigestWith() takes them explicitly (tests, tools).
struct Options {
  std::int64_t maxDigestLen = kMaxDigestLenUnlimited;
  std::string tagDelimiters = "= ";
  std::vector<std::string> collapsibleIdPrefix;
  StringSet stopwords;
  StringSet blacklistedTags;
};

struct Result {
  // The digest: the first bytes of the caller's buffer (valid while the
  // buffer is); the rest of the buffer is garbage afterwards.
  std::string_view digest;
  // The statement's verb (getVerb of the digest).
  std::string verb;
  // Tags of the block comments, in input order; duplicates are kept.
  std::vector<Tag> tags;
  // With kCaptureComments and at least one non-empty block comment: the
  // collected comment text, "/* " ... "*/". Otherwise nothing.
  std::optional<std::string> comments;
  // True exactly when maxDigestLen > 0 and the query is longer than it.
  bool truncated = false;
};

// Digests the query in place: the digest overwrites the query from its first
// byte on, so a caller that needs the text afterwards copies it first.
// tagParams: when its first entry is exactly two bytes long it replaces the
// tag delimiters for this call; nothing else of it is used. Never fails.
// At most maxDigestLen + 63 bytes of the query are read.
Result Digest(std::span<char> query, SqlDigestFlags flags,
              std::span<const std::string> tagParams = {});
Result Digest(std::span<std::uint8_t> query, SqlDigestFlags flags,
              std::span<const std::string> tagParams = {});
Result DigestWith(const Options& options, std::span<char> query, SqlDigestFlags flags,
                  std::span<const std::string> tagParams = {});

// The verb of a digest: the first lower-case word, after leading whitespace,
// "(" and "/*! ... */" blocks; empty when there is none. Reads nothing beyond
// the digest.
std::string getVerb(std::string_view digest);

}  // namespace qx::digest
