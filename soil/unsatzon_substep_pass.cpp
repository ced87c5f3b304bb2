// Soil sub-step driver: the parallel pass over the rows, the river cells after it, then
// on one thread the reports of the workers, the per-subbasin travel-time zones and
// statistics, and the control-point rows.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "control/landuse.h"
#include "control/soiltable.h"
#include "framework/grid_ids.h"
#include "framework/textio.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_setup.h"

namespace {

constexpr char log_file[] = "modell.log";
constexpr int otherdata_values = 16;

}  // namespace

// -- set-up --

void unsatzonmodellklasse::PrepareSubsteps() {
  if (column_soils.empty()) {
    column_soils = TabulateColumnSoils(soil_entries, soil_entries[0].code);
    landuse_count = landuse_entries ? landuse_entries[0].code : 0;
    if (!glaciers_ignored) glacier_fraction = FindGlacierShare(glacier_fraction_static);
    PrepareGlacierEdges();
    point_values[0].assign(soil_layers + 1, 0.f);
    point_values[1].assign(soil_layers + 1, 0.f);
    point_values[2].assign(otherdata_values + 1, 0.f);
    substep_events.reserve(64);

    // River cells grouped by river, each river's cells in row order, so that the river
    // water goes to the same cells at any thread count.
    river_cells.clear();
    river_starts.clear();
    river_subbasin.clear();
    std::vector<std::vector<int>> by_subbasin(nzones + 1);
    for (int r = 1; r <= nrows; ++r)
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
        if (zone_grid[r][c] != nodata_value && InRegion(r, c) && TakesRiverWater(r, c))
          by_subbasin[zone_index[static_cast<int>(river_links[r][c])]].push_back(r * (ncols + 1) +
                                                                                 c);
    for (int j = 1; j <= nzones; ++j) {
      if (by_subbasin[j].empty()) continue;
      river_starts.push_back(static_cast<int>(river_cells.size()));
      river_subbasin.push_back(j);
      river_cells.insert(river_cells.end(), by_subbasin[j].begin(), by_subbasin[j].end());
    }
    river_starts.push_back(static_cast<int>(river_cells.size()));
  }
  if (runoff_parts.Empty() || runoff_parts.Slots() != (ntracers + 1) * runoff_block)
    PrepareRowSums();
  if (!step_sums_made) MakeStepSums();
  // Surface routing makes the store's concentration grids after the soil's tracer set-up.
  if (!store_conc_looked_up) FindStoreConcentrations();
  if (substeps_done > substeps_added) AddStepSums();
  const auto threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
  const std::size_t values = static_cast<std::size_t>(ntracers) * (soil_layers + 1);
  if (workspaces.size() >= threads && workspaces.front().tracer_S.size() == values) return;
  while (workspaces.size() < threads) workspaces.emplace_back(soil_layers, vegetation_layers);
  // Each thread makes the arrays of its own workspace: made one after another by one thread,
  // the end of one thread's arrays shared a cache line with the start of the next thread's.
  const int count = static_cast<int>(workspaces.size());
#pragma omp parallel for schedule(static, 1) num_threads(static_cast <int>(threads))
  for (int t = 0; t < count; ++t) {
    substep_workspace& ws = workspaces[static_cast<std::size_t>(t)];
    std::vector<part_ledger>* const ledger = ws.ledger;
    ws = substep_workspace(soil_layers, vegetation_layers);
    ws.ledger = ledger;
    ws.tracer_S.resize(values);
    ws.tracer_O.resize(values);
    ws.tracer_out.resize(static_cast<std::size_t>(ntracers) * tracer_out_count);
    ws.edge_mass.resize(static_cast<std::size_t>(ntracers) + 1);
  }
}

// Once, when the travel-time zones, the tracers and every statistics file exist.
void unsatzonmodellklasse::PrepareRowSums() {
  runoff_targets.clear();
  qd_slot.assign(static_cast<std::size_t>(nzones) + 1, 0);
  for (int i = 0; i <= ntracers; ++i) {
    // Base flow: the statistics' table for the water, the tracer's own table otherwise.
    for (int j = 0; j <= nzones; ++j)
      runoff_targets.push_back(i == 0 ? &stat_qb.zones[j] : &tracers[i].zone_table[j]);
    for (int j = 1; j <= nzones; ++j) {
      if (i == 0) qd_slot[j] = static_cast<int>(runoff_targets.size());
      for (zone_record& z : zoneFZT_QD[i][j]) runoff_targets.push_back(&z);
    }
    if (i == 0) qi_offset = static_cast<int>(runoff_targets.size()) - (nzones + 1);
    for (int j = 1; j <= nzones; ++j)
      for (zone_record& z : zoneFZT_QI[i][j]) runoff_targets.push_back(&z);
    if (i == 0) runoff_block = static_cast<int>(runoff_targets.size());
  }
  runoff_parts.Resize((nrows + runoff_part_rows - 1) / runoff_part_rows,
                      static_cast<int>(runoff_targets.size()));
  for (soil_statistic* s : Statistics())
    if (s->stat) s->stat->UseRowSums();
}

// -- step --

void unsatzonmodellklasse::TimeStep(long, long, long, long) {
  if (flow_control == 0) return;
  PrepareSubsteps();
  for (substep_workspace& ws : workspaces) {
    ws.events.clear();
    ws.cell_parts = ws.iterations = 0;
  }
  point_values_set = false;
  const int rivers = static_cast<int>(river_starts.size()) - 1;

#pragma omp parallel
  {
    substep_workspace& ws = workspaces[omp_get_thread_num()];
#pragma omp for schedule(runtime)
    for (int r = 1; r <= nrows; ++r) SubstepCells(r, ws);
#pragma omp for schedule(runtime)
    for (int i = 0; i < rivers; ++i) SubstepRiver(i, ws);
  }

  substep_cell_parts = substep_iterations = 0;
  for (const substep_workspace& ws : workspaces) {
    substep_cell_parts += ws.cell_parts;
    substep_iterations += ws.iterations;
  }
  ReportSubstepEvents();
  AggregateSubstep();
  ++substeps_done;
  AddControlPointRows();
  WriteFullControlPointBuffers();
}

// Warnings to the diagnostics and non-convergence lines to "modell.log", in row order. The
// workers only record what they met: written here, after the pass, the entries are the same
// at any thread count, and a cell that meets nothing costs no text.
void unsatzonmodellklasse::ReportSubstepEvents() {
  substep_events.clear();
  for (const substep_workspace& ws : workspaces)
    substep_events.insert(substep_events.end(), ws.events.begin(), ws.events.end());
  if (substep_events.empty()) return;
  std::sort(substep_events.begin(), substep_events.end(),
            [](const substep_event& a, const substep_event& b) {
              return std::tie(a.row, a.col, a.part, a.kind) <
                     std::tie(b.row, b.col, b.part, b.kind);
            });
  bool lines = false;
  for (const substep_event& e : substep_events) {
    if (e.kind != substep_event::bad_theta) {
      lines = true;
      continue;
    }
    *diag << "WARNING: attention: bad theta is calculated in after taking evaporation from row "
          << e.row << ", col " << e.col << ",layer " << 1 << ", Theta-value " << e.value << ", on "
          << step_day << "." << step_month << "." << step_year << " at " << step_hour << " h"
          << "[end-entry]";
  }
  if (!lines) return;
  std::string reason;
  FILE* log = textio::OpenOutput(log_file, "a", reason);
  if (!log) Fatal(textio::WithReason("error opening log-file modell.log", reason), err::modell_log);
  for (const substep_event& e : substep_events)
    if (e.kind == substep_event::no_convergence)
      std::fprintf(log, "%2d.%2d., %2d h r=%3d, c=%3d : ziter=%3d, max_err = %lg \n",
                   static_cast<int>(step_day), static_cast<int>(step_month),
                   static_cast<int>(step_hour), e.row, e.col, e.iterations, e.value);
  std::fclose(log);
}

// Each cell's runoff into the travel-time zone of its subbasin and its values into the
// statistics, in parallel into sums per part of the rows that are added in order afterwards.
void unsatzonmodellklasse::AggregateSubstep() {
  const int parts = runoff_parts.Rows();
#pragma omp parallel for schedule(runtime)
  for (int p = 1; p <= parts; ++p)
    for (int r = (p - 1) * runoff_part_rows + 1; r <= std::min(nrows, p * runoff_part_rows); ++r)
      AggregateRow(r, p);
  // Every slot is a record of its own.
  runoff_parts.FoldSlots([this](int slot, const zone_sums& part) {
    zone_record& z = *runoff_targets[slot];
    z.n += part.n;
    z.sx += part.sx;
    z.RelCellSum += part.RelCellSum;
  });
}

// The soil part of a cell with weight 1 - g, the glacier part with weight g.
void unsatzonmodellklasse::AggregateRow(int r, int part) {
  const double k = substeps;
  const auto add = [](soil_statistic& s, int r, int c, int j, double value, double weight) {
    if (s.stat) s.stat->Add(r, c, j, value, weight);
  };
  const bool gw = gw_model_active != 0;
  for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
    if (zone_grid[r][c] == nodata_value || !InRegion(r, c)) continue;
    int code = 0;
    subbasin_code::Of(zone_grid[r][c], code);
    const int j = zone_index[code];
    const int t = flow_times && !surface_routing_active ? static_cast<int>(flow_times[r][c]) : 1;
    const double a = rel_cell_area ? rel_cell_area[r][c] : 1.0;
    const float g = GlacierFraction(r, c);
    zone_sums& qd = runoff_parts.At(part, qd_slot[j] + t);
    zone_sums& qi = runoff_parts.At(part, qd_slot[j] + qi_offset + t);
    zone_sums& qb = runoff_parts.At(part, j);

    if (g < 1) {
      const double w = 1.0 - g;
      qd.sx += a * directflow.grid[r][c] * w * k;
      qd.n += w;
      qd.RelCellSum += a * w;
      qi.sx += a * interflow.grid[r][c] * w * k;
      qi.n += w;
      qi.RelCellSum += a * w;
      add(stat_infex, r, c, j, k * infiltration_excess.grid[r][c], w);
      add(stat_gwn, r, c, j, k * groundwater_recharge.grid[r][c], w);
      add(stat_macro, r, c, j, k * macropore_infiltration.grid[r][c], w);
      if (number_of_substeps.grid) add(stat_substeps, r, c, j, number_of_substeps.grid[r][c], w);
      add(stat_infilt, r, c, j, k * total_infiltration.grid[r][c], w);
      const double base = gw ? river_exfiltration.grid[r][c] : baseflow.grid[r][c];
      qb.sx += a * k * base * w;
      qb.n += w;
      qb.RelCellSum += a * w;
      if (gw) {
        add(stat_gwin, r, c, j, k * river_infiltration.grid[r][c], w);
        add(stat_gwex, r, c, j, k * river_exfiltration.grid[r][c], w);
      }
      if (drainage_flow.grid) add(stat_qdrain, r, c, j, k * drainage_flow.grid[r][c], w);

      // Tracer records weigh the amount leaving with each runoff by its water, so that
      // their mean is the concentration of that runoff.
      const double direct = directflow.grid[r][c], inter = interflow.grid[r][c];
      const double flow = gw ? std::max(0.f, river_exfiltration.grid[r][c]) : base;
      for (int i = 1; i <= ntracers; ++i) {
        const soil_tracer& st = tracer_state[i];
        const double to_qd = st.evaporating ? direct * st.qd.grid[r][c] : st.qd.grid[r][c];
        const double to_qi = st.evaporating ? inter * st.qi.grid[r][c] : st.qi.grid[r][c];
        const int block = i * runoff_block;
        zone_sums& tqd = runoff_parts.At(part, block + qd_slot[j] + t);
        tqd.sx += a * to_qd * w;
        tqd.n += direct * w;
        tqd.RelCellSum += a * direct * w;
        zone_sums& tqi = runoff_parts.At(part, block + qd_slot[j] + qi_offset + t);
        tqi.sx += a * to_qi * w;
        tqi.n += inter * w;
        tqi.RelCellSum += a * inter * w;
        if (flow > 0) {
          zone_sums& tqb = runoff_parts.At(part, block + j);
          tqb.sx += a * st.outflow[r][c] * w;
          tqb.n += flow * w;
          tqb.RelCellSum += a * flow * w;
        }
      }
    }
    if (g > 0) {
      // The glacier area dilutes the subbasin's runoff; its own runoff reaches Qg
      // through the snow model.
      qd.n += g;
      qd.RelCellSum += a * g;
      qi.n += g;
      qi.RelCellSum += a * g;
      for (soil_statistic* s : {&stat_infex, &stat_gwn, &stat_macro, &stat_infilt, &stat_substeps,
                                &stat_gwin, &stat_gwex, &stat_qdrain})
        add(*s, r, c, j, 0, g);
      qb.n += g;
      qb.RelCellSum += a * g;
    }
    if (!released_water.empty() && released_water[CellSlot(r, c)] > 0) {
      // What a column could not keep at a glacier edge runs off over the whole cell.
      const std::size_t slot = CellSlot(r, c);
      float& water = released_water[slot];
      qd.sx += a * water * k;
      for (int i = 1; i <= ntracers; ++i) {
        double& mass = released_mass[slot * ntracers + i - 1];
        zone_sums& tqd = runoff_parts.At(part, i * runoff_block + qd_slot[j] + t);
        tqd.sx += a * mass;
        tqd.n += water;
        tqd.RelCellSum += a * water;
        mass = 0;
      }
      water = 0;
    }
  }
}

// -- stores at the end of the step --

// A store's statistics is its state when the step ends, not its mean over the sub-steps, so
// that at any number of sub-steps a step's fluxes add up to the change of its stores.
void unsatzonmodellklasse::AddStoreStatistics() {
  const auto add = [](soil_statistic& s, int r, int c, int j, double value, double weight) {
    if (s.stat) s.stat->Add(r, c, j, value, weight);
  };
  // Parallel only once the statistics keep their rows apart (the first sub-step).
  const bool rows_apart = !runoff_parts.Empty();
#pragma omp parallel for schedule(runtime) if (rows_apart)
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (zone_grid[r][c] == nodata_value || !InRegion(r, c)) continue;
      int code = 0;
      subbasin_code::Of(zone_grid[r][c], code);
      const int j = zone_index[code];
      const float g = GlacierFraction(r, c);
      if (g < 1) {
        const double w = 1.0 - g;
        add(stat_sb1, r, c, j, SB_1_grid.grid[r][c], w);
        add(stat_sb2, r, c, j, SB_2_grid.grid[r][c], w);
        add(stat_root, r, c, j, ROOTgrid.grid[r][c], w);
        add(stat_gwstand, r, c, j, groundwater_distance.grid[r][c], w);
        if (ponding_storage.grid) add(stat_pond, r, c, j, ponding_storage.grid[r][c], w);
      }
      if (g > 0) {
        // Saturated, but the glacier share holds no soil water in the books.
        add(stat_sb1, r, c, j, 1, g);
        for (soil_statistic* s : {&stat_sb2, &stat_root, &stat_gwstand, &stat_pond})
          add(*s, r, c, j, 0, g);
      }
    }
}

// -- flux grids of the whole step --

void unsatzonmodellklasse::MakeStepSums() {
  step_sums_made = true;
  // With the groundwater model on, "baseflow" holds that model's rate [m/s], not water.
  soil_grid* const fluxes[] = {&groundwater_recharge,
                               &macropore_infiltration,
                               &Capillar_Uprise,
                               &Percolation,
                               &infiltration_excess,
                               &directflow,
                               &interflow,
                               &river_infiltration,
                               &river_exfiltration,
                               &drainage_flow,
                               gw_model_active ? nullptr : &baseflow};
  for (soil_grid* g : fluxes) {
    if (g == nullptr || g->grid == nullptr || g->index < 1) continue;
    const memory_grid& e = memory_grids[g->index];
    if (e.grid != g->grid || (e.grid_mode == 0 && e.sum_mode == 0 && e.write_min == 0 &&
                              e.write_max == 0 && e.vegper_mode == 0))
      continue;  // nothing written
    float** const sum = matrix(1, nrows, 1, ncols);
    float** const of = g->grid;
#pragma omp parallel for schedule(static)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) sum[r][c] = of[r][c];
    step_sums.push_back({g, sum});
  }
}

void unsatzonmodellklasse::AddStepSums() {
  const bool first = substeps_added == 0;
  substeps_added = substeps_done;
  if (step_sums.empty()) return;
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (zone_grid[r][c] == nodata_value || !InRegion(r, c)) continue;
      for (const step_sum_grid& s : step_sums)
        s.sum[r][c] = first ? s.of->grid[r][c] : s.sum[r][c] + s.of->grid[r][c];
    }
}

void unsatzonmodellklasse::WriteStepGrid(soil_grid& g) {
  if (g.index <= 0) return;
  float** sum = nullptr;
  if (substeps_added > 0)
    for (const step_sum_grid& s : step_sums)
      if (s.of == &g) sum = s.sum;
  if (!sum) {
    WriteGridOutput(g.index);
    return;
  }
  memory_grid& e = memory_grids[g.index];
  float** const own = e.grid;
  e.grid = sum;
  WriteGridOutput(g.index);
  e.grid = own;
}

// The Theta, Qbottom and hhyd rows of the sub-step and the worker's three rows.
void unsatzonmodellklasse::AddControlPointRows() {
  if (!control_point_here) return;
  const int L = soil_layers;
  if (point_values_set) {
    float* v = AddControlPointRow(point_file::etr);
    std::copy(point_values[0].begin(), point_values[0].end(), v);
    v = AddControlPointRow(point_file::interflow);
    std::copy(point_values[1].begin(), point_values[1].end(), v);
    v = AddControlPointRow(point_file::otherdata);
    std::copy(point_values[2].begin(), point_values[2].end(), v);
  }
  const int r = control_row, c = control_col;
  const std::pair<int, float*> stacks[] = {{point_file::theta, theta.stack[r][c]},
                                           {point_file::qbottom, q_down.stack[r][c]},
                                           {point_file::hhyd, hydraulic_heads.stack[r][c]}};
  for (const auto& [file, values] : stacks) {
    float* v = AddControlPointRow(file);
    for (int l = 1; l <= L; ++l) v[l] = values[l];
  }
  AddTracerControlRows();
}
