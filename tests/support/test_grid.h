// A float grid for tests, indexed [1..rows][1..cols] like the run's matrices
// (row 0 and column 0 exist and stay unused), owning its cells.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

class TestGrid {
 public:
  TestGrid(int rows, int cols, float fill = 0.0f);
  // Row 1 first; every row must have the same length.
  TestGrid(std::initializer_list<std::initializer_list<float>> rows);
  TestGrid(const TestGrid& other);
  TestGrid& operator=(const TestGrid& other);

  float** get() { return row_ptrs.data(); }
  operator float**() { return get(); }
  float& at(int r, int c) { return cells[static_cast<std::size_t>(r) * (cols + 1) + c]; }
  float at(int r, int c) const { return cells[static_cast<std::size_t>(r) * (cols + 1) + c]; }
  int rows = 0;
  int cols = 0;

 private:
  void Link();
  std::vector<float> cells;
  std::vector<float*> row_ptrs;
};

// The cells [1..rows][1..cols] of a matrix, row by row from row 1.
std::vector<float> GridCells(float** grid, int rows, int cols);
// Sets the cells [1..rows][1..cols] of a matrix from rows*cols values given row by row
// from row 1; other counts are refused.
void FillGrid(float** grid, int rows, int cols, const std::vector<float>& values);
