#include "agents/checkin/checkin.h"

#include <unordered_map>

#include "agents/checkin/internal.h"
#include "core/runtime/fault.h"
#include "log/log.h"

namespace qx::checkin {

// A handle's own lock is always taken before checkin.mux.
std::mutex& detail::mux() {
  static std::mutex m;
  return m;
}

namespace {

using detail::mux;

std::unordered_map<std::string, TaskStatus>& tasks() {
  static std::unordered_map<std::string, TaskStatus> t;
  return t;
}

std::string MapExited(const std::string& previous) {
  if (previous.empty() || previous == kOK || previous == kStarted || previous == "ExitedOK") return "ExitedOK";
  if (previous == kWarn || previous == "ExitedWarn") return "ExitedWarn";
  return kExited;
}

class checkinState : public State {
 public:
  explicit checkinState(std::string name) : name_(std::move(name)) {}

  void CondOk(bool ok) override {
    if (ok) {
      Ok();
    } else {
      Error("");
    }
  }
  void Error(const std::string& event) override { set(kError, event); }
  void Exit() override { set(kExited, ""); }
  std::string Get() override { return checkin::Get(name_); }
  std::string Name() override { return name_; }
  void Ok() override { set(kOK, ""); }
  void Unfinished(const std::string& event) override { set(kUnfinished, event); }
  void Warn(const std::string& event) override { set(kWarn, event); }

 private:
  void set(const std::string& status, const std::string& event) {
    std::lock_guard<std::mutex> lk(mu_);
    if (exited_) throw rt::Fault("checkin " + status + " for exited " + name_);
    Update(name_, status, event);
    if (status == kExited) exited_ = true;
  }

  const std::string name_;
  std::mutex mu_;
  bool exited_ = false;
};

}  // namespace

void Update(const std::string& name, const std::string& status, const std::string& event) {
  std::lock_guard<std::mutex> lk(mux());
  auto& table = tasks();
  std::string stored = status;
  if (status == kExited) {
    auto it = table.find(name);
    stored = MapExited(it == table.end() ? std::string() : it->second.Status);
  }
  table[name] = TaskStatus{name, std::move(stored), event, ts::Now()};
}

std::string Get(const std::string& name) {
  std::lock_guard<std::mutex> lk(mux());
  auto it = tasks().find(name);
  return it == tasks().end() ? std::string() : it->second.Status;
}

std::vector<TaskStatus> detail::SnapshotLocked() {
  std::vector<TaskStatus> out;
  out.reserve(tasks().size());
  for (const auto& [name, st] : tasks()) out.push_back(st);
  return out;
}

std::vector<TaskStatus> Snapshot() {
  std::lock_guard<std::mutex> lk(mux());
  return detail::SnapshotLocked();
}

StatePtr Start(const std::string& name) {
  log::Debugln("checkin start for", name);
  Update(name, kStarted, "");
  return std::make_shared<checkinState>(name);
}

void ResetForTest() {
  std::lock_guard<std::mutex> lk(mux());
  tasks().clear();
}

}  // namespace qx::checkin
