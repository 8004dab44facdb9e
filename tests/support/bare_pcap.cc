/*
 * Counts and times the plainest pcap read of a capture file. BarePcapLoop opens the file offline
 * and runs pcap_loop with a callback that only increments a counter. BarePcapCpuSeconds repeats
 * that read, timing each one with the thread CPU clock, and returns the median.
 */
#include "tests/support/bare_pcap.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace qx::testsupport {

namespace {
// user is the address of the caller's int64_t counter, passed through pcap_loop's opaque pointer.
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
  // A count of 0 makes pcap_loop read to the end of the file.
  pcap_loop(p, 0, CountOnly, reinterpret_cast<u_char*>(&n));
  pcap_close(p);
  return n;
}

namespace {
double ClockSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
}  // namespace

double ThreadCpuSeconds() { return ClockSeconds(CLOCK_THREAD_CPUTIME_ID); }
double ProcessCpuSeconds() { return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

double BarePcapCpuSeconds(const std::string& path, int reads, std::string* err) {
  std::vector<double> cpu;
  // std::max guarantees at least one read, so cpu is never empty below; with reads 4, index 2 of
  // the sorted times is the upper of the two middle values.
  for (int i = 0; i < std::max(reads, 1); ++i) {
    const double t0 = ThreadCpuSeconds();
    if (BarePcapLoop(path, err) < 0) return -1;
    cpu.push_back(ThreadCpuSeconds() - t0);
  }
  std::sort(cpu.begin(), cpu.end());
  return cpu[cpu.size() / 2];
}

}  // namespace qx::testsupport
