/*
 * Checks what a land-use entry answers for a given day, date, elevation and cell. Entries are
 * built in memory by Entry, and OneCell supplies the per-cell phenology arrays that some methods
 * read through pointers. A lookup by date first becomes a Julian day; the fixpoint days are then
 * shifted with elevation or taken from the phenology, and the value is interpolated between the
 * two neighbours. The monthly resistances of the one-line form follow the calendar months instead.
 * The last test runs lookups on shared entries from several threads and expects the serial
 * results.
 */
#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "control/landuse.h"
#include "tests/control/landuse_fixture.h"
#include "tests/support/diag_capture.h"

namespace {

// An entry with one value curve for every parameter and the altitude dependences given.
landuse_table_entry Entry(int method, const std::vector<int>& days, const std::vector<float>& curve,
                          const std::vector<float>& altdep = {}) {
  landuse_table_entry e;
  SetFixpointCurve(e, method, days, curve);
  // The dependences given start at fixpoint 1; slot 0 and the fixpoints beyond the list keep 0.
  // The list must not be longer than the curve, since AltDep has just one slot more than that.
  for (std::size_t i = 0; i < altdep.size(); ++i) e.AltDep[i + 1] = altdep[i];
  return e;
}

// Per-cell phenology state of a single cell (row 1, column 1, layer 1).
struct OneCell {
  // Builds the pointer levels from the cell upwards, so that start_times[1][k][1][1] is s(k).
  // Index 0 of the layer, row and column levels is unused. The pointers lead into this object's
  // own members, so a copy would still point to the original. At most 12 slots fit.
  explicit OneCell(int slots) {
    for (int k = 0; k < slots; ++k) slot_rows.push_back({nullptr, slot_cells[k].data()});
    // This needs a loop of its own: slot_rows may move its storage while it grows, and addresses
    // taken during the first loop would then dangle.
    for (auto& r : slot_rows) slot_ptrs.push_back(r.data());
    layer_stacks = {nullptr, slot_ptrs.data()};
  }
  float& s(int k) { return slot_cells[k][1]; }
  // The entry merely borrows the arrays, so the OneCell must outlive the lookups. In return, a
  // cell value changed later takes effect at the next lookup without attaching again.
  void Attach(landuse_table_entry& e) {
    e.start_times = layer_stacks.data();
    e.forcing_sum = forcing_layers.data();
    e.pheno_start = pheno_layers.data();
  }
  std::vector<std::array<float, 2>> slot_cells = std::vector<std::array<float, 2>>(12);
  std::vector<std::array<float*, 2>> slot_rows;
  std::vector<float**> slot_ptrs;
  std::vector<float***> layer_stacks;
  // The cells are declared before the row and layer arrays because those take the addresses of
  // earlier members in their initialisers.
  std::array<float, 2> forcing_cells{}, pheno_cells{};
  std::array<float*, 2> forcing_rows{nullptr, forcing_cells.data()},
      pheno_rows{nullptr, pheno_cells.data()};
  std::array<float**, 2> forcing_layers{nullptr, forcing_rows.data()},
      pheno_layers{nullptr, pheno_rows.data()};
};

using namespace landuse_method;

// The day number is the length of the months before plus the day: 1 March 2024 is 31 + 29 + 1 =
// 61. Month 13 adds January to November but not December, 334 + 1 = 335 in 2001.
TEST(LanduseDates, JulianDayFollowsTheGregorianCalendar) {
  const landuse_table_entry e;
  struct Row {
    const char* name;
    long day, month, year;
    int expected;
  } rows[] = {
      {"1 March 2000, a leap year", 1, 3, 2000, 61},
      {"1 March 1900, not a leap year", 1, 3, 1900, 60},
      {"1 March 2024", 1, 3, 2024, 61},
      {"1 March 2023", 1, 3, 2023, 60},
      {"29 February 2000", 29, 2, 2000, 60},
      {"31 December 2004", 31, 12, 2004, 366},
      {"31 December 1900", 31, 12, 1900, 365},
      {"month 0 counts no month", 7, 0, 2001, 7},
      {"January", 7, 1, 2001, 7},
      {"month 13 counts January to November", 1, 13, 2001, 335},
      {"month 13 in a leap year", 1, 13, 2024, 336},
      {"day 0 of January", 0, 1, 2001, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(e.JulianDay(r.day, r.month, r.year), r.expected);
  }
  // The two days just outside the accepted range: 32 December 2004 gives 335 + 32 = 367, and day
  // -1 of January gives -1, while day 0 passed above.
  for (auto [day, month] : {std::pair{32L, 12L}, std::pair{-1L, 1L}}) {
    SCOPED_TRACE(day);
    try {
      e.JulianDay(day, month, 2004);
      // Reached when nothing was thrown; without it a missing exception would let the test pass.
      ADD_FAILURE() << "no failure";
    } catch (int code) {
      EXPECT_EQ(code, landuse_err::julian_day);
    }
  }
  // February belongs to each date's own year, whatever was computed before.
  EXPECT_EQ(e.JulianDay(1, 3, 2024), 61);
  EXPECT_EQ(e.JulianDay(1, 3, 2023), 60);
  EXPECT_EQ(e.JulianDay(1, 3, 2024), 61);
}

TEST(LanduseDates, FixpointDaysShiftWithElevationTruncatedTowardZero) {
  DiagCapture capture;
  // The shift is the dependence times the height above 400 m. At 260 m it is 0.025 * -140 = -3.5,
  // cut to -3 before it is added, hence 97; cutting the sum 96.5 would give 96. Slot 0 holds 200 -
  // 366 = -166 and has no dependence of its own.
  const auto e = Entry(variable_day_count, {100, 200}, {1, 2}, {0.025f, -0.025f});
  struct Row {
    const char* name;
    int fixpoint;
    float elevation;
    int expected;
  } rows[] = {
      {"200 m higher: 5 days later", 1, 600, 105},
      {"140 m lower: 3.5 days earlier, truncated", 1, 260, 97},
      {"at 400 m unchanged", 1, 400, 100},
      {"negative dependence", 2, 600, 195},
      {"slot 0: the unshifted last day a year earlier", 0, 600, -166},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(e.ShiftedFixpointDay(*capture, r.fixpoint, -1, r.elevation), r.expected);
  }
}

TEST(LanduseDates, ShiftedDayOutsideTheYearFails) {
  DiagCapture capture;
  // Days -1 and 0 are accepted.
  const auto low = Entry(variable_day_count, {1, 2, 300}, {1, 2, 3}, {0.025f, 0.025f, 0});
  EXPECT_EQ(low.ShiftedFixpointDay(*capture, 1, -1, 320), -1);
  EXPECT_EQ(low.ShiftedFixpointDay(*capture, 2, -1, 320), 0);
  // At 280 m the shift is 0.025 * -120 = -3, which takes fixpoint 1 from day 1 to -2, one below
  // the lowest day accepted at 320 m.
  ExpectFatal(landuse_err::fixpoint_day,
              "altitude correction resulted in a Julian day of -2 for fix point 1",
              [&] { low.GetLAIForJulianDay(*capture, 150, 1, 1, 1, 280); });
  // A later fixpoint beyond the year fails even when the day lies before it.
  const auto high = Entry(variable_day_count, {100, 360}, {1, 2}, {0, 0.025f});
  // At 700 m the shift is 7.5, cut to 7, so day 360 becomes 367. Day 50 falls in the interval that
  // ends at fixpoint 1, yet the lookup still checks fixpoint 2.
  ExpectFatal(landuse_err::fixpoint_day,
              "altitude correction resulted in a Julian day of 367 for fix point 2",
              [&] { high.GetLAIForJulianDay(*capture, 50, 1, 1, 1, 700); });
  // Root depth names the cell.
  ExpectFatal(landuse_err::fixpoint_day, "Coordinates: i=2, j=3\nLayer=1\nAltitude=700m",
              [&] { high.GetRootDepthForJulianDay(*capture, 50, 1, 2, 3, 700); });
}

TEST(LanduseDates, InterpolatesBetweenFixpointsAndAcrossTheYearEnd) {
  DiagCapture capture;
  // Slot 0 is day 300 - 366 = -66 with the last value, 3. A day after the last fixpoint is moved
  // back by 366 too: 350 becomes -16, 50 of 166 days into the interval, so 3 - 2 * 50 / 166 = 398
  // / 166. Day 50 lies in the same interval and needs no move.
  const auto wrap = Entry(variable_day_count, {100, 300}, {1, 3});
  const auto step = Entry(variable_day_count, {100, 200, 200, 300}, {1, 2, 5, 6});
  const auto shifted = Entry(variable_day_count, {100, 300}, {1, 3}, {0.05f, 0});
  struct Row {
    const char* name;
    const landuse_table_entry* entry;
    int day;
    float elevation;
    double expected;
  } rows[] = {
      {"mid-interval", &wrap, 200, 400, 2.0},
      {"after the last fixpoint: -16 between -66 and 100", &wrap, 350, 400, 398.0 / 166},
      {"before the first fixpoint", &wrap, 50, 400, 266.0 / 166},
      {"on a fixpoint", &wrap, 300, 400, 3.0},
      {"on two equal fixpoints: the first value", &step, 200, 400, 2.0},
      {"the day after: from the second value", &step, 201, 400, 5.01},
      {"shifted fixpoint 10 days later at 600 m", &shifted, 110, 600, 1.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FLOAT_EQ(r.entry->GetLAIForJulianDay(*capture, r.day, 1, 1, 1, r.elevation),
                    static_cast<float>(r.expected));
  }
  // The date form goes through the Julian day: 31 December 2023 is day 365.
  EXPECT_FLOAT_EQ(wrap.GetZ0ForDate(*capture, 31, 12, 2023, 1, 400, 1, 1),
                  static_cast<float>((1.0 * 65 + 3.0 * 101) / 166));
  // A guard for callers: the run's own dates always exist, so no FATAL entry goes with it.
  try {
    // The leap year matters: 335 + 32 is 367, whereas 32 December of a common year would come out
    // as 366.
    wrap.GetAlbedoForDate(*capture, 32, 12, 2024, 1, 400, 1, 1);
    ADD_FAILURE() << "32 December taken";
  } catch (int code) {
    EXPECT_EQ(code, landuse_err::julian_day);
  }
}

TEST(LanduseDates, OneLineResistancesFollowTheMonths) {
  DiagCapture capture;
  // The curve is zero throughout, so a resistance taken from the fixpoints instead of the months
  // would show up as 0.
  auto e = Entry(one_line, {1, 100, 200, 366}, {0, 0, 0, 0});
  // February 100, March 200, December 120, January 10; [0] December, [13] January.
  e.rs_evaporation = {120, 10, 100, 200, 40, 50, 60, 70, 80, 90, 100, 110, 120, 10};
  // A monthly value belongs to the 15th, and between two of them the change is linear over the
  // real number of days. From 15 February to 1 March is 14 of 28 days in 2023, giving 150, but 15
  // of 29 days in 2024.
  struct Row {
    const char* name;
    long day, month, year;
    double expected;
  } rows[] = {
      {"15 February", 15, 2, 2023, 100},
      {"1 March after a 28-day February", 1, 3, 2023, 150},
      {"1 March after a 29-day February", 1, 3, 2024, 100 + 100.0 * 15 / 29},
      {"1 March 1900, not a leap year", 1, 3, 1900, 150},
      {"14 March", 14, 3, 2023, 100 + 100.0 * 27 / 28},
      {"15 March", 15, 3, 2023, 200},
      {"1 January from the December before", 1, 1, 2023, 10 * 17.0 / 31 + 120 * 14.0 / 31},
      {"31 December towards January", 31, 12, 2023, 10 * 16.0 / 31 + 120 * 15.0 / 31},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FLOAT_EQ(e.GetRsEvaporationForDate(*capture, r.day, r.month, r.year, 1, 400, 1, 1),
                    static_cast<float>(r.expected));
  }
  // Slots 0 and 13 exist just as neighbours for January and December. As the month of a date they
  // are refused with the month code, although JulianDay by itself accepts both.
  for (long month : {0L, 13L}) {
    SCOPED_TRACE(month);
    // A guard for callers, as above.
    try {
      e.GetRscForDate(*capture, 1, month, 2023, 1, 400, 1, 1);
      ADD_FAILURE() << "month " << month << " taken";
    } catch (int code) {
      EXPECT_EQ(code, landuse_err::month);
    }
  }
}

TEST(LanduseDates, VegetationPeriodStartsAndStopsOnItsFixpoints) {
  DiagCapture capture;
  // Start is fixpoint 2 (day 120) and stop is fixpoint 4 (day 280). The start lookup answers with
  // the day on a fixpoint from the start up to, but not including, the stop, so day 200 answers as
  // well; days between fixpoints give -1.
  auto e = Entry(variable_day_count, {90, 120, 200, 280}, {1, 2, 3, 4});
  e.StartVegetationPeriodForBalance = 2;
  e.StopVegetationPeriodForBalance = 4;
  struct Row {
    int day;
    float start, stop;
  } rows[] = {{90, -1, -1},   {120, 120, -1}, {121, -1, -1},
              {200, 200, -1}, {280, -1, 280}, {300, -1, -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.day);
    EXPECT_EQ(e.VegetationStartForJulianDay(*capture, r.day, 1, 1, 1, 400), r.start);
    EXPECT_EQ(e.VegetationStopForJulianDay(*capture, r.day, 1, 1, 1, 400), r.stop);
  }
  // Fixpoint number 0 stands for no period at all, and the lookups then return 0 rather than -1 on
  // the days tried.
  e.StartVegetationPeriodForBalance = 0;
  e.StopVegetationPeriodForBalance = 0;
  for (int day : {1, 120, 280}) {
    SCOPED_TRACE(day);
    EXPECT_EQ(e.VegetationStartForJulianDay(*capture, day, 1, 1, 1, 400), 0.0f);
    EXPECT_EQ(e.VegetationStopForJulianDay(*capture, day, 1, 1, 1, 400), 0.0f);
  }
}

TEST(LanduseDates, PhenologicalStartHoldsAndPlacesTheFixpointAfterIt) {
  DiagCapture capture;
  // Fixpoint 2 is TStart; fixpoint 3 lies 30 days after it.
  auto e = Entry(dynamic_phenology_1, {1, -1, 30, 366}, {1, 2, 3, 4});
  e.tstart_fixpoint = 2;
  OneCell cell(6);
  cell.Attach(e);
  // Has to follow Attach, which sets the pointer. Without start_times the lookup works from the
  // entry's own fixpoints and the cell's pheno_start.
  e.start_times = nullptr;  // fixed-fixpoint mode
  cell.pheno_cells[1] = -1;
  for (int day : {50, 200, 365}) {
    SCOPED_TRACE(day);
    EXPECT_FLOAT_EQ(e.GetLAIForJulianDay(*capture, day, 1, 1, 1, 400), 1.0f);
  }
  // With TStart on day 100, fixpoint 3 moves to 100 + 30 = 130, so day 115 is halfway from 2 to 3.
  // Before TStart the value of fixpoint 1 is held, not interpolated towards fixpoint 2.
  cell.pheno_cells[1] = 100;
  EXPECT_FLOAT_EQ(e.GetLAIForJulianDay(*capture, 50, 1, 1, 1, 400), 1.0f);  // before TStart
  EXPECT_FLOAT_EQ(e.GetLAIForJulianDay(*capture, 115, 1, 1, 1, 400), 2.5f);
  EXPECT_FLOAT_EQ(e.GetLAIForJulianDay(*capture, 130, 1, 1, 1, 400), 3.0f);
  cell.pheno_cells[1] = 400;
  ExpectFatal(landuse_err::fixpoint_day,
              "dynamic phenology (method 1 or 2 at TStart) resulted in a Julian day of 400",
              [&] { e.GetVCFForJulianDay(*capture, 50, 1, 1, 1, 400); });
  // TStart itself fits into the year here, but fixpoint 3 lands on 350 + 30 = 380. The lookup
  // fails although day 50 lies long before either of them.
  cell.pheno_cells[1] = 350;
  ExpectFatal(landuse_err::fixpoint_day,
              "dynamic phenology (method 1 or 2 after TStart) resulted in a Julian day of 380",
              [&] { e.GetVCFForJulianDay(*capture, 50, 1, 1, 1, 400); });

  // DynamicPhenology_4 holds every parameter but the canopy resistance.
  e.method = dynamic_phenology_4;
  cell.pheno_cells[1] = -1;
  EXPECT_FLOAT_EQ(e.GetLAIForJulianDay(*capture, 200, 1, 1, 1, 400), 1.0f);
  // It extrapolates over the open TStart day -1 instead: 2 * 199 / -2 + 1 * -201 / -2.
  EXPECT_FLOAT_EQ(e.GetRscForJulianDay(*capture, 200, 1, 1, 1, 400), -98.5f);
}

TEST(LanduseDates, PerCellFixpointsAndForcingLevels) {
  DiagCapture capture;
  auto e = Entry(dynamic_phenology_3, {1, 100, 200, 366}, {1, 2, 3, 4});
  // The thresholds are indexed like the fixpoints, with slot 0 unused here; -1 marks a fixpoint
  // with a fixed day. Fixpoint 2 is therefore reached at a forcing sum of 100.
  e.ForcingThreshold = {-1, -1, 100, -1, -1};
  OneCell cell(6);
  cell.Attach(e);
  // s(k) is the day of fixpoint k in this cell, -1 while it is still open. s(0) is the forcing
  // level the open interval starts from: a sum of 25 between 0 and 100 gives a quarter of the way
  // from 1 to 2.
  cell.s(0) = 0, cell.s(1) = 1, cell.s(2) = -1, cell.s(3) = 200, cell.s(4) = 366;
  cell.forcing_cells[1] = 25;
  // The open dynamic fixpoint 2: the value follows the forcing sum, whatever the day.
  for (int day : {10, 90, 150}) {
    SCOPED_TRACE(day);
    EXPECT_FLOAT_EQ(e.GetLAIForJulianDay(*capture, day, 1, 1, 1, 400), 1.25f);
  }
  // Once reached on day 80 (at forcing 100), the days take over.
  cell.s(2) = 80, cell.s(0) = 100;
  // Day 140 is 60 of the 120 days from 80 to 200, halfway from 2 to 3; the planned day 100 in
  // JulDays plays no part.
  EXPECT_FLOAT_EQ(e.GetLAIForJulianDay(*capture, 140, 1, 1, 1, 400), 2.5f);
  // Vegetation period from fixpoint 2 to fixpoint 3 of the cell.
  e.StartVegetationPeriodForBalance = 2;
  e.StopVegetationPeriodForBalance = 3;
  // Unlike the fixed fixpoints above, the start lookup answers with the current day throughout the
  // period, from 80 up to 199. The stop lookup answers on day 200 itself.
  EXPECT_EQ(e.VegetationStartForJulianDay(*capture, 79, 1, 1, 1, 400), -1.0f);
  EXPECT_EQ(e.VegetationStartForJulianDay(*capture, 80, 1, 1, 1, 400), 80.0f);
  EXPECT_EQ(e.VegetationStartForJulianDay(*capture, 199, 1, 1, 1, 400), 199.0f);
  EXPECT_EQ(e.VegetationStartForJulianDay(*capture, 200, 1, 1, 1, 400), -1.0f);
  EXPECT_EQ(e.VegetationStopForJulianDay(*capture, 200, 1, 1, 1, 400), 200.0f);
  EXPECT_EQ(e.VegetationStopForJulianDay(*capture, 201, 1, 1, 1, 400), -1.0f);
}

TEST(LanduseDates, ParallelLookupsMatchSerialOnes) {
  // The entries and the diagnostics object are shared by the threads. A lookup that left a year, a
  // shifted day or another intermediate result in the entry could mix up two threads and change a
  // value.
  DiagCapture capture;
  const auto fixed =
      Entry(variable_day_count, {60, 120, 240, 330}, {0.1f, 3, 5, 0.5f}, {0.02f, -0.03f, 0.01f, 0});
  auto monthly = Entry(one_line, {1, 100, 200, 366}, {0, 0, 0, 0});
  monthly.rsc.resize(14);
  // The modulo makes slot 0 equal to slot 12 and slot 13 equal to slot 1, as the December and
  // January neighbours have to be.
  for (int m = 0; m < 14; ++m) monthly.rsc[m] = 50.0f + 7.0f * static_cast<float>(m % 12);
  constexpr int n = 4000;
  const auto evaluate = [&](int i) {
    // The year changes with each step of i, so neighbouring iterations differ in their leap-year
    // status. Days stay within 1 to 28, and the resistance lookup adds one day outside February,
    // so the dates exist in each of these years.
    const long year = 1896 + i % 130, month = 1 + i % 12, day = 1 + (i / 12) % 28;
    const float elevation = 200.0f + static_cast<float>(i % 37) * 25.0f;
    return fixed.GetAlbedoForDate(*capture, day, month, year, 1, elevation, 1, 1) +
           monthly.GetRscForDate(*capture, day + (month == 2 ? 0 : 1), month, year, 1, 0, 1, 1) *
               1000.0f;
  };
  // Both vectors get their full size first, because the threads write their own elements and must
  // not cause a reallocation. The comparison is exact: the same arithmetic on the same input has
  // to give the same floats.
  std::vector<float> serial(n), parallel(n);
  for (int i = 0; i < n; ++i) serial[i] = evaluate(i);
#pragma omp parallel for schedule(dynamic, 7)
  for (int i = 0; i < n; ++i) parallel[i] = evaluate(i);
  EXPECT_EQ(serial, parallel);
}

}  // namespace
