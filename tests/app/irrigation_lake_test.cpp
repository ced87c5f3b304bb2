// Irrigation from a lake, over the real irrigation and routing models: the fields get what
// the lake gives, even when the soil model takes the lake's ponding in between.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/irrigtable.h"
#include "framework/zonalstatistic.h"
#include "routing/abfluss.h"
#include "soil/irrigate.h"
#include "tests/routing/routing_fixture.h"

namespace {

// One subbasin of two 1 km2 cells: a lake on cell 1, a field on cell 2 that asks 240 mm
// of surface water on 15 May, 10 mm an hour.
class IrrigationFromLake : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  ScopedWorkingDir cwd{dir.Dir()};
  TinyRaster raster{1, 2, {1, 1}, 1000.f, capture.Diag(), -99.f};
  std::string in_dir = dir.Dir().string() + "/";
  statfile_registry registry = statfile_registry(statfile_registry_entries);
  std::vector<tracer_info_entry> tracer_table = std::vector<tracer_info_entry>(1);
  std::unique_ptr<irrigation_table_entry[]> rules{new irrigation_table_entry[2]};
  int output_list[1] = {0};
  discharge_arrays qg{0, 1};

  void SetUp() override {
    for (const char* id :
         {"lake_codes", "ponding_storage", "max_ponding_storage", "real_transpiration1",
          "precipitation", "zonegrid_soilmodel", "irrigation_codes", "irrigation_amounts",
          "SB_1_grid", "SBLOW_grid", "SBHIGH_grid", "ETR2ETP", "root_depth1"})
      raster.AddGrid(id, 0);
    raster.AddGrid("[elevation_model]", 500);
    raster.AddGrid("Max_Pumping", 100);
    raster.Fill("zonegrid_soilmodel", 1);
    raster.Grid("lake_codes")[1][1] = 8;
    raster.Grid("max_ponding_storage")[1][1] = 5000;
    raster.Grid("irrigation_codes")[1][2] = 1;
    rules[0].code = 1;
    rules[1].method = irrigation_method::date_list;
    rules[1].origin = 2;  // surface water
    rules[1].tabcnt = 1;
    rules[1].month = {0, 5};
    rules[1].day = {0, 15};
    rules[1].amount = {0, 240};
  }

  std::unique_ptr<abflussmodellklasse> MakeRouting() {
    RoutingSection s;
    s.extra_sections =
        "[lake_model]\n1 lakes\n0\n0\n0\n0 readgrids\n"
        "[abstraction_rule_reservoir_8]\n1\n1e9 0\n";  // the lake keeps its water
    s.descriptions = "TG 1 (AE=2, AF=1)\nSP 8 (file = sp8.txt V0 = 0 C0 = 0)\n";
    submodel_settings run = raster.Settings();
    run.end_year = 2004;
    run.end_month = 5;
    run.end_day = 14;
    run.end_hour = 23;
    run.input_dir = run.output_dir = in_dir.c_str();
    int error = 0;
    auto m = std::make_unique<abflussmodellklasse>(
        error, capture.Diag(), registry.data(), statfile_registry_count, "routing_model",
        dir.Write("routing.cntrl", s.Text()), run, 0, tracer_table.data());
    if (error != 0) throw error;
    m->SetInitialized(1);
    m->SetQg(&qg);
    m->InitRouting();
    return m;
  }

  std::unique_ptr<irrigationclass> MakeIrrigation(abflussmodellklasse& routing) {
    const std::string path =
        dir.Write("irrigation.ctl", "[irrigation]\n1\n60\ngw.sta 1000\nsw.sta 1000\n");
    int error = 0;
    auto m = std::make_unique<irrigationclass>(
        error, capture.Diag(), registry.data(), statfile_registry_count, "irrigation", path,
        raster.RunSettings(in_dir, 2004, output_list, 0), rules.get());
    if (error != 0) throw error;
    m->SetMaxIrrig(routing.GetMaxIrrig(), routing.GetMaxIrrigFromReservoirs());
    m->SetRoutingTarget(routing.GetRoutingTarget());
    m->SetAbfrel(routing.GetAbfrel());
    m->SetInitialized(1);
    routing.SetIrrigationDemand(m->GetIrrigationDemand());
    return m;
  }
};

// The lake holds 12000 m3 after the first step; the field asks 10000 m3 an hour, and
// between irrigation and routing the soil model takes half the lake's ponding. What the field gets
// is what the lake loses, to float precision, and the lake never goes below 0.
TEST_F(IrrigationFromLake, TheFieldsGetWhatTheLakeGives) {
  auto routing = MakeRouting();
  auto irrigation = MakeIrrigation(*routing);
  float** ponding = raster.Grid("ponding_storage");
  float** amounts = raster.Grid("irrigation_amounts");
  const SP_class& lake = routing->routing_subbasins[1]->reservoirs[1];
  constexpr double m3_per_mm = 1000;  // over a cell of 1 km2

  ponding[1][1] = 12;
  double given = 0, got = 0;
  for (int t = 0; t < 6; ++t) {
    const long day = t == 0 ? 14 : 15, hour = t == 0 ? 23 : t - 1;
    SCOPED_TRACE(t);
    raster.Fill("precipitation", 0);
    irrigation->TimeStep(hour, day, 5, 2004);
    routing->TakeIrrigationFromLakes(5);
    const double volume_before = lake.Volume();
    const double exchange_before = routing->LakeExchange();
    const double withdrawn_before = routing->Withdrawn();
    // The soil model takes half the ponding; before the first step it left 12 mm there.
    const double soil_take = t == 0 ? -12 * m3_per_mm : ponding[1][1] / 2 * m3_per_mm;
    if (t > 0) ponding[1][1] /= 2;
    routing->TimeStep(hour, day, 5, 2004);

    const double field = amounts[1][2] * m3_per_mm;
    EXPECT_FLOAT_EQ(raster.Grid("precipitation")[1][2], amounts[1][2]);
    EXPECT_NEAR(lake.m3[balance_term::Irrig], field, 1e-6 * 12000);
    EXPECT_NEAR(routing->Withdrawn() - withdrawn_before, field, 1e-6 * 12000);
    EXPECT_NEAR(routing->LakeExchange() - exchange_before, -soil_take, 1e-6 * 12000);
    EXPECT_NEAR(lake.Volume(), volume_before - field - soil_take, 1e-6 * 12000);
    EXPECT_GE(lake.Volume(), 0);
    EXPECT_GE(ponding[1][1], 0);
    given += lake.m3[balance_term::Irrig];
    got += field;
  }
  // At 0 h the lake offers 6 mm over the subbasin (12000 m3), the field takes its 10000 m3
  // and the soil half the 2000 left; at 1 h the field gets the 1000 m3 left, then nothing.
  EXPECT_NEAR(got, 11000, 1e-2);
  EXPECT_NEAR(got, given, 1e-6 * 12000);
  irrigation->FreeMemory();
  routing->FreeMemory();
}

}  // namespace
