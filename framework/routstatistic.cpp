/*
 * Writes the routed discharge per subbasin as rows of a statistics file and sets a parallel
 * observed series beside it in the registry. WriteHeader registers both series and writes three
 * header lines; after that, each EndStepRouting turns the zone accumulators into column values and
 * stores a row once enough steps have gathered. WriteFitTable later appends the fit blocks,
 * computed from sums per zone and time shift that the caller has collected. The registered
 * observed entry points into this object's vectors, so these must keep their storage until
 * FreeMemory releases the entry.
 */
#include "framework/routstatistic.h"

#include "framework/signals.h"

namespace {

constexpr int min_fit_pairs = 3;  // fewer pairs give no variance estimate worth printing

// Sample variance of the observations, 0 with fewer than three of them.
double ObservedVariance(const double* s) {
  const double no = s[fit_sum::observed_n];
  if (no < min_fit_pairs) return 0;
  // Sum of squares about the mean, from running sums: observations 1, 2, 3 give (14 - 6 * 6 / 3) /
  // 2 = 1.
  return (s[fit_sum::observed_sq] - s[fit_sum::observed] * s[fit_sum::observed] / no) / (no - 1);
}

// R-square (Nash-Sutcliffe form) or, with variance_ratio, one minus the ratio of the
// variance of the differences to the variance of the observations.
double FitValue(const double* s, bool variance_ratio) {
  const double np = s[fit_sum::pairs];
  const double vo = ObservedVariance(s);
  // Written as !(vo > 0) so that a NaN variance yields fit_nodata too, not just a zero one.
  if (np < min_fit_pairs || !(vo > 0)) return fit_nodata;
  // The variance ratio ignores a constant offset, R-square punishes it. Three differences of 1
  // with vo = 1 give (3 - 9 / 3) / 2 = 0, a fit of 1, against 3 / 2 = 1.5, a fit of -0.5.
  const double e = variance_ratio
                       ? (s[fit_sum::diff_sq] - s[fit_sum::diff] * s[fit_sum::diff] / np) / (np - 1)
                       : s[fit_sum::diff_sq] / (np - 1);
  return 1 - e / vo;
}

}  // namespace

routstatistic::routstatistic(int* err, diagstream* diag_stream, statfile_entry* registry,
                             int registry_count, float** weights, int weight_rows, int weight_cols,
                             zone_record* zone_table, const float* references, int zone_count,
                             int statcode, int decimals, std::string& name, const char* out_dir,
                             int output_list_count, const int* list)
    : zonalstatistic(err, diag_stream, registry, registry_count, weights, weight_rows, weight_cols,
                     zone_table, zone_count, statcode, decimals, name, out_dir, output_list_count,
                     list),
      reference_values(references) {
  if (!IsOn() || ready != 1) return;
  try {
    // No total column: value_count - 1 is the number of subbasin columns, the same
    // rule by which readers of the registry take the columns of every series.
    value_count = ZoneColumns() + 1;
    // The observed arrays take the width of the simulated values, so one column index c is valid
    // in both series.
    const size_t width = values.size();
    observed_values.assign(width, 0.0);
    observed_coupling_sums.assign(width, 0.0);
    observed_area_shares.assign(width, 0.0);
    observed_zone_codes.assign(width, 0);
    observed_value_count = value_count;
    observed_series_name = "observed Runoff";
  } catch (...) {
    // A failed allocation is reported through ready and err; no exception leaves the constructor.
    ready = 0;
    *err = 1;
  }
}

int routstatistic::WriteHeader(std::string_view description, std::string_view submodel_name,
                               statfile_entry* registry, int registry_count) {
  if (!IsOn()) return 0;
  ClaimFile(description, submodel_name);
  ignored_sigint guard(DefaultSigint);
  Open("wt");

  int result = -1;
  const int k = RegisterSeries(Series(), registry, registry_count);
  if (k >= 0) {
    registered_entry = registry + k;
    // The observed series needs the entry directly after k, free and inside the registry. With
    // registry_count 10 and k = 9 there is none, and the result stays -1 although the simulated
    // series is registered.
    if (k + 1 <= registry_count - 1 && !registry[k + 1].InUse() && !observed_values.empty()) {
      statfile_entry observed;
      observed.year = observed_year;
      observed.month = observed_month;
      observed.day = observed_day;
      observed.hour = observed_hour;
      observed.value_count = observed_value_count;
      // The entry receives raw pointers, so the loops below can still fill the arrays after
      // registration, but resizing a vector from here on would leave the entry dangling.
      observed.values = observed_values.data();
      observed.coupling_sums = observed_coupling_sums.data();
      observed.area_shares = observed_area_shares.data();
      observed.series_name = &observed_series_name;
      observed.zone_codes = observed_zone_codes.data();
      registry[k + 1] = observed;
      observed_entry = registry + k + 1;
      result = k + 1;
    }
  }

  const int columns = ZoneColumns();
  std::fputs("YY\tMM\tDD\tHH", file);
  for (int c = 1; c <= columns; ++c) {
    const zone_record& z = zones[ZoneOfColumn(c)];
    std::fprintf(file, "\t\"%.0lf\"", z.zonenwert);
    values[c] = 0;
    observed_values[c] = 0;
    zone_codes[c] = observed_zone_codes[c] = static_cast<std::int64_t>(z.zonenwert);
  }
  std::fputc('\n', file);

  series_name.assign(description);
  series_name += "_submodel:";
  series_name += submodel_name;
  std::fprintf(file, "%s\n", series_name.c_str());

  std::fputs("--\t--\t--\t--", file);
  for (int c = 1; c <= columns; ++c) {
    const double reference = reference_values[ZoneOfColumn(c)];
    std::fprintf(file, "\t%.7lf", reference);
    area_shares[c] = observed_area_shares[c] = reference;
  }
  std::fputc('\n', file);
  Close();
  return result;
}

// Expects the routing model's additions for this step to be in the zone records already. Sums
// carried from earlier steps of the row are added before the columns are formed.
void routstatistic::EndStepRouting(long y, long m, long d, long h, int /*unused*/) {
  if (!IsOn()) return;
  if (steps_per_row > 1) AddCarried(1);
  NoteStep(y, m, d, h);
  const bool completes = step_count == steps_per_row;
  if (FormsColumns(completes)) {
    const int columns = ZoneColumns();
    for (int c = 1; c <= columns; ++c) {
      const zone_record& z = zones[ZoneOfColumn(c)];
      // The n terms cancel, leaving sx / RelCellSum: sx = 12 with n = RelCellSum = 3 gives 4. A
      // zone that received nothing has n = 0 and gets 0 instead of a division by zero.
      KeepColumn(z.n > 0 ? (z.sx / z.n) * (z.n / z.RelCellSum) : 0.0);
    }
  }
  // A row still short of steps_per_row stores nothing; its sums are saved for the next step to
  // pick up.
  if (!completes) {
    if (steps_per_row > 1) SaveCarried();
    ++open_steps;
    return;
  }
  NoteObservedDate();
  StoreRow(y, m, d, h);
}

bool routstatistic::EndUnfinishedRow() {
  // When the base class reports no unfinished row, the observed date stays as it was.
  if (!zonalstatistic::EndUnfinishedRow()) return false;
  NoteObservedDate();
  return true;
}

void routstatistic::NoteObservedDate() {
  observed_year = last_step[0];
  observed_month = last_step[1];
  observed_day = last_step[2];
  observed_hour = last_step[3];
}

void routstatistic::WriteFitBlock(const char* label, const char* zero_label,
                                  const double* const* table, bool variance_ratio,
                                  bool store_in_zones) {
  const int columns = ZoneColumns();
  for (int i = 0; i < fit_shift_count; ++i) {
    const double* shift = table[i];
    // Index 0 is labelled -10 and index 20 is labelled 10; the unshifted row stands out by its own
    // label.
    if (i == fit_zero_shift)
      std::fprintf(file, "%s\t%d", zero_label, 0);
    else
      std::fprintf(file, "%s\t%d", label, i - fit_zero_shift);
    for (int c = 1; c <= columns; ++c) {
      // Sums are found by zone number, not by output column: a column showing zone 3 reads
      // elements 18 to 23.
      const double* sums = shift + fit_sum::per_zone * ZoneOfColumn(c);
      std::fprintf(file, "\t%.*lf", precision - 1, FitValue(sums, variance_ratio));
    }
    std::fputc('\n', file);
    // Covers all zones, including those without an output column, and overwrites their
    // accumulators, so discharge sums still needed must be used before this. A zone without a
    // computable fit receives fit_nodata in sx.
    if (store_in_zones && i == fit_zero_shift) {
      for (int j = 1; j <= nzones; ++j) {
        zones[j].n = 1;
        zones[j].sx = FitValue(shift + fit_sum::per_zone * j, variance_ratio);
      }
    }
  }
}

void routstatistic::WriteFitTable(const double* const* lin_table, const double* const* log_table) {
  if (!IsOn() || write_failed) return;
  // Buffered rows have to reach the file first, since the tables are appended at its end.
  Flush();
  ignored_sigint guard(DefaultSigint);
  Open("a+");
  const char* rule = "----------------------\n";
  std::fputs(rule, file);
  WriteFitBlock("lin. R-square", "LIN. R-SQUARE", lin_table, false, false);
  std::fputs(rule, file);
  WriteFitBlock("log. R-square", "LOG. R-SQUARE", log_table, false, false);
  std::fputs(rule, file);
  // The one block that stores into the zone records; storing from a second block would replace
  // these values.
  WriteFitBlock("coeff.var.lin", "COEFF.VAR.LIN", lin_table, true, true);
  std::fputs(rule, file);
  WriteFitBlock("coeff.var.log", "COEFF.VAR.LOG", log_table, true, false);
  std::fputs(rule, file);
  Close();
}

void routstatistic::FreeMemory() {
  if (IsOn()) {
    // Comes before the vectors are emptied, while the data pointer passed here is still the one
    // put into the registry.
    ReleaseEntry(observed_entry, observed_values.data());
    observed_values = {};
    observed_coupling_sums = {};
    observed_area_shares = {};
    observed_zone_codes = {};
    observed_series_name = {};
  }
  zonalstatistic::FreeMemory();
}
