// The soil model, silting-up and surface routing, all real, over several sub-steps: the
// water the surface keeps between sub-steps goes back to the soil in the next sub-step,
// with silting-up on or off, and water and a tracer of either kind close over the basin.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "lateral/surfrout.h"
#include "soil/siltingup.h"
#include "tests/lateral/soil_surface_chain.h"
#include "tests/lateral/surfrout_fixture.h"
#include "tests/soil/soil_fixture.h"
#include "tests/support/release_submodel.h"

namespace {

std::string SiltingSection(bool on, int step_min) {
  std::string t = "[SiltingUpModel]\n" + std::string(on ? "1" : "0") +
                  " # flow control parameter for\n" + std::to_string(step_min) +
                  " # time interval for\n";
  if (!on) return t + "\n";
  t += "sdisp.sta 0 # name of the statistics for silting disposition SDISP\n";
  t += "qdsu.sta 0 # name of the statistics for direct runoff\n";
  for (const char* g : {"sdisp", "rainpause", "ekin", "tsbb", "qdsu"})
    t += std::string(g) + ".grd\n0\n";
  return t + "1\n1\n0 # read control\n";
}

// Runs over the dates and nodata values of handover_calendars; the raster's third column
// lies outside the basin.
class SurfaceHandover : public SoilOnTinyGrid,
                        public ::testing::WithParamInterface<handover_calendar> {
 protected:
  static constexpr int cells = 4;
  const float outside = GetParam().nodata;
  const float glacier[cells] = {0, 0.5f, 0, 0};  // the river at cell 4
  std::unique_ptr<unsatzonmodellklasse> soil;
  std::unique_ptr<siltingupclass> silting;
  std::unique_ptr<surfaceroutingclass> routing;
  std::vector<tracer_info_entry> table = std::vector<tracer_info_entry>(1);
  int threads = 1;
  bool with_flow_times = false;
  bool with_silting = true;
  bool evaporating = false;  // the tracer's kind; an evaporating one runs without evaporation
  int step_min = 60;
  float glacier_mm = 0;  // the glacier runoff the snow model hands the soil every step

  void SetUp() override {
    SoilOnTinyGrid::SetUp();
    threads = omp_get_max_threads();
  }
  void TearDown() override {
    ReleaseSubmodel(routing);
    ReleaseSubmodel(silting);
    if (soil) soil->FreeMemory();
    soil.reset();
    raster.reset();
    omp_set_num_threads(threads);
    SoilOnTinyGrid::TearDown();
  }

  // The values of the basin's 2 x 2 cells, row by row, on the raster of three columns.
  std::vector<float> Basin(float a, float b, float c, float d) const {
    return {a, b, outside, c, d, outside};
  }
  // A tilted 2 x 2 basin of one subbasin, steep enough to keep water moving and with a
  // river cell at its foot; one cell half glacier. Freshly tilled sandy soil, no
  // baseflow, three sub-steps.
  void Build() {
    MakeRaster(2, 3, Basin(1, 1, 1, 1), outside);
    FillGrid(raster->Grid("[elevation_model]"), 2, 3, Basin(500, 499.8f, 499.8f, 499.6f));
    AddGrid("GlacierizedCells", Basin(glacier[0], glacier[1], glacier[2], glacier[3]));
    raster->Fill("vegetation_coverage_degree1", 0);  // bare: the rain seals the surface
    AddGrid("SurfStorSiltingUp", 0.f);
    AddGrid("river_links", 1.f);
    AddGrid("river_depth", Basin(0, 0, 0, 0.5f));
    AddGrid("river_width", Basin(0, 0, 0, 2));
    AddGrid("concflux_tracer_1_input", 5.f);
    if (with_flow_times)
      AddGrid("flow_times", Basin(1800, 3600, 7200, 0));  // [s]: zones 1, 1, 2, 1
    const double sand[7] = {0.9, 0.05, 0.05, 0, 0, 0, 0};
    for (int s = 1; s <= soils[0].code; ++s) std::copy(sand, sand + 7, soils[s].GrainSizeDist);
    for (int i = 1; i <= 2; ++i) {
      landuse_table_entry& e = landuses[i];
      SurfaceOnTinyGrid::SetLanduse(e, landuse_cultivation::other, 20, 0.f);
      e.SoilTillage_count = 1;
      e.SoilTillage = {60 - 366, 60};
    }
    section.block = "1\n2\n10\n0.5\n0.5\n0\n0.1\n";  // Q0 0
    section.interval = step_min;
    if (substeps < 2) substeps = 3;
    table.push_back(TestTracer("cl_"));
    table.back().evaporating = evaporating ? 1 : 0;

    surface_section surface;
    surface.interval = step_min;
    surface.min_substep = "60";
    control_path = dir.Write(
        "run.ctl.$$$", section.Text() + SiltingSection(with_silting, step_min) + surface.Text());
    ASSERT_TRUE(BuildSoilSurfaceChain(capture, stats, control_path, Settings(), substeps, silting,
                                      soil, routing));
    int error = -1;
    for (teilmodellklasse* m :
         {static_cast<teilmodellklasse*>(silting.get()), static_cast<teilmodellklasse*>(soil.get()),
          static_cast<teilmodellklasse*>(routing.get())}) {
      m->InitTracers(error, 1, table.data(), stats.data(), statfile_registry_count);
      ASSERT_EQ(error, 0) << capture.ConsoleText();
    }
    routing->SetQBb(soil->GetQBb());
    routing->SetRecessionQD(soil->GetRecessionQD());
    routing->SetRecessionQI(soil->GetRecessionQI());
    routing->SetGlacierRunoff(soil->GetGlacierRunoff());
    soil->SetSurfaceRoutingActive(true);
  }

  double Open(int r, int c) const { return 1.0 - glacier[2 * (r - 1) + (c - 1)]; }
  template <class F>
  void Each(F f) const {
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c) f(r, c);
  }
  // Water [mm over the basin's cells] and tracer amounts held by the soil columns and the
  // surface store.
  double Water() const {
    double w = 0;
    Each([&](int r, int c) {
      double column = 0;
      for (int k = 1; k <= soil->soil_layers; ++k)
        column += soil->theta.stack[r][c][k] * soils[1].thickness[k] * 1000.0;
      w += Open(r, c) * column + raster->Grid("SurfStorSiltingUp")[r][c];
    });
    return w;
  }
  // An evaporating tracer's column holds concentrations; no water stands on its surface
  // between sub-steps.
  double Tracer() const {
    double m = 0;
    // Silting-up's store concentrations when it is on, else surface routing's own grid.
    float** store_conc = routing->silting_conc_grids[1];
    Each([&](int r, int c) {
      const float* v = soil->tracer_state[1].stack[r][c];
      double column = evaporating ? 0.0 : v[0];
      for (int l = 1; l <= soil->soil_layers; ++l)
        column +=
            evaporating ? v[l] * soil->theta.stack[r][c][l] * soils[1].thickness[l] * 1000.0 : v[l];
      m += Open(r, c) * column + raster->Grid("SurfStorSiltingUp")[r][c] * store_conc[r][c];
    });
    return m;
  }

  struct books {
    double in = 0, et = 0, runoff = 0, tracer_in = 0, tracer_out = 0;
    double left_on_surface = 0, silting_runoff = 0, highest_conc = 0;
    int stores_offered = 0;  // sub-steps that began with water on the surface
    double store_kept = 0;   // of it, what the soil's sub-step left standing there
    int above_capacity = 0;  // cells whose store exceeded what the sealed surface could take
    std::vector<double> trace;
    std::vector<double> soil_qd, soil_direct;  // the soil's QD and its cells' mean per step
    // Per step: the water and tracer load routing takes (Qg) and the load of the soil's
    // runoff in it, as surface routing passed it on [mm, mm x concentration].
    std::vector<double> qg, qg_load, runoff_load;
  };
  // A step of heavy rain at 5 on the tilled soil, then drizzle at drizzle_conc, then dry
  // steps.
  books Run(int steps, float heavy = 70, float drizzle = 0.5f, float drizzle_conc = 5) {
    books b;
    long h = GetParam().hour, d = GetParam().day, m = GetParam().month, y = GetParam().year;
    const auto next = [&] {
      for (int i = 0; i < step_min / 60; ++i) NextHour(h, d, m, y);
    };
    float** store = raster->Grid("SurfStorSiltingUp");
    const auto stored = [&] {
      double s = 0;
      Each([&](int r, int c) { s += store[r][c]; });
      return s;
    };
    for (int step = 0; step < steps; ++step, next()) {
      const float rain = step < 1 ? heavy : step < 6 ? drizzle : 0.f;
      const float conc = step < 1 ? 5.f : drizzle_conc;
      Each([&](int r, int c) {
        raster->Grid("precipitation")[r][c] = rain;
        raster->Grid("concflux_tracer_1_input")[r][c] = conc;
        const float et = evaporating ? 0.f : 1.f;
        raster->Grid("pot_transpiration0")[r][c] = 0.1f * et;
        raster->Grid("pot_transpiration1")[r][c] = 0.2f * et;
        raster->Grid("potential_evaporation")[r][c] = 0.05f * et;
        soil->real_transpiration[0][r][c] = 0;  // the whole evapotranspiration
        b.in += Open(r, c) * rain;
        b.tracer_in += Open(r, c) * rain * conc;
      });
      silting->TimeStep(h, d, m, y);
      if (with_silting)
        Each([&](int r, int c) { b.silting_runoff += Open(r, c) * silting->QDSU.grid[r][c]; });
      soil->BeginTimeStep(h, d, m, y);
      routing->BeginTimeStep(h, d, m, y);
      double direct = 0;
      for (int sub = 0; sub < substeps; ++sub) {
        const double offered = stored();
        if (with_silting)
          Each([&](int r, int c) {
            if (store[r][c] / Open(r, c) > silting->SPARE.grid[r][c] / substeps) ++b.above_capacity;
          });
        soil->TimeStep(0, 0, 0, 0);
        if (offered > 0) {
          ++b.stores_offered;
          b.store_kept += stored();
        }
        Each([&](int r, int c) { direct += Open(r, c) * soil->directflow.grid[r][c] / cells; });
        routing->TimeStep(0, 0, 0, 0);
        if (sub + 1 < substeps)
          Each([&](int r, int c) { b.left_on_surface += raster->Grid("SurfStorSiltingUp")[r][c]; });
      }
      soil->glacier_inflow[1] = glacier_mm;  // as the snow model stores it during the step
      soil->EndTimeStep();
      b.soil_qd.push_back((*soil->GetQD())[0][1]);
      b.soil_direct.push_back(direct);
      routing->EndTimeStep(h, d, m, y);
      const discharge_arrays& qg = *routing->GetQg();
      const discharge_arrays &direct_out = *routing->qd_outflow, &inter_out = *routing->qi_outflow,
                             &base = *soil->GetQBb();
      b.qg.push_back(qg[0][1]);
      b.qg_load.push_back(static_cast<double>(qg[0][1]) * qg[1][1]);
      b.runoff_load.push_back(static_cast<double>(direct_out[0][1]) * direct_out[1][1] +
                              static_cast<double>(inter_out[0][1]) * inter_out[1][1] +
                              static_cast<double>(base[0][1]) * base[1][1]);
      Each([&](int r, int c) { b.et += Open(r, c) * soil->real_transpiration[0][r][c]; });
      // What left zone 1 this step, over the basin's cells (one zone, weight 1 each).
      const double qd = (*routing->qd_inflow)[0][1] * cells,
                   qi = (*routing->qi_inflow)[0][1] * cells;
      b.runoff += qd + qi;
      b.tracer_out += qd * (*routing->qd_inflow)[1][1] + qi * (*routing->qi_inflow)[1][1];
      if (qd > 0) b.highest_conc = std::max(b.highest_conc, (*routing->qd_inflow)[1][1] + 0.0);
      b.trace.push_back(qd);
      b.trace.push_back(qi);
      b.trace.push_back(Water());
    }
    return b;
  }
};

// Silting-up on and off, drizzle after the rain at another concentration, hourly steps and
// daily ones of four sub-steps; a non-evaporating tracer with evapotranspiration, an
// evaporating one without.
struct handover_case {
  const char* name;
  bool silting;
  int step_min, substeps, steps;
  float heavy, drizzle;  // [mm per step]
  float drizzle_conc;    // the rain's is 5
  bool evaporating = false;
};
constexpr handover_case handover_cases[] = {
    {"hourly, silting-up, clean drizzle", true, 60, 3, 8, 70, 0.5f, 0},
    {"hourly, silting-up, salty drizzle", true, 60, 3, 8, 70, 0.5f, 20},
    {"hourly, no silting-up, clean drizzle", false, 60, 3, 8, 70, 0.5f, 0},
    {"hourly, no silting-up, salty drizzle", false, 60, 3, 8, 70, 0.5f, 20},
    {"daily, silting-up, salty drizzle", true, 1440, 4, 3, 400, 12, 20},
    {"daily, no silting-up, clean drizzle", false, 1440, 4, 3, 400, 12, 0},
    {"evaporating, hourly, silting-up, salty drizzle", true, 60, 3, 8, 70, 0.5f, 20, true},
    {"evaporating, hourly, no silting-up, salty drizzle", false, 60, 3, 8, 70, 0.5f, 20, true},
    {"evaporating, daily, silting-up, clean drizzle", true, 1440, 4, 3, 400, 12, 0, true},
    {"evaporating, daily, no silting-up, salty drizzle", false, 1440, 4, 3, 400, 12, 20, true},
};

// Input water = evapotranspiration + runoff handed to routing + the change of the soil's
// and the surface's water; the same for the tracer, which no water carries off unseen. What
// stands on the surface at the start of a sub-step goes back to the soil in that sub-step.
TEST_P(SurfaceHandover, WaterAndTracerCloseOverSubsteps) {
  for (const handover_case& row : handover_cases) {
    SCOPED_TRACE(row.name);
    with_silting = row.silting;
    evaporating = row.evaporating;
    step_min = row.step_min;
    substeps = row.substeps;
    Build();
    const double water0 = Water(), tracer0 = Tracer();
    const books b = Run(row.steps, row.heavy, row.drizzle, row.drizzle_conc);
    if (row.silting) {
      EXPECT_GT(b.silting_runoff, 0);  // silting-up runoff on the tilled soil
      EXPECT_GT(b.above_capacity, 0);  // a store partly sent off again
    }
    EXPECT_GT(b.left_on_surface, 0);  // water standing on hillslopes between sub-steps
    EXPECT_GT(b.stores_offered, 0);
    EXPECT_EQ(b.store_kept, 0);
    EXPECT_GT(b.runoff, 0.05 * b.in);  // reached the river
    if (row.evaporating)
      EXPECT_EQ(b.et, 0);
    else
      EXPECT_GT(b.et, 0);
    const double change = Water() - water0;
    EXPECT_NEAR(b.in - b.et - b.runoff, change, 1e-5 * (b.in + water0));
    const double tracer_change = Tracer() - tracer0;
    EXPECT_NEAR(b.tracer_in - b.tracer_out, tracer_change, 1e-5 * (b.tracer_in + tracer0));
    // No runoff above the highest input concentration: the store makes no tracer.
    EXPECT_GT(b.highest_conc, 4.9);
    EXPECT_LE(b.highest_conc, std::max(5.f, row.drizzle_conc) * (1 + 1e-5));
    TearDown();
    SoilOnTinyGrid::SetUp();
    table.resize(1);
  }
}

// With surface routing the soil's runoff leaves its own zones in the step it is formed,
// whatever "flow_times" says: its QD is the mean of its cells' direct runoff from the
// first step on, not diluted by weights of water in transit.
TEST_P(SurfaceHandover, SoilRunoffIsNotDilutedByTransitWeights) {
  with_flow_times = true;
  Build();
  const books b = Run(3);
  for (std::size_t i = 0; i < b.soil_qd.size(); ++i) {
    EXPECT_GT(b.soil_direct[i], 0);
    EXPECT_NEAR(b.soil_qd[i], b.soil_direct[i], 1e-5 * b.soil_direct[i]) << "step " << i;
  }
}

// Glacier runoff carries no tracer: where it is most of a subbasin's total runoff, routing
// still takes exactly the tracer load of the soil's runoff, at the concentration of the whole
// flow, so the meltwater dilutes it; for either kind of tracer.
TEST_P(SurfaceHandover, GlacierRunoffDilutesTheTracerRoutingTakes) {
  for (const bool kind : {false, true}) {
    SCOPED_TRACE(kind ? "evaporating" : "non-evaporating");
    evaporating = kind;
    glacier_mm = 10;
    Build();
    const books b = Run(8);
    double glacier_share = 0;
    for (std::size_t i = 0; i < b.qg.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      ASSERT_GT(b.runoff_load[i], 0);
      EXPECT_NEAR(b.qg_load[i], b.runoff_load[i], 2e-6 * b.runoff_load[i]);
      glacier_share = std::max(glacier_share, glacier_mm / b.qg[i]);
    }
    EXPECT_GT(glacier_share, 0.8) << "steps whose flow is mostly glacier runoff";
    TearDown();
    SoilOnTinyGrid::SetUp();
    table.resize(1);
  }
}

// The same results on one thread and on four, with silting-up on and off.
TEST_P(SurfaceHandover, SameResultsOnOneAndFourThreads) {
  for (const bool on : {true, false}) {
    std::vector<double> runs[2];
    for (int run = 0; run < 2; ++run) {
      omp_set_num_threads(run == 0 ? 1 : 4);
      with_silting = on;
      Build();
      runs[run] = Run(6, 70, 0.5f, 20).trace;
      TearDown();
      SoilOnTinyGrid::SetUp();
      table.resize(1);
    }
    EXPECT_EQ(runs[0], runs[1]) << (on ? "silting-up on" : "silting-up off");
  }
}

INSTANTIATE_TEST_SUITE_P(Calendars, SurfaceHandover, ::testing::ValuesIn(handover_calendars),
                         HandoverCalendarName);

}  // namespace
