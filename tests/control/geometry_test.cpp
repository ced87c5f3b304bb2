/*
 * Checks the grid geometry at two levels. The first tests call the kernels directly on small grids
 * built in the test, so that an expected number can be worked out by hand. The GeometryOfARun
 * tests then take the same steps through the defaults object, where grids live in the registry and
 * are found by identifier, written to disk and reported on the console. Order matters there: zones
 * are loaded first, the relative area pointer is set, cell sizes are completed, and only then can
 * coordinates be built from them. Cells that are nodata in the zone grid are inactive, and much of
 * the expected data turns on how they are treated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "control/defltuzr_kernels.h"
#include "tests/control/defaults_fixture.h"
#include "tests/support/test_grid.h"

namespace {
// Nodata marker shared by the zone grids and the results. It is set, not calculated, so the tests
// compare it with EXPECT_EQ instead of a tolerance.
constexpr float nd = -9999.0f;
constexpr double pi = 3.14159265358979323846;

double Degrees(double rad) {
  return rad * 180.0 / pi;
}
}  // namespace

// -- file names of created grids --

TEST(GeometryNames, StemUpToLastDot) {
  struct Case {
    const char* name;
    const char* file;
    const char* suffix;
    const char* expect;
  };
  // The suffix replaces everything from the last dot of the whole path, directories included. In
  // "../data/zones" the last dot is the second character, so the stem is "." and adding ".$csx"
  // gives "..$csx". A name without a dot is kept whole.
  const Case cases[] = {
      {"plain extension", "data/zones.asc", ".$rca", "data/zones.$rca"},
      {"last dot wins", "a.b/zones.x.y", ".$csx", "a.b/zones.x.$csx"},
      {"dot only in the directory", "../data/zones", ".$csx", "..$csx"},
      {"no dot at all", "zones", ".$cx", "zones.$cx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DerivedFileName(c.file, c.suffix), c.expect);
  }
}

// -- cell sizes --

TEST(CellSizes, CombinationsOnAFiftyMetreRaster) {
  // Nominal cell size. The expected values below follow from r = x * y / c^2 with c^2 = 2500.
  constexpr float c = 50.0f;
  struct Case {
    const char* name;
    cell_sizes_given given;
    cell_sizes in, expect;
  };
  // The flags, not the numbers, say which sizes are given; a zero in a size that is not given is
  // no fault. Worked cases: area 0.25 gives 50 * sqrt(0.25) = 25 for both sides; x 40 with area
  // 0.8 gives y = 2500 * 0.8 / 40 = 50; y 75 alone gives area 75 / 50 = 1.5 and leaves x at 50.
  const Case cases[] = {
      {"nothing given", {false, false, false}, {0, 0, 1}, {50, 50, 1}},
      {"area given: both sizes c*sqrt(r)", {false, false, true}, {0, 0, 0.25f}, {25, 25, 0.25f}},
      {"both sizes given: r = x*y/c^2", {true, true, false}, {50, 40, 0}, {50, 40, 0.8f}},
      {"all three agree", {true, true, true}, {50, 40, 0.8f}, {50, 40, 0.8f}},
      {"x and r given: y = c^2*r/x", {true, false, true}, {40, 0, 0.8f}, {40, 50, 0.8f}},
      {"y and r given: x = c^2*r/y", {false, true, true}, {0, 25, 0.5f}, {50, 25, 0.5f}},
      {"x alone: r = x/c, y nominal", {true, false, false}, {25, 0, 0}, {25, 50, 0.5f}},
      {"y alone: r = y/c, x nominal", {false, true, false}, {0, 75, 0}, {50, 75, 1.5f}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // CompleteCellSizes fills in the missing members in place, so each case works on a copy of its
    // input.
    cell_sizes cell = k.in;
    ASSERT_EQ(CompleteCellSizes(k.given, c, nd, cell), cell_fault::none);
    EXPECT_FLOAT_EQ(cell.x, k.expect.x);
    EXPECT_FLOAT_EQ(cell.y, k.expect.y);
    EXPECT_FLOAT_EQ(cell.r, k.expect.r);
  }
}

// Guards against a result tied to the 50 m of the table above: the same area of 0.25 now gives 100
// * 0.5 = 50, not 25.
TEST(CellSizes, AreaGivenOnAHundredMetreRaster) {
  cell_sizes cell{0, 0, 0.25f};
  ASSERT_EQ(CompleteCellSizes({false, false, true}, 100.0f, nd, cell), cell_fault::none);
  EXPECT_FLOAT_EQ(cell.x, 50.0f);
  EXPECT_FLOAT_EQ(cell.y, 50.0f);
}

// A faulty cell can break several rules at once, so these cases also fix which fault is reported.
TEST(CellSizes, Faults) {
  struct Case {
    const char* name;
    cell_sizes_given given;
    cell_sizes in;
    cell_fault expect;
  };
  // A given zero is x_zero or y_zero where that size would have to divide, and x_zero also comes
  // before a mismatch. With x and y given and the area derived, y = 0 yields 50 * 0 / 2500 = 0 and
  // is reported as bad_area instead. A given area of zero is bad_area too, although it also
  // disagrees with 0.8. Negative sizes are caught through the area: x = -50 alone gives r = -50 /
  // 50 = -1.
  const Case cases[] = {
      {"given x is zero", {true, false, true}, {0, 0, 1}, cell_fault::x_zero},
      {"given x zero before disagreement", {true, true, true}, {0, 40, 0.8f}, cell_fault::x_zero},
      {"given y is zero with x created", {false, true, true}, {0, 0, 1}, cell_fault::y_zero},
      {"area 0.81 disagrees with 50*40/2500",
       {true, true, true},
       {50, 40, 0.81f},
       cell_fault::mismatch},
      {"area 0.79 disagrees", {true, true, true}, {50, 40, 0.79f}, cell_fault::mismatch},
      {"given area nodata", {false, false, true}, {0, 0, nd}, cell_fault::bad_area},
      {"given area zero", {true, true, true}, {50, 40, 0}, cell_fault::bad_area},
      {"given area negative", {false, false, true}, {0, 0, -0.5f}, cell_fault::bad_area},
      {"given y zero makes a zero area", {true, true, false}, {50, 0, 0}, cell_fault::bad_area},
      {"negative x alone makes a negative area",
       {true, false, false},
       {-50, 0, 0},
       cell_fault::bad_area},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cell_sizes cell = k.in;
    EXPECT_EQ(CompleteCellSizes(k.given, 50.0f, nd, cell), k.expect);
  }
}

// -- coordinates --

TEST(Coordinates, UniformSizesGiveCornerPlusCells) {
  // The inactive cell (2,2) must come out as nodata in both coordinate grids.
  TestGrid zone{{1, 1, 1}, {1, nd, 1}};
  TestGrid cx(2, 3), cy(2, 3);
  const auto g = GeometryOf(zone, 50.0f, 1000.0f, 2000.0f);
  // Null size grids select the uniform cell size held in the geometry.
  FillCoordinates(cx, cy, nullptr, nullptr, zone, g);
  // x = xll + (col - 1) * 50, y = yll + (nrows - row) * 50, unshifted.
  EXPECT_FLOAT_EQ(cx.at(1, 1), 1000.0f);
  // Two columns east of the corner: 1000 + 2 * 50. Rows count from the north, so the corner's y of
  // 2000 belongs to row 2 and row 1 lies 50 higher.
  EXPECT_FLOAT_EQ(cx.at(1, 3), 1100.0f);
  EXPECT_FLOAT_EQ(cy.at(2, 1), 2000.0f);
  EXPECT_FLOAT_EQ(cy.at(1, 3), 2050.0f);
  EXPECT_EQ(cx.at(2, 2), nd);
  EXPECT_EQ(cy.at(2, 2), nd);
}

TEST(Coordinates, VariableSizesAccumulateNominalThroughInactiveCells) {
  // Column 1: rows 1, 3, 4 active with cells 40 m high; row 2 inactive (nominal 50 m).
  TestGrid zone{{1, 1}, {nd, 1}, {1, 1}, {1, 1}};
  // The size grids are nodata at the inactive cell (2,1). Adding that value to the sum would ruin
  // every coordinate beyond it, hence the nominal 50 m there.
  TestGrid sy{{40, 40}, {nd, 40}, {40, 40}, {40, 40}};
  TestGrid sx{{30, 20}, {nd, 20}, {30, 20}, {30, 20}};
  TestGrid cx(4, 2), cy(4, 2);
  FillCoordinates(cx, cy, sx, sy, zone, GeometryOf(zone, 50.0f, 0.0f, 100.0f));
  // The sum starts in the bottom row at the corner's y and runs north, so row 3 is 100 + 40.
  EXPECT_FLOAT_EQ(cy.at(4, 1), 100.0f);
  EXPECT_FLOAT_EQ(cy.at(3, 1), 140.0f);
  EXPECT_EQ(cy.at(2, 1), nd);
  EXPECT_FLOAT_EQ(cy.at(1, 1), 230.0f);  // 140 + 50 (inactive) + 40
  EXPECT_FLOAT_EQ(cy.at(1, 2), 220.0f);  // 100 + 3 * 40
  // The step to column 2 is the width of the cell to the west, 30, and not the cell's own 20.
  EXPECT_FLOAT_EQ(cx.at(1, 2), 30.0f);
  EXPECT_FLOAT_EQ(cx.at(2, 2), 50.0f);  // west neighbour inactive: nominal width
}

// -- slope and aspect --

TEST(SlopeAspect, PlanesFacingTheEightDirections) {
  // Elevation rises by 1 m per 50 m cell toward the named side; the downslope faces away.
  const double g = 1.0 / 50.0;
  // A gradient of 0.02 is about 1.146 degrees. On the diagonals both components are 0.02, which
  // makes the steepest gradient sqrt(2) times as large, about 1.62 degrees.
  const double axis = Degrees(std::atan(g));
  const double diagonal = Degrees(std::atan(std::sqrt(2.0) * g));
  struct Case {
    const char* name;
    float dzdx, dzdy;
    double slope, aspect;
  };
  // Aspect is the compass direction of the downslope, clockwise from north: ground rising to the
  // east falls to the west, so 270. Facing north is 0, not 360.
  const Case cases[] = {
      {"rising east, faces west", 1, 0, axis, 270}, {"rising north, faces south", 0, 1, axis, 180},
      {"rising west, faces east", -1, 0, axis, 90}, {"rising south, faces north", 0, -1, axis, 0},
      {"rising north-east", 1, 1, diagonal, 225},   {"rising north-west", -1, 1, diagonal, 135},
      {"rising south-east", 1, -1, diagonal, 315},  {"rising south-west", -1, -1, diagonal, 45},
  };
  for (const auto& k : cases) {
    // The arguments run north, west, east, south. Opposite neighbours are two cells apart, so with
    // dzdx = 1 the east-west gradient is (101 - 99) / 100 = 0.02.
    SCOPED_TRACE(k.name);
    // Neighbours one cell away: north/south differ by dzdy each, east/west by dzdx.
    const auto s = SlopeAspectOf(100 + k.dzdy, 100 - k.dzdx, 100 + k.dzdx, 100 - k.dzdy, 50.0f);
    EXPECT_NEAR(s.slope_deg, k.slope, 1e-4);
    EXPECT_NEAR(s.aspect_deg, k.aspect, 1e-3);
  }
  // Flat ground has no downslope and gets aspect 0, the same number as a north face; only the
  // slope of 0 tells the two apart.
  const auto flat = SlopeAspectOf(5, 5, 5, 5, 50.0f);
  EXPECT_EQ(flat.slope_deg, 0.0f);
  EXPECT_EQ(flat.aspect_deg, 0.0f);
}

TEST(SlopeAspect, NeighbourFillUsesValidNeighboursInsideTheRaster) {
  TestGrid g{{nd, 2, 9}, {4, 6, nd}, {nd, nd, nd}};
  const auto geo = GeometryOf(g, 50.0f);
  // The fill is the mean of the adjacent valid cells, diagonals included: (2 + 6 + 4) / 3 = 4. The
  // 9 is two columns away and does not count, nor do positions outside the raster.
  FillFromNeighbours(g, 1, 1, geo);  // corner: 2, 6, 4
  EXPECT_FLOAT_EQ(g.at(1, 1), 4.0f);
  // Without one valid neighbour there is nothing to average, and the cell keeps its nodata.
  TestGrid lonely(2, 2, nd);
  FillFromNeighbours(lonely, 1, 1, GeometryOf(lonely, 50.0f));
  EXPECT_EQ(lonely.at(1, 1), nd);
}

TEST(SlopeAspect, PlaneWithHoleFilledEverywhereTheElevationIsDefined) {
  // z rises 2 m per cell eastward, 1 m per cell northward (row 1 is north).
  TestGrid e(5, 6);
  // On a plane each cell has the same slope and aspect, so a mean of neighbours equals the value
  // calculated directly. One pair of expected numbers therefore serves both the inner and the
  // filled cells.
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 6; ++c) e.at(r, c) = 2.0f * c + (5 - r);
  e.at(2, 3) = nd;  // hides (2,2) from the first pass' corner (1,1): only the second pass fills it
  e.at(5, 6) = nd;  // a border cell without elevation stays nodata
  TestGrid slope(5, 6), aspect(5, 6);
  ComputeSlopeAspectGrids(e, slope, aspect, GeometryOf(e, 10.0f));
  // Gradients 0.2 and 0.1 combine to about 0.2236, a slope of about 12.6 degrees. The downslope
  // turns atan(0.5), about 26.57 degrees, from west toward south, which gives an aspect of about
  // 243.43.
  const double gx = 2.0 / 10.0, gy = 1.0 / 10.0;
  const double expect_slope = Degrees(std::atan(std::hypot(gx, gy)));
  const double expect_aspect = 270.0 - Degrees(std::atan(gy / gx));  // downslope west-south-west
  for (int r = 1; r <= 5; ++r) {
    for (int c = 1; c <= 6; ++c) {
      SCOPED_TRACE(testing::Message() << "row " << r << " col " << c);
      // The border cell without elevation is the one exception. The inner hole at (2,3) still
      // expects the plane's values, because the slope is taken from the four neighbours and not
      // from the cell's own elevation.
      if (r == 5 && c == 6) {
        EXPECT_EQ(slope.at(r, c), nd);
        EXPECT_EQ(aspect.at(r, c), nd);
        continue;
      }
      EXPECT_NEAR(slope.at(r, c), expect_slope, 1e-3);
      EXPECT_NEAR(aspect.at(r, c), expect_aspect, 1e-3);
    }
  }
}

TEST(SlopeAspect, OnlyTheMissingGridIsComputed) {
  TestGrid e(4, 4, 10.0f);
  // Starts at 7 so that a cell left untouched would show up against the expected 0.
  TestGrid aspect(4, 4, 7.0f);
  // A null grid means that this result is not wanted; the other one must still be calculated in
  // full.
  ComputeSlopeAspectGrids(e, nullptr, aspect, GeometryOf(e, 50.0f));
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(aspect.at(r, c), 0.0f);  // flat, spread to the border
}

// -- grid maximum --

TEST(GridMaximum, OnlyActiveCellsCount) {
  // Both filters are put to the test: 5000 and 7000 lie outside the column extents, while 3000
  // lies inside the extent of row 3 but on an inactive cell. What remains is 900, 1200, 800 and
  // 1100.
  TestGrid zone{{nd, 1, 1}, {nd, nd, nd}, {1, nd, 1}};
  TestGrid elev{{5000, 900, 1200}, {7000, 7000, 7000}, {800, 3000, 1100}};
  // Indexed by row from 1, so the first element is a placeholder. A last column below the first,
  // as in {0, -1}, marks a row without active cells.
  const std::vector<row_extent> ex{{}, {2, 3}, {0, -1}, {1, 3}};
  EXPECT_FLOAT_EQ(GridMaximumOver(elev, zone, ex.data(), GeometryOf(zone, 50.0f)), 1200.0f);
  // With no active cell the maximum is the nodata value, not 0, which could be mistaken for a real
  // elevation.
  TestGrid none(3, 3, nd);
  EXPECT_FLOAT_EQ(
      GridMaximumOver(elev, none, std::vector<row_extent>(4).data(), GeometryOf(none, 50.0f)),
      -9999.0f);
}

// -- the geometry steps of a run --

class GeometryOfARun : public DefaultsOnRaster {
 protected:
  // Zone grid of 2 x 3 cells of 50 m with one inactive cell.
  void SetUp() override { LoadZones(2, {1, 1, 1, nd, 2, 2}); }
  // Has to run before SetupCellSizes, which works with this pointer. FindGrid returns 0 for an
  // unknown identifier, and the pointer is then null, meaning that no relative area was given.
  void Step8() {
    const int index = defaults->FindGrid("RelCellArea");
    defaults->rel_cell_area = index > 0 ? registry[index].grid : nullptr;
  }
  // An empty file does not count as written.
  bool Written(const std::string& name) const { return !TempDir::Read(dir.Path(name)).empty(); }
};

TEST_F(GeometryOfARun, NothingGivenMakesNominalCells) {
  Step8();
  defaults->SetupCellSizes();
  EXPECT_NE(Console().find("Checking cell sizes for variable Cells..."), std::string::npos);
  // The count leaves out the zone grid and the elevation model in entries 1 and 2, so three
  // created grids occupy entries 3 to 5.
  EXPECT_EQ(defaults->registered_grid_count, 3);
  EXPECT_EQ(registry[3].identifier, "CellSizeX");
  EXPECT_EQ(registry[4].identifier, "CellSizeY");
  EXPECT_EQ(registry[5].identifier, "RelCellArea");
  // The pointer was null after Step8; the setup must redirect it to the grid it has created.
  EXPECT_EQ(defaults->rel_cell_area, registry[5].grid);
  EXPECT_EQ(Row(Grid("RelCellArea"), 2), (std::vector<float>{nd, 1, 1}));
  EXPECT_EQ(Row(Grid("CellSizeX"), 1), (std::vector<float>{50, 50, 50}));
  EXPECT_EQ(Row(Grid("CellSizeY"), 2), (std::vector<float>{nd, 50, 50}));
  EXPECT_TRUE(Written("zones.$rca"));
  EXPECT_TRUE(Written("zones.$csx"));
  EXPECT_TRUE(Written("zones.$csy"));
  // Mode 0 distinguishes these grids from variable grids that are written every step, which carry
  // mode 1.
  EXPECT_EQ(registry[3].grid_mode, 0);
}

TEST_F(GeometryOfARun, GivenGridsCompleteTheOthers) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::vector<float>>> given;
    std::vector<float> x, y, r;  // row 1
  };
  // The same rules as in the kernel tests, now cell by cell: an area of 4 gives 50 * sqrt(4) = 100
  // for both sides, and x 25 alone gives an area of 25 / 50 = 0.5. In the second case CellSizeY is
  // 0 at the inactive cell (2,1), which must not raise the zero-size error.
  const Case cases[] = {
      {"area 0.25 on cells of 50 m",
       {{"RelCellArea", {0.25f, 1, 4, nd, 1, 1}}},
       {25, 50, 100},
       {25, 50, 100},
       {0.25f, 1, 4}},
      {"x 50, y 40 agree with 0.8",
       {{"CellSizeX", {50, 50, 50, nd, 50, 50}},
        {"CellSizeY", {40, 40, 40, 0, 40, 40}},
        {"RelCellArea", {0.8f, 0.8f, 0.8f, nd, 0.8f, 0.8f}}},
       {50, 50, 50},
       {40, 40, 40},
       {0.8f, 0.8f, 0.8f}},
      {"x alone keeps y nominal",
       {{"CellSizeX", {25, 50, 100, nd, 50, 50}}},
       {25, 50, 100},
       {50, 50, 50},
       {0.5f, 1, 2}},
      {"y alone keeps x nominal",
       {{"CellSizeY", {25, 50, 100, nd, 50, 50}}},
       {50, 50, 50},
       {25, 50, 100},
       {0.5f, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again with an empty registry; otherwise grids from the previous case would be found
    // and taken as given.
    Fresh();
    LoadZones(2, {1, 1, 1, nd, 2, 2});
    for (const auto& [id, values] : c.given) AddStandardGrid(id, values);
    Step8();
    defaults->SetupCellSizes();
    EXPECT_EQ(Row(Grid("CellSizeX"), 1), c.x);
    EXPECT_EQ(Row(Grid("CellSizeY"), 1), c.y);
    EXPECT_EQ(Row(Grid("RelCellArea"), 1), c.r);
    EXPECT_EQ(Grid("CellSizeY")[2][1], nd);  // inactive cells turn nodata, given grids too
    // Three in each case, because only the identifiers not already given are created.
    EXPECT_EQ(defaults->registered_grid_count, 3);
  }
}

TEST_F(GeometryOfARun, CellSizeErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::vector<float>>> given;
    std::string message;
  };
  // The message must name the cell and, for a zero size, the file it was read from. Cells are
  // checked row by row, so of (1,3) and (2,2) the first is reported. In the last case y is 0 but
  // the area is derived, 50 * 0 / 2500 = 0, so the complaint is about the area.
  const Case cases[] = {
      {"x zero",
       {{"CellSizeX", {50, 0, 50, nd, 50, 50}}},
       "cell size in x direction is zero at row 1, column 2,\nread from file " +
           dir.Path("CellSizeX.asc")},
      {"the first of two faulty cells in row order",
       {{"CellSizeX", {50, 50, 0, nd, 0, 50}}},
       "cell size in x direction is zero at row 1, column 3,\nread from file " +
           dir.Path("CellSizeX.asc")},
      {"y zero with x created",
       {{"CellSizeY", {50, 50, 50, nd, 50, 0}}},
       "cell size in y direction is zero at row 2, column 3,\nread from file " +
           dir.Path("CellSizeY.asc")},
      {"area 0.81 against 50 x 40",
       {{"CellSizeX", {50, 50, 50, 50, 50, 50}},
        {"CellSizeY", {40, 40, 40, 40, 40, 40}},
        {"RelCellArea", {0.8f, 0.81f, 0.8f, 1, 1, 1}}},
       "Cell size Y (40, from " + dir.Path("CellSizeY.asc") + ") times\ncell size X (50, from " +
           dir.Path("CellSizeX.asc") +
           ") \ndivided by the mean cell area is 0.8 and differs from \nthe relative grid cell "
           "size 0.81 (from " +
           dir.Path("RelCellArea.asc") + ") by more than 0.001%%\n"},
      {"x and y with y zero leave no area",
       {{"CellSizeX", {50, 50, 50, 50, 50, 50}}, {"CellSizeY", {40, 40, 40, 40, 0, 40}}},
       "relative cell area 0 is nodata or not positive at row 2, column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    LoadZones(2, {1, 1, 1, nd, 2, 2});
    for (const auto& [id, values] : c.given) AddStandardGrid(id, values);
    Step8();
    ExpectFatal(64, c.message, [&] { defaults->SetupCellSizes(); });
  }
}

TEST_F(GeometryOfARun, CoordinatesFromCornerAndCellSizes) {
  AddStandardGrid("CellSizeY", {40, 40, 40, nd, 40, 40});
  Step8();
  // Comes before the coordinates, which add up the completed sizes: the given 40 m in y and the
  // created 50 m in x.
  defaults->SetupCellSizes();
  defaults->CreateCoordinateGrids();
  // Corner (1000, 2000); columns 50 m apart, rows 40 m apart through active cells.
  EXPECT_EQ(Row(Grid("CoordX"), 1), (std::vector<float>{1000, 1050, 1100}));
  EXPECT_EQ(Row(Grid("CoordX"), 2), (std::vector<float>{nd, 1050, 1100}));
  EXPECT_EQ(Row(Grid("CoordY"), 2), (std::vector<float>{nd, 2000, 2000}));
  EXPECT_EQ(Row(Grid("CoordY"), 1),
            (std::vector<float>{2050, 2040, 2040}));  // inactive cell below: 50
  EXPECT_TRUE(Written("zones.$cx"));
  EXPECT_TRUE(Written("zones.$cy"));
}

TEST_F(GeometryOfARun, NoSlopeOrAspectWithoutAModelThatReadsThem) {
  // Both switches are off. ReadRadiationSwitch takes the soil model's switch from the same control
  // file, so both sections are supplied.
  OpenControlFile("[radiation_correction]\n0 # off\n[unsatzon_model]\n0 off\n60 min\n");
  defaults->ReadRadiationSwitch();
  defaults->ComputeSlopeAspect();
  EXPECT_EQ(defaults->FindGrid("slope_angle"), 0);
  EXPECT_EQ(defaults->FindGrid("slope_aspect"), 0);
  // The console must stay silent as well, which shows that the calculation was skipped before it
  // announced itself.
  EXPECT_EQ(Console().find("lokal topography"), std::string::npos);
}

TEST_F(GeometryOfARun, SlopeAndAspectOfAPlaneRisingEast) {
  Fresh();
  LoadZones(3, std::vector<float>(12, 1.0f));
  // Entry 2 is the elevation model. Its cells are overwritten in memory, so no elevation file has
  // to be prepared for the plane.
  float** dem = registry[2].grid;
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) dem[r][c] = static_cast<float>(c);  // 1 m per 50 m cell
  // There is no [unsatzon_model] section here: the radiation correction alone is enough to request
  // both grids.
  OpenControlFile("[radiation_correction]\n  1 on\n");
  defaults->ReadRadiationSwitch();
  EXPECT_EQ(defaults->radiation_switch, 1);
  defaults->ComputeSlopeAspect();
  EXPECT_NE(Console().find("calculating the lokal topography (aspect, slope ...).. "),
            std::string::npos);
  ASSERT_NE(Grid("slope_angle"), nullptr);
  ASSERT_NE(Grid("slope_aspect"), nullptr);
  EXPECT_EQ(defaults->slope_aspect, Grid("slope_aspect"));
  const float slope = static_cast<float>(Degrees(std::atan(0.02)));  // 1.146 deg
  // In a 3 x 4 raster only (2,2) and (2,3) have all four neighbours. The other ten cells test the
  // border fill.
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {  // inner cells computed, borders filled from them
      EXPECT_NEAR(Grid("slope_angle")[r][c], slope, 1e-4) << r << "," << c;
      EXPECT_NEAR(Grid("slope_aspect")[r][c], 270.0f, 1e-3) << r << "," << c;
    }
  }
  // The names derive from the elevation file, not from the zone file as with the cell sizes.
  EXPECT_TRUE(Written("dem.$sl"));
  EXPECT_TRUE(Written("dem.$ex"));
  EXPECT_EQ(defaults->registered_grid_count, 2);
}

TEST_F(GeometryOfARun, SoilModelWithoutRadiationCorrectionGetsTheSlopeOfATiltedPlane) {
  Fresh();
  LoadZones(3, std::vector<float>(12, 1.0f));
  float** dem = registry[2].grid;
  for (int r = 1; r <= 3; ++r)  // 2 m per 50 m cell eastward, 1.5 m per cell along the rows
    for (int c = 1; c <= 4; ++c) dem[r][c] = static_cast<float>(100 + 2 * c + 1.5 * r);
  // With the radiation correction off, the soil model still needs the slope but not the aspect, so
  // just one grid may be created.
  OpenControlFile("[radiation_correction]\n0 off\n60 min\n[unsatzon_model]\n1 on\n60 min\n");
  defaults->ReadRadiationSwitch();
  EXPECT_EQ(defaults->radiation_switch, 0);
  EXPECT_EQ(defaults->soil_switch, 1);
  defaults->ComputeSlopeAspect();
  ASSERT_NE(Grid("slope_angle"), nullptr);
  EXPECT_EQ(defaults->slope_angle, Grid("slope_angle"));
  // The gradients 0.04 and 0.03 combine to exactly 0.05.
  const double slope = Degrees(std::atan(std::hypot(2.0 / 50, 1.5 / 50)));  // 2.862 deg
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) EXPECT_NEAR(Grid("slope_angle")[r][c], slope, 1e-4) << r << c;
  EXPECT_TRUE(Written("dem.$sl"));
  // Only the radiation correction reads the aspect.
  EXPECT_EQ(defaults->FindGrid("slope_aspect"), 0);
  EXPECT_EQ(defaults->slope_aspect, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("dem.$ex")));
  EXPECT_EQ(defaults->registered_grid_count, 1);
}

TEST_F(GeometryOfARun, GivenSlopeAndAspectAreKept) {
  AddStandardGrid("slope_angle", std::vector<float>(6, 5.0f));
  AddStandardGrid("slope_aspect", std::vector<float>(6, 90.0f));
  // Set directly, so the test needs no control file.
  defaults->radiation_switch = 1;
  defaults->ComputeSlopeAspect();
  EXPECT_EQ(defaults->slope_angle, Grid("slope_angle"));
  EXPECT_EQ(Grid("slope_angle")[1][1], 5.0f);
  // Still the two given grids: nothing was calculated or registered in their place.
  EXPECT_EQ(defaults->registered_grid_count, 2);
  EXPECT_EQ(Console().find("lokal topography"), std::string::npos);
}

// A section without a number leaves the switch at 0, whereas a missing section is fatal.
TEST_F(GeometryOfARun, RadiationSwitchWithoutValueStaysOff) {
  OpenControlFile("[radiation_correction]\nnone here\n");
  defaults->ReadRadiationSwitch();
  EXPECT_EQ(defaults->radiation_switch, 0);
  OpenControlFile("[other]\n1\n");
  ExpectFatal(17, "[radiation_correction](EOF)", [&] { defaults->ReadRadiationSwitch(); });
}

TEST_F(GeometryOfARun, MissingGlacierGridToldWithTheFirstFreeEntry) {
  // Three grids fill entries 3 to 5, which makes 6 the first free entry and the position named in
  // the message.
  AddStandardGrid("landuse", std::vector<float>(6, 1));
  AddStandardGrid("soil_types", std::vector<float>(6, 1));
  AddStandardGrid("albedo", std::vector<float>(6, 1));
  defaults->FindIceGrid();
  EXPECT_NE(Console().find("ice-grid not found in memory (at position 6)"), std::string::npos);
  // Once the grid exists the search must print nothing, so the console length is compared before
  // and after.
  const std::size_t before = Console().size();
  AddStandardGrid("ice_firn", std::vector<float>(6, 1));
  defaults->FindIceGrid();
  EXPECT_EQ(Console().size(), before);
}

TEST_F(GeometryOfARun, FullRegistryStopsEveryGridOfItsOwn) {
  struct Case {
    const char* name;
    void (defaultini::*step)();
    const char* message;
  };
  // Valid entries end at 999, so a search that fails reports position 1000. The first case has all
  // three grids given and still stops, because the free entry is looked for before it is known
  // whether one is needed.
  const Case cases[] = {
      {"cell sizes, even with nothing to create", &defaultini::SetupCellSizes,
       "no free grid found in memory (at position 1000)"},
      {"coordinates", &defaultini::CreateCoordinateGrids,
       "no free grid found in memory (at position 1000)"},
      {"slope", &defaultini::ComputeSlopeAspect,
       "no free grid found in memeory (at position 1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    LoadZones(2, {1, 1, 1, nd, 2, 2});
    AddStandardGrid("CellSizeX", std::vector<float>(6, 50));
    AddStandardGrid("CellSizeY", std::vector<float>(6, 50));
    AddStandardGrid("RelCellArea", std::vector<float>(6, 1));
    Step8();
    defaults->radiation_switch = 1;
    FillRegistry();
    ExpectFatal(12, c.message, [&] { (defaults.get()->*c.step)(); });
  }
  // The aspect has its own text when only the slope found room.
  Fresh();
  LoadZones(2, {1, 1, 1, nd, 2, 2});
  defaults->radiation_switch = 1;
  // Leaves only entry 3 free. The slope takes it, and the search for the aspect then fails with
  // its own message.
  for (int i = 4; i < registry_size; ++i) registry[i].identifier = "taken";
  ExpectFatal(12, "no free grid left (at position 1000)\n",
              [&] { defaults->ComputeSlopeAspect(); });
}

TEST_F(GeometryOfARun, MaximumElevationOverTheZones) {
  float** dem = registry[2].grid;
  // The 9000 would win if the zone grid were ignored. GridMaximum takes a registry index, here 2
  // for the elevation model, and GetMaxElevation must agree with it.
  dem[1][1] = 700, dem[2][1] = 9000, dem[2][3] = 812.5f;  // (2,1) lies outside the zones
  EXPECT_EQ(defaults->GridMaximum(2), 812.5f);
  EXPECT_EQ(defaults->GetMaxElevation(), 812.5f);
}
