// Physical constants shared by the sub-models, each with its unit and source.
#pragma once

namespace physconst {

inline constexpr double kelvin_offset_K = 273.15;  // 0 °C in kelvin, exact
// Solar constant as the radiation models of this system use it; WMO (1981) value.
inline constexpr double solar_constant_W_per_m2 = 1367.0;
// Stefan-Boltzmann constant, rounded as in most hydrological texts (CODATA 5.670e-8).
inline constexpr double stefan_boltzmann_W_per_m2_K4 = 5.67e-8;
// Reference air pressure of the barometric formula [hPa]; standard atmosphere 1013.25.
inline constexpr double reference_pressure_hPa = 1013.0;

inline constexpr double min_per_hour = 60.0;   // exact
inline constexpr double hours_per_day = 24.0;  // exact
inline constexpr double min_per_day = 1440.0;  // exact
inline constexpr double s_per_min = 60.0;      // exact

}  // namespace physconst
