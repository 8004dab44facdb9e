// The receiving side of a gob stream, bounded for a peer we do not trust:
// a message is at most Limits::max_message bytes, a stream defines a limited
// number of types, and nesting, counts and lengths are checked against what
// the message holds before anything is kept. Values are matched to the
// caller's fields by name; fields the caller does not ask for are skipped,
// whatever their type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/gob/encoder.h"
#include "core/gob/wire.h"
#include "core/runtime/error.h"

namespace qx::gob {

struct Limits {
  size_t max_message = 1 << 20;          // bytes of one message
  size_t max_types = 256;                // type definitions of one stream
  size_t max_fields = 4096;              // struct fields over all those types
  size_t max_name_bytes = 64 << 10;      // type and field names over all those types
  int max_depth = 32;                    // values inside values
};

// Reads up to n bytes into buf and answers how many (at least 1), or an
// error; rt::ErrEOF() at the end of the stream.
using ReadFn = std::function<rt::Result<size_t>(uint8_t* buf, size_t n)>;

// A destination of a decoded field. The pointer's type says which wire type
// the field must have: bool; an unsigned integer (range-checked for the
// narrow ones); a signed integer; a float; a string; a byte slice.
using FieldDst = std::variant<bool*, uint8_t*, uint32_t*, uint64_t*, int64_t*, double*, std::string*, std::vector<uint8_t>*>;

struct Field {
  std::string_view name;
  FieldDst dst;
};

class Decoder {
 public:
  // buffer: how many bytes one read asks for.
  explicit Decoder(ReadFn read, Limits limits = {}, size_t buffer = 4096);

  // Reads messages until one carries a value, keeping the type definitions
  // met on the way, and stores the value's fields into the destinations
  // with the same names. The value must be a struct that shares at least
  // one field name with `fields`. Destinations of fields the value leaves
  // out are not touched. rt::ErrEOF() when the stream ends between two
  // messages. After any other error the stream is out of step: every later
  // call answers the same error.
  rt::Error Decode(std::span<const Field> fields);

 private:
  rt::Error readMessage();
  rt::Error fill();
  bool defineType(int64_t id, Cursor& c);
  bool typeName(Cursor& c, std::string* out);
  bool structFieldTypes(Cursor& c, WireType& t);
  bool decodeValue(int64_t id, Cursor& c, std::span<const Field> fields);
  bool skip(int64_t id, Cursor& c, int depth);
  bool skipInterface(Cursor& c);

  ReadFn read_;
  Limits limits_;
  std::vector<uint8_t> buf_;  // read-ahead
  size_t head_ = 0, tail_ = 0;
  std::vector<uint8_t> msg_;  // the current message
  std::unordered_map<int64_t, WireType> types_;
  size_t fields_ = 0, name_bytes_ = 0;
  rt::Error broken_;
};

}  // namespace qx::gob
