#include "agents/proto/pcap/stat/stat.h"

#include "core/gofmt/gofmt.h"

namespace qx::stat {

std::string Stat::String() const {
  // Summed wide so that many large per-status counts cannot wrap.
  uint64_t decodeErr = 0;
  for (const auto& [name, n] : DecodeErr) decodeErr += n;
  return gofmt::Sprintf("Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d", Captured,
                        decodeErr, Received, Dropped, IfDropped);
}

}  // namespace qx::stat
