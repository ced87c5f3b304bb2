/*
 * Tests the test helpers themselves: temporary directories, captured diagnostics, the expectations
 * on fatal ends, tiny rasters, texts read as files and scoped thread counts. Inner blocks let a
 * test look at the state after a helper's destructor has run. Expectations that must fail run
 * inside EXPECT_NONFATAL_FAILURE, which demands exactly one failure with the given text, so each
 * such case breaks a single check.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/diag_capture.h"
#include "tests/support/omp_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"
#include "tests/support/tiny_raster.h"

namespace {

TEST(TempDirHelper, WritesReadsAndCleansUp) {
  // A copy, since Dir() returns a reference into an object that is gone when the path is checked.
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.Dir();
    const std::string path = dir.Write("a.txt", "line 1\nline 2\n");
    EXPECT_EQ(path, dir.Path("a.txt"));
    EXPECT_EQ(TempDir::Read(path), "line 1\nline 2\n");
    EXPECT_EQ(TempDir::Read(dir.Path("missing.txt")), "");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(DiagCaptureHelper, ConsoleAndClosedXmlFile) {
  DiagCapture capture(diag_level::warning);
  *capture << "WARNING: a & b"
           << "[end-entry]";
  *capture << "DEBUG: not in the file"
           << "[end-entry]";
  // The console drops the level prefix, shows & unescaped and ignores the threshold, which here
  // limits only the file.
  EXPECT_EQ(capture.ConsoleText(), "a & b\nnot in the file\n");
  const std::string xml = capture.XmlText();
  EXPECT_NE(xml.find("<line level=\"2\" description= \"a &amp; b\"/>"), std::string::npos);
  EXPECT_EQ(xml.find("not in the file"), std::string::npos);
  EXPECT_NE(xml.find("</Diag>"), std::string::npos);
}

TEST(DiagCaptureHelper, NewestCaptureIsCurrent) {
  DiagCapture outer;
  {
    DiagCapture inner;
    EXPECT_EQ(DiagCapture::Current(), &inner);
  }
  EXPECT_EQ(DiagCapture::Current(), &outer);
}

TEST(ExpectFatalHelper, PassesOnCodeAndText) {
  DiagCapture capture;
  memory_handling m;
  m.diag = capture.Diag();
  // Part of the message is enough for the text; the code must match exactly.
  ExpectFatal(33, "grid x missing", [&] { m.Fatal("grid x missing here", 33); });
}

TEST(ExpectFatalHelper, ReportsEachMismatch) {
  DiagCapture capture;
  memory_handling m;
  m.diag = capture.Diag();
  // Text and FATAL entry are right here, so the code 12 instead of 33 is the single failure.
  EXPECT_NONFATAL_FAILURE(ExpectFatal(33, "missing", [&] { m.Fatal("missing", 12); }),
                          "Which is: 12");
  EXPECT_NONFATAL_FAILURE(ExpectFatal(33, "other text", [&] { m.Fatal("missing", 33); }),
                          "console text lacks \"other text\"");
  // With no int caught ExpectFatal returns early; otherwise the missing text would add a second
  // failure.
  EXPECT_NONFATAL_FAILURE(ExpectFatal(33, "missing", [] {}), "nothing was");
  EXPECT_NONFATAL_FAILURE(ExpectFatal(33, "missing", [] { throw 1.5; }),
                          "something else was thrown");
  // Only text written by fn counts.
  *m.diag << "earlier text"
          << "[end-entry]";
  EXPECT_NONFATAL_FAILURE(ExpectFatal(1, "earlier text", [&] { m.Fatal("later text", 1); }),
                          "console text lacks");
  // A code without a FATAL entry names no cause.
  EXPECT_NONFATAL_FAILURE(ExpectFatal(1, "said",
                                      [&] {
                                        *m.diag << "said"
                                                << "[end-entry]";
                                        // Thrown directly: code and console text match, and only
                                        // the FATAL count stays as it was.
                                        throw 1;
                                      }),
                          "no FATAL entry before the code");
}

TEST(ExpectFatalHelper, EntryMustBeWhole) {
  DiagCapture capture;
  memory_handling m;
  m.diag = capture.Diag();
  // An earlier FATAL entry and what follows the entry do not count.
  EXPECT_THROW(m.Fatal("grid x", 33), int);
  // Builds callbacks that log one more entry after the FATAL one and rethrow, as a cleanup would
  // while the code passes through. The text is captured by value because the outer lambda's
  // parameter is gone when the callback runs.
  const auto fatal_then_more = [&](const char* text) {
    return [&m, text] {
      try {
        m.Fatal(text, 33);
      } catch (int) {
        *m.diag << "released"
                << "[end-entry]";
        throw;
      }
    };
  };
  ExpectFatalEntry(33, "grid y\nmissing", fatal_then_more("grid y\nmissing"));
  EXPECT_NONFATAL_FAILURE(ExpectFatalEntry(33, "grid y", fatal_then_more("grid y missing")),
                          "not the whole of the text");
  EXPECT_NONFATAL_FAILURE(ExpectFatalEntry(33, "missing", fatal_then_more("grid y missing")),
                          "not the whole of the text");
}

TEST(TinyRasterHelper, ZonesExtentsAndGeometryFromTheZoneGrid) {
  const float nd = TinyRaster::nodata;
  // Codes 7, 3, 7, 12 in reading order; row 2 has no active cell.
  TinyRaster raster(3, 3,
                    {7, 3, nd,    //
                     nd, nd, nd,  //
                     nd, 7, 12},
                    500.f);
  modelobject object(nullptr, "", 0, nullptr, nullptr);
  raster.Attach(object);

  EXPECT_EQ(object.nrows, 3);
  EXPECT_EQ(object.ncols, 3);
  EXPECT_EQ(object.cellsize, 500.f);
  EXPECT_EQ(object.nodata_value, -9999.f);
  ASSERT_EQ(object.memory_grids, raster.registry());
  EXPECT_EQ(object.memory_grids[1].identifier, "[zone_grid]");
  EXPECT_EQ(object.memory_grids[1].grid[3][3], 12.f);
  EXPECT_TRUE(object.IsActive(1, 2));
  EXPECT_FALSE(object.IsActive(2, 2));

  // Index 0 is a placeholder, as rows count from 1. Row 1 is active in columns 1 to 2 and row 3 in
  // 2 to 3; first 0 and last -1 mark the empty row 2, so a loop from first to last runs zero
  // times.
  struct {
    int first, last;
  } const extents[] = {{0, -1}, {1, 2}, {0, -1}, {2, 3}};
  for (int r = 1; r <= 3; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(object.row_extents[r].first, extents[r].first);
    EXPECT_EQ(object.row_extents[r].last, extents[r].last);
  }

  ASSERT_EQ(object.nzones, 3);
  EXPECT_EQ(object.max_zone_code, 12);
  // Zones are numbered by ascending code, not in reading order: 3, 7 and 12 become zones 1, 2 and
  // 3, with 1, 2 and 1 of the 4 active cells.
  const double codes[] = {0, 3, 7, 12}, cells[] = {0, 1, 2, 1};
  for (int z = 1; z <= 3; ++z) {
    SCOPED_TRACE(z);
    EXPECT_EQ(object.zones[z].zonenwert, codes[z]);
    EXPECT_EQ(object.zones[z].sx, cells[z]);
    EXPECT_EQ(object.zones[z].n, cells[z]);
    EXPECT_DOUBLE_EQ(object.zones[z].rel, cells[z] / 4);
  }
  EXPECT_EQ(object.zone_index[7], 2);
  EXPECT_EQ(object.zone_index[5], 0);
  EXPECT_DOUBLE_EQ(object.zones[0].rel, 4 * 0.25);  // 4 cells of 0.25 km2
}

TEST(TinyRasterHelper, AddedGridsAreRegisteredAndFilled) {
  TinyRaster raster(2, 2, {1, 1, 1, 1});
  const int t = raster.AddGrid("temperature", 5.f, 10);
  EXPECT_EQ(t, 2);
  float** grid = raster.Grid("temperature");
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid[2][2], 5.f);
  EXPECT_NE(raster.registry()[t].sum_grid, nullptr);
  EXPECT_EQ(raster.Grid("precipitation"), nullptr);
}

TEST(TinyRasterHelper, AnotherNodataMarksTheCellsOutside) {
  TinyRaster raster(1, 3, {-1, 4, 4}, 1000.f, nullptr, -1.f);
  modelobject object(nullptr, "", 0, nullptr, nullptr);
  raster.Attach(object);
  EXPECT_EQ(object.nodata_value, -1.f);
  // The cell holding -1 is outside, so the active cells start at column 2 and 4 is the single zone
  // code.
  EXPECT_EQ(object.row_extents[1].first, 2);
  EXPECT_EQ(object.nzones, 1);
}

TEST(TextFileHelper, ReadsTheTextThenEndOfFile) {
  TextFile file("12 ab\nrest");
  int n = 0;
  ASSERT_EQ(std::fscanf(file.get(), "%d", &n), 1);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(file.Rest(), " ab\nrest");
  EXPECT_EQ(std::fgetc(file.get()), EOF);

  TextFile empty("");
  EXPECT_EQ(std::fgetc(empty.get()), EOF);
  EXPECT_EQ(empty.Rest(), "");
}

TEST(ScopedThreadsHelper, SetsAndRestoresTheThreadCount) {
  const int before = omp_get_max_threads();
  {
    ScopedThreads one(1);
    EXPECT_EQ(omp_get_max_threads(), 1);
    {
      ScopedThreads three(3);
      EXPECT_EQ(omp_get_max_threads(), 3);
    }
    // Each destructor restores the count its own constructor found: 3 goes back to 1, and then 1
    // to the count at the start.
    EXPECT_EQ(omp_get_max_threads(), 1);
  }
  EXPECT_EQ(omp_get_max_threads(), before);
}

}  // namespace
