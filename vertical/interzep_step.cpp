// Interception step: the cells run in parallel over rows (each cell touches only its own
// values), then the statistics, also in parallel into sums per row that the files add in
// row order, so the rows of the files do not depend on the number of threads.
#include <algorithm>

#include "framework/grid_ids.h"
#include "framework/tracer_info.h"
#include "vertical/interzep.h"

using interzep::evaporation_rule;

// -- step --

void interzeptionsmodellklasse::TimeStep(long hour, long day, long month, long year) {
  if (flow_control == 0) return;
  teilmodellklasse::TimeStep(hour, day, month, year);
  if (mpi_regions == nullptr) {
    if (const int i = FindGrid(grid_id::mpi_regions); i > 0) mpi_regions = memory_grids[i].grid;
  }
  // The row sums are made at the first step, once every statistics file is open.
  for (int k = 0; k <= nlayers; ++k)
    for (owned_statistic* s : {&evaporation_stats[k], &storage_stats[k], &throughfall_stats[k]}) {
      s->UseRowSums();
      s->BeginStep();
    }
  for (int i = 1; i <= ntracers; ++i) {
    tracers[i].statistics->UseRowSums();
    tracers[i].statistics->BeginStep();
  }

  const evaporation_rule rule = interzep::RuleOfMethod(method);
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) StepRow(r, rule);
  AddStatistics();

  for (int k = 0; k <= nlayers; ++k) {
    evaporation_stats[k].EndStep(year, month, day, hour);
    storage_stats[k].EndStep(year, month, day, hour);
    throughfall_stats[k].EndStep(year, month, day, hour);
    WriteGridOutput(throughfall_index[k]);
    WriteGridOutput(evaporation_index[k]);
    WriteGridOutput(storage_index[k]);
  }
  for (int i = 1; i <= ntracers; ++i) {
    tracers[i].statistics->EndStep(year, month, day, hour);
    WriteGridOutput(tracers[i].concstor_index);
  }
}

void interzeptionsmodellklasse::StepRow(int r, evaporation_rule rule) {
  for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
    if (!IsActiveCell(r, c)) {
      for (int k = 0; k <= nlayers; ++k) evaporation[k][r][c] = throughfall[k][r][c] = nodata_value;
      continue;
    }
    float open_before = 1;  // the share the canopy water was over, for a cell turning glacier
    if (!last_open_share.empty()) {
      float& last = last_open_share[static_cast<std::size_t>(r) * (ncols + 1) + c];
      const float open = OpenShare(r, c);
      if (last > 0 && open == 0) open_before = last;
      // A deposit a whole glacier kept over the cell is an amount over the open share again.
      if (last == 0 && open > 0)
        for (int i = 1; i <= ntracers; ++i)
          if (!tracer_rules[i].evaporating) tracers[i].concstor_grid[r][c] /= open;
      if (last > 0 && open > 0 && open != last) {
        const float keep = last / open;
        for (int k = 1; k <= nlayers; ++k) storage[k][r][c] *= keep;
        // A non-evaporating tracer is an amount over the open share, as the water is; an
        // evaporating one a concentration, which the move leaves as it is.
        for (int i = 1; i <= ntracers; ++i)
          if (!tracer_rules[i].evaporating) tracers[i].concstor_grid[r][c] *= keep;
      }
      last = open;
    }
    if (GlacierShare(r, c) == 1)
      FullyGlaciatedCell(r, c, open_before);
    else if (nlayers == 1)
      OneLayerCell(r, c, rule);
    else
      SeveralLayersCell(r, c, rule);
  }
}

bool interzeptionsmodellklasse::HasVegetation(int k, int r, int c) const {
  // Nodata (of any sign) or a value beyond the table: no vegetation in the layer.
  const float u = landuse[k][r][c];
  return u >= 1 && u < static_cast<float>(capacity_per_lai.size());
}

float interzeptionsmodellklasse::Capacity(int k, int r, int c) const {
  return interzep::CanopyCapacity(capacity_per_lai[static_cast<int>(landuse[k][r][c])],
                                  leaf_area_index[k][r][c], SIdicke);
}

void interzeptionsmodellklasse::FullyGlaciatedCell(int r, int c, float open_before) {
  // The snow model's yearly update moves the canopy of a cell it makes all glacier onto the
  // pack, its tracers with it; canopy water found here otherwise passes on with the incoming
  // water, as much over the cell as it was over the open share, and so do its tracers.
  float released = 0;
  for (int k = 1; k <= nlayers; ++k) released += storage[k][r][c];
  released *= open_before;
  const float in = input_water[r][c];
  for (int k = 0; k <= nlayers; ++k) storage[k][r][c] = evaporation[k][r][c] = 0;
  throughfall[0][r][c] = in + released;
  for (int i = 1; i <= ntracers; ++i) {
    tracer_record& t = tracers[i];
    float& held = t.concstor_grid[r][c];
    float& out = t.concflux_grid[r][c];
    const float ci = t.inflow_conc[r][c];
    if (tracer_rules[i].evaporating) {
      out = released > 0 ? static_cast<float>(WeightedMean(ci, held, in, released)) : ci;
      held = 0;
    } else if (in + released > 0) {
      // The water passing carries the amount at most at the maximum concentration; the
      // rest stays, over the whole cell now, for later water. A store of 0 adds none.
      const double water = static_cast<double>(in) + released;
      const double amount = static_cast<double>(held) * open_before;
      const double moved = std::min(amount, water * tracer_rules[i].max_conc);
      out = static_cast<float>((static_cast<double>(ci) * in + moved) / water);
      held = static_cast<float>(amount - moved);
    } else {
      // An amount no water carries stays, over the whole cell now.
      out = ci;
      held *= open_before;
    }
  }
}

void interzeptionsmodellklasse::PassTracers(int r, int c) {
  // No canopy holds the tracers here: the throughfall carries what came in.
  for (int i = 1; i <= ntracers; ++i) tracers[i].concflux_grid[r][c] = tracers[i].inflow_conc[r][c];
}

void interzeptionsmodellklasse::OneLayerCell(int r, int c, evaporation_rule rule) {
  const float water = input_water[r][c];
  if (!HasVegetation(1, r, c)) {  // the water passes
    for (int k = 0; k <= 1; ++k) {
      evaporation[k][r][c] = storage[k][r][c] = 0;
      throughfall[k][r][c] = water;
    }
    PassTracers(r, c);
    return;
  }
  const float before = storage[1][r][c];
  float& pot = pot_transpiration[1][r][c];
  const interzep::canopy_layer l =
      interzep::CanopyLayer(rule, before, water, vegetation_coverage[1][r][c], Capacity(1, r, c),
                            pot, potential_interception_evap[1][r][c]);
  for (int i = 1; i <= ntracers; ++i) {
    tracer_record& t = tracers[i];
    interzep::CarryTracer(tracer_rules[i], l.fill, before, t.inflow_conc[r][c],
                          t.concstor_grid[r][c], t.concflux_grid[r][c]);
  }
  pot -= l.reduction;
  evaporation[0][r][c] = evaporation[1][r][c] = l.evaporation;
  storage[0][r][c] = storage[1][r][c] = l.storage;
  throughfall[0][r][c] = throughfall[1][r][c] = l.fill.throughfall;
  pot_transpiration[0][r][c] = pot;
}

void interzeptionsmodellklasse::SeveralLayersCell(int r, int c, evaporation_rule rule) {
  float evaporated = 0, stored = 0;
  float water = input_water[r][c];
  for (int k = 1; k <= nlayers; ++k) {
    if (!HasVegetation(k, r, c)) {  // an absent layer passes the water on
      evaporation[k][r][c] = storage[k][r][c] = 0;
      throughfall[k][r][c] = water;
      continue;
    }
    float& pot = pot_transpiration[k][r][c];
    const interzep::canopy_layer l =
        interzep::CanopyLayer(rule, storage[k][r][c], water, vegetation_coverage[k][r][c],
                              Capacity(k, r, c), pot, potential_interception_evap[k][r][c]);
    pot -= l.reduction;
    pot_transpiration[0][r][c] -= l.reduction;
    evaporation[k][r][c] = l.evaporation;
    storage[k][r][c] = l.storage;
    throughfall[k][r][c] = water = l.fill.throughfall;
    evaporated += l.evaporation;
    stored += l.storage;
  }
  evaporation[0][r][c] = evaporated;
  storage[0][r][c] = stored;
  throughfall[0][r][c] = water;
  PassTracers(r, c);
}

void interzeptionsmodellklasse::AddStatistics() {
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActiveCell(r, c)) continue;
      const int zone = ZoneOf(r, c);
      const float e = GlacierShare(r, c);
      const bool full = e == 1;
      // A fully glaciated cell counts whole, and in the cell totals only.
      const double w = full ? 1.0 : 1.0 - e;
      for (int k = 0; k <= (full ? 0 : nlayers); ++k) {
        evaporation_stats[k].Add(r, c, zone, evaporation[k][r][c], w);
        storage_stats[k].Add(r, c, zone, storage[k][r][c], w);
        throughfall_stats[k].Add(r, c, zone, throughfall[k][r][c], w);
        // The glacier share of a partly glacierized cell holds no canopy water: storage and
        // evaporation are means over the cells, as the water books count them.
        if (e > 0 && !full) {
          evaporation_stats[k].Add(r, c, zone, 0.0, e);
          storage_stats[k].Add(r, c, zone, 0.0, e);
        }
      }
      // Tracers move in one-layer runs through vegetation only; a glaciated cell adds its
      // empty storage.
      if (!full && (nlayers > 1 || !HasVegetation(1, r, c))) continue;
      for (int i = 1; i <= ntracers; ++i) {
        const double weight = tracer_rules[i].evaporating ? storage[0][r][c] : 1.0;
        tracers[i].statistics->Add(r, c, zone, tracers[i].concstor_grid[r][c], weight);
      }
    }
  }
}
