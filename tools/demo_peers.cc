// The peers of a demo run (`./dev demo`): starts local stand-ins for
// everything the agent talks to (the vendor API over plain HTTP on
// 127.0.0.1, qx-aggregator on a unix socket, the companion agent's socket)
// in a temporary run directory (removed at the end), runs the agent over a
// capture file with them, shows the command it ran, and prints what arrived
// where: what the agent read from the
// capture, the query families with their counts and latencies, the digest
// catalogue, the CSV query log, check-ins, events and query samples, with
// the non-obvious values explained. Ends with status 1, naming the peer,
// when a peer got nothing, and saying so plainly when the binding matched
// nothing in the capture.
//
//   qx-demo-peers AGENT CAPTURE BINDING
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/peers.h"
#include "tests/support/agent_process.h"
#include "tools/demo_report.h"

namespace {

using qx::demo::TextWidth;
using qx::demo::Wrap;
using qx::e2e::Peers;
using qx::testsupport::AgentChild;
using qx::testsupport::HttpRequest;
using Points = std::vector<qx::telemetry::Observation>;
using nlohmann::json;

// Wrapped lines end by this width: PrintWrapped gives the text kWidth minus the lead's width, but
// never less than 20.
constexpr size_t kWidth = 110;  // longest line printed; longer texts are wrapped

// The agent's log level for the run: 6 (DEBUG) adds the decoder's line per
// frame, which is where the frame counts come from.
constexpr const char* kLogLevel = "6";

// A blank line before each section heading.
void Heading(const std::string& s) { std::printf("\n%s\n", s.c_str()); }

// printf-style formatting into a 1024-byte buffer; snprintf cuts longer output short, still
// terminated.
std::string Fmt(const char* f, auto... a) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

// `lead` followed by `text` wrapped to the printout's width; continuation
// lines start under the text's first character.
void PrintWrapped(const std::string& lead, const std::string& text) {
  // The lead's display width, as TextWidth measures it.
  const size_t indent = TextWidth(lead);
  // With a lead 30 wide the text wraps at 80 characters; a lead of 95 would leave 15, so it wraps
  // at 20 and the line runs past kWidth.
  const std::vector<std::string> lines = Wrap(text, kWidth > indent + 20 ? kWidth - indent : 20);
  // When Wrap returns no lines, the lead still prints on its own line.
  if (lines.empty()) {
    std::printf("%s\n", lead.c_str());
    return;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    // Continuation lines start with spaces as wide as the lead.
    std::printf("%s%s\n", i == 0 ? lead.c_str() : std::string(indent, ' ').c_str(), lines[i].c_str());
  }
}

// Zero-padded 16 lowercase hex digits, e.g. 255 gives 00000000000000ff.
std::string Hex(uint64_t id) { return Fmt("%016llx", static_cast<unsigned long long>(id)); }

// Right-aligned in `width` characters (µ is one character of two bytes).
std::string Latency(double us, int width) {
  // The number takes width-3 places and the unit 3 (a space, µ or m, s): Latency(2400, 11) takes
  // the ms branch and formats 2.4 in 8 places, giving "     2.4 ms", 11 characters.
  return us < 1000 ? Fmt("%*.0f µs", width - 3, us) : Fmt("%*.1f ms", width - 3, us / 1000);
}

struct ErrorCode {
  const char* name;
  const char* meaning;  // in a few words, for the notes under the samples
};

// The CQL error codes by the protocol documents' names.
const ErrorCode* FindError(long code) {
  // Keyed by the numeric code; the static map lives for the whole program, so the returned pointer
  // stays valid.
  static const std::map<long, ErrorCode> kCodes = {
      {0x0000, {"server error", "the server failed"}},
      {0x000A, {"protocol error", "the server could not read the request"}},
      {0x0100, {"bad credentials", "authentication failed"}},
      {0x1000, {"unavailable", "too few replicas alive for the consistency asked"}},
      {0x1001, {"overloaded", "the coordinator was overloaded"}},
      {0x1002, {"bootstrapping", "the coordinator was still starting"}},
      {0x1003, {"truncate error", "a TRUNCATE failed"}},
      {0x1100, {"write timeout", "replicas did not acknowledge the write in time"}},
      {0x1200, {"read timeout", "replicas did not answer the read in time"}},
      {0x1300, {"read failure", "replicas failed the read"}},
      {0x1400, {"function failure", "a user function failed"}},
      {0x1500, {"write failure", "replicas failed the write"}},
      {0x2000, {"syntax error", "the statement does not parse"}},
      {0x2100, {"unauthorized", "the user lacks the permission"}},
      {0x2200, {"invalid", "the statement does not fit this server's schema, e.g. a table it lacks"}},
      {0x2300, {"config error", "the server refused the schema change"}},
      {0x2400, {"already exists", "the keyspace or table exists already"}},
      {0x2500,
       {"unprepared",
        "the server does not know the prepared statement's id (prepared on another server, or forgotten); "
        "the agent still names the family from the PREPARE it saw"}},
  };
  auto it = kCodes.find(code);
  // nullptr for a code not listed, so callers fall back to the raw number.
  return it == kCodes.end() ? nullptr : &it->second;
}

// The sample's error code (decimal, as the agent sends it) in words.
std::string ErrorName(const std::string& code, long* value) {
  char* end = nullptr;
  *value = std::strtol(code.c_str(), &end, 10);
  // The whole string must parse as a decimal number; no digits or trailing characters give no
  // name. E.g. "8192" is 0x2000 and gives "error 0x2000 syntax error", while "12x" gives "error
  // 12x".
  const ErrorCode* e = end == code.c_str() || *end != '\0' ? nullptr : FindError(*value);
  if (!e) return "error " + code;
  return Fmt("error 0x%04lx %s", *value, e->name);
}

// Any letter but q, p and e, the 'c' kind included, prints as close.
const char* KindName(char k) {
  switch (k) {
    case 'q': return "QUERY";
    case 'p': return "PREPARE";
    case 'e': return "EXECUTE";
    default: return "close";
  }
}

// Sort rank by position in "qpec": QUERY 0, PREPARE 1, EXECUTE 2, c 3.
int KindOrder(char k) { return std::string_view("qpec").find(k); }

// The agent's log line without the date and the pid: "[INFO] checkin OK".
std::string LogLine(const std::string& line) {
  // Drops everything before the first " [" (the level's bracket), then the "pid[...] " field:
  // "<time> [INFO] pid[42] checkin OK" becomes "[INFO] checkin OK"; a line without " [" is kept
  // whole.
  const size_t level = line.find(" [");
  if (level == std::string::npos) return line;
  std::string s = line.substr(level + 1);
  const size_t pid = s.find("] pid[");
  if (pid != std::string::npos) {
    const size_t end = s.find("] ", pid + 6);
    // Keeps up to and including the ']' that closes the level, then resumes at the blank after the
    // pid's ']'.
    if (end != std::string::npos) s = s.substr(0, pid + 1) + s.substr(end + 1);
  }
  return s;
}

// What a check-in task status means, and the one task whose state needs
// more than that here.
const char* StatusMeaning(const std::string& status) {
  // nullptr for a status not listed; the check-in rows then show the task names alone.
  static const std::map<std::string, const char*> kMeanings = {
      {"Started", "running, no other state reported yet"},
      {"OK", "running, its last step worked"},
      {"Warn", "running, waiting for its first success"},
      {"Error", "its last step failed"},
      {"ExitedOK", "ended normally"},
      {"ExitedWarn", "ended while waiting for its first success"},
      {"Exited", "ended after a failure"},
  };
  auto it = kMeanings.find(status);
  return it == kMeanings.end() ? nullptr : it->second;
}

// Notes printed under a check-in only when the named task reports Warn.
const std::map<std::string, const char*>& TaskNotes() {
  static const std::map<std::string, const char*> kNotes = {
      {"collectServerVars",
       "collectServerVars reads the server variables that the companion agent sends back; its stand-in here "
       "sends none, so the task stays at Warn."},
  };
  return kNotes;
}

// What one request to the API stand-in was, in words, with detail lines
// (lead, text) to print under it.
std::string ApiMeaning(const HttpRequest& q, std::vector<std::pair<std::string, std::string>>* detail) {
  const std::string path = q.Path();
  // GET bodies are not read; the others are parsed without exceptions, so a malformed body gives a
  // discarded value that contains nothing.
  const json body = q.method == "GET" ? json() : json::parse(q.GunzippedBody(), nullptr, false);
  if (path.ends_with("/config") && q.method == "GET") return "fetches its remote settings (answered {}: none)";
  if (path.ends_with("/config/current")) {
    std::string token = "?";
    // "?" when the body carries no api-token value.
    if (body.contains("Elems") && body["Elems"].contains("api-token")) token = body["Elems"]["api-token"].value("Value", "?");
    return Fmt("reports its effective settings: %zu options, the API token shown as %s",
               body.contains("Elems") ? body["Elems"].size() : size_t{0}, token.c_str());
  }
  if (path.ends_with("/checkin")) {
    // Tasks are grouped by status; the map keeps the statuses in alphabetical order, and each
    // group's names are sorted before printing.
    std::map<std::string, std::vector<std::string>> byStatus;
    std::vector<std::string> notes;
    if (body.contains("tasks")) {
      for (const auto& t : body["tasks"]) {
        std::string name = t.value("name", "?");
        const std::string status = t.value("status", "?");
        auto note = TaskNotes().find(name);
        // The note is looked up by the bare task name, before an event is appended to it.
        if (note != TaskNotes().end() && status == "Warn") notes.push_back(note->second);
        const std::string event = t.value("event", "");
        if (!event.empty()) name += " (event " + event + ")";
        byStatus[status].push_back(name);
      }
    }
    for (auto& [status, names] : byStatus) {
      std::sort(names.begin(), names.end());
      const char* meaning = StatusMeaning(status);
      std::string text = meaning ? std::string(meaning) + ": " : "";
      for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
      // Statuses padded to 10 columns so their texts line up; the notes below use 10 spaces in
      // that column.
      detail->emplace_back(Fmt("%-10s", status.c_str()), text);
    }
    for (const auto& n : notes) detail->emplace_back(std::string(10, ' '), n);
    return Fmt("check-in: pid %lld, version %s, %zu tasks", body.value("pid", 0LL), body.value("version", "?").c_str(),
               body.contains("tasks") ? body["tasks"].size() : size_t{0});
  }
  // Events and digest uploads are matched by exact path, the others by suffix.
  if (path == qx::e2e::kEventsPath) {
    return Fmt("event \"%s\" (%s): %s", body.value("type", "?").c_str(), body.value("level", "?").c_str(),
               body.value("message", "?").c_str());
  }
  if (path == qx::e2e::kQueriesPath) return Fmt("uploads %zu digests to the catalogue", body.is_array() ? body.size() : 0);
  // Any other request is listed with no meaning.
  return "";
}

// The agent's log as an operator reads it: every line but the DEBUG ones,
// which are counted; explained where a value is not obvious.
void PrintLog(const std::string& err) {
  std::vector<std::string> shown;
  size_t debug = 0;
  // Splits on newlines; a last line without one ends at the string's end, and at = nl + 1 then
  // stops the loop.
  for (size_t at = 0; at < err.size();) {
    size_t nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    const std::string line = LogLine(err.substr(at, nl - at));
    at = nl + 1;
    // Prefix test on the line as LogLine left it, with the level first; empty lines are neither
    // shown nor counted.
    if (line.rfind("[DEBUG]", 0) == 0) {
      ++debug;
    } else if (!line.empty()) {
      shown.push_back(line);
    }
  }
  std::printf("its log (%zu DEBUG lines left out):\n", debug);
  bool device = false, filter = false;
  for (const auto& line : shown) {
    // Continuation lines start under the text after the level.
    const size_t level = line.find("] ");
    // The lead runs through the level's "] ", e.g. "[WARN] ", so wrapped text aligns after it; a
    // line without one has no lead.
    const std::string lead = level == std::string::npos ? "" : line.substr(0, level + 2);
    PrintWrapped("    " + lead, line.substr(lead.size()));
    // Remembered so each explanation prints once, after the whole log.
    device = device || line.find("[QXtestDEV]") != std::string::npos;
    filter = filter || line.find("Applying filter [") != std::string::npos;
  }
  if (device) {
    PrintWrapped("  ", "[QXtestDEV] is the name the agent gives a capture file in place of a network device; "
                       "a binding to 0.0.0.0 or :: resolves to its addresses 127.0.0.1 and ::1, others are "
                       "kept as written.");
  }
  if (filter) PrintWrapped("  ", "The number in \"Applying filter [n]\" is the length of the packet filter in BPF instructions.");
}

// What the agent read from the capture, from what it reported. Answers false
// when it read no frame at all.
bool PrintCaptureTotals(const qx::demo::FrameTally& frames, double events, const std::string& binding, int status) {
  Heading("What the agent read from the capture");
  // Packet counts cannot be shown for a capture file; the row says why instead.
  PrintWrapped(Fmt("  %-13s", "packets"),
               "not reported: the agent sends libpcap's packet counts (libpcap.<device>.packets_*) to "
               "qx-aggregator for a live device only, never for a capture file.");
  const size_t frameCount = frames.requests + frames.responses;
  // Zero frames has three causes, told apart in this order: events arrived, so only the DEBUG
  // lines are missing; the agent failed; or the binding matched nothing.
  if (frameCount == 0) {
    if (events > 0) {
      PrintWrapped(Fmt("  %-13s", "frames"), "not found: its log has no DEBUG line per frame.");
    } else if (status != 0) {
      PrintWrapped(Fmt("  %-13s", "frames"), Fmt("none: the agent ended with status %d first.", status));
    } else {
      PrintWrapped(Fmt("  %-13s", "frames"),
                   "none: the binding " + binding + " matched nothing in the capture (no packet to or from it "
                   "held a Cassandra frame).");
    }
  } else {
    PrintWrapped(Fmt("  %-13s", "frames"),
                 Fmt("%zu decoded: %d requests and %d responses, on %zu client connections (counted from its "
                     "DEBUG line per frame):",
                     frameCount, frames.requests, frames.responses, frames.connections.size()));
    for (const auto& opcode : frames.order) {
      const auto& r = frames.byRequest.at(opcode);
      std::string answers;
      // Each response kind with its count, e.g. "answered by RESULT 5"; unanswered requests then
      // add "; no answer 2".
      for (const auto& [response, n] : r.answers) answers += Fmt("%s%s %d", answers.empty() ? "" : ", ", response.c_str(), n);
      std::string text = answers.empty() ? "" : "answered by " + answers;
      if (r.unanswered > 0) text += Fmt("%sno answer %d", text.empty() ? "" : "; ", r.unanswered);
      PrintWrapped(Fmt("  %-13s%-9s %3d  ", "", opcode.c_str(), r.count), text);
    }
    // Responses whose request was never seen, per opcode.
    for (const auto& [opcode, n] : frames.unpaired) {
      PrintWrapped(Fmt("  %-13s%-9s %3d  ", "", opcode.c_str(), n), "responses to no request seen");
    }
  }
  PrintWrapped(Fmt("  %-13s", "query events"),
               Fmt("%.0f, counted at qx-aggregator (host.totals.queries.tput): one per QUERY, PREPARE and "
                   "EXECUTE with its answer.",
                   events));
  // Events alone also count as having read something, since the frame lines may just be missing
  // from the log.
  return frameCount > 0 || events > 0;
}

void PrintPeers(Peers& peers) {
  Heading("Peers, on this host only (in " + peers.dir() + ", removed when the demo ends)");
  std::printf("  %-16s %s (plain HTTP, which the agent allows for a loopback host)\n", "vendor API",
              (peers.api().BaseURL() + "/api").c_str());
  std::printf("  %-16s %s (per-second metrics)\n", "qx-aggregator", peers.aggregator().Address().c_str());
  std::printf("  %-16s %s (query samples)\n", "companion agent", peers.CompanionPath().c_str());
  std::printf("  %-16s %s\n", "CSV query log", peers.QueryLogPath().c_str());
}

// Runs the agent over the capture with options naming the peers, and prints
// how it ended and its log.
qx::testsupport::AgentResult RunAgent(const std::string& agentPath, Peers& peers, const std::string& capture,
                                      const std::string& binding) {
  // The peers' own options, then the capture, the binding and the log level.
  std::vector<std::string> args = peers.AgentArgs();
  args.push_back("--dump-file=" + capture);
  args.push_back("--binding=" + binding);
  // Level 6 is what yields the per-frame DEBUG lines that TallyFrames later counts from the log.
  args.push_back(std::string("--log-level=") + kLogLevel);
  // The agent's environment: this alone (and PATH). The CSV log's times are in UTC.
  const std::vector<std::string> env = {"TZ=UTC"};

  Heading("The agent, run as");
  std::string command = "  " + qx::demo::ShellCommand(env, agentPath, args);
  // Indents each continuation line of the command by two more spaces; at += 3 steps past the
  // newline and the two inserted spaces.
  for (size_t at = 0; (at = command.find('\n', at)) != std::string::npos; at += 3) command.insert(at + 1, "  ");
  std::printf("%s\n", command.c_str());
  PrintWrapped("  ", std::string("The token and host id are the stand-in API's; the other options name the peers "
                                 "above, which answer only while the demo runs (by hand, without them, the "
                                 "command ends with status 7: it cannot fetch its settings). Level ") +
                         kLogLevel + " is DEBUG, whose line per frame is counted below.");
  // Wall time of the agent's whole run, on the monotonic clock.
  const auto start = std::chrono::steady_clock::now();
  AgentChild agent(agentPath, args, env);
  const qx::testsupport::AgentResult r = agent.Wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The status and time print on the same line as the log's heading that PrintLog starts.
  std::printf("  It ended with status %d after %.1f s; ", r.status, secs);
  PrintLog(r.err);
  return r;
}

// What reached qx-aggregator. The agent has ended: what it sent is all
// there, but the aggregator's socket may still hold the last batch.
Points SettledPoints(Peers& peers) {
  // Re-reads while each 200 ms wait brings at least one more point; the first wait that adds none
  // ends the loop. An empty first read returns at once.
  Points points = peers.aggregator().Points();
  for (size_t before = 0; before != points.size();) {
    before = points.size();
    peers.aggregator().WaitPoints(before + 1, std::chrono::milliseconds(200));
    points = peers.aggregator().Points();
  }
  return points;
}

// Why nothing reached the peers, on standard error.
void SayWhyNothingWasRead(int status, const std::string& binding) {
  // Flushes the report first so these lines follow it where stdout and stderr share a terminal.
  std::fflush(stdout);
  if (status != 0) {
    std::fprintf(stderr, "demo: the agent ended with status %d before it read the capture (its log is above)\n",
                 status);
  } else {
    std::fprintf(stderr,
                 "demo: the binding %s matched nothing in the capture: the agent read no frame and sent no "
                 "query (it ended with status 0 all the same)\n",
                 binding.c_str());
  }
}

// The metrics at qx-aggregator, one row per family, with its digest.
void PrintFamilies(const Points& points, const std::map<std::pair<char, uint64_t>, qx::e2e::Family>& families,
                   const std::map<uint64_t, std::string>& digestOf) {
  // Totals over all points of the run: requests and errors.
  const double total = qx::e2e::Sum(points, "host\\.totals\\.queries\\.tput");
  const double errors = qx::e2e::Sum(points, "host\\.totals\\.queries\\.errors\\.tput");
  std::vector<qx::e2e::Family> rows;
  for (const auto& [key, f] : families) rows.push_back(f);
  // Rows go by kind (QUERY, PREPARE, EXECUTE, then closes), then by count, largest first, then by
  // id so ties keep a fixed order.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.kind != b.kind) return KindOrder(a.kind) < KindOrder(b.kind);
    if (a.count != b.count) return a.count > b.count;
    return a.id < b.id;
  });
  Heading(Fmt("Query families: the metrics at qx-aggregator (%.0f requests, %.0f errors, %zu families)", total, errors,
              rows.size()));
  PrintWrapped("  ", "A family is one normalised statement (its digest) and one request kind; its id is the first 8 "
                     "bytes of the digest's MD5. Counts and latencies are summed over the run; rows are those "
                     "the server returned (a PREPARE or an insert returns none).");
  std::printf("\n  %-8s %-16s %5s %6s %11s %5s  %s\n", "request", "family id", "count", "errors", "avg latency", "rows",
              "digest");
  for (const auto& f : rows) {
    auto d = digestOf.find(f.id);
    // A family whose id the API never received as a digest.
    const std::string digest = d == digestOf.end() ? "(not in the catalogue)" : d->second;
    PrintWrapped(Fmt("  %-8s %-16s %5.0f %6.0f %s %5.0f  ", KindName(f.kind), Hex(f.id).c_str(), f.count, f.errors,
                     Latency(f.AvgLatencyUs(), 11).c_str(), f.rows),
                 digest);
  }
}

void PrintApiRequests(const std::vector<HttpRequest>& reqs) {
  Heading(Fmt("The vendor API: %zu requests", reqs.size()));
  for (const auto& q : reqs) {
    std::vector<std::pair<std::string, std::string>> detail;
    const std::string meaning = ApiMeaning(q, &detail);
    std::string path = q.Path();
    // Shortens paths under this agent's prefix: "/api/v2/hosts/1/agents/qx-cassa-query/checkin"
    // prints as ".../checkin".
    const std::string hostPart = "/api/v2/hosts/1/agents/qx-cassa-query";
    if (path.rfind(hostPart, 0) == 0) path = "..." + path.substr(hostPart.size());
    const std::string lead = Fmt("  %-4s %-26s ", q.method.c_str(), path.c_str());
    PrintWrapped(lead, meaning);
    // Detail rows start under the meaning, each with its status as part of the lead.
    for (const auto& [status, text] : detail) PrintWrapped(std::string(TextWidth(lead), ' ') + status, text);
  }
}

void PrintCatalogue(const std::vector<qx::e2e::CatalogueRecord>& catalogue, size_t families) {
  Heading(Fmt("Digest catalogue: %zu digests sent to the API", catalogue.size()));
  // The note appears only when some digests were sent and fewer than the families, e.g. 3 digests
  // for 4 families.
  if (!catalogue.empty() && catalogue.size() < families) {
    PrintWrapped("  ", Fmt("%zu digests for %zu families: a PREPARE and the EXECUTEs of its statement share one "
                           "digest and id.",
                           catalogue.size(), families));
  }
  std::printf("  %-16s  %-20s  %s\n", "family id", "(sent as decimal)", "digest");
  for (const auto& c : catalogue) {
    // The id in hex, as in the other tables, and in decimal, as the API receives it.
    PrintWrapped(Fmt("  %-16s  %20llu  ", Hex(c.id).c_str(), static_cast<unsigned long long>(c.id)), c.digest);
  }
}

// The CSV log: time, id, digest, the text first seen. Answers its rows.
qx::e2e::CsvRows PrintCsvLog(Peers& peers) {
  qx::e2e::CsvRows csv = qx::e2e::ParseCsv(qx::e2e::FileText(peers.QueryLogPath()));
  Heading(Fmt("CSV query log: %zu rows, one per new digest, with the first text seen", csv.size()));
  // Kept in file order to tell afterwards whether the sort moved any row.
  const qx::e2e::CsvRows asWritten = csv;
  // stable_sort keeps rows with equal times, and rows without a first field, in file order.
  std::stable_sort(csv.begin(), csv.end(), [](const auto& a, const auto& b) {
    return qx::demo::TimeKey(a.empty() ? "" : a[0]) < qx::demo::TimeKey(b.empty() ? "" : b[0]);
  });
  PrintWrapped("  ", std::string("A PREPARE and the EXECUTEs of its statement share one digest, so one row. "
                                 "Shown by the time the client sent the statement") +
                         (csv == asWritten ? "." : "; the file holds them in the order the answers came, "
                                                   "so a long answer puts its row later.") +
                         " The log writes a text's line breaks, tabs and other control characters as \\n, \\t, "
                         "..., as Go's %q does; runs of blanks read as one here.");
  std::printf("  %-26s  %-16s  %s\n", "capture time", "family id", "text as the client sent it");
  for (const auto& row : csv) {
    // A row without exactly four fields is reported by its field count rather than printed.
    if (row.size() != 4) {
      std::printf("  (a row of %zu fields)\n", row.size());
      continue;
    }
    // The time up to its " +" offset, cut at 26 characters; without " +", find gives npos and the
    // 26 applies.
    const std::string when = row[0].substr(0, std::min<size_t>(26, row[0].find(" +")));
    // The CSV holds the id in decimal; shown in hex to match the family tables.
    PrintWrapped(Fmt("  %-26s  %-16s  ", when.c_str(), Hex(std::strtoull(row[1].c_str(), nullptr, 10)).c_str()),
                 row[3].empty() ? "(no text)" : row[3]);
  }
  return csv;
}

// Every query sample the companion received; *decodeError is the last
// stream's error, if any.
std::vector<qx::e2e::QuerySample> CompanionSamples(Peers& peers, std::string* decodeError) {
  std::vector<qx::e2e::QuerySample> samples;
  // Each stream decodes on its own; a later stream's error overwrites an earlier one, so the last
  // is kept.
  for (const auto& s : peers.companion().Streams()) {
    std::string err;
    for (auto& q : qx::e2e::DecodeSamples(s, &err)) samples.push_back(std::move(q));
    if (!err.empty()) *decodeError = err;
  }
  return samples;
}

// The agent's own counts of its sampling decisions, adding up to the events,
// and why a family got a sample or none.
void PrintSamplingCounts(const Points& points) {
  auto counted = [&](const char* what) {
    // Each count is the largest value of its metric, clamped at zero.
    return std::max(0.0, qx::e2e::Largest(points, Fmt("agents.qx_cassa_query.samples_%s.tput", what)));
  };
  qx::demo::SamplingCounts c;
  // The events are the aggregator's query total, the same sum the families heading uses.
  c.events = qx::e2e::Sum(points, "host\\.totals\\.queries\\.tput");
  c.sent = counted("sent");
  c.failedSend = counted("failedsend");
  c.rateLimited = counted("ratelimited");
  c.dropped = counted("dropped");
  c.important = counted("important");
  PrintWrapped("  ", "Whole statements with their keyspace, client and latency. " + qx::demo::SamplingText(c));
}

void PrintSamples(const std::vector<qx::e2e::QuerySample>& samples, const Points& points, size_t families,
                  const std::string& decodeError) {
  // Distinct family ids among the samples, for the heading's count.
  std::set<uint64_t> sampled;
  for (const auto& q : samples) sampled.insert(q.query);
  Heading(Fmt("Query samples at the companion agent: %zu samples of %zu families (%zu families in all)",
              samples.size(), sampled.size(), families));
  PrintSamplingCounts(points);
  std::printf("\n  %-16s  %-8s  %-21s %10s  %s\n", "family id", "keyspace", "client", "latency", "text");
  std::map<long, std::string> errorNotes;
  bool noKeyspace = false;
  for (const auto& q : samples) {
    std::string text = q.text.empty() ? "(no text: an EXECUTE carries only the statement id)" : q.text;
    if (!q.error.empty()) {
      long code = 0;
      text = "[" + ErrorName(q.error, &code) + "] " + text;
      // Keyed by code, so each error's note prints once, in code order, below the table.
      if (const ErrorCode* e = FindError(code)) errorNotes[code] = Fmt("0x%04lx %s: %s.", code, e->name, e->meaning);
    }
    // Set when any sample lacks a keyspace, to explain the "-" once after the table.
    noKeyspace = noKeyspace || q.database.empty();
    PrintWrapped(Fmt("  %-16s  %-8s  %-21s %s  ", Hex(q.query).c_str(), q.database.empty() ? "-" : q.database.c_str(),
                     q.origin.c_str(), Latency(q.latency * 1e6, 10).c_str()),
                 text);
  }
  if (noKeyspace) {
    PrintWrapped("  keyspace -: ",
                 "none known. The agent takes the keyspace from a USE on the connection, the table named by a "
                 "Rows answer or the PREPARE of an EXECUTE's statement, never from the statement's text; an "
                 "ERROR answer names no table, so a failed statement on a connection that never ran USE has none.");
  }
  for (const auto& [code, note] : errorNotes) PrintWrapped("  error ", note);
  // Shown here as well; Missing repeats it on stderr at the end.
  if (!decodeError.empty()) std::printf("  (a stream did not decode: %s)\n", decodeError.c_str());
}

// What each peer should have received and did not.
struct Received {
  // Filled in Run from what each peer got; Missing turns each false flag into a message.
  int status = 0;
  bool families = false, digests = false, checkin = false, csv = false, samples = false;
  std::string decodeError;
};

std::vector<std::string> Missing(const Received& got) {
  std::vector<std::string> missing;
  // One message per shortfall; an empty list means every peer got something.
  if (got.status != 0) missing.push_back(Fmt("the agent ended with status %d (its log is above)", got.status));
  if (!got.families) missing.push_back("qx-aggregator received no query metrics");
  if (!got.digests) missing.push_back("the vendor API received no digest");
  if (!got.checkin) missing.push_back("the vendor API received no check-in");
  if (!got.csv) missing.push_back("the CSV query log is empty");
  if (!got.samples) missing.push_back("the companion agent received no query sample");
  if (!got.decodeError.empty()) missing.push_back("a companion stream did not decode: " + got.decodeError);
  return missing;
}

int Run(const std::string& agentPath, const std::string& capture, const std::string& binding) {
  Peers peers(1, "qx-demo");
  PrintPeers(peers);
  // The agent runs to its end first, then the aggregator's points settle and the companion gets up
  // to 2 s to see its streams close, so every peer's record is complete before any is read.
  const qx::testsupport::AgentResult r = RunAgent(agentPath, peers, capture, binding);
  const Points points = SettledPoints(peers);
  peers.companion().WaitClosed(std::chrono::seconds(2));
  const std::vector<HttpRequest> reqs = peers.api().Requests();
  const std::vector<qx::e2e::CatalogueRecord> catalogue = qx::e2e::Catalogue(reqs);
  std::map<uint64_t, std::string> digestOf;
  // Family id to digest text, for the families table.
  for (const auto& c : catalogue) digestOf[c.id] = c.digest;

  const double total = qx::e2e::Sum(points, "host\\.totals\\.queries\\.tput");
  // When neither frames nor events were found, every later section would be empty: only the reason
  // is printed, and the run fails.
  if (!PrintCaptureTotals(qx::demo::TallyFrames(r.err), total, binding, r.status)) {
    // Nothing reached the peers either: the one thing to say is why.
    SayWhyNothingWasRead(r.status, binding);
    return 1;
  }
  const auto families = qx::e2e::Families(points);
  PrintFamilies(points, families, digestOf);
  PrintApiRequests(reqs);
  PrintCatalogue(catalogue, families.size());
  // The rows come back sorted by time; only whether there are any is used afterwards.
  const qx::e2e::CsvRows csv = PrintCsvLog(peers);
  std::string decodeError;
  const std::vector<qx::e2e::QuerySample> samples = CompanionSamples(peers, &decodeError);
  PrintSamples(samples, points, families.size(), decodeError);

  // A peer counts as served when it received at least one item of its kind.
  const std::vector<std::string> missing = Missing({
      .status = r.status,
      .families = !families.empty(),
      .digests = !catalogue.empty(),
      .checkin = std::any_of(reqs.begin(), reqs.end(), [](const auto& q) { return q.Path().ends_with("/checkin"); }),
      .csv = !csv.empty(),
      .samples = !samples.empty(),
      .decodeError = decodeError,
  });
  // Every shortfall goes to stderr after the report and fails the run.
  if (!missing.empty()) {
    std::fflush(stdout);
    for (const auto& m : missing) std::fprintf(stderr, "demo: %s\n", m.c_str());
    return 1;
  }
  std::printf("\nEvery peer received what the agent saw in the capture.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit 2 for wrong usage, 1 for a failed run or an exception, 0 when every peer received
  // something.
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s AGENT CAPTURE BINDING\n", argv[0]);
    return 2;
  }
  try {
    return Run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
    return 1;
  }
}
