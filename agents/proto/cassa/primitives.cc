/*
 * Defines the two shared decoder errors and the composite readers. Each reader works on a copy of
 * the cursor and writes it back only once the whole value is read.
 */
#include "agents/proto/cassa/primitives.h"

namespace qx::cassa {

const rt::Error& errInvalidPayload() {
  // Built once; every call returns the same object.
  static const rt::Error kErr = rt::Error::New("invalid payload");
  return kErr;
}
const rt::Error& errCorruptFrame() {
  static const rt::Error kErr = rt::Error::New("corrupt frame");
  return kErr;
}

rt::Result<uint16_t> readConsistency(Cursor& c) {
  // Reading on a copy leaves c untouched when the short or the range check fails.
  Cursor at = c;
  auto [v, err] = at.Short();
  if (err) return err;
  if (v > kMaxConsistency) return errInvalidPayload();
  c = at;
  return v;
}

rt::Result<std::vector<std::string>> readStringList(Cursor& c) {
  Cursor at = c;
  auto [n, err] = at.Short();
  if (err) return err;
  std::vector<std::string> list;
  // Each element takes at least 2 bytes, so the count is bounded by the input.
  for (uint16_t i = 0; i < n; ++i) {
    auto s = at.String();
    if (!s) return s.err();
    list.emplace_back(*s);
  }
  c = at;
  return list;
}

rt::Result<std::map<std::string, std::string>> readStringMap(Cursor& c) {
  Cursor at = c;
  auto [n, err] = at.Short();
  if (err) return err;
  std::map<std::string, std::string> m;
  for (uint16_t i = 0; i < n; ++i) {
    auto k = at.String();
    if (!k) return k.err();
    auto v = at.String();
    if (!v) return v.err();
    // A later duplicate key overwrites the earlier value, so the map can hold fewer than n pairs.
    m[std::string(*k)] = std::string(*v);
  }
  c = at;
  return m;
}

}  // namespace qx::cassa
