/*
 * Checks the reader of the soil table and the hydraulic lookups built from it. The tests hand a
 * small text to Read, which returns an array with the row count in place 0 and the rows from place
 * 1, or ends in a fatal error that is compared by code and message. Rows come in two forms, a
 * block of named keys with values per horizon and a single line with fixed positions, and both
 * fill per-layer vectors. The hydraulic tests then compare tables and lookups with closed formulas
 * computed here, at the table points, between them and beyond their ends.
 */
#include "control/soiltable.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/diag_capture.h"
#include "tests/support/text_file.h"

namespace {

// Reads a whole "[soil_table]" body (row count line first).
std::unique_ptr<soil_table_entry[]> Read(DiagCapture& capture, const std::string& body,
                                         int table_format = 2) {
  TextFile file(body);
  return ReadSoilTable(file.get(), *capture, "defaults", table_format);
}

// A block row whose keys are given by the caller.
std::string BlockRow(const std::string& keys, int code = 1) {
  // The fixed lines around the keys make a complete row, so a test varies the keys alone. The code
  // is a parameter because error messages quote it.
  return std::to_string(code) + " loam { method = MultipleHorizons;\n" + keys + "\n}\n";
}

// The keys a block row cannot do without, apart from layers. Where a key occurs twice the last
// occurrence counts, so tests append a second one to this text to override a value.
const std::string kRequired =
    "ksat = 1e-4; theta_sat = 0.45; theta_res = 0.05; alpha = 2.0; Par_n = 1.5; thickness = 0.2;";

// -- closed forms, computed here independently of the table code --
struct VgSet {
  // The alpha unit fits suctions in metres. The clay set has tau 1.0, unlike the default 0.5, so a
  // table that ignored Par_tau would not match it.
  const char* name;
  double theta_s, theta_r, alpha_per_m, n, tau;
};
// Carsel & Parrish (1988) class means, alpha converted from 1/cm to 1/m.
constexpr VgSet kVgSets[] = {
    {"sand", 0.43, 0.045, 14.5, 2.68, 0.5},
    {"loam", 0.43, 0.078, 3.6, 1.56, 0.5},
    {"clay", 0.38, 0.068, 0.8, 1.09, 1.0},
};

double ClosedTheta(const VgSet& p, double psi) {
  // At suction 0 the power term is 1 and the result is theta_s; with growing suction it falls
  // towards theta_r without reaching it.
  const double m = 1 - 1 / p.n;
  return p.theta_r + (p.theta_s - p.theta_r) * std::pow(1 + std::pow(p.alpha_per_m * psi, p.n), -m);
}

// Mualem (1976) with the van Genuchten (1980) retention curve, eq. 8 there.
double ClosedKrel(const VgSet& p, double psi) {
  const double m = 1 - 1 / p.n;
  // The effective saturation, from 1 at suction 0 down towards 0. At 1 the factor f is 1 as well,
  // so the relative conductivity starts at 1.
  const double se = std::pow(1 + std::pow(p.alpha_per_m * psi, p.n), -m);
  const double f = 1 - std::pow(1 - std::pow(se, 1 / m), m);
  return std::pow(se, p.tau) * f * f;
}

std::string VgRow(const VgSet& p, int code = 1) {
  char keys[400];
  // 17 significant digits let a double survive the way through text unchanged. The hydraulic tests
  // need this, as they compare to 1e-12 and in places exactly.
  std::snprintf(keys, sizeof keys,
                "layers = 2; ksat = 1e-5; thickness = 0.3; theta_sat = %.17g; theta_res = %.17g;"
                " alpha = %.17g; Par_n = %.17g; Par_tau = %.17g;",
                p.theta_s, p.theta_r, p.alpha_per_m, p.n, p.tau);
  return BlockRow(keys, code);
}

TEST(SoilTableBlock, HorizonsTwoAndThreeGiveFiveLayers) {
  DiagCapture capture;
  auto t = Read(capture, "1\n" + BlockRow("layers = 2 3;\n" + kRequired +
                                          "\nthickness = 0.1 0.3; theta_res = 0.02 0.04;"));
  const soil_table_entry& e = t[1];
  EXPECT_EQ(t[0].code, 1);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.name, "loam");
  EXPECT_EQ(e.layer_count, 5);
  EXPECT_EQ(e.horizon_count, 2);
  // Place 0 holds the total, 2 + 3 = 5, and the layers of each horizon follow from place 1.
  EXPECT_EQ(e.horizon_layers, (std::vector<int>{5, 2, 3}));
  // Per-horizon values from the last occurrence, spread over the horizon's layers.
  EXPECT_EQ(e.thickness, (std::vector<double>{0.1, 0.1, 0.1, 0.3, 0.3, 0.3}));
  EXPECT_EQ(e.theta_res, (std::vector<double>{0.02, 0.02, 0.02, 0.04, 0.04, 0.04}));
  // One number for two horizons: the last one read fills the rest.
  EXPECT_EQ(e.theta_sat, std::vector<double>(6, 0.45));
  // Five layers need 6 tables, because place 0 of the per-layer vectors holds a top entry with the
  // values of layer 1.
  EXPECT_EQ(e.theta_table.size(), 6u);
  EXPECT_EQ(e.theta_points, 30);
  EXPECT_EQ(e.suction_points, 30);
}

TEST(SoilTableBlock, DefaultsForKeysLeftOut) {
  DiagCapture capture;
  auto t = Read(capture, "1\n" + BlockRow("layers = 3; " + kRequired));
  const soil_table_entry& e = t[1];
  EXPECT_EQ(e.Par_tau, std::vector<double>(4, 0.5));
  for (int j = 1; j <= 3; ++j) EXPECT_EQ(e.k_recession[j], 1.0);
  // When Par_m is left out it is derived from Par_n: 1 - 1 / 1.5 = 0.333.
  EXPECT_DOUBLE_EQ(e.Par_m[2], 1 - 1 / 1.5);
  EXPECT_DOUBLE_EQ(e.PMacroThresh, 1000 / 3.6e6);  // mm/h to m/s
  EXPECT_EQ(e.MacroCapacity, 0);
  EXPECT_EQ(e.CapacityRedu, 1);
  EXPECT_EQ(e.MacroDepth, 1);
  EXPECT_EQ(e.maxratio, 1000);
  EXPECT_EQ(e.FCap, 25.f);
  EXPECT_EQ(e.mSB, 35.f);
  // The difference is stored as a fraction while its two sources are percentages: (35 - 25) / 100
  // = 0.1.
  EXPECT_FLOAT_EQ(e.mSB_FCap_difference, 0.1f);
  EXPECT_EQ(e.ksat_topmodel, 1e-5f);
  EXPECT_EQ(e.suction, 300.f);
  // The default fractions add up to 1 and sand is above 0, so they meet the checks that given
  // fractions have to pass.
  const double grains[7] = {0.3333, 0.3333, 0.3334, 0, 0, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(e.GrainSizeDist[i], grains[i]);
  // Without k_recession no depth scaling.
  EXPECT_EQ(e.ksat, std::vector<double>(4, 1e-4));
}

TEST(SoilTableBlock, GivenSingleValuesAndParM) {
  DiagCapture capture;
  auto t = Read(capture, "1\n" + BlockRow("layers = 1 1; " + kRequired +
                                          " PMacroThresh = 36; MacroCapacity = 7.2;"
                                          " CapacityRedu = 0.5; MacroDepth = 0.8; maxratio = 50;"
                                          " FCap = 30; mSB = 40; suction = 100; Par_m = 0.5 0.4;"
                                          " Par_tau = 0.7;"));
  const soil_table_entry& e = t[1];
  EXPECT_DOUBLE_EQ(e.PMacroThresh, 1e-5);   // 36 / 3.6e6
  EXPECT_DOUBLE_EQ(e.MacroCapacity, 2e-6);  // 7.2 / 3.6e6
  EXPECT_EQ(e.CapacityRedu, 0.5);
  EXPECT_EQ(e.MacroDepth, 0.8);
  EXPECT_EQ(e.maxratio, 50);
  EXPECT_FLOAT_EQ(e.mSB_FCap_difference, 0.1f);
  EXPECT_EQ(e.suction, 100.f);
  // The given values win over 1 - 1 / Par_n, which would be 0.333 in both layers. Place 0 repeats
  // layer 1.
  EXPECT_EQ(e.Par_m, (std::vector<double>{0.5, 0.5, 0.4}));
  EXPECT_EQ(e.Par_tau, std::vector<double>(3, 0.7));
}

TEST(SoilTableBlock, KsatAndKsatTopmodelReadOwnValuesInBothOrders) {
  // The name ksat is also the beginning of ksat_topmodel, so a plain text search could stop at the
  // wrong key. Which one it meets first depends on the order, hence both are tried.
  const struct {
    const char* name;
    std::string keys;
  } cases[] = {
      {"ksat first", "ksat = 2e-4 1e-4; ksat_topmodel = 3e-6;"},
      {"ksat_topmodel first", "ksat_topmodel = 3e-6; ksat = 2e-4 1e-4;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    auto t = Read(capture, "1\n" + BlockRow("layers = 1 2; theta_sat = 0.4; theta_res = 0.05; "
                                            "alpha = 2; Par_n = 1.4; thickness = 0.2; " +
                                            c.keys));
    EXPECT_EQ(t[1].ksat, (std::vector<double>{2e-4, 2e-4, 1e-4, 1e-4}));
    EXPECT_EQ(t[1].ksat_topmodel, 3e-6f);
  }
}

TEST(SoilTableBlock, KsatScaledWithDepthDownToTwoMetres) {
  DiagCapture capture;
  // Layer centres 0.25, 0.75 (horizon 1) and 1.35, 2.05 m (horizon 2).
  auto t = Read(capture, "1\n" + BlockRow("layers = 2 2; ksat = 1e-4 2e-5; thickness = 0.5 0.7;"
                                          " k_recession = 0.5 0.25; theta_sat = 0.4;"
                                          " theta_res = 0.05; alpha = 2; Par_n = 1.4;"));
  // Conductivity changes by the factor k_recession per metre below the top of the layer's own
  // horizon, e.g. 1e-4 * 0.5^0.25 = 8.4e-5 in layer 1. Horizon 2 starts at 1.0 m, so the centre at
  // 1.35 m counts as 0.35 m. Below 2 m the given value stays, which makes layer 4 more conductive
  // than layer 3.
  const auto& k = t[1].ksat;
  EXPECT_DOUBLE_EQ(k[0], 1e-4);                        // unscaled top value
  EXPECT_DOUBLE_EQ(k[1], 1e-4 * std::pow(0.5, 0.25));  // 0.25 m below the horizon top
  EXPECT_DOUBLE_EQ(k[2], 1e-4 * std::pow(0.5, 0.75));
  EXPECT_DOUBLE_EQ(k[3], 2e-5 * std::pow(0.25, 0.35));  // 0.35 m below the top of horizon 2
  EXPECT_DOUBLE_EQ(k[4], 2e-5);                         // centre 2.05 m: as given
}

struct GrainCase {
  const char* name;
  const char* fractions;
  const char* message;  // empty: accepted
};

TEST(SoilTableBlock, GrainSizeDistributionChecks) {
  // The fractions of the last two rows add up to 1, so the sum check passes and the sign checks
  // have to catch them. The first row sums to 1.00005, the second to 1.0002.
  const GrainCase cases[] = {
      {"sum within 1e-4", "0.5 0.3 0.20005 0 0 0 0", ""},
      {"sum off by 2e-4", "0.5 0.3 0.2002 0 0 0 0",
       "Grainsize distribution: sum of all fractions (sand, silt, clay, stones1..4) must be 1.0\n "
       "soil type: 1"},
      {"no sand", "0 0.5 0.5 0 0 0 0",
       "Grainsize distribution: fraction of sand must be > 0 \nsoil type: 1"},
      {"negative stones", "0.6 0.3 0.2 0 0 -0.1 0",
       "Grainsize distribution: all grain size fractions must be >= 0 (sand must be >0)\nsoil "
       "type: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    const std::string body =
        "1\n" + BlockRow("layers = 2; " + kRequired + " GrainSizeDist = " + c.fractions + ";");
    if (*c.message == '\0') {
      auto t = Read(capture, body);
      // An accepted distribution is kept as given and not rescaled to a sum of exactly 1.
      EXPECT_EQ(t[1].GrainSizeDist[2], 0.20005);
      continue;
    }
    ExpectFatal(29, c.message, [&] { Read(capture, body); });
    EXPECT_NE(capture.ConsoleText().find("Soil table code 1: some values couldn't be read\n{"),
              std::string::npos);
  }
}

TEST(SoilTableBlock, FaultyRowsFailWithCode29) {
  // The horizon 3 -1 would still total 2 layers, so horizons are judged singly and not by their
  // sum alone. Two counts of 2147483647 would overflow an int when added, so the limit of 1000 has
  // to take effect before such a sum is used.
  const struct {
    const char* name;
    std::string row;
    const char* message;
  } cases[] = {
      {"required key missing", BlockRow("layers = 2; ksat = 1e-4; theta_sat = 0.4;"),
       "Soil table code 1: some values couldn't be read\n{ method"},
      {"per-horizon value unreadable", BlockRow("layers = 2; " + kRequired + " alpha = x;", 7),
       "Soil table code 7: some values couldn't be read"},
      {"layers without items", BlockRow("layers = ;" + kRequired),
       "the key layers must give at least one soil layer"},
      {"layer total zero", BlockRow("layers = 0;" + kRequired),
       "the key layers must give at least one soil layer"},
      {"negative horizon", BlockRow("layers = 3 -1;" + kRequired),
       "the key layers must give at least one soil layer"},
      // Neither a count beyond the limit nor a sum beyond int is allocated.
      {"layer count beyond the limit", BlockRow("layers = 99999999 3;" + kRequired),
       "at most 1000 layers"},
      {"layer sum beyond int", BlockRow("layers = 2147483647 2147483647;" + kRequired),
       "at most 1000 layers"},
      {"layer count unreadable", BlockRow("layers = 2, 3;" + kRequired),
       "some values couldn't be read"},
      {"required key misspelt",
       BlockRow("layers = 2; ksat = 1e-4; theta_sat = 0.45; theta_rs = 0.05; alpha = 2.0; Par_n "
                "= 1.5; thickness = 0.2;"),
       "}\nthe key \"theta_res\" is missing; the row holds \"theta_rs\", no key of the table"},
      {"required key without a number", BlockRow("layers = 2; " + kRequired + " alpha = x;", 7),
       "the value of \"alpha\" holds no number where one is needed"},
      {"optional key without \"=\"", BlockRow("layers = 2; " + kRequired + " FCap 20;"),
       "the key \"FCap\" has no \"=\" before its \";\""},
      {"block without MultipleHorizons", "1 loam { method = Other;\n}\n",
       "soil table definition method unknown 1 loam { method = Other;"},
      {"file ends inside the block", "1 loam { method = MultipleHorizons;\n layers = 2;",
       "the control file ends before the \"}\" of the row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    // Rows with code 7 stand in first place of the table, so their message shows that the code
    // comes from the row and not from its position.
    ExpectFatal(29, c.message, [&] { Read(capture, "1\n" + c.row); });
  }
}

// A misspelt optional key leaves its default in force: the row is read, with a warning.
TEST(SoilTableBlock, UnknownKeysAreNamedInAWarning) {
  DiagCapture capture;
  auto t = Read(capture, "1\n" + BlockRow("layers = 2; " + kRequired + " k_recesion = 0.5;"));
  // The misspelt key gives 0.5, but the layer keeps the default 1.0, which means no scaling with
  // depth. The warning is the one sign of this, as the row is accepted.
  EXPECT_EQ(t[1].k_recession[1], 1.0);
  const std::string xml = capture.XmlText();
  EXPECT_NE(xml.find("<line level=\"2\" description= \"soil table code 1 (loam): "
                     "&quot;k_recesion&quot; is no key of the soil table and is not read\"/>"),
            std::string::npos)
      << xml;
  // Every key the table knows passes without one.
  DiagCapture quiet;
  Read(quiet, "1\n" + BlockRow("layers = 1 1; " + kRequired +
                               " GrainSizeDist = 0.4 0.3 0.3 0 0 0 0; Par_tau = 0.5; k_recession "
                               "= 1; PMacroThresh = 9; MacroCapacity = 1; CapacityRedu = 1; "
                               "MacroDepth = 1; maxratio = 9; FCap = 20; mSB = 30; ksat_topmodel "
                               "= 1e-5; suction = 200; Par_m = 0.3;"));
  EXPECT_EQ(quiet.ConsoleText().find("is no key"), std::string::npos);
}

TEST(SoilTable, ValuesOutsideTheirPhysicalRangeFailNamingKeyLayerAndValue) {
  // Two horizons of one layer each, so the second number of a key belongs to layer 2 and the
  // message can be checked for the layer it names. A single number applies to both layers, and
  // then layer 1 is reported.
  const std::string two = "layers = 1 1; ";
  const struct {
    const char* name;
    std::string row;
    int code;
    const char* message;
  } cases[] = {
      {"alpha negative", BlockRow(two + kRequired + " alpha = 2 -7.5;"), 29,
       "Soil table code 1 (loam): alpha = -7.5 in layer 2 (needs alpha > 0)"},
      {"n of one", BlockRow(two + kRequired + " Par_n = 1;"), 29,
       "Soil table code 1 (loam): Par_n = 1 in layer 1 (needs Par_n > 1)"},
      {"theta_res at theta_sat", BlockRow(two + kRequired + " theta_res = 0.45;"), 29,
       "theta_res = 0.45 in layer 1 (needs 0 <= theta_res < theta_sat)"},
      {"theta_res negative", BlockRow(two + kRequired + " theta_res = -0.01;"), 29,
       "theta_res = -0.01 in layer 1 (needs 0 <= theta_res < theta_sat)"},
      {"theta_sat above one", BlockRow(two + kRequired + " theta_sat = 1.5;"), 29,
       "theta_sat = 1.5 in layer 1 (needs theta_res < theta_sat <= 1)"},
      {"thickness zero", BlockRow(two + kRequired + " thickness = 0.2 0;"), 29,
       "thickness = 0 in layer 2 (needs thickness > 0)"},
      {"ksat negative", BlockRow(two + kRequired + " ksat = -1e-4;"), 29,
       "ksat = -0.0001 in layer 1 (needs ksat >= 0)"},
      {"one-line form: alpha zero", "3 silt 20 30 1e-5 300 1 0.45 0.05 0 1.5 6 0.5 100 0.5\n", 30,
       "soil table code 3 (silt): alpha = 0 in layer 1 (needs alpha > 0)"},
      {"one-line form: theta_res above theta_sat",
       "3 silt 20 30 1e-5 300 1 0.45 0.5 2.0 1.5 6 0.5 100 0.5\n", 30,
       "theta_res = 0.5 in layer 1 (needs 0 <= theta_res < theta_sat)"},
      {"one-line form: ksat negative", "3 silt 20 30 -1e-5 300 1 0.45 0.05 2.0 1.5 6 0.5 100 0.5\n",
       30, "soil table code 3 (silt): ksat = -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    // The code follows the form of the row: 29 for a block, 30 for the one-line form.
    ExpectFatal(c.code, c.message, [&] { Read(capture, "1\n" + c.row); });
    // The range is the cause: no second message says the row could not be read.
    EXPECT_EQ(capture.ConsoleText().find("couldn't be read"), std::string::npos);
  }
  // The bounds themselves are in range: theta_res 0, theta_sat 1, ksat 0.
  DiagCapture capture;
  auto t =
      Read(capture, "1\n" + BlockRow(two + kRequired + " theta_res = 0; theta_sat = 1; ksat = 0;"));
  EXPECT_EQ(t[1].theta_sat[1], 1.0);
  EXPECT_EQ(t[1].ksat[2], 0.0);
}

TEST(SoilTableOneLine, LayeringAndKsatFromTopValue) {
  DiagCapture capture;
  // code name FCap mSB ksat_topmodel suction method theta_s theta_r alpha n L d maxratio k
  auto t = Read(capture, "1\n3 silt 20 30 1e-5 300 1 0.45 0.05 2.0 1.5 6 0.5 100 0.5\n");
  const soil_table_entry& e = t[1];
  // The value passes through a float before it is used, so the expected results have to start from
  // the same rounded number; the double 1e-5 would be off by more than the comparison allows.
  const double K = static_cast<double>(1e-5f);
  EXPECT_EQ(e.code, 3);
  EXPECT_EQ(e.name, "silt");
  EXPECT_EQ(e.method, 1);
  EXPECT_EQ(e.layer_count, 6);
  EXPECT_FLOAT_EQ(e.mSB_FCap_difference, 0.1f);
  EXPECT_EQ(e.maxratio, 100);
  EXPECT_EQ(e.k_reduction, 0.5);
  // The first 0.5 m is split into a top layer of 0.05 and a remainder of 0.45, so the 6 layers
  // reach down to 2.5 m. Place 0 keeps the given thickness.
  EXPECT_EQ(e.thickness, (std::vector<double>{0.5, 0.05, 0.45, 0.5, 0.5, 0.5, 0.5}));
  EXPECT_DOUBLE_EQ(e.ksat[0], K);
  // The centre of the 0.05 m top layer lies at 0.025 m, and the factor is 0.5 per metre of depth.
  EXPECT_DOUBLE_EQ(e.ksat[1], std::pow(0.5, 0.025) * K);
  EXPECT_DOUBLE_EQ(e.ksat[2], std::pow(0.5, 0.25) * K);  // (0.45 - 0.05) / 2 + 0.05
  EXPECT_DOUBLE_EQ(e.ksat[3], std::pow(0.5, 0.75) * K);  // centre (3 - 1.5) * 0.5
  EXPECT_DOUBLE_EQ(e.ksat[4], std::pow(0.5, 1.25) * K);
  EXPECT_DOUBLE_EQ(e.ksat[5], std::pow(0.5, 1.75) * K);
  // Unlike the block form, which returns to the given value below 2 m, this form carries on the
  // value of the layer above.
  EXPECT_DOUBLE_EQ(e.ksat[6], e.ksat[5]);  // centre 2.25 m: no further decrease
  EXPECT_EQ(e.Par_tau, std::vector<double>(7, 0.5));
  EXPECT_DOUBLE_EQ(e.Par_m[6], 1 - 1 / 1.5);
  // Horizons and their recession factors belong to the block form, so these vectors stay empty
  // here.
  EXPECT_TRUE(e.k_recession.empty());
  EXPECT_TRUE(e.horizon_layers.empty());
  // Here alpha * psi is 2 * 1.6 = 3.2 and m is 1/3. The close match needs 1.6 to be a table point,
  // since the lookup is linear between points.
  EXPECT_DOUBLE_EQ(e.ThetaFromSuction(4, 1.6),
                   0.05 + 0.4 * std::pow(1 + std::pow(3.2, 1.5), -1 / 3.0));
}

TEST(SoilTableOneLine, FirstFormatEndsAfterSuction) {
  DiagCapture capture;
  auto t = Read(capture, "1\n3 silt 20 30 1e-5 300\n", 1);
  EXPECT_EQ(t[1].code, 3);
  EXPECT_EQ(t[1].suction, 300.f);
  // This format carries no layer data, so the row is valid with 0 layers.
  EXPECT_EQ(t[1].layer_count, 0);
}

TEST(SoilTableOneLine, FaultyRowsFailWithCode30) {
  // Splitting the first layer explains two limits: it takes at least 2 layers, and a thickness of
  // 0.08 would leave 0.03 under the 0.05 top layer. In the short line the values are counted from
  // the code as number 1, which makes alpha number 10.
  const struct {
    const char* name;
    const char* line;
    const char* message;
  } cases[] = {
      {"method other than 1", "3 silt 20 30 1e-5 300 2 0.45 0.05 2.0 1.5 6 0.5 100 0.5",
       "only old method 1 (van-Genuchten Parameter) is supported"},
      {"layer thinner than twice the top layer",
       "3 silt 20 30 1e-5 300 1 0.45 0.05 2.0 1.5 6 0.08 100 0.5",
       "error soil type 3:\nthickness of single layers (here 0.08 m)"},
      {"one layer only", "3 silt 20 30 1e-5 300 1 0.45 0.05 2.0 1.5 1 0.5 100 0.5",
       "needs at least 2 and at most 1000 soil layers (here 1)"},
      {"too many layers", "3 silt 20 30 1e-5 300 1 0.45 0.05 2.0 1.5 99999999 0.5 100 0.5",
       "needs at least 2 and at most 1000 soil layers (here 99999999)"},
      {"line cut short", "3 silt 20 30 1e-5 300 1 0.45 0.05",
       "soil table code 3: some values couldn't be read\n3 silt 20 30 1e-5 300 1 0.45 0.05\nvalue "
       "10 (alpha) is missing or no number; the one-line form holds code, name, FCap"},
      {"blank row", "\n\n", "soil table code 1: some values couldn't be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    ExpectFatal(30, c.message, [&] { Read(capture, std::string("1\n") + c.line); });
    // Every specific message is followed by the row's general one.
    EXPECT_NE(capture.ConsoleText().find("some values couldn't be read"), std::string::npos);
  }
}

TEST(SoilTableFrame, MixedFormsWithEqualLayerCounts) {
  DiagCapture capture;
  // The count line may carry text after its number. The two forms can be mixed as long as the
  // layer totals agree, here 2 + 4 and 6.
  auto t = Read(capture, "2 soil types\n" + BlockRow("layers = 2 4; " + kRequired, 12) +
                             "15 sand 25 35 1e-5 300 1 0.4 0.04 3 2 6 0.3 10 0.8\n");
  EXPECT_EQ(t[0].code, 2);
  EXPECT_EQ(t[1].code, 12);
  EXPECT_EQ(t[2].code, 15);
  EXPECT_EQ(t[2].name, "sand");
  EXPECT_EQ(t[1].layer_count, t[2].layer_count);
}

TEST(SoilTableFrame, TableErrors) {
  // The row count is checked before rows are read: it must be a number, at least 1, and not more
  // than the rest of the text can hold. The count of 2000000000 therefore ends in a message and
  // not in a huge allocation.
  DiagCapture capture;
  ExpectFatal(30,
              "the numbers of soil layers has to be equal for all soil types\n(here: soil type 15: "
              "5 layers, but soil type 12: 6 layers)",
              [&] {
                Read(capture, "2\n" + BlockRow("layers = 2 4; " + kRequired, 12) +
                                  "15 sand 25 35 1e-5 300 1 0.4 0.04 3 2 5 0.3 10 0.8\n");
              });
  ExpectFatal(30, "the soil table needs at least one soil type (row count 0)",
              [&] { Read(capture, "0\n"); });
  ExpectFatal(17, "row count of [soil_table] (defaults) not found!",
              [&] { Read(capture, "sand\n"); });
  ExpectFatal(30, "row count 1 of [soil_table] (defaults) is more than the rest",
              [&] { Read(capture, "1\n"); });
  ExpectFatal(30, "row count 2000000000 of [soil_table] (defaults) is more than the rest",
              [&] { Read(capture, "2000000000\n" + BlockRow("layers = 2;" + kRequired)); });
}

// -- hydraulic functions --

TEST(SoilHydraulics, TablesEqualClosedFormAtTablePoints) {
  for (const auto& p : kVgSets) {
    SCOPED_TRACE(p.name);
    DiagCapture capture;
    auto t = Read(capture, "1\n" + VgRow(p));
    const soil_table_entry& e = t[1];
    // Place 0 is the top entry and 2 the last layer, so both ends of the per-layer vectors are
    // covered.
    for (int layer : {0, 2}) {
      for (int i = 1; i < 30; ++i) {
        const double psi = soil_suctions[i];
        SCOPED_TRACE(psi);
        EXPECT_NEAR(e.theta_at_suction[layer][i], ClosedTheta(p, psi), 1e-12);
        EXPECT_NEAR(e.theta_table[layer][i], ClosedTheta(p, psi), 1e-12);
        EXPECT_NEAR(e.krel_table[layer][i], ClosedKrel(p, psi), 1e-12);
        EXPECT_NEAR(e.KrelFromTheta(layer, ClosedTheta(p, psi)), ClosedKrel(p, psi), 1e-9);
        // Point 1 is suction 0, where a tolerance relative to psi would be 0.
        if (i > 1) {
          EXPECT_NEAR(e.SuctionFromTheta(layer, ClosedTheta(p, psi)), psi, 1e-6 * psi);
        }
        if (i > 3) {  // 0.0005 and 0.001 end intervals that are not interpolated
          EXPECT_NEAR(e.ThetaFromSuction(layer, psi), ClosedTheta(p, psi), 1e-12);
        }
      }
      // The driest point holds theta_res itself, with no conductivity left.
      EXPECT_EQ(e.theta_at_suction[layer][30], p.theta_r);
      EXPECT_EQ(e.krel_table[layer][30], 0.0);
      EXPECT_NEAR(e.krel_table[layer][1], 1.0, 1e-15);  // h = 0 gives Ks
    }
  }
}

TEST(SoilHydraulics, LookupsInterpolateBetweenTablePoints) {
  for (const auto& p : kVgSets) {
    SCOPED_TRACE(p.name);
    DiagCapture capture;
    auto t = Read(capture, "1\n" + VgRow(p));
    const soil_table_entry& e = t[1];
    // Interval 0.001..0.002 up to 100..125; the last runs to theta_res instead of theta(150).
    for (int i = 3; i < 29; ++i) {
      // The weight w sets the same relative position in suction, water content and conductivity,
      // since the lookups are linear between two points. In the interval 100 to 125, w = 0.25
      // gives a suction of 106.25.
      const double lo = soil_suctions[i], hi = soil_suctions[i + 1];
      for (double w : {0.25, 0.5, 0.8}) {
        const double psi = lo + w * (hi - lo);
        SCOPED_TRACE(psi);
        const double theta = ClosedTheta(p, lo) + w * (ClosedTheta(p, hi) - ClosedTheta(p, lo));
        EXPECT_NEAR(e.ThetaFromSuction(1, psi), theta, 1e-12);
        // 30 points follow the curve to within 0.01 of water content.
        EXPECT_NEAR(e.ThetaFromSuction(1, psi), ClosedTheta(p, psi), 0.01);
        // The way back from water content must return the suction it came from; the tolerance
        // grows with the interval because the curve is flat at the dry end.
        EXPECT_NEAR(e.SuctionFromTheta(1, theta), psi, 1e-9 * hi);
        const double krel = ClosedKrel(p, lo) + w * (ClosedKrel(p, hi) - ClosedKrel(p, lo));
        EXPECT_NEAR(e.KrelFromTheta(1, theta), krel, 1e-12);
      }
    }
  }
}

TEST(SoilHydraulics, LookupBounds) {
  const VgSet& p = kVgSets[1];
  DiagCapture capture;
  auto t = Read(capture, "1\n" + VgRow(p));
  const soil_table_entry& e = t[1];
  const double ts = p.theta_s, tr = p.theta_r;
  EXPECT_EQ(e.SuctionFromTheta(1, ts), 0.0);
  EXPECT_EQ(e.SuctionFromTheta(1, ts + 0.1), 0.0);
  // The closed curve has no finite suction at theta_r, so the lookup ends at the last table
  // suction, 150, and stays there for drier soil.
  EXPECT_EQ(e.SuctionFromTheta(1, tr), 150.0);
  EXPECT_EQ(e.SuctionFromTheta(1, tr - 0.01), 150.0);
  EXPECT_EQ(e.KrelFromTheta(1, ts), 1.0);
  EXPECT_EQ(e.KrelFromTheta(1, ts + 0.1), 1.0);
  EXPECT_EQ(e.KrelFromTheta(1, tr), 0.0);
  EXPECT_EQ(e.KrelFromTheta(1, tr - 0.01), 0.0);
  EXPECT_EQ(e.ThetaFromSuction(1, 0.0), ts);
  EXPECT_EQ(e.ThetaFromSuction(1, -2.0), ts);
  EXPECT_EQ(e.ThetaFromSuction(1, 150.0), tr);
  EXPECT_EQ(e.ThetaFromSuction(1, 1e6), tr);
  EXPECT_DOUBLE_EQ(e.ThetaFromSuction(1, 3.45), ClosedTheta(p, 3.45));  // field capacity
  // The two intervals narrower than 1 mm are not interpolated.
  EXPECT_EQ(e.ThetaFromSuction(1, 0.0003), ts);
  // Such an interval gives the value of its wet end, and its upper bound still belongs to it:
  // 0.0005 yields theta_s, and 0.001 yields the value at 0.0005.
  EXPECT_EQ(e.ThetaFromSuction(1, 0.0005), ts);
  EXPECT_DOUBLE_EQ(e.ThetaFromSuction(1, 0.0007), ClosedTheta(p, 0.0005));
  EXPECT_DOUBLE_EQ(e.ThetaFromSuction(1, 0.001), ClosedTheta(p, 0.0005));
}

TEST(SoilHydraulics, SameResultsFromParallelAndSerialLoops) {
  DiagCapture capture;
  auto t =
      Read(capture, "3\n" + VgRow(kVgSets[0], 1) + VgRow(kVgSets[1], 2) + VgRow(kVgSets[2], 3));
  const soil_table_entry* table = t.get();
  constexpr int cells = 20000;
  auto lookups = [&](int c, double out[3]) {
    const soil_table_entry& e = table[1 + c % 3];
    const int layer = c % 3;
    // The multipliers scatter neighbouring cells over the range: cell 1 gets theta 0.196 and psi
    // 37.3. Theta runs from 0.03 to 0.45 and psi from -10 to 190, so values beyond both ends of
    // the tables occur as well.
    const double theta = 0.03 + 0.42 * ((c * 7919LL) % cells) / cells;
    const double psi = 200.0 * ((c * 104729LL) % cells) / cells - 10.0;
    out[0] = e.SuctionFromTheta(layer, theta);
    out[1] = e.KrelFromTheta(layer, theta);
    out[2] = e.ThetaFromSuction(layer, psi);
  };
  std::vector<double> serial(3 * cells), parallel(3 * cells);
  for (int c = 0; c < cells; ++c) lookups(c, &serial[3 * c]);
#pragma omp parallel for num_threads(4) schedule(dynamic, 64)
  // An iteration writes just its own three places, so the threads share nothing but the constant
  // table. Exact equality is expected because a lookup must depend on its arguments alone; state
  // kept between calls, such as a remembered interval, could show up here as a difference.
  for (int c = 0; c < cells; ++c) lookups(c, &parallel[3 * c]);
  EXPECT_EQ(serial, parallel);
}

}  // namespace
