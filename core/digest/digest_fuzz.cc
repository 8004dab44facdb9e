// Fuzz target for the digest pass: any bytes, several option sets. The query
// sits in an exact-size heap buffer so that AddressSanitizer reports any read
// past its end; the digest must start at the buffer, stay within the maximum
// length, and tags and verb must be in normal form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace {

bool normalForm(const std::string& s, bool allowEmpty) {
  if (s.empty()) return allowEmpty;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qx::digest;
  if (size < 2) return 0;
  const std::uint8_t sel = data[0];
  const std::uint8_t opt = data[1];
  data += 2;
  size -= 2;

  Options o;
  switch (sel & 3) {
    case 0: o.maxDigestLen = sel >> 2; break;  // 0 to 63
    case 1: o.maxDigestLen = 2048; break;
    case 2: o.maxDigestLen = kMaxDigestLenUnlimited; break;
    default: o.maxDigestLen = 16 + (sel >> 2) * 3; break;
  }
  if (opt & 1) o.stopwords = {"where", "limit", "?"};
  if (opt & 2) o.collapsibleIdPrefix = {"tmp_", "T", "sel"};
  if (opt & 4) o.blacklistedTags = {"app"};
  SqlDigestFlags flags = kCassa;
  if (opt & 8) flags |= kCaptureComments;
  if (opt & 16) flags &= ~kCassa;
  std::vector<std::string> params;
  if (opt & 32) params.push_back(":,");

  std::unique_ptr<char[]> buf(new char[size]);
  if (size > 0) std::memcpy(buf.get(), data, size);
  Result r = DigestWith(o, std::span<char>(buf.get(), size), flags, params);

  const auto n = static_cast<std::int64_t>(size);
  if (size > 0 && r.digest.data() != buf.get()) std::abort();
  if (static_cast<std::int64_t>(r.digest.size()) > std::min(n, o.maxDigestLen)) std::abort();
  if (o.maxDigestLen > 0 && n > o.maxDigestLen && !r.truncated) std::abort();
  if (!r.digest.empty() && (r.digest.back() == ' ' || r.digest.back() == ';')) std::abort();
  if (!r.digest.empty() && static_cast<unsigned char>(r.digest.front()) <= 0x20) std::abort();
  if (!normalForm(r.verb, true)) std::abort();
  for (const Tag& t : r.tags) {
    if (!normalForm(t.Name, false) || !normalForm(t.Value, false)) std::abort();
    if ((opt & 4) && t.Name == "app") std::abort();
  }
  if (r.comments.has_value()) {
    if (!(flags & kCaptureComments)) std::abort();
    if (r.comments->size() < 5 || r.comments->compare(0, 3, "/* ") != 0) std::abort();
  }
  if (r.verb != getVerb(r.digest)) std::abort();
  return 0;
}
