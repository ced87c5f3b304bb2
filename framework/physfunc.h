// Shared physics of the vertical water fluxes: saturation vapour pressure over water and
// ice, the slope of the saturation curve, latent heat, the psychrometric constant and
// air pressure with elevation. Temperatures in °C, pressures in hPa. Pure and cheap, so
// they may be called per cell inside parallel loops.
#pragma once

#include <cmath>

#include "framework/physconst.h"

namespace physfunc {

// Saturation vapour pressure over water [hPa], Magnus form with the coefficients of
// Murray (1967), J. Appl. Meteor. 6, 203-204.
inline double SaturationVapourPressureWater(double t_degC) {
  return 6.1078 * std::exp(17.269 * t_degC / (t_degC + 237.3));
}

// Saturation vapour pressure over ice [hPa], Murray (1967), ice coefficients.
inline double SaturationVapourPressureIce(double t_degC) {
  return 6.1078 * std::exp(21.874 * t_degC / (t_degC + 265.5));
}

// Slope of the saturation curve over water [hPa/K]: the derivative of the Magnus form,
// 25029 = 6.1078 * 17.269 * 237.3 (FAO-56, Allen et al. 1998, eq. 13, in hPa).
inline double SaturationSlope(double t_degC) {
  const double d = t_degC + 237.3;
  return 25029.0 * std::exp(17.26 * t_degC / d) / (d * d);
}

// Latent heat of vaporisation as energy per millimetre of water [Wh/m2 per mm]:
// (2500.8 - 2.372 T) kJ/kg over 3.6 kJ/Wh; FAO-56 eq. 3-1 gives 2501 - 2.361 T kJ/kg.
inline double LatentHeatPerMm(double t_degC) {
  return 694.67 - 0.6589 * t_degC;
}

// Psychrometric constant [hPa/K]: cp p / (0.622 lambda), cp = 1.005 kJ/(kg K) and lambda
// in kJ/kg as above (FAO-56 eq. 8 with a temperature-dependent lambda).
inline double PsychrometricConstant(double p_hPa, double t_degC) {
  return 1.6158 * p_hPa / (2500.8 - 2.372 * t_degC);
}

// Air pressure at elevation z [hPa]: barometric formula with the scale height of dry
// air, R T / g ~ 29.3 m/K times the absolute temperature (7991 + 29.33 T metres).
inline double AirPressureAtElevation(double z_m, double t_degC) {
  return physconst::reference_pressure_hPa * std::exp(-z_m / (7991.0 + 29.33 * t_degC));
}

}  // namespace physfunc
