// Regression files in text and binary form and grid lists: start search, block reading,
// the end of the data, the errors, and the date of the last record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "meteo/meteoint.h"
#include "tests/meteo/meteo_run.h"
#include "tests/support/test_grid.h"

namespace {

using namespace meteo_test;
using namespace std::string_literals;

// One below -9999, so with a nodata of 9999 a p9 of this value leaves a record without a trend.
// PointValue is also expected to return it where there are no stations.
constexpr float missing = -10000;

// Hourly records from hour 0 of 1 January 2001 whose regression is the record number k
// at every elevation.
std::vector<RegressionRecord> Hourly(int count) {
  std::vector<RegressionRecord> records;
  long y = 2001, mo = 1, d = 1, h = 0;
  for (int k = 0; k < count; ++k) {
    const float v = static_cast<float>(k);
    // The braces hold p0 to p11, with p0 left at 0: intercept and slope of the three zones at
    // p1/p2, p4/p5 and p7/p8, the two inversions at p3 and p6, the trend at p9 to p11. Equal
    // intercepts and zero slopes make the altitude irrelevant.
    records.push_back({y, mo, d, h, {0, v, 0, 0, v, 0, 9000, v, 0, missing, 0, 0}});
    if (++h == 24) {
      h = 0;
      // Only day and month roll over, not the year, so count must stay within the 8760 hours of
      // 2001. The longest series here, 7000 records, ends at index 6999 = 291 * 24 + 15, which is
      // hour 15 of 19 October.
      if (++d > calendar::DaysInMonth(y, mo)) {
        d = 1;
        ++mo;
      }
    }
  }
  return records;
}

// No test writes unused.txt: method 2 takes its values from the regression file alone. A test of
// method 3 can start from this section, but must then replace both the method and the station
// line.
SectionValues Method2(const std::string& regression_file) {
  SectionValues v;
  v.method = "2";
  v.station_line = "unused.txt";
  v.regression_line = regression_file;
  return v;
}

// The order is hour, day, month, year, the same as in run.start and run.end, but the reverse of a
// RegressionRecord, which begins with the year. Expected vectors have to follow it.
std::vector<long> DateOf(meteointerpol& m) {
  long h, d, mo, y;
  m.GetActualDate(h, d, mo, y);
  return {h, d, mo, y};
}

// Steps and advances until the data end; returns the records interpolated.
int RunToEnd(MeteoRun& run, meteointerpol& m) {
  int used = 0;
  // The end is tested before each step, so the advance that finds no further record is not
  // counted: three records give three steps, and the third advance sets the end.
  while (!m.EndOfData()) {
    run.Step(m);
    ++used;
    m.ReadNextData();
  }
  return used;
}

// An ASCII grid of the 1 x 2 test raster.
std::string Grid12(float a, float b) {
  // The six header lines fix the size at two columns and one row, so a lands in cell [1][1] and b
  // in cell [1][2].
  return "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1000\nNODATA_value -9999\n" +
         std::to_string(a) + " " + std::to_string(b) + "\n";
}

// -- regression files --

TEST(RegressionFile, TextAndBinaryFormsGiveIdenticalGrids) {
  // The records differ in what they exercise: a trend, then none (p9 is missing), then a trend
  // whose base of -3 is negative yet a valid value, as it lies above -9999.
  const std::vector<RegressionRecord> records = {
      {2001, 1, 1, 0, {0, 12, -0.005f, 500, 14, -0.009f, 1000, 9, -0.004f, 15, 1e-4f, -2e-4f}},
      {2001, 1, 1, 1, {0, 11.5f, -0.0051f, 600, 13, -0.0072f, 1200, 8, -0.0031f, missing, 0, 0}},
      {2001, 1, 1, 2, {0, 3.25f, 0.001f, 400, 3.5f, 0.0003f, 900, 2, 0.0018f, -3, 2e-4f, 1e-4f}}};
  struct Form {
    const char* name;
    std::string bytes;
  };
  // The second text form changes the header line only. Its third character is not a blank, and the
  // file must still be taken for text.
  const Form forms[] = {{"text", RegressionText(records)},
                        {"text, any third character", RegressionText(records, "jrXmo more")},
                        {"binary", RegressionBinary(records)}};
  std::vector<std::vector<float>> grids[3];
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(forms[f].name);
    MeteoRun run(2, 3, {1, 1, 1, 1, 1, 1});
    for (int c = 1; c <= 3; ++c) {
      // Row 1 gets 300, 600 and 900 m, row 2 gets 800, 1100 and 1400 m. With the inversions of the
      // first record at 500 and 1000 m, every one of the three zones has a cell.
      run.Place(1, c, 2000.f * c, 3000, 300.f * c);
      run.Place(2, c, 2000.f * c, 1000, 300.f * c + 500);
    }
    auto m = run.Make(Method2(run.dir.Write("regression", forms[f].bytes)));
    EXPECT_EQ(m->regression_is_text[1], f < 2 ? 1 : 0);
    for (int step = 0; step < 3; ++step) {
      run.Step(*m);
      // The cells are copied after each step because the next step writes into the same result
      // grid.
      grids[f].push_back(GridCells(run.Result(), 2, 3));
      m->ReadNextData();
    }
  }
  // The comparison is exact, so the numbers read from text have to become the same floats as those
  // stored in the binary form.
  EXPECT_EQ(grids[0], grids[2]);
  EXPECT_EQ(grids[1], grids[2]);
  // Cell [1][1] lies at x 2000, y 3000 and 300 m: 15 + 2000 * 1e-4 - 3000 * 2e-4 - 0.005 * 300 =
  // 13.1. Zone 1 adds no intercept difference to the trend.
  EXPECT_NEAR(grids[2][0][0], 15 + 0.2 - 0.6 - 0.005 * 300, 1e-5) << "zone 1 with the trend";
}

TEST(RegressionFile, YearsUpTo999AreOfTheCentury) {
  struct Case {
    const char* name;
    long file_year, start_year;
    bool binary;
  };
  // Years up to 999 count from 1900, so 99 becomes 1999 and 105 becomes 2005, while 1000 is taken
  // as it is. In the binary case the year 114 is also the character code of 'r', so its low byte
  // looks like a letter and must not make the file pass for text.
  const Case cases[] = {{"99 is 1999", 99, 1999, false},
                        {"105 is 2005", 105, 2005, false},
                        {"1000 stays", 1000, 1000, false},
                        {"binary, first byte 'r' (year 114): no text header", 114, 2014, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeteoRun run(1, 1, {1});
    std::vector<RegressionRecord> records = Hourly(2);
    for (RegressionRecord& r : records) r.year = k.file_year;
    // The start date carries the full year, so the start search succeeds only if the file's short
    // year is converted before the two are compared.
    run.start[3] = k.start_year;
    run.end[3] = k.start_year;
    const std::string bytes = k.binary ? RegressionBinary(records) : RegressionText(records);
    auto m = run.Make(Method2(run.dir.Write("regression", bytes)));
    EXPECT_EQ(m->regression_is_text[1], k.binary ? 0 : 1);
    // Make has already taken the start record; this advance shows that the records read after it
    // get the same conversion of the year.
    m->ReadNextData();
    EXPECT_EQ(DateOf(*m), std::vector<long>({1, 1, 1, k.start_year}));
    EXPECT_EQ(m->regression[1].intercept[1], 1);
  }
}

TEST(RegressionFile, SevenThousandRecordsAcrossBlocks) {
  const std::vector<RegressionRecord> records = Hourly(7000);
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    MeteoRun run(1, 1, {1});
    auto m = run.Make(Method2(
        run.dir.Write("regression", binary ? RegressionBinary(records) : RegressionText(records))));
    // Counting starts at 1 because Make has consumed record 0 in the search for the start date.
    // The ASSERT forms below stop at the first wrong record instead of reporting thousands.
    for (int k = 1; k < 7000; ++k) {
      m->ReadNextData();
      ASSERT_FALSE(m->EndOfData()) << k;
      const RegressionRecord& r = records[static_cast<std::size_t>(k)];
      ASSERT_EQ(DateOf(*m), std::vector<long>({r.hour, r.day, r.month, r.year})) << k;
      ASSERT_EQ(m->regression[1].intercept[1], k);
      ASSERT_EQ(m->regression[1].upper_inversion, 9000);
    }
    // The start search takes 1 record and two full blocks take 3276 each, which leaves 7000 - 6553
    // = 447 records. With the end mark the last block has 448 entries.
    EXPECT_EQ(m->regression_block_capacity[1], 7000 - 1 - 3276 - 3276 + 1)
        << "the last block holds the rest and the end mark";
    // This advance meets the end mark. It sets the end but must leave the date at the last real
    // record, not at that of the mark.
    m->ReadNextData();
    EXPECT_TRUE(m->EndOfData());
    const RegressionRecord& last = records.back();
    EXPECT_EQ(DateOf(*m), std::vector<long>({last.hour, last.day, last.month, last.year}));
  }
}

// -- errors --

TEST(RegressionFile, ErrorsOfTheInputs) {
  struct Case {
    const char* name;
    int code;
    std::string says;
    std::function<void(MeteoRun&)> act;
  };
  const std::string five = "a\nb\nc\nd\ne\n";
  const Case cases[] = {
      {"start date not in the regression file", meteo_err::start_date,
       "EOF reached: {dir}/regression, date 1.1.2001, 5. h not found!",
       [](MeteoRun& run) {
         run.start[0] = 5;
         run.Make(Method2(run.dir.Write("regression", RegressionText(Hourly(3)))));
       }},
      {"unreadable regression file", meteo_err::station_file, "error opening file {dir}/absent",
       [](MeteoRun& run) { run.Make(Method2(run.dir.Path("absent"))); }},
      {"start date not in the grid list", meteo_err::start_date,
       "list dosnt contain date 1.1.2001, hour 5(feof)!",
       [&](MeteoRun& run) {
         SectionValues v;
         v.method = "9";
         v.station_line = run.dir.Write("list", five + "2001 1 1 0 g.asc\n");
         run.start[0] = 5;
         run.Make(v);
       }},
      {"unreadable grid list", meteo_err::station_file, "error opening file {dir}/absent",
       [](MeteoRun& run) {
         SectionValues v;
         v.method = "9";
         v.station_line = run.dir.Path("absent");
         run.Make(v);
       }},
      {"listed grid that cannot be read", err::grid_read, "error reading {dir}/g.asc",
       [&](MeteoRun& run) {
         SectionValues v;
         v.method = "9";
         v.station_line = run.dir.Write("list", five + "2001 1 1 0 " + run.dir.Path("g.asc"));
         // The list itself is in order here; the grid's column count is not a number, so the
         // failure belongs to reading the grid and has a code of its own.
         run.dir.Write("g.asc", "ncols two\n");
         auto m = run.Make(v);
         run.Step(*m);
       }},
      {"start record with a trend but 9 parameters", meteo_err::station_file,
       "error reading regression file {dir}/regression, line 2: 9 parameters; a record needs p1 "
       "to p8, and p10 and p11 with a trend in p9",
       [](MeteoRun& run) {
         run.Make(Method2(run.dir.Write(
             "regression", "jr mo dd hh\n2001 1 1 0  1 0 0 1 0 9000 1 0  5\n2001 1 1 1\n")));
       }},
      {"later record with a trend but 10 parameters", meteo_err::station_file,
       "error reading regression file {dir}/regression, line 4: 10 parameters",
       [](MeteoRun& run) {
         std::string text = RegressionText(Hourly(2));
         text += "2001 1 1 2  1 0 0 1 0 9000 1 0  5 0.1\n";
         auto m = run.Make(Method2(run.dir.Write("regression", text)));
         m->ReadNextData();
         m->ReadNextData();
       }},
      {"record of 7 parameters", meteo_err::station_file, "line 2: 7 parameters",
       [](MeteoRun& run) {
         run.Make(
             Method2(run.dir.Write("regression", "jr mo dd hh\n2001 1 1 0  1 0 0 1 0 9000 1\n")));
       }},
      // A NUL byte ends the numbers of a text line: what follows it is not read.
      {"regression start record cut by a NUL byte in its date", meteo_err::station_file,
       "error reading regression file {dir}/regression, line 2: the line holds a NUL byte",
       [](MeteoRun& run) {
         // The s suffix keeps the bytes behind the NUL; a plain literal would end the string
         // there. The blank after \0 also keeps the next digit out of the octal escape.
         run.Make(Method2(run.dir.Write(
             "regression", "jr mo dd hh\n2001 1\0 1 0  1 0 0 1 0 9000 1 0\n2001 1 1 1\n"s)));
       }},
      {"later regression record whose trend a NUL byte cuts", meteo_err::station_file,
       "error reading regression file {dir}/regression, line 4: the line holds a NUL byte",
       [](MeteoRun& run) {
         std::string text = RegressionText(Hourly(2));
         // The part ahead of the NUL holds eight complete parameters and would pass for a record
         // without a trend. The NUL therefore has to be an error, or the trend would be lost
         // silently.
         text += "2001 1 1 2  1 0 0 1 0 9000 1 0 \0 5 0.1 0.1\n"s;
         auto m = run.Make(Method2(run.dir.Write("regression", text)));
         m->ReadNextData();
         m->ReadNextData();
       }},
      {"grid name of the start line cut by a NUL byte", meteo_err::station_file,
       "error reading {dir}/list, line 6: the line holds a NUL byte",
       [&](MeteoRun& run) {
         SectionValues v;
         v.method = "9";
         v.station_line = run.dir.Write("list", five + "2001 1 1 0 g.asc\0x\n"s);
         run.Make(v);
       }},
      {"later grid-list date cut by a NUL byte", meteo_err::station_file,
       "error reading {dir}/list, line 7: the line holds a NUL byte",
       [&](MeteoRun& run) {
         SectionValues v;
         v.method = "9";
         v.station_line = run.dir.Write("list", five + "2001 1 1 0 g.asc\n2001 1 1\0 1 g.asc\n"s);
         run.Make(v)->ReadNextData();
       }},
      {"method 3, regression record one hour off", meteo_err::step_date,
       "error in date column of temperature for IDW*Regress \n\nDate from station/regress file "
       "{dir}/stations.txt:\n1.1.2001 1 h\n\nbut date from regres file {dir}/regression:\n"
       "1.1.2001 2 h\n\n",
       [](MeteoRun& run) {
         SectionValues v;
         v.method = "3";
         v.station_line =
             run.WriteStations({{0, 0, 0}}, {{2001, 1, 1, 0, {1}}, {2001, 1, 1, 1, {2}}});
         std::vector<RegressionRecord> records = Hourly(3);
         // Without its middle record the regression file goes from hour 0 to hour 2. After one
         // advance the stations stand at hour 1 and the regression at hour 2, the two dates in the
         // message.
         records.erase(records.begin() + 1);
         v.regression_line = run.dir.Write("regression", RegressionText(records));
         run.Make(v)->ReadNextData();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeteoRun run(1, 2, {1, 1});
    std::string says = k.says;
    // Path("") brings its own trailing separator, which is why the slash is replaced along with
    // the marker. The loop ends because the inserted path does not contain the marker.
    for (std::size_t at; (at = says.find("{dir}/")) != std::string::npos;)
      says.replace(at, 6, run.dir.Path(""));
    ExpectFatal(k.code, says, [&] { k.act(run); });
  }
}

TEST(RegressionFile, RecordsWithoutATrendNeedEightParameters) {
  // p9 absent, or below -nodata with p10 and p11 absent: no trend, the zones alone.
  MeteoRun run(1, 1, {1});
  // At coordinates of 5e6 even a trend of 1e-6 per metre would shift the result by 5, so a trend
  // applied by mistake shows up.
  run.Place(1, 1, 5e6f, 5e6f, 1000);
  auto m = run.Make(Method2(run.dir.Write("regression",
                                          "jr mo dd hh\n2001 1 1 0  1 0.001 0 1 0.001 9000 1 0\n"
                                          "2001 1 1 1  2 0.001 0 2 0.001 9000 2 0 -10000\n")));
  // With inversions at 0 and 9000 the cell at 1000 m is in zone 2: 1 + 0.001 * 1000 = 2 for the
  // first record and 2 + 1 = 3 for the second.
  for (float expect : {2.f, 3.f}) {
    run.Step(*m);
    EXPECT_FLOAT_EQ(run.Result()[1][1], expect);
    m->ReadNextData();
  }
}

// -- end of the data --

TEST(RegressionFile, DataEndAtTheEndDateOrWithTheFile) {
  struct Case {
    const char* name;
    int records;    // in the regression file, from hour 0
    long end_hour;  // of 1 January
    bool cut;       // a last binary record cut short
    int used;       // records interpolated
  };
  // In the first case the record of the end hour still counts: hours 0 to 3 make four records,
  // although the file has six.
  const Case cases[] = {
      {"method 2 ends after the record of the end date", 6, 3, false, 4},
      {"a file ending before the end date ends at its end mark", 3, 23, false, 3},
      {"a binary record cut short ends the data as the end mark", 3, 23, true, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeteoRun run(1, 1, {1});
    run.end[0] = k.end_hour;
    run.end[1] = 1;
    run.end[2] = 1;
    // A binary record takes 76 bytes and the file has no header. The cut file holds three whole
    // records and 40 bytes of a fourth, which must not be interpolated.
    const std::string bytes = k.cut ? RegressionBinary(Hourly(k.records + 1))
                                          .substr(0, 76 * static_cast<std::size_t>(k.records) + 40)
                                    : RegressionText(Hourly(k.records));
    auto m = run.Make(Method2(run.dir.Write("regression", bytes)));
    EXPECT_EQ(RunToEnd(run, *m), k.used);
    EXPECT_EQ(DateOf(*m), std::vector<long>({k.used - 1L, 1, 1, 2001})) << "the last record's date";
  }
}

TEST(RegressionFile, Method3EndsWithTheRegressionFileWithoutDateError) {
  MeteoRun run(1, 1, {1});
  std::vector<Record> hours;
  // The stations go on to hour 5 while the regression file stops at hour 2. Its end must end the
  // run before the dates are compared, or hour 3 would be reported as a date error.
  for (long h = 0; h < 6; ++h) hours.push_back({2001, 1, 1, h, {1.0 * h}});
  SectionValues v;
  v.method = "3";
  v.station_line = run.WriteStations({{0, 0, 0}}, hours);
  v.regression_line = run.dir.Write("regression", RegressionText(Hourly(3)));
  auto m = run.Make(v);
  EXPECT_EQ(RunToEnd(run, *m), 3);
}

TEST(GridList, GridsOfTheListPostProcessedUntilTheListEnds) {
  MeteoRun run(1, 2, {1, 1});
  std::string list = "a\nb\nc\nd\ne\n";
  for (int h = 0; h < 3; ++h) {
    const std::string grid = "g" + std::to_string(h) + ".asc";
    run.dir.Write(grid, Grid12(h + 1.f, 10.f * (h + 1)));
    // AdditionalColumns=1 makes the reader skip one column, "extra", between the date and the
    // grid's name. The text behind the name is ignored.
    list += "2001 1 1 " + std::to_string(h) + " extra " + run.dir.Path(grid) + " comment\n";
  }
  SectionValues v;
  v.method = "9";
  v.station_line = run.dir.Write("list", list) + " AdditionalColumns=1";
  v.scaling = "2";
  auto m = run.Make(v);
  // One element is enough without stations; with n stations the array has n + 1, since they are
  // numbered from 1.
  std::vector<double> scratch(1);
  EXPECT_EQ(m->PointValue(scratch.data(), 500, 500, 0), missing) << "no stations";
  for (int h = 0; h < 3; ++h) {
    SCOPED_TRACE(h);
    ASSERT_FALSE(m->EndOfData());
    EXPECT_EQ(DateOf(*m), std::vector<long>({h, 1, 1, 2001}));
    run.Step(*m);
    EXPECT_EQ(run.Result()[1][1], 2 * (h + 1.f));
    EXPECT_EQ(run.Result()[1][2], 20 * (h + 1.f));
    m->ReadNextData();
    // The third advance finds the end of the list and closes it, so the stream can be open only
    // after the first two.
    if (h < 2) {
      EXPECT_NE(m->station_stream[0], nullptr) << "open from the first advance";
    }
  }
  EXPECT_TRUE(m->EndOfData());
  EXPECT_EQ(m->station_stream[0], nullptr) << "closed at the end of the list";
  EXPECT_EQ(DateOf(*m), std::vector<long>({2, 1, 1, 2001}));
}

TEST(GridList, ClosedAtTheEndDateAndWhenReleased) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released during the run" : "end date");
    MeteoRun run(1, 2, {1, 1});
    std::string list = "a\nb\nc\nd\ne\n";
    // No file g.asc exists. That does not matter, because a listed grid is opened by the step and
    // this test only advances.
    for (int h = 0; h < 4; ++h) list += "2001 1 1 " + std::to_string(h) + " g.asc\n";
    SectionValues v;
    v.method = "9";
    v.station_line = run.dir.Write("list", list);
    run.end[0] = 1;
    run.end[1] = 1;
    run.end[2] = 1;
    auto m = run.Make(v);
    m->ReadNextData();
    ASSERT_NE(m->station_stream[0], nullptr);
    if (release) {
      m->FreeMemory();
    } else {
      // The first advance reached hour 1, the end date. This one ends the data although the list
      // still has hours 2 and 3, and it has to close the file as well.
      m->ReadNextData();
      EXPECT_TRUE(m->EndOfData());
    }
    EXPECT_EQ(m->station_stream[0], nullptr);
  }
}

// -- last record --

TEST(RegressionFile, LastDataDateOfEveryInput) {
  const std::string five = "a\nb\nc\nd\ne\n";
  struct Case {
    const char* name;
    std::function<SectionValues(MeteoRun&)> section;
    std::vector<long> last;  // hour, day, month, year; empty: unknown
  };
  const Case cases[] = {
      {"text regression file",
       [](MeteoRun& run) { return Method2(run.dir.Write("r", RegressionText(Hourly(30)))); },
       {5, 2, 1, 2001}},
      {"binary regression file with a record cut short",
       [](MeteoRun& run) {
         // The bytes hold 29 whole records and 7 bytes of the next. The last whole one has index
         // 28 = 24 + 4, so it is hour 4 of 2 January; the full text file above ends one hour
         // later.
         return Method2(run.dir.Write("r", RegressionBinary(Hourly(30)).substr(0, 76 * 29 + 7)));
       },
       {4, 2, 1, 2001}},
      {"grid list",
       [&](MeteoRun& run) {
         SectionValues v;
         v.method = "9";
         // The empty line at the end holds no date, so hour 2 on the line before it stays the
         // last.
         v.station_line = run.dir.Write("l", five + "2001 1 1 0 g\n2001 1 1 1 g\n2001 1 1 2 g\n\n");
         return v;
       },
       {2, 1, 1, 2001}},
      // Unknown: the run goes on to the line, whose reader says what is wrong there.
      {"text regression file with a line cut by a NUL byte",
       [](MeteoRun& run) {
         return Method2(run.dir.Write("r", RegressionText(Hourly(3)) + "2001 1\0 1 3\n"s));
       },
       {}},
      {"grid list with a date cut by a NUL byte",
       [&](MeteoRun& run) {
         SectionValues v;
         v.method = "9";
         v.station_line =
             run.dir.Write("l", five + "2001 1 1 0 g\n2001 1 1 1 g\n2001 1\0 1 2 g\n"s);
         return v;
       },
       {}},
      {"method 3: the regression file ends first",
       [](MeteoRun& run) {
         // The earlier of the two ends counts: the regression file stops at hour 2, the stations
         // at hour 5.
         SectionValues v = Method2(run.dir.Write("r", RegressionText(Hourly(3))));
         v.method = "3";
         std::vector<Record> hours;
         for (long h = 0; h < 6; ++h) hours.push_back({2001, 1, 1, h, {1}});
         v.station_line = run.WriteStations({{0, 0, 0}}, hours);
         return v;
       },
       {2, 1, 1, 2001}},
      {"station file up to its end mark",
       [](MeteoRun& run) {
         SectionValues v;
         // The record of zeros is the end mark. Hour 3 stands behind it and must not be reported,
         // so the last date is hour 1.
         v.station_line = run.WriteStations(
             {{0, 0, 0}},
             {{2001, 1, 1, 0, {1}}, {2001, 1, 1, 1, {1}}, {0, 0, 0, 0, {0}}, {2001, 1, 1, 3, {1}}});
         return v;
       },
       {1, 1, 1, 2001}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeteoRun run(1, 1, {1});
    auto m = run.Make(k.section(run));
    long h = -1, d = -1, mo = -1, y = -1;
    // The return value says whether the date is known. The four variables are compared only when
    // it is true, so nothing is required of them otherwise.
    EXPECT_EQ(m->LastDataDate(h, d, mo, y), !k.last.empty());
    if (!k.last.empty()) {
      EXPECT_EQ(std::vector<long>({h, d, mo, y}), k.last);
    }
  }
}

}  // namespace
