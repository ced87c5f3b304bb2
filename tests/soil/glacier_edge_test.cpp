// Soil columns under moving glacier edges: a column's water is per unit of the cell's open
// share, so when the glacier share of a cell changes the cell keeps its water (and the
// tracer it carries) in the books, and what the column cannot hold runs off or lands on
// the surface store. Also the column kernel that moves the water against hand values.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/tracer_info.h"
#include "tests/soil/soil_fixture.h"
#include "tests/support/omp_threads.h"

namespace {

// -- the kernel --

struct rescale_case {
  const char* name;
  double factor;
  std::vector<double> theta;  // layers 1..10 after
  double excess_m, filled, kept;
};

// Layers 1-5 (theta_s 0.45) hold 0.2, layers 6-10 (theta_s 0.40) are saturated: 0.1 m of
// unsaturated water, 0.125 m of pore space, 0.3 m in all.
TEST_F(SoilOnTinyGrid, ColumnWaterScaledInTheUnsaturatedLayers) {
  const std::vector<double> upper(5, 0.2), lower(5, 0.4);
  const auto profile = [](double top, std::vector<double> bottom) {
    std::vector<double> t(5, top);
    t.insert(t.end(), bottom.begin(), bottom.end());
    return t;
  };
  const rescale_case cases[] = {
      // +0.075 m fills 0.6 of the pores: 0.2 + 0.6 x 0.25.
      {"more water, the pores take it", 1.25, profile(0.35, lower), 0, 0.6, 1},
      // +0.3 m: 0.125 m fills the pores, 0.175 m is left.
      {"more water than the pores hold", 2, profile(0.45, lower), 0.175, 1, 1},
      // -0.03 m of 0.1 m unsaturated water: 0.7 of it stays.
      {"less water, from the unsaturated layers", 0.9, profile(0.14, lower), 0, 0, 0.7},
      // -0.15 m: the unsaturated 0.1 m, then 0.05 m from the top saturated layers.
      {"less water than the unsaturated layers hold", 0.5, profile(0, {0, 0.3, 0.4, 0.4, 0.4}), 0,
       0, 0},
      {"none", 0, std::vector<double>(10, 0.0), 0, 0, 0},
  };
  for (const rescale_case& k : cases) {
    SCOPED_TRACE(k.name);
    double theta[11] = {0};
    for (int l = 1; l <= 10; ++l) theta[l] = l <= 5 ? upper[l - 1] : lower[l - 6];
    const column_rescale r = unsatzonmodellklasse::ScaleColumnWater(soils[1], 10, k.factor, theta);
    double water = 0;
    for (int l = 1; l <= 10; ++l) {
      EXPECT_NEAR(theta[l], k.theta[l - 1], 1e-12) << l;
      EXPECT_GE(theta[l], 0) << l << ": a layer that gave all is empty, not below";
      water += theta[l] * 0.1;
    }
    EXPECT_NEAR(r.excess_m, k.excess_m, 1e-12);
    EXPECT_NEAR(water + r.excess_m, k.factor * 0.3, 1e-12);
    EXPECT_NEAR(r.filled, k.filled, 1e-12);
    EXPECT_NEAR(r.kept, k.kept, 1e-12);
  }
}

// -- the books of the model --

// Five cells, each its own subbasin, ponding and a conservative tracer; a wet spell with a
// pond, then the glacier shares move and a dry step without evaporation follows.
class GlacierEdges : public SoilOnTinyGrid {
 protected:
  static constexpr int cells = 5;
  std::vector<tracer_info_entry> table = std::vector<tracer_info_entry>(3);
  std::unique_ptr<unsatzonmodellklasse> m;
  float** share = nullptr;

  void TearDown() override {
    Release();
    SoilOnTinyGrid::TearDown();
  }
  void Release() {
    if (m) {
      m->FreeTracers();
      m->FreeMemory();
    }
    m.reset();
  }

  void Build(const std::vector<float>& shares, bool surface_routing) {
    MakeRaster(1, cells, {1, 2, 3, 4, 5});
    section.block = "1 5\n2 2\n10 10\n0.5 0.5\n0.5 0.5\n0 0\n0.1 0.1\n";
    section.pond = 1;
    AddGrid("max_ponding_storage", 0.02f);
    share = AddGrid("GlacierizedCells", shares);
    // As with silting-up on: its runoff enters the soil, the store stays for surface routing.
    if (surface_routing)
      for (const char* id :
           {"SurfStorSiltingUp", "DirectRunoffSiltingUp", "concstor_tracer_1_SiltingUpModel",
            "concstor_tracer_2_SiltingUpModel"})
        AddGrid(id, 0.f);
    // A conservative tracer and one that stays behind when water evaporates.
    for (int i = 1; i <= 2; ++i) {
      AddGrid("concflux_tracer_" + std::to_string(i) + "_input", 3.f * i);
      table[i] = TestTracer(i == 1 ? "cl_" : "o18");
      table[i].evaporating = i == 2 ? 1 : 0;
    }
    m = BuildOrThrow();
    int error = -1;
    m->InitTracers(error, 2, table.data(), stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0) << capture.ConsoleText();
    if (surface_routing) m->SetSurfaceRoutingActive(true);
  }

  void Step(int step, float rain) {
    raster->Fill("precipitation", rain);
    m->BeginTimeStep(step % 24, 1 + step / 24, 3, 2001);
    m->TimeStep(0, 0, 0, 0);
    m->EndTimeStep();
  }

  // Column and pond water [mm per unit of open share] and the tracer they hold.
  double Water(int c) const {
    double w = m->ponding_storage.grid[1][c];
    for (int k = 1; k <= m->soil_layers; ++k)
      w += m->theta.stack[1][c][k] * soils[1].thickness[k] * 1000.0;
    return w;
  }
  double Tracer(int i, int c) const {
    const float* v = m->tracer_state[i].stack[1][c];
    if (!m->tracer_state[i].evaporating) {
      double sum = 0;
      for (int k = 0; k <= m->soil_layers; ++k) sum += v[k];
      return sum;
    }
    double sum = v[0] * m->ponding_storage.grid[1][c];
    for (int k = 1; k <= m->soil_layers; ++k)
      sum += v[k] * m->theta.stack[1][c][k] * soils[1].thickness[k] * 1000.0;
    return sum;
  }

  // Each cell's water and tracers over the whole cell, taken before the shares move.
  struct cell_books {
    std::vector<double> water, mass[3];
  };
  cell_books MoveShares(const std::vector<float>& from, const std::vector<float>& to) {
    cell_books b;
    b.water.assign(cells + 1, 0);
    for (int i = 1; i <= 2; ++i) b.mass[i].assign(cells + 1, 0);
    for (int c = 1; c <= cells; ++c) {
      b.water[c] = (1 - from[c - 1]) * Water(c);
      for (int i = 1; i <= 2; ++i) b.mass[i][c] = (1 - from[c - 1]) * Tracer(i, c);
      share[1][c] = to[c - 1];
    }
    return b;
  }
  // Per cell over the step of the change, to float precision: its water before and the
  // step's rain on the new open share (each tracer at rain_conc) = its water after over
  // that share + what reached the subbasin's runoff (and the surface store); the same for
  // each tracer's mass.
  void ExpectCellsClose(const cell_books& b, const std::vector<float>& to, double rain,
                        const double rain_conc[3]) {
    float** store = raster->Grid("SurfStorSiltingUp");
    const discharge_arrays& qd = *m->QD;
    const discharge_arrays& qi = *m->QI;
    for (int c = 1; c <= cells; ++c) {
      SCOPED_TRACE(c);
      const double open = 1 - to[c - 1];
      const double runoff = qd[0][c] + qi[0][c] + (*m->QBb)[0][c];
      const double on_store = store ? store[1][c] : 0.0;
      EXPECT_NEAR(open * Water(c) + runoff + on_store, b.water[c] + open * rain,
                  2e-6 * b.water[c] + 1e-5);
      for (int i = 1; i <= 2; ++i) {
        const double before = b.mass[i][c] + open * rain * rain_conc[i];
        const double conc =
            store ? raster->Grid("concstor_tracer_" + std::to_string(i) + "_SiltingUpModel")[1][c]
                  : 0.0;
        const double left = qd[0][c] * qd[i][c] + qi[0][c] * qi[i][c] + on_store * conc;
        EXPECT_NEAR(open * Tracer(i, c) + left, before, 1e-5 * before + 1e-5) << "tracer " << i;
      }
    }
  }
};

struct edge_scenario {
  const char* name;
  bool surface_routing;
};

// Per cell over the step of the change, to float precision: its water before = its
// water after over the new share + what reached the subbasin's runoff (and the surface
// store); the same for the tracers' mass. The shares: grows (0 to 0.4), shrinks (0.5 to
// 0.2), goes to 1 (0.5), comes from 1 (to 0.3), and grows beyond what the column's pores
// hold (0.2 to 0.9).
TEST_F(GlacierEdges, CellKeepsItsWaterWhenItsShareMoves) {
  const std::vector<float> from = {0, 0.5f, 0.5f, 1, 0.2f}, to = {0.4f, 0.2f, 1, 0.3f, 0.9f};
  const edge_scenario scenarios[] = {{"runoff", false}, {"surface store", true}};
  std::vector<float> one_thread;
  for (const edge_scenario& sc : scenarios)
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(sc.name) + ", threads " + std::to_string(threads));
      ScopedThreads scoped(threads);
      Release();
      Build(from, sc.surface_routing);
      if (HasFatalFailure()) return;
      int step = 0;
      for (; step < 12; ++step) Step(step, step < 10 ? 4.f : 60.f);
      float** store = raster->Grid("SurfStorSiltingUp");
      for (int c = 1; c <= cells; ++c)
        ASSERT_GT(m->ponding_storage.grid[1][c] + from[c - 1], 0) << c << ": no pond";
      const cell_books books = MoveShares(from, to);
      const std::vector<double>& water = books.water;
      Step(step, 0);
      const double no_rain[3] = {};
      ExpectCellsClose(books, to, 0, no_rain);
      // What the columns could not hold: all of the cell under the whole glacier, the
      // excess of the one at 0.9 (saturated now); on the store or in the direct runoff
      // (the soil takes the store back in the same sub-step where the cell stays open).
      EXPECT_NEAR(store ? store[1][3] : (*m->QD)[0][3], water[3], 2e-6 * water[3]);
      EXPECT_GT((store ? store[1][5] : 0.0) + (*m->QD)[0][5], 1);
      for (int k = 1; k <= m->soil_layers; ++k)
        EXPECT_GT(m->theta.stack[1][5][k], 0.999 * soils[1].theta_sat[k]) << k;
      EXPECT_EQ(Water(4), 0) << "out from under the glacier: the books held no water";
      // The empty column takes rain, then dries again.
      raster->Fill("potential_evaporation", 0.3f);
      for (int k = 1; k <= 4; ++k) Step(step + k, k < 3 ? 2.f : 0.f);
      EXPECT_GT(Water(4), 1);
      EXPECT_LT(Water(4), 4);
      EXPECT_EQ(capture.ConsoleText().find("WARNING"), std::string::npos);
      raster->Fill("potential_evaporation", 0.f);

      std::vector<float> now;
      for (int c = 1; c <= cells; ++c)
        for (int k = 1; k <= m->soil_layers; ++k) now.push_back(m->theta.stack[1][c][k]);
      if (threads == 1)
        one_thread = now;
      else
        EXPECT_EQ(now, one_thread);
    }
}

// A yearly update in a run's first step (a run continued one step before it): the columns
// hold their water over the shares in force at set-up, so that the update moves it as in a
// run under way, also off a cell that turns whole glacier (into the direct runoff).
TEST_F(GlacierEdges, AnUpdateInTheFirstStepMovesTheWaterOverTheSharesOfTheSetUp) {
  const std::vector<float> from = {0, 0.5f, 0.5f, 1, 0.2f}, to = {0.4f, 0.2f, 1, 0.3f, 0.9f};
  Build(from, false);
  if (HasFatalFailure()) return;
  const cell_books books = MoveShares(from, to);
  ASSERT_GT(books.water[3], 1);
  Step(0, 0);
  const double no_rain[3] = {};
  ExpectCellsClose(books, to, 0, no_rain);
  EXPECT_NEAR((*m->QD)[0][3], books.water[3], 2e-6 * books.water[3]);
}

// The same cells with one input for both tracers, dried by evapotranspiration before the
// shares move: a dried layer holds the non-evaporating tracer with little or no water, the
// evaporating one only with its water. Evaporation only concentrates the non-evaporating
// tracer, so wherever water stands, in the column, in the pond, in what the columns hand
// over and in what runs off in the rain after, the evaporating one never stands above it;
// and each closes its mass across the change. The shares: grows into the pores (0.2 to
// 0.5), grows beyond them (0.2 to 0.9), covers the cell (0.2 to 1), shrinks so far that
// the unsaturated layers give all their water (0.6 to 0.1), shrinks a little (0.3 to 0.2)
// over a layer without water.
class DriedGlacierEdges : public GlacierEdges {
 protected:
  // The concentrations of both tracers where water stands [mm]; the evaporating one may
  // stand above the other by float rounding only.
  static void ExpectNotAbove(const char* where, int c, double water, double amount,
                             double concentration) {
    if (!(water > 1e-3)) return;
    const double other = amount / water;
    EXPECT_LE(concentration, other * (1 + 1e-5) + 1e-6)
        << where << ", cell " << c << ": " << water << " mm";
  }
  void ExpectColumnsNotAbove() {
    for (int c = 1; c <= cells; ++c) {
      if (m->ComputedShare(1, c) == 0) continue;
      const float* n = m->tracer_state[1].stack[1][c];
      const float* e = m->tracer_state[2].stack[1][c];
      ExpectNotAbove("pond", c, m->ponding_storage.grid[1][c], n[0], e[0]);
      for (int k = 1; k <= m->soil_layers; ++k)
        ExpectNotAbove(("layer " + std::to_string(k)).c_str(), c,
                       m->theta.stack[1][c][k] * soils[1].thickness[k] * 1000.0, n[k], e[k]);
    }
  }
  // What left the cells in the last step: the subbasins' direct runoff and the store.
  void ExpectHandedOverNotAbove() {
    const discharge_arrays& qd = *m->QD;
    float** store = raster->Grid("SurfStorSiltingUp");
    for (int c = 1; c <= cells; ++c) {
      if (qd[0][c] > 1e-3) {
        EXPECT_LE(qd[2][c], qd[1][c] * (1 + 1e-5) + 1e-6) << "runoff " << c;
      }
      if (store && store[1][c] > 1e-3) {
        const double n = raster->Grid("concstor_tracer_1_SiltingUpModel")[1][c];
        const double e = raster->Grid("concstor_tracer_2_SiltingUpModel")[1][c];
        EXPECT_LE(e, n * (1 + 1e-5) + 1e-6) << "store " << c;
      }
    }
  }
};

TEST_F(DriedGlacierEdges, BothTracersHandOverTheirWaterAlike) {
  const std::vector<float> from = {0.2f, 0.2f, 0.2f, 0.6f, 0.3f}, to = {0.5f, 0.9f, 1, 0.1f, 0.2f};
  const edge_scenario scenarios[] = {{"runoff", false}, {"surface store", true}};
  for (const edge_scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    ScopedThreads threads(1);
    Release();
    Build(from, sc.surface_routing);
    if (HasFatalFailure()) return;
    raster->Fill("concflux_tracer_2_input", 3.f);  // one input for both
    int step = 0;
    for (; step < 12; ++step) Step(step, step < 10 ? 4.f : 60.f);
    // Two dry weeks: the roots and the bare part dry the upper layers.
    raster->Fill("vegetation_coverage_degree1", 0.6f);
    for (const char* id : {"pot_transpiration0", "pot_transpiration1"}) raster->Fill(id, 0.5f);
    raster->Fill("potential_evaporation", 0.4f);
    for (const int end = step + 336; step < end; ++step) Step(step, 0);
    EXPECT_LT(m->theta.stack[1][1][1], 0.5 * soils[1].theta_sat[1]) << "layer 1 dried";
    ExpectColumnsNotAbove();
    for (const char* id : {"pot_transpiration0", "pot_transpiration1", "potential_evaporation"})
      raster->Fill(id, 0.f);
    // Layer 1 of the last cell as the roots leave it when they take all its water (their
    // floor there is 0): the non-evaporating tracer stays without water.
    m->theta.stack[1][cells][1] = 0;
    m->tracer_state[2].stack[1][cells][1] = 0;

    float** store = raster->Grid("SurfStorSiltingUp");
    const cell_books books = MoveShares(from, to);
    // Rain in the step of the change: on the moved columns it passes the layers the change
    // emptied.
    const double rain = 60, rain_conc[3] = {0, 3, 3};
    Step(step++, rain);
    ExpectCellsClose(books, to, rain, rain_conc);
    // The cell under the whole glacier and the one beyond its pores handed water over.
    EXPECT_GT(store ? store[1][3] : (*m->QD)[0][3], 1);
    EXPECT_GT((store ? store[1][2] : 0.0) + (*m->QD)[0][2], 1);
    ExpectHandedOverNotAbove();
    ExpectColumnsNotAbove();
    for (int k = 0; k < 6; ++k) {
      Step(step++, 6.f);
      ExpectHandedOverNotAbove();
      ExpectColumnsNotAbove();
    }
    EXPECT_EQ(capture.ConsoleText().find("WARNING"), std::string::npos);
  }
}

}  // namespace
