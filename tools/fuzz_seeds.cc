// Writes the seed inputs of every fuzz target, fuzz/seeds/<target>/: Cassandra
// conversations built with the test frame builder (tests/support/cql_frames.h)
// and the capture writer, and pieces cut from the real captures of tests/data.
// ./dev seeds runs it; the seeds are kept in the repository and libFuzzer only
// reads them.
//
//   qx-fuzz-seeds <testdata dir> <seeds dir>
//
// It writes files named gen-* (removing its earlier ones first) and leaves
// every other file alone; the output is the same at every run.
#include <dirent.h>
#include <pcap/pcap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "core/gob/encoder.h"
#include "core/gob/wire.h"
#include "tests/support/cql_frames.h"
#include "tests/support/pcap_writer.h"

namespace {

namespace cql = qx::testsupport::cql;
using cql::Bytes;
using cql::Opcode;
using qx::testsupport::FrameOptions;
using qx::testsupport::PcapWriter;
using qx::testsupport::TcpConversation;
using qx::testsupport::TcpSegment;

// Seeds cut from the captures stay below this; only the few seeds that carry
// large frames are bigger (they set libFuzzer's input length limit).
constexpr size_t kCutBytes = 24 << 10;

// Seeds root directory, set once by main before any Write or RemoveGenerated call builds paths
// from it.
std::string g_seeds;
// Running total of the seed bytes handed to Write, printed by main at the end.
size_t g_written = 0;

// Stores one seed as <seeds>/<target>/gen-<name>, creating the target directory first. The result
// of mkdir is ignored, so a directory that already exists is fine. The gen- prefix is what
// RemoveGenerated matches, so files without it are left alone.
void Write(const std::string& target, const std::string& name, const Bytes& b) {
  const std::string dir = g_seeds + "/" + target;
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/gen-" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  g_written += b.size();
}

// Deletes every file in one target directory whose name starts with gen-. A missing directory does
// nothing. Paths are collected first and removed only after closedir, so the directory is not
// changed while readdir walks it.
void RemoveGenerated(const std::string& target) {
  const std::string dir = g_seeds + "/" + target;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> old;
  while (dirent* e = readdir(d)) {
    // rfind at position 0 only tests for the prefix at the very start, so a name such as x-gen-1
    // is kept.
    if (std::string(e->d_name).rfind("gen-", 0) == 0) old.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  for (const auto& p : old) std::remove(p.c_str());
}

// Copies the characters without any terminating zero.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A few leading bytes, then the rest.
Bytes Prefixed(std::initializer_list<uint8_t> head, std::span<const uint8_t> rest) {
  // With an empty rest, as the script builders call it, the result is just the head bytes;
  // Prefixed({0x01}, {}) is a single byte.
  Bytes b;
  b.reserve(head.size() + rest.size());
  b.insert(b.end(), head.begin(), head.end());
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// ---- conversations made with the frame builder ---------------------------------

struct Seg {
  // True for server-to-client bytes. It sets the direction bit of frame-script records and decides
  // whether the capture writer sends the bytes as a Request or a Response.
  bool response;
  // One TCP payload, which may hold several frames, part of a frame, or exactly one frame.
  Bytes bytes;
};
struct Conversation {
  // Becomes part of every seed file name made from this conversation.
  std::string name;
  std::vector<Seg> segs;
};

// Client frame in protocol version 4 with no flags unless the caller says otherwise. Rsp below
// builds the server side with the same defaults.
Bytes Req(Opcode op, uint16_t stream, const Bytes& body, uint8_t flags = 0, uint8_t version = 4) {
  return cql::Request(op, stream, body, flags, version);
}
Bytes Rsp(Opcode op, uint16_t stream, const Bytes& body, uint8_t flags = 0, uint8_t version = 4) {
  return cql::Response(op, stream, body, flags, version);
}

// Builds the scripted conversations in a fixed order. CaptureSeeds picks each conversation's link
// type by its position in this list, so reordering changes which conversation is written on which
// link.
std::vector<Conversation> Conversations() {
  std::vector<Conversation> out;
  // Statement id shared by the PREPARED result and the first EXECUTE, so both name the same
  // statement. The compressed conversations reuse it.
  const std::string id = "0123456789abcdef";

  out.push_back({"query-rows",
                 {{false, Req(Opcode::QUERY, 1, cql::QueryBody("select id, name from ks.users where id = 42"))},
                  {true, Rsp(Opcode::RESULT, 1, cql::RowsBody(3, "ks"))}}});

  // Also reused by the compressed conversations below, so a change here alters both.
  cql::Prepared prepared;
  prepared.id = id;
  prepared.pkIndexes = {0, 1};
  prepared.columnsCount = 2;
  // The second EXECUTE names an id that no PREPARE returned, and the ERROR answering it repeats
  // that id after its message.
  out.push_back(
      {"prepare-execute",
       {{false, Req(Opcode::PREPARE, 2, cql::PrepareBody("insert into ks.t (a, b) values (?, ?)"))},
        {true, Rsp(Opcode::RESULT, 2, cql::PreparedBody(prepared))},
        {false, Req(Opcode::EXECUTE, 3, cql::ExecuteBody(id))},
        {true, Rsp(Opcode::RESULT, 3, cql::VoidBody())},
        {false, Req(Opcode::EXECUTE, 4, cql::ExecuteBody("fedcba9876543210"))},
        {true,
         Rsp(Opcode::ERROR, 4,
             cql::Writer().Int(0x2500).String("Prepared query not found").ShortBytes("fedcba9876543210").take())}}});

  // A password login whose AUTH_SUCCESS body is a null bytes value, followed by an ordinary query
  // on the same connection.
  out.push_back(
      {"login",
       {{false, Req(Opcode::STARTUP, 0, cql::StartupBody({{"CQL_VERSION", "3.0.0"}}))},
        {true, Rsp(Opcode::AUTHENTICATE, 0, cql::AuthenticateBody("org.apache.cassandra.auth.PasswordAuthenticator"))},
        {false, Req(Opcode::AUTH_RESPONSE, 0, cql::AuthResponseBody(cql::PlainToken("alice", "secret")))},
        {true, Rsp(Opcode::AUTH_SUCCESS, 0, cql::Writer().BytesValue(std::nullopt).take())},
        {false, Req(Opcode::QUERY, 1, cql::QueryBody("select * from ks.t"))},
        {true, Rsp(Opcode::RESULT, 1, cql::RowsBody(1, "ks"))}}});

  // An authenticator name with trailing bytes after it, one challenge round, then a second
  // AUTH_RESPONSE answered by an ERROR.
  out.push_back({"login-other-mechanism",
                 {{false, Req(Opcode::STARTUP, 0, cql::StartupBody({{"CQL_VERSION", "3.0.0"}}))},
                  {true, Rsp(Opcode::AUTHENTICATE, 0,
                             cql::Writer().String("com.example.auth.Kerberos").Raw(Str("extra")).take())},
                  {false, Req(Opcode::AUTH_RESPONSE, 0, cql::AuthResponseBody("opaque-token"))},
                  {true, Rsp(Opcode::AUTH_CHALLENGE, 0, cql::Writer().BytesValue("challenge").take())},
                  {false, Req(Opcode::AUTH_RESPONSE, 0, cql::AuthResponseBody(cql::PlainToken("bob", "wrong")))},
                  {true, Rsp(Opcode::ERROR, 0, cql::ErrorBody(0x0100, "Bad credentials"))}}});

  // Covers OPTIONS/SUPPORTED, a keyspace switch, a schema change and two error bodies. The last
  // query passes 0x000A to QueryBody, and the error body answering it echoes the same value.
  out.push_back({"options-use-errors",
                 {{false, Req(Opcode::OPTIONS, 0, {})},
                  {true, Rsp(Opcode::SUPPORTED, 0,
                             cql::Writer().Short(1).String("COMPRESSION").StringList({"lz4", "snappy"}).take())},
                  {false, Req(Opcode::QUERY, 1, cql::QueryBody("USE ks"))},
                  {true, Rsp(Opcode::RESULT, 1, cql::SetKeyspaceBody("ks"))},
                  {false, Req(Opcode::QUERY, 2, cql::QueryBody("select * from missing"))},
                  {true, Rsp(Opcode::ERROR, 2, cql::ErrorBody(0x2200, "unconfigured table missing"))},
                  {false, Req(Opcode::QUERY, 3, cql::QueryBody("create table t (a int primary key, b text)"))},
                  {true, Rsp(Opcode::RESULT, 3, cql::SchemaChangeBody())},
                  {false, Req(Opcode::QUERY, 4, cql::QueryBody("select * from t", 0x000A))},
                  {true, Rsp(Opcode::ERROR, 4,
                             cql::Writer()
                                 .Int(0x1200)
                                 .String("Operation timed out")
                                 .Short(0x000A)
                                 .Int(1)
                                 .Int(2)
                                 .String("SIMPLE")
                                 .take())}}});

  // Two conversations, one per algorithm. Every frame after STARTUP sets flag 0x01 and carries a
  // body packed with the algorithm that STARTUP named; READY stays unpacked.
  for (const char* algo : {"lz4", "snappy"}) {
    const bool lz4 = std::string(algo) == "lz4";
    // The lambda captures only the bool, so it does not depend on algo.
    auto pack = [lz4](const Bytes& raw) { return lz4 ? cql::Lz4Body(raw) : cql::SnappyBody(raw); };
    out.push_back(
        {std::string("compressed-") + algo,
         {{false, Req(Opcode::STARTUP, 0, cql::StartupBody({{"CQL_VERSION", "3.0.0"}, {"COMPRESSION", algo}}))},
          {true, Rsp(Opcode::READY, 0, {})},
          {false,
           Req(Opcode::QUERY, 1, pack(cql::QueryBody("select a, b, c from ks.t where a = 'aaaaaaaaaaaaaaaa'")), 0x01)},
          {true, Rsp(Opcode::RESULT, 1, pack(cql::RowsBody(7, "ks")), 0x01)},
          {false, Req(Opcode::PREPARE, 2, pack(cql::PrepareBody("update ks.t set b = ? where a = ?")), 0x01)},
          {true, Rsp(Opcode::RESULT, 2, pack(cql::PreparedBody(prepared)), 0x01)},
          {false, Req(Opcode::EXECUTE, 3, pack(cql::ExecuteBody(id)), 0x01)},
          {true, Rsp(Opcode::RESULT, 3, pack(cql::VoidBody()), 0x01)}}});
  }

  // Protocol v3, three requests in one segment, answered out of order in one segment.
  out.push_back(
      {"v3-pipelined",
       {{false, cql::Concat({Req(Opcode::QUERY, 1, cql::QueryBody("select * from a"), 0, 3),
                             Req(Opcode::QUERY, 2, cql::QueryBody("select * from b where x in (1, 2, 3)"), 0, 3),
                             Req(Opcode::QUERY, 3, cql::QueryBody("insert into c (k) values ('v')"), 0, 3)})},
        {true, cql::Concat({Rsp(Opcode::RESULT, 3, cql::VoidBody(), 0, 3),
                            Rsp(Opcode::RESULT, 1, cql::RowsBody(2, "ks"), 0, 3),
                            Rsp(Opcode::RESULT, 2, cql::RowsBody(0, "ks"), 0, 3)})}}});

  // Tracing requested; the response carries a tracing id and warnings.
  out.push_back({"tracing-warnings",
                 {{false, Req(Opcode::QUERY, 5, cql::QueryBody("select * from ks.big"), 0x02)},
                  {true, Rsp(Opcode::RESULT, 5,
                             cql::Writer()
                                 .Raw(Bytes(16, 0x11))
                                 .StringList({"Aggregation query used without partition key"})
                                 .Raw(cql::RowsBody(1, "ks"))
                                 .take(),
                             0x02 | 0x08)}}});

  // Comments with tags, lists, repeated groups, and rich result metadata.
  cql::Rows rich;
  // Two flag bits together with a paging state and columns of nested list, map-of-set and
  // tuple-with-custom types, so the result metadata carries nested type options.
  rich.flags = 0x0001 | 0x0002;
  rich.pagingState = std::optional<std::string>("page-2");
  rich.columns = {cql::Column{"l", cql::ListOf(cql::TypeOption(0x0D))},
                  cql::Column{"m", cql::MapOf(cql::TypeOption(0x0D), cql::SetOf(cql::TypeOption(0x09)))},
                  cql::Column{"t", cql::TupleOf({cql::TypeOption(0x02), cql::CustomType("org.example.Type")})}};
  // Row count written into the rich result.
  rich.rows = 2;
  // The query mixes a block comment, an IN list, a quoted literal and a line comment ended by a
  // newline. The insert has repeated value groups.
  out.push_back(
      {"comments-lists",
       {{false, Req(Opcode::QUERY, 6,
                    cql::QueryBody("/* app=web, route=checkout */ select * from t where a in (1, 2, 3) "
                                   "and b = 'x' -- trailing\n limit 10"))},
        {true, Rsp(Opcode::RESULT, 6, cql::RowsBody(rich))},
        {false, Req(Opcode::QUERY, 7, cql::QueryBody("insert into t (a, b) values (1, 'a'), (2, 'b'), (3, 'c')"))},
        {true, Rsp(Opcode::RESULT, 7, cql::VoidBody())}}});

  // Frames the decoder only frames: BATCH, REGISTER and server EVENTs.
  out.push_back(
      {"batch-register-event",
       {{false, Req(Opcode::BATCH, 8,
                    cql::Writer()
                        .Byte(0)
                        .Short(1)
                        .Byte(0)
                        .LongString("insert into t (a) values (1)")
                        .Short(0)
                        .Short(0x0001)
                        .Byte(0)
                        .take())},
        {true, Rsp(Opcode::RESULT, 8, cql::VoidBody())},
        {false, Req(Opcode::REGISTER, 9, cql::Writer().StringList({"SCHEMA_CHANGE", "TOPOLOGY_CHANGE"}).take())},
        {true, Rsp(Opcode::READY, 9, {})},
        {true, Rsp(Opcode::EVENT, 0xFFFF,
                   cql::Writer().String("SCHEMA_CHANGE").String("CREATED").String("KEYSPACE").String("ks").take())}}});

  // One large request and response, split across segments.
  std::string big = "select * from ks.t where k in (";
  // Appends multiples of 7919 (0, 7919, 15838, ...) until the text reaches 60000 characters. The
  // request frame alone is then well past kCutBytes.
  for (int i = 0; big.size() < 60000; ++i) big += std::to_string(i * 7919) + ", ";
  big += "0)";
  Bytes bigReq = Req(Opcode::QUERY, 10, cql::QueryBody(big));
  cql::Rows many;
  many.rows = 5000;
  // A rows result claiming 5000 rows, followed by 20000 zero bytes appended raw.
  Bytes bigRsp = Rsp(Opcode::RESULT, 10, cql::Writer().Raw(cql::RowsBody(many)).Raw(Bytes(20000, 0)).take());
  // The request is split at half its length and the response after 1400 bytes, so each frame spans
  // two segments and must be joined across them.
  const size_t half = bigReq.size() / 2;
  out.push_back({"large-split",
                 {{false, Bytes(bigReq.begin(), bigReq.begin() + half)},
                  {false, Bytes(bigReq.begin() + half, bigReq.end())},
                  {true, Bytes(bigRsp.begin(), bigRsp.begin() + 1400)},
                  {true, Bytes(bigRsp.begin() + 1400, bigRsp.end())}}});
  return out;
}

// A frame script of fuzz_frame: settings, then [op][length LE16][bytes];
// longer byte strings become several records.
void AppendRecord(Bytes& script, bool response, uint32_t stepUnits, std::span<const uint8_t> b) {
  // Offset of the next chunk. The do-while writes at least one record, so an empty b still yields
  // one record with length 0.
  size_t at = 0;
  do {
    // Chunks are bounded by the 16-bit length field: 70000 bytes give records of 65535 and 4465.
    const size_t n = std::min<size_t>(65535, b.size() - at);
    // Op byte: bit 0 is the direction and bits 2..7 hold the step, capped at 63. For example, a
    // response with step 2 gives 1 | 2<<2 = 0x09.
    script.push_back(static_cast<uint8_t>((response ? 1 : 0) | std::min<uint32_t>(stepUnits, 63) << 2));
    // Length is stored low byte first, then high byte.
    script.push_back(static_cast<uint8_t>(n & 0xFF));
    script.push_back(static_cast<uint8_t>(n >> 8));
    script.insert(script.end(), b.begin() + at, b.begin() + at + n);
    at += n;
  } while (at < b.size());
}

// Writes one fuzz_frame script per conversation with every segment as a step-1 record. Short
// conversations also get a second script with headers split.
void FrameSeeds(const std::vector<Conversation>& convs) {
  for (const auto& c : convs) {
    Bytes script = Prefixed({0x03}, {});  // keep query texts, capture comments
    for (const auto& s : c.segs) AppendRecord(script, s.response, 1, s.bytes);
    Write("fuzz_frame", c.name, script);
    // The same with every message cut in the middle of its header, and a
    // flush after it.
    if (c.segs.size() > 4 || c.name == "large-split") continue;
    // The cut variant starts with 0x01 instead of 0x03. The skip above limits it to query-rows,
    // v3-pipelined, tracing-warnings and comments-lists, the conversations of at most four
    // segments other than large-split.
    Bytes cut = Prefixed({0x01}, {});
    for (const auto& s : c.segs) {
      // Split point is five bytes in. A shorter segment goes whole into the first record, and the
      // second record is empty.
      const size_t mid = std::min<size_t>(5, s.bytes.size());
      // The first piece goes with step 0 and the remainder with step 2.
      AppendRecord(cut, s.response, 0, std::span(s.bytes).first(mid));
      AppendRecord(cut, s.response, 2, std::span(s.bytes).subspan(mid));
    }
    // Appended as a lone byte after the last record, not as a record with a length.
    cut.push_back(0xFF);
    Write("fuzz_frame", c.name + "-cut", cut);
  }
}

// Capture files of the conversations, on every link type and both IP versions.
void CaptureSeeds(const std::vector<Conversation>& convs) {
  // Link type, endpoint addresses and frame options used for one capture file.
  struct Link {
    const char* name;
    int dlt;
    const char* client;
    const char* server;
    FrameOptions opts;
  };
  // No VLAN tags here: the sniffer runs with vlan-level 0 (fuzz_packet has them).
  FrameOptions null6;
  // Family value used only by the null6 link; every other link takes default frame options.
  null6.nullFamilyV6 = 24;
  // Six links, cycled by conversation position below. With twelve conversations, each link carries
  // two of them.
  const Link links[] = {
      {"eth", DLT_EN10MB, "127.0.0.1", "127.0.0.1", {}},
      {"null", DLT_NULL, "127.0.0.1", "127.0.0.2", {}},
      {"sll", DLT_LINUX_SLL, "127.0.0.1", "127.0.0.3", {}},
      {"eth6", DLT_EN10MB, "::1", "::1", {}},
      {"null6", DLT_NULL, "::1", "::1", null6},
      {"sll6", DLT_LINUX_SLL, "::1", "::1", {}},
  };
  size_t i = 0;
  for (const auto& c : convs) {
    // For example, the seventh conversation (i = 6) wraps back to eth and uses client port 40006.
    const Link& l = links[i % std::size(links)];
    PcapWriter w(l.dlt);
    // Client port 40000+i gives each capture its own connection. Server port 9042 is the one Flows
    // and RequestText look for.
    TcpConversation t(l.client, static_cast<uint16_t>(40000 + i), l.server, 9042);
    // Handshake first and both FINs last, so each capture holds a complete connection.
    w.Add(t.Handshake(), l.opts);
    for (const auto& s : c.segs) w.Add(s.response ? t.Response(s.bytes) : t.Request(s.bytes), l.opts);
    w.Add(t.ClientFin(), l.opts);
    w.Add(t.ServerFin(), l.opts);
    // Finish returns the path of the written capture, which is read back whole as the seed bytes.
    const std::string path = w.Finish();
    std::ifstream f(path, std::ios::binary);
    Write("fuzz_capture", c.name + "-" + l.name + ".pcap", Bytes(std::istreambuf_iterator<char>(f), {}));
    ++i;
  }

  // Several connections at once, one reset, one without its handshake, and
  // a segment that arrives before the data it follows.
  PcapWriter w(DLT_EN10MB);
  // Three clients on ports 41001..41003 to one server; c never gets a handshake.
  TcpConversation a("127.0.0.1", 41001, "127.0.0.1", 9042), b("127.0.0.1", 41002, "127.0.0.1", 9042),
      c("127.0.0.1", 41003, "127.0.0.1", 9042);
  w.Add(a.Handshake()).Add(b.Handshake());
  w.Add(a.Request(Req(Opcode::QUERY, 1, cql::QueryBody("select * from t1"))));
  w.Add(b.Request(Req(Opcode::QUERY, 1, cql::QueryBody("select * from t2"))));
  w.Add(c.Request(Req(Opcode::QUERY, 1, cql::QueryBody("select * from t3"))));
  // Built before a's second request but added after it, so this response lands behind data sent
  // later.
  TcpSegment late = a.Response(Rsp(Opcode::RESULT, 1, cql::RowsBody(1, "ks")));
  w.Add(b.Response(Rsp(Opcode::RESULT, 1, cql::VoidBody())));
  w.Add(a.Request(Req(Opcode::QUERY, 2, cql::QueryBody("select * from t1 where k = 1"))));
  w.Add(late);
  // b ends with a reset instead of FINs. a closes normally, and c is left open.
  w.Add(b.ClientRst());
  w.Add(c.Response(Rsp(Opcode::RESULT, 1, cql::VoidBody())));
  w.Add(a.ClientFin()).Add(a.ServerFin());
  const std::string path = w.Finish();
  std::ifstream f(path, std::ios::binary);
  Write("fuzz_capture", "connections.pcap", Bytes(std::istreambuf_iterator<char>(f), {}));
}

// ---- pieces of the real captures -----------------------------------------------

struct Packet {
  // Record header as libpcap returned it, with timestamp and lengths.
  pcap_pkthdr hdr;
  // Only the caplen bytes that were captured.
  Bytes frame;
};
struct Capture {
  std::string name;  // file name without ".pcap"
  // Link type and snapshot length, reused so cut captures get the same header values.
  int dlt = 0;
  int snaplen = 0;
  std::vector<Packet> packets;
};

// Loads every .pcap file in dir, in sorted name order, so the outputs do not depend on readdir
// order. A file libpcap cannot open ends the program with status 1.
std::vector<Capture> ReadCaptures(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The name needs more than the bare extension, so a file named just .pcap is skipped.
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".pcap") == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<Capture> out;
  for (const auto& n : names) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline((dir + "/" + n).c_str(), err);
    if (p == nullptr) {
      std::cerr << "qx-fuzz-seeds: " << err << "\n";
      std::exit(1);
    }
    Capture c;
    c.name = n.substr(0, n.size() - 5);
    c.dlt = pcap_datalink(p);
    c.snaplen = pcap_snapshot(p);
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(p, &h, &data) == 1) c.packets.push_back({*h, Bytes(data, data + h->caplen)});
    pcap_close(p);
    out.push_back(std::move(c));
  }
  return out;
}

// The beginning of each capture, as a capture file of its own.
void CaptureCuts(const std::vector<Capture>& caps) {
  // For each capture, writes a temporary cut.tmp in the seeds root, copies it into a seed, then
  // deletes it.
  for (const auto& c : caps) {
    const std::string path = g_seeds + "/cut.tmp";
    pcap_t* dead = pcap_open_dead(c.dlt, c.snaplen);
    pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
    // The count starts with the 24-byte file header, and each record adds its 16-byte header plus
    // its frame. With 1500-byte frames, 16 records fit (24+16*1516 = 24280) and the 17th would
    // pass 24576.
    size_t bytes = 24;
    for (const auto& p : c.packets) {
      bytes += 16 + p.frame.size();
      // The first packet is written even if it alone exceeds the limit, so a cut holds at least
      // one packet whenever its source has any.
      if (bytes > kCutBytes && &p != &c.packets.front()) break;
      pcap_dump(reinterpret_cast<u_char*>(d), &p.hdr, p.frame.data());
    }
    pcap_dump_close(d);
    pcap_close(dead);
    std::ifstream f(path, std::ios::binary);
    Write("fuzz_capture", "cut-" + c.name + ".pcap", Bytes(std::istreambuf_iterator<char>(f), {}));
    std::remove(path.c_str());
  }
}

// Maps a link type to the leading byte of fuzz_packet seeds; any other link type becomes 3.
int DltIndex(int dlt) {
  switch (dlt) {
    case DLT_NULL:
      return 0;
    case DLT_EN10MB:
      return 1;
    case DLT_LINUX_SLL:
      return 2;
    default:
      return 3;
  }
}

// fuzz_packet: [link type index][length flag][frame].
void PacketSeeds(const std::vector<Capture>& caps) {
  // Each seed is the DltIndex byte, then a flag byte (0 unless given), then the frame.
  auto seed = [](int dlt, const Bytes& frame, uint8_t flag = 0) {
    return Prefixed({static_cast<uint8_t>(DltIndex(dlt)), flag}, frame);
  };
  for (const auto& c : caps) {
    // The first frame that carries data, and the first frame of all.
    for (const auto& p : c.packets) {
      // Frames of 80 bytes or less are passed over. Only the first larger frame is written.
      if (p.frame.size() <= 80) continue;
      Write("fuzz_packet", "cut-" + c.name, seed(c.dlt, p.frame));
      break;
    }
    // Written even when this frame is the same one written above, under a different name.
    if (!c.packets.empty()) Write("fuzz_packet", "cut-" + c.name + "-first", seed(c.dlt, c.packets.front().frame));
  }
  // Hand-built segments with a five-byte payload, one per IP version, framed for each link type
  // below.
  TcpSegment v4 = TcpSegment().From("10.0.0.1", 40000).To("10.0.0.2", 9042).Data("hello");
  TcpSegment v6 = TcpSegment().From("fe80::1", 40000).To("fe80::2", 9042).Data("hello");
  FrameOptions vlan;
  vlan.vlans = {{0x8100, 42}};
  FrameOptions qinq;
  qinq.vlans = {{0x88A8, 7}, {0x8100, 42}};
  FrameOptions padded;
  padded.padTo = 60;
  for (int dlt : {DLT_EN10MB, DLT_LINUX_SLL, DLT_NULL}) {
    const std::string n = dlt == DLT_EN10MB ? "eth" : dlt == DLT_NULL ? "null" : "sll";
    Write("fuzz_packet", n + "-v4", seed(dlt, qx::testsupport::Frame(v4, dlt)));
    Write("fuzz_packet", n + "-v6", seed(dlt, qx::testsupport::Frame(v6, dlt)));
  }
  Write("fuzz_packet", "eth-vlan", seed(DLT_EN10MB, qx::testsupport::Frame(v4, DLT_EN10MB, vlan)));
  Write("fuzz_packet", "eth-qinq-v6", seed(DLT_EN10MB, qx::testsupport::Frame(v6, DLT_EN10MB, qinq)));
  Write("fuzz_packet", "eth-padded", seed(DLT_EN10MB, qx::testsupport::Frame(TcpSegment(), DLT_EN10MB, padded)));
  // The same v4 Ethernet frame as eth-v4, but with flag byte 0x80 | 20 (0x94) instead of 0.
  Write("fuzz_packet", "eth-snapped", seed(DLT_EN10MB, qx::testsupport::Frame(v4, DLT_EN10MB), 0x80 | 20));
  // One DLT_NULL v6 frame per family value, each named after its value.
  for (uint32_t family : {24u, 28u, 30u}) {
    FrameOptions o;
    o.nullFamilyV6 = family;
    Write("fuzz_packet", "null-v6-" + std::to_string(family), seed(DLT_NULL, qx::testsupport::Frame(v6, DLT_NULL, o)));
  }
}

// The client-server payloads of a capture's connections, in capture order.
struct Flow {
  // Each entry points at a Packet inside the Capture it came from, so a Flow stays valid only
  // while that Capture lives. The decoded TcpPacket is held alongside it.
  std::vector<std::pair<const Packet*, qx::pkt::TcpPacket>> segs;
};

// Groups a capture's port-9042 payload segments by client end and returns the groups in the order
// each client first appears.
std::vector<Flow> Flows(const Capture& c) {
  std::map<std::string, Flow> byClient;
  std::vector<std::string> order;
  for (const auto& p : c.packets) {
    qx::pkt::TcpPacket t;
    if (qx::pkt::NewPacketAllocless(p.hdr, p.frame.data(), c.dlt, t) != qx::pkt::PktDecodeStatus::Ok) continue;
    // Segments without payload, and those with port 9042 on neither side, are skipped.
    if (t.Payload.empty() || (t.Dest != 9042 && t.Source != 9042)) continue;
    // The client is whichever end is not port 9042, so both directions of a connection land in the
    // same Flow.
    const std::string client = t.Dest == 9042 ? t.GetSrc() : t.GetDst();
    // The map sorts by key, so order records first appearance and the flows come out in capture
    // order.
    if (!byClient.count(client)) order.push_back(client);
    byClient[client].segs.push_back({&p, t});
  }
  std::vector<Flow> out;
  for (const auto& k : order) out.push_back(byClient[k]);
  return out;
}

// fuzz_frame scripts from the first connections of every capture.
void FrameCuts(const std::vector<Capture>& caps) {
  for (const auto& c : caps) {
    const std::vector<Flow> flows = Flows(c);
    for (size_t i = 0; i < flows.size() && i < 2; ++i) {
      Bytes script = Prefixed({0x01}, {});
      // Timestamp in microseconds of the previous record; it is -1 before the first.
      int64_t last = -1;
      for (const auto& [p, t] : flows[i].segs) {
        const int64_t us = int64_t{p->hdr.ts.tv_sec} * 1000000 + p->hdr.ts.tv_usec;
        // Step is the gap since the previous segment in units of 4096 µs, capped at 63. The first
        // segment, and any with an earlier timestamp, get 0. For example, a 10000 µs gap gives
        // 10000 >> 12 = 2.
        const uint32_t step =
            last < 0 || us < last ? 0 : static_cast<uint32_t>(std::min<int64_t>((us - last) >> 12, 63));
        last = us;
        // Stops once the next record (payload plus 3 header bytes) would pass kCutBytes. It only
        // stops if the script already holds more than its prefix, so the first segment always goes
        // in.
        if (script.size() + t.Payload.size() + 3 > kCutBytes && script.size() > 1) break;
        // Segments sent from port 9042 are marked as responses.
        AppendRecord(script, t.Source == 9042, step, t.Payload);
      }
      Write("fuzz_frame", "cut-" + c.name + "-" + std::to_string(i), script);
    }
  }
}

// The query text of one uncompressed QUERY (or PREPARE) at the start of a
// request segment; empty when the segment does not start with one.
std::string RequestText(const qx::pkt::TcpPacket& t, bool withPrepare) {
  std::span<const uint8_t> b = t.Payload;
  // Accepts only segments sent to 9042 that hold the 9-byte header plus the 4-byte text length.
  // The version must be 3 or more with its top bit masked off, and the compression flag must be
  // clear.
  if (t.Dest != 9042 || b.size() < 13 || (b[0] & 0x7F) < 3 || (b[1] & 1) != 0) return "";
  // The opcode byte at offset 4 must be 7, or 9 when withPrepare is set.
  if (b[4] != 7 && !(withPrepare && b[4] == 9)) return "";
  // Big-endian length of the long string that opens the body, at offsets 9..12.
  const uint32_t n = uint32_t{b[9]} << 24 | uint32_t{b[10]} << 16 | uint32_t{b[11]} << 8 | b[12];
  // The size is at least 13 here, so size - 13 cannot wrap. A text longer than the rest of the
  // payload, or an empty one, gives "".
  if (n > b.size() - 13 || n == 0) return "";
  return std::string(b.begin() + 13, b.begin() + 13 + n);
}

// fuzz_digest: [max length selector][option bits][query text].
void DigestSeeds(const std::vector<Capture>& caps) {
  // A set drops duplicate texts and iterates in sorted order, so file numbering is the same each
  // run.
  std::set<std::string> texts = {
      "select * from ks.t where a = 1 and b = 'x' and c in (1, 2, 3) limit 10",
      "/* app=web, route=checkout */ SELECT name FROM users WHERE id = ? -- comment\n",
      "insert into t (a, b) values (1, 'a'), (2, 'b'), (3, 'c');;  ",
      "update t set m = m + {'k': 0x1f2e}, l = [1, 2] where id = 123e4567-e89b-12d3-a456-426614174000",
      "select * from tmp_1234 where x = true and y = null and z = -1.5e10",
      "select * from t where a in (select b from (select c from d where e in (1, (2), ((3)))))",
      "BEGIN BATCH insert into t (a) values (1); insert into t (a) values (2); APPLY BATCH",
      "select $$dollar 'quoted' text$$, 'it''s', \"Quoted Name\" from t /* unterminated",
  };
  for (const auto& c : caps) {
    for (const Flow& f : Flows(c)) {
      for (const auto& [p, t] : f.segs) {
        const std::string q = RequestText(t, /*withPrepare=*/true);
        if (q.empty()) continue;
        texts.insert(q);
        // Once 48 texts are held, the rest of this flow's segments are skipped.
        if (texts.size() >= 48) break;
      }
    }
  }
  size_t i = 0;
  for (const auto& t : texts) {
    // The selector is picked by i % 4 and the option by (i / 4) % 4, so 16 pairs repeat. For
    // example, i = 5 gives selector 2 and option 8; kSel[2] is 80 and kSel[3] is 43.
    static const uint8_t kSel[] = {1, 2, 0 | 20 << 2, 3 | 10 << 2};
    static const uint8_t kOpt[] = {0, 8, 0x0F, 0x2B};
    Write("fuzz_digest", "text-" + std::to_string(i), Prefixed({kSel[i % 4], kOpt[(i / 4) % 4]}, Str(t)));
    ++i;
  }
}

// fuzz_credmask: credential statements in the forms CQL allows, and the
// query texts of the captures.
void CredmaskSeeds(const std::vector<Capture>& caps) {
  // A vector keeps order and duplicates; the fixed texts become text-0 to text-7.
  std::vector<std::string> texts = {
      "CREATE ROLE app WITH PASSWORD = 'hunter2' AND LOGIN = true",
      "alter user bob with password 'it''s-me' superuser",
      "CREATE USER carol WITH PASSWORD $$dollar 'quoted'$$ NOSUPERUSER",
      "create role r with hashed password = '$2a$10$abcdefghijklmnopqrstuv' and login = true",
      "ALTER ROLE /* note */ r WITH -- line\n PASSWORD\t=\n'x' AND SUPERUSER = false;",
      "CREATE ROLE IF NOT EXISTS \"Quoted Role\" WITH OPTIONS = {'k': 'v'} AND PASSWORD = 'cut",
      "create user u with password 'a'; alter user u with password 'b'",
      "select password from ks.users where password = 'not a credential statement'",
  };
  for (const auto& c : caps) {
    for (const Flow& f : Flows(c)) {
      for (const auto& [p, t] : f.segs) {
        // PREPARE texts are not taken here, and only the first matching request of each connection
        // is used.
        const std::string q = RequestText(t, /*withPrepare=*/false);
        if (q.empty()) continue;
        texts.push_back(q);
        break;  // one per connection
      }
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) Write("fuzz_credmask", "text-" + std::to_string(i), Str(texts[i]));
}

// fuzz_sprintf: [operand pick][format]; formats as the agent writes them.
void SprintfSeeds() {
  // Agent-style formats, plus formats that exercise verbs, flags, widths, precisions, argument
  // indexes and stray percent signs.
  const char* formats[] = {
      "%s version %s exiting main",
      "[%s] pid[%d] %s",
      "host.queries.q.%016x",
      "  -%-27s %q\n",
      "giving up after %d errors at %.2f/sec since %s",
      "DELETING STREAM %d from sendEvent; new evt: %#v",
      "%v %+v %#v %T",
      "%x %X % x %#x %08.3f %+d %-5d| %5.1s|",
      "%t %p %c %U %e %E %g %G %b %o %O",
      "%!%%%z %[2]d %[1]s %*d %.*f",
      "invalid value %q for flag -%s: %v",
      "No capture device matched binding=%s",
  };
  // First byte of each seed. It grows by 37 with 8-bit wraparound, so the eighth format gets 259 -
  // 256 = 3 and is written as format-3; files are named by pick, not by position.
  uint8_t pick = 0;
  for (const char* f : formats) {
    Write("fuzz_sprintf", "format-" + std::to_string(pick), Prefixed({pick}, Str(f)));
    pick = static_cast<uint8_t>(pick + 37);
  }
}

// fuzz_gob_decoder: streams of server-variable records as the companion
// agent sends them, one with fields of other kinds the reader skips.
void GobSeeds() {
  using qx::gob::WireType;
  // Type id 65 names a struct of three fields: uint Type, string Name and string Value.
  const qx::gob::Schema vars{
      65,
      {{WireType::Kind::kStruct,
        "MetricAgentData",
        65,
        0,
        0,
        0,
        {{"Type", qx::gob::kUintId}, {"Name", qx::gob::kStringId}, {"Value", qx::gob::kStringId}}}}};
  // Writes one record with field indexes 0, 1 and 2, matching the schema's field order.
  auto value = [](uint64_t type, std::string_view name, std::string_view v) {
    Bytes b;
    qx::gob::Writer w(b);
    qx::gob::StructWriter s(w);
    s.Uint(0, type);
    s.String(1, name);
    s.String(2, v);
    s.End();
    return b;
  };
  // One encoder for all four records, all appended to the same stream.
  qx::gob::Encoder enc;
  Bytes stream;
  enc.Encode(vars, value(1, "version", "4.1.3"), stream);
  enc.Encode(vars, value(2, "cluster_name", "Test Cluster"), stream);
  // A record with zero type and empty strings.
  enc.Encode(vars, value(0, "", ""), stream);
  // A value of 300 characters.
  enc.Encode(vars, value(3, "long", std::string(300, 'v')), stream);
  Write("fuzz_gob_decoder", "server-vars", stream);

  // Struct 66 refers to a slice type 67 and a map type 68, both defined in the same schema.
  const qx::gob::Schema wide{
      66,
      {{WireType::Kind::kStruct,
        "Wide",
        66,
        0,
        0,
        0,
        {{"Type", qx::gob::kUintId},
         {"Tags", 67},
         {"Scores", 68},
         {"Name", qx::gob::kStringId},
         {"Ratio", qx::gob::kFloatId},
         {"Value", qx::gob::kStringId}}},
       {WireType::Kind::kSlice, "[]string", 67, qx::gob::kStringId, 0, 0, {}},
       {WireType::Kind::kMap, "map[string]float64", 68, qx::gob::kFloatId, qx::gob::kStringId, 0, {}}}};
  Bytes v;
  qx::gob::Writer w(v);
  qx::gob::StructWriter s(w);
  // Fields are written with indexes 0..5 in schema order.
  s.Uint(0, 7);
  // Slice field: element count 2, then the elements.
  qx::gob::Writer& tags = s.Field(1);
  tags.Uint(2);
  tags.String("a");
  tags.String("b");
  // Map field: entry count 1, then the key and its float value.
  qx::gob::Writer& scores = s.Field(2);
  scores.Uint(1);
  scores.String("k");
  scores.Float(0.5);
  s.String(3, "name");
  s.Float(4, 1.25);
  s.String(5, "value");
  s.End();
  // Its own encoder and output stream, so wide-record is written as a separate file from
  // server-vars.
  qx::gob::Encoder enc2;
  Bytes wideStream;
  enc2.Encode(wide, v, wideStream);
  Write("fuzz_gob_decoder", "wide-record", wideStream);
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count prints the usage line and exits with 2.
  if (argc != 3) {
    std::cerr << "usage: qx-fuzz-seeds <testdata dir> <seeds dir>\n";
    return 2;
  }
  g_seeds = argv[2];
  // Created before anything else, because Write, RemoveGenerated and CaptureCuts build paths
  // inside it.
  mkdir(g_seeds.c_str(), 0755);
  for (const char* t : {"fuzz_frame", "fuzz_capture", "fuzz_packet", "fuzz_digest", "fuzz_credmask", "fuzz_sprintf",
                        "fuzz_gob_decoder"}) {
    // Old gen- files are removed first, so a seed no longer produced does not linger. This happens
    // even if the run then stops for lack of captures.
    RemoveGenerated(t);
  }
  const std::vector<Conversation> convs = Conversations();
  const std::vector<Capture> caps = ReadCaptures(argv[1]);
  // No captures ends the run with status 1 before any seed is written.
  if (caps.empty()) {
    std::cerr << "qx-fuzz-seeds: no captures in " << argv[1] << "\n";
    return 1;
  }
  // Each call below writes its own set of names; CaptureCuts also uses cut.tmp in the seeds root.
  FrameSeeds(convs);
  FrameCuts(caps);
  CaptureSeeds(convs);
  CaptureCuts(caps);
  PacketSeeds(caps);
  DigestSeeds(caps);
  CredmaskSeeds(caps);
  SprintfSeeds();
  GobSeeds();
  std::cout << "qx-fuzz-seeds: " << g_written << " bytes of seeds in " << g_seeds << "\n";
  return 0;
}
