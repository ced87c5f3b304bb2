// A half-glacierized cell beside an open one, with the real snow model (dynamic glaciers),
// soil model and evapotranspiration books: the snow cover lies on the whole cell, the soil
// and its evaporation on the open half, and the books of the evapotranspiration count the
// water that each of them lost over the cell.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/control/landuse_fixture.h"
#include "tests/soil/soil_fixture.h"
#include "tests/support/omp_threads.h"
#include "tests/vertical/etpetr_fixture.h"
#include "tests/vertical/snowmod_fixture.h"
#include "vertical/etpetr.h"
#include "vertical/snowmod.h"

namespace {

class GlacierShareBooks : public SoilOnTinyGrid {
 protected:
  static constexpr int cols = 2;
  const float share[cols] = {0, 0.5f};
  std::vector<landuse_table_entry> landuse = std::vector<landuse_table_entry>(3);
  std::unique_ptr<schneemodellklasse> snow;
  std::unique_ptr<verdunstungsmodellklasse> et;
  std::unique_ptr<unsatzonmodellklasse> soil;

  void TearDown() override {
    if (soil) soil->FreeMemory();
    if (et) et->FreeMemory();
    if (snow) snow->FreeMemory();
    soil.reset();
    et.reset();
    snow.reset();
    SoilOnTinyGrid::TearDown();
  }

  // Bare ice under the half cell (no firn below 2500 m), the soil section of the
  // surface handover (no baseflow), one sub-step.
  void Build() {
    landuse[0].code = 2;
    for (int i = 1; i <= 2; ++i) {
      landuse[i].code = i;
      SetFixpointCurve(landuse[i], landuse_method::one_line, {100, 300}, {0.2f, 0.2f});
    }
    MakeRaster(1, cols, {1, 1});
    // The evapotranspiration model owns the potential and actual grids the soil works on.
    for (const char* id : {"pot_transpiration0", "pot_transpiration1", "real_transpiration0",
                           "real_transpiration1", "potential_evaporation", "real_evaporation"})
      raster->Remove(id);
    AddGrid("GlacierizedCells", {share[0], share[1]});
    AddGrid("GlacierCodes", {nd, 1});
    AddGrid("albedo", 0.f);
    AddGrid("temperature", 0.f);
    // What the hourly method of the evapotranspiration model binds; this test sets the
    // potentials itself.
    for (const auto& [id, value] :
         std::vector<std::pair<std::string, float>>{{"global_radiation", 200},
                                                    {"air_humidity", 0.7f},
                                                    {"wind_speed", 2},
                                                    {"leaf_area_index1", 2},
                                                    {"SurfaceCanopyResistance1", 70},
                                                    {"SurfaceIntercepResistance1", 50},
                                                    {"RoughnessLength1", 0.1f},
                                                    {"SurfaceEvaporationResistance", 100}})
      AddGrid(id, value);
    section.block = "1\n2\n10\n0.5\n0.5\n0\n0.1\n";
    submodel_settings s = Settings();
    s.latitude = 47;
    s.longitude = 9;
    s.meridian = 15;
    s.min_to_int_end = 60;
    s.end_hour = 0;
    s.end_day = 31;
    s.end_month = 12;
    s.end_year = 2030;
    s.landuse_entries = landuse.data();
    SnowSection snow_section;
    IceFirnSection ice = IceFirnSection{};
    ice.method = "11";
    ice.dynamic = true;
    snow_section.statcode = ice.statcode = "0";  // no files
    EtpSection etp;
    etp.statcode = "0";
    const std::string control = dir.Write(
        "run.ctl.$$$", "[output_interval]\n24\n\n[snow_model]\n1\n60\n" + snow_section.Text() +
                           ice.Text() + "\n[evapotranspiration]\n1\n60\n" + etp.Text() + "\n" +
                           section.Text());
    int error = -1;
    snow = std::make_unique<schneemodellklasse>(
        error, capture.Diag(), stats.data(), statfile_registry_count, "snow_model", control, s, 1);
    ASSERT_EQ(error, 0) << capture.ConsoleText();
    et = std::make_unique<verdunstungsmodellklasse>(error, capture.Diag(), "evapotranspiration",
                                                    control, s, 1, stats.data(),
                                                    statfile_registry_count);
    ASSERT_EQ(error, 0) << capture.ConsoleText();
    et->SetSnowStorageSolid(snow->GetSnowStorageSolid());
    soil = std::make_unique<unsatzonmodellklasse>(error, capture.Diag(), stats.data(),
                                                  statfile_registry_count, "unsatzon_model",
                                                  control, s, nullptr, substeps);
    ASSERT_EQ(error, 0) << capture.ConsoleText();
    soil->InitTracers(error, 0, nullptr, stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0) << capture.ConsoleText();
    snow->SetQg(soil->GetQg(), soil->zones, soil->nzones);
    snow->SetGlacierInflow(soil->GetGlacierInflow());
  }

  double Column(int c) const {
    double w = 0;
    for (int k = 1; k <= soil->soil_layers; ++k)
      w += soil->theta.stack[1][c][k] * soils[1].thickness[k] * 1000.0;
    return w;
  }
  double Pack(int c) const {
    return raster->Grid("snowstorage_solid")[1][c] + raster->Grid("snowstorage_liquid")[1][c];
  }
};

// Snow on both cells, then a thaw with rain: per step and cell, precipitation = booked
// evapotranspiration + what the glacier share hands to the glacier storages (its share of
// the pack's outflow) + the soil's runoff over the open share + the change of the pack and
// of the open share's column. The ice melt enters and leaves the glacier share at once.
TEST_F(GlacierShareBooks, HalfGlacierCellClosesWithTheEvaporationOfItsOpenShare) {
  ScopedThreads threads{1};
  Build();
  if (HasFatalFailure()) return;
  double rain = 0, evaporated = 0, residual = 0, glacier_out = 0, ice = 0;
  long h = 0, d = 10, m = 6, y = 2001;
  for (int step = 0; step < 36; ++step, NextHour(h, d, m, y)) {
    const float t = step < 6 ? -3.f : 9.f, p = step < 6 || step % 4 == 0 ? 1.5f : 0.f;
    std::vector<double> pack(cols + 1), column(cols + 1);
    for (int c = 1; c <= cols; ++c) {
      raster->Grid("temperature")[1][c] = t;
      raster->Grid("precipitation")[1][c] = p;
      et->pot_transpiration[1][1][c] = 0.3f;
      et->pot_transpiration[0][1][c] = 0.3f;
      et->potential_evaporation[1][c] = 0.1f;
      // What the potential step leaves for the soil to fill.
      et->real_transpiration[0][1][c] = et->real_transpiration[1][1][c] = 0;
      et->real_evaporation[1][c] = et->snow_evaporation[1][c] = 0;
      pack[c] = Pack(c);
      column[c] = Column(c);
    }
    snow->TimeStep(h, d, m, y);
    et->SnowEvaporation(h, d, m, y);
    et->BeginRealEvapotranspiration(h, d, m, y);
    soil->BeginTimeStep(h, d, m, y);
    soil->TimeStep(0, 0, 0, 0);
    soil->EndTimeStep();
    et->EndRealEvapotranspiration(h, d, m, y);
    for (int c = 1; c <= cols; ++c) {
      const double f = share[c - 1], open = 1 - f;
      const double outflow = raster->Grid("snowcover_outflow")[1][c];
      // The melt grids hold mm over the cell; no firn lies under this glacier.
      const double to_glacier = f * outflow + raster->Grid("melt_from_firn")[1][c];
      const double runoff = open * (soil->directflow.grid[1][c] + soil->interflow.grid[1][c] +
                                    soil->baseflow.grid[1][c]);
      const double booked = et->real_transpiration[0][1][c];
      const double r =
          p - booked - to_glacier - runoff - (Pack(c) - pack[c]) - open * (Column(c) - column[c]);
      EXPECT_NEAR(r, 0, 2e-5) << "step " << step << ", column " << c;
      residual += r;
      rain += p;
      evaporated += booked;
      if (f > 0) {
        glacier_out += to_glacier;
        ice += raster->Grid("melt_from_ice")[1][c];
      }
    }
  }
  EXPECT_GT(evaporated, 1) << "the soil evaporated";
  EXPECT_GT(glacier_out, 1) << "the pack melted onto the glacier share";
  EXPECT_GT(ice, 1) << "and then the ice";
  EXPECT_NEAR(residual, 0, 1e-5 * rain);
}

}  // namespace
