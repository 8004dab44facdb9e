/*
 * Prepares a call before anything is sent. URLs are parsed with libcurl's URL API into a
 * lower-cased scheme, an unbracketed host, a port and decoded credentials. Plain http is refused
 * except to a loopback host, and the JSON body is gzip-compressed. RequestTarget joins the base,
 * API version, endpoint and sorted query into a Target. ChooseRoute then reads that Target's host
 * and shown URL to choose a proxy and whether the dial function makes the connection.
 */
#include "api-client/client_request.h"

#include <curl/curl.h>
#include <zlib.h>

#include <cstdlib>
#include <utility>

#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"

namespace qx::api_client::internal {

namespace {

// Any failure or missing part yields "", so an absent part and an empty one look the same to
// callers.
std::string GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return "";
  std::string s(p);
  curl_free(p);
  return s;
}

// Go's url.QueryEscape.
std::string QueryEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Upper-case hex escape: '/' (0x2F) gives c>>4 = 2 and c&15 = 15, so "%2F".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QueryString(const std::map<std::string, std::string>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    // std::map iterates in key order, so {b:"1", a:"x y"} gives "?a=x+y&b=1"; an empty map gives
    // "".
    q += q.empty() ? "?" : "&";
    q += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return q;
}

// Go's url.Error operation name: "Post", "Get", ...
std::string OpName(const std::string& method) {
  std::string op = method;
  // Starts at index 1 to keep the first letter: "POST" becomes "Post"; lower-case letters are left
  // as they are.
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

}  // namespace

rt::Result<UrlParts> ParseURL(const std::string& text) {
  CURLU* u = curl_url();
  if (u == nullptr) return rt::Error::New("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, which leaves refusing one to CheckScheme.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return rt::Error::New(gofmt::Sprintf("parse %q: %s", RedactURI(text), curl_url_strerror(rc)));
  }
  UrlParts p;
  p.scheme = GetPart(u, CURLUPART_SCHEME);
  for (auto& c : p.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  p.host = netaddr::Unbracket(GetPart(u, CURLUPART_HOST));
  // CURLU_DEFAULT_PORT fills in the scheme's default when the URL names none; text that is not a
  // number becomes 0.
  p.port = static_cast<uint16_t>(std::strtoul(GetPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str(), nullptr, 10));
  p.user = GetPart(u, CURLUPART_USER, CURLU_URLDECODE);
  p.password = GetPart(u, CURLUPART_PASSWORD, CURLU_URLDECODE);
  // The credentials are cleared before the full URL is read back, so url never carries them.
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  p.url = GetPart(u, CURLUPART_URL);
  curl_url_cleanup(u);
  if (p.host.empty()) return rt::Error::New(gofmt::Sprintf("parse %q: no host", RedactURI(text)));
  return p;
}

rt::Error CheckScheme(const UrlParts& p, const std::string& shown) {
  if (p.scheme == "https") return {};
  if (p.scheme == "http" && netaddr::IsLoopbackHost(p.host)) return {};
  return rt::Error::New(
      gofmt::Sprintf("api-uri %q is not https: the API token is never sent in clear", RedactURI(shown)));
}

rt::Result<std::string> Gzip(const std::string& in) {
  z_stream z{};
  // A window of 15+16 makes zlib write a gzip header and trailer rather than zlib's own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return rt::Error::New("gzip: cannot start the compressor");
  }
  // The output is sized from deflateBound so that one Z_FINISH call can finish; any other result
  // counts as failure.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return rt::Error::New("gzip: compression failed");
  return out;
}

rt::Result<std::optional<std::string>> EncodeBody(const Client::Body* body) {
  // No body is an empty optional, not an error.
  if (body == nullptr) return std::optional<std::string>();
  jsonw::Writer w;
  (*body)(w);
  if (w.Err()) return w.Err();
  rt::Result<std::string> gz = Gzip(w.Str());
  if (!gz.ok()) return gz.err();
  return std::optional<std::string>(std::move(*gz));
}

rt::Result<Target> RequestTarget(const std::string& base, const std::string& method, const std::string& endpoint,
                                 const std::map<std::string, std::string>& params) {
  const std::string url = base + "/" + ApiVersion + endpoint + QueryString(params);
  rt::Result<UrlParts> parts = ParseURL(url);
  if (!parts.ok()) return parts.err();
  // The error names the configured base, not the full URL.
  if (rt::Error e = CheckScheme(*parts, base)) return e;
  Target t;
  t.shown = parts->url;
  t.op = OpName(method) + " " + gofmt::Quote(t.shown) + ": ";
  t.url = std::move(*parts);
  return t;
}

rt::Result<Route> ChooseRoute(const Transport& tr, const Target& target) {
  // A loopback target uses neither the dial function nor a proxy.
  const bool loopback = netaddr::IsLoopbackHost(target.url.host);
  Route r;
  r.dialed = tr.dial && !loopback;
  if (!tr.proxy || loopback) return r;
  // An empty answer from the proxy function means go directly; its error gets the op prefix.
  rt::Result<std::string> chosen = tr.proxy(target.shown);
  if (!chosen.ok()) return chosen.err().WrapAs(target.op + "proxyconnect: " + chosen.err().String());
  if (chosen->empty()) return r;
  rt::Result<UrlParts> p = ParseURL(*chosen);
  // A parse failure and a non-HTTP scheme give the same message, naming the redacted proxy text.
  if (!p.ok() || (p->scheme != "http" && p->scheme != "https")) {
    return rt::Error::New(target.op + "proxyconnect: unusable proxy " + gofmt::Quote(RedactURI(*chosen)));
  }
  r.proxy = std::move(*p);
  return r;
}

}  // namespace qx::api_client::internal
