// Potential evapotranspiration of a step: the radiation of every cell from sunshine, a
// radiation grid and the clear-sky radiation of the step's daylight parts, its correction
// for slope and aspect, the day and night temperatures of daily steps, and the potentials
// of every vegetation layer by the configured method. The cells run in parallel over rows;
// the statistics are added serially afterwards in row order.
#include <omp.h>

#include <algorithm>
#include <cmath>

#include "control/multilayer.h"
#include "framework/calendar.h"
#include "framework/first_failure.h"
#include "framework/physconst.h"
#include "framework/physfunc.h"
#include "vertical/etpetr.h"

// -- constants --
namespace {
constexpr double kelvin = physconst::kelvin_offset_K;
// Radiation.
constexpr double night_sun_cos = 0.017;           // sun elevation below ~1 degree: no beam
// PotentialEvapotranspiration turns this into radiation_limit for the step: 1440 min with a day
// fraction of 0.5 give 24 * 1260 * 0.5 = 15120 Wh/m2, to which PotentialOfCell cuts the corrected
// radiation.
constexpr double radiation_cap = 1260.0;          // [Wh/m2 per hour] of daylight, above any sky
constexpr float day_book_limit = 0.05f;           // day fraction of a step counted as daylight
constexpr double part_rounding = 0.001;           // [h]: u = 3.0004 h still gives three parts
constexpr int max_daylight_parts = 24;            // entries 1..24 of cos_zenith
constexpr double days_per_year = 365.0;           // transmissivity and amplitude cycles
constexpr double mean_month_days = 30.5;          // transmissivity cycle
constexpr double transmissivity_day_offset = 10;  // [d] after the month start
constexpr double two_pi = 2 * 3.14159265359;
// The sunshine bookkeeping tests for shorter and the temperature split for longer steps, so a step
// of exactly 720 min takes neither path: it overwrites the stored sunshine and keeps the
// temperatures as bound.
constexpr int long_step_min = 720;  // longer steps split the temperature into day and night
// Net long-wave emissivity 0.48 - 0.065 sqrt(e[hPa]), Brunt (1932) form.
constexpr double emissivity_a = 0.48, emissivity_b = 0.065;
constexpr double daytime_net_share = 0.9;  // left after the soil heat flux by day
// Aerodynamic resistance of the top layer 4.72 ln^2(20 / z0) / (1 + 0.54 u), Thom and
// Oliver (1977), Q. J. R. Meteorol. Soc. 103, 345-357; tall canopies above 2 m: 25 / (...).
constexpr double ra_log_factor = 4.72, ra_height = 20, ra_wind = 0.54, ra_tall = 25, tall_z0 = 2;
// Canopy resistance by day rsc / (1 - 0.6^(LAI VCF)); by night 1 / (4e-4 LAI VCF).
constexpr double day_rs_base = 0.6, night_conductance = 4e-4, bare_rs = 2500;
// Aerodynamic term: 0.622 / 286.8 J/(kg K) * 100 Pa/hPa gives mm per (hPa s / (K m)).
constexpr double aerodynamic_factor = 0.216876;
constexpr double min_part_fraction = 0.01;  // a shorter day or night part is left out
// HAMON (1961): 0.1651 per 12 h of daylight times the saturated vapour density.
constexpr double hamon_coefficient = 0.1651, vapour_density = 216.7, hamon_kelvin = 273.3;
// WENDLING et al. (1991): radiation in J/cm2 (0.36 per Wh/m2).
constexpr float wendling_j_per_cm2 = 0.36f, wendling_albedo_base = 1.1f, wendling_coast = 93,
                wendling_t1 = 22, wendling_t2 = 123, wendling_divisor = 150;
// HAUDE (1955): Magnus form over water and over ice (Sonntag 1990 coefficients).
constexpr double haude_e0 = 6.11, haude_water_a = 17.62, haude_water_b = 243.12,
                 haude_ice_a = 22.46, haude_ice_b = 272.46;
constexpr float haude_max = 7;  // [mm/d]

// Lets 0.6^x be computed as exp(x ln 0.6) without a logarithm for each layer and cell. The value
// is negative, so 1 - exp(...) lies between 0 and 1 for a positive x.
const double log_day_rs_base = std::log(day_rs_base);

double Square(double x) {
  return x * x;
}
double Cube(double x) {
  return x * x * x;
}
}  // namespace

// -- kernels --

double ClearSkyRadiation(const float* cos_zenith, int parts, float part_hours, float transmissivity,
                         double pressure_ratio) noexcept {
  // The middle part stands for the whole daylight, entry 2 of 3 or 3 of 4, because the entries
  // count from 1. The negated comparison also sends a NaN cosine to the zero result.
  if (parts < 1 || !(cos_zenith[parts / 2 + 1] > night_sun_cos)) return 0;
  // transmissivity^x as exp(x ln t): one logarithm per cell instead of one per part.
  const double log_t = std::log(transmissivity);
  double r0 = 0;
  // The path through the air grows with 1 / cos. With a transmissivity of 0.7, a pressure ratio of
  // 1 and a cosine of 0.5 the exponent is 2, so 0.49 of the beam is left, and the horizontal
  // surface gets half of that.
  for (int i = 1; i <= parts; ++i)
    r0 += cos_zenith[i] * part_hours * physconst::solar_constant_W_per_m2 *
          std::exp(log_t * pressure_ratio / cos_zenith[i]);
  return r0;
}

// Null pointers in the inputs select the path. Given sunshine has priority and yields the
// transmissivity through the polynomial c; otherwise the transmissivity is radiation over r0 and
// the sunshine follows from it. With neither source usable both stay 0.
radiation_of_cell RadiationOfCell(const radiation_inputs& in, const radiation_params& p) noexcept {
  const float* c = p.c;
  radiation_of_cell out{0, 0, 0};
  if (in.sunshine != nullptr) {
    const float s = *in.sunshine;
    out.s = s;
    out.t = c[0] + c[1] * s + c[2] * s * s + c[3] * s * s * s;
  } else if (in.radiation != nullptr && in.r0 > 0) {
    out.t = static_cast<float>(*in.radiation / in.r0);
    // At or below the threshold the sky counts as overcast and the sunshine stays 0. Above it the
    // cubic cs can leave the physical range, hence the clamp to 0..1.
    if (out.t > p.ssd_threshold) {
      const double t = out.t;
      out.s = std::clamp(p.cs[0] + p.cs[1] * t + p.cs[2] * t * t + p.cs[3] * Cube(t), 0.0, 1.0);
    }
  }
  // The diffuse share is not shaded by the slope; the direct share is, by sunshine.
  if (in.radiation != nullptr && in.correction != nullptr) {
    // Needs no r0, which is why PrepareRadiation can skip the sun positions when both grids are
    // given. With c[0] = 0.25, s = 0.5 and a correction of 1.2 the factor is 1 + 0.75 * 0.5 * 0.2
    // = 1.075; a correction of 1 leaves the radiation as it is.
    out.corrected =
        static_cast<float>(*in.radiation * (1 + (1 - c[0]) * out.s * (*in.correction - 1)));
  } else if (in.radiation != nullptr) {
    out.corrected = *in.radiation;
  } else if (in.correction != nullptr) {
    const double s = out.s;
    // Here the correction multiplies the sunshine-dependent terms and leaves the diffuse share
    // c[0] alone. With a correction of 1 and given sunshine this equals r0 * t, the uncorrected
    // case below.
    out.corrected = static_cast<float>(
        in.r0 * (c[0] + *in.correction * (c[1] * s + c[2] * s * s + c[3] * Cube(s))));
  } else {
    out.corrected = static_cast<float>(in.r0 * out.t);
  }
  return out;
}

// Computes one layer for one part of the step, night (0) or day (1). The top layer derives its
// energy from radiation, while a lower one takes what the layer above left in carry, so the calls
// must run from the top layer downwards.
pm_output PenmanMonteith(const pm_input& in, pm_carry& carry) noexcept {
  // Energy of the part absorbed by the layer and passed below [mm].
  const double g = in.vcf * (1 - std::exp(-in.kappa * in.lai));
  const double latent = physfunc::LatentHeatPerMm(in.t);
  // A reference into carry: day and night each keep their own remaining energy, so writing to
  // carried further down updates the right one for the next layer.
  float& carried = in.part == 1 ? carry.day_energy : carry.night_energy;
  double energy = carried;
  if (in.top && in.use_net_radiation) {
    // Given net radiation already contains the long-wave balance, so neither the emissivity
    // formula nor the soil heat share is applied to it.
    energy = in.net_radiation / latent;
  } else if (in.top) {
    // The cloud factor runs from c0 under an overcast sky (s = 0) to 1 in full sunshine, because
    // clouds hold back the outgoing radiation. in.f scales the loss to the length of the day or
    // night part.
    const double long_wave = (emissivity_a - emissivity_b * std::sqrt(in.e)) *
                             (in.c0 + (1 - in.c0) * in.s) * Square(Square(in.t + kelvin)) * in.f *
                             in.sigma_step;
    // At night there is no short-wave gain, so the energy is the long-wave loss alone and normally
    // negative.
    energy = in.part == 1 ? (in.short_wave - long_wave) * daytime_net_share / latent
                          : -long_wave / latent;
  }
  const double absorbed = g * energy;
  // A negative balance is not handed down: after a night loss the lower layers and the soil start
  // from 0, and the loss counts in this layer's own absorbed energy only.
  carried = static_cast<float>(std::max(energy - absorbed, 0.0));

  const double slope_ratio =
      physfunc::SaturationSlope(in.t) / physfunc::PsychrometricConstant(in.p, in.t);
  const double deficit = std::max(0.0, in.e_s - in.e);

  double ra;
  if (in.top) {
    const double wind = 1 + ra_wind * in.u;
    const double ln = std::log(ra_height / in.z0);
    // With z0 = 0.1 and u = 2, ln(200) is 5.298 and the resistance 4.72 * 28.07 / 2.08 = 63.7. The
    // result goes into carry because lower layers add their own share, growing with the leaf area
    // above them, to it.
    ra = in.z0 > tall_z0 ? ra_tall / wind : ra_log_factor * ln * ln / wind;
    carry.ra1 = ra;
  } else {
    ra = carry.ra1 + in.b * in.lai_above;
  }

  double rs = 0;
  // For LAI * VCF = 2 and rsc = 80 the day value is 80 / (1 - 0.36) = 125, the night value 1 /
  // (4e-4 * 2) = 1250. Open water has no stomata to close and keeps the day form at night. Without
  // leaves or coverage bare_rs applies, and without a positive rsc the resistance stays 0.
  if (in.lai > 0 && in.vcf > 0 && in.rsc > 0) {
    rs = in.part == 1 || in.lake ? in.rsc / (1 - std::exp(log_day_rs_base * in.lai * in.vcf))
                                 : 1 / (night_conductance * in.lai * in.vcf);
  } else if (in.rsc > 0) {
    rs = bare_rs;
  }

  const double q = in.time_step * in.f * physconst::s_per_min * aerodynamic_factor * deficit /
                   (in.t + kelvin) / ra;
  // The shared numerator of transpiration and interception. The two differ in the resistance set
  // against ra, rs for the one and rsi for the other.
  const double o = absorbed * slope_ratio + q;
  pm_output out;
  // The soil gets the energy that passed the layer, so carried must already hold its new value
  // here. Only the lowest layer has soil below it, and a lake has none.
  if (in.lowest && !in.lake)
    out.soil = static_cast<float>((carried * slope_ratio + q) / (in.rse / ra + slope_ratio + 1));
  if (!in.lake || !in.lowest)
    out.interception = static_cast<float>(o / (in.rsi / ra + slope_ratio + 1));
  out.transpiration = static_cast<float>(o / (slope_ratio + 1 + rs / ra));
  return out;
}

// The factor 2 turns the day fraction into units of 12 h, so a fraction of 0.5 counts as 1. With
// factor 1, 10 degrees and e_s = 12.3 the result is 0.1651 * 216.7 * 12.3 / 283.3 = 1.55.
float Hamon(double factor, double day_fraction, double t_degC) noexcept {
  const double e_s = verdunstungsmodellklasse::SaturationVapourPressure(static_cast<float>(t_degC));
  return static_cast<float>(factor * hamon_coefficient * 2 * day_fraction * vapour_density * e_s /
                            (t_degC + hamon_kelvin));
}

// For 5000 Wh/m2, albedo 0.25, fk 1 and 18 degrees the energy is 1800 * 0.85 + 93 = 1623 and the
// result 1623 * 40 / (141 * 150) = 3.07. Below -22 degrees the result turns negative for a
// positive energy; PotentialOfCell sets it to 0.
float Wendling(float radiation, float albedo, float fk, float t_degC) noexcept {
  const float energy =
      radiation * wendling_j_per_cm2 * (wendling_albedo_base - albedo) + fk * wendling_coast;
  return energy * (t_degC + wendling_t1) / ((t_degC + wendling_t2) * wendling_divisor);
}

// Humidity is a fraction from 0 to 1. At 20 degrees e_s is about 23.3, so fh = 0.3 and a humidity
// of 0.5 give 3.5. A vapour pressure is first divided by e_s.
float Haude(float fh, double t_degC, bool from_humidity, double humidity,
            double vapour_pressure) noexcept {
  const double e_s = t_degC < 0
                         ? haude_e0 * std::exp(haude_ice_a * t_degC / (t_degC + haude_ice_b))
                         : haude_e0 * std::exp(haude_water_a * t_degC / (t_degC + haude_water_b));
  double deficit;
  if (from_humidity) {
    deficit = 1 - humidity;
  } else {
    const double r = vapour_pressure / e_s;
    // The ratio is held to 0..1: a vapour pressure above saturation gives no evaporation instead
    // of a negative one.
    deficit = r < 0 ? 1 : r > 1 ? 0 : 1 - r;
  }
  return std::min(static_cast<float>(fh * e_s * deficit), haude_max);
}

// -- step --

void verdunstungsmodellklasse::PotentialEvapotranspiration(long hour, long day, long month,
                                                           long year) {
  if (flow_control == 0) return;
  BindRegions();
  StoreDate(static_cast<long>(hour + time_shift), day, month, year);  // local time of the sun
  WriteProgress("pot. evaptranspir.", hour, day, month, year);
  day_of_year = static_cast<float>(calendar::DayOfYear(year, month, day));
  for (int k = 0; k <= layers; ++k) {
    etp_stats[k].file->BeginStep();
    eip_stats[k].file->BeginStep();
  }
  evap_stats.file->BeginStep();
  rgex_stats.file->BeginStep();
  DaylightFraction();
  // Has to come before radiation_lent is derived below, since it sets night_step to 1 for the
  // methods that use no radiation.
  PrepareRadiation();

  // The bookkeeping of short steps: the first daylight step tells the cells to zero their stored
  // sunshine, the following ones add to it, and the first dark step turns the sum into a mean that
  // serves for the night. Sunshine of 0.2, 0.5 and 0.8 in three steps gives 1.5 / 3 = 0.5. The
  // action is set once here and read by all cells.
  ssd_action = ssd_book::keep;
  if (time_step < long_step_min) {
    if (day_fraction > day_book_limit) {
      if (day_open == 0) {
        ssd_action = ssd_book::restart;
        day_open = 1;
        daylight_steps = 0;
      }
      ++daylight_steps;
    } else if (day_open == 1) {
      ssd_action = ssd_book::mean;
      day_open = 0;
    }
  }

  if (time_step > long_step_min && method == 1) {
    const float* a = temperature_amplitude.data();
    const int m = static_cast<int>(month);
    // The monthly values sit at mid-month. Day 5 lies 20.5 of 30.5 days between the previous
    // month's value and this one. January reads entry 0 and December entry 13, so the table needs
    // both outside the twelve months.
    daily_amplitude = static_cast<float>(
        day <= 15
            ? InterpolateLinear(-15.5, a[m - 1], 15, a[m], day)
            : InterpolateLinear(16, a[m], calendar::DaysInMonth(year, month) + 15, a[m + 1], day));
    // The cosine peaks at the turn of the year and is lowest at midyear.
    annual_amplitude_term =
        static_cast<float>(annual_variability * std::cos(day_of_year / days_per_year * two_pi));
  }
  if (method == 2) {
    const int m = static_cast<int>(month);
    const double n = calendar::DaysInMonth(year, month);
    // Day 1 of a 31-day month gives x = 16, halfway between the previous month's PEC and this one,
    // and day 31 gives x = 16 again, halfway to the next. PEC therefore needs entries 0 and 13 as
    // well.
    hamon_factor =
        static_cast<float>(day < 16 ? InterpolateLinear(1, PEC[m - 1], n, PEC[m], day + 15)
                                    : InterpolateLinear(1, PEC[m], n, PEC[m + 1], day - 15));
  }
  radiation_limit =
      static_cast<float>(time_step * radiation_cap / physconst::min_per_hour * day_fraction);

  // These flags record that PotentialOfCell overwrites the bound input grids in place. Readers see
  // the adjusted values until ReturnLentGrids puts the saved ones back.
  temperature_lent = method == 1 && time_step > long_step_min;
  radiation_lent = night_step != 1 && radiation != nullptr && radiation_correction != nullptr;
  // Allocated serially before the parallel loop, at the first step that needs them, and then
  // reused.
  if (temperature_lent && saved_temperature == nullptr) {
    saved_temperature = matrix(1, nrows, 1, ncols);
    saved_temperature_night = matrix(1, nrows, 1, ncols);
  }
  if (radiation_lent && saved_radiation == nullptr) saved_radiation = matrix(1, nrows, 1, ncols);

#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (IsActiveCell(r, c)) {
        PotentialOfCell(r, c);
      } else {
        // Inactive cells get nodata in the potentials, so that the grids written below are defined
        // over the whole row extent.
        for (int k = 0; k <= layers; ++k)
          pot_transpiration[k][r][c] = potential_interception_evap[k][r][c] = nodata_value;
      }
    }
  }

  AddPotentialStatistics();
  // Replaces the stored hour with the one passed in, after PrepareRadiation has read the member
  // for the sun positions.
  this->hour = hour;
  for (int k = 0; k <= layers; ++k) {
    etp_stats[k].file->EndStep(year, month, day, hour);
    eip_stats[k].file->EndStep(year, month, day, hour);
    WriteGridOutput(etp_index[k]);
    WriteGridOutput(eip_index[k]);
  }
  evap_stats.file->EndStep(year, month, day, hour);
  WriteGridOutput(evap_index);
  rgex_stats.file->EndStep(year, month, day, hour);
  // The sunshine changes only here: the last step's is the run's end state.
  if (mpi_region == 0 && RunEnds()) run_end_writes::Attempt(true, [this] { WriteSunshine(); });
}

// Prepares what all cells share: the cosines of the sun at the middle of each daylight part and
// the day's transmissivity. On an early return daylight_parts stays 0, and PotentialOfCell then
// takes r0 as 0 without calling ClearSkyRadiation.
void verdunstungsmodellklasse::PrepareRadiation() {
  daylight_parts = 0;
  // The parts cover one day at most, so a step of 2880 min doubles that day's clear-sky sum.
  clear_sky_scale = time_step > physconst::min_per_day ? time_step / physconst::min_per_day : 1;
  if (method == 2 || method == 4) {
    night_step = 1;  // no radiation in these formulas
    return;
  }
  if (night_step != 0 || ((input_flags & has_radiation) && (input_flags & has_sunshine))) return;
  // Steps longer than a day take the daylight of their last day.
  const double step_hours =
      std::min<double>(time_step, physconst::min_per_day) / physconst::min_per_hour;
  const double daylight = step_hours * day_fraction;
  // Parts last about an hour or less: 3.4 h of daylight become 4 parts of 0.85 h, 0.25 h a single
  // one. The lower bound of 1 also keeps the division below from meeting zero.
  daylight_parts =
      std::clamp(static_cast<int>(std::ceil(daylight - part_rounding)), 1, max_daylight_parts);
  part_hours = static_cast<float>(daylight / daylight_parts);
  // The step's start plus its dark hours before sunrise, so that the parts cover the daylight and
  // nothing before it. Each sun position is then taken at the middle of its part.
  const double first = hour + min_to_int_end_hours - step_hours + hours_before_sunrise;
  for (int i = 1; i <= daylight_parts; ++i) {
    SunPosition(day, static_cast<int>(month), year, sun_azimuth, sun_elevation, latitude, longitude,
                first + (i - 0.5) * part_hours);
    sun_zenith = pi_value / 2 - sun_elevation;
    cos_zenith[i] = static_cast<float>(std::cos(sun_zenith));
  }
  // On 1 January the angle is 11 / 365 of a circle with a cosine of 0.98, on 1 July 194 / 365 with
  // -0.98: a positive amplitude makes the winter air the more transparent.
  transmissivity = static_cast<float>(
      transmissivity_mean +
      transmissivity_amplitude *
          std::cos(two_pi * ((month - 1) * mean_month_days + transmissivity_day_offset + day) /
                   days_per_year));
}

// Runs in parallel over the rows, so it may write to elements of its own cell and to locals only.
// Shared members are set beforehand by PotentialEvapotranspiration.
void verdunstungsmodellklasse::PotentialOfCell(int r, int c) {
  float& ssd = ssd_temp[r][c];
  // Both actions must precede the use of ssd: the restart before this step's sunshine is added,
  // the mean before a night step reads it. Without any counted daylight step 0.5 stands in.
  if (ssd_action == ssd_book::restart) ssd = 0;
  if (ssd_action == ssd_book::mean) ssd = daylight_steps < 1 ? 0.5f : ssd / daylight_steps;

  // Radiation of the cell.
  double s = 0, short_wave = 0;
  float t = 0, corrected = 0, cell_albedo = 0;
  if (night_step == 1) {
    // A night has no sunshine of its own; the stored value is still needed for the cloud factor of
    // the long-wave loss.
    s = std::clamp(ssd, 0.0f, 1.0f);
  } else {
    double r0 = 0;
    if (daylight_parts > 0) {
      const double p = (input_flags & has_air_pressure)
                           ? air_pressure[r][c]
                           : physfunc::AirPressureAtElevation(elevation[r][c], temperature[r][c]);
      r0 = clear_sky_scale * ClearSkyRadiation(cos_zenith.data(), daylight_parts, part_hours,
                                               transmissivity,
                                               p / physconst::reference_pressure_hPa);
    }
    const radiation_params params{{radiation_coefficients[0], radiation_coefficients[1],
                                   radiation_coefficients[2], radiation_coefficients[3]},
                                  {CS[0], CS[1], CS[2], CS[3]},
                                  ssd_threshold};
    const radiation_inputs in{r0, sunshine ? &sunshine[r][c] : nullptr,
                              radiation ? &radiation[r][c] : nullptr,
                              radiation_correction ? &radiation_correction[r][c] : nullptr};
    const radiation_of_cell rad = RadiationOfCell(in, params);
    s = rad.s;
    t = rad.t;
    corrected = rad.corrected;
    if (radiation_lent) {
      // The input is saved before it is overwritten. The grid receives the slope-corrected value
      // as it is before the cap below.
      saved_radiation[r][c] = radiation[r][c];
      radiation[r][c] = corrected;
    }
    // Long steps keep the sunshine of their last daylight step for the nights.
    if (time_step < long_step_min)
      ssd += static_cast<float>(s);
    else
      ssd = static_cast<float>(s);
    corrected = std::min(corrected, radiation_limit);
    cell_albedo = IsLakeCell(r, c) ? Albedo_OpenWater : albedo[r][c];
    short_wave = (1 - cell_albedo) * static_cast<double>(corrected);
  }
  corrected_radiation[r][c] = corrected;
  potential_evaporation[r][c] = 0;
  real_evaporation[r][c] = 0;
  snow_evaporation[r][c] = 0;
  // The soil model adds to these sums: every layer starts empty each step.
  for (int k = 0; k <= layers; ++k) real_transpiration[k][r][c] = 0;

  // These methods give one value for the whole canopy. It goes into the total (entry 0) and into
  // layer 1, for transpiration and interception alike.
  if (method != 1) {
    float total = 0;
    if (method == 2) total = Hamon(hamon_factor, day_fraction, temperature[r][c]);
    if (method == 3) total = Wendling(corrected, cell_albedo, fk, temperature[r][c]);
    if (method == 4)
      total = Haude(fh[month], temperature[r][c], (input_flags & has_humidity) != 0,
                    humidity ? humidity[r][c] : 0, vapour_pressure ? vapour_pressure[r][c] : 0);
    total = std::max(total, 0.0f);
    pot_transpiration[0][r][c] = pot_transpiration[1][r][c] = total;
    potential_interception_evap[0][r][c] = potential_interception_evap[1][r][c] = total;
    return;
  }

  if (time_step > long_step_min) {
    // The daily amplitude, larger in clear weather and smaller at altitude.
    const float height_factor =
        amplitude_scale_height != 0 ? std::exp(-elevation[r][c] / amplitude_scale_height) : 0.0f;
    const float amplitude = t * daily_amplitude * height_factor;
    saved_temperature[r][c] = temperature[r][c];
    saved_temperature_night[r][c] = temperature_night[r][c];
    // The annual term shifts both temperatures the same way. With fractions 0.3 and 0.6, an annual
    // term of 0.1 and an amplitude of 10 the day rises by 4 degrees and the night falls by 5.
    temperature[r][c] += (amplitude_fraction_day + annual_amplitude_term) * amplitude;
    temperature_night[r][c] -= (amplitude_fraction_night - annual_amplitude_term) * amplitude;
  }

  float& total = pot_transpiration[0][r][c];
  float& interception_total = potential_interception_evap[0][r][c];
  float& soil_total = potential_evaporation[r][c];
  total = interception_total = 0;
  // The state handed from layer to layer: the top layer's resistance, the energy left by night and
  // by day, and the leaf area passed so far. It starts anew in each cell and ties the loop to its
  // downward order.
  double ra1 = 0;
  float night_energy = 0, day_energy = 0, lai_above = 0;
  for (int k = 1; k <= layers; ++k) {
    if (!LayerPresent(k, r, c)) {
      pot_transpiration[k][r][c] = potential_interception_evap[k][r][c] = 0;
      continue;
    }
    float night = 0, night_soil = 0, night_interception = 0;
    float daytime = 0, day_soil = 0, day_interception = 0;
    if (night_fraction >= min_part_fraction)
      night = PenmanMonteithLayer(k, r, c, 0, night_soil, temperature_night[r][c], night_fraction,
                                  night_interception, ra1, night_energy, day_energy, s, short_wave,
                                  lai_above);
    if (day_fraction >= min_part_fraction)
      daytime = PenmanMonteithLayer(k, r, c, 1, day_soil, temperature[r][c], day_fraction,
                                    day_interception, ra1, night_energy, day_energy, s, short_wave,
                                    lai_above);
    float& layer = pot_transpiration[k][r][c];
    float& layer_interception = potential_interception_evap[k][r][c];
    // Night and day are added before the cut at 0, so a night loss reduces the day's value: 3.0
    // and -0.2 give 2.8.
    layer = std::max(daytime + night, 0.0f);
    layer_interception = std::max(day_interception + night_interception, 0.0f);
    soil_total += day_soil + night_soil;
    total += layer;
    interception_total += layer_interception;
    total += soil_total;  // non-zero only after the lowest present layer
    // Added after both parts, because a layer's resistance counts the leaves above it and not its
    // own.
    lai_above += leaf_area_index[k][r][c];
  }
}

// Gathers the inputs of one layer and part, calls PenmanMonteith and writes the carried state back
// through the references. The soil and interception values leave through references too, the
// transpiration as the return value.
float verdunstungsmodellklasse::PenmanMonteithLayer(int k, int row, int col, int part,
                                                    float& soil_evaporation, double t_degC,
                                                    double fraction, float& interception,
                                                    double& ra1, float& night_energy,
                                                    float& day_energy, double s, double short_wave,
                                                    float lai_above) {
  pm_input in;
  in.part = part;
  in.top = k == 1;
  in.lowest = true;
  // The layer is the lowest if no deeper one is present in this cell; an absent layer in between
  // does not count. Soil evaporation and the lake case depend on it.
  for (int j = k + 1; j <= layers && in.lowest; ++j) in.lowest = !LayerPresent(j, row, col);
  in.lake = in.lowest && IsLakeCell(row, col);
  if (in.lake) {
    in.lai = open_water_lai;
    in.vcf = open_water_coverage;
    in.rsc = open_water_resistance;
    in.z0 = z0_OpenWater;
  } else {
    in.lai = leaf_area_index[k][row][col];
    in.vcf = vegetation_coverage[k][row][col];
    in.rsc = canopy_resistance[k][row][col];
    in.z0 = roughness_length[k][row][col];
  }
  in.rsi = interception_resistance[k][row][col];
  in.rse = evaporation_resistance[row][col];
  // Extinction and resistance scale come from the multilayer table by the land use in entry 0.
  // With a single layer the values that pm_input starts with stay in force.
  if (layers > 1) {
    const multilayer_landuse_entry& e =
        multilayer_landuse_entries[static_cast<int>(landuse[0][row][col])];
    in.kappa = e.k_extinct;
    in.b = e.LAI_scale;
  }
  in.lai_above = lai_above;
  in.t = t_degC;
  in.p = (input_flags & has_air_pressure)
             ? air_pressure[row][col]
             : physfunc::AirPressureAtElevation(elevation[row][col], t_degC);
  in.e_s = SaturationVapourPressure(static_cast<float>(t_degC));
  in.e =
      (input_flags & has_vapour_pressure) ? vapour_pressure[row][col] : humidity[row][col] * in.e_s;
  in.u = wind[row][col];
  in.f = fraction;
  in.time_step = time_step;
  in.use_net_radiation = use_net_radiation == 1 && radiation != nullptr;
  // The net radiation of the step goes to its day part, to the night only without one.
  if (in.use_net_radiation && (part == 1 || day_fraction < min_part_fraction))
    in.net_radiation = radiation[row][col];
  in.s = s;
  in.short_wave = short_wave;
  in.c0 = radiation_coefficients[0];
  in.sigma_step = sigma_step;

  // A copy that PenmanMonteith changes. Without the three assignments after the call the next
  // layer would not see this layer's resistance and remaining energy.
  pm_carry carry{ra1, night_energy, day_energy};
  const pm_output out = PenmanMonteith(in, carry);
  ra1 = carry.ra1;
  night_energy = carry.night_energy;
  day_energy = carry.day_energy;
  soil_evaporation = out.soil;
  interception = out.interception;
  return out.transpiration;
}

void verdunstungsmodellklasse::AddPotentialStatistics() {
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActiveCell(r, c)) continue;
      const int zone = ZoneOf(r, c);
      // Layer statistics exist for method 1 alone. An absent layer is added as 0, so it still
      // weighs in the zone's figures, and the total in entry 0 is added for all methods.
      if (method == 1) {
        for (int k = 1; k <= layers; ++k) {
          const bool present = LayerPresent(k, r, c);
          etp_stats[k].Add(r, c, zone, present ? pot_transpiration[k][r][c] : 0.0);
          eip_stats[k].Add(r, c, zone, present ? potential_interception_evap[k][r][c] : 0.0);
        }
      }
      etp_stats[0].Add(r, c, zone, pot_transpiration[0][r][c]);
      eip_stats[0].Add(r, c, zone, potential_interception_evap[0][r][c]);
      evap_stats.Add(r, c, zone, potential_evaporation[r][c]);
      rgex_stats.Add(r, c, zone, corrected_radiation[r][c]);
    }
  }
}

// Undoes the changes of PotentialOfCell over the same rows and active cells. It must run before
// the next step saves the grids again, or the adjusted values could be saved as inputs. Clearing
// the flags makes a second call do nothing.
void verdunstungsmodellklasse::ReturnLentGrids() {
  if (!temperature_lent && !radiation_lent) return;
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActiveCell(r, c)) continue;
      if (temperature_lent) {
        temperature[r][c] = saved_temperature[r][c];
        temperature_night[r][c] = saved_temperature_night[r][c];
      }
      if (radiation_lent) radiation[r][c] = saved_radiation[r][c];
    }
  }
  temperature_lent = radiation_lent = false;
}
