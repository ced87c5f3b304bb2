// Statistics file of the routed discharge: one column per routing subbasin, no total,
// a second registered series for the observed discharge, a third header line of
// per-subbasin reference values, and at the end of the run goodness-of-fit tables of
// simulated against observed discharge for 21 time shifts.
//
// Use per step: BeginStep(); the routing model adds to each zone record itself
// (n += 1, RelCellSum += 1, sx += discharge); EndStepRouting(date). A discharge in m3/s
// is a rate: the owner calls AverageSteps() so that a row is the mean of its steps.
#pragma once

#include "framework/zonalstatistic.h"

// A fit table: fit_shift_count arrays of doubles, array i for the shift i - fit_zero_shift
// [steps]; zone j (1..nzones) holds six sums at 6j .. 6j+5, in fit_sum order.
inline constexpr int fit_shift_count = 21;
inline constexpr int fit_zero_shift = 10;
namespace fit_sum {
inline constexpr int pairs = 0;        // pairs (simulated, observed) [-]
inline constexpr int diff = 1;         // sum of simulated - observed
inline constexpr int diff_sq = 2;      // sum of squared differences
inline constexpr int observed_n = 3;   // observed values [-]
inline constexpr int observed = 4;     // sum of observed values
inline constexpr int observed_sq = 5;  // sum of squared observed values
inline constexpr int per_zone = 6;
}  // namespace fit_sum

// Written where a fit value cannot be computed (fewer than three pairs, no observed
// variance): a subbasin without observations must not show a perfect fit.
inline constexpr double fit_nodata = -9999.0;

class routstatistic : public zonalstatistic {
 public:
  // As zonalstatistic, plus reference_values [1..nzones], shown in the third header
  // line and used as the area shares of the series (not owned).
  routstatistic(int* err, diagstream* diag, statfile_entry* registry, int registry_count,
                float** weight_grid, int nrows, int ncols, zone_record* zone_table,
                const float* reference_values, int nzones, int statcode, int precision,
                std::string& file_name, const char* output_dir, int output_list_count,
                const int* output_list);

  // Registers the simulated series in the first free entry k and the observed series
  // in k + 1. Result: 0 when off; k + 1 when the observed series is registered; -1 when
  // it is not (the observed values are then reachable only through observed_values).
  int WriteHeader(std::string_view description, std::string_view submodel_name,
                  statfile_entry* registry, int registry_count) override;
  void FreeMemory() override;
  // Appends the four fit blocks (R-square and variance ratio of the discharges and of
  // their logarithms) after the buffered rows. For shift 0 of the variance ratio of the
  // discharges, zone record j of the zone table is set to n = 1, sx = the value.
  virtual void WriteFitTable(const double* const* lin_table, const double* const* log_table);
  // Ends a step as EndStep does, without a total column. The last argument is not read.
  virtual void EndStepRouting(long year, long month, long day, long hour, int unused = 1);
  // As zonalstatistic's, the observed series dated with the row.
  bool EndUnfinishedRow() override;

  const float* reference_values = nullptr;  // [1..nzones], not owned
  long observed_year = 0, observed_month = 0, observed_day = 0, observed_hour = 0;
  long observed_value_count = 0;
  std::vector<double> observed_values;  // observed discharge per column [1..]
  std::vector<double> observed_coupling_sums;
  std::vector<double> observed_area_shares;
  std::string observed_series_name;  // "observed Runoff"
  std::vector<std::int64_t> observed_zone_codes;

 private:
  void NoteObservedDate();
  void WriteFitBlock(const char* label, const char* zero_label, const double* const* table,
                     bool variance_ratio, bool store_in_zones);

  statfile_entry* observed_entry = nullptr;
};
