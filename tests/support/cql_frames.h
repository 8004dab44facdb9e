// Cassandra native-protocol frames for tests: primitive values (native
// protocol v4 section 3), bodies of the messages the decoder reads, the 9-byte
// header, and LZ4 (with its 4-byte length prefix) and Snappy compression.
//
//   using namespace qx::testsupport::cql;
//   auto q = Request(Opcode::QUERY, 5, QueryBody("select * from t", 1));
//   auto r = Response(Opcode::RESULT, 5, RowsBody({.keyspace = "ks", .rows = 3}));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::testsupport::cql {

using Bytes = std::vector<uint8_t>;

enum class Opcode : uint8_t {
  ERROR = 0x00,
  STARTUP = 0x01,
  READY = 0x02,
  AUTHENTICATE = 0x03,
  OPTIONS = 0x05,
  SUPPORTED = 0x06,
  QUERY = 0x07,
  RESULT = 0x08,
  PREPARE = 0x09,
  EXECUTE = 0x0A,
  REGISTER = 0x0B,
  EVENT = 0x0C,
  BATCH = 0x0D,
  AUTH_CHALLENGE = 0x0E,
  AUTH_RESPONSE = 0x0F,
  AUTH_SUCCESS = 0x10,
};

// Appends primitive values, big-endian.
class Writer {
 public:
  Writer& Byte(uint8_t v);
  Writer& Short(uint16_t v);
  Writer& Int(int32_t v);
  Writer& Long(int64_t v);
  Writer& Raw(std::span<const uint8_t> b);
  Writer& Raw(std::string_view b);
  Writer& String(std::string_view s);      // [string]: [short] length, bytes
  Writer& ShortBytes(std::string_view s);  // [short bytes]
  Writer& LongString(std::string_view s);  // [long string]: [int] length, bytes
  Writer& BytesValue(std::optional<std::string_view> b);  // [bytes]; nullopt is null (-1)
  Writer& StringList(const std::vector<std::string>& l);
  Writer& StringMap(const std::vector<std::pair<std::string, std::string>>& m);
  const Bytes& bytes() const { return b_; }
  Bytes take() { return std::move(b_); }

 private:
  Bytes b_;
};

struct Header {
  uint8_t version = 4;  // without the direction bit
  bool response = false;
  uint8_t flags = 0;
  uint16_t stream = 0;
  uint8_t opcode = 0;
  std::optional<uint32_t> length;  // default: the body's length
};

inline Header Hdr(uint8_t version, bool response, uint8_t flags, uint16_t stream, uint8_t opcode,
                  std::optional<uint32_t> length = std::nullopt) {
  Header h;
  h.version = version;
  h.response = response;
  h.flags = flags;
  h.stream = stream;
  h.opcode = opcode;
  h.length = length;
  return h;
}

// Header and body as they go on the wire.
Bytes Frame(const Header& h, std::span<const uint8_t> body);
Bytes Request(Opcode op, uint16_t stream, std::span<const uint8_t> body, uint8_t flags = 0, uint8_t version = 4);
Bytes Response(Opcode op, uint16_t stream, std::span<const uint8_t> body, uint8_t flags = 0, uint8_t version = 4);

// Compressed bodies: LZ4 is a 4-byte big-endian uncompressed length followed
// by one raw LZ4 block; Snappy is one raw Snappy block.
Bytes Lz4Body(std::span<const uint8_t> raw);
Bytes SnappyBody(std::span<const uint8_t> raw);

// Concatenation of byte strings (several frames in one segment).
Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts);

// Request bodies.
Bytes QueryBody(std::string_view text, uint16_t consistency = 0x0001);
Bytes PrepareBody(std::string_view text);
Bytes ExecuteBody(std::string_view id, uint16_t consistency = 0x0001);
Bytes StartupBody(const std::vector<std::pair<std::string, std::string>>& options);
Bytes AuthResponseBody(std::optional<std::string_view> token);
// A SASL PLAIN token: NUL, user, NUL, password.
std::string PlainToken(std::string_view user, std::string_view password);

// Response bodies.
Bytes VoidBody();
struct Column {
  std::string name;
  Bytes type = {0x00, 0x09};  // a type option; int by default
};
struct Rows {
  int32_t flags = 0x0001;     // global table spec
  std::string keyspace = "ks";
  std::string table = "t";
  std::vector<Column> columns = {Column{"c"}};
  std::optional<std::optional<std::string>> pagingState;  // with flag 0x0002; inner nullopt is null
  int32_t rows = 0;
  std::optional<int32_t> columnsCount;  // default: columns.size()
};
Bytes RowsBody(const Rows& r);
// A Rows result with the default metadata and n rows.
Bytes RowsBody(int32_t n, std::string_view keyspace = "ks");
Bytes SetKeyspaceBody(std::string_view ks);
struct Prepared {
  std::string id = "0123456789abcdef";
  int32_t flags = 0x0001;
  std::string keyspace = "ks";
  std::string table = "t";
  std::vector<uint16_t> pkIndexes = {0};
  int32_t columnsCount = 1;
};
// A Prepared result in the protocol v4 layout.
Bytes PreparedBody(const Prepared& p);
Bytes SchemaChangeBody();
Bytes ErrorBody(int32_t code, std::string_view message);
Bytes AuthenticateBody(std::string_view cls);

// Type options of column specs.
Bytes TypeOption(uint16_t id);
Bytes ListOf(const Bytes& elem);
Bytes SetOf(const Bytes& elem);
Bytes MapOf(const Bytes& key, const Bytes& value);
Bytes TupleOf(const std::vector<Bytes>& elems);
Bytes CustomType(std::string_view cls);

}  // namespace qx::testsupport::cql
