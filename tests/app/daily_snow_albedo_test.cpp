// A run of the program with daily steps: the evapotranspiration of a snow-covered cell reads
// the snow's albedo, which the snow model wrote at the end of the day before, although the
// land-use parameters of the new day are made before it in every step; a run continued from
// another reads it from the albedo the first wrote at its end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/small_basin.h"
#include "tests/support/temp_dir.h"
#include "tests/vertical/etpetr_fixture.h"
#include "tests/vertical/snowmod_fixture.h"

namespace fs = std::filesystem;

namespace {

const char grid_header[] =
    "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1000\nnodata_value -9999\n";

// A station file of constant values (one per station) for days 1..3 of March 2001, at
// hour 0 with the whole day to the step's end; the stations stand on the cells' centres.
void WriteStations(const fs::path& file, const std::vector<float>& first_day,
                   const std::vector<float>& later) {
  std::ofstream out(file);
  out << "title\nYY MM DD HH";
  for (std::size_t s = 0; s < first_day.size(); ++s) out << "\t500";
  out << "\nYY MM DD HH";
  for (std::size_t s = 0; s < first_day.size(); ++s) out << '\t' << 500 + 1000 * s;
  out << "\nYY MM DD HH";
  for (std::size_t s = 0; s < first_day.size(); ++s) out << "\t500";
  out << "\nYY MM DD HH";
  for (std::size_t s = 0; s < first_day.size(); ++s) out << "\tstation" << s;
  out << '\n';
  for (int day = 1; day <= 3; ++day) {
    out << "2001 3 " << day << " 0";
    for (float v : day == 1 ? first_day : later) out << '\t' << v;
    out << '\n';
  }
}

std::string MeteoSection(const std::string& name) {
  return "[" + name + "]\n4   nearest station\n" + name + ".dat\nnone\n" + name + ".grd\n0\n1.0\n" +
         name + ".stat 0\n9999\n2\n0.5\n20000\n0\n1\n-9000\n-9000\n9000\n9000\n0\n\n";
}

// Rows of a statistics file after its three header lines, as numbers.
std::vector<std::vector<double>> Rows(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (n <= 3) continue;
    std::istringstream fields(line);
    std::vector<double> row;
    for (double v = 0; fields >> v;) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

// A daily run of days first..last of March 2001 in dir: one cell under 30 mm of fresh snow
// on the first day, its neighbour bare, at -5 degC with the same radiation; the land use's
// albedo is 0.2, the snow's 0.8. state: the snow's state grids and the albedo written at
// the run's end (write code 3); continued: read back from dir (every read flag 1).
struct DailyRun {
  int first = 1, last = 3;
  bool state = false, continued = false;

  void Write(const fs::path& d) const {
    WriteStations(d / "temperature.dat", {-5}, {-5});
    WriteStations(d / "precipitation.dat", {30, 0}, {0, 0});
    WriteStations(d / "global_radiation.dat", {2400}, {2400});  // [Wh/m2 per day]
    std::ofstream(d / "zones.asc") << grid_header << "1 2\n";
    std::ofstream(d / "dem.asc") << grid_header << "500 500\n";
    std::ofstream(d / "landuse.asc") << grid_header << "1 1\n";
    SnowSection snow;
    snow.albmin = snow.albmax = "0.8";
    snow.statcode = "0";
    snow.writecode = state ? "3" : "0";
    snow.readgrids = continued ? "1" : "0";
    EtpSection etp;
    etp.method = "3";
    etp.fk = "0";
    etp.statcode = "2001";  // zone means, one row per step
    const std::string off = "\n0\n1440\n";
    std::ofstream(d / "run.cntrl")
        << "[output_interval]\n24\n0\n0\n1440\n\n"
           "[output_list]\n0\n"
           "[coordinates]\n47\n9\n15\n0\n"
           "[meteo_data_count]\n3\n"
           "[meteo_names]\ntemperature\nprecipitation\nglobal_radiation\n"
           "[model_time]\n0\n"
        << first << "\n3\n2001\n0\n"
        << last
        << "\n3\n2001\n"
           "[landuse_table]\n1 land use\n"
           "1 meadow { method = VariableDayCount; RootDist = 1; TReduWet = 0.95; HReduDry = 2;\n"
           "  JulDays = 1 366; Albedo = 0.2 0.2; rsc = 60 60; LAI = 1 1; Z0 = 0.1 0.1;\n"
           "  VCF = 0.5 0.5; RootDepth = 0.5 0.5; AltDep = 0 0; }\n"
        << small_basin::loam_and_grids << "[variable_grids]\n1\nalbedo.grd albedo 0 0.2\n"
        << (state ? 3 : 0) << "\n"
        << (continued ? 1 : 0)
        << "\n"
           "[radiation_correction]"
        << off << "[interception_model]" << off << "[unsatzon_model]" << off
        << "[SurfaceRoutingModel]" << off << "[routing_model]" << off << "[groundwater_flow]" << off
        << "[SiltingUpModel]" << off << "[RegionalSuperposition]" << off
        << "[precipitation_correction]\n0\n0\n1\n0\n1\n0\n"
           "[region_transition_distance]\n1000\n"
           "[evapotranspiration]\n1\n1440\n"
        << etp.Text() << "\n[snow_model]\n1\n1440\n"
        << snow.Text() << "\n"
        << MeteoSection("temperature") << MeteoSection("precipitation")
        << MeteoSection("global_radiation");
  }

  // Runs it in dir; the rows of its etp.stat: year, month, day, hour, zone 1 (snow), zone 2
  // (bare), the basin.
  std::vector<std::vector<double>> Run(const TempDir& dir) const {
    Write(dir.Dir());
    const std::string cmd = "cd '" + dir.Dir().string() +
                            "' && OMP_NUM_THREADS=1 '" PYLOR_BINARY
                            "' -diagfile:d.xml run.cntrl > console.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0) << TempDir::Read(dir.Path("console.txt"));
    return Rows(TempDir::Read(dir.Path("etp.stat")));
  }
};

// WENDLING without the coast term is proportional to 1.1 - albedo: on the first day both
// cells evaporate alike (the snow model has not run yet), later the snow-covered one a third
// of the bare one.
TEST(DailySteps, EvapotranspirationOverSnowUsesTheSnowsAlbedo) {
  TempDir dir;
  const auto rows = DailyRun{}.Run(dir);
  ASSERT_EQ(rows.size(), 3u) << TempDir::Read(dir.Path("etp.stat"));
  ASSERT_EQ(rows[0].size(), 7u);
  // The radiation is read in Wh/m2 per step: 2400 over the day.
  EXPECT_NEAR(rows[0][5], 2400 * 0.36 * (1.1 - 0.2) * (-5 + 22) / ((-5 + 123) * 150.0), 1e-5);
  EXPECT_NEAR(rows[0][4], rows[0][5], 1e-4) << "day 1: no snow model step before it";
  for (int day = 2; day <= 3; ++day) {
    SCOPED_TRACE(day);
    EXPECT_NEAR(rows[day - 1][4], rows[day - 1][5] * (1.1 - 0.8) / (1.1 - 0.2), 1e-4);
  }
}

// A run continued on day 3 from the states the first two days left: its first step reads
// the snow's albedo the first run wrote at its end, as the continuous run's third day does,
// not the land use's.
TEST(DailySteps, AContinuedRunEvaporatesOverSnowWithTheAlbedoItReadBack) {
  TempDir whole, halves;
  const auto continuous = DailyRun{}.Run(whole);
  ASSERT_EQ(continuous.size(), 3u);
  DailyRun first;
  first.last = 2;
  first.state = true;
  ASSERT_EQ(first.Run(halves).size(), 2u);
  DailyRun second;
  second.first = second.last = 3;
  second.state = second.continued = true;
  const auto rows = second.Run(halves);
  ASSERT_EQ(rows.size(), 1u) << TempDir::Read(halves.Path("etp.stat"));
  EXPECT_EQ(rows[0], continuous[2]);
}

}  // namespace
