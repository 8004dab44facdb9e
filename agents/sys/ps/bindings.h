// The parsed `binding` option: server endpoints in normal form and an
// optional container name. Written as "10.0.0.1:9042,[::1]:9042", or, for a
// server in a container's network namespace, "HN=0123456789ab@(0.0.0.0:9042)".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/bindstr.h"

namespace qx::ps {

class Bindings {
 public:
  Bindings(std::vector<std::string> bind, std::string container)
      : bind_(std::move(bind)), namespace_(std::move(container)) {}

  const std::vector<std::string>& Binds() const { return bind_; }
  // The container name; empty for the host's own network namespace.
  const std::string& Namespace() const { return namespace_; }

  // The endpoints joined with "," (no container name).
  std::string GetBinds() const;
  // GetBinds, or "<name>@(<GetBinds>)" with a container name.
  std::string String() const;
  bool Equal(const Bindings& o) const { return String() == o.String(); }
  // This value includes o: the same container name and every endpoint of o
  // among this value's (all of them equal, in order, when the counts match).
  bool Contains(const Bindings& o) const;
  // Some endpoint is an IPv6 address without an IPv4 form.
  bool RequiresIPv6() const;

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// Forms that accept an absent value (a binding that did not parse).
std::string GetBinds(const std::optional<Bindings>& b);
std::string String(const std::optional<Bindings>& b);
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Parses the option text. With resolve, host names become all their
// addresses (as `resolver` gives them) and the endpoints are sorted;
// without, only numeric endpoints count and the order is kept. No value when
// any endpoint is invalid, the container form is malformed, or nothing is
// left.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve,
                                      const common::HostResolver& resolver = common::PlatformResolve);

// Bindings of endpoint texts found on a system (no resolution, order kept).
std::optional<Bindings> NewBindings(const std::vector<std::string>& binds, std::string container);

// The normal forms of the endpoints; no value when one is invalid or the
// list is empty.
std::optional<std::vector<std::string>> sanitizedBinds(const std::vector<std::string>& binds, bool resolve,
                                                       const common::HostResolver& resolver = common::PlatformResolve);

}  // namespace qx::ps
