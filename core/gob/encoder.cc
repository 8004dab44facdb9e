/*
 * Produces the bytes a gob peer expects. EncodeWireType writes a type description as a wireType
 * struct, and AppendMessage frames a body with its length. Encoder::Encode sends each type of a
 * Schema as its own definition message, then the value message. sent_ records the ids already
 * defined, so only the first Encode of a schema on a stream emits definitions.
 */
#include "core/gob/encoder.h"

namespace qx::gob {

namespace {

// CommonType {Name string; Id int}.
void commonType(Writer& w, const WireType& t) {
  // Field 0 is the name and field 1 is the id, the layout the decoder's CommonType reader expects.
  StructWriter s(w);
  s.String(0, t.Name);
  s.Int(1, t.Id);
  s.End();
}

}  // namespace

void EncodeWireType(Writer& w, const WireType& t) {
  StructWriter wire(w);
  // The wireType field number is the kind's enum value, so Kind's numbering must stay aligned with
  // gob's wireType.
  Writer& inner = wire.Field(static_cast<int>(t.kind));
  StructWriter body(inner);
  commonType(body.Field(0), t);
  switch (t.kind) {
    case WireType::Kind::kArray:  // arrayType {CommonType; Elem typeId; Len int}
      body.Int(1, t.Elem);
      body.Int(2, t.Len);
      break;
    case WireType::Kind::kSlice:  // sliceType {CommonType; Elem typeId}
      body.Int(1, t.Elem);
      break;
    case WireType::Kind::kStruct:  // structType {CommonType; Field []*fieldType}
      // An empty field list is omitted entirely; the decoder then leaves Fields empty.
      if (!t.Fields.empty()) {
        Writer& f = body.Field(1);
        f.Uint(t.Fields.size());
        for (const FieldType& ft : t.Fields) {
          StructWriter fs(f);  // fieldType {Name string; Id int}
          fs.String(0, ft.Name);
          fs.Int(1, ft.Id);
          fs.End();
        }
      }
      break;
    case WireType::Kind::kMap:  // mapType {CommonType; Key typeId; Elem typeId}
      body.Int(1, t.Key);
      body.Int(2, t.Elem);
      break;
    default:  // gobEncoderType {CommonType}
      break;
  }
  body.End();
  wire.End();
}

void AppendMessage(std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  Writer w(out);
  // The length uses the same uint form as values, so bodies of 128 bytes or more get the long
  // form, such as fe 01 2c for 300.
  w.Uint(body.size());
  out.insert(out.end(), body.begin(), body.end());
}

void Encoder::Encode(const Schema& s, std::span<const uint8_t> value, std::vector<uint8_t>& out) {
  std::vector<uint8_t> body;
  for (const WireType& t : s.types) {
    // A type already defined on this stream is not sent again. Definition ids are negated so the
    // decoder can tell them from value messages.
    if (sent_.count(t.Id) != 0) continue;
    body.clear();
    Writer w(body);
    w.Int(-t.Id);
    EncodeWireType(w, t);
    AppendMessage(body, out);
    sent_.insert(t.Id);
  }
  body.clear();
  Writer w(body);
  // The value message carries the plain, non-negative id, followed by the caller's bytes
  // unchanged.
  w.Int(s.id);
  body.insert(body.end(), value.begin(), value.end());
  AppendMessage(body, out);
}

}  // namespace qx::gob
