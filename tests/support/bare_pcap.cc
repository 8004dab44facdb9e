#include "tests/support/bare_pcap.h"

#include <pcap/pcap.h>

namespace qx::testsupport {

namespace {
void CountOnly(u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<int64_t*>(user); }
}  // namespace

int64_t BarePcapLoop(const std::string& path, std::string* err) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) {
    if (err != nullptr) *err = errbuf;
    return -1;
  }
  int64_t n = 0;
  pcap_loop(p, 0, CountOnly, reinterpret_cast<u_char*>(&n));
  pcap_close(p);
  return n;
}

}  // namespace qx::testsupport
