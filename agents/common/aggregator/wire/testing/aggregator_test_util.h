// Test helpers of the aggregator package: a logger that keeps its lines and
// a client that records (or refuses) what it is given.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/common/aggregator/wire/aggregator_client.h"
#include "agents/common/aggregator/wire/logger.h"

namespace qx::aggregator_wire::testing {

class RecordingLogger : public Logger {
 public:
  void Output(const std::string& text) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(text);
  }
  // Stands in for the process exit of the Fatal forms.
  void Exit() override { throw std::runtime_error("logger exit"); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  int Count(const std::string& part) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keeps every Write; fails them all while `fail` is set.
class RecordingClient : public Client {
 public:
  explicit RecordingClient(bool packetOriented = true) : packet_(packetOriented) {}
  rt::Error Close() override {
    ++closes;
    return {};
  }
  bool IsPacketOriented() override { return packet_; }
  void Reset() override { ++resets; }
  rt::Result<int> Write(std::span<const uint8_t> b) override {
    if (fail) return rt::Error::New("write refused");
    writes.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    return static_cast<int>(b.size());
  }

  bool fail = false;
  int closes = 0;
  int resets = 0;
  std::vector<std::string> writes;

 private:
  bool packet_;
};

}  // namespace qx::aggregator_wire::testing
