// Twin tracers through the real snow, silting-up, soil, surface routing and routing models:
// one kept as an amount where water stores it, the other as a concentration, with the same
// input and nothing evaporating. Every store and every hand-over between the models holds
// the same concentrations for both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lateral/surfrout.h"
#include "routing/abfluss.h"
#include "soil/siltingup.h"
#include "tests/lateral/soil_surface_chain.h"
#include "tests/lateral/surfrout_fixture.h"
#include "tests/routing/routing_fixture.h"
#include "tests/soil/soil_fixture.h"
#include "tests/support/release_submodel.h"
#include "tests/vertical/snowmod_fixture.h"
#include "vertical/snowmod.h"

namespace {

// Builds the silting-up section of the run's control file. The loop adds a line with a grid file
// name and a line with 0 for each of the five grids. Build places this text between the soil and
// the surface routing sections, so that one file serves all three models.
std::string SiltingSection() {
  std::string t = "[SiltingUpModel]\n1 # flow control parameter for\n60 # time interval for\n";
  t += "sdisp.sta 0 # name of the statistics for silting disposition SDISP\n";
  t += "qdsu.sta 0 # name of the statistics for direct runoff\n";
  for (const char* g : {"sdisp", "rainpause", "ekin", "tsbb", "qdsu"})
    t += std::string(g) + ".grd\n0\n";
  return t + "1\n1\n0 # read control\n";
}

// The largest relative difference of the twins per store, over the cells and steps
// where that store holds water.
class Differences {
 public:
  // The difference is taken relative to the larger of the two magnitudes, but never to less than
  // 1e-3, so that two values near zero neither divide by zero nor blow up rounding noise. Twins of
  // 8 and 8.00004 give 0.00004 / 8.00004, about 5e-6; 0 and 1e-9 give 1e-6.
  void Add(const std::string& store, double amount_twin, double concentration_twin) {
    const double scale = std::max({std::fabs(amount_twin), std::fabs(concentration_twin), 1e-3});
    // The first use of a store creates its entry with 0, the neutral start for the maximum.
    double& worst = worst_[store];
    worst = std::max(worst, std::fabs(amount_twin - concentration_twin) / scale);
    ++count_[store];
  }
  const std::map<std::string, double>& Worst() const { return worst_; }
  // A store that was never added counts 0, which the test uses to tell "no difference" from "never
  // compared".
  int Count(const std::string& store) const {
    const auto it = count_.find(store);
    return it == count_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> worst_;
  std::map<std::string, int> count_;
};

// A tilted 2 x 2 basin of one subbasin, bare and freshly tilled, its river cell at its foot;
// a snow pack builds up at -3 degC, then rain on snow at +4 degC and dry steps that melt it.
// Tracer 1 is non-evaporating, tracer 2 its evaporating twin.
class TracerTwins : public SoilOnTinyGrid {
 protected:
  std::unique_ptr<schneemodellklasse> snow;
  std::unique_ptr<siltingupclass> silting;
  std::unique_ptr<unsatzonmodellklasse> soil;
  std::unique_ptr<surfaceroutingclass> surface;
  std::unique_ptr<abflussmodellklasse> routing;
  // Tracers are numbered from 1, so element 0 is an unused placeholder and Build appends the twins
  // as 1 and 2.
  std::vector<tracer_info_entry> table = std::vector<tracer_info_entry>(1);

  // The models go in the reverse order of their building, and the raster after them. Routing was
  // given the surface model's runoff, and the surface model the soil's arrays, so each receiver is
  // released before its supplier. The null check covers a soil that was never built.
  void TearDown() override {
    ReleaseSubmodel(routing);
    ReleaseSubmodel(surface);
    if (soil) soil->FreeMemory();
    soil.reset();
    ReleaseSubmodel(silting);
    ReleaseSubmodel(snow);
    raster.reset();
    SoilOnTinyGrid::TearDown();
  }

  // Lays out four values as the rows of a 2 x 3 grid whose third column is nodata: Basin(1, 2, 3,
  // 4) gives 1 2 nd and 3 4 nd.
  static std::vector<float> Basin(float a, float b, float c, float d) {
    return {a, b, nd, c, d, nd};
  }
  template <class F>
  static void Each(F f) {
    // Rows and columns count from 1, and column 3 is left out because it is nodata.
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c) f(r, c);
  }

  void Build() {
    MakeRaster(2, 3, Basin(1, 1, 1, 1));
    // The surface falls by 0.2 from cell to cell towards (2,2), the only cell given a river depth
    // and width below.
    FillGrid(raster->Grid("[elevation_model]"), 2, 3, Basin(500, 499.8f, 499.8f, 499.6f));
    raster->Fill("vegetation_coverage_degree1", 0);
    AddGrid("SurfStorSiltingUp", 0.f);
    AddGrid("river_links", 1.f);
    AddGrid("river_depth", Basin(0, 0, 0, 0.5f));
    AddGrid("river_width", Basin(0, 0, 0, 2));
    AddGrid("temperature", 0.f);
    AddGrid("albedo", 0.f);
    for (const char* id : {"concflux_tracer_1_input", "concflux_tracer_2_input"}) AddGrid(id, 0.f);
    const double sand[7] = {0.9, 0.05, 0.05, 0, 0, 0, 0};
    std::copy(sand, sand + 7, soils[1].GrainSizeDist);
    for (int i = 1; i <= 2; ++i) {
      landuse_table_entry& e = landuses[i];
      SurfaceOnTinyGrid::SetLanduse(e, landuse_cultivation::other, 20, 0.f);
      e.SoilTillage_count = 1;
      // Day 60 is 1 March in a year of 365 days, the day on which the test starts, hence freshly
      // tilled soil. The entry before it, 60 - 366 = -306, lies one leap year's length earlier.
      e.SoilTillage = {60 - 366, 60};
    }
    section.block = "1\n2\n10\n0.5\n0.5\n0.2\n0.1\n";  // baseflow 0.2 mm/h at the surface
    section.ini_gw_level = "1.2";
    substeps = 3;
    table.push_back(TestTracer("cl_"));
    table.push_back(TestTracer("twi"));
    // Apart from the name passed to TestTracer, this flag is all that sets the twins apart.
    table.back().evaporating = 1;

    submodel_settings run = Settings();
    run.progress_interval = 24;
    run.latitude = 47;
    run.longitude = 9;
    run.meridian = 15;
    run.min_to_int_end = 60;
    // Starts at a failure value, so the checks for 0 pass only if the constructor has really set
    // it.
    int error = -1;
    snow = std::make_unique<schneemodellklasse>(
        error, capture.Diag(), stats.data(), statfile_registry_count, "snow_model",
        dir.Write("snow.ctl.$$$",
                  "[output_interval]\n24\n\n[snow_model]\n1\n60\n" + SnowSection{}.Text()),
        run, substeps);
    ASSERT_EQ(error, 0) << capture.ConsoleText();
    snow->SetRadiationCorrection(nullptr);

    surface_section surface_lines;
    surface_lines.min_substep = "60";
    control_path =
        dir.Write("run.ctl.$$$", section.Text() + SiltingSection() + surface_lines.Text());
    ASSERT_TRUE(BuildSoilSurfaceChain(capture, stats, control_path, Settings(), substeps, silting,
                                      soil, surface));
    // These four models get the tracer table after construction; routing takes it in its
    // constructor and is therefore not in the list. The count passed is 2 although the table has
    // three elements, the placeholder included.
    for (teilmodellklasse* m :
         {static_cast<teilmodellklasse*>(snow.get()), static_cast<teilmodellklasse*>(silting.get()),
          static_cast<teilmodellklasse*>(soil.get()),
          static_cast<teilmodellklasse*>(surface.get())}) {
      m->InitTracers(error, 2, table.data(), stats.data(), statfile_registry_count);
      ASSERT_EQ(error, 0) << capture.ConsoleText();
    }

    RoutingSection routing_lines;
    routing_lines.descriptions = "TG 1 (AE=4, AF=1)\n";
    submodel_settings start = Settings();
    start.end_year = 2001;
    start.end_month = 3;
    start.end_day = 1;
    start.end_hour = 0;
    routing = std::make_unique<abflussmodellklasse>(
        error, capture.Diag(), stats.data(), statfile_registry_count, "routing_model",
        dir.Write("routing.ctl.$$$", routing_lines.Text()), start, 2, table.data());
    ASSERT_EQ(error, 0) << capture.ConsoleText();

    // Connects the models once, before any step: the soil's runoff arrays go to the surface model
    // and the surface model's runoff to routing. The step calls themselves pass only dates, and
    // routing needs its inflow set before InitRouting.
    surface->SetQBb(soil->GetQBb());
    surface->SetRecessionQD(soil->GetRecessionQD());
    surface->SetRecessionQI(soil->GetRecessionQI());
    soil->SetSurfaceRoutingActive(true);
    routing->SetQg(surface->GetQg());
    routing->InitRouting();
    for (teilmodellklasse* m : {static_cast<teilmodellklasse*>(snow.get()),
                                static_cast<teilmodellklasse*>(routing.get())})
      m->SetInitialized(1);
  }

  // The input of a step into both tracers' input grids.
  void Weather(float t_degC, float precipitation_mm, float conc) {
    raster->Fill("temperature", t_degC);
    raster->Fill("precipitation", precipitation_mm);
    // Both twins must get the same concentration in every step, otherwise the later comparisons
    // mean nothing.
    raster->Fill("concflux_tracer_1_input", conc);
    raster->Fill("concflux_tracer_2_input", conc);
  }

  // Snow pack, snow outflow, silting-up's runoff and store.
  void CompareAfterSnowAndSilting(Differences& d) {
    Each([&](int r, int c) {
      // Tracer 1 is kept as an amount in the whole pack, so it is divided by solid and liquid
      // water together: an amount of 160 in 20 mm is a concentration of 8, which tracer 2 stores
      // directly. The flux grids below hold concentrations for both and are compared undivided.
      const float pack = snow->snowstorage_solid.grid[r][c] + snow->snowstorage_liquid.grid[r][c];
      if (pack > 0.01f)
        d.Add("snow pack", snow->tracers[1].concstor_grid[r][c] / pack,
              snow->tracers[2].concstor_grid[r][c]);
      if (snow->snowcover_outflow.grid[r][c] > 0.01f)
        d.Add("snow outflow", snow->tracers[1].concflux_grid[r][c],
              snow->tracers[2].concflux_grid[r][c]);
      if (silting->QDSU.grid[r][c] > 0.01f)
        d.Add("silting-up runoff", silting->tracers[1].concflux_grid[r][c],
              silting->tracers[2].concflux_grid[r][c]);
    });
  }

  // The soil's layers and the concentrations of its direct runoff and interflow.
  void CompareSoil(Differences& d) {
    Each([&](int r, int c) {
      for (int l = 1; l <= soil->soil_layers; ++l) {
        // Water content times layer thickness times 1000 gives the layer's water depth, for
        // example 0.3 * 0.1 * 1000 = 30. Dividing tracer 1's amount by it gives the concentration
        // tracer 2 holds.
        const double water = soil->theta.stack[r][c][l] * soils[1].thickness[l] * 1000.0;
        d.Add("soil layers", soil->tracer_state[1].stack[r][c][l] / water,
              soil->tracer_state[2].stack[r][c][l]);
      }
      // The soil also hands tracer 1 over as an amount per flow, so the thresholds below keep
      // nearly dry flows from being divisors.
      const float direct = soil->directflow.grid[r][c], inter = soil->interflow.grid[r][c];
      if (direct > 0.01f)
        d.Add("soil direct runoff", soil->tracer_state[1].qd.grid[r][c] / direct,
              soil->tracer_state[2].qd.grid[r][c]);
      if (inter > 0.001f)
        d.Add("soil interflow", soil->tracer_state[1].qi.grid[r][c] / inter,
              soil->tracer_state[2].qi.grid[r][c]);
    });
  }

  // What stands on the surface between sub-steps.
  void CompareSurfaceStore(Differences& d) {
    float** store = raster->Grid("SurfStorSiltingUp");
    Each([&](int r, int c) {
      if (store[r][c] > 0.01f)
        d.Add("surface store", surface->silting_conc_grids[1][r][c],
              surface->silting_conc_grids[2][r][c]);
    });
  }

  // The subbasin's runoff of surface routing and the routed flow.
  void CompareRunoff(Differences& d) {
    // Element 0 is the water and elements 1 and 2 are the tracers; the second index is subbasin 1.
    // Both tracers are concentrations here.
    if ((*surface->GetQg())[0][1] > 0.001f)
      d.Add("surface routing runoff", (*surface->GetQg())[1][1], (*surface->GetQg())[2][1]);
    if (routing->zone_flow[0][1] > 0.001f)
      d.Add("routed flow", routing->zone_flow[1][1], routing->zone_flow[2][1]);
  }
};

// Runs 14 hourly steps: four of snow, 5 mm each at concentration 8, two of rain, 40 mm each at
// concentration 20, and eight dry ones. The change of concentration makes the stores mix waters of
// different content, so a twin that mixes wrongly shows up.
TEST_F(TracerTwins, AgreeInEveryStoreWhereNothingEvaporates) {
  Build();
  Differences d;
  long h = 0, day = 1, m = 3, y = 2001;
  for (int step = 0; step < 14; ++step, NextHour(h, day, m, y)) {
    if (step < 4)
      Weather(-3, 5, 8);  // snow
    else if (step < 6)
      Weather(4, 40, 20);  // heavy rain on snow
    else
      Weather(4, 0, 0);  // melt
    snow->TimeStep(h, day, m, y);
    snow->EndTimeStep(h, day, m, y);
    silting->TimeStep(h, day, m, y);
    CompareAfterSnowAndSilting(d);
    // The date goes to the models at the beginning of the step; the sub-step calls then pass
    // zeros. In each sub-step the soil runs before the surface model, and both are ended before
    // routing takes the step's runoff.
    soil->BeginTimeStep(h, day, m, y);
    surface->BeginTimeStep(h, day, m, y);
    for (int sub = 0; sub < substeps; ++sub) {
      soil->TimeStep(0, 0, 0, 0);
      CompareSoil(d);
      surface->TimeStep(0, 0, 0, 0);
      CompareSurfaceStore(d);
    }
    soil->EndTimeStep();
    surface->EndTimeStep(h, day, m, y);
    routing->TimeStep(h, day, m, y);
    CompareRunoff(d);
  }
  for (const char* store :
       {"snow pack", "snow outflow", "silting-up runoff", "soil layers", "soil direct runoff",
        "soil interflow", "surface store", "surface routing runoff", "routed flow"}) {
    EXPECT_GT(d.Count(store), 0) << store;  // the store held water
    const auto it = d.Worst().find(store);
    // A store without an entry counts as 0 here, which avoids reading past the map's end; the
    // check on the count above is what fails for it. The limit of 1e-5 leaves room for accumulated
    // rounding of single-precision grids.
    EXPECT_LT(it == d.Worst().end() ? 0.0 : it->second, 1e-5) << store;
  }
}

}  // namespace
