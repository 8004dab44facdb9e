// The pending requests of one connection by stream id: a small open-addressed
// table (linear probing, deletion by backward shift) that allocates only when
// it grows, instead of one node per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace qx::cassa {

template <class V>
class StreamTable {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* find(uint16_t stream) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(stream);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.stream == stream) return &s.value;
    }
  }

  // The value of stream, made (default) when absent; *added says which.
  V& findOrAdd(uint16_t stream, bool* added) {
    if ((size_ + 1) * 4 > cap_ * 3) grow();
    for (size_t i = home(stream);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s.used = true;
        s.stream = stream;
        ++size_;
        *added = true;
        return s.value;
      }
      if (s.stream == stream) {
        *added = false;
        return s.value;
      }
    }
  }

  // Inserts or replaces the value of stream.
  V& put(uint16_t stream, V value) {
    bool added = false;
    V& v = findOrAdd(stream, &added);
    v = std::move(value);
    return v;
  }

  // Moves the value of stream out into *out and removes it; false when absent.
  bool take(uint16_t stream, V* out) {
    if (size_ == 0) return false;
    size_t i = home(stream);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return false;
      if (slots_[i].stream == stream) break;
    }
    *out = std::move(slots_[i].value);
    eraseAt(i);
    return true;
  }

  // Removes the entry whose value find() answered (no other change to the
  // table in between), without looking it up again.
  void erase(V* value) {
    const auto* at = reinterpret_cast<const char*>(value);
    const auto* first = reinterpret_cast<const char*>(&slots_[0].value);
    eraseAt(static_cast<size_t>(at - first) / sizeof(Slot));
  }

  // Calls f(stream, value&) for every entry, in no defined order.
  template <class F>
  void forEach(F&& f) {
    for (size_t i = 0; i < cap_ && size_ > 0; ++i) {
      if (slots_[i].used) f(slots_[i].stream, slots_[i].value);
    }
  }

  // Empties the table; a large one gives its memory back.
  void clear() {
    if (cap_ > kKeepSlots) {
      slots_.reset();
      cap_ = 0;
      mask_ = 0;
    } else {
      for (size_t i = 0; i < cap_; ++i) {
        slots_[i].value = V();
        slots_[i].used = false;
      }
    }
    size_ = 0;
  }

 private:
  struct Slot {
    V value{};
    uint16_t stream = 0;
    bool used = false;
  };
  static constexpr size_t kInitialSlots = 8;
  static constexpr size_t kKeepSlots = 64;

  size_t home(uint16_t stream) const { return (static_cast<uint32_t>(stream) * 0x9E3779B1u >> 16) & mask_; }

  void eraseAt(size_t i) {
    --size_;
    // Backward shift: move later entries of the probe run into the hole when
    // the hole lies between their home and their slot (the move replaces the
    // erased value); the last hole is emptied.
    for (size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].stream);
      const bool movable = i <= j ? (h <= i || h > j) : (h <= i && h > j);
      if (!movable) continue;
      slots_[i].value = std::move(slots_[j].value);
      slots_[i].stream = slots_[j].stream;
      i = j;
    }
    slots_[i].value = V();
    slots_[i].used = false;
  }

  void grow() {
    const size_t ncap = cap_ == 0 ? kInitialSlots : cap_ * 2;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const size_t oldCap = cap_;
    slots_ = std::make_unique<Slot[]>(ncap);
    cap_ = ncap;
    mask_ = ncap - 1;
    size_ = 0;
    for (size_t i = 0; i < oldCap; ++i) {
      if (old[i].used) put(old[i].stream, std::move(old[i].value));
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t cap_ = 0;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace qx::cassa
