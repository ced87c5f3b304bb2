// The soil model over the groundwater model, both real: what crosses between them closes
// the books of the whole basin, also where the aquifer reaches below the columns and on
// glacierized cells.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "lateral/gwflow.h"
#include "tests/lateral/gwflow_fixture.h"
#include "tests/soil/soil_fixture.h"

namespace {

// The section of an aquifer of one or two layers with the soil model's grids, tight solver
// limits.
std::string AquiferSection(const std::string& dir, int layer_count) {
  gw_section section;
  section.maxiter = "5000";
  section.maxerror = "1e-12";
  section.layers = layer_count;
  return section.Text(dir);
}

class SoilOverAquifer : public SoilOnTinyGrid {
 protected:
  void SetUp() override {
    SoilOnTinyGrid::SetUp();
    threads = omp_get_max_threads();
  }
  void TearDown() override {
    omp_set_num_threads(threads);
    SoilOnTinyGrid::TearDown();
  }
  int threads = 1;
  int layer_count = 1;
  std::unique_ptr<unsatzonmodellklasse> soil;
  std::unique_ptr<gwflowclass> aquifer;

  // Four cells on a slope with glacier fractions 0, 0.5, 1 and 0; the aquifer's layer 1
  // reaches `below_m` under the 1 m columns.
  void MakeBasin(float below_m) {
    layer_count = 1;
    MakeRaster(2, 2, {3, 3, 3, 3});
    FillGrid(raster->Grid("[elevation_model]"), 2, 2, {500, 497, 498.5f, 495});
    AddGrid("GlacierizedCells", {0.f, 0.5f, 1.f, 0.f});
    AddGrid("aquifer_thickness_1", 1 + below_m);
    AddGrid("gw_k_x_1", 1e-2f);
    AddGrid("gw_k_y_1", 1e-2f);
    AddGrid("gw_storage_coeff_1", 0.1f);
    AddGrid("gw_boundary_fix_h_1", nd);
    AddGrid("gw_boundary_fix_q_1", nd);
    section.ini_gw_level = "0.6";  // [m] below the surface
    section.block = "3\n2\n10\n0.5\n0.5\n1\n0.1\n";
    substeps = 2;
  }
  // A second layer below the first, 20 m thick, joined by a leaky bed.
  void AddLowerLayer() {
    layer_count = 2;
    AddGrid("gw_kolmation_1", 1e-7f);
    AddGrid("aquifer_thickness_2", 20.f);
    AddGrid("gw_k_x_2", 1e-4f);
    AddGrid("gw_k_y_2", 1e-4f);
    AddGrid("gw_storage_coeff_2", 1e-3f);
    AddGrid("gw_boundary_fix_h_2", nd);
    AddGrid("gw_boundary_fix_q_2", nd);
  }
  void Build() {
    control_path =
        dir.Write("run.ctl.$$$", section.Text() + AquiferSection(dir_slash, layer_count));
    int error = -1;
    soil = std::make_unique<unsatzonmodellklasse>(error, capture.Diag(), stats.data(),
                                                  statfile_registry_count, "unsatzon_model",
                                                  control_path, Settings(), nullptr, substeps);
    ASSERT_EQ(error, 0) << capture.ConsoleText();
    soil->SetGwModelActive(1);
    soil->InitTracers(error, 0, nullptr, stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0);
    aquifer = std::make_unique<gwflowclass>(error, capture.Diag(), "groundwater_flow", control_path,
                                            Settings(), nullptr, substeps);
    ASSERT_EQ(error, 0) << capture.ConsoleText();
    aquifer->SetInitialized(1);
  }
  void Release() {
    aquifer->FreeMemory();
    soil->FreeMemory();
  }

  float** Grid(const std::string& id) { return raster->Grid(id); }
  double SoilWater(int r, int c) {
    double w = 0;
    for (int k = 1; k <= soil->soil_layers; ++k)
      w += soil->theta.stack[r][c][k] * soils[1].thickness[k] * 1000.0;
    return w;
  }
  // Water of layer 1 beyond what the soil's tables imply [mm over the cell].
  double AquiferWater(int r, int c) { return -(aquifer->deficit[r][c] + aquifer->asked[r][c]); }

  // A day dry with evapotranspiration, then a day of 2 mm/h rain; per cell the share of
  // the soil (1 - g) of rain, evapotranspiration and runoff, and its storage changes.
  struct books {
    double rain = 0, et = 0, runoff = 0, soil_start = 0, aquifer_start = 0, through = 0;
    double most_missing = 0;   // [mm] largest deficit below the highest column
    double lowest_head = 1e9;  // [m] lowest start head of layer 1 there
  };
  books Run(int steps) {
    books b;
    const float g[] = {0, 0.5f, 1, 0};
    const auto each = [&](auto f) {
      for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 2; ++c) f(r, c, 1.0 - g[2 * (r - 1) + (c - 1)]);
    };
    each([&](int r, int c, double) {
      b.soil_start += (1 - g[2 * (r - 1) + (c - 1)]) * SoilWater(r, c);
      b.aquifer_start += AquiferWater(r, c);
    });
    for (int step = 0; step < steps; ++step) {
      const bool wet = step >= steps / 2;
      for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 2; ++c) {
          raster->Grid("precipitation")[r][c] = wet ? 2.f : 0.f;
          raster->Grid("pot_transpiration1")[r][c] = wet ? 0.f : 0.3f;
          raster->Grid("pot_transpiration0")[r][c] = wet ? 0.f : 0.4f;
          raster->Grid("potential_evaporation")[r][c] = wet ? 0.f : 0.1f;
          soil->real_transpiration[0][r][c] = soil->real_transpiration[1][r][c] = 0;
          soil->real_evaporation[r][c] = 0;
        }
      soil->BeginTimeStep(step % 24, 1 + step / 24, 3, 2001);
      aquifer->BeginTimeStep(step % 24, 1 + step / 24, 3, 2001);
      for (int sub = 0; sub < substeps; ++sub) {
        std::vector<double> et_before;
        each([&](int r, int c, double) { et_before.push_back(soil->real_transpiration[0][r][c]); });
        soil->TimeStep(0, 0, 0, 0);
        int i = 0;
        each([&](int r, int c, double share) {
          const double rain = raster->Grid("precipitation")[r][c] / substeps;
          const double et = soil->real_transpiration[0][r][c] - et_before[i++];
          const double runoff = soil->directflow.grid[r][c] + soil->interflow.grid[r][c];
          b.rain += share * rain;
          b.et += share * et;
          b.runoff += share * runoff;
          b.through += share * (rain + std::fabs(et) + std::fabs(runoff) +
                                std::fabs(soil->baseflow.grid[r][c]));
        });
        aquifer->TimeStep(0, 0, 0, 0);
        b.most_missing = std::max(b.most_missing, -AquiferWater(1, 1));
        b.lowest_head = std::min(b.lowest_head, aquifer->layers[1].head_old[1][1]);
      }
      soil->EndTimeStep();
      aquifer->EndTimeStep(0, 0, 0, 0);
    }
    return b;
  }
};

// Rain = evapotranspiration + runoff + the change of soil and aquifer storage, over the
// soil shares of the cells; an aquifer reaching 10 m below the columns, and one ending at
// their bottom.
TEST_F(SoilOverAquifer, BasinClosesItsWaterBalance) {
  for (const float below : {10.f, 0.f}) {
    SCOPED_TRACE("aquifer " + std::to_string(below) + " m below the columns");
    MakeBasin(below);
    Build();
    const books b = Run(96);
    const float g[] = {0, 0.5f, 1, 0};
    double soil_end = 0, aquifer_end = 0;
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c) {
        soil_end += (1 - g[2 * (r - 1) + (c - 1)]) * SoilWater(r, c);
        aquifer_end += AquiferWater(r, c);
      }
    const double change = soil_end - b.soil_start + aquifer_end - b.aquifer_start;
    EXPECT_GT(b.rain, 0);
    EXPECT_GT(b.et, 0);
    EXPECT_NEAR(b.rain - b.et - b.runoff, change, 2e-6 * (b.through + b.soil_start));
    // The fully glacierized cell exchanges nothing through the soil.
    EXPECT_EQ(soil->baseflow_over_cell.grid[2][1], 0.f);
    if (below > 0) {
      // The aquifer drew the highest column down and missed water below it.
      EXPECT_GT(b.most_missing, 1);
      EXPECT_LT(b.lowest_head, 500.0 - 1);  // below the column's bottom
    }
    Release();
    raster.reset();
  }
}

// A cell without an upper aquifer (thickness and storage coefficient 0, valid input) that
// the soil model does not compute, under a whole glacier (a basin cell outside the soil's
// subbasins is refused at set-up): its head is the soil's table, it passes no water, and
// every head, deficit and exchange of both layers stays finite.
TEST_F(SoilOverAquifer, CellWithoutUpperAquiferKeepsEveryHeadFinite) {
  {
    MakeBasin(10);
    AddLowerLayer();
    Grid("aquifer_thickness_1")[2][1] = Grid("gw_storage_coeff_1")[2][1] = 0;
    Build();
    ASSERT_FALSE(HasFatalFailure());
    Run(12);
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c) {
        SCOPED_TRACE("cell " + std::to_string(r) + "," + std::to_string(c));
        for (int n = 1; n <= 2; ++n) {
          EXPECT_TRUE(std::isfinite(aquifer->layers[n].head[r][c]));
          EXPECT_TRUE(std::isfinite(Grid("gw_balance" + std::to_string(n))[r][c]));
        }
        EXPECT_TRUE(std::isfinite(aquifer->deficit[r][c]));
        EXPECT_TRUE(std::isfinite(Grid("baseflow")[r][c]));
        EXPECT_TRUE(std::isfinite(soil->groundwater_distance.grid[r][c]));
      }
    const double table = 498.5 + Grid("groundwater_distance")[2][1];
    EXPECT_EQ(aquifer->layers[1].head_old[2][1], table);
    EXPECT_EQ(aquifer->deficit[2][1], 0);
    EXPECT_EQ(Grid("gw_transmissivity_x_1")[2][1], 0);
    EXPECT_EQ(Grid("gw_transmissivity_y_1")[1][1], 0);
    Release();
    raster.reset();
  }
}

// One column over an aquifer reaching 10 m below it, drained sideways towards a fixed head
// 3 m below the surface (in a cell under a whole glacier, which the soil model does not compute),
// through two years of a dry season of 15 days (evapotranspiration from the whole column) and a wet
// one of 20 (1 mm/h of rain): in the dry season the column cannot give what the aquifer loses and
// the water below it falls; in the wet season the water reaching the column's bottom
// refills it.
TEST_F(SoilOverAquifer, DeficitBelowTheColumnFallsAndRefillsWithTheSeasons) {
  MakeRaster(1, 2, {3, 3});
  Grid("root_depth1")[1][1] = 1;
  // The fixed head's cell lies under a whole glacier, so the soil leaves it to the aquifer.
  AddGrid("GlacierizedCells", {0.f, 1.f});
  AddGrid("aquifer_thickness_1", 11.f);
  AddGrid("gw_k_x_1", 2e-3f);
  AddGrid("gw_k_y_1", 2e-3f);
  AddGrid("gw_storage_coeff_1", 0.1f);
  AddGrid("gw_boundary_fix_h_1", {nd, 497});
  AddGrid("gw_boundary_fix_q_1", nd);
  section.ini_gw_level = "0.6";
  section.block = "3\n2\n10\n0.5\n0.5\n1\n0.1\n";
  substeps = 2;
  Build();
  long step = 0;
  // A season; returns the water missing below the column at its end [mm].
  const auto season = [&](bool wet) {
    for (int h = 0; h < 24 * (wet ? 20 : 15); ++h, ++step) {
      Grid("precipitation")[1][1] = wet ? 1.f : 0.f;
      Grid("pot_transpiration1")[1][1] = wet ? 0.f : 0.2f;
      Grid("pot_transpiration0")[1][1] = wet ? 0.f : 0.3f;
      Grid("potential_evaporation")[1][1] = wet ? 0.f : 0.1f;
      const long day = 1 + step / 24 % 28, month = 3 + step / 24 / 28;
      soil->BeginTimeStep(step % 24, day, month, 2001);
      aquifer->BeginTimeStep(step % 24, day, month, 2001);
      for (int sub = 0; sub < substeps; ++sub) {
        soil->TimeStep(0, 0, 0, 0);
        aquifer->TimeStep(0, 0, 0, 0);
      }
      soil->EndTimeStep();
      aquifer->EndTimeStep(0, 0, 0, 0);
    }
    return aquifer->deficit[1][1] + aquifer->asked[1][1];
  };
  for (int year = 1; year <= 2; ++year) {
    SCOPED_TRACE("year " + std::to_string(year));
    const double dry = season(false);
    const double wet = season(true);
    EXPECT_GT(dry, 5);
    EXPECT_LT(wet, 0.1 * dry);
    EXPECT_GT(wet, -1e-3);  // refilled, not overfilled
  }
  Release();
}

// The same results on one thread and on four.
TEST_F(SoilOverAquifer, SameResultsOnOneAndFourThreads) {
  std::vector<double> results[2];
  for (int run = 0; run < 2; ++run) {
    omp_set_num_threads(run == 0 ? 1 : 4);
    MakeBasin(10);
    Build();
    Run(8);
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c) {
        results[run].push_back(aquifer->deficit[r][c]);
        results[run].push_back(aquifer->layers[1].head[r][c]);
        results[run].push_back(soil->groundwater_distance.grid[r][c]);
      }
    Release();
    raster.reset();
  }
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
