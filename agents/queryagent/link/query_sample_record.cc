/*
 * Encodes one api_client::QuerySample as a gob value for a Go peer. A schema of four wire types
 * (the sample struct, a slice of rule results, the rule result struct and the explain error
 * struct) is built once and shared. EncodeQuerySample first refuses what cannot be sent. It then
 * writes the fields into a local buffer with StructWriter and passes buffer and schema to the
 * Encoder, which appends to out.
 */
#include "agents/queryagent/link/query_sample_record.h"

#include <span>
#include <typeinfo>

namespace qx::queryagent {

namespace {

// Ids of the four defined types. The sample's id is also the schema's root id, and fields refer to
// the other types by these numbers.
constexpr int64_t kQuerySampleId = 65;
constexpr int64_t kRuleResultsId = 66;
constexpr int64_t kRuleResultId = 67;
constexpr int64_t kExplainErrorId = 68;

gob::WireType structType(int64_t id, const char* name, std::vector<gob::FieldType> fields) {
  gob::WireType t;
  t.kind = gob::WireType::Kind::kStruct;
  t.Name = name;
  t.Id = id;
  t.Fields = std::move(fields);
  return t;
}

// Types are pushed in the order sample, rule list, rule, explain error, even though the sample
// refers to ids defined after it.
gob::Schema makeSchema() {
  gob::Schema s;
  s.id = kQuerySampleId;
  s.types.push_back(structType(kQuerySampleId, "QuerySample",
                               {{"Query", gob::kUintId},
                                {"Database", gob::kStringId},
                                {"User", gob::kStringId},
                                {"Origin", gob::kStringId},
                                {"ApplicationName", gob::kStringId},
                                {"Host", gob::kUintId},
                                {"Ts", gob::kUintId},
                                {"Latency", gob::kFloatId},
                                {"Text", gob::kBytesId},
                                {"Truncated", gob::kBoolId},
                                {"SampleError", gob::kStringId},
                                {"SampleWarnings", gob::kUintId},
                                {"Plan", gob::kInterfaceId},
                                {"FailedRules", kRuleResultsId},
                                {"ExplainError", kExplainErrorId},
                                {"ConnectionId", gob::kStringId}}));
  gob::WireType rules;
  rules.kind = gob::WireType::Kind::kSlice;
  rules.Name = "[]*api_client.RuleResult";
  rules.Id = kRuleResultsId;
  rules.Elem = kRuleResultId;
  s.types.push_back(rules);
  s.types.push_back(structType(kRuleResultId, "RuleResult", {{"Id", gob::kStringId}, {"Message", gob::kStringId}}));
  s.types.push_back(structType(kExplainErrorId, "ExplainError", {{"Code", gob::kIntId}, {"Message", gob::kStringId}}));
  return s;
}

}  // namespace

// Built on the first call only; C++ initialises a function-local static once, even with concurrent
// callers.
const gob::Schema& QuerySampleSchema() {
  static const gob::Schema s = makeSchema();
  return s;
}

rt::Error EncodeQuerySample(gob::Encoder& enc, const api_client::QuerySample& s, std::vector<uint8_t>& out) {
  // Both checks run before anything is written, so a refused sample returns with enc and out
  // untouched.
  if (s.Plan.has_value()) {
    return rt::Error::New(std::string("gob: type not registered for interface: ") + s.Plan.type().name());
  }
  for (const auto& r : s.FailedRules) {
    if (!r) return rt::Error::New("gob: encodeArray: nil element");
  }
  std::vector<uint8_t> v;
  gob::Writer w(v);
  gob::StructWriter f(w);
  // Field numbers are positions in the schema's QuerySample field list; reordering one side alone
  // misnames fields.
  f.Uint(0, s.Query);
  f.String(1, s.Database);
  f.String(2, s.User);
  f.String(3, s.Origin);
  f.String(4, s.ApplicationName);
  f.Uint(5, s.Host);
  f.Uint(6, s.Ts);
  f.Float(7, s.Latency);
  // The string's bytes go through unchanged, so text that is not valid UTF-8 still arrives intact.
  f.Bytes(8, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.Text.data()), s.Text.size()));
  f.Bool(9, s.Truncated);
  f.String(10, s.SampleError);
  f.Uint(11, s.SampleWarnings);
  // 12, Plan: only ever absent, and an absent interface is left out.
  if (!s.FailedRules.empty()) {
    // A non-empty list is its element count followed by one struct per entry; an empty list leaves
    // field 13 out.
    gob::Writer& list = f.Field(13);
    list.Uint(s.FailedRules.size());
    for (const auto& r : s.FailedRules) {
      gob::StructWriter e(list);
      e.String(0, r->Id);
      e.String(1, r->Message);
      e.End();
    }
  }
  if (s.ExplainError) {
    // A present reference is sent even when what it holds is zero.
    gob::StructWriter e(f.Field(14));
    e.Int(0, s.ExplainError->Code);
    e.String(1, s.ExplainError->Message);
    e.End();
  }
  f.String(15, s.ConnectionId);
  f.End();
  enc.Encode(QuerySampleSchema(), v, out);
  return {};
}

}  // namespace qx::queryagent
