// The land-use parameter grids: created and filled for the start date, recomputed in
// the step that ends each day, with the vegetation-period grids, the daily temperature
// statistics and the state grids of the dynamic phenology.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "control/defltuzr.h"
#include "control/landuse.h"
#include "control/multilayer.h"
#include "control/phenology.h"
#include "framework/calendar.h"
#include "framework/diagstream.h"
#include "framework/first_failure.h"
#include "framework/grid_ids.h"
#include "framework/output_files.h"
#include "framework/textio.h"

namespace {

constexpr int history_layers = 8;       // TemperatureMOVAVG7: days 1..7, slot 0 the cold days
constexpr int history_count_slot = 8;   // in the end copy: the days the average counts
constexpr int moving_average_days = 7;  // days in TemperatureMOVAVG7
constexpr int start_times_writecode = 3;
constexpr float min_root_depth_m = 0.01f;
constexpr float min_roughness_m = 0.01f;
constexpr char history_id[] = "TemperatureMOVAVG7";
constexpr char start_times_id[] = "MultipleStartTimes";
constexpr char history_end_copy[] = "TemperatureMOVAVG7_End";  // as WriteEndCopies names it
constexpr char forcing_state_suffix[] = "_forcing.txt";        // beside the history's end copy
constexpr char forcing_state_head[] = "[dynamic_phenology_forcing]";
constexpr int forcing_state_mismatch = 71;  // a state file that does not fit the run

std::string Numbered(const char* identifier, int layer) {
  return identifier + std::to_string(layer);
}

bool UsesTStart(int method) {
  return method == landuse_method::dynamic_phenology_1 ||
         method == landuse_method::dynamic_phenology_2 ||
         method == landuse_method::dynamic_phenology_4;
}

bool IsDynamic(int method) {
  return method >= landuse_method::dynamic_phenology_1;
}

// The methods that follow the forcing of DynamicPhenology_1 while their flag is set.
bool FollowsForcingFirst(int method) {
  return method == landuse_method::dynamic_phenology_2 ||
         method == landuse_method::dynamic_phenology_4;
}

// The land uses' forcing flags kept beside a history's file (the end copy, or the file a
// continued run reads it back from).
std::string ForcingStateName(const std::string& history_file) {
  return textio::Beside(history_file, forcing_state_suffix);
}

// Registry entries of the grids created here, one after the other.
class grid_maker {
 public:
  explicit grid_maker(defaultini& d) : d(d) {
    next = d.FreeGridIndex();
    if (next >= registry_size)
      d.Fatal("no free grid found in memory (at position " + std::to_string(registry_size) + ")\n",
              err::registry_full);
  }

  // A new zero-filled grid (with a stack of layers 0..highest when highest > 0).
  float** Create(const std::string& identifier, int& index, int writecode = 0, int highest = 0) {
    while (next < registry_size && d.memory_grids[next].InUse()) ++next;
    float** grid = d.matrix(1, d.nrows, 1, d.ncols);
    float*** stack = highest > 0 ? d.three_d_matrix(0, highest, 1, d.nrows, d.ncols) : nullptr;
    index = next;
    d.RegisterGrid(next, identifier, grid, stack, highest, identifier, writecode);
    d.memory_grids[next].written_as_stack = false;  // layers first: only the grid is written
    ++d.registered_grid_count;
    ++next;
    return grid;
  }
  // The registered grid of that identifier (its values are the initial state), else a new one.
  float** FindOrCreate(const std::string& identifier, int& index) {
    const int found = d.FindGrid(identifier);
    if (found > 0) {
      index = found;
      return d.memory_grids[found].grid;
    }
    return Create(identifier, index);
  }

 private:
  defaultini& d;
  int next = 0;
};

template <class F>
void ForEachRasterCell(const defaultini& d, F f) {
  for (int r = 1; r <= d.nrows; ++r)
    for (int c = 1; c <= d.ncols; ++c) f(r, c);
}

// The cells of row r's extent in this object's region.
template <class F>
void ForEachExtentCellOfRow(const defaultini& d, int r, F f) {
  for (int c = d.row_extents[r].first; c <= d.row_extents[r].last; ++c)
    if (!d.mpi_regions || d.mpi_regions[r][c] == static_cast<float>(d.mpi_region)) f(r, c);
}

// Rows 1..nrows spread over the threads; a failure (an exception) ends its row. Returns
// the first failing row (nrows + 1 when none failed) with its exception in `failure`.
template <class Row>
int FirstFailingRow(const defaultini& d, Row row, std::exception_ptr& failure) {
  int failed_row = d.nrows + 1;
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= d.nrows; ++r) {
    try {
      row(r);
    } catch (...) {
#pragma omp critical(landuse_failure)
      if (r < failed_row) {
        failed_row = r;
        failure = std::current_exception();
      }
    }
  }
  return failed_row;
}

// Cells of the row extents in this object's region, rows spread over the threads; for cell
// work that only touches its own cell. The failure of the first failing row is thrown.
template <class F>
void ForEachExtentCellInParallel(const defaultini& d, F f) {
  std::exception_ptr failure;
  if (FirstFailingRow(
          d, [&](int r) { ForEachExtentCellOfRow(d, r, f); }, failure) <= d.nrows)
    std::rethrow_exception(failure);
}

// Rows in parallel, each row(out, r) with its messages held back, so that one failure
// alone reaches the run's diagnostics whatever the thread count: the first failing row is
// run again by itself against them, and logs its message and throws (its cells depend on
// nothing another row computes, so it fails again as it did).
template <class Row>
void ForEachRowReportingFirstFailure(defaultini& d, Row row) {
  std::ostream no_console(nullptr);
  diagstream held_back(no_console, "/dev/null", diag_level::fatal);
  std::exception_ptr failure;
  const int failed = FirstFailingRow(
      d, [&](int r) { row(held_back, r); }, failure);
  if (failed > d.nrows) return;
  row(*d.diag, failed);
  std::rethrow_exception(failure);
}

// The land use of a layer-grid value, or null for nodata and for any value that is not
// a table index 1..n (checked before the cast, which a huge value would overflow).
landuse_table_entry* LanduseOf(const defaultini& d, float index) {
  const int n = d.landuse_entries[0].code;
  if (!(index >= 1.0f && index < static_cast<float>(n) + 1.0f)) return nullptr;
  return &d.landuse_entries[static_cast<int>(index)];
}

// A cell's six per-layer parameters of its land use for a date, unbounded; a cell that fails
// is reported to diag.
void LayerParameters(defaultini& d, diagstream& diag, const landuse_table_entry& e, long day,
                     long month, long year, int jd, int k, int r, int c, float z) {
  d.root_depth[k][r][c] = e.GetRootDepthForJulianDay(diag, jd, k, r, c, z);
  d.leaf_area_index[k][r][c] = e.GetLAIForJulianDay(diag, jd, k, r, c, z);
  d.vegetation_coverage[k][r][c] = e.GetVCFForJulianDay(diag, jd, k, r, c, z);
  d.canopy_resistance[k][r][c] = e.GetRscForDate(diag, day, month, year, k, z, r, c);
  d.interception_resistance[k][r][c] =
      e.GetRsInterceptionForDate(diag, day, month, year, k, z, r, c);
  d.roughness_length[k][r][c] = e.GetZ0ForJulianDay(diag, jd, k, r, c, z);
}

// The mean of a cell's daily temperatures over the days the history holds (days 1..7).
float MovingAverage(float*** history, int r, int c, int days) {
  double sum = 0;
  for (int s = 1; s <= moving_average_days; ++s) sum += history[s][r][c];
  return static_cast<float>(sum / days);
}

}  // namespace

void defaultini::InitLanduseGrids(int layer_count) {
  *diag << "1"
        << "[end-entry]";
  if (landuse_layers.empty()) return;
  const int layers = layer_count;
  const auto per_layer = static_cast<std::size_t>(layers) + 1;
  for (auto* v : {&root_depth, &vegetation_coverage, &leaf_area_index, &canopy_resistance,
                  &interception_resistance, &roughness_length, &vegetation_start, &vegetation_stop,
                  &vegetation_duration})
    v->assign(per_layer, nullptr);

  const int n = landuse_entries[0].code;
  max_fixpoint_count = 0;
  dynamic_phenology = multiple_start_times = false;
  for (int i = 1; i <= n; ++i) {
    const landuse_table_entry& e = landuse_entries[i];
    max_fixpoint_count = std::max(max_fixpoint_count, e.fixpoint_count);
    dynamic_phenology = dynamic_phenology || IsDynamic(e.method);
    multiple_start_times = multiple_start_times ||
                           e.method == landuse_method::dynamic_phenology_3 ||
                           e.method == landuse_method::dynamic_phenology_4;
  }
  for (int i = 1; i <= n; ++i) {
    landuse_table_entry& e = landuse_entries[i];
    if (!UsesTStart(e.method)) continue;
    e.forcing_active = true;
    // A run that starts after the latest phenological start puts the fixpoint after
    // TStart on that latest day.
    if (e.JulianDay(start_day, start_month, start_year) > e.maxStartJDforDP1)
      e.tstart_offset = e.maxStartJDforDP1 - e.GetJulDay(e.tstart_fixpoint + 1);
  }
  // The daily part runs in the step whose hour plus min_to_int_end makes 24.
  const long to_day_end = static_cast<long>(std::trunc(min_to_int_end_hours));
  if (to_day_end > 24)
    Fatal("min_to_int_end of " + std::to_string(to_day_end) +
              " h: no time step ends a day, so the land-use parameters would never be updated",
          err::time_interval);
  if (dynamic_phenology) {
    for (auto* v : {&forcing_sum, &pheno_start, &chilling_sum, &forcing_threshold})
      v->assign(per_layer, nullptr);
    if (multiple_start_times) multiple_start_stacks.assign(per_layer, nullptr);
  }

  const int albedo_index = FindGrid("albedo");
  if (albedo_index == 0)
    Fatal(
        "Albedo Grid not found for use within Landuse-Table.\n This grid must be read in as "
        "standard or variable grid (there, it can be created automatically)",
        err::registry_full);
  albedo = memory_grids[albedo_index].grid;
  albedo_read = ReadFromFile(albedo_index);

  grid_maker make(*this);
  evaporation_resistance =
      make.Create("SurfaceEvaporationResistance", evaporation_resistance_index);

  const auto model_cell = [&](int r, int c) { return memory_grids[1].grid[r][c] > nodata_value; };
  std::string history_file;  // of a history read back
  bool history_anew = false;
  stacks_started_anew.clear();
  if (dynamic_phenology) {
    temperature_avg = make.FindOrCreate("TemperatureAVG", temperature_avg_index);
    leaf_fall_start = make.FindOrCreate("StartDayOfLeaveFall", leaf_fall_start_index);
    temperature_days = 0;
    temperature_movavg7_index = FindGrid(history_id);
    const auto empty_history = [&] {
      ForEachRasterCell(*this, [&](int r, int c) {
        const float v = model_cell(r, c) ? 0.0f : nodata_value;
        for (int s = 0; s < history_layers; ++s) temperature_history[s][r][c] = v;
      });
    };
    if (temperature_movavg7_index > 0) {
      temperature_movavg7 = memory_grids[temperature_movavg7_index].grid;
      const given_stack given =
          TakeGivenStack(history_id, temperature_movavg7_index, history_layers);
      temperature_history = memory_grids[temperature_movavg7_index].stack;
      if (given == given_stack::read) {
        RestoreMovingAverage();
        history_file = memory_grids[temperature_movavg7_index].file_name;
      } else if (given == given_stack::built) {
        empty_history();
        history_anew = true;
      }
    } else {
      const int writecode = memory_grids[temperature_avg_index].grid_mode;
      temperature_movavg7 =
          make.Create(history_id, temperature_movavg7_index, writecode, history_layers);
      temperature_history = memory_grids[temperature_movavg7_index].stack;
      ForEachRasterCell(*this, [&](int r, int c) {
        temperature_movavg7[r][c] = model_cell(r, c) ? 0.0f : nodata_value;
      });
      empty_history();
      history_anew = true;
    }
  }

  for (int k = 1; k <= layers; ++k) {
    root_depth[k] = make.Create(Numbered("root_depth", k), root_depth_index);
    vegetation_coverage[k] =
        make.Create(Numbered("vegetation_coverage_degree", k), vegetation_coverage_index);
    leaf_area_index[k] = make.Create(Numbered("leaf_area_index", k), leaf_area_index_index);
    canopy_resistance[k] =
        make.Create(Numbered("SurfaceCanopyResistance", k), canopy_resistance_index);
    interception_resistance[k] =
        make.Create(Numbered("SurfaceIntercepResistance", k), interception_resistance_index);
    roughness_length[k] = make.Create(Numbered("RoughnessLength", k), roughness_length_index);
    vegetation_start[k] = make.FindOrCreate(Numbered("VegetationStart", k), vegetation_start_index);
    vegetation_stop[k] = make.FindOrCreate(Numbered("VegetationStop", k), vegetation_stop_index);
    vegetation_duration[k] =
        make.FindOrCreate(Numbered("VegetationDuration", k), vegetation_duration_index);

    bool start_times_created = false;
    if (dynamic_phenology) {
      forcing_sum[k] = make.FindOrCreate(Numbered("SumOfForcingUnits", k), forcing_sum_index);
      pheno_start[k] = make.FindOrCreate(Numbered("Pheno_start", k), pheno_start_index);
      chilling_sum[k] = make.FindOrCreate(Numbered("SumOfChillingUnits", k), chilling_sum_index);
      forcing_threshold[k] =
          make.FindOrCreate(Numbered("FStar_ForcingThreshold", k), forcing_threshold_index);
    }
    if (dynamic_phenology && multiple_start_times) {
      const std::string id = Numbered(start_times_id, k);
      const int highest = max_fixpoint_count + 1;
      const int found = FindGrid(id);
      if (found > 0) {
        // A stored fixpoint table is the cell's state, like the other phenology grids.
        const given_stack given = TakeGivenStack(id, found, highest);
        multiple_start_stacks[k] = memory_grids[found].stack;
        multiple_start_index = found + 1;
        if (given == given_stack::built) {
          FillStartTimes(k);
          stacks_started_anew.push_back(id);
        }
      } else {
        int index = 0;
        make.Create(id, index, start_times_writecode, highest);
        multiple_start_stacks[k] = memory_grids[index].stack;
        multiple_start_index = index + 1;
        start_times_created = true;
        ClaimDerivedFile(
            diag, ResolvedPath(output_dir, id + "_Start"),
            {"the fixpoint days of layer " + std::to_string(k) + " at the start of the run",
             "the stack " + id});
        FillStartTimes(k);
        stacks_started_anew.push_back(id);
      }
      ClaimEndCopy(id, k, "the fixpoint days of layer " + std::to_string(k));
    }
    if (k == 1) {
      for (int i = 1; i <= n; ++i) {
        landuse_table_entry& e = landuse_entries[i];
        if (!IsDynamic(e.method)) continue;
        e.SetPhenoStart(pheno_start.data());
        e.SetForcingThresholdGrid(forcing_threshold.data());
        e.SetForcingSum(forcing_sum.data());
        e.SetStartTimes(multiple_start_times ? multiple_start_stacks.data() : nullptr,
                        max_fixpoint_count);
      }
    }
    InitialLanduseValues(k);

    WriteStartGrid(Numbered("root_depth", k), root_depth[k]);
    WriteStartGrid(Numbered("vegetation_coverage_degree", k), vegetation_coverage[k]);
    WriteStartGrid(Numbered("leaf_area_index", k), leaf_area_index[k]);
    WriteStartGrid(Numbered("SurfaceCanopyResistance", k), canopy_resistance[k]);
    WriteStartGrid(Numbered("SurfaceIntercepResistance", k), interception_resistance[k]);
    if (start_times_created)
      WriteLayerStack(Numbered(start_times_id, k) + "_Start", multiple_start_stacks[k],
                      max_fixpoint_count + 1);
    if (k == 1) WriteStartGrid("SurfaceEvaporationResistance", evaporation_resistance);
    WriteStartGrid(Numbered("RoughnessLength", k), roughness_length[k]);
  }
  if (history_anew) stacks_started_anew.push_back(history_id);
  if (dynamic_phenology) {
    ClaimEndCopy(history_id, 0, "the daily mean temperatures of the last seven days");
    const std::string flags = ResolvedPath(output_dir, ForcingStateName(history_end_copy));
    ClaimDerivedFile(diag, flags,
                     {"the land uses' forcing flags at the end of the run",
                      std::string("the stack ") + history_id},
                     {WriteErrorText(flags, err::grid_write), err::grid_write});
    // After the start values, which set the flags by the chilling grids: a flag the run
    // continued left wins.
    if (!history_file.empty()) ReadForcingState(history_file);
  }
  ClaimLanduseDay();
}

// The phenology's stacks hold a raster per layer; a stack file holds the layers of each cell
// in turn.
void defaultini::WriteLayerStack(const std::string& file_name, float*** layers, int highest) {
  float*** cells = three_d_matrix(1, nrows, 1, ncols, highest);
  for (int s = 0; s <= highest; ++s)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) cells[r][c][s] = layers[s][r][c];
  try {
    WriteStack(file_name, cells, highest);
  } catch (...) {
    free_three_d_matrix(cells, 1, nrows, 1, ncols, highest);
    throw;
  }
  free_three_d_matrix(cells, 1, nrows, 1, ncols, highest);
}

// A parameter grid as it starts the run, claimed for the run like any other output.
void defaultini::WriteStartGrid(const std::string& grid_name, float** grid) {
  ClaimOutputFile(diag, ResolvedPath(output_dir, grid_name),
                  "the land-use parameter grid \"" + grid_name + "\" at the start of the run");
  WriteGrid(grid_name, grid, write_ascii_grids);
}

// A phenology state kept in a stack, supplied by the control file (a standard or a
// variable grid has no stack), must bring its layers.
void defaultini::RequireStateStack(const std::string& identifier, int index, int highest) {
  if (!memory_grids[index].stack || memory_grids[index].highest_layer < highest)
    Fatal("grid " + identifier + " is registered without its stack of " + std::to_string(highest) +
              " layers",
          err::registry_full);
}

// A phenology stack the control file gives as a standard or variable grid gets its layers
// here: read from the grid's file, as a run wrote it at its end, when the grid is read (a
// standard grid, or a variable grid with read flag 1); else built as the run builds a stack
// of its own (the caller fills it). A stack registered with its layers already is the state.
defaultini::given_stack defaultini::TakeGivenStack(const std::string& identifier, int index,
                                                   int highest) {
  memory_grid& e = memory_grids[index];
  if (e.stack) {
    RequireStateStack(identifier, index, highest);
    return given_stack::taken;
  }
  float*** layers = three_d_matrix(0, highest, 1, nrows, ncols);
  e.stack = layers;
  e.highest_layer = highest;
  attached_stacks.push_back(index);
  if (!ReadFromFile(index)) return given_stack::built;
  float*** cells = nullptr;
  const int stored = ReadStack(e.file_name, cells);
  if (stored != highest) {
    free_three_d_matrix(cells, 1, nrows, 1, ncols, stored);
    Fatal("error reading from " + ResolvedPath(input_dir, e.file_name) + ": highest layer " +
              std::to_string(stored) + " where " + std::to_string(highest) + " is expected (" +
              identifier + ", a stack a run writes at its end as " + identifier + "_End)",
          err::grid_read);
  }
  for (int s = 0; s <= highest; ++s)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) layers[s][r][c] = cells[r][c][s];
  free_three_d_matrix(cells, 1, nrows, 1, ncols, highest);
  return given_stack::read;
}

// The moving average from a history read back: its days counted (slot 8, which the end
// copy fills) and the average over them, as the run that wrote it held it.
void defaultini::RestoreMovingAverage() {
  float*** h = temperature_history;
  bool counted = false;
  ForEachRasterCell(*this, [&](int r, int c) {
    if (!(memory_grids[1].grid[r][c] > nodata_value)) {
      temperature_movavg7[r][c] = nodata_value;
      return;
    }
    if (!counted) {
      temperature_days = static_cast<int>(
          std::clamp(h[history_count_slot][r][c], 0.0f, static_cast<float>(moving_average_days)));
      counted = true;
    }
    temperature_movavg7[r][c] =
        temperature_days > 0 ? MovingAverage(h, r, c, temperature_days) : 0.0f;
  });
}

// A stack kept for a continued run, written at every run's end as "<identifier>_End" in the
// output directory, claimed at set-up.
void defaultini::ClaimEndCopy(const std::string& identifier, int layer, const std::string& what) {
  const std::string path = ResolvedPath(output_dir, identifier + "_End");
  ClaimDerivedFile(diag, path, {what + " at the end of the run", "the stack " + identifier},
                   {StackCreateFailure(path), err::stack_read});
  end_copies.push_back({identifier, layer});
}

// The fixpoint days of every cell at the start of the run: shifted by elevation, the
// dynamic fixpoints of DynamicPhenology_3 still to come open, slot 0 the threshold of
// the last one passed.
void defaultini::FillStartTimes(int k) {
  float*** s = multiple_start_stacks[k];
  const int j0 = calendar::DayOfYear(start_year, start_month, start_day);
  ForEachRasterCell(*this, [&](int r, int c) {
    const landuse_table_entry* e = LanduseOf(*this, landuse_layers[k][r][c]);
    if (!(memory_grids[1].grid[r][c] > nodata_value) || e == nullptr) {
      for (int m = 1; m <= max_fixpoint_count; ++m) s[m][r][c] = nodata_value;
      return;
    }
    const bool method_3 = e->method == landuse_method::dynamic_phenology_3;
    s[0][r][c] = 0;
    // Land uses may have fewer fixpoints than the stack has slots: only their own are read.
    const int own = std::min(e->fixpoint_count, max_fixpoint_count);
    for (int m = own + 1; m <= max_fixpoint_count; ++m) s[m][r][c] = nodata_value;
    for (int m = 1; m <= own; ++m) {
      if (method_3 && e->ForcingThreshold[m] >= 0 && e->JulDays[m] > j0) {
        s[m][r][c] = -1;
      } else {
        const double shift = static_cast<double>(e->AltDep[m]) *
                             (static_cast<double>(memory_grids[2].grid[r][c]) - 400.0);
        // Summed as doubles: a NaN elevation must not pass through an int.
        s[m][r][c] = static_cast<float>(e->JulDays[m] + std::trunc(shift));
      }
      if (method_3 && e->JulDays[m] <= j0 && e->ForcingThreshold[m] > 0)
        s[0][r][c] = e->ForcingThreshold[m];
    }
  });
}

void defaultini::InitialLanduseValues(int k) {
  const long day = start_day, month = start_month, year = start_year;
  // One cell; a cell that fails is reported to out and throws.
  const auto cell = [&](diagstream& out, int r, int c) {
    const bool model = memory_grids[1].grid[r][c] > nodata_value;
    landuse_table_entry* landuse = model ? LanduseOf(*this, landuse_layers[k][r][c]) : nullptr;
    if (landuse) {
      landuse_table_entry& e = *landuse;
      const float z = memory_grids[2].grid[r][c];
      if (UsesTStart(e.method)) {
        if (forcing_sum[k][r][c] < 0) forcing_sum[k][r][c] = 0;
        if (pheno_start[k][r][c] < 0) pheno_start[k][r][c] = static_cast<float>(e.tstart_offset);
        if (chilling_sum[k][r][c] < 0)
          chilling_sum[k][r][c] = 0;
        else {
#pragma omp atomic write
          e.forcing_active = false;  // the cell has a chilling history
        }
        if (forcing_threshold[k][r][c] < 0) forcing_threshold[k][r][c] = e.FStar;
      }
      const int jd = e.JulianDay(day, month, year);
      LayerParameters(*this, out, e, day, month, year, jd, k, r, c, z);
      if (vegetation_start[k][r][c] <= 0)
        vegetation_start[k][r][c] = e.VegetationStartForJulianDay(out, jd, k, r, c, z);
      vegetation_duration[k][r][c] = 0;
      vegetation_stop[k][r][c] = -1;
      if (k == 1) {
        evaporation_resistance[r][c] =
            std::max(0.0f, e.GetRsEvaporationForDate(out, day, month, year, 1, z, r, c));
        // An albedo read from a file is the state the run starts from: where snow lies the
        // first step keeps it, as a continuous run keeps the snow's albedo of the step before.
        if (!albedo_read || albedo[r][c] == nodata_value)
          albedo[r][c] = e.GetAlbedoForJulianDay(out, jd, 1, r, c, z);
      }
      root_depth[k][r][c] = std::max(min_root_depth_m, root_depth[k][r][c]);
      vegetation_coverage[k][r][c] = std::clamp(vegetation_coverage[k][r][c], 0.0f, 1.0f);
      leaf_area_index[k][r][c] = std::max(0.0f, leaf_area_index[k][r][c]);
      canopy_resistance[k][r][c] = std::max(0.0f, canopy_resistance[k][r][c]);
      interception_resistance[k][r][c] = std::max(0.0f, interception_resistance[k][r][c]);
      roughness_length[k][r][c] = std::max(min_roughness_m, roughness_length[k][r][c]);
      return;
    }
    for (float** g : {root_depth[k], leaf_area_index[k], vegetation_coverage[k],
                      canopy_resistance[k], interception_resistance[k]})
      g[r][c] = nodata_value;
    if (k == 1) {
      evaporation_resistance[r][c] = nodata_value;
      if (model) albedo[r][c] = nodata_value;
    }
    for (float** g :
         {roughness_length[k], vegetation_start[k], vegetation_stop[k], vegetation_duration[k]})
      g[r][c] = nodata_value;
    if (dynamic_phenology)
      for (float** g : {forcing_sum[k], pheno_start[k], chilling_sum[k], forcing_threshold[k]})
        g[r][c] = nodata_value;
  };
  ForEachRowReportingFirstFailure(*this, [&](diagstream& out, int r) {
    for (int c = 1; c <= ncols; ++c) cell(out, r, c);
  });
}

void defaultini::UpdateLanduseParameters(long hour, long day, long month, long year,
                                         int step_minutes) {
  if (dynamic_phenology) {
    if (!temperature) {
      const int index = FindGrid("temperature");
      if (index < 1 || index >= registry_size)
        Fatal(
            "could not find grid with label \"temperature\". \nThis grid must be present "
            "(either by interpolating or by reading or as standard grid) for using dynamic "
            "phenology",
            err::grid_missing);
      temperature = memory_grids[index].grid;
      const int theta = FindGrid("MeanThetaInRootZone");
      mean_theta_root_zone = theta > 0 ? memory_grids[theta].grid : nullptr;
    }
    ForEachExtentCellInParallel(*this, [&](int r, int c) {
      if (!(memory_grids[1].grid[r][c] > nodata_value)) return;
      const float weighted = static_cast<float>(step_minutes) * temperature[r][c];
      temperature_avg[r][c] =
          static_cast<float>(temperature_avg[r][c] + static_cast<double>(weighted) / 1440.0);
    });
  }
  const int layers = multilayer_landuse_entries ? multilayer_landuse_entries[1].layer_count : 1;
  const long to_day_end = static_cast<long>(std::trunc(min_to_int_end_hours));

  const bool day_end = hour + to_day_end == 24;
  if (!landuse_layers.empty()) {
    // The stamps of the meteorological data decide which step ends a day; a run whose
    // steps never do would keep the start date's land use for ever.
    // The dates, not the step length, tell: the length handed over is the
    // evapotranspiration interval, or a whole day when that sub-model is off.
    const long now_hours = calendar::DaysSinceEpoch(year, month, day) * 24 + hour;
    if (day_end || day_end_mark_hours < 0) day_end_mark_hours = now_hours;
    if (now_hours - day_end_mark_hours >= 24)
      Fatal("no time step ends a day: hour " + std::to_string(hour) + " + min_to_int_end " +
                std::to_string(to_day_end) + " h does not make 24 within a day of steps of " +
                std::to_string(step_minutes) +
                " minutes, so the land-use parameters would never be updated",
            err::time_interval);
  }
  if (day_end) {
    if (progress_interval == 1) {
      *diag << "INFO: " << std::setw(20) << "actual parameters"
            << " " << day << "." << month << "." << year << " " << hour << ". h"
            << "[end-entry]";
    } else if (progress_interval > 0 && (this->hour + to_day_end) % progress_interval == 0) {
      *diag << "INFO: " << std::setw(20) << "actual parameters"
            << " " << day << "." << month << "." << year << " " << hour << ". h "
            << "(time of meteo data)"
            << "[end-entry]";
    }
    if (dynamic_phenology) {
      temperature_days = std::min(temperature_days + 1, moving_average_days);
      float*** h = temperature_history;
      ForEachExtentCellInParallel(*this, [&](int r, int c) {
        if (!(memory_grids[1].grid[r][c] > nodata_value)) return;
        for (int s = moving_average_days; s > 1; --s) h[s][r][c] = h[s - 1][r][c];
        h[1][r][c] = temperature_avg[r][c];
        temperature_movavg7[r][c] = MovingAverage(h, r, c, temperature_days);
      });
      WriteGridOutput(temperature_movavg7_index);
    }
    if (!landuse_layers.empty()) {
      this->hour = hour, this->day = day, this->month = month, this->year = year;
      if (dynamic_phenology) {
        UpdateDynamicPhenology(calendar::DayOfYear(year, month, day), layers);
        ForEachExtentCellInParallel(*this, [&](int r, int c) {
          if (memory_grids[1].grid[r][c] > nodata_value) temperature_avg[r][c] = 0;
        });
      }
      // Run-wide vegetation-period signals of the grid output.
      const landuse_table_entry& table = landuse_entries[0];
      const int jd = table.JulianDay(day, month, year);
      const bool reset = jd == table.JDVegetationResetForBalance;
      const bool ended = jd == table.JDVegetationWriteForBalance;
      for (int i = 1; i < registry_size && memory_grids[i].InUse(); ++i) {
        if (reset) memory_grids[i].vegper_reset = 1;
        if (ended) memory_grids[i].vegper_ended = 1;
      }
    }
  }

  if (landuse_layers.empty()) return;
  // Every step holds the values of its own day, the day its interval lies in: a step that
  // ends at midnight belongs to the day it ends. The first step of each day computes them,
  // after the phenology of the day before, and so does the first step of a run, so that a
  // run continued from another holds what the continuous run holds; one that starts inside
  // a day takes then what the day's earlier steps left (TakeLanduseDay).
  const long step_end_hours = calendar::DaysSinceEpoch(year, month, day) * 24 + hour + to_day_end;
  const long own_day = (step_end_hours - 1) / 24;
  const bool first_step = values_day < 0;
  if (own_day != values_day) {
    const calendar::date t = calendar::DateFromDaysSinceEpoch(own_day);
    DailyLanduseValues(t.day, t.month, t.year, layers);
    values_day = own_day;  // only once they are made: a failed day is not taken as done
  }
  if (first_step) TakeLanduseDay(step_end_hours, step_minutes, own_day);
  ForEachExtentCellInParallel(*this, [&](int r, int c) {
    const bool model = memory_grids[1].grid[r][c] > nodata_value;
    for (int k = 1; k <= layers; ++k) {
      if (!model) {
        vegetation_duration[k][r][c] = nodata_value;
      } else if (vegetation_start[k][r][c] >= 0 && vegetation_stop[k][r][c] <= 0) {
        vegetation_duration[k][r][c] += 1;
      }
    }
  });
}

void defaultini::TakeLanduseDay(long step_end_hours, int step_minutes, long own_day) {
  const held_day held = std::move(landuse_day);
  landuse_day = {};
  // A run that starts with a day's first step computes the day's values as the continuous run.
  const long step_begin_minutes = step_end_hours * 60 - step_minutes;
  if (held.from == held_day::source::none || step_begin_minutes % 1440 == 0) return;
  const std::string path = ResolvedPath(input_dir, landuse_day_file);
  const calendar::date t = calendar::DateFromDaysSinceEpoch(own_day);
  const std::string starts = "this run starts inside " + std::to_string(t.day) + "." +
                             std::to_string(t.month) + "." + std::to_string(t.year);
  const std::string fresh =
      ", so its steps of that day hold the day's land-use values as computed afresh (the root "
      "depth of vegetation layer 1 not lowered to the thaw depth of the day's earlier steps), "
      "not those the run it continues held";
  if (held.from == held_day::source::missing) {
    *diag << "WARNING: no " << path << ": " << starts << fresh
          << "; a run writes the file at its end"
          << "[end-entry]";
    return;
  }
  // The run it continues ended with the day before: the step length handed over (a day
  // with the evapotranspiration off) is not the step's, and this run starts the day.
  if (!held.under_way && held.day == own_day - 1) return;
  if (!held.under_way || held.day != own_day) {
    const calendar::date h = calendar::DateFromDaysSinceEpoch(held.day);
    *diag << "WARNING: " << path << " holds the land-use values of " << h.day << "." << h.month
          << "." << h.year << " as the run that wrote it left them "
          << (held.under_way ? "inside that day" : "at its end") << ", but " << starts
          << ": not taken" << fresh << "[end-entry]";
    return;
  }
  ForEachExtentCellInParallel(*this, [&](int r, int c) {
    const float v = held.root_depth1[static_cast<std::size_t>(r - 1) * ncols + (c - 1)];
    if (v != held.nodata && root_depth[1][r][c] != nodata_value) root_depth[1][r][c] = v;
  });
}

void defaultini::DailyLanduseValues(long day, long month, long year, int layers) {
  // Where snow lies the albedo is the snow's, which the snow model wrote at the end of the
  // last step and the evapotranspiration reads before the snow model's next step: at daily
  // steps that is every step.
  const int snow_index = FindGrid(grid_id::days_snow);
  float** const snow_days = snow_index > 0 ? memory_grids[snow_index].grid : nullptr;
  // One cell; a cell that fails is reported to out and throws.
  const auto cell = [&](diagstream& out, int r, int c) {
    if (!(memory_grids[1].grid[r][c] > nodata_value)) return;
    const float z = memory_grids[2].grid[r][c];
    for (int k = 1; k <= layers; ++k) {
      const landuse_table_entry* landuse = LanduseOf(*this, landuse_layers[k][r][c]);
      if (!landuse) {
        if (k == 1) albedo[r][c] = evaporation_resistance[r][c] = nodata_value;
        for (float** g :
             {root_depth[k], leaf_area_index[k], vegetation_coverage[k], interception_resistance[k],
              canopy_resistance[k], roughness_length[k], vegetation_start[k], vegetation_stop[k]})
          g[r][c] = nodata_value;
        continue;
      }
      const landuse_table_entry& e = *landuse;
      const int jd = e.JulianDay(day, month, year);
      if (k == 1) {
        if (!(snow_days && snow_days[r][c] > 0))
          albedo[r][c] = e.GetAlbedoForJulianDay(out, jd, 1, r, c, z);
        evaporation_resistance[r][c] = e.GetRsEvaporationForDate(out, day, month, year, 1, z, r, c);
      }
      LayerParameters(*this, out, e, day, month, year, jd, k, r, c, z);
      if (jd == e.JDVegetationResetForBalance) {
        vegetation_start[k][r][c] = vegetation_stop[k][r][c] = -1;
        vegetation_duration[k][r][c] = 0;
      }
      if (vegetation_start[k][r][c] <= 0)
        vegetation_start[k][r][c] = e.VegetationStartForJulianDay(out, jd, k, r, c, z);
      if (vegetation_stop[k][r][c] < 0)
        vegetation_stop[k][r][c] = e.VegetationStopForJulianDay(out, jd, k, r, c, z);
      root_depth[k][r][c] = std::max(min_root_depth_m, root_depth[k][r][c]);
      vegetation_coverage[k][r][c] = std::clamp(vegetation_coverage[k][r][c], 0.0f, 1.0f);
      leaf_area_index[k][r][c] = std::max(0.0f, leaf_area_index[k][r][c]);
      interception_resistance[k][r][c] = std::max(0.0f, interception_resistance[k][r][c]);
      if (roughness_length[k][r][c] <= 0) roughness_length[k][r][c] = min_roughness_m;
    }
  };
  ForEachRowReportingFirstFailure(*this, [&](diagstream& out, int r) {
    ForEachExtentCellOfRow(*this, r, [&](int row, int c) { cell(out, row, c); });
  });
}

void defaultini::UpdateDynamicPhenology(int julian_day, int layer_count) {
  const int n = landuse_entries[0].code;
  for (int i = 1; i <= n; ++i) {
    landuse_table_entry& e = landuse_entries[i];
    if ((e.method == landuse_method::dynamic_phenology_2 && julian_day == e.DP2_t0_dorm) ||
        (e.method == landuse_method::dynamic_phenology_4 && julian_day == e.DP4_t0_dorm))
      e.forcing_active = false;
  }
  const int highest = max_fixpoint_count + 1;
  std::vector<float> slots(static_cast<std::size_t>(highest) + 1);
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!(memory_grids[1].grid[r][c] > nodata_value)) continue;
      phenology::cell_state cell;
      cell.temperature = temperature_avg[r][c];
      cell.temperature7 = temperature_movavg7[r][c];
      cell.has_theta = mean_theta_root_zone != nullptr;
      cell.theta = cell.has_theta ? mean_theta_root_zone[r][c] : 0.0f;
      cell.leaf_fall = leaf_fall_start[r][c];
      cell.cold_days = temperature_history[0][r][c];
      for (int k = 1; k <= layer_count; ++k) {
        const landuse_table_entry* landuse = LanduseOf(*this, landuse_layers[k][r][c]);
        if (!landuse || !IsDynamic(landuse->method)) continue;
        const landuse_table_entry& e = *landuse;
        phenology::layer_state layer{forcing_sum[k][r][c], pheno_start[k][r][c],
                                     chilling_sum[k][r][c], forcing_threshold[k][r][c]};
        // The cell's fixpoint slots of this layer, gathered from the stack.
        phenology::fixpoint_slots view;
        if (multiple_start_times) {
          for (int s = 0; s <= highest; ++s) slots[s] = multiple_start_stacks[k][s][r][c];
          view = {slots.data(), highest, nodata_value};
        }
        phenology::Advance(e, julian_day, cell, layer, view);
        if (multiple_start_times)
          for (int s = 0; s <= highest; ++s) multiple_start_stacks[k][s][r][c] = slots[s];
        forcing_sum[k][r][c] = layer.forcing;
        pheno_start[k][r][c] = layer.start;
        chilling_sum[k][r][c] = layer.chilling;
        forcing_threshold[k][r][c] = layer.threshold;
      }
      leaf_fall_start[r][c] = cell.leaf_fall;
      temperature_history[0][r][c] = cell.cold_days;
    }
  }
}

// The phenology's stacks as the run leaves them, from which a continued run starts: the
// fixpoint days of every layer and the temperature history with, in its slot 8, the days
// its average counts. Every copy is written, also when one fails; the first failure is
// thrown after them.
void defaultini::WriteEndCopies() {
  first_failure failure;
  for (const end_copy& copy : end_copies) {
    const std::string name = copy.identifier + "_End";
    const int k = copy.layer;
    failure.Attempt([&] {
      if (k == 0) {
        if (!temperature_history) return;
        float*** h = temperature_history;
        ForEachRasterCell(*this, [&](int r, int c) {
          if (memory_grids[1].grid[r][c] > nodata_value)
            h[history_count_slot][r][c] = static_cast<float>(temperature_days);
        });
        WriteLayerStack(name, h, history_layers);
        WriteForcingState();
        return;
      }
      if (k < static_cast<int>(multiple_start_stacks.size()) && multiple_start_stacks[k])
        WriteLayerStack(name, multiple_start_stacks[k], max_fixpoint_count + 1);
    });
  }
  end_copies.clear();
  failure.Rethrow();
}

// Text, a line per land use of DynamicPhenology_1, _2 and _4: its code, then 1 while it follows
// the forcing of DynamicPhenology_1 (it has had no chilling history yet), else 0.
void defaultini::WriteForcingState() {
  const std::string path = ResolvedPath(output_dir, ForcingStateName(history_end_copy));
  std::vector<const landuse_table_entry*> flagged;
  for (int i = 1; i <= landuse_entries[0].code; ++i)
    if (UsesTStart(landuse_entries[i].method)) flagged.push_back(&landuse_entries[i]);
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, "w", reason);
  if (!f) WriteError(path, err::grid_write, reason);
  bool ok = std::fprintf(f,
                         "%s\n%zu (land uses; each: its code, then 1 while it follows the forcing "
                         "of DynamicPhenology_1, else 0)\n",
                         forcing_state_head, flagged.size()) > 0;
  for (const landuse_table_entry* e : flagged)
    ok = ok && std::fprintf(f, "%d %d\n", e->code, e->forcing_active ? 1 : 0) > 0;
  if (!textio::CloseWritten(f) || !ok) WriteError(path, err::grid_write);
}

// The flags the run continued left beside its history: a land use without chilling history
// at that run's start follows the forcing of DynamicPhenology_1 until its dormancy day, as the
// continuous run does, although the chilling grid it left holds 0 or more. Without the file (a
// history of an older version) the flags stay as the start set them. A land use the file does
// not name keeps its flag too.
void defaultini::ReadForcingState(const std::string& history_file) {
  const std::string path = ResolvedPath(input_dir, ForcingStateName(history_file));
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    bool matters = false;
    for (int i = 1; i <= landuse_entries[0].code; ++i)
      matters = matters || FollowsForcingFirst(landuse_entries[i].method);
    if (matters)
      *diag << "WARNING: no " << path << " beside the temperature history read back: a land use "
            << "of DynamicPhenology_2 or _4 follows the forcing of DynamicPhenology_1 only where "
               "this run's chilling grid is negative in all its cells, as in a run of its own; "
               "one the run continued started without chilling history follows its own method "
               "from this run's start instead of from its dormancy day"
            << "[end-entry]";
    return;
  }
  textio::file_closer closer{f};
  const auto mismatch = [&](const std::string& what) {
    Fatal("error in storage file content reading " + path + ": " + what +
              "; a continued run reads the land uses' forcing flags that the run it continues "
              "wrote at its end beside " +
              history_end_copy,
          forcing_state_mismatch);
  };
  std::string head;
  if (!textio::ReadToken(f, head) || head != forcing_state_head)
    mismatch("no section " + std::string(forcing_state_head));
  int count = 0;
  if (std::fscanf(f, "%d", &count) != 1 || !textio::CountFits(f, count))
    mismatch("no count of land uses");
  textio::SkipLine(f);
  for (int line = 1; line <= count; ++line) {
    int code = 0, flag = 0;
    if (std::fscanf(f, "%d %d", &code, &flag) != 2 || (flag != 0 && flag != 1))
      mismatch("land use " + std::to_string(line) + " of " + std::to_string(count) +
               ": no code followed by 0 or 1");
    for (int i = 1; i <= landuse_entries[0].code; ++i) {
      landuse_table_entry& e = landuse_entries[i];
      if (e.code == code && UsesTStart(e.method)) e.forcing_active = flag == 1;
    }
  }
}

void defaultini::CheckContinuedPhenology(int read_flag) {
  if (read_flag != 1 || stacks_started_anew.empty()) return;
  std::string names, lines;
  for (const std::string& id : stacks_started_anew) {
    const bool fixpoints = id != history_id;
    names += (names.empty() ? "" : ", ") + id;
    lines += "    " + id + "_End " + id + " 0 0\n    0      # write code" +
             (fixpoints ? ": the copy is written anyway" : "") + "\n    1      # read" +
             (fixpoints ? ": the fixpoint days the first run left" : "") + "\n";
  }
  *diag << "WARNING: this run reads the states of an earlier run, but not the dynamic "
           "phenology's stacks "
        << names
        << ": they start as in a run of its own (the fixpoint days of the land-use table, "
           "shifted by elevation, and no daily temperatures), not where the earlier run left "
           "them. To read back the copies it wrote at its end, give them as variable grids "
           "with read flag 1 (a grid listed already: its read flag 1; a grid added: the count "
           "of [variable_grids] one more):\n"
        << lines << "[end-entry]";
  stacks_started_anew.clear();  // said once
}

void defaultini::FinishLanduseGrids() {
  first_failure failure;
  // A run that failed, at set-up or inside a step, leaves the stacks of the run it continues
  // as they were: it can be started again from them.
  if (initialized == 1 && !run_end_writes::RunFailed()) failure.Attempt([&] { WriteEndCopies(); });
  end_copies.clear();
  if (memory_grids) {
    // The stacks given to the control file's grids are the phenology's, not the registry's.
    for (const int index : attached_stacks) {
      memory_grid& e = memory_grids[index];
      if (e.stack) free_three_d_matrix(e.stack, 0, e.highest_layer, 1, nrows, ncols);
      e.stack = nullptr;
      e.highest_layer = 1;
    }
  }
  attached_stacks.clear();
  temperature_history = nullptr;
  for (auto* v :
       {&root_depth, &vegetation_coverage, &leaf_area_index, &canopy_resistance,
        &interception_resistance, &roughness_length, &vegetation_start, &vegetation_stop,
        &vegetation_duration, &forcing_sum, &pheno_start, &chilling_sum, &forcing_threshold})
    v->clear();
  multiple_start_stacks.clear();
  failure.Rethrow();
}
