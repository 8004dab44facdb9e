/*
 * Builds and drives the last-seen sketch. NewSketch turns a key count into seven prime row lengths
 * and lays the rows end to end in one cell vector. Update, Lookup and LookupAndUpdate each visit
 * the key's one cell per row, at offset[i] + key % modulus[i]. Every method goes through rows(),
 * which faults on a sketch that NewSketch did not make, and copies share the cells through the
 * shared pointer.
 */
#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <algorithm>
#include <cmath>

#include "core/gofmt/gofmt.h"
#include "core/runtime/fault.h"
#include "core/stats/sketch/lastseen/lastseen.h"

namespace qx::lastseen32 {

rt::Result<Sketch> NewSketch(int64_t n) {
  // In float64 so that no size can overflow the product.
  const double m = std::ceil(static_cast<double>(n) * 10.0 / 7.0);
  std::vector<uint16_t> primes;
  // The range check keeps the cast to uint16_t in bounds; an m of 0 or less, or of 65535 and
  // above, leaves primes empty and is refused below.
  if (m > 0 && m < 65535) primes = lastseen::GetPrimesFrom(static_cast<uint16_t>(m), kRows);
  // Also refuses sizes with fewer than seven primes left above m: n=45805 gives m=65436 and the
  // seven primes 65437..65521, while n=45806 gives m=65438 and only six.
  if (primes.size() < static_cast<size_t>(kRows)) return rt::Error::New("NewSketch unsupported size");
  auto rows = std::make_shared<Sketch::Rows>();
  size_t total = 0;
  for (int i = 0; i < kRows; ++i) {
    rows->modulus[i] = primes[i];
    // Offsets are running sums of the row lengths, so for n=1 the rows 2, 3 and 5 start at 0, 2
    // and 5.
    rows->offset[i] = total;
    total += primes[i];
  }
  rows->cells.assign(total, 0);
  Sketch s;
  s.rows_ = std::move(rows);
  return s;
}

int64_t ClampSize(int64_t n) { return std::clamp(n, kMinSize, kMaxSize); }

Sketch::Rows& Sketch::rows() const {
  rt::Check(rows_ != nullptr, "lastseen32: use of a sketch that NewSketch did not make");
  return *rows_;
}

bool Sketch::Update(uint64_t key, uint32_t value) {
  Rows& r = rows();
  bool all = true;
  for (int i = 0; i < kRows; ++i) {
    uint32_t& cell = r.cells[r.offset[i] + key % r.modulus[i]];
    // Tested before the write, so the result reports the cells as they were.
    all = all && cell != 0;
    cell = value;
  }
  return all;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  const Rows& r = rows();
  uint32_t min = UINT32_MAX;
  for (int i = 0; i < kRows; ++i) {
    const uint32_t cell = r.cells[r.offset[i] + key % r.modulus[i]];
    // A zero cell in any row means the key was never written, whatever the other rows hold.
    if (cell == 0) return 0;
    min = std::min(min, cell);
  }
  return min;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  Rows& r = rows();
  uint32_t min = UINT32_MAX;
  for (int i = 0; i < kRows; ++i) {
    uint32_t& cell = r.cells[r.offset[i] + key % r.modulus[i]];
    // No early return on 0 here, because every cell must still be written; a 0 among them makes
    // the answer 0.
    min = std::min(min, cell);
    cell = value;
  }
  return min;
}

std::string Sketch::String() const {
  const Rows& r = rows();
  std::string out;
  for (int i = 0; i < kRows; ++i) {
    const auto first = r.cells.begin() + static_cast<std::ptrdiff_t>(r.offset[i]);
    const std::vector<uint32_t> row(first, first + r.modulus[i]);
    out += gofmt::Sprintf("Modulus %d: %v\n", r.modulus[i], row);
  }
  return out;
}

std::array<uint32_t, kRows> Sketch::Moduli() const { return rows().modulus; }

}  // namespace qx::lastseen32
