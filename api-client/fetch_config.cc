#include "api-client/fetch_config.h"

#include "log/log.h"

namespace qx::api_client {

std::map<std::string, std::string> CheckFetchedConfig(const std::map<std::string, std::string>& values,
                                                      const ConfigCheck& check, const ShowValue& show) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : values) {
    if (check) {
      if (rt::Error e = check(name, value)) {
        if (show && show(name)) {
          log::Warnf("ignoring the API's value %s for %s: %v", gofmt::QuoteShort(value), name, e);
        } else {
          log::Warnf("ignoring the API's value for %s: %v", name, e);
        }
        continue;
      }
    }
    out[name] = value;
  }
  return out;
}

FetchedConfig FetchConfig(Client& client, uint64_t hostID, const std::string& agentType, const ConfigCheck& check) {
  ConfigReply r = client.Agents.GetConfig(hostID, agentType);
  FetchedConfig out;
  if (r.Err) {
    out.Err = r.Err;
    return out;
  }
  if (r.Config) out.Values = CheckFetchedConfig(*r.Config, check);
  return out;
}

}  // namespace qx::api_client
