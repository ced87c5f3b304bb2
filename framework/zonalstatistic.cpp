/*
 * Turns weighted cell values into zone means and an area-weighted total per output interval, and
 * appends them as text rows to a file. Each step clears the zone table, takes the cells'
 * contributions, then folds in the row sums and what earlier steps of the interval carried. The
 * resulting columns wait in open_row until the interval completes; then they go to the row buffer
 * and to the arrays the registry entry points at. A full buffer is appended to the file, so
 * WriteHeader, which truncates the file, has to run before the first flush.
 */
#include "framework/zonalstatistic.h"

#include <algorithm>
#include <new>

#include "framework/first_failure.h"
#include "framework/output_files.h"
#include "framework/signals.h"
#include "framework/textio.h"

namespace {

constexpr int steps_per_mode = 1000;
constexpr long total_only_capacity = 6553;  // rows of a buffer without zone columns
constexpr long row_date_bytes = 32;         // four longs of the row date [bytes]
constexpr long row_value_bytes = 4;         // one float value [bytes]
constexpr int general_format_precision = 99;
constexpr long parallel_sum_parts = 16384;     // fewer row sums are added on one thread
constexpr std::size_t shown_description = 60;  // characters of a description in a message

// Sums of zone records 0..nzones back to nothing for the next step.
void ClearZoneSums(zone_record* zones, int nzones) {
  // The bound is inclusive: the table holds nzones + 1 records. zonenwert and rel belong to the
  // caller and stay as they are.
  for (int i = 0; i <= nzones; ++i) {
    zones[i].n = 0;
    zones[i].sx = 0;
    zones[i].RelCellSum = 0;
  }
}

}  // namespace

zonalstatistic::zonalstatistic(int* err, diagstream* diag_stream, statfile_entry* /*registry*/,
                               int /*registry_count*/, float** weights, int weight_rows,
                               int weight_cols, zone_record* zone_table, int zone_count,
                               int statcode, int decimals, std::string& name, const char* out_dir,
                               int output_list_count, const int* list)
    : diag(diag_stream) {
  *err = 0;
  if (statcode <= steps_per_mode) {
    mode = stat_mode::off;
    // While off, zones points at a table of the object's own, so whatever goes through it leaves
    // the caller's records alone. A statcode of exactly 1000 ends here too.
    off_sink.assign(static_cast<size_t>(std::max(zone_count, 0)) + 1, zone_record{});
    zones = off_sink.data();
    ready = 1;
    return;
  }
  try {
    weight_grid = weights;
    nrows = weight_rows;
    ncols = weight_cols;
    mode = statcode / steps_per_mode;
    // Modes above 6 write the total only and sum, as mode 3 does, in every respect.
    if (mode > stat_mode::listed_sum) mode = stat_mode::total_sum;
    // 2024 gives mode 2 with 24 steps per row. 2000 gives 0 steps: BeginStep has already raised
    // step_count to at least 1 when EndStep compares, so no row ever completes.
    steps_per_row = statcode % steps_per_mode;
    nzones = zone_count;
    zones = zone_table;
    precision = decimals;
    output_dir = out_dir;
    list_count = std::min(nzones, std::max(output_list_count, 0));
    output_list = list;
    ResolvePath(output_dir, name);
    file_name = name;

    // Only a file that lists subbasins needs the listed codes: the soil model and the models
    // on its subbasins number them by "zonegrid_soilmodel", whose codes may be others.
    if (list_count > 0 && IsListed()) {
      list_index.assign(static_cast<size_t>(list_count) + 1, 0);
      for (int j = 1; j <= list_count; ++j) {
        const int code = output_list[j];
        int found = 0;
        // The search for the j-th code starts at zone j, which relies on list and zone table both
        // ascending without duplicates. With list 3, 7 and zones 3, 5, 7 the second search starts
        // at zone 2 and finds 3. A match below index j is not seen and ends as the error.
        for (int i = j; i <= nzones && found == 0; ++i)
          if (static_cast<int>(zones[i].zonenwert) == code) found = i;
        if (found == 0) {
          *diag << "\n\n ------ error ------\n\n there is a code in the output list which no "
                   "zone exists for ("
                << code << ")"
                << "[end-entry]";
          *err = 1;
          return;
        }
        list_index[j] = found;
      }
    }

    const int columns = ZoneColumns();
    const long width = columns + 2;  // index 0 unused, the total last
    // With 3 zone columns a row counts 4 * 4 + 32 = 48 bytes, so 262143 / 48 gives 5461 rows. The
    // lower bound of 1 keeps a table usable whose single row is larger than the whole buffer size.
    if (mode == stat_mode::total_mean || mode == stat_mode::total_sum)
      capacity = total_only_capacity;
    else
      capacity =
          std::max(1L, statfile_buffer_bytes / (row_value_bytes * (columns + 1) + row_date_bytes));
    AssignPopulated(row_store, static_cast<size_t>((capacity + 1) * width), 0.0f);
    AssignPopulated(rows, static_cast<size_t>(capacity) + 1, dated_row{});
    // Rows point into row_store at a stride of width, so resizing that block later would leave
    // every row dangling. Row 0 exists but is unused, because rows count from 1.
    for (long r = 0; r <= capacity; ++r) rows[r].values = row_store.data() + r * width;
    values.assign(width, 0.0);
    open_row.assign(width, 0.0);
    coupling_sums.assign(width, 0.0);
    area_shares.assign(width, 0.0);
    zone_codes.assign(width, 0);
    value_count = columns + 1;

    ClearZoneSums(zones, nzones);

    // With 0 or 1 step per row nothing is carried and these arrays stay empty; the calls that
    // index them therefore have to be guarded by steps_per_row > 1.
    if (steps_per_row >= 2) {
      try {
        saved_n.assign(static_cast<size_t>(nzones) + 1, 0.0);
        saved_sx.assign(static_cast<size_t>(nzones) + 1, 0.0);
        saved_relcellsum.assign(static_cast<size_t>(nzones) + 1, 0.0);
      } catch (const std::bad_alloc&) {
        *diag << "FATAL: no free memory in zonalstatistik::zonalstatistik "
              << "[end-entry]";
        *err = 1;
        return;
      }
    }
    ready = 1;
  } catch (...) {
    *err = 1;
  }
}

int zonalstatistic::ZoneColumns() const {
  if (AllZones()) return nzones;
  if (IsListed()) return list_count;
  return 0;
}

void zonalstatistic::Open(const char* fopen_mode) {
  std::string reason;
  file = textio::OpenOutput(file_name, fopen_mode, reason);
  if (file == nullptr) {
    const std::string entry =
        "FATAL: " + textio::WithReason("error opening \n" + file_name, reason);
    *diag << entry.c_str() << "[end-entry]";
    throw err::statfile_open;
  }
}

void zonalstatistic::Close() {
  FILE* f = file;
  // Cleared before the close is checked, so that a throw leaves no pointer to a closed file and a
  // second call does nothing.
  file = nullptr;
  if (f != nullptr && !textio::CloseWritten(f)) {
    *diag << "FATAL: error writing " << file_name << " (disk full or no permission?)"
          << "[end-entry]";
    throw err::grid_write;
  }
}

void zonalstatistic::WriteRow(const dated_row& row) const {
  std::fprintf(file, "%2ld\t%2ld\t%2ld\t%2ld", row.year, row.month, row.day, row.hour);
  // column_count is that of the row begun last and is applied to every buffered row, so all rows
  // in the buffer must have the same number of columns.
  for (long k = 1; k <= column_count; ++k) {
    const double v = row.values[k];
    if (precision < general_format_precision)
      std::fprintf(file, "\t%.*f", precision, v);
    else
      std::fprintf(file, "\t%.6g", v);
  }
  std::fputc('\n', file);
}

void zonalstatistic::Flush() {
  if (!IsOn() || write_failed) return;
  // This may fill the buffer and call Flush again through EndRow. The inner call finds open_steps
  // already 0, writes the rows and empties the buffer; the outer one then returns at the next
  // line.
  if (stopped_run_rows::Active()) EndUnfinishedRow();
  if (row_count == 0) return;
  ignored_sigint guard(ArmSigint);
  *diag << "write " << file_name;
  try {
    Open("a+");
    for (long r = 1; r <= row_count; ++r) WriteRow(rows[r]);
    // Closing inside the try makes a failure that shows only at the close count as a failed write.
    Close();
  } catch (int) {
    // Reported once: neither the release nor a later block tries the file again.
    write_failed = true;
    row_count = 0;
    column_count = 0;
    throw;
  }
  const long bytes = (row_value_bytes * column_count + row_date_bytes) * row_count;
  *diag << "(" << bytes << " of " << statfile_buffer_bytes << " buffer-bytes)"
        << "[end-entry]";
  row_count = 0;
  column_count = 0;
}

void zonalstatistic::BeginStep() {
  if (!IsOn()) return;
  ++step_count;
  ClearZoneSums(zones, nzones);
}

void zonalstatistic::UseRowSums() {
  if (IsOn() && row_parts.Empty()) row_parts.Resize(nrows, nzones + 1);
}

// The zones spread over the threads, each zone's rows added in row order: the same sums as
// adding row after row.
void zonalstatistic::SumRows() {
  const int rows = row_parts.Rows(), slots = row_parts.Slots();
  // 200 rows with 81 slots make 16200 parts and stay on one thread; 82 slots make 16400 and are
  // spread.
  const bool large = static_cast<long>(rows) * slots >= parallel_sum_parts;
#pragma omp parallel for schedule(static) if (large)
  for (int zone = 0; zone < slots; ++zone) {
    zone_record& z = zones[zone];
    for (int r = 1; r <= rows; ++r) {
      zone_sums& part = row_parts.At(r, zone);
      z.n += part.n;
      z.sx += part.sx;
      z.RelCellSum += part.RelCellSum;
      // Zeroed here because BeginStep clears only the zone table; otherwise this step's cells
      // would be added again in the next one.
      part = zone_sums{};
    }
  }
}

// Take two steps of one zone with sx 10 and 20 and RelCellSum 5 each, so step means 2 and 4.
// Averaging carries both sums: 30 / 10 = 3. Summing carries sx only and divides by the last step's
// RelCellSum: 30 / 5 = 6. That equals the sum of the step means as long as the zone's weights are
// the same in each step.
void zonalstatistic::AddCarried(int first) {
  const bool averages = Averages();
  for (int i = first; i <= nzones; ++i) {
    zones[i].sx += saved_sx[i];
    if (averages) {
      zones[i].n += saved_n[i];
      zones[i].RelCellSum += saved_relcellsum[i];
    }
  }
}

void zonalstatistic::SaveCarried() {
  for (int i = 0; i <= nzones; ++i) {
    saved_n[i] = zones[i].n;
    saved_sx[i] = zones[i].sx;
    saved_relcellsum[i] = zones[i].RelCellSum;
  }
}

void zonalstatistic::ZeroCarried() {
  std::fill(saved_n.begin(), saved_n.end(), 0.0);
  std::fill(saved_sx.begin(), saved_sx.end(), 0.0);
  std::fill(saved_relcellsum.begin(), saved_relcellsum.end(), 0.0);
}

void zonalstatistic::BeginRow(long y, long m, long d, long h) {
  column_count = 0;
  ++row_count;
  dated_row& row = rows[row_count];
  row.year = year = y;
  row.month = month = m;
  row.day = day = d;
  row.hour = hour = h;
}

// The buffer keeps a float for the file, while values keeps the full double for readers of the
// registry entry. Those readers see new numbers only when a row is stored, not at each step.
void zonalstatistic::PutColumn(double value) {
  ++column_count;
  rows[row_count].values[column_count] = static_cast<float>(value);
  values[column_count] = value;
}

void zonalstatistic::EndRow() {
  if (steps_per_row > 1) ZeroCarried();
  step_count = 0;
  // Must be reset before the flush below: Flush may call EndUnfinishedRow, which would otherwise
  // store the row just finished a second time.
  open_steps = 0;
  if (row_count >= capacity) Flush();
}

void zonalstatistic::NoteStep(long y, long m, long d, long h) {
  last_step[0] = y;
  last_step[1] = m;
  last_step[2] = d;
  last_step[3] = h;
  // KeepColumn appends, so each step has to restart at column 1 and overwrite the columns of the
  // step before.
  open_columns = 0;
}

void zonalstatistic::StoreRow(long y, long m, long d, long h) {
  BeginRow(y, m, d, h);
  for (long k = 1; k <= open_columns; ++k) PutColumn(open_row[k]);
  EndRow();
}

void zonalstatistic::EndStep(long y, long m, long d, long h, int /*unused*/) {
  if (!IsOn()) return;
  SumRows();
  if (steps_per_row > 1) AddCarried(0);
  NoteStep(y, m, d, h);
  const bool completes = step_count == steps_per_row;
  const bool forms = FormsColumns(completes);

  double total = 0;
  const bool all_zones = forms && AllZones();
  for (int i = 1; i <= nzones; ++i) {
    const zone_record& z = zones[i];
    // A zone whose weights add up to nothing gets mean 0 instead of a division by zero, and still
    // enters the total with its share.
    zone_mean = z.n > 0 ? z.sx / z.RelCellSum : 0.0;
    // Means 2 and 4 with shares 0.25 and 0.75 give a total of 3.5. The total covers all zones,
    // also when only listed ones get a column.
    total += zone_mean * z.rel;
    if (all_zones) KeepColumn(zone_mean);
  }
  if (forms && IsListed()) {
    for (int k = 1; k <= list_count; ++k) {
      const zone_record& z = zones[list_index[k]];
      KeepColumn(z.n > 0 ? z.sx / z.RelCellSum : 0.0);
    }
  }
  if (forms) KeepColumn(total);

  // Saving must come before StoreRow, whose EndRow zeroes the carried sums. In the reverse order
  // the finished interval would leak into the next one.
  if (steps_per_row > 1) SaveCarried();
  if (completes)
    StoreRow(y, m, d, h);
  else
    ++open_steps;
}

bool zonalstatistic::EndUnfinishedRow() {
  if (!IsOn() || open_steps == 0 || steps_per_row < 2) return false;
  // Nothing is recomputed: with several steps per row every EndStep has left its columns in
  // open_row. After 10 of 24 steps they already hold the mean or sum over those 10.
  StoreRow(last_step[0], last_step[1], last_step[2], last_step[3]);
  return true;
}

// The entry borrows the arrays' addresses, so none of them may be resized while it is registered.
// The date is a copy taken now.
statfile_entry zonalstatistic::Series() {
  statfile_entry e;
  e.year = year;
  e.month = month;
  e.day = day;
  e.hour = hour;
  e.value_count = value_count;
  e.values = values.data();
  e.coupling_sums = coupling_sums.data();
  e.area_shares = area_shares.data();
  e.series_name = &series_name;
  e.zone_codes = zone_codes.data();
  return e;
}

int zonalstatistic::RegisterSeries(const statfile_entry& series, statfile_entry* registry,
                                   int registry_count) {
  // A series without values is refused, since its entry would still look free and be handed out
  // again.
  if (registry == nullptr || series.values == nullptr) return -1;
  for (int k = 0; k < registry_count; ++k) {
    if (!registry[k].InUse()) {
      registry[k] = series;
      return k;
    }
  }
  return -1;
}

void zonalstatistic::ReleaseEntry(statfile_entry*& entry, const double* owner_values) {
  // The comparison leaves the entry alone when another series has taken it over in the meantime.
  if (entry != nullptr && entry->values == owner_values) *entry = statfile_entry{};
  entry = nullptr;
}

void zonalstatistic::ClaimFile(std::string_view description, std::string_view submodel_name) const {
  if (!derived.empty()) {
    ClaimDerivedFile(diag, file_name, derived);
    return;
  }
  // Descriptions end in blanks and underscores that pad the file's header line.
  std::string shown(description.substr(0, description.find_last_not_of(" _") + 1));
  // A longer description is cut to 57 characters plus three dots, 60 in all. One made only of
  // padding becomes empty, as npos + 1 wraps to 0.
  if (shown.size() > shown_description) shown = shown.substr(0, shown_description - 3) + "...";
  std::string what = "the statistics \"" + shown + "\"";
  if (!submodel_name.empty()) what += " of " + std::string(submodel_name);
  ClaimOutputFile(diag, file_name, what);
}

int zonalstatistic::WriteHeader(std::string_view description, std::string_view submodel_name,
                                statfile_entry* registry, int registry_count) {
  if (!IsOn()) return -1;
  // The claim comes before the open, because mode "wt" would already have emptied a file that
  // another output created.
  ClaimFile(description, submodel_name);
  ignored_sigint guard(DefaultSigint);
  Open("wt");
  const int index = RegisterSeries(Series(), registry, registry_count);
  if (index >= 0) registered_entry = registry + index;

  const int columns = ZoneColumns();
  std::fputs("YY\tMM\tDD\tHH", file);
  for (int k = 1; k <= columns; ++k) {
    const zone_record& z = zones[ZoneOfColumn(k)];
    std::fprintf(file, "\t\"%.0lf\"", z.zonenwert);
    values[k] = 0;
    coupling_sums[k] = 0;
    zone_codes[k] = static_cast<std::int64_t>(z.zonenwert);
  }
  std::fputs("\ttot_average\n", file);

  // Filled after registration, yet visible there, because the entry holds the address of the
  // string and not its text.
  series_name.assign(description);
  series_name += "_submodel:";
  series_name += submodel_name;
  std::fprintf(file, "%s\n", series_name.c_str());

  std::fputs("--\t--\t--\t--", file);
  for (int k = 1; k <= columns; ++k) {
    const double rel = zones[ZoneOfColumn(k)].rel;
    std::fprintf(file, "\t%.7lf", rel);
    area_shares[k] = rel;
  }
  std::fputs("\t1.0000\n", file);

  const int total_at = columns + 1;
  values[total_at] = 0;
  coupling_sums[total_at] = 0;
  zone_codes[total_at] = 0;
  area_shares[total_at] = 1.0;
  Close();
  return index;
}

void zonalstatistic::FreeMemory() {
  if (!IsOn()) return;
  // Rows that cannot be written still let the entry leave the registry, which must not
  // point into a file that is gone, and are not tried again.
  first_failure failure;
  if (ready == 1) failure.Attempt([this] { Flush(); });
  // Has to run while values still holds its array, whose address identifies the entry as this
  // object's own.
  ReleaseEntry(registered_entry, values.data());
  rows = {};
  row_store = {};
  values = {};
  open_row = {};
  open_steps = 0;
  coupling_sums = {};
  area_shares = {};
  zone_codes = {};
  series_name = {};
  list_index = {};
  saved_n = {};
  saved_sx = {};
  saved_relcellsum = {};
  row_parts.Release();
  row_count = 0;
  // Rethrown last, so that a failed write does not keep the entry registered or the buffers
  // filled.
  failure.Rethrow();
}
