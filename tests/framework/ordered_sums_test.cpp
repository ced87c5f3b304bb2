// Sums over grid cells that parallel loops add in a fixed order: per zone in row order
// (zone_cells) and the rows' sums of a statistics file added zone by zone in row order;
// the blocks of rows that threads keep from one pass to the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/row_blocks.h"
#include "framework/zonalstatistic.h"
#include "framework/zone_cells.h"
#include "tests/support/diag_capture.h"
#include "tests/support/omp_threads.h"
#include "tests/support/temp_dir.h"

namespace {

// Values over many magnitudes, so that any other order of the additions rounds differently.
double Value(int r, int c) {
  return std::ldexp(1.0 + 0.013 * c + 0.007 * r, (r * 7 + c * 3) % 53 - 26);
}

}  // namespace

// Cells of uneven row extents, some left out (negative zone) and one zone much larger than
// the others: every zone's sum on 1 and 4 threads is bit for bit the serial row-major sum,
// every included cell is visited once, and each zone's cells come in row order.
TEST(ZoneCells, ZoneSumsMatchARowMajorPassOnAnyThreadCount) {
  constexpr int rows = 90, cols = 70, zones = 6;
  const auto first = [](int r) { return 1 + r % 5; };
  const auto last = [](int r) { return cols - r % 7; };
  const auto zone_of = [](int r, int c) {
    if ((r + c) % 11 == 0) return -1;
    return c < 30 ? 0 : 1 + (r * 3 + c) % zones;  // zone 0 is the large one
  };
  std::vector<double> serial(zones + 1, 0.0);
  long included = 0;
  for (int r = 1; r <= rows; ++r)
    for (int c = first(r); c <= last(r); ++c)
      if (const int z = zone_of(r, c); z >= 0) {
        serial[z] += Value(r, c);
        ++included;
      }

  zone_cells cells;
  EXPECT_FALSE(cells.Built());
  cells.Build(rows, zones, first, last, zone_of);
  ASSERT_TRUE(cells.Built());
  for (int threads : {1, 4}) {
    ScopedThreads use(threads);
    std::vector<double> sums(zones + 1, 0.0);
    std::vector<long> visits(zones + 1, 0), previous(zones + 1, -1);
    std::vector<int> out_of_order(zones + 1, 0), wrong_zone(zones + 1, 0);
    cells.ForEachCell([&](int z, int r, int c) {
      sums[z] += Value(r, c);
      ++visits[z];
      const long at = static_cast<long>(r) * (cols + 1) + c;
      if (at <= previous[z]) ++out_of_order[z];
      previous[z] = at;
      if (zone_of(r, c) != z) ++wrong_zone[z];
    });
    long total = 0;
    for (int z = 0; z <= zones; ++z) {
      EXPECT_EQ(std::memcmp(&sums[z], &serial[z], sizeof(double)), 0) << threads << " " << z;
      EXPECT_EQ(out_of_order[z], 0) << z;
      EXPECT_EQ(wrong_zone[z], 0) << z;
      total += visits[z];
    }
    EXPECT_EQ(total, included) << threads;
  }
}

// A statistics object with many rows and zones (enough to add the rows' sums on several
// threads): each zone's mean on 1 and 4 threads equals, bit for bit, the sums of every row
// added row after row; the second step sees none of the first one's sums.
TEST(ZonalStatistic, RowSumsOfManyZonesAddUpInRowOrder) {
  constexpr int rows = 400, cols = 9, zones = 60;
  std::vector<zone_record> table(zones + 1);
  for (int z = 1; z <= zones; ++z) {
    table[z].zonenwert = z;
    table[z].rel = 1.0 / zones;
  }
  const auto zone_of = [](int r, int c) { return 1 + (r * 5 + c) % zones; };
  const auto run = [&](int threads, int step) {
    ScopedThreads use(threads);
    DiagCapture diag;
    TempDir dir;
    std::string name = dir.Path("z.txt");
    int err = -1;
    zonalstatistic s(&err, diag.Diag(), nullptr, 0, nullptr, rows, cols, table.data(), zones, 2001,
                     99, name, nullptr, 0, nullptr);
    EXPECT_EQ(err, 0);
    s.WriteHeader("q", "m", nullptr, 0);
    s.UseRowSums();
    std::vector<double> means;
    for (int t = 0; t <= step; ++t) {
      s.BeginStep();
#pragma omp parallel for schedule(static)
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) s.Add(r, c, zone_of(r, c), Value(r, c) + t, 0.5);
      s.EndStep(2000, 1, 1, t, 1);
    }
    for (int z = 1; z <= zones; ++z) means.push_back(s.values[z]);
    s.FreeMemory();
    return means;
  };
  for (int step : {0, 1}) {
    // Each row's sums first, then the rows in order.
    std::vector<double> sx(zones + 1, 0.0), rel(zones + 1, 0.0);
    for (int r = 1; r <= rows; ++r) {
      std::vector<double> row_sx(zones + 1, 0.0), row_rel(zones + 1, 0.0);
      for (int c = 1; c <= cols; ++c) {
        row_rel[zone_of(r, c)] += 1.0 * 0.5;
        row_sx[zone_of(r, c)] += 1.0 * (Value(r, c) + step) * 0.5;
      }
      for (int z = 1; z <= zones; ++z) {
        sx[z] += row_sx[z];
        rel[z] += row_rel[z];
      }
    }
    const std::vector<double> one = run(1, step), four = run(4, step);
    ASSERT_EQ(one.size(), static_cast<std::size_t>(zones));
    for (int z = 1; z <= zones; ++z) {
      const double want = sx[z] / rel[z];
      EXPECT_EQ(std::memcmp(&one[z - 1], &want, sizeof(double)), 0) << step << " " << z;
      EXPECT_EQ(std::memcmp(&four[z - 1], &want, sizeof(double)), 0) << step << " " << z;
    }
  }
}

// Rows of very uneven cell counts (empty rows, one row holding a third of the cells, a
// basin fewer rows long than the blocks asked for): the blocks cover every row once and in
// order, and no block holds more than its share of the cells by more than one row's cells.
TEST(RowBlocks, ContiguousBlocksOfAboutEqualCells) {
  struct blocks_case {
    std::string name;
    std::vector<int> cells;  // of rows 1..n
    int threads;
  };
  std::vector<int> uneven(200);
  for (int r = 0; r < 200; ++r) uneven[r] = r < 40 ? 0 : (r % 9) * 30;
  uneven[120] = 20000;
  const blocks_case cases[] = {
      {"uneven rows", uneven, 8},
      {"even rows", std::vector<int>(1000, 700), 3},
      {"fewer rows than blocks", {5, 0, 7}, 8},
      {"no cells", std::vector<int>(10, 0), 2},
      {"one thread", {1, 2, 3, 4}, 1},
  };
  for (const blocks_case& c : cases) {
    SCOPED_TRACE(c.name);
    const int rows = static_cast<int>(c.cells.size());
    const auto cells = [&c](int r) { return c.cells[static_cast<std::size_t>(r - 1)]; };
    row_blocks b;
    b.Build(rows, c.threads, cells);
    EXPECT_EQ(b.BuiltFor(), c.threads);
    ASSERT_GE(b.Count(), 1);
    EXPECT_LE(b.Count(), c.threads * row_blocks::per_thread);
    EXPECT_EQ(b.First(0), 1);
    EXPECT_EQ(b.End(b.Count() - 1), rows + 1);
    long total = 0;
    int widest = 0;
    for (int v : c.cells) {
      total += v;
      widest = std::max(widest, v);
    }
    const double share = static_cast<double>(total) / (c.threads * row_blocks::per_thread);
    for (int k = 0; k < b.Count(); ++k) {
      EXPECT_LT(b.First(k), b.End(k)) << "block " << k << " is empty";
      if (k > 0) {
        EXPECT_EQ(b.First(k), b.End(k - 1));
      }
      long held = 0;
      for (int r = b.First(k); r < b.End(k); ++r) held += cells(r);
      EXPECT_LE(held, share + widest) << "block " << k;
    }
  }
}

// Passes over the blocks: every row once in each of several passes of one parallel region,
// for teams of the built size, smaller and larger, and serially outside a region. Rows of
// one slow run are taken by the other threads.
TEST(RowBlocks, EveryRowOncePerPass) {
  constexpr int rows = 300, passes = 5;
  row_blocks b;
  b.Build(rows, 4, [](int r) { return r % 7 == 0 ? 0 : 1 + r % 5; });
  for (const int team : {1, 3, 4, 8}) {
    SCOPED_TRACE("team of " + std::to_string(team));
    std::vector<int> seen(static_cast<std::size_t>(passes) * (rows + 1), 0);
#pragma omp parallel num_threads(team)
    for (int p = 0; p < passes; ++p) {
      b.ForRows([&](int r) {
        // Each thread's first row is slow: the others finish that thread's run.
        const int thread = omp_get_thread_num();
        if (p == 0 && thread < b.BuiltFor() && r == b.First(thread * row_blocks::per_thread))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
#pragma omp atomic
        ++seen[static_cast<std::size_t>(p) * (rows + 1) + r];
      });
    }
    for (int p = 0; p < passes; ++p)
      for (int r = 1; r <= rows; ++r)
        ASSERT_EQ(seen[static_cast<std::size_t>(p) * (rows + 1) + r], 1)
            << "pass " << p << " row " << r;
  }
  std::vector<int> serial(rows + 1, 0);
  for (int p = 0; p < 2; ++p) b.ForRows([&](int r) { ++serial[r]; });
  for (int r = 1; r <= rows; ++r) EXPECT_EQ(serial[r], 2) << "row " << r;
}
