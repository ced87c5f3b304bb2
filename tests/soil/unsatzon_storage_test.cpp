// The soil section of the storage content file: its text, the warm start that reads it
// back, the checks against the control file, and the end of a soil run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "soil/unsatzon.h"
#include "tests/soil/soil_fixture.h"

namespace {

class SoilStorage : public SoilOnTinyGrid {
 protected:
  std::string Path() const { return dir.Path("storage.ftz_0"); }

  // A built model with its runoff arrays; with readgrids 1 InitTracers reads the section
  // (set after construction, so that no state grids are needed).
  std::unique_ptr<unsatzonmodellklasse> BuildWithRunoff(int readgrids = 0) {
    auto m = BuildOrThrow();
    m->readgrids = readgrids;
    int error = -1;
    m->InitTracers(error, 0, nullptr, stats.data(), statfile_registry_count);
    if (error != 0) throw error;
    return m;
  }

  // The default raster with two travel-time zones in subbasins 1 and 2; the model turns
  // the flow times into zones in place, so each model gets them afresh.
  void FlowTimes() {
    const std::vector<float> seconds{1, 7200, 1, 3600, 3601, 1, 1, nd, 3600, 3601, 1, 1};
    if (!raster) MakeRaster();
    if (float** g = raster->Grid("flow_times"))
      FillGrid(g, raster->rows(), raster->cols(), seconds);
    else
      AddGrid("flow_times", seconds);
  }

  // Writes the section of a model with some zone values and storages set, two of them with
  // more digits than a short number format keeps.
  void WriteSection() {
    FlowTimes();
    auto m = BuildWithRunoff();
    m->zoneFZT_QD[0][1][2].sx = 4.0 / 3;
    m->zoneFZT_QI[0][2][1].sx = 0.25;
    (*m->QDd)[0][1] = 2.5f / 3;
    (*m->QIi)[0][3] = 0.125f;
    m->WriteStorageSection(false);
  }

  // Replaces the first occurrence of `from` in the written file.
  void EditFile(const std::string& from, const std::string& to) {
    std::string text = TempDir::Read(Path());
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    dir.Write("storage.ftz_0", text);
  }
};

// Subbasins ranked by code 3, 7, 12 (a cell of 2.6 counts as 3); subbasins 1 and 2 have
// two travel-time zones; kelsqd and kelsqi come from the fixture's block in hours.
TEST_F(SoilStorage, SectionText) {
  WriteSection();
  const char* const zone_qd = " (zoneFZT_QD.n/.sx/.zonenwert/.rel/.RelCellSum)\n";
  const char* const zone_qi = " (zoneFZT_QI.n/.sx/.zonenwert/.rel/.RelCellSum)\n";
  const std::string expected =
      std::string(
          "[unsatzon_model]\n1 (number of sub-steps)\n3 (number of subasins)\n3\t7\t12\t(code)\n") +
      "120 120 240 (kelsqd in min)\n600 600 1200 (kelsqi in min)\n"
      "0.5 0.5 0.5 (drainage density)\n"
      "0.01 0.01 0.02 (inverse recession constant for baseflow [needed when using no "
      "groundwater model])\n"
      "1 1 2 (max. baseflow [needed when using no groundwater model])\n"
      "0.1 0.1 0.2 (surface runoff fraction of snowmelt)\n"
      "0 (number of tracers)\n0 (0=runoff, 1...9 = tracers)\n"
      "1 2 (zone 1 and maxzeit)\n" +
      "0 0 1 0.5 4" + zone_qd + "0 0 1 0.5 4" + zone_qi + "0 1.3333333333333333 2 0.5 2" + zone_qd +
      "0 0 2 0.5 2" + zone_qi + "0.8333333 (QDd[0][1])\n0 (QIi[0][1])\n" +
      "2 2 (zone 2 and maxzeit)\n" + "0 0 1 0.6666666666666666 3" + zone_qd +
      "0 0.25 1 0.6666666666666666 3" + zone_qi + "0 0 2 0.3333333333333333 1" + zone_qd +
      "0 0 2 0.3333333333333333 1" + zone_qi + "0 (QDd[0][2])\n0 (QIi[0][2])\n" +
      "3 1 (zone 3 and maxzeit)\n" + "0 0 1 1 4" + zone_qd + "0 0 1 1 4" + zone_qi +
      "0 (QDd[0][3])\n0.125 (QIi[0][3])\n\n";
  EXPECT_EQ(TempDir::Read(Path()), expected);
}

TEST_F(SoilStorage, WarmStartRestoresZonesAndStorages) {
  WriteSection();
  const std::string written = TempDir::Read(Path());
  FlowTimes();
  auto m = BuildWithRunoff(1);
  EXPECT_EQ(m->zoneFZT_QD[0][1][2].sx, 4.0 / 3);
  EXPECT_EQ(m->zoneFZT_QI[0][2][1].sx, 0.25);
  EXPECT_EQ((*m->QDd)[0][1], 2.5f / 3);
  EXPECT_EQ((*m->QIi)[0][3], 0.125f);
  // Written again, the file is the same.
  m->WriteStorageSection(false);
  EXPECT_EQ(TempDir::Read(Path()), written);
}

// The travel-time zones hold sums over the sub-steps of a step: a warm start with another
// count would mix them, while a file from before the count was recorded still reads.
TEST_F(SoilStorage, SubstepCountOfTheFile) {
  substeps = 2;
  WriteSection();
  const std::string written = TempDir::Read(Path());
  ASSERT_EQ(written.rfind("[unsatzon_model]\n2 (number of sub-steps)\n3 (number of subasins)", 0),
            0u)
      << written;
  substeps = 3;
  FlowTimes();
  ExpectFatal(71,
              "error in storage file content reading number of sub-steps:\nvalue in actual "
              "control is:   3\nbut value in storage file is: 2\nPylor throws...",
              [&] { BuildWithRunoff(1); });

  substeps = 2;
  EditFile("2 (number of sub-steps)\n", "");
  FlowTimes();
  auto m = BuildWithRunoff(1);
  EXPECT_EQ(m->zoneFZT_QD[0][1][2].sx, 4.0 / 3);
  EXPECT_EQ((*m->QIi)[0][3], 0.125f);
  EXPECT_NE(capture.ConsoleText().find("does not record the sub-step count of the soil model"),
            std::string::npos);
  m->WriteStorageSection(false);
  EXPECT_EQ(TempDir::Read(Path()), written);
}

TEST_F(SoilStorage, ReadgridsThatReadTheSoilSection) {
  for (int r : {0, 1, 2, 3, 4, 7})
    EXPECT_EQ(unsatzonmodellklasse::ReadsSoilSection(r), r == 1) << r;
}

TEST_F(SoilStorage, StoredValueAgainstCurrent) {
  MakeRaster();
  auto m = BuildOrThrow();
  struct stored_case {
    const char* stored;
    double current;
    bool fails;
  };
  const stored_case cases[] = {{"60", 60.0005, false}, {"60", 61, true},        {"0", 0.001, true},
                               {"0", 0, false},        {"-2", -2.00001, false}, {"x", 0, true}};
  for (const stored_case& k : cases) {
    SCOPED_TRACE(std::string(k.stored) + " vs " + std::to_string(k.current));
    const std::string path = dir.Write("value.txt", std::string(k.stored) + " (label)\n");
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    if (k.fails) {
      ExpectFatal(71, "error in storage file content reading kelsqd:\nvalue in actual control is:",
                  [&] { m->CheckStoredValue(f, k.current, "kelsqd"); });
    } else {
      EXPECT_NO_THROW(m->CheckStoredValue(f, k.current, "kelsqd"));
    }
    std::fclose(f);
  }
}

TEST_F(SoilStorage, SectionThatDoesNotMatchTheRun) {
  struct mismatch_case {
    const char* name;
    std::string from, to;
    int code;
    const char* says;
  };
  const mismatch_case cases[] = {
      {"one more subbasin", "3 (number of subasins)", "2 (number of subasins)", 71,
       "number of subbasins:\nvalue in actual control is:   3\nbut value in storage file is: 2"},
      {"unreadable sub-step count", "1 (number of sub-steps)", "x (number of sub-steps)", 71,
       "number of sub-steps:\nvalue in actual control is:   1\nbut value in storage file is: nan"},
      {"subbasin code", "3\t7\t12\t", "3\t8\t12\t", 71, "subbasin code"},
      {"kelsqd", "120 120 240", "120 61 240", 71,
       "kelsqd:\nvalue in actual control is:   120\nbut value in storage file is: 61"},
      {"maxzeit", "1 2 (zone 1", "1 3 (zone 1", 71,
       "maxzeit of actual subbasin:\nvalue in actual control is:   2\nbut value in storage file "
       "is: 3"},
      {"tracer count", "0 (number of tracers)", "1 (number of tracers)", 71, "number of tracers"},
      {"zone fields", "0 0 1 0.5 4 (zoneFZT_QD", "0 0 (zoneFZT_QD", 71,
       "number of fields for zonal statistics QD"},
      {"no section", "[unsatzon_model]", "[routing_model]", 71,
       "error locking for the section [unsatzon_model] in "},
  };
  for (const mismatch_case& k : cases) {
    SCOPED_TRACE(k.name);
    WriteSection();
    EditFile(k.from, k.to);
    FlowTimes();
    ExpectFatal(k.code, k.says, [&] { BuildWithRunoff(1); });
  }
  std::filesystem::remove(Path());
  FlowTimes();
  ExpectFatal(61, "error opening storage content file " + Path(), [&] { BuildWithRunoff(1); });
}

TEST_F(SoilStorage, FinishRunAppendsAfterRoutingOrStartsTheFile) {
  for (bool routing : {true, false}) {
    SCOPED_TRACE(routing);
    MakeRaster();
    section.control = "1 2";
    dir.Write("storage.ftz_0", "[routing_model]\n\n");
    std::filesystem::remove("modell.log");
    auto m = BuildWithRunoff();
    m->SetInitialized(1);
    m->FinishRun(routing);
    const std::string text = TempDir::Read(Path());
    EXPECT_EQ(text.rfind("[routing_model]\n\n[unsatzon_model]\n", 0) == 0, routing) << text;
    EXPECT_EQ(text.rfind("[unsatzon_model]\n", 0) == 0, !routing) << text;
    const std::string log = Log();
    EXPECT_NE(log.find("(mpi_rank 0) soil water content (control point r=1 c=2) at model-end: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("mean soil water content for all cells at model-end: "), std::string::npos);
  }
}

TEST_F(SoilStorage, UnwritableSectionIsAWarning) {
  MakeRaster();
  auto m = BuildWithRunoff();
  std::filesystem::create_directory(Path());  // a directory cannot be opened as a file
  m->WriteStorageSection(false);
  EXPECT_NE(capture.ConsoleText().find("couldn\u00b4t open file \"" + Path() + "\""),
            std::string::npos)
      << capture.ConsoleText();
}

}  // namespace
