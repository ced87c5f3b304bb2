// Times the station-mesh methods on a synthetic 2000 x 2000 raster with a regular mesh of
// 10 x 10 stations over it: bilinear values between the corner stations (method 5) and
// bicubic splines through the mesh (method 7). Prints cell-steps per second on one thread
// and on all threads, and for method 7 the time of the serial spline pass per step.
// Usage: mesh_bench [steps [rounds]]   (defaults 4 and 3; the best round counts)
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

#include "bench/bench_raster.h"
#include "meteo/meteoint.h"

namespace {

constexpr int rows = 2000, cols = 2000, mesh_side = 10;
constexpr float cellsize = 100, nodata = -9999;              // [m]
constexpr double mesh_origin = -8000, mesh_spacing = 24000;  // [m], one node beyond each edge
constexpr int result_entry = 6;  // registry entry of the interpolated grid

struct synthetic_raster : bench_raster {
  synthetic_raster() : bench_raster(rows, cols, cellsize, nodata) {
    Add(2, "[elevation_model]",
        [](int r, int c) { return 1300.f + 1000.f * std::sin(r * 0.004f) * std::cos(c * 0.003f); });
    Add(3, "RelCellArea", [](int, int) { return 1.f; });
    Add(4, "CoordX", [](int, int c) { return (c - 0.5f) * cellsize; });
    Add(5, "CoordY", [](int r, int) { return (rows - r + 0.5f) * cellsize; });
  }
};

// Hourly records from 1 January 2001 of a smooth field that moves from step to step.
std::string StationFile(int records) {
  std::ostringstream out;
  out << "synthetic station mesh\n";
  for (int line = 0; line < 3; ++line) {
    out << "YY MM DD HH";
    for (int i = 0; i < mesh_side * mesh_side; ++i) {
      const double x = mesh_origin + mesh_spacing * (i % mesh_side);
      const double y = mesh_origin + mesh_spacing * (i / mesh_side);
      out << ' ' << (line == 0 ? 500.0 : line == 1 ? x : y);
    }
    out << '\n';
  }
  out << "-\n";
  long year = 2001, month = 1, day = 1;
  for (int k = 0; k < records; ++k) {
    NextHourlyRecord(k, year, month, day);
    out << year << ' ' << month << ' ' << day << ' ' << k % 24;
    for (int i = 0; i < mesh_side * mesh_side; ++i)
      out << ' '
          << 10.0 +
                 5.0 * std::sin(0.7 * (i % mesh_side) + 0.1 * k) * std::cos(0.5 * (i / mesh_side));
    out << '\n';
  }
  return out.str();
}

struct timing {
  double step_s = 0;    // whole steps
  double spline_s = 0;  // the serial spline pass within them
};

// The best of `rounds` rounds of `steps` steps on `threads` threads, so that a moment of
// load from other processes does not count.
timing TimeSteps(meteointerpol& m, int steps, int threads, int rounds) {
  omp_set_num_threads(threads);
  timing best;
  for (int round = 0; round < rounds; ++round) {
    timing t;
    for (int s = 0; s < steps; ++s) {
      long h, d, mo, y;
      m.ReadNextData();
      m.GetActualDate(h, d, mo, y);
      auto start = std::chrono::steady_clock::now();
      m.Interpolate(h, d, mo, y);
      t.step_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (m.method == 7) {
        // The spline pass alone, once more on the same values.
        start = std::chrono::steady_clock::now();
        m.splines->ColumnSplines(m.mesh_values, m.mesh_second);
        m.splines->InterpolateGrid(m.mesh_values, m.mesh_second, m.result_grid);
        t.spline_s +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    if (round == 0 || t.step_s < best.step_s) best = t;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pylor_mesh_bench";
  std::filesystem::create_directories(dir);
  const std::string station_path = (dir / "stations.txt").string();
  std::ofstream(station_path) << StationFile(2 * steps * rounds + 2);
  struct method_case {
    const char* name;
    int method;
  };
  const method_case methods[] = {{"bilinear (5)", 5}, {"bicubic splines (7)", 7}};
  const std::string control_path = (dir / "control.$$$").string();
  {
    std::ofstream control(control_path);
    for (const method_case& k : methods)
      control << "[m" << k.method << "]\n"
              << k.method << "\n"
              << station_path
              << "\nnone\nresult.grd\n0\n1.0\nresult.stat 0\n9999\n2\n0.5\n1000000\n0\n1\n-1000\n"
                 "-1000\n1000\n1000\n0\n";
  }
  std::ostringstream console;
  diagstream diag(console, (dir / "diag.xml").string(), diag_level::warning);

  synthetic_raster raster;
  const std::string output_dir = dir.string() + "/";
  const int all = omp_get_num_procs();
  const double cells = static_cast<double>(rows) * cols * steps;
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("%d x %d station mesh, %d x %d cells, %d steps, best of %d rounds\n", mesh_side,
              mesh_side, rows, cols, steps, rounds);
  std::printf("load average of the machine at the start: %.2f\n", load[0]);
  for (const method_case& k : methods) {
    int error = 0;
    const auto built = std::chrono::steady_clock::now();
    meteointerpol m(error, &diag, nullptr, 0, "m" + std::to_string(k.method), 0.f, 0.f, 0.f,
                    cellsize, nodata, control_path, 0, 0, nullptr, raster.registry, result_entry,
                    raster.zone_index, raster.zones, raster.extents.data(), 1, 1, nullptr, 1, 1,
                    nullptr, cols, rows, 0, 1, 1, 2001, 23, 31, 12, 2001, 0, nullptr,
                    output_dir.c_str());
    const double build_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count();
    const timing one = TimeSteps(m, steps, 1, rounds);
    const timing many = TimeSteps(m, steps, all, rounds);
    std::printf("%s (set-up %.2f s)\n", k.name, build_s);
    PrintRates(cells, steps, one.step_s, many.step_s, all);
    if (k.method == 7)
      std::printf("  serial spline pass: %.3f s per step (%.0f %% of a step on %d threads)\n",
                  many.spline_s / steps, 100.0 * many.spline_s / many.step_s, all);
    m.FreeMemory();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
