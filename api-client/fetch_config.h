// The configuration fetch of start-up: the API's option values, each passed
// through the caller's check (the agent's: the checks of a local value, and
// never an option that names a path or a destination). A value the check
// refuses is left out with a WARN, so the option keeps the value it had; the
// API can thus never set what the command line could not (a queue size of
// 0, say), nor where the agent writes or sends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "api-client/api_client.h"
#include "core/runtime/error.h"

namespace qx::api_client {

// Why the value would be refused as a local value of the option; no error
// when it is fine.
using ConfigCheck = std::function<rt::Error(const std::string& name, const std::string& value)>;

// Whether a refusal may show the option's value (not a secret's).
using ShowValue = std::function<bool(const std::string& name)>;

// The values the check accepts. Each refused one is logged at WARN as
// "ignoring the API's value "<value>" for <name>: <why>", or without the
// value unless show says it may be shown (it may be a secret). An empty
// check accepts everything.
std::map<std::string, std::string> CheckFetchedConfig(const std::map<std::string, std::string>& values,
                                                      const ConfigCheck& check, const ShowValue& show = nullptr);

struct FetchedConfig {
  std::map<std::string, std::string> Values;  // checked; empty when the API sent none
  rt::Error Err;                              // the fetch failed (start-up ends with status 7)
};

// GetConfig with the host id and the agent type, then CheckFetchedConfig.
FetchedConfig FetchConfig(Client& client, uint64_t hostID, const std::string& agentType, const ConfigCheck& check);

}  // namespace qx::api_client
