// Sun position and day length of the sub-model base. Expected values are the closed
// forms of the simple formulas, or published values with tolerances that fit them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "framework/teilmodellklasse.h"
#include "tests/support/diag_capture.h"

namespace {

constexpr double pi = 3.141592653;  // the system's value

double Rad(double deg) {
  return deg * pi / 180;
}

// Declination [deg] of a day of year, written out from the cosine form.
double DeclinationOfDay(int day_of_year) {
  return -23.4 * std::cos((day_of_year + 10) / 58.09155423);
}

class SolarGeometry : public ::testing::Test {
 protected:
  DiagCapture diag;
  // Without a zone index only the base is made: no control file is read.
  teilmodellklasse sun{diag.Diag(), "snow_model", "", submodel_settings{}, 1};
};

TEST_F(SolarGeometry, EquationOfTimeRunsLinearlyBetweenTheMonthlyValues) {
  struct Case {
    const char* name;
    long day;
    int month;
    long year;
    double minutes;
  };
  const std::vector<Case> cases = {
      {"1 January is the table value", 1, 1, 2001, -3.2},
      {"1 December is the table value", 1, 12, 2001, 11.3},
      {"16 January weighs 16/31 and 15/31", 16, 1, 2001, (16 * -3.2 + 15 * -13.6) / 31},
      {"31 December moves towards January", 31, 12, 2001, (1 * 11.3 + 30 * -3.2) / 31},
      {"15 February of a common year", 15, 2, 2001, (14 * -13.6 + 14 * -12.6) / 28},
      {"15 February of a leap year", 15, 2, 2000, (15 * -13.6 + 14 * -12.6) / 29},
      {"15 February of 1900, a common year", 15, 2, 1900, (14 * -13.6 + 14 * -12.6) / 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(sun.EquationOfTime(c.day, c.month, c.year), c.minutes / 60, 1e-12);
  }
}

TEST_F(SolarGeometry, DeclinationFollowsTheDayOfTheYear) {
  // Published value for 3 September (day 246): about 6.9 degrees.
  EXPECT_NEAR(sun.Declination(3, 9, 2001), 6.9, 0.3);
  // 21 December is day 355 of a common year.
  EXPECT_NEAR(sun.Declination(21, 12, 2001), DeclinationOfDay(355), 1e-9);
  EXPECT_NEAR(sun.Declination(21, 12, 2001), -23.4, 0.01);
  // In a leap year 1 March is day 61, as 2 March of a common year.
  EXPECT_NEAR(sun.Declination(1, 3, 2000), DeclinationOfDay(61), 1e-9);
  EXPECT_NEAR(sun.Declination(1, 3, 2001), DeclinationOfDay(60), 1e-9);
}

TEST_F(SolarGeometry, SunriseAndSunsetAt20DegreesSouthInSeptember) {
  // Published values for 20 degrees south on 3 September: sunset hour angle 1.527 rad,
  // 11.7 hours of daylight.
  double rise = 0, set = 0;
  sun.meridian = 0;
  EXPECT_EQ(sun.SunriseSunset(3, 9, 2001, rise, set, -20, 0), sun_cycle::rises_and_sets);
  EXPECT_NEAR((set - rise) / 2 * pi / 12, 1.527, 0.01);
  EXPECT_NEAR(set - rise, 11.7, 0.1);
  // Sunrise and sunset lie symmetric about solar noon.
  EXPECT_NEAR((rise + set) / 2, 12 - sun.EquationOfTime(3, 9, 2001), 1e-9);
}

TEST_F(SolarGeometry, OnTheEquatorTheSunRisesAtSixSolarTime) {
  struct Case {
    const char* name;
    double meridian, longitude;
  };
  const std::vector<Case> cases = {
      {"on the reference meridian", 0, 0},
      {"15 degrees west of the meridian: one hour later", 15, 0},
      {"7.5 degrees east of the meridian: half an hour earlier", 0, 7.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sun.meridian = c.meridian;
    double rise = 0, set = 0;
    ASSERT_EQ(sun.SunriseSunset(21, 3, 2001, rise, set, 0, c.longitude), sun_cycle::rises_and_sets);
    // Local time to solar time: + (longitude - meridian) / 15 + equation of time.
    const double to_solar = (c.longitude - c.meridian) / 15 + sun.EquationOfTime(21, 3, 2001);
    EXPECT_NEAR(rise + to_solar, 6, 1e-9);
    EXPECT_NEAR(set + to_solar, 18, 1e-9);
  }
}

TEST_F(SolarGeometry, AboveThePolarCircleTheSunDoesNotRiseOrSet) {
  struct Case {
    const char* name;
    long day;
    int month;
    double latitude;
    sun_cycle expected;
  };
  const std::vector<Case> cases = {
      {"80 N in June", 21, 6, 80, sun_cycle::polar_day},
      {"80 N in December", 21, 12, 80, sun_cycle::polar_night},
      {"80 S in June", 21, 6, -80, sun_cycle::polar_night},
      {"80 S in December", 21, 12, -80, sun_cycle::polar_day},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double rise = 0, set = 0;
    EXPECT_EQ(sun.SunriseSunset(c.day, c.month, 2001, rise, set, c.latitude, 10), c.expected);
    EXPECT_EQ(rise, -1);
    EXPECT_EQ(set, -1);
  }
}

TEST_F(SolarGeometry, AtSolarNoonTheSunStandsOnTheMeridian) {
  // 1 June 2001: day 152, equation of time 2.5 minutes (table value of the first).
  const double decl = DeclinationOfDay(152);
  const double noon = 12 - 2.5 / 60;  // local time with longitude = meridian
  struct Case {
    const char* name;
    double latitude;
    double azimuth;  // [rad] 0 north, pi south
  };
  const std::vector<Case> cases = {
      {"50 N, north of the sun: sun in the south", 50, pi},
      {"30 S, south of the sun: sun in the north", -30, 0},
      {"10 N, south of the sun: sun in the north", 10, 0},
  };
  sun.meridian = 15;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double azimuth = -1, elevation = -1;
    sun.SunPosition(1, 6, 2001, azimuth, elevation, c.latitude, 15, noon);
    EXPECT_NEAR(elevation, Rad(90 - std::fabs(c.latitude - decl)), 1e-6);
    // North may come out as 0 or as a full turn.
    EXPECT_NEAR(std::cos(azimuth), std::cos(c.azimuth), 1e-6);
    EXPECT_NEAR(std::sin(azimuth), std::sin(c.azimuth), 1e-6);
    EXPECT_NEAR(sun.SunElevation(1, 6, 2001, c.latitude, 15, noon),
                90 - std::fabs(c.latitude - decl), 1e-4);
  }
}

TEST_F(SolarGeometry, MorningAndAfternoonMirrorEachOther) {
  const double noon = 12 - 2.5 / 60;
  double am_azimuth = 0, am_elevation = 0, pm_azimuth = 0, pm_elevation = 0;
  sun.SunPosition(1, 6, 2001, am_azimuth, am_elevation, 50, 0, noon - 3);
  sun.SunPosition(1, 6, 2001, pm_azimuth, pm_elevation, 50, 0, noon + 3);
  EXPECT_GT(am_azimuth, 0);  // east of south in the morning
  EXPECT_LT(am_azimuth, pi);
  EXPECT_NEAR(am_azimuth + pm_azimuth, 2 * pi, 1e-6);
  EXPECT_NEAR(am_elevation, pm_elevation, 1e-9);
  EXPECT_GT(am_elevation, 0);
}

TEST_F(SolarGeometry, SunElevationCountsBelowTheHorizonPositive) {
  // At solar midnight the sun stands 90 - latitude - declination below the horizon
  // (north of the sun); the elevation is given as that angle, positive.
  const double decl = DeclinationOfDay(152);
  double azimuth = 0, elevation = 0;
  const double midnight = 24 - 2.5 / 60;
  sun.SunPosition(1, 6, 2001, azimuth, elevation, 50, 0, midnight);
  EXPECT_NEAR(elevation, -Rad(90 - 50 - decl), 1e-6);
  EXPECT_NEAR(sun.SunElevation(1, 6, 2001, 50, 0, midnight), 90 - 50 - decl, 1e-4);
}

TEST_F(SolarGeometry, CosIncidenceOfTwoDirections) {
  struct Case {
    const char* name;
    double azimuth1, zenith1, azimuth2, zenith2, cosine;
  };
  const std::vector<Case> cases = {
      {"equal directions", 1.2, 0.7, 1.2, 0.7, 1},
      {"zenith and horizon are orthogonal", 0, 0, 2.0, pi / 2, 0},
      {"opposite azimuths at 45 degrees are orthogonal", 0, pi / 4, pi, pi / 4, 0},
      {"a flat surface sees the cosine of the zenith angle", 0, 0, 3.0, 0.5, std::cos(0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(teilmodellklasse::CosIncidence(c.azimuth1, c.zenith1, c.azimuth2, c.zenith2),
                c.cosine, 1e-9);
  }
}

TEST(DaylightSplit, DayAndNightPartsOfAStep) {
  struct Case {
    const char* name;
    double rise, set;  // local hours as SunriseSunset gives them
    double end, hours;
    float before, after, night;
    int night_step;
  };
  const std::vector<Case> cases = {
      {"daily step, sun from 6 to 18", 6, 18, 24, 24, 6, 6, 0.5f, 0},
      {"daily step stamped at midnight of its end", 6, 18, 0, 24, 6, 6, 0.5f, 0},
      {"hourly step in the evening", 6, 18, 21, 1, 0, 1, 1, 1},
      {"hourly step after midnight", 6, 18, 3, 1, 0, 1, 1, 1},
      {"hourly step at noon", 6, 18, 12, 1, 0, 0, 0, 0},
      {"hourly step holding sunrise", 6.25, 18, 7, 1, 0.25f, 0, 0.25f, 0},
      {"hourly step holding sunset", 6, 17.5, 18, 1, 0, 0.5f, 0.5f, 0},
      {"hourly step ending at sunset", 6, 18, 18, 1, 0, 0, 0, 0},
      {"hourly step ending at sunrise", 6, 18, 6, 1, 0, 1, 1, 1},
      {"three quarters night is a mixed step", 6.75, 18, 7, 1, 0.75f, 0, 0.75f, 0},
      {"more than 95 percent night is night", 6.97, 18, 7, 1, 0.97f, 0, 1, 1},
      {"sunset past midnight, step before it", 13, 25, 1, 1, 0, 0, 0, 0},
      {"sunset past midnight, step holding it", 13, 25.5, 2, 1, 0, 0.5f, 0.5f, 0},
      {"sunset past midnight, step after it", 13, 25, 2, 1, 0, 1, 1, 1},
      {"sunset past midnight, step ending at sunrise", 13, 25, 13, 1, 0, 1, 1, 1},
      {"sunset past midnight, step after sunrise", 13, 25, 14, 1, 0, 0, 0, 0},
      {"sunset past midnight, daily step", 13, 25, 24, 24, 13, 23, 0.5f, 0},
      {"sunrise before midnight, step holding it", -0.5, 11.5, 24, 1, 0.5f, 0, 0.5f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const daylight_split d =
        teilmodellklasse::DaylightSplit(sun_cycle::rises_and_sets, c.rise, c.set, c.end, c.hours);
    EXPECT_NEAR(d.hours_before_sunrise, c.before, 1e-5);
    EXPECT_NEAR(d.hours_after_sunset, c.after, 1e-5);
    EXPECT_NEAR(d.night_fraction, c.night, 1e-5);
    EXPECT_NEAR(d.day_fraction, 1 - c.night, 1e-5);
    EXPECT_EQ(d.night_step, c.night_step);
  }
}

TEST_F(SolarGeometry, DaylightFractionOfTheStoredStep) {
  // On the equator sunrise is at 6 solar time; 0.8 degrees east of the meridian on
  // 1 January (equation of time -3.2 minutes) local and solar time agree.
  sun.latitude = 0;
  sun.longitude = 0.8;
  sun.meridian = 0;
  sun.time_step = 1440;
  sun.min_to_int_end_hours = 0;
  sun.hour = 24;
  sun.day = 1;
  sun.month = 1;
  sun.year = 2001;
  sun.DaylightFraction();
  EXPECT_NEAR(sun.sunrise, 6, 1e-9);
  EXPECT_NEAR(sun.sunset, 18, 1e-9);
  EXPECT_NEAR(sun.night_fraction, 0.5, 1e-6);
  EXPECT_NEAR(sun.day_fraction, 0.5, 1e-6);
  EXPECT_EQ(sun.night_step, 0);

  // A step stamped at its start ends min_to_int_end later: 6 to 7 holds sunrise only.
  sun.time_step = 60;
  sun.min_to_int_end_hours = 1;
  sun.hour = 6;
  sun.DaylightFraction();
  EXPECT_NEAR(sun.night_fraction, 0, 1e-6);
  sun.hour = 5;
  sun.DaylightFraction();
  EXPECT_NEAR(sun.night_fraction, 1, 1e-6);
  EXPECT_EQ(sun.night_step, 1);
}

TEST_F(SolarGeometry, PolarDayIsAllDayAndPolarNightAllNight) {
  struct Case {
    const char* name;
    int month;
    float time_step;
    long hour;
    bool day;
  };
  const std::vector<Case> cases = {
      {"June, hourly step at midnight", 6, 60, 1, true},
      {"June, hourly step at noon", 6, 60, 12, true},
      {"June, daily step", 6, 1440, 24, true},
      {"December, hourly step at noon", 12, 60, 12, false},
      {"December, daily step", 12, 1440, 24, false},
  };
  sun.latitude = 80;
  sun.longitude = 10;
  sun.meridian = 15;
  sun.min_to_int_end_hours = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sun.time_step = c.time_step;
    sun.hour = c.hour;
    sun.day = 21;
    sun.month = c.month;
    sun.year = 2001;
    sun.DaylightFraction();
    EXPECT_EQ(sun.day_fraction, c.day ? 1 : 0);
    EXPECT_EQ(sun.night_fraction, c.day ? 0 : 1);
    EXPECT_EQ(sun.night_step, c.day ? 0 : 1);
    EXPECT_EQ(sun.hours_before_sunrise, 0);
    EXPECT_EQ(sun.sunrise, -1);
    EXPECT_EQ(sun.sunset, -1);
  }
}

}  // namespace
