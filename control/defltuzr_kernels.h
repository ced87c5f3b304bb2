// Pure parts of the run set-up behind defaultini: zone and region ranking, row extents,
// cell geometry, slope and aspect, region transition weights, the partition runs and
// the calendar counters of periodic grids. No diagnostics, no registry, no files:
// each returns a fault that the defaultini member turns into its fatal message.
#pragma once

#include <string>
#include <vector>

#include "control/defltuzr.h"
#include "framework/memory_grids.h"
#include "framework/modelobject.h"

// Raster of the run, as fixed by the zone grid.
struct raster_geometry {
  int ncols = 0, nrows = 0;
  float xllcorner = 0, yllcorner = 0;
  float cellsize = 0;  // [coordinate units, normally m]
  float nodata_value = 0;
};

// The raster of an object that already holds the run's geometry.
inline raster_geometry GeometryOf(const modelobject& o) {
  return {o.ncols, o.nrows, o.xllcorner, o.yllcorner, o.cellsize, o.nodata_value};
}

// Error codes of zones, regions and cell sizes.
namespace grid_err {
inline constexpr int code_range = 3, too_many = 4, no_cells = 7, cell_size = 64;
}

namespace zone_limits {
inline constexpr int max_code = 32767;
inline constexpr int max_zones = 16000;
inline constexpr int max_regions = 30;
}  // namespace zone_limits

// -- zones --

// First and last column whose zone value is not nodata, rows 1..nrows (element 0 unused).
std::vector<row_extent> RowExtents(float** zone_grid, const raster_geometry& g);

enum class zone_fault { none, code_range, too_many, no_cells, bad_weight };

struct zone_tables {
  std::vector<zone_record> zones;  // records 0..nzones, record 0 the totals
  std::vector<int> zone_index;     // zone code 0..max_zone_code -> zone number, 0 when absent
  int nzones = 0;
  int max_zone_code = 0;
  zone_fault fault = zone_fault::none;
  int fault_row = 0, fault_col = 0;  // the cell of a bad_weight fault
};

// Zone table of a zone grid; weights (nullable) are the relative cell areas [-],
// each of which must be positive and not nodata on an active cell.
zone_tables RankZoneCodes(float** zone_grid, float** weights, const raster_geometry& g);

// -- cell geometry --

// Name up to its last '.', or the whole name without one, followed by the suffix.
std::string DerivedFileName(const std::string& name, const std::string& suffix);

struct cell_sizes {
  float x;  // extent in x [coordinate units]
  float y;  // extent in y
  float r;  // area relative to cellsize^2 [-]
};
enum class cell_fault { none, x_zero, y_zero, mismatch, bad_area };
struct cell_sizes_given {
  bool x, y, r;
};

// Completes the sizes of one active cell from the given ones (single precision).
// A created "RelCellArea" without any given size must hold 1 on entry.
cell_fault CompleteCellSizes(cell_sizes_given given, float cellsize, float nodata,
                             cell_sizes& cell) noexcept;

// Left and lower edges of every cell, accumulating the cell sizes (nullable: the
// nominal size) from the western and southern raster edges; nodata outside the zone grid.
void FillCoordinates(float** coord_x, float** coord_y, float** size_x, float** size_y,
                     float** zone_grid, const raster_geometry& g);

struct slope_aspect {
  float slope_deg;   // from the horizontal
  float aspect_deg;  // direction of the downslope, clockwise from north
};
// From the four direct neighbours of a cell, central differences.
slope_aspect SlopeAspectOf(float north, float west, float east, float south,
                           float cellsize) noexcept;

// Replaces the cell by the mean of its valid neighbours inside the raster; unchanged without one.
void FillFromNeighbours(float** grid, int row, int col, const raster_geometry& g) noexcept;

// Slope and aspect grids from an elevation model (either output nullable): borders and
// cells next to a nodata elevation are filled from their neighbours in two passes.
void ComputeSlopeAspectGrids(float** elevation, float** slope, float** aspect,
                             const raster_geometry& g);

// Largest value of a grid over the active cells of the row extents, -9999 when none is larger.
float GridMaximumOver(float** grid, float** zone_grid, const row_extent* extents,
                      const raster_geometry& g);

// -- regions --

enum class region_fault { none, code_range, too_many };

struct region_tables {
  std::vector<region_record> records;  // 0..nregions, record 0 zero
  std::vector<int> region_index;       // region code 0..max_region_code -> region number
  int nregions = 0;
  int max_region_code = 0;
  region_fault fault = region_fault::none;
};

// Region table over the active cells of the zone grid (codes 1..32767, at most 30 regions).
region_tables RankRegionCodes(float** region_grid, float** zone_grid, const raster_geometry& g);

// Weight of the own region at distance d [cells] from the nearest other one, transition T [cells].
float TwoRegionWeight(float d, double transition_cells) noexcept;

struct three_weights {
  float w1, w2, w3;
};
// Weights of own, second and third region from the exact distances [cells] to the nearest
// cells of the second and third region.
three_weights ThreeRegionWeights(double d2, double d3, double transition_cells) noexcept;

struct region_grids {
  float** r1 = nullptr;  // region code of the cell (nodata set outside the zone grid)
  float** r2 = nullptr;  // nullable below 2 regions
  float** r3 = nullptr;  // nullable below 3 regions
  float** w1 = nullptr;
  float** w2 = nullptr;
  float** w3 = nullptr;
};

// Second and third region and the three weights of one row's extent.
void RegionWeightsRow(int row, const region_grids& grids, float** zone_grid,
                      const row_extent& extent, int nregions, double transition_cells,
                      const raster_geometry& g) noexcept;

// Region of the i-th counted cell (from 0) of k, in blocks over P processes from P-1 down to 0.
int PartitionRegion(long i, long k, int process_count) noexcept;

// Runs of equal values in values[first..last]: run q stores value and length at out[2q-1]
// and out[2q]; out holds at least 2 * (last - first + 1) + 1 floats. Returns the run count.
int EncodeRuns(const float* values, int first, int last, float* out) noexcept;

// -- periodic grids --

// Unit letter of a periodicity word: the first of H, D, M, Y that it contains, else 0.
char PeriodicityUnit(const std::string& word);

// Periodicity and persistence options of a standard-grid line into the entry.
void ParseGridOptions(const std::string& options, memory_grid& entry);

enum class periodic_action { none, reread, restore };
// Advances the counters of a periodic entry by one step; a reread also resets them.
periodic_action AdvancePeriodic(memory_grid& entry, long hour, long day, long month) noexcept;

// The dated file name of a periodic re-read.
std::string DatedGridName(const std::string& file_name, long year, long month, long day, long hour);
