/*
 * Keeps a fixed-size table of grids, each found by its identifier, and gathers weighted statistics
 * over grid values. An index from FreeGridIndex goes to RegisterGrid, which fills the entry and
 * allocates the accumulators its write code asks for; FindGrid and the Require methods then turn
 * identifiers back into indices until UnregisterGrid clears the entry. An entry borrows its grid
 * and stack pointers but owns its sum, minimum, maximum and vegper accumulators. The statistics
 * share one set of running sums in the object, so the order is ResetGridStats, then the Add
 * methods, then GetGridStats, one grid at a time.
 */
#include "framework/memory_grids.h"

#include <cmath>
#include <string>

#include "framework/grid_ids.h"
#include "framework/modelobject.h"

namespace {

// Frees the accumulator grids an entry owns and forgets their file names.
void ReleaseAccumulators(memory_grid& entry) {
  memory_handling allocator;
  // The bounds come from the entry, not from the object's current nrows and ncols, so they match
  // those used when the accumulators were allocated.
  allocator.free_dmatrix(entry.sum_grid, 1, entry.acc_rows, 1, entry.acc_cols);
  allocator.free_matrix(entry.min_grid, 1, entry.acc_rows, 1, entry.acc_cols);
  allocator.free_matrix(entry.max_grid, 1, entry.acc_rows, 1, entry.acc_cols);
  allocator.free_dmatrix(entry.vegper_grid, 1, entry.acc_rows, 1, entry.acc_cols);
  // Clearing the pointers lets this run again on the same entry, as happens when an index is
  // unregistered and later registered anew, without freeing a grid twice.
  entry.sum_grid = nullptr;
  entry.min_grid = nullptr;
  entry.max_grid = nullptr;
  entry.vegper_grid = nullptr;
  entry.sum_file_name.clear();
  entry.min_file_name.clear();
  entry.max_file_name.clear();
  entry.vegper_file_name.clear();
}

}  // namespace

memory_grid* NewGridRegistry() {
  // The extra element makes indices 0 to registry_size addressable. Registration accepts only 1 to
  // registry_size - 1, because 0 means "not found" and registry_size means "no free entry".
  return new memory_grid[registry_size + 1];
}

void DeleteGridRegistry(memory_grid* registry) {
  if (!registry) return;
  // Only the accumulators are freed; the grids and stacks the entries point to are left to whoever
  // allocated them.
  for (int i = 0; i <= registry_size; ++i) ReleaseAccumulators(registry[i]);
  delete[] registry;
}

// -- registration --

void modelobject::RegisterGrid(int index, const std::string& file_name, float** grid,
                               float*** stack, int highest_layer, const std::string& identifier,
                               int writecode) {
  // A full table needs no check by the caller: FreeGridIndex then returns registry_size, which is
  // refused here before memory_grids is touched.
  if (index < 1 || index >= registry_size)
    Fatal("no free grid in memory,(max. " + std::to_string(registry_size) + ")!",
          err::registry_full);
  memory_grid& entry = memory_grids[index];
  // Must come before acc_rows and acc_cols are overwritten below, since accumulators left from an
  // earlier registration are freed with the old bounds.
  ReleaseAccumulators(entry);

  entry.file_name = file_name;
  entry.identifier = identifier;
  entry.grid = grid;
  entry.stack = stack;
  entry.written_as_stack = stack != nullptr;
  entry.highest_layer = highest_layer;

  // Each decimal digit of writecode is a separate setting, read from the right: grid mode, sum
  // mode, extremes, vegper mode. For example, 1213 gives grid_mode 3, sum_mode 1, extremes 2
  // (maximum only) and vegper_mode 1.
  entry.grid_mode = writecode % 10;
  entry.sum_mode = (writecode % 100) / 10;
  const int extremes = (writecode % 1000) / 100;
  entry.vegper_mode = (writecode % 10000) / 1000;
  entry.accumulated_steps = 0;
  entry.stack_dates_written.clear();
  entry.shared.clear();
  entry.made_from.clear();
  entry.owner = this;
  entry.minmax_started = 0;
  // The extremes digit is 1 for the minimum, 2 for the maximum and 3 for both; other digits
  // allocate neither.
  entry.write_min = extremes == 1 || extremes == 3;
  entry.write_max = extremes == 2 || extremes == 3;

  // Stored for ReleaseAccumulators, which has to free with exactly these bounds.
  entry.acc_rows = nrows;
  entry.acc_cols = ncols;
  if (entry.sum_mode != 0) {
    entry.sum_grid = dmatrix(1, nrows, 1, ncols);
    entry.sum_file_name = file_name;
  }
  if (entry.write_min) {
    entry.min_grid = matrix(1, nrows, 1, ncols);
    entry.min_file_name = file_name;
  }
  if (entry.write_max) {
    entry.max_grid = matrix(1, nrows, 1, ncols);
    entry.max_file_name = file_name;
  }
  if (entry.vegper_mode != 0) {
    entry.vegper_grid = dmatrix(1, nrows, 1, ncols);
    entry.vegper_file_name = file_name;
  }
}

// Detaches the entry without freeing the grid or stack it pointed to; an index outside the table
// is ignored.
void modelobject::UnregisterGrid(int index) {
  if (index < 0 || index > registry_size) return;
  memory_grid& entry = memory_grids[index];
  entry.file_name.clear();
  entry.identifier.clear();
  entry.grid_mode = 0;
  entry.highest_layer = 0;
  entry.grid = nullptr;
  entry.stack = nullptr;
  entry.written_as_stack = false;
  entry.accumulated_steps = 0;
  entry.stack_dates_written.clear();
  entry.shared.clear();
  entry.made_from.clear();
  entry.owner = nullptr;
  // Cached vegetation grids and flags belong to the grid that leaves; a later
  // registration in this entry must look its own up.
  entry.vegetation_start = entry.vegetation_stop = entry.vegetation_duration = nullptr;
  entry.vegper_ended = entry.vegper_reset = 0;
  // The mode digits stay; the next registration sets them anew.
  ReleaseAccumulators(entry);
}

// Returns the lowest unused index, or registry_size if there is no registry or no room, a value
// RegisterGrid rejects.
int modelobject::FreeGridIndex() const {
  if (!memory_grids) return registry_size;
  for (int i = 1; i < registry_size; ++i)
    if (!memory_grids[i].InUse()) return i;
  return registry_size;
}

// -- lookup --

int modelobject::FindGrid(const std::string& identifier) {
  // An empty identifier is never looked up, so an entry registered without one cannot be found by
  // accident. With duplicate identifiers the lowest index wins.
  if (!memory_grids || identifier.empty()) return 0;
  for (int i = 1; i < registry_size; ++i)
    if (memory_grids[i].InUse() && memory_grids[i].identifier == identifier) return i;
  return 0;
}

// Prefers the glacierized_cells grid and falls back to ice_firn. The flag is true only when the
// fallback supplied the result; if neither is registered, the result is null and the flag false.
float** modelobject::FindGlacierShare(bool& ice_firn) {
  ice_firn = false;
  if (const int i = FindGrid(grid_id::glacierized_cells); i > 0) return memory_grids[i].grid;
  const int k = FindGrid(grid_id::ice_firn);
  ice_firn = k > 0;
  return k > 0 ? memory_grids[k].grid : nullptr;
}

int modelobject::RequireGrid(const std::string& identifier) {
  return RequireGrid(identifier, "");
}

int modelobject::RequireGrid(const std::string& identifier, const std::string& hint) {
  const int index = FindGrid(identifier);
  if (index == 0)
    Fatal("\n---------------- !!! ERROR !!!  --------------------------\n" + identifier +
              " not found in memory,\nThese data are needed within " + name +
              " \nif they are interpolated data, please specify an interpolator for\n" +
              identifier +
              " in the control file or read it in as a standardfile,\n"
              "-----------------------------------------------------------\n" +
              hint,
          err::grid_missing);
  return index;
}

namespace {

// "a, b or c" / "a, b, c or d" as the missing-grid messages list them.
std::string ListIdentifiers(const std::string* ids, int count) {
  std::string list = ids[0];
  for (int i = 1; i < count; ++i) list += (i == count - 1 ? " or " : ", ") + ids[i];
  return list;
}

}  // namespace

// Index of the first identifier, in argument order, that is registered; error 33 for none.
static int RequireOneOf(modelobject& object, const std::string* ids, int count) {
  // Argument order is the priority: if several of the grids are registered, the first one named is
  // used, whatever its place in the table.
  for (int i = 0; i < count; ++i)
    if (int index = object.FindGrid(ids[i])) return index;
  const std::string list = ListIdentifiers(ids, count);
  object.Fatal(
      "\n---------------- !!! ERROR !!!  ------------------------------------\n"
      "Wether " +
          list + " \nwhere found in memory,\nOne of these data sets has to be present within " +
          object.name +
          " \nIf the data are to be interpolated, please specify an interpolatior for\n" + list +
          " in the control file,\nor read it as a standard grid \n" + std::string(71, '-') + "\n",
      err::grid_missing);
}

int modelobject::RequireOneOf3Grids(const std::string& id1, const std::string& id2,
                                    const std::string& id3) {
  const std::string ids[] = {id1, id2, id3};
  return RequireOneOf(*this, ids, 3);
}

int modelobject::RequireOneOf4Grids(const std::string& id1, const std::string& id2,
                                    const std::string& id3, const std::string& id4) {
  const std::string ids[] = {id1, id2, id3, id4};
  return RequireOneOf(*this, ids, 4);
}

// -- grid statistics --

void modelobject::ResetGridStats(double nodata) {
  grid_stat_nodata = nodata;
  // The zeros for minimum and maximum are placeholders; grid_stat_started makes the first accepted
  // value replace both, so an all-positive grid does not report a minimum of 0.
  grid_stat_weight = grid_stat_min = grid_stat_max = grid_stat_sum = grid_stat_sumsq = 0;
  grid_stat_started = false;
}

namespace {

// One value into the sums of the grid statistics; nodata and below nodata + 1 skipped.
inline void AddStat(double value, float weight, double nodata, double& weight_sum, double& sum,
                    double& sumsq, double& low, double& high, bool& started) {
  // With nodata -9999, anything up to and including -9998 is skipped. Writing the test as a
  // negated "greater than" also skips NaN, which would otherwise spoil the sums.
  if (!(value > nodata + 1)) return;
  weight_sum += weight;
  sum += value * weight;
  sumsq += value * value * weight;
  if (!started) {
    low = high = value;
    started = true;
  } else if (value < low) {
    low = value;
  } else if (value > high) {
    high = value;
  }
}

// AddStat over a row with the sums in locals: a grid writer adds every cell.
template <class T>
void AddRow(double& weight_sum, double& sum, double& sumsq, double& low, double& high,
            bool& started, double nodata, const T* values, const float* weights, int first,
            int last) {
  // Running values are loaded first and stored back at the end, so successive rows continue the
  // same statistics. Null weights count each cell as 1, and double cells are rounded to float
  // before being added.
  double w = weight_sum, s = sum, q = sumsq, lo = low, hi = high;
  bool any = started;
  for (int c = first; c <= last; ++c)
    AddStat(static_cast<float>(values[c]), weights ? weights[c] : 1.0f, nodata, w, s, q, lo, hi,
            any);
  weight_sum = w, sum = s, sumsq = q, low = lo, high = hi, started = any;
}

}  // namespace

void modelobject::AddGridStat(double value, float weight) {
  AddStat(value, weight, grid_stat_nodata, grid_stat_weight, grid_stat_sum, grid_stat_sumsq,
          grid_stat_min, grid_stat_max, grid_stat_started);
}

void modelobject::AddGridStatRow(const float* values, const float* weights, int first, int last) {
  AddRow(grid_stat_weight, grid_stat_sum, grid_stat_sumsq, grid_stat_min, grid_stat_max,
         grid_stat_started, grid_stat_nodata, values, weights, first, last);
}

void modelobject::AddGridStatRow(const double* values, const float* weights, int first, int last) {
  AddRow(grid_stat_weight, grid_stat_sum, grid_stat_sumsq, grid_stat_min, grid_stat_max,
         grid_stat_started, grid_stat_nodata, values, weights, first, last);
}

void modelobject::GetGridStats(float& count, float& minimum, float& maximum, float& sum,
                               float& mean, float& stddev) {
  constexpr float none = -9999.f;
  // The count is the sum of the weights, so it can be fractional when cells are weighted.
  count = static_cast<float>(grid_stat_weight);
  minimum = static_cast<float>(grid_stat_min);
  maximum = static_cast<float>(grid_stat_max);
  sum = static_cast<float>(grid_stat_sum);
  // With no accepted value the mean is -9999, while minimum, maximum and sum stay at the 0 set by
  // the reset.
  mean = count > 0 ? static_cast<float>(grid_stat_sum / grid_stat_weight) : none;
  if (count > 2) {
    // Sample variance from the running sums: values 1, 2 and 3 with weight 1 give sum 6 and sum of
    // squares 14, so (14 - 36 / 3) / 2 = 1. A total weight of 2 or less yields -9999 instead.
    const float variance =
        (static_cast<float>(grid_stat_sumsq) - sum * sum / count) / (count - 1.f);
    // Rounding can push the variance of nearly equal values slightly below zero; it then counts as
    // 0 rather than giving NaN.
    stddev = variance > 0 ? std::sqrt(variance) : 0.f;
  } else {
    stddev = none;
  }
}
