// Groundwater irrigation over the real soil and irrigation models: the irrigation water
// carries the tracer of the cell's soil water, also where the soil's top layer holds no
// water, and the soil takes the tracer mass that irrigation books.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "framework/routing_links.h"
#include "soil/irrigate.h"
#include "tests/soil/soil_fixture.h"
#include "tests/support/omp_threads.h"

namespace {

constexpr float no_data = -32768.f;
constexpr float input_conc = 1;      // of the rain (none falls)
constexpr float well_mm = 5;         // per hourly step: 120 mm a day from groundwater
constexpr long irrigation_day = 12;  // of March

class IrrigationOverSoil : public SoilOnTinyGrid {
 protected:
  std::vector<tracer_info_entry> table = std::vector<tracer_info_entry>(1);
  std::unique_ptr<unsatzonmodellklasse> soil;
  std::unique_ptr<irrigationclass> well;
  std::unique_ptr<irrigation_limits> maxirrig, from_reservoirs;
  std::unique_ptr<routing_target> target;
  std::unique_ptr<abfrel> shares;

  // A 2 cm sand without residual water over nine layers of loam.
  void SetUp() override {
    SoilOnTinyGrid::SetUp();
    TextFile text(
        "1\n1 sand_over_loam { method = MultipleHorizons;\nlayers = 1 9; ksat = 8e-5 1e-6; "
        "thickness = 0.02 0.1; theta_sat = 0.43 0.40; theta_res = 0 0.04; alpha = 14.5 1.5; "
        "Par_n = 2.68 1.4;\n}\n");
    soils = ReadSoilTable(text.get(), *capture.Diag(), "test", 2);
  }

  // Two cells of subbasin 1 (the run's zone) and one outside; both cells irrigated from a
  // well on 12 March.
  void Start() {
    MakeRaster(1, 3, {1, 1, no_data}, no_data);
    section.block = "1\n2\n10\n0.5\n0.5\n1\n0.1\n";
    UseIrrigation(irrigation_method::date_list);
    irrigation_table_entry& rule = irrigation[1];
    rule.origin = 1;
    rule.tabcnt = 1;
    rule.month = {0, 3};
    rule.day = {0, irrigation_day};
    rule.amount = {0, well_mm * 24};
    table.assign(1, tracer_info_entry{});
    table.push_back(TestTracer("chl"));
    table[1].statcode = 2001;  // irrigation books into its statistics' records
    AddGrid("concflux_tracer_1_input", input_conc);

    soil = BuildOrThrow();
    submodel_settings run = Settings();
    run.zone_index = soil->zone_index;
    run.zones = soil->zones;
    run.nzones = soil->nzones;
    run.max_zone_code = soil->max_zone_code;
    int error = 0;
    well = std::make_unique<irrigationclass>(
        error, capture.Diag(), stats.data(), statfile_registry_count, "irrigation",
        dir.Write("irrigation.ctl", "[irrigation]\n1\n60\ngw.sta 1000\nsw.sta 1000\n"), run,
        irrigation.get());
    ASSERT_EQ(error, 0);
    // As the run does: irrigation's tracer grid first, so that the soil takes its water.
    well->InitTracers(error, 1, table.data(), stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0);
    soil->InitTracers(error, 1, table.data(), stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0);
    const int n = soil->nzones;
    maxirrig = std::make_unique<irrigation_limits>(1, n);
    from_reservoirs = std::make_unique<irrigation_limits>(1, n);
    target = std::make_unique<routing_target>(n);
    shares = std::make_unique<abfrel>(soil->zones, n);
    well->LinkTracerStorage();
    well->SetMaxIrrig(maxirrig.get(), from_reservoirs.get());
    well->SetRoutingTarget(target.get());
    well->SetAbfrel(shares.get());
    well->SetInitialized(1);
  }

  void TearDown() override {
    Release();
    SoilOnTinyGrid::TearDown();
  }
  void Release() {
    if (well) {
      well->FreeTracers();
      well->FreeMemory();
      well.reset();
    }
    if (soil) {
      soil->FreeTracers();
      soil->FreeMemory();
      soil.reset();
    }
  }

  void Irrigate(long day, long hour) {
    raster->Fill("precipitation", 0.f);
    well->TimeStep(hour, day, 3, 2001);
  }
  // A step of the soil model; layers 1..dry_layers of cell 1 lose their water and tracer
  // before the step ends (the column as it was is kept in aside).
  void SoilStep(long day, long hour, int dry_layers = 0) {
    soil->BeginTimeStep(hour, day, 3, 2001);
    soil->TimeStep(0, 0, 0, 0);
    float* theta = soil->theta.stack[1][1];
    float* tracer = soil->tracer_state[1].stack[1][1];
    aside.assign(theta, theta + soil->soil_layers + 1);
    aside.insert(aside.end(), tracer, tracer + soil->soil_layers + 1);
    for (int l = 1; l <= dry_layers; ++l) theta[l] = tracer[l] = 0;
    soil->EndTimeStep();
    soil->UpdateMaxPumping();
  }
  void RestoreAside() {
    const int n = soil->soil_layers + 1;
    std::copy(aside.begin(), aside.begin() + n, soil->theta.stack[1][1]);
    std::copy(aside.begin() + n, aside.end(), soil->tracer_state[1].stack[1][1]);
  }
  std::vector<float> aside;

  // The concentration of layer l's water in cell c.
  double LayerConc(int c, int l) const {
    return soil->tracer_state[1].stack[1][c][l] /
           (soil->theta.stack[1][c][l] * 1000 * soils[1].thickness[l]);
  }
};

// At the end of 11 March's last step cell 1's top layers hold no water (emptied by hand: no
// column of the fixture dries out within a test's steps); on 12 March the well irrigates
// both cells with no rain. Cell 1's irrigation water carries the concentration of its soil water
// nearest the surface (the input concentration where no layer holds water), cell 2's that of its
// wet layer 1; the soil takes the tracer mass irrigation books.
TEST_F(IrrigationOverSoil, WellWaterCarriesTheSoilWaterOfADryTop) {
  ScopedThreads one(1);  // the sums of the balance in one order
  for (int dry_layers : {1, 3, 10}) {
    SCOPED_TRACE(dry_layers);
    Start();
    const bool none_wet = dry_layers == soil->soil_layers;
    for (long hour = 0; hour < 4; ++hour) {
      Irrigate(irrigation_day - 1, hour);
      SoilStep(irrigation_day - 1, hour, hour == 3 ? dry_layers : 0);
    }
    ASSERT_EQ(soil->tracers[1].concstor_grid[1][1], 99999);  // the marker, as written
    double low = 1e30, high = 0;
    for (int l = dry_layers + 1; l <= soil->soil_layers; ++l) {
      low = std::min(low, LayerConc(1, l));
      high = std::max(high, LayerConc(1, l));
    }
    const double nearest = none_wet ? input_conc : LayerConc(1, dry_layers + 1);
    const float layer1_cell2 = soil->tracers[1].concstor_grid[1][2];

    Irrigate(irrigation_day, 0);
    float** irrigated = raster->Grid("irrigation_amounts");
    ASSERT_FLOAT_EQ(irrigated[1][1], well_mm);
    ASSERT_FLOAT_EQ(irrigated[1][2], well_mm);
    float** conc = well->tracers[1].concflux_grid;
    EXPECT_NEAR(conc[1][1], nearest, 1e-6 * nearest);
    if (!none_wet) {
      EXPECT_GE(conc[1][1], low * (1 - 1e-6));
      EXPECT_LE(conc[1][1], high * (1 + 1e-6));
    }
    EXPECT_FLOAT_EQ(conc[1][2], layer1_cell2);
    EXPECT_EQ(soil->tracers[1].concstor_grid[1][1], 99999);  // read, not changed

    // What the soil holds more plus what left it is the tracer of the water irrigation
    // handed over.
    float** water = raster->Grid("precipitation");
    const double given = conc[1][1] * water[1][1] + conc[1][2] * water[1][2];
    EXPECT_FLOAT_EQ(water[1][1] + water[1][2], 2 * well_mm);
    const zone_record& booked = well->tracers[1].statistics->zones[1];
    EXPECT_DOUBLE_EQ(booked.n, 2 * well_mm);
    EXPECT_NEAR(booked.sx, given, 1e-6 * given);
    if (none_wet) RestoreAside();  // a soil column without water is no state to go on from
    const double held = StoredTracer(*soil, *raster, 1);
    SoilStep(irrigation_day, 0);
    double left = 0;
    for (const discharge_arrays* a : {soil->QD.get(), soil->QI.get(), soil->QBb.get()})
      left += 2 * static_cast<double>((*a)[0][1]) * (*a)[1][1];
    EXPECT_NEAR(StoredTracer(*soil, *raster, 1) - held + left, given, 1e-6 * given);
    Release();
  }
}

}  // namespace
