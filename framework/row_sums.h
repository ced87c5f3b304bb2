// Sums that a parallel loop over grid rows adds into. Each row adds into partial sums of
// its own, and Fold adds the rows in row order afterwards, so the totals come out the same
// whichever threads took which rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

// The sums of one zone: the accumulators of a zone_record.
struct zone_sums {
  double n = 0, sx = 0, RelCellSum = 0;
  zone_sums& operator+=(const zone_sums& o) {
    n += o.n;
    sx += o.sx;
    RelCellSum += o.RelCellSum;
    return *this;
  }
};

// T: T{} is zero; trivially copyable and destructible.
template <class T>
class row_sums {
 public:
  // Rows 1..rows with slots 0..slots-1 each, all zero. Allocates: call during set-up. The
  // rows are cleared in parallel, so that a large table costs no serial pass.
  void Resize(int rows, int slots) {
    nrows = rows > 0 ? rows : 0;
    nslots = slots > 0 ? slots : 0;
    const std::size_t n = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(nslots);
    if (n != count) parts.reset(n > 0 ? static_cast<T*>(::operator new(n * sizeof(T))) : nullptr);
    count = n;
    ClearRows();
  }
  void Release() {
    parts.reset();
    count = 0;
    nrows = nslots = 0;
  }
  bool Empty() const { return count == 0; }
  int Rows() const { return nrows; }
  int Slots() const { return nslots; }

  T& At(int row, int slot) {
    return parts[static_cast<std::size_t>(row - 1) * nslots + static_cast<std::size_t>(slot)];
  }

  // Calls add(slot, partial) for rows 1..nrows in row order and zeroes the partials.
  template <class Add>
  void Fold(Add&& add) {
    std::size_t i = 0;
    for (int r = 1; r <= nrows; ++r)
      for (int s = 0; s < nslots; ++s, ++i) {
        add(s, parts[i]);
        parts[i] = T{};
      }
  }

  // As Fold, in parallel over blocks of slots: each slot still takes its rows in row order,
  // so add(slot, partial) may touch only what belongs to that slot.
  template <class Add>
  void FoldSlots(Add&& add) {
    constexpr int block = 64;
    const int blocks = (nslots + block - 1) / block;
#pragma omp parallel for schedule(static)
    for (int b = 0; b < blocks; ++b) {
      const int first = b * block, last = std::min(nslots, first + block);
      for (int r = 1; r <= nrows; ++r)
        for (int s = first; s < last; ++s) {
          T& p = At(r, s);
          add(s, p);
          p = T{};
        }
    }
  }

 private:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  struct free_storage {
    void operator()(T* p) const { ::operator delete(p); }
  };
  std::unique_ptr<T[], free_storage> parts;
  std::size_t count = 0;
  int nrows = 0, nslots = 0;

  static constexpr std::size_t parallel_bytes = 1 << 16;
  // Zeroed by the threads of the row loops that add into them: each faults in its own rows.
  void ClearRows() {
    const std::size_t row = static_cast<std::size_t>(nslots);
    T* const p = parts.get();
#pragma omp parallel for schedule(static) if (count * sizeof(T) >= parallel_bytes)
    for (int r = 0; r < nrows; ++r)
      for (std::size_t i = r * row; i < (r + 1) * row; ++i) p[i] = T{};
  }
};
