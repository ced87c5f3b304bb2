/*
 * Checks a single reservoir without the routing network around it: reading its description and its
 * abstraction rule, the water and tracer balance of a time step, and the buffered output table.
 * The fixture configures an SP_class, passes it the element text and, when given, the rule
 * section, and then advances it with Step. The volume and tracer concentrations carry over from
 * step to step, so later expectations build on earlier ones. Output rows collect in memory until
 * the buffer is full or a flush is asked for.
 */
#include "routing/abfluss_reservoir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"

namespace {

// Reservoirs of subbasin 1 (zone 1), output tables in a directory of their own.
class Reservoir : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  // Ends with a slash because the file name of the description is appended to it directly.
  std::string out = dir.Dir().string() + "/";
  // Index 0 is a filler, so that tracer n sits at index n; index 0 of the flow rows and of the
  // inflow stands for the water.
  std::vector<routing_tracer_record> tracers = std::vector<routing_tracer_record>(1);
  std::vector<int> zone_index = {0, 1};
  slot_rows flow = slot_rows(1, std::vector<float>(2, 0.0f));

  // Has to be called before Make, which passes on the number of tracers. The flow rows grow along
  // with the records, as each tracer needs a row of its own with one entry per zone.
  void AddTracer(const std::string& name) {
    tracers.emplace_back();
    tracers.back().name = name;
    flow.emplace_back(2, 0.0f);
  }
  // Element text after "SP", with a rule section when given.
  SP_class Make(const std::string& text, const std::string& rules = "") {
    reservoir_setup s;
    s.diag = capture.Diag();
    s.tracers = &tracers;
    s.tracer_count = static_cast<int>(tracers.size()) - 1;
    s.subbasin_code = 1;
    s.zone_index = zone_index.data();
    s.output_dir = out.c_str();
    SP_class sp;
    sp.Configure(s);
    // atoi skips the leading blank and stops at the first character that is no digit, so " 3
    // (file" gives code 3.
    sp.ParseDescription(nullptr, std::atoi(text.c_str()), text);
    if (!rules.empty()) {
      TextFile control(rules);
      sp.ReadRules(control.get());
    }
    return sp;
  }
  // One step of dt minutes with inflow [m3/s] on 1 March 2001, 1 h.
  void Step(SP_class& sp, double inflow, float dt = 60, double irrigation = 0,
            double abstraction = 0) {
    std::vector<float> in(tracers.size(), 0.0f);
    in[0] = static_cast<float>(inflow);
    sp.WaterBalance(dt, flow, in, 2001, 3, 1, 1, irrigation, abstraction);
  }
};

TEST_F(Reservoir, Description) {
  AddTracer("chl");
  {
    SP_class sp = Make(" 3 (file = res3.txt V0 = 2.5e6 C0 = 0.0 dTmin = 300)");
    EXPECT_EQ(sp.code, 3);
    EXPECT_EQ(sp.output_file, out + "res3.txt");
    EXPECT_EQ(sp.element_state[0], 2.5e6);
    EXPECT_EQ(sp.element_state[1], 0.0);
    EXPECT_EQ(sp.dTmin, 300);
  }
  // dTmin counts only when it comes after C0. Here it stands before it, so 300 is passed over and
  // 60 s applies.
  EXPECT_EQ(Make(" 3 file = r.txt, V0 = 1, dTmin = 300, C0 = 0.5").dTmin, 60);
  {
    SCOPED_TRACE("fewer concentrations than tracers: 0 and a warning");
    AddTracer("nit");
    const SP_class sp = Make(" 4 file = r.txt V0 = 1 C0 = 0.5, dTmin = 120");
    EXPECT_EQ(sp.element_state[1], 0.5);
    EXPECT_EQ(sp.element_state[2], 0.0);
    EXPECT_EQ(sp.dTmin, 120);
    EXPECT_NE(capture.ConsoleText().find("for reservoir 4: \"C0 =\" gives 1 of 2 tracer"),
              std::string::npos);
    // Three concentrations for two tracers: the first two are used and the 7 is left over.
    EXPECT_EQ(Make(" 4 file = r.txt V0 = 1 C0 = 0.5 2.0 7").element_state[2], 2.0);
  }
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {" 3 V0 = 1 C0 = 0", "for reservoir 3: no \"file =\" found!"},
      {" 3 file = r.txt C0 = 0", "for reservoir 3: no \"V0 =\" found!"},
      {" 3 file = r.txt V0 = 1", "for reservoir 3: no \"C0 =\" found!"},
      {" 3 file r.txt", "for reservoir 3: no \"=\" after \"file\""},
      {" 3 file = r.txt V0 = x C0 = 0", "the value of \"V0\" is not a number"},
      {" 3 file = r.txt V0 = 1 C0 = 0 dTmin 300", "no \"=\" after \"dTmin\""},
      {" 3 file = r.txt V0 = 1 C0 = 0 dTmin = 0", "\"dTmin\" is 0 s; it must be above 0"},
      {" 3 file = r.txt V0 = 1 C0 = 0 dTmin = -60", "\"dTmin\" is -60 s"},
  };
  // Each text breaks the description in one place, and all of them must end in error 35.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    ExpectFatal(35, b.message, [&] { Make(b.text); });
  }
}

TEST_F(Reservoir, RuleSections) {
  const std::string sp = " 3 file = r.txt V0 = 0 C0 = 0";
  {
    // The first line gives the number of table lines and the last day of each column; each table
    // line gives a volume and one release per column. Limits are inclusive: 31 March is day 90 in
    // 2001 and falls in column 1, but it is day 91 in the leap year 2000 and falls in column 2.
    // The date 0, 0, 0 gives column 1.
    SP_class r = Make(sp,
                      "[other]\n[abstraction_rule_reservoir_3]\n2 90 273 366\n0 0 0 0\n"
                      "1000 1 2 3\n");
    EXPECT_EQ(r.rules.columns, 3);
    EXPECT_EQ(r.table_top, 1000);
    const struct {
      long year, month, day;
      int column;
    } days[] = {{2001, 3, 1, 1}, {2000, 3, 1, 1},   {2001, 3, 31, 1},  {2000, 3, 31, 2},
                {2001, 4, 1, 2}, {2001, 12, 31, 3}, {2000, 12, 31, 3}, {0, 0, 0, 1}};
    for (const auto& d : days) EXPECT_EQ(r.rules.Column(d.year, d.month, d.day), d.column);
    // Beyond the last limit: the last column.
    SP_class s = Make(sp, "[abstraction_rule_reservoir_3]\n2 90 200\n0 0 0\n1000 1 2\n");
    EXPECT_EQ(s.rules.Column(2001, 12, 31), 2);
  }
  {
    SCOPED_TRACE("a short section repeats its last line");
    SP_class r = Make(sp, "[abstraction_rule_reservoir_3]\n3\n0 0\n500 5\n[next]\n9 9\n");
    EXPECT_EQ(r.rules.x[3], 500);
    EXPECT_EQ(r.rules.y[1][3], 5);
    EXPECT_EQ(r.rules.day_limits[1], 1);
  }
  const struct {
    const char* rules;
    const char* message;
  } bad[] = {
      {"[abstraction_rule_reservoir_4]\n1\n0 0\n", "section [abstraction_rule_reservoir_3] not"},
      {"[abstraction_rule_reservoir_3]\n", "line 1 after its head"},
      {"[abstraction_rule_reservoir_3]\nN 90\n0 0\n", "line 1 after its head (\"N 90\")"},
      {"[abstraction_rule_reservoir_3]\n2 # lines\n0 0\n", "numbers only"},
      {"[abstraction_rule_reservoir_3]\n0\n", "at least one line"},
      {"[abstraction_rule_reservoir_3]\n2 90 366\n0 0 0\n10 1\n", "line 3 after its head"},
      {"[abstraction_rule_reservoir_3]\n2\n0 0\n10 1,5\n", "(\"10 1,5\")"},
      {"[abstraction_rule_reservoir_3]\n2\n[next]\n", "before its first table line"},
  };
  // Line numbers in the messages count from the section head. A table line must hold one number
  // more than there are day limits, so "10 1" is too short for the limits 90 and 366. A decimal
  // comma is refused.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.rules);
    ExpectFatal(34, b.message, [&] { Make(sp, b.rules); });
  }
}

TEST_F(Reservoir, OutflowByRule) {
  // Nothing is released at 1000 m3 and 10 m3/s at 3000 m3, with straight lines between, so 2000 m3
  // gives 5 m3/s.
  const std::string rules = "[abstraction_rule_reservoir_3]\n2\n1000 0\n3000 10\n";
  {
    SCOPED_TRACE("sub-intervals longer than the step: all is stored");
    // A step of 3600 s holds no full sub-interval of 7200 s, so no release is computed and the
    // 0.125 * 3600 = 450 m3 stay in the reservoir.
    SP_class r = Make(" 3 file = r.txt V0 = 2000 C0 = 0 dTmin = 7200", rules);
    Step(r, 0.125);
    EXPECT_EQ(r.outflow, 0);
    EXPECT_DOUBLE_EQ(r.Volume(), 2000 + 450);
  }
  {
    SCOPED_TRACE("below the first table volume: nothing leaves");
    SP_class r = Make(" 3 file = r.txt V0 = 100 C0 = 0", rules);
    Step(r, 0.125);
    EXPECT_EQ(r.outflow, 0);
    EXPECT_DOUBLE_EQ(r.Volume(), 100 + 450);
  }
  {
    SCOPED_TRACE("above the table top: the inflow passes, the volume stays");
    // 5000 m3 lies above the last table volume of 3000, so the release follows the inflow instead
    // of the table.
    SP_class r = Make(" 3 file = r.txt V0 = 5000 C0 = 0", rules);
    Step(r, 2.5);
    EXPECT_NEAR(r.outflow, 2.5, 1e-12);
    EXPECT_NEAR(r.Volume(), 5000, 1e-9);
  }
  {
    SCOPED_TRACE("never more than volume and inflow");
    // The table asks for 1e7 m3/s at 10 m3. The release is cut to what is there, 10 m3 plus
    // 0.0078125 * 3600 = 28.125 m3, which keeps the volume from going negative.
    SP_class r = Make(" 3 file = r.txt V0 = 10 C0 = 0",
                      "[abstraction_rule_reservoir_3]\n2\n0 0\n1e9 1e15\n");
    Step(r, 0.0078125);
    EXPECT_DOUBLE_EQ(r.outflow, (10 + 28.125) / 3600.0);
    EXPECT_NEAR(r.Volume(), 0, 1e-12);
  }
  {
    SCOPED_TRACE("withdrawals beyond the volume are booked as taken");
    SP_class r = Make(" 3 file = r.txt V0 = 100 C0 = 0", rules);
    // 200 m3 are asked for and 100 are there. Both withdrawals are cut in the same proportion, so
    // 150 becomes 75 and 50 becomes 25.
    Step(r, 0, 60, 150, 50);
    EXPECT_EQ(r.Volume(), 0);
    EXPECT_DOUBLE_EQ(r.m3[balance_term::Irrig], 75);
    EXPECT_DOUBLE_EQ(r.m3[balance_term::Abstr], 25);
  }
  {
    SCOPED_TRACE("warm-up: no inflow taken, nothing released, the outflow still limited");
    SP_class r = Make(" 3 file = r.txt V0 = 2000 C0 = 0", rules);
    std::vector<float> in = {1.0f};
    // A date of zeros marks the warm-up. At 2000 m3 the table gives 5 m3/s, or 18000 m3 in the
    // hour, so the outflow is limited to the 2000 m3 held, yet the volume is not reduced.
    r.WaterBalance(60, flow, in, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(r.Volume(), 2000);
    EXPECT_DOUBLE_EQ(r.outflow, 2000.0 / 3600);
  }
}

// A plain reservoir's row closes V(t) = V(t-1) + Qin - Qout + dV + Err as a lake's does: dV
// holds its withdrawals, as taken; it has no area, level or read-back, so those columns and
// every [mm] stay 0.
TEST_F(Reservoir, PlainReservoirRowsCloseWithTheirChange) {
  SP_class r = Make(" 3 file = r.txt V0 = 5000 C0 = 0",
                    "[abstraction_rule_reservoir_3]\n2\n0 0\n1e9 2.5e5\n");
  struct step {
    const char* name;
    double inflow, irrigation, abstraction;  // [m3/s], [m3], [m3]
  };
  // The steps run on one reservoir in this order: the third empties it, so that the fourth starts
  // from nothing.
  const step steps[] = {
      {"no withdrawal", 0.5, 0, 0},
      {"irrigation and abstraction", 0.25, 300, 200},
      {"withdrawals beyond the volume", 0, 1e6, 1e6},
      {"refilling", 1, 0, 100},
  };
  using namespace balance_term;
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    const double before = r.Volume();
    Step(r, s.inflow, 60, s.irrigation, s.abstraction);
    // Compares with the booked withdrawals, not with the 1e6 m3 asked for; otherwise the balance
    // would not close in the third step.
    EXPECT_DOUBLE_EQ(r.m3[dV], -r.m3[Irrig] - r.m3[Abstr]);
    EXPECT_DOUBLE_EQ(r.m3s[dV], r.m3[dV] / 3600);
    EXPECT_NEAR(r.Volume(), before + r.m3[Qin] - r.m3[Qout] + r.m3[dV] + r.m3[Err], 1e-9);
    EXPECT_EQ(r.m3[Err], 0);
    EXPECT_EQ(r.area_m2, 0);
    EXPECT_EQ(r.LevelFromVolume(r.Volume()), 0);
    for (int t = 0; t < count; ++t) EXPECT_EQ(r.mm[t], 0) << t;
  }
}

TEST_F(Reservoir, LinearRuleClosedForms) {
  // q = V / k below 1e9 m3; 1 / 4096 is exact in single precision.
  const double k = 4096, dT = 300;
  const std::string rules = "[abstraction_rule_reservoir_3]\n2\n0 0\n1e9 244140.625\n";
  {
    SCOPED_TRACE("constant inflow");
    SP_class r = Make(" 3 file = r.txt V0 = 0 C0 = 0 dTmin = 300", rules);
    for (int t = 0; t < 150; ++t) Step(r, 5);
    EXPECT_NEAR(r.outflow, 5, 1e-9);
    // Each sub-interval adds its inflow first and releases from the sum, so V = (V + 5 * dT) * (1
    // - dT / k) when steady. That gives 5 * (k - dT) = 18980 m3 and not 5 * k. Changing the order
    // of the two would change this result.
    EXPECT_NEAR(r.Volume(), 5 * (k - dT), 1e-6);
  }
  {
    SCOPED_TRACE("emptying");
    const double v0 = 1e6, f = 1 - dT / k;
    SP_class r = Make(" 3 file = r.txt V0 = 1e6 C0 = 0 dTmin = 300", rules);
    double mean = 0;
    // An hour has 12 sub-intervals of 300 s, each leaving the fraction f of the volume. The
    // reported outflow is the mean of their releases, and three hours leave f to the power of 36.
    for (int i = 0; i < 12; ++i) mean += v0 * std::pow(f, i) / k / 12;
    Step(r, 0);
    EXPECT_NEAR(r.outflow, mean, 1e-9 * mean);
    Step(r, 0);
    Step(r, 0);
    EXPECT_NEAR(r.Volume(), v0 * std::pow(f, 36), 1e-6);
  }
  {
    SCOPED_TRACE("tracers mix by volume and decay with the routing factor");
    AddTracer("tri");
    // Set before Make, so that the reservoir sees the decay from its first step. The single table
    // line at 1e9 m3 keeps all water in, which leaves mixing and decay as the only effects.
    tracers[1].radioactive = 1;
    tracers[1].decay_factor = 0.5;
    SP_class r = Make(" 3 file = r.txt V0 = 3600 C0 = 4 dTmin = 300",
                      "[abstraction_rule_reservoir_3]\n1\n1e9 0\n");
    flow[1][1] = 3;
    Step(r, 1);  // 3600 m3 at 4 * 0.5 and 3600 m3 at 3
    // (3600 * 2 + 3600 * 3) / 7200 = 2.5: the stored water decays from 4 to 2 before the inflow
    // mixes in.
    EXPECT_DOUBLE_EQ(r.element_state[1], 2.5);
  }
}

// -- output table --

std::vector<std::string> Lines(const std::string& path) {
  // A file that cannot be opened gives no lines and no error, so callers check the size before
  // they use an index.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

size_t Fields(const std::string& line) {
  size_t n = 1;
  for (char c : line) n += c == '\t';
  return n;
}

// A row has 4 date fields, level, area and volume, and 9 balance terms in three units each: 4 + 3
// + 27 = 34. Each tracer adds one field at the end.
TEST_F(Reservoir, OutputTable) {
  const std::string rules = "[abstraction_rule_reservoir_3]\n1\n1e9 0\n";
  const std::string head =
      "YY\tMM\tDD\tHH\tW[m]\tA[m2]\tV[m3]\tQin[m3]\tQin[mm]\tQin[m3s]\tQout[m3]\tQout[mm]\t"
      "Qout[m3s]\tIrrig[m3]\tIrrig[mm]\tIrrig[m3s]\tQGW[m3]\tQGW[mm]\tQGW[m3s]\tETR[m3]\tETR[mm]\t"
      "ETR[m3s]\tPREC[m3]\tPREC[mm]\tPREC[m3s]\tdV[m3]\tdV[mm]\tdV[m3s]\tAbstr[m3]\tAbstr[mm]\t"
      "Abstr[m3s]\tErr[m3]\tErr[mm]\tErr[m3s]";
  {
    SCOPED_TRACE("no tracer: 34 fields, 936 rows held");
    SP_class r = Make(" 3 file = r.txt V0 = 100 C0 = 0", rules);
    r.WriteOutputHeader();
    r.FlushBuffers(1);  // nothing held: nothing written
    EXPECT_EQ(capture.ConsoleText().find("flushing to disk"), std::string::npos);
    Step(r, 1);
    // All 936 rows fit in the buffer, so the file still holds just its three header lines.
    for (int i = 0; i < 936; ++i) r.AppendOutputRow(2001, 3, 1, 1);
    EXPECT_EQ(Lines(out + "r.txt").size(), 3u);
    r.AppendOutputRow(2001, 3, 1, 2);  // the full buffer goes first
    // The 937th row forced the others out but is itself still in memory, hence 3 + 936 lines.
    auto lines = Lines(out + "r.txt");
    ASSERT_EQ(lines.size(), 3u + 936);
    EXPECT_EQ(lines[0], head);
    EXPECT_EQ(lines[1], "reservoir_3");
    EXPECT_EQ(lines[2], head);
    // The volume is 100 + 3600 = 3700 m3. The inflow of 1 m3/s shows as 3600 m3 but as 0 mm,
    // because a plain reservoir has no area to spread it over.
    EXPECT_EQ(lines[3],
              "2001\t 3\t 1\t 1\t0\t0\t3700\t3600\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"
              "\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0");
    // With 0 a buffer that is not full is left alone; with 1 the held row is written too.
    r.FlushBuffers(0);
    EXPECT_EQ(Lines(out + "r.txt").size(), 3u + 936);
    r.FlushBuffers(1);
    EXPECT_EQ(Lines(out + "r.txt").back().substr(0, 13), "2001\t 3\t 1\t 2");
    EXPECT_NE(capture.ConsoleText().find("flushing to disk: " + out + "r.txt (262143 buffersize)"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("one tracer chl: 35 fields");
    AddTracer("chl");
    SP_class r = Make(" 3 file = c.txt V0 = 100 C0 = 0.25", rules);
    r.WriteOutputHeader();
    r.AppendOutputRow(2001, 3, 1, 1);
    r.FlushBuffers(1);
    const auto lines = Lines(out + "c.txt");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], head + "\tchl");
    EXPECT_EQ(lines[2], head + "\tchl");
    EXPECT_EQ(Fields(lines[3]), 35u);
    EXPECT_EQ(lines[3].substr(lines[3].rfind('\t')), "\t0.25");
  }
  {
    SCOPED_TRACE("files that cannot be written");
    // A directory that does not exist is noticed when the header is written, with code 37.
    SP_class r = Make(" 3 file = no/such/dir.txt V0 = 1 C0 = 0", rules);
    ExpectFatal(37, "error opening " + out + "no/such/dir.txt for reservoir 3",
                [&] { r.WriteOutputHeader(); });
    SP_class s = Make(" 3 file = gone.txt V0 = 1 C0 = 0", rules);
    s.WriteOutputHeader();
    s.AppendOutputRow(2001, 3, 1, 1);
    // The header was written, then a directory takes the file's name. The flush opens the file
    // again and fails with code 61. It needs a held row, since an empty buffer is not written.
    std::filesystem::remove(out + "gone.txt");
    std::filesystem::create_directory(out + "gone.txt");
    ExpectFatal(61, "error opening reservoir file " + out + "gone.txt", [&] { s.FlushBuffers(1); });
  }
}

// A reservoir table that cannot be written is the writing error, naming the file.
TEST_F(Reservoir, FailedTableWrite) {
  SP_class sp =
      Make(" 3 file = r.txt V0 = 1 C0 = 0", "[abstraction_rule_reservoir_3]\n2\n0 0\n1e9 1\n");
  // On Linux this device can be opened, but writing to it fails for lack of space. That separates
  // error 18 for writing from the errors for opening. It is set after Make, which would put the
  // output directory in front of it.
  sp.output_file = "/dev/full";
  ExpectFatal(18, "write error /dev/full", [&] { sp.WriteOutputHeader(); });
  Step(sp, 1);
  // Gives the flush something to write; without a held row it would have nothing to fail on.
  sp.AppendOutputRow(2001, 3, 1, 1);
  ExpectFatal(18, "write error /dev/full", [&] { sp.FlushBuffers(1); });
}

}  // namespace
