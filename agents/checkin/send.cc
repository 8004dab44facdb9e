/*
 * Builds check-ins and agent events and sends them to the API. On each check-in, Sender stamps its
 * own status under its mutex, copies it and adds a snapshot of the task table. SendLoop repeats
 * that on ticks and picks the next due second after each send. The free functions build events
 * through AgentEvent, which gives each event a fresh random id, and only log whether the API took
 * them.
 */
#include "agents/checkin/send.h"

#include <unistd.h>

#include "core/runtime/fault.h"
#include "core/timefmt/timefmt.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qx::checkin {

namespace {

// Whole seconds since the epoch; duration_cast drops any fraction, so 12.9 s becomes 12.
ts::Ts ToTs(rt::WallTime t) {
  return static_cast<ts::Ts>(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
}

api_client::Event AgentEvent(uint64_t hostId, const std::string& type, const std::string& message) {
  api_client::Event e;
  e.Start = ts::Now();
  // Without the system's random source there is no id that could not
  // collide with another host's: that ends the process.
  auto [id, err] = uuid::Rand();
  if (err) log::Fatalf("%s", err.String());
  e.UUID = std::move(id);
  e.Host = hostId;
  e.Type = type;
  e.Level = "info";
  e.Message = message;
  return e;
}

}  // namespace

std::string ShaOf(const std::string& buildStamp) {
  const size_t blank = buildStamp.rfind(' ');
  // Example: "a b c" has its last blank at 3 and gives "c". A blank at 0 gives empty. A trailing
  // blank gives empty too, because substr then starts at the end.
  if (blank == std::string::npos || blank == 0) return "";
  return buildStamp.substr(blank + 1);
}

Sender::Sender(Table& tasks, const std::string& name, const std::string& version, const std::string& buildStamp,
               std::shared_ptr<api_client::Client> client)
    : tasks_(tasks), client_(std::move(client)), name_(name) {
  rt::Check(client_ != nullptr, "checkin: Sender without an API client");
  data_.Pid = ::getpid();
  data_.Version = version;
  // Started and the first Ts share one reading, so Ts is never before Started.
  data_.Started = data_.Ts = ts::Now();
  data_.Sha = ShaOf(buildStamp);
}

api_client::AgentStatus Sender::Current() {
  api_client::AgentStatus info;
  {
    std::lock_guard<std::mutex> lk(mu_);
    data_.Ts = ts::Now();
    info = data_;
  }
  // The table is copied after mu_ is released, so this Sender's lock is never held while the
  // table's lock is taken.
  info.Tasks = tasks_.Snapshot();
  return info;
}

void Sender::Send(uint64_t hostId) { Send(hostId, Current()); }

void Sender::Send(uint64_t hostId, const api_client::AgentStatus& info) {
  api_client::Reply r = client_->Agents.CheckIn(hostId, name_, info);
  if (r.Err) {
    log::Warnln("checkin failed:", r.Err);
  } else if (r.Response && r.Response->StatusCode != 200) {
    log::Println("checkin failed with http status", r.Response->StatusCode, r.Response->Status);
  } else {
    log::Println("checkin OK");
  }
}

void Sender::SendLoop(uint64_t hostId, rt::Chan<rt::WallTime>& ticker, rt::Clock& clock) {
  ts::Ts nextCheckpoint = 0;  // 0: not yet sent
  while (std::optional<rt::WallTime> tick = ticker.recv()) {
    // nextCheckpoint 0 lets the first tick through. Later ticks before the due second are dropped
    // without a check-in.
    if (nextCheckpoint != 0 && ToTs(*tick) < nextCheckpoint) continue;
    Send(hostId);
    const ts::Ts now = ToTs(clock.Now());
    // Rounds up to a whole minute, read from the clock rather than the tick: now 130 gives 180,
    // and now 120 stays 120.
    const ts::Ts minute = now % 60 == 0 ? now : now - now % 60 + 60;
    nextCheckpoint = ts::RandomlyWithin(minute, 60, static_cast<uint32_t>(hostId));
    log::Debugf("\tCheckin done! Go again at %s", timefmt::Format(ts::Time(nextCheckpoint), timefmt::kGoString, timefmt::Zone::kLocal));
  }
}

void SendStartupEvent(api_client::Client& client, uint64_t hostId, const std::string& name,
                      const std::string& version) {
  api_client::Event e = AgentEvent(hostId, "Agent Startup", gofmt::Sprintf("%s starting version %s", name, version));
  if (client.Events.Create(e).Err) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(api_client::Client& client, uint64_t hostId, const std::string& message) {
  log::Println("sending shutdown event");
  api_client::Event e = AgentEvent(hostId, "Agent Shutdown", message);
  if (rt::Error err = client.Events.Create(e).Err) log::Println("could not send shutdown event:", err);
}

void Sender::SendNoTrafficEvent(api_client::Client& client, uint64_t hostId, const std::string& name) {
  api_client::Event e =
      AgentEvent(hostId, "No TCP Captured",
                 gofmt::Sprintf("%s has not sniffed traffic for the past %d minutes; restarting", name, 61));
  const bool sent = !client.Events.Create(e).Err;
  // The event id is recorded only when Create succeeded, so the check-in never names an event the
  // API did not accept.
  tasks_.Update("Pcap", kError, sent ? e.UUID : "");
  Send(hostId);
}

}  // namespace qx::checkin
