#include "framework/memory_handling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "tests/support/diag_capture.h"
#include "tests/support/omp_threads.h"

namespace {

struct PlanCase {
  const char* name;
  std::size_t elem_size;
  long rows, cols;
  std::vector<long> blocks;
};

TEST(MatrixBlocks, PlanReproducesWorkedSequences) {
  const PlanCase cases[] = {
      // 1001x1001 floats = 4,008,004 bytes: blocks below 2^21, 2^20, 2^19, 2^18 less 24 bytes,
      // then the rest (22 rows = 88,088 bytes) is under 5 %.
      {"float 1000x1000", 4, 1000, 1000, {523, 261, 130, 65, 22}},
      // 101x101 doubles = 81,608 bytes, rows of 808 bytes: 65512/808, 8168/808, 4072/808, rest.
      {"double 100x100", 8, 100, 100, {81, 10, 5, 5}},
      // 2x2 floats: 8-byte rows; 40 bytes round to 64, half less 24 holds one row.
      {"float 1x1", 4, 1, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<long> plan = MatrixBlockPlan(c.elem_size, c.rows, c.cols);
    EXPECT_EQ(plan, c.blocks);
    EXPECT_EQ(std::accumulate(plan.begin(), plan.end(), 0L), c.rows + 1);
  }
}

TEST(MatrixBlocks, RowLongerThanLargestBlockGivesEmptyPlan) {
  // (cols+1)*4 + 24 > 2147480000 from cols+1 = 536,869,995 on.
  EXPECT_TRUE(MatrixBlockPlan(4, 1, 536869994).empty());
  EXPECT_FALSE(MatrixBlockPlan(4, 1, 536869993).empty());
}

TEST(MatrixBlocks, NoBlockExceedsLimitOnHugeMatrix) {
  // 40001 x 40001 doubles = 12.8 GB: blocks must stay at or below the limit.
  const std::vector<long> plan = MatrixBlockPlan(8, 40000, 40000);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(std::accumulate(plan.begin(), plan.end(), 0L), 40001L);
  for (long g : plan) EXPECT_LE(g * 40001.0 * 8, max_block_bytes);
}

TEST(MatrixBlocks, CeilLog2Table) {
  struct {
    double x, expected;
  } const cases[] = {{0.5, 0}, {1, 0}, {2, 1}, {3, 2}, {1024, 10}, {1025, 11}};
  memory_handling m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(m.ceil_log2(c.x), c.expected);
  }
}

TEST(MatrixAlloc, RowsShareBlocksAsPlannedAndStartZero) {
  memory_handling m;
  const long rows = 1000, cols = 1000;
  float** grid = m.matrix(1, rows, 1, cols);
  const std::vector<long> plan = MatrixBlockPlan(sizeof(float), rows, cols);
  long first = 0;
  for (long g : plan) {
    for (long r = first + 1; r < first + g; ++r) ASSERT_EQ(grid[r], grid[r - 1] + cols + 1);
    first += g;
  }
  double sum = 0;
  for (long r = 0; r <= rows; ++r)
    for (long c = 0; c <= cols; ++c) sum += grid[r][c];
  EXPECT_EQ(sum, 0.0);
  grid[rows][cols] = 1.f;  // the last element is inside the last block
  m.free_matrix(grid, 1, rows, 1, cols);
}

TEST(MatrixAlloc, DoubleMatrixAndStackStartZero) {
  memory_handling m;
  double** d = m.dmatrix(1, 100, 1, 100);
  for (long r = 0; r <= 100; ++r)
    for (long c = 0; c <= 100; ++c) ASSERT_EQ(d[r][c], 0.0);
  m.free_dmatrix(d, 1, 100, 1, 100);

  // stack[row][col][layer] over a 3x4 raster with 2 layers
  float*** s = m.three_d_matrix(1, 3, 1, 4, 2);
  for (long r = 0; r <= 3; ++r)
    for (long c = 0; c <= 4; ++c)
      for (long l = 0; l <= 2; ++l) ASSERT_EQ(s[r][c][l], 0.f);
  s[3][4][2] = 7.f;
  m.free_three_d_matrix(s, 1, 3, 1, 4, 2);
}

// Memory given back and taken again holds the old values until cleared: a matrix and a stack
// made from it start zero at one thread and at several.
TEST(MatrixAlloc, RecycledMemoryStartsZeroOnAnyThreadCount) {
  memory_handling m;
  const long rows = 150, cols = 150, layers = 3;  // above the size cleared by threads
  for (int threads : {1, 4}) {
    ScopedThreads use(threads);
    float** dirty = m.matrix(1, rows, 1, cols);
    for (long r = 0; r <= rows; ++r) std::fill(dirty[r], dirty[r] + cols + 1, 7.f);
    m.free_matrix(dirty, 1, rows, 1, cols);
    float** grid = m.matrix(1, rows, 1, cols);
    for (long r = 0; r <= rows; ++r)
      for (long c = 0; c <= cols; ++c)
        ASSERT_EQ(grid[r][c], 0.f) << threads << " " << r << " " << c;
    for (long r = 0; r <= rows; ++r) std::fill(grid[r], grid[r] + cols + 1, 7.f);
    m.free_matrix(grid, 1, rows, 1, cols);

    float*** s = m.three_d_matrix(1, rows / 4, 1, cols, layers);
    for (long r = 0; r <= rows / 4; ++r)
      for (long c = 0; c <= cols; ++c)
        for (long l = 0; l <= layers; ++l) ASSERT_EQ(s[r][c][l], 0.f) << threads;
    m.free_three_d_matrix(s, 1, rows / 4, 1, cols, layers);
  }
}

// Large matrices and stacks are mapped from the kernel (on the heap in sanitizer builds),
// in huge pages, each a little further into its first page: the rows of a planned block
// follow one another, every cell lies inside, and memory given back and taken again
// starts zero.
TEST(MatrixAlloc, LargeMatricesHoldEveryRowAndStartZero) {
  memory_handling m;
  const long rows = 700, cols = 800;  // 2.2 MB of floats, 4.5 MB of doubles
  for (int round = 0; round < 3; ++round) {
    float** f = m.matrix(1, rows, 1, cols);
    double** d = m.dmatrix(1, rows, 1, cols);
    float*** s = m.three_d_matrix(1, rows, 1, cols, 2);
    long first = 0;
    for (long g : MatrixBlockPlan(sizeof(float), rows, cols)) {
      for (long r = first + 1; r < first + g; ++r) EXPECT_EQ(f[r], f[r - 1] + cols + 1) << r;
      first += g;
    }
    first = 0;
    for (long g : MatrixBlockPlan(sizeof(double), rows, cols)) {
      for (long r = first + 1; r < first + g; ++r) EXPECT_EQ(d[r], d[r - 1] + cols + 1) << r;
      first += g;
    }
    for (long r = 0; r <= rows; ++r)
      for (long c = 0; c <= cols; ++c) {
        ASSERT_EQ(f[r][c], 0.f);
        ASSERT_EQ(d[r][c], 0.0);
        ASSERT_EQ(s[r][c][2], 0.f);
        f[r][c] = 1.f;
        d[r][c] = 1.0;
        s[r][c][2] = 1.f;
      }
    m.free_three_d_matrix(s, 1, rows, 1, cols, 2);
    m.free_dmatrix(d, 1, rows, 1, cols);
    m.free_matrix(f, 1, rows, 1, cols);
  }
}

TEST(Buffers, AssignPopulatedHoldsCopiesAtAnySize) {
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{300000}}) {
    SCOPED_TRACE(n);
    std::vector<float> v(7, 3.f);
    AssignPopulated(v, n, 2.5f);
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(std::count(v.begin(), v.end(), 2.5f), static_cast<long>(n));
    AssignPopulated(v, n / 2);  // kept storage, new values
    EXPECT_EQ(std::count(v.begin(), v.end(), 0.f), static_cast<long>(n / 2));
  }
}

TEST(MatrixAlloc, FreeingNullDoesNothing) {
  memory_handling m;
  m.free_matrix(nullptr, 1, 5, 1, 5);
  m.free_dmatrix(nullptr, 1, 5, 1, 5);
  m.free_three_d_matrix(nullptr, 1, 5, 1, 5, 5);
}

TEST(MatrixAlloc, TooLongRowsAreFatalBeforeAllocating) {
  DiagCapture capture;
  memory_handling m;
  m.diag = capture.Diag();
  ExpectFatal(1, "too long matrix rows", [&] { m.matrix(1, 1, 1, 536869994); });
  ExpectFatal(1, "too long grid rows", [&] { m.dmatrix(1, 1, 1, 268434997); });
  EXPECT_NE(capture.XmlText().find("<line level=\"0\" description= \"too long grid rows\"/>"),
            std::string::npos);
}

TEST(Buffers, ZeroedAndFailureNamesObjectAndCode) {
  DiagCapture capture;
  memory_handling m;
  m.diag = capture.Diag();
  m.name = "snow_model";
  auto* buffer = static_cast<unsigned char*>(m.alloc_buffer(64, 1));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(buffer[i], 0);
  std::free(buffer);

  ExpectFatal(42, "memory allocation error in snow_model (42", [&] { m.alloc_buffer(-1, 42); });
}

}  // namespace
