// The last-seen sketch: remembers, for a 64-bit key, the last 32-bit time
// written for it, in a fixed-size count-min style table of 7 rows whose
// lengths are distinct consecutive primes. The answer for a key is the
// smallest of its 7 cells, so it is never older than the key's own last
// write; it is newer only when other keys overwrote the key's cell in every
// row. A cell of 0 means never written.
//
// A Sketch is a small value: copies share the same cells. Not synchronised;
// each owner uses its sketch from one task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/error.h"

namespace qx::lastseen32 {

inline constexpr int kRows = 7;
// The sizes NewSketch serves.
inline constexpr int64_t kMinSize = 1;
inline constexpr int64_t kMaxSize = 45805;

class Sketch {
 public:
  // A sketch without rows; only NewSketch makes usable ones (using this one faults).
  Sketch() = default;

  // Writes value into the key's cell of every row; true only when all 7
  // cells were non-zero before.
  bool Update(uint64_t key, uint32_t value);
  // The smallest of the key's cells; 0 when the key was certainly never written.
  uint32_t Lookup(uint64_t key) const;
  // Lookup before the write, then Update.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t value);
  // One line per row: "Modulus %d: %v\n" with its length and cells.
  std::string String() const;

  // The row lengths, in order.
  std::array<uint32_t, kRows> Moduli() const;

 private:
  friend rt::Result<Sketch> NewSketch(int64_t n);
  struct Rows {
    std::array<uint32_t, kRows> modulus{};
    std::array<size_t, kRows> offset{};  // start of each row in cells
    std::vector<uint32_t> cells;
  };
  Rows& rows() const;
  std::shared_ptr<Rows> rows_;
};

// A sketch for about n keys: rows of the first 7 primes not below
// ceil(10*n/7). Sizes outside kMinSize..kMaxSize are refused with
// "NewSketch unsupported size".
rt::Result<Sketch> NewSketch(int64_t n);

// n brought into kMinSize..kMaxSize, for callers that take the size from
// an option and would rather run with the nearest size than refuse.
int64_t ClampSize(int64_t n);

}  // namespace qx::lastseen32
