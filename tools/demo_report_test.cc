/*
 * Checks each demo_report helper against fixed inputs. Wrap runs over a table of texts and widths.
 * TallyFrames runs over a sample log that mixes frame lines with unrelated lines. TimeKey is
 * checked by ordering pairs of stamps, and SamplingText by finding expected phrases in order while
 * other phrases are absent. ShellCommand's output is passed to a real shell through popen, to
 * confirm every argument arrives unchanged.
 */
#include "tools/demo_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qx::demo {
namespace {

TEST(Wrap, KeepsEveryWordWithinTheWidth) {
  struct Case {
    const char* name;
    std::string text;
    size_t width;
    std::vector<std::string> lines;
  };
  // Widths count characters. In "exactly the width", "aaa bbb" is 3+1+3 = 7 and fits. In "a long
  // word starts its own line", the line holding "x" is closed first, "abcdefgh" fills two full
  // lines with nothing left over, and "y" starts fresh.
  const std::vector<Case> cases = {
      {"empty", "", 10, {}},
      {"blank only", " \n\t\r ", 10, {}},
      {"fits", "SELECT * FROM t", 80, {"SELECT * FROM t"}},
      {"line breaks and indentation read as one blank",
       "\nBEGIN BATCH\n    INSERT INTO t\nAPPLY BATCH\n",
       80,
       {"BEGIN BATCH INSERT INTO t APPLY BATCH"}},
      {"exactly the width", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"one short of two words", "aaa bbb ccc", 6, {"aaa", "bbb", "ccc"}},
      {"a word longer than a line is split", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"a long word starts its own line", "x abcdefgh y", 4, {"x", "abcd", "efgh", "y"}},
      {"the split rest shares a line", "abcdef gh", 4, {"abcd", "ef", "gh"}},
      {"a character of two bytes counts once", "µµµµ µ", 4, {"µµµµ", "µ"}},
      {"a split never cuts a character", "ééééé", 2, {"éé", "éé", "é"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wrap(c.text, c.width), c.lines) << c.name;
  }
}

TEST(TextWidth, CountsCharactersNotBytes) {
  EXPECT_EQ(TextWidth(""), 0u);
  // µ takes two bytes in UTF-8, so this text is 7 bytes but 6 characters.
  EXPECT_EQ(TextWidth("930 µs"), 6u);
  EXPECT_EQ(TextWidth("ééé"), 3u);
}

// The decoder's lines as the agent writes them at log level 6, among lines
// that are not about frames.
constexpr const char* kLog =
    "2018/05/23 03:09:05 [INFO] pid[7] checkin OK\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5000} #### OnRequest state 0 ofs={0 0} INIT->RESET reader=true\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5000} got request=true STARTUP streamId=0 bodyLen=22\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5000} got request=false ERROR streamId=0 bodyLen=48\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5001} got request=true STARTUP streamId=0 bodyLen=22\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5001} got request=false READY streamId=0 bodyLen=0\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5001} got request=true QUERY streamId=1 bodyLen=33\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5001} got request=true QUERY streamId=2 bodyLen=33\n"
    // The same stream id on the other connection answers nothing of this one.
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5000} got request=false RESULT streamId=1 bodyLen=4\n"
    // Answers out of order.
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5001} got request=false RESULT streamId=2 bodyLen=404\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5001} got request=false ERROR streamId=1 bodyLen=48\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5001} got request=false EVENT streamId=-1 bodyLen=30\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5001} req=false consumed packets containing 2 msg; 0 bytes left: EOF\n"
    // A request that a second one on its stream replaces, and that one unanswered at the end.
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5001} got request=true EXECUTE streamId=3 bodyLen=40\n"
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5001} got request=true EXECUTE streamId=3 bodyLen=40\n"
    // A line cut short by the end of the log still counts.
    "2018/05/23 03:09:05 [DEBUG] pid[7] {10.0.0.1:5002} got request=true OPTIONS streamId=0 bodyLen=0";

TEST(TallyFrames, PairsAnswersByConnectionAndStream) {
  // kLog holds 7 request lines (two each of STARTUP, QUERY and EXECUTE, plus one OPTIONS) and 6
  // response lines; the lines without a frame record add nothing.
  const FrameTally t = TallyFrames(kLog);
  EXPECT_EQ(t.requests, 7);
  EXPECT_EQ(t.responses, 6);
  // The order is the order of first appearance, not the map's alphabetical order.
  EXPECT_EQ(t.order, (std::vector<std::string>{"STARTUP", "QUERY", "EXECUTE", "OPTIONS"}));
  EXPECT_EQ(t.connections, (std::set<std::string>{"10.0.0.1:5000", "10.0.0.1:5001", "10.0.0.1:5002"}));

  const auto& startup = t.byRequest.at("STARTUP");
  EXPECT_EQ(startup.count, 2);
  // Each STARTUP is answered on stream 0 of its own connection, one by ERROR and one by READY.
  EXPECT_EQ(startup.answers, (std::map<std::string, int>{{"ERROR", 1}, {"READY", 1}}));
  EXPECT_EQ(startup.unanswered, 0);

  const auto& query = t.byRequest.at("QUERY");
  EXPECT_EQ(query.count, 2);
  // The answers for streams 1 and 2 arrive in reverse order, yet each one pairs with its own
  // QUERY.
  EXPECT_EQ(query.answers, (std::map<std::string, int>{{"ERROR", 1}, {"RESULT", 1}}));
  EXPECT_EQ(query.unanswered, 0);

  const auto& execute = t.byRequest.at("EXECUTE");
  EXPECT_EQ(execute.count, 2);
  EXPECT_TRUE(execute.answers.empty());
  // The second EXECUTE on stream 3 replaces the first, and the second is still pending when the
  // log ends, so both count as unanswered.
  EXPECT_EQ(execute.unanswered, 2);

  EXPECT_EQ(t.byRequest.at("OPTIONS").unanswered, 1);
  EXPECT_EQ(t.unpaired, (std::map<std::string, int>{{"EVENT", 1}, {"RESULT", 1}}));
}

TEST(TallyFrames, ALogWithoutFrameLinesCountsNothing) {
  const FrameTally t = TallyFrames(
      "2018/05/23 03:09:05 [INFO] pid[7] [QXtestDEV] Applying filter [20]: ip proto \\tcp\n"
      "2018/05/23 03:09:05 [INFO] pid[7] qx-cassa-query version 1.0.0 exiting main\n");
  // Neither line contains a "got request=" record, so no counter moves.
  EXPECT_EQ(t.requests + t.responses, 0);
  EXPECT_TRUE(t.byRequest.empty());
  EXPECT_TRUE(t.connections.empty());
}

TEST(TimeKey, OrdersTheLogsStampsByTime) {
  // Each pair: the earlier stamp first. The fraction is written without
  // its trailing zeros, so its length varies.
  const std::vector<std::pair<std::string, std::string>> earlier = {
      {"2018-05-23 03:09:05.86 +0000 UTC", "2018-05-23 03:09:05.865037 +0000 UTC"},
      {"2018-05-23 03:09:05 +0000 UTC", "2018-05-23 03:09:05.000001 +0000 UTC"},
      {"2018-05-23 03:09:05.999999999 +0000 UTC", "2018-05-23 03:09:06 +0000 UTC"},
      {"2018-05-23 03:09:05.1 +0000 UTC", "2018-05-23 03:09:05.15 +0000 UTC"},
      {"2018-05-23 23:59:59.9 +0000 UTC", "2018-05-24 00:00:00 +0000 UTC"},
  };
  for (const auto& [a, b] : earlier) {
    EXPECT_LT(TimeKey(a), TimeKey(b)) << a << " before " << b;
  }
  // Trailing zeros do not change the key, because .5 and .500 both pad to 500000000.
  EXPECT_EQ(TimeKey("2018-05-23 03:09:05.5 +0000 UTC"), TimeKey("2018-05-23 03:09:05.500 +0000 UTC"));
}

// Every event is accounted for: the counts in the text add up to the events.
TEST(SamplingText, TheCountsAddUpToTheEvents) {
  struct Case {
    const char* name;
    SamplingCounts c;
    double passedOver;
    std::vector<std::string> parts;  // in the text, in this order
    std::vector<std::string> absent;
  };
  // For the demo's capture, 30 events less 6 sent and 6 dropped leaves 18 passed over. No events
  // are rate-limited or fail to send, so neither of those clauses may appear.
  const std::vector<Case> cases = {
      {"the demo's capture: most events go by",
       {.events = 30, .sent = 6, .dropped = 6, .important = 3},
       18,
       {"Of the 30 query events the sampling loop sent 6 as samples, dropped 6 ", " and passed over 18.",
        " 3 of the events were important", "The 18 passed over have no count of their own"},
       {"rate limit", "full sample queue"}},
      {"every kind",
       {.events = 100, .sent = 40, .failedSend = 5, .rateLimited = 7, .dropped = 8, .important = 12},
       40,
       {"sent 40 as samples, dropped 8 ",
        ", held back 7 by the rate limit, lost 5 to a full sample queue and passed over 40."},
       {}},
      {"nothing passed over",
       {.events = 12, .sent = 10, .dropped = 2},
       0,
       {"sent 10 as samples, dropped 2 (the filters never sample a PREPARE). 0 of the events"},
       {"passed over"}},
      {"counts beyond the events (a batch that never arrived) pass nothing over",
       {.events = 3, .sent = 4},
       0,
       {"Of the 3 query events the sampling loop sent 4 as samples"},
       {"passed over"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact because every case gives a whole number, for example 100 − 40 − 5 −
    // 7 − 8 = 40 in "every kind", and 3 − 4 clamped to 0.
    EXPECT_EQ(c.c.PassedOver(), c.passedOver);
    const std::string text = SamplingText(c.c);
    size_t at = 0;
    for (const auto& part : c.parts) {
      const size_t found = text.find(part, at);
      EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in order in: " << text;
      // The search start moves past each part it finds, so the parts must appear in the listed
      // order without overlapping.
      if (found != std::string::npos) at = found + part.size();
    }
    for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << " in: " << text;
  }
}

TEST(ShellWord, QuotesOnlyWhatTheShellWouldChange) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--binding=127.0.0.1:9042,127.0.0.2:9042", "--binding=127.0.0.1:9042,127.0.0.2:9042"},
      {"./build/agents/qx-cassa-query/qx-cassa-query", "./build/agents/qx-cassa-query/qx-cassa-query"},
      {"", "''"},
      {"a b", "'a b'"},
      {"$HOME", "'$HOME'"},
      {"it's", R"('it'\''s')"},
      {"*", "'*'"},
  };
  // Plain arguments come back unchanged. The empty string, a blank, $, * or a quote forces
  // quoting.
  for (const auto& [arg, word] : cases) EXPECT_EQ(ShellWord(arg), word) << arg;
}

// The printed command, run by a shell, hands the program exactly the
// environment and the arguments it was made from.
TEST(ShellCommand, AShellRunsItWithTheSameArguments) {
  // sh -c runs the script with "sh" as $0 and the remaining words as $@. printf writes DEMO_VAR
  // and then each argument, each followed by |. So an empty argument shows as ||, and "a  b" keeps
  // its two blanks only if the quoting survived.
  const std::vector<std::string> args = {"-c", R"(printf '%s|' "$DEMO_VAR" "$@")", "sh", "it's", "a  b", "$HOME", "",
                                         "--x=1"};
  const std::string command = ShellCommand({"DEMO_VAR=x 'y'"}, "/bin/sh", args);
  // The first line holds the assignment and the program, and the value is quoted with its inner
  // quotes escaped.
  EXPECT_EQ(command.substr(0, command.find('\n')), R"(DEMO_VAR='x '\''y'\''' /bin/sh \)");
  // One newline comes before each of the 8 arguments.
  EXPECT_EQ(std::count(command.begin(), command.end(), '\n'), static_cast<long>(args.size()));
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  // Reads all of the shell's output, stopping when fread returns 0.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  // $HOME printed literally shows that the quotes stopped the shell from expanding it.
  EXPECT_EQ(out, "x 'y'|it's|a  b|$HOME||--x=1|");
}

}  // namespace
}  // namespace qx::demo
