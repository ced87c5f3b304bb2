// The example basin run by the program: station data that end before the end date of the
// run end it there, with the output of a regular end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Keeps the header lines and the records of the first days of a station or regression
// file.
void CutAfterDay(const fs::path& file, int last_day) {
  std::ifstream in(file);
  std::ostringstream kept;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    int y = 0, m = 0, d = 0;
    if (n > 5 && std::sscanf(line.c_str(), "%d %d %d", &y, &m, &d) == 3 && d > last_day) break;
    kept << line << '\n';
  }
  in.close();
  std::ofstream(file) << kept.str();
}

int Rows(const std::string& stat_text) {
  int n = 0;
  std::istringstream in(stat_text);
  for (std::string line; std::getline(in, line);) n += line.starts_with("2001\t");
  return n;
}

TEST(ExampleBasin, DataEndingEarlyEndTheRunWithItsWholeRunOutput) {
  TempDir dir;
  const std::string basin = (dir.Dir() / "basin").string();
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin + "'").c_str()), 0);
  for (const char* input : {"temperature.dat", "precipitation.dat", "humidity.reg",
                            "wind_speed.dat", "global_radiation.dat", "sunshine_duration.dat",
                            "air_pressure.dat", "air_pressure_gradient.dat"}) {
    CutAfterDay(fs::path(basin) / "meteo" / input, 3);
  }
  const std::string cmd = "cd '" + basin +
                          "' && OMP_NUM_THREADS=1 '" PYLOR_BINARY
                          "' -diagfile:d.xml example.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0) << TempDir::Read(basin + "/console.txt");
  // Three days of hourly data: three daily rows, the last day's grids, and the run's
  // mean and sum although [model_time] runs to 31 March.
  EXPECT_EQ(Rows(TempDir::Read(basin + "/out/tempe.stat")), 3);
  EXPECT_EQ(Rows(TempDir::Read(basin + "/out/precip.stat")), 3);
  EXPECT_TRUE(fs::exists(basin + "/out/tempe_20010303.023"));
  EXPECT_FALSE(fs::exists(basin + "/out/tempe_20010304.023"));
  EXPECT_TRUE(fs::exists(basin + "/out/tempe.mit"));
  EXPECT_TRUE(fs::exists(basin + "/out/precip.sum"));
  EXPECT_NE(
      TempDir::Read(basin + "/console.txt").find("the meteorological data end on 3.3.2001 23:00"),
      std::string::npos);
}

}  // namespace
