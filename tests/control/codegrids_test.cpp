/*
 * Replaces the codes in land use, soil, irrigation and multilayer grids by the row numbers of
 * their tables, and checks the result, the log and the fatal messages. The first fixture calls
 * RecodeGrid with code lists written in the test, while the second reads the tables from control
 * file text and lets initialisation step 13 or the soil and irrigation checks do the recoding.
 * Both work on a 2 x 3 raster with one cell outside the model area. Recoding happens in place, so
 * a grid holds codes before the call and row numbers after it. In the second fixture the tables
 * must be in place before the grids are recoded.
 */
#include "control/codegrids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/defltuzr.h"
#include "control/irrigtable.h"
#include "control/landuse.h"
#include "control/multilayer.h"
#include "control/soiltable.h"
#include "tests/support/diag_capture.h"
#include "tests/support/test_grid.h"
#include "tests/support/text_file.h"
#include "tests/support/tiny_raster.h"

namespace {

constexpr float N = TinyRaster::nodata;
// Cell (2,1) lies outside the model domain.
const std::vector<float> kZones = {1, 1, 2,  //
                                   N, 2, 2};
// Expected messages contain this line character for character, so its length must match the one
// the program prints.
const std::string kSeparator(71, '-');

// Reads the grid row by row into six values, the layout of kZones; element 3 is therefore cell
// (2,1), the one outside the model area. Fill writes in the same order.
std::vector<float> Cells(float** grid) {
  return GridCells(grid, 2, 3);
}
void Fill(float** grid, const std::vector<float>& cells) {
  FillGrid(grid, 2, 3, cells);
}

// A code grid on the tiny raster, checked by a plain model object.
class CodeGridOnTinyRaster : public ::testing::Test {
 protected:
  DiagCapture capture;
  TinyRaster raster{2, 3, kZones};
  modelobject owner{capture.Diag(), "", 0, nullptr, nullptr};
  // Makes the raster's grids known to the owner, so that RecodeGrid can find them there by index.
  void SetUp() override { raster.Attach(owner); }
  // Returns the index under which the grid is registered, which is what RecodeGrid takes.
  int AddCodes(const std::string& identifier, const std::vector<float>& cells) {
    const int index = raster.AddGrid(identifier, 0);
    Fill(raster.Grid(identifier), cells);
    return index;
  }
};

TEST_F(CodeGridOnTinyRaster, RecodedToRowIndices) {
  // Row numbers start at 1, so the 0 in front of each code list is only a placeholder. With {0, 5,
  // 1, 9} a cell of 5 becomes 1, a cell of 1 becomes 2 and a cell of 9 becomes 3.
  const struct {
    const char* name;
    const code_grid_kind* kind;
    std::vector<int> codes;  // [1..n] the table's codes
    std::vector<float> cells, expect;
  } cases[] = {
      // 1 becomes 2 and is not touched again when row 2's code 1 is handled.
      {"codes 5, 1, 9 in this order",
       &landuse_code_grid,
       {0, 5, 1, 9},
       {5, 1, 9, N, 1, 5},
       {1, 2, 3, N, 2, 1}},
      {"code outside the domain is replaced all the same",
       &landuse_code_grid,
       {0, 5, 1, 9},
       {5, 5, 5, 9, 5, 5},
       {1, 1, 1, 3, 1, 1}},
      {"unknown code outside the domain is not checked",
       &soil_code_grid,
       {0, 5, 1, 9},
       {5, 5, 5, 7, 5, 5},
       {1, 1, 1, 7, 1, 1}},
      {"a fraction stands for its truncated code",
       &landuse_code_grid,
       {0, 5, 1, 9},
       {5.7f, 1.2f, 9.99f, N, 1, 5},
       {1, 2, 3, N, 2, 1}},
      {"row i with code i changes nothing",
       &soil_code_grid,
       {0, 1, 2, 3},
       {1, 2, 3, N, 3, 1},
       {1, 2, 3, N, 3, 1}},
      // Irrigation: 0 or less is no irrigation and needs no row.
      {"irrigation cells of 0 and nodata pass",
       &irrigation_code_grid,
       {0, 3},
       {3, 0, N, 0, 3, -1},
       {1, 0, N, 0, 1, -1}},
      {"multilayer codes",
       &multilayer_code_grid,
       {0, 20, 10},
       {20, 10, 20, N, 10, 10},
       {1, 2, 1, N, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the grid's identifier, so each case has a grid of its own on the
    // shared raster.
    const int index = AddCodes(c.name, c.cells);
    RecodeGrid(owner, index, c.codes, *c.kind);
    EXPECT_EQ(Cells(raster.Grid(c.name)), c.expect);
  }
}

TEST_F(CodeGridOnTinyRaster, LogsTheStepsAndEachReplacedCode) {
  // Only code 5 differs from its row, 1; codes 2 and 3 already stand in rows 2 and 3.
  RecodeGrid(owner, AddCodes("landuse", {5, 2, 3, N, 2, 5}), {0, 5, 2, 3}, landuse_code_grid);
  const std::string said = capture.ConsoleText();
  EXPECT_NE(said.find("1.: checking codes in land use grid"), std::string::npos) << said;
  EXPECT_NE(said.find("2.:replacing codes in land use grid landuse.grd"), std::string::npos);
  EXPECT_NE(said.find("5 replaced by 1 ..."), std::string::npos);
  // Rows whose code is their index are not mentioned.
  EXPECT_EQ(said.find("2 replaced by"), std::string::npos);
  EXPECT_EQ(said.find("3 replaced by"), std::string::npos);
}

TEST_F(CodeGridOnTinyRaster, MissingCodeStopsBeforeAnyReplacement) {
  // Builds the framed part of the message. The grid's identifier appears twice, once as the file
  // name with .grd and once in brackets.
  const auto message = [](const std::string& what, const std::string& grid,
                          const std::string& where) {
    return "\n" + kSeparator + "\n" + what + " in grid " + grid + ".grd (" + grid +
           ")\nis not present in " + where + " \n" + kSeparator + "\n\n";
  };
  // The number is the fatal error's code: 31 for land use and irrigation, 32 for soil types and
  // 311 for the multilayer table. The soil case shows that a fraction is reported as it stands,
  // 2.5, not as its truncated code. A list of only the placeholder is an empty table, for which
  // the first cell already fails.
  const struct {
    const char* name;
    const code_grid_kind* kind;
    std::vector<int> codes;
    std::vector<float> cells;
    int code;
    std::string message;
  } cases[] = {
      {"landuse",
       &landuse_code_grid,
       {0, 5, 1},
       {5, 1, 4, N, 1, 5},
       31,
       message("land use 4", "landuse", "the land use table in the control file") +
           "at row 1, column 3, a cell of the model area of the zone grid zone.grd; the table's "
           "codes: 5 1"},
      // A nodata cell in the model area is named as such.
      {"landuse_hole",
       &landuse_code_grid,
       {0, 5, 1},
       {5, 1, 1, N, N, 5},
       31,
       "land use -9999 in grid landuse_hole.grd (landuse_hole)\nis not present in the land use "
       "table in the control file \n" +
           kSeparator +
           "\n\nat row 2, column 2, a cell of the model area of the zone grid zone.grd; the value "
           "is the nodata value: every cell of the model area needs a code (fill code 1 on the "
           "grid's line fills such a cell from its neighbours); the table's codes: 5 1"},
      {"soil_types",
       &soil_code_grid,
       {0, 5, 1},
       {5, 1, 1, N, 2.5f, 5},
       32,
       message("soil type 2.5", "soil_types", "the control file")},
      {"irrigation_codes",
       &irrigation_code_grid,
       {0, 5, 1},
       {5, 0, 0, N, 4, 0},
       31,
       message("irrigation type 4", "irrigation_codes",
               "the irrigation table in the control file")},
      {"multilayer",
       &multilayer_code_grid,
       {0, 20},
       {20, 20, 5, N, 20, 20},
       311,
       message("land use 5", "multilayer", "the multilayer-landuse-table in the control file")},
      {"empty", &landuse_code_grid, {0}, {1, 1, 1, N, 1, 1}, 31, "land use 1 in grid empty.grd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int index = AddCodes(c.name, c.cells);
    ExpectFatal(c.code, c.message, [&] { RecodeGrid(owner, index, c.codes, *c.kind); });
    // The grid must be untouched after the failure. In the first case the valid codes 5 and 1 come
    // before the missing 4, and they would read 1 and 2 if checking and replacing were done in one
    // pass.
    EXPECT_EQ(Cells(raster.Grid(c.name)), c.cells);
  }
}

// -- defaultini: tables from the control file, step 13 and the soil and irrigation grids --

const char kLanduseSection[] =
    "[landuse_table]\n"
    "3 land uses\n"
    "5 grass 0.2 1 1 1 1 1 1 1 1 1 1 1 1 60 120 200 280 1 1 1 1 0.1 0.1 0.1 0.1 1 1 1 1 0.2 "
    "0.2 0.2 0.2 1 2\n"
    "1 shrub 0.2 1 1 1 1 1 1 1 1 1 1 1 1 60 120 200 280 1 1 1 1 0.1 0.1 0.1 0.1 1 1 1 1 0.2 "
    "0.2 0.2 0.2 1 2\n"
    "9 trees 0.2 1 1 1 1 1 1 1 1 1 1 1 1 60 120 200 280 1 1 1 1 0.1 0.1 0.1 0.1 1 1 1 1 0.2 "
    "0.2 0.2 0.2 1 2\n";
// The layer lists name codes of the land-use table, not its rows, so this text is used together
// with kLanduseSection. A layer of -9999 has no vegetation.
const char kMultilayerSection[] =
    "[multilayer_landuse]\n"
    "2\n"
    "20 forest {Landuse_Layers = 5, 9; k_extinct = 0.4;}\n"
    "10 meadow {Landuse_Layers = 1, -9999;}\n";

// Runs a defaultini on the tiny raster. The raster and the capture are declared before it because
// its constructor takes both; members are destroyed in reverse order, so they also outlive it.
class DefaultsOnTinyRaster : public ::testing::Test {
 protected:
  DiagCapture capture;
  TinyRaster raster{2, 3, kZones};
  int error = -1;
  defaultini defaults{error, capture.Diag(), "run.ctl", 2, raster.registry()};

  void SetUp() override { raster.Attach(defaults); }
  void TearDown() override {
    // Layer grids built by the object are its own; a single land-use grid is the raster's.
    for (std::size_t k = 1; k < defaults.landuse_layers.size(); ++k) {
      // With a single land-use grid, layer 1 is the same pointer as element 0 and belongs to the
      // raster, so freeing it here would free it twice.
      if (defaults.landuse_layers[k] == defaults.landuse_layers[0]) continue;
      const int index = defaults.FindGrid("landuse" + std::to_string(k));
      if (index == 0) continue;
      // The bounds are those of the 2 x 3 raster counted from 1. The matrix is freed through the
      // layer pointer before its registry entry is removed.
      defaults.free_matrix(defaults.landuse_layers[k], 1, 2, 1, 3);
      defaults.UnregisterGrid(index);
    }
    defaults.FreeLanduseTables();
  }
  // Reads both tables from text. The file exists only within this call, so the pointer to it is
  // cleared before returning.
  void ReadTables(const std::string& control_text) {
    TextFile file(control_text);
    defaults.control_file = file.get();
    defaults.ReadMultilayerLanduse();
    defaults.ReadLanduseTable(2);
    defaults.control_file = nullptr;
  }
  // Runs only this one initialisation step. The tables must have been read and the landuse grid
  // added before.
  void Step13() {
    defaults.init_step = 13;
    bool done = false;
    defaults.InitStep(done);
  }
};

// Without a multilayer table the grid is not copied but renamed: the same registry entry is now
// landuse1, and a search for landuse gives 0. The codes 5, 1 and 9 become rows 1, 2 and 3.
TEST_F(DefaultsOnTinyRaster, SingleLanduseGridBecomesLanduse1) {
  ReadTables(kLanduseSection);
  EXPECT_EQ(defaults.multilayer_landuse_entries, nullptr);
  const int index = raster.AddGrid("landuse", 0);
  Fill(raster.Grid("landuse"), {5, 1, 9, N, 9, 1});
  Step13();
  EXPECT_EQ(defaults.memory_grids[index].identifier, "landuse1");
  EXPECT_EQ(defaults.FindGrid("landuse"), 0);
  EXPECT_EQ(defaults.landuse_layer_count, 1);
  // Read through the index, because the name under which the grid was added is gone.
  EXPECT_EQ(Cells(defaults.memory_grids[index].grid), (std::vector<float>{1, 2, 3, N, 3, 2}));
}

TEST_F(DefaultsOnTinyRaster, MultilayerGridsHoldLanduseIndicesPerLayer) {
  ReadTables(std::string(kMultilayerSection) + kLanduseSection);
  ASSERT_NE(defaults.multilayer_landuse_entries, nullptr);
  const int landuse = raster.AddGrid("landuse", 0);
  Fill(raster.Grid("landuse"), {20, 10, 20, N, 10, 20});
  // Taken after the landuse grid was added, so the increase by 2 below counts the layer grids
  // alone.
  const int owned_before = defaults.registered_grid_count;
  Step13();

  // Multilayer codes 20, 10 become rows 1, 2; their layers 5, 9 and 1 become land uses
  // 1, 3 and 2, and the meadow's second layer has no vegetation.
  EXPECT_EQ(Cells(raster.Grid("landuse")), (std::vector<float>{1, 2, 1, N, 2, 1}));
  EXPECT_EQ(defaults.landuse_layer_count, 2);
  EXPECT_EQ(defaults.registered_grid_count, owned_before + 2);
  // Element 0 is the multilayer grid itself; the two layers follow as 1 and 2.
  ASSERT_EQ(defaults.landuse_layers.size(), 3u);
  EXPECT_EQ(defaults.landuse_layers[0], raster.Grid("landuse"));
  // The layer grids are expected in the registry directly behind the landuse grid, in layer order.
  const struct {
    const char* identifier;
    int entry;
    std::vector<float> expect;
  } layers[] = {
      {"landuse1", landuse + 1, {1, 2, 1, N, 2, 1}},
      {"landuse2", landuse + 2, {3, N, 3, N, N, 3}},
  };
  for (const auto& l : layers) {
    SCOPED_TRACE(l.identifier);
    const memory_grid& e = defaults.memory_grids[l.entry];
    EXPECT_EQ(e.identifier, l.identifier);
    EXPECT_EQ(e.file_name, l.identifier);
    EXPECT_EQ(e.grid_mode + e.sum_mode + e.write_min + e.write_max + e.vegper_mode, 0);
    EXPECT_EQ(Cells(e.grid), l.expect);
  }
  EXPECT_EQ(defaults.landuse_layers[2], defaults.memory_grids[landuse + 2].grid);
  const multilayer_landuse_entry& forest = defaults.multilayer_landuse_entries[1];
  // Element 0 is the number of layers, 2. The codes 5 and 9 behind it have been replaced by their
  // land-use rows, 1 and 3.
  EXPECT_EQ(forest.Landuse_Layers, (std::vector<int>{2, 1, 3}));
  EXPECT_DOUBLE_EQ(forest.k_extinct, 0.4);
}

TEST_F(DefaultsOnTinyRaster, MultilayerFailures) {
  // In the first case the cell's 5 is a valid land-use code, yet it fails, because with a
  // multilayer table the grid must hold multilayer codes. In the second, the cells are fine, but
  // layer code 7 is not among the land uses 5, 1 and 9.
  const struct {
    const char* name;
    std::string multilayer;
    std::vector<float> cells;
    int code;
    std::string message;
  } cases[] = {
      {"cell code missing from the multilayer table",
       "[multilayer_landuse]\n1\n20 forest {Landuse_Layers = 5, 9;}\n",
       {20, 20, 5, N, 20, 20},
       311,
       "land use 5 in grid landuse.grd (landuse)\nis not present in the multilayer"},
      {"layer code missing from the land-use table",
       "[multilayer_landuse]\n1\n20 forest {Landuse_Layers = 5, 7;}\n",
       {20, 20, 20, N, 20, 20},
       311,
       "Here, code 7 is missing."},
      {"top layer without vegetation",
       "[multilayer_landuse]\n1\n20 forest {Landuse_Layers = -9999, 5;}\n",
       {20, 20, 20, N, 20, 20},
       311,
       "Here, line 1 contains -9999 as first layer code."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own capture, raster and defaultini, so nothing a stopped step leaves
    // behind reaches the next case.
    DiagCapture local;
    TinyRaster own{2, 3, kZones};
    defaultini d{error, local.Diag(), "run.ctl", 2, own.registry()};
    own.Attach(d);
    TextFile file(c.multilayer + kLanduseSection);
    d.control_file = file.get();
    d.ReadMultilayerLanduse();
    d.ReadLanduseTable(2);
    d.control_file = nullptr;
    own.AddGrid("landuse", 0);
    Fill(own.Grid("landuse"), c.cells);
    d.init_step = 13;
    bool done = false;
    ExpectFatal(c.code, c.message, [&] { d.InitStep(done); });
    // TearDown frees only the tables of the fixture's own object, so those of this local one are
    // freed here.
    d.FreeLanduseTables();
  }
}

TEST_F(DefaultsOnTinyRaster, TableSections) {
  // Without its section the multilayer table is absent; the land-use table is required.
  TextFile file("[soil_table]\n0\n");
  // Set by hand instead of through ReadTables, because the second read has to run inside
  // ExpectFatal.
  defaults.control_file = file.get();
  defaults.ReadMultilayerLanduse();
  EXPECT_EQ(defaults.multilayer_landuse_entries, nullptr);
  ExpectFatal(err::control_file, "[landuse_table]", [&] { defaults.ReadLanduseTable(2); });
  defaults.control_file = nullptr;
}

TEST_F(DefaultsOnTinyRaster, SoilAndIrrigationGridsRecoded) {
  auto soil = std::make_unique<soil_table_entry[]>(3);
  // Element 0 holds the number of rows in its code, here 2; the rows themselves follow from 1.
  // Soil code 7 therefore becomes 1 and code 3 becomes 2. The irrigation table is built alike,
  // with the single code 4.
  soil[0].code = 2, soil[1].code = 7, soil[2].code = 3;
  auto irrigation = std::make_unique<irrigation_table_entry[]>(2);
  irrigation[0].code = 1, irrigation[1].code = 4;
  defaults.soil_entries = soil.get();
  defaults.irrigation_entries = irrigation.get();

  const int soil_index = raster.AddGrid("soil_types", 0);
  Fill(raster.Grid("soil_types"), {7, 3, 3, N, 7, 7});
  const int irrigation_index = raster.AddGrid("irrigation_codes", 0);
  // Cell (1,3) is nodata although it lies in the model area; for irrigation that passes and the
  // value stays.
  Fill(raster.Grid("irrigation_codes"), {4, 0, N, N, 4, 0});
  defaults.CheckSoilCodes(0);  // no grid: nothing happens
  defaults.CheckSoilCodes(soil_index);
  defaults.CheckIrrigationCodes(irrigation_index);
  EXPECT_EQ(Cells(raster.Grid("soil_types")), (std::vector<float>{1, 2, 2, N, 1, 1}));
  EXPECT_EQ(Cells(raster.Grid("irrigation_codes")), (std::vector<float>{1, 0, N, N, 1, 0}));

  // The grid holds row numbers after the first check, so it is filled with codes again before the
  // missing code 8 is tried.
  Fill(raster.Grid("soil_types"), {7, 3, 8, N, 7, 7});
  ExpectFatal(32, "soil type 8 in grid soil_types.grd (soil_types)",
              [&] { defaults.CheckSoilCodes(soil_index); });
  // The arrays belong to this test and are freed at its end, before TearDown runs, so the object
  // must not keep pointers to them.
  defaults.soil_entries = nullptr;
  defaults.irrigation_entries = nullptr;
}

}  // namespace
