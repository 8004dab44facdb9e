// The task-status table that every check-in reports: each task records how
// it is doing under a fixed name, directly (Table::Update) or through a
// handle (Table::Start). Entries are never removed, so a check-in lists
// every task that ever ran, with its last status.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api-client/records.h"
#include "core/ts/ts.h"

namespace qx::checkin {

// Status texts of a task.
inline constexpr const char* kStarted = "Started";
inline constexpr const char* kOK = "OK";
inline constexpr const char* kWarn = "Warn";
inline constexpr const char* kError = "Error";
inline constexpr const char* kUnfinished = "Unfinished";
inline constexpr const char* kExited = "Exited";  // stored as ExitedOK, ExitedWarn or Exited

// One entry of the table, as a check-in carries it: Name, Status, Event (id
// of a related API event, or empty) and Ts (when the status was recorded).
using TaskStatus = api_client::AgentTaskStatus;

// A task's handle on its entry. Changes after Exit are programming errors
// (rt::Fault "checkin <status> for exited <name>").
class State {
 public:
  virtual ~State() = default;
  virtual void CondOk(bool ok) = 0;  // Ok, or Error with no event
  virtual void Error(const std::string& event) = 0;
  virtual void Exit() = 0;  // "Exited", then the handle is closed
  virtual std::string Get() = 0;
  virtual std::string Name() = 0;
  virtual void Ok() = 0;
  virtual void Unfinished(const std::string& event) = 0;
  virtual void Warn(const std::string& event) = 0;
};
using StatePtr = std::shared_ptr<State>;

// The task-status table of one agent: the run loop makes it and hands it to
// every task that reports; check-ins send what it holds. It must outlive
// every handle made from it and every task that records into it. Any task
// may call it at any time.
class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Records a task's status. "Exited" is stored as "ExitedOK" after no
  // status, "OK", "Started" or "ExitedOK"; as "ExitedWarn" after "Warn" or
  // "ExitedWarn"; as "Exited" otherwise.
  void Update(const std::string& name, const std::string& status, const std::string& event);

  // The status recorded for the task; empty when it has none.
  std::string Get(const std::string& name) const;

  // A copy of every entry, in no particular order.
  std::vector<TaskStatus> Snapshot() const;

  // Records "Started" for the task (with a DEBUG line) and returns its handle.
  StatePtr Start(const std::string& name);

 private:
  // checkin.mux; a handle's own lock is always taken before it.
  mutable std::mutex mu_;
  std::unordered_map<std::string, TaskStatus> tasks_;
};

}  // namespace qx::checkin
