// Regional superposition: the tokens of its lists, the section with its definitions and
// their checks, and the region-weighted sums over the region layers.
#include "meteo/superposition.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_grid.h"
#include "tests/support/tiny_raster.h"

namespace {

// Marks cells outside the raster in zones, region codes and weights alike, and is also what the
// output is expected to hold there.
constexpr float nd = TinyRaster::nodata;

// A raster with its region layers and input grids, and superpositions made over it.
class SuperpositionRun {
 public:
  SuperpositionRun(int rows, int cols, const std::vector<float>& zones)
      : raster(rows, cols, zones, 1000.f, capture.Diag()), registry(statfile_registry_entries) {
    // Every cell has the same area, so zone means are plain averages and the total weighs each
    // zone by its share of the cells.
    raster.AddGrid("RelCellArea", 1.f);
  }

  // Region layers 1..layers from rows*cols values each (codes and transition weights);
  // the ranking of the codes present in layer 1.
  void Regions(const std::vector<std::vector<float>>& codes,
               const std::vector<std::vector<float>>& weights) {
    // Only the first region layer has no number in its id, while the weight layers count from 1:
    // layer 1 is regression_regions with regression_weights1. There are three ids, so codes may
    // hold at most three layers, and weights needs one entry for each of them.
    const char* ids[] = {"regression_regions", "regression_regions2", "regression_regions3"};
    for (std::size_t l = 0; l < codes.size(); ++l) {
      raster.AddGrid(ids[l], 0);
      FillGrid(raster.Grid(ids[l]), raster.rows(), raster.cols(), codes[l]);
      const std::string w = "regression_weights" + std::to_string(l + 1);
      raster.AddGrid(w, 0);
      FillGrid(raster.Grid(w), raster.rows(), raster.cols(), weights[l]);
    }
    // Only layer 1 decides which regions exist; a code that appears in a deeper layer alone gets
    // no rank. Starting at 0 keeps the index below at least one element long.
    max_code = 0;
    for (float c : codes[0]) max_code = std::max(max_code, static_cast<int>(c));
    // Indexed by the region code itself. The first pass marks the codes present, the second
    // replaces each mark by a rank in ascending code order. Codes 1 and 3 give max_code 3, marks
    // {0, 1, 0, 1}, then ranks {0, 1, 0, 2} and nregions 2; absent codes and code 0 stay 0.
    region_index.assign(static_cast<std::size_t>(max_code) + 1, 0);
    for (float c : codes[0])
      if (c > 0) region_index[static_cast<std::size_t>(c)] = 1;
    nregions = 0;
    for (int& rank : region_index)
      if (rank) rank = ++nregions;
  }
  // Registers the grid under the id that a definition names as its entityinputgrid. This has to
  // come before Make, because an unknown input grid already fails in the constructor.
  void Input(const std::string& id, const std::vector<float>& values) {
    raster.AddGrid(id, 0);
    FillGrid(raster.Grid(id), raster.rows(), raster.cols(), values);
  }

  // The section with the head lines "1 on" and "60 min" unless given whole.
  std::unique_ptr<RegionalSuperposition> Make(const std::string& body, bool rank_map = true,
                                              const std::string& head = "1\n60\n") {
    // The body sits between the head lines and the next section header, so an empty or unclosed
    // body runs straight into [next]. Regions must have been called before, as its counts and
    // ranking are handed over below.
    const std::string path =
        dir.Write("run.$$$", "[RegionalSuperposition]\n" + head + body + "[next]\n");
    submodel_settings s = raster.Settings();
    // The settings hold a bare pointer into the member string, which stays valid because the tests
    // declare the superposition after the run and so destroy it first.
    s.output_dir = out.c_str();
    s.end_year = 2001;
    return std::make_unique<RegionalSuperposition>(capture.Diag(), path, s, 1, registry.data(),
                                                   statfile_registry_count, nregions, max_code,
                                                   rank_map ? region_index.data() : nullptr);
  }
  // Looks the grid up by id, so it must be called before FreeMemory, which takes the output grids
  // out of the raster.
  std::vector<float> Output(const std::string& id) {
    return GridCells(raster.Grid(id), raster.rows(), raster.cols());
  }

  // The order of the members matters, as they are initialised in it: the raster is built with the
  // diagnostics of capture, and out is built from dir.
  DiagCapture capture;
  TempDir dir;
  std::string out = dir.Dir().string() + "/";
  TinyRaster raster;
  std::vector<statfile_entry> registry;
  std::vector<int> region_index;
  int nregions = 0, max_code = 0;
};

// A definition of one line.
std::string Definition(const std::string& name, const std::string& inputs,
                       const std::string& statcode = "0") {
  // The name serves as the id of the output grid and as the stem of both file names, so a test
  // finds its results under that one word. The inputs text must bring its own closing semicolons,
  // since further keys follow directly.
  return name + " { " + inputs + " outputgrid = " + name +
         ".grd; writecode = 0; outputtable = " + name + ".stat; statcode = " + statcode + "; }\n";
}

// -- tokens --

TEST(SuperpositionKernel, TokenizeDelimiterRunsAndQuotes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
  };
  // The texts with escapes are raw strings, so their backslashes reach Tokenize as written: after
  // one backslash the quote belongs to the token, after two it closes it.
  const Case cases[] = {
      {"runs of delimiters give no empty tokens", " ,1 ;\t2,,3\n", {"1", "2", "3"}},
      {"delimiters only", " ;,\t\n", {}},
      {"a quoted token keeps its delimiters and quotes", "a \"b c\" d", {"a", "\"b c\"", "d"}},
      {"an escaped quote does not close", R"("b \" c" d)", {R"("b \" c")", "d"}},
      {"an escaped backslash does", R"("b \\" c)", {R"("b \\")", "c"}},
      {"unclosed: to the end of the text", "a \"b c, d", {"a", "\"b c, d"}},
      {"a token after a closing quote", "\"b\"c d", {"\"b\"", "c", "d"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The list starts with an element to show that Tokenize appends instead of clearing, and that
    // it returns the size of the whole list, not the number of tokens added.
    std::vector<std::string> list = {"kept"};
    EXPECT_EQ(Tokenize(k.text, "\n\t ;,", list), k.tokens.size() + 1);
    EXPECT_EQ(std::vector<std::string>(list.begin() + 1, list.end()), k.tokens);
  }
  // When the quote is itself a delimiter it no longer holds a token together: the text splits into
  // a and b, where a quoted token would have counted as one.
  std::vector<std::string> list;
  EXPECT_EQ(Tokenize("\"a b\"", " \"", list), 2u) << "a quote among the delimiters";
}

// -- sums --

TEST(SuperpositionStep, OneInputOfWeightOneIsCopiedWithZoneStatistics) {
  // Cell 4 is nodata in zones, codes and weights but holds 99 in the input, so a value leaking
  // from there would show in the output grid or in the means.
  SuperpositionRun run(2, 3, {1, 1, 2, nd, 2, 2});
  run.Regions({{1, 1, 1, nd, 1, 1}}, {{1, 1, 1, nd, 1, 1}});
  run.Input("a", {1, 2, 4, 99, 8, 16});
  auto s = run.Make("NumberOfEntities = 1;\n" +
                    Definition("copy", "entityinputgrid = a; regions = 1; weights = 1.0;", "2001"));
  // The four arguments come back in reverse order at the start of the statistics line: 2001, 1, 1,
  // 0.
  s->TimeStep(0, 1, 1, 2001);
  EXPECT_EQ(run.Output("copy"), std::vector<float>({1, 2, 4, nd, 8, 16}));
  // The file is read while the object still exists, so these two calls alone must bring the lines
  // to disk, without help from the destructor.
  s->WriteOutput();
  s->FlushBuffers();
  std::istringstream file(TempDir::Read(run.dir.Path("copy.stat")));
  std::string line;
  std::getline(file, line);
  std::getline(file, line);
  EXPECT_EQ(line, "copy_submodel:RegionalSuperposition");
  // The third line is passed over; the fourth is the record of the time step.
  std::getline(file, line);
  std::getline(file, line);
  // Zone 1: (1 + 2) / 2; zone 2: (4 + 8 + 16) / 3; total by area shares 2/5 and 3/5.
  EXPECT_EQ(line, "2001\t 1\t 1\t 0\t1.5000\t9.3333\t6.2000");
  s->FreeMemory();
  EXPECT_EQ(run.raster.Grid("copy"), nullptr);
}

TEST(SuperpositionStep, TransitionWeightsBlendTheRegions) {
  SuperpositionRun run(1, 3, {1, 1, 1});
  // Cell 1 in region 1 alone; cell 2 near region 2 (0.7 and 0.3); cell 3 in region 2 with
  // a second layer of code 0, which adds nothing whatever its weight.
  run.Regions({{1, 1, 2}, {0, 2, 0}}, {{1, 0.7f, 0.7f}, {0, 0.3f, 0.3f}});
  run.Input("a", {10, 10, 10});
  run.Input("b", {100, 100, 100});
  // Input a counts in region 1 only and b in region 2 only, so each region's weights sum to 1.
  // Cell 2 becomes 0.7 * 10 + 0.3 * 100 = 37. Cell 3 becomes 0.7 * 100 = 70: the 0.3 of its empty
  // layer is lost, not shared out again. The second list separates its numbers by commas, which
  // must read the same as blanks.
  auto s = run.Make("NumberOfEntities = 1;\n" +
                    Definition("blend",
                               "entityinputgrid = a; regions = 1 2; weights = 1 0;"
                               " entityinputgrid = b; regions = 1,2; weights = 0, 1;"));
  s->TimeStep(0, 1, 1, 2001);
  EXPECT_EQ(run.Output("blend"), std::vector<float>({10, 0.7f * 10 + 0.3f * 100, 0.7f * 100}));
}

TEST(SuperpositionStep, DefinitionsBuildOnEarlierOnesOnly) {
  SuperpositionRun run(1, 2, {1, 1});
  run.Regions({{1, 1}}, {{1, 1}});
  run.Input("a", {3, 5});
  const std::string first = Definition("first", "entityinputgrid = a; regions = 1; weights = 1;");
  const std::string second =
      Definition("second", "entityinputgrid = first; regions = 1; weights = 1;");
  // The second definition finds its input because the first has registered its output grid by
  // then, and the time step works in the same order, so it reads values of the current step.
  auto s = run.Make("NumberOfEntities = 2;\n" + first + second);
  s->TimeStep(0, 1, 1, 2001);
  EXPECT_EQ(run.Output("second"), std::vector<float>({3, 5}));
  // Without this the grid of the first definition would still be in the raster, and the reversed
  // order below would find it instead of failing.
  s->FreeMemory();
  ExpectFatal(err::grid_missing, "first not found in memory",
              [&] { run.Make("NumberOfEntities = 2;\n" + second + first); });
  EXPECT_EQ(run.raster.Grid("second"), nullptr) << "nothing left registered";
}

TEST(SuperpositionStep, NoDefinitionsNoRankMapAndNoStatistics) {
  SuperpositionRun run(1, 2, {1, 1});
  run.Regions({{1, 1}}, {{1, 1}});
  run.Input("a", {3, 5});
  // A count of zero is a valid section, unlike a missing count, which is fatal. The object must
  // then go through a time step and FreeMemory with nothing to do.
  auto none = run.Make("NumberOfEntities = 0;\n");
  EXPECT_EQ(none->GetFlowControl(), 1);
  EXPECT_TRUE(none->definitions.empty());
  none->TimeStep(0, 1, 1, 2001);
  none->FreeMemory();

  // Without a ranking of the regions every zone cell is 0; a statcode of 1000 writes no
  // statistics file.
  auto no_map =
      run.Make("NumberOfEntities = 1;\n" +
                   Definition("d", "entityinputgrid = a; regions = 1; weights = 1;", "1000"),
               false);
  no_map->TimeStep(0, 1, 1, 2001);
  // Output is requested and flushed all the same, so the missing file at the end is due to the
  // statcode and not to a call left out.
  no_map->WriteOutput();
  no_map->FlushBuffers();
  EXPECT_EQ(run.Output("d"), std::vector<float>({0, 0}));
  no_map->FreeMemory();
  EXPECT_FALSE(std::filesystem::exists(run.dir.Path("d.stat")));
}

TEST(SuperpositionStep, SameGridOnOneAndAllThreads) {
  constexpr int rows = 48, cols = 64;
  SuperpositionRun run(rows, cols, std::vector<float>(rows * cols, 1.f));
  std::vector<float> r1, r2, r3, w1, w2, w3, a, b;
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= cols; ++c) {
      // Layer 1 holds the codes 1 to 3 and never 0, so all three regions listed in the definition
      // get a rank. The other two layers also hold 0, which gives cells where a layer adds
      // nothing.
      r1.push_back(static_cast<float>(1 + (r + c) % 3));
      r2.push_back(static_cast<float>((r * c) % 4));
      r3.push_back(static_cast<float>((r + 2 * c) % 4));
      w1.push_back(0.5f + 0.01f * ((r * 7 + c) % 50));
      w2.push_back(0.3f * (1.5f - w1.back()));
      w3.push_back(1 - w1.back() - w2.back());
      a.push_back(0.37f * ((r * 13 + c * 5) % 101));
      b.push_back(1.1f * ((r * 3 + c * 11) % 37));
    }
  }
  run.Regions({r1, r2, r3}, {w1, w2, w3});
  run.Input("a", a);
  run.Input("b", b);
  // The weights of a and b sum to 1 in each region, as the section demands: 0.2 + 0.8, 0.5 + 0.5
  // and 0.9 + 0.1.
  auto s = run.Make("NumberOfEntities = 1;\n" +
                    Definition("mix",
                               "entityinputgrid = a; regions = 1 2 3; weights = 0.2 0.5 0.9;"
                               " entityinputgrid = b; regions = 1 2 3; weights = 0.8 0.5 0.1;"));
  std::vector<float> grid[2];
  // One object does both passes, so the second also shows that a time step starts its sums afresh
  // and does not add to the grid left by the first.
  for (int pass = 0; pass < 2; ++pass) {
    // The thread count is global to the process and is put back after the step, so that later
    // tests run with their usual number.
    const int before = omp_get_max_threads();
    omp_set_num_threads(pass == 0 ? 1 : omp_get_num_procs());
    // Takes effect only in loops declared with schedule(runtime); there it hands out iterations
    // singly, so their split among the threads can vary from run to run.
    omp_set_schedule(omp_sched_dynamic, 1);
    s->TimeStep(0, 1, 1, 2001);
    omp_set_num_threads(before);
    grid[pass] = run.Output("mix");
  }
  // Compares bits, not values within a tolerance: float sums taken in another order may differ in
  // the last digit, and that would already fail here.
  EXPECT_EQ(std::memcmp(grid[0].data(), grid[1].data(), grid[0].size() * sizeof(float)), 0);
}

// -- the section's errors --

TEST(SuperpositionSection, WeightSumsWithinTheirTolerance) {
  struct Case {
    const char* weights;
    bool accepted;
  };
  // The sums are 0.99995, 1.00009 and 0.9998. Deviations of 0.00005 and 0.00009 pass and 0.0002
  // does not, so the limit lies between the last two.
  const Case cases[] = {{"0.5 0.49995", true}, {"0.5 0.50009", true}, {"0.5 0.4998", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.weights);
    SuperpositionRun run(1, 2, {1, 1});
    run.Regions({{1, 1}}, {{1, 1}});
    run.Input("a", {1, 1});
    // The text splits at its single blank into one weight for each of two inputs. Both name grid
    // a, which is allowed, and region 1 collects 0.5 from the first and the rest from the second.
    const std::string w = k.weights;
    const std::string inputs =
        "entityinputgrid = a; regions = 1; weights = " + w.substr(0, w.find(' ')) +
        "; entityinputgrid = a; regions = 1; weights = " + w.substr(w.find(' ') + 1) + ";";
    auto make = [&] { run.Make("NumberOfEntities = 1;\n" + Definition("d", inputs)); };
    if (k.accepted) {
      EXPECT_NO_THROW(make());
    } else {
      ExpectFatal(superposition_err::definition,
                  "\nerror reading weights for regions in RegionalSuperposition\nentity: d\nregion "
                  "1: The sum of all weights is not 1.0 but 0.9998 \n",
                  make);
      // The message starts with a line break, which appears in the XML log as a semicolon.
      EXPECT_NE(run.capture.XmlText().find(
                    "<line level=\"0\" description= \";error reading weights for regions"),
                std::string::npos)
          << "logged as a fatal entry";
    }
  }
}

TEST(SuperpositionSection, EveryFaultWithItsCodeAndMessage) {
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string says;
  };
  const std::string head = "NumberOfEntities = 1;\n";
  const std::string in = "error reading regions in RegionalSuperposition entity: d, inputgrid a";
  // The region list must name every ranked region in ascending order. With regions 1 and 2, the
  // list "2 1" fails at position 1, while "1 5" fails at position 2 with a message of its own, as
  // 5 lies beyond the highest code. A definition without inputs passes the list checks and fails
  // on the weight sum, which stays 0. The missing key is written out by hand because Definition
  // always supplies a statcode.
  const Case cases[] = {
      {"no NumberOfEntities", "d { }\n", superposition_err::no_entity_count,
       "could not read \"NumberOfEntities\" keyword in section [RegionalSuperposition]"},
      {"the section ends before it", "", superposition_err::no_entity_count, "NumberOfEntities"},
      {"count of regions", head + Definition("d", "entityinputgrid = a; regions = 1; weights = 1;"),
       superposition_err::definition,
       in + "\nThe number of regions here (1) does not equal the number of\nregions in the "
            "regiongrid (2)\n"},
      {"code out of order",
       head + Definition("d", "entityinputgrid = a; regions = 2 1; weights = 1 1;"),
       superposition_err::definition,
       in + "\nregion on position 1 in the region list should have value 1\nbut was read as 2\n"},
      {"code not in the region grid",
       head + Definition("d", "entityinputgrid = a; regions = 1 5; weights = 1 1;"),
       superposition_err::definition,
       in + "\nregion on position 2 was read as 5\nThere is now region with this code"},
      {"count of weights",
       head + Definition("d", "entityinputgrid = a; regions = 1 2; weights = 1 1 1;"),
       superposition_err::definition,
       "error reading weights for regions in RegionalSuperposition entity: d, inputgrid a\nThe "
       "number of regions (2) does not equal the number of weights (3)\n"},
      {"no input: region 1 sums to 0", head + Definition("d", ""), superposition_err::definition,
       "region 1: The sum of all weights is not 1.0 but 0 \n"},
      {"unknown input grid",
       head + Definition("d", "entityinputgrid = z; regions = 1 2; weights = 1 1;"),
       err::grid_missing, "z not found in memory"},
      {"a key missing",
       head + "d { entityinputgrid = a; regions = 1 2; weights = 1 1; outputgrid = d.grd;\n"
              "  writecode = 0; outputtable = d.stat; }\n",
       err::control_file,
       "error in control file, \"statcode\" of the superposition d in RegionalSuperposition "
       "not found!"},
      {"no name", head + Definition("", "entityinputgrid = a; regions = 1 2; weights = 1 1;"),
       err::control_file,
       "error in control file, name (one word before \"{\") of superposition definition 1 "
       "(\"\") in RegionalSuperposition not found!"},
      {"a name of two words",
       head + Definition("d e", "entityinputgrid = a; regions = 1 2; weights = 1 1;"),
       err::control_file, "superposition definition 1 (\"d e\") in RegionalSuperposition"},
      {"the second definition without a name",
       "NumberOfEntities = 2;\n" +
           Definition("d", "entityinputgrid = a; regions = 1 2; weights = 1 1;") +
           Definition("", "entityinputgrid = a; regions = 1 2; weights = 1 1;"),
       err::control_file, "superposition definition 2 (\"\")"},
      {"the file ends inside a definition", head + "d { entityinputgrid = a; regions = 1 2;\n",
       err::control_file,
       "closing \"}\" of the superposition d in RegionalSuperposition not found!"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SuperpositionRun run(1, 2, {1, 1});
    // Layer 1 alone holds both codes, so two regions are ranked, and both layers are registered:
    // each case fails for its own fault and not for a missing grid.
    run.Regions({{1, 2}, {2, 1}}, {{0.8f, 0.8f}, {0.2f, 0.2f}});
    run.Input("a", {1, 1});
    ExpectFatal(k.code, k.says, [&] { run.Make(k.body); });
    // Where the second definition lacks its name, d itself is complete. A destructor does not run
    // for an object whose constructor throws, so the constructor has to take back its grids
    // itself.
    EXPECT_EQ(run.raster.Grid("d"), nullptr) << "nothing left registered";
  }
}

TEST(SuperpositionSection, MissingRegionLayerIs33) {
  SuperpositionRun run(1, 2, {1, 1});
  // The number of layers looked up follows the number of regions: the tests with a single region
  // get by with one layer, two regions ask for the second as well.
  run.Regions({{1, 2}}, {{1, 1}});  // two regions, but no second layer registered
  run.Input("a", {1, 1});
  ExpectFatal(err::grid_missing, "regression_regions2 not found in memory", [&] {
    run.Make("NumberOfEntities = 1;\n" +
             Definition("d", "entityinputgrid = a; regions = 1 2; weights = 1 1;"));
  });
}

}  // namespace
