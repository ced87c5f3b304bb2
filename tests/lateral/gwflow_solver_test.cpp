// Groundwater model, the solver: kernel tables (leakage, face transmissivities, relaxation,
// oscillation), transmissivities on a grid, the sweep iteration, and closed forms on a
// confined strip (linear profile, isolated cell, decay of cosine modes).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lateral/gwflow.h"
#include "tests/lateral/gwflow_fixture.h"
#include "tests/support/omp_threads.h"

namespace {

constexpr float nd = TinyRaster::nodata;
constexpr double pi = 3.14159265358979323846;

// -- kernels --

TEST(GwflowKernel, LeakageBranchesAndTheOneMetreClamp) {
  struct Case {
    const char* name;
    double upper, lower, lower_top, expect_d;  // heads and top [m], head difference used [m]
  };
  const Case cases[] = {
      {"lower higher: up into the upper layer", 10, 10.5, 5, 0.5},
      {"lower far higher: +1 m", 10, 13, 5, 1},
      {"upper higher, lower full: down", 10, 9.5, 9, -0.5},
      {"upper far higher, lower full: -1 m", 10, 7, 6, -1},
      {"lower not full: drains down to its top", 10, 8, 9.5, -0.5},
      {"lower not full, upper below that top: none", 9, 8, 9.5, 0},
      {"lower not full, far below: -1 m", 10, 5, 8, -1},
      {"equal heads below the lower top: none", 8, 8, 9, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_DOUBLE_EQ(gwflow::Leakage(k.upper, k.lower, k.lower_top, 2e-6), 2e-6 * k.expect_d);
  }
}

TEST(GwflowKernel, ContributionsAndFaceTransmissivities) {
  const float thaw[] = {0, 4, nd};  // column 1: 4 m thawed, column 2: unknown
  struct Case {
    const char* name;
    double head, top, thickness;
    int thaw_column;
    double expect_x, expect_y;  // contributions with k = 1 [m]
  };
  // Top 100 m, 10 m thick; "+ 0.01" as the model forms the limit.
  const Case cases[] = {
      {"exactly 0.01 m above the top: y full, x wetted", 100 + 0.01, 100, 10, 2, 10 + 0.01, 10},
      {"well above the top: full", 103, 100, 10, 2, 10, 10},
      {"below the top: wetted part", 97, 100, 10, 2, 7, 7},
      {"thawed 4 m: the thawed part counts", 97, 100, 10, 1, 1, 1},
      {"thawed, but full: the whole layer", 101, 100, 10, 1, 10, 10},
      {"head below the bottom: negative", 88, 100, 10, 2, -2, -2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const double w = gwflow::EffectiveThickness(k.thickness, thaw, k.thaw_column, nd);
    EXPECT_DOUBLE_EQ(gwflow::Contribution(k.head, k.top, k.thickness, w, 1, true), k.expect_x);
    EXPECT_DOUBLE_EQ(gwflow::Contribution(k.head, k.top, k.thickness, w, 1, false), k.expect_y);
  }

  // Heads: the first number of a pair is the own cell's.
  struct Face {
    const char* name;
    double own, next, k_own, k_next, own_head, next_head, expect;
  };
  const Face faces[] = {
      {"harmonic mean 2 * 2 * 6 / 8", 2, 6, 1, 1, 90, 95, 3},
      {"own below the bottom fills from the next one", -1, 6, 1, 1, 89, 95, 6},
      {"own below the bottom gives nothing to it", -1, 6, 1, 1, 89, 88, 0},
      {"own below the bottom, own k 0: none", -1, 6, 0, 1, 89, 95, 0},
      {"next below the bottom fills from the own one", 2, -1, 1, 1, 95, 89, 2},
      {"next below the bottom gives nothing to it", 2, -1, 1, 1, 88, 89, 0},
      {"next below the bottom, its k 0: none", 2, -1, 1, 0, 95, 89, 0},
      {"both below the bottom: none", -1, -2, 1, 1, 89, 88, 0},
      {"edge or outside neighbour: none", 2, 0, 1, 0, 90, 90, 0},
  };
  for (const Face& f : faces) {
    SCOPED_TRACE(f.name);
    EXPECT_DOUBLE_EQ(
        gwflow::FaceTransmissivity(f.own, f.next, f.k_own, f.k_next, f.own_head, f.next_head),
        f.expect);
  }
}

TEST(GwflowKernel, AdaptiveFactorAndOscillationTest) {
  struct Case {
    const char* name;
    double new_head, head, previous, expect;
  };
  const Case cases[] = {
      {"first sweep (previous = head): 1", 5, 4, 4, 1},
      {"change half the last one, same sense: 1.5", 4.5, 4, 3, 1.5},
      {"reversed twice as far: 1 - 2 < 0 gives 1", 2, 4, 3, 1},
      {"three times the last: capped at 2", 7, 4, 3, 2},
      {"reversed by half: 0.5", 3.5, 4, 3, 0.5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_DOUBLE_EQ(gwflow::RelaxationFactor(k.new_head, k.head, k.previous), k.expect);
  }
  struct Turn {
    const char* name;
    double previous_change, change;
    bool expect;
  };
  const Turn turns[] = {{"up, then down", 0.2, -0.2, true},
                        {"down, then up", -0.2, 0.2, true},
                        {"up, then up", 0.2, 0.2, false},
                        {"within the tolerance", 0.05, -0.2, false},
                        {"exactly the tolerance", 0.1, -0.1, false}};
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(gwflow::Oscillates(t.previous_change, t.change, 0.1), t.expect);
  }
}

// -- passes on a grid --

TEST_F(AquiferOnTinyGrid, TransmissivitiesOfEdgeFacesAndThawedCells) {
  MakeRaster();  // (2,2) lies outside
  AddLayer(1, {.thickness = 20, .k = 1e-4f});
  AddGrid("PermafrostThawDepth", {nd, nd, nd, nd, nd, nd, nd, nd, 5, 5, nd, nd});
  AddGrid("SnowFreeDaysGrid", 0);
  AddGrid("ThawCoeffPermaFrost", 0);
  auto g = BuildRun();
  g->BeginTimeStep(0, 1, 3, 2004);
  g->TimeStep(0, 1, 3, 2004);
  // Heads 98 m, top 100 m: (98 - 100 + 20) * 1e-4 = 1.8e-3 from both cells.
  float** tx = Grid("gw_transmissivity_x_1");
  float** ty = Grid("gw_transmissivity_y_1");
  EXPECT_FLOAT_EQ(tx[1][1], 1.8e-3f) << "interior";
  EXPECT_EQ(tx[1][4], 0) << "last column";
  EXPECT_EQ(tx[2][1], 0) << "next cell outside";
  EXPECT_EQ(ty[1][2], 0) << "next row outside";
  EXPECT_EQ(ty[3][3], 0) << "last row";
  EXPECT_EQ(tx[2][2], 0) << "outside";
  // Thawed 5 m: (98 - 100 + 5) * 1e-4 = 3e-4 against 1.8e-3, harmonic mean.
  EXPECT_FLOAT_EQ(tx[3][1], 3e-4f) << "both thawed";
  EXPECT_FLOAT_EQ(tx[3][2], 2 * 3e-4f * 1.8e-3f / (3e-4f + 1.8e-3f)) << "thawed and not";
  g->FreeMemory();
}

// Layer 2 of a strip stepping down 10 m: (1,1) is empty (its head 1 m below its bottom)
// but above (1,2); (1,3) is empty below (1,2). The first gives nothing, the second fills.
TEST_F(AquiferOnTinyGrid, EmptyCellFillsButGivesNothing) {
  MakeRaster(1, 3, {1, 1, 1}, 100);
  AddGrid("[elevation_model]", {110, 100, 100});
  AddLayer(1, {.thickness = 5, .k = 1e-4f, .storage = 0.1f});
  AddLayer(2, {.thickness = 20, .k = 1e-4f, .storage = 0.1f});
  section.layers = 2;
  auto g = BuildRun();
  const double start[] = {84, 77, 74};  // bottoms 85, 75, 75
  for (int c = 1; c <= 3; ++c) g->layers[2].head[1][c] = start[c - 1];
  for (int s = 0; s < 5; ++s) {
    g->BeginTimeStep(0, 1, 3, 2004);
    g->TimeStep(0, 1, 3, 2004);
    g->EndTimeStep(0, 1, 3, 2004);
  }
  EXPECT_EQ(Grid("gw_transmissivity_x_2")[1][1], 0);
  EXPECT_EQ(g->layers[2].head[1][1], 84);
  EXPECT_GT(Grid("gw_transmissivity_x_2")[1][2], 0);
  EXPECT_GT(g->layers[2].head[1][3], 74.01);
  g->FreeMemory();
}

TEST_F(AquiferOnTinyGrid, SweepCountAndRelaxationFactor) {
  struct Case {
    const char* name;
    std::string maxiter, maxerror, sor;
    int expect_sweeps;  // 0: more than one, fewer than maxiter
  };
  const Case cases[] = {
      {"maxiter 0: one sweep", "0", "0", "1", 1},
      {"maxiter 1: one sweep", "1", "0", "1", 1},
      {"unreachable tolerance: maxiter sweeps", "7", "-1", "1", 7},
      {"converged before maxiter", "500", "1e-9", "1", 0},
      {"adaptive, first sweep", "1", "0", "0", 1},
      {"adaptive, converged", "500", "1e-9", "-1", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MakeRaster(3, 6, std::vector<float>(18, 1), 100);
    AddGrid("groundwater_distance", {-1, -1.5f, -2, -2.5f, -3, -3.5f, -1, -1.5f, -2, -2.5f, -3,
                                     -3.5f, -1, -1.5f, -2, -2.5f, -3, -3.5f});
    AddLayer(1, {.thickness = 10, .k = 1e-4f, .storage = 0.05f});
    AddLayer(2, {.thickness = 10, .k = 5e-5f, .storage = 1e-3f, .kolmation = 1e-6f});
    section.layers = 2;
    section.maxiter = k.maxiter;
    section.maxerror = k.maxerror;
    section.sor = k.sor;
    progress_interval = 1;
    auto g = BuildRun();
    g->BeginTimeStep(0, 1, 3, 2004);
    g->TimeStep(0, 1, 3, 2004);  // layer 2 last
    if (k.expect_sweeps > 0) {
      EXPECT_EQ(g->iteration_count, k.expect_sweeps);
    } else {
      EXPECT_GT(g->iteration_count, 1);
      EXPECT_LT(g->iteration_count, 500);
      EXPECT_LE(g->max_error, 1e-9);
    }
    if (g->adaptive_relaxation == 1) {
      if (k.expect_sweeps == 1) {
        EXPECT_EQ(g->relaxation_mean, 1);
      }
      EXPECT_GT(g->relaxation_mean, 0);
      EXPECT_LE(g->relaxation_mean, 2);
    } else {
      EXPECT_EQ(g->relaxation_mean, 1);
    }
    const std::string log = capture.ConsoleText();
    EXPECT_NE(log.find("GWlevel 2, Steps " + std::to_string(g->iteration_count) + " err "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(", osc. at 0 points (av: 0, max 0)"), std::string::npos);
    g->FreeMemory();
  }
}

TEST_F(AquiferOnTinyGrid, OscillationsCountCellsTurningBeyondTheTolerance) {
  MakeRaster(1, 5, {1, 1, 1, 1, 1});
  AddLayer(1);
  section.maxerror = "0.1";
  auto g = BuildRun();
  gwflowclass::aquifer_layer& l = g->layers[1];
  // Changes of the last two sub-steps per column.
  const double previous[] = {0, 0.2, -0.3, 0.2, 0.05, 0.2};
  const double change[] = {0, -0.3, 0.15, 0.2, -0.4, -0.05};
  for (int c = 1; c <= 5; ++c) {
    l.head_old_old[1][c] = 50;
    l.head_old[1][c] = 50 + previous[c];
    l.head[1][c] = l.head_old[1][c] + change[c];
  }
  EXPECT_EQ(g->CountOscillations(l.head, l.head_old, l.head_old_old), 2);
  EXPECT_EQ(g->oscillation_count, 2);
  EXPECT_NEAR(g->oscillation_sum, 0.45, 1e-12);
  EXPECT_NEAR(g->oscillation_max, 0.3, 1e-12);
  g->FreeMemory();
}

// -- closed forms on a confined strip --

// One row of n cells of 10 m; layer 2 (10 m below the surface, 50 m thick) is confined,
// with k 1e-5 m/s and no leakage.
class ConfinedStrip : public AquiferOnTinyGrid {
 protected:
  ScopedThreads one_thread{1};  // hundreds of sweeps of a few cells; threads are tested apart
  static constexpr int n = 20;
  static constexpr double dx = 10;
  // [m2/s] 50 m times k, as the float grids hold them.
  const double T = static_cast<float>(50 * static_cast<double>(1e-5f));

  void MakeStrip(float storage, float kolmation = 0) {
    MakeRaster(1, n, std::vector<float>(n, 1), static_cast<float>(dx));
    AddLayer(1, {.thickness = 10, .k = 1e-5f, .storage = 0.1f, .kolmation = kolmation});
    AddLayer(2, {.thickness = 50, .k = 1e-5f, .storage = storage});
    section.layers = 2;
    section.maxerror = "1e-13";  // about one rounding step of a head near 100 m
    section.maxiter = "20000";
  }
  void Step(gwflowclass& g) {
    g.BeginTimeStep(0, 1, 3, 2004);
    g.TimeStep(0, 1, 3, 2004);
    g.EndTimeStep(0, 1, 3, 2004);
  }
};

TEST_F(ConfinedStrip, FixedHeadsGiveTheLinearProfileAndItsFlux) {
  MakeStrip(1e-7f);  // nearly steady within a sub-step
  Grid("gw_boundary_fix_h_2")[1][1] = 95;
  Grid("gw_boundary_fix_h_2")[1][n] = 91;
  section.sor = "1.72";  // about the best factor for this strip
  auto g = BuildRun();
  const double L = (n - 1) * dx;
  for (int s = 0; s < 5; ++s) Step(*g);
  for (int c = 1; c <= n; ++c)
    EXPECT_NEAR(g->layers[2].head[1][c], 95 - 4 * (c - 1) * dx / L, 1e-9);
  // Darcy flux times thickness: T * dh / L per metre of face.
  for (int c = 1; c < n; ++c)
    EXPECT_NEAR(Grid("gw_flow_x_2")[1][c] * 50.0, T * 4 / L, 1e-6 * T * 4 / L) << c;
  g->FreeMemory();
}

TEST_F(ConfinedStrip, CellWithoutConductingFacesChangesByItsSources) {
  struct Case {
    const char* name;
    float layer1_thickness;  // [m]: layer 2's top lies 100 m minus it
    float expect_storage;    // the sweep's storage coefficient
  };
  // Layer 1's head is 98 m, layer 2's 97 m: below the top 97.5 m, it is not confined.
  const Case cases[] = {{"confined: its own coefficient", 10, 2e-3f},
                        {"unconfined: layer 1's coefficient", 2.5f, 0.1f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MakeStrip(2e-3f, 1e-6f);
    for (int c = 1; c <= n; ++c) {
      Grid("aquifer_thickness_1")[1][c] = k.layer1_thickness;
      Grid("gw_k_x_2")[1][c] = Grid("gw_k_y_2")[1][c] = 0;
    }
    Grid("gw_boundary_fix_q_2")[1][7] = 3e-7f;
    auto g = BuildRun();
    for (int c = 1; c <= n; ++c) g->layers[2].head[1][c] = 97;
    const double dt = 3600;
    for (int s = 0; s < 2; ++s) {
      const double before = g->layers[2].head[1][7], before_8 = g->layers[2].head[1][8];
      Step(*g);
      const double leak = -Grid("gw_leakage_1")[1][7];  // into layer 2
      EXPECT_NE(leak, 0);
      EXPECT_NEAR(g->layers[2].head[1][7] - before, (leak + 3e-7f) * dt / k.expect_storage, 1e-12);
      const double leak_8 = -Grid("gw_leakage_1")[1][8];
      EXPECT_NEAR(g->layers[2].head[1][8] - before_8, leak_8 * dt / k.expect_storage, 1e-12);
    }
    g->FreeMemory();
  }
}

TEST_F(ConfinedStrip, CosineModesDecayAsTheTimeSchemePredicts) {
  struct Case {
    const char* name;
    std::string alpha;
    int k;
  };
  const Case cases[] = {{"implicit, k = 1", "1", 1},
                        {"implicit, k = 3", "1", 3},
                        {"centred, k = 1", "0.5", 1},
                        {"centred, k = 5", "0.5", 5}};
  const double S = 0.036f, dt = 3600;  // as the float grid holds it: r = 0.5
  const double r = T * dt / (S * dx * dx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeStrip(static_cast<float>(S));
    section.alpha = c.alpha;
    auto g = BuildRun();
    const auto mode = [&](int i) { return std::cos(pi * c.k * (i - 0.5) / n); };
    for (int i = 1; i <= n; ++i) g->layers[2].head[1][i] = 95 + mode(i);  // top 90 m
    const double s2 = std::pow(std::sin(pi * c.k / (2.0 * n)), 2);
    const double factor =
        c.alpha == "1" ? 1 / (1 + 4 * r * s2) : (1 - 2 * r * s2) / (1 + 2 * r * s2);
    double amplitude = 1;
    for (int step = 1; step <= 2; ++step) {
      Step(*g);
      amplitude *= factor;
      for (int i = 1; i <= n; ++i)
        ASSERT_NEAR(g->layers[2].head[1][i] - 95, amplitude * mode(i), 1e-9)
            << "step " << step << ", cell " << i;
    }
    g->FreeMemory();
  }
}

}  // namespace
