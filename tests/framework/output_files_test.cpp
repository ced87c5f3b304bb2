#include "framework/output_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/memory_grids.h"
#include "framework/modelobject.h"
#include "framework/routstatistic.h"
#include "framework/zonalstatistic.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace {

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
  const run_text_outputs run;
  std::vector<zone_record> zones_a = TwoZones(), zones_b = TwoZones(), zones_c = TwoZones();
  std::vector<zone_record> zones_d = TwoZones();
  const std::vector<float> references = {0, 1, 1};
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

  a.WriteHeader("snow_storage_in_mm___", "snow_model", nullptr, 0);
  a.BeginStep();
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
  ASSERT_EQ(run.Claimed().size(), 1u);
  EXPECT_EQ(run.Claimed()[0].path, a_name);
}

TEST(OutputFiles, EachRunClaimsItsOwnFilesAndTheStorageFileIsSharedByDesign) {
  DiagCapture diag;
  // Outside a run nothing is claimed.
  ClaimOutputFile(diag.Diag(), "out/a.stat", "the statistics \"a\"");
  ClaimOutputFile(diag.Diag(), "out/a.stat", "the statistics \"b\"");
  {
    const run_text_outputs first;
    ClaimOutputFile(diag.Diag(), "out/a.stat", "the statistics \"a\"");
  }
  std::optional<run_text_outputs> second(std::in_place);
  ClaimOutputFile(diag.Diag(), "out/a.stat", "the statistics \"a\"");  // the next run again
  ClaimOutputFile(diag.Diag(), "out/store.ftz_0", "the storage content file of unsatzon_model",
                  storage_file_share);
  ClaimOutputFile(diag.Diag(), "out//store.ftz_0", "the storage content file of routing_model",
                  storage_file_share);
  EXPECT_EQ(second->Claimed().size(), 2u);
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
  for (const auto& [taken, said] : {std::pair<std::string, bool>{"out/c_2001_03_05_x.asc", true},
                                    {"out/c_2001_03_06_x.asc", false},
                                    {"out/c_2001_03_31_x.asc", true}}) {
    SCOPED_TRACE(taken);
    const run_text_outputs run;
    ClaimDatedFile(diag.Diag(), "out//./c_", "YYYY_MM_DD", "_x.asc", copies,
                   {{2001, 3, 5}, {2001, 3, 31}});
    ClaimOutputFile(diag.Diag(), taken, "the statistics \"a\"");
    ASSERT_EQ(run.Claimed().size(), 2u);
    EXPECT_EQ(run.Claimed()[0].path, "out/c_YYYY_MM_DD_x.asc");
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

}  // namespace
