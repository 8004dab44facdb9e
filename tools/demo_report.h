// The readings behind the printout of `./dev demo` (tools/demo_peers.cc):
// what the agent's log says it decoded, the order of the CSV log's time
// stamps, the sampling counts in words, the agent's command as a shell takes
// it, and texts wrapped to the printout's width.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qx::demo {

// The text as lines of at most `width` characters (a UTF-8 character counts
// as one): every run of white space, line breaks included, reads as one
// blank; lines break at blanks, and a word longer than a line is split.
// No line is empty; an empty or blank text gives no line.
std::vector<std::string> Wrap(std::string_view text, size_t width);

// The number of characters of a UTF-8 text, as a terminal shows them.
size_t TextWidth(std::string_view text);

// The frames the agent decoded, read from its DEBUG log: the decoder writes
// "{client} got request=true|false OPCODE streamId=N bodyLen=N" after each
// frame. A response is paired, by client and stream id, with the last
// request on that stream still unanswered, as the decoder pairs them.
struct FrameTally {
  struct Requests {
    int count = 0;
    std::map<std::string, int> answers;  // response opcode -> count
    int unanswered = 0;
  };
  int requests = 0, responses = 0;
  std::vector<std::string> order;  // request opcodes, first seen first
  std::map<std::string, Requests> byRequest;
  std::map<std::string, int> unpaired;  // responses to no request seen, by opcode
  std::set<std::string> connections;    // the clients' address:port
};
FrameTally TallyFrames(std::string_view log);

// A key that orders the CSV log's time stamps, written as
// "2018-05-23 03:09:05.865037 +0000 UTC" (the fraction without its trailing
// zeros, or none), by time. Every row of one log has the same zone.
std::string TimeKey(std::string_view stamp);

// What the sampling loop did with the run's query events, from the agent's
// own counts at qx-aggregator (agents.qx_cassa_query.samples_*.tput) and the
// events counted there (host.totals.queries.tput).
struct SamplingCounts {
  double events = 0;
  double sent = 0;         // samples_sent
  double failedSend = 0;   // samples_failedsend: the sample queue was full
  double rateLimited = 0;  // samples_ratelimited
  double dropped = 0;      // samples_dropped: the filters drop it (a PREPARE)
  double important = 0;    // samples_important: counted beside the others
  // Every event ends as one of the four above, or goes by without a sample
  // and without a count of its own: its family was not due, or the second's
  // routine samples were taken. Those are the rest, never below 0.
  double PassedOver() const;
};

// The counts in words, adding up to the events, with why events went by.
std::string SamplingText(const SamplingCounts& c);

// One shell word: the argument as it is when it needs no quoting, else in
// single quotes (a quote inside written '\'').
std::string ShellWord(const std::string& arg);

// A command as a shell takes it, copied from the printout: the variables
// (NAME=value) and the program on the first line, then one argument a line,
// indented by four, every line but the last ending in " \\".
std::string ShellCommand(const std::vector<std::string>& env, const std::string& program,
                         const std::vector<std::string>& args);

}  // namespace qx::demo
