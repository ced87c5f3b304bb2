// Potential evapotranspiration: the Penman-Monteith layer against FAO-56, the radiation
// chain, the daily formulas against hand values, and the step on small rasters (layers,
// lakes, regions, day and night temperatures, the sunshine book, threads).
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/physfunc.h"
#include "tests/support/test_grid.h"
#include "tests/vertical/etpetr_fixture.h"
#include "vertical/etpetr.h"

namespace {

// -- kernels --

// FAO-56 (Allen et al. 1998), chapter 4, examples 18 and 19: the grass reference as one
// layer (LAI 50, VCF 1, rsc 70 s/m: rs = 70 and all energy absorbed) with a roughness
// length that makes ra = 208 / u2.
TEST(EtpKernel, PenmanMonteithLayerMatchesTheGrassReference) {
  // Each case is one step length, daily and hourly, so that the conversion from energy and
  // resistance to mm per step is checked at both.
  struct Case {
    const char* name;
    int interval;                      // [min]
    double t, p_kpa, deficit_kpa, u2;  // [°C], [kPa], [kPa], [m/s]
    double net_wh;                     // Rn - G [Wh/m2 per step]
    double published, own;             // ET0 [mm per step]: FAO-56, this model's constants
  };
  const Case cases[] = {
      {"Example 18, Brussels, 6 July, daily", 1440, 16.9, 100.1, 0.589, 2.078, 3688.9, 3.9, 3.89},
      {"Example 19, N'Diaye, 1 October, 14-15 h", 60, 38, 101.2, 3.180, 3.3, 437.2, 0.63, 0.638},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EtpRun run(1, 1, {1});
    run.interval = k.interval;
    run.AddInputs(1);
    // The model's pressures are in hPa, hence the factor 10: a deficit of 0.589 kPa is 5.89 hPa.
    // Taking the vapour pressure as saturation minus deficit hands the layer the published deficit
    // whatever saturation curve the model uses.
    const double e_s = verdunstungsmodellklasse::SaturationVapourPressure(k.t);
    // These three grids have to be registered before Make; the check of use_net_radiation below
    // confirms that the model found the net radiation.
    run.raster.AddGrid("net_radiation", static_cast<float>(k.net_wh));
    run.raster.AddGrid("air_pressure", static_cast<float>(10 * k.p_kpa));
    run.raster.AddGrid("vapor_pressure", static_cast<float>(e_s - 10 * k.deficit_kpa));
    run.Fill("wind_speed", static_cast<float>(k.u2));
    run.Fill("leaf_area_index1", 50);
    run.Fill("vegetation_coverage_degree1", 1);
    run.Fill("SurfaceCanopyResistance1", 70);
    // Solves ra = 4.72 ln²(20 / z0) / (1 + 0.54 u2) = 208 / u2 for z0. For u2 = 2.078 the
    // logarithm is sqrt(45.0) = 6.71, which gives z0 = 0.0244 m and ra = 100.1 s/m.
    run.Fill("RoughnessLength1",
             static_cast<float>(20 / std::exp(std::sqrt(208 * (1 + 0.54 * k.u2) / (4.72 * k.u2)))));
    // Starting from -1 makes the check for 0 fail if Make never sets the error.
    int error = -1;
    auto model = run.Make(EtpSection{}, error);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    ASSERT_EQ(model->use_net_radiation, 1);
    double ra1 = 0;
    float soil = 0, interception = 0, night_energy = 0, day_energy = 0;
    // Sunshine and short-wave radiation are passed as 0 because the energy comes from the net
    // radiation grid; the last 0 is the leaf area above this layer.
    const float et0 = model->PenmanMonteithLayer(1, 1, 1, 1, soil, k.t, 1.0, interception, ra1,
                                                 night_energy, day_energy, 0, 0, 0);
    // The resistance is checked first: if it is off, the roughness length above is to blame and
    // not the evaporation formula. The published value gets 2 %, since it is rounded and uses
    // other constants; the model's own value gets 0.5 %.
    EXPECT_NEAR(ra1, 208 / k.u2, 0.01);
    EXPECT_NEAR(et0, k.published, 0.02 * k.published);
    EXPECT_NEAR(et0, k.own, 0.005 * k.own);
    model->FreeMemory();
  }
}

// Runs RadiationOfCell through the combinations of present and absent grids. The expected s is the
// sunshine, t the share of the clear-sky radiation, and corrected the radiation after the slope
// correction.
TEST(EtpKernel, RadiationChainTable) {
  // The first four numbers turn sunshine into the radiation ratio, the next four turn the ratio
  // back into sunshine, and the last is the ratio at which sunshine is taken as 0. Equal
  // coefficients of 0.25 make the hand values easy: s = 0.5 gives 0.25 * (1 + 0.5 + 0.25 + 0.125)
  // = 0.46875.
  const radiation_params p{
      {0.25f, 0.25f, 0.25f, 0.25f}, {0.072f, -0.808f, 1.749f, -0.239f}, 0.24308f};
  auto poly = [](double x, const float* c) {
    return c[0] + c[1] * x + c[2] * x * x + c[3] * x * x * x;
  };
  struct Case {
    const char* name;
    double r0;
    float sunshine, radiation, correction;  // < 0: no grid
    double s;
    float t, corrected;
  };
  const double s_06 = poly(0.6, p.cs);  // 0.165216
  // The correction acts only on the part above the first coefficient. From sunshine, 0.46875 -
  // 0.25 = 0.21875 is scaled by 1.2, giving 5000 * 0.5125 = 2562.5. From measured radiation the
  // factor is 1 + (1 - 0.25) * s * (correction - 1): with s = 0.8 and a correction of 0.5 it is
  // 0.7, so 3000 becomes 2100. At the threshold the cubic would give about -0.025, and at a ratio
  // of 3 about 6.9, so the results 0 and 1 show both limits.
  const Case cases[] = {
      {"sunshine only", 5000, 0.5f, -1, -1, 0.5, 0.46875f, 2343.75f},
      {"sunshine with a correction", 5000, 0.5f, -1, 1.2f, 0.5, 0.46875f,
       5000 * (0.25f + 1.2f * 0.21875f)},
      {"radiation only", 5000, -1, 3000, -1, s_06, 0.6f, 3000},
      {"radiation with a correction", 5000, -1, 3000, 1.5f, s_06, 0.6f,
       static_cast<float>(3000 * (1 + 0.75 * s_06 * 0.5))},
      {"both grids: sunshine and a corrected radiation", 0, 0.8f, 3000, 0.5f, 0.8, 0.738f, 2100},
      {"sun too low: no clear-sky radiation", 0, -1, 100, 2, 0, 0, 100},
      {"ratio at the threshold", 1, -1, 0.24308f, -1, 0, 0.24308f, 0.24308f},
      {"ratio above clear sky: sunshine cut to 1", 1000, -1, 3000, -1, 1, 3, 3000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A negative table value becomes a null pointer, which is how a missing grid is passed. A
    // sunshine of 0 is still a value, so the test is for >= 0.
    const radiation_inputs in{k.r0, k.sunshine >= 0 ? &k.sunshine : nullptr,
                              k.radiation >= 0 ? &k.radiation : nullptr,
                              k.correction >= 0 ? &k.correction : nullptr};
    const radiation_of_cell out = RadiationOfCell(in, p);
    EXPECT_NEAR(out.s, k.s, 1e-5);
    EXPECT_NEAR(out.t, k.t, 1e-5);
    EXPECT_NEAR(out.corrected, k.corrected, 1e-3);
  }
}

TEST(EtpKernel, ClearSkyRadiationOfTheDaylightParts) {
  // The cosines of the sun's zenith angle count from index 1. If the leading 0 were averaged in,
  // the result would fall below 2 h * 1367 W/m2 * 0.5. Doubling the pressure squares the
  // transmissivity, 0.5 to 0.25.
  const float overhead[] = {0, 1, 1};
  EXPECT_NEAR(ClearSkyRadiation(overhead, 1, 2, 0.5f, 1), 2 * 1367 * 0.5, 1e-4);
  EXPECT_NEAR(ClearSkyRadiation(overhead, 1, 2, 0.5f, 2), 2 * 1367 * 0.25, 1e-4)
      << "twice the air mass at twice the pressure";
  // The neighbours at 0.5 would give radiation, so the exact 0 shows that a sun this low in the
  // middle part switches the whole step off.
  const float low[] = {0, 0.5f, 0.0169f, 0.5f};  // the middle part decides
  EXPECT_EQ(ClearSkyRadiation(low, 3, 1, 0.8f, 1), 0);
}

// Calls the daily formulas directly, without a model or grids, so a failure here points at the
// formula and not at the step around it.
TEST(EtpKernel, DailyFormulasAgainstHandValues) {
  struct Case {
    const char* name;
    float value, expected;
  };
  // The flag in HAUDE chooses the source of the humidity: true takes the relative humidity in the
  // fourth argument, false the vapour pressure in the last. Half of 23.317 hPa therefore has to
  // match a humidity of 0.5. At 30 hPa the deficit is negative and the result is held at 0. In
  // HAMON, 2 * 14 / 24 is the daylight in units of 12 hours.
  const Case cases[] = {
      // 0.1651 * 2 * 14/24 * 216.7 * 23.379 / 293.3
      {"HAMON, F 1, 20 °C, 14 h of daylight", Hamon(1, 14.0 / 24, 20), 3.327f},
      // (5555.6 * 0.36 * 0.87 + 93) * 42 / (143 * 150)
      {"WENDLING, 5555.6 Wh/m2, albedo 0.23", Wendling(5555.6f, 0.23f, 1, 20), 3.589f},
      // 0.29 * 23.317 * 0.5
      {"HAUDE, 20 °C, humidity 0.5", Haude(0.29f, 20, true, 0.5, 0), 3.381f},
      {"HAUDE, 35 °C, humidity 0.1: 14.6 mm capped", Haude(0.29f, 35, true, 0.1, 0), 7},
      // ice: 6.11 exp(22.46 * -5 / 267.46) = 4.0152; water would give 4.2206
      {"HAUDE, -5 °C over ice", Haude(0.29f, -5, true, 0.5, 0), 0.29f * 4.0152f * 0.5f},
      {"HAUDE from the vapour pressure", Haude(0.29f, 20, false, 0, 23.317 / 2), 3.381f},
      {"HAUDE, supersaturated air", Haude(0.29f, 20, false, 0, 30), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_NEAR(k.value, k.expected, 1e-3);
  }
}

// -- step --

TEST(EtpStep, HamonFactorAcrossTheMonth) {
  struct Case {
    const char* name;
    long day;
    float factor;
  };
  // April has 30 days: the 15th is position 30 of March-April, the 16th position 1 of
  // April-May, the 30th position 15 of April-May.
  const Case cases[] = {{"15 April", 15, 1}, {"16 April", 16, 1}, {"30 April", 30, 1 + 14.f / 29}};
  // A fresh run per day keeps one day's factor and grids from reaching the next case.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EtpRun run(1, 2, {1, 1});
    run.AddInputs(2);
    EtpSection section;
    section.method = "2";
    // March, April and May differ (0.5, 1, 2), so using the wrong pair of months shows. The value
    // moves from one mid-month to the next: on 30 April it is 1 + (2 - 1) * 14 / 29 = 1.483.
    section.pec = "0.5 0.5 0.5 1 2 2 2 2 2 2 2 2";
    int error = -1;
    auto model = run.Make(section, error);
    ASSERT_EQ(error, 0);
    // A value other than 0 is planted so that the zero checked below proves a reset.
    model->real_transpiration[1][1][1] = 5;
    model->PotentialEvapotranspiration(0, k.day, 4, 2001);
    EXPECT_FLOAT_EQ(model->hamon_factor, k.factor);
    // Takes the day length from the model, so that only the factor and its way into the grids are
    // tested here; 10 is the temperature set by AddInputs.
    const float expected = Hamon(k.factor, model->day_fraction, 10);
    EXPECT_FLOAT_EQ(model->pot_transpiration[0][1][1], expected);
    EXPECT_FLOAT_EQ(model->pot_transpiration[1][1][1], expected);
    EXPECT_FLOAT_EQ(model->potential_interception_evap[1][1][1], expected);
    EXPECT_EQ(model->real_transpiration[1][1][1], 0) << "reset for every method";
    model->FreeMemory();
  }
}

// Checks the integral of clear-sky radiation over a day against a closed form. Latitude 0, the
// reference meridian and the equinox make the day symmetric, and 24 / pi * 1367 gives 10443 Wh/m2
// with 1 % allowed.
TEST(EtpStep, ClearSkyRadiationAtTheEquatorOnTheEquinox) {
  EtpRun run(1, 1, {1});
  run.latitude = 0;
  run.longitude = 15;  // on the reference meridian
  run.AddInputs(3);
  // Without the measured radiation the model has to derive it from the clear sky and the sunshine.
  run.Remove("global_radiation");
  // Full sunshine makes the section's radiation coefficients add up to 0.23 + 0.2 + 0.3 + 0.27 =
  // 1, so the clear-sky value passes through unchanged.
  run.raster.AddGrid("sunshine_duration", 1);
  EtpSection section;
  section.method = "3";
  // Mean 1 and amplitude 0 make an atmosphere without loss, which leaves only the geometry of the
  // sun.
  section.transmissivity = "1 0";
  int error = -1;
  auto model = run.Make(section, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  model->PotentialEvapotranspiration(0, 21, 3, 2001);  // stamped at the start: the whole day
  // 1367 W/m2 times the integral of cos z over the day: 24/pi hours.
  EXPECT_NEAR(model->corrected_radiation[1][1], 24 / 3.14159265 * 1367, 0.01 * 10443);
  model->FreeMemory();
}

// Three layers on a 2 x 4 raster at noon: one cell "3, -9999, 5" (layer 2 absent), one
// lake cell, one cell outside and one of another region.
class EtpThreeLayers : public ::testing::Test {
 protected:
  // Fills the grids before Make, so that the model is built with the additional sunshine, region,
  // lake and ponding grids in the registry. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    run.interval = 60;
    run.AddInputs(1);
    run.raster.AddGrid("sunshine_duration", 0.6f);
    run.raster.AddGrid("MPIRegions", 0);
    run.raster.AddGrid("lake_codes", 0);
    run.raster.AddGrid("ponding_storage", 0);
    // Cell 2,4 has a valid zone code but another region, so it has to stay as untouched as a cell
    // outside the area.
    run.Grid("MPIRegions")[2][4] = 1;
    run.Grid("lake_codes")[1][3] = 4;
    run.Grid("ponding_storage")[1][3] = 10;
    run.Fill("temperature", 15);
    // Gives leaf areas of 3, 2 and 1 from layer 1 down, so 5 lies above layer 3 in an ordinary
    // cell.
    for (int k = 1; k <= 3; ++k) run.Fill("leaf_area_index" + std::to_string(k), 4.f - k);
    // The land use marks layer 2 as absent in this cell. Its leaf area is nodata too, here -1, and
    // must not enter the sum above layer 3, which has to be 3 and not 2.
    run.Grid("landuse2")[1][2] = run.nodata;
    run.Grid("leaf_area_index1")[1][2] = 3;
    run.Grid("leaf_area_index2")[1][2] = run.nodata;
    run.Grid("leaf_area_index3")[1][2] = 5;
    int error = -1;
    // The lake section travels behind the evapotranspiration section in the same control file and
    // is read by the separate ReadLakeModel call, without which the lake test would lack its
    // settings.
    model = run.Make(EtpSection{}, error, "1", "[lake_model]\n1\n1\n0.08\n0.001\n");
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    model->ReadLakeModel("[lake_model]");
  }
  void TearDown() override {
    // SetUp can end before a model exists, so the pointer is checked.
    if (model) model->FreeMemory();
  }
  // With hourly steps, noon on 21 June lies wholly in daylight, so the day fraction is 1 and no
  // night share mixes into the results.
  void Noon() { model->PotentialEvapotranspiration(12, 21, 6, 2001); }

  // The last argument sets nodata to -1, so cell 2,2 lies outside. A nodata other than the usual
  // -9999 shows any place that assumes a fixed value.
  EtpRun run{2, 4, {1, 1, 2, 2, 2, -1, 1, 1}, 3, -1};
  std::unique_ptr<verdunstungsmodellklasse> model;
};

TEST_F(EtpThreeLayers, LayerZeroIsTheLayersPlusTheSoilOfTheLowestPresentLayer) {
  for (int k = 0; k <= 3; ++k) model->real_transpiration[k][1][1] = 5;
  Noon();
  // The direct calls of PenmanMonteithLayer further down pass 1 for this fraction and match the
  // step only if it holds.
  ASSERT_EQ(model->day_fraction, 1);
  for (int r = 1; r <= 2; ++r) {
    for (int c = 1; c <= 4; ++c) {
      SCOPED_TRACE(testing::Message() << "cell " << r << "," << c);
      // Cell 2,2 is outside the area and 2,4 in the other region; both must read nodata in the
      // layers and in the total.
      const bool active = !(r == 2 && (c == 2 || c == 4));
      float sum = 0, interception = 0;
      for (int k = 1; k <= 3; ++k) {
        if (!active) {
          EXPECT_EQ(model->pot_transpiration[k][r][c], run.nodata);
          EXPECT_EQ(model->potential_interception_evap[k][r][c], run.nodata);
          continue;
        }
        // The absent layer of cell 1,2 holds 0 and not nodata, so it can be summed like the
        // others.
        sum += model->pot_transpiration[k][r][c];
        interception += model->potential_interception_evap[k][r][c];
      }
      if (!active) {
        EXPECT_EQ(model->pot_transpiration[0][r][c], run.nodata);
        continue;
      }
      EXPECT_FLOAT_EQ(model->pot_transpiration[0][r][c], sum + model->potential_evaporation[r][c]);
      // Unlike the transpiration total, this one has no soil part.
      EXPECT_FLOAT_EQ(model->potential_interception_evap[0][r][c], interception);
      EXPECT_GT(model->pot_transpiration[1][r][c], 0);
    }
  }
  for (int k = 0; k <= 3; ++k) EXPECT_EQ(model->real_transpiration[k][1][1], 0) << k;

  // Cell "3, -9999, 5": layer 1 gives no soil evaporation, layer 3 sees LAI 3 above it.
  const double s = 0.6f, short_wave = 0.8 * model->corrected_radiation[1][2];
  double ra1 = 0;
  // The soil values start at -1, so the 0 expected for layer 1 has to be written by the call.
  float night = 0, day = 0, soil1 = -1, soil3 = -1, interception1 = 0, interception3 = 0;
  // The two calls differ in the layer and in the last argument, the leaf area above it: 0 for the
  // top layer, 3 for layer 3. Comparing them with the step's grids shows that the step passes the
  // same values.
  const float t1 = model->PenmanMonteithLayer(1, 1, 2, 1, soil1, 15, 1, interception1, ra1, night,
                                              day, s, short_wave, 0);
  const float t3 = model->PenmanMonteithLayer(3, 1, 2, 1, soil3, 15, 1, interception3, ra1, night,
                                              day, s, short_wave, 3);
  EXPECT_EQ(soil1, 0);
  EXPECT_GT(soil3, 0);
  EXPECT_FLOAT_EQ(model->pot_transpiration[1][1][2], t1);
  EXPECT_EQ(model->pot_transpiration[2][1][2], 0);
  EXPECT_FLOAT_EQ(model->pot_transpiration[3][1][2], t3);
  EXPECT_FLOAT_EQ(model->potential_evaporation[1][2], soil3);
}

// Recomputes the lake cell from its parts without the energy term. The ponding of 10 and the lake
// code from SetUp are what turn the lowest layer into open water here.
TEST_F(EtpThreeLayers, LakeCellsLowestLayerEvaporatesTheAerodynamicTermOnly) {
  Noon();
  // By hand: ra = ra1 + b (LAI1 + LAI2) = 4.72 ln^2(20 / 0.1) / (1 + 0.54 * 2) + 8 * 5.
  const double t = 15, p = physfunc::AirPressureAtElevation(500, t);
  // Slope divided by psychrometric constant. The combination equation in this form has (ratio *
  // energy + q) / (ratio + 1), and with the energy left out q / (ratio + 1) remains.
  const double ratio = physfunc::SaturationSlope(t) / physfunc::PsychrometricConstant(p, t);
  // In numbers, 4.72 * 28.07 / 2.08 = 63.7, and with 40 for the leaves above 103.7 s/m.
  const double ra = 4.72 * std::pow(std::log(200.0), 2) / 2.08 + 8 * 5;
  // The humidity is 0.7, so 0.3 of the saturation pressure is missing.
  const double deficit = verdunstungsmodellklasse::SaturationVapourPressure(15) * 0.3;
  // 60 * 60 is the length of the hourly step in seconds; dividing by the absolute temperature
  // turns the pressure deficit into a vapour density.
  const double q = 60 * 60 * 0.216876 * deficit / (t + 273.15) / ra;
  EXPECT_NEAR(model->pot_transpiration[3][1][3], q / (ratio + 1), 1e-5);
  EXPECT_EQ(model->potential_interception_evap[3][1][3], 0);
  EXPECT_EQ(model->potential_evaporation[1][3], 0) << "no soil below open water";
  // The neighbouring cell without a lake still evaporates from its soil, so the 0 before it comes
  // from the lake and not from the step as a whole.
  EXPECT_GT(model->potential_evaporation[1][4], 0);
}

TEST_F(EtpThreeLayers, AspectCorrectionRewritesTheRadiationGridOnlyWithACorrection) {
  Noon();
  // Compared exactly: even a correction by a factor of 1 with rounding would count as a rewrite.
  EXPECT_EQ(run.Grid("global_radiation")[1][1], 200) << "no correction grid: left as it is";
  EXPECT_EQ(model->corrected_radiation[1][1], 200);
  TestGrid correction(2, 4, 1.5f);
  model->SetRadiationCorrection(correction);
  Noon();
  // 1 - 0.23 comes from the section's first radiation coefficient, 0.6 is the sunshine and 0.5 the
  // correction minus 1, so 200 becomes 200 * 1.231 = 246.2.
  const float expected = 200 * (1 + (1 - 0.23f) * 0.6f * 0.5f);
  EXPECT_FLOAT_EQ(run.Grid("global_radiation")[1][1], expected);
  EXPECT_FLOAT_EQ(model->corrected_radiation[1][1], expected);
}

// Three cells at 500, 0 and -10 m test how the amplitude falls with height. At 0 m it is 0.43875 *
// 9 = 3.95 K, which moves the 10 °C mean to about 11.99 by day and 8.04 by night.
TEST(EtpStep, DailyStepsSplitTheTemperatureIntoDayAndNight) {
  EtpRun run(1, 3, {1, 1, 1});
  run.AddInputs(1);
  run.raster.AddGrid("sunshine_duration", 0.5f);
  run.Grid("[elevation_model]")[1][2] = 0;
  run.Grid("[elevation_model]")[1][3] = -10;
  EtpSection section;
  section.scale_height = "1000";
  int error = -1;
  auto model = run.Make(section, error);
  ASSERT_EQ(error, 0);
  model->PotentialEvapotranspiration(0, 15, 7, 2001);
  // t from sunshine 0.5: 0.23 + 0.2 / 2 + 0.3 / 4 + 0.27 / 8; July amplitude 9 K on the 15th.
  const double t = 0.23 + 0.1 + 0.075 + 0.03375;
  // 15 July is day 196, where the cosine is about -0.97; the day share drops from 0.6 to 0.503 and
  // the night share rises to 0.497, so the two still add up to the whole amplitude.
  const double annual = 0.1 * std::cos(196.0 / 365 * 2 * 3.14159265359);
  for (int c = 1; c <= 3; ++c) {
    SCOPED_TRACE(c);
    const double z = run.Grid("[elevation_model]")[1][c];
    const double d = t * 9 * std::exp(-z / 1000);
    EXPECT_NEAR(run.Grid("temperature")[1][c], 10 + (0.6 + annual) * d, 1e-4);
    EXPECT_NEAR(run.Grid("temperature_night")[1][c], 10 - (0.4 - annual) * d, 1e-4);
  }
  model->FreeMemory();

  // Without a scale height there is no amplitude, also at and below sea level.
  EtpRun flat(1, 3, {1, 1, 1});
  flat.AddInputs(1);
  flat.raster.AddGrid("sunshine_duration", 0.5f);
  flat.Grid("[elevation_model]")[1][2] = 0;
  flat.Grid("[elevation_model]")[1][3] = -10;
  section.scale_height = "";
  auto level = flat.Make(section, error);
  ASSERT_EQ(error, 0);
  // A scale height of 0 has to bypass the exponential: -z / 0 is not a number at sea level and
  // infinite below it, and would spread into the temperatures and the evaporation checked below.
  EXPECT_EQ(level->amplitude_scale_height, 0);
  level->PotentialEvapotranspiration(0, 15, 7, 2001);
  for (int c = 1; c <= 3; ++c) {
    EXPECT_EQ(flat.Grid("temperature")[1][c], 10);
    EXPECT_EQ(flat.Grid("temperature_night")[1][c], 10);
    EXPECT_TRUE(std::isfinite(level->pot_transpiration[0][1][c]));
  }
  level->FreeMemory();
}

TEST(EtpStep, WrittenGridsLastOneStepThroughDaysWithoutStations) {
  // The interpolator keeps its grids over three days without a valid station: the day
  // temperature and the corrected radiation written into them must not build up.
  EtpRun run(1, 2, {1, 1});
  run.AddInputs(1);
  int error = -1;
  run.Fill("global_radiation", 4000);  // [Wh/m2 per day]: a clear July day
  auto model = run.Make(EtpSection{}, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  TestGrid correction(1, 2, 1.5f);
  model->SetRadiationCorrection(correction);
  std::vector<float> pet, day_temperature;
  // Four days in a row, one more than the three days the grids may be kept, so a value carried
  // over would grow with each step.
  for (long day = 10; day <= 13; ++day) {
    model->PotentialEvapotranspiration(0, day, 7, 2001);
    pet.push_back(model->pot_transpiration[0][1][1]);
    day_temperature.push_back(run.Grid("temperature")[1][1]);
    // Has to be read before the real evapotranspiration calls, because by their end the original
    // values are back.
    EXPECT_GT(run.Grid("global_radiation")[1][1], 4000) << "corrected during the step";
    // Together these two calls close the step. The test makes no further change between them, so
    // what it finds afterwards is the restored input.
    model->BeginRealEvapotranspiration(0, day, 7, 2001);
    model->EndRealEvapotranspiration(0, day, 7, 2001);
    for (int c = 1; c <= 2; ++c) {
      SCOPED_TRACE(testing::Message() << "day " << day << ", column " << c);
      EXPECT_EQ(run.Grid("temperature")[1][c], 10) << "the interpolator's value is back";
      EXPECT_EQ(run.Grid("temperature_night")[1][c], 10);
      EXPECT_EQ(run.Grid("global_radiation")[1][c], 4000);
    }
  }
  // Only the sun's course over the days moves the values.
  for (std::size_t i = 1; i < pet.size(); ++i) {
    // Without the restoring, the second day would correct a radiation that was already corrected,
    // and the values would rise far beyond the 1 % allowed for the sun's course.
    EXPECT_NEAR(pet[i], pet[0], 0.01 * pet[0]) << i;
    EXPECT_NEAR(day_temperature[i], day_temperature[0], 0.05f) << i;
  }
  model->FreeMemory();
}

// Follows the sunshine book through one day: daylight steps are collected, and the first dark step
// after them turns the sum into the mean that ssd_temp then holds.
TEST(EtpStep, HourlyStepsFormTheDailySunshineMeanAtTheFirstDarkStep) {
  EtpRun run(1, 1, {1});
  run.interval = 60;
  run.AddInputs(1);
  run.raster.AddGrid("sunshine_duration", 0);
  int error = -1;
  auto model = run.Make(EtpSection{}, error);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(model->ssd_temp[1][1], 0.5f) << "before the first daylight";
  double sum = 0;
  int daylight = 0;
  bool dark_after_day = false;
  for (long h = 1; h <= 24 && !dark_after_day; ++h) {
    // Runs through 0 to 0.6, so the mean differs from a single hour's value and from the initial
    // 0.5.
    const float s = 0.1f * static_cast<float>(h % 7);
    run.Fill("sunshine_duration", s);
    model->PotentialEvapotranspiration(h, 10, 5, 2001);
    // Steps with no more than 0.05 of daylight count as dark. The dark hours before sunrise are
    // passed over, because daylight is still 0 then.
    if (model->day_fraction > 0.05f) {
      sum += s;
      ++daylight;
    } else if (daylight > 0) {
      dark_after_day = true;
    }
  }
  ASSERT_TRUE(dark_after_day);
  // Guards against a vacuous pass: a May day has to supply more than ten daylight hours before the
  // mean is compared.
  ASSERT_GT(daylight, 10);
  EXPECT_NEAR(model->ssd_temp[1][1], sum / daylight, 1e-6);
  model->FreeMemory();
}

// Hourly steps stamped 1 to 24 in May: a sunshine of 0 to 0.4 that changes every step, so
// that no day's mean is the 0.5 a run of its own starts from.
float SunshineOf(long day, long hour) {
  // Neighbouring hours differ by 7 modulo 9 and so are never equal: on day 10, hour 1 gives 17 % 9
  // = 8 and 0.4, hour 2 gives 24 % 9 = 6 and 0.3.
  return 0.05f * static_cast<float>((7 * hour + day) % 9);
}

// One cell in the model area and one outside, hourly Penman-Monteith with a sunshine grid.
void HourlySunshineRun(EtpRun& run) {
  run.interval = 60;
  run.AddInputs(1);
  run.raster.AddGrid("sunshine_duration", 0);
}

// The grid has to be filled before the step, which reads it; the month is fixed to May 2001.
void SunshineStep(EtpRun& run, verdunstungsmodellklasse& model, long day, long hour) {
  run.Fill("sunshine_duration", SunshineOf(day, hour));
  model.PotentialEvapotranspiration(hour, day, 5, 2001);
}

// A run continued from another goes on as the continuous run, whatever step it starts at: the
// nights take their long-wave loss from the day's sunshine, which the first run writes at its
// end and the second reads back (at midnight the mean of the day before, in daylight the sum
// of the day's hours so far with their count).
TEST(EtpStep, ContinuedRunsEvaporateAsTheContinuousRun) {
  const std::vector<float> zones = {1, TinyRaster::nodata};
  // Picks the total, the layer, the soil and the sunshine mean of the one active cell, so a
  // difference in the book shows even where the evaporation happens to agree.
  const auto cells = [](verdunstungsmodellklasse& m) {
    return std::vector<float>{m.pot_transpiration[0][1][1], m.pot_transpiration[1][1][1],
                              m.potential_evaporation[1][1], m.ssd_temp[1][1]};
  };
  constexpr long first_day = 10, last_day = 11;
  std::vector<std::vector<float>> whole_steps;  // hour by hour from 10 May 1 h
  {
    EtpRun whole(1, 2, zones);
    HourlySunshineRun(whole);
    int error = -1;
    auto model = whole.Make(EtpSection{}, error);
    ASSERT_EQ(error, 0) << whole.capture.ConsoleText();
    for (long day = first_day; day <= last_day; ++day)
      for (long hour = 1; hour <= 24; ++hour) {
        SunshineStep(whole, *model, day, hour);
        whole_steps.push_back(cells(*model));
      }
    model->FreeMemory();
  }

  struct Split {
    const char* name;
    long day, hour;  // the first run's last step
  };
  for (const Split& split :
       {Split{"at midnight", 10, 24}, Split{"at noon", 11, 12}, Split{"at 14 h", 11, 14}}) {
    SCOPED_TRACE(split.name);
    EtpRun first(1, 2, zones);
    HourlySunshineRun(first);
    // The end date has to be the split step itself and set before Make, since the state files are
    // written at the last step of the run.
    first.end_hour = split.hour, first.end_day = split.day, first.end_month = 5;
    first.end_year = 2001;
    int error = -1;
    auto model = first.Make(EtpSection{}, error);
    ASSERT_EQ(error, 0);
    // Counts on through both runs as the index into whole_steps. After a split at noon on the 11th
    // it is 24 + 12 = 36, the entry for 13 h.
    std::size_t at = 0;
    for (long day = first_day; day <= split.day; ++day)
      for (long hour = 1; hour <= 24 && (day < split.day || hour <= split.hour); ++hour, ++at)
        SunshineStep(first, *model, day, hour);
    model->FreeMemory();
    EXPECT_TRUE(std::filesystem::exists(first.output_dir + "etp_sunshine.txt"));
    EXPECT_TRUE(std::filesystem::exists(first.output_dir + "etp_sunshine.grd"));

    // The second run reads from the folder the first wrote into.
    EtpRun second(1, 2, zones);
    HourlySunshineRun(second);
    // Reassigned before Make, which takes a pointer to this text. The first run stays in scope,
    // and its folder with it.
    second.output_dir = first.output_dir;
    model = second.Make(EtpSection{}, error);
    ASSERT_EQ(error, 0);
    model->ReadSunshine(1);
    std::vector<std::string> differing;
    // After a split at 24 h the loop would start at hour 25, so it is skipped for that day and
    // goes on with hour 1 of the next.
    for (long day = split.day; day <= last_day; ++day)
      for (long hour = day == split.day ? split.hour + 1 : 1; hour <= 24; ++hour, ++at) {
        SunshineStep(second, *model, day, hour);
        // Compares for exact equality, so the files have to carry the values without loss.
        // Collecting the steps lists every deviation in one message and shows whether it begins at
        // the start or only at the next night.
        if (cells(*model) != whole_steps[at])
          differing.push_back(std::to_string(day) + ". " + std::to_string(hour) + " h");
      }
    model->FreeMemory();
    EXPECT_EQ(differing, std::vector<std::string>{}) << "steps that differ from the continuous run";
  }
}

// Without the files (a run of an older version) a continued run starts its sunshine as a run
// of its own, and says so; files of a run with another step length do not fit it.
TEST(EtpStep, ContinuedRunWithoutSunshineFilesOrWithAnotherStep) {
  EtpRun run(1, 2, {1, TinyRaster::nodata});
  HourlySunshineRun(run);
  int error = -1;
  auto model = run.Make(EtpSection{}, error);
  ASSERT_EQ(error, 0);
  model->ReadSunshine(1);
  EXPECT_EQ(model->ssd_temp[1][1], 0.5f);
  EXPECT_NE(run.capture.ConsoleText().find("no " + run.output_dir + "etp_sunshine.txt"),
            std::string::npos)
      << run.capture.ConsoleText();

  // The first number is the step length of the run that wrote the file, 180 min against the 60 min
  // here.
  run.dir.Write("etp_sunshine.txt", "[evapotranspiration_sunshine]\n180 1 2 (three hours)\n");
  ExpectFatal(71, "time interval 180 min where this run has 60 min",
              [&] { model->ReadSunshine(1); });
  // The unfitting file is still in the folder, so returning without a fatal error shows that 0
  // leaves it unread.
  model->ReadSunshine(0);  // a run that starts anew reads nothing
  model->FreeMemory();
}

TEST(EtpStep, HalfDayStepsKeepTheNightSunshineInRange) {
  // At 80° N the sun sets for the winter in the second half of October.
  EtpRun run(1, 1, {1});
  run.interval = 720;
  run.latitude = 80;
  run.AddInputs(1);
  run.raster.AddGrid("sunshine_duration", 0.9f);
  int error = -1;
  auto model = run.Make(EtpSection{}, error);
  ASSERT_EQ(error, 0);
  int nights = 0;
  float last_daylight = -1;
  for (long day = 10; day <= 24; ++day) {
    for (long h : {12L, 24L}) {
      // The sunshine falls from 0.80 on the 10th to 0.66 on the 24th and is the same for both
      // steps of a day, so the value kept at the end tells which day it came from.
      run.Fill("sunshine_duration", 0.9f - 0.01f * day);
      model->PotentialEvapotranspiration(h, day, 10, 2001);
      if (model->night_step == 0) last_daylight = 0.9f - 0.01f * day;
      nights += model->night_step;
      EXPECT_GE(model->ssd_temp[1][1], 0);
      EXPECT_LE(model->ssd_temp[1][1], 1);
    }
  }
  // Makes sure that the polar night was reached; without several night steps the range checks
  // would prove little.
  EXPECT_GT(nights, 4);
  EXPECT_FLOAT_EQ(model->ssd_temp[1][1], last_daylight) << "the last daylight step's sunshine";
  model->FreeMemory();
}

// Runs the same eight steps with one and with four threads and compares the cells and the
// statistics text. The grids hold gaps, absent layers and uneven values, so that the threads get
// unequal work.
TEST(EtpStep, SameGridsAndStatisticsOnOneAndFourThreads) {
  auto run_with = [](int threads) {
    omp_set_num_threads(threads);
    const float nodata = -99;
    std::vector<float> zones;
    for (int i = 0; i < 9 * 11; ++i) zones.push_back(i % 13 == 5 ? nodata : 1 + i % 3);
    EtpRun run(9, 11, zones, 3, nodata);
    run.interval = 180;
    run.AddInputs(1);
    for (int r = 1; r <= 9; ++r) {
      for (int c = 1; c <= 11; ++c) {
        // The inputs differ from cell to cell, so a value written to the wrong cell or a variable
        // shared between threads changes the result. Leaf areas of 0 occur in rows 4 and 8.
        run.Grid("temperature")[r][c] = 5.f + 0.7f * r - 0.3f * c;
        run.Grid("global_radiation")[r][c] = 50.f * ((r * c) % 9);
        run.Grid("leaf_area_index2")[r][c] = 0.5f * (r % 4);
        if ((r + c) % 5 == 0) run.Grid("landuse3")[r][c] = nodata;
      }
    }
    run.raster.AddGrid("snowstorage_solid", 0);
    int error = -1;
    auto model = run.Make(EtpSection{}, error);
    model->SetSnowStorageSolid(run.Grid("snowstorage_solid"));
    std::vector<float> cells;
    for (long step = 0; step < 8; ++step) {
      // The 3-hour steps are stamped 3, 6 and so on to 24, covering 29 February 2004, a leap day.
      const long hour = 3 * step + 3;
      model->PotentialEvapotranspiration(hour, 29, 2, 2004);
      for (int r = 1; r <= 9; ++r)
        for (int c = 1; c <= 11; ++c) run.Grid("snowstorage_solid")[r][c] = 0.1f * ((r + c) % 4);
      model->SnowEvaporation(hour, 29, 2, 2004);
      model->BeginRealEvapotranspiration(hour, 29, 2, 2004);
      for (int r = 1; r <= 9; ++r)
        for (int c = 1; c <= 11; ++c) {
          // Fixed shares of the potential values stand in for a soil model. They have to be set
          // between the Begin and End calls, so that the latter finds them for its statistics.
          for (int k = 0; k <= 3; ++k)
            model->real_transpiration[k][r][c] = 0.5f * model->pot_transpiration[k][r][c];
          model->real_evaporation[r][c] = 0.3f * model->potential_evaporation[r][c];
        }
      model->EndRealEvapotranspiration(hour, 29, 2, 2004);
      for (float** g :
           {model->pot_transpiration[0], model->pot_transpiration[1], model->pot_transpiration[2],
            model->pot_transpiration[3], model->potential_evaporation, model->ssd_temp,
            model->snow_evaporation, model->real_transpiration[0]})
        for (float v : GridCells(g, 9, 11)) cells.push_back(v);
    }
    // The statistics are read back from the files, so buffered rows have to be written out first.
    model->FlushBuffers();
    std::string stats;
    for (const char* name : {"etp.stat", "etp_Layer_2.stat", "evap.stat", "rgex.stat",
                             "snowev.stat", "etr.stat", "etr_Layer_2.stat", "evapr.stat"})
      stats += run.ReadOutput(name);
    model->FreeMemory();
    return std::make_pair(cells, stats);
  };
  // The thread count applies to the whole process, so it is saved and put back for the tests that
  // follow.
  const int before = omp_get_max_threads();
  const auto one = run_with(1);
  const auto four = run_with(4);
  omp_set_num_threads(before);
  ASSERT_EQ(one.first.size(), four.first.size());
  // Compares bits and not values, so a different order of summation shows even in the last digit.
  // The sizes are checked first, because memcmp reads the length of the first from both.
  EXPECT_EQ(std::memcmp(one.first.data(), four.first.data(), one.first.size() * sizeof(float)), 0);
  EXPECT_EQ(one.second, four.second);
  // Cuts the joined text to its first file and expects one row per step, so two equally empty
  // outputs cannot pass. The search starts at 10 to step over a match at the very beginning.
  EXPECT_EQ(StatisticRows(one.second.substr(0, one.second.find("YY", 10))).size(), 8u);
}

}  // namespace
