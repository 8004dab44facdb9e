// What the API client makes of a call before anything is sent: the body, the
// URL it goes to (and the text its errors start with), and the way there,
// directly or through an HTTP proxy. Internal to the client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "api-client/api_client.h"
#include "api-client/transport.h"
#include "core/runtime/error.h"

namespace qx::api_client::internal {

// A URL taken apart.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  uint16_t port = 0;
  std::string user, password;  // decoded
  std::string url;             // without user information
};

rt::Result<UrlParts> ParseURL(const std::string& text);
// Refuses a scheme that would carry the token in clear (plain http to a host
// other than this one, netaddr::IsLoopbackHost); `shown` is the URI the
// message names (masked).
rt::Error CheckScheme(const UrlParts& p, const std::string& shown);

// The JSON body, gzip-compressed; none without a body.
rt::Result<std::optional<std::string>> EncodeBody(const Client::Body* body);
rt::Result<std::string> Gzip(const std::string& in);

// Where a request goes.
struct Target {
  UrlParts url;
  std::string shown;  // the URL without user information, as errors show it
  std::string op;     // what the request's errors start with: Post "<url>":
};
// The base, the API version, the endpoint and the query parameters (sorted
// by name, URL-encoded), checked like the base.
rt::Result<Target> RequestTarget(const std::string& base, const std::string& method, const std::string& endpoint,
                                 const std::map<std::string, std::string>& params);

// How a request gets there.
struct Route {
  std::optional<UrlParts> proxy;  // an HTTP proxy, or none
  bool dialed = false;            // its connections come from the transport's dial function
};
// A loopback API is always reached directly: on plain http a proxy would
// see the token.
rt::Result<Route> ChooseRoute(const Transport& tr, const Target& target);

}  // namespace qx::api_client::internal
