/*
 * Receives metric packets over a unix stream socket or a loopback UDP socket on a serving thread
 * and stores them for tests. run polls a wake pipe, the listening or UDP socket, and the accepted
 * connections. Stream bytes are cut into packets by the big-endian length in their first two
 * bytes, and each packet or datagram goes to onBytes, which decodes it with DecodeAggregatorPacket
 * and appends it under mu_. The control methods set flags under mu_; apply then writes a byte to
 * the wake pipe and waits until applied_ reaches requested_, showing that the thread has copied
 * the flags.
 */
#include "tests/support/aggregator_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "tests/support/loopback.h"

namespace qx::testsupport {

namespace {

// Reads `bytes` bytes big-endian starting at `at`, so {0x01, 0x02} gives 258. The caller keeps the
// range inside b.
uint64_t getBE(std::span<const uint8_t> b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// errno is read when the message is built, so this must be called right after the failing call.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The header is 2 bytes of length, 2 of point count, 8 of host and 4 of timestamp.
constexpr size_t kPacketHeader = 16;
constexpr size_t kMaxPacket = 0xFFFF;

}  // namespace

std::string DecodeAggregatorPacket(std::span<const uint8_t> b, AggregatorPacket* out) {
  if (b.size() < kPacketHeader) return "packet of " + std::to_string(b.size()) + " bytes is shorter than its header";
  AggregatorPacket p;
  p.length = static_cast<uint16_t>(getBE(b, 0, 2));
  p.count = static_cast<uint16_t>(getBE(b, 2, 2));
  p.host = getBE(b, 4, 8);
  p.timestamp = static_cast<uint32_t>(getBE(b, 12, 4));
  // The length field must equal the whole span given, not merely fit in it.
  if (p.length != b.size()) {
    return "length field " + std::to_string(p.length) + " but the packet has " + std::to_string(b.size()) + " bytes";
  }
  size_t at = kPacketHeader;
  for (size_t i = 0; i < p.count; ++i) {
    // A point is 8 bytes of value, 1 of type, 1 of name length, then the name; a point named "cpu"
    // takes 13 bytes. at never exceeds the size, so the subtraction cannot wrap.
    if (b.size() - at < 10) return "point " + std::to_string(i) + " header runs past the packet";
    telemetry::Observation o;
    o.Host = p.host;
    o.Timestamp = p.timestamp;
    // Reinterprets the 8 big-endian bytes as the bits of an IEEE double.
    o.Value = std::bit_cast<double>(getBE(b, at, 8));
    o.Type = b[at + 8];
    const size_t n = b[at + 9];
    at += 10;
    if (b.size() - at < n) return "point " + std::to_string(i) + " name runs past the packet";
    o.Name.assign(reinterpret_cast<const char*>(b.data() + at), n);
    at += n;
    p.points.push_back(std::move(o));
  }
  // Trailing bytes are an error too; *out is written only on success.
  if (at != b.size()) return std::to_string(b.size() - at) + " bytes after the last of " + std::to_string(p.count) + " points";
  *out = std::move(p);
  return "";
}

AggregatorListener::AggregatorListener(bool unix, std::string path, Format format, int backlog)
    : unix_(unix), path_(std::move(path)), format_(format), backlog_(backlog) {}

std::unique_ptr<AggregatorListener> AggregatorListener::Unix(const std::string& path, int backlog) {
  std::unique_ptr<AggregatorListener> l(new AggregatorListener(true, path, Format::kBinary, backlog));
  l->Start();
  return l;
}

std::unique_ptr<AggregatorListener> AggregatorListener::Udp(Format format) {
  std::unique_ptr<AggregatorListener> l(new AggregatorListener(false, "", format));
  l->udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (l->udpFd_ < 0) fail("socket");
  // Asks for a 4 MiB receive buffer (1 << 22 bytes) so bursts wait in the kernel; the kernel may
  // grant less.
  int big = 1 << 22;
  setsockopt(l->udpFd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the port it chose.
  if (::bind(l->udpFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("bind");
  socklen_t len = sizeof sa;
  ::getsockname(l->udpFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  l->port_ = ntohs(sa.sin_port);
  l->Start();
  return l;
}

AggregatorListener::~AggregatorListener() {
  Stop();
  if (udpFd_ >= 0) ::close(udpFd_);
  for (int f : fillers_) ::close(f);
}

std::string AggregatorListener::Address() const {
  return unix_ ? path_ : "127.0.0.1:" + std::to_string(port_);
}

void AggregatorListener::Start() {
  if (thread_.joinable()) return;
  // The UDP socket lasts across Stop and Start, while a unix listener is made anew on each Start.
  int fd = udpFd_;
  if (unix_) {
    ::unlink(path_.c_str());
    fd = ListenUnix(path_, backlog_);
    if (fd < 0) fail("listen on " + path_);
    listenFd_ = fd;
  }
  // Each listening period gets its own wake pipe. The thread closes the read end after run
  // returns, and Stop closes the write end.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) fail("pipe");
  wakeWrite_ = pipefd[1];
  thread_ = std::thread([this, fd, r = pipefd[0]] {
    run(fd, r);
    ::close(r);
  });
}

void AggregatorListener::Stop() {
  if (!thread_.joinable()) return;
  const char q = 'q';
  (void)!::write(wakeWrite_, &q, 1);
  thread_.join();
  ::close(wakeWrite_);
  wakeWrite_ = -1;
  // The listening socket is closed only after the join, so the thread never polls a closed
  // descriptor.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
  }
}

void AggregatorListener::apply() {
  // Without a serving thread the flags are only stored; the next Start's run picks them up on its
  // first pass.
  if (wakeWrite_ < 0) return;
  uint64_t want;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // run sets applied_ to the requested_ it copied at the top of its loop. Two callers raising
    // requested_ to 2 are both released once the thread copies 2.
    want = ++requested_;
  }
  const char p = 'p';
  (void)!::write(wakeWrite_, &p, 1);
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return applied_ >= want; });
}

void AggregatorListener::PauseReading(bool paused) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    paused_ = paused;
  }
  apply();
}

void AggregatorListener::PauseAccepting(bool paused) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    acceptPaused_ = paused;
  }
  // Resuming closes FillBacklog's connections before the thread takes the change, freeing their
  // backlog slots.
  if (!paused) {
    for (int f : fillers_) ::close(f);
    fillers_.clear();
  }
  apply();
}

void AggregatorListener::DropConnections() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    dropConnections_ = true;
  }
  apply();
}

size_t AggregatorListener::FillBacklog() {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path_.data(), path_.size());
  size_t made = 0;
  // A bound, so that a listener that does accept cannot keep this going.
  while (made < 1024) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail("socket");
    // A nonblocking connect to a unix socket whose backlog is full fails at once (EAGAIN), which
    // ends the loop.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      break;
    }
    fillers_.push_back(fd);
    ++made;
  }
  return made;
}

void AggregatorListener::addError(std::string e) {
  std::lock_guard<std::mutex> lk(mu_);
  // Errors are kept up to 1000, and each one still wakes waiters.
  if (errors_.size() < 1000) errors_.push_back(std::move(e));
  cv_.notify_all();
}

void AggregatorListener::onBytes(std::span<const uint8_t> b) {
  // The text format keeps each datagram raw without decoding it.
  if (format_ == Format::kText) {
    std::lock_guard<std::mutex> lk(mu_);
    if (datagrams_.size() < kMaxDatagrams) datagrams_.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    cv_.notify_all();
    return;
  }
  AggregatorPacket p;
  std::string err = DecodeAggregatorPacket(b, &p);
  if (!err.empty()) {
    addError(err);
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (datagrams_.size() < kMaxDatagrams) datagrams_.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  // Past kMaxPackets a packet is still checked but not kept, and its points are not counted, so
  // WaitPoints can then time out.
  if (packets_.size() < kMaxPackets) {
    points_ += p.points.size();
    packets_.push_back(std::move(p));
  }
  cv_.notify_all();
}

void AggregatorListener::run(int fd, int wakeFd) {
  struct conn {
    std::vector<uint8_t> buf;
  };
  std::map<int, conn> conns;
  // One byte above the largest length field: an oversized datagram is truncated to 65536 bytes,
  // which no 16-bit length field can match, so it is reported instead of passing as shorter.
  std::vector<uint8_t> rd(kMaxPacket + 1);
  for (;;) {
    bool paused, acceptPaused, drop;
    uint64_t requested;
    {
      std::lock_guard<std::mutex> lk(mu_);
      paused = paused_;
      acceptPaused = acceptPaused_;
      drop = dropConnections_;
      // A drop request is taken once and then cleared.
      dropConnections_ = false;
      requested = requested_;
    }
    if (drop) {
      for (auto& [cfd, c] : conns) ::close(cfd);
      conns.clear();
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      // applied_ is published only after any drop has closed the connections, so DropConnections
      // returns after they are closed.
      applied_ = requested;
      cv_.notify_all();
    }
    // A listening socket left out of the poll accepts nothing: new
    // connections wait in its backlog.
    const short listenEvents = unix_ && acceptPaused ? 0 : POLLIN;
    std::vector<pollfd> fds{{wakeFd, POLLIN, 0}, {fd, listenEvents, 0}};
    // Paused connections are left out of the poll, so their data backs up in the kernel buffers.
    if (!paused) {
      for (auto& [cfd, c] : conns) fds.push_back({cfd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // After a wake byte the loop goes back to copy the flags; other ready descriptors are still
    // ready on the next poll.
    if (fds[0].revents != 0) {
      char c = 0;
      if (::read(wakeFd, &c, 1) != 1 || c == 'q') break;
      continue;
    }
    if (fds[1].revents != 0) {
      if (unix_) {
        const int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd >= 0) {
          // Creates an empty buffer entry; the connection is first polled on the next pass.
          conns[cfd];
          std::lock_guard<std::mutex> lk(mu_);
          ++accepted_;
          cv_.notify_all();
        }
      } else {
        const ssize_t n = ::recv(fd, rd.data(), rd.size(), 0);
        // An empty datagram (n == 0) also goes to onBytes and is recorded as too short.
        if (n >= 0) onBytes(std::span<const uint8_t>(rd.data(), static_cast<size_t>(n)));
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int cfd = fds[i].fd;
      conn& c = conns[cfd];
      const ssize_t n = ::recv(cfd, rd.data(), rd.size(), 0);
      // End of file or an error; bytes left over from an unfinished packet are reported.
      if (n <= 0) {
        if (!c.buf.empty()) addError("stream ended inside a packet (" + std::to_string(c.buf.size()) + " bytes)");
        ::close(cfd);
        conns.erase(cfd);
        continue;
      }
      c.buf.insert(c.buf.end(), rd.begin(), rd.begin() + n);
      // Cut packets by their length fields; what remains is shorter than one packet.
      size_t at = 0;
      bool broken = false;
      while (c.buf.size() - at >= 2) {
        // For example, 0x00 0x1A gives 26 bytes: the header plus one point with an empty name.
        const size_t len = (size_t{c.buf[at]} << 8) | c.buf[at + 1];
        // A length below the header can never advance the cut (0 would loop forever), so the
        // stream cannot be framed and is dropped.
        if (len < kPacketHeader) {
          addError("stream: packet length " + std::to_string(len) + " is shorter than the header");
          broken = true;
          break;
        }
        // An unfinished packet waits for more bytes.
        if (c.buf.size() - at < len) break;
        onBytes(std::span<const uint8_t>(c.buf.data() + at, len));
        at += len;
      }
      if (broken) {
        ::close(cfd);
        conns.erase(cfd);
        continue;
      }
      c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  for (auto& [cfd, c] : conns) ::close(cfd);
}

std::vector<AggregatorPacket> AggregatorListener::WaitPoints(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Answers every packet so far even on timeout; the caller checks the count.
  cv_.wait_for(lk, timeout, [&] { return points_ >= n; });
  return packets_;
}

std::vector<std::string> AggregatorListener::WaitDatagrams(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return datagrams_.size() >= n; });
  return datagrams_;
}

std::vector<AggregatorPacket> AggregatorListener::Packets() {
  std::lock_guard<std::mutex> lk(mu_);
  return packets_;
}

std::vector<telemetry::Observation> AggregatorListener::Points() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<telemetry::Observation> out;
  for (const auto& p : packets_) out.insert(out.end(), p.points.begin(), p.points.end());
  return out;
}

std::vector<std::string> AggregatorListener::Datagrams() {
  std::lock_guard<std::mutex> lk(mu_);
  return datagrams_;
}

std::vector<std::string> AggregatorListener::Errors() {
  std::lock_guard<std::mutex> lk(mu_);
  return errors_;
}

size_t AggregatorListener::WaitAccepted(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Answers the current count even when fewer than n arrived in time.
  cv_.wait_for(lk, timeout, [&] { return accepted_ >= n; });
  return accepted_;
}

size_t AggregatorListener::Accepted() {
  std::lock_guard<std::mutex> lk(mu_);
  return accepted_;
}

}  // namespace qx::testsupport
