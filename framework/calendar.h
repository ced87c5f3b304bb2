// The one calendar of the system: Gregorian leap years, decided per year.
#pragma once

namespace calendar {

constexpr bool IsLeapYear(long year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days of a month (1..12) of the given year; 0 for a month outside 1..12.
constexpr int DaysInMonth(long year, long month) {
  constexpr int days[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : days[month];
}

// Day of the year, 1 on 1 January.
constexpr int DayOfYear(long year, long month, long day) {
  int doy = static_cast<int>(day);
  for (long m = 1; m < month && m <= 12; ++m) doy += DaysInMonth(year, m);
  return doy;
}

constexpr int DaysInYear(long year) {
  return IsLeapYear(year) ? 366 : 365;
}

// Days since 1 January of year 0 (proleptic Gregorian); differences are true day counts.
constexpr long DaysSinceEpoch(long year, long month, long day) {
  long days = 365 * year + (year + 3) / 4 - (year + 99) / 100 + (year + 399) / 400;
  return days + DayOfYear(year, month, day) - 1;
}

struct date {
  long year, month, day;
};

// The date of a day count of DaysSinceEpoch (days from 0 on).
constexpr date DateFromDaysSinceEpoch(long days) {
  long year = days * 400 / 146097;  // 146097 days in 400 years; at most one year off
  while (DaysSinceEpoch(year + 1, 1, 1) <= days) ++year;
  while (year > 0 && DaysSinceEpoch(year, 1, 1) > days) --year;
  long left = days - DaysSinceEpoch(year, 1, 1) + 1;
  long month = 1;
  while (month < 12 && left > DaysInMonth(year, month)) left -= DaysInMonth(year, month++);
  return {year, month, left};
}

// Dates compare through this key: year*8928 + month*744 + day*24 + hour.
constexpr long DateStamp(long year, long month, long day, long hour) {
  return year * 8928 + month * 744 + day * 24 + hour;
}

}  // namespace calendar
