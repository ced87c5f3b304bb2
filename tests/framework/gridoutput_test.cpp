#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "framework/modelobject.h"
#include "tests/support/diag_capture.h"
#include "tests/support/float_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"

namespace {

constexpr float nd = TinyRaster::nodata;

// A 3x3 raster whose centre lies outside the model area (but inside the row extent of row 2).
//   1  1  1
//   1  nd 1
//   1  1  1
// Steps end one hour after their stamped hour, so hour 23 ends a day. The run ends on
// 31 January 2005 at hour 23.
struct OutputRun {
  TinyRaster raster;
  modelobject object;
  float** grid;
  int index = 0;

  // nodata: the run's nodata value.
  OutputRun(diagstream* diag, const std::string& out, bool with_regions, float nodata = nd)
      : raster(3, 3, {1, 1, 1, 1, nodata, 1, 1, 1, 1}, 25.f, diag, nodata),
        object(diag, "", 0, out.c_str(), out.c_str()) {
    raster.Attach(object);
    object.name = "snow_model";
    object.min_to_int_end_hours = 1;
    object.SetEndDate(2005, 1, 31, 23);
    if (with_regions) {
      raster.AddGrid("MPIRegions", 0);
      raster.AddGrid("MPIHelper", 0);
    }
    grid = object.matrix(1, 3, 1, 3);
  }
  ~OutputRun() {
    if (index) object.UnregisterGrid(index);
    object.free_matrix(grid, 1, 3, 1, 3);
  }
  int Register(const std::string& file_name, int writecode, float** g = nullptr) {
    const int at = object.FreeGridIndex();
    object.RegisterGrid(at, file_name, g ? g : grid, nullptr, 1, file_name, writecode);
    return at;
  }
  void SetDate(long y, long m, long d, long h) {
    object.year = y;
    object.month = m;
    object.day = d;
    object.hour = h;
  }
  // Every model cell gets the value, the centre nodata.
  void Fill(float value) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 3; ++c) grid[r][c] = value;
    grid[2][2] = object.nodata_value;
  }
};

class GridOutputOnTinyRaster : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  const std::string out = dir.Dir().string() + "/";

  // Cells of a binary grid file, row by row.
  static std::vector<float> Cells(const std::string& path) {
    return FloatsFromLittleEndian(TempDir::Read(path), 48);
  }
  // Moves every grid written so far out of the way and lists it as "name@step=value",
  // the value being that of every model cell; the centre must hold nodata. The state of
  // sums under way, text, is removed unlisted.
  std::string Collect(int step) {
    std::map<std::string, std::string> found;
    std::vector<std::filesystem::path> states;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir.Dir())) {
      if (!f.is_regular_file()) continue;
      if (f.path().string().ends_with("_state.txt")) {
        states.push_back(f.path());
        continue;
      }
      const std::vector<float> cells = Cells(f.path().string());
      const std::string name = std::filesystem::relative(f.path(), dir.Dir()).string();
      EXPECT_EQ(cells.size(), 9u) << name;
      if (cells.size() != 9u) continue;
      EXPECT_EQ(cells[4], nd) << name << ": centre";
      for (int i : {1, 2, 3, 5, 6, 7, 8}) EXPECT_EQ(cells[i], cells[0]) << name << ": cell " << i;
      char value[32];
      std::snprintf(value, sizeof value, "%g", static_cast<double>(cells[0]));
      found[name] = value;
    }
    std::string listed;
    for (const auto& [name, value] : found) {
      listed += (listed.empty() ? "" : " ") + name + "@" + std::to_string(step) + "=" + value;
      std::filesystem::remove(dir.Path(name));
    }
    for (const auto& state : states) std::filesystem::remove(state);
    return listed;
  }
};

TEST_F(GridOutputOnTinyRaster, WriteCodeTable) {
  // Steps: 1) 31.12.2004 11h  2) 31.12.2004 23h: end of day, month and year  3) 30.1.2005 23h
  //        4) 31.1.2005 11h  5) 31.1.2005 23h: end of day and month, end of the run.
  // Values 1, 2, 4, 8, 16, so every sum names its steps. The vegetation period is reset
  // after step 1 and ends at step 5; "VegetationDuration1" is 5, "VegetationDuration2" 3.
  struct {
    const char* name;
    int writecode;
    const char* file_name;
    const char* written;
  } const cases[] = {
      {"0: nothing", 0, "temp.grd", ""},
      {"1: every step, plain name", 1, "temp.grd",
       "temp.grd@1=1 temp.grd@2=2 temp.grd@3=4 temp.grd@4=8 temp.grd@5=16"},
      {"2: every step, dated", 2, "temp.grd",
       "temp_20041231.011@1=1 temp_20041231.023@2=2 temp_20050130.023@3=4 temp_20050131.011@4=8 "
       "temp_20050131.023@5=16"},
      {"2: dated, in a subdirectory", 2, "sub/temp.grd",
       "sub/temp_20041231.011@1=1 sub/temp_20041231.023@2=2 sub/temp_20050130.023@3=4 "
       "sub/temp_20050131.011@4=8 sub/temp_20050131.023@5=16"},
      {"3: end of the run", 3, "temp.grd", "temp.grd@5=16"},
      {"4: end of each day, plain", 4, "temp.grd", "temp.grd@2=2 temp.grd@3=4 temp.grd@5=16"},
      {"5: end of each day, dated", 5, "temp.grd",
       "temp_20041231.023@2=2 temp_20050130.023@3=4 temp_20050131.023@5=16"},
      {"6: end of each month", 6, "temp.grd", "temp_20041231.023@2=2 temp_20050131.023@5=16"},
      {"7: end of each year", 7, "temp.grd", "temp_20041231.023@2=2"},
      {"10: sum over the run", 10, "temp.grd", "temp.sum@5=31"},
      {"10: a name without '.' gets one", 10, "temp", "temp.sum@5=31"},
      {"20: sum per year", 20, "temp.grd", "temp_0400.sum@2=3"},
      {"30: sum per month", 30, "temp.grd", "temp_0412.sum@2=3 temp_0501.sum@5=28"},
      {"40: sum per day", 40, "temp.grd", "temp_0412.31s@2=3 temp_0501.30s@3=4 temp_0501.31s@5=24"},
      {"50: mean over the run", 50, "temp.grd", "temp.mit@5=6.2"},
      {"60: mean per year", 60, "temp.grd", "temp_0400.mit@2=1.5"},
      {"70: mean per month", 70, "temp.grd", "temp_0412.mit@2=1.5 temp_0501.mit@5=9.33333"},
      {"80: mean per day", 80, "temp.grd",
       "temp_0412.31m@2=1.5 temp_0501.30m@3=4 temp_0501.31m@5=12"},
      {"100: minimum", 100, "temp.grd", "temp.min@5=1"},
      {"200: maximum", 200, "temp.grd", "temp.max@5=16"},
      {"300: both extremes", 300, "temp.grd", "temp.max@5=16 temp.min@5=1"},
      {"1000: vegetation-period sum", 1000, "temp.grd", "temp_0005_vegper.sum@5=30"},
      {"2000: vegetation-period mean", 2000, "temp.grd", "temp_0005_vegper.mit@5=6"},
      {"2000: layer from the name", 2000, "transp_Layer_2.grd",
       "transp_Layer_2_0005_vegper.mit@5=10"},
      {"31: sum per month and every step", 31, "temp.grd",
       "temp.grd@1=1 temp.grd@2=2 temp_0412.sum@2=3 temp.grd@3=4 temp.grd@4=8 temp.grd@5=16 "
       "temp_0501.sum@5=28"},
  };
  struct {
    long y, m, d, h;
    float value;
  } const steps[] = {{2004, 12, 31, 11, 1},
                     {2004, 12, 31, 23, 2},
                     {2005, 1, 30, 23, 4},
                     {2005, 1, 31, 11, 8},
                     {2005, 1, 31, 23, 16}};
  std::filesystem::create_directory(dir.Path("sub"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputRun run(capture.Diag(), out, true);
    for (int layer : {1, 2}) {
      run.raster.AddGrid("VegetationStart" + std::to_string(layer), 0);
      run.raster.AddGrid("VegetationStop" + std::to_string(layer), 0);
      run.raster.AddGrid("VegetationDuration" + std::to_string(layer), layer == 1 ? 5 : 3);
    }
    run.index = run.Register(c.file_name, c.writecode);
    memory_grid& e = run.object.memory_grids[run.index];
    std::string written;
    for (int s = 0; s < 5; ++s) {
      run.SetDate(steps[s].y, steps[s].m, steps[s].d, steps[s].h);
      run.Fill(steps[s].value);
      e.vegper_reset = s == 0;
      e.vegper_ended = s == 4;
      run.object.WriteGridOutput(run.index);
      const std::string now = Collect(s + 1);
      written += (written.empty() || now.empty() ? "" : " ") + now;
    }
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(GridOutputOnTinyRaster, StampedPartsShareTheDatesOfTheirStep) {
  // Four parts per step, stamped 10 * hour + part. The last stamp of hour 2, 23, must not
  // end the day; the daily sum takes every part of the day and is written once, with the
  // last part of hour 23. Values 1, 2, 4, ... 128 name the parts in the sum.
  OutputRun run(capture.Diag(), out, true);
  run.index = run.Register("shade.grd", 42);  // sum per day, every part dated
  std::string written;
  float value = 1;
  int call = 0;
  for (long hour : {2, 23}) {
    run.SetDate(2005, 1, 30, hour);
    for (int part = 0; part < 4; ++part, value *= 2) {
      run.Fill(value);
      run.object.WriteGridOutputStamped(run.index, 10 * hour + part, part == 3);
      written += (written.empty() ? "" : " ") + Collect(++call);
    }
  }
  EXPECT_EQ(written,
            "shade_20050130.020@1=1 shade_20050130.021@2=2 shade_20050130.022@3=4 "
            "shade_20050130.023@4=8 shade_20050130.230@5=16 shade_20050130.231@6=32 "
            "shade_20050130.232@7=64 shade_0501.30s@8=255 shade_20050130.233@8=128");
}

TEST_F(GridOutputOnTinyRaster, NodataValuesAreSkipped) {
  // Cell (1,1) holds nodata at steps 1 and 3; every other model cell takes 1, 3, 2, 5.
  OutputRun run(capture.Diag(), out, true);
  run.raster.AddGrid("VegetationStart1", 0);
  run.raster.AddGrid("VegetationStop1", 0);
  run.raster.AddGrid("VegetationDuration1", 4);
  run.raster.Grid("VegetationDuration1")[3][3] = 0;
  const int sum = run.Register("s.grd", 10);
  const int mean = run.Register("m.grd", 50);
  const int extremes = run.Register("x.grd", 300);
  const int vegetation = run.Register("v.grd", 2000);
  const float values[] = {1, 3, 2, 5};
  for (int s = 0; s < 4; ++s) {
    run.SetDate(2005, 1, 31, s == 3 ? 23 : 20 + s);
    run.Fill(values[s]);
    if (s % 2 == 0) run.grid[1][1] = nd;
    run.object.memory_grids[vegetation].vegper_ended = s == 3;
    for (int index : {sum, mean, extremes, vegetation}) run.object.WriteGridOutput(index);
  }
  struct {
    const char* name;
    const char* file;
    float at_1_1, elsewhere;
  } const files[] = {
      {"sum: 3 + 5", "s.sum", 8, 11},
      {"mean over all 4 steps", "m.mit", 2, 2.75f},
      {"minimum of the values present", "x.min", 3, 1},
      {"maximum", "x.max", 5, 5},
      {"vegetation mean, duration 4", "v_0005_vegper.mit", 2, 2.75f},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::vector<float> cells = Cells(dir.Path(f.file));
    ASSERT_EQ(cells.size(), 9u);
    EXPECT_FLOAT_EQ(cells[0], f.at_1_1);
    EXPECT_FLOAT_EQ(cells[1], f.elsewhere);
    EXPECT_EQ(cells[4], nd);
  }
  EXPECT_EQ(Cells(dir.Path("v_0005_vegper.mit"))[8], nd) << "a duration of 0 gives no mean";
  for (int index : {sum, mean, extremes, vegetation}) run.object.UnregisterGrid(index);
}

// The end of January 2005: 30 January 11 h and 23 h, 31 January 10 h, 11 h and 23 h (the end
// of the day and of the month), each step with its value.
struct dated_value {
  long y, m, d, h;
  float value;
};
constexpr dated_value month_end[] = {{2005, 1, 30, 11, 1.f / 3},
                                     {2005, 1, 30, 23, 2},
                                     {2005, 1, 31, 10, 4},
                                     {2005, 1, 31, 11, 8},
                                     {2005, 1, 31, 23, 16}};

// A run of the steps [first, last) of month_end, ending with the last: a grid "g<code>.grd"
// of each write code, every model cell the step's value (cell (1,1) nodata in the first
// step). With read, the run continues one that ended the step before: it takes the sums
// that run left in its folder (every read flag 1).
void RunMonthEnd(OutputRun& run, const std::vector<int>& codes, int first, int last, bool read) {
  const dated_value& end = month_end[last - 1];
  run.object.SetEndDate(end.y, end.m, end.d, end.h);
  std::vector<int> entries;
  for (int code : codes) entries.push_back(run.Register("g" + std::to_string(code) + ".grd", code));
  if (read)
    ReadSumStates(run.object.memory_grids,
                  {month_end[first].y, month_end[first].m, month_end[first].d},
                  [](const modelobject*) { return 1; });
  for (int s = first; s < last; ++s) {
    const dated_value& v = month_end[s];
    run.SetDate(v.y, v.m, v.d, v.h);
    run.Fill(v.value);
    if (s == 0) run.grid[1][1] = run.object.nodata_value;
    for (int i : entries) run.object.WriteGridOutput(i);
  }
  for (int i : entries) run.object.UnregisterGrid(i);
}

// The month and the day of 31 January continued after a run that ended inside the day
// (10 h) or with the day before: the continued run's month and day grids are the continuous
// run's, to the byte. The first run ends neither, so it writes neither. Nodata -99.
TEST_F(GridOutputOnTinyRaster, SumsUnderWayCarryOverToAContinuedRun) {
  constexpr float nodata = -99.f;
  const std::vector<int> codes = {30, 70, 40, 80};  // month sum and mean, day sum and mean
  const auto folder = [&](const std::string& name) {
    std::filesystem::create_directory(dir.Path(name));
    return dir.Path(name) + "/";
  };
  const std::string whole = folder("whole");  // the run keeps a pointer to its folder
  {
    OutputRun run(capture.Diag(), whole, false, nodata);
    RunMonthEnd(run, codes, 0, 5, false);
  }
  // By hand: the month 1/3 + 2 + 4 + 8 + 16 (at (1,1) without the third), its mean over the
  // five steps; the day 4 + 8 + 16 = 28, its mean over three.
  struct {
    const char* file;
    float at_1_1, at_1_2;
  } const written[] = {{"g30_0501.sum", 30, 30 + 1.f / 3},
                       {"g70_0501.mit", 6, (30 + 1.f / 3) / 5},
                       {"g40_0501.31s", 28, 28},
                       {"g80_0501.31m", 28.f / 3, 28.f / 3}};
  for (int split : {3, 2}) {
    SCOPED_TRACE(split == 3 ? "split at 31 January 10 h" : "split at the end of 30 January");
    const std::string where = folder("split" + std::to_string(split));
    {
      OutputRun first(capture.Diag(), where, false, nodata);
      RunMonthEnd(first, codes, 0, split, false);
    }
    for (const auto& w : written)
      EXPECT_FALSE(std::filesystem::exists(where + w.file)) << w.file << " of the first run";
    {
      OutputRun second(capture.Diag(), where, false, nodata);
      RunMonthEnd(second, codes, split, 5, true);
    }
    for (const auto& w : written) {
      SCOPED_TRACE(w.file);
      EXPECT_TRUE(TempDir::Read(where + w.file) == TempDir::Read(whole + w.file));
      const std::vector<float> cells = Cells(where + w.file);
      ASSERT_EQ(cells.size(), 9u);
      EXPECT_FLOAT_EQ(cells[0], w.at_1_1);
      EXPECT_FLOAT_EQ(cells[1], w.at_1_2);
      EXPECT_EQ(cells[4], nodata);
    }
  }
  EXPECT_EQ(capture.ConsoleText().find("as in a run of its own"), std::string::npos)
      << capture.ConsoleText();
}

// The sums a run left at 31 January 10 h (1/3, 2 and 4 at cell (1,2)) are taken only by a run
// that starts in their interval and whose write code asks for the same sums; the others
// start at the run's start, with a WARNING.
TEST_F(GridOutputOnTinyRaster, SumsOfAnotherIntervalOrKindAreNotAdded) {
  const double left = static_cast<double>(1.f / 3) + 2 + 4;
  const std::string own_start = "as in a run of its own";
  struct {
    const char* name;
    int written, read;       // write codes of the run before (0: none) and of this one
    const char* renamed_to;  // the state file renamed so, or null
    calendar::date start;    // of this run
    double steps, at_1_2;    // taken
    const char* warning;     // "" for none
  } const cases[] = {
      {"the month goes on", 30, 30, nullptr, {2005, 1, 31}, 3, left, ""},
      {"a month later",
       30,
       30,
       nullptr,
       {2005, 2, 1},
       0,
       0,
       "g_month_sum_state.txt holds the monthly sums of 1.2005, this run starts in 2.2005: "
       "not added: the monthly sums of \"g.grd\" start at this run's start"},
      {"the year's means go on in another month", 60, 60, nullptr, {2005, 2, 1}, 3, left, ""},
      {"a day later",
       40,
       40,
       nullptr,
       {2005, 2, 1},
       0,
       0,
       "holds the daily sums of 31.1.2005, this run starts in 1.2.2005: not added"},
      {"means where sums were",
       30,
       70,
       "g_month_mean_state.txt",
       {2005, 1, 31},
       0,
       0,
       "g_month_mean_state.txt holds the monthly sums, the write code of \"g.grd\" asks for the "
       "monthly means: not added"},
      {"no state",
       0,
       30,
       nullptr,
       {2005, 1, 31},
       0,
       0,
       "g_month_sum_state.txt: the monthly sums of \"g.grd\" start at this run's start, as in a "
       "run of its own"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = dir.Path("case" + std::to_string(++k)) + "/";
    std::filesystem::create_directory(where);
    if (c.written != 0) {
      OutputRun first(capture.Diag(), where, false);
      first.object.SetEndDate(2005, 1, 31, 10);
      first.index = first.Register("g.grd", c.written);
      for (int s = 0; s < 3; ++s) {
        first.SetDate(month_end[s].y, month_end[s].m, month_end[s].d, month_end[s].h);
        first.Fill(month_end[s].value);
        first.object.WriteGridOutput(first.index);
      }
    }
    if (c.renamed_to) {
      const std::filesystem::path written = std::filesystem::path(where) / "g_month_sum_state.txt";
      ASSERT_TRUE(std::filesystem::exists(written));
      std::filesystem::rename(written, where + c.renamed_to);
    }
    const std::size_t said = capture.ConsoleText().size();
    OutputRun second(capture.Diag(), where, false);
    second.index = second.Register("g.grd", c.read);
    const memory_grid& e = second.object.memory_grids[second.index];
    second.object.ReadSumState(second.index, c.start);
    EXPECT_EQ(e.accumulated_steps, c.steps);
    EXPECT_EQ(e.sum_grid[1][2], c.at_1_2);
    const std::string console = capture.ConsoleText().substr(said);
    if (*c.warning) {
      EXPECT_NE(console.find(c.warning), std::string::npos) << console;
    } else {
      EXPECT_EQ(console.find(own_start), std::string::npos) << console;
    }
  }
  // Each a WARNING.
  const std::string xml = capture.XmlText();
  int warnings = 0;
  for (std::size_t at = xml.find(own_start); at != std::string::npos;
       at = xml.find(own_start, at + 1))
    warnings += xml.rfind("<line level=\"2\"", at) > xml.rfind('\n', at);
  EXPECT_EQ(warnings, 4) << xml;
}

// A state of sums that does not fit the run ends it: 24 for another raster or grid, 22 for
// a file cut short or holding what is no number (its first cell 2 + 4).
TEST_F(GridOutputOnTinyRaster, StateOfSumsThatDoesNotFitEndsTheRun) {
  struct {
    const char* name;
    const char* from;  // null: the last line is cut off
    const char* to;
    int code;
    const char* message;
  } const cases[] = {
      {"cut short", nullptr, nullptr, 22, "the file ends at row 3, column 1"},
      {"another raster", " 31 3 3 3 ", " 31 3 3 4 ", 24,
       "it holds 3 rows and 4 columns, the run's raster 3 rows and 3 columns"},
      {"a cell that is no number", "one)\n6 ", "one)\n6x ", 22,
       "row 1, column 1: \"6x\" is no number"},
      {"a step count below 0", " 31 3 ", " 31 -3 ", 22, "its step count \"-3\" is no count"},
      {"the sums of another grid", "g30.grd 3 ", "h30.grd 3 ", 24,
       "it holds the sums of \"h30.grd\", not of g30.grd"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = dir.Path("case" + std::to_string(++k)) + "/";
    std::filesystem::create_directory(where);
    {
      OutputRun first(capture.Diag(), where, false);
      RunMonthEnd(first, {30}, 0, 3, false);
    }
    const std::string state = where + "g30_month_sum_state.txt";
    std::string text = TempDir::Read(state);
    if (c.from) {
      ASSERT_NE(text.find(c.from), std::string::npos) << text;
      TempDir::ReplaceFirst(state, c.from, c.to);
    } else {
      ASSERT_GT(text.size(), 2u);
      text.erase(text.rfind('\n', text.size() - 2) + 1);
      std::ofstream(state) << text;
    }
    OutputRun second(capture.Diag(), where, false);
    second.index = second.Register("g30.grd", 30);
    ExpectFatal(c.code, state + ": " + c.message, [&] {
      second.object.ReadSumState(second.index, {2005, 1, 31});
    });
  }
}

TEST_F(GridOutputOnTinyRaster, RegionsDecideWhoWritesAndWhatCounts) {
  enum partition { none, from_start, after_first_step };
  // "MPIRegions" puts cell (1,1) in region 1, the others in region 0.
  struct {
    const char* name;
    partition regions;
    int region;
    float sum_at_1_1, sum_at_1_2;  // after two steps of 2
    const char* written;           // at the end of the run
  } const cases[] = {
      {"no partition yet: region 0 owns every model cell", none, 0, 4, 4, "temp.grd temp.sum"},
      {"no partition yet: region 1 owns nothing", none, 1, nd, nd, ""},
      {"partition: region 0 writes its cells", from_start, 0, nd, 4, "temp.grd temp.sum"},
      {"partition: region 1 accumulates but never writes", from_start, 1, 4, nd, ""},
      {"partition registered after the first step is used", after_first_step, 0, nd, 4,
       "temp.grd temp.sum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputRun run(capture.Diag(), out, false);
    auto add_partition = [&] {
      run.raster.AddGrid("MPIRegions", 0);
      run.raster.AddGrid("MPIHelper", 0);
      run.raster.Grid("MPIRegions")[1][1] = 1;
    };
    if (c.regions == from_start) add_partition();
    run.object.mpi_region = c.region;
    run.index = run.Register("temp.grd", 13);  // grid at the end of the run, sum over the run
    run.Fill(2);
    for (long hour : {21, 22, 23}) {
      run.SetDate(2005, 1, 31, hour);
      run.object.WriteGridOutput(run.index);
      if (hour == 21 && c.regions == after_first_step) add_partition();
      if (hour == 22) {
        const double* sums = run.object.memory_grids[run.index].sum_grid[1];
        EXPECT_EQ(sums[1], c.sum_at_1_1);
        EXPECT_EQ(sums[2], c.sum_at_1_2);
      }
    }
    std::set<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(dir.Dir())) {
      files.insert(f.path().filename().string());
      std::filesystem::remove(f.path());
    }
    std::string written;
    for (const std::string& f : files) written += (written.empty() ? "" : " ") + f;
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(GridOutputOnTinyRaster, MonthEndFollowsTheFebruaryOfEachYear) {
  // Daily steps ending at hour 23 over the end of February in years of every kind; write
  // code 36: the month-end grid and the sum of the steps since the last month end.
  OutputRun run(capture.Diag(), out, true);
  run.object.SetEndDate(2100, 12, 31, 23);
  run.index = run.Register("feb.grd", 36);
  run.Fill(1);
  struct {
    long y, m, d;
    const char* written;
  } const steps[] = {
      {2004, 2, 28, ""},  // leap year: not yet
      {2004, 2, 29, "feb_0402.sum@2=2 feb_20040229.023@2=1"},
      {2005, 2, 27, ""},
      {2005, 2, 28, "feb_0502.sum@4=2 feb_20050228.023@4=1"},  // common year
      {2100, 2, 28, "feb_0002.sum@5=1 feb_21000228.023@5=1"},  // century without a leap day
      {2000, 2, 28, ""},                                       // leap century
      {2000, 2, 29, "feb_0002.sum@7=2 feb_20000229.023@7=1"},
  };
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.y);
    run.SetDate(s.y, s.m, s.d, 23);
    run.object.WriteGridOutput(run.index);
    EXPECT_EQ(Collect(++step), s.written);
  }
}

TEST_F(GridOutputOnTinyRaster, StackOutputAndItsFirstLayer) {
  OutputRun run(capture.Diag(), out, true);
  float*** stack = run.object.three_d_matrix(1, 3, 1, 3, 2);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c)
      for (int l = 0; l <= 2; ++l) stack[r][c][l] = static_cast<float>(l + 1);
  std::filesystem::create_directory(dir.Path("st"));
  run.index = run.object.FreeGridIndex();
  run.object.RegisterGrid(run.index, "st/soilmoisture.stk", run.grid, stack, 2, "theta", 12);
  run.object.SetEndDate(2005, 12, 31, 23);
  run.SetDate(2005, 3, 5, 6);
  run.object.WriteStackOutput(run.index);
  run.object.WriteGridOutput(run.index);  // its sum takes layer 1 of the stack

  const std::string bytes = TempDir::Read(dir.Path("st/soil0305.006"));
  EXPECT_EQ(bytes.size(), 48u + 9 * 3 * 4);
  EXPECT_EQ(FloatsFromLittleEndian(bytes, 48 + 4 * 12),
            std::vector<float>({1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}))
      << "cells 5..9, layers 0..2 each";
  EXPECT_EQ(run.grid[1][1], 2.f);
  EXPECT_EQ(run.object.memory_grids[run.index].sum_grid[3][3], 2.0);
  EXPECT_EQ(Cells(dir.Path("st/soilmoisture_20050305.006"))[0], 2.f);

  run.object.memory_grids[run.index].grid_mode = 7;  // never due for a stack
  std::filesystem::remove(dir.Path("st/soil0305.006"));
  run.object.WriteStackOutput(run.index);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("st/soil0305.006")));
  run.object.free_three_d_matrix(stack, 1, 3, 1, 3, 2);
}

// A daily dated stack over 13 months, a leap day among them: every day keeps its file. The
// first year's days keep the short name; a day that comes round again carries the year.
TEST_F(GridOutputOnTinyRaster, DatedStacksOfARunLongerThanAYear) {
  OutputRun run(capture.Diag(), out, true);
  float*** stack = run.object.three_d_matrix(1, 3, 1, 3, 1);
  run.index = run.object.FreeGridIndex();
  run.object.RegisterGrid(run.index, "tracer.stk", run.grid, stack, 1, "tracer", 5);
  run.object.SetEndDate(2005, 1, 31, 23);
  std::map<std::string, float> expected;  // file name: the day's value
  float value = 0;
  for (int month_of_run = 0; month_of_run < 13; ++month_of_run) {
    const long y = 2004 + month_of_run / 12, m = month_of_run % 12 + 1;
    for (long d = 1; d <= calendar::DaysInMonth(y, m); ++d) {
      value += 1;
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c) stack[r][c][0] = stack[r][c][1] = value;
      run.SetDate(y, m, d, 11);  // not the end of a day
      run.object.WriteStackOutput(run.index);
      run.SetDate(y, m, d, 23);
      run.object.WriteStackOutput(run.index);
      const auto two = [](long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
      expected["trac" + (y == 2004 ? "" : std::to_string(y)) + two(m) + two(d) + ".023"] = value;
    }
  }
  ASSERT_EQ(expected.size(), 366u + 31);
  std::map<std::string, float> written;
  for (const auto& f : std::filesystem::directory_iterator(dir.Dir()))
    written[f.path().filename().string()] =
        FloatsFromLittleEndian(TempDir::Read(f.path().string()), 48).at(0);
  EXPECT_EQ(written, expected);
  // Registered again (a new run), the short names come first again.
  run.object.RegisterGrid(run.index, "tracer.stk", run.grid, stack, 1, "tracer", 5);
  run.SetDate(2005, 1, 1, 23);
  std::filesystem::remove(dir.Path("trac0101.023"));
  run.object.WriteStackOutput(run.index);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("trac0101.023")));
  run.object.free_three_d_matrix(stack, 1, 3, 1, 3, 1);
}

// Two outputs of a run whose names can be one file: the first such pair, or none. A case
// with the days of its run counts dated names on those days only.
struct ClashGrid {
  std::string file;         // ".stk": a stack
  int code;                 // write code
  std::string shared = "";  // tag of grids that share a file by design
};
struct ClashCase {
  const char* name;
  std::vector<ClashGrid> grids;
  std::string shared;  // the file both write, "" for none
  std::optional<run_days> days = std::nullopt;
};

TEST_F(GridOutputOnTinyRaster, OutputsThatShareAFileAreFound) {
  const run_days march{{2001, 3, 1}, {2001, 3, 31}};
  const run_days to_march_2002{{2001, 3, 1}, {2002, 3, 1}};
  const run_days to_february_2002{{2001, 3, 1}, {2002, 2, 28}};
  const run_days to_december{{2001, 3, 1}, {2001, 12, 31}};
  const ClashCase cases[] = {
      {"dated stacks sharing four letters",
       {{"out/soil_theta.stk", 5}, {"out/soil_hh.stk", 5}},
       "out/soilMMDD.HHH"},
      {"one of them every step",
       {{"out/soil_theta.stk", 2}, {"out/soil_hh.stk", 5}},
       "out/soilMMDD.HHH"},
      {"stacks differing in four letters", {{"out/theta.stk", 5}, {"out/hh.stk", 5}}, ""},
      {"stacks of plain names", {{"out/soil_theta.stk", 1}, {"out/soil_hh.stk", 3}}, ""},
      {"one plain, one dated", {{"out/soil_theta.stk", 4}, {"out/soil_hh.stk", 5}}, ""},
      {"stacks in other folders", {{"a/soil_theta.stk", 5}, {"b/soil_hh.stk", 5}}, ""},
      {"dated grids keep their whole stem", {{"temperature.grd", 5}, {"tempe.grd", 5}}, ""},
      {"dated grids of one stem", {{"temp.grd", 2}, {"temp.asc", 7}}, "temp_YYYYMMDD.HHH"},
      {"monthly sums of one stem", {{"x.grd", 30}, {"x.asc", 70}, {"x.bin", 30}}, "x_YYMM.sum"},
      {"yearly and monthly sums of one stem", {{"x.grd", 20}, {"x.asc", 30}}, ""},
      {"minimum and maximum of one stem", {{"x.grd", 100}, {"x.asc", 200}}, ""},
      {"a sum and a plain name", {{"x.grd", 10}, {"x.sum", 1}}, "x.sum"},
      {"a grid and its own sum", {{"x.sum", 11}}, "x.sum"},
      {"the state of monthly sums and a plain name",
       {{"x.grd", 30}, {"x_month_sum_state.txt", 1}},
       "x_month_sum_state.txt"},
      {"a plain name a dated grid takes", {{"t_20050131.023", 3}, {"t.grd", 6}}, "t_20050131.023"},
      {"a plain name no date gives", {{"t_20051331.023", 3}, {"t.grd", 6}}, ""},
      {"write code 0 writes nothing", {{"x.grd", 0}, {"x.grd", 1}}, ""},
      {"a dated stack in a second year and a dated grid",
       {{"ab_.stk", 5}, {"ab.grd", 5}},
       "ab_YYYYMMDD.HHH"},
      // Grids that share a file by design, of which the run writes one.
      {"grids of one tag", {{"c.grd", 3, "tracer 1"}, {"c.grd", 3, "tracer 1"}}, ""},
      {"grids of two tags", {{"c.grd", 3, "tracer 1"}, {"c.grd", 3, "tracer 2"}}, "c.grd"},
      {"a tagged grid and another", {{"c.grd", 3, "tracer 1"}, {"c.grd", 3}}, "c.grd"},
      // Only the names the run writes in its days.
      {"a dated grid's name of a day before the run",
       {{"t_20050131.023", 3}, {"t.grd", 6}},
       "",
       march},
      {"a dated grid's name of a month end in the run",
       {{"t_20010331.023", 3}, {"t.grd", 6}},
       "t_20010331.023",
       march},
      {"a dated grid's name of a day in the run that ends no month",
       {{"t_20010330.023", 3}, {"t.grd", 6}},
       "",
       march},
      {"a yearly sum of a run that ends before the year",
       {{"x.grd", 20}, {"x_0100.sum", 1}},
       "",
       march},
      {"a yearly sum at the end of the run's year",
       {{"x.grd", 20}, {"x_0100.sum", 1}},
       "x_0100.sum",
       to_december},
      {"a dated stack's name of a day the run passes",
       {{"out/soil_theta.stk", 5}, {"out/soil0315.023", 1}},
       "out/soil0315.023",
       march},
      {"a dated stack's name of a day the run does not pass",
       {{"out/soil_theta.stk", 5}, {"out/soil0415.023", 1}},
       "",
       march},
      {"the dated stacks of one run of a month", {{"ab_.stk", 5}, {"ab.grd", 5}}, "", march},
      {"the dated stacks of a run short of a second year",
       {{"ab_.stk", 5}, {"ab.grd", 5}},
       "",
       to_february_2002},
      {"the dated stacks of a run into a second year",
       {{"ab_.stk", 5}, {"ab.grd", 5}},
       "ab_YYYYMMDD.HHH",
       to_march_2002},
      {"dated stacks of one run of a month",
       {{"out/soil_theta.stk", 5}, {"out/soil_hh.stk", 5}},
       "out/soilMMDD.HHH",
       march},
  };
  for (const ClashCase& c : cases) {
    SCOPED_TRACE(c.name);
    OutputRun run(capture.Diag(), out, false);
    std::vector<int> entries;
    std::vector<float***> stacks;
    for (const ClashGrid& g : c.grids) {
      const int at = run.object.FreeGridIndex();
      float*** stack =
          g.file.ends_with(".stk") ? run.object.three_d_matrix(1, 3, 1, 3, 1) : nullptr;
      run.object.RegisterGrid(at, g.file, run.grid, stack, 1, "g" + std::to_string(at), g.code);
      run.object.memory_grids[at].shared = g.shared;
      entries.push_back(at);
      stacks.push_back(stack);
    }
    const std::string clash = OutputNameClash(run.object.memory_grids, nullptr, {}, c.days);
    if (c.shared.empty()) {
      EXPECT_EQ(clash, "");
    } else {
      const std::string said = "are written to the same file " + c.shared;
      const std::size_t at = clash.find(said);
      ASSERT_NE(at, std::string::npos) << clash;
      EXPECT_TRUE(clash.compare(at + said.size(), 2, ", ") == 0 ||
                  clash.compare(at + said.size(), 2, " (") == 0)
          << clash;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      run.object.UnregisterGrid(entries[i]);
      if (stacks[i]) run.object.free_three_d_matrix(stacks[i], 1, 3, 1, 3, 1);
    }
  }
}

// The message names both grids, their files, what each writes there and how to part them.
TEST_F(GridOutputOnTinyRaster, ClashNamesBothGridsAndTheSharedFile) {
  OutputRun run(capture.Diag(), out, false);
  float*** theta = run.object.three_d_matrix(1, 3, 1, 3, 1);
  float*** heads = run.object.three_d_matrix(1, 3, 1, 3, 1);
  const int a = run.object.FreeGridIndex();
  run.object.RegisterGrid(a, "out/soil_theta.stk", run.grid, theta, 1, "theta", 5);
  const int b = run.object.FreeGridIndex();
  run.object.RegisterGrid(b, "out/soil_hh.stk", run.grid, heads, 1, "hydraulic_heads", 5);
  EXPECT_EQ(OutputNameClash(run.object.memory_grids),
            "error in control file: the dated stacks of \"theta\" (out/soil_theta.stk) and the "
            "dated stacks of \"hydraulic_heads\" (out/soil_hh.stk) are written to the same file "
            "out/soilMMDD.HHH (M month, D day, H hour of the step), one over the other; a "
            "dated stack keeps at most the first four letters of its name: give one of the two a "
            "name whose first four letters differ, or another folder");
  // A stack that only keeps its owner's layers is written as a grid.
  run.object.memory_grids[b].written_as_stack = false;
  EXPECT_EQ(OutputNameClash(run.object.memory_grids), "");
  run.object.UnregisterGrid(a);
  run.object.UnregisterGrid(b);
  run.object.free_three_d_matrix(theta, 1, 3, 1, 3, 1);
  run.object.free_three_d_matrix(heads, 1, 3, 1, 3, 1);
  // The letters of the name are explained, no others.
  for (const auto& [code, file] :
       {std::pair{20, "x_YY00.sum (Y year), "},
        {30, "x_YYMM.sum (Y year, M month), "},
        {2, "x_YYYYMMDD.HHH (Y year, M month, D day, H hour of the step), "}}) {
    SCOPED_TRACE(code);
    const int first = run.Register("x.grd", code), second = run.Register("x.asc", code);
    EXPECT_NE(OutputNameClash(run.object.memory_grids).find(std::string("same file ") + file),
              std::string::npos)
        << OutputNameClash(run.object.memory_grids);
    run.object.UnregisterGrid(first);
    run.object.UnregisterGrid(second);
  }
}

// A text file of the run (its path with the output directory in front) against the grids,
// whose names get the output directory in front as they are written.
TEST_F(GridOutputOnTinyRaster, TextFilesMeetTheGridsWhereTheyAreWritten) {
  struct text_case {
    const char* name;
    std::string grid;  // file name; write code 1 (plain) or 2 (dated)
    int code;
    std::string text;    // path of the text file
    std::string shared;  // "" for none
  };
  const text_case cases[] = {
      {"the output directory in front", "x.grd", 1, "out/x.grd", "out/x.grd"},
      {"a doubled slash", "x.grd", 1, "out//x.grd", "out/x.grd"},
      {"a name a dated grid takes", "t.grd", 2, "out/t_20010301.023", "out/t_20010301.023"},
      {"an absolute grid name", "/data/x.grd", 1, "/data//x.grd", "/data/x.grd"},
      {"another folder", "x.grd", 1, "x.grd", ""},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputRun run(capture.Diag(), out, false);
    const int at = run.Register(c.grid, c.code);
    const std::vector<text_output> files = {{ComparedPath(c.text),
                                             c.text,
                                             "the statistics \"p_rain\" of snow_model",
                                             "",
                                             "",
                                             0,
                                             {},
                                             "",
                                             0}};
    const std::string clash = OutputNameClash(run.object.memory_grids, "out/", files);
    if (c.shared.empty()) {
      EXPECT_EQ(clash, "");
    } else {
      EXPECT_EQ(clash, "error in control file: the " +
                           std::string(c.code == 1 ? "grid" : "dated grids") + " of \"" + c.grid +
                           "\" (" + c.grid + ") and the statistics \"p_rain\" of snow_model (" +
                           c.text + ") are written to the same file " + c.shared +
                           ", one over the other; " +
                           (c.code == 1 ? "give one of the two another name"
                                        : "dated grids, sums, means and extremes keep the name up "
                                          "to its first '.': give one of the two a name that "
                                          "differs before its first '.', or another folder"));
    }
    run.object.UnregisterGrid(at);
  }
}

}  // namespace
