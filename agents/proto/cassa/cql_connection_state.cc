#include "agents/proto/cassa/cql_connection_state.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/cassa/pending_budget.h"
#include "agents/proto/cassa/plain_frame.h"
#include "agents/proto/cassa/primitives.h"
#include "log/log.h"

namespace qx::cassa {
namespace {

// An offset as Go prints the struct: %v "{0 5}", %#v with its field names.
gofmt::Arg offsetArg(const sniffer::Offset& o) {
  return gofmt::Arg::Struct("sniffer.Offset", {{"packetIx", gofmt::ToArg(o.packetIx)},
                                               {"packetOffset", gofmt::ToArg(o.packetOffset)}});
}

}  // namespace

namespace {

// The process's budget of pending bytes, taken by each task in chunks
// (pending_budget.h); never destroyed: tasks may end during the exit.
constexpr size_t kPendingCreditChunk = 64 << 10;
ChunkedBudget& processPending() {
  static auto* b = new ChunkedBudget(kProcessPendingBudgetBytes, kPendingCreditChunk);
  return *b;
}

ChunkedBudget::Credit& taskCredit() {
  thread_local ChunkedBudget::Credit c(processPending());
  return c;
}

[[gnu::always_inline]] inline bool budgetFits(size_t charge) { return taskCredit().Fits(charge); }
[[gnu::always_inline]] inline bool budgetTake(size_t charge) { return taskCredit().Take(charge); }
[[gnu::always_inline]] inline void budgetGive(size_t bytes) { taskCredit().Give(bytes); }

}  // namespace

size_t ProcessPendingBytes() { return processPending().Charged(); }

StatementCopy& TaskStatement(std::string_view id) {
  // A prepared id is mostly a hash already (16 bytes of MD5 from Cassandra):
  // its first bytes pick the entry.
  constexpr size_t kEntries = 64;
  thread_local std::array<StatementCopy, kEntries> kept;
  uint64_t h = 0;
  std::memcpy(&h, id.data(), std::min(id.size(), sizeof h));
  h ^= id.size();
  return kept[(h * 0x9E3779B97F4A7C15ull) >> 58];
}


CassaConnectionState::CassaConnectionState(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {
  // With texts not captured, a QUERY or PREPARE needs no more of its text
  // than the digest reads; a longer compressed body is decompressed only so
  // far.
  if (!shared_->settings.CaptureQueryFulltext) {
    const int64_t max = std::clamp<int64_t>(digest::maxDigestLen, 0, digest::kMaxDigestLenUnlimited);
    needs_.queryText = 4 + static_cast<size_t>(max) + 63 + 2;
  }
}

[[gnu::always_inline]] inline void CassaConnectionState::discharge(size_t bytes) {
  pendingBytes_ -= bytes;
  budgetGive(bytes);
}

CassaConnectionState::~CassaConnectionState() {
  discharge(pendingBytes_);
  pendingEvents_.forEach([](uint16_t, pendingEntry& e) { e.owned().reset(); });
}

// With a reader: read request frames from the saved request offset. Without
// one: the reassembly dropped the stored request bytes, so the saved offset
// is void; pending requests stay.
bool CassaConnectionState::OnRequest(sniffer::CaptureTime, sniffer::TcpReader* reader) {
  // The DEBUG lines' state: 0 until a request gave the connection its origin.
  const int state = origin().empty() ? 0 : 1;
  if (origin().empty() && reader != nullptr) setOrigin(reader->GetOrigin());
  if (log::Enabled(log::DEBUG)) {
    if (state == 0) {
      log::Debugf("{%s} #### OnRequest state %d ofs=%v INIT->RESET reader=%t", origin(), state, offsetArg(reqOffset_),
                  reader != nullptr);
    } else {
      log::Debugf("{%s} #### OnRequest state %d ofs=%v reader=%t", origin(), state, offsetArg(reqOffset_),
                  reader != nullptr);
    }
  }
  if (reader == nullptr) {
    // Stored bytes were dropped: where frames resume is unknown.
    log::Debugf("$$$$ OnRequest sniffer signals incomplete payload; reset");
    reqOffset_.Reset();
    reqLost_.Search();
    return true;
  }
  return processLoop(*reader, reqOffset_, true);
}

// With a reader: read response frames from the saved response offset.
// Without one: the stored response bytes were dropped or a flush of both
// directions ends; every pending request is reported now.
bool CassaConnectionState::OnResponse(sniffer::CaptureTime, sniffer::TcpReader* reader) {
  if (log::Enabled(log::DEBUG)) {
    log::Debugf("{%s} #### OnResponse state %d ofs=%v reader=%t", origin(), origin().empty() ? 0 : 1, offsetArg(rspOffset_),
                reader != nullptr);
  }
  if (reader == nullptr) {
    // A flush ends: the response bytes were offered to the end (a frame they
    // did not complete was given up, and what is still to come of it will be
    // passed over).
    log::Debugf("$$$$ OnResponse sniffer signals incomplete payload; reset");
    rspOffset_.Reset();
    sendEvents();
    return true;
  }
  return processLoop(*reader, rspOffset_, false);
}

// Handles whole frames until the stored bytes run out. A partial frame keeps
// its bytes stored (answer false, offset saved); the end of the data or a
// frame that cannot be read drops everything stored (answer true). A frame
// that runs into a hole is dropped, and reading resumes at the next frame
// start after it.
bool CassaConnectionState::processLoop(sniffer::TcpReader& reader, sniffer::Offset& ofs, bool isRequest) {
  lostBytes& lost = isRequest ? reqLost_ : rspLost_;
  int frames = 0;
  rt::Error err;
  bool incomplete = false;  // the loop ended on an incomplete frame (rt::ErrEOF())
  DecoderCounters& counters = Counters();
  try {
    reader.Load(ofs);
    // The server took in requests the capture may have lost (no later
    // request bytes show the gap yet): their stream ids are unknown.
    if (!isRequest && reader.TakePeerLoss()) ++reqLost_.unknownLosses;
    if (reader.TakeUnknownStart()) {
      // The direction starts mid-stream: its first frame is searched for.
      log::Debugf("{%s} req=%v the stream starts mid-conversation; searching for a frame start", origin(), isRequest);
      lost.Search();
      lost.start = true;
    }
    bool resume = lost.skip > 0 || lost.resync;  // bytes were lost before the position
    // Every field of a frame read is set anew: one frame serves the loop.
    cassaFrame frame;
    for (;;) {
      if (resume) {
        if (!passLost(reader, lost, isRequest)) return keepUnread(reader, ofs);
        resume = false;
      }
      const opcodeDesc* desc = nullptr;
      rt::Error frameErr;
      const FrameStatus status =
          readNextFrame(reader, compressAlgo_, isRequest, bufs_, frame, needs_, desc, frameErr);
      if (status == FrameStatus::kIncomplete || status == FrameStatus::kEnd) {
        if (reader.HoleAfterRun() > 0) {
          lostToHole(reader, lost, isRequest);
          resume = true;
          continue;
        }
        if (status == FrameStatus::kIncomplete && reader.HasBytes(1)) {
          if (!reader.Final()) return keepUnread(reader, ofs);
          giveUp(reader, lost, isRequest);
        }
        incomplete = true;
        break;
      }
      if (status == FrameStatus::kFailure) {
        Counters().corrupt_frames.Add();
        corrupt(reader, lost, isRequest);
        resume = true;
        continue;
      }
      ++frames;
      counters.frames.Add();
      version_ = frame.version;
      if (isRequest) {
        handleRequest(frame, *desc);
      } else {
        handleResponse(frame, *desc);
      }
      log::Debugf("{%s} got request=%v %s streamId=%d bodyLen=%d", origin(), isRequest, frame.opcode, frame.stream,
                  frame.body.size());
    }
  } catch (const std::exception& e) {
    err = RecoverFrameFault(e);
  }
  if (log::Enabled(log::DEBUG)) {
    log::Debugf("{%s} req=%v consumed packets containing %d msg; %d bytes left: %v", origin(), isRequest, frames,
                reader.RemainingBytes(), incomplete ? rt::ErrEOF() : err);
  }
  ofs.Reset();
  reader.Clear();
  bufs_.Shrink();
  return true;
}

[[gnu::noinline]] bool CassaConnectionState::keepUnread(sniffer::TcpReader& reader, sniffer::Offset& ofs) {
  bufs_.Shrink();
  if (reader.RemainingBytes() == 0 && reader.HoleAfterRun() == 0) {
    ofs.Reset();
    reader.Clear();
    return true;
  }
  ofs = reader.TrimAndSave();
  if (log::Enabled(log::DEBUG)) log::Debugf("##### setting new offset %#v", offsetArg(ofs));
  return false;
}

[[gnu::noinline]] void CassaConnectionState::lostToHole(sniffer::TcpReader& reader, lostBytes& lost, bool isRequest) {
  const uint32_t before = reader.RemainingBytes();
  frameHeader h;
  const bool known = PeekHeader(reader, isRequest, h);
  const uint32_t hole = reader.HoleAfterRun();
  reader.SkipPastHole();
  if (before > 0) Counters().frames_lost_to_holes.Add();
  if (!known) {
    // The hole cut the header: where the next frame starts is unknown.
    log::Debugf("{%s} req=%v a frame header was lost in a hole of %d bytes", origin(), isRequest, hole);
    lost.Search();
    return;
  }
  log::Debugf("{%s} req=%v frame %s streamId=%d bodyLen=%d lost in a hole of %d bytes", origin(), isRequest,
              static_cast<opcodeType>(h.opcode), h.stream, h.length, hole);
  endLostFrame(h, before, hole, lost);
}

void CassaConnectionState::endLostFrame(const frameHeader& h, uint32_t have, uint32_t hole, lostBytes& lost) {
  // What was pending on its stream id is ended as a frame on it would end
  // it: a request whose response is lost is reported without it.
  sendEvent(h.stream);
  const uint64_t toNext = kFrameHeaderLen + uint64_t{h.length} - have;
  if (toNext >= hole) {
    lost.skip = static_cast<uint32_t>(toNext - hole);
  } else {
    lost.Search();  // the next header was in the hole too
  }
}

[[gnu::noinline]] void CassaConnectionState::giveUp(sniffer::TcpReader& reader, lostBytes& lost, bool isRequest) {
  const uint32_t have = reader.RemainingBytes();
  frameHeader h;
  const bool known = PeekHeader(reader, isRequest, h);
  Counters().frames_lost_to_holes.Add();
  reader.Skip(have);
  if (!known) {
    log::Debugf("{%s} req=%v %d bytes of an unfinished frame header given up", origin(), isRequest, have);
    lost.Search();
    return;
  }
  log::Debugf("{%s} req=%v unfinished frame %s streamId=%d bodyLen=%d given up after %d bytes", origin(), isRequest,
              static_cast<opcodeType>(h.opcode), h.stream, h.length, have);
  endLostFrame(h, have, 0, lost);
}

[[gnu::noinline]] void CassaConnectionState::corrupt(sniffer::TcpReader& reader, lostBytes& lost, bool isRequest) {
  frameHeader h;
  if (PeekHeader(reader, isRequest, h)) {
    // The header reads and says where the next frame starts; what was
    // pending on its stream id ends as a frame on it would end it.
    log::Debugf("{%s} req=%v frame %s streamId=%d bodyLen=%d does not read; passed over", origin(), isRequest,
                static_cast<opcodeType>(h.opcode), h.stream, h.length);
    sendEvent(h.stream);
    lost.skip = kFrameHeaderLen + h.length;
    return;
  }
  log::Debugf("{%s} req=%v a frame header does not read; searching for the next frame start", origin(), isRequest);
  reader.Skip(1);
  lost.Search();
}

[[gnu::noinline]] bool CassaConnectionState::passLost(sniffer::TcpReader& reader, lostBytes& lost, bool isRequest) {
  while (lost.skip > 0) {
    const uint32_t readable = reader.RemainingBytes();
    if (readable > 0) {
      const uint32_t n = std::min(readable, lost.skip);
      reader.Skip(n);
      lost.skip -= n;
      continue;
    }
    const uint32_t hole = reader.HoleAfterRun();
    if (hole == 0) return false;
    reader.SkipPastHole();
    if (hole <= lost.skip) {
      lost.skip -= hole;
    } else {
      lost.skip = 0;
      lost.resync = true;  // the next header was in the hole
    }
  }
  return !lost.resync || resynchronise(reader, lost, isRequest);
}

// The next frame starts at the first position that reads as a frame header
// whose length leads to another header, or exactly to the end of the bytes
// at hand (a sender's segment ends with a whole message, also where a hole
// follows). Every candidate in the bytes at hand is tried before the search
// waits on the first one that bytes still to come may confirm: a false
// header claiming a long body does not hold back the frames behind it. A
// candidate that a hole cuts off before it can be confirmed is passed over,
// and so is one still unconfirmed when the offer may not wait (it stays
// searching in what comes next).
[[gnu::noinline]] bool CassaConnectionState::resynchronise(sniffer::TcpReader& reader, lostBytes& lost, bool isRequest) {
  for (;;) {
    uint32_t readable = reader.RemainingBytes();
    const bool holeAfter = reader.HoleAfterRun() > 0;
    const bool mayWait = !holeAfter && !reader.Final();
    std::optional<sniffer::Offset> waitAt;
    for (; readable >= kFrameHeaderLen; --readable) {
      frameHeader h;
      if (PeekFrameStart(reader, isRequest, version_, h)) {
        const uint64_t next = kFrameHeaderLen + uint64_t{h.length};
        bool confirmed = next == readable;
        if (next + kFrameHeaderLen <= readable) {
          const sniffer::Offset at = reader.Position();
          frameHeader after;
          reader.Skip(next);
          confirmed = PeekFrameStart(reader, isRequest, version_, after);
          reader.Load(at);
        } else if (!confirmed && mayWait && !waitAt) {
          waitAt = reader.Position();  // the bytes that confirm it or not are still to come
        }
        if (confirmed) {
          lost.resync = false;
          if (!lost.start) Counters().resyncs.Add();
          lost.start = false;
          log::Debugf("{%s} req=%v frames resume at %s streamId=%d", origin(), isRequest,
                      static_cast<opcodeType>(h.opcode), h.stream);
          return true;
        }
      }
      reader.Skip(1);
    }
    if (waitAt) {
      reader.Load(*waitAt);
      return false;
    }
    // Too few bytes left for a header: wait for more, or pass the hole.
    if (!holeAfter || !reader.SkipPastHole()) {
      if (reader.Final()) reader.Skip(reader.RemainingBytes());
      return false;
    }
  }
}

// A request first ends whatever was pending on its stream id, then is
// tracked when its handler asks for it.
void CassaConnectionState::handleRequest(const cassaFrame& frame, const opcodeDesc& desc) {
  if (pendingEntry* entry = pendingEvents_.find(frame.stream)) endEntry(frame.stream, entry, false);
  if (untracked_ != nullptr) std::erase(*untracked_, frame.stream);
  reqOutcome o = desc.procReq != nullptr ? desc.procReq(frame, *this) : reqOutcome{};
  if (!o.track) {
    awaitUntracked(frame.stream);
    return;
  }
  log::Debugln(">>>>> ADDING STREAM", frame.stream, "with a", frame.opcode, "(request)");
  track(frame.stream, std::move(o.state));
}

// The answer of a request that is not tracked (a REGISTER, a BATCH) finds no
// entry, like a response whose request was lost; the stream ids of the last
// few such requests tell the two apart.
void CassaConnectionState::awaitUntracked(uint16_t stream) {
  if (untracked_ == nullptr) untracked_ = std::make_unique<std::vector<uint16_t>>();
  if (untracked_->size() >= kUntrackedKept) untracked_->erase(untracked_->begin());
  untracked_->push_back(stream);
}

bool CassaConnectionState::answersUntracked(uint16_t stream) {
  if (untracked_ == nullptr) return false;
  auto it = std::find(untracked_->begin(), untracked_->end(), stream);
  if (it == untracked_->end()) return false;
  untracked_->erase(it);
  return true;
}

inline void CassaConnectionState::admit(uint16_t stream, PendingPtr state, size_t charge) {
  bool added = false;
  pendingEntry& e = pendingEvents_.findOrAdd(stream, &added);
  // An entry still on the stream id is replaced: its state ends.
  if (!added) e.owned().reset();
  e = pendingEntry{state.release(), charge, ++admitted_, reqLost_.unknownLosses, rspLost_.unknownLosses};
}

void CassaConnectionState::track(uint16_t stream, PendingPtr state) {
  const size_t charge = kPendingEntryCharge + (state ? state->heldBytes() : 0);
  // Within the connection's budget and the task's credit (the common case):
  // kept at once.
  ChunkedBudget::Credit& credit = taskCredit();
  if (pendingBytes_ + charge <= kPendingBudgetBytes && credit.credit() >= charge && credit.Take(charge)) {
    pendingBytes_ += charge;
    admit(stream, std::move(state), charge);
    return;
  }
  if (!pendingEvents_.empty() && pendingBytes_ + charge > kPendingBudgetBytes) {
    Counters().budget_flushes.Add();
    log::Debugf("pending requests hold %d bytes, over the budget of %d; flushing %d", pendingBytes_,
                kPendingBudgetBytes, pendingEvents_.size());
    sendEvents();
  }
  if (charge <= kPendingBudgetBytes && !budgetFits(charge)) reportOldest(charge);
  if (charge > kPendingBudgetBytes || !budgetTake(charge)) {
    // Never kept: reported now, without its response.
    reportNow(stream, std::move(state));
    return;
  }
  pendingBytes_ += charge;
  admit(stream, std::move(state), charge);
}

void CassaConnectionState::reportNow(uint16_t stream, PendingPtr state) {
  Counters().budget_reports.Add();
  log::Debugf("request on stream %d holds %d bytes, beyond what pending requests may hold; reported at once",
              stream, kPendingEntryCharge + (state ? state->heldBytes() : 0));
  if (state == nullptr) return;
  if (query::QueryEventPtr evt = state->getQueryEvent(*this)) {
    send(std::move(evt));
    Counters().unanswered_requests.Add();
  }
}

void CassaConnectionState::reportOldest(size_t need) {
  thread_local std::vector<std::pair<uint64_t, uint16_t>> order;
  order.clear();
  pendingEvents_.forEach([](uint16_t stream, pendingEntry& e) { order.emplace_back(e.seq, stream); });
  std::sort(order.begin(), order.end());
  for (const auto& [seq, stream] : order) {
    if (budgetFits(need)) break;
    Counters().process_budget_reports.Add();
    log::Debugf("pending requests of all connections hold %d bytes, over the budget of %d; reporting stream %d",
                ProcessPendingBytes(), kProcessPendingBudgetBytes, stream);
    sendEvent(stream);
  }
  order.clear();
}

// A response goes to the pending state of its stream id, which says whether
// the request's event is sent now or the entry just goes.
void CassaConnectionState::handleResponse(const cassaFrame& frame, const opcodeDesc& desc) {
  pendingEntry* entry = pendingEvents_.find(frame.stream);
  if (entry == nullptr) {
    Counters().unmatched_responses.Add();
    // A server's EVENT answers nothing.
    if (frame.opcode != opcodeType::EVENT && !answersUntracked(frame.stream)) Counters().orphan_responses.Add();
    log::Debugln("!!! response", frame.stream, "does not match a request; len pendingEvents =",
                 pendingEvents_.size());
    return;
  }
  if (entry->reqLosses != reqLost_.unknownLosses && entry->rspLosses != rspLost_.unknownLosses) {
    // Since the request was admitted, frames of both directions may have
    // been lost whole: its answer, and a later request on its stream id
    // whose answer this may be. It is reported without a response rather
    // than paired on a guess.
    Counters().unmatched_responses.Add();
    Counters().ambiguous_responses.Add();
    log::Debugln("!!! response", frame.stream, "may answer a request lost since; its pending request is reported without it");
    sendEvent(frame.stream);
    return;
  }
  if (desc.procRsp == nullptr) {
    log::Debugln("!!! procRsp not avail for", frame.opcode, "->", frame.opcode, "for stream", frame.stream);
    return;
  }
  if (entry->state == nullptr) {
    dropEntry(entry);
    return;
  }
  // Handling the response changes no entry of the table: entry stays valid.
  rspValue rsp = desc.procRsp(frame);
  procResponseAction action = entry->state->processResponse(rsp, *this);
  if (action == procResponseAction::emitNow) {
    log::Debugln("!!! procRsp", frame.opcode, "caused a sendEvent for stream", frame.stream);
    endEntry(frame.stream, entry, true);
  } else {
    log::Debugln("!!! procRsp", frame.opcode, "remove request for stream", frame.stream);
    dropEntry(entry);
  }
}

void CassaConnectionState::dropEntry(pendingEntry* entry) {
  const size_t charge = entry->charge;
  PendingPtr state = entry->owned();
  pendingEvents_.erase(entry);
  discharge(charge);
}

// Ends the entry of one stream id, sending its event if it makes one; an
// event that its response did not make is counted as reported without it.
void CassaConnectionState::sendEvent(uint16_t stream, bool answered) {
  if (pendingEntry* entry = pendingEvents_.find(stream)) endEntry(stream, entry, answered);
}

void CassaConnectionState::endEntry(uint16_t stream, pendingEntry* at, bool answered) {
  const size_t charge = at->charge;
  PendingPtr state = at->owned();
  pendingEvents_.erase(at);
  discharge(charge);
  if (state == nullptr) {
    log::Debugln(">>>>> DELETING STREAM", stream, "from sendEvent");
    return;
  }
  query::QueryEventPtr evt = state->getQueryEvent(*this);
  if (evt == nullptr) {
    log::Debugln(">>>>> DELETING STREAM", stream, "from sendEvent [nil]");
    return;
  }
  if (log::Enabled(log::DEBUG)) {
    log::Debugf("DELETING STREAM %d from sendEvent; new evt: %#v", stream,
                static_cast<const QueryEvent*>(evt.get())->GoArg());
  }
  send(std::move(evt));
  if (!answered) Counters().unanswered_requests.Add();
}

// Ends every pending entry, sending the events they make (in stream id order).
void CassaConnectionState::sendEvents() {
  if (pendingEvents_.empty()) {
    log::Debugf(">>>>> DELETED %d streams, sent %d events", 0, 0);
    return;
  }
  // The entries leave the table first: building an event may not touch it.
  thread_local std::vector<std::pair<uint16_t, PendingPtr>> ended;
  ended.clear();
  pendingEvents_.forEach(
      [](uint16_t stream, pendingEntry& e) { ended.emplace_back(stream, e.owned()); });
  pendingEvents_.clear();
  discharge(pendingBytes_);
  std::sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  int sent = 0;
  const size_t n = ended.size();
  for (auto& [stream, state] : ended) {
    if (state == nullptr) continue;
    query::QueryEventPtr evt = state->getQueryEvent(*this);
    state.reset();
    if (evt == nullptr) continue;
    send(std::move(evt));
    ++sent;
  }
  ended.clear();
  Counters().unanswered_requests.Add(static_cast<uint64_t>(sent));
  log::Debugf(">>>>> DELETED %d streams, sent %d events", n, sent);
}

void CassaConnectionState::sendTo(const std::shared_ptr<query::QueryEventSink>& events, query::QueryEventPtr evt) {
  if (!events) return;
  if (stage_ != nullptr) {
    stage_->Stage(events, std::move(evt));
    return;
  }
  // Run without a task's stage: the event is handed on by itself.
  EventStage own;
  own.Stage(events, std::move(evt));
  own.Flush();
}

sniffer::TcpConnectionHandlerFactory NewHandlerFactory(std::shared_ptr<query::QueryEventChan> events,
                                                       Settings settings) {
  return NewHandlerFactory(std::make_shared<query::ChanSink>(std::move(events)), std::move(settings));
}

sniffer::TcpConnectionHandlerFactory NewHandlerFactory(std::shared_ptr<query::QueryEventSink> events,
                                                       Settings settings) {
  auto shared = std::make_shared<Shared>();
  shared->Events = std::move(events);
  shared->settings = settings;
  std::shared_ptr<const Shared> s = std::move(shared);
  sniffer::TcpConnectionHandlerFactory f(
      [s]() -> std::unique_ptr<sniffer::TcpConnectionHandler> { return std::make_unique<CassaConnectionState>(s); });
  f.OnTask([]() -> std::unique_ptr<sniffer::HandlerTask> { return std::make_unique<EventStage>(); });
  f.OnConcurrent([s](sniffer::CaptureProgress progress) { s->progress.store(progress, std::memory_order_relaxed); });
  return f;
}

}  // namespace qx::cassa
