// The digest pass: one left-to-right walk over the query that writes the
// digest over the same buffer (the output position never passes the input
// position), with IN, VALUES and FIELD lists, subqueries and the collapse of
// directly repeated groups.
#include "core/digest/digest.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/digest/comments.h"
#include "core/digest/scanners.h"

namespace qx::digest {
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

// What the main loop does with a byte at the start of a token. Anything
// not listed here takes the general path (Run::Step).
namespace tok {
// Letters start words; "x" and "b" may also start a x'...' or b'...'
// literal, and the hex letters a UUID. Bit 0 set marks "x" and "b"; kWordHex
// and above are the hex letters.
inline constexpr unsigned char kWord = 0;
inline constexpr unsigned char kWordX = 1;
inline constexpr unsigned char kWordHex = 2;
inline constexpr unsigned char kWordB = 3;
inline constexpr unsigned char kSpace = 4;    // whitespace
inline constexpr unsigned char kPlain = 5;    // copied as it is: no rule of its own
inline constexpr unsigned char kDigit = 6;    // a number (or a word that starts with digits)
inline constexpr unsigned char kQuote = 7;    // "'": a string literal
inline constexpr unsigned char kDot = 8;      // "."
inline constexpr unsigned char kCompare = 9;  // "=", "<", ">"
inline constexpr unsigned char kSign = 10;    // "+", "-": may start a number or a comment
inline constexpr unsigned char kStar = 11;    // "*": may end a comment
inline constexpr unsigned char kSlash = 12;   // "/": may start a comment
inline constexpr unsigned char kGeneral = 13;

struct Table {
  unsigned char k[256] = {};
  constexpr Table() {
    for (int b = 0; b < 256; ++b) {
      const unsigned char c = cls::kTable.c[b];
      if ((c & cls::kWhitespace) != 0) {
        k[b] = kSpace;
      } else if ((c & cls::kLetter) != 0) {
        k[b] = (c & cls::kHexLetter) != 0 ? kWordHex : kWord;
      } else if ((c & cls::kDigit) != 0) {
        k[b] = kDigit;
      } else {
        k[b] = kPlain;
      }
    }
    k[static_cast<unsigned char>('x')] = k[static_cast<unsigned char>('X')] = kWordX;
    k[static_cast<unsigned char>('b')] = k[static_cast<unsigned char>('B')] = kWordB;
    // Bytes with rules of their own: brackets (lists, subqueries, repeated
    // groups), "!=" and ":=" go to the general path; comments, literals,
    // numbers, "." and comparison operators have kinds of their own.
    for (char b : {'(', ')', '!', ':'}) k[static_cast<unsigned char>(b)] = kGeneral;
    k[static_cast<unsigned char>('+')] = k[static_cast<unsigned char>('-')] = kSign;
    k[static_cast<unsigned char>('*')] = kStar;
    k[static_cast<unsigned char>('/')] = kSlash;
    k[static_cast<unsigned char>('\'')] = kQuote;
    k[static_cast<unsigned char>('.')] = kDot;
    for (char b : {'=', '<', '>'}) k[static_cast<unsigned char>(b)] = kCompare;
  }
};
inline constexpr Table kTable{};

// A letter lower-cased; 0 for any other byte.
struct Fold {
  char f[256] = {};
  constexpr Fold() {
    for (int b = 'a'; b <= 'z'; ++b) f[b] = static_cast<char>(b);
    for (int b = 'A'; b <= 'Z'; ++b) f[b] = static_cast<char>(b - 'A' + 'a');
  }
};
inline constexpr Fold kFold{};
}  // namespace tok

#if defined(__SSE2__)
// 16 bytes from kFirstBytes + 16 - n: n bytes 0xFF, then zeros (a mask of
// the first n bytes of 16).
alignas(16) constexpr unsigned char kFirstBytes[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The 4 bytes at p, with the bit that makes a letter lower-case set in
// each: equal to the 4 lower-case letters s exactly when p holds s in any
// case.
inline bool equals4Folded(const char* p, const char* s) {
  std::uint32_t a, b;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, s, 4);
  return (a | 0x20202020U) == b;
}

// Copies the letters at the start of in[0:16) to out, lower-cased, and
// returns how many there are; out[n:16) keeps its bytes. out may overlap in
// at or before it: all 32 bytes are read before any is written.
inline std::int64_t lowerLetters16(const char* in, char* out) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  // x | 0x20 is a lower-case letter exactly when x is a letter; bytes from
  // 0x80 on compare as negative.
  const __m128i lo = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lo, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lo, _mm_set1_epi8('z' + 1)));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(letter));
  const int n = __builtin_ctz(~mask);
  const __m128i lower = _mm_or_si128(x, _mm_and_si128(letter, _mm_set1_epi8(0x20)));
  const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFirstBytes + 16 - n));
  const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_or_si128(_mm_and_si128(keep, lower), _mm_andnot_si128(keep, old)));
  return n;
}

// The byte classes of 16 bytes of input, one bit per byte, and the bytes
// as plain text writes them.
struct Block {
  __m128i text;  // letters lower-cased, whitespace as " ", the rest as it is
  unsigned letters, underscores, spaces, commas, dots;
  unsigned es, ls;  // "e" and "l" in either case
  void Classify(const char* in) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // x | 0x20 is a lower-case letter exactly when x is a letter; bytes
    // from 0x80 on compare as negative.
    const __m128i lo = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lo, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lo, _mm_set1_epi8('z' + 1)));
    const __m128i space = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x20));
    letters = static_cast<unsigned>(_mm_movemask_epi8(letter));
    underscores = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('_'))));
    spaces = static_cast<unsigned>(_mm_movemask_epi8(space));
    commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(','))));
    dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('.'))));
    es = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, _mm_set1_epi8('e'))));
    ls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, _mm_set1_epi8('l'))));
    // Letters lower-cased (a letter's 0x20 bit set), whitespace as " ".
    const __m128i lower = _mm_or_si128(x, _mm_and_si128(letter, _mm_set1_epi8(0x20)));
    text = _mm_or_si128(_mm_andnot_si128(space, lower), _mm_and_si128(space, _mm_set1_epi8(' ')));
  }
  // Writes bytes [from, to) of text at out + from; the other bytes of
  // out[0:16) keep theirs.
  void Store(char* out, int from, int to) const {
    __m128i v = text;
    if (from > 0 || to < 16) {
      const __m128i upTo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFirstBytes + 16 - to));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFirstBytes + 16 - from));
      const __m128i keep = _mm_andnot_si128(before, upTo);
      const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
      v = _mm_or_si128(_mm_and_si128(keep, v), _mm_andnot_si128(keep, old));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  }
};
#endif

// Whether the 4 bytes at p are s.
inline bool equals4(const char* p, const char* s) {
  std::uint32_t a, b;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, s, 4);
  return a == b;
}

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
  // No collapsible prefix and no stopword: a word is decided by its own bytes.
  bool plainWords;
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
    Loop();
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
  // Ends the run as aborted: at a stopword, or after an aborted subquery run
  // (which ends every run above it).
  void endAborted() {
    aborted_ = true;
    done_ = true;
  }
  // Ends the run where the subquery depth bound or the group-search budget
  // cuts the digest, which is then marked truncated.
  void endCut() {
    sh_.cut = true;
    endAborted();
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

#if defined(__SSE2__)
  // Plain text at i: the number of bytes of buf[i:i+N) (N is 16, 32 or 48)
  // that the token rules would copy as they are (letters lower-cased, a
  // whitespace byte as one space), which are then written at j. Near the
  // limit (N = 16 only) the 16 bytes that end at the limit are looked at,
  // the first of them before i. Plain text is made of words of letters and
  // "_", single whitespace bytes, "," and a "." between two words; it ends
  // before the first byte that needs a rule of its own, and never inside a
  // word: the word that would hold or touch that byte is left out whole. A
  // word is left out when it might be a literal (true, false, null) or hold
  // a hex run ("_" then hex letters and a digit), and so is one that
  // reaches the last byte looked at, unless the input ends there. Returns 0
  // when the first token is not plain. The caller makes sure that the bytes
  // looked at lie below the limit, that there are no collapsible prefixes
  // and no stopwords (they give words rules of their own), that the output
  // does not end with "(" (which "select" would continue) and that the
  // input byte before i is not "_" (after which a hex letter has a rule).
  template <int N, bool kTail = false>
  std::int64_t PlainText(char* buf, std::int64_t i, std::int64_t j, std::int64_t limit,
                         std::int64_t bound) const {
    static_assert(N == 16 || ((N == 32 || N == 48) && !kTail));
    using Mask = std::uint64_t;
    // Bytes of the window before i.
    int off = 0;
    if constexpr (kTail) {
      off = static_cast<int>(16 - (limit - i));
      // The window is written back shifted as the output is: its first
      // byte must have a place.
      if (j < off) return 0;
    }
    const int len = N - off;
    const Mask all = (Mask{1} << len) - 1;
    const char* in = buf + i;
    Block blocks[N / 16];
    blocks[0].Classify(in - off);
    Mask L = blocks[0].letters, U = blocks[0].underscores, S = blocks[0].spaces, C = blocks[0].commas,
         D = blocks[0].dots, E = blocks[0].es, El = blocks[0].ls;
    if constexpr (N >= 32) {
      blocks[1].Classify(in + 16);
      L |= Mask{blocks[1].letters} << 16;
      U |= Mask{blocks[1].underscores} << 16;
      S |= Mask{blocks[1].spaces} << 16;
      C |= Mask{blocks[1].commas} << 16;
      D |= Mask{blocks[1].dots} << 16;
      E |= Mask{blocks[1].es} << 16;
      El |= Mask{blocks[1].ls} << 16;
    }
    if constexpr (N == 48) {
      blocks[2].Classify(in + 32);
      L |= Mask{blocks[2].letters} << 32;
      U |= Mask{blocks[2].underscores} << 32;
      S |= Mask{blocks[2].spaces} << 32;
      C |= Mask{blocks[2].commas} << 32;
      D |= Mask{blocks[2].dots} << 32;
      E |= Mask{blocks[2].es} << 32;
      El |= Mask{blocks[2].ls} << 32;
    }
    if constexpr (kTail) {
      L >>= off;
      U >>= off;
      S >>= off;
      C >>= off;
      D >>= off;
      E >>= off;
      El >>= off;
    }
    // Whether the input ends right after the bytes looked at, which then
    // see the end of their last word.
    const bool atEnd = i + len == bound;
    const Mask W = L | U;  // word bytes
    // Bit k: byte k - 1 (before the first byte: the output's last) is
    // whitespace.
    const Mask spaceBefore = (S << 1) | (j > 0 && buf[j - 1] == ' ' ? 1U : 0U);
    // Bytes that end plain text.
    Mask bad = ~(W | S | C | D) & all;
    // Whitespace after whitespace is skipped, and at the start nothing is
    // written for it.
    bad |= S & spaceBefore;
    if (j == 0) bad |= S & 1U;
    // "." joins two words only when no whitespace is on either side and a
    // word byte follows (a digit would make a number).
    bad |= D & (~(W >> 1) | spaceBefore);
    if (inExecutable_) bad |= D;
    auto end = static_cast<unsigned>(__builtin_ctzll(bad | (Mask{1} << len)));
    // Words that may end in a literal: their last letter is "e" or "l".
    // The last byte ends no word unless the input ends there.
    const Mask wordEnds = W & ~(W >> 1) & (atEnd ? all : all >> 1);
    const bool cassa = sh_.cassa;
    for (Mask m = wordEnds & (cassa ? E | El : El) & ((Mask{1} << end) - 1); m != 0; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      bool literal;
      if ((E >> k) & 1U) {
        // "true" or "false" (with the Cassandra dialect only).
        literal = k < 4 || equals4Folded(in + k - 3, "true") ||
                  ((in[k - 4] | 0x20) == 'f' && equals4Folded(in + k - 3, "alse"));
      } else if (cassa) {
        literal = k < 4 || equals4Folded(in + k - 3, "null");
      } else {
        // "=null" or "= null": what precedes the word is seen only from
        // its sixth byte on.
        literal = k < 5;
      }
      if (literal) {
        end = static_cast<unsigned>(k);
        break;
      }
    }
    // A hex letter after "_" starts a hex run when hex letters and then a
    // digit follow.
    for (Mask m = (U << 1) & L & ((Mask{1} << end) - 1); m != 0; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      if (isHexLetter(in[k]) &&
          hexLookahead(std::string_view(in + k, static_cast<std::size_t>(bound - i - k)))) {
        end = static_cast<unsigned>(k);
        break;
      }
    }
    // Never end inside a word, nor right after one: leave out the word
    // that holds or touches the end.
    const auto ulen = static_cast<unsigned>(len);
    unsigned last = ulen;  // the word byte at or before the end, if any
    if (end < ulen && ((W >> end) & 1U) != 0) {
      last = end;
    } else if (end > 0 && ((W >> (end - 1)) & 1U) != 0 && !(end == ulen && atEnd)) {
      last = end - 1;
    }
    if (last < ulen) {
      const Mask starts = W & ~(W << 1) & ((Mask{2} << last) - 1);
      end = static_cast<unsigned>(63 - __builtin_clzll(starts));
    }
    if (end == 0) return 0;
    // Letters lower-cased and whitespace as " ", written over the first
    // `end` bytes at j; the rest keep theirs.
    char* out = buf + j - off;
    if constexpr (N >= 32) {
      blocks[0].Store(out, 0, std::min(static_cast<int>(end), 16));
      if (end > 16) blocks[1].Store(out + 16, 0, std::min(static_cast<int>(end) - 16, 16));
      if constexpr (N == 48) {
        if (end > 32) blocks[2].Store(out + 32, 0, static_cast<int>(end) - 32);
      }
    } else {
      blocks[0].Store(out, off, off + static_cast<int>(end));
    }
    return end;
  }
#endif

  // The main loop. The tokens of ordinary queries (words, whitespace, plain
  // punctuation, numbers, string literals, "." and comparison operators)
  // are handled here on local copies of the positions, which the compiler
  // keeps in registers: the output bytes it writes could otherwise alias
  // them. Every other token, and every token the options give a rule of its
  // own, goes to Step with the positions stored back. Each case here does
  // exactly what Step would do for its token.
  void Loop() {
    char* const buf = buf_;
    const std::int64_t limit = limit_;
    const std::int64_t bound = bound_;
    const bool plainWords = sh_.plainWords;
    const bool cassa = sh_.cassa;
#if defined(__SSE2__)
    const bool tryPlain = plainWords && limit >= 16;
#endif
    std::int64_t i = i_;
    std::int64_t j = j_;
    while (i < limit) {
      const char b = buf[i];
      const unsigned char k = tok::kTable.k[static_cast<unsigned char>(b)];
#if defined(__SSE2__)
      // Plain text first, 16 bytes at a time: from a word, or from
      // whitespace before one (whitespace before anything else is all the
      // plain text there is).
      if (k <= tok::kSpace && tryPlain &&
          (k != tok::kSpace ||
           (i + 1 < limit && tok::kTable.k[static_cast<unsigned char>(buf[i + 1])] <= tok::kWordB)) &&
          (j == 0 || buf[j - 1] != '(') && (i == 0 || buf[i - 1] != '_')) {
        const std::int64_t n = limit - i >= 48   ? PlainText<48>(buf, i, j, limit, bound)
                               : limit - i >= 32 ? PlainText<32>(buf, i, j, limit, bound)
                               : limit - i >= 16 ? PlainText<16>(buf, i, j, limit, bound)
                                                 : PlainText<16, true>(buf, i, j, limit, bound);
        if (n > 0) {
          i += n;
          j += n;
          continue;
        }
      }
#endif
      if (k <= tok::kWordB) {
        if (!plainWords) goto general;
        if (k != tok::kWord) {
          // b'...' and x'...' literals, and UUIDs.
          if ((k & 1) != 0 && i + 1 < limit && buf[i + 1] == '\'') goto general;
          if (k >= tok::kWordHex && cassa && bound - i >= 36 && buf[i + 8] == '-') goto general;
        }
        // A hex letter right after "_" may start a hex run.
        if (i > 0 && buf[i - 1] == '_') goto general;
        {
          const std::int64_t jStart = j;
          const std::int64_t iStart = i;
          bool whole = true;
          for (;;) {
#if defined(__SSE2__)
            if (bound - i >= 16) {
              const std::int64_t n = lowerLetters16(buf + i, buf + j);
              i += n;
              j += n;
              if (n == 16) continue;
            } else
#endif
            {
              while (i < bound) {
                const char o = tok::kFold.f[static_cast<unsigned char>(buf[i])];
                if (o == 0) break;
                buf[j++] = o;
                ++i;
              }
            }
            if (i >= bound) break;
            if (buf[i] == '_') {
              buf[j++] = '_';
              ++i;
              // A hex letter after "_" may start a hex run.
              if (i < bound && isHexLetter(buf[i])) {
                whole = false;
                break;
              }
              continue;
            }
            // A digit starts a hex run.
            if (isDigit(buf[i])) whole = false;
            break;
          }
          if (!whole) {
            i_ = i;
            j_ = j;
            WordFrom(jStart, iStart);
            i = i_;
            j = j_;
            if (done_) return;
            continue;
          }
          // What WordFrom does after the bytes of a word of letters and "_"
          // (with no stopwords, whose absence makes the run's first word
          // irrelevant).
          const char last = buf[j - 1];
          if (last == 'e') {
            if (cassa) {
              if (j > 5 && equals4(buf + j - 4, "true")) {
                j -= 3;
                buf[j - 1] = '?';
              } else if (j > 4 && buf[j - 5] == 'f' && equals4(buf + j - 4, "alse")) {
                j -= 4;
                buf[j - 1] = '?';
              }
            }
          } else if (last == 'l') {
            j_ = j;
            LiteralWordAtEnd();
            j = j_;
          }
          if (j > limit) {
            j_ = j;
            DropWordPastLimit();
            j = j_;
          }
          if (j - jStart == 6 && jStart > 0 && buf[jStart - 1] == '(' &&
              std::memcmp(buf + jStart, "select", 6) == 0) {
            i_ = i;
            j_ = j;
            Subquery(jStart, iStart);
            i = i_;
            j = j_;
            if (done_) return;
            continue;
          }
          // Whitespace after the word, as the next turn would take it.
          if (i < limit && isWhitespace(buf[i])) {
            if (buf[j - 1] != ' ') buf[j++] = ' ';
            ++i;
            while (i < bound && isWhitespace(buf[i])) ++i;
          }
          continue;
        }
      }
      switch (k) {
        case tok::kSpace:
          if (j > 0 && buf[j - 1] != ' ') buf[j++] = ' ';
          ++i;
          while (i < bound && isWhitespace(buf[i])) ++i;
          continue;
        case tok::kPlain:
          buf[j++] = b;
          ++i;
          continue;
        case tok::kSign:
          // Before a digit or "." a number, before "-" maybe a comment;
          // otherwise copied.
          if (i + 1 < bound && (isDigit(buf[i + 1]) || buf[i + 1] == '.' || buf[i + 1] == '-')) break;
          buf[j++] = b;
          ++i;
          continue;
        case tok::kStar:
          // "*/" ends an executable block.
          if (i + 1 < bound && buf[i + 1] == '/') break;
          buf[j++] = b;
          ++i;
          continue;
        case tok::kSlash:
          // "/*" and "//" start comments.
          if (i + 1 < bound && (buf[i + 1] == '*' || buf[i + 1] == '/')) break;
          buf[j++] = b;
          ++i;
          continue;
        case tok::kDigit: {
          // A decimal integer ended by a byte that is neither a word byte
          // nor "." (or by the bound), as skipNumberLiteral takes it;
          // anything else is left to it.
          {
            std::int64_t p = i + 1;
            while (p < bound && isDigit(buf[p])) ++p;
            if (p == bound || (!isWordByte(buf[p]) && buf[p] != '.')) {
              if (j < limit) buf[j++] = '?';
              i = p;
              continue;
            }
          }
          const std::size_t n = skipNumberLiteral(
              std::string_view(buf + i, static_cast<std::size_t>(bound - i)),
              std::string_view(buf, static_cast<std::size_t>(j)));
          if (n == 0) break;  // a word that starts with digits
          if (j < limit) buf[j++] = '?';
          i += static_cast<std::int64_t>(n);
          continue;
        }
        case tok::kQuote:
          i += static_cast<std::int64_t>(
              skipStringliteral(std::string_view(buf + i, static_cast<std::size_t>(bound - i)), '\''));
          buf[j++] = '?';
          continue;
        case tok::kDot:
          // ".5" may be a number; in an executable block "." is plain.
          if (inExecutable_ || (i + 1 < bound && isDigit(buf[i + 1]))) break;
          if (j > 0 && buf[j - 1] == ' ') {
            buf[j - 1] = '.';
          } else {
            buf[j++] = '.';
          }
          ++i;
          while (i < limit && isWhitespace(buf[i])) ++i;
          continue;
        case tok::kCompare:
          buf[j++] = b;
          ++i;
          if (j >= 2 && buf[j - 2] == ' ') {
            buf[j - 2] = b;
            --j;
          }
          while (i < bound && isWhitespace(buf[i])) ++i;
          continue;
        default:
          break;
      }
    general:
      i_ = i;
      j_ = j;
      Step();
      i = i_;
      j = j_;
      if (done_) return;
    }
    i_ = i;
    j_ = j;
  }

  // One token from i, by the class of its first byte. Letters and digits
  // come first: most tokens are words.
  void Step() {
    const char b = buf_[i_];
    const unsigned char c = cls::of(b);
    if ((c & cls::kLetter) != 0) {
      LetterToken(b);
    } else if ((c & cls::kDigit) != 0) {
      DigitToken();
    } else if ((c & cls::kWhitespace) != 0) {
      putSpace();
      i_ += static_cast<std::int64_t>(skipWhitespace(in(i_)));
    } else {
      OtherToken(b, c);
    }
  }

  // A word, or a bit or hex string literal: "b'0101'", "X'AB'".
  void LetterToken(char b) {
    if (((b | 0x20) == 'b' || (b | 0x20) == 'x') && i_ + 1 < limit_ && buf_[i_ + 1] == '\'') {
      StringLiteral(i_ + 1);
      return;
    }
    Word();
  }

  // A number, or a word that starts with digits ("5col").
  void DigitToken() {
    if (std::size_t n = skipNumberLiteral(in(i_), out()); n > 0) {
      Number(n);
      return;
    }
    Word();
  }

  // Everything that is neither a letter, a digit nor whitespace: comments,
  // string literals, numbers that start with "+", "-" or ".", the "." of a
  // name, and punctuation.
  void OtherToken(char b, unsigned char c) {
    if (i_ + 1 < limit_ && CommentToken(b, buf_[i_ + 1])) return;
    if (b == '\'') {
      StringLiteral(i_);
      return;
    }
    if ((c & cls::kNumberStart) != 0) {
      if (std::size_t n = skipNumberLiteral(in(i_), out()); n > 0) {
        if ((b == '-' || b == '+') && keepsSign()) put(b);
        Number(n);
        return;
      }
    }
    if (b == '.' && !inExecutable_) {
      Dot();
      return;
    }
    Punctuation(b);
  }

  // "/*", "*/", "--" followed by whitespace and (Cassandra) "//", where the
  // second byte nb is below the limit; false for anything else.
  bool CommentToken(char b, char nb) {
    if (b == '/' && nb == '*') {
      BlockCommentToken();
    } else if (b == '*' && nb == '/') {
      put('*');
      put('/');
      i_ += 2;
      inExecutable_ = false;
    } else if ((b == '-' && nb == '-' && (i_ + 2 >= limit_ || isWhitespace(buf_[i_ + 2]))) ||
               (sh_.cassa && b == '/' && nb == '/')) {
      // A line comment ("--" only with whitespace after it: "a--c" is no
      // comment), dropped up to its line feed; at the limit it ends the run.
      if (i_ + 2 >= limit_) {
        endReadingAll();
      } else {
        skipLineComment(i_ + 2);
      }
    } else {
      return false;
    }
    return true;
  }

  // "/*" at i: a block comment, or "/*!" that opens an executable block,
  // whose content is digested like the rest.
  void BlockCommentToken() {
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
  }

  // The string literal whose opening quote is at p becomes "?".
  void StringLiteral(std::int64_t p) {
    std::size_t n = skipStringliteral(in(p), '\'');
    put('?');
    i_ = p + static_cast<std::int64_t>(n);
  }

  // The number of n bytes at i becomes "?" (room permitting).
  void Number(std::size_t n) {
    if (j_ < limit_) put('?');
    i_ += static_cast<std::int64_t>(n);
  }

  // Whether the sign of a number is written: after "?", "_", a lower-case
  // letter, or "? ".
  bool keepsSign() const {
    if (j_ == 0) return false;
    const char last = buf_[j_ - 1];
    if (last == '?' || last == '_' || isLower(last)) return true;
    return j_ > 1 && buf_[j_ - 2] == '?' && last == ' ';
  }

  // "." joins a name to what follows, without the whitespace around it.
  void Dot() {
    if (j_ > 0 && buf_[j_ - 1] == ' ') {
      buf_[j_ - 1] = '.';
    } else {
      put('.');
    }
    ++i_;
    while (i_ < limit_ && isWhitespace(buf_[i_])) ++i_;
  }

  // Any other byte is copied; brackets and comparison operators then have
  // rules of their own.
  void Punctuation(char b) {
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

  // A word from i (its first byte is a letter or a digit).
  void Word() {
    const std::int64_t jStart = j_;
    const std::int64_t iStart = i_;
    if (CollapsiblePrefix()) return;
    if (sh_.cassa) Uuid();
    WordFrom(jStart, iStart);
  }

  // The rest of the word that started at iStart (output from jStart), from
  // i on.
  void WordFrom(std::int64_t jStart, std::int64_t iStart) {
    WordBody();
    LiteralWordAtEnd();
    if (j_ > limit_) DropWordPastLimit();
    if (isStopword(jStart)) {
      endAborted();
      return;
    }
    if (j_ - jStart == 6 && jStart > 0 && std::memcmp(buf_ + jStart - 1, "(select", 7) == 0) {
      Subquery(jStart, iStart);
      if (done_) return;
    }
    firstWord_ = false;
  }

  // A collapsible prefix at i is written as configured and the rest of its
  // word as one "?". Such a word does not count as the run's first word.
  bool CollapsiblePrefix() {
    for (const std::string& prefix : sh_.prefixes) {
      auto len = static_cast<std::int64_t>(prefix.size());
      if (i_ + len < limit_ && equalsIgnoreCase(buf_ + i_, prefix)) {
        std::memcpy(buf_ + j_, prefix.data(), prefix.size());
        j_ += len;
        auto w = static_cast<std::int64_t>(skipWord(in(i_ + len)));
        if (w > 0) put('?');
        i_ += len + w;
        return true;
      }
    }
    return false;
  }

  // A UUID at i becomes "?"; word bytes right after it stay in the word.
  void Uuid() {
    // A UUID takes 36 bytes with "-" at offset 8.
    if (bound_ - i_ >= 36 && buf_[i_ + 8] == '-' && isHexDigit(buf_[i_])) {
      if (auto [n, isUuid] = skipHexOrUuidLiteral(in(i_)); isUuid) {
        put('?');
        i_ += static_cast<std::int64_t>(n);
      }
    }
  }

  // The bytes of a word up to the look-ahead bound: letters lower-cased,
  // "_" kept, and a hex run that holds a decimal digit becomes one "?",
  // together with the hex letters right before it in the output.
  void WordBody() {
    for (;;) {
      // The common bytes first, in a tight loop: letters (lower-cased) and
      // "_", except a hex letter right after "_", which may start a hex run.
      std::int64_t i = i_, j = j_;
      char* const buf = buf_;
      while (i < bound_) {
        const char b = buf[i];
        const unsigned char c = cls::of(b);
        if ((c & (cls::kLetter | cls::kUnderscore)) == 0) break;
        if ((c & cls::kHexLetter) != 0 && i > 0 && buf[i - 1] == '_') break;
        buf[j++] = (c & cls::kUpper) != 0 ? static_cast<char>(b - 'A' + 'a') : b;
        ++i;
      }
      i_ = i;
      j_ = j;
      if (i_ >= bound_) return;
      // A digit, a byte that ends the word, or a hex letter after "_".
      const char b = buf_[i_];
      const unsigned char c = cls::of(b);
      if ((c & cls::kDigit) != 0 ||
          ((c & cls::kHexLetter) != 0 && i_ > 0 && buf_[i_ - 1] == '_' && hexLookahead(in(i_)))) {
        auto h = static_cast<std::int64_t>(skipHexLiteral(in(i_)));
        auto s = static_cast<std::int64_t>(skipHexLiteralSuffix(out()));
        if (s > 1 || h > 1 || (s == 1 && buf_[j_ - 1] == '?')) j_ -= s;
        put('?');
        i_ += h;
      } else if ((c & cls::kLetter) != 0) {
        put(toLower(b));
        ++i_;
      } else {
        return;
      }
    }
  }

  // true, false and null (and "=null") at the end of the output become "?".
  void LiteralWordAtEnd() {
    const char last = j_ > 0 ? buf_[j_ - 1] : '\0';
    if (last != 'l' && last != 'e') return;  // none of them can end here
    if (j_ > 5 && (endsWith("=null") || endsWith("= null") ||
                   (sh_.cassa && (endsWith("true") || endsWith("null"))))) {
      j_ -= 3;
      buf_[j_ - 1] = '?';
    } else if (j_ > 4 && sh_.cassa && endsWith("false")) {
      j_ -= 4;
      buf_[j_ - 1] = '?';
    }
  }

  // A word whose output passes the limit is removed with the byte before
  // it; the first output byte always stays.
  void DropWordPastLimit() {
    while (j_ > 1) {
      --j_;
      const char c = buf_[j_];
      if (!(isLower(c) || c == '_' || c == '?')) break;
    }
  }

  // The word written from jStart is a stopword that ends the run (never the
  // top-level run's first word).
  bool isStopword(std::int64_t jStart) const {
    return j_ > jStart && jStart > 0 && (isSub_ || !firstWord_) && !sh_.stopwords.empty() &&
           sh_.stopwords.find(std::string_view(buf_ + jStart, static_cast<std::size_t>(j_ - jStart))) !=
               sh_.stopwords.end();
  }

  // "(select": digest the subquery by a run of its own and put its digest in
  // place of the word.
  void Subquery(std::int64_t jStart, std::int64_t iStart) {
    if (depth_ >= kMaxSubqueryDepth) {
      j_ = jStart;
      endCut();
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
    if (r.aborted) endAborted();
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

  // "in (" or "in(" was just written: the values of the list become one
  // "?" and its words are copied as written; "select" before any value
  // starts a subquery.
  void InList() {
    open_.push(j_);
    bool empty = true;
    std::int64_t p = i_;
    while (p < limit_) {
      const std::int64_t k = p + static_cast<std::int64_t>(skipWhitespace(in(p)));
      if (k >= limit_) {
        p = k;
        break;
      }
      if (isLetter(buf_[k])) {
        std::int64_t w = 0;
        while (k + w < limit_ && isWordByte(buf_[k + w])) ++w;
        if (k + w < limit_ && empty && w == 6 && equalsIgnoreCase(buf_ + k, "select")) {
          InListSubquery(k);
          return;
        }
        InListWord(k, w, empty);
        p = k + w;
        continue;
      }
      const std::int64_t n = InListItem(k, empty);
      if (n == 0) {
        p = k;
        break;
      }
      p = k + n;
    }
    // The list ends at p: a ")" there closes it, anything else is left to
    // the main loop.
    if (!empty && j_ < limit_) put('?');
    if (p < limit_ && buf_[p] == ')') {
      put(')');
      i_ = p + 1;
      RepeatedGroup();
    } else {
      i_ = p;
    }
  }

  // A word of w bytes at k inside an IN list: "null" is a value, any other
  // word is copied as written.
  void InListWord(std::int64_t k, std::int64_t w, bool& empty) {
    if (w == 4 && equalsIgnoreCase(buf_ + k, "null")) {
      empty = false;
      return;
    }
    std::memmove(buf_ + j_, buf_ + k, static_cast<std::size_t>(w));
    j_ += w;
  }

  // The block comment, value or separator at k inside an IN list: its
  // length, or 0 for a byte that ends the list. Everything but a comment
  // counts as a value.
  std::int64_t InListItem(std::int64_t k, bool& empty) {
    const char c = buf_[k];
    if (c == '/' && k + 1 < limit_ && buf_[k + 1] == '*') {
      return static_cast<std::int64_t>(blockComment(k).consumed);
    }
    std::size_t n = skipNumberLiteral(in(k), out());
    if (n == 0) {
      if (c == '\'') {
        n = skipStringliteral(in(k), '\'');
      } else if (c == '"') {
        n = skipStringliteral(in(k), '"', '\'');
      } else if (c == '?' || c == ',') {
        n = 1;
      } else {
        return 0;
      }
    }
    empty = false;
    return static_cast<std::int64_t>(n);
  }

  // The subquery at k that opens an IN list: its digest and ")" are written
  // when they fit, and the list ends after its closing parenthesis.
  void InListSubquery(std::int64_t k) {
    if (depth_ >= kMaxSubqueryDepth) {
      endCut();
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
    if (r.aborted) endAborted();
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
        endCut();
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

// Bytes that continue a verb: lower-case letters and "_".
struct VerbBytes {
  bool v[256] = {};
  constexpr VerbBytes() {
    for (int b = 'a'; b <= 'z'; ++b) v[b] = true;
    v[static_cast<unsigned char>('_')] = true;
  }
};
constexpr VerbBytes kVerbBytes{};

// The verb of a digest as a view of it (getVerb).
std::string_view verbOf(std::string_view digest) {
  std::size_t p = 0;
  const std::size_t n = digest.size();
  while (p < n) {
    const char c = digest[p];
    if (isLower(c)) {
      // The usual case: the digest starts with its verb.
      const std::size_t start = p;
      ++p;
#if defined(__SSE2__)
      while (n - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest.data() + p));
        const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('a' - 1)),
                                            _mm_cmplt_epi8(x, _mm_set1_epi8('z' + 1)));
        const auto m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(lower, _mm_cmpeq_epi8(x, _mm_set1_epi8('_')))));
        const int run = __builtin_ctz(~m);
        p += static_cast<std::size_t>(run);
        if (run < 16) break;
      }
#endif
      while (p < n && kVerbBytes.v[static_cast<unsigned char>(digest[p])]) ++p;
      if (p < n && static_cast<unsigned char>(digest[p]) >= 0x7F) return {};
      return digest.substr(start, p - start);
    }
    if (c == '/' && n - p >= 3 && digest[p + 1] == '*' && digest[p + 2] == '!') {
      std::size_t end = digest.find("*/", p + 3);
      if (end == std::string_view::npos) return {};
      p = end + 2;
      continue;
    }
    if (isWhitespace(c)) {
      while (p < n && isWhitespace(digest[p])) ++p;
      continue;
    }
    if (c == '(') {
      ++p;
      continue;
    }
    // Any other byte: no verb.
    return {};
  }
  return {};
}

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
  Shared sh{flags,     (flags & kCassa) != 0, separator,   split,
            maxLen,    prefixes,              stopwords,   blacklist,
            result.tags, comments,            prefixes.empty() && stopwords.empty()};
  Run top(sh, data, n, false, 0);
  RunResult r = top.Go();
  result.digest = std::string_view(data, static_cast<std::size_t>(r.length));
  if (sh.cut) result.truncated = true;
  if ((flags & kCaptureComments) != 0 && !comments.empty()) {
    comments += "*/";
    result.comments = std::move(comments);
  }
  result.verb.assign(verbOf(result.digest));
  return result;
}

}  // namespace

Result Digest(std::span<char> query, SqlDigestFlags flags, std::span<const std::string> tagParams) {
  return digestImpl(query.data(), query.size(), flags, tagParams, maxDigestLen, TagDelimiters,
                    collapsibleIdPrefix, digestingStopwords, blacklistedTags);
}

Result Digest(std::span<std::uint8_t> query, SqlDigestFlags flags,
              std::span<const std::string> tagParams) {
  return Digest(std::span<char>(reinterpret_cast<char*>(query.data()), query.size()), flags,
                tagParams);
}

Result DigestWith(const Options& options, std::span<char> query, SqlDigestFlags flags,
                  std::span<const std::string> tagParams) {
  return digestImpl(query.data(), query.size(), flags, tagParams, options.maxDigestLen,
                    options.tagDelimiters, options.collapsibleIdPrefix, options.stopwords,
                    options.blacklistedTags);
}

std::string getVerb(std::string_view digest) { return std::string(verbOf(digest)); }

}  // namespace qx::digest
