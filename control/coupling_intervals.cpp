#include "control/coupling_intervals.h"

#include <algorithm>

namespace coupling_intervals {

namespace {

constexpr long hours_per_day = 24;

void Copy(const long from[4], long to[4]) {
  std::copy(from, from + 4, to);
}

// Hours on the calendar's time line; hour 24 is hour 0 of the next day.
long Hours(const long date[4]) {
  return calendar::DaysSinceEpoch(date[3], date[2], date[1]) * hours_per_day + date[0];
}

// The date a step of that time [h] carries: midnight as hour 24 of the day that ends when
// midnight_24, else as hour 0 of the next day.
void Stamp(long hours, bool midnight_24, long date[4]) {
  const long shifted = hours - (midnight_24 ? 1 : 0);
  long days = shifted / hours_per_day;
  if (shifted % hours_per_day < 0) --days;
  const calendar::date d = calendar::DateFromDaysSinceEpoch(days);
  date[0] = hours - days * hours_per_day;
  date[1] = d.day;
  date[2] = d.month;
  date[3] = d.year;
}

// A first stamp at 0 h or 24 h shows how the data stamp midnight; else the hours to the step
// end do: 0 puts the end of the day's last step at its hour.
bool MidnightAs24(const run_steps& steps) {
  return steps.first[0] == hours_per_day || (steps.first[0] != 0 && steps.to_step_end_hours == 0);
}

// Adds the date unless the last one added shows the same name: copies come in the order of
// their intervals, so one that is written again follows itself.
void Add(std::vector<calendar::date>& dates, const long start[4], bool month, bool day) {
  const calendar::date d{start[3], month ? start[2] : 1, day ? start[1] : 1};
  if (!dates.empty()) {
    const calendar::date& last = dates.back();
    if (last.year == d.year && last.month == d.month && last.day == d.day) return;
  }
  dates.push_back(d);
}

}  // namespace

bool Begins(char letter, const long date[4], const long start[4]) {
  switch (letter) {
    case 'I':
      return true;
    case 'H':
      return date[0] != start[0];
    case 'D':
      return date[1] != start[1];
    case 'M':
      return date[2] != start[2];
    case 'Y':
      return date[3] != start[3];
    default:
      return false;
  }
}

step_end EndOfStep(char letter, const long start[4], const long next[4], bool run_ends) {
  step_end end;
  end.ends = letter == 'I' || run_ends || Begins(letter, next, start);
  if (!end.ends) return end;
  end.day = run_ends || next[1] != start[1];
  end.month = run_ends || next[2] != start[2];
  end.year = run_ends || next[3] != start[3];
  return end;
}

long HoursBetween(const long from[4], const long to[4]) {
  return Hours(to) - Hours(from);
}

void StepAfter(const run_steps& steps, const long date[4], long next[4]) {
  Stamp(Hours(date) + std::max(1L, steps.step_hours), MidnightAs24(steps), next);
}

copy_dates CopyDates(char letter, const run_steps& steps) {
  copy_dates dates;
  const bool midnight_24 = MidnightAs24(steps);
  const long step = std::max(1L, steps.step_hours);
  const long last = calendar::DateStamp(steps.last[3], steps.last[2], steps.last[1], steps.last[0]);
  long date[4], next[4];
  long start[4] = {-1, -1, -1, -1};
  Copy(steps.first, date);
  // The last step is the first that reaches the last date, as the data are read.
  for (long hours = Hours(date);; hours += step) {
    if (Begins(letter, date, start)) Copy(date, start);
    const bool run_ends = calendar::DateStamp(date[3], date[2], date[1], date[0]) >= last;
    if (run_ends) {
      Copy(date, next);
    } else {
      Stamp(hours + step, midnight_24, next);
    }
    const step_end end = EndOfStep(letter, start, next, run_ends);
    // An interval that never began has no date to write under.
    if (end.ends && start[3] >= 0) {
      if (end.day) Add(dates.day, start, true, true);
      if (end.month) Add(dates.month, start, true, false);
      if (end.year) Add(dates.year, start, false, false);
    }
    if (run_ends) break;
    Copy(next, date);
  }
  return dates;
}

}  // namespace coupling_intervals
