// The query sample's record on the companion link: Go's gob encoding of
// api_client.QuerySample, with the field names and Go types the companion
// agent decodes into.
#pragma once

#include <cstdint>
#include <vector>

#include "api-client/query_sample.h"
#include "core/gob/encoder.h"
#include "core/runtime/error.h"

namespace qx::queryagent {

// QuerySample and the types it refers to, in the order a stream defines
// them: QuerySample, []*api_client.RuleResult, RuleResult, ExplainError.
const gob::Schema& QuerySampleSchema();

// Appends one sample to out: the type definitions this stream still lacks,
// then the value, zero fields left out. Text goes as gob bytes. A Plan
// cannot be sent (no concrete type is registered for it), nor a null
// entry of FailedRules; either is an error and leaves enc and out as they
// were.
rt::Error EncodeQuerySample(gob::Encoder& enc, const api_client::QuerySample& s, std::vector<uint8_t>& out);

}  // namespace qx::queryagent
