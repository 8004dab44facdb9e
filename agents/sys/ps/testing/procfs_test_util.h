// A fake process file system for discovery tests: processes with their
// namespace links, descriptors, socket tables, environment and control group.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "tests/support/temp_dir.h"

namespace qx::ps::testing {

inline const char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
inline const char kTcp6Header[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One socket table line as the kernel writes it.
inline std::string TcpRow(int sl, const std::string& local, const std::string& state, const std::string& inode) {
  return "   " + std::to_string(sl) + ": " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

class FakeProc {
 public:
  FakeProc() {
    Write("sys/kernel/osrelease", "5.10.0-21-amd64\n");
    Namespace("host");
    Process(1, "host");
  }

  const std::string& root() const { return root_; }

  void Write(const std::string& rel, const std::string& content) {
    const std::string path = root_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  void Remove(const std::string& rel) { std::filesystem::remove_all(root_ + "/" + rel); }

  // A namespace is a file; processes link to it, so processes of one
  // namespace share its inode.
  void Namespace(const std::string& name) { Write("ns-" + name, ""); }
  void Process(int pid, const std::string& ns) {
    const std::string dir = root_ + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir + "/ns");
    std::filesystem::create_directories(dir + "/fd");
    std::filesystem::create_directories(dir + "/net");
    Namespace(ns);
    std::filesystem::remove(dir + "/ns/net");
    std::filesystem::create_symlink("../../ns-" + ns, dir + "/ns/net");
  }
  void Fd(int pid, int fd, const std::string& target) {
    const std::string link = root_ + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
  }
  void Environ(int pid, const std::vector<std::string>& entries) {
    std::string s;
    for (const auto& e : entries) s += e + '\0';
    Write(std::to_string(pid) + "/environ", s);
  }
  void Cgroup(int pid, const std::string& content) { Write(std::to_string(pid) + "/cgroup", content); }
  void Tcp(int pid, const std::vector<std::string>& rows) {
    std::string s = kTcpHeader;
    for (const auto& r : rows) s += r;
    Write(std::to_string(pid) + "/net/tcp", s);
  }
  void Tcp6(int pid, const std::vector<std::string>& rows) {
    std::string s = kTcp6Header;
    for (const auto& r : rows) s += r;
    Write(std::to_string(pid) + "/net/tcp6", s);
  }

 private:
  qx::testsupport::TempDir dir_{"qx-fakeproc"};
  std::string root_ = dir_.path();
};

// Collects log lines for assertions.
class LogCapture : public log::Output {
 public:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  explicit LogCapture(std::shared_ptr<Lines> l) : l_(std::move(l)) {}
  void WriteLine(const std::string& line) override {
    std::lock_guard<std::mutex> lk(l_->mu);
    l_->lines.push_back(line);
  }

  // Installs a capture at DEBUG level and answers its lines.
  static std::shared_ptr<Lines> Install() {
    auto l = std::make_shared<Lines>();
    log::SetOutput(std::make_unique<LogCapture>(l));
    log::SetLevel(log::DEBUG);
    return l;
  }

 private:
  std::shared_ptr<Lines> l_;
};

inline std::vector<std::string> Snapshot(const std::shared_ptr<LogCapture::Lines>& l) {
  std::lock_guard<std::mutex> lk(l->mu);
  return l->lines;
}

inline bool Logged(const std::shared_ptr<LogCapture::Lines>& l, const std::string& part) {
  for (const auto& s : Snapshot(l)) {
    if (s.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qx::ps::testing
