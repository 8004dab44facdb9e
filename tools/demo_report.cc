/*
 * Turns the demo's readings into printable text. Wrap breaks text into lines of a given width,
 * counting UTF-8 characters through TextWidth and cutting an overlong word only where a character
 * starts, found by PrefixBytes. TallyFrames reads a log one line at a time and pairs each response
 * with the request still pending on the same client and stream. TimeKey, SamplingText and
 * ShellCommand each format one reading on their own, and ShellCommand builds on ShellWord.
 */
#include "tools/demo_report.h"

#include <re2/re2.h>

#include <utility>

namespace qx::demo {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// A byte of the form 10xxxxxx continues a UTF-8 character, so counting every other byte counts
// characters.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the first n characters of s.
size_t PrefixBytes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t seen = 0; at < s.size(); ++at) {
    // Counts character starts and stops at the start of character n, counting from 0, so the bytes
    // before it hold exactly n characters. For "ééééé" and n=2, the starts are at bytes 0, 2 and
    // 4, and the result is 4. When the text has n or fewer characters, the whole length is
    // returned.
    if (!IsContinuation(s[at]) && seen++ == n) break;
  }
  return at;
}

}  // namespace

size_t TextWidth(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += IsContinuation(c) ? 0 : 1;
  return n;
}

std::vector<std::string> Wrap(std::string_view text, size_t width) {
  // At width 0 the split loop below would never make n smaller.
  if (width == 0) width = 1;
  std::vector<std::string> lines;
  std::string line;
  size_t lineChars = 0;
  auto endLine = [&] {
    // Only a line with text is kept, so no output line is ever empty.
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
    lineChars = 0;
  };
  for (size_t at = 0; at < text.size();) {
    if (IsBlank(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    std::string_view word = text.substr(at, end - at);
    at = end;
    size_t n = TextWidth(word);
    // A word joins the current line only if it fits there with one blank before it. At width 7,
    // "aaa" plus " bbb" comes to 7 and stays; at width 6 the word starts a new line.
    if (!line.empty() && lineChars + 1 + n <= width) {
      line += ' ';
      line += word;
      lineChars += 1 + n;
      continue;
    }
    endLine();
    // A word wider than the line fills whole lines. What is left of it starts the next line and
    // may take later words, so "abcdef gh" at width 4 gives "abcd", "ef", "gh".
    while (n > width) {
      const size_t cut = PrefixBytes(word, width);
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
      n -= width;
    }
    if (n > 0) {
      line = std::string(word);
      lineChars = n;
    }
  }
  endLine();
  return lines;
}

FrameTally TallyFrames(std::string_view log) {
  // Captures the client inside the braces, the request flag, the opcode and the stream id; bodyLen
  // only anchors the match.
  static const RE2 kFrame(R"(\{([^}]*)\} got request=(true|false) (\S+) streamId=(-?\d+) bodyLen=)");
  FrameTally t;
  // The request opcode still waiting for its answer, by client and stream.
  std::map<std::pair<std::string, int>, std::string> pending;
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    if (nl == std::string_view::npos) nl = log.size();
    const std::string_view line = log.substr(at, nl - at);
    // If the log ends without a newline, this moves past the last byte, so the final unterminated
    // line is still read and then the loop stops.
    at = nl + 1;
    std::string origin, request, opcode;
    int stream = 0;
    if (!RE2::PartialMatch(line, kFrame, &origin, &request, &opcode, &stream)) continue;
    t.connections.insert(origin);
    const auto key = std::make_pair(origin, stream);
    if (request == "true") {
      ++t.requests;
      if (!t.byRequest.count(opcode)) t.order.push_back(opcode);
      ++t.byRequest[opcode].count;
      // A new request on a stream ends the one before it there.
      auto old = pending.find(key);
      // The replaced request is counted as unanswered at once, because a response can now pair
      // only with the newer request.
      if (old != pending.end()) ++t.byRequest[old->second].unanswered;
      pending[key] = opcode;
      continue;
    }
    ++t.responses;
    auto it = pending.find(key);
    // A response whose key has nothing pending is counted by its own opcode. Examples are stream
    // id -1, or a stream whose request was already answered.
    if (it == pending.end()) {
      ++t.unpaired[opcode];
      continue;
    }
    ++t.byRequest[it->second].answers[opcode];
    pending.erase(it);
  }
  for (const auto& [key, opcode] : pending) ++t.byRequest[opcode].unanswered;
  return t;
}

std::string TimeKey(std::string_view stamp) {
  // "date time[.fraction] zone": the fraction padded to nanoseconds.
  const size_t date = stamp.find(' ');
  if (date == std::string_view::npos) return std::string(stamp);
  size_t end = stamp.find(' ', date + 1);
  if (end == std::string_view::npos) end = stamp.size();
  const std::string_view time = stamp.substr(0, end);
  const size_t dot = time.find('.', date);
  std::string key(time.substr(0, dot));
  std::string fraction(dot == std::string_view::npos ? std::string_view() : time.substr(dot + 1));
  // Padding to nine digits gives every key the same fraction length, so the keys sort by time as
  // plain strings. A time of 03:09:05.86 gets 860000000, and a time with no fraction gets
  // 000000000. The zone is dropped.
  if (fraction.size() < 9) fraction.append(9 - fraction.size(), '0');
  return key + "." + fraction;
}

double SamplingCounts::PassedOver() const {
  // For example, 30 events less 6 sent and 6 dropped leaves 18. Counts larger than the events,
  // such as 3 events with 4 sent, give 0.
  const double rest = events - sent - failedSend - rateLimited - dropped;
  return rest > 0 ? rest : 0;
}

namespace {

std::string Count(double n) { return std::to_string(static_cast<long long>(n + 0.5)); }

}  // namespace

std::string SamplingText(const SamplingCounts& c) {
  std::string text = "Of the " + Count(c.events) + " query events the sampling loop sent " + Count(c.sent) +
                     " as samples, dropped " + Count(c.dropped) + " (the filters never sample a PREPARE)";
  // These clauses appear only when their count is above 0, so the text never names a cause that
  // took no events.
  if (c.rateLimited > 0) text += ", held back " + Count(c.rateLimited) + " by the rate limit";
  if (c.failedSend > 0) text += ", lost " + Count(c.failedSend) + " to a full sample queue";
  const double passed = c.PassedOver();
  text += passed > 0 ? " and passed over " + Count(passed) + "." : ".";
  text += " " + Count(c.important) + " of the events were important (an error, a warning or over a second): "
          "those are sampled whatever their family's turn.";
  if (passed > 0) {
    text += " The " + Count(passed) +
            " passed over have no count of their own: a family is sampled when it is due, when first seen and "
            "then once per sample-interval (360 s) of the agent's clock, at most 5 statements a second over all "
            "families; the agent read the whole capture within a second or so, so the first families answered "
            "took those 5 and the others' statements went by.";
  }
  return text;
}

std::string ShellWord(const std::string& arg) {
  static const std::string kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=.,:/@%";
  // An empty argument goes on to quoting, so it prints as '' and still counts as a word.
  if (!arg.empty() && arg.find_first_not_of(kPlain) == std::string::npos) return arg;
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // Inside single quotes only the quote itself is special, so the output closes the quotes,
      // adds an escaped quote and opens them again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellCommand(const std::vector<std::string>& env, const std::string& program,
                         const std::vector<std::string>& args) {
  std::string out;
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    // Only the value after the first = is quoted, and the name stays bare so the shell still reads
    // an assignment: DEMO_VAR=x 'y' becomes DEMO_VAR='x '\''y'\'''.
    out += eq == std::string::npos ? ShellWord(e) : e.substr(0, eq + 1) + ShellWord(e.substr(eq + 1));
    out += ' ';
  }
  out += ShellWord(program);
  // Every argument is preceded by a backslash and a newline, so there is one newline per argument,
  // and the last line has no trailing backslash.
  for (const auto& a : args) out += " \\\n    " + ShellWord(a);
  return out;
}

}  // namespace qx::demo
