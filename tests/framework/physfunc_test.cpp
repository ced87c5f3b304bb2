// Shared physics against published tables.
#include "framework/physfunc.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(PhysFunc, AgreesWithPublishedValues) {
  struct Case {
    const char* name;
    double value, published, relative_tolerance;
  };
  const Case cases[] = {
      // FAO-56 (Allen et al. 1998), Annex 2, Table 2.3: e_s(20 °C) = 2.338 kPa.
      {"saturation vapour pressure at 20 °C [hPa]", physfunc::SaturationVapourPressureWater(20),
       23.38, 0.005},
      // FAO-56 Annex 2, Table 2.4: slope at 20 °C = 0.145 kPa/°C.
      {"slope of the saturation curve at 20 °C [hPa/K]", physfunc::SaturationSlope(20), 1.45,
       0.005},
      // FAO-56 Annex 2, Table 2.1: 90.0 kPa at 1000 m (for 20 °C).
      {"air pressure at 1000 m [hPa]", physfunc::AirPressureAtElevation(1000, 20), 900.0, 0.01},
      // Goff-Gratch over ice at -10 °C: 2.599 hPa (WMO tables).
      {"saturation vapour pressure over ice at -10 °C [hPa]",
       physfunc::SaturationVapourPressureIce(-10), 2.599, 0.005},
      // FAO-56 eq. 3-1: 2.501 - 0.002361 * 20 = 2.454 MJ/kg = 681.7 Wh/m2 per mm.
      {"latent heat at 20 °C [Wh/m2 per mm]", physfunc::LatentHeatPerMm(20), 2454.0 / 3.6, 0.005},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_NEAR(k.value, k.published, k.relative_tolerance * k.published);
  }
}

TEST(PhysFunc, IceAndWaterMeetAtZero) {
  EXPECT_DOUBLE_EQ(physfunc::SaturationVapourPressureWater(0), 6.1078);
  EXPECT_DOUBLE_EQ(physfunc::SaturationVapourPressureIce(0), 6.1078);
  EXPECT_LT(physfunc::SaturationVapourPressureIce(-5), physfunc::SaturationVapourPressureWater(-5));
}

}  // namespace
