// The example's last day continued inside the day, as a run stopped at 13 h is: the program
// run three times on the example basin written by its generator.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// From 31 March 10 h to its end, once whole and once split after 13 h (every state written at
// the first run's end, read back by the second). The day's interflow sums of the soil model,
// the daily radiation ratio and the month's corrected temperature (write code 70 here) of the
// second run are the continuous run's, to the byte: the first run's hours of the day and
// month carry over with the soil's read flag.
TEST(ContinuedSums, TheDayAndMonthOfARunContinuedInsideADayAreTheContinuousRuns) {
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "' > /dev/null").c_str()),
            0);
  using lines = std::vector<std::pair<std::string, std::string>>;
  const auto variant = [&](const char* from, const std::string& out, const lines& changes) {
    const fs::path control = basin / (out + ".cntrl");
    fs::copy_file(basin / from, control);
    for (const auto& [old_line, new_line] : changes) {
      ASSERT_NE(TempDir::Read(control.string()).find("\n" + old_line + "\n"), std::string::npos)
          << old_line << " in " << from;
      TempDir::ReplaceFirst(control.string(), "\n" + old_line + "\n", "\n" + new_line + "\n");
    }
  };
  const std::pair<std::string, std::string> monthly_mean{"80     # write code: daily mean",
                                                         "70     # write code: monthly mean"};
  const lines from_10_h = {{"0      # start hour", "10     # start hour"},
                           {"1      # start day", "31     # start day"},
                           {"15     # end day: the first half", "31     # end day"},
                           monthly_mean};
  lines whole = from_10_h, first = from_10_h;
  whole.emplace_back("$set $out = out_first_half/", "$set $out = out_whole/");
  first.emplace_back("$set $out = out_first_half/", "$set $out = out_first/");
  first.emplace_back("23     # end hour", "13     # end hour");
  variant("example_first_half.cntrl", "whole", whole);
  variant("example_first_half.cntrl", "first", first);
  variant("example_second_half.cntrl", "second",
          {{"$set $out = out_second_half/", "$set $out = out_second/"},
           {"0      # start hour", "14     # start hour"},
           {"16     # start day: the day after the first half", "31     # start day"},
           monthly_mean});
  if (HasFatalFailure()) return;
  // The first half's folder holds an input of the runs.
  for (const char* out : {"out_whole", "out_first", "out_second"})
    fs::copy(basin / "out_first_half", basin / out);

  const auto run = [&](const std::string& control) {
    const std::string cmd = "cd '" + basin.string() +
                            "' && OMP_NUM_THREADS=2 '" PYLOR_BINARY "' -diagfile:d.xml " + control +
                            " > console.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  const std::string console = (basin / "console.txt").string();
  ASSERT_EQ(run("whole.cntrl"), 0) << TempDir::Read(console);
  ASSERT_EQ(run("first.cntrl"), 0) << TempDir::Read(console);
  fs::copy(basin / "out_first", basin / "out_second",
           fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  ASSERT_EQ(run("second.cntrl"), 0) << TempDir::Read(console);

  for (const char* file : {"soil_qi_0103.31s", "exkorr_0103.31m", "tkorr_0103.mit"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(fs::exists(basin / "out_first" / file)) << "the first run ends neither";
    const std::string continuous = TempDir::Read((basin / "out_whole" / file).string());
    ASSERT_FALSE(continuous.empty());
    EXPECT_TRUE(TempDir::Read((basin / "out_second" / file).string()) == continuous);
  }
}

}  // namespace
