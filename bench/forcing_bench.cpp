// Times the grid correction of the precipitation and one regional superposition of three
// input grids over three region layers on a synthetic 2000 x 2000 raster: cell-steps per
// second on one thread and on all threads, and the parallel efficiency.
// Usage: forcing_bench [steps [rounds]]   (defaults 4 and 3; the best round counts)
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_raster.h"
#include "framework/zonalstatistic.h"
#include "meteo/precicorr.h"
#include "meteo/superposition.h"

namespace {

// Writes a control file into a temporary directory, builds the raster and the two forcing objects
// on it, and times one step function of each. main hands each step as a callable to Report, which
// has TimeSteps run it on one thread and then on all processors and turns the seconds into rates.
// The grids are not reset between rounds, so a step that changes a grid in place starts from what
// the earlier calls left.
constexpr int rows = 2000, cols = 2000;
constexpr float cellsize = 100, nodata = -9999;  // [m]

// Three regions in bands across the raster; near each border the second and third layers
// hold the neighbouring regions with transition weights.
int Region(int r, int c) {
  // Both divisions are integer ones, so a band is 700 units of r + c / 2 wide and the codes repeat
  // 1, 2, 3: cell (1, 1) gets 1, (700, 1) gets 2, and (2000, 2000) gets 1 + 4 % 3 = 2.
  return 1 + ((r + c / 2) / 700) % 3;
}

struct synthetic_raster : bench_raster {
  synthetic_raster() : bench_raster(rows, cols, cellsize, nodata) {
    Add(2, "[elevation_model]", [](int r, int c) { return 500.f + 0.3f * (r + c); });
    Add(3, "RelCellArea", [](int, int) { return 1.f; });
    Add(4, "precipitation", [](int r, int c) { return 0.5f + 0.01f * ((r * 7 + c) % 300); });
    Add(5, "temperature", [](int r, int c) { return -4.f + 0.005f * ((r + 3 * c) % 2000); });
    Add(6, "wind_speed", [](int r, int c) { return 0.002f * ((5 * r + c) % 4000); });
    Add(7, "regression_regions", [](int r, int c) { return float(Region(r, c)); });
    // This layer and the next rotate the code, so a cell never names the same region twice: code 1
    // gives 2 and 3, code 2 gives 3 and 1, code 3 gives 1 and 2.
    Add(8, "regression_regions2", [](int r, int c) { return float(Region(r, c) % 3 + 1); });
    Add(9, "regression_regions3", [](int r, int c) { return float((Region(r, c) + 1) % 3 + 1); });
    Add(10, "regression_weights1", [](int r, int c) { return 0.6f + 0.0001f * ((r + c) % 4000); });
    // Reads entry 10, and the next grid reads 10 and 11, so the order must stay. Apart from
    // rounding, the three weights of a cell add up to 1: a first weight of 0.6 leaves 0.28 and
    // 0.12.
    Add(11, "regression_weights2",
        [this](int r, int c) { return 0.7f * (1 - registry[10].grid[r][c]); });
    Add(12, "regression_weights3",
        [this](int r, int c) { return 1 - registry[10].grid[r][c] - registry[11].grid[r][c]; });
  }
};

// Seconds for `steps` calls of step on `threads` threads, the best of `rounds` rounds.
double TimeSteps(const std::function<void()>& step, int steps, int threads, int rounds) {
  omp_set_num_threads(threads);
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s) step();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first round counts whatever its time, because best starts at 0 and no later time could
    // be below that.
    if (round == 0 || seconds < best) best = seconds;
  }
  return best;
}

void Report(const char* name, const std::function<void()>& step, int steps, int rounds) {
  // The processor count does not depend on the thread limit, which TimeSteps changes and leaves
  // changed.
  const int all = omp_get_num_procs();
  // The cast comes first because an int product would overflow from 537 steps on.
  const double cells = static_cast<double>(rows) * cols * steps;
  const double one_s = TimeSteps(step, steps, 1, rounds);
  const double all_s = TimeSteps(step, steps, all, rounds);
  const double one_rate = cells / one_s, all_rate = cells / all_s;
  std::printf("%s\n", name);
  std::printf("  1 thread:   %.3e cell-steps/s (%.3f s per step)\n", one_rate, one_s / steps);
  std::printf("  %d threads: %.3e cell-steps/s (%.3f s per step)\n", all, all_rate, all_s / steps);
  std::printf("  speed-up %.2f, parallel efficiency %.0f %%\n", all_rate / one_rate,
              100.0 * all_rate / one_rate / all);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the seconds per step never divide
  // by zero.
  const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pylor_forcing_bench";
  std::filesystem::create_directories(dir);
  const std::string control_path = (dir / "control.$$$").string();
  // The unnamed stream closes at the end of the statement, so the text is complete before the
  // constructors get the path. For each region the weights of the three inputs add up to 1, as 0.2
  // + 0.3 + 0.5 for region 1.
  std::ofstream(control_path)
      << "[precipitation_correction]\n1\n0.5\n1.05\n0.02\n1.2\n0.1\n"
         "[RegionalSuperposition]\n1\n60\nNumberOfEntities = 1;\n"
         "mix { entityinputgrid = precipitation; regions = 1 2 3; weights = 0.2 0.5 0.1;\n"
         "  entityinputgrid = temperature; regions = 1 2 3; weights = 0.3 0.3 0.3;\n"
         "  entityinputgrid = wind_speed; regions = 1 2 3; weights = 0.5 0.2 0.6;\n"
         "  outputgrid = mix.grd; writecode = 0; outputtable = mix.stat; statcode = 0; }\n";
  std::ostringstream console;
  diagstream diag(console, (dir / "diag.xml").string(), diag_level::warning);

  synthetic_raster raster;
  std::vector<statfile_entry> registry(statfile_registry_count);
  int region_index[4] = {0, 1, 2, 3};
  const std::string output_dir = dir.string() + "/";
  submodel_settings settings = raster.Settings();
  settings.output_dir = output_dir.c_str();
  int error = 0;
  precicorrclass correction(error, &diag, {nullptr}, {""}, control_path, 0, 0, cellsize, nodata, 0,
                            3, raster.registry, raster.extents.data(), cols, rows, nullptr,
                            output_dir.c_str());
  if (error != 0) {
    std::fprintf(stderr, "forcing_bench: correction failed with code %d\n%s", error,
                 console.str().c_str());
    return 1;
  }
  RegionalSuperposition superposition(&diag, control_path, settings, 1, registry.data(),
                                      statfile_registry_count, 3, 3, region_index);

  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("%d x %d cells, %d steps, best of %d rounds\n", rows, cols, steps, rounds);
  std::printf("load average of the machine at the start: %.2f\n", load[0]);
  // The correction multiplies in place; a few steps keep the values finite.
  Report(
      "precipitation correction of the grid", [&] { correction.CorrectGrid(); }, steps, rounds);
  Report(
      "regional superposition, three inputs over three region layers",
      [&] { superposition.TimeStep(0, 1, 1, 2001); }, steps, rounds);
  superposition.FreeMemory();
  correction.FreeMemory();
  std::filesystem::remove_all(dir);
  return 0;
}
