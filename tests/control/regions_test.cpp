/*
 * Checks how region codes are ranked, how the blending weights between neighbouring regions are
 * formed, and how active cells are dealt out to processes. The first tests call the kernels
 * directly on small grids; the later ones drive the same steps through the defaults object of a
 * fixture, which adds a control file, a grid registry and output files. There the order matters:
 * zones and control file are set up first, then an optional region grid, then the step runs, and
 * results are read back from registered grids, files and console text.
 */
#include <gtest/gtest.h>

#include "control/defltuzr_kernels.h"
#include "tests/control/defaults_fixture.h"
#include "tests/support/test_grid.h"

namespace {
constexpr float nd = -9999.0f;

// One row of regions with the grids the weights need, all of one raster.
struct RegionRow {
  // The declaration order matters: r3 and the weight grids are copies of r2, so r2 has to be built
  // before them.
  TestGrid zone, r1, r2, r3, w1, w2, w3;
  explicit RegionRow(std::initializer_list<float> regions)
      : zone({regions}),
        r1({regions}),
        r2(1, static_cast<int>(regions.size())),
        r3(r2),
        w1(r2),
        w2(r2),
        w3(r2) {
    for (int c = 1; c <= zone.cols; ++c)
      if (r1.at(1, c) == nd) zone.at(1, c) = nd;
  }
  // Has to run before a test reads r2, r3 or the weights. t_cells is the transition distance in
  // cells, not in metres.
  void Run(int nregions, double t_cells) {
    region_grids gr{r1, r2, r3, w1, w2, w3};
    const row_extent ex{1, zone.cols};
    RegionWeightsRow(1, gr, zone, ex, nregions, t_cells, GeometryOf(zone));
  }
};
}  // namespace

// -- ranking --

TEST(RegionRanking, CodesSortedWithIndexAndCentres) {
  TestGrid zone{{1, 1, 1, 1}, {1, nd, 1, 1}};
  TestGrid reg{{20, 5, 20, 9}, {5, 7, 9, 9}};  // the 7 lies outside the zone grid
  const auto t = RankRegionCodes(reg, zone, GeometryOf(zone));
  ASSERT_EQ(t.fault, region_fault::none);
  ASSERT_EQ(t.nregions, 3);
  EXPECT_EQ(t.max_region_code, 20);
  // The index is addressed by code, so it needs 20 + 1 places. The size is asserted because the
  // lines below read up to place 20.
  ASSERT_EQ(t.region_index.size(), 21u);
  EXPECT_EQ(t.region_index[5], 1);
  EXPECT_EQ(t.region_index[9], 2);
  EXPECT_EQ(t.region_index[20], 3);
  // Rank 0 stands for a code that no active cell has, which is why real ranks start at 1.
  EXPECT_EQ(t.region_index[7], 0);
  // Code 9: cells (1,4), (2,3), (2,4): mean row 5/3, mean column 11/3.
  const region_record& r9 = t.records[2];
  EXPECT_EQ(r9.cell_count, 3);
  EXPECT_DOUBLE_EQ(r9.row_mean, 5.0 / 3.0);
  EXPECT_DOUBLE_EQ(r9.col_mean, 11.0 / 3.0);
  // The whole-number centre drops the fraction: 1.67 gives row 1 and 3.67 gives column 3, where
  // rounding would give 2 and 4.
  EXPECT_EQ(r9.row, 1);
  EXPECT_EQ(r9.col, 3);
  EXPECT_EQ(t.records[0].cell_count, 0);
}

TEST(RegionRanking, CodeLimitsAndRegionCount) {
  struct Case {
    const char* name;
    float code;
    region_fault fault;
  };
  const Case cases[] = {
      {"code 1", 1, region_fault::none},
      {"largest code", 32767, region_fault::none},
      {"code 0", 0, region_fault::code_range},
      {"code 32768", 32768, region_fault::code_range},
      {"nodata on an active cell", nd, region_fault::code_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestGrid zone{{1}};
    TestGrid reg{{c.code}};
    EXPECT_EQ(RankRegionCodes(reg, zone, GeometryOf(zone)).fault, c.fault);
  }
  TestGrid zone(1, 31, 1.0f);
  TestGrid reg(1, 31);
  // Columns 1 to 30 hold 30 different codes and column 31 repeats the last one, so the limit is
  // shown to count distinct codes and not cells. Changing that one cell to 31 then makes a 31st
  // region.
  for (int c = 1; c <= 30; ++c) reg.at(1, c) = static_cast<float>(c);
  reg.at(1, 31) = 30;
  EXPECT_EQ(RankRegionCodes(reg, zone, GeometryOf(zone)).nregions, 30);
  reg.at(1, 31) = 31;
  EXPECT_EQ(RankRegionCodes(reg, zone, GeometryOf(zone)).fault, region_fault::too_many);
}

// -- weight formulas --

TEST(RegionWeights, TwoRegionBlendOverTheTransition) {
  struct Case {
    const char* name;
    float d;
    double t;
    float expect;
  };
  // The weight is d / (2T) + 0.5, rising from 0.5 on the border to 1 at distance T. A search that
  // finds no other region leaves the distance at T, so the last row has the same numbers as the
  // third.
  const Case cases[] = {
      {"1 cell from the border, T = 3", 1, 3, 1.0f / 6 + 0.5f},
      {"2 cells", 2, 3, 2.0f / 6 + 0.5f},
      {"at the transition distance", 3, 3, 1.0f},
      {"on the border", 0, 3, 0.5f},
      {"nothing within reach keeps T", 3, 3, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(TwoRegionWeight(c.d, c.t), c.expect, 1e-6);
  }
}

TEST(RegionWeights, ThreeRegionWorkedExample) {
  // T = 3, d2 = 1, d3 = 2: a = 2, b = 4, c = 5, t = cos(pi/3) = 0.5, s = 0.65/6;
  // p = 1/2 - s, q = 1/4 - s, u = 1/5 - s, S = 0.625.
  const double s = 0.65 / 6;
  // Before scaling, the three parts are 0.3917, 0.1417 and 0.0917. Dividing by their sum 0.625 is
  // what makes the weights add up to 1.
  const auto w = ThreeRegionWeights(1, 2, 3);
  EXPECT_NEAR(w.w1, (0.5 - s) / 0.625, 1e-6);   // 0.627
  EXPECT_NEAR(w.w2, (0.25 - s) / 0.625, 1e-6);  // 0.227
  EXPECT_NEAR(w.w3, (0.2 - s) / 0.625, 1e-6);   // 0.147
  EXPECT_NEAR(w.w1 + w.w2 + w.w3, 1.0f, 1e-6);
}

// -- weight grids --

TEST(RegionWeights, TwoRegionsAcrossABorder) {
  // The border lies between columns 4 and 5. From column 2 the nearest cell of region 2 is 3 cells
  // away, just within reach, so r2 names it although the weight is still 1. From column 1 it is 4
  // cells away and r2 stays 0.
  RegionRow row({1, 1, 1, 1, 2, 2, 2, 2});
  row.Run(2, 3.0);  // 150 m on a 50 m raster
  struct Cell {
    const char* name;
    int col;
    float r2, w1;
  };
  const Cell cells[] = {
      {"4 cells away: nothing in reach", 1, 0, 1.0f},
      {"3 cells away", 2, 2, 1.0f},
      {"2 cells away", 3, 2, 2.0f / 6 + 0.5f},
      {"next to the border", 4, 2, 1.0f / 6 + 0.5f},
      {"other side, next to the border", 5, 1, 1.0f / 6 + 0.5f},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row.r2.at(1, c.col), c.r2);
    EXPECT_NEAR(row.w1.at(1, c.col), c.w1, 1e-6);
    EXPECT_NEAR(row.w2.at(1, c.col), 1.0f - c.w1, 1e-6);
  }
}

TEST(RegionWeights, ThreeRegionsNearAndWithoutAThird) {
  // Region 2 is one cell wide, so column 4 has two foreign regions at distances 1 and 2. These are
  // the distances of the worked example above, and its weights must come back here.
  RegionRow row({1, 1, 1, 1, 2, 3, 3, 3, 3});
  row.Run(3, 3.0);
  // Column 4: region 2 one cell east, region 3 two cells east.
  EXPECT_EQ(row.r2.at(1, 4), 2);
  EXPECT_EQ(row.r3.at(1, 4), 3);
  EXPECT_NEAR(row.w1.at(1, 4), 0.6267, 1e-4);
  EXPECT_NEAR(row.w2.at(1, 4), 0.2267, 1e-4);
  EXPECT_NEAR(row.w3.at(1, 4), 0.1467, 1e-4);
  // Column 2: region 2 three cells away, region 3 beyond reach.
  EXPECT_EQ(row.r2.at(1, 2), 2);
  EXPECT_EQ(row.r3.at(1, 2), 0);
  EXPECT_EQ(row.w1.at(1, 2), 1.0f);
  EXPECT_EQ(row.w2.at(1, 2), 0.0f);
  EXPECT_EQ(row.w3.at(1, 2), 0.0f);
  // Column 1: no other region in reach.
  EXPECT_EQ(row.r2.at(1, 1), 0);
  EXPECT_EQ(row.w1.at(1, 1), 1.0f);
  EXPECT_EQ(row.w2.at(1, 1), 0.0f);
}

TEST(RegionWeights, TransitionBelowOneCellScansOnlyTheCell) {
  // Neighbouring cells belong to different regions throughout, but they are 1 cell apart and T is
  // 0.5, so none is in reach and nothing is blended.
  RegionRow row({1, 2, 1, 2});
  row.Run(2, 0.5);
  for (int c = 1; c <= 4; ++c) {
    EXPECT_EQ(row.w1.at(1, c), 1.0f);
    EXPECT_EQ(row.r2.at(1, c), 0.0f);
  }
}

TEST(RegionWeights, OneRegionAndInactiveCells) {
  RegionRow row({1, nd, 1});
  row.Run(1, 3.0);
  EXPECT_EQ(row.w1.at(1, 1), 1.0f);
  EXPECT_EQ(row.w1.at(1, 2), nd);
  EXPECT_EQ(row.r1.at(1, 2), nd);
  EXPECT_EQ(row.w1.at(1, 3), 1.0f);
  RegionRow three({1, nd, 2, 3});
  three.Run(3, 3.0);
  EXPECT_EQ(three.r2.at(1, 2), nd);
  EXPECT_EQ(three.w3.at(1, 2), nd);
}

// -- partition --

TEST(Partition, BlocksFromTheHighestRegionDown) {
  for (long i = 0; i < 7; ++i) EXPECT_EQ(PartitionRegion(i, 7, 1), 0);
  // 10 cells over 3 processes: blocks of 3 to regions 2 and 1, region 0 takes the rest.
  const int expect[10] = {2, 2, 2, 1, 1, 1, 0, 0, 0, 0};
  for (long i = 0; i < 10; ++i) EXPECT_EQ(PartitionRegion(i, 10, 3), expect[i]) << "cell " << i;
  // The whole-number block size 2 / 3 is 0 here, so the higher regions get nothing and the rest,
  // meaning both cells, falls to region 0.
  EXPECT_EQ(PartitionRegion(0, 2, 3), 0);  // fewer cells than processes
}

TEST(Partition, RunsOfEqualRegions) {
  // Active columns 3..7, column 5 inactive.
  const float regions[8] = {0, nd, nd, 0, 0, nd, 0, 0};
  float out[11] = {};
  ASSERT_EQ(EncodeRuns(regions, 3, 7, out), 3);
  // A run is a pair of value and length, starting at place 1: 0 twice, no-data once, 0 twice.
  // Inactive stretches are encoded too, so the lengths add up to the 5 columns of the extent.
  const float expect[7] = {0, 0, 2, nd, 1, 0, 2};
  for (int c = 1; c <= 6; ++c) EXPECT_EQ(out[c], expect[c]) << "column " << c;
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(EncodeRuns(regions, 0, -1, out), 0);  // empty row
}

TEST(Partition, AlternatingRowNeedsTwiceItsWidth) {
  constexpr int n = 9;
  std::vector<float> values(n + 1);
  // No two neighbours are equal, so 9 columns give 9 runs of length 1, the longest output this
  // width can produce: 18 places after the unused place 0.
  for (int c = 1; c <= n; ++c) values[c] = c % 2 ? 0.0f : nd;
  std::vector<float> out(2 * n + 1);  // exactly the room the decoder is promised
  ASSERT_EQ(EncodeRuns(values.data(), 1, n, out.data()), n);
  EXPECT_EQ(out[2 * n - 1], 0.0f);
  EXPECT_EQ(out[2 * n], 1.0f);
}

// -- the region steps of a run --

class RegionsOfARun : public DefaultsOnRaster {
 protected:
  // 2 x 4 cells of 50 m, one inactive; transition distance in the control file.
  void Prepare(const std::string& distance) {
    // Seven of the eight cells are active. Tests with a region grid of their own add it after this
    // call, in the same 2 x 4 layout.
    LoadZones(2, {1, 1, 1, 1, nd, 1, 1, 1});
    UseControlFile("[region_transition_distance]\n" + distance + "  [m]\n");
  }
  bool Written(const std::string& name) const { return !TempDir::Read(dir.Path(name)).empty(); }
};

TEST_F(RegionsOfARun, WithoutARegionGridOneRegionCoversTheZones) {
  Prepare("150");
  // With no region grid registered, the step makes one itself, with code 1 on the 7 active cells
  // and no-data on the inactive one, and ranks that.
  defaults->ReadRegionTransitionDistance();
  EXPECT_EQ(defaults->transition_distance, 150.0);
  EXPECT_EQ(defaults->nregions, 1);
  EXPECT_EQ(defaults->max_region_code, 1);
  EXPECT_EQ(defaults->region_index, (std::vector<int>{0, 1}));
  EXPECT_EQ(defaults->region_records[1].cell_count, 7);
  EXPECT_EQ(Row(Grid("regression_regions"), 2), (std::vector<float>{nd, 1, 1, 1}));
  EXPECT_EQ(Row(Grid("regression_weights1"), 2), (std::vector<float>{nd, 1, 1, 1}));
  EXPECT_EQ(defaults->FindGrid("regression_regions2"), 0);
  EXPECT_EQ(defaults->FindGrid("regression_weights2"), 0);
  // The generated region grid carries a name derived from the zone grid, which the console message
  // shows, but no such file is written; the weight file is.
  EXPECT_EQ(registry[3].file_name, dir.Path("zones.$r1"));
  EXPECT_FALSE(Written("zones.$r1"));
  EXPECT_TRUE(Written("zones.$w1"));
  EXPECT_EQ(defaults->registered_grid_count, 2);
  EXPECT_NE(Console().find("ranking regions from " + dir.Path("zones.$r1") + " for defaults"),
            std::string::npos);
  EXPECT_NE(Console().find("generating region weight grids"), std::string::npos);
  const defaultini_settings s = defaults->GetSettings();
  EXPECT_EQ(s.nregions, 1);
  EXPECT_EQ(s.region_index[1], 1);
}

TEST_F(RegionsOfARun, TwoRegionsBlendAcrossTheirBorder) {
  Prepare("150");
  // The codes 4 and 9 differ from their ranks 1 and 2, so the checks below can tell that the
  // neighbour grid holds codes.
  AddStandardGrid("regression_regions", {4, 4, 9, 9, nd, 4, 9, 9}, dir.Path("regions"));
  defaults->ReadRegionTransitionDistance();
  ASSERT_EQ(defaults->nregions, 2);
  EXPECT_EQ(defaults->region_index[9], 2);
  float** w1 = Grid("regression_weights1");
  float** r2 = Grid("regression_regions2");
  ASSERT_NE(r2, nullptr);
  // Cell (1,2): region 9 one cell east (and diagonally), T = 3 cells: 1/6 + 0.5.
  EXPECT_EQ(r2[1][2], 9);
  EXPECT_NEAR(w1[1][2], 1.0f / 6 + 0.5f, 1e-6);
  EXPECT_NEAR(Grid("regression_weights2")[1][2], 0.5f - 1.0f / 6, 1e-6);
  EXPECT_EQ(w1[2][1], nd);  // outside the zones and the row extent
  EXPECT_EQ(r2[2][1], nd);
  EXPECT_EQ(defaults->FindGrid("regression_regions3"), 0);
  // A region grid named without '.' gives its weights the suffix ".$rw1".
  EXPECT_TRUE(Written("regions.$rw1"));
  EXPECT_TRUE(Written("regions.$r2"));
  EXPECT_TRUE(Written("regions.$w2"));
}

TEST_F(RegionsOfARun, TransitionNotAboveZeroActsAsOneHundredthUnit) {
  // The control value -5 is replaced by 0.01, far below one 50 m cell. No neighbour is then in
  // reach and the weights stay 1, although the codes alternate along the row.
  Prepare("-5");
  AddStandardGrid("regression_regions", {1, 2, 1, 2, nd, 2, 1, 2});
  defaults->ReadRegionTransitionDistance();
  EXPECT_EQ(defaults->transition_distance, 0.01);
  EXPECT_EQ(Row(Grid("regression_weights1"), 1), (std::vector<float>{1, 1, 1, 1}));
  EXPECT_EQ(Row(Grid("regression_regions2"), 1), (std::vector<float>{0, 0, 0, 0}));
}

TEST_F(RegionsOfARun, RegionErrors) {
  struct Case {
    const char* name;
    std::vector<float> regions;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"code 0 on an active cell",
       {1, 1, 0, 1, nd, 1, 1, 1},
       3,
       "invalid region code in " + dir.Path("regression_regions.asc") +
           "!\n (codes has to be between 1 and 32767)!\n"},
      {"code 32768", {1, 1, 32768, 1, nd, 1, 1, 1}, 3, "invalid region code in "},
      {"nodata on an active cell", {1, nd, 1, 1, nd, 1, 1, 1}, 3, "invalid region code in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Prepare("100");
    AddStandardGrid("regression_regions", c.regions);
    ExpectFatal(c.code, c.message, [&] { defaults->ReadRegionTransitionDistance(); });
  }
  Fresh();
  LoadZones(1, std::vector<float>(31, 1.0f));
  UseControlFile("[region_transition_distance]\n100\n");
  std::vector<float> codes(31);
  for (int i = 0; i < 31; ++i) codes[i] = static_cast<float>(i + 1);
  AddStandardGrid("regression_regions", codes);
  ExpectFatal(4, "too much zones in " + dir.Path("regression_regions.asc") + ", (max. 30)!\n",
              [&] { defaults->ReadRegionTransitionDistance(); });
  Fresh();
  Prepare("");
  UseControlFile("[other]\n");
  ExpectFatal(17, "[region_transition_distance](EOF)",
              [&] { defaults->ReadRegionTransitionDistance(); });
  Fresh();
  Prepare("100");
  // The step reads its block from the file named here, so a name without a file ends in code 21.
  defaults->compiled_name = dir.Path("gone.$$$");
  ExpectFatal(21, "error opening " + dir.Path("gone.$$$"),
              [&] { defaults->ReadRegionTransitionDistance(); });
  Fresh();
  Prepare("100");
  // No region grid was given, so the step has to register its own and finds no free place.
  FillRegistry();
  ExpectFatal(12, "no free grid found in memory (at position 1000)\n",
              [&] { defaults->ReadRegionTransitionDistance(); });
}

TEST_F(RegionsOfARun, PartitionOfOneProcess) {
  Fresh();
  // Row 1: active columns 3..7 with column 5 inactive; row 2: alternating, 9 runs in 9 columns.
  LoadZones(2, {nd, nd, 1, 1, nd, 1, 1, nd, nd,  //
                1, nd, 1, nd, 1, nd, 1, nd, 1});
  // Row 1 has 4 active cells and row 2 has 5, hence 9 regular cells. With one process they all go
  // to region 0.
  defaults->CreateMPIRegions();
  EXPECT_NE(Console().find("MPI regular cells: 9\nMPI river cells: 0"), std::string::npos);
  float** regions = Grid("MPIRegions");
  float** helper = Grid("MPIHelper");
  ASSERT_NE(regions, nullptr);
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(Row(regions, 1), (std::vector<float>{nd, nd, 0, 0, nd, 0, 0, nd, nd}));
  EXPECT_EQ(Row(helper, 1), (std::vector<float>{0, 2, nd, 1, 0, 2, 0, 0, 0}));
  // Nine runs need 18 columns: the helper rows are twice as wide as the raster.
  for (int q = 1; q <= 9; ++q) {
    EXPECT_EQ(helper[2][2 * q - 1], q % 2 ? 0.0f : nd) << "run " << q;
    EXPECT_EQ(helper[2][2 * q], 1.0f) << "run " << q;
  }
  // A single process has no border with another one, so this halo row holds no-data throughout.
  EXPECT_EQ(Row(Grid("MPIHalo"), 2), std::vector<float>(9, nd));
  EXPECT_EQ(registry[defaults->FindGrid("MPIRegions")].file_name, "");
  EXPECT_EQ(defaults->registered_grid_count, 3);
}

TEST_F(RegionsOfARun, PartitionWithoutRoomInTheRegistry) {
  LoadZones(1, {1});
  FillRegistry();
  ExpectFatal(12,
              "when trying to create MPI-Regions: no free grid found in memory (at position 1000)",
              [&] { defaults->CreateMPIRegions(); });
}
