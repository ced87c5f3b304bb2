// The soil columns under moving glacier edges. A column's water, its pond and its tracers
// are per unit of the cell's open share, 1 - glacier share. When the yearly glacier update
// moves a share, the water per unit of the new share is rescaled so that the cell keeps
// what it held: a shrinking open share crowds the water into its pores, a growing one
// spreads it thinner, and a cell coming out from under a whole glacier starts with an
// empty column, for the books held no water for it. What a column cannot keep (all of it
// when the glacier covers the cell, what exceeds its pores otherwise) leaves as the
// subbasin's direct runoff of the sub-step, or onto the surface store when surface routing
// moves the water on the ground.
#include <algorithm>
#include <string>

#include "control/soiltable.h"
#include "soil/unsatzon.h"

namespace {

constexpr double mm_per_m = 1000.0;  // exact

}  // namespace

// The shares in force at set-up, after the snow model read back those a continued run's
// first half left: the columns' water is over them, so that an update in the first step
// moves it as the continuous run does.
void unsatzonmodellklasse::TakeSetUpShares() {
  glacier_fraction = FindGlacierShare(glacier_fraction_static);
  last_open_share.clear();
  if (glacier_fraction != nullptr) RecordOpenShares();
}

void unsatzonmodellklasse::RecordOpenShares() {
  last_open_share.assign(CellSlot(nrows, ncols) + 1, 0.f);
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) last_open_share[CellSlot(r, c)] = ComputedShare(r, c);
}

void unsatzonmodellklasse::PrepareGlacierEdges() {
  released_water.clear();
  released_mass.clear();
  if (glacier_fraction == nullptr) {
    last_open_share.clear();
    return;
  }
  const std::size_t cells = CellSlot(nrows, ncols) + 1;
  // A share grid that came after the set-up: the shares of the first step.
  if (last_open_share.size() != cells) RecordOpenShares();
  release_onto_store = surface_routing_active && surface_store != nullptr;
  if (!release_onto_store) {
    released_water.assign(cells, 0.f);
    released_mass.assign(cells * static_cast<std::size_t>(ntracers), 0.0);
  }
}

void unsatzonmodellklasse::KeepWaterOverNewShare(int r, int c, substep_workspace& ws) {
  float& last = last_open_share[CellSlot(r, c)];
  const float open = ComputedShare(r, c);
  if (open == last) return;
  const double before = last, now = open;
  last = open;

  const int L = soil_layers;
  const soil_table_entry& s = *column_soils[static_cast<int>(soil_types[r][c])].entry;
  column_workspace& w = ws.column;
  float* th = theta.stack[r][c];
  float* pond = ponding_storage.grid ? &ponding_storage.grid[r][c] : nullptr;
  const double pond_mm = pond ? *pond : 0.0;
  double* mass = ws.edge_mass.data();
  for (int k = 0; k <= L; ++k) w.theta0[k] = w.theta[k] = th[k];
  w.SetSurface(geodetic_heads.stack[r][c][0], s);

  if (!(now > 0)) {
    // The glacier covers the cell: its column's water leaves the books, the column keeps
    // its state beneath the ice (so does the water table the aquifer below follows).
    double water = pond_mm;
    for (int k = 1; k <= L; ++k) water += w.theta[k] * s.thickness[k] * mm_per_m;
    ColumnTracerMass(r, c, s, pond_mm, mass);
    for (int i = 0; i < ntracers; ++i) mass[i] *= before;
    ReleaseWater(r, c, before * water, mass);
    if (pond) *pond = 0;
    for (int i = 1; i <= ntracers; ++i) tracer_state[i].stack[r][c][0] = 0;
    return;
  }

  const double factor = before / now;
  column_rescale change;
  if (before > 0) {
    change = ScaleColumnWater(s, L, factor, w.theta);
  } else {
    std::fill(w.theta + 1, w.theta + L + 1, 0.0);
    change.kept = 0;
  }
  const double excess_mm = change.excess_m * mm_per_m;
  KeepTracersOverNewShare(r, c, s, before > 0 ? factor : 0, w, excess_mm, mass);
  for (int k = 1; k <= L; ++k) th[k] = static_cast<float>(w.theta[k]);
  if (pond) *pond = static_cast<float>(pond_mm * (before > 0 ? factor : 0));

  // The table stays in its layer unless the change filled or emptied the layers above.
  const int old_level = std::clamp(static_cast<int>(groundwater_level.grid[r][c]), 1, L);
  int level = 1;
  for (int k = L; k >= 1; --k)
    if (w.theta[k] <= saturated_share * s.theta_sat[k]) {
      level = k;
      break;
    }
  double unsaturated = Theta_in_GWLEVEL.grid[r][c];
  if (level == old_level)
    unsaturated =
        change.filled > 0
            ? unsaturated + std::max(0.0, s.theta_sat[level] - unsaturated) * change.filled
            : unsaturated * change.kept;
  else if (level < old_level)
    unsaturated = w.theta0[level];  // the water below came in under it
  else
    unsaturated = 0;  // the layers above gave all their water
  unsaturated = std::min(unsaturated, w.theta[level]);
  groundwater_level.grid[r][c] = static_cast<float>(level);
  Theta_in_GWLEVEL.grid[r][c] = static_cast<float>(unsaturated);
  groundwater_distance.grid[r][c] =
      static_cast<float>(WaterTable(level, w.theta, unsaturated, s, w.z) - w.z[0]);

  if (excess_mm > 0) {
    for (int i = 0; i < ntracers; ++i) mass[i] *= now;
    ReleaseWater(r, c, excess_mm * now, mass);
  }
}

void unsatzonmodellklasse::ColumnTracerMass(int r, int c, const soil_table_entry& s, double pond_mm,
                                            double* mass) const {
  for (int i = 1; i <= ntracers; ++i) {
    const soil_tracer& st = tracer_state[i];
    const float* v = st.stack[r][c];
    double sum = st.evaporating ? v[0] * pond_mm : v[0];
    for (int k = 1; k <= soil_layers; ++k)
      sum += st.evaporating ? v[k] * theta.stack[r][c][k] * s.thickness[k] * mm_per_m : v[k];
    mass[i - 1] = sum;
  }
}

// Relative to spreading every layer's water and tracer alike over the new share (factor
// times both), a layer left with less water gives the difference at its own concentration,
// and the layers left with more, and the excess, take that pooled water at its mean
// concentration: the column's tracer mass over the cell stays what it was. The surface
// water spreads whole. A layer that evaporation dried holds a non-evaporating tracer
// without water: the amount spreads as well and meets the water the layer takes. A layer
// left without water holds no evaporating tracer, so that no flux hands a concentration
// on from it.
void unsatzonmodellklasse::KeepTracersOverNewShare(int r, int c, const soil_table_entry& s,
                                                   double factor, const column_workspace& w,
                                                   double excess_mm, double* mass) {
  const int L = soil_layers;
  const auto water = [&](const double* theta, int k) {
    return theta[k] * s.thickness[k] * mm_per_m;
  };
  for (int i = 1; i <= ntracers; ++i) {
    const soil_tracer& st = tracer_state[i];
    float* v = st.stack[r][c];
    // Per layer: the amount before, and the water before, spread and after [mm].
    const auto amount = [&](int k) {
      return st.evaporating ? v[k] * water(w.theta0, k) : static_cast<double>(v[k]);
    };
    double pooled = 0, pooled_water = 0;
    for (int k = 1; k <= L; ++k) {
      const double before = water(w.theta0, k), spread = factor * before;
      const double after = water(w.theta, k);
      if (after > spread || !(before > 0)) continue;
      pooled += amount(k) / before * (spread - after);
      pooled_water += spread - after;
    }
    const double pool = pooled_water > 0 ? pooled / pooled_water : 0.0;
    mass[i - 1] = excess_mm * pool;
    for (int k = 1; k <= L; ++k) {
      const double before = water(w.theta0, k), spread = factor * before;
      const double after = water(w.theta, k);
      const double kept = after > spread || !(before > 0)
                              ? factor * amount(k) + std::max(0.0, after - spread) * pool
                              : amount(k) / before * after;
      if (!st.evaporating)
        v[k] = static_cast<float>(kept);
      else
        v[k] = static_cast<float>(after > 0 ? kept / after : 0.0);
    }
    if (!st.evaporating)
      v[0] = static_cast<float>(v[0] * factor);
    else if (factor == 0)
      v[0] = 0;
  }
}

void unsatzonmodellklasse::ReleaseWater(int r, int c, double water, const double* mass) {
  if (!(water > 0)) return;
  if (release_onto_store) {
    float& store = surface_store[r][c];
    for (int i = 1; i <= ntracers; ++i)
      if (float** conc = tracer_state[i].store_conc)
        conc[r][c] = static_cast<float>((store * conc[r][c] + mass[i - 1]) / (store + water));
    store = static_cast<float>(store + water);
    return;
  }
  const std::size_t slot = CellSlot(r, c);
  released_water[slot] = static_cast<float>(released_water[slot] + water);
  for (int i = 1; i <= ntracers; ++i) released_mass[slot * ntracers + i - 1] += mass[i - 1];
}
