// The example's warm days continued inside a day: at the step of the yearly glacier update,
// and inside a snow-free day over permafrost. The program run three times on the example
// basin written by its generator.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/example_split.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The rows of a statistics file, from its first row of a date on.
std::vector<std::string> RowsFrom(const fs::path& file, const std::string& first) {
  std::istringstream in(TempDir::Read(file.string()));
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);)
    if (!rows.empty() || line.starts_with(first)) rows.push_back(line);
  return rows;
}

// The values of a statistics file's last row.
std::vector<double> LastRow(const fs::path& file) {
  std::istringstream in(TempDir::Read(file.string()));
  std::string line, last;
  while (std::getline(in, line))
    if (line.starts_with("2001\t")) last = line;
  std::istringstream row(last);
  std::vector<double> values;
  for (double v = 0; row >> v;) values.push_back(v);
  return values;
}

// Cold from 4 March 0 h with the yearly update at the end of that day: the first run stops
// at 22 h, the second starts at 23 h and updates the glaciers in its first step. Its soil
// columns take the new glacier shares over the water they held under the old ones, those
// the first run left, as the continuous run's do: the soil water of the subbasins is the
// continuous run's, to the digit (it moved by 0.035 mm when they took the shares after it).
TEST(ContinuedGlacierRun, AnUpdateInTheFirstStepMovesTheSoilWaterAsTheContinuousRun) {
  ExampleSplit split;
  ASSERT_TRUE(split.Generated());
  const std::string first = "example_warm_update_first_half.cntrl",
                    second = "example_warm_update_second_half.cntrl";
  const std::pair<std::string, std::string> from_4_march{"1      # start day", "4 # start day"};
  split.Variant(first, "whole", {from_4_march});
  split.Variant(first, "first", {from_4_march, {"23     # end hour", "22 # end hour"}});
  split.Variant(second, "second",
                {{"0      # start hour", "23 # start hour"},
                 {"5     # start day: the day after the first half", "4 # start day"},
                 {"10     # end day", "4 # end day"}});
  if (HasFatalFailure()) return;
  split.RunAll("out_warm_update_first_half");
  if (HasFatalFailure()) return;

  const std::string shares = "firn_glacier_shares.grd";
  ASSERT_NE(TempDir::Read(split.Out("first", shares).string()),
            TempDir::Read(split.Out("second", shares).string()))
      << "the second run's update moved the glacier shares";
  EXPECT_EQ(TempDir::Read(split.Out("whole", shares).string()),
            TempDir::Read(split.Out("second", shares).string()));
  const std::vector<double> whole = LastRow(split.Out("whole", "soil_sb_2.stat")),
                            second_run = LastRow(split.Out("second", "soil_sb_2.stat"));
  ASSERT_EQ(whole.size(), 8u);  // 4 March 23 h, three subbasins and the basin
  ASSERT_EQ(second_run.size(), whole.size());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(second_run[i], whole[i]) << "the date of the row";
  for (std::size_t i = 4; i < whole.size(); ++i)
    EXPECT_EQ(second_run[i], whole[i]) << "column " << i - 3;
}

// The warm days continued inside the first, snow-free, day: over the alpine meadow's
// permafrost the thaw depth grows with every hour (0.05 m per square root of the snow-free
// days: 0.010 m after the first hour, 0.040 m after 15), and the snow model lowers the
// meadow's roots (0.1 m) to it. The continuous run holds all day the depth of its first
// hour; the second run, started at 14 h, holds it from its first step, as the first run
// left it (computed afresh and lowered to the thaw depth of 14 h, the roots of the upper
// subbasin were 266.04 mm deep on average instead of 251.25 mm).
TEST(ContinuedInsideADay, TheFirstStepHoldsTheRootDepthOfTheContinuousRun) {
  ExampleSplit split;
  ASSERT_TRUE(split.Generated());
  const std::string first = "example_warm_update_first_half.cntrl",
                    second = "example_warm_update_second_half.cntrl";
  const std::pair<std::string, std::string> root_every_step{
      "$out//soil_root.stat 2024  # name of the ROOTstatfiles in unsatzon_model",
      "$out//soil_root.stat 2001  # root depth [mm] at the end of every step"};
  const std::pair<std::string, std::string> first_day{"4     # end day: the first half",
                                                      "1 # end day"};
  split.Variant(first, "whole", {root_every_step, first_day});
  split.Variant(first, "first",
                {root_every_step, first_day, {"23     # end hour", "13 # end hour"}});
  split.Variant(second, "second",
                {root_every_step,
                 {"0      # start hour", "14 # start hour"},
                 {"5     # start day: the day after the first half", "1 # start day"},
                 {"10     # end day", "1 # end day"}});
  if (HasFatalFailure()) return;
  split.RunAll("out_warm_update_first_half");
  if (HasFatalFailure()) return;

  const std::vector<std::string> whole = RowsFrom(split.Out("whole", "soil_root.stat"),
                                                  "2001\t 3\t 1\t14\t"),
                                 second_run = RowsFrom(split.Out("second", "soil_root.stat"),
                                                       "2001\t 3\t 1\t14\t");
  ASSERT_EQ(whole.size(), 10u);  // 14 to 23 h
  EXPECT_EQ(second_run, whole);
  EXPECT_EQ(TempDir::Read((split.Basin() / "d.xml").string()).find("LanduseDay_End.txt: "),
            std::string::npos)
      << "the second run warned of its start";
}

}  // namespace
