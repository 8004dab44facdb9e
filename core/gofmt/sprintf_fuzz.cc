// Arbitrary format strings, with operands picked by the input, through the
// formatter: no crash, no undefined behaviour, and text without verbs comes
// back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/gofmt/gofmt.h"

using qx::gofmt::Arg;

namespace {

const std::vector<Arg>& Pool() {
  static const std::vector<Arg> pool = {
      Arg::Int(-42), Arg::Int(7, 8, "int8"), Arg::Uint(18446744073709551615ull, 64, "uint64"),
      Arg::Float(1e21), Arg::Float(-0.0), Arg::Float(0.1, 32), Arg::Bool(true),
      Arg::String("h\xc3\xa9llo\xff"), Arg::Bytes({0, 1, 255}), Arg::Dur(-1500000000), Arg::Nil(),
      Arg::List({Arg::Int(1), Arg::String("a"), Arg::Nil()}, "[]interface {}"),
      Arg::Map({{Arg::String("b"), Arg::Int(2)}, {Arg::String("a"), Arg::Int(1)}}, "map[string]int"),
      Arg::Stringer("st", "main.label"), Arg::Error("boom"), Arg::IP({127, 0, 0, 1}),
      Arg::IP({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
      Arg::Struct("main.point", {{"X", Arg::Int(3)}, {"Name", Arg::String("n")}}),
      Arg::Int(1000), Arg::Int(-1000),
  };
  return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks up to four operands; the rest is the format.
  const uint8_t pick = data[0];
  const std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto& pool = Pool();
  std::vector<Arg> args;
  for (int k = 0; k < (pick & 3) + 1; ++k) args.push_back(pool[(pick * 7 + k * 13 + size) % pool.size()]);

  const std::string out = qx::gofmt::SprintfArgs(format, args);
  if (format.find('%') == std::string::npos && out.compare(0, format.size(), format) != 0) std::abort();
  (void)qx::gofmt::SprintArgs(args);
  (void)qx::gofmt::SprintlnArgs(args);
  (void)qx::gofmt::Quote(format);
  return 0;
}
