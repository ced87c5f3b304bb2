// Times the step of the vertical sub-models on a synthetic 2000 x 2000 raster: cell-steps
// per second on one thread and on all threads, and the parallel efficiency.
// Potential evapotranspiration: Penman-Monteith with one and with three vegetation layers,
// hourly and daily steps, radiation modelled from a global-radiation grid. Snow: melt
// method 3 with rain on snow, hourly and daily steps, a static glacier on 10 % of the cells.
// Dynamic glaciers: seconds of one yearly update of 1000 glaciers (serial by design).
// Interception: method 1 with one and with three vegetation layers, hourly steps.
// Usage: vertical_bench [steps [rounds]]   (defaults 4 and 2; the best round counts)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/multilayer.h"
#include "framework/layer_names.h"
#include "tests/control/landuse_fixture.h"
#include "vertical/etpetr.h"
#include "vertical/interzep.h"
#include "vertical/snowmod.h"

namespace {

constexpr int rows = 2000, cols = 2000;
constexpr float cellsize = 100, nodata = -9999;  // [m]

// The raster of the run: the zone grid (three zones in bands) and the inputs, each made
// once; per-layer identifiers share one grid of their quantity.
struct synthetic_raster {
  memory_handling allocator;
  memory_grid* registry = NewGridRegistry();
  // Owns each matrix once, however many registry entries point to it; the destructor frees from
  // this list.
  std::vector<float**> grids;
  // One entry more than there are rows, because rows count from 1; each row uses all its columns.
  std::vector<row_extent> extents = std::vector<row_extent>(rows + 1, row_extent{1, cols});
  std::vector<zone_record> zones = std::vector<zone_record>(4);
  int zone_index[4] = {0, 1, 2, 3};
  // The next free place in the registry. Places are filled from 1 without gaps, so FindEntry can
  // stop just before this one.
  int next_entry = 1;

  synthetic_raster() {
    // Entry 0 holds the area of the whole raster in km2, 4e6 cells of 1e4 m2 = 40000, while
    // entries 1 to 3 hold shares of one third.
    zones[0].rel = rows * cols * cellsize * cellsize / 1e6;
    for (int z = 1; z <= 3; ++z) {
      zones[z].zonenwert = z;
      zones[z].rel = 1.0 / 3;
    }
    // Integer division forms the bands: r = 667 gives 1998 / 2000 = 0 and zone 1, r = 668 gives
    // 2001 / 2000 = 1 and zone 2. The zones have 667, 667 and 666 rows.
    Add({"[zone_grid]"}, [](int r, int) { return 1.f + (3 * (r - 1)) / rows; });
    Add({"[elevation_model]"}, [](int r, int c) { return 400.f + 0.3f * r + 0.2f * c; });
    // Spans about 4 to 12 degC from one corner to the other. Day and night are equal here;
    // SnowStep overwrites both grids.
    Add({"temperature"}, [](int r, int c) { return 8.f + 0.002f * (c - r); });
    Add({"temperature_night"}, [](int r, int c) { return 8.f + 0.002f * (c - r); });
    Add({"air_humidity"}, [](int r, int) { return 0.5f + 0.2f * r / rows; });
    Add({"global_radiation"}, [](int r, int c) { return 150.f + (r * 7 + c * 3) % 200; });
    Add({"wind_speed"}, [](int, int c) { return 1.f + 3.f * c / cols; });
    Add({"albedo"}, [](int, int) { return 0.2f; });
    Add({"SurfaceEvaporationResistance"}, [](int, int) { return 100.f; });
    Add({"landuse"}, [](int, int) { return 1.f; });
  }
  // Frees by matrix and not by registry entry, because entries that share a grid would otherwise
  // free it more than once.
  ~synthetic_raster() {
    for (float** g : grids) allocator.free_matrix(g, 1, rows, 1, cols);
    DeleteGridRegistry(registry);
  }
  template <class Value>
  void Add(const std::vector<std::string>& ids, Value value) {
    // Allocates one matrix, fills it once and then registers it under each of the identifiers. A
    // caller that changes the grid through one of them changes it for all.
    float** g = allocator.matrix(1, rows, 1, cols);
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) g[r][c] = value(r, c);
    grids.push_back(g);
    for (const std::string& id : ids) {
      registry[next_entry].grid = g;
      registry[next_entry].identifier = id;
      registry[next_entry].file_name = id + ".grd";
      ++next_entry;
    }
  }
  // The land-use grids of layers 1..n, one grid per quantity.
  void AddLayers(int n) {
    // Layer numbers start at 1 here, whereas the identifiers in InterceptionStep start at 0.
    auto ids = [n](const char* base) {
      std::vector<std::string> v;
      for (int k = 1; k <= n; ++k) v.push_back(LayerIdentifier(base, k));
      return v;
    };
    Add(ids("landuse"), [](int, int) { return 1.f; });
    // Grows from about 1 in the first row to 5 in the last, so the canopy differs between rows,
    // while the roughness length varies with the columns.
    Add(ids("leaf_area_index"), [](int r, int) { return 1.f + 4.f * r / rows; });
    Add(ids("root_depth"), [](int, int) { return 1.f; });
    Add(ids("vegetation_coverage_degree"), [](int, int) { return 0.8f; });
    Add(ids("SurfaceCanopyResistance"), [](int, int) { return 70.f; });
    Add(ids("SurfaceIntercepResistance"), [](int, int) { return 50.f; });
    Add(ids("RoughnessLength"), [](int, int c) { return 0.02f + 0.5f * c / cols; });
  }
};

// The result owns nothing: it points into the raster and into output_dir, so both must outlive the
// settings and the model built from them. The callers keep them as local variables declared before
// the model.
submodel_settings Settings(synthetic_raster& raster, const std::string& output_dir) {
  submodel_settings s;
  s.latitude = 47.5f;
  s.longitude = 8.5f;
  s.meridian = 15;
  s.cellsize = cellsize;
  s.nodata_value = nodata;
  s.memory_grids = raster.registry;
  s.zone_index = raster.zone_index;
  s.zones = raster.zones.data();
  s.row_extents = raster.extents.data();
  s.nzones = 3;
  s.max_zone_code = 3;
  s.ncols = cols;
  s.nrows = rows;
  s.end_day = 31;
  s.end_month = 12;
  s.end_year = 2001;
  s.output_dir = output_dir.c_str();
  return s;
}

// Returns the first match. An unknown identifier ends the program, so callers can index the
// registry with the result without a check.
int FindEntry(const synthetic_raster& raster, const std::string& identifier) {
  for (int i = 1; i < raster.next_entry; ++i)
    if (raster.registry[i].identifier == identifier) return i;
  std::printf("no grid %s\n", identifier.c_str());
  std::exit(1);
}

// The interval is in minutes, 60 or 1440, and stands as the second value after the section name.
std::string Section(int interval) {
  return "[evapotranspiration]\n1\n" + std::to_string(interval) +
         "\n1\n1 1 1 1 1 1 1 1 1 1 1 1\n0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2\n1\n"
         "etp.grd\n0\netp.stat 2001\netr.grd\n0\netr.stat 2001\nevap.grd\n0\nevap.stat 2001\n"
         "evapr.grd\n0\nevapr.stat 2001\nsnowev.grd\n0\nsnowev.stat 2001\neip.grd\n0\n"
         "eip.stat 2001\nrgex.stat 2001\n0.23 0.2 0.3 0.27\n0.072 -0.808 1.749 -0.239\n0.7 0.1\n"
         "1000\n4 5 6 7 8 9 9 8 7 6 5 4\n0.6 0.1\n";
}

// Seconds of `steps` steps on `threads` threads, the best of `rounds` rounds, so that a
// moment of load from other processes does not count.
double TimeSteps(const std::function<void(int)>& step, int steps, int threads, int rounds) {
  // Each round replays the indices 0 to steps - 1 on the same model. Its state is not reset
  // between rounds, so a later round starts from the storages the earlier one left.
  omp_set_num_threads(threads);
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s) step(s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first round is taken as it is, since best starts at 0 and no time would be below that.
    if (round == 0 || seconds < best) best = seconds;
  }
  return best;
}

// Times the same step function first on one thread, then on all. Both measurements run on one
// model, so the second continues from the state after the first.
void Report(const char* what, const std::function<void(int)>& step, int steps, int rounds) {
  // Asks for the processors and not for the current thread setting, which the one-thread
  // measurement of an earlier report has changed.
  const int all = omp_get_num_procs();
  // Formed in double from the start, because 4e6 cells times the steps would overflow an int from
  // 537 steps on.
  const double cells = static_cast<double>(rows) * cols * steps;
  const double one_rate = cells / TimeSteps(step, steps, 1, rounds);
  const double all_rate = cells / TimeSteps(step, steps, all, rounds);
  std::printf(
      "%-44s 1 thread %.3e, %d threads %.3e cell-steps/s, speed-up %.2f, efficiency %.0f %%\n",
      what, one_rate, all, all_rate, all_rate / one_rate, 100.0 * all_rate / one_rate / all);
}

void PotentialEvapotranspiration(const std::filesystem::path& dir, diagstream& diag, int layers,
                                 int interval, int steps, int rounds) {
  // Raster, layers and settings must be complete before the model is built, since the model gets
  // its grids through the registry in the settings.
  synthetic_raster raster;
  raster.AddLayers(layers);
  std::vector<multilayer_landuse_entry> multilayer(2);
  multilayer[0].code = 1;
  multilayer[1].code = 1;
  multilayer[1].layer_count = layers;
  const std::string control = (dir / "control.$$$").string();
  // The unnamed stream closes the file at the end of the statement, before the model constructor
  // gets its path.
  std::ofstream(control) << Section(interval);
  const std::string output_dir = dir.string() + "/";
  submodel_settings s = Settings(raster, output_dir);
  // The multilayer table is passed only for more than one layer; with one layer the pointer is
  // null and the land-use grids of layer 1 stand alone.
  s.multilayer_landuse_entries = layers > 1 ? multilayer.data() : nullptr;
  statfile_registry stats(statfile_registry_entries);
  int error = 0;
  verdunstungsmodellklasse model(error, &diag, "evapotranspiration", control, s, 1, stats.data(),
                                 statfile_registry_count);
  if (error != 0) {
    std::printf("set-up failed with code %d\n", error);
    std::exit(1);
  }
  // Hourly: from 9 h on a day in June; daily: consecutive days of June.
  const bool hourly = interval < 1440;
  // Hourly steps run through 9 to 20 h on 21 June and then start again, so k = 12 is 9 h once more
  // and night hours do not occur. Daily steps use hour 0 and days 1 to 28.
  auto step = [&](int k) {
    model.PotentialEvapotranspiration(hourly ? 9 + k % 12 : 0, hourly ? 21 : 1 + k % 28, 6, 2001);
  };
  char what[80];
  std::snprintf(what, sizeof what, "Penman-Monteith, %d layer%s, %s steps:", layers,
                layers > 1 ? "s" : "", hourly ? "hourly" : "daily");
  Report(what, step, steps, rounds);
  model.FreeMemory();
}

// "[snow_model]" with melt method 3 and "[ice_firn]" with glacier method 1, or 11 for
// dynamic glaciers (3 firn layers, 3 elevation bands); statistics on, grids not written.
std::string SnowSections(int interval, bool dynamic = false) {
  // The interval in minutes again stands second in the section. The output entries of the loop
  // below take three lines each: grid name, 0 and statistics file.
  std::string text = "[snow_model]\n1\n" + std::to_string(interval) +
                     "\n3\n1\n0.5\n0\n0.1\n0.5\n3\n2\n0.5\n0.01\n1\n3\n0.45\n0.85\n";
  for (const char* stem : {"rain", "snow", "days", "age"})
    text += std::string(stem) + ".grd\n0\n" + stem + ".stat 2001\n";
  text += "albedo.stat 2001\nout.grd\n0\nout.stat 2001\nmelt.grd\n0\nmelt.stat 2001\n";
  text += "ssnow.grd\n0\nsliq.grd\n0\nstorage.stat 2001\nssto.grd\n0\n0\n";
  text += std::string("[ice_firn]\n") + (dynamic ? "11" : "1") +
          "\n6\n5\n4\n2\n0.01\n0.03\n0.005\n0.015\n10\n20\n5\n0\n0\n0\n";
  text += "firn.grd\n0\nqfirn.stat 2001\nice.grd\n0\nqice.stat 2001\nqglac.stat 2001\n";
  // The extra lines belong to glacier method 11 alone and must follow the common ones, since they
  // continue the same section.
  if (dynamic)
    text +=
        "qsog.stat 2001\n0\n3 2000 0.5\n31 3\n28.5 1.36 3 1\nfirn.stk\n0\nfirn.stat 2001\n"
        "gmb.grd\n0\ngmbold.grd\n0\ngmb1.stat 2001\ngmb2.stat 2001\n";
  return text;
}

// The snow step over a winter day: temperatures from -3 to 3 degC across the columns, so
// that snow, the transition, melt and refreezing all occur; every tenth row is glacier.
void SnowStep(const std::filesystem::path& dir, diagstream& diag, int interval, int steps,
              int rounds) {
  synthetic_raster raster;
  raster.AddLayers(1);
  // Nights 2 K colder than days.
  for (auto [id, offset] : {std::pair{"temperature", -3.f}, std::pair{"temperature_night", -5.f}}) {
    // Changes the registered grids in place, before the model is built. By day the middle column
    // has -3 + 6 * 0.5 = 0 degC, by night the same column has -2 degC.
    float** t = raster.registry[FindEntry(raster, id)].grid;
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) t[r][c] = offset + 6.f * c / cols;
  }
  // Twenty values from 0 to 0.95 along the diagonals, so one cell in twenty stays dry. The grid
  // does not change between the steps.
  raster.Add({"precipitation"}, [](int r, int c) { return 0.05f * ((r + c) % 20); });
  // On the glacier rows even columns get code 1 and odd columns code 2; 0 marks cells without ice.
  raster.Add({"ice_firn"}, [](int r, int c) { return r % 10 == 0 ? 1.f + c % 2 : 0.f; });
  std::vector<landuse_table_entry> landuse(2);
  // Both points of the curve have the value 0.2, so it is the same on days 100 and 300.
  SetFixpointCurve(landuse[1], landuse_method::one_line, {100, 300}, {0.2f, 0.2f});
  const std::string control = (dir / "snow.$$$").string();
  std::ofstream(control) << SnowSections(interval);
  const std::string output_dir = dir.string() + "/";
  submodel_settings s = Settings(raster, output_dir);
  s.landuse_entries = landuse.data();
  s.min_to_int_end = static_cast<float>(interval);
  statfile_registry stats(statfile_registry_entries);
  int error = 0;
  schneemodellklasse model(error, &diag, stats.data(), statfile_registry_count, "snow_model",
                           control, s, 1);
  if (error != 0) {
    std::printf("set-up failed with code %d\n", error);
    std::exit(1);
  }
  model.SetQg(nullptr, nullptr, 0);
  const bool hourly = interval < 1440;
  auto step = [&](int k) {
    // Hourly steps go through the 24 hours of 15 February; daily steps use days 1 to 28, which
    // keeps each date inside that month.
    model.TimeStep(hourly ? k % 24 : 0, hourly ? 15 : 1 + k % 28, 2, 2001);
  };
  char what[80];
  // The doubled percent sign becomes a single one here. Report prints the finished text through
  // %s, so it is not read as a format again.
  std::snprintf(what, sizeof what,
                "Snow, method 3, 10 %% glacier, %s steps:", hourly ? "hourly" : "daily");
  Report(what, step, steps, rounds);
  model.FreeMemory();
}

// The yearly update of 1000 glaciers of 20 x 20 cells (half cells at their edge), 40 rows
// of 25, free of firn; odd codes lose 1.5 m of water a year, even codes gain as much.
void GlacierUpdate(const std::filesystem::path& dir, diagstream& diag, int rounds) {
  synthetic_raster raster;
  raster.AddLayers(1);
  raster.Add({"precipitation"}, [](int, int) { return 0.f; });
  // The raster is divided into blocks of 50 rows by 80 columns, which gives 40 * 25 = 1000 blocks.
  // One glacier lies in each, on offsets 15 to 34 down and 30 to 49 across.
  auto inside = [](int r, int c) {
    return (r - 1) % 50 >= 15 && (r - 1) % 50 < 35 && (c - 1) % 80 >= 30 && (c - 1) % 80 < 50;
  };
  // Means something only together with inside, because alone it holds along whole rows and
  // columns. A glacier has 76 edge cells at one half and 324 full ones, together the area of 362
  // cells.
  auto edge = [](int r, int c) {
    return (r - 1) % 50 == 15 || (r - 1) % 50 == 34 || (c - 1) % 80 == 30 || (c - 1) % 80 == 49;
  };
  // Relies on integer division from left to right: r = 51, c = 81 gives 1 + 1 * 25 + 1 = 27. The
  // codes run from 1 to 1000 without gaps.
  auto code = [](int r, int c) { return static_cast<float>(1 + (r - 1) / 50 * 25 + (c - 1) / 80); };
  raster.Add({"GlacierizedCells"},
             [&](int r, int c) { return inside(r, c) ? (edge(r, c) ? 0.5f : 1.f) : 0.f; });
  raster.Add({"GlacierCodes"}, [&](int r, int c) { return inside(r, c) ? code(r, c) : nodata; });
  std::vector<landuse_table_entry> landuse(2);
  SetFixpointCurve(landuse[1], landuse_method::one_line, {100, 300}, {0.2f, 0.2f});
  const std::string control = (dir / "glaciers.$$$").string();
  std::ofstream(control) << SnowSections(60, true);
  const std::string output_dir = dir.string() + "/";
  submodel_settings s = Settings(raster, output_dir);
  s.landuse_entries = landuse.data();
  statfile_registry stats(statfile_registry_entries);
  int error = 0;
  schneemodellklasse model(error, &diag, stats.data(), statfile_registry_count, "snow_model",
                           control, s, 1);
  if (error != 0) {
    std::printf("set-up failed with code %d\n", error);
    std::exit(1);
  }
  // Points to the grid inside the model, so the values written below are what UpdateGlaciers works
  // on; no time step has to run first.
  float** balance = model.GlacierMassBalance.grid;
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    // The balance is set again before each update, outside the timed span, so that the rounds
    // start from the same gain or loss. The model is built once, so the glaciers themselves carry
    // over from round to round.
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c)
        if (inside(r, c)) balance[r][c] = static_cast<int>(code(r, c)) % 2 == 1 ? -1500.f : 1500.f;
    const auto start = std::chrono::steady_clock::now();
    model.UpdateGlaciers();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (round == 0 || seconds < best) best = seconds;
  }
  std::printf("Yearly update of %zu glaciers: %.3f s per update\n", model.glaciers.size(), best);
  model.FreeMemory();
}

// The interception step, every third cell wet: storages that fill, overflow and empty.
void InterceptionStep(const std::filesystem::path& dir, diagstream& diag, int layers, int steps,
                      int rounds) {
  synthetic_raster raster;
  raster.AddLayers(layers);
  // Counts from 0, so one layer already gives two identifiers and three layers give four; all of
  // them share one grid.
  auto ids = [layers](const char* base) {
    std::vector<std::string> v;
    for (int k = 0; k <= layers; ++k) v.push_back(LayerIdentifier(base, k));
    return v;
  };
  raster.Add(ids("pot_transpiration"), [](int r, int) { return 0.05f + 0.1f * r / rows; });
  raster.Add(ids("potential_InterceptionEvap"), [](int, int c) { return 0.1f * c / cols; });
  // In each row one column in three is wet: in row 1, c = 1 gives 3 % 3 = 0 and rain, c = 2 gives
  // 5 % 3 = 2 and none. The same cells stay wet in all steps.
  raster.Add({"precipitation"}, [](int r, int c) { return (r + 2 * c) % 3 == 0 ? 2.f : 0.f; });
  std::vector<multilayer_landuse_entry> multilayer(2);
  multilayer[0].code = 1;
  multilayer[1].code = 1;
  multilayer[1].layer_count = layers;
  std::vector<landuse_table_entry> landuse(2);
  landuse[0].code = 1;
  landuse[1].code = 1;
  const std::string control = (dir / "interception.$$$").string();
  std::ofstream(control) << "[interception_model]\n1\n60\n1\ntf.grd\n0\ntf.stat 2001\nei.grd\n0\n"
                            "ei.stat 2001\nsi.grd\n0\nsi.stat 2001\n0.2\n0\n";
  const std::string output_dir = dir.string() + "/";
  submodel_settings s = Settings(raster, output_dir);
  s.landuse_entries = landuse.data();
  s.multilayer_landuse_entries = layers > 1 ? multilayer.data() : nullptr;
  statfile_registry stats(statfile_registry_entries);
  int error = 0;
  interzeptionsmodellklasse model(error, &diag, stats.data(), statfile_registry_count,
                                  "interception_model", control, s, 1);
  if (error != 0) {
    std::printf("set-up failed with code %d\n", error);
    std::exit(1);
  }
  auto step = [&](int k) { model.TimeStep(k % 24, 21, 6, 2001); };
  char what[80];
  std::snprintf(what, sizeof what, "Interception, %d layer%s, hourly steps:", layers,
                layers > 1 ? "s" : "");
  Report(what, step, steps, rounds);
  model.FreeMemory();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 through atoi and is raised to 1, so there is at least one
  // step and one round to divide by.
  const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pylor_vertical_bench";
  std::filesystem::create_directories(dir);
  std::ostringstream console;
  diagstream diag(console, (dir / "diag.xml").string(), diag_level::warning);
  double load[1] = {0};
  // Asks for one value only, the average over the last minute, taken before the benchmarks add
  // their own load.
  getloadavg(load, 1);
  std::printf("%d x %d cells, %d steps per round, best of %d rounds\n", rows, cols, steps, rounds);
  std::printf("load average of the machine at the start: %.2f\n", load[0]);
  // Four combinations of layers and interval in minutes. Each call builds and frees its own
  // raster, so only one raster of 2000 x 2000 cells exists at a time.
  for (int layers : {1, 3})
    for (int interval : {60, 1440})
      PotentialEvapotranspiration(dir, diag, layers, interval, steps, rounds);
  for (int interval : {60, 1440}) SnowStep(dir, diag, interval, steps, rounds);
  // Takes no step count, because one round is one yearly update.
  GlacierUpdate(dir, diag, rounds);
  for (int layers : {1, 3}) InterceptionStep(dir, diag, layers, steps, rounds);
  // Removes the control files and the diagnostics file together with the directory; a set-up
  // failure exits earlier and leaves them in place.
  std::filesystem::remove_all(dir);
  return 0;
}
