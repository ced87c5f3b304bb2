// The example basin run by the program: station data that end before the end date of the
// run end it there, with the output of a regular end; a FATAL end keeps the statistics rows
// of the completed steps; a run stopped from outside writes what a run ending at its last
// step writes, and a row of the steps of each statistics interval under way. The generator routes
// every subbasin it makes to the outlet, whatever the grid's size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// A run that fails in its last step, after the sub-models wrote the states of the run's end
// and before routing ended the step, leaves the files a continued run starts from as they
// were (those of the run it continues, copied in to start it again), and no end-of-run grid:
// the states of a half-done step would start the next run wrong. The rows of the completed
// days are written.
TEST(ExampleBasin, AFatalInTheLastStepLeavesTheStateFilesAsTheyWere) {
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
  // The lake run, its lake's state written at the end; the observed discharge's row of its
  // last step (5 March 23 h) dated an hour early: routing ends that step with 203.
  TempDir::ReplaceFirst((basin / "example_lake.cntrl").string(), "0  # Writegrid POND-Grid",
                        "3  # Writegrid POND-Grid");
  TempDir::ReplaceFirst((basin / "meteo" / "observed.txt").string(), "2001 3 5 23\t",
                        "2001 3 5 22\t");
  const fs::path out = basin / "out_lake";
  fs::create_directories(out);
  const char* const kept[] = {"soil_storage.ftz_0",
                              "soil_pond.grd",
                              "chlunsat.grd",
                              "firn.stk",
                              "firn_glaciers.txt",
                              "ssnow.grd",
                              "ssto_glacier_runoff.txt",
                              "tempe.mit"};
  for (const char* file : kept) std::ofstream(out / file) << "kept\n";
  const std::string cmd = "cd '" + basin.string() +
                          "' && OMP_NUM_THREADS=2 '" PYLOR_BINARY
                          "' -diagfile:d.xml example_lake.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  ASSERT_EQ(WEXITSTATUS(rc), 203) << TempDir::Read((basin / "console.txt").string());
  for (const char* file : kept)
    EXPECT_TRUE(TempDir::Read((out / file).string()) == "kept\n") << file;
  for (const fs::directory_entry& e : fs::directory_iterator(out))
    EXPECT_NE(e.path().extension(), ".unfinished") << e.path().filename();
  EXPECT_GE(Rows(TempDir::Read((out / "precip.stat").string())), 4);
}

// Starts the program on one thread in dir, as a batch job does: its input at its end (or
// input, when given), its console in console.txt.
pid_t StartPylor(const fs::path& dir, const std::string& control, int input = -1) {
  std::string program = PYLOR_BINARY, diag_file = "-diagfile:d.xml", control_file = control;
  char* argv[] = {program.data(), diag_file.data(), control_file.data(), nullptr};
  const std::string where = dir.string(), console = (dir / "console.txt").string();
  setenv("OMP_NUM_THREADS", "1", 1);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = input >= 0 ? input : open("/dev/null", O_RDONLY);
    const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || chdir(where.c_str()) != 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execv(argv[0], argv);
    _exit(127);
  }
  return pid;
}

// Sends sig to the program in dir once file exists, whichever step it is in then; returns
// the program's exit status, or -1 when it was not there to stop or did not exit. With
// ctrl_c_after, Ctrl-C is pressed every millisecond after sig until the program has ended.
int StopWhenWritten(pid_t pid, const fs::path& dir, const fs::path& file, int sig,
                    bool ctrl_c_after = false) {
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!fs::exists(file)) {
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;
    if (std::chrono::steady_clock::now() > give_up) {
      sig = SIGKILL;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A Ctrl-C that comes while a file is written is held off and lost, as at a console: it is
  // sent again until the program says it has it.
  bool ended = false;
  for (;;) {
    kill(pid, sig);
    if (ctrl_c_after) {
      while (waitpid(pid, &status, WNOHANG) != pid) {
        kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ended = true;
      break;
    }
    if (sig != SIGINT) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (TempDir::Read((dir / "console.txt").string()).find("Cntr-C pressed!") != std::string::npos)
      break;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
  }
  if (!ended && waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The names and contents of the files in a folder.
std::map<std::string, std::string> Files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    files[e.path().filename().string()] = TempDir::Read(e.path().string());
  return files;
}

// The lines of a text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The beginning of a statistics row of a date, as the files write it.
std::string RowDate(int y, int m, int d, int h) {
  char text[32];
  std::snprintf(text, sizeof text, "%2d\t%2d\t%2d\t%2d\t", y, m, d, h);
  return text;
}

// A batch system's SIGTERM, or a Ctrl-C that nobody can answer, ends the run after its next
// step: the files are those of a run whose end date is that step, byte for byte, the
// end of the run included, and the diagnostics file is closed; but where that run leaves the
// hours of an unfinished day (or of any interval) in no row, the stopped run's statistics
// hold one more row of them, dated with its last step, before the routed discharge's fit
// tables. Ctrl-C pressed again and again after a SIGTERM, also while the end of the run is
// written, changes none of that.
TEST(ExampleBasin, ARunStoppedFromOutsideWritesWhatARunEndingAtItsLastStepWritesAndItsLastDay) {
  const struct {
    const char* name;
    int sig;
    bool ctrl_c_after;
    int status;
    std::string warning;  // up to the date of the last step
  } cases[] = {
      {"SIGTERM", SIGTERM, false, 143,
       "run stopped by SIGTERM: it ends after its next step, the step of "},
      {"Ctrl-C with the input at its end", SIGINT, false, 99,
       "run cancelled by Ctrl-C (the input has ended: choice 1): it ends after its next step, "
       "the step of "},
      {"SIGTERM, then Ctrl-C until the end", SIGTERM, true, 143,
       "run stopped by SIGTERM: it ends after its next step, the step of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path basin = dir.Dir() / "basin", reference = dir.Dir() / "reference";
    ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
    const std::string control = (basin / "example.cntrl").string();
    TempDir::ReplaceFirst(control, "31     # end day", "5      # end day");
    fs::copy(basin, reference, fs::copy_options::recursive);

    const fs::path out = basin / "out";
    const int status = StopWhenWritten(StartPylor(basin, "example.cntrl"), basin,
                                       out / "tempe_20010302.023", c.sig, c.ctrl_c_after);
    const std::string xml = TempDir::Read((basin / "d.xml").string());
    ASSERT_EQ(status, c.status) << TempDir::Read((basin / "console.txt").string());
    const std::size_t at = xml.find(c.warning);
    ASSERT_NE(at, std::string::npos) << xml;
    int d = 0, m = 0, y = 0, h = 0;
    ASSERT_EQ(std::sscanf(xml.c_str() + at + c.warning.size(), "%d.%d.%d %d h", &d, &m, &y, &h), 4);
    // A continued run starts at the next hour, the start of its [model_time].
    const std::string next = "; a run continuing it starts at ";
    const std::size_t next_at = xml.find(next, at);
    ASSERT_NE(next_at, std::string::npos) << xml;
    int nd = 0, nm = 0, ny = 0, nh = 0;
    ASSERT_EQ(std::sscanf(xml.c_str() + next_at + next.size(), "%d.%d.%d %d h", &nd, &nm, &ny, &nh),
              4);
    EXPECT_EQ(std::vector<int>({nd, nm, ny, nh}),
              h < 23 ? std::vector<int>({d, m, y, h + 1}) : std::vector<int>({d + 1, m, y, 0}));
    EXPECT_EQ(xml.find("level=\"0\""), std::string::npos) << xml;  // no failure
    EXPECT_NE(xml.find("exitcode " + std::to_string(c.status)), std::string::npos);
    EXPECT_TRUE(xml.ends_with("\"/>\n</Diag>\n")) << xml;
    EXPECT_GE(Rows(TempDir::Read((out / "precip.stat").string())), 2);  // the days before
    for (const char* end_file : {"ssnow.grd", "firn.stk", "soil_storage.ftz_0", "precip.sum"})
      EXPECT_TRUE(fs::exists(out / end_file)) << end_file;

    const std::string reference_control = (reference / "example.cntrl").string();
    TempDir::ReplaceFirst(reference_control, "5      # end day", std::to_string(d) + " # end day");
    TempDir::ReplaceFirst(reference_control, "23     # end hour",
                          std::to_string(h) + " # end hour");
    const std::string cmd = "cd '" + reference.string() +
                            "' && OMP_NUM_THREADS=1 '" PYLOR_BINARY
                            "' -diagfile:d.xml example.cntrl > console.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto stopped = Files(out), ended = Files(reference / "out");
    EXPECT_GT(ended.size(), 100u);
    const std::string last_row = RowDate(y, m, d, h);
    std::set<std::string> with_last_day;
    for (const auto& [name, text] : ended) {
      const auto it = stopped.find(name);
      if (it == stopped.end()) {
        ADD_FAILURE() << name << " missing";
        continue;
      }
      if (it->second == text) continue;
      // The same lines with one more: a row of the stopped step.
      std::vector<std::string> lines = Lines(it->second);
      const std::vector<std::string> expected = Lines(text);
      std::size_t k = 0;
      while (k < expected.size() && k < lines.size() && lines[k] == expected[k]) ++k;
      const bool one_row_more = k < lines.size() && lines[k].starts_with(last_row);
      if (one_row_more) lines.erase(lines.begin() + static_cast<long>(k));
      EXPECT_TRUE(one_row_more && lines == expected) << name << " differs";
      with_last_day.insert(name);
    }
    EXPECT_EQ(stopped.size(), ended.size());
    // Daily sums and means, the routed discharge among them, and the tracer's daily means;
    // not the rows of every step (the stores), which the run ending there writes as well.
    const bool inside_a_day = h != 23;
    for (const char* name : {"precip.stat", "qrouted.stat", "surf_qgsr.stat", "tempe.stat",
                             "sage.stat", "chlunsat.stat"})
      EXPECT_EQ(with_last_day.contains(name), inside_a_day) << name;
    for (const char* name : {"sstore.stat", "soil_sb_2.stat", "surf_stor.stat"})
      EXPECT_FALSE(with_last_day.contains(name)) << name;
    // A run that reaches its end date inside a day leaves that day's hours out of its rows.
    const std::string ended_at_stop = TempDir::Read((reference / "out" / "precip.stat").string());
    if (inside_a_day) {
      EXPECT_EQ(ended_at_stop.find(last_row), std::string::npos);
    }
  }
}

// A Ctrl-C whose question waits on an input that stays open (a console left alone), then
// SIGTERM: the run ends after its next step, as SIGTERM alone ends it, instead of waiting for
// an answer until the batch system kills it.
TEST(ExampleBasin, ASigtermEndsARunWaitingForAnAnswerToCtrlC) {
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
  TempDir::ReplaceFirst((basin / "example.cntrl").string(), "31     # end day", "5      # end day");
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const pid_t pid = StartPylor(basin, "example.cntrl", input[0]);
  close(input[0]);
  const fs::path console = basin / "console.txt";
  auto said = [&](const char* text) {
    return TempDir::Read(console.string()).find(text) != std::string::npos;
  };
  int status = 0;
  bool ended = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ended && !said("choose one of the above options") &&
         std::chrono::steady_clock::now() < give_up) {
    if (fs::exists(basin / "out" / "tempe_20010302.023")) kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  ASSERT_FALSE(ended) << TempDir::Read(console.string());
  kill(pid, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  close(input[1]);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "still waiting for the answer a minute after SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  const std::string xml = TempDir::Read((basin / "d.xml").string());
  EXPECT_NE(xml.find("run stopped by SIGTERM: it ends after its next step, the step of "),
            std::string::npos)
      << xml;
  EXPECT_TRUE(xml.ends_with("\"/>\n</Diag>\n")) << xml;
  EXPECT_GE(Rows(TempDir::Read((basin / "out" / "precip.stat").string())), 1);
  EXPECT_TRUE(fs::exists(basin / "out" / "ssnow.grd"));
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
