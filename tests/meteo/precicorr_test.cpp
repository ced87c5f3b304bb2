// Precipitation correction: the section, the factor by phase and wind, the station and
// the grid correction, and the re-fit of the precipitation regression.
#include "meteo/precicorr.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "meteo/meteoint.h"
#include "tests/meteo/meteo_run.h"
#include "tests/support/test_grid.h"

namespace {

using namespace meteo_test;

// In the station records this value stands for no measurement, and the correction passes over it
// unchanged. It is not the same as -9999, which is still multiplied by the factor. As the default
// trend base in Zones it gives a regression without a trend.
constexpr float missing = -10000;

// Rain: 1.1 + 0.05 per m/s; snow (at or below 0.5 degC): 1.5 + 0.2 per m/s.
constexpr char kSection[] =
    "[precipitation_correction]\n1 do it\n0.5 threshold\n1.1 rain\n0.05 rain per wind\n"
    "1.5 snow\n0.2 snow per wind\n";
// The factor 1.3 in rain and snow, whatever the wind.
constexpr char kConstant[] = "[precipitation_correction]\n1\n0.5\n1.3\n0\n1.3\n0\n";

// Interpolators of precipitation, temperature and wind speed on one raster, and the
// correction made over them.
class CorrectionRun {
 public:
  // The vector zones holds one value per cell, row by row; TinyRaster::nodata there makes a cell
  // inactive.
  CorrectionRun(int rows, int cols, std::vector<float> zones) : run(rows, cols, zones) {}

  // Registers one interpolator under its variable name. Pointer and name are appended together, so
  // the same index in both vectors belongs to one variable. The returned reference stays valid
  // when more variables are added, because the vector moves only the unique_ptr and not the object
  // behind it.
  meteointerpol& Add(const std::string& variable, SectionValues v) {
    v.statistics = variable + ".stat 0";
    owned.push_back(run.Make(v, variable));
    interpolators.push_back(owned.back().get());
    names.push_back(variable);
    return *owned.back();
  }
  // Interpolated by idw from stations: radius 1, so a point on a station takes its value.
  meteointerpol& AddStations(const std::string& variable, const std::vector<Station>& stations,
                             const std::vector<Record>& records) {
    SectionValues v;
    v.station_line = run.WriteStations(stations, records, 0, variable + ".txt");
    v.radius = "1";
    return Add(variable, v);
  }
  // Call this after all Add calls: the number of interpolators passed on is taken here, as the
  // vector size less the empty slot 0. Setting error to -1 first means that a later 0 must have
  // been written by the constructor.
  std::unique_ptr<precicorrclass> Make(const std::string& section = kSection) {
    const std::string path = run.dir.Write("correction.$$$", section);
    modelobject& o = run.raster.object();
    error = -1;
    auto p = std::make_unique<precicorrclass>(
        error, run.capture.Diag(), interpolators, names, path, o.xllcorner, o.yllcorner, o.cellsize,
        o.nodata_value, static_cast<int>(interpolators.size()) - 1, 1, o.memory_grids,
        o.row_extents, o.ncols, o.nrows, nullptr, nullptr);
    return p;
  }

  // Declared first and so destroyed last: the interpolators in owned go before the raster and the
  // directory they were made from.
  MeteoRun run;
  std::vector<std::unique_ptr<meteointerpol>> owned;
  // Slot 0 is a placeholder here and in names, so the variables count from 1.
  std::vector<meteointerpol*> interpolators{nullptr};
  std::vector<std::string> names{""};
  int error = 0;
};

// -- kernel --

TEST(CorrectionKernel, FactorByPhaseAndWind) {
  // The order is threshold, rain constant, rain per wind, snow constant, snow per wind, as in the
  // section's lines.
  const catch_params p{0.5, 1.1, 0.05, 1.5, 0.2};
  struct Case {
    const char* name;
    double t, w;
    bool rain_only;
    double expect;
  };
  // With wind 3, rain gives 1.1 + 0.05 * 3 = 1.25 and snow 1.5 + 0.2 * 3 = 2.1. The second case
  // fixes that the threshold itself counts as snow; the last one that rain_only overrides a
  // temperature of -4.
  const Case cases[] = {{"above the threshold: rain", 0.6, 3, false, 1.25},
                        {"at the threshold: snow", 0.5, 3, false, 2.1},
                        {"no wind: the constants", -4, 0, false, 1.5},
                        {"no temperature: rain", -4, 3, true, 1.25}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_DOUBLE_EQ(CatchFactor(k.t, k.w, k.rain_only, p), k.expect);
  }
}

// -- section --

TEST(CorrectionSection, EachMissingLineIsFatal17UnderItsGermanLabel) {
  // Same order as the lines of the section, so labels[cut] names the first line left out. The
  // label runs straight into the section name and that into "not found!", hence the expected text
  // without a space between them.
  const char* labels[] = {"do_it fuer ",         "Grenztemperatur fuer ",  "Konstante Regen fuer ",
                          "Anstieg Regen fuer ", "Konstante Schnee fuer ", "Anstieg Schnee fuer "};
  const std::string values[] = {"0", "0.5", "1.1", "0.05", "1.5", "0.2"};
  // cut is the number of value lines that are written. From cut = 1 on, the first line is 0, so
  // the other five are required even when the correction is switched off.
  for (int cut = 0; cut < 6; ++cut) {
    SCOPED_TRACE(labels[cut]);
    CorrectionRun c(1, 1, {1});
    std::string section = "[precipitation_correction]\n";
    for (int i = 0; i < cut; ++i) section += values[i] + "\n";
    // The header of a following section ends this one, so the missing line is met at a section
    // boundary and not at the end of the file. The object itself is not needed; only the error
    // code and the console text are checked.
    c.Make(section + "[next_section]\n");
    EXPECT_EQ(c.error, err::control_file);
    EXPECT_NE(c.run.capture.ConsoleText().find(std::string(labels[cut]) +
                                               "precipitation_correctionnot found!"),
              std::string::npos);
  }
  CorrectionRun none(1, 1, {1});
  none.Make("[other]\n");
  EXPECT_EQ(none.error, err::control_file) << "the section is required also when off";
  // kSection is complete and switched on, so reading succeeds and the error comes from looking up
  // the precipitation grid.
  CorrectionRun no_grid(1, 1, {1});
  no_grid.Make();
  EXPECT_EQ(no_grid.error, err::grid_missing) << "on without a grid \"precipitation\"";
  EXPECT_NE(no_grid.run.capture.ConsoleText().find("precipitation not found in memory"),
            std::string::npos);
}

// -- station and grid correction --

// Four precipitation stations; temperature and wind stations on them give each its own
// temperature and wind speed (station 4 has neither).
const std::vector<Station> kFour = {{500, 0, 0}, {500, 1000, 0}, {500, 2000, 0}, {500, 3000, 0}};
// Station 2 holds -9999, the lowest value that is still corrected; station 3 holds no value, so
// its temperature and wind have no effect.
const std::vector<Record> kRain = {{2001, 1, 1, 0, {2, -9999, -10000, 4}}};
// Station 2 lies exactly on the threshold and is therefore snow. Station 4 has no temperature and
// counts as rain.
const std::vector<Record> kTemperature = {{2001, 1, 1, 0, {5, 0.5, -3, -10000}}};
// Station 4 has no wind speed, so only the constant of its phase is left: 4 * 1.1 = 4.4.
const std::vector<Record> kWind = {{2001, 1, 1, 0, {3, 0, 2, -10000}}};

// Runs the station step and the grid step on the same inputs. Cell 1 becomes 2 * 1.25 = 2.5, the
// inactive cell keeps 7, and the third cell, at the threshold without wind, becomes -9999 * 1.5.
// The fourth lies just below -9999 and stays.
TEST(CorrectionStep, StationsAndGridByPhaseAndWind) {
  // Grid cells: 2 in rain with wind 3; an inactive cell; -nodata in snow without wind;
  // below -nodata.
  const float grid[4] = {2, 7, -9999, -9999.5f}, temperature[4] = {5, 5, 0.5, 5},
              wind[4] = {3, 3, 0, 3};
  // With grid_only the temperature exists as a raster grid but has no interpolator. The grid step
  // can use it, while the station step has nothing to take a temperature at the stations from.
  enum class temp { interpolated, grid_only, none };
  struct Case {
    const char* name;
    temp t;
    bool wind;
    const char* section;
    std::vector<double> stations;  // corrected station values
    std::vector<float> cells;      // corrected grid
  };
  // Factors for rain with wind 3, snow without wind and rain without wind.
  const double rain3 = 1.25, snow0 = 1.5, rain0 = 1.1;
  // The cells are compared for exact equality, so products with 1.1 are formed in double and
  // rounded to float once; a product with 1.1f could differ in the last bit.
  const Case cases[] = {
      {"temperature and wind",
       temp::interpolated,
       true,
       kSection,
       {2 * rain3, -9999 * snow0, missing, 4 * rain0},
       {2.5f, 7, -9999 * 1.5f, -9999.5f}},
      {"no wind: the constants",
       temp::interpolated,
       false,
       kSection,
       {2 * rain0, -9999 * snow0, missing, 4 * rain0},
       {static_cast<float>(2 * 1.1), 7, -9999 * 1.5f, -9999.5f}},
      {"no temperature: rain",
       temp::none,
       true,
       kSection,
       {2 * rain3, -9999 * rain0, missing, 4 * rain0},
       {2.5f, 7, static_cast<float>(-9999 * 1.1), -9999.5f}},
      {"temperature only as a grid: the stations untouched",
       temp::grid_only,
       true,
       kSection,
       {2, -9999, missing, 4},
       {2.5f, 7, -9999 * 1.5f, -9999.5f}},
      {"do_it 0: nothing changes",
       temp::interpolated,
       true,
       "[precipitation_correction]\n0\n0.5\n1.1\n0.05\n1.5\n0.2\n",
       {2, -9999, missing, 4},
       {2, 7, -9999, -9999.5f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CorrectionRun c(1, 4, {1, TinyRaster::nodata, 1, 1});
    meteointerpol& p = c.AddStations("precipitation", kFour, kRain);
    if (k.t == temp::interpolated) c.AddStations("temperature", kFour, kTemperature);
    if (k.t == temp::grid_only) c.run.raster.AddGrid("temperature", 0);
    if (k.wind) c.AddStations("wind_speed", kFour, kWind);
    auto correction = c.Make(k.section);
    ASSERT_EQ(c.error, 0);
    // The station step comes before the grids are filled, so the cells checked below depend only
    // on the values set by hand.
    correction->CorrectStationData();
    // station_value counts stations from 1, the expected vector from 0.
    for (int i = 1; i <= 4; ++i)
      EXPECT_NEAR(p.station_value[0][i], k.stations[static_cast<std::size_t>(i - 1)], 1e-9) << i;

    // Overwrites the whole grid, the inactive cell included, so that the 7 there shows whether the
    // correction touched it.
    FillGrid(c.run.raster.Grid("precipitation"), 1, 4, {grid, grid + 4});
    if (k.t != temp::none)
      FillGrid(c.run.raster.Grid("temperature"), 1, 4, {temperature, temperature + 4});
    if (k.wind) FillGrid(c.run.raster.Grid("wind_speed"), 1, 4, {wind, wind + 4});
    correction->CorrectGrid();
    EXPECT_EQ(GridCells(c.run.raster.Grid("precipitation"), 1, 4), k.cells);
    correction->FreeMemory();
  }
}

TEST(CorrectionStep, EqualValuesFlagFollowsTheCorrectedValues) {
  // Equal measured values, one station in rain and one in snow: corrected they differ,
  // so the cells are weighted again instead of all taking the first station's value.
  CorrectionRun c(1, 2, {1, 1});
  // Each cell is placed on one station. With radius 1 it takes that station's corrected value
  // alone.
  c.run.Place(1, 1, 0, 0);
  c.run.Place(1, 2, 1000, 0);
  const std::vector<Station> two = {{500, 0, 0}, {500, 1000, 0}};
  meteointerpol& p =
      c.AddStations("precipitation", two, {{2001, 1, 1, 0, {1, 3}}, {2001, 1, 1, 1, {2, 2}}});
  c.AddStations("temperature", two, {{2001, 1, 1, 0, {5, 0}}});
  auto correction = c.Make();
  // Moves on from the first record {1, 3} to {2, 2}, whose equal values set the flag asserted
  // next.
  p.ReadNextData();
  ASSERT_EQ(p.all_equal[0], 1);
  // No wind is given, so the constants apply: 2 * 1.1 = 2.2 at 5 degC and 2 * 1.5 = 3.0 at 0 degC.
  // The flag has to be derived again from these two values.
  correction->CorrectStationData();
  EXPECT_EQ(p.all_equal[0], 0);
  long h, d, mo, y;
  // The date is taken from the interpolator itself, so the grid is made for the record just
  // corrected.
  p.GetActualDate(h, d, mo, y);
  p.Interpolate(h, d, mo, y);
  EXPECT_FLOAT_EQ(p.result_grid[1][1], 2.2f);
  EXPECT_FLOAT_EQ(p.result_grid[1][2], 3.0f);
}

// An idw value is a weighted mean of the stations, so one common factor on all stations must
// appear unchanged in each cell.
TEST(CorrectionStep, ConstantFactorScalesTheIdwGrid) {
  const std::vector<Station> three = {{500, 0, 0}, {700, 3000, 0}, {900, 0, 4000}};
  const std::vector<Record> record = {{2001, 1, 1, 0, {1, 2, 5}}};
  std::vector<float> plain, corrected;
  for (bool correct : {false, true}) {
    // A fresh run for each pass, because the correction changes the station values in place.
    CorrectionRun c(2, 2, {1, 1, 1, 1});
    for (int i = 0; i < 4; ++i) c.run.Place(1 + i / 2, 1 + i % 2, 900.f * i, 1100.f * (i % 3));
    SectionValues v;
    v.station_line = c.run.WriteStations(three, record, 0, "p.txt");
    meteointerpol& p = c.Add("precipitation", v);
    auto correction = c.Make(kConstant);
    if (correct) correction->CorrectStationData();
    c.run.Step(p);
    (correct ? corrected : plain) = GridCells(p.result_grid, 2, 2);
  }
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(corrected[i], 1.3f * plain[i], 1e-5f * plain[i]);
}

TEST(CorrectionStep, SameGridOnOneAndAllThreads) {
  constexpr int rows = 48, cols = 64;
  CorrectionRun c(rows, cols, std::vector<float>(rows * cols, 1.f));
  c.AddStations("precipitation", kFour, kRain);
  c.AddStations("temperature", kFour, kTemperature);
  c.AddStations("wind_speed", kFour, kWind);
  auto correction = c.Make();
  std::vector<float> result[2];
  for (int pass = 0; pass < 2; ++pass) {
    // The grids are filled anew in each pass, since CorrectGrid overwrites the precipitation;
    // otherwise the second pass would correct the result of the first. Temperatures run from -1 to
    // 1 and so cross the threshold of 0.5, which brings both phases into play.
    for (int r = 1; r <= rows; ++r) {
      for (int col = 1; col <= cols; ++col) {
        c.run.raster.Grid("precipitation")[r][col] = 0.1f * ((r * col) % 37);
        c.run.raster.Grid("temperature")[r][col] = 0.05f * ((r + 3 * col) % 41) - 1;
        c.run.raster.Grid("wind_speed")[r][col] = 0.1f * ((5 * r + col) % 53);
      }
    }
    // The thread count outlives this test, so it is saved and put back for the tests that follow.
    const int before = omp_get_max_threads();
    omp_set_num_threads(pass == 0 ? 1 : omp_get_num_procs());
    correction->CorrectGrid();
    omp_set_num_threads(before);
    result[pass] = GridCells(c.run.raster.Grid("precipitation"), rows, cols);
  }
  // Compares the bytes, so a difference in the last bit of a single cell fails.
  EXPECT_EQ(std::memcmp(result[0].data(), result[1].data(), result[0].size() * sizeof(float)), 0);
}

// -- re-fit of the regression --

RegressionRecord RecordOf(const regression_params& g) {
  // The order is that of the regression file: each inversion stands between the lines of the two
  // zones it separates, and the trend takes the last three places, p[9] to p[11].
  return {2001,
          1,
          1,
          0,
          {0, g.intercept[1], g.slope[1], g.lower_inversion, g.intercept[2], g.slope[2],
           g.upper_inversion, g.intercept[3], g.slope[3], g.trend_base, g.trend_x, g.trend_y}};
}

// Arguments run from the lowest zone to the highest, with the boundaries z1 and z2 in their places
// between them. The trend slopes keep the defaults of regression_params.
regression_params Zones(float z1, float a1, float b1, float a2, float b2, float z2, float a3,
                        float b3, float trend = missing) {
  regression_params g;
  g.lower_inversion = z1, g.upper_inversion = z2;
  g.intercept[1] = a1, g.slope[1] = b1, g.intercept[2] = a2, g.slope[2] = b2;
  g.intercept[3] = a3, g.slope[3] = b3;
  g.trend_base = trend;
  return g;
}

TEST(CorrectionRefit, ConstantFactorScalesTheZonesOfARegressionFile) {
  constexpr float f = 1.3f, max_elevation = 2500;
  struct Case {
    const char* name;
    regression_params before;
    regression_params expect;
  };
  const Case cases[] = {
      {"z1 = 0, zones 2 and 3 meeting at z2, zone 3 of slope 0",
       Zones(0, 10, 0, 10, -0.004f, 1500, 4, 0),
       Zones(0, 10, 0, f * 10, f * -0.004f, 1500, f * 4, 0)},
      {"z1 = 0: the upper inversion moves to where zones 2 and 3 meet",
       Zones(0, 10, 0, 10, -0.004f, 1500, 5, -0.001f),
       Zones(0, 10, 0, f * 10, f * -0.004f, 5 / 0.003f, f * 5, f * -0.001f)},
      {"z1 > 0, zone 1 of slope 0, a trend: zone 2 joins zones 1 and 3, the trend follows "
       "intercept 1",
       Zones(500, 8, 0, 0, 0.1f, 1500, 12, -0.004f, 8),
       Zones(500, f * 8, 0, f * 8 + f * (6 - 8) / 1000 * -500, f * (6 - 8) / 1000.f, 1500, f * 12,
             f * -0.004f, f * 8)},
      {"z2 = z1: zone 2 keeps its copied line", Zones(1000, 8, 0.001f, 0, 0.1f, 1000, 12, -0.004f),
       Zones(1000, f * 8, f * 0.001f, 0, 0.1f, 1000, f * 12, f * -0.004f)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CorrectionRun c(1, 1, {1});
    SectionValues v;
    v.method = "2";
    // Method 2 takes its lines from the regression file, so no station file is written under this
    // name.
    v.station_line = "unused.txt";
    v.regression_line = c.run.dir.Write("regression.txt", RegressionText({RecordOf(k.before)}));
    meteointerpol& p = c.Add("precipitation", v);
    auto correction = c.Make(kConstant);
    // 2500 m lies above each z2 in the table, so zone 3 has a height range of its own in all
    // cases.
    correction->SetMaxElevation(max_elevation);
    correction->CorrectStationData();
    const regression_params& got = p.regression[1];
    // Mixed tolerance: for slopes near 0.005 it is practically 2e-6 absolute, for an inversion
    // near 1667 m about 0.003.
    auto near = [](float a, float b) { return std::fabs(a - b) <= 2e-6f * (1 + std::fabs(b)); };
    EXPECT_EQ(got.lower_inversion, k.expect.lower_inversion);
    EXPECT_PRED2(near, got.upper_inversion, k.expect.upper_inversion);
    EXPECT_PRED2(near, got.trend_base, k.expect.trend_base);
    for (int zone = 1; zone <= 3; ++zone) {
      SCOPED_TRACE(zone);
      EXPECT_PRED2(near, got.intercept[zone], k.expect.intercept[zone]);
      EXPECT_PRED2(near, got.slope[zone], k.expect.slope[zone]);
    }
  }
}

// Only zone 2 is skipped; zone 3 still takes the factor, 1.3 * 4 = 5.2.
TEST(CorrectionRefit, ZoneTwoWithoutSamplingHeightsKeepsItsLine) {
  // z2 <= 0 with z1 = 0: no height to sample zone 2 at.
  CorrectionRun c(1, 1, {1});
  SectionValues v;
  v.method = "2";
  v.station_line = "unused.txt";
  v.regression_line = c.run.dir.Write(
      "regression.txt", RegressionText({RecordOf(Zones(0, 10, 0, 10, -0.004f, -10, 4, 0))}));
  meteointerpol& p = c.Add("precipitation", v);
  auto correction = c.Make(kConstant);
  correction->SetMaxElevation(2500);
  correction->CorrectStationData();
  EXPECT_EQ(p.regression[1].intercept[2], 10);
  EXPECT_EQ(p.regression[1].slope[2], -0.004f);
  EXPECT_NEAR(p.regression[1].intercept[3], 1.3 * 4, 1e-5);
  // The height of the boundary is left open here; it must only not become infinite or NaN.
  EXPECT_TRUE(std::isfinite(p.regression[1].upper_inversion));
}

TEST(CorrectionRefit, FittedRegressionWithTrendTakesTheFactor) {
  // Method 10 on five stations without horizontal variation: the fit has a trend (more
  // than three stations); corrected, every point gets 1.3 times its value.
  CorrectionRun c(1, 1, {1});
  const std::vector<Station> five = {
      {400, 0, 0}, {800, 5000, 0}, {1200, 0, 5000}, {1600, 5000, 5000}, {2000, 2500, 1000}};
  std::vector<double> values;
  // Values fall linearly with altitude, from 10 at 400 m to 2 at 2000 m, with no dependence on x
  // or y.
  for (const Station& s : five) values.push_back(12 - 0.005 * s.altitude);
  SectionValues v;
  v.method = "10";
  v.regression_line = "1500 3000 100 0 0";
  v.station_line = c.run.WriteStations(five, {{2001, 1, 1, 0, values}}, 0, "p.txt");
  meteointerpol& p = c.Add("precipitation", v);
  auto correction = c.Make(kConstant);
  correction->SetMaxElevation(2500);
  // The fit has to exist before the correction and before the reference values are read, since
  // both work on p.regression.
  p.CalcEDR(0);
  // Without a trend the test would pass over the case it is for, so it stops here.
  ASSERT_TRUE(p.regression[1].has_trend);
  // Each point is x, y, altitude, unlike Station, which begins with the altitude. 300 m and 2400 m
  // lie outside the range of the stations, so the extrapolated ends of the profile are checked
  // too.
  const double points[4][3] = {{0, 0, 300}, {2000, 3000, 1000}, {4000, 100, 1800}, {10, 10, 2400}};
  std::vector<float> before;
  // Read before the correction, which replaces the regression in place.
  for (const auto& q : points) before.push_back(p.RegressionValue(1, 1, q[0], q[1], q[2]));
  correction->CorrectStationData();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& q = points[i];
    EXPECT_NEAR(p.RegressionValue(1, 1, q[0], q[1], q[2]), 1.3f * before[i],
                1e-5 * (1 + std::fabs(before[i])));
  }
}

TEST(CorrectionRefit, ConstantFactorScalesEveryCell) {
  // 3 x 4 cells from 100 m up to 2300 m; the factor 1.3 must scale the whole profile
  // and any horizontal trend, so every cell gets 1.3 times its uncorrected value.
  constexpr int rows = 3, cols = 4;
  constexpr float f = 1.3f;
  // Three zones meeting at 500 m and 3000 m; the highest cell lies below 3000 m.
  const RegressionRecord continuous = {
      2001, 1, 1, 0, {0, 2, 0.002f, 500, 2.5f, 0.001f, 3000, 8.5f, -0.001f, missing, 0, 0}};
  // The same with a trend of 0.5 per km eastwards at projected coordinates.
  RegressionRecord with_trend = continuous;
  // At x = 3.5e6 the trend gives -1748 + 1750 = 2, the intercept of zone 1. A base this large
  // against so small a result makes the case sensitive to rounding in the re-fit.
  with_trend.p[9] = -1748, with_trend.p[10] = 0.0005f, with_trend.p[11] = 0;
  // Stations rising 0.5 per km eastwards and 1 per km with altitude.
  std::vector<Station> rising;
  std::vector<double> rising_values;
  // Six stations in two rows of three. Altitude rises with each station while x starts again in
  // the second row, so the two gradients can be told apart. The first value is 2 + 0.3 = 2.3, the
  // last 2 + 2.05 + 4 = 8.05.
  for (int i = 0; i < 6; ++i) {
    const Station s{300.0 + 350 * i, 3.5e6 + 4000.0 * (i % 3), 5.3e6 + 3000.0 * (i / 3)};
    rising.push_back(s);
    rising_values.push_back(2 + 0.001 * s.altitude + 0.0005 * (s.x - 3.5e6));
  }
  struct Case {
    const char* name;
    int method;
    RegressionRecord record;
  };
  const Case cases[] = {
      {"regression file, z1 > 0, highest cell below z2", 2, continuous},
      {"regression file with a trend", 2, with_trend},
      {"fitted to stations with a horizontal gradient", 10, continuous},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<float> grids[2];
    for (bool correct : {false, true}) {
      CorrectionRun c(rows, cols, std::vector<float>(rows * cols, 1.f));
      // Heights follow the cell number, 0 to 11, so each of the 12 cells has its own altitude; the
      // lowest two, at 100 m and 300 m, and the third, at 500 m, cover zone 1 up to its boundary.
      for (int r = 1; r <= rows; ++r)
        for (int col = 1; col <= cols; ++col)
          c.run.Place(r, col, 3.5e6f + 2500.f * col, 5.3e6f + 2000.f * r,
                      100.f + 200.f * ((r - 1) * cols + col - 1));
      SectionValues v;
      v.method = std::to_string(k.method);
      v.station_line = c.run.WriteStations(rising, {{2001, 1, 1, 0, rising_values}}, 0, "p.txt");
      // The same setting holds a file name for method 2 and the parameters of the fit for method
      // 10.
      v.regression_line = k.method == 2
                              ? c.run.dir.Write("regression.txt", RegressionText({k.record}))
                              : "1500 3000 100 0 0";
      meteointerpol& p = c.Add("precipitation", v);
      auto correction = c.Make(kConstant);
      // The altitude of the highest cell, 100 + 200 * 11 = 2300 m. In the regression file cases
      // this is below z2 = 3000 m, so no cell lies in zone 3 and zone 2 is used only in part.
      correction->SetMaxElevation(100.f + 200.f * (rows * cols - 1));
      // Fitted in both passes, so the corrected and the uncorrected grid start from the same
      // regression.
      if (k.method == 10) p.CalcEDR(0);
      if (correct) correction->CorrectStationData();
      c.run.Step(p);
      grids[correct ? 1 : 0] = GridCells(p.result_grid, rows, cols);
    }
    // The tolerance is relative to the expected value, so small cells are held to the factor as
    // strictly as large ones.
    for (std::size_t i = 0; i < grids[0].size(); ++i)
      EXPECT_NEAR(grids[1][i], f * grids[0][i], 1e-4 * f * std::fabs(grids[0][i])) << "cell " << i;
  }
}

}  // namespace
