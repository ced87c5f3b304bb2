// The example basin run by the program: station data that end before the end date of the
// run end it there, with the output of a regular end; a FATAL end keeps the statistics rows
// of the completed steps. The generator routes every subbasin it makes to the outlet,
// whatever the grid's size.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// A run ended by a FATAL keeps the rows of the steps it completed in every statistics file,
// the tracer statistics of each sub-model among them.
TEST(ExampleBasin, AFatalEndKeepsTheCompletedDaysInEveryStatisticsFile) {
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
  // The station files end after 2 March, the humidity's regression file and the run later.
  for (const char* input : {"temperature.dat", "precipitation.dat", "wind_speed.dat",
                            "global_radiation.dat", "sunshine_duration.dat", "air_pressure.dat"})
    CutAfterDay(basin / "meteo" / input, 2);
  const fs::path control = basin / "example.cntrl";
  std::string text = TempDir::Read(control.string());
  const std::size_t at = text.find("31     # end day");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 2, "5 ");
  std::ofstream(control) << text;
  const std::string cmd = "cd '" + basin.string() +
                          "' && OMP_NUM_THREADS=2 '" PYLOR_BINARY
                          "' -diagfile:d.xml example.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  ASSERT_EQ(WEXITSTATUS(rc), 52) << TempDir::Read((basin / "console.txt").string());

  const fs::path out = basin / "out";
  EXPECT_EQ(Rows(TempDir::Read((out / "precip.stat").string())), 2);
  for (const char* file :
       {"chlgrou1.stat", "chlgrou2.stat", "chlunsat.stat", "chlsnow_.sta", "chlinter.sta",
        "chlSilti.sta", "chlSurfa.sta", "chlirrig.sta", "chlrouti.sta", "chlpoint.stat"})
    EXPECT_TRUE(fs::exists(out / file)) << file;
  int files = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(out)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".stat" && ext != ".sta") continue;
    ++files;
    std::istringstream in(TempDir::Read(e.path().string()));
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    int y = 0, m = 0, d = 0, h = 0;
    std::sscanf(last.c_str(), "%d %d %d %d", &y, &m, &d, &h);
    EXPECT_TRUE(y == 2001 && m == 3 && d == 2 && h == 23) << e.path().filename() << ": " << last;
  }
  EXPECT_GT(files, 60);
  EXPECT_EQ(Rows(TempDir::Read((out / "chlgrou1.stat").string())), 2);
  EXPECT_EQ(Rows(TempDir::Read((out / "chlgrou2.stat").string())), 2);
}

// The cell values of an ASCII grid other than nodata, row by row (nodata as 0).
std::vector<int> GridCodes(const std::string& file) {
  std::istringstream in(TempDir::Read(file));
  std::string key;
  double nodata = 0, value = 0;
  for (int n = 0; n < 6; ++n) in >> key >> (n == 5 ? nodata : value);
  std::vector<int> codes;
  while (in >> value) codes.push_back(value == nodata ? 0 : static_cast<int>(value));
  return codes;
}

// The routing descriptions of a control file: per subbasin (TG) the subbasins its channels
// (OL) bring in and the codes of its reservoirs (SP), in the order written.
struct description {
  int code = 0;
  std::vector<int> tributaries, reservoirs;
};
std::vector<description> RoutingDescriptions(const std::string& control_text) {
  std::istringstream in(control_text.substr(control_text.find("[routing_model]")));
  std::vector<description> d;
  for (std::string line; std::getline(in, line) && !(line.empty() && !d.empty());) {
    std::istringstream words(line);
    std::string element;
    int code = 0;
    if (!(words >> element >> code)) continue;
    if (element == "TG") d.push_back({code, {}, {}});
    if (d.empty()) continue;
    if (element == "OL") d.back().tributaries.push_back(code);
    if (element == "SP") d.back().reservoirs.push_back(code);
  }
  return d;
}

TEST(ExampleBasin, EverySubbasinDrainsToTheReservoirAtTheOutletAtEverySize) {
  // The default valley, and stretched to four subbasins (examples/check runs ten).
  const struct {
    const char* size;
    int subbasins;
  } cases[] = {{"", 3}, {"--rows 60 --cols 1200", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const std::string basin = (dir.Dir() / "basin").string();
    ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin + "' --days 1 " + c.size).c_str()),
              0);
    const std::vector<int> zones = GridCodes(basin + "/grids/zones.asc");
    const std::set<int> codes(zones.begin(), zones.end());
    std::set<int> expected{0};
    for (int z = 1; z <= c.subbasins; ++z) expected.insert(z);
    ASSERT_EQ(codes, expected);
    const int outlet = c.subbasins;  // the lowest subbasin
    for (const char* control : {"example.cntrl", "example_lake.cntrl"}) {
      SCOPED_TRACE(control);
      const std::string text = TempDir::Read(basin + "/" + control);
      // Each subbasin described once, after the ones that flow into it; each but the outlet
      // flows into exactly one other, down to the outlet.
      std::map<int, int> into, position;
      int n = 0;
      for (const description& d : RoutingDescriptions(text)) {
        EXPECT_TRUE(position.emplace(d.code, ++n).second) << "subbasin " << d.code << " twice";
        for (int t : d.tributaries) {
          EXPECT_TRUE(into.emplace(t, d.code).second) << "subbasin " << t << " flows in twice";
          EXPECT_TRUE(position.contains(t)) << "subbasin " << t << " described after " << d.code;
        }
        EXPECT_EQ(d.reservoirs, d.code == outlet ? std::vector<int>{outlet} : std::vector<int>{});
      }
      EXPECT_EQ(position.size(), static_cast<size_t>(c.subbasins));
      for (int z = 1; z <= c.subbasins; ++z) {
        EXPECT_TRUE(position.contains(z)) << "subbasin " << z << " not described";
        int at = z;
        for (int step = 0; into.contains(at) && step <= c.subbasins; ++step) at = into.at(at);
        EXPECT_EQ(at, outlet) << "subbasin " << z << " does not drain to the outlet";
      }
      EXPECT_NE(text.find("[abstraction_rule_reservoir_" + std::to_string(outlet) + "]"),
                std::string::npos);
    }
    // The lake of the lake run is the outlet's reservoir and lies in the outlet's subbasin.
    const std::vector<int> lake = GridCodes(basin + "/grids/lake_codes.asc");
    ASSERT_EQ(lake.size(), zones.size());
    int lake_cells = 0;
    for (size_t i = 0; i < lake.size(); ++i) {
      if (lake[i] == 0) continue;
      ++lake_cells;
      EXPECT_EQ(lake[i], outlet);
      EXPECT_EQ(zones[i], outlet);
    }
    EXPECT_EQ(lake_cells, 15);
  }
}

// Asking for help, or an option where the directory belongs, writes nothing.
TEST(ExampleBasin, HelpAndMistypedCommandLinesWriteNothing) {
  const struct {
    const char* args;
    int status;
    const char* output;  // on the standard output
  } cases[] = {
      {"--help", 0, "usage: pylor_example_basin <directory>"},
      {"-h", 0, "usage: pylor_example_basin <directory>"},
      {"basin --rows 100 --help", 0, "usage: pylor_example_basin <directory>"},
      {"--days", 2, ""},
      {"--rows 100 basin", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir, console;
    const std::string cmd = "cd '" + dir.Dir().string() + "' && '" PYLOR_EXAMPLE_BASIN "' " +
                            c.args + " > '" + console.Path("out.txt") + "' 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    const std::string said = TempDir::Read(console.Path("out.txt"));
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), c.status);
    EXPECT_NE(said.find(c.output), std::string::npos) << said;
    EXPECT_TRUE(fs::is_empty(dir.Dir()));
  }
}

}  // namespace
