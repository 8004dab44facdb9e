// Start-up steps whose work belongs to other subsystems, as hooks that tests
// replace. PendingSteps holds the real ones (the API client and its
// configuration fetch, network set-up, the binding steps, the sample
// filters); ConfigInit skips a step whose hook is empty. Everything around a
// hook (its order, the checks on its answer, the exit it causes) is in
// ConfigInit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "core/runtime/error.h"

namespace qx::snifferagent {

struct AgentOptions;
struct StartupSettings;

// What the configuration fetch from the API answers.
using FetchedConfig = rt::Result<std::map<std::string, std::string>>;  // option name -> value text

struct PendingStartupSteps {
  // After the token and host id checks: api_client.BaseURI = api-uri, then
  // api_client.NewClient with api-token, kept as the agent's API client
  // (apiClient). An api-uri that would carry the token in clear is an error
  // (start-up ends with it, status 1).
  std::function<rt::Error(const std::string& api_uri, const std::string& api_token)> make_api_client;

  // Then common.NetSetup with proxy-uri and override-os-certs; the error of
  // an unusable proxy setting (ConfigInit masks credentials in it; status 4).
  std::function<rt::Error(const std::string& proxy_uri, bool override_os_certs)> net_setup;

  // Then, only with fetch-config: api_client.AgentsService.GetConfig with
  // the host id and the program name (an error ends start-up, status 7).
  // ConfigInit checks every value as a local one would be checked and
  // refuses the options that name paths or destinations (CheckFetchedOption).
  std::function<FetchedConfig(uint64_t host_id, const std::string& program_name)> get_config;

  // Then the API client's dry-run switch.
  std::function<void(bool dry_run)> set_dry_run;

  // For binding-add-interfaces: sniffer.SniffableDeviceIPs, the addresses
  // (text) of the capture devices whose names match the pattern, IPv6 ones
  // only when allowed. Without it the option is not applied.
  std::function<std::vector<std::string>(const std::string& iface_pattern, bool allow_ipv6)> sniffable_device_ips;

  // Host names in the binding: the addresses of each (empty: the platform
  // resolver, common::PlatformResolve).
  common::HostResolver resolve_host;

  // After the bindings parsed: ps.SetupNetNamespace; false when they name a
  // network namespace that cannot be joined (status 1).
  std::function<bool(const std::optional<ps::Bindings>& bindings)> setup_net_namespace;

  // After the digest options: the sample filters (audit, audit_first,
  // pattern, debug_queries) appended to queryagent.SampleFilters; the error
  // of a pattern that does not compile (status 1).
  std::function<rt::Error(const AgentOptions& opts, const StartupSettings& settings)> make_sample_filters;
};

extern PendingStartupSteps PendingSteps;

}  // namespace qx::snifferagent
