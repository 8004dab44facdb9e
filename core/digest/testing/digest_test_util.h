// Helpers for the digest tests: run a digest over an exact-size heap copy of
// the query, so that AddressSanitizer sees any read past its end.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace qx::digest::testing {

struct Digested {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
  std::optional<std::string> comments;
  bool truncated = false;
};

inline Digested DigestOf(const std::string& query, const Options& options,
                    SqlDigestFlags flags = kCassa, std::vector<std::string> tagParams = {}) {
  std::unique_ptr<char[]> buf(new char[query.size()]);
  std::memcpy(buf.get(), query.data(), query.size());
  Result r = DigestWith(options, std::span<char>(buf.get(), query.size()), flags, tagParams);
  return Digested{std::string(r.digest), r.verb, r.tags, r.comments, r.truncated};
}

inline Options WithMax(std::int64_t max) {
  Options o;
  o.maxDigestLen = max;
  return o;
}

}  // namespace qx::digest::testing
