/*
 * Parses binding text into Bindings values and compares them. ParseBindings splits off an optional
 * "name@(...)" container prefix; sanitizedBinds then normalises each comma-separated endpoint.
 * NewBindings does the same for endpoint lists taken from a system, without resolution. Equality
 * goes through String, so two values are equal only with the same container name and the same
 * endpoints in the same order.
 */
#include "agents/sys/ps/bindings.h"

#include <algorithm>

#include "agents/common/bindstr.h"
#include "core/strs/strs.h"

namespace qx::ps {
namespace {

}  // namespace

std::string Bindings::GetBinds() const {
  std::string s;
  for (size_t i = 0; i < bind_.size(); ++i) {
    if (i > 0) s += ',';
    s += bind_[i];
  }
  return s;
}

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

bool Bindings::Contains(const Bindings& o) const {
  if (namespace_ != o.namespace_) return false;
  if (bind_.size() < o.bind_.size()) return false;
  // With equal counts the order matters: "a,b" does not contain "b,a", since Equal compares the
  // joined text.
  if (bind_.size() == o.bind_.size()) return Equal(o);
  for (const std::string& b : o.bind_) {
    if (std::find(bind_.begin(), bind_.end(), b) == bind_.end()) return false;
  }
  return true;
}

bool Bindings::RequiresIPv6() const {
  return std::any_of(bind_.begin(), bind_.end(), [](const std::string& b) { return !b.empty() && b[0] == '['; });
}

std::string GetBinds(const std::optional<Bindings>& b) { return b ? b->GetBinds() : std::string(); }
std::string String(const std::optional<Bindings>& b) { return b ? b->String() : std::string(); }
// An absent value prints as empty text, so two absent values are equal.
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) { return String(a) == String(b); }

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->Contains(*b);
}

std::optional<std::vector<std::string>> sanitizedBinds(const std::vector<std::string>& binds, bool resolve,
                                                       const common::HostResolver& resolver) {
  std::vector<std::string> out;
  for (const std::string& b : binds) {
    if (resolve) {
      auto r = common::GetOrResolveBindStr(b, resolver);
      // A name that resolves to no address fails the whole list, as does one that does not resolve
      // at all.
      if (!r || r->empty()) return std::nullopt;
      out.insert(out.end(), r->begin(), r->end());
    } else {
      std::string s = common::GetBindStr(b);
      if (s.empty()) return std::nullopt;
      out.push_back(std::move(s));
    }
  }
  if (out.empty()) return std::nullopt;
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve, const common::HostResolver& resolver) {
  std::string container;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    std::vector<std::string> p = strs::SplitStrings(text, "@(");
    if (p.size() != 2 || p[0].empty() || p[1].size() < 2 || p[1].back() != ')') return std::nullopt;
    container = p[0];
    list = text.substr(p[0].size() + 2, p[1].size() - 1);
  }
  auto binds = sanitizedBinds(strs::SplitStrings(list, ","), resolve, resolver);
  if (!binds) return std::nullopt;
  return Bindings(std::move(*binds), std::move(container));
}

std::optional<Bindings> NewBindings(const std::vector<std::string>& binds, std::string container) {
  auto b = sanitizedBinds(binds, false);
  if (!b) return std::nullopt;
  return Bindings(std::move(*b), std::move(container));
}

}  // namespace qx::ps
