#include "agents/proto/cassa/primitives.h"

namespace qx::cassa {

size_t readConsistency(std::span<const uint8_t> b, uint16_t& v, std::string& err) {
  Cursor c(b);
  uint16_t x = 0;
  if (!c.Short(x)) {
    err = kErrEOF;
    return 0;
  }
  if (x > kMaxConsistency) {
    err = errInvalidPayload;
    return 0;
  }
  v = x;
  return c.pos();
}

size_t readStringList(std::span<const uint8_t> b, std::vector<std::string>& out, std::string& err) {
  Cursor c(b);
  uint16_t n = 0;
  if (!c.Short(n)) {
    err = kErrEOF;
    return 0;
  }
  std::vector<std::string> list;
  // Each element takes at least 2 bytes, so the count is bounded by the input.
  for (uint16_t i = 0; i < n; ++i) {
    std::string_view s;
    if (!c.String(s)) {
      err = kErrEOF;
      return 0;
    }
    list.emplace_back(s);
  }
  out = std::move(list);
  return c.pos();
}

size_t readStringMap(std::span<const uint8_t> b, std::map<std::string, std::string>& out, std::string& err) {
  Cursor c(b);
  uint16_t n = 0;
  if (!c.Short(n)) {
    err = kErrEOF;
    return 0;
  }
  std::map<std::string, std::string> m;
  for (uint16_t i = 0; i < n; ++i) {
    std::string_view k, v;
    if (!c.String(k) || !c.String(v)) {
      err = kErrEOF;
      return 0;
    }
    m[std::string(k)] = std::string(v);
  }
  out = std::move(m);
  return c.pos();
}

}  // namespace qx::cassa
