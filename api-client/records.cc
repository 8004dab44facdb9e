#include "api-client/records.h"

namespace qx::api_client {

void WriteJSON(jsonw::Writer& w, const AgentTaskStatus& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("status").String(v.Status);
  w.Key("event").String(v.Event);
  w.Key("ts").Uint(v.Ts);
  w.EndObject();
}

void WriteJSON(jsonw::Writer& w, const AgentStatus& v) {
  w.BeginObject();
  w.Key("pid").Int(v.Pid);
  w.Key("version").String(v.Version);
  w.Key("started").Uint(v.Started);
  w.Key("sha").String(v.Sha);
  w.Key("ts").Uint(v.Ts);
  w.Key("tasks").BeginArray();
  for (const auto& t : v.Tasks) WriteJSON(w, t);
  w.EndArray();
  w.EndObject();
}

void WriteJSON(jsonw::Writer& w, const Event& v) {
  w.BeginObject();
  w.Key("start").Uint(v.Start);
  w.Key("uuid").String(v.UUID);
  w.Key("host").Uint(v.Host);
  w.Key("type").String(v.Type);
  if (!v.Category.empty()) w.Key("category").String(v.Category);
  w.Key("metric").String(v.Metric);
  w.Key("duration").Float(v.Duration);
  w.Key("level").String(v.Level);
  w.Key("score").Float(v.Score);
  w.Key("digest").UintString(v.Digest);
  w.Key("message").String(v.Message);
  w.Key("meta").String(v.Meta);
  if (!v.Action.empty()) w.Key("action").String(v.Action);
  if (v.Alert != 0) w.Key("alert").Uint(v.Alert);
  if (v.Internal) w.Key("internal").Bool(true);
  w.EndObject();
}

void WriteJSON(jsonw::Writer& w, const Query& v) {
  w.BeginObject();
  w.Key("id").UintString(v.Id);
  w.Key("created").Uint(v.Created);
  w.Key("type").String(v.Type);
  w.Key("digest").String(v.Digest);
  w.EndObject();
}

void WriteJSON(jsonw::Writer& w, const std::vector<Query>& v) {
  w.BeginArray();
  for (const auto& q : v) WriteJSON(w, q);
  w.EndArray();
}

void WriteJSON(jsonw::Writer& w, const ConfigData& v) {
  w.BeginObject();
  w.Key("Elems").BeginObject();
  for (const auto& [name, e] : v.Elems) {
    w.Key(name).BeginObject();
    w.Key("Value").String(e.Value);
    w.Key("Sensitive").Bool(e.Sensitive);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace qx::api_client
