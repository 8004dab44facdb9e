// URLs as Go's net/url parses them: proxy settings (proxy-uri, the proxy
// environment variables) and request URLs. Only what the dialers and the
// network set-up read is kept.
#pragma once

#include <string>

#include "core/runtime/error.h"

namespace qx::proxy {

struct Url {
  std::string scheme;  // lower-case; empty when the text has none
  std::string opaque;  // "scheme:rest" without "//"
  bool has_user = false;
  std::string username;  // decoded
  bool has_password = false;
  std::string password;      // decoded
  std::string raw_userinfo;  // as written (still escaped), without the "@"
  std::string host;          // "host", "host:port" or "[v6]:port", as written
  std::string path;          // decoded
  std::string raw_query;
  std::string fragment;

  // scheme://[userinfo@]host, with the userinfo as written: the proxy form.
  std::string SchemeUserHost() const;
  // The user name and password escaped again ("user:p%40ss" for the
  // password p@ss, whether it was written p%40ss or p@ss), so that any URL
  // reader finds the same credentials; empty without user information.
  std::string EscapedUserinfo() const;
};

// Parses a URL. Errors read `parse "<text>": <reason>`, with the user
// information in the text masked (config::RedactUserinfo), so that a
// password never reaches a log.
rt::Result<Url> ParseUrl(const std::string& raw);

}  // namespace qx::proxy
