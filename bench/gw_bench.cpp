// Times one groundwater sub-step of two aquifer layers on a synthetic 2000 x 2000 raster
// with fixed heads along the west and east edges of both layers and a fixed number of
// sweeps per layer (the tolerance cannot be met). Prints cell-sweeps per second on one
// thread and on all threads with the parallel efficiency, and checks that both runs give
// the same heads bit for bit. Usage: gw_bench [sweeps] [rounds]   (default 20 and 2; the
// best round counts)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_raster.h"
#include "lateral/gwflow.h"

namespace {

// Builds a two-layer aquifer on the raster, keeps a copy of its start heads and times the same
// sub-step on one thread and on all processors. TimeSubstep calls Restore and BeginTimeStep before
// each timed TimeStep, so rounds and thread counts all begin from the same heads. Heads then
// flattens the result, and main compares the two results and returns 1 if they differ. Layers,
// rows and columns count from 1 in the model, while the copies hold their cells packed from 0.
constexpr int rows = 2000, cols = 2000, layers = 2;
constexpr float cellsize = 50, nodata = -9999;  // [m]

// A valley falling to the east with a ripple across it [m].
float Surface(int r, int c) {
  return static_cast<float>(600 - 0.05 * c + 8 * std::sin(r / 60.0) * std::cos(c / 45.0));
}

// The counter e hands out consecutive registry entries from 2, as the base class has filled entry
// 1. Layer 1 takes 7 to 13 and layer 2 takes 14 to 19, one fewer because the kolmation grid exists
// only for a layer with another below it in the numbering.
struct synthetic_raster : bench_raster {
  synthetic_raster() : bench_raster(rows, cols, cellsize, nodata) {
    int e = 2;
    Add(e++, "[elevation_model]", Surface);
    Add(e++, "groundwater_distance",
        [](int r, int c) { return static_cast<float>(-2 - 1.5 * std::sin((r + c) / 80.0)); });
    Add(e++, "baseflow", [](int, int) { return 0.f; });
    Add(e++, "groundwater_recharge", [](int, int) { return 0.f; });
    Add(e++, "soil_types", [](int, int) { return 1.f; });
    for (int n = 1; n <= layers; ++n) {
      const std::string k = std::to_string(n);
      const float k_base = n == 1 ? 2e-4f : 5e-5f;
      Add(e++, "aquifer_thickness_" + k, [n](int, int) { return n == 1 ? 15.f : 40.f; });
      // Integer division makes blocks of 37 rows by 53 columns whose factor is 1, 1.5 or 2: cell
      // (37, 53) of layer 1 gets 2e-4 * 2 = 4e-4.
      Add(e++, "gw_k_x_" + k,
          [k_base](int r, int c) { return k_base * (1 + 0.5f * ((r / 37 + c / 53) % 3)); });
      Add(e++, "gw_k_y_" + k, [k_base](int, int) { return k_base; });
      Add(e++, "gw_storage_coeff_" + k, [n](int, int) { return n == 1 ? 0.12f : 2e-3f; });
      // The fixed heads lie below the surface by 3 m per layer number in the west and 4 m in the
      // east, so layer 2 has 6 m and 8 m. The columns between hold nodata.
      Add(e++, "gw_boundary_fix_h_" + k, [n](int r, int c) {
        if (c == 1) return Surface(r, c) - 3.f * n;
        if (c == cols) return Surface(r, c) - 4.f * n;
        return nodata;
      });
      Add(e++, "gw_boundary_fix_q_" + k, [](int, int) { return nodata; });
      if (n < layers) Add(e++, "gw_kolmation_" + k, [](int, int) { return 1e-6f; });
    }
  }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Every head array back to the start heads, as after construction.
void Restore(gwflowclass& g, const std::vector<std::vector<double>>& start) {
  for (int n = 1; n <= layers; ++n) {
    gwflowclass::aquifer_layer& l = g.layers[n];
    for (int r = 1; r <= rows; ++r) {
      // The packed copy has no unused element 0, so row r starts at (r - 1) * cols: row 3 at 4000.
      const double* from = start[n].data() + static_cast<std::size_t>(r - 1) * cols;
      // All four arrays are reset, since heads left in one of them by the previous round would
      // carry over into the next.
      for (double** h : {l.head, l.head_old, l.head_old_old, l.head_sweep})
        std::memcpy(&h[r][1], from, sizeof(double) * cols);
    }
  }
}

std::vector<double> Heads(const gwflowclass& g) {
  std::vector<double> h;
  h.reserve(static_cast<std::size_t>(layers) * rows * cols);
  // The end pointer of each row is the address one past its last column and is not read.
  for (int n = 1; n <= layers; ++n)
    for (int r = 1; r <= rows; ++r)
      h.insert(h.end(), &g.layers[n].head[r][1], &g.layers[n].head[r][cols + 1]);
  return h;
}

// Seconds of one sub-step on `threads` threads from the start heads, the best of
// `rounds`; `heads` gets the heads after it.
double TimeSubstep(gwflowclass& g, const std::vector<std::vector<double>>& start, int threads,
                   int rounds, std::vector<double>& heads) {
  omp_set_num_threads(threads);
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    // Both calls stay outside the timed span, which covers TimeStep alone.
    Restore(g, start);
    g.BeginTimeStep(0, 1, 3, 2001);
    const auto begin = std::chrono::steady_clock::now();
    g.TimeStep(0, 1, 3, 2001);
    const double s = Seconds(begin);
    if (round == 0 || s < best) best = s;
  }
  // These are the heads of the last round, not of the fastest one.
  heads = Heads(g);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int sweeps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pylor_gw_bench";
  std::filesystem::create_directories(dir);
  const std::string out = dir.string() + "/";
  std::ostringstream section;
  // The sweep count reaches the model only through this text, so it must stay in its place among
  // the lines.
  section << "[groundwater_flow]\n1\n60\n1\n"
          << sweeps << "\n-1\n1\n1.6\n0\n"
          << layers << "\n0 0\npoints.txt\n0\n";
  for (int n = 1; n <= layers; ++n)
    section << "heads" << n << ".grd\n0\nqx" << n << ".grd\n0\nqy" << n << ".grd\n0\nbal" << n
            << ".grd\n0\n";
  const std::string control_path = out + "control.$$$";
  std::ofstream(control_path) << section.str() << "\n";
  std::ostringstream console;
  diagstream diag(console, out + "diag.xml", diag_level::warning);

  synthetic_raster raster;
  submodel_settings settings = raster.Settings();
  settings.progress_interval = 24;
  settings.input_dir = out.c_str();
  settings.output_dir = out.c_str();
  int error = 0;
  gwflowclass g(error, &diag, "groundwater_flow", control_path, settings, nullptr, 1);
  if (error != 0) {
    std::fprintf(stderr, "gw_bench: construction failed with code %d\n%s", error,
                 console.str().c_str());
    return 1;
  }
  g.SetInitialized(1);
  // Copied once, before the first sub-step changes the heads. Slot 0 stays empty so that start[n]
  // belongs to layers[n].
  std::vector<std::vector<double>> start(layers + 1);
  for (int n = 1; n <= layers; ++n)
    for (int r = 1; r <= rows; ++r)
      start[n].insert(start[n].end(), &g.layers[n].head[r][1], &g.layers[n].head[r][cols + 1]);

  const int all = omp_get_num_procs();
  // Starts in double because an int product would overflow from 269 sweeps on; the default 20
  // gives 1.6e8.
  const double cell_sweeps = static_cast<double>(rows) * cols * layers * sweeps;
  double load[1] = {0};
  getloadavg(load, 1);
  std::vector<double> one_heads, all_heads;
  const double one_s = TimeSubstep(g, start, 1, rounds, one_heads);
  const double all_s = TimeSubstep(g, start, all, rounds, all_heads);
  // The vector comparison also checks the sizes, which keeps memcmp within both arrays. memcmp
  // then tells 0.0 from -0.0, which compare equal as numbers, while a NaN in either result already
  // makes the first test fail.
  const bool same = one_heads == all_heads && std::memcmp(one_heads.data(), all_heads.data(),
                                                          one_heads.size() * sizeof(double)) == 0;
  std::printf(
      "groundwater sub-step, %d layers of %d x %d cells, %d sweeps per layer, best of %d "
      "rounds\n",
      layers, rows, cols, sweeps, rounds);
  std::printf("load average of the machine at the start: %.2f\n", load[0]);
  std::printf("1 thread:   %.3f s per sub-step, %.3e cell-sweeps/s\n", one_s, cell_sweeps / one_s);
  std::printf("%d threads: %.3f s per sub-step, %.3e cell-sweeps/s\n", all, all_s,
              cell_sweeps / all_s);
  std::printf("speed-up %.2f, parallel efficiency %.0f %%\n", one_s / all_s,
              100.0 * one_s / all_s / all);
  std::printf("heads on 1 and %d threads: %s\n", all, same ? "identical" : "DIFFERENT");
  g.FreeMemory();
  std::filesystem::remove_all(dir);
  return same ? 0 : 1;
}
