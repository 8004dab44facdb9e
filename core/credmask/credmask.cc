#include "core/credmask/credmask.h"

#include <cstddef>

namespace qx::credmask {

namespace {

enum class Kind { kWord, kString, kPunct, kEnd };

struct Token {
  Kind kind = Kind::kEnd;
  size_t begin = 0;
  size_t end = 0;
};

bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Case-insensitive comparison with an upper-case ASCII keyword.
bool wordIs(std::string_view text, const Token& t, std::string_view keyword) {
  if (t.kind != Kind::kWord || t.end - t.begin != keyword.size()) return false;
  for (size_t i = 0; i < keyword.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[t.begin + i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(keyword[i])) return false;
  }
  return true;
}

// Splits CQL text into words, string literals ('...' with '' escapes and
// $$...$$), quoted names and single punctuation bytes, skipping blanks and
// the three comment forms (--, //, /* */). Unterminated literals, names and
// comments run to the end of the text. Every byte is looked at once.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Token Next() {
    skipBlanksAndComments();
    Token t;
    t.begin = pos_;
    if (pos_ >= s_.size()) {
      t.kind = Kind::kEnd;
      t.end = pos_;
      return t;
    }
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (isWordByte(c)) {
      while (pos_ < s_.size() && isWordByte(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      t.kind = Kind::kWord;
    } else if (c == '\'') {
      quoted('\'');
      t.kind = Kind::kString;
    } else if (c == '"') {
      quoted('"');
      t.kind = Kind::kPunct;  // a quoted name: never a keyword, never a literal
    } else if (c == '$' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '$') {
      const size_t close = s_.find("$$", pos_ + 2);
      pos_ = close == std::string_view::npos ? s_.size() : close + 2;
      t.kind = Kind::kString;
    } else {
      ++pos_;
      t.kind = Kind::kPunct;
    }
    t.end = pos_;
    return t;
  }

 private:
  // From an opening quote to its closing one; a doubled quote is part of the text.
  void quoted(char q) {
    ++pos_;
    while (pos_ < s_.size()) {
      if (s_[pos_] == q) {
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == q) {
          pos_ += 2;
          continue;
        }
        ++pos_;
        return;
      }
      ++pos_;
    }
  }

  void skipBlanksAndComments() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (isBlank(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if ((c == '-' || c == '/') && pos_ + 1 < s_.size() && s_[pos_ + 1] == c) {
        const size_t eol = s_.find('\n', pos_ + 2);
        pos_ = eol == std::string_view::npos ? s_.size() : eol + 1;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        const size_t close = s_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? s_.size() : close + 2;
      } else {
        return;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Where the scan is within the current statement.
enum class State {
  kStart,          // before the statement's first word
  kVerb,           // after CREATE or ALTER
  kRoleStatement,  // inside CREATE/ALTER ROLE/USER
  kAfterPassword,  // after the word PASSWORD
  kAfterEquals,    // after PASSWORD =
  kOther,          // inside any other statement
};

}  // namespace

std::string MaskCredentials(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text[0, copied) is already in out
  bool masked = false;

  Scanner sc(text);
  State st = State::kStart;
  for (Token t = sc.Next(); t.kind != Kind::kEnd; t = sc.Next()) {
    if (t.kind == Kind::kPunct && t.end - t.begin == 1 && text[t.begin] == ';') {
      st = State::kStart;
      continue;
    }
    switch (st) {
      case State::kStart:
        st = wordIs(text, t, "CREATE") || wordIs(text, t, "ALTER") ? State::kVerb : State::kOther;
        break;
      case State::kVerb:
        st = wordIs(text, t, "ROLE") || wordIs(text, t, "USER") ? State::kRoleStatement : State::kOther;
        break;
      case State::kAfterPassword:
      case State::kAfterEquals:
        if (t.kind == Kind::kString) {
          if (!masked) out.reserve(text.size() + kDollarMask.size());
          masked = true;
          out.append(text.substr(copied, t.begin - copied));
          // The same kind of quotes, so that what follows reads as before.
          out.append(text[t.begin] == '$' ? kDollarMask : kMask);
          copied = t.end;
          st = State::kRoleStatement;
          break;
        }
        if (st == State::kAfterPassword && t.kind == Kind::kPunct && text[t.begin] == '=') {
          st = State::kAfterEquals;
          break;
        }
        st = State::kRoleStatement;
        [[fallthrough]];
      case State::kRoleStatement:
        if (wordIs(text, t, "PASSWORD")) st = State::kAfterPassword;
        break;
      case State::kOther:
        break;
    }
  }
  if (!masked) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace qx::credmask
