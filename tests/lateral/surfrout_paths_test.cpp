// Surface routing flow paths: flow type, slope and aspect, the shares of the outflow, and
// the plan curvature of the terrain.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/lateral/surfrout_fixture.h"

namespace {

constexpr double pi = 3.14159265358979;
constexpr float cell = 10;  // [m]

// A plane falling by `fall` [m/m] towards the aspect [deg]; x east, y north (row 1 north).
std::function<float(int, int)> Plane(double aspect, double fall) {
  return [=](int r, int c) {
    const double x = c * cell, y = -r * cell, a = aspect * pi / 180;
    return static_cast<float>(100 - fall * (x * std::sin(a) + y * std::cos(a)));
  };
}

class SurfacePaths : public SurfaceOnTinyGrid {
 public:
  std::unique_ptr<surfaceroutingclass> m;
  // 5 x 5 cells of one zone with the given terrain; the cell under test is (3, 3).
  void Make(const std::function<float(int, int)>& z, int method = 1) {
    MakeRaster(5, 5, z, cell);
    section.method = method;
    m = BuildOk();
    ASSERT_TRUE(m);
  }
  void TearDown() override {
    if (m) m->FreeMemory();
    m.reset();
    SurfaceOnTinyGrid::TearDown();
  }
  void SetElevation(int r, int c, float z) { Grid("[elevation_model]")[r][c] = z; }
};

TEST_F(SurfacePaths, SlopeAspectAndFlowTypeTable) {
  struct path_case {
    const char* name;
    std::function<float(int, int)> terrain;
    std::function<void(SurfacePaths&)> change;  // after the build
    int method, row, col;
    int type;
    double aspect;
    double slope;  // NAN: only "not 0"
  };
  const auto flat = [](int, int) { return 100.f; };
  const auto none = [](SurfacePaths&) {};
  std::vector<path_case> cases;
  for (int d = 1; d <= 8; ++d)
    cases.push_back({"plane", Plane((d - 1) * 45.0, 0.1), none, 1, 3, 3, 2, (d - 1) * 45.0, NAN});
  const auto river = [](SurfacePaths& t) {
    t.Grid("river_depth")[3][3] = 1;
    t.Grid("river_width")[3][3] = 2;
  };
  cases.push_back({"river cell", Plane(90, 0.1), river, 1, 3, 3, 1, 0, 0});
  cases.push_back({"flat cell: central differences", flat, none, 1, 3, 3, 2, 0, 0});
  // Every neighbour 1 m higher: the diagonals (2, 4, 6, 8) tie for the largest gradient.
  cases.push_back({"pit", [](int r, int c) { return r == 3 && c == 3 ? 99.f : 100.f; }, none, 1, 3,
                   3, 2, 0, -1 / (1.414 * cell)});
  // North and south fall alike: only the south lies among directions 2 to 8.
  cases.push_back({"tie of north with south keeps north",
                   [](int r, int c) { return (r == 2 || r == 4) && c == 3 ? 99.f : 100.f; }, none,
                   1, 3, 3, 2, 0, 0.1});
  cases.push_back({"border cell on a plane", Plane(180, 0.1), none, 1, 1, 3, 3, 180, NAN});
  // Top row: east and west fall alike, the south rises; the missing north mirrors the south.
  cases.push_back({"border cell from substitute surfaces",
                   [](int r, int c) {
                     if (r == 1 && (c == 2 || c == 4)) return 99.f;
                     return r == 2 && c == 3 ? 101.f : 100.f;
                   },
                   none, 1, 1, 3, 3, 0, std::atan(0.1) * 180 / pi});
  // Flat ground; water stands on the northern neighbour.
  const auto wet_north = [](SurfacePaths& t) { t.m->water_depth[2][3] = 0.2f; };
  cases.push_back({"method 1 sees the ground", flat, wet_north, 1, 3, 3, 2, 0, 0});
  cases.push_back({"method 3 sees the water surface", flat, wet_north, 3, 3, 3, 2, 180, 0});
  cases.push_back({"method 4 sees the water surface", flat, wet_north, 4, 3, 3, 2, 180, 0});

  for (const path_case& k : cases) {
    SCOPED_TRACE(k.name + std::string(" aspect ") + std::to_string(k.aspect));
    Make(k.terrain, k.method);
    k.change(*this);
    double slope = -1, aspect = -1;
    int type = -1;
    m->SlopeAspectFlowType(k.row, k.col, slope, aspect, type);
    EXPECT_EQ(type, k.type);
    EXPECT_NEAR(aspect, k.aspect, 1e-9);
    if (std::isnan(k.slope))
      EXPECT_GT(slope, 0);
    else
      EXPECT_NEAR(slope, k.slope, 1e-6);
    m->FreeMemory();
    m.reset();
    raster.reset();
  }
}

// Shares of cell (3, 3) raised 1 m above its neighbours.
class SurfaceShares : public SurfacePaths {
 public:
  void Make(int method = 1) {
    SurfacePaths::Make([](int r, int c) { return r == 3 && c == 3 ? 101.f : 100.f; }, method);
  }
  std::vector<float> Shares() const {
    std::vector<float> w;
    for (int d = 1; d <= 8; ++d) w.push_back(m->weight_stack[3][3][d]);
    return w;
  }
};

TEST_F(SurfaceShares, SharesTable) {
  struct share_case {
    const char* name;
    int method;
    double aspect, curvature;
    std::function<void(SurfaceShares&)> change;
    std::vector<float> shares;  // directions 1..8
    int main, type_after;
  };
  const auto none = [](SurfaceShares&) {};
  // By hand: aspect 45 gives m = 1, p = q = sin 45 = 0.7071, N = 2.4142.
  // Aspect 22.5: m = cos 22.5 = 0.9239, towards 1 (the side it turns to) m cos 22.5 =
  // 0.8536, towards 3 m sin 22.5 = 0.3536; N = 2.1311.
  const std::vector<share_case> cases = {
      {"aspect 45", 1, 45, 0, none, {0.2929f, 0.4142f, 0.2929f, 0, 0, 0, 0, 0}, 2, 2},
      {"aspect 22.5", 1, 22.5, 0, none, {0.4005f, 0.4335f, 0.1659f, 0, 0, 0, 0, 0}, 2, 2},
      // Across the sector boundary the larger side share flips with the deviation.
      {"aspect 67.5", 1, 67.5, -0.5, none, {0, 0.4005f, 0.4335f, 0.1659f, 0, 0, 0, 0}, 3, 2},
      {"convex cell: main share only", 1, 22.5, 0.01, none, {0, 1, 0, 0, 0, 0, 0, 0}, 2, 2},
      {"method 2: one share", 2, 22.5, 0, none, {0, 1, 0, 0, 0, 0, 0, 0}, 2, 2},
      {"method 4: one share", 4, 350, 0, none, {1, 0, 0, 0, 0, 0, 0, 0}, 1, 2},
      {"uphill neighbour removed",
       1,
       45,
       0,
       [](SurfaceShares& t) { t.SetElevation(3, 4, 102); },
       {0.4142f, 0.5858f, 0, 0, 0, 0, 0, 0},
       2,
       2},
      // Aspect north, but the northern neighbours rise: the drops spread the water, the
      // diagonal ones divided by 1.4142: 1, 0.7071, 1, 0.7071, 1 over 4.4142.
      {"fall-back to the drops",
       1,
       0,
       0,
       [](SurfaceShares& t) {
         for (int c = 2; c <= 4; ++c) t.SetElevation(2, c, 102);
       },
       {0, 0, 0.2265f, 0.1602f, 0.2265f, 0.1602f, 0.2265f, 0},
       3,
       3},
      {"fall-back, one direction",
       2,
       0,
       0,
       [](SurfaceShares& t) {
         for (int c = 2; c <= 4; ++c) t.SetElevation(2, c, 102);
       },
       {0, 0, 1, 0, 0, 0, 0, 0},
       3,
       3},
  };
  for (const share_case& k : cases) {
    SCOPED_TRACE(k.name);
    Make(k.method);
    k.change(*this);
    m->plan_curvature[3][3] = static_cast<float>(k.curvature);
    int type = surfrout::interior_cell;
    m->DirectionWeights(3, 3, type, 0, 1.0, k.aspect);
    const std::vector<float> w = Shares();
    for (int d = 0; d < 8; ++d) EXPECT_NEAR(w[d], k.shares[d], 1e-4) << "direction " << d + 1;
    EXPECT_EQ(m->velocity_stack[3][3][surfrout::main_direction], k.main);
    EXPECT_EQ(type, k.type_after);
    EXPECT_FLOAT_EQ(m->velocity_stack[3][3][surfrout::surface_level], 101.f);
    EXPECT_EQ(m->weight_stack[3][3][surfrout::stable_count], 0.f);
    m->FreeMemory();
    m.reset();
    raster.reset();
  }
}

TEST_F(SurfaceShares, PitAndFlatCellAndRiverCellSendNothing) {
  for (float centre : {99.f, 100.f}) {
    SCOPED_TRACE(centre);
    SurfacePaths::Make([=](int r, int c) { return r == 3 && c == 3 ? centre : 100.f; });
    double slope = 0, aspect = 0;
    int type = 0;
    m->SlopeAspectFlowType(3, 3, slope, aspect, type);
    m->DirectionWeights(3, 3, type, 0, slope, aspect);
    EXPECT_EQ(Shares(), std::vector<float>(8, 0.f));
    EXPECT_EQ(m->velocity_stack[3][3][surfrout::main_direction], 0.f);
    m->FreeMemory();
    m.reset();
    raster.reset();
  }
  Make();
  int type = surfrout::river_cell;
  m->weight_stack[3][3][2] = 0.5f;  // a river cell's shares are left as they are
  m->DirectionWeights(3, 3, type, 0, 1, 45);
  EXPECT_EQ(m->weight_stack[3][3][2], 0.5f);
  EXPECT_EQ(m->velocity_stack[3][3][surfrout::surface_level], 0.f);
}

TEST_F(SurfaceShares, StableSharesAreCountedAfterInnerStepZero) {
  Make();
  int type = surfrout::interior_cell;
  m->DirectionWeights(3, 3, type, 0, 1, 45);
  EXPECT_EQ(m->weight_stack[3][3][surfrout::stable_count], 0.f);
  m->DirectionWeights(3, 3, type, 1, 1, 45);
  EXPECT_EQ(m->weight_stack[3][3][surfrout::stable_count], 8.f);
  // 45 -> 30 degrees: direction 2 moves 0.4142 -> 0.4226 (stable), 1 and 3 move more.
  m->DirectionWeights(3, 3, type, 2, 1, 30);
  EXPECT_EQ(m->weight_stack[3][3][surfrout::stable_count], 6.f);
}

// The share-weighted mean direction lies on the aspect's side of the main direction for
// every aspect (the side towards which the aspect deviates takes the larger side share).
TEST_F(SurfaceShares, MeanDirectionFollowsTheAspect) {
  Make();
  m->plan_curvature[3][3] = 0;
  for (int aspect = 0; aspect < 360; ++aspect) {
    SCOPED_TRACE(aspect);
    int type = surfrout::interior_cell;
    m->DirectionWeights(3, 3, type, 0, 1, aspect);
    double east = 0, north = 0;
    for (int d = 1; d <= 8; ++d) {
      const double a = (d - 1) * pi / 4;
      east += m->weight_stack[3][3][d] * std::sin(a);
      north += m->weight_stack[3][3][d] * std::cos(a);
    }
    const double mean = std::atan2(east, north) * 180 / pi;
    const int h = static_cast<int>(m->velocity_stack[3][3][surfrout::main_direction]);
    const auto off = [&](double angle) {  // signed deviation from the main direction [deg]
      return std::remainder(angle - (h - 1) * 45.0, 360.0);
    };
    const double of_aspect = off(aspect), of_mean = off(mean);
    if (std::fabs(of_aspect) < 1e-9)  // 0.017453 rad per degree: sin 45 and cos 45 differ
      EXPECT_NEAR(of_mean, 0, 1e-3);
    else
      EXPECT_GT(of_aspect * of_mean, 0) << "aspect " << of_aspect << ", mean " << of_mean;
  }
}

// z = a x^2 + b y^2 + c x y + p x + q y, x east and y north of the centre.
TEST_F(SurfacePaths, PlanCurvatureOfQuadraticSurfacesIsExact) {
  struct quadratic {
    double a, b, c, p, q;
  };
  const quadratic surfaces[] = {{0.001, 0, 0, 0.05, 0.02},
                                {0, -0.002, 0, 0.01, 0.1},
                                {0.0005, 0.001, 0.0008, -0.03, 0.04},
                                {-0.001, 0.0003, -0.0006, 0.02, -0.01}};
  for (const quadratic& s : surfaces) {
    SCOPED_TRACE(std::to_string(s.a) + " " + std::to_string(s.b) + " " + std::to_string(s.c));
    const auto z = [&](int r, int c) {
      const double x = (c - 4) * cell, y = (4 - r) * cell;
      return static_cast<float>(s.a * x * x + s.b * y * y + s.c * x * y + s.p * x + s.q * y);
    };
    MakeRaster(7, 7, z, cell);
    m = BuildOk();
    ASSERT_TRUE(m);
    for (int r = 2; r <= 6; ++r)
      for (int c = 2; c <= 6; ++c) {
        const double x = (c - 4) * cell, y = (4 - r) * cell;
        const double u = 2 * s.a * x + s.c * y + s.p, t = 2 * s.b * y + s.c * x + s.q;
        const double exact = 2 * (s.b * u * u + s.a * t * t - s.c * t * u) / (t * t + u * u);
        EXPECT_NEAR(m->plan_curvature[r][c], exact, 1e-4 * std::fabs(exact) + 1e-6)
            << r << "," << c;
      }
    // Border cells take the mean of their neighbours, those filled before them included.
    float** k = m->plan_curvature;
    EXPECT_FLOAT_EQ(k[1][1], k[2][2]);
    EXPECT_FLOAT_EQ(k[1][2], (k[1][1] + k[2][2] + k[2][3]) / 3);
    m->FreeMemory();
    m.reset();
    raster.reset();
  }
}

TEST_F(SurfacePaths, PlanCurvatureFillsTheWindowOfANodataElevation) {
  nodata = -1;  // a run nodata other than -9999
  MakeRaster(
      6, 6, [](int r, int c) { return r == 4 && c == 4 ? -1.f : 0.01f * r * c; }, cell);
  m = BuildOk();
  ASSERT_TRUE(m);
  float** k = m->plan_curvature;
  EXPECT_EQ(k[4][4], -1.f);  // no elevation: stays nodata
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 6; ++c)
      if (r != 4 || c != 4) {
        EXPECT_NE(k[r][c], -1.f) << r << "," << c;
      }
  // (3, 3) has the nodata cell in its window: filled, in row order, from the neighbours
  // that hold a value by then ((3, 4) and (4, 3) see the nodata cell too).
  const double mean = (k[2][2] + k[2][3] + k[2][4] + k[3][2] + k[4][2]) / 5;
  EXPECT_NEAR(k[3][3], mean, 1e-6);
}

}  // namespace
