/*
 * Chooses the formatting routine for each operand and verb, following Go's fmt rules per kind of
 * value. PrintArg handles a top-level operand: it deals with nil, %T and %p first, then dispatches
 * by kind. PrintValue handles elements of lists, maps, structs and errors, recursing with depth +
 * 1 and trying String or Error text for nested values first. arg_ points at the value being
 * printed so BadVerb can report its type and value. erroring_ turns off method text while a
 * bad-verb report or an error's hidden field is printed.
 */
#include <algorithm>
#include <cmath>
#include <span>

#include "core/gofmt/printer.h"
#include "core/utf8/utf8.h"
#include "core/gofmt/strconv.h"

namespace qx::gofmt::internal {

namespace {

// Text of the operand's String or Error method, if it has one.
const std::string* MethodText(const Arg& a, std::string& tmp) {
  // Stringers and errors carry their text in s(). Durations and IPs compute it into tmp, which
  // must outlive the returned pointer.
  switch (a.kind()) {
    case Arg::Kind::kStringer:
    case Arg::Kind::kError:
      return &a.s();
    case Arg::Kind::kDuration:
      tmp = DurationString(a.i());
      return &tmp;
    case Arg::Kind::kIP:
      tmp = IPString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.s().data()), a.s().size()));
      return &tmp;
    default:
      return nullptr;
  }
}

// Ranks keys of different kinds by enum order, so mixed keys still compare consistently.
int KindRank(Arg::Kind k) { return static_cast<int>(k); }

// Map keys in Go's order: numbers by value (NaN first), strings by bytes,
// false before true.
bool KeyLess(const Arg& p, const Arg& q) {
  using K = Arg::Kind;
  if (p.kind() != q.kind()) return KindRank(p.kind()) < KindRank(q.kind());
  switch (p.kind()) {
    case K::kBool: return !p.b() && q.b();
    case K::kInt: case K::kDuration: return p.i() < q.i();
    case K::kUint: return p.u() < q.u();
    case K::kFloat:
      // NaN sorts before every other float and NaNs compare equal, which keeps a strict weak
      // ordering for the sort.
      if (std::isnan(p.f())) return !std::isnan(q.f());
      if (std::isnan(q.f())) return false;
      return p.f() < q.f();
    default: return p.s() < q.s();
  }
}

}  // namespace

// Writes, for example, "%!d(string=hi)", printing the operand with %v.
void Printer::BadVerb(uint32_t verb) {
  // While set, HandleMethods declines, so a Stringer's value is shown instead of being replaced by
  // its text.
  erroring_ = true;
  buf += "%!";
  utf8::AppendRune(buf, verb);
  buf += '(';
  if (arg_ != nullptr && arg_->kind() != Arg::Kind::kNil) {
    const Arg* a = arg_;
    buf += a->type();
    buf += '=';
    PrintValue(*a, 'v', 0);
  } else {
    buf += "<nil>";
  }
  buf += ')';
  erroring_ = false;
}

// Temporarily sets '#' to leading0x so FmtInteger adds "0x". Verb 'v' keeps the %O prefix out.
void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtInteger(v, 16, false, 'v', kLowerHex);
  f_.sharp = sharp;
}

void Printer::PrintBool(bool v, uint32_t verb) {
  if (verb == 't' || verb == 'v') {
    FmtBoolean(v);
  } else {
    BadVerb(verb);
  }
}

void Printer::PrintInteger(uint64_t v, bool is_signed, uint32_t verb) {
  switch (verb) {
    case 'v':
      // %#v shows unsigned values in hex, as Go does; signed values stay decimal.
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerHex);
      }
      break;
    case 'd': FmtInteger(v, 10, is_signed, verb, kLowerHex); break;
    case 'b': FmtInteger(v, 2, is_signed, verb, kLowerHex); break;
    case 'o': case 'O': FmtInteger(v, 8, is_signed, verb, kLowerHex); break;
    case 'x': FmtInteger(v, 16, is_signed, verb, kLowerHex); break;
    case 'X': FmtInteger(v, 16, is_signed, verb, kUpperHex); break;
    case 'c': FmtC(v); break;
    case 'q': FmtQc(v); break;
    case 'U': FmtUnicode(v); break;
    default: BadVerb(verb);
  }
}

void Printer::PrintFloat(double v, int size, uint32_t verb) {
  switch (verb) {
    // %v is %g with the shortest precision.
    case 'v': FmtFloat(v, size, 'g', -1); break;
    case 'b': case 'g': case 'G': case 'x': case 'X': FmtFloat(v, size, verb, -1); break;
    // f, e and E default to 6 digits.
    case 'f': case 'e': case 'E': FmtFloat(v, size, verb, 6); break;
    case 'F': FmtFloat(v, size, 'f', 6); break;
    default: BadVerb(verb);
  }
}

void Printer::PrintString(std::string_view v, uint32_t verb) {
  switch (verb) {
    case 'v':
      // %#v shows a string quoted.
      if (f_.sharp_v) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      break;
    case 's': FmtS(v); break;
    case 'x': FmtSbx(v, kLowerHex); break;
    case 'X': FmtSbx(v, kUpperHex); break;
    case 'q': FmtQ(v); break;
    default: BadVerb(verb);
  }
}

// A byte slice; `type` is what %#v prints before the braces.
void Printer::PrintBytes(std::string_view v, uint32_t verb, const char* type) {
  switch (verb) {
    case 'v': case 'd':
      if (f_.sharp_v) {
        // %#v of {1, 255} gives "[]byte{0x1, 0xff}".
        buf += type;
        buf += '{';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf += ", ";
          Fmt0x64(static_cast<uint8_t>(v[i]), true);
        }
        buf += '}';
      } else {
        buf += '[';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf += ' ';
          // Each byte gets the directive's flags and width: %3d gives "[  1 255]".
          FmtInteger(static_cast<uint8_t>(v[i]), 10, false, verb, kLowerHex);
        }
        buf += ']';
      }
      break;
    case 's': FmtS(v); break;
    case 'x': FmtSbx(v, kLowerHex); break;
    case 'X': FmtSbx(v, kUpperHex); break;
    case 'q': FmtQ(v); break;
    default: {
      // Any other verb applies to each byte, as for any other slice.
      const Arg* saved = arg_;
      buf += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf += ' ';
        // Each byte is wrapped as a uint8 operand so BadVerb can name its type.
        Arg e = Arg::Uint(static_cast<uint8_t>(v[i]), 8, "uint8");
        PrintValue(e, verb, 1);
      }
      buf += ']';
      arg_ = saved;
    }
  }
}

// Stringers and errors print their text for the verbs that take a string,
// except under %#v, which shows the value itself.
bool Printer::HandleMethods(const Arg& a, uint32_t verb) {
  // erroring_ stops method text from being used during a bad-verb report or inside an error.
  if (erroring_ || f_.sharp_v) return false;
  // Other verbs, such as %d, print the value itself.
  if (verb != 'v' && verb != 's' && verb != 'x' && verb != 'X' && verb != 'q') return false;
  std::string tmp;
  const std::string* text = MethodText(a, tmp);
  if (text == nullptr) return false;
  PrintString(*text, verb);
  return true;
}

void Printer::PrintArg(const Arg& a, uint32_t verb) {
  // Set first so BadVerb in any branch reports this operand.
  arg_ = &a;
  using K = Arg::Kind;
  if (a.kind() == K::kNil) {
    if (verb == 'T' || verb == 'v') {
      // Padded, so a width applies to "<nil>".
      Pad("<nil>");
    } else {
      BadVerb(verb);
    }
    return;
  }
  if (verb == 'T') {
    FmtS(a.type());
    return;
  }
  // Go prints the address of slices, maps and pointers; operands here have
  // none to show, so %p is a wrong verb for all of them.
  if (verb == 'p') {
    BadVerb(verb);
    return;
  }
  switch (a.kind()) {
    case K::kBool: PrintBool(a.b(), verb); break;
    // The signed value passes through uint64 unchanged, and FmtInteger recovers the sign.
    case K::kInt: PrintInteger(static_cast<uint64_t>(a.i()), true, verb); break;
    case K::kUint: PrintInteger(a.u(), false, verb); break;
    case K::kFloat: PrintFloat(a.f(), a.bits(), verb); break;
    case K::kString: PrintString(a.s(), verb); break;
    case K::kBytes: PrintBytes(a.s(), verb, "[]byte"); break;
    default:
      // Other kinds show their method text when it applies, otherwise their value at depth 0.
      if (!HandleMethods(a, verb)) PrintValue(a, verb, 0);
  }
}

void Printer::PrintList(const Arg& a, uint32_t verb, int depth) {
  // %#v writes a Go literal, `[]interface {}{1, "a", interface {}(nil)}`. Otherwise it writes "[1
  // a <nil>]".
  if (f_.sharp_v) {
    buf += a.type();
    buf += '{';
    for (size_t i = 0; i < a.items().size(); ++i) {
      if (i > 0) buf += ", ";
      PrintValue(a.items()[i], verb, depth + 1);
    }
    buf += '}';
  } else {
    buf += '[';
    for (size_t i = 0; i < a.items().size(); ++i) {
      if (i > 0) buf += ' ';
      PrintValue(a.items()[i], verb, depth + 1);
    }
    buf += ']';
  }
}

void Printer::PrintValue(const Arg& a, uint32_t verb, int depth) {
  using K = Arg::Kind;
  // Nested values try method text here. Top-level operands already did so in PrintArg.
  if (depth > 0 && HandleMethods(a, verb)) return;
  // Repointed so a bad verb on an element reports that element.
  arg_ = &a;
  switch (a.kind()) {
    case K::kNil:
      // A nil element of a slice, map or struct.
      buf += f_.sharp_v ? "interface {}(nil)" : "<nil>";
      break;
    case K::kBool: PrintBool(a.b(), verb); break;
    // A Duration reaches here only when its text is not used, for example under %d, and then
    // prints its nanosecond count.
    case K::kInt: case K::kDuration: PrintInteger(static_cast<uint64_t>(a.i()), true, verb); break;
    case K::kUint: PrintInteger(a.u(), false, verb); break;
    case K::kFloat: PrintFloat(a.f(), a.bits(), verb); break;
    // A Stringer whose method is not used, for example under %#v, prints its stored text as a
    // plain string.
    case K::kString: case K::kStringer: PrintString(a.s(), verb); break;
    case K::kBytes: case K::kIP: PrintBytes(a.s(), verb, a.type()); break;
    case K::kList: PrintList(a, verb, depth); break;
    case K::kMap: PrintMap(a, verb, depth); break;
    case K::kStruct: PrintStruct(a, verb, depth); break;
    case K::kError: PrintError(a, verb, depth); break;
  }
}

void Printer::PrintMap(const Arg& a, uint32_t verb, int depth) {
  // auto copies the entries, so sorting leaves the operand unchanged. The stable sort keeps equal
  // keys, such as two NaNs, in insertion order: {"b":2, "a":1} prints "map[a:1 b:2]".
  auto entries = a.entries();
  std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return KeyLess(x.first, y.first); });
  if (f_.sharp_v) {
    buf += a.type();
    buf += '{';
  } else {
    buf += "map[";
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) buf += f_.sharp_v ? ", " : " ";
    PrintValue(entries[i].first, verb, depth + 1);
    buf += ':';
    PrintValue(entries[i].second, verb, depth + 1);
  }
  buf += f_.sharp_v ? '}' : ']';
}

void Printer::PrintStruct(const Arg& a, uint32_t verb, int depth) {
  if (f_.sharp_v) buf += a.type();
  buf += '{';
  for (size_t i = 0; i < a.fields().size(); ++i) {
    if (i > 0) buf += f_.sharp_v ? ", " : " ";
    // Field names appear under %+v and %#v: {X:3 Name:n}.
    if (f_.plus_v || f_.sharp_v) {
      buf += a.fields()[i].first;
      buf += ':';
    }
    PrintValue(a.fields()[i].second, verb, depth + 1);
  }
  buf += '}';
}

// errors.New gives a pointer to a struct holding the text.
void Printer::PrintError(const Arg& a, uint32_t verb, int depth) {
  // Nested %v of an error "boom" gives "&{boom}", and %#v gives `&errors.errorString{s:"boom"}`.
  buf += '&';
  if (f_.sharp_v) buf += "errors.errorString";
  buf += '{';
  if (f_.plus_v || f_.sharp_v) buf += "s:";
  // Wrapped as a plain string, so %#v quotes it.
  Arg text = Arg::String(a.s());
  bool saved = erroring_;
  erroring_ = true;  // an unexported field: its methods are not called
  PrintValue(text, verb, depth + 1);
  erroring_ = saved;
  buf += '}';
}

}  // namespace qx::gofmt::internal
