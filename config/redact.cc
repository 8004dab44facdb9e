#include "config/redact.h"

#include <string_view>

namespace qx::config {

namespace {

// The part of a URI text that may hold a secret: [pos, pos + len).
// `userinfo` says it is everything before an "@" (the "@" itself stays
// visible); otherwise it is a whole authority that does not read as a host
// and port.
struct Secret {
  size_t pos = std::string::npos;
  size_t len = 0;
  bool userinfo = false;
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }
bool IsHostChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%'; }

// Where the authority starts: after "scheme://", after a leading "//"
// (a network-path reference), else at the start of the text ("u:p@host").
size_t AuthorityStart(std::string_view uri) {
  size_t i = 0;
  if (!uri.empty() && IsAlpha(uri[0])) {
    while (i < uri.size() && IsSchemeChar(uri[i])) ++i;
    if (uri.substr(i, 3) == "://") return i + 3;
  }
  if (uri.substr(0, 2) == "//") return 2;
  return 0;
}

// A host (a name, an IPv4 address or a bracketed IPv6 address) with an
// optional ":port": what an authority without userinfo must look like.
bool PlainHostPort(std::string_view hp) {
  size_t i = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : hp.substr(1, close - 1)) {  // an address, perhaps with a zone
      if (!(IsAlpha(c) || IsDigit(c) || c == ':' || c == '.' || c == '%' || c == '-' || c == '_')) return false;
    }
    i = close + 1;
  } else {
    while (i < hp.size() && IsHostChar(hp[i])) ++i;
  }
  if (i == hp.size()) return true;
  if (hp[i] != ':') return false;
  for (char c : hp.substr(i + 1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Userinfo ends at the last "@" of the whole text, not only of the
// authority: a password holding "/", "?" or "#" unescaped moves the
// parser's authority end before its real "@", and all of it must still be
// masked. Without any "@", an authority that is not a plain host and port
// may be credentials written wrongly ("http://user:pw"), so all of it is
// masked.
Secret FindSecret(std::string_view uri) {
  const size_t start = AuthorityStart(uri);
  const size_t at = uri.rfind('@');
  if (at != std::string_view::npos && at >= start) {
    if (at == start) return {};
    return {start, at - start, true};
  }
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = uri.size();
  if (PlainHostPort(uri.substr(start, end - start))) return {};
  return {start, end - start, false};
}

// Whether a one-character piece that a parser quotes (the offending
// character of a host name) is left visible: it is unless it can only come
// from the user information. An authority without "@" holds none; it is
// masked whole only because it may be credentials written wrongly, and one
// character of it says nothing of them.
bool ShownCharacter(std::string_view uri, const Secret& sec, std::string_view quoted) {
  if (quoted.size() != 1) return false;
  if (!sec.userinfo) return true;
  return uri.substr(0, sec.pos).find(quoted) != std::string_view::npos ||
         uri.substr(sec.pos + sec.len).find(quoted) != std::string_view::npos;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string RedactUserinfo(const std::string& uri) {
  Secret sec = FindSecret(uri);
  if (sec.pos == std::string::npos) return uri;
  std::string out = uri;
  out.replace(sec.pos, sec.len, kMask);
  return out;
}

std::string RedactUriIn(const std::string& message, const std::string& uri) {
  Secret sec = FindSecret(uri);
  if (sec.pos == std::string::npos) return message;
  const std::string_view secret = std::string_view(uri).substr(sec.pos, sec.len);
  std::string out = message;
  ReplaceAll(out, uri, RedactUserinfo(uri));
  // A message may quote only the authority; "user:password@" is distinctive
  // enough to replace without touching unrelated text.
  if (sec.userinfo) ReplaceAll(out, uri.substr(sec.pos, sec.len + 1), std::string(kMask) + "@");
  if (secret.size() >= 4) ReplaceAll(out, secret, kMask);
  // A parser's complaint may quote the text it stopped at (a prefix of the
  // URI) or a piece of the secret ("invalid port \":pa\" after host"):
  // both are masked too, but for a host name's offending character.
  std::string result;
  size_t i = 0;
  while (i < out.size()) {
    size_t open = out.find('"', i);
    if (open == std::string::npos) break;
    size_t close = out.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string_view quoted = std::string_view(out).substr(open + 1, close - open - 1);
    result.append(out, i, open + 1 - i);
    if (!quoted.empty() && secret.find(quoted) != std::string_view::npos && !ShownCharacter(uri, sec, quoted)) {
      result.append(kMask);
    } else if (!quoted.empty() && std::string_view(uri).substr(0, quoted.size()) == quoted) {
      result.append(RedactUserinfo(std::string(quoted)));
    } else {
      result.append(quoted);
    }
    result.push_back('"');
    i = close + 1;
  }
  result.append(out, i, std::string::npos);
  return result;
}

}  // namespace qx::config
