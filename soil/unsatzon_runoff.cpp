// Soil model runoff set-up: travel-time zones from grid_id::flow_times, the per-subbasin runoff
// arrays with their initial baseflow, the river-exchange grids and the river-flow table.
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include "framework/grid_ids.h"
#include "framework/output_files.h"
#include "framework/textio.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_setup.h"

namespace {

// -- constants --

constexpr double s_per_min = 60;

}  // namespace

// -- travel-time zones --

// Each cell's runoff enters the zone of its flow time and moves one zone per step to the
// outlet (zone 1). The zones go to the model log, as do sub-steps that do not converge later.
void unsatzonmodellklasse::InitTravelTimeZones() {
  ClaimModelLog(diag, name);
  *diag << "looking for longest flow travel time"
        << "[end-entry]";
  maxzeit.assign(nzones + 1, 0.f);
  const auto subbasin = [&](int r, int c) {
    int code = 0;
    return subbasin_code::Of(zone_grid[r][c], code) ? zone_index[code] : 0;
  };

  if (!flow_times) {
    for (int j = 1; j <= nzones; ++j) maxzeit[j] = 1;
  } else {
    // A flow time below one step (0 s at the outlet, negative, nodata) is zone 1.
    long outside = 0;
    const std::string& file = memory_grids[FindGrid(grid_id::flow_times)].file_name;
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        if (zone_grid[r][c] == nodata_value) continue;
        const float seconds = flow_times[r][c];
        double steps = std::ceil(seconds / s_per_min / time_step);
        if (seconds == nodata_value || !(seconds >= 0)) {
          ++outside;
          steps = 1;
        }
        if (steps > std::numeric_limits<int>::max())
          Fatal("the flow time " + std::to_string(seconds) + " s of the cell in row " +
                    std::to_string(r) + ", column " + std::to_string(c) + " of " + file +
                    " is too long for time steps of " + std::to_string(time_step) + " minutes",
                soil_err::flow_times);
        const float zone = steps < 1 ? 1.f : static_cast<float>(steps);
        flow_times[r][c] = zone;
        const int j = subbasin(r, c);
        if (j > 0 && zone > maxzeit[j]) maxzeit[j] = zone;
      }
    if (outside > 0)
      *diag << "WARNING: " << outside << " cells of " << file
            << " hold a negative or no flow time; their runoff reaches the outlet in the step "
               "it is formed"
            << "[end-entry]";
  }

  zoneFZT_QD.assign(ntracers + 1, {});
  zoneFZT_QI.assign(ntracers + 1, {});
  for (int i = 0; i <= ntracers; ++i) {
    zoneFZT_QD[i].assign(nzones + 1, {});
    zoneFZT_QI[i].assign(nzones + 1, {});
    for (int j = 1; j <= nzones; ++j) {
      zoneFZT_QD[i][j].assign(static_cast<std::size_t>(maxzeit[j]) + 1, zone_record{});
      zoneFZT_QI[i][j].assign(static_cast<std::size_t>(maxzeit[j]) + 1, zone_record{});
    }
  }

  if (!flow_times) {
    for (int i = 0; i <= ntracers; ++i)
      for (int j = 1; j <= nzones; ++j) zoneFZT_QD[i][j][1].rel = zoneFZT_QI[i][j][1].rel = 1.0;
    std::string reason;
    if (FILE* log = textio::OpenOutput(model_log, "a", reason)) {
      std::fputs("Fliesszeitverteilung wird nicht berechnet (kein FZT-Grid eingelesen)\n", log);
      std::fclose(log);
    } else {
      *diag << "WARNING: logdatei laesst sich nicht oeffnen: " << reason << "[end-entry]";
    }
    return;
  }

  // Cell weights per zone; sub-steps add their weights that many times per step.
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      const int j = subbasin(r, c);
      if (zone_grid[r][c] == nodata_value || j == 0) continue;
      const int t = static_cast<int>(flow_times[r][c]);
      const double w = rel_cell_area ? rel_cell_area[r][c] : 1.0;
      for (auto* zones_of : {&zoneFZT_QD[0][j][t], &zoneFZT_QI[0][j][t]}) {
        zones_of->n += w;
        zones_of->RelCellSum += w * substeps;
      }
    }
    *diag << ".";
  }
  *diag << "[end-entry]";

  FILE* log = nullptr;
  if (mpi_region == 0) {
    std::string reason;
    log = textio::OpenOutput(model_log, "a", reason);
    if (!log)
      *diag << "WARNING: error opening log-file modell.log: " << reason << "[end-entry]";
    else
      std::fputs("Fliesszeitverteilung:\n", log);
  }
  struct log_closer {
    FILE*& f;
    ~log_closer() {
      if (f) std::fclose(f);
    }
  } closer{log};
  const std::string& file = memory_grids[FindGrid(grid_id::flow_times)].file_name;
  for (int j = 1; j <= nzones; ++j) {
    const int m = static_cast<int>(maxzeit[j]);
    double total = 0;
    for (int t = 1; t <= m; ++t) total += zoneFZT_QD[0][j][t].n;
    int code = 0;
    subbasin_code::Of(static_cast<float>(zones[j].zonenwert), code);
    if (m < 1 || total == 0)
      Fatal("all cells in " + file + ", subbasin " + std::to_string(code) + " are NODATA!",
            soil_err::flow_times);
    if (log) std::fprintf(log, "TG\t%4d\t(%3d\tZonen):", code, m);
    for (int t = 1; t <= m; ++t) {
      const double rel = zoneFZT_QD[0][j][t].n / total;
      for (int i = 0; i <= ntracers; ++i)
        for (auto* z : {&zoneFZT_QD[i][j][t], &zoneFZT_QI[i][j][t]}) {
          z->rel = rel;
          z->zonenwert = t;
        }
      if (log) std::fprintf(log, "\t%5.3f", rel);
      if (t == 1 && !(rel > 0))
        Fatal("in flow-travel-time grid: the first time zone of subbasin " + std::to_string(j) +
                  " has no cells!",
              err::modell_log);
    }
    for (int t = 1; t <= m; ++t) zoneFZT_QD[0][j][t].n = zoneFZT_QI[0][j][t].n = 0;
    if (log) std::fputs("\n", log);
  }

  // Zone t holds the weight of every cell still in transit, so that each zone reaching the
  // outlet carries the whole subbasin's weight from the first step on. With surface routing
  // the soil's runoff has no transit here.
  if (surface_routing_active) return;
  for (int j = 1; j <= nzones; ++j)
    for (int t = static_cast<int>(maxzeit[j]); t >= 2; --t)
      for (auto* zones_of : {&zoneFZT_QD[0][j], &zoneFZT_QI[0][j]}) {
        (*zones_of)[t - 1].n += (*zones_of)[t].n;
        (*zones_of)[t - 1].RelCellSum += (*zones_of)[t].RelCellSum;
      }
}

void unsatzonmodellklasse::SetSurfaceRoutingActive(bool flag) {
  surface_routing_active = flag;
  if (!flag) return;
  // Set after the zones were made: every cell books into zone 1 in the step, so a weight
  // left from the pre-load would dilute the soil's own runoff.
  for (auto* zones_of : {&zoneFZT_QD, &zoneFZT_QI})
    for (auto& tracer : *zones_of)
      for (auto& records : tracer)
        for (zone_record& z : records) z.n = z.sx = z.RelCellSum = 0;
}

// -- runoff arrays --

void unsatzonmodellklasse::SetUpRiverExchange() {
  const auto grid = [&](const char* id) { return memory_grids[RequireGrid(id)].grid; };
  if (surface_water_interaction >= 1) {
    river_depth = grid("river_depth");
    river_width = grid("river_width");
    river_links = grid("river_links");
    kolmation = grid("kolmation");
  }
  // Checked once here, so that the cell pass has no error path.
  if (surface_water_interaction > 1)
    CheckRiverLinks(*diag, nrows, row_extents, zone_grid, river_links, river_depth, river_width,
                    nodata_value, zone_index, max_zone_code);
  MakeStatistic(stat_gwin, stat_lines[stat_line::gwin], "re-infiltration from rivers [mm per Zone]",
                6);
  MakeStatistic(stat_gwex, stat_lines[stat_line::gwex],
                "base flow (exfiltration into rivers, only with gw-module active) [mm per Zone]",
                6);
  river_infiltration.grid = NewGrid(0);
  Register(river_infiltration, grid_lines[grid_line::gwin].file, grid_id::river_infiltration,
           grid_lines[grid_line::gwin].code);
  river_exfiltration.grid = NewGrid(0);
  Register(river_exfiltration, grid_lines[grid_line::gwex].file, grid_id::river_exfiltration,
           grid_lines[grid_line::gwex].code);
  if (const int i = FindGrid("aquifer_thickness_1"); i > 0)
    aquifer_thickness_1 = memory_grids[i].grid;
  for (int i = 1; i <= ntracers; ++i)
    tracer_state[i].groundwater = memory_grids[RequireGrid("concstor_tracer_" + std::to_string(i) +
                                                           "_layer_1_groundwater_flow")]
                                      .grid;
  riverflow = std::make_unique<riverflow_table>(nzones);
  if (const int i = FindGrid("gw_storage_coeff_1"); i > 0)
    gw_storage_coeff_1 = memory_grids[i].grid;
}

void unsatzonmodellklasse::CreateRunoffArrays() {
  const bool warm = readgrids == 1 || readgrids == 3;
  // A stored baseflow is in mm per sub-step; the groundwater model leaves m/s in the grid.
  if (warm && !gw_model_active)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c)
        if (zone_grid[r][c] != nodata_value)
          baseflow.grid[r][c] = static_cast<float>(baseflow.grid[r][c] / substep_ms);
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (zone_grid[r][c] > nodata_value) old_baseflow.grid[r][c] = baseflow.grid[r][c];

  Qg = std::make_unique<discharge_arrays>(ntracers, nzones);
  QBb = std::make_unique<discharge_arrays>(ntracers, nzones);
  QD = std::make_unique<discharge_arrays>(ntracers, nzones);
  QDd = std::make_unique<discharge_arrays>(ntracers, nzones);
  QI = std::make_unique<discharge_arrays>(ntracers, nzones);
  QIi = std::make_unique<discharge_arrays>(ntracers, nzones);
  glacier_runoff = recession_array(nzones);
  glacier_inflow = recession_array(nzones);

  InitialTracerValues();

  // The initial Qg is the weighted mean initial baseflow, its tracer rows the baseflow-
  // weighted concentration at the groundwater layer.
  std::vector<double> sum(nzones + 1, 0.0), weight(nzones + 1, 0.0);
  for (int i = 1; i <= ntracers; ++i)
    for (zone_record& z : tracers[i].zone_table) z.n = z.sx = z.RelCellSum = 0;
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      int code = 0;
      if (zone_grid[r][c] == nodata_value || !subbasin_code::Of(zone_grid[r][c], code)) continue;
      const int j = zone_index[code];
      if (j == 0) continue;
      double b = baseflow.grid[r][c];
      if (!gw_model_active) {
        // A distance of 0 is the surface, also for a recession constant of 0 (inverse inf).
        const double d = groundwater_distance.grid[r][c];
        b = Q0[j] * std::exp(d == 0 ? 0.0 : d * kelsqlat[j]);
        old_baseflow.grid[r][c] = static_cast<float>(b / substep_ms);
      }
      const double w = rel_cell_area ? rel_cell_area[r][c] : 1.0;
      sum[j] += w * b;
      weight[j] += w;
      for (int i = 1; i <= ntracers; ++i) {
        zone_record& z = tracers[i].zone_table[j];
        z.sx += b * w * tracers[i].concstor_grid[r][c];
        z.n += b;
        z.RelCellSum += b * w;
      }
    }
  for (int j = 1; j <= nzones; ++j) (*Qg)[0][j] = weight[j] > 0 ? sum[j] / weight[j] : 0.f;
  for (int i = 1; i <= ntracers; ++i)
    for (int j = 1; j <= nzones; ++j) {
      zone_record& z = tracers[i].zone_table[j];
      (*Qg)[i][j] = static_cast<float>(z.RelCellSum > 0 ? z.sx / z.RelCellSum : 0.0);
      z.n = z.sx = z.RelCellSum = 0;
    }
}

// -- getters --

namespace {

discharge_arrays* Checked(unsatzonmodellklasse& m, std::unique_ptr<discharge_arrays>& a,
                          const char* what) {
  if (m.flow_control == 0) return nullptr;
  if (!a)
    m.Fatal(std::string(what) +
                " not initialized (may be, tracer module not linked? -> "
                "programmers error!)",
            soil_err::runoff_missing);
  return a.get();
}

}  // namespace

discharge_arrays* unsatzonmodellklasse::GetQg() {
  return Checked(*this, Qg, "Qg");
}
discharge_arrays* unsatzonmodellklasse::GetQBb() {
  return Checked(*this, QBb, "QBb");
}
discharge_arrays* unsatzonmodellklasse::GetQD() {
  return Checked(*this, QD, "QD");
}
discharge_arrays* unsatzonmodellklasse::GetQI() {
  return Checked(*this, QI, "QI");
}
