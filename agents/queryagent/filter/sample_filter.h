// Sample filters: each one looks at a query event and at the result the
// filters before it built, and answers a new result. A chain runs its
// filters in order and stops at the first result that says DROP. The
// sampling loop takes a sample of an event only when the chain's final
// result has SAMPLE set and DROP clear.
//
// Filters keep state (sketches, budgets) and are used from the one task that
// owns the chain; nothing here is synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/digest/digest.h"
#include "core/runtime/clock.h"

namespace qx::filter {

// A set of flags, the verdict on one event.
class Result {
 public:
  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool Empty() const { return bits_ == 0; }
  // Whether every flag of f is set.
  constexpr bool Has(Result f) const { return (bits_ & f.bits_) == f.bits_ && f.bits_ != 0; }

  constexpr Result operator|(Result o) const { return Result(static_cast<uint8_t>(bits_ | o.bits_)); }
  constexpr Result operator&(Result o) const { return Result(static_cast<uint8_t>(bits_ & o.bits_)); }
  constexpr Result operator~() const { return Result(static_cast<uint8_t>(~bits_)); }
  Result& operator|=(Result o) { return *this = *this | o; }
  Result& operator&=(Result o) { return *this = *this & o; }
  friend constexpr bool operator==(Result a, Result b) { return a.bits_ == b.bits_; }

  // "[PASSTHROUGH]" for the empty result, else the names of the set flags
  // joined by "|" in brackets, in the order DROP, SAMPLE, IMPORTANT,
  // UNIMPORTANT (only without IMPORTANT), AUDIT (only with IMPORTANT),
  // RATELIMITED.
  std::string String() const;

 private:
  uint8_t bits_ = 0;
};

inline std::ostream& operator<<(std::ostream& o, Result r) { return o << r.String(); }

inline constexpr Result DROP{0x01};         // take no sample; the chain stops here
inline constexpr Result SAMPLE{0x02};       // take a sample
inline constexpr Result IMPORTANT{0x04};    // longer text limit, counted as important
inline constexpr Result AUDIT{0x08};        // audited; always set together with IMPORTANT
inline constexpr Result RATELIMITED{0x10};  // a rate limit held a sample back
inline constexpr Result UNIMPORTANT{0x20};  // too little in it to be worth a sample on its own

// The part of a query event that filters read.
class Event {
 public:
  virtual ~Event() = default;
  virtual const std::string& Action() const = 0;
  virtual const std::string& Database() const = 0;
  virtual rt::Duration Duration() const = 0;
  virtual const std::string& Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual const std::string& Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual const std::vector<digest::Tag>& Tags() const = 0;
  virtual const std::string& Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual rt::WallTime Timestamp() const = 0;
  virtual const std::string& User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// A query event seen as a filter event; it refers to the event, which must
// outlive the view.
class QueryEventView final : public Event {
 public:
  explicit QueryEventView(const query::QueryEvent& e) : e_(e) {}
  const std::string& Action() const override { return e_.Action(); }
  const std::string& Database() const override { return e_.Database(); }
  rt::Duration Duration() const override { return e_.Duration(); }
  const std::string& Error() const override { return e_.Error(); }
  bool IsCursorOp() const override { return e_.IsCursorOp(); }
  const std::string& Origin() const override { return e_.Origin(); }
  uint64_t QueryID() const override { return e_.QueryID(); }
  const std::vector<digest::Tag>& Tags() const override { return e_.Tags(); }
  const std::string& Text() const override { return e_.Text(); }
  bool TextIsEmpty() const override { return e_.TextIsEmpty(); }
  rt::WallTime Timestamp() const override { return e_.Timestamp(); }
  const std::string& User() const override { return e_.User(); }
  uint32_t Warnings() const override { return e_.Warnings(); }

 private:
  const query::QueryEvent& e_;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // now: the wall-clock time at which the sampling loop took the event (not
  // the event's own time stamp).
  virtual Result Check(rt::WallTime now, const Event& e, Result result) = 0;
};
using FilterPtr = std::shared_ptr<Filter>;

// Answers the result unchanged. Constructors return it when their settings
// turn them off; a chain leaves it out.
class DummyFilter final : public Filter {
 public:
  Result Check(rt::WallTime, const Event&, Result result) override { return result; }
};

class FilterChain {
 public:
  // Starting from the empty result, each filter gets the previous one's
  // result; the first result with DROP is answered at once, otherwise the
  // last filter's (the empty result for an empty chain).
  Result Check(rt::WallTime now, const Event& e);

  const std::vector<FilterPtr>& Filters() const { return filters_; }

 private:
  friend std::unique_ptr<FilterChain> NewFilterChain(const std::vector<FilterPtr>& filters);
  std::vector<FilterPtr> filters_;
};

// A chain of the given filters in order, without the absent ones and the
// DummyFilters.
std::unique_ptr<FilterChain> NewFilterChain(const std::vector<FilterPtr>& filters);

// The Unix second of t as an unsigned 32-bit value (the filters' now_s).
inline uint32_t UnixSeconds(rt::WallTime t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace qx::filter
