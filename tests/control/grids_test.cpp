/*
 * Tests how grids are described in the control file, re-read during a run and written out. The
 * first half works on single entries: option text is parsed into an entry, which is then replayed
 * over a list of dates to see at which steps it asks for a re-read or a restore. The second half
 * feeds whole control files to the defaults object and looks at the registry, the cells and the
 * files on disk. The last test joins both, with a periodic grid that is replaced from dated files
 * and later restored.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "control/defltuzr_kernels.h"
#include "framework/calendar.h"
#include "framework/signals.h"
#include "tests/control/defaults_fixture.h"
#include "tests/support/float_bytes.h"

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
    // Carries the hours into days, months and years one day at a time, so steps longer than 24
    // hours work as well. From 30 December 22:00 in hourly steps, the third date is 31 December
    // 00:00.
    while (d.hour >= 24) {
      d.hour -= 24;
      // DaysInMonth takes the year because of February, which has 29 days in the run of 2000
      // below.
      if (++d.day > calendar::DaysInMonth(d.year, d.month)) {
        d.day = 1;
        if (++d.month > 12) d.month = 1, ++d.year;
      }
    }
  }
  return out;
}

// Builds an entry outside the registry, with nothing set but its defaults and the parsed options.
memory_grid EntryWith(const std::string& options) {
  memory_grid e;
  ParseGridOptions(options, e);
  return e;
}

// Indices of the steps at which the entry asks for a re-read, and for a restore.
struct Script {
  std::vector<int> rereads, restores;
};
// One entry is carried through all the dates, since its counters run on from step to step. It is
// passed by value, so a replay does not disturb the caller's entry.
Script Replay(memory_grid e, const std::vector<Date>& dates) {
  Script s;
  for (int i = 0; i < static_cast<int>(dates.size()); ++i) {
    const Date& d = dates[i];
    // The year is not passed: the decision rests on hour, day and month and on what the entry
    // remembers.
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
  // The periodicity is a count, a unit and a position within the period; -1 and unit 0 mean none.
  // The persistent option is read only after a periodicity, so " persistent = 0 3" alone leaves
  // the grid persistent with 0 restore steps.
  const Case cases[] = {
      {"no options", "", -1, -1, 0, true, 0},
      {"yearly, restored after 10 steps", " periodicity = 1 Y 1 persistent = 0 10", 1, 1, 'Y',
       false, 10},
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
    // Parsing leaves the running state at its start values, whatever the options were.
    EXPECT_FALSE(e.restore_pending);
    EXPECT_EQ(e.period_counter, 0);
    EXPECT_EQ(e.subperiod_counter, 0);
    EXPECT_EQ(e.last_value, 9999);
  }
}

TEST(GridOptions, UnitIsTheFirstOfHDMYContained) {
  struct Case {
    const char* word;
    char unit;
  };
  // The letters are tried in the order H, D, M, Y, and their place in the word does not matter:
  // "YM" gives M although Y stands first. Lower case is not recognised and gives 0, as for a word
  // with none of the letters.
  const Case cases[] = {{"Y", 'Y'},  {"M", 'M'},  {"D", 'D'}, {"H", 'H'},
                        {"YM", 'M'}, {"DH", 'H'}, {"x", 0},   {"y", 0}};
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
  // With a position of 1 the first step is already a re-read, even in the middle of a period.
  // After that a change of period triggers it. In the monthly case 1 February is step 2, and 29
  // days later 1 March is step 31. For the daily units midnight is recognised by the hour falling
  // back, so from 20:00 it comes at steps 4 and 28; with steps of 24 hours the hour stays 0 and no
  // further re-read follows.
  const Case cases[] = {
      // Hourly from 30 Dec 22:00: 1 Jan 00:00 is step 2 + 24 = 26.
      {"yearly, hourly steps", " periodicity = 1 Y 1", {2000, 12, 30, 22}, 1, 60, {0, 26}},
      {"yearly across new year, daily steps",
       " periodicity = 1 Y 1",
       {2000, 12, 30, 0},
       24,
       5,
       {0, 2}},
      {"monthly, daily steps over a leap February",
       " periodicity = 1 M 1",
       {2000, 1, 30, 0},
       24,
       40,
       {0, 2, 31}},
      {"daily, hourly steps", " periodicity = 1 D 1", {2001, 3, 1, 20}, 1, 30, {0, 4, 28}},
      {"unit H behaves as D", " periodicity = 1 H 1", {2001, 3, 1, 20}, 1, 30, {0, 4, 28}},
      {"daily with daily steps: the hour never wraps",
       " periodicity = 1 D 1",
       {2001, 3, 1, 0},
       24,
       10,
       {0}},
      // 3 February is step 31 + 2; 1 March starts the count again, 3 April is step 31 + 28 + 31
      // + 2.
      {"every second month on the 3rd", " periodicity = 2 M 3", {2001, 1, 1, 0}, 24, 100, {33, 92}},
      {"no option, never", "", {2001, 1, 1, 0}, 24, 40, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Replay(EntryWith(c.options), Steps(c.start, c.step_hours, c.count)).rereads,
              c.rereads);
  }
}

TEST(PeriodicGrids, NonPersistentGridComesBackAfterItsSteps) {
  // Daily steps from 30 Dec: re-reads at steps 0 and 2 (1 January), restore 3 steps after each.
  const auto s =
      Replay(EntryWith(" periodicity = 1 Y 1 persistent = 0 3"), Steps({2000, 12, 30, 0}, 24, 8));
  EXPECT_EQ(s.rereads, (std::vector<int>{0, 2}));
  // A restore from the first re-read would have been due at step 3; the one at step 2 moves it to
  // 2 + 3 = 5.
  EXPECT_EQ(s.restores, (std::vector<int>{5}));  // the second re-read restarted the count
  // Here the re-reads are 31 steps apart, so both counts run out: 0 + 3 and 31 + 3.
  const auto m =
      Replay(EntryWith(" periodicity = 1 M 1 persistent = 0 3"), Steps({2001, 1, 1, 0}, 24, 35));
  EXPECT_EQ(m.rereads, (std::vector<int>{0, 31}));
  EXPECT_EQ(m.restores, (std::vector<int>{3, 34}));
}

TEST(PeriodicGrids, DatedFileName) {
  // Year, month, day and hour are appended after the complete name, extension included. The fields
  // are padded with zeros to a fixed width, so the year 987 becomes 0987.
  EXPECT_EQ(DatedGridName("grids/landuse.asc", 2001, 3, 4, 5), "grids/landuse.asc_2001030405");
  EXPECT_EQ(DatedGridName("lai", 987, 12, 31, 23), "lai_0987123123");
}

// -- the grid sections of a run --

class GridSectionsOfARun : public DefaultsOnRaster {};

TEST_F(GridSectionsOfARun, BaseAndStandardGridEntries) {
  OpenControlFile(
      "[zone_grid]\nzones.asc  zone file\n"
      "[elevation_model]\n  dem.asc\n"
      "[standard_grids]\n3 grids\n"
      "soil.asc soil_types 1\n"
      "\n"
      "lu.asc landuse 0 periodicity = 1 Y 1 persistent = 0 10\n"
      "lai.asc lai 0 persistent = 0 5\n");
  // Zone grid and elevation model always take entries 1 and 2, and the standard grids follow from
  // 3 in file order. The blank line in the list is skipped and uses no entry.
  defaults->ReadGridSections();
  EXPECT_EQ(defaults->registered_grid_count, 3);
  EXPECT_EQ(registry[1].identifier, "[zone_grid]");
  EXPECT_EQ(registry[1].file_name, "zones.asc");
  EXPECT_EQ(registry[2].identifier, "[elevation_model]");
  EXPECT_EQ(registry[2].file_name, "dem.asc");
  EXPECT_EQ(registry[3].identifier, "soil_types");
  EXPECT_EQ(registry[3].fillcode, 1);
  EXPECT_EQ(registry[3].periodicity_n, -1);
  EXPECT_EQ(registry[4].identifier, "landuse");
  EXPECT_EQ(registry[4].file_name, "lu.asc");
  EXPECT_EQ(registry[4].periodicity_unit, 'Y');
  EXPECT_FALSE(registry[4].persistent);
  EXPECT_EQ(registry[4].restore_steps, 10);
  EXPECT_EQ(registry[5].identifier, "lai");
  // The line says persistent = 0, but without a periodicity the option has no effect.
  EXPECT_TRUE(registry[5].persistent);
  EXPECT_FALSE(registry[6].InUse());
}

TEST_F(GridSectionsOfARun, EntriesMayRunOverTwoLines) {
  // Values are read one after the other; the options are the rest of the fill code's line.
  OpenControlFile(
      "[zone_grid]\nz\n[elevation_model]\nd\n"
      "[standard_grids]\n2\n"
      "soil.asc soil_types\n1\n"
      "lu.asc\n  landuse 0 periodicity = 1 Y 1\n");
  defaults->ReadGridSections();
  EXPECT_EQ(registry[3].identifier, "soil_types");
  EXPECT_EQ(registry[3].fillcode, 1);
  // Nothing follows the fill code on its line, so there are no options. The file name on the next
  // line must not be taken for one.
  EXPECT_EQ(registry[3].periodicity_n, -1);
  EXPECT_EQ(registry[4].identifier, "landuse");
  EXPECT_EQ(registry[4].file_name, "lu.asc");
  EXPECT_EQ(registry[4].periodicity_unit, 'Y');

  LoadZones(1, {1, nd, 2});
  // Here the line break falls before the fill code, and text after the default value is ignored.
  UseControlFile("[variable_grids]\n1\n" + dir.Path("depth.asc") +
                 " water_depth\n0 5.0 fill code and default\n1\n0\n");
  ASSERT_EQ(defaults->ReadVariableGrids(), 1);
  EXPECT_EQ(Row(Grid("water_depth"), 1), (std::vector<float>{5, nd, 5}));
  EXPECT_EQ(registry[defaults->first_variable_grid].grid_mode, 1);
}

TEST_F(GridSectionsOfARun, NoStandardGrids) {
  OpenControlFile("[zone_grid]\nz\n[elevation_model]\nd\n[standard_grids]\n0\nx.asc ignored 0\n");
  defaults->ReadGridSections();
  // With a count of 0 the line that follows is left alone, although it looks like a grid entry.
  EXPECT_EQ(defaults->registered_grid_count, 0);
  EXPECT_TRUE(registry[2].InUse());
  EXPECT_FALSE(registry[3].InUse());
}

TEST_F(GridSectionsOfARun, SectionErrors) {
  struct Case {
    const char* name;
    const char* text;
    int code;
    const char* message;
  };
  // The number in the reading errors is that of the failing grid line: 2 where the second line
  // lacks its fill code, 1 where no line follows at all. Entries 3 to 999 hold 997 standard grids,
  // so a count of 998 is refused.
  const Case cases[] = {
      {"incomplete grid line",
       "[zone_grid]\nz\n[elevation_model]\nd\n[standard_grids]\n2\na.asc a 0\nb.asc b\n", 17,
       "\nFehler beim Lesen des Standard-Gridnamens oder des Groessenbezeichners 2 in\ndefaults"},
      {"grid lines missing", "[zone_grid]\nz\n[elevation_model]\nd\n[standard_grids]\n1\n", 17,
       "Groessenbezeichners 1 in\n"},
      {"no elevation model", "[zone_grid]\nz\n[standard_grids]\n0\n", 17, "[elevation_model](EOF)"},
      {"more standard grids than entries 3..999",
       "[zone_grid]\nz\n[elevation_model]\nd\n[standard_grids]\n998\n", 12,
       "998 standard grids (max. 997)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    OpenControlFile(c.text);
    ExpectFatal(c.code, c.message, [&] { defaults->ReadGridSections(); });
    if (c.code == 12) {
      EXPECT_FALSE(registry[1].InUse());  // refused before any registration
    }
  }
}

TEST_F(GridSectionsOfARun, VariableGridsReadOrFilledAndWrittenEachStep) {
  LoadZones(1, {1, nd, 2});
  const std::string initial = WriteAsciiGrid("snow_init.asc", 1, {7, 8, 9});
  // An entry consists of file, identifier, fill code and default value, then a write code and a
  // read code. The first grid is not read and gets its default of 5 on the active cells; the
  // second is read from its file.
  UseControlFile("[variable_grids]\n2 grids\n" + dir.Path("depth.asc") +
                 " water_depth 0 5.0\n1 write every step\n0 do not read\n" + initial +
                 "  snow_depth 0 0\n0\n1 read\n");
  EXPECT_EQ(defaults->ReadVariableGrids(), 2);
  // The control file is closed again once the section has been read.
  EXPECT_EQ(defaults->control_file, nullptr);
  EXPECT_EQ(defaults->first_variable_grid, 3);
  EXPECT_EQ(defaults->registered_grid_count, 2);
  // Indexed from 1 like the grids themselves; element 0 is a placeholder.
  EXPECT_EQ(defaults->variable_read_codes, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(Row(Grid("water_depth"), 1), (std::vector<float>{5, nd, 5}));
  // A grid that is read keeps its file values, including the 8 on the inactive cell.
  EXPECT_EQ(Row(Grid("snow_depth"), 1), (std::vector<float>{7, 8, 9}));
  EXPECT_EQ(registry[3].grid_mode, 1);

  defaults->WriteVariableGrids(6, 2, 3, 2001);
  EXPECT_EQ(defaults->hour, 6);
  EXPECT_EQ(defaults->year, 2001);
  // A binary grid: the 48-byte header, then the cells.
  EXPECT_EQ(FloatsFromLittleEndian(TempDir::Read(dir.Path("depth.asc")), 48),
            (std::vector<float>{5, nd, 5}));
  // The second write must replace the file: exactly three cells follow the header, with the
  // changed value in the last.
  Grid("water_depth")[1][3] = 2.5f;
  defaults->WriteVariableGrids(7, 2, 3, 2001);
  EXPECT_EQ(FloatsFromLittleEndian(TempDir::Read(dir.Path("depth.asc")), 48),
            (std::vector<float>{5, nd, 2.5f}));
}

TEST_F(GridSectionsOfARun, VariableGridErrors) {
  LoadZones(1, {1});
  // The text ends after the fill code, so the default value is missing.
  UseControlFile("[variable_grids]\n1\nfile.asc only_an_identifier 0\n");
  ExpectFatal(17, "\nfile for vargrid 1 or the identifier or the fillcode or the defaultvalue",
              [&] { defaults->ReadVariableGrids(); });
  // A missing default takes the write code's place, and the read code is missing.
  UseControlFile("[variable_grids]\n1\nfile.asc only_an_identifier 0\n1\n0\n");
  ExpectFatal(17, "Readgrid for a variable grid", [&] { defaults->ReadVariableGrids(); });
  UseControlFile("[output_list]\n0\n");
  ExpectFatal(17, "[variable_grids](EOF)", [&] { defaults->ReadVariableGrids(); });
  // ReadVariableGrids opens the file named here itself, and a failure to open it has its own exit
  // code, 21.
  defaults->compiled_name = dir.Path("missing.$$$");
  ExpectFatal(21, "error opening " + dir.Path("missing.$$$"),
              [&] { defaults->ReadVariableGrids(); });
  // The section is complete this time, so the full registry is the only thing left to stop it.
  UseControlFile("[variable_grids]\n1\nfile.asc depth 0 0\n1\n0\n");
  FillRegistry();
  ExpectFatal(12, "no free grid found in memory (an Position 1000)\n",
              [&] { defaults->ReadVariableGrids(); });
}

// -- periodic grids over a run --

TEST_F(GridSectionsOfARun, PeriodicGridRereadFromDatedFilesAndRestored) {
  // Steps 1, 6, 7 and 9 in their order.
  const std::string zones = WriteAsciiGrid("zones.asc", 1, {1, 1, nd});
  const std::string dem = WriteAsciiGrid("dem.asc", 1, {0, 0, 0});
  const std::string lai = WriteAsciiGrid("lai.asc", 1, {3, 3, 3});
  // Dated files exist for just the two steps at which a re-read is expected, 30 January and 1
  // February at hour 0.
  WriteAsciiGrid("lai.asc_2001013000", 1, {10, 10, 10});
  WriteAsciiGrid("lai.asc_2001020100", 1, {20, 20, 20});
  OpenControlFile("[zone_grid]\n" + zones + "\n[elevation_model]\n" + dem +
                  "\n[standard_grids]\n1\n" + lai +
                  " lai 0 periodicity = 1 M 1 persistent = 0 2\n");
  // The sections register the names before any cells are loaded. The zone grid is read and
  // assigned ahead of the other grids, and the zones are ranked last.
  defaults->ReadGridSections();
  defaults->ReadZoneGrid();
  defaults->zone_grid = registry[1].grid;
  defaults->ReadGridFiles();
  defaults->RankZones(nullptr);
  // The restore copies from this saved initial grid, so the steps below make no sense without it.
  ASSERT_NE(registry[3].saved_grid, nullptr);
  // Daily steps from 30 January: re-read on the 30th and on 1 February, initial grid
  // back two steps after the last re-read on the model cells only.
  struct Step {
    long day, month;
    std::vector<float> lai;
  };
  // Counting two steps from 30 January leads to 1 February, but the re-read on that day starts the
  // count again and the restore falls on 3 February. It leaves the third cell at 20, because that
  // cell is nodata in the zone grid.
  const Step steps[] = {
      {30, 1, {10, 10, 10}}, {31, 1, {10, 10, 10}}, {1, 2, {20, 20, 20}},
      {2, 2, {20, 20, 20}},  {3, 2, {3, 3, 20}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.day << "." << s.month);
    // Resets the handler before each update, so that a handler found afterwards was installed by
    // this very step.
    DefaultSigint();
    defaults->UpdatePeriodicGrids(0, s.day, s.month, 2001);
    EXPECT_EQ(Row(registry[3].grid, 1), s.lai);
    // A Ctrl-C after a re-read reaches the run's menu instead of killing the run.
    struct sigaction now {};
    // With a null new action the call only queries the current handler.
    sigaction(SIGINT, nullptr, &now);
    if (s.day == 30 || s.day == 1) {
      EXPECT_EQ(now.sa_handler, &OnSigint);
    }
  }
  // Leaves the default handler in place for the tests that follow.
  DefaultSigint();
  // The name of the last dated file stays in the entry even after the initial grid is back.
  EXPECT_EQ(registry[3].periodic_file_name, dir.Path("lai.asc_2001020100"));
}
