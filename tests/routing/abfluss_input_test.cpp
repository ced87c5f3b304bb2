// Damaged routing input: each case ends with its code and a FATAL entry naming the cause,
// or runs with its WARNING. Observed discharge is matched to the steps by date, the fit
// table's shift 0 pairs each step with its own record, and a run ended by a FATAL inside
// a step keeps the routed rows and reservoir rows of the steps it completed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/routing/routing_fixture.h"

namespace {

const std::string tg3 = "TG 3 (AE=1, AF=1)\n";
// Names reservoir 3, so rule text paired with this line has to sit under the head
// [abstraction_rule_reservoir_3].
const std::string reservoir_line = "SP 3 (file = sp3.txt V0 = 1000 C0 = 0)\n";
// The two volumes rise from 0 to 1e6, as the table requires; cases that damage the reservoir line
// use these rules so that the rules cannot be the cause of the error.
const std::string good_rules = "[abstraction_rule_reservoir_3]\n2\n0 0\n1e6 1\n";

// The rows of a table file that begin with a year.
std::vector<std::string> DatedRows(const std::string& path) {
  // A file that cannot be opened gives an empty list, so callers see the failure as a wrong row
  // count.
  std::ifstream in(path);
  std::vector<std::string> rows;
  // Titles and fit lines are dropped because they do not begin with the year; a run dated in
  // another year would yield no rows here.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("2001")) rows.push_back(line);
  return rows;
}

// Each case edits a fresh default section and expects the set-up itself to end with the code. No
// step is run, so these errors have to be found before routing starts.
TEST_F(RoutingBasin, DamagedInputEndsWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(RoutingSection&)> edit;
    int code;
    // A fragment of the entry rather than the whole text, so a case can stop before a computed
    // number it does not want to pin down.
    const char* says;
  };
  // Builds an edit that sets the rules and the reservoir line together. The closure captures both
  // strings by value because it runs later, in the loop, when the arguments passed here no longer
  // exist.
  auto with_rules = [](const std::string& rules, const std::string& sp = reservoir_line) {
    return [rules, sp](RoutingSection& s) {
      s.extra_sections = rules;
      s.descriptions = tg3 + sp;
    };
  };
  const std::vector<Case> cases = {
      {"rule volumes falling", with_rules("[abstraction_rule_reservoir_3]\n3\n1e6 5\n1e5 1\n0 0\n"),
       34,
       "error in rule section [abstraction_rule_reservoir_3] of reservoir 3, line 3 "
       "after its head: the volume 100000 m3 does not rise above the 1e+06 m3"},
      {"rule volumes repeated", with_rules("[abstraction_rule_reservoir_3]\n2\n0 0\n0 1\n"), 34,
       "the volume 0 m3 does not rise above the 0 m3 of the line before"},
      {"negative start volume", with_rules(good_rules, "SP 3 (file = sp3.txt V0 = -2e5 C0 = 0)\n"),
       35, "for reservoir 3: \"V0\" is -200000 m3; a volume cannot be below 0"},
      {"rule count beyond int", with_rules("[abstraction_rule_reservoir_3]\n1e10\n0 0\n"), 34,
       "(\"1e10\"): the number of table lines is not a whole number"},
      {"rule count not whole", with_rules("[abstraction_rule_reservoir_3]\n2.5\n0 0\n1 1\n"), 34,
       "(\"2.5\"): the number of table lines is not a whole number"},
      {"day limit beyond int",
       with_rules("[abstraction_rule_reservoir_3]\n2 90 1e12\n0 0 0\n1e6 1 1\n"), 34,
       "day limit 2 is not a whole day number"},
      {"sub-interval far below a second",
       with_rules(good_rules, "SP 3 (file = sp3.txt V0 = 0 C0 = 0 dTmin = 1e-300)\n"), 35,
       "\"dTmin\" is 1e-300 s; it must lie between 1 s and 1e+09 s"},
      {"table intervals beyond int",
       [](RoutingSection& s) {
         s.range = "1.0 1000.0 1e10 2";
         s.descriptions = tg3;
       },
       17, "the number of table intervals of routing_model is 1e+10"},
      {"channel length beyond any lag",
       [](RoutingSection& s) {
         // Only the length is extreme. The expected text stops at "its travel time of ", leaving
         // the computed number open.
         s.descriptions =
             "TG 2 (AE=2, AF=1)\nOL 1 (kh=1, kv=2, Bm=5, Bv=20, Tm=1, Mm=30, Mv=20, "
             "I=0.001, L=1e30, AE=1)\n";
       },
       17, "of routing subbasin 2: its travel time of "},
      {"abstraction column beyond int",
       [](RoutingSection& s) {
         // 1e12 is a whole number but larger than an int can hold, so it has to be rejected before
         // it is converted.
         s.descriptions = tg3 +
                          "AL 1 (= from_file input_file = take.txt column = 1e12 "
                          "output_file = out.txt)\n";
       },
       44, "the value of \"column\" lies outside 0..2147483647"},
      {"cycle of two",
       [](RoutingSection& s) {
         // Subbasin 2 takes water from 3 and 3 takes water from 2; the message follows the flow, 2
         // into 3 into 2.
         s.descriptions = "TG 2 (AE=2, AF=1)\nOL 3 (" + ChannelValues(1) +
                          ")\nTG 3 (AE=2, AF=1)\nOL 2 (" + ChannelValues(1) + ")\n";
       },
       41, "the routing descriptions form a cycle: subbasin 2 into 3 into 2"},
      {"cycle of three behind a tributary",
       [](RoutingSection& s) {
         // 4 receives 1 and 5, 5 receives 6, and 6 receives 4, so the water circles 4, 6, 5, 4.
         // Subbasin 1 feeds the ring without being part of it, and the reported path must leave it
         // out.
         s.descriptions = "TG 4 (AE=2, AF=1)\nOL 1 (" + ChannelValues(1) + ")\nOL 5 (" +
                          ChannelValues(1) + ")\nTG 5 (AE=1, AF=1)\nOL 6 (" + ChannelValues(1) +
                          ")\nTG 6 (AE=1, AF=1)\nOL 4 (" + ChannelValues(1) + ")\n";
       },
       41, "subbasin 4 into 6 into 5 into 4, so their water reaches no outlet"},
  };
  // Gives the abstraction case an existing input file, so that its column number is what fails.
  dir.Write("take.txt", "amounts\n2001 3 1 0 0.1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingSection s;
    c.edit(s);
    ExpectFatal(c.code, c.says, [&] { MakeOrThrow(s); });
  }
}

TEST_F(RoutingBasin, DamagedInputRunsWithItsWarning) {
  {
    SCOPED_TRACE("a rule count far beyond its lines: checked before the table is sized");
    RoutingSection s;
    // 2000000000 still fits an int, unlike the 1e10 of the fatal case, so the count passes as a
    // number and only disagrees with the lines present. The head [next] ends the section after two
    // lines.
    s.extra_sections = "[abstraction_rule_reservoir_3]\n2000000000\n0 0\n1e6 1\n[next]\n";
    s.descriptions = tg3 + reservoir_line;
    auto m = MakeOrThrow(s);
    const rule_table& r = m->routing_subbasins[1]->reservoirs[1].rules;
    EXPECT_EQ(r.rows, 3);  // the two lines and the repeat of the last
    EXPECT_EQ(r.Top(), 1e6f);
    EXPECT_NE(capture.ConsoleText().find("rule section [abstraction_rule_reservoir_3] "
                                         "counts 2000000000 table lines but holds 2"),
              std::string::npos);
    m->FreeMemory();
  }
  {
    SCOPED_TRACE("subbasins in no routing description: one WARNING each");
    RoutingSection s;
    // Names 2 and 4 as TG and 1, 3, 5, 6 and 8 as tributaries, which leaves 7 as the one code
    // without a description.
    s.descriptions = "TG 2 (AE=2, AF=1)\nOL 1 (" + ChannelValues(1) + ")\nTG 4 (AE=2, AF=1)\n" +
                     "SUMTRIB 3 & 5 & 6 (" + ChannelValues(1) + ")\nOL 8 (" + ChannelValues(1) +
                     ")\n";
    // The capture is shared by the whole test, so the console length is noted first and only the
    // text added by this set-up is searched.
    const size_t before = capture.ConsoleText().size();
    auto m = MakeOrThrow(s);
    const std::string text = capture.ConsoleText().substr(before);
    const std::string warning =
        "subbasin 7 is in no routing description (neither TG nor a tributary)";
    const size_t at = text.find(warning);
    EXPECT_NE(at, std::string::npos);
    // Searching on from one character past the first hit shows that the warning was not given
    // twice.
    EXPECT_EQ(text.find(warning, at + 1), std::string::npos);
    for (const char* code : {"1", "2", "3", "4", "5", "6", "8"})
      EXPECT_EQ(text.find(std::string("subbasin ") + code + " is in no"), std::string::npos);
    Runoff q;
    q.Set(1.f);
    m->SetQg(&q.qg);
    m->InitRouting();
    m->TimeStep(0, 1, 3, 2001);
    // The search starts where the console ended after set-up, so a hit could only come from
    // InitRouting or the step.
    EXPECT_EQ(capture.ConsoleText().find("subbasin 7 ", before + text.size()),
              std::string::npos);  // once, not every step
    m->FreeMemory();
  }
}

// -- observed discharge --

TEST_F(RoutingBasin, ObservedRowsAreMatchedByDate) {
  auto observed = [](const std::vector<std::string>& rows) {
    std::string t = "observed\n";
    for (const std::string& r : rows) t += r + "\n";
    return t;
  };
  // Writes the observed file before the model is made, because set-up already reads it. Step k is
  // hour k of 1 March, which holds for fewer than 25 steps; the calls here use 20.
  auto run = [&](const std::string& file, int steps) {
    dir.Write("observed.txt", file);
    RoutingSection s;
    s.descriptors = {"1", "5 1"};
    s.descriptions = tg3;
    auto m = MakeOrThrow(s);
    Runoff q;
    q.Set(1.f);
    m->SetQg(&q.qg);
    m->InitRouting();
    for (int k = 0; k < steps; ++k) m->TimeStep(k, 1, 3, 2001);
    m->FreeMemory();
  };
  std::vector<std::string> rows;  // hours 0..39 from 1 March, 0 h; row h on line h + 2
  for (int h = 0; h < 40; ++h)
    rows.push_back("2001 3 " + std::to_string(1 + h / 24) + " " + std::to_string(h % 24) + " 2");
  // The undamaged file must run first, so that the failures below can be put down to their edits.
  EXPECT_NO_THROW(run(observed(rows), 20));

  {
    SCOPED_TRACE("a gap of four hours");
    std::vector<std::string> gap = rows;
    gap.erase(gap.begin() + 6, gap.begin() + 10);
    ExpectFatal(203,
                "observed discharge file " + in_dir +
                    "observed.txt, line 8: its date 2001 3 1 10 is not the date of the step, "
                    "2001 3 1 6",
                [&] { run(observed(gap), 20); });
  }
  {
    SCOPED_TRACE("a row given twice");
    std::vector<std::string> twice = rows;
    twice.insert(twice.begin() + 3, rows[2]);
    ExpectFatal(203, "line 5: its date 2001 3 1 2 is not the date of the step, 2001 3 1 3",
                [&] { run(observed(twice), 20); });
  }
  {
    SCOPED_TRACE("text on line 37, read at the start");
    std::vector<std::string> text = rows;
    text[35] = "2001 3 2 11 n/a";
    ExpectFatal(203,
                "error reading the observed discharge file " + in_dir + "observed.txt at line 37",
                [&] { run(observed(text), 20); });
  }
  {
    SCOPED_TRACE("a file that ends before the run: the comparison stops, the run goes on");
    // Twelve rows cover hours 0 to 11, so step 12 is the first without a record.
    std::vector<std::string> shorter(rows.begin(), rows.begin() + 12);
    EXPECT_NO_THROW(run(observed(shorter), 20));
    EXPECT_NE(capture.ConsoleText().find("end of discharge file reached!"), std::string::npos);
  }
}

// The fit table of a run whose observed file holds exactly its routed discharge, with the
// dates of the routed statistics' rows.
class FitAlignment : public RoutingBasin, public ::testing::WithParamInterface<int> {};

// Runs the model twice. The first run has no observed file and supplies the routed discharge; that
// is written back as the observation, and the second run must then fit itself perfectly at shift 0
// and clearly worse at the others. An off-by-one pairing would move the perfect fit to a
// neighbouring shift.
TEST_P(FitAlignment, ObservedEqualToTheRoutedDischargeFitsAtShiftZero) {
  const int step_minutes = GetParam();
  const int steps = 30;
  auto make = [&] {
    RoutingSection s;
    s.time_step = std::to_string(step_minutes);
    s.descriptors = {"1", "5 1"};
    s.descriptions = tg3;
    return MakeOrThrow(s);
  };
  auto date = [&](int k, long d[4]) {  // year, month, day, hour of step k
    // An hourly step k is hour k, a daily one is hour 24 * k. With 30 steps the last daily date is
    // 30 March, so the month can stay fixed; more than 31 daily steps would need a real calendar.
    const int hours = step_minutes == 60 ? k : 24 * k;
    d[0] = 2001, d[1] = 3, d[2] = 1 + hours / 24, d[3] = hours % 24;
  };
  auto run = [&](abflussmodellklasse& m) {
    m.SetInitialized(1);
    Runoff q;
    q.Set(0.5f);
    m.SetQg(&q.qg);
    m.InitRouting();
    for (int k = 0; k < steps; ++k) {
      // Exact binary fractions, printed exactly: a series without a period of few steps.
      q.qg[0][5] = static_cast<float>(1 + 0.25 * ((k * k) % 11) + 0.125 * (k % 3));
      long d[4];
      date(k, d);
      // TimeStep takes hour, day, month, year, the reverse of the order in d.
      m.TimeStep(d[3], d[2], d[1], d[0]);
    }
    m.FreeMemory();
  };
  {
    auto m = make();  // no observed file yet
    run(*m);
  }
  // The routed statistics' rows: date and the value of subbasin 5, one per step.
  const std::vector<std::string> routed = DatedRows(dir.Path("qstat.out"));
  ASSERT_EQ(routed.size(), static_cast<size_t>(steps));
  std::string observed = "observed discharge of subbasin 5\n";
  for (int k = 0; k < steps; ++k) {
    std::istringstream row(routed[k]);
    long d[4], expected[4];
    row >> d[0] >> d[1] >> d[2] >> d[3];
    date(k, expected);
    // The observed file reuses these dates, so a wrong date in the statistics must stop the test
    // here instead of appearing later as a poor fit.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(d[i], expected[i]) << routed[k];
    std::vector<double> v(8);
    for (double& x : v) row >> x;
    // std::to_string keeps six decimals; a discharge needing more would be rounded, and the fit of
    // exactly 1.0 below could fail. v[4] is subbasin 5, counted from 0.
    observed += std::to_string(d[0]) + " " + std::to_string(d[1]) + " " + std::to_string(d[2]) +
                " " + std::to_string(d[3]) + " " + std::to_string(v[4]) + "\n";
  }
  dir.Write("observed.txt", observed);
  auto m = make();
  // Without an open observed file the second run would compare nothing.
  ASSERT_TRUE(m->observed_open);
  run(*m);

  const std::string text = TempDir::Read(dir.Path("qstat.out"));
  // Finds the line by label, tab, shift, tab and returns the fifth of its eight values. The search
  // is case-sensitive: shift 0 carries labels in capitals, the other shifts small letters.
  auto fit = [&](const std::string& label, int shift) {
    const std::string head = label + "\t" + std::to_string(shift) + "\t";
    const size_t at = text.find(head);
    EXPECT_NE(at, std::string::npos) << head;
    std::istringstream line(text.substr(at + head.size()));
    std::vector<double> v(8);
    for (double& x : v) line >> x;
    return v[4];  // subbasin 5
  };
  EXPECT_EQ(fit("LIN. R-SQUARE", 0), 1.0);
  EXPECT_EQ(fit("COEFF.VAR.LIN", 0), 1.0);
  EXPECT_EQ(fit("LOG. R-SQUARE", 0), 1.0);
  for (int shift : {-3, -2, -1, 1, 2, 3}) {
    SCOPED_TRACE(shift);
    // The series has no short period, so moving it by one to three steps must spoil the match.
    EXPECT_LT(fit("lin. R-square", shift), 0.9);
    EXPECT_LT(fit("log. R-square", shift), 0.9);
  }
}

INSTANTIATE_TEST_SUITE_P(HourlyAndDaily, FitAlignment, ::testing::Values(60, 1440));

// -- a FATAL inside a step --

TEST_F(RoutingBasin, FatalInAStepKeepsTheCompletedRows) {
  std::string observed = "observed\n";
  // Leaves out hour 3, so steps 0 to 2 find their rows and step 3 meets the row of hour 4.
  for (int h = 0; h < 30; ++h)
    if (h != 3) observed += "2001 3 1 " + std::to_string(h) + " 2\n";  // no row for step 3
  dir.Write("observed.txt", observed);
  RoutingSection s;
  s.qstat = "qstat.out 2001";
  s.descriptors = {"1", "5 1"};
  s.extra_sections = good_rules;
  s.descriptions = tg3 + reservoir_line;
  {
    auto m = MakeOrThrow(s);
    m->SetInitialized(1);
    Runoff q;
    q.Set(1.f);
    m->SetQg(&q.qg);
    m->InitRouting();
    for (int k = 0; k < 3; ++k) m->TimeStep(k, 1, 3, 2001);
    ExpectFatal(203, "is not the date of the step, 2001 3 1 3",
                [&] { m->TimeStep(3, 1, 3, 2001); });
  }  // destroyed without FreeMemory, as the application does after a FATAL
  // Counted after the block, when the model has been destroyed, so the rows must have reached the
  // files without FreeMemory. Three rows stand for steps 0 to 2; the failed step adds none.
  EXPECT_EQ(DatedRows(dir.Path("qstat.out")).size(), 3u);
  EXPECT_EQ(DatedRows(dir.Path("sp3.txt")).size(), 3u);
}

}  // namespace
