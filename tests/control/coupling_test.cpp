// The external coupling of defaultini, with the test playing the external model: it
// writes the semaphore and the grid files, and reads back what the run publishes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "control/defltuzr.h"
#include "framework/memory_grids.h"
#include "framework/output_files.h"
#include "framework/signals.h"
#include "framework/zonalstatistic.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_grid.h"
#include "tests/support/tiny_raster.h"

namespace fs = std::filesystem;

namespace {

constexpr float nd = TinyRaster::nodata;

// An ASCII grid file of the tiny raster (2 rows, 3 columns, 1000 m cells at 0/0).
std::string AsciiGrid(const std::vector<float>& values) {
  std::ostringstream text;
  text << "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1000\nnodata_value -9999\n";
  // Three values make a row: the line breaks follow indexes 2 and 5 of a six-value grid, the other
  // values are followed by a blank.
  for (std::size_t i = 0; i < values.size(); ++i) text << values[i] << (i % 3 == 2 ? "\n" : " ");
  return text.str();
}

// The cells of an ASCII grid file, row by row; empty when the file is missing.
std::vector<float> CellsOf(const std::string& path) {
  std::istringstream in(TempDir::Read(path));
  std::string key, value;
  // Steps over the six key/value pairs of the header. The loop body is empty because the condition
  // does the reading; left in place, the word "ncols" would end the number loop below at once and
  // no cell would be returned.
  for (int i = 0; i < 6 && in >> key >> value; ++i) {
  }
  std::vector<float> cells;
  float v;
  while (in >> v) cells.push_back(v);
  return cells;
}

// Names without their folder, subfolders included but not entered. A directory is listed in no
// particular order, so callers that compare the names sort them first.
std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Zones 1 and 2; the first cell of row 2 lies outside the area.
class CoupledDefaults : public ::testing::Test {
 protected:
  // The order of these members matters: defaults is built from error, capture, dir and raster, so
  // they have to be declared above it.
  DiagCapture capture;
  TempDir dir;
  TinyRaster raster{2, 3, {1, 1, 2, nd, 2, 2}};
  int error = -1;
  // The control file need not exist yet. Its path is fixed here, and ReadSection later writes to
  // the same name.
  defaultini defaults{error, capture.Diag(), dir.Path("run.ctl.$$$"), 2, raster.registry()};
  // The closing slash is part of both directory names, since file names are simply appended to
  // them.
  std::string input_dir = dir.Path("in") + "/";
  std::string output_dir = dir.Path("out") + "/";

  void SetUp() override {
    raster.Attach(defaults);
    fs::create_directories(input_dir);
    // Creates the output directory along with its subfolder, which the tests of names such as
    // sub/tot.asc write into.
    fs::create_directories(output_dir + "sub");
    defaults.input_dir = input_dir.c_str();
    defaults.output_dir = output_dir.c_str();
    // The results are read back as text by CellsOf, so the grids have to be written in ASCII form.
    defaults.write_ascii_grids = 1;
  }
  void TearDown() override { Reset(); }
  // Back to the state before the section was read.
  void Reset() {
    // One defaults object serves all cases of a table, so the lists, the mode and the open control
    // file of one case must be gone before the next is read.
    defaults.FreeCoupling();
    defaults.coupling_mode = 0;
    if (defaults.control_file) std::fclose(defaults.control_file);
    // Cleared after closing because Reset runs again in TearDown, often after a case has already
    // called it; a stale pointer would be closed twice.
    defaults.control_file = nullptr;
  }

  void ReadSection(const std::string& body) {
    // Another section comes first, so the reader has to find its own by the heading. The body
    // starts with the line of the coupling mode.
    dir.Write("run.ctl.$$$", "[other]\n1\n\n[ExternalCoupling]\n" + body);
    defaults.ReadExternalCoupling();
  }
  // Values go row by row into cells counted from 1: the sixth of them lands in grid[2][3].
  void Fill(float** grid, const std::vector<float>& values) { FillGrid(grid, 2, 3, values); }
};

// -- section ---------------------------------------------------------------------------

TEST_F(CoupledDefaults, ReadsTheWholeSectionWithListsOverSeveralLines) {
  // Entries are read by position, not by line: the first grid to read spreads over two lines,
  // while the grids to write stand two to a line. Words after a single value, or after the last
  // entry of a list, are remarks.
  ReadSection(
      "1 Coupling mode\n/tmp/sem.in name of the semaphore\n250 ticks\nD interval\n60 minutes\n"
      "2 number external grids (to read)\n"
      "gw.asc GWTableExtern\n0 1\n"
      "rch.asc recharge 1 2 rest of the line after the last entry is skipped\n"
      "4 number external grids (to write)\n"
      "mean.asc recharge Mean sum.asc recharge Sum\n"
      "tot.asc recharge SumTotal_DM cur.asc recharge Current comment\n"
      "1 number external Stats (to write)\n"
      "/tmp/runoff.txt runoff Sum comment\n"
      "/tmp/sem.out out semaphore\nready content\n");
  EXPECT_TRUE(defaults.IsCoupled());
  EXPECT_EQ(defaults.GetSemaphoreFile(), "/tmp/sem.in");
  EXPECT_EQ(defaults.GetWaitInterval(), 250);
  // The mode is the first letter of its line; the word "interval" behind it is ignored.
  EXPECT_EQ(defaults.GetCouplingMode(), 'D');
  EXPECT_EQ(defaults.GetExternalTimestep(), 60);
  ASSERT_EQ(defaults.external_read_grids.size(), 2u);
  EXPECT_EQ(defaults.external_read_grids[0].file_name, "gw.asc");
  EXPECT_EQ(defaults.external_read_grids[0].identifier, "GWTableExtern");
  EXPECT_EQ(defaults.external_read_grids[0].fillcode, 0);
  EXPECT_EQ(defaults.external_read_grids[0].rename_code, 1);
  EXPECT_EQ(defaults.external_read_grids[1].rename_code, 2);
  // True here because one of the grids to read is called GWTableExtern. The binding test below,
  // which reads only recharge, expects false.
  EXPECT_TRUE(defaults.HasExternalGWTable());
  ASSERT_EQ(defaults.external_write_grids.size(), 4u);
  // Mean, Sum and SumTotal gather values over several steps and need a grid to gather them in.
  // Current writes the grid as it stands and gets none.
  const bool has_accumulator[] = {true, true, true, false};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(defaults.external_write_grids[i].write_code);
    EXPECT_EQ(defaults.external_write_grids[i].accumulator != nullptr, has_accumulator[i]);
  }
  // The code is kept with its suffix, because the letters after the underscore choose the dated
  // copies: D for day, M for month, Y for year.
  EXPECT_EQ(defaults.external_write_grids[2].write_code, "SumTotal_DM");
  ASSERT_EQ(defaults.external_stats.size(), 1u);
  EXPECT_EQ(defaults.external_stats[0].file_name, "/tmp/runoff.txt");
  EXPECT_EQ(defaults.external_stats[0].identifier, "runoff");
  EXPECT_EQ(defaults.GetOutSemaphoreFile(), "/tmp/sem.out");
  EXPECT_EQ(defaults.GetOutSemaphoreContent(), "ready");
  EXPECT_NE(defaults.control_file, nullptr);  // stays open for the last init step
}

TEST_F(CoupledDefaults, CouplingOnlyWithModeOne) {
  struct Case {
    const char* name;
    std::string text;  // the whole control file
    bool section_read;
  };
  // What follows the mode line: semaphore, wait interval, interval letter, minutes, three empty
  // lists (grids to read, grids to write, statistics), then the outgoing semaphore and its
  // content.
  const std::string rest = "s\n100\nH\n60\n0\n0\n0\nout.sem\nok\n";
  // In the mode 0 case no wait interval follows, which would be fatal if reading went on, so
  // passing shows that it stopped. Mode 2 is read to the end and still does not count as coupled.
  const Case cases[] = {
      {"no section", "[other]\n1\n", false},
      {"mode 0 stops after its line", "[ExternalCoupling]\n0\nnot a number\n", false},
      {"mode 2 reads the whole section", "[ExternalCoupling]\n2\n" + rest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Written directly and not through ReadSection, which would add a section heading even to the
    // case that must have none.
    dir.Write("run.ctl.$$$", c.text);
    defaults.ReadExternalCoupling();
    EXPECT_FALSE(defaults.IsCoupled());
    // The content of the outgoing semaphore is the last entry of the section, so finding "ok"
    // means that everything before it was read too.
    EXPECT_EQ(defaults.GetOutSemaphoreContent(), c.section_read ? "ok" : "");
  }
}

TEST_F(CoupledDefaults, FatalSectionFaults) {
  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* said;
  };
  // A bad interval letter or an incomplete list entry ends with code 10, a missing single value
  // with 17. The blank before "D" makes that line fail because the letter must be its first
  // character. Bodies that break off early leave the faulty entry as the last thing to read.
  const Case cases[] = {
      {"letter after a blank", "1\ns\n100\n D\n60\n0\n0\n0\no\nc\n", 10,
       "error reading Coupling Mode (I, H, D, M or Y) for external gw table grid defaults"},
      {"unknown letter", "1\ns\n100\nW\n60\n0\n0\n0\no\nc\n", 10, "Coupling Mode"},
      {"read entry without rename code", "1\ns\n100\nI\n60\n1\ng.asc id 0\n", 10,
       "error reading external (read) grid name/entity/fill code/rename code defaults"},
      {"write entry without code", "1\ns\n100\nI\n60\n0\n1\ng.asc id\n", 10,
       "error reading external (write) grid name/entity/Writecodedefaults"},
      {"statistics entry without code", "1\ns\n100\nI\n60\n0\n0\n1\nst.txt id\n", 10,
       "error reading external (write) Statfile name/entity/writecodedefaults"},
      {"wait interval missing", "1\ns\nsoon\n", 17,
       "wait interval for scanning for external grids"},
      {"outgoing semaphore content missing", "1\ns\n100\nI\n60\n0\n0\n0\nout.sem\n", 17,
       "semaphore Content for informing the external model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ExpectFatal(c.code, c.said, [&] { ReadSection(c.body); });
  }
}

TEST_F(CoupledDefaults, FatalWhenControlFileCannotBeOpened) {
  // Points the object at a name nothing was written under; the message has to give the full path.
  defaults.control_file_path = dir.Path("absent.$$$");
  ExpectFatal(21, "error opening " + dir.Path("absent.$$$"),
              [&] { defaults.ReadExternalCoupling(); });
}

// -- binding ---------------------------------------------------------------------------

struct Series {
  std::string name;
  // Index 0 is a filler in all the arrays; zones start at index 1, and only those appear as lines
  // of the statistics file.
  std::vector<double> values, sums;
  std::vector<std::int64_t> codes;
  // Members are initialised in the order of their declaration, so values is already filled when
  // sums takes its size from it. Declaring sums before values would break this.
  Series(std::string n, std::vector<double> v, std::vector<std::int64_t> c)
      : name(std::move(n)), values(std::move(v)), sums(values.size(), 0.0), codes(std::move(c)) {}
  // The entry only points into this object. The Series has to outlive the registry that holds the
  // entry, and its vectors must not be resized meanwhile.
  statfile_entry Entry() {
    statfile_entry e;
    // Counts the filler at index 0 as well: values {0, 11, 12} give 3 for two zones.
    e.value_count = static_cast<long>(values.size());
    e.values = values.data();
    e.coupling_sums = sums.data();
    e.series_name = &name;
    e.zone_codes = codes.data();
    return e;
  }
};

TEST_F(CoupledDefaults, StatisticsBoundBySubstringWithBlanksAsUnderscores) {
  raster.AddGrid("recharge", 0.f);
  Series runoff("total runoff_submodel:runoff", {0, 1, 2}, {0, 1, 2});
  Series et("real evapotranspiration_submodel:evapo", {0, 3}, {0, 0});
  statfile_registry registry(statfile_registry_entries);
  registry[0] = runoff.Entry();  // entry 1 stays free, as after a released object
  registry[2] = et.Entry();
  // A name in the section ends at a blank, so total_runoff stands for "total runoff". The second
  // name begins in the middle of the series name and contains a true underscore, which must match
  // as well.
  ReadSection(
      "1\ns\n100\nI\n60\n1\nr.asc recharge 0 2\n1\nw.asc recharge X\n2\n"
      "a.txt total_runoff Sum b.txt evapotranspiration_submodel:evapo Mean\nout\nok\n");
  // Names are bound in a step of their own after reading, once the grids and series exist. The
  // empty last argument means no dates of copies to check.
  defaults.ResolveCouplingNames(registry.data(), statfile_registry_count, {});
  EXPECT_EQ(defaults.external_read_grids[0].grid, raster.Grid("recharge"));
  EXPECT_EQ(defaults.external_write_grids[0].grid, raster.Grid("recharge"));
  // The binding is a pointer to the registry entry itself, past the free entry 1 in the second
  // case, so the registry must stay where it is afterwards.
  EXPECT_EQ(defaults.external_stats[0].series, &registry[0]);
  EXPECT_EQ(defaults.external_stats[1].series, &registry[2]);
  EXPECT_FALSE(defaults.HasExternalGWTable());
}

TEST_F(CoupledDefaults, UnknownNamesAreFatal1004) {
  raster.AddGrid("recharge", 0.f);
  Series runoff("total runoff_submodel:runoff", {0, 1}, {0, 0});
  statfile_registry registry(statfile_registry_entries);
  registry[0] = runoff.Entry();
  struct Case {
    const char* name;
    std::string lists;
    const char* said;
  };
  // Each case has one wrong name and leaves the other lists empty. "Recharge" and "Total_runoff"
  // differ from existing names only in a capital letter, which is enough to miss them.
  const Case cases[] = {
      {"read grid", "1\nr.asc Recharge 0 2\n0\n0\n",
       "error looking for internal grid to read from r.asc, with internal name \"Recharge\"\n"
       "possible reason: internal name of the grid is wrong (case sensitive!)"},
      {"write grid", "0\n1\nw.asc rain Sum\n0\n",
       "error looking for internal grid to write to w.asc with internal name \"rain\""},
      {"statistic, case differs", "0\n0\n1\ns.txt Total_runoff Sum\n",
       "error looking for zozanl statistic with internal name \"Total_runoff\"\n"
       "possible reason: name of the statistic entity is wrong (case sensitive!)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Reading accepts unknown names; they are only looked up when binding. That is why this call
    // stands outside ExpectFatal.
    ReadSection("1\ns\n100\nI\n60\n" + c.lists + "out\nok\n");
    ExpectFatal(1004, c.said, [&] {
      defaults.ResolveCouplingNames(registry.data(), statfile_registry_count, {});
    });
  }
}

// -- interval start: the test plays the external model -----------------------------------

TEST_F(CoupledDefaults, ReadsGridsThenRenamesDeletesOrKeepsThemAndDeletesTheSemaphore) {
  raster.AddGrid("gw", 0.f);
  raster.AddGrid("recharge", 0.f);
  raster.AddGrid("inflow", 0.f);
  const std::string semaphore = dir.Write("external.sem", "go");
  dir.Write("in/gw.asc", AsciiGrid({1, 2, 3, 4, 5, 6}));
  dir.Write("in/rch.asc", AsciiGrid({7, 7, 7, 7, 7, 8}));
  dir.Write("in/inflow.asc", AsciiGrid({9, 9, 9, 9, 9, 9}));
  // Relative names: the input directory goes in front for the read, the rename and the
  // deletion alike.
  ReadSection("1\n" + semaphore +
              "\n100\nD\n60\n3\n"
              "gw.asc gw 0 1\nrch.asc recharge 0 0\ninflow.asc inflow 0 2\n0\n0\nout\nok\n");
  // With no statistics in the section, a null registry with a count of 0 is enough.
  defaults.ResolveCouplingNames(nullptr, 0, {});

  // Starts from the system's default handling, so that finding OnSigint afterwards proves that
  // ReadExternalGrids installed it.
  DefaultSigint();
  // Year, month, day and hour, as they appear in the name of the renamed file:
  // gw.asc_2001_03_04_05.
  defaults.ReadExternalGrids(2001, 3, 4, 5);
  // A Ctrl-C in the rest of the step reaches the run's menu instead of killing the run.
  struct sigaction now {};
  // Without a new action the call changes nothing and only reports the handler in force.
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &OnSigint);
  // Puts the default back, so that the handler does not stay on in the test process.
  DefaultSigint();

  EXPECT_FLOAT_EQ(raster.Grid("gw")[2][3], 6.f);
  EXPECT_FLOAT_EQ(raster.Grid("recharge")[2][3], 8.f);
  EXPECT_FLOAT_EQ(raster.Grid("inflow")[1][1], 9.f);
  // Three files went in and two are left: rename code 1 gave gw.asc a dated name, 0 deleted
  // rch.asc and 2 left inflow.asc as it was.
  std::vector<std::string> names = FileNames(input_dir);
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // The digits after the hour are not fixed in advance, so the pattern accepts any number there.
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(gw\.asc_2001_03_04_05_\d+)"))) << names[0];
  EXPECT_EQ(names[1], "inflow.asc");  // kept, read again at the next interval
  EXPECT_FALSE(fs::exists(semaphore));

  // The run deleted the semaphore after the first interval, so the external model has to write it
  // again, together with the two grids that were renamed or deleted.
  dir.Write("external.sem", "go");
  dir.Write("in/gw.asc", AsciiGrid({0, 0, 0, 0, 0, 1}));
  dir.Write("in/rch.asc", AsciiGrid({0, 0, 0, 0, 0, 2}));
  defaults.ReadExternalGrids(2001, 3, 5, 0);
  EXPECT_FLOAT_EQ(raster.Grid("gw")[2][3], 1.f);
  EXPECT_FLOAT_EQ(raster.Grid("recharge")[2][3], 2.f);
  // The second copy of gw.asc carries 05_00 in place of 04_05 and does not replace the first;
  // rch.asc is deleted again.
  EXPECT_EQ(FileNames(input_dir).size(), 3u);  // two dated copies and the kept file
}

TEST_F(CoupledDefaults, FatalWhenTheSemaphoreCannotBeDeleted) {
  // The semaphore is named but never written. With all lists empty there is no grid to read, which
  // leaves the deletion as the step that fails.
  ReadSection("1\n" + dir.Path("gone.sem") + "\n100\nI\n60\n0\n0\n0\nout\nok\n");
  defaults.ResolveCouplingNames(nullptr, 0, {});
  ExpectFatal(1001, "error deleting semaphor file " + dir.Path("gone.sem"),
              [&] { defaults.ReadExternalGrids(2001, 1, 1, 0); });
}

// -- interval end ------------------------------------------------------------------------

// Five hourly steps coupled daily: three on 31 January, two on 1 February (the second day
// also closes the month and, for the test of the year copy, the year).
TEST_F(CoupledDefaults, DailyIntervalMeansSumsTotalsAndDatedCopies) {
  const int recharge = raster.AddGrid("recharge", 0.f);
  // The coupling reads the registered grid itself, so filling it in place is how the test moves
  // the model one step on.
  float** grid = raster.registry()[recharge].grid;
  ReadSection(
      "1\ns\n100\nD\n60\n0\n5\n"
      "mean.asc recharge Mean\nsum.asc recharge Sum\nsub/tot.asc recharge SumTotal_DM\n"
      "dmy.asc recharge SumTotal_DMY\ncur.asc recharge Current\n0\nout\nok\n");
  defaults.ResolveCouplingNames(nullptr, 0, {});
  const auto out = [&](const std::string& name) { return CellsOf(output_dir + name); };

  // The fourth cell lies outside the area. It gets 0 and not nodata, which shows who sets it: the
  // gathered outputs turn it into nodata, while Current passes the 0 through.
  Fill(grid, {1, 1, 1, 0, 1, 10});
  defaults.AccumulateExternalOutput();
  Fill(grid, {2, 2, 2, 0, 2, 20});
  defaults.AccumulateExternalOutput();
  Fill(grid, {6, 6, 6, 0, 6, 60});
  // The last step of an interval has no AccumulateExternalOutput of its own: this call adds its
  // values, 1 + 2 + 6, before writing. The arguments are day, month and year, then whether the
  // step ends a day, a month and a year.
  defaults.WriteExternalOutput(31, 1, 2001, 1, 0, 0);
  // mean (1+2+6)/3 = 3, sum 9; the cell outside the area is nodata.
  EXPECT_EQ(out("mean.asc"), (std::vector<float>{3, 3, 3, nd, 3, 30}));
  EXPECT_EQ(out("sum.asc"), (std::vector<float>{9, 9, 9, nd, 9, 90}));
  EXPECT_EQ(out("sub/tot.asc"), (std::vector<float>{9, 9, 9, nd, 9, 90}));
  // The prefix goes in front of the file name and not of the whole path, so the copy lies in sub
  // beside the file it was taken from.
  EXPECT_EQ(out("sub/SumTotal_EndOf_Day_2001_01_31_tot.asc"), out("sub/tot.asc"));
  EXPECT_EQ(out("cur.asc"), (std::vector<float>{6, 6, 6, 0, 6, 60}));
  // The count of steps starts again at zero; otherwise the next mean would be divided by the steps
  // of both days.
  EXPECT_EQ(defaults.coupling_steps, 0);

  Fill(grid, {4, 4, 4, 0, 4, 40});
  defaults.AccumulateExternalOutput();
  Fill(grid, {8, 8, 8, 0, 8, 80});
  defaults.WriteExternalOutput(1, 2, 2001, 1, 1, 1);
  // mean (4+8)/2 = 6 and sum 12 restart; the total carries over: 9 + 12 = 21.
  EXPECT_EQ(out("mean.asc"), (std::vector<float>{6, 6, 6, nd, 6, 60}));
  EXPECT_EQ(out("sum.asc"), (std::vector<float>{12, 12, 12, nd, 12, 120}));
  // The sixth cell runs the same way: 90 from the first day and 120 from the second make 210.
  const std::vector<float> total{21, 21, 21, nd, 21, 210};
  EXPECT_EQ(out("sub/tot.asc"), total);
  EXPECT_EQ(out("sub/SumTotal_EndOf_Day_2001_02_01_tot.asc"), total);
  EXPECT_EQ(out("sub/SumTotal_EndOf_Month_2001_02_tot.asc"), total);
  EXPECT_EQ(out("SumTotal_EndOf_Year_2001_dmy.asc"), total);

  // The whole folder is compared, so a copy that should not have been written fails the test too.
  std::vector<std::string> sub = FileNames(output_dir + "sub");
  std::sort(sub.begin(), sub.end());
  // "DM" asks for no yearly copy; no month ended on 31 January.
  EXPECT_EQ(sub, (std::vector<std::string>{"SumTotal_EndOf_Day_2001_01_31_tot.asc",
                                           "SumTotal_EndOf_Day_2001_02_01_tot.asc",
                                           "SumTotal_EndOf_Month_2001_02_tot.asc", "tot.asc"}));
}

TEST_F(CoupledDefaults, IntervalEveryStepPublishesEachStep) {
  const int recharge = raster.AddGrid("recharge", 0.f);
  float** grid = raster.registry()[recharge].grid;
  ReadSection("1\ns\n100\nI\n60\n0\n2\nmean.asc recharge Mean\nsum.asc recharge Sum\n0\nout\nok\n");
  defaults.ResolveCouplingNames(nullptr, 0, {});
  for (float v : {5.f, 7.f}) {
    SCOPED_TRACE(v);
    Fill(grid, {v, v, v, v, v, v});
    defaults.WriteExternalOutput(1, 1, 2001, 0, 0, 0);
    // Mean and sum of a single step are both its value. The second round must give 7 and not 12,
    // which shows that the sums started again.
    const std::vector<float> expect{v, v, v, nd, v, v};
    EXPECT_EQ(CellsOf(output_dir + "mean.asc"), expect);
    EXPECT_EQ(CellsOf(output_dir + "sum.asc"), expect);
  }
}

// One header and one line per zone column; zone 2 carries ten times the values of zone 1.
TEST_F(CoupledDefaults, StatisticsByWriteCode) {
  struct Case {
    const char* name;
    const char* code;
    const char* first;   // after three steps: 1, 2, 4.5
    const char* second;  // after one more step alone: 8
  };
  // For zone 1 the first interval sums 1 + 2 + 4.5 = 7.5, and 7.5 / 3 = 2.5 is its mean. The
  // second has the one step 8, so sum and mean are both 8, while the total goes on to 7.5 + 8 =
  // 15.5.
  const Case cases[] = {
      {"sum restarts", "Sum", "11\t7.5\n12\t75\n", "11\t8\n12\t80\n"},
      {"mean restarts", "Mean", "11\t2.5\n12\t25\n", "11\t8\n12\t80\n"},
      {"total carries over", "SumTotal_D", "11\t7.5\n12\t75\n", "11\t15.5\n12\t155\n"},
      {"other code: current value", "Now", "11\t4.5\n12\t45\n", "11\t8\n12\t80\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new series for each case, so its sums start at zero and nothing gathered under the
    // previous code is carried along.
    Series series("a b_submodel:x", {0, 0, 0}, {0, 11, 12});
    statfile_registry registry(statfile_registry_entries);
    registry[0] = series.Entry();
    // Named after the code, so that no case can read the file another one left behind.
    const std::string file = dir.Path(std::string(c.code) + ".txt");
    Reset();
    ReadSection("1\ns\n100\nD\n60\n0\n0\n1\n" + file + " a_b " + c.code + "\nout\nok\n");
    defaults.ResolveCouplingNames(registry.data(), statfile_registry_count, {});
    // The bound entry points at the values, so they change in place.
    const auto set = [&](double v) {
      series.values[1] = v;
      series.values[2] = 10 * v;
    };
    for (double v : {1.0, 2.0}) {
      set(v);
      // Only the first two steps are added this way; the third, 4.5, is taken in by the write that
      // ends the interval.
      defaults.AccumulateExternalOutput();
    }
    set(4.5);
    defaults.WriteExternalOutput(1, 1, 2001, 1, 0, 0);
    EXPECT_EQ(TempDir::Read(file), std::string("a b_submodel:x; 2 zones\n") + c.first);
    set(8);
    defaults.WriteExternalOutput(2, 1, 2001, 1, 0, 0);
    EXPECT_EQ(TempDir::Read(file), std::string("a b_submodel:x; 2 zones\n") + c.second);
  }
}

TEST_F(CoupledDefaults, LongSeriesNameIsCutInTheHeader) {
  // With 90 of one letter and 30 of another, the cut can be counted in the result: 100 characters
  // stay, that is 90 a and 10 b, and three dots follow.
  const std::string name = std::string(90, 'a') + std::string(30, 'b');  // 120 characters
  Series series(name, {0, 0.25}, {0, 0});
  statfile_registry registry(statfile_registry_entries);
  registry[0] = series.Entry();
  const std::string file = dir.Path("long.txt");
  ReadSection("1\ns\n100\nI\n60\n0\n0\n1\n" + file + " bbb Now\nout\nok\n");
  defaults.ResolveCouplingNames(registry.data(), statfile_registry_count, {});
  defaults.WriteExternalOutput(1, 1, 2001, 1, 1, 1);
  EXPECT_EQ(TempDir::Read(file),
            std::string(90, 'a') + std::string(10, 'b') + "...; 2 Gebiete\n0\t0.25\n");
}

TEST_F(CoupledDefaults, FatalWhenStatisticsFileCannotBeCreated) {
  Series series("runoff", {0, 1}, {0, 1});
  statfile_registry registry(statfile_registry_entries);
  registry[0] = series.Entry();
  // Neither folder exists, and writing the statistics does not create them.
  const std::string file = dir.Path("missing/dir/runoff.txt");
  ReadSection("1\ns\n100\nI\n60\n0\n0\n1\n" + file + " runoff Sum\nout\nok\n");
  defaults.ResolveCouplingNames(registry.data(), statfile_registry_count, {});
  ExpectFatal(err::statfile_open, "error creating external statistics file " + file,
              [&] { defaults.WriteExternalOutput(1, 1, 2001, 1, 0, 0); });
}

// -- outputs of the run ------------------------------------------------------------------

const run_days march_2001{{2001, 3, 1}, {2001, 3, 31}};

class CoupledRun : public CoupledDefaults {
 protected:
  Series runoff{"total runoff_submodel:runoff", {0, 1}, {0, 0}};
  // Written with an equals sign because a default member initialiser cannot use plain parentheses.
  statfile_registry registry = statfile_registry(statfile_registry_entries);

  void SetUp() override {
    // The base set-up comes first: it attaches the raster and makes the directories the grids and
    // outputs below rely on.
    CoupledDefaults::SetUp();
    registry[0] = runoff.Entry();
    raster.AddGrid("recharge", 0.f);
    raster.AddGrid("inflow", 0.f);
  }
  // The end of the set-up as the application makes it: the names bound and the coupling's
  // files claimed among the run's outputs (two files of one name end the binding), the
  // copies under the dates daily steps over the run's days write them, then every output
  // against the others on the run's days. What ends the set-up, or empty.
  std::string SetUpOutputs(const run_text_outputs& run, const run_days& days) {
    // The console text grows over all cases of a table. Only what is added from here on belongs to
    // this set-up.
    const std::size_t before = capture.ConsoleText().size();
    coupling_intervals::run_steps steps;
    const calendar::date& first = days.first;
    const calendar::date& last = days.last;
    // The date arrays count from 1: index 0 is a filler, then come day, month and year.
    std::copy_n(std::vector<long>{0, first.day, first.month, first.year}.begin(), 4, steps.first);
    std::copy_n(std::vector<long>{0, last.day, last.month, last.year}.begin(), 4, steps.last);
    steps.step_hours = 24;
    steps.to_step_end_hours = 24;
    try {
      // A fatal error in the binding is thrown as an int, which the catch below turns into the
      // message it printed.
      defaults.ResolveCouplingNames(
          registry.data(), statfile_registry_count,
          coupling_intervals::CopyDates(defaults.GetCouplingMode(), steps));
    } catch (int code) {
      EXPECT_EQ(code, err::control_file);
      return capture.ConsoleText().substr(before);
    }
    // Reached only when the binding went through. This second check sets the claimed files against
    // the grids the run itself writes.
    return OutputNameClash(raster.registry(), defaults.output_dir, run.Claimed(), days);
  }
  // "OUT" stands for the output directory, without its last slash.
  std::string Placed(std::string text) const {
    // The slash is dropped because the texts bring their own, as in OUT/x.asc.
    const std::string out = output_dir.substr(0, output_dir.size() - 1);
    // On past what was put in: a temporary folder's name may hold "OUT" itself.
    for (std::size_t at = 0; (at = text.find("OUT", at)) != std::string::npos; at += out.size())
      text.replace(at, 3, out);
    return text;
  }
};

// An output the coupling writes, or a dated copy of one, that meets another output of the
// run ends the set-up naming both; a copy dated on a day the run does not pass meets none.
TEST_F(CoupledRun, OutputsOfOneNameEndTheSetUpNamingBoth) {
  struct Case {
    const char* name;
    std::string lists;  // the grids and statistics to write, from their count on
    std::string grid;   // a grid of the run written every step as <grid>.grd, or ""
    std::string taken;  // a statistics file of the run in the output directory, or ""
    run_days days;
    std::string said;  // the message, or "" to pass
  };
  const std::string part = ", one over the other; give one of the two another name";
  // Files are compared by where they lie, not by spelling: sub/../x.asc meets x.asc. The cases
  // with an empty message are near misses: a copy of 5 March in a run of April, a copy of 2002 in
  // a run of 2001, and a daily copy that the code SumTotal_M does not ask for.
  const Case cases[] = {
      {"two output grids of one name", "2\nx.asc recharge Sum\nsub/../x.asc inflow Now\n0\n", "",
       "", march_2001,
       "error in control file: the external output grid \"recharge\" of [ExternalCoupling] "
       "(OUT/x.asc) and the external output grid \"inflow\" of [ExternalCoupling] "
       "(OUT/sub/../x.asc) are written to the same file OUT/x.asc" +
           part},
      {"an output grid and the statistics of the coupling",
       "1\nx.asc recharge Sum\n1\nOUT/x.asc runoff Sum\n", "", "", march_2001,
       "the external output grid \"recharge\" of [ExternalCoupling] (OUT/x.asc) and the "
       "external statistics \"runoff\" of [ExternalCoupling] (OUT/x.asc) are written to the "
       "same file OUT/x.asc" +
           part},
      {"an output grid named like a statistics file of the run", "1\np_rain.stat recharge Now\n0\n",
       "", "p_rain.stat", march_2001,
       "the statistics \"p_rain\" of snow_model (OUT/p_rain.stat) and the external output grid "
       "\"recharge\" of [ExternalCoupling] (OUT/p_rain.stat) are written to the same file "
       "OUT/p_rain.stat" +
           part},
      {"an output grid named like a grid of the run", "1\nt.grd recharge Now\n0\n", "t", "",
       march_2001,
       "error in control file: the grid of \"t\" (t.grd) and the external output grid "
       "\"recharge\" of [ExternalCoupling] (OUT/t.grd) are written to the same file OUT/t.grd" +
           part},
      {"an end-of-day copy and a grid of the run on a day of the run",
       "1\ntot.grd recharge SumTotal_D\n0\n", "SumTotal_EndOf_Day_2001_03_05_tot", "", march_2001,
       "error in control file: the grid of \"SumTotal_EndOf_Day_2001_03_05_tot\" "
       "(SumTotal_EndOf_Day_2001_03_05_tot.grd) and the end-of-day sums of [ExternalCoupling] "
       "(from the external output grid tot.grd) are written to the same file "
       "OUT/SumTotal_EndOf_Day_2001_03_05_tot.grd" +
           part},
      {"the same copy of a day before the run", "1\ntot.grd recharge SumTotal_D\n0\n",
       "SumTotal_EndOf_Day_2001_03_05_tot", "", run_days{{2001, 4, 1}, {2001, 4, 30}}, ""},
      {"a copy in a folder and a statistics file of the run",
       "1\nsub/tot.grd recharge SumTotal_DMY\n0\n", "", "sub/SumTotal_EndOf_Day_2001_03_31_tot.grd",
       march_2001,
       "error in control file: the statistics \"p_rain\" of snow_model "
       "(OUT/sub/SumTotal_EndOf_Day_2001_03_31_tot.grd) and the end-of-day sums of "
       "[ExternalCoupling] (from the external output grid sub/tot.grd) are written to the same "
       "file OUT/sub/SumTotal_EndOf_Day_2001_03_31_tot.grd" +
           part},
      // The last step writes the copies of its month and year, whatever its day.
      {"the month's copy of a run that ends within the month",
       "2\ntot.grd recharge SumTotal_DM\nSumTotal_EndOf_Month_2001_03_tot.grd inflow Now\n0\n", "",
       "", run_days{{2001, 3, 1}, {2001, 3, 15}},
       "error in control file: the end-of-month sums of [ExternalCoupling] (from the external "
       "output grid tot.grd) and the external output grid \"inflow\" of [ExternalCoupling] "
       "(OUT/SumTotal_EndOf_Month_2001_03_tot.grd) are written to the same file "
       "OUT/SumTotal_EndOf_Month_2001_03_tot.grd" +
           part},
      {"the year's copy of a run that ends within the year", "1\ntot.grd recharge SumTotal_Y\n0\n",
       "SumTotal_EndOf_Year_2001_tot", "", march_2001,
       "error in control file: the grid of \"SumTotal_EndOf_Year_2001_tot\" "
       "(SumTotal_EndOf_Year_2001_tot.grd) and the end-of-year sums of [ExternalCoupling] (from "
       "the external output grid tot.grd) are written to the same file "
       "OUT/SumTotal_EndOf_Year_2001_tot.grd" +
           part},
      {"the copy of a year after the run", "1\ntot.grd recharge SumTotal_Y\n0\n",
       "SumTotal_EndOf_Year_2002_tot", "", march_2001, ""},
      {"a code without that copy", "1\ntot.grd recharge SumTotal_M\n0\n",
       "SumTotal_EndOf_Day_2001_03_05_tot", "", march_2001, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Has to exist before anything is claimed. It is not handed to the calls that claim files, yet
    // it lists what they claim while it lives; a new one for each case starts with an empty list.
    const run_text_outputs run;
    if (!c.taken.empty())
      ClaimOutputFile(capture.Diag(), output_dir + c.taken,
                      "the statistics \"p_rain\" of snow_model");
    if (!c.grid.empty()) raster.AddGrid(c.grid, 0.f, 1);
    // The 0 before the lists is the number of grids to read; the lists themselves start with the
    // number of grids to write.
    ReadSection("1\ns\n100\nD\n60\n0\n" + Placed(c.lists) + "out\nok\n");
    const std::string said = SetUpOutputs(run, c.days);
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      // The expected text may be only part of the message, since some cases leave out its
      // beginning.
      EXPECT_NE(said.find(Placed(c.said)), std::string::npos) << said;
    }
    // Reset does not touch the raster. A grid left behind would still be an output of the run in
    // the next case, and several cases use the same grid name.
    if (!c.grid.empty()) raster.Remove(c.grid);
  }
}

// Distinct names set up; each file is claimed once, however often it is written again, and
// a coupling that is off writes and claims nothing.
TEST_F(CoupledRun, DistinctNamesSetUpAndEachFileIsClaimedOnce) {
  {
    // The inner block ends this list of claims before the second half of the test makes its own.
    const run_text_outputs run;
    // mean.asc is both read and written. That is no clash, as one lies in the input directory and
    // the other in the output directory.
    ReadSection(
        "1\ns\n100\nD\n60\n1\nmean.asc inflow 0 2\n2\nmean.asc recharge Mean\n"
        "sub/tot.asc recharge SumTotal_DMY\n1\n" +
        Placed("OUT/runoff.txt") + " runoff Sum\nout\nok\n");
    EXPECT_EQ(SetUpOutputs(run, march_2001), "");
    // Writes every file twice, with all end flags set, so that a claim made again on writing would
    // show up as a duplicate in the list.
    for (int day = 30; day <= 31; ++day) defaults.WriteExternalOutput(day, 3, 2001, 1, 1, 1);
    std::vector<std::string> claimed;
    for (const text_output& o : run.Claimed()) claimed.push_back(o.path + " " + o.what);
    // A dated copy is claimed once with letters in place of its date, and follows the grid it is
    // taken from. The outgoing semaphore keeps its name as given, without the output directory in
    // front.
    EXPECT_EQ(
        claimed,
        (std::vector<std::string>{
            Placed("OUT/mean.asc the external output grid \"recharge\" of [ExternalCoupling]"),
            Placed("OUT/sub/tot.asc the external output grid \"recharge\" of [ExternalCoupling]"),
            Placed("OUT/sub/SumTotal_EndOf_Day_YYYY_MM_DD_tot.asc the end-of-day sums of "
                   "[ExternalCoupling]"),
            Placed("OUT/sub/SumTotal_EndOf_Month_YYYY_MM_tot.asc the end-of-month sums of "
                   "[ExternalCoupling]"),
            Placed("OUT/sub/SumTotal_EndOf_Year_YYYY_tot.asc the end-of-year sums of "
                   "[ExternalCoupling]"),
            Placed("OUT/runoff.txt the external statistics \"runoff\" of [ExternalCoupling]"),
            "out the outgoing semaphore file of [ExternalCoupling]",
        }));
    // On disk the letters of the claim have become the real date.
    EXPECT_TRUE(fs::exists(output_dir + "sub/SumTotal_EndOf_Day_2001_03_31_tot.asc"));
  }
  Reset();
  const run_text_outputs run;
  // Both grids have the name x.asc, which would end the set-up if the coupling were on. Mode 2
  // reads the section but leaves it off.
  ReadSection("2\ns\n100\nD\n60\n0\n2\nx.asc recharge Sum\nx.asc inflow Now\n0\nout\nok\n");
  EXPECT_EQ(SetUpOutputs(run, march_2001), "");
  EXPECT_TRUE(run.Claimed().empty());
}

}  // namespace
