// Seasonal land-use values for a date, a cell and a vegetation layer.
//
// Sub-models call these lookups from parallel row loops, several cells of one land use at
// once, so nothing here writes to the entry: the shifted fixpoint days are recomputed per
// fixpoint when needed, and February comes from the date's own year. No allocation.
#include <cmath>
#include <vector>

#include "control/landuse.h"
#include "framework/calendar.h"
#include "framework/diagstream.h"

namespace {

using values = std::vector<float>;

bool PhenologyMovesTStart(int method) {
  return method == landuse_method::dynamic_phenology_1 ||
         method == landuse_method::dynamic_phenology_2 ||
         method == landuse_method::dynamic_phenology_4;
}

// Fixpoint days without any shift: the phenology keeps these land uses' days per cell.
bool KeepsFixpointDays(int method) {
  return method == landuse_method::dynamic_phenology_3 ||
         method == landuse_method::dynamic_phenology_4;
}

// Has to hold before CellDay is called, which reads start_times untested. Without those grids
// methods 3 and 4 run on the unshifted days of the table.
bool PerCellMode(const landuse_table_entry& e) {
  return KeepsFixpointDays(e.method) && e.start_times != nullptr;
}

// The cell's current day of fixpoint k (slot 0: the forcing level of DynamicPhenology_3).
float CellDay(const landuse_table_entry& e, int layer, int row, int col, int k) {
  return e.start_times[layer][k][row][col];
}

// The fixpoint that ends the cell's interval holding day d; fixpoints not yet reached
// (day 0 or below) end the search.
int CellInterval(const landuse_table_entry& e, float d, int layer, int row, int col) {
  const int nf = e.fixpoint_count;
  if (nf <= 1 || d < CellDay(e, layer, row, col, 1)) return 1;
  // With days 100, 150 and 250, day 180 returns 3; if fixpoint 2 still holds -1, it returns 2.
  // After the last fixpoint the result stays nf, where FindFixpoint gives nf + 1.
  for (int k = 1;;) {
    if (CellDay(e, layer, row, col, k) <= 0) return k;
    ++k;
    if (d < CellDay(e, layer, row, col, k) || k >= nf) return k;
  }
}

// TStart of the fixed-fixpoint mode: the cell's phenological start, -1 when none is kept.
int TStartOfCell(const landuse_table_entry& e, int layer, int row, int col) {
  // The -1 is a working value: for methods 1 and 2 ShiftedFixpointDay lets it through as the day
  // of TStart, and FindFixpoint then takes that fixpoint as still ahead.
  if (!PhenologyMovesTStart(e.method) || e.pheno_start == nullptr) return -1;
  return static_cast<int>(std::trunc(e.pheno_start[layer][row][col]));
}

// Finds the fixpoint u that ends the interval holding the day and interpolates from v[u - 1] to
// v[u], so v needs entries 0..fixpoint_count; v[0] belongs to slot 0, the start of the year's
// first interval. Per-cell days are tried first, then the days of the table.
float ValueForJulianDay(const landuse_table_entry& e, const values& v, diagstream& diag,
                        int julian_day, int layer, int row, int col, float elevation,
                        bool hold_before_tstart) {
  const int nf = e.fixpoint_count;
  if (nf < 1) return v.empty() ? 0.0f : v[0];
  if (PerCellMode(e)) {
    const int u = CellInterval(e, static_cast<float>(julian_day), layer, row, col);
    // Slot 0 holds the threshold of the last fixpoint reached. With 200 there, a threshold of 500
    // and a forcing sum of 350, the cell is halfway through the interval, whatever the date.
    if (e.method == landuse_method::dynamic_phenology_3 && u <= nf && e.ForcingThreshold[u] > 0) {
      // Between dynamic fixpoints the value follows the forcing sum, not the day.
      return InterpolateFixpoints(CellDay(e, layer, row, col, 0), v[u - 1], e.ForcingThreshold[u],
                                  v[u], e.forcing_sum[layer][row][col]);
    }
    return InterpolateFixpoints(CellDay(e, layer, row, col, u - 1), v[u - 1],
                                CellDay(e, layer, row, col, u), v[u], julian_day);
  }
  const int tstart = TStartOfCell(e, layer, row, col);
  int u = e.FindFixpoint(diag, julian_day, tstart, elevation);
  double d = julian_day;
  // With the last fixpoint on day 300, day 330 becomes -36 and slot 0 is day -66, so the distance
  // of 30 days stays. The 366 has to match the one in ShiftedFixpointDay.
  if (u > nf) {  // after the last fixpoint: the interval from its day a year earlier
    u = 1;
    d -= 366;
  }
  // While TStart is unknown, methods 1 and 2 have -1 as the day of this fixpoint, which cannot end
  // an interpolation, so the value before it is kept. FindFixpoint returns a fixpoint on its own
  // day too, so the value is also held on the day of TStart itself.
  if (hold_before_tstart && PhenologyMovesTStart(e.method) && u == e.tstart_fixpoint)
    return v[u - 1];
  return InterpolateFixpoints(e.ShiftedFixpointDay(diag, u - 1, tstart, elevation), v[u - 1],
                              e.ShiftedFixpointDay(diag, u, tstart, elevation), v[u], d);
}

// Monthly values v[1..12] ([0] December, [13] January), each on the 15th of its month.
float MonthlyValue(const values& v, long day, long month, long year) {
  // Tested first, as month indexes v and goes to DaysInMonth. v needs 14 entries.
  if (month < 1 || month > 12) throw landuse_err::month;
  const auto length = [year](long m) { return m == 0 ? 31 : calendar::DaysInMonth(year, m); };
  const auto m = static_cast<std::size_t>(month);
  // 20 March lies between 15 (v[3]) and 46 (v[4]), the 15th of April counted in days of March.
  if (day >= 15)
    return InterpolateFixpoints(15, v[m], 15 + length(month), v[m + 1], static_cast<double>(day));
  // Days count from the start of the previous month: 10 March of a common year is day 38 between
  // 15 (v[2]) and 43 (v[3]). For January that month is December with 31 days.
  const int before = length(month - 1);
  return InterpolateFixpoints(15, v[m - 1], 15 + before, v[m], static_cast<double>(day + before));
}

// Start belongs to the period, stop does not: with 2 and 4, fixpoints 2 and 3 count. If start lies
// above stop, fixpoints from start upwards count; equal numbers give an empty period.
bool InVegetationPeriod(const landuse_table_entry& e, int k) {
  const int s = e.StartVegetationPeriodForBalance, t = e.StopVegetationPeriodForBalance;
  return (s <= k && k < t) || (s > t && k >= s);
}

}  // namespace

// Adds the full months before the date to its day: 1 March gives 60 in a common year and 61 in a
// leap year.
int landuse_table_entry::JulianDay(long day, long month, long year) const {
  long sum = day;
  for (long m = 1; m < month && m <= 11; ++m) sum += calendar::DaysInMonth(year, m);
  if (sum < 0 || sum > 366) throw landuse_err::julian_day;
  return static_cast<int>(sum);
}

// TStart replaces the day of its own fixpoint, the next fixpoint is counted from TStart, and the
// others move with altitude; methods 3 and 4 get no shift. The range test admits -1, the mark of a
// TStart that has not come.
int landuse_table_entry::ShiftedFixpointDay(diagstream& diag, int i, int tstart,
                                            float elevation) const {
  // Returned ahead of the range test, which would refuse it: a last fixpoint on day 300 gives -66.
  if (i == 0) return JulDays[fixpoint_count] - 366;
  if (KeepsFixpointDays(method)) return JulDays[i];
  double shifted = 0;
  const char* what = nullptr;
  if (PhenologyMovesTStart(method) && i == tstart_fixpoint) {
    shifted = tstart;
    what = "dynamic phenology (method 1 or 2 at TStart)";
  } else if (PhenologyMovesTStart(method) && i == tstart_fixpoint + 1) {
    // For this fixpoint JulDays holds days after TStart, not a day of the year: 30 with a start on
    // day 105 gives 135. PlaceTStart in the phenology adds up the same way.
    shifted = static_cast<double>(JulDays[i]) + tstart;  // keeps its distance to TStart
    what = "dynamic phenology (method 1 or 2 after TStart)";
  } else {
    // AltDep is in days per metre above 400 m, and the shift is cut to whole days towards zero:
    // 0.03 at 750 m gives about 10.5, so day 100 moves to 110. Below 400 m the shift changes sign.
    shifted = JulDays[i] +
              std::trunc(static_cast<double>(AltDep[i]) * (static_cast<double>(elevation) - 400.0));
    what = "altitude correction";
  }
  // Tested before the conversion: a NaN or huge elevation gives no day at all.
  if (!(shifted >= -1 && shifted <= 366)) {
#pragma omp critical(diagstream)
    // The critical region covers this one statement, so the whole entry has to stay in it or
    // messages from parallel rows could mix.
    diag << "FATAL: \n---ERROR--\n"
         << what << " resulted in a Julian day of " << shifted << " for fix point " << i
         << " (JD should be between 1 and 366)[end-entry]";
    // Thrown after the critical region, as OpenMP lets no exception leave one.
    throw landuse_err::fixpoint_day;
  }
  return static_cast<int>(shifted);
}

// Returns the first fixpoint whose day is the given day or later, or is negative; fixpoint_count +
// 1 when the day is past all of them. With days 100, 150 and 250, day 150 gives 2, day 151 gives 3
// and day 260 gives 4.
int landuse_table_entry::FindFixpoint(diagstream& diag, int julian_day, int tstart,
                                      float elevation) const {
  if (fixpoint_count < 1) return 1;
  int found = fixpoint_count + 1;
  for (int i = 1; i <= fixpoint_count; ++i) {
    // The loop runs on after a hit so that each fixpoint goes through the range test of
    // ShiftedFixpointDay. A return at the hit would leave a bad fixpoint unnoticed until a later
    // date.
    const int day = ShiftedFixpointDay(diag, i, tstart, elevation);
    if (found > fixpoint_count && (day >= julian_day || day < 0)) found = i;
  }
  return found;
}

// -- the parameters by Julian day ----------------------------------------------------

float landuse_table_entry::GetAlbedoForJulianDay(diagstream& diag, int julian_day, int layer,
                                                 int row, int col, float elevation) const {
  return ValueForJulianDay(*this, Albedo, diag, julian_day, layer, row, col, elevation, true);
}

float landuse_table_entry::GetRootDepthForJulianDay(diagstream& diag, int julian_day, int layer,
                                                    int row, int col, float elevation) const {
  try {
    return ValueForJulianDay(*this, RootDepth, diag, julian_day, layer, row, col, elevation, true);
  } catch (int) {
    // Root depth is evaluated first at initialisation: name the cell there.
#pragma omp critical(diagstream)
    diag << "FATAL: Coordinates: i=" << row << ", j=" << col << "\nLayer=" << layer
         << "\nAltitude=" << elevation << "m\nJulday=" << julian_day
         << "\nLanduse Code=" << this->code << "\nTStart=" << tstart_offset << "[end-entry]";
    // Rethrown outside the critical region and with the original error code, so callers can still
    // tell the failures apart.
    throw;
  }
}

float landuse_table_entry::GetVCFForJulianDay(diagstream& diag, int julian_day, int layer, int row,
                                              int col, float elevation) const {
  return ValueForJulianDay(*this, VCF, diag, julian_day, layer, row, col, elevation, true);
}

float landuse_table_entry::GetLAIForJulianDay(diagstream& diag, int julian_day, int layer, int row,
                                              int col, float elevation) const {
  return ValueForJulianDay(*this, LAI, diag, julian_day, layer, row, col, elevation, true);
}

float landuse_table_entry::GetZ0ForJulianDay(diagstream& diag, int julian_day, int layer, int row,
                                             int col, float elevation) const {
  return ValueForJulianDay(*this, Z0, diag, julian_day, layer, row, col, elevation, true);
}

float landuse_table_entry::GetResidCovrgForJulianDay(diagstream& diag, int julian_day, int layer,
                                                     int row, int col, float elevation) const {
  return ValueForJulianDay(*this, SR_ResidCovrg, diag, julian_day, layer, row, col, elevation,
                           true);
}

float landuse_table_entry::GetStemDiameterForJulianDay(diagstream& diag, int julian_day, int layer,
                                                       int row, int col, float elevation) const {
  return ValueForJulianDay(*this, SR_StemDiameter, diag, julian_day, layer, row, col, elevation,
                           true);
}

float landuse_table_entry::GetRsEvaporationForJulianDay(diagstream& diag, int julian_day, int layer,
                                                        int row, int col, float elevation) const {
  return ValueForJulianDay(*this, rs_evaporation, diag, julian_day, layer, row, col, elevation,
                           true);
}

float landuse_table_entry::GetRsInterceptionForJulianDay(diagstream& diag, int julian_day,
                                                         int layer, int row, int col,
                                                         float elevation) const {
  return ValueForJulianDay(*this, rs_interception, diag, julian_day, layer, row, col, elevation,
                           true);
}

float landuse_table_entry::GetRscForJulianDay(diagstream& diag, int julian_day, int layer, int row,
                                              int col, float elevation) const {
  // The canopy resistance of DynamicPhenology_4 moves on from before its TStart.
  return ValueForJulianDay(*this, rsc, diag, julian_day, layer, row, col, elevation,
                           method != landuse_method::dynamic_phenology_4);
}

// -- the parameters by date ----------------------------------------------------------

float landuse_table_entry::GetAlbedoForDate(diagstream& diag, long day, long month, long year,
                                            int layer, float elevation, int row, int col) const {
  // The ForDate calls take elevation before row and col, the ForJulianDay calls after them.
  // Swapped arguments would still compile, as int and float convert into each other.
  return GetAlbedoForJulianDay(diag, JulianDay(day, month, year), layer, row, col, elevation);
}

float landuse_table_entry::GetRootDepthForDate(diagstream& diag, long day, long month, long year,
                                               int layer, float elevation, int row, int col) const {
  return GetRootDepthForJulianDay(diag, JulianDay(day, month, year), layer, row, col, elevation);
}

float landuse_table_entry::GetVCFForDate(diagstream& diag, long day, long month, long year,
                                         int layer, float elevation, int row, int col) const {
  return GetVCFForJulianDay(diag, JulianDay(day, month, year), layer, row, col, elevation);
}

float landuse_table_entry::GetLAIForDate(diagstream& diag, long day, long month, long year,
                                         int layer, float elevation, int row, int col) const {
  return GetLAIForJulianDay(diag, JulianDay(day, month, year), layer, row, col, elevation);
}

float landuse_table_entry::GetZ0ForDate(diagstream& diag, long day, long month, long year,
                                        int layer, float elevation, int row, int col) const {
  return GetZ0ForJulianDay(diag, JulianDay(day, month, year), layer, row, col, elevation);
}

float landuse_table_entry::GetResidCovrgForDate(diagstream& diag, long day, long month, long year,
                                                int layer, float elevation, int row,
                                                int col) const {
  return GetResidCovrgForJulianDay(diag, JulianDay(day, month, year), layer, row, col, elevation);
}

float landuse_table_entry::GetStemDiameterForDate(diagstream& diag, long day, long month, long year,
                                                  int layer, float elevation, int row,
                                                  int col) const {
  return GetStemDiameterForJulianDay(diag, JulianDay(day, month, year), layer, row, col, elevation);
}

float landuse_table_entry::GetRsEvaporationForDate(diagstream& diag, long day, long month,
                                                   long year, int layer, float elevation, int row,
                                                   int col) const {
  // Method one_line keeps the resistances by month, not by fixpoint, so the date goes to
  // MonthlyValue and no Julian day is formed. The ForJulianDay getter would read the same vector
  // by fixpoint index.
  if (method == landuse_method::one_line) return MonthlyValue(rs_evaporation, day, month, year);
  return GetRsEvaporationForJulianDay(diag, JulianDay(day, month, year), layer, row, col,
                                      elevation);
}

float landuse_table_entry::GetRsInterceptionForDate(diagstream& diag, long day, long month,
                                                    long year, int layer, float elevation, int row,
                                                    int col) const {
  if (method == landuse_method::one_line) return MonthlyValue(rs_interception, day, month, year);
  return GetRsInterceptionForJulianDay(diag, JulianDay(day, month, year), layer, row, col,
                                       elevation);
}

float landuse_table_entry::GetRscForDate(diagstream& diag, long day, long month, long year,
                                         int layer, float elevation, int row, int col) const {
  if (method == landuse_method::one_line) return MonthlyValue(rsc, day, month, year);
  return GetRscForJulianDay(diag, JulianDay(day, month, year), layer, row, col, elevation);
}

// -- vegetation period ---------------------------------------------------------------

float landuse_table_entry::VegetationStartForJulianDay(diagstream& diag, int julian_day, int layer,
                                                       int row, int col, float elevation) const {
  // 0 says that no start fixpoint is set for the balance, -1 that the day is not reported;
  // otherwise the result is the day itself.
  if (StartVegetationPeriodForBalance == 0) return 0.0f;
  const float d = static_cast<float>(julian_day);
  if (fixpoint_count < 1) return -1.0f;
  if (PerCellMode(*this)) {
    // The fixpoint that begins the cell's interval, one below the one that ends it: with days 100,
    // 150 and 250, day 180 lies in interval 3 and gives 2.
    const int j = fixpoint_count <= 1 || d < CellDay(*this, layer, row, col, 1)
                      ? 0
                      : CellInterval(*this, d, layer, row, col) - 1;
    return InVegetationPeriod(*this, j) && d >= CellDay(*this, layer, row, col, j) ? d : -1.0f;
  }
  const int tstart = TStartOfCell(*this, layer, row, col);
  int u = FindFixpoint(diag, julian_day, tstart, elevation);
  int day = julian_day;
  if (u > fixpoint_count) u = 1, day -= 366;
  if (!InVegetationPeriod(*this, u)) return -1.0f;
  const int fixpoint_day = ShiftedFixpointDay(diag, u, tstart, elevation);
  // u is the fixpoint on or after the day, so the comparison holds on the fixpoint's own day. The
  // test for a positive day keeps out a TStart that is still -1.
  return fixpoint_day > 0 && day >= fixpoint_day ? d : -1.0f;
}

float landuse_table_entry::VegetationStopForJulianDay(diagstream& diag, int julian_day, int layer,
                                                      int row, int col, float elevation) const {
  const int stop = StopVegetationPeriodForBalance;
  if (stop == 0) return 0.0f;
  const float d = static_cast<float>(julian_day);
  if (fixpoint_count < 1) return -1.0f;
  if (PerCellMode(*this)) {
    const int j = fixpoint_count <= 1 || d < CellDay(*this, layer, row, col, 1)
                      ? 0
                      : CellInterval(*this, d, layer, row, col) - 1;
    // Reported on the one day on which the stop fixpoint falls. Whole days of this size are exact
    // in float, so they can be compared with ==.
    return j == stop && d == CellDay(*this, layer, row, col, stop) ? d : -1.0f;
  }
  const int tstart = TStartOfCell(*this, layer, row, col);
  int u = FindFixpoint(diag, julian_day, tstart, elevation);
  int day = julian_day;
  if (u > fixpoint_count) u = 1, day -= 366;
  if (u != stop) return -1.0f;
  const int fixpoint_day = ShiftedFixpointDay(diag, u, tstart, elevation);
  return fixpoint_day == day ? static_cast<float>(fixpoint_day) : -1.0f;
}

float landuse_table_entry::VegetationStartForDate(diagstream& diag, long day, long month, long year,
                                                  int layer, float elevation, int row,
                                                  int col) const {
  return VegetationStartForJulianDay(diag, JulianDay(day, month, year), layer, row, col, elevation);
}

float landuse_table_entry::VegetationStopForDate(diagstream& diag, long day, long month, long year,
                                                 int layer, float elevation, int row,
                                                 int col) const {
  return VegetationStopForJulianDay(diag, JulianDay(day, month, year), layer, row, col, elevation);
}
