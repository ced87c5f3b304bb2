// Lake options of the soil model: lake cells become saturated columns with the table at
// the surface; method 2 also lowers the terrain by the lake depth.

#include "control/soiltable.h"
#include "framework/grid_ids.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_setup.h"

namespace {

// A warm start compares a cell's stored pond with one of these two limits, and only a pond
// strictly above it has its column set up as a lake again.
constexpr float pond_to_saturate_mm = 1.0f;  // method 1, warm start
constexpr float pond_to_adjust_mm = 0.3f;    // method 2, warm start
constexpr double mm_per_m = 1000;
constexpr char rule[] = "\n\n=======================================\n";

}  // namespace

// Works in two stages: the section is read and checked first, then one pass over the cells changes
// the grids. Without a grid of lake codes the section isn't read at all.
void unsatzonmodellklasse::ReadLakeModel(const std::string& section) {
  const int codes = FindGrid(grid_id::lake_codes);
  if (codes == 0) {
    *diag << "INFO: no LAKE-grid was found in " << name << "\n"
          << "Lake modelling is switched off for " << name << "."
          << "[end-entry]";
    return;
  }

  ReadLakeSection(section, [&] {
    lake_flow_control = ReadInt("flow control parameter for ");
    // Leaves only the lambda; the same test after the call ends the method, before the
    // initialization method, still unread then, is checked.
    if (lake_flow_control == 0) return;
    // Only ponding creates the grids a lake is kept in.
    if (pond_switch != 1) {
      Fatal(std::string(rule) + "!!!! ERROR !!!! \n\nError in initialization method for " +
                section + ".\npond_use must be set in " + name + "\nfor using the " + section +
                "\n\n=======================================\n",
            soil_err::lake_without_pond);
    }
    lake_init_method = ReadInt("initialization method for ");
  });
  if (lake_flow_control == 0) return;
  lake_codes = memory_grids[codes].grid;

  if (lake_init_method != 1 && lake_init_method != 2)
    Fatal(std::string(rule) + "!!!! ERROR !!!! \n\n Error in initialization method for " + section +
              ".\nAllowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n"
              "In either case, theta_soil will be set to saturation,\nif the cell is marked as "
              "lake and POND is > 0. Also, the groudwater level\nwill be set to 0." +
              rule,
          soil_err::lake_method);

  float** irrigation = nullptr;
  if (const int i = FindGrid(grid_id::irrigation_amounts); i > 0) irrigation = memory_grids[i].grid;
  float** dem = memory_grids[2].grid;
  const float threshold = lake_init_method == 1 ? pond_to_saturate_mm : pond_to_adjust_mm;
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      // Written as a negated comparison so that a NaN code is skipped along with the negative
      // ones. Code 0 counts as a lake.
      if (zone_grid[r][c] == nodata_value || !(lake_codes[r][c] >= 0)) continue;
      // A cold start (readgrids 0) adjusts every lake cell whatever its pond. With a stored pond
      // of 0.5 mm, a warm start adjusts the cell under method 2 (limit 0.3) but leaves it as read
      // under method 1 (limit 1).
      const bool adjust =
          readgrids == 0 || (readgrids > 0 && ponding_storage.grid[r][c] > threshold);
      if (adjust) {
        if (lake_init_method == 2) {
          if (drainage_switch == 1) drainage_level.grid[r][c] = -1;
          slope_angle[r][c] = 0;
          if (irrigation) irrigation[r][c] = 0;
        }
        const soil_table_entry& s = soil_entries[static_cast<int>(soil_types[r][c])];
        // Distance 0 and level 1 belong together: both put the water table at the surface, in the
        // top layer, and have to agree with the saturated water contents set below.
        groundwater_distance.grid[r][c] = 0;
        groundwater_level.grid[r][c] = 1;
        for (int l = 1; l < soil_layers; ++l)
          theta.stack[r][c][l] = static_cast<float>(s.theta_sat[l]);
      }
      // Stands outside the adjustment, so a warm start lowers the terrain of every lake cell too,
      // even where the pond is below the limit. The depth is in mm: 2500 lowers the cell by 2.5 m.
      if (lake_init_method == 2)
        dem[r][c] = static_cast<float>(dem[r][c] - max_ponding_storage[r][c] / mm_per_m);
    }
}
