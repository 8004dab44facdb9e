// The bounds of the options: the ranges of the sizes, counts, durations and
// rates (OptionRanges), the number of endpoints of binding and the length
// of debug-queries. One check per option, used both for the values of the
// local layers (command line, environment, files: a refused one ends
// start-up) and for the values fetched from the API (a refused one is left
// out with a WARN, so the option keeps its local value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/snifferagent/agent_options.h"
#include "agents/snifferagent/settings.h"
#include "core/runtime/error.h"

namespace qx::snifferagent {

// debug-queries: every bad piece is logged with the whole text, so the text
// is kept short; 128 ids of up to 20 digits fit.
inline constexpr size_t kMaxDebugQueriesLength = 4096;
inline constexpr size_t kMaxDebugQueries = 128;

// Why the value `o` holds for option `name` is refused; no error when it is
// fine or the option has no bound.
rt::Error CheckOption(const std::string& name, const AgentOptions& o);

// The start-up check of every bounded option: the first refused value ends
// start-up with "invalid value <value> for --<name>: <why>" (status 1), the
// why naming the range ("must lie in 1 to 1000000").
void CheckLimits(const AgentOptions& o);

// The endpoints a binding text names before host names are resolved (each
// host name counts one): the pieces between commas.
size_t BindingEndpoints(const std::string& binding);

// Why `text` would be refused as a local value of option `name`: it holds
// a NUL byte, does not parse as the option's kind, CheckOption refuses it,
// or a later start-up step would (capture-mode, the sample patterns,
// query-comment-pattern). No error for a name the agent has no option for
// (the configuration ignores those).
rt::Error CheckOptionText(const std::string& name, const std::string& text);

// Whether a refusal of the option's value may show the value: not for a
// secret, nor for a path or destination (IsLocalOnlyOption).
bool MayShowValue(const std::string& name);

// Whether the option names a local file, directory or socket, or where data
// is sent (log, lock, run and pid directories, the capture file, the query
// log, the configuration files, the API, proxy and aggregator addresses):
// such a value is taken from local sources only, never from the API.
bool IsLocalOnlyOption(const std::string& name);

// The largest log-max-size (MB) and log-max-backups the API may set; it
// may set neither to 0 (no rotation, every backup kept).
inline constexpr int64_t kMaxApiLogMaxSize = 100;
inline constexpr int64_t kMaxApiLogMaxBackups = 10;

// The check of a value fetched from the API: local-only options are refused
// whatever their value, so is a value with a NUL byte for any option, every
// other value as CheckOptionText says, and the log's rotation within 1 to
// kMaxApiLogMaxSize MB and 1 to kMaxApiLogMaxBackups backups.
rt::Error CheckFetchedOption(const std::string& name, const std::string& text);

// capture-mode, without regard to case; none for an unknown mode.
std::optional<CaptureMode> ParseCaptureMode(const std::string& text);

// query-comment-pattern other than "*" compiled as a regular expression;
// the error reads "Invalid query-comment-pattern regexp %q : %v".
rt::Result<std::shared_ptr<const re2::RE2>> CompileCommentPattern(const std::string& pattern);

}  // namespace qx::snifferagent
