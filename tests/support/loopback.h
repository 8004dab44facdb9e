// TCP on 127.0.0.1 and unix stream sockets for test servers and clients.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::testsupport {

// A TCP socket listening on 127.0.0.1 at a port the kernel chose: the
// descriptor (close-on-exec) with *port set, or -1 with errno.
int ListenLoopback(int backlog, uint16_t* port);

// A TCP connection (close-on-exec) to 127.0.0.1:port, or -1 with errno.
int ConnectLoopback(uint16_t port);

// The next connection of any listening socket (close-on-exec), or -1 when
// none came within `wait` or accepting it failed.
int AcceptWithin(int listenFd, std::chrono::milliseconds wait);

// A unix stream socket listening at path (close-on-exec), or -1 with errno.
// The path must be new: an old file there makes bind fail.
int ListenUnix(const std::string& path, int backlog);

// One recv of at most n bytes once fd is readable: the bytes read, 0 at the
// end of the stream, or -1 with errno (ETIMEDOUT when nothing came within
// `wait`).
ssize_t RecvWithin(int fd, void* buf, size_t n, std::chrono::milliseconds wait);

// Sends all n bytes (no SIGPIPE when the peer has gone); false when a send
// failed first.
bool SendAll(int fd, const void* data, size_t n);

}  // namespace qx::testsupport
