// The example basin's land-use table against the grass reference: its grassland on a day of
// constant forcing at -5 °C evaporates as a grass surface does. The reference is the daily
// equation of FAO-56 (Allen et al. 1998, chapters 3 and 4), computed here, not by the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "control/landuse.h"
#include "examples/example_landuse.h"
#include "tests/support/text_file.h"
#include "tests/vertical/etpetr_fixture.h"

namespace {

constexpr double pi = 3.14159265358979;

struct reference_day {
  double t_max, t_min;  // [°C]
  double e_a;           // actual vapour pressure [kPa]
  double u2;            // wind speed at 2 m [m/s]
  double rs;            // global radiation [MJ/m2/d]
  double elevation;     // [m]
  double latitude;      // [deg]
  int day_of_year;
};

double SaturationKpa(double t) {
  return 0.6108 * std::exp(17.27 * t / (t + 237.3));  // eq. 11
}

// FAO-56 grass reference evapotranspiration of a day [mm/d], soil heat flux 0 (eq. 6).
double GrassReference(const reference_day& d) {
  const double t = (d.t_max + d.t_min) / 2;
  const double e_s = (SaturationKpa(d.t_max) + SaturationKpa(d.t_min)) / 2;     // eq. 12
  const double delta = 4098 * SaturationKpa(t) / std::pow(t + 237.3, 2);        // eq. 13
  const double p = 101.3 * std::pow((293 - 0.0065 * d.elevation) / 293, 5.26);  // eq. 7
  const double gamma = 0.665e-3 * p;                                            // eq. 8
  const double phi = d.latitude * pi / 180;
  const double dr = 1 + 0.033 * std::cos(2 * pi * d.day_of_year / 365);       // eq. 23
  const double decl = 0.409 * std::sin(2 * pi * d.day_of_year / 365 - 1.39);  // eq. 24
  const double ws = std::acos(-std::tan(phi) * std::tan(decl));               // eq. 25
  const double ra = 24 * 60 / pi * 0.0820 * dr *
                    (ws * std::sin(phi) * std::sin(decl) +
                     std::cos(phi) * std::cos(decl) * std::sin(ws));  // eq. 21
  const double rso = (0.75 + 2e-5 * d.elevation) * ra;                // eq. 37
  const double rns = (1 - 0.23) * d.rs;                               // eq. 38
  const double k4 = (std::pow(d.t_max + 273.16, 4) + std::pow(d.t_min + 273.16, 4)) / 2;
  const double rnl = 4.903e-9 * k4 * (0.34 - 0.14 * std::sqrt(d.e_a)) *
                     (1.35 * std::min(d.rs / rso, 1.0) - 0.35);  // eq. 39
  const double rn = rns - rnl;
  return (0.408 * delta * rn + gamma * 900 / (t + 273) * d.u2 * (e_s - d.e_a)) /
         (delta + gamma * (1 + 0.34 * d.u2));
}

TEST(ExampleLanduse, GrassReferenceMatchesThePublishedExample) {
  // FAO-56 example 18: Brussels, 6 July, 100 m, 50°48' N; ET0 3.9 mm/d.
  const reference_day brussels{21.5, 12.3, 1.409, 2.078, 22.07, 100, 50.8, 187};
  EXPECT_NEAR(GrassReference(brussels), 3.9, 0.05);
}

TEST(ExampleLanduse, GrasslandAtMinusFiveEvaporatesAsTheGrassReference) {
  EtpRun run(1, 1, {1});
  run.interval = 60;
  run.min_to_int_end = 60;  // as the example: the step stamped h runs from h to h + 1
  run.latitude = 47;
  run.longitude = 9.5;
  run.AddInputs(1);

  // The grassland as the generator writes it, on the valley floor.
  const std::string table_text = example_landuse_table;
  TextFile file(table_text.substr(table_text.find('\n') + 1));
  std::unique_ptr<landuse_table_entry[]> table;
  ReadLanduseTable(file.get(), *run.capture, "example", 2, table);
  const landuse_table_entry* grass = nullptr;
  for (int i = 1; i <= table[0].GetCode(); ++i)
    if (table[i].GetName() == "grassland") grass = &table[i];
  ASSERT_NE(grass, nullptr);
  const float z = 600;
  const long day = 16, month = 3, year = 2001;
  diagstream& diag = *run.capture;
  const int jd = grass->JulianDay(day, month, year);
  run.Fill("[elevation_model]", z);
  run.Fill("albedo", grass->GetAlbedoForJulianDay(diag, jd, 1, 1, 1, z));
  run.Fill("leaf_area_index1", grass->GetLAIForJulianDay(diag, jd, 1, 1, 1, z));
  run.Fill("vegetation_coverage_degree1", grass->GetVCFForJulianDay(diag, jd, 1, 1, 1, z));
  run.Fill("RoughnessLength1", grass->GetZ0ForJulianDay(diag, jd, 1, 1, 1, z));
  run.Fill("SurfaceCanopyResistance1", grass->GetRscForDate(diag, day, month, year, 1, z, 1, 1));
  run.Fill("SurfaceIntercepResistance1",
           grass->GetRsInterceptionForDate(diag, day, month, year, 1, z, 1, 1));
  run.Fill("SurfaceEvaporationResistance",
           grass->GetRsEvaporationForDate(diag, day, month, year, 1, z, 1, 1));

  // Constant forcing: -5 °C, 65 % humidity, 2 m/s, and the same sunny day's radiation, the
  // day before spinning up the sunshine of the night steps.
  const double t = -5, rh = 0.65, u = 2;
  run.Fill("temperature", static_cast<float>(t));
  run.Fill("air_humidity", static_cast<float>(rh));
  run.Fill("wind_speed", static_cast<float>(u));
  const auto radiation = [](long h) {  // [W/m2], the hour's mean
    return h >= 6 && h < 18 ? 480 * std::sin(pi * (h + 0.5 - 6) / 12) : 0.0;
  };
  int error = -1;
  auto model = run.Make(EtpSection{}, error);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  double et = 0, rs = 0;
  for (long d = day - 1; d <= day; ++d) {
    for (long h = 0; h < 24; ++h) {
      run.Fill("global_radiation", static_cast<float>(radiation(h)));
      model->PotentialEvapotranspiration(h, d, month, year);
      if (d == day) {
        et += run.Grid("pot_transpiration0")[1][1];
        rs += radiation(h) * 3600e-6;
      }
    }
  }
  model->FreeMemory();

  const double e_a = rh * SaturationKpa(t);
  const double reference = GrassReference({t, t, e_a, u, rs, z, 47, jd});
  EXPECT_NEAR(et, reference, 0.2 * reference) << "radiation " << rs << " MJ/m2";
}

}  // namespace
