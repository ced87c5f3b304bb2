// Groundwater model: tracer concentrations per layer, their decay, their mixing with the
// water moved in a sub-step, their zone statistics and their release.
#include <algorithm>
#include <cmath>
#include <string>

#include "framework/first_failure.h"
#include "framework/tracer_info.h"
#include "lateral/gwflow.h"

namespace {

constexpr double min_per_hour = 60;
constexpr double hours_per_day = 24;
constexpr double log2_e = 1.442695041111;  // half-life = log2(e) * mean life
constexpr int stat_precision = 99;         // six significant digits

}  // namespace

// -- set-up --

void gwflowclass::InitTracers(int& error, int count, const tracer_info_entry* table,
                              statfile_entry* statfile_registry, int registry_count) {
  error = 0;
  if (flow_control == 0) return;
  try {
    CreateTracers(count, table, statfile_registry, registry_count);
  } catch (int code) {
    error = code;
  } catch (...) {
    error = gw_err::unexpected;
  }
}

void gwflowclass::CreateTracers(int count, const tracer_info_entry* table,
                                statfile_entry* statfile_registry, int registry_count) {
  ntracers = count > 0 ? count : 0;
  if (ntracers == 0) return;
  tracer_info = table;
  water_after.assign(static_cast<std::size_t>(layer_count) + 1, nullptr);
  tracer_share.assign(static_cast<std::size_t>(layer_count) + 1, nullptr);
  for (int n = 1; n <= layer_count; ++n) {
    water_after[n] = NewHalo();
    tracer_share[n] = NewHalo();
  }
  gw_tracers.resize(static_cast<std::size_t>(ntracers) + 1);
  const std::string short_name = name.substr(0, 4);
  for (int t = 1; t <= ntracers; ++t) {
    const tracer_info_entry& e = table[t];
    gw_tracer& g = gw_tracers[t];
    g.radioactive = e.radioactive == 1;
    if (g.radioactive)
      g.decay_factor =
          std::exp(-(time_step / substeps / min_per_hour / hours_per_day) / (log2_e * e.half_time));
    g.layers.resize(static_cast<std::size_t>(layer_count) + 1);
    const std::string tag = e.name.substr(0, 3);
    for (int n = 1; n <= layer_count; ++n) {
      tracer_layer& tl = g.layers[n];
      tl.zones.assign(static_cast<std::size_t>(nzones) + 1, zone_record{});
      for (int z = 0; z <= nzones; ++z) {
        tl.zones[z].zonenwert = zones[z].zonenwert;
        tl.zones[z].rel = zones[z].rel;
      }
      tl.stat_file = e.path + tag + short_name + std::to_string(n) + "." + e.statext;
      int stat_error = 0;
      tl.stat = std::make_unique<zonalstatistic>(
          &stat_error, diag, statfile_registry, registry_count, rel_cell_area, nrows, ncols,
          tl.zones.data(), nzones, e.statcode, stat_precision, tl.stat_file, output_dir,
          output_list_count, output_list);
      if (stat_error != 0) throw stat_error;
      tl.stat->WriteHeader("tracer concentration for tracer " + std::to_string(t) + " in layer " +
                               std::to_string(n) + " (" + e.name + ") ",
                           name, statfile_registry, registry_count);

      const int index = FreeGridIndex();
      if (index >= registry_size)
        Fatal("no free grid left " + std::to_string(registry_size), err::registry_full);
      tl.grid_file = e.path + tag + std::to_string(n) + short_name + "." + e.gridext;
      // Every tracer is held as a concentration: the mixing and the soil model read it so.
      if (readgrids == 1)
        ReadGrid(tl.grid_file, tl.storage, 1, true, true);
      else
        tl.storage = NewGrid(static_cast<float>(e.gwini));
      RegisterGrid(
          index, tl.grid_file, tl.storage, nullptr, 0,
          "concstor_tracer_" + std::to_string(t) + "_layer_" + std::to_string(n) + "_" + name,
          e.gridcode);
      tl.index = index;
    }
    if (layer_count > 1) g.above_before = matrix(1, nrows, 1, ncols);
    g.mixed = matrix(1, nrows, 1, ncols);
    const std::string id = "concflux_tracer_" + std::to_string(t) + "_" + name;
    g.mixed_index = Register(g.mixed, id, id, 0);
  }
}

// -- mixing --

// Share of its outflows with which a cell's tracer leaves in the sub-step, per layer: 1,
// or its water over its outflows where it gives more water than it holds, so that its
// tracer goes with its last water and no cell gives away more than it has.
void gwflowclass::TracerShares() {
  for (int L = 1; L <= layer_count; ++L) {
    double** const share = tracer_share[L];
#pragma omp parallel for schedule(runtime)
    for (int r = 1; r <= nrows; ++r)
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
        if (!IsActive(r, c)) continue;
        double v[6];
        bool has_flux[6];
        const double W0 = CellVolumes(L, r, c, v, has_flux);
        double out = 0;
        for (int i = 0; i < 6; ++i)
          if (v[i] < 0) out -= v[i];
        share[r][c] = out > W0 ? W0 / out : 1;
      }
  }
}

// New concentration of one cell of layer L from its stored water W0 and the six volumes
// of the sub-step (previous row, next column, next row, previous column, from above,
// from below; positive into the cell), each carrying the tracer of its upstream side at
// that side's share; returns the water the tracer is mixed into (never below 0). The new
// value lies between the values mixed, so it stays finite and bounded however little
// water is left.
double gwflowclass::MixTracers(int L, int r, int c, double W0, const double volume[6],
                               const bool has_flux[6]) {
  double out = 0;
  for (int i = 0; i < 6; ++i)
    if (volume[i] < 0) out -= volume[i];
  const double kept = tracer_share[L][r][c] < 1 ? 0.0 : std::max(0.0, W0 - out);
  // The upstream cell of each face that brings water, and the water that arrives with tracer.
  static constexpr int dr[4] = {-1, 0, 1, 0}, dc[4] = {0, 1, 0, -1};
  double arriving[6] = {0, 0, 0, 0, 0, 0};
  double water = kept;
  for (int i = 0; i < 6; ++i) {
    if (!has_flux[i] || !(volume[i] > 0)) continue;
    const double share = i < 4    ? tracer_share[L][r + dr[i]][c + dc[i]]
                         : i == 4 ? tracer_share[L - 1][r][c]
                                  : tracer_share[L + 1][r][c];
    arriving[i] = volume[i] * share;
    water += arriving[i];
  }
  for (std::size_t t = 1; t < gw_tracers.size(); ++t) {
    const gw_tracer& g = gw_tracers[t];
    float** const s = g.layers[L].storage;
    double mass = s[r][c] * kept;
    for (int i = 0; i < 4; ++i)
      if (arriving[i] != 0) mass += s[r + dr[i]][c + dc[i]] * arriving[i];
    if (arriving[4] != 0) mass += g.above_before[r][c] * arriving[4];
    if (arriving[5] != 0) mass += g.layers[L + 1].storage[r][c] * arriving[5];
    g.mixed[r][c] = water > 0 ? static_cast<float>(mass / water) : 0.f;
  }
  return water;
}

// Zone sums of the layer's new values, added cell by cell in row order: in parallel over
// tracers and zones, each zone's cells on one thread, so the sums are those of a serial pass.
void gwflowclass::AddTracerStatistics(int L) {
  if (!tracer_zone_cells.Built())
    tracer_zone_cells.Build(nrows, row_extents, nzones, [&](int r, int c) {
      if (!IsActive(r, c)) return -1;
      const long code = std::lround(std::floor(zone_codes[r][c] + 0.5));
      if (code < 0 || code > max_zone_code) return -1;
      const int z = zone_index[code];
      return z >= 1 ? z : -1;
    });
  const int tracers = static_cast<int>(gw_tracers.size()) - 1;
  const int zones = tracer_zone_cells.Zones();
#pragma omp parallel for collapse(2) schedule(dynamic)
  for (int t = 1; t <= tracers; ++t)
    for (int z = 1; z <= zones; ++z) {
      const tracer_layer& tl = gw_tracers[t].layers[L];
      zone_record& zr = gw_tracers[t].layers[L].zones[z];
      double sx = zr.sx, n = zr.n, cells = zr.RelCellSum;
      for (const zone_cells::cell* e = tracer_zone_cells.begin(z); e != tracer_zone_cells.end(z);
           ++e) {
        const double w = rel_cell_area != nullptr ? rel_cell_area[e->r][e->c] : 1.0;
        sx += w * tl.storage[e->r][e->c];
        n += water_after[L][e->r][e->c] * w;
        cells += w;
      }
      zr.sx = sx;
      zr.n = n;
      zr.RelCellSum = cells;
    }
}

// -- release --

void gwflowclass::ReleaseTracers() {
  // A file that cannot be written keeps neither the other files' rows nor any grid from
  // being released.
  first_failure failure;
  for (gw_tracer& g : gw_tracers) {
    for (tracer_layer& tl : g.layers) {
      Release(tl.storage, tl.index);
      if (tl.stat) {
        const std::unique_ptr<zonalstatistic> stat = std::move(tl.stat);
        failure.Attempt([&] { stat->FreeMemory(); });
      }
    }
    Release(g.mixed, g.mixed_index);
    free_matrix(g.above_before, 1, nrows, 1, ncols);
    g.above_before = nullptr;
  }
  gw_tracers.clear();
  for (std::vector<double**>* per_layer : {&water_after, &tracer_share}) {
    for (double**& m : *per_layer)
      if (m != nullptr) FreeHalo(m);
    per_layer->clear();
  }
  ntracers = 0;
  failure.Rethrow();
}

void gwflowclass::FreeTracers() {
  if (flow_control == 0) return;
  ReleaseTracers();
}
