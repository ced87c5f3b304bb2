// Surface routing step frame: the tracer set-up with the travel-time zones and the runoff
// arrays, the begin of a step (zones move one step towards the outlet), the end of a step
// (linear storages, Qg, statistics, stack output) and the release of the tracer data.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/first_failure.h"
#include "framework/grid_ids.h"
#include "framework/output_files.h"
#include "framework/textio.h"
#include "framework/tracer_info.h"
#include "lateral/surfrout.h"
#include "soil/unsatzon_frame.h"
#include "soil/unsatzon_setup.h"

namespace {

// -- constants --

constexpr char qd_conc_id[] = "_CONC_QD_";
constexpr char qi_conc_id[] = "_CONC_QI_";
constexpr char silting_model[] = "SiltingUpModel";

}  // namespace

// -- tracer set-up --

void surfaceroutingclass::InitTracers(int& error, int count, const tracer_info_entry* table,
                                      statfile_entry* registry, int registry_count) {
  error = 0;
  if (flow_control == 0) return;
  try {
    teilmodellklasse::InitTracers(error, count, table, registry, registry_count);
    if (error != 0) return;
    CompareZoneGrids();
    TravelTimeZones();
    if (ntracers > 0) MakeTracerGrids();
    qd_inflow_own = std::make_unique<discharge_arrays>(ntracers, nzones);
    qi_inflow_own = std::make_unique<discharge_arrays>(ntracers, nzones);
    qd_outflow = std::make_unique<discharge_arrays>(ntracers, nzones);
    qi_outflow = std::make_unique<discharge_arrays>(ntracers, nzones);
    Qg = std::make_unique<discharge_arrays>(ntracers, nzones);
    if (!qd_inflow) qd_inflow = qd_inflow_own.get();
    if (!qi_inflow) qi_inflow = qi_inflow_own.get();
    if (readgrids == 1) ReadTransitState();
  } catch (int code) {
    error = code;
  } catch (...) {
    error = surfrout_err::unexpected;
  }
}

// QBb, kelsqd, kelsqi and the glacier runoff are laid out by the subbasins of
// "zonegrid_soilmodel" and read here by those of the zone grid, each as mm over its own
// subbasin: the two grids must hold the same subbasins cell for cell, equal codes alone
// would move water between subbasins of other borders.
void surfaceroutingclass::CompareZoneGrids() {
  const int entry = FindGrid(grid_id::zonegrid_soilmodel);
  if (entry == 0) return;
  float** zone_grid = memory_grids[1].grid;
  float** soil_grid = memory_grids[entry].grid;
  // Each cell's code as its model reads it: the zone grid truncates, the soil rounds; -1
  // for nodata, -2 for a value the soil cannot rank (its own set-up ends on those in the
  // basin's rows).
  const auto zone_code = [&](int r, int c) {
    const float v = zone_grid[r][c];
    return v == nodata_value ? -1 : static_cast<int>(std::trunc(v));
  };
  const auto soil_code = [&](int r, int c) {
    const float v = soil_grid[r][c];
    if (v == nodata_value) return -1;
    int code = 0;
    return subbasin_code::Of(v, code) ? code : -2;
  };
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      const int own = zone_code(r, c), soil = soil_code(r, c);
      if (own != soil) DifferentZoneGrids(entry, r, c, own, soil);
    }
}

void surfaceroutingclass::DifferentZoneGrids(int entry, int r, int c, int own, int soil) {
  const auto said = [](int code) {
    return code == -1   ? std::string("nodata")
           : code == -2 ? std::string("a value that is no subbasin code")
                        : "subbasin " + std::to_string(code);
  };
  const std::string& zone_file = memory_grids[1].file_name;
  const std::string& soil_file = memory_grids[entry].file_name;
  Fatal("the zone grid " + zone_file + " and the grid " + soil_file +
            " (zonegrid_soilmodel) divide the basin differently: the cell in row " +
            std::to_string(r) + ", column " + std::to_string(c) + " is " + said(own) + " in " +
            zone_file + " and " + said(soil) + " in " + soil_file +
            "; surface routing reads the soil model's subbasins as those of the zone grid, cell "
            "for cell: give the soil model the zone grid as \"zonegrid_soilmodel\", or switch "
            "surface routing off (0 as the first value of [SurfaceRoutingModel])",
        surfrout_err::subbasins);
}

// The zones go to the model log.
void surfaceroutingclass::TravelTimeZones() {
  ClaimModelLog(diag, name);
  *diag << "looking for longest flow travel time"
        << "[end-entry]";
  max_travel_zone.assign(nzones + 1, 0.f);
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!InModel(r, c)) continue;
      const int z = ZoneOf(r, c);
      if (!flow_times)
        max_travel_zone[z] = 1;
      else if (flow_times[r][c] > max_travel_zone[z])
        max_travel_zone[z] = flow_times[r][c];
    }
  if (!flow_times)
    for (int z = 1; z <= nzones; ++z) max_travel_zone[z] = 1;

  qd_zones.assign(ntracers + 1, {});
  qi_zones.assign(ntracers + 1, {});
  for (int i = 0; i <= ntracers; ++i) {
    qd_zones[i].assign(nzones + 1, {});
    qi_zones[i].assign(nzones + 1, {});
    for (int z = 1; z <= nzones; ++z) {
      const std::size_t records =
          max_travel_zone[z] >= 1 ? static_cast<std::size_t>(max_travel_zone[z]) + 1 : 1;
      qd_zones[i][z].assign(records, zone_record{});
      qi_zones[i][z].assign(records, zone_record{});
    }
  }

  if (!flow_times) {
    for (int i = 0; i <= ntracers; ++i)
      for (int z = 1; z <= nzones; ++z) qd_zones[i][z][1].rel = qi_zones[i][z][1].rel = 1;
    std::string reason;
    if (FILE* log = textio::OpenOutput(model_log, "a", reason)) {
      std::fputs("Fliesszeitverteilung wird nicht berechnet (kein FZT-Grid eingelesen)\n", log);
      std::fclose(log);
    } else {
      *diag << "WARNING: logdatei laesst sich nicht oeffnen: " << reason << "[end-entry]";
    }
    return;
  }

  // Cell weights per zone: n for the shares, RelCellSum for the cold start below.
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!InModel(r, c)) continue;
      const int z = ZoneOf(r, c);
      const int t = TravelZone(r, c);
      if (t >= static_cast<int>(qd_zones[0][z].size())) continue;  // a subbasin without zones
      const double w = CellWeight(r, c);
      qd_zones[0][z][t].n += w;
      qd_zones[0][z][t].RelCellSum += w * substeps;
      qi_zones[0][z][t].RelCellSum += w * substeps;
    }
    *diag << ".";
  }
  *diag << "[end-entry]";

  std::string reason;
  FILE* log = textio::OpenOutput(model_log, "a", reason);
  if (!log)
    *diag << "WARNING:warning: error opening log-file modell.log: " << reason << "[end-entry]";
  else
    std::fputs("Fliesszeitverteilung:\n", log);
  struct log_closer {
    FILE*& f;
    ~log_closer() {
      if (f) std::fclose(f);
    }
  } closer{log};
  const std::string& file = memory_grids[FindGrid(grid_id::flow_times)].file_name;
  for (int z = 1; z <= nzones; ++z) {
    const int zones_of_z = static_cast<int>(qd_zones[0][z].size()) - 1;
    const int code = static_cast<int>(zones[z].zonenwert);
    if (log) std::fprintf(log, "TG\t%4d\t(%3d\tZonen):", code, zones_of_z);
    double total = 0;
    for (int m = 1; m <= zones_of_z; ++m) total += qd_zones[0][z][m].n;
    if (zones_of_z < 1 || total == 0)
      Fatal("all cells in " + file + ", subbasin " + std::to_string(code) + " are NODATA!",
            surfrout_err::subbasins);
    for (int m = 1; m <= zones_of_z; ++m) {
      const double rel = qd_zones[0][z][m].n / total;
      for (int i = 0; i <= ntracers; ++i)
        for (auto* records : {&qd_zones[i][z], &qi_zones[i][z]}) {
          (*records)[m].zonenwert = m;
          if (i == 0) (*records)[m].rel = rel;
        }
      if (log) std::fprintf(log, "\t%5.3f", rel);
      if (m == 1 && !(rel > 0))
        Fatal("Error in flow-travel-time grid: the first time zone of subbasin " +
                  std::to_string(z) + " has no cells!",
              surfrout_err::first_zone_empty);
      qd_zones[0][z][m].n = 0;
    }
    if (log) std::fputs("\n", log);
  }

  // Cold start: zone m holds the weight of every cell in transit from zone m or beyond, so
  // that the zone reaching the outlet carries the whole subbasin's weight from the first
  // step on and no water is made while the zones fill.
  for (int z = 1; z <= nzones; ++z)
    for (int m = static_cast<int>(qd_zones[0][z].size()) - 1; m >= 2; --m)
      for (auto* records : {&qd_zones[0][z], &qi_zones[0][z]}) {
        (*records)[m - 1].n += (*records)[m].n;
        (*records)[m - 1].RelCellSum += (*records)[m].RelCellSum;
      }
}

void surfaceroutingclass::MakeTracerGrids() {
  NextFreeEntry();  // none free: the fatal error before any grid is made
  conc_qd_grids.assign(ntracers + 1, nullptr);
  conc_qi_grids.assign(ntracers + 1, nullptr);
  silting_conc_grids.assign(ntracers + 1, nullptr);
  tracer_grid_index.assign(ntracers + 1, -1);
  silting_conc_found = true;
  for (int k = 1; k <= ntracers; ++k) {
    conc_qd_grids[k] = memory_grids[RequireGrid(qd_conc_id + std::to_string(k) + "_")].grid;
    conc_qi_grids[k] = memory_grids[RequireGrid(qi_conc_id + std::to_string(k) + "_")].grid;
    const std::string id = "concstor_tracer_" + std::to_string(k) + "_" + silting_model;
    if (const int i = FindGrid(id); i > 0) {
      silting_conc_grids[k] = memory_grids[i].grid;
      // At the end of a step the store's concentrations are in that grid, which the file
      // holds: a warm start puts them back there.
      if (readgrids == 1)
        for (int r = 1; r <= nrows; ++r)
          for (int c = 1; c <= ncols; ++c) {
            silting_conc_grids[k][r][c] = tracers[k].concstor_grid[r][c];
            if (tracers[k].concstor_grid[r][c] != nodata_value) tracers[k].concstor_grid[r][c] = 0;
          }
      continue;
    }
    silting_conc_found = false;
    const int i = NextFreeEntry();
    silting_conc_grids[k] = NewGrid(0, nodata_value);
    RegisterGrid(i, tracers[k].grid_file_name, silting_conc_grids[k], nullptr, 0, id,
                 tracer_info[k].gridcode);
    tracer_grid_index[k] = i;
    // Both grids share the file, which holds the store's concentrations: a warm start read
    // it into the own grid, whose concentrations pass into this one after every sub-step.
    // The end of a step writes it from this grid alone.
    memory_grids[i].shared = id;
    memory_grids[tracers[k].concstor_index].shared = id;
    if (readgrids == 1)
      for (int r = 1; r <= nrows; ++r)
        for (int c = 1; c <= ncols; ++c) {
          silting_conc_grids[k][r][c] = tracers[k].concstor_grid[r][c];
          if (tracers[k].concstor_grid[r][c] != nodata_value) tracers[k].concstor_grid[r][c] = 0;
        }
  }
}

// -- step frame --

void surfaceroutingclass::BeginTimeStep(long hour, long day, long month, long year) {
  teilmodellklasse::TimeStep(hour, day, month, year);
  if (flow_control == 0 || mpi_region != 0) return;
  seasonal_due = true;
  for (statistic& s : statistics) s.stat->BeginStep();
  for (int k = 1; k <= ntracers; ++k) tracers[k].statistics->BeginStep();
  for (auto* arrays : {&qd_zones, &qi_zones})
    for (auto& of_tracer : *arrays)
      for (std::size_t z = 1; z < of_tracer.size(); ++z) {
        std::vector<zone_record>& records = of_tracer[z];
        const std::size_t last = records.size() - 1;
        for (std::size_t m = 2; m <= last; ++m) {
          records[m - 1].n = records[m].n;
          records[m - 1].sx = records[m].sx;
          records[m - 1].RelCellSum = records[m].RelCellSum;
        }
        if (last >= 1) records[last].n = records[last].sx = records[last].RelCellSum = 0;
      }
}

// Zone 1 has left at the end of the step; zone m leaves m - 1 steps later over the weight
// zone 1 carries. A linear storage of outflow q holds q g / d (what makes the discrete
// storage's inflow minus outflow equal its change).
double surfaceroutingclass::HeldInTransit(int z) const {
  double held = 0;
  const auto in_zones = [z, &held](const std::vector<std::vector<std::vector<zone_record>>>& of) {
    const std::vector<zone_record>& records = of[0][z];
    if (records.size() < 2 || !(records[1].RelCellSum > 0)) return;
    for (std::size_t m = 2; m < records.size(); ++m) held += records[m].sx / records[1].RelCellSum;
  };
  in_zones(qd_zones);
  in_zones(qi_zones);
  const auto stored = [this](float k, float outflow) {
    const linear_storage s = LinearStorage(time_step, k, false);
    return s.d > 0 ? static_cast<double>(outflow) * s.g / s.d : 0.0;
  };
  held += stored((*kelsqd)[z], (*qd_outflow)[0][z]) + stored((*kelsqi)[z], (*qi_outflow)[0][z]);
  return held;
}

void surfaceroutingclass::EndTimeStep(long, long, long, long) {
  if (flow_control == 0 || mpi_region != 0) return;
  discharge_arrays& qd_in = *qd_inflow;
  discharge_arrays& qi_in = *qi_inflow;
  discharge_arrays &qd_out = *qd_outflow, &qi_out = *qi_outflow, &qg = *Qg, &qb = *QBb;
  const auto leaving = [](const zone_record& z) {
    return z.RelCellSum > 0 ? z.sx / z.RelCellSum : 0.0;
  };
  // Zone 1 into a linear storage, tracers mixed by the water they come with.
  const auto route = [&](std::vector<std::vector<std::vector<zone_record>>>& zones_of,
                         discharge_arrays& in, discharge_arrays& out, float k, int z) {
    in[0][z] = static_cast<float>(leaving(zones_of[0][z][1]));
    for (int i = 1; i <= ntracers; ++i) in[i][z] = static_cast<float>(leaving(zones_of[i][z][1]));
    const linear_storage s = LinearStorage(time_step, k, false);
    const double q = StorageOutflow(s, in[0][z], out[0][z]);
    for (int i = 1; i <= ntracers; ++i)
      out[i][z] = q > 0 ? static_cast<float>((static_cast<double>(in[i][z]) * in[0][z] * s.d +
                                              static_cast<double>(out[i][z]) * out[0][z] * s.g) /
                                             q)
                        : 0.f;
    out[0][z] = static_cast<float>(q);
  };
  for (int z = 1; z <= nzones; ++z) {
    route(qd_zones, qd_in, qd_out, (*kelsqd)[z], z);
    statistics[stat_qd].stat->Add(0, 0, z, qd_out[0][z], 1);
    route(qi_zones, qi_in, qi_out, (*kelsqi)[z], z);
    statistics[stat_qi].stat->Add(0, 0, z, qi_out[0][z], 1);
    // Glacier runoff joins the total as it does in the soil model's.
    const float glacier = glacier_runoff ? (*glacier_runoff)[z] : 0.f;
    qg[0][z] = qd_out[0][z] + qi_out[0][z] + qb[0][z] + glacier;
    statistics[stat_qb].stat->Add(0, 0, z, qb[0][z], 1);
    statistics[stat_qg].stat->Add(0, 0, z, qg[0][z], 1);
  }
  // The storage: what stands on the ground and what is on its way to the outlet, so that
  // the runoff and this storage account for all the water the soil handed over.
  std::vector<double>& held = held_in_transit;
  held.assign(nzones + 1, 0.0);
  for (int z = 1; z <= nzones; ++z) held[z] = HeldInTransit(z);
  zonalstatistic& storage_stat = *statistics[stat_storage].stat;
  booked_cells.ForEachCell(
      [&](int z, int r, int c) { storage_stat.Add(r, c, z, surface_storage[r][c] + held[z], 1); });
  for (int i : {stat_qd, stat_qi, stat_qg, stat_qb, stat_storage})
    statistics[i].stat->EndStep(year, month, day, hour, 1);

  // The concentration of all of Qg: the glacier runoff in it carries no tracer.
  for (int k = 1; k <= ntracers; ++k) {
    for (int z = 1; z <= nzones; ++z) {
      const double b = qb[0][z], in = qi_out[0][z], d = qd_out[0][z];
      const double sum = b + in + d + (glacier_runoff ? (*glacier_runoff)[z] : 0.f);
      qg[k][z] =
          sum > 0 ? static_cast<float>((b * qb[k][z] + in * qi_out[k][z] + d * qd_out[k][z]) / sum)
                  : 0.f;
      tracers[k].statistics->Add(0, 0, z, qg[k][z], 1);
    }
    tracers[k].statistics->EndStep(year, month, day, hour, 1);
    // The file holds the store's concentrations, which the step handed to the grid the
    // silting-up model mixes in next (the own grid is empty by now).
    if (tracer_grid_index[k] > 0) {
      WriteGridOutput(tracer_grid_index[k]);
    } else {
      memory_grid& e = memory_grids[tracers[k].concstor_index];
      float** const own = e.grid;
      e.grid = silting_conc_grids[k];
      WriteGridOutput(tracers[k].concstor_index);
      e.grid = own;
    }
  }
  WriteStackOutput(velocity_index);
  WriteStackOutput(flux_index);
  if (RunEnds()) run_end_writes::Attempt(true, [this] { WriteTransitState(); });
}

// -- release --

void surfaceroutingclass::FreeTracerLists() {
  for (int k = 1; k < static_cast<int>(tracer_grid_index.size()); ++k)
    if (tracer_grid_index[k] > 0) {
      if (memory_grids) UnregisterGrid(tracer_grid_index[k]);
      free_matrix(silting_conc_grids[k], 1, nrows, 1, ncols);
    }
  tracer_grid_index.clear();
  conc_qd_grids.clear();
  conc_qi_grids.clear();
  silting_conc_grids.clear();
}

void surfaceroutingclass::FreeTracers() {
  if (flow_control != 0) {
    FreeTracerLists();
    qd_inflow_own.reset();
    qi_inflow_own.reset();
    qd_outflow.reset();
    qi_outflow.reset();
    Qg.reset();
    qd_inflow = qi_inflow = nullptr;
  }
  teilmodellklasse::FreeTracers();
}
