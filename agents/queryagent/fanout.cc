#include "agents/queryagent/fanout.h"

#include <algorithm>
#include <utility>

#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::queryagent {

namespace {

struct output {
  std::shared_ptr<query::QueryEventChan> ch;
  bool blocking;
};

void fanOut(const std::shared_ptr<query::QueryEventChan>& input, const std::vector<output>& outputs, size_t maxBatch,
            std::atomic<uint64_t>& dropped) {
  std::vector<query::QueryEventPtr> batch, stage;
  batch.reserve(maxBatch);
  stage.reserve(maxBatch);
  while (input->recv_many(batch, maxBatch)) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      // The last output takes the batch itself; the others get copies of the pointers.
      if (i + 1 == outputs.size()) {
        stage.swap(batch);
      } else {
        // Each copy writes the event's shared count, which another task
        // wrote last: ask for those lines ahead.
        stage.clear();
        for (size_t k = 0; k < batch.size(); ++k) {
          query::PrefetchAhead(batch, k);
          stage.push_back(batch[k]);
        }
      }
      const size_t n = stage.size();
      if (outputs[i].blocking) {
        outputs[i].ch->send_many(stage);
        continue;
      }
      const size_t sent = outputs[i].ch->try_send_many(stage);
      if (sent < n) {
        dropped.fetch_add(n - sent, std::memory_order_relaxed);
        log::Debug("Fanout did not write to channel!");
      }
    }
    batch.clear();
  }
  for (const auto& o : outputs) o.ch->close();
}

}  // namespace

FanOutputs FanOut(std::shared_ptr<query::QueryEventChan> input, size_t buffer, int cntBlocking, int cntNonblocking) {
  rt::Check(input != nullptr, "FanOut without an input queue");
  std::vector<output> outputs;
  FanOutputs result;
  result.dropped = std::make_shared<std::atomic<uint64_t>>(0);
  // Batches need buffered queues: a capacity of 0 becomes 1.
  const size_t capacity = std::max<size_t>(buffer, 1);
  const int total = std::max(cntBlocking, 0) + std::max(cntNonblocking, 0);
  for (int i = 0; i < total; ++i) {
    auto ch = std::make_shared<query::QueryEventChan>(capacity);
    outputs.push_back(output{ch, i < cntBlocking});
    result.outputs.push_back(std::move(ch));
  }
  const size_t maxBatch = capacity;
  rt::Go("FanOut", [input = std::move(input), outputs = std::move(outputs), maxBatch, dropped = result.dropped] {
    fanOut(input, outputs, maxBatch, *dropped);
  });
  return result;
}

}  // namespace qx::queryagent
