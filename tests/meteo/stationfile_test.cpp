#include "meteo/stationfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/meteo/meteo_run.h"

namespace {

using namespace meteo_test;
using namespace std::string_literals;

TEST(StationText, FieldsMustBeCompleteNumbers) {
  const struct {
    const char* field;
    bool number;
    double value;
  } cases[] = {
      {"3.5", true, 3.5}, {"-0.25", true, -0.25}, {"+2", true, 2},   {"1e3", true, 1000},
      {".5", true, 0.5},  {"-9999", true, -9999}, {"abc", false, 0}, {"1.2.3", false, 0},
      {"3,5", false, 0},  {"12abc", false, 0},    {"", false, 0},    {"-", false, 0},
      {"+-1", false, 0},  {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    double v = 0;
    EXPECT_EQ(station_text::ParseNumber(c.field, v), c.number);
    if (c.number) {
      EXPECT_EQ(v, c.value);
    }
  }
  double v = 0;
  EXPECT_TRUE(station_text::ParseNumber("nan", v) && std::isnan(v));  // the reader's to judge
  long year = 0;
  EXPECT_TRUE(station_text::ParseInteger("2001", year));
  EXPECT_EQ(year, 2001);
  EXPECT_FALSE(station_text::ParseInteger("2001.0", year));
}

TEST(StationText, RecordFaultsNameTheirColumn) {
  const struct {
    std::string line;
    int column;
    const char* fault;
  } cases[] = {
      {"2001 3 1 6 x 1.5 2.5", 0, ""},
      {"2001 3 1", 4, "the date needs year, month, day and hour"},
      {"2001 3 1 6.5 x 1 2", 4, "\"6.5\" is not a whole number"},
      {"2001 3 1 6 x 1 2,5", 7, "\"2,5\" is not a number"},
      {"2001 3 1 6 x 1", 7, "no value for station 2 of 2"},
      // A NUL byte is not quoted: it would end the message there.
      {"2001 3 1 6 x 1 2\0"s, 7, "the line holds a NUL byte"},
      {"2001 3\0 1 6 x 1 2"s, 2, "the line holds a NUL byte"},
      {"2001 3 1 6 \0 1 2 \0"s, 0, ""},  // in the skipped column and the text after the values
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    station_text::record_fields r;
    double values[3] = {};
    EXPECT_EQ(station_text::ParseRecord(c.line, 1, 2, values, r), c.column == 0);
    EXPECT_EQ(r.fault_column, c.column);
    EXPECT_EQ(r.fault, c.fault);
  }
}

TEST(StationText, HourTwentyFourIsHourZeroOfTheNextDay) {
  using station_text::RecordHours;
  EXPECT_EQ(RecordHours(2001, 2, 28, 24), RecordHours(2001, 3, 1, 0));
  EXPECT_EQ(RecordHours(2000, 2, 28, 24), RecordHours(2000, 2, 29, 0));
  EXPECT_EQ(RecordHours(1999, 12, 31, 24), RecordHours(2000, 1, 1, 0));
  EXPECT_EQ(RecordHours(2001, 3, 2, 1) - RecordHours(2001, 3, 1, 24), 1);
  EXPECT_TRUE(station_text::IsRecordDate(2000, 2, 29, 24));
  EXPECT_FALSE(station_text::IsRecordDate(2001, 2, 29, 0));
  EXPECT_FALSE(station_text::IsRecordDate(2001, 13, 1, 0));
  EXPECT_FALSE(station_text::IsRecordDate(2001, 3, 1, 25));
  EXPECT_EQ(station_text::CenturyYear(98, 1, 1), 1998);
  EXPECT_EQ(station_text::CenturyYear(0, 1, 1), 1900);
  EXPECT_EQ(station_text::CenturyYear(0, 0, 0), 0);  // the end mark
}

// -- the series of an interpolator --

const std::vector<Station> kStations = {{0, 3, 4}, {0, 0, 2}, {0, 6, 8}};

// Daily files stamped at hour 24: a record of 24 h is followed by 24 h of the next day.
TEST(StationSeries, RecordsStampedOneToTwentyFourFollowEachOther) {
  MeteoRun run(1, 1, {1});
  SectionValues v;
  v.station_line = run.WriteStations(
      kStations,
      {{2001, 2, 27, 24, {1, 2, 3}}, {2001, 2, 28, 24, {4, 5, 6}}, {2001, 3, 1, 24, {7, 8, 9}}});
  run.start[0] = 24;
  run.start[1] = 27;
  run.start[2] = 2;
  auto m = run.Make(v);
  m->ReadNextData();
  m->ReadNextData();
  EXPECT_FALSE(m->EndOfData());
  EXPECT_EQ(m->station_value[0][1], 7);
}

// The end of the data comes from the reader, also with two-digit years and lines longer
// than any guessed tail of the file.
TEST(StationSeries, LastRecordBeforeTheEndMarkWithTwoDigitYearsAndLongLines) {
  const std::string tail = " " + std::string(70000, 'x');
  MeteoRun run(1, 1, {1});
  SectionValues v;
  v.station_line = run.dir.Write(
      "two_digit.txt", StationText(kStations, {}) + "98 1 1 0 1 2 3" + tail + "\n98 1 2 0 1 2 3" +
                           tail + "\n98 1 3 0 1 2 3\n0 0 0 0\n98 1 9 0 1 2 3\n");
  run.start[3] = 1998;
  run.end[3] = 1998;
  auto m = run.Make(v);
  long h = -1, d = -1, mo = -1, y = -1;
  ASSERT_TRUE(m->LastDataDate(h, d, mo, y));
  EXPECT_EQ(std::vector<long>({h, d, mo, y}), std::vector<long>({0, 3, 1, 1998}));
}

// Records after the end date are not the run's: a damaged one there stops nothing.
TEST(StationSeries, RecordsAfterTheEndDateAreNotChecked) {
  MeteoRun run(1, 1, {1});
  SectionValues v;
  v.station_line = run.dir.Write(
      "late.txt", StationText(kStations, {{2001, 1, 1, 0, {1, 2, 3}}, {2001, 1, 1, 1, {1, 2, 3}}}) +
                      "2001 1 1 7 a b c\n2001 1 1 3 1 2 3\n");
  run.end[0] = 1;
  run.end[1] = 1;
  run.end[2] = 1;
  auto m = run.Make(v);
  m->ReadNextData();
  m->ReadNextData();
  EXPECT_TRUE(m->EndOfData());
}

// A NUL byte that cuts a value of the header or of a record the run reads ends the run
// with the line and column, without quoting the field.
TEST(StationSeries, NulByteCuttingAValueIsFatal49) {
  const std::string header = StationText(kStations, {});
  const std::string records = "2001 1 1 0 1 2 3\n2001 1 1 1 1 2 3\n";
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  const Case cases[] = {
      {"a field that ends the station count",
       "t\nYY MM DD altitude 0 \0 0\n"s + header.substr(header.find("YY MM DD x")) + records,
       "line 2, column 6"},
      {"a coordinate", header.substr(0, header.find("\n-- ")) + "\0\n-- -- -- --\n"s + records,
       "line 4, column 7"},
      {"a value of the start record", header + "2001 1 1 0 1 2\0 3\n2001 1 1 1 1 2 3\n"s,
       "line 6, column 6"},
      {"the date of a later record", header + "2001 1 1 0 1 2 3\n2001 1\0 1 1 1 2 3\n"s,
       "line 7, column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeteoRun run(1, 1, {1});
    SectionValues v;
    v.station_line = run.dir.Write("nul.txt", c.text);
    run.end[0] = 1;
    run.end[1] = 1;
    run.end[2] = 1;
    ExpectFatal(meteo_err::station_file,
                "error reading " + v.station_line + ", " + c.says + ": the line holds a NUL byte",
                [&] { run.Make(v); });
  }
}

}  // namespace
