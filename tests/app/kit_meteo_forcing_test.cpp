// The precipitation correction and the regional superposition made by the standard kit:
// the correction reports failures through its error output, the superposition throws.
#include <gtest/gtest.h>

#include <string>

#include "app/run_kit.h"
#include "meteo/superposition.h"
#include "tests/app/kit_args.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"

namespace {

// Sets the two ways a maker can fail side by side. The precipitation correction returns its code
// through the error output and hands the object back even then, whereas the superposition has no
// such output and throws. Both get their arguments from the same helper, which writes the given
// section into a temporary directory, and the correction works in place on the raster's
// precipitation grid.
class ForcingKit : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  std::string out = dir.Dir().string() + "/";
  TinyRaster raster{1, 2, {1, 1}, 100.f, capture.Diag()};
  standard_kit kit;

  submodel_args Args(const std::string& section, const std::string& text) {
    submodel_args a = GridArgs(raster.Settings());
    a.diag = capture.Diag();
    a.section_name = section;
    a.control_file_path = dir.Write("run.ctl.$$$", text);
    a.nregions = 1;
    a.input_dir = out.c_str();
    a.output_dir = out.c_str();
    return a;
  }
};

TEST_F(ForcingKit, CorrectionReportsItsCodeAndSuperpositionThrowsIt) {
  raster.AddGrid("precipitation", 2);
  const std::string section = "[precipitation_correction]\n1\n0.5\n1.5\n0\n1.5\n0\n";
  int error = -1;
  auto correction = kit.MakePrecipitationCorrection(
      error, Args("precipitation_correction", section), {nullptr}, {""});
  ASSERT_EQ(error, 0);
  ASSERT_NE(correction, nullptr);
  correction->CorrectGrid();  // precipitation only as a grid: corrected as rain
  // The 2 in the grid becomes 3, which a float holds exactly, so the comparison needs no
  // tolerance.
  EXPECT_EQ(raster.Grid("precipitation")[1][2], 3);
  correction->FreeMemory();

  error = -1;
  // The section ends behind its first line, so reading fails after the object exists.
  auto broken = kit.MakePrecipitationCorrection(
      error, Args("precipitation_correction", "[precipitation_correction]\n1\n"), {nullptr}, {""});
  EXPECT_EQ(error, err::control_file);
  EXPECT_NE(broken, nullptr) << "the object made so far is handed back";

  // A count of 0 is valid and gives a model that can be asked for its flow control and released.
  auto superposition = kit.MakeSuperposition(Args("RegionalSuperposition",
                                                  "[RegionalSuperposition]\n1\n60\n"
                                                  "NumberOfEntities = 0;\n"));
  ASSERT_NE(superposition, nullptr);
  EXPECT_EQ(superposition->GetFlowControl(), 1);
  superposition->FreeMemory();
  // The same section with an empty line in place of the count must throw; the message has to name
  // the entry that was expected.
  ExpectFatal(superposition_err::no_entity_count, "NumberOfEntities", [&] {
    kit.MakeSuperposition(Args("RegionalSuperposition", "[RegionalSuperposition]\n1\n60\n\n"));
  });
}

}  // namespace
