/*
 * Builds exact protocol bytes for tests. Writer appends big-endian primitives to a buffer and
 * returns itself so calls chain. Each body function fills a fresh Writer and take()s its buffer,
 * and Frame puts the 9-byte header in front of a body. The compression helpers return bodies that
 * can be passed to Frame like any other.
 */
#include "tests/support/cql_frames.h"

#include <lz4.h>
#include <snappy.h>

#include <stdexcept>

namespace qx::testsupport::cql {

Writer& Writer::Byte(uint8_t v) {
  b_.push_back(v);
  return *this;
}
Writer& Writer::Short(uint16_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 8));
  b_.push_back(static_cast<uint8_t>(v));
  return *this;
}
Writer& Writer::Int(int32_t v) {
  // Converting to unsigned first keeps the shifts defined for negative values: -1 is written as FF
  // FF FF FF.
  uint32_t u = static_cast<uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(u >> s));
  return *this;
}
Writer& Writer::Long(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(u >> s));
  return *this;
}
Writer& Writer::Raw(std::span<const uint8_t> b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}
Writer& Writer::Raw(std::string_view b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}
Writer& Writer::String(std::string_view s) {
  // A length over 65535 cannot fit the 2-byte prefix, so it throws instead of wrapping.
  if (s.size() > 0xFFFF) throw std::invalid_argument("[string] longer than 65535 bytes");
  Short(static_cast<uint16_t>(s.size()));
  return Raw(s);
}
// The same layout and limit as [string]: a 2-byte length, then the bytes.
Writer& Writer::ShortBytes(std::string_view s) { return String(s); }
Writer& Writer::LongString(std::string_view s) {
  Int(static_cast<int32_t>(s.size()));
  return Raw(s);
}
Writer& Writer::BytesValue(std::optional<std::string_view> b) {
  // A null value is only the length -1 with no bytes after it, while an empty value has length 0.
  if (!b) return Int(-1);
  Int(static_cast<int32_t>(b->size()));
  return Raw(*b);
}
Writer& Writer::StringList(const std::vector<std::string>& l) {
  Short(static_cast<uint16_t>(l.size()));
  for (const auto& s : l) String(s);
  return *this;
}
Writer& Writer::StringMap(const std::vector<std::pair<std::string, std::string>>& m) {
  Short(static_cast<uint16_t>(m.size()));
  for (const auto& [k, v] : m) String(k).String(v);
  return *this;
}

Bytes Frame(const Header& h, std::span<const uint8_t> body) {
  Writer w;
  // The top bit of the first byte is set for responses and ORed with the version as given, so a v4
  // response starts with 0x84.
  w.Byte(static_cast<uint8_t>(h.version | (h.response ? 0x80 : 0)))
      .Byte(h.flags)
      .Short(h.stream)
      .Byte(h.opcode)
      .Int(static_cast<int32_t>(h.length.value_or(static_cast<uint32_t>(body.size()))))
      .Raw(body);
  return w.take();
}

Bytes Request(Opcode op, uint16_t stream, std::span<const uint8_t> body, uint8_t flags, uint8_t version) {
  return Frame(Header{version, false, flags, stream, static_cast<uint8_t>(op), std::nullopt}, body);
}
Bytes Response(Opcode op, uint16_t stream, std::span<const uint8_t> body, uint8_t flags, uint8_t version) {
  return Frame(Header{version, true, flags, stream, static_cast<uint8_t>(op), std::nullopt}, body);
}

Bytes Lz4Body(std::span<const uint8_t> raw) {
  // Reserves 4 bytes for the length prefix plus LZ4's worst-case compressed size, then shrinks to
  // what was actually written.
  int bound = LZ4_compressBound(static_cast<int>(raw.size()));
  Bytes out(4 + static_cast<size_t>(bound));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data() + 4),
                               static_cast<int>(raw.size()), bound);
  // A non-positive result throws only when raw has bytes; empty input is accepted.
  if (n <= 0 && !raw.empty()) throw std::runtime_error("LZ4_compress_default failed");
  uint32_t len = static_cast<uint32_t>(raw.size());
  // The prefix is the uncompressed length, big-endian: a 300-byte input gives 00 00 01 2C.
  out[0] = static_cast<uint8_t>(len >> 24);
  out[1] = static_cast<uint8_t>(len >> 16);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  out.resize(4 + static_cast<size_t>(n));
  return out;
}

Bytes SnappyBody(std::span<const uint8_t> raw) {
  std::string out;
  snappy::Compress(reinterpret_cast<const char*>(raw.data()), raw.size(), &out);
  // No length prefix is added here, unlike Lz4Body.
  return Bytes(out.begin(), out.end());
}

Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes QueryBody(std::string_view text, uint16_t consistency) {
  // <query><consistency><flags: none>
  return Writer().LongString(text).Short(consistency).Byte(0).take();
}
Bytes PrepareBody(std::string_view text) { return Writer().LongString(text).take(); }
Bytes ExecuteBody(std::string_view id, uint16_t consistency) {
  return Writer().ShortBytes(id).Short(consistency).Byte(0).take();
}
Bytes StartupBody(const std::vector<std::pair<std::string, std::string>>& options) {
  return Writer().StringMap(options).take();
}
Bytes AuthResponseBody(std::optional<std::string_view> token) { return Writer().BytesValue(token).take(); }
std::string PlainToken(std::string_view user, std::string_view password) {
  std::string t(1, '\0');
  t += user;
  t += '\0';
  t += password;
  return t;
}

// A single int, 1, distinguishing this result from RowsBody's 2, SetKeyspaceBody's 3,
// PreparedBody's 4 and SchemaChangeBody's 5.
Bytes VoidBody() { return Writer().Int(1).take(); }

Bytes RowsBody(const Rows& r) {
  Writer w;
  // The column count written is columnsCount when set, even if it differs from the number of
  // column specs that follow; otherwise it is columns.size().
  w.Int(2).Int(r.flags).Int(r.columnsCount.value_or(static_cast<int32_t>(r.columns.size())));
  if (r.flags & 0x0002) {
    // An unset pagingState and one holding nullopt both give a null [bytes]; only an inner string
    // gives a value.
    if (r.pagingState && *r.pagingState) {
      w.BytesValue(std::string_view(**r.pagingState));
    } else {
      w.BytesValue(std::nullopt);
    }
  }
  const bool noMetadata = (r.flags & 0x0004) != 0;
  // With 0x0004 set, no metadata is written at all, even if 0x0001 is set as well.
  const bool global = (r.flags & 0x0001) != 0 && !noMetadata;
  if (global) w.String(r.keyspace).String(r.table);
  if (!noMetadata) {
    for (const auto& c : r.columns) {
      // Without the global spec, each column carries its own keyspace and table before its name
      // and type.
      if (!global) w.String(r.keyspace).String(r.table);
      w.String(c.name).Raw(c.type);
    }
  }
  w.Int(r.rows);
  for (int32_t i = 0; i < r.rows; ++i) {
    // Every cell is the same 4-byte value, so each cell adds 8 bytes: 3 rows of 1 column add 24
    // bytes after the row count.
    for (size_t c = 0; c < r.columns.size(); ++c) w.BytesValue(std::string_view("\0\0\0\1", 4));
  }
  return w.take();
}

Bytes RowsBody(int32_t n, std::string_view keyspace) {
  Rows r;
  r.rows = n;
  r.keyspace = std::string(keyspace);
  return RowsBody(r);
}

Bytes SetKeyspaceBody(std::string_view ks) { return Writer().Int(3).String(ks).take(); }

Bytes PreparedBody(const Prepared& p) {
  Writer w;
  // The pk index count comes from pkIndexes, independently of columnsCount.
  w.Int(4).ShortBytes(p.id).Int(p.flags).Int(p.columnsCount).Int(static_cast<int32_t>(p.pkIndexes.size()));
  for (uint16_t ix : p.pkIndexes) w.Short(ix);
  if (p.flags & 0x0001) w.String(p.keyspace).String(p.table);
  // Columns are named c0, c1 and so on, each with type option 0x0009, the same id as Column's
  // default.
  for (int32_t i = 0; i < p.columnsCount; ++i) w.String("c" + std::to_string(i)).Short(0x0009);
  // Result metadata: no columns.
  w.Int(0x0004).Int(0);
  return w.take();
}

Bytes SchemaChangeBody() { return Writer().Int(5).String("CREATED").String("KEYSPACE").String("ks").take(); }
Bytes ErrorBody(int32_t code, std::string_view message) { return Writer().Int(code).String(message).take(); }
Bytes AuthenticateBody(std::string_view cls) { return Writer().String(cls).take(); }

Bytes TypeOption(uint16_t id) { return Writer().Short(id).take(); }
Bytes ListOf(const Bytes& elem) { return Writer().Short(0x0020).Raw(elem).take(); }
Bytes SetOf(const Bytes& elem) { return Writer().Short(0x0022).Raw(elem).take(); }
Bytes MapOf(const Bytes& key, const Bytes& value) { return Writer().Short(0x0021).Raw(key).Raw(value).take(); }
Bytes TupleOf(const std::vector<Bytes>& elems) {
  Writer w;
  // A tuple writes its element count before the element types, while ListOf, SetOf and MapOf put
  // their element options straight after the id.
  w.Short(0x0031).Short(static_cast<uint16_t>(elems.size()));
  for (const auto& e : elems) w.Raw(e);
  return w.take();
}
Bytes CustomType(std::string_view cls) { return Writer().Short(0x0000).String(cls).take(); }

}  // namespace qx::testsupport::cql
