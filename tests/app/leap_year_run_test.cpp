// A run of the program with daily steps from 1 February 2004 to 31 March 2005: month ends,
// monthly means, daily statistics rows and the phenology's day 60 follow the February of
// each year.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "tests/app/small_basin.h"
#include "tests/support/float_bytes.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Daily steps stamped at hour 0 that end 1440 minutes later; one station whose
// temperature is the day of the month. A land use with the first phenology method
// whose season restarts on day 60; its forcing sum is a variable grid written at
// every month end. The base temperature lies so low that every day adds 28.4.
const std::string control =
    "[output_interval]\n24\n0\n0\n1440 min from the stamp to the end of the step\n\n"
    "[output_list]\n0\n"
    "[coordinates]\n47.5\n8.25\n15\n0\n"
    "[meteo_data_count]\n1\n"
    "[meteo_names]\ntemperature\n"
    "[model_time]\n0\n1\n2\n2004\n0\n31\n3\n2005\n" +
    std::string(small_basin::deciduous_landuse) + small_basin::loam_and_grids +
    "[variable_grids]\n2\n"
    "albedo.grd albedo 0 0.2\n0\n0\n"
    "forcing.grd SumOfForcingUnits1 0 0\n6 at every month end\n0\n" +
    small_basin::submodels_off +
    "[temperature]\n1\ntemperature.dat\nnone\ntempe.grd\n"
    "76 month-end grid and monthly mean\n1.0\ntempe.stat 2001 daily rows\n9999\n2\n0.5\n"
    "20000\n0\n1\n-100\n-100\n100\n100\n0\n\n";

void WriteRun(const fs::path& dir) {
  std::ofstream(dir / "run.cntrl") << control;
  small_basin::WriteGrids(dir);
  std::ofstream stations(dir / "temperature.dat");
  stations << "air temperature [degC]\nYY MM DD HH\t500\nYY MM DD HH\t150\n"
              "YY MM DD HH\t50\nYY MM DD HH\tstation\n";
  for (long n = calendar::DaysSinceEpoch(2004, 2, 1); n <= calendar::DaysSinceEpoch(2005, 3, 31);
       ++n) {
    const calendar::date d = calendar::DateFromDaysSinceEpoch(n);
    stations << d.year << ' ' << d.month << ' ' << d.day << " 0\t" << d.day << '\n';
  }
}

// Cell (1,1) of a binary grid file; NaN when the file is missing.
float FirstCell(const fs::path& file) {
  if (!fs::exists(file)) return std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> cells = FloatsFromLittleEndian(TempDir::Read(file.string()), 48);
  return cells.empty() ? std::numeric_limits<float>::quiet_NaN() : cells[0];
}

int RowsOf(const std::string& stat_text, const std::string& year_month) {
  int n = 0;
  std::istringstream in(stat_text);
  for (std::string line; std::getline(in, line);) n += line.starts_with(year_month);
  return n;
}

TEST(LeapYearRun, MonthEndsMeansRowsAndPhenologyFollowEachFebruary) {
  TempDir dir;
  WriteRun(dir.Dir());
  const std::string cmd = "cd '" + dir.Dir().string() +
                          "' && OMP_NUM_THREADS=1 '" PYLOR_BINARY
                          "' -diagfile:d.xml run.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  ASSERT_EQ(WEXITSTATUS(rc), 0) << TempDir::Read(dir.Path("console.txt"));
  const fs::path out = dir.Dir();

  // Month-end grids: the day of the month of the last day.
  EXPECT_EQ(FirstCell(out / "tempe_20040229.000"), 29.0f);
  EXPECT_EQ(FirstCell(out / "tempe_20050228.000"), 28.0f);
  EXPECT_FALSE(fs::exists(out / "tempe_20040228.000"));
  EXPECT_EQ(FirstCell(out / "tempe_20050331.000"), 31.0f);
  // Monthly means of the days 1..n are (n + 1) / 2.
  EXPECT_FLOAT_EQ(FirstCell(out / "tempe_0402.mit"), 15.0f);
  EXPECT_FLOAT_EQ(FirstCell(out / "tempe_0502.mit"), 14.5f);
  EXPECT_FLOAT_EQ(FirstCell(out / "tempe_0403.mit"), 16.0f);
  // One statistics row a day.
  const std::string stat = TempDir::Read(dir.Path("tempe.stat"));
  EXPECT_EQ(RowsOf(stat, "2004\t 2\t"), 29);
  EXPECT_EQ(RowsOf(stat, "2005\t 2\t"), 28);
  EXPECT_EQ(RowsOf(stat, "2004\t12\t"), 31);

  // Day 60: 29 February 2004 (the season restarts, the forcing sum ends the day at 0),
  // 1 March 2005; by 31 March 31 and 30 days of forcing have been added.
  constexpr float rate = 28.4f;
  EXPECT_EQ(FirstCell(out / "forcing_20040229.000"), 0.0f);
  EXPECT_NEAR(FirstCell(out / "forcing_20040331.000"), 31 * rate, 1e-3);
  EXPECT_GT(FirstCell(out / "forcing_20050228.000"), 300 * rate);
  EXPECT_NEAR(FirstCell(out / "forcing_20050331.000"), 30 * rate, 1e-3);
}

}  // namespace
