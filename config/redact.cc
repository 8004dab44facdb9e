#include "config/redact.h"

#include <string_view>

namespace qx::config {

namespace {

struct Userinfo {
  size_t pos = std::string::npos;  // start of user:password
  size_t len = 0;
};

// The authority starts after "scheme://" (or at the start of a scheme-less
// text) and ends at the first '/', '?' or '#'; credentials end at its last '@'.
Userinfo FindUserinfo(const std::string& uri) {
  size_t start = 0;
  size_t sep = uri.find("://");
  if (sep != std::string::npos) start = sep + 3;
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string::npos) end = uri.size();
  std::string_view authority(uri.data() + start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return {};
  return {start, at};
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string RedactUserinfo(const std::string& uri) {
  Userinfo u = FindUserinfo(uri);
  if (u.pos == std::string::npos) return uri;
  std::string out = uri;
  out.replace(u.pos, u.len, kMask);
  return out;
}

std::string RedactUriIn(const std::string& message, const std::string& uri) {
  Userinfo u = FindUserinfo(uri);
  if (u.pos == std::string::npos) return message;
  std::string out = message;
  ReplaceAll(out, uri, RedactUserinfo(uri));
  // A message may quote only the authority; "user:password@" is distinctive
  // enough to replace without touching unrelated text.
  ReplaceAll(out, uri.substr(u.pos, u.len + 1), std::string(kMask) + "@");
  return out;
}

}  // namespace qx::config
