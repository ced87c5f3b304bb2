// Methods 4 to 8: the nearest station, bilinear values between the corner stations of a
// mesh cell, and splines through a station mesh, with their fallback to IDW.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "meteo/meteoint.h"
#include "tests/meteo/meteo_run.h"
#include "tests/support/diag_capture.h"
#include "tests/support/test_grid.h"

namespace {

using namespace meteo_test;

constexpr float nodata = TinyRaster::nodata;
constexpr double spacing = 2000;  // of the station meshes [m], two cells

// A mesh of cols x rows stations from (x0, y0), `spacing` apart, turned by angle_deg about
// the origin and listed in a scrambled order.
std::vector<Station> MeshOf(int cols, int rows, double x0, double y0, double angle_deg = 0) {
  const double a = angle_deg * M_PI / 180, ca = std::cos(a), sa = std::sin(a);
  const int n = cols * rows;
  std::vector<Station> stations;
  for (int k = 0; k < n; ++k) {
    const int p = (7 * k + 3) % n;  // 7 is prime to every mesh size used here
    const double x = x0 + spacing * (p % cols), y = y0 + spacing * (p / cols);
    // Whole metres: the station files keep six digits.
    stations.push_back({500, std::round(x * ca - y * sa), std::round(x * sa + y * ca)});
  }
  return stations;
}

std::vector<double> ValuesAt(const std::vector<Station>& stations,
                             const std::function<double(double, double)>& f) {
  std::vector<double> values;
  for (const Station& s : stations) values.push_back(f(s.x, s.y));
  return values;
}

double Plane(double x, double y) {
  return 10 + 0.002 * x - 0.001 * y;
}
double Saddle(double x, double y) {
  return 10 + 0.002 * x - 0.001 * y + 1e-7 * x * y;
}

// Cells 1000 m apart from (offset, offset), row 1 northern; elevation 1000 m + 10 m per
// column. nodata: the run's nodata value.
struct MeshRun {
  MeshRun(int rows_in, int cols_in, float offset_in = 0, float nodata = TinyRaster::nodata)
      : rows(rows_in),
        cols(cols_in),
        offset(offset_in),
        run(rows_in, cols_in, std::vector<float>(rows_in * cols_in, 1.f), nodata) {
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) run.Place(r, c, X(c), Y(r), 1000.f + 10.f * c);
  }
  float X(int c) const { return offset + 1000.f * (c - 1); }
  float Y(int r) const { return offset + 1000.f * (rows - r); }
  float Z(int r, int c) { return run.raster.Grid("[elevation_model]")[r][c]; }
  // One record of the stations with these values, as file `name`.
  std::string Write(const std::vector<Station>& stations, const std::vector<double>& values,
                    const std::string& name = "stations.txt") {
    return run.WriteStations(stations, {{2001, 1, 1, 0, values}}, 0, name);
  }
  std::unique_ptr<meteointerpol> Stepped(SectionValues v) {
    auto m = run.Make(v);
    run.Step(*m);
    return m;
  }
  int rows, cols;
  float offset;
  MeteoRun run;
};

// The IDW of file f at cell (r, c), as the fallback computes it.
float Idw(meteointerpol& m, int f, int r, int c) {
  std::vector<double> scratch(static_cast<std::size_t>(m.station_count[f]) + 1);
  const float x = m.cell_x_rot[r][c], y = m.cell_y_rot[r][c];
  return m.anisotropy_ratio < 1 ? m.AnisotropicIdwValue(f, scratch.data(), x, y)
                                : m.IdwValue(f, scratch.data(), x, y);
}

float Point(meteointerpol& m, float x, float y, float z) {
  std::vector<double> scratch(static_cast<std::size_t>(m.station_count[0]) + 1);
  return m.PointValue(scratch.data(), x, y, z);
}

}  // namespace

// -- nearest station --

TEST(MeteoMeshStep, ThiessenTakesTheLastOfEquallyNearStations) {
  MeteoRun run(1, 3, {1, 1, 1});
  run.Place(1, 1, 1, 0);     // as near to station 1 as to station 2
  run.Place(1, 2, 0.2f, 4);  // nearest to station 3, which has no value
  run.Place(1, 3, 9, 9);
  SectionValues v;
  v.method = "4";
  v.station_line = run.WriteStations({{0, 0, 0}, {0, 2, 0}, {0, 1, 5}, {0, 9, 9}},
                                     {{2001, 1, 1, 0, {1, 2, 99999, 4}}});
  auto m = run.Make(v);
  run.Step(*m);
  const float expect[] = {2, 1, 4};
  for (int c = 1; c <= 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(m->result_grid[1][c], expect[c - 1]);
    EXPECT_EQ(Point(*m, run.raster.Grid("CoordX")[1][c], run.raster.Grid("CoordY")[1][c], 0),
              expect[c - 1]);
  }
}

// -- bilinear --

TEST(MeteoMeshStep, BilinearIsExactInsideTheMeshAndIdwOutside) {
  // Stations at 1000, 3000, 5000 m both ways; cells from 0 to 6000 m.
  MeshRun g(7, 7);
  g.run.Place(1, 1, 1400, 1300);  // north-east of the station at (1000, 1000)
  const std::vector<Station> stations = MeshOf(3, 3, 1000, 1000);
  SectionValues v;
  v.method = "5";
  v.station_line = g.Write(stations, ValuesAt(stations, Saddle));
  auto m = g.Stepped(v);

  auto station_at = [&](double x, double y) {
    for (std::size_t k = 0; k < stations.size(); ++k)
      if (stations[k].x == x && stations[k].y == y) return static_cast<int>(k) + 1;
    return 0;
  };
  EXPECT_EQ(m->LookupStation(3, 1, 1), station_at(1000, 1000)) << "lower left";
  EXPECT_EQ(m->LookupStation(2, 1, 1), station_at(1000, 3000)) << "upper left";
  EXPECT_EQ(m->LookupStation(1, 1, 1), station_at(3000, 3000)) << "upper right";
  EXPECT_EQ(m->LookupStation(4, 1, 1), station_at(3000, 1000)) << "lower right";
  EXPECT_NEAR(m->result_grid[1][1], Saddle(1400, 1300), 1e-4);

  for (int r = 2; r <= g.rows; ++r) {
    for (int c = 1; c <= g.cols; ++c) {
      SCOPED_TRACE(::testing::Message() << "cell " << r << "," << c);
      const float x = g.X(c), y = g.Y(r);
      // Cells on the eastern column or northern row of the mesh have no station beyond.
      const bool inside = x >= 1000 && x < 5000 && y >= 1000 && y < 5000;
      const float expect = inside ? static_cast<float>(Saddle(x, y)) : Idw(*m, 0, r, c);
      EXPECT_NEAR(m->result_grid[r][c], expect, 1e-4);
      EXPECT_NEAR(Point(*m, x, y, 0), m->result_grid[r][c], 1e-5);
    }
  }
}

TEST(MeteoMeshStep, TwoFileBilinearAddsElevationTimesTheSecondFile) {
  MeshRun g(7, 7);
  g.run.raster.Grid("[elevation_model]")[4][4] = 1000;  // on the station at (3000, 3000)
  const std::vector<Station> stations = MeshOf(3, 3, 1000, 1000);
  std::vector<double> sea_level = ValuesAt(stations, Plane);
  for (std::size_t k = 0; k < stations.size(); ++k)
    if (stations[k].x == 3000 && stations[k].y == 3000) sea_level[k] = 2.0;
  std::vector<double> gradient(stations.size(), 0.005);
  // File 0 loses the station at (1000, 1000): its cell falls back to IDW in file 0 only.
  for (std::size_t k = 0; k < stations.size(); ++k)
    if (stations[k].x == 1000 && stations[k].y == 1000) sea_level[k] = 99999;
  gradient[0] = 0.004;
  SectionValues v;
  v.method = "6";
  v.station_line =
      g.Write(stations, sea_level) + "\n" + g.Write(stations, gradient, "gradient.txt");
  auto m = g.Stepped(v);

  EXPECT_NEAR(m->result_grid[4][4], 7.0, 1e-5) << "2.0 + 1000 m x 0.005";
  EXPECT_NEAR(Point(*m, 3000, 3000, 0), 7.0, 1e-5);
  // (2000, 2000) lies in the mesh cell whose lower-left corner is missing in file 0.
  std::vector<double> scratch(stations.size() + 1);
  const float bilinear_gradient = m->BilinearValue(1, 5, 3, scratch.data(), 2000, 2000);
  EXPECT_NE(bilinear_gradient, Idw(*m, 1, 5, 3)) << "file 1 still bilinear";
  EXPECT_NEAR(m->result_grid[5][3], Idw(*m, 0, 5, 3) + g.Z(5, 3) * bilinear_gradient, 1e-5);
}

// -- spline mesh --

TEST(MeteoMeshSection, StationsListedInAnyOrderFormColumnsNorthToSouth) {
  MeshRun g(3, 3);
  const std::vector<Station> stations = MeshOf(4, 3, 0, 0);
  SectionValues v;
  v.method = "7";
  v.station_line = g.Write(stations, ValuesAt(stations, Plane));
  auto m = g.run.Make(v);
  ASSERT_EQ(m->mesh_rows, 3);
  ASSERT_EQ(m->mesh_columns, 4);
  for (int j = 1; j <= 4; ++j) {
    for (int i = 1; i <= 3; ++i) {
      SCOPED_TRACE(::testing::Message() << "node " << i << "," << j);
      const Station& s = stations[static_cast<std::size_t>(m->mesh_station[i][j]) - 1];
      EXPECT_EQ(s.x, spacing * (j - 1));
      EXPECT_EQ(s.y, spacing * (3 - i));
      EXPECT_EQ(m->mesh_x[i][j], s.x);
      EXPECT_EQ(m->mesh_y[i][j], s.y);
    }
  }
}

TEST(MeteoMeshSection, ColumnsOfUnequalLengthAreFatal70) {
  MeshRun g(3, 3);
  const std::vector<Station> stations = {
      {0, 0, 0}, {0, 0, 10}, {0, 0, 20}, {0, 10, 0}, {0, 10, 10}};
  SectionValues v;
  v.method = "7";
  v.station_line = g.Write(stations, {1, 2, 3, 4, 5});
  ExpectFatal(spline_err::mesh,
              "Error converting the station coordinates into a grid:\nThe actual version of "
              "Pylor-Zelk accepts only station meshs",
              [&] { g.run.Make(v); });
  EXPECT_EQ(g.run.raster.object().FindGrid("temperature"), 0) << "nothing left registered";
}

TEST(MeteoMeshStep, SplinesReproduceAPlaneInsideTheMeshAndIdwOutside) {
  // 4 x 3 stations at 1000..7000 m east and 1000..5000 m north; cells 0..8000 m, 0..6000 m.
  MeshRun g(7, 9);
  g.run.raster.zone_grid()[4][4] = nodata;  // outside the zone grid, inside the mesh
  const std::vector<Station> stations = MeshOf(4, 3, 1000, 1000);
  SectionValues v;
  v.method = "7";
  v.station_line = g.Write(stations, ValuesAt(stations, Plane));
  auto m = g.Stepped(v);
  EXPECT_EQ(m->result_grid[4][4], nodata);
  for (int r = 1; r <= g.rows; ++r) {
    for (int c = 1; c <= g.cols; ++c) {
      if (r == 4 && c == 4) continue;
      SCOPED_TRACE(::testing::Message() << "cell " << r << "," << c);
      const float x = g.X(c), y = g.Y(r);
      // The splines give nothing on the last node of a column or row; the cells of the
      // row south of the mesh take its southern raster row.
      const bool inside = x >= 1000 && x < 7000 && y < 5000;
      EXPECT_NEAR(m->result_grid[r][c], inside ? Plane(x, std::max(y, 1000.f)) : Idw(*m, 0, r, c),
                  1e-4);
    }
  }
  // A point takes the station nearest to its cell's centre: (3000, 3000) for (3300, 3200).
  EXPECT_NEAR(Point(*m, 3300, 3200, 0), Plane(3000, 3000), 1e-5);
}

TEST(MeteoMeshStep, SplinesReproduceAPlaneWhereverTheCellsLie) {
  // Cells whose coordinates read below the run's nodata are cells all the same.
  struct Case {
    const char* name;
    float offset, nodata;
  };
  const Case cases[] = {{"projected coordinates near -60000", -60000, TinyRaster::nodata},
                        {"a positive nodata above every coordinate", 0, 1e6f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeshRun g(7, 9, k.offset, k.nodata);
    const std::vector<Station> stations = MeshOf(4, 3, k.offset + 1000, k.offset + 1000);
    SectionValues v;
    v.method = "7";
    v.station_line = g.Write(stations, ValuesAt(stations, Plane));
    auto m = g.Stepped(v);
    for (int r = 1; r <= g.rows; ++r) {
      for (int c = 1; c <= g.cols; ++c) {
        SCOPED_TRACE(::testing::Message() << "cell " << r << "," << c);
        const float x = g.X(c), y = g.Y(r);
        const bool inside = x >= k.offset + 1000 && x < k.offset + 7000 && y < k.offset + 5000;
        EXPECT_NEAR(m->result_grid[r][c],
                    inside ? Plane(x, std::max(y, k.offset + 1000)) : Idw(*m, 0, r, c), 1e-3);
      }
    }
    EXPECT_EQ(g.run.capture.ConsoleText().find("gave no cell a value"), std::string::npos);
  }
}

TEST(MeteoMeshStep, MissingNodeFallsBackAroundItsGapWhateverTheInputNodata) {
  MeshRun g(7, 9);
  const std::vector<Station> stations = MeshOf(4, 3, 1000, 1000);
  std::vector<double> values = ValuesAt(stations, Plane);
  for (std::size_t k = 0; k < stations.size(); ++k)
    if (stations[k].x == 3000 && stations[k].y == 3000) values[k] = 5000;  // above nodata 999
  SectionValues v;
  v.method = "7";
  v.nodata = "999";
  v.station_line = g.Write(stations, values);
  auto m = g.Stepped(v);
  int splined = 0;
  for (int r = 1; r <= g.rows; ++r) {
    for (int c = 1; c <= g.cols; ++c) {
      SCOPED_TRACE(::testing::Message() << "cell " << r << "," << c);
      const float x = g.X(c), y = g.Y(r), value = m->result_grid[r][c];
      const bool is_idw = std::fabs(value - Idw(*m, 0, r, c)) < 1e-4;
      if (!is_idw) {
        EXPECT_NEAR(value, Plane(x, std::max(y, 1000.f)), 1e-4);
        ++splined;
      }
    }
  }
  // Column 2 keeps one valid node on each side of the gap, so it has no value on any
  // raster row, and the cells it brackets fall back.
  EXPECT_NE(m->result_grid[4][3], static_cast<float>(Plane(2000, 3000)));
  EXPECT_NEAR(m->result_grid[4][3], Idw(*m, 0, 4, 3), 1e-4);
  EXPECT_GT(splined, 4) << "the cells between columns 3 and 4 keep their splines";
}

TEST(MeteoMeshStep, MeshOfOneRowGivesIdwEverywhere) {
  MeshRun g(3, 7);
  const std::vector<Station> stations = MeshOf(4, 1, 0, 1000);
  SectionValues v;
  v.method = "7";
  v.station_line = g.Write(stations, ValuesAt(stations, Plane));
  auto m = g.Stepped(v);
  EXPECT_EQ(m->mesh_rows, 1);
  for (int r = 1; r <= g.rows; ++r)
    for (int c = 1; c <= g.cols; ++c)
      EXPECT_NEAR(m->result_grid[r][c], Idw(*m, 0, r, c), 1e-5) << r << "," << c;
  g.run.Step(*m);
  const std::string text = g.run.capture.ConsoleText();
  const std::string warning = "temperature: the station mesh of " + g.run.dir.Path("stations.txt") +
                              " gave no cell a value";
  ASSERT_NE(text.find(warning), std::string::npos);
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "once per file";
}

TEST(MeteoMeshStep, StationsWithoutRightHandNeighboursRunAsIdwAndSaySo) {
  // Each station's only neighbour to the right lies steeper than 45 degrees: no mesh
  // spacing, so no cell finds its corners.
  const std::vector<Station> stations = {{500, 0, 0}, {500, 1000, 2000}, {500, 2000, 4000}};
  for (const char* method : {"5", "6"}) {
    SCOPED_TRACE(method);
    MeshRun h(5, 5);
    SectionValues v;
    v.method = method;
    v.station_line = h.Write(stations, {1, 2, 3});
    if (v.method == "6") v.station_line += "\n" + h.Write(stations, {0, 0, 0}, "gradient.txt");
    auto m = h.Stepped(v);
    EXPECT_EQ(m->avg_dx, -9999);
    EXPECT_NEAR(m->result_grid[2][2], Idw(*m, 0, 2, 2), 1e-5);
    const std::string text = h.run.capture.ConsoleText();
    EXPECT_NE(text.find("temperature: the station mesh of " + h.run.dir.Path("stations.txt")),
              std::string::npos);
    EXPECT_EQ(text.find("gradient.txt gave no cell") != std::string::npos, v.method == "6");
  }
}

TEST(MeteoMeshStep, TiltedMeshIsSplinedInItsOwnFrame) {
  MeshRun g(9, 9);
  const std::vector<Station> stations = MeshOf(4, 3, 2500, -1000, 30);
  SectionValues v;
  v.method = "7";
  v.station_line = g.Write(stations, ValuesAt(stations, Plane));
  auto m = g.Stepped(v);
  EXPECT_NEAR(m->anisotropy_slope, 30 * M_PI / 180, 1e-3);
  ASSERT_EQ(m->mesh_rows, 3);
  ASSERT_EQ(m->mesh_columns, 4);
  // A cell takes the spline at its raster point, which lies in the turned frame.
  const TSplines& s = *m->splines;
  const double turn = m->anisotropy_slope;
  int splined = 0;
  for (int r = 1; r <= g.rows; ++r) {
    for (int c = 1; c <= g.cols; ++c) {
      SCOPED_TRACE(::testing::Message() << "cell " << r << "," << c);
      const float value = m->result_grid[r][c];
      if (std::fabs(value - Idw(*m, 0, r, c)) < 1e-4) continue;
      std::int64_t k = 0, l = 0;
      ASSERT_TRUE(s.RasterCell(m->cell_x_rot[r][c], m->cell_y_rot[r][c], k, l));
      const double xr = s.min_x + static_cast<double>(l - 1) * s.h;
      const double yr = s.min_y + static_cast<double>(s.raster_rows - k) * s.h;
      const double x = xr * std::cos(turn) - yr * std::sin(turn);
      const double y = xr * std::sin(turn) + yr * std::cos(turn);
      // The node coordinates are rounded to metres, so the mesh is not quite regular.
      EXPECT_NEAR(value, Plane(x, y), 5e-3);
      ++splined;
    }
  }
  EXPECT_GT(splined, 10);
}

TEST(MeteoMeshStep, TwoFileSplinesFallBackPerFile) {
  MeshRun g(7, 9);
  const std::vector<Station> stations = MeshOf(4, 3, 1000, 1000);
  std::vector<double> gradient(stations.size(), 0.005);
  for (std::size_t k = 0; k < stations.size(); ++k)
    if (stations[k].x == 3000 && stations[k].y == 3000) gradient[k] = 99999;
  SectionValues v;
  v.method = "8";
  v.station_line = g.Write(stations, ValuesAt(stations, Plane)) + "\n" +
                   g.Write(stations, gradient, "gradient.txt");
  auto m = g.Stepped(v);
  for (int r = 1; r <= g.rows; ++r) {
    for (int c = 1; c <= g.cols; ++c) {
      SCOPED_TRACE(::testing::Message() << "cell " << r << "," << c);
      const float x = g.X(c), y = g.Y(r);
      const bool inside = x >= 1000 && x < 7000 && y < 5000;
      // The gradient file is 0.005 wherever it has a value, spline or IDW alike.
      const double sea_level = inside ? Plane(x, std::max(y, 1000.f)) : Idw(*m, 0, r, c);
      EXPECT_NEAR(m->result_grid[r][c], sea_level + g.Z(r, c) * 0.005, 1e-4);
    }
  }
  EXPECT_NEAR(Point(*m, 3300, 3200, 0), Plane(3000, 3000), 1e-5) << "the nearest station";
}

TEST(MeteoMeshStep, SameGridsOnOneAndFourThreads) {
  constexpr int rows = 40, cols = 48;
  for (const char* method : {"5", "6", "7", "8"}) {
    SCOPED_TRACE(method);
    MeshRun g(rows, cols);
    const std::vector<Station> stations = MeshOf(6, 5, 3000, 2000, 20);
    unsigned seed = 777;
    const std::vector<double> values = ValuesAt(stations, [&seed](double, double) {
      seed = seed * 1103515245u + 12345u;
      return 0.001 * ((seed >> 8) % 10000);
    });
    SectionValues v;
    v.method = method;
    v.station_line = g.Write(stations, values);
    if (v.method == "6" || v.method == "8")
      v.station_line +=
          "\n" +
          g.Write(stations, std::vector<double>(values.rbegin(), values.rend()), "second.txt");
    auto m = g.run.Make(v);
    std::vector<std::vector<float>> grids;
    const int before = omp_get_max_threads();
    for (int threads : {1, 4}) {
      omp_set_num_threads(threads);
      omp_set_schedule(omp_sched_dynamic, 1);
      g.run.Step(*m);
      grids.push_back(GridCells(m->result_grid, rows, cols));
    }
    omp_set_num_threads(before);
    EXPECT_EQ(grids[0], grids[1]);
  }
}

// -- equal station values --

// Methods with an elevation or regression term keep it when every station reads the
// same: a record of equal values and the same record with one station 0.1 higher give
// grids no further apart than that 0.1, and a record gives the same grid on the first
// step as later.
TEST(MeteoEqualValues, ElevationTermsStayOnEqualRecords) {
  struct Case {
    const char* name;
    int method;
    float expect_4_4;  // cell (4, 4): x = y = 3000 m on a station, z = 1040 m
  };
  const Case cases[] = {
      {"3: half 1013 - 0.12 z from the file, half the stations' 1013", 3,
       0.5f * (1013 - 0.12f * 1040) + 0.5f * 1013},
      {"6: 1013 + z x -0.12 from the second file", 6, 1013 - 0.12f * 1040},
      {"8: splines of 1013 and of -0.12", 8, 1013 - 0.12f * 1040},
      {"12: the station's 1013 moved from 500 m by -0.12 per m", 12, 1013 - 0.12f * 540},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeshRun g(7, 9);
    const std::vector<Station> stations = MeshOf(4, 3, 1000, 1000);
    const std::vector<double> equal(stations.size(), 1013);
    std::vector<double> changed = equal;
    changed[5] += 0.1;
    SectionValues v;
    v.method = std::to_string(k.method);
    v.upper = v.upper_replacement = "2000";
    v.station_line = g.run.WriteStations(
        stations, {{2001, 1, 1, 0, equal}, {2001, 1, 1, 1, changed}, {2001, 1, 1, 2, equal}});
    if (k.method == 6 || k.method == 8)
      v.station_line +=
          "\n" + g.run.WriteStations(stations,
                                     {{2001, 1, 1, 0, std::vector<double>(stations.size(), -0.12)},
                                      {2001, 1, 1, 1, std::vector<double>(stations.size(), -0.12)},
                                      {2001, 1, 1, 2, std::vector<double>(stations.size(), -0.12)}},
                                     0, "gradient.txt");
    if (k.method == 3) {
      std::vector<RegressionRecord> records;
      for (long hour : {0, 1, 2})
        records.push_back({2001,
                           1,
                           1,
                           hour,
                           {0, 1013, -0.12f, -1, 1013, -0.12f, 9000, 1013, -0.12f, -10000, 0, 0}});
      v.regression_line = g.run.dir.Write("regression.txt", RegressionText(records));
    }
    if (k.method == 12) v.regression_line = "-0.12";
    auto m = g.run.Make(v);
    std::vector<std::vector<float>> grids;
    for (int step = 0; step < 3; ++step) {
      if (step > 0) m->ReadNextData();
      g.run.Step(*m);
      grids.push_back(GridCells(m->result_grid, g.rows, g.cols));
    }
    EXPECT_NEAR(m->result_grid[4][4], k.expect_4_4, 1e-3);
    EXPECT_EQ(grids[0], grids[2]) << "the same record gives the same grid on step 1 and 3";
    for (std::size_t i = 0; i < grids[0].size(); ++i)
      EXPECT_LE(std::fabs(grids[1][i] - grids[0][i]), 0.1 + 1e-3) << "cell " << i;
  }
}
