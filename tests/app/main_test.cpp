/*
 * Tests the program in two ways: as a child process started through the shell, judged by its exit
 * status, console and diagnostics file, and inside the test process through RunControlFiles,
 * DiagThreshold and ScanOptions. The process tests fill a fresh temporary directory with
 * WriteMinimalRun, start the binary with RunPylor and search the texts with Contains and Count.
 * The minimal run has three valid cells, on which the expected thread counts and zone means rest.
 * For exceptions, a kit that throws at its first object shows the way from the throw to the exit
 * code without a model run.
 */
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/program.h"
#include "app/run_kit.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct run_result {
  // The exit code, 0 to 255, or -1 when the process did not end by exiting, for example when a
  // signal killed it.
  int status;
  std::string console;
};

// Runs the program in dir with the given arguments; the console is captured to a file.
// env: assignments for the program's environment, as env(1) takes them.
run_result RunPylor(const fs::path& dir, const std::string& args, const std::string& env = "") {
  // The arguments reach the shell unquoted, so a case can pass several of them and has to quote
  // special characters itself. The redirection comes last and sends both output streams to one
  // file inside the run's directory.
  const std::string cmd = "cd '" + dir.string() + "' && " +
                          (env.empty() ? "" : "env " + env + " ") + "'" PYLOR_BINARY "' " + args +
                          " > console.txt 2>&1";
  // system returns a wait status, not the exit code, so it has to be unpacked with the W macros.
  const int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempDir::Read((dir / "console.txt").string())};
}

// The smallest control file that builds a run: global sections, no meteorological
// variable (one step dated -9999), no tracer.
const char minimal_control[] =
    "# a run without forcing\n"
    "[output_interval]\n24 progress every day\n0 no warnings\n0 mm\n0 min to the end\n\n"
    "[output_list]\n0\n"
    "[coordinates]\n47.5\n8.25\n15\n0\n"
    "[meteo_data_count]\n0\n"
    "[meteo_names]\n"
    "[model_time]\n0\n1\n1\n2000\n23\n31\n1\n2000\n"
    "[landuse_table]\n0 land uses\n"
    "[soil_table]\n1 soil type\n"
    "1 loam { method = MultipleHorizons; layers = 1 3;\n"
    "  ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; alpha = 2; Par_n = 1.4;\n"
    "  thickness = 0.1 0.3; }\n"
    "[irrigation]\n0 no irrigation\n60 min\n"
    "[substance_transport]\n0 tracers\n"
    "[zone_grid]\nzones.asc\n"
    "[elevation_model]\ndem.asc\n"
    "[standard_grids]\n0\n"
    "[variable_grids]\n0\n"
    "[radiation_correction]\n0 off\n60 min\n"
    "[interception_model]\n0 off\n60 min\n"
    "[evapotranspiration]\n0 off\n1440 min\n"
    "[unsatzon_model]\n0 off\n60 min\n"
    "[SurfaceRoutingModel]\n0 off\n60 min\n"
    "[routing_model]\n0 off\n60 min\n"
    "[groundwater_flow]\n0 off\n60 min\n"
    "[SiltingUpModel]\n0 off\n60 min\n"
    "[snow_model]\n0 off\n60 min\n"
    "[region_transition_distance]\n1000 m\n"
    "[precipitation_correction]\n0 off\n0\n1\n0\n1\n0\n"
    "[RegionalSuperposition]\n0 off\n60 min\n";

// The minimal control file under the given name, with the two grids it names.
void WriteMinimalRun(const fs::path& dir, const std::string& control_name) {
  const char header[] =
      "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 100\nnodata_value -9999\n";
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // program starts.
  std::ofstream(dir / control_name) << minimal_control;
  // The nodata cell leaves zone 1 with two cells and zone 2 with one. The three cells in the
  // thread entries and the shares 2/3 and 1/3 of the grid list test come from here.
  std::ofstream(dir / "zones.asc") << header << "1 1\n-9999 2\n";
  std::ofstream(dir / "dem.asc") << header << "500 520\n-9999 480\n";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One start of the program with its expected status and texts. xml_file is relative to the run's
// directory and names the default file where no usable -diagfile option is given. The xml texts
// are written as they stand in the file, with markup characters escaped.
struct process_case {
  const char* name;
  std::string args;
  int status;
  std::string xml_file;
  std::vector<std::string> console_has;
  std::vector<std::string> xml_has;
  std::vector<std::string> xml_lacks;
};

TEST(Program, ExitStatusConsoleAndDiagnosticsFile) {
  // Zero goes with the closing "exitcode" entry, while a failing start ends with "Program aborted"
  // and lacks that entry. At warning level the closing entries reach the console but not the file,
  // which is why the first two cases differ in their xml texts.
  const std::vector<process_case> cases = {
      {"options only: no run, exit 0",
       "-diaglevel:warning -diagfile:d.xml",
       0,
       "d.xml",
       {"Version: ", "exitcode 0\no.k.\n\nthe end.\n"},
       {"description= \"Pylor start at ", "description= \"Pylor finished at "},
       {"level=\"4\"", "exitcode"}},
      {"options only at debug level: closing entries in the file",
       "-diaglevel:Debug -diagfile:d.xml",
       0,
       "d.xml",
       {"exitcode 0"},
       {"<line level=\"4\" description= \"exitcode 0\"/>",
        "<line level=\"4\" description= \"o.k.;;the end.\"/>"},
       {}},
      {"no argument: usage message, exit 2, default file name",
       "",
       2,
       "Pylor_Diag.xml",
       {"usage: pylorrun <1.cntrl-file> [<2.cntrl-file> ... [n.cntrl-file]]",
        "Execption 2 caught at top level!", "Program aborted with exit code 2"},
       {"<line level=\"0\" description= \";usage: pylorrun &lt;1.cntrl-file&gt;",
        "exceptions in ModellApplication::init() caught!",
        "<line level=\"0\" description= \"Program aborted with exit code 2\"/>"},
       {"exitcode"}},
      {"--help: the usage, exit 2, no run",
       "-diagfile:d.xml --help run.cntrl",
       2,
       "d.xml",
       {"usage: pylor [-diaglevel:", "Program aborted with exit code 2"},
       {"<line level=\"0\" description= \";usage: pylorrun &lt;1.cntrl-file&gt;"},
       {"error opening --help", "end of initialization reached..."}},
      {"a directory as control file: said so",
       "-diagfile:d.xml sub",
       28,
       "d.xml",
       {"error opening sub: it is a directory, not a control file"},
       {"<line level=\"0\" description= \"error opening sub: it is a directory"},
       {"error closing"}},
      {"missing control file: its code and a fatal line",
       "-diagfile:d.xml missing.cntrl",
       28,
       "d.xml",
       {"error opening missing.cntrl", "Program aborted with exit code 28"},
       {"<line level=\"0\" description= \"error opening missing.cntrl\"/>",
        "<line level=\"0\" description= \"Execption 28 caught at top level!\"/>"},
       {"exitcode"}},
      {"a fatal first run does not stop the second",
       "-diagfile:d.xml first.cntrl second.cntrl",
       28,
       "d.xml",
       {"error opening first.cntrl", "error opening second.cntrl"},
       {"error opening first.cntrl",
        "run of first.cntrl aborted with exit code 28; the next control file runs",
        "error opening second.cntrl"},
       {"run of second.cntrl aborted"}},
      {"option names are case sensitive: a capital one names a control file",
       "-DIAGFILE:d.xml",
       28,
       "Pylor_Diag.xml",
       {"error opening -DIAGFILE:d.xml"},
       {"error opening -DIAGFILE:d.xml"},
       {}},
      {"markup in a control-file name keeps the file well formed",
       "-diagfile:d.xml \"a<b&'c\\\".cntrl\"",
       28,
       "d.xml",
       {"error opening a<b&'c\".cntrl"},
       {"error opening a&lt;b&amp;&apos;c&quot;.cntrl"},
       {}},
      {"existing control file: the run ends normally",
       "-diagfile:d.xml run.cntrl",
       0,
       "d.xml",
       {"exitcode 0"},
       {"file modapuzr, compiled at "},
       {"FATAL"}},
  };
  for (const process_case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteMinimalRun(dir.Dir(), "run.cntrl");
    // Present in every case, though just the case that passes a directory as control file uses it.
    fs::create_directory(dir.Dir() / "sub");
    const run_result r = RunPylor(dir.Dir(), c.args);
    EXPECT_EQ(r.status, c.status) << r.console;
    for (const auto& part : c.console_has) EXPECT_TRUE(Contains(r.console, part)) << part;
    const std::string xml = TempDir::Read((dir.Dir() / c.xml_file).string());
    for (const auto& part : c.xml_has) EXPECT_TRUE(Contains(xml, part)) << part << "\n" << xml;
    for (const auto& part : c.xml_lacks) EXPECT_FALSE(Contains(xml, part)) << part;
    // The root element has to be closed on every way out, after a fatal error as well, or the file
    // could not be parsed.
    EXPECT_TRUE(xml.ends_with("\"/>\n</Diag>\n")) << xml;
    // The full syntax check runs where xmllint is installed; elsewhere the text comparisons above
    // have to do.
    if (fs::exists("/usr/bin/xmllint")) {
      const std::string lint =
          "/usr/bin/xmllint --noout '" + (dir.Dir() / c.xml_file).string() + "'";
      EXPECT_EQ(std::system(lint.c_str()), 0);
    }
  }
}

TEST(Program, TwoControlFilesAreTwoRunsInOneFile) {
  TempDir dir;
  WriteMinimalRun(dir.Dir(), "a.cntrl");
  WriteMinimalRun(dir.Dir(), "b.cntrl");
  const run_result r = RunPylor(dir.Dir(), "-diagfile:d.xml a.cntrl b.cntrl");
  EXPECT_EQ(r.status, 0) << r.console;
  // Each run leaves a file named after its own control file, so two runs in one directory do not
  // overwrite each other's.
  EXPECT_TRUE(fs::exists(dir.Dir() / "a.cntrl.$$$"));
  EXPECT_TRUE(fs::exists(dir.Dir() / "b.cntrl.$$$"));
  const std::string xml = TempDir::Read(dir.Path("d.xml"));
  EXPECT_EQ(Count(xml, "end of initialization reached..."), 2u);
  EXPECT_EQ(Count(xml, "reached end of simulation sucessfully"), 2u);
  EXPECT_EQ(Count(xml, "deleting modules..."), 2u);
  // The entries of a run appear twice, but the exit code belongs to the process and is written
  // once, after the last run.
  EXPECT_EQ(Count(xml, "exitcode 0"), 1u);
}

TEST(Program, ThreadsFollowTheBasinSizeAndIdleThreadsSleepUnlessTheEnvironmentSays) {
  // Three cells: one thread whatever the environment allows, in each run of the process,
  // unless it asks for all.
  struct policy_case {
    // Arguments for env(1). The -u options remove variables that the shell starting the tests may
    // have set, which would otherwise change the entry.
    std::string env;
    // Part of the expected entry; where it stops early, the rest of the entry may vary.
    std::string entry;
  };
  const policy_case cases[] = {
      // The spin count follows the machine's load: either count will do here.
      {"-u OMP_WAIT_POLICY -u GOMP_SPINCOUNT PYLOR_ALL_THREADS=0 OMP_NUM_THREADS=4",
       "cell loops on 1 of 4 threads for 3 cells (one per 8192), OMP_WAIT_POLICY=passive, "
       "GOMP_SPINCOUNT="},
      // Every thread allowed, whatever the size: what comparisons of thread counts need.
      {"-u OMP_WAIT_POLICY PYLOR_ALL_THREADS=1 OMP_NUM_THREADS=4",
       "cell loops on 4 of 4 threads for 3 cells (PYLOR_ALL_THREADS set), "
       "OMP_WAIT_POLICY=passive"},
      {"-u OMP_WAIT_POLICY GOMP_SPINCOUNT=2000 OMP_NUM_THREADS=4",
       "OMP_WAIT_POLICY=passive, GOMP_SPINCOUNT=2000"},
      {"-u GOMP_SPINCOUNT -u PYLOR_ALL_THREADS OMP_WAIT_POLICY=active OMP_NUM_THREADS=3",
       "cell loops on 1 of 3 threads for 3 cells (one per 8192), OMP_WAIT_POLICY=active, "
       "GOMP_SPINCOUNT=unset"},
      // Bound threads: the program started again still has every processor.
      {"-u OMP_WAIT_POLICY -u GOMP_SPINCOUNT -u OMP_NUM_THREADS -u OMP_PLACES OMP_PROC_BIND=true",
       "cell loops on 1 of " + std::to_string(omp_get_num_procs()) + " threads for 3 cells"},
  };
  for (const policy_case& c : cases) {
    TempDir dir;
    WriteMinimalRun(dir.Dir(), "a.cntrl");
    WriteMinimalRun(dir.Dir(), "b.cntrl");
    const run_result r = RunPylor(dir.Dir(), "-diagfile:d.xml a.cntrl b.cntrl", c.env);
    ASSERT_EQ(r.status, 0) << c.env << "\n" << r.console;
    // Two, because each of the two runs in the process logs its own entry.
    EXPECT_EQ(Count(TempDir::Read(dir.Path("d.xml")), c.entry), 2u) << c.env;
  }
}

TEST(Program, GridListRunTakesOneGridPerStepUntilTheListEnds) {
  // Temperature read from a list of three hourly grids, scaled by 2, in a run of six hours.
  TempDir dir;
  WriteMinimalRun(dir.Dir(), "run.cntrl");
  std::string control = TempDir::Read(dir.Path("run.cntrl"));
  auto replace = [&](const std::string& from, const std::string& to) {
    // Replaces the first match. A text that is not found makes std::string::replace throw, so a
    // change to the minimal control file cannot silently leave the run unaltered.
    control.replace(control.find(from), from.size(), to);
  };
  // The section names belong to the pattern, since a bare "0" line occurs many times in the file.
  replace("[meteo_data_count]\n0\n[meteo_names]\n",
          "[meteo_data_count]\n1\n[meteo_names]\ntemperature\n");
  // The end moves from 31 January, 23 h, to 1 January, 5 h: the hours 0 to 5 make six steps, twice
  // as many as there are grids.
  replace("[model_time]\n0\n1\n1\n2000\n23\n31\n1\n2000\n",
          "[model_time]\n0\n1\n1\n2000\n5\n1\n1\n2000\n");
  control +=
      "[temperature]\n9 grids\nlist.txt AdditionalColumns=0\nnone\ntemp.grd\n0\n2.0 scaling\n"
      "temp.stat 1001\n9999\n2\n0.5\n1000\n0\n1\n-100\n-100\n100\n100\n0\n";
  std::ofstream(dir.Path("run.cntrl")) << control;
  // Five heading lines come before the first record.
  std::string list = "grids of the temperature\n-\n-\n-\n-\n";
  for (int h = 0; h < 3; ++h) {
    const std::string grid = "t" + std::to_string(h) + ".asc";
    // Grid h holds h+1 and h+2 in zone 1 and h+4 in zone 2. The 0 lies on the nodata cell of the
    // zone grid and must not enter a mean.
    std::ofstream(dir.Path(grid)) << "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 100\n"
                                     "nodata_value -9999\n"
                                  << h + 1 << " " << h + 2 << "\n0 " << h + 4 << "\n";
    list += "2000 1 1 " + std::to_string(h) + " " + grid + "\n";
  }
  std::ofstream(dir.Path("list.txt")) << list;
  const run_result r = RunPylor(dir.Dir(), "-diagfile:d.xml run.cntrl");
  ASSERT_EQ(r.status, 0) << r.console;
  // The last grid is dated 2 h, so the run ends there and not at the 5 h of the control file.
  EXPECT_TRUE(Contains(r.console, "the meteorological data end on 1.1.2000 2:00"));
  // Per step 2 x (the mean of zone 1 (row 1) by its share 2/3 + zone 2 (one cell) by 1/3).
  std::istringstream rows(TempDir::Read(dir.Path("temp.stat")));
  std::vector<std::string> data;
  // Keeps the dated rows and drops the headings, so the comparison also proves that no row follows
  // hour 2.
  for (std::string line; std::getline(rows, line);)
    if (line.starts_with("2000")) data.push_back(line);
  // For hour 0, zone 1 has the mean 1.5 and zone 2 the value 4: 2 x (1.5 x 2/3 + 4 x 1/3) = 4.667.
  // Each later grid is higher by 1 in every valid cell, which adds 2 after the scaling.
  EXPECT_EQ(data, (std::vector<std::string>{"2000\t 1\t 1\t 0\t4.667", "2000\t 1\t 1\t 1\t6.667",
                                            "2000\t 1\t 1\t 2\t8.667"}));
}

// Like process_case, but for several control files in one start; the diagnostics file has the same
// name throughout.
struct sequence_case {
  const char* name;
  std::string args;
  int status;
  std::vector<std::string> xml_has;
  std::vector<std::string> xml_lacks;
};

TEST(Program, EveryControlFileRunsAndTheLastGivesTheStatus) {
  // The same two files in both orders show that the status comes from the last run and not from
  // the worst: a failure with 17 followed by a good run gives 0. The notice about the next control
  // file must be missing when the failing run is the last.
  const std::vector<sequence_case> cases = {
      {"fatal, then normal: status 0",
       "bad.cntrl good.cntrl",
       0,
       {"Execption 17 caught at top level!",
        "run of bad.cntrl aborted with exit code 17; the next control file runs",
        "reached end of simulation sucessfully", "exitcode 0"},
       {"Program aborted"}},
      {"normal, then fatal: the fatal code",
       "good.cntrl bad.cntrl",
       17,
       {"reached end of simulation sucessfully", "Execption 17 caught at top level!",
        "Program aborted with exit code 17"},
       {"exitcode", "the next control file runs"}},
      {"two fatal runs: the code of the last",
       "bad.cntrl missing.cntrl",
       28,
       {"Execption 17 caught at top level!", "Execption 28 caught at top level!",
        "Program aborted with exit code 28"},
       {"exitcode", "Program aborted with exit code 17"}},
  };
  for (const sequence_case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.Dir() / "bad.cntrl") << "[output_interval]\n24\n";  // sections missing
    WriteMinimalRun(dir.Dir(), "good.cntrl");
    const run_result r = RunPylor(dir.Dir(), "-diagfile:d.xml " + c.args);
    EXPECT_EQ(r.status, c.status) << r.console;
    // The file exists exactly when the good control file was among the arguments, which shows that
    // a failing run before or after it does not keep it from running.
    EXPECT_EQ(fs::exists(dir.Dir() / "good.cntrl.$$$"), Contains(c.args, "good")) << r.console;
    const std::string xml = TempDir::Read(dir.Path("d.xml"));
    for (const auto& part : c.xml_has) EXPECT_TRUE(Contains(xml, part)) << part << "\n" << xml;
    for (const auto& part : c.xml_lacks) EXPECT_FALSE(Contains(xml, part)) << part;
    EXPECT_TRUE(xml.ends_with("\"/>\n</Diag>\n")) << xml;
  }
}

TEST(Program, WarningLevelKeepsDebugEntriesOutOfTheFile) {
  TempDir dir;
  WriteMinimalRun(dir.Dir(), "run.cntrl");
  const run_result r = RunPylor(dir.Dir(), "-diaglevel:warning -diagfile:d.xml run.cntrl");
  EXPECT_EQ(r.status, 0) << r.console;
  EXPECT_TRUE(Contains(r.console, "deleting module defaults"));  // the console shows all
  const std::string xml = TempDir::Read(dir.Path("d.xml"));
  EXPECT_FALSE(Contains(xml, "deleting module"));
  // Level 4 is debug, the least severe one; a threshold of warning lets levels 0 to 2 into the
  // file.
  EXPECT_FALSE(Contains(xml, "level=\"4\""));
  EXPECT_TRUE(xml.ends_with("</Diag>\n"));
}

TEST(Program, ExitCodeAboveEightBitsReachesTheParentReduced) {
  // The diagnostics file cannot be created (both the given and the default name are
  // directories): code 300, seen by the parent as its low eight bits.
  TempDir dir;
  // Both names have to be blocked: the message expected below names the default file, which is
  // tried after the given one fails.
  fs::create_directory(dir.Dir() / "d.xml");
  fs::create_directory(dir.Dir() / "Pylor_Diag.xml");
  const run_result r = RunPylor(dir.Dir(), "-diagfile:d.xml");
  // 300 = 256 + 44, so the parent sees 44.
  EXPECT_EQ(r.status, 300 % 256);
  EXPECT_TRUE(Contains(r.console, "Error opening diagnostics output file Pylor_Diag.xml"));
  EXPECT_FALSE(Contains(r.console, "exitcode"));
}

// A kit whose first object throws what the test gives it.
class throwing_kit : public run_kit {
 public:
  // Inside the parentheses raise is the parameter, outside it is the member of the same name.
  explicit throwing_kit(std::function<void()> raise) : raise(std::move(raise)) {}
  std::unique_ptr<defaults_port> MakeDefaults(int&, diagstream*, const std::string&, int,
                                              memory_grid*) override {
    // Throws in each case below, so the null return is not reached. The defaults are the first
    // object a run asks for, hence nothing else has been built at this point.
    raise();
    return nullptr;
  }

 private:
  std::function<void()> raise;
};

struct top_level_case {
  const char* name;
  std::function<void()> raise;
  int exit_value;
  // As written in the file, so quotation marks in the exception's text appear as &quot;.
  std::string first_fatal;
};

TEST(Program, NoExceptionEndsTheProcessWithoutTheTopLevelEntries) {
  // A thrown integer is itself the exit code, a failed allocation gives 1, and another standard
  // exception gives 104 with its what() text in the entry.
  const std::vector<top_level_case> cases = {
      {"integer code", [] { throw 57; }, 57, "exceptions in ModellApplication::init() caught!"},
      {"allocation failure", [] { throw std::bad_alloc(); }, 1,
       "memory allocation error (out of memory) caught at top level!"},
      {"any other standard exception", [] { throw std::length_error("vector::_M_default_append"); },
       104, "unexpected exception &quot;vector::_M_default_append&quot; caught at top level!"},
  };
  for (const top_level_case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    throwing_kit kit(c.raise);
    std::string name = "pylor", control = "run.cntrl";
    // argv points into the two strings, which therefore have to outlive the call.
    char* argv[] = {name.data(), control.data()};
    EXPECT_EQ(RunControlFiles(*capture, 2, argv, ScanOptions(2, argv), &kit), c.exit_value);
    const std::string xml = capture.XmlText();  // well-formed and closed
    const size_t fatal = xml.find("level=\"0\"");
    ASSERT_NE(fatal, std::string::npos) << xml;
    // The prefix up to the opening quotation mark is 14 characters long. The expected text must
    // start right behind it in the first level 0 entry, so no other fatal entry may come earlier.
    EXPECT_EQ(xml.find(c.first_fatal), xml.find("description= \"", fatal) + 14) << xml;
    EXPECT_TRUE(Contains(xml, "Program aborted with exit code " + std::to_string(c.exit_value)));
    EXPECT_TRUE(xml.ends_with("</Diag>\n"));
  }
}

struct level_case {
  const char* value;
  int threshold;
};

TEST(Program, DiagLevelOption) {
  // A name has to match as a whole but in any case of letters; "INFOS", the empty value and
  // unknown words fall back to 4, debug. The byte e4 in the last value is negative where char is
  // signed, which the comparison has to cope with.
  const std::vector<level_case> cases = {
      {"FATAL", 0}, {"error", 1}, {"warning", 2}, {"Info", 3}, {"DEBUG", 4},
      {"Debug", 4}, {"", 4},      {"INFOS", 4},   {"SKIP", 4}, {"w\xe4rning", 4},
  };
  for (const level_case& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    EXPECT_EQ(DiagThreshold(c.value), c.threshold);
  }
}

TEST(Program, OptionScanMarksOptionsAndKeepsLastValue) {
  std::vector<std::string> args = {
      "pylor",           "a.cntrl",    "-diaglevel:error", "-diagfile:x.xml",
      "-diaglevel:info", "-diagfile:", "-Diaglevel:fatal"};
  std::vector<char*> argv;
  // The pointers refer to the buffers of args, so args must not change while argv is in use.
  for (auto& a : args) argv.push_back(a.data());
  const program_options o = ScanOptions(static_cast<int>(argv.size()), argv.data());
  // The later "info" replaces "error" and gives 3. The capitalised -Diaglevel:fatal is no option,
  // or the threshold would be 0.
  EXPECT_EQ(o.threshold, 3);
  EXPECT_EQ(o.diag_file, "");  // empty rest: the stream's default name
  // One flag for each argument, the program's name included. Arguments left false after the first
  // are taken as control files, so the misspelt option ends up among them.
  EXPECT_EQ(o.is_option, (std::vector<bool>{false, false, true, true, true, true, false}));

  // With a count of 1 the scan must stop after the program's name, although argv holds more
  // entries; the defaults remain.
  const program_options none = ScanOptions(1, argv.data());
  EXPECT_EQ(none.threshold, 4);
  EXPECT_EQ(none.is_option.size(), 1u);
}

}  // namespace
