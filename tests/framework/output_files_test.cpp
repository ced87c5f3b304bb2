/*
 * Checks how a run keeps two outputs from writing the same file. While a run_text_outputs object
 * lives, it gathers the claims made directly or through a statistics object's WriteHeader, and a
 * second claimant of a path is fatal with both named, unless the two share the file by a common
 * tag. Files of dated names are claimed with their dates and compared later by OutputNameClash.
 * The last test follows set-up, where new files are written beside the old ones until End warns
 * and puts them in place.
 */
#include "framework/output_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/memory_grids.h"
#include "framework/modelobject.h"
#include "framework/routstatistic.h"
#include "framework/textio.h"
#include "framework/zonalstatistic.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Two dots are a step up only as a whole part of the path: "x/.." drops out, while "a..stat" stays
// as it is.
TEST(OutputFiles, PathsAreComparedLexicallyNormal) {
  const std::pair<const char*, const char*> cases[] = {
      {"out//a.stat", "out/a.stat"},
      {"out/./a.stat", "out/a.stat"},
      {"out/x/../a.stat", "out/a.stat"},
      {"./a.stat", "a.stat"},
      {"/data//out/a.stat", "/data/out/a.stat"},
      {"out/a.stat", "out/a.stat"},
      {"out/a..stat", "out/a..stat"},
  };
  for (const auto& [given, compared] : cases) EXPECT_EQ(ComparedPath(given), compared) << given;
}

// Two zones with the codes 1 and 2, half the area each.
std::vector<zone_record> TwoZones() {
  // Zones are numbered from 1 and slot 0 stays unused, so two zones need three records.
  std::vector<zone_record> z(3);
  for (int i = 1; i <= 2; ++i) {
    z[i].zonenwert = i;
    z[i].rel = 0.5;
  }
  return z;
}

TEST(OutputFiles, ASecondOutputCreatingAFileOfTheRunEndsItNamingBoth) {
  DiagCapture diag;
  TempDir dir;
  // Makes this the current run; without one the claims below would go unrecorded and no clash
  // would be found.
  const run_text_outputs run;
  std::vector<zone_record> zones_a = TwoZones(), zones_b = TwoZones(), zones_c = TwoZones();
  std::vector<zone_record> zones_d = TwoZones();
  const std::vector<float> references = {0, 1, 1};
  // The names of b and c are spelled differently but compare equal to a's. The message gives each
  // output's own spelling first and the compared path last.
  std::string a_name = dir.Path("a.stat"), b_name = dir.Path(".//a.stat");
  std::string c_name = dir.Path("x/../a.stat"), off_name = dir.Path("a.stat");
  int err = -1;
  zonalstatistic a(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, zones_a.data(), 2, 2001, 1, a_name,
                   nullptr, 0, nullptr);
  zonalstatistic b(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, zones_b.data(), 2, 2001, 1, b_name,
                   nullptr, 0, nullptr);
  routstatistic c(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, zones_c.data(), references.data(),
                  2, 2001, 1, c_name, nullptr, 0, nullptr);
  zonalstatistic off(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, zones_d.data(), 2, 1000, 1,
                     off_name, nullptr, 0, nullptr);
  ASSERT_EQ(err, 0);

  // The message below gives the title without its trailing underscores; the trailing blank in c's
  // title is dropped likewise.
  a.WriteHeader("snow_storage_in_mm___", "snow_model", nullptr, 0);
  a.BeginStep();
  // One value of 2.0 with weight 1.0 makes the zone's mean 2.0, the number looked for in the row
  // below.
  a.Add(0, 0, 1, 2.0, 1.0);
  a.EndStep(2001, 3, 1, 0);
  a.Flush();  // appends: no second claim
  const std::string written = TempDir::Read(a_name);
  ASSERT_NE(written.find("2001\t 3\t 1\t 0\t2.0"), std::string::npos) << written;
  ExpectFatal(err::control_file,
              "error in control file: the statistics \"snow_storage_in_mm\" of snow_model (" +
                  a_name + ") and the statistics \"p_rain\" of unsatzon_model (" + b_name +
                  ") are written to the same file " + a_name +
                  ", one over the other; give one of the two another name",
              [&] { b.WriteHeader("p_rain____", "unsatzon_model", nullptr, 0); });
  ExpectFatal(err::control_file, "and the statistics \"routed discharge [mm per subbasin]\"",
              [&] { c.WriteHeader("routed discharge [mm per subbasin] ", "", nullptr, 0); });
  EXPECT_EQ(off.WriteHeader("off", "snow_model", nullptr, 0), -1);  // switched off: no file
  // The file keeps the first output's header and row.
  EXPECT_EQ(TempDir::Read(a_name), written);
  // Neither the two refused claims nor the switched-off object left an entry.
  ASSERT_EQ(run.Claimed().size(), 1u);
  EXPECT_EQ(run.Claimed()[0].path, a_name);
}

TEST(OutputFiles, EachRunClaimsItsOwnFilesAndTheStorageFileIsSharedByDesign) {
  DiagCapture diag;
  // Outside a run nothing is claimed.
  ClaimOutputFile(diag.Diag(), "out/a.stat", "the statistics \"a\"");
  ClaimOutputFile(diag.Diag(), "out/a.stat", "the statistics \"b\"");
  {
    // Leaving the block ends this run and its claims, so the next run may claim out/a.stat anew.
    const run_text_outputs first;
    ClaimOutputFile(diag.Diag(), "out/a.stat", "the statistics \"a\"");
  }
  // An optional lets reset end the run within the test, so that Current can be seen to turn null.
  std::optional<run_text_outputs> second(std::in_place);
  ClaimOutputFile(diag.Diag(), "out/a.stat", "the statistics \"a\"");  // the next run again
  // Claims with the same share tag may meet on one path. They make a single entry under the first
  // claimant: the list holds 2 with a.stat, and the fatal message names unsatzon_model, not
  // routing_model.
  ClaimOutputFile(diag.Diag(), "out/store.ftz_0", "the storage content file of unsatzon_model",
                  storage_file_share);
  ClaimOutputFile(diag.Diag(), "out//store.ftz_0", "the storage content file of routing_model",
                  storage_file_share);
  EXPECT_EQ(second->Claimed().size(), 2u);
  // This claim brings no share tag, so it clashes even though the file is already shared.
  ExpectFatal(err::control_file,
              "the storage content file of unsatzon_model (out/store.ftz_0) and the table of "
              "reservoir 3 (out/store.ftz_0) are written to the same file out/store.ftz_0",
              [&] { ClaimOutputFile(diag.Diag(), "out/store.ftz_0", "the table of reservoir 3"); });
  second.reset();
  EXPECT_EQ(run_text_outputs::Current(), nullptr);
}

// A file of a dated name is written under the dates it is claimed with: it meets a file of a
// fixed name on those only, its date found in the name as compared; none claims nothing.
TEST(OutputFiles, ADatedFileMeetsOthersOnTheDatesItIsWrittenUnder) {
  DiagCapture diag;
  memory_grid* registry = NewGridRegistry();
  const derived_name copies{"the end-of-day sums of [ExternalCoupling]",
                            "the external output grid x.asc"};
  const run_days march{{2001, 3, 1}, {2001, 3, 31}};
  // The claim lists two single days, not a span: names dated 5 and 31 March meet it and 6 March
  // does not, though all three lie within the run's days.
  for (const auto& [taken, said] : {std::pair<std::string, bool>{"out/c_2001_03_05_x.asc", true},
                                    {"out/c_2001_03_06_x.asc", false},
                                    {"out/c_2001_03_31_x.asc", true}}) {
    SCOPED_TRACE(taken);
    const run_text_outputs run;
    ClaimDatedFile(diag.Diag(), "out//./c_", "YYYY_MM_DD", "_x.asc", copies,
                   {{2001, 3, 5}, {2001, 3, 31}});
    // This claim passes even where the names meet; the clash shows only in OutputNameClash, which
    // returns the message as text, empty when there is none.
    ClaimOutputFile(diag.Diag(), taken, "the statistics \"a\"");
    ASSERT_EQ(run.Claimed().size(), 2u);
    EXPECT_EQ(run.Claimed()[0].path, "out/c_YYYY_MM_DD_x.asc");
    // Counted in the compared name: "out/c_" has 6 characters, the given "out//./c_" has 9.
    EXPECT_EQ(run.Claimed()[0].date_at, 6u);
    EXPECT_EQ(OutputNameClash(registry, "out/", run.Claimed(), march),
              said ? "error in control file: the end-of-day sums of [ExternalCoupling] (from the "
                     "external output grid x.asc) and the statistics \"a\" (" +
                         taken + ") are written to the same file " + taken +
                         ", one over the other; give one of the two another name"
                   : "");
  }
  const run_text_outputs run;
  ClaimDatedFile(diag.Diag(), "out/c_", "YYYY_MM_DD", "_x.asc", copies, {});
  EXPECT_TRUE(run.Claimed().empty());
  DeleteGridRegistry(registry);
}

// At the end of set-up, files of rows the run writes into a folder it reads a state from (a
// file read under a name the run also writes) are named in one WARNING before they are
// replaced; until then they keep their rows, their writers writing beside them. A folder the
// run reads only inputs from, or a state written under dated names only, gives no WARNING.
TEST(OutputFiles, TheEndOfSetUpWarnsOfFilesOfRowsInAFolderOfStatesBeforeReplacingThem) {
  // What counts is whether the run writes the very name it reads: state.grd with units digit 3 or
  // 1 and the claimed state.txt are such names, input.asc is not, and digit 2 gives dated names
  // only.
  const struct {
    const char* name;
    const char* read;  // in out/
    int grid_mode;     // units digit of the write code of the grid out/state.grd
    bool warned;
  } cases[] = {
      {"a state grid written at the end of the run", "state.grd", 3, true},
      {"a state grid written every step", "state.grd", 1, true},
      {"a claimed state file", "state.txt", 0, true},
      {"an input only", "input.asc", 3, false},
      {"a state written under dated names only", "state.grd", 2, false},
  };
  const char* const before = "rows of the run before\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    TempDir dir;
    const std::string out = dir.Path("out") + "/";
    std::filesystem::create_directory(out);
    // These four exist before the run. new.stat does not, so it is written but not counted as
    // replaced.
    for (const char* name : {"a.stat", "p.txt", "r3.txt", "W_V_Table_01.dat"})
      dir.Write(std::string("out/") + name, before);
    // End gets only a pointer to the records, so the table has the full registry length.
    std::vector<memory_grid> registry(registry_size);
    float* cells = nullptr;
    registry[1].identifier = "state";
    registry[1].file_name = out + "state.grd";
    registry[1].grid = &cells;
    registry[1].grid_mode = c.grid_mode;
    run_text_outputs run;
    {
      run_set_up set_up(run);
      ClaimOutputFile(diag.Diag(), out + "a.stat", "the statistics \"p_rain\" of snow_model");
      ClaimOutputFile(diag.Diag(), out + "p.txt",
                      "the control-point file \"theta\" of unsatzon_model");
      ClaimOutputFile(diag.Diag(), out + "r3.txt", "the table of reservoir 3");
      // Claimed and already there but not opened below, so it keeps its old rows and stays out of
      // the warning's count.
      ClaimOutputFile(diag.Diag(), out + "W_V_Table_01.dat", "the level/volume table of lake 1",
                      "level/volume tables");
      ClaimOutputFile(diag.Diag(), out + "new.stat", "the statistics \"p_snow\" of snow_model");
      // Serves the case with grid_mode 0, where this claim alone makes state.txt a name the run
      // writes.
      ClaimDerivedFile(diag.Diag(), out + "state.txt",
                       {"the state of groundwater_flow", "the heads " + out + "state.grd"});
      for (const char* name : {"a.stat", "p.txt", "r3.txt", "new.stat"}) {
        std::string reason;
        std::FILE* f = textio::OpenOutput(out + name, "w", reason);
        ASSERT_NE(f, nullptr) << reason;
        std::fputs("new rows\n", f);
        // Closed before End, since rows still in the stream's buffer would be missing from the
        // file put in place.
        std::fclose(f);
      }
      // Only the name is noted; no file of that name exists in this folder.
      NoteFileRead(out + c.read);
      EXPECT_EQ(TempDir::Read(out + "a.stat"), before);
      // Comes after the claims, the closed files and the noted read, because the warning depends
      // on all of them.
      set_up.End(diag.Diag(), registry.data(), nullptr);
    }
    for (const char* name : {"a.stat", "p.txt", "r3.txt", "new.stat"})
      EXPECT_EQ(TempDir::Read(out + name), "new rows\n") << name;
    EXPECT_EQ(TempDir::Read(out + "W_V_Table_01.dat"), before);
    const std::string xml = diag.XmlText();
    const std::string warning = "the run reads states from " + out +
                                ", where it replaces 3 files of rows that are there already "
                                "(statistics, control-point files, tables: " +
                                out + "a.stat, " + out + "p.txt, " + out + "r3.txt); ";
    EXPECT_EQ(xml.find(warning) != std::string::npos, c.warned) << xml;
    // Stricter than the check above for the cases without a warning: not even one with another
    // count or list of files may appear.
    EXPECT_EQ(xml.find("reads states") != std::string::npos, c.warned) << xml;
  }
}

}  // namespace
