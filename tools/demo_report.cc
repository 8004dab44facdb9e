#include "tools/demo_report.h"

#include <re2/re2.h>

#include <utility>

namespace qx::demo {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the first n characters of s.
size_t PrefixBytes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t seen = 0; at < s.size(); ++at) {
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
  if (width == 0) width = 1;
  std::vector<std::string> lines;
  std::string line;
  size_t lineChars = 0;
  auto endLine = [&] {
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
    if (!line.empty() && lineChars + 1 + n <= width) {
      line += ' ';
      line += word;
      lineChars += 1 + n;
      continue;
    }
    endLine();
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
  static const RE2 kFrame(R"(\{([^}]*)\} got request=(true|false) (\S+) streamId=(-?\d+) bodyLen=)");
  FrameTally t;
  // The request opcode still waiting for its answer, by client and stream.
  std::map<std::pair<std::string, int>, std::string> pending;
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    if (nl == std::string_view::npos) nl = log.size();
    const std::string_view line = log.substr(at, nl - at);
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
      if (old != pending.end()) ++t.byRequest[old->second].unanswered;
      pending[key] = opcode;
      continue;
    }
    ++t.responses;
    auto it = pending.find(key);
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
  if (fraction.size() < 9) fraction.append(9 - fraction.size(), '0');
  return key + "." + fraction;
}

}  // namespace qx::demo
