// The interception model made by the standard kit: the constructor's error output protocol,
// and a run of a few days behind the evapotranspiration and snow models that writes every
// grid and statistics row.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/run_kit.h"
#include "tests/app/kit_args.h"
#include "tests/control/landuse_fixture.h"
#include "tests/vertical/interzep_fixture.h"
#include "tests/vertical/snowmod_fixture.h"

namespace {

// Puts the interception model behind the evapotranspiration and snow models and compares its
// storage with a balance worked out by hand. The three models are made by the same kit and share
// one raster: each day the evapotranspiration leaves the demand, the snow model the outflow of the
// snow cover, and the interception model uses both, so the daily order of the calls matters. Args
// therefore takes the section name as well as the text. After the run the tests count statistics
// rows and dated grid files in the output directory; the failure cases need no run.
class InterceptionKit : public ::testing::Test {
 protected:
  InterceptionRun run{2, 3, {1, 1, 2, TinyRaster::nodata, 2, 2}};
  standard_kit kit;

  // Asks for the settings anew on each call, so grids and land use changed since the last model
  // was made are seen through the current values.
  submodel_args Args(const std::string& section_name, const std::string& text) {
    const submodel_settings s = run.Settings();
    submodel_args a = GridArgs(s);
    a.diag = run.capture.Diag();
    a.statfile_registry = run.stats.data();
    a.statfile_capacity = statfile_registry_count;
    a.section_name = section_name;
    a.control_file_path = run.dir.Write("run.ctl.$$$", text);
    a.progress_interval = 24;
    a.latitude = 47;
    a.longitude = 15;
    a.reference_meridian = 15;
    // The end date has to agree with the five July days of 2024 that the test loops over.
    a.day = 5;  // the end of the run
    a.month = 7;
    a.year = 2024;
    a.landuse_entries = s.landuse_entries;
    a.input_dir = run.output_dir.c_str();
    a.output_dir = run.output_dir.c_str();
    return a;
  }
  std::string Control(const InterceptionSection& section) {
    return "[interception_model]\n1\n1440\n" + section.Text();
  }
  // The stem must include the year: tf_2024 leaves out the files of tf_Layer_1_2024, which a bare
  // tf_ would count too.
  int FilesStartingWith(const std::string& stem) {
    int n = 0;
    for (const auto& f : std::filesystem::directory_iterator(run.dir.Dir()))
      n += f.path().filename().string().starts_with(stem);
    return n;
  }
};

// HAMON, daily: the evapotranspiration needs only a temperature and the land use.
const char evapotranspiration_section[] =
    "[evapotranspiration]\n1\n1440\n2\n"
    "1 1 1 1 1 1 1 1 1 1 1 1\n0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2\n1\n"
    "etp.grd\n0\netp.stat 0\netr.grd\n0\netr.stat 0\nevap.grd\n0\nevap.stat 0\n"
    "evapr.grd\n0\nevapr.stat 0\nsnow.grd\n0\nsnow.stat 0\neip.grd\n0\neip.stat 0\n"
    "rgex.stat 0\n0.23 0.2 0.3 0.27\n0 1 0 0\n0.7 0\n1000\n4 4 4 4 4 4 4 4 4 4 4 4\n0.5 0\n";

TEST_F(InterceptionKit, RunsDaysBehindEvapotranspirationAndSnowAndWritesEveryGridAndRow) {
  run.raster.AddGrid("temperature", 0);
  run.raster.AddGrid("temperature_night", 0);
  run.raster.AddGrid("albedo", 0.2f);
  run.raster.AddGrid("landuse1", InterceptionRun::two_mm);
  run.raster.AddGrid("leaf_area_index1", 1);
  // A coverage of 0.5 is why the expected catch below is half of the outflow.
  run.raster.AddGrid("vegetation_coverage_degree1", 0.5f);
  run.raster.AddGrid("precipitation", 0);
  int error = -1;
  auto etp =
      kit.MakeEvapotranspiration(error, Args("evapotranspiration", evapotranspiration_section));
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  // Starts at 1, leaving entry 0 as it is. Both points of the curve have the value 0.2.
  for (std::size_t i = 1; i < run.landuse.size(); ++i)
    SetFixpointCurve(run.landuse[i], landuse_method::one_line, {100, 300}, {0.2f, 0.2f});
  auto snow =
      kit.MakeSnow(error, Args("snow_model", "[snow_model]\n1\n1440\n" + SnowSection{}.Text()));
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  snow->SetQg(nullptr, soil_zones{});
  InterceptionSection section;
  section.writecode = "2";  // a dated grid every step
  auto model = kit.MakeInterception(error, Args("interception_model", Control(section)));
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->GetFlowControl(), 1);
  ASSERT_NE(model->FpeFlag(), nullptr);
  // No tracers and a null table are a valid call, which has to leave the error at 0.
  model->InitTracers(error, 0, nullptr, run.stats.data(), statfile_registry_count);
  EXPECT_EQ(error, 0);

  // The pointer is taken once and read on each day, so the model has to keep writing into the same
  // grid.
  float** storage = run.Grid("interception_storage0");
  ASSERT_NE(storage, nullptr);
  // Snow on the first day, then warm days that melt it.
  const float rain[] = {6, 0, 0, 3, 0}, temperature[] = {-5, 18, 18, 18, 18};
  float** outflow = run.Grid("snowcover_outflow");
  ASSERT_NE(outflow, nullptr);
  float evaporated = 0;
  for (int day = 1; day <= 5; ++day) {
    // The inputs are filled anew each day, so nothing a model may have done to them carries over.
    run.Fill("precipitation", rain[day - 1]);
    run.Fill("temperature", temperature[day - 1]);
    run.Fill("temperature_night", temperature[day - 1] - 4);
    // A copy, taken before the step overwrites the storage; the balance below starts from it.
    const float before = storage[1][1];
    etp->PotentialEvapotranspiration(0, day, 7, 2024);
    snow->TimeStep(0, day, 7, 2024);
    // Read after the evapotranspiration has set the day's demand and before the interception step,
    // so the check uses the value that step began with.
    const float demand = run.Grid("pot_transpiration1")[1][1];
    model->TimeStep(0, day, 7, 2024);
    // Half of the snow cover's outflow is caught up to the 2 mm capacity, and evaporates
    // at the demand.
    const float caught = std::min(before + outflow[1][1] / 2, 2.f);
    // With 0.5 mm stored and 4 mm of outflow, 0.5 + 2 is cut to the capacity of 2 mm; a demand of
    // 1.2 mm leaves 0.8 mm, and a demand of 3 mm leaves 0, not -1.
    EXPECT_NEAR(storage[1][1], std::max(caught - demand, 0.f), 1e-5f) << day;
    if (day == 1) {
      EXPECT_EQ(run.Grid("throughfall0")[1][1], 0) << "the snow stays on the ground";
    }
    // Summed over the days, because a single day may have nothing to evaporate, as the first one,
    // when the snow stays.
    evaporated += run.Grid("interception_evaporation0")[1][1];
  }
  EXPECT_GT(evaporated, 0);
  // The rows may still be in memory; without the flush the files read next could be short.
  model->FlushBuffers();
  for (const char* stat :
       {"tf.stat", "ei.stat", "si.stat", "tf_Layer_1.stat", "ei_Layer_1.stat", "si_Layer_1.stat"}) {
    const std::string text = run.ReadOutput(stat);
    // Counts line starts with the year 2024, so header lines do not add to the five rows.
    int rows = 0;
    for (std::size_t at = text.find("\n2024\t"); at != std::string::npos;
         at = text.find("\n2024\t", at + 1))
      ++rows;
    EXPECT_EQ(rows, 5) << stat << "\n" << text;
  }
  // Write code 2 gives one file for each of the five steps, for the total as well as for layer 1.
  for (const char* stem :
       {"tf_2024", "ei_2024", "si_2024", "tf_Layer_1_2024", "ei_Layer_1_2024", "si_Layer_1_2024"})
    EXPECT_EQ(FilesStartingWith(stem), 5) << stem;
  model->FreeTracers();
  model->FreeMemory();
  snow->FreeMemory();
  etp->FreeMemory();
  EXPECT_EQ(run.Grid("throughfall0"), nullptr);
}

// The cases share one raster and their order matters: the second needs the input grids to be
// absent, and the third adds them.
TEST_F(InterceptionKit, FailuresGoToTheErrorOutput) {
  {
    SCOPED_TRACE("no section: nothing is made");
    int error = 0;
    EXPECT_EQ(kit.MakeInterception(error, Args("interception_model", "[other]\n1\n")), nullptr);
    EXPECT_EQ(error, err::control_file);
  }
  {
    SCOPED_TRACE("evapotranspiration off: the object comes back for the release");
    int error = 0;
    auto model =
        kit.MakeInterception(error, Args("interception_model", Control(InterceptionSection{})));
    EXPECT_EQ(error, err::grid_missing);
    ASSERT_NE(model, nullptr);
    model->FreeMemory();
  }
  {
    SCOPED_TRACE("a tracer without an inflow concentration");
    run.AddInputs();
    int error = -1;
    auto model =
        kit.MakeInterception(error, Args("interception_model", Control(InterceptionSection{})));
    ASSERT_EQ(error, 0);
    // Two entries for one tracer: the table is used from index 1, and entry 0 stays empty.
    tracer_info_entry tracer[2];
    tracer[1].name = "abc";
    model->InitTracers(error, 1, tracer, run.stats.data(), statfile_registry_count);
    EXPECT_EQ(error, err::grid_missing);
    // The code alone does not tell which grid is missing, so the message has to name it.
    EXPECT_NE(run.capture.ConsoleText().find("concflux_tracer_1_input"), std::string::npos);
    model->FreeTracers();
    model->FreeMemory();
  }
}

}  // namespace
