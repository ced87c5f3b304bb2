// Irrigation over the real soil and irrigation models: each cell irrigates in the soil
// subbasin it lies in, whatever the codes of the run's zone grid; groundwater irrigation
// carries the tracer of the water a well draws, the saturated layers', also where layers
// hold no water and on a drying field; the soil takes the water and the tracer mass that
// irrigation books; a continued run goes on with a running irrigation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/routing_links.h"
#include "soil/irrigate.h"
#include "tests/soil/soil_fixture.h"
#include "tests/support/omp_threads.h"

namespace {

constexpr float no_data = -32768.f;
constexpr float input_conc = 1;      // of the rain (none falls)
constexpr long irrigation_day = 12;  // of March
// The rules of the table, each on 12 March: mm per hourly step and origin.
enum rule_index { well = 1, river_rule = 2, trickle = 3 };
constexpr float rule_mm[] = {0, 5, 3, 1};
constexpr int rule_origin[] = {0, 1, 2, 2};
constexpr float well_mm = rule_mm[well];

class IrrigationOverSoil : public SoilOnTinyGrid {
 protected:
  std::vector<tracer_info_entry> table = std::vector<tracer_info_entry>(1);
  std::unique_ptr<unsatzonmodellklasse> soil;
  std::unique_ptr<irrigationclass> irrigator;
  std::unique_ptr<irrigation_limits> maxirrig, from_reservoirs;
  std::unique_ptr<routing_target> target;
  std::unique_ptr<abfrel> shares;
  std::unique_ptr<riverflow_table> river;
  bool evaporating = false;
  std::function<void(irrigation_table_entry&)> set_well;  // changes the well's rule

  // A 2 cm sand without residual water over nine layers of loam.
  void SetUp() override {
    SoilOnTinyGrid::SetUp();
    TextFile text(
        "1\n1 sand_over_loam { method = MultipleHorizons;\nlayers = 1 9; ksat = 8e-5 1e-6; "
        "thickness = 0.02 0.1; theta_sat = 0.43 0.40; theta_res = 0 0.04; alpha = 14.5 1.5; "
        "Par_n = 2.68 1.4;\n}\n");
    soils = ReadSoilTable(text.get(), *capture.Diag(), "test", 2);
    section.writecode = 3;  // the soil's grids at the end of the run, as a first run writes them
  }

  // One row of cells: the soil model's subbasin codes (no_data outside) and each cell's
  // rule. The run's zone grid covers the same cells with codes of its own (1 unless given).
  void Start(const std::vector<float>& codes, const std::vector<float>& rules,
             const std::vector<float>& run_codes = {}) {
    const int n = static_cast<int>(codes.size());
    MakeRaster(1, n, codes, no_data);
    if (!run_codes.empty()) FillGrid(raster->zone_grid(), 1, n, run_codes);
    // The same parameters for every subbasin, each code listed but 0, which the code line
    // cannot name (a subbasin of code 0 keeps the soil's unset values).
    std::set<float> listed(codes.begin(), codes.end());
    listed.erase(no_data);
    listed.erase(0.f);
    std::string code_line, block;
    for (float code : listed) code_line += std::to_string(static_cast<int>(code)) + " ";
    for (const char* value : {"2", "10", "0.5", "0.5", "1", "0.1"}) {
      block += "\n";
      for (std::size_t k = 0; k < listed.size(); ++k) block += std::string(value) + " ";
    }
    section.block = code_line + block + "\n";

    irrigation.reset(new irrigation_table_entry[4]);
    irrigation[0].code = 3;
    for (int k = well; k <= trickle; ++k) {
      irrigation_table_entry& rule = irrigation[k];
      rule.code = k;
      rule.method = irrigation_method::date_list;
      rule.origin = rule_origin[k];
      rule.psi_dry = 5;
      rule.psi_wet = 1;
      rule.tabcnt = 1;
      rule.month = {0, 3};
      rule.day = {0, irrigation_day};
      rule.amount = {0, rule_mm[k] * 24};
      if (k == well && set_well) set_well(rule);
    }
    AddGrid("irrigation_codes", rules);
    table.assign(1, tracer_info_entry{});
    table.push_back(TestTracer("chl"));
    table[1].statcode = 2001;  // irrigation books into its statistics' records
    table[1].evaporating = evaporating ? 1 : 0;
    AddGrid("concflux_tracer_1_input", input_conc);

    soil = BuildOrThrow();
    soil->UpdateMaxPumping();
    submodel_settings run = Settings();
    run.zone_index = soil->zone_index;
    run.zones = soil->zones;
    run.nzones = soil->nzones;
    run.max_zone_code = soil->max_zone_code;
    int error = 0;
    irrigator = std::make_unique<irrigationclass>(
        error, capture.Diag(), stats.data(), statfile_registry_count, "irrigation",
        dir.Write("irrigation.ctl", "[irrigation]\n1\n60\ngw.sta 2001\nsw.sta 2001\n"), run,
        irrigation.get());
    ASSERT_EQ(error, 0);
    // As the run does: irrigation's tracer grid first, so that the soil takes its water.
    irrigator->InitTracers(error, 1, table.data(), stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0);
    soil->InitTracers(error, 1, table.data(), stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0);
    const int zones = soil->nzones;
    maxirrig = std::make_unique<irrigation_limits>(1, zones);
    from_reservoirs = std::make_unique<irrigation_limits>(1, zones);
    target = std::make_unique<routing_target>(zones);
    shares = std::make_unique<abfrel>(soil->zones, zones);
    river = std::make_unique<riverflow_table>(zones);
    irrigator->LinkTracerStorage();
    irrigator->SetRiverflowTable(river.get());
    irrigator->SetMaxIrrig(maxirrig.get(), from_reservoirs.get());
    irrigator->SetRoutingTarget(target.get());
    irrigator->SetAbfrel(shares.get());
    irrigator->SetInitialized(1);
  }

  void TearDown() override {
    Release();
    SoilOnTinyGrid::TearDown();
  }
  void Release() {
    if (irrigator) {
      irrigator->FreeTracers();
      irrigator->FreeMemory();
      irrigator.reset();
    }
    if (soil) {
      soil->FreeTracers();
      soil->FreeMemory();
      soil.reset();
    }
  }

  void Irrigate(long day, long hour, float rain = 0) {
    raster->Fill("precipitation", rain);
    irrigator->TimeStep(hour, day, 3, 2001);
  }
  // A step of the soil model; layers first_dry..last_dry of cell 1 lose their water and
  // tracer before the step ends (the column as it was is kept in aside).
  void SoilStep(long day, long hour, int first_dry = 1, int last_dry = 0) {
    soil->BeginTimeStep(hour, day, 3, 2001);
    soil->TimeStep(0, 0, 0, 0);
    float* theta = soil->theta.stack[1][1];
    float* tracer = soil->tracer_state[1].stack[1][1];
    aside.assign(theta, theta + soil->soil_layers + 1);
    aside.insert(aside.end(), tracer, tracer + soil->soil_layers + 1);
    for (int l = first_dry; l <= last_dry; ++l) theta[l] = tracer[l] = 0;
    soil->EndTimeStep();
    soil->UpdateMaxPumping();
  }
  void RestoreAside() {
    const int n = soil->soil_layers + 1;
    std::copy(aside.begin(), aside.begin() + n, soil->theta.stack[1][1]);
    std::copy(aside.begin() + n, aside.end(), soil->tracer_state[1].stack[1][1]);
  }
  std::vector<float> aside;

  // The first run ends with the step of day and hour (March 2001): its irrigation step
  // writes the IRRIG grid then (write code 3).
  void FirstRunEndsWith(long day, long hour) { irrigator->SetEndDate(2001, 3, day, hour); }
  // The states a continued run reads back (read flag 1), as the soil's end of a run writes
  // them: its stacks and grids, the tracer's stack and the storage content file. The run
  // goes on as the continuous run.
  void WriteSoilState() {
    irrigator->SetEndDate(2001, 12, 31, 23);
    unsatzonmodellklasse& m = *soil;
    m.WriteStack("theta.stk", m.theta.stack, m.soil_layers);
    m.WriteStack("hh.stk", m.hydraulic_heads.stack, m.soil_layers);
    m.WriteStack("hgeo.stk", m.geodetic_heads.stack, m.soil_layers);
    m.WriteStack("chlunsat.stk", m.tracer_state[1].stack, m.soil_layers);
    m.WriteGrid("gwst.grd", m.groundwater_distance.grid, false);
    m.WriteGrid("gwlev.grd", m.groundwater_level.grid, false);
    m.WriteGrid("gwth.grd", m.Theta_in_GWLEVEL.grid, false);
    // The baseflow file holds mm per sub-step.
    TestGrid baseflow(raster->rows(), raster->cols(), 0.f);
    for (int r = 1; r <= raster->rows(); ++r)
      for (int c = 1; c <= raster->cols(); ++c) {
        const float b = m.baseflow.grid[r][c];
        baseflow.get()[r][c] = b == m.nodata_value ? b : static_cast<float>(b * m.substep_ms);
      }
    m.WriteGrid("dgw.grd", baseflow.get(), false);
    m.WriteStorageSection(false);
  }

  // The concentration of layer l's water in cell c.
  double LayerConc(int c, int l) const {
    const float stored = soil->tracer_state[1].stack[1][c][l];
    if (evaporating) return stored;
    return stored / (soil->theta.stack[1][c][l] * 1000 * soils[1].thickness[l]);
  }
  int GroundwaterLayer(int c) const { return static_cast<int>(soil->groundwater_level.grid[1][c]); }
  // The water of cell c's saturated layers (those that hold water), mixed; with the lowest
  // and highest concentration among them.
  double SaturatedConc(int c, double* low = nullptr, double* high = nullptr) const {
    double water = 0, tracer = 0;
    for (int l = GroundwaterLayer(c); l <= soil->soil_layers; ++l) {
      const double theta = soil->theta.stack[1][c][l];
      if (!(theta > 0.0001)) continue;  // the dry limit
      const double mm = theta * 1000.0 * soils[1].thickness[l];
      water += mm;
      tracer += LayerConc(c, l) * mm;
      if (low) *low = std::min(*low, LayerConc(c, l));
      if (high) *high = std::max(*high, LayerConc(c, l));
    }
    return tracer / water;
  }
  // Water [mm] and tracer [conc x mm] in cell c's column, with the tracer of its surface
  // water (no pond holds water).
  double Water(int c) const {
    double w = 0;
    for (int l = 1; l <= soil->soil_layers; ++l)
      w += soil->theta.stack[1][c][l] * 1000.0 * soils[1].thickness[l];
    return w;
  }
  double Tracer(int c) const {
    const float* v = soil->tracer_state[1].stack[1][c];
    double m = evaporating ? 0 : v[0];
    for (int l = 1; l <= soil->soil_layers; ++l)
      m += evaporating ? v[l] * soil->theta.stack[1][c][l] * 1000.0 * soils[1].thickness[l] : v[l];
    return m;
  }
  // Water [mm over one cell] and tracer that subbasin j's runoff carried off this step.
  double RunoffWater(int j, int cells) const {
    double w = 0;
    for (const discharge_arrays* a : {soil->QD.get(), soil->QI.get(), soil->QBb.get()})
      w += cells * static_cast<double>((*a)[0][j]);
    return w;
  }
  double RunoffTracer(int j, int cells) const {
    double m = 0;
    for (const discharge_arrays* a : {soil->QD.get(), soil->QI.get(), soil->QBb.get()})
      m += cells * static_cast<double>((*a)[0][j]) * (*a)[1][j];
    return m;
  }
};

// At the end of 11 March's last step some of cell 1's layers hold no water (emptied by
// hand: no column of the fixture dries out within a test's steps); on 12 March the well
// irrigates both cells with no rain. Its water is that of the saturated layers, from the
// groundwater layer down, whatever the layers above hold; where those are dry, the lowest
// layer above that holds water; where no layer holds water, the input concentration. Cell 2,
// wet throughout, gets its own saturated layers' water. For either kind of tracer; the soil
// takes the tracer mass irrigation books.
TEST_F(IrrigationOverSoil, WellWaterIsTheSaturatedLayersWater) {
  ScopedThreads one(1);                   // the sums of the balance in one order
  constexpr int table = -1, bottom = -2;  // the groundwater layer, the lowest layer
  const struct {
    const char* what;
    int first_dry, last_dry;
  } cases[] = {
      {"layer 1 dry", 1, 1},
      {"layers 1 to 3 dry", 1, 3},
      {"the saturated layers dry", table, bottom},
      {"layers 3 and below dry", 3, bottom},
      {"every layer dry", 1, bottom},
  };
  for (bool kind : {false, true}) {
    evaporating = kind;
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(evaporating ? "evaporating, " : "non-evaporating, ") + k.what);
      Start({1, 1, no_data}, {well, well, 0});
      const int L = soil->soil_layers;
      for (long hour = 0; hour < 3; ++hour) {
        Irrigate(irrigation_day - 1, hour);
        SoilStep(irrigation_day - 1, hour);
      }
      const int g = GroundwaterLayer(1);
      ASSERT_GT(g, 3);  // the cases' dry layers lie where they say
      const auto layer = [&](int l) { return l == table ? g : l == bottom ? L : l; };
      const int first = layer(k.first_dry), last = layer(k.last_dry);
      Irrigate(irrigation_day - 1, 3);
      SoilStep(irrigation_day - 1, 3, first, last);
      ASSERT_EQ(GroundwaterLayer(1), g);
      double wanted = input_conc, low = 1e30, high = 0;
      if (last < g)
        wanted = SaturatedConc(1, &low, &high);
      else if (first > 1)
        wanted = LayerConc(1, first - 1);
      const double wanted_cell2 = SaturatedConc(2);
      ASSERT_GT(wanted, 0);

      Irrigate(irrigation_day, 0);
      float** irrigated = raster->Grid("irrigation_amounts");
      ASSERT_FLOAT_EQ(irrigated[1][1], well_mm);
      ASSERT_FLOAT_EQ(irrigated[1][2], well_mm);
      float** conc = irrigator->tracers[1].concflux_grid;
      EXPECT_NEAR(conc[1][1], wanted, 1e-6 * wanted);
      if (last < g) {
        EXPECT_GE(conc[1][1], low * (1 - 1e-6));
        EXPECT_LE(conc[1][1], high * (1 + 1e-6));
      }
      EXPECT_NEAR(conc[1][2], wanted_cell2, 1e-6 * wanted_cell2);

      // What the soil holds more plus what left it is the tracer of the water irrigation
      // handed over.
      float** water = raster->Grid("precipitation");
      const double given = conc[1][1] * water[1][1] + conc[1][2] * water[1][2];
      EXPECT_FLOAT_EQ(water[1][1] + water[1][2], 2 * well_mm);
      const zone_record& booked = irrigator->tracers[1].statistics->zones[1];
      EXPECT_DOUBLE_EQ(booked.n, 2 * well_mm);
      EXPECT_NEAR(booked.sx, given, 1e-6 * given);
      // A column whose lowest layers hold no water is no state to go on from.
      if (last == L) RestoreAside();
      const double held = Tracer(1) + Tracer(2);
      SoilStep(irrigation_day, 0);
      EXPECT_NEAR(Tracer(1) + Tracer(2) - held + RunoffTracer(1, 2), given, 1e-6 * given);
      Release();
    }
  }
}

// A field dries in the sun over six days; on three of them a well irrigates it every hour,
// with a little rain at the input concentration in the first hour. The well water is the
// water of the saturated layers at the end of the step before, mixed with the rain, and the
// 2 cm top layer that evaporation concentrates starts each irrigation day near that water:
// the field's own evaporated salt does not come back with the irrigation, day after day.
TEST_F(IrrigationOverSoil, ADryingFieldGetsItsWellWaterFromTheSaturatedLayers) {
  ScopedThreads one(1);
  constexpr float rain = 0.2f;  // [mm] in the first hour of an irrigation day
  for (bool kind : {false, true}) {
    evaporating = kind;
    SCOPED_TRACE(evaporating ? "evaporating" : "non-evaporating");
    Start({1}, {well});
    irrigation_table_entry& rule = irrigation[well];
    rule.tabcnt = 3;
    rule.month = {0, 3, 3, 3};
    rule.day = {0, 12, 14, 16};
    rule.amount = {0, 12, 12, 12};  // 0.5 mm an hour
    raster->Fill("potential_evaporation", 0.4f);
    int irrigation_days = 0;
    for (long day = 11; day <= 16; ++day)
      for (long hour = 0; hour < 24; ++hour) {
        const double saturated = SaturatedConc(1);
        const float p = hour == 0 ? rain : 0;
        Irrigate(day, hour, p);
        const float e = raster->Grid("irrigation_amounts")[1][1];
        SoilStep(day, hour);
        if (!(e > 0)) continue;
        const double wanted = (p * input_conc + e * saturated) / (p + e);
        EXPECT_NEAR(irrigator->tracers[1].concflux_grid[1][1], wanted, 1e-6 * wanted)
            << "day " << day << " hour " << hour;
        if (hour > 0) continue;
        ++irrigation_days;
        EXPECT_LT(LayerConc(1, 1), 1.5 * saturated) << "day " << day;
      }
    EXPECT_EQ(irrigation_days, 3);
    Release();
  }
}

// A run continued at the end of 11 March, on the eve of the well's day, reads back what the
// first run wrote and gives the continuous run's well water, its booking and the soil's
// tracer after the step, for either kind of tracer: the well reads the soil's state, not
// what the first step of a run sets up.
TEST_F(IrrigationOverSoil, AContinuedRunGivesTheContinuousRunsWellWater) {
  ScopedThreads one(1);
  struct outcome {
    float conc = 0;
    double n = 0, sx = 0;
    std::vector<float> soil_tracer;
  };
  const auto well_day = [&] {
    outcome o;
    Irrigate(irrigation_day, 0, 0.3f);
    o.conc = irrigator->tracers[1].concflux_grid[1][1];
    o.n = irrigator->tracers[1].statistics->zones[1].n;
    o.sx = irrigator->tracers[1].statistics->zones[1].sx;
    SoilStep(irrigation_day, 0);
    const float* v = soil->tracer_state[1].stack[1][1];
    o.soil_tracer.assign(v, v + soil->soil_layers + 1);
    return o;
  };
  for (bool kind : {false, true}) {
    evaporating = kind;
    SCOPED_TRACE(evaporating ? "evaporating" : "non-evaporating");
    section.readgrids = 0;
    Start({1}, {well});
    FirstRunEndsWith(irrigation_day - 1, 23);
    raster->Fill("potential_evaporation", 0.4f);
    for (long hour = 0; hour < 24; ++hour) {
      Irrigate(irrigation_day - 1, hour);
      SoilStep(irrigation_day - 1, hour);
    }
    WriteSoilState();
    const outcome whole = well_day();
    Release();

    section.readgrids = 1;
    Start({1}, {well});
    raster->Fill("potential_evaporation", 0.4f);
    const outcome continued = well_day();
    EXPECT_FLOAT_EQ(continued.n, well_mm + 0.3f);
    EXPECT_EQ(continued.conc, whole.conc);
    EXPECT_EQ(continued.sx, whole.sx);
    EXPECT_EQ(continued.soil_tracer, whole.soil_tracer);
    Release();
  }
}

// A well irrigates a field on demand: dry at the start of 11 March, it gets the deficit
// up to the wet suction spread over a day, the same amount every hour until the root zone
// is wet, on 12 March in the afternoon. A run continued at the end of 11 March goes on with
// the amount the first run's last step gave (its IRRIG grid, written at the end of the run
// and read back), as the continuous run does, and its soil takes the water irrigation
// books.
TEST_F(IrrigationOverSoil, AContinuedRunGoesOnWithARunningIrrigation) {
  ScopedThreads one(1);
  set_well = [](irrigation_table_entry& rule) {
    rule.method = irrigation_method::suction_demand;
    rule.psi_dry = 0.6;
    rule.psi_wet = 0.2;
  };
  struct step {
    float amount;
    double booked, water, runoff;
  };
  const auto second_day = [&] {
    std::vector<step> steps;
    for (long hour = 0; hour < 24; ++hour) {
      const double water = Water(1);
      Irrigate(irrigation_day, hour);
      const float e = raster->Grid("irrigation_amounts")[1][1];
      const double booked = irrigator->gw_stat.Zone(1).sx;
      SoilStep(irrigation_day, hour);
      steps.push_back({e, booked, Water(1) - water, RunoffWater(1, 1)});
    }
    return steps;
  };

  section.readgrids = 0;
  Start({1}, {well});
  FirstRunEndsWith(irrigation_day - 1, 23);
  const float first =
      0.25f * 1000 / 24 * (soil->SBHIGH_grid.grid[1][1] - soil->SB_1_grid.grid[1][1]);
  for (long hour = 0; hour < 24; ++hour) {
    Irrigate(irrigation_day - 1, hour);
    ASSERT_FLOAT_EQ(raster->Grid("irrigation_amounts")[1][1], first) << hour;
    SoilStep(irrigation_day - 1, hour);
  }
  WriteSoilState();
  const std::vector<step> whole = second_day();
  Release();
  // It stops in the afternoon.
  ASSERT_EQ(whole.front().amount, first);
  ASSERT_EQ(whole.back().amount, 0);

  section.readgrids = 1;
  Start({1}, {well});
  const std::vector<step> continued = second_day();
  double booked = 0, taken = 0;
  for (long hour = 0; hour < 24; ++hour) {
    const step& s = continued[hour];
    EXPECT_EQ(s.amount, whole[hour].amount) << hour;
    EXPECT_EQ(s.water, whole[hour].water) << hour;
    booked += s.booked;
    taken += s.water + s.runoff;
  }
  // The column's water [mm] in floats: each step's change to a few 1e-6 mm.
  EXPECT_NEAR(taken, booked, 1e-5 * booked);
}

// Cells 1..4 take, on 12 March, 5 mm from a well, 3 mm from the river, 5 mm from a well and
// 1 mm from the river. The soil's subbasins carry the run's zone codes (1, 1, 2, 2), other
// codes, or another partition of the cells. Each cell books its water and tracer into the
// soil subbasin it lies in and takes that subbasin's river water; the river of subbasin 2,
// into which subbasin 1 drains, gives that subbasin's demand; and the soil takes in each
// subbasin the water and tracer irrigation booked there.
TEST_F(IrrigationOverSoil, EachCellIrrigatesInItsSoilSubbasin) {
  ScopedThreads one(1);
  struct partition {
    const char* name;
    std::vector<float> codes;
    std::vector<int> subbasin;  // of each cell, by the rank of its code
  } cases[] = {
      {"the run's codes", {1, 1, 2, 2}, {1, 1, 2, 2}},
      {"other codes", {11, 11, 12, 12}, {1, 1, 2, 2}},
      {"another partition", {1, 2, 2, 2}, {1, 2, 2, 2}},
      {"another partition under other codes", {30, 7, 7, 30}, {2, 1, 1, 2}},
      {"a soil subbasin of code 0", {0, 0, 5, 5}, {1, 1, 2, 2}},
  };
  const std::vector<float> rules = {well, river_rule, well, trickle};
  const double river_conc[] = {0, 6, 9};  // of subbasins 1 and 2
  const double flow_m3s = 5;
  for (const partition& p : cases) {
    SCOPED_TRACE(p.name);
    Start(p.codes, rules, {1, 1, 2, 2});
    ASSERT_EQ(soil->nzones, 2);
    target->receiving_zone = {0, 2, 0};
    for (int j = 1; j <= 2; ++j) {
      (*maxirrig)[0][j] = 100;
      (*maxirrig)[1][j] = static_cast<float>(river_conc[j]);
      (*river)[j].tg_index = j;
      (*river)[j].flowm3s = flow_m3s;
      (*river)[j].area = 2;
    }
    std::vector<double> wanted_gw(3), wanted_sw(3), cells(3), water(3), tracer(3), held(3);
    for (int c = 1; c <= 4; ++c) {
      const int j = p.subbasin[c - 1];
      const int rule = static_cast<int>(rules[c - 1]);
      (rule_origin[rule] == 1 ? wanted_gw : wanted_sw)[j] += rule_mm[rule];
      cells[j] += 1;
      held[j] += Tracer(c);
      water[j] -= Water(c);
    }

    std::vector<double> saturated(5);
    for (int c = 1; c <= 4; ++c) saturated[c] = SaturatedConc(c);
    Irrigate(irrigation_day, 0);
    float** conc = irrigator->tracers[1].concflux_grid;
    for (int c = 1; c <= 4; ++c) {
      const int j = p.subbasin[c - 1];
      const int rule = static_cast<int>(rules[c - 1]);
      EXPECT_FLOAT_EQ(raster->Grid("irrigation_amounts")[1][c], rule_mm[rule]) << c;
      EXPECT_FLOAT_EQ(raster->Grid("precipitation")[1][c], rule_mm[rule]) << c;
      const double c_wanted = rule_origin[rule] == 1 ? saturated[c] : river_conc[j];
      EXPECT_FLOAT_EQ(conc[1][c], static_cast<float>(c_wanted)) << c;
      tracer[j] += conc[1][c] * rule_mm[rule];
    }
    const irrigation_demand& demand = *irrigator->GetIrrigationDemand();
    for (int j = 1; j <= 2; ++j) {
      SCOPED_TRACE("subbasin " + std::to_string(j));
      EXPECT_DOUBLE_EQ(irrigator->gw_stat.Zone(j).sx, wanted_gw[j]);
      EXPECT_DOUBLE_EQ(irrigator->sw_stat.Zone(j).sx, wanted_sw[j]);
      EXPECT_DOUBLE_EQ(demand[j].sx, wanted_sw[j]);
      EXPECT_DOUBLE_EQ(demand[j].RelCellSum, cells[j]);
      const zone_record& booked = irrigator->tracers[1].statistics->zones[j];
      EXPECT_DOUBLE_EQ(booked.n, wanted_gw[j] + wanted_sw[j]);
      EXPECT_NEAR(booked.sx, tracer[j], 1e-6 * tracer[j]);
    }
    // Subbasin 2's demand over its cells of 1 km2 from its river; none drains into 1.
    EXPECT_NEAR((*river)[2].flowm3s, flow_m3s - wanted_sw[2] / 3.6, 1e-6);
    EXPECT_DOUBLE_EQ((*river)[1].flowm3s, flow_m3s);

    SoilStep(irrigation_day, 0);
    for (int c = 1; c <= 4; ++c) {
      const int j = p.subbasin[c - 1];
      held[j] -= Tracer(c);
      water[j] += Water(c);
    }
    for (int j = 1; j <= 2; ++j) {
      SCOPED_TRACE("soil of subbasin " + std::to_string(j));
      const double given = wanted_gw[j] + wanted_sw[j];
      EXPECT_NEAR(water[j] + RunoffWater(j, static_cast<int>(cells[j])), given, 1e-5 * given);
      EXPECT_NEAR(RunoffTracer(j, static_cast<int>(cells[j])) - held[j], tracer[j],
                  1e-6 * tracer[j]);
    }
    Release();
  }
}

}  // namespace
