#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <nlohmann/json.hpp>

#include "config/redact.h"
#include "core/gofmt/gofmt.h"
#include "core/os/os.h"
#include "core/runtime/errorf.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"

extern char** environ;

namespace qx::config {

namespace {

using json = nlohmann::json;

// A configuration file is a few kilobytes; anything near this is a mistake
// (a device or a log named by error) and is refused before it fills memory.
constexpr size_t kMaxFileSize = 16 << 20;
// Nesting beyond this in a configuration file is refused.
constexpr int kMaxJsonDepth = 64;

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string JsonErrorText(const std::exception& e) {
  std::string s = e.what();
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find("] ");
    if (close != std::string::npos) s.erase(0, close + 2);
  }
  return s;
}

struct TooDeep {};

json ParseJson(const std::string& text) {
  return json::parse(text, [](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) throw TooDeep{};
    return true;
  });
}

// Finds the top-level keys whose value holds an integer literal beyond 64
// bits: nlohmann reads those as doubles, which would round them silently.
// The SAX pass sees each number's literal text; a floating-point value
// whose literal has no fraction or exponent is such an integer.
class OversizedIntegers final : public nlohmann::json_sax<json> {
 public:
  std::map<std::string, std::string> found;  // top-level key -> literal

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& literal) override {
    if (literal.find_first_of(".eE") == string_t::npos && depth_ >= 1) found.emplace(key_, literal);
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  std::string key_;
};

// Go's %v text of a decoded JSON value, except that integral numbers keep
// their integer form.
std::string ValueText(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::null: return "<nil>";
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      // Integral values inside the int64 range print as integers; -0 as 0.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return gofmt::FormatFloat(d, 'g', -1, 64);
    }
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += ValueText(e);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann keeps keys sorted, as Go prints maps
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += ValueText(e);
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

}  // namespace

std::string JsonValueText(const std::string& json_value) { return ValueText(ParseJson(json_value)); }

// ---- registration -----------------------------------------------------------------

void Config::Init() {
  if (initialized_) return;
  initialized_ = true;
  Add(&ConfigFile, "config-file", "Read configuration from this array of files");
  Add(&want_version_, "version", "Show version and exit");
  Add(&want_help_, "help", "Show this usage message");
  Add(&want_help_, "h", "Show this usage message");
  Hide({"h"});
}

void Config::Add(std::unique_ptr<Value> v, const std::string& name, const std::string& usage) {
  Value* raw = v.get();
  Add(raw, name, usage);
  owned_.push_back(std::move(v));
}

void Config::Add(Value* v, const std::string& name, const std::string& usage) {
  if (formal_.count(name) > 0) throw rt::Fault(gofmt::Sprintf("%s flag redefined: %s", Name, name));
  formal_[name] = Flag{name, usage, v, v->String()};
}

void Config::Add(bool* v, const std::string& n, const std::string& u) { Add(std::make_unique<BoolValue>(v), n, u); }
void Config::Add(int64_t* v, const std::string& n, const std::string& u) { Add(std::make_unique<Int64Value>(v), n, u); }
void Config::Add(uint64_t* v, const std::string& n, const std::string& u) { Add(std::make_unique<Uint64Value>(v), n, u); }
void Config::Add(double* v, const std::string& n, const std::string& u) { Add(std::make_unique<Float64Value>(v), n, u); }
void Config::Add(std::chrono::nanoseconds* v, const std::string& n, const std::string& u) {
  Add(std::make_unique<DurationValue>(v), n, u);
}
void Config::Add(std::string* v, const std::string& n, const std::string& u) { Add(std::make_unique<StringValue>(v), n, u); }

void Config::Hide(const std::vector<std::string>& names) { hidden_.insert(hidden_.end(), names.begin(), names.end()); }

void Config::MarkSensitive(const std::string& name, Secret how) { sensitive_[name] = how; }

// ---- layers -----------------------------------------------------------------------

// A NUL inside a value (a JSON "\u0000", an API map entry) would cut the
// text short wherever it becomes a path or a C string: "/x/log\u0000/junk"
// would write to /x/log. Such values are refused from every layer.
namespace {
rt::Error SetValue(Value* v, const std::string& text) {
  if (text.find('\0') != std::string::npos) return rt::Error::New("value contains a NUL byte");
  return v->Set(text);
}
}  // namespace

rt::Error Config::SetFlag(const std::string& name, const std::string& text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return rt::Errorf("no such flag -%v", name);
  if (auto err = SetValue(it->second.value, text)) return err;
  actual_.insert(name);
  return {};
}

// Every entry whose option was not set before this call is applied; one
// failure does not stop the others, and the last one is the result.
rt::Error Config::ApplyMap(const std::map<std::string, std::string>& values) {
  const std::set<std::string> before = actual_;
  rt::Error last;
  for (const auto& [name, text] : values) {
    if (before.count(name) > 0) continue;
    if (auto err = SetFlag(name, text)) last = err;
  }
  return last;
}

// Go's flag grammar: -name, --name, -name=value, -name value (not for bools);
// parsing stops at the first non-option, at "-", and after "--".
rt::Error Config::ParseCommandLine(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') return {};
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) return {};  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return rt::Errorf("bad flag syntax: %s", s);
    ++i;
    bool has_value = false;
    std::string value;
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) return rt::Errorf("flag provided but not defined: -%s", name);
    Value* v = it->second.value;
    if (v->IsBoolFlag()) {
      if (has_value) {
        if (auto err = SetValue(v, value)) {
          return err.WrapAs(gofmt::Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
        }
      } else if (auto err = v->Set("true")) {
        return err.WrapAs(gofmt::Sprintf("invalid boolean flag %s: %v", name, err));
      }
    } else {
      if (!has_value && i < args.size()) {
        has_value = true;
        value = args[i++];
      }
      if (!has_value) return rt::Errorf("flag needs an argument: -%s", name);
      if (auto err = SetValue(v, value)) {
        return err.WrapAs(gofmt::Sprintf("invalid value %q for flag -%s: %v", value, name, err));
      }
    }
    actual_.insert(name);
  }
  return {};
}

namespace {

// One environment entry that names an option.
struct EnvEntry {
  std::string variable, option, value;
};

// The entries of the prefix, each option once (the last entry that names
// it wins), in option order.
std::map<std::string, EnvEntry> EnvEntries(const std::string& envPrefix, const std::vector<std::string>& environ_entries) {
  std::map<std::string, EnvEntry> out;
  const std::string prefix = envPrefix + "_";
  for (const auto& e : environ_entries) {
    if (e.compare(0, prefix.size(), prefix) != 0) continue;
    size_t eq = e.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = EnvEntry{e.substr(0, eq), name, e.substr(eq + 1)};
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& environ_entries) const {
  std::map<std::string, std::string> out;
  for (auto& [name, e] : EnvEntries(EnvPrefix, environ_entries)) out[name] = std::move(e.value);
  return out;
}

// The environment layer of the real parse: as ApplyMap, remembering each
// value that its option's kind refused (an unknown name is no refusal).
void Config::ApplyEnvironment(const std::vector<std::string>& environ_entries) {
  ignoredEnv_.clear();
  const std::set<std::string> before = actual_;
  for (auto& [name, e] : EnvEntries(EnvPrefix, environ_entries)) {
    if (before.count(name) > 0 || !Has(name)) continue;
    if (rt::Error err = SetFlag(name, e.value)) ignoredEnv_.push_back({e.variable, name, e.value, err});
  }
}

rt::Error Config::ReadFile(const std::string& path) {
  // Only a regular file is read, and a FIFO there does not hold start-up.
  // Links are followed: configuration is often installed as a link to a
  // managed file (a mounted volume, a deployment tool's copy).
  rt::Result<os::UniqueFd> opened = os::OpenRegular(path, {.flags = O_RDONLY, .follow_links = true});
  if (!opened) {
    // The default list may name files that do not exist.
    if (!opened.err().Is(os::ErrNotRegular()) && !IsSet("config-file")) return {};
    return opened.err();
  }
  const int fd = opened->get();
  std::string content;
  bool read_failed = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_failed = true;
      break;
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxFileSize) {
      return rt::Errorf("config file %s: larger than %d bytes", path, kMaxFileSize);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  opened->reset();
  if (read_failed) return {};  // opened but unreadable: no values

  json doc;
  try {
    doc = ParseJson(content);
  } catch (const TooDeep&) {
    return rt::Errorf("config file %s: JSON nested deeper than %d levels", path, kMaxJsonDepth);
  } catch (const json::exception& e) {
    return rt::Errorf("config file %s: %s", path, JsonErrorText(e));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return rt::Errorf("config file %s: the top level is not a JSON object", path);
  OversizedIntegers oversized;
  json::sax_parse(content, &oversized);
  for (const auto& [key, value] : doc.items()) {
    if (IsSet(key)) continue;          // a stronger layer or an earlier file wins
    if (!Has(key)) continue;           // unknown keys are ignored
    if (auto it = oversized.found.find(key); it != oversized.found.end()) {
      return rt::Errorf("config file %s: invalid value %s for flag -%s: integer does not fit in 64 bits", path,
                        it->second, key);
    }
    std::string text = ValueText(value);
    if (auto err = SetFlag(key, text)) {
      return err.WrapAs(gofmt::Sprintf("config file %s: invalid value %q for flag -%s: %v", path, text, key, err));
    }
  }
  return {};
}

rt::Error Config::ReadFiles() {
  // The list is taken once: a file that names config-file changes the option,
  // not the files being read.
  const std::string list = ConfigFile;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string path = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (auto err = ReadFile(path)) return err;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return {};
}

// Each layer is tried alone, with nothing counting as set, before the real
// parse. Its lasting effects: every value of every file must parse (even one
// that a stronger layer sets), a command-line error is reported from here,
// and the values left in the variables (the environment's or a file's
// `version`, say) stay where the real parse does not set them. When both the
// command line and the environment name config-file, this pass reads the
// environment's files.
rt::Error Config::PresetPass(const std::vector<std::string>& args, const std::vector<std::string>& environ_entries) {
  const std::set<std::string> saved_actual = actual_;
  const std::string saved_files = ConfigFile;
  auto restore = [&] {
    actual_ = saved_actual;
    ConfigFile = saved_files;
  };
  actual_.clear();
  if (auto err = ParseCommandLine(args)) {
    restore();
    return err;
  }
  actual_.clear();
  ApplyMap(Normalize(environ_entries));
  actual_.clear();
  if (!ConfigFile.empty()) {
    if (auto err = ReadFiles()) {
      restore();
      return err;
    }
  }
  restore();
  return {};
}

rt::Error Config::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return Parse(args, env);
}

rt::Error Config::Parse(const std::vector<std::string>& args, const std::vector<std::string>& environ_entries) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) return rt::Error::New("invalid character in environment prefix: '='");
  if (auto err = PresetPass(args, environ_entries)) return err;
  if (auto err = ParseCommandLine(args)) return err;
  if (want_version_) {
    PrintAndExit(gofmt::Sprintf("%s version %v\n", Name, Version.text));
    return {};
  }
  // A value that does not parse is ignored: the option keeps its default
  // or takes a file's value, and the caller reports it.
  ApplyEnvironment(environ_entries);
  if (!ConfigFile.empty()) {
    if (auto err = ReadFiles()) return err;
  }
  if (want_help_) {
    std::ostringstream text;
    Usage(false, text);
    PrintAndExit(text.str());
  }
  return {};
}

void Config::SetMultiple(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> known;
  for (const auto& [name, text] : values) {
    if (Has(name)) known[name] = text;
  }
  ApplyMap(known);
}

void Config::PrintAndExit(const std::string& text) {
  std::ostream& out = out_ != nullptr ? *out_ : std::cout;
  // Output nobody reads (a full pipe) must not keep the process alive.
  if (!exit_) rt::ArmExit(0);
  out << text;
  out.flush();
  if (exit_) {
    exit_(0);
  } else {
    rt::Exit(0);
  }
}

// ---- reporting --------------------------------------------------------------------

std::string Config::ShownValue(const std::string& name, const std::string& text) const {
  auto it = sensitive_.find(name);
  if (it == sensitive_.end()) return text;
  if (it->second == Secret::kUserinfo) return RedactUserinfo(text);
  return text.empty() ? text : kMask;
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, f] : formal_) {
    out[name] = CurrentOption{ShownValue(name, f.value->String()), sensitive_.count(name) > 0};
  }
  return out;
}

size_t Config::CountListed(bool showHidden) const {
  size_t n = 0;
  for (const auto& [name, f] : formal_) {
    if (showHidden || std::find(hidden_.begin(), hidden_.end(), name) == hidden_.end()) ++n;
  }
  return n;
}

void Config::Usage(bool showHidden) {
  std::ostream& out = out_ != nullptr ? *out_ : std::cout;
  Usage(showHidden, out);
  out.flush();
}

void Config::Usage(bool showHidden, std::ostream& out) const {
  auto listed = [&](const std::string& name) {
    return showHidden || std::find(hidden_.begin(), hidden_.end(), name) == hidden_.end();
  };
  out << gofmt::Sprintf("%s is %s\n\n", Name, Synopsis);
  for (const auto& [name, f] : formal_) {
    if (!listed(name)) continue;
    std::string left = gofmt::Sprintf("  -%s=%q", name, f.def_value);
    if (left.size() > 30) {
      left += "\n" + std::string(30, ' ');
    } else {
      left.resize(30, ' ');
    }
    out << left << ' ' << f.usage << '\n';
  }
  out << "\n  Flag" << std::string(25, ' ') << "Current value\n" << std::string(44, '-') << '\n';
  for (const auto& [name, f] : formal_) {
    if (!listed(name)) continue;
    out << gofmt::Sprintf("  -%-27s %q\n", name, ShownValue(name, f.value->String()));
  }
}

}  // namespace qx::config
