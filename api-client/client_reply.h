// What the API client makes of a finished exchange: the error it reports
// (libcurl's failures in Go's words, the client's own limits, a refused
// redirect, a failing status) and the reply bodies it reads. Internal to
// the client.
#pragma once

#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api-client/api_client.h"
#include "api-client/client_request.h"
#include "api-client/client_transfer.h"
#include "core/runtime/error.h"

namespace qx::api_client::internal {

// A request that ran out of its own time: its connection is given up (the
// handle closed), with a WARN before and after.
void CancelTimedOut(Handle& h, const std::string& shown_url);

// The call's error after Perform; `reply` is the reply when its headers
// arrived. Sets *refused_redirect for a redirect the client did not follow.
rt::Error ReplyError(CURLcode rc, const Exchange& ex, const Target& target, const Route& route,
                     const std::optional<ApiResponse>& reply, bool* refused_redirect);

// Whether a reply body is empty but for white space (no error, nothing to decode).
bool BlankOnly(const std::string& s);

// A value of the configuration object that is no option value: its key and
// its JSON kind ("null", "object", "array").
struct IgnoredConfigValue {
  std::string key, kind;
};

// Reads a flat JSON object of option values (strings, and numbers and
// booleans as their text); an empty optional for JSON null. The keys of
// other values are left out and listed in *ignored when given.
rt::Error DecodeStringMap(const std::string& body, std::optional<std::map<std::string, std::string>>* out,
                          std::vector<IgnoredConfigValue>* ignored = nullptr);

}  // namespace qx::api_client::internal
