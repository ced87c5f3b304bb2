/*
 * Checks the calendar arithmetic from three sides: leap years against a small table, day counts as
 * differences between two dates, and the way back from a day number to a date. The last test walks
 * a calendar of its own beside the day numbers, with month lengths from DaysInMonth, so a wrong
 * month length would show up there as well.
 */
#include "framework/calendar.h"

#include <gtest/gtest.h>

namespace {

struct LeapCase {
  const char* name;
  long year;
  bool leap;
};
constexpr LeapCase kLeap[] = {
    {"divisible by 4", 2024, true},
    {"century", 1900, false},
    {"fourth century", 2000, true},
    {"plain year", 2023, false},
};

TEST(Calendar, GregorianLeapYears) {
  for (const auto& c : kLeap) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calendar::IsLeapYear(c.year), c.leap);
    EXPECT_EQ(calendar::DaysInMonth(c.year, 2), c.leap ? 29 : 28);
    // March 1 is day 31 + 28 + 1 = 60 of a common year.
    EXPECT_EQ(calendar::DayOfYear(c.year, 3, 1), c.leap ? 61 : 60);
  }
}

TEST(Calendar, DaysSinceEpochCountsTrueDays) {
  // Across a leap February, a common century February and a year end.
  EXPECT_EQ(calendar::DaysSinceEpoch(2000, 3, 1) - calendar::DaysSinceEpoch(2000, 2, 28), 2);
  EXPECT_EQ(calendar::DaysSinceEpoch(1900, 3, 1) - calendar::DaysSinceEpoch(1900, 2, 28), 1);
  EXPECT_EQ(calendar::DaysSinceEpoch(2024, 1, 1) - calendar::DaysSinceEpoch(2023, 12, 31), 1);
  EXPECT_EQ(calendar::DaysSinceEpoch(2001, 1, 1) - calendar::DaysSinceEpoch(2000, 1, 1), 366);
  // The years 2001 to 2100 hold 24 leap days, as 2100 has none: 100 * 365 + 24 = 36524.
  EXPECT_EQ(calendar::DaysSinceEpoch(2101, 1, 1) - calendar::DaysSinceEpoch(2001, 1, 1), 36524);
}

TEST(Calendar, DateFromDaysSinceEpochInvertsTheDayCount) {
  // Every day of two centuries, over common and leap centuries and year ends.
  const long first = calendar::DaysSinceEpoch(1899, 12, 1);
  const long last = calendar::DaysSinceEpoch(2101, 3, 1);
  long year = 1899, month = 12, day = 1;
  for (long d = first; d <= last; ++d) {
    const calendar::date got = calendar::DateFromDaysSinceEpoch(d);
    ASSERT_EQ(got.year, year) << d;
    ASSERT_EQ(got.month, month) << d;
    ASSERT_EQ(got.day, day) << d;
    if (++day > calendar::DaysInMonth(year, month)) {
      day = 1;
      if (++month > 12) month = 1, ++year;
    }
  }
  const calendar::date zero = calendar::DateFromDaysSinceEpoch(0);
  // Packs the date into one number: year 0, month 1, day 1 gives 101.
  EXPECT_EQ(zero.year * 10000 + zero.month * 100 + zero.day, 101);
}

}  // namespace
