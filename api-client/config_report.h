// The configuration report of the run loop (with fetch-config): every
// option's current value as the configuration shows it, secrets already
// masked there (api-token whole, the user information of URIs), with its
// sensitivity, sent once with ReportConfig.
#pragma once

#include <cstdint>
#include <string>

#include "api-client/api_client.h"
#include "config/config.h"

namespace qx::api_client {

// One ConfigElem per option, same value and sensitivity.
ConfigData ConfigDataFrom(const config::CurrentOptions& current);

// Sends the report; a failure is logged at WARN ("can't report config to
// API: %s") and otherwise ignored.
void ReportCurrentConfig(Client& client, uint64_t hostID, const std::string& agentType,
                         const config::CurrentOptions& current);

}  // namespace qx::api_client
