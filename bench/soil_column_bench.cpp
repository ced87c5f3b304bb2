// Times the soil column kernels: one part of a sub-step (macropores, root water uptake,
// the iterated heads, fluxes, limits and update) on 250,000 columns of ten layers of sand
// over loam, each thread with one workspace. Prints column-parts per second on one thread
// and on all threads. Usage: soil_column_bench [rounds]   (default 3; the best round counts)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "control/soiltable.h"
#include "framework/diagstream.h"
#include "soil/unsatzon.h"

namespace {

using soil = unsatzonmodellklasse;
constexpr int columns = 250000;

// Start state of one column, varied so that wet, dry and river cells all occur.
struct column_start {
  // Layers from this one down start saturated, the ones above it drier; Seconds sets the water
  // contents that way.
  int gw_layer;
  double table_depth, input_flux, river_depth;
  bool gw_model;
};

// Returns the time of the fastest round. Each round rebuilds all columns from starts, so the
// rounds do the same work; iterations is overwritten by each round, not summed over them.
double Seconds(const std::vector<column_start>& starts, const column_parameters& base,
               const soil_table_entry& entry, int threads, int rounds, long& iterations) {
  omp_set_num_threads(threads);
  const int L = entry.layer_count;
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    long its = 0;
    const auto start = std::chrono::steady_clock::now();
#pragma omp parallel reduction(+ : its)
    {
      // Declared inside the parallel region, so each thread has its own, built within the timed
      // span. It is reused from column to column, which is why surface, water contents, heads and
      // vegetation are set again for each one.
      column_workspace w(L, 1);
#pragma omp for schedule(runtime)
      // The schedule is taken from OMP_SCHEDULE at run time, so different ones can be compared
      // without a rebuild; the cost of a column varies with its iterations.
      for (int i = 0; i < columns; ++i) {
        const column_start& s = starts[i];
        // A private copy, because the groundwater, river and rooting fields differ per column
        // while base is shared by all threads.
        column_parameters p = base;
        p.gw_layer = s.gw_layer;
        p.gw_distance = -s.table_depth;
        p.gw_model = s.gw_model;
        p.river.depth = s.river_depth;
        w.SetSurface(500.0, entry);
        for (int k = 1; k <= L; ++k) {
          // Above the groundwater the content rises by 0.02 per layer, for example 0.26 in layer
          // 3, and reaches at most 0.38 in layer 9, below the saturation of 0.43.
          w.theta[k] = k < s.gw_layer ? 0.2 + 0.02 * k : entry.theta_sat[k];
          // Hydraulic head as the elevation of the layer's middle minus its suction. It reads w.z
          // and the theta just set, so it must come after both.
          w.h[k] = 0.5 * (w.z[k - 1] + w.z[k]) - entry.SuctionFromTheta(k, w.theta[k]);
        }
        w.ClearPart();
        w.vegetation[1].present = true;
        w.vegetation[1].root_depth = 0.4;
        w.vegetation[1].cover = 0.8;
        w.vegetation[1].h_redu_dry = 3.45;
        w.vegetation[1].t_redu_wet = 0.95;
        w.vegetation[1].potential_mm = 0.05;
        double input = s.input_flux;
        soil::MacroporeInfiltration(input, p, w);
        p.rooted_layers = soil::UptakeAndEvaporation(0.02, p, w).rooted_layers;
        w.StartIteration();
        int n = 0;
        // Iterates until the change falls to 1e-5. From the 21st pass on 5e-5 is enough, and after
        // 100 passes the loop ends in any case. ComputeHeads gets the count of finished passes, 0
        // at first; UpdateWaterContent gets it already raised by one.
        double change = 0, threshold = 1e-5;
        do {
          soil::ComputeHeads(n, p, w);
          soil::ComputeFluxes(input, p, w);
          soil::LimitBalance(10, p, w);
          if (++n > 20) threshold = 5e-5;
          change = soil::UpdateWaterContent(n, p, w);
        } while (change > threshold && n < 100);
        its += n;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (round == 0 || seconds < best) best = seconds;
    iterations = its;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pylor_soil_bench";
  std::filesystem::create_directories(dir);
  std::ostringstream quiet;
  diagstream diag(quiet, (dir / "diag.xml").string(), diag_level::fatal);
  soil_table_entry table[2];  // entry 1 is the soil type
  soil_table_entry& entry = table[1];
  entry.ReadMultipleHorizons(
      diag,
      "1 sand_over_loam { method = MultipleHorizons; layers = 3 7; thickness = 0.1 0.2;"
      " ksat = 8.25e-5 2.9e-6; theta_sat = 0.43; theta_res = 0.045 0.078; alpha = 14.5 3.6;"
      " Par_n = 2.68 1.56; PMacroThresh = 5; MacroCapacity = 20; MacroDepth = 0.5; }");
  // base.soil points into this vector, so it must outlive the runs and must not be resized.
  const std::vector<column_soil> soils = TabulateColumnSoils(table, 1);

  column_parameters base;
  base.soil = &soils[1];
  base.layers = entry.layer_count;
  base.dt = 3600;
  base.cell_size = 100;
  base.flussdichte = 0.5;
  base.tan_beta = 0.1;
  base.drain_layer = 4;
  base.drain_distance = 10;
  base.surface_water_interaction = 2;
  // Filled by position, so the order of the values must match the members; depth is replaced for
  // each column in Seconds.
  base.river = {0, 3, 1e-5, 1, 0, false, 0, 1, 0.5, 1, 1};

  std::vector<column_start> starts(columns);
  // A fixed seed gives the same columns in each run and for both thread counts. The unsigned
  // product wraps by definition, and the shift drops the low bits, which repeat quickly in such a
  // generator; results lie in 0 to 0.99999.
  unsigned seed = 11;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) % 100000) / 100000.0;
  };
  for (column_start& s : starts) {
    // With ten layers the result lies between 2 and 10: a draw of 0.5 gives 2 + int(4.5) = 6. At
    // least one layer thus starts unsaturated.
    s.gw_layer = 2 + static_cast<int>(next() * (entry.layer_count - 1));
    s.table_depth = 0.3 + 0.2 * (s.gw_layer - 2) + 0.05;
    s.input_flux = next() < 0.5 ? 0.0 : next() * 1e-5;
    // About one column in five takes this branch, and only those get a river depth, below 0.8.
    s.gw_model = next() < 0.2;
    s.river_depth = s.gw_model ? next() * 0.8 : 0.0;
  }

  long iterations = 0;
  // Must be read before the first call of Seconds, which sets the thread count to 1; afterwards
  // this function would return 1.
  const int all = omp_get_max_threads();
  const double one = Seconds(starts, base, entry, 1, rounds, iterations);
  const double many = Seconds(starts, base, entry, all, rounds, iterations);
  std::printf("soil column parts: %d columns of %d layers, %.2f iterations per part\n", columns,
              entry.layer_count, static_cast<double>(iterations) / columns);
  std::printf("1 thread:   %.3e column-parts/s (%.3f s)\n", columns / one, one);
  std::printf("%d threads: %.3e column-parts/s (%.3f s), speed-up %.2f\n", all, columns / many,
              many, one / many);
  return 0;
}
