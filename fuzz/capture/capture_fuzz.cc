// libFuzzer target for the whole capture path: the input is a capture file,
// read by libpcap and run through the connection sniffer (its filter, the
// packet decoder, the connection table with a small max-conn, reassembly)
// into Cassandra handlers made by the real factory, as the agent runs a
// dump-file. Seeds (fuzz/seeds/fuzz_capture/, made by tools/fuzz_seeds.cc)
// are conversations written with the test frame builder and the capture
// writer on every link type, and the beginnings of the real captures.
// Properties: no crash, no hang, no undefined behaviour, memory bounded.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/cassa/prepared_stmts.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "log/log.h"

namespace {

// The servers of the real captures, and IPv6 loopback.
constexpr const char* kBinding = "127.0.0.1:9042,127.0.0.2:9042,127.0.0.3:9042,[::1]:9042";

struct Discard : qx::log::Output {
  void WriteLine(const std::string&) override {}
};

// The capture "file": an in-memory file that libpcap opens by its path.
int CaptureFd() {
  static const int fd = [] {
    qx::log::SetOutput(std::make_unique<Discard>());
    qx::log::SetLevel(qx::log::DEBUG);  // the debug lines format every value they name
    const int f = memfd_create("capture", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = CaptureFd();
  if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  qx::cassa::preparedStmts().Clear();  // each input runs alone
  // Large enough that no send blocks: an event needs at least one packet.
  auto queue = std::make_shared<qx::query::QueryEventChan>(1 << 20);
  auto connEvents = qx::rt::MakeChan<qx::sniffer::ConnectionState>(1 << 20);
  qx::cassa::Settings settings;
  settings.CaptureQueryFulltext = true;
  qx::sniffer::SnifferSettings s;
  s.maxConn = 4;  // eviction on a handful of connections
  s.streamLengthLimit = 16;
  s.supportIPv6 = true;
  s.connectionEvents = connEvents;
  auto [sniffer, err] =
      qx::sniffer::NewTcpDumpSniffer(path, kBinding, s, qx::cassa::NewHandlerFactory(queue, settings));
  if (!err) sniffer->Run();
  queue->close();
  connEvents->close();
  while (auto e = queue->recv()) {
    const qx::query::QueryEvent& ev = **e;
    if (ev.Duration() < qx::cassa::kMinDuration || ev.Duration() > qx::cassa::kMaxDuration) std::abort();
    if (ev.TextIsEmpty() != ev.Text().empty()) std::abort();
  }
  while (connEvents->recv()) {
  }
  return 0;
}
