// The digest queue: registers every query family's digest with the vendor
// API once. The sampling loop offers each family it sees; a family whose id
// was sent recently (an LRU set of ids) is refused, others wait in a bounded
// queue, and a sender task sends what accumulated once per tick in one bulk
// request. When a large batch is lost its ids are forgotten, so the
// families are offered again at their next event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/polytick/polytick.h"
#include "agents/proto/utils/u64lru/u64lru.h"
#include "api-client/api_client.h"
#include "api-client/records.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "log/log.h"

namespace qx::queries {

// The sender's name in check-ins.
inline constexpr const char* kSenderName = "SendDigestsToAPI";

// What QueueQueryDigest answers.
enum class QueueStatus : uint8_t {
  kQueued = 1,  // new; queued for the next send
  kKnown = 2,   // among the ids sent recently; nothing queued
  kFull = 3,    // the queue is full; the id stays unknown
};

// Where digests are sent: one request carrying the list.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) = 0;
};

// The vendor API client's query service (PUT /queries) as an ApiClient.
std::shared_ptr<ApiClient> QueriesServiceOf(std::shared_ptr<api_client::Client> client);

class DigestQueue {
 public:
  // Called from the sampling loop's task; never waits. Under the lock: a
  // known id is refreshed (kKnown); otherwise the record is queued if there
  // is room and its id remembered (kQueued), else kFull.
  // The digest text is copied only when the record is queued: most events
  // are of known families.
  QueueStatus QueueQueryDigest(uint64_t id, std::string_view digest);
  // The same for a record: its id and digest.
  QueueStatus QueueQueryDigest(const api_client::Query& query) { return QueueQueryDigest(query.Id, query.Digest); }

  // Ends the queue; the sender sends what it holds once more at its next
  // tick and ends. Called once, when the sampling loop ends.
  void Close();

  // "queue[%d]:%d lru[%d]:{%s}": queue size, records waiting, ids known and
  // the LRU set's own text.
  std::string String();

  // For tests and the run loop: ticks the sender has finished handling, and
  // a queue closed when the sender has ended.
  uint64_t TicksHandled() const { return ticksHandled_.load(); }
  rt::ChanPtr<rt::Unit> SenderDone() const { return senderDone_; }

 private:
  friend std::shared_ptr<DigestQueue> NewDigestQueue(int64_t, int64_t, int64_t, std::shared_ptr<ApiClient>,
                                                     std::shared_ptr<rt::Chan<rt::WallTime>>, checkin::Table&);
  DigestQueue(int64_t queueSize, int64_t maxQuerySlots, int64_t obfuscation, std::shared_ptr<ApiClient> apiClient);

  void sendDigestsToAPI(rt::Chan<rt::WallTime>& ticker, checkin::Table& checkins);
  // Sends one batch; a failure is logged as of the tick's time `now`.
  bool flushQueries(const std::vector<api_client::Query>& pending, rt::WallTime now);

  std::shared_ptr<ApiClient> apiClient_;
  int64_t obfuscation_;
  size_t queueSize_;
  rt::Chan<api_client::Query> digestChan_;
  std::mutex dictMux_;
  std::unique_ptr<u64lru::Lru> dict_;
  std::atomic<uint64_t> ticksHandled_{0};
  log::RepeatLimiter sendErrors_;  // the sender task's only
  rt::ChanPtr<rt::Unit> senderDone_ = rt::MakeChan<rt::Unit>();
  rt::ChanPtr<rt::Unit> closed_ = rt::MakeChan<rt::Unit>();  // closed by Close()
};

// A queue of queueSize records (also the largest batch) with an LRU set of
// maxQuerySlots ids; obfuscation 2 or more sends empty digest texts. Starts
// the sender task on ticker (for the tick hub, a pointer that shares the
// subscriber, see TickQueueOf), which records its status as kSenderName in
// `checkins` (that must outlive it). Sizes below 1 are a programming fault
// (start-up refuses them).
std::shared_ptr<DigestQueue> NewDigestQueue(int64_t queueSize, int64_t maxQuerySlots, int64_t obfuscation,
                                            std::shared_ptr<ApiClient> apiClient,
                                            std::shared_ptr<rt::Chan<rt::WallTime>> ticker, checkin::Table& checkins);

// The tick queue of a hub subscription as a pointer that keeps the
// subscriber alive.
std::shared_ptr<rt::Chan<rt::WallTime>> TickQueueOf(const polytick::SubscriberPtr& sub);

}  // namespace qx::queries
