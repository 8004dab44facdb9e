// Check-ins and agent events: once a minute the agent tells the vendor API
// that it is alive, with a line per task from the task table, and it sends
// its start-up event, its shutdown event and the no-traffic event.
//
// Every function may be called from any task. Failures are logged and
// otherwise ignored: nothing is retried or queued for later.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agents/checkin/checkin.h"
#include "api-client/api_client.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::checkin {

// The check-ins of one agent: its own status and the task table it reports.
// The run loop makes it before anything else here, with the table every
// task records into; the table must outlive it.
class Sender {
 public:
  // Fills the agent's own status (process id, version, start time, the
  // source revision after the last blank of the build stamp) and keeps the
  // client and the program name. Without a client it is a programming error
  // (rt::Fault).
  Sender(Table& tasks, const std::string& name, const std::string& version, const std::string& buildStamp,
         std::shared_ptr<api_client::Client> client);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // One check-in with the current task table; logs "checkin OK" or why not.
  void Send(uint64_t hostId);
  // The check-in as it stands now (time stamp and task table), to be sent
  // later with Send(hostId, info): the first check-in shows the agent as it
  // was before its workers started, whenever a slow API lets it go out.
  api_client::AgentStatus Current();
  void Send(uint64_t hostId, const api_client::AgentStatus& info);

  // The check-in loop: a check-in at the first tick, then at the first tick
  // at or after a second of each minute derived from the host id. Returns
  // when the tick queue is closed. `clock` gives the time after each
  // check-in.
  void SendLoop(uint64_t hostId, rt::Chan<rt::WallTime>& ticker, rt::Clock& clock = rt::RealClock());

  // What the capture watchdog's no-traffic callback sends (not under
  // dry-run): a "No TCP Captured" event through `client`, the task "Pcap"
  // recorded as "Error" with the event's id when it was sent, then a
  // check-in.
  void SendNoTrafficEvent(api_client::Client& client, uint64_t hostId, const std::string& name);

 private:
  Table& tasks_;
  const std::shared_ptr<api_client::Client> client_;
  const std::string name_;
  std::mutex mu_;  // guards data_
  api_client::AgentStatus data_;
};

// "Agent Startup" with "<name> starting version <version>". No wait, no retry.
void SendStartupEvent(api_client::Client& client, uint64_t hostId, const std::string& name, const std::string& version);

// "Agent Shutdown" with the caller's message; the caller bounds the wait.
void SendShutdownEvent(api_client::Client& client, uint64_t hostId, const std::string& message);

// The revision at the end of a build stamp: the text after its last blank;
// empty when there is no blank or the only one is the first character.
std::string ShaOf(const std::string& buildStamp);

}  // namespace qx::checkin
