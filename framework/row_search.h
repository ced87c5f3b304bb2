// The first cell of a grid, in row order, that fails a check, searched over the rows by all
// threads: checks of every cell during set-up run in parallel and still name the cell a
// serial pass would meet first.
#pragma once

#include <algorithm>
#include <limits>

struct failing_cell {
  int row = 0, col = 0;  // row 0: no cell failed
  explicit operator bool() const { return row != 0; }
};

// first_bad(r): the first failing column of row r (columns 1..cols), 0 for none; rows are
// independent of each other.
template <class FirstBad>
failing_cell FirstFailingCell(int rows, int cols, FirstBad&& first_bad) {
  const long width = static_cast<long>(cols) + 1;
  long first = std::numeric_limits<long>::max();
#pragma omp parallel for schedule(static) reduction(min : first)
  for (int r = 1; r <= rows; ++r)
    if (const int c = first_bad(r); c > 0) first = std::min(first, r * width + c);
  if (first == std::numeric_limits<long>::max()) return {};
  return {static_cast<int>(first / width), static_cast<int>(first % width)};
}
