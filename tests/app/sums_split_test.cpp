// The example's last day continued inside the day, as a run stopped at 13 h is: the program
// run three times on the example basin written by its generator.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "tests/app/example_split.h"
#include "tests/support/temp_dir.h"

namespace {

// From 31 March 10 h to its end, once whole and once split after 13 h (every state written at
// the first run's end, read back by the second). The day's interflow sums of the soil model,
// the daily radiation ratio and the month's corrected temperature (write code 70 here) of the
// second run are the continuous run's, to the byte: the first run's hours of the day and
// month carry over with the soil's read flag.
TEST(ContinuedSums, TheDayAndMonthOfARunContinuedInsideADayAreTheContinuousRuns) {
  ExampleSplit split;
  ASSERT_TRUE(split.Generated());
  const std::pair<std::string, std::string> monthly_mean{"80     # write code: daily mean",
                                                         "70     # write code: monthly mean"};
  const ExampleSplit::lines from_10_h = {{"0      # start hour", "10     # start hour"},
                                         {"1      # start day", "31     # start day"},
                                         {"15     # end day: the first half", "31     # end day"},
                                         monthly_mean};
  ExampleSplit::lines first = from_10_h;
  first.emplace_back("23     # end hour", "13     # end hour");
  split.Variant("example_first_half.cntrl", "whole", from_10_h);
  split.Variant("example_first_half.cntrl", "first", first);
  split.Variant("example_second_half.cntrl", "second",
                {{"0      # start hour", "14     # start hour"},
                 {"16     # start day: the day after the first half", "31     # start day"},
                 monthly_mean});
  if (HasFatalFailure()) return;
  split.RunAll("out_first_half");
  if (HasFatalFailure()) return;

  for (const char* file : {"soil_qi_0103.31s", "exkorr_0103.31m", "tkorr_0103.mit"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(std::filesystem::exists(split.Out("first", file))) << "the first run ends neither";
    const std::string continuous = TempDir::Read(split.Out("whole", file).string());
    ASSERT_FALSE(continuous.empty());
    EXPECT_TRUE(TempDir::Read(split.Out("second", file).string()) == continuous);
  }
}

}  // namespace
