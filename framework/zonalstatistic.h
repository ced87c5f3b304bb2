// Zone statistics files: one quantity that a sub-model computes per cell becomes a
// time series per zone (subbasin), one text row per output interval, with one column
// per zone (or per listed zone, or none) and the area-weighted total last.
//
// Use per step: BeginStep(), one Add() per cell, EndStep(date). Add is serial unless
// UseRowSums() was called: then cells of grid rows 1..nrows go into sums of their own row,
// which may be added from a parallel loop over rows, one thread per row, and which EndStep
// (or SumRows) adds in row order. Rows are buffered and appended to the file when the buffer
// is full, on Flush() and on FreeMemory(). At the end of a run stopped from outside
// (stopped_run_rows) the interval under way ends with a row of the steps it completed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "framework/diagstream.h"
#include "framework/modelobject.h"
#include "framework/output_files.h"
#include "framework/row_sums.h"

// One dated row of a statistics buffer or of a table reader's window. The values are
// not owned by the row: each buffer keeps them in one block.
struct dated_row {
  long year = 0, month = 0, day = 0, hour = 0;
  float* values = nullptr;
};

// One series of the run's statistics registry. The pointers point into the arrays of
// the statistics object that registered it; the registry owns nothing. Free while
// `values` is null.
struct statfile_entry {
  long year = 0, month = 0, day = 0, hour = 0;  // 0: the object never updates its copy
  long value_count = 0;                         // positions 1..value_count-1 carry data
  double* values = nullptr;                     // latest value per column [1..]
  double* coupling_sums = nullptr;              // sums kept by the external coupling
  double* area_shares = nullptr;                // area share per column [-]
  const std::string* series_name = nullptr;     // "<description>_submodel:<sub-model>"
  std::int64_t* zone_codes = nullptr;           // zone code per column, 0 at the total

  bool InUse() const { return values != nullptr; }
};

// The run's statistics registry: statfile_registry_entries zeroed entries, of which the
// first statfile_registry_count may be taken. Constructors and WriteHeader receive
// `registry.data()` and `statfile_registry_count`.
inline constexpr int statfile_registry_count = 100;
inline constexpr int statfile_registry_entries = statfile_registry_count + 1;
using statfile_registry = std::vector<statfile_entry>;

// Bytes of row buffer a statistics object may hold before it writes.
inline constexpr long statfile_buffer_bytes = 262143;

// While one lives, a statistics object that is flushed or freed first ends the interval
// under way with a row of the steps it completed (EndUnfinishedRow). The application holds
// one over the end of a run stopped from outside (SIGTERM, Ctrl-C), whose last steps would
// otherwise reach no row; a run that reaches its end date holds none and writes whole
// intervals only. Not for threads: statistics are written from the thread of control.
class stopped_run_rows {
 public:
  stopped_run_rows() : before(active) { active = true; }
  ~stopped_run_rows() { active = before; }
  stopped_run_rows(const stopped_run_rows&) = delete;
  stopped_run_rows& operator=(const stopped_run_rows&) = delete;
  static bool Active() { return active; }

 private:
  bool before;
  static inline bool active = false;
};

// Statcode modes: statcode = mode * 1000 + steps per row.
namespace stat_mode {
inline constexpr int off = -1;
inline constexpr int total_mean = 1, zones_mean = 2, total_sum = 3, zones_sum = 4, listed_mean = 5,
                     listed_sum = 6;
}  // namespace stat_mode

class zonalstatistic {
 public:
  // err: set to 0, or 1 when construction fails (never throws).
  // registry, registry_count: not used here (WriteHeader registers).
  // weight_grid: cell weights [1..nrows][1..ncols] ("RelCellArea") or null; not owned.
  // zone_table: records 0..nzones; the caller sets zonenwert and rel, the object uses
  //   n, sx and RelCellSum as its accumulators; not owned.
  // statcode: mode * 1000 + steps per row; 1000 or less switches the object off.
  // precision: decimals in the rows; 99 or more writes six significant digits.
  // file_name: prefixed in place with output_dir unless it begins with '/' or '~'.
  // output_list: element 0 the count, zone codes from element 1 (ascending); not owned.
  zonalstatistic(int* err, diagstream* diag, statfile_entry* registry, int registry_count,
                 float** weight_grid, int nrows, int ncols, zone_record* zone_table, int nzones,
                 int statcode, int precision, std::string& file_name, const char* output_dir,
                 int output_list_count, const int* output_list);
  virtual ~zonalstatistic() = default;
  zonalstatistic(const zonalstatistic&) = delete;
  zonalstatistic& operator=(const zonalstatistic&) = delete;

  // Opens file_name with an fopen mode; failure throws err::statfile_open.
  virtual void Open(const char* fopen_mode);
  // Closes the file; a failed write or close throws err::grid_write after its message.
  virtual void Close();
  // Appends the buffered rows to the file and empties the buffer.
  virtual void Flush();

  // Adds one cell to zone `zone` (1..nzones). Not virtual: it runs once per cell and
  // step. An object that is off adds nothing, so that parallel callers share no sink.
  void Add(int row, int col, int zone, double value, double weight) {
    if (mode == stat_mode::off) return;
    const bool in_grid = row >= 1 && row <= nrows && col >= 1 && col <= ncols;
    const double c = CellWeight(row, col, in_grid);
    if (in_grid && !row_parts.Empty())
      AddCell(row_parts.At(row, zone), c, value, weight);
    else
      AddCell(zones[zone], c, value, weight);
  }
  // Add into the caller's sums instead of the zone table, for an owner that adds each
  // zone's cells on one thread in row order and stores the zone's sums itself. Not with
  // row sums; nothing while off.
  void AddTo(zone_sums& z, int row, int col, double value, double weight) const {
    if (mode == stat_mode::off) return;
    const bool in_grid = row >= 1 && row <= nrows && col >= 1 && col <= ncols;
    AddCell(z, CellWeight(row, col, in_grid), value, weight);
  }

  // Keeps the sums of grid rows 1..nrows apart until SumRows (see above). Allocates once;
  // nothing while the object is off.
  void UseRowSums();
  bool UsesRowSums() const { return !row_parts.Empty(); }
  // The sums of zone `zone` in grid row `row`, for owners that add their own way; only
  // while UsesRowSums().
  zone_sums& RowZone(int row, int zone) { return row_parts.At(row, zone); }
  // Adds the rows' sums to the zone table in row order and zeroes them.
  void SumRows();

  virtual void BeginStep();
  // Ends a step dated with the arguments; completes a row every steps_per_row calls.
  // The last argument is not read (callers pass 1).
  virtual void EndStep(long year, long month, long day, long hour, int unused = 1);
  // Ends the interval under way early: a row of the steps it completed, dated with the last
  // of them and formed as a whole interval's row is (the mean over those steps, or their
  // sum), as if that step had completed it. Nothing when no step is pending or the rows are
  // steps (one or none per row). Result: whether a row was added.
  virtual bool EndUnfinishedRow();
  // Creates the file with its three header lines and registers the series in the
  // first free entry among registry[0..registry_count-1]. A file that another output of
  // the run has created ends the run with err::control_file (see output_files.h).
  // Result: the entry's index; -1 when off or when no entry is free.
  virtual int WriteHeader(std::string_view description, std::string_view submodel_name,
                          statfile_entry* registry, int registry_count);
  // Writes pending rows, frees the buffers and frees the registry entry.
  virtual void FreeMemory();

  bool IsOn() const { return mode != stat_mode::off; }
  // For a rate (a discharge in m3/s): a row is the mean of its steps also in the summing
  // modes, since a sum of rates is no flow. Amounts keep the mode's choice.
  void AverageSteps() { steps_averaged = true; }

  int ready = 0;  // 1 after a complete construction (also when off)
  diagstream* diag = nullptr;
  zone_record* zones = nullptr;                 // the caller's table (the own sink when off)
  std::vector<dated_row> rows;                  // rows 1..capacity
  long year = 0, month = 0, day = 0, hour = 0;  // date of the last row begun
  long value_count = 0;                         // columns + 1
  std::vector<double> values;                   // latest value per column [1..], total last
  std::vector<double> coupling_sums;            // for the external coupling
  std::vector<double> area_shares;              // rel per column, 1.0 at the total [-]
  std::string series_name;                      // "<description>_submodel:<sub-model>"
  std::vector<std::int64_t> zone_codes;         // code per column, 0 at the total
  long capacity = 0;                            // rows the buffer holds
  long row_count = 0;                           // rows held
  bool write_failed = false;                    // reported once; nothing more is tried
  long column_count = 0;                        // values of the current or last row
  float** weight_grid = nullptr;                // not owned
  int nrows = 0, ncols = 0;                     // size of the weight grid
  float weight_nodata = -9999.0f;
  int nzones = 0;
  int precision = 0;
  int mode = stat_mode::off;
  int steps_per_row = 0;
  int list_count = 0;                // listed zone columns
  const int* output_list = nullptr;  // not owned
  std::string file_name;             // with the output directory
  const char* output_dir = nullptr;  // not owned
  FILE* file = nullptr;              // open only inside WriteHeader, Flush and fit tables
  double zone_mean = 0;              // last zone mean computed
  int step_count = 0;                // steps since the last completed row
  int open_steps = 0;                // steps ended since the last completed row
  long last_step[4] = {0, 0, 0, 0};  // year, month, day, hour of the last step ended
  std::vector<double> saved_n, saved_sx, saved_relcellsum;  // carried within a row
  std::vector<int> list_index;   // zone index of each listed code [1..list_count]
  std::vector<double> open_row;  // columns formed by the last step [1..open_columns]
  long open_columns = 0;
  bool steps_averaged = false;  // rows are step means whatever the mode (AverageSteps)
  // Set before WriteHeader for a file whose name the owner made from another name: the
  // claim names it so instead of by its description.
  derived_name derived;

 protected:
  // Zone columns of the file: all zones, the listed zones or none.
  int ZoneColumns() const;
  // Zone index of zone column k (1..ZoneColumns()).
  int ZoneOfColumn(int k) const { return IsListed() ? list_index[k] : k; }
  bool IsListed() const { return mode == stat_mode::listed_mean || mode == stat_mode::listed_sum; }
  bool AllZones() const { return mode == stat_mode::zones_mean || mode == stat_mode::zones_sum; }
  // Averaging modes (and rates) carry n, sx and RelCellSum from step to step; summing
  // modes sx only.
  bool Averages() const {
    return steps_averaged || mode == stat_mode::total_mean || mode == stat_mode::zones_mean ||
           mode == stat_mode::listed_mean;
  }
  // Adds the carried accumulators of records first..nzones to the zone table.
  void AddCarried(int first);
  void SaveCarried();
  void ZeroCarried();
  // Starts a row dated with the arguments.
  void BeginRow(long year, long month, long day, long hour);
  // Stores a value at the next column of the current row.
  void PutColumn(double value);
  // Ends a completed row: carried sums zeroed, step count reset, flush when full.
  void EndRow();
  // Whether a step forms its row's columns: when it completes the row, and with several
  // steps per row also when it does not, for an interval that may have to end early.
  bool FormsColumns(bool completes) const { return completes || steps_per_row > 1; }
  // The columns formed by the last step ended (open_columns of them); the next row's
  // values while the interval is under way.
  void KeepColumn(double value) { open_row[++open_columns] = value; }
  // Notes a step's date; starts forming its columns.
  void NoteStep(long year, long month, long day, long hour);
  // The row of the columns formed, dated as given; then as EndRow.
  void StoreRow(long year, long month, long day, long hour);
  // Writes "%2ld\t%2ld\t%2ld\t%2ld" and the values of one row.
  void WriteRow(const dated_row& row) const;
  // Registers a series in the first free entry; -1 when none is free.
  static int RegisterSeries(const statfile_entry& series, statfile_entry* registry,
                            int registry_count);
  // Frees the registry entry of a series when it still points at it.
  static void ReleaseEntry(statfile_entry*& entry, const double* owner_values);
  statfile_entry Series();
  // Claims the file for the run before it is created: the output is named by its
  // description and sub-model, or as `derived` says.
  void ClaimFile(std::string_view description, std::string_view submodel_name) const;

  statfile_entry* registered_entry = nullptr;  // where WriteHeader put the series

 private:
  std::vector<float> row_store;       // the rows' values, one block
  std::vector<zone_record> off_sink;  // the zone table while off
  row_sums<zone_sums> row_parts;      // rows 1..nrows, zones 0..nzones, when used

  // The weight grid's value of a cell, 1 outside the grid or at nodata.
  double CellWeight(int row, int col, bool in_grid) const {
    if (weight_grid != nullptr && in_grid) {
      const float cell = weight_grid[row][col];
      if (cell > weight_nodata) return cell;
    }
    return 1.0;
  }
  template <class Z>
  static void AddCell(Z& z, double c, double value, double weight) {
    z.n += weight;
    z.RelCellSum += c * weight;
    z.sx += c * value * weight;
  }
};
