/*
 * Keeps a matrix in one block of cells plus a table of row pointers, so that code taking float**
 * can use it with indices from 1. Link builds the table and has to follow each step that may move
 * the block.
 */
#include "tests/support/test_grid.h"

#include <stdexcept>

TestGrid::TestGrid(int r, int c, float fill)
    : rows(r), cols(c), cells(static_cast<std::size_t>(r + 1) * (c + 1), fill) {
  Link();
}

TestGrid::TestGrid(std::initializer_list<std::initializer_list<float>> values)
    : rows(static_cast<int>(values.size())),
      cols(values.size() ? static_cast<int>(values.begin()->size()) : 0) {
  cells.assign(static_cast<std::size_t>(rows + 1) * (cols + 1), 0.0f);
  int r = 1;
  for (const auto& row : values) {
    if (static_cast<int>(row.size()) != cols) throw std::invalid_argument("TestGrid: ragged rows");
    int c = 1;
    for (float v : row) at(r, c++) = v;
    ++r;
  }
  Link();
}

// Copied row pointers would still aim at the cells of other, so they are rebuilt.
TestGrid::TestGrid(const TestGrid& other) : rows(other.rows), cols(other.cols), cells(other.cells) {
  Link();
}

TestGrid& TestGrid::operator=(const TestGrid& other) {
  rows = other.rows;
  cols = other.cols;
  cells = other.cells;
  Link();
  return *this;
}

void TestGrid::Link() {
  row_ptrs.resize(static_cast<std::size_t>(rows) + 1);
  // Rows are cols + 1 apart: with 3 columns, row 2 starts at cell 8.
  for (int r = 0; r <= rows; ++r)
    row_ptrs[r] = cells.data() + static_cast<std::size_t>(r) * (cols + 1);
}

std::vector<float> GridCells(float** grid, int rows, int cols) {
  std::vector<float> cells;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) cells.push_back(grid[r][c]);
  return cells;
}

void FillGrid(float** grid, int rows, int cols, const std::vector<float>& values) {
  if (values.size() != static_cast<std::size_t>(rows) * cols)
    throw std::invalid_argument("FillGrid: rows*cols values needed");
  // For 2 rows of 3, cell [2][1] takes values[3], the fourth value.
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) grid[r][c] = values[(r - 1) * cols + (c - 1)];
}
