// Times the soil model's sub-step on a synthetic 1000 x 1000 raster: columns of
// ten layers in two horizons (sand over loam), hourly steps of rain followed by
// a dry spell, with its own input-water and evapotranspiration grids. Prints
// cell-steps per second on one thread and on all threads, the parallel
// efficiency, the mean iterations per cell and part, and the load of the
// machine; then the same with three tracers (conservative, evaporating,
// radioactive) to show their cost. Then times the silting-up step on the same raster (tilled land,
// rain of 1 to 4 mm/h every hour) in the same way. Usage: soil_bench [steps [rounds]]   (defaults 8
// and 2; the best round counts)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_raster.h"
#include "control/landuse.h"
#include "control/soiltable.h"
#include "framework/diagstream.h"
#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"
#include "soil/siltingup.h"
#include "soil/unsatzon.h"

namespace {

constexpr int rows = 1000, cols = 1000;
constexpr float cellsize = 100, nodata = -9999;  // [m]

// "[unsatzon_model]": method 2, no statistics, no grids written, no control
// point.
std::string Section() {
  // Run writes this text to a control file and hands its path to the model. The section is built
  // by position: sixteen one-line entries "none 0" come before 24 two-line entries, where the 0
  // stands on its own line, so the two loops cannot be swapped or merged.
  std::string t =
      "[output_interval]\n24\n\n[unsatzon_model]"
      "\n1\n60\n2\n0\n0\n0\n0\n1e-8\n1.5\n";
  for (int i = 0; i < 16; ++i) t += "none 0\n";
  for (int i = 0; i < 24; ++i) t += "none\n0\n";
  t += "0 0\nqbot.txt\ntheta.txt\nhhyd.txt\nother.txt\netr.txt\nqi.txt\n";
  t += "1\n10\n80\n1\n1\n0.3\n0.5\n";  // one subbasin: recessions, density,
                                       // baseflow, snow
  t += "0\nstorage.ftz\n";
  return t;
}

// The forcing of step k [mm/h]: rain in the first half, then a dry spell with
// evapotranspiration; the rain varies across the raster.
void Force(bench_raster& raster, int k, int steps, float** rain, float** pt0, float** pt1,
           float** pe) {
  // Integer division sets the change: with 8 steps, k = 0..3 are wet and 4..7 dry; with 5 steps,
  // two are wet and three dry. main asks for at least 2 steps, so both phases occur.
  const bool wet = k < steps / 2;
#pragma omp parallel for schedule(static)
  // The grids are indexed from 1, and each row is written by one thread, so the loop needs no
  // locking. Run calls Force before it starts the clock, so this work does not count.
  for (int r = 1; r <= raster.nrows; ++r)
    for (int c = 1; c <= raster.ncols; ++c) {
      // The rain runs from 1 mm/h where (r + c) % 100 is 0 to 1 + 3 * 0.99 = 3.97 mm/h where it is
      // 99, repeating along the diagonals.
      rain[r][c] = wet ? 1.f + 3.f * ((r + c) % 100) / 100.f : 0.f;
      pt1[r][c] = wet ? 0.f : 0.3f;
      pe[r][c] = wet ? 0.f : 0.1f;
      // Needs the two values set just above: in the dry spell 0.3 + 0.1 = 0.4 mm/h, in the rain 0.
      pt0[r][c] = pt1[r][c] + pe[r][c];
    }
}

// Totals over the steps of one round. Run keeps or drops the struct as a whole, so the counters
// belong to the round whose time is reported; iterations / parts gives the printed mean.
struct timing {
  double seconds = 0;
  long iterations = 0, parts = 0;
};

// Tracers 1..3 of the tracer run; entry 0 unused.
std::vector<tracer_info_entry> Tracers() {
  // Four entries, so that the index equals the tracer number; the loop starts at 1 and entry 0
  // keeps its defaults.
  std::vector<tracer_info_entry> t(4);
  const char* names[] = {"", "cl_", "iso", "tri"};
  for (int i = 1; i <= 3; ++i) {
    t[i].name = names[i];
    t[i].max_conc = 1e9;
    t[i].half_time = -9999;
    t[i].soilini = 2;
    t[i].gwini = 5;
    t[i].statext = "sta";
    t[i].gridext = "stk";
  }
  t[2].evaporating = 1;
  t[3].radioactive = 1;
  // Must follow the loop, which sets -9999 for all three; only tracer 3 gets a real half-life,
  // 12.3 * 365 = 4489.5.
  t[3].half_time = 12.3 * 365;
  return t;
}

// One fresh model with `tracers` of Tracers(), `steps` hourly steps on `threads` threads;
// the best of `rounds`.
timing Run(const std::filesystem::path& dir, diagstream& diag, soil_table_entry* soils,
           landuse_table_entry* landuses, int threads, int steps, int rounds, int tracers = 0) {
  // Made once, outside the rounds, so that the pointer passed to InitTracers stays valid for the
  // whole life of each model.
  const std::vector<tracer_info_entry> table = Tracers();
  timing best;
  for (int round = 0; round < rounds; ++round) {
    // Raster and model are built anew in each round, so no round starts from the soil water left
    // by the one before. The raster is declared before the model and therefore destroyed after it,
    // which keeps the grids alive while the model uses them.
    bench_raster raster(rows, cols, cellsize, nodata);
    int entry = 2;
    raster.Add(entry++, "[elevation_model]",
               [](int r, int c) { return 400.f + 0.3f * r + 0.2f * c; });
    raster.Add(entry++, "zonegrid_soilmodel", [](int, int) { return 1.f; });
    raster.Add(entry++, "soil_types", [](int, int) { return 1.f; });
    raster.Add(entry++, "landuse1", [](int, int) { return 1.f; });
    raster.Add(entry++, "root_depth1", [](int, int) { return 0.6f; });
    raster.Add(entry++, "vegetation_coverage_degree1", [](int, int) { return 0.8f; });
    // The remainder runs from 0 to 24, so the slopes lie between 2 and 26 and differ between
    // neighbouring cells.
    raster.Add(entry++, "slope_angle", [](int r, int c) { return 2.f + (r * 7 + c * 3) % 25; });
    raster.Add(entry++, "real_transpiration0", [](int, int) { return 0.f; });
    raster.Add(entry++, "real_transpiration1", [](int, int) { return 0.f; });
    raster.Add(entry++, "real_evaporation", [](int, int) { return 0.f; });
    // The pointers to these four grids are kept because Force rewrites them before each step; the
    // zeros given here are replaced before the first TimeStep.
    float** rain = raster.Add(entry++, "precipitation", [](int, int) { return 0.f; });
    float** pt0 = raster.Add(entry++, "pot_transpiration0", [](int, int) { return 0.f; });
    float** pt1 = raster.Add(entry++, "pot_transpiration1", [](int, int) { return 0.f; });
    float** pe = raster.Add(entry++, "potential_evaporation", [](int, int) { return 0.f; });
    // Adds nothing when tracers is 0. The grid names carry the tracer number from 1, and the
    // values span i to i + 6, so tracer 3 gets 3 to 9.
    for (int i = 1; i <= tracers; ++i)
      raster.Add(entry++, "concflux_tracer_" + std::to_string(i) + "_input",
                 [i](int r, int c) { return static_cast<float>(i + (r + c) % 7); });

    const std::string control = (dir / "control.$$$").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the constructor below finds the whole text.
    std::ofstream(control) << Section();
    // The settings hold only the c_str() pointer, so this string needs a name and must live as
    // long as s and the model; a temporary would leave them dangling.
    const std::string output_dir = dir.string() + "/";
    submodel_settings s = raster.Settings();
    s.soil_entries = soils;
    s.landuse_entries = landuses;
    s.output_dir = output_dir.c_str();
    s.input_dir = output_dir.c_str();
    statfile_registry stats(statfile_registry_entries);
    int error = 0;
    unsatzonmodellklasse model(error, &diag, stats.data(), statfile_registry_count,
                               "unsatzon_model", control, s, nullptr, 1);
    // Runs only after a successful construction, and also with 0 tracers. Both calls report
    // through the same error variable, so one check below covers them; a failure ends the whole
    // program with exit code 1.
    if (error == 0)
      model.InitTracers(error, tracers, table.data(), stats.data(), statfile_registry_count);
    if (error != 0) {
      std::printf("set-up failed with code %d\n", error);
      std::exit(1);
    }
    // Applies to the parallel loops that follow, Force included, and stays in force after Run
    // returns. Each call therefore sets its own count.
    omp_set_num_threads(threads);
    timing t;
    for (int k = 0; k < steps; ++k) {
      Force(raster, k, steps, rain, pt0, pt1, pe);
      const auto start = std::chrono::steady_clock::now();
      // k counts hours from 1 June 2001: k = 25 gives hour 1 of day 2. The three calls form one
      // step and are timed together.
      model.BeginTimeStep(k % 24, 1 + k / 24, 6, 2001);
      model.TimeStep(0, 0, 0, 0);
      model.EndTimeStep();
      // Adds up the durations of the single steps, so that the forcing set between them stays out
      // of the sum.
      t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      t.iterations += model.substep_iterations;
      t.parts += model.substep_cell_parts;
    }
    // The model gives up its memory while the raster and the statistics registry it was built on
    // still exist; both go at the end of the round.
    model.FreeTracers();
    model.FreeMemory();
    // The first round must be taken without a comparison, since best.seconds starts at 0 and no
    // measured time would be below it.
    if (round == 0 || t.seconds < best.seconds) best = t;
  }
  return best;
}

// "[SiltingUpModel]": no statistics, no grids written, one subbasin, a pause of
// a day.
std::string SiltingUpSection() {
  std::string t = "[output_interval]\n24\n\n[SiltingUpModel]\n1\n60\nnone 0\nnone 0\n";
  for (int i = 0; i < 5; ++i) t += "none\n0\n";
  return t + "1\n1.0\n0\n";
}

// Seconds of `steps` silting-up steps on `threads` threads; the best of
// `rounds`.
double RunSiltingUp(const std::filesystem::path& dir, diagstream& diag, soil_table_entry* soils,
                    landuse_table_entry* landuses, int threads, int steps, int rounds) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    bench_raster raster(rows, cols, cellsize, nodata);
    int entry = 2;
    raster.Add(entry++, "[elevation_model]",
               [](int r, int c) { return 400.f + 0.3f * r + 0.2f * c; });
    raster.Add(entry++, "soil_types", [](int, int) { return 1.f; });
    raster.Add(entry++, "landuse1", [](int, int) { return 1.f; });
    // Evaluated as (r % 2) * 0.3, so odd rows have a cover of 0.3 and even rows are bare.
    raster.Add(entry++, "vegetation_coverage_degree1", [](int r, int) { return r % 2 * 0.3f; });
    raster.Add(entry++, "SurfStorSiltingUp", [](int, int) { return 0.f; });
    float** rain = raster.Add(entry++, "precipitation", [](int, int) { return 0.f; });
    const std::string control = (dir / "siltingup.$$$").string();
    std::ofstream(control) << SiltingUpSection();
    const std::string output_dir = dir.string() + "/";
    submodel_settings s = raster.Settings();
    s.soil_entries = soils;
    s.landuse_entries = landuses;
    s.output_dir = output_dir.c_str();
    s.input_dir = output_dir.c_str();
    statfile_registry stats(statfile_registry_entries);
    int error = 0;
    siltingupclass model(error, &diag, stats.data(), statfile_registry_count, "SiltingUpModel",
                         control, s);
    if (error != 0) {
      std::printf("silting-up set-up failed with code %d\n", error);
      std::exit(1);
    }
    omp_set_num_threads(threads);
    double seconds = 0;
    for (int k = 0; k < steps; ++k) {
#pragma omp parallel for schedule(static)
      // It rains in each step here, with no dry spell, and k shifts the pattern by one cell an
      // hour: where r + c is 99, the rain is 3.97 mm/h at k = 0 and 1 mm/h at k = 1. Filled before
      // the clock starts.
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) rain[r][c] = 1.f + 3.f * ((r + c + k) % 100) / 100.f;
      const auto start = std::chrono::steady_clock::now();
      model.TimeStep(k % 24, 1 + k / 24, 6, 2001);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    model.FreeMemory();
    if (round == 0 || seconds < best) best = seconds;
  }
  return best;
}

// Reads the first number of the file, the one-minute average. If the file cannot be opened, the
// extraction does not touch the variable and -1 is returned.
double Load() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which the lower bounds turn into 2 steps and 1
  // round. At least one round is needed, or the best time would stay 0 and the rates would divide
  // by it.
  const int steps = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pylor_soil_bench";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);  // "modell.log" lands here
  std::ostringstream quiet;
  // The string stream stands in for the console, so messages written to it do not mix with the
  // printed results.
  diagstream diag(quiet, (dir / "diag.xml").string(), diag_level::fatal);

  soil_table_entry soils[2];
  soils[0].code = 1;
  // The only soil goes into entry 1 with code 1, the value the soil_types grid has in all cells.
  // Five layers of 0.1 m and five of 0.3 m make a column 2 m deep.
  soils[1].ReadMultipleHorizons(diag,
                                "1 sand_over_loam { method = MultipleHorizons; "
                                "layers = 5 5; thickness = 0.1 0.3;"
                                " ksat = 8.25e-5 2.9e-6; theta_sat = 0.43; "
                                "theta_res = 0.045 0.078; alpha = 14.5 3.6;"
                                " Par_n = 2.68 1.56; PMacroThresh = 5; "
                                "MacroCapacity = 20; MacroDepth = 0.5; }");
  landuse_table_entry landuses[2];
  landuses[0].code = 1;
  landuses[1].code = 1;
  landuses[1].RootDist = 1;
  landuses[1].HReduDry = 3.45f;
  landuses[1].TReduWet = 0.95f;
  landuses[1].LimitReduWet = 1;
  landuses[1].SoilTillage_count = 1;  // tilled on 20 May; the soil's sand fraction is 1/3
  // Day 140 of the year and the same day moved back by 366, which gives -226. The runs start on 1
  // June, day 152 of 2001, twelve days after the tillage.
  landuses[1].SoilTillage = {140 - 366, 140};

  const int all = omp_get_num_procs();
  const double load_before = Load();
  const timing one = Run(dir, diag, soils, landuses, 1, steps, rounds);
  const timing many = Run(dir, diag, soils, landuses, all, steps, rounds);
  // The cast comes first so that the product is formed in double; in int, 1000 * 1000 * steps
  // would overflow from 2148 steps on.
  const double cell_steps = static_cast<double>(rows) * cols * steps;
  const double one_rate = cell_steps / one.seconds, all_rate = cell_steps / many.seconds;
  std::printf(
      "soil sub-step, %d x %d cells, 10 layers, %d hourly steps (rain, "
      "then dry)\n",
      rows, cols, steps);
  // Efficiency is the speed-up divided by the number of threads: a speed-up of 6 on 8 threads
  // gives 75 %.
  std::printf(
      "1 thread %.3e, %d threads %.3e cell-steps/s, speed-up %.2f, "
      "efficiency %.0f %%\n",
      one_rate, all, all_rate, all_rate / one_rate, 100.0 * all_rate / one_rate / all);
  std::printf(
      "mean iterations per cell and part %.2f; load average %.2f "
      "before, %.2f after\n",
      one.parts > 0 ? static_cast<double>(one.iterations) / one.parts : 0.0, load_before, Load());
  // Each rate with tracers is compared with the rate without them at the same thread count, so 50
  // % means that the three tracers double the time of a step.
  const timing traced_one = Run(dir, diag, soils, landuses, 1, steps, rounds, 3);
  const timing traced_many = Run(dir, diag, soils, landuses, all, steps, rounds, 3);
  const double traced_one_rate = cell_steps / traced_one.seconds;
  const double traced_all_rate = cell_steps / traced_many.seconds;
  std::printf(
      "with 3 tracers: 1 thread %.3e, %d threads %.3e cell-steps/s (%.0f %% and %.0f %% of "
      "the rates without); load average %.2f\n",
      traced_one_rate, all, traced_all_rate, 100.0 * traced_one_rate / one_rate,
      100.0 * traced_all_rate / all_rate, Load());
  const double silt_one = RunSiltingUp(dir, diag, soils, landuses, 1, steps, rounds);
  const double silt_all = RunSiltingUp(dir, diag, soils, landuses, all, steps, rounds);
  std::printf(
      "silting-up step, %d x %d cells, %d hourly steps: 1 thread %.3e, "
      "%d threads %.3e "
      "cell-steps/s\n",
      rows, cols, steps, cell_steps / silt_one, all, cell_steps / silt_all);
  std::filesystem::remove_all(dir);
  return 0;
}
