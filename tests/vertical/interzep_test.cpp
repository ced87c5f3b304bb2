// Interception model: the tracer kernel, the section, the registry and statistics layout,
// the input bindings, the warm start and every fatal path of the set-up.
#include "vertical/interzep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/gridfile.h"
#include "framework/tracer_info.h"
#include "tests/support/test_grid.h"
#include "tests/support/working_dir.h"
#include "tests/vertical/interzep_fixture.h"

namespace {

// Marks the cells outside the model area, both in the zone lists given to the run and in the grids
// read back, where such a cell must still hold it.
constexpr float X = TinyRaster::nodata;
// Zone codes 1 and 2 and one cell outside the model area (row 2, column 1).
const std::vector<float> kTwoZones = {1, 1, 2, X, 2, 2};

// -- kernels --

TEST(InterceptionKernel, TracerThroughFillingAndOverflowTable) {
  using interzep::CarryTracer;
  using interzep::FillCanopy;
  // The third value scales what is stored before the filling, so 1 means no decay. The fourth is
  // the most units a mm may carry away: 100 is far above the 2.8 units per mm that occur here, so
  // this rule never caps.
  const interzep::tracer_rule amount{false, false, 1, 100};
  struct Case {
    const char* name;
    interzep::tracer_rule rule;
    float storage, water, cover, capacity;  // [mm]
    // For a tracer kept as an amount concstor counts units in the whole storage; with the
    // evaporating flag it is a concentration. The inflow and the flux are concentrations for both
    // kinds.
    float concstor, inflow_conc;
    float expect_concstor, expect_concflux;
  };
  // The capped case in full: 28 units lie in 10 mm, the 8 mm of overflow may take 8 of them, so 20
  // stay with the remaining 2 mm. With the 6 units of direct throughfall 14 units leave in 10 mm,
  // which is 1.4.
  const Case cases[] = {
      // 2 mm stored with 4 units; 10 mm at 3: direct 2 mm (6 units), 8 mm in (24 units);
      // 10 mm filled with 28 units overflow 8 mm: 28 * 8 / 10 = 22.4 units leave.
      {"amount overflows in proportion", amount, 2, 10, 0.8f, 2, 4, 3, 5.6f, (6 + 22.4f) / 10},
      // The same with at most 1 unit per mm: 8 units leave with the overflow.
      {"max_conc caps the overflow", {false, false, 1, 1}, 2, 10, 0.8f, 2, 4, 3, 20, 14.0f / 10},
      // Everything stays in the storage: no water leaves, no concentration.
      {"no throughfall gives 0", amount, 0, 1, 1, 2, 0, 3, 3, 0},
      // Concentrations: 2 mm at 2 and 8 mm at 3 mix to 2.8; the overflow (8 mm at 2.8)
      // and the direct throughfall (2 mm at 3) leave at 2.84.
      {"evaporating tracer mixes", {false, true, 1, 0}, 2, 10, 0.8f, 2, 2, 3, 2.8f, 2.84f},
      {"evaporating tracer, empty and dry", {false, true, 1, 0}, 0, 0, 0.5f, 2, 7, 3, 0, 3},
      // Half of 4 units decays before the inflow of 0 joins.
      {"decay before the filling", {true, false, 0.5, 100}, 2, 0, 1, 5, 4, 0, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The water is split first, because the tracer follows that split. CarryTracer also gets the
    // storage from before the filling, the volume that the old concentration belongs to.
    const interzep::canopy_fill f = FillCanopy(k.storage, k.water, k.cover, k.capacity);
    // No case expects a negative flux, so a kernel that leaves concflux unwritten fails on the -1.
    float concstor = k.concstor, concflux = -1;
    CarryTracer(k.rule, f, k.storage, k.inflow_conc, concstor, concflux);
    EXPECT_NEAR(concstor, k.expect_concstor, 1e-5f);
    EXPECT_NEAR(concflux, k.expect_concflux, 1e-5f);
  }
}

// -- section --

TEST(InterceptionSection, ReadsItsLinesAndRegistersTheLayersInFreeEntries) {
  InterceptionRun run(2, 3, kTwoZones, 3);
  run.AddInputs();
  // Precipitation is registered as well by now, so the check on input_water below shows which of
  // the two grids is preferred.
  run.raster.AddGrid("snowcover_outflow", 0);
  // The directory name has a dot and the file name si has none. Looking for the extension in the
  // whole path would split it at out.d and put the layer tag in the wrong place.
  std::filesystem::create_directory(run.output_dir + "out.d");
  InterceptionSection section;
  section.method = "2";
  section.sidicke = "0.35";
  section.storage_stat = "out.d/si";
  // A taken entry among the free ones: the grids go around it.
  const int first = run.raster.AddGrid("gap", 0);
  const int taken = run.raster.AddGrid("placeholder", 0);
  // Leaves a hole at first with the placeholder right behind it, so the model cannot take one
  // unbroken run of entries.
  run.raster.object().UnregisterGrid(first);
  // The index arithmetic below, which goes on at first + 2, holds only if the two entries are
  // neighbours.
  ASSERT_EQ(taken, first + 1);
  // Starts as a failure code, so the check for 0 passes only if the constructor sets it.
  int error = -1;
  auto model = run.Make(section, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  EXPECT_EQ(model->control_file, nullptr);
  EXPECT_EQ(model->method, 2);
  EXPECT_FLOAT_EQ(model->SIdicke, 0.35f);
  EXPECT_EQ(model->readgrids, 0);
  EXPECT_EQ(model->nlayers, 3);
  EXPECT_NE(run.capture.ConsoleText().find("file interzep, compiled at "), std::string::npos);

  const memory_grid* reg = run.raster.registry();
  std::vector<std::string> expected;
  // The order is part of the expectation: layer by layer, and storage, evaporation, throughfall
  // within each. Layers 0 to 3 give 12 names.
  for (int k = 0; k <= 3; ++k)
    for (const char* base : {"interception_storage", "interception_evaporation", "throughfall"})
      expected.push_back(base + std::to_string(k));
  // The first grid fills the hole; the search then starts behind the placeholder and collects
  // entries until there are as many as expected.
  std::vector<std::string> found = {reg[first].identifier};
  for (int i = first + 2; found.size() < expected.size(); ++i) found.push_back(reg[i].identifier);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(model->storage_index[0], first);
  // Evaporation of layer 0 is the second grid registered and would sit at first + 1 if that entry
  // were free.
  EXPECT_EQ(model->evaporation_index[0], first + 2);

  // Layer 0 keeps the name from the control file, while higher layers get their tag in front of
  // the extension.
  EXPECT_EQ(reg[model->throughfall_index[0]].file_name, "tf.grd");
  EXPECT_EQ(reg[model->throughfall_index[2]].file_name, "tf_Layer_2.grd");
  EXPECT_EQ(reg[model->evaporation_index[3]].file_name, "ei_Layer_3.grd");
  EXPECT_EQ(reg[model->storage_index[1]].file_name, "si_Layer_1.grd");
  EXPECT_NE(run.ReadOutput("ei.stat").find(
                "interception_evaporation_in_mm_layer_0__submodel:interception_model"),
            std::string::npos);
  EXPECT_NE(run.ReadOutput("tf_Layer_3.stat").find("throughfall_in_mm_layer_3__submodel:"),
            std::string::npos);
  EXPECT_NE(run.ReadOutput("out.d/si_Layer_2").find("interception_storage_in_mm_layer_2_"),
            std::string::npos)
      << "no '.' in the file part: the tag is appended";

  // One cell inside the area starts at 0; row 2, column 1 is the outside cell of kTwoZones and
  // keeps nodata.
  for (float** g : {model->storage[0], model->evaporation[2], model->throughfall[3]}) {
    EXPECT_EQ(g[1][1], 0);
    EXPECT_EQ(g[2][1], X);
  }
  EXPECT_EQ(model->input_water, run.Grid("snowcover_outflow")) << "the snow model's outflow first";
  // These compare pointers: the model works on the registered grids themselves, so values that
  // other models write there reach it without copying.
  EXPECT_EQ(model->pot_transpiration[0], run.Grid("pot_transpiration0"));
  EXPECT_EQ(model->potential_interception_evap[3], run.Grid("potential_InterceptionEvap3"));
  EXPECT_EQ(model->vegetation_coverage[2], run.Grid("vegetation_coverage_degree2"));
  EXPECT_EQ(model->glacier, nullptr);

  model->FreeMemory();
  EXPECT_EQ(run.raster.object().FreeGridIndex(), first) << "every entry released";
  EXPECT_EQ(run.Grid("throughfall0"), nullptr);
}

TEST(InterceptionSection, GlacierGridAndIncomingWaterByWhatIsRegistered) {
  struct Case {
    const char* name;
    std::vector<const char*> grids;
    const char* glacier;  // null: none
    const char* water;
  };
  // In the last case ice_firn is registered before GlacierizedCells and still loses, so the choice
  // goes by name and not by the order of registration.
  const Case cases[] = {
      {"nothing", {"precipitation"}, nullptr, "precipitation"},
      {"ice_firn alone", {"precipitation", "ice_firn"}, "ice_firn", "precipitation"},
      {"GlacierizedCells alone",
       {"precipitation", "GlacierizedCells"},
       "GlacierizedCells",
       "precipitation"},
      {"both",
       {"ice_firn", "snowcover_outflow", "GlacierizedCells"},
       "GlacierizedCells",
       "snowcover_outflow"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    InterceptionRun run(2, 3, kTwoZones);
    run.AddInputs(k.grids[0]);
    // The first name went in through AddInputs as the incoming water; the others are added after
    // it, filled with 0.
    for (std::size_t i = 1; i < k.grids.size(); ++i) run.raster.AddGrid(k.grids[i], 0);
    int error = -1;
    auto model = run.Make(InterceptionSection{}, error);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    EXPECT_EQ(model->glacier, k.glacier ? run.Grid(k.glacier) : nullptr);
    EXPECT_EQ(model->input_water, run.Grid(k.water));
    model->FreeMemory();
  }
}

TEST(InterceptionSection, SwitchedOffRegistersNothing) {
  InterceptionRun run(2, 3, kTwoZones);
  const int first = run.raster.object().FreeGridIndex();
  int error = -1;
  // No input grids are registered in this test. With the model switched on, that would end in a
  // missing-grid error; with flow control 0 the set-up must not look for them.
  auto model = run.Make(InterceptionSection{}, error, "0");
  ASSERT_EQ(error, 0);
  EXPECT_EQ(model->control_file, nullptr);
  EXPECT_EQ(run.raster.object().FreeGridIndex(), first);
  // The calls below follow the life of a model in a run. Each must cope with grids that were never
  // made, and the tracer set-up with a null table for its count of 0.
  model->InitTracers(error, 0, nullptr, run.stats.data(), statfile_registry_count);
  model->TimeStep(0, 1, 1, 2024);
  model->FlushBuffers();
  model->FreeTracers();
  model->FreeMemory();
  EXPECT_EQ(error, 0);
}

TEST(InterceptionSection, WarmStartReadsTheStorageOfEveryLayer) {
  InterceptionRun run(2, 3, kTwoZones, 2);
  run.AddInputs();
  TestGrid g(2, 3, 0);
  const char* files[] = {"si.grd", "si_Layer_1.grd", "si_Layer_2.grd"};
  for (int k = 0; k <= 2; ++k) {
    // The zone list runs row by row, so cell (2, 1) is index 3, the outside cell. The others get k
    // + 0.5, a different value per layer, which exposes files read into the wrong layer.
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 3; ++c) g.at(r, c) = kTwoZones[(r - 1) * 3 + c - 1] == X ? X : k + 0.5f;
    run.raster.object().WriteGrid(run.output_dir + files[k], g, true);
  }
  ScopedWorkingDir here(run.dir.Dir());  // the reader logs filled holes to modell.log
  for (const char* readgrids : {"1", "2"}) {
    SCOPED_TRACE(readgrids);
    InterceptionSection section;
    section.readgrids = readgrids;
    int error = -1;
    auto model = run.Make(section, error);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    for (int k = 0; k <= 2; ++k) {
      // Only readgrids 1 takes the files: layer 2 then starts at 2.5. With 2 the storage starts at
      // 0 although the files are there.
      EXPECT_EQ(model->storage[k][1][3], readgrids[0] == '1' ? k + 0.5f : 0);
      EXPECT_EQ(model->evaporation[k][1][3], 0) << "never read";
    }
    // The second pass builds its model on the same run and needs the entries and grid names
    // released first.
    model->FreeMemory();
  }
}

// One fixture per fatal path; after each, the object releases what it made.
TEST(InterceptionSection, FatalPathsWithTheirCodesAndMessages) {
  struct Case {
    const char* name;
    int code;
    const char* message;
    // Runs after the inputs are registered and before the model is built, so it can spoil either
    // the registry or the control file text.
    std::function<void(InterceptionRun&, InterceptionSection&)> setup;
  };
  // Fills the registry up to the last free_left entries. Two layers need nine grids, three for
  // each of layers 0 to 2, so 2 free entries let the set-up begin and then run out.
  auto fill_registry_from = [](InterceptionRun& run, int free_left) {
    while (run.raster.object().FreeGridIndex() < registry_size - free_left)
      run.raster.AddGrid("filler", 0);
  };
  const Case cases[] = {
      {"a missing line", err::control_file,
       "error in control file, Name des EIgrids fuer interception_model",
       [](InterceptionRun&, InterceptionSection& s) { s.line_count = 4; }},
      {"no statcode on a statistics line", err::control_file,
       "error in control file, Name des SIstatfiles fuer interception_model",
       [](InterceptionRun&, InterceptionSection& s) { s.storage_stat = "si.stat x"; }},
      {"evapotranspiration off", err::grid_missing, "pot_transpiration0 not found in memory",
       [](InterceptionRun& run, InterceptionSection&) { run.Remove("pot_transpiration0"); }},
      {"no incoming water", err::grid_missing,
       "Wether snowcover_outflow, precipitation or ungueltiger_Name",
       [](InterceptionRun& run, InterceptionSection&) { run.Remove("precipitation"); }},
      {"no free entry", err::registry_full, "no free grid left1000",
       [&](InterceptionRun& run, InterceptionSection&) { fill_registry_from(run, 0); }},
      {"registry full among the grids", err::registry_full, "no free grid in memory",
       [&](InterceptionRun& run, InterceptionSection&) { fill_registry_from(run, 2); }},
      {"a warm-start file missing", 21, "still error opening",
       [](InterceptionRun&, InterceptionSection& s) { s.readgrids = "1"; }},
      {"a statistics file that cannot be set up", 1, "no zone exists for (7)",
       [](InterceptionRun&, InterceptionSection& s) { s.statcode = "5001"; }},
  };
  // An empty wait lets the case with the missing warm-start file go through its repeated open
  // attempts without delay.
  const open_retry_wait before = SetOpenRetryWait([] {});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    InterceptionRun run(2, 3, kTwoZones, 2);
    run.AddInputs();
    InterceptionSection section;
    k.setup(run, section);
    // Taken after the setup, which itself adds or removes entries; only what the model takes may
    // count in the comparison at the end.
    const int first = run.raster.object().FreeGridIndex();
    int error = -1;
    std::unique_ptr<interzeptionsmodellklasse> model;
    // The statistics code doubles as the mark of this case, which needs its own settings and
    // therefore cannot go through run.Make.
    if (section.statcode == "5001") {  // an output list naming a zone that does not exist
      // Zone 7 does not occur in kTwoZones, whose codes are 1 and 2.
      int list[] = {1, 7};
      submodel_settings s = run.Settings();
      s.output_list_count = 1;
      s.output_list = list;
      const std::string control =
          run.dir.Write("run.ctl.$$$", "[interception_model]\n1\n1440\n" + section.Text());
      model = std::make_unique<interzeptionsmodellklasse>(error, run.capture.Diag(),
                                                          run.stats.data(), statfile_registry_count,
                                                          "interception_model", control, s, 1);
    } else {
      model = run.Make(section, error);
    }
    EXPECT_EQ(error, k.code);
    EXPECT_NE(run.capture.ConsoleText().find(k.message), std::string::npos)
        << run.capture.ConsoleText();
    // The constructor reports failure through error and does not throw, so a half-built object
    // exists here and has to give back what it had already registered.
    model->FreeMemory();
    EXPECT_EQ(run.raster.object().FreeGridIndex(), first) << "what was taken is released";
  }
  // The loop uses EXPECT checks only: an ASSERT would return from the test before this line and
  // leave the empty wait in place for later tests.
  SetOpenRetryWait(before);
}

}  // namespace
