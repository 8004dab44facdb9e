#include "agents/net/proxy/url.h"

#include <string_view>

#include "config/redact.h"
#include "core/gofmt/gofmt.h"

namespace qx::proxy {

namespace {

enum class Mode { kUserPassword, kHost, kPath, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters a host may hold unescaped (Go's shouldEscape in host mode).
bool HostByteOk(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return c >= 0x80;
  }
}

rt::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (s.size() - i < 3 || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return rt::Error::New("invalid URL escape " + gofmt::Quote(s.substr(i, 3)));
      }
      // A host takes only %25 (the zone separator) and escapes of non-ASCII.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return rt::Error::New("invalid URL escape " + gofmt::Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && !HostByteOk(static_cast<unsigned char>(c))) {
      return rt::Error::New("invalid character " + gofmt::Quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(c);
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

rt::Error CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return rt::Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return rt::Error::New("invalid port " + gofmt::Quote(colon_port) + " after host");
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return rt::Error::New("invalid port " + gofmt::Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost).err();
}

rt::Error ParseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (rt::Error e = CheckHost(host)) return e;
  // The host stays as written (Go decodes it; escapes in a proxy host are
  // not something anyone writes, and an IPv6 zone keeps its %25).
  u.host = std::string(host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return rt::Error::New("net/url: invalid userinfo");
  u.has_user = true;
  u.raw_userinfo = std::string(userinfo);
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user) return user.err();
  u.username = *user;
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.err();
    u.has_password = true;
    u.password = *pass;
  }
  return {};
}

// Go's getScheme: a letter, then letters, digits, "+", "-" or ".", then ":".
rt::Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return rt::Error::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

rt::Error Parse(std::string_view raw, Url& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return rt::Error::New("net/url: invalid control character in URL");
    }
  }
  std::string_view rest;
  if (rt::Error e = GetScheme(raw, u.scheme, rest)) return e;
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return rt::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (rt::Error e = ParseAuthority(authority, u)) return e;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return path.err();
  u.path = *path;
  return {};
}

// Escapes one part of the user information: everything but letters, digits,
// "-._~" and the sub-delimiters "$&+,;=" (so ":", "@", "/" and "?" too).
std::string EscapeUserPassword(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace

std::string Url::EscapedUserinfo() const {
  if (!has_user) return "";
  std::string out = EscapeUserPassword(username);
  if (has_password) out += ":" + EscapeUserPassword(password);
  return out;
}

std::string Url::SchemeUserHost() const {
  std::string out = scheme + "://";
  if (has_user) out += raw_userinfo + "@";
  return out + host;
}

rt::Result<Url> ParseUrl(const std::string& raw) {
  std::string_view text(raw);
  std::string_view frag;
  bool has_frag = false;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    frag = text.substr(hash + 1);
    text = text.substr(0, hash);
    has_frag = true;
  }
  Url u;
  if (rt::Error e = Parse(text, u)) {
    return e.WrapAs("parse " + gofmt::Quote(config::RedactUserinfo(std::string(text))) + ": " + e.String());
  }
  if (has_frag) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f) return f.err().WrapAs("parse " + gofmt::Quote(config::RedactUserinfo(raw)) + ": " + f.err().String());
    u.fragment = *f;
  }
  return u;
}

}  // namespace qx::proxy
