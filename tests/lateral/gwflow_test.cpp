// Groundwater model: the section, the set-up of its grids and start heads, the lake
// options, and every fatal path of its construction.
#include "lateral/gwflow.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/output_files.h"
#include "tests/lateral/gwflow_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr float nd = TinyRaster::nodata;

std::vector<std::string> LayerGrids(int n) {
  const std::string k = std::to_string(n);
  return {"gw_head_old_" + k,         "gw_head_old_old_" + k, "gw_transmissivity_x_" + k,
          "gw_transmissivity_y_" + k, "gw_flow_x_" + k,       "gw_flow_y_" + k,
          "gw_balance" + k,           "gw_leakage_" + k,      "aquifer_upper_limit" + k};
}

// -- section and set-up --

TEST_F(AquiferOnTinyGrid, SectionsGiveTheirRegistrationsAndStartHeads) {
  struct Case {
    const char* name;
    std::string pond_line;
    bool pond_grid;
    int layers;
    int pond_used;
    const char* info;         // part of the pond message
    float head_at_surface;    // layer-1 start head where the table is at the surface [m]
    float head_near_surface;  // where it is 0.005 m below
  };
  const Case cases[] = {
      // 100 m + 0 + 50 mm of pond; 100 m - 0.005 m + 50 mm.
      {"pond flag 1 with a pond grid", "1 use ponds", true, 1, 1, "PONDs will be used", 100.05f,
       99.995f + 0.05f},
      {"pond flag 1 without a pond grid", "1", false, 1, 0, "POND-Grid was not found", 100,
       99.995f},
      {"pond flag 0", "0 no ponds", true, 1, 0, "Use-Pond-Flag is 0", 100, 99.995f},
      {"pond line absent: the next line is layer 1's heads file", "", true, 1, 0,
       "Use-Pond-Flag is not present", 100, 99.995f},
      {"two layers", "1", true, 2, 1, "PONDs will be used", 100.05f, 99.995f + 0.05f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MakeRaster();
    // Table at the surface in (1,1), 5 mm below in (1,2), 2 m below elsewhere.
    AddGrid("groundwater_distance", {0, -0.005f, -2, -2, -2, nd, -2, -2, -2, -2, -2, -2});
    if (k.pond_grid) AddGrid("ponding_storage", 50);
    AddLayer(1, {.thickness = 30});
    AddLayer(2, {.thickness = 40});
    section.pond_line = k.pond_line;
    section.layers = k.layers;
    const int first = FreeEntry();
    int error = -1;
    auto g = Build(error);
    ASSERT_EQ(error, 0) << capture.ConsoleText();
    EXPECT_EQ(g->pond_used, k.pond_used);
    EXPECT_NE(capture.ConsoleText().find(k.info), std::string::npos);

    std::vector<std::string> expected;
    for (int n = 1; n <= k.layers; ++n) expected.push_back("gw_head_" + std::to_string(n));
    for (int n = 1; n <= k.layers; ++n)
      for (const std::string& id : LayerGrids(n)) expected.push_back(id);
    EXPECT_EQ(Identifiers(first), expected);

    for (int n = 1; n <= k.layers; ++n) {
      const std::string l = std::to_string(n);
      for (const std::string id : {"gw_head_", "gw_head_old_", "gw_head_old_old_"}) {
        float** h = Grid(id + l);
        EXPECT_FLOAT_EQ(h[1][1], k.head_at_surface) << id << l;
        EXPECT_FLOAT_EQ(h[1][2], k.head_near_surface) << id << l;
        EXPECT_FLOAT_EQ(h[3][4], 98) << id << l;
        EXPECT_EQ(h[2][2], nd) << id << l;
      }
      EXPECT_EQ(static_cast<float>(g->layers[n].head[1][1]), Grid("gw_head_" + l)[1][1]);
    }
    // Tops: the surface, then down by the thickness of each layer above.
    EXPECT_EQ(Grid("aquifer_upper_limit1")[3][4], 100);
    EXPECT_EQ(Grid("aquifer_upper_limit1")[2][2], nd);
    if (k.layers == 2) {
      EXPECT_EQ(Grid("aquifer_upper_limit2")[3][4], 70);
    }
    // Start transmissivity (thickness + table) * k; fluxes 0 inside, nodata outside.
    EXPECT_FLOAT_EQ(Grid("gw_transmissivity_x_1")[3][4], 28 * 1e-4f);
    EXPECT_EQ(Grid("gw_flow_x_1")[3][4], 0);
    EXPECT_EQ(Grid("gw_flow_y_1")[2][2], nd);
    EXPECT_EQ(raster->registry()[raster->object().FindGrid("gw_flow_x_1")].file_name,
              out + "qx1.grd");

    g->FreeMemory();
    EXPECT_EQ(Identifiers(first), std::vector<std::string>{});
  }
}

TEST_F(AquiferOnTinyGrid, StartHeadsReadFromTheLayerFiles) {
  MakeRaster();
  AddLayer(1);
  AddLayer(2);
  section.layers = 2;
  section.readgrids = "1";
  section.heads_code = "1";
  TestGrid file_heads(3, 4, 0);
  for (int n = 1; n <= 2; ++n) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) file_heads.at(r, c) = 90.f - n + 0.25f * c;
    file_heads.at(2, 2) = nd;
    raster->object().WriteGrid(out + "heads" + std::to_string(n) + ".grd", file_heads, false);
  }
  auto g = BuildRun();
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const std::string id = "gw_head_" + std::to_string(n);
    EXPECT_EQ(Grid(id)[3][2], 90.f - n + 0.5f);
    EXPECT_EQ(g->layers[n].head[3][2], 90.0 - n + 0.5);
    EXPECT_EQ(Grid("gw_head_old_old_" + std::to_string(n))[3][2], 90.f - n + 0.5f);
    // The files read are the names the heads are written to.
    EXPECT_EQ(raster->registry()[raster->object().FindGrid(id)].file_name,
              out + "heads" + std::to_string(n) + ".grd");
  }
  g->FreeMemory();
}

TEST_F(AquiferOnTinyGrid, FlowControlZeroReadsOnlyTheHeadAndRegistersNothing) {
  MakeRaster();
  section.flow_control = "0";
  section.tail = "[lake_model]\n1\n1\n";
  AddGrid("lake_codes", 1);
  const int first = FreeEntry();
  auto g = BuildRun();  // no aquifer grids: nothing is looked up
  EXPECT_EQ(g->GetFlowControl(), 0);
  EXPECT_EQ(Identifiers(first), std::vector<std::string>{});
  g->BeginTimeStep(0, 1, 1, 2004);
  g->TimeStep(0, 1, 1, 2004);
  g->EndTimeStep(0, 1, 1, 2004);
  int error = -1;
  g->InitTracers(error, 0, nullptr, nullptr, 0);
  EXPECT_EQ(error, 0);
  g->FreeMemory();
}

TEST_F(AquiferOnTinyGrid, LakeOptionsWithPondsReadTheirMethod) {
  MakeRaster();
  AddLayer(1);
  AddGrid("lake_codes", 1);
  AddGrid("ponding_storage", 0);
  section.pond_line = "1";
  section.tail = "[lake_model]\n1 on\n2 adjust the terrain\n";
  auto g = BuildRun();
  EXPECT_EQ(g->lake_flow_control, 1);
  EXPECT_EQ(g->lake_init_method, 2);
  g->FreeMemory();
}

// -- fatal paths --

TEST_F(AquiferOnTinyGrid, EveryConstructionErrorEndsWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(AquiferOnTinyGrid&)> arrange;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"alpha above 1", [](auto& f) { f.section.alpha = "1.5"; }, 17, "alpha in groundwater_flow"},
      {"sor-parameter of 2", [](auto& f) { f.section.sor = "2"; }, 17, "sor-parameter in"},
      {"no layer", [](auto& f) { f.section.layers = 0; }, 17, "number of layers in"},
      {"missing line", [](auto& f) { f.section.control = ""; }, 17, "control_row/column"},
      {"a row above the grid", [](auto& f) { f.section.control = "4 1"; }, 8,
       "row index (4) for output-cell must be between 1 and 3"},
      {"a negative row", [](auto& f) { f.section.control = "-1 1"; }, 8, "row index (-1)"},
      {"outside the row extent", [](auto& f) { f.section.control = "2 5"; }, 9,
       "column index (5) for output-cell must be between 1 and 4"},
      {"row 0 with column 5", [](auto& f) { f.section.control = "0 5"; }, 9,
       "must be between 0 and 0"},
      {"aquifer_thickness_2 missing",
       [](auto& f) {
         f.section.layers = 2;
         f.raster->registry()[f.raster->object().FindGrid("aquifer_thickness_2")].identifier =
             "renamed";
       },
       33, "aquifer_thickness_2 not found"},
      {"registry full",
       [](auto& f) {
         for (int i = f.FreeEntry(); i < registry_size; ++i) {
           f.raster->registry()[i].identifier = "filler";
           f.raster->registry()[i].grid = f.raster->zone_grid();
         }
       },
       12, "no free grid (gridmaxanzahl must be larger than 1000)"},
      {"control-point file cannot be created",
       [](auto& f) {
         f.section.control = "1 1";
         f.section.point_file = "no_such_dir/points.txt";
       },
       61, "error opening file for gw-fluxes (single point)"},
      {"lake without a pond grid",
       [](auto& f) {
         f.AddGrid("lake_codes", 1);
         f.section.pond_line = "1";
         f.section.tail = "[lake_model]\n1\n1\n";
       },
       28, "LAKE-grid was found, but no POND-Grid"},
      {"lake with the pond flag 0",
       [](auto& f) {
         f.AddGrid("lake_codes", 1);
         f.section.pond_line = "0";
         f.section.tail = "[lake_model]\n1\n1\n";
       },
       212, "pond_use must be set in groundwater_flow"},
      {"lake initialization method 3",
       [](auto& f) {
         f.AddGrid("lake_codes", 1);
         f.AddGrid("ponding_storage", 0);
         f.section.pond_line = "1";
         f.section.tail = "[lake_model]\n1\n3\n";
       },
       211, "Allowed values are 1 (no change of grids) or 2"},
      {"a negative conductivity in the model area",
       [](auto& f) {
         f.section.layers = 2;
         f.Grid("gw_k_x_2")[3][2] = -1e-5f;
       },
       64, "grid gw_k_x_2 holds -0.000010 at row 3, column 2"},
      {"a nodata thickness in the model area",
       [](auto& f) { f.Grid("aquifer_thickness_1")[1][4] = nd; }, 64,
       "grid aquifer_thickness_1 holds nodata at row 1, column 4"},
      {"the first of two bad cells in row order",
       [](auto& f) {
         f.Grid("gw_k_y_1")[3][1] = -2;
         f.Grid("gw_k_y_1")[2][4] = -1;
       },
       64, "grid gw_k_y_1 holds -1.000000 at row 2, column 4"},
      {"a storage coefficient of 0 where the aquifer has a thickness",
       [](auto& f) { f.Grid("gw_storage_coeff_1")[2][3] = 0; }, 64,
       "grid gw_storage_coeff_1 holds 0.000000 at row 2, column 3, where aquifer_thickness_1 is"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MakeRaster();
    AddLayer(1);
    AddLayer(2);
    section = gw_section{};
    k.arrange(*this);
    std::unique_ptr<gwflowclass> g;
    ExpectFatal(k.code, k.says, [&] { g = BuildOrThrow(); });
  }
}

TEST_F(AquiferOnTinyGrid, NodataOutsideTheModelAreaIsNoError) {
  MakeRaster();
  AddLayer(1);
  Grid("gw_k_x_1")[2][2] = nd;  // the cell outside
  Grid("aquifer_thickness_1")[2][2] = -5;
  auto g = BuildRun();
  g->FreeMemory();
}

}  // namespace

// With a soil model that reports what it gave, layer 1 keeps its deficit beside its heads
// file: read on a warm start where that file exists, 0 with a warning where it does not.
TEST_F(AquiferOnTinyGrid, DeficitReadBesideTheHeadsOnAWarmStart) {
  std::string missing;
  for (const bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "deficit file" : "no deficit file");
    TempDir run_dir;
    out = run_dir.Dir().string() + "/";
    MakeRaster();
    AddLayer(1);
    AddGrid("_baseflow_over_cell_", 0.f);
    section.readgrids = "1";
    TestGrid file(3, 4, 95.f);
    raster->object().WriteGrid(out + "heads1.grd", file, false);
    if (with_file) {
      file.at(3, 2) = 12.5f;
      raster->object().WriteGrid(out + "heads1_deficit.grd", file, false);
    }
    if (!with_file) missing = out + "heads1_deficit.grd";
    auto g = BuildRun();
    ASSERT_NE(g->deficit, nullptr);
    EXPECT_EQ(g->deficit[3][2], with_file ? 12.5 : 0.0);
    EXPECT_EQ(g->deficit[1][1], with_file ? 95.0 : 0.0);
    const int index = raster->object().FindGrid("gw_deficit_1");
    ASSERT_GT(index, 0);
    EXPECT_EQ(raster->registry()[index].file_name, out + "heads1_deficit.grd");
    g->FreeMemory();
    EXPECT_EQ(raster->object().FindGrid("gw_deficit_1"), 0);
    raster.reset();
  }
  // One warning of the deficit, naming the file that is missing.
  const std::string xml = capture.XmlText();
  const std::string warning =
      "<line level=\"2\" description= \"in modul groundwater_flow: the deficit of layer 1";
  const std::size_t at = xml.find(warning);
  ASSERT_NE(at, std::string::npos) << xml;
  EXPECT_EQ(xml.find(warning, at + 1), std::string::npos);
  EXPECT_NE(xml.substr(at, xml.find('\n', at) - at).find(missing + " does not exist"),
            std::string::npos)
      << xml;
}

namespace {

// The state file of a grid of the 3 x 4 raster: a head line, then a line per row.
std::string StateText(const std::string& head, const std::vector<std::string>& rows) {
  std::string t = head + " (a comment)\n";
  for (const std::string& r : rows) t += r + "\n";
  return t;
}

const std::vector<std::string> uniform_rows = {"95 95 95 95", "95 -9999 95 95", "95 95 95 95"};

}  // namespace

// A warm start takes the heads and the deficit from the full-precision files beside their
// grids, where those hold data; without them it takes the grids' floats, and one WARNING
// names every file it missed.
TEST_F(AquiferOnTinyGrid, WarmStartTakesTheFullPrecisionStateBesideTheGrids) {
  std::string missing;
  for (const bool with_state : {true, false}) {
    SCOPED_TRACE(with_state ? "state files" : "grids of an older version");
    TempDir run_dir;
    out = run_dir.Dir().string() + "/";
    MakeRaster();
    AddLayer(1);
    AddLayer(2);
    AddGrid("_baseflow_over_cell_", 0.f);
    section.layers = 2;
    section.readgrids = "1";
    TestGrid file(3, 4, 95.f);
    raster->object().WriteGrid(out + "heads1.grd", file, false);
    raster->object().WriteGrid(out + "heads2.grd", file, false);
    // Written with its state: the 4-byte float of each of its values.
    TestGrid deficit_file(3, 4, 95.f);
    deficit_file[3][2] = 0.1f;
    raster->object().WriteGrid(out + "heads1_deficit.grd", deficit_file, false);
    if (with_state) {
      // Cell (3, 4) holds nodata: it keeps the grid's value.
      run_dir.Write("heads1_state.txt",
                    StateText("gw_head_1 3 4 -9999",
                              {"95.00000000000001 95 95 95", "95 -9999 95 95", "95 95 95 -9999"}));
      run_dir.Write("heads2_state.txt",
                    StateText("gw_head_2 3 4 -9999",
                              {"95 95 95 95", "95 -9999 95 95", "95 94.99999999999999 95 95"}));
      run_dir.Write(
          "heads1_deficit_state.txt",
          StateText("gw_deficit_1 3 4 -9999", {"95 95 95 95", "95 -9999 95 95", "95 0.1 95 95"}));
    } else {
      missing = out + "heads1_state.txt, " + out + "heads2_state.txt, " + out +
                "heads1_deficit_state.txt not found";
    }
    auto g = BuildRun();
    EXPECT_EQ(g->layers[1].head[1][1], with_state ? 95.00000000000001 : 95.0);
    EXPECT_EQ(g->layers[1].head[3][4], 95.0);
    EXPECT_EQ(g->layers[2].head[3][2], with_state ? 94.99999999999999 : 95.0);
    EXPECT_EQ(g->deficit[3][2], with_state ? 0.1 : static_cast<double>(0.1f));
    // The registered grid stays the grid read.
    EXPECT_EQ(Grid("gw_head_1")[1][1], 95.f);
    g->FreeMemory();
    raster.reset();
  }
  const std::string xml = capture.XmlText();
  const std::string warning = "in modul groundwater_flow: no full-precision state";
  const std::size_t at = xml.find(warning);
  ASSERT_NE(at, std::string::npos) << xml;
  EXPECT_EQ(xml.find(warning, at + 1), std::string::npos);
  EXPECT_NE(xml.substr(at, xml.find('\n', at) - at).find(missing), std::string::npos) << xml;
}

// A grid that was not written with the state beside it (edited by hand to set start heads,
// in a binary or an ASCII grid) keeps its own values, with a WARNING naming the cell; a
// state whose values the grid holds as its floats, as "%g" prints them too, is taken.
TEST_F(AquiferOnTinyGrid, GridNotWrittenWithItsStateKeepsItsOwnValues) {
  struct edit {
    const char* what;
    bool ascii;
    float cell;  // the grid's cell (2, 3); the state holds 95.000001 there
    bool taken;
  };
  for (const edit& e : {edit{"binary grid written with the state", false, 95.000001f, true},
                        edit{"ASCII grid written with the state", true, 95.f, true},
                        edit{"binary grid edited", false, 90.f, false},
                        edit{"ASCII grid edited", true, 90.f, false}}) {
    SCOPED_TRACE(e.what);
    TempDir run_dir;
    out = run_dir.Dir().string() + "/";
    // The run's nodata is not -9999: the state file's, in its head line, marks no cell.
    MakeRaster(3, 4, {1, 1, 2, 2, 1, -1, 2, 2, 1, 1, 2, 2}, 100, -1);
    AddLayer(1);
    AddGrid("_baseflow_over_cell_", 0.f);
    section.layers = 1;
    section.readgrids = "1";
    TestGrid file(3, 4, 95.f);
    file[2][3] = e.cell;
    raster->object().WriteGrid(out + "heads1.grd", file, e.ascii);
    run_dir.Write(
        "heads1_state.txt",
        StateText("gw_head_1 3 4 -1", {"95 95 95 95", "95 -1 95.000001 95", "95 95 95 95"}));
    auto g = BuildRun();
    EXPECT_EQ(g->layers[1].head[2][3], e.taken ? 95.000001 : 90.0);
    g->FreeMemory();
    raster.reset();
  }
  // One WARNING for each edited grid, naming the cell and both values.
  const std::string xml = capture.XmlText();
  const std::string warning = "heads1_state.txt holds 95.000001 at row 2, column 3, where ";
  std::size_t found = 0;
  for (std::size_t at = xml.find(warning); at != std::string::npos;
       at = xml.find(warning, at + 1)) {
    ++found;
    const std::string line = xml.substr(at, xml.find('\n', at) - at);
    EXPECT_NE(line.find("heads1.grd holds 90; the grid was not written with that file"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(found, 2u) << xml;
}

// A state file that does not fit the run ends it, with the code the grid reader gives: 24
// for another raster or grid, 22 for a file cut short or holding what is no number.
TEST_F(AquiferOnTinyGrid, StateFileThatDoesNotFitEndsTheRun) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    int code;
    const char* says;
  };
  const std::string heads = "heads1_state.txt", deficit = "heads1_deficit_state.txt";
  const Case cases[] = {
      {"rows of another raster", "heads1_state.txt",
       StateText("gw_head_1 4 4 -9999", {"95 95 95 95", "95 95 95 95", "95 95 95 95", "1 1 1 1"}),
       24,
       "heads1_state.txt: it holds 4 rows and 4 columns, the run's raster 3 rows and 4 columns"},
      {"columns of another raster", "heads1_state.txt",
       StateText("gw_head_1 3 5 -9999", {"95 95 95 95 95", "95 95 95 95 95", "95 95 95 95 95"}), 24,
       "it holds 3 rows and 5 columns"},
      {"the heads of another layer", "heads1_state.txt",
       StateText("gw_head_2 3 4 -9999", uniform_rows), 24,
       "heads1_state.txt: it holds \"gw_head_2\", not gw_head_1"},
      {"heads in the deficit's place", "heads1_deficit_state.txt",
       StateText("gw_head_1 3 4 -9999", uniform_rows), 24,
       "heads1_deficit_state.txt: it holds \"gw_head_1\", not gw_deficit_1"},
      {"cut short", "heads1_state.txt", StateText("gw_head_1 3 4 -9999", {"95 95 95 95", "95 95"}),
       22, "heads1_state.txt: the file ends at row 2, column 3"},
      {"empty", "heads1_state.txt", "", 22, "heads1_state.txt: the file is empty"},
      {"a word in a cell", "heads1_state.txt",
       StateText("gw_head_1 3 4 -9999", {"95 95 95 95", "95 -9999 95x 95", "95 95 95 95"}), 22,
       "row 2, column 3: \"95x\" is no number"},
      {"not a finite number", "heads1_deficit_state.txt",
       StateText("gw_deficit_1 3 4 -9999", {"95 95 95 95", "95 -9999 95 95", "95 nan 95 95"}), 22,
       "heads1_deficit_state.txt: row 3, column 2: \"nan\" is not a finite number"},
      {"rows that are no number", "heads1_state.txt",
       StateText("gw_head_1 three 4 -9999", uniform_rows), 22,
       "its row count \"three\" is no number"},
      {"an ASCII grid in its place", "heads1_state.txt",
       "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 100\nnodata_value -9999\n", 22,
       "heads1_state.txt: \"ncols\" stands where gw_head_1 should"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir run_dir;
    out = run_dir.Dir().string() + "/";
    MakeRaster();
    AddLayer(1);
    AddGrid("_baseflow_over_cell_", 0.f);
    section.readgrids = "1";
    TestGrid file(3, 4, 95.f);
    raster->object().WriteGrid(out + "heads1.grd", file, false);
    raster->object().WriteGrid(out + "heads1_deficit.grd", file, false);
    for (const std::string& name : {heads, deficit})
      run_dir.Write(name,
                    StateText(name == heads ? "gw_head_1 3 4 -9999" : "gw_deficit_1 3 4 -9999",
                              uniform_rows));
    run_dir.Write(k.file, k.text);
    std::unique_ptr<gwflowclass> g;
    ExpectFatal(k.code, k.says, [&] { g = BuildOrThrow(); });
    raster.reset();
  }
}

// The state files are claimed at set-up where their grids are written under their own names:
// a name another output of the run takes ends it with 17, and a missing folder ends it with
// the writer's 18.
TEST_F(AquiferOnTinyGrid, StateFilesAreClaimedWhereTheirGridsAreWritten) {
  for (const auto& [code, claimed] :
       {std::pair{"3", true}, {"1", true}, {"4", true}, {"5", false}, {"0", false}}) {
    SCOPED_TRACE(code);
    MakeRaster();
    AddLayer(1);
    AddGrid("_baseflow_over_cell_", 0.f);
    section.heads_code = code;
    run_text_outputs outputs;
    auto g = BuildRun();
    std::vector<std::string> paths;
    for (const text_output& o : outputs.Claimed()) {
      paths.push_back(o.path);
      EXPECT_EQ(o.cannot_create_code, 18);
      EXPECT_EQ(o.cannot_create, "write error " + o.path + " ! (18)");
    }
    const std::vector<std::string> expected = {ComparedPath(out + "heads1_state.txt"),
                                               ComparedPath(out + "heads1_deficit_state.txt")};
    EXPECT_EQ(paths, claimed ? expected : std::vector<std::string>{});
    g->FreeMemory();
  }
  run_text_outputs outputs;
  ClaimOutputFile(capture.Diag(), out + "heads1_state.txt", "a statistics file");
  section.heads_code = "3";
  std::unique_ptr<gwflowclass> g;
  ExpectFatal(17,
              "a statistics file (" + out +
                  "heads1_state.txt) and the full-precision heads of layer 1 of "
                  "groundwater_flow (from the heads grid " +
                  out + "heads1.grd) are written to the same file",
              [&] { g = BuildOrThrow(); });
}
