#include "meteo/stationfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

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
    const char* line;
    int column;
    const char* fault;
  } cases[] = {
      {"2001 3 1 6 x 1.5 2.5", 0, ""},
      {"2001 3 1", 4, "the date needs year, month, day and hour"},
      {"2001 3 1 6.5 x 1 2", 4, "\"6.5\" is not a whole number"},
      {"2001 3 1 6 x 1 2,5", 7, "\"2,5\" is not a number"},
      {"2001 3 1 6 x 1", 7, "no value for station 2 of 2"},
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

}  // namespace
