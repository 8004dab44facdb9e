// Printf's directives, %[flags][width][.precision]verb with operand
// indexes, and Print's and Println's spacing.
#include "core/gofmt/printer.h"
#include "core/utf8/utf8.h"

namespace qx::gofmt::internal {

namespace {

constexpr int kTooLarge = 1000000;

struct Num {
  int num = 0;
  bool ok = false;
  size_t next = 0;
};

// Go's parsenum: digits from `start`; an absurd number consumes the rest.
Num ParseNum(std::string_view s, size_t start, size_t end) {
  Num r;
  r.next = start;
  if (start >= end) {
    r.next = end;
    return r;
  }
  for (; r.next < end && s[r.next] >= '0' && s[r.next] <= '9'; ++r.next) {
    if (r.num > kTooLarge) return Num{0, false, end};
    r.num = r.num * 10 + (s[r.next] - '0');
    r.ok = true;
  }
  return r;
}

// An operand used as width or precision ('*').
struct IntArg {
  int num = 0;
  bool ok = false;
  size_t next_arg = 0;
};

IntArg IntFromArg(const std::vector<Arg>& a, size_t arg_num) {
  IntArg r;
  r.next_arg = arg_num;
  if (arg_num >= a.size()) return r;
  const Arg& x = a[arg_num];
  if (x.kind() == Arg::Kind::kInt || x.kind() == Arg::Kind::kDuration) {
    if (x.i() >= -kTooLarge && x.i() <= kTooLarge) {
      r.num = static_cast<int>(x.i());
      r.ok = true;
    }
  } else if (x.kind() == Arg::Kind::kUint) {
    if (x.u() <= static_cast<uint64_t>(kTooLarge)) {
      r.num = static_cast<int>(x.u());
      r.ok = true;
    }
  }
  r.next_arg = arg_num + 1;
  return r;
}

}  // namespace

Printer::ArgNum Printer::ArgNumber(size_t arg_num, std::string_view format, size_t i, size_t num_args) {
  if (format.size() <= i || format[i] != '[') return {arg_num, i, false};
  reordered_ = true;
  std::string_view rest = format.substr(i);
  // Go's parseArgNumber: at least "[n]".
  int index = 0;
  size_t wid = 1;
  bool ok = false;
  if (rest.size() >= 3) {
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        Num n = ParseNum(rest, 1, k);
        if (!n.ok || n.next != k) {
          wid = k + 1;
          ok = false;
        } else {
          index = n.num - 1;
          wid = k + 1;
          ok = true;
        }
        break;
      }
    }
  }
  if (ok && index >= 0 && static_cast<size_t>(index) < num_args) return {static_cast<size_t>(index), i + wid, true};
  good_arg_num_ = false;
  return {arg_num, i + wid, ok};
}

void Printer::ParseArgIndex(Directive& d) {
  const ArgNum an = ArgNumber(d.arg_num, d.format, d.i, d.args.size());
  d.arg_num = an.arg_num;
  d.i = an.i;
  d.after_index = an.found;
}

void Printer::ParseFlags(Directive& d) {
  f_ = Flags{};
  for (; d.i < d.format.size(); ++d.i) {
    char c = d.format[d.i];
    if (c == '#') {
      f_.sharp = true;
    } else if (c == '0') {
      f_.zero = !f_.minus;  // zero padding only to the left
    } else if (c == '+') {
      f_.plus = true;
    } else if (c == '-') {
      f_.minus = true;
      f_.zero = false;
    } else if (c == ' ') {
      f_.space = true;
    } else {
      break;
    }
  }
}

// A width written in the format or taken from an operand ('*').
void Printer::ParseWidth(Directive& d) {
  if (d.i < d.format.size() && d.format[d.i] == '*') {
    ++d.i;
    IntArg w = IntFromArg(d.args, d.arg_num);
    wid_ = w.num;
    f_.wid_present = w.ok;
    d.arg_num = w.next_arg;
    if (!f_.wid_present) buf += "%!(BADWIDTH)";
    if (wid_ < 0) {
      wid_ = -wid_;
      f_.minus = true;
      f_.zero = false;
    }
    d.after_index = false;
    return;
  }
  Num n = ParseNum(d.format, d.i, d.format.size());
  wid_ = n.num;
  f_.wid_present = n.ok;
  d.i = n.next;
  if (d.after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
  // Go's parsenum lets a written width reach about 1e7 (a padding of
  // megabytes per operand, per list element); past the bound that Go
  // puts on a '*' width it is refused the same way.
  if (f_.wid_present && wid_ > kTooLarge) {
    wid_ = 0;
    f_.wid_present = false;
    buf += "%!(BADWIDTH)";
  }
}

// A precision after '.', written or taken from an operand ('*'); a '.'
// without digits is precision 0.
void Printer::ParsePrecision(Directive& d) {
  const size_t end = d.format.size();
  if (d.i + 1 >= end || d.format[d.i] != '.') return;
  ++d.i;
  if (d.after_index) good_arg_num_ = false;  // "%[3].2d"
  ParseArgIndex(d);
  if (d.i < end && d.format[d.i] == '*') {
    ++d.i;
    IntArg pr = IntFromArg(d.args, d.arg_num);
    prec_ = pr.num;
    f_.prec_present = pr.ok;
    d.arg_num = pr.next_arg;
    if (prec_ < 0) {
      prec_ = 0;
      f_.prec_present = false;
    }
    if (!f_.prec_present) buf += "%!(BADPREC)";
    d.after_index = false;
    return;
  }
  Num n = ParseNum(d.format, d.i, end);
  prec_ = n.num;
  f_.prec_present = n.ok;
  d.i = n.next;
  if (!f_.prec_present) {
    prec_ = 0;
    f_.prec_present = true;
  } else if (prec_ > kTooLarge) {  // as a '*' precision past the bound
    prec_ = 0;
    f_.prec_present = false;
    buf += "%!(BADPREC)";
  }
}

void Printer::PrintDirective(Directive& d, uint32_t verb) {
  if (verb == '%') {
    buf += '%';  // takes no operand and ignores width and precision
  } else if (!good_arg_num_) {
    buf += "%!";
    utf8::AppendRune(buf, verb);
    buf += "(BADINDEX)";
  } else if (d.arg_num >= d.args.size()) {
    buf += "%!";
    utf8::AppendRune(buf, verb);
    buf += "(MISSING)";
  } else {
    if (verb == 'v') {
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus_v = f_.plus;
      f_.plus = false;
    }
    PrintArg(d.args[d.arg_num], verb);
    ++d.arg_num;
  }
}

void Printer::PrintExtra(const std::vector<Arg>& a, size_t arg_num) {
  f_ = Flags{};
  buf += "%!(EXTRA ";
  for (size_t k = arg_num; k < a.size(); ++k) {
    if (k > arg_num) buf += ", ";
    if (a[k].kind() == Arg::Kind::kNil) {
      buf += "<nil>";
    } else {
      buf += a[k].type();
      buf += '=';
      PrintArg(a[k], 'v');
    }
  }
  buf += ')';
}

void Printer::DoPrintf(std::string_view format, const std::vector<Arg>& a) {
  Directive d{format, a};
  reordered_ = false;
  while (d.i < format.size()) {
    good_arg_num_ = true;
    const size_t last = d.i;
    while (d.i < format.size() && format[d.i] != '%') ++d.i;
    if (d.i > last) buf.append(format.substr(last, d.i - last));
    if (d.i >= format.size()) break;
    ++d.i;  // the '%'
    ParseFlags(d);
    ParseArgIndex(d);
    ParseWidth(d);
    ParsePrecision(d);
    if (!d.after_index) ParseArgIndex(d);
    if (d.i >= format.size()) {
      buf += "%!(NOVERB)";
      break;
    }
    const utf8::Decoded vd = utf8::DecodeRune(format.substr(d.i));
    d.i += vd.width;
    PrintDirective(d, vd.rune);
  }
  // Operands left over, unless the format picked them by index.
  if (!reordered_ && d.arg_num < a.size()) PrintExtra(a, d.arg_num);
}

void Printer::DoPrint(const std::vector<Arg>& a) {
  bool prev_string = false;
  for (size_t k = 0; k < a.size(); ++k) {
    bool is_string = a[k].is_stringish();
    if (k > 0 && !is_string && !prev_string) buf += ' ';
    PrintArg(a[k], 'v');
    prev_string = is_string;
  }
}

void Printer::DoPrintln(const std::vector<Arg>& a) {
  for (size_t k = 0; k < a.size(); ++k) {
    if (k > 0) buf += ' ';
    PrintArg(a[k], 'v');
  }
  buf += '\n';
}

}  // namespace qx::gofmt::internal
