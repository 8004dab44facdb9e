#include "agents/snifferagent/config_init.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <thread>

#include "agents/common/fatal.h"
#include "agents/common/netsetup/netsetup.h"
#include "agents/options/supervisor_options.h"
#include "agents/proto/tcp/sniffer/capture_devices.h"
#include "agents/queryagent/sample_filters.h"
#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/server_netns.h"
#include "agents/sys/sys.h"
#include "api-client/api_client.h"
#include "api-client/fetch_config.h"
#include "config/redact.h"
#include "core/digest/digest.h"
#include "core/gofmt/gofmt.h"
#include "core/os/os.h"
#include "core/runtime/exit.h"
#include "core/strs/strs.h"
#include "log/log.h"
#include "log/logfile/logfile.h"

namespace qx::snifferagent {

StartupSettings Settings;
std::shared_ptr<api_client::Client> apiClient;

namespace {
PendingStartupSteps DefaultSteps() {
  PendingStartupSteps steps;
  steps.make_api_client = [](const std::string& api_uri, const std::string& api_token) -> rt::Error {
    // The token travels in every request: never over plain HTTP to another host.
    if (rt::Error err = api_client::CheckBaseURI(api_uri)) return err;
    api_client::BaseURI = api_uri;
    apiClient = api_client::NewClient(api_token);
    return {};
  };
  steps.net_setup = [](const std::string& proxy_uri, bool override_os_certs) {
    return common::NetSetup(proxy_uri, override_os_certs);
  };
  steps.get_config = [](uint64_t host_id, const std::string& program_name) -> FetchedConfig {
    api_client::FetchedConfig f = api_client::FetchConfig(*apiClient, host_id, program_name, nullptr);
    if (f.Err) return f.Err;
    return f.Values;
  };
  steps.set_dry_run = [](bool dry_run) { apiClient->SetReadOnly(dry_run); };
  steps.sniffable_device_ips = [](const std::string& pattern, bool allow_ipv6) {
    std::vector<std::string> out;
    for (const auto& ip : sniffer::SniffableDeviceIPs(pattern, allow_ipv6)) out.push_back(gofmt::IPString(ip.bytes));
    return out;
  };
  steps.setup_net_namespace = [](const std::optional<ps::Bindings>& b) { return ps::SetupNetNamespace(b); };
  steps.make_sample_filters = [](const AgentOptions& o, const StartupSettings& s) -> rt::Error {
    auto filters = queryagent::MakeSampleFilters({.auditPattern = o.query_audit_pattern,
                                                  .enableAuditFirst = o.enable_audit_first_filter,
                                                  .maxSampleSlots = o.max_sample_slots,
                                                  .whitelistPattern = o.query_whitelist_pattern,
                                                  .blacklistPattern = o.query_blacklist_pattern,
                                                  .debugQueries = s.debug_queries});
    if (!filters) return filters.err();
    queryagent::SampleFilters = std::move(*filters);
    return {};
  };
  return steps;
}
}  // namespace

PendingStartupSteps PendingSteps = DefaultSteps();

namespace {

// Privilege level that live capture needs (root).
constexpr sys::Privilege kCapturePrivilege = 2;

[[noreturn]] void PrintAndExit(const std::string& text) {
  // Output nobody reads (a full pipe) must not keep the process alive.
  rt::ArmExit(0);
  std::cout << text;
  std::cout.flush();
  rt::Exit(0);
}

// num-procs as the workers to use: 0 or less is one per processor (the
// start-up checks refused more than kMaxNumProcs).
size_t NumProcs(int64_t asked) {
  if (asked < 1) return std::max<size_t>(1, std::thread::hardware_concurrency());
  return static_cast<size_t>(std::min(asked, kMaxNumProcs));
}

log::LogLevel ClampLevel(int64_t level) {
  return static_cast<log::LogLevel>(std::clamp<int64_t>(level, -1, 8));
}

// Go's filepath.Join of a directory and a file name.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Switches the log to a file or syslog as log-type says (exact, case-sensitive).
void SetLogOutput(const config::Config& cfg, const AgentOptions& o) {
  if (o.log_type == "file") {
    logfile::Options lo;
    constexpr int64_t kMegabyte = 1000000;
    lo.MaxSize = o.log_max_size > std::numeric_limits<int64_t>::max() / kMegabyte ? std::numeric_limits<int64_t>::max()
                 : o.log_max_size < 0                                           ? 0
                                                                                 : o.log_max_size * kMegabyte;
    lo.MaxBackups = static_cast<int>(std::clamp<int64_t>(o.log_max_backups, 0, std::numeric_limits<int>::max()));
    // Made when missing, as the lock directory is, but readable by root and
    // its group only (the log names hosts, users and statements), and never
    // reached through a link (the agent renames and deletes files in it).
    if (!o.log_dir.empty()) {
      if (auto err = os::MkdirAllNoFollow(o.log_dir, 0750)) {
        log::Fatalf("error creating log directory (%s): %s", o.log_dir, err);
      }
    }
    std::string path = JoinPath(o.log_dir, gofmt::Sprintf("%s_%d.log", cfg.Name, o.host_id));
    if (auto err = log::UseLogfile(path, &lo)) log::Fatal{err.String()};
    options::LogStdStreams();
  } else if (o.log_type == "syslog") {
    if (auto err = log::UseSyslog(gofmt::Sprintf("%s_%d", cfg.Name, o.host_id))) log::Fatal{err.String()};
    options::LogStdStreams();
  } else if (o.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:" + o.log_type);
  }
}

}  // namespace

std::vector<std::string> parseIfaceBinding(
    const std::string& text, bool allowIPv6,
    const std::function<std::vector<std::string>(const std::string&, bool)>& sniffableDeviceIPs) {
  std::vector<std::string> result;
  std::set<std::string> seen;
  bool bad = false;
  for (const std::string& item : strs::SplitStrings(text, ",")) {
    size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon == item.size() - 1) {
      bad = true;
      continue;
    }
    std::string pattern(strs::TrimSpace(std::string_view(item).substr(0, colon)));
    std::string port(strs::TrimSpace(std::string_view(item).substr(colon + 1)));
    if (pattern.empty() || port.empty()) {
      bad = true;
      continue;
    }
    config::UintResult p = config::ParseUint(port, 10);
    // 65535 is refused too.
    if (p.err != config::NumErr::kNone || p.value < 1 || p.value > 65534) {
      bad = true;
      continue;
    }
    for (const std::string& addr : sniffableDeviceIPs(pattern, allowIPv6)) {
      std::string entry = addr.find(':') != std::string::npos ? "[" + addr + "]:" + port : addr + ":" + port;
      if (seen.insert(entry).second) result.push_back(entry);
    }
  }
  if (bad) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", text, result);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", text, result);
  }
  return result;
}

std::set<uint64_t> ParseDebugQueries(const std::string& text) {
  std::set<uint64_t> ids;
  for (const std::string& raw : strs::SplitStrings(text, " ")) {
    std::string piece(strs::TrimSpace(raw));
    if (piece.empty()) continue;
    config::UintResult dec = config::ParseUint(piece, 10);
    if (dec.err == config::NumErr::kNone && dec.value != 0) {
      ids.insert(dec.value);
      continue;
    }
    config::UintResult hex = config::ParseUint(piece, 16);
    if (hex.err == config::NumErr::kNone && piece.size() == 16 && hex.value != 0) {
      ids.insert(hex.value);
      continue;
    }
    // The last parse error; none when the text parsed but was 0 or not 16 long.
    if (hex.err == config::NumErr::kNone) {
      log::Warnf("debugQueries(%s) parsing error for [%s]: %v", text, piece, nullptr);
    } else {
      log::Warnf("debugQueries(%s) parsing error for [%s]: %v", text, piece,
                 config::NumErrorText("ParseUint", piece, hex.err));
    }
  }
  return ids;
}

namespace {

// The environment's values that did not parse: each one WARN naming the
// variable, the value and why, and what the option keeps instead.
void ReportIgnoredEnvironment(const config::Config& cfg) {
  if (cfg.IgnoredEnvironment().empty()) return;
  const config::CurrentOptions current = cfg.CurrentConfig();
  for (const config::IgnoredValue& i : cfg.IgnoredEnvironment()) {
    const std::string shown = MayShowValue(i.option) ? "=" + gofmt::QuoteShort(i.value) : "";
    log::Warnf("ignoring %s%s: %v; %s stays %s", i.variable, shown, i.err, i.option,
               gofmt::QuoteShort(current.at(i.option).Value));
  }
}

// List values start from their defaults; then the options are registered
// and every layer parsed (version and help end the process inside).
void ParseLayers(config::Config& cfg, AgentOptions& o, const std::vector<std::string>& args,
                 const std::vector<std::string>* environ) {
  o.digest_pfx_collapse = config::StringSlice(DigestPrefixes);
  o.digest_stopwords = config::StringSlice();
  o.binding_add_interfaces.clear();
  o.query_comment_pattern.clear();
  o.debug_queries.clear();

  cfg.Init();
  RegisterOptions(cfg, o);
  MarkSensitiveOptions(cfg);

  rt::Error err = environ != nullptr ? cfg.Parse(args, *environ) : cfg.Parse(args);
  if (err) log::Fatal{err.String()};
}

// Printing options; the first one set wins.
void HandlePrintingOptions(config::Config& cfg, const AgentOptions& o, const std::string& build_stamp,
                           std::string_view license_text) {
  if (o.help_secret) {
    rt::ArmExit(0);
    std::cout.flush();
    cfg.Usage(true);
    rt::Exit(0);
  }
  if (o.license) PrintAndExit(std::string(license_text) + "\n");
  if (o.build_version) PrintAndExit(build_stamp + "\n");
}

void CheckRequiredOptions(const AgentOptions& o) {
  // Live capture needs root; reading a capture file does not.
  if (o.dump_file.empty() && !sys::CurrentProcessHasPrivileges(kCapturePrivilege)) {
    common::Fatalln(9, "need to run as root / elevated admin");
  }
  // The API token and the host id are required.
  if (o.api_token.empty()) common::Fatalln(3, "api-token flag required.");
  if (o.host_id == 0) log::Fatalln("host-id flag required.");
}

// The API client, network access, then the API's configuration.
void ConnectToApi(config::Config& cfg, const AgentOptions& o, const PendingStartupSteps& pending) {
  if (pending.make_api_client) {
    if (rt::Error e = pending.make_api_client(o.api_uri, o.api_token)) log::Fatalln{e.String()};
  }

  // A proxy's credentials never reach the log.
  if (pending.net_setup) {
    if (auto e = pending.net_setup(o.proxy_uri, o.override_os_certs)) {
      common::Fatalln(4, "bad proxy:", config::RedactUriIn(e.String(), o.proxy_uri));
    }
  }

  // The API's configuration reaches only options no other layer set, only
  // values that would pass as local ones, and never the options that name
  // paths or destinations (a refused one is dropped with a WARN, so the
  // local value stays). What was consumed above (level, capture file,
  // token, host id, URIs, certificates) is not read again.
  if (o.fetch_config && pending.get_config) {
    auto [values, fetchErr] = pending.get_config(o.host_id, cfg.Name);
    if (fetchErr) common::Fatalln(7, "failed to get config from the API:", fetchErr.String());
    cfg.SetMultiple(api_client::CheckFetchedConfig(values, CheckFetchedOption, MayShowValue));
  }
}

// Bindings, extended by the addresses of named interfaces, then parsed and
// resolved; the resolved text replaces the option. Answers whether the
// bindings need IPv6.
bool ResolveBindings(AgentOptions& o, StartupSettings& s, const PendingStartupSteps& pending) {
  if (o.binding.empty()) log::Fatalln("binding flag required.");
  if (!o.binding_add_interfaces.empty() && pending.sniffable_device_ips) {
    std::vector<std::string> extra =
        parseIfaceBinding(o.binding_add_interfaces, o.support_ipv6.choice() != "false", pending.sniffable_device_ips);
    for (const auto& e : extra) o.binding += "," + e;
  }

  s.raw_binding = o.binding;
  std::optional<ps::Bindings> bindings = ps::ParseBindings(o.binding, true);
  if (!bindings) log::Fatalln("invalid binding", o.binding);
  // Host names and binding-add-interfaces may have added endpoints.
  if (const size_t n = BindingEndpoints(bindings->GetBinds()); n > kMaxBindings) {
    log::Fatalf("invalid value for --binding: names %d endpoints once resolved; at most %d are allowed", n,
                kMaxBindings);
  }
  if (pending.setup_net_namespace && !pending.setup_net_namespace(bindings)) {
    log::Fatalln("invalid binding namespace", o.binding);
  }
  o.binding = bindings->GetBinds();
  return bindings->RequiresIPv6();
}

// IPv6, the capture mode, the counters' scaling and the stream limit.
void DeriveCaptureSettings(AgentOptions& o, StartupSettings& s, bool requires_ipv6) {
  // IPv6 support: as asked, or as the bindings need.
  const std::string& v6 = o.support_ipv6.choice();
  s.support_ipv6 = v6 == "true" ? true : v6 == "false" ? false : requires_ipv6;

  // Capture mode; the option keeps the lower-cased text.
  std::transform(o.capture_mode.begin(), o.capture_mode.end(), o.capture_mode.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  std::optional<CaptureMode> mode = ParseCaptureMode(o.capture_mode);
  if (!mode) log::Fatalln("Unknown capture mode");
  s.capture_mode = *mode;

  // Counters scale by the share of connections the filter keeps
  // (capture-subsampling is at most 8 here).
  s.subsampling_scaling_factor = o.subsample_scaling ? uint64_t{1} << o.capture_subsampling : 1;

  s.stream_length_limit = o.stream_length_limit;
}

// The digest's length limit and options.
void ApplyDigestOptions(const AgentOptions& o, StartupSettings& s) {
  digest::SetMaxDigestLen(o.max_digest_length);
  s.max_digest_len = digest::maxDigestLen;

  digest::TagDelimiters = o.tag_delimiters;
  digest::SetCollapsibleIdPrefix(o.digest_pfx_collapse.items);
  digest::SetStopwords(o.digest_stopwords.items);
  digest::SetBlacklistedTags(o.tag_blacklist.items);
}

// The sample filters, and samples restricted to query comments: "*" the
// whole comment, any other text a regular expression.
void ApplySampleOptions(const AgentOptions& o, StartupSettings& s, const PendingStartupSteps& pending) {
  s.debug_queries = ParseDebugQueries(o.debug_queries);
  if (pending.make_sample_filters) {
    if (auto e = pending.make_sample_filters(o, s)) log::Fatalln{e.String()};
  }

  s.sample_only_comments = !o.query_comment_pattern.empty();
  auto comment_pattern = CompileCommentPattern(o.query_comment_pattern);
  if (!comment_pattern) log::Fatal{comment_pattern.err().String()};
  s.comment_pattern = *comment_pattern;
}

}  // namespace

void ConfigInit(const std::string& build_stamp, std::string_view license_text, const std::vector<std::string>& args,
                const ConfigInitContext& ctx) {
  config::Config& cfg = *ctx.cfg;
  AgentOptions& o = *ctx.opts;
  StartupSettings& s = *ctx.settings;
  const PendingStartupSteps& pending = *ctx.pending;

  // Seed the process-wide pseudo-random generator.
  std::srand(static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));

  ParseLayers(cfg, o, args, ctx.environ);
  HandlePrintingOptions(cfg, o, build_stamp, license_text);
  // Until the log output is switched below, the log goes to standard error.
  log::SetLevel(ClampLevel(o.log_level));
  ReportIgnoredEnvironment(cfg);
  CheckRequiredOptions(o);
  ConnectToApi(cfg, o, pending);

  // The API client's dry-run switch and the robust task runner's limits.
  if (pending.set_dry_run) pending.set_dry_run(o.dry_run);
  s.robustly_options = robustly::RunOptions{o.robust_rate, o.robust_timeout, true, std::chrono::nanoseconds(0)};

  // Log output, then the level again (the new output takes the
  // source-position switch).
  SetLogOutput(cfg, o);
  log::SetLevel(ClampLevel(o.log_level));

  // Bounds of the options; what came from the API was checked already.
  CheckLimits(o);

  const bool requires_ipv6 = ResolveBindings(o, s, pending);
  DeriveCaptureSettings(o, s, requires_ipv6);
  ApplyDigestOptions(o, s);
  ApplySampleOptions(o, s, pending);

  // Workers that decode the connections of an asynchronous capture.
  s.num_procs = NumProcs(o.num_procs);
}

}  // namespace qx::snifferagent
