/*
 * Feeds short control-file texts through ReadMultilayerLanduseTable and checks the rows that come
 * back, or the fatal error raised. The layer-code tests build on such a table: it is read first,
 * then given to CheckLayerCodes or RecodeLayerCodes with a list of land-use codes. Rows start at
 * index 1 of the table, and layers at index 1 of their lists, because slot 0 holds the count. A
 * DiagCapture made afresh for each case takes the diagnostics, so one case cannot see another's
 * messages.
 */
#include "control/multilayer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/diag_capture.h"
#include "tests/support/text_file.h"

namespace {

constexpr float kNodata = -9999.f;

// Reads a whole "[multilayer_landuse]" body (row count line first).
std::unique_ptr<multilayer_landuse_entry[]> Read(DiagCapture& capture, const std::string& body) {
  // The reader fills the table through its reference parameter, and ownership then passes to the
  // caller; a fatal error leaves before the return.
  TextFile file(body);
  std::unique_ptr<multilayer_landuse_entry[]> table;
  ReadMultilayerLanduseTable(file.get(), *capture, "defaults", table);
  return table;
}

// Row(4, "11, 12") gives "4 forest4 {", the Landuse_Layers line and "}". Text in `more` goes in
// just before the brace, so it has to bring its own semicolons and line break.
std::string Row(int code, const std::string& layers, const std::string& more = "") {
  return std::to_string(code) + " forest" + std::to_string(code) +
         " {\n  Landuse_Layers = " + layers + ";\n" + more + "}\n";
}

TEST(MultilayerTable, LayerListsAndParameters) {
  const struct {
    const char* name;
    std::string layers, more;
    std::vector<int> expect;  // [0] the count
    // A row that leaves these out gets 0.3 and 10. Naming a parameter without a number is
    // different: "k_extinct = none" yields 0, not the default 0.3.
    double k_extinct, lai_scale;
  } cases[] = {
      {"commas, third layer without vegetation", "11, 12, -9999", "", {3, 11, 12, -9999}, 0.3, 10},
      {"two commas in a row add nothing", "11,,12", "", {2, 11, 12}, 0.3, 10},
      // Blanks do not separate layers: one token, whose first integer is the layer.
      {"blanks only", "11 12 -9999", "", {1, 11}, 0.3, 10},
      {"a word is no layer", "11, grass, 12", "", {2, 11, 12}, 0.3, 10},
      {"parameters given", "11,12", "  k_extinct = 0.5; LAI_scale = 8;\n", {2, 11, 12}, 0.5, 8},
      {"parameter without a number", "11,12", "  k_extinct = none;\n", {2, 11, 12}, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    auto t = Read(capture, "1\n" + Row(4, c.layers, c.more));
    const multilayer_landuse_entry& row = t[1];
    // Entry 0 is no land use: its code field carries the row count.
    EXPECT_EQ(t[0].code, 1);
    EXPECT_EQ(row.code, 4);
    EXPECT_EQ(row.read_code, 4);
    EXPECT_EQ(row.name, "forest4");
    EXPECT_EQ(row.layer_count, c.expect[0]);
    EXPECT_EQ(row.Landuse_Layers, c.expect);
    // Both lists are equal straight after reading; they part when RecodeLayerCodes rewrites
    // Landuse_Layers and leaves layer_codes as read.
    EXPECT_EQ(row.layer_codes, c.expect);
    EXPECT_DOUBLE_EQ(row.k_extinct, c.k_extinct);
    EXPECT_DOUBLE_EQ(row.LAI_scale, c.lai_scale);
  }
}

TEST(MultilayerTable, RowsReadOneAfterAnother) {
  DiagCapture capture;
  // A row may close on its first line, and text after its "}" is still its own.
  auto t = Read(capture, "3 rows\n1 a {Landuse_Layers = 1, 2;}\n" + Row(7, "3, 4") +
                             "9 c {Landuse_Layers = 5, 6;\n} k_extinct = 0.1;\n");
  // The rows here have two layers each, since a table with differing layer counts is refused.
  EXPECT_EQ(t[1].code, 1);
  EXPECT_EQ(t[2].code, 7);
  EXPECT_EQ(t[2].Landuse_Layers, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(t[3].code, 9);
  EXPECT_DOUBLE_EQ(t[3].k_extinct, 0.1);
}

TEST(MultilayerTable, Failures) {
  const struct {
    const char* name;
    std::string body;
    int code;
    // Several entries are just a fragment of the message, such as "needs at least one row (row
    // count 0)", while the longer ones also pin the echoed row text and its line breaks.
    std::string message;
  } cases[] = {
      // The whole block is read before the row fails, so the message shows all of it.
      {"row without Landuse_Layers", "2\n1 a {\n  k_extinct = 0.2;\n}\n" + Row(2, "1, 2"), 110,
       "multiple landuse table: parameter Landuse_Layers not found 1 a {\n  k_extinct = 0.2;\n}\n"},
      {"differing layer counts", "2\n" + Row(1, "1, 2") + Row(2, "1, 2, 3"), 111,
       "\nThe numbers of landuse layers has to be equal for all multilayer-landuse types\n"
       "(here: multilayer-landuse type 2: 3 layers, but multilayer-landuse type 1: 2 layers)\n\n"},
      {"list without a layer", "1\n" + Row(3, " , "), 110,
       "multilayer_landuse_table code 3: some parameters couldn't be read\n3 forest3 {\n  "
       "Landuse_Layers =  , ;\n}\nthe value of \"Landuse_Layers\" holds no land use code"},
      {"key without a value", "1\n5 a {Landuse_Layers; k_extinct = 1;}\n", 110,
       "multilayer_landuse_table code 5: some parameters couldn't be read\n5 a {Landuse_Layers; "
       "k_extinct = 1;}\nthe key \"Landuse_Layers\" has no \"=\" before its \";\""},
      {"key misspelt", "1\n5 a {Landuse_Layer = 1, 2;}\n", 110,
       "parameter Landuse_Layers not found 5 a {Landuse_Layer = 1, 2;}\nthe key "
       "\"Landuse_Layers\" is missing; the row holds \"Landuse_Layer\", no key of the table"},
      {"table without rows", "0\n", 110, "needs at least one row (row count 0)"},
      {"file ends inside a row", "1\n4 a {Landuse_Layers = 1;\n", 110,
       "the control file ends before the \"}\" of the row"},
      {"file ends before a row", "2\n" + Row(1, "1"), 110,
       "the control file ends before the \"}\" of the row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    ExpectFatal(c.code, c.message, [&] { Read(capture, c.body); });
  }
}

// -- layer codes against the land-use table --

// Land-use rows 1..3 with the codes 5, 1 and 9.
const std::vector<int> kLanduseCodes = {0, 5, 1, 9};

// The first layer must be a real land-use code. Lower layers may also hold nodata or anything
// below it, so -10000 passes under -9999, but a code such as 7 that kLanduseCodes lacks is fatal.
TEST(MultilayerLayerCodes, CheckAcceptsVegetationFreeLowerLayersOnly) {
  const struct {
    const char* name;
    std::string layers;
    std::string message;  // empty: accepted
  } cases[] = {
      {"known codes", "9, 1", ""},
      {"no vegetation below the top", "5, -9999", ""},
      {"code below nodata below the top", "5, -10000", ""},
      {"no vegetation on top", "-9999, 5",
       "\n\n" + std::string(71, '-') +
           "\nError: the first Layer code of each MultiLayer-Landuse Entry \nmust be a valid "
           "entry (not 9999 or larger):\nHere, line 2 contains -9999 as first layer code.\n" +
           std::string(71, '-') + "\n\n"},
      {"code missing from the land-use table", "5, 7",
       "\n" + std::string(71, '-') +
           "\nError: not all layer codes from landuse 8 from MultiLayer_Landuse-Table\nare present "
           "in the landuse-table in the control file: Here, code 7 is missing.\n" +
           std::string(71, '-') + "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    auto t = Read(capture, "2\n" + Row(4, "1, 5") + Row(8, c.layers));
    if (c.message.empty()) {
      EXPECT_NO_THROW(CheckLayerCodes(*capture, t.get(), kLanduseCodes, kNodata));
    } else {
      ExpectFatal(multilayer_err::layer_code, c.message,
                  [&] { CheckLayerCodes(*capture, t.get(), kLanduseCodes, kNodata); });
    }
  }
}

// Each code is replaced by its index in kLanduseCodes. Lookups must use the codes as read:
// replacing in place, one code after another, would turn 5 into 1 and then that 1 into 2.
TEST(MultilayerLayerCodes, RecodedToLanduseIndicesOnce) {
  DiagCapture capture;
  auto t = Read(capture, "2\n" + Row(1, "5, 1, 9") + Row(2, "1, -9999, 5"));
  RecodeLayerCodes(*capture, t.get(), kLanduseCodes, kNodata);
  // 5 -> 1, then 1 -> 2 only where the code as read was 1, 9 -> 3.
  EXPECT_EQ(t[1].Landuse_Layers, (std::vector<int>{3, 1, 2, 3}));
  // Code 1 becomes index 2 and code 5 index 1, while the -9999 marker has no index and stays as it
  // is.
  EXPECT_EQ(t[2].Landuse_Layers, (std::vector<int>{3, 2, -9999, 1}));
  EXPECT_EQ(t[1].layer_codes, (std::vector<int>{3, 5, 1, 9}));
  EXPECT_NE(capture.ConsoleText().find(
                "Code replacement in MultiLayer-Landuse 2: changed Layer-Code #3 from 5 to 1"),
            std::string::npos);

  // A layer without vegetation has the run's nodata, also when that is not the marker.
  constexpr float other_nodata = -99999.f;
  const struct {
    const char* name;
    int row, layer;
    float nodata, expect;
  } cases[] = {
      {"top layer", 1, 1, kNodata, 1},
      {"lower layer", 1, 3, kNodata, 3},
      {"layer without vegetation", 2, 2, kNodata, kNodata},
      {"marker below another nodata", 2, 2, other_nodata, other_nodata},
      {"layer beyond the row", 1, 4, other_nodata, other_nodata},
      {"layer 0", 1, 0, kNodata, kNodata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // LayerIndex accepts layers 1 to layer_count and answers with the caller's nodata outside that
    // range. Layer 0 needs this most, because slot 0 of the list holds the count 3, which would
    // pass for a valid land-use index.
    EXPECT_EQ(t[c.row].LayerIndex(c.layer, c.nodata), c.expect);
  }
}

}  // namespace
