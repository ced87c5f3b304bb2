// The intervals of an external coupling: which step begins one, which step ends it, and
// which dated copies of the coupling's totals that end writes. The run follows these rules
// step by step; the set-up follows the same rules over the steps of the run, so that it knows
// before the first step under which dates each copy is written.
//
// Dates are those the steps carry: hour, day, month, year, as the meteorological data stamp
// them.
#pragma once

#include <vector>

#include "framework/calendar.h"

namespace coupling_intervals {

// Whether a step of `date` begins a new interval of the coupling letter when the current one
// began at `start`: I at every step, H, D, M and Y when the hour, day, month or year differs
// (any other letter never).
bool Begins(char letter, const long date[4], const long start[4]);

// What the end of a step does to the interval that began at `start`.
struct step_end {
  bool ends = false;  // the interval ends with the step: its outputs are written
  // ... and the copies of the totals, dated `start`, written with them.
  bool day = false, month = false, year = false;
};

// The end of a step: `next` is the date of the step after it, run_ends says that none
// follows. The interval ends when the next step begins a new one, at every step with I, and
// at the end of the run; a copy is written when the next step's day (month, year) differs
// from the interval's first step's, and every copy at the end of the run.
step_end EndOfStep(char letter, const long start[4], const long next[4], bool run_ends);

// The steps of a run: the first step's and the last step's dates, the step length [h] and
// the whole hours from a stamp to the end of its step (min_to_int_end), which say whether the
// data stamp midnight as hour 24 of the day that ends (0 h to the end) or as hour 0 of the
// next day.
struct run_steps {
  long first[4] = {0, 0, 0, 0};
  long last[4] = {0, 0, 0, 0};
  long step_hours = 1;
  long to_step_end_hours = 0;
};

// Hours from one step's date to another's on the calendar's time line.
long HoursBetween(const long from[4], const long to[4]);

// The date of the step after the step of `date` in a run of these steps, midnight stamped
// as the data stamp it: the step a run that continues one ending with `date` starts at.
void StepAfter(const run_steps& steps, const long date[4], long next[4]);

// The dates under which a run of these steps writes the copies of a total, in order, each
// once: the day copies by day, the month copies by month (any day), the year copies by year.
struct copy_dates {
  std::vector<calendar::date> day, month, year;
};
copy_dates CopyDates(char letter, const run_steps& steps);

}  // namespace coupling_intervals
