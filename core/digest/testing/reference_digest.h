// The digest pass as it was before the faster loop, frozen as the reference
// that the differential test holds the digester to, byte for byte. Test-only;
// never linked into the agent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest/digest.h"

namespace qx::digest::reference {

struct CommentScan {
  std::size_t consumed = 0;
  bool whitespaceFollowed = false;
};


// Byte classes. Bytes 0x80 to 0xFF belong to none of the letter, digit or
// word classes.
inline bool isWhitespace(char c) { return static_cast<unsigned char>(c) <= 0x20; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool isLetter(char c) { return isLower(c) || isUpper(c); }
inline bool isWordByte(char c) { return isLetter(c) || isDigit(c) || c == '_'; }
inline bool isHexLetter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool isHexDigit(char c) { return isDigit(c) || isHexLetter(c); }
inline char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Number of leading whitespace bytes.
inline std::size_t skipWhitespace(std::string_view b) {
  std::size_t n = 0;
  while (n < b.size() && isWhitespace(b[n])) ++n;
  return n;
}

// Number of leading word bytes (letters, digits, "_").
inline std::size_t skipWord(std::string_view b) {
  std::size_t n = 0;
  while (n < b.size() && isWordByte(b[n])) ++n;
  return n;
}

// Number of leading hex digits.
inline std::size_t skipHexLiteral(std::string_view b) {
  std::size_t n = 0;
  while (n < b.size() && isHexDigit(b[n])) ++n;
  return n;
}

// Number of trailing bytes of the output so far that are hex digits or "?".
inline std::size_t skipHexLiteralSuffix(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    char c = s[s.size() - 1 - n];
    if (!isHexDigit(c) && c != '?') break;
    ++n;
  }
  return n;
}

// True when b starts with one or more hex letters followed directly by a
// digit ("abc123", "a1"); false for "abc", "ag1", "fff_1", "1", "".
inline bool hexLookahead(std::string_view b) {
  std::size_t n = 0;
  while (n < b.size() && isHexLetter(b[n])) ++n;
  return n > 0 && n < b.size() && isDigit(b[n]);
}

// (36, true) when b starts with a UUID written as 8-4-4-4-12 hex digits
// (what follows is not looked at); otherwise (leading hex-digit run, false).
inline std::pair<std::size_t, bool> skipHexOrUuidLiteral(std::string_view b) {
  std::size_t h = skipHexLiteral(b);
  if (h != 8 || b.size() < 36) return {h, false};
  if (b[8] != '-' || b[13] != '-' || b[18] != '-' || b[23] != '-') return {h, false};
  if (skipHexLiteral(b.substr(9)) != 4 || skipHexLiteral(b.substr(14)) != 4 ||
      skipHexLiteral(b.substr(19)) != 4 || skipHexLiteral(b.substr(24)) != 12) {
    return {h, false};
  }
  return {36, true};
}

// Bytes that end a VALUES list at its outer level: word bytes, the double
// quote, the backtick and # % * + - / < = >.
inline bool isValueTerminator(char c) {
  if (isWordByte(c)) return true;
  switch (c) {
    case '"':
    case '`':
    case '#':
    case '%':
    case '*':
    case '+':
    case '-':
    case '/':
    case '<':
    case '=':
    case '>':
      return true;
    default:
      return false;
  }
}

// Length of the string literal at the start of b (b[0] is the opening
// quote), closing quote included. A quote preceded by an odd run of
// backslashes is escaped; a quote followed (after optional whitespace) by the
// same quote, or by secondQuote when given (the literal then continues with
// that quote), continues the literal. An unterminated literal covers all of b.
inline std::size_t skipStringliteral(std::string_view b, char quote, int secondQuote = -1) {
  std::size_t pos = 1;
  char cur = quote;
  int other = secondQuote;
  while (b.size() > 0 && pos < b.size() - 1) {
    const void* hit = std::memchr(b.data() + pos, cur, b.size() - pos);
    if (hit == nullptr) return b.size();
    std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - b.data());
    std::size_t backslashes = 0;
    while (backslashes < q && b[q - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) {
      pos = q + 1;
      continue;
    }
    std::size_t w = q + 1 + skipWhitespace(b.substr(q + 1));
    if (w < b.size() && b[w] == cur) {
      pos = w + 1;
      continue;
    }
    if (other >= 0 && w < b.size() && b[w] == static_cast<char>(other)) {
      int next = static_cast<unsigned char>(cur);
      cur = static_cast<char>(other);
      other = next;
      pos = w + 1;
      continue;
    }
    return q + 1;
  }
  return b.size();
}

// Length of the number at the start of b, or 0 when b does not start with
// one. out is the digest written so far: a "." that directly continues a
// name there ("t.5col") does not start a number.
inline std::size_t skipNumberLiteral(std::string_view b, std::string_view out) {
  std::size_t p = 0;
  if (p < b.size() && (b[p] == '-' || b[p] == '+')) ++p;
  if (b.size() - p >= 2 && b[p] == '0' && (b[p + 1] == 'x' || b[p + 1] == 'b')) {
    p += 2;
    while (p < b.size() && isHexDigit(b[p])) ++p;
    if (p < b.size() && isWordByte(b[p])) return 0;
    return p;
  }
  bool digits = false;
  while (p < b.size() && isDigit(b[p])) {
    ++p;
    digits = true;
  }
  if (p < b.size() && b[p] == '.') {
    if (p == 0 && !out.empty()) {
      char last = out.back();
      if (last == '?' || isWordByte(last)) return 0;
    }
    ++p;
    while (p < b.size() && isDigit(b[p])) {
      ++p;
      digits = true;
    }
  }
  if (!digits) return 0;
  if (p < b.size() && (b[p] == 'e' || b[p] == 'E')) {
    ++p;
    if (p < b.size() && (b[p] == '+' || b[p] == '-')) ++p;
    while (p < b.size() && isDigit(b[p])) ++p;
    if (p < b.size() && isWordByte(b[p])) return 0;
    return p;
  }
  if (p < b.size() && isWordByte(b[p])) return 0;
  return p;
}

// Normalises a tag name or value: letters lower-cased, digits and "_" kept,
// every other byte becomes one "_" unless nothing was written yet or the last
// byte written is "_". The result may be empty.
inline std::string digestValue(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (char c : b) {
    if (isLower(c) || isDigit(c) || c == '_') {
      out.push_back(c);
    } else if (isUpper(c)) {
      out.push_back(toLower(c));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}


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

inline void extractTags(std::string_view body, std::vector<Tag>& tags, char separator, char split,
                 const StringSet& blacklist) {
  std::size_t end = body.size();
  if (end > 0 && isWhitespace(body[end - 1])) --end;
  std::size_t pos = 0;
  while (pos < end) {
    std::size_t sep = find(body, separator, pos, end);
    if (sep == std::string_view::npos || sep == pos) return;
    std::size_t nameStart = sep;
    while (nameStart > pos && isWordByte(body[nameStart - 1])) --nameStart;
    if (nameStart == sep) {
      pos = sep + 1;
      continue;
    }
    if (sep + 1 < end && body[sep + 1] == separator) {
      pos = sep + 2;
      continue;
    }
    std::size_t valueStart = sep + 1;
    std::size_t valueEnd = find(body, split, valueStart, end);
    if (valueEnd == std::string_view::npos) valueEnd = end;
    pos = valueEnd + 1;
    if (valueEnd == valueStart) continue;
    std::string name = digestValue(body.substr(nameStart, sep - nameStart));
    if (name.empty() || blacklist.find(std::string_view(name)) != blacklist.end()) continue;
    std::string value = digestValue(body.substr(valueStart, valueEnd - valueStart));
    if (value.empty()) continue;
    tags.push_back(Tag{std::move(name), std::move(value)});
  }
}

inline CommentScan skipDashStarComment(std::string_view b, std::vector<Tag>& tags, char separator,
                                char split, const StringSet& blacklist, SqlDigestFlags flags,
                                std::string& commentText) {
  const bool capture = (flags & kCaptureComments) != 0;
  // The closing "*/" may not share its "*" with the opening "/*".
  std::size_t close = std::string_view::npos;
  if (b.size() >= 4) close = b.find("*/", 2);
  if (close == std::string_view::npos) {
    if (capture && b.size() > 2) collectBody(b.substr(2), commentText);
    return CommentScan{b.size(), false};
  }
  std::string_view body = b.substr(2, close - 2);
  if (capture && !body.empty()) collectBody(body, commentText);
  if (body.size() >= 3) extractTags(body, tags, separator, split, blacklist);
  std::size_t after = close + 2;
  std::size_t ws = skipWhitespace(b.substr(after));
  return CommentScan{after + ws, ws > 0};
}


namespace {

// Tokens may be read this far past the maximum digest length.
constexpr std::int64_t kLookahead = 63;

// Subqueries nest by recursion; past this depth the rest of the query is cut
// and the digest marked truncated, so hostile nesting cannot exhaust the stack.
constexpr int kMaxSubqueryDepth = 32;

// The repeated-group search compares each group end with the earlier group
// ends in the second half of the output; many distinct groups make that
// quadratic. Past this many comparisons in one digest call the rest of the
// query is cut and the digest marked truncated, so hostile input at an
// unlimited maximum length cannot stall the decoder. Ordinary queries stay
// far below it (a 20 KiB query of distinct groups needs about 2.5 million).
constexpr std::int64_t kGroupComparisonBudget = std::int64_t{1} << 24;

bool equalsIgnoreCase(const char* s, std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (toLower(s[k]) != toLower(word[k])) return false;
  }
  return true;
}

// Growable stack of output positions; the first entries live inline so that
// ordinary queries allocate nothing. Positions are below 2^31 because the
// look-ahead bound is.
class PositionStack {
 public:
  PositionStack() = default;
  PositionStack(const PositionStack&) = delete;
  PositionStack& operator=(const PositionStack&) = delete;

  std::int64_t size() const { return static_cast<std::int64_t>(size_); }
  std::int64_t at(std::int64_t k) const { return data_[k]; }
  void push(std::int64_t v) {
    if (size_ == cap_) grow();
    data_[size_++] = static_cast<std::uint32_t>(v);
  }
  // Keeps the first n entries.
  void truncate(std::int64_t n) { size_ = static_cast<std::size_t>(n); }

 private:
  void grow() {
    std::vector<std::uint32_t> bigger(cap_ * 2);
    std::copy(data_, data_ + size_, bigger.begin());
    heap_.swap(bigger);
    data_ = heap_.data();
    cap_ = heap_.size();
  }

  static constexpr std::size_t kInline = 16;
  std::uint32_t inline_[kInline];
  std::uint32_t* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t cap_ = kInline;
  std::vector<std::uint32_t> heap_;
};

// What every run of one digest call shares.
struct Shared {
  SqlDigestFlags flags;
  bool cassa;
  char separator;
  char split;
  std::int64_t maxLen;
  const std::vector<std::string>& prefixes;
  const StringSet& stopwords;
  const StringSet& blacklist;
  std::vector<Tag>& tags;
  std::string& comments;
  // Set when the subquery depth bound or the comparison budget cut the digest.
  bool cut = false;
  std::int64_t groupComparisons = 0;
};

struct RunResult {
  std::int64_t length = 0;    // digest bytes at the start of the run's buffer
  std::int64_t consumed = 0;  // input bytes consumed (up to the closing ")")
  bool endedAtClose = false;  // a subquery run that ended at its ")"
  bool aborted = false;       // ended by a stopword (or the depth bound)
};

// One run of the pass over buf[0:n): the top-level run, or a subquery run
// over the input from its "select" on.
class Run {
 public:
  Run(Shared& sh, char* buf, std::int64_t n, bool isSub, int depth)
      : sh_(sh), buf_(buf), n_(n), isSub_(isSub), depth_(depth) {}

  RunResult Go() {
    limit_ = std::min(n_, sh_.maxLen);
    bound_ = std::min(n_, sh_.maxLen + kLookahead);
    i_ = static_cast<std::int64_t>(skipWhitespace(in(0)));
    j_ = 0;
    while (!done_ && i_ < limit_) Step();
    while (j_ > 0 && (buf_[j_ - 1] == ' ' || buf_[j_ - 1] == ';')) --j_;
    RunResult r;
    r.length = j_;
    r.endedAtClose = endedAtClose_;
    r.consumed = endedAtClose_ ? closePos_ : std::min(i_, bound_);
    r.aborted = aborted_;
    return r;
  }

 private:
  // Input from position p to the look-ahead bound.
  std::string_view in(std::int64_t p) const {
    return std::string_view(buf_ + p, static_cast<std::size_t>(bound_ - p));
  }
  // The digest written so far.
  std::string_view out() const { return std::string_view(buf_, static_cast<std::size_t>(j_)); }
  void put(char c) { buf_[j_++] = c; }
  void putSpace() {
    if (j_ > 0 && buf_[j_ - 1] != ' ') put(' ');
  }
  bool endsWith(std::string_view s) const {
    auto n = static_cast<std::int64_t>(s.size());
    return j_ >= n && std::memcmp(buf_ + j_ - n, s.data(), s.size()) == 0;
  }
  // Ends the run; everything up to the bound counts as read (an unterminated
  // line comment, or a comment that does not fit before the limit).
  void endReadingAll() {
    i_ = bound_;
    done_ = true;
  }
  // Moves i to the next line feed at or after p and past the whitespace
  // there; without one the run ends.
  void skipLineComment(std::int64_t p) {
    const void* lf = std::memchr(buf_ + p, '\n', static_cast<std::size_t>(bound_ - p));
    if (lf == nullptr) {
      endReadingAll();
      return;
    }
    i_ = static_cast<const char*>(lf) - buf_;
    i_ += static_cast<std::int64_t>(skipWhitespace(in(i_)));
  }
  CommentScan blockComment(std::int64_t p) {
    return skipDashStarComment(in(p), sh_.tags, sh_.separator, sh_.split, sh_.blacklist,
                               sh_.flags, sh_.comments);
  }

  void Step() {
    const char b = buf_[i_];
    if (isWhitespace(b)) {
      putSpace();
      i_ += static_cast<std::int64_t>(skipWhitespace(in(i_)));
      return;
    }
    const bool nextBelowLimit = i_ + 1 < limit_;
    const char nb = nextBelowLimit ? buf_[i_ + 1] : '\0';
    if (b == '/' && nextBelowLimit && nb == '*') {
      if (i_ == limit_ - 2) {
        endReadingAll();
        return;
      }
      // Here i + 2 < limit.
      if (buf_[i_ + 2] == '!') {
        put('/');
        put('*');
        put('!');
        i_ += 3;
        inExecutable_ = true;
        return;
      }
      CommentScan cs = blockComment(i_);
      i_ += static_cast<std::int64_t>(cs.consumed);
      if (cs.whitespaceFollowed) putSpace();
      return;
    }
    if (b == '*' && nextBelowLimit && nb == '/') {
      put('*');
      put('/');
      i_ += 2;
      inExecutable_ = false;
      return;
    }
    if (b == '-' && nextBelowLimit && nb == '-') {
      if (i_ + 2 >= limit_) {
        endReadingAll();
        return;
      }
      if (isWhitespace(buf_[i_ + 2])) {
        skipLineComment(i_ + 2);
        return;
      }
      // "--" not followed by whitespace is no comment.
    }
    if (sh_.cassa && b == '/' && nextBelowLimit && nb == '/') {
      if (i_ + 2 >= limit_) {
        endReadingAll();
        return;
      }
      skipLineComment(i_ + 2);
      return;
    }
    if ((b == 'b' || b == 'B' || b == 'x' || b == 'X') && nextBelowLimit && nb == '\'') {
      std::size_t n = skipStringliteral(in(i_ + 1), '\'');
      put('?');
      i_ += 1 + static_cast<std::int64_t>(n);
      return;
    }
    if (b == '\'') {
      std::size_t n = skipStringliteral(in(i_), '\'');
      put('?');
      i_ += static_cast<std::int64_t>(n);
      return;
    }
    if (std::size_t n = skipNumberLiteral(in(i_), out()); n > 0) {
      if (b == '-' || b == '+') {
        bool keepSign = false;
        if (j_ > 0) {
          char last = buf_[j_ - 1];
          keepSign = last == '?' || last == '_' || isLower(last);
        }
        if (!keepSign && j_ > 1) keepSign = buf_[j_ - 2] == '?' && buf_[j_ - 1] == ' ';
        if (keepSign) put(b);
      }
      if (j_ < limit_) put('?');
      i_ += static_cast<std::int64_t>(n);
      return;
    }
    if (isLetter(b) || isDigit(b)) {
      Word();
      return;
    }
    if (b == '.' && !inExecutable_) {
      if (j_ > 0 && buf_[j_ - 1] == ' ') {
        buf_[j_ - 1] = '.';
      } else {
        put('.');
      }
      ++i_;
      while (i_ < limit_ && isWhitespace(buf_[i_])) ++i_;
      return;
    }
    put(b);
    ++i_;
    switch (b) {
      case '(':
        OpenParen();
        break;
      case ')':
        CloseParen();
        break;
      case '=':
      case '<':
      case '>':
        TightenOperator();
        break;
      case '!':
      case ':':
        if (i_ < limit_ && buf_[i_] == '=') TightenOperator();
        break;
      default:
        break;
    }
  }

  // A comparison operator was just written: drop the space before it and
  // skip the whitespace after it.
  void TightenOperator() {
    if (j_ >= 2 && buf_[j_ - 2] == ' ') {
      buf_[j_ - 2] = buf_[j_ - 1];
      --j_;
    }
    i_ += static_cast<std::int64_t>(skipWhitespace(in(i_)));
  }

  void CloseParen() {
    if (j_ >= 2 && buf_[j_ - 2] == ' ') {
      buf_[j_ - 2] = ')';
      --j_;
    }
    if (isSub_ && parenLevel_ == 0) {
      // The ")" that closes this subquery belongs to the run above.
      --j_;
      endedAtClose_ = true;
      closePos_ = i_ - 1;
      done_ = true;
      return;
    }
    --parenLevel_;
    RepeatedGroup();
  }

  void Word() {
    const std::int64_t jStart = j_;
    const std::int64_t iStart = i_;
    for (const std::string& prefix : sh_.prefixes) {
      auto len = static_cast<std::int64_t>(prefix.size());
      if (i_ + len < limit_ && equalsIgnoreCase(buf_ + i_, prefix)) {
        std::memcpy(buf_ + j_, prefix.data(), prefix.size());
        j_ += len;
        auto w = static_cast<std::int64_t>(skipWord(in(i_ + len)));
        if (w > 0) put('?');
        i_ += len + w;
        return;
      }
    }
    if (sh_.cassa) {
      if (auto [n, isUuid] = skipHexOrUuidLiteral(in(i_)); isUuid) {
        put('?');
        i_ += static_cast<std::int64_t>(n);
      }
    }
    // Word body; a hex run that holds a decimal digit becomes one "?",
    // together with the hex letters right before it in the output.
    while (i_ < bound_) {
      const char c = buf_[i_];
      if (isDigit(c) || (i_ > 0 && buf_[i_ - 1] == '_' && hexLookahead(in(i_)))) {
        auto h = static_cast<std::int64_t>(skipHexLiteral(in(i_)));
        auto s = static_cast<std::int64_t>(skipHexLiteralSuffix(out()));
        if (s > 1 || h > 1 || (s == 1 && buf_[j_ - 1] == '?')) j_ -= s;
        put('?');
        i_ += h;
      } else if (isUpper(c)) {
        put(toLower(c));
        ++i_;
      } else if (isLower(c) || c == '_') {
        put(c);
        ++i_;
      } else {
        break;
      }
    }
    // true, false and null (and "=null") at the end of the output.
    if (j_ > 5 &&
        (endsWith("=null") || endsWith("= null") ||
         (sh_.cassa && (endsWith("true") || endsWith("null"))))) {
      j_ -= 3;
      buf_[j_ - 1] = '?';
    } else if (j_ > 4 && sh_.cassa && endsWith("false")) {
      j_ -= 4;
      buf_[j_ - 1] = '?';
    }
    // A word whose output passes the limit is removed with the byte before it.
    if (j_ > limit_) {
      while (j_ > 1) {
        --j_;
        const char c = buf_[j_];
        if (!(isLower(c) || c == '_' || c == '?')) break;
      }
    }
    if (j_ > jStart && jStart > 0 && (isSub_ || !firstWord_) && !sh_.stopwords.empty() &&
        sh_.stopwords.find(std::string_view(buf_ + jStart, static_cast<std::size_t>(j_ - jStart))) !=
            sh_.stopwords.end()) {
      aborted_ = true;
      done_ = true;
      return;
    }
    if (j_ - jStart == 6 && jStart > 0 && std::memcmp(buf_ + jStart - 1, "(select", 7) == 0) {
      Subquery(jStart, iStart);
      if (done_) return;
    }
    firstWord_ = false;
  }

  // "(select": digest the subquery by a run of its own and put its digest in
  // place of the word.
  void Subquery(std::int64_t jStart, std::int64_t iStart) {
    if (depth_ >= kMaxSubqueryDepth) {
      sh_.cut = true;
      j_ = jStart;
      aborted_ = true;
      done_ = true;
      return;
    }
    // The word's output may have overwritten the start of its own input;
    // the subquery run reads the word again, so put it back first.
    std::memcpy(buf_ + iStart, "select", 6);
    Run sub(sh_, buf_ + iStart, bound_ - iStart, true, depth_ + 1);
    RunResult r = sub.Go();
    if (jStart + r.length <= limit_) {
      std::memmove(buf_ + jStart, buf_ + iStart, static_cast<std::size_t>(r.length));
      j_ = jStart + r.length;
      if (j_ < limit_ && r.endedAtClose) {
        put(')');
        --parenLevel_;
        RepeatedGroup();
      }
    } else {
      // Keep the whole words that fit; the space that ends them is trimmed.
      std::int64_t len = std::min(limit_ - jStart + 1, r.length);
      while (len > 0 && buf_[iStart + len - 1] != ' ') --len;
      std::memmove(buf_ + jStart, buf_ + iStart, static_cast<std::size_t>(len));
      j_ = jStart + len;
    }
    i_ = iStart + r.consumed + 1;
    if (r.aborted) {
      aborted_ = true;
      done_ = true;
    }
  }

  bool nonWordAt(std::int64_t p) const { return !isWordByte(buf_[p]); }

  // A "(" was just written.
  void OpenParen() {
    const bool inList = (j_ > 4 && endsWith("in(") && nonWordAt(j_ - 4)) ||
                        (j_ > 5 && endsWith("in (") && nonWordAt(j_ - 5));
    if (inList) {
      InList();
      return;
    }
    const bool valuesList =
        (j_ >= 7 && endsWith("value(") && nonWordAt(j_ - 7)) ||
        (j_ >= 8 && (endsWith("values(") || endsWith("value (")) && nonWordAt(j_ - 8)) ||
        (j_ >= 9 && endsWith("values (") && nonWordAt(j_ - 9));
    const bool fieldList = (j_ >= 7 && endsWith("field(")) || (j_ >= 8 && endsWith("field ("));
    if (valuesList || fieldList) {
      ValuesList();
      return;
    }
    ++parenLevel_;
    open_.push(j_);
    i_ += static_cast<std::int64_t>(skipWhitespace(in(i_)));
  }

  void InList() {
    open_.push(j_);
    bool empty = true;
    std::int64_t p = i_;
    std::int64_t stop = 0;
    for (;;) {
      if (p >= limit_) {
        stop = p;
        break;
      }
      const std::int64_t k = p + static_cast<std::int64_t>(skipWhitespace(in(p)));
      if (k >= limit_) {
        stop = k;
        break;
      }
      const char c = buf_[k];
      if (c == '/' && k + 1 < limit_ && buf_[k + 1] == '*') {
        p = k + static_cast<std::int64_t>(blockComment(k).consumed);
        continue;
      }
      if (isLetter(c)) {
        std::int64_t w = 0;
        while (k + w < limit_ && isWordByte(buf_[k + w])) ++w;
        if (k + w < limit_ && empty && w == 6 && equalsIgnoreCase(buf_ + k, "select")) {
          InListSubquery(k);
          return;
        }
        if (w == 4 && equalsIgnoreCase(buf_ + k, "null")) {
          empty = false;
        } else {
          std::memmove(buf_ + j_, buf_ + k, static_cast<std::size_t>(w));
          j_ += w;
        }
        p = k + w;
        continue;
      }
      if (std::size_t n = skipNumberLiteral(in(k), out()); n > 0) {
        p = k + static_cast<std::int64_t>(n);
        empty = false;
        continue;
      }
      if (c == '\'') {
        p = k + static_cast<std::int64_t>(skipStringliteral(in(k), '\''));
        empty = false;
        continue;
      }
      if (c == '"') {
        p = k + static_cast<std::int64_t>(skipStringliteral(in(k), '"', '\''));
        empty = false;
        continue;
      }
      if (c == '?' || c == ',') {
        p = k + 1;
        empty = false;
        continue;
      }
      stop = k;
      break;
    }
    if (!empty && j_ < limit_) put('?');
    if (stop < limit_ && buf_[stop] == ')') {
      put(')');
      i_ = stop + 1;
      RepeatedGroup();
    } else {
      i_ = stop;
    }
  }

  void InListSubquery(std::int64_t k) {
    if (depth_ >= kMaxSubqueryDepth) {
      sh_.cut = true;
      aborted_ = true;
      done_ = true;
      return;
    }
    Run sub(sh_, buf_ + k, bound_ - k, true, depth_ + 1);
    RunResult r = sub.Go();
    bool closed = false;
    if (j_ + r.length <= limit_) {
      std::memmove(buf_ + j_, buf_ + k, static_cast<std::size_t>(r.length));
      j_ += r.length;
      if (j_ < limit_) {
        put(')');
        closed = true;
      }
    }
    i_ = k + r.consumed + 1;
    if (closed) RepeatedGroup();
    if (r.aborted) {
      aborted_ = true;
      done_ = true;
    }
  }

  void ValuesList() {
    open_.push(j_);
    int level = 1;
    bool empty = true;
    bool comma = false;
    std::int64_t p = i_;
    while (p < limit_) {
      const char c = buf_[p];
      if (c == '"') {
        p += static_cast<std::int64_t>(skipStringliteral(in(p), '"', '\''));
        empty = false;
      } else if (c == '\'') {
        p += static_cast<std::int64_t>(skipStringliteral(in(p), '\''));
        empty = false;
      } else if (c == '(') {
        ++level;
        comma = false;
        ++p;
      } else if (c == ')') {
        if (level == 0) break;
        --level;
        ++p;
      } else if (c == '/') {
        if (p + 2 < limit_ && buf_[p + 1] == '*') {
          p += static_cast<std::int64_t>(blockComment(p).consumed);
        } else {
          ++p;
        }
      } else if (c == ',') {
        comma = level == 0;
        ++p;
      } else if (level > 0) {
        if (!isWhitespace(c)) empty = false;
        ++p;
      } else {
        if (isValueTerminator(c) || (c == '!' && p + 1 < limit_ && buf_[p + 1] == '=')) break;
        ++p;
      }
    }
    // Read before the output below can overwrite it.
    const bool spaceBefore = p < limit_ && isWhitespace(buf_[p - 1]);
    bool closed = false;
    if (j_ < limit_) {
      if (!empty) put('?');
      if (j_ < limit_) {
        put(')');
        closed = true;
        if (comma && p < limit_) put(',');
      }
    }
    i_ = p;
    if (p >= limit_) {
      done_ = true;
      return;
    }
    // The group ends at ")" (or "),"): collapse repeats before the space.
    if (closed) RepeatedGroup();
    if (spaceBefore) put(' ');
  }

  // j is just after a group end: drop the group when the output right before
  // it holds the same bytes, as often as that repeats.
  void RepeatedGroup() {
    for (std::int64_t k = close_.size() - 1; k >= 0 && k >= close_.size() - open_.size(); --k) {
      const std::int64_t c = close_.at(k);
      // Close positions never decrease, so no earlier group can be long
      // enough to hold a copy once this one cannot.
      if (2 * c < j_) break;
      if (++sh_.groupComparisons > kGroupComparisonBudget) {
        sh_.cut = true;
        aborted_ = true;
        done_ = true;
        break;
      }
      const std::int64_t oi = open_.size() - close_.size() + k;
      const std::int64_t o = open_.at(oi);
      if (c > 0 && o > c && c + 1 < j_ && buf_[c] == buf_[2 * c - j_] &&
          std::memcmp(buf_ + c, buf_ + 2 * c - j_, static_cast<std::size_t>(j_ - c)) == 0) {
        j_ = c;
        open_.truncate(oi);
        close_.truncate(k);
      }
    }
    close_.push(j_);
  }

  Shared& sh_;
  char* const buf_;
  const std::int64_t n_;
  const bool isSub_;
  const int depth_;

  std::int64_t limit_ = 0;
  std::int64_t bound_ = 0;
  std::int64_t i_ = 0;
  std::int64_t j_ = 0;
  bool firstWord_ = true;
  bool inExecutable_ = false;
  std::int64_t parenLevel_ = 0;
  PositionStack open_;
  PositionStack close_;
  bool done_ = false;
  bool aborted_ = false;
  bool endedAtClose_ = false;
  std::int64_t closePos_ = 0;
};

Result digestImpl(char* data, std::size_t size, SqlDigestFlags flags,
                  std::span<const std::string> tagParams, std::int64_t maxLen,
                  std::string_view delimiters, const std::vector<std::string>& prefixes,
                  const StringSet& stopwords, const StringSet& blacklist) {
  Result result;
  result.digest = std::string_view(data, 0);
  if (maxLen < 0 || maxLen > kMaxDigestLenUnlimited) maxLen = kMaxDigestLenUnlimited;
  if (maxLen == 0) return result;
  const std::int64_t n = size > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX
                                                                     : static_cast<std::int64_t>(size);
  result.truncated = n > maxLen;
  if (!tagParams.empty() && tagParams[0].size() == 2) delimiters = tagParams[0];
  const char separator = delimiters.size() > 0 ? delimiters[0] : ' ';
  const char split = delimiters.size() > 1 ? delimiters[1] : ' ';
  std::string comments;
  Shared sh{flags,    (flags & kCassa) != 0, separator, split,          maxLen,
            prefixes, stopwords,             blacklist, result.tags,    comments};
  Run top(sh, data, n, false, 0);
  RunResult r = top.Go();
  result.digest = std::string_view(data, static_cast<std::size_t>(r.length));
  if (sh.cut) result.truncated = true;
  if ((flags & kCaptureComments) != 0 && !comments.empty()) {
    comments += "*/";
    result.comments = std::move(comments);
  }
  result.verb = getVerb(result.digest);
  return result;
}

}  // namespace

inline Result DigestWith(const Options& options, std::span<char> query, SqlDigestFlags flags,
                         std::span<const std::string> tagParams = {}) {
  return digestImpl(query.data(), query.size(), flags, tagParams, options.maxDigestLen,
                    options.tagDelimiters, options.collapsibleIdPrefix, options.stopwords,
                    options.blacklistedTags);
}

inline std::string getVerb(std::string_view digest) {
  std::size_t p = 0;
  const std::size_t n = digest.size();
  while (p < n) {
    if (n - p >= 3 && digest.compare(p, 3, "/*!") == 0) {
      std::size_t end = digest.find("*/", p + 3);
      if (end == std::string_view::npos) return std::string();
      p = end + 2;
      continue;
    }
    if (isWhitespace(digest[p])) {
      while (p < n && isWhitespace(digest[p])) ++p;
      continue;
    }
    if (digest[p] == '(') {
      ++p;
      continue;
    }
    std::size_t start = p;
    if (isLower(digest[p])) {
      ++p;
      while (p < n && (isLower(digest[p]) || digest[p] == '_')) ++p;
    }
    if (p < n && static_cast<unsigned char>(digest[p]) >= 0x7F) return std::string();
    return std::string(digest.substr(start, p - start));
  }
  return std::string();
}


}  // namespace qx::digest::reference
