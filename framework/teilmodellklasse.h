// Base of every sub-model. It reads the two head lines of the sub-model's control-file
// section (flow control parameter, time interval), keeps the shared settings of the run,
// writes the progress lines of a step, reports an arithmetic fault once, sets up and
// releases the tracer concentration grids and statistics, and computes the sun's position
// and the day and night parts of a step for the sub-models that need radiation.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "framework/modelobject.h"

class zonalstatistic;
struct statfile_entry;
struct tracer_info_entry;

// The settings of a run that the application hands to every sub-model.
struct submodel_settings {
  int progress_interval = 1;  // [h] between progress lines
  float latitude = 0;         // [deg] of the model area, north positive
  float longitude = 0;        // [deg] east positive
  float meridian = 0;         // [deg] reference meridian of the data's time zone
  float min_to_int_end = 0;   // [min] from the hour stamped on the data to the step end
  float xllcorner = 0, yllcorner = 0, cellsize = 0, nodata_value = -9999;
  int output_list_count = 0;
  int* output_list = nullptr;  // element 0 receives the count
  memory_grid* memory_grids = nullptr;
  int* zone_index = nullptr;     // null: no run behind the object, only the base is made
  zone_record* zones = nullptr;  // records 0..nzones
  row_extent* row_extents = nullptr;
  int nzones = 0, max_zone_code = 0;
  int ncols = 0, nrows = 0;
  long start_hour = 0, start_day = 0, start_month = 0, start_year = 0;
  long end_hour = 0, end_day = 0, end_month = 0, end_year = 0;
  float time_shift = 0;  // [h] data clock to local time
  landuse_table_entry* landuse_entries = nullptr;
  soil_table_entry* soil_entries = nullptr;
  multilayer_landuse_entry* multilayer_landuse_entries = nullptr;
  unsigned char write_ascii_grids = 0;
  const char* input_dir = nullptr;   // not owned
  const char* output_dir = nullptr;  // not owned
};

// One tracer as one sub-model carries it.
struct tracer_record {
  std::vector<zone_record> zone_table;   // records 0..nzones: own copy for the statistics
  zonalstatistic* statistics = nullptr;  // owned
  std::string stat_file_name;
  std::string grid_file_name;                  // file of the storage concentration grid
  int concstor_index = 0, concflux_index = 0;  // registry entries, 0 while unregistered
  float** concstor_grid = nullptr;             // concentration in the sub-model's storage, owned
  float** concflux_grid = nullptr;             // concentration of its outflow, owned
  float** inflow_conc = nullptr;  // concentration of the inflow; bound by the sub-model, not owned
  double decay_factor = 1;        // [-] remaining share after one step of this sub-model
};

// Whether the sun rises and sets on a day, or stays above or below the horizon.
enum class sun_cycle { rises_and_sets, polar_day, polar_night };

// Day and night parts of one step.
struct daylight_split {
  double sunrise = -1, sunset = -1;  // [h] in 0..24; -1 without sunrise or sunset
  float hours_before_sunrise = 0;    // [h] of the step
  float hours_after_sunset = 0;      // [h] of the step
  float night_fraction = 0;          // [-]
  float day_fraction = 0;            // [-]
  int night_step = 0;                // 1: the step counts as night
};

class teilmodellklasse : public modelobject {
 public:
  teilmodellklasse(diagstream* diag, const std::string& section_name,
                   const std::string& control_file_path, const submodel_settings& run,
                   int substeps);
  // Releases tracer statistics and grids that FreeTracers did not (a run ended by a FATAL
  // inside a step is released by the destructors alone).
  ~teilmodellklasse() override;

  // -- tracers --
  int ntracers = 0;
  const tracer_info_entry* tracer_info = nullptr;  // the run's table, entries 1..ntracers
  std::vector<tracer_record> tracers;              // index 1..ntracers

  // -- section head and state switches --
  int flow_control = 0;          // 0: off; otherwise the method family of the sub-model
  int method = 0;                // read by the derived constructor
  int readgrids = 0;             // 1: start states (and tracer grids) are read from files
  std::atomic<int> fpe_flag{0};  // 0 normal, 1 fault signalled, 2 reported
  float time_step = 0;           // [min]
  float steps_per_day = 0;       // [1/d]
  int substeps = 1;              // sub-steps per model step

  // -- solar geometry --
  static constexpr double pi_value = 3.141592653;
  static constexpr double deg_per_rad = 57.29577952383886;  // 180 / pi_value
  // Equation of time on the first of each month [min]; 0 repeats December, 13 January.
  static constexpr double equation_of_time[14] = {11.3, -3.2, -13.6, -12.6, -4.2, 2.8,  2.5,
                                                  -3.5, -6.3, -0.3,  10,    16.4, 11.3, -3.2};
  double latitude = 0, longitude = 0, meridian = 0;        // [deg]
  double sunrise = 0, sunset = 0;                          // [h] local time, see DaylightFraction
  float hours_before_sunrise = 0, hours_after_sunset = 0;  // [h] of the current step
  float day_fraction = 0, night_fraction = 0;              // [-] of the current step
  int night_step = 0;                                      // 1: the step counts as night
  double sun_azimuth = 0;    // [rad] clockwise from north, set by the sub-models
  double sun_elevation = 0;  // [rad]
  double sun_zenith = 0;     // [rad]

  float** reference_grid = nullptr;  // nodata cells lie outside the model area
  float time_shift = 0;              // [h] data clock to local time

  int GetFlowControl() const { return flow_control; }
  int GetTimeStep() const { return static_cast<int>(time_step); }  // [min]
  int GetSubsteps() const { return substeps; }
  virtual void SetSubsteps(int n) { substeps = n; }

  // Reports a signalled arithmetic fault once, with the values at hand; the next call
  // re-arms the flag. Safe to call from inside a parallel loop.
  void FpeReport(int i1, int i2, int i3, int i4, double a1, double a2, double a3, double a4,
                 double a5);

  // Solar geometry. Dates are calendar dates; hours are local time of the data;
  // latitude and longitude in degrees. Pure, so they may run in parallel loops.
  double Declination(long day, int month, long year) const;     // [deg]
  double EquationOfTime(long day, int month, long year) const;  // [h]
  // Angle between sun and horizon [deg], positive above and below the horizon.
  double SunElevation(long day, int month, long year, double lat, double lon, double hour) const;
  // Azimuth (clockwise from north) and elevation (negative below the horizon) [rad].
  void SunPosition(long day, int month, long year, double& azimuth, double& elevation, double lat,
                   double lon, double hour) const;
  static double CosIncidence(double azimuth1, double zenith1, double azimuth2, double zenith2);
  // Local sunrise and sunset [h], which may lie outside 0..24; both -1 without
  // sunrise or sunset, and the result then tells polar day from polar night.
  sun_cycle SunriseSunset(long day, int month, long year, double& rise, double& set, double lat,
                          double lon) const;
  // Day and night parts of the current step (stored date and hour) into the solar fields.
  void DaylightFraction();
  // The same for given local sunrise and sunset [h] (as SunriseSunset gives them), the
  // step end [h] (hour + min_to_int_end_hours) and the step length [h].
  static daylight_split DaylightSplit(sun_cycle cycle, double rise, double set, double step_end,
                                      double step_hours);

  // Arithmetic of the sub-model steps.
  static double Product(double a, double b) { return a * b; }
  static double WeightedMean(double a, double b, double wa, double wb) {
    return wa + wb == 0 ? 0 : (wa * a + wb * b) / (wa + wb);
  }
  static double RatioTerm(double a, double b, double c) { return b == c ? 0 : b * a / (b - c); }

  // Makes the concentration grids and statistics of every tracer; never throws, the
  // error code (0 on success) goes to error.
  virtual void InitTracers(int& error, int count, const tracer_info_entry* table,
                           statfile_entry* statfile_registry, int registry_count);
  // Frees and unregisters the tracer grids and closes their statistics.
  virtual void FreeTracers();
  // Base of every sub-model step: stores the date and writes the progress line.
  virtual void TimeStep(long hour, long day, long month, long year);
  // The progress line of a step under a label, when the hour (shifted to the step end) is
  // due by the progress interval; none for an interval below 1. tags end the line.
  void WriteProgress(const std::string& label, long hour, long day, long month, long year,
                     const std::string& tags = "");

  // What a storage content file must come from, for its messages.
  static std::string StorageHint();

 protected:
  // The part of a sub-model's constructor after its section head: returns 0, the code
  // `build` throws, or `unexpected` for any other exception. A failed build leaves no
  // control file open.
  int GuardedConstruct(const std::function<void()>& build, int unexpected);
  // Opens the control file at a lake section and runs `read` after its head. The file is
  // closed however `read` ends; a failed close after it returns is fatal.
  void ReadLakeSection(const std::string& section, const std::function<void()>& read);
  // A value of the storage content file that differs from the control file's: code 71.
  // While storage_file is set, the message names the file, the line and storage_item.
  [[noreturn]] void StoredValueDiffers(const std::string& label, double control_value,
                                       double file_value);
  std::FILE* storage_file = nullptr;  // the storage content file being read, not owned
  std::string storage_path;           // its name, as opened
  std::string storage_item;           // what is being read: subbasin, tracer
  // The file value of a StoredValueDiffers that could not be read (shows as nan).
  static constexpr double unreadable = std::numeric_limits<double>::quiet_NaN();
  // The next whole number of a storage content file must be `value`: else code 71.
  void ExpectStored(std::FILE* f, long value, const std::string& label);

 private:
  [[noreturn]] void TimeIntervalError();
  void CloseControlFile();
  int FreeTracerEntry();  // next registry entry without an identifier, or error 12
};
