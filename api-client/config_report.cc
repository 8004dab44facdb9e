#include "api-client/config_report.h"

#include "log/log.h"

namespace qx::api_client {

ConfigData ConfigDataFrom(const config::CurrentOptions& current) {
  ConfigData d;
  for (const auto& [name, opt] : current) d.Elems[name] = ConfigElem{opt.Value, opt.Sensitive};
  return d;
}

void ReportCurrentConfig(Client& client, uint64_t hostID, const std::string& agentType,
                         const config::CurrentOptions& current) {
  if (rt::Error e = client.Agents.ReportConfig(hostID, agentType, ConfigDataFrom(current)).Err) {
    log::Warnf("can't report config to API: %s", e);
  }
}

}  // namespace qx::api_client
