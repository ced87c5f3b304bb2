// Radiation correction: the shadow tracing and per-cell kernels, the section, and the step
// against closed forms (flat terrain, tilted planes at solar noon, step terrain).
#include "meteo/expokorr.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/defltuzr_kernels.h"
#include "tests/support/diag_capture.h"
#include "tests/support/float_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_grid.h"
#include "tests/support/tiny_raster.h"

namespace {

// Fourteen decimals leave this value a few 1e-15 below true pi. So sin(pi), cos(pi / 2) and -cos(3
// * pi / 2) all come out slightly positive, and the boundary azimuths built from it fall into the
// quadrants the tests name: pi / 2 north-east, pi south-east, 3 pi / 2 south-west.
constexpr double pi = 3.14159265358979;
constexpr float nd = TinyRaster::nodata;

double Rad(double deg) {
  return deg * pi / 180;
}

// -- fixtures --

// The lines of "[radiation_correction]", each with a comment.
struct Section {
  std::string flow_control = "1", interval = "60", method = "2";
  std::string tkorr_file = "tkorr.grd", tkorr_writecode = "0", spread = "2.0";
  std::string exkorr_file = "exkorr.grd", exkorr_writecode = "0";
  std::string shape_file = "shade.grd", shape_writecode = "0";
  std::string timesteps = "1", splittings = "1";
  // Lowering this cuts the section off early: with 2 only the flow control and interval lines are
  // written, and the method line is the first one missing.
  int lines = 12;  // the section ends after this line

  std::string Text() const {
    const std::string values[] = {flow_control,    interval,        method,      tkorr_file,
                                  tkorr_writecode, spread,          exkorr_file, exkorr_writecode,
                                  shape_file,      shape_writecode, timesteps,   splittings};
    std::string text = "[output_interval]\n24\n[radiation_correction]\n";
    for (int i = 0; i < lines; ++i) text += values[i] + "   # line " + std::to_string(i + 1) + "\n";
    return text;
  }
};

// A raster with its zone grid; the test adds the terrain and meteorological grids.
class RadiationRun {
 public:
  // The zones are given row by row, rows * cols values, and cells equal to nodata lie outside the
  // model area. The raster is built with capture.Diag(), so capture must already be constructed at
  // this point.
  RadiationRun(int rows, int cols, const std::vector<float>& zones, float cellsize = 100,
               float nodata = nd)
      : raster(rows, cols, zones, cellsize, capture.Diag(), nodata) {}

  // Flat terrain at 500 m, temperature 10 degC, sunshine 0.6.
  void AddInputs(bool with_temperature = true, bool with_sunshine = true) {
    raster.AddGrid("[elevation_model]", 500);
    raster.AddGrid("slope_angle", 0);
    raster.AddGrid("slope_aspect", 0);
    // Both grids can be left out, because the module has to construct without error when
    // temperature or sunshine is missing.
    if (with_temperature) raster.AddGrid("temperature", 10);
    if (with_sunshine) raster.AddGrid("sunshine_duration", 0.6f);
  }

  // Elevation from a function of (row, column); slope and aspect from it as the run
  // computes them.
  void SetTerrain(const std::function<float(int, int)>& height) {
    // The three grids must exist already, so AddInputs comes before this call. Grids are indexed
    // from 1 in both directions.
    float** e = Grid("[elevation_model]");
    for (int r = 1; r <= raster.rows(); ++r)
      for (int c = 1; c <= raster.cols(); ++c) e[r][c] = height(r, c);
    // Slope and aspect are derived only after every height is in place, since they depend on
    // neighbouring cells; changing a height later would leave them stale.
    ComputeSlopeAspectGrids(e, Grid("slope_angle"), Grid("slope_aspect"),
                            GeometryOf(raster.object()));
  }

  void Fill(const std::string& id, float value) { raster.Fill(id, value); }

  // The settings are built anew from the public fields whenever Make runs, so latitude,
  // min_to_int_end and time_shift must be set before Make; later changes do not reach a module
  // that is already built.
  submodel_settings Settings() {
    submodel_settings s = raster.Settings();
    s.progress_interval = 24;
    s.latitude = latitude;
    // Longitude and meridian are equal, so no longitude term separates the clock from solar time.
    // The solar noon test relies on this when it shifts the clock by the equation of time alone.
    s.longitude = 15;
    s.meridian = 15;
    s.min_to_int_end = min_to_int_end;
    s.end_hour = 23;
    s.end_day = 31;
    s.end_month = 12;
    s.end_year = 2010;
    s.time_shift = time_shift;
    // Both directories point into the string out, which therefore must stay unchanged and outlive
    // any module built from these settings.
    s.input_dir = out.c_str();
    s.output_dir = out.c_str();
    return s;
  }

  // Writes the section to a control file, constructs the module from it and checks the error code.
  // The module is returned even when an error is expected, so a test can inspect what it left
  // behind. It keeps pointers to grids of this run, so the run must outlive it.
  std::unique_ptr<expokorrklasse> Make(const Section& section, int expected_error = 0) {
    const std::string control = dir.Write("run.ctl.$$$", section.Text());
    // Starts at -1, which no test expects, so a constructor that never sets the code fails the
    // check instead of passing as success.
    int error = -1;
    auto m = std::make_unique<expokorrklasse>(error, capture.Diag(), "radiation_correction",
                                              control, Settings(), 1);
    EXPECT_EQ(error, expected_error);
    return m;
  }

  float** Grid(const std::string& id) { return raster.Grid(id); }
  // Counts the registry entries in use, leaving out entry 0, so a full registry gives
  // registry_size - 1. Tests compare the count before construction and after FreeMemory to find
  // entries that were not given back.
  int Registered() const {
    int n = 0;
    for (int i = 1; i < registry_size; ++i) n += raster.registry()[i].InUse();
    return n;
  }
  // Cells of a binary grid file in the output directory, row by row.
  std::vector<float> FileCells(const std::string& name) const {
    return FloatsFromLittleEndian(TempDir::Read(dir.Path(name)), 48);
  }

  // The order of these members matters, as they are constructed from top to bottom: out needs dir,
  // and raster needs capture.
  DiagCapture capture;
  TempDir dir;
  std::string out = dir.Dir().string() + "/";
  TinyRaster raster;
  float latitude = 47;
  float min_to_int_end = 60;  // [min]: data hour + 1 is the end of the step
  float time_shift = 0;       // [h]
};

// 3 x 4 cells in two zones, one cell outside the model area.
std::vector<float> SmallZones(float nodata = nd) {
  // Row by row, so columns 1 and 2 are zone 1, columns 3 and 4 are zone 2, and the nodata value at
  // index 5 is cell (2, 2). Tests check exactly that cell, or index 5, as the one outside.
  return {1, 1, 2, 2, 1, nodata, 2, 2, 1, 1, 2, 2};
}

// A hill with a ridge running south-west, on a raster of 10 x 12 cells of 25 m.
float Hill(int r, int c) {
  // The summit is at row 5, column 6, where both exponentials are 1: 300 + 120 + 40 = 460 m. The
  // ridge term depends only on r - c + 1, so its crest follows column = row + 1 across the raster.
  const double d2 = (r - 5.0) * (r - 5.0) + (c - 6.0) * (c - 6.0);
  return static_cast<float>(300 + 120 * std::exp(-d2 / 6.0) +
                            40 * std::exp(-std::pow(r - c + 1, 2)));
}

// -- kernels --

TEST(ExpokorrKernel, ShadowStepsByQuadrantAndMainDirection) {
  // Azimuth whose |cos| is exactly the diagonal limit (found among its neighbours).
  double diagonal = std::acos(0.707106781);
  // Rounding in acos can leave the cosine a little off the limit, so a few neighbouring doubles
  // are tried. The ASSERT that follows stops the test if none of them hits the limit exactly,
  // since the boundary case would then prove nothing.
  for (int k = 0; k < 8 && std::fabs(std::cos(diagonal)) != 0.707106781; ++k)
    diagonal = std::nextafter(diagonal, 1.0);
  ASSERT_EQ(std::fabs(std::cos(diagonal)), 0.707106781);
  // Moves towards azimuth 0, where the cosine grows, until it first exceeds the limit. The two
  // azimuths are then neighbouring doubles on either side of the switch between stepping by
  // columns and by rows.
  double steeper = diagonal;
  while (std::fabs(std::cos(steeper)) <= 0.707106781) steeper = std::nextafter(steeper, 0.0);

  struct Case {
    const char* name;
    double azimuth;
    int dir_col, dir_row;
    bool east_west;
  };
  // Azimuths are radians clockwise from north. A dir_col of 1 goes with a sun in the east and a
  // dir_row of 1 with a sun in the north; the rays run away from the sun, towards lower columns
  // and higher rows there.
  const Case cases[] = {
      {"north", 0, 1, 1, false},
      {"north-east, steep: by rows", 0.5, 1, 1, false},
      {"north-east, flat: by columns", 1.2, 1, 1, true},
      {"exactly pi/2 counts as north-east", pi / 2, 1, 1, true},
      {"south-east by columns", 2.0, 1, -1, true},
      {"exactly pi counts as south-east", pi, 1, -1, false},
      {"south-west by rows", 3.5, -1, -1, false},
      {"exactly 3 pi/2 counts as south-west", 3 * pi / 2, -1, -1, true},
      {"north-west by columns", 5.0, -1, 1, true},
      {"north-west by rows", 5.9, -1, 1, false},
      {"|cos| exactly 0.707106781 steps by columns", diagonal, 1, 1, true},
      {"|cos| just above it steps by rows", steeper, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const expokorr::shadow_steps s = expokorr::ShadowSteps(c.azimuth, 0.3, 20, 40, 10);
    EXPECT_EQ(s.dir_col, c.dir_col);
    EXPECT_EQ(s.dir_row, c.dir_row);
    EXPECT_EQ(s.east_west, c.east_west);
  }

  // Rates and drop by hand, 20 rows, 40 columns, 10 m cells, tan(elevation) = 0.5.
  const double elevation = std::atan(0.5);
  // The main direction gets the full raster extent as its rate, here 40 columns, and the other
  // rate is cut to a whole number, 25.7 to 25. The drop is the fall of the ray over one main step:
  // 10 m across a column is 10 / sin(1.0) m along the ray, times 0.5 gives 5.94 m.
  const expokorr::shadow_steps by_columns = expokorr::ShadowSteps(1.0, elevation, 20, 40, 10);
  EXPECT_EQ(by_columns.trace_col_rate, 40);
  EXPECT_EQ(by_columns.trace_row_rate, 25);  // 40 cot(1.0) = 25.7
  EXPECT_NEAR(by_columns.drop, 5 / std::sin(1.0), 1e-5);
  // The same by rows: a step of 10 m across a row is 10 / cos(0.3) m along the ray, so it falls
  // 5.23 m.
  const expokorr::shadow_steps by_rows = expokorr::ShadowSteps(0.3, elevation, 20, 40, 10);
  EXPECT_EQ(by_rows.trace_row_rate, 20);
  EXPECT_EQ(by_rows.trace_col_rate, 6);  // 20 tan(0.3) = 6.2
  EXPECT_NEAR(by_rows.drop, 5 / std::cos(0.3), 1e-5);
}

// A 40 x 40 raster of 10 m cells: the half towards the sun in the main direction of the
// rays is a plateau of 50 m. With tan(elevation) = 2/3 the shadow is 75 m long, which is
// 75 |sin az| m across the columns or 75 |cos az| m across the rows.
TEST(ExpokorrKernel, StepTerrainCastsAShadowOfHeightOverTanElevation) {
  double diagonal = std::acos(0.707106781);
  for (int k = 0; k < 8 && std::fabs(std::cos(diagonal)) != 0.707106781; ++k)
    diagonal = std::nextafter(diagonal, 1.0);
  const struct {
    const char* name;
    double azimuth;
  } cases[] = {
      {"north", 0},
      {"north-east by rows", 0.5},
      {"north-east by columns", 1.2},
      {"east, exactly pi/2", pi / 2},
      {"south-east by columns", 2.0},
      {"south-east by rows", 2.7},
      {"south, exactly pi", pi},
      {"south-west by rows", 3.5},
      {"south-west by columns", 4.2},
      {"west, exactly 3 pi/2", 3 * pi / 2},
      {"north-west by columns", 5.0},
      {"north-west by rows", 5.9},
      {"|cos| exactly 0.707106781", diagonal},
  };
  constexpr int n = 40;
  constexpr float height = 50, cell = 10;
  // 50 m divided by 2/3 gives the 75 m of shadow. At azimuth 0.5 the rays step by rows, and 75 *
  // cos(0.5) / 10 = 6.6 cells are expected.
  const double elevation = std::atan(2.0 / 3.0);
  TinyRaster raster(n, n, std::vector<float>(n * n, 1.f), cell);
  modelobject& o = raster.object();
  float** terrain = o.matrix(1, n, 1, n);
  float** shadow = o.matrix(1, n, 1, n);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called here only to learn the main direction, which decides whether the plateau edge runs
    // along the columns or along the rows.
    const expokorr::shadow_steps s = expokorr::ShadowSteps(c.azimuth, elevation, n, n, cell);
    const bool sun_east = std::sin(c.azimuth) > 0, sun_north = std::cos(c.azimuth) > 0;
    // The plateau, and a line through the shadow far from the sun-side edge across it.
    for (int r = 1; r <= n; ++r) {
      for (int col = 1; col <= n; ++col) {
        // Row 1 is the northern edge and column 1 the western one. The plateau takes the half
        // nearer the sun, so the rays cross it before they reach the low ground.
        const bool high = s.east_west ? (sun_east ? col > n / 2 : col <= n / 2)
                                      : (sun_north ? r <= n / 2 : r > n / 2);
        terrain[r][col] = high ? height : 0;
        shadow[r][col] = 0;
      }
    }
    expokorr::TraceCastShadows({terrain, raster.zone_grid(), nd, n, n, cell}, c.azimuth, elevation,
                               shadow);
    // Rays drift sideways as they go, and those entering low ground through the side edge never
    // passed over the plateau, so the shadow is incomplete near that edge. With the sun in the
    // north the drift is towards higher rows and row 35 is far enough away; with the sun in the
    // south row 6 is. Columns work likewise.
    const int line = s.east_west ? (s.dir_row == 1 ? 35 : 6) : (s.dir_col == 1 ? 6 : 35);
    int shaded = 0, plateau_shaded = 0;
    for (int k = 1; k <= n; ++k) {
      const int r = s.east_west ? line : k, col = s.east_west ? k : line;
      if (terrain[r][col] > 0)
        plateau_shaded += shadow[r][col] != 0;
      else
        shaded += shadow[r][col] == 1;
    }
    const double across =
        s.east_west ? std::fabs(std::sin(c.azimuth)) : std::fabs(std::cos(c.azimuth));
    // One cell of tolerance, because the shadow usually ends between cell centres: 6.6 cells may
    // be traced as 6 or 7.
    EXPECT_NEAR(shaded, 75 * across / cell, 1.0);
    EXPECT_EQ(plateau_shaded, 0) << "the plateau is lit";
  }
  o.free_matrix(terrain, 1, n, 1, n);
  o.free_matrix(shadow, 1, n, 1, n);
}

// Only row 8 is compared over its whole length. The rays drift south by about a quarter row per
// column, so the one reaching column 15 there entered at about row 4 of column 30 and crossed the
// ridge on its way.
TEST(ExpokorrKernel, RidgeShadesItsLeeAndStaysLit) {
  // Flat ground with a ridge of 30 m in column 20; the sun in the east-north-east at
  // tan(elevation) = 0.5: 30 / (0.5 * 10 / sin 1.3) = 5.8, so five cells of shadow in
  // each row. Cell (8, 17) lies outside the model area: the ray passes over it.
  constexpr int rows = 9, cols = 30;
  std::vector<float> zones(rows * cols, 1.f);
  // Row 8, column 17 counted from 1 is index 7 * 30 + 16 counted from 0.
  zones[7 * cols + 16] = nd;
  TinyRaster raster(rows, cols, zones, 10);
  modelobject& o = raster.object();
  float** terrain = o.matrix(1, rows, 1, cols);
  float** shadow = o.matrix(1, rows, 1, cols);
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) terrain[r][c] = c == 20 ? 30 : 0;
  shadow[8][17] = 7;    // outside: kept
  shadow[5][30] = 0.5;  // a starting cell: kept
  expokorr::TraceCastShadows({terrain, raster.zone_grid(), nd, rows, cols, 10}, 1.3, std::atan(0.5),
                             shadow);
  // Columns 15 to 19 are in shadow, apart from the preset 7 in column 17. Shade in columns 15 and
  // 16 shows that the hole does not end the ray, and the 0 in column 20 that the ridge does not
  // shade itself.
  const float expected[cols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                1, 7, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int c = 1; c <= cols; ++c) EXPECT_EQ(shadow[8][c], expected[c - 1]) << "column " << c;
  EXPECT_EQ(shadow[5][30], 0.5f);
  o.free_matrix(terrain, 1, rows, 1, cols);
  o.free_matrix(shadow, 1, rows, 1, cols);
}

TEST(ExpokorrKernel, ParallelTracingMatchesTheSerialOrder) {
  // Rough terrain with holes in the model area, the sun low from many directions (near the
  // axes and the diagonals too): where rays cross, the later one in the serial order decides,
  // at any thread count.
  constexpr int rows = 37, cols = 53;
  std::vector<float> zones(rows * cols, 1.f);
  // 17 does not divide the 53 columns, so the holes shift from row to row instead of lining up in
  // columns. Cell (1, 1) is one of them, so a corner where rays can start is covered too.
  for (int i = 0; i < rows * cols; i += 17) zones[i] = nd;
  TinyRaster raster(rows, cols, zones, 10);
  modelobject& o = raster.object();
  float** terrain = o.matrix(1, rows, 1, cols);
  float** serial = o.matrix(1, rows, 1, cols);
  float** parallel = o.matrix(1, rows, 1, cols);
  // A fixed seed and wrapping unsigned arithmetic give the same terrain on every run. The noise
  // adds 0 to 6 m to waves of up to 20 m either way, so that many short shadows cross.
  unsigned noise = 12345;
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= cols; ++c) {
      noise = noise * 1103515245u + 12345u;
      terrain[r][c] = 20 * std::sin(r * 0.4f) * std::cos(c * 0.3f) + (noise >> 16) % 7;
    }
  }
  // Work space for the parallel overload, with one extra row and column for indices from 1. It is
  // handed from call to call without clearing, so each call has to leave it all zero, which is
  // checked after every trace.
  std::vector<int> marks((rows + 1) * (cols + 1), 0);
  const int max_threads = omp_get_max_threads();
  // Pairs such as 0.7853 and 0.7854, or 1.5707 and 1.5709, lie on either side of pi / 4 and pi /
  // 2, where the main direction or the quadrant changes.
  const double azimuths[] = {0.01, 0.3,    0.7853, 0.7854, 1.2, 1.5707, 1.5709, 2.0,    2.3562,
                             3.0,  3.1416, 3.5,    3.927,  4.5, 4.7124, 5.2,    5.4978, 6.28};
  for (const int threads : {1, 3, 8}) {
    for (const double azimuth : azimuths) {
      for (const double elevation : {0.05, 0.4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, azimuth " + std::to_string(azimuth) +
                     ", elevation " + std::to_string(elevation));
        for (int r = 1; r <= rows; ++r)
          for (int c = 1; c <= cols; ++c) serial[r][c] = parallel[r][c] = 0.5f;
        const expokorr::shadow_terrain t{terrain, raster.zone_grid(), nd, rows, cols, 10};
        // The overload without marks gives the reference; passing marks selects the parallel one.
        expokorr::TraceCastShadows(t, azimuth, elevation, serial);
        omp_set_num_threads(threads);
        expokorr::TraceCastShadows(t, azimuth, elevation, parallel, marks);
        int differ = 0, shaded = 0;
        for (int r = 1; r <= rows; ++r) {
          for (int c = 1; c <= cols; ++c) {
            differ += serial[r][c] != parallel[r][c];
            shaded += serial[r][c] == 1;
          }
        }
        EXPECT_EQ(differ, 0);
        // Without any shaded cell the two grids would agree trivially.
        EXPECT_GT(shaded, 0);
        EXPECT_EQ(std::count(marks.begin(), marks.end(), 0), static_cast<long>(marks.size()));
      }
    }
  }
  // The thread count is a setting of the whole process and would otherwise carry over into the
  // tests that follow.
  omp_set_num_threads(max_threads);
  o.free_matrix(terrain, 1, rows, 1, cols);
  o.free_matrix(serial, 1, rows, 1, cols);
  o.free_matrix(parallel, 1, rows, 1, cols);
}

TEST(ExpokorrKernel, SlopeBeamAndCorrectedTemperature) {
  // The beam is 100 on a plane normal to the rays, so the slope gets 100 * cos_incidence and flat
  // ground 100 * cos_zenith. The slope value is held at five times the flat one: with cosines 0.9
  // and 0.1 it would be 90, but 5 * 10 = 50 is the limit. Under a dull sky a lit slope gets the
  // flat value, and one facing away still gets 0.
  const struct {
    const char* name;
    float cos_incidence, cos_zenith;
    bool dull;
    float expected;  // beam 100
  } beams[] = {
      {"facing the sun", 0.8f, 0.5f, false, 80},
      {"facing away", -0.2f, 0.5f, false, 0},
      {"facing away with dull sky", -0.2f, 0.5f, true, 0},
      {"dull sky: the horizontal value", 0.8f, 0.5f, true, 50},
      {"steep towards a low sun: five times the horizontal", 0.9f, 0.1f, false, 50},
      {"at the cap", 0.5f, 0.1f, false, 50},
  };
  for (const auto& b : beams) {
    SCOPED_TRACE(b.name);
    EXPECT_FLOAT_EQ(expokorr::SlopeBeam(100, b.cos_incidence, b.cos_zenith, b.dull), b.expected);
  }

  // The correction is ln(ratio) * sunshine * factor, here ln(ratio) * 2.4. At ratio 0.5 it is
  // -0.693 * 2.4, giving 8.34. Holding the logarithm at ln 0.2 keeps very small ratios from
  // cooling without limit, and without any beam the correction is skipped altogether rather than
  // held there.
  const struct {
    const char* name;
    float ratio;
    bool beam_in_interval;
    float expected;  // T 10, sunshine 0.8, factor 3
  } temperatures[] = {
      {"ratio 0.5", 0.5f, true, 10 + static_cast<float>(std::log(0.5)) * 2.4f},
      {"ratio 0.1: held at ln 0.2", 0.1f, true, 10 - 1.6094f * 2.4f},
      {"ratio 0.2 is held as well", 0.2f, true, 10 - 1.6094f * 2.4f},
      {"ratio 1 leaves T", 1, true, 10},
      {"ratio 1.5", 1.5f, true, 10 + static_cast<float>(std::log(1.5)) * 2.4f},
      {"no beam in the interval leaves T", 0, false, 10},
  };
  for (const auto& t : temperatures) {
    SCOPED_TRACE(t.name);
    EXPECT_NEAR(expokorr::CorrectedTemperature(10, t.ratio, 0.8f, 3, t.beam_in_interval),
                t.expected, 1e-5);
  }
}

// The sub_time is the centre of the part, so 5.75 with one hour means 5.25 to 6.25. Sunrise at 6
// leaves a quarter of it as day, and sun_time is the centre of that daylight, 6.125. A negative
// time is moved on by 24 hours: -11.5 becomes 12.5.
TEST(ExpokorrKernel, PartDaylightOnTheClockOfTheDay) {
  const struct {
    const char* name;
    sun_cycle cycle;
    float sub_time, part_hours;
    float day_fraction;
    double sun_time;
  } cases[] = {
      // Sunrise 6, sunset 18.
      {"noon part of a day stamped at hour 0 lies on the day before", sun_cycle::rises_and_sets,
       -11.5f, 1, 1, 12.5},
      {"a part ending exactly at sunset is day", sun_cycle::rises_and_sets, 17.5f, 1, 1, 17.5},
      {"the part after sunset is night", sun_cycle::rises_and_sets, 18.5f, 1, 0, 18.5},
      {"a quarter of a part after sunrise", sun_cycle::rises_and_sets, 5.75f, 1, 0.25f, 6.125},
      {"polar day: midnight is day", sun_cycle::polar_day, 0.5f, 1, 1, 0.5},
      {"polar night: noon is night", sun_cycle::polar_night, 12.5f, 1, 0, 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On polar days and nights there is no sunrise or sunset, so -1 is passed and the result has
    // to follow from the cycle alone.
    const double rise = c.cycle == sun_cycle::rises_and_sets ? 6 : -1;
    const double set = c.cycle == sun_cycle::rises_and_sets ? 18 : -1;
    const expokorrklasse::part_daylight p =
        expokorrklasse::PartDaylight(c.cycle, rise, set, c.sub_time, c.part_hours);
    EXPECT_FLOAT_EQ(p.split.day_fraction, c.day_fraction);
    EXPECT_EQ(p.split.night_step, c.day_fraction == 0 ? 1 : 0);
    // The time of the sun is compared only for parts with daylight; the values listed for night
    // cases are not checked.
    if (c.day_fraction > 0) {
      EXPECT_NEAR(p.sun_time, c.sun_time, 1e-6);
    }
  }
}

// -- section --

TEST(ExpokorrSection, ReadsItsLinesAndRegistersItsGrids) {
  const struct {
    const char* name;
    const char* method;
    int runs_as;
    bool corr_temperature;
  } cases[] = {
      {"method 2", "2", 2, true},           {"method 5 runs as 2", "5", 2, true},
      {"method 0 runs as 2", "0", 2, true}, {"method 3: no temperature correction", "3", 3, false},
      {"method 4", "4", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RadiationRun run(3, 4, SmallZones());
    run.AddInputs();
    Section s;
    s.method = c.method;
    s.spread = "1.5";
    // The units digit of a write code ends up in grid_mode and the tens digit in sum_mode, so 5 is
    // expected as grid mode 5 and 80 as sum mode 8.
    s.tkorr_writecode = "5";
    s.exkorr_writecode = "80";
    s.shape_writecode = "2";
    s.timesteps = "3";
    s.splittings = "4";
    const int before = run.Registered();
    auto m = run.Make(s);
    EXPECT_EQ(m->method, c.runs_as);
    EXPECT_EQ(m->spreizfaktor, 1.5f);
    EXPECT_EQ(m->timesteps, 3);
    EXPECT_EQ(m->splittings, 4);
    // The counter starts at the number of timesteps, as if a full cycle had just passed; starting
    // at 0 would leave the first steps without a correction.
    EXPECT_EQ(m->step_counter, 3) << "the first step computes";
    EXPECT_EQ(m->control_file, nullptr);
    EXPECT_NE(run.capture.ConsoleText().find("file expokorr, compiled at "), std::string::npos);
    EXPECT_EQ(m->GetRadiationCorrection(), m->radiation_correction);
    EXPECT_EQ(m->temperature_night, m->temperature) << "an hourly interval has no night grid";

    const memory_grid* g = run.raster.registry();
    ASSERT_GT(m->radiation_correction_index, 0);
    EXPECT_EQ(g[m->radiation_correction_index].identifier, "radiation_correction");
    EXPECT_EQ(g[m->radiation_correction_index].file_name, "exkorr.grd");
    EXPECT_EQ(g[m->radiation_correction_index].sum_mode, 8);
    EXPECT_EQ(g[m->shadow_index].identifier, "Shadow");
    EXPECT_EQ(g[m->shadow_index].grid_mode, 2);
    EXPECT_EQ(m->corr_temperature != nullptr, c.corr_temperature);
    if (c.corr_temperature) {
      EXPECT_EQ(g[m->corr_temperature_index].identifier, "corr_temperature");
      EXPECT_EQ(g[m->corr_temperature_index].file_name, "tkorr.grd");
      EXPECT_EQ(g[m->corr_temperature_index].grid_mode, 5);
    }
    // Two grids are registered in any case, the correction and the shadow, and the corrected
    // temperature is a third one only when the method corrects temperature.
    EXPECT_EQ(run.Registered(), before + (c.corr_temperature ? 3 : 2));
    for (float** grid : {m->radiation_correction, m->shadow}) {
      EXPECT_EQ(grid[2][2], nd) << "outside the model area";
      EXPECT_EQ(grid[1][1], 0);
    }
    m->FreeMemory();
    EXPECT_EQ(run.Registered(), before);
  }
}

TEST(ExpokorrSection, EachMissingLineIsError17WithItsLabel) {
  const char* labels[] = {
      "methode of correction for radiation_correction",
      "name of the TKORR-Grid forradiation_correction",
      "Writegrid TKORR for radiation_correction",
      "spreizfaktor for Tkorr for radiation_correction",
      "name of the EXKORR-Grids forradiation_correction",
      "Writegrid EXKORR for radiation_correction",
      "name of the SHAPE-Grid forradiation_correction",
      "Writegrid SHAPE for radiation_correction",
      "number if timesteps for radiation_correction",
      "number of splittings for radiation_correction",
  };
  for (int line = 3; line <= 12; ++line) {
    SCOPED_TRACE(labels[line - 3]);
    RadiationRun run(3, 4, SmallZones());
    run.AddInputs();
    const int before = run.Registered();
    Section s;
    // The section ends just before the line under test, so the reader gets through all earlier
    // lines and fails on this one.
    s.lines = line - 1;
    auto m = run.Make(s, err::control_file);
    EXPECT_NE(run.capture.ConsoleText().find(std::string("error in control file, ") +
                                             labels[line - 3] + "not found!"),
              std::string::npos);
    EXPECT_EQ(m->control_file, nullptr);
    EXPECT_EQ(run.Registered(), before);
  }

  // The lines are all present here but the value is out of range. A step is divided into this many
  // parts, so at least one is needed, and the error code is the same as for a missing line.
  for (const char* splittings : {"0", "-2"}) {
    SCOPED_TRACE(splittings);
    RadiationRun run(3, 4, SmallZones());
    run.AddInputs();
    Section s;
    s.splittings = splittings;
    run.Make(s, err::control_file);
    EXPECT_NE(run.capture.ConsoleText().find(
                  "number of splittings for radiation_correction must be 1 or more"),
              std::string::npos);
  }
}

TEST(ExpokorrSection, MissingGridsAndAFullRegistry) {
  {
    SCOPED_TRACE("no slope_aspect with the module on");
    RadiationRun run(3, 4, SmallZones());
    run.raster.AddGrid("[elevation_model]", 500);
    run.raster.AddGrid("slope_angle", 0);
    run.Make(Section{}, err::grid_missing);
    EXPECT_NE(run.capture.ConsoleText().find("slope_aspect not found in memory"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("no slope_aspect with the module off");
    RadiationRun run(3, 4, SmallZones());
    Section s;
    // With the module off the terrain grids are not required, so the same gap is no error.
    s.flow_control = "0";
    run.Make(s, 0);
  }
  {
    SCOPED_TRACE("no sunshine and no temperature: no error, no temperature grids");
    RadiationRun run(3, 4, SmallZones());
    run.AddInputs(false, false);
    auto m = run.Make(Section{});
    EXPECT_EQ(m->corr_temperature, nullptr);
    EXPECT_EQ(m->temperature_night, nullptr);
  }
  {
    SCOPED_TRACE("one free entry: the second grid finds none");
    RadiationRun run(3, 4, SmallZones());
    run.AddInputs();
    memory_grid* g = run.raster.registry();
    // Leaves the first free entry alone and marks all later ones as taken: left is 1 at the first
    // free entry and drops to 0, and from the second on the test succeeds. The module can then
    // register one grid, and its second request fails.
    for (int i = 1, left = 1; i < registry_size; ++i)
      if (!g[i].InUse() && left-- <= 0) g[i].identifier = "taken";
    auto m = run.Make(Section{}, err::registry_full);
    EXPECT_NE(run.capture.ConsoleText().find("no free grid left 1000"), std::string::npos);
    m->FreeMemory();
    EXPECT_EQ(run.Registered(), registry_size - 2) << "the one entry it took is free again";
  }
}

// -- step --

TEST(ExpokorrStep, FlatTerrainGivesRatioOneOverADay) {
  // A flat cell receives just what the horizontal reference does, so the ratio is 1 whatever the
  // date, and ln 1 = 0 leaves the temperature at 10. In the leap day case min_to_int_end is 0, so
  // the step ends at hour 0 and covers the 24 hours before it.
  const struct {
    const char* name;
    float latitude;
    long day, month, year, hour;
    float min_to_int_end;
  } cases[] = {
      {"47 N, spring equinox", 47, 21, 3, 2001, 23, 60},
      {"47 N, midsummer", 47, 21, 6, 2001, 23, 60},
      {"47 N, autumn equinox", 47, 23, 9, 2001, 23, 60},
      {"47 N, midwinter", 47, 21, 12, 2001, 23, 60},
      {"47 N, 29 February, stamped at hour 0 for the day before", 47, 29, 2, 2004, 0, 0},
      {"80 N, polar day", 80, 21, 6, 2001, 23, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses -1 instead of the usual nodata value, so a module that assumed a fixed one would
    // compute cell (2, 2) or fill it wrongly.
    RadiationRun run(3, 4, SmallZones(-1), 100, -1);
    run.AddInputs();
    run.latitude = c.latitude;
    run.min_to_int_end = c.min_to_int_end;
    Section s;
    s.interval = "1440";
    s.splittings = "24";
    auto m = run.Make(s);
    m->TimeStep(c.hour, c.day, c.month, c.year);
    EXPECT_GT(m->horizontal_sum, 0);
    for (int r = 1; r <= 3; ++r) {
      for (int col = 1; col <= 4; ++col) {
        if (r == 2 && col == 2) {
          EXPECT_EQ(m->radiation_correction[r][col], -1) << "outside";
          EXPECT_EQ(m->corr_temperature[r][col], -1) << "outside";
          continue;
        }
        EXPECT_NEAR(m->radiation_correction[r][col], 1, 1e-6) << r << "," << col;
        EXPECT_NEAR(m->corr_temperature[r][col], 10, 1e-5);
        EXPECT_EQ(m->shadow[r][col], 0);
      }
    }
    m->FreeMemory();
  }
}

// The first pass runs with complete grids and stores its ratios; the other two compare against
// them, so that pass has to stay first.
TEST(ExpokorrStep, CellsWithoutSlopeOrAspectCountAsFlat) {
  // Steep south slopes in midwinter; a cell lacking its slope or aspect gets ratio 1,
  // the others keep the ratio of their slope.
  struct Case {
    const char* name;
    bool slope_missing, aspect_missing;  // everywhere / at cell (1, 3) only
  };
  const Case cases[] = {{"no slope anywhere", true, false}, {"one aspect missing", false, true}};
  std::vector<float> complete;
  for (int pass = 0; pass < 3; ++pass) {
    const Case* k = pass == 0 ? nullptr : &cases[pass - 1];
    SCOPED_TRACE(k ? k->name : "complete grids");
    RadiationRun run(3, 4, SmallZones());
    run.AddInputs();
    run.Fill("slope_angle", 30);
    run.Fill("slope_aspect", 180);
    if (k && k->slope_missing) run.Fill("slope_angle", nd);
    if (k && k->aspect_missing) run.Grid("slope_aspect")[1][3] = nd;
    Section s;
    s.interval = "1440";
    s.splittings = "24";
    auto m = run.Make(s);
    m->TimeStep(23, 21, 12, 2001);
    std::vector<float> ratio = GridCells(m->radiation_correction, 3, 4);
    m->FreeMemory();
    if (!k) {
      EXPECT_GT(ratio[0], 1.5f) << "a south slope in winter";
      complete = ratio;
      continue;
    }
    for (std::size_t i = 0; i < ratio.size(); ++i) {
      if (i == 5) continue;  // outside the model area
      // Index 2 is cell (1, 3), the one that lost its aspect. All other cells must equal the first
      // pass exactly, which shows that a gap does not spread to its neighbours.
      const bool flat = k->slope_missing || i == 2;
      EXPECT_EQ(ratio[i], flat ? 1.f : complete[i]) << "cell " << i;
    }
  }
}

// Without sun there is no ratio to form, and the result is 0, not 1 and not nodata. The
// temperature must stay exactly as it was: holding the ratio at 0.2 would wrongly cool every
// night.
TEST(ExpokorrStep, AllPartsAtNightGiveZeroAndTheTemperature) {
  const struct {
    const char* name;
    float latitude;
    const char* interval;
    long day, month, hour;
  } cases[] = {
      {"47 N, 1 to 2 in the night", 47, "60", 21, 3, 1},
      {"80 N, a December day", 80, "1440", 15, 12, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RadiationRun run(3, 4, SmallZones());
    run.AddInputs();
    run.Fill("temperature", -3.5f);
    run.latitude = c.latitude;
    Section s;
    s.interval = c.interval;
    s.splittings = "24";
    auto m = run.Make(s);
    m->TimeStep(c.hour, c.day, c.month, 2001);
    EXPECT_EQ(m->horizontal_sum, 0);
    EXPECT_EQ(m->radiation_correction[1][1], 0);
    EXPECT_EQ(m->radiation_correction[3][4], 0);
    EXPECT_EQ(m->corr_temperature[1][1], -3.5f);
    EXPECT_EQ(m->corr_temperature[3][4], -3.5f);
  }
}

// One hourly part centred on solar noon; the ratio is R_b = cos(incidence) / cos(zenith),
// for a plane facing south cos(phi - delta - beta) / cos(phi - delta) (Duffie and Beckman
// 2013, section 1.8), facing north cos(phi - delta + beta) / cos(phi - delta), facing east
// cos(beta) (the noon sun is due south).
TEST(ExpokorrStep, TiltedPlaneAtSolarNoonGivesTheBeamRatio) {
  // A second module supplies the equation of time and the declination for the expected values. The
  // comparison therefore tests the slope geometry, and an error in the declination itself would
  // not show here.
  DiagCapture sun_capture;
  const teilmodellklasse sun(sun_capture.Diag(), "sun", "", submodel_settings{}, 1);
  enum facing { south, north, east };
  const struct {
    const char* name;
    float latitude;
    long day, month;
    float slope;
    facing to;
    float sunshine;
    float cap;  // the expected ratio is at most this
  } cases[] = {
      {"south 30 deg at 47 N, equinox", 47, 21, 3, 30, south, 0.6f, 5},
      {"south 60 deg at 47 N, midsummer", 47, 21, 6, 60, south, 0.6f, 5},
      {"north 10 deg at 47 N, midwinter", 47, 21, 12, 10, north, 0.6f, 5},
      {"east 20 deg at 47 N, noon", 47, 3, 9, 20, east, 0.6f, 5},
      {"north 60 deg faces away in midwinter", 47, 21, 12, 60, north, 0.6f, 0},
      {"south 85 deg at 60 N in midwinter: capped", 60, 21, 12, 85, south, 0.6f, 5},
      {"dull sky on a south slope: the horizontal value", 47, 21, 3, 30, south, 0.05f, 1},
      {"dull sky facing away: nothing", 47, 21, 12, 60, north, 0.05f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RadiationRun run(3, 4, SmallZones());
    run.AddInputs();
    run.Fill("slope_angle", c.slope);
    run.Fill("slope_aspect", c.to == south ? 180 : c.to == north ? 0 : 90);
    run.Fill("sunshine_duration", c.sunshine);
    run.latitude = c.latitude;
    // The part of the step stamped 12 runs 12..13 on the data clock; shifted to 11.5 - e
    // .. 12.5 - e local time its centre is solar noon.
    run.time_shift =
        static_cast<float>(-0.5 - sun.EquationOfTime(c.day, static_cast<int>(c.month), 2001));
    Section s;
    s.method = "4";
    auto m = run.Make(s);
    m->TimeStep(12, c.day, c.month, 2001);

    const double phi = Rad(c.latitude);
    const double delta = Rad(sun.Declination(c.day, static_cast<int>(c.month), 2001));
    const double beta = Rad(c.slope);
    // For the first case the declination is close to 0, so the ratio is about cos(17 deg) / cos(47
    // deg) = 0.956 / 0.682 = 1.40.
    double rb = c.to == south   ? std::cos(phi - delta - beta) / std::cos(phi - delta)
                : c.to == north ? std::cos(phi - delta + beta) / std::cos(phi - delta)
                                : std::cos(beta);
    if (rb < 0) rb = 0;
    // The cap in the table stands for the limit in force: 5 for normal sunshine, 1 when the dull
    // sky yields the horizontal value, and 0 where the slope faces away.
    const double expected = std::min<double>(rb, c.cap);
    EXPECT_NEAR(m->radiation_correction[1][1], expected, 2e-5 * std::max(1.0, expected));
    // Mirrors the lower limit of the logarithm, ln 0.2 = -1.6094. A slope without beam at noon
    // thus ends at 10 - 2.0 * 1.6094 * 0.6 = 8.07, since the horizontal beam is still there.
    const double correction = expected > 0.2 ? std::log(expected) : -1.6094;
    EXPECT_NEAR(m->corr_temperature[1][1], 10 + 2.0 * correction * c.sunshine, 1e-4);
    if (std::string(c.name).find("capped") != std::string::npos) {
      // Makes sure the case really goes beyond the limit; with a ratio below 5 it would pass
      // without testing the cap.
      EXPECT_GT(rb, 5);
    }
  }
}

TEST(ExpokorrStep, EveryThirdStepComputesAndWrites) {
  // A south slope on 21 March, hourly steps stamped 8 to 14; the correction every third
  // step, "corr_temperature" every step from the step's temperature.
  RadiationRun run(3, 4, SmallZones());
  run.AddInputs();
  run.Fill("slope_angle", 30);
  run.Fill("slope_aspect", 180);
  Section s;
  s.timesteps = "3";
  s.exkorr_writecode = "2";
  s.tkorr_writecode = "2";
  auto m = run.Make(s);
  float ratio = 0;
  for (long hour = 8; hour <= 14; ++hour) {
    SCOPED_TRACE(hour);
    const bool computes = hour == 8 || hour == 11 || hour == 14;
    // The temperature changes with every step, so a corrected temperature carried over from the
    // step before would be noticed even while the ratio stays the same.
    run.Fill("temperature", static_cast<float>(hour));
    m->TimeStep(hour, 21, 3, 2001);
    if (computes) ratio = m->radiation_correction[1][1];
    EXPECT_GT(ratio, 1);
    EXPECT_EQ(m->radiation_correction[1][1], ratio);
    EXPECT_NEAR(m->corr_temperature[1][1], hour + 2.0 * std::log(ratio) * 0.6, 1e-5);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "_20010321.%03ld", hour);
    // Between computing steps neither file may appear, although the corrected temperature in
    // memory is renewed each time.
    EXPECT_EQ(std::filesystem::exists(run.dir.Path(std::string("exkorr") + stamp)), computes);
    EXPECT_EQ(std::filesystem::exists(run.dir.Path(std::string("tkorr") + stamp)), computes);
  }
  EXPECT_EQ(m->hour, 14);
}

// With 2 and 3 the module still computes its grid, but the getter returns null, so a caller has to
// be ready for null even when the module is running.
TEST(ExpokorrStep, OnlyFlowControlOneHandsOverItsGrid) {
  for (const char* flow : {"1", "2", "3"}) {
    SCOPED_TRACE(flow);
    RadiationRun run(3, 4, SmallZones());
    run.AddInputs();
    Section s;
    s.flow_control = flow;
    auto m = run.Make(s);
    m->TimeStep(11, 21, 3, 2001);
    EXPECT_NEAR(m->radiation_correction[1][1], 1, 1e-6) << "computed in any case";
    EXPECT_EQ(m->GetRadiationCorrection(),
              std::string(flow) == "1" ? m->radiation_correction : nullptr);
  }
}

// With flow control 0 the correction grids are not created, but temperature_night must still be
// usable by others. A daily interval gets a registered grid of its own, shorter ones point
// straight at the temperature grid, and without temperature the pointer is null.
TEST(ExpokorrStep, SwitchedOffKeepsOnlyTheNightTemperature) {
  const struct {
    const char* name;
    const char* interval;
    bool with_temperature;
    int registered;
  } cases[] = {
      {"daily interval: a night grid", "1440", true, 1},
      {"12 hours: the temperature itself", "720", true, 0},
      {"no temperature: nothing", "1440", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RadiationRun run(3, 4, SmallZones());
    if (c.with_temperature) run.raster.AddGrid("temperature", 10);
    const int before = run.Registered();
    Section s;
    s.flow_control = "0";
    s.interval = c.interval;
    auto m = run.Make(s);
    EXPECT_EQ(run.Registered(), before + c.registered);
    EXPECT_EQ(m->GetRadiationCorrection(), nullptr);
    EXPECT_EQ(m->radiation_correction, nullptr);
    if (!c.with_temperature) {
      EXPECT_EQ(m->temperature_night, nullptr);
    } else if (c.registered == 0) {
      EXPECT_EQ(m->temperature_night, run.Grid("temperature"));
    } else {
      EXPECT_EQ(m->temperature_night, run.Grid("temperature_night"));
      // Two different values in a row show that each step takes over the current temperature and
      // does not keep the first one.
      for (float t : {4.f, -2.f}) {
        run.Fill("temperature", t);
        m->TimeStep(23, 21, 3, 2001);
        EXPECT_EQ(m->temperature_night[1][1], t);
        EXPECT_EQ(m->temperature_night[2][2], nd) << "outside";
      }
    }
    m->FreeMemory();
    EXPECT_EQ(run.Registered(), before);
  }
}

TEST(ExpokorrStep, SameGridsOnOneAndFourThreads) {
  auto run_with = [](int threads) {
    RadiationRun run(10, 12, std::vector<float>(120, 1.f), 25);
    run.AddInputs();
    run.SetTerrain(Hill);
    Section s;
    s.interval = "1440";
    s.splittings = "24";
    auto m = run.Make(s);
    omp_set_num_threads(threads);
    // Chunks of one iteration, handed out as threads become free, vary which thread gets which
    // work in loops that take their schedule at run time. Results that depend on that assignment
    // are then more likely to differ.
    omp_set_schedule(omp_sched_dynamic, 1);
    m->TimeStep(23, 21, 3, 2001);
    std::vector<float> cells;
    for (float** g : {m->radiation_correction, m->corr_temperature, m->shadow})
      for (int r = 1; r <= 10; ++r)
        for (int c = 1; c <= 12; ++c) cells.push_back(g[r][c]);
    return cells;
  };
  const int threads = omp_get_max_threads();
  const std::vector<float> one = run_with(1), four = run_with(4);
  omp_set_num_threads(threads);
  ASSERT_EQ(one.size(), four.size());
  // Compared without tolerance: sums over the parts of the day must not depend on the number of
  // threads, not even in the last bit.
  for (std::size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], four[i]) << "cell " << i;
}

TEST(ExpokorrStep, DailySumOfShadowCountsEveryPartOnce) {
  // Hourly steps with four parts each, on a hill, 10 h behind local time so the sun is
  // up. The stamp of hour 2's last part, 23, does not end the day; the daily sum is
  // written once, after the last part of hour 23, and holds every part of the day.
  RadiationRun run(10, 12, std::vector<float>(120, 1.f), 25);
  run.AddInputs();
  run.SetTerrain(Hill);
  run.time_shift = -10;
  Section s;
  s.shape_writecode = "42";  // every part dated, sum per day
  s.splittings = "4";
  auto m = run.Make(s);
  std::vector<float> parts(120, 0.f);
  // Hour 2 is included because its parts are stamped 20 to 23; a check for the end of the day that
  // looked at this stamp instead of the hour would close the sum too early.
  for (long hour : {2, 21, 22, 23}) {
    m->TimeStep(hour, 21, 3, 2001);
    for (int part = 0; part < 4; ++part) {
      char name[32];
      // The number combines hour and part, so hour 2 gives .020 to .023 and hour 23 gives .230 to
      // .233, and no part overwrites another.
      std::snprintf(name, sizeof name, "shade_20010321.%03ld", 10 * hour + part);
      const std::vector<float> cells = run.FileCells(name);
      ASSERT_EQ(cells.size(), 120u) << name;
      for (std::size_t i = 0; i < 120; ++i) parts[i] += cells[i];
    }
    EXPECT_EQ(std::filesystem::exists(run.dir.Path("shade_0103.21s")), hour == 23) << hour;
  }
  const std::vector<float> sum = run.FileCells("shade_0103.21s");
  ASSERT_EQ(sum.size(), 120u);
  float shaded = 0;
  for (std::size_t i = 0; i < 120; ++i) {
    EXPECT_EQ(sum[i], parts[i]) << "cell " << i;
    shaded += sum[i];
  }
  // Sums of nothing but zeros would agree as well, so at least some shade is required.
  EXPECT_GT(shaded, 0) << "the hill casts shadows";
}

}  // namespace
