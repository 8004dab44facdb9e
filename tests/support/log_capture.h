// Captures the agent's log lines in tests.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace qx::testsupport {

// Keeps the log lines written while it lives.
class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level = log::DEBUG) : prev_(log::CurrentLevel()) {
    auto out = std::make_unique<Out>();
    out_ = out.get();
    log::SetOutput(std::move(out));
    log::SetLevel(level);
  }
  ~LogCapture() {
    // QX_TEST_LOG=1 shows what a test logged.
    if (std::getenv("QX_TEST_LOG") != nullptr) {
      for (const auto& l : Lines()) std::fputs(l.c_str(), stderr);
    }
    log::SetLevel(prev_);
    log::SetOutput(nullptr);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(out_->mu);
    return out_->lines;
  }
  // Whether any line contains the text, and how many do.
  bool Has(std::string_view part) { return Count(part) > 0; }
  int Count(std::string_view part) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(out_->mu);
    out_->lines.clear();
  }
  // A line of that level ("WARN") whose text (after the headers) starts with text.
  bool HasLine(const std::string& level, const std::string& text) {
    for (const auto& l : Lines()) {
      const size_t lv = l.find("[" + level + "] ");
      if (lv == std::string::npos) continue;
      size_t at = lv + level.size() + 3;
      if (l.compare(at, 4, "pid[") == 0) at = l.find("] ", at) + 2;
      if (l.compare(at, text.size(), text) == 0) return true;
    }
    return false;
  }

 private:
  struct Out : log::Output {
    void WriteLine(const std::string& line) override {
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(line);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  log::LogLevel prev_;
  Out* out_;
};

// A log output whose writes never return, as a hung terminal, pipe or
// syslog would: every thread that logs stays in WriteLine (or waits for the
// line writer's lock). For tests that run in a process of their own.
class BlockedLogOutput : public log::Output {
 public:
  void WriteLine(const std::string&) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [] { return false; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace qx::testsupport
