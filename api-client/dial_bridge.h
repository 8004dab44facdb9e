// Hands a connection made by a dial function (a SOCKS5 tunnel, say) to
// libcurl. libcurl 7.x calls connect() even on a socket its socket-option
// callback declares connected (CURL_SOCKOPT_ALREADY_CONNECTED), which fails
// with EISCONN; so curl gets a fresh socket whose connect reaches a one-shot
// loopback listener, and a relay task copies bytes between the accepted
// connection and the dialled one until either side closes. TLS still runs
// end to end between curl and the server.
#pragma once

#include <netinet/in.h>

#include <chrono>

#include "core/runtime/error.h"

namespace qx::api_client {

struct Bridge {
  int curl_fd = -1;          // unconnected socket for curl, bound to 127.0.0.1
  sockaddr_in connect_to{};  // where curl must connect it
};

// Takes ownership of `dialled`. The listener accepts only the connection
// that comes from curl_fd (any other local peer is turned away), and gives up
// after accept_timeout when curl never connects; the relay ends, closing
// both sides, when either side closes.
rt::Result<Bridge> BridgeDialled(int dialled, std::chrono::milliseconds accept_timeout);

}  // namespace qx::api_client
