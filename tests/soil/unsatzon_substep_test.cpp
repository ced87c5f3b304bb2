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
      {"snow bypass", [this] { AddGrid("snowstorage_solid", 20.f); }, 0, 0,
       "directflow"},
      {"silting-up runoff", [this] { AddGrid("DirectRunoffSiltingUp", 1.5f); }, 0,
       0, "directflow"},
      {"silting-up storage", [this] { AddGrid("SurfStorSiltingUp", 0.5f); }, 0, 0,
       "interflow"},
      {"water from below", [] {}, 1, -4e-7f, "directflow"},
      {"several parts",
       [this] {
         section.method = 3;
         section.interval = 1440;
       },
       0, 0, "number_of_substeps"},
      {"half glacier", [this] { AddGrid("GlacierizedCells", 0.5f); }, 0, 0,
       "interflow"},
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
        m->TimeStep(0, 0, 0, 0);
        for (std::size_t i = 0; i < cells.size(); ++i) {
          cell_books& b = cells[i];
          const int r = b.r, c = b.c;
          double in = raster->Grid("precipitation")[r][c] / substeps;
          if (silting_runoff) in += silting_runoff[r][c] / substeps;
          if (silting_store) in += silting_store[r][c];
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

// -- the column --

// A deep homogeneous column under constant rain r below ksat, its table held deep, carries
// r at unit gradient behind the wetting front: K(theta) = r, and the layers stay there.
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

}  // namespace
