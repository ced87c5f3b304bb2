// Times one computation of the radiation correction: a daily interval in 24 parts with
// cast shadows and the temperature correction (method 2), on a synthetic 2000 x 2000
// terrain of ridges and valleys, on 21 March at 47 N. Prints the time per computation and
// the cell-parts per second on one thread and on all threads, the parallel efficiency,
// and the share of the shadow tracing (the tracing of the parts with the sun up,
// timed alone). Usage: radiation_bench [rounds]   (default 3; the best round counts)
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
#include "control/defltuzr_kernels.h"
#include "meteo/expokorr.h"

namespace {

constexpr int rows = 2000, cols = 2000, parts = 24;
constexpr float cellsize = 25, nodata = -9999;  // [m]
constexpr long hour = 23, day = 21, month = 3, year = 2001;

// Ridges running south-west to north-east over a broad dome [m].
float Terrain(int r, int c) {
  const double x = c * cellsize, y = (rows - r) * cellsize;
  const double ridges = 350 * std::pow(std::fabs(std::sin((x + 0.6 * y) / 2500.0)), 0.7);
  const double dome = 900 * std::exp(-((x - 25000) * (x - 25000) + (y - 25000) * (y - 25000)) /
                                     (2 * 18000.0 * 18000.0));
  return static_cast<float>(400 + dome + ridges + 60 * std::sin(x / 700.0) * std::cos(y / 900.0));
}

// The raster of the run: one zone over every cell, terrain, slope and aspect, temperature
// and sunshine.
struct synthetic_raster : bench_raster {
  synthetic_raster() : bench_raster(rows, cols, cellsize, nodata) {
    float** e = Add(2, "[elevation_model]", Terrain);
    float** slope = Add(3, "slope_angle", [](int, int) { return 0.f; });
    float** aspect = Add(4, "slope_aspect", [](int, int) { return 0.f; });
    ComputeSlopeAspectGrids(e, slope, aspect, {cols, rows, 0, 0, cellsize, nodata});
    Add(5, "temperature", [](int r, int c) { return 8.f - 0.0065f * Terrain(r, c); });
    Add(6, "sunshine_duration", [](int r, int) { return r < rows / 3 ? 0.05f : 0.7f; });
  }
  submodel_settings Settings() {
    submodel_settings s = bench_raster::Settings();
    s.progress_interval = 24;
    s.latitude = 47;
    s.longitude = 15;
    s.meridian = 15;
    s.min_to_int_end = 60;
    return s;
  }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seconds of one computation on `threads` threads, the best of `rounds`.
double TimeComputation(expokorrklasse& m, int threads, int rounds) {
  omp_set_num_threads(threads);
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    m.TimeStep(hour, day, month, year);
    const double s = Seconds(start);
    if (round == 0 || s < best) best = s;
  }
  return best;
}

// Seconds of the shadow tracing of the parts with the sun up, the best of `rounds`.
double TimeTracing(expokorrklasse& m, const synthetic_raster& raster, int rounds, int& traced) {
  const expokorr::shadow_terrain terrain{
      raster.registry[2].grid, raster.registry[1].grid, nodata, rows, cols, cellsize};
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    traced = 0;
    double s = 0;
    for (int part = 0; part < parts; ++part) {
      double azimuth = 0, elevation = 0;
      m.SunPosition(day, month, year, azimuth, elevation, m.latitude, m.longitude, part + 0.5);
      if (elevation <= 0) continue;
      const auto start = std::chrono::steady_clock::now();
      expokorr::TraceCastShadows(terrain, azimuth, elevation, m.shadow, m.ray_marks);
      s += Seconds(start);
      ++traced;
    }
    if (round == 0 || s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "pylor_radiation_bench";
  std::filesystem::create_directories(dir);
  const std::string control_path = (dir / "control.$$$").string();
  std::ofstream(control_path) << "[radiation_correction]\n1\n1440\n2\ntkorr.grd\n0\n2.0\n"
                                 "exkorr.grd\n0\nshade.grd\n0\n1\n"
                              << parts << "\n";
  std::ostringstream console;
  diagstream diag(console, (dir / "diag.xml").string(), diag_level::warning);

  synthetic_raster raster;
  int error = 0;
  expokorrklasse m(error, &diag, "radiation_correction", control_path, raster.Settings(), 1);
  if (error != 0) {
    std::fprintf(stderr, "radiation_bench: construction failed with code %d\n%s", error,
                 console.str().c_str());
    return 1;
  }

  const int all = omp_get_num_procs();
  const double cell_parts = static_cast<double>(rows) * cols * parts;
  double load[1] = {0};
  getloadavg(load, 1);
  const double one_s = TimeComputation(m, 1, rounds);
  const double all_s = TimeComputation(m, all, rounds);
  int traced = 0;
  const double trace_s = TimeTracing(m, raster, rounds, traced);
  std::printf(
      "radiation correction, %d x %d cells, one daily interval in %d parts (method 2), "
      "best of %d rounds\n",
      rows, cols, parts, rounds);
  std::printf("load average of the machine at the start: %.2f\n", load[0]);
  std::printf("1 thread:   %.3f s per computation, %.3e cell-parts/s\n", one_s, cell_parts / one_s);
  std::printf("%d threads: %.3f s per computation, %.3e cell-parts/s\n", all, all_s,
              cell_parts / all_s);
  std::printf("speed-up %.2f, parallel efficiency %.0f %%\n", one_s / all_s,
              100.0 * one_s / all_s / all);
  std::printf(
      "shadow tracing on all threads (%d parts with the sun up): %.3f s, %.0f %% of a "
      "computation on 1 thread, %.0f %% on %d threads\n",
      traced, trace_s, 100.0 * trace_s / one_s, 100.0 * trace_s / all_s, all);
  m.FreeMemory();
  std::filesystem::remove_all(dir);
  return 0;
}
