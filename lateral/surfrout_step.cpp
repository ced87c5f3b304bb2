// Overland flow sub-step: the soil's surface water taken over, inner steps limited by the
// Courant condition (flow paths and velocities, in- and outflow, storage update), the
// river cells emptied into the river, and the sub-step booked into the travel-time zones.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "framework/tracer_info.h"
#include "lateral/surfrout.h"

namespace {

// -- constants --

constexpr double s_per_min = 60;
constexpr double mm_per_m = 1000;
constexpr float no_courant_limit = 1e36f;  // [s] without moving water
constexpr float least_share = 1e-4f;       // [-] directions with less do not limit the step
constexpr float least_velocity = 1e-5f;    // [m/s]
// [mm] Surface water below this holds no tracer: what the soil hands over of that size is
// what rounding leaves of nearly equal waters, and its tracer a quotient of two residues.
constexpr double dry_mm = 1e-6;

}  // namespace

// -- kernels --

surfrout::inner_plan surfrout::InnerStepPlan(double substep_s, double courant_s, double min_s,
                                             double max_s) noexcept {
  inner_plan p;
  p.count = std::floor(substep_s / courant_s) + 1;
  p.dt = substep_s / p.count;
  p.dt = p.dt < min_s ? min_s : std::min(max_s, p.dt);
  // Counted, not summed: single-precision bounds would otherwise leave a sliver of the
  // sub-step over, and a tiny shortest step would take another whole dt for it.
  p.steps = std::max(1L, std::lround(substep_s / p.dt));
  return p;
}

long surfrout::NextForcedStep(long step, double count, double substep_s, double max_s) noexcept {
  const double next = step + count / (substep_s / max_s);
  return next < static_cast<double>(std::numeric_limits<long>::max())
             ? static_cast<long>(next)
             : std::numeric_limits<long>::max();
}

// -- sub-step --

void surfaceroutingclass::TimeStep(long, long, long, long) {
  if (flow_control == 0 || mpi_region != 0) return;
  if (seasonal_due) {
    UpdateSeasonalValues(day, month, year);
    seasonal_due = false;
  }
  TakeOver();
  forced_steps.clear();
  if (blocks.BuiltFor() != omp_get_max_threads())
    blocks.Build(nrows, omp_get_max_threads(), [this](int r) {
      return std::max(0, row_extents[r].last - row_extents[r].first + 1);
    });

  const double substep_s = time_step / substeps * s_per_min;
  double courant_count = 0, dt = 0;
  long forced = 0, steps = 1;  // the plan of inner step 0 tells how many
  int i = 0;
  for (; i < steps; ++i) {
    const int step = i;
    const int forced_now =
        static_cast<int>(std::min<long>(forced, std::numeric_limits<int>::max()));
    const bool dt_known = step > 0;
    const double dt_now = dt;
    // One parallel region per inner step: its passes are loops of the same team, so the
    // threads are woken once.
#pragma omp parallel
    {
      ForModelCells([&](int r, int c) {
        double slope = 0, aspect = 0;
        int type = 0;
        SlopeAspectFlowType(r, c, slope, aspect, type);
        Fpe(r, c, type, step, slope, aspect, water_depth[r][c], direct_flow[r][c],
            surface_storage[r][c]);
        DirectionWeights(r, c, type, step, slope, aspect);
        VelocitiesAndFluxes(r, c, step, forced_now);
        if (dt_known) payable[r][c] = static_cast<float>(PayableShare(r, c, dt_now));
      });

      if (step == 0) {
        CourantRowLimits();
#pragma omp single
        {
          const float courant_s = *std::min_element(row_limit.begin(), row_limit.end());
          const surfrout::inner_plan plan =
              surfrout::InnerStepPlan(substep_s, courant_s, min_substep, max_substep);
          courant_count = plan.count;
          dt = plan.dt;
          steps = plan.steps;
        }
        ForModelCells(
            [&](int r, int c) { payable[r][c] = static_cast<float>(PayableShare(r, c, dt)); });
      }

      ForModelCells([&](int r, int c) { CellInOutflow(r, c, dt); });
      ForModelCells([&](int r, int c) { UpdateStorage(r, c); });
    }
    if (step == forced) {
      if (step > 0) forced_steps.push_back(step);
      forced = surfrout::NextForcedStep(step, courant_count, substep_s, max_substep);
    }
  }
  inner_steps = i;
  inner_dt = dt;
  BookSubstep();
}

// The soil's leftover surface water joins what stands on the surface since the last sub-step
// (a taker of the store empties it); "directflow" then collects what reaches the rivers.
// The soil's grids hold mm over a cell's open share, the store mm over the cell.
void surfaceroutingclass::TakeOver() {
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!InModel(r, c)) continue;
      const double open = OpenShare(r, c);
      const double soil = open * direct_flow[r][c];
      const double held = surface_storage[r][c];
      const double water = held + soil;
      for (int k = 1; k <= ntracers; ++k) {
        // The soil hands a non-evaporating tracer over as an amount (concentration times
        // water); routing carries concentrations.
        double conc = 0;
        if (direct_flow[r][c] > dry_mm) {
          conc = conc_qd_grids[k][r][c];
          if (tracer_info[k].evaporating != 1) conc /= direct_flow[r][c];
        }
        if (tracer_info[k].radioactive == 1 && !silting_conc_found) conc *= tracers[k].decay_factor;
        const double mass = held * silting_conc_grids[k][r][c] + soil * conc;
        tracers[k].concstor_grid[r][c] = water > dry_mm ? static_cast<float>(mass / water) : 0.f;
        silting_conc_grids[k][r][c] = 0;
        conc_qd_grids[k][r][c] = 0;
      }
      surface_storage[r][c] = static_cast<float>(water);
      water_depth[r][c] = static_cast<float>(water / mm_per_m);
      direct_flow[r][c] = 0;
    }
}

void surfaceroutingclass::CourantRowLimits() {
  const float delta = cellsize;
#pragma omp single
  row_limit.assign(nrows + 1, no_courant_limit);  // sized once: no allocation after that
  blocks.ForRows([&](int r) {
    float limit = no_courant_limit;
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!InModel(r, c)) continue;
      const float* w = weight_stack[r][c];
      const float* v = velocity_stack[r][c];
      for (int d = 1; d <= 8; ++d)
        if (w[d] > least_share && v[d] > least_velocity) limit = std::min(limit, delta / v[d]);
    }
    row_limit[r] = limit;
  });
}

double surfaceroutingclass::PayableShare(int r, int c, double dt) const {
  const float* f = flux_stack[r][c];
  double out = 0;
  for (int d = 1; d <= 8; ++d)
    if (f[d] > 0) out += f[d];
  out *= dt;  // [m3]
  const double held = static_cast<double>(surface_storage[r][c]) / mm_per_m * cellsize * cellsize;
  return out > held ? held / out : 1.0;
}

void surfaceroutingclass::CellInOutflow(int r, int c, double dt) {
  double in = 0;
  double mass_in[10] = {};
  for (int d = 1; d <= 8; ++d) {
    const int nr = r + surfrout::row_offset[d], nc = c + surfrout::col_offset[d];
    if (!Inside(nr, nc) || !InModel(nr, nc)) continue;
    const int towards_me = d > 4 ? d - 4 : d + 4;
    const double flux = static_cast<double>(flux_stack[nr][nc][towards_me]) * payable[nr][nc];
    in += flux;
    for (int k = 1; k <= ntracers; ++k) mass_in[k] += flux * tracers[k].concstor_grid[nr][nc];
  }
  for (int k = 1; k <= ntracers; ++k)
    tracers[k].concflux_grid[r][c] = static_cast<float>(mass_in[k] * dt * mm_per_m);
  inflow[r][c] = static_cast<float>(in * dt);
  const float* f = flux_stack[r][c];
  double out = 0;
  for (int d = 1; d <= 8; ++d)
    if (f[d] > 0) out += f[d];
  outflow[r][c] = static_cast<float>(dt * payable[r][c] * out);
}

void surfaceroutingclass::UpdateStorage(int r, int c) {
  const double area = static_cast<double>(cellsize) * cellsize;
  const double s0 = surface_storage[r][c];
  const double in = inflow[r][c] * mm_per_m / area;
  double out = outflow[r][c] * mm_per_m / area;
  double mass[10] = {};
  for (int k = 1; k <= ntracers; ++k) {
    const double conc = tracers[k].concstor_grid[r][c];
    mass[k] = conc * s0 + tracers[k].concflux_grid[r][c] / area - conc * out;
  }
  double storage = s0 + in - out;
  if (storage < 0) {  // rounding only: no cell pays more than it holds
    out += storage;
    storage = 0;
  }
  for (int k = 1; k <= ntracers; ++k)
    tracers[k].concstor_grid[r][c] = storage > dry_mm ? static_cast<float>(mass[k] / storage) : 0.f;
  if (IsRiver(r, c)) {
    direct_flow[r][c] = static_cast<float>(direct_flow[r][c] + storage);
    for (int k = 1; k <= ntracers; ++k) {
      conc_qd_grids[k][r][c] =
          static_cast<float>(conc_qd_grids[k][r][c] + tracers[k].concstor_grid[r][c] * storage);
      tracers[k].concstor_grid[r][c] = 0;
    }
    storage = 0;
  } else {
    direct_flow[r][c] = 0;
    for (int k = 1; k <= ntracers; ++k) conc_qd_grids[k][r][c] = 0;
  }
  inflow[r][c] = static_cast<float>(in);
  outflow[r][c] = static_cast<float>(out);
  surface_storage[r][c] = static_cast<float>(storage);
  water_depth[r][c] = static_cast<float>(storage / mm_per_m);
}

int surfaceroutingclass::TravelZone(int r, int c) const {
  if (!flow_times) return 1;
  const float t = flow_times[r][c];
  return t >= 1 ? static_cast<int>(t) : 1;
}

// Water that reached the rivers and the interflow of every cell enter the travel-time zone
// of the cell. The zones in parallel, each zone's cells in row order: the sums are added in
// the order of a serial pass over the rows.
void surfaceroutingclass::BookSubstep() {
  if (!booked_cells.Built())
    booked_cells.Build(
        nrows, nzones, [this](int r) { return row_extents[r].first; },
        [this](int r) { return row_extents[r].last; },
        [this](int r, int c) {
          if (!InModel(r, c)) return -1;
          const int z = ZoneOf(r, c);
          return z < 1 ? -1 : z;
        });
  const double k = substeps;
  booked_cells.ForEachCell([&](int z, int r, int c) {
    const int t = std::min(TravelZone(r, c), static_cast<int>(max_travel_zone[z]));
    const double w = CellWeight(r, c);
    const bool river = IsRiver(r, c);
    // The soil's interflow [mm over the open share] over the cell.
    const double open = OpenShare(r, c);
    const double q = direct_flow[r][c], qi = open * inter_flow[r][c];
    for (int i = 1; i <= ntracers; ++i) {
      silting_conc_grids[i][r][c] = tracers[i].concstor_grid[r][c];
      tracers[i].concstor_grid[r][c] = 0;
      if (river)
        conc_qd_grids[i][r][c] = q > 0 ? static_cast<float>(conc_qd_grids[i][r][c] / q) : 0.f;
    }

    zone_record& d = qd_zones[0][z][t];
    if (river) d.sx += w * q * k;
    d.n += 1;
    d.RelCellSum += w;
    zone_record& f = qi_zones[0][z][t];
    f.sx += w * qi * k;
    f.n += 1;
    f.RelCellSum += w;
    for (int i = 1; i <= ntracers; ++i) {
      // Flow-weighted: the concentration of the water that leaves a zone.
      zone_record& dt = qd_zones[i][z][t];
      if (river) dt.sx += w * q * conc_qd_grids[i][r][c];
      dt.n += q;
      dt.RelCellSum += w * q;
      zone_record& it = qi_zones[i][z][t];
      const double ci = conc_qi_grids[i][r][c];
      it.sx += tracer_info[i].evaporating == 1 ? w * qi * ci : w * open * ci;
      it.n += qi;
      it.RelCellSum += w * qi;
    }
  });
}
