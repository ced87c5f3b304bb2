// Base of every object configured by the control file: the control-file reading
// protocol, the shared state of a run (raster, zones, dates, tables, directories,
// grid registry), grid statistics, grid files and grid output by write code.
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "framework/memory_grids.h"
#include "framework/memory_handling.h"

// A zone (subbasin); statistics objects reuse the record for their accumulators. One
// record per cache line: loops that add up zones in parallel write neighbouring records
// from different threads.
struct alignas(64) zone_record {
  double n = 0;           // sum of cell weights [-]
  double sx = 0;          // number of cells [-]
  double zonenwert = 0;   // zone code
  double rel = 0;         // area share [-]; record 0: total area [km2]
  double RelCellSum = 0;  // sum of cell weights [-]
};

// First and last active column of a grid row; first 0 and last -1 for an empty row.
struct row_extent {
  int first = 0;
  int last = -1;
};

struct landuse_table_entry;
struct multilayer_landuse_entry;
struct soil_table_entry;

// Error codes of the framework, each named once.
namespace err {
inline constexpr int allocation = 1, usage = 2, control_file_close = 11, registry_full = 12,
                     statfile_open = 15, statfile_close = 16, control_file = 17, grid_write = 18,
                     grid_open = 21, grid_read = 22, grid_size = 23, grid_nodata = 24,
                     grid_hole = 25, stack_read = 26, stack_layers = 27, control_file_open = 28,
                     grid_missing = 33, modell_log = 61, time_interval = 63;
// Integer division fault in a computation: it cannot be resumed, the process ends at once.
inline constexpr int integer_fault = 8;
// A standard exception other than an allocation failure that reached the top level.
inline constexpr int unexpected_exception = 104;
}  // namespace err

// Expected highest layer of ReadStack that accepts every layer count.
inline constexpr int any_highest_layer = -1;

class modelobject : public memory_handling {
 public:
  modelobject(diagstream* diag, const std::string& control_file_path,
              unsigned char write_ascii_grids, const char* input_dir, const char* output_dir);
  ~modelobject() override;

  int output_list_count = 0;
  int* output_list = nullptr;  // element 0 holds the count
  float min_to_int_end = 0;    // [min] from the stamped hour to the end of the step
  float min_to_int_end_hours = 0;
  std::string control_file_path;  // the compiled control file
  FILE* control_file = nullptr;   // open while a constructor reads its section

  double grid_stat_weight = 0, grid_stat_min = 0, grid_stat_max = 0, grid_stat_sum = 0,
         grid_stat_sumsq = 0, grid_stat_nodata = 0;
  bool grid_stat_started = false;  // min and max hold the first counted value

  int ncols = 0, nrows = 0;
  float xllcorner = 0, yllcorner = 0, cellsize = 0, nodata_value = 0;
  float** rel_cell_area = nullptr;

  zone_record* zones = nullptr;
  int* zone_index = nullptr;
  row_extent* row_extents = nullptr;
  int nzones = 0;
  int max_zone_code = 0;

  long hour = 0, day = 0, month = 0, year = 0;
  long end_hour = 0, end_day = 0, end_month = 0, end_year = 0;
  long start_hour = 0, start_day = 0, start_month = 0, start_year = 0;
  long date_weights[4] = {8928, 744, 24, 1};
  long end_stamp = 0;
  // True in the run's last step (the step's date at or past the end date).
  bool RunEnds() const;

  multilayer_landuse_entry* multilayer_landuse_entries = nullptr;
  landuse_table_entry* landuse_entries = nullptr;
  soil_table_entry* soil_entries = nullptr;

  unsigned char write_ascii_grids = 0;
  const char* output_dir = nullptr;     // not owned
  const char* input_dir = nullptr;      // not owned
  memory_grid* memory_grids = nullptr;  // the run's registry, entries 0..1000

  float** mpi_regions = nullptr;
  float** mpi_helper = nullptr;
  int mpi_region = 0;
  int progress_interval = 0;

  float grid_header[12] = {};  // header of the last grid file read or written

  virtual void WriteStartLog(char** argv);
  virtual void SetEndDate(long year, long month, long day, long hour);
  virtual void SetProgressInterval(int hours) { progress_interval = hours; }
  virtual int GetProgressInterval() { return progress_interval; }
  virtual float GetMinToIntEndHours() { return min_to_int_end_hours; }

  // Grid registry.
  virtual int FindGrid(const std::string& identifier);
  virtual int RequireGrid(const std::string& identifier);
  // As RequireGrid; a missing grid's message ends with the hint (which part makes the grid).
  int RequireGrid(const std::string& identifier, const std::string& hint);
  // The glacier share grid: "GlacierizedCells" (a share a dynamic glacier changes) first,
  // else "ice_firn" (1 ice, 2 firn: whole glaciers), when ice_firn is set; null: neither.
  float** FindGlacierShare(bool& ice_firn);
  virtual int RequireOneOf3Grids(const std::string& id1, const std::string& id2,
                                 const std::string& id3);
  virtual int RequireOneOf4Grids(const std::string& id1, const std::string& id2,
                                 const std::string& id3, const std::string& id4);
  // First entry 1..999 without an identifier, or registry_size when none is free.
  int FreeGridIndex() const;

  // Control-file reading; each throws err::control_file after its message.
  // facts follow the message: what the reader found instead.
  [[noreturn]] virtual void ControlFileError(const std::string& label, const std::string& section,
                                             const std::string& facts = "");
  // reason: why the file could not be opened (textio::OpenOutput), said after the message.
  [[noreturn]] virtual void WriteError(const std::string& file_name, int code,
                                       const std::string& reason = "");
  [[noreturn]] virtual void ReadError(const std::string& file_name, int code);
  // Reads one value with a scanf format (one conversion); the rest of the line is a comment.
  virtual int ReadValue(FILE* file, const char* format, void* destination,
                        const std::string& label);
  // Convenience forms of ReadValue. A hint makes a failure add the word found in the value's
  // place and the hint (what the value is, what to write) to the message.
  int ReadInt(const std::string& label, const std::string& hint = "");
  long ReadLong(const std::string& label);
  float ReadFloat(const std::string& label);
  double ReadDouble(const std::string& label);
  std::string ReadWord(const std::string& label, const std::string& hint = "");
  // A count of items that follow in the control file, each taking at least
  // bytes_per_item bytes: a negative count, or one the rest of the file cannot hold, is
  // err::control_file with the label, before anything is allocated for the items.
  int ReadCount(const std::string& label, long bytes_per_item = 1);
  // The check of ReadCount for a count already read.
  void CheckCount(int count, const std::string& label, long bytes_per_item = 1);
  // Reads a file name and an int code on one line.
  virtual int ReadValuePair(FILE* file, std::string& word, int& code, const std::string& label);
  // 1 when the section head is found (file positioned after it), 0 when not and not fatal.
  virtual int FindSection(const std::string& section, int fatal);
  // The sections FindSection was asked for since the last Forget (runs go one at a time):
  // a section of the control file that no part of a run asks for is unknown to it.
  static std::set<std::string> SectionsAskedFor();
  static void ForgetSectionsAskedFor();
  // Where the control file ends and in which section, for a section not found in it: a
  // file cut off names its cut section, not the first one missing after it.
  std::string SectionMissingFacts(const std::string& section) const;
  // The text after the last value read on its line.
  const std::string& LineRest() const { return line_rest; }

  // Grid statistics of the grid writers.
  virtual void ResetGridStats(double nodata);
  virtual void AddGridStat(double value, float weight);
  // AddGridStat of values[first..last] as floats, with weights[c] (all 1 without weights).
  void AddGridStatRow(const float* values, const float* weights, int first, int last);
  void AddGridStatRow(const double* values, const float* weights, int first, int last);
  virtual void GetGridStats(float& count, float& minimum, float& maximum, float& sum, float& mean,
                            float& stddev);

  // Grid and stack files.
  virtual int ReadStack(const std::string& file_name, float***& stack);
  // As above; a file whose highest layer is not the expected one is a read error
  // (any_highest_layer accepts every count).
  int ReadStack(const std::string& file_name, float***& stack, int expected_highest_layer);
  virtual void ReadGrid(const std::string& file_name, float**& grid, int fillcode, bool allocate,
                        bool verbose);
  virtual void WriteStack(const std::string& file_name, float*** stack, int highest_layer);
  virtual void WriteGrid(const std::string& file_name, float** grid, bool ascii);
  virtual void WriteDGrid(const std::string& file_name, double** grid, bool ascii);

  // Grid output by write code.
  virtual void WriteStackOutput(int index);
  virtual void WriteGridOutput(int index);
  // Output of one of several parts of a step: name_hour takes the place of the hour in a
  // dated file name, and what falls due at the object's date (end of day, month, year,
  // run) is written only with the step's last part.
  void WriteGridOutputStamped(int index, long name_hour, bool last_of_step);
  // The sums of a day, month or year that the run this one continues left under way in
  // entry index (memory_grid::CarriesSums), from the state file it wrote at its end beside
  // them, taken into the entry's accumulators where the file holds the interval of start
  // (the date of this run's first step). Without the file, or with a file of another
  // interval or write code, the sums start at this run's start, with a WARNING; a file of
  // another grid or raster ends the run with 24, one cut short or not of numbers with 22.
  void ReadSumState(int index, const calendar::date& start);

  virtual void RegisterGrid(int index, const std::string& file_name, float** grid, float*** stack,
                            int highest_layer, const std::string& identifier, int writecode);
  virtual void UnregisterGrid(int index);

  virtual double InterpolateLinear(double x1, double y1, double x2, double y2, double x);
  virtual void SetInitialized(int value) { initialized = value; }
  virtual void FreeMemory();

  void GridHookBefore(int) {}
  void GridHookAfter(int) {}
  void ZoneArrayHook(double*, int, int) {}

  bool IsActive(int r, int c) const { return memory_grids[1].grid[r][c] != nodata_value; }

 protected:
  std::string line_rest;
};

// Prefixes a relative path (not starting with '/' or '~') with the directory.
void ResolvePath(const char* directory, std::string& path);
std::string ResolvedPath(const char* directory, const std::string& path);
// Offset of the first occurrence, 0 when absent (a match at 0 also gives 0).
int find_substring(const std::string& text, const std::string& pattern);
// Keeps characters start..start+count when both are not negative.
std::string& cut_substring(std::string& buffer, int start, int count);
