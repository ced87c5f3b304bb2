// Sums that a parallel loop over grid rows adds into. Each row adds into partial sums of
// its own, and Fold adds the rows in row order afterwards, so the totals come out the same
// whichever threads took which rows.
#pragma once

#include <cstddef>
#include <vector>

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
 public:
  // Rows 1..rows with slots 0..slots-1 each, all zero. Allocates: call during set-up.
  void Resize(int rows, int slots) {
    nrows = rows > 0 ? rows : 0;
    nslots = slots > 0 ? slots : 0;
    parts.assign(static_cast<std::size_t>(nrows) * nslots, T{});
  }
  void Release() {
    parts = {};
    nrows = nslots = 0;
  }
  bool Empty() const { return parts.empty(); }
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

 private:
  std::vector<T> parts;
  int nrows = 0, nslots = 0;
};
