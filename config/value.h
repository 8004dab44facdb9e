// Option values: the typed kinds an option can be bound to, each with a text
// parser and a text form. Parsers follow Go's strconv and time grammars, so
// that operators' existing configurations keep their meaning.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/error.h"

namespace qx::config {

// One option value: set from text (answering an error) and text form.
class Value {
 public:
  virtual ~Value() = default;
  virtual rt::Error Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // Bool options may stand alone on the command line.
  virtual bool IsBoolFlag() const { return false; }
};

// ---- number parsing with Go's strconv rules ---------------------------------------

enum class NumErr { kNone, kSyntax, kRange };

struct UintResult {
  uint64_t value = 0;  // the limit on a range error, 0 on a syntax error
  NumErr err = NumErr::kNone;
};
struct IntResult {
  int64_t value = 0;
  NumErr err = NumErr::kNone;
};

// strconv.ParseUint(s, base, 64); base 0 takes "0x"/"0X" as hexadecimal and a
// leading 0 as octal.
UintResult ParseUint(std::string_view s, int base);
// strconv.ParseInt(s, 0, 64): an optional sign, then as ParseUint with base 0.
IntResult ParseInt(std::string_view s);

// The text of Go's *strconv.NumError: `strconv.ParseUint: parsing "x": invalid syntax`.
std::string NumErrorText(const char* func, std::string_view input, NumErr e);

// time.ParseDuration: "300ms", "-1.5h", "1h30m", "0". Fails on a missing or
// unknown unit and on overflow.
std::optional<int64_t> ParseDuration(std::string_view s);

// ---- the built-in kinds, bound to the caller's variable ---------------------------

// Bool: 1 t T TRUE true True / 0 f F FALSE false False.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  rt::Error Set(const std::string& text) override;
  std::string String() const override;
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

class Int64Value : public Value {
 public:
  explicit Int64Value(int64_t* p) : p_(p) {}
  rt::Error Set(const std::string& text) override;
  std::string String() const override;

 private:
  int64_t* p_;
};

class Uint64Value : public Value {
 public:
  explicit Uint64Value(uint64_t* p) : p_(p) {}
  rt::Error Set(const std::string& text) override;
  std::string String() const override;

 private:
  uint64_t* p_;
};

class Float64Value : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  rt::Error Set(const std::string& text) override;
  std::string String() const override;

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  rt::Error Set(const std::string& text) override;
  std::string String() const override;

 private:
  std::chrono::nanoseconds* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  rt::Error Set(const std::string& text) override;
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// A list option: the text is cut at every comma, empty pieces dropped, nothing
// trimmed. The list is replaced even when it comes out empty ("empty list").
class StringSlice : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items(items) {}
  explicit StringSlice(std::vector<std::string> items) : items(std::move(items)) {}
  rt::Error Set(const std::string& text) override;
  std::string String() const override;

  std::vector<std::string> items;
};

// One of a fixed set of values, case-sensitive ("value not allowed" otherwise).
class StringChoose : public Value {
 public:
  StringChoose() = default;
  rt::Error Set(const std::string& text) override;
  std::string String() const override { return choice_; }
  const std::string& choice() const { return choice_; }

 private:
  friend StringChoose NewStringChoose(std::string first, std::vector<std::string> others);
  std::set<std::string> options_;
  std::string choice_;
};

// A choice whose allowed values are `first` and `others`, currently `first`.
StringChoose NewStringChoose(std::string first, std::vector<std::string> others);

// The program version; its text form is itself.
struct Version {
  std::string text;
  const std::string& String() const { return text; }
};

}  // namespace qx::config
