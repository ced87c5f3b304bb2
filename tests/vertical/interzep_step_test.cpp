// Interception step: the cases of one and of several layers by hand, cells outside and in
// another region, glacier shares in the statistics, tracers in a one-layer run, the water
// balance over a random run, and the same results on one and on four threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "framework/tracer_info.h"
#include "tests/support/test_grid.h"
#include "tests/vertical/interzep_fixture.h"
#include "vertical/interzep.h"

namespace {

constexpr float X = TinyRaster::nodata;

// -- one cell by hand --

struct LayerCase {
  int landuse = InterceptionRun::two_mm;  // X: no vegetation
  float lai = 1, cover = 1;
  float storage = 0, pot = 1, eip = 1;  // at the start [mm]
  float tf, ev, st, pot_after;          // expected [mm]
};
struct CellCase {
  const char* name;
  int method;
  float water;
  std::vector<LayerCase> layers;
  float tf0, ev0, st0, pot0_after;  // cell totals; pot0 starts at 1
};

TEST(InterceptionStep, OneCellByHandTable) {
  const int none = static_cast<int>(X), sid = InterceptionRun::no_capacity;
  const int half = InterceptionRun::half_mm, zero = InterceptionRun::zero_mm;
  const CellCase cases[] = {
      // Direct 2 mm, 8 mm filled, 6 mm over the 2 mm capacity; 0.5 mm evaporates.
      {"10 mm, cover 0.8, capacity 2, demand 0.5",
       1,
       10,
       {{.cover = 0.8f, .pot = 0.5f, .tf = 8, .ev = 0.5f, .st = 1.5f, .pot_after = 0}},
       8,
       0.5f,
       1.5f,
       0},
      {"no land-use capacity: LAI 3 times SIdicke 0.2",
       3,
       5,
       {{.landuse = sid, .lai = 3, .tf = 4.4f, .ev = 0, .st = 0.6f, .pot_after = 1}},
       4.4f,
       0,
       0.6f,
       1},
      {"land-use capacity 0.5 times LAI 3",
       3,
       5,
       {{.landuse = half, .lai = 3, .tf = 3.5f, .ev = 0, .st = 1.5f, .pot_after = 1}},
       3.5f,
       0,
       1.5f,
       1},
      {"capacity 0: everything passes",
       1,
       5,
       {{.landuse = zero, .lai = 3, .tf = 5, .ev = 0, .st = 0, .pot_after = 1}},
       5,
       0,
       0,
       1},
      {"cover 0: an old storage still evaporates",
       1,
       5,
       {{.cover = 0, .storage = 1, .pot = 0.4f, .tf = 5, .ev = 0.4f, .st = 0.6f, .pot_after = 0}},
       5,
       0.4f,
       0.6f,
       0},
      {"storage equal to the demand empties",
       1,
       0,
       {{.storage = 0.5f, .pot = 0.5f, .tf = 0, .ev = 0.5f, .st = 0, .pot_after = 0}},
       0,
       0.5f,
       0,
       0},
      {"method 2, less potential transpiration than evaporation",
       2,
       0,
       {{.storage = 2, .pot = 0.3f, .eip = 1, .tf = 0, .ev = 1, .st = 1, .pot_after = 0}},
       0,
       1,
       1,
       0},
      {"method 3: fills to the capacity, nothing evaporates",
       3,
       5,
       {{.tf = 3, .ev = 0, .st = 2, .pot_after = 1}},
       3,
       0,
       2,
       1},
      {"no vegetation in the only layer: the water passes",
       1,
       5,
       {{.landuse = none, .storage = 0, .tf = 5, .ev = 0, .st = 0, .pot_after = 1}},
       5,
       0,
       0,
       1},
      // Layer 1 (capacity 1): direct 5, 5 in, 4 over; 0.2 evaporates. Layer 2 (capacity 2):
      // 9 in, 7 over; 0.3 evaporates.
      {"two layers: the lower one gets the upper one's throughfall",
       1,
       10,
       {{.lai = 0.5f, .cover = 0.5f, .pot = 0.2f, .tf = 9, .ev = 0.2f, .st = 0.8f, .pot_after = 0},
        {.pot = 0.3f, .tf = 7, .ev = 0.3f, .st = 1.7f, .pot_after = 0}},
       7,
       0.5f,
       2.5f,
       0.5f},
      {"three layers, the middle one absent, passes the water",
       1,
       10,
       {{.lai = 0.5f, .cover = 0.5f, .pot = 0.2f, .tf = 9, .ev = 0.2f, .st = 0.8f, .pot_after = 0},
        {.landuse = none, .pot = 0.7f, .tf = 9, .ev = 0, .st = 0, .pot_after = 0.7f},
        {.pot = 0.3f, .tf = 7, .ev = 0.3f, .st = 1.7f, .pot_after = 0}},
       7,
       0.5f,
       2.5f,
       0.5f},
      // Method 2 in two layers: the reduction is capped by each layer's transpiration.
      {"two layers, method 2",
       2,
       0,
       {{.storage = 1, .pot = 0.1f, .eip = 0.4f, .tf = 0, .ev = 0.4f, .st = 0.6f, .pot_after = 0},
        {.storage = 1,
         .pot = 0.5f,
         .eip = 0.2f,
         .tf = 0,
         .ev = 0.2f,
         .st = 0.8f,
         .pot_after = 0.3f}},
       0,
       0.6f,
       1.4f,
       0.7f},
  };
  for (const CellCase& k : cases) {
    SCOPED_TRACE(k.name);
    const int n = static_cast<int>(k.layers.size());
    InterceptionRun run(1, 1, {1}, n);
    run.AddInputs();
    run.Fill("precipitation", k.water);
    run.Fill("pot_transpiration0", 1);
    for (int i = 1; i <= n; ++i) {
      const LayerCase& l = k.layers[i - 1];
      run.Fill(LayerIdentifier("landuse", i), static_cast<float>(l.landuse));
      run.Fill(LayerIdentifier("leaf_area_index", i), l.lai);
      run.Fill(LayerIdentifier("vegetation_coverage_degree", i), l.cover);
      run.Fill(LayerIdentifier("pot_transpiration", i), l.pot);
      run.Fill(LayerIdentifier("potential_InterceptionEvap", i), l.eip);
    }
    InterceptionSection section;
    section.method = std::to_string(k.method);
    int error = -1;
    auto model = run.Make(section, error);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    for (int i = 1; i <= n; ++i) model->storage[i][1][1] = k.layers[i - 1].storage;
    model->TimeStep(0, 1, 6, 2024);
    for (int i = 1; i <= n; ++i) {
      SCOPED_TRACE(i);
      const LayerCase& l = k.layers[i - 1];
      EXPECT_NEAR(model->throughfall[i][1][1], l.tf, 1e-5f);
      EXPECT_NEAR(model->evaporation[i][1][1], l.ev, 1e-6f);
      EXPECT_NEAR(model->storage[i][1][1], l.st, 1e-6f);
      EXPECT_NEAR(run.Layer("pot_transpiration", i)[1][1], l.pot_after, 1e-6f);
    }
    EXPECT_NEAR(model->throughfall[0][1][1], k.tf0, 1e-5f);
    EXPECT_NEAR(model->evaporation[0][1][1], k.ev0, 1e-6f);
    EXPECT_NEAR(model->storage[0][1][1], k.st0, 1e-6f);
    EXPECT_NEAR(run.Grid("pot_transpiration0")[1][1], k.pot0_after, 1e-6f)
        << "one layer: a copy of layer 1; several: lowered by the interception";
    model->FreeMemory();
  }
}

// -- cells outside, other regions, glaciers --

TEST(InterceptionStep, CellsOutsideAndOfOtherRegionsAreNodataAndKeepTheirStorage) {
  const float nodata = -1;  // a nodata other than -9999
  InterceptionRun run(2, 3, {1, nodata, 1, 2, 2, 2}, 2, nodata);
  run.AddInputs();
  run.Fill("precipitation", 3);
  const int regions = run.raster.AddGrid("MPIRegions", 0);
  run.raster.registry()[regions].grid[2][3] = 1;
  int error = -1;
  auto model = run.Make(InterceptionSection{}, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  model->storage[1][2][3] = 0.25f;
  model->TimeStep(0, 1, 6, 2024);
  for (int k = 0; k <= 2; ++k) {
    SCOPED_TRACE(k);
    for (auto [r, c] : {std::pair{1, 2}, {2, 3}}) {
      EXPECT_EQ(model->evaporation[k][r][c], nodata);
      EXPECT_EQ(model->throughfall[k][r][c], nodata);
    }
    EXPECT_GT(model->throughfall[k][1][1], 0);
  }
  EXPECT_EQ(model->storage[1][2][3], 0.25f);
  EXPECT_EQ(model->storage[0][1][2], nodata);
  EXPECT_EQ(model->throughfall_stats[0].Zone(2).n, 2) << "two cells of zone 2 in this region";
  model->FreeMemory();
}

// A glacier share of 0.25 weighs 0.75 in every statistic; a share of 1 (or the firn code
// 2) is a full glacier, which passes its canopy water on and counts in layer 0 only.
TEST(InterceptionStep, GlacierSharesInTheStatistics) {
  struct Case {
    const char* name;
    const char* grid;
    float full;
    float open;  // the open share of the cell holding 0.25
  };
  // "ice_firn" knows whole glaciers only: any other value is no glacier.
  const Case cases[] = {{"GlacierizedCells alone", "GlacierizedCells", 1, 0.75},
                        {"ice_firn with its firn code", "ice_firn", 2, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    InterceptionRun run(1, 4, {1, 1, 1, 2}, 2);
    run.AddInputs();
    run.Fill("precipitation", 4);
    const int g = run.raster.AddGrid(k.grid, 0);
    float** glacier = run.raster.registry()[g].grid;
    glacier[1][1] = 0.25f;
    glacier[1][3] = k.full;
    run.Fill("landuse1", InterceptionRun::no_capacity);  // 2 x 0.2 = 0.4 mm
    run.Fill("landuse2", InterceptionRun::no_capacity);
    int error = -1;
    auto model = run.Make(InterceptionSection{}, error);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    model->storage[1][1][3] = 0.3f;
    model->storage[2][1][3] = 0.2f;
    model->TimeStep(0, 1, 6, 2024);

    for (int l = 0; l <= 2; ++l) {
      EXPECT_EQ(model->storage[l][1][3], 0);
      EXPECT_EQ(model->evaporation[l][1][3], 0);
    }
    EXPECT_FLOAT_EQ(model->throughfall[0][1][3], 4.5f) << "the incoming water and the storages";
    EXPECT_EQ(model->throughfall[1][1][3], 0) << "layers 1..n keep their earlier values";
    EXPECT_FLOAT_EQ(run.Grid("pot_transpiration1")[1][3], 0.1f) << "nothing evaporated";
    EXPECT_FLOAT_EQ(model->throughfall[0][1][1], model->throughfall[0][1][2])
        << "a share below 1 is computed as without a glacier";

    // The partly glacierized cell's glacier share holds no canopy water: storage and
    // evaporation count it with 0, so that their means are over whole cells.
    for (int l = 0; l <= 2; ++l) {
      SCOPED_TRACE(l);
      const double others = l == 0 ? 2 : 1;
      for (owned_statistic* s :
           {&model->evaporation_stats[l], &model->storage_stats[l], &model->throughfall_stats[l]}) {
        const double weights = others + (s == &model->throughfall_stats[l] ? k.open : 1.0);
        EXPECT_DOUBLE_EQ(s->Zone(1).n, weights);
        EXPECT_DOUBLE_EQ(s->Zone(1).RelCellSum, weights);
        EXPECT_DOUBLE_EQ(s->Zone(2).n, 1);
      }
    }
    const double tf = model->throughfall[0][1][1];
    EXPECT_NEAR(model->throughfall_stats[0].Zone(1).sx, k.open * tf + tf + 4.5, 1e-5);
    EXPECT_NEAR(model->storage_stats[1].Zone(1).sx, (k.open + 1) * model->storage[1][1][1], 1e-6);
    model->FreeMemory();
  }
}

// The canopy water is mm over the open share: when the glaciers move a cell's share, the
// cell keeps its water (here with no rain and no evaporation).
TEST(InterceptionStep, CanopyWaterKeptWhenTheGlacierShareMoves) {
  InterceptionRun run(1, 1, {1});
  run.AddInputs();
  run.Fill("landuse1", InterceptionRun::two_mm);
  run.Fill("pot_transpiration0", 0);
  run.Fill("pot_transpiration1", 0);
  run.Fill("potential_InterceptionEvap0", 0);
  run.Fill("potential_InterceptionEvap1", 0);
  const int g = run.raster.AddGrid("GlacierizedCells", 0.25f);
  float** glacier = run.raster.registry()[g].grid;
  int error = -1;
  auto model = run.Make(InterceptionSection{}, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  model->storage[1][1][1] = 1;
  model->TimeStep(0, 1, 6, 2024);
  ASSERT_FLOAT_EQ(model->storage[1][1][1], 1);
  for (float share : {0.5f, 0.1f}) {
    const float water = (1 - glacier[1][1]) * model->storage[1][1][1];
    glacier[1][1] = share;
    model->TimeStep(1, 1, 6, 2024);
    EXPECT_FLOAT_EQ((1 - share) * model->storage[1][1][1], water) << share;
    EXPECT_EQ(model->throughfall[0][1][1], 0);
  }
  model->FreeMemory();
}

// -- tracers --

// A run of one cell with a non-evaporating and an evaporating tracer.
class InterceptionWithTracers : public ::testing::Test {
 protected:
  InterceptionRun run{1, 1, {1}};
  tracer_info_entry table[3];
  std::unique_ptr<interzeptionsmodellklasse> model;
  double chloride_max_conc = 1000;

  void SetUp() override {
    run.AddInputs();
    run.Fill("landuse1", InterceptionRun::two_mm);
    run.Fill("leaf_area_index1", 1);
    run.raster.AddGrid("concflux_tracer_1_input", 3);
    run.raster.AddGrid("concflux_tracer_2_input", 3);
    table[1].name = "cl_";
    table[1].max_conc = chloride_max_conc;
    table[2].name = "o18";
    table[2].evaporating = 1;
    for (int i = 1; i <= 2; ++i) {
      table[i].statcode = 2001;
      table[i].statext = "sta";
      table[i].gridext = "grd";
    }
    int error = -1;
    model = run.Make(InterceptionSection{}, error);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    model->InitTracers(error, 2, table, run.stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  }
  void TearDown() override {
    model->FreeTracers();
    model->FreeMemory();
  }
  float& Stored(int i) { return model->tracers[i].concstor_grid[1][1]; }
  float& Flux(int i) { return model->tracers[i].concflux_grid[1][1]; }
};

TEST_F(InterceptionWithTracers, InflowBoundInItsOrderAndEvaporationKeepsConcentrations) {
  EXPECT_EQ(model->tracers[1].inflow_conc, run.Grid("concflux_tracer_1_input"));
  // A dry step: 1 mm of storage at concentration 5 evaporates 0.1 mm.
  model->storage[1][1][1] = 1;
  Stored(1) = 5;  // an amount
  Stored(2) = 5;  // a concentration
  run.Fill("precipitation", 0);
  model->TimeStep(0, 1, 6, 2024);
  EXPECT_FLOAT_EQ(model->storage[1][1][1], 0.9f);
  EXPECT_FLOAT_EQ(Stored(1), 5) << "the amount stays behind";
  EXPECT_FLOAT_EQ(Stored(2), 5) << "the concentration evaporates with the water";
  EXPECT_EQ(Flux(1), 0) << "no throughfall";
  // The storage weighs the evaporating tracer's statistics, 1 the other one.
  EXPECT_FLOAT_EQ(model->tracers[2].statistics->zones[1].n, 0.9f);
  EXPECT_EQ(model->tracers[1].statistics->zones[1].n, 1);
}

TEST_F(InterceptionWithTracers, NonEvaporatingMassIsConserved) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0, 1);
  double in = 0, out = 0, scale = 0;
  const double start = Stored(1);
  for (int step = 0; step < 60; ++step) {
    const float water = unit(random) < 0.4f ? 0 : 10 * unit(random);
    const float conc = 5 * unit(random);
    run.Fill("precipitation", water);
    run.Fill("concflux_tracer_1_input", conc);
    run.Fill("vegetation_coverage_degree1", unit(random));
    run.Fill("pot_transpiration1", unit(random));
    model->TimeStep(0, 1, 6, 2024);
    in += conc * water;
    out += Flux(1) * model->throughfall[1][1][1];
    scale += conc * water + Stored(1);
  }
  EXPECT_NEAR(Stored(1) - start + out, in, 8 * FLT_EPSILON * scale);
}

TEST_F(InterceptionWithTracers, TracersPassWhereNoCanopyMovesThem) {
  run.Fill("precipitation", 4);
  run.Fill("concflux_tracer_1_input", 2.5f);
  run.Fill("landuse1", TinyRaster::nodata);  // no vegetation
  model->TimeStep(0, 1, 6, 2024);
  EXPECT_FLOAT_EQ(Flux(1), 2.5f) << "the throughfall carries the inflow's concentration";
  EXPECT_FLOAT_EQ(Flux(2), 3);
}

// The twins on a glacier edge: a canopy dried by evaporation, then the yearly update moves
// the cell's share. Each tracer keeps its mass over the cell, and the non-evaporating one,
// which evaporation concentrated, never stands below its evaporating twin of one input.
class InterceptionTracersOnAGlacierEdge : public InterceptionWithTracers {
 protected:
  void SetUp() override {
    run.raster.AddGrid("GlacierizedCells", 0.5f);
    InterceptionWithTracers::SetUp();
  }
  float& Share() { return run.Grid("GlacierizedCells")[1][1]; }
  // Tracer over the cell [mg/m2 for mg/l]: the open share holds the canopy.
  double Mass(int i) {
    const double water = model->storage[1][1][1];
    return (1 - Share()) * (i == 1 ? Stored(1) : Stored(2) * water);
  }
  double Conc(int i) {
    const double water = model->storage[1][1][1];
    return i == 1 ? Stored(1) / water : Stored(2);
  }
};

TEST_F(InterceptionTracersOnAGlacierEdge, EachTracerKeepsItsMassWhenTheShareMoves) {
  run.Fill("precipitation", 2);
  model->TimeStep(0, 1, 9, 2024);
  run.Fill("precipitation", 0);
  run.Fill("pot_transpiration1", 0.25f);
  run.Fill("potential_InterceptionEvap1", 0.25f);
  model->TimeStep(1, 1, 9, 2024);  // evaporation dries it
  ASSERT_GT(model->storage[1][1][1], 0.1f);
  ASSERT_GT(Conc(1), 1.1 * Conc(2)) << "evaporation concentrated the chloride";
  run.Fill("pot_transpiration1", 0);
  run.Fill("potential_InterceptionEvap1", 0);
  for (const float share : {2.f / 3, 0.2f}) {
    const double mass[] = {0, Mass(1), Mass(2)};
    Share() = share;
    model->TimeStep(12, 1, 9, 2024);
    for (int i = 1; i <= 2; ++i) EXPECT_NEAR(Mass(i), mass[i], 1e-6 * mass[i]) << share << " " << i;
    EXPECT_GE(Conc(1), Conc(2)) << share;
  }
  // Rain then washes the canopy: the throughfall keeps the order too.
  run.Fill("precipitation", 3);
  model->TimeStep(13, 1, 9, 2024);
  EXPECT_GE(Flux(1), Flux(2));
  // A glacier over the whole cell that no snow model took the canopy from: its water passes
  // on with the rain (at 3 of each tracer), as much over the cell as the open share held,
  // and each tracer's mass with it. None stays to come back when the cell opens again.
  const double water = (1 - Share()) * model->storage[1][1][1];
  const double mass[] = {0, Mass(1), Mass(2)};
  ASSERT_GT(water, 0.5);
  Share() = 1;
  model->TimeStep(14, 1, 9, 2024);
  const double throughfall = model->throughfall[0][1][1];
  EXPECT_NEAR(throughfall, 3 + water, 1e-6);
  for (int i = 1; i <= 2; ++i)
    EXPECT_NEAR(Flux(i) * throughfall, 3 * 3 + mass[i], 1e-6 * (9 + mass[i])) << i;
  Share() = 0.5f;
  run.Fill("precipitation", 0);
  model->TimeStep(15, 1, 9, 2024);
  EXPECT_EQ(model->storage[1][1][1], 0);
  EXPECT_EQ(Stored(1), 0);
}

// A deposit above the maximum concentration on a canopy a whole glacier takes, with no snow
// model to take it first: the water passing carries it at most at that concentration, the
// rest stays over the cell for later water, and an amount over the open share again when
// the cell opens.
class InterceptionDepositOnAGlacier : public InterceptionTracersOnAGlacierEdge {
 protected:
  InterceptionDepositOnAGlacier() { chloride_max_conc = 10; }
};

TEST_F(InterceptionDepositOnAGlacier, LeavesAtMostAtItsMaximumConcentration) {
  model->TimeStep(0, 1, 9, 2024);  // the open share 0.5 is known
  model->storage[1][1][1] = 1;     // mm over the open share
  Stored(1) = 200;                 // mg/m2 over the open share: 100 over the cell
  Share() = 1;
  run.Fill("precipitation", 3);  // at 3 mg/l
  model->TimeStep(1, 1, 9, 2024);
  // 3.5 mm pass (0.5 of the canopy): 35 of the 100 go with them, 65 stay.
  EXPECT_FLOAT_EQ(model->throughfall[0][1][1], 3.5f);
  EXPECT_FLOAT_EQ(Flux(1), (3 * 3 + 35) / 3.5f);
  EXPECT_FLOAT_EQ(Stored(1), 65);
  run.Fill("precipitation", 2);
  model->TimeStep(2, 1, 9, 2024);
  EXPECT_FLOAT_EQ(Flux(1), (2 * 3 + 20) / 2.f);
  EXPECT_FLOAT_EQ(Stored(1), 45);
  // Open again over half the cell: the 45 over the cell are 90 over the open share.
  Share() = 0.5f;
  run.Fill("precipitation", 0);
  model->TimeStep(3, 1, 9, 2024);
  EXPECT_FLOAT_EQ(Stored(1), 90);
}

// Canopy water that holds no tracer, found on a whole glacier (a warm start's storage grid
// can bring it): the rain alone brings tracer, for either kind.
TEST_F(InterceptionDepositOnAGlacier, WaterWithoutTracerPassesNone) {
  model->TimeStep(0, 1, 9, 2024);  // the open share 0.5 is known
  model->storage[1][1][1] = 1;     // mm over the open share
  Stored(1) = 0;                   // no amount
  Stored(2) = 0;                   // water of concentration 0
  Share() = 1;
  run.Fill("precipitation", 3);  // at 3 of each tracer
  model->TimeStep(1, 1, 9, 2024);
  const float throughfall = model->throughfall[0][1][1];
  ASSERT_FLOAT_EQ(throughfall, 3.5f);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_FLOAT_EQ(Flux(i) * throughfall, 3 * 3) << i;
    EXPECT_EQ(Stored(i), 0) << i;
  }
}

TEST(InterceptionStep, SeveralLayersAndGlaciersPassTheTracers) {
  // Two layers (the tracers move in one-layer runs only), and a cell all glacier.
  InterceptionRun run(1, 2, {1, 1}, 2);
  run.AddInputs();
  run.Fill("precipitation", 4);
  run.raster.AddGrid("ice_firn", 0);
  run.Grid("ice_firn")[1][2] = 1;
  run.raster.AddGrid("concflux_tracer_1_input", 0.5f);
  tracer_info_entry table[2];
  table[1].name = "cl_";
  table[1].max_conc = 1000;
  table[1].statcode = 2001;
  table[1].statext = "sta";
  table[1].gridext = "grd";
  int error = -1;
  auto model = run.Make(InterceptionSection{}, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  model->InitTracers(error, 1, table, run.stats.data(), statfile_registry_count);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  model->TimeStep(0, 1, 6, 2024);
  for (int c = 1; c <= 2; ++c) EXPECT_FLOAT_EQ(model->tracers[1].concflux_grid[1][c], 0.5f) << c;
  model->FreeTracers();
  model->FreeMemory();
}

// -- water balance and threads --

// A random run of 60 days over 29 February on a 3 x 4 raster with a hole, two zones,
// a cell of glacier share 0.25 and one that a glacier covers on day 40.
struct RandomRun {
  int layers, method;
  bool absent_middle;
  InterceptionRun run;
  std::unique_ptr<interzeptionsmodellklasse> model;
  std::mt19937 random{11};

  static constexpr float nodata = -1;
  RandomRun(int layers, int method, bool absent_middle)
      : layers(layers),
        method(method),
        absent_middle(absent_middle),
        run(3, 4, {1, 1, 2, 2, 1, nodata, 2, 2, 1, 1, 1, 2}, layers, nodata) {
    run.AddInputs();
    run.raster.AddGrid("GlacierizedCells", 0);
    run.Grid("GlacierizedCells")[1][1] = 0.25f;
    std::uniform_int_distribution<int> landuse(1, 4);
    std::uniform_real_distribution<float> lai(0, 5);
    for (int k = 1; k <= layers; ++k)
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 4; ++c) {
          run.Layer("landuse", k)[r][c] =
              absent_middle && k == 2 && c % 2 == 0 ? nodata : static_cast<float>(landuse(random));
          run.Layer("leaf_area_index", k)[r][c] = lai(random);
        }
    InterceptionSection section;
    section.method = std::to_string(method);
    int error = -1;
    model = run.Make(section, error);
    EXPECT_EQ(error, 0) << run.capture.ConsoleText();
  }
  ~RandomRun() { model->FreeMemory(); }

  // New forcing for the step; the glacier covers cell (3, 2) from step 40 on.
  void Force(int step) {
    std::uniform_real_distribution<float> unit(0, 1);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        run.Grid("precipitation")[r][c] = unit(random) < 0.4f ? 0 : 20 * unit(random);
        for (int k = 0; k <= layers; ++k) {
          run.Layer("pot_transpiration", k)[r][c] = 2 * unit(random);
          run.Layer("potential_InterceptionEvap", k)[r][c] = 2 * unit(random);
        }
        for (int k = 1; k <= layers; ++k)
          run.Layer("vegetation_coverage_degree", k)[r][c] = unit(random);
      }
    if (step == 40) run.Grid("GlacierizedCells")[3][2] = 1;
  }
  // The date of a step: daily from 1 February 2024.
  static void Date(int step, long& day, long& month, long& year) {
    const calendar::date d =
        calendar::DateFromDaysSinceEpoch(calendar::DaysSinceEpoch(2024, 2, 1) + step);
    day = d.day;
    month = d.month;
    year = d.year;
  }
};

TEST(InterceptionBalance, ClosesPerCellOverARandomRun) {
  struct Case {
    const char* name;
    int layers, method;
    bool absent_middle;
  };
  const Case cases[] = {{"one layer, method 1", 1, 1, false},
                        {"one layer, method 2", 1, 2, false},
                        {"three layers, absent middle layer, method 1", 3, 1, true},
                        {"three layers, absent middle layer, method 2", 3, 2, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RandomRun t(k.layers, k.method, k.absent_middle);
    interzeptionsmodellklasse& m = *t.model;
    TestGrid start(3, 4);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) start.at(r, c) = m.storage[0][r][c];
    std::vector<double> in_sum(13, 0), out_sum(13, 0), scale_sum(13, 0);
    for (int step = 0; step < 60; ++step) {
      t.Force(step);
      std::vector<float> pot0(13);
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 4; ++c) pot0[(r - 1) * 4 + c] = t.run.Grid("pot_transpiration0")[r][c];
      long day = 0, month = 0, year = 0;
      RandomRun::Date(step, day, month, year);
      const std::vector<float> before = GridCells(m.storage[0], 3, 4);
      m.TimeStep(0, day, month, year);
      for (int r = 1; r <= 3; ++r) {
        for (int c = 1; c <= 4; ++c) {
          if (r == 2 && c == 2) continue;  // outside
          const int i = (r - 1) * 4 + c;
          in_sum[i] += t.run.Grid("precipitation")[r][c];
          out_sum[i] += m.throughfall[0][r][c] + m.evaporation[0][r][c];
          scale_sum[i] += t.run.Grid("precipitation")[r][c] + before[i - 1];
          float stored = 0, evaporated = 0;
          for (int l = 1; l <= k.layers; ++l) {
            stored += m.storage[l][r][c];
            evaporated += m.evaporation[l][r][c];
            ASSERT_GE(t.run.Layer("pot_transpiration", l)[r][c], 0);
          }
          EXPECT_FLOAT_EQ(m.storage[0][r][c], stored);
          EXPECT_FLOAT_EQ(m.evaporation[0][r][c], evaporated);
          const float lowered = pot0[i] - t.run.Grid("pot_transpiration0")[r][c];
          if (k.layers > 1 && k.method == 1) {
            EXPECT_NEAR(lowered, evaporated, 4 * FLT_EPSILON * k.layers * 2);
          }
        }
      }
    }
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        if (r == 2 && c == 2) continue;
        SCOPED_TRACE(testing::Message() << "cell " << r << "," << c);
        const int i = (r - 1) * 4 + c;
        const double change = m.storage[0][r][c] - start.at(r, c);
        EXPECT_NEAR(in_sum[i] - out_sum[i] - change, 0,
                    4 * FLT_EPSILON * (k.layers + 1) * scale_sum[i]);
      }
    }
    EXPECT_EQ(m.storage[0][3][2], 0) << "glaciated";
  }
}

TEST(InterceptionStep, SameResultOnOneAndFourThreads) {
  std::vector<std::vector<float>> results[2];
  std::string rows[2];
  const int before = omp_get_max_threads();
  for (int pass = 0; pass < 2; ++pass) {
    omp_set_num_threads(pass == 0 ? 1 : 4);
    RandomRun t(3, 1, true);
    for (int step = 0; step < 50; ++step) {
      t.Force(step);
      long day = 0, month = 0, year = 0;
      RandomRun::Date(step, day, month, year);
      t.model->TimeStep(0, day, month, year);
    }
    for (int k = 0; k <= 3; ++k)
      for (float** g : {t.model->storage[k], t.model->evaporation[k], t.model->throughfall[k],
                        t.run.Layer("pot_transpiration", k)})
        results[pass].push_back(GridCells(g, 3, 4));
    t.model->FlushBuffers();
    rows[pass] = t.run.ReadOutput("tf_Layer_3.stat") + t.run.ReadOutput("ei.stat");
  }
  omp_set_num_threads(before);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_NE(rows[0].find("\n2024\t 3\t21\t 0\t"), std::string::npos) << rows[0];
}

}  // namespace
