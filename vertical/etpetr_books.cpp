// Snow evaporation and the books of the actual evapotranspiration: the snow cover
// evaporates first against the potentials; at the end of the step the interception and
// snow evaporation complete the cell total that the soil model left in layer 0. The cells
// run in parallel over rows; the statistics keep sums per row and add them in row order.
#include <omp.h>

#include "framework/first_failure.h"
#include "framework/grid_ids.h"
#include "framework/layer_names.h"
#include "vertical/etpetr.h"

// -- constants --
namespace {
constexpr double relative_storage_unlimited = 0.6;  // below this share the withdrawal drops
}  // namespace

// -- step --

void verdunstungsmodellklasse::StoreDate(long hour, long day, long month, long year) {
  this->hour = hour;
  this->day = day;
  this->month = month;
  this->year = year;
}

void verdunstungsmodellklasse::SnowEvaporation(long hour, long day, long month, long year) {
  if (flow_control == 0 || snow_storage_solid == nullptr) return;
  StoreDate(hour, day, month, year);
  WriteProgress("snow_evaporation", hour, day, month, year);
  BindRegions();
  snow_evaporation_stats.file->BeginStep();
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActiveCell(r, c)) continue;
      float evaporated = 0;
      float snow = snow_storage_solid[r][c];
      if (snow > 0) {
        for (int k = 1; k <= layers; ++k) {
          if (LayerPresent(k, r, c))
            evaporated += TakeUpTo(snow, pot_transpiration[k][r][c]);
          else
            real_transpiration[k][r][c] = 0;
        }
        evaporated += TakeUpTo(snow, potential_evaporation[r][c]);
        snow_storage_solid[r][c] = snow;
      }
      snow_evaporation[r][c] = evaporated;
      snow_evaporation_stats.Add(r, c, ZoneOf(r, c), evaporated);
    }
  }
  snow_evaporation_stats.file->EndStep(year, month, day, hour);
  WriteGridOutput(snow_evaporation_index);
  RewriteSnowStorage();
}

// The snow model wrote its solid storage before this step's snow evaporation. A file that
// holds the storage at the end of a step, which a later run may start from, is written again
// with what the evaporation left.
void verdunstungsmodellklasse::RewriteSnowStorage() {
  if (mpi_region != 0) return;
  for (int i = 1; i < registry_size && memory_grids[i].InUse(); ++i) {
    const memory_grid& e = memory_grids[i];
    if (e.grid != snow_storage_solid) continue;
    constexpr int every_step = 1, run_end = 3, day_end = 4;
    const bool due =
        e.grid_mode == every_step || (e.grid_mode == run_end && RunEnds()) ||
        (e.grid_mode == day_end && static_cast<long>(hour + min_to_int_end_hours) == 24);
    if (due)
      run_end_writes::Attempt(RunEnds(),
                              [&] { WriteGrid(e.file_name, e.grid, write_ascii_grids != 0); });
    return;
  }
}

void verdunstungsmodellklasse::BeginRealEvapotranspiration(long hour, long day, long month,
                                                           long year) {
  if (flow_control == 0) return;
  StoreDate(hour, day, month, year);
  if (!omp_in_parallel()) WriteProgress("real evapotranspir.", hour, day, month, year);
  // The interception model may register its grid later than this model is built.
  if (interception_found == 0) {
    if (const int i = FindGrid(LayerIdentifier(grid_id::interception_evaporation, 0)); i > 0) {
      interception_evaporation = memory_grids[i].grid;
      interception_found = 1;
    }
  }
  // Without the snow model nobody keeps a glacier share: the whole cell is open.
  if (!glacier_share_looked_up && snow_storage_solid != nullptr) {
    glacier_share_grid = FindGlacierShare(glacier_share_static);
    glacier_share_looked_up = true;
  }
  for (statistic& s : etr_stats) s.file->BeginStep();
  evaporation_real_stats.file->BeginStep();
}

void verdunstungsmodellklasse::EndRealEvapotranspiration(long hour, long day, long month,
                                                         long year) {
  if (flow_control == 0) return;
  StoreDate(hour, day, month, year);
  BindRegions();
  CloseActualBooks();
  ReturnLentGrids();
}

void verdunstungsmodellklasse::CloseActualBooks() {
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActiveCell(r, c)) continue;
      const int zone = ZoneOf(r, c);
      // The soil and the interception gave mm over the open share of a partly glacierized
      // cell, the snow cover mm over the whole cell: the books count mm over the cell.
      const float open = OpenShare(r, c);
      for (int k = 1; k <= layers; ++k)
        etr_stats[k].Add(r, c, zone,
                         LayerPresent(k, r, c) ? open * real_transpiration[k][r][c] : 0.0);
      float& total = real_transpiration[0][r][c];
      const float canopy = interception_found == 1 ? interception_evaporation[r][c] : 0.0f;
      if (open < 1)
        total = open * (total + canopy) + snow_evaporation[r][c];
      else if (interception_found == 1)
        total += canopy + snow_evaporation[r][c];
      else
        total += snow_evaporation[r][c];
      etr_stats[0].Add(r, c, zone, total);
      evaporation_real_stats.Add(r, c, zone, open * real_evaporation[r][c]);
    }
  }
  for (int k = 0; k <= layers; ++k) {
    etr_stats[k].file->EndStep(year, month, day, hour);
    WriteGridOutput(etr_index[k]);
  }
  evaporation_real_stats.file->EndStep(year, month, day, hour);
  WriteGridOutput(evaporation_real_index);
}

void verdunstungsmodellklasse::SimpleRealEvapotranspiration(long hour, long day, long month,
                                                            long year) {
  if (flow_control == 0 || soil_storage == nullptr || soil_moisture == nullptr) return;
  StoreDate(hour, day, month, year);
  BindRegions();
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActiveCell(r, c)) continue;
      // A lake cell evaporates its ponding water; elsewhere the soil dries, more slowly
      // once its storage falls below 60 % of the available soil moisture.
      const bool lake = IsLakeCell(r, c);
      float& store = lake ? ponding[r][c] : soil_storage[r][c];
      float factor = 1;
      if (!lake && soil_moisture[r][c] > 0) {
        const double s = store / soil_moisture[r][c];
        if (s < relative_storage_unlimited)
          factor = static_cast<float>(s / relative_storage_unlimited);
      }
      float total = 0;
      for (int k = 1; k <= layers; ++k) {
        float demand = LayerPresent(k, r, c) ? pot_transpiration[k][r][c] * factor : 0;
        real_transpiration[k][r][c] = TakeUpTo(store, demand);
        total += real_transpiration[k][r][c];
      }
      float demand = potential_evaporation[r][c] * factor;
      real_evaporation[r][c] = TakeUpTo(store, demand);
      real_transpiration[0][r][c] = total + real_evaporation[r][c];
    }
  }
  CloseActualBooks();
}
