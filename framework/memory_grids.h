// The registry of all grids of a run: entries 1..999 hold grids, 1000 means "none free".
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "framework/output_files.h"

inline constexpr int registry_size = 1000;

class modelobject;

struct memory_grid {
  float** grid = nullptr;
  double** sum_grid = nullptr;
  float** min_grid = nullptr;
  float** max_grid = nullptr;
  float*** stack = nullptr;
  int highest_layer = 1;
  // The stack is written by its write code (WriteStackOutput); false for a stack that only
  // keeps layers for its owner, whose grid is written as any other.
  bool written_as_stack = false;
  std::string file_name;
  std::string sum_file_name;
  std::string min_file_name;
  std::string max_file_name;
  std::string identifier;  // empty: the entry is free
  int grid_mode = 0;
  int sum_mode = 0;
  int write_min = 0;
  int write_max = 0;
  int minmax_started = 0;
  int fillcode = 0;
  int keep_grid = 0;
  double accumulated_steps = 1.0;
  int vegper_mode = 0;
  double** vegper_grid = nullptr;
  std::string vegper_file_name;
  int vegper_ended = 0;
  int vegper_reset = 0;
  float** vegetation_start = nullptr;
  float** vegetation_stop = nullptr;
  float** vegetation_duration = nullptr;
  int periodicity_n = -1;
  int period_counter = -1;
  int periodicity_m = 0;
  int subperiod_counter = 0;
  int last_value = 0;
  char periodicity_unit = 0;  // H, D, M or Y; 0 without periodicity
  std::string periodic_file_name;
  bool persistent = true;
  bool restore_pending = false;
  float** saved_grid = nullptr;
  int restore_steps = 0;
  int restore_counter = 0;
  // Raster size of the accumulators, kept so the registry can free them.
  int acc_rows = 0, acc_cols = 0;
  // Month, day and hour of the dated stacks written since registration: a date that comes
  // round again puts the year into the name.
  std::set<long> stack_dates_written;
  // Entries with one non-empty tag name one file by design, and the run writes it from one
  // of them only.
  std::string shared;
  // For a file name the owner made from another name: that name, as "the heads of layer 1
  // out/h1.grd", for messages.
  std::string made_from;
  // The object that registered the grid: its sums of a day, month or year carry over to a
  // continued run under that object's read flag.
  modelobject* owner = nullptr;

  bool InUse() const { return !identifier.empty(); }
  // Sums or means of a day, month or year (tens digit 2..4, 6..8 of the write code): one
  // under way at a run's end is a state a continued run goes on with.
  bool CarriesSums() const;
};

// The days of a run, from its first step's to its last step's (as [model_time] gives them).
struct run_days {
  calendar::date first, last;
};

// The first two outputs of the registry, in entry order, whose names can be one file: a
// message naming both grids, what each writes there and the shared name; empty when every
// output has its own files. The text files of the run (files, whose paths have the output
// directory in front) count too, each against the grids, and a file of a dated name against
// every other output; grid names are compared with output_dir in front, lexically normal,
// as the files are. With days, dated names count on the days of the run they fall due on
// only (any hour of such a day; a dated file on the dates it is written under, or on any day of
// the run); without, on any date.
std::string OutputNameClash(const memory_grid* registry, const char* output_dir = nullptr,
                            const std::vector<text_output>& files = {},
                            const std::optional<run_days>& days = std::nullopt);

// The first output of the run whose folder is missing (or is no folder): the FATAL message
// its writer would give when it cannot create the file, with the system's reason, and in
// code the code it would end the run with; empty when every folder is there. The grids and
// stacks of the registry by their write codes (every name they take: dated ones as
// "out/x/a_YYYYMMDD.HHH (Y year, ...)"), written with the output directory in front, as
// text (ascii) or binary grids; then the text files of the run (files). Each folder is
// looked up once.
std::string MissingOutputFolder(const memory_grid* registry, const char* output_dir, bool ascii,
                                const std::vector<text_output>& files, int& code);

// Every grid of the registry whose sums a continued run carries on (CarriesSums) and whose
// owner's read_flag is 1 takes the sums of its day, month or year under way from the state
// file the run it continues wrote at its end (modelobject::ReadSumState); start is the date
// of this run's first step.
void ReadSumStates(memory_grid* registry, const calendar::date& start,
                   const std::function<int(const modelobject*)>& read_flag);

// The registry array, entries 0..1000 (0 unused), as the application makes it.
memory_grid* NewGridRegistry();
void DeleteGridRegistry(memory_grid* registry);
