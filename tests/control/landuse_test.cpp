/*
 * Checks how land-use tables are read, in the block form with named keys and in the one-line form,
 * and what the accessors return afterwards. Block, the key lists and With compose the text of an
 * entry, and Read passes a whole table to ReadLanduseTable. Dump prints an entry as text, so one
 * string comparison covers its fields, including those the input did not mention. The failure
 * tests leave out or spoil one thing at a time and compare code and message. In the arrays read,
 * slot 0 repeats or wraps the last fixpoint and the real ones start at 1.
 */
#include "control/landuse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/diag_capture.h"
#include "tests/support/text_file.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// A block entry "code name method M { key = value; ... }" over several lines, without
// the key named skip.
std::string Block(int code, const std::string& method, const Keys& keys,
                  const std::string& skip = "") {
  // The name is made from the code, "lu7" for 7, and the opening brace stands on the first line,
  // which is what makes the reader take the entry as a block.
  std::string text =
      std::to_string(code) + " lu" + std::to_string(code) + " method " + method + " {\n";
  // The default skip is empty and matches no key, so the block is complete. The remaining keys
  // keep their order.
  for (const auto& [key, value] : keys)
    if (key != skip) text += "  " + key + " = " + value + ";\n";
  return text + "}\n";
}

// Reads a whole "[landuse_table]" body (row count line first).
std::unique_ptr<landuse_table_entry[]> Read(DiagCapture& capture, const std::string& body,
                                            int table_format = 2) {
  // A fatal error leaves this function by exception, and the local table is lost with it. A test
  // that needs the entries read before the failure has to call ReadLanduseTable with a table of
  // its own.
  TextFile file(body);
  std::unique_ptr<landuse_table_entry[]> table;
  ReadLanduseTable(file.get(), *capture, "defaults", table_format, table);
  return table;
}

template <class T>
std::string List(const std::vector<T>& v) {
  // An empty list prints as "-", so that it differs from a list holding a single 0.
  if (v.empty()) return "-";
  std::string s;
  char buf[32];
  for (const T& x : v) {
    // %g rounds to six significant digits, so a float read from "0.2" prints as 0.2 again and the
    // expected dumps can be written with the numbers of the input. The separator depends on s
    // being empty, which leaves no blank at either end.
    std::snprintf(buf, sizeof buf, "%s%g", s.empty() ? "" : " ", static_cast<double>(x));
    s += buf;
  }
  return s;
}
// Overload for the fields of fixed size; it copies into a vector so that both kinds print alike.
template <class T, std::size_t N>
std::string List(const std::array<T, N>& a) {
  return List(std::vector<T>(a.begin(), a.end()));
}

// Every field that reading sets, one topic per line.
std::string Dump(const landuse_table_entry& e) {
  // Room for the longest formatted group with the short names used here; snprintf would cut a
  // longer text instead of overrunning. The lists are appended separately and are not bound by
  // this size.
  char buf[512];
  std::string s;
  // The order here is fixed by the expected texts below. A field added to a line has to be added
  // to kVariableDayCountDump, PhenologyDump and the dump of the one-line form as well.
  std::snprintf(buf, sizeof buf, "%d %s method %d nf %d\nveg %d %d %d %d tstart %d %d active %d\n",
                e.code, e.name.c_str(), e.method, e.fixpoint_count,
                e.StartVegetationPeriodForBalance, e.StopVegetationPeriodForBalance,
                e.JDVegetationResetForBalance, e.JDVegetationWriteForBalance, e.tstart_offset,
                e.tstart_fixpoint, e.forcing_active ? 1 : 0);
  s += buf;
  // JulDays and its working copy are both printed because reading has to leave them equal.
  s += "JulDays " + List(e.JulDays) + "\nwork " + List(e.JulDays_work) + "\n";
  s += "rsc " + List(e.rsc) + "\nrs_int " + List(e.rs_interception) + "\nrs_evap " +
       List(e.rs_evaporation) + "\n";
  s += "Albedo " + List(e.Albedo) + "\nLAI " + List(e.LAI) + "\nZ0 " + List(e.Z0) + "\nVCF " +
       List(e.VCF) + "\nRootDepth " + List(e.RootDepth) + "\nAltDep " + List(e.AltDep) +
       "\nForcing " + List(e.ForcingThreshold) + "\n";
  // Format and arguments have to be changed together. DP2_T_Bc is printed before DP2_T_Bf although
  // the key list gives them the other way round, so the input 4 and 6 appears as "6 4".
  std::snprintf(buf, sizeof buf,
                "uptake %g %g %g %g\nF* %g reset %d dp1 %d %g max %d\n"
                "dp2 %d %d %g %g %g %g %g %g\ndp4 %d %d %g %g %g %g %g %d %d\n"
                "stress %g cap %g\n",
                e.RootDist, e.HReduDry, e.TReduWet, e.LimitReduWet, e.FStar, e.JDReset_TStart,
                e.DP1_t1_dorm, e.DP1_T_Bf, e.maxStartJDforDP1, e.DP2_t0_dorm, e.DP2_t1_dorm,
                e.DP2_T_Bc, e.DP2_T_Bf, e.DP2_Par_a, e.DP2_Par_b, e.DP2_Offset_1, e.DP2_Offset_2,
                e.DP4_t0_dorm, e.DP4_t1_dorm, e.DP4_T0, e.DP4_T1, e.DP4_Par_a, e.DP4_Par_b,
                e.DP4_T_xylstop, e.DP4_t_xs1, e.DP4_SPSLF, e.StressFactorDynPhen, e.IntercepCap);
  s += buf;
  // The count leaves out slot 0 but the list includes it, so two tillage days print as "2:"
  // followed by three numbers.
  std::snprintf(buf, sizeof buf, "tillage %d: ", e.SoilTillage_count);
  s += buf + List(e.SoilTillage) + "\n";
  std::snprintf(buf, sizeof buf, "SR %d %g %g %g %g\n", e.SR_cultivation, e.SR_CropDistX,
                e.SR_CropDistY, e.SR_K_ST, e.SR_C_WR);
  s += buf;
  s += "rough " + List(e.SR_rough_coeff1) + " / " + List(e.SR_rough_coeff2) + "\nstem " +
       List(e.SR_StemDiameter) + "\nresid " + List(e.SR_ResidCovrg) + "\n";
  return s;
}

// -- fixtures, one per method --

const Keys kVariableDayCount = {
    {"RootDist", "1.5"},
    {"TReduWet", "0.9"},
    {"LimitReduWet", "0.2"},
    {"HReduDry", "3.45"},
    {"StartVegetationPeriodForBalance", "2"},
    {"StopVegetationPeriodForBalance", "4"},
    {"JDVegetationResetForBalance", "10"},
    {"JDVegetationWriteForBalance", "300"},
    {"IntercepCap", "0.35"},
    {"StressFactorDynPhen", "0.5"},
    {"JulDays", "90 120 200 280"},
    {"Albedo", "0.2 0.21 0.22 0.23"},
    {"rsc", "80 70 60 90"},
    {"LAI", "1 2 3 4"},
    {"Z0", "0.01 0.02 0.03 0.04"},
    {"VCF", "0.5 0.6 0.7 0.8"},
    {"RootDepth", "0.2 0.3 0.4 0.5"},
    {"AltDep", "0.025 0.025 -0.025 -0.025"},
    {"rs_interception", "21 22 23 24"},
    {"rs_evaporation", "150 160 170 180"},
    {"SoilTillage", "120 300"},
    {"SR_cultivation", "nonconserving"},
    {"SR_CropDistX", "0.5"},
    {"SR_CropDistY", "0.6"},
    {"SR_K_ST", "11"},
    {"SR_C_WR", "1.7"},
    {"SR_rough_coeff1", "0.1 0.2 0.3"},
    {"SR_rough_coeff2", "0.4 0.5 0.6"},
    {"SR_StemDiameter", "0.02 0.03 0.04 0.05"},
    {"SR_ResidCovrg", "0.1 0.2 0.3 0.4"},
    // A phenology key is not read by this method.
    {"F*", "250"},
};
// Slot 0 of each value list repeats the value of the last fixpoint, for example LAI 4 before 1 2 3
// 4, because the interval across the year end starts there. The day lists have the last day minus
// 366 in that slot. The phenology parameters stay 0, F* included, although the input gives it as
// 250.
const char kVariableDayCountDump[] =
    "1 lu1 method 2 nf 4\n"
    "veg 2 4 10 300 tstart -1 0 active 0\n"
    "JulDays -86 90 120 200 280\n"  // [0] = 280 - 366
    "work -86 90 120 200 280\n"
    "rsc 90 80 70 60 90\n"
    "rs_int 24 21 22 23 24\n"
    "rs_evap 180 150 160 170 180\n"
    "Albedo 0.23 0.2 0.21 0.22 0.23\n"
    "LAI 4 1 2 3 4\n"
    "Z0 0.04 0.01 0.02 0.03 0.04\n"
    "VCF 0.8 0.5 0.6 0.7 0.8\n"
    "RootDepth 0.5 0.2 0.3 0.4 0.5\n"
    "AltDep -0.025 0.025 0.025 -0.025 -0.025\n"
    "Forcing -\n"
    "uptake 1.5 3.45 0.9 0.2\n"
    "F* 0 reset 0 dp1 0 0 max 0\n"
    "dp2 0 0 0 0 0 0 0 0\n"
    "dp4 0 0 0 0 0 0 0 0 0\n"
    "stress 0.5 cap 0.35\n"
    "tillage 2: -66 120 300\n"  // 300 - 366
    "SR 2 0.5 0.6 11 1.7\n"
    "rough 0.3 0.1 0.2 0.3 / 0.6 0.4 0.5 0.6\n"
    "stem 0.05 0.02 0.03 0.04 0.05\n"
    "resid 0.4 0.1 0.2 0.3 0.4\n";

// The keys every method needs, over five fixpoints whose third day is negative.
Keys PhenologyBase() {
  // The value lists must be as long as JulDays, here five. Optional keys are left out, so an entry
  // made from this list shows what the reader fills in. VariableDayCount accepts the list too, and
  // the tests of cultivation words and table layout use it that way.
  return {{"RootDist", "2"},
          {"TReduWet", "0.95"},
          {"HReduDry", "4"},
          {"JulDays", "1 100 -1 20 366"},
          {"Albedo", "0.1 0.2 0.3 0.4 0.5"},
          {"rsc", "10 20 30 40 50"},
          {"LAI", "1 2 3 4 5"},
          {"Z0", "0.1 0.2 0.3 0.4 0.5"},
          {"VCF", "0.1 0.2 0.3 0.4 0.5"},
          {"RootDepth", "0.1 0.2 0.3 0.4 0.5"},
          {"AltDep", "0 0 0 0 0"}};
}
// Appends without looking for duplicates: a key that is already in the list would stand in the
// block twice. To change a value, tests therefore edit the pair in their own copy of the list.
Keys With(Keys keys, const Keys& more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}
// These four keys are required by DynamicPhenology_1 to 4 alike, so the lists below are built on
// them.
const Keys kDp1Keys = {{"DP1_t1_dorm", "32"},
                       {"DP1_T_Bf", "5.5"},
                       {"JDReset_TStart", "300"},
                       {"maxStartJDforDP1", "160"}};
// The lists depend on one another and are initialised from top to bottom within this file;
// kDynamicPhenology1 has to stay above the lists for methods 2 and 4.
const Keys kDynamicPhenology1 = With(With(PhenologyBase(), {{"F*", "250"}}), kDp1Keys);
// The two offsets are missing here because they are optional; the dump test and the test of the
// default messages rely on that.
const Keys kDynamicPhenology2 = With(kDynamicPhenology1, {{"DP2_t0_dorm", "280"},
                                                          {"DP2_t1_dorm", "30"},
                                                          {"DP2_T_Bf", "4"},
                                                          {"DP2_T_Bc", "6"},
                                                          {"DP2_Par_a", "800"},
                                                          {"DP2_Par_b", "-0.02"}});
// Built from the base and not from kDynamicPhenology1, since this method needs no "F*". The
// thresholds belong to fixpoints 2 and 4; -1 marks the ones without a forcing level.
const Keys kDynamicPhenology3 =
    With(With(PhenologyBase(), kDp1Keys), {{"ForcingThreshold", "-1 100 -1 200 -1"}});
const Keys kDynamicPhenology4 = With(kDynamicPhenology1, {{"DP4_t0_dorm", "270"},
                                                          {"DP4_t1_dorm", "31"},
                                                          {"DP4_T0", "5"},
                                                          {"DP4_T1", "3"},
                                                          {"DP4_Par_a", "100"},
                                                          {"DP4_Par_b", "-10"},
                                                          {"DP4_T_xylstop", "7"},
                                                          {"DP4_t_xs1", "220"},
                                                          {"DP4_SPSLF", "4"}});

// The lines shared by the dumps of the phenology fixtures, given the method, the
// TStart fixpoint and the phenology lines.
std::string PhenologyDump(int method, int tstart_fixpoint, const std::string& forcing,
                          const std::string& phenology) {
  // Everything written out here follows from PhenologyBase or from defaults: interception
  // resistance 20, evaporation resistance 200, intercept cap -1 and the surface-routing values.
  // The default lists also have six slots, five fixpoints and slot 0. The tillage list without
  // days holds -9999 in its slot 0.
  return "2 lu2 method " + std::to_string(method) + " nf 5\n" + "veg 0 0 -1 -1 tstart -1 " +
         std::to_string(tstart_fixpoint) + " active 0\n" +
         "JulDays 0 1 100 -1 20 366\n"  // 366 - 366
         "work 0 1 100 -1 20 366\n"
         "rsc 50 10 20 30 40 50\n"
         "rs_int 20 20 20 20 20 20\n"
         "rs_evap 200 200 200 200 200 200\n"
         "Albedo 0.5 0.1 0.2 0.3 0.4 0.5\n"
         "LAI 5 1 2 3 4 5\n"
         "Z0 0.5 0.1 0.2 0.3 0.4 0.5\n"
         "VCF 0.5 0.1 0.2 0.3 0.4 0.5\n"
         "RootDepth 0.5 0.1 0.2 0.3 0.4 0.5\n"
         "AltDep 0 0 0 0 0 0\n"
         "Forcing " +
         forcing +
         "\n"
         "uptake 2 4 0.95 0\n" +
         phenology +
         "stress 0 cap -1\n"
         "tillage 0: -9999\n"
         "SR 3 0.3 0.3 10 1.5\n"
         "rough 0 0.0198 0.712 0.142 / 0 0.0198 0.712 0.142\n"
         "stem 0.01 0.01 0.01 0.01 0.01 0.01\n"
         "resid 0.01 0.01 0.01 0.01 0.01 0.01\n";
}

struct FormCase {
  const char* name;
  std::string method;
  Keys keys;
  std::string expect;
};

TEST(LanduseBlockForm, FieldDumpPerMethod) {
  // Parameters that belong to another method must stay 0 after reading, so these lines turn up in
  // the dumps of the methods that do not use them.
  const std::string no_dp2 = "dp2 0 0 0 0 0 0 0 0\n", no_dp4 = "dp4 0 0 0 0 0 0 0 0 0\n";
  // The method numbers expected in the dumps are one or two off the names: VariableDayCount is 2,
  // and DynamicPhenology_1 to 4 are 3 to 6, because the one-line form takes 1.
  const FormCase cases[] = {
      {"VariableDayCount, every optional key given", "VariableDayCount", kVariableDayCount,
       kVariableDayCountDump},
      // TStart: the first negative day among fixpoints 1..n_f - 1 is the third.
      {"DynamicPhenology_1", "DynamicPhenology_1", kDynamicPhenology1,
       PhenologyDump(3, 3, "-", "F* 250 reset 300 dp1 32 5.5 max 160\n" + no_dp2 + no_dp4)},
      // Offsets absent: -3.4 and 12.
      {"DynamicPhenology_2", "DynamicPhenology_2", kDynamicPhenology2,
       PhenologyDump(4, 3, "-",
                     "F* 250 reset 300 dp1 32 5.5 max 160\n"
                     "dp2 280 30 6 4 800 -0.02 -3.4 12\n" +
                         no_dp4)},
      // No "F*" and no TStart fixpoint.
      {"DynamicPhenology_3", "DynamicPhenology_3", kDynamicPhenology3,
       PhenologyDump(5, 0, "-1 -1 100 -1 200 -1",
                     "F* 0 reset 300 dp1 32 5.5 max 160\n" + no_dp2 + no_dp4)},
      {"DynamicPhenology_4", "DynamicPhenology_4", kDynamicPhenology4,
       PhenologyDump(
           6, 3, "-",
           "F* 250 reset 300 dp1 32 5.5 max 160\n" + no_dp2 + "dp4 270 31 5 3 100 -10 7 220 4\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    // The expected texts contain code and name: kVariableDayCountDump begins with "1 lu1",
    // PhenologyDump with "2 lu2". Block derives both from this number.
    const int code = c.method == "VariableDayCount" ? 1 : 2;
    auto table = Read(capture, "1 land use\n" + Block(code, c.method, c.keys));
    EXPECT_EQ(Dump(table[1]), c.expect);
  }
}

// The offsets are the two phenology keys that may be left out. Reading goes on with -3.4 and 12
// but says so on the console, so that a forgotten key does not pass unnoticed.
TEST(LanduseBlockForm, MissingOffsetsOfDynamicPhenology2AreReported) {
  DiagCapture capture;
  // The table is dropped at once; this part of the test needs nothing but the console text.
  Read(capture, "1\n" + Block(2, "DynamicPhenology_2", kDynamicPhenology2));
  const std::string said = capture.ConsoleText();
  EXPECT_NE(said.find("parameter \"DP2_Offset_1\" not found for land use 2; Using default of -3.4"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("parameter \"DP2_Offset_2\" not found for land use 2; Using default of 12"),
            std::string::npos);
  // Given offsets are taken as they are, without a note.
  DiagCapture given;
  auto t = Read(given, "1\n" + Block(2, "DynamicPhenology_2",
                                     With(kDynamicPhenology2,
                                          {{"DP2_Offset_1", "-2"}, {"DP2_Offset_2", "10"}})));
  EXPECT_FLOAT_EQ(t[1].DP2_Offset_1, -2.0f);
  EXPECT_FLOAT_EQ(t[1].DP2_Offset_2, 10.0f);
  // The search for the bare prefix covers both offsets, in whatever wording a note might come.
  EXPECT_EQ(given.ConsoleText().find("DP2_Offset"), std::string::npos);
}

// Removing a key the method needs fails the entry with 29: a phenology key first names
// itself, every key ends in the entry's "couldn't be read" message.
TEST(LanduseBlockForm, EveryRequiredKeyMissingFailsWithItsMessage) {
  // A missing key from this list is not announced by a "parameter ... not found" message of its
  // own. It is named in the row's message, after the quoted block.
  const std::vector<std::string> generic = {"RootDist", "TReduWet",  "HReduDry", "JulDays",
                                            "Albedo",   "rsc",       "LAI",      "Z0",
                                            "VCF",      "RootDepth", "AltDep"};
  // ForcingThreshold is needed by DynamicPhenology_3 alone and is reported like the general keys,
  // not like the other phenology keys.
  std::vector<std::string> with_forcing = generic;
  with_forcing.push_back("ForcingThreshold");
  const struct {
    const char* method;
    // Pointers to the complete lists above; the test leaves out one key at a time through Block's
    // skip argument and does not change the lists.
    const Keys* keys;
    std::vector<std::string> named;  // keys with their own message
    std::vector<std::string> unnamed;
  } methods[] = {
      {"VariableDayCount", &kVariableDayCount, {}, generic},
      {"DynamicPhenology_1",
       &kDynamicPhenology1,
       {"F*", "DP1_t1_dorm", "DP1_T_Bf", "JDReset_TStart", "maxStartJDforDP1"},
       generic},
      {"DynamicPhenology_2",
       &kDynamicPhenology2,
       {"F*", "DP1_t1_dorm", "DP1_T_Bf", "JDReset_TStart", "maxStartJDforDP1", "DP2_t0_dorm",
        "DP2_t1_dorm", "DP2_T_Bf", "DP2_T_Bc", "DP2_Par_a", "DP2_Par_b"},
       generic},
      {"DynamicPhenology_3",
       &kDynamicPhenology3,
       {"DP1_t1_dorm", "DP1_T_Bf", "JDReset_TStart", "maxStartJDforDP1"},
       with_forcing},
      {"DynamicPhenology_4",
       &kDynamicPhenology4,
       {"F*", "DP1_t1_dorm", "DP1_T_Bf", "JDReset_TStart", "maxStartJDforDP1", "DP4_t0_dorm",
        "DP4_t1_dorm", "DP4_T0", "DP4_T1", "DP4_Par_a", "DP4_Par_b", "DP4_T_xylstop", "DP4_t_xs1",
        "DP4_SPSLF"},
       generic},
  };
  // Each round removes one key from an otherwise complete entry, so the failure can have no other
  // cause. Code 7 is neither the row count nor the entry's index, both of which are 1, so the 7 in
  // the messages must come from the text.
  for (const auto& m : methods) {
    for (const auto& key : m.named) {
      SCOPED_TRACE(std::string(m.method) + " without " + key);
      DiagCapture capture;
      ExpectFatal(landuse_err::entry, "parameter \"" + key + "\" not found for land use 7",
                  [&] { Read(capture, "1\n" + Block(7, m.method, *m.keys, key)); });
      // The key's own message does not replace the general one; both must be on the console.
      EXPECT_NE(capture.ConsoleText().find("landuse table code 7: some values couldn't be read\n{"),
                std::string::npos);
    }
    for (const auto& key : m.unnamed) {
      SCOPED_TRACE(std::string(m.method) + " without " + key);
      DiagCapture capture;
      ExpectFatal(landuse_err::entry, "landuse table code 7: some values couldn't be read\n{",
                  [&] { Read(capture, "1\n" + Block(7, m.method, *m.keys, key)); });
      // This and the next check tell the two groups apart: no separate message for the key, but
      // its name behind the closing brace of the quoted text.
      EXPECT_EQ(capture.ConsoleText().find("parameter \"" + key + "\""), std::string::npos);
      // The row's message names the key after the row.
      EXPECT_NE(capture.ConsoleText().find("}\nthe key \"" + key + "\" is missing"),
                std::string::npos)
          << capture.ConsoleText();
    }
  }
}

// One key set to one value. An empty key means that nothing is added to the entry, which leaves
// the default in force.
struct ValueCase {
  const char* name;
  std::string key, value;
  int expect_cultivation;  // 0: entry fails
};

TEST(LanduseBlockForm, CultivationWords) {
  // "nonconserving" contains "conserving", so a plain search has to treat the longer word first,
  // or 2 would come out as 1. The word "other" wins over either, blanks around a word do not
  // matter, and a missing key counts as 3. A text without a known word fails the entry instead of
  // falling back to 3.
  const ValueCase cases[] = {
      {"nonconserving is not taken for conserving", "SR_cultivation", "nonconserving", 2},
      {"conserving", "SR_cultivation", "conserving", 1},
      {"other", "SR_cultivation", " other ", 3},
      {"other wins over a conserving word", "SR_cultivation", "conserving or other", 3},
      {"absent key", "", "", 3},
      {"no valid word", "SR_cultivation", "plough", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    Keys keys = PhenologyBase();
    if (!c.key.empty()) keys.push_back({c.key, c.value});
    const std::string body = "1\n" + Block(4, "VariableDayCount", keys);
    if (c.expect_cultivation == 0) {
      ExpectFatal(landuse_err::entry,
                  "no valid value for parameter \"SR_cultivation\" for land use 4",
                  [&] { Read(capture, body); });
      continue;
    }
    // The temporary table lives to the end of the full expression, long enough because the
    // getter's result is compared within it.
    EXPECT_EQ(Read(capture, body)[1].GetSR_cultivation(), c.expect_cultivation);
  }
}

TEST(LanduseBlockForm, DayListsAndTheirFaults) {
  // The expected lists include slot 0, the last day minus 366: 0 for a last fixpoint on day 366,
  // -66 for tillage on day 300, and -216 when 150 is the only tillage day.
  const struct {
    const char* name;
    std::string julian_days, tillage;
    bool fails;
    std::vector<int> expect_days, expect_tillage;
  } cases[] = {
      {"blank-separated lists", "1 200 366", "120 300", false, {0, 1, 200, 366}, {-66, 120, 300}},
      {"one tillage day", "1 200 366", "150", false, {0, 1, 200, 366}, {-216, 150}},
      // Commas count items but do not separate numbers for the stream.
      {"days separated only by commas", "1,200,366", "", true, {}, {}},
      {"empty day list", " ", "", true, {}, {}},
      {"empty tillage list", "1 200 366", " ", true, {}, {}},
      {"a word among the days", "1 x 366", "", true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    // Each value list has three numbers to go with the three days, so in the failing cases the
    // fault lies in the day lists.
    Keys keys = {{"RootDist", "1"},          {"TReduWet", "1"},   {"HReduDry", "1"},
                 {"JulDays", c.julian_days}, {"Albedo", "1 1 1"}, {"rsc", "1 1 1"},
                 {"LAI", "1 1 1"},           {"Z0", "1 1 1"},     {"VCF", "1 1 1"},
                 {"RootDepth", "1 1 1"},     {"AltDep", "0 0 0"}};
    // An empty string leaves the key out, which is allowed. A single blank writes the key without
    // a value, and that fails the entry.
    if (!c.tillage.empty()) keys.push_back({"SoilTillage", c.tillage});
    const std::string body = "1\n" + Block(1, "VariableDayCount", keys);
    if (c.fails) {
      ExpectFatal(landuse_err::entry, "some values couldn't be read", [&] { Read(capture, body); });
      continue;
    }
    auto t = Read(capture, body);
    EXPECT_EQ(t[1].JulDays, c.expect_days);
    EXPECT_EQ(t[1].fixpoint_count, 3);
    // Start values that no good answer can have, so an output argument left unset would be
    // noticed.
    int count = -1;
    const int* days = nullptr;
    t[1].GetSoilTillage(count, days);
    // An ASSERT because the next line reads through the pointer.
    ASSERT_NE(days, nullptr);
    // The count does not include slot 0, so the array holds count + 1 numbers.
    EXPECT_EQ(std::vector<int>(days, days + count + 1), c.expect_tillage);
  }
}

TEST(LanduseBlockForm, TStartFixpointIsFirstNegativeBeforeTheLast) {
  // The days are counted from 1 and the last one is not considered, so a negative day there gives
  // -1, the same answer as no negative day at all. Of several negative days the first counts.
  const struct {
    const char* name;
    std::string days;
    int expect;
  } cases[] = {
      {"negative third day", "1 100 -1 20 366", 3},
      {"no negative day", "1 100 200 366", -1},
      {"negative only in the last position", "1 100 200 -5", -1},
      {"two negative days: the first", "1 -1 -1 366", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    Keys keys = kDynamicPhenology1;
    std::istringstream words(c.days);
    std::string values;
    // One value per day: the cases have four or five days, and the value lists of the entry must
    // follow that number.
    for (std::string w; words >> w;) values += " 1";
    // Changes the local copy in place. Appending through With would leave the old JulDays in the
    // block next to the new one.
    for (auto& [key, value] : keys) {
      if (key == "JulDays")
        value = c.days;
      else if (key == "Albedo" || key == "rsc" || key == "LAI" || key == "Z0" || key == "VCF" ||
               key == "RootDepth" || key == "AltDep")
        value = values;
    }
    EXPECT_EQ(Read(capture, "1\n" + Block(1, "DynamicPhenology_1", keys))[1].GetTStartFixpoint(),
              c.expect);
  }
}

// For this method the days must begin at 1 and end at 366. Each case breaks one end of 1 100 -1 20
// 366 and leaves the rest as it was, and the message states the day found.
TEST(LanduseBlockForm, DynamicPhenology3NeedsAFullYearOfDays) {
  const struct {
    const char* name;
    std::string days;
    std::string message;
  } cases[] = {
      {"last day 365", "1 100 -1 20 365",
       "Error in Landuse Table (Code: 5): for Method DynamicPhenology_3 the last sample day "
       "(JulDay) must be 366 and not 365"},
      {"first day 2", "2 100 -1 20 366",
       "Error in Landuse Table (Code: 5): for Method DynamicPhenology_3 the first sample day "
       "(JulDay) must be 1 and not 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    Keys keys = kDynamicPhenology3;
    for (auto& [key, value] : keys)
      if (key == "JulDays") value = c.days;
    ExpectFatal(landuse_err::entry, c.message,
                [&] { Read(capture, "1\n" + Block(5, "DynamicPhenology_3", keys)); });
    // The day message stands before the entry's message.
    const std::string said = capture.ConsoleText();
    // Compares the positions in the console text: the specific reason has to be printed before the
    // general message for the entry.
    EXPECT_LT(said.find(c.message), said.find("landuse table code 5: some values"));
  }
}

TEST(LanduseBlockForm, KeysCountOnlyFromTheBrace) {
  DiagCapture capture;
  // "RootDist" in the head is the entry's name, not the key.
  Keys keys = kVariableDayCount;
  std::string body = "1\n" + Block(3, "VariableDayCount", keys, "RootDist");
  // The head now reads "3 RootDist method VariableDayCount {" while the block has no such key. A
  // search starting at the beginning of the entry would take the name for the key.
  body.replace(body.find("lu3"), 3, "RootDist");
  ExpectFatal(landuse_err::entry, "landuse table code 3: some values couldn't be read",
              [&] { Read(capture, body); });
}

// -- one-line form --

// code, name, albedo, rsc January..December, four days, LAI, Z0, VCF, RootDepth at the
// four fixpoints, root distribution and dry-stress suction.
const char kOneLine[] =
    "3 field 0.18 110 100 90 80 70 60 50 60 70 80 90 105 60 120 200 280 1 2 3 0.5 0.01 0.05 "
    "0.1 0.02 0.2 0.5 0.8 0.3 0.1 0.3 0.6 0.2 1.2 2.5\n";

// The one-line form holds 37 values: code, name, one albedo, 12 monthly resistances, four days,
// four curves of four values and the two uptake values. What the line does not contain must come
// out as in a block without the optional keys, or with the constructor's values.
TEST(LanduseOneLineForm, FieldDumpWithBlockDefaults) {
  DiagCapture capture;
  auto t = Read(capture, std::string("1\n") + kOneLine);
  // The monthly lists have 14 slots, with December 105 repeated in front and January 110 at the
  // end, so that interpolation finds a neighbour on both sides of the year. The evaporation
  // resistance is a copy of the canopy resistance, and the single albedo fills each fixpoint.
  // AltDep gets 0.025 for the first two fixpoints and -0.025 for the last two.
  EXPECT_EQ(Dump(t[1]),
            "3 field method 1 nf 4\n"
            "veg 0 1000 1 0 tstart 0 0 active 0\n"  // constructor values
            "JulDays -86 60 120 200 280\n"
            "work -86 60 120 200 280\n"
            // [0] December, [13] January
            "rsc 105 110 100 90 80 70 60 50 60 70 80 90 105 110\n"
            "rs_int 20 20 20 20 20 20 20 20 20 20 20 20 20 20\n"
            "rs_evap 105 110 100 90 80 70 60 50 60 70 80 90 105 110\n"
            "Albedo 0.18 0.18 0.18 0.18 0.18\n"
            "LAI 0.5 1 2 3 0.5\n"
            "Z0 0.02 0.01 0.05 0.1 0.02\n"
            "VCF 0.3 0.2 0.5 0.8 0.3\n"
            "RootDepth 0.2 0.1 0.3 0.6 0.2\n"
            "AltDep -0.025 0.025 0.025 -0.025 -0.025\n"
            "Forcing -\n"
            "uptake 1.2 2.5 0.95 0\n"
            "F* 0 reset 0 dp1 0 0 max 0\n"
            "dp2 0 0 0 0 0 0 0 0\n"
            "dp4 0 0 0 0 0 0 0 0 0\n"
            "stress 0 cap -1\n"
            "tillage 0: -9999\n"
            "SR 3 0.3 0.3 10 1.5\n"
            "rough 0 0.0198 0.712 0.142 / 0 0.0198 0.712 0.142\n"
            "stem 0.01 0.01 0.01 0.01 0.01\n"
            "resid 0.01 0.01 0.01 0.01 0.01\n");
  // The surface-routing accessors find the defaults.
  float c1 = 0, c2 = 0, c3 = 0;
  // The getter hands out coefficients 1 to 3 and leaves out slot 0, so the second one is 0.712.
  t[1].GetSR_rough_coeff2(c1, c2, c3);
  EXPECT_FLOAT_EQ(c2, 0.712f);
}

TEST(LanduseOneLineForm, TableFormat1ReadsNoUptakeValues) {
  DiagCapture capture;
  std::string line = kOneLine;
  // Cuts the two uptake values and the line end with them, which is why the newline is added again
  // below. In format 1 the line ends with the root depths, 35 values, and both uptake fields keep
  // 0.
  line.erase(line.find(" 1.2 2.5"));
  auto t = Read(capture, "1\n" + line + "\n", 1);
  EXPECT_FLOAT_EQ(t[1].RootDist, 0.0f);
  EXPECT_FLOAT_EQ(t[1].HReduDry, 0.0f);
  EXPECT_FLOAT_EQ(t[1].RootDepth[4], 0.2f);
}

TEST(LanduseOneLineForm, UnreadableLinesFail) {
  // The values are numbered from the code as 1, so the missing seventh is the resistance of April:
  // code, name, albedo, then January to March. On the blank line no code can be read, and the
  // message falls back on the entry's index, 2. Without a brace, "method" is taken for the third
  // value, the albedo.
  const struct {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      // The preset code is the entry's index.
      {"blank line", "2\n" + std::string(kOneLine) + "\n",
       "landuse table code 2: some values couldn't be read\n\nvalue 1 (code) is missing"},
      {"word where the albedo stands", "1\n4 meadow method VariableDayCount\n",
       "landuse table code 4: some values couldn't be read\n4 meadow method VariableDayCount\n"
       "value 3 (albedo) is missing or no number; the one-line form holds 37 values"},
      {"line ends among the canopy resistances", "1\n3 field 0.18 1 2 3\n",
       "landuse table code 3: some values couldn't be read\n3 field 0.18 1 2 3\nvalue 7 (canopy "
       "resistance of month 4) is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    ExpectFatal(landuse_err::entry, c.message, [&] { Read(capture, c.body); });
  }
}

// -- table --

TEST(LanduseTable, EntryLinesAndBraces) {
  const std::string one_line = kOneLine;
  const Keys keys = PhenologyBase();
  // Four layouts are prepared: keys beginning on the line of the brace, text behind the closing
  // brace, a block on a single line, and the plain one-line form.
  std::string brace_first_line = Block(6, "VariableDayCount", keys);
  brace_first_line.replace(brace_first_line.find("{\n"), 2, "{ ");
  std::string closed_with_text = Block(7, "VariableDayCount", keys);
  // Searches from the end, so the brace that closes the block is the one replaced.
  closed_with_text.replace(closed_with_text.rfind("}\n"), 2, "} IntercepCap = 0.7;\n");
  // Everything on the first line, closing brace included.
  std::string single = Block(8, "VariableDayCount", keys);
  // Turns the line ends into blanks, from the front, until the first one found is the final
  // character. The text must end with a newline, as Block's does; otherwise find would end at npos
  // and the loop would write out of range.
  for (std::size_t p; (p = single.find('\n')) != single.size() - 1;) single[p] = ' ';

  DiagCapture capture;
  // The four entries follow one another without separators. A correct code in the next entry shows
  // that the reader stopped exactly at the end of the one before.
  auto t = Read(capture, "4 land uses\n" + brace_first_line + closed_with_text + single + one_line);
  EXPECT_EQ(t[0].GetCode(), 4);
  EXPECT_EQ(t[1].GetCode(), 6);
  EXPECT_EQ(t[2].GetCode(), 7);
  // Text after the "}" belongs to the entry it closes.
  EXPECT_FLOAT_EQ(t[2].GetIntercepCap(), 0.7f);
  EXPECT_EQ(t[3].GetCode(), 8);
  EXPECT_EQ(t[3].GetMethod(), landuse_method::variable_day_count);
  EXPECT_EQ(t[4].GetCode(), 3);
  EXPECT_EQ(t[4].GetMethod(), landuse_method::one_line);

  // A "{" only on the second line opens no block: the first line is a one-line entry.
  std::string late_brace = Block(9, "VariableDayCount", keys);
  // Moves the brace to the second line. The reader decides the form by the first line, so the
  // entry is read as one-line form and the message quotes that line alone.
  late_brace.replace(late_brace.find(" {\n"), 3, "\n{\n");
  DiagCapture late;
  ExpectFatal(landuse_err::entry,
              "landuse table code 9: some values couldn't be read\n9 lu9 method VariableDayCount\n",
              [&] { Read(late, "1\n" + late_brace); });
}

TEST(LanduseTable, TableWideVegetationDays) {
  // A null pointer leaves the key out, and the entry then has -1 for that day, which does not
  // count as positive.
  const auto with_days = [](int code, const char* reset, const char* write) {
    Keys keys = PhenologyBase();
    if (reset) keys.push_back({"JDVegetationResetForBalance", reset});
    if (write) keys.push_back({"JDVegetationWriteForBalance", write});
    return Block(code, "VariableDayCount", keys);
  };
  // Entry 0 holds the days for the whole table. Reset and write are found independently: in the
  // first case the reset day 200 comes from entry 2 and the write day 250 from entry 3. If no
  // entry has a positive day, or there are no entries, the days are 1 and 365.
  const struct {
    const char* name;
    std::string body;
    int reset, write;
  } cases[] = {
      {"first positive day of the entries",
       "3\n" + with_days(1, nullptr, "0") + with_days(2, "200", nullptr) +
           with_days(3, "150", "250"),
       200, 250},
      {"no positive day", "2\n" + with_days(1, nullptr, nullptr) + with_days(2, "0", "-5"), 1, 365},
      // A one-line entry keeps its constructor days (reset 1, write 0).
      {"one-line entry first", "2\n" + std::string(kOneLine) + with_days(2, "200", "300"), 1, 300},
      {"no land uses", "0\n", 1, 365},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    auto t = Read(capture, c.body);
    EXPECT_EQ(t[0].GetJDVegetationResetForBalance(), c.reset);
    EXPECT_EQ(t[0].GetJDVegetationWriteForBalance(), c.write);
  }
}

TEST(LanduseTable, FailingEntryKeepsTheEntriesReadSoFar) {
  DiagCapture capture;
  // The second of three rows is a lone "x", so the reading stops between two good rows. No code
  // can be read there, and the message uses the index 2.
  TextFile file("3\n" + std::string(kOneLine) + "x\n" + kOneLine);
  std::unique_ptr<landuse_table_entry[]> table;
  ExpectFatal(landuse_err::entry, "landuse table code 2: some values",
              [&] { ReadLanduseTable(file.get(), *capture, "defaults", 2, table); });
  // The table belongs to the test and is filled through the reference, so it is still there after
  // the exception.
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0].code, 3);
  // Row count, land-use code and preset index all happen to be 3 in this test. The name below
  // shows that entry 1 was really read, and method 0 shows that entry 3 was not.
  EXPECT_EQ(table[1].code, 3);
  EXPECT_EQ(table[1].name, "field");
  EXPECT_EQ(table[3].code, 3);  // preset index
  EXPECT_EQ(table[3].method, 0);
}

TEST(LanduseTable, FileEndsTooEarly) {
  const struct {
    const char* name;
    std::string body;
    // A count that is no number at all fails with 17; a count that is negative or does not fit the
    // file fails with the entry code. The count of two billion is measured against the rest of the
    // file, so it can be refused without trying to read that many entries.
    int code;
    std::string message;
  } cases[] = {
      {"fewer entries than the count", "2\n" + std::string(kOneLine), landuse_err::entry,
       "the control file ends before land use 2 of 2"},
      {"no closing brace", "1\n5 lu method VariableDayCount {\nRootDist = 1;\n", landuse_err::entry,
       "landuse table code 5: the control file ends before the \"}\""},
      {"negative count", "-1\n", landuse_err::entry, "row count -1"},
      {"count beyond the file", "2000000000\n" + std::string(kOneLine), landuse_err::entry,
       "row count 2000000000 of [landuse_table] (defaults) is more than the rest"},
      {"no count", "many\n", 17, "[landuse_table]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    ExpectFatal(c.code, c.message, [&] { Read(capture, c.body); });
  }
}

// -- entry and accessors --

TEST(LanduseEntry, ConstructorValuesAndIndexGetters) {
  // A fresh entry has no fixpoints yet: the pointer getter returns null and the day getter -1, so
  // both can be called before anything is read. The reset day 1 and write day 0 are the values
  // that a one-line entry keeps after reading.
  const landuse_table_entry fresh(42);
  EXPECT_EQ(fresh.GetCode(), 42);
  EXPECT_EQ(fresh.GetStopVegetationPeriodForBalance(), 1000);
  EXPECT_EQ(fresh.GetJDVegetationResetForBalance(), 1);
  EXPECT_EQ(fresh.GetJDVegetationWriteForBalance(), 0);
  EXPECT_FLOAT_EQ(fresh.GetIntercepCap(), -1.0f);
  EXPECT_EQ(fresh.GetJulDays(), nullptr);
  EXPECT_EQ(fresh.GetJulDay(0), -1);

  DiagCapture capture;
  auto t = Read(capture, "2\n" + Block(1, "VariableDayCount", kVariableDayCount) +
                             Block(2, "DynamicPhenology_3", kDynamicPhenology3));
  const landuse_table_entry& vdc = t[1];
  const landuse_table_entry& dp3 = t[2];
  // The getters check their index and answer with a neutral value outside the range: -1 for days
  // and thresholds, 0 for the altitude dependence. For days that -1 is ambiguous, since an open
  // fixpoint is stored as -1 too. Index 0 is inside the range and gives the wrap-around slot.
  const struct {
    const char* name;
    float got, expect;
  } cases[] = {
      {"day of fixpoint 0 wraps", static_cast<float>(vdc.GetJulDay(0)), -86},
      {"last day", static_cast<float>(vdc.GetJulDay(4)), 280},
      {"day past the last fixpoint", static_cast<float>(vdc.GetJulDay(5)), -1},
      {"day below 0", static_cast<float>(vdc.GetJulDay(-1)), -1},
      {"altitude dependence", vdc.GetAltDep(3), -0.025f},
      {"altitude dependence out of range", vdc.GetAltDep(5), 0},
      {"forcing threshold of another method", vdc.GetForcingThreshold(1), -1},
      {"forcing threshold", dp3.GetForcingThreshold(4), 200},
      {"forcing threshold wraps", dp3.GetForcingThreshold(0), -1},
      {"forcing threshold out of range", dp3.GetForcingThreshold(6), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(c.got, c.expect);
  }
}

TEST(LanduseEntry, InterpolateFixpoints) {
  // The value is y0 + (y1 - y0) * (x - x0) / (x1 - x0). Equal days would divide by zero, so y0 is
  // returned whatever x is. Beyond the second day the line simply goes on: 2 + 4 * 150 / 100 = 8.
  // In the wrap interval, day -16 lies 50 of 166 days after -66, which weights the later value 1
  // with 50 and the earlier value 3 with 116.
  const struct {
    const char* name;
    double x0, y0, x1, y1, x;
    float expect;
  } cases[] = {
      {"equal days give the first value", 100, 2, 100, 8, 500, 2},
      {"quarter of the way", 100, 2, 200, 6, 125, 3},  // 2 + 4 * 25/100
      {"extrapolates beyond the second day", 100, 2, 200, 6, 250, 8},
      // The year-wrap interval of the seasonal lookup: day 350 at -16 between -66 and 100.
      {"wrap interval", -66, 3, 100, 1, -16, static_cast<float>(1.0 * 50 / 166 + 3.0 * 116 / 166)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(InterpolateFixpoints(c.x0, c.y0, c.x1, c.y1, c.x), c.expect);
  }
}

}  // namespace
