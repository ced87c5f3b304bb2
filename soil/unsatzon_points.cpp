// Control-point files of the soil model: one cell's column, written per sub-step into six
// text files through row buffers that are appended when full, flushed and at the end.
#include <algorithm>
#include <cstdio>
#include <string>

#include "framework/first_failure.h"
#include "framework/output_files.h"
#include "framework/signals.h"
#include "framework/textio.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_setup.h"

namespace {

constexpr long buffer_bytes = 262143;  // of one control-point buffer
constexpr long row_date_bytes = 32;
constexpr long value_bytes = 4;
constexpr long otherdata_capacity = 2621;  // rows
constexpr int otherdata_values = 16;

constexpr char disk_hint[] = " (single point) \n-> check disk space or user rights";

}  // namespace

// Files of a new run hold only their header lines.
void unsatzonmodellklasse::CreateControlPointFiles() {
  // Only the region that holds the cell creates and writes the files; a control row of 0 or less
  // turns them off.
  control_point_here = control_row > 0 && InRegion(control_row, control_col);
  if (!control_point_here) return;
  const int L = soil_layers;
  // A row is counted as L + 1 values plus its date. With 20 layers that is 21 * 4 + 32 = 116
  // bytes, hence 2259 rows. At least one row is kept, since adding a row needs a place for it even
  // after the buffer was emptied.
  const long layer_capacity = std::max(1L, buffer_bytes / ((L + 1) * value_bytes + row_date_bytes));

  struct file_spec {
    int file;
    const char* head;  // after the date columns, printf with row and column
    int first, last;   // value indices of a row
    const char* what;  // of the failure message
  };
  const file_spec specs[] = {
      {point_file::hhyd, "hhyd[%d][%d]", 1, L, "hydraulic head"},
      {point_file::otherdata,
       "otherdata[%d][%d]QD\tQI\tDELTAGW/QB\tQINF\tGWIN\tGWEX\tGWN\tUPRISE\tPERCOL\tMACR\tQDRAIN\t"
       "ACT_POND\tINFEX\tGWST\tGWLEVEL\tROOT\n",
       1, otherdata_values, "other detail data"},
      {point_file::theta, "theta[%d][%d]", 1, L, "soil theta"},
      {point_file::qbottom, "q_bottom[%d][%d]", 1, L, "flux at the layer bottoms"},
      {point_file::etr, "etr[%d][%d](etr[0] is evaporation from first layer)", 0, L,
       "transpiration/evaporation per layer"},
      {point_file::interflow, "interflow_per_layer[%d][%d]", 1, L, "interflow"},
  };
  for (const file_spec& f : specs) {
    point_buffer& b = points[f.file];
    b.file = point_files[f.file];
    b.first = f.first;
    b.last = f.last;
    b.capacity = f.file == point_file::otherdata ? otherdata_capacity : layer_capacity;
    b.count = 0;
    // One place more than the last index, so that a value's index is also its place in the row;
    // where first is 1, place 0 stays unused.
    const std::size_t width = static_cast<std::size_t>(b.last) + 1;
    AssignPopulated(b.values, static_cast<std::size_t>(b.capacity) * width, 0.f);
    AssignPopulated(b.rows, static_cast<std::size_t>(b.capacity), dated_row{});
    // Each row points into the shared value array, so that array must not be resized afterwards
    // without setting these pointers again.
    for (long i = 0; i < b.capacity; ++i) b.rows[i].values = b.values.data() + i * width;

    ClaimOutputFile(diag, b.file,
                    "the control-point file \"" + std::string(f.what) + "\" of " + name);
    std::string reason;
    // Opening with "wt" empties a file left by an earlier run; the later writes append below the
    // header made here.
    FILE* out = textio::OpenOutput(b.file, "wt", reason);
    if (!out)
      Fatal(
          textio::WithReason(
              std::string("error opening file for ") + f.what + disk_hint + "\n" + b.file, reason),
          soil_err::control_point_file);
    std::fputs("YY\tMM\tDD\tHH\t", out);
    std::fprintf(out, f.head, control_row, control_col);
    // The head of otherdata already names its columns and ends the line; the other files get one
    // column per layer index.
    if (f.file != point_file::otherdata) {
      for (int l = b.first; l <= b.last; ++l) std::fprintf(out, "[%d]\t", l);
      std::fputs("\n", out);
    }
    if (!textio::CloseWritten(out))
      Fatal("error writing " + b.file + " (disk full or no permission?)", err::grid_write);
  }
}

float* unsatzonmodellklasse::AddControlPointRow(int file) {
  return AddControlPointRow(points[file]);
}

// Hands out the value array of the next row, dated with the current step, for the caller to fill
// from first to last. Values aren't cleared when a buffer is reused, so one left unset repeats
// what an older row held there.
float* unsatzonmodellklasse::AddControlPointRow(point_buffer& b) {
  // Emptying a full buffer before the row is taken keeps the index below the capacity.
  if (b.count >= b.capacity) WriteControlPointBuffer(b);
  dated_row& row = b.rows[b.count++];
  row.year = step_year;
  row.month = step_month;
  row.day = step_day;
  row.hour = step_hour;
  return row.values;
}

void unsatzonmodellklasse::WriteControlPointBuffer(point_buffer& b) {
  if (b.count == 0) return;
  // Interrupts are held off while rows are appended, so every way out below has to arm them again,
  // also ahead of Fatal.
  IgnoreSigint();
  *diag << "write " << b.file << "[end-entry]";
  std::string reason;
  FILE* out = textio::OpenOutput(b.file, "a+", reason);
  if (!out) {
    b.count = 0;  // not tried again when the run is released
    ArmSigint();
    Fatal(textio::WithReason("\nerror opening file " + b.file, reason),
          soil_err::control_point_file);
  }
  for (long i = 0; i < b.count; ++i) {
    const dated_row& row = b.rows[i];
    std::fprintf(out, "%ld\t%ld\t%ld\t%ld", row.year, row.month, row.day, row.hour);
    for (int v = b.first; v <= b.last; ++v)
      std::fprintf(out, "\t%g", static_cast<double>(row.values[v]));
    std::fputs("\n", out);
  }
  // Buffered output may fail as late as the close, so its result decides whether the rows count as
  // written.
  if (!textio::CloseWritten(out)) {
    b.count = 0;  // not tried again when the run is released
    ArmSigint();
    Fatal("error writing " + b.file + " (disk full or no permission?)", err::grid_write);
  }
  *diag << "(" << b.count * (soil_layers * value_bytes + row_date_bytes) << " of " << buffer_bytes
        << " buffer-bytes)"
        << "[end-entry]";
  // The rows are given up only here, after a good close; their memory is then filled from the
  // start again.
  b.count = 0;
  ArmSigint();
}

// Writes only buffers without room for another row, which spares the next added row from having to
// do it.
void unsatzonmodellklasse::WriteFullControlPointBuffers() {
  if (!control_point_here) return;
  for (point_buffer& b : points)
    if (b.count >= b.capacity) WriteControlPointBuffer(b);
}

void unsatzonmodellklasse::WriteControlPointBuffers() {
  if (!control_point_here) return;
  // One file that cannot be written keeps the others' rows from none of them.
  first_failure failure;
  // Each buffer gets its own attempt, and the failure is raised only after the last one.
  for (point_buffer& b : points) failure.Attempt([&] { WriteControlPointBuffer(b); });
  failure.Rethrow();
}

void unsatzonmodellklasse::FlushBuffers() {
  if (flow_control == 0) return;
  first_failure failure;
  // The call raises its failure after trying all its own files; catching it here lets the tracer
  // rows and the statistics still be written.
  failure.Attempt([&] { WriteControlPointBuffers(); });
  // Tracer buffers lie outside the points array, so they need this loop of their own; it starts at
  // 1, as tracers are numbered from 1.
  if (control_point_here)
    for (std::size_t i = 1; i < tracer_state.size(); ++i)
      failure.Attempt([&] { WriteControlPointBuffer(tracer_state[i].point); });
  for (soil_statistic* s : Statistics())
    if (s->stat) failure.Attempt([&] { s->stat->Flush(); });
  for (int i = 1; i < static_cast<int>(tracers.size()); ++i)
    if (tracers[i].statistics) failure.Attempt([&] { tracers[i].statistics->Flush(); });
  // Raised last, when everything that could be written has been. Calling this method again is
  // harmless for the point files, as an empty buffer returns at once.
  failure.Rethrow();
}
