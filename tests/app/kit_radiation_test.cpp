// The radiation correction made by the standard kit: the constructor's error output
// protocol and the grid and fault flag the application takes from it.
#include <gtest/gtest.h>

#include <string>

#include "app/run_kit.h"
#include "tests/app/kit_args.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"

namespace {

// Checks the radiation correction on flat terrain, where the expected factor is 1 and needs no
// reference data. The fixture registers elevation, slope and aspect, and the model adds its own
// grid to that raster. The application receives this grid as a pointer, so a time step shows its
// result there without a further call. The failure cases separate an object that was begun, and
// still has to be released, from one that was never made.
class RadiationKit : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  std::string out = dir.Dir().string() + "/";
  TinyRaster raster{2, 3, {1, 1, 2, TinyRaster::nodata, 2, 2}, 100.f, capture.Diag()};
  standard_kit kit;

  void SetUp() override {
    raster.AddGrid("[elevation_model]", 500);
    raster.AddGrid("slope_angle", 0);
    raster.AddGrid("slope_aspect", 0);
  }

  submodel_args Args(const std::string& section_text) {
    submodel_args a = GridArgs(raster.Settings());
    a.diag = capture.Diag();
    a.section_name = "radiation_correction";
    a.control_file_path = dir.Write("run.ctl.$$$", section_text);
    a.progress_interval = 24;
    a.latitude = 47;
    a.longitude = 15;
    a.reference_meridian = 15;
    a.min_to_int_end = 60;
    a.input_dir = out.c_str();
    a.output_dir = out.c_str();
    return a;
  }
};

// The section is complete up to its last line; the failure case below uses the same text without
// that final 2.
constexpr char full_section[] =
    "[radiation_correction]\n1\n60\n3\nt.grd\n0\n2\ne.grd\n0\ns.grd\n0\n1\n2\n";

TEST_F(RadiationKit, MadeWithItsGridAndAFaultFlagItNeverReports) {
  int error = -1;
  auto radiation = kit.MakeRadiationCorrection(error, Args(full_section));
  ASSERT_EQ(error, 0);
  ASSERT_NE(radiation, nullptr);
  EXPECT_EQ(radiation->GetFlowControl(), 1);
  float** grid = radiation->GetRadiationCorrection();
  ASSERT_NE(grid, nullptr);
  // The same pointer and not a copy: whoever holds it sees each new step, and must drop it before
  // FreeMemory.
  EXPECT_EQ(grid, raster.Grid("radiation_correction"));

  std::atomic<int>* flag = radiation->FpeFlag();
  ASSERT_NE(flag, nullptr);
  // Set before the step and still 1 after it: the step neither reports the flag nor clears it.
  flag->store(1);
  radiation->TimeStep(11, 21, 3, 2001);
  // Slope and aspect are 0 in every cell, so the correction has nothing to change and the factor
  // stays at 1.
  EXPECT_NEAR(grid[1][1], 1, 1e-6) << "flat terrain";
  EXPECT_EQ(capture.ConsoleText().find("fpe in"), std::string::npos);
  EXPECT_EQ(flag->load(), 1);
  radiation->FreeMemory();
  EXPECT_EQ(raster.Grid("radiation_correction"), nullptr);
}

TEST_F(RadiationKit, FailuresGoToTheErrorOutput) {
  {
    SCOPED_TRACE("a missing line: the object comes back for the release");
    int error = 0;
    // The missing last line is noticed while the object is being built, so it comes back with the
    // error set.
    auto radiation = kit.MakeRadiationCorrection(
        error, Args("[radiation_correction]\n1\n60\n3\nt.grd\n0\n2\ne.grd\n0\ns.grd\n0\n1\n"));
    EXPECT_EQ(error, err::control_file);
    ASSERT_NE(radiation, nullptr);
    radiation->FreeMemory();
  }
  {
    SCOPED_TRACE("no section: nothing is made");
    int error = 0;
    auto radiation = kit.MakeRadiationCorrection(error, Args("[other]\n1\n"));
    EXPECT_EQ(error, err::control_file);
    EXPECT_EQ(radiation, nullptr);
  }
}

}  // namespace
