// A run started from the states of another, in the folder it writes its statistics into,
// replaces the rows the other wrote there: it says so before it replaces them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/app/small_basin.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Two daily steps and one station. The albedo is the state: written at the end of the run
// (write code 3) into state_dir and read back from there with read flag 1. extra_grids: more
// variable grids, each of three lines.
std::string Control(const std::string& state_dir, int read_flag, int extra_count = 0,
                    const std::string& extra_grids = "") {
  return "[output_interval]\n24\n0\n0\n1440 min from the stamp to the end of the step\n\n"
         "[output_list]\n0\n"
         "[coordinates]\n47.5\n8.25\n15\n0\n"
         "[meteo_data_count]\n1\n"
         "[meteo_names]\ntemperature\n"
         "[model_time]\n0\n1\n2\n2004\n0\n2\n2\n2004\n" +
         std::string(small_basin::deciduous_landuse) + small_basin::loam_and_grids +
         "[variable_grids]\n" + std::to_string(2 + extra_count) + "\n" + state_dir +
         "albedo.grd albedo 0 0.2\n3 at the end of the run\n" + std::to_string(read_flag) +
         "\nforcing.grd SumOfForcingUnits1 0 0\n0\n0\n" + extra_grids + small_basin::submodels_off +
         "[temperature]\n1\ntemperature.dat\nnone\nout/tempe.grd\n0 no grid\n1.0\n"
         "out/tempe.stat 2001 a row every step\n9999\n2\n0.5\n20000\n0\n1\n-100\n-100\n100\n100\n"
         "0\n\n";
}

void WriteInputs(const fs::path& dir) {
  small_basin::WriteGrids(dir);
  std::ofstream(dir / "temperature.dat")
      << "air temperature [degC]\nYY MM DD HH\t500\nYY MM DD HH\t150\n"
         "YY MM DD HH\t50\nYY MM DD HH\tstation\n2004 2 1 0\t1\n2004 2 2 0\t2\n";
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "states");
}

// Runs the control file in dir; the exit status.
int RunPylor(const fs::path& dir, const std::string& control, const std::string& diag) {
  std::ofstream(dir / "run.cntrl") << control;
  const std::string cmd = "cd '" + dir.string() +
                          "' && OMP_NUM_THREADS=1 '" PYLOR_BINARY "' -diagfile:" + diag +
                          " run.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A first run leaves its rows in out/ and its state in the state folder; a second run of the
// same days replaces the rows. It warns, once and before the first step, where it reads a
// state from out/; not where its states lie in a folder of their own or it reads none.
TEST(StateFolder, ARunReadingStatesWhereItsStatisticsAreWarnsOnceThatItReplacesThem) {
  const struct {
    const char* name;
    const char* state_dir;
    int read_flag;
    bool warned;
  } cases[] = {
      {"states read from the statistics' folder", "out/", 1, true},
      {"states in a folder of their own", "states/", 1, false},
      {"no state read", "out/", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteInputs(dir.Dir());
    ASSERT_EQ(RunPylor(dir.Dir(), Control(c.state_dir, 0), "first.xml"), 0)
        << TempDir::Read(dir.Path("console.txt"));
    ASSERT_TRUE(fs::exists(dir.Dir() / c.state_dir / "albedo.grd"));
    ASSERT_EQ(RunPylor(dir.Dir(), Control(c.state_dir, c.read_flag), "second.xml"), 0)
        << TempDir::Read(dir.Path("console.txt"));
    const std::string xml = TempDir::Read(dir.Path("second.xml"));
    const std::string warning =
        "level=\"2\" description= \"the run reads states from out/, where it replaces 1 file of "
        "rows that is there already (statistics, control-point files, tables: out/tempe.stat)";
    EXPECT_EQ(Count(xml, "reads states from"), c.warned ? 1 : 0) << xml;
    if (c.warned) {
      const std::size_t at = xml.find(warning);
      ASSERT_NE(at, std::string::npos) << xml;
      EXPECT_LT(at, xml.find("end of initialization reached")) << xml;
    }
    // The second run's rows only, either way.
    const std::string rows = TempDir::Read(dir.Path("out/tempe.stat"));
    EXPECT_EQ(Count(rows, "\n2004\t"), 2) << rows;
  }
}

// Until its set-up ends the run replaces no file of rows: one that fails at set-up, after its
// statistics were made, leaves the rows of the run before as they were.
TEST(StateFolder, ASetUpThatFailsLeavesTheRowsThere) {
  TempDir dir;
  WriteInputs(dir.Dir());
  ASSERT_EQ(RunPylor(dir.Dir(), Control("out/", 0), "first.xml"), 0)
      << TempDir::Read(dir.Path("console.txt"));
  const std::string rows = TempDir::Read(dir.Path("out/tempe.stat"));
  ASSERT_EQ(Count(rows, "\n2004\t"), 2) << rows;
  // A grid written into a folder that does not exist ends the run before its first step.
  const std::string missing_folder = "nowhere/snowfree.grd SnowFreeDaysGrid 0 0\n3\n0\n";
  EXPECT_EQ(RunPylor(dir.Dir(), Control("out/", 1, 1, missing_folder), "second.xml"), 26)
      << TempDir::Read(dir.Path("console.txt"));
  EXPECT_EQ(TempDir::Read(dir.Path("out/tempe.stat")), rows);
  for (const auto& entry : fs::directory_iterator(dir.Dir() / "out"))
    EXPECT_NE(entry.path().extension(), ".unfinished") << entry.path();
}

}  // namespace
