// Position of the sun and length of the day for the sub-models that need radiation.
// Simple forms: a cosine declination, a monthly table for the equation of time and a
// sunrise from the hour angle of the sun's centre (no refraction).
#include <algorithm>
#include <cmath>

#include "framework/calendar.h"
#include "framework/teilmodellklasse.h"

// -- constants --
namespace {
constexpr double declination_amplitude_deg = 23.4;
constexpr double days_per_radian = 58.09155423;  // 365 / (2 pi): one year is one turn
constexpr double declination_day_offset = 10;    // [d] from the winter solstice to 1 January
constexpr double deg_per_hour = 15;              // rotation of the earth
constexpr double full_turn_rad = 6.28318530718;
constexpr double sun_at_zenith_azimuth = 3.14159265359;
constexpr double min_per_hour = 60;
constexpr double hours_per_day = 24;
constexpr double min_per_day = 1440;
constexpr float night_limit = 0.95f;  // a step darker than this is all night
constexpr float day_limit = 0.05f;    // a step with less daylight counts as night

double Radians(double deg) {
  return deg * teilmodellklasse::pi_value / 180;
}
}  // namespace

// -- sun position --
double teilmodellklasse::Declination(long day, int month, long year) const {
  const double day_of_year = calendar::DayOfYear(year, month, day);
  return -declination_amplitude_deg *
         std::cos((day_of_year + declination_day_offset) / days_per_radian);
}

double teilmodellklasse::EquationOfTime(long day, int month, long year) const {
  // Linear from the table value of the first of this month to that of the next.
  const double n = calendar::DaysInMonth(year, month);
  const double e1 = equation_of_time[month] / min_per_hour;
  const double e2 = equation_of_time[month + 1] / min_per_hour;
  return (n - day + 1) / n * e1 + (day - 1) / n * e2;
}

double teilmodellklasse::SunElevation(long day, int month, long year, double lat, double lon,
                                      double hour) const {
  const double e = EquationOfTime(day, month, year);
  const double decl = Radians(Declination(day, month, year));
  const double phi = Radians(lat);
  const double solar_time = (meridian - lon) / -deg_per_hour + hour + e;
  const double s = std::clamp(
      std::sin(phi) * std::sin(decl) +
          std::cos(phi) * std::cos(decl) * std::cos(Radians((12 - solar_time) * deg_per_hour)),
      -1.0, 1.0);
  const double zenith_deg = 180 * std::acos(s) / pi_value;
  return s >= 0 ? 90 - zenith_deg : zenith_deg - 90;
}

void teilmodellklasse::SunPosition(long day, int month, long year, double& azimuth,
                                   double& elevation, double lat, double lon, double hour) const {
  const double phi = Radians(std::fmod(lat, 360.0));
  const double lambda = std::fmod(lon, 360.0);
  const double e = EquationOfTime(day, month, year);
  const double decl = Radians(Declination(day, month, year));
  const double t = std::fmod((meridian - lambda) / -deg_per_hour + hour + e + hours_per_day,
                             hours_per_day);  // solar time [h]
  const double hour_angle = (12 - t) / 12 * pi_value;
  // Rounding can push the cosine of the zenith angle just past 1 when the sun stands
  // in the zenith; acos would then give no number.
  const double s = std::clamp(
      std::sin(phi) * std::sin(decl) + std::cos(phi) * std::cos(decl) * std::cos(hour_angle), -1.0,
      1.0);
  const double c = std::sqrt(1 - s * s);
  elevation = pi_value / 2 - std::acos(s);
  const double x =
      (std::sin(decl) * std::cos(phi) - std::cos(hour_angle) * std::sin(phi) * std::cos(decl)) / c;
  if (x > -1 && x < 1)
    azimuth = std::acos(x);
  else if (x >= 1)
    azimuth = 0;
  else  // x <= -1 or no number: the sun in the zenith
    azimuth = sun_at_zenith_azimuth;
  if (t > 12) azimuth = full_turn_rad - azimuth;  // afternoon: west of the meridian
}

double teilmodellklasse::CosIncidence(double azimuth1, double zenith1, double azimuth2,
                                      double zenith2) {
  return std::cos(zenith1) * std::cos(zenith2) +
         std::cos(azimuth2 - azimuth1) * std::sin(zenith1) * std::sin(zenith2);
}

// -- day length --
sun_cycle teilmodellklasse::SunriseSunset(long day, int month, long year, double& rise, double& set,
                                          double lat, double lon) const {
  const double e = EquationOfTime(day, month, year);
  const double decl = Radians(Declination(day, month, year));
  const double phi = Radians(std::fmod(lat, 360.0));
  const double lambda = std::fmod(lon, 360.0);
  const double x = std::sin(phi) / std::cos(phi) * std::sin(decl) / std::cos(decl);
  if (!(std::fabs(x) <= 1)) {
    rise = set = -1;
    // x above 1: the hour angle of sunset would lie beyond midnight, the sun never sets.
    return x > 1 ? sun_cycle::polar_day : sun_cycle::polar_night;
  }
  const double r = x == 0 ? 6 : 12 / pi_value * std::acos(x);  // solar time of sunrise [h]
  const double shift = (meridian - lambda) / deg_per_hour;
  rise = shift + r - e;
  set = shift + (hours_per_day - r) - e;
  return sun_cycle::rises_and_sets;
}

void teilmodellklasse::DaylightFraction() {
  double rise = 0, set = 0;
  const sun_cycle cycle =
      SunriseSunset(day, static_cast<int>(month), year, rise, set, latitude, longitude);
  const double step_hours = time_step > min_per_day ? hours_per_day : time_step / min_per_hour;
  const daylight_split d = DaylightSplit(cycle, rise, set, hour + min_to_int_end_hours, step_hours);
  sunrise = d.sunrise;
  sunset = d.sunset;
  hours_before_sunrise = d.hours_before_sunrise;
  hours_after_sunset = d.hours_after_sunset;
  night_fraction = d.night_fraction;
  day_fraction = d.day_fraction;
  night_step = d.night_step;
}

daylight_split teilmodellklasse::DaylightSplit(sun_cycle cycle, double rise, double set,
                                               double step_end, double step_hours) {
  daylight_split d;
  if (cycle == sun_cycle::polar_day) {
    d.day_fraction = 1;
    return d;
  }
  if (cycle == sun_cycle::polar_night) {
    d.hours_after_sunset = static_cast<float>(step_hours);
    d.night_fraction = 1;
    d.night_step = 1;
    return d;
  }

  // Step end on the clock of the day, in (0, 24]: a step that ends at midnight ends at 24.
  double end = std::fmod(step_end, hours_per_day);
  if (end <= 0) end += hours_per_day;
  const double start = end - step_hours;
  d.sunrise = std::fmod(hours_per_day + rise, hours_per_day);
  d.sunset = std::fmod(hours_per_day + set, hours_per_day);
  const double sunrise = d.sunrise, sunset = d.sunset;

  const double before = start <= sunrise && sunrise < end ? sunrise - start : 0;
  double after;
  if (sunset > sunrise) {  // daylight within the calendar day
    if (sunrise < end && end < sunset)
      after = 0;
    else if (start < sunset && sunset <= end)
      after = end - sunset;
    else
      after = step_hours;
  } else {  // daylight runs past midnight
    if (sunset > end)
      after = 0;
    else if (start < sunset && sunset <= end)
      after = end - sunset;
    else
      after = sunrise >= end ? step_hours : 0;
  }
  d.hours_before_sunrise = static_cast<float>(before);
  d.hours_after_sunset = static_cast<float>(after);

  // A step holding both a sunrise and a sunset counts the day in between twice.
  double night = (before + after) / step_hours;
  if (night > 1) night -= 1;
  d.night_fraction = static_cast<float>(night);
  if (d.night_fraction > night_limit) {
    d.night_fraction = 1;
    d.day_fraction = 0;
    d.night_step = 1;
  } else {
    d.day_fraction = 1 - d.night_fraction;
    d.night_step = d.day_fraction < day_limit ? 1 : 0;
  }
  return d;
}
