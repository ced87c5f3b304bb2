/*
 * Works out, per step and cell, how much water runs off directly because rain seals a tilled soil
 * surface, and passes the rest on as infiltrating water. The kernels in namespace siltingup do the
 * arithmetic for one cell without touching grids; the class reads its settings, owns the state
 * grids and loops over the cells. In a step, CellPass must come before AddStatistics, which reads
 * the grids it fills, and the writing of statistics and grids follows. Input water, surface store
 * and tracer concentrations belong to other submodels and are changed in place, so whoever reads
 * them later in the step sees what is left here.
 */
#include "soil/siltingup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "control/landuse.h"
#include "control/multilayer.h"
#include "control/soiltable.h"
#include "framework/calendar.h"
#include "framework/diagstream.h"
#include "framework/glacier_share.h"
#include "framework/grid_ids.h"
#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"
#include "soil/subbasin_list.h"

namespace {

constexpr char error_head[] = "\n-----------------error------------\n";
// Also keeps the division of the store by the open share in CellPass away from zero.
constexpr float min_open_share = 1e-6f;  // [-] a cell with less is glacier throughout

// The sum of the logs of a class's two bounds is twice the log of their geometric mean;
// GeometricMeanDiameter takes the half back out. For clay, 0.04 and 2 um give log10(0.08) =
// -1.097, and 10^(0.5 * -1.097) = 0.283 um = sqrt(0.08).
double Log10Sum(double a, double b) {
  return std::log10(a) + std::log10(b);
}

}  // namespace

// -- kernels --

namespace siltingup {

// The weights within silt and within sand each add up to 1, so a main class's term stays a
// weighted mean of its subclasses. The result does not depend on the soil, so one set serves all
// soil types of a step.
grain_sums GrainSums() {
  grain_sums s{};
  s.clay = Log10Sum(0.04, 2);
  s.silt = 0.3326 * Log10Sum(2, 6.3) + 0.3348 * Log10Sum(6.3, 20) + 0.1704 * Log10Sum(20, 36) +
           0.1622 * Log10Sum(36, 63);
  s.sand = 0.1336 * Log10Sum(63, 100) + 0.2005 * Log10Sum(100, 200) + 0.3318 * Log10Sum(200, 630) +
           0.3341 * Log10Sum(630, 2000);
  s.stones[0] = Log10Sum(2000, 6300);
  s.stones[1] = Log10Sum(6300, 20000);
  s.stones[2] = Log10Sum(20000, 63000);
  s.stones[3] = Log10Sum(63000, 200000);
  return s;
}

// The fractions are ordered sand, silt, clay, then the four stone classes from fine to coarse,
// while the sums are named; swapping f[0] and f[2] would go unnoticed. The result is in um, like
// the class bounds.
double GeometricMeanDiameter(const grain_sums& s, const double f[7]) {
  const double e = f[2] * s.clay + f[1] * s.silt + f[0] * s.sand + f[3] * s.stones[0] +
                   f[4] * s.stones[1] + f[5] * s.stones[2] + f[6] * s.stones[3];
  return std::pow(10.0, 0.5 * e);
}

// Takes sand as a fraction and turns it into percent. The negative exponent makes the result
// infinite at zero sand, so CellPass calls it only for soils with sand.
double FinalInfiltration(double dg_um, double sand) {
  return 12.2 * std::pow(dg_um, 0.52) * std::pow(100 * sand, -0.64);
}

// Energy per mm of rain, so the caller still multiplies by the rain depth. In the logarithmic
// range 10 mm/h gives 11.89 + 8.73 * 1 = 20.62; at or below the threshold the rain carries no
// energy.
float RainEnergy(float i) {
  if (i >= max_energy_intensity_mm_per_h) return max_energy_J_per_m2_mm;
  if (i > rain_threshold_mm_per_h) return 11.89f + 8.73f * std::log10(i);
  return 0;
}

// Days since the latest tillage on or before day jd. The dates d[1..n] must ascend, and d[0] must
// hold the one before d[1], since a day earlier than d[1] counts from it. With d = {-95, 100,
// 270}, day 120 gives 120 - 100 = 20 and day 50 gives 50 + 95 = 145.
float TimeSinceTillage(int jd, int n, const int* d) {
  if (n <= 0 || d == nullptr) return 0;
  float t = 0;
  if (jd >= d[n]) {
    t = static_cast<float>(jd - d[n]);
  } else {
    for (int k = 1; k <= n; ++k)
      if (jd < d[k]) {
        t = static_cast<float>(jd - d[k - 1]);
        break;
      }
  }
  // On the tillage day itself the difference is 0, which Disposition would raise to a negative
  // power; the minimum age takes its place.
  return t > 0 ? t : min_tillage_age_d;
}

// Both sand and tsbb_d carry negative exponents and must be above zero. CellStep calls it only for
// cells it counts as tilled, which includes having sand.
double Disposition(double dg_um, double sand, double tsbb_d) {
  return 0.013 * std::pow(dg_um, 0.7) * std::pow(100 * sand, -1.03) * std::pow(tsbb_d, -0.19);
}

// Advances one cell by one step, in an order that matters: the age since tillage sets the
// disposition, the pause decides whether energy accumulates, and both set the capacity that splits
// the water. The energy includes this step's rain, so a heavy step already lowers its own
// capacity.
void CellStep(cell_state& s, const cell_inputs& in) {
  const bool tilled = in.tillage_count > 0 && in.sand > 0;
  const float hours = in.step_min / 60;
  const float i = s.p / hours;
  const bool rains = i > rain_threshold_mm_per_h;
  const float e = RainEnergy(i);
  s.tsbb = tilled ? TimeSinceTillage(in.julian_day, in.tillage_count, in.tillage_days) : 0;
  s.sdisp = tilled ? static_cast<float>(Disposition(in.dg_um, in.sand, s.tsbb)) : 0;
  // The pause is counted in days: a dry step of 60 minutes adds 60 / 1440 = 0.042. Rain at or
  // below the threshold counts as dry.
  s.rainpause = rains ? 0 : s.rainpause + in.step_min / 1440;
  if (!tilled) {
    s.ekin = 0;
  } else {
    const float energy = e * i * (1 - in.cover) * hours;
    // Energy adds up over rains separated by less than para_d days. Once the pause reaches para_d
    // the sum restarts from this step's energy, which is 0 in a dry step, so the surface counts as
    // fresh again. With para_d = 0 nothing is ever carried over.
    s.ekin = in.para_d > s.rainpause ? s.ekin + energy : energy;
  }
  // Falls from 1 at no energy towards 0, moving the capacity from the fresh value down to the
  // soil's final rate. The capacity is then scaled from mm/h to mm per step.
  const float f = std::exp(-s.sdisp * s.ekin);
  const double cap =
      ((fresh_capacity_mm_per_h - in.fr_mm_per_h) * f + in.fr_mm_per_h) * in.step_min / 60;
  // The store is handed on with the input water: it holds nothing afterwards.
  const float w = s.p + s.store;
  s.store = 0;
  // With a capacity of 10 mm, 14 mm of water gives 4 mm runoff, 10 mm passed on and no spare; 6 mm
  // gives no runoff and 4 mm spare. An untilled cell passes everything on and reports no limit.
  s.qdsu = tilled ? static_cast<float>(w - std::min<double>(w, cap)) : 0;
  s.p = w - s.qdsu;
  s.spare = tilled ? static_cast<float>(std::max(0.0, cap - w)) : no_capacity_limit;
}

}  // namespace siltingup

// -- construction --

siltingupclass::siltingupclass(int& error, diagstream* diag, statfile_entry* statfile_registry,
                               int statfile_registry_count, const std::string& section_name,
                               const std::string& control_file_path,
                               const submodel_settings& run) try
    : teilmodellklasse(diag, section_name, control_file_path, run, 1) {
  error = flow_control == 0
              ? 0
              : GuardedConstruct([&] { Construct(statfile_registry, statfile_registry_count); },
                                 siltingup_err::unexpected);
} catch (int code) {
  // A constructor's function-try-block rethrows when its handler ends, so the caller gets the code
  // in error and the exception as well.
  error = code;
}

siltingupclass::~siltingupclass() {
  try {
    Release();
  } catch (...) {
    // A statistics file that cannot be written at destruction is lost.
  }
}

// The reads from the control file must keep the order of its entries: two statistics, five grids,
// the subbasin codes with ParA, then the storage-grid switch. Grids are created only after that,
// because readgrids decides whether they are read or start empty.
void siltingupclass::Construct(statfile_entry* registry, int registry_count) {
  *diag << "file siltingup, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  input_water = memory_grids[RequireOneOf3Grids("throughfall0", grid_id::snowcover_outflow,
                                                grid_id::precipitation)]
                    .grid;
  elevation = memory_grids[2].grid;
  // Without a multilayer table there is one layer. The layer vectors have one element more than
  // layers because they are indexed from 1, as the grid names are.
  layer_count =
      multilayer_landuse_entries != nullptr ? multilayer_landuse_entries[1].layer_count : 1;
  landuse_layers.assign(layer_count + 1, nullptr);
  coverage_layers.assign(layer_count + 1, nullptr);
  for (int k = 1; k <= layer_count; ++k) {
    landuse_layers[k] = memory_grids[RequireGrid(grid_id::landuse + std::to_string(k))].grid;
    coverage_layers[k] =
        memory_grids[RequireGrid(grid_id::vegetation_coverage + std::to_string(k))].grid;
  }
  soil_types = memory_grids[RequireGrid(grid_id::soil_types)].grid;
  surface_store = memory_grids[RequireGrid("SurfStorSiltingUp")].grid;

  ReadValuePair(control_file, sdisp_stat.file_name, sdisp_stat.statcode,
                "name of the statistics for silting disposition SDISP ");
  ReadValuePair(control_file, qdsu_stat.file_name, qdsu_stat.statcode,
                "name of the statistics for direct runoff from silting up model (QDSU) ");
  const auto grid = [&](own_grid& g, const char* what) {
    g.file_name = ReadWord(std::string("name of the ") + what + "-grid, ");
    g.writecode = ReadInt(std::string("Writegrid for ") + what + "-grid, ");
  };
  grid(SDISP, "silting-up-disposition");
  grid(RAINPAUSE, "RAINPAUSE");
  grid(EKIN, "EKIN");
  grid(TSBB, "TSBB");
  grid(QDSU, "QDSU");
  ReadCodesAndParA();
  readgrids = ReadInt("read control parameter for storage grids for ");
  const int failed = std::fclose(control_file);
  // Cleared before the result is checked: Fatal may lead to Release, which closes any control file
  // still set, and a stream must not be closed twice even if its first close failed.
  control_file = nullptr;
  if (failed != 0)
    Fatal("error closing control file \"" + control_file_path + "\"", err::control_file_close);

  sdisp_stat.Open(*this, registry, registry_count, 4, "Silting_up_disposition_" + name, name);
  qdsu_stat.Open(*this, registry, registry_count, 4, "Direct_Discharge_Silting_Up", name);

  // Six grids are registered below, so with consecutive free indices the last one takes first + 5.
  const int first = FreeGridIndex();
  if (first + 5 >= registry_size)
    Fatal("no free grid left, allowed number of grids is (contact the author)1000!",
          err::registry_full);
  // A new grid holds 0 in the model area and nodata wherever the reference grid has nodata.
  const auto fresh = [&]() {
    float** g = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c)
        g[r][c] = reference_grid[r][c] == nodata_value ? nodata_value : 0;
    return g;
  };
  // State grids come from file when readgrids is 1, so that a run can continue. QDSU and SPARE are
  // recomputed from scratch by each step and therefore start empty in either case.
  const auto add = [&](own_grid& g, const char* identifier, bool state) {
    if (state && readgrids == 1)
      ReadGrid(g.file_name, g.grid, 1, true, true);
    else
      g.grid = fresh();
    g.index = FreeGridIndex();
    RegisterGrid(g.index, g.file_name, g.grid, nullptr, 0, identifier, g.writecode);
  };
  add(SDISP, "SiltingUpDisposition", true);
  add(RAINPAUSE, "RainPause", true);
  add(EKIN, "KineticEnergy", true);
  add(TSBB, "TimeSinceLastSoilTillage", true);
  add(QDSU, "DirectRunoffSiltingUp", false);
  add(SPARE, grid_id::silting_spare_capacity, false);
  initialized = 1;
}

// Reads one ParA per listed subbasin code. A zone whose code is not listed takes the value of the
// zone before it: codes 4, 0, 7 with the values 0.5 and 2 give 0.5, 0.5, 2.
void siltingupclass::ReadCodesAndParA() {
  listed_code = subbasin_list::ReadCodeList(*this, subbasin_list::leading_zones::filled,
                                            siltingup_err::code_list);
  ParA.assign(nzones + 1, 0);
  for (int i = 1; i <= nzones; ++i) {
    if (listed_code[i] <= 0) {
      ParA[i] = ParA[i - 1];
      continue;
    }
    if (std::fscanf(control_file, "%lf", &ParA[i]) != 1)
      Fatal(std::string(error_head) + "error reading ParA[" + std::to_string(listed_code[i]) +
                "] for " + name + " (minimum rainpause)" + (subbasin_list::grouping_hint + 1),
            siltingup_err::code_list);
  }
  // fscanf stops right behind the last number, so the rest of that line is skipped before the next
  // entry is read.
  int ch = 0;
  while ((ch = std::fgetc(control_file)) != EOF && ch != '\n') {
  }
}

// -- tracers --

void siltingupclass::InitTracers(int& error, int count, const tracer_info_entry* table,
                                 statfile_entry* statfile_registry, int registry_count) {
  error = 0;
  if (flow_control == 0) return;
  teilmodellklasse::InitTracers(error, count, table, statfile_registry, registry_count);
  if (error != 0) throw error;
  // Indexed by tracer number from 1. These are other submodels' concentration grids, for tracer 2
  // for example "concflux_tracer_2_interception_model"; CellPass writes to them, as it does to the
  // input water.
  tracer_upstream.assign(ntracers + 1, nullptr);
  for (int j = 1; j <= ntracers; ++j) {
    const std::string stem = "concflux_tracer_" + std::to_string(j) + "_";
    tracer_upstream[j] =
        memory_grids[RequireOneOf4Grids(stem + "interception_model", stem + "snow_model",
                                        stem + "irrigation", stem + "input")]
            .grid;
  }
}

void siltingupclass::FreeTracers() {
  if (flow_control != 0) teilmodellklasse::FreeTracers();
  tracer_upstream.clear();
}

// -- step --

void siltingupclass::TimeStep(long h, long d, long m, long y) {
  teilmodellklasse::TimeStep(h, d, m, y);
  if (flow_control == 0) return;
  // Optional grids are looked up in the first step rather than in Construct, so grids registered
  // after this object was built are found too.
  if (first_step) {
    const int regions = FindGrid(grid_id::mpi_regions);
    mpi_regions = regions != 0 ? memory_grids[regions].grid : nullptr;
    has_surface_routing = FindGrid("SurfaceRoutingWeights") != 0;
    if (!glaciers_ignored) glacier_grid = FindGlacierShare(glacier_grid_is_ice_firn);
    first_step = false;
  }
  const siltingup::grain_sums sums = siltingup::GrainSums();
  sdisp_stat.BeginStep();
  qdsu_stat.BeginStep();
  for (int t = 1; t <= ntracers; ++t) tracers[t].statistics->BeginStep();

  CellPass(sums);
  AddStatistics();
  sdisp_stat.EndStep(year, month, day, hour);
  qdsu_stat.EndStep(year, month, day, hour);
  for (own_grid* g : {&SDISP, &RAINPAUSE, &EKIN, &TSBB, &QDSU}) WriteGridOutput(g->index);
  for (int t = 1; t <= ntracers; ++t) {
    tracers[t].statistics->EndStep(year, month, day, hour);
    WriteGridOutput(tracers[t].concflux_index);
    // The store's concentrations, which a warm start reads back.
    WriteGridOutput(tracers[t].concstor_index);
  }
}

// The zone statistics of the step in parallel over the zones, each zone's cells on one
// thread in row order, so the sums are those of a serial pass over the rows.
void siltingupclass::AddStatistics() {
  // The cell lists are built once and kept, so a cell's zone and its active state must not change
  // during the run. Inactive cells are marked with -1, outside the zones 0..Zones() summed below.
  if (!stat_cells.Built())
    stat_cells.Build(nrows, row_extents, nzones,
                     [&](int r, int c) { return IsActiveCell(r, c) ? ZoneOf(r, c) : -1; });
  const int zones = stat_cells.Zones();
#pragma omp parallel for schedule(dynamic)
  for (int z = 0; z <= zones; ++z) {
    const zone_cells::cell* const first = stat_cells.begin(z);
    const zone_cells::cell* const last = stat_cells.end(z);
    for (auto [stat, grid] :
         {std::pair{&sdisp_stat, SDISP.grid}, std::pair{&qdsu_stat, QDSU.grid}}) {
      if (!stat->file || !stat->file->IsOn()) continue;
      const zonalstatistic& file = *stat->file;
      zone_record& rec = stat->Zone(z);
      zone_sums s{rec.n, rec.sx, rec.RelCellSum};
      for (const zone_cells::cell* e = first; e != last; ++e)
        file.AddTo(s, e->r, e->c, grid[e->r][e->c], 1);
      rec.n = s.n;
      rec.sx = s.sx;
      rec.RelCellSum = s.RelCellSum;
    }
    for (int t = 1; t <= ntracers; ++t) {
      zone_record& rec = tracers[t].statistics->zones[z];
      float** const conc = tracers[t].concflux_grid;
      // Concentrations are weighted by runoff, so cells without runoff add nothing, even though
      // their concflux still holds an older value. With equal cell areas, runoffs of 2 and 6 mm at
      // concentrations 10 and 2 give sx = 32 and cells = 8, a mean of 4 where the plain mean would
      // be 6.
      double n = rec.n, sx = rec.sx, cells = rec.RelCellSum;
      for (const zone_cells::cell* e = first; e != last; ++e) {
        const int r = e->r, c = e->c;
        const double q = QDSU.grid[r][c];
        const double w = rel_cell_area != nullptr && rel_cell_area[r][c] > nodata_value
                             ? rel_cell_area[r][c]
                             : 1.0;
        sx += conc[r][c] * w * q;
        n += q;
        cells += q * w;
      }
      rec.n = n;
      rec.sx = sx;
      rec.RelCellSum = cells;
    }
  }
}

void siltingupclass::CellPass(const siltingup::grain_sums& sums) {
  // Tillage dates are compared with this day of the year.
  const int jd = calendar::DayOfYear(year, month, day);
  const float step = time_step;
  // Per soil type, once per step: the texture terms of every cell of that type.
  const int nsoils = soil_entries != nullptr ? soil_entries[0].code : 0;
  const int nuses = landuse_entries != nullptr ? landuse_entries[0].code : 0;
  std::vector<double>& dg = soil_dg;
  std::vector<double>& fr = soil_fr;
  std::vector<double>& sand = soil_sand;
  dg.assign(nsoils + 1, 0);
  fr.assign(nsoils + 1, 0);
  sand.assign(nsoils + 1, 0);
  // Resizing keeps the flags of earlier steps, which limits the warning to once per soil type;
  // no_sand, by contrast, is cleared for each step.
  warned_soil.resize(nsoils + 1, 0);
  for (int s = 1; s <= nsoils; ++s) {
    const double* f = soil_entries[s].GrainSizeDist;
    sand[s] = f[0];
    dg[s] = siltingup::GeometricMeanDiameter(sums, f);
    fr[s] = f[0] > 0 ? siltingup::FinalInfiltration(dg[s], f[0]) : 0;
  }
  // An exception must not leave an OpenMP loop, so a thrown code is parked here, the remaining
  // cells are skipped, and the code is thrown again after the loop.
  std::atomic<int> failure{0};
  std::vector<char>& no_sand = soil_no_sand;
  no_sand.assign(nsoils + 1, 0);
  // Mixed concentrations of a cell's surface water, per row [tracer 1..n]; each row on its
  // own cache lines, since neighbouring rows run on different threads.
  const std::size_t mixed_stride = (static_cast<std::size_t>(ntracers) + 16) / 16 * 16;
  // The stride is always above ntracers, leaving room for the unused index 0: 3 tracers give 19 /
  // 16 * 16 = 16 floats, 16 tracers give 32.
  mixed_row.resize(static_cast<std::size_t>(nrows + 1) * mixed_stride);

#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActiveCell(r, c) || failure.load() != 0) continue;
      // Without surface routing nothing may be carried over in the store, so it is emptied before
      // it is read.
      if (!has_surface_routing) surface_store[r][c] = 0;
      // The store holds mm over the cell; the input water falls on its open share.
      const float open =
          1 - (glacier_grid ? glacier_share::Of(glacier_grid[r][c], !glacier_grid_is_ice_firn) : 0);
      // A cell that is practically all glacier keeps its store and stored concentrations
      // untouched; only its input water passes through the step.
      const bool takes_store = open > min_open_share;
      const float p = input_water[r][c];
      // Converts mm over the cell to mm over the open share: 3 mm with an open share of 0.25
      // become 12 mm.
      const float store = takes_store ? surface_store[r][c] / open : 0;
      const float w = p + store;
      float* const mixed = mixed_row.data() + static_cast<std::size_t>(r) * mixed_stride;
      for (int t = 1; t <= ntracers; ++t) {
        float& stored = tracers[t].concstor_grid[r][c];
        if (tracer_info[t].radioactive == 1)
          stored = static_cast<float>(stored * tracers[t].decay_factor);
        // Mixed in proportion to the two water depths. Without water there is nothing to weight
        // by, so the stored value stands in.
        mixed[t] =
            w > 0 ? static_cast<float>(WeightedMean(stored, tracer_upstream[t][r][c], store, p))
                  : stored;
      }
      // Tillage and residue cover come from layer 1, vegetation cover from the highest-numbered
      // layer. A land use outside the table leaves the inputs at their defaults.
      const int lu1 = static_cast<int>(landuse_layers[1][r][c]);
      const int lun = static_cast<int>(landuse_layers[layer_count][r][c]);
      const int soil = static_cast<int>(soil_types[r][c]);
      siltingup::cell_inputs in;
      in.step_min = step;
      in.julian_day = jd;
      try {
        if (lu1 >= 1 && lu1 <= nuses) {
          const landuse_table_entry& use = landuse_entries[lu1];
          use.GetSoilTillage(in.tillage_count, in.tillage_days);
          const float rc =
              use.GetResidCovrgForDate(*diag, day, month, year, 1, elevation[r][c], r, c);
          const float vc = lun >= 1 && lun <= nuses ? coverage_layers[layer_count][r][c] : 0;
          // A negative coverage, such as nodata, counts as none, and the sum is held at 1 so that
          // the energy reaching the soil cannot turn negative.
          in.cover = std::min(1.0f, rc + std::max(0.0f, vc));
        }
      } catch (int code) {
        failure = code;
        continue;
      }
      if (soil >= 1 && soil <= nsoils) {
        in.dg_um = dg[soil];
        in.fr_mm_per_h = fr[soil];
        in.sand = sand[soil];
        // Written once: a flag every thread stored on every cell would bounce between cores.
        if (sand[soil] <= 0 && in.tillage_count > 0 && no_sand[soil] == 0) no_sand[soil] = 1;
      }
      in.para_d = ParA[ZoneOf(r, c)];
      // Filled by position, so the order of the members in cell_state must match this list.
      siltingup::cell_state s{
          p, store, RAINPAUSE.grid[r][c], EKIN.grid[r][c], TSBB.grid[r][c], SDISP.grid[r][c], 0};
      siltingup::CellStep(s, in);
      // The input grid is overwritten with the share that infiltrates, now including the former
      // store water.
      input_water[r][c] = s.p;
      if (takes_store) surface_store[r][c] = 0;
      RAINPAUSE.grid[r][c] = s.rainpause;
      EKIN.grid[r][c] = s.ekin;
      TSBB.grid[r][c] = s.tsbb;
      SDISP.grid[r][c] = s.sdisp;
      QDSU.grid[r][c] = s.qdsu;
      SPARE.grid[r][c] = s.spare;
      // Both waters leave the store: the runoff and the input water carry its tracers on.
      for (int t = 1; t <= ntracers; ++t) {
        const siltingup::tracer_split split = siltingup::SplitTracer(
            mixed[t], w, s.qdsu, tracer_info[t].evaporating == 1, tracer_info[t].max_conc);
        if (s.qdsu > 0) tracers[t].concflux_grid[r][c] = static_cast<float>(split.runoff);
        // Where the store added nothing and the split left the concentration alone, the upstream
        // grid already holds the right value and is not rewritten.
        if (s.p > 0 && (store > 0 || split.infiltrating != mixed[t]))
          tracer_upstream[t][r][c] = static_cast<float>(split.infiltrating);
        if (takes_store) tracers[t].concstor_grid[r][c] = 0;
      }
    }
  }
  if (failure.load() != 0) throw failure.load();
  // Threads only set flags in the loop; the messages are written here, by one thread and in the
  // order of the soil types.
  for (int s = 1; s <= nsoils; ++s)
    if (no_sand[s] != 0 && warned_soil[s] == 0) {
      warned_soil[s] = 1;
      *diag << "WARNING: the soil type " << soil_entries[s].code << " (" << s
            << ") has no sand: no silting-up on its cells in " << name << "[end-entry]";
    }
}

// -- output and release --

void siltingupclass::FlushBuffers() {
  if (flow_control == 0) return;
  sdisp_stat.Flush();
  qdsu_stat.Flush();
  // The size and pointer checks allow a flush while the tracers are not set up.
  for (int t = 1; t <= ntracers && t < static_cast<int>(tracers.size()); ++t)
    if (tracers[t].statistics != nullptr) tracers[t].statistics->Flush();
}

void siltingupclass::FreeMemory() {
  // Comes before the base class's part, because Release still needs the grid registry and the grid
  // dimensions.
  if (flow_control != 0) Release();
  modelobject::FreeMemory();
}

// Runs from FreeMemory and again from the destructor, so handles are reset once released. It also
// has to cope with a Construct that stopped halfway.
void siltingupclass::Release() {
  if (control_file != nullptr) {
    std::fclose(control_file);
    control_file = nullptr;
  }
  for (own_grid* g : {&SDISP, &RAINPAUSE, &EKIN, &TSBB, &QDSU, &SPARE}) {
    // The slot is released only if it still points to this grid: after a failed registration, or
    // if the index has passed to another grid, it is not ours. Unregistering comes before freeing
    // so that the registry does not keep a pointer to freed memory.
    if (g->grid != nullptr && g->index > 0 && memory_grids != nullptr &&
        memory_grids[g->index].grid == g->grid)
      UnregisterGrid(g->index);
    g->index = 0;
    free_matrix(g->grid, 1, nrows, 1, ncols);
    g->grid = nullptr;
  }
  sdisp_stat.Close();
  qdsu_stat.Close();
  ParA.clear();
  listed_code.clear();
  // The layer grids belong to other owners; only the pointers are dropped.
  landuse_layers.clear();
  coverage_layers.clear();
}
