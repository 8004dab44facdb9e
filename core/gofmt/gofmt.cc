/*
 * Builds the tagged Arg values that the formatting entry points take, then runs a Printer over
 * them. Each constructor sets kind_ and the matching payload field, and records a type name
 * written as in Go in type_. Byte slices and IP addresses are stored byte for byte in the string
 * field s_. Each entry point makes a fresh Printer, lets DoPrintf, DoPrint or DoPrintln fill its
 * buf, and moves that buffer out as the result.
 */
#include "core/gofmt/gofmt.h"

#include "core/gofmt/printer.h"

namespace qx::gofmt {

using internal::Printer;

// ---- Arg constructors ---------------------------------------------------------------

Arg Arg::Bool(bool b) {
  Arg a;
  a.kind_ = Kind::kBool;
  a.b_ = b;
  a.type_ = "bool";
  return a;
}
Arg Arg::Int(int64_t v, int bits, const char* type) {
  Arg a;
  a.kind_ = Kind::kInt;
  a.i_ = v;
  a.bits_ = bits;
  a.type_ = type;
  return a;
}
Arg Arg::Uint(uint64_t v, int bits, const char* type) {
  Arg a;
  a.kind_ = Kind::kUint;
  a.u_ = v;
  a.bits_ = bits;
  a.type_ = type;
  return a;
}
Arg Arg::Float(double v, int bits) {
  Arg a;
  a.kind_ = Kind::kFloat;
  // A 32-bit value is rounded to float here, so the stored double is exactly the float. Any bit
  // size other than 32 counts as 64.
  a.f_ = bits == 32 ? static_cast<double>(static_cast<float>(v)) : v;
  a.bits_ = bits == 32 ? 32 : 64;
  a.type_ = a.bits_ == 32 ? "float32" : "float64";
  return a;
}
Arg Arg::String(std::string s) {
  Arg a;
  a.kind_ = Kind::kString;
  a.s_ = std::move(s);
  a.type_ = "string";
  return a;
}
Arg Arg::Bytes(std::vector<uint8_t> b) {
  Arg a;
  a.kind_ = Kind::kBytes;
  a.s_.assign(b.begin(), b.end());
  a.type_ = "[]uint8";
  return a;
}
// A duration is kept as a count of nanoseconds in i_, and its bits_ is left unset.
Arg Arg::Dur(int64_t ns) {
  Arg a;
  a.kind_ = Kind::kDuration;
  a.i_ = ns;
  a.type_ = "time.Duration";
  return a;
}
Arg Arg::List(std::vector<Arg> items, std::string type) {
  Arg a;
  a.kind_ = Kind::kList;
  a.items_ = std::move(items);
  a.type_ = std::move(type);
  return a;
}
Arg Arg::Map(std::vector<std::pair<Arg, Arg>> entries, std::string type) {
  Arg a;
  a.kind_ = Kind::kMap;
  a.entries_ = std::move(entries);
  a.type_ = std::move(type);
  return a;
}
Arg Arg::Stringer(std::string text, const char* type) {
  Arg a;
  a.kind_ = Kind::kStringer;
  a.s_ = std::move(text);
  a.type_ = type;
  return a;
}
Arg Arg::Error(std::string text) {
  Arg a;
  a.kind_ = Kind::kError;
  a.s_ = std::move(text);
  // Every error argument reports this same type name, whatever produced the text.
  a.type_ = "*errors.errorString";
  return a;
}
Arg Arg::IP(std::vector<uint8_t> bytes) {
  Arg a;
  a.kind_ = Kind::kIP;
  a.s_.assign(bytes.begin(), bytes.end());
  a.type_ = "net.IP";
  return a;
}
Arg Arg::Struct(std::string type, std::vector<std::pair<std::string, Arg>> fields) {
  Arg a;
  a.kind_ = Kind::kStruct;
  a.fields_ = std::move(fields);
  a.type_ = std::move(type);
  return a;
}

// ---- entry points -------------------------------------------------------------------

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args) {
  Printer p;
  // Reserves the format length plus 16 bytes per argument, to cut down on reallocations as
  // arguments are formatted.
  p.buf.reserve(format.size() + 16 * args.size());
  p.DoPrintf(format, args);
  // The Printer is discarded afterwards, so its buffer is moved out rather than copied.
  return std::move(p.buf);
}

std::string SprintArgs(const std::vector<Arg>& args) {
  Printer p;
  p.DoPrint(args);
  return std::move(p.buf);
}

std::string SprintlnArgs(const std::vector<Arg>& args) {
  Printer p;
  p.DoPrintln(args);
  return std::move(p.buf);
}

}  // namespace qx::gofmt
