// Interpolation of one meteorological variable onto the model raster.
//
// One object per name of [meteo_names]. It reads the variable's section, reads its
// station file ahead in blocks, keeps the model clock (the date of its current record),
// and each step turns the current record into the variable's grid, post-processes it
// (scaling, limits, scenario) and adds it to the variable's statistics file.
//
// Methods (first line of the section):
//   1 = inverse-distance weighting of the station values, optionally anisotropic;
//   2 = elevation regression read for every step from a regression file;
//   3 = method 2 mixed with method 1 by the idw fraction;
//   9 = grids read as they are, one per step, named by a grid list;
//  10 = elevation regression fitted every step to the station values;
//  11 = method 10 mixed with method 1 by the idw fraction;
//  12 = nearest station, moved to the cell's elevation by a fixed lapse rate;
//   4 = nearest station (Thiessen);
//   5 = bilinear between the four stations of a regular station mesh around the cell;
//   6 = method 5 of file 0 plus elevation times method 5 of file 1;
//   7 = bicubic splines through a regular station mesh;
//   8 = method 7 of file 0 plus elevation times method 7 of file 1.
//   Methods 5 to 8 fall back to inverse-distance weighting outside the mesh (a record
//   with no cell on the mesh is said once per station file).
//   A record of equal station values gives every cell that value directly only where the
//   method could not give another (methods 1, 4, 5, 7, 11).
//   A record that gives no cell a value (every station missing as the method counts
//   them, a regression record without a fit) keeps the cells of the hour before, with a
//   WARNING; in the first hour of a run there are none, and the run ends (49).
// Reads:  the station file, regression file or grid list of the section; "RelCellArea"
//         [-], "CoordX", "CoordY" [coordinate units], "MPIRegions" (optional); entry 1
//         (zone grid), entry 2 (elevation [m]); monthly scenario grids (scenario
//         methods 5 and 6).
// Writes: the variable's grid under its name [unit of the station values];
//         "scalinggrid_<name>" (scenario grid of the month); "CoordXRot_<name>",
//         "CoordYRot_<name>" (cell coordinates in the anisotropy frame).
// Ref.:   Shepard (1968), Proc. 23rd ACM National Conference, 517-524
//         (inverse-distance weighting); least-squares lines and planes by the normal
//         equations, solved by Cramer's rule.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "control/defltuzr.h"
#include "framework/modelobject.h"
#include "framework/zonalstatistic.h"
#include "meteo/splines.h"
#include "meteo/stationfile.h"

// Error codes of the interpolators, each named once.
namespace meteo_err {
inline constexpr int scenario_table = 48, station_file = 49, station_close = 50, start_date = 51,
                     step_date = 52, method = 53, anisotropy = 54, two_files = 73,
                     rel_cell_area = 74, unexpected = 103;
}

// -- kernels --

// Weight path of the inverse-distance weighting, chosen by floor(1000 * weight).
enum class idw_path { squared, linear, power };

inline int IdwWeightCode(float idw_weight) {
  return static_cast<int>(std::floor(static_cast<double>(idw_weight) * 1000.0));
}
inline idw_path IdwPathOf(int weight_code) {
  return weight_code == 2000   ? idw_path::squared
         : weight_code == 1000 ? idw_path::linear
                               : idw_path::power;
}

// Stations of one file in the frame the weighting works in.
struct idw_stations {
  const double* x = nullptr;      // [1..n] [coordinate units]
  const double* y = nullptr;      // [1..n]
  const double* value = nullptr;  // [1..n], below valid_min when missing
  int n = 0;
};

struct idw_params {
  float weight = 2;        // exponent of the weights [-] (power path only)
  float max_distance = 0;  // search radius; squared on the squared path
  float ratio = 1;         // anisotropy b/a [-], scales the x distance
  float valid_min = 0;     // -nodata: smaller station values are missing
  float missing = 0;       // -1 - nodata: result without any weight
};

// Inverse-distance weighted value at (x, y), Shepard (1968) eq. 1 with weights d^-p;
// a distance of 0 counts as 1 so that nearby stations still contribute. Weights are
// summed in single precision, products in double. scratch[1..n] receives the weights.
template <idw_path Path, bool Anisotropic>
inline float IdwKernel(const idw_stations& s, double x, double y, const idw_params& p,
                       double* scratch) noexcept {
  float weight_sum = 0;
  double product_sum = 0;
  for (int k = 1; k <= s.n; ++k) {
    double w = 0;
    const double v = s.value[k];
    if (v >= p.valid_min) {
      double dx = s.x[k] - x;
      if constexpr (Anisotropic) dx *= p.ratio;
      const double dy = s.y[k] - y;
      const double d2 = dx * dx + dy * dy;
      if constexpr (Path == idw_path::squared) {
        const double dd = d2 == 0 ? 1.0 : d2;
        if (dd <= p.max_distance) w = 1.0 / dd;
      } else if constexpr (Path == idw_path::linear) {
        double d = std::sqrt(d2);
        if (d == 0) d = 1.0;
        if (d <= p.max_distance) w = 1.0 / d;
      } else {
        const double d = d2 <= 0 ? 1.0 : std::sqrt(d2);
        if (d <= p.max_distance) w = std::pow(d, -static_cast<double>(p.weight));
      }
      if (w > 0) {
        weight_sum = static_cast<float>(weight_sum + w);
        product_sum += w * v;
      }
    }
    scratch[k] = w;
  }
  if (weight_sum == 0) return p.missing;
  return static_cast<float>(product_sum / weight_sum);
}

// A point turned about (x0, y0) by -slope, so that the main axis of the anisotropy
// ellipse becomes the x axis.
struct rotated_point {
  double x, y;
};
// (dx, dy): offset from the centre, r: its length.
inline rotated_point RotateOffset(double dx, double dy, double r, double x0, double y0,
                                  double slope_rad) noexcept {
  constexpr double half_pi = 1.570796326795;
  double angle = dx == 0 ? (dy > 0 ? half_pi : -half_pi) : std::atan2(dy, dx);
  angle -= slope_rad;
  return {std::cos(angle) * r + x0, y0 + std::sin(angle) * r};
}
inline rotated_point RotatePoint(double px, double py, double x0, double y0,
                                 double slope_rad) noexcept {
  const double dx = px - x0, dy = py - y0;
  return RotateOffset(dx, dy, std::sqrt(dx * dx + dy * dy), x0, y0, slope_rad);
}

struct post_params {
  float scaling = 1;  // [-]
  float lower_limit = 0, lower_replacement = 0;
  float upper_limit = 0, upper_replacement = 0;
};
// Scaling, then a result strictly below the lower limit or else strictly above the upper
// limit takes its replacement.
inline float ScaleAndLimit(float value, const post_params& p) noexcept {
  value *= p.scaling;
  if (value < p.lower_limit) return p.lower_replacement;
  if (value > p.upper_limit) return p.upper_replacement;
  return value;
}

// Scenario value of a day: linear between mid-month values of neighbouring months.
// d = day of month, days_prev/days_this = days of the previous and current month,
// v_prev/v_this/v_next = the monthly values.
inline float ScenarioOfDay(long d, int days_prev, int days_this, float v_prev, float v_this,
                           float v_next) noexcept {
  const float day = static_cast<float>(d);
  if (d <= 15) {
    const float dp = static_cast<float>(days_prev);
    return (day + dp - 16.f) / dp * v_this + (16.f - day) / dp * v_prev;
  }
  const float dm = static_cast<float>(days_this);
  return (day - 15.f) / dm * v_next + (dm + 15.f - day) / dm * v_this;
}

// Whether a method reads station files (methods 2 and 9 do not).
inline bool IsStationMethod(int method) {
  return method == 1 || (method >= 3 && method <= 8) || (method >= 10 && method <= 12);
}

// Elevation regression of one step: three zones split by two inversion heights, each a
// line over the elevation, optionally shifted by a horizontal trend. A value below
// -nodata marks a missing parameter.
struct regression_params {
  float intercept[4] = {};  // [1..3] zones 1 (lowest) to 3 [unit of the values]
  float slope[4] = {};      // [1..3] [unit per m]
  float lower_inversion = 0, upper_inversion = 0;  // [m]
  // Horizontal trend in place of intercept 1: its value at (trend_x0, trend_y0) and its
  // change per coordinate unit. Present by its flag, whatever its value.
  bool has_trend = false;
  double trend_x0 = 0, trend_y0 = 0;  // [coordinate units]
  float trend_base = 0;               // [unit of the values]
  float trend_x = 0, trend_y = 0;     // [unit per coordinate unit]
};

// The regression at a point of elevation z [m]: zone 1 below the lower inversion, zone 3
// above the upper one, zone 2 between; a zone without its line gives the missing marker.
inline float RegressionAt(const regression_params& p, double x, double y, double z, float valid_min,
                          float missing) noexcept {
  if (p.intercept[1] < valid_min) return missing;
  const int k = z > p.upper_inversion ? 3 : z < p.lower_inversion ? 1 : 2;
  if (p.intercept[k] < valid_min || p.slope[k] < valid_min) return missing;
  double base = p.intercept[k];
  if (p.has_trend)
    base = static_cast<double>(p.trend_base) + static_cast<double>(p.trend_x) * (x - p.trend_x0) +
           static_cast<double>(p.trend_y) * (y - p.trend_y0) +
           (static_cast<double>(p.intercept[k]) - p.intercept[1]);
  return static_cast<float>(base + static_cast<double>(p.slope[k]) * z);
}

// Regression and inverse-distance value weighted by the idw fraction; either part alone
// when the other is missing.
inline float MixRegressionIdw(float regression, float idw, float idw_fraction,
                              float valid_min) noexcept {
  const bool has_regression = regression >= valid_min, has_idw = idw >= valid_min;
  if (has_regression && has_idw)
    return static_cast<float>((1.0 - idw_fraction) * regression) + idw_fraction * idw;
  return has_regression ? regression : idw;
}

// Stations of one file with their altitudes, all arrays [1..n].
struct elevation_stations {
  const double* altitude = nullptr;  // [m]
  const double* x = nullptr;
  const double* y = nullptr;
  const double* value = nullptr;
  int n = 0;
};

// The value of the nearest valid station moved to elevation z by the lapse rate; the
// first of equally near stations wins.
inline float NearestStationLapse(const elevation_stations& s, double x, double y, float z,
                                 float lapse, float valid_min, float missing) noexcept {
  float best = 1e20f;
  int nearest = 0;
  for (int k = 1; k <= s.n; ++k) {
    if (s.value[k] < valid_min) continue;
    const double dx = s.x[k] - x, dy = s.y[k] - y;
    const double d2 = dx * dx + dy * dy;
    if (d2 < best) {
      best = static_cast<float>(d2);
      nearest = k;
    }
  }
  if (nearest == 0) return missing;
  return static_cast<float>(s.value[nearest] + (z - s.altitude[nearest]) * lapse);
}

// Settings of the per-step fit.
struct edr_params {
  float lower_inversion = 0;  // Zl [m]: splits the stations into the two groups
  float upper_inversion = 0;  // Zu [m]
  float tolerance = 0;        // [m] allowed distance of the lines' crossing from Zl..Zu
  int overlap = 0;            // > 0: the nearest station on each side of Zl joins both groups
  float clusterrange = 0;     // [m] a group narrower than this is one point
  float input_nodata = 0;     // values not above -nodata are left out
};

// Determinant of the 3 x 3 matrix whose rows are r0, r1, r2 (elements 1..3).
inline double Determinant3x3(const double* r0, const double* r1, const double* r2) noexcept {
  return r0[1] * r1[2] * r2[3] + r1[1] * r2[2] * r0[3] + r2[1] * r0[2] * r1[3] -
         r2[1] * r1[2] * r0[3] - r0[1] * r2[2] * r1[3] - r1[1] * r0[2] * r2[3];
}

// Fits the three-zone elevation regression with its horizontal trend to one record of
// the stations (least-squares lines below and above Zl joined at their crossing, then a
// least-squares plane through the residuals).
regression_params FitElevationRegression(const elevation_stations& s, const edr_params& p);

// Text reading of the station files and the section, without line-length limits.
namespace meteo_text {
// The first blank- or tab-separated token of a text; false when there is none.
bool FirstToken(const std::string& text, std::string& token);
// The blank- or tab-separated tokens of a text.
void SplitTokens(const std::string& text, std::vector<std::string>& tokens);
// Drops the rest of the current line, its line end included.
void SkipLine(std::FILE* file);
// True when only white space is left.
bool AtEndOfRecords(std::FILE* file);
// Years 1 to 99 (and 0 when zero_is_old) are of the 20th century.
long CenturyYear(long year, bool zero_is_old);
}  // namespace meteo_text

// -- the interpolator --

class meteointerpol : public modelobject {
 public:
  // error: 0 on success, else the code, which is also thrown again (any other failure: 103).
  // statfile_registry, statfile_registry_size: the run's statistics registry.
  // output_list: element 0 is set to output_list_count.
  // grid_index: the free registry entry the result grid goes to.
  meteointerpol(int& error, diagstream* diag, statfile_entry* statfile_registry,
                int statfile_registry_size, const std::string& variable_name, float min_to_int_end,
                float xllcorner, float yllcorner, float cellsize, float nodata_value,
                const std::string& control_file_path, int progress_interval, int output_list_count,
                int* output_list, memory_grid* memory_grids, int grid_index, int* zone_index,
                zone_record* zones, row_extent* row_extents, int nzones, int max_zone_code,
                region_record* region_records, int nregions, int max_region_code, int* region_index,
                int ncols, int nrows, long start_hour, long start_day, long start_month,
                long start_year, long end_hour, long end_day, long end_month, long end_year,
                unsigned char write_ascii_grids, const char* input_dir, const char* output_dir);
  ~meteointerpol() override;
  meteointerpol(const meteointerpol&) = delete;
  meteointerpol& operator=(const meteointerpol&) = delete;

  // -- operations the application calls --
  virtual void SetWarnings(int flag) { warnings = flag; }
  virtual void SetMinToIntEndHours(float hours) { min_to_int_end_hours = hours; }
  virtual void GetActualDate(long& out_hour, long& out_day, long& out_month, long& out_year);
  // The step date must be the date of the current record (else 52).
  virtual void Interpolate(long step_hour, long step_day, long step_month, long step_year);
  virtual void ReadNextData();
  virtual bool EndOfData() { return end_of_data; }
  virtual void SetEndToActualDate();
  virtual void FlushBuffers();
  virtual void WriteOutput();
  void FreeMemory() override;

  // Value of the current record at one point, post-processed like a cell, or the missing
  // marker. scratch: at least station_count[0] + 1 doubles.
  float PointValue(double* scratch, float x, float y, float z);
  // Date of the last record of the input that ends the data (for method 3 the earlier of
  // the station and the regression file), read with the rules of the readers from the
  // start record on; false when the input cannot be read or a NUL byte cuts a date. The
  // inputs are read once; later calls give the same answer.
  bool LastDataDate(long& out_hour, long& out_day, long& out_month, long& out_year);

  // -- station files --
  virtual void ReadStationDescription(int f);
  virtual void FindStationStart(int f);
  // Checks the records of file f from the start record to the end date: dates, their
  // step and values.
  void CheckStationRecords(int f);
  virtual void ReadStationBlock(int f);
  virtual void NextStationRecord(int f);
  // Block rows of file f sized by its station count; the first advance reads a block.
  void PrepareStationBlock(int f);
  // all_equal of file f from its current values: 1 when all valid values are equal or
  // none is valid.
  void UpdateAllEqual(int f);

  // -- regression file (r = 1) and grid list --
  virtual void FindRegressionStart(int r);
  virtual void ReadRegressionBlock(int r);
  virtual void NextRegressionRecord(int r);
  virtual void FindGridListStart();
  virtual void NextGridListEntry();
  // Block rows of the regression file; the first advance reads a block.
  void PrepareRegressionBlock(int r);

  // -- elevation regression --
  // Fits regression f + 1 to the current record of station file f (methods 10, 11).
  virtual void CalcEDR(int f);
  virtual float RegressionValue(int row, int col, double x, double y, double z);
  virtual float ThiessenLapseValue(double x, double y, float z, float lapse);
  virtual double Determinant3(const double* r0, const double* r1, const double* r2) {
    return Determinant3x3(r0, r1, r2);
  }
  // Copies of regression r: elements 0..3 and both inversions (out) or the upper one (in).
  // Methods without a regression give the missing marker everywhere.
  void GetRegression(int r, float& lower, float& upper, float intercepts[4], float slopes[4]);
  void SetRegression(int r, const float intercepts[4], const float slopes[4], float upper);

  // -- section --
  virtual void ReadSection();

  // -- station geometry --
  virtual void AverageStationSpacing();
  virtual void DetectMeshOrientation();
  virtual void RotateCellCoordinates();
  virtual void PrepareAnisotropy();
  // First station of file 0 strictly inside the window around (x0, y0), else 0.
  virtual int FindStationInWindow(double x0, double y0, double dx1, double dx2, double dy1,
                                  double dy2);

  // -- step --
  virtual float ScenarioValue(int row, int col, float x, float y);
  virtual float IdwValue(int f, double* scratch, double x, double y);
  virtual float AnisotropicIdwValue(int f, double* scratch, double x, double y);
  // 1 when any of flags[1..n] is set.
  int AnyFlagSet(const short* flags, int n) const;

  // -- station mesh --
  // Nearest valid station of file f (the last of equally near ones), or the missing marker.
  virtual float ThiessenValue(int f, double* scratch, double x, double y);
  // Corner stations of the mesh cell around every active cell, 4 grids per file.
  virtual void ChooseLookupStations(int files);
  // Bilinear value of file f between the corners of cell (row, col), at (x, y) in the
  // frame of the weighting; IDW of file f where a corner is missing.
  virtual float BilinearValue(int f, int row, int col, double* scratch, double x, double y);
  // Arranges the stations of file f into mesh columns and builds the splines (70 when
  // the columns differ in length).
  virtual void BuildStationMesh(int f);
  // Corner k (1 upper right, 2 upper left, 3 lower left, 4 lower right; file f adds 4f)
  // of cell (r, c); 0 = none.
  int LookupStation(int k, int r, int c) const {
    return lookup_station[static_cast<std::size_t>(k)]
                         [static_cast<std::size_t>(r) * static_cast<std::size_t>(ncols + 1) +
                          static_cast<std::size_t>(c)];
  }

  // -- parameters (section) --
  int method = 0;
  int station_file_count = 1;
  std::string station_file_name[2];  // with the input directory
  std::string station_file_line[2];  // the whole control-file line
  int additional_columns[2] = {0, 0};
  std::string regression_file_name;
  std::string regression_file_text;  // its control-file line as written, for messages
  float edr_lower_inversion = 0, edr_upper_inversion = 0, edr_tolerance = 0, edr_clusterrange = 0;
  int edr_overlap = 0;
  float lapse_rate = 0;
  std::string result_grid_file;
  int result_writecode = 0;
  float scaling_factor = 1;  // [-]
  std::string statistics_file;
  int statcode = 0;
  float input_nodata = 0;      // station values outside [-nodata, nodata] are missing
  float idw_weight = 0;        // [-]
  int idw_weight_code = 0;     // floor(1000 * idw_weight)
  float idw_fraction = 0;      // [-]
  float search_radius = 0;     // as written [coordinate units]
  float max_distance = 0;      // search radius, squared on the squared weight path
  float anisotropy_slope = 0;  // [deg] while reading, [rad] after construction
  float anisotropy_ratio = 1;  // b/a [-]
  float lower_limit = 0, lower_replacement = 0, upper_limit = 0, upper_replacement = 0;
  int scenario_use = 0, scenario_method = 0, scenario_count = 0;
  // Rows 1..scenario_count: x, y, January..December, the value of the current day.
  std::vector<std::array<float, 16>> scenario_table;
  std::string scenario_grid_names[13];  // 1..12

  // -- inputs --
  statfile_entry* statfile_registry = nullptr;  // not owned
  int statfile_registry_size = 0;
  region_record* region_records = nullptr;  // not owned
  int nregions = 0, max_region_code = 0;
  int* region_index = nullptr;
  float** zone_grid = nullptr;       // entry 1, not owned
  float** elevation_grid = nullptr;  // entry 2, not owned
  float** cell_x = nullptr;          // "CoordX", not owned
  float** cell_y = nullptr;          // "CoordY", not owned
  float** cell_x_rot = nullptr;      // cell_x, or own rotated grid
  float** cell_y_rot = nullptr;
  int rot_x_entry = -1, rot_y_entry = -1;

  // -- station files (index f = 0, 1) --
  int station_count[2] = {0, 0};
  std::vector<double> station_altitude[2], station_x[2], station_y[2];  // [1..n]
  std::vector<double> station_value[2];  // current record, missing marker where missing
  std::vector<double> station_x_rot[2], station_y_rot[2];  // frame of the weighting
  long file_hour[2] = {}, file_day[2] = {}, file_month[2] = {}, file_year[2] = {};
  short all_equal[2] = {0, 0};             // all valid values of the record equal, or none valid
  long station_position[2] = {0, 0};       // byte offset of the next block; method 9: next line
  long first_record_position[2] = {0, 0};  // byte offset after the start record
  long station_block_capacity[2] = {0, 0};
  long station_read_index[2] = {0, 0};
  std::vector<dated_row> station_block[2];     // rows 1..capacity
  std::vector<float> station_block_values[2];  // their values, (n + 1) per row
  std::vector<long> station_block_lines[2];    // the line of each row in the file
  long station_next_line[2] = {0, 0};          // the line at station_position
  long station_record_line[2] = {0, 0};        // the line of the current record
  std::string station_fault[2];  // a record beyond the checked ones that cannot be read
  bool end_of_data = false;

  // -- regression (index r = 1) and its file --
  regression_params regression[2];
  int regression_is_text[2] = {0, 0};          // 1: text form, 0: 76-byte binary records
  long regression_position[2] = {0, 0};        // byte offset of the next block
  long regression_first_position[2] = {0, 0};  // byte offset after the start record
  long regression_block_capacity[2] = {0, 0};
  long regression_read_index[2] = {0, 0};
  std::vector<dated_row> regression_block[2];     // rows 1..capacity
  std::vector<float> regression_block_values[2];  // their p1..p11 at 1..11, 12 per row
  std::vector<long> regression_block_lines[2];    // the line (binary: record) of each row
  long regression_next_line[2] = {0, 0};          // lines (binary: records) read so far
  long regression_record_line[2] = {0, 0};        // the line (binary: record) of the current one

  // -- grid list (method 9; its name is station_file_name[0]) --
  std::string grid_list_entry;                        // grid of the current line
  std::FILE* station_stream[2] = {nullptr, nullptr};  // the list, open from the first advance

  // -- station geometry --
  double avg_dx = 0, avg_dy = 0;  // mean distance to the next station right and above
  double window_fraction = 0.25;

  // -- station mesh (methods 5 to 8) --
  std::vector<std::vector<int>> lookup_station;  // [1..4 * files], per cell
  int mesh_rows = 0, mesh_columns = 0;
  // [1..mesh_rows][1..mesh_columns], row 1 northern: station number, value of the step,
  // second derivatives, coordinates in the frame of the weighting. Owned.
  float** mesh_station = nullptr;
  float** mesh_values = nullptr;
  float** mesh_second = nullptr;
  float** mesh_x = nullptr;
  float** mesh_y = nullptr;
  std::unique_ptr<TSplines> splines;
  float** second_grid = nullptr;  // method 8: spline of file 1, owned
  // Where the splines of file f gave a value, per cell [r * (ncols + 1) + c].
  std::vector<std::uint8_t> spline_present[2];
  std::vector<std::uint8_t> node_present;  // stations of the mesh nodes with a value
  bool mesh_fallback_warned[2] = {false, false};

  // Every station within the search radius of every active cell (methods 1, 5, 7, 11).
  bool every_station_in_reach = false;
  // The cells hold values of an earlier step: an hour without any station may keep them.
  bool field_computed = false;

  // -- result --
  int grid_index = 0;
  float** result_grid = nullptr;  // owned
  int warnings = 0;
  std::unique_ptr<zonalstatistic> statistics;
  std::vector<zone_record> statistics_zones;  // own copy of the zone table

  // -- scenario grids --
  float** scenario_grid = nullptr;  // owned
  std::string scenario_grid_identifier;
  int scenario_month = 0;
  int scenario_grid_index = 0;

  float MissingMarker() const { return -1.f - input_nodata; }
  // A value as the records keep it: outside [-nodata, nodata], or not a number, is missing.
  double StoredValue(double v) const {
    return std::isnan(v) || v < -input_nodata || v > input_nodata ? MissingMarker() : v;
  }

 protected:
  // Lines of the section read whole; 49 with the file number when there is no token.
  void ReadStationFileLine(int f);
  // A section value that no computation can take: err::control_file with its label.
  [[noreturn]] void NotInRange(const std::string& label, float value);
  void ReadScenarioData();
  void CheckSecondStationFile();
  void WriteStatisticsHeader();
  // The quantity line of the statistics file, by method.
  std::string Description() const;
  // Scenario of the step: the monthly grid swap or column 15 of the table.
  void PrepareScenario();
  void WriteScenarioColumn();
  // The step's grid; Interpolate calls it between the statistics' BeginStep and EndStep.
  void ComputeCells();
  template <idw_path Path, bool Anisotropic>
  void ComputeIdwCells();
  template <class CellValue>
  void ForEachActiveCell(CellValue&& cell_value);
  void AddStatistics();
  // Whether the record's equal values can stand for the method's result in every cell.
  bool TakesEqualShortcut() const;
  bool FirstValidValue(float& value) const;
  // Whether a station of file 0 has a value at least -nodata, or strictly above it.
  bool AnyStationValue(bool strictly_above) const;
  // A record that gives no cell a value: what is missing (file and line named), and what
  // the first hour of a run needs instead. Empty when the record gives values.
  struct no_field {
    std::string what, first_hour_needs;
  };
  no_field NoFieldReason() const;
  // " (file, line n)" of the current regression record; "record n" in a binary file.
  std::string RegressionPlace() const;
  // Sets every_station_in_reach.
  void CheckStationReach();
  bool AnyActiveCell() const;
  bool IsActiveCell(int r, int c) const {
    return zone_grid[r][c] != nodata_value &&
           (mpi_regions == nullptr || mpi_regions[r][c] == static_cast<float>(mpi_region));
  }
  idw_stations StationsOf(int f, bool rotated) const;
  idw_params IdwParams() const;
  post_params PostParams() const;
  void WarnNoStation(float x, float y, const char* prefix);
  // Frees and unregisters whatever construction has taken so far.
  void Release();
  // Reads up to the start record of a grid list, which it leaves in line; false when the
  // file ends first. Writes the progress dots; dots tells whether it did.
  bool SearchStartDate(std::FILE* file, int f, bool& dots);
  // 49 naming the file and line when the grid-list line just read, begun at line_start,
  // holds a NUL byte in its date or grid name.
  void CheckGridListLine(std::FILE* file, long line_start);
  // Loads p1..p11 of a record into regression r.
  void SetRegressionRecord(int r, const float* p);
  // 49 naming the file and line when a record lacks parameters it needs.
  void CheckRegressionRecord(const float* p, long line_number);
  // The method's expectation for the line of the regression file, for a file that fails.
  std::string RegressionFileHint() const;
  template <idw_path Path, bool Anisotropic>
  void ComputeMixedCells();
  void ComputeRegressionCells();
  void ComputeLapseCells();
  void ComputeGridListCells();
  void ComputeThiessenCells();
  void ComputeBilinearCells();
  void ComputeSplineCells();
  // One spline pass over the values of file f into grid.
  void SplinePass(int f, float** grid);
  bool SplineHasValue(int f, int r, int c) const;
  // Bilinear value as BilinearValue; fell_back: the IDW of file f was taken.
  float BilinearOrFallback(int f, int row, int col, double* scratch, double x, double y,
                           bool& fell_back);
  // Once per file: a record without any cell on the mesh ran as IDW.
  void WarnMeshFallback(int f);
  // IDW of file f at (x, y) of the frame of the weighting.
  float MeshFallback(int f, double* scratch, double x, double y);
  void ReleaseMesh();
  void ReadListedGrid();
  void ThrowRegressionDateError(const long remembered[4]);
  // Last record dates of the inputs; false when none can be read (as LastDataDate).
  bool LastStationDate(int f, long date[4]);
  bool LastRegressionDate(int r, long date[4]);
  bool LastGridListDate(long date[4]);
  bool ReadLastDataDate(long date[4]);  // all of them, for LastDataDate
  // What LastDataDate found: 0 not read yet, 1 a date, -1 none.
  int last_data_known = 0;
  long last_data_date[4] = {};

  // The dates of one station file's records as they are checked.
  struct record_check {
    long long hours = 0;  // of the record checked last, on the calendar's time line
    long long step = 0;   // [h] between the first two records; 0 before the second
    long line = 0;        // of the record checked last; 0 before the first
    long date[4] = {};    // hour, day, month, year of the record checked last
  };
  record_check record_checks[2];
  std::vector<double> station_parse_values[2];  // a record's values as read

  // The next line of a station file into `line`; false at its end, 49 when reading fails.
  bool ReadStationLine(int f, std::FILE* file, long& line_number);
  [[noreturn]] void RecordFault(int f, long line_number, int column, const std::string& what);
  std::string RecordPlace() const;
  void CheckRecordDate(int f, const station_text::record_fields& r, long line_number);

  std::string line;                                 // reused text of the file readers
  std::vector<std::vector<double>> thread_scratch;  // one per thread, station_count[0] + 1
};
