/*
 * Checks that the grid counts from 1, owns its cells after a copy and refuses ragged rows, and
 * that the free functions move cells row by row.
 */
#include "tests/support/test_grid.h"

#include <gtest/gtest.h>

TEST(TestGrid, RowsFromListAreOneBased) {
  TestGrid g{{1, 2, 3}, {4, 5, 6}};
  float** m = g;
  EXPECT_EQ(g.rows, 2);
  EXPECT_EQ(g.cols, 3);
  EXPECT_EQ(m[1][1], 1);
  EXPECT_EQ(m[2][3], 6);
  // Written through the row pointers and read through at, which must reach the same cell.
  m[2][2] = 9;
  EXPECT_EQ(g.at(2, 2), 9);
}

TEST(TestGrid, CopyOwnsItsCells) {
  TestGrid a(2, 2, 7.0f);
  TestGrid b = a;
  b.get()[1][1] = 0;
  EXPECT_EQ(a.at(1, 1), 7.0f);
  EXPECT_EQ(b.at(1, 1), 0.0f);
}

TEST(TestGrid, RaggedRowsRejected) {
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_THROW((TestGrid{{1, 2}, {3}}), std::invalid_argument);
}

TEST(TestGrid, CellsFilledAndReadRowByRow) {
  TestGrid g(2, 3, -1.0f);
  FillGrid(g, 2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(g.at(1, 3), 3);
  EXPECT_EQ(g.at(2, 1), 4);
  EXPECT_EQ(g.at(0, 0), -1);  // row 0 and column 0 stay untouched
  EXPECT_EQ(g.at(2, 0), -1);
  EXPECT_EQ(GridCells(g, 2, 3), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(GridCells(g, 1, 2), (std::vector<float>{1, 2}));
  EXPECT_THROW(FillGrid(g, 2, 3, {1, 2, 3, 4, 5}), std::invalid_argument);
}
