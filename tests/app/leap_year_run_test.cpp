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
#include "tests/support/float_bytes.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const char grid_header[] =
    "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 100\nnodata_value -9999\n";

// Daily steps stamped at hour 0 that end 1440 minutes later; one station whose
// temperature is the day of the month. A land use with the first phenology method
// whose season restarts on day 60; its forcing sum is a variable grid written at
// every month end. The base temperature lies so low that every day adds 28.4.
const char control[] =
    "[output_interval]\n24\n0\n0\n1440 min from the stamp to the end of the step\n\n"
    "[output_list]\n0\n"
    "[coordinates]\n47.5\n8.25\n15\n0\n"
    "[meteo_data_count]\n1\n"
    "[meteo_names]\ntemperature\n"
    "[model_time]\n0\n1\n2\n2004\n0\n31\n3\n2005\n"
    "[landuse_table]\n1 land use\n"
    "1 deciduous method DynamicPhenology_1 {\n"
    "  RootDist = 2; TReduWet = 0.95; HReduDry = 4; JulDays = 1 -1 30 366;\n"
    "  Albedo = 0.2 0.2 0.2 0.2; rsc = 50 50 50 50; LAI = 1 2 3 4; Z0 = 0.1 0.1 0.1 0.1;\n"
    "  VCF = 0.5 0.5 0.5 0.5; RootDepth = 0.5 0.5 0.5 0.5; AltDep = 0 0 0 0;\n"
    "  F* = 1e9; DP1_t1_dorm = 1; DP1_T_Bf = -1000; JDReset_TStart = 60;\n"
    "  maxStartJDforDP1 = 366;\n"
    "}\n"
    "[soil_table]\n1 soil type\n"
    "1 loam { method = MultipleHorizons; layers = 1 3;\n"
    "  ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; alpha = 2; Par_n = 1.4;\n"
    "  thickness = 0.1 0.3; }\n"
    "[irrigation]\n0\n1440\n"
    "[substance_transport]\n0\n"
    "[zone_grid]\nzones.asc\n"
    "[elevation_model]\ndem.asc\n"
    "[standard_grids]\n1\nlanduse.asc landuse 0\n"
    "[variable_grids]\n2\n"
    "albedo.grd albedo 0 0.2\n0\n0\n"
    "forcing.grd SumOfForcingUnits1 0 0\n6 at every month end\n0\n"
    "[radiation_correction]\n0\n1440\n"
    "[interception_model]\n0\n1440\n"
    "[evapotranspiration]\n0\n1440\n"
    "[unsatzon_model]\n0\n1440\n"
    "[SurfaceRoutingModel]\n0\n1440\n"
    "[routing_model]\n0\n1440\n"
    "[groundwater_flow]\n0\n1440\n"
    "[SiltingUpModel]\n0\n1440\n"
    "[snow_model]\n0\n1440\n"
    "[region_transition_distance]\n1000\n"
    "[precipitation_correction]\n0\n0\n1\n0\n1\n0\n"
    "[RegionalSuperposition]\n0\n1440\n"
    "[temperature]\n1\ntemperature.dat\nnone\ntempe.grd\n"
    "76 month-end grid and monthly mean\n1.0\ntempe.stat 2001 daily rows\n9999\n2\n0.5\n"
    "20000\n0\n1\n-100\n-100\n100\n100\n0\n\n";

void WriteRun(const fs::path& dir) {
  std::ofstream(dir / "run.cntrl") << control;
  std::ofstream(dir / "zones.asc") << grid_header << "1 1 2\n-9999 2 2\n";
  std::ofstream(dir / "dem.asc") << grid_header << "500 520 540\n-9999 480 470\n";
  std::ofstream(dir / "landuse.asc") << grid_header << "1 1 1\n-9999 1 1\n";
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
