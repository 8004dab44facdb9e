// Session set-up and authentication (native protocol v4 sections 4.1.1 to
// 4.1.3, 4.2.1 to 4.2.3, 4.2.7 to 4.2.8): STARTUP, OPTIONS, AUTH_RESPONSE and
// their answers. None of them makes a query event; a SASL PLAIN login
// confirmed by AUTH_SUCCESS sets the connection's user.
//
// Authentication tokens are never written to the log, only their length:
// they carry passwords (PLAIN) or credentials of other SASL mechanisms.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/cassa/handlers.h"
#include "agents/proto/cassa/primitives.h"
#include "log/log.h"

namespace qx::cassa {
namespace {

// A token in the log: its length only.
gofmt::Arg tokenArg(std::span<const uint8_t> b) {
  return gofmt::Arg::Stringer(gofmt::Sprintf("(%d bytes)", b.size()), "[]uint8");
}

// Texts from traffic in the log: escaped where they are not printable (so a
// forged line break or terminal sequence stays text) and cut short.
std::string shown(std::string_view text) { return gofmt::EscapeShort(text); }

// Most STARTUP options a log line shows.
constexpr size_t kStartupOptionsShown = 16;

// STARTUP's options in the log as Go prints a map, each key and value shown
// as above, at most kStartupOptionsShown of them.
gofmt::Arg optionsArg(const std::map<std::string, std::string>& options) {
  std::string text = "map[";
  size_t n = 0;
  for (const auto& [k, v] : options) {
    if (n == kStartupOptionsShown) {
      text += gofmt::Sprintf(" ... (%d options)", options.size());
      break;
    }
    if (n++ > 0) text += ' ';
    text += shown(k);
    text += ':';
    text += shown(v);
  }
  text += ']';
  return gofmt::Arg::Stringer(text, "map[string]string");
}

// Bytes of the AUTHENTICATE body shown after the class.
constexpr size_t kAuthExtraShown = 16;

// The rest of an AUTHENTICATE body in the log: at most its first bytes, and
// its length. The line can be written at INFO, and the body is the server's
// (or anyone's on the wire) to fill with up to 4 MiB.
gofmt::Arg extraArg(std::span<const uint8_t> b) {
  std::string text = gofmt::Sprintf("%v", b.first(std::min(b.size(), kAuthExtraShown)));
  if (b.size() > kAuthExtraShown) text.insert(text.size() - 1, " ...");
  return gofmt::Arg::Stringer(gofmt::Sprintf("%s (%d bytes)", text, b.size()), "[]uint8");
}

// Pending state that never makes an event and lets any response end it
// (STARTUP, OPTIONS).
class dropOnResponse final : public pendingState {
 public:
  query::QueryEventPtr getQueryEvent(const CassaConnectionState&) override { return nullptr; }
  procResponseAction processResponse(const rspValue&, CassaConnectionState&) override {
    return procResponseAction::drop;
  }
};

// Pending state of a PLAIN AUTH_RESPONSE: the user it names, taken only when
// the server answers AUTH_SUCCESS.
class dtAuthResponse final : public pendingState {
 public:
  explicit dtAuthResponse(std::string_view user) : user_(user) {}
  query::QueryEventPtr getQueryEvent(const CassaConnectionState&) override { return nullptr; }
  procResponseAction processResponse(const rspValue& rsp, CassaConnectionState& conn) override {
    if (std::holds_alternative<dtAuthSuccess>(rsp) && !user_.empty()) {
      conn.setUser(user_);
      log::Debugf("!!!!! procAuthResponse OK user [%s]", shown(user_));
    } else {
      log::Debugf("!!!!! procAuthResponse failure");
    }
    return procResponseAction::drop;
  }
  size_t heldBytes() const override { return user_.size(); }

 private:
  std::string user_;
};

// Most authenticator class names remembered; classes beyond it are logged at
// DEBUG only, so a stream of invented names cannot grow the set or flood the
// log at INFO.
constexpr size_t kMaxAuthClasses = 1024;

// The classes that AUTHENTICATEs have named in this process (the
// PasswordAuthenticator always counts as known).
struct AuthClasses {
  std::mutex mu;
  std::set<std::string, std::less<>> known{"org.apache.cassandra.auth.PasswordAuthenticator"};
};

AuthClasses& knownAuthClasses() {
  static AuthClasses c;
  return c;
}

}  // namespace

// STARTUP: a [string map] of options; tracked even when unreadable. The
// options change nothing: compression is found from the frames.
reqOutcome procStartup(const cassaFrame& frame, CassaConnectionState&) {
  Cursor c(frame.body);
  auto [options, err] = readStringMap(c);
  log::Debugf("!!!!! STARTUP stream=%d %v %v", frame.stream, optionsArg(options), err);
  return {true, MakePending<dropOnResponse>()};
}

rspValue procReady(const cassaFrame& frame) {
  log::Debugf("!!!!! procReady stream=%d", frame.stream);
  return {};
}

// AUTHENTICATE: [string] authenticator class. A class not seen before in the
// process is logged once at INFO.
rspValue procAuthenticate(const cassaFrame& frame) {
  Cursor c(frame.body);
  auto [cls, err] = c.String();
  if (err) {
    log::Debugf("!!!!! procAuthenticate stream=%d malformed", frame.stream);
    return {};
  }
  // Remembered and logged as shown: classes that differ only past what is
  // shown are one class, and the set holds at most kMaxAuthClasses short texts.
  const std::string clsShown = shown(cls);
  bool added = false;
  {
    AuthClasses& k = knownAuthClasses();
    std::lock_guard lk(k.mu);
    if (k.known.size() < kMaxAuthClasses && k.known.find(clsShown) == k.known.end()) {
      k.known.emplace(clsShown);
      added = true;
    }
  }
  log::Writef(added ? log::INFO : log::DEBUG, "!!!!! procAuthenticate stream=%d class=[%s] extra %v", frame.stream,
              clsShown, extraArg(c.rest()));
  return {};
}

// OPTIONS: tracked only with an empty body.
reqOutcome procOptions(const cassaFrame& frame, CassaConnectionState&) {
  if (!frame.body.empty()) return {};
  return {true, MakePending<dropOnResponse>()};
}

rspValue procSupported(const cassaFrame&) { return {}; }

// AUTH_RESPONSE: one [bytes] token. A SASL PLAIN token (RFC 4616) with an
// empty authorisation identity, NUL, user, NUL, password names the user.
reqOutcome procAuthResponse(const cassaFrame& frame, CassaConnectionState&) {
  Cursor c(frame.body);
  auto [token, err] = c.BytesValue();
  std::string_view t = token.value_or(std::string_view());
  if (!err && c.remaining() == 0 && t.size() >= 3 && t[0] == '\0') {
    size_t end = t.find('\0', 1);
    if (end != std::string_view::npos && end != 1) {
      std::string_view user = t.substr(1, end - 1);
      log::Debugf("!!!!! procAuthResponse stream=%d user=[%s]", frame.stream, shown(user));
      return {true, MakePending<dtAuthResponse>(user)};
    }
  }
  log::Debugf("!!!!! procAuthResponse stream=%d %v", frame.stream, tokenArg(frame.body));
  return {true, nullptr};
}

rspValue procAuthChallenge(const cassaFrame& frame) {
  log::Debugf("!!!!! procAuthChallenge stream=%d %v", frame.stream, tokenArg(frame.body));
  return {};
}

rspValue procAuthSuccess(const cassaFrame& frame) {
  log::Debugf("!!!!! procAuthSuccess stream=%d %v", frame.stream, tokenArg(frame.body));
  return dtAuthSuccess{true};
}

}  // namespace qx::cassa
