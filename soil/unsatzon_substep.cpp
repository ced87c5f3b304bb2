// Soil water sub-step of one cell: the input water with snow bypass, silting-up water and
// pond, macropores, root water uptake and soil evaporation, the column iteration, the
// river exchange, the groundwater table with water from below and the baseflow draw,
// recharge, infiltration excess and direct runoff, part by part; then the cell's grids.
// The driver over the rows and the aggregation: unsatzon_substep_pass.cpp.
#include <algorithm>
#include <cmath>

#include "control/landuse.h"
#include "control/soiltable.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_setup.h"

namespace {

// -- constants --

constexpr double mm_per_m = 1000.0;               // exact
constexpr double s_per_min = 60.0;                // exact
constexpr double snow_bypass_mm = 10.0;           // solid snow above which melt bypasses
constexpr double lake_pond_mm = 1.0;              // a lake cell with this pond is open water
constexpr double threshold_start = 1e-5;          // largest change of water content [-]
constexpr double threshold_late = 5e-5;           // after threshold_iterations
constexpr int threshold_iterations = 20;          //
constexpr int max_iterations = 100;               // of one part
constexpr int balance_sweeps = 10;                // of the balance limits
constexpr double min_storage_coefficient = 0.01;  // [-] of "gw_storage_coeff_1"
constexpr double whole_column_m = 9999;           // depth integral to the column bottom

// Water of the column [mm].
double ColumnWater(const column_workspace& w, const soil_table_entry& s) {
  double sum = 0;
  for (int k = 1; k <= w.layers(); ++k) sum += w.theta[k] * s.thickness[k];
  return sum * mm_per_m;
}

// What a cell's parts add up to over the sub-step [mm].
struct cell_sums {
  double direct = 0, inter = 0, drainage = 0, river_in = 0, river_out = 0, macro = 0;
  double recharge = 0, percolation = 0, uprise = 0, excess = 0, infiltration = 0;
  double evapotranspiration = 0, evaporation = 0, baseflow = 0;
};

}  // namespace

// -- cell --

void unsatzonmodellklasse::SubstepCells(int r, substep_workspace& ws) {
  for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
    if (zone_grid[r][c] == nodata_value || !InRegion(r, c) || TakesRiverWater(r, c)) continue;
    SubstepCell(r, c, ws, nullptr);
  }
}

void unsatzonmodellklasse::SubstepRiver(int river, substep_workspace& ws) {
  riverflow_table_entry& entry = (*riverflow)[river_subbasin[river]];
  for (int i = river_starts[river]; i < river_starts[river + 1]; ++i)
    SubstepCell(river_cells[i] / (ncols + 1), river_cells[i] % (ncols + 1), ws, &entry);
}

bool unsatzonmodellklasse::TakesRiverWater(int r, int c) const {
  return riverflow && surface_water_interaction > 1 && river_links && river_depth[r][c] > 0 &&
         river_width[r][c] > 0 && river_links[r][c] > 0;
}

void unsatzonmodellklasse::ZeroGlacierCell(int r, int c) {
  for (soil_grid* g :
       {&drainage_flow, &river_infiltration, &river_exfiltration, &infiltration_excess,
        &total_infiltration, &directflow, &interflow, &ponding_storage, &macropore_infiltration,
        &groundwater_recharge, &Percolation, &Capillar_Uprise, &number_of_substeps, &baseflow,
        &baseflow_over_cell})
    if (g->grid) g->grid[r][c] = 0;
  for (int i = 1; i <= ntracers; ++i) {
    soil_tracer& t = tracer_state[i];
    t.qd.grid[r][c] = t.qi.grid[r][c] = t.outflow[r][c] = 0;
  }
}

void unsatzonmodellklasse::SubstepCell(int r, int c, substep_workspace& ws,
                                       riverflow_table_entry* river) {
  const bool control_cell = control_point_here && r == control_row && c == control_col;
  if (!last_open_share.empty()) KeepWaterOverNewShare(r, c, ws);
  if (ComputedShare(r, c) == 0) {
    ZeroGlacierCell(r, c);
    if (control_cell) RecordControlCell(r, c, nullptr, 0, 0);
    return;
  }

  // -- set-up of the cell --
  const column_soil& soil = column_soils[static_cast<int>(soil_types[r][c])];
  const soil_table_entry& s = *soil.entry;
  const int L = soil_layers;
  int code = 0;
  subbasin_code::Of(zone_grid[r][c], code);
  const int j = zone_index[code];
  column_workspace& w = ws.column;
  const double substep_s = time_step * s_per_min / substeps;

  float* th = theta.stack[r][c];
  float* hh = hydraulic_heads.stack[r][c];
  w.SetSurface(geodetic_heads.stack[r][c][0], s);
  for (int k = 0; k <= L; ++k) w.theta[k] = th[k];
  for (int k = 1; k <= L; ++k) w.h[k] = hh[k];
  double gw_level = groundwater_level.grid[r][c];
  double gw_distance = groundwater_distance.grid[r][c];
  double theta_in_level = Theta_in_GWLEVEL.grid[r][c];

  // Parts: method 3 cuts the sub-step so that no part is longer than the time the
  // fastest unsaturated layer needs to pass its own thickness.
  int parts = 1;
  if (solution_method == 3) {
    double shortest = substep_s;
    const bool wet = input_water[r][c] != 0;
    for (int k = 1; k == 1 || (k <= L && gw_level > k); ++k) {
      const double krel = wet ? 1.0 : s.KrelFromTheta(k, w.theta[k]);
      if (!(krel > 0)) continue;
      shortest = std::min(shortest, s.thickness[k] / (krel * s.ksat[k]));
    }
    parts =
        std::max(1, static_cast<int>(std::ceil(substep_s / std::max(dParameterMinStep, shortest))));
  }
  const double dt = substep_s / parts;
  const double part_mm = dt * mm_per_m;  // mm per flux of 1 m/s over the part

  // What stays fixed over the parts.
  column_parameters p;
  p.soil = &soil;
  p.layers = L;
  p.dt = dt;
  p.ksat_clay = ksat_clay;
  if (clay_depth && clay_depth[r][c] > 0) {
    double depth = 0;
    p.clay_layer = L;
    for (int k = 1; k <= L; ++k) {
      depth += s.thickness[k];
      if (depth >= clay_depth[r][c]) {
        p.clay_layer = k;
        break;
      }
    }
  }
  if (permafrost_thaw_depth && permafrost_thaw_depth[r][c] > nodata_value) {
    p.permafrost = true;
    p.thaw_depth = permafrost_thaw_depth[r][c];
  }
  p.flussdichte = flussdichte[j];
  p.tan_beta = tangens_beta.grid[r][c];
  if (drainage_switch == 1) {
    p.drain_layer = static_cast<int>(drainage_level.grid[r][c]);
    p.drain_distance = drainage_distance[r][c];
  }
  p.cell_size = cellsize;
  p.gw_model = gw_model_active != 0;
  p.surface_water_interaction = surface_water_interaction;
  const bool lake_cell = lake_codes && lake_codes[r][c] != nodata_value && lake_codes[r][c] >= 0;
  if (p.gw_model && river_depth) {
    p.river.depth = river_depth[r][c];
    p.river.width = river_width[r][c];
    p.river.kolmation = kolmation[r][c];
    p.river.link = river ? static_cast<int>(river_links[r][c]) : 0;
    p.river.lake_flow_control = lake_flow_control;
    p.river.lake_cell = lake_cell;
    p.river.part_share = dt / (time_step * s_per_min);
  }

  const int nveg = vegetation_layers;
  std::vector<double>& potential_mm = ws.potential_mm;
  for (int k = 1; k <= nveg; ++k) {
    vegetation_part& v = w.vegetation[k];
    const float use = landuse[k][r][c];
    const int entry = static_cast<int>(use);
    v = vegetation_part{};
    potential_mm[k] = 0;
    v.present = use != nodata_value && entry >= 1 && entry <= landuse_count;
    if (!v.present) continue;
    const landuse_table_entry& e = landuse_entries[entry];
    v.root_dist = e.GetRootDist();
    v.h_redu_dry = e.GetHReduDry();
    v.t_redu_wet = e.GetTReduWet();
    v.limit_redu_wet = e.GetLimitReduWet();
    v.root_depth = root_depth[k][r][c];
    v.cover = coverage[k][r][c];
    potential_mm[k] = pot_transpiration[k][r][c] / substeps / parts;
  }
  const double water_mm = input_water[r][c] / substeps / parts;
  const double evaporation_mm = potential_evaporation[r][c] / substeps / parts;
  // What surface routing left on the surface [mm over the cell] goes back to the open share
  // in every sub-step and the store is emptied. With silting-up on, the sealed surface takes
  // of it what the capacity silting-up left in the step allows, spread evenly over the
  // sub-steps as the step's own water is; the rest runs off with silting-up's runoff.
  surface_water arriving;
  if (surface_store) {
    const double store = surface_store[r][c] / (1.0 - GlacierFraction(r, c));
    surface_store[r][c] = 0;
    const double taken = silting_spare
                             ? std::min(store, silting_spare[r][c] / static_cast<double>(substeps))
                             : store;
    arriving.store = taken / parts;
    arriving.store_off = (store - taken) / parts;
  }
  if (silting_grid) arriving.silting = silting_grid[r][c] / substeps / parts;
  const bool snow_bypass = snowstorage_solid && snowstorage_solid[r][c] > snow_bypass_mm;
  const bool ponding = pond_switch == 1 && max_ponding_storage[r][c] > 0;
  const double max_pond = ponding ? max_ponding_storage[r][c] : 0.0;
  double pond = ponding ? ponding_storage.grid[r][c] : 0.0;
  // A baseflow given from outside the column (groundwater model: m/s; after an external
  // table: the last sub-step's draw in mm) is held over the parts.
  double given_baseflow = 0;
  if (gw_model_active)
    given_baseflow = baseflow.grid[r][c];
  else if (gw_table_extern_applied)
    given_baseflow = baseflow.grid[r][c] / (substep_s * mm_per_m);

  cell_sums sum;
  std::vector<double>& et = ws.et_mm;
  std::fill(et.begin(), et.end(), 0.0);
  double last_baseflow = 0, last_infiltration_mm = 0;
  int layer = std::clamp(static_cast<int>(gw_level), 1, L);

  // Tracers of the cell: values, their copy at the start of a part, what left the cell.
  const bool tracing = ntracers > 0;
  double* S = tracing ? ws.tracer_S.data() : nullptr;
  double* O = tracing ? ws.tracer_O.data() : nullptr;
  double* tracer_out = tracing ? ws.tracer_out.data() : nullptr;
  tracer_part tp;
  if (tracing) {
    TracersBeforeParts(r, c, layer, s, w, S, tracer_out);
    tp.row = r;
    tp.col = c;
    tp.dt = dt;
    tp.decay_root = 1.0 / parts;
    tp.river = river;
    if (gw_model_active && aquifer_thickness_1)
      tp.aquifer = aquifer_thickness_1[r][c] - (w.z[0] - w.z[L]);
  }

  for (int part = 1; part <= parts; ++part) {
    const double before_mm = ws.ledger ? ColumnWater(w, s) + pond : 0.0;
    w.ClearPart();

    // Input water, snow bypass and pond; the store's and silting-up's runoff join the
    // direct runoff, or the pond.
    double input = water_mm, bypass = 0, joining = 0;
    for (int k = 1; k <= nveg; ++k) w.vegetation[k].potential_mm = potential_mm[k];
    if (snow_bypass && input > 0) {
      bypass = input * SR_Anteil[j];
      input -= bypass;
    }
    surface_water part_in = arriving;
    part_in.bypass = bypass;
    part_in.input = input;
    if (tracing && !ponding) TracerSurfaceInput(r, c, S, part_in, nullptr);
    if (ponding) {
      // The pond first serves the transpiration of the vegetation layers present.
      for (int k = 1; k <= nveg; ++k) {
        vegetation_part& v = w.vegetation[k];
        if (!v.present) continue;
        const double served = std::min(v.potential_mm, pond);
        pond -= served;
        v.actual_mm += served;
        v.potential_mm -= served;
      }
      if (tracing) TracerSurfaceInput(r, c, S, part_in, &pond);
      pond += bypass + (arriving.store + arriving.store_off + arriving.silting) + input;
      input = pond;
      bypass = 0;
    } else {
      input += arriving.store;
      joining = arriving.store_off + arriving.silting;
    }
    double flux = input / part_mm;  // offered at the surface [m/s]

    double macro_mm = 0;
    if (lake_flow_control == 0 || (lake_flow_control == 1 && !(lake_cell && pond >= lake_pond_mm)))
      macro_mm = MacroporeInfiltration(flux, p, w);

    p.gw_layer = layer;
    p.gw_distance = gw_distance;
    p.rooted_layers = 1;
    const uptake_result uptake = UptakeAndEvaporation(evaporation_mm, p, w);
    if (uptake.layer1_went_negative)
      ws.events.push_back({substep_event::bad_theta, r, c, part, 0, uptake.layer1_theta});
    p.rooted_layers = uptake.rooted_layers;
    w.StartIteration();

    // The column iteration.
    if (river) {
      p.river.pond_mm = pond;
      p.river.flow_m3s = river->flowm3s;
      p.river.speed = river->speed;
      p.river.capacity_m3s = river->flowm3s - river->river_infiltration;
    }
    int iteration = 0;
    double threshold = threshold_start, change = 0;
    do {
      ComputeHeads(iteration, p, w);
      ComputeFluxes(flux, p, w);
      LimitBalance(balance_sweeps, p, w);
      if (++iteration > threshold_iterations) threshold = threshold_late;
      change = UpdateWaterContent(iteration, p, w);
    } while (change > threshold && iteration < max_iterations);
    ws.iterations += iteration;
    ++ws.cell_parts;
    if (change > threshold)
      ws.events.push_back({substep_event::no_convergence, r, c, part, iteration, change});
    if (river)
      river->river_infiltration += w.river_infiltration * cellsize * cellsize * p.river.part_share;

    // Water table before the part, and the baseflow asked of the column [m/s].
    const int old_layer = layer;
    const double old_table = gw_distance + w.z[0];
    double base = given_baseflow;
    if (!gw_model_active && !gw_table_extern_applied) {
      // A distance of 0 is the surface, also for an inverse recession of +inf.
      base = Q0[j] * std::exp(gw_distance == 0 ? 0.0 : gw_distance * kelsqlat[j]) /
             (substep_s * mm_per_m);
    }

    // Water from below fills the unsaturated layers upward from the lowest one.
    if (base < 0) {
      double rest = -base;
      int k = L;
      while (k >= 1 && w.theta[k] > saturated_share * s.theta_sat[k]) --k;
      for (; k >= 1 && rest > 0; --k) {
        const double room = std::max(0.0, (s.theta_sat[k] - w.theta[k]) * s.thickness[k] / dt);
        const double taken = std::min(rest, room);
        if (!(taken > 0)) continue;
        w.gw_inflow[k] = taken;
        w.theta[k] = taken == room ? s.theta_sat[k] : w.theta[k] + taken * dt / s.thickness[k];
        rest -= taken;
      }
      w.gw_inflow[0] = rest;
    }

    double lateral = 0;
    for (int k = 1; k <= L; ++k) lateral += w.lateral[k];

    // The table lies in the lowest unsaturated layer.
    layer = 1;
    for (int k = L; k >= 1; --k)
      if (w.theta[k] <= saturated_share * s.theta_sat[k]) {
        layer = k;
        break;
      }

    // The baseflow drains the layers from the table down to field capacity; the table
    // moves down past every layer that gives out.
    if (base >= 0) {
      double need = base;
      int level = layer;
      for (int k = layer; k <= L; ++k) {
        const double fc = soil.field_capacity[k];
        if (!(w.theta[k] > fc)) {
          ++level;
          continue;
        }
        const double after = w.theta[k] - need * dt / s.thickness[k];
        if (after >= fc) {
          w.theta[k] = after;
          w.baseflow_drawn[k] = need;
          need = 0;
          break;
        }
        w.baseflow_drawn[k] = (w.theta[k] - fc) * s.thickness[k] / dt;
        need -= w.baseflow_drawn[k];
        w.theta[k] = fc;
        ++level;
      }
      base -= need;
      layer = std::min(level, L);
    }
    const double fc = soil.field_capacity[layer];
    const double dz = s.thickness[layer];

    // Water content of the unsaturated part of the table's layer.
    if (layer > old_layer) {
      theta_in_level = fc;
    } else if (layer < old_layer) {
      theta_in_level =
          w.theta0[layer] + (w.q[layer] - w.q[layer - 1] - w.lateral[layer] -
                             w.baseflow_drawn[layer] - w.river_out[layer] + w.river_in[layer]) *
                                dt / dz;
    } else {
      const double evaporation = layer == 1 ? w.uptake_total[0] : 0.0;
      const double out = w.q[layer - 1] + w.uptake_total[layer] + evaporation +
                         w.baseflow_drawn[layer] + w.lateral[layer] + w.river_out[layer] -
                         w.river_in[layer];
      if (out > 0) theta_in_level = std::max(fc, theta_in_level - out * dt / dz);
    }

    const double table = WaterTable(layer, w.theta, theta_in_level, s, w.z);
    gw_distance = table - w.z[0];

    recharge_input in;
    in.old_layer = old_layer;
    in.new_layer = layer;
    in.old_table = old_table;
    in.new_table = table;
    in.baseflow = base;
    in.external_table = gw_table_extern_applied;
    const double recharge = GroundwaterRecharge(in, p, w);

    // Infiltration excess and direct runoff; water that the column pushes out through
    // the surface runs off as well.
    const double F0 = w.q[0];
    const double bypass_flux = bypass / part_mm;
    double excess = (F0 < 0 ? F0 + flux + bypass_flux : flux + bypass_flux) * part_mm;
    if (ponding) excess -= pond - macro_mm;
    if (excess < 0) excess = 0;
    const double infiltration = F0 < 0 ? -F0 * part_mm : 0.0;
    double direct = excess / part_mm + w.gw_inflow[0];
    if (!ponding && F0 > 0) direct += F0;
    // What stays on the surface after infiltration and macropores.
    const double left = ponding ? (flux + w.gw_inflow[0] + F0) * part_mm : 0.0;
    if (tracing) {
      // With a pond the surface water that does not infiltrate is the pond's.
      tp.gw_layer = layer;
      tp.direct = ponding ? left / part_mm : direct;
      TracerTransport(tp, s, w, S, O, tracer_out);
      TracerRunoff(r, c, S, tracer_out, direct * part_mm, part_in, ponding, left, max_pond);
    }
    direct += joining / part_mm;
    if (ponding) {
      if (left > max_pond) {
        direct = (left - max_pond) / part_mm;
        pond = max_pond;
        excess = 0;
      } else {
        pond = left;
        direct = 0;
      }
    }

    // The part's sums.
    const double part_et = uptake.evapotranspiration_mm;
    if (p.drain_layer >= 1 && p.drain_layer <= L)
      sum.drainage += std::min(w.drainage, w.lateral[p.drain_layer]) * part_mm;
    sum.direct += direct * part_mm;
    sum.inter += lateral * part_mm;
    sum.river_in += w.river_infiltration * part_mm;
    sum.river_out += w.river_exfiltration * part_mm;
    sum.macro += macro_mm;
    for (int k = 1; k <= nveg; ++k) et[k] += w.vegetation[k].actual_mm;
    sum.evapotranspiration += part_et;
    sum.evaporation += uptake.soil_evaporation_mm;
    sum.recharge += recharge;
    if (recharge < 0)
      sum.uprise -= recharge;
    else
      sum.percolation += recharge;
    sum.excess += excess;
    sum.infiltration += infiltration;
    sum.baseflow += base * part_mm;
    last_baseflow = base;
    last_infiltration_mm = -F0 * part_mm;

    if (ws.ledger) {
      part_ledger l;
      l.row = r;
      l.col = c;
      l.part = part;
      l.input_mm = water_mm + arriving.store + arriving.store_off + arriving.silting;
      l.output_mm = part_et + direct * part_mm + lateral * part_mm + base * part_mm +
                    (w.river_exfiltration - w.river_infiltration) * part_mm;
      l.storage_mm = ColumnWater(w, s) + pond;
      l.storage_change_mm = l.storage_mm - before_mm;
      ws.ledger->push_back(l);
    }
  }

  // -- the cell's state and grids --
  if (tracing) TracersAfterParts(r, c, S, tracer_out, sum.direct, sum.inter);
  for (int k = 0; k <= L; ++k) th[k] = static_cast<float>(w.theta[k]);
  for (int k = 1; k <= L; ++k) hh[k] = static_cast<float>(w.h[k]);
  float* q = q_down.stack[r][c];
  for (int k = 0; k <= L; ++k) q[k] = static_cast<float>(w.q[k]);
  groundwater_level.grid[r][c] = static_cast<float>(layer);
  groundwater_distance.grid[r][c] = static_cast<float>(gw_distance);
  Theta_in_GWLEVEL.grid[r][c] = static_cast<float>(theta_in_level);
  if (ponding) ponding_storage.grid[r][c] = static_cast<float>(pond);
  if (gw_storage_coeff_1)
    gw_storage_coeff_1[r][c] = static_cast<float>(
        std::max(min_storage_coefficient, s.theta_sat[layer] - soil.field_capacity[layer]));

  directflow.grid[r][c] = static_cast<float>(sum.direct);
  interflow.grid[r][c] = static_cast<float>(sum.inter);
  if (drainage_flow.grid) drainage_flow.grid[r][c] = static_cast<float>(sum.drainage);
  if (river_infiltration.grid) {
    river_infiltration.grid[r][c] = static_cast<float>(sum.river_in);
    river_exfiltration.grid[r][c] = static_cast<float>(sum.river_out);
  }
  macropore_infiltration.grid[r][c] = static_cast<float>(sum.macro);
  groundwater_recharge.grid[r][c] = static_cast<float>(sum.recharge);
  Percolation.grid[r][c] = static_cast<float>(sum.percolation);
  Capillar_Uprise.grid[r][c] = static_cast<float>(sum.uprise);
  infiltration_excess.grid[r][c] = static_cast<float>(sum.excess);
  total_infiltration.grid[r][c] = static_cast<float>(sum.infiltration);
  if (number_of_substeps.grid) number_of_substeps.grid[r][c] = static_cast<float>(parts);
  real_transpiration[0][r][c] += static_cast<float>(sum.evapotranspiration);
  for (int k = 1; k <= nveg; ++k) real_transpiration[k][r][c] += static_cast<float>(et[k]);
  real_evaporation[r][c] += static_cast<float>(sum.evaporation);
  baseflow.grid[r][c] = static_cast<float>(sum.baseflow);
  baseflow_over_cell.grid[r][c] =
      static_cast<float>(sum.baseflow * (1 - std::clamp(GlacierFraction(r, c), 0.f, 1.f)));
  old_baseflow.grid[r][c] = static_cast<float>(last_baseflow);

  // Root zone of the deepest-rooted vegetation layer.
  double root_m = 0;
  for (int k = 1; k <= nveg; ++k)
    if (w.vegetation[k].present) root_m = std::max(root_m, w.vegetation[k].root_depth);
  const double root_mean =
      root_m > 0 ? DepthIntegral(s, w.theta, depth_integral_water, 0, root_m, nodata_value) / root_m
                 : w.theta[1];
  SB_1_grid.grid[r][c] = static_cast<float>(root_mean);
  MeanThetaInRootZone.grid[r][c] = static_cast<float>(s.SuctionFromTheta(1, root_mean));
  SB_2_grid.grid[r][c] = static_cast<float>(
      mm_per_m * DepthIntegral(s, w.theta, depth_integral_water, 0, whole_column_m, nodata_value));
  ROOTgrid.grid[r][c] = static_cast<float>(mm_per_m * root_m);

  // Share of the potential evapotranspiration that the cell met so far in the step.
  if (ETR2ETP.grid) {
    float ratio = 1;
    const float high = SBHIGH_grid.grid[r][c];
    if (high != nodata_value && high > SB_1_grid.grid[r][c]) {
      double potential = potential_evaporation[r][c];
      for (int k = 1; k <= nveg; ++k) potential += pot_transpiration[k][r][c];
      if (potential > 0) ratio = static_cast<float>(real_transpiration[0][r][c] / potential);
    }
    ETR2ETP.grid[r][c] = ratio;
  }

  if (control_cell) RecordControlCell(r, c, &w, part_mm, last_infiltration_mm);
}

// The transpiration-detail, interflow and Otherdata rows of the control cell, for the main
// thread to append after the pass (w null: a cell without soil).
void unsatzonmodellklasse::RecordControlCell(int r, int c, const column_workspace* w,
                                             double part_mm, double infiltration_mm) {
  const int L = soil_layers;
  std::vector<float>& etr = point_values[0];
  std::vector<float>& inter = point_values[1];
  std::vector<float>& other = point_values[2];
  std::fill(etr.begin(), etr.end(), 0.f);
  std::fill(inter.begin(), inter.end(), 0.f);
  if (w) {
    for (int k = 0; k <= L; ++k) etr[k] = static_cast<float>(w->uptake_total[k] * part_mm);
    for (int k = 1; k <= L; ++k) inter[k] = static_cast<float>(w->lateral[k] * part_mm);
  }
  const auto value = [&](const soil_grid& g) { return g.grid ? g.grid[r][c] : nodata_value; };
  const float values[] = {value(directflow),
                          value(interflow),
                          value(baseflow),
                          static_cast<float>(infiltration_mm),
                          value(river_infiltration),
                          value(river_exfiltration),
                          value(groundwater_recharge),
                          value(Capillar_Uprise),
                          value(Percolation),
                          value(macropore_infiltration),
                          value(drainage_flow),
                          value(ponding_storage),
                          value(infiltration_excess),
                          value(groundwater_distance),
                          value(groundwater_level),
                          value(ROOTgrid)};
  std::copy(std::begin(values), std::end(values), other.begin() + 1);
  point_values_set = true;
}
