// QUERY, PREPARE and EXECUTE (native protocol v4 sections 4.1.4 to 4.1.6):
// their request handlers and the pending states that become query events.

#include <algorithm>
#include <charconv>
#include <string>

#include "agents/proto/cassa/connection_state.h"
#include "agents/proto/cassa/handlers.h"
#include "agents/proto/cassa/primitives.h"
#include "agents/proto/tcp/sniffer/reader/progress.h"
#include "core/digest/cassa/custom_digest.h"
#include "core/ident/ident.h"
#include "log/log.h"

namespace qx::cassa {
namespace {

void applyCommentsToSample(const Settings& s, std::string& text, const std::optional<std::string>& comments) {
  if (s.ApplyCommentsToSample) s.ApplyCommentsToSample(text, comments);
}

std::string decimal(uint64_t v) { return std::to_string(v); }

std::span<uint8_t> writable(std::string& s) {
  return std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size());
}

uint64_t idOf(std::string_view digest) {
  return ident::IDFromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()));
}

// Pending state of a QUERY; its text is digested only when the event is built.
class dtQuery final : public pendingState {
 public:
  dtQuery(std::string_view text, sniffer::CaptureTime reqTs, sniffer::CaptureTime reqEndTs)
      : text_(text), reqTs_(reqTs), reqEndTs_(reqEndTs) {}

  procResponseAction processResponse(const rspValue& rsp, CassaConnectionState& conn) override {
    if (const auto* r = std::get_if<dtResult>(&rsp)) {
      rspTs_ = r->ts;
      rowCount_ = r->rowCount;
      warnings_ = r->warnings;
      if (r->kind == resultType::Set_keyspace) conn.db = r->db;
      if (r->kind == resultType::Rows) db_ = r->db;
    } else if (const auto* e = std::get_if<dtError>(&rsp)) {
      rspTs_ = e->ts;
      errcode_ = decimal(e->code);
    } else {
      log::Debugf("!!!! processResponse dtQuery unexpected type %T: %#v", TypeArg(rsp), ValueArg(rsp));
    }
    return procResponseAction::emitNow;
  }

  query::QueryEventPtr getQueryEvent(const CassaConnectionState& conn) override {
    if (sniffer::IsZeroTime(reqTs_)) return nullptr;
    const Settings& s = conn.settings();
    QueryEventFields f;
    if (s.CaptureQueryFulltext) f.text = text_;  // before the digest rewrites the bytes
    digest::Result d = digest_cassa::CustomDigest(writable(text_), s.BaseDigestFlags);
    if (d.digest.empty()) return nullptr;
    f.query = idOf(d.digest);
    applyCommentsToSample(s, f.text, d.comments);
    f.origin = conn.origin;
    f.user = conn.user;
    f.db = db_.empty() ? conn.db : db_;
    f.action = "query";
    f.verb = std::move(d.verb);
    f.digest = std::string(d.digest);
    f.errcode = errcode_;
    f.timestamp = reqTs_;
    f.duration = calcDuration(reqEndTs_, rspTs_);
    f.tags = std::move(d.tags);
    f.rowCount = rowCount_;
    f.warnings = warnings_;
    f.truncated = d.truncated;
    return std::make_shared<QueryEvent>(std::move(f), s.SlowQueryDuration);
  }

  size_t heldBytes() const override { return text_.size(); }

 private:
  std::string text_;
  sniffer::CaptureTime reqTs_;
  sniffer::CaptureTime reqEndTs_;  // the request's last segment: the latency starts there
  sniffer::CaptureTime rspTs_ = sniffer::kZeroTime;
  std::string db_;
  std::string errcode_;
  uint64_t rowCount_ = 0;
  uint32_t warnings_ = 0;
};

// Pending state of a PREPARE; digested when the request arrives, registered
// when a Prepared result answers it.
class dtPrepare final : public pendingState {
 public:
  procResponseAction processResponse(const rspValue& rsp, CassaConnectionState& conn) override {
    if (const auto* r = std::get_if<dtResult>(&rsp)) {
      if (r->kind == resultType::Prepared) {
        rspTs_ = r->ts;
        const prepStmt stmt{queryID_, verb_, r->db.empty() ? conn.db : r->db};
        // EXECUTEs of other connections that asked for the id before it was
        // registered here are reported now (asynchronous capture modes).
        const sniffer::CaptureTime now = conn.concurrent() ? sniffer::progress::Slowest() : sniffer::kZeroTime;
        for (auto& report : conn.registry().Put(r->prepareID, stmt, now)) report(stmt);
      } else {
        log::Debugf("!!!! dtPrepare processResponse kind=%v", r->kind);
      }
    } else if (const auto* e = std::get_if<dtError>(&rsp)) {
      rspTs_ = e->ts;
      errcode_ = decimal(e->code);
      log::Debugln("!!!! dtPrepare processResponse dtError", ValueArg(rsp));
    } else {
      log::Debugf("!!!! dtPrepare processResponse unexpected type %T: %#v", TypeArg(rsp), ValueArg(rsp));
    }
    return procResponseAction::emitNow;
  }

  query::QueryEventPtr getQueryEvent(const CassaConnectionState& conn) override {
    if (sniffer::IsZeroTime(reqTs_) || queryID_ == 0) return nullptr;
    QueryEventFields f;
    f.query = queryID_;
    f.origin = conn.origin;
    f.user = conn.user;
    f.db = conn.db;
    f.action = "prepare";
    f.verb = verb_;
    f.text = text_;
    f.digest = digest_;
    f.errcode = errcode_;
    f.timestamp = reqTs_;
    f.duration = calcDuration(reqEndTs_, rspTs_);
    f.tags = tags_;
    f.truncated = truncated_;
    return std::make_shared<QueryEvent>(std::move(f), conn.settings().SlowQueryDuration);
  }

  size_t heldBytes() const override { return text_.size() + digest_.size(); }

  std::string text_;
  std::string digest_;
  std::string verb_;
  uint64_t queryID_ = 0;
  std::vector<digest::Tag> tags_;
  bool truncated_ = false;
  sniffer::CaptureTime reqTs_ = sniffer::kZeroTime;
  sniffer::CaptureTime reqEndTs_ = sniffer::kZeroTime;
  sniffer::CaptureTime rspTs_ = sniffer::kZeroTime;
  std::string errcode_;
};

// Pending state of an EXECUTE; its identity comes from the registry when the
// event is built.
class dtExecute final : public pendingState {
 public:
  dtExecute(std::string_view id, sniffer::CaptureTime reqTs, sniffer::CaptureTime reqEndTs)
      : prepareID_(id), reqTs_(reqTs), reqEndTs_(reqEndTs) {}

  procResponseAction processResponse(const rspValue& rsp, CassaConnectionState& conn) override {
    if (const auto* r = std::get_if<dtResult>(&rsp)) {
      rspTs_ = r->ts;
      rowCount_ = r->rowCount;
      warnings_ = r->warnings;
      if (r->kind == resultType::Set_keyspace) conn.db = r->db;
    } else if (const auto* e = std::get_if<dtError>(&rsp)) {
      rspTs_ = e->ts;
      errcode_ = decimal(e->code);
    } else {
      log::Debugf("!!!! processResponse dtExecute unexpected type %T: %#v", TypeArg(rsp), ValueArg(rsp));
    }
    return procResponseAction::emitNow;
  }

  query::QueryEventPtr getQueryEvent(const CassaConnectionState& conn) override {
    if (sniffer::IsZeroTime(reqTs_)) return nullptr;
    std::optional<prepStmt> stmt;
    if (conn.concurrent()) {
      // The PREPARE may have been answered earlier in capture time on a
      // connection whose task has not got there yet: wait for it, briefly.
      stmt = conn.registry().GetOrWait(
          prepareID_, std::max(reqEndTs_, rspTs_), sniffer::progress::Slowest(), [shared = conn.shared(), origin = conn.origin, user = conn.user, self = *this](
                               const prepStmt& s) { StageEvent(shared->Events, self.event(s, origin, user, *shared)); });
    } else {
      stmt = conn.registry().Get(prepareID_);
    }
    if (!stmt) return nullptr;
    return event(*stmt, conn.origin, conn.user, *conn.shared());
  }

  query::QueryEventPtr event(const prepStmt& stmt, const std::string& origin, const std::string& user,
                             const Shared& shared) const {
    QueryEventFields f;
    f.query = stmt.queryID;
    f.origin = origin;
    f.user = user;
    f.db = stmt.db;
    f.action = "execute";
    f.verb = stmt.verb;
    f.errcode = errcode_;
    f.timestamp = reqTs_;
    f.duration = calcDuration(reqEndTs_, rspTs_);
    f.rowCount = rowCount_;
    f.warnings = warnings_;
    return std::make_shared<QueryEvent>(std::move(f), shared.settings.SlowQueryDuration);
  }

  size_t heldBytes() const override { return prepareID_.size(); }

 private:
  std::string prepareID_;
  sniffer::CaptureTime reqTs_;
  sniffer::CaptureTime reqEndTs_;
  sniffer::CaptureTime rspTs_ = sniffer::kZeroTime;
  std::string errcode_;
  uint64_t rowCount_ = 0;
  uint32_t warnings_ = 0;
};

}  // namespace

// QUERY: <query: [long string]><consistency>... ; the rest is not read.
reqOutcome procQuery(const cassaFrame& frame, CassaConnectionState&) {
  Cursor c(frame.body);
  auto text = c.LongString();
  if (!text) {
    log::Debugf("QUERY stream=%d not tracked: its query text cannot be read: %v", frame.stream, text.err());
    return {};
  }
  if (auto consistency = readConsistency(c); !consistency) {
    log::Debugln("consistency error", consistency.err());
    return {};
  }
  return {true, std::make_unique<dtQuery>(*text, frame.ts, frame.endTs)};
}

// PREPARE: exactly one [long string].
reqOutcome procPrepare(const cassaFrame& frame, CassaConnectionState& conn) {
  Cursor c(frame.body);
  auto [text, err] = c.LongString();
  if (err || c.remaining() != 0) {
    log::Debugf("PREPARE stream=%d not tracked: its body is not exactly one query text: %v", frame.stream,
                err ? err : errInvalidPayload());
    return {};
  }
  const Settings& s = conn.settings();
  auto st = std::make_unique<dtPrepare>();
  std::string buf(text);
  if (s.CaptureQueryFulltext) st->text_ = buf;  // before the digest rewrites the bytes
  digest::Result d = digest_cassa::CustomDigest(writable(buf), s.BaseDigestFlags);
  if (d.digest.empty()) return {};
  st->digest_ = std::string(d.digest);
  st->queryID_ = idOf(d.digest);
  st->verb_ = std::move(d.verb);
  st->truncated_ = d.truncated;
  st->tags_ = std::move(d.tags);
  applyCommentsToSample(s, st->text_, d.comments);
  st->reqTs_ = frame.ts;
  st->reqEndTs_ = frame.endTs;
  return {true, std::move(st)};
}

// EXECUTE: <id: [short bytes]>... ; the rest is not read.
reqOutcome procExecute(const cassaFrame& frame, CassaConnectionState&) {
  Cursor c(frame.body);
  auto id = c.String();
  if (!id) {
    log::Debugf("EXECUTE stream=%d not tracked: its prepared id cannot be read: %v", frame.stream, id.err());
    return {};
  }
  return {true, std::make_unique<dtExecute>(*id, frame.ts, frame.endTs)};
}

}  // namespace qx::cassa
