/*
 * Drives the staged start-up of defaultini call by call and checks the order of its steps, the
 * settings it hands over and its release of memory. RecordingDefaults replaces the operations of
 * the later topics with stubs that note step and file state, so the real code under test is the
 * sequence itself and the reading of the global sections. InitStep is called until it sets done;
 * FreeMemory has to come before the grid registry is deleted.
 */
#include "control/defltuzr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/calendar.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The empty line after DefaultOutputDirectory ends the options. The file ends at hour 24 of 29
// February 2000, a leap day, which the end stamp below is computed from.
const char control_text[] =
    "$set $OUT = /results/\n"
    "# global part\n"
    "[output_interval]\n"
    "6 progress\n"
    "1\n"
    "0\n"
    "90 min\n"
    "DefaultOutputDirectory = $OUT\n"
    "\n"
    "[output_list]\n"
    "2\n4\n9\n"
    "[coordinates]\n47.5\n8.25\n15\n-1\n"
    "[meteo_data_count]\n1\n"
    "[meteo_names]\ntemperature\n"
    "[model_time]\n"
    "1\n1\n1\n2000\n"
    "24\n29\n2\n2000\n";

// Records which step calls each operation of the later topics and what it sees.
class RecordingDefaults : public defaultini {
 public:
  using defaultini::defaultini;
  std::vector<std::string> calls;
  std::vector<bool> file_open;  // control_file open at each recorded call
  // landuse, irrigation and multilayer_count are set by a test before the first InitStep and steer
  // which branches the steps take.
  float** landuse = nullptr;
  bool irrigation = false;
  int multilayer_count = 0;

  void Note(const std::string& what) {
    // init_step already names the following step while an operation runs, hence the - 1. Both
    // vectors grow together, so file_open[i] belongs to calls[i].
    calls.push_back(std::to_string(init_step - 1) + " " + what);
    file_open.push_back(control_file != nullptr);
  }
  void ReadGridSections() override {
    Note("grid sections");
    // Entries 1 and 2 are fixed, and registered grids start at 3. This is why the calls show "grid
    // maximum 2" for the elevation model and "landuse codes 3" for the land-use grid.
    memory_grids[1].identifier = "[zone_grid]";
    memory_grids[2].identifier = "[elevation_model]";
    if (landuse) {
      memory_grids[3].identifier = "landuse";
      registered_grid_count = 1;
    }
  }
  void ReadGridFiles() override {
    Note("grid files");
    if (landuse) memory_grids[3].grid = landuse;
  }
  int ReadVariableGrids() override {
    Note("variable grids");
    return 0;
  }
  float GridMaximum(int index) override {
    Note("grid maximum " + std::to_string(index));
    return 1234.5f;
  }
  void ReadZoneGrid() override { Note("zone grid"); }
  void RankZones(float** weights) override { Note(weights ? "rank zones weighted" : "rank zones"); }
  void ReadRadiationSwitch() override { Note("radiation switch"); }
  void SetupCellSizes() override { Note("cell sizes"); }
  void CreateCoordinateGrids() override { Note("coordinates"); }
  void ComputeSlopeAspect() override { Note("slope aspect"); }
  void FindIceGrid() override { Note("ice grid"); }
  void ReadRegionTransitionDistance() override { Note("regions"); }
  void ReadSoilTable(int format) override { Note("soil table " + std::to_string(format)); }
  void ReadIrrigationTable(int format) override {
    Note("irrigation table " + std::to_string(format));
    irrigation_present = irrigation;
  }
  void CheckIrrigationCodes(int entry) override {
    Note("irrigation codes " + std::to_string(entry));
  }
  void CheckSoilCodes(int entry) override { Note("soil codes " + std::to_string(entry)); }
  void ReadMultilayerLanduse() override {
    Note("multilayer table");
    // The steps see only that the pointer is not null; the int behind it is no table entry and
    // must not be read or deleted. FreeLanduseTables below therefore just sets the pointer to
    // null.
    static int marker = 0;
    if (multilayer_count > 0) {
      multilayer_landuse_entries = reinterpret_cast<multilayer_landuse_entry*>(&marker);
    }
  }
  void ReadLanduseTable(int format) override { Note("landuse table " + std::to_string(format)); }
  void CheckLanduseCodes(int entry) override { Note("landuse codes " + std::to_string(entry)); }
  int BuildLanduseLayerGrids() override {
    Note("landuse layers");
    return multilayer_count;
  }
  void InitLanduseGrids(int layers) override { Note("landuse grids " + std::to_string(layers)); }
  void ReadExternalCoupling() override { Note("coupling"); }
  void FreeLanduseTables() override { multilayer_landuse_entries = nullptr; }
};

class StagedInitialisation : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and defaults takes the five before it:
  // keep it last.
  DiagCapture capture;
  TempDir dir;
  memory_grid* registry = NewGridRegistry();
  std::string source = dir.Write("run.ctl", control_text);
  // Starts at -1 so that the 0 expected later proves the constructor wrote it.
  int error = -1;
  // The 7 is handed on as the format of the table readers and turns up in calls such as "soil
  // table 7".
  RecordingDefaults defaults{error, capture.Diag(), source, 7, registry};

  // Runs InitStep until done; returns the number of calls.
  int RunAll() {
    bool done = false;
    int calls = 0;
    // The bound ends the loop should done never be set; a full run takes 24 calls.
    while (!done && calls < 100) {
      defaults.InitStep(done);
      ++calls;
    }
    return calls;
  }
  void TearDown() override {
    // FreeMemory works on entries of the registry, so it must run before the registry goes. A test
    // may have called it already, so a second call has to do no harm.
    defaults.FreeMemory();
    DeleteGridRegistry(registry);
  }
};

TEST_F(StagedInitialisation, StepsRunInTheirFixedOrder) {
  EXPECT_EQ(error, 0);
  EXPECT_EQ(defaults.name, "defaults");
  EXPECT_NE(capture.ConsoleText().find("file defltuzr, compiled at "), std::string::npos);

  // The 24 calls are steps 0 to 23. Steps without a stub call, such as 0 and 2, leave no entry; 14
  // and 15 are missing because this run has neither a land-use grid nor irrigation, and the
  // land-use and soil checks then get entry 0.
  EXPECT_EQ(RunAll(), 24);
  EXPECT_EQ(defaults.initialized, 1);
  EXPECT_EQ(defaults.control_file, nullptr);
  const std::vector<std::string> expected = {
      "1 grid sections",      "3 multilayer table", "3 landuse table 7", "4 soil table 7",
      "5 irrigation table 7", "5 radiation switch", "6 zone grid",       "7 grid files",
      "7 variable grids",     "9 rank zones",       "10 cell sizes",     "11 coordinates",
      "12 grid maximum 2",    "13 landuse codes 0", "16 soil codes 0",   "18 slope aspect",
      "19 ice grid",          "20 regions",         "22 coupling"};
  EXPECT_EQ(defaults.calls, expected);
  // The compiled file is open from step 1 to step 5 only.
  const std::vector<bool> open = {true,  true,  true,  true,  true,  true,  false,
                                  false, false, false, false, false, false, false,
                                  false, false, false, false, false};
  EXPECT_EQ(defaults.file_open, open);
  EXPECT_FALSE(defaults.HasLanduseLayers());
  EXPECT_FLOAT_EQ(defaults.GetMaxElevation(), 1234.5f);
}

TEST_F(StagedInitialisation, SettingsHandedOver) {
  RunAll();
  const defaultini_settings s = defaults.GetSettings();
  EXPECT_EQ(s.compiled_name, source + ".$$$");
  EXPECT_EQ(defaults.control_file_path, source + ".$$$");
  EXPECT_EQ(s.progress_interval, 6);
  EXPECT_EQ(s.meteo_warnings, 1);
  EXPECT_EQ(s.discharge_unit, 0);
  EXPECT_FLOAT_EQ(s.min_to_int_end, 90.0f);
  EXPECT_FLOAT_EQ(defaults.min_to_int_end_hours, 1.5f);
  EXPECT_EQ(s.meteo_count, 1);
  ASSERT_EQ(s.meteo_names.size(), 2u);
  EXPECT_EQ(s.meteo_names[1], "temperature");
  EXPECT_FLOAT_EQ(s.latitude, 47.5f);
  EXPECT_FLOAT_EQ(s.longitude, 8.25f);
  EXPECT_FLOAT_EQ(s.reference_meridian, 15.0f);
  EXPECT_FLOAT_EQ(s.time_shift, -1.0f);
  ASSERT_EQ(s.output_list_count, 2);
  EXPECT_EQ(s.output_list[1], 4);
  EXPECT_EQ(s.output_list[2], 9);
  EXPECT_EQ(s.start_hour, 1);
  EXPECT_EQ(s.start_day, 1);
  EXPECT_EQ(s.start_month, 1);
  EXPECT_EQ(s.start_year, 2000);
  EXPECT_EQ(s.end_hour, 24);
  EXPECT_EQ(s.end_day, 29);
  EXPECT_EQ(s.end_month, 2);
  EXPECT_EQ(s.end_year, 2000);
  // A month counts as 31 days of 24 hours, 744, and a year as 12 of these, 8928; the result here
  // is 17,858,208. Such stamps put dates in order, but they are no true hour counts: 1 March 0 h
  // comes out 48 above this end, though it is the same moment.
  EXPECT_EQ(defaults.end_stamp, 2000L * 8928 + 2 * 744 + 29 * 24 + 24);
  EXPECT_EQ(s.write_ascii_grids, 0);
  EXPECT_EQ(s.input_dir, nullptr);
  ASSERT_NE(s.output_dir, nullptr);
  EXPECT_STREQ(s.output_dir, "/results/");
  EXPECT_EQ(s.irrigation_entries, nullptr);
  EXPECT_EQ(s.region_records, nullptr);
}

TEST_F(StagedInitialisation, SingleLanduseGridBecomesLayerOne) {
  defaults.nrows = 2;
  defaults.ncols = 3;
  defaults.landuse = defaults.matrix(1, 2, 1, 3);
  defaults.irrigation = true;
  RunAll();
  // Without a multilayer table the single grid is renamed to landuse1, so a search for "landuse"
  // returns 0, meaning not found. Both layer slots point to the same matrix, which must be
  // released once, not per slot.
  EXPECT_EQ(registry[3].identifier, "landuse1");
  EXPECT_EQ(defaults.FindGrid("landuse"), 0);
  EXPECT_EQ(defaults.landuse_layer_count, 1);
  ASSERT_EQ(defaults.landuse_layers.size(), 2u);
  EXPECT_EQ(defaults.landuse_layers[0], defaults.landuse);
  EXPECT_EQ(defaults.landuse_layers[1], defaults.landuse);
  // The first 13 recorded calls belong to steps 1 to 12, so index 13 is the first call of step 13.
  const std::vector<std::string> tail(defaults.calls.begin() + 13, defaults.calls.begin() + 17);
  const std::vector<std::string> expected = {"13 landuse codes 3", "14 landuse grids 1",
                                             "15 irrigation codes 0", "16 soil codes 0"};
  EXPECT_EQ(tail, expected);
  // FreeMemory releases the land-use grid with the registered entries.
  defaults.FreeMemory();
  EXPECT_FALSE(registry[3].InUse());
  EXPECT_EQ(registry[3].grid, nullptr);
}

TEST_F(StagedInitialisation, MultilayerTableBuildsLayerGrids) {
  defaults.nrows = 2;
  defaults.ncols = 3;
  defaults.landuse = defaults.matrix(1, 2, 1, 3);
  defaults.multilayer_count = 3;
  RunAll();
  // With a table the grid keeps its name, and the layer count is what BuildLanduseLayerGrids
  // returned.
  EXPECT_EQ(registry[3].identifier, "landuse");
  EXPECT_EQ(defaults.landuse_layer_count, 3);
  const std::vector<std::string> tail(defaults.calls.begin() + 13, defaults.calls.begin() + 16);
  const std::vector<std::string> expected = {"13 landuse codes 3", "13 landuse layers",
                                             "14 landuse grids 3"};
  EXPECT_EQ(tail, expected);
}

TEST_F(StagedInitialisation, FailureEndsTheStepsWithItsCode) {
  // Two of the four numbers of [output_interval] are missing, so the very first InitStep fails, as
  // it already reads the global sections.
  const std::string broken = dir.Write("broken.ctl", "[output_interval]\n6\n1\n");
  int code = -1;
  RecordingDefaults failing(code, capture.Diag(), broken, 2, registry);
  ASSERT_EQ(code, 0);
  bool done = false;
  ExpectFatal(err::control_file, "error in control file, ", [&] { failing.InitStep(done); });
  EXPECT_FALSE(done);
  EXPECT_EQ(failing.control_file, nullptr);
  // This second object shares the fixture's registry, and TearDown frees only defaults, so it has
  // to be released here.
  failing.FreeMemory();
}

TEST_F(StagedInitialisation, MissingCompiledFileAtStepOne) {
  bool done = false;
  defaults.InitStep(done);
  // Step 1 opens the compiled copy anew by its name, so removing it after step 0 makes that call
  // fail.
  std::remove((source + ".$$$").c_str());
  ExpectFatal(err::control_file_open, "error opening " + source + ".$$$",
              [&] { defaults.InitStep(done); });
}

}  // namespace
