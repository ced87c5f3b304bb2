/*
 * Writes and reads grids and layer stacks through a modelobject and compares them with the exact
 * bytes or text on disk. Most tests share a fixture that ties the object to a small raster, points
 * it at a temporary directory and replaces the pause between attempts to open a file. Files made
 * by hand, often by cutting or patching good ones, drive the checks of headers, cell values and
 * lengths, where a refused file ends in a fatal error with a code. Further tests cover hole
 * filling, full disks, interrupts, and a larger text grid parsed on one and four threads.
 */
#include "framework/gridfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/modelobject.h"
#include "framework/signals.h"
#include "tests/support/diag_capture.h"
#include "tests/support/float_bytes.h"
#include "tests/support/omp_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"

namespace {

// The run's nodata value; text grids show it as -9999.
constexpr float nd = TinyRaster::nodata;

// Pauses asked for since SetUp. It stands at namespace scope because the hooks that count are free
// functions.
int waits = 0;
// Takes the place of the pause between attempts to open a file, so that retries are counted and
// take no time.
void CountWait() {
  ++waits;
}

// A 4x3 raster in projected coordinates; row 2 has no active cell.
//   1   1   nd
//   nd  nd  nd
//   2   2   2
//   nd  2   nd
class GridFilesOnTinyRaster : public ::testing::Test {
 protected:
  // Members are built in the order declared: capture, dir and dir_slash come first because the
  // raster and the object are constructed from them.
  DiagCapture capture;
  TempDir dir;
  const std::string dir_slash = dir.Dir().string() + "/";
  // Values run row by row. The active extents are columns 1 to 2 in row 1, none in row 2, 1 to 3
  // in row 3 and column 2 alone in row 4; many expected values below follow from them.
  TinyRaster raster{4, 3, {1, 1, nd, nd, nd, nd, 2, 2, 2, nd, 2, nd}, 25.f, capture.Diag()};
  modelobject object{capture.Diag(), "", 0, dir_slash.c_str(), dir_slash.c_str()};
  std::filesystem::path saved_dir;
  std::vector<float**> grids;

  void SetUp() override {
    raster.Attach(object);
    object.name = "snow_model";
    object.xllcorner = 3500000.f;
    object.yllcorner = 5312345.f;
    saved_dir = std::filesystem::current_path();
    std::filesystem::current_path(dir.Dir());  // "modell.log" lands here
    waits = 0;
    SetOpenRetryWait(CountWait);
  }
  void TearDown() override {
    SetOpenRetryWait(nullptr);
    // The directory has to be left here, since dir is destroyed only after TearDown.
    std::filesystem::current_path(saved_dir);
    // Frees with the object's present size, so a matrix in grids must have the size of the raster
    // attached last.
    for (float** g : grids) object.free_matrix(g, 1, object.nrows, 1, object.ncols);
  }

  float** Grid(const std::vector<float>& values) {
    // Matrices count rows and columns from 1, the vector from 0: cell (3, 1) of the 4x3 raster is
    // values[2 * 3 + 0] = values[6]. The vector needs a value for each cell.
    float** g = object.matrix(1, object.nrows, 1, object.ncols);
    grids.push_back(g);
    for (int r = 1; r <= object.nrows; ++r)
      for (int c = 1; c <= object.ncols; ++c) g[r][c] = values[(r - 1) * object.ncols + (c - 1)];
    return g;
  }
  std::vector<float> Cells(float** g) const {
    std::vector<float> v;
    for (int r = 1; r <= object.nrows; ++r)
      for (int c = 1; c <= object.ncols; ++c) v.push_back(g[r][c]);
    return v;
  }
  // Reads a grid into a new matrix that the fixture frees.
  float** Read(const std::string& name, int fillcode = 0) {
    float** g = nullptr;
    // The true makes ReadGrid allocate the matrix and hand it back through g. If the read throws,
    // the next line is not reached, so TearDown sees only matrices from reads that succeeded.
    object.ReadGrid(name, g, fillcode, true, false);
    grids.push_back(g);
    return g;
  }
  std::string Header(float ncols, float nrows, float x, float y, float cellsize,
                     float nodata) const {
    // Twelve floats make the 48-byte header: six measures, then the six places of the statistics,
    // which stay 0 because the reads here do not depend on them.
    return LittleEndianFloats({ncols, nrows, x, y, cellsize, nodata, 0, 0, 0, 0, 0, 0});
  }
};

TEST_F(GridFilesOnTinyRaster, BinaryRoundTripIsByteExact) {
  float** g = Grid({1.5f, 2.5f, 7,  //
                    9, 9, 9,        // no active cell: forced to nodata
                    3, nd, 4,       //
                    5, 6, 8});      // only column 2 is in the row extent
  object.WriteGrid("out.grd", g, false);

  // Only row 2, which has no active cell, is blanked. The 7 in row 1 and the 5 and 8 in row 4 lie
  // outside the extents of their rows, yet they are written as given and merely left out of the
  // statistics.
  const std::vector<float> rows = {1.5f, 2.5f, 7, nd, nd, nd, 3, nd, 4, 5, 6, 8};
  const std::string bytes = TempDir::Read(dir.Path("out.grd"));
  ASSERT_EQ(bytes.size(), 48u + 12 * 4);
  // Bytes 0 to 23 hold the measures and 24 to 47 the statistics; the cells follow from byte 48,
  // row by row.
  EXPECT_EQ(bytes.substr(0, 24), LittleEndianFloats({3, 4, 3500000.f, 5312345.f, 25, nd}));
  EXPECT_EQ(bytes.substr(48), LittleEndianFloats(rows));
  EXPECT_EQ(Cells(g), rows);  // the caller's row 2 too

  // Counted: 1.5, 2.5, 3, 4, 6. Sum 17, sum of squares 69.5, variance (69.5 - 17^2/5)/4 = 2.925.
  const std::vector<float> stats = FloatsFromLittleEndian(bytes.substr(24, 24));
  EXPECT_EQ(stats[0], 5.f);
  EXPECT_EQ(stats[1], 1.5f);
  EXPECT_EQ(stats[2], 6.f);
  EXPECT_EQ(stats[3], 17.f);
  EXPECT_FLOAT_EQ(stats[4], 3.4f);
  EXPECT_FLOAT_EQ(stats[5], std::sqrt(2.925f));

  float** back = Read("out.grd");
  EXPECT_EQ(Cells(back), rows);
  EXPECT_EQ(std::vector<float>(object.grid_header, object.grid_header + 6),
            FloatsFromLittleEndian(bytes.substr(0, 24)));
}

TEST_F(GridFilesOnTinyRaster, StatisticsBlockTable) {
  struct {
    const char* name;
    std::vector<float> cells;
    float weight_row3_col1;  // 0: no "RelCellArea"; otherwise every other cell weighs 2
    // A figure that cannot be formed is -9999: without any value there is neither mean nor
    // deviation, while the values 1 and 3 give a mean of 2 but no deviation. Minimum, maximum and
    // sum are 0 when nothing is counted.
    float count, min, max, sum, mean, stddev;
  } const cases[] = {
      // weights 2, 2, 0.5, 2, 2 on 1.5, 2.5, 3, 4, 6: count 8.5, sum 29.5, sum of squares 125.5,
      // variance (125.5 - 29.5^2/8.5)/7.5 = 3.0823529
      {"weighted by RelCellArea",
       {1.5f, 2.5f, 7, 9, 9, 9, 3, nd, 4, 5, 6, 8},
       0.5f,
       8.5f,
       1.5f,
       6,
       29.5f,
       29.5f / 8.5f,
       std::sqrt(3.0823529f)},
      {"all nodata", std::vector<float>(12, nd), 0, 0, 0, 0, 0, -9999, -9999},
      {"two values: no standard deviation",
       {1, 3, nd, nd, nd, nd, nd, nd, nd, nd, nd, nd},
       0,
       2,
       1,
       3,
       4,
       2,
       -9999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the weights of the row before, which would otherwise act on this one too.
    object.rel_cell_area = nullptr;
    if (c.weight_row3_col1 != 0) {
      object.rel_cell_area = Grid(std::vector<float>(12, 2.f));
      // The cell holding 3 now adds 0.5 to the count and 0.5 * 3 = 1.5 to the sum; the four other
      // counted cells add 2 each to the count, which makes 8.5.
      object.rel_cell_area[3][1] = c.weight_row3_col1;
    }
    object.WriteGrid("stats.grd", Grid(c.cells), false);
    const std::vector<float> stats =
        FloatsFromLittleEndian(TempDir::Read(dir.Path("stats.grd")).substr(24, 24));
    EXPECT_FLOAT_EQ(stats[0], c.count);
    EXPECT_FLOAT_EQ(stats[1], c.min);
    EXPECT_FLOAT_EQ(stats[2], c.max);
    EXPECT_FLOAT_EQ(stats[3], c.sum);
    EXPECT_FLOAT_EQ(stats[4], c.mean);
    EXPECT_FLOAT_EQ(stats[5], c.stddev);
  }
}

TEST_F(GridFilesOnTinyRaster, DoubleGridLosesCellsOutsideRowExtents) {
  for (bool ascii : {false, true}) {
    SCOPED_TRACE(ascii ? "ascii" : "binary");
    double** g = object.dmatrix(1, 4, 1, 3);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 3; ++c) g[r][c] = 1.25;
    object.WriteDGrid("d.grd", g, ascii);
    const std::vector<float> expected = {1.25f, 1.25f, nd,    nd, nd,    nd,
                                         1.25f, 1.25f, 1.25f, nd, 1.25f, nd};
    std::vector<float> in_matrix;
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 3; ++c) in_matrix.push_back(static_cast<float>(g[r][c]));
    // The writer has blanked the caller's matrix as well, in text form as in binary. WriteGrid is
    // milder: here it clears only row 2 in binary form and leaves the matrix alone in text form.
    EXPECT_EQ(in_matrix, expected);
    EXPECT_EQ(Cells(Read("d.grd")), expected);
    // The fixture's list holds float matrices only, so a double matrix is freed by the test
    // itself.
    object.free_dmatrix(g, 1, 4, 1, 3);
  }
}

TEST_F(GridFilesOnTinyRaster, AsciiRoundTripKeepsValuesAndProjectedHeader) {
  object.xllcorner = 3512345.5f;  // "%g" would print 3.51235e+06 and the reader would reject it
  object.cellsize = 12.5f;
  // Row 2 keeps its 9s in the text below although it has no active cell; the binary writer would
  // put nodata there.
  float** g = Grid({1.5f, -0.125f, 7, 9, 9, 9, 123456, nd, 4, 5, 6, 1e-05f});
  object.WriteGrid("a.asc", g, true);

  const std::string text = TempDir::Read(dir.Path("a.asc"));
  EXPECT_EQ(text,
            "ncols\t3\nnrows\t4\nxllcorner\t3512345.5\nyllcorner\t5312345\ncellsize\t12.5\nnodata_"
            "value\t-9999\n"
            "1.5\t-0.125\t7\n9\t9\t9\n123456\t-9999\t4\n5\t6\t1e-05\n");
  EXPECT_EQ(Cells(g)[3], 9.f);  // the text writer leaves the matrix alone
  EXPECT_EQ(Cells(Read("a.asc")), Cells(g));
  EXPECT_EQ(object.grid_header[2], 3512345.f);  // the corner as floored on reading
  EXPECT_EQ(object.grid_header[4], 12.5f);
}

// A state a continued run reads back from a text grid is the one the run held: six
// significant digits would turn -2.9999998 into -3 and 1234567.1 into 1234570.
TEST_F(GridFilesOnTinyRaster, AsciiCellsReadBackAsTheValuesHeld) {
  // Besides rounding cases the list takes in the float next above 1, the largest finite float and
  // the smallest subnormal, where a conversion to text and back is most easily lost.
  const std::vector<float> held = {
      -2.9999998f,   1234567.1f, nd,       nd, nd, nd, 0.1f + 0.2f, std::nextafter(1.f, 2.f),
      3.4028235e38f, nd,         1.4e-45f, nd};
  object.WriteGrid("f.asc", Grid(held), true);
  const std::string rows = TempDir::Read(dir.Path("f.asc"));
  EXPECT_NE(rows.find("\n-2.9999998\t1234567.1\t-9999\n"), std::string::npos) << rows;
  EXPECT_EQ(Cells(Read("f.asc")), held);

  // A double cell as that double: a reader of floats takes the float nearest to it.
  double** g = object.dmatrix(1, 4, 1, 3);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 3; ++c) g[r][c] = 0.1 + 0.2;
  g[3][1] = 2.0 / 3.0;
  object.WriteDGrid("d.asc", g, true);
  const std::string text = TempDir::Read(dir.Path("d.asc"));
  // In double arithmetic 0.1 + 0.2 is not 0.3, and it takes 17 digits to show that. The third cell
  // lies outside the extent of row 1 and is therefore written as nodata.
  EXPECT_NE(text.find("\n0.30000000000000004\t0.30000000000000004\t-9999\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n0.6666666666666666\t"), std::string::npos) << text;
  // Index 6 is row 3, column 1, the cell set to two thirds above.
  EXPECT_EQ(Cells(Read("d.asc"))[6], static_cast<float>(2.0 / 3.0));
  object.free_dmatrix(g, 1, 4, 1, 3);
}

// A header that gives the centre of the lower-left cell is brought to the corner by half a cell:
// 3500012.5 - 25 / 2 = 3500000 and 5312357.5 - 12.5 = 5312345. A file that gives 3500000 as the
// centre therefore has its corner at 3499987.5, half a cell from the model's, and is refused.
TEST_F(GridFilesOnTinyRaster, AsciiHeaderVariantsTable) {
  const std::string rows = "1 2 3\n4 5 6\n7 8 9\n10 11 12\n";
  struct {
    const char* name;
    std::string text;
    // In this table 22 stands for text that cannot be read through as a grid and 24 for header
    // measures that are refused, a cell size of 0 among them.
    int code;  // 0: read
    const char* message;
  } const cases[] = {
      {"keywords after the first are skipped",
       "ncol 3\nrows 4\nx 3500000\ny 5312345\nsize 25\nnone -9999\n" + rows, 0, ""},
      {"keys in capitals",
       "NCOLS 3\nNROWS 4\nXLLCORNER 3500000\nYLLCORNER 5312345\nCELLSIZE 25\nNODATA_VALUE "
       "-9999\n" +
           rows,
       0, ""},
      {"byte-order mark and blank lines before the header",
       "\xEF\xBB\xBF\n\n  ncols 3\nnrows 4\nxllcorner 3500000\nyllcorner 5312345\ncellsize "
       "25\nnodata_value -9999\n" +
           rows,
       0, ""},
      {"centre of the lower-left cell",
       "ncols 3\nnrows 4\nXLLCENTER 3500012.5\nyllcenter 5312357.5\ncellsize 25\nnodata_value "
       "-9999\n" +
           rows,
       0, ""},
      {"centre taken for the corner is half a cell off",
       "ncols 3\nnrows 4\nxllcenter 3500000\nyllcenter 5312345\ncellsize 25\nnodata_value "
       "-9999\n" +
           rows,
       24, "has not the specified grid measures"},
      {"cell size 0",
       "ncols 3\nnrows 4\nxllcorner 3500000\nyllcorner 5312345\ncellsize 0\nnodata_value "
       "-9999\n" +
           rows,
       24, "h.asc: the cell size 0 is not positive"},
      {"a value that is no complete number",
       "ncols 3\nnrows 4\nxllcorner 3500000\nyllcorner 5312345\ncellsize 25\n"
       "nodata_value -9999\n1 2 3\n4 1.2.3 6\n7 8 9\n10 11 12\n",
       22, "in ASCII-Format in row 2, col 2: \"1.2.3\" is not a number"},
      // Nothing computed from such a cell would be a number.
      {"a value that is not finite",
       "ncols 3\nnrows 4\nxllcorner 3500000\nyllcorner 5312345\ncellsize 25\n"
       "nodata_value -9999\n1 2 3\n4 5 6\n7 nan 9\n10 11 12\n",
       22, "in ASCII-Format in row 3, col 2: \"nan\" is not a finite number"},
      {"an infinite value",
       "ncols 3\nnrows 4\nxllcorner 3500000\nyllcorner 5312345\ncellsize 25\n"
       "nodata_value -9999\n1 2 3\n4 5 6\n7 8 9\n10 11 -inf\n",
       22, "in ASCII-Format in row 4, col 3: \"-inf\" is not a finite number"},
      {"five header items", "ncols 3\nnrows 4\nxllcorner 3500000\nyllcorner 5312345\ncellsize 25\n",
       22, "h.asc : the file ends before header item 6 (nodata_value)"},
      {"a header value that is no number",
       "ncols 3\nnrows four\nxllcorner 3500000\nyllcorner 5312345\ncellsize 25\n"
       "nodata_value -9999\n",
       22, "h.asc : header item 2 (nrows): \"four\" after \"nrows\", where a number is expected"},
      {"a word among the values",
       "ncols 3\nnrows 4\nxllcorner 3500000\nyllcorner 5312345\ncellsize 25\n"
       "nodata_value -9999\n1 2 3\nx 5 6\n",
       22, "in ASCII-Format in row 2, col 1"},
      {"too few values",
       "ncols 3\nnrows 4\nxllcorner 3500000\nyllcorner 5312345\ncellsize 25\nnodata_value -9999\n1 "
       "2",
       22,
       "in ASCII-Format in row 1, col 3: the file ends after 2 values, where its header gives 4 "
       "rows of 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so the name in the expected messages stays h.asc.
    dir.Write("h.asc", c.text);
    if (c.code == 0) {
      EXPECT_EQ(Cells(Read("h.asc")), std::vector<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    } else {
      ExpectFatal(c.code, c.message, [&] { Read("h.asc"); });
    }
  }
}

TEST_F(GridFilesOnTinyRaster, HeaderCheckTable) {
  // A raster in degrees, where the floor of a corner spans four cells.
  object.xllcorner = 10.f;
  // With cells of 0.25 a shift of 0.1 is 0.4 of a cell and passes, while 0.125 is half a cell and
  // fails. A y of 47.5 has the same floor as 47 but lies two cells away, so comparing floors alone
  // would let it through.
  object.yllcorner = 47.f;
  object.cellsize = 0.25f;
  struct {
    const char* name;
    // Counts lose their fraction before they are compared, so 3.7 columns pass as 3. A file's
    // nodata may lie below the model's but not above it. The NaN count matters because comparisons
    // such as < and > are false for it, so a check that only looks for a difference that way would
    // accept it.
    float ncols, nrows, x, y, cellsize, nodata;
    int code;  // 0: read
  } const cases[] = {
      {"identical", 3, 4, 10, 47, 0.25f, nd, 0},
      {"corner shifted by a fraction of a cell", 3, 4, 10.1f, 47.1f, 0.25f, nd, 0},
      {"fractional counts", 3.7f, 4.2f, 10, 47, 0.25f, nd, 0},
      {"nodata below the model's", 3, 4, 10, 47, 0.25f, -99999, 0},
      {"x shifted by half a cell", 3, 4, 10.125f, 47, 0.25f, nd, 24},
      {"y shifted by two cells in the same degree", 3, 4, 10, 47.5f, 0.25f, nd, 24},
      {"x in the next degree", 3, 4, 11, 47, 0.25f, nd, 24},
      {"nodata above the model's", 3, 4, 10, 47, 0.25f, -1, 24},
      {"one column more", 4, 4, 10, 47, 0.25f, nd, 24},
      {"one row less", 3, 3, 10, 47, 0.25f, nd, 24},
      {"other cell size", 3, 4, 10, 47, 0.5f, nd, 24},
      {"column count not a number", NAN, 4, 10, 47, 0.25f, nd, 24},
  };
  const std::vector<float> cells = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("h.grd",
              Header(c.ncols, c.nrows, c.x, c.y, c.cellsize, c.nodata) + LittleEndianFloats(cells));
    if (c.code == 0) {
      EXPECT_EQ(Cells(Read("h.grd")), cells);
    } else {
      ExpectFatal(c.code, "has not the specified grid measures (in snow_model)!",
                  [&] { Read("h.grd"); });
    }
  }
  // Leaves 40 of the 48 header bytes.
  dir.Write("short.grd", Header(3, 4, 10, 47, 0.25f, nd).substr(0, 40));
  ExpectFatal(22,
              "error reading " + dir.Path("short.grd") +
                  ": the file is shorter than the 48-byte header of a binary grid",
              [&] { Read("short.grd"); });
  // Five values fill row 1 and two cells of row 2, so the first missing cell is row 2, column 3.
  dir.Write("cut.grd", Header(3, 4, 10, 47, 0.25f, nd) + LittleEndianFloats({1, 2, 3, 4, 5}));
  ExpectFatal(22, "error reading grid " + dir.Path("cut.grd") + ": the file ends in row 2, col 3",
              [&] { Read("cut.grd"); });
  // A binary cell that is no finite number is refused as an ASCII one is.
  for (const float bad : {NAN, INFINITY}) {
    std::vector<float> with_bad = cells;
    // Index 7 is 2 * 3 + 1, that is row 3, column 2, the place the message must name.
    with_bad[7] = bad;
    dir.Write("bad.grd", Header(3, 4, 10, 47, 0.25f, nd) + LittleEndianFloats(with_bad));
    ExpectFatal(22,
                "error reading grid " + dir.Path("bad.grd") + " in row 3, col 2: " +
                    (std::isnan(bad) ? "nan" : "inf") + " is not a finite number",
                [&] { Read("bad.grd"); });
  }
}

TEST_F(GridFilesOnTinyRaster, MeasuresMessageListsModelAndFileValues) {
  const std::string name =
      "a_grid_file_with_a_rather_long_name.grd";  // quoted by its last 35 characters
  const std::string path = dir.Write(name, Header(5, 4, 3500000.75f, 5312345, 25, -1) +
                                               LittleEndianFloats(std::vector<float>(20, 0)));
  // Each pair gives the model's value first and the file's second: 3 and 5 columns, 4 and 4 rows.
  // The x corners differ by 0.75 but look alike, since six significant digits print both as
  // 3.5e+06.
  ExpectFatal(24,
              path + " has not the specified grid measures (in snow_model)!\nzone.grd " +
                  path.substr(path.size() - 35) +
                  "\n3 5\n4 4\n3.5e+06 3.5e+06\n5.31234e+06 5.31234e+06\n25 25\n-9999 -1",
              [&] { Read(name); });
}

TEST_F(GridFilesOnTinyRaster, ForeignNodataNeverSurvivesAsData) {
  dir.Write("f.grd", Header(3, 4, 3500000, 5312345, 25, -99999) +
                         LittleEndianFloats({-99999, 2, 3, 4, 5, 6, 7, -99999, 9, 10, 11, 12}));
  // Both cells holding the file's own -99999 come back as the run's nodata. Left as they were,
  // they would no longer equal that value and would pass for data.
  EXPECT_EQ(Cells(Read("f.grd")), std::vector<float>({nd, 2, 3, 4, 5, 6, 7, nd, 9, 10, 11, 12}));
}

TEST_F(GridFilesOnTinyRaster, MissingGridIsRetriedFiveTimes) {
  ExpectFatal(
      21,
      "still error opening " + dir.Path("none.grd") + " - no retry. (No such file or directory)",
      [&] { Read("none.grd"); });
  // Five pauses mean six attempts in all, the first one and a retry after each pause. The messages
  // count down from 5 to 1 before the final error.
  EXPECT_EQ(waits, 5);
  const std::string console = capture.ConsoleText();
  for (int left = 5; left >= 1; --left) {
    EXPECT_NE(console.find(dir.Path("none.grd") + ". Will try again in 200ms... (retriesleft = " +
                           std::to_string(left) + ")"),
              std::string::npos)
        << left;
  }
}

// Makes the awaited file appear during the second pause.
std::string late_file, late_bytes;
// Counts like CountWait and writes the file at the second call, so the first attempt and the first
// retry fail and the second retry succeeds. The stream is a temporary that closes at the end of
// the statement, so the bytes are in the file before the next attempt.
void CreateOnSecondWait() {
  if (++waits == 2) std::ofstream(late_file, std::ios::binary) << late_bytes;
}

TEST_F(GridFilesOnTinyRaster, GridAppearingDuringRetriesIsRead) {
  late_file = dir.Path("late.grd");
  late_bytes =
      Header(3, 4, 3500000, 5312345, 25, nd) + LittleEndianFloats(std::vector<float>(12, 4.f));
  // Replaces the hook set in SetUp; TearDown takes it away again.
  SetOpenRetryWait(CreateOnSecondWait);
  EXPECT_EQ(Cells(Read("late.grd")), std::vector<float>(12, 4.f));
  EXPECT_EQ(waits, 2);
}

TEST_F(GridFilesOnTinyRaster, ReadsIntoCallersMatrixOrFailsWithoutOne) {
  dir.Write("g.grd", Header(3, 4, 3500000, 5312345, 25, nd) +
                         LittleEndianFloats(std::vector<float>(12, 6.f)));
  float** mine = Grid(std::vector<float>(12, 0.f));
  // ReadGrid gets the pointer itself and could change it, so the call works on a copy that can be
  // compared with mine afterwards.
  float** target = mine;
  object.ReadGrid("g.grd", target, 0, false, false);
  EXPECT_EQ(target, mine);
  EXPECT_EQ(Cells(mine), std::vector<float>(12, 6.f));

  float** none = nullptr;
  ExpectFatal(22, "no memory allocated (pointer given to function is NULL)",
              [&] { object.ReadGrid("g.grd", none, 0, false, false); });
}

// 7x7 raster with a single model cell at row 5, column 5 (or another given cell).
class HoleFillingOnTinyRaster : public GridFilesOnTinyRaster {
 protected:
  static std::vector<float> OneModelCell(int row, int col) {
    // Starts with 49 cells outside the model area and makes one active: cell (5, 5) is index 4 * 7
    // + 4 = 32.
    std::vector<float> zone(49, nd);
    zone[(row - 1) * 7 + (col - 1)] = 1;
    return zone;
  }
  std::string Write(const std::string& name,
                    const std::vector<std::pair<std::pair<int, int>, float>>& values,
                    float file_nodata = nd) {
    // Cells not listed hold file_nodata, which also goes into the header. Each listed value comes
    // with its row and column, counted from 1, and the result is the path of the file written.
    std::vector<float> cells(49, file_nodata);
    for (const auto& [at, v] : values) cells[(at.first - 1) * 7 + (at.second - 1)] = v;
    return dir.Write(name,
                     Header(7, 7, 3500000, 5312345, 25, file_nodata) + LittleEndianFloats(cells));
  }
};

TEST_F(HoleFillingOnTinyRaster, SearchTriangleTable) {
  TinyRaster seven(7, 7, OneModelCell(5, 5), 25.f, capture.Diag());
  // From here on the object works on 7x7 cells, and TearDown frees the matrices of this test at
  // that size.
  seven.Attach(object);
  // Has to match the corner that Write puts into the header, or the read would end with the error
  // on grid measures before any hole is looked at.
  object.xllcorner = 3500000.f;
  object.yllcorner = 5312345.f;
  struct {
    const char* name;
    // The hole is at (5, 5). The triangle of radius 1 has its tip above it: row 4 gives column 5
    // only, row 5 columns 4 to 6 and row 6 columns 3 to 7. That is why (4, 4) loses to (6, 7) at
    // radius 1 and is found only at radius 2. Within a radius the search runs from the top row
    // down and from left to right.
    std::vector<std::pair<std::pair<int, int>, float>> values;
    float filled;
  } const cases[] = {
      {"bottom row of the radius-1 triangle", {{{6, 3}, 42}}, 42},
      {"upper diagonal is outside the radius-1 triangle", {{{4, 4}, 17}, {{6, 7}, 42}}, 42},
      {"upper diagonal is found at radius 2", {{{4, 4}, 17}}, 17},
      {"the upper row wins within a radius", {{{6, 5}, 2}, {{4, 5}, 1}}, 1},
      {"left before right in a row", {{{5, 6}, 2}, {{5, 4}, 1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is compared as a whole at the end of the loop, so the lines of the case before have
    // to go first.
    std::filesystem::remove(dir.Path("modell.log"));
    const std::string path = Write("hole.grd", c.values);
    // The fill code 1 turns on hole filling; with the default 0 a model cell without a value
    // simply stays nodata.
    float** g = Read("hole.grd", 1);
    EXPECT_EQ(g[5][5], c.filled);
    int valued = 0;
    for (int r = 1; r <= 7; ++r)
      for (int col = 1; col <= 7; ++col) valued += g[r][col] != nd;
    EXPECT_EQ(valued, 1) << "cells outside the model area become nodata once a hole is filled";
    char line[200];
    std::snprintf(
        line, sizeof line,
        "y: 5 x: 5  in %s -9999.000000 replaced by %f!\nin %s: 1 nodata values replaced!\n\n",
        path.c_str(), static_cast<double>(c.filled), path.c_str());
    EXPECT_EQ(TempDir::Read(dir.Path("modell.log")), line);
  }
}

TEST_F(HoleFillingOnTinyRaster, WithoutHoleOutsideValuesStay) {
  TinyRaster seven(7, 7, OneModelCell(5, 5), 25.f, capture.Diag());
  seven.Attach(object);
  object.xllcorner = 3500000.f;
  object.yllcorner = 5312345.f;
  Write("full.grd", {{{5, 5}, 3}, {{1, 1}, 8}}, -99999);
  float** g = Read("full.grd", 1);
  EXPECT_EQ(g[5][5], 3);
  // Cell (1, 1) is outside the model area and keeps its 8, because no hole had to be filled. In
  // the table above such cells were cleared.
  EXPECT_EQ(g[1][1], 8);
  EXPECT_EQ(g[1][2], nd);  // the file's own nodata mapped
  EXPECT_EQ(TempDir::Read(dir.Path("modell.log")), "");
}

TEST_F(HoleFillingOnTinyRaster, HoleBeyondRadiusTenFails) {
  // A single row of 30 columns whose only model cell is column 2, so a search can find values only
  // sideways.
  TinyRaster wide(
      1, 30,
      [] {
        std::vector<float> zone(30, nd);
        zone[1] = 1;
        return zone;
      }(),
      25.f, capture.Diag());
  wide.Attach(object);
  object.xllcorner = 3500000.f;
  object.yllcorner = 5312345.f;
  // One row: the triangles reach columns 2 - 10 .. 2 + 10 only.
  std::vector<float> cells(30, nd);
  // Column 23 is 21 columns away from the hole, more than the largest radius of 10.
  cells[22] = 5;  // column 23
  const std::string path =
      dir.Write("far.grd", Header(30, 1, 3500000, 5312345, 25, nd) + LittleEndianFloats(cells));
  ExpectFatal(25, "In " + path + " is a too big hole at x/y = 2/1\n!", [&] { Read("far.grd", 1); });
  // The log receives the same text as the fatal error, with one more line feed at its end.
  EXPECT_EQ(TempDir::Read(dir.Path("modell.log")),
            "In " + path + " is a too big hole at x/y = 2/1\n!\n");

  cells[22] = nd;
  cells[11] = 5;  // column 12: ten columns away
  dir.Write("near.grd", Header(30, 1, 3500000, 5312345, 25, nd) + LittleEndianFloats(cells));
  EXPECT_EQ(Read("near.grd", 1)[1][2], 5);
}

TEST_F(GridFilesOnTinyRaster, StackRoundTripAndItsChecks) {
  // The last argument is the highest layer, not their number: 3 gives the four layers 0 to 3.
  float*** s = object.three_d_matrix(1, 4, 1, 3, 3);
  // Each value spells out its own place, so row 2, column 1, layer 1 holds 211 and a swapped index
  // would show at once.
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 3; ++c)
      for (int l = 0; l <= 3; ++l) s[r][c][l] = 100.f * r + 10.f * c + l;
  object.WriteStack("s.stk", s, 3);
  const std::string bytes = TempDir::Read(dir.Path("s.stk"));
  ASSERT_EQ(bytes.size(), 48u + 4 * 4 * 4 * 3);
  // The twelfth float is the highest layer, in the place where a grid keeps its standard
  // deviation.
  EXPECT_EQ(bytes.substr(0, 48),
            LittleEndianFloats({3, 4, 3500000.f, 5312345.f, 25, nd, 0, 0, 0, 0, 0, 3}));
  // The offset skips the header and the three cells of row 1, each 4 layers * 4 bytes = 16 bytes
  // long.
  EXPECT_EQ(FloatsFromLittleEndian(bytes, 48 + 3 * 16)[1],
            211.f);  // row 2, column 1, layer 1: cells in order, layers together

  float*** back = nullptr;
  // The return value is the highest layer found in the file. Given as third argument, as below, an
  // expected layer turns any other into an error.
  EXPECT_EQ(object.ReadStack("s.stk", back), 3);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 3; ++c)
      for (int l = 0; l <= 3; ++l) ASSERT_EQ(back[r][c][l], s[r][c][l]) << r << c << l;
  object.free_three_d_matrix(back, 1, 4, 1, 3, 3);
  back = nullptr;
  EXPECT_EQ(object.ReadStack("s.stk", back, 3), 3);
  object.free_three_d_matrix(back, 1, 4, 1, 3, 3);
  object.free_three_d_matrix(s, 1, 4, 1, 3, 3);

  struct {
    const char* name;
    // Made by patching the good file: the measures are bytes 0 to 23 and the highest layer bytes
    // 44 to 47. A cut after 7 cells and 8 bytes ends inside the eighth cell, row 3, column 2; a
    // NaN after 4 cells and 8 bytes is row 2, column 2, layer 2. Stacks are checked more strictly
    // than grids: half a unit in the corner or a lower nodata is refused.
    std::string file;
    int expected_layer;
    int code;
    std::string message;
  } const cases[] = {
      {"layer count not the expected one", bytes, 2, 22, "highest layer 3 where 2 is expected"},
      {"corner differs by a fraction",
       Header(3, 4, 3500000.5f, 5312345, 25, nd).substr(0, 24) + bytes.substr(24),
       any_highest_layer, 24, "has not the specified grid measures (in snow_model)\n"},
      {"nodata below the model's",
       Header(3, 4, 3500000, 5312345, 25, -99999).substr(0, 24) + bytes.substr(24),
       any_highest_layer, 24, "has not the specified grid measures"},
      {"negative highest layer", bytes.substr(0, 44) + LittleEndianFloats({-1}) + bytes.substr(48),
       any_highest_layer, 22, "no valid highest layer"},
      {"far more layers than the file holds",
       bytes.substr(0, 44) + LittleEndianFloats({1e9f}) + bytes.substr(48), any_highest_layer, 22,
       "at row 1, column 1"},
      {"file cut in row 3", bytes.substr(0, 48 + 16 * 7 + 8), 3, 22,
       "s.stkat row 3, column 2: the file ends there (after its 48-byte header a stack holds 4 "
       "rows of 3 cells of layers 0 to 3, 4 bytes each)"},
      {"a layer that is not finite",
       bytes.substr(0, 48 + 16 * 4 + 8) + LittleEndianFloats({NAN}) +
           bytes.substr(48 + 16 * 4 + 12),
       3, 22, "s.stkat row 2, column 2, layer 2: nan is not a finite number"},
      {"header cut", bytes.substr(0, 47), any_highest_layer, 22, "error reading from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("s.stk", c.file);
    float*** none = nullptr;
    ExpectFatal(c.code, c.message, [&] { object.ReadStack("s.stk", none, c.expected_layer); });
    // After a failed read the caller's pointer is still null, so there is no matrix to free.
    EXPECT_EQ(none, nullptr);
  }
  float*** none = nullptr;
  // A missing stack gives code 26, where a missing grid gives 21.
  ExpectFatal(26, "error opening " + dir.Path("missing.stk"),
              [&] { object.ReadStack("missing.stk", none); });
  // On Linux a folder can be opened for reading and fails only when its bytes are read, so this
  // case is told apart from a missing file and has its own message.
  std::filesystem::create_directory(dir.Path("folder"));
  ExpectFatal(22,
              "error reading from " + dir.Path("folder") +
                  ": it is a folder, not a file: give the name of the file in it",
              [&] { object.ReadStack("folder", none); });
}

TEST_F(GridFilesOnTinyRaster, WritersReportFilesTheyCannotMake) {
  float** g = Grid(std::vector<float>(12, 1.f));
  float*** s = object.three_d_matrix(1, 4, 1, 3, 0);
  std::filesystem::create_directory(dir.Path("taken"));
  // Both kinds of message end in the same reason. The stack's joins it with a colon and a blank,
  // the grid's with a full stop, so the grid rows cut off the first two characters.
  const std::string missing =
      ": No such file or directory (the folder " + dir.Path("no/") + " does not exist)";
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string entry;
  };
  const Case cases[] = {
      {"binary grid, folder missing", [&] { object.WriteGrid("no/dir.grd", g, false); },
       "error creating " + dir.Path("no/dir.grd") + " for writing in binary mode. " +
           missing.substr(2)},
      {"text grid, folder missing", [&] { object.WriteGrid("no/dir.grd", g, true); },
       "error creating " + dir.Path("no/dir.grd") + " for writing in text mode. " +
           missing.substr(2)},
      {"stack, folder missing", [&] { object.WriteStack("no/dir.stk", s, 0); },
       "error opening " + dir.Path("no/dir.stk") + missing},
      {"binary grid, a folder of its name", [&] { object.WriteGrid("taken", g, false); },
       "error creating " + dir.Path("taken") + " for writing in binary mode. Is a directory"},
      {"stack, a folder of its name", [&] { object.WriteStack("taken", s, 0); },
       "error opening " + dir.Path("taken") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFatalEntry(26, c.entry, c.write);
  }
  object.free_three_d_matrix(s, 1, 4, 1, 3, 0);
}

// The code a write ends with (0 for none) in a child process whose files take only their
// first `bytes` bytes, as on a disk that fills up during the write.
int CodeOnDiskFullAfter(rlim_t bytes, const std::function<void()>& write) {
  // The size limit holds for a whole process and its hard part cannot be raised again without
  // privilege, so the write runs in a child and the test process keeps its own limits.
  const pid_t child = fork();
  if (child == 0) {
    // Without this the signal sent at the limit would kill the child; ignored, it lets the write
    // fail with an error that the writer can report.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    try {
      write();
    } catch (int thrown) {
      code = thrown;
    }
    // Leaves at once, without running destructors or writing out buffers copied from the parent,
    // so the child does not touch the fixture's directory or repeat test output. The exit status
    // keeps 8 bits, enough for the codes 18 and 27.
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // -1 tells a child ended by a signal from one that returned a code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Grids and stacks go out through a buffer: a binary grid meets a full disk as its rows are
// written out before its statistics block (18), text grids and stacks as they close (27);
// whether the disk takes no byte or the first few.
TEST_F(GridFilesOnTinyRaster, WritersReportAFullDiskNamingTheFile) {
  float** g = Grid(std::vector<float>(12, 1.f));
  double** dg = object.dmatrix(1, 4, 1, 3);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 3; ++c) dg[r][c] = 1.0;
  float*** s = object.three_d_matrix(1, 4, 1, 3, 1);
  const struct {
    const char* name;
    std::function<void(const std::string&)> write;
    int code;
    const char* message;  // before the file's name
  } cases[] = {
      {"binary grid", [&](const std::string& f) { object.WriteGrid(f, g, false); }, 18,
       "write error "},
      {"binary double grid", [&](const std::string& f) { object.WriteDGrid(f, dg, false); }, 18,
       "write error "},
      {"text grid", [&](const std::string& f) { object.WriteGrid(f, g, true); }, 27,
       "error closing "},
      {"stack", [&](const std::string& f) { object.WriteStack(f, s, 1); }, 27, "error closing "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On Linux each write to /dev/full fails for lack of space. The expected message shows that an
    // absolute name is used as it stands and not put behind the output directory.
    ExpectFatal(c.code, std::string(c.message) + "/dev/full", [&] { c.write("/dev/full"); });
    // 64 bytes: the header and part of the first rows reach the disk.
    EXPECT_EQ(CodeOnDiskFullAfter(64, [&] { c.write("cut"); }), c.code);
  }
  object.free_dmatrix(dg, 1, 4, 1, 3);
  object.free_three_d_matrix(s, 1, 4, 1, 3, 1);
}

TEST_F(GridFilesOnTinyRaster, SigintIgnoredUntilFileDoneThenArmedOrDefault) {
  // Called with a null new action, sigaction only reports the present handler and changes nothing.
  auto handler = [] {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
  };
  float** g = Grid(std::vector<float>(12, 1.f));
  object.WriteGrid("sig.grd", g, false);
  // The handler depends on what was done last: after a finished write it is OnSigint, after a
  // finished read OnSigintAsDefault, so the order of the calls in this test matters.
  EXPECT_EQ(handler(), &OnSigint);
  Read("sig.grd");
  EXPECT_EQ(handler(), &OnSigintAsDefault);
  ExpectFatal(21, "no retry", [&] { Read("missing.grd"); });
  // A read that fails leaves SIGINT ignored, as the handler is set again only once the file is
  // done.
  EXPECT_EQ(handler(), SIG_IGN);
  // The signal setting belongs to the process, so it is put back here for the tests that follow.
  DefaultSigint();
}

}  // namespace

namespace {
// Each thread has its own copy, which starts as false. A thread started after the marking below is
// thus recognised by its missing mark.
thread_local bool kept_thread = false;
}  // namespace

// A raster large enough that several threads parse an ASCII grid: each field must land in
// its cell and the first faulty cell be named, wherever the text is cut between threads.
TEST(AsciiGridCells, ReadAlikeOnOneAndFourThreads) {
  // 256 * 128 = 32768 cells. The numbers 0 to 32767 used as cell values are exact in a float, so
  // they can be compared without tolerance.
  constexpr int rows = 256, cols = 128;
  constexpr long cells = static_cast<long>(rows) * cols;
  DiagCapture capture;
  TempDir dir;
  const std::string dir_slash = dir.Dir().string() + "/";
  const TinyRaster raster{rows, cols, std::vector<float>(cells, 1.f), 25.f, capture.Diag()};
  modelobject object{capture.Diag(), "", 0, dir_slash.c_str(), dir_slash.c_str()};
  raster.Attach(object);
  object.xllcorner = 3500000.f;
  object.yllcorner = 5312345.f;
  const auto saved_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir.Dir());  // "modell.log" lands here
  // Cell k holds k, seven fields a line with mixed blanks; cell 5 holds the file's nodata,
  // which is not the run's.
  using swaps = std::vector<std::pair<long, std::string>>;
  // Builds a grid of count values, with the fields listed in swapped exchanged and pad blanks
  // added after each field. Lines of seven fields do not line up with the 128 columns, so a cell's
  // place follows from the order of the values and not from the line breaks.
  auto grid_text = [](long count, const swaps& swapped, std::size_t pad = 0) {
    std::string text =
        "ncols 128\nnrows 256\nxllcorner 3500000\nyllcorner 5312345\ncellsize 25\n"
        "nodata_value -99999\n";
    for (long k = 0; k < count; ++k) {
      std::string field = k == 5 ? "-99999" : std::to_string(k);
      for (const auto& [at, other] : swapped)
        if (at == k) field = other;
      // Field 6 ends a line, field 3 is followed by two blanks and field 1 by a tab; the line end
      // is tested first, so it wins where k is also a multiple of 3.
      text += field + std::string(pad, ' ') + (k % 7 == 6 ? "\r\n" : k % 3 ? "\t" : "  ");
    }
    return text;
  };
  const std::string digits_64 = std::string(58, '0') + "+20000";
  // 59 zeros and five digits make 64 characters that still read as 20000, the value expected in
  // that cell. One more zero in front gives the 65 characters that are refused.
  const std::string digits_64_plain = std::string(59, '0') + "20000";
  struct {
    const char* name;
    std::string text;
    int code;  // 0: read
    // Field k belongs to row k / 128 + 1 and column k % 128 + 1: 20000 = 156 * 128 + 32 is row
    // 157, col 33, and 10000 = 78 * 128 + 16 is row 79, col 17. With faults at 10000 and 30000 the
    // first must be named, even if another thread meets the second one earlier.
    const char* message;
  } const cases[] = {
      {"free layout, trailing end-of-file marks", grid_text(cells, {}) + "\x1a\x1a\n", 0, ""},
      {"a field of 64 characters", grid_text(cells, {{20000, digits_64_plain}}), 0, ""},
      // Past 2 MB the text is copied out of the file in parts by several threads.
      {"blanks padding the text to 2.5 MB", grid_text(cells, {}, 72), 0, ""},
      {"the last cell missing from 2.5 MB", grid_text(cells - 1, {}, 72), 22,
       "in ASCII-Format in row 256, col 128"},
      {"a field of 65 characters", grid_text(cells, {{20000, "0" + digits_64_plain}}), 22,
       "in ASCII-Format in row 157, col 33"},
      {"the first of two faulty fields", grid_text(cells, {{10000, "x"}, {30000, "1e"}}), 22,
       "in ASCII-Format in row 79, col 17"},
      {"an end-of-file mark among the values", grid_text(cells, {{30000, "\x1a"}}), 22,
       "in ASCII-Format in row 235, col 49"},
      {"the last cell missing", grid_text(cells - 1, {}), 22,
       "in ASCII-Format in row 256, col 128"},
      {"one value too many", grid_text(cells + 1, {}), 24, "holds more values than 256 rows"},
  };
  for (const int threads : {1, 4}) {
    const ScopedThreads team(threads);
#pragma omp parallel
    // Marks the threads of the present team for the check after the cases.
    kept_thread = true;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(threads) + " threads");
      std::ofstream(dir.Dir() / "big.asc", std::ios::binary) << c.text;
      // The test allocates the matrix itself and passes false for the allocation, so it is freed
      // below whether the read succeeded or failed.
      float** g = object.matrix(1, rows, 1, cols);
      if (c.code == 0) {
        object.ReadGrid("big.asc", g, 0, false, false);
        long wrong = 0;
        for (long k = 0; k < cells; ++k) {
          const float expected = k == 5 ? object.nodata_value : static_cast<float>(k);
          // Counts the differences instead of checking cell by cell, which could print up to 32768
          // failures.
          wrong += g[k / cols + 1][k % cols + 1] != expected;
        }
        EXPECT_EQ(wrong, 0);
      } else {
        ExpectFatal(c.code, c.message, [&] { object.ReadGrid("big.asc", g, 0, false, false); });
      }
      object.free_matrix(g, 1, rows, 1, cols);
    }
    // Reading keeps the team: a loop on fewer threads makes the runtime end the others and
    // start new ones at the next loop, which cost more than the reads.
    int started_anew = 0;
#pragma omp parallel reduction(+ : started_anew)
    started_anew += kept_thread ? 0 : 1;
    // A sum above 0 means that some thread of the team was started after the marking.
    EXPECT_EQ(started_anew, 0) << threads << " threads";
  }
  // Leaves the temporary directory before dir is destroyed at the end of the test.
  std::filesystem::current_path(saved_dir);
}
