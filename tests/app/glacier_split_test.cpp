// The example's warm days continued inside a day: at the step of the yearly glacier update,
// and inside a snow-free day over permafrost. The program run three times on the example
// basin written by its generator.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A copy of a control file with whole lines replaced (each must be there) and its output
// folder renamed.
void WriteVariant(const fs::path& from, const fs::path& to, const std::string& out,
                  const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string text = TempDir::Read(from.string());
  std::vector<std::pair<std::string, std::string>> all = lines;
  const std::size_t at = text.find("$set $out = ");
  ASSERT_NE(at, std::string::npos) << from;
  all.emplace_back(text.substr(at, text.find('\n', at) - at), "$set $out = " + out + "/");
  for (const auto& [old_line, new_line] : all) {
    const std::size_t line = text.find("\n" + old_line + "\n");
    ASSERT_NE(line, std::string::npos) << old_line << " in " << from;
    text.replace(line + 1, old_line.size(), new_line);
  }
  std::ofstream(to) << text;
}

int RunPylor(const fs::path& basin, const std::string& control) {
  const std::string cmd = "cd '" + basin.string() +
                          "' && OMP_NUM_THREADS=2 '" PYLOR_BINARY "' -diagfile:d.xml " + control +
                          " > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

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
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "' > /dev/null").c_str()),
            0);
  const fs::path first = basin / "example_warm_update_first_half.cntrl",
                 second = basin / "example_warm_update_second_half.cntrl";
  const std::pair<std::string, std::string> from_4_march{"1      # start day", "4 # start day"};
  WriteVariant(first, basin / "whole.cntrl", "out_whole", {from_4_march});
  WriteVariant(first, basin / "first.cntrl", "out_first",
               {from_4_march, {"23     # end hour", "22 # end hour"}});
  WriteVariant(second, basin / "second.cntrl", "out_second",
               {{"0      # start hour", "23 # start hour"},
                {"5     # start day: the day after the first half", "4 # start day"},
                {"10     # end day", "4 # end day"}});
  if (HasFatalFailure()) return;
  // The first half's folder holds an input of the runs.
  for (const char* out : {"out_whole", "out_first", "out_second"})
    fs::copy(basin / "out_warm_update_first_half", basin / out);

  ASSERT_EQ(RunPylor(basin, "whole.cntrl"), 0) << TempDir::Read((basin / "console.txt").string());
  ASSERT_EQ(RunPylor(basin, "first.cntrl"), 0) << TempDir::Read((basin / "console.txt").string());
  fs::copy(basin / "out_first", basin / "out_second",
           fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  ASSERT_EQ(RunPylor(basin, "second.cntrl"), 0) << TempDir::Read((basin / "console.txt").string());

  const std::string shares = "firn_glacier_shares.grd";
  ASSERT_NE(TempDir::Read((basin / "out_first" / shares).string()),
            TempDir::Read((basin / "out_second" / shares).string()))
      << "the second run's update moved the glacier shares";
  EXPECT_EQ(TempDir::Read((basin / "out_whole" / shares).string()),
            TempDir::Read((basin / "out_second" / shares).string()));
  const std::vector<double> whole = LastRow(basin / "out_whole" / "soil_sb_2.stat"),
                            split = LastRow(basin / "out_second" / "soil_sb_2.stat");
  ASSERT_EQ(whole.size(), 8u);  // 4 March 23 h, three subbasins and the basin
  ASSERT_EQ(split.size(), whole.size());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(split[i], whole[i]) << "the date of the row";
  for (std::size_t i = 4; i < whole.size(); ++i)
    EXPECT_EQ(split[i], whole[i]) << "column " << i - 3;
}

// The warm days continued inside the first, snow-free, day: over the alpine meadow's
// permafrost the thaw depth grows with every hour (0.05 m per square root of the snow-free
// days: 0.010 m after the first hour, 0.040 m after 15), and the snow model lowers the
// meadow's roots (0.1 m) to it. The continuous run holds all day the depth of its first
// hour; the second run, started at 14 h, holds it from its first step, as the first run
// left it (computed afresh and lowered to the thaw depth of 14 h, the roots of the upper
// subbasin were 266.04 mm deep on average instead of 251.25 mm).
TEST(ContinuedInsideADay, TheFirstStepHoldsTheRootDepthOfTheContinuousRun) {
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "' > /dev/null").c_str()),
            0);
  const fs::path first = basin / "example_warm_update_first_half.cntrl",
                 second = basin / "example_warm_update_second_half.cntrl";
  const std::pair<std::string, std::string> root_every_step{
      "$out//soil_root.stat 2024  # name of the ROOTstatfiles in unsatzon_model",
      "$out//soil_root.stat 2001  # root depth [mm] at the end of every step"};
  const std::pair<std::string, std::string> first_day{"4     # end day: the first half",
                                                      "1 # end day"};
  WriteVariant(first, basin / "whole.cntrl", "out_whole", {root_every_step, first_day});
  WriteVariant(first, basin / "first.cntrl", "out_first",
               {root_every_step, first_day, {"23     # end hour", "13 # end hour"}});
  WriteVariant(second, basin / "second.cntrl", "out_second",
               {root_every_step,
                {"0      # start hour", "14 # start hour"},
                {"5     # start day: the day after the first half", "1 # start day"},
                {"10     # end day", "1 # end day"}});
  if (HasFatalFailure()) return;
  // The first half's folder holds an input of the runs.
  for (const char* out : {"out_whole", "out_first", "out_second"})
    fs::copy(basin / "out_warm_update_first_half", basin / out);

  ASSERT_EQ(RunPylor(basin, "whole.cntrl"), 0) << TempDir::Read((basin / "console.txt").string());
  ASSERT_EQ(RunPylor(basin, "first.cntrl"), 0) << TempDir::Read((basin / "console.txt").string());
  fs::copy(basin / "out_first", basin / "out_second",
           fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  ASSERT_EQ(RunPylor(basin, "second.cntrl"), 0) << TempDir::Read((basin / "console.txt").string());

  const std::vector<std::string> whole = RowsFrom(basin / "out_whole" / "soil_root.stat",
                                                  "2001\t 3\t 1\t14\t"),
                                 split = RowsFrom(basin / "out_second" / "soil_root.stat",
                                                  "2001\t 3\t 1\t14\t");
  ASSERT_EQ(whole.size(), 10u);  // 14 to 23 h
  EXPECT_EQ(split, whole);
  EXPECT_EQ(TempDir::Read((basin / "d.xml").string()).find("LanduseDay_End.txt: "),
            std::string::npos)
      << "the second run warned of its start";
}

}  // namespace
