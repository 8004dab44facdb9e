#include "agents/queryagent/queries/digest_queue.h"

#include <optional>
#include <utility>

#include "agents/checkin/checkin.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/fault.h"
#include "core/runtime/select.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::queries {

namespace {

class queriesService final : public ApiClient {
 public:
  explicit queriesService(std::shared_ptr<api_client::Client> c) : client_(std::move(c)) {}
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) override {
    return client_->Queries.BulkCreate(queries);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

}  // namespace

std::shared_ptr<ApiClient> QueriesServiceOf(std::shared_ptr<api_client::Client> client) {
  rt::Check(client != nullptr, "QueriesServiceOf without a client");
  return std::make_shared<queriesService>(std::move(client));
}

DigestQueue::DigestQueue(int64_t queueSize, int64_t maxQuerySlots, int64_t obfuscation,
                         std::shared_ptr<ApiClient> apiClient)
    : apiClient_(std::move(apiClient)),
      obfuscation_(obfuscation),
      queueSize_(static_cast<size_t>(queueSize)),
      digestChan_(static_cast<size_t>(queueSize)),
      dict_(u64lru::New(maxQuerySlots)) {}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, std::string_view digest) {
  std::lock_guard<std::mutex> lk(dictMux_);
  if (dict_->Refresh(id)) return QueueStatus::kKnown;
  // Offers are serialised by the lock and the sender only takes records: a
  // queue with room now still has it at the send.
  if (digestChan_.len() >= queueSize_) return QueueStatus::kFull;
  api_client::Query q;
  q.Id = id;
  q.Digest.assign(digest);
  if (!digestChan_.try_send(std::move(q))) return QueueStatus::kFull;
  dict_->Push(id);
  return QueueStatus::kQueued;
}

void DigestQueue::Close() {
  digestChan_.close();
  closed_->close();
}

std::string DigestQueue::String() {
  std::lock_guard<std::mutex> lk(dictMux_);
  return gofmt::Sprintf("queue[%d]:%d lru[%d]:{%s}", queueSize_, digestChan_.len(), dict_->Len(), dict_->String());
}

bool DigestQueue::flushQueries(const std::vector<api_client::Query>& pending, rt::WallTime now) {
  if (pending.empty()) return true;
  if (log::Enabled(log::DEBUG)) {
    for (const auto& q : pending) log::Debugf("-> QueryAPI: %016x", q.Id);
  }
  api_client::Reply r = apiClient_->BulkCreate(pending);
  if (r.Err) {
    // An API out of reach fails every second: the first failure is logged
    // at once, its repeats once a minute with their count.
    uint64_t held = 0;
    rt::Duration since{0};
    if (!sendErrors_.Take(now, &held, &since)) {
      log::Debugf("error sending %d digests to the API: %v", pending.size(), r.Err.String());
    } else if (held == 0) {
      log::Warnf("error sending %d digests to the API: %v", pending.size(), r.Err.String());
    } else {
      log::Warnf("error sending %d digests to the API: %v (%d more failures in the last %d s)", pending.size(),
                 r.Err.String(), held, std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", pending.size());
  return true;
}

void DigestQueue::sendDigestsToAPI(rt::Chan<rt::WallTime>& ticker, checkin::Table& checkins) {
  checkins.Update(kSenderName, checkin::kStarted, "");
  struct onExit {
    DigestQueue* q;
    checkin::Table& checkins;
    ~onExit() {
      checkins.Update(kSenderName, checkin::kExited, "");
      q->senderDone_->close();
    }
  } exitScope{this, checkins};

  std::vector<api_client::Query> pending;  // grows with what a second brings, up to queueSize_
  // Closing the queue ends the sender at once when it holds nothing (so that
  // whoever waits for SenderDone does not wait for a tick); otherwise what
  // it holds goes out at the next tick, as usual.
  bool closing = false;
  for (;;) {
    bool ticked = false;
    rt::WallTime now{};
    if (closing) {
      std::optional<rt::WallTime> t = ticker.recv();
      ticked = t.has_value();
      if (t) now = *t;
    } else {
      rt::Select()
          .recv<rt::WallTime>(ticker,
                              [&](std::optional<rt::WallTime> t) {
                                ticked = t.has_value();
                                if (t) now = *t;
                              })
          .recv<rt::Unit>(closed_, [&](std::optional<rt::Unit>) { closing = true; })
          .wait();
      if (closing && !ticked) {
        if (pending.empty() && digestChan_.len() == 0) return;
        continue;
      }
    }
    if (!ticked) break;
    while (pending.size() < queueSize_) {
      std::optional<api_client::Query> q;
      const rt::RecvStatus st = digestChan_.try_recv(q);
      if (st == rt::RecvStatus::kEmpty) break;
      if (st == rt::RecvStatus::kClosed) {
        flushQueries(pending, now);
        ++ticksHandled_;
        return;
      }
      if (obfuscation_ >= 2) q->Digest.clear();
      pending.push_back(std::move(*q));
    }
    if (flushQueries(pending, now)) {
      checkins.Update(kSenderName, checkin::kOK, "");
      pending.clear();
    } else {
      checkins.Update(kSenderName, checkin::kError, "");
      // A large lost batch is dropped and its families forgotten, so that
      // they are queued afresh; a small one is tried again with the next.
      if (pending.size() > queueSize_ / 2) {
        std::lock_guard<std::mutex> lk(dictMux_);
        for (const auto& q : pending) dict_->Evict(q.Id);
        pending.clear();
      }
    }
    ++ticksHandled_;
  }
}

std::shared_ptr<DigestQueue> NewDigestQueue(int64_t queueSize, int64_t maxQuerySlots, int64_t obfuscation,
                                            std::shared_ptr<ApiClient> apiClient,
                                            std::shared_ptr<rt::Chan<rt::WallTime>> ticker, checkin::Table& checkins) {
  rt::Check(queueSize >= 1, "NewDigestQueue: queue size below 1");
  rt::Check(maxQuerySlots >= 1, "NewDigestQueue: max query slots below 1");
  rt::Check(apiClient != nullptr && ticker != nullptr, "NewDigestQueue without its client or ticker");
  auto q = std::shared_ptr<DigestQueue>(new DigestQueue(queueSize, maxQuerySlots, obfuscation, std::move(apiClient)));
  rt::Go("SendDigestsToAPI", [q, ticker = std::move(ticker), &checkins] { q->sendDigestsToAPI(*ticker, checkins); });
  return q;
}

std::shared_ptr<rt::Chan<rt::WallTime>> TickQueueOf(const polytick::SubscriberPtr& sub) {
  rt::Check(sub != nullptr, "TickQueueOf without a subscriber");
  return std::shared_ptr<rt::Chan<rt::WallTime>>(sub, &sub->C());
}

}  // namespace qx::queries
