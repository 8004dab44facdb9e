// libFuzzer target for the gob decoder: the input is a stream from the peer.
// Properties: no crash, no undefined behaviour, memory bounded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/gob/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  qx::gob::Decoder d([&](uint8_t* buf, size_t n) -> qx::rt::Result<size_t> {
    if (pos == size) return qx::rt::ErrEOF();
    const size_t k = std::min(n, size - pos);
    std::memcpy(buf, data + pos, k);
    pos += k;
    return k;
  });
  uint8_t type = 0;
  std::string name, value;
  const qx::gob::Field fields[] = {{"Type", &type}, {"Name", &name}, {"Value", &value}};
  while (!d.Decode(fields)) {
  }
  return 0;
}
