#include "soil/irrigate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/irrigtable.h"
#include "control/soiltable.h"
#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"
#include "tests/support/diag_capture.h"
#include "tests/support/omp_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_grid.h"
#include "tests/support/tiny_raster.h"

namespace {

using irrigation::cell_inputs;
using irrigation::RuleAmount;

irrigation_table_entry DateRule(int origin) {
  irrigation_table_entry e;
  e.method = irrigation_method::date_list;
  e.origin = origin;
  e.tabcnt = 2;
  e.month = {0, 5, 6};
  e.day = {0, 15, 1};
  e.amount = {0, 24, 48};
  return e;
}

irrigation_table_entry DemandRule(int method, int origin, double min_ratio = 0) {
  irrigation_table_entry e;
  e.method = method;
  e.origin = origin;
  e.min_ETR2ETP = min_ratio;
  return e;
}

// -- the rule of one cell --

TEST(IrrigationRule, DatedAmountsOnTheirDaysOnly) {
  const irrigation_table_entry rule = DateRule(2);
  struct row {
    long month, day;
    float step, amount;
  } rows[] = {{5, 15, 60, 1}, {6, 1, 60, 2}, {6, 1, 1440, 48}, {5, 16, 60, 0}, {1, 15, 60, 0}};
  for (const row& r : rows) {
    cell_inputs in;
    in.step_min = r.step;
    in.month = r.month;
    in.day = r.day;
    EXPECT_FLOAT_EQ(RuleAmount(rule, 7, in), r.amount) << r.month << "-" << r.day;
  }
}

// One cell through a sequence of steps: root-zone water content, expected amount.
struct demand_step {
  float sb1, etr2etp, amount;
};

void RunSequence(const irrigation_table_entry& rule, float step_min,
                 const std::vector<demand_step>& steps, const char* what) {
  cell_inputs in;
  in.step_min = step_min;
  in.sblow = 0.2f;
  in.sbhigh = 0.3f;
  in.root_depth_m = 0.5f;
  in.max_pumping = 1000;
  float e = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    in.sb1 = steps[k].sb1;
    in.etr2etp = steps[k].etr2etp;
    e = RuleAmount(rule, e, in);
    EXPECT_NEAR(e, steps[k].amount, 1e-4) << what << " step " << k;
  }
}

TEST(IrrigationRule, DemandMethodsStartKeepAndStop) {
  // Deficit at 0.1: (0.3 - 0.1) x 0.5 m x 1000 = 100 mm a day.
  const irrigation_table_entry suction = DemandRule(irrigation_method::suction_demand, 2);
  RunSequence(suction, 60,
              {{0.25f, 1, 0},
               {0.1f, 1, 100.f / 24},
               {0.15f, 1, 100.f / 24},
               {0.25f, 1, 100.f / 24},
               {0.3f, 1, 0},
               {0.25f, 1, 0}},
              "method 3 hourly");
  RunSequence(suction, 1440, {{0.1f, 1, 100}, {0.15f, 1, 100}, {0.25f, 1, 0}, {0.2f, 1, 0}},
              "method 3 daily");
  const irrigation_table_entry ratio = DemandRule(irrigation_method::et_demand, 2, 0.7);
  RunSequence(ratio, 60,
              {{0.1f, 0.8f, 0},
               {0.1f, 0.6f, 100.f / 24},
               {0.2f, 0.6f, 100.f / 24},
               {0.2f, 0.9f, 100.f / 24},
               {0.3f, 0.9f, 0}},
              "method 4 hourly");
  RunSequence(ratio, 1440, {{0.1f, 0.5f, 100}, {0.1f, 0.6f, 100}, {0.25f, 0.8f, 0}},
              "method 4 daily");
}

TEST(IrrigationRule, GroundwaterIsCappedByPumping) {
  cell_inputs in;
  in.step_min = 1440;
  in.month = 5;
  in.day = 15;
  in.max_pumping = 2;
  irrigation_table_entry rule = DateRule(1);
  rule.amount[1] = 5;
  EXPECT_FLOAT_EQ(RuleAmount(rule, 0, in), 2);
  EXPECT_FLOAT_EQ(irrigation::RuleAsks(rule, 0, in), 5);  // what the well falls short of
  EXPECT_FLOAT_EQ(RuleAmount(DateRule(2), 0, in), 24);    // surface water is not pumped
  rule.method = 7;                                        // a method of its own keeps its amount
  EXPECT_FLOAT_EQ(RuleAmount(rule, 1.5f, in), 1.5f);
}

TEST(IrrigationRule, RiverFlowUnits) {
  EXPECT_DOUBLE_EQ(irrigation::FlowMm(1, 1, 60), 3.6);
  EXPECT_DOUBLE_EQ(irrigation::FlowM3s(3.6, 1, 60), 1);
  EXPECT_DOUBLE_EQ(irrigation::FlowMm(2, 4, 1440), 43.2);
}

// -- the model on a raster --

// Rule indices of the fixture's table.
enum rule_index { no_rule = 0, surface_dates = 1, ground_dates = 2, surface_fixed = 3 };

class IrrigationOnRaster : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  std::string dir_slash = dir.Dir().string() + "/";
  std::filesystem::path saved_dir;
  std::unique_ptr<TinyRaster> raster;
  std::unique_ptr<irrigation_table_entry[]> table;
  statfile_registry stats = statfile_registry(statfile_registry_entries);
  int output_list[1] = {0};
  int flow_control = 1;
  std::string statcodes[2] = {"2001", "2001"};
  float step_min = 60;
  std::unique_ptr<irrigation_limits> maxirrig, from_reservoirs;
  std::unique_ptr<routing_target> target;
  std::unique_ptr<abfrel> shares;
  std::unique_ptr<riverflow_table> river;

  void SetUp() override {
    saved_dir = std::filesystem::current_path();
    std::filesystem::current_path(dir.Dir());
    // 1: surface water 24 mm a day on 15 May; 2: the same from groundwater;
    // 3: surface water by a rule that keeps the amount it has.
    table.reset(new irrigation_table_entry[4]);
    table[0].code = 3;
    table[1] = DateRule(2);
    table[2] = DateRule(1);
    table[3] = DemandRule(9, 2);
  }
  void TearDown() override {
    FreeSoilWater();
    std::filesystem::current_path(saved_dir);
  }

  // Cells of 1 km2, one row; the grids the soil model would register. The soil's zone
  // grid is the run's.
  void MakeRaster(const std::vector<float>& zones, float nodata = -777) {
    FreeSoilWater();
    raster = std::make_unique<TinyRaster>(1, static_cast<int>(zones.size()), zones, 1000.f,
                                          capture.Diag(), nodata);
    raster->AddGrid("zonegrid_soilmodel", 0.f);
    FillGrid(raster->Grid("zonegrid_soilmodel"), 1, static_cast<int>(zones.size()), zones);
    raster->AddGrid("precipitation", 0.f);
    raster->AddGrid("irrigation_codes", 0.f);
    raster->AddGrid("Max_Pumping", 100.f);
    raster->AddGrid("irrigation_amounts", 0.f);
    raster->AddGrid("SB_1_grid", 0.3f);
    raster->AddGrid("SBLOW_grid", 0.2f);
    raster->AddGrid("SBHIGH_grid", 0.3f);
    raster->AddGrid("ETR2ETP", 1.f);
    raster->AddGrid("root_depth1", 0.5f);
    const int n = raster->object().nzones;
    maxirrig = std::make_unique<irrigation_limits>(1, n);
    from_reservoirs = std::make_unique<irrigation_limits>(1, n);
    target = std::make_unique<routing_target>(n);
    shares = std::make_unique<abfrel>(raster->object().zones, n);
    river = std::make_unique<riverflow_table>(n);
  }
  // Per cell: rule index and amount carried from the step before.
  void SetCells(const std::vector<int>& rules, const std::vector<float>& amounts = {}) {
    for (std::size_t k = 0; k < rules.size(); ++k) {
      const int c = static_cast<int>(k) + 1;
      raster->Grid("irrigation_codes")[1][c] = static_cast<float>(rules[k]);
      if (k < amounts.size()) raster->Grid("irrigation_amounts")[1][c] = amounts[k];
    }
  }

  // The soil the wells draw on: in every cell one layer of 0.1 m, the groundwater layer,
  // at water content 0.3 holding the tracer at soil_conc (stored as the soil keeps a
  // non-evaporating tracer: concentration x mm of water; its grid shows the concentration).
  std::vector<soil_table_entry> soil_table = std::vector<soil_table_entry>(2);
  float*** soil_stacks[2] = {};  // water content, tracer
  void AddSoilWater(float soil_conc) {
    modelobject& o = raster->object();
    const int n = raster->cols();
    soil_table[1].thickness = {0, 0.1};
    const char* ids[] = {"theta", "concstor_tracer_1_unsatzon_model"};
    const float grids[] = {0.3f, soil_conc};
    const float values[] = {0.3f, soil_conc * 0.3f * 1000 * 0.1f};
    for (int k = 0; k < 2; ++k) {
      const int i = raster->AddGrid(ids[k], grids[k]);
      soil_stacks[k] = o.three_d_matrix(1, 1, 1, n, 1);
      for (int c = 1; c <= n; ++c) soil_stacks[k][1][c][0] = soil_stacks[k][1][c][1] = values[k];
      o.memory_grids[i].stack = soil_stacks[k];
      o.memory_grids[i].highest_layer = 1;
    }
    raster->AddGrid("groundwater_level", 1.f);
    raster->AddGrid("soil_types", 1.f);
  }
  void FreeSoilWater() {
    for (float***& stack : soil_stacks) {
      if (stack != nullptr) raster->object().free_three_d_matrix(stack, 1, 1, 1, raster->cols(), 1);
      stack = nullptr;
    }
  }

  std::string Section() const {
    return "[irrigation]\n" + std::to_string(flow_control) + " # flow control\n" +
           std::to_string(step_min) + " # time step\n" + "gw.sta " + statcodes[0] +
           " # groundwater\n" + "sw.sta " + statcodes[1] + " # surface water\n";
  }

  submodel_settings Settings() {
    submodel_settings s = raster->RunSettings(dir_slash, 2004, output_list, 0);
    s.soil_entries = soil_table.data();
    return s;
  }

  std::unique_ptr<irrigationclass> Build(int& error) {
    const std::string path = dir.Write("run.ctl.$$$", Section());
    return std::make_unique<irrigationclass>(error, capture.Diag(), stats.data(),
                                             statfile_registry_count, "irrigation", path,
                                             Settings(), table.get());
  }
  // Linked, with one tracer set up and the soil's storage linked. The model keeps the tracer
  // table, so the fixture holds it.
  tracer_info_entry chloride_table[2];
  std::unique_ptr<irrigationclass> BuildWithChloride() {
    chloride_table[1].name = "chloride";
    chloride_table[1].statcode = 2001;
    chloride_table[1].statext = "sta";
    chloride_table[1].gridext = "grd";
    auto m = BuildLinked();
    int error = 0;
    m->InitTracers(error, 1, chloride_table, stats.data(), statfile_registry_count);
    EXPECT_EQ(error, 0);
    m->LinkTracerStorage();
    return m;
  }
  std::unique_ptr<irrigationclass> BuildLinked() {
    int error = 0;
    auto m = Build(error);
    if (error != 0) throw error;
    m->SetRiverflowTable(river.get());
    m->SetMaxIrrig(maxirrig.get(), from_reservoirs.get());
    m->SetRoutingTarget(target.get());
    m->SetAbfrel(shares.get());
    m->SetInitialized(1);
    return m;
  }
  float Cell(const char* grid, int c) { return raster->Grid(grid)[1][c]; }
};

TEST_F(IrrigationOnRaster, OffReadsTheHeadOnly) {
  MakeRaster({1, 2});
  raster->Remove("SB_1_grid");
  flow_control = 0;
  int error = -1;
  auto m = Build(error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(m->GetIrrigationDemand(), nullptr);
  m->SetMaxIrrig(nullptr, nullptr);  // no routing needed
  m->TimeStep(1, 15, 5, 2004);
  m->FreeMemory();
}

TEST_F(IrrigationOnRaster, SetUpFailures) {
  MakeRaster({1, 2});
  {
    int error = 0;
    auto m = Build(error);
    ASSERT_EQ(error, 0);
    struct row {
      std::function<void()> call;
      const char* text;
    } rows[] = {
        {[&] { m->SetMaxIrrig(nullptr, from_reservoirs.get()); },
         "if irrigation is modelled, also routing has to be modelled!\n(Adress of array "
         "maxirrig[] is NULL\n"},
        {[&] { m->SetMaxIrrig(maxirrig.get(), nullptr); },
         "modelled!\n(Adress of array maxirrigFromReservoirs[] is NULL\n"},
        {[&] { m->SetRoutingTarget(nullptr); },
         "modelled! \n(Adress of array routing-target is NULL)\n"},
        {[&] { m->SetAbfrel(nullptr); }, "modelled! \n(Adress of array abfrel is NULL)\n"},
        {[&] { m->TimeStep(1, 15, 5, 2004); }, "modelled!"},
    };
    for (const row& r : rows) ExpectFatal(irrigation_err::no_routing, r.text, r.call);
    m->FreeMemory();
  }
  raster->Remove("SBHIGH_grid");
  int error = 0;
  auto m = Build(error);
  EXPECT_EQ(error, err::grid_missing);
  EXPECT_NE(capture.ConsoleText().find("SBHIGH_grid"), std::string::npos);
}

TEST_F(IrrigationOnRaster, GroundwaterCappedAndBookedAndAddedToPrecipitation) {
  MakeRaster({1, 2, 2}, 9999);  // a positive nodata
  SetCells({ground_dates, surface_dates, no_rule});
  table[2].amount[1] = 120;  // 5 mm an hour
  raster->Fill("Max_Pumping", 2);
  raster->Fill("precipitation", 1);
  (*maxirrig)[0][2] = 100;
  auto m = BuildLinked();
  m->TimeStep(1, 15, 5, 2004);
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 1), 2);
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 2), 1);
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 3), 0);
  EXPECT_FLOAT_EQ(Cell("precipitation", 1), 3);
  EXPECT_FLOAT_EQ(Cell("precipitation", 2), 2);
  EXPECT_FLOAT_EQ(Cell("precipitation", 3), 1);
  EXPECT_DOUBLE_EQ(m->gw_stat.Zone(1).sx, 2);
  EXPECT_DOUBLE_EQ(m->sw_stat.Zone(1).sx, 0);
  EXPECT_DOUBLE_EQ(m->gw_stat.Zone(2).sx, 0);
  EXPECT_DOUBLE_EQ(m->sw_stat.Zone(2).sx, 1);  // two cells, 1 and 0 mm
  EXPECT_DOUBLE_EQ(m->sw_stat.Zone(2).RelCellSum, 2);
  // The next day no rule gives water.
  m->TimeStep(1, 16, 5, 2004);
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 1), 0);
  EXPECT_FLOAT_EQ(Cell("precipitation", 1), 3);
  m->TimeStep(1, 15, 5, 2005);  // the dates come back every year
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 1), 2);
  EXPECT_FLOAT_EQ(Cell("precipitation", 1), 5);
  m->FreeMemory();
}

// Wells that give less than their rules ask: the first step it happens tells it for each
// rule, naming the rule, the subbasin and the paragraph of README.md that explains the cap;
// a well that gives all, and surface water, tell nothing.
TEST_F(IrrigationOnRaster, AWellGivingLessThanItsRuleAsksIsToldOncePerRule) {
  MakeRaster({1, 2, 2, 3});
  table[2].code = 2;
  table[2].name = "meadow_well";
  table[3] = DemandRule(irrigation_method::suction_demand, 1);
  table[3].code = 3;
  table[3].name = "field_well";
  SetCells({ground_dates, ground_dates, surface_dates, surface_fixed});
  raster->Fill("Max_Pumping", 0);
  raster->Grid("Max_Pumping")[1][1] = 100;  // gives the 1 mm its rule asks
  raster->Grid("Max_Pumping")[1][4] = 0.5f;
  raster->Grid("SB_1_grid")[1][4] = 0.1f;  // dry: (0.3 - 0.1) x 0.5 m / 24 asked an hour
  (*maxirrig)[0][2] = 100;
  auto m = BuildLinked();
  const size_t before = capture.ConsoleText().size();
  m->TimeStep(1, 15, 5, 2004);
  m->TimeStep(2, 15, 5, 2004);
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 1), 1);
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 2), 0);
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 4), 0.5f);
  const std::string said = capture.ConsoleText().substr(before);
  const char* paragraph =
      "(README.md, \"Tables\": \"Groundwater irrigation brings its water from outside the "
      "model\")";
  const std::string told[] = {
      "irrigation rule 2 (meadow_well): in subbasin 2 (row 1, column 2) its well gives 0 mm of "
      "the 1 mm it asks in the step of 15.5.2004 1 h",
      "irrigation rule 3 (field_well): in subbasin 3 (row 1, column 4) its well gives 0.5 mm of "
      "the 4.16667 mm it asks in the step of 15.5.2004 1 h"};
  for (const std::string& t : told) {
    const size_t at = said.find(t);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NE(said.find(paragraph, at), std::string::npos) << said;
  }
  size_t count = 0;
  for (size_t at = said.find("irrigation rule"); at != std::string::npos;
       at = said.find("irrigation rule", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << said;
  m->FreeMemory();
}

// One subbasin, one surface cell of 10 mm, no routing network: what the reservoirs and
// the river give decides the amount and what routing is told.
TEST_F(IrrigationOnRaster, ShortageRescalesTheSurfaceAmount) {
  struct row {
    float reservoirs, river, amount, used_from_reservoirs;
    const char* what;
  } rows[] = {
      {20, 0, 10, 10, "reservoirs cover the whole demand"},
      {0, 20, 10, 0, "the river covers it"},
      {0, 4, 4, 0, "the river gives 4 of 10"},
      {6, 2, 8, 6, "reservoirs 6, the river half of the other 4"},
      {6, 0, 6, 6, "reservoirs 6, the river nothing"},
  };
  for (const char* code : {"2001", "1000"}) {
    statcodes[1] = code;  // routing sees the demand whether the file is written or not
    for (const row& r : rows) {
      MakeRaster({1});
      SetCells({surface_fixed}, {10});
      (*from_reservoirs)[0][1] = r.reservoirs;
      (*maxirrig)[0][1] = r.river;
      auto m = BuildLinked();
      m->TimeStep(1, 15, 5, 2004);
      EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 1), r.amount) << r.what;
      EXPECT_FLOAT_EQ((*from_reservoirs)[0][1], r.used_from_reservoirs) << r.what;
      const zone_record& d = (*m->GetIrrigationDemand())[1];
      EXPECT_DOUBLE_EQ(d.sx / d.RelCellSum, r.amount) << r.what << " " << code;
      EXPECT_FLOAT_EQ(Cell("precipitation", 1), r.amount) << r.what;
      m->FreeMemory();
    }
  }
}

// Subbasins 1 and 2 drain into 3, 3 into 4; 1 km2 each. Subbasin 3 asks 3.6 mm (1 m3/s
// over an hour), subbasin 4 asks 12.8 mm and its river holds 10 mm.
TEST_F(IrrigationOnRaster, RiverWithdrawalsLowerTheFlowDownstreamOnce) {
  MakeRaster({1, 2, 3, 4});
  SetCells({no_rule, no_rule, surface_fixed, surface_fixed}, {0, 0, 3.6f, 12.8f});
  target->receiving_zone = {0, 3, 3, 4, 0};
  (*maxirrig)[0][3] = 100;
  (*maxirrig)[0][4] = 10;
  for (int z = 3; z <= 4; ++z) {
    (*river)[z].tg_index = z - 2;
    (*river)[z].area = z - 2;  // km2
    (*river)[z].flowm3s = 5;
  }
  auto m = BuildLinked();
  m->TimeStep(1, 15, 5, 2004);
  // Subbasin 3 takes 1 m3/s once; 4 loses that and takes the 6.4 mm left to it.
  EXPECT_NEAR((*river)[3].flowm3s, 4, 1e-6);
  EXPECT_NEAR((*river)[3].flow_mm[0], 14.4, 1e-5);
  EXPECT_NEAR((*river)[4].flowm3s, 5 - 1 - 6.4 / 3.6, 1e-6);
  EXPECT_NEAR((*river)[4].flow_mm[0], (5 - 1 - 6.4 / 3.6) / 2 * 3.6, 1e-5);
  EXPECT_FLOAT_EQ((*maxirrig)[0][3], 1);
  EXPECT_FLOAT_EQ((*maxirrig)[0][4], 0.5f);
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 3), 3.6f);
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 4), 6.4f);
  m->FreeMemory();
}

TEST_F(IrrigationOnRaster, AnotherRegionChangesNoCellButWritesItsRows) {
  MakeRaster({1});
  SetCells({ground_dates});
  raster->Fill("precipitation", 1);
  auto m = BuildLinked();
  m->mpi_region = 1;
  m->TimeStep(1, 15, 5, 2004);
  m->TimeStep(2, 15, 5, 2004);
  EXPECT_FLOAT_EQ(Cell("irrigation_amounts", 1), 0);
  EXPECT_FLOAT_EQ(Cell("precipitation", 1), 1);
  m->FreeMemory();
  const std::string rows = TempDir::Read(dir_slash + "gw.sta");
  EXPECT_NE(rows.find("2004\t 5\t15\t 2\t0.0000"), std::string::npos) << rows;
}

// Code 0 is a subbasin of the soil model like any other: its cells are cut to what the
// river gives and get the water they book.
TEST_F(IrrigationOnRaster, ZoneCodeZeroIsRescaledAndAddedAsAnyOther) {
  MakeRaster({0, 1});
  SetCells({surface_fixed, surface_fixed}, {10, 10});
  raster->Fill("precipitation", 1);
  (*maxirrig)[0][1] = 5;  // the river gives half of zone 0's and half of zone 1's demand
  (*maxirrig)[0][2] = 5;
  auto m = BuildLinked();
  m->TimeStep(1, 15, 5, 2004);
  for (int c = 1; c <= 2; ++c) {
    EXPECT_FLOAT_EQ(Cell("irrigation_amounts", c), 5) << c;
    EXPECT_FLOAT_EQ(Cell("precipitation", c), 6) << c;
  }
  m->FreeMemory();
}

TEST_F(IrrigationOnRaster, TracerOfIrrigationWaterMixesBothOrigins) {
  MakeRaster({1, 1, 2, 2});
  SetCells({ground_dates, surface_dates, surface_dates, no_rule});
  raster->Fill("precipitation", 3);
  raster->Grid("precipitation")[1][4] = 0;
  raster->AddGrid("concflux_tracer_1_input", 2.f);
  AddSoilWater(10);
  (*maxirrig)[0][1] = (*maxirrig)[0][2] = 100;
  (*maxirrig)[1][1] = 6;  // river water of subbasin 1
  auto m = BuildWithChloride();
  m->TimeStep(1, 15, 5, 2004);  // 1 mm on cells 1 to 3
  float** conc = m->tracers[1].concflux_grid;
  EXPECT_FLOAT_EQ(conc[1][1], (3 * 2 + 1 * 10) / 4.f);
  EXPECT_FLOAT_EQ(conc[1][2], (3 * 2 + 1 * 6) / 4.f);
  EXPECT_FLOAT_EQ(conc[1][3], (3 * 2 + 1 * 0) / 4.f);  // subbasin 2's river carries none
  EXPECT_FLOAT_EQ(conc[1][4], 0);                      // neither rain nor irrigation
  const zone_record& z1 = m->tracers[1].statistics->zones[1];
  EXPECT_DOUBLE_EQ(z1.sx / z1.RelCellSum, (16 + 12) / 8.0);
  m->FreeTracers();
  m->FreeMemory();
}

// Subbasin 1 asks 0.5 mm (1 mm on cell 2 of two cells); the reservoirs give their share at
// their own concentration (8), the river the rest at its (6); the rain brings 3 mm at 2.
TEST_F(IrrigationOnRaster, ReservoirWaterCarriesTheReservoirsTracer) {
  struct row {
    float reservoirs, conc;
    const char* what;
  } rows[] = {
      {0, (3 * 2 + 1 * 6) / 4.f, "the river alone"},
      {0.25f, (3 * 2 + 0.5f * 8 + 0.5f * 6) / 4.f, "half from the reservoirs"},
      {100, (3 * 2 + 1 * 8) / 4.f, "the reservoirs alone"},
  };
  for (const row& k : rows) {
    SCOPED_TRACE(k.what);
    MakeRaster({1, 1});
    SetCells({no_rule, surface_dates});
    raster->Fill("precipitation", 3);
    raster->AddGrid("concflux_tracer_1_input", 2.f);
    AddSoilWater(10);  // no cell draws on it
    (*maxirrig)[0][1] = 100;
    (*maxirrig)[1][1] = 6;
    (*from_reservoirs)[0][1] = k.reservoirs;
    (*from_reservoirs)[1][1] = 8;
    auto m = BuildWithChloride();
    m->TimeStep(1, 15, 5, 2004);
    ASSERT_FLOAT_EQ(Cell("irrigation_amounts", 2), 1);
    EXPECT_FLOAT_EQ(m->tracers[1].concflux_grid[1][2], k.conc);
    m->FreeTracers();
    m->FreeMemory();
  }
}

TEST_F(IrrigationOnRaster, SameResultOnOneAndFourThreads) {
  std::vector<float> zones, amounts;
  std::vector<int> rules;
  for (int k = 0; k < 40; ++k) {
    zones.push_back(static_cast<float>(1 + k % 3));
    rules.push_back(k % 4);
    amounts.push_back(0.1f * static_cast<float>(k % 7));
  }
  std::vector<float> results[2];
  for (int threads : {1, 4}) {
    ScopedThreads scoped(threads);
    MakeRaster(zones);
    SetCells(rules, amounts);
    for (int c = 1; c <= 40; ++c) raster->Grid("Max_Pumping")[1][c] = 0.05f * c;
    (*maxirrig)[0][1] = 0.3f;
    (*from_reservoirs)[0][2] = 0.2f;
    auto m = BuildLinked();
    m->TimeStep(1, 15, 5, 2004);
    for (int c = 1; c <= 40; ++c) {
      results[threads == 4].push_back(Cell("irrigation_amounts", c));
      results[threads == 4].push_back(Cell("precipitation", c));
    }
    for (int z = 1; z <= 3; ++z) results[threads == 4].push_back((*m->GetIrrigationDemand())[z].sx);
    m->FreeMemory();
  }
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
