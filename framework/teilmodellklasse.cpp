/*
 * Carries a sub-model from set-up to release. The constructor copies the run's settings, opens the
 * control file and reads the section head; with a nonzero flow control it leaves the file open and
 * placed on the next line, so the derived class must read on and close it. InitTracers needs the
 * grids, zones and time step stored there, and FreeTracers or the destructor releases what it
 * made. Errors travel as int codes: the constructor lets them pass, while GuardedConstruct and
 * InitTracers turn them into a returned value. TimeStep stores the date of a step for the derived
 * classes.
 */
#include "framework/teilmodellklasse.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <sstream>
#include <string>

#include "framework/calendar.h"
#include "framework/textio.h"
#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"

// A signal handler may only touch atomics that take no lock, since the interrupted thread could be
// holding it. Where atomic<int> needs a lock, the build stops here.
static_assert(std::atomic<int>::is_always_lock_free, "fpe_flag is written by a signal handler");

// -- constants --
namespace {
constexpr double min_per_hour = 60;
constexpr double min_per_day = 1440;
constexpr double hours_per_day = 24;
constexpr float step_tolerance_hours = 1e-5f;  // min_to_int_end equal to the step is allowed
constexpr double log2_e = 1.442695041111;      // half-life = log2(e) * mean life
constexpr int tracer_stat_precision = 99;      // six significant digits
constexpr int last_registry_entry = registry_size - 1;
constexpr int unexpected_failure = 103;
}  // namespace

// -- section --
teilmodellklasse::teilmodellklasse(diagstream* diag, const std::string& section_name,
                                   const std::string& control_file_path,
                                   const submodel_settings& run, int substeps)
    : modelobject(diag, control_file_path, run.write_ascii_grids, run.input_dir, run.output_dir),
      substeps(substeps) {
  // Without a zone index nothing is read or opened: flow_control stays 0, control_file is not
  // opened and the fields below keep their defaults.
  if (run.zone_index == nullptr) return;

  progress_interval = run.progress_interval;
  min_to_int_end = run.min_to_int_end;
  output_list_count = run.output_list_count;
  output_list = run.output_list;
  // Element 0 carries the length, so the list's own entries start at index 1.
  if (output_list != nullptr) output_list[0] = output_list_count;
  memory_grids = run.memory_grids;
  // Entry 1 of the registry must already hold the grid whose nodata cells mark the model area;
  // InitTracers masks its start values with it.
  reference_grid = memory_grids[1].grid;
  zone_index = run.zone_index;
  zones = run.zones;
  row_extents = run.row_extents;
  nzones = run.nzones;
  max_zone_code = run.max_zone_code;
  ncols = run.ncols;
  nrows = run.nrows;
  xllcorner = run.xllcorner;
  yllcorner = run.yllcorner;
  cellsize = run.cellsize;
  nodata_value = run.nodata_value;
  start_hour = run.start_hour;
  start_day = run.start_day;
  start_month = run.start_month;
  start_year = run.start_year;
  end_hour = run.end_hour;
  end_day = run.end_day;
  end_month = run.end_month;
  end_year = run.end_year;
  end_stamp = calendar::DateStamp(end_year, end_month, end_day, end_hour);
  time_shift = run.time_shift;
  landuse_entries = run.landuse_entries;
  soil_entries = run.soil_entries;
  multilayer_landuse_entries = run.multilayer_landuse_entries;

  if (const int i = FindGrid("RelCellArea"); i > 0) rel_cell_area = memory_grids[i].grid;
  latitude = run.latitude;
  longitude = run.longitude;
  meridian = run.meridian;

  name = section_name;
  *diag << "DEBUG: initializing module " << name << "[end-entry]";

  control_file = std::fopen(control_file_path.c_str(), "rt");
  if (control_file == nullptr) Fatal("error opening " + control_file_path, err::control_file_open);
  try {
    FindSection("[" + name + "]", 1);
    flow_control = ReadInt("flow control parameter for ");
    time_step = ReadFloat("time interval for ");
    // Written as a negated comparison so that a time step of nan is refused along with 0 and
    // negative values. The division for steps_per_day below relies on this.
    if (!(time_step > 0)) TimeIntervalError();
    min_to_int_end_hours = static_cast<float>(min_to_int_end / min_per_hour);
    // Both sides are in hours. A daily step of 1440 with a shift of 1440 compares 24 with 24.00001
    // and passes; an hourly step of 60 with the same shift compares 24 with 1.00001 and ends the
    // set-up.
    if (min_to_int_end_hours > time_step / min_per_hour + step_tolerance_hours) {
      *diag << "FATAL: \n-------- error --------\n\nthe time step " << time_step
            << " minutes as given in the section for the module " << section_name
            << " \nis shorter than the parameter min_to_int_end with " << min_to_int_end
            << " minutes\nfrom the [output_interval]-section which gives the shift from \n"
               "the hour entry of meteo-data to the time step end\n"
               "this parameter (the 4-th line of the section [output_interval])\n"
               "should be set to 0 if the hour marks the end of the time step\n"
               "e.g. like in \"2001 3 1 24\" for the daily step of 1 March -> parameter set to 0\n"
               "and it should be set to the step length if the hour marks the time step start\n"
               "e.g. like in \"2001 3 1 0\" for the daily step of 1 March -> parameter set to "
               "1440\n\n-------- error --------"
            << "[end-entry]";
      throw err::time_interval;
    }
  } catch (int) {
    // The derived constructor never gets to close the file after a failed head.
    std::fclose(control_file);
    control_file = nullptr;
    throw;
  }
  steps_per_day = static_cast<float>(min_per_day / time_step);

  if (flow_control != 0) return;  // the sub-model reads on from the next line
  CloseControlFile();
}

// Builds the message for a stored value that does not match the control file, adds the place in
// the storage file if one is being read, and ends with code 71. It does not return, so callers
// need no branch after it.
void teilmodellklasse::StoredValueDiffers(const std::string& label, double control_value,
                                          double file_value) {
  std::ostringstream text;
  text << "error in storage file content reading " << label
       << ":\nvalue in actual control is:   " << control_value
       << "\nbut value in storage file is: " << file_value << "\nPylor throws...";
  // With an unreadable value, or at the end of the file, the message quotes the next word or says
  // that the file ends; otherwise it gives the line just read. feof is asked before PlaceInFile
  // runs, because seeking clears the end-of-file flag.
  if (storage_file) {
    text << "\n"
         << storage_path << ", "
         << textio::PlaceInFile(storage_file,
                                std::isnan(file_value) || std::feof(storage_file) != 0)
         << (storage_item.empty() ? "" : " (" + storage_item + ")") << ": " << StorageHint();
  }
  Fatal(text.str(), 71);
}

std::string teilmodellklasse::StorageHint() {
  return "a warm start reads the storage content file that a run with the same subbasins, "
         "routing descriptions, travel times, recession values and tracers wrote at its end "
         "(a read control parameter of 0 starts cold)";
}

void teilmodellklasse::ExpectStored(std::FILE* f, long value, const std::string& label) {
  long v = 0;
  // A result other than 1 covers both the end of the file and text that is no number. The
  // offending text stays unread in the stream, so the message can quote it.
  if (std::fscanf(f, "%ld", &v) != 1) StoredValueDiffers(label, value, unreadable);
  if (v != value) StoredValueDiffers(label, value, v);
}

void teilmodellklasse::TimeIntervalError() {
  Fatal("error in control file, time interval for " + name + " must be above 0 minutes, not " +
            std::to_string(time_step),
        err::control_file);
}

void teilmodellklasse::CloseControlFile() {
  const int failed = std::fclose(control_file);
  // fclose gives up the stream even when it fails. Clearing the pointer before Fatal keeps
  // GuardedConstruct from closing it a second time.
  control_file = nullptr;
  if (failed != 0) Fatal("error closing " + control_file_path, err::control_file_close);
}

// Runs the derived constructor's reading and turns whatever it throws into a code. Int codes pass
// unchanged and without a message here; other exceptions are logged and become `unexpected`.
int teilmodellklasse::GuardedConstruct(const std::function<void()>& build, int unexpected) {
  int error = 0;
  try {
    build();
  } catch (int code) {
    error = code;
  } catch (const std::exception& e) {
    // Every end of a run names its cause.
    *diag << "FATAL: in " << name << ": setting up failed (" << std::string(e.what()) << ")"
          << "[end-entry]";
    error = unexpected;
  } catch (...) {
    *diag << "FATAL: in " << name << ": setting up failed"
          << "[end-entry]";
    error = unexpected;
  }
  // The file is closed here only after an error. A build that succeeds must close it itself, and
  // one that failed in CloseControlFile has already left a null pointer.
  if (error != 0 && control_file != nullptr) {
    std::fclose(control_file);
    control_file = nullptr;
  }
  return error;
}

void teilmodellklasse::ReadLakeSection(const std::string& section,
                                       const std::function<void()>& read) {
  control_file = std::fopen(control_file_path.c_str(), "rt");
  if (control_file == nullptr) Fatal("error opening " + control_file_path, err::control_file_open);
  // Any exception from finding or reading the section closes the file and goes on to the caller
  // unchanged. The normal close stays outside this try, so a failed close cannot lead to a second
  // one.
  try {
    FindSection(section, 1);
    read();
  } catch (...) {
    std::fclose(control_file);
    control_file = nullptr;
    throw;
  }
  const int failed = std::fclose(control_file);
  control_file = nullptr;
  if (failed != 0)
    Fatal(
        "error closing " + control_file_path + "after reading initialization method for " + section,
        err::control_file_close);
}

// -- step --
void teilmodellklasse::TimeStep(long hour, long day, long month, long year) {
  // A sub-model that is switched off keeps its old date and writes no progress line.
  if (flow_control == 0) return;
  this->hour = hour;
  this->day = day;
  this->month = month;
  this->year = year;
  WriteProgress(name, hour, day, month, year);
}

void teilmodellklasse::WriteProgress(const std::string& label, long hour, long day, long month,
                                     long year, const std::string& tags) {
  // An interval below 1 is refused where it is read; here it only must not divide.
  if (progress_interval < 1) return;
  // The test uses the hour at the step end. With hourly data stamped 0 to 23, a shift of 60
  // minutes and an interval of 24, only hour 23 gives 24 % 24 = 0 and is written. The cast drops
  // part hours, so a shift of 30 minutes counts as 0.
  if (progress_interval == 1 ||
      (hour + static_cast<long>(min_to_int_end_hours)) % progress_interval == 0)
    *diag << std::setw(20) << label << " " << day << "." << month << "." << year << " " << hour
          << ". h "
          << "(time of meteo data)" << tags << "[end-entry]";
}

void teilmodellklasse::FpeReport(int i1, int i2, int i3, int i4, double a1, double a2, double a3,
                                 double a4, double a5) {
  // The normal path only reads: a compare-exchange here would take the flag's cache line
  // from every other core on every call.
  if (fpe_flag.load(std::memory_order_relaxed) == 0) return;
  // Only the thread that moves the flag from 1 to 2 reports; a fault signalled while
  // the flag is re-armed is kept for the next call.
  int state = 1;
  // On failure the exchange puts the flag's current value into state. The branch below can thus
  // tell a fault already reported (2) from a flag that another thread has just set back to 0.
  if (fpe_flag.compare_exchange_strong(state, 2)) {
#pragma omp critical(diagstream)
    {
      *diag << "INFO: fpe in i1: " << i1 << ", i2: " << i2 << ", i3: " << i3 << ", i4: " << i4
            << "\na1: " << a1 << " a2: " << a2 << " a3: " << a3 << " a4: " << a4 << " a5: " << a5
            << " "
            << "[end-entry]";
    }
  } else if (state == 2) {
    // Succeeds only while the flag is still 2. If the handler has set it to 1 in the meantime,
    // that 1 stays and the next call reports it.
    fpe_flag.compare_exchange_strong(state, 0);
  }
}

// -- tracers --
void teilmodellklasse::InitTracers(int& error, int count, const tracer_info_entry* table,
                                   statfile_entry* statfile_registry, int registry_count) {
  error = 0;
  // A failure part way leaves the tracers made so far in place, with ntracers already set;
  // FreeTracers or the destructor releases them. No exception leaves this method, so the caller
  // must look at error.
  try {
    ntracers = count > 0 ? count : 0;
    if (ntracers == 0) return;
    tracer_info = table;
    // One record more than there are tracers, because the table and the loops count from 1; record
    // 0 stays empty.
    tracers.assign(ntracers + 1, tracer_record{});
    const std::string short_name = name.substr(0, 5);
    for (int i = 1; i <= ntracers; ++i) {
      const tracer_info_entry& e = table[i];
      // decay_factor keeps its default of 1 unless radioactive is 1. Dividing by log2_e times
      // half_time makes exp() give 2^(-step / half_time), both in days: a step of 1440 minutes
      // with a half_time of 1 gives 0.5, with a half_time of 2 about 0.71.
      tracer_record& t = tracers[i];
      if (e.radioactive == 1)
        t.decay_factor =
            std::exp(-(time_step / min_per_hour / hours_per_day) / (log2_e * e.half_time));

      // The table gets its full size before the statistics receive a pointer to its data; resizing
      // it later could move the records.
      t.zone_table.assign(nzones + 1, zone_record{});
      for (int z = 0; z <= nzones; ++z) {
        t.zone_table[z].zonenwert = zones[z].zonenwert;
        t.zone_table[z].rel = zones[z].rel;
      }

      // File names join the path, three letters of the tracer, five of the section and three of
      // the extension: "tritium" in section "unsatzon_model" with extension "grd" gives
      // "triunsat.grd" after the path.
      const std::string stem = e.path + e.name.substr(0, 3) + short_name + ".";
      t.stat_file_name = stem + e.statext.substr(0, 3);
      int stat_error = 0;
      t.statistics = new zonalstatistic(&stat_error, diag, statfile_registry, registry_count,
                                        rel_cell_area, nrows, ncols, t.zone_table.data(), nzones,
                                        e.statcode, tracer_stat_precision, t.stat_file_name,
                                        output_dir, output_list_count, output_list);
      if (stat_error != 0) throw stat_error;
      const std::string description =
          "tracer concentration for tracer " + std::to_string(i) + " (" + e.name + ") ";
      t.statistics->WriteHeader(description, name, statfile_registry, registry_count);

      t.grid_file_name = stem + e.gridext.substr(0, 3);
      if (readgrids == 1) {
        ReadGrid(t.grid_file_name, t.concstor_grid, 1, true, true);
      } else {
        // A cold start gives each cell of the model area a concentration of 0 and keeps nodata
        // outside it, so both ways of starting fill the grid before it is registered.
        t.concstor_grid = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
        for (int r = 1; r <= nrows; ++r)
          for (int c = 1; c <= ncols; ++c)
            t.concstor_grid[r][c] = reference_grid[r][c] == nodata_value ? nodata_value : 0;
      }
      // The storage grid must be registered before the next free entry is asked for below, or the
      // search could return the same index for the outflow grid.
      t.concstor_index = FreeTracerEntry();
      RegisterGrid(t.concstor_index, t.grid_file_name, t.concstor_grid, nullptr, 0,
                   "concstor_tracer_" + std::to_string(i) + "_" + name, e.gridcode);

      t.concflux_grid = matrix(1, nrows, 1, ncols);
      t.concflux_index = FreeTracerEntry();
      RegisterGrid(t.concflux_index, t.grid_file_name, t.concflux_grid, nullptr, 0,
                   "concflux_tracer_" + std::to_string(i) + "_" + name, 0);
    }
  } catch (int code) {
    error = code;
  } catch (...) {
    error = unexpected_failure;
  }
}

// Registry indices end at registry_size - 1, so a larger result from the search means that the
// registry is full.
int teilmodellklasse::FreeTracerEntry() {
  const int l = FreeGridIndex();
  if (l > last_registry_entry)
    Fatal(
        "no free grid left. Please contact the author to set the number of available grids "
        "to a larger value " +
            std::to_string(registry_size),
        err::registry_full);
  return l;
}

teilmodellklasse::~teilmodellklasse() {
  // Goes over record 0 and over tracers already released as well; their pointers are null.
  // inflow_conc is left alone because the sub-model only binds it.
  for (tracer_record& t : tracers) {
    if (t.statistics != nullptr) {
      // An exception leaving a destructor would end the program at once, so it is swallowed here,
      // whereas FreeTracers lets it through.
      try {
        t.statistics->FreeMemory();
      } catch (...) {
        // Rows that cannot be written at destruction are lost.
      }
      delete t.statistics;
      t.statistics = nullptr;
    }
    // The registry may be gone already: free the grids without touching it.
    free_matrix(t.concstor_grid, 1, nrows, 1, ncols);
    free_matrix(t.concflux_grid, 1, nrows, 1, ncols);
    t.concstor_grid = t.concflux_grid = nullptr;
  }
}

void teilmodellklasse::FreeTracers() {
  // The second bound matters when InitTracers failed while allocating the records: ntracers is
  // then set but the vector is still empty.
  for (int i = 1; i <= ntracers && i < static_cast<int>(tracers.size()); ++i) {
    tracer_record& t = tracers[i];
    free_matrix(t.concstor_grid, 1, nrows, 1, ncols);
    // Each pointer and index is reset once released, so a second call or the later destructor does
    // not free it again.
    t.concstor_grid = nullptr;
    if (t.concstor_index > 0) UnregisterGrid(t.concstor_index);
    t.concstor_index = 0;
    free_matrix(t.concflux_grid, 1, nrows, 1, ncols);
    t.concflux_grid = nullptr;
    if (t.concflux_index > 0) UnregisterGrid(t.concflux_index);
    t.concflux_index = 0;
    t.grid_file_name.clear();
    if (t.statistics != nullptr) {
      // The statistics are finished and deleted before zone_table is emptied below, since they
      // were built on its data.
      t.statistics->FreeMemory();
      delete t.statistics;
      t.statistics = nullptr;
    }
    t.stat_file_name.clear();
    t.zone_table = {};
  }
}
