// Overland flow sub-step: the Courant plan of the inner steps, the water balance of a
// sub-step, river cells, pits and flat cells, tracers, and the same results on one and on
// four threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/lateral/surfrout_fixture.h"

namespace {

constexpr float cell = 10;  // [m]

TEST(SurfaceKernel, InnerStepPlanTable) {
  struct plan_case {
    const char* name;
    double courant_s;  // cell size over the fastest velocity
    double count, dt;
    long steps;
    std::vector<long> forced;  // the first forced steps after inner step 0
  };
  // 60 min, one sub-step, bounds 10 and 600 s, 25 m cells.
  const plan_case cases[] = {
      {"1 m/s", 25, 145, 3600.0 / 145, 145, {24, 48}},  // 145 / (3600 / 600) = 24.17
      {"0.01 m/s: cut to the longest step", 2500, 2, 600, 6, {}},
      {"no moving water", 1e36, 1, 600, 6, {}},
  };
  for (const plan_case& k : cases) {
    SCOPED_TRACE(k.name);
    const surfrout::inner_plan p = surfrout::InnerStepPlan(3600, k.courant_s, 10, 600);
    EXPECT_EQ(p.count, k.count);
    EXPECT_NEAR(p.dt, k.dt, 1e-9);
    EXPECT_EQ(p.steps, k.steps);
    long next = surfrout::NextForcedStep(0, p.count, 3600, 600);
    std::vector<long> forced;
    while (next > 0 && forced.size() < k.forced.size()) {
      forced.push_back(next);
      next = surfrout::NextForcedStep(next, p.count, 3600, 600);
    }
    EXPECT_EQ(forced, k.forced);
    if (k.forced.empty()) {
      EXPECT_EQ(next, 0);
    }
  }
  // A short minimum above the Courant step: raised to it.
  EXPECT_EQ(surfrout::InnerStepPlan(3600, 5, 10, 600).dt, 10);
  EXPECT_EQ(surfrout::InnerStepPlan(3600, 5, 10, 600).steps, 360);
}

class SurfaceSubstep : public SurfaceRun {
 public:
  // rows x 5 cells falling south by `fall`, the last row a river.
  void Plane(int rows, double fall, const std::function<void(surface_section&)>& option = {}) {
    MakeRaster(
        rows, 5, [=](int r, int) { return static_cast<float>(100 - fall * r * cell); }, cell);
    for (int c = 1; c <= 5; ++c) {
      Grid("river_depth")[rows][c] = 1;
      Grid("river_width")[rows][c] = 2;
    }
    if (option) option(section);
    StartOk();
  }
  void Fill(const std::string& id, float value) {
    float** g = Grid(id);
    for (int r = 1; r <= raster->rows(); ++r)
      for (int c = 1; c <= raster->cols(); ++c) g[r][c] = value;
  }
};

TEST_F(SurfaceSubstep, WithoutMovingWaterOneInnerStepPlanOfTheLongestStep) {
  Plane(4, 0.05);
  Step([&](int) {});
  EXPECT_EQ(m->inner_steps, 6);
  EXPECT_EQ(m->inner_dt, 600);
  EXPECT_TRUE(m->forced_steps.empty());
}

// Bounds are checked as used (rounded to fractions of the sub-step, a shortest step of 0 or
// below taken as the whole sub-step): a pair that is refused ends with 17 naming both values
// both ways; every other pair routes the whole sub-step, with still and with running water.
TEST_F(SurfaceSubstep, StepBoundsRefusedOrTheWholeSubstepRouted) {
  struct bounds_case {
    const char* name;
    const char *min_read, *max_read;
    int substeps;
    const char* refusal;  // null: accepted
  };
  const bounds_case cases[] = {
      {"shortest 0", "0", "600", 1,
       "0 s as written and 3600 s as used, is above the longest, 600 s"},
      {"shortest below 0", "-5", "600", 1, "-5 s as written and 3600 s as used"},
      {"shortest above the longest as written", "900", "300", 1,
       "900 s as written and 900 s as used, is above the longest, 300 s as written and 300 s "
       "as used"},
      // S = 900 s: the shortest 0 becomes 900, the longest 400 becomes 450.
      {"shortest above the longest after rounding", "0", "400", 4,
       "0 s as written and 900 s as used, is above the longest, 400 s as written and 450 s as "
       "used"},
      {"both 0: one inner step", "0", "0", 1, nullptr},
      {"the longest 0 is the sub-step", "10", "0", 1, nullptr},
      {"inverted as written, both 720 s as used", "700", "650", 1, nullptr},
      // 3600 / 7 in single precision: seven steps leave 6e-5 s, more than half the shortest.
      {"a tiny shortest step", "1e-4", "514", 1, nullptr},
      {"four sub-steps", "10", "600", 4, nullptr},
  };
  for (const bounds_case& k : cases) {
    for (const bool running : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (running ? ", running water" : ", still water"));
      section = surface_section{};
      section.min_substep = k.min_read;
      section.max_substep = k.max_read;
      section.interval = 60;
      substeps = k.substeps;
      MakeRaster(
          6, 5, [](int r, int) { return static_cast<float>(100 - 0.5 * r * cell); }, cell);
      if (k.refusal) {
        ExpectFatal(17, k.refusal, [&] { BuildOrThrow(section.Text()); });
        raster.reset();
        break;
      }
      StartOk();
      const double substep_s = 3600.0 / k.substeps;
      Step([&](int) { Fill("directflow", running ? 20.f : 0.f); });
      EXPECT_GE(m->inner_steps, 1);
      EXPECT_LE(m->inner_dt, substep_s);
      EXPECT_NEAR(m->inner_steps * m->inner_dt, substep_s, 1e-6 * substep_s);
      m->FreeTracers();
      m->FreeMemory();
      m.reset();
      raster.reset();
    }
  }
}

TEST_F(SurfaceSubstep, WaterTakenOverIsLeftOnTheSurfaceOrInTheRiver) {
  struct balance_case {
    const char* name;
    std::function<void(surface_section&)> option;
  };
  const balance_case cases[] = {
      {"multiple directions", [](surface_section&) {}},
      {"single direction", [](surface_section& s) { s.method = 2; }},
      {"water surface with rills",
       [](surface_section& s) {
         s.method = 3;
         s.concentration = "2";
       }},
      {"one inner step of the whole sub-step",
       [](surface_section& s) { s.min_substep = s.max_substep = "0"; }},
      {"four sub-steps", [](surface_section& s) { s.interval = 240; }},
  };
  for (const balance_case& k : cases) {
    SCOPED_TRACE(k.name);
    section = surface_section{};
    substeps = std::string(k.name) == "four sub-steps" ? 4 : 1;
    Plane(6, 0.05, k.option);
    double river = 0;
    Step([&](int s) {
      float** d = Grid("directflow");
      for (int r = 1; r <= 6; ++r)
        for (int c = 1; c <= 5; ++c) {
          if (r == 6) river += d[r][c];  // what entered the river in the sub-step before
          // 5 mm from the soil at the start; what stands on the surface stays there.
          d[r][c] = s == 0 && r < 6 ? 5.f : 0.f;
        }
    });
    for (int c = 1; c <= 5; ++c) river += m->direct_flow[6][c];
    const double surface = Sum(m->surface_storage);
    EXPECT_GT(m->inner_steps, 0);
    EXPECT_GT(river, 0);
    EXPECT_NEAR(surface + river, 5.0 * 25, 1e-5 * 125);
    for (int r = 1; r <= 6; ++r)
      for (int c = 1; c <= 5; ++c) {
        EXPECT_GE(m->surface_storage[r][c], 0.f);
        if (r == 6) {
          EXPECT_EQ(m->surface_storage[r][c], 0.f);  // rivers keep nothing
        }
      }
    m->FreeTracers();
    m->FreeMemory();
    m.reset();
    raster.reset();
  }
}

// One inner step of the whole hour on a steep plane: a cell sends nearly all it holds, never
// more, and its neighbours receive only what it sent.
TEST_F(SurfaceSubstep, NeighboursReceiveOnlyWhatTheCellHeld) {
  section.min_substep = section.max_substep = "0";  // one inner step of the whole hour
  MakeRaster(
      5, 5, [](int r, int) { return static_cast<float>(100 - 0.2 * r * cell); }, cell);
  StartOk();
  Step([&](int) { Grid("directflow")[2][3] = 10; });
  EXPECT_EQ(m->inner_steps, 1);
  EXPECT_EQ(m->inner_dt, 3600);
  EXPECT_NEAR(m->surface_storage[2][3], 0, 1e-3);
  EXPECT_NEAR(Sum(m->surface_storage), 10, 1e-5);
  EXPECT_LE(m->outflow[2][3], 10.f);  // [mm]
  EXPECT_NEAR(m->outflow[2][3] + m->surface_storage[2][3], 10, 1e-5);
}

TEST_F(SurfaceSubstep, PitCollectsAndFlatCellsKeepTheirWater) {
  MakeRaster(
      5, 5,
      [](int r, int c) {
        return static_cast<float>(100 + 0.1 * ((r - 3) * (r - 3) + (c - 3) * (c - 3)));
      },
      cell);
  StartOk();
  Step([&](int) { Fill("directflow", 2); });
  EXPECT_GT(m->surface_storage[3][3], 2.f);
  EXPECT_NEAR(Sum(m->surface_storage), 50, 1e-4);
  m->FreeTracers();
  m->FreeMemory();
  m.reset();
  raster.reset();

  MakeRaster(
      5, 5, [](int, int) { return 100.f; }, cell);
  StartOk();
  Step([&](int) { Fill("directflow", 2); });
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 5; ++c) EXPECT_EQ(m->surface_storage[r][c], 2.f) << r << "," << c;
}

TEST_F(SurfaceSubstep, UniformConcentrationStaysUniform) {
  MakeRaster(
      6, 5, [](int r, int) { return static_cast<float>(100 - 0.5 * r * cell); }, cell);
  for (int c = 1; c <= 5; ++c) {
    Grid("river_depth")[6][c] = 1;
    Grid("river_width")[6][c] = 2;
  }
  AddTracer(true);   // evaporating: the soil hands over a concentration
  AddTracer(false);  // non-evaporating: an amount, concentration times water
  StartOk();
  Step([&](int) {
    Fill("directflow", 4);
    Fill("_CONC_QD_1_", 3);
    Fill("_CONC_QD_2_", 3 * 4);
  });
  for (int k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    for (int r = 1; r <= 6; ++r)
      for (int c = 1; c <= 5; ++c) {
        const float conc = m->silting_conc_grids[k][r][c];
        if (m->surface_storage[r][c] > 0) {
          EXPECT_NEAR(conc, 3, 3e-5) << r << "," << c;
        }
        if (r == 6) {
          EXPECT_NEAR(m->conc_qd_grids[k][r][c], 3, 3e-5) << c;
        }
      }
    EXPECT_NEAR((*m->Qg)[k][1], 3, 3e-5);  // the direct runoff's
  }
}

// On a flat plane, where nothing flows, the soil hands over 2 mm at 5 and, elsewhere, water
// of 1e-12 and 1e-40 mm whose non-evaporating tracer is what rounding left of a difference
// (4750 or -4.9 times the water). The wet cell holds 5; a cell without water holds 0, for
// either kind of tracer, never an outsize or negative concentration.
TEST_F(SurfaceSubstep, SurfaceWithoutWaterHoldsNoConcentration) {
  MakeRaster(
      3, 3, [](int, int) { return 100.f; }, cell);
  AddTracer(true);   // the soil hands over a concentration
  AddTracer(false);  // an amount
  StartOk();
  struct handed_over {
    int r, c;
    float water;   // [mm]
    float amount;  // of the non-evaporating tracer
    float held;    // concentration afterwards
  };
  const handed_over cells[] = {{1, 1, 2, 10, 5},
                               {2, 2, 1e-12f, 4.75e-9f, 0},
                               {3, 3, 1e-12f, -4.9e-12f, 0},
                               {1, 3, 1e-40f, 1e-39f, 0}};
  Step([&](int) {
    Fill("directflow", 0);
    Fill("_CONC_QD_1_", 0);
    Fill("_CONC_QD_2_", 0);
    for (const handed_over& h : cells) {
      Grid("directflow")[h.r][h.c] = h.water;
      Grid("_CONC_QD_1_")[h.r][h.c] = 5;
      Grid("_CONC_QD_2_")[h.r][h.c] = h.amount;
    }
  });
  for (const handed_over& h : cells) {
    EXPECT_EQ(m->surface_storage[h.r][h.c], h.water);
    for (int k = 1; k <= 2; ++k)
      EXPECT_NEAR(m->silting_conc_grids[k][h.r][h.c], h.held, 1e-6) << k << ": " << h.water;
  }
  for (int k = 1; k <= 2; ++k) EXPECT_EQ(m->silting_conc_grids[k][2][1], 0);  // no water
}

TEST_F(SurfaceSubstep, RadioactiveTracerDecaysByTheSubModelsOwnFactor) {
  MakeRaster(
      3, 3, [](int, int) { return 100.f; }, cell);
  AddTracer(true, true, 0.5);  // half-life half a day
  StartOk();
  Step([&](int) {
    Fill("directflow", 4);
    Fill("_CONC_QD_1_", 8);
  });
  // exp(-(60 min in days) / (1.442695041111 * 0.5 d))
  const double factor = std::exp(-(60.0 / 1440) / (1.442695041111 * 0.5));
  EXPECT_NEAR(m->tracers[1].decay_factor, factor, 1e-12);
  EXPECT_NEAR(m->silting_conc_grids[1][2][2], 8 * factor, 1e-5);
}

TEST_F(SurfaceSubstep, SameResultsOnOneAndFourThreads) {
  const auto run = [&](int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    section = surface_section{};
    section.statcode = 2001;
    section.method = 3;
    section.interval = 120;
    substeps = 2;
    MakeRaster(
        8, 7,
        [](int r, int c) {
          return static_cast<float>(100 - 0.3 * r - 0.1 * c + 0.4 * std::sin(r * 1.7 + c));
        },
        cell);
    for (int c = 1; c <= 7; ++c) {
      Grid("river_depth")[8][c] = 1;
      Grid("river_width")[8][c] = 2;
    }
    AddTracer(true);
    k_direct = 90;
    StartOk();
    for (int step = 0; step < 3; ++step)
      Step([&](int s) {
        float** d = Grid("directflow");
        float** q = Grid("_CONC_QD_1_");
        for (int r = 1; r <= 8; ++r)
          for (int c = 1; c <= 7; ++c) {
            d[r][c] = m->surface_storage[r][c] + 0.5f * ((r + c + s + step) % 4);
            q[r][c] = static_cast<float>(1 + (r * c) % 5);
          }
        Fill("interflow", 0.2f);
      });
    m->FlushBuffers();
    std::vector<float> out;
    for (int r = 1; r <= 8; ++r)
      for (int c = 1; c <= 7; ++c) {
        for (int k = 0; k <= 10; ++k)
          for (float*** s : {m->velocity_stack, m->flux_stack, m->weight_stack})
            out.push_back(s[r][c][k]);
        out.push_back(m->surface_storage[r][c]);
        out.push_back(m->direct_flow[r][c]);
        out.push_back(m->silting_conc_grids[1][r][c]);
      }
    for (int k = 0; k <= 1; ++k) out.push_back((*m->Qg)[k][1]);
    const std::string rows =
        TempDir::Read(dir.Path("qdsr.sta")) + TempDir::Read(dir.Path("stor.sta"));
    m->FreeTracers();
    m->FreeMemory();
    m.reset();
    raster.reset();
    tracer_table.resize(1);
    steps = 0;
    std::filesystem::remove(dir.Path("qdsr.sta"));
    std::filesystem::remove(dir.Path("stor.sta"));
    omp_set_num_threads(before);
    return std::make_pair(out, rows);
  };
  const auto one = run(1), four = run(4);
  EXPECT_EQ(one.first, four.first);
  EXPECT_EQ(one.second, four.second);
  EXPECT_EQ(std::count(one.second.begin(), one.second.end(), '\n'), 2 * (3 + 3)) << one.second;
}

}  // namespace
