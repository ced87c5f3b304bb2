// Elevation regression: its evaluation, the per-step fit with its degenerate cases, the
// nearest station with a lapse rate, and the grids of methods 2, 3, 10, 11 and 12.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "meteo/meteoint.h"
#include "tests/meteo/meteo_run.h"
#include "tests/support/test_grid.h"

namespace {

using namespace meteo_test;

// The marker is -1 - nodata, just below the limit. The limit itself, -9999, still counts as a
// value when a regression is evaluated or mixed, but not when one is fitted.
constexpr float nodata = 9999, missing = -10000;

// -- kernels --

regression_params ThreeZones() {
  regression_params p;
  // Zones are numbered from 1, so element 0 of the arrays is left alone. Each zone has its own
  // intercept and slope, which lets a result show which zone was used.
  p.intercept[1] = 10, p.intercept[2] = 20, p.intercept[3] = 30;
  p.slope[1] = -0.001f, p.slope[2] = -0.002f, p.slope[3] = -0.003f;
  p.lower_inversion = 500, p.upper_inversion = 1500;
  p.trend_base = missing;
  return p;
}

TEST(RegressionKernel, ZonesAndTrendByHand) {
  regression_params trend = ThreeZones();
  trend.has_trend = true;
  // At x 1000 and y 500 the two parts of the trend are 10 and -10 and cancel. The expected values
  // then show the base of 100 and the intercept difference plainly.
  trend.trend_base = 100, trend.trend_x = 0.01f, trend.trend_y = -0.02f;
  regression_params no_regression = ThreeZones();
  // A missing intercept of zone 1 marks the whole record as having no regression. The case looks
  // at 1000 m, in zone 2, whose own line is complete, and still expects no value.
  no_regression.intercept[1] = missing;
  regression_params no_zone3 = ThreeZones();
  // A gap in zone 3 affects that zone alone, unlike a missing intercept 1, so a cell at 400 m
  // keeps its 9.6.
  no_zone3.slope[3] = missing;
  struct Case {
    const char* name;
    regression_params p;
    double x, y, z;
    float expect;
  };
  // Both inversion heights belong to zone 2. At exactly 500 m zone 1 would give 10 - 0.5 = 9.5
  // instead of 19, and at 1500 m zone 3 would give 30 - 4.5 = 25.5 instead of 17. With a trend,
  // its base takes the place of intercept 1, and a higher zone adds only its intercept minus
  // intercept 1.
  const Case cases[] = {
      {"below the lower inversion: zone 1, 10 - 0.4", ThreeZones(), 0, 0, 400, 9.6f},
      {"at the lower inversion: zone 2, 20 - 1", ThreeZones(), 0, 0, 500, 19},
      {"at the upper inversion: zone 2, 20 - 3", ThreeZones(), 0, 0, 1500, 17},
      {"above: zone 3, 30 - 4.8", ThreeZones(), 0, 0, 1600, 25.2f},
      {"trend, zone 3: 100 + 10 - 10 + (30 - 10) - 4.8", trend, 1000, 500, 1600, 115.2f},
      {"trend, zone 1: 100 + 10 - 10 + 0 - 0.4", trend, 1000, 500, 400, 99.6f},
      {"no regression of the record", no_regression, 0, 0, 1000, missing},
      {"zone 3 without its slope", no_zone3, 0, 0, 1600, missing},
      {"... while zone 1 has its line", no_zone3, 0, 0, 400, 9.6f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The results are floats; near 115 two neighbouring ones lie about 8e-6 apart, so the bound
    // allows for rounding but not for a wrong term.
    EXPECT_NEAR(RegressionAt(k.p, k.x, k.y, k.z, -nodata, missing), k.expect, 2e-5f);
  }
}

TEST(RegressionKernel, IdwFractionMixAndFallbacks) {
  struct Case {
    const char* name;
    float regression, idw, expect;
  };
  // The fraction 0.25 is the weight of the idw part. If one part is missing the other counts in
  // full, not reduced by its weight. The last case has a regression of exactly -nodata, which is
  // mixed like any number: -7499.25 + 2.5 = -7496.75.
  const Case cases[] = {
      {"both: 0.75 * 7 + 0.25 * 10", 7, 10, 7.75f},
      {"regression alone", 7, missing, 7},
      {"idw alone", missing, 10, 10},
      {"neither", missing, missing, missing},
      {"-nodata is a value", -9999, 10, 0.75f * -9999 + 2.5f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FLOAT_EQ(MixRegressionIdw(k.regression, k.idw, 0.25f, -nodata), k.expect);
  }
}

TEST(RegressionKernel, NearestStationWithLapseRate) {
  // Stations 1 and 2 lie 5 from (0, 0), station 3 nearer but missing.
  const double z[] = {0, 500, 800, 0}, x[] = {0, 3, -4, 1}, y[] = {0, 4, -3, 0};
  // Element 0 of each array is not a station; the numbering starts at 1, so a count of 3 goes with
  // arrays of four.
  const double v[] = {0, 10, 20, missing};
  // Stations 1 and 2 tie at distance 5. Taking the second would give 20 + (1000 - 800) * -0.0065 =
  // 18.7 instead of 6.75, so the result tells which one won.
  const elevation_stations s{z, x, y, v, 3};
  // 10 + (1000 - 500) * -0.0065: the first of the equally near stations.
  EXPECT_FLOAT_EQ(NearestStationLapse(s, 0, 0, 1000, -0.0065f, -nodata, missing), 6.75f);
  // Station 3, 1 away at 0 m, once it is valid: 30 + 1000 * -0.0065.
  const double all_v[] = {0, 10, 20, 30};
  const elevation_stations all_valid{z, x, y, all_v, 3};
  EXPECT_FLOAT_EQ(NearestStationLapse(all_valid, 0, 0, 1000, -0.0065f, -nodata, missing), 23.5f);
  // With no valid station there is nothing to carry to the cell's altitude, and the marker passed
  // as the last argument comes back.
  const double none[] = {0, missing, missing, missing};
  EXPECT_EQ(NearestStationLapse({z, x, y, none, 3}, 0, 0, 1000, -0.0065f, -nodata, missing),
            missing);
}

// -- fit --

struct FitStation {
  double z, x, y, v;
};

regression_params Fit(const std::vector<FitStation>& stations, edr_params p,
                      float input_nodata = nodata) {
  // Each vector starts with one unused element, because the fit numbers its stations from 1. The
  // count passed on is that of the stations, not the length of the vectors.
  std::vector<double> z(1), x(1), y(1), v(1);
  for (const FitStation& s : stations) {
    z.push_back(s.z);
    x.push_back(s.x);
    y.push_back(s.y);
    v.push_back(s.v);
  }
  // p is a copy, so setting the limit here leaves the parameters of the caller's case as they
  // were.
  p.input_nodata = input_nodata;
  return FitElevationRegression({z.data(), x.data(), y.data(), v.data(), int(stations.size())}, p);
}

// Stations on a plain of fit cases: distinct places, no horizontal trend in the values.
std::vector<FitStation> OnPlain(const std::vector<std::pair<double, double>>& z_and_v) {
  std::vector<FitStation> s;
  double place = 0;
  for (const auto& [z, v] : z_and_v) {
    // The places lie on a parabola, (0, 0), (1000, 1000), (2000, 4000) and so on. No three are on
    // one straight line, so a trend is not ruled out by the layout.
    s.push_back({z, place, place * place / 1000, v});
    place += 1000;
  }
  return s;
}

// Stations that share an altitude count as one point with their mean value: 10 and 12 at 400 m
// become 11, and the line runs from there to 6 at 1000 m.
TEST(RegressionFit, CasesOfTheFitByHand) {
  struct Case {
    const char* name;
    std::vector<FitStation> stations;
    edr_params p;  // Zl, Zu, tolerance, overlap, cluster range
    // Altitudes and the values expected there. In the case of a point exactly at Zl, the upper
    // stations (1000, 8) and (2000, 4) give 12 - 0.004 z. Zone 1 takes that line over, so at 500 m
    // the result is 10 and not the station's own 11.
    std::vector<std::pair<double, float>> z_and_value;
  };
  const auto line = [](double z) { return static_cast<float>(12 - 0.005 * z); };
  // For the case with Zu = Zl = 1000, the lower stations give 11 - 0.005 z and the upper ones 32 -
  // 0.01 z. These cross at 4200 m, far from Zl. Zone 2 is then the single altitude 1000 m and
  // takes the lower line, 11 - 5 = 6, while 1500 m has the upper one, 32 - 15 = 17.
  const Case cases[] = {
      {"400, 800, 1200 m with 10, 8, 6: 12 - 0.005 z everywhere",
       OnPlain({{400, 10}, {800, 8}, {1200, 6}}),
       {1500, 3000, 100, 0, 0},
       {{0, 12}, {400, 10}, {1500, line(1500)}, {2500, line(2500)}, {4000, line(4000)}}},
      {"one station on either side of Zl, further apart than Cr: the line through both",
       OnPlain({{400, 10}, {1000, 7}}),
       {500, 2000, 1000, 0, 300},
       {{0, 12}, {400, 10}, {1000, 7}, {3000, line(3000)}}},
      {"the same closer than Cr: their mean",
       OnPlain({{400, 10}, {1000, 7}}),
       {500, 2000, 1000, 0, 700},
       {{0, 8.5f}, {1000, 8.5f}, {3000, 8.5f}}},
      {"one station below Zl",
       OnPlain({{400, 10}}),
       {500, 2000, 100, 0, 100},
       {{0, 10}, {2000, 10}}},
      {"one station above Zl, overlap on",
       OnPlain({{1000, 7}}),
       {500, 2000, 100, 1, 100},
       {{0, 7}, {2000, 7}}},
      {"a value of exactly -nodata is left out",
       OnPlain({{400, 10}, {800, 8}, {1000, -9999}, {1200, 6}}),
       {1500, 3000, 100, 0, 0},
       {{0, 12}, {1000, 7}}},
      // Decisions on the degenerate cases.
      {"single point of group 1 exactly at Zl: zone 1 takes zone 2's line",
       OnPlain({{500, 11}, {700, missing}, {1000, 8}, {2000, 4}}),
       {500, 3000, 100, 0, 0},
       {{0, 12}, {500, 10}, {1500, 6}}},
      {"crossing out of tolerance with Zu = Zl: zone 2 takes zone 1's line",
       OnPlain({{200, 10}, {600, 8}, {1200, 20}, {2000, 12}}),
       {1000, 1000, 0, 0, 0},
       {{500, 8.5f}, {1000, 6}, {1500, 17}}},
      {"several stations at one altitude with cluster range 0 are one point",
       OnPlain({{400, 10}, {400, 12}, {1000, 6}}),
       {700, 3000, 100, 0, 0},
       {{400, 11}, {1000, 6}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // One fit serves all altitudes of the case, so the listed values check how its zones fit
    // together and not just single points.
    const regression_params r = Fit(k.stations, k.p);
    for (const auto& [z, value] : k.z_and_value) {
      SCOPED_TRACE(z);
      EXPECT_NEAR(RegressionAt(r, 0, 0, z, -nodata, missing), value, 1e-4f);
    }
  }
}

TEST(RegressionFit, TrendFromFourValidStationsNotThree) {
  const std::vector<FitStation> four = {
      {500, 0, 0, 10}, {600, 1000, 0, 11}, {700, 0, 1000, 7}, {800, 1000, 1000, 8.5}};
  const edr_params p{1500, 3000, 100, 0, 0};
  EXPECT_TRUE(Fit(four, p).has_trend);
  // Three stations would determine a plane exactly whatever their values are, so the fit asks for
  // a fourth before it takes a trend.
  EXPECT_FALSE(Fit({four.begin(), four.begin() + 3}, p).has_trend);
  std::vector<FitStation> one_missing = four;
  // Four stations are passed but three have a value; it is the valid ones that count.
  one_missing[3].v = missing;
  EXPECT_FALSE(Fit(one_missing, p).has_trend);
  // Five stations on one straight line leave the plane undetermined: no trend.
  std::vector<FitStation> in_line;
  // In exact arithmetic the plane's equations are singular here, but 0.3 * x is rounded, so a test
  // for exactly zero could miss it. The sines scatter the values about any line through the
  // altitudes, which leaves something a trend could be fitted to.
  for (double x : {1000.0, 2500.0, 4100.0, 7300.0, 9900.0})
    in_line.push_back({300 + x / 20, x, 0.3 * x + 5, std::sin(x)});
  EXPECT_FALSE(Fit(in_line, p).has_trend);
}

TEST(RegressionFit, RecoversLapseRateAndPlaneAtProjectedCoordinates) {
  // Each place at two altitudes, so the altitudes do not follow x or y: the line takes
  // the lapse rate and the trend the plane, exactly.
  struct Case {
    const char* name;
    double a, cx, cy;
    float input_nodata;
  };
  // The constants bring the values back to a few units at the stations: at x 3.51e6 and y 5.31e6
  // the first plane is -165 + 702 - 531 = 6 and the second -1760 + 702 + 1062 = 4. The second case
  // checks that its large negative constant is not mistaken for a missing trend, since the limit
  // there is -999.
  const Case cases[] = {
      {"plane of 0.2 and -0.1 per km", -165, 2e-4, -1e-4, 9999},
      // Taken to x = 0, y = 0 the plane would read -1760, below -nodata.
      {"plane of 0.2 per km both ways, nodata 999", -1760, 2e-4, 2e-4, 999},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const double lapse = -0.006;
    auto truth = [&](double x, double y, double z) {
      return k.a + lapse * z + k.cx * x + k.cy * y;
    };
    std::vector<FitStation> stations;
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{3.50e6, 5.30e6},
                                                                     {3.52e6, 5.30e6},
                                                                     {3.50e6, 5.32e6},
                                                                     {3.52e6, 5.32e6},
                                                                     {3.51e6, 5.31e6}})
      for (double z : {600.0, 1400.0}) stations.push_back({z, x, y, truth(x, y, z)});
    // Zl at 3000 m lies above every station, so all ten form one group with one line. The points
    // checked below lie under it too, the highest at 2500 m.
    const regression_params r = Fit(stations, {3000, 4000, 0, 0, 0}, k.input_nodata);
    ASSERT_TRUE(r.has_trend);
    // One below the limit of the case, -10000 or -1000, so that the marker cannot be confused with
    // a valid result.
    const float missing_marker = -1 - k.input_nodata;
    // The first point is inside the square of stations; the other two lie outside it and also
    // below and above the stations' altitudes, where an error in a slope grows.
    for (const auto& [x, y, z] : std::vector<std::array<double, 3>>{
             {3.505e6, 5.315e6, 1000}, {3.49e6, 5.33e6, 200}, {3.53e6, 5.29e6, 2500}}) {
      SCOPED_TRACE(x);
      // In the second case the y part alone is near 1060 and largely cancels against the constant.
      // Neighbouring floats of that size are about 1.2e-4 apart, so the bound fails if large parts
      // are rounded to float before they are added.
      EXPECT_NEAR(RegressionAt(r, x, y, z, -k.input_nodata, missing_marker), truth(x, y, z), 1e-4);
    }
  }
}

// -- grids of the methods --

// Stations at several altitudes and places; their values fall with altitude and vary
// across the raster, so that methods 10 and 11 fit a trend.
const std::vector<Station> kHill = {
    {400, 0, 0}, {800, 5000, 0}, {1200, 0, 5000}, {1000, 5000, 5000}, {600, 2500, 1000}};
// The values stand in the order of kHill, one for each station.
const std::vector<Record> kHillRecords = {{2001, 1, 1, 0, {10, 8.2, 5.7, 6.9, 9.1}},
                                          {2001, 1, 1, 1, {11, 9.0, 6.1, 7.5, 9.9}}};

// Regression records of the hours 0 and 1: three zones with a trend, then no regression.
std::vector<RegressionRecord> TwoRegressionRecords() {
  return {{2001, 1, 1, 0, {0, 12, -0.005f, 500, 14, -0.009f, 1000, 9, -0.004f, 15, 1e-4f, -2e-4f}},
          {2001, 1, 1, 1, {0, missing, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
}

// A section of the method with the inputs it reads.
SectionValues SectionOf(MeteoRun& run, int method) {
  SectionValues v;
  v.method = std::to_string(method);
  // The station file is written for every method, also for 2, which does not need it. A test that
  // wants other records writes them after this call and sets station_line again.
  v.station_line = run.WriteStations(kHill, kHillRecords);
  if (method == 2 || method == 3)
    v.regression_line = run.dir.Write("regression.txt", RegressionText(TwoRegressionRecords()));
  // The five numbers are Zl, Zu, tolerance, overlap and cluster range. With Zl at 1500 m, above
  // the highest station at 1200 m, all of kHill goes into one line.
  if (method == 10 || method == 11) v.regression_line = "1500 3000 100 0 0";
  if (method == 12) v.regression_line = "-0.0065";
  return v;
}

// Both stations are 5 from the first cell. Station 1 gives 10 - 3.25 = 6.75, station 2 would give
// 20 - 1.3 = 18.7. The second cell lies 300 m below station 1, so the lapse rate raises its value
// to 11.95.
TEST(RegressionStep, NearestStationTakesTheFirstOfEquallyNearOnes) {
  MeteoRun run(1, 2, {1, 1});
  run.Place(1, 1, 0, 0, 1000);
  run.Place(1, 2, 3, 4, 200);  // on station 1
  SectionValues v;
  v.method = "12";
  v.regression_line = "-0.0065";
  v.station_line = run.WriteStations({{500, 3, 4}, {800, -4, -3}}, {{2001, 1, 1, 0, {10, 20}}});
  auto m = run.Make(v);
  run.Step(*m);
  EXPECT_FLOAT_EQ(run.Result()[1][1], 10 + 500 * -0.0065f);
  EXPECT_FLOAT_EQ(run.Result()[1][2], 10 - 300 * -0.0065f);
}

TEST(RegressionStep, IdwAndRegressionMixByTheFractionOrStandAlone) {
  // Radius 1: a cell on a station has that station's value as its idw part, a cell
  // away from every station none. The regression is 12 - 0.005 z, from the file
  // (method 3) or fitted to the three stations (method 11).
  const std::vector<Station> three = {{400, 0, 0}, {800, 5000, 0}, {1200, 0, 5000}};
  // Both hours have the same station values, so in method 3 a difference between them comes from
  // the regression record alone.
  const std::vector<Record> records = {{2001, 1, 1, 0, {10, 8, 6}}, {2001, 1, 1, 1, {10, 8, 6}}};
  for (int method : {3, 11}) {
    SCOPED_TRACE(method);
    MeteoRun run(1, 2, {1, 1});
    run.Place(1, 1, 0, 0, 1000);
    run.Place(1, 2, 2500, 2500, 1000);
    SectionValues v;
    v.method = std::to_string(method);
    v.station_line = run.WriteStations(three, records);
    v.radius = "1";
    v.fraction = "0.25";
    if (method == 3) {
      // The same line in all three zones makes the inversions irrelevant, and a missing p9 keeps a
      // trend out. The file then gives the same 12 - 0.005 z that method 11 fits to the stations.
      const float line[12] = {0, 12, -0.005f, 0, 12, -0.005f, 5000, 12, -0.005f, missing, 0, 0};
      RegressionRecord with{2001, 1, 1, 0, {}}, without{2001, 1, 1, 1, {}};
      std::copy(line, line + 12, with.p.begin());
      without.p[1] = missing;
      v.regression_line = run.dir.Write("regression.txt", RegressionText({with, without}));
    } else {
      v.regression_line = "1500 3000 100 0 0";
    }
    auto m = run.Make(v);
    // Method 11 has no regression until it is fitted to the station values of the hour, so this
    // call has to come before the step. Method 3 reads its regression from the file.
    if (method == 11) m->CalcEDR(0);
    run.Step(*m);
    // At 1000 m the regression gives 12 - 5 = 7 and the station on the cell has 10, so the mix is
    // 5.25 + 2.5 = 7.75.
    EXPECT_FLOAT_EQ(run.Result()[1][1], 0.75f * 7 + 0.25f * 10);
    EXPECT_FLOAT_EQ(run.Result()[1][2], 7) << "no station in the radius: the regression alone";
    if (method == 3) {
      // In this hour one cell has a value and the other has none. That is still a field: the empty
      // cell gets the replacement, whereas an hour in which no cell has a value keeps the previous
      // grid, as the next test shows.
      m->ReadNextData();
      run.Step(*m);
      EXPECT_FLOAT_EQ(run.Result()[1][1], 10) << "no regression: the idw part alone";
      EXPECT_FLOAT_EQ(run.Result()[1][2], -1000) << "neither: the lower replacement";
    }
  }
}

// An hour whose record gives no cell a value: a regression record without a fit
// (methods 2 and 3, the latter with every station missing too), or no station the
// elevation fit takes (methods 10 and 11 leave out a value of exactly -nodata, which
// the inverse-distance part would take). In the first hour of the run the run ends with
// 49; later the cells keep the previous hour's values, with a WARNING naming the place.
TEST(RegressionStep, AnHourWithoutAFieldKeepsThePreviousOrEndsTheFirstHour) {
  const std::string keep = "; the cells keep the values of the step before";
  const std::string first =
      ", the first hour of the run, so there are no values of an hour "
      "before to keep: start the run at an hour in which ";
  const std::string first_fit = first + "the regression file has a fit";
  const std::string first_station = first + "a station has a value";
  const std::string no_fit_0 =
      "the regression record of temperature on 1.1.2001 0 h ({dir}"
      "regression, line 2) has no fit (its intercept 1 is below -9999)";
  const std::string no_fit_1 =
      "the regression record of temperature on 1.1.2001 1 h ({dir}"
      "regression, line 3) has no fit (its intercept 1 is below -9999)";
  // The limit of 555 is strict for the fit: a station at exactly -555 is left out, hence "above
  // -555 only".
  const std::string none_0 =
      "every station of temperature is missing on 1.1.2001 0 h ({dir}stations.txt, line 6) for "
      "the elevation fit, which takes values above -555 only";
  const std::string none_1 =
      "every station of temperature is missing on 1.1.2001 1 h ({dir}stations.txt, line 7) for "
      "the elevation fit, which takes values above -555 only";
  struct Case {
    const char* name;
    int method;
    // Kept as text because it goes into the section unchanged; the number is taken from it below.
    const char* nodata;  // of the section
    bool binary;         // regression file form
    long hour;           // the hour without a field: 0 = the first hour of the run
    std::string says;    // {dir}: the test's directory
  };
  // The binary case has no lines to name, so its message gives the record, counted from 1: hour 1
  // is record 2. Its nodata of 555 shows that the limit in the message comes from the section.
  const Case cases[] = {
      {"2, first record without a fit", 2, "9999", false, 0, no_fit_0 + first_fit},
      {"2, a later text record", 2, "9999", false, 1, no_fit_1 + keep},
      {"2, a later binary record, another nodata", 2, "555", true, 1,
       "the regression record of temperature on 1.1.2001 1 h ({dir}regression, record 2) has no "
       "fit (its intercept 1 is below -555)" +
           keep},
      {"3, first record without a fit nor a station", 3, "9999", false, 0,
       no_fit_0 + " and every station is missing ({dir}stations.txt, line 6)" + first_fit},
      {"3, a later record without a fit nor a station", 3, "9999", false, 1,
       no_fit_1 + " and every station is missing ({dir}stations.txt, line 7)" + keep},
      {"10, first hour at -nodata", 10, "555", false, 0, none_0 + first_station},
      {"10, a later hour at -nodata", 10, "555", false, 1, none_1 + keep},
      {"11, first hour at -nodata", 11, "555", false, 0, none_0 + first_station},
      {"11, a later hour at -nodata", 11, "555", false, 1, none_1 + keep},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeteoRun run(1, 2, {1, 1});
    run.Place(1, 1, 0, 0, 1000);
    run.Place(1, 2, 2500, 2500, 300);
    const float limit = std::stof(k.nodata);
    std::vector<Record> records = kHillRecords;
    std::vector<RegressionRecord> regression = TwoRegressionRecords();
    // Both hours start out with the same complete fit; the spoiling below then touches only the
    // hour of the case, so the other hour is known to give a field.
    regression[1] = regression[0];
    regression[1].hour = 1;
    regression[static_cast<std::size_t>(k.hour)].p[1] = -limit - 1;
    // Method 3 with stations below -nodata; methods 10 and 11 with exactly -nodata.
    if (k.method != 2)
      records[static_cast<std::size_t>(k.hour)].values.assign(
          kHill.size(), k.method == 3 ? -limit - 1.0 : -limit);
    // SectionOf writes the unchanged kHill records. The station file, and for methods 2 and 3 the
    // regression file, are therefore written again below, after this call.
    SectionValues v = SectionOf(run, k.method);
    v.nodata = k.nodata;
    // With a factor of 2 a kept grid that was scaled once more would come out doubled, so the
    // comparison at the end would notice it.
    v.scaling = "2";
    v.station_line = run.WriteStations(kHill, records);
    if (k.method <= 3)
      v.regression_line = run.dir.Write(
          "regression", k.binary ? RegressionBinary(regression) : RegressionText(regression));
    auto m = run.Make(v);
    auto step = [&] {
      // Methods 10 and 11 need a new fit for each hour, before the step; without it the step would
      // not see this hour's stations.
      if (k.method >= 10) m->CalcEDR(0);
      run.Step(*m);
    };
    std::string says = k.says;
    for (std::size_t at; (at = says.find("{dir}")) != std::string::npos;)
      says.replace(at, 5, run.dir.Path(""));
    if (k.hour == 0) {
      // Make has already succeeded outside the check, so the run ends in the step and not while
      // the section is read.
      ExpectFatal(49, says, step);
      continue;
    }
    step();
    // A copy is needed, since the second step works on the same result grid.
    const std::vector<float> before = GridCells(run.Result(), 1, 2);
    m->ReadNextData();
    step();
    EXPECT_EQ(GridCells(run.Result(), 1, 2), before) << "the cells keep their values, unscaled";
    // The message must follow the opening of the description directly, so the text checked is the
    // start of a level 2 line and not just a phrase somewhere in the log.
    const std::string warning = "<line level=\"2\" description= \"" + says;
    EXPECT_NE(run.capture.XmlText().find(warning), std::string::npos) << "a WARNING: " << says;
  }
}

TEST(RegressionStep, PointValueIsTheCellValue) {
  for (int method : {2, 3, 10, 11, 12}) {
    SCOPED_TRACE(method);
    // The last cell has zone 2 and the others zone 1, so the agreement is checked in more than one
    // zone of the raster.
    MeteoRun run(2, 3, {1, 1, 1, 1, 1, 2});
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 3; ++c) run.Place(r, c, 1700.f * c, 1300.f * r, 250.f * (r + 2 * c));
    auto m = run.Make(SectionOf(run, method));
    if (method >= 10) m->CalcEDR(0);
    run.Step(*m);
    // One element for each station plus the unused element 0, as the stations are numbered from 1.
    std::vector<double> scratch(kHill.size() + 1);
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 3; ++c)
        EXPECT_FLOAT_EQ(m->PointValue(scratch.data(), 1700.f * c, 1300.f * r, 250.f * (r + 2 * c)),
                        run.Result()[r][c]);
  }
}

TEST_F(MeteoOnWideRaster, RegressionMethodsSameGridOnOneAndAllThreads) {
  for (int method : {2, 3, 10, 11, 12}) {
    SCOPED_TRACE(method);
    SectionValues v;
    v.method = std::to_string(method);
    v.station_line = station_file;
    if (method == 2 || method == 3)
      v.regression_line = run.dir.Write("regression.txt", RegressionText(TwoRegressionRecords()));
    // Method 12 takes a single lapse rate here, methods 10 and 11 the five parameters of the fit,
    // this time with a cluster range of 500.
    if (method >= 10) v.regression_line = method == 12 ? "-0.0065" : "1500 3000 100 0 500";
    v.ratio = method == 11 ? "0.7" : "1";
    auto m = run.Make(v);
    // The fit is made once, ahead of both runs, so the two grids start from the same regression
    // and can differ only through the threads.
    if (method == 10 || method == 11) m->CalcEDR(0);
    const std::vector<float> one = GridWithThreads(*m, 1);
    const std::vector<float> all = GridWithThreads(*m, omp_get_num_procs());
    // The bytes are compared, which is stricter than comparing floats: 0 and -0 would count as
    // different, and no rounding difference between thread counts is allowed.
    EXPECT_EQ(std::memcmp(one.data(), all.data(), one.size() * sizeof(float)), 0);
    // All methods of the loop share the one run of the fixture, so each object is released before
    // the next is made.
    m->FreeMemory();
  }
}

TEST(RegressionSection, DescriptionLinesOfTheStatisticsHeader) {
  for (int method : {2, 3, 9, 10, 11, 12}) {
    SCOPED_TRACE(method);
    MeteoRun run(1, 1, {1});
    SectionValues v = SectionOf(run, method);
    // Method 9 reads a grid list instead of stations, so the station line from SectionOf is
    // replaced. The listed grid need not exist, as no step is made.
    if (method == 9)
      v.station_line = run.dir.Write("list.txt", "a\nb\nc\nd\ne\n2001 1 1 0 grid.asc\n") +
                       " AdditionalColumns=0";
    v.statistics = "temperature.stat 2001";
    // The object is released before the file is read back; the header is there although no hour
    // was interpolated.
    run.Make(v)->FreeMemory();
    std::istringstream header(TempDir::Read(run.dir.Path("temperature.stat")));
    std::string line;
    // The first line is read and dropped; the description is on the second.
    std::getline(header, line);
    std::getline(header, line);
    const std::string stations = run.dir.Path("stations.txt"),
                      control = run.dir.Path("control.$$$");
    // The index is the method number, so the order matters. Methods that the loop does not visit
    // have an empty entry to keep the others in place.
    const std::string expect[13] = {
        "",
        "",
        "temperature interpolated with regression from  " + run.dir.Path("regression.txt") +
            ", zones from zone.grd, control file: " + control,
        "temperature interpolated with idw+regression from " + stations +
            ", zones from zone.grd,weighting =  2.0, fraction distance: =  0.5 max distance =    "
            "10000, control file " +
            control + ", additional columns: 0",
        "",
        "",
        "",
        "",
        "",
        "temperature read in from grids containing already interpolated data (" +
            run.dir.Path("list.txt") + ", add. col.: 0) zones from zone.grd, control file " +
            control,
        "temperature interpolated with elevation dependent regression for values taken from " +
            stations + ", control file " + control,
        "temperature interpolated with elevation dependent regression + idw, all values taken "
        "from " +
            stations + ", control file " + control,
        "temperature interpolated with Thiessen plus elevation lapserate, all values taken from " +
            stations + ", control file " + control,
    };
    // The whole line is compared, so the fixed spaces in the entry for method 3 count as well.
    EXPECT_EQ(line, expect[method] + "_submodel:");
  }
}

}  // namespace
