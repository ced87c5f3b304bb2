// The snow model made by the standard kit: the constructor's error output protocol, the
// grids the application hands on and the glacier runoff into the soil model's subbasins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_kit.h"
#include "framework/runoff_arrays.h"
#include "tests/app/kit_args.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"
#include "tests/vertical/snowmod_fixture.h"

namespace {

// Builds a snow model through the standard kit on a small raster of zone codes 1 and 2 with one
// nodata cell, then drives it as the application would. The fixture's run holds the grids, the
// captured diagnostics and the statistics registry; Args turns them and a control text into
// constructor arguments. A made model gets the soil model's zones through SetQg before its first
// step and is released with FreeTracers, then FreeMemory. The failure blocks share one raster, so
// their order matters.
class SnowKit : public ::testing::Test {
 protected:
  SnowRun run{2, 3, {1, 1, 2, TinyRaster::nodata, 2, 2}};
  standard_kit kit;

  submodel_args Args(const std::string& text) {
    const submodel_settings s = run.Settings();
    submodel_args a = GridArgs(s);
    a.diag = run.capture.Diag();
    a.statfile_registry = run.stats.data();
    a.statfile_capacity = statfile_registry_count;
    a.section_name = "snow_model";
    a.control_file_path = run.dir.Write("run.ctl.$$$", text);
    a.progress_interval = 24;
    a.min_to_int_end = 60;
    a.landuse_entries = s.landuse_entries;
    a.input_dir = run.output_dir.c_str();
    a.output_dir = run.output_dir.c_str();
    return a;
  }
  // The first value under the section name is the flow control, read back as 1 below. Sections
  // given in extra follow the snow section.
  std::string Control(const std::string& extra = "") {
    return "[snow_model]\n1\n60\n" + SnowSection{}.Text() + extra;
  }
};

TEST_F(SnowKit, MadeWithItsGridsAndGlacierRunoffByZoneCode) {
  run.AddInputs(1);
  run.raster.AddGrid("ice_firn", 1);
  // Starting from -1 proves that the 0 checked below was written by MakeSnow.
  int error = -1;
  auto snow = kit.MakeSnow(error, Args(Control(IceFirnSection{}.Text())));
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  ASSERT_NE(snow, nullptr);
  EXPECT_EQ(snow->GetFlowControl(), 1);
  EXPECT_EQ(snow->GetSnowStorageSolid(), run.Grid("snowstorage_solid"));
  ASSERT_NE(snow->FpeFlag(), nullptr);

  // The soil model knows code 2 only, as its subbasin 1.
  std::vector<zone_record> soil(2);
  soil[1].zonenwert = 2;
  discharge_arrays qg(0, 1);
  snow->SetQg(&qg, soil_zones{nullptr, soil.data(), 1, 2});
  EXPECT_NE(
      run.capture.ConsoleText().find("the subbasin 1 of the snow model has no cell in a subbasin"),
      std::string::npos);
  run.Fill("temperature", 6);
  snow->TimeStep(10, 21, 7, 2024);
  // The melt of zone code 2 lands in column 1, the soil model's index for that code; column 0 must
  // stay empty.
  EXPECT_GT(qg[0][1], 0) << "ice melt of subbasin 2";
  EXPECT_EQ(qg[0][0], 0);
  snow->FlushBuffers();
  snow->FreeTracers();
  snow->FreeMemory();
  // FreeMemory also takes the grid out of the registry, so the lookup by name finds nothing
  // afterwards.
  EXPECT_EQ(run.Grid("snowstorage_solid"), nullptr);
}

TEST_F(SnowKit, FailuresGoToTheErrorOutput) {
  {
    SCOPED_TRACE("no section: nothing is made");
    int error = 0;
    EXPECT_EQ(kit.MakeSnow(error, Args("[other]\n1\n")), nullptr);
    EXPECT_EQ(error, err::control_file);
  }
  {
    SCOPED_TRACE("a missing input: the object comes back for the release");
    int error = 0;
    auto snow = kit.MakeSnow(error, Args(Control()));
    EXPECT_EQ(error, err::grid_missing);
    ASSERT_NE(snow, nullptr);
    snow->FreeMemory();
  }
  {
    SCOPED_TRACE("a tracer without an inflow concentration");
    // Added only now, because the block above needs these inputs to be missing.
    run.AddInputs(1);
    int error = -1;
    auto snow = kit.MakeSnow(error, Args(Control()));
    ASSERT_EQ(error, 0);
    // Tracers count from 1: one tracer needs two entries, and entry 0 stays unused.
    tracer_info_entry tracer[2];
    tracer[1].name = "abc";
    snow->InitTracers(error, 1, tracer, run.stats.data(), statfile_registry_count);
    EXPECT_EQ(error, err::grid_missing);
    snow->FreeTracers();
    snow->FreeMemory();
  }
}

}  // namespace
