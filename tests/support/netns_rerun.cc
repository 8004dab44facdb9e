/*
 * Runs a single test again inside a fresh network namespace. Shell collects a command's merged
 * output through popen, NetnsUnavailable probes for root and a working unshare -n, and
 * BringLoopbackUp turns on the loopback device of the new namespace.
 */
#include "tests/support/netns_rerun.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qx::testsupport {

std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  const int st = pclose(f);
  // A command ended by a signal reports -1 instead of an exit status.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string NetnsUnavailable() {
  if (geteuid() != 0) return "live capture needs root (a network namespace of its own and a capture handle)";
  auto [status, out] = Shell("unshare -n true");
  if (status != 0) return "cannot make a network namespace here (unshare -n): " + out;
  return "";
}

bool BringLoopbackUp(std::string* err) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  // Copying at most IFNAMSIZ-1 bytes into the zeroed struct keeps ifr_name terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    // The flags are read first so that OR-ing in IFF_UP leaves the others as they were.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok && err != nullptr) *err = std::strerror(errno);
  if (fd >= 0) close(fd);
  return ok;
}

std::pair<int, std::string> RerunInNetns(const std::string& marker, const std::string& testName) {
  char self[4096];
  // readlink does not terminate the path, so one byte is held back for the terminator written
  // below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {-1, "cannot find this test program (/proc/self/exe)"};
  self[n] = '\0';
  return Shell(marker + "=1 unshare -n '" + self + "' --gtest_filter=" + testName);
}

}  // namespace qx::testsupport
