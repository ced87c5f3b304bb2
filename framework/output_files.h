// The text files a run creates (statistics files, control-point files, reservoir and
// abstraction tables, the storage content file), the files whose names a run makes from
// another name (state files beside a grid or stack, statistics beside another statistics
// file, grids derived from the zone grid or the elevation model), the files written for a
// coupled model and those the run writes of itself (the compiled control file, the
// diagnostics file, the land-use parameter grids of the start, the channel and lake tables,
// the model log), each claimed by the output that creates it: two outputs of a run that name
// one file would write into it one over the other. A file written only at the end of the run
// is claimed at set-up all the same, so that a clash ends the run before it computes
// anything.
//
// The list of a run lives as long as its application object and is the one claims go to
// (run_text_outputs::Current). Outside a run, as for an object made on its own, nothing is
// claimed. A file is claimed where it is created anew; appending to it later claims
// nothing, and the next run of the process starts a list of its own.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "framework/textio.h"

class diagstream;
struct memory_grid;

struct text_output {
  std::string path;    // as compared: the output directory in front, lexically normal
  std::string given;   // as the output names it, or "from " the name it is made from
  std::string what;    // the output, for messages: "the statistics \"p_snow\" of snow_model"
  std::string shared;  // outputs with one non-empty tag write the file together by design
  // For a name with a date in it: the date's letters as path holds them from date_at on,
  // "YYYY_MM_DD", "YYYY_MM" or "YYYY" (year, month, day, as the name prints them); empty for
  // a fixed name. Such a file is compared where the run's days are known (OutputNameClash),
  // not as it is claimed.
  std::string date;
  std::size_t date_at = 0;
  // The dates the run writes such a file under (the fields the name prints count), or none
  // for any day of the run.
  std::vector<calendar::date> dates;
  // For a file created after set-up (at a coupling date, at the end of the run): what its
  // writer says when it cannot create the file, before the system's reason, and the code it
  // ends the run with, so that a folder found missing at set-up ends the run as the writer
  // would. Empty for a file created as it is claimed.
  std::string cannot_create;
  int cannot_create_code = 0;
  // A file of rows (see run_set_up) that was there already when set-up claimed it.
  bool existed = false;
};

// The writer's failure of a file created after set-up (see text_output).
struct created_later {
  std::string message;
  int code = 0;
};

// What the grid and stack writers and modelobject::WriteError say when a file cannot be
// created or written, before the system's reason.
std::string GridCreateFailure(const std::string& path, bool ascii);
std::string StackCreateFailure(const std::string& path);
std::string WriteErrorText(const std::string& path, int code);

// The storage content file: the routing model writes its section, the soil model appends.
inline constexpr char storage_file_share[] = "storage content file";

// The log in the working directory that parts of a run append to, one after the other.
inline constexpr char model_log[] = "modell.log";

// The message of two outputs, each said as "what (name as given)", that write one file.
std::string SameFileMessage(const std::string& first, const std::string& second,
                            const std::string& file, const std::string& advice);

// The path as compared, without a look at the file system: "out//a.stat", "out/./a.stat"
// and "out/x/../a.stat" are "out/a.stat".
std::string ComparedPath(const std::string& path);

class run_text_outputs {
 public:
  // The list of the run under way from now until it is destroyed.
  run_text_outputs();
  ~run_text_outputs();
  run_text_outputs(const run_text_outputs&) = delete;
  run_text_outputs& operator=(const run_text_outputs&) = delete;

  // The list of the run under way, or null.
  static run_text_outputs* Current();

  // Adds the output; the message naming both outputs and the file when another output of
  // the run claimed the same path (then nothing is added), else empty. opened_as: the name
  // its writer opens it under; a file of rows there already while set-up is under way is
  // noted as existed and kept (run_set_up).
  std::string Claim(const text_output& output, const std::string& opened_as = "");
  // The outputs claimed so far, in claim order, a file shared by design once.
  std::vector<text_output> Claimed() const;
  // Notes a file read while set-up is under way (run_set_up); path as read, with the input
  // directory in front.
  void NoteRead(const std::string& path);

 private:
  friend class run_set_up;
  mutable std::mutex mutex;
  std::vector<text_output> claimed;
  std::vector<std::string> read;                 // compared paths, during set-up
  textio::staged_files* set_up_files = nullptr;  // while set-up is under way (run_set_up)
  run_text_outputs* previous = nullptr;
};

// The grid and stack readers note each file they read in the run under way.
void NoteFileRead(const std::string& path);

// A run's set-up, from before its first claim to its end. Files of rows the run writes
// (statistics files, control-point files, the tables of reservoirs and abstractions) that are
// there already keep their rows meanwhile: their writers write beside them
// (textio::staged_files). End replaces them, after one WARNING when some lie in a
// folder the run reads a state from: a file it reads at set-up (a grid or stack) under a
// name it also writes (a claimed file, or a grid or stack its write code writes under its
// own name at every step, day or the run's end). Such a run continues another in that
// folder, and the rows that run wrote are lost unless they are copies. A set-up that ends
// without End (a FATAL) leaves the files as they were.
class run_set_up {
 public:
  explicit run_set_up(run_text_outputs& run);
  ~run_set_up();
  run_set_up(const run_set_up&) = delete;
  run_set_up& operator=(const run_set_up&) = delete;

  // registry and output_dir: the run's grids and where their writers put them. A file that
  // cannot take its name ends the run with err::grid_write.
  void End(diagstream* diag, const memory_grid* registry, const char* output_dir);

 private:
  run_text_outputs& run;
  textio::staged_files kept;
};

// Claims path (the output directory already in front) for the output `what` in the run
// under way. A path another output of the run has claimed ends the run: a FATAL entry to
// diag names both outputs and the file, and err::control_file is thrown. shared: see
// text_output.
// later: for a file created after set-up, how its writer fails.
void ClaimOutputFile(diagstream* diag, const std::string& path, const std::string& what,
                     const std::string& shared = "", const created_later& later = {});

// Claims the model log for the part of the run that appends to it ("the grid reader",
// "unsatzon_model"), shared with the other parts.
void ClaimModelLog(diagstream* diag, const std::string& part);

// A file whose name the run makes from another name: messages name the output by what it
// writes and that other name, which the user gave, as "the transit state of
// SurfaceRoutingModel (from the flux stack out/flux.stk)".
struct derived_name {
  std::string what;  // "the transit state of SurfaceRoutingModel"
  std::string from;  // "the flux stack out/flux.stk"

  bool empty() const { return what.empty(); }
  std::string Given() const { return "from " + from; }
};

// ClaimOutputFile for such a file; path as there.
void ClaimDerivedFile(diagstream* diag, const std::string& path, const derived_name& name,
                      const created_later& later = {});

// Claims a file of a dated name made from another name, written under the given dates only
// (none: nothing is claimed): before is the path up to the date (the output directory in
// front), date its letters (see text_output), after the rest of the name, which holds no
// separator.
void ClaimDatedFile(diagstream* diag, const std::string& before, const std::string& date,
                    const std::string& after, const derived_name& name,
                    const std::vector<calendar::date>& dates);
