/*
 * Checks how a zone grid is read and turned into a ranked list of zones. The first tests call the
 * kernels RowExtents and RankZoneCodes on small grids in memory, where problems come back as a
 * fault value. The later ones go through the defaults object with real ASCII and binary files,
 * where the same problems end in a fatal error with a code and a message. Rows, columns and zones
 * count from 1 throughout; zone record 0 is set aside for the total area.
 */
#include <gtest/gtest.h>

#include "control/defltuzr_kernels.h"
#include "tests/control/defaults_fixture.h"
#include "tests/support/float_bytes.h"
#include "tests/support/test_grid.h"

namespace {
// A float holds -9999 exactly, so comparing cells with == is reliable.
constexpr float nd = -9999.0f;
}  // namespace

// -- row extents --

TEST(ZoneExtents, FirstAndLastActiveColumnPerRow) {
  // The four rows cover no active cell, one cell, a gap between active cells and a full row. The
  // extent is just the first and last active column, so code that loops over it still has to test
  // for nodata: row 3 gives 2 to 5 although columns 3 and 4 are empty.
  TestGrid z{{nd, nd, nd, nd, nd, nd},
             {nd, nd, nd, nd, 4, nd},
             {nd, 1, nd, nd, 2, nd},
             {3, 3, 3, 3, 3, 3}};
  const auto e = RowExtents(z, GeometryOf(z));
  // Four rows give five records, because record 0 is unused and e[row] takes the row number as it
  // is.
  ASSERT_EQ(e.size(), 5u);
  struct Row {
    const char* name;
    int row, first, last;
  };
  // An empty row is stored as 0 and -1, so that a loop from first to last does not run at all.
  const Row rows[] = {
      {"empty row", 1, 0, -1},
      {"single cell in column 5", 2, 5, 5},
      {"nodata between stays inside", 3, 2, 5},
      {"full row", 4, 1, 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(e[r.row].first, r.first);
    EXPECT_EQ(e[r.row].last, r.last);
  }
}

// -- ranking --

TEST(ZoneRanking, CodesSortedWithIndexAndShares) {
  TestGrid z{{7, 3, 7, 12}};
  const auto t = RankZoneCodes(z, nullptr, GeometryOf(z));
  ASSERT_EQ(t.fault, zone_fault::none);
  ASSERT_EQ(t.nzones, 3);
  EXPECT_EQ(t.max_zone_code, 12);
  ASSERT_EQ(t.zones.size(), 4u);
  // The index is addressed by the code itself, so it needs the largest code plus one entries, 12 +
  // 1 = 13. Codes that do not occur, such as 5, hold 0, which is no valid zone number.
  ASSERT_EQ(t.zone_index.size(), 13u);
  EXPECT_EQ(t.zones[1].zonenwert, 3);
  EXPECT_EQ(t.zones[2].zonenwert, 7);
  EXPECT_EQ(t.zones[3].zonenwert, 12);
  EXPECT_EQ(t.zone_index[3], 1);
  EXPECT_EQ(t.zone_index[7], 2);
  EXPECT_EQ(t.zone_index[12], 3);
  EXPECT_EQ(t.zone_index[5], 0);
  // Without weights a zone's weight is its cell count: 1, 2, 1 of 4 cells.
  EXPECT_EQ(t.zones[2].sx, 2);
  EXPECT_EQ(t.zones[2].n, 2);
  EXPECT_EQ(t.zones[2].RelCellSum, 2);
  EXPECT_DOUBLE_EQ(t.zones[1].rel, 0.25);
  EXPECT_DOUBLE_EQ(t.zones[2].rel, 0.5);
  // Record 0: only the total area, 4 cells of 50 m = 0.01 km2.
  EXPECT_DOUBLE_EQ(t.zones[0].rel, 0.01);
  EXPECT_EQ(t.zones[0].n, 0);
  EXPECT_EQ(t.zones[0].sx, 0);
}

// One cell covers 50 m x 50 m = 2500 m2, and 400 of them make 1,000,000 m2.
TEST(ZoneRanking, FourHundredCellsOfFiftyMetresMakeOneSquareKilometre) {
  TestGrid z(20, 20, 1.0f);
  const auto t = RankZoneCodes(z, nullptr, GeometryOf(z, 50.0f));
  ASSERT_EQ(t.fault, zone_fault::none);
  EXPECT_DOUBLE_EQ(t.zones[0].rel, 1.0);
}

// With weights, sx still counts cells while n and RelCellSum add up the weights: zone 1 has 0.5 +
// 1.5 = 2 of 4, so rel is 0.5. The total area follows the weights as well: 4 x 0.01 km2 = 0.04,
// although only three cells are active.
TEST(ZoneRanking, RelativeAreasWeightTheZones) {
  TestGrid z{{1, 1, 2, nd}};
  TestGrid w{{0.5f, 1.5f, 2.0f, nd}};  // sum 4; zone 1 holds 2
  const auto t = RankZoneCodes(z, w, GeometryOf(z, 100.0f));
  ASSERT_EQ(t.fault, zone_fault::none);
  EXPECT_EQ(t.zones[1].sx, 2);
  EXPECT_DOUBLE_EQ(t.zones[1].n, 2.0);
  EXPECT_DOUBLE_EQ(t.zones[1].RelCellSum, 2.0);
  EXPECT_DOUBLE_EQ(t.zones[1].rel, 0.5);
  EXPECT_DOUBLE_EQ(t.zones[0].rel, 0.04);  // 4 nominal cells of 100 m
}

// The limits apply to the truncated code, which is why -0.5 passes as 0 while -1 fails. 3e9 does
// not fit into an int, so it has to be refused before the conversion, whose result would be
// undefined in C++.
TEST(ZoneRanking, CodeLimits) {
  struct Case {
    const char* name;
    float value;
    zone_fault fault;
    int code;
  };
  const Case cases[] = {
      {"code 0 is a zone", 0.0f, zone_fault::none, 0},
      {"largest code", 32767.0f, zone_fault::none, 32767},
      {"-0.5 truncates to zone 0", -0.5f, zone_fault::none, 0},
      {"fraction truncates", 12.7f, zone_fault::none, 12},
      {"above the largest code", 32768.0f, zone_fault::code_range, 0},
      {"negative code", -1.0f, zone_fault::code_range, 0},
      {"far out of int range", 3e9f, zone_fault::code_range, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestGrid z{{c.value, nd}};
    const auto t = RankZoneCodes(z, nullptr, GeometryOf(z));
    EXPECT_EQ(t.fault, c.fault);
    // After a fault the rest of the table is not looked at.
    if (c.fault != zone_fault::none) continue;
    EXPECT_EQ(t.max_zone_code, c.code);
    EXPECT_EQ(t.zones[1].zonenwert, c.code);
    EXPECT_EQ(t.zone_index[c.code], 1);
  }
}

// 3.7 and 3.2 both truncate to 3 and have to end in one zone with two cells; ranking the raw
// values would give three zones instead of two.
TEST(ZoneRanking, FractionalValuesOfOneCodeShareTheirZone) {
  TestGrid z{{3.7f, 2.0f, 3.2f}};
  const auto t = RankZoneCodes(z, nullptr, GeometryOf(z));
  ASSERT_EQ(t.nzones, 2);
  EXPECT_EQ(t.zones[1].zonenwert, 2);
  EXPECT_EQ(t.zones[2].zonenwert, 3);
  EXPECT_EQ(t.zones[2].sx, 2);
}

TEST(ZoneRanking, SixteenThousandZonesAcceptedOneMoreRejected) {
  TestGrid z(1, 16001, nd);
  // The codes run from 15999 down to 0, so the ranking has to reverse them: code 0 becomes zone 1
  // and code 15999 zone 16000. Column 16001 stays nodata for now.
  for (int c = 1; c <= 16000; ++c) z.at(1, c) = static_cast<float>(16000 - c);  // descending
  auto t = RankZoneCodes(z, nullptr, GeometryOf(z));
  ASSERT_EQ(t.fault, zone_fault::none);
  EXPECT_EQ(t.nzones, 16000);
  EXPECT_EQ(t.max_zone_code, 15999);
  EXPECT_EQ(t.zone_index[0], 1);
  EXPECT_EQ(t.zone_index[15999], 16000);
  // Fills the spare column with a code not used so far, which makes 16001 zones. The code itself
  // is within the range, so the number of zones is the sole reason for the fault.
  z.at(1, 16001) = 20000.0f;
  t = RankZoneCodes(z, nullptr, GeometryOf(z));
  EXPECT_EQ(t.fault, zone_fault::too_many);
}

TEST(ZoneRanking, NoActiveCellIsAFault) {
  TestGrid z(2, 3, nd);
  EXPECT_EQ(RankZoneCodes(z, nullptr, GeometryOf(z)).fault, zone_fault::no_cells);
}

// An active cell needs an area above 0. The bad weight is put at row 2, column 3, away from the
// first row and column, so that swapped or zero-based positions in the fault would show.
TEST(ZoneRanking, MissingOrEmptyCellAreaNamesTheCell) {
  struct Case {
    const char* name;
    float weight;
  };
  const Case cases[] = {{"nodata", nd}, {"zero", 0.0f}, {"negative", -0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestGrid z{{1, 1, 1}, {nd, 2, 2}};
    TestGrid w{{1, 1, 1}, {1, 1, 1}};
    w.at(2, 3) = c.weight;
    const auto t = RankZoneCodes(z, w, GeometryOf(z));
    EXPECT_EQ(t.fault, zone_fault::bad_weight);
    EXPECT_EQ(t.fault_row, 2);
    EXPECT_EQ(t.fault_col, 3);
  }
  // Outside the zone grid any weight is fine.
  TestGrid z{{1, nd}};
  TestGrid w{{1, nd}};
  EXPECT_EQ(RankZoneCodes(z, w, GeometryOf(z)).fault, zone_fault::none);
}

// -- the zone grid of a run --

using ZonesOfARun = DefaultsOnRaster;

// Reads a zone grid file without ranking it, so that header values and cells can be checked on
// their own.
class ZoneGrid : public DefaultsOnRaster {
 protected:
  // The grid has to be registered first, because ReadZoneGrid gets no path itself. It uses slot 1,
  // where the tests later find the cells as registry[1].grid.
  void Read(const std::string& path) {
    defaults->RegisterGrid(1, path, nullptr, nullptr, 1, "[zone_grid]", 0);
    defaults->ReadZoneGrid();
  }
  std::string BinaryFile(const std::string& name, const std::vector<float>& floats) {
    return dir.Write(name, LittleEndianFloats(floats));
  }
};

TEST_F(ZoneGrid, AsciiHeaderWithFractionalColumnCount) {
  // 12.7 columns are 12; the keywords are not compared, only their order counts.
  std::vector<float> cells(2 * 12, 4.0f);
  // Index 13 in a row-wise list of 12 columns is row 2, column 2, which would move if the column
  // count were read as 13.
  cells[13] = nd;
  Read(WriteAsciiGrid("zones.txt", 2, cells, 25.0f, "12.7"));
  EXPECT_EQ(defaults->ncols, 12);
  EXPECT_EQ(defaults->nrows, 2);
  EXPECT_EQ(defaults->xllcorner, 1000.0f);
  EXPECT_EQ(defaults->yllcorner, 2000.0f);
  EXPECT_EQ(defaults->cellsize, 25.0f);
  EXPECT_EQ(defaults->nodata_value, nd);
  EXPECT_EQ(registry[1].grid[1][12], 4.0f);
  EXPECT_EQ(registry[1].grid[2][2], nd);
}

// The file starts with 3.0 as a little-endian float, the bytes 00 00 40 40, which cannot begin a
// text header.
TEST_F(ZoneGrid, BinaryFileAndTheFirstFourBytesDecide) {
  // Header: ncols, nrows, xll, yll, cellsize, nodata, six statistics; then the rows.
  Read(BinaryFile("zones.bin", {3, 2, 10, 20, 100, -1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(defaults->ncols, 3);
  EXPECT_EQ(defaults->nrows, 2);
  EXPECT_EQ(defaults->cellsize, 100.0f);
  EXPECT_EQ(defaults->nodata_value, -1.0f);
  // Twelve header floats come before the cells, so the fourth cell value opens row 2. Starting one
  // float too early or late would shift this value.
  EXPECT_EQ(registry[1].grid[2][1], 4.0f);
  EXPECT_EQ(registry[1].grid[2][3], 6.0f);
}

// Code 22 covers files that open but cannot be read to the end, 24 a cell size of 0 and 21 a file
// that does not open. A bad header is reported as "error reading", missing cells as "error reading
// grid", each followed directly by the path.
TEST_F(ZoneGrid, ReadFailures) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"header cut short after capital keys", "NCOLS 2\nNROWS 1\n", 22, "error reading "},
      {"header value missing", "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize\n", 22,
       "error reading "},
      {"cell value missing", "ncols 2\nnrows 2\nx 0\ny 0\nc 50\nn -9999\n1 2\n3\n", 22,
       "error reading grid "},
      {"no cells in the header", "ncols 0\nnrows 1\nx 0\ny 0\nc 50\nn -9999\n", 22,
       "error reading "},
      {"more columns than an int holds", "ncols 3e9\nnrows 1\nx 0\ny 0\nc 50\nn -9999\n", 22,
       "error reading "},
      {"more rows than the file can hold", "ncols 3\nnrows 99999999\nx 0\ny 0\nc 50\nn -9\n1 2 3\n",
       22, "error reading grid "},
      {"cell size 0", "ncols 1\nnrows 1\nx 0\ny 0\nc 0\nn -9999\n1\n", 24, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("bad.asc", c.text);
    ExpectFatal(c.code, std::string(c.message) + path, [&] { Read(path); });
    // A read can fail after the grid was allocated, so it is released with the bounds from the
    // header and the pointer cleared before the next case uses the same slot.
    defaults->free_matrix(registry[1].grid, 1, defaults->nrows, 1, defaults->ncols);
    registry[1].grid = nullptr;
  }
  ExpectFatal(21, "error opening " + dir.Path("none.asc"), [&] { Read(dir.Path("none.asc")); });
}

// As other GIS tools write them: capital keys, a byte-order mark and blank lines first, and
// the centre of the lower-left cell, which becomes the corner by half a cell.
TEST_F(ZoneGrid, AsciiHeadersOfOtherTools) {
  // The corner is the centre less half a cell: 1050 - 100 / 2 = 1000, and 2050 - 50 = 2000.
  Read(dir.Write("zones.asc",
                 "\xEF\xBB\xBF\n\nNCOLS 2\nNROWS 1\nXLLCENTER 1050\nYLLCENTER 2050\nCELLSIZE "
                 "100\nNODATA_VALUE -9999\n5 6\n"));
  EXPECT_EQ(defaults->ncols, 2);
  EXPECT_EQ(defaults->xllcorner, 1000.0f);
  EXPECT_EQ(defaults->yllcorner, 2000.0f);
  EXPECT_EQ(registry[1].grid[1][2], 6.0f);
}

// A binary header can claim any size, so it has to be compared with the file before memory is
// requested. With five cells in the file, 3 x 2 = 6 is already one too many.
TEST_F(ZoneGrid, BinaryHeadersThatCannotHoldTheFileAreReadErrors) {
  const std::vector<float> statistics(6, 0.0f);
  struct Case {
    const char* name;
    float ncols, nrows;
    const char* message;
  };
  const Case cases[] = {
      {"more columns than an int holds", 3e9f, 2, "error reading "},
      {"more rows than an int holds", 3, 3e9f, "error reading "},
      {"more cells than the file", 1000, 1000, "error reading grid "},
      {"one cell short", 3, 2, "error reading grid "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> floats = {c.ncols, c.nrows, 10, 20, 100, -1};
    floats.insert(floats.end(), statistics.begin(), statistics.end());
    floats.insert(floats.end(), {1, 2, 3, 4, 5});  // five cells
    const std::string path = BinaryFile("bad.bin", floats);
    ExpectFatal(22, c.message + path, [&] { Read(path); });
    EXPECT_EQ(registry[1].grid, nullptr);  // nothing allocated
  }
}

TEST_F(ZonesOfARun, RankedZonesReachTheObject) {
  // Two rows of four columns. Code 3 occurs once in each row, which gives it two cells, and it is
  // the only active cell of row 2, so that extent is 3 to 3.
  LoadZones(2, {7, 3, 7, 12, nd, nd, 3, nd});
  EXPECT_NE(Console().find("ranking zones from " + registry[1].file_name + " for defaults"),
            std::string::npos);
  ASSERT_EQ(defaults->nzones, 3);
  EXPECT_EQ(defaults->max_zone_code, 12);
  EXPECT_EQ(defaults->zone_index[7], 2);
  EXPECT_EQ(defaults->zones[1].zonenwert, 3);
  EXPECT_EQ(defaults->zones[1].sx, 2);
  EXPECT_EQ(defaults->row_extents[2].first, 3);
  EXPECT_EQ(defaults->row_extents[2].last, 3);
  const defaultini_settings s = defaults->GetSettings();
  EXPECT_EQ(s.zones, defaults->zones);
  EXPECT_EQ(s.nzones, 3);
  EXPECT_EQ(s.row_extents[1].last, 4);
}

// The faults of RankZoneCodes reach the user here as exit codes: 3 for the code range, 4 for too
// many zones and 7 for a grid without active cells.
TEST_F(ZonesOfARun, ZoneErrorsAndTheirMessages) {
  struct Case {
    const char* name;
    std::vector<float> cells;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"negative code", {1, -1}, 3, "!\n (codes has to be between 0 and 32767)!"},
      {"code above 32767", {32768, 1}, 3, "invalid zone code in "},
      {"all nodata", {nd, nd}, 7, " are NODATA!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFatal(c.code, c.message, [&] { LoadZones(1, c.cells); });
    // A fatal error leaves the object half loaded, so the next case starts with a new one.
    Fresh();
  }
  std::vector<float> many(16001);
  // Codes 0 to 16000 are all different and below 32767, so only the limit on the number of zones
  // can stop this load.
  for (int i = 0; i < 16001; ++i) many[i] = static_cast<float>(i);
  ExpectFatal(4, "too much zones in " + dir.Path("zones.asc") + ", (max. 16000)!",
              [&] { LoadZones(1, many); });
}

TEST_F(ZonesOfARun, EmptyCellAreaIsRejectedNamingTheCell) {
  // Row 2 has a zone only in column 2, and that is the cell whose area is nodata in the next grid.
  // LoadZones has to come first, since the areas are checked against the zone cells when RankZones
  // runs again.
  LoadZones(2, {1, 1, nd, 1});
  AddStandardGrid("RelCellArea", {1, 1, 1, nd});
  ExpectFatal(64, "at row 2, column 2,\nread from file " + dir.Path("RelCellArea.asc"),
              [&] { defaults->RankZones(Grid("RelCellArea")); });
}
