/*
 * Checks gob encoding and decoding against fixed bytes and against streams built with the encoder.
 * The primitive tests pin the byte forms of Writer and Cursor, the encoder tests compare whole
 * streams, and the decoder tests drive Decoder through Over with small read chunks so that
 * messages and lengths straddle reads. StreamBuilder, Struct and Container assemble definition and
 * value messages by hand. Separate tests cover skipping, a value continued across messages, every
 * destination kind, each refusal and its error text, empty messages, read errors and random input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/gob/decoder.h"
#include "core/gob/encoder.h"
#include "core/gob/wire.h"

namespace qx::gob {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i < s.size();) {
    // Spaces and newlines are ignored, so the hex literals can be grouped freely; every other pair
    // of characters is one byte.
    if (s[i] == ' ' || s[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A decoder over fixed bytes, handed out `chunk` bytes per read.
Decoder Over(Bytes data, size_t chunk = SIZE_MAX, Limits limits = {}) {
  // The lambda is copied into a std::function, so shared pointers keep the data alive after Over
  // returns and keep one position for all copies.
  auto src = std::make_shared<Bytes>(std::move(data));
  auto pos = std::make_shared<size_t>(0);
  return Decoder(
      [src, pos, chunk](uint8_t* buf, size_t n) -> rt::Result<size_t> {
        if (*pos == src->size()) return rt::ErrEOF();
        // chunk caps every read, so a chunk of 1 hands over the stream one byte per call and
        // exercises each refill path.
        const size_t k = std::min({n, chunk, src->size() - *pos});
        std::memcpy(buf, src->data() + *pos, k);
        *pos += k;
        return k;
      },
      limits);
}

// ---- primitives ---------------------------------------------------------------------

TEST(GobWire, IntegersAndFloatsHaveGosBytes) {
  struct Case {
    const char* what;
    std::function<void(Writer&)> write;
    const char* hex;
  } cases[] = {
      {"uint 0", [](Writer& w) { w.Uint(0); }, "00"},
      {"uint 7", [](Writer& w) { w.Uint(7); }, "07"},
      {"uint 127", [](Writer& w) { w.Uint(127); }, "7f"},
      {"uint 128", [](Writer& w) { w.Uint(128); }, "ff80"},
      {"uint 256", [](Writer& w) { w.Uint(256); }, "fe0100"},
      {"uint max", [](Writer& w) { w.Uint(UINT64_MAX); }, "f8ffffffffffffffff"},
      {"int 3", [](Writer& w) { w.Int(3); }, "06"},
      {"int -1", [](Writer& w) { w.Int(-1); }, "01"},
      {"int -129", [](Writer& w) { w.Int(-129); }, "fe0101"},
      {"int 65", [](Writer& w) { w.Int(65); }, "ff82"},
      {"int -65", [](Writer& w) { w.Int(-65); }, "ff81"},
      {"float 17", [](Writer& w) { w.Float(17.0); }, "fe3140"},
      {"bool true", [](Writer& w) { w.Bool(true); }, "01"},
      {"string", [](Writer& w) { w.String("Point"); }, "05506f696e74"},
  };
  for (const auto& c : cases) {
    Bytes out;
    Writer w(out);
    c.write(w);
    EXPECT_EQ(out, Hex(c.hex)) << c.what;
  }
}

TEST(GobWire, CursorReadsBackWhatTheWriterWrote) {
  // The extremes of each type are included, so the long forms up to 8 bytes are exercised in both
  // directions.
  const uint64_t us[] = {0, 1, 127, 128, 255, 256, 65535, 1ull << 32, UINT64_MAX};
  const int64_t is[] = {0, 1, -1, 63, -64, 64, -65, INT64_MAX, INT64_MIN};
  const double fs[] = {0.0, 1.5, -2.25, 1e300, 5e-324, std::numeric_limits<double>::infinity()};
  Bytes out;
  Writer w(out);
  for (uint64_t u : us) w.Uint(u);
  for (int64_t i : is) w.Int(i);
  for (double f : fs) w.Float(f);
  Cursor c(out);
  for (uint64_t u : us) {
    uint64_t v;
    ASSERT_TRUE(c.Uint(&v));
    EXPECT_EQ(v, u);
  }
  for (int64_t i : is) {
    int64_t v;
    ASSERT_TRUE(c.Int(&v));
    EXPECT_EQ(v, i);
  }
  for (double f : fs) {
    double v;
    ASSERT_TRUE(c.Float(&v));
    EXPECT_EQ(v, f);
  }
  // No bytes are left over, so each read consumed exactly what the matching write produced.
  EXPECT_EQ(c.remaining(), 0u);
}

// 80 would announce 128 bytes and f7 nine bytes, both beyond what a uint64 holds.
TEST(GobWire, CursorRefusesMalformedIntegersAndLengths) {
  struct Case {
    const char* hex;
    const char* err;
  } cases[] = {
      {"", "unexpected end"},
      {"80", "out of range"},          // a 128-byte integer
      {"f7010203040506070809", "out of range"},  // 9 bytes
      {"fe01", "exceeds input size"},  // 2 bytes announced, 1 there
  };
  for (const auto& c : cases) {
    Bytes b = Hex(c.hex);
    Cursor cur(b);
    uint64_t v;
    EXPECT_FALSE(cur.Uint(&v)) << c.hex;
    EXPECT_NE(cur.err().String().find(c.err), std::string::npos) << c.hex << ": " << cur.err().String();
    // Failure is sticky: a cursor that has failed refuses every later read.
    EXPECT_FALSE(cur.Uint(&v)) << "a failed cursor stays failed";
  }
  Bytes b = Hex("0561");  // 5 bytes announced, 1 there
  Cursor cur(b);
  std::span<const uint8_t> s;
  EXPECT_FALSE(cur.Bytes(&s));
}

// ---- encoder ------------------------------------------------------------------------

// The example of Go's gob documentation: type Point struct {X, Y int}; Point{22, 33}.
const Schema kPoint{65, {{WireType::Kind::kStruct, "Point", 65, 0, 0, 0, {{"X", kIntId}, {"Y", kIntId}}}}};
// The first message defines type 65 and the last eight bytes are the value message; the second
// Encode below produces only that last part.
const char* kPointStream =
    "1f ff 81 03 01 01 05 50 6f 69 6e 74 01 ff 82 00"
    "01 02 01 01 58 01 04 00 01 01 59 01 04 00 00 00"
    "07 ff 82 01 2c 01 42 00";

// Fields 0 and 1 are X and Y, in the order the schema lists them.
Bytes PointValue(int64_t x, int64_t y) {
  Bytes v;
  Writer w(v);
  StructWriter s(w);
  s.Int(0, x);
  s.Int(1, y);
  s.End();
  return v;
}

TEST(GobEncoder, DefinesTheTypeOncePerStreamThenSendsValues) {
  Encoder enc;
  Bytes out;
  enc.Encode(kPoint, PointValue(22, 33), out);
  EXPECT_EQ(out, Hex(kPointStream));
  out.clear();
  // The same Encoder already has 65 in sent_, so only the value message is emitted.
  enc.Encode(kPoint, PointValue(22, 33), out);
  EXPECT_EQ(out, Hex("07 ff 82 01 2c 01 42 00"));
  // A new stream defines the type again; zero fields are left out.
  Encoder fresh;
  out.clear();
  fresh.Encode(kPoint, PointValue(0, 33), out);
  EXPECT_EQ(Bytes(out.end() - 6, out.end()), Hex("05 ff 82 02 42 00"));
}

TEST(GobEncoder, MessageLengthsOfLongValuesUseTheLongForm) {
  Bytes body(300, 0xaa);
  Bytes out;
  AppendMessage(body, out);
  // 300 needs two bytes, so the length form is fe followed by 01 2c, and the total is 3 + 300
  // bytes.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Hex("fe 01 2c"));
  EXPECT_EQ(out.size(), 303u);
}

// ---- decoder ------------------------------------------------------------------------

TEST(GobDecoder, ReadsGosExampleStreamByName) {
  // Chunks of 1 and 3 split the length bytes and bodies across reads; SIZE_MAX lets one read take
  // the whole stream.
  for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
    // A second value message for the same type is appended, so it decodes without any new
    // definition.
    Decoder d = Over(Hex(std::string(kPointStream) + "07 ff 82 01 01 01 41 00"), chunk);
    int64_t x = 0, y = 0;
    // The destinations are listed in a different order from the wire fields, since matching is by
    // name.
    const Field fields[] = {{"Y", &y}, {"X", &x}};
    ASSERT_FALSE(d.Decode(fields)) << "chunk " << chunk;
    EXPECT_EQ(x, 22);
    EXPECT_EQ(y, 33);
    ASSERT_FALSE(d.Decode(fields));
    EXPECT_EQ(x, -1);
    EXPECT_EQ(y, -33);
    // After the last message the end of the stream is a clean EOF.
    EXPECT_TRUE(d.Decode(fields).Is(rt::ErrEOF()));
  }
  // Only Y asked for: X is skipped.
  Decoder d = Over(Hex(kPointStream));
  int64_t y = 0;
  const Field only[] = {{"Y", &y}};
  ASSERT_FALSE(d.Decode(only));
  EXPECT_EQ(y, 33);
}

// A stream of one struct type: definition then values.
struct StreamBuilder {
  Bytes out;
  // Sends -t.Id and then the wireType, the same layout Encoder::Encode writes for a definition.
  void Define(const WireType& t) {
    Bytes body;
    Writer w(body);
    w.Int(-t.Id);
    EncodeWireType(w, t);
    AppendMessage(body, out);
  }
  void Value(int64_t id, const Bytes& v) {
    Bytes body;
    Writer w(body);
    w.Int(id);
    body.insert(body.end(), v.begin(), v.end());
    AppendMessage(body, out);
  }
  // Appends bytes unframed, for messages that the encoder cannot produce.
  void Raw(const std::string& hex) {
    Bytes b = Hex(hex);
    out.insert(out.end(), b.begin(), b.end());
  }
};

WireType Struct(int64_t id, std::string name, std::vector<FieldType> fields) {
  WireType t;
  t.kind = WireType::Kind::kStruct;
  t.Name = std::move(name);
  t.Id = id;
  t.Fields = std::move(fields);
  return t;
}

WireType Container(WireType::Kind kind, int64_t id, int64_t elem, int64_t key = 0, int64_t len = 0) {
  WireType t;
  t.kind = kind;
  // Every container is named "c", which counts against max_name_bytes like any other name.
  t.Name = "c";
  t.Id = id;
  t.Elem = elem;
  t.Key = key;
  t.Len = len;
  return t;
}

// Only Name is requested, so every other field of Record, each of a different kind, must be
// skipped correctly for Name to be reached.
TEST(GobDecoder, SkipsFieldsOfEveryKindItDoesNotAskFor) {
  StreamBuilder s;
  s.Define(Struct(70, "Inner", {{"A", kStringId}, {"B", 71}}));
  s.Define(Container(WireType::Kind::kSlice, 71, kIntId));
  s.Define(Container(WireType::Kind::kMap, 72, kFloatId, kStringId));
  s.Define(Container(WireType::Kind::kArray, 73, kBoolId, 0, 2));
  WireType enc = Container(WireType::Kind::kGobEncoder, 74, 0);
  s.Define(enc);
  s.Define(Struct(65, "Record", {{"Before", kComplexId}, {"Inner", 70}, {"Map", 72}, {"Arr", 73}, {"Enc", 74},
                                 {"Nil", kInterfaceId}, {"Iface", kInterfaceId}, {"Blob", kBytesId}, {"Name", kStringId}}));
  Bytes v;
  Writer w(v);
  StructWriter r(w);
  // The two uints stand for the complex's two floats, which skip reads as two uints.
  r.Field(0).Uint(1);  // complex: two floats
  w.Uint(2);
  {
    StructWriter in(r.Field(1));
    in.String(0, "a");
    Writer& sl = in.Field(1);
    // A slice value is an element count followed by the elements, three ints here.
    sl.Uint(3);
    sl.Int(1);
    sl.Int(-2);
    sl.Int(3);
    in.End();
  }
  Writer& m = r.Field(2);
  m.Uint(1);
  m.String("k");
  m.Float(2.5);
  Writer& a = r.Field(3);
  // The count must equal the array's Len of 2, or skip reports a length mismatch.
  a.Uint(2);
  a.Bool(true);
  a.Bool(false);
  r.Field(4).String("opaque");
  // Field 5 (Nil) is a nil interface: an empty name.
  r.Field(5).Uint(0);
  // Field 6: an interface holding a type defined right there, then its value.
  {
    Writer& i = r.Field(6);
    i.String("main.T");
    // A negative id inside an interface defines type 80 inline; skipInterface adds it to types_.
    i.Int(-80);
    EncodeWireType(i, Struct(80, "T", {{"Z", kIntId}}));
    // skipInterface reads this count and drops it.
    i.Uint(5);  // framing count of what follows
    i.Int(80);
    // The byte count of the value that follows: a delta of 1, the int 9 and the closing 0 make
    // three one-byte uints.
    i.Uint(3);
    i.Uint(1);
    i.Int(9);
    i.Uint(0);
  }
  r.Bytes(7, Bytes{1, 2, 3});
  r.String(8, "wanted");
  r.End();
  s.Value(65, v);

  Decoder d = Over(s.out);
  std::string name;
  const Field fields[] = {{"Name", &name}};
  // On failure, the second Decode returns the same sticky error so it can be printed.
  ASSERT_FALSE(d.Decode(fields)) << d.Decode(fields).String();
  EXPECT_EQ(name, "wanted");
}

// Written by Go 1.19's encoder (tests/gob/gobcheck.go encode-server-vars,
// first record): a struct with a map, slices, an array, a nested struct, a
// time.Time (a GobEncoder) and an interface holding main.Extra{X: 5}. Go
// ends the value's message after the type that the interface brings; the
// value goes on in the next message.
const char* kGoServerVar =
    "ff83ff810301010953657276657256617201ff8200010b01064265666f726501ff840001045479706501060001044c69"
    "737401ff860001044e616d65010c0001064e657374656401ff88000103416e79011000010556616c7565010c00010341"
    "727201ff8c000105526174696f01080001045768656e01ff8e000104426c6f62010a0000001eff830401010e6d61705b"
    "737472696e675d696e7401ff8400010c0104000016ff85020101085b5d737472696e6701ff8600010c000020ff870301"
    "0105496e6e657201ff88000102010141010c0001014201ff8a00000013ff89020101055b5d696e7401ff8a0001040000"
    "17ff8b010101075b325d626f6f6c01ff8c0001020104000010ff8d0501010454696d6501ff8e00000053ff8201020162"
    "030161020103010201780179010f6d61785f636f6e6e656374696f6e73010102696e010302040600010a6d61696e2e45"
    "78747261ff8f03010105457874726101ff9000010101015801040000002aff9003010a0001033130300102010001fee0"
    "3f010f010000000edce5e80000000005ffff010300010200";

TEST(GobDecoder, ReadsAValueThatGoContinuedInTheNextMessage) {
  // A chunk of 7 splits the continuation message at a different point than a chunk of 1.
  for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
    Decoder d = Over(Hex(kGoServerVar), chunk);
    uint8_t type = 0;
    std::string name, value;
    const Field fields[] = {{"Type", &type}, {"Name", &name}, {"Value", &value}};
    rt::Error err = d.Decode(fields);
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(type, 3);
    EXPECT_EQ(name, "max_connections");
    EXPECT_EQ(value, "100");
    EXPECT_TRUE(d.Decode(fields).Is(rt::ErrEOF()));
  }
  // Cut inside the continuation: an unexpected end, not a clean one.
  Bytes cut = Hex(kGoServerVar);
  // Removing bytes from the end leaves the stream ending inside the continued value; skipInterface
  // turns the resulting EOF into ErrUnexpectedEOF.
  cut.resize(cut.size() - 43);
  Decoder d = Over(cut);
  uint8_t type = 0;
  const Field fields[] = {{"Type", &type}};
  rt::Error err = d.Decode(fields);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "unexpected EOF");
  // Is checks for the shared sentinel, so comparing the text alone would not be enough.
  EXPECT_TRUE(err.Is(rt::ErrUnexpectedEOF())) << "the shared sentinel, not a private one with the same text";
}

TEST(GobDecoder, StoresEveryKindOfDestination) {
  StreamBuilder s;
  s.Define(Struct(65, "All", {{"B", kBoolId}, {"U8", kUintId}, {"U32", kUintId}, {"U64", kUintId}, {"I", kIntId},
                              {"F", kFloatId}, {"S", kStringId}, {"Raw", kBytesId}}));
  Bytes v;
  Writer w(v);
  StructWriter r(w);
  r.Bool(0, true);
  // 255 is the largest value a uint8_t destination accepts; 256 fails in the refusals test.
  r.Uint(1, 255);
  // Above the int32 range but within uint32, so the uint32_t range check must let it through.
  r.Uint(2, 4000000000u);
  r.Uint(3, UINT64_MAX);
  r.Int(4, -5);
  r.Float(5, 0.25);
  r.String(6, "s");
  r.Bytes(7, Bytes{0, 1});
  r.End();
  s.Value(65, v);
  bool b = false;
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int64_t i = 0;
  double f = 0;
  std::string str;
  std::vector<uint8_t> raw;
  const Field fields[] = {{"B", &b}, {"U8", &u8}, {"U32", &u32}, {"U64", &u64}, {"I", &i}, {"F", &f}, {"S", &str}, {"Raw", &raw}};
  Decoder d = Over(s.out);
  ASSERT_FALSE(d.Decode(fields));
  EXPECT_TRUE(b);
  EXPECT_EQ(u8, 255);
  EXPECT_EQ(u32, 4000000000u);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(f, 0.25);
  EXPECT_EQ(str, "s");
  EXPECT_EQ(raw, (Bytes{0, 1}));
}

// What a hostile or broken peer may send, and the error each must give.
TEST(GobDecoder, RefusesMalformedAndOversizedStreams) {
  // Each case decodes into Type and Name, matching rec's two fields.
  const WireType rec = Struct(65, "Rec", {{"Type", kUintId}, {"Name", kStringId}});
  auto withRec = [&](std::function<void(StreamBuilder&)> more) {
    StreamBuilder s;
    s.Define(rec);
    more(s);
    return s.out;
  };
  auto value = [](std::function<void(StructWriter&)> f) {
    Bytes v;
    Writer w(v);
    StructWriter r(w);
    f(r);
    r.End();
    return v;
  };
  // Lower limits make the type-count and depth cases small enough to write out.
  Limits small;
  small.max_types = 3;
  small.max_depth = 4;
  struct Case {
    const char* what;
    Bytes stream;
    const char* err;
    Limits limits = {};
  };
  // In the first case fd announces three length bytes giving 1048577, one above the default
  // max_message; f7 announces nine length bytes; 05 and fe 01 promise more bytes than follow.
  std::vector<Case> cases = {
      {"message over 1 MiB", Hex("fd 10 00 01"), "exceeds the limit of 1048576"},
      {"length of 9 bytes", Hex("f7 00"), "out of range"},
      {"stream ends inside a message", Hex("05 ff 82 01"), "unexpected EOF"},
      {"stream ends inside a length", Hex("fe 01"), "unexpected EOF"},
      {"value of an undefined type", Hex("03 ff 82 00"), "not a defined struct type"},
      {"value of a builtin type", Hex("03 04 00 06"), "not a defined struct type"},
      {"reserved type id", [] { StreamBuilder s; s.Define(Struct(10, "R", {{"Type", kUintId}})); return s.out; }(), "reserved"},
      {"duplicate type", withRec([&](StreamBuilder& s) { s.Define(rec); }), "duplicate type 65"},
      {"too many types",
       [] {
         StreamBuilder s;
         // Four definitions against a limit of three: the fourth fails.
         for (int id = 70; id < 74; ++id) s.Define(Struct(id, "T", {}));
         return s.out;
       }(),
       "more than 3 type definitions", small},
      {"empty type definition", Hex("03 ff 81 00"), "empty type definition"},
      {"two kinds in one definition", Hex("09 ff 81 02 01 00 00 01 01 00 00"), "more than one kind"},
      {"extra bytes after a definition", [&] { StreamBuilder s; s.Define(rec); s.out[0]++; s.out.push_back(0); return s.out; }(),
       "extra data after a type definition"},
      {"field count beyond the message", Hex("06 ff 81 03 02 7f 00"), "field count exceeds"},
      {"bytes where a string is asked for",
       [] { StreamBuilder s; s.Define(Struct(65, "Rec", {{"Type", kUintId}, {"Name", kBytesId}})); s.Value(65, Bytes{0}); return s.out; }(),
       "has wire type 5, want 6"},
      {"no field in common", [] { StreamBuilder s; s.Define(Struct(65, "Other", {{"X", kIntId}})); s.Value(65, Bytes{0}); return s.out; }(),
       "none of the fields"},
      {"field number out of range", withRec([](StreamBuilder& s) { s.Value(65, Hex("03 01 00")); }), "out of range"},
      {"string longer than the message", withRec([](StreamBuilder& s) { s.Value(65, Hex("02 10 61 00")); }), "length 16 exceeds the 2 bytes left"},
      {"value out of range for uint8", withRec([&](StreamBuilder& s) { s.Value(65, value([](StructWriter& r) { r.Uint(0, 256); })); }),
       "out of range for field Type"},
      {"value ends early", withRec([](StreamBuilder& s) { s.Value(65, Hex("01")); }), "unexpected end"},
      {"element count beyond the message",
       [] {
         StreamBuilder s;
         s.Define(Container(WireType::Kind::kSlice, 66, kIntId));
         s.Define(Struct(65, "R", {{"L", 66}, {"Type", kUintId}}));
         // The slice claims 127 elements while only a few bytes remain in the message.
         s.Value(65, Hex("01 7f 00"));
         return s.out;
       }(),
       "element count exceeds"},
      {"field of an unknown type",
       [] { StreamBuilder s; s.Define(Struct(65, "R", {{"L", 99}, {"Type", kUintId}})); s.Value(65, Hex("01 00 00")); return s.out; }(),
       "unknown type id 99"},
      {"nesting deeper than the limit",
       [] {
         // type N struct { Next []N; Type uint }, nested five deep.
         StreamBuilder s;
         // Slice 66 holds type 65, and type 65 holds slice 66, so the value can nest without bound
         // except for max_depth.
         s.Define(Container(WireType::Kind::kSlice, 66, 65));
         s.Define(Struct(65, "N", {{"Next", 66}, {"Type", kUintId}}));
         // Each level adds depth, and the fifth level exceeds the limit of 4 before the value runs
         // out.
         s.Value(65, Hex("01 01 01 01 01 01 01 01 01 01 00 00 00 00 00 00"));
         return s.out;
       }(),
       "nested deeper than 4", small},
  };
  for (const auto& c : cases) {
    Decoder d = Over(c.stream, SIZE_MAX, c.limits);
    uint8_t type = 0;
    std::string name;
    const Field fields[] = {{"Type", &type}, {"Name", &name}};
    rt::Error err = d.Decode(fields);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.String().find(c.err), std::string::npos) << c.what << ": " << err.String();
    // The error is stored in broken_, so a second call returns the identical error.
    EXPECT_EQ(d.Decode(fields), err) << c.what << ": the decoder stays broken";
  }
}

TEST(GobDecoder, ReadsPastEmptyMessagesAndDropsBytesAfterAValue) {
  StreamBuilder s;
  // Two zero-length messages come first; readMessage reads past them.
  s.Raw("00 00");
  s.Define(Struct(65, "R", {{"Type", kUintId}}));
  // The trailing 0 inside the value message is ignored after the struct has ended.
  s.Raw("05 ff 82 01 07 00");  // value, a stray byte 0 after it
  Decoder d = Over(s.out);
  uint8_t type = 0;
  const Field fields[] = {{"Type", &type}};
  ASSERT_FALSE(d.Decode(fields));
  EXPECT_EQ(type, 7);
  EXPECT_TRUE(d.Decode(fields).Is(rt::ErrEOF()));
}

TEST(GobDecoder, ReadErrorsReachTheCaller) {
  const rt::Error boom = rt::Error::New("read unix: connection reset by peer");
  // The callback fails on its first read, before any byte arrives.
  Decoder d([&](uint8_t*, size_t) -> rt::Result<size_t> { return boom; });
  uint8_t type;
  const Field fields[] = {{"Type", &type}};
  // A read error other than EOF reaches the caller unchanged.
  EXPECT_EQ(d.Decode(fields), boom);
}

// Random streams end in errors (under the sanitizers: without a bad access),
// never in values made of more than the input.
TEST(GobDecoder, RandomBytesNeverCrash) {
  // A fixed seed makes every failing input reproducible from its index.
  std::mt19937 rng(23);
  const WireType rec = Struct(65, "Rec", {{"Type", kUintId}, {"Name", kStringId}});
  for (int i = 0; i < 3000; ++i) {
    StreamBuilder s;
    // Half the inputs start with a valid definition, so the noise reaches the value and skip paths
    // rather than failing on the first byte.
    if (i % 2 == 0) s.Define(rec);
    Bytes noise(rng() % 64);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    // In every third input the first noise byte is set to the length of the rest, so the noise
    // forms one well-framed message and its body gets parsed.
    if (i % 3 == 0 && !noise.empty()) noise[0] = static_cast<uint8_t>(noise.size() - 1);
    s.out.insert(s.out.end(), noise.begin(), noise.end());
    // Read sizes of 1 to 8 bytes move the refill points around in each input.
    Decoder d = Over(s.out, 1 + rng() % 8);
    uint8_t type;
    std::string name;
    const Field fields[] = {{"Type", &type}, {"Name", &name}};
    // At most four values are decoded, and the loop stops at the first error, which is sticky
    // anyway.
    for (int k = 0; k < 4 && !d.Decode(fields); ++k) {
      // Whatever a length field claims, a value holds only bytes of the input.
      ASSERT_LE(name.size(), s.out.size()) << "input " << i;
    }
  }
}

}  // namespace
}  // namespace qx::gob
