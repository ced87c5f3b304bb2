// Times one hour of overland flow: a synthetic 1000 x 1000 terrain of 25 m cells, falling
// to the south, with valleys every 100 columns whose bottoms are rivers joining a river
// along the southern edge; meadow and cropland; a uniform sheet of 10 mm of water at the
// start. Prints the inner-step cell-steps per second on one thread and on all threads and
// the parallel efficiency. Usage: overland_bench [rounds]   (default 2; the best counts)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/landuse.h"
#include "framework/zonalstatistic.h"
#include "lateral/surfrout.h"

namespace {

// Grid rows and columns run from 1 to these counts, so row 1 is the northern edge and row 1000 the
// southern one.
constexpr int rows = 1000, cols = 1000;
constexpr float cellsize = 25, nodata = -9999;  // [m]
constexpr int valley_spacing = 100;             // [cells]
constexpr float sheet_mm = 10;

// [m]: 1 % to the south, valleys 20 m deep, a little roughness.
float Terrain(int r, int c) {
  // y is the distance from the southern edge: 0 in row 1000 and 24975 m in row 1, where the 1 %
  // slope adds 249.75 m.
  const double x = c * cellsize, y = (rows - r) * cellsize;
  // The sine is zero at multiples of 100 columns, which makes those the valley bottoms; halfway
  // between, as at column 50, the ridge stands 20 m higher.
  const double valley = 20 * std::fabs(std::sin(3.14159265 * c / valley_spacing));
  return static_cast<float>(300 + 0.01 * y + valley + 0.5 * std::sin(x / 310) * std::cos(y / 470));
}
bool River(int r, int c) {
  // The valley rivers start below row 100, and the last row is river across its full width, so
  // each valley river ends in it.
  return r == rows || (c % valley_spacing == 0 && r > rows / 10);
}

// One land use with constant seasonal values.
void Landuse(landuse_table_entry& e, int cultivation, float k_st) {
  // The vectors hold one element more than fixpoint_count: the fix points, days 1 and 366, sit in
  // elements 1 and 2. Equal values in all elements keep the parameters constant through the year.
  e.method = landuse_method::variable_day_count;
  e.fixpoint_count = 2;
  e.JulDays = {0, 1, 366};
  e.JulDays_work = e.JulDays;
  e.AltDep.assign(3, 0.f);
  e.SR_ResidCovrg.assign(3, 0.3f);
  e.SR_StemDiameter.assign(3, 0.004f);
  e.SR_cultivation = cultivation;
  e.SR_K_ST = k_st;
  e.SR_C_WR = landuse_default::c_wr;
  e.SR_CropDistX = e.SR_CropDistY = landuse_default::crop_dist;
  e.SR_rough_coeff1 = e.SR_rough_coeff2 = landuse_default::rough_coeff;
}

// Owns the grids and tables that Settings() hands out as raw pointers, so it has to outlive any
// model built from them.
struct synthetic_raster {
  memory_handling allocator;
  memory_grid* registry = NewGridRegistry();
  std::vector<float**> grids;
  std::vector<row_extent> extents = std::vector<row_extent>(rows + 1, row_extent{1, cols});
  zone_record zones[2] = {{0, 0, 0, 0, 0}, {rows * cols, rows* cols, 1, 1, rows* cols}};
  int zone_index[2] = {0, 1};
  std::vector<landuse_table_entry> landuse = std::vector<landuse_table_entry>(3);
  // Add() fills the registry from entry 1 upwards, and Grid() searches from there too.
  int next = 1;

  synthetic_raster() {
    // Total area in km2: 1000 x 1000 cells of 25 m x 25 m give 625.
    zones[0].rel = rows * cols * cellsize * cellsize / 1e6;
    landuse[0].code = 2;
    Landuse(landuse[1], landuse_cultivation::other, 12);
    Landuse(landuse[2], landuse_cultivation::nonconserving, 8);
    Add("[zone_grid]", [](int, int) { return 1.f; });
    Add("[elevation_model]", Terrain);
    // Integer division makes blocks of 50 rows by 70 columns, and every third diagonal band of
    // blocks gets code 2. Cell (10, 10) gives 0 + 0 and so code 2; cell (10, 70) gives 0 + 1 and
    // so code 1.
    Add("landuse1", [](int r, int c) { return (r / 50 + c / 70) % 3 == 0 ? 2.f : 1.f; });
    for (const char* id : {"vegetation_coverage_degree1", "soil_types", "river_links"})
      Add(id, [](int, int) { return 1.f; });
    for (const char* id : {"SurfStorSiltingUp", "directflow", "interflow"})
      Add(id, [](int, int) { return 0.f; });
    Add("river_depth", [](int r, int c) { return River(r, c) ? 1.f : 0.f; });
    Add("river_width", [](int r, int c) { return River(r, c) ? 5.f : 0.f; });
  }
  ~synthetic_raster() {
    // The bounds have to match those given to allocator.matrix in Add().
    for (float** g : grids) allocator.free_matrix(g, 1, rows, 1, cols);
    DeleteGridRegistry(registry);
  }
  // Allocates a grid, fills it with value(row, column) using indices from 1, and registers it
  // under id. The raster keeps ownership; the returned pointer is for access.
  template <class Value>
  float** Add(const std::string& id, Value value) {
    float** g = allocator.matrix(1, rows, 1, cols);
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) g[r][c] = value(r, c);
    grids.push_back(g);
    registry[next].grid = g;
    registry[next].identifier = id;
    registry[next].file_name = id + ".grd";
    ++next;
    return g;
  }
  // Returns null for an identifier that was not added.
  float** Grid(const std::string& id) {
    for (int i = 1; i < next; ++i)
      if (registry[i].identifier == id) return registry[i].grid;
    return nullptr;
  }
  submodel_settings Settings() {
    submodel_settings s;
    s.progress_interval = 24;
    s.cellsize = cellsize;
    s.nodata_value = nodata;
    s.memory_grids = registry;
    s.zone_index = zone_index;
    s.zones = zones;
    s.row_extents = extents.data();
    s.nzones = 1;
    s.max_zone_code = 1;
    s.ncols = cols;
    s.nrows = rows;
    s.end_hour = 23;
    s.end_day = 31;
    s.end_month = 12;
    s.end_year = 2001;
    s.landuse_entries = landuse.data();
    return s;
  }
};

struct timing {
  double seconds = 0;
  int inner_steps = 0;
  double dt = 0;
  double river_mm = 0;  // [mm over the area] reached the rivers
};

// One hour from the sheet of water on `threads` threads, the best of `rounds`.
timing TimeHour(synthetic_raster& raster, const std::string& control, diagstream& diag, int threads,
                int rounds) {
  // The setting stays in force for later parallel regions until the next call.
  omp_set_num_threads(threads);
  timing best;
  statfile_registry stats(statfile_registry_entries);
  // Each round builds a new model and refills the water grid, so no round starts from the state
  // the previous one left.
  for (int round = 0; round < rounds; ++round) {
    int error = 0;
    surfaceroutingclass m(error, &diag, stats.data(), statfile_registry_count,
                          "SurfaceRoutingModel", control, raster.Settings(), 1);
    m.InitTracers(error, 0, nullptr, stats.data(), statfile_registry_count);
    // One check covers both the constructor and InitTracers.
    if (error != 0) {
      std::fprintf(stderr, "overland_bench: set-up failed with code %d\n", error);
      std::exit(1);
    }
    // The same grid carries input and output: the sheet goes in here, and after the step it is
    // read back as the water that reached the rivers.
    float** water = raster.Grid("directflow");
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) water[r][c] = sheet_mm;
    // Runs before the clock starts, so its cost stays out of the result.
    m.BeginTimeStep(12, 1, 6, 2001);
    const auto start = std::chrono::steady_clock::now();
    m.TimeStep(12, 1, 6, 2001);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Round 0 has to be taken unconditionally, because best.seconds starts at 0 and no measured
    // time would be below it.
    if (round == 0 || s < best.seconds) {
      best.seconds = s;
      best.inner_steps = m.inner_steps;
      best.dt = m.inner_dt;
      // Summed serially in a fixed order and in double, so equal grids give bit-identical totals
      // for the comparison in main. A total of 6,000,000 mm over the 1,000,000 cells would be 6
      // mm.
      double river = 0;
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) river += water[r][c];
      best.river_mm = river / (static_cast<double>(rows) * cols);
    }
    m.FreeTracers();
    m.FreeMemory();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 from atoi and is raised to 1 round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pylor_overland_bench";
  std::filesystem::create_directories(dir);
  const std::string control = (dir / "control.$$$").string();
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // model reads it.
  std::ofstream(control) << "[SurfaceRoutingModel]\n1\n60\n1\nqd.sta 0\nqi.sta 0\nqb.sta 0\n"
                            "qg.sta 0\nv.stk\n0\nf.stk\n0\n0.001\n20\n1e-4\n20\n1\n600\n0.001\n"
                            "1.5\n0\n";
  std::ostringstream console;
  diagstream diag(console, (dir / "diag.xml").string(), diag_level::warning);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir);  // "modell.log"

  synthetic_raster raster;
  const int all = omp_get_num_procs();
  // Keeps 0 if the system supplies no load average.
  double load[1] = {0};
  getloadavg(load, 1);
  const timing one = TimeHour(raster, control, diag, 1, rounds);
  const timing many = TimeHour(raster, control, diag, all, rounds);
  // Both rates use the step count of the one-thread run; they are comparable as long as both runs
  // take the same number of inner steps, which is checked below.
  const double cell_steps = static_cast<double>(rows) * cols * one.inner_steps;
  std::printf(
      "overland flow, %d x %d cells of %.0f m, one hour from a sheet of %.0f mm (method 1), "
      "best of %d rounds\n",
      rows, cols, cellsize, sheet_mm, rounds);
  std::printf("%d inner steps of %.1f s; %.2f mm of the sheet reached the rivers\n",
              one.inner_steps, one.dt, one.river_mm);
  std::printf("load average of the machine at the start: %.2f\n", load[0]);
  std::printf("1 thread:   %.2f s per hour, %.3e inner-step cell-steps/s\n", one.seconds,
              cell_steps / one.seconds);
  std::printf("%d threads: %.2f s per hour, %.3e inner-step cell-steps/s\n", all, many.seconds,
              cell_steps / many.seconds);
  // For example, 8 s on one thread and 1.25 s on 8 threads give a speed-up of 6.4 and an
  // efficiency of 80 %.
  std::printf("speed-up %.2f, parallel efficiency %.0f %%\n", one.seconds / many.seconds,
              100.0 * one.seconds / many.seconds / all);
  // The comparison is exact, so even a difference in the last bit of the river total prints the
  // warning.
  if (one.inner_steps != many.inner_steps || one.river_mm != many.river_mm)
    std::printf("WARNING: the runs differ between 1 and %d threads\n", all);
  // Leaves the scratch directory before it is deleted, since some platforms refuse to remove the
  // current directory.
  std::filesystem::current_path(before);
  std::filesystem::remove_all(dir);
  return 0;
}
