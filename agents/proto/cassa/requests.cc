// QUERY, PREPARE and EXECUTE (native protocol v4 sections 4.1.4 to 4.1.6):
// their request handlers and the pending states that become query events.
//
// The frequent states (QUERY and EXECUTE) are kept for reuse by the task that
// ends them, with the memory of their texts, and events come from the event
// pool: in steady state a request and its event allocate nothing.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/cassa/event_pool.h"
#include "agents/proto/cassa/handlers.h"
#include "agents/proto/cassa/primitives.h"
#include "core/credmask/credmask.h"
#include "core/digest/cassa/custom_digest.h"
#include "core/ident/ident.h"
#include "log/log.h"

namespace qx::cassa {
namespace {

void applyCommentsToSample(const Settings& s, std::string& text, const std::optional<std::string>& comments) {
  if (s.ApplyCommentsToSample) s.ApplyCommentsToSample(text, comments);
}

// The decimal form of an ERROR code, written into the event's own string.
void setErrcode(std::string& out, bool has, uint64_t code) {
  out.clear();
  if (!has) return;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, code);
  out.assign(buf, static_cast<size_t>(r.ptr - buf));
}

// What a tracked request keeps from its request to its response, and puts
// into its event.
struct exchange {
  sniffer::CaptureTime reqTs = sniffer::kZeroTime;
  sniffer::CaptureTime reqEndTs = sniffer::kZeroTime;  // the request's completion: the latency starts there
  sniffer::CaptureTime rspTs = sniffer::kZeroTime;
  bool hasError = false;
  uint64_t code = 0;
  uint64_t rowCount = 0;
  uint32_t warnings = 0;

  void start(sniffer::CaptureTime ts, sniffer::CaptureTime endTs) {
    *this = {};
    reqTs = ts;
    reqEndTs = endTs;
  }
  bool started() const { return !sniffer::IsZeroTime(reqTs); }
  void answer(const dtResult& r) {
    rspTs = r.ts;
    rowCount = r.rowCount;
    warnings = r.warnings;
  }
  void answer(const dtError& e) {
    rspTs = e.ts;
    hasError = true;
    code = e.code;
  }
  // The answer to a QUERY or EXECUTE (kind names it in the log): a RESULT or
  // an ERROR; the event goes at once. A Set_keyspace result changes the
  // connection's keyspace; a Rows result's keyspace goes to *rowsDb when
  // given.
  procResponseAction answer(const rspValue& rsp, CassaConnectionState& conn, const char* kind,
                            std::string* rowsDb) {
    if (const auto* r = std::get_if<dtResult>(&rsp)) {
      answer(*r);
      if (r->kind == resultType::Set_keyspace) conn.db = r->db;
      if (r->kind == resultType::Rows && rowsDb != nullptr) *rowsDb = r->db;
    } else if (const auto* e = std::get_if<dtError>(&rsp)) {
      answer(*e);
    } else {
      log::Debugf("!!!! processResponse %s unexpected type %T: %#v", kind, TypeArg(rsp), ValueArg(rsp));
    }
    return procResponseAction::emitNow;
  }
  // The event's error code, capture time, latency, rows and warnings.
  void fill(QueryEventFields& f) const {
    setErrcode(f.errcode, hasError, code);
    f.timestamp = reqTs;
    f.duration = calcDuration(reqEndTs, rspTs);
    f.rowCount = rowCount;
    f.warnings = warnings;
  }
};

std::span<uint8_t> writable(std::string& s) {
  return std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size());
}

// Query ids of recent digests, per task: most events repeat a few statement
// shapes, and a lookup costs less than the MD5 of the digest.
class IdCache {
 public:
  uint64_t Of(std::string_view digest) {
    if (digest.size() > kMaxKey) return compute(digest);
    Entry& e = entries_[slotOf(digest)];
    if (e.used && e.key == digest) return e.id;
    e.key.assign(digest);
    e.id = compute(digest);
    e.used = true;
    return e.id;
  }

 private:
  static constexpr unsigned kSlotBits = 10;
  static constexpr size_t kEntries = size_t{1} << kSlotBits;
  static constexpr size_t kMaxKey = 512;
  struct Entry {
    std::string key;
    uint64_t id = 0;
    bool used = false;
  };
  // A digest's entry: its bytes 8 at a time, mixed by multiplication (the
  // key comparison settles collisions, which only cost a recomputation).
  static size_t slotOf(std::string_view d) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = d.size() * kMul;
    size_t i = 0;
    for (; i + 8 <= d.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, d.data() + i, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    if (i < d.size()) {
      uint64_t w = 0;
      std::memcpy(&w, d.data() + i, d.size() - i);
      h = (h ^ w) * kMul;
    }
    return static_cast<size_t>((h * kMul) >> (64 - kSlotBits));
  }
  static uint64_t compute(std::string_view d) {
    return ident::IDFromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  }
  std::array<Entry, kEntries> entries_;
};

uint64_t idOf(std::string_view digest) {
  thread_local IdCache cache;
  return cache.Of(digest);
}

// The digest turns '...' literals into ? but keeps $$...$$ literals as they
// are, and those can be the password of CREATE/ALTER ROLE/USER. Such a
// password is masked before the query id is taken, so that neither the
// digest sent away nor the id (a hash of it) carries it, and a password
// change does not make a new family. Texts without $$ are not touched.
void maskDigestPasswords(digest::Result& d) {
  if (d.digest.find("$$") == std::string_view::npos) return;
  thread_local std::string masked;
  masked = credmask::MaskCredentials(d.digest);
  d.digest = masked;
}

// The most bytes of a query text that a digest reads (digest.h): a text cut
// to this length has the same digest, verb, tags and truncation flag.
size_t digestReads() {
  const int64_t max = std::clamp<int64_t>(digest::maxDigestLen, 0, digest::kMaxDigestLenUnlimited);
  return static_cast<size_t>(max) + 63;
}

// The query text of a QUERY or PREPARE body, a [long string]. When only a
// prefix of a compressed body was decompressed (frame.fullLen), the text may
// be cut: *cut is then set and the view holds its first bytes; its declared
// length must still fit in the whole body. *end is where the text ends in
// the whole body. A negative length is an invalid value (a [long string] has
// no null form), not a text cut short.
rt::Result<std::string_view> queryText(const cassaFrame& frame, bool* cut, size_t* end) {
  Cursor c(frame.body);
  auto n = c.Int();
  if (!n) return n.err();
  if (*n < 0) return errInvalidPayload();
  const size_t len = static_cast<size_t>(*n);
  *end = 4 + len;
  *cut = false;
  if (len <= c.remaining()) return Cursor::AsView(c.rest().first(len));
  if (frame.fullLen > frame.body.size() && len <= frame.fullLen - 4) {
    *cut = true;
    return Cursor::AsView(c.rest());
  }
  return rt::ErrEOF();
}

// The task's buffer that query texts are digested in (the digest rewrites it).
std::string& digestBuffer() {
  thread_local std::string buf;
  if (buf.capacity() > (1u << 20)) std::string().swap(buf);
  return buf;
}

// Pooled pending states: each kind keeps up to kFreeStates per task.
constexpr size_t kFreeStates = 256;
// Text memory a pooled state keeps for its next request.
constexpr size_t kKeepStateText = 4096;

template <class T>
class Pooled : public pendingState {
 public:
  static T* Make() {
    auto& f = freeList();
    if (f.items.empty()) return new T();
    T* t = f.items.back();
    f.items.pop_back();
    return t;
  }
  void recycle() final {
    T* self = static_cast<T*>(this);
    self->clear();
    auto& f = freeList();
    if (f.items.size() < kFreeStates) {
      f.items.push_back(self);
    } else {
      delete self;
    }
  }

 private:
  struct FreeList {
    std::vector<T*> items;
    ~FreeList() {
      for (T* t : items) delete t;
    }
  };
  static FreeList& freeList() {
    thread_local FreeList f;
    return f;
  }
};

void keepShort(std::string& s) { ClearKeeping(s, kKeepStateText); }

// Pending state of a QUERY; its text is digested only when the event is built.
class dtQuery final : public Pooled<dtQuery> {
 public:
  void set(std::string_view text, sniffer::CaptureTime reqTs, sniffer::CaptureTime reqEndTs) {
    text_.assign(text);
    x_.start(reqTs, reqEndTs);
  }
  void clear() {
    keepShort(text_);
    keepShort(db_);
    x_ = {};
  }

  procResponseAction processResponse(const rspValue& rsp, CassaConnectionState& conn) override {
    return x_.answer(rsp, conn, "dtQuery", &db_);
  }

  query::QueryEventPtr getQueryEvent(const CassaConnectionState& conn) override {
    if (!x_.started()) return nullptr;
    const Settings& s = conn.settings();
    // The digest rewrites the bytes it is given: it works on a copy, of no
    // more than it reads.
    std::string& buf = digestBuffer();
    buf.assign(text_, 0, std::min(text_.size(), digestReads()));
    digest::Result d = digest_cassa::CustomDigest(writable(buf), s.BaseDigestFlags);
    if (d.digest.empty()) return nullptr;
    maskDigestPasswords(d);
    QueryEvent* e = EventPool::Acquire();
    QueryEventFields& f = EventPool::Fields(e);
    // The event takes the text as received; the state gets the event's
    // emptied buffer for its next request.
    if (s.CaptureQueryFulltext) f.text.swap(text_);
    f.query = idOf(d.digest);
    applyCommentsToSample(s, f.text, d.comments);
    f.conn = conn.texts();
    f.db.assign(db_.empty() ? conn.db : db_);
    f.action = EventAction::kQuery;
    f.verb = std::move(d.verb);
    f.digest.assign(d.digest);
    x_.fill(f);
    f.tags = std::move(d.tags);
    f.truncated = d.truncated;
    return EventPool::Publish(e, s.SlowQueryDuration);
  }

  size_t heldBytes() const override { return text_.size(); }

 private:
  std::string text_;
  std::string db_;
  exchange x_;
};

// Pending state of a PREPARE; digested when the request arrives, registered
// when a Prepared result answers it.
class dtPrepare final : public pendingState {
 public:
  procResponseAction processResponse(const rspValue& rsp, CassaConnectionState& conn) override {
    if (const auto* r = std::get_if<dtResult>(&rsp)) {
      if (r->kind == resultType::Prepared) {
        x_.rspTs = r->ts;
        const prepStmt stmt{queryID_, verb_, std::string(r->db.empty() ? std::string_view(conn.db) : r->db)};
        // EXECUTEs of other connections that asked for the id before it was
        // registered here are reported now (handlers on several tasks: the
        // asynchronous capture modes, and a live capture in lanes).
        for (auto& report : conn.registry().Put(r->prepareID, stmt, conn.progress())) report(stmt, conn);
      } else {
        log::Debugf("!!!! dtPrepare processResponse kind=%v", r->kind);
      }
    } else if (const auto* e = std::get_if<dtError>(&rsp)) {
      x_.answer(*e);
      log::Debugln("!!!! dtPrepare processResponse dtError", ValueArg(rsp));
    } else {
      log::Debugf("!!!! dtPrepare processResponse unexpected type %T: %#v", TypeArg(rsp), ValueArg(rsp));
    }
    return procResponseAction::emitNow;
  }

  query::QueryEventPtr getQueryEvent(const CassaConnectionState& conn) override {
    if (!x_.started() || queryID_ == 0) return nullptr;
    QueryEvent* e = EventPool::Acquire();
    QueryEventFields& f = EventPool::Fields(e);
    f.query = queryID_;
    f.conn = conn.texts();
    f.db.assign(conn.db);
    f.action = EventAction::kPrepare;
    f.verb.assign(verb_);
    f.text.assign(text_);
    f.digest.assign(digest_);
    x_.fill(f);  // a Prepared result carries no rows or warnings
    f.tags = tags_;
    f.truncated = truncated_;
    return EventPool::Publish(e, conn.settings().SlowQueryDuration);
  }

  size_t heldBytes() const override { return text_.size() + digest_.size(); }

  std::string text_;
  std::string digest_;
  std::string verb_;
  uint64_t queryID_ = 0;
  std::vector<digest::Tag> tags_;
  bool truncated_ = false;
  exchange x_;
};

// A few bytes kept in place, more on the heap: a prepared id (16 bytes of
// MD5 from Cassandra) is copied without the string machinery.
class shortBytes {
 public:
  void assign(std::string_view v) {
    len_ = v.size();
    if (len_ <= kInPlace) {
      std::memcpy(inPlace_, v.data(), len_);
    } else {
      long_.assign(v);
    }
  }
  std::string_view view() const { return len_ <= kInPlace ? std::string_view(inPlace_, len_) : long_; }
  size_t size() const { return len_; }
  void clear() {
    keepShort(long_);
    len_ = 0;
  }

 private:
  static constexpr size_t kInPlace = 32;
  char inPlace_[kInPlace];
  size_t len_ = 0;
  std::string long_;
};

// Pending state of an EXECUTE; its identity comes from the registry when the
// event is built.
class dtExecute final : public Pooled<dtExecute> {
 public:
  void set(std::string_view id, sniffer::CaptureTime reqTs, sniffer::CaptureTime reqEndTs) {
    prepareID_.assign(id);
    x_.start(reqTs, reqEndTs);
  }
  void clear() {
    prepareID_.clear();
    x_ = {};
  }

  procResponseAction processResponse(const rspValue& rsp, CassaConnectionState& conn) override {
    return x_.answer(rsp, conn, "dtExecute", nullptr);
  }

  query::QueryEventPtr getQueryEvent(const CassaConnectionState& conn) override {
    if (!x_.started()) return nullptr;
    QueryEvent* e = EventPool::Acquire();
    QueryEventFields& f = EventPool::Fields(e);
    // The event shares the statement's texts (the task's copy of the
    // registry's entry) rather than copying them.
    if (const std::shared_ptr<const StatementTexts>* stmt = conn.sharedStatement(prepareID_.view())) {
      f.query = (*stmt)->queryID;
      f.stmt = *stmt;
    } else if (!conn.concurrent() || !waitForStatement(f, conn)) {
      EventPool::Discard(e);
      return nullptr;
    }
    fill(f, conn.texts(), x_);
    return EventPool::Publish(e, conn.settings().SlowQueryDuration);
  }

  size_t heldBytes() const override { return prepareID_.size(); }

 private:
  static void fill(QueryEventFields& f, const std::shared_ptr<const ConnectionTexts>& conn, const exchange& x) {
    f.conn = conn;
    f.action = EventAction::kExecute;
    x.fill(f);
  }
  static void fromStatement(QueryEventFields& f, const prepStmt& s) {
    f.query = s.queryID;
    f.verb.assign(s.verb);
    f.db.assign(s.db);
  }

  // The PREPARE may have been answered earlier in capture time on a
  // connection whose task has not got there yet: wait for it, briefly. The
  // wait keeps what the event needs; the registration reports it. True when
  // the statement was registered meanwhile (f then has it).
  [[gnu::noinline]] bool waitForStatement(QueryEventFields& f, const CassaConnectionState& conn) {
    Waiting w{conn.shared(), conn.texts(), x_};
    std::optional<prepStmt> stmt = conn.registry().GetOrWait(
        prepareID_.view(), std::max(x_.reqEndTs, x_.rspTs), conn.progress(),
        [w](const prepStmt& s, CassaConnectionState& registering) {
          registering.sendTo(w.shared->Events, w.event(s));
        });
    if (!stmt) return false;
    fromStatement(f, *stmt);
    return true;
  }

  // An EXECUTE that waits for its statement (handlers on several tasks: the
  // asynchronous capture modes, and a live capture in lanes).
  struct Waiting {
    std::shared_ptr<const Shared> shared;
    std::shared_ptr<const ConnectionTexts> conn;  // origin and user
    exchange x;

    query::QueryEventPtr event(const prepStmt& s) const {
      QueryEvent* e = EventPool::Acquire();
      QueryEventFields& f = EventPool::Fields(e);
      fromStatement(f, s);
      fill(f, conn, x);
      return EventPool::Publish(e, shared->settings.SlowQueryDuration);
    }
  };

  shortBytes prepareID_;
  exchange x_;
};

}  // namespace

// QUERY: <query: [long string]><consistency>... ; the rest is not read.
reqOutcome procQuery(const cassaFrame& frame, CassaConnectionState&) {
  bool cut = false;
  size_t end = 0;
  auto text = queryText(frame, &cut, &end);
  if (!text) {
    log::Debugf("QUERY stream=%d not tracked: its query text cannot be read: %v", frame.stream, text.err());
    return {};
  }
  // The [consistency] after the text; beyond a decompressed prefix only its
  // place in the whole body can be checked.
  if (!cut) {
    Cursor c(frame.body.subspan(end));
    if (auto consistency = readConsistency(c); !consistency) {
      log::Debugln("consistency error", consistency.err());
      return {};
    }
  } else if (frame.fullLen - end < 2) {
    log::Debugln("consistency error", rt::ErrEOF());
    return {};
  }
  dtQuery* st = dtQuery::Make();
  // Of a cut text only what the digest reads is kept.
  st->set(cut ? text->substr(0, std::min(text->size(), digestReads())) : *text, frame.ts, frame.endTs);
  return {true, PendingPtr(st)};
}

// PREPARE: exactly one [long string].
reqOutcome procPrepare(const cassaFrame& frame, CassaConnectionState& conn) {
  bool cut = false;
  size_t end = 0;
  auto [text, err] = queryText(frame, &cut, &end);
  const size_t whole = std::max(frame.fullLen, frame.body.size());
  if (err || end != whole) {
    log::Debugf("PREPARE stream=%d not tracked: its body is not exactly one query text: %v", frame.stream,
                err ? err : errInvalidPayload());
    return {};
  }
  const Settings& s = conn.settings();
  auto st = std::make_unique<dtPrepare>();
  std::string buf(text.substr(0, s.CaptureQueryFulltext ? text.size() : std::min(text.size(), digestReads())));
  if (s.CaptureQueryFulltext) st->text_ = buf;  // before the digest rewrites the bytes
  digest::Result d = digest_cassa::CustomDigest(writable(buf), s.BaseDigestFlags);
  if (d.digest.empty()) return {};
  maskDigestPasswords(d);
  st->digest_ = std::string(d.digest);
  st->queryID_ = idOf(d.digest);
  st->verb_ = std::move(d.verb);
  st->truncated_ = d.truncated;
  st->tags_ = std::move(d.tags);
  applyCommentsToSample(s, st->text_, d.comments);
  st->x_.start(frame.ts, frame.endTs);
  return {true, PendingPtr(st.release())};
}

// EXECUTE: <id: [short bytes]>... ; the rest is not read.
reqOutcome procExecute(const cassaFrame& frame, CassaConnectionState&) {
  Cursor c(frame.body);
  std::string_view id;
  if (!c.StringTo(id)) {
    log::Debugf("EXECUTE stream=%d not tracked: its prepared id cannot be read: %v", frame.stream, rt::ErrEOF());
    return {};
  }
  dtExecute* st = dtExecute::Make();
  st->set(id, frame.ts, frame.endTs);
  return {true, PendingPtr(st)};
}

}  // namespace qx::cassa
