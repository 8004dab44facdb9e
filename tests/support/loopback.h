// TCP on 127.0.0.1 for test servers and clients.
#pragma once

#include <chrono>
#include <cstdint>

namespace qx::testsupport {

// A TCP socket listening on 127.0.0.1 at a port the kernel chose: the
// descriptor (close-on-exec) with *port set, or -1 with errno.
int ListenLoopback(int backlog, uint16_t* port);

// A TCP connection (close-on-exec) to 127.0.0.1:port, or -1 with errno.
int ConnectLoopback(uint16_t port);

// The next connection of any listening socket (close-on-exec), or -1 when
// none came within `wait` or accepting it failed.
int AcceptWithin(int listenFd, std::chrono::milliseconds wait);

}  // namespace qx::testsupport
