#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "control/defltuzr.h"
#include "control/landuse.h"
#include "framework/calendar.h"
#include "framework/first_failure.h"
#include "framework/output_files.h"
#include "framework/textio.h"
#include "tests/control/landuse_fixture.h"
#include "tests/support/diag_capture.h"
#include "tests/support/omp_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_grid.h"
#include "tests/support/text_file.h"
#include "tests/support/tiny_raster.h"
#include "tests/support/working_dir.h"

namespace {

constexpr float N = TinyRaster::nodata;
void Fill(float** grid, const std::vector<float>& cells) {
  FillGrid(grid, 2, 3, cells);
}
std::vector<float> Cells(float** grid) {
  return GridCells(grid, 2, 3);
}

// Fixpoints on the given days with one value curve for every parameter.
void SetCurve(landuse_table_entry& e, int method, const std::vector<int>& days,
              const std::vector<float>& curve) {
  SetFixpointCurve(e, method, days, curve);
  e.StopVegetationPeriodForBalance = 0;
  e.JDVegetationResetForBalance = e.JDVegetationWriteForBalance = -1;
}

// defaultini whose file output is only noted.
class recording_defaults : public defaultini {
 public:
  using defaultini::defaultini;
  void WriteGrid(const std::string& name, float**, bool) override { written.push_back(name); }
  void WriteStack(const std::string& name, float*** stack, int layers) override {
    written.push_back(name + " " + std::to_string(layers));
    // What the file gets: the layers of each cell in turn.
    std::vector<float>& cells = stacks[name];
    cells.clear();
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c)
        for (int k = 0; k <= layers; ++k) cells.push_back(stack[r][c][k]);
  }
  // A stack "written" before under that name is read back as the file would give it.
  int ReadStack(const std::string& name, float***& stack) override {
    const auto it = stacks.find(name);
    if (it == stacks.end()) return defaultini::ReadStack(name, stack);
    const int layers = static_cast<int>(it->second.size()) / (nrows * ncols) - 1;
    stack = three_d_matrix(1, nrows, 1, ncols, layers);
    std::size_t i = 0;
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c)
        for (int k = 0; k <= layers; ++k) stack[r][c][k] = it->second[i++];
    return layers;
  }
  void WriteGridOutput(int index) override { outputs.push_back(index); }
  std::vector<std::string> written;
  std::map<std::string, std::vector<float>> stacks;
  std::vector<int> outputs;
};

// The end of a run on the 2 x 3 raster: the land-use grids finished, the grids registered
// from first_own on (0: none) freed, the tables released.
void FinishRun(recording_defaults& d, int first_own) {
  d.FinishLanduseGrids();
  for (int i = first_own; first_own > 0 && i < registry_size && d.memory_grids[i].InUse(); ++i) {
    memory_grid& e = d.memory_grids[i];
    if (e.grid) d.free_matrix(e.grid, 1, 2, 1, 3);
    if (e.stack) d.free_three_d_matrix(e.stack, 0, e.highest_layer, 1, 2, 3);
    e.grid = nullptr, e.stack = nullptr;
    d.UnregisterGrid(i);
  }
  d.FreeLanduseTables();
}

class LanduseGrids : public ::testing::Test {
 protected:
  // The zones of kZones, with the run's nodata outside.
  explicit LanduseGrids(float nodata = N)
      : raster(2, 3, {1, 1, 2, nodata, 2, 2}, 1000.f, nullptr, nodata) {}

  TempDir dir;
  ScopedWorkingDir in_dir{dir.Dir()};  // the text files of the run's end land here
  DiagCapture capture;
  TinyRaster raster;
  int error = -1;
  recording_defaults d{error, capture.Diag(), "run.ctl", 2, raster.registry()};
  int first_own = 0;

  void SetUp() override {
    raster.Attach(d);
    ASSERT_EQ(raster.AddGrid("[elevation_model]", 400), 2);
    d.start_day = 1, d.start_month = 1, d.start_year = 2023;
    d.SetInitialized(1);  // as the application marks it once its set-up is done
  }
  void TearDown() override { FinishRun(d, first_own); }
  // A table of n land uses; entry 0 resets on day 1 and writes on day 365.
  void Table(int n) {
    d.landuse_entries = new landuse_table_entry[n + 1];
    d.landuse_entries[0].code = n;
    d.landuse_entries[0].JDVegetationWriteForBalance = 365;
    for (int i = 1; i <= n; ++i) d.landuse_entries[i].code = 10 * i;
  }
  landuse_table_entry& Landuse(int i) { return d.landuse_entries[i]; }
  // One land-use layer holding these table indices; then the grids of the start date.
  void Init(const std::vector<float>& indices) {
    raster.AddGrid("landuse1", 0);
    Fill(raster.Grid("landuse1"), indices);
    d.landuse_layers = {raster.Grid("landuse1"), raster.Grid("landuse1")};
    first_own = d.FreeGridIndex();
    d.InitLanduseGrids(1);
  }
  float** Grid(const std::string& id) {
    const int index = d.FindGrid(id);
    return index > 0 ? d.memory_grids[index].grid : nullptr;
  }
  // Hourly steps stamped 1..24 over the given days of January.
  void RunHourly(int days, const std::function<void(int, int)>& each_step = nullptr) {
    for (int day = 1; day <= days; ++day)
      for (int hour = 1; hour <= 24; ++hour) {
        if (each_step) each_step(day, hour);
        d.UpdateLanduseParameters(hour, day, 1, 2023, 60);
      }
  }
};

TEST_F(LanduseGrids, RegistersTheGridsInOrderWithTheStartValues) {
  Table(2);
  raster.AddGrid("albedo", 0);
  SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 366}, {0.5f, 0.5f});
  SetCurve(Landuse(2), landuse_method::variable_day_count, {1, 366}, {-2, -2});
  Landuse(2).Z0 = {0.005f, 0.005f, 0.005f};
  Landuse(2).VCF = {1.5f, 1.5f, 1.5f};
  Init({1, 2, 1, N, 2, 1});

  const std::vector<std::string> expected = {"SurfaceEvaporationResistance",
                                             "root_depth1",
                                             "vegetation_coverage_degree1",
                                             "leaf_area_index1",
                                             "SurfaceCanopyResistance1",
                                             "SurfaceIntercepResistance1",
                                             "RoughnessLength1",
                                             "VegetationStart1",
                                             "VegetationStop1",
                                             "VegetationDuration1"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(d.memory_grids[first_own + static_cast<int>(i)].identifier, expected[i]);
    EXPECT_EQ(d.memory_grids[first_own + static_cast<int>(i)].file_name, expected[i]);
  }
  EXPECT_EQ(d.FindGrid("TemperatureAVG"), 0);  // no dynamic phenology
  EXPECT_EQ(d.FindGrid("Pheno_start1"), 0);

  // Land use 2 at the limits: root depth and roughness 0.01, coverage 1, the rest 0.
  EXPECT_EQ(Cells(Grid("leaf_area_index1")), (std::vector<float>{0.5f, 0, 0.5f, N, 0, 0.5f}));
  EXPECT_EQ(Cells(Grid("root_depth1")), (std::vector<float>{0.5f, 0.01f, 0.5f, N, 0.01f, 0.5f}));
  EXPECT_EQ(Cells(Grid("RoughnessLength1")),
            (std::vector<float>{0.5f, 0.01f, 0.5f, N, 0.01f, 0.5f}));
  EXPECT_EQ(Cells(Grid("vegetation_coverage_degree1")),
            (std::vector<float>{0.5f, 1, 0.5f, N, 1, 0.5f}));
  EXPECT_EQ(Cells(Grid("SurfaceCanopyResistance1")),
            (std::vector<float>{0.5f, 0, 0.5f, N, 0, 0.5f}));
  EXPECT_EQ(Cells(Grid("SurfaceEvaporationResistance")),
            (std::vector<float>{0.5f, 0, 0.5f, N, 0, 0.5f}));
  EXPECT_EQ(Cells(Grid("albedo")), (std::vector<float>{0.5f, -2, 0.5f, 0, -2, 0.5f}));
  EXPECT_EQ(Cells(Grid("VegetationStart1")), (std::vector<float>{0, 0, 0, N, 0, 0}));
  EXPECT_EQ(Cells(Grid("VegetationStop1")), (std::vector<float>{-1, -1, -1, N, -1, -1}));
  EXPECT_EQ(d.written, (std::vector<std::string>{
                           "root_depth1", "vegetation_coverage_degree1", "leaf_area_index1",
                           "SurfaceCanopyResistance1", "SurfaceIntercepResistance1",
                           "SurfaceEvaporationResistance", "RoughnessLength1"}));

  // The daily update keeps a small roughness and a negative canopy resistance.
  RunHourly(1);
  EXPECT_EQ(Grid("RoughnessLength1")[1][2], 0.005f);
  EXPECT_EQ(Grid("SurfaceCanopyResistance1")[1][2], -2.0f);
  EXPECT_EQ(Grid("leaf_area_index1")[1][2], 0.0f);
}

TEST_F(LanduseGrids, MissingGridsStopTheRun) {
  Table(1);
  SetCurve(Landuse(1), landuse_method::dynamic_phenology_1, {1, -1, 30, 366}, {1, 2, 3, 4});
  Landuse(1).tstart_fixpoint = 2;
  Landuse(1).maxStartJDforDP1 = 200;
  ExpectFatal(err::registry_full, "Albedo Grid not found for use within Landuse-Table.", [&] {
    Init({1, 1, 1, N, 1, 1});
  });
  first_own = 0;
}

TEST_F(LanduseGrids, MissingTemperatureWithDynamicPhenology) {
  Table(1);
  raster.AddGrid("albedo", 0);
  SetCurve(Landuse(1), landuse_method::dynamic_phenology_1, {1, -1, 30, 366}, {1, 2, 3, 4});
  Landuse(1).tstart_fixpoint = 2;
  Landuse(1).maxStartJDforDP1 = 200;
  Init({1, 1, 1, N, 1, 1});
  for (const char* id :
       {"TemperatureAVG", "StartDayOfLeaveFall", "TemperatureMOVAVG7", "SumOfForcingUnits1",
        "Pheno_start1", "SumOfChillingUnits1", "FStar_ForcingThreshold1"}) {
    SCOPED_TRACE(id);
    EXPECT_GT(d.FindGrid(id), 0);
  }
  EXPECT_EQ(d.FindGrid("MultipleStartTimes1"), 0);
  EXPECT_EQ(Landuse(1).pheno_start, d.pheno_start.data());
  ExpectFatal(err::grid_missing, "could not find grid with label \"temperature\"",
              [&] { d.UpdateLanduseParameters(1, 1, 1, 2023, 60); });
}

TEST_F(LanduseGrids, StepsThatNeverEndADayAreRefused) {
  Table(1);
  raster.AddGrid("albedo", 0);
  SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 366}, {1, 1});
  d.min_to_int_end_hours = 25;
  ExpectFatal(err::time_interval, "no time step ends a day", [&] { Init({1, 1, 1, N, 1, 1}); });
}

// The daily values run over the rows in parallel: an elevation that shifts a fixpoint off
// the year stops the update with its code on one and on several threads, and a day failing
// in several rows logs one FATAL, the first failing row's, whichever thread met its failure
// first.
TEST_F(LanduseGrids, FixpointDayOffTheYearStopsTheDailyUpdateOnAnyThreadCount) {
  Table(1);
  raster.AddGrid("albedo", 0);
  SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 100, 366}, {1, 2, 3});
  Landuse(1).AltDep = {0, 0, 0.1f, 0};  // fixpoint 2 moves a day per 10 m above 400 m
  Init({1, 1, 1, N, 1, 1});
  const struct {
    const char* name;
    std::vector<float> elevation;
    const char* logged;      // the FATAL's day (100 + a day per 10 m above 400 m)
    const char* not_logged;  // a later row's
  } cases[] = {
      {"one row", {400, 400, 400, 400, 400, 4000}, "a Julian day of 460", nullptr},
      {"two rows", {400, 4500, 400, 400, 400, 4000}, "a Julian day of 510", "a Julian day of 460"},
  };
  for (const auto& c : cases) {
    Fill(raster.Grid("[elevation_model]"), c.elevation);
    for (int threads : {1, 2, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ScopedThreads use(threads);
      const std::size_t console_before = capture.ConsoleText().size();
      const int fatal_before = capture.FatalEntries();
      ExpectFatal(landuse_err::fixpoint_day,
                  std::string("altitude correction resulted in ") + c.logged,
                  [&] { d.UpdateLanduseParameters(24, 2, 1, 2023, 60); });
      EXPECT_EQ(capture.FatalEntries(), fatal_before + 1);
      if (c.not_logged) {
        EXPECT_EQ(capture.ConsoleText().find(c.not_logged, console_before), std::string::npos);
      }
    }
  }
}

TEST_F(LanduseGrids, RunWhoseStepsNeverEndADayStopsAfterADay) {
  Table(1);
  raster.AddGrid("albedo", 0);
  SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 366}, {1, 1});
  Init({1, 1, 1, N, 1, 1});
  // Hourly steps stamped 0..23 with no time to the interval end: hour 24 never comes.
  for (int hour = 0; hour < 24; ++hour) d.UpdateLanduseParameters(hour, 1, 1, 2023, 60);
  ExpectFatal(err::time_interval, "no time step ends a day: hour 0 + min_to_int_end 0 h",
              [&] { d.UpdateLanduseParameters(0, 2, 1, 2023, 60); });
  // Daily steps stamped at noon.
  d.day_end_mark_hours = -1;
  d.UpdateLanduseParameters(12, 1, 1, 2023, 1440);
  ExpectFatal(err::time_interval, "no time step ends a day",
              [&] { d.UpdateLanduseParameters(12, 2, 1, 2023, 1440); });
  // Daily steps stamped at hour 0 that end 1440 minutes later end every day.
  d.day_end_mark_hours = -1;
  d.min_to_int_end_hours = 24;
  for (int day = 1; day <= 3; ++day) d.UpdateLanduseParameters(0, day, 1, 2023, 1440);
  EXPECT_EQ(d.day_end_mark_hours, calendar::DaysSinceEpoch(2023, 1, 3) * 24);
}

TEST_F(LanduseGrids, HourlyStepsWithADayLengthHandedOverRunOn) {
  // With evapotranspiration off the update is handed 1440 minutes whatever the step;
  // hourly steps whose hour 23 plus one hour makes 24 still end every day.
  Table(1);
  raster.AddGrid("albedo", 0);
  SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 366}, {1, 1});
  d.min_to_int_end_hours = 1;
  Init({1, 1, 1, N, 1, 1});
  for (int day = 1; day <= 3; ++day)
    for (int hour = 0; hour < 24; ++hour) d.UpdateLanduseParameters(hour, day, 1, 2023, 1440);
  EXPECT_EQ(d.day_end_mark_hours, calendar::DaysSinceEpoch(2023, 1, 3) * 24 + 23);
}

TEST_F(LanduseGrids, DailyUpdateLeavesTheSnowsAlbedoWhereSnowLies) {
  // The snow model marks covered cells in "days_snow" and leaves the snow's albedo in
  // "albedo"; bare cells take the new day's albedo of their land use (the day of January).
  Table(1);
  raster.AddGrid("albedo", 0);
  raster.AddGrid("days_snow", 0);
  SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 11, 366}, {1, 11, 11});
  d.min_to_int_end_hours = 24;
  Init({1, 1, 1, N, 1, 1});
  raster.Grid("days_snow")[1][1] = 1;
  Grid("albedo")[1][1] = 0.8f;
  d.UpdateLanduseParameters(0, 2, 1, 2023, 1440);
  EXPECT_EQ(Cells(Grid("albedo")), (std::vector<float>{0.8f, 2, 2, 0, 2, 2}));
  EXPECT_EQ(Grid("leaf_area_index1")[1][1], 2.0f);
}

// Steps of a day under each stamp convention: the stamped hours and the hours from the
// stamp to the end of the step.
struct DayOfSteps {
  const char* name;
  std::vector<int> hours;
  float to_end_hours;
};
void PrintTo(const DayOfSteps& s, std::ostream* os) {
  *os << s.name;
}
class LanduseGridsStamps : public LanduseGrids, public ::testing::WithParamInterface<DayOfSteps> {};

TEST_P(LanduseGridsStamps, EveryStepHoldsItsOwnDayFromTheFirstStepOfARunOn) {
  // A leaf area index that equals the day of January: each step's value tells its day. A
  // run started on day 4 holds in every step what the run started on day 1 holds.
  for (const int start : {1, 4}) {
    SCOPED_TRACE(start);
    Table(1);
    raster.AddGrid("albedo", 0);
    SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 11, 366}, {1, 11, 11});
    d.start_day = start;
    d.min_to_int_end_hours = GetParam().to_end_hours;
    Init({1, 1, 1, N, 1, 1});
    EXPECT_FLOAT_EQ(Grid("leaf_area_index1")[1][1], static_cast<float>(start));
    for (int day = start; day <= 6; ++day)
      for (const int hour : GetParam().hours) {
        d.UpdateLanduseParameters(hour, day, 1, 2023, 60);
        ASSERT_FLOAT_EQ(Grid("leaf_area_index1")[1][1], static_cast<float>(day)) << hour;
      }
    TearDown();
    raster.Attach(d);
    d.values_day = d.day_end_mark_hours = -1;
  }
}

INSTANTIATE_TEST_SUITE_P(Stamps, LanduseGridsStamps,
                         ::testing::Values(DayOfSteps{"HourlyFrom0", {0, 1, 12, 22, 23}, 1},
                                           DayOfSteps{"HourlyTo24", {1, 2, 12, 23, 24}, 0},
                                           DayOfSteps{"Daily", {0}, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LanduseGrids, TenHourlyDaysUpdateOnceADay) {
  Table(2);
  raster.AddGrid("albedo", 0);
  raster.AddGrid("temperature", 0);
  // Vegetation period from fixpoint 2 (day 3) to fixpoint 3 (day 6).
  SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 3, 6, 366}, {1, 2, 3, 4});
  Landuse(1).StartVegetationPeriodForBalance = 2;
  Landuse(1).StopVegetationPeriodForBalance = 3;
  // A phenology land use in one cell switches the daily temperatures on; no season starts.
  SetCurve(Landuse(2), landuse_method::dynamic_phenology_1, {1, -1, 30, 366}, {1, 2, 3, 4});
  Landuse(2).tstart_fixpoint = 2;
  Landuse(2).maxStartJDforDP1 = 200;
  Landuse(2).FStar = 1e9f;
  Landuse(2).JDReset_TStart = 300;
  Landuse(0).JDVegetationResetForBalance = 3;
  Landuse(0).JDVegetationWriteForBalance = 7;
  Init({1, 1, 1, N, 2, 1});

  float** temperature = raster.Grid("temperature");
  std::vector<int> reset_days, write_days, movavg_days;
  std::vector<float> movavg;
  RunHourly(10, [&](int day, int hour) {
    // Day d has the mean 12.5 + 10 (d - 1).
    Fill(temperature, std::vector<float>(6, static_cast<float>(hour + 10 * (day - 1))));
    if (hour == 1 && day > 1) movavg.push_back(Grid("TemperatureMOVAVG7")[1][1]);
    for (int i = 1; d.memory_grids[i].InUse(); ++i) {
      if (d.memory_grids[i].vegper_reset) reset_days.push_back(day - 1);
      if (d.memory_grids[i].vegper_ended) write_days.push_back(day - 1);
      d.memory_grids[i].vegper_reset = d.memory_grids[i].vegper_ended = 0;
    }
  });
  movavg.push_back(Grid("TemperatureMOVAVG7")[1][1]);

  EXPECT_EQ(d.outputs.size(), 10u);  // one moving average a day
  const std::vector<double> expected = {12.5, 17.5, 22.5, 27.5, 32.5, 37.5, 42.5, 52.5, 62.5, 72.5};
  ASSERT_EQ(movavg.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_FLOAT_EQ(movavg[i], static_cast<float>(expected[i]));
  }
  EXPECT_EQ(Grid("TemperatureAVG")[1][1], 0.0f);  // cleared after the daily part
  EXPECT_EQ(reset_days, std::vector<int>(d.FreeGridIndex() - 1, 3));
  EXPECT_EQ(write_days, std::vector<int>(d.FreeGridIndex() - 1, 7));

  // Started in the first step of day 3 (counted), stopped in the first of day 6 (not).
  EXPECT_EQ(Grid("VegetationStart1")[1][1], 3.0f);
  EXPECT_EQ(Grid("VegetationStop1")[1][1], 6.0f);
  EXPECT_EQ(Grid("VegetationDuration1")[1][1], 3.0f * 24);
  EXPECT_EQ(Grid("VegetationDuration1")[2][1], N);
}

TEST_F(LanduseGrids, DynamicFixpointsPerCellFromStartToEnd) {
  Table(1);
  raster.AddGrid("albedo", 0);
  raster.AddGrid("temperature", 10);  // 10 degree days a day
  raster.Grid("[elevation_model]")[1][1] = 600;
  SetCurve(Landuse(1), landuse_method::dynamic_phenology_3, {1, 100, 200, 366}, {1, 2, 3, 4});
  Landuse(1).ForcingThreshold = {-1, -1, 50, -1, -1};
  Landuse(1).AltDep = {0, 0, 0, 0.05f, 0};  // day 200 moves 10 days later at 600 m
  Init({1, 1, 1, N, 1, 1});

  const int index = d.FindGrid("MultipleStartTimes1");
  ASSERT_GT(index, 0);
  EXPECT_EQ(d.memory_grids[index].highest_layer, 5);
  float*** s = d.memory_grids[index].stack;
  const auto slots = [&](int r, int c) {
    std::vector<float> v;
    for (int k = 0; k <= 5; ++k) v.push_back(s[k][r][c]);
    return v;
  };
  // The stack file: the slots of each cell in turn, row by row.
  const auto file_values = [&] {
    std::vector<float> v;
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 3; ++c)
        for (float x : slots(r, c)) v.push_back(x);
    return v;
  };
  // Fixpoint 2 is still to come on 1 January; the spare slot stays 0.
  EXPECT_EQ(slots(1, 1), (std::vector<float>{0, 1, -1, 210, 366, 0}));
  EXPECT_EQ(slots(1, 2), (std::vector<float>{0, 1, -1, 200, 366, 0}));
  EXPECT_EQ(slots(2, 1), (std::vector<float>{0, N, N, N, N, 0}));
  EXPECT_EQ(Landuse(1).start_times, d.multiple_start_stacks.data());
  EXPECT_NE(std::find(d.written.begin(), d.written.end(), "MultipleStartTimes1_Start 5"),
            d.written.end());
  EXPECT_EQ(d.stacks["MultipleStartTimes1_Start"], file_values());

  // The forcing restarts on 1 January and reaches 50 on day 6; until then the values
  // follow the forcing sum from fixpoint 1 towards fixpoint 2, a day's values the sum at
  // the end of the day before.
  RunHourly(5);
  EXPECT_EQ(Grid("SumOfForcingUnits1")[1][2], 40.0f);
  EXPECT_FLOAT_EQ(Grid("leaf_area_index1")[1][2], 1.6f);
  EXPECT_EQ(s[2][1][2], -1.0f);
  for (int hour = 1; hour <= 24; ++hour) d.UpdateLanduseParameters(hour, 6, 1, 2023, 60);
  EXPECT_EQ(slots(1, 2), (std::vector<float>{50, 1, 6, 200, 366, 0}));
  EXPECT_FLOAT_EQ(Grid("leaf_area_index1")[1][2], 1.8f);
  // Day 7 lies a day past fixpoint 2 (day 6) on the way to fixpoint 3 (day 200).
  d.UpdateLanduseParameters(1, 7, 1, 2023, 60);
  EXPECT_FLOAT_EQ(Grid("leaf_area_index1")[1][2], 2.0f + 1.0f / 194);

  d.written.clear();
  d.FinishLanduseGrids();
  EXPECT_EQ(d.written,
            (std::vector<std::string>{"MultipleStartTimes1_End 5", "TemperatureMOVAVG7_End 8"}));
  EXPECT_EQ(d.stacks["MultipleStartTimes1_End"], file_values());
}

// A run that failed, at set-up or inside a step, leaves the copies of the run it continues
// as they were; a run that ended writes its own.
TEST_F(LanduseGrids, EndCopiesAreWrittenOnlyByARunThatDidNotFail) {
  const struct {
    const char* name;
    int initialized;  // the application's mark: 0 after a set-up that failed
    bool failed_inside_a_step;
    std::vector<std::string> written;
  } cases[] = {
      {"failed at set-up", 0, false, {}},
      {"failed inside a step", 1, true, {}},
      {"ended", 1, false, {"MultipleStartTimes1_End 5", "TemperatureMOVAVG7_End 8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table(1);
    raster.AddGrid("albedo", 0);
    SetCurve(Landuse(1), landuse_method::dynamic_phenology_3, {1, 100, 200, 366}, {1, 2, 3, 4});
    Landuse(1).ForcingThreshold = {-1, -1, 50, -1, -1};
    Init({1, 1, 1, N, 1, 1});
    d.written.clear();
    run_end_writes run;
    if (c.failed_inside_a_step) run.FailInsideStep();
    d.SetInitialized(c.initialized);
    d.FinishLanduseGrids();
    EXPECT_EQ(d.written, c.written);
    TearDown();
    raster.Attach(d);
  }
}

// The copies of the fixpoint days are named from their stack; the one written at the end
// of the run is claimed at set-up all the same.
TEST_F(LanduseGrids, FixpointCopiesClaimTheirFilesAtSetUp) {
  const run_text_outputs run;
  ClaimOutputFile(capture.Diag(), "MultipleStartTimes1_End", "the statistics \"x\" of snow_model");
  Table(1);
  raster.AddGrid("albedo", 0);
  raster.AddGrid("temperature", 10);
  SetCurve(Landuse(1), landuse_method::dynamic_phenology_3, {1, 100, 200, 366}, {1, 2, 3, 4});
  Landuse(1).ForcingThreshold = {-1, -1, 50, -1, -1};
  ExpectFatal(err::control_file,
              "error in control file: the statistics \"x\" of snow_model (MultipleStartTimes1_End) "
              "and the fixpoint days of layer 1 at the end of the run (from the stack "
              "MultipleStartTimes1) are written to the same file MultipleStartTimes1_End, one "
              "over the other; give one of the two another name",
              [&] {
                Init({1, 1, 1, N, 1, 1});
              });
  const std::vector<text_output> claimed = run.Claimed();
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[1].path, "MultipleStartTimes1_Start");
  EXPECT_EQ(claimed[1].what, "the fixpoint days of layer 1 at the start of the run");
}

// A run whose nodata is not the table's marker -9999 of a layer without vegetation.
class LanduseGridsOtherNodata : public LanduseGrids {
 protected:
  static constexpr float ND = -99999.f;
  LanduseGridsOtherNodata() : LanduseGrids(ND) {}
};

TEST_F(LanduseGridsOtherNodata, TwoVegetationLayersOverTenDays) {
  // Forest: land use 10 above 20; meadow: land use 10 above nothing. Land use 20 follows
  // the first phenology method, its season not begun: forcing from day 1.
  TextFile multilayer(
      "[multilayer_landuse]\n2\n"
      "20 forest {Landuse_Layers = 10, 20;}\n"
      "30 meadow {Landuse_Layers = 10, -9999;}\n");
  d.control_file = multilayer.get();
  d.ReadMultilayerLanduse();
  d.control_file = nullptr;
  Table(2);
  SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 366}, {0.5f, 0.5f});
  SetCurve(Landuse(2), landuse_method::dynamic_phenology_1, {1, -1, 30, 366}, {2, 2, 2, 2});
  Landuse(2).tstart_fixpoint = 2;
  Landuse(2).tstart_offset = -1;
  Landuse(2).maxStartJDforDP1 = 366;
  Landuse(2).DP1_t1_dorm = 1;
  Landuse(2).FStar = 1e9f;
  Landuse(2).JDReset_TStart = 300;
  raster.AddGrid("albedo", 0);
  raster.AddGrid("temperature", 10);
  raster.AddGrid("Pheno_start2", -1);
  raster.AddGrid("landuse", 0);
  Fill(raster.Grid("landuse"), {20, 30, 20, ND, 30, 20});
  first_own = d.FreeGridIndex();
  d.init_step = 13;
  bool done = false;
  d.InitStep(done);  // codes to indices, the layer grids
  d.InitStep(done);  // the parameter grids of both layers
  ASSERT_EQ(d.landuse_layer_count, 2);
  EXPECT_EQ(Cells(Grid("landuse1")), (std::vector<float>{1, 1, 1, ND, 1, 1}));
  EXPECT_EQ(Cells(Grid("landuse2")), (std::vector<float>{2, ND, 2, ND, ND, 2}));

  RunHourly(10);
  const std::vector<float> layer1 = {0.5f, 0.5f, 0.5f, ND, 0.5f, 0.5f};
  const std::vector<float> layer2 = {2, ND, 2, ND, ND, 2};
  EXPECT_EQ(Cells(Grid("leaf_area_index1")), layer1);
  EXPECT_EQ(Cells(Grid("root_depth1")), layer1);
  EXPECT_EQ(Cells(Grid("leaf_area_index2")), layer2);
  EXPECT_EQ(Cells(Grid("root_depth2")), layer2);
  for (const char* id :
       {"vegetation_coverage_degree2", "SurfaceCanopyResistance2", "SurfaceIntercepResistance2",
        "RoughnessLength2", "VegetationStart2", "VegetationStop2", "VegetationDuration2",
        "SumOfForcingUnits2", "Pheno_start2", "SumOfChillingUnits2", "FStar_ForcingThreshold2"}) {
    SCOPED_TRACE(id);
    const std::vector<float> cells = Cells(Grid(id));
    EXPECT_EQ(cells[1], ND);  // meadow: no second layer
    EXPECT_EQ(cells[4], ND);
    EXPECT_NE(cells[0], ND);
  }
  // Ten days at 10 degC: the sigmoid rate 28.4 / (1 + e^(0.185 * 8.4)) = 4.95615 a day.
  EXPECT_NEAR(Grid("SumOfForcingUnits2")[1][1], 49.5615f, 1e-3f);
  EXPECT_EQ(Grid("SumOfForcingUnits1")[1][1], 0.0f);  // layer 1 has no phenology
}

// Daily steps from the first of a start month to 31 March 2025.
struct RunStart {
  const char* name;
  long year, month;
};
void PrintTo(const RunStart& r, std::ostream* os) {
  *os << r.name;
}
class LanduseGridsOverLeapYears : public LanduseGrids,
                                  public ::testing::WithParamInterface<RunStart> {};

TEST_P(LanduseGridsOverLeapYears, PhenologyResetOnDay60FollowsEachYearsFebruary) {
  // Day 60 is 29 February in 2024 and 1 March in 2025, whatever year the run starts in.
  d.start_year = GetParam().year;
  d.start_month = GetParam().month;
  d.min_to_int_end_hours = 24;  // daily steps stamped at hour 0
  Table(1);
  raster.AddGrid("albedo", 0);
  raster.AddGrid("temperature", 20);   // forcing every day, far below FStar
  raster.AddGrid("Pheno_start1", -1);  // no season yet: the forcing runs from the start
  SetCurve(Landuse(1), landuse_method::dynamic_phenology_1, {1, -1, 30, 366}, {1, 2, 3, 4});
  Landuse(1).tstart_fixpoint = 2;
  Landuse(1).maxStartJDforDP1 = 366;
  Landuse(1).tstart_offset = -1;  // as read from a block
  Landuse(1).DP1_t1_dorm = 1;
  Landuse(1).FStar = 1e9f;
  Landuse(1).JDReset_TStart = 60;
  Init({1, 1, 1, N, 1, 1});
  std::vector<long> resets;  // yyyymmdd of the days that end with no forcing
  const long first = calendar::DaysSinceEpoch(d.start_year, d.start_month, 1);
  for (long n = first; n <= calendar::DaysSinceEpoch(2025, 3, 31); ++n) {
    const calendar::date t = calendar::DateFromDaysSinceEpoch(n);
    d.UpdateLanduseParameters(0, t.day, t.month, t.year, 1440);
    if (Grid("SumOfForcingUnits1")[1][1] == 0)
      resets.push_back(t.year * 10000 + t.month * 100 + t.day);
  }
  EXPECT_EQ(resets, (std::vector<long>{20240229, 20250301}));
}

INSTANTIATE_TEST_SUITE_P(Starts, LanduseGridsOverLeapYears,
                         ::testing::Values(RunStart{"OverBothYears", 2024, 1},
                                           RunStart{"StartingIn2023", 2023, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LanduseGrids, FixpointTableOfALanduseWithFewerFixpoints) {
  // The stack has slots for the five fixpoints of land use 1; land use 2 has three of its
  // own, and the slots after them are nodata.
  Table(2);
  raster.AddGrid("albedo", 0);
  SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 100, 200, 300, 366},
           {1, 2, 3, 4, 5});
  SetCurve(Landuse(2), landuse_method::dynamic_phenology_3, {1, 100, 366}, {1, 2, 3});
  Landuse(2).ForcingThreshold = {-1, -1, 50, -1};
  Init({1, 2, 1, N, 2, 1});
  const int index = d.FindGrid("MultipleStartTimes1");
  ASSERT_GT(index, 0);
  ASSERT_EQ(d.memory_grids[index].highest_layer, 6);
  float*** s = d.memory_grids[index].stack;
  const auto slots = [&](int r, int c) {
    std::vector<float> v;
    for (int k = 0; k <= 6; ++k) v.push_back(s[k][r][c]);
    return v;
  };
  EXPECT_EQ(slots(1, 1), (std::vector<float>{0, 1, 100, 200, 300, 366, 0}));
  EXPECT_EQ(slots(1, 2), (std::vector<float>{0, 1, -1, 366, N, N, 0}));
}

// A phenology state kept in a stack, supplied as a standard or variable grid.
struct SuppliedState {
  const char* identifier;
  int method;
  std::vector<float> slots;  // of cell (1, 1) after the set-up
};
void PrintTo(const SuppliedState& c, std::ostream* os) {
  *os << c.identifier;
}
class LanduseGridsWithSuppliedState : public LanduseGrids,
                                      public ::testing::WithParamInterface<SuppliedState> {};

// A variable grid with read flag 0: the stack starts as one the run makes itself.
TEST_P(LanduseGridsWithSuppliedState, GridNotReadFromAFileStartsAsAStackOfTheRun) {
  Table(1);
  raster.AddGrid("albedo", 0);
  raster.AddGrid(GetParam().identifier, 0);  // a plain grid: no stack
  SetCurve(Landuse(1), GetParam().method, {1, 100, 366}, {1, 2, 3});
  Landuse(1).ForcingThreshold = {-1, -1, 50, -1};
  Init({1, 1, 1, N, 1, 1});
  const memory_grid& e = d.memory_grids[d.FindGrid(GetParam().identifier)];
  ASSERT_NE(e.stack, nullptr);
  std::vector<float> slots;
  for (int k = 0; k <= e.highest_layer; ++k) slots.push_back(e.stack[k][1][1]);
  EXPECT_EQ(slots, GetParam().slots);
  EXPECT_EQ(e.stack[1][2][1], N) << "outside the model area";
}

// The stack read from a file must have the layers the run keeps.
TEST_F(LanduseGrids, StackOfOtherLayersReadFromAFileStopsTheRun) {
  Table(1);
  raster.AddGrid("albedo", 0);
  raster.AddGrid("MultipleStartTimes1", 0);
  d.standard_grid_count = 2;  // the albedo and the stack: read from their files
  d.stacks["MultipleStartTimes1.grd"] = std::vector<float>(2 * 3 * 3, 0.0f);  // layers 0..2
  SetCurve(Landuse(1), landuse_method::dynamic_phenology_3, {1, 100, 366}, {1, 2, 3});
  Landuse(1).ForcingThreshold = {-1, -1, 50, -1};
  ExpectFatal(err::grid_read,
              "MultipleStartTimes1.grd: highest layer 2 where 4 is expected (MultipleStartTimes1, "
              "a stack a run writes at its end as MultipleStartTimes1_End)",
              [&] {
                Init({1, 1, 1, N, 1, 1});
              });
}

INSTANTIATE_TEST_SUITE_P(
    States, LanduseGridsWithSuppliedState,
    ::testing::Values(SuppliedState{"TemperatureMOVAVG7", landuse_method::dynamic_phenology_1,
                                    std::vector<float>(9, 0.0f)},
                      // Fixpoint 2 still to come on 1 January; the spare slot 0.
                      SuppliedState{"MultipleStartTimes1",
                                    landuse_method::dynamic_phenology_3,
                                    {0, 1, -1, 366, 0}}),
    [](const auto& info) { return std::string(info.param.identifier); });

// The land-use grids of one run over daily steps in January 2023, on a raster of their own,
// for runs continued from others. Its land use is DynamicPhenology_4 (or the method given)
// with the fixpoints 1, TStart, 20 days after it and leaf fall by day 280; a second
// vegetation layer has one of its own with a later third fixpoint and a higher forcing
// threshold. Its output and input directory is one of its own.
class PhenologyRun {
 public:
  PhenologyRun(diagstream* diag, long start_day, int layers,
               int method = landuse_method::dynamic_phenology_4)
      : layers(layers), method(method), d(error, diag, "run.ctl", 2, raster.registry()) {
    raster.Attach(d);
    raster.AddGrid("[elevation_model]", 400);
    d.min_to_int_end_hours = 24;  // daily steps stamped at hour 0
    d.start_day = start_day, d.start_month = 1, d.start_year = 2023;
    d.output_dir = d.input_dir = dir_path.c_str();
    d.SetInitialized(1);
  }
  ~PhenologyRun() { FinishRun(d, first_own); }
  PhenologyRun(const PhenologyRun&) = delete;
  PhenologyRun& operator=(const PhenologyRun&) = delete;

  // A stack read back from the copy a run wrote at its end, the control file's grid named
  // as that copy (a standard grid: read from its file). Before the run's other grids.
  void ReadBack(const std::string& id, const std::vector<float>& cells) {
    const int index = raster.AddGrid(id, 0);
    d.memory_grids[index].file_name = id + "_End";
    d.stacks[id + "_End"] = cells;
    d.standard_grid_count = index - 2;
  }
  // The grids the control file gives, then the land-use grids of the start date.
  void Init() {
    raster.AddGrid("albedo", 0.2f);
    raster.AddGrid("temperature", 0);
    for (int k = 1; k <= layers; ++k)  // no season yet
      if (d.FindGrid(Layered("Pheno_start", k)) == 0) raster.AddGrid(Layered("Pheno_start", k), -1);
    if (layers == 2) {  // one stand of both land uses
      TextFile multilayer("[multilayer_landuse]\n1\n30 stand {Landuse_Layers = 10, 20;}\n");
      d.control_file = multilayer.get();
      d.ReadMultilayerLanduse();
      d.control_file = nullptr;
    }
    d.landuse_entries = new landuse_table_entry[3];
    d.landuse_entries[0].code = 2;
    d.landuse_entries[0].JDVegetationWriteForBalance = 365;
    for (int i = 1; i <= 2; ++i) {
      landuse_table_entry& e = d.landuse_entries[i];
      e.code = 10 * i;
      SetCurve(e, method, {1, -1, 10 + 10 * i, 280}, {1, 2, 3, 4});
      e.tstart_fixpoint = 2, e.tstart_offset = -1, e.maxStartJDforDP1 = 366;
      e.FStar = 30.0f + 10 * i, e.DP1_t1_dorm = 1, e.JDReset_TStart = 300;
      e.DP4_t0_dorm = 280, e.DP4_t1_dorm = 1, e.DP4_T0 = 2, e.DP4_T1 = 0;
      e.DP4_Par_a = 40, e.DP4_Par_b = -5, e.DP4_T_xylstop = 4, e.DP4_t_xs1 = 15, e.DP4_SPSLF = 4;
    }
    d.landuse_layers = {nullptr};
    for (int k = 1; k <= layers; ++k) {
      raster.AddGrid(Layered("landuse", k), static_cast<float>(k));
      raster.Grid(Layered("landuse", k))[2][1] = N;
      d.landuse_layers.push_back(raster.Grid(Layered("landuse", k)));
    }
    d.landuse_layers[0] = d.landuse_layers[1];
    first_own = d.FreeGridIndex();
    d.InitLanduseGrids(layers);
  }
  // A warm start of the season, then a cold spell from day 13 that makes the leaves fall.
  void Day(long day) {
    for (int c = 1; c <= 3; ++c)
      for (int r = 1; r <= 2; ++r)
        raster.Grid("temperature")[r][c] =
            (day <= 12 ? 6.0f + static_cast<float>(day % 3) : -2.0f + 0.5f * (day % 4)) + 0.5f * c;
    d.UpdateLanduseParameters(0, day, 1, 2023, 1440);
  }
  // Every cell of the phenology's grids and stacks and of the leaf area index.
  std::vector<float> State() {
    std::vector<float> v;
    for (const char* id : {"StartDayOfLeaveFall", "TemperatureMOVAVG7"})
      for (float x : GridCells(Own(id), 2, 3)) v.push_back(x);
    for (int k = 1; k <= layers; ++k) {
      for (const char* id : {"leaf_area_index", "SumOfForcingUnits", "Pheno_start",
                             "SumOfChillingUnits", "FStar_ForcingThreshold"})
        for (float x : GridCells(Own(Layered(id, k)), 2, 3)) v.push_back(x);
      for (int s = 0; s <= 5; ++s)
        for (float x : GridCells(d.multiple_start_stacks[k][s], 2, 3)) v.push_back(x);
    }
    for (int k = 0; k <= 7; ++k)
      for (float x : GridCells(d.temperature_history[k], 2, 3)) v.push_back(x);
    return v;
  }
  float** Own(const std::string& id) { return d.memory_grids[d.FindGrid(id)].grid; }
  static std::string Layered(const std::string& id, int k) { return id + std::to_string(k); }

  const int layers;
  const int method;
  TempDir dir;
  const std::string dir_path = dir.Dir().string() + "/";
  TinyRaster raster{2, 3, {1, 1, 2, N, 2, 2}};
  int error = -1;
  recording_defaults d;
  int first_own = 0;
};

// A run continued from another goes on as the continuous run: the fixpoint days and the
// temperature history (with its cold days and the days its average counts) are read back
// as the first run wrote them at its end, from the control file's grids that name them,
// with the land uses' flags beside the history; the other states are grids the control file
// carries. A land use without chilling history at the first run's start follows the forcing
// of DynamicPhenology_1 in the second half too, until its dormancy day, although the
// chilling grid the first half left holds 0 or more.
TEST(LanduseGridsContinued, SecondHalfIsTheContinuousRun) {
  struct Case {
    const char* name;
    int layers;
    bool chilling_history;  // false: the chilling grids given negative at the first start
  };
  for (const Case& run_case : {Case{"one layer", 1, true}, Case{"two layers", 2, true},
                               Case{"one layer without chilling history", 1, false},
                               Case{"two layers without chilling history", 2, false}}) {
    SCOPED_TRACE(run_case.name);
    const int layers = run_case.layers;
    DiagCapture capture;
    constexpr long split = 16, last = 30;  // the first half's last day, the run's last day
    const auto layered = [&](std::vector<std::string> ids) {
      std::vector<std::string> all;
      for (const std::string& id : ids)
        for (int k = 1; k <= layers; ++k) all.push_back(PhenologyRun::Layered(id, k));
      return all;
    };
    const auto without_chilling_history = [&](PhenologyRun& run) {
      if (run_case.chilling_history) return;
      for (const std::string& id : layered({"SumOfChillingUnits"})) run.raster.AddGrid(id, -1);
    };
    std::vector<std::vector<float>> whole;
    {
      PhenologyRun run(capture.Diag(), 1, layers);
      without_chilling_history(run);
      run.Init();
      for (long day = 1; day <= last; ++day) {
        run.Day(day);
        whole.push_back(run.State());
      }
      // The season began; with a chilling history the cold spell let the leaves fall after
      // the split, without one the forcing of DynamicPhenology_1 lets none fall.
      EXPECT_GT(run.Own("Pheno_start1")[1][1], 0);
      if (run_case.chilling_history) {
        EXPECT_GT(run.Own("StartDayOfLeaveFall")[1][1], split);
      } else {
        EXPECT_EQ(run.Own("StartDayOfLeaveFall")[1][1], 0);
        EXPECT_TRUE(run.d.landuse_entries[1].forcing_active);
      }
      if (layers == 2) {
        EXPECT_NE(run.d.multiple_start_stacks[2][3][1][1], run.d.multiple_start_stacks[1][3][1][1])
            << "the layers' fixpoint days differ";
      }
    }
    PhenologyRun first(capture.Diag(), 1, layers);
    without_chilling_history(first);
    first.Init();
    for (long day = 1; day <= split; ++day) first.Day(day);
    first.d.FinishLanduseGrids();
    std::vector<std::string> stacks = layered({"MultipleStartTimes"});
    stacks.push_back("TemperatureMOVAVG7");
    for (const std::string& id : stacks)
      ASSERT_TRUE(first.d.stacks.count(id + "_End")) << id << "_End not written";

    // The second half reads what the first left in its output directory.
    PhenologyRun second(capture.Diag(), split + 1, layers);
    second.d.input_dir = first.dir_path.c_str();
    for (const std::string& id : stacks) second.ReadBack(id, first.d.stacks[id + "_End"]);
    std::vector<std::string> states = layered(
        {"SumOfForcingUnits", "Pheno_start", "SumOfChillingUnits", "FStar_ForcingThreshold"});
    states.insert(states.end(), {"StartDayOfLeaveFall", "TemperatureAVG"});
    for (const std::string& id : states) {
      second.raster.AddGrid(id, 0);
      for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 3; ++c) second.raster.Grid(id)[r][c] = first.Own(id)[r][c];
    }
    second.Init();
    std::vector<long> differing;
    for (long day = split + 1; day <= last; ++day) {
      second.Day(day);
      if (second.State() != whole[static_cast<std::size_t>(day - 1)]) differing.push_back(day);
    }
    EXPECT_EQ(differing, std::vector<long>{}) << "days that differ from the continuous run";
  }
}

// The stacks a run of its own from 1 January leaves at once, by the names of their copies.
std::map<std::string, std::vector<float>> EndCopiesOfARun(int layers, int method) {
  DiagCapture capture;
  PhenologyRun run(capture.Diag(), 1, layers, method);
  run.Init();
  run.d.FinishLanduseGrids();
  return run.d.stacks;
}

// A run that reads the states of an earlier run but starts some of the phenology's stacks
// as a run of its own (not given, or given with read flag 0) is told so once, with the lines
// that read each back.
TEST(LanduseGridsContinued, StacksStartedAnewAreToldOnceWithTheLinesThatReadThemBack) {
  const std::string mst1 = "MultipleStartTimes1", mst2 = "MultipleStartTimes2",
                    history = "TemperatureMOVAVG7";
  constexpr int dp2 = landuse_method::dynamic_phenology_2,
                dp4 = landuse_method::dynamic_phenology_4;
  struct Case {
    const char* name;
    int layers, method;
    std::vector<std::string> read, not_read;  // read back; listed with read flag 0
    int read_flag;                            // of the run's states
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"nothing given", 1, dp4, {}, {}, 1, {mst1, history}},
      {"both read back", 1, dp4, {mst1, history}, {}, 1, {}},
      {"a run of its own", 1, dp4, {}, {}, 0, {}},
      {"both listed with read flag 0", 1, dp4, {}, {mst1, history}, 1, {mst1, history}},
      {"two layers, nothing given", 2, dp4, {}, {}, 1, {mst1, mst2, history}},
      {"the second layer's fixpoint days not given", 2, dp4, {mst1, history}, {}, 1, {mst2}},
      {"DynamicPhenology_2 keeps no fixpoint days", 1, dp2, {}, {}, 1, {history}},
  };
  const std::map<std::string, std::vector<float>> copies = EndCopiesOfARun(2, dp4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    PhenologyRun run(capture.Diag(), 17, c.layers, c.method);
    for (const std::string& id : c.read) run.ReadBack(id, copies.at(id + "_End"));
    for (const std::string& id : c.not_read) run.raster.AddGrid(id, 0);
    run.Init();
    run.d.CheckContinuedPhenology(c.read_flag);
    const std::string console = capture.ConsoleText();
    const std::string warning = "this run reads the states of an earlier run";
    const std::size_t first = console.find(warning);
    EXPECT_EQ(first != std::string::npos, !c.told.empty());
    if (first != std::string::npos) {
      EXPECT_EQ(console.find(warning, first + 1), std::string::npos) << "told more than once";
    }
    for (const std::string& id : {mst1, mst2, history}) {
      const bool told = std::find(c.told.begin(), c.told.end(), id) != c.told.end();
      EXPECT_EQ(console.find("    " + id + "_End " + id + " 0 0\n") != std::string::npos, told)
          << id;
    }
  }
  // A WARNING, with the lines as README shows them.
  DiagCapture capture;
  PhenologyRun run(capture.Diag(), 17, 1);
  run.Init();
  run.d.CheckContinuedPhenology(1);
  EXPECT_NE(capture.XmlText().find("<line level=\"" + std::to_string(diag_level::warning) +
                                   "\" description= \"this run reads the states"),
            std::string::npos);
  EXPECT_NE(capture.ConsoleText().find("    MultipleStartTimes1_End MultipleStartTimes1 0 0\n"
                                       "    0      # write code: the copy is written anyway\n"
                                       "    1      # read: the fixpoint days the first run left\n"
                                       "    TemperatureMOVAVG7_End TemperatureMOVAVG7 0 0\n"
                                       "    0      # write code\n"
                                       "    1      # read\n"),
            std::string::npos)
      << capture.ConsoleText();
}

// Whether a land use of DynamicPhenology_2 or _4 follows the forcing of DynamicPhenology_1
// at a run's start: where the history is not read back, as long as its chilling grid is
// negative in all its cells; where it is, as the flags beside it say, the run continued
// having left them so; without them (a history of an older version) by the chilling grid.
TEST(LanduseGridsContinued, ForcingFlagsBesideTheHistoryReadBackWin) {
  constexpr int dp2 = landuse_method::dynamic_phenology_2,
                dp4 = landuse_method::dynamic_phenology_4;
  struct Case {
    const char* name;
    int method;
    float chilling;     // the grid given, every cell
    bool history_read;  // the history read back
    const char* flags;  // the flags beside it; null: none
    bool expected;
    bool warned;
  };
  const auto flags = [](int flag) {
    return "[dynamic_phenology_forcing]\n1 land use\n10 " + std::to_string(flag) + "\n";
  };
  const std::string still = flags(1), own = flags(0);
  const std::vector<Case> cases = {
      {"no history read, no chilling history", dp4, -1, false, nullptr, true, false},
      {"no history read, a chilling history", dp4, 0, false, nullptr, false, false},
      {"the first run still followed the forcing", dp4, 0, true, still.c_str(), true, false},
      {"DynamicPhenology_2 alike", dp2, 0, true, still.c_str(), true, false},
      {"the first run followed its own method", dp4, -1, true, own.c_str(), false, false},
      {"a history of an older version", dp4, 0, true, nullptr, false, true},
  };
  const std::map<std::string, std::vector<float>> copies = EndCopiesOfARun(1, dp4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    PhenologyRun run(capture.Diag(), 17, 1, c.method);
    if (c.history_read) run.ReadBack("TemperatureMOVAVG7", copies.at("TemperatureMOVAVG7_End"));
    if (c.flags) run.dir.Write("TemperatureMOVAVG7_End_forcing.txt", c.flags);
    run.raster.AddGrid("SumOfChillingUnits1", c.chilling);
    run.Init();
    EXPECT_EQ(run.d.landuse_entries[1].forcing_active, c.expected);
    EXPECT_EQ(capture.ConsoleText().find("no " + run.dir_path +
                                         "TemperatureMOVAVG7_End_forcing.txt") != std::string::npos,
              c.warned);
  }
}

// Flags that are not such a file end the run before its first step.
TEST(LanduseGridsContinued, ForcingFlagsThatDoNotFitStopTheRun) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"another file", "[evapotranspiration_sunshine]\n60 0 0\n",
       "no section [dynamic_phenology_forcing]"},
      {"a flag other than 0 and 1", "[dynamic_phenology_forcing]\n1 land use\n10 2\n",
       "land use 1 of 1: no code followed by 0 or 1"},
      {"cut short", "[dynamic_phenology_forcing]\n2 land uses\n10 1\n",
       "land use 2 of 2: no code followed by 0 or 1"},
  };
  const std::map<std::string, std::vector<float>> copies =
      EndCopiesOfARun(1, landuse_method::dynamic_phenology_4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    PhenologyRun run(capture.Diag(), 17, 1);
    run.ReadBack("TemperatureMOVAVG7", copies.at("TemperatureMOVAVG7_End"));
    run.dir.Write("TemperatureMOVAVG7_End_forcing.txt", c.text);
    ExpectFatal(71,
                "error in storage file content reading " + run.dir_path +
                    "TemperatureMOVAVG7_End_forcing.txt: " + c.message,
                [&] { run.Init(); });
  }
}

TEST_F(LanduseGrids, StoredPhenologyStateIsTakenOver) {
  Table(1);
  raster.AddGrid("albedo", 0);
  raster.AddGrid("Pheno_start1", -1);
  raster.AddGrid("SumOfChillingUnits1", -1);
  raster.AddGrid("VegetationStart1", 40);
  // The run starts on 1 February, after the latest start day 20: TStart on day 15 puts
  // the fixpoint 5 days after it on day 20.
  d.start_month = 2;
  SetCurve(Landuse(1), landuse_method::dynamic_phenology_2, {1, -1, 5, 366}, {1, 2, 3, 4});
  Landuse(1).tstart_fixpoint = 2;
  Landuse(1).tstart_offset = -1;
  Landuse(1).maxStartJDforDP1 = 20;
  Landuse(1).FStar = 77;
  Landuse(1).StartVegetationPeriodForBalance = 1;
  Init({1, 1, 1, N, 1, 1});
  EXPECT_EQ(Landuse(1).tstart_offset, 15);
  EXPECT_EQ(Cells(Grid("Pheno_start1")), (std::vector<float>{15, 15, 15, N, 15, 15}));
  EXPECT_EQ(Cells(Grid("SumOfChillingUnits1")), (std::vector<float>{0, 0, 0, N, 0, 0}));
  EXPECT_EQ(Cells(Grid("FStar_ForcingThreshold1")), (std::vector<float>{0, 0, 0, N, 0, 0}));
  EXPECT_TRUE(Landuse(1).forcing_active);  // no cell had a chilling history
  // A stored vegetation start stays until the land use's reset day.
  EXPECT_EQ(Cells(Grid("VegetationStart1")), (std::vector<float>{40, 40, 40, N, 40, 40}));
  // Day 32 lies after fixpoint 3 (day 20): from 2 towards 4 on day 366.
  EXPECT_FLOAT_EQ(Grid("leaf_area_index1")[1][1], static_cast<float>(3 + 12.0 / 346));
}

// The land-use values of the day under way: a land use whose root depth is 0.3 m all year,
// hourly steps on 5 January stamped 0..23 with an hour to each step's end, and a folder of
// the test's that the run reads its file from and writes it to.
class LanduseDay : public LanduseGrids {
 protected:
  TempDir dir;
  const std::string folder = dir.Dir().string() + "/";
  const std::string file = dir.Path(defaultini::landuse_day_file);

  void SetUp() override {
    LanduseGrids::SetUp();
    d.input_dir = d.output_dir = folder.c_str();
    d.min_to_int_end_hours = 1;
    d.start_day = 5;
    Table(1);
    raster.AddGrid("albedo", 0);
    SetCurve(Landuse(1), landuse_method::variable_day_count, {1, 366}, {0.3f, 0.3f});
    Init({1, 1, 1, N, 1, 1});
  }
  // A new run's first step at that hour (of 5 January unless given).
  void FirstStep(long hour, long day = 5) {
    d.values_day = d.day_end_mark_hours = -1;
    d.UpdateLanduseParameters(hour, day, 1, 2023, 60);
  }
  static std::string Text(const std::string& head, const std::string& cells) {
    return head + " (what the file holds)\nroot_depth1\n" + cells;
  }
};

// The snow model lowers the root depth to the thaw depth after the day's first step: the
// run's last step keeps what the day's steps left, as the shortest text of each float, and
// whether it ended inside the day. It is written in the last step only, and not when the run
// failed inside that step.
TEST_F(LanduseDay, KeptInTheLastStepAsTheStepsLeftIt) {
  const struct {
    const char* name;
    long last_hour;
    const char* head;
  } cases[] = {
      {"ended inside the day", 13, "LanduseDay 2023 1 5 1 2 3 -9999 "},
      {"ended with the day", 23, "LanduseDay 2023 1 5 0 2 3 -9999 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    d.SetEndDate(2023, 1, 5, c.last_hour);
    d.values_day = d.day_end_mark_hours = -1;
    for (long hour = 0; hour <= c.last_hour; ++hour) {
      d.UpdateLanduseParameters(hour, 5, 1, 2023, 60);
      // A thaw depth that grows over the day: the first step's, 1/30 m, holds all day.
      const float thaw_m = static_cast<float>(hour + 1) / 30.0f;
      for (int r = 1; r <= 2; ++r)
        for (int col = 1; col <= 3; ++col)
          if (Grid("root_depth1")[r][col] > thaw_m) Grid("root_depth1")[r][col] = thaw_m;
      if (hour == c.last_hour) Grid("root_depth1")[2][3] = 0.25f;  // a cell without permafrost
      d.WriteVariableGrids(hour, 5, 1, 2023);
      EXPECT_EQ(std::filesystem::exists(file), hour == c.last_hour) << hour;
    }
    const std::string text = TempDir::Read(file);
    EXPECT_EQ(text.substr(0, text.find('(')), c.head);
    // 1/30 as a float is 0.0333333351..., whose shortest text is 0.033333335.
    EXPECT_EQ(text.substr(text.find('\n') + 1),
              "root_depth1\n0.033333335 0.033333335 0.033333335\n-9999 0.033333335 0.25\n");
  }
  std::filesystem::remove(file);
  run_end_writes run;
  run.FailInsideStep();
  d.WriteVariableGrids(23, 5, 1, 2023);
  EXPECT_FALSE(std::filesystem::exists(file)) << "written after the run failed in its last step";
}

// A run continued inside the day holds, from its first step, the values the run it continues
// left (where the file holds nodata, the day's own); the next day computes its own.
TEST_F(LanduseDay, ContinuedInsideTheDayHoldsTheValuesLeft) {
  TempDir::Read(dir.Write(
      defaultini::landuse_day_file,
      Text("LanduseDay 2023 1 5 1 2 3 -9999", "0.033333335 0.05 0.033333335\n-9999 0.05 -9999\n")));
  d.ReadLanduseDay(1);
  FirstStep(14);
  EXPECT_EQ(Cells(Grid("root_depth1")),
            (std::vector<float>{1.0f / 30.0f, 0.05f, 1.0f / 30.0f, N, 0.05f, 0.3f}));
  d.UpdateLanduseParameters(15, 5, 1, 2023, 60);
  EXPECT_EQ(Grid("root_depth1")[1][2], 0.05f);
  d.UpdateLanduseParameters(0, 6, 1, 2023, 60);
  EXPECT_EQ(Cells(Grid("root_depth1")), (std::vector<float>{0.3f, 0.3f, 0.3f, N, 0.3f, 0.3f}));
  EXPECT_EQ(capture.ConsoleText().find("WARNING"), std::string::npos);
}

// A run that starts inside a day without the values of that day computes them afresh, with
// a WARNING; one that starts with a day's first step, or reads no states, needs none.
TEST_F(LanduseDay, WarnsWhenItStartsInsideADayWithoutItsValues) {
  const std::string cells = "0.05 0.05 0.05\n0.05 0.05 0.05\n";
  const struct {
    const char* name;
    const char* head;  // of the file; null: no file
    int read_flag;
    long first_hour;
    const char* warning;  // null: none
  } cases[] = {
      {"no file", nullptr, 1, 14,
       "LanduseDay_End.txt: this run starts inside 5.1.2023, so its steps of that day hold the "
       "day's land-use values as computed afresh"},
      {"another day under way", "LanduseDay 2023 1 4 1 2 3 -9999", 1, 14,
       "LanduseDay_End.txt holds the land-use values of 4.1.2023 as the run that wrote it left "
       "them inside that day, but this run starts inside 5.1.2023: not taken"},
      {"the end of this day", "LanduseDay 2023 1 5 0 2 3 -9999", 1, 14,
       "left them at its end, but this run starts inside 5.1.2023: not taken"},
      {"the end of the day before, a step length of a day handed over",
       "LanduseDay 2023 1 4 0 2 3 -9999", 1, 14, nullptr},
      {"a day's first step", "LanduseDay 2023 1 4 1 2 3 -9999", 1, 0, nullptr},
      {"a day's first step, no file", nullptr, 1, 0, nullptr},
      {"read flag 0", "LanduseDay 2023 1 5 1 2 3 -9999", 0, 14, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.head) dir.Write(defaultini::landuse_day_file, Text(c.head, cells));
    d.ReadLanduseDay(c.read_flag);
    const std::size_t before = capture.ConsoleText().size();
    FirstStep(c.first_hour);
    EXPECT_EQ(Cells(Grid("root_depth1")), (std::vector<float>{0.3f, 0.3f, 0.3f, N, 0.3f, 0.3f}));
    const std::string logged = capture.ConsoleText().substr(before);
    if (c.warning) {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged.find(defaultini::landuse_day_file), std::string::npos) << logged;
    }
  }
  // Each a WARNING of its own.
  const std::string xml = capture.XmlText();
  int warnings = 0;
  for (std::size_t at = xml.find("<line level=\"2\""); at != std::string::npos;
       at = xml.find("<line level=\"2\"", at + 1))
    warnings += xml.substr(at, xml.find('\n', at) - at).find(defaultini::landuse_day_file) !=
                std::string::npos;
  EXPECT_EQ(warnings, 3) << xml;
}

// A file that does not fit the run ends it at set-up; with read flag 0 it is not read.
TEST_F(LanduseDay, AFileThatDoesNotFitEndsTheRunAtSetUp) {
  const std::string head = "LanduseDay 2023 1 5 1 2 3 -9999";
  const std::string cells = "0.05 0.05 0.05\n0.05 0.05 0.05\n";
  const struct {
    const char* name;
    std::string text;
    int code;
    const char* message;
  } cases[] = {
      {"another raster", Text("LanduseDay 2023 1 5 1 3 2 -9999", cells), err::grid_nodata,
       "it holds 3 rows and 2 columns, the run's raster 2 rows and 3 columns"},
      {"empty", "", err::grid_read, "the file ends before its head"},
      {"another file", "ncols 3\n", err::grid_read, "\"ncols\" stands where LanduseDay should"},
      {"cut in its head", "LanduseDay 2023 1 5 1 2", err::grid_read,
       "the file ends before column count"},
      {"no date", Text("LanduseDay 2023 2 30 1 2 3 -9999", cells), err::grid_read,
       "2023 2 30 is no date"},
      {"a mark of 2", Text("LanduseDay 2023 1 5 2 2 3 -9999", cells), err::grid_read,
       "the mark of the day under way is 2"},
      {"a word for the nodata value", Text("LanduseDay 2023 1 5 1 2 3 none", cells), err::grid_read,
       "its nodata value \"none\" is no number"},
      {"another grid", "LanduseDay 2023 1 5 1 2 3 -9999 (...)\nleaf_area_index1\n" + cells,
       err::grid_read, "\"leaf_area_index1\" stands where the grid root_depth1 should"},
      {"cut short", Text(head, "0.05 0.05 0.05\n0.05\n"), err::grid_read,
       "the file ends at row 2, column 2"},
      {"a word for a cell", Text(head, "0.05 0.05 0.05\n0.05 0,05 0.05\n"), err::grid_read,
       "row 2, column 2: \"0,05\" is no number"},
      {"no finite cell", Text(head, "0.05 nan 0.05\n0.05 0.05 0.05\n"), err::grid_read,
       "row 1, column 2: \"nan\" is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write(defaultini::landuse_day_file, c.text);
    ExpectFatal(c.code, c.message, [&] { d.ReadLanduseDay(1); });
    d.ReadLanduseDay(0);
  }
}

}  // namespace
