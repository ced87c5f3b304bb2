#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/defltuzr_kernels.h"
#include "framework/calendar.h"
#include "tests/control/defaults_fixture.h"

namespace {
struct Date {
  long year, month, day, hour;
};

// Dates of a run from a start date in steps of the given hours.
std::vector<Date> Steps(Date d, int step_hours, int count) {
  std::vector<Date> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(d);
    d.hour += step_hours;
    while (d.hour >= 24) {
      d.hour -= 24;
      if (++d.day > calendar::DaysInMonth(d.year, d.month)) {
        d.day = 1;
        if (++d.month > 12) d.month = 1, ++d.year;
      }
    }
  }
  return out;
}

memory_grid EntryWith(const std::string& options) {
  memory_grid e;
  ParseGridOptions(options, e);
  return e;
}

// Indices of the steps at which the entry asks for a re-read, and for a restore.
struct Script {
  std::vector<int> rereads, restores;
};
Script Replay(memory_grid e, const std::vector<Date>& dates) {
  Script s;
  for (int i = 0; i < static_cast<int>(dates.size()); ++i) {
    const Date& d = dates[i];
    const auto a = AdvancePeriodic(e, d.hour, d.day, d.month);
    if (a == periodic_action::reread) s.rereads.push_back(i);
    if (a == periodic_action::restore) s.restores.push_back(i);
  }
  return s;
}
}  // namespace

// -- options of a standard-grid line --

TEST(GridOptions, PeriodicityAndPersistence) {
  struct Case {
    const char* name;
    const char* options;
    int n, m;
    char unit;
    bool persistent;
    int restore_steps;
  };
  const Case cases[] = {
      {"no options", "", -1, -1, 0, true, 0},
      {"yearly, restored after 10 steps", " periodicity = 1 Y 1 persistent = 0 10", 1, 1, 'Y', false, 10},
      {"persistent alone has no effect", " persistent = 0 3", -1, -1, 0, true, 0},
      {"persistence stays without the option", " periodicity = 2 M 15", 2, 15, 'M', true, 0},
      {"tight spacing", " periodicity=1 D 1 persistent=1 4", 1, 1, 'D', true, 4},
      {"trailing comment", " periodicity = 1 H 6 # six in the morning", 1, 6, 'H', true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const memory_grid e = EntryWith(c.options);
    EXPECT_EQ(e.periodicity_n, c.n);
    EXPECT_EQ(e.periodicity_m, c.m);
    EXPECT_EQ(e.periodicity_unit, c.unit);
    EXPECT_EQ(e.persistent, c.persistent);
    EXPECT_EQ(e.restore_steps, c.restore_steps);
    EXPECT_FALSE(e.restore_pending);
    EXPECT_EQ(e.period_counter, 0);
    EXPECT_EQ(e.subperiod_counter, 0);
    EXPECT_EQ(e.last_value, 9999);
  }
}

TEST(GridOptions, UnitIsTheFirstOfHDMYContained) {
  struct Case { const char* word; char unit; };
  const Case cases[] = {{"Y", 'Y'}, {"M", 'M'}, {"D", 'D'}, {"H", 'H'}, {"YM", 'M'}, {"DH", 'H'}, {"x", 0}, {"y", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(PeriodicityUnit(c.word), c.unit);
  }
}

// -- periodic re-reading over scripted runs --

TEST(PeriodicGrids, RereadStepsOverScriptedRuns) {
  struct Case {
    const char* name;
    const char* options;
    Date start;
    int step_hours, count;
    std::vector<int> rereads;
  };
  const Case cases[] = {
      // Hourly from 30 Dec 22:00: 1 Jan 00:00 is step 2 + 24 = 26.
      {"yearly, hourly steps", " periodicity = 1 Y 1", {2000, 12, 30, 22}, 1, 60, {0, 26}},
      {"yearly across new year, daily steps", " periodicity = 1 Y 1", {2000, 12, 30, 0}, 24, 5, {0, 2}},
      {"monthly, daily steps over a leap February", " periodicity = 1 M 1", {2000, 1, 30, 0}, 24, 40, {0, 2, 31}},
      {"daily, hourly steps", " periodicity = 1 D 1", {2001, 3, 1, 20}, 1, 30, {0, 4, 28}},
      {"unit H behaves as D", " periodicity = 1 H 1", {2001, 3, 1, 20}, 1, 30, {0, 4, 28}},
      {"daily with daily steps: the hour never wraps", " periodicity = 1 D 1", {2001, 3, 1, 0}, 24, 10, {0}},
      // 3 February is step 31 + 2; 1 March starts the count again, 3 April is step 31 + 28 + 31 + 2.
      {"every second month on the 3rd", " periodicity = 2 M 3", {2001, 1, 1, 0}, 24, 100, {33, 92}},
      {"no option, never", "", {2001, 1, 1, 0}, 24, 40, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Replay(EntryWith(c.options), Steps(c.start, c.step_hours, c.count)).rereads, c.rereads);
  }
}

TEST(PeriodicGrids, NonPersistentGridComesBackAfterItsSteps) {
  // Daily steps from 30 Dec: re-reads at steps 0 and 2 (1 January), restore 3 steps after each.
  const auto s = Replay(EntryWith(" periodicity = 1 Y 1 persistent = 0 3"), Steps({2000, 12, 30, 0}, 24, 8));
  EXPECT_EQ(s.rereads, (std::vector<int>{0, 2}));
  EXPECT_EQ(s.restores, (std::vector<int>{5}));  // the second re-read restarted the count
  const auto m = Replay(EntryWith(" periodicity = 1 M 1 persistent = 0 3"), Steps({2001, 1, 1, 0}, 24, 35));
  EXPECT_EQ(m.rereads, (std::vector<int>{0, 31}));
  EXPECT_EQ(m.restores, (std::vector<int>{3, 34}));
}

TEST(PeriodicGrids, DatedFileName) {
  EXPECT_EQ(DatedGridName("grids/landuse.asc", 2001, 3, 4, 5), "grids/landuse.asc_2001030405");
  EXPECT_EQ(DatedGridName("lai", 987, 12, 31, 23), "lai_0987123123");
}
