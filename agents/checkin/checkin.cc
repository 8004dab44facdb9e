/*
 * Keeps the per-agent task-status map and the handles tasks use to update it. Table guards its map
 * with its own mutex. Each checkinState handle adds a second mutex and an exited flag; it takes
 * that lock first and then calls Table::Update, so the two locks are always taken in the same
 * order. Before an "Exited" status is stored, MapExited rewrites it from the entry's previous
 * status.
 */
#include "agents/checkin/checkin.h"

#include "core/runtime/fault.h"
#include "log/log.h"

namespace qx::checkin {

namespace {

std::string MapExited(const std::string& previous) {
  // Example: after Warn, Exited is stored as ExitedWarn; after Error or Unfinished it falls
  // through to plain Exited.
  if (previous.empty() || previous == kOK || previous == kStarted || previous == "ExitedOK") return "ExitedOK";
  if (previous == kWarn || previous == "ExitedWarn") return "ExitedWarn";
  return kExited;
}

class checkinState : public State {
 public:
  checkinState(Table& table, std::string name) : table_(table), name_(std::move(name)) {}

  void CondOk(bool ok) override {
    if (ok) {
      Ok();
    } else {
      // The empty event also clears any event left by an earlier Warn or Error.
      Error("");
    }
  }
  void Error(const std::string& event) override { set(kError, event); }
  void Exit() override { set(kExited, ""); }
  std::string Get() override { return table_.Get(name_); }
  std::string Name() override { return name_; }
  void Ok() override { set(kOK, ""); }
  void Unfinished(const std::string& event) override { set(kUnfinished, event); }
  void Warn(const std::string& event) override { set(kWarn, event); }

 private:
  void set(const std::string& status, const std::string& event) {
    std::lock_guard<std::mutex> lk(mu_);
    // The check comes before the table is touched, so an exited task's final status stays as
    // recorded.
    if (exited_) throw rt::Fault("checkin " + status + " for exited " + name_);
    table_.Update(name_, status, event);
    if (status == kExited) exited_ = true;
  }

  Table& table_;
  const std::string name_;
  std::mutex mu_;
  bool exited_ = false;
};

}  // namespace

void Table::Update(const std::string& name, const std::string& status, const std::string& event) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string stored = status;
  if (status == kExited) {
    auto it = tasks_.find(name);
    stored = MapExited(it == tasks_.end() ? std::string() : it->second.Status);
  }
  tasks_[name] = TaskStatus{name, std::move(stored), event, ts::Now()};
}

std::string Table::Get(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? std::string() : it->second.Status;
}

std::vector<TaskStatus> Table::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<TaskStatus> out;
  out.reserve(tasks_.size());
  for (const auto& [name, st] : tasks_) out.push_back(st);
  return out;
}

StatePtr Table::Start(const std::string& name) {
  log::Debugln("checkin start for", name);
  Update(name, kStarted, "");
  return std::make_shared<checkinState>(*this, name);
}

}  // namespace qx::checkin
