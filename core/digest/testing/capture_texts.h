// Query texts of the uncompressed QUERY and PREPARE requests of a capture,
// for the digest's tests and benchmarks.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qx::digest::corpus {

// Found by scanning the raw bytes of the capture for CQL v3/v4 request
// headers (version, flags, 2-byte stream, opcode 0x07 or 0x09, 4-byte body
// length) whose body starts with the query as a [long string]. A frame split
// across packets is missed. `keep` may pass over a candidate, whose bytes are
// then scanned on for further headers.
template <typename Keep>
std::vector<std::string> QueryTexts(const std::string& capture, Keep keep) {
  const auto be32 = [](const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  std::ifstream f(capture, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  std::vector<std::string> out;
  for (std::size_t p = 0; p + 13 <= raw.size(); ++p) {
    if ((b[p] != 0x03 && b[p] != 0x04) || (b[p + 1] & 0x01) != 0) continue;
    if (b[p + 4] != 0x07 && b[p + 4] != 0x09) continue;
    const std::uint32_t bodyLen = be32(b + p + 5);
    const std::uint32_t textLen = be32(b + p + 9);
    if (textLen < 1 || bodyLen < textLen + 4 || textLen > raw.size() - p - 13) continue;
    std::string_view text(raw.data() + p + 13, textLen);
    if (!keep(text)) continue;
    out.emplace_back(text);
    p += 12 + textLen;
  }
  return out;
}

inline std::vector<std::string> QueryTexts(const std::string& capture) {
  return QueryTexts(capture, [](std::string_view) { return true; });
}

}  // namespace qx::digest::corpus
