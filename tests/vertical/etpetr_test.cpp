// Evapotranspiration model: kernels of the set-up, the section with every fatal path, the
// registry and statistics layout, the lake section, the snow evaporation and the books of
// the actual evapotranspiration.
#include "vertical/etpetr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "tests/vertical/etpetr_fixture.h"

namespace {

// Zone codes 1 and 2 and one cell outside the model area (row 2, column 1).
const std::vector<float> kTwoZones = {1, 1, 2, TinyRaster::nodata, 2, 2};

// -- kernels --

TEST(EtpKernel, SunshineThresholdTable) {
  // The threshold is compared only when found is true, so the 0 in the last three rows is a filler
  // and not an expected result.
  struct Case {
    const char* name;
    float cs[4];
    bool found;
    float threshold;
  };
  const Case cases[] = {
      // Extremum of 0.072 - 0.808 t + 1.749 t^2 - 0.239 t^3: 3 c3 t^2 + 2 c2 t + c1 = 0.
      {"cubic minimum", {0.072f, -0.808f, 1.749f, -0.239f}, true, 0.2431f},
      {"line through 0", {0, 1, 0, 0}, true, 0},
      {"line root at 0.4", {-0.2f, 0.5f, 0, 0}, true, 0.4f},
      {"quadratic t^2 - 0.25", {-0.25f, 0, 1, 0}, true, 0.5f},
      {"constant only", {0.5f, 0, 0, 0}, false, 0},
      {"cubic without extremum", {0, 1, 0, 1}, false, 0},
      {"line root outside 0..1", {2, 1, 0, 0}, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The start value lies outside 0..1, so a call that reports success without writing t fails
    // even where the expected threshold is 0.
    float t = -1;
    EXPECT_EQ(SunshineThreshold(k.cs, t), k.found);
    if (k.found) {
      EXPECT_NEAR(t, k.threshold, 1e-3f);
    }
  }
}

// p and q belong to the normalised form x^2 + p x + q. The table fixes the order of the results
// (smaller root first), a count of 1 with both outputs equal for a double root, and a count of 0
// with both outputs set to 0 when there is no real root.
TEST(EtpKernel, SolveQuadraticGivesTheRealRoots) {
  struct Case {
    const char* name;
    float p, q;
    int count;
    float x1, x2;
  };
  const Case cases[] = {
      {"x^2 - 3x + 2", -3, 2, 2, 1, 2},
      {"x^2 + 2x + 1", 2, 1, 1, -1, -1},
      {"x^2 + 1", 0, 1, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Starting from 9 shows that the outputs are really written to 0 when there is no real root.
    float x1 = 9, x2 = 9;
    EXPECT_EQ(verdunstungsmodellklasse::SolveQuadratic(x1, x2, k.p, k.q), k.count);
    EXPECT_FLOAT_EQ(x1, k.x1);
    EXPECT_FLOAT_EQ(x2, k.x2);
  }
}

// -- section --

TEST(EtpSection, EveryMethodConstructsWithItsTagInTheHeaders) {
  // Indexed by the method number. Entry 0 only pads the array so that tags[1] belongs to method 1.
  const char* tags[] = {"", "(Penman/Monteith)_", "(HAMON)_", "(WENDLING)_", "(HAUDE)_"};
  for (int method = 1; method <= 4; ++method) {
    SCOPED_TRACE(tags[method]);
    EtpRun run(2, 3, kTwoZones);
    run.AddInputs(method);
    EtpSection section;
    section.method = std::to_string(method);
    // Make has to overwrite the -1, so an error code it forgot to set cannot pass as success.
    int error = -1;
    auto model = run.Make(section, error);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    EXPECT_EQ(model->method, method);
    EXPECT_EQ(model->control_file, nullptr);
    // The header is read before any step has run, so the set-up itself must have written it to the
    // statistics file.
    const std::string header = run.ReadOutput("etp.stat");
    EXPECT_NE(header.find(std::string("pot_transpiration0") + tags[method] +
                          "_submodel:evapotranspiration"),
              std::string::npos)
        << header;
    model->FreeMemory();
  }
}

TEST(EtpSection, ReadsEveryLineIntoItsField) {
  EtpRun run(2, 3, kTwoZones);
  run.AddInputs(1);
  EtpSection section;
  section.pec = "1 2 3 4 5 6\n7 8 9 10 11 12";  // twelve numbers may span lines
  section.transmissivity = "0.65";              // a missing value stays 0
  int error = -1;
  auto model = run.Make(section, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  EXPECT_EQ(model->PEC[1], 1);
  EXPECT_EQ(model->PEC[12], 12);
  // The array has 14 entries so that the month before January and the month after December can be
  // read without wrapping the index: entry 0 repeats entry 12 and entry 13 repeats entry 1.
  EXPECT_EQ(model->PEC[0], 12) << "December before January";
  EXPECT_EQ(model->PEC[13], 1) << "January after December";
  EXPECT_FLOAT_EQ(model->fh[0], 0.2f);
  EXPECT_FLOAT_EQ(model->fh[4], 0.29f);
  EXPECT_FLOAT_EQ(model->fk, 1.0f);
  EXPECT_FLOAT_EQ(model->radiation_coefficients[3], 0.27f);
  EXPECT_FLOAT_EQ(model->CS[1], -0.808f);
  // Derived from the CS line and not read from the section: the default coefficients give the
  // extremum at 0.243 that the kernel table works out.
  EXPECT_NEAR(model->ssd_threshold, 0.243f, 1e-3f);
  EXPECT_FLOAT_EQ(model->transmissivity_mean, 0.65f);
  EXPECT_EQ(model->transmissivity_amplitude, 0);
  EXPECT_EQ(model->amplitude_scale_height, 1000);
  // Entry 0 equals entry 12 here as well, the same wrap-around as for PEC.
  EXPECT_EQ(model->temperature_amplitude[0], 3);
  EXPECT_EQ(model->temperature_amplitude[6], 9);
  EXPECT_EQ(model->temperature_amplitude[12], 3);
  EXPECT_EQ(model->temperature_amplitude[13], 4);
  EXPECT_FLOAT_EQ(model->amplitude_fraction_day, 0.6f);
  EXPECT_FLOAT_EQ(model->amplitude_fraction_night, 0.4f);
  EXPECT_FLOAT_EQ(model->annual_variability, 0.1f);
  // Compared for equality and not masked, so a flag for an input that was not registered would
  // fail the test too.
  EXPECT_EQ(model->input_flags,
            verdunstungsmodellklasse::has_radiation | verdunstungsmodellklasse::has_humidity);
  EXPECT_EQ(model->use_net_radiation, 0);
  // Pointer comparison: the model must link the registered grid itself. A private copy would not
  // see the values written to the grid in later steps.
  EXPECT_EQ(model->radiation, run.Grid("global_radiation"));
  EXPECT_EQ(model->temperature_night, run.Grid("temperature_night")) << "daily step";
  // The constant is scaled by the hours in a step: 1440 minutes are 24 hours, which gives
  // 1.3608e-6.
  EXPECT_DOUBLE_EQ(model->sigma_step, 1440 / 60.0 * 5.67e-8);
  model->FreeMemory();
}

TEST(EtpSection, ThreeLayersRegisterTriplesThenSingleGridsWithLayerNames) {
  const float nodata = -1;
  EtpRun run(2, 3, {1, 1, 2, nodata, 2, 2}, 3, nodata);
  run.AddInputs(1);
  // The directory has a dot in its name on purpose. The layer tag must go before the extension of
  // the file name only: "out.d/etp" has none and becomes "out.d/etp_Layer_1", while a search for
  // the dot over the whole path would split the directory name.
  std::filesystem::create_directory(run.output_dir + "out.d");
  EtpSection section;
  section.etp_stat = "out.d/etp";
  section.eip_stat = "out.d/eip.stat";
  // Expected positions are counted from here, so they do not depend on how many input grids the
  // fixture registers.
  const int first = run.raster.object().FreeGridIndex();
  int error = -1;
  auto model = run.Make(section, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();

  const memory_grid* reg = run.raster.registry();
  int i = first;
  // Layer 0 is the cell total and comes before the three real layers, which makes four triples or
  // 12 entries. The potential transpiration opens its triple, so layer 2 is expected at first + 6.
  // The order of the grids within a triple is part of what is checked.
  for (int k = 0; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const std::string layer = std::to_string(k);
    EXPECT_EQ(reg[i++].identifier, "pot_transpiration" + layer);
    EXPECT_EQ(reg[i++].identifier, "real_transpiration" + layer);
    EXPECT_EQ(reg[i++].identifier, "potential_InterceptionEvap" + layer);
    EXPECT_EQ(model->etp_index[k], first + 3 * k);
  }
  // The five single grids must follow directly after the last triple, at first + 12 to first + 16.
  for (const char* id : {"potential_evaporation", "real_evaporation", "snow_evaporation",
                         "AspectCorrectedGlobalRadiation", "SSDTemp"})
    EXPECT_EQ(reg[i++].identifier, id);

  // Layer 0 keeps the grid name from the section unchanged; higher layers get _Layer_ and their
  // number before the extension.
  EXPECT_EQ(reg[model->etp_index[0]].file_name, "etp.grd");
  EXPECT_EQ(reg[model->etp_index[3]].file_name, "etp_Layer_3.grd");
  EXPECT_EQ(reg[model->eip_index[2]].file_name, "eip_Layer_2.grd");
  EXPECT_EQ(reg[model->etr_index[1]].file_name, "etr_Layer_1.grd");
  EXPECT_EQ(reg[model->radiation_index].file_name, "correctedradiation");
  EXPECT_FALSE(run.ReadOutput("out.d/etp_Layer_1").empty()) << "no '.': the tag is appended";
  EXPECT_FALSE(run.ReadOutput("out.d/eip_Layer_3.stat").empty());
  // The statistics of layer 0 carry the name of the overall sum instead of real_transpiration0,
  // while layer 2 below uses its plain grid name.
  EXPECT_NE(run.ReadOutput("etr.stat")
                .find("total_Evapotranspiration_as_sum_of_ETR1..n_EI1..n_EVAR_and_EVRS__submodel:"),
            std::string::npos);
  EXPECT_NE(run.ReadOutput("etr_Layer_2.stat").find("real_transpiration2_submodel:"),
            std::string::npos);
  EXPECT_NE(run.ReadOutput("evap.stat").find("potential_evaporation_submodel:\n"),
            std::string::npos);
  EXPECT_NE(run.ReadOutput("rgex.stat")
                .find("nach_Exposition_korrigierte_Globalstrahlung__submodel:evapotranspiration"),
            std::string::npos);

  // Owned grids: 0 inside, nodata outside; the sunshine book starts at 0.5.
  for (float** g : {model->pot_transpiration[2], model->real_evaporation, model->snow_evaporation,
                    model->corrected_radiation}) {
    // Grids are indexed from 1, so [2][1] is the fourth zone code in the list, the cell outside
    // the model area.
    EXPECT_EQ(g[1][1], 0);
    EXPECT_EQ(g[2][1], nodata);
  }
  EXPECT_EQ(model->ssd_temp[2][3], 0.5f);
  EXPECT_EQ(model->ssd_temp[2][1], nodata);
  // Layer 0 links the grid without a number in its name, and layer 3 the one ending in 3. Both are
  // links to the fixture's grids, not copies.
  EXPECT_EQ(model->landuse[0], run.Grid("landuse"));
  EXPECT_EQ(model->roughness_length[3], run.Grid("RoughnessLength3"));

  model->FreeMemory();
  // Registry entries are given back by FreeMemory, so the lowest free index has to be where it was
  // before the model was made.
  EXPECT_EQ(run.raster.object().FreeGridIndex(), first) << "every entry released";
}

// One fixture per fatal path of the set-up and of the lake section.
TEST(EtpSection, FatalPathsWithTheirCodesAndMessages) {
  // The defaults describe a set-up that works: one layer, daily steps, the inputs of method 1 and
  // an unchanged section. A row names only what it breaks, so the expected code can be traced to
  // that one change.
  struct Case {
    const char* name;
    int layers = 1;
    int interval = 1440;
    int inputs = 1;  // method whose inputs are registered
    std::function<void(EtpSection&)> section = [](EtpSection&) {};
    std::function<void(EtpRun&)> prepare = [](EtpRun&) {};
    std::string lake_section = "";  // when set, ReadLakeModel runs after the construction
    int code = 0;
    std::string message = "";
  };
  // Builds a section editor for a method number. The pointer is captured by value and points to a
  // string literal, so it stays valid after this call returns.
  auto method = [](const char* m) { return [m](EtpSection& s) { s.method = m; }; };
  // The values after the section name are, in order, flow control, initialisation method, open
  // water albedo and open water roughness length.
  const std::string lakes_on = "[lake_model]\n1\n1\n0.08\n0.001\n";
  // Where an input breaks two rules, the row also fixes the order of the checks. The coefficients
  // 0.04 + 0.3 + 0.3 + 0.3 sum to 0.94, yet the error expected is the one for the diffuse share.
  // In the rows with eleven values the text after the numbers stands where the twelfth number
  // should be, so reading stops there with code 45.
  const std::vector<Case> cases = {
      {.name = "HAMON with two layers",
       .layers = 2,
       .inputs = 2,
       .section = method("2"),
       .code = 44,
       .message = "for unlayered Vegetation. Actual parameters: method: 2, number of layers: 2"},
      {.name = "WENDLING with hourly steps",
       .interval = 60,
       .inputs = 3,
       .section = method("3"),
       .code = 44,
       .message = "The actual time step is less than 1440 min.\nactual parameters: method: 3, "
                  "timestep: 60 minutes"},
      {.name = "eleven PEC values",
       .section = [](EtpSection& s) { s.pec = "1 1 1 1 1 1 1 1 1 1 1   PEC factors"; },
       .code = 45,
       .message = "values for the PEC-parameter for \nHAMON-evaporation"},
      {.name = "eleven fh values",
       .section = [](EtpSection& s) { s.fh = "0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 fh"; },
       .code = 45,
       .message = "values for the fh-parameter for \nHAUDE-evaporation"},
      {.name = "amplitude fraction 1.2",
       .section = [](EtpSection& s) { s.fractions = "1.2 0.1"; },
       .code = 10,
       .message = "between 0..1\nread: amplitude_fraction_day: 1.2"},
      {.name = "diffuse share 0.04 is too small before the sum is looked at",
       .section = [](EtpSection& s) { s.radiation_coefficients = "0.04 0.3 0.3 0.3"; },
       .code = 10,
       .message = "fraction of diffuse radiation is too small: 0.04 (should be 0.05 ... 0.5)"},
      {.name = "coefficients summing to 1.1",
       .section = [](EtpSection& s) { s.radiation_coefficients = "0.2 0.3 0.3 0.3"; },
       .code = 10,
       .message = "ihrer Summe 1 ergeben\n derzeitige Summe: 0.2 + 0.3 + 0.3 + 0.3 = 1.1"},
      {.name = "sunshine without a relationship",
       .section = [](EtpSection& s) { s.cs = "0.5 0 0 0"; },
       .code = 10,
       .message = "There must be at minimum a linear relationship"},
      {.name = "sunshine cubic without a root in 0..1",
       .section = [](EtpSection& s) { s.cs = "0 1 0 1"; },
       .code = 10,
       .message = "No null point (root) was found between 0 and 1!\nCS[0]=0, CS[1]=1"},
      {.name = "one value on the last line",
       .section = [](EtpSection& s) { s.fractions = "0.6"; },
       .code = 10,
       .message = "error reading fraction for temperature amplitude for day/night\nor the"},
      {.name = "neither radiation nor sunshine",
       .prepare = [](EtpRun& r) { r.Remove("global_radiation"); },
       .code = 46,
       .message = "erlative sunshine duration (SSD, in 1/1)  or global radiation"},
      {.name = "Penman-Monteith without humidity and vapour pressure",
       .prepare = [](EtpRun& r) { r.Remove("air_humidity"); },
       .code = 46,
       .message = "vapor pressure (e, in mbar) or relative air humidity (RLF, in 1/1)."},
      {.name = "a method outside 1..4",
       .section = method("5"),
       .code = 46,
       .message = "Evapotranspiration requires at least one of the following entities\nerl"},
      {.name = "section cut after the ETP grid name",
       .section = [](EtpSection& s) { s.line_count = 5; },
       .code = 17,
       .message = "error in control file, Writegrid ETP for evapotranspirationnot found!"},
      {.name = "Penman-Monteith without wind",
       .prepare = [](EtpRun& r) { r.Remove("wind_speed"); },
       .code = 33,
       .message = "wind_speed not found in memory"},
      {.name = "lakes on without a ponding grid",
       .prepare = [](EtpRun& r) { r.raster.AddGrid("lake_codes", 1); },
       .lake_section = lakes_on,
       .code = 28,
       .message = "LAKE-grid was found, but no POND-Grid. For using lakes,"},
      {.name = "lake initialisation method 3",
       .prepare =
           [](EtpRun& r) {
             // The lake grid has to exist, because ReadLakeModel switches lakes off when it finds
             // none. The ponding grid is added too, so that the initialisation method 3 is the
             // only thing wrong.
             r.raster.AddGrid("lake_codes", 1);
             r.raster.AddGrid("ponding_storage_top", 1);
           },
       .lake_section = "[lake_model]\n1\n3\n0.08\n0.001\n",
       .code = 211,
       .message = "Error in initialization method for [lake_model].\nAllowed values are 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EtpRun run(2, 3, kTwoZones, k.layers);
    run.interval = k.interval;
    run.AddInputs(k.inputs);
    // Must come after AddInputs, since several rows remove a grid that it registered, and before
    // Make, which looks the grids up.
    k.prepare(run);
    EtpSection section;
    k.section(section);
    int error = -1;
    auto model = run.Make(section, error, "1", k.lake_section);
    // There are two ways to fail. An error in the set-up comes back through error with its text on
    // the captured console, whereas ReadLakeModel is called directly and its fatal exit is caught
    // by ExpectFatal. For the lake rows the construction itself must succeed first.
    if (!k.lake_section.empty()) {
      ASSERT_EQ(error, 0) << run.capture.ConsoleText();
      ExpectFatal(k.code, k.message, [&] { model->ReadLakeModel("[lake_model]"); });
      // The pointer must be cleared on the fatal path too, not only after a section that was read
      // to its end.
      EXPECT_EQ(model->control_file, nullptr);
    } else {
      EXPECT_EQ(error, k.code);
      EXPECT_NE(run.capture.ConsoleText().find(k.message), std::string::npos)
          << run.capture.ConsoleText();
    }
    // Runs after failed set-ups as well, so FreeMemory has to cope with an object that was only
    // partly built.
    model->FreeMemory();
  }
}

// The registry fills up at each of the three grids of a layer and at the single grids;
// the object keeps what it made, and FreeMemory gives back exactly the entries it took.
TEST(EtpSection, FullRegistryAtEveryStageThenFreeMemory) {
  // first_free is the lowest index left free, and taken_by_model is the number of entries the
  // model can still get before it fails. With 994 there are six left, just enough for the triples
  // of layers 0 and 1, so the seventh request, the potential soil evaporation, is the one that
  // fails.
  struct Case {
    const char* name;
    int first_free;
    int taken_by_model;
    std::string message;
  };
  const Case cases[] = {
      {"no entry for the potential transpiration", 1000, 0, "no free grid left1000"},
      {"no entry for the actual transpiration", 999, 1, "no free grid left of 1000!\n"},
      {"no entry for the interception evaporation", 998, 2, "no free ghrid left of 1000!\n"},
      {"no entry for the potential soil evaporation", 994, 6,
       "no free grid in memory,(max. 1000)!"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EtpRun run(2, 3, kTwoZones);
    run.AddInputs(1);
    memory_grid* reg = run.raster.registry();
    // Fills the registry from the first free index up to the one before k.first_free. With 1000
    // nothing is left, and the counting loops below run over an empty range.
    for (int i = run.raster.object().FreeGridIndex(); i < k.first_free; ++i)
      reg[i].identifier = "taken";
    int error = -1;
    auto model = run.Make(EtpSection{}, error);
    EXPECT_EQ(error, 12);
    EXPECT_NE(run.capture.ConsoleText().find(k.message), std::string::npos);
    int taken = 0;
    // Counts only above the filled part, so the entries found in use can only be those the model
    // took.
    for (int i = k.first_free; i < registry_size; ++i) taken += reg[i].InUse() ? 1 : 0;
    EXPECT_EQ(taken, k.taken_by_model);
    model->FreeMemory();
    for (int i = k.first_free; i < registry_size; ++i) EXPECT_FALSE(reg[i].InUse()) << i;
    EXPECT_EQ(reg[k.first_free - 1].identifier, "taken") << "entries of others stay";
    // The grid pointer must be null after the release, also in the first row, where the model got
    // no entry at all.
    EXPECT_EQ(model->pot_transpiration[0], nullptr);
  }
}

// A foreign entry in between makes the model's entries non-contiguous: they start at first and
// first + 2. FreeMemory therefore has to release by the indices it stored; clearing a block that
// starts at first would wipe out the foreign entry.
TEST(EtpSection, TakenEntriesAreSkipped) {
  EtpRun run(2, 3, kTwoZones);
  run.AddInputs(1);
  memory_grid* reg = run.raster.registry();
  const int first = run.raster.object().FreeGridIndex();
  reg[first + 1].identifier = "someone_else";
  int error = -1;
  auto model = run.Make(EtpSection{}, error);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(reg[first].identifier, "pot_transpiration0");
  EXPECT_EQ(reg[first + 1].identifier, "someone_else");
  EXPECT_EQ(reg[first + 2].identifier, "real_transpiration0");
  model->FreeMemory();
  EXPECT_EQ(reg[first + 1].identifier, "someone_else");
  EXPECT_FALSE(reg[first].InUse());
}

TEST(EtpSection, SwitchedOffReadsOnlyTheLakeSection) {
  const std::string lake = "[lake_model]\n1\n2\n0.08\n0.001\n";
  {
    SCOPED_TRACE("with a lake grid");
    EtpRun run(2, 3, kTwoZones);
    run.raster.AddGrid("lake_codes", 1);
    run.raster.AddGrid("ponding_storage", 3);
    const int first = run.raster.object().FreeGridIndex();
    int error = -1;
    // The "0" switches the model off. The lake section still follows in the control file, because
    // the lake settings are read even then.
    auto model = run.Make(EtpSection{}, error, "0", lake);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(run.raster.object().FreeGridIndex(), first) << "nothing registered";
    model->SetSnowStorageSolid(run.Grid("ponding_storage"));
    EXPECT_EQ(model->snow_storage_solid, nullptr) << "links are ignored when off";
    model->ReadLakeModel("[lake_model]");
    EXPECT_EQ(model->lake_flow_control, 1);
    EXPECT_EQ(model->lake_init_method, 2);
    EXPECT_FLOAT_EQ(model->Albedo_OpenWater, 0.08f);
    EXPECT_FLOAT_EQ(model->z0_OpenWater, 0.001f);
    EXPECT_EQ(model->ponding, run.Grid("ponding_storage"));
    EXPECT_EQ(model->control_file, nullptr);
    // With the model off no snow grid is linked and no grid of its own is registered, so the call
    // must return before it uses them.
    model->SnowEvaporation(0, 1, 1, 2001);
    model->FreeMemory();
  }
  {
    SCOPED_TRACE("without a lake grid");
    EtpRun run(2, 3, kTwoZones);
    int error = -1;
    auto model = run.Make(EtpSection{}, error, "0", "");
    model->ReadLakeModel("[lake_model]");  // the section need not exist
    EXPECT_NE(run.capture.ConsoleText().find("no LAKE-grid was found in evapotranspiration"
                                             "\nLake modelling is switched off for "
                                             "evapotranspiration.\n"),
              std::string::npos);
    EXPECT_EQ(model->lake_codes, nullptr);
    model->FreeMemory();
  }
}

// -- step: snow evaporation --

// Two vegetation layers on a 2 x 4 raster; one cell lies outside, one in region 1.
class EtpTwoLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    run.AddInputs(1);
    run.raster.AddGrid("MPIRegions", 0);
    run.raster.AddGrid("snowstorage_solid", 0);
    // Cell (2,4) belongs to zone 1 but to another region. The tests use it to show that the model
    // skips cells outside region 0 in the steps and in the zone means.
    run.Grid("MPIRegions")[2][4] = 1;
    int error = -1;
    model = run.Make(EtpSection{}, error);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    snow = run.Grid("snowstorage_solid");
    // The snow storage is linked by this call. The model then works on the fixture's grid
    // directly, which is why the tests read the remaining snow from the same pointer.
    model->SetSnowStorageSolid(snow);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped at a failed assertion, so model may still
    // be null here.
    if (model) model->FreeMemory();
  }

  // Declared before model, so it is destroyed after it: the model works on the registry and grids
  // held by run. By rows the zones are 1 1 2 2 and 2 outside 1 1.
  EtpRun run{2, 4, {1, 1, 2, 2, 2, TinyRaster::nodata, 1, 1}, 2};
  std::unique_ptr<verdunstungsmodellklasse> model;
  float** snow = nullptr;
};

TEST_F(EtpTwoLayers, SnowEvaporatesAgainstTheLayersAndTheSoil) {
  // Holds the state of one cell before the call and the state expected after it. real2 is the
  // actual transpiration of layer 2, set to 9 before the call: it must become 0 where snow
  // evaporates and the layer is absent, and stay 9 elsewhere.
  struct Case {
    const char* name;
    int r, c;
    bool layer2;
    float snow, pot1, pot2, pe;  // before
    float evaporated, snow_left, pot1_left, pot2_left, pe_left;
    float real2;  // preset 9
  };
  const float none = run.nodata;
  // Snow is used up against layer 1, then layer 2, then the soil. In the third row 3 mm meet 2 +
  // 0.5 + 0.75 mm: the layers take 2.5 mm, the soil gets the last 0.5 mm and 0.25 mm of its
  // potential remains. In the second row the 1 mm is gone within layer 1, so the soil potential
  // stays at 0.5.
  const Case cases[] = {
      {"3 mm of snow against 2 + 0.5 mm", 1, 1, false, 3, 2, 0, 0.5f, 2.5f, 0.5f, 0, 0, 0, 0},
      {"1 mm of snow against 2 + 0.5 mm", 1, 2, false, 1, 2, 0, 0.5f, 1, 0, 1, 0, 0.5f, 0},
      {"both layers present", 1, 3, true, 3, 2, 0.5f, 0.75f, 3, 0, 0, 0, 0.25f, 9},
      {"no snow", 1, 4, false, 0, 2, 0, 0.5f, 0, 0, 2, 0, 0.5f, 9},
      {"outside the zones", 2, 2, false, 3, 2, 0, 0.5f, none, 3, 2, 0, 0.5f, 9},
      {"another region", 2, 4, false, 3, 2, 0, 0.5f, none, 3, 2, 0, 0.5f, 9},
  };
  for (const Case& k : cases) {
    // A layer counts as absent where its land use grid holds nodata.
    run.Grid("landuse2")[k.r][k.c] = k.layer2 ? 1 : none;
    snow[k.r][k.c] = k.snow;
    model->pot_transpiration[1][k.r][k.c] = k.pot1;
    model->pot_transpiration[2][k.r][k.c] = k.pot2;
    model->potential_evaporation[k.r][k.c] = k.pe;
    model->real_transpiration[2][k.r][k.c] = 9;
    model->pot_transpiration[0][k.r][k.c] = 7;
    // Preset to nodata to tell two cases apart: a skipped cell keeps it, while a snow-free cell
    // inside the zones has to be written to 0.
    model->snow_evaporation[k.r][k.c] = none;
  }
  // One call handles all the cells, so the rows must use different cells. The arguments are hour,
  // day, month and year.
  model->SnowEvaporation(6, 29, 2, 2004);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FLOAT_EQ(model->snow_evaporation[k.r][k.c], k.evaporated);
    EXPECT_FLOAT_EQ(snow[k.r][k.c], k.snow_left);
    EXPECT_FLOAT_EQ(model->pot_transpiration[1][k.r][k.c], k.pot1_left);
    EXPECT_FLOAT_EQ(model->pot_transpiration[2][k.r][k.c], k.pot2_left);
    EXPECT_FLOAT_EQ(model->potential_evaporation[k.r][k.c], k.pe_left);
    EXPECT_EQ(model->real_transpiration[2][k.r][k.c], k.real2);
    EXPECT_EQ(model->pot_transpiration[0][k.r][k.c], 7) << "the cell total is left";
  }
  // Statistics rows may still sit in a buffer, so they are flushed before the file is read.
  model->FlushBuffers();
  // Zone 1: cells (1,1), (1,2), (2,3) of region 0: (2.5 + 1 + 0) / 3.
  const auto rows = StatisticRows(run.ReadOutput("snowev.stat"));
  ASSERT_EQ(rows.size(), 1u);
  // In a row, column 0 is the year, column 3 the hour, and the zone means start at column 4. Cell
  // (2,4) lies in zone 1 but does not enter the mean; with it the divisor would be 4.
  EXPECT_EQ(rows[0][0], 2004);
  EXPECT_EQ(rows[0][3], 6);
  EXPECT_NEAR(rows[0][4], 3.5 / 3, 1e-5);
  EXPECT_NEAR(rows[0][5], 1.0, 1e-5) << "zone 2: (3 + 0 + 0) / 3";
}

// Over random steps the snow lost, the snow evaporation and the potentials given up agree.
TEST(EtpSnowBalance, SnowLostEqualsEvaporationEqualsPotentialsGivenUp) {
  const float nodata = -99;
  EtpRun run(3, 4, {1, 1, 2, nodata, 3, 3, 2, 2, 1, nodata, 3, 1}, 3, nodata);
  run.AddInputs(1);
  run.raster.AddGrid("snowstorage_solid", 0);
  int error = -1;
  auto model = run.Make(EtpSection{}, error);
  ASSERT_EQ(error, 0);
  float** snow = run.Grid("snowstorage_solid");
  model->SetSnowStorageSolid(snow);
  // The fixed seed gives the same sequence in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> amount(0, 3);
  double total_lost = 0, total_evaporated = 0;
  for (int step = 0; step < 40; ++step) {
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        // Layer 2 is missing in column 2 at every third step and layer 3 everywhere at every
        // second one, so the balance is also tested with gaps between the layers and with both
        // upper layers gone.
        run.Grid("landuse2")[r][c] = step % 3 == 0 && c == 2 ? nodata : 1;
        run.Grid("landuse3")[r][c] = step % 2 == 0 ? nodata : 1;
        for (int k = 1; k <= 3; ++k) model->pot_transpiration[k][r][c] = amount(random);
        model->potential_evaporation[r][c] = amount(random);
        // New snow of up to 6 mm comes only every fifth step. In between the storage runs down, so
        // steps limited by the demand and steps limited by the snow both occur.
        if (step % 5 == 0) snow[r][c] = 2 * amount(random);
      }
    }
    // SnowEvaporation changes the snow and the potentials in place, so their values have to be
    // saved before the call.
    std::vector<float> before_snow, before_demand;
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        float demand = model->potential_evaporation[r][c];
        for (int k = 1; k <= 3; ++k) demand += model->pot_transpiration[k][r][c];
        before_snow.push_back(snow[r][c]);
        before_demand.push_back(demand);
      }
    }
    // Steps 0 to 23 fall on 28 February and steps 24 to 39 on the 29th, hours 0 to 15.
    model->SnowEvaporation(step % 24, 28 + step / 24, 2, 2000);  // into the leap day
    int i = 0;
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c, ++i) {
        // The saved vectors include cells outside the zones. Since i is advanced in the loop
        // header, this continue keeps it in step with the cell.
        if (run.raster.zone_grid()[r][c] == nodata) continue;
        float demand = model->potential_evaporation[r][c];
        for (int k = 1; k <= 3; ++k) demand += model->pot_transpiration[k][r][c];
        const float lost = before_snow[i] - snow[r][c];
        const float given_up = before_demand[i] - demand;
        const float evaporated = model->snow_evaporation[r][c];
        // Allows a few rounding steps of float, scaled to the largest amounts involved: 12 is the
        // highest possible demand, four potentials of at most 3 mm. With 6 mm of snow the
        // tolerance is about 1.7e-5 mm.
        const float tolerance = 8 * std::numeric_limits<float>::epsilon() * (before_snow[i] + 12);
        EXPECT_NEAR(lost, evaporated, tolerance);
        EXPECT_NEAR(given_up, evaporated, tolerance);
        EXPECT_GE(snow[r][c], 0);
        total_lost += lost;
        total_evaporated += evaporated;
      }
    }
  }
  // Without this check the balance would also hold if nothing ever evaporated.
  EXPECT_GT(total_evaporated, 10) << "the fixture did evaporate snow";
  EXPECT_NEAR(total_lost, total_evaporated, 1e-3);
  model->FreeMemory();
}

// -- step: books of the actual evapotranspiration --

TEST_F(EtpTwoLayers, LayerZeroCompletesWithInterceptionAndSnowEvaporation) {
  auto soil_step = [&](float transpiration, float evaporation) {
    // What the soil model leaves: per layer, its total in layer 0, and the soil evaporation.
    for (int r = 1; r <= 2; ++r) {
      for (int c = 1; c <= 4; ++c) {
        model->real_transpiration[1][r][c] = transpiration;
        model->real_transpiration[2][r][c] = 2 * transpiration;
        // Layer 0 is the sum of 1 and 2 times the transpiration plus the soil evaporation, for
        // example 3.5 mm for the values 1 and 0.5.
        model->real_transpiration[0][r][c] = 3 * transpiration + evaporation;
        model->real_evaporation[r][c] = evaporation;
        model->snow_evaporation[r][c] = 0.25f * c;
      }
    }
  };
  run.Grid("landuse2")[1][2] = run.nodata;
  // The order matters: the soil model's results are written between Begin and End, and End then
  // adds interception and snow evaporation to the total in layer 0.
  model->BeginRealEvapotranspiration(0, 1, 3, 2001);
  soil_step(1, 0.5f);
  model->EndRealEvapotranspiration(0, 1, 3, 2001);
  EXPECT_FLOAT_EQ(model->real_transpiration[0][1][3], 3.5f + 0.75f) << "soil + snow";
  // Its snow evaporation would be 1 mm, so a value of 4.5 would mean that End also worked on the
  // foreign region.
  EXPECT_EQ(model->real_transpiration[0][2][4], 3.5f) << "another region is left";

  // The interception model registers its grid after the first step.
  run.raster.AddGrid("interception_evaporation0", 0.4f);
  // The interception grid did not exist in the first step, so the model has to look for it again
  // and not settle for the earlier miss.
  model->BeginRealEvapotranspiration(1, 1, 3, 2001);
  soil_step(2, 0.1f);
  model->EndRealEvapotranspiration(1, 1, 3, 2001);
  EXPECT_EQ(model->interception_found, 1);
  // The soil model leaves 3 * 2 + 0.1 = 6.1 mm, interception adds 0.4 mm and the snow in column 1
  // adds 0.25 mm, which gives 6.75 mm.
  EXPECT_FLOAT_EQ(model->real_transpiration[0][1][1], 6.1f + 0.4f + 0.25f);
  EXPECT_FLOAT_EQ(model->real_transpiration[0][2][3], 6.1f + 0.4f + 0.75f);

  // Statistics rows: the zone means of the grids at each step.
  model->FlushBuffers();
  const auto total = StatisticRows(run.ReadOutput("etr.stat"));
  const auto layer2 = StatisticRows(run.ReadOutput("etr_Layer_2.stat"));
  const auto soil = StatisticRows(run.ReadOutput("evapr.stat"));
  ASSERT_EQ(total.size(), 2u);
  ASSERT_EQ(layer2.size(), 2u);
  // Zone 1 holds (1,1), (1,2), (2,3); zone 2 holds (1,3), (1,4), (2,1).
  EXPECT_NEAR(total[0][4], 3.5 + (0.25 + 0.5 + 0.75) / 3, 1e-5);
  EXPECT_NEAR(total[1][5], 6.1 + 0.4 + (0.75 + 1.0 + 0.25) / 3, 1e-5);
  // Layer 2 holds 2 * 2 = 4 mm except in cell (1,2), where it is absent. That cell adds 0 but
  // still counts in the divisor, so the mean is 8 / 3 and not 4.
  EXPECT_NEAR(layer2[1][4], (4 + 0 + 4) / 3.0, 1e-5) << "absent layer counted as 0";
  EXPECT_NEAR(soil[1][5], 0.1, 1e-5);
}

TEST_F(EtpTwoLayers, SimpleActualEvapotranspirationWithdrawsFromTheStorages) {
  run.raster.AddGrid("soil_storage", 0);
  run.raster.AddGrid("available_soil_moisture", 100);
  run.raster.AddGrid("lake_codes", 0);
  run.raster.AddGrid("ponding_storage", 0);
  run.Grid("lake_codes")[1][4] = 1;
  run.Grid("ponding_storage")[1][4] = 0.5f;
  // Has to follow the AddGrid calls above, because it links grids that must already be registered.
  model->BindSoilStorage();
  std::string control = run.dir.Path("run.ctl.$$$");
  {
    // Opened for appending, so the evapotranspiration section already in the control file is kept
    // and the lake section is added after it.
    std::FILE* f = std::fopen(control.c_str(), "a");
    std::fputs("[lake_model]\n1\n1\n0.08\n0.001\n", f);
    // Closing writes the buffered text to disk; ReadLakeModel opens the file on its own and would
    // otherwise miss the section.
    std::fclose(f);
  }
  model->ReadLakeModel("[lake_model]");

  struct Case {
    const char* name;
    int r, c;
    float storage, available;
    float expect_layer1, expect_soil;  // demand: layers 1 + 0.5 mm, soil 0.5 mm
  };
  // At 30 of 100 mm the filling is 0.3, half of the 0.6 limit, so layer 1 gets 0.5 mm and the soil
  // 0.25 mm. With 0.3 of 1 mm the demand is halved as well, but layer 1 comes first and uses up
  // all 0.3 mm, leaving nothing for the soil. The lake cell has the full demand of 2 mm against
  // 0.5 mm of ponding water.
  const Case cases[] = {
      {"storage above 60 %", 1, 1, 70, 100, 1, 0.5f},
      {"storage at 30 %: half the demand", 1, 2, 30, 100, 0.5f, 0.25f},
      {"storage smaller than the halved demand", 1, 3, 0.3f, 1, 0.3f, 0},
      {"no available moisture: the full demand", 2, 1, 0.4f, 0, 0.4f, 0},
      {"lake cell: at most its ponding water", 1, 4, 50, 100, 0.5f, 0},
  };
  float** storage = run.Grid("soil_storage");
  for (const Case& k : cases) {
    storage[k.r][k.c] = k.storage;
    run.Grid("available_soil_moisture")[k.r][k.c] = k.available;
  }
  for (int r = 1; r <= 2; ++r) {
    for (int c = 1; c <= 4; ++c) {
      model->pot_transpiration[1][r][c] = 1;
      model->pot_transpiration[2][r][c] = 0.5f;
      model->potential_evaporation[r][c] = 0.5f;
      model->snow_evaporation[r][c] = 0;
    }
  }
  run.Grid("landuse2")[2][1] = run.nodata;
  model->BeginRealEvapotranspiration(0, 1, 1, 2001);
  model->SimpleRealEvapotranspiration(0, 1, 1, 2001);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const float l1 = model->real_transpiration[1][k.r][k.c];
    const float l2 = model->real_transpiration[2][k.r][k.c];
    const float soil = model->real_evaporation[k.r][k.c];
    EXPECT_NEAR(l1, k.expect_layer1, 1e-6f);
    EXPECT_NEAR(soil, k.expect_soil, 1e-6f);
    // No End call is made here: the simple method must itself leave the sum of both layers and the
    // soil in layer 0.
    EXPECT_FLOAT_EQ(model->real_transpiration[0][k.r][k.c], l1 + l2 + soil);
    const bool lake = k.r == 1 && k.c == 4;
    // A lake cell draws on its ponding water and the others on the soil storage, so the balance is
    // taken from the storage that was really used.
    const float left = lake ? run.Grid("ponding_storage")[1][4] : storage[k.r][k.c];
    const float before = lake ? 0.5f : k.storage;
    // The tolerance is wider than above because the difference is formed from values up to 70,
    // where neighbouring floats are already about 7.6e-6 apart.
    EXPECT_NEAR(before - left, l1 + l2 + soil, 1e-5f) << "water taken = water evaporated";
    EXPECT_GE(left, 0);
  }
  EXPECT_EQ(storage[1][4], 50) << "a lake cell leaves the soil alone";
}

}  // namespace

TEST_F(EtpTwoLayers, SnowStorageFileHoldsWhatTheEvaporationLeft) {
  // The snow model writes its solid storage (write code 3, at the end of the run) before the
  // snow evaporation of the step: the file a later run starts from is written again.
  memory_grid& entry = model->memory_grids[model->FindGrid("snowstorage_solid")];
  entry.grid_mode = 3;
  entry.file_name = "ssnow.grd";
  // The run ends at hour 7 of 29 February 2004, so the call for hour 6 must not write the file and
  // the call for hour 7 must.
  model->end_stamp = calendar::DateStamp(2004, 2, 29, 7);
  // The first call takes 2.5 of the 3 mm and sets both potentials to 0. The second call therefore
  // finds no demand, and 0.5 mm is what the file has to hold.
  snow[1][1] = 3;
  model->pot_transpiration[1][1][1] = 2;
  model->potential_evaporation[1][1] = 0.5f;
  const std::string path = run.output_dir + "ssnow.grd";
  model->SnowEvaporation(6, 29, 2, 2004);
  EXPECT_FALSE(std::filesystem::exists(path)) << "not yet the end of the run";
  model->SnowEvaporation(7, 29, 2, 2004);
  float** stored = nullptr;
  // ReadGrid allocates the matrix behind the null pointer, so the test owns it and releases it
  // below with the same bounds, rows 1 to 2 and columns 1 to 4.
  model->ReadGrid("ssnow.grd", stored, 1, true, false);
  ASSERT_NE(stored, nullptr);
  EXPECT_FLOAT_EQ(stored[1][1], 0.5f);
  EXPECT_FLOAT_EQ(snow[1][1], 0.5f);
  model->free_matrix(stored, 1, 2, 1, 4);
}
