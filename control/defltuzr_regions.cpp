// Regression regions with their transition weights, and the partition of the active
// cells among the processes of a run.
#include <algorithm>
#include <cmath>

#include "control/defltuzr_kernels.h"

namespace {
// pi/2 to the precision the weight blend has always used.
constexpr double half_pi = 1.5707963;
}  // namespace

// -- kernels --

region_tables RankRegionCodes(float** region_grid, float** zone_grid, const raster_geometry& g) {
  // Two passes: the first collects the distinct codes of the cells inside the zones, the second
  // sums up the cells of each region. Ranks follow the code, not the order of discovery: codes 7,
  // 3 and 12 get indices 2, 1 and 3. A fault returns with incomplete tables, so the caller has to
  // test it first.
  region_tables t;
  std::vector<int> code_map(zone_limits::max_code + 1, 0);
  std::vector<int> codes;
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (zone_grid[r][c] == g.nodata_value) continue;
      const double code = std::trunc(static_cast<double>(region_grid[r][c]));
      // The negated range also refuses NaN. Truncation comes first: 2.9 is region 2, but 0.5
      // becomes 0 and is a fault.
      if (!(code >= 1.0 && code <= zone_limits::max_code)) {
        t.fault = region_fault::code_range;
        return t;
      }
      const int k = static_cast<int>(code);
      if (code_map[k] != 0) continue;
      if (t.nregions == zone_limits::max_regions) {
        t.fault = region_fault::too_many;
        return t;
      }
      // This number merely marks the code as seen; the loop after the sort overwrites it with the
      // rank.
      code_map[k] = ++t.nregions;
      t.max_region_code = std::max(t.max_region_code, k);
      codes.push_back(k);
    }
  }
  std::sort(codes.begin(), codes.end());
  for (int i = 0; i < t.nregions; ++i) code_map[codes[i]] = i + 1;
  // Codes not found keep index 0. The table ends at the largest code found, which limits what may
  // be looked up.
  t.region_index.assign(code_map.begin(), code_map.begin() + t.max_region_code + 1);

  t.records.assign(static_cast<size_t>(t.nregions) + 1, region_record{});
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      const float v = region_grid[r][c];
      if (zone_grid[r][c] == g.nodata_value || v == g.nodata_value) continue;
      region_record& rec = t.records[t.region_index[static_cast<int>(std::trunc(v))]];
      rec.row_mean += r;
      rec.col_mean += c;
      rec.cell_count += 1;
    }
  }
  for (int i = 1; i <= t.nregions; ++i) {
    region_record& rec = t.records[i];
    rec.row_mean /= rec.cell_count;
    rec.col_mean /= rec.cell_count;
    // Cut to a whole cell: rows 2 and 5 sum to 7, and 7 / 2 gives row 3. In a bent or split region
    // this cell may lie outside it.
    rec.row = static_cast<int>(rec.row_mean);
    rec.col = static_cast<int>(rec.col_mean);
  }
  return t;
}

float TwoRegionWeight(float d, double transition_cells) noexcept {
  const float w = static_cast<float>(d / (2 * transition_cells) + 0.5);
  return std::clamp(w, 0.5f, 1.0f);
}

three_weights ThreeRegionWeights(double d2, double d3, double t_cells) noexcept {
  // Inverse-distance blend: the own region weighs by its depth inside the transition
  // zone, the others by their distance beyond it.
  const auto positive = [](double v) { return v > 0 ? v : 1.0; };
  // With the nearest border exactly t_cells away this difference is 0, and 1 / a would divide by
  // it; positive puts 1 in its place.
  const double a = positive(t_cells - std::min(d2, d3));
  const double b = positive(d2 + t_cells);
  const double c = positive(d3 + t_cells);
  const double t = std::cos(std::min({a, b, c}) / t_cells * half_pi);
  // Lowering the three reciprocals by the same s sharpens the contrast between near and far. For
  // t_cells = 4, d2 = 1 and d3 = 2, a, b and c are 3, 5 and 6, s is about 0.089, and the weights
  // come to about 0.56, 0.26 and 0.18.
  const double s = (0.9 - 0.5 * t) / (2 * t_cells);
  const double p = std::max(1 / a - s, 0.0);
  const double q = std::max(1 / b - s, 0.0);
  const double u = std::max(1 / c - s, 0.0);
  const double sum = p + q + u;
  three_weights w;
  w.w1 = static_cast<float>(p / sum);
  w.w2 = static_cast<float>(q / sum);
  // Rounding to float can lift w1 + w2 just above 1, which would make w3 negative.
  if (w.w1 + w.w2 > 1.0f) w.w2 = 1.0f - w.w1;
  w.w3 = 1.0f - (w.w1 + w.w2);
  return w;
}

// Searches a circle of t_cells around an active cell for the nearest other regions and turns their
// distances into weights. The search also reads r1 in neighbouring rows, so cells outside the
// zones must be nodata there beforehand. Active cells keep their r1, so the order of the rows does
// not matter.
void RegionWeightsRow(int row, const region_grids& gr, float** zone_grid, const row_extent& extent,
                      int n, double t_cells, const raster_geometry& g) noexcept {
  const float nd = g.nodata_value;
  const int reach = static_cast<int>(std::floor(t_cells));
  for (int col = extent.first; col <= extent.last; ++col) {
    if (!(zone_grid[row][col] > nd)) {
      gr.r1[row][col] = gr.w1[row][col] = nd;
      if (n > 1) gr.r2[row][col] = gr.w2[row][col] = nd;
      if (n > 2) gr.r3[row][col] = gr.w3[row][col] = nd;
      continue;
    }
    if (n == 1) {
      gr.w1[row][col] = 1.0f;
      continue;
    }
    // During the search w1, w2 and w3 hold distances in cells, afterwards weights. The start at
    // t_cells gives w1 = 1 when no other region is in reach.
    float w1 = static_cast<float>(t_cells), w2 = w1, w3 = w1;
    float r2 = 0, r3 = 0;
    int l2 = 0, m2 = 0, l3 = 0, m3 = 0;  // nearest cells of the second and third region
    const float own = gr.r1[row][col];
    for (int l = std::max(1, row - reach); l <= std::min(g.nrows, row + reach); ++l) {
      // Half width of the circle in row l: for t_cells = 5 and a row offset of 3 it is sqrt(25 -
      // 9) = 4 columns.
      const int span =
          static_cast<int>(std::floor(std::sqrt(t_cells * t_cells - double(row - l) * (row - l))));
      for (int m = std::max(1, col - span); m <= std::min(g.ncols, col + span); ++m) {
        const float other = gr.r1[l][m];
        if (other == own || !(other > nd)) continue;
        // 0 means not found yet, which works because region codes start at 1.
        if (r2 == 0) r2 = other;
        const int d =
            static_cast<int>(std::sqrt(double(col - m) * (col - m) + double(row - l) * (row - l)));
        if (other == r2) {
          // With >= a later cell at the same distance takes over, and a first hit exactly t_cells
          // away still counts.
          if (w1 >= d) {
            w1 = w2 = static_cast<float>(d);
            l2 = l, m2 = m;
          }
          continue;
        }
        if (r3 == 0) r3 = other;
        if (other == r3) {
          if (w3 >= d) {
            w3 = static_cast<float>(d);
            l3 = l, m3 = m;
          }
        } else if (w3 > w2) {  // a fourth region displaces the farther of the two
          if (w3 > d) {
            r3 = other, w3 = static_cast<float>(d);
            l3 = l, m3 = m;
          }
        } else if (w2 > d) {
          r2 = other, w2 = static_cast<float>(d);
          l2 = l, m2 = m;
        }
      }
    }
    w1 = TwoRegionWeight(w1, t_cells);
    if (n == 2) {
      w2 = 1.0f - w1;
    } else if (!(r3 > 0)) {
      w3 = 0;
      w2 = r2 > 0 ? 1.0f - w1 : 0.0f;
    } else {
      // Exact distances, unlike the search, which cuts them to whole cells: a diagonal neighbour
      // is 1.41 away here, but 1 there.
      const double d2 = std::hypot(double(row - l2), double(col - m2));
      const double d3 = std::hypot(double(row - l3), double(col - m3));
      const three_weights w = ThreeRegionWeights(d2, d3, t_cells);
      w1 = w.w1, w2 = w.w2, w3 = w.w3;
    }
    gr.w1[row][col] = w1;
    gr.r2[row][col] = r2;
    gr.w2[row][col] = w2;
    if (n > 2) {
      gr.r3[row][col] = r3;
      gr.w3[row][col] = w3;
    }
  }
}

// Deals out cell i, counted from 0, in blocks of k / process_count, the highest process first. For
// 10 cells and 3 processes the block is 3: cells 0 to 2 go to process 2, 3 to 5 to process 1 and 6
// to 9 to process 0; the max lifts cell 9 from -1. With fewer cells than processes the result is
// 0.
int PartitionRegion(long i, long k, int process_count) noexcept {
  const long block = process_count > 0 ? k / process_count : 0;
  if (block == 0) return 0;
  return static_cast<int>(std::max(0L, process_count - 1 - i / block));
}

// Writes pairs of value and length from out[1] on: 2 2 5 becomes 2, 2, 5, 1 and returns 2. Since
// neighbours may all differ, out needs room for two entries a cell.
int EncodeRuns(const float* values, int first, int last, float* out) noexcept {
  int runs = 0;
  // A row without cells has first = 0, and the test c >= 1 then yields no runs.
  for (int c = first; c >= 1 && c <= last;) {
    const float v = values[c];
    int len = 1;
    while (c + len <= last && values[c + len] == v) ++len;
    ++runs;
    out[2 * runs - 1] = v;
    out[2 * runs] = static_cast<float>(len);
    c += len;
  }
  return runs;
}

// -- regression regions --

namespace {
const std::string at_last_entry = " (at position " + std::to_string(registry_size) + ")";
constexpr double smallest_transition = 0.01;  // [coordinate units] for a distance not above 0
constexpr int single_process = 1;             // the system runs as one process
}  // namespace

void defaultini::ReadRegionTransitionDistance() {
  // Layers that are not created below must stay null, because ComputeRegionWeights skips them by
  // that.
  for (int k = 0; k < 4; ++k) {
    regression_regions[k] = regression_weights[k] = nullptr;
    regression_regions_index[k] = regression_weights_index[k] = 0;
  }
  nregions = 0;
  max_region_code = 0;
  region_index.clear();
  region_records.clear();

  int regions = FindGrid("regression_regions");
  const bool one_region = regions == 0;
  if (one_region) {
    // One region covering the model area; kept in memory only.
    regions = CreateGrid("regression_regions", DerivedFileName(memory_grids[1].file_name, ".$r1"),
                         "no free grid found in memory" + at_last_entry + "\n");
    float** g = memory_grids[regions].grid;
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c)
        g[r][c] = zone_grid[r][c] != nodata_value ? 1.0f : nodata_value;
  }
  // Layer 1 is the region grid itself, not a copy, so ComputeRegionWeights changes it in place.
  regression_regions_index[1] = regions;
  regression_regions[1] = memory_grids[regions].grid;

  OpenControlFile(compiled_name, err::grid_open, "error opening");
  FindSection("[region_transition_distance]", 1);
  transition_distance = ReadDouble("transition distance (if or if not using a region grid) ");
  CloseControlFile(compiled_name);

  // Must come before the layers are created, since nregions decides which of them are needed.
  RankRegions(regions);

  const std::string& region_file = memory_grids[regions].file_name;
  const bool has_dot = region_file.find('.') != std::string::npos;
  const auto create = [&](const char* id, const char* suffix, float**& grid, int& index) {
    index = CreateGrid(id, DerivedFileName(region_file, suffix),
                       "no free grid found in memory" + at_last_entry);
    grid = memory_grids[index].grid;
  };
  create("regression_weights1", has_dot ? ".$w1" : ".$rw1", regression_weights[1],
         regression_weights_index[1]);
  if (nregions > 1) {
    create("regression_regions2", ".$r2", regression_regions[2], regression_regions_index[2]);
    create("regression_weights2", ".$w2", regression_weights[2], regression_weights_index[2]);
  }
  if (nregions > 2) {
    create("regression_regions3", ".$r3", regression_regions[3], regression_regions_index[3]);
    create("regression_weights3", ".$w3", regression_weights[3], regression_weights_index[3]);
  }

  ComputeRegionWeights();

  const std::string from =
      one_region ? "the zone grid " + memory_grids[1].file_name : "the region grid " + region_file;
  WriteGridOnce(regression_weights_index[1], {"the weights of regression region 1", from});
  for (int k = 2; k <= 3 && k <= nregions; ++k) {
    const std::string region = "regression region " + std::to_string(k);
    WriteGridOnce(regression_regions_index[k], {"the cells of " + region, from});
    WriteGridOnce(regression_weights_index[k], {"the weights of " + region, from});
  }
}

void defaultini::RankRegions(int index) {
  const std::string& file = memory_grids[index].file_name;
  *diag << "ranking regions from " << file << " for " << name << "[end-entry]";
  region_tables t = RankRegionCodes(memory_grids[index].grid, zone_grid, GeometryOf(*this));
  if (t.fault == region_fault::code_range)
    Fatal("invalid region code in " + file + "!\n (codes has to be between 1 and " +
              std::to_string(zone_limits::max_code) + ")!\n",
          grid_err::code_range);
  if (t.fault == region_fault::too_many)
    Fatal("too much zones in " + file + ", (max. " + std::to_string(max_regions) + ")!\n",
          grid_err::too_many);
  nregions = t.nregions;
  max_region_code = t.max_region_code;
  region_index = std::move(t.region_index);
  region_records = std::move(t.records);
}

void defaultini::ComputeRegionWeights() {
  *diag << "generating region weight grids"
        << "[end-entry]";
  // The distance ends up as a divisor in the weight formulas, so 0, negative values and NaN are
  // replaced. At 0.01 and a cell size of 100 the search reaches no neighbour cell, and regions
  // meet without a blend.
  if (!(transition_distance > 0)) transition_distance = smallest_transition;
  const double t_cells = transition_distance / cellsize;
  // Every cell outside the zones is nodata in all region layers, also beyond the row
  // extents, so that the written layers count only model cells.
  float** layers[] = {regression_regions[1], regression_weights[1], regression_regions[2],
                      regression_weights[2], regression_regions[3], regression_weights[3]};
  // Must be finished before the row loop, whose search reads r1 in rows still to come.
  for (float** layer : layers) {
    if (!layer) continue;
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c)
        if (!(zone_grid[r][c] > nodata_value)) layer[r][c] = nodata_value;
  }
  float** r1 = regression_regions[1];
  const region_grids grids{r1,
                           regression_regions[2],
                           regression_regions[3],
                           regression_weights[1],
                           regression_weights[2],
                           regression_weights[3]};
  const raster_geometry g = GeometryOf(*this);
  for (int r = 1; r <= nrows; ++r) {
    RegionWeightsRow(r, grids, zone_grid, row_extents[r], nregions, t_cells, g);
    *diag << ".";
  }
  *diag << "[end-entry]";
}

// -- partition --

void defaultini::CreateMPIRegions() {
  const std::string no_free =
      "when trying to create MPI-Regions: no free grid found in memory" + at_last_entry;
  mpi_regions_index = CreateGrid("MPIRegions", "", no_free);
  // Two columns per run; a row alternating between active and inactive cells has ncols runs.
  mpi_helper_index = CreateGrid("MPIHelper", "", no_free, 2 * ncols);
  mpi_halo_index = CreateGrid("MPIHalo", "", no_free);
  float** regions = mpi_regions = memory_grids[mpi_regions_index].grid;
  float** helper = mpi_helper = memory_grids[mpi_helper_index].grid;
  mpi_halo = memory_grids[mpi_halo_index].grid;
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) regions[r][c] = mpi_halo[r][c] = nodata_value;

  long cells = 0;
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
      if (zone_grid[r][c] > nodata_value) ++cells;
  *diag << "MPI regular cells: " << cells << "\nMPI river cells: " << 0 << "[end-entry]";

  // i runs on from row to row, so this loop cannot be parallel like the one below. With one
  // process the block equals the cell count, and the active cells get region 0.
  long i = 0;
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
      if (zone_grid[r][c] > nodata_value)
        regions[r][c] = static_cast<float>(PartitionRegion(i++, cells, single_process));
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    EncodeRuns(regions[r], row_extents[r].first, row_extents[r].last, helper[r]);
}

void defaultini::ReleasePartitionGrids() {
  // The index is 0 after a release, so a second call does nothing.
  if (!memory_grids || mpi_helper_index <= 0) return;
  memory_grid& e = memory_grids[mpi_helper_index];
  // The column bound must repeat the width CreateMPIRegions asked for.
  free_matrix(e.grid, 1, nrows, 1, 2 * ncols);
  e.grid = nullptr;
  mpi_helper = nullptr;
  mpi_helper_index = 0;
}
