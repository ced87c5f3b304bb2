#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "routing/abfluss_reservoir.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"
#include "tests/support/working_dir.h"

namespace {

// A grid [row][col] from 1, with an optional layer 0 per cell for stacks.
struct TestGrid {
  int rows, cols;
  std::vector<float> cells;
  std::vector<float*> row_ptrs;
  std::vector<float*> cell_ptrs;
  std::vector<float**> stack_rows;
  TestGrid(int r, int c, float v) : rows(r), cols(c), cells((r + 1) * (c + 1), v) {
    for (int i = 0; i <= r; ++i) row_ptrs.push_back(cells.data() + i * (c + 1));
    // As a stack every cell has a single layer 0.
    for (float& x : cells) cell_ptrs.push_back(&x);
    for (int i = 0; i <= r; ++i) stack_rows.push_back(cell_ptrs.data() + i * (c + 1));
  }
  float** grid() { return row_ptrs.data(); }
  float*** stack() { return stack_rows.data(); }
  float& at(int r, int c) { return cells[r * (cols + 1) + c]; }
};

// One row of cells of 10 m in subbasin 1 (zone 1); subbasin 2 is zone 2. Lake 3 is where
// "lake_codes" holds 3.
class Lake : public ::testing::Test {
 protected:
  static constexpr int cols = 4;
  DiagCapture capture;
  TempDir dir;
  ScopedWorkingDir in_dir{dir.Dir()};
  std::string out = dir.Dir().string() + "/";
  std::vector<routing_tracer_record> tracers = std::vector<routing_tracer_record>(1);
  std::vector<int> zone_index = {0, 1, 2};
  std::vector<row_extent> extents = std::vector<row_extent>(2, row_extent{1, cols});
  slot_rows flow = slot_rows(1, std::vector<float>(3, 0.0f));
  TestGrid codes{1, cols, 0}, ponding{1, cols, 0}, max_ponding{1, cols, 0}, zones{1, cols, 1},
      elevation{1, cols, 0}, evaporation{1, cols, 0}, rain{1, cols, 0}, q_down{1, cols, 0},
      baseflow{1, cols, 0};
  bool with_exchange = false;
  // Tracers of the ponding, in the soil's stacks: 1 kept as an amount, 2 as a concentration.
  int tracer_count = 0;
  TestGrid amount_stack{1, cols, 0}, conc_stack{1, cols, 0};

  // Cells 1..n of the row form lake 3: elevation and maximum ponding [mm].
  void Cells(const std::vector<std::pair<float, float>>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      codes.at(1, i + 1) = 3;
      elevation.at(1, i + 1) = cells[i].first;
      max_ponding.at(1, i + 1) = cells[i].second;
    }
  }
  SP_class Make(const std::string& text = " 3 file = l.txt V0 = 0 C0 = 0 dTmin = 60",
                const std::string& rules = "[abstraction_rule_reservoir_3]\n2\n0 0\n1e9 0\n",
                int warm = 0) {
    reservoir_setup s;
    s.diag = capture.Diag();
    s.tracers = &tracers;
    s.tracer_count = tracer_count;
    s.subbasin_code = 1;
    s.zone_index = zone_index.data();
    s.max_zone_code = 2;
    s.row_extents = extents.data();
    s.ncols = cols;
    s.nrows = 1;
    s.cellsize = 10;
    s.nodata_value = -9999;
    s.lake_switch = 1;
    s.output_dir = out.c_str();
    SP_class sp;
    sp.Configure(s);
    lake_grids g;
    g.codes = codes.grid();
    g.ponding = ponding.grid();
    g.max_ponding = max_ponding.grid();
    g.zones = zones.grid();
    g.elevation = elevation.grid();
    g.evaporation = evaporation.grid();
    g.water_input = rain.grid();
    if (with_exchange) {
      g.q_down = q_down.stack();
      g.baseflow = baseflow.grid();
    }
    g.tracer_storage.assign(1, nullptr);
    g.tracer_amount.assign(1, 0);
    if (tracer_count == 2) {
      g.tracer_storage = {nullptr, amount_stack.stack(), conc_stack.stack()};
      g.tracer_amount = {0, 1, 0};
    }
    sp.SetLakeGrids(g, warm);
    sp.ParseDescription(nullptr, std::atoi(text.c_str()), text);
    sp.InitLake();
    if (warm != 0)
      sp.ReadInitialLakeState();
    else
      sp.DistributeVolume(sp.element_state[0]);
    TextFile control(rules);
    sp.ReadRules(control.get());
    return sp;
  }
  void Step(SP_class& sp, double inflow, float dt = 60, double irrigation = 0,
            double abstraction = 0) {
    std::vector<float> in(1, static_cast<float>(inflow));
    sp.WaterBalance(dt, flow, in, 2001, 3, 1, 1, irrigation, abstraction);
  }
};

TEST_F(Lake, LevelTableBands) {
  const struct {
    float depth;
    size_t m;
  } cases[] = {{20, 1021}, {14, 901}, {2.5f, 251}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    Cells({{100, c.depth * 1000}, {100 + c.depth, 0}});
    const SP_class sp = Make();
    ASSERT_EQ(sp.levels.size(), c.m);
    EXPECT_DOUBLE_EQ(sp.levels[0], 100 + c.depth);
    EXPECT_DOUBLE_EQ(sp.levels[c.m - 1], 100);
    EXPECT_EQ(sp.volumes[c.m - 1], 0);
    if (c.depth > 14) {
      EXPECT_NEAR(sp.levels[399] - sp.levels[400], 0.01, 1e-9);
      EXPECT_NEAR(sp.levels[400] - sp.levels[401], 0.02, 1e-9);
      EXPECT_NEAR(sp.levels[900] - sp.levels[901], 0.05, 1e-9);
    }
  }
}

// Three cells at 100, 100.5 and 101 m, tops at 102 m, 100 m2 each.
class SmallLake : public Lake {
 protected:
  void SetUp() override { Cells({{100, 2000}, {100.5f, 1500}, {101, 1000}}); }
  static double HandVolume(double h) {
    double v = 0;
    for (double z : {100.0, 100.5, 101.0}) v += h > z ? 100 * (h - z) : 0;
    return v;
  }
};

TEST_F(SmallLake, LevelVolumeTable) {
  SP_class sp = Make();
  ASSERT_EQ(sp.levels.size(), 201u);
  EXPECT_NEAR(sp.volumes[0], 450, 1e-9);    // 102 m: 2 + 1.5 + 1 m on 100 m2
  EXPECT_NEAR(sp.volumes[100], 150, 1e-9);  // 101 m: the cell at 101 m adds nothing
  EXPECT_NEAR(sp.volumes[150], 50, 1e-9);   // 100.5 m
  for (size_t j = 0; j < sp.levels.size(); ++j)
    ASSERT_NEAR(sp.volumes[j], HandVolume(sp.levels[j]), 1e-9) << j;

  std::ifstream table("W_V_Table_03.dat");
  std::vector<std::string> lines;
  for (std::string l; std::getline(table, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 203u);
  EXPECT_EQ(lines[0], "waterlevel-volume-table lake 3");
  EXPECT_EQ(lines[1], "Level[m a.s.l.]\tVolume[m^3]");
  EXPECT_EQ(lines[2], "102\t450");

  // Level and volume both ways, extrapolated above the top, 0 at the bottom.
  for (double v : {0.0, 10.0, 150.0, 333.0, 450.0})
    EXPECT_NEAR(sp.VolumeFromLevel(sp.LevelFromVolume(v)), v, 1e-9);
  EXPECT_NEAR(sp.LevelFromVolume(150), 101, 1e-12);
  EXPECT_NEAR(sp.LevelFromVolume(750), 103, 1e-9);
  EXPECT_NEAR(sp.VolumeFromLevel(103), 750, 1e-9);
  EXPECT_NEAR(sp.LevelFromVolume(0), 100, 1e-12);

  sp.DistributeVolume(150);
  EXPECT_FLOAT_EQ(ponding.at(1, 1), 1000);
  EXPECT_FLOAT_EQ(ponding.at(1, 2), 500);
  EXPECT_EQ(ponding.at(1, 3), 0);
  std::vector<double> state(1);
  EXPECT_NEAR(sp.ReadLakeState(state), 150, 1e-3);
  sp.DistributeVolume(0);
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(ponding.at(1, c), 0) << c;
}

TEST_F(Lake, SetUpErrors) {
  {
    SCOPED_TRACE("tops 8 mm apart are one lake");
    Cells({{500, 0}, {499, 1008}});
    EXPECT_EQ(Make().levels.size(), 101u);
  }
  {
    SCOPED_TRACE("tops 2 cm apart");
    Cells({{500, 0}, {499, 1020}});
    ExpectFatal(213, "Value at row 1, col 2 is 500.02", [&] { Make(); });
  }
  {
    SCOPED_TRACE("a flat lake holds nothing");
    Cells({{500, 0}, {500, 0}});
    ExpectFatal(213, "lake 3: its top 500 equals its bottom", [&] { Make(); });
  }
  {
    SCOPED_TRACE("a cell in another subbasin");
    Cells({{500, 0}, {499, 1000}});
    zones.at(1, 2) = 2;
    ExpectFatal(224, "Lake 3 must be located completely within subbasin 1.", [&] { Make(); });
    zones.at(1, 2) = 1;
  }
  {
    // The soil model's subbasin of a cell: its code rounded to the nearest whole number.
    SCOPED_TRACE("soil codes 0.6 and 1.4 are subbasin 1, 1.6 is subbasin 2");
    Cells({{500, 0}, {499, 1000}});
    zones.at(1, 1) = 0.6f;
    zones.at(1, 2) = 1.4f;
    EXPECT_EQ(Make().levels.size(), 101u);
    zones.at(1, 2) = 1.6f;
    ExpectFatal(224, "Lake 3 must be located completely within subbasin 1.", [&] { Make(); });
    zones.at(1, 1) = zones.at(1, 2) = 1;
  }
  {
    SCOPED_TRACE("no cell");
    for (int c = 1; c <= cols; ++c) codes.at(1, c) = 4;
    ExpectFatal(224, "Lake 3 has no cell in the grid \"lake_codes\"", [&] { Make(); });
  }
  {
    SCOPED_TRACE("the table file cannot be created");
    Cells({{500, 0}, {499, 1000}});
    std::filesystem::remove("W_V_Table_03.dat");
    std::filesystem::create_directory("W_V_Table_03.dat");
    ExpectFatal(225, "error opening W_V_Table_03.dat for writing the waterlevel-volume-relation",
                [&] { Make(); });
  }
}

TEST_F(SmallLake, WarmStart) {
  {
    SCOPED_TRACE("a dry lake starts empty whatever V0 says");
    const SP_class sp =
        Make(" 3 file = l.txt V0 = 400 C0 = 0", "[abstraction_rule_reservoir_3]\n1\n1e9 0\n", 1);
    EXPECT_EQ(sp.Volume(), 0);
  }
  {
    SCOPED_TRACE("a wet cell gives the volume of its level");
    ponding.at(1, 2) = 500;
    const SP_class sp =
        Make(" 3 file = l.txt V0 = 400 C0 = 0", "[abstraction_rule_reservoir_3]\n1\n1e9 0\n", 1);
    EXPECT_NEAR(sp.Volume(), 150, 1e-9);
  }
}

// A lake on the soil's ponding, with a tracer the soil keeps as an amount (concentration
// times the ponding) and its twin kept as a concentration: 100 mm at 2 on one cell and 300 mm
// at 6 on the next. A warm start takes the first wet cell's 2, the read-back the lake's mean
// of 5, for both; the lake hands the cells back 5, times their ponding for the first.
TEST_F(SmallLake, PondingTracersInTheSoilsTwoForms) {
  tracer_count = 2;
  tracers.resize(3);
  tracers[2].evaporating = 1;
  ponding.at(1, 1) = 100;
  ponding.at(1, 2) = 300;
  amount_stack.at(1, 1) = 2 * 100;
  amount_stack.at(1, 2) = 6 * 300;
  conc_stack.at(1, 1) = 2;
  conc_stack.at(1, 2) = 6;
  SP_class sp =
      Make(" 3 file = l.txt V0 = 0 C0 = 0 0", "[abstraction_rule_reservoir_3]\n1\n1e9 0\n", 1);
  for (int t = 1; t <= 2; ++t) EXPECT_NEAR(sp.element_state[t], 2, 1e-6) << t;
  std::vector<double> state(3);
  sp.ReadLakeState(state);
  for (int t = 1; t <= 2; ++t) EXPECT_NEAR(state[t], 5, 1e-6) << t;
  sp.element_state = state;
  sp.DistributeVolume(state[0]);
  int wet = 0;
  for (int c = 1; c <= 3; ++c) {
    const float p = ponding.at(1, c);
    wet += p > 0;
    EXPECT_NEAR(amount_stack.at(1, c), p > 0 ? 5 * p : 0, 1e-3) << c;
    EXPECT_NEAR(conc_stack.at(1, c), p > 0 ? 5 : 0, 1e-6) << c;
  }
  EXPECT_GT(wet, 0);
}

TEST_F(SmallLake, SpillAboveTheRuleTable) {
  // q = 1 + (V - 300) / 300 m3/s beyond the last line; the top 102 m holds 450 m3 and
  // each further metre 300 m3. One sub-interval of 60 s.
  const std::string rules = "[abstraction_rule_reservoir_3]\n2\n0 0\n300 1\n";
  const struct {
    double volume, inflow, outflow;
  } cases[] = {
      {700, 10, 10},              // level 104.8 m, the inflow passes
      {700, 2, 1 + 520.0 / 300},  // level above, but the extrapolated outflow is larger
      {250, 5, 1 + 250.0 / 300},  // 102.3 m: not 0.5 m above the top
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume + c.inflow);
    SP_class sp = Make(" 3 file = l.txt V0 = 0 C0 = 0", rules);
    sp.element_state[0] = c.volume;
    EXPECT_NEAR(sp.ComputeOutflow(2001, 3, 1, 1, c.inflow, 1), c.outflow, 1e-6);
  }
}

TEST_F(SmallLake, GroundwaterExchange) {
  with_exchange = true;
  ponding.at(1, 1) = 100;
  baseflow.at(1, 1) = 2;
  const struct {
    bool groundwater;
    float q;
    double qgw;
  } cases[] = {
      {true, 0, -100.0 * 2 * 3600},       // baseflow [m/s]
      {false, 0, -100.0 * 2 / 1000 * 6},  // baseflow [mm] per each of 6 sub-steps
      {false, 0.5f, 0.5 * 100 * 3600},
  };
  for (const auto& c : cases) {
    q_down.at(1, 1) = c.q;
    SP_class sp = Make(" 3 file = l.txt V0 = 10 C0 = 0");
    sp.SetGroundwaterLink(c.groundwater, 6);
    ponding.at(1, 1) = 100;
    Step(sp, 0);
    EXPECT_NEAR(sp.m3[balance_term::QGW], c.qgw, 1e-9 * std::fabs(c.qgw));
  }
  with_exchange = false;
  // Without the exchange grids no groundwater term; A counts the wet cells.
  for (const auto& [v0, area] : {std::pair{"10", 100.0}, std::pair{"150", 200.0}}) {
    SP_class sp = Make(std::string(" 3 file = l.txt V0 = ") + v0 + " C0 = 0");
    Step(sp, 0);
    EXPECT_EQ(sp.m3[balance_term::QGW], 0);
    EXPECT_EQ(sp.area_m2, area) << v0;
  }
}

TEST_F(SmallLake, BalanceOverStepsWithRainAndEvaporation) {
  // q = V / 3600 s up to 1e6 m3; the test acts as the soil model between the steps.
  SP_class sp = Make(" 3 file = l.txt V0 = 200 C0 = 0 dTmin = 600",
                     "[abstraction_rule_reservoir_3]\n2\n0 0\n1e6 277.777777\n");
  const double v0 = sp.Volume();
  double in = 0, out = 0, taken = 0;
  unsigned seed = 7;
  for (int t = 0; t < 300; ++t) {
    seed = seed * 1103515245u + 12345u;
    const float p = (seed >> 16) % 7 == 0 ? static_cast<float>((seed >> 8) % 40) : 0.f;
    const float e = 0.3f;
    for (int c = 1; c <= 3; ++c) {
      rain.at(1, c) = p;
      evaporation.at(1, c) = e;
      float& pond = ponding.at(1, c);
      if (pond > 0) pond = std::max(0.f, pond + p - e);
    }
    const double exchange_before = sp.Exchange();
    const double gap_before = sp.distribution_gap_m3;  // the cells' float rounding
    const double inflow = (t % 50) < 10 ? 0.05 : 0.0;
    const double irrigation = t % 30 == 0 ? 20 : 0, abstraction = t % 45 == 0 ? 500 : 0;
    Step(sp, inflow, 60, irrigation, abstraction);
    using namespace balance_term;
    const double exchange = sp.Exchange() - exchange_before;
    ASSERT_NEAR(sp.m3[Err], exchange + gap_before - (sp.m3[PREC] - sp.m3[ETR] + sp.m3[QGW]),
                1e-9 * (sp.Volume() + 1))
        << t;
    ASSERT_LT(std::fabs(sp.distribution_gap_m3), 1e-6 * sp.Volume() + 1e-3) << t;
    in += sp.m3[Qin];
    out += sp.m3[Qout];
    taken += sp.m3[Irrig] + sp.m3[Abstr];
  }
  EXPECT_GT(out, 0);
  EXPECT_GT(taken, 0);
  EXPECT_NEAR(in - out - taken + sp.Exchange() + sp.distribution_m3, sp.Volume() - v0,
              1e-9 * (in + v0));
  EXPECT_EQ(capture.ConsoleText().find("its cells hold"), std::string::npos)
      << capture.ConsoleText();
}

// A shore cell whose ground lies at the lake's top (no maximum ponding) and one within 1 cm
// of it: above its top the lake rises over every cell, and with nothing flowing in or out
// and the soil model taking nothing its volume stays what it was, step after step.
TEST_F(Lake, AboveItsTopWithAShoreCell) {
  Cells({{100, 2000}, {101.995f, 5}, {102, 0}});
  SP_class sp =
      Make(" 3 file = l.txt V0 = 1000 C0 = 0", "[abstraction_rule_reservoir_3]\n2\n0 0\n1e9 0\n");
  // 200 + 0.5 (+0) m3 at the top 102 m; above it 300 m2 wet.
  EXPECT_NEAR(sp.VolumeFromLevel(sp.levels[0] + 1), sp.volumes[0] + 300, 1e-9);
  EXPECT_NEAR(sp.LevelFromVolume(sp.volumes[0] + 600), sp.levels[0] + 2, 1e-9);
  const double w = sp.LevelFromVolume(1000);
  EXPECT_NEAR(ponding.at(1, 3), (w - 102) * 1000, 1e-2);
  std::vector<double> state(1);
  for (int t = 0; t < 24 * 31; ++t) {
    Step(sp, 0);
    ASSERT_NEAR(sp.ReadLakeState(state), 1000, 1e-3) << t;
    ASSERT_NEAR(sp.Exchange(), 0, 1e-3) << t;
  }
  EXPECT_EQ(capture.ConsoleText().find("its cells hold"), std::string::npos)
      << capture.ConsoleText();
}

// A volume the cells cannot hold as asked is reported with the lake, the step and the m3.
TEST_F(SmallLake, DistributionGapIsReported) {
  SP_class sp = Make(" 3 file = l.txt V0 = 200 C0 = 0");
  sp.distribution_gap_m3 = 0;
  ponding.at(1, 1) = std::numeric_limits<float>::infinity();  // no float cell holds it
  Step(sp, 0);
  EXPECT_NE(capture.ConsoleText().find("lake 3, 2001-3-1 1 h: its cells hold"), std::string::npos)
      << capture.ConsoleText();
}

}  // namespace
