// Surface routing made by the standard kit: the constructor's error protocol and the
// arrays the application hands over and takes.
#include <gtest/gtest.h>

#include <string>

#include "app/run_kit.h"
#include "framework/runoff_arrays.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"
#include "tests/support/working_dir.h"

namespace {

// Builds surface routing through the standard kit on a 2 by 2 raster with zone codes 1 and 2 and
// checks what the application receives from it. SetUp registers the grids before a test asks for a
// model; Args writes the control file with the wanted flow control and passes on the raster's
// geometry and grids. With routing on, the tracers are set up before the runoff arrays are looked
// at, and the release is FreeTracers, then FreeMemory. The members depend on their order of
// declaration: cwd and out use dir, raster uses capture.
class SurfaceRoutingKit : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  ScopedWorkingDir cwd{dir.Dir()};  // "modell.log" lands here
  std::string out = dir.Dir().string() + "/";
  TinyRaster raster{2, 2, {1, 1, 2, 2}, 10.f, capture.Diag()};
  statfile_registry stats = statfile_registry(statfile_registry_entries);
  standard_kit kit;

  void SetUp() override {
    raster.AddGrid("[elevation_model]", 500);
    for (const char* id :
         {"landuse1", "vegetation_coverage_degree1", "soil_types", "river_links",
          "SurfStorSiltingUp", "directflow", "interflow", "river_depth", "river_width"})
      raster.AddGrid(id, 0);
  }

  submodel_args Args(int flow_control) {
    modelobject& o = raster.object();
    submodel_args a;
    a.diag = capture.Diag();
    a.statfile_registry = stats.data();
    a.statfile_capacity = statfile_registry_count;
    a.section_name = "SurfaceRoutingModel";
    // The flow control is the first value of the section, so Args(0) and Args(1) differ in nothing
    // but this switch.
    a.control_file_path = dir.Write(
        "run.ctl.$$$", "[SurfaceRoutingModel]\n" + std::to_string(flow_control) +
                           "\n60\n1\nqd.sta 0\nqi.sta 0\nqb.sta 0\nqg.sta 0\nv.stk\n0\nf.stk\n0\n"
                           "0.001\n20\n1e-6\n50\n10\n600\n0.001\n1\n0\n");
    a.progress_interval = 24;
    a.cellsize = o.cellsize;
    a.nodata_value = o.nodata_value;
    a.memory_grids = o.memory_grids;
    a.zone_index = o.zone_index;
    a.zones = o.zones;
    a.row_extents = o.row_extents;
    a.nzones = o.nzones;
    a.max_zone_code = o.max_zone_code;
    a.ncols = o.ncols;
    a.nrows = o.nrows;
    a.input_dir = out.c_str();
    a.output_dir = out.c_str();
    return a;
  }
};

TEST_F(SurfaceRoutingKit, MadeOnWithItsRunoffArrays) {
  int error = -1;
  auto s = kit.MakeSurfaceRouting(error, Args(1));
  ASSERT_EQ(error, 0) << capture.ConsoleText();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetFlowControl(), 1);
  EXPECT_NE(s->FpeFlag(), nullptr);
  s->InitTracers(error, 0, nullptr, stats.data(), statfile_registry_count);
  EXPECT_EQ(error, 0);
  ASSERT_NE(s->GetQg(), nullptr);
  // One entry for each of the zone codes 1 and 2.
  EXPECT_EQ(s->GetQg()->nzones, 2);
  // Without the soil model the application hands null arrays: the run ends with 57.
  ExpectFatal(57, "QBb (baseflow)", [&] { s->SetQBb(nullptr); });
  s->FreeTracers();
  s->FreeMemory();
}

TEST_F(SurfaceRoutingKit, OffGivesNoQgAndAMissingSectionNoObject) {
  int error = -1;
  auto s = kit.MakeSurfaceRouting(error, Args(0));
  ASSERT_EQ(error, 0);
  EXPECT_EQ(s->GetFlowControl(), 0);
  // A model that is switched off is still an object without an error, but its Qg is null, so a
  // caller has to look at the flow control first.
  EXPECT_EQ(s->GetQg(), nullptr);
  s->FreeMemory();
  submodel_args a = Args(1);
  // The control file is readable but holds another model's section, which gives code 17 and no
  // object to release.
  a.control_file_path = dir.Write("other.ctl.$$$", "[unsatzon_model]\n0\n60\n");
  auto none = kit.MakeSurfaceRouting(error, a);
  EXPECT_EQ(error, 17);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
