// The sending side of a gob stream: type descriptions (gob's wireType), and
// the framing of messages, each type defined once per stream before the
// first value that needs it.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/gob/wire.h"

namespace qx::gob {

struct FieldType {
  std::string Name;
  int64_t Id = 0;
};

// One type description. Kind picks the wireType field that carries it.
struct WireType {
  enum class Kind { kArray = 0, kSlice = 1, kStruct = 2, kMap = 3, kGobEncoder = 4, kBinaryMarshaler = 5, kTextMarshaler = 6 };
  Kind kind = Kind::kStruct;
  std::string Name;
  int64_t Id = 0;
  int64_t Elem = 0;                // array, slice, map
  int64_t Key = 0;                 // map
  int64_t Len = 0;                 // array
  std::vector<FieldType> Fields;   // struct, in field-number order
};

// Appends the wireType value that describes t.
void EncodeWireType(Writer& w, const WireType& t);

// The type of one record and every type it refers to, in the order a
// stream defines them: the record's own type first, then the others as
// Go's encoder sends them.
struct Schema {
  int64_t id = 0;
  std::vector<WireType> types;
};

// One stream's sending state. Make a new one for every connection: the
// peer's decoder knows only what this stream has defined.
class Encoder {
 public:
  // Appends to out the definitions of the schema's types that this stream
  // has not sent yet, one message each, then the message of the value
  // (whose struct encoding the caller made).
  void Encode(const Schema& s, std::span<const uint8_t> value, std::vector<uint8_t>& out);

 private:
  std::set<int64_t> sent_;
};

// Appends one message: its length, then the body.
void AppendMessage(std::span<const uint8_t> body, std::vector<uint8_t>& out);

}  // namespace qx::gob
