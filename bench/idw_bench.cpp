// Times the inverse-distance weighting of one variable from 100 stations onto a synthetic
// 2000 x 2000 raster: cell-steps per second on one thread and on all threads, and the
// parallel efficiency. Usage: idw_bench [steps [rounds]]   (defaults 4 and 3; the best
// round counts)
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "meteo/meteoint.h"

namespace {

constexpr int rows = 2000, cols = 2000, stations = 100;
constexpr float cellsize = 100, nodata = -9999;  // [m]

// The raster of the run: zone grid (one zone), cell weights and cell-centre coordinates.
struct synthetic_raster {
  memory_handling allocator;
  memory_grid* registry = NewGridRegistry();
  std::vector<float**> grids;
  std::vector<row_extent> extents = std::vector<row_extent>(rows + 1, row_extent{1, cols});
  zone_record zones[2] = {{0, 0, 0, 0, 0}, {rows * cols, rows* cols, 1, 1, rows* cols}};
  int zone_index[2] = {0, 1};

  synthetic_raster() {
    zones[0].rel = rows * cols * cellsize * cellsize / 1e6;
    Add(1, "[zone_grid]", [](int, int) { return 1.f; });
    Add(2, "RelCellArea", [](int, int) { return 1.f; });
    Add(3, "CoordX", [](int, int c) { return (c - 0.5f) * cellsize; });
    Add(4, "CoordY", [](int r, int) { return (rows - r + 0.5f) * cellsize; });
  }
  ~synthetic_raster() {
    for (float** g : grids) allocator.free_matrix(g, 1, rows, 1, cols);
    DeleteGridRegistry(registry);
  }
  template <class Value>
  void Add(int entry, const std::string& id, Value value) {
    float** g = allocator.matrix(1, rows, 1, cols);
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) g[r][c] = value(r, c);
    grids.push_back(g);
    registry[entry].grid = g;
    registry[entry].identifier = id;
    registry[entry].file_name = id + ".grd";
  }
};

// Hourly records from 1 January 2001 with values that differ between stations.
std::string StationFile(int records) {
  std::ostringstream out;
  unsigned seed = 7;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) % 100000) / 100000.0;
  };
  out << "synthetic stations\n";
  for (int line = 0; line < 3; ++line) {
    out << "YY MM DD HH";
    for (int i = 0; i < stations; ++i) out << ' ' << (line == 0 ? 500.0 : next() * rows * cellsize);
    out << '\n';
  }
  out << "-\n";
  long year = 2001, month = 1, day = 1;
  for (int k = 0; k < records; ++k) {
    if (k > 0 && k % 24 == 0 && ++day > calendar::DaysInMonth(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
    out << year << ' ' << month << ' ' << day << ' ' << k % 24;
    for (int i = 0; i < stations; ++i) out << ' ' << 20.0 * next() - 5.0;
    out << '\n';
  }
  return out.str();
}

// Seconds for `steps` steps of interpolation on `threads` threads, the best of `rounds`
// rounds, so that a moment of load from other processes does not count.
double TimeSteps(meteointerpol& m, int steps, int threads, int rounds) {
  omp_set_num_threads(threads);
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    double seconds = 0;
    for (int s = 0; s < steps; ++s) {
      long h, d, mo, y;
      m.ReadNextData();
      m.GetActualDate(h, d, mo, y);
      const auto start = std::chrono::steady_clock::now();
      m.Interpolate(h, d, mo, y);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (round == 0 || seconds < best) best = seconds;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pylor_idw_bench";
  std::filesystem::create_directories(dir);
  const std::string station_path = (dir / "stations.txt").string();
  std::ofstream(station_path) << StationFile(2 * steps * rounds + 2);
  const std::string control_path = (dir / "control.$$$").string();
  std::ofstream(control_path) << "[temperature]\n1\n"
                              << station_path
                              << "\nnone\ntemperature.grd\n0\n1.0\ntemperature.stat 0\n9999\n2\n"
                                 "0.5\n1000000\n0\n1\n-1000\n-1000\n1000\n1000\n0\n";
  std::ostringstream console;
  diagstream diag(console, (dir / "diag.xml").string(), diag_level::warning);

  synthetic_raster raster;
  const std::string output_dir = dir.string() + "/";
  int error = 0;
  meteointerpol m(error, &diag, nullptr, 0, "temperature", 0.f, 0.f, 0.f, cellsize, nodata,
                  control_path, 0, 0, nullptr, raster.registry, 5, raster.zone_index, raster.zones,
                  raster.extents.data(), 1, 1, nullptr, 1, 1, nullptr, cols, rows, 0, 1, 1, 2001,
                  23, 31, 12, 2001, 0, nullptr, output_dir.c_str());

  const int all = omp_get_num_procs();
  const double cells = static_cast<double>(rows) * cols * steps;
  double load[1] = {0};
  getloadavg(load, 1);
  const double one_s = TimeSteps(m, steps, 1, rounds);
  const double all_s = TimeSteps(m, steps, all, rounds);
  const double one_rate = cells / one_s, all_rate = cells / all_s;
  std::printf("IDW, %d stations, %d x %d cells, %d steps, best of %d rounds\n", stations, rows,
              cols, steps, rounds);
  std::printf("load average of the machine at the start: %.2f\n", load[0]);
  std::printf("1 thread:   %.3e cell-steps/s (%.3f s per step)\n", one_rate, one_s / steps);
  std::printf("%d threads: %.3e cell-steps/s (%.3f s per step)\n", all, all_rate, all_s / steps);
  std::printf("speed-up %.2f, parallel efficiency %.0f %%\n", all_rate / one_rate,
              100.0 * all_rate / one_rate / all);
  m.FreeMemory();
  std::filesystem::remove_all(dir);
  return 0;
}
