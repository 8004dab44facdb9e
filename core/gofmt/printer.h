// The formatter's printer, as Go's fmt splits it: fmt.fmt pads and writes
// single values (printer_fmt.cc), fmt.pp chooses the form by verb and kind
// (printer_verbs.cc) and parses Printf's directives (printf.cc). One Printer
// makes one text; it is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/gofmt/gofmt.h"

namespace qx::gofmt::internal {

struct Flags {
  bool wid_present = false, prec_present = false;
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
};

class Printer {
 public:
  std::string buf;

  void DoPrintf(std::string_view format, const std::vector<Arg>& a);
  void DoPrint(const std::vector<Arg>& a);
  void DoPrintln(const std::vector<Arg>& a);

 private:
  // fmt.fmt: padding and the formatting of single values.
  void WritePadding(int n);
  void Pad(std::string_view s);
  // Pad without zero padding (texts that are not numbers, or numbers whose
  // zeros were written as precision).
  void PadNoZero(std::string_view s);
  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }
  void FmtUnicode(uint64_t u);
  void FmtInteger(uint64_t u, int base, bool is_signed, uint32_t verb, const char* digits);
  std::string_view Truncate(std::string_view s) const;
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtSbx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloat(double v, int size, uint32_t verb, int prec);
  void KeepPointAndZeros(std::string& num, uint32_t verb, int prec) const;

  // fmt.pp: choosing the form by verb and kind.
  void BadVerb(uint32_t verb);
  void Fmt0x64(uint64_t v, bool leading0x);
  void PrintBool(bool v, uint32_t verb);
  void PrintInteger(uint64_t v, bool is_signed, uint32_t verb);
  void PrintFloat(double v, int size, uint32_t verb);
  void PrintString(std::string_view v, uint32_t verb);
  void PrintBytes(std::string_view v, uint32_t verb, const char* type);
  bool HandleMethods(const Arg& a, uint32_t verb);
  void PrintArg(const Arg& a, uint32_t verb);
  void PrintValue(const Arg& a, uint32_t verb, int depth);
  void PrintList(const Arg& a, uint32_t verb, int depth);
  void PrintMap(const Arg& a, uint32_t verb, int depth);
  void PrintStruct(const Arg& a, uint32_t verb, int depth);
  void PrintError(const Arg& a, uint32_t verb, int depth);

  // Printf: where it is in the format and in the operands.
  struct Directive {
    std::string_view format;
    const std::vector<Arg>& args;
    size_t i = 0;              // next byte of the format
    size_t arg_num = 0;        // next operand
    bool after_index = false;  // an operand index "[n]" was just read
  };
  // Printf's operand index "[n]" at format[i].
  struct ArgNum {
    size_t arg_num;
    size_t i;
    bool found;
  };
  ArgNum ArgNumber(size_t arg_num, std::string_view format, size_t i, size_t num_args);
  // The steps of one directive, defined beside DoPrintf, which alone calls
  // them; inline so that the loop over a format keeps them in place.
  inline void ParseArgIndex(Directive& d);
  inline void ParseFlags(Directive& d);
  inline void ParseWidth(Directive& d);
  inline void ParsePrecision(Directive& d);
  inline void PrintDirective(Directive& d, uint32_t verb);
  void PrintExtra(const std::vector<Arg>& a, size_t arg_num);

  Flags f_;
  int wid_ = 0, prec_ = 0;
  const Arg* arg_ = nullptr;  // the operand being printed, for the error forms
  bool erroring_ = false;
  bool reordered_ = false, good_arg_num_ = true;
};

}  // namespace qx::gofmt::internal
