// The dates under which the steps of a coupled run write the dated copies of its totals.
#include "control/coupling_intervals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using coupling_intervals::CopyDates;
using coupling_intervals::run_steps;

// The dates as their names print them: "2001_03_01", "2001_03", "2001".
std::vector<std::string> Names(const std::vector<calendar::date>& dates, int fields) {
  std::vector<std::string> names;
  for (const calendar::date& d : dates) {
    char text[16];
    if (fields == 3) {
      std::snprintf(text, sizeof text, "%04ld_%02ld_%02ld", d.year, d.month, d.day);
    } else if (fields == 2) {
      std::snprintf(text, sizeof text, "%04ld_%02ld", d.year, d.month);
    } else {
      std::snprintf(text, sizeof text, "%04ld", d.year);
    }
    names.push_back(text);
  }
  return names;
}

struct copy_case {
  const char* name;
  char letter;
  run_steps steps;  // first and last step (hour, day, month, year), step and hours to its end
  std::vector<std::string> day, month, year;
};

// A copy is written at the end of an interval whose next step has another day (month, year)
// than the interval's first step, and every copy at the end of the run; each under the date
// of the interval's first step.
TEST(CouplingIntervals, CopiesAreDatedByTheFirstStepOfTheIntervalsThatWriteThem) {
  const copy_case cases[] = {
      {"a month's interval within two days writes the copy of its first day",
       'M',
       {{0, 1, 3, 2001}, {23, 2, 3, 2001}, 1, 1},
       {"2001_03_01"},
       {"2001_03"},
       {"2001"}},
      // March ends where the next step's day, 1, is that of its first step: no day copy.
      {"months from the first",
       'M',
       {{0, 1, 3, 2001}, {23, 30, 4, 2001}, 1, 1},
       {"2001_04_01"},
       {"2001_03", "2001_04"},
       {"2001"}},
      {"months from the middle of one",
       'M',
       {{0, 15, 3, 2001}, {23, 30, 4, 2001}, 1, 1},
       {"2001_03_15", "2001_04_01"},
       {"2001_03", "2001_04"},
       {"2001"}},
      // Stamped 1 to 24 h: the step stamped 24 h ends its day, it begins no new one.
      {"days of steps stamped at their end",
       'D',
       {{1, 31, 12, 2000}, {24, 1, 1, 2001}, 1, 0},
       {"2000_12_31", "2001_01_01"},
       {"2000_12", "2001_01"},
       {"2000", "2001"}},
      {"daily steps stamped 24 h",
       'D',
       {{24, 28, 2, 2001}, {24, 1, 3, 2001}, 24, 0},
       {"2001_02_28", "2001_03_01"},
       {"2001_02", "2001_03"},
       {"2001"}},
      {"hours at daily steps: one interval",
       'H',
       {{0, 1, 3, 2001}, {0, 5, 3, 2001}, 24, 24},
       {"2001_03_01"},
       {"2001_03"},
       {"2001"}},
      {"hours at hourly steps",
       'H',
       {{0, 1, 3, 2001}, {23, 2, 3, 2001}, 1, 1},
       {"2001_03_01", "2001_03_02"},
       {"2001_03"},
       {"2001"}},
      {"every step",
       'I',
       {{0, 30, 4, 2001}, {0, 1, 5, 2001}, 24, 24},
       {"2001_04_30", "2001_05_01"},
       {"2001_04", "2001_05"},
       {"2001"}},
      // December's interval ends on 1 January, the day of its first step.
      {"years",
       'Y',
       {{0, 1, 12, 2000}, {0, 28, 2, 2001}, 24, 24},
       {"2001_01_01"},
       {"2000_12", "2001_01"},
       {"2000", "2001"}},
      {"a run of one step",
       'D',
       {{0, 1, 3, 2001}, {0, 1, 3, 2001}, 24, 24},
       {"2001_03_01"},
       {"2001_03"},
       {"2001"}},
  };
  for (const copy_case& c : cases) {
    SCOPED_TRACE(c.name);
    const coupling_intervals::copy_dates dates = CopyDates(c.letter, c.steps);
    EXPECT_EQ(Names(dates.day, 3), c.day);
    EXPECT_EQ(Names(dates.month, 2), c.month);
    EXPECT_EQ(Names(dates.year, 1), c.year);
  }
}

struct next_case {
  const char* name;
  run_steps steps;   // the first step's date, the step and the hours to its end
  long date[4];      // a step: hour, day, month, year
  long expected[4];  // the step after it
};

// The step a continued run starts at: the step length on, across days, months and years,
// midnight stamped as the data stamp it.
TEST(CouplingIntervals, TheStepAfterAStepFollowsTheDataStamps) {
  const next_case cases[] = {
      {"an hour within a day", {{0, 1, 3, 2001}, {}, 1, 1}, {13, 12, 3, 2001}, {14, 12, 3, 2001}},
      {"the last hour of a day", {{0, 1, 3, 2001}, {}, 1, 1}, {23, 31, 3, 2001}, {0, 1, 4, 2001}},
      {"stamped 1 to 24 h: midnight is 24 h",
       {{1, 1, 3, 2001}, {}, 1, 0},
       {23, 12, 3, 2001},
       {24, 12, 3, 2001}},
      {"stamped 1 to 24 h: after midnight",
       {{1, 1, 3, 2001}, {}, 1, 0},
       {24, 31, 12, 2001},
       {1, 1, 1, 2002}},
      {"daily steps into a leap day",
       {{0, 1, 2, 2000}, {}, 24, 24},
       {0, 28, 2, 2000},
       {0, 29, 2, 2000}},
      {"daily steps stamped 24 h",
       {{24, 1, 2, 2001}, {}, 24, 0},
       {24, 28, 2, 2001},
       {24, 1, 3, 2001}},
  };
  for (const next_case& c : cases) {
    SCOPED_TRACE(c.name);
    long next[4] = {};
    coupling_intervals::StepAfter(c.steps, c.date, next);
    EXPECT_EQ(std::vector<long>(next, next + 4), std::vector<long>(c.expected, c.expected + 4));
  }
}

}  // namespace
