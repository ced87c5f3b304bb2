/*
 * Checks the station interpolation at three depths: single kernels against hand-computed weights,
 * construction from control-file lines with its error texts, and whole runs over station files. In
 * the run tests a SectionValues is filled with texts, MeteoRun writes the station file and turns
 * the lines into an object with Make, and the test then alternates Step, which interpolates the
 * loaded record, with ReadNextData, which moves to the following one. Make already loads the start
 * record, so raster geometry, start and end dates and the progress interval have to be set before
 * it. Errors are caught with ExpectFatal, which is given the code and a text to look for.
 */
#include "meteo/meteoint.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "framework/signals.h"
#include "tests/meteo/meteo_run.h"
#include "tests/support/diag_capture.h"
#include "tests/support/omp_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"

namespace {

using namespace meteo_test;

// The three stations of the hand-computed weighting cases.
const std::vector<Station> kThree = {{0, 3, 4}, {0, 0, 2}, {0, 6, 8}};
// Each record is year, month, day, hour and one value per station. Both hours hold the same
// values, so a test may move on by one record without changing the expected weighting result.
const std::vector<Record> kThreeRecords = {{2001, 1, 1, 0, {10, 20, 40}},
                                           {2001, 1, 1, 1, {10, 20, 40}}};

// -- kernels --

TEST(MeteoKernel, InverseDistanceWeightPaths) {
  // Cell at (0, 0); the stations lie 5, 2 and 10 away.
  const double x[] = {0, 3, 0, 6}, y[] = {0, 4, 2, 8}, v[] = {0, 10, 20, 40};
  // Station arrays are 1-based: slot 0 is a filler and the count is 3, not the array length of 4.
  // The scratch array needs the same extra slot, hence 4 doubles for three stations.
  const idw_stations s{x, y, v, 3};
  double scratch[4];
  const double r5 = std::pow(5.0, -1.5), r2 = std::pow(2.0, -1.5), r10 = std::pow(10.0, -1.5);
  // The code is 1000 times the weight and picks the path. On the squared path the radius is handed
  // over already squared, as 36 for a radius of 6, because squared distances are compared there;
  // the other two paths take it plain.
  struct Case {
    const char* name;
    int code;
    float weight, radius;
    double expect;
  };
  // In the first case the weights are 0.04, 0.25 and 0.01, together 0.3, and the weighted values
  // 0.4 + 5 + 0.4 make 5.8, so about 19.33 is expected. With radius 6 the third term drops out of
  // both sums, leaving 5.4 / 0.29, about 18.62.
  const Case cases[] = {
      {"squared, all in radius: (10/25+20/4+40/100)/(1/25+1/4+1/100)", 2000, 2, 1e4f * 1e4f,
       5.8 / 0.3},
      {"squared, radius 6 leaves out the station 10 away", 2000, 2, 36, 5.4 / 0.29},
      {"linear: (10/5+20/2+40/10)/(1/5+1/2+1/10)", 1000, 1, 1e4f, 16.0 / 0.8},
      {"linear, radius 6", 1000, 1, 6, 12.0 / 0.7},
      {"power 1.5", 1500, 1.5f, 1e4f, (10 * r5 + 20 * r2 + 40 * r10) / (r5 + r2 + r10)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const idw_params p{k.weight, k.radius, 1, -9999, -10000};
    float got = 0;
    // The path is a template argument, so the path found at run time has to be mapped to one
    // instantiation per branch.
    switch (IdwPathOf(k.code)) {
      case idw_path::squared:
        got = IdwKernel<idw_path::squared, false>(s, 0, 0, p, scratch);
        break;
      case idw_path::linear:
        got = IdwKernel<idw_path::linear, false>(s, 0, 0, p, scratch);
        break;
      case idw_path::power:
        got = IdwKernel<idw_path::power, false>(s, 0, 0, p, scratch);
        break;
    }
    // The tolerance is relative to the expected value because the kernel result is held as a
    // float, which carries about seven digits.
    EXPECT_NEAR(got, k.expect, 1e-5 * k.expect);
  }
}

// A station whose value is the missing marker -10000 must add neither value nor weight. Here it
// lies exactly on the cell, so counting it would dominate the result.
TEST(MeteoKernel, MissingStationsAndEmptyRadius) {
  const double x[] = {0, 0, 0.5}, y[] = {0, 0, 0}, v[] = {0, -10000, 7};
  const idw_stations s{x, y, v, 2};
  double scratch[3];
  // Station 1 is missing; station 2 at squared distance 0.25 weighs 4 and is alone.
  const idw_params p{2, 100, 1, -9999, -10000};
  EXPECT_FLOAT_EQ((IdwKernel<idw_path::squared, false>(s, 0, 0, p, scratch)), 7.f);
  // The kernel leaves each station's weight in the scratch array under the station's own index: 1
  // / 0.25 = 4 for the valid station and 0 for the missing one. A stale or skipped slot would show
  // up here.
  EXPECT_DOUBLE_EQ(scratch[2], 4.0);
  EXPECT_DOUBLE_EQ(scratch[1], 0.0);
  // The radius 0.1 is below the squared distance 0.25, so no station is left and the sum of
  // weights is empty. The kernel then has to return the missing marker instead of dividing by
  // zero.
  const idw_params tight{2, 0.1f, 1, -9999, -10000};
  EXPECT_EQ((IdwKernel<idw_path::squared, false>(s, 0, 0, tight, scratch)), -10000.f);
}

// With the ratio applied the result is (5 + 13.33) / 0.833 = 22; with plain distances it is (2.5 +
// 13.33) / 0.583, about 27.14. The second template argument decides which of the two is computed,
// so the variant with false ignores the 0.5 in the same parameters.
TEST(MeteoKernel, AnisotropyShortensDistancesAlongTheMainAxis) {
  // b/a = 0.5: the station 4 along x counts as 2 away, the one 3 along y stays 3 away.
  const double x[] = {0, 4, 0}, y[] = {0, 0, 3}, v[] = {0, 10, 40};
  const idw_stations s{x, y, v, 2};
  double scratch[3];
  const idw_params p{1, 1e4f, 0.5f, -9999, -10000};
  EXPECT_NEAR((IdwKernel<idw_path::linear, true>(s, 0, 0, p, scratch)),
              (10 / 2.0 + 40 / 3.0) / (1 / 2.0 + 1 / 3.0), 1e-5);
  EXPECT_NEAR((IdwKernel<idw_path::linear, false>(s, 0, 0, p, scratch)),
              (10 / 4.0 + 40 / 3.0) / (1 / 4.0 + 1 / 3.0), 1e-5);
}

// The expected values are the plain rotation matrix about the corner (100, 20). For (110, 20) the
// offset (10, 0) turns by -30 degrees into (8.66, -5), which gives (108.66, 15).
TEST(MeteoKernel, RotationTurnsByMinusSlopeAboutTheCorner) {
  const double slope = 30 * M_PI / 180, c = std::cos(slope), s = std::sin(slope);
  struct Case {
    const char* name;
    double x, y;
  };
  // Two points have no x offset, where a quotient dy/dx is undefined, and one lies left of the
  // corner, where that quotient alone cannot tell the quadrant. They pin the result down for such
  // positions too.
  const Case cases[] = {{"on the x axis", 110, 20},
                        {"straight above", 100, 70},
                        {"straight below", 100, -30},
                        {"left and below", 40, -10}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const rotated_point p = RotatePoint(k.x, k.y, 100, 20, slope);
    const double dx = k.x - 100, dy = k.y - 20;
    EXPECT_NEAR(p.x, 100 + dx * c + dy * s, 1e-9);
    EXPECT_NEAR(p.y, 20 - dx * s + dy * c, 1e-9);
  }
}

// The parameters are factor, lower limit, its replacement, upper limit, its replacement. The
// factor comes first: 3 * 2 = 6 exceeds 5 and becomes 4.5, while 2.5 * 2 = 5 equals the limit and
// stays. The marker is scaled like a number, so -20000 falls below -5 and ends as -4.
TEST(MeteoKernel, ScalingThenLimits) {
  const post_params p{2, -5, -4, 5, 4.5f};
  struct Case {
    const char* name;
    float in, expect;
  };
  const Case cases[] = {{"inside", 1, 2},
                        {"above after scaling", 3, 4.5f},
                        {"exactly the upper limit stays", 2.5f, 5},
                        {"exactly the lower limit stays", -2.5f, -5},
                        {"below", -3, -4},
                        {"missing marker takes the lower replacement", -10000, -4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ScaleAndLimit(k.in, p), k.expect);
  }
}

// Up to the 15th a day is blended with the previous month, from the 16th with the next one. The
// previous month's share is (16 - day) / days_prev, so 1/28 on 15 March and 15/30 on the 1st,
// which gives (450 + 300) / 30 = 25. The divisor changes to the length of the current month on the
// 16th: 940 / 31, about 30.32.
TEST(MeteoKernel, ScenarioOfDayAroundMidMonth) {
  // Monthly values 20 (previous), 30 (this), 40 (next).
  struct Case {
    const char* name;
    long day;
    int days_prev, days_this;
    double expect;
  };
  const Case cases[] = {
      {"15 March 2001: 27/28 of March + 1/28 of February", 15, 28, 31, (27 * 30 + 20) / 28.0},
      {"16 March 2001: 30/31 of March + 1/31 of April", 16, 28, 31, (30 * 30 + 40) / 31.0},
      {"15 March 2004 (leap): 28/29 of March + 1/29 of February", 15, 29, 31,
       (28 * 30 + 20) / 29.0},
      {"1st: halfway towards the previous month", 1, 30, 31, (15 * 30 + 15 * 20) / 30.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_NEAR(ScenarioOfDay(k.day, k.days_prev, k.days_this, 20, 30, 40), k.expect, 1e-5);
  }
}

// -- section --

TEST(MeteoSection, ConstructsRegistersAndWritesStatisticsHeader) {
  // One row of three cells in zones 1, 1 and 2. The two distinct zones are what gives the
  // statistics header its two zone columns ahead of the total.
  MeteoRun run(1, 3, {1, 1, 2});
  SectionValues v;
  v.station_line = run.WriteStations(kThree, kThreeRecords) + "   AdditionalColumns=0";
  v.statistics = "temperature.stat 2001";
  auto m = run.Make(v);

  // The index is kept in a local because the same registry entry is looked at again after
  // FreeMemory, when it must be empty.
  const int entry = m->grid_index;
  EXPECT_EQ(run.raster.registry()[entry].identifier, "temperature");
  EXPECT_EQ(run.raster.registry()[entry].grid, m->result_grid);
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(m->result_grid[1][c], TinyRaster::nodata);
  // FindGrid answers 0 for a name that is not registered, so entry 0 cannot stand for a found
  // grid.
  EXPECT_EQ(m->FindGrid("CoordXRot_temperature"), 0) << "no anisotropy, no rotated grids";

  long h, d, mo, y;
  m->GetActualDate(h, d, mo, y);
  EXPECT_EQ(std::vector<long>({h, d, mo, y}), std::vector<long>({0, 1, 1, 2001}));

  // The header is read back before a step or a flush has happened, so construction alone must have
  // brought it to disk.
  std::istringstream header(TempDir::Read(run.dir.Path("temperature.stat")));
  std::string first, second;
  std::getline(header, first);
  std::getline(header, second);
  EXPECT_EQ(first, "YY\tMM\tDD\tHH\t\"1\"\t\"2\"\ttot_average");
  // The distance is printed as written although the squared path holds it squared.
  EXPECT_EQ(second, "temperature interpolated with idw from " + run.dir.Path("stations.txt") +
                        ", zones from zone.grd, weighting =  2.0,  maxentf =    10000, control "
                        "file " +
                        run.dir.Path("control.$$$") + ", additional columns: 0_submodel:");
  EXPECT_FLOAT_EQ(m->max_distance, 1e8f);
  m->FreeMemory();
  EXPECT_EQ(run.raster.registry()[entry].identifier, "") << "the entry is free again";
}

// Each case hands over the first lines of a complete section up to the cut, so the line at that
// index and everything after it are absent. The error must name the first absent line, which fixes
// the order in which the constructor reads them. Index 1, the station line, is not in the table;
// its empty form is tested separately below.
TEST(MeteoSection, EachMissingLineIsFatal17UnderItsOwnLabel) {
  MeteoRun run(1, 1, {1});
  SectionValues v;
  v.station_line = run.WriteStations(kThree, kThreeRecords);
  v.scenario = "1";
  // A table row has 14 columns: two coordinates and twelve monthly values. The row count of 1 in
  // the line before it tells the reader how many rows to expect.
  v.scenario_lines = {"2   scenario method", "1   scenario points", "0 0 1 1 1 1 1 1 1 1 1 1 1 1"};
  const std::vector<std::string> full = v.Lines();
  // Line index of the section (0 = method) and the label its absence reports.
  const std::pair<int, const char*> cases[] = {
      {0, "12 [Thiessen combines with elevation gradient] for "},
      {2, "name of the regression file in "},
      {3, "name of the result grid in "},
      {4, "grid write code for result grid in "},
      {5, "scaling factor for "},
      {6, "name of the statistic result file in "},
      {7, "nodata value in "},
      {8, "idw-weight in "},
      {9, "fraction of idw on weighted interpolation (method 3)"},
      {10, "maximum distance in "},
      {11, "slope of the main axis of the anisotropy ellipse in "},
      {12, "anisotropy b/a in "},
      {13, "lower limit of results in "},
      {14, "lower replacement for limit-exceeding results in "},
      {15, "upper limit of results in "},
      {16, "upper replacement for limit-exceeding results in "},
      {17, "SzenUse in "},
      {18, "SzenMeth in "},
      {19, "SzenNum in "},
  };
  for (const auto& [cut, label] : cases) {
    SCOPED_TRACE(label);
    const std::vector<std::string> lines(full.begin(), full.begin() + cut);
    // The label and the grid name are joined without a separator before "not found!", so the
    // expected text must run them together in the same way.
    ExpectFatal(err::control_file, std::string(label) + "temperaturenot found!",
                [&] { run.Make(lines); });
  }
  ExpectFatal(meteo_err::scenario_table, "scenario-data row 1, column 14 in temperature", [&] {
    std::vector<std::string> lines = full;
    // Two coordinates and eleven months make 13 columns, so the first value that cannot be read is
    // column 14 of row 1.
    lines.back() = "0 0 1 1 1 1 1 1 1 1 1 1 1";
    run.Make(lines);
  });
}

TEST(MeteoSection, StationLineAndMethodErrors) {
  MeteoRun run(1, 1, {1});
  const std::string stations = run.WriteStations(kThree, kThreeRecords);
  struct Case {
    const char* name;
    std::string method, station_line, regression_line;
    int code;
    std::string says;
  };
  // The cases cover both ends around the valid methods 1 to 12, with 0 and 13, and two methods
  // that need numbers from the regression line: method 10 takes five and gets four, method 12
  // takes one and gets an empty line.
  const Case cases[] = {
      {"empty station line", "1", "", "none", meteo_err::station_file,
       "station data file name nr. 0 for interpolation of temperature"},
      {"unreadable station file", "1", run.dir.Path("absent.txt"), "none", meteo_err::station_file,
       "error opening " + run.dir.Path("absent.txt")},
      {"method 13", "13", stations, "none", meteo_err::method,
       "has to range from 1..12 (here: 13)"},
      {"method 0", "0", stations, "none", meteo_err::method, "has to range from 1..12 (here: 0)"},
      {"four of the five fit parameters", "10", stations, "1500 3000 200 0",
       meteo_err::station_file,
       "required 5 regression parameters <lower inversion> <upper inversion> <tolerance> "
       "<overlap> <clusterrange> for interpolation of temperature"},
      {"no lapse rate", "12", stations, "", meteo_err::station_file,
       "required parameter \"lapse rate\" for interpolation of temperature"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SectionValues v;
    v.method = k.method;
    v.station_line = k.station_line;
    v.regression_line = k.regression_line;
    std::vector<std::string> lines = v.Lines();
    // Index 2 is the regression line. It is blanked in place, so the constructor meets a line that
    // exists but holds nothing; removing it would shift the later lines and raise a different
    // error.
    if (k.regression_line.empty()) lines[2] = "";
    ExpectFatal(k.code, k.says, [&] { run.Make(lines); });
    // The same run serves all cases, so a constructor that fails must also take its grid out of
    // the registry again. A leftover entry would be found here under the section's name.
    EXPECT_EQ(run.raster.object().FindGrid("temperature"), 0) << "nothing left registered";
  }
}

// The slope interval is open at both ends, so exactly 90 and -90 are refused and 89.9999 passes.
// The ratio may be 1 but not 0. The case with slope -90 has ratio 1, which shows that the slope is
// checked even when the ellipse is a circle.
TEST(MeteoSection, AnisotropyOutOfRangeIsFatal54) {
  MeteoRun run(1, 1, {1});
  const std::string stations = run.WriteStations(kThree, kThreeRecords);
  struct Case {
    const char* name;
    const char *slope, *ratio;
    const char* says;  // null: accepted
  };
  const Case cases[] = {
      {"slope 90", "90", "0.5", "anisotropy slope has to range from -90 to +90 degree"},
      {"slope -90", "-90", "1", "anisotropy slope has to range from -90 to +90 degree"},
      {"ratio 0", "0", "0", "ratio of anisotropy has to range from +1 to >0"},
      {"ratio 1.01", "0", "1.01", "ratio of anisotropy has to range from +1 to >0"},
      {"slope 89.9999", "89.9999", "0.5", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SectionValues v;
    v.station_line = stations;
    v.slope = k.slope;
    v.ratio = k.ratio;
    if (k.says) {
      ExpectFatal(meteo_err::anisotropy, k.says, [&] { run.Make(v); });
      EXPECT_EQ(run.raster.object().FindGrid("CoordXRot_temperature"), 0);
    } else {
      EXPECT_NO_THROW(run.Make(v)->FreeMemory());
    }
  }
}

// -- station files --

TEST(MeteoStations, HeaderCountsStationsAndMarksMissingValues) {
  MeteoRun run(1, 1, {1});
  // Line 2: four date labels, one extra label, three altitudes, then a text that ends the count.
  const std::string file = run.dir.Write("three.txt",
                                         "first line\n"
                                         "YY MM DD HH name 100 -5 200 comment 7\n"
                                         "YY MM DD HH name 10 20 30\n"
                                         "YY MM DD HH name 1 2 3\n"
                                         "line five\n"
                                         "98 1 1 0 x -9999 -10000.5 12000 rest\n");
  SectionValues v;
  v.station_line = file + " AdditionalColumns=1 more text";
  // The start array is ordered hour, day, month, year. The file writes the year as 98, so the
  // start record is found when the reader turns that into 1998.
  run.start[3] = 1998;
  auto m = run.Make(v);
  // Index 0 is the first station file. The one extra label column moves the first station value
  // from the fifth to the sixth column, and the text after the number in the station line does not
  // disturb the reading.
  EXPECT_EQ(m->additional_columns[0], 1);
  ASSERT_EQ(m->station_count[0], 3);
  // The count stops at the first altitude that is not a number, so the 7 behind "comment" does not
  // become a fourth station. Slot 0 is the filler of the 1-based arrays, as in the kernels.
  EXPECT_EQ(m->station_altitude[0], std::vector<double>({0, 100, -5, 200}));
  EXPECT_EQ(m->station_x[0], std::vector<double>({0, 10, 20, 30}));
  EXPECT_EQ(m->station_y[0], std::vector<double>({0, 1, 2, 3}));
  // -9999 lies inside [-9999, 9999]; the others are missing (-1 - 9999).
  EXPECT_EQ(m->station_value[0][1], -9999);
  // -10000.5 lies below the accepted range and 12000 above it. Both collapse into the single
  // marker that the kernels leave out.
  EXPECT_EQ(m->station_value[0][2], -10000);
  EXPECT_EQ(m->station_value[0][3], -10000);
  EXPECT_EQ(m->year, 1998) << "two-digit years are of the 20th century";
}

// The file ends after hour 1, so the search for hour 5 runs through all records and stops at the
// end of the file, which the message marks with (feof).
TEST(MeteoStations, StartDateMissingIsFatal51) {
  MeteoRun run(1, 1, {1});
  SectionValues v;
  v.station_line = run.WriteStations(kThree, kThreeRecords);
  run.start[0] = 5;
  ExpectFatal(meteo_err::start_date, "dosnt contain date 1.1.2001, hour 5(feof)!",
              [&] { run.Make(v); });
}

// Hourly records from 31 January 2001, 20 h, or the given start; station 1 holds the record
// number, the last station its negative.
std::vector<Record> HourlyRecords(int count, int stations, long y = 2001, long mo = 1, long d = 31,
                                  long h = 20) {
  // The stations in between hold a constant 0.5. At least two stations are needed for the record
  // number to survive: with one station, front and back are the same element and the negative
  // wins.
  std::vector<Record> records;
  for (int k = 0; k < count; ++k) {
    Record r{y, mo, d, h, std::vector<double>(static_cast<std::size_t>(stations), 0.5)};
    r.values.front() = k;
    r.values.back() = -k;
    records.push_back(r);
    // After hour 23 the day moves on, and after the month's last day the month does. The year
    // stays as it is, so a series must end within its start year. For example, 201 records from 31
    // January, 20 h, run to 9 February, 4 h.
    if (++h == 24) {
      h = 0;
      if (++d > calendar::DaysInMonth(y, mo)) {
        d = 1;
        ++mo;
      }
    }
  }
  return records;
}

TEST(MeteoClock, StepsRecordByRecordAcrossBlocks) {
  MeteoRun run(1, 1, {1});
  // 1000 stations: 262143 / (4 * 1001 + 32) = 64 records per block, so the 200 records
  // after the start record take four blocks, the last with 8 records and the end mark.
  const int n = 1000;
  std::vector<Station> stations(n);
  for (int i = 0; i < n; ++i) stations[static_cast<std::size_t>(i)] = {0, double(i), 0};
  const std::vector<Record> records = HourlyRecords(201, n);
  SectionValues v;
  v.station_line = run.WriteStations(stations, records);
  run.start[0] = 20;
  run.start[1] = 31;
  // The end date moves to December, far behind the last record in February, so the run stops
  // because the file ends and not because a date is reached.
  run.end[2] = 12;
  auto m = run.Make(v);
  EXPECT_EQ(m->station_block_capacity[0], 64);
  // Counting starts at 1 since record 0 was loaded by Make. Checking the first and the last
  // station of each record, besides its date, shows a shift by one value or one record at a block
  // boundary, such as from record 64 to 65.
  for (int k = 1; k <= 200; ++k) {
    m->ReadNextData();
    SCOPED_TRACE("record " + std::to_string(k));
    ASSERT_FALSE(m->EndOfData());
    long h, d, mo, y;
    m->GetActualDate(h, d, mo, y);
    const Record& r = records[static_cast<std::size_t>(k)];
    ASSERT_EQ(std::vector<long>({h, d, mo, y}),
              std::vector<long>({r.hour, r.day, r.month, r.year}));
    ASSERT_EQ(m->station_value[0][1], k);
    ASSERT_EQ(m->station_value[0][n], -k);
  }
  m->ReadNextData();
  EXPECT_TRUE(m->EndOfData()) << "end of the file";
  // The last block holds the 8 records left after 3 * 64 = 192, plus the slot for the end mark,
  // which makes 9.
  EXPECT_EQ(m->station_block_capacity[0], 9);
  long h, d, mo, y;
  m->GetActualDate(h, d, mo, y);
  const Record& last = records.back();
  EXPECT_EQ(std::vector<long>({h, d, mo, y}),
            std::vector<long>({last.hour, last.day, last.month, last.year}))
      << "the date stays at the last record";
}

// The end record still has to be interpolated: EndOfData turns true on the ReadNextData after it,
// not when it is loaded. With an end at 22 h, the records of 20, 21 and 22 h are used although the
// file goes on.
TEST(MeteoClock, DataEndAtEndDateAndOnRequest) {
  const std::vector<Record> records = HourlyRecords(6, 2);
  const std::vector<Station> two = {{0, 0, 0}, {0, 1, 0}};
  struct Case {
    const char* name;
    long end_hour;        // 31 January
    int advances_before;  // ReadNextData calls before the request (-1: none)
    int records_used;     // records interpolated before the end
  };
  const Case cases[] = {
      {"end date record is the last one", 22, -1, 3},
      {"start equals end date: one step", 20, -1, 1},
      {"SetEndToActualDate on the second record", 23, 1, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeteoRun run(1, 1, {1});
    SectionValues v;
    v.station_line = run.WriteStations(two, records);
    run.start[0] = 20;
    run.start[1] = 31;
    run.end[0] = k.end_hour;
    run.end[1] = 31;
    run.end[2] = 1;
    auto m = run.Make(v);
    // The start record counts as used from the beginning. In the third case one advance leads to
    // 21 h and a count of 2; the end is then set there, the loop makes one step, and the next read
    // ends the data.
    int used = 1;
    for (int i = 0; i < k.advances_before; ++i, ++used) m->ReadNextData();
    if (k.advances_before >= 0) m->SetEndToActualDate();
    while (!m->EndOfData()) {
      run.Step(*m);
      m->ReadNextData();
      if (!m->EndOfData()) ++used;
    }
    EXPECT_EQ(used, k.records_used);
    // Reading past the end must not move the clock, so the hour is still that of the last record
    // used: 22 for three records, 20 for one.
    EXPECT_EQ(m->hour, 20 + k.records_used - 1);
  }
}

// From 28 February 2004, 22 h, to 1 March, 1 h: 29 February holds 24 records like any day.
TEST(MeteoClock, HourlyRunOverTheLeapDay) {
  // The 29 records reach to 1 March, 2 h, one hour past the end date, so the run has to stop at
  // the date although another record follows.
  const std::vector<Record> records = HourlyRecords(29, 2, 2004, 2, 28, 22);
  MeteoRun run(1, 1, {1});
  SectionValues v;
  v.station_line = run.WriteStations({{0, 0, 0}, {0, 1, 0}}, records);
  const long start[4] = {22, 28, 2, 2004}, end[4] = {1, 1, 3, 2004};
  std::copy(start, start + 4, run.start);
  std::copy(end, end + 4, run.end);
  auto m = run.Make(v);
  int used = 0;
  while (!m->EndOfData()) {
    // Station 1 holds the record number, so a record skipped or read twice around 29 February
    // breaks the match with the step count at once.
    ASSERT_EQ(m->station_value[0][1], used);
    run.Step(*m);
    m->ReadNextData();
    ++used;
  }
  EXPECT_EQ(used, 28);  // 2 + 24 + 2 hours
  EXPECT_EQ(std::vector<long>({m->hour, m->day, m->month, m->year}),
            std::vector<long>({1, 1, 3, 2004}));
}

TEST(MeteoClock, TwoFilesWhoseDatesDriftApartAreFatal73) {
  MeteoRun run(1, 1, {1});
  const std::vector<Station> two = {{0, 0, 0}, {0, 1, 0}};
  std::vector<Record> records = HourlyRecords(4, 2);
  SectionValues v;
  v.station_line = run.WriteStations(two, records);
  run.start[0] = 20;
  run.start[1] = 31;
  auto m = run.Make(v);
  records.erase(records.begin() + 1);  // the second file lacks 21 h
  // The second file is attached by hand after construction. Its name and the file count come
  // first, then its description, its start record and its first block, each building on the call
  // before. Both files then stand at 20 h, and the next read finds 21 h in one and 22 h in the
  // other.
  m->station_file_name[1] = run.WriteStations(two, records, 0, "second.txt");
  m->station_file_count = 2;
  m->ReadStationDescription(1);
  m->FindStationStart(1);
  m->PrepareStationBlock(1);
  ExpectFatal(meteo_err::two_files,
              "error reading date from stationfiles:", [&] { m->ReadNextData(); });
  const std::string said = run.capture.ConsoleText();
  EXPECT_NE(said.find("stations.txt: YYYY=2001, MM=1, DD=31, HH=21"), std::string::npos);
  EXPECT_NE(said.find("second.txt: YYYY=2001, MM=1, DD=31, HH=22"), std::string::npos);
}

// -- station geometry --

// A mesh of 4 x 3 stations, 10 apart along the direction angle_deg and 15 apart across it.
std::vector<Station> Mesh(double angle_deg) {
  // Station (i, j) is i steps of 10 along (c, s) plus j steps of 15 along the perpendicular (-s,
  // c). Stations are numbered row by row from 1, so in an unrotated mesh station 2 is at (10, 0)
  // and station 5 at (0, 15). The shorter spacing makes the neighbour along the given angle the
  // nearest one.
  const double a = angle_deg * M_PI / 180, c = std::cos(a), s = std::sin(a);
  std::vector<Station> mesh;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 4; ++i)
      mesh.push_back({0, 10 * i * c - 15 * j * s, 10 * i * s + 15 * j * c});
  return mesh;
}

TEST(MeteoGeometry, MeshOrientationFromNearestNeighbourLinks) {
  struct Case {
    const char* name;
    double angle_deg;
    float slope_deg, ratio;
  };
  // A direction and its perpendicular describe the same mesh, so -60 degrees is reported as 30 and
  // 90 as 0. Turned meshes get the ratio 0.995, just off 1, while axis-parallel ones keep exactly
  // 1.
  const Case cases[] = {{"links at 30 degrees", 30, 30, 0.995f},
                        {"links at -60 degrees", -60, 30, 0.995f},
                        {"axis-parallel links", 0, 0, 1},
                        {"links at 90 degrees", 90, 0, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeteoRun run(1, 1, {1});
    const std::vector<Station> mesh = Mesh(k.angle_deg);
    SectionValues v;
    v.station_line =
        run.WriteStations(mesh, {{2001, 1, 1, 0, std::vector<double>(mesh.size(), 1)}});
    auto m = run.Make(v);
    m->method = 5;  // the orientation is found for the mesh methods only
    m->DetectMeshOrientation();
    EXPECT_NEAR(m->anisotropy_slope, k.slope_deg, 1e-3);
    EXPECT_EQ(m->anisotropy_ratio, k.ratio);
  }
}

TEST(MeteoGeometry, StationSpacingAndWindowSearch) {
  MeteoRun run(1, 1, {1});
  const std::vector<Station> mesh = Mesh(0);
  SectionValues v;
  v.station_line = run.WriteStations(mesh, {{2001, 1, 1, 0, std::vector<double>(mesh.size(), 1)}});
  auto m = run.Make(v);
  // Every station but the last of a row has a right neighbour 10 away, every one but the
  // top row a neighbour 15 above.
  EXPECT_DOUBLE_EQ(m->avg_dx, 10);
  EXPECT_DOUBLE_EQ(m->avg_dy, 15);
  // The window is given as offsets from the point: x from 5 to 15 and y from -5 to 5 contain
  // station 2 at (10, 0). In the third call that station lies exactly on the lower x bound and is
  // not found, so 0 is returned.
  EXPECT_EQ(m->FindStationInWindow(0, 0, 5, 15, -5, 5), 2);
  EXPECT_EQ(m->FindStationInWindow(0, 0, -5, 5, 10, 20), 5);
  EXPECT_EQ(m->FindStationInWindow(0, 0, 10, 15, -5, 5), 0) << "window bounds are strict";

  MeteoRun column(1, 1, {1});
  // Each link climbs 10 for 1 to the right, about 84 degrees, so it counts as an upward neighbour
  // and not as a right-hand one. Its length is sqrt(1 + 100). With no right-hand link to average,
  // the x spacing stays at -9999.
  const std::vector<Station> steep = {{0, 0, 0}, {0, 1, 10}, {0, 2, 20}};
  v.station_line = column.WriteStations(steep, {{2001, 1, 1, 0, {1, 2, 3}}});
  auto c = column.Make(v);
  EXPECT_EQ(c->avg_dx, -9999) << "no right-hand neighbour within 45 degrees";
  EXPECT_NEAR(c->avg_dy, std::sqrt(101.0), 1e-12);
}

// -- step --

TEST(MeteoStep, InverseDistanceGridsByWeightCode) {
  // Cell 1 at (0, 0): stations 5, 2 and 10 away. Cell 2 on station 1: its distance counts
  // as 1, the others lie sqrt(13) and 5 away.
  const double s13 = std::sqrt(13.0), r13 = std::pow(13.0, -0.75), r5 = std::pow(5.0, -1.5),
               r2 = std::pow(2.0, -1.5), r10 = std::pow(10.0, -1.5), r25 = std::pow(5.0, -1.5);
  struct Case {
    const char* name;
    const char *weight, *radius;
    double cell1, cell2;
  };
  // Radius 6 drops the station 10 away from cell 1, but all three stations are within 5 of cell 2,
  // so its expected value does not change with the radius. On the squared path that value is
  // 13.138 / 1.1169, about 11.76.
  const Case cases[] = {
      {"2000: 1/d^2", "2", "10000", 5.8 / 0.3,
       (10 + 20 / 13.0 + 40 / 25.0) / (1 + 1 / 13.0 + 1 / 25.0)},
      {"2000, radius 6 squared", "2", "6", 5.4 / 0.29,
       (10 + 20 / 13.0 + 40 / 25.0) / (1 + 1 / 13.0 + 1 / 25.0)},
      {"2.0005 takes the squared path with the radius squared too", "2.0005", "6", 5.4 / 0.29,
       (10 + 20 / 13.0 + 40 / 25.0) / (1 + 1 / 13.0 + 1 / 25.0)},
      {"1000: 1/d, radius 6", "1", "6", 12.0 / 0.7,
       (10 + 20 / s13 + 40 / 5.0) / (1 + 1 / s13 + 1 / 5.0)},
      {"1.5: d^-1.5", "1.5", "10000", (10 * r5 + 20 * r2 + 40 * r10) / (r5 + r2 + r10),
       (10 + 20 * r13 + 40 * r25) / (1 + r13 + r25)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeteoRun run(1, 2, {1, 1});
    run.Place(1, 1, 0, 0);
    run.Place(1, 2, 3, 4);
    SectionValues v;
    v.station_line = run.WriteStations(kThree, kThreeRecords);
    v.weight = k.weight;
    v.radius = k.radius;
    auto m = run.Make(v);
    run.Step(*m);
    EXPECT_NEAR(run.Result()[1][1], k.cell1, 1e-5 * k.cell1);
    EXPECT_NEAR(run.Result()[1][2], k.cell2, 1e-5 * k.cell2);
    std::vector<double> scratch(4);
    // A single point goes through the same weighting as a cell, including the rule for zero
    // distance, so the two values are compared for equality without a tolerance.
    EXPECT_EQ(m->PointValue(scratch.data(), 3, 4, 0), run.Result()[1][2]);
  }
}

TEST(MeteoStep, AnisotropyRegistersRotatedCoordinates) {
  MeteoRun run(2, 2, {1, 1, 1, 1});
  // The corner is the centre of the rotation, and the rotated coordinate grids are filled while
  // Make runs, so it has to be set, together with the cell positions, before that call.
  run.raster.object().xllcorner = 100;
  run.raster.object().yllcorner = 20;
  const float xy[4][2] = {{110, 20}, {100, 70}, {40, -10}, {300, 400}};
  for (int i = 0; i < 4; ++i) run.Place(1 + i / 2, 1 + i % 2, xy[i][0], xy[i][1]);
  SectionValues v;
  v.station_line = run.WriteStations(kThree, kThreeRecords);
  v.slope = "30";
  v.ratio = "0.5";
  auto m = run.Make(v);
  float** xr = run.raster.Grid("CoordXRot_temperature");
  float** yr = run.raster.Grid("CoordYRot_temperature");
  ASSERT_NE(xr, nullptr);
  ASSERT_NE(yr, nullptr);
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const double dx = xy[i][0] - 100.0, dy = xy[i][1] - 20.0;
    EXPECT_NEAR(xr[1 + i / 2][1 + i % 2], 100 + dx * c + dy * s, 1e-3);
    EXPECT_NEAR(yr[1 + i / 2][1 + i % 2], 20 - dx * s + dy * c, 1e-3);
  }
  // A point gives the value of the cell at the same place.
  run.Step(*m);
  std::vector<double> scratch(4);
  // The point is passed in unrotated coordinates and has to be turned inside PointValue. (40, -10)
  // is the third position of the list, which the index arithmetic above put into row 2, column 1.
  EXPECT_NEAR(m->PointValue(scratch.data(), 40, -10, 0), run.Result()[2][1], 1e-4);
  m->FreeMemory();
  EXPECT_EQ(run.raster.object().FindGrid("CoordXRot_temperature"), 0);
  EXPECT_EQ(run.raster.object().FindGrid("CoordYRot_temperature"), 0);
}

TEST(MeteoStep, PostProcessingOrderLimitsAndScenario) {
  // The second record holds equal values everywhere, which every cell takes unchanged.
  struct Case {
    const char* name;
    double station;
    const char* scenario_method;
    const char* monthly;  // the same value for every month
    float expect;
  };
  // Scaling, limits and scenario run in this order, and the limits are not applied a second time:
  // -4 * 2 gives -8 although the lower limit is -5. Scenario method 1 adds, 2 multiplies and 3
  // changes by percent, so 10 percent turns 5 into 5.5.
  const Case cases[] = {
      {"3*2 = 6 > 5 takes 4.5, then +10", 3, "1", "10", 14.5f},
      {"-3*2 = -6 < -5 takes -4, then *2 moves it below the limit again", -3, "2", "2", -8},
      {"2.5*2 = 5 stays at the limit, then *1.1 (10 percent)", 2.5, "3", "10", 5.5f},
      {"no scenario rows multiply by 0", 1, "2", nullptr, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeteoRun run(1, 1, {1});
    // The first record has three different values on purpose, so the flag for equal values must be
    // found anew when the second record is read.
    const std::vector<Record> records = {{2001, 1, 1, 0, {1, 2, 3}},
                                         {2001, 1, 1, 1, {k.station, k.station, k.station}}};
    SectionValues v;
    v.station_line = run.WriteStations(kThree, records);
    v.scaling = "2";
    v.lower = "-5";
    v.lower_replacement = "-4";
    v.upper = "5";
    v.upper_replacement = "4.5";
    v.scenario = "1";
    v.scenario_lines = {std::string(k.scenario_method) + "   method"};
    if (k.monthly) {
      v.scenario_lines.push_back("1   points");
      // The two zeros are the point's coordinates, followed by twelve equal months. Blending two
      // equal months gives the same number on any day, so the expected result does not depend on
      // the date.
      std::string row = "0 0";
      for (int mo = 0; mo < 12; ++mo) row += std::string(" ") + k.monthly;
      v.scenario_lines.push_back(row);
    } else {
      v.scenario_lines.push_back("0   points");
    }
    auto m = run.Make(v);
    m->ReadNextData();
    ASSERT_TRUE(m->all_equal[0]);
    run.Step(*m);
    EXPECT_NEAR(run.Result()[1][1], k.expect, 1e-6);
  }
}

TEST(MeteoStep, ScenarioTableOnDays15And16FromTheNearestPoint) {
  MeteoRun run(1, 2, {1, 1});
  run.Place(1, 1, 0, 0);
  run.Place(1, 2, 10, 0);
  const std::vector<Station> one = {{0, 5, 5}};
  // The station value is 0 and the scenario is additive, so the grid shows the scenario value
  // alone. The two days lie on either side of the switch from blending with the previous month to
  // blending with the next.
  const std::vector<Record> records = {{2001, 3, 15, 0, {0}}, {2001, 3, 16, 0, {0}}};
  SectionValues v;
  v.station_line = run.WriteStations(one, records);
  v.scenario = "1";
  // Point near cell 1: month m has 10 m; point near cell 2: 100 m.
  std::string near1 = "1 0", near2 = "9 0";
  for (int mo = 1; mo <= 12; ++mo) {
    near1 += " " + std::to_string(10 * mo);
    near2 += " " + std::to_string(100 * mo);
  }
  v.scenario_lines = {"1   additive", "2   points", near1, near2};
  run.start[1] = 15;
  run.start[2] = 3;
  auto m = run.Make(v);
  run.Step(*m);
  // 15 March 2001: 27/28 of March (30) + 1/28 of February (20).
  EXPECT_NEAR(run.Result()[1][1], (27 * 30 + 20) / 28.0, 1e-4);
  EXPECT_NEAR(run.Result()[1][2], (27 * 300 + 200) / 28.0, 1e-3);
  m->ReadNextData();
  run.Step(*m);
  // 16 March: 30/31 of March + 1/31 of April (40).
  EXPECT_NEAR(run.Result()[1][1], (30 * 30 + 40) / 31.0, 1e-4);
  EXPECT_NEAR(run.Result()[1][2], (30 * 300 + 400) / 31.0, 1e-3);
}

TEST(MeteoStep, MonthlyScenarioGridsSwapAtTheMonthChange) {
  MeteoRun run(1, 2, {1, 1});
  // Both cells lie on the one station, so every step gives 3 before the scenario.
  const std::vector<Station> one = {{0, 0, 0}};
  SectionValues v;
  v.station_line =
      run.WriteStations(one, {{2001, 1, 31, 0, {3}}, {2001, 2, 1, 0, {3}}, {2001, 2, 2, 0, {3}}});
  v.scenario = "1";
  // This scenario method takes one grid file per month in place of the point table, so twelve file
  // lines follow it, January first.
  v.scenario_lines = {"5   monthly factor grids"};
  for (int mo = 1; mo <= 12; ++mo) {
    // Factor month + 0.5 in the first cell, twice that in the second.
    const std::string grid =
        "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1000\n"
        "NODATA_value -9999\n" +
        std::to_string(mo + 0.5) + " " + std::to_string(2 * mo + 1) + "\n";
    v.scenario_lines.push_back(run.dir.Write("factor" + std::to_string(mo) + ".asc", grid) +
                               "   month " + std::to_string(mo));
  }
  run.start[1] = 31;
  auto m = run.Make(v);
  const int entry = run.raster.object().FindGrid("scalinggrid_temperature");
  // The scenario grid takes the registry entry right behind the result grid, and it must keep that
  // entry when the months change.
  ASSERT_EQ(entry, m->grid_index + 1);
  run.Step(*m);
  EXPECT_EQ(run.Result()[1][1], 3 * 1.5f);
  EXPECT_EQ(run.Result()[1][2], 3 * 3.f);
  // The first pass goes from 31 January to 1 February and swaps the factor from 1.5 to 2.5, so the
  // cell changes from 4.5 to 7.5. The second pass stays within February and must give the same
  // values again.
  for (int step = 0; step < 2; ++step) {
    m->ReadNextData();
    // The handler is reset just before the step, so a handler found afterwards must have been
    // installed by the step itself.
    DefaultSigint();
    run.Step(*m);
    struct sigaction now {};
    // With a null new action, sigaction leaves the handler alone and just reports the current one.
    sigaction(SIGINT, nullptr, &now);
    if (step == 0) {
      EXPECT_EQ(now.sa_handler, &OnSigint) << "Ctrl-C re-armed after the swap";
    }
    EXPECT_EQ(run.Result()[1][1], 3 * 2.5f);
    EXPECT_EQ(run.Result()[1][2], 3 * 5.f);
  }
  EXPECT_EQ(run.raster.registry()[entry].identifier, "scalinggrid_temperature");
  EXPECT_EQ(run.raster.registry()[entry].file_name, run.dir.Path("factor2.asc"));
  EXPECT_EQ(run.raster.registry()[entry].grid, m->scenario_grid);
  m->FreeMemory();
  EXPECT_FALSE(run.raster.registry()[entry].InUse());
  // Signal handlers belong to the whole process, so the default is restored for the tests that run
  // after this one.
  DefaultSigint();
}

TEST(MeteoStep, CellWithoutValidStationKeepsItsPostProcessedValue) {
  MeteoRun run(1, 1, {1});
  // -10000 lies outside the accepted range, so the later two records hold no valid station at all.
  const std::vector<Record> records = {{2001, 1, 1, 0, {1, 2, 3}},
                                       {2001, 1, 1, 1, {-10000, -10000, -10000}},
                                       {2001, 1, 1, 2, {-10000, -10000, -10000}}};
  SectionValues v;
  v.station_line = run.WriteStations(kThree, records);
  v.scaling = "2";
  auto m = run.Make(v);
  run.Step(*m);
  const float first = run.Result()[1][1];
  // The cell already holds the scaled value. Scaling it once more in each step would give 2 and
  // then 4 times the first result, so two steps without data make a repeated scaling visible.
  for (int step = 0; step < 2; ++step) {
    m->ReadNextData();
    run.Step(*m);
    EXPECT_EQ(run.Result()[1][1], first) << "the scaling is not applied again";
  }
}

TEST(MeteoStep, ProgressLinesAtMultiplesOfTheInterval) {
  struct Case {
    const char* name;
    int interval;
    std::vector<long> hours_shown;
  };
  // With interval 24 the hours 0 and 24 are multiples and 12 is not. Interval 0 must switch the
  // lines off without being used as a divisor.
  const Case cases[] = {{"every 24 h", 24, {0, 24}},
                        {"every step", 1, {0, 12, 24}},
                        {"interval 0 writes none", 0, {}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeteoRun run(1, 1, {1});
    SectionValues v;
    v.station_line = run.WriteStations(
        kThree,
        {{2001, 1, 1, 0, {1, 2, 3}}, {2001, 1, 1, 12, {1, 2, 3}}, {2001, 1, 1, 24, {1, 2, 3}}});
    run.progress_interval = k.interval;
    auto m = run.Make(v);
    // Construction may write to the console too, so the comparison covers the text after this
    // length. It is compared as a whole, which also catches extra lines.
    const std::size_t before = run.capture.ConsoleText().size();
    for (int step = 0; step < 3; ++step) {
      run.Step(*m);
      m->ReadNextData();
    }
    std::string expected;
    for (long h : k.hours_shown)
      expected += "         temperature 1.1.2001 " + std::to_string(h) + ". h \n";
    EXPECT_EQ(run.capture.ConsoleText().substr(before), expected);
  }
}

TEST(MeteoStep, RecordDateDifferentFromStepDateIsFatal52) {
  MeteoRun run(1, 1, {1});
  SectionValues v;
  v.station_line = run.WriteStations(kThree, kThreeRecords);
  auto m = run.Make(v);
  ExpectFatal(meteo_err::step_date, "error in date columns of temperature",
              [&] { m->Interpolate(1, 1, 1, 2001); });
  const std::string said = run.capture.ConsoleText();
  // The record's own file and line are named.
  EXPECT_NE(said.find("is get:\n1.1.2001 1. h\n\nbut in temperature (" + v.station_line +
                      ", line 6):\n1.1.2001 0. h"),
            std::string::npos)
      << said;
}

TEST(MeteoStep, StatisticsRowsHoldTheZoneMeansOfTheGrid) {
  // Zones 1 1 2 / - 2 2; the cell (2, 3) belongs to another process region.
  for (const float nodata : {TinyRaster::nodata, -99.f}) {
    // A second nodata value shows that the marker comes from the raster and is not a fixed
    // constant in the statistics or the result grid.
    SCOPED_TRACE(nodata);
    MeteoRun run(2, 3, {1, 1, 2, nodata, 2, 2}, nodata);
    const float values[2][3] = {{1, 2, 4}, {0, 8, 16}};
    std::vector<Station> stations;
    std::vector<double> record;
    for (int r = 1; r <= 2; ++r) {
      for (int c = 1; c <= 3; ++c) {
        run.Place(r, c, 10.f * c, 10.f * r);
        stations.push_back({0, 10.0 * c, 10.0 * r});
        record.push_back(values[r - 1][c - 1]);
      }
    }
    run.raster.AddGrid("MPIRegions", 0.f);
    // Cells outside region 0 are not computed. The value 16 must therefore appear neither in the
    // grid nor in the mean of zone 2, which would otherwise be 28 / 3 instead of 6.
    run.raster.Grid("MPIRegions")[2][3] = 1;
    SectionValues v;
    // Radius 1: every cell takes the value of the station on it.
    v.station_line = run.WriteStations(stations, {{2001, 1, 1, 0, record}});
    v.radius = "1";
    v.statistics = "temperature.stat 2001";
    auto m = run.Make(v);
    run.Step(*m);
    EXPECT_EQ(run.Result()[2][3], nodata);
    EXPECT_EQ(run.Result()[2][1], nodata) << "outside the zones";
    // Rows are collected in memory, so they have to be flushed before the file is read back.
    m->FlushBuffers();
    std::istringstream file(TempDir::Read(run.dir.Path("temperature.stat")));
    std::string row;
    // Three header lines come first, so the fourth line is the first row of data. The area shares
    // still count all five zone cells, including the one of the other region: 1.5 * 2/5 + 6 * 3/5
    // = 4.2.
    for (int i = 0; i < 4; ++i) std::getline(file, row);
    // Zone 1: (1 + 2) / 2; zone 2: (4 + 8) / 2; total by area shares 2/5 and 3/5.
    EXPECT_EQ(row, "2001\t 1\t 1\t 0\t1.500\t6.000\t4.200");
  }
}

// A run that fails keeps the rows of the steps it completed: the object's release on the way
// to the top level writes them.
TEST(MeteoStep, RowsOfCompletedStepsAreWrittenWhenARunFails) {
  MeteoRun run(1, 1, {1});
  SectionValues v;
  v.station_line = run.WriteStations(kThree, kThreeRecords);
  v.statistics = "temperature.stat 2001";
  auto m = run.Make(v);
  run.Step(*m);
  m->ReadNextData();
  ExpectFatal(meteo_err::step_date, "error in date columns of temperature",
              [&] { m->Interpolate(5, 1, 1, 2001); });
  // Destroying the object writes the buffered row, so the file is read after this and not before.
  m.reset();
  std::istringstream file(TempDir::Read(run.dir.Path("temperature.stat")));
  std::string row;
  for (int i = 0; i < 4; ++i) std::getline(file, row);
  EXPECT_TRUE(row.starts_with("2001\t 1\t 1\t 0\t")) << row;
  // The step that failed must not leave a row of its own, so nothing follows the fourth line.
  EXPECT_FALSE(std::getline(file, row)) << row;
}

TEST_F(MeteoOnWideRaster, SameGridAndStatisticsOnOneAndAllThreads) {
  struct Case {
    const char *name, *weight, *slope, *ratio;
  };
  const Case cases[] = {{"squared", "2", "0", "1"},
                        {"linear, anisotropic", "1", "25", "0.6"},
                        {"power", "2.5", "-40", "0.8"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SectionValues v;
    v.station_line = station_file;
    v.weight = k.weight;
    v.slope = k.slope;
    v.ratio = k.ratio;
    v.statistics = "wide.stat 2001";
    auto m = run.Make(v);
    // The run on one thread is the reference. Its means are copied, since the second run writes
    // into the same vector. Comparing bytes instead of using a tolerance demands that the order of
    // additions does not depend on the thread count.
    const std::vector<float> one = GridWithThreads(*m, 1);
    const std::vector<double> one_means = m->statistics->values;
    const std::vector<float> all = GridWithThreads(*m, omp_get_num_procs());
    EXPECT_EQ(std::memcmp(one.data(), all.data(), one.size() * sizeof(float)), 0);
    ASSERT_EQ(one_means.size(), m->statistics->values.size());
    // Without this check, two sets of means that were never filled would compare as equal and the
    // test would pass for nothing.
    EXPECT_GT(one_means[1], 0);
    EXPECT_EQ(std::memcmp(one_means.data(), m->statistics->values.data(),
                          one_means.size() * sizeof(double)),
              0);
    m->FreeMemory();
  }
}

// Whether every station reaches every cell is found on every thread count alike: a cell
// out of reach keeps equal station values from filling the whole raster.
TEST_F(MeteoOnWideRaster, StationReachIsFoundOnOneAndAllThreads) {
  // At least four threads are requested even on a machine with fewer processors, so the parallel
  // case really runs as a team.
  for (const int threads : {1, std::max(4, omp_get_num_procs())}) {
    for (const auto& [radius, reach] : {std::pair{"300", false}, std::pair{"10000", true}}) {
      SCOPED_TRACE(std::string("radius ") + radius + " on " + std::to_string(threads));
      // The reach is found while Make runs, so the thread count has to be in force before it.
      const ScopedThreads team(threads);
      SectionValues v;
      v.station_line = station_file;
      v.radius = radius;
      auto m = run.Make(v);
      EXPECT_EQ(m->every_station_in_reach, reach);
      m->FreeMemory();
    }
  }
}

TEST_F(MeteoOnWideRaster, SearchRadiusWarningsAreWholeLines) {
  SectionValues v;
  v.station_line = station_file;
  v.radius = "300";
  // A cell without a station in reach carries the marker, which the lower limit replaces. The
  // unusual -777 makes such cells countable in the finished grid.
  v.lower_replacement = "-777";
  auto m = run.Make(v);
  m->SetWarnings(1);
  const std::size_t before = run.capture.ConsoleText().size();
  const std::vector<float> grid = GridWithThreads(*m, std::max(4, omp_get_num_procs()));
  const long missing = std::count(grid.begin(), grid.end(), -777.f);
  // More than 100 such cells give the threads enough chances to write at the same time; the upper
  // bound makes sure that some cells did find a station.
  ASSERT_GT(missing, 100);
  ASSERT_LT(missing, rows * cols);
  std::istringstream said(run.capture.ConsoleText().substr(before));
  const std::regex whole(
      R"( at x=-?[0-9.e+]+, y=-?[0-9.e+]+ no station within the specified search radius!)");
  long lines = 0;
  for (std::string line; std::getline(said, line);) {
    // Either fragment is enough to select a line. If two threads mixed their output, a torn line
    // might hold just one of them, and it must reach the pattern check instead of being passed
    // over.
    if (line.find("search radius") == std::string::npos && line.find("at x=") == std::string::npos)
      continue;
    ++lines;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  // One warning per cell without a station: fewer would mean lost lines, more would mean repeated
  // ones.
  EXPECT_EQ(lines, missing);

  m->SetWarnings(0);
  const std::size_t quiet = run.capture.ConsoleText().size();
  run.Step(*m);
  EXPECT_EQ(run.capture.ConsoleText().find("search radius", quiet), std::string::npos);
}

}  // namespace
