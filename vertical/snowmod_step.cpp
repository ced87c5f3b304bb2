// Snow step: the seasonal factors, the cells in parallel over rows (snow path, glacier
// path, common tail), then serially the statistics in row order, the glacier runoff of
// every subbasin and the output grids.
#include <omp.h>

#include <algorithm>
#include <cmath>

#include "control/landuse.h"
#include "framework/calendar.h"
#include "framework/first_failure.h"
#include "framework/grid_ids.h"
#include "framework/runoff_arrays.h"
#include "framework/tracer_info.h"
#include "vertical/snowmod.h"

// -- seasonal functions --

namespace {
// Day of the year; the seasonal curves follow the true calendar.
float SeasonalDay(long day, long month, long year) {
  return static_cast<float>(calendar::DayOfYear(year, month, day));
}
}  // namespace

float schneemodellklasse::SeasonalMeltFactor(long day, long month, long year) {
  return rmf_mean +
         rmf_amplitude * std::sin((SeasonalDay(day, month, year) + season_shift) * season_factor);
}

float schneemodellklasse::SeasonalAice(long day, long month, long year) {
  return aice_mean +
         aice_amplitude * std::sin((SeasonalDay(day, month, year) + season_shift) * season_factor);
}

float schneemodellklasse::SeasonalAsnow(long day, long month, long year) {
  return asnow_mean +
         asnow_amplitude * std::sin((SeasonalDay(day, month, year) + season_shift) * season_factor);
}

float schneemodellklasse::SaturationVaporPressure(float t_degC) {
  return snowmod::SaturationVaporPressureIce(t_degC);
}

// -- step --

void schneemodellklasse::TimeStep(long hour, long day, long month, long year) {
  teilmodellklasse::TimeStep(hour, day, month, year);
  if (flow_control == 0) return;
  if (mpi_regions == nullptr)
    if (const int i = FindGrid(grid_id::mpi_regions); i > 0) mpi_regions = memory_grids[i].grid;

  rmf = SeasonalMeltFactor(day, month, year);
  asnow = SeasonalAsnow(day, month, year);
  aice = SeasonalAice(day, month, year);
  DaylightFraction();
  step_melt = snowmod::melt_params{std::min(method, 4), T0, C0, C1, C2, CRFR, rmf, steps_per_day};

  BeginStatistics();
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) row_error[r] = ComputeRow(r);
  for (int r = 1; r <= nrows; ++r)
    if (row_error[r] != 0) throw row_error[r];  // the lookup logged its message

  for (glacier_subbasin& g : glacier_subbasins)
    if (g.has_glacier) g.open_weight = g.glacier_weight = 0;
  StatisticsPass();
  EndStatistics();
  if (has_glaciers && mpi_region == 0) {
    GlacierRunoff();
    if (RunEnds()) run_end_writes::Attempt(true, [this] { WriteGlacierRunoff(); });
  }
  if (has_glaciers) qglac_stat.EndStep(year, month, day, hour);
  if (Dynamic()) {
    // Step ends in minutes through the calendar: the stamp's hour plus the shift to the
    // step end, whatever the step length.
    const double end = snowmod::EpochMinutes(year, month, day, static_cast<double>(hour),
                                             static_cast<double>(min_to_int_end));
    const double previous = std::isnan(previous_step_end) ? end - time_step : previous_step_end;
    previous_step_end = end;
    const long y = snowmod::GlacierUpdateYear(previous, end, year, GMBEvalDay, GMBEvalMonth);
    if (y != 0 && y != last_update_year) {  // once a year
      last_update_year = y;
      YearlyFirnShift();
    }
    if (mpi_region == 0 && RunEnds()) {
      run_end_writes::Attempt(true, [this] { WriteGlacierRecords(); });
      run_end_writes::Attempt(true, [this] { WriteGlacierGrids(); });
    }
  }
  WriteOutput();
}

// The date is the one TimeStep stored.
void schneemodellklasse::EndTimeStep(long, long, long, long) {
  if (flow_control == 0) return;
  StorePass();
  for (own_grid* g : {&snow_storage_total, &snowstorage_solid})
    if (g->index > 0) WriteGridOutput(g->index);
}

int schneemodellklasse::ComputeRow(int r) {
  try {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActiveCell(r, c)) continue;
      const float precip = precipitation[r][c], t = temperature[r][c];
      const float f = GlacierFraction(r, c);
      if (f > 0)
        GlacierCell(r, c, precip, t);
      else
        SnowCell(r, c, precip, t);
      CommonTail(r, c, precip, t);
    }
  } catch (int code) {
    return code;  // nothing leaves the parallel loop
  }
  return 0;
}

float schneemodellklasse::PartitionAndMelt(int r, int c, float& p, float t, float w) {
  const float precip = precipitation[r][c];
  const bool ponded_lake =
      lake_flow_control != 0 && lake_codes[r][c] > 0 && ponding[r][c] > 0;  // rain only
  p = ponded_lake ? 0.0f : snowmod::SnowFraction(t, T0R, transzone);
  float& solid = snowstorage_solid.grid[r][c];
  float& liquid = snowstorage_liquid.grid[r][c];
  snow_rate.grid[r][c] += p * precip * w;
  rain_rate.grid[r][c] += (1 - p) * precip * w;
  solid += p * precip * w;
  liquid += (1 - p) * precip * w;

  const snowmod::melt_params& mp = step_melt;
  if (t <= T0) {
    if (mp.method >= 3) snowmod::Refreeze(solid, liquid, mp, t, w);
    return 0;
  }
  if (!(solid > 0)) return 0;
  snowmod::melt_inputs in;
  in.t_degC = t;
  in.precip_mm = precip;
  if (wind_speed != nullptr) in.wind_m_per_s = wind_speed[r][c];
  if (vapor_pressure != nullptr) in.vapour_hPa = vapor_pressure[r][c];
  if (radiation_correction != nullptr) in.radiation_ratio = radiation_correction[r][c];
  return snowmod::PotentialMelt(mp, in) * w;
}

void schneemodellklasse::TracersIn(int r, int c, float precip) {
  const float pack = snowstorage_solid.grid[r][c] + snowstorage_liquid.grid[r][c];
  for (int i = 1; i <= ntracers; ++i) {
    const tracer_info_entry& info = tracer_info[i];
    tracer_record& tr = tracers[i];
    float& stored = tr.concstor_grid[r][c];
    if (info.radioactive == 1) stored = static_cast<float>(stored * tr.decay_factor);
    if (precip > 0) {
      const float in = tr.inflow_conc[r][c];
      stored = info.evaporating == 1 ? static_cast<float>(WeightedMean(stored, in, pack, precip))
                                     : stored + in * precip;
    }
  }
}

void schneemodellklasse::TracersOut(int r, int c, float outflow) {
  const float solid = snowstorage_solid.grid[r][c], liquid = snowstorage_liquid.grid[r][c];
  for (int i = 1; i <= ntracers; ++i) {
    const tracer_info_entry& info = tracer_info[i];
    tracer_record& tr = tracers[i];
    float& stored = tr.concstor_grid[r][c];
    if (info.evaporating == 1) {
      tr.concflux_grid[r][c] = stored;
      continue;
    }
    // A pack that melted away gives all its tracer; rounding takes out no more than is held.
    const float s = liquid + outflow + solid;
    const float share = liquid + solid > 0 ? outflow * stored / s : (outflow > 0 ? stored : 0.0f);
    const float leaving = std::min({static_cast<float>(outflow * info.max_conc), share, stored});
    stored -= leaving;
    tr.concflux_grid[r][c] = outflow > 0 ? leaving / outflow : 0.0f;
  }
}

void schneemodellklasse::SnowCell(int r, int c, float precip, float t) {
  float& solid = snowstorage_solid.grid[r][c];
  float& liquid = snowstorage_liquid.grid[r][c];
  TracersIn(r, c, precip);
  snow_rate.grid[r][c] = rain_rate.grid[r][c] = 0;
  float p = 0;
  float melt = 0;
  if (time_step > snowmod::long_step_min) {
    melt = PartitionAndMelt(r, c, p, temperature_night[r][c], night_fraction);
    melt += PartitionAndMelt(r, c, p, t, day_fraction);
  } else {
    melt = PartitionAndMelt(r, c, p, t, 1);
  }
  float& outflow = snowcover_outflow.grid[r][c];
  outflow = snowmod::MeltAndRelease(solid, liquid, melt, CWH, melt_from_snowcover.grid[r][c]);
  TracersOut(r, c, outflow);
}

void schneemodellklasse::GlacierCell(int r, int c, float precip, float t) {
  float& solid = snowstorage_solid.grid[r][c];
  float& liquid = snowstorage_liquid.grid[r][c];
  // The open share's water carries the pack's tracers as on a cell without glacier; the
  // glacier share's runoff carries none.
  const bool open_share = GlacierFraction(r, c) < 1;
  if (open_share) TracersIn(r, c, precip);
  const float p = snowmod::SnowFraction(t, T0R, transzone);
  snow_rate.grid[r][c] = precip * p;
  rain_rate.grid[r][c] = (1 - p) * precip;
  solid += precip * p;
  liquid += (1 - p) * precip;
  float& firn = melt_from_firn.grid[r][c];
  float& ice = melt_from_ice.grid[r][c];
  firn = ice = 0;

  const float spd = steps_per_day;
  const bool degree_day = glacier_method % 10 == 1;
  const bool dynamic = Dynamic();
  const float g_rad = global_radiation != nullptr ? global_radiation[r][c] : 0.0f;
  // Long steps melt by night and by day at their own temperatures, as the snow path does.
  const bool two_parts = time_step > snowmod::long_step_min;
  const float part_t[2] = {two_parts ? temperature_night[r][c] : t, t};
  const float part_w[2] = {two_parts ? night_fraction : 0.0f, two_parts ? day_fraction : 1.0f};
  auto melt = [&](float ddf, float a) {
    float m = 0;
    for (int i = 0; i < 2; ++i) {
      const float tt = part_t[i];
      if (part_w[i] > 0 && tt > T0)
        m += part_w[i] * (degree_day ? (tt - T0) * ddf / spd : (MF / spd + a * g_rad) * (tt - T0));
    }
    return m;
  };
  // The previous step's pack decides between snow melt and the melt of the bare glacier.
  const bool snow_covered = snow_storage_total.grid[r][c] > 0;
  const float snow_melt = snow_covered ? melt(DDFsnow, asnow) : 0.0f;
  float& outflow = snowcover_outflow.grid[r][c];
  float& snow_melt_out = melt_from_snowcover.grid[r][c];
  outflow = snowmod::MeltAndRelease(solid, liquid, snow_melt, CWH, snow_melt_out);
  if (open_share)
    TracersOut(r, c, outflow);
  else  // a whole glacier's runoff carries none, whatever the cell's last open share gave
    for (int i = 1; i <= ntracers; ++i) tracers[i].concflux_grid[r][c] = 0;

  const float g = glacier_grid[r][c];
  // On firn what leaves the pack of the glacier share soaks into the firn and leaves as
  // firn melt; the open share keeps the outflow per unit of its own area.
  const bool firn_area = (dynamic && firn_WE_total.grid[r][c] > 0) || (!dynamic && g == 2);
  firn_outflow_cells[static_cast<std::size_t>(r) * (ncols + 1) + c] = firn_area;
  const float glacier_outflow = firn_area ? 0.0f : outflow;
  if (firn_area) firn = outflow;
  float m = 0;  // firn melt the layers of a dynamic glacier give
  if (!snow_covered) {
    const float ice_melt = melt(DDFice, aice);
    const float firn_melt = melt(DDFfirn, asnow);
    if (!dynamic) {
      if (g == 1)
        ice = ice_melt;
      else if (g == 2)
        firn += firn_melt;
    } else if (firn_WE_total.grid[r][c] > 0) {
      m = firn_melt;
    } else {
      ice = ice_melt;
    }
  }
  if (!dynamic) return;
  // Firn melt counts once: what the layers hold of m is firn, the rest melts ice.
  const float given = MeltFirnLayers(r, c, m);
  firn += given;
  ice += m - given;
  GlacierMassBalance.grid[r][c] +=
      snow_rate.grid[r][c] + rain_rate.grid[r][c] - glacier_outflow - firn - ice;
}

float schneemodellklasse::MeltFirnLayers(int r, int c, float m) {
  // Every layer melts, the youngest first; the total is the sum of all of them.
  float* layers = FirnStack()[r][c];
  float given = 0;
  for (int k = 1; k <= firn_levels && m > 0; ++k) {
    if (layers[k] == nodata_value) layers[k] = 0;
    const float take = std::min(layers[k], m);
    layers[k] -= take;
    given += take;
    m -= take;
  }
  firn_WE_total.grid[r][c] = layers[0] = snowmod::FirnSum(layers, firn_levels, nodata_value);
  return given;
}

void schneemodellklasse::YearlyFirnShift() {
  float*** stack = FirnStack();
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      const float f = GlacierFraction(r, c);
      if (reference_grid[r][c] == nodata_value || !(f > 0)) continue;
      // The year's remaining pack moves into the youngest firn layer, once: the pack of the
      // whole cell, per unit of glacier area. The oldest layer gathers all older firn.
      float* layers = stack[r][c];
      for (int l = 1; l <= firn_levels; ++l)
        if (layers[l] == nodata_value) layers[l] = 0;
      if (firn_levels >= 2) layers[firn_levels] += layers[firn_levels - 1];
      for (int l = firn_levels - 1; l >= 2; --l) layers[l] = layers[l - 1];
      if (firn_levels >= 2) layers[1] = 0;
      float& solid = snowstorage_solid.grid[r][c];
      float& liquid = snowstorage_liquid.grid[r][c];
      const float pack = solid + liquid, moved = pack / f;
      layers[1] += moved;
      // The balance counted the pack per unit of cell area.
      GlacierMassBalance.grid[r][c] += moved - pack;
      solid = liquid = 0;
      // The firn carries no tracers: what the pack held leaves the books with it.
      for (int i = 1; i <= ntracers; ++i) tracers[i].concstor_grid[r][c] = 0;
      layers[0] = firn_WE_total.grid[r][c] = snowmod::FirnSum(layers, firn_levels, nodata_value);
      snow_storage_total.grid[r][c] = 0;
    }
  const std::size_t cells = static_cast<std::size_t>(nrows + 1) * (ncols + 1);
  const std::size_t levels = static_cast<std::size_t>(firn_levels) + 1;
  shares_before_update.assign(cells, 0.0f);
  firn_before_update.assign(cells * levels, 0.0f);
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      const std::size_t i = static_cast<std::size_t>(r) * (ncols + 1) + c;
      shares_before_update[i] = GlacierFraction(r, c);
      std::copy(stack[r][c], stack[r][c] + levels, firn_before_update.begin() + i * levels);
    }
  UpdateGlaciers();
  KeepFirnOverNewShares();
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (reference_grid[r][c] == nodata_value) continue;
      if (glacier_grid[r][c] > 0)
        OldGlacierMassBalance.grid[r][c] = GlacierMassBalance.grid[r][c];
      else
        OldGlacierMassBalance.grid[r][c] = GlacierMassBalance.grid[r][c] = 0;
    }
  TakeCanopyOntoWholeGlacierCells();
}

void schneemodellklasse::KeepFirnOverNewShares() {
  float*** stack = FirnStack();
  const std::size_t levels = static_cast<std::size_t>(firn_levels) + 1;
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (reference_grid[r][c] == nodata_value) continue;
      const std::size_t i = static_cast<std::size_t>(r) * (ncols + 1) + c;
      const float before = shares_before_update[i], now = GlacierFraction(r, c);
      const float* old_layers = &firn_before_update[i * levels];
      float* layers = stack[r][c];
      if (now > 0) {
        // Firn is mm over the glacier share: the water of the old share spreads over the
        // new one (a cell that joins at share 0 brings none).
        if (before == now) continue;
        for (std::size_t l = 0; l < levels; ++l)
          layers[l] = old_layers[l] == nodata_value ? 0.0f : old_layers[l] * before / now;
      } else if (before > 0) {
        const float kept = old_layers[0] > 0 ? old_layers[0] * before : 0.0f;
        snowstorage_liquid.grid[r][c] += kept;
        snow_storage_total.grid[r][c] += kept;
        for (std::size_t l = 0; l < levels; ++l)
          if (layers[l] != nodata_value) layers[l] = 0;
      } else {
        continue;
      }
      layers[0] = firn_WE_total.grid[r][c] = snowmod::FirnSum(layers, firn_levels, nodata_value);
    }
}

void schneemodellklasse::CommonTail(int r, int c, float precip, float t) {
  const float solid = snowstorage_solid.grid[r][c], liquid = snowstorage_liquid.grid[r][c];
  const float h = solid + liquid;
  const float day_step = 1 / steps_per_day;
  const bool covered = h > snowmod::pack_threshold_mm;
  days_snow.grid[r][c] = covered ? day_step : 0.0f;
  float& age = snow_age.grid[r][c];
  if (t <= T0R + transzone && precip > snowmod::fresh_snow_mm && covered)
    age = 0;
  else
    age += day_step;
  if (covered) {
    albedo[r][c] = snowmod::SnowAlbedo(age, t, ALBsnow_min, ALBsnow_max);
  } else {
    const float code = static_cast<float>(static_cast<int>(landuse_layers[1][r][c]));
    albedo[r][c] = code == nodata_value ? nodata_value
                                        : landuse_entries[static_cast<int>(code)].GetAlbedoForDate(
                                              *diag, day, month, year, 1, elevation[r][c], r, c);
  }
  snow_storage_total.grid[r][c] = h;

  // A cell without a thaw coefficient has no permafrost.
  if (!has_permafrost || ThawCoeffPermaFrost[r][c] == nodata_value) return;
  snowmod::permafrost_cell cell{SnowCoverDaysGrid.grid[r][c], SnowFreeDaysGrid.grid[r][c],
                                PermafrostThawDepth[r][c]};
  snowmod::PermafrostStep(cell, h, ThawCoeffPermaFrost[r][c], day_step, Max_SWE_SnowFree,
                          Min_Snow_Age_Refreeze);
  SnowCoverDaysGrid.grid[r][c] = cell.cover_days;
  SnowFreeDaysGrid.grid[r][c] = cell.free_days;
  PermafrostThawDepth[r][c] = cell.thaw_depth;
  if (root_depth1[r][c] > cell.thaw_depth) root_depth1[r][c] = cell.thaw_depth;
}

// -- statistics and glacier runoff --

void schneemodellklasse::BeginStatistics() {
  // The row sums are made at the first step, once every statistics file is open.
  for (owned_statistic* s :
       {&outflow_stat, &melt_stat, &snowdays_stat, &snowage_stat, &snowfall_stat, &rainfall_stat,
        &albedo_stat, &qfirn_stat, &qice_stat, &qglac_stat, &qsnowonglac_stat, &thawdepth_stat}) {
    s->UseRowSums();
    s->BeginStep();
  }
  for (int i = 1; i <= ntracers; ++i) {
    tracers[i].statistics->UseRowSums();
    tracers[i].statistics->BeginStep();
  }
  for (glacier_inflow_sums& g : glacier_sums) g = glacier_inflow_sums{};
  if (has_glaciers && glacier_rows.Empty()) glacier_rows.Resize(nrows, nzones + 1);
}

// Per row in parallel; every sum goes to its row's part, added in row order at the end.
void schneemodellklasse::StatisticsPass() {
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActiveCell(r, c)) continue;
      const int z = ZoneOf(r, c);
      const float solid = snowstorage_solid.grid[r][c], liquid = snowstorage_liquid.grid[r][c];
      const float outflow = snowcover_outflow.grid[r][c];
      const float f = GlacierFraction(r, c);
      outflow_stat.Add(r, c, z, outflow, 1);
      melt_stat.Add(r, c, z, melt_from_snowcover.grid[r][c], 1);
      snowdays_stat.Add(r, c, z, days_snow.grid[r][c], 1);
      snowage_stat.Add(r, c, z, snow_age.grid[r][c], 1);
      snowfall_stat.Add(r, c, z, snow_rate.grid[r][c], 1);
      rainfall_stat.Add(r, c, z, rain_rate.grid[r][c], 1);
      albedo_stat.Add(r, c, z, albedo[r][c], 1);

      if (has_glaciers) {
        glacier_row_part& part = glacier_rows.At(r, z);
        part.glacier_weight += f;
        part.open_weight += 1 - f;
        // The storages' inflows: the same weighted means the statistics form, kept apart
        // so that a statistics file switched off does not switch the runoff off.
        glacier_inflow_sums& sums = part.inflow;
        const double w = CellWeight(r, c);
        float& firn = melt_from_firn.grid[r][c];
        float& ice = melt_from_ice.grid[r][c];
        if (f > 0) {
          // A pack on firn gave its glacier share to the firn melt.
          const float snow =
              firn_outflow_cells[static_cast<std::size_t>(r) * (ncols + 1) + c] != 0 ? 0 : outflow;
          qfirn_stat.Add(r, c, z, firn, f);
          qice_stat.Add(r, c, z, ice, f);
          qsnowonglac_stat.Add(r, c, z, snow, f);
          sums.firn += w * firn * f;
          sums.ice += w * ice * f;
          sums.snow += w * snow * f;
          sums.weight += w * f;
          firn *= f;  // the grids hold melt per cell area
          ice *= f;
        }
        const float open = f > 0 ? 1 - f : 1.0f;
        qfirn_stat.Add(r, c, z, 0, open);
        qice_stat.Add(r, c, z, 0, open);
        qsnowonglac_stat.Add(r, c, z, 0, open);
        sums.weight += w * open;
      }
      if (has_permafrost && ThawCoeffPermaFrost[r][c] != nodata_value)
        thawdepth_stat.Add(r, c, z, PermafrostThawDepth[r][c], 1);

      // The tracers are those of the open share.
      if (!(f < 1)) continue;
      const double open = 1 - f;
      const double w = CellWeight(r, c) * open;
      const double s = solid + liquid;
      for (int i = 1; i <= ntracers; ++i) {
        zonalstatistic& st = *tracers[i].statistics;
        if (!st.UsesRowSums()) continue;  // off: nothing reads its sums
        zone_sums& rec = st.RowZone(r, z);
        const double conc = tracers[i].concstor_grid[r][c];
        if (tracer_info[i].evaporating == 1) {
          rec.sx += conc * w * s;
          rec.n += s * open;
          rec.RelCellSum += s * w;
        } else {
          rec.sx += w * conc;
          rec.n += open;
          rec.RelCellSum += w;
        }
      }
    }
  }
  glacier_rows.Fold([this](int z, const glacier_row_part& part) {
    glacier_subbasin& gs = glacier_subbasins[z];
    gs.glacier_weight += part.glacier_weight;
    gs.open_weight += part.open_weight;
    glacier_inflow_sums& sums = glacier_sums[z];
    sums.firn += part.inflow.firn;
    sums.ice += part.inflow.ice;
    sums.snow += part.inflow.snow;
    sums.weight += part.inflow.weight;
  });
}

// The stores at the step's end: after the snow evaporation and, in the step of the yearly
// update, after the firn shift over the new glacier shares.
void schneemodellklasse::StorePass() {
  const bool dynamic = Dynamic();
  for (owned_statistic* s : {&storage_stat, &firn_stat, &gmb_stat1, &gmb_stat2}) {
    s->UseRowSums();
    s->BeginStep();
  }
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActiveCell(r, c)) continue;
      const int z = ZoneOf(r, c);
      const float pack = snowstorage_solid.grid[r][c] + snowstorage_liquid.grid[r][c];
      snow_storage_total.grid[r][c] = pack;
      storage_stat.Add(r, c, z, pack, 1);
      if (!dynamic) continue;
      // Firn and balance per unit of glacier area; the open share counts 0.
      const float f = GlacierFraction(r, c);
      if (f > 0) {
        firn_stat.Add(r, c, z, firn_WE_total.grid[r][c], f);
        gmb_stat1.Add(r, c, z, GlacierMassBalance.grid[r][c], f);
        gmb_stat2.Add(r, c, z, GlacierMassBalance.grid[r][c], f);
      }
      const float open = f > 0 ? 1 - f : 1.0f;
      firn_stat.Add(r, c, z, 0, open);
      gmb_stat1.Add(r, c, z, 0, open);
    }
  }
  for (owned_statistic* s : {&storage_stat, &firn_stat, &gmb_stat1, &gmb_stat2})
    s->EndStep(year, month, day, hour);
}

void schneemodellklasse::EndStatistics() {
  for (owned_statistic* s :
       {&outflow_stat, &melt_stat, &snowdays_stat, &snowage_stat, &snowfall_stat, &rainfall_stat,
        &albedo_stat, &qfirn_stat, &qice_stat, &qsnowonglac_stat, &thawdepth_stat})
    s->EndStep(year, month, day, hour);
}

void schneemodellklasse::GlacierRunoff() {
  float* target = nullptr;  // per soil subbasin
  if (Qg != nullptr) target = glacier_inflow != nullptr ? glacier_inflow->data() : (*Qg)[0];
  // A soil subbasin that takes glacier runoff takes this step's alone, summed over the
  // subbasins with cells in it in their order.
  if (target != nullptr)
    for (const qg_share& s : qg_shares) target[s.soil_subbasin] = 0;
  for (int z = 1; z <= nzones; ++z) {
    glacier_subbasin& gs = glacier_subbasins[z];
    if (!gs.has_glacier) continue;
    const double area = gs.open_weight + gs.glacier_weight;
    // Share of the subbasin without glacier; a subbasin all glacier runs with 1, so that
    // its runoff follows the inflow.
    double n = area > 0 ? gs.open_weight / area : 1.0;
    if (n == 0) n = 1;
    // The storages hold mm over the open share: when the yearly update moved it, their
    // water stays what it was.
    if (gs.last_open_share > 0 && gs.last_open_share != n) {
      const double keep = gs.last_open_share / n;
      for (std::vector<float>* q : {&Qice_els, &Qfirn_els, &Qsnow_els})
        (*q)[z] = static_cast<float>((*q)[z] * keep);
    }
    gs.last_open_share = n;
    const glacier_inflow_sums& sums = glacier_sums[z];
    auto mean = [&](double sum) {
      return sums.weight > 0 ? static_cast<float>(sum / sums.weight) : 0.0f;
    };
    qice_in[z] = mean(sums.ice);
    qfirn_in[z] = mean(sums.firn);
    qsnow_in[z] = mean(sums.snow);
    Qice_els[z] = snowmod::LinearStorage(Qice_els[z], qice_in[z] / n, kice_els);
    Qfirn_els[z] = snowmod::LinearStorage(Qfirn_els[z], qfirn_in[z] / n, kfirn_els);
    Qsnow_els[z] = snowmod::LinearStorage(Qsnow_els[z], qsnow_in[z] / n, ksnow_els);
    const float runoff = static_cast<float>((Qice_els[z] + Qfirn_els[z] + Qsnow_els[z]) * n);
    zone_record& rec = qglac_stat.Zone(z);
    rec.n = 1;
    rec.sx = runoff;
    rec.RelCellSum = 1;
    if (target == nullptr) continue;
    for (int k = qg_share_start[z]; k < qg_share_start[z + 1]; ++k) {
      const qg_share& s = qg_shares[static_cast<std::size_t>(k)];
      target[s.soil_subbasin] += static_cast<float>(runoff * s.factor);
    }
  }
}

void schneemodellklasse::WriteOutput() {
  for (own_grid* g : {&snowstorage_liquid, &days_snow, &snow_age, &snow_rate, &rain_rate,
                      &snowcover_outflow, &melt_from_snowcover, &melt_from_firn, &melt_from_ice})
    if (g->index > 0) WriteGridOutput(g->index);
  if (Dynamic()) {
    WriteStackOutput(firn_WE_total.index);
    WriteGridOutput(GlacierMassBalance.index);
    WriteGridOutput(OldGlacierMassBalance.index);
  }
  for (int i = 1; i <= ntracers; ++i) {
    tracers[i].statistics->EndStep(year, month, day, hour);
    WriteGridOutput(tracers[i].concstor_index);
  }
}
