// Surface routing velocities: the Manning-Strickler iteration towards each neighbour, the
// rills, the depth cap and the outflow limit, the Strickler coefficient of the three
// cultivation kinds, and the land use of a cell with its seasonal values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/lateral/surfrout_fixture.h"

namespace {

// Checks the flow velocities and fluxes of single cells against values worked out by hand. Make
// builds the model on a sloping raster, and Water writes shares and depth straight into the model
// in place of the weighting step. VelocitiesAndFluxes then fills the stacks that V and Q read.
// Section options and land-use entries are set before the build, while grids of the finished model
// are overwritten after it. Further tests call the Strickler coefficient directly, check which
// vegetation layer sets a cell's land use, and compare a parallel pass over all cells with a
// serial one.
constexpr float cell = 10;  // [m]

class SurfaceVelocity : public SurfaceOnTinyGrid {
 public:
  std::unique_ptr<surfaceroutingclass> m;

  // 5 x 5 cells falling towards the east by `fall` [m/m]; the cell under test is (3, 3).
  void Make(double fall = 0.01, float size = cell) {
    // Elevation depends on the column only, so there is no drop to the north or south. With the
    // defaults it goes from 99.9 m in column 1 to 99.5 m in column 5.
    MakeRaster(
        5, 5, [=](int, int c) { return static_cast<float>(100 - fall * c * size); }, size);
    m = BuildOk();
    ASSERT_TRUE(m);
  }
  void TearDown() override {
    // Tests that build several models free the last one themselves and leave m null. The model is
    // released before the base class tears down, because its stacks are registered in the raster.
    if (m) m->FreeMemory();
    m.reset();
    SurfaceOnTinyGrid::TearDown();
  }
  // Shares of cell (3, 3) for directions 1..8 and its water depth [m].
  void Water(const std::vector<float>& shares, float depth) {
    for (int d = 1; d <= 8; ++d) m->weight_stack[3][3][d] = shares[d - 1];
    m->water_depth[3][3] = depth;
  }
  float V(int d) const { return m->velocity_stack[3][3][d]; }
  float Q(int d) const { return m->flux_stack[3][3][d]; }
  // Slope term towards the east neighbour from the stored elevations.
  double EastSlopeTerm() const {
    // Registry entry 2 holds the elevations. They are floats, so the drop is not exactly 0.1 m;
    // reading it back gives the hand value the same input as the model.
    float** e = raster->registry()[2].grid;
    return std::sqrt((static_cast<double>(e[3][3]) - e[3][4]) / cell);
  }
};

// Direction 1 is north and direction 3 is east; the list starts at index 0, so its third value is
// the share to the east.
const std::vector<float> east_only = {0, 0, 1, 0, 0, 0, 0, 0};

TEST_F(SurfaceVelocity, SheetFlowConvergesToTheManningStricklerValue) {
  // Tighter than the 1e-7 allowed below, so that the error left by the iteration does not decide
  // the comparison.
  section.velocity_tolerance = "1e-8";
  Make();
  Water(east_only, 0.01f);
  m->VelocitiesAndFluxes(3, 3, 0, 0);
  // v = K s h^(2/3) with h = Qmax / (v delta):  v^(5/3) = K s (Qmax / delta)^(2/3).
  const double k = 10, s = EastSlopeTerm();
  // The cell's water leaving within the longest step of 600 s: 100 m2 * 0.01 m / 600 s = 0.00167
  // m3/s.
  const double q_max = cell * cell * 1.0 * static_cast<double>(0.01f) / 600;
  // With K s = 1 this gives about 0.031 m/s and a flow depth of 0.0054 m. That is below the 0.01 m
  // in the cell, so the depth cap plays no part here.
  const double v = std::pow(k * s, 1 / 1.66667) * std::pow(q_max / cell, 0.66667 / 1.66667);
  EXPECT_NEAR(V(3), v, 1e-7);
  EXPECT_GT(V(3), 0.02);
  EXPECT_NEAR(Q(3), q_max, 1e-6 * q_max);  // at the fixed point the discharge is Qmax
  for (int d : {1, 2, 4, 5, 6, 7, 8}) EXPECT_EQ(V(d), 0.f) << d;
}

TEST_F(SurfaceVelocity, CasesWithoutFlow) {
  struct still_case {
    const char* name;
    std::vector<float> shares;
    float depth;
    std::function<void(surface_section&)> option;
  };
  const auto none = [](surface_section&) {};
  const still_case cases[] = {
      {"no water", east_only, 0, none},
      {"no share", {0, 0, 0, 0, 0, 0, 0, 0}, 0.01f, none},
      {"share without a drop (north)", {1, 0, 0, 0, 0, 0, 0, 0}, 0.01f, none},
      {"no iterations", east_only, 0.01f, [](surface_section& s) { s.velocity_iterations = "0"; }},
  };
  for (const still_case& k : cases) {
    SCOPED_TRACE(k.name);
    k.option(section);
    Make();
    Water(k.shares, k.depth);
    m->velocity_stack[3][3][1] = 0.3f;  // an earlier velocity is not kept
    m->VelocitiesAndFluxes(3, 3, 0, 0);
    // Flux layer 0, the main direction's flux, must be 0 as well; velocities are checked for the
    // eight directions only.
    for (int d = 0; d <= 8; ++d) {
      EXPECT_EQ(Q(d), 0.f) << d;
      if (d > 0) {
        EXPECT_EQ(V(d), 0.f) << d;
      }
    }
    // The model goes before the raster that holds its registrations. The section is reset too, or
    // changed options would carry over into a later case.
    m->FreeMemory();
    m.reset();
    raster.reset();
    section = surface_section{};
  }
}

TEST_F(SurfaceVelocity, RillsOnlyAboveTheCriticalShearWithAConcentrationAboveOne) {
  struct rill_case {
    const char* name;
    const char* concentration;
    float critical;
    bool rills;
  };
  const rill_case cases[] = {{"factor 1", "1", 0, false},
                             {"factor below 1", "0.5", 0, false},
                             {"shear below the critical value", "3", 1e6f, false},
                             {"rills", "3", 0, true}};
  // Set by the first case, which therefore has to be the one without rills; 0 means not yet known.
  float sheet = 0;
  for (const rill_case& k : cases) {
    SCOPED_TRACE(k.name);
    section.concentration = k.concentration;
    Make(0.05);
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 5; ++c) m->critical_shear_stress[r][c] = k.critical;
    Water(east_only, 0.01f);
    m->VelocitiesAndFluxes(3, 3, 0, 0);
    if (sheet == 0) sheet = V(3);
    // Threefold concentration triples the discharge per width, and velocity grows with its power
    // 0.4. The limit of 1.4 leaves room below 1.55.
    if (k.rills)
      EXPECT_GT(V(3), 1.4f * sheet);  // deeper and faster in the rills: 3^0.4 = 1.55 times
    else
      EXPECT_EQ(V(3), sheet);
    m->FreeMemory();
    m.reset();
    raster.reset();
  }
}

TEST_F(SurfaceVelocity, OneMillimetreWithALargeDischargeMovesExactlyTheCellVolume) {
  // One evaluation from the start velocity overshoots the discharge threefold.
  landuse[1].SR_K_ST = 50;
  section.velocity_iterations = "1";
  Make(0.5, 100);
  Water({0, 0.25f, 0.5f, 0.25f, 0, 0, 0, 0}, 0.001f);
  m->VelocitiesAndFluxes(3, 3, 0, 0);
  // 100 m * 100 m * 0.001 m = 10 m3. The shares add up to 1, so the three fluxes together may
  // carry all of it and no more.
  const double volume = 100.0 * 100 * static_cast<double>(0.001f);
  double moved = 0;
  for (int d = 1; d <= 8; ++d) moved += Q(d) * m->max_substep;
  EXPECT_NEAR(moved, volume, 1e-6 * volume);
  EXPECT_GT(V(3), V(2));  // velocities are not scaled
}

TEST_F(SurfaceVelocity, DepthIsCappedAtTheWaterTheCellHolds) {
  // A very rough surface: the sheet flow would run deeper than the cell's water.
  landuse[1].SR_K_ST = 0.01f;
  Make();
  Water(east_only, 0.01f);
  m->VelocitiesAndFluxes(3, 3, 0, 0);
  // With h = h0 fixed: v = K h0^(2/3) s.
  const double v = 0.01 * std::pow(static_cast<double>(0.01f), 0.66667) * EastSlopeTerm();
  EXPECT_NEAR(V(3), v, 1e-9);
  EXPECT_NEAR(Q(3), cell * v * 0.01f, 1e-9);
}

TEST_F(SurfaceVelocity, StableSharesKeepTheirVelocitiesExceptAtStepZeroAndTheForcedStep) {
  Make();
  Water(east_only, 0.01f);
  m->VelocitiesAndFluxes(3, 3, 0, 0);
  const float v = V(3), q = Q(3);
  // A count of 8 means that all eight shares have settled, which allows reuse; the 7 set further
  // down forces a new computation.
  m->weight_stack[3][3][surfrout::stable_count] = 8;
  m->velocity_stack[3][3][surfrout::main_direction] = 3;
  // Values the iteration would not produce, so finding them again proves that nothing was
  // recomputed.
  m->velocity_stack[3][3][3] = 7;
  m->flux_stack[3][3][3] = 9;
  m->VelocitiesAndFluxes(3, 3, 5, 24);  // reused
  EXPECT_EQ(V(3), 7.f);
  EXPECT_EQ(Q(3), 9.f);
  EXPECT_EQ(Q(0), 9.f);  // the main direction's flux
  // The iteration starts from the stored velocity, so the marker 7 has to go before the forced
  // step.
  m->velocity_stack[3][3][3] = v;
  // Recomputed from the stored velocity, to the iteration's tolerance.
  m->VelocitiesAndFluxes(3, 3, 24, 24);  // the forced step
  EXPECT_NEAR(V(3), v, 1e-4 * v);
  EXPECT_NEAR(Q(3), q, 1e-4 * q);
  m->weight_stack[3][3][surfrout::stable_count] = 7;
  m->flux_stack[3][3][3] = 9;
  m->VelocitiesAndFluxes(3, 3, 5, 24);  // a share still moving
  EXPECT_NEAR(Q(3), q, 1e-4 * q);
}

// -- Strickler coefficient --

// The stem law written out from its formulas, for the hand check.
double StemsByHand(double k_soil, double dp, double v, double h, double s, double ax, double ay,
                   double c_wr, double anl_tolerance, int anl_iterations) {
  const double rp = v * dp * 1e6;
  // For the table's stems, rp = 0.1 * 0.005 * 1e6 = 500, which falls in the first range and gives
  // cw of about 1.08.
  const double cw =
      rp < 800 ? 3.07 * std::pow(rp, -0.168) : (rp < 8000 ? 1.0 : (rp < 10000 ? 1.2 : c_wr));
  // Limits the slope so that cw * s / v^2 does not exceed 0.04. In the table's case it is 10.8, so
  // s drops from 0.1 to about 0.00037.
  const double s_wake = cw * s / (v * v) > 0.04 ? v * v / (25 * cw) : s;
  double anl = 50 * dp, previous = 0;
  for (int i = 0; i < anl_iterations; ++i) {
    anl = 128.9 * cw * dp * std::pow(1 + 9.8159 * anl * s_wake / (v * v / 2), -2.14);
    if (std::fabs(anl - previous) <= anl_tolerance) break;
    previous = anl;
  }
  const double anb = 0.24 * std::pow(anl, 0.59) * std::pow(cw * dp, 0.41);
  double fr = v / std::sqrt(9.8159 * h);
  // The spacing is at least 5 dp, so a - dp stays positive and e is at most 1.25. Here a = 0.3 and
  // e = 1.017.
  const double a = ay <= 5 * dp ? 5 * dp : ay;
  const double e = a / (a - dp);
  if (e * e * e * fr > 0.666) fr = 2 / (3 * e * e * e);
  // The lower limit keeps the term 2 / (fr * fr) below from growing without bound in slow, deep
  // water.
  if (fr < 0.05) fr = 0.05;
  double y = 0.6;
  for (int i = 0; i < anl_iterations; ++i) {
    // Fixed-point step for y. From y = 0.6 with fr = 0.226 the first value is about 0.294. The new
    // value is stored before the loop ends, so the last one is used.
    const double next = 2 * fr * (y - e) / (y * y - 1);
    const bool done = std::fabs(next - y) <= 1e-4;
    y = next;
    if (done) break;
  }
  const double cwt =
      1.31 * cw * (1.15 * std::pow(anl / ax, -0.48) + 0.5 * std::pow(anb / ay, 1.1)) +
      2 / (fr * fr) * (1 - y);
  const double lambda_v = 4 * h * dp / (ax * a) * cwt;
  // With lambda_v = 0 the return line gives back exactly k_soil; a positive stem resistance can
  // only lower the result.
  const double lambda_soil = 78.5272 / (k_soil * k_soil * std::pow(h, 0.3333));
  return std::sqrt(78.5272 / ((lambda_soil + lambda_v) * std::pow(h, 0.3333)));
}

TEST_F(SurfaceVelocity, StricklerCoefficientTable) {
  landuse.assign(4, landuse_table_entry{});
  // Entry 0 holds the number of land uses in its code; the uses themselves start at index 1.
  landuse[0].code = 3;
  SetLanduse(landuse[1], landuse_cultivation::other, 10);
  SetLanduse(landuse[2], landuse_cultivation::nonconserving, 12);
  SetLanduse(landuse[3], landuse_cultivation::conserving, 8);
  // Elements 1 to 3 are a, b and c of the residue law for turbulent flow; element 0 is not part of
  // it.
  landuse[3].SR_rough_coeff2 = {0, 0.05f, 0.5f, 0.2f};
  Make();

  // Residue law by hand: K = Re^c / (a (100 RC)^b), Re = 4e6 v h.
  const double laminar = std::pow(4e6 * 0.05 * 0.002, static_cast<double>(0.142f)) /
                         (0.0198f * std::pow(30.0, static_cast<double>(0.712f)));
  // Re = 4e6 * 1.0 * 0.01 = 40000 and 100 RC = 30 give about 30.4. The coefficients are written as
  // floats because the model stores them so, and the tolerance of 1e-9 would show the difference.
  const double turbulent = std::pow(4e6 * 1.0 * 0.01, static_cast<double>(0.2f)) /
                           (0.05f * std::pow(30.0, static_cast<double>(0.5f)));
  const double stems = StemsByHand(12, 0.005, 0.1, 0.02, 0.1, 0.3f, 0.3f, 1.5f, 0.001, 20);
  struct k_case {
    const char* name;
    int landuse, cultivation;
    double v, h, rc, s;
    float dp;
    double expected;
  };
  // Stems at rest and a cell without land use give 0.001, while the residue law does go down to 0
  // at Re = 0. The depth of 0.0005 m lies below the crop flow depth of 0.001 m, so the stems do
  // not count.
  const k_case cases[] = {
      {"other land: the soil's value", 1, 3, 0.5, 0.01, 0.3, 0.1, 0.005f, 10},
      {"thin stems: the soil's value", 2, 2, 0.1, 0.02, 0.3, 0.1, 0.0005f, 12},
      {"below the crop flow depth", 2, 2, 0.1, 0.0005, 0.3, 0.1, 0.005f, 12},
      {"stems at rest", 2, 2, 0, 0.02, 0.3, 0.1, 0.005f, 0.001},
      {"stems by hand", 2, 2, 0.1, 0.02, 0.3, 0.1, 0.005f, stems},
      {"residue law at Re = 0", 3, 1, 0, 0.01, 0.3, 0.1, 0.005f, 0},
      {"no residue cover", 3, 1, 0.05, 0.002, 0, 0.1, 0.005f, 8},
      {"residue law, laminar", 3, 1, 0.05, 0.002, 0.3, 0.1, 0.005f, laminar},
      {"residue law, turbulent", 3, 1, 1.0, 0.01, 0.3, 0.1, 0.005f, turbulent},
      {"no land use", 0, 0, 0.1, 0.02, 0.3, 0.1, 0.005f, 0.001},
  };
  for (const k_case& k : cases) {
    SCOPED_TRACE(k.name);
    // The diameter is read from the model's grid and is not an argument, so it is set before each
    // call.
    m->stem_diameter[3][3] = k.dp;
    EXPECT_NEAR(m->StricklerCoefficient(3, 3, k.landuse, k.cultivation, k.v, k.h, k.rc, k.s),
                k.expected, 1e-9 * k.expected + 1e-12);
  }
  EXPECT_GT(stems, 0.001);
  EXPECT_LT(stems, 12);  // stems add resistance
}

TEST_F(SurfaceVelocity, LandUseFromTheHighestVegetationLayerDown) {
  multilayer.assign(2, multilayer_landuse_entry{});
  multilayer[1].layer_count = 2;
  landuse.assign(3, landuse_table_entry{});
  landuse[0].code = 2;
  SetLanduse(landuse[1], landuse_cultivation::other, 10, 0.1f, 0.002f);
  SetLanduse(landuse[2], landuse_cultivation::conserving, 8, 0.4f, 0.004f);
  // Makes -1 the nodata value, which the two land-use grids below use for a layer without
  // vegetation.
  nodata = -1;
  MakeRaster(1, 4, {1, 1, 1, 1}, {5, 4, 3, 2}, cell);
  FillGrid(Grid("landuse1"), 1, 4, {1, 1, -1, -1});
  FillGrid(Grid("landuse2"), 1, 4, {2, -1, 2, -1});
  m = BuildOk();
  ASSERT_TRUE(m);
  // Layer 2 decides where it has a code, then layer 1, otherwise the result is 0. The pairs (1,
  // 2), (1, -1), (-1, 2) and (-1, -1) give 2, 1, 2 and 0.
  const int expected[] = {2, 1, 2, 0};
  const float cover[] = {0.4f, 0.1f, 0.4f, 0}, stems[] = {0.004f, 0.002f, 0.004f, 0};
  for (int c = 1; c <= 4; ++c) {
    SCOPED_TRACE(c);
    // The array is flat with cols + 1 = 5 entries per row, because columns count from 1.
    EXPECT_EQ(m->cell_landuse[1 * 5 + c], expected[c - 1]);
    EXPECT_FLOAT_EQ(m->residue_cover[1][c], cover[c - 1]);
    EXPECT_FLOAT_EQ(m->stem_diameter[1][c], stems[c - 1]);
  }
  // A date outside the year ends the evaluation with the table's code (a guard: the run's
  // own dates always exist, so no FATAL entry goes with it).
  try {
    m->UpdateSeasonalValues(40, 12, 2001);
    ADD_FAILURE() << "40 December taken";
  } catch (int code) {
    EXPECT_EQ(code, 150);
  }
}

TEST_F(SurfaceVelocity, KernelsInParallelGiveTheSerialStacks) {
  section.method = 3;
  section.concentration = "2";
  MakeRaster(12, 12, [](int r, int c) {
    return static_cast<float>(100 - 0.3 * c - 0.2 * r + 0.8 * std::sin(r * 1.3) * std::cos(c));
  });
  const auto run = [&](bool parallel) {
    auto model = BuildOk();
    // Depths run from 0 to 0.010 m in an uneven pattern, so dry and wet cells lie side by side.
    for (int r = 1; r <= 12; ++r)
      for (int c = 1; c <= 12; ++c) model->water_depth[r][c] = 0.001f * ((r * 7 + c * 3) % 11);
    // A critical value of 0 lets rills form in this cell, as the concentration factor is above 1.
    model->critical_shear_stress[5][5] = 0;
    // The order matters: slope and flow type feed the weights, and the weights feed the
    // velocities. The intermediate results are locals, so threads do not share them.
    const auto cell_pass = [&](int r, int c) {
      double slope = 0, aspect = 0;
      int type = 0;
      model->SlopeAspectFlowType(r, c, slope, aspect, type);
      model->DirectionWeights(r, c, type, 0, slope, aspect);
      model->VelocitiesAndFluxes(r, c, 0, 0);
    };
    if (parallel) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(4)
      for (int r = 1; r <= 12; ++r)
        for (int c = 1; c <= 12; ++c) cell_pass(r, c);
    } else {
      for (int r = 1; r <= 12; ++r)
        for (int c = 1; c <= 12; ++c) cell_pass(r, c);
    }
    std::vector<float> out;
    for (int r = 1; r <= 12; ++r)
      for (int c = 1; c <= 12; ++c)
        for (int k = 0; k <= 10; ++k)
          for (float*** s : {model->velocity_stack, model->flux_stack, model->weight_stack})
            out.push_back(s[r][c][k]);
    model->FreeMemory();
    return out;
  };
  const std::vector<float> serial = run(false);
  // Compared exactly and not within a tolerance: a cell's result must not depend on the order in
  // which the threads reach the cells.
  EXPECT_EQ(run(true), serial);
  float moving = 0;
  for (float v : serial) moving = std::max(moving, v);
  // Two runs that are zero throughout would be equal as well, so at least one positive value is
  // required.
  EXPECT_GT(moving, 0);
}

}  // namespace
