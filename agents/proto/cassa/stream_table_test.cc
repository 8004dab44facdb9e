#include "agents/proto/cassa/stream_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace qx::cassa {
namespace {

// Random puts, takes and lookups against std::map as the model, with stream
// ids from a narrow and from the full range (long probe runs and wrap-around).
TEST(StreamTable, BehavesLikeAMap) {
  for (uint32_t range : {16u, 300u, 65536u}) {
    SCOPED_TRACE(range);
    std::mt19937 rng(range);
    StreamTable<std::unique_ptr<int>> t;
    std::map<uint16_t, int> model;
    for (int op = 0; op < 200000; ++op) {
      const auto stream = static_cast<uint16_t>(rng() % range);
      switch (rng() % 4) {
        case 0:
          t.put(stream, std::make_unique<int>(op));
          model[stream] = op;
          break;
        case 1: {
          bool added = false;
          std::unique_ptr<int>& v = t.findOrAdd(stream, &added);
          ASSERT_EQ(added, model.count(stream) == 0);
          ASSERT_EQ(v == nullptr, added);
          v = std::make_unique<int>(op);
          model[stream] = op;
          break;
        }
        case 2: {
          // Half of the removals by take, half by erase of what find answered.
          const bool had = model.erase(stream) > 0;
          if (rng() % 2 == 0) {
            std::unique_ptr<int> out;
            ASSERT_EQ(t.take(stream, &out), had);
            if (had) {
              ASSERT_NE(out, nullptr);
            }
          } else {
            auto* v = t.find(stream);
            ASSERT_EQ(v != nullptr, had);
            if (v != nullptr) t.erase(v);
          }
          break;
        }
        default: {
          auto* v = t.find(stream);
          auto it = model.find(stream);
          ASSERT_EQ(v != nullptr, it != model.end());
          if (v != nullptr) {
            ASSERT_EQ(**v, it->second);
          }
        }
      }
      ASSERT_EQ(t.size(), model.size());
      if (op % 50000 == 49999) {
        size_t seen = 0;
        t.forEach([&](uint16_t s, std::unique_ptr<int>& v) {
          ++seen;
          ASSERT_EQ(*v, model.at(s));
        });
        ASSERT_EQ(seen, model.size());
      }
    }
    t.clear();
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.find(1), nullptr);
    t.put(1, std::make_unique<int>(5));
    EXPECT_EQ(**t.find(1), 5);
  }
}

}  // namespace
}  // namespace qx::cassa
