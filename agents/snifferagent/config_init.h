// The agent's configuration step: registers the options, parses every layer,
// runs the start-up checks in their fixed order with their fixed exit
// statuses, and hands the derived settings to the packages that use them.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/snifferagent/agent_options.h"
#include "agents/snifferagent/option_checks.h"
#include "agents/snifferagent/pending_steps.h"
#include "agents/snifferagent/settings.h"

namespace qx::snifferagent {

// What ConfigInit reads and writes; by default the process-wide values.
struct ConfigInitContext {
  config::Config* cfg = &Config;
  AgentOptions* opts = &Options;
  StartupSettings* settings = &Settings;
  const PendingStartupSteps* pending = &PendingSteps;
  // Environment entries NAME=value; none means the process environment.
  const std::vector<std::string>* environ = nullptr;
};

// Runs once on the main thread, after program entry filled the configuration
// template and registered slow-query-time. `args` are the process arguments
// after the program name. Returns only when the agent is to run; every
// failure (and help, licence, build stamp, version) ends the process.
void ConfigInit(const std::string& build_stamp, std::string_view license_text, const std::vector<std::string>& args,
                const ConfigInitContext& ctx = {});

// The addresses, with ":" and the port, of the capture devices named by
// binding-add-interfaces ("ifacePattern:port,..."), without duplicates, in
// the order found. Problems are logged, never fatal.
std::vector<std::string> parseIfaceBinding(
    const std::string& text, bool allowIPv6,
    const std::function<std::vector<std::string>(const std::string&, bool)>& sniffableDeviceIPs);

// The query ids of debug-queries: pieces separated by single spaces, each a
// non-zero decimal number or a non-zero 16-digit hexadecimal one. Other
// pieces are logged at WARN and skipped.
std::set<uint64_t> ParseDebugQueries(const std::string& text);

}  // namespace qx::snifferagent
