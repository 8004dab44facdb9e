// Layered configuration: every setting is a typed option with a default, filled
// from (strongest first) the command line, QX_-prefixed environment variables,
// the JSON configuration files in list order, and a map fetched from the API.
// A weaker source never overrides an option a stronger one has set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config/value.h"

namespace qx::config {

// An environment variable whose value did not parse as its option's kind:
// the option keeps what it had (its default or a weaker layer's value).
struct IgnoredValue {
  std::string variable;  // as written: "QX_LOG_LEVEL"
  std::string option;    // "log-level"
  std::string value;
  rt::Error err;
};

struct CurrentOption {
  std::string Value;  // current text form (secrets masked)
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// How a sensitive option's value is masked wherever it is shown.
enum class Secret {
  kWhole,     // any non-empty value prints as "********"
  kUserinfo,  // a URI whose user:password part prints as "********"
};

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Template fields (filled by program entry before Init).
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;  // itself the option config-file
  std::string EnvPrefix;

  // First call: registers config-file, version, help and h (hidden). Later
  // calls change nothing.
  void Init();

  // Registers an option bound to the caller's variable; its default is the
  // variable's current value. A second registration of a name is a fault.
  void Add(bool* v, const std::string& name, const std::string& usage);
  void Add(int64_t* v, const std::string& name, const std::string& usage);
  void Add(uint64_t* v, const std::string& name, const std::string& usage);
  void Add(double* v, const std::string& name, const std::string& usage);
  void Add(std::chrono::nanoseconds* v, const std::string& name, const std::string& usage);
  void Add(std::string* v, const std::string& name, const std::string& usage);
  // An option-value object that keeps its own state (lists, choices).
  void Add(Value* v, const std::string& name, const std::string& usage);
  // The same, the configuration keeping the value object.
  void Add(std::unique_ptr<Value> v, const std::string& name, const std::string& usage);

  // Leaves names out of the ordinary help; unknown names are harmless.
  void Hide(const std::vector<std::string>& names);

  // Marks an option whose value must never be shown in clear (help table,
  // CurrentConfig).
  void MarkSensitive(const std::string& name, Secret how);

  // Fills the options from the command line `args` (without the program
  // name), the process environment and the configuration files. Prints and
  // ends the process for version and help.
  rt::Error Parse(const std::vector<std::string>& args);
  // The same with the environment given as NAME=value entries.
  rt::Error Parse(const std::vector<std::string>& args, const std::vector<std::string>& environ);

  // Applies option name -> value text beneath every other layer (the API
  // map). Unknown names and bad values are ignored.
  void SetMultiple(const std::map<std::string, std::string>& values);

  // Environment entries NAME=value to option values: only entries that begin
  // with EnvPrefix + "_"; the rest of the name with "_" as "-", lower-cased.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // The environment's values that Parse could not take, each with why. A
  // value is tried only when no stronger layer set its option.
  const std::vector<IgnoredValue>& IgnoredEnvironment() const { return ignoredEnv_; }

  // Every registered option with its current text form and sensitivity.
  CurrentOptions CurrentConfig() const;

  // Prints the help text; hidden options only with showHidden.
  void Usage(bool showHidden);
  void Usage(bool showHidden, std::ostream& out) const;

  // Whether a layer has set the option.
  bool IsSet(const std::string& name) const { return actual_.count(name) > 0; }
  bool Has(const std::string& name) const { return formal_.count(name) > 0; }
  // Count of options the help would list.
  size_t CountListed(bool showHidden) const;

  // For tests: where printed output goes and how the process ends after
  // version and help (the default is rt::Exit).
  void SetOutputForTest(std::ostream* out) { out_ = out; }
  void SetExitForTest(std::function<void(int)> exit_fn) { exit_ = std::move(exit_fn); }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    Value* value = nullptr;
    std::string def_value;
  };

  rt::Error SetFlag(const std::string& name, const std::string& text);
  rt::Error ApplyMap(const std::map<std::string, std::string>& values);
  void ApplyEnvironment(const std::vector<std::string>& environ);
  rt::Error ParseCommandLine(const std::vector<std::string>& args);
  rt::Error ReadFiles();
  rt::Error ReadFile(const std::string& path);
  rt::Error PresetPass(const std::vector<std::string>& args, const std::vector<std::string>& environ);
  std::string ShownValue(const std::string& name, const std::string& text) const;
  void PrintAndExit(const std::string& text);

  bool initialized_ = false;
  std::map<std::string, Flag> formal_;  // byte order of names
  std::set<std::string> actual_;        // names set by a layer
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> hidden_;
  std::vector<IgnoredValue> ignoredEnv_;
  std::map<std::string, Secret> sensitive_;
  bool want_version_ = false;
  bool want_help_ = false;
  std::ostream* out_ = nullptr;
  std::function<void(int)> exit_;
};

// The text an option takes from one JSON value of a configuration file.
// Integral numbers read as integers (8388608, not 8.388608e+06).
std::string JsonValueText(const std::string& json_value);

}  // namespace qx::config
