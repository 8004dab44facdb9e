// `./dev demo` as an operator runs it: the demo program with the built agent
// over the demo capture, its printout checked against what the capture
// holds (read without the agent's code, tests/e2e/capture_truth.h).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/gofmt/gofmt.h"
#include "tests/e2e/capture_truth.h"
#include "tests/support/agent_process.h"
#include "tests/support/paths.h"
#include "tools/demo_report.h"

namespace qx::demo {
namespace {

// The capture file in the test data. It is given to the demo and also read directly for the
// expected values.
constexpr const char* kCapture = "cqltrace-v3-simple.pcap";

// Starts the demo program with three arguments: the agent binary, the capture path and the
// binding. The expectation fails if the demo has not ended within 90 seconds. The result holds the
// exit status and both output streams.
testsupport::AgentResult RunDemo(const std::string& binding) {
  testsupport::AgentChild demo(testsupport::BinaryDir() + "/tools/qx-demo-peers",
                               {testsupport::AgentBinary(), testsupport::Testdata(kCapture), binding}, {});
  EXPECT_TRUE(demo.WaitEnded(std::chrono::seconds(90))) << "the demo did not end";
  return demo.Wait();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline stops at the end of the text, so a trailing newline does not add an empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs of white space as one blank, none at either end: how the printout
// shows a statement's text.
std::string Collapsed(const std::string& text) {
  std::string out;
  // The width is larger than the text's byte length, so every word fits on one line and the loop
  // adds at most one line; an empty or blank text gives an empty string.
  for (const auto& line : Wrap(text, text.size() + 1)) out += line;
  return out;
}

TEST(Demo, ABindingThatMatchesNothingIsSaidPlainlyAndFails) {
  // The test expects this binding to match nothing in the capture, so the demo must exit with 1
  // and report it on both streams.
  const testsupport::AgentResult r = RunDemo("127.0.0.9:9042");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("demo: the binding 127.0.0.9:9042 matched nothing in the capture"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("frames       none: the binding 127.0.0.9:9042 matched nothing"), std::string::npos) << r.out;
}

TEST(Demo, ShowsWhatTheCaptureHoldsInFullAndInTimeOrder) {
  const e2e::CaptureTruth truth = e2e::ReadCaptureTruth(testsupport::Testdata(kCapture));
  ASSERT_EQ(truth.error, "");
  std::string binding;
  // Joins every server the capture reader found with commas; the same string is expected later in
  // --binding.
  for (const auto& s : truth.servers) binding += (binding.empty() ? "" : ",") + s;

  const testsupport::AgentResult r = RunDemo(binding);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = Lines(r.out);

  // The frames the agent says it read, per request kind, answer for answer.
  std::map<std::string, std::map<std::string, int>> expected;
  std::map<std::string, int> requests;
  // Maps the capture reader's kind letters to the opcodes that are printed. at() throws on any
  // other letter.
  const std::map<char, std::string> opcode = {{'q', "QUERY"}, {'p', "PREPARE"}, {'e', "EXECUTE"}};
  for (const auto& q : truth.requests) {
    requests[opcode.at(q.kind)]++;
    // Only an answered request expects an answer: ERROR when its error code is nonzero, RESULT
    // otherwise.
    if (q.answered) expected[opcode.at(q.kind)][q.errorCode != 0 ? "ERROR" : "RESULT"]++;
  }
  // A frame row is an indented opcode, its request count, two blanks, "answered by", and then a
  // list of opcode and count pairs.
  static const RE2 kFrameRow(R"(^ +(QUERY|PREPARE|EXECUTE) +(\d+)  answered by (.*)$)");
  std::map<std::string, int> printedRequests;
  std::map<std::string, std::map<std::string, int>> printed;
  for (const auto& line : lines) {
    std::string op, answers;
    int n = 0;
    if (!RE2::FullMatch(line, kFrameRow, &op, &n, &answers)) continue;
    printedRequests[op] = n;
    static const RE2 kAnswer(R"(([A-Z_]+) (\d+))");
    re2::StringPiece rest(answers);
    std::string response;
    int count = 0;
    while (RE2::FindAndConsume(&rest, kAnswer, &response, &count)) printed[op][response] = count;
  }
  EXPECT_EQ(printedRequests, requests) << r.out;
  EXPECT_EQ(printed, expected) << r.out;

  // The CSV rows: by time, each text one that the capture holds, whole (as
  // the log writes it: line breaks and other control characters escaped).
  std::set<std::string> texts;
  // Expected texts are escaped the way the log writes them and then collapsed the way the printout
  // shows them, so they can be compared with rejoined rows.
  for (const auto& q : truth.requests) texts.insert(Collapsed(gofmt::EscapeUnprintable(q.text)));
  static const RE2 kCsvRow(R"(^  (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)?) +[0-9a-f]{16}  (.*)$)");
  // A wrapped CSV row continues on lines indented by 48 blanks. Rejoining the pieces with one
  // blank restores the collapsed text, because Wrap breaks only at blanks.
  const std::string continuation(48, ' ');
  std::vector<std::string> times, shown;
  bool inCsv = false;
  for (const auto& line : lines) {
    if (line.rfind("CSV query log:", 0) == 0) inCsv = true;
    if (!inCsv) continue;
    // The CSV section ends at its first empty line.
    if (line.empty()) break;
    std::string when, text;
    if (RE2::FullMatch(line, kCsvRow, &when, &text)) {
      times.push_back(when);
      shown.push_back(text);
    } else if (!shown.empty() && line.rfind(continuation, 0) == 0) {
      shown.back() += " " + line.substr(continuation.size());
    }
  }
  ASSERT_GE(times.size(), 2u) << r.out;
  for (size_t i = 1; i < times.size(); ++i) {
    // Rows must be printed in time order. TimeKey lets stamps with fractions of different lengths
    // compare correctly.
    EXPECT_LE(TimeKey(times[i - 1]), TimeKey(times[i])) << times[i - 1] << " is printed before " << times[i];
  }
  for (const auto& text : shown) EXPECT_TRUE(texts.count(text)) << "not a text of the capture: " << text;
  // The agent's command names the peers printed above, with the token and
  // host id, so that it runs as shown while they answer.
  static const RE2 kPeersHeading(R"(^Peers, on this host only \(in (/tmp/qx-demo-\w+), removed when the demo ends\)$)");
  static const RE2 kPeer(R"(^  (vendor API|qx-aggregator|companion agent|CSV query log) +(\S+)(?: \(.*\))?$)");
  std::string peersDir;
  std::map<std::string, std::string> peer;
  std::string command;
  bool inCommand = false;
  for (const auto& line : lines) {
    std::string name, where;
    if (RE2::FullMatch(line, kPeersHeading, &where)) peersDir = where;
    if (RE2::FullMatch(line, kPeer, &name, &where)) peer[name] = where;
    if (line == "The agent, run as") {
      inCommand = true;
      continue;
    }
    if (!inCommand) continue;
    // A line ending in " \\" continues on the next line. The backslash is removed, the pieces are
    // joined with blanks, and the command ends at the first line without one.
    const bool more = line.ends_with(" \\");
    command += " " + (more ? line.substr(0, line.size() - 2) : line);
    if (!more) inCommand = false;
  }
  ASSERT_FALSE(peersDir.empty()) << r.out;
  // The peers' directory must no longer exist once the demo has ended.
  EXPECT_FALSE(std::filesystem::exists(peersDir)) << "said to be removed";
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string w; in >> w;) words.push_back(w);
  ASSERT_GE(words.size(), 3u) << command;
  EXPECT_EQ(words[0], "TZ=UTC");
  EXPECT_EQ(words[1], testsupport::AgentBinary());
  // The words after the variable and the program are compared as a set, so the order of the
  // arguments does not matter.
  const std::set<std::string> args(words.begin() + 2, words.end());
  for (const std::string& want : std::vector<std::string>{"--api-token=e2e-token", "--host-id=1", "--api-uri=" + peer["vendor API"], "--aggr-uri=" + peer["qx-aggregator"],
        "--query-log=" + peer["CSV query log"], "--run-dir=" + peersDir, "--lock-dir=" + peersDir,
        "--dump-file=" + testsupport::Testdata(kCapture), "--binding=" + binding}) {
    EXPECT_TRUE(args.count(want)) << want << " missing from:" << command;
  }
  // The companion agent's address must lie under the run directory given to the agent.
  EXPECT_EQ(peer["companion agent"], peersDir + "/qx-cassa-metrics_1/ipc") << "found under --run-dir";

  // One CSV row per digest of the catalogue, not per family.
  size_t digests = 0, rows = 0;
  for (const auto& line : lines) {
    // Each heading is matched line by line. A count stays 0 if its heading is missing, which the
    // digests check below catches.
    RE2::PartialMatch(line, R"(^Digest catalogue: (\d+) digests)", &digests);
    RE2::PartialMatch(line, R"(^CSV query log: (\d+) rows, one per new digest,)", &rows);
  }
  EXPECT_GT(digests, 0u) << r.out;
  EXPECT_EQ(rows, digests) << r.out;

  // The sampling counts add up to the query events the agent read.
  const std::string out = Collapsed(r.out);
  // The optional clauses default to 0, because SamplingText leaves them out when their count is
  // zero.
  int events = -1, counted = -1, sent = 0, dropped = 0, passed = 0, limited = 0, lost = 0;
  ASSERT_TRUE(RE2::PartialMatch(out, R"(query events (\d+), counted at qx-aggregator)", &events)) << r.out;
  ASSERT_TRUE(RE2::PartialMatch(out, R"(Of the (\d+) query events the sampling loop sent (\d+) as samples, dropped (\d+) )",
                                &counted, &sent, &dropped))
      << r.out;
  RE2::PartialMatch(out, R"(held back (\d+) by the rate limit)", &limited);
  RE2::PartialMatch(out, R"(lost (\d+) to a full sample queue)", &lost);
  RE2::PartialMatch(out, R"(and passed over (\d+)\.)", &passed);
  EXPECT_EQ(counted, events);
  // Every printed part must add up to the events, just as PassedOver takes whatever remains.
  EXPECT_EQ(sent + dropped + limited + lost + passed, events) << out;
  // The capture is read all at once, so many families' repeats arrive before the family is due
  // again, and some events must be passed over.
  EXPECT_GT(passed, 0) << "a capture read at once leaves most families' repeats unsampled";
}

}  // namespace
}  // namespace qx::demo
