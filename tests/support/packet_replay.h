// Replays the Ethernet frames of a capture file out of a network device
// (a veth end, say) through a packet socket, at a set rate, for the live
// capture benchmark. Needs root (CAP_NET_RAW).
//
//   PacketReplay r;
//   if (std::string err = r.Load(path, 9042); !err.empty()) ...
//   ReplayRun run = r.Send("qxr0", 500000, 500000);  // one second at 500k packets/s
//
// The capture is sent again and again as needed. Each pass goes out as new
// connections: the client ports (every port but the server's) move on by 64
// per pass, checksums kept right, so the receiver never sees a connection
// repeat its sequence numbers. Every Send starts a new pass.
//
// One thread cannot send much more than a million frames a second into a
// veth (the receiving side's work runs on the sending CPU), so Send spreads
// the connections over several threads, each with its share of the rate;
// every connection keeps the order of its frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::testsupport {

struct ReplayRun {
  std::string error;  // empty when every frame went out
  int64_t sent = 0;   // frames the device took
  double seconds = 0;  // from the first frame to the last
  double Rate() const { return seconds > 0 ? static_cast<double>(sent) / seconds : 0; }
};

class PacketReplay {
 public:
  // Reads the capture (Ethernet frames of TCP over IPv4); `serverPort` is
  // the port that stays as it is. An empty text when loaded, else why not.
  std::string Load(const std::string& path, uint16_t serverPort);
  size_t frames() const { return offsets_.size(); }
  size_t largestFrame() const { return largest_; }

  // Sends `count` frames out of `device` at `rate` frames a second, in
  // batches paced against the monotonic clock, from `threads` threads.
  ReplayRun Send(const std::string& device, double rate, int64_t count, int threads = 1);

 private:
  std::vector<uint8_t> bytes_;    // every frame, one after the other
  std::vector<size_t> offsets_;   // where each frame starts in bytes_
  std::vector<uint32_t> lengths_;
  size_t largest_ = 0;
  std::vector<uint16_t> clientPorts_;  // of each frame
  uint16_t serverPort_ = 0;
  uint32_t pass_ = 0;  // passes sent so far

  // One thread's part: the frames `mine` (in order), from pass `pass` on.
  ReplayRun SendPart(unsigned ifindex, const std::vector<uint32_t>& mine, double start, double rate, int64_t count,
                     uint32_t* pass) const;
};

}  // namespace qx::testsupport
