#include "agents/queryagent/tagrate/tagrate.h"

#include <zlib.h>

namespace qx::tagrate {

namespace {

uint32_t crc(uint32_t c, std::string_view s) {
  return static_cast<uint32_t>(crc32(c, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

}  // namespace

rt::Result<std::unique_ptr<Detector>> NewDetector(int64_t size, ts::Ts timeThreshold, double rateThreshold) {
  auto [sketch, err] = lastseen32::NewSketch(size);
  if (err) return err;
  return std::make_unique<Detector>(std::move(sketch), timeThreshold, rateThreshold);
}

void Detector::AddTag(std::string_view name, std::string_view value, ts::Ts now) {
  // CRC-32 (IEEE) of name + "=" + value, without building the text.
  uint32_t key = crc(0, name);
  key = crc(key, "=");
  key = crc(key, value);
  const uint32_t prev = sketch_.LookupAndUpdate(key, now);
  if (prev <= static_cast<ts::Ts>(now - timeThreshold_)) rateDetector_.Inc(1.0, ts::Time(now));
}

}  // namespace qx::tagrate
