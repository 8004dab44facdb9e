// Hostile frames through the packet decoder: nothing outside the captured
// bytes may be read (AddressSanitizer), and a decoded payload lies inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agents/proto/pcap/pkt/pkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0 picks the link type, byte 1 whether the frame length differs from
  // the captured length; the rest is the frame, ending where the input ends.
  static constexpr int32_t kDlts[] = {qx::pkt::kDltNull, qx::pkt::kDltEthernet, qx::pkt::kDltLinuxSll, 147};
  const int32_t dlt = kDlts[data[0] % 4];
  const uint8_t* frame = data + 2;
  const size_t n = size - 2;

  pcap_pkthdr h{};
  h.ts.tv_sec = data[0];
  h.ts.tv_usec = data[1];
  h.caplen = static_cast<uint32_t>(n);
  h.len = h.caplen + ((data[1] & 0x80) ? data[1] & 0x7F : 0);

  qx::pkt::TcpPacket p;
  if (qx::pkt::NewPacketAllocless(h, frame, dlt, p) == qx::pkt::PktDecodeStatus::Ok) {
    const uint8_t* b = p.Payload.data();
    if (!p.Payload.empty() && (b < frame || p.Payload.size() > n || b + p.Payload.size() > frame + n)) std::abort();
    if (p.HeaderLen < 40 || p.Payload.size() + p.HeaderLen > n) std::abort();
    (void)p.GetSrc();
    (void)p.GetDst();
  }
  return 0;
}
