// The evapotranspiration model made by the standard kit: the constructor's error output
// protocol and the operations the application reaches through its port.
#include <gtest/gtest.h>

#include <string>

#include "app/run_kit.h"
#include "tests/app/kit_args.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"

namespace {

// Runs the evapotranspiration model as the application does, through the object the standard kit
// makes. The fixture registers a temperature and a land use grid in a small raster, and Args joins
// that raster's geometry with a control file written into a temporary directory. The maker reads
// the section named in the arguments and reports through its error output, so a test checks the
// code first and the returned pointer second. A model that was made adds its own grids to the same
// raster, where the test reads them, and takes them out again in FreeMemory.
class EvapotranspirationKit : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  // Args hands out pointers into this string, so it must stay unchanged while a model may use
  // them.
  std::string out = dir.Dir().string() + "/";
  TinyRaster raster{1, 2, {1, 1}, 100.f, capture.Diag()};
  statfile_registry stats = statfile_registry(statfile_registry_entries);
  standard_kit kit;

  void SetUp() override {
    raster.AddGrid("temperature", 10);
    raster.AddGrid("landuse1", 1);
  }

  // Writes the text to the same file name on every call; the arguments of an earlier call then
  // name a file with the new text.
  submodel_args Args(const std::string& section_text) {
    submodel_args a = GridArgs(raster.Settings());
    a.diag = capture.Diag();
    a.statfile_registry = stats.data();
    a.statfile_capacity = statfile_registry_count;
    a.section_name = "evapotranspiration";
    a.control_file_path = dir.Write("run.ctl.$$$", section_text);
    a.progress_interval = 24;
    a.latitude = 47;
    a.longitude = 15;
    a.reference_meridian = 15;
    a.input_dir = out.c_str();
    a.output_dir = out.c_str();
    return a;
  }
};

// HAMON, daily: it needs only a temperature and the land use.
std::string Section(int lines = 99) {
  // The order is the meaning here: the lines carry no keys, so a line added or dropped shifts
  // those behind it.
  const char* own[] = {"2",
                       "1 1 1 1 1 1 1 1 1 1 1 1",
                       "0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2",
                       "1",
                       "etp.grd",
                       "0",
                       "etp.stat 0",
                       "etr.grd",
                       "0",
                       "etr.stat 0",
                       "evap.grd",
                       "0",
                       "evap.stat 0",
                       "evapr.grd",
                       "0",
                       "evapr.stat 0",
                       "snow.grd",
                       "0",
                       "snow.stat 0",
                       "eip.grd",
                       "0",
                       "eip.stat 0",
                       "rgex.stat 0",
                       "0.23 0.2 0.3 0.27",
                       "0 1 0 0",
                       "0.7 0",
                       "1000",
                       "4 4 4 4 4 4 4 4 4 4 4 4",
                       "0.5 0"};
  std::string text = "[evapotranspiration]\n1\n1440\n";
  // Both bounds count: the default 99 is cut to the 29 lines there are, while 5 stops behind
  // etp.grd and leaves the section incomplete.
  for (int i = 0; i < lines && i < static_cast<int>(std::size(own)); ++i)
    text += std::string(own[i]) + "\n";
  return text;
}

TEST_F(EvapotranspirationKit, MadeAndReachedThroughItsPort) {
  // Starts at -1, so that the 0 below shows the maker has set it.
  int error = -1;
  auto etp = kit.MakeEvapotranspiration(error, Args(Section()));
  ASSERT_EQ(error, 0) << capture.ConsoleText();
  ASSERT_NE(etp, nullptr);
  EXPECT_EQ(etp->GetFlowControl(), 1);
  EXPECT_EQ(etp->GetTimeStep(), 1440);
  ASSERT_NE(etp->FpeFlag(), nullptr);
  // Raised before the steps: the console check below then shows that they print no fault message
  // even with the flag set.
  etp->FpeFlag()->store(1);
  etp->SetSubsteps(3);
  etp->SetRadiationCorrection(nullptr);
  etp->SetSnowStorageSolid(nullptr);
  etp->ReadLakeModel("[lake_model]");
  etp->PotentialEvapotranspiration(0, 15, 7, 2001);
  etp->SnowEvaporation(0, 15, 7, 2001);
  etp->BeginRealEvapotranspiration(0, 15, 7, 2001);
  etp->SubstepHook();
  etp->EndRealEvapotranspiration(0, 15, 7, 2001);
  EXPECT_GT(raster.Grid("pot_transpiration0")[1][1], 0);
  EXPECT_EQ(capture.ConsoleText().find("fpe in"), std::string::npos);
  etp->FlushBuffers();
  etp->FreeMemory();
  // The model made this grid itself, so its release has to take it out of the raster.
  EXPECT_EQ(raster.Grid("pot_transpiration0"), nullptr);
}

TEST_F(EvapotranspirationKit, FailuresGoToTheErrorOutput) {
  {
    SCOPED_TRACE("a missing line: the object comes back for the release");
    int error = 0;
    // An object comes back although the code is set: a caller that looks at the pointer alone
    // would take it for a usable model.
    auto etp = kit.MakeEvapotranspiration(error, Args(Section(5)));
    EXPECT_EQ(error, err::control_file);
    ASSERT_NE(etp, nullptr);
    etp->FreeMemory();
  }
  {
    SCOPED_TRACE("no section: nothing is made");
    int error = 0;
    auto etp = kit.MakeEvapotranspiration(error, Args("[other]\n1\n"));
    EXPECT_EQ(error, err::control_file);
    EXPECT_EQ(etp, nullptr);
  }
}

}  // namespace
