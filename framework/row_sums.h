// Sums that a parallel loop over grid rows adds into. Each row adds into partial sums of
// its own, and Fold adds the rows in row order afterwards, so the totals come out the same
// whichever threads took which rows.
#pragma once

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

// T: T{} is zero.
template <class T>
class row_sums {
  static_assert(std::is_trivially_destructible_v<T>, "parts are freed without destruction");

 public:
  // Rows 1..rows with slots 0..slots-1 each, all zero. Allocates: call during set-up.
  void Resize(int rows, int slots) {
    nrows = rows > 0 ? rows : 0;
    nslots = slots > 0 ? slots : 0;
    count = static_cast<std::size_t>(nrows) * nslots;
    parts.reset(count > 0 ? static_cast<T*>(::operator new(count * sizeof(T))) : nullptr);
    T* const p = parts.get();
    const std::size_t per_row = static_cast<std::size_t>(nslots);
    // Zeroed by the threads of the row loops that add into them: each faults in its own rows.
#pragma omp parallel for schedule(static) if (count * sizeof(T) >= parallel_bytes)
    for (int r = 0; r < nrows; ++r)
      for (std::size_t s = 0; s < per_row; ++s) ::new (p + r * per_row + s) T{};
  }
  void Release() {
    parts.reset();
    count = 0;
    nrows = nslots = 0;
  }
  bool Empty() const {
    return count == 0;
  }
  int Rows() const {
    return nrows;
  }
  int Slots() const {
    return nslots;
  }

  T& At(int row, int slot) {
    return parts.get()[static_cast<std::size_t>(row - 1) * nslots + static_cast<std::size_t>(slot)];
  }

  // Calls add(slot, partial) for rows 1..nrows in row order and zeroes the partials.
  template <class Add>
  void Fold(Add&& add) {
    T* const p = parts.get();
    std::size_t i = 0;
    for (int r = 1; r <= nrows; ++r)
      for (int s = 0; s < nslots; ++s, ++i) {
        add(s, p[i]);
        p[i] = T{};
      }
  }

 private:
  static constexpr std::size_t parallel_bytes = 1 << 16;
  struct release {
    void operator()(T* p) const { ::operator delete(p); }
  };
  std::unique_ptr<T, release> parts;
  std::size_t count = 0;
  int nrows = 0, nslots = 0;
};
