#include "agents/common/link/conn.h"

#include <unistd.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/sock/sock.h"

namespace qx::common {

Conn::Conn(os::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

rt::Result<size_t> Conn::Read(uint8_t* buf, size_t n) {
  for (;;) {
    if (shut_.load()) return rt::ErrEOF();
    const ssize_t k = ::recv(fd_.get(), buf, n, 0);
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0) return rt::ErrEOF();
    if (errno == EINTR) continue;
    return sock::IoError("read unix ->" + path_, errno);
  }
}

rt::Error Conn::Write(std::span<const uint8_t> b) {
  const auto fail = [&](std::string_view why) { return rt::Error::New("write unix ->" + path_ + ": " + std::string(why)); };
  if (shut_.load()) return fail(sock::kClosedText);
  const sock::Sent sent = sock::SendAll(fd_.get(), b);
  if (sent.bytes == b.size()) return {};
  if (shut_.load()) return fail(sock::kClosedText);
  return sock::IoError("write unix ->" + path_, sent.err != 0 ? sent.err : EIO);
}

void Conn::Shutdown() {
  shut_.store(true);
  // The descriptor stays open until the last holder lets go, so this never
  // reaches a descriptor number that was reused.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

rt::Error DefaultPeerCheck(const ucred& peer) {
  const uid_t self = ::geteuid();
  if (peer.uid == 0 || peer.uid == self) return {};
  return rt::Error::New(gofmt::Sprintf("peer pid %d runs as uid %d, neither root nor our own uid %d", peer.pid, peer.uid, self));
}

rt::Result<ConnPtr> DialUnix(const std::string& path, const PeerCheck& check, rt::Duration writeTimeout) {
  const std::string op = "dial unix " + path;
  // Only the socket itself, of root or our user: never through a link.
  auto fd = sock::ConnectUnixPath(path, SOCK_STREAM, std::chrono::steady_clock::now() + writeTimeout);
  if (!fd) return fd.err().Wrap(op);
  // Bounds every write: a companion that stops reading fails it.
  sock::SetSendTimeout(fd->get(), writeTimeout);
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return rt::Error::New(op + ": peer credentials: " + rt::ErrnoText(errno));
  }
  if (rt::Error err = check ? check(peer) : DefaultPeerCheck(peer)) return err.Wrap(op + ": refused");
  return std::make_shared<Conn>(std::move(*fd), path);
}

}  // namespace qx::common
