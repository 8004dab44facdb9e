// Go's fmt rules for the agent's texts. Messages keep the Go format strings
// they are known by ("%s version %s exiting main") and are formatted here, so
// that every log line, metric name and error text reads as operators expect.
//
// Operands become Arg values that mirror Go's kinds: the verb, the flags and
// the kind decide the text exactly as Go's fmt does, including its error forms
// ("%!d(string=x)", "%!d(MISSING)", "%!(EXTRA int=1)"). One departure: a
// width or precision written in the format above 1e6 gives "%!(BADWIDTH)" or
// "%!(BADPREC)" and is not applied, as Go does for a '*' operand that large
// (Go would pad to a written one of up to about 1e7).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/netaddr/ip.h"

namespace qx::gofmt {

// Go's time.Duration: nanoseconds, printed as "1m0s", "1.5s", "100ms".
struct Duration {
  int64_t ns = 0;
};
std::string DurationString(int64_t ns);

// An IP address as Go's net.IP prints it: IPv4 (and IPv4-mapped IPv6) dotted,
// IPv6 in its shortest form with "::"; other lengths as "?" and hex; no
// address as "<nil>".
using IP = netaddr::IP;
std::string IPString(std::span<const uint8_t> bytes);

// One operand of Sprintf and friends.
class Arg {
 public:
  enum class Kind {
    kNil,       // Go's untyped nil (an empty optional, a null pointer)
    kBool,
    kInt,       // signed integer kinds
    kUint,      // unsigned integer kinds
    kFloat,     // float32 (bits 32) or float64
    kString,
    kBytes,     // []byte
    kDuration,  // time.Duration: an int64 with a String method
    kList,      // a slice; elements are printed one by one
    kMap,       // printed sorted by key
    kStringer,  // a string-kind value with a String method
    kError,     // an error made by errors.New
    kIP,        // net.IP: a byte slice with a String method
    kStruct,    // a struct with named fields
  };

  Arg() : kind_(Kind::kNil) {}
  static Arg Nil() { return Arg(); }
  static Arg Bool(bool b);
  static Arg Int(int64_t v, int bits = 64, const char* type = "int");
  static Arg Uint(uint64_t v, int bits = 64, const char* type = "uint");
  static Arg Float(double v, int bits = 64);
  static Arg String(std::string s);
  static Arg Bytes(std::vector<uint8_t> b);
  static Arg Dur(int64_t ns);
  // `type` is the Go type shown by %T and %#v ("[]string").
  static Arg List(std::vector<Arg> items, std::string type = "[]interface {}");
  static Arg Map(std::vector<std::pair<Arg, Arg>> entries, std::string type = "map[interface {}]interface {}");
  // A value with a String() method: %s, %v, %x, %X and %q use the text; other
  // verbs and %#v see the text as the underlying string value, so %d prints
  // Go's "%!d(type=text)".
  static Arg Stringer(std::string text, const char* type = "stringer");
  static Arg Error(std::string text);
  static Arg IP(std::vector<uint8_t> bytes);
  // %v prints "{1 x}", %+v "{A:1 B:x}", %#v "pkg.T{A:1, B:\"x\"}".
  static Arg Struct(std::string type, std::vector<std::pair<std::string, Arg>> fields);

  Kind kind() const { return kind_; }
  bool b() const { return b_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  int bits() const { return bits_; }
  // Text of strings, stringers and errors; the bytes of byte slices and IPs.
  const std::string& s() const { return s_; }
  // Go's name of the type, as %T prints it.
  const char* type() const { return type_.c_str(); }
  const std::vector<Arg>& items() const { return items_; }
  const std::vector<std::pair<Arg, Arg>>& entries() const { return entries_; }
  const std::vector<std::pair<std::string, Arg>>& fields() const { return fields_; }
  // Whether Sprint treats the operand as a string (no space added next to it).
  // A Stringer is not one: most Go types with a String method are numbers.
  bool is_stringish() const { return kind_ == Kind::kString; }

 private:
  Kind kind_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  int bits_ = 64;
  std::string type_;
  std::string s_;
  std::vector<Arg> items_;
  std::vector<std::pair<Arg, Arg>> entries_;
  std::vector<std::pair<std::string, Arg>> fields_;
};

// ---- conversions from C++ values -------------------------------------------------
// A package can print its own types by declaring `Arg ToArg(const T&)` in the
// type's namespace (found by argument-dependent lookup).

template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};

template <class T, class = void>
struct HasError : std::false_type {};
template <class T>
struct HasError<T, std::void_t<decltype(std::declval<const T&>().Error())>> : std::true_type {};

inline Arg ToArg(const Arg& a) { return a; }
inline Arg ToArg(bool v) { return Arg::Bool(v); }
inline Arg ToArg(char v) { return Arg::Int(v, 8, "int8"); }
inline Arg ToArg(signed char v) { return Arg::Int(v, 8, "int8"); }
inline Arg ToArg(unsigned char v) { return Arg::Uint(v, 8, "uint8"); }
inline Arg ToArg(short v) { return Arg::Int(v, 16, "int16"); }
inline Arg ToArg(unsigned short v) { return Arg::Uint(v, 16, "uint16"); }
inline Arg ToArg(int v) { return Arg::Int(v, 32, "int"); }
inline Arg ToArg(unsigned v) { return Arg::Uint(v, 32, "uint32"); }
inline Arg ToArg(long v) { return Arg::Int(v, 64, "int64"); }
inline Arg ToArg(unsigned long v) { return Arg::Uint(v, 64, "uint64"); }
inline Arg ToArg(long long v) { return Arg::Int(v, 64, "int64"); }
inline Arg ToArg(unsigned long long v) { return Arg::Uint(v, 64, "uint64"); }
inline Arg ToArg(float v) { return Arg::Float(v, 32); }
inline Arg ToArg(double v) { return Arg::Float(v, 64); }
inline Arg ToArg(const char* v) { return v ? Arg::String(v) : Arg::Nil(); }
inline Arg ToArg(const std::string& v) { return Arg::String(v); }
inline Arg ToArg(std::string_view v) { return Arg::String(std::string(v)); }
inline Arg ToArg(std::nullptr_t) { return Arg::Nil(); }
inline Arg ToArg(Duration d) { return Arg::Dur(d.ns); }
inline Arg ToArg(const IP& ip) { return Arg::IP(ip.bytes); }
inline Arg ToArg(const std::vector<uint8_t>& b) { return Arg::Bytes(b); }
inline Arg ToArg(std::span<const uint8_t> b) { return Arg::Bytes(std::vector<uint8_t>(b.begin(), b.end())); }
inline Arg ToArg(const std::exception& e) { return Arg::Error(e.what()); }

template <class T>
Arg ToArg(const T& v)
  requires HasString<T>::value
{
  return Arg::Stringer(std::string(v.String()), "stringer");
}
template <class T>
Arg ToArg(const T& v)
  requires(HasError<T>::value && !HasString<T>::value)
{
  return Arg::Error(std::string(v.Error()));
}
template <class T>
Arg ToArg(const T& v)
  requires std::is_enum_v<T>
{
  return ToArg(static_cast<std::underlying_type_t<T>>(v));
}

template <class T>
Arg ToArg(const std::optional<T>& v);
template <class T>
Arg ToArg(const std::shared_ptr<T>& v);
template <class T>
Arg ToArg(const std::vector<T>& v);
template <class K, class V, class C>
Arg ToArg(const std::map<K, V, C>& m);

namespace detail {
// Go's name of the type a C++ type converts to, for %T and %#v of containers.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, Arg>) {
    return "interface {}";
  } else if constexpr (std::is_default_constructible_v<T>) {
    return ToArg(T{}).type();
  } else {
    return "interface {}";
  }
}
}  // namespace detail

template <class T>
Arg ToArg(const std::optional<T>& v) {
  return v ? ToArg(*v) : Arg::Nil();
}
template <class T>
Arg ToArg(const std::shared_ptr<T>& v) {
  return v ? ToArg(*v) : Arg::Nil();
}
template <class T>
Arg ToArg(const std::vector<T>& v) {
  std::vector<Arg> items;
  items.reserve(v.size());
  for (const auto& x : v) items.push_back(ToArg(x));
  return Arg::List(std::move(items), "[]" + detail::TypeName<T>());
}
template <class K, class V, class C>
Arg ToArg(const std::map<K, V, C>& m) {
  std::vector<std::pair<Arg, Arg>> e;
  for (const auto& [k, v] : m) e.emplace_back(ToArg(k), ToArg(v));
  return Arg::Map(std::move(e), "map[" + detail::TypeName<K>() + "]" + detail::TypeName<V>());
}

// ---- formatting ------------------------------------------------------------------

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args);
std::string SprintArgs(const std::vector<Arg>& args);
std::string SprintlnArgs(const std::vector<Arg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, std::vector<Arg>{ToArg(args)...});
}
// Go's fmt.Sprint: operands' %v forms, a space between two operands when
// neither is a string.
template <class... A>
std::string Sprint(const A&... args) {
  return SprintArgs(std::vector<Arg>{ToArg(args)...});
}
// Go's fmt.Sprintln: spaces between all operands, then a newline.
template <class... A>
std::string Sprintln(const A&... args) {
  return SprintlnArgs(std::vector<Arg>{ToArg(args)...});
}

// Go's strconv.Quote: double quotes, Go escapes for control characters,
// invalid UTF-8 and runes that are not printable.
std::string Quote(std::string_view s);
// s with what Go's %q would escape in it escaped as %q escapes it, and
// nothing else: control characters (\n, \r, \t, \x1b, ...), bytes that are
// not UTF-8 (\xff) and runes that are not printable (\u2028); backslashes,
// quotes and printable runes stay as they are. Outside text written where a
// line-oriented reader or a terminal would act on those bytes.
std::string EscapeUnprintable(std::string_view s);
// Longest part of an outside text (one from traffic) that a log line shows.
inline constexpr size_t kLoggedTextMax = 256;
// EscapeUnprintable of at most the first max bytes of s (cut before a
// character that does not fit whole), followed by "..." when s is longer:
// a text from traffic in a log line, one line however it was forged and
// short however long it was sent.
std::string EscapeShort(std::string_view s, size_t max = kLoggedTextMax);
// Quote of at most the first max bytes of s, followed by "..." when s is
// longer: an outside value shown in a log line, however long it is.
std::string QuoteShort(std::string_view s, size_t max = 64);
// Go's strconv.FormatFloat: fmt is one of 'e' 'E' 'f' 'g' 'G' 'b' 'x' 'X';
// prec < 0 gives the shortest text that reads back exactly as a float of
// `bits` (32 or 64) bits.
std::string FormatFloat(double v, char fmt, int prec, int bits);

}  // namespace qx::gofmt
