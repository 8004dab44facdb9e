// The JSON records the agent sends to the vendor API, with their writers.
// Keys and their order are the API's; empty optional fields are left out
// and 64-bit ids travel as decimal strings, as the API expects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/jsonw/jsonw.h"
#include "core/ts/ts.h"

namespace qx::api_client {

// One task's line in a check-in.
struct AgentTaskStatus {
  std::string Name;    // "name"
  std::string Status;  // "status"
  std::string Event;   // "event": id of a related API event, or empty
  ts::Ts Ts = 0;       // "ts"
};

// The check-in body.
struct AgentStatus {
  int64_t Pid = 0;                     // "pid"
  std::string Version;                 // "version"
  ts::Ts Started = 0;                  // "started"
  std::string Sha;                     // "sha"
  ts::Ts Ts = 0;                       // "ts"
  std::vector<AgentTaskStatus> Tasks;  // "tasks", [] when empty
};

// An agent event (start-up, shutdown, no traffic, ...).
struct Event {
  ts::Ts Start = 0;       // "start"
  std::string UUID;       // "uuid"
  uint64_t Host = 0;      // "host"
  std::string Type;       // "type"
  std::string Category;   // "category", left out when empty
  std::string Metric;     // "metric"
  double Duration = 0;    // "duration"
  std::string Level;      // "level"
  double Score = 0;       // "score"
  uint64_t Digest = 0;    // "digest", as a decimal string
  std::string Message;    // "message"
  std::string Meta;       // "meta"
  std::string Action;     // "action", left out when empty
  uint32_t Alert = 0;     // "alert", left out when 0
  bool Internal = false;  // "internal", left out when false
};

// One digest registration.
struct Query {
  uint64_t Id = 0;     // "id", as a decimal string
  ts::Ts Created = 0;  // "created"
  std::string Type;    // "type"
  std::string Digest;  // "digest"
};

struct ConfigElem {
  std::string Value;       // "Value"
  bool Sensitive = false;  // "Sensitive"
};

// The configuration report: option name -> value, written in name order.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // "Elems"
};

void WriteJSON(jsonw::Writer& w, const AgentTaskStatus& v);
void WriteJSON(jsonw::Writer& w, const AgentStatus& v);
void WriteJSON(jsonw::Writer& w, const Event& v);
void WriteJSON(jsonw::Writer& w, const Query& v);
void WriteJSON(jsonw::Writer& w, const std::vector<Query>& v);
void WriteJSON(jsonw::Writer& w, const ConfigData& v);

}  // namespace qx::api_client
