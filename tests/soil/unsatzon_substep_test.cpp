// Soil water sub-step: the water balance of every cell over many sub-steps, the steady
// state of a column under constant rain, the edge cases of a cell and of the
// aggregation, the same results at one and four threads and no allocation in a sub-step
// after the first.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "framework/grid_ids.h"
#include "tests/soil/soil_fixture.h"

// -- allocations counted while a test asks for it --

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* Allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
// The pair is malloc and free on both sides, which the compiler cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

// Forcing of one model step [mm/step]: rain, potential transpiration of each of the two
// vegetation layers and potential soil evaporation.
struct forcing {
  float rain, transpiration, evaporation;
};

// Rain, a dry spell, a downpour, a dry spell.
forcing Weather(int step) {
  if (step < 30) return {6, 0, 0};
  if (step < 60) return {0, 0.4f, 0.2f};
  if (step < 80) return {20, 0, 0};
  return {0, 0.3f, 0.1f};
}

class SoilSubstep : public SoilOnTinyGrid {
 protected:
  // One thread unless a test asks for more: a team that waits at the end of every
  // sub-step of a grid this small costs more than the cells on a busy machine.
  void SetUp() override {
    SoilOnTinyGrid::SetUp();
    threads = omp_get_max_threads();
    omp_set_num_threads(1);
  }
  void TearDown() override {
    omp_set_num_threads(threads);
    SoilOnTinyGrid::TearDown();
  }
  int threads = 1;

  // Two subbasins (codes 3 and 7) and a cell outside; two vegetation layers, the second
  // absent at the cell in row 2, column 1.
  void MakeBasin(float nodata = nd) {
    MakeRaster(2, 2, {3, 7, 7, nodata}, nodata);
    UseVegetationLayers(2);
    raster->Grid("landuse2")[2][1] = nodata;
    section.block = "3 7\n2 4\n10 20\n0.5 0.5\n0.5 0.5\n1 2\n0.1 0.2\n";
  }

  std::unique_ptr<unsatzonmodellklasse> Start(int gw_model = 0) {
    auto m = BuildOrThrow();
    m->SetGwModelActive(gw_model);
    int error = -1;
    m->InitTracers(error, 0, nullptr, stats.data(), statfile_registry_count);
    if (error != 0) throw error;
    return m;
  }

  // The forcing grids of a step, the same in every cell.
  void Force(const forcing& f) {
    float** second = raster->Grid("pot_transpiration2");
    for (int r = 1; r <= raster->rows(); ++r)
      for (int c = 1; c <= raster->cols(); ++c) {
        raster->Grid("precipitation")[r][c] = f.rain;
        raster->Grid("pot_transpiration1")[r][c] = f.transpiration;
        if (second) second[r][c] = f.transpiration;
        raster->Grid("pot_transpiration0")[r][c] =
            (second ? 2 : 1) * f.transpiration + f.evaporation;
        raster->Grid("potential_evaporation")[r][c] = f.evaporation;
      }
  }

  // The evapotranspiration model clears its books at the start of every step.
  void ClearBooks(unsatzonmodellklasse& m) {
    for (int k = 0; k <= m.vegetation_layers; ++k)
      for (int r = 1; r <= raster->rows(); ++r)
        for (int c = 1; c <= raster->cols(); ++c) m.real_transpiration[k][r][c] = 0;
    for (int r = 1; r <= raster->rows(); ++r)
      for (int c = 1; c <= raster->cols(); ++c) m.real_evaporation[r][c] = 0;
  }

  // One hourly model step in March 2001 of `substeps` sub-steps, the books cleared first
  // as the evapotranspiration model does; before runs ahead of every sub-step.
  void Step(unsatzonmodellklasse& m, int step, const std::function<void()>& before = {}) {
    ClearBooks(m);
    m.BeginTimeStep(step % 24, 1 + step / 24, 3, 2001);
    for (int sub = 0; sub < substeps; ++sub) {
      if (before) before();
      m.TimeStep(0, 0, 0, 0);
    }
    m.EndTimeStep();
  }

  // Water of a cell's column and pond [mm] as the grids hold it.
  double Storage(unsatzonmodellklasse& m, int r, int c) {
    double w = 0;
    for (int k = 1; k <= m.soil_layers; ++k)
      w += m.theta.stack[r][c][k] * soils[1].thickness[k] * 1000.0;
    if (m.ponding_storage.grid) w += m.ponding_storage.grid[r][c];
    return w;
  }
};

// -- water balance --

struct balance_case {
  const char* name;
  std::function<void()> arrange;  // before the model is built
  int gw_model;
  float baseflow_from_below;  // [m/s] given by the groundwater model before each sub-step
  const char* exercised;      // a grid that must carry water at some sub-step
};

// Per cell over 200 sub-steps: input + silting water = change of column and pond water +
// evapotranspiration + direct runoff + interflow + baseflow; in every part in double.
TEST_F(SoilSubstep, EveryCellClosesItsWaterBalance) {
  const balance_case cases[] = {
      {"plain", [] {}, 0, 0, "interflow"},
      {"table inside the column", [this] { section.ini_gw_level = "0.45"; }, 0, 0, "baseflow"},
      {"pond with overflow",
       [this] {
         section.pond = 1;
         AddGrid("max_ponding_storage", 0.004f);  // [m]
       },
       0, 0, "ponding_storage"},
      {"macropores",
       [this] {
         soils[1].PMacroThresh = 1e-6;
         soils[1].MacroCapacity = 5e-6;
         soils[1].MacroDepth = 0.35;
         soils[1].CapacityRedu = 0.5;
       },
       0, 0, "macropore_infiltration"},
      {"drains above and below the table",
       [this] {
         section.drainage = 1;
         AddGrid("drainage_depth", {0.25f, 0.85f, 0.55f, 0});
         AddGrid("drainage_distance", 10.f);
       },
       0, 0, "drainage_flow"},
      {"snow bypass", [this] { AddGrid("snowstorage_solid", 20.f); }, 0, 0, "directflow"},
      {"silting-up runoff", [this] { AddGrid("DirectRunoffSiltingUp", 1.5f); }, 0, 0, "directflow"},
      {"silting-up storage", [this] { AddGrid("SurfStorSiltingUp", 0.5f); }, 0, 0, "interflow"},
      // Silting-up on: the store goes back in every sub-step too, what the sealed surface
      // cannot take (0.3 mm per sub-step) runs off.
      {"silting-up runoff and storage beyond the capacity",
       [this] {
         AddGrid("DirectRunoffSiltingUp", 1.5f);
         AddGrid("SurfStorSiltingUp", 0.5f);
         AddGrid(grid_id::silting_spare_capacity, 0.6f);
       },
       0, 0, "directflow"},
      {"water from below", [] {}, 1, -4e-7f, "directflow"},
      {"several parts",
       [this] {
         section.method = 3;
         section.interval = 1440;
       },
       0, 0, "number_of_substeps"},
      {"half glacier", [this] { AddGrid("GlacierizedCells", 0.5f); }, 0, 0, "interflow"},
  };
  for (const balance_case& k : cases) {
    SCOPED_TRACE(k.name);
    section = soil_section{};
    MakeBasin();
    substeps = 2;
    k.arrange();
    auto m = Start(k.gw_model);
    m->PrepareSubsteps();
    std::vector<std::vector<part_ledger>> ledgers(m->workspaces.size());
    for (std::size_t i = 0; i < ledgers.size(); ++i) m->workspaces[i].ledger = &ledgers[i];

    struct cell_books {
      int r, c;
      double start, in = 0, out = 0, through = 0;
    };
    std::vector<cell_books> cells;
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c)
        if (raster->zone_grid()[r][c] != nd) cells.push_back({r, c, Storage(*m, r, c)});
    float** silting_runoff = raster->Grid("DirectRunoffSiltingUp");
    float** silting_store = raster->Grid("SurfStorSiltingUp");
    float** exercised = raster->Grid(k.exercised);
    double exercised_sum = 0;

    for (int step = 0; step < 100; ++step) {
      Force(Weather(step));
      ClearBooks(*m);
      m->BeginTimeStep(step % 24, 1 + step / 24, 3, 2001);
      for (int sub = 0; sub < substeps; ++sub) {
        std::vector<float> et_before;
        for (const cell_books& b : cells) et_before.push_back(m->real_transpiration[0][b.r][b.c]);
        for (const cell_books& b : cells)
          if (k.gw_model) m->baseflow.grid[b.r][b.c] = k.baseflow_from_below;
        // What surface routing left on the surface is taken once, in this sub-step.
        if (silting_store)
          for (const cell_books& b : cells) silting_store[b.r][b.c] = 0.5f + 0.25f * sub;
        m->TimeStep(0, 0, 0, 0);
        for (std::size_t i = 0; i < cells.size(); ++i) {
          cell_books& b = cells[i];
          const int r = b.r, c = b.c;
          double in = raster->Grid("precipitation")[r][c] / substeps;
          if (silting_runoff) in += silting_runoff[r][c] / substeps;
          if (silting_store) {
            in += 0.5 + 0.25 * sub;
            EXPECT_EQ(silting_store[r][c], 0);
          }
          const double out[] = {m->real_transpiration[0][r][c] - et_before[i],
                                m->directflow.grid[r][c], m->interflow.grid[r][c],
                                m->baseflow.grid[r][c]};
          b.in += in;
          b.through += in;
          for (double o : out) {
            b.out += o;
            b.through += std::fabs(o);
          }
          exercised_sum += exercised[r][c];
        }
      }
      m->EndTimeStep();
    }
    EXPECT_GT(exercised_sum, 0) << k.exercised << " stayed dry";
    for (const cell_books& b : cells) {
      SCOPED_TRACE("cell " + std::to_string(b.r) + "," + std::to_string(b.c));
      const double change = Storage(*m, b.r, b.c) - b.start;
      EXPECT_NEAR(b.in - b.out, change, 1e-6 * (b.start + b.through));
    }
    // Every part in double, to round-off.
    long parts = 0;
    for (const auto& ledger : ledgers)
      for (const part_ledger& l : ledger) {
        ++parts;
        const double scale = l.storage_mm + l.input_mm + std::fabs(l.output_mm);
        ASSERT_NEAR(l.input_mm - l.output_mm, l.storage_change_mm, 1e-11 * scale)
            << "cell " << l.row << "," << l.col << " part " << l.part;
      }
    EXPECT_GE(parts, 600);
  }
}

// A day of heavy rain on open soil at daily steps of 24 sub-steps, then dry days: each day's
// rain less its runoff is the change of the soil's store between the ends of the days, in
// every subbasin and the basin, and the store's statistics is the column the day leaves.
TEST_F(SoilSubstep, DailyStepOfSubstepsClosesItsBooksAtTheStepsEnd) {
  MakeBasin();
  section.interval = 1440;
  section.statcode = 2001;  // a row per step: zone means, the total last
  substeps = 24;
  auto m = Start();
  m->SetSurfaceRoutingActive(true);  // the runoff leaves in its step: nothing in transit
  const int n = m->nzones;
  const float rain[] = {0, 80, 0, 0};  // [mm/day]
  std::vector<double> before;
  for (int day = 0; day < 4; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    Force({rain[day], 0, 0});
    Step(*m, 24 * day);
    const std::vector<double>& store = m->stat_sb2.stat->values;
    const std::vector<double>& runoff = m->stat_qg.stat->values;
    // Subbasin 1 is code 3 (cell 1,1), subbasin 2 code 7 (cells 1,2 and 2,1).
    float** sb2 = m->SB_2_grid.grid;
    EXPECT_NEAR(store[1], sb2[1][1], 1e-4);
    EXPECT_NEAR(store[2], (sb2[1][2] + sb2[2][1]) / 2.0, 1e-4);
    if (day > 0)
      for (int j = 1; j <= n + 1; ++j) {
        SCOPED_TRACE(j <= n ? "subbasin " + std::to_string(j) : std::string("basin"));
        EXPECT_NEAR(rain[day] - runoff[j], store[j] - before[j], 1e-5 * (store[j] + rain[day]));
      }
    before = store;
  }
  EXPECT_GT(before[n + 1], 0);
}

// -- the column --

// A deep homogeneous column under constant rain r below ksat, its table held deep, carries
// r at unit gradient behind the wetting front: K(theta) = r, and the layers stay there.
// A column whose table sits at its bottom: the baseflow drains the last layer and the
// layer above it follows through their interface, both towards field capacity.
TEST_F(SoilSubstep, ColumnAtItsBottomDrainsItsLastLayers) {
  MakeRaster(1, 1, {3});
  section.block = "3\n2\n10\n0.5\n100\n1\n0.1\n";  // 1 mm/h of baseflow at most
  auto m = Start();
  m->PrepareSubsteps();
  const int L = m->soil_layers;
  const std::vector<double>& fc = m->column_soils[1].field_capacity;
  float* th = m->theta.stack[1][1];
  for (int k = 1; k <= L; ++k) th[k] = static_cast<float>(k >= L - 1 ? 0.37 : fc[k]);
  m->groundwater_level.grid[1][1] = static_cast<float>(L);
  m->groundwater_distance.grid[1][1] = -1;  // [m] the column's bottom
  m->Theta_in_GWLEVEL.grid[1][1] = static_cast<float>(fc[L]);
  const float start_head = m->hydraulic_heads.stack[1][1][L];
  Force({0, 0, 0});
  for (int step = 0; step < 400; ++step) Step(*m, step);
  EXPECT_NE(m->hydraulic_heads.stack[1][1][L], start_head);
  // Layer 9 passed most of its water above field capacity on to layer 10, which gave it
  // to the baseflow.
  EXPECT_LT(th[L - 1] - fc[L - 1], 0.3 * (0.37 - fc[L - 1]));
  EXPECT_NEAR(th[L], fc[L], 0.01);
}

TEST_F(SoilSubstep, ColumnSettlesAtUnitGradientUnderConstantRain) {
  TextFile table(
      "1\n1 deep { method = MultipleHorizons;\nlayers = 60; ksat = 1e-5; thickness = 0.1; "
      "theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; Par_n = 1.56;\n}\n");
  soils = ReadSoilTable(table.get(), *capture.Diag(), "test", 2);
  MakeRaster(1, 1, {5});
  raster->Grid("slope_angle")[1][1] = 0;  // no interflow
  const double r = 2e-6;                  // [m/s], a fifth of ksat
  const double rain_mm = r * 3600 * 1000;
  // The table starts 5.5 m deep; the baseflow there, 0.1 mm/h, hardly moves it.
  section.block = "5\n2\n10\n0.5\n0.5\n" + std::to_string(0.1 * std::exp(11.0)) + "\n0\n";
  section.ini_gw_level = "1.08";
  auto m = Start();
  Force({static_cast<float>(rain_mm), 0, 0});
  const soil_table_entry& s = soils[1];
  std::vector<float> before(11);
  for (int step = 0; step < 100; ++step) {
    if (step == 90) std::copy(m->theta.stack[1][1], m->theta.stack[1][1] + 11, before.begin());
    Step(*m, step);
  }
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE("layer " + std::to_string(k));
    const double theta = m->theta.stack[1][1][k];
    EXPECT_NEAR(s.KrelFromTheta(k, theta) * s.ksat[k], r, 0.02 * r);
    EXPECT_NEAR(-m->q_down.stack[1][1][k], r, 0.02 * r);
    EXPECT_NEAR(theta, before[k], 1e-3 * theta);  // settled
  }
  EXPECT_LT(m->groundwater_distance.grid[1][1], -5.4);
}

// -- edge cases of a cell and of the aggregation --

struct edge_case {
  const char* name;
  std::function<void()> arrange;  // before the model is built
  forcing weather;
  int gw_model;
  bool saturated;                                     // every layer full at the start
  std::function<void(unsatzonmodellklasse&)> before;  // before every sub-step
  std::function<void(unsatzonmodellklasse&)> check;   // after the two sub-steps of a step
};

TEST_F(SoilSubstep, EdgeCasesOfACellAndOfTheAggregation) {
  const auto saturate = [this](unsatzonmodellklasse& m) {
    for (int k = 1; k <= m.soil_layers; ++k) m.theta.stack[1][1][k] = soils[1].theta_sat[k];
  };
  const edge_case cases[] = {
      {"glacier fractions 1, 0.5 and 0.25",
       [this] {
         AddGrid("GlacierizedCells", {1, 0.5f, 0.25f, 0});
       },
       {6, 0, 0},
       0,
       false,
       {},
       [](unsatzonmodellklasse& m) {
         for (unsatzonmodellklasse::soil_grid* g :
              {&m.directflow, &m.interflow, &m.baseflow, &m.groundwater_recharge})
           EXPECT_EQ(g->grid[1][1], 0);
         // Subbasin 1 holds only the glacier cell: it dilutes and adds no water.
         const zone_record& ice = m.zoneFZT_QD[0][1][1];
         EXPECT_EQ(ice.sx, 0);
         EXPECT_EQ(ice.n, 2);  // both sub-steps
         EXPECT_EQ(ice.RelCellSum, 2);
         // Subbasin 2: weights 0.5 and 0.75 of the soil parts, 1 of the whole cells.
         const zone_record& mixed = m.stat_qb.zones[2];
         EXPECT_DOUBLE_EQ(mixed.n, 4);
         EXPECT_DOUBLE_EQ(mixed.RelCellSum, 4);
         const double base = 0.5 * m.baseflow.grid[1][2] + 0.75 * m.baseflow.grid[2][1];
         EXPECT_NEAR(mixed.sx, 2 * 2 * base, 1e-3 * base);  // two sub-steps of 2 each
         EXPECT_DOUBLE_EQ(m.zoneFZT_QD[0][2][1].n, 4);
       }},
      {"static ice and firn cover their cells whole",
       [this] {
         AddGrid("ice_firn", {1, 2, 0, 0});
       },
       {6, 0, 0},
       0,
       false,
       {},
       [](unsatzonmodellklasse& m) {
         for (unsatzonmodellklasse::soil_grid* g :
              {&m.directflow, &m.interflow, &m.baseflow, &m.groundwater_recharge})
           for (int c = 1; c <= 2; ++c) EXPECT_EQ(g->grid[1][c], 0) << c;
         EXPECT_EQ(m.GlacierFraction(1, 2), 1);
         EXPECT_EQ(m.GlacierFraction(2, 1), 0);
         EXPECT_GT(m.total_infiltration.grid[2][1], 0) << "an open cell takes the water";
       }},
      {"solid snow of 10 mm keeps the input, more bypasses",
       [this] {
         AddGrid("snowstorage_solid", {10, 10.5f, 10.5f, 0});
       },
       {2, 0, 0},
       0,
       false,
       {},
       [](unsatzonmodellklasse& m) {
         EXPECT_EQ(m.directflow.grid[1][1], 0);
         // SR_Anteil 0.2 of subbasin 2 of the sub-step's 1 mm.
         EXPECT_NEAR(m.directflow.grid[1][2], 0.2, 1e-6);
       }},
      {"a saturated column has the table at the surface",
       [this] { section.block = "3 7\n2 4\n10 20\n0.5 0.5\n0.5 0.5\n0 0\n0.1 0.2\n"; },
       {20, 0, 0},
       0,
       true,
       {},
       [](unsatzonmodellklasse& m) {
         EXPECT_EQ(m.groundwater_level.grid[1][1], 1);
         EXPECT_EQ(m.groundwater_distance.grid[1][1], 0);
         EXPECT_GT(m.directflow.grid[1][1], 0);
       }},
      {"water from below beyond the room runs off",
       [] {},
       {0, 0, 0},
       1,
       true,
       [](unsatzonmodellklasse& m) { m.baseflow.grid[1][1] = -1e-5f; },
       [](unsatzonmodellklasse& m) {
         // A full column takes nothing: 1e-5 m/s over the 1800 s sub-step is 18 mm.
         EXPECT_NEAR(m.directflow.grid[1][1] + m.interflow.grid[1][1], 18, 1e-3);
         EXPECT_GE(m.directflow.grid[1][1], 18 - m.interflow.grid[1][1] - 1e-3);
       }},
      {"a shortest part beyond the sub-step runs one part",
       [this] {
         section.method = 3;
         section.min_step = "7200";
       },
       {20, 0, 0},
       0,
       false,
       {},
       [](unsatzonmodellklasse& m) {
         for (int r = 1; r <= 2; ++r)
           for (int c = 1; c <= 2; ++c)
             if (m.zone_grid[r][c] != nd) {
               EXPECT_EQ(m.number_of_substeps.grid[r][c], 1);
             }
       }},
      {"ETR2ETP of two vegetation layers; irrigation amounts kept",
       [this] {
         UseIrrigation(3, 5, 0.01);
         AddGrid("irrigation_amounts", 3.f);
       },
       {0, 0.4f, 0.2f},
       0,
       false,
       {},
       [](unsatzonmodellklasse& m) {
         // Layer 0 of the potential transpiration counts in neither.
         const double potential = 0.4 + 0.4 + 0.2;
         EXPECT_GT(m.SBHIGH_grid.grid[1][1], m.SB_1_grid.grid[1][1]);
         EXPECT_FLOAT_EQ(m.ETR2ETP.grid[1][1], m.real_transpiration[0][1][1] / potential);
         EXPECT_LT(m.ETR2ETP.grid[1][1], 1);
         EXPECT_GT(m.ETR2ETP.grid[1][1], 0.5);
         EXPECT_EQ(m.irrigation_amounts.grid[1][1], 3);
       }},
      {"ETR2ETP without potential evapotranspiration is 1",
       [this] { UseIrrigation(3, 150, 100); },
       {0, 0, 0},
       0,
       false,
       {},
       [](unsatzonmodellklasse& m) { EXPECT_EQ(m.ETR2ETP.grid[1][1], 1); }},
  };
  for (const edge_case& k : cases) {
    SCOPED_TRACE(k.name);
    section = soil_section{};
    irrigation.reset();
    MakeBasin();
    substeps = 2;
    k.arrange();
    auto m = Start(k.gw_model);
    if (k.saturated) saturate(*m);
    Force(k.weather);
    // Checked before the end of the step turns the sums into runoff.
    ClearBooks(*m);
    m->BeginTimeStep(0, 1, 3, 2001);
    for (int sub = 0; sub < substeps; ++sub) {
      if (k.before) k.before(*m);
      m->TimeStep(0, 0, 0, 0);
    }
    k.check(*m);
  }
}

// A homogeneous, fast soil at mid water content under a downpour does not converge in 100
// iterations: one line per cell and part, in row order, after the pass.
TEST_F(SoilSubstep, NonConvergenceLogsOneLinePerCellAndPart) {
  MakeBasin();
  for (double& k : soils[1].ksat) k = 1e-3;
  auto m = Start();
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 2; ++c)
      if (m->zone_grid[r][c] != nd)
        for (int k = 1; k <= m->soil_layers; ++k) m->theta.stack[r][c][k] = 0.2f;
  Force({300, 0, 0});
  Step(*m, 0);
  const std::string log = Log();
  std::vector<std::string> lines;
  for (std::size_t at = log.find("ziter"); at != std::string::npos; at = log.find("ziter", at + 1))
    lines.push_back(log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1));
  const std::vector<std::string> expected = {
      " 1. 3.,  0 h r=  1, c=  1 : ", " 1. 3.,  0 h r=  1, c=  2 : ",
      " 1. 3.,  0 h r=  2, c=  1 : "};
  EXPECT_EQ(lines, expected) << log;
  EXPECT_EQ(m->substep_iterations, 300);
}

// Half cover on a dry first layer under a strong demand: the roots take all its water, then
// the bare half's evaporation, set from the water before the uptake, takes it below 0. The
// warning names the cell and the step's date.
TEST_F(SoilSubstep, EvaporationBelowZeroWarnsWithTheDate) {
  MakeRaster(2, 2, {3, 7, 7, nd});
  section.block = "3 7\n2 4\n10 20\n0.5 0.5\n0.5 0.5\n1 2\n0.1 0.2\n";
  auto m = Start();
  raster->Grid("vegetation_coverage_degree1")[1][2] = 0.5f;
  m->theta.stack[1][2][1] = 0.1f;
  Force({0, 200, 10});  // [mm/step]: the roots alone would take 0.1 x 100 mm of layer 1
  const std::size_t before = capture.ConsoleText().size();
  Step(*m, 26);  // 2 March 2001, 2 h
  const std::string said = capture.ConsoleText().substr(before);
  std::vector<std::string> warnings;
  for (std::size_t at = said.find("bad theta"); at != std::string::npos;
       at = said.find("bad theta", at + 1)) {
    const std::size_t start = said.rfind('\n', at) + 1;
    warnings.push_back(said.substr(start, said.find('\n', at) - start));
  }
  // Layer 1 held 0.1 x 0.1 m; evaporation takes half of it after the roots took it all.
  const std::vector<std::string> expected = {
      "attention: bad theta is calculated in after taking evaporation from row 1, col 2,layer "
      "1, Theta-value -0.05, on 2.3.2001 at 2 h"};
  EXPECT_EQ(warnings, expected) << said;
}

// -- threads, rivers and allocation --

// Everything the sub-steps leave: registered grids, the column stacks, the travel-time
// zones and statistics records, and the river table.
std::vector<double> Snapshot(unsatzonmodellklasse& m, TinyRaster& raster) {
  std::vector<double> v;
  const memory_grid* registry = raster.registry();
  for (int i = 1; i < registry_size; ++i)
    if (registry[i].InUse() && registry[i].grid)
      for (int r = 1; r <= raster.rows(); ++r)
        for (int c = 1; c <= raster.cols(); ++c) v.push_back(registry[i].grid[r][c]);
  for (float*** stack : {m.theta.stack, m.hydraulic_heads.stack, m.q_down.stack})
    for (int r = 1; r <= raster.rows(); ++r)
      for (int c = 1; c <= raster.cols(); ++c)
        if (stack[r][c]) v.insert(v.end(), stack[r][c], stack[r][c] + m.soil_layers + 1);
  for (const auto* zones : {&m.zoneFZT_QD, &m.zoneFZT_QI})
    for (const auto& subbasin : (*zones)[0])
      for (const zone_record& z : subbasin) v.insert(v.end(), {z.n, z.sx, z.RelCellSum});
  for (const auto* s : {&m.stat_qb, &m.stat_sb1, &m.stat_gwn, &m.stat_gwin, &m.stat_gwex})
    for (const zone_record& z : s->zones) v.insert(v.end(), {z.n, z.sx, z.RelCellSum});
  for (const riverflow_table_entry& e : m.GetRiverflowTable()->entries)
    v.push_back(e.river_infiltration);
  for (const auto& s : m.step_sums)
    for (int r = 1; r <= raster.rows(); ++r)
      for (int c = 1; c <= raster.cols(); ++c) v.push_back(s.sum[r][c]);
  return v;
}

// Two subbasins with a river each on a 4 x 5 raster, the groundwater model on: the same
// results bit for bit at one and at four threads, what the soil takes from a river is what
// the river loses, and a sub-step after the first allocates nothing.
TEST_F(SoilSubstep, RiversThreadsAndAllocation) {
  const auto run = [this](int thread_count, long* allocated) {
    section = soil_section{};
    section.river = 2;
    section.statcode = 2001;  // every statistics file on
    section.writecode = 10;   // every grid summed over the run
    MakeRaster(4, 5, {3, 3, 7, 7, 7, 3, 3, 7, 7, nd, 3, 3, 3, 7, 7, nd, 3, 3, 7, 7});
    section.block = "3 7\n2 4\n10 20\n0.5 0.5\n0.5 0.5\n1 2\n0.1 0.2\n";
    UseVegetationLayers(2);
    // River cells along column 2 (subbasin 3) and column 4 (subbasin 7).
    std::vector<float> depth(20, 0), links(20, 0);
    for (int r = 0; r < 4; ++r) {
      depth[r * 5 + 1] = depth[r * 5 + 3] = 0.35f;
      links[r * 5 + 1] = 3;
      links[r * 5 + 3] = 7;
    }
    AddGrid("river_depth", depth);
    AddGrid("river_width", 3.f);
    AddGrid("river_links", links);
    AddGrid("kolmation", 1e-6f);
    substeps = 2;
    auto m = Start(1);
    riverflow_table& rivers = *m->GetRiverflowTable();
    omp_set_num_threads(thread_count);
    double taken_m3 = 0, lost_m3 = 0;
    for (int step = 0; step < 8; ++step) {
      Force(Weather(step * 10));
      for (int j = 1; j <= 2; ++j) {
        rivers[j].flowm3s = j == 1 ? 0.5 : 0.01;  // the second river runs dry
        rivers[j].speed = 0.5;
        rivers[j].river_infiltration = 0;
      }
      ClearBooks(*m);
      m->BeginTimeStep(step % 24, 1 + step / 24, 3, 2001);
      for (int sub = 0; sub < substeps; ++sub) {
        for (int r = 1; r <= 4; ++r)
          for (int c = 1; c <= 5; ++c) m->baseflow.grid[r][c] = 0;  // the groundwater model's
        counting = allocated && step > 0;
        m->TimeStep(0, 0, 0, 0);
        counting = false;
        for (int r = 1; r <= 4; ++r)
          for (int c = 1; c <= 5; ++c)
            if (raster->zone_grid()[r][c] != nd)
              taken_m3 += m->river_infiltration.grid[r][c] * 1e-3 * 1e6;  // cells of 1 km2
      }
      m->EndTimeStep();
      for (int j = 1; j <= 2; ++j) lost_m3 += rivers[j].river_infiltration * 3600;
    }
    if (allocated) *allocated = allocations.exchange(0);
    EXPECT_GT(taken_m3, 0);
    EXPECT_NEAR(taken_m3, lost_m3, 1e-6 * lost_m3);
    EXPECT_GT(m->stat_sb1.zones[2].n, 0) << "the statistics are summed";
    return Snapshot(*m, *raster);
  };
  const std::vector<double> one = run(1, nullptr);
  long allocated = -1;
  const std::vector<double> four = run(4, &allocated);
  ASSERT_EQ(one.size(), four.size());
  EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0);
  EXPECT_EQ(allocated, 0);
}

// -- grids of the whole step --

// A flux grid written as a sum holds every sub-step of each step: over a run, the mean of
// its cells in a subbasin is what reached that subbasin's travel-time zones and baseflow.
TEST_F(SoilSubstep, FluxGridsSumEverySubstepOfTheStep) {
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(n) + " sub-steps");
    section = soil_section{};
    MakeBasin();
    section.ini_gw_level = "0.45";  // a table inside the column gives baseflow
    section.writecode = 10;         // summed over the run
    substeps = n;
    auto m = Start();
    m->SetSurfaceRoutingActive(true);  // one travel-time zone, no storage: QDd = QD
    double qd[3] = {}, qi[3] = {}, qb[3] = {};
    for (int step = 0; step < 90; ++step) {
      Force(Weather(step));
      Step(*m, step);
      for (int j = 1; j <= 2; ++j) {
        qd[j] += (*m->QD)[0][j];
        qi[j] += (*m->QI)[0][j];
        qb[j] += (*m->QBb)[0][j];
      }
    }
    // Subbasin 1 is code 3 (cell 1,1), subbasin 2 code 7 (cells 1,2 and 2,1).
    const auto mean = [&](const unsatzonmodellklasse::soil_grid& g, int j) {
      double** sum = raster->registry()[g.index].sum_grid;
      return j == 1 ? sum[1][1] : (sum[1][2] + sum[2][1]) / 2;
    };
    for (int j = 1; j <= 2; ++j) {
      SCOPED_TRACE("subbasin " + std::to_string(j));
      EXPECT_GT(qi[j], 1);
      EXPECT_GT(qb[j], 0.1);
      EXPECT_NEAR(mean(m->directflow, j), qd[j], 2e-6 * qd[j] + 1e-9);
      EXPECT_NEAR(mean(m->interflow, j), qi[j], 2e-6 * qi[j]);
      EXPECT_NEAR(mean(m->baseflow, j), qb[j], 2e-6 * qb[j]);
    }
  }
}

// -- warm start --

// Ten hourly steps in one run, and five steps, the state grids and the storage file, then
// a warm start for the other five, give the same runoff within the file's six digits. A
// downpour first fills the linear storages, which only the storage file carries over.
TEST_F(SoilSubstep, WarmStartContinuesTheRun) {
  MakeBasin();
  substeps = 2;
  const std::vector<float> seconds{1, 1, 7200, nd};
  // The model turns flow times into zones in place: each model gets them afresh.
  const auto flow_times = [&] {
    if (float** g = raster->Grid("flow_times"))
      FillGrid(g, 2, 2, seconds);
    else
      AddGrid("flow_times", seconds);
  };
  const auto run = [&](unsatzonmodellklasse& m, int from, int to, std::vector<float>& qg) {
    for (int step = from; step < to; ++step) {
      Force(step < 4 ? forcing{60, 0, 0} : Weather(30 + step));
      Step(m, step);
      for (int j = 1; j <= 2; ++j) qg.push_back((*m.Qg)[0][j]);
    }
  };
  constexpr int steps = 10, half = 5;
  std::vector<float> whole, first, second;
  flow_times();
  run(*Start(), 0, steps, whole);
  flow_times();
  {
    auto m = Start();
    run(*m, 0, half, first);
    modelobject writer(capture.Diag(), "", 0, dir_slash.c_str(), dir_slash.c_str());
    raster->Attach(writer);
    writer.WriteStack("theta.stk", m->theta.stack, m->soil_layers);
    writer.WriteStack("hh.stk", m->hydraulic_heads.stack, m->soil_layers);
    writer.WriteStack("hgeo.stk", m->geodetic_heads.stack, m->soil_layers);
    writer.WriteGrid("gwst.grd", m->groundwater_distance.grid, false);
    writer.WriteGrid("gwlev.grd", m->groundwater_level.grid, false);
    writer.WriteGrid("gwth.grd", m->Theta_in_GWLEVEL.grid, false);
    // The baseflow file holds mm per sub-step.
    TestGrid b(2, 2, 0.f);
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c)
        b.get()[r][c] = m->baseflow.grid[r][c] == nd
                            ? nd
                            : static_cast<float>(m->baseflow.grid[r][c] * m->substep_ms);
    writer.WriteGrid("dgw.grd", b.get(), false);
    m->WriteStorageSection(false);
  }
  flow_times();
  section.readgrids = 1;
  run(*Start(), half, steps, second);
  ASSERT_EQ(second.size(), 2u * (steps - half));
  for (std::size_t i = 0; i < second.size(); ++i) {
    const float expected = whole[2 * half + i];
    EXPECT_NEAR(second[i], expected, 1e-5 * std::fabs(expected) + 1e-9) << i;
  }
}

}  // namespace
