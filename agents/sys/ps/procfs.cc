/*
 * Reads a proc-style tree under root_ to find the processes that run in another network namespace
 * and the TCP endpoints they listen on. MatchingProcesses walks the numeric entries.
 * ProcessBindings drops any process whose namespace inode equals default_inode, names the
 * container from environ or cgroup, and gathers its listening addresses. ReadSocketTable filters
 * the tcp and tcp6 tables, ListeningSockets keeps the rows whose inode belongs to one of the
 * process's socket descriptors, and parseAddrFromProc turns each hex address into an endpoint.
 * default_inode is passed in as DefaultNetNsInode gives it; a value of 0 makes ProcessBindings
 * return nothing.
 */
#include "agents/sys/ps/procfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "agents/sys/sys.h"
#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"
#include "core/os/os.h"
#include "core/strs/strs.h"
#include "core/version/version.h"
#include "log/log.h"

namespace qx::ps {
namespace {

// bufio-style line limit of the socket table reader.
constexpr size_t kLineBuffer = 262144;
// Upper bounds for the small files read whole.
constexpr size_t kMaxEnviron = 4 << 20;
constexpr size_t kMaxCgroup = 1 << 20;

// These are the same six characters that the C locale counts as white space.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits on runs of blanks; leading, trailing and repeated blanks yield no empty fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsBlank(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty string counts as hex, so callers check the length first.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return HexValue(c) >= 0; });
}

// Unsigned decimal, digits only, without overflow.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  // Nineteen digits cap the value at 9,999,999,999,999,999,999, which is below 2^64 (about
  // 1.8×10^19), so the multiply cannot wrap. Longer texts are refused, even when they are leading
  // zeros.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// A row matches when every (field, value) pair agrees. An index past the row's end fails, and an
// empty selector matches all rows.
bool Matches(const SocketRow& row, const SocketSelector& select) {
  for (const auto& [field, want] : select) {
    if (field >= row.size() || row[field] != want) return false;
  }
  return true;
}

// Inode number of "socket:[N]" (the start of a descriptor link), or empty.
std::string SocketInode(std::string_view target) {
  constexpr std::string_view prefix = "socket:[";
  if (target.substr(0, prefix.size()) != prefix) return "";
  size_t i = prefix.size();
  size_t j = i;
  while (j < target.size() && target[j] >= '0' && target[j] <= '9') ++j;
  // Needs at least one digit and the closing "]". "socket:[123]" gives "123"; "socket:[]" and
  // "socket:[12" give empty.
  if (j == i || j >= target.size() || target[j] != ']') return "";
  return std::string(target.substr(i, j - i));
}

// Docker (":devices:/docker/" and 64 hex digits) or LXC control group of
// one cgroup file; problems go to *problems.
std::optional<std::string> ContainerFromCgroup(const std::string& cg, std::vector<std::string>* problems) {
  // The text from the start of the match's line up to the match.
  auto line_prefix = [&](size_t at) {
    size_t start = cg.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return std::string_view(cg).substr(start, at - start);
  };
  auto line_rest = [&](size_t from) {
    size_t end = cg.find('\n', from);
    return std::string_view(cg).substr(from, (end == std::string::npos ? cg.size() : end) - from);
  };
  // The text before the marker on its line must be a positive decimal, e.g. "4" in
  // "4:devices:/docker/<id>".
  auto hierarchy_ok = [](std::string_view p) {
    auto n = ParseDecimal(p);
    return n && *n > 0;
  };

  bool seen = false;
  constexpr std::string_view docker = ":devices:/docker/";
  // Only the first occurrence of each marker is examined, and it may not start the text. A
  // rejected docker line still falls through to the LXC check.
  if (size_t at = cg.find(docker); at != std::string::npos && at > 0) {
    seen = true;
    std::string_view id = line_rest(at + docker.size());
    if (!hierarchy_ok(line_prefix(at))) {
      problems->push_back("docker cgroup line has no hierarchy number");
    } else if (id.size() != 64 || !IsHex(id)) {
      problems->push_back("docker cgroup id " + gofmt::Quote(id) + " is not 64 hexadecimal digits");
    } else {
      // The name is "HN=" plus the first 12 id digits in lower case, the same form
      // getContainerName builds from a short id in HOSTNAME.
      return "HN=" + strs::ToLower(id.substr(0, 12));
    }
  }
  constexpr std::string_view lxc = ":devices:/lxc/";
  if (size_t at = cg.find(lxc); at != std::string::npos && at > 0) {
    std::string_view rest = line_rest(at + lxc.size());
    size_t slash = rest.find('/');
    if (!hierarchy_ok(line_prefix(at))) {
      problems->push_back("lxc cgroup line has no hierarchy number");
    } else if (slash == std::string_view::npos || slash == 0) {
      problems->push_back("lxc cgroup " + gofmt::Quote(rest) + " has no container id");
    } else if (rest.substr(slash).substr(0, 14) != "/system.slice/") {
      problems->push_back("lxc cgroup " + gofmt::Quote(rest) + " is not a system slice");
    } else {
      std::string_view id = strs::TrimSpace(rest.substr(0, slash));
      if (id.find_first_of("@=:,") != std::string_view::npos || IsBlacklistedId(strs::ToLower(id))) {
        problems->push_back("lxc id " + gofmt::Quote(id) + " refused");
      } else {
        // LXC containers are recognised but never matched.
        problems->push_back("LX=" + std::string(id));
      }
    }
    // A found LXC line always ends here without a name; its outcome is left in problems.
    return std::nullopt;
  }
  // Added only when neither marker was found, since a rejected docker line has already recorded
  // its own problem.
  if (!seen) problems->push_back("no docker or lxc cgroup found");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parseAddrFromProc(std::string_view field) {
  size_t colon = field.find(':');
  // Needs exactly one colon. "0100007F:2352" splits into address and port; 8 hex digits are IPv4
  // and 32 are IPv6.
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  std::string_view addr = field.substr(0, colon), port = field.substr(colon + 1);
  if ((addr.size() != 8 && addr.size() != 32) || !IsHex(addr)) return std::nullopt;
  if (port.empty() || !IsHex(port)) return std::nullopt;
  std::vector<uint8_t> ip(addr.size() / 2);
  for (size_t i = 0; i < ip.size(); ++i) {
    ip[i] = static_cast<uint8_t>(HexValue(addr[2 * i]) << 4 | HexValue(addr[2 * i + 1]));
  }
  // The kernel writes each 32-bit word in host (little-endian) byte order.
  for (size_t w = 0; w < ip.size(); w += 4) std::reverse(ip.begin() + static_cast<long>(w), ip.begin() + static_cast<long>(w) + 4);
  unsigned p = 0;
  // Checked after each digit, so a long port cannot overflow; leading zeros are accepted. "2352"
  // gives 0x2352 = 9042.
  for (char c : port) {
    p = p << 4 | static_cast<unsigned>(HexValue(c));
    if (p > 0xFFFF) return std::nullopt;
  }
  return netaddr::EndpointString(netaddr::IP{std::move(ip)}, static_cast<int>(p));
}

std::vector<SocketRow> ReadSocketTable(const std::string& file, const SocketSelector* select) {
  std::vector<SocketRow> rows;
  // A table that cannot be opened is only logged at debug level and gives no rows.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Debugln("Warning: unable to open", file, ":", os::PathError("open", file, errno));
    return rows;
  }
  std::string buf;
  buf.reserve(kLineBuffer);
  std::string header;
  bool have_header = false;
  int line_no = 0;
  bool eof = false;
  char chunk[16384];
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) {
      // A line longer than the buffer ends the reading, as does the end of
      // the file (a last line without a line break is not a whole line).
      if (eof || buf.size() >= kLineBuffer) break;
      // Reads no more than the space left up to kLineBuffer. A read error other than EINTR is
      // treated as end of file, and the rows already read are kept.
      ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kLineBuffer - buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof = true;
        continue;
      }
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string line = buf.substr(0, nl + 1);
    buf.erase(0, nl + 1);
    // The first line is the column header. It is kept only for warning messages and is not counted
    // in line_no.
    if (!have_header) {
      header = std::move(line);
      have_header = true;
      continue;
    }
    ++line_no;
    std::vector<std::string> f = Fields(line);
    // Extra columns are cut to kSocketRowFields so every row has the same width. The selector is
    // applied before storing, so unwanted rows are never kept.
    if (f.size() >= kSocketRowFields) {
      f.resize(kSocketRowFields);
      if (select == nullptr || Matches(f, *select)) rows.push_back(std::move(f));
      continue;
    }
    // Empty lines, and short lines made only of "0" fields, are skipped quietly; any other short
    // line is logged as a warning.
    if (f.size() <= 2 && std::all_of(f.begin(), f.end(), [](const std::string& x) { return x == "0"; })) continue;
    log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", file, line_no, line, f, header, nullptr);
  }
  ::close(fd);
  return rows;
}

std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows, const SocketSelector& select) {
  std::vector<SocketRow> out;
  for (const SocketRow& r : rows) {
    if (Matches(r, select)) out.push_back(r);
  }
  return out;
}

bool IsBlacklistedId(std::string_view lower_id) {
  // Built once, on the first call. It also holds this host's own name, lowered and trimmed, so an
  // id equal to the host name is refused. std::less<> lets a string_view be looked up without a
  // copy.
  static const std::set<std::string, std::less<>> ids = [] {
    std::set<std::string, std::less<>> s = {"",
                                            "localhost",
                                            "localhost.localdomain",
                                            "127.0.0.1",
                                            "localhost6",
                                            "localhost6.localdomain6",
                                            "ip6-localhost",
                                            "ip6-loopback",
                                            "ip6-localnet",
                                            "ip6-mcastprefix",
                                            "ip6-allnodes",
                                            "ip6-allrouters"};
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) s.insert(strs::ToLower(strs::TrimSpace(host)));
    return s;
  }();
  return ids.count(lower_id) > 0;
}

std::string ProcFs::Path(ns_pid pid, std::string_view rest) const {
  return root_ + "/" + std::to_string(pid) + "/" + std::string(rest);
}

ns_inode ProcFs::NetNsInode(ns_pid pid) const {
  struct stat st;
  // stat follows the ns/net link, and the inode it reports identifies the namespace; 0 stands for
  // none or unreadable.
  if (::stat(Path(pid, "ns/net").c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return static_cast<ns_inode>(st.st_ino);
}

ns_inode ProcFs::DefaultNetNsInode() const {
  auto release = sys::GetOsReleaseFrom(root_ + "/sys/kernel/osrelease");
  if (!release) return 0;
  auto v = version::NewGeneric(*release);
  if (!v) return 0;
  // Kernels older than 3.0.0, or a release that cannot be read or parsed, give 0, which
  // getContainerName reports as "no NS support". Otherwise the result is process 1's namespace
  // inode.
  if (version::Compare(*v, *version::New("3.0.0")) < 0) return 0;
  return NetNsInode(1);
}

std::vector<SocketRow> ProcFs::GetProcessSocketData(ns_pid pid, const SocketSelector* select) const {
  std::vector<SocketRow> rows = ReadSocketTable(Path(pid, "net/tcp"), select);
  std::vector<SocketRow> rows6 = ReadSocketTable(Path(pid, "net/tcp6"), select);
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()), std::make_move_iterator(rows6.end()));
  return rows;
}

std::vector<SocketRow> ProcFs::ListeningSockets(ns_pid pid) const {
  // Only listening rows are kept while reading: a busy server's tables hold
  // far more connections than listeners.
  const SocketSelector listening = {{3, "0A"}};
  // Field 3 is the TCP state, and 0A means listen. Further down, field 9 is the socket inode and
  // field 1 the local address.
  const std::vector<SocketRow> rows = GetProcessSocketData(pid, &listening);

  const std::string dir = Path(pid, "fd/");
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  } else {
    log::Warnln("Error opening ", dir, ":", os::PathError("open", dir, errno));
    return {};
  }
  // Descriptor names are sorted as text ("10" before "2"), which fixes the order of the result.
  std::sort(names.begin(), names.end());

  std::vector<SocketRow> out;
  for (const std::string& n : names) {
    auto target = os::Readlink(dir + n);
    if (!target) continue;
    const std::string inode = SocketInode(*target);
    if (inode.empty()) continue;
    std::vector<SocketRow> match = SelectSockets(rows, {{9, inode}});
    if (match.empty()) continue;
    log::Debugf("GLS pid %d has %d sockets matching inode %s", pid, match.size(), inode);
    // An inode found in more than one row is ambiguous; it is skipped after the count is logged.
    if (match.size() != 1) continue;
    if (auto addr = parseAddrFromProc(match[0][1])) {
      log::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, inode, *addr);
      out.push_back(std::move(match[0]));
    } else {
      log::Debugf("GLS error parsing TCP address: %s", "invalid local address " + gofmt::Quote(match[0][1]));
    }
  }
  return out;
}

rt::Result<std::string> ProcFs::getContainerName(ns_pid pid, ns_inode default_inode) const {
  std::vector<std::string> problems;
  auto fail = [&]() -> rt::Result<std::string> {
    std::string text;
    // The error text is every recorded problem joined with "; ", in the order found.
    for (size_t i = 0; i < problems.size(); ++i) text += (i > 0 ? "; " : "") + problems[i];
    return rt::Error::New(std::move(text));
  };
  if (default_inode == 0) {
    problems.push_back("no NS support");
    return fail();
  }
  if (auto env = os::ReadFile(Path(pid, "environ"), kMaxEnviron)) {
    bool found = false;
    // Entries are NUL-separated. Only the first HOSTNAME= entry is considered, and a 12-hex-digit
    // value there wins over anything in cgroup.
    for (size_t pos = 0; pos <= env->size() && !found;) {
      size_t z = env->find('\0', pos);
      if (z == std::string::npos) z = env->size();
      std::string_view entry(env->data() + pos, z - pos);
      pos = z + 1;
      if (entry.substr(0, 9) != "HOSTNAME=") continue;
      found = true;
      std::string_view h = strs::TrimSpace(entry.substr(9));
      if (h.size() == 12 && IsHex(h)) return "HN=" + strs::ToLower(h);
      problems.push_back("HOSTNAME " + gofmt::Quote(h) + " is not a short docker id");
    }
    if (!found) problems.push_back("no HOSTNAME in environ");
  } else {
    problems.push_back(env.err().String());
  }
  if (auto cg = os::ReadFile(Path(pid, "cgroup"), kMaxCgroup)) {
    if (auto name = ContainerFromCgroup(*cg, &problems)) return *name;
  } else {
    problems.push_back(cg.err().String());
  }
  return fail();
}

std::optional<Bindings> ProcFs::ProcessBindings(ns_pid pid, ns_inode default_inode) const {
  // No value for a process in the default namespace (same inode as default_inode) or one whose
  // namespace cannot be read.
  if (default_inode == 0) return std::nullopt;
  const ns_inode ino = NetNsInode(pid);
  if (ino == 0 || ino == default_inode) return std::nullopt;
  auto name = getContainerName(pid, default_inode);
  if (!name) return std::nullopt;
  std::vector<std::string> binds;
  for (const SocketRow& row : ListeningSockets(pid)) {
    if (auto addr = parseAddrFromProc(row[1])) binds.push_back(*addr);
  }
  // Sorted like a parsed binding, so that a server listening on exactly the
  // configured endpoints matches whatever its descriptor order.
  std::sort(binds.begin(), binds.end());
  // When no listening address is left, NewBindings yields no value.
  return NewBindings(binds, *name);
}

std::vector<ns_pid> ProcFs::MatchingProcesses(const Bindings& want, ns_inode default_inode) const {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(root_.c_str())) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // Sorted as text, so pid "100" comes before "99".
  std::sort(names.begin(), names.end());
  std::vector<ns_pid> out;
  for (const std::string& n : names) {
    auto pid = ParseDecimal(n);
    // Non-numeric entries and pids 0 and 1 are skipped.
    if (!pid || *pid <= 1) continue;
    struct stat st;
    if (::stat((root_ + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Contains requires the process's container name to equal want's and its endpoints to include
    // want's; with equal counts the order must match as well. A process without bindings never
    // matches.
    if (Contains(ProcessBindings(*pid, default_inode), want)) out.push_back(*pid);
  }
  return out;
}

}  // namespace qx::ps
