/*
 * Load copies a capture's Ethernet frames into one flat buffer and notes each frame's offset,
 * length and client port. Send groups the frames by client port so that each connection stays on
 * one thread, and gives each thread a share of count and rate in proportion to its frames.
 * SendPart paces batches against the monotonic clock and moves the client ports for each pass,
 * updating the checksum incrementally. pass_ carries the pass count from one Send to the next.
 */
#include "tests/support/packet_replay.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

namespace qx::testsupport {

namespace {

constexpr size_t kEthernet = 14;
constexpr int kBatch = 32;
constexpr uint16_t kPortStep = 64;

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The checksum after one 16-bit word of what it covers changed from `from`
// to `to` (RFC 1624, eqn. 3).
uint16_t ChecksumAfter(uint16_t sum, uint16_t from, uint16_t to) {
  // Ones' complement arithmetic: carries are folded twice because the first fold can carry again.
  // For example, sum 0x1234 with a word going from 0x0001 to 0x0002 gives 0x1233.
  uint32_t s = static_cast<uint16_t>(~sum) + static_cast<uint32_t>(static_cast<uint16_t>(~from)) + to;
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// Where the TCP header of an Ethernet frame of IPv4 starts, or 0.
size_t TcpOffset(const uint8_t* f, size_t len) {
  // Accepts only untagged IPv4 (EtherType 0x0800, version 4) carrying TCP (protocol 6). 0 can mean
  // "none" because a TCP header never starts at offset 0.
  if (len < kEthernet + 20 || Get16(f + 12) != 0x0800 || (f[kEthernet] >> 4) != 4 || f[kEthernet + 9] != 6) return 0;
  // IHL counts 32-bit words, so an IHL of 5 puts TCP at 14 + 20 = 34.
  const size_t tcp = kEthernet + static_cast<size_t>(f[kEthernet] & 0x0F) * 4;
  return tcp + 20 <= len ? tcp : 0;
}

}  // namespace

std::string PacketReplay::Load(const std::string& path, uint16_t serverPort) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) return errbuf;
  if (pcap_datalink(p) != DLT_EN10MB) {
    pcap_close(p);
    return path + ": not a capture of Ethernet frames";
  }
  bytes_.clear();
  offsets_.clear();
  clientPorts_.clear();
  lengths_.clear();
  largest_ = 0;
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &h, &data) == 1) {
    if (h->caplen != h->len) continue;  // a snapped frame cannot go out as it was
    offsets_.push_back(bytes_.size());
    lengths_.push_back(h->caplen);
    uint16_t client = 0;
    if (const size_t tcp = TcpOffset(data, h->caplen); tcp != 0) {
      // The client port is whichever of the two ports is not the server's; frames that are not TCP
      // keep 0 and so form one group.
      client = Get16(data + tcp) == serverPort ? Get16(data + tcp + 2) : Get16(data + tcp);
    }
    clientPorts_.push_back(client);
    bytes_.insert(bytes_.end(), data, data + h->caplen);
    largest_ = std::max<size_t>(largest_, h->caplen);
  }
  pcap_close(p);
  serverPort_ = serverPort;
  pass_ = 0;
  return offsets_.empty() ? path + ": no frame to send" : "";
}

ReplayRun PacketReplay::Send(const std::string& device, double rate, int64_t count, int threads) {
  ReplayRun run;
  if (offsets_.empty() || rate <= 0) {
    run.error = "nothing to send";
    return run;
  }
  const unsigned ifindex = if_nametoindex(device.c_str());
  if (ifindex == 0) {
    run.error = device + ": " + std::strerror(errno);
    return run;
  }
  // The connections (by client port) dealt out to the threads in turn.
  threads = std::max(threads, 1);
  std::vector<std::vector<uint32_t>> parts(static_cast<size_t>(threads));
  std::map<uint16_t, size_t> owner;
  for (uint32_t i = 0; i < offsets_.size(); ++i) {
    // emplace keeps the first owner of a port, and each new port goes to the next thread in turn.
    // With 2 threads, ports seen in the order A, B, C go to threads 0, 1, 0.
    auto [it, added] = owner.emplace(clientPorts_[i], owner.size() % parts.size());
    parts[it->second].push_back(i);
  }
  // With fewer ports than threads, the empty parts are dropped so that no thread is started for
  // them.
  std::erase_if(parts, [](const std::vector<uint32_t>& p) { return p.empty(); });
  // Each thread's share of the frames and of the rate, by its share of the capture.
  std::vector<ReplayRun> runs(parts.size());
  // Each thread starts one pass past the last one sent, so every Send begins a new pass.
  std::vector<uint32_t> passes(parts.size(), pass_ + 1);
  std::vector<std::thread> senders;
  const double start = Now() + 0.001;
  int64_t left = count;
  for (size_t t = 0; t < parts.size(); ++t) {
    const double share = static_cast<double>(parts[t].size()) / static_cast<double>(offsets_.size());
    // The last thread takes what rounding left over. For example, a count of 10 over three equal
    // parts gives 3, 3 and 4.
    const int64_t n = t + 1 == parts.size() ? left : std::min<int64_t>(left, std::llround(static_cast<double>(count) * share));
    left -= n;
    senders.emplace_back([&, t, n, share] { runs[t] = SendPart(ifindex, parts[t], start, rate * share, n, &passes[t]); });
  }
  for (auto& s : senders) s.join();
  for (size_t t = 0; t < runs.size(); ++t) {
    if (run.error.empty()) run.error = runs[t].error;
    run.sent += runs[t].sent;
    run.seconds = std::max(run.seconds, runs[t].seconds);
    // The highest pass any thread reached becomes pass_, so the next Send's ports overlap none of
    // them.
    pass_ = std::max(pass_, passes[t]);
  }
  return run;
}

ReplayRun PacketReplay::SendPart(unsigned ifindex, const std::vector<uint32_t>& mine, double start, double rate,
                                 int64_t count, uint32_t* pass) const {
  ReplayRun run;
  // Protocol 0: the socket sends and receives nothing.
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    run.error = std::string("packet socket: ") + std::strerror(errno);
    return run;
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_ifindex = static_cast<int>(ifindex);
  const int one = 1;
  // Straight to the driver: no queueing discipline to pass.
  setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    run.error = std::string("bind to the device: ") + std::strerror(errno);
    close(fd);
    return run;
  }

  // Frames are copied into these slots so that port changes never touch the loaded bytes.
  std::vector<uint8_t> scratch(kBatch * largest_);
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  size_t next = 0;  // of mine, to send next
  while (run.sent < count) {
    // Asleep until the time of the batch's first frame (a sender that
    // spun would take the CPU the capture needs); a late batch goes at once.
    const double due = start + static_cast<double>(run.sent) / rate;
    if (Now() < due) {
      timespec at{};
      at.tv_sec = static_cast<time_t>(due);
      at.tv_nsec = static_cast<long>((due - static_cast<double>(at.tv_sec)) * 1e9);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    const int n = static_cast<int>(std::min<int64_t>(kBatch, count - run.sent));
    for (int i = 0; i < n; ++i) {
      if (next == mine.size()) {
        next = 0;
        ++*pass;
      }
      const uint32_t k = mine[next++];
      uint8_t* f = scratch.data() + static_cast<size_t>(i) * largest_;
      const uint32_t len = lengths_[k];
      std::memcpy(f, bytes_.data() + offsets_[k], len);
      // This pass's client port, in whichever header field holds it.
      if (const size_t tcp = TcpOffset(f, len); tcp != 0) {
        for (size_t at : {tcp, tcp + 2}) {
          const uint16_t port = Get16(f + at);
          if (port == serverPort_) continue;
          // Shifts a port by 64 per pass, wrapping within 1024 to 65535. For example, port 20000
          // in pass 1 becomes 1024 + (18976 + 64) % 64512 = 20064.
          const uint16_t moved = static_cast<uint16_t>(1024 + (port - 1024 + *pass * kPortStep) % (65536 - 1024));
          // The checksum is updated before the port is overwritten, while the old value is still
          // readable.
          Put16(f + tcp + 16, ChecksumAfter(Get16(f + tcp + 16), port, moved));
          Put16(f + at, moved);
        }
      }
      iov[i] = {f, len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg may take only some of the messages, so the rest are offered again at once. EINTR,
    // ENOBUFS and EAGAIN only cause a retry.
    for (int done = 0; done < n;) {
      const int r = sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done), 0);
      if (r < 0) {
        if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
        run.error = std::string("send: ") + std::strerror(errno);
        close(fd);
        run.seconds = Now() - start;
        return run;
      }
      done += r;
      run.sent += r;
    }
  }
  run.seconds = Now() - start;
  close(fd);
  return run;
}

}  // namespace qx::testsupport
