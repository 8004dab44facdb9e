#include "core/os/processors.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace qx::os {

namespace {

cpu_set_t setOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

rt::Error affinityError() { return rt::Error::New(std::string("sched_setaffinity: ") + strerror(errno)); }

// Sets the mask of every thread of the process once; a thread that ended
// meanwhile is passed over.
rt::Error pinThreads(const cpu_set_t& set) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return rt::Error::New(std::string("open /proc/self/task: ") + strerror(errno));
  rt::Error err;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const auto tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (tid <= 0) continue;
    if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH && !err) err = affinityError();
  }
  closedir(d);
  return err;
}

}  // namespace

std::vector<int> ProcessorsOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

std::vector<int> PickProcessors(size_t n) {
  const std::vector<int> allowed = ProcessorsOf();
  if (n == 0 || n >= allowed.size()) return {};
  const int here = sched_getcpu();
  const auto at = std::find(allowed.begin(), allowed.end(), here);
  const size_t start = at == allowed.end() ? 0 : static_cast<size_t>(at - allowed.begin());
  std::vector<int> chosen;
  for (size_t k = 0; k < n; ++k) chosen.push_back(allowed[(start + k) % allowed.size()]);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

rt::Error RunOnProcessors(const std::vector<int>& cpus) {
  if (cpus.empty()) return rt::Error();
  const cpu_set_t set = setOf(cpus);
  // Twice: a thread made during the first pass by one not yet restricted
  // took the old mask.
  for (int pass = 0; pass < 2; ++pass) {
    if (rt::Error err = pinThreads(set)) return err;
  }
  return rt::Error();
}

rt::Error RunThisThreadOn(const std::vector<int>& cpus) {
  if (cpus.empty()) return rt::Error();
  const cpu_set_t set = setOf(cpus);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return affinityError();
  return rt::Error();
}

}  // namespace qx::os
