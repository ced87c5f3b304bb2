// The spline object alone: one-dimensional natural splines, the spline raster and its
// window, and the two passes over small meshes.
#include "meteo/splines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "tests/support/diag_capture.h"
#include "tests/support/test_grid.h"

namespace {

constexpr float nodata = -9999.f;

// A mesh of rows x cols nodes at x = x0 + dx (j - 1), y = y0 + dy (rows - i) and a model
// raster of one row whose cells sit at the given centres, all inside the mask unless
// masked out.
struct MeshOnCells {
  MeshOnCells(int rows, int cols, double x0_in, double y0_in, double dx_in, double dy_in,
              std::vector<std::pair<float, float>> centres)
      : mesh_x(rows, cols),
        mesh_y(rows, cols),
        values(rows, cols),
        second(rows, cols),
        cell_x(1, static_cast<int>(centres.size())),
        cell_y(1, static_cast<int>(centres.size())),
        mask(1, static_cast<int>(centres.size()), 1.f),
        grid(1, static_cast<int>(centres.size())),
        x0(x0_in),
        y0(y0_in),
        dx(dx_in),
        dy(dy_in) {
    for (int i = 1; i <= rows; ++i)
      for (int j = 1; j <= cols; ++j) {
        mesh_x.at(i, j) = static_cast<float>(x0 + dx * (j - 1));
        mesh_y.at(i, j) = static_cast<float>(y0 + dy * (rows - i));
      }
    for (std::size_t k = 0; k < centres.size(); ++k) {
      cell_x.at(1, static_cast<int>(k) + 1) = centres[k].first;
      cell_y.at(1, static_cast<int>(k) + 1) = centres[k].second;
    }
  }
  std::unique_ptr<TSplines> Make(double cellsize = 1) {
    return std::make_unique<TSplines>(capture.Diag(), "test", mesh_x, mesh_y, cell_x, cell_y,
                                      mesh_x.rows, x0, y0, dx, dy, -9999, 0, 0, cellsize,
                                      mesh_x.cols, 1, cell_x.cols, nodata, 0, 1, mask);
  }
  // Node values from a function of the node's coordinates.
  template <class F>
  void SetValues(F f) {
    for (int i = 1; i <= values.rows; ++i)
      for (int j = 1; j <= values.cols; ++j) values.at(i, j) = f(mesh_x.at(i, j), mesh_y.at(i, j));
  }
  // Both passes; the cells of the grid.
  std::vector<float> Interpolate(TSplines& s) {
    s.ColumnSplines(values, second);
    s.InterpolateGrid(values, second, grid);
    return GridCells(grid, 1, grid.cols);
  }
  DiagCapture capture;
  TestGrid mesh_x, mesh_y, values, second, cell_x, cell_y, mask, grid;
  double x0, y0, dx, dy;
};

// A 2 x 2 mesh, only there to reach the one-dimensional operations.
std::unique_ptr<TSplines> AnySplines(MeshOnCells& m) {
  return m.Make();
}

float Bilinear(float x, float y) {
  return 2.f + 0.5f * x - 0.25f * y + 0.125f * x * y;
}

}  // namespace

// -- one-dimensional splines --

TEST(SplineKernel, NaturalSplineSecondDerivatives) {
  MeshOnCells m(2, 2, 0, 0, 1, 1, {{0.5f, 0.5f}});
  auto s = AnySplines(m);
  const float e[] = {1.f, std::exp(1.f), std::exp(2.f), std::exp(3.f)};
  struct Case {
    const char* name;
    std::vector<double> x;
    std::vector<float> y;
    std::vector<double> expect;
    double tolerance;
  };
  const Case cases[] = {
      {"hat", {0, 1, 2}, {0, 1, 0}, {0, -3, 0}, 1e-12},  // by hand: 4 M = 6 (-1 - 1)
      {"hat over decreasing abscissae", {2, 1, 0}, {0, 1, 0}, {0, -3, 0}, 1e-12},
      // Burden and Faires, section 3.5: e^x at 0..3, M = 2 c = 1.51370, 11.66013
      {"exponential", {0, 1, 2, 3}, {e[0], e[1], e[2], e[3]}, {0, 1.51370, 11.66013, 0}, 1e-4},
      {"two points", {0, 2}, {1, 5}, {0, 0}, 0},
      {"one point", {3}, {7}, {0}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<double> x = {0};
    x.insert(x.end(), k.x.begin(), k.x.end());
    std::vector<float> y = {0};
    y.insert(y.end(), k.y.begin(), k.y.end());
    std::vector<double> second(x.size(), 99);
    s->Spline1D(x.data(), y.data(), 1, static_cast<std::int64_t>(k.x.size()), second.data());
    for (std::size_t i = 0; i < k.expect.size(); ++i)
      EXPECT_NEAR(second[i + 1], k.expect[i], k.tolerance) << "node " << i + 1;
  }
}

TEST(SplineKernel, EvaluationCarriesItsBracketBothWays) {
  MeshOnCells m(2, 2, 0, 0, 1, 1, {{0.5f, 0.5f}});
  auto s = AnySplines(m);
  const double hat_x[] = {0, 0, 1, 2}, hat_second[] = {0, 0, -3, 0};
  const float hat_y[] = {0, 0, 1, 0};
  const float e[] = {0, 1.f, std::exp(1.f), std::exp(2.f), std::exp(3.f)};
  const double e_x[] = {0, 0, 1, 2, 3}, e_second[] = {0, 0, 1.51370, 11.66013, 0};
  const double line_x[] = {0, 0, 2}, line_second[] = {0, 0, 0};
  const float line_y[] = {0, 1, 5};
  const float gap_y[] = {0, 0, nodata, 0};
  struct Case {
    const char* name;
    const double* x;
    const float* y;
    const double* second;
    std::int64_t n;
    std::vector<double> points;  // evaluated in this order with one bracket
    std::vector<float> expect;
  };
  const Case cases[] = {
      // By hand: A = B = 0.5, 0.5 + (-0.375)(-3) / 6 = 0.6875.
      {"hat forward", hat_x, hat_y, hat_second, 3, {0.5, 1.5}, {0.6875f, 0.6875f}},
      {"hat backward", hat_x, hat_y, hat_second, 3, {1.5, 0.5}, {0.6875f, 0.6875f}},
      {"nodes give their values, the last none",
       hat_x,
       hat_y,
       hat_second,
       3,
       {0, 1, 2},
       {0, 1, nodata}},
      {"no extrapolation", hat_x, hat_y, hat_second, 3, {-0.5, 2.5}, {nodata, nodata}},
      {"entering from below", hat_x, hat_y, hat_second, 3, {-1, 0.5}, {nodata, 0.6875f}},
      // Burden and Faires, section 3.5: S(0.5) = 1.76454.
      {"exponential", e_x, e, e_second, 4, {0.5}, {1.76454f}},
      {"two points make a line", line_x, line_y, line_second, 2, {0.5, 1.5}, {2, 4}},
      {"a missing ordinate in the bracket",
       hat_x,
       gap_y,
       hat_second,
       3,
       {0.5, 1.5},
       {nodata, nodata}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::int64_t lo = 1, hi = 1;
    for (std::size_t p = 0; p < k.points.size(); ++p) {
      float out = 0;
      s->Evaluate1D(k.x, k.y, lo, hi, k.second, k.points[p], -9999, nodata, k.n, out);
      EXPECT_NEAR(out, k.expect[p], 2e-5) << "at " << k.points[p];
    }
  }
}

TEST(SplineKernel, EqualAbscissaeInABracketAreFatal82) {
  MeshOnCells m(2, 2, 0, 0, 1, 1, {{0.5f, 0.5f}});
  auto s = AnySplines(m);
  const double x[] = {0, 1, 1, 2}, second[] = {0, 0, 0, 0};
  const float y[] = {0, 1, 2, 3};
  // Ordered abscissae bracket every number; a point that is none keeps the bracket at
  // the two equal nodes.
  std::int64_t lo = 1, hi = 1;
  float out = 0;
  testing::internal::CaptureStdout();
  ExpectFatal(spline_err::equal_abscissae, "for the 1-D-Splineevaluation are the same!", [&] {
    s->Evaluate1D(x, y, lo, hi, second, std::numeric_limits<double>::quiet_NaN(), -9999, nodata, 3,
                  out);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The two input coordinates 1 (index 1) \nand 1 (index 2) for the "
            "1-D-Splineevaluation are the same!\n");
}

// -- the spline raster --

TEST(SplineGrid, RasterCellOfAPointTruncatesTowardZero) {
  MeshOnCells m(2, 2, 0, 0, 4, 3, {{1, 1}});
  auto s = m.Make();
  EXPECT_EQ(s->raster_rows, 4);
  EXPECT_EQ(s->raster_cols, 5);
  struct Case {
    const char* name;
    double x, y;
    bool on;
    std::int64_t k, l;
  };
  const Case cases[] = {
      {"south-west node", 0, 0, true, 4, 1},
      {"nearest row, column at or west", 2.9, 1.6, true, 2, 3},
      {"west by less than h", -0.99, 2, true, 2, 1},
      {"a whole h west", -1, 2, false, 0, 0},
      {"1.49 h south", 1, -1.49, true, 4, 2},
      {"1.5 h south", 1, -1.5, false, 0, 0},
      {"far beyond any index", 1e12, 1, false, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::int64_t row = 0, col = 0;
    EXPECT_EQ(s->RasterCell(k.x, k.y, row, col), k.on);
    if (k.on) {
      EXPECT_EQ(row, k.k);
      EXPECT_EQ(col, k.l);
    }
  }
}

TEST(SplineGrid, TwoByTwoMeshIsBilinearInsideAndNodataOutside) {
  // Nodes at x = 0, 4 and y = 0, 3; the spline raster has spacing 1.
  MeshOnCells m(
      2, 2, 0, 0, 4, 3,
      {{1, 1}, {2.5f, 1.5f}, {-0.5f, -1.4f}, {-1, 0}, {0, -1.5f}, {4, 1}, {1, 3}, {3, 2}});
  m.mask.at(1, 8) = nodata;
  m.SetValues(Bilinear);
  auto s = m.Make();
  const std::vector<float> grid = m.Interpolate(*s);
  const float expect[] = {
      Bilinear(1, 1), Bilinear(2, 1),  // the raster point west of and nearest to the centre
      Bilinear(0, 0),                  // half a cell west and 1.4 cells south: the south-west node
      nodata,                          // a whole cell west
      nodata,                          // 1.5 cells south
      nodata,                          // on the eastern mesh column
      nodata,                          // on the northern mesh row
      nodata,                          // outside the mask
  };
  for (std::size_t k = 0; k < grid.size(); ++k) EXPECT_NEAR(grid[k], expect[k], 1e-5) << k;
}

TEST(SplineGrid, MeshesWithoutASplineDirectionGiveNodata) {
  struct Case {
    const char* name;
    int rows, cols;
  };
  const Case cases[] = {{"one mesh row", 1, 3}, {"one mesh column", 3, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeshOnCells m(k.rows, k.cols, 0, 0, 2, 2, {{0, 0}, {1, 1}, {2, 1}, {1, 2}});
    m.SetValues(Bilinear);
    auto s = m.Make();
    for (float v : m.Interpolate(*s)) EXPECT_EQ(v, nodata);
  }
}

TEST(SplineGrid, MissingNodeSplitsItsColumn) {
  // Column 1 of a 4 x 2 mesh loses its second node (y = 4): rows between y = 2 and 6 have
  // no value there, so the row pass between the columns has none either.
  MeshOnCells m(4, 2, 0, 0, 4, 2, {{1, 1}, {1, 3}, {1, 5}});
  m.SetValues(Bilinear);
  m.values.at(2, 1) = -9999;
  auto s = m.Make();
  const std::vector<float> grid = m.Interpolate(*s);
  EXPECT_NEAR(grid[0], Bilinear(1, 1), 1e-5) << "south of the gap";
  EXPECT_EQ(grid[1], nodata) << "between the nodes around the gap";
  EXPECT_EQ(grid[2], nodata) << "north of the gap";
  EXPECT_EQ(m.second.at(2, 1), nodata);
}

TEST(SplineGrid, NoCellOnTheRasterLeavesAnEmptyWindow) {
  MeshOnCells m(2, 2, 0, 0, 4, 3, {{100, 100}, {1, 1}});
  m.mask.at(1, 2) = nodata;
  m.SetValues(Bilinear);
  auto s = m.Make();
  EXPECT_TRUE(s->empty_window);
  for (float v : m.Interpolate(*s)) EXPECT_EQ(v, nodata);
}

TEST(SplineGrid, TwoNodesOfAColumnAtOneHeightAreFatal70) {
  MeshOnCells m(3, 2, 0, 0, 4, 3, {{1, 1}});
  m.mesh_y.at(2, 2) = m.mesh_y.at(3, 2);
  ExpectFatal(spline_err::mesh, "nodes 2 and 3 of mesh column 2 of test lie at the same y",
              [&] { m.Make(); });
}
