/*
 * Reads a gob stream message by message and stores chosen fields of struct values into
 * destinations the caller supplies. readMessage pulls each length-prefixed message into msg_ from
 * a read-ahead buffer that fill refills through the read callback. Decode then either records a
 * type definition in types_ through defineType or, for a non-negative id, hands the message to
 * decodeValue. decodeValue matches wire fields to destinations by name, stores the matches through
 * store and passes the rest to skip, which walks any defined type recursively; skipInterface may
 * pull further messages when an interface value carries its own definitions. The map types_ and
 * the counters fields_ and name_bytes_ grow over the whole stream and are checked against Limits,
 * and the first failure is kept in broken_ and returned by every later Decode.
 */
#include "core/gob/decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/gofmt/gofmt.h"

namespace qx::gob {

namespace {

// Longest concrete type name of an interface value (Go's own limit).
constexpr size_t kMaxInterfaceName = 1024;
// How much of a message is allocated ahead of the bytes that arrive.
constexpr size_t kMessageChunk = 64 << 10;

// Reads the fields of one struct value: a delta from the previous field
// number, then the field's value, which on(field) reads; 0 ends the struct.
template <class On>
bool structFields(Cursor& c, size_t nfields, On on) {
  // Starts at -1 so that a first delta of 1 lands on field 0; deltas accumulate, so a delta of 2
  // after field 0 selects field 2.
  int64_t field = -1;
  for (;;) {
    uint64_t delta;
    if (!c.Uint(&delta)) return false;
    if (delta == 0) return true;
    // Compares the delta with the number of fields still left instead of forming field + delta, so
    // a huge delta cannot overflow: with 3 fields and field at 0, at most 2 is accepted, and with
    // nfields 0 every nonzero delta fails.
    if (delta > static_cast<uint64_t>(static_cast<int64_t>(nfields) - 1 - field)) {
      return c.Fail(gofmt::Sprintf("gob: field number %d out of range for a struct of %d fields",
                                   static_cast<uint64_t>(field + 1) + delta - 1, nfields));
    }
    field += static_cast<int64_t>(delta);
    if (!on(static_cast<size_t>(field))) return false;
  }
}

// The wire type a destination accepts.
int64_t wireIdOf(const FieldDst& d) {
  // Follows the alternative order of FieldDst: index 0 is bool, 1 to 3 are the unsigned pointers,
  // 4 is int64, 5 is double, 6 is string and the rest is the byte vector. Reordering FieldDst
  // without changing this switch would pair destinations with the wrong wire types.
  switch (d.index()) {
    case 0: return kBoolId;
    case 1: case 2: case 3: return kUintId;
    case 4: return kIntId;
    case 5: return kFloatId;
    case 6: return kStringId;
    default: return kBytesId;
  }
}

// Reads one field value into whichever destination the variant holds; decodeValue has already
// checked the wire type through wireIdOf. Narrow unsigned destinations fail rather than truncate,
// so 256 sent to a uint8_t is an error.
bool store(Cursor& c, const FieldDst& d, const std::string& name) {
  if (auto p = std::get_if<bool*>(&d)) {
    uint64_t v;
    if (!c.Uint(&v)) return false;
    // Only 0 and 1 are valid bools; any other value fails the cursor.
    if (v > 1) return c.Fail(gofmt::Sprintf("gob: invalid bool %d in field %s", v, name));
    **p = v == 1;
    return true;
  }
  if (auto p = std::get_if<uint8_t*>(&d)) {
    uint64_t v;
    if (!c.Uint(&v)) return false;
    if (v > std::numeric_limits<uint8_t>::max()) return c.Fail(gofmt::Sprintf("gob: value %d out of range for field %s", v, name));
    **p = static_cast<uint8_t>(v);
    return true;
  }
  if (auto p = std::get_if<uint32_t*>(&d)) {
    uint64_t v;
    if (!c.Uint(&v)) return false;
    if (v > std::numeric_limits<uint32_t>::max()) return c.Fail(gofmt::Sprintf("gob: value %d out of range for field %s", v, name));
    **p = static_cast<uint32_t>(v);
    return true;
  }
  if (auto p = std::get_if<uint64_t*>(&d)) return c.Uint(*p);
  if (auto p = std::get_if<int64_t*>(&d)) return c.Int(*p);
  if (auto p = std::get_if<double*>(&d)) return c.Float(*p);
  // Only the string and byte-vector destinations remain, and both are read as one length-prefixed
  // run of bytes.
  std::span<const uint8_t> b;
  if (!c.Bytes(&b)) return false;
  if (auto p = std::get_if<std::string*>(&d)) {
    (*p)->assign(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    // The vector is the only alternative left at this point, so std::get cannot throw.
    auto* v = std::get<std::vector<uint8_t>*>(d);
    v->assign(b.begin(), b.end());
  }
  return true;
}

}  // namespace

Decoder::Decoder(ReadFn read, Limits limits, size_t buffer)
    : read_(std::move(read)), limits_(limits), buf_(std::max<size_t>(buffer, 16)) {}

// Discards whatever was buffered, since callers invoke it only when head_ equals tail_, then asks
// the callback for one buffer's worth. A count of zero or above the buffer size is refused, so
// head_ and tail_ never index past buf_; EOF is passed up unchanged for the caller to classify.
rt::Error Decoder::fill() {
  head_ = tail_ = 0;
  auto [n, err] = read_(buf_.data(), buf_.size());
  if (err) return err;
  if (n == 0 || n > buf_.size()) return rt::Error::New("gob: read answered an impossible length");
  tail_ = n;
  return {};
}

rt::Error Decoder::readMessage() {
  // Fills dst from the read-ahead and the stream; the end of the stream
  // inside a message is an unexpected end.
  auto readFull = [this](uint8_t* dst, size_t n) -> rt::Error {
    // Loops because one read may deliver fewer than n bytes; each pass copies what the read-ahead
    // holds and refills it once it is empty.
    while (n > 0) {
      if (head_ == tail_) {
        rt::Error err = fill();
        // Only here, inside a message, is EOF turned into ErrUnexpectedEOF.
        if (err) return err.Is(rt::ErrEOF()) ? rt::ErrUnexpectedEOF() : err;
      }
      const size_t k = std::min(n, tail_ - head_);
      std::memcpy(dst, buf_.data() + head_, k);
      head_ += k;
      dst += k;
      n -= k;
    }
    return {};
  };
  for (;;) {
    if (head_ == tail_) {
      if (rt::Error err = fill()) return err;  // EOF between messages is a clean end
    }
    // A gob uint: a first byte below 0x80 is the value itself; otherwise it is the negated count
    // of big-endian bytes that follow, so 0xfe means 2 bytes and fe 01 2c gives 300.
    uint64_t length = buf_[head_++];
    if (length >= 0x80) {
      const size_t k = 256 - length;
      // A first byte of 0x80 would announce 128 bytes; more than 8 cannot fit in a uint64.
      if (k > 8) return rt::Error::New("gob: encoded unsigned integer out of range");
      uint8_t be[8];
      if (rt::Error err = readFull(be, k)) return err;
      length = 0;
      for (size_t i = 0; i < k; ++i) length = length << 8 | be[i];
    }
    // Checked before any allocation, so a claimed length never sizes msg_ above max_message.
    if (length > limits_.max_message) {
      return rt::Error::New(gofmt::Sprintf("gob: message of %d bytes exceeds the limit of %d", length, limits_.max_message));
    }
    if (length == 0) continue;  // Go's decoder reads on past an empty message
    msg_.clear();
    // Grows msg_ one chunk at a time as bytes arrive, so a length that the stream never backs
    // costs at most kMessageChunk bytes beyond what was actually read.
    while (msg_.size() < length) {
      const size_t old = msg_.size();
      const size_t chunk = std::min<size_t>(length - old, kMessageChunk);
      msg_.resize(old + chunk);
      if (rt::Error err = readFull(msg_.data() + old, chunk)) return err;
    }
    return {};
  }
}

rt::Error Decoder::Decode(std::span<const Field> fields) {
  // Once the stream is out of step no further bytes are read, and the stored error is returned
  // again.
  if (broken_) return broken_;
  for (;;) {
    if (rt::Error err = readMessage()) {
      broken_ = err;
      return err;
    }
    Cursor c(msg_);
    int64_t id;
    // Each message starts with a signed type id: a negative one defines type -id, a non-negative
    // one names the type of a value.
    bool ok = c.Int(&id);
    if (ok && id < 0) {
      // A type definition is a message of its own.
      ok = id != std::numeric_limits<int64_t>::min() ? defineType(-id, c) : c.Fail("gob: bad type id");
      if (ok && c.remaining() != 0) ok = c.Fail("gob: extra data after a type definition");
      // A definition alone does not answer the call, so the loop goes on to the next message.
      if (ok) continue;
    } else if (ok) {
      // Bytes after the value are dropped, as Go's decoder does.
      ok = decodeValue(id, c, fields);
    }
    if (!ok) {
      // The cursor holds the reason, including read errors that skipInterface stored with Fail.
      broken_ = c.err();
      return broken_;
    }
    return {};
  }
}

// A type's name, within the byte limit of all names.
bool Decoder::typeName(Cursor& c, std::string* out) {
  std::span<const uint8_t> b;
  if (!c.Bytes(&b)) return false;
  // name_bytes_ never exceeds max_name_bytes, so this subtraction cannot wrap and no sum is
  // formed; with 10 bytes of allowance left, an 11-byte name fails.
  if (b.size() > limits_.max_name_bytes - name_bytes_) {
    return c.Fail(gofmt::Sprintf("gob: type names longer than %d bytes in all", limits_.max_name_bytes));
  }
  name_bytes_ += b.size();
  out->assign(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}

// A struct type's fields: a count, then fieldType {Name string; Id int} each,
// within the limit of fields in all.
bool Decoder::structFieldTypes(Cursor& c, WireType& t) {
  uint64_t n;
  if (!c.Uint(&n)) return false;
  // Every fieldType takes at least one byte, its terminating zero, so a count above the bytes left
  // cannot be genuine; checking it first keeps resize from allocating for a forged count.
  if (n > c.remaining()) return c.Fail("gob: field count exceeds the message");
  // Written as a subtraction for the same reason as in typeName: fields_ stays within max_fields
  // over the whole stream.
  if (n > limits_.max_fields - fields_) return c.Fail(gofmt::Sprintf("gob: more than %d struct fields in all", limits_.max_fields));
  fields_ += n;
  t.Fields.resize(n);
  for (FieldType& ft : t.Fields) {
    // Each fieldType is a two-field struct: field 0 is the name, counted against the name limit,
    // and field 1 is the type id.
    if (!structFields(c, 2, [&](size_t g) { return g == 0 ? typeName(c, &ft.Name) : c.Int(&ft.Id); })) return false;
  }
  return true;
}

// Parses one wireType, a struct whose single present field number is the kind, and adds it to
// types_ under id only once every check has passed; a failed definition leaves types_ unchanged.
bool Decoder::defineType(int64_t id, Cursor& c) {
  if (id < kFirstUserId) return c.Fail(gofmt::Sprintf("gob: type id %d is reserved for predefined types", id));
  if (types_.count(id) != 0) return c.Fail(gofmt::Sprintf("gob: duplicate type %d received", id));
  if (types_.size() >= limits_.max_types) return c.Fail(gofmt::Sprintf("gob: more than %d type definitions", limits_.max_types));

  // CommonType {Name string; Id int}; the id repeated inside is not used.
  WireType t;
  // Reads the CommonType at field 0 of each kind's body. Its name counts against the name limit,
  // and its id is dropped because the message's id keys the type.
  auto common = [&] {
    return structFields(c, 2, [&](size_t f) {
      int64_t ignored;
      return f == 0 ? typeName(c, &t.Name) : c.Int(&ignored);
    });
  };
  // structFields would accept several fields in one wireType, so have rejects a second one.
  bool have = false;
  // Seven fields, numbered like WireType::Kind, so the field number converts directly to the kind.
  bool ok = structFields(c, 7, [&](size_t kind) {
    if (have) return c.Fail("gob: type definition of more than one kind");
    have = true;
    t.kind = static_cast<WireType::Kind>(kind);
    switch (t.kind) {
      case WireType::Kind::kArray:
        return structFields(c, 3, [&](size_t f) { return f == 0 ? common() : c.Int(f == 1 ? &t.Elem : &t.Len); });
      case WireType::Kind::kSlice:
        return structFields(c, 2, [&](size_t f) { return f == 0 ? common() : c.Int(&t.Elem); });
      case WireType::Kind::kMap:
        return structFields(c, 3, [&](size_t f) { return f == 0 ? common() : c.Int(f == 1 ? &t.Key : &t.Elem); });
      case WireType::Kind::kStruct:
        return structFields(c, 2, [&](size_t f) { return f == 0 ? common() : structFieldTypes(c, t); });
      default:
        // The GobEncoder and marshaler kinds carry only a CommonType.
        return structFields(c, 1, [&](size_t) { return common(); });
    }
  });
  if (!ok) return false;
  if (!have) return c.Fail("gob: empty type definition");
  // skip later compares element counts with Len through an unsigned cast, so a negative length is
  // refused here.
  if (t.kind == WireType::Kind::kArray && t.Len < 0) return c.Fail("gob: negative array length");
  t.Id = id;
  types_.emplace(id, std::move(t));
  return true;
}

// Only user-defined structs are accepted as values: builtin ids are never inserted into types_, so
// a value of a builtin type fails here as well.
bool Decoder::decodeValue(int64_t id, Cursor& c, std::span<const Field> fields) {
  auto it = types_.find(id);
  if (it == types_.end() || it->second.kind != WireType::Kind::kStruct) {
    return c.Fail(gofmt::Sprintf("gob: received a value of type id %d, which is not a defined struct type", id));
  }
  const WireType& t = it->second;
  // dst[i] is the index in fields of the destination for wire field i, or -1 when that field is to
  // be skipped.
  std::vector<int> dst(t.Fields.size(), -1);
  int matched = 0;
  for (size_t i = 0; i < t.Fields.size(); ++i) {
    // Matching is by exact name, and a matching name with a different wire type is an error rather
    // than a skip.
    for (size_t j = 0; j < fields.size(); ++j) {
      if (t.Fields[i].Name != fields[j].name) continue;
      if (t.Fields[i].Id != wireIdOf(fields[j].dst)) {
        return c.Fail(gofmt::Sprintf("gob: field %s of received type %s has wire type %d, want %d", t.Fields[i].Name,
                                     t.Name, t.Fields[i].Id, wireIdOf(fields[j].dst)));
      }
      dst[i] = static_cast<int>(j);
      ++matched;
    }
  }
  // A value that has none of the requested fields is refused rather than leaving every destination
  // untouched without notice.
  if (matched == 0) return c.Fail(gofmt::Sprintf("gob: received type %s has none of the fields asked for", t.Name));
  // Fields that the value leaves out are never visited, so their destinations keep their previous
  // contents.
  return structFields(c, t.Fields.size(), [&](size_t f) {
    if (dst[f] >= 0) return store(c, fields[dst[f]].dst, t.Fields[f].Name);
    // Unrequested fields are skipped starting at depth 1, so their nesting counts against
    // max_depth.
    return skip(t.Fields[f].Id, c, 1);
  });
}

bool Decoder::skip(int64_t id, Cursor& c, int depth) {
  // depth grows by one for each container or struct level, which ends the recursion on
  // self-referencing types such as a struct holding a slice of itself.
  if (depth > limits_.max_depth) return c.Fail(gofmt::Sprintf("gob: values nested deeper than %d", limits_.max_depth));
  uint64_t u;
  std::span<const uint8_t> b;
  switch (id) {
    // All four scalar kinds occupy one gob uint on the wire, so a single Uint read steps over any
    // of them.
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      return c.Uint(&u);
    case kBytesId:
    case kStringId:
      return c.Bytes(&b);
    case kComplexId:
      // A complex number is two floats, each one uint on the wire.
      return c.Uint(&u) && c.Uint(&u);
    case kInterfaceId:
      return skipInterface(c);
    default:
      break;
  }
  auto it = types_.find(id);
  if (it == types_.end()) return c.Fail(gofmt::Sprintf("gob: unknown type id %d", id));
  const WireType& t = it->second;
  uint64_t n;
  switch (t.kind) {
    case WireType::Kind::kArray:
    case WireType::Kind::kSlice:
      if (!c.Uint(&n)) return false;
      if (t.kind == WireType::Kind::kArray && n != static_cast<uint64_t>(t.Len)) return c.Fail("gob: array length mismatch");
      // Every encoded element takes at least one byte, so a count above the bytes left is refused
      // before looping; this bounds the loop by the message size.
      if (n > c.remaining()) return c.Fail("gob: element count exceeds the message");
      for (uint64_t i = 0; i < n; ++i) {
        if (!skip(t.Elem, c, depth + 1)) return false;
      }
      return true;
    case WireType::Kind::kMap:
      if (!c.Uint(&n)) return false;
      // Each map entry is a key and an element of at least one byte each, hence the limit of
      // remaining / 2.
      if (n > c.remaining() / 2) return c.Fail("gob: map size exceeds the message");
      for (uint64_t i = 0; i < n; ++i) {
        if (!skip(t.Key, c, depth + 1) || !skip(t.Elem, c, depth + 1)) return false;
      }
      return true;
    case WireType::Kind::kStruct:
      return structFields(c, t.Fields.size(), [&](size_t f) { return skip(t.Fields[f].Id, c, depth + 1); });
    default:  // a GobEncoder's or marshaler's bytes
      // The GobEncoder and marshaler kinds are a byte count followed by opaque bytes.
      return c.Bytes(&b);
  }
}

// Name of the concrete type (empty: a nil interface), the definitions it
// brings, its type id, then its value behind a byte count. Go's encoder may
// end the message after such a definition; the value goes on in the next.
bool Decoder::skipInterface(Cursor& c) {
  std::span<const uint8_t> name;
  if (!c.Bytes(&name)) return false;
  // An empty name is a nil interface, and nothing follows it.
  if (name.empty()) return true;
  if (name.size() > kMaxInterfaceName) return c.Fail("gob: interface type name too long");
  for (;;) {
    // The message may end right after an inline definition, with the value continuing in the next
    // message. readMessage replaces msg_, whose storage may move, so the cursor is reset onto it,
    // and the caller's struct walk then continues in that new message.
    if (c.remaining() == 0) {
      if (rt::Error err = readMessage()) {
        // The stream ending here is inside a value, hence an unexpected end.
        return c.Fail(err.Is(rt::ErrEOF()) ? rt::ErrUnexpectedEOF() : err);
      }
      c.Reset(msg_);
    }
    int64_t id;
    if (!c.Int(&id)) return false;
    if (id >= 0) break;
    if (id == std::numeric_limits<int64_t>::min()) return c.Fail("gob: bad type id");
    // Inline definitions enter types_ just like top-level ones and stay for the rest of the
    // stream.
    if (!defineType(-id, c)) return false;
    uint64_t framing;  // the count of what follows, when it is in this message
    // When the definition did not end the message, a count of what follows comes next; its value
    // is not needed and is dropped.
    if (c.remaining() > 0 && !c.Uint(&framing)) return false;
  }
  uint64_t n;
  // The concrete value sits behind a byte count, so it is skipped whole without interpreting its
  // type.
  if (!c.Uint(&n)) return false;
  return c.Skip(n);
}

}  // namespace qx::gob
