/*
 * Reads and sets thread CPU affinity through sched_getaffinity and sched_setaffinity, converting
 * between a cpu_set_t and a list of processor numbers.
 */
#include "core/os/processors.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

#include <string>

namespace qx::os {

namespace {

cpu_set_t setOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// Reads errno, so it must run right after the failing call.
rt::Error affinityError() { return rt::Error::New(std::string("sched_setaffinity: ") + strerror(errno)); }

}  // namespace

std::vector<int> ProcessorsOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // A failed read yields an empty list, not an error.
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

rt::Error RunThisThreadOn(const std::vector<int>& cpus) {
  if (cpus.empty()) return rt::Error();
  const cpu_set_t set = setOf(cpus);
  // Pid 0 restricts only the calling thread.
  if (sched_setaffinity(0, sizeof set, &set) != 0) return affinityError();
  return rt::Error();
}

}  // namespace qx::os
