// Times the interpolation of one variable from 100 stations onto a synthetic 2000 x 2000
// raster by inverse-distance weighting (method 1) and by the elevation methods beside it
// (10: regression fitted every step, 11: the same mixed with idw, 12: nearest station
// with a lapse rate): cell-steps per second on one thread and on all threads, and the
// parallel efficiency. Usage: idw_bench [steps [rounds]]   (defaults 4 and 3; the best
// round counts)
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_raster.h"
#include "meteo/meteoint.h"

namespace {

constexpr int rows = 2000, cols = 2000, stations = 100;
constexpr float cellsize = 100, nodata = -9999;  // [m]
constexpr int result_entry = 6;                  // registry entry of the interpolated grid

// Elevation of a cell [m]: hills between 300 and 2300 m.
float Elevation(int r, int c) {
  return 1300.f + 1000.f * std::sin(r * 0.004f) * std::cos(c * 0.003f);
}

// The raster of the run: one zone, elevation, cell weights and cell-centre coordinates.
struct synthetic_raster : bench_raster {
  synthetic_raster() : bench_raster(rows, cols, cellsize, nodata) {
    Add(2, "[elevation_model]", [](int r, int c) { return Elevation(r, c); });
    Add(3, "RelCellArea", [](int, int) { return 1.f; });
    Add(4, "CoordX", [](int, int c) { return (c - 0.5f) * cellsize; });
    Add(5, "CoordY", [](int r, int) { return (rows - r + 0.5f) * cellsize; });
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
  std::vector<double> altitude;
  for (int line = 0; line < 3; ++line) {
    out << "YY MM DD HH";
    for (int i = 0; i < stations; ++i) {
      const double v = line == 0 ? 300 + 2000 * next() : next() * rows * cellsize;
      if (line == 0) altitude.push_back(v);
      out << ' ' << v;
    }
    out << '\n';
  }
  out << "-\n";
  long year = 2001, month = 1, day = 1;
  for (int k = 0; k < records; ++k) {
    NextHourlyRecord(k, year, month, day);
    out << year << ' ' << month << ' ' << day << ' ' << k % 24;
    for (int i = 0; i < stations; ++i)
      out << ' ' << 15.0 - 0.0065 * altitude[static_cast<std::size_t>(i)] + 4.0 * next();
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
      if (m.method == 10 || m.method == 11) m.CalcEDR(0);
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
  // One section per method; the third line is the regression file, the fit parameters or
  // the lapse rate [unit/m].
  struct method_case {
    const char* name;
    int method;
    const char* third_line;
  };
  const method_case methods[] = {{"IDW (1)", 1, "none"},
                                 {"fitted elevation regression (10)", 10, "1200 2500 300 1 50"},
                                 {"fitted regression + IDW (11)", 11, "1200 2500 300 1 50"},
                                 {"nearest station + lapse rate (12)", 12, "-0.0065"}};
  const std::string control_path = (dir / "control.$$$").string();
  {
    std::ofstream control(control_path);
    for (const method_case& k : methods)
      control << "[m" << k.method << "]\n"
              << k.method << "\n"
              << station_path << "\n"
              << k.third_line
              << "\nresult.grd\n0\n1.0\nresult.stat 0\n9999\n2\n0.5\n1000000\n0\n1\n-1000\n-1000\n"
                 "1000\n1000\n0\n";
  }
  std::ostringstream console;
  diagstream diag(console, (dir / "diag.xml").string(), diag_level::warning);

  synthetic_raster raster;
  const std::string output_dir = dir.string() + "/";
  const int all = omp_get_num_procs();
  const double cells = static_cast<double>(rows) * cols * steps;
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("%d stations, %d x %d cells, %d steps, best of %d rounds\n", stations, rows, cols,
              steps, rounds);
  std::printf("load average of the machine at the start: %.2f\n", load[0]);
  for (const method_case& k : methods) {
    int error = 0;
    meteointerpol m(error, &diag, nullptr, 0, "m" + std::to_string(k.method), 0.f, 0.f, 0.f,
                    cellsize, nodata, control_path, 0, 0, nullptr, raster.registry, result_entry,
                    raster.zone_index, raster.zones, raster.extents.data(), 1, 1, nullptr, 1, 1,
                    nullptr, cols, rows, 0, 1, 1, 2001, 23, 31, 12, 2001, 0, nullptr,
                    output_dir.c_str());
    const double one_s = TimeSteps(m, steps, 1, rounds);
    const double all_s = TimeSteps(m, steps, all, rounds);
    std::printf("%s\n", k.name);
    PrintRates(cells, steps, one_s, all_s, all);
    m.FreeMemory();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
