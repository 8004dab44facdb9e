// Discovery of server processes through the process file system: which
// processes run in a network namespace other than the host's, what container
// they belong to, and which TCP endpoints they listen on. Everything takes
// the root of the process file system so tests can build a fake one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "core/runtime/error.h"

namespace qx::ps {

using ns_pid = uint64_t;
using ns_inode = uint64_t;  // 0: unknown

// One line of a socket table split at runs of blanks. Field 1 is the local
// address, field 3 the state ("0A" listening), field 9 the inode number.
using SocketRow = std::vector<std::string>;
// Field index -> required text.
using SocketSelector = std::map<size_t, std::string>;

// The rows of socket table files are cut to this many fields; the fields
// after the inode number are never looked at.
inline constexpr size_t kSocketRowFields = 10;

// A local address field "0500000A:2352" (address words in host byte order,
// hexadecimal port of at most 16 bits) as its text "10.0.0.5:9042", IPv6 in
// brackets. No value for any other shape.
std::optional<std::string> parseAddrFromProc(std::string_view field);

// The rows of one socket table file that have at least 10 fields (and pass
// the selector, when given). Malformed lines are skipped with a warning.
std::vector<SocketRow> ReadSocketTable(const std::string& file, const SocketSelector* select = nullptr);

// The rows whose every listed field equals its text.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows, const SocketSelector& select);

// Names never accepted as a container id: local host names and this host's
// own name.
bool IsBlacklistedId(std::string_view lower_id);

class ProcFs {
 public:
  explicit ProcFs(std::string root = "/proc") : root_(std::move(root)) {}
  const std::string& Root() const { return root_; }
  // "<root>/<pid>/<rest>".
  std::string Path(ns_pid pid, std::string_view rest) const;

  // Inode of the process's network namespace; 0 when it cannot be read.
  ns_inode NetNsInode(ns_pid pid) const;

  // The host's namespace inode, the one of process 1, when the kernel
  // release (<root>/sys/kernel/osrelease) is 3.0.0 or later; else 0, which
  // switches namespace support off.
  ns_inode DefaultNetNsInode() const;

  // Rows of the process's tcp and tcp6 tables (its own namespace's sockets).
  std::vector<SocketRow> GetProcessSocketData(ns_pid pid, const SocketSelector* select = nullptr) const;

  // Listening rows whose inode is held by one of the process's descriptors,
  // in descriptor order.
  std::vector<SocketRow> ListeningSockets(ns_pid pid) const;

  // "HN=" and the short id of the process's Docker container, from its
  // HOSTNAME or its devices control group; otherwise an error listing the
  // problems met. Requires namespace support (default_inode != 0).
  rt::Result<std::string> getContainerName(ns_pid pid, ns_inode default_inode) const;

  // The process's container name and listening endpoints; no value for a
  // process in the host's namespace, without identity or without listeners.
  std::optional<Bindings> ProcessBindings(ns_pid pid, ns_inode default_inode) const;

  // Processes (above 1, in name order) whose bindings include `want`.
  std::vector<ns_pid> MatchingProcesses(const Bindings& want, ns_inode default_inode) const;

 private:
  std::string root_;
};

}  // namespace qx::ps
