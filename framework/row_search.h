// The first cell of a grid, in row order, that fails a check, searched over the rows by all
// threads: checks of every cell during set-up run in parallel and still name the cell a
// serial pass would meet first.
#pragma once

#include <algorithm>
#include <limits>

// first_bad(r): the first failing column of row r, 0 for none; rows are independent of each
// other. Returns r * width + column of the first failing cell, 0 for none.
template <class FirstBad>
long FirstFailingCell(int rows, long width, FirstBad&& first_bad) {
  long first = std::numeric_limits<long>::max();
#pragma omp parallel for schedule(static) reduction(min : first)
  for (int r = 1; r <= rows; ++r)
    if (const int c = first_bad(r); c > 0) first = std::min(first, r * width + c);
  return first == std::numeric_limits<long>::max() ? 0 : first;
}
