// Snow model: the melt, refreezing, albedo, permafrost and storage kernels, the sections
// with every fatal path and the registry layout, the step on a tiny raster (cases, glacier
// runoff, permafrost, threads) and the water balance of the pack over random weather.
#include "vertical/snowmod.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framework/output_files.h"
#include "framework/runoff_arrays.h"
#include "tests/support/omp_threads.h"
#include "tests/support/test_grid.h"
#include "tests/support/working_dir.h"
#include "tests/vertical/etpetr_fixture.h"  // StatisticRows
#include "tests/vertical/snowmod_fixture.h"

namespace {

using namespace snowmod;

// Zone codes 1 and 2 in a 3 x 4 raster with one cell outside (row 3, column 4).
constexpr float X = TinyRaster::nodata;
const std::vector<float> kTwoZones = {1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, X};

// -- kernels --

TEST(SnowKernel, SnowFractionTable) {
  struct Case {
    const char* name;
    float t, t0r, transzone, expected;
  };
  const Case cases[] = {
      {"transzone 0 at T0R gives snow", 0.5f, 0.5f, 0, 1},
      {"transzone 0 just above T0R gives rain", 0.5001f, 0.5f, 0, 0},
      {"lower edge of the transition", -1, 0, 1, 1},
      {"upper edge of the transition", 1, 0, 1, 0},
      {"a quarter up the transition", -0.5f, 0, 1, 0.75f},  // (0 + 1 + 0.5) / 2
      {"cold", -10, 0, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FLOAT_EQ(SnowFraction(k.t, k.t0r, k.transzone), k.expected);
  }
}

TEST(SnowKernel, MeltFormulasEqualTheirClosedForms) {
  // Daily steps (spd 1), T0 0, C0 3, c = C1 + C2 u = 2 + 0.5 * 2 = 3, rmf 2.
  melt_params p;
  p.t0_degC = 0;
  p.c0 = 3;
  p.c1 = 2;
  p.c2 = 0.5f;
  p.rmf = 2;
  p.steps_per_day = 1;
  // Vapour pressure over ice at 2 degC: 6.1078 exp(21.874 * 2 / 267.5) = 7.1930 hPa.
  const float e_ice = 7.1930f;
  struct Case {
    const char* name;
    int method;
    float t, precip, ratio, vapour, expected;
  };
  const Case cases[] = {
      {"degree-day (T - T0) C0", 1, 2, 10, 1, 0, 6},
      {"temperature-wind (C1 + C2 u)(T - T0)", 2, 2, 10, 1, 0, 6},
      {"radiation index, no correction", 3, 2, 0, 1, 0, 4},    // 2 * 2 * 1
      {"radiation index, ratio 1.4", 3, 2, 0, 1.4f, 0, 4.8f},  // 2 * 2 * 1.2
      {"exactly 2.4 mm/d stays radiation index", 3, 2, 2.4f, 1, 0, 4},
      // 1.2 T + c T + c (e - 6.11) / 0.662 + 0.0125 P T = 2.4 + 6 + 4.9079 + 0.075
      {"rain on snow, ice saturation", 3, 2, 3, 1, 0,
       2.4f + 6 + 3 * (e_ice - 6.11f) / 0.662f + 0.075f},
      // the same with e = 8 hPa: 3 * 1.89 / 0.662 = 8.5650
      {"rain on snow, vapour pressure grid", 4, 2, 3, 1, 8, 2.4f + 6 + 8.5650f + 0.075f},
      {"method 5 works as 4", 5, 2, 3, 1, 8, 2.4f + 6 + 8.5650f + 0.075f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    p.method = std::min(k.method, 4);
    melt_inputs in;
    in.t_degC = k.t;
    in.precip_mm = k.precip;
    in.wind_m_per_s = 2;
    in.vapour_hPa = k.vapour;
    in.radiation_ratio = k.ratio;
    EXPECT_NEAR(PotentialMelt(p, in), k.expected, 2e-4f * k.expected);
  }
  // Hourly steps: the daily factors spread over 24 steps, the threshold too.
  p.method = 3;
  p.steps_per_day = 24;
  melt_inputs in;
  in.t_degC = 2;
  in.precip_mm = 0.1f;  // exactly 2.4 / 24
  EXPECT_NEAR(PotentialMelt(p, in), 4.0f / 24, 1e-6f);
}

TEST(SnowKernel, RefreezingMovesAtMostTheLiquidWater) {
  melt_params p;
  p.crfr = 0.5f;
  p.rmf = 2;
  p.steps_per_day = 1;
  // |0.5 * 2 * (-3 - 0)| = 3 mm, half of it in a part of weight 0.5.
  float solid = 10, liquid = 5;
  Refreeze(solid, liquid, p, -3, 0.5f);
  EXPECT_FLOAT_EQ(liquid, 3.5f);
  EXPECT_FLOAT_EQ(solid, 11.5f);
  solid = 10, liquid = 1;
  Refreeze(solid, liquid, p, -3, 1);
  EXPECT_FLOAT_EQ(liquid, 0);
  EXPECT_FLOAT_EQ(solid, 11);
}

TEST(SnowKernel, MeltLimitedByPackAndLiquidHeldUpToCapacity) {
  struct Case {
    const char* name;
    float solid, liquid, melt;
    float out, melt_out, solid_after, liquid_after;
  };
  const Case cases[] = {
      // 20 + 0 - 4: capacity 0.1 * 16 = 1.6 of 4 liquid
      {"melt within the pack", 20, 0, 4, 2.4f, 2.4f, 16, 1.6f},
      {"melt limited by the pack", 2, 0, 10, 2, 2, 0, 0},
      {"rain alone drains, no melt output", 10, 3, 0, 2, 0, 10, 1},
      {"held below capacity", 10, 0.5f, 0, 0, 0, 10, 0.5f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    float solid = k.solid, liquid = k.liquid, melt_out = -1;
    EXPECT_FLOAT_EQ(MeltAndRelease(solid, liquid, k.melt, 0.1f, melt_out), k.out);
    EXPECT_FLOAT_EQ(melt_out, k.melt_out);
    EXPECT_FLOAT_EQ(solid, k.solid_after);
    EXPECT_FLOAT_EQ(liquid, k.liquid_after);
  }
}

TEST(SnowKernel, AlbedoDecaysFasterInTheCold) {
  // 0.45 + 0.4 exp(-0.05 * 10) and 0.45 + 0.4 exp(-0.12 * 10)
  EXPECT_NEAR(SnowAlbedo(10, 1, 0.45f, 0.85f), 0.45 + 0.4 * 0.6065307, 1e-6);
  EXPECT_NEAR(SnowAlbedo(10, 0, 0.45f, 0.85f), 0.45 + 0.4 * 0.3011942, 1e-6);
  EXPECT_FLOAT_EQ(SnowAlbedo(0, -5, 0.45f, 0.85f), 0.85f);
}

TEST(SnowKernel, ThawDepthFollowsTheRootOfSnowFreeDays) {
  const float alpha = 0.2f;  // [m/d^0.5]
  permafrost_cell cell;
  for (int d = 1; d <= 16; ++d) PermafrostStep(cell, 0, alpha, 1, 5, 10);
  EXPECT_FLOAT_EQ(cell.free_days, 16);
  EXPECT_FLOAT_EQ(cell.thaw_depth, 0.8f);  // 0.2 * sqrt(16)
  for (int d = 1; d <= 9; ++d) PermafrostStep(cell, 20, alpha, 1, 5, 10);
  EXPECT_FLOAT_EQ(cell.cover_days, 9);
  EXPECT_FLOAT_EQ(cell.thaw_depth, 0.8f) << "a cover shorter than 10 days keeps the depth";
  PermafrostStep(cell, 3, alpha, 1, 5, 10);  // 3 mm count as snow-free
  EXPECT_FLOAT_EQ(cell.cover_days, 0);
  EXPECT_FLOAT_EQ(cell.thaw_depth, 0.2f * std::sqrt(17.0f));
  for (int d = 1; d <= 10; ++d) PermafrostStep(cell, 20, alpha, 1, 5, 10);
  EXPECT_FLOAT_EQ(cell.thaw_depth, 0) << "ten days of cover refreeze the ground";
  EXPECT_FLOAT_EQ(cell.free_days, 0);
}

TEST(SnowKernel, LinearStorageImpulseAndSteadyState) {
  EXPECT_NEAR(LinearStorage(0, 10, 1), 10 * (1 - std::exp(-1.0)), 1e-5);
  float q = 0;
  for (int i = 0; i < 200; ++i) q = LinearStorage(q, 4, 5);
  EXPECT_NEAR(q, 4, 1e-5);
}

// -- section --

TEST(SnowSection, ReadsEveryLineAndSetsTheSeasonalConstants) {
  SnowRun run(3, 4, kTwoZones);
  run.AddInputs(3);
  SnowSection section;
  section.method = "3";
  int error = -1;
  auto model = run.Make(section, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  EXPECT_EQ(model->method, 3);
  EXPECT_FLOAT_EQ(model->transzone, 1);
  EXPECT_FLOAT_EQ(model->T0R, 0.5f);
  EXPECT_FLOAT_EQ(model->CWH, 0.1f);
  EXPECT_FLOAT_EQ(model->C2, 0.5f);
  EXPECT_FLOAT_EQ(model->ALBsnow_max, 0.85f);
  EXPECT_EQ(model->readgrids, 0);
  EXPECT_EQ(model->control_file, nullptr);
  EXPECT_EQ(model->initialized, 0);
  EXPECT_FLOAT_EQ(model->rmf_mean, 2);
  EXPECT_FLOAT_EQ(model->rmf_amplitude, 1);
  EXPECT_NE(run.capture.ConsoleText().find("file snowmod, compiled at "), std::string::npos);
  EXPECT_NE(run.ReadOutput("outflow.stat")
                .find("snow_melt_(effective_outflow_from_snow_cover)____submodel:snow_model"),
            std::string::npos);
  // The seasonal curve passes its mean at the true day 80 of the year (21 March 2023,
  // 20 March 2024) and is lowest at day 80 + 365/2 + 365/4... i.e. it follows the calendar.
  EXPECT_NEAR(model->SeasonalMeltFactor(21, 3, 2023), 2, 1e-6);
  EXPECT_NEAR(model->SeasonalMeltFactor(20, 3, 2024), 2, 1e-6);
  EXPECT_NEAR(model->SeasonalMeltFactor(1, 3, 2024), 2 + std::sin(-19 * 0.017214205), 1e-5);
  // Over ice at -10 degC: 6.1078 exp(21.874 * -10 / 255.5) = 2.5947 hPa.
  EXPECT_NEAR(model->SaturationVaporPressure(-10), 2.5947f, 1e-4f);
  EXPECT_NEAR(model->SaturationVaporPressure(0), 6.1078f, 1e-5f);
  model->FreeMemory();
}

TEST(SnowSection, RegistryLayoutWithAndWithoutGlaciersAndPermafrost) {
  const std::vector<std::string> snow = {
      "snowstorage_solid", "snowstorage_liquid", "snow_storage_total",
      "days_snow",         "snow_age",           "snow_rate",
      "rain_rate",         "snowcover_outflow",  "melt_from_snowcover"};
  struct Case {
    const char* name;
    bool glaciers, permafrost, given_free_days;
    std::vector<std::string> after_snow;
  };
  const Case cases[] = {
      {"snow only", false, false, false, {}},
      {"static glaciers", true, false, false, {"melt_from_firn", "melt_from_ice"}},
      {"permafrost", false, true, false, {"SnowFreeDaysGrid", "SnowCoverDaysGrid"}},
      {"both, free days given",
       true,
       true,
       true,
       {"melt_from_firn", "melt_from_ice", "SnowCoverDaysGrid"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SnowRun run(3, 4, kTwoZones);
    run.AddInputs(1);
    std::string extra;
    if (k.glaciers) {
      run.raster.AddGrid("ice_firn", 0);
      extra += IceFirnSection{}.Text();
    }
    if (k.permafrost) {
      run.raster.AddGrid("ThawCoeffPermaFrost", 0.1f);
      run.raster.AddGrid("PermafrostThawDepth", 0);
      run.raster.AddGrid("root_depth1", 1);
      extra += PermafrostText();
    }
    float** given = nullptr;
    if (k.given_free_days) {
      run.raster.AddGrid("SnowFreeDaysGrid", 3);
      given = run.Grid("SnowFreeDaysGrid");
    }
    const int j = run.raster.object().FreeGridIndex();
    int error = -1;
    auto model = run.Make(SnowSection{}, error, extra);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    std::vector<std::string> expected = snow;
    expected.insert(expected.end(), k.after_snow.begin(), k.after_snow.end());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(run.raster.registry()[j + i].identifier, expected[i]) << "entry j + " << i;
    EXPECT_FALSE(run.raster.registry()[j + expected.size()].InUse());
    EXPECT_EQ(model->GetSnowStorageSolid(), run.Grid("snowstorage_solid"));
    EXPECT_EQ(run.Grid("snow_rate")[3][4], TinyRaster::nodata);
    EXPECT_EQ(run.Grid("snow_rate")[3][3], 0);
    if (given != nullptr) {
      EXPECT_EQ(model->SnowFreeDaysGrid.grid, given);
    }
    model->FreeMemory();
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_FALSE(run.raster.registry()[j + i].InUse());
    if (given != nullptr) {
      EXPECT_EQ(run.Grid("SnowFreeDaysGrid"), given) << "left to its owner";
    }
  }
}

TEST(SnowSection, WarmStartReadsTheFiveStateGrids) {
  SnowRun run(3, 4, kTwoZones);
  run.AddInputs(1);
  const char* files[] = {"ssnow.grd", "sliq.grd", "ssto.grd", "days.grd", "age.grd"};
  const char* ids[] = {"snowstorage_solid", "snowstorage_liquid", "snow_storage_total", "days_snow",
                       "snow_age"};
  TestGrid g(3, 4, 0);
  for (int i = 0; i < 5; ++i) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c)
        g.at(r, c) = run.raster.zone_grid()[r][c] == X ? X : 10.0f * (i + 1) + r + c;
    run.raster.object().WriteGrid(run.output_dir + files[i], g, true);
  }
  SnowSection section;
  section.readgrids = "1";
  int error = -1;
  ScopedWorkingDir here(run.dir.Dir());  // the reader logs filled holes to modell.log
  auto model = run.Make(section, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(run.Grid(ids[i])[2][3], 10.0f * (i + 1) + 5);
  }
  model->FreeMemory();
}

TEST(SnowSection, MeltThresholdAboveRainThresholdIsLoggedAndRaisesIt) {
  for (const char* t0 : {"1.0", "0.5"}) {
    SCOPED_TRACE(t0);
    SnowRun run(3, 4, kTwoZones);
    run.AddInputs(1);
    SnowSection section;
    section.t0 = t0;
    section.t0r = "0.5";
    int error = -1;
    auto model = run.Make(section, error);
    ASSERT_EQ(error, 0);
    const bool raised = std::string(t0) == "1.0";
    EXPECT_FLOAT_EQ(model->T0R, raised ? 1.0f : 0.5f);
    EXPECT_EQ(run.capture.ConsoleText().find("das kann nicht sein, es wurde T0R = T0 gesetzt") !=
                  std::string::npos,
              raised);
    model->FreeMemory();
  }
}

TEST(SnowSection, SwitchedOffRegistersNothingButReadsTheLakeSection) {
  SnowRun run(3, 4, kTwoZones);
  run.raster.AddGrid("lake_codes", 1);
  const int j = run.raster.object().FreeGridIndex();
  int error = -1;
  auto model = run.Make(SnowSection{}, error, "[lake_model]\n1   lakes on\n", "0");
  ASSERT_EQ(error, 0);
  EXPECT_EQ(model->GetSnowStorageSolid(), nullptr);
  EXPECT_EQ(run.raster.object().FreeGridIndex(), j);
  ExpectFatal(28, "LAKE-grid was found, but no POND-Grid",
              [&] { model->ReadLakeModel("[lake_model]"); });
  run.raster.AddGrid("ponding_storage_top", 2);
  model->ReadLakeModel("[lake_model]");
  EXPECT_EQ(model->lake_flow_control, 1);
  EXPECT_EQ(model->ponding, run.Grid("ponding_storage_top"));
  model->FlushBuffers();
  model->FreeMemory();
}

TEST(SnowSection, StaticGlacierStatisticsAndSnowOnGlacierName) {
  for (const auto& [qglac, qsgl] :
       {std::pair<std::string, std::string>{"q.out", "q_qsgl_.out"}, {"qglac", "qglac_qsgl_"}}) {
    SCOPED_TRACE(qglac);
    SnowRun run(3, 4, kTwoZones);
    run.AddInputs(1);
    run.raster.AddGrid("ice_firn", 0);
    IceFirnSection ice;
    ice.qglac_name = qglac;
    ice.qice = "0.2";
    int error = -1;
    auto model = run.Make(SnowSection{}, error, ice.Text());
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    EXPECT_EQ(model->qsnowonglac_stat.statcode, 2001);
    EXPECT_NE(run.ReadOutput(qsgl).find("snow_melt_from_ice_areas___submodel:snow_model"),
              std::string::npos);
    EXPECT_EQ(model->Qice_els, (std::vector<float>{0, 0.2f, 0.2f}));
    EXPECT_EQ(model->Qfirn_els, (std::vector<float>{0, 0, 0}));
    model->FreeMemory();
  }
}

// The snow-on-glacier statistics take their name from the qglac file: given to another
// output of the run, it ends the run at set-up, the message naming where it comes from.
TEST(SnowSection, SnowOnGlacierStatisticsNamedFromQglacClaimTheirFile) {
  SnowRun run(3, 4, kTwoZones);
  run.AddInputs(1);
  run.raster.AddGrid("ice_firn", 0);
  const run_text_outputs outputs;
  const std::string taken = run.output_dir + "qglac_qsgl_.stat";
  ClaimOutputFile(run.capture.Diag(), taken, "the table of reservoir 3");
  int error = -1;
  auto model = run.Make(SnowSection{}, error, IceFirnSection{}.Text());
  EXPECT_EQ(error, err::control_file);
  EXPECT_NE(run.capture.ConsoleText().find(
                "the table of reservoir 3 (" + taken +
                ") and the snow-on-glacier statistics of snow_model (from the statistics file "
                "qglac.stat) are written to the same file " +
                taken + ", one over the other"),
            std::string::npos)
      << run.capture.ConsoleText();
  model->FreeMemory();
}

TEST(SnowSection, FatalPathsWithTheirCodesAndMessages) {
  struct Case {
    const char* name;
    int interval = 60;
    int inputs = 1;  // method whose inputs are registered
    std::function<void(SnowSection&)> section = [](SnowSection&) {};
    std::function<void(SnowRun&)> prepare = [](SnowRun&) {};
    std::string extra = "";
    int code = 0;
    std::string message = "";
  };
  auto glacier = [](const char* method) {
    IceFirnSection s;
    s.method = method;
    return s.Text();
  };
  auto ice = [](SnowRun& r) { r.raster.AddGrid("ice_firn", 1); };
  auto permafrost = [](SnowRun& r) {
    r.raster.AddGrid("ThawCoeffPermaFrost", 0.1f);
    r.raster.AddGrid("PermafrostThawDepth", 0);
    r.raster.AddGrid("root_depth1", 1);
  };
  const std::string method_message = "Method for glacier melt must be 1(resp 11";
  const std::vector<Case> cases = {
      {.name = "glacier method 3",
       .prepare = ice,
       .extra = glacier("3"),
       .code = 70,
       .message = method_message},
      {.name = "glacier method 10",
       .prepare = ice,
       .extra = glacier("10"),
       .code = 70,
       .message = method_message},
      {.name = "glacier method -1",
       .prepare = ice,
       .extra = glacier("-1"),
       .code = 70,
       .message = method_message},
      {.name = "only ice_firn for a dynamic method",
       .prepare = ice,
       .extra = glacier("11"),
       .code = 33,
       .message = "GlacierizedCells not found in memory"},
      {.name = "permafrost method 2",
       .prepare = permafrost,
       .extra = PermafrostText("2"),
       .code = 70,
       .message = "method for permafrost melt must be 1 (alpha*sqrt(time))"},
      {.name = "a missing line",
       .section = [](SnowSection& s) { s.line_count = 29; },
       .code = 17,
       .message = "error in control file, Name der Schneeausflussstatistik fuer snow_modelnot"},
      {.name = "melt method 0",
       .section = [](SnowSection& s) { s.method = "0"; },
       .code = 17,
       .message = "error in control file, Methode fuer snow_modelnot found!"},
      {.name = "no ice_firn section",
       .prepare = ice,
       .code = 17,
       .message = "[ice_firn](EOF)not found!"},
      {.name = "method 4 without vapour pressure",
       .inputs = 3,
       .section = [](SnowSection& s) { s.method = "4"; },
       .code = 33,
       .message = "vapor_pressure not found in memory"},
      {.name = "a 721-minute step without night temperature",
       .interval = 721,
       .prepare = [](SnowRun& r) { r.Remove("temperature_night"); },
       .code = 33,
       .message = "temperature_night not found in memory"},
      {.name = "glacier method 2 without global radiation",
       .prepare = ice,
       .extra = glacier("2"),
       .code = 33,
       .message = "global_radiation not found in memory"},
      {.name = "only GlacierizedCells for a static method",
       .prepare = [](SnowRun& r) { r.raster.AddGrid("GlacierizedCells", 0); },
       .extra = glacier("1"),
       .code = 33,
       .message = "ice_firn not found in memory"},
      {.name = "a full registry",
       .prepare =
           [](SnowRun& r) {
             for (int i = r.raster.object().FreeGridIndex(); i < 1000; ++i)
               r.raster.AddGrid("filler" + std::to_string(i), 0);
           },
       .code = 12,
       .message = "no free grid left. Please contact the author to set the number of "
                  "available grids to a larger number 1000"},
      {.name = "the registry full after five grids",
       .prepare =
           [](SnowRun& r) {
             for (int i = r.raster.object().FreeGridIndex(); i < 995; ++i)
               r.raster.AddGrid("filler" + std::to_string(i), 0);
           },
       .code = 12,
       .message = "no free grid in memory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SnowRun run(3, 4, kTwoZones);
    run.interval = k.interval;
    run.AddInputs(k.inputs);
    k.prepare(run);
    SnowSection section;
    k.section(section);
    int error = -1;
    auto model = run.Make(section, error, k.extra);
    EXPECT_EQ(error, k.code);
    EXPECT_NE(run.capture.ConsoleText().find(k.message), std::string::npos)
        << run.capture.ConsoleText();
    EXPECT_EQ(model->control_file, nullptr);
    model->FreeMemory();  // releases exactly what the failed construction made
  }
}

TEST(SnowSection, LakesOnWithoutPondingGridAndTheLakeSection) {
  SnowRun run(3, 4, kTwoZones);
  run.AddInputs(1);
  int error = -1;
  auto model = run.Make(SnowSection{}, error, "[lake_model]\n1   lakes on\n");
  ASSERT_EQ(error, 0);
  model->ReadLakeModel("[lake_model]");
  EXPECT_NE(run.capture.ConsoleText().find("no LAKE-grid was found in snow_model\nLake "
                                           "modelling is switched off for snow_model."),
            std::string::npos);
  run.raster.AddGrid("lake_codes", 1);
  ExpectFatal(28, "\nboth grids as well as the MAXPOND grid must be present.",
              [&] { model->ReadLakeModel("[lake_model]"); });
  EXPECT_EQ(model->control_file, nullptr);
  model->FreeMemory();
}

// -- step --

// A built model on the 3 x 4 raster, stepped from a date.
class SnowOnTinyGrid {
 public:
  explicit SnowOnTinyGrid(int interval = 60, const std::vector<float>& zones = kTwoZones,
                          float nodata = TinyRaster::nodata)
      : run(3, 4, zones, nodata) {
    run.interval = interval;
  }
  // Registers the inputs of the method (and what prepare adds), then builds the model.
  void Build(const SnowSection& section, const std::string& extra = "") {
    int error = -1;
    model = run.Make(section, error, extra);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  }
  void Step() {
    model->TimeStep(hour, day, month, year);
    model->EndTimeStep(hour, day, month, year);
    run.Advance(hour, day, month, year);
  }
  float& At(const std::string& id, int r, int c) { return run.Grid(id)[r][c]; }

  ScopedThreads threads{1};  // many small steps; threads are compared on their own
  SnowRun run;
  std::unique_ptr<schneemodellklasse> model;
  long hour = 10, day = 21, month = 3, year = 2024;
};

TEST(SnowStep, CasesOnSingleCells) {
  // Row 1: a ponded lake cell, a plain cell; hourly steps.
  SnowOnTinyGrid t;
  t.run.AddInputs(1);
  t.run.raster.AddGrid("lake_codes", 0);
  t.run.raster.AddGrid("ponding_storage", 0);
  t.At("lake_codes", 1, 1) = 3;
  t.At("ponding_storage", 1, 1) = 10;
  t.Build(SnowSection{}, "[lake_model]\n1\n");
  t.model->ReadLakeModel("[lake_model]");
  t.run.Fill("temperature", -5);
  t.run.Fill("precipitation", 3);
  t.Step();
  EXPECT_FLOAT_EQ(t.At("rain_rate", 1, 1), 3) << "a ponded lake cell gets rain";
  EXPECT_FLOAT_EQ(t.At("snow_rate", 1, 1), 0);
  EXPECT_FLOAT_EQ(t.At("snow_rate", 1, 2), 3);
  EXPECT_FLOAT_EQ(t.At("snowstorage_solid", 1, 2), 3);
  EXPECT_FLOAT_EQ(t.At("albedo", 1, 2), SnowRun::land_albedo) << "3 mm is no snow cover";
  EXPECT_FLOAT_EQ(t.At("days_snow", 1, 2), 0);

  t.Step();  // 6 mm: a cover; more than 1 mm of snow renews it
  EXPECT_FLOAT_EQ(t.At("days_snow", 1, 2), 1.0f / 24);
  EXPECT_FLOAT_EQ(t.At("snow_age", 1, 2), 0);
  EXPECT_FLOAT_EQ(t.At("albedo", 1, 2), 0.85f);
  t.run.Fill("precipitation", 1);  // 1 mm does not renew it
  t.Step();
  t.Step();
  EXPECT_FLOAT_EQ(t.At("snow_age", 1, 2), 2.0f / 24);
  EXPECT_NEAR(t.At("albedo", 1, 2), 0.45 + 0.4 * std::exp(-0.12 * 2 / 24), 1e-6);

  // Method 1 never refreezes: liquid water below the holding capacity stays liquid.
  t.At("snowstorage_liquid", 1, 2) = 0.5f;
  t.run.Fill("precipitation", 0);
  t.Step();
  EXPECT_FLOAT_EQ(t.At("snowstorage_liquid", 1, 2), 0.5f);
  // Rain on the pack drains the water above 10 % of the solid storage; no melt output.
  const float solid = t.At("snowstorage_solid", 1, 2);
  t.run.Fill("temperature", 5);  // T0 0, C0 3: 5 * 3 / 24 = 0.625 mm melt
  t.run.Fill("precipitation", 2);
  t.Step();
  const float left = solid - 0.625f;
  EXPECT_NEAR(t.At("snowstorage_solid", 1, 2), left, 1e-5);
  EXPECT_NEAR(t.At("snowstorage_liquid", 1, 2), 0.1f * left, 1e-5);
  EXPECT_NEAR(t.At("snowcover_outflow", 1, 2), 0.5f + 2 + 0.625f - 0.1f * left, 1e-5);
  EXPECT_FLOAT_EQ(t.At("melt_from_snowcover", 1, 2), t.At("snowcover_outflow", 1, 2));
  t.model->FreeMemory();
}

TEST(SnowStep, RefreezingOfMethodsThreeAndFour) {
  for (int method : {3, 4}) {
    SCOPED_TRACE(method);
    SnowOnTinyGrid t;
    t.run.AddInputs(method);
    SnowSection section;
    section.method = std::to_string(method);
    t.Build(section);
    t.At("snowstorage_solid", 1, 1) = 10;
    t.At("snowstorage_liquid", 1, 1) = 1;
    t.At("snowstorage_solid", 1, 2) = 10;
    t.At("snowstorage_liquid", 1, 2) = 0.01f;
    t.run.Fill("temperature", -6);
    t.Step();
    // |CRFR rmf (T - T0) / 24| with rmf on 21 March 2024 (day 81): 2 + sin(1 * 0.0172142)
    const double rmf = 2 + std::sin(0.017214205);
    const double r = 0.5 * rmf * 6 / 24;
    EXPECT_NEAR(t.At("snowstorage_liquid", 1, 1), 1 - r, 1e-6);
    EXPECT_NEAR(t.At("snowstorage_solid", 1, 1), 10 + r, 1e-5);
    EXPECT_FLOAT_EQ(t.At("snowstorage_liquid", 1, 2), 0) << "at most the liquid water";
    EXPECT_FLOAT_EQ(t.At("snowstorage_solid", 1, 2), 10.01f);
    t.model->FreeMemory();
  }
}

TEST(SnowStep, LongStepsMeltANightAndADayPart) {
  SnowOnTinyGrid t(1440);
  t.run.AddInputs(1);
  t.Build(SnowSection{});
  t.hour = 0;  // 21 March, a day of about 12 hours
  t.run.Fill("temperature_night", -5);
  t.run.Fill("temperature", 5);
  t.run.Fill("precipitation", 10);
  t.Step();
  const float night = t.model->night_fraction, day_part = t.model->day_fraction;
  ASSERT_GT(night, 0.3f);
  ASSERT_GT(day_part, 0.3f);
  // Snow by night, rain by day; the day part melts 5 * 3 = 15 mm (day-weighted) of it.
  EXPECT_FLOAT_EQ(t.At("snow_rate", 1, 1), 10 * night);
  EXPECT_FLOAT_EQ(t.At("rain_rate", 1, 1), 10 * day_part);
  const float solid = std::max(0.0f, 10 * night - 15 * day_part);
  EXPECT_NEAR(t.At("snowstorage_solid", 1, 1), solid, 1e-5);
  EXPECT_NEAR(t.At("snowstorage_solid", 1, 1) + t.At("snowstorage_liquid", 1, 1) +
                  t.At("snowcover_outflow", 1, 1),
              10, 1e-5);
  t.model->FreeMemory();
}

TEST(SnowStep, StaticGlacierMeltsSnowThenIceAndFirn) {
  SnowOnTinyGrid t;
  t.run.AddInputs(1);
  t.run.raster.AddGrid("ice_firn", 0);
  t.At("ice_firn", 1, 1) = 1;
  t.At("ice_firn", 1, 2) = 2;
  t.Build(SnowSection{}, IceFirnSection{}.Text());
  for (int c : {1, 2}) {
    t.At("snowstorage_solid", 1, c) = 0.5f;
    t.At("snow_storage_total", 1, c) = 0.5f;
  }
  t.run.Fill("temperature", 6);
  t.Step();  // snow on the glacier: 6 * DDFsnow 4 / 24 = 1 mm melts the whole 0.5 mm
  EXPECT_FLOAT_EQ(t.At("snowstorage_solid", 1, 1), 0);
  EXPECT_FLOAT_EQ(t.At("melt_from_ice", 1, 1), 0) << "the pack was there at the step's start";
  EXPECT_FLOAT_EQ(t.At("snowcover_outflow", 1, 1), 0.5f);
  // On firn the glacier share's outflow becomes firn melt; the outflow stays the water per
  // unit of the open share, of which this cell has none.
  EXPECT_FLOAT_EQ(t.At("snowcover_outflow", 1, 2), 0.5f);
  EXPECT_FLOAT_EQ(t.At("melt_from_firn", 1, 2), 0.5f);
  t.Step();  // bare: ice 6 * 6 / 24, firn 6 * 5 / 24
  EXPECT_FLOAT_EQ(t.At("melt_from_ice", 1, 1), 1.5f);
  EXPECT_FLOAT_EQ(t.At("melt_from_firn", 1, 2), 1.25f);
  EXPECT_FLOAT_EQ(t.At("melt_from_ice", 1, 3), 0);
  t.model->FreeMemory();
}

// Ice on two cells of subbasin 1 (code 1); subbasin 2 holds no glacier-grid data. The
// soil model's subbasins come in another order and with one more: codes 2, 1, 7.
struct IceBasin {
  SnowOnTinyGrid t;
  std::vector<zone_record> soil = std::vector<zone_record>(4);
  discharge_arrays qg{0, 3};

  SnowSection section;
  IceFirnSection ice;

  explicit IceBasin(const std::string& statcode = "2001", bool all_ice = false,
                    const std::function<void(SnowSection&, IceFirnSection&)>& adjust = nullptr) {
    t.run.AddInputs(1);
    t.run.raster.AddGrid("ice_firn", 0);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c)
        t.At("ice_firn", r, c) = c > 2 ? X : all_ice || (c == 1 && r < 3) ? 1.0f : 0.0f;
    ice.statcode = statcode;
    section.statcode = statcode;
    if (adjust) adjust(section, ice);
    t.Build(section, ice.Text());
    soil[1].zonenwert = 2;
    soil[2].zonenwert = 1;
    soil[3].zonenwert = 7;
    for (int j = 0; j <= 3; ++j) qg[0][j] = 9;
    t.run.Fill("temperature", 6);  // bare ice melts 6 * 6 / 24 = 1.5 mm per step
  }
  ~IceBasin() {
    if (t.model) t.model->FreeMemory();
  }
  void Wire() { t.model->SetQg(&qg, soil.data(), 3); }
};

TEST(SnowGlacierRunoff, ImpulseThroughTheIceStorageIntoQgByZoneCode) {
  IceBasin b;
  b.Wire();
  EXPECT_EQ(b.t.model->initialized, 1);
  b.t.Step();
  // Inflow: 2 of 6 cells melt 1.5 mm, 0.5 mm over the subbasin; open share 4/6.
  const double inflow = 0.5, runoff = (1 - std::exp(-1.0)) * inflow;
  EXPECT_NEAR(b.t.model->qice_in[1], inflow, 1e-6);
  EXPECT_NEAR(b.qg[0][2], runoff, 1e-6) << "code 1 is the soil model's subbasin 2";
  EXPECT_EQ(b.qg[0][1], 9) << "code 2 holds no glacier";
  EXPECT_EQ(b.qg[0][3], 9);
  EXPECT_EQ(b.qg[0][0], 9);
  EXPECT_FLOAT_EQ(b.t.At("melt_from_ice", 1, 1), 1.5f);
  b.t.model->FlushBuffers();
  const auto rows = StatisticRows(b.t.run.ReadOutput("qglac.stat"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NEAR(rows[0][4], runoff, 1e-4) << "zone 1 column";
  EXPECT_NEAR(rows[0][5], 0, 1e-9) << "zone 2 column";
  for (int i = 0; i < 60; ++i) b.t.Step();
  EXPECT_NEAR(b.qg[0][2], inflow, 1e-5) << "a constant inflow: runoff = inflow";
}

// Given the soil model's intake, the runoff goes there, by code, and Qg stays the soil's.
TEST(SnowGlacierRunoff, TheSoilModelsIntakeTakesTheRunoff) {
  IceBasin b;
  recession_array intake(3);
  b.Wire();
  b.t.model->SetGlacierInflow(&intake);
  b.t.Step();
  EXPECT_NEAR(intake[2], (1 - std::exp(-1.0)) * 0.5, 1e-6) << "code 1 is the soil's subbasin 2";
  EXPECT_EQ(intake[1], 0);
  EXPECT_EQ(intake[3], 0);
  for (int j = 0; j <= 3; ++j) EXPECT_EQ(b.qg[0][j], 9);
}

TEST(SnowGlacierRunoff, StatisticsSwitchedOffGiveTheSameRunoff) {
  IceBasin on("2001"), off("0");
  on.Wire();
  off.Wire();
  for (int i = 0; i < 5; ++i) {
    on.t.Step();
    off.t.Step();
    EXPECT_EQ(on.qg[0][2], off.qg[0][2]) << "step " << i;
  }
  EXPECT_GT(off.qg[0][2], 0);
}

TEST(SnowGlacierRunoff, AllGlacierSubbasinFollowsItsInflow) {
  IceBasin b("2001", true);
  b.Wire();
  b.t.Step();
  EXPECT_NEAR(b.qg[0][2], (1 - std::exp(-1.0)) * 1.5, 1e-6);
}

TEST(SnowGlacierRunoff, ACodeTheSoilModelLacksIsWarnedOnceAndSkipped) {
  IceBasin b;
  b.soil[2].zonenwert = 8;
  b.Wire();
  const std::string console = b.t.run.capture.ConsoleText();
  const std::string warning =
      "the subbasin 1 of the snow model has no cell in a subbasin of the soil model";
  ASSERT_NE(console.find(warning), std::string::npos);
  EXPECT_EQ(console.find(warning, console.find(warning) + 1), std::string::npos);
  b.t.Step();
  for (int j = 0; j <= 3; ++j) EXPECT_EQ(b.qg[0][j], 9);
  EXPECT_GT(b.t.model->Qice_els[1], 0) << "the storages run on";
}

// The soil's own zone grid, with codes and a partition of its own (codes 4, 5, 9 against
// the run's 1 and 2): each subbasin's glacier runoff goes as volume to the soil subbasins
// its glacier lies in, split by glacier area, and becomes millimetres over each of them; a
// subbasin without glacier area splits it by its cells. Bare ice melts 1.5 mm per step,
// which leaves the first linear storage as (1 - 1/e) of it: with n ice cells a subbasin's
// volume is 1.5 n (1 - 1/e) cell-mm, whatever its size.
TEST(SnowGlacierRunoff, GoesToTheSoilSubbasinsItsGlacierLiesIn) {
  const double k = 1 - std::exp(-1.0), e = std::exp(-1.0);
  // Soil code 4: cells (2,3), (2,4), (3,3); 5: row 1; 9: columns 1 and 2 of rows 2 and 3.
  const std::vector<float> soil_codes = {5, 5, 5, 5, 9, 9, 4, 4, 9, 9, 4, X};
  struct cell {
    int r, c;
  };
  struct glacier_case {
    const char* name;
    std::vector<float> soil;
    std::vector<cell> ice;
    const char* initial_ice;  // outflow of each subbasin's ice storage at the start
    double qg[4];             // [mm] per soil subbasin, 9 where the snow model writes nothing
  };
  const glacier_case cases[] = {
      // Subbasin 1's glacier lies in code 5 alone; the four cells of code 9 get none.
      {"glacier in one soil subbasin", soil_codes, {{1, 1}}, "0", {9, 0, 1.5 * k / 4, 0}},
      // Two ice cells in code 5, one in code 9 (whose share of the subbasin's cells is two
      // thirds): two thirds and a third of 4.5 k.
      {"glacier over two soil subbasins",
       soil_codes,
       {{1, 1}, {1, 2}, {2, 1}},
       "0",
       {9, 0, 4.5 * k * 2 / 3 / 4, 4.5 * k / 3 / 4}},
      // Both subbasins' glaciers lie in code 5, which takes both volumes.
      {"two glaciers in one soil subbasin",
       soil_codes,
       {{1, 1}, {1, 3}},
       "0",
       {9, 0, 3 * k / 4, 0}},
      // Subbasin 2 holds no ice, its storage 0.6 / e: two of its cells lie in code 5, three
      // in code 4. Subbasin 1 (open share 5/6) gives (0.6 / e + 0.3 k) 5/6 over 6 cells to
      // code 5.
      {"subbasin without glacier area",
       soil_codes,
       {{1, 1}},
       "0.6",
       {9, 0.6 * e, (3 * e + 1.5 * k) / 4 + 0.6 * e * 2 / 4, 0}},
      // The run's partition under other codes: code 9 is subbasin 1, code 4 subbasin 2.
      {"the run's partition renamed",
       {9, 9, 4, 4, 9, 9, 4, 4, 9, 9, 4, X},
       {{1, 1}, {1, 3}},
       "0",
       {9, 1.5 * k / 5, 9, 1.5 * k / 6}},
  };
  for (const glacier_case& g : cases) {
    SCOPED_TRACE(g.name);
    SnowOnTinyGrid t;
    t.run.AddInputs(1);
    t.run.raster.AddGrid("ice_firn", 0);  // valid everywhere: both subbasins hold glaciers
    for (const cell& i : g.ice) t.At("ice_firn", i.r, i.c) = 1;
    t.run.raster.AddGrid("zonegrid_soilmodel", 0);
    FillGrid(t.run.Grid("zonegrid_soilmodel"), 3, 4, g.soil);
    SnowSection section;
    IceFirnSection ice;
    ice.qice = g.initial_ice;
    t.Build(section, ice.Text());
    std::vector<zone_record> soil(4);
    soil[1].zonenwert = 4;
    soil[2].zonenwert = 5;
    soil[3].zonenwert = 9;
    discharge_arrays qg{0, 3};
    for (int j = 0; j <= 3; ++j) qg[0][j] = 9;
    t.model->SetQg(&qg, soil.data(), 3);
    t.run.Fill("temperature", 6);
    t.Step();
    for (int j = 0; j <= 3; ++j) EXPECT_NEAR(qg[0][j], g.qg[j], 1e-6) << "soil subbasin " << j;
    // The volume closes: the runoff over the run's subbasins (6 and 5 cells) against the
    // millimetres over the soil's (3, 4 and 4 cells, or 5 and 6).
    const double runoff[] = {0, t.model->qglac_stat.Zone(1).sx, t.model->qglac_stat.Zone(2).sx};
    double soil_cells[4] = {0, 0, 0, 0};
    for (float code : g.soil)
      for (int j = 1; j <= 3; ++j) soil_cells[j] += code == soil[j].zonenwert;
    double handed = 0;
    for (int j = 1; j <= 3; ++j)
      if (soil_cells[j] > 0) handed += qg[0][j] * soil_cells[j];
    const double given = runoff[1] * 6 + runoff[2] * 5;
    EXPECT_GT(given, 0);
    EXPECT_NEAR(handed, given, 1e-6 * given);
    EXPECT_EQ(t.run.capture.ConsoleText().find("no subbasin of the soil model"), std::string::npos);
    if (g.soil != soil_codes) {
      // Each soil subbasin is one subbasin: the runoff passes to the last bit.
      for (const auto& share : t.model->qg_shares) EXPECT_EQ(share.factor, 1.0);
      EXPECT_EQ(qg[0][3], static_cast<float>(runoff[1]));
      EXPECT_EQ(qg[0][1], static_cast<float>(runoff[2]));
    }
    t.model->FreeMemory();
  }
}

// A run split after a step goes on as the continuous one: the glacier runoff's storages
// (and the snow grids) of the first part's end start the second.
class SnowContinued : public ::testing::Test {
 public:
  static constexpr int total_steps = 6;
  // Storages that keep their water a while, started away from 0; the state grids written
  // at the run's end.
  static void Slow(SnowSection& s, IceFirnSection& i) {
    s.writecode = "3";
    i.kice = "3";
    i.kfirn = "4";
    i.ksnow = "5";
    i.qice = "0.4";
    i.qfirn = "0.2";
    i.qsnow = "0.1";
  }
  // Steps up to `last`, the glacier runoff of code 1 after each.
  static void RunTo(IceBasin& b, int last, std::vector<float>& runoff) {
    while (static_cast<int>(runoff.size()) < last) {
      b.t.Step();
      runoff.push_back(b.qg[0][2]);
    }
  }
  // The first part ends after `split` steps; the second starts with the read flag 1.
  static void Restart(IceBasin& b, int split, std::vector<float>& runoff) {
    b.t.model->end_stamp = calendar::DateStamp(2024, 3, 21, 10 + split - 1);
    RunTo(b, split, runoff);
    b.t.model->FreeMemory();
    b.t.model.reset();
    b.section.readgrids = "1";
  }
};

TEST_F(SnowContinued, TheGlacierRunoffGoesOnAsInTheContinuousRun) {
  std::vector<float> whole;
  {
    IceBasin b("2001", false, Slow);
    b.Wire();
    RunTo(b, total_steps, whole);
  }
  for (const int split : {1, 3}) {
    SCOPED_TRACE("split after step " + std::to_string(split));
    IceBasin b("2001", false, Slow);
    b.Wire();
    std::vector<float> runoff;
    Restart(b, split, runoff);
    b.t.Build(b.section, b.ice.Text());
    b.Wire();
    RunTo(b, total_steps, runoff);
    EXPECT_EQ(runoff, whole);
  }
}

TEST_F(SnowContinued, AStateOfAnotherRunIsRefused) {
  struct refusal {
    const char* name;
    std::function<void(const std::string& path)> change;
    int code;
    const char* message;
  };
  const std::vector<refusal> cases = {
      {"no storages", [](const std::string& path) { std::filesystem::remove(path); }, 61,
       "error opening storage content file "},
      {"other subbasins",
       [](const std::string& path) {
         TempDir::ReplaceFirst(path, "2 (subbasins)", "3 (subbasins)");
       },
       71, "number of subbasins"},
  };
  for (const refusal& k : cases) {
    SCOPED_TRACE(k.name);
    IceBasin b("2001", false, Slow);
    std::vector<float> runoff;
    Restart(b, 1, runoff);
    k.change(b.t.run.output_dir + "ssto_glacier_runoff.txt");
    int error = 0;
    b.t.model = b.t.run.Make(b.section, error, b.ice.Text());
    EXPECT_EQ(error, k.code);
    EXPECT_NE(b.t.run.capture.ConsoleText().find(k.message), std::string::npos);
  }
}

TEST(SnowStep, PermafrostThawDepthCapsTheRootDepth) {
  SnowOnTinyGrid t(1440);
  t.run.AddInputs(1);
  t.run.raster.AddGrid("ThawCoeffPermaFrost", 0.2f);  // [m/d^0.5]
  t.run.raster.AddGrid("PermafrostThawDepth", 0);
  t.run.raster.AddGrid("root_depth1", 1);
  t.At("ThawCoeffPermaFrost", 2, 2) = X;  // no permafrost there
  t.Build(SnowSection{}, PermafrostText("1", "10", "5"));
  t.hour = 0;
  t.run.Fill("temperature", 5);
  t.run.Fill("temperature_night", 5);
  for (int d = 0; d < 4; ++d) {
    t.run.Fill("root_depth1", 1);  // as the daily land-use update sets it
    t.Step();
  }
  EXPECT_FLOAT_EQ(t.At("PermafrostThawDepth", 1, 1), 0.4f);  // 0.2 * sqrt(4 snow-free days)
  EXPECT_FLOAT_EQ(t.At("root_depth1", 1, 1), 0.4f);
  EXPECT_FLOAT_EQ(t.At("root_depth1", 2, 2), 1) << "a cell without permafrost keeps its roots";
  EXPECT_FLOAT_EQ(t.At("PermafrostThawDepth", 2, 2), 0);
  t.run.Fill("temperature", -5);
  t.run.Fill("temperature_night", -5);
  t.run.Fill("precipitation", 20);
  for (int d = 0; d < 3; ++d) t.Step();
  EXPECT_FLOAT_EQ(t.At("SnowCoverDaysGrid", 1, 1), 3);
  EXPECT_FLOAT_EQ(t.At("PermafrostThawDepth", 1, 1), 0.4f) << "a short cover keeps the depth";
  t.At("root_depth1", 1, 1) = 2;  // the daily land-use update may raise it again
  t.Step();
  EXPECT_FLOAT_EQ(t.At("root_depth1", 1, 1), 0.4f) << "never beyond the thaw depth";
  t.model->FlushBuffers();
  const auto rows = StatisticRows(t.run.ReadOutput("thaw.stat"));
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_NEAR(rows[3][4], 0.4, 1e-4) << "zone 1, cells with permafrost only";
  t.model->FreeMemory();
}

// Random weather on a wider raster, three zones mixed in every row: every output grid and
// every statistics file (tracer included) bit for bit on 1 and 4 threads.
TEST(SnowStep, SameResultOnOneAndFourThreads) {
  auto run_with = [](int threads) {
    std::vector<float> zones(16 * 6, 1);
    for (int i = 0; i < 16 * 6; ++i) zones[i] = i % 7 == 0 ? X : 1 + i % 3;
    SnowRun run(16, 6, zones);
    run.AddInputs(3);
    run.raster.AddGrid("ice_firn", 0);
    for (int r = 1; r <= 16; r += 5) run.Grid("ice_firn")[r][2] = 1 + r % 2;
    run.raster.AddGrid("concflux_tracer_1_input", 0);
    for (int r = 1; r <= 16; ++r)
      for (int c = 1; c <= 6; ++c) run.Grid("concflux_tracer_1_input")[r][c] = 0.1f * (r + c);
    int error = -1;
    SnowSection section;
    section.method = "3";
    auto model = run.Make(section, error, IceFirnSection{}.Text());
    EXPECT_EQ(error, 0);
    tracer_info_entry tracer[2];
    tracer[1].name = "abc";
    tracer[1].max_conc = 1e30;
    tracer[1].path = run.output_dir;
    tracer[1].statext = "stat";
    tracer[1].statcode = 2001;
    model->InitTracers(error, 1, tracer, run.stats.data(), statfile_registry_count);
    EXPECT_EQ(error, 0);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> t(-6, 6), p(0, 2);
    ScopedThreads use(threads);
    long hour = 0, day = 27, month = 2, year = 2024;
    for (int step = 0; step < 12; ++step) {
      for (int r = 1; r <= 16; ++r)
        for (int c = 1; c <= 6; ++c) {
          run.Grid("temperature")[r][c] = t(random);
          run.Grid("precipitation")[r][c] = p(random);
        }
      model->TimeStep(hour, day, month, year);
      model->EndTimeStep(hour, day, month, year);
      run.Advance(hour, day, month, year);
    }
    std::vector<float> all;
    for (const char* id : {"snowstorage_solid", "snowstorage_liquid", "snow_age", "albedo",
                           "snowcover_outflow", "melt_from_ice", "melt_from_firn"}) {
      const std::vector<float> g = GridCells(run.Grid(id), 16, 6);
      all.insert(all.end(), g.begin(), g.end());
    }
    all.insert(all.end(), model->Qice_els.begin(), model->Qice_els.end());
    model->FlushBuffers();
    model->FreeTracers();
    model->FreeMemory();
    std::set<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(run.output_dir))
      if (f.path().extension() == ".stat" || f.path().extension() == ".sta")
        names.insert(f.path().filename().string());
    std::string stats;
    for (const std::string& name : names) stats += name + "\n" + run.ReadOutput(name);
    return std::make_pair(all, stats);
  };
  const auto one = run_with(1), four = run_with(4);
  ASSERT_EQ(one.first.size(), four.first.size());
  EXPECT_EQ(0, std::memcmp(one.first.data(), four.first.data(), one.first.size() * sizeof(float)));
  EXPECT_EQ(one.second, four.second);
  for (const char* name : {"storage.stat", "albedo.stat", "qice.stat", "qglac.stat", ".sta\n"})
    EXPECT_NE(one.second.find(name), std::string::npos) << name << " in\n" << one.second;
}

// -- water balance --

// Daily steps of the snow model and the snow evaporation, which lowers the pack after the
// snow step: the storage statistics of a step hold its end, so that from step to step the
// store changes by the step's snowfall and rain less its outflow and snow evaporation.
TEST(SnowBalance, StorageStatisticsHoldTheStepsEndAfterTheSnowEvaporation) {
  ScopedThreads threads{1};
  SnowRun run(1, 2, {1, 1});
  run.interval = 1440;
  run.AddInputs(1);
  int error = -1;
  auto snow = run.Make(SnowSection{}, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  EtpSection section;
  section.method = "2";
  const std::string control = run.dir.Write(
      "etp.ctl.$$$", "[output_interval]\n24\n\n[evapotranspiration]\n1\n1440\n" + section.Text());
  verdunstungsmodellklasse et(error, run.capture.Diag(), "evapotranspiration", control,
                              run.Settings(), 1, run.stats.data(), statfile_registry_count);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  et.SetSnowStorageSolid(snow->GetSnowStorageSolid());
  struct Day {
    float t, p, transpiration, evaporation;  // [degC], [mm], potentials of cell 1 [mm]
  };
  const Day days[] = {
      {-5, 10, 0.5f, 0.25f}, {-5, 0, 1.5f, 0.5f}, {4, 2, 1, 0.25f}, {-2, 3, 0.25f, 0}};
  const auto latest = [](const zonalstatistic& s) { return s.values[1]; };
  double store = 0;
  long hour = 0, day = 1, month = 2, year = 2024;
  double evaporated = 0, outflow = 0;
  for (const Day& d : days) {
    for (int c = 1; c <= 2; ++c) {
      run.Grid("temperature")[1][c] = run.Grid("temperature_night")[1][c] = d.t;
      run.Grid("precipitation")[1][c] = d.p;
      et.pot_transpiration[1][1][c] = et.pot_transpiration[0][1][c] = c * d.transpiration;
      et.potential_evaporation[1][c] = c * d.evaporation;
    }
    snow->TimeStep(hour, day, month, year);
    et.SnowEvaporation(hour, day, month, year);
    snow->EndTimeStep(hour, day, month, year);
    run.Advance(hour, day, month, year);
    const double now = latest(*snow->storage_stat.file);
    const double in = latest(*snow->snowfall_stat.file) + latest(*snow->rainfall_stat.file);
    const double out = latest(*snow->outflow_stat.file),
                 gone = latest(*et.snow_evaporation_stats.file);
    EXPECT_NEAR(now, store + in - out - gone, 1e-5) << "day " << day;
    store = now;
    evaporated += gone;
    outflow += out;
  }
  EXPECT_GT(evaporated, 2) << "snow evaporated";
  EXPECT_GT(outflow, 0.5) << "and melted";
  et.FreeMemory();
  snow->FreeMemory();
}

// Small packs at different concentrations melt away in one warm step. The whole stored
// amount of a non-evaporating tracer leaves with the water, at the pack's concentration as
// the evaporating twin's, and the store keeps 0: rounding takes out no more than it holds.
TEST(SnowTracers, PackMeltingAwayLeavesNoNegativeStore) {
  SnowOnTinyGrid t;
  t.run.AddInputs(1);
  t.run.raster.AddGrid("concflux_tracer_1_input", 0);
  t.run.raster.AddGrid("concflux_tracer_2_input", 0);
  t.Build(SnowSection{});
  tracer_info_entry tracer[3];
  tracer[1].name = "abc";
  tracer[2].name = "o18";
  tracer[2].evaporating = 1;
  for (int i = 1; i <= 2; ++i) tracer[i].max_conc = 1e30;
  int error = -1;
  t.model->InitTracers(error, 2, tracer, t.run.stats.data(), statfile_registry_count);
  ASSERT_EQ(error, 0);
  std::vector<float> conc;
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) {
      const int i = (r - 1) * 4 + c;
      const float pack = 0.37f + 0.013f * i, k = 7.3f + 0.91f * i;
      t.At("snowstorage_solid", r, c) = pack;
      t.At("snow_storage_total", r, c) = pack;
      t.model->tracers[1].concstor_grid[r][c] = k * pack;
      t.model->tracers[2].concstor_grid[r][c] = k;
      conc.push_back(k);
    }
  t.run.Fill("temperature", 15);  // 1.9 mm of melt in the hour
  t.Step();
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) {
      if (r == 3 && c == 4) continue;  // outside
      SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
      ASSERT_EQ(t.At("snow_storage_total", r, c), 0);
      EXPECT_EQ(t.model->tracers[1].concstor_grid[r][c], 0);
      const float k = conc[(r - 1) * 4 + c - 1];
      for (int i = 1; i <= 2; ++i)
        EXPECT_NEAR(t.model->tracers[i].concflux_grid[r][c], k, 1e-5 * k);
    }
  t.model->FreeTracers();
}

// Sixty days of random temperature and precipitation on the 3 x 4 raster with a static
// ice cell and a tracer: per snow-path and ice cell, precipitation = change of the pack +
// outflow; per snow-path cell, tracer in = change of the stored amount + tracer out.
TEST(SnowBalance, PackAndTracerCloseOverSixtyRandomDays) {
  struct Case {
    const char* name;
    int method, interval;
    float nodata;
    long day, month, year;  // start
  };
  const Case cases[] = {
      {"degree-day, hourly, over 29 February", 1, 60, X, 15, 1, 2024},
      {"temperature-wind, daily, over the new year", 2, 1440, -1, 1, 12, 2023},
      {"radiation index and rain on snow, hourly", 3, 60, X, 1, 2, 2023},
      {"vapour pressure, daily", 4, 1440, -1, 15, 1, 2024},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<float> zones = kTwoZones;
    zones.back() = k.nodata;
    SnowOnTinyGrid t(k.interval, zones, k.nodata);
    t.run.AddInputs(k.method);
    t.run.raster.AddGrid("radiation_correction", 1);
    t.run.raster.AddGrid("ice_firn", 0);
    t.At("ice_firn", 2, 3) = 1;
    t.run.raster.AddGrid("concflux_tracer_1_input", 0);
    SnowSection section;
    section.method = std::to_string(k.method);
    t.Build(section, IceFirnSection{}.Text());
    t.model->SetRadiationCorrection(t.run.Grid("radiation_correction"));
    tracer_info_entry tracer[2];
    tracer[1].name = "abc";
    tracer[1].max_conc = 1e30;
    int error = -1;
    t.model->InitTracers(error, 1, tracer, t.run.stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0);
    t.day = k.day, t.month = k.month, t.year = k.year, t.hour = 0;

    std::mt19937 random(11 + k.method);
    std::uniform_real_distribution<float> uniform(0, 1);
    const int steps = 60 * 1440 / k.interval;
    const float step_days = k.interval / 1440.0f;
    struct Ledger {
      double in = 0, out = 0, start = 0, bound = 0;
      double tracer_in = 0, tracer_out = 0, tracer_start = 0, tracer_bound = 0;
    };
    std::vector<Ledger> ledger(13);
    auto pack = [&](int r, int c) {
      return static_cast<double>(t.At("snowstorage_solid", r, c)) +
             t.At("snowstorage_liquid", r, c);
    };
    float** stored = t.model->tracers[1].concstor_grid;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        ledger[(r - 1) * 4 + c].start = pack(r, c);
        ledger[(r - 1) * 4 + c].tracer_start = stored[r][c];
      }
    for (int step = 0; step < steps; ++step) {
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 4; ++c) {
          const float wet = uniform(random);
          t.At("temperature", r, c) = -8 + 16 * uniform(random);
          if (k.interval > 720)
            t.At("temperature_night", r, c) = t.At("temperature", r, c) - 3 * uniform(random);
          t.At("precipitation", r, c) = wet < 0.5f ? 0.0f : 30 * step_days * (wet - 0.5f) * 4;
          if (k.method > 1) t.At("wind_speed", r, c) = 5 * uniform(random);
          if (k.method > 3) t.At("vapor_pressure", r, c) = 2 + 8 * uniform(random);
          t.At("radiation_correction", r, c) = 0.5f + uniform(random);
          t.At("concflux_tracer_1_input", r, c) = 10 * uniform(random);
        }
      t.Step();
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 4; ++c) {
          if (t.run.raster.zone_grid()[r][c] == k.nodata) continue;
          Ledger& l = ledger[(r - 1) * 4 + c];
          const double p = t.At("precipitation", r, c), out = t.At("snowcover_outflow", r, c);
          l.in += p;
          l.out += out;
          l.bound += std::pow(pack(r, c) + p + out, 2);
          const double tracer_in = static_cast<double>(t.At("concflux_tracer_1_input", r, c)) * p;
          const double tracer_out =
              static_cast<double>(t.model->tracers[1].concflux_grid[r][c]) * out;
          l.tracer_in += tracer_in;
          l.tracer_out += tracer_out;
          l.tracer_bound += std::pow(stored[r][c] + tracer_in + tracer_out, 2);
        }
    }
    double melted = 0;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        if (t.run.raster.zone_grid()[r][c] == k.nodata) {
          EXPECT_EQ(t.At("snowstorage_solid", r, c), k.nodata);
          continue;
        }
        SCOPED_TRACE("cell " + std::to_string(r) + "," + std::to_string(c));
        const Ledger& l = ledger[(r - 1) * 4 + c];
        // Each step rounds a few times at the size of pack, input and outflow; the errors
        // of the steps add up like a random walk.
        const double tolerance = 8 * FLT_EPSILON * std::sqrt(l.bound);
        EXPECT_NEAR(l.in - l.out - (pack(r, c) - l.start), 0, tolerance);
        melted += l.out;
        if (r == 2 && c == 3) continue;  // no tracers on glacier cells
        EXPECT_NEAR(l.tracer_in - l.tracer_out - (stored[r][c] - l.tracer_start), 0,
                    8 * FLT_EPSILON * std::sqrt(l.tracer_bound));
      }
    EXPECT_GT(melted, 10) << "the run melted and drained";
    t.model->FreeTracers();
    t.model->FreeMemory();
  }
}

}  // namespace
