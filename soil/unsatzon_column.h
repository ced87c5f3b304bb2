// Types of the soil column kernels (the static operations in the "column kernels"
// section of unsatzonmodellklasse): what the kernels know of one cell's column for one
// part of a sub-step, and the per-thread arrays they work in.
//
// A column has layers 1..L (L = soil_table_entry::layer_count); index 0 is the surface.
// Units: fluxes [m/s] positive upward, q[k] through the lower boundary of layer k;
// water contents [-]; depths, thicknesses, heads and elevations [m]; z[k] is the
// elevation of the lower boundary of layer k and z[0] the surface.
//
// Per part the sub-step driver calls, on one workspace per thread and without
// allocating:
//   load theta, h, z of the cell; ClearPart();
//   MacroporeInfiltration; UptakeAndEvaporation (it calls RootWaterUptake);
//   set rooted_layers; StartIteration();
//   i = 0; do { ComputeHeads(i); ComputeFluxes (it calls RiverExchange);
//               LimitBalance(10); ++i; change = UpdateWaterContent(i); }
//   while (change > threshold(i) && i < 100);
//   GroundwaterRecharge after the water table is placed.
// The iteration then satisfies, to round-off,
//   sum_k (theta[k] - theta0[k]) * dz[k] = (-q[0] - sum l - sum r + sum s) * dt.
#pragma once

#include <vector>

struct soil_table_entry;

// Suction at which a layer holds its field capacity [m].
inline constexpr double field_capacity_suction_m = 3.45;
// Share of theta_sat above which a layer counts as saturated [-].
inline constexpr double saturated_share = 0.9995;

// One soil type as the kernels read it: the table entry with what depends only on the
// soil type, tabulated once per run so no kernel computes it per cell.
struct column_soil {
  const soil_table_entry* entry = nullptr;
  std::vector<double> field_capacity;  // [-] per layer 0..L (0 repeats 1)
  int macro_layers = 0;                // layers whose centre lies above MacroDepth
  std::vector<double> macro_capacity;  // [m/s] per layer 1..macro_layers
};

// Entries 1..count of a soil table (index 0 stays empty), for the lifetime of the run.
std::vector<column_soil> TabulateColumnSoils(const soil_table_entry* table, int count);

// The river a cell exchanges water with (groundwater model on).
struct river_cell {
  double depth = 0;      // [m] of the river bed below the surface; 0: no river
  double width = 0;      // [m]
  double kolmation = 0;  // leakage coefficient of the bed [1/s]
  int link = 0;          // subbasin code of the river; 0: the cell takes no river water
  int lake_flow_control = 0;
  bool lake_cell = false;  // the cell has a "lake_codes" value
  double pond_mm = 0;      // ponding of the cell [mm]
  double flow_m3s = 0;     // river flow [m3/s]
  double speed = 0;        // flow velocity [m/s]
  // River flow left for this cell as a mean rate over the model step [m3/s]: the flow
  // minus what the river's cells took before. A part's infiltration counts with
  // part_share, so any number of parts and sub-steps takes at most the flow.
  double capacity_m3s = 0;
  double part_share = 1;  // part length / model step length [-]
};

// What stays fixed for one cell during one part.
struct column_parameters {
  const column_soil* soil = nullptr;
  int layers = 0;          // L
  double dt = 0;           // part length [s]
  int gw_layer = 1;        // G: the layer holding the water table, 1..L
  double gw_distance = 0;  // water table minus surface elevation [m], <= 0
  int rooted_layers = 1;   // largest rooted-layer count of the part

  int clay_layer = 0;         // 0: none
  double ksat_clay = 0;       // [m/s]
  bool permafrost = false;    // a thaw depth is given for the cell
  double thaw_depth = 0;      // [m]; layers ending deeper conduct almost nothing
  double flussdichte = 0;     // channel network density of the subbasin [1/m]
  double tan_beta = 0;        // slope of the cell ("tangens_beta") [-]
  int drain_layer = 0;        // layer of the tile drains; 0: none
  double drain_distance = 0;  // [m]
  double cell_size = 0;       // [m]

  bool gw_model = false;  // the groundwater model is on
  int surface_water_interaction = 0;
  river_cell river;
};

// One vegetation layer at the cell for one part.
struct vegetation_part {
  bool present = false;       // the cell has a land use in this layer
  double root_dist = 0;       // RootDist [-] of the day
  double h_redu_dry = 0;      // HReduDry [m]: suction where dry stress begins
  double t_redu_wet = 1;      // TReduWet [-]: share of theta_sat where wet stress begins
  double limit_redu_wet = 1;  // LimitReduWet [-]: factor at saturation
  double root_depth = 0;      // [m]
  double cover = 0;           // vegetation coverage [-]
  double potential_mm = 0;    // potential transpiration left for the part [mm]
  double actual_mm = 0;       // actual transpiration of the part [mm] (pond and uptake)
};

// What UptakeAndEvaporation leaves for the driver.
struct uptake_result {
  int rooted_layers = 1;              // largest over the vegetation layers
  double root_depth = 0;              // [m], largest over the vegetation layers
  double soil_evaporation_mm = 0;     // of the part
  double evapotranspiration_mm = 0;   // transpiration of the layers present + soil evaporation
  bool layer1_went_negative = false;  // evaporation left layer 1 below 0 (the driver warns)
  double layer1_theta = 0;            // that water content, before it was set to 0
};

// Water-table movement of a part, for GroundwaterRecharge.
struct recharge_input {
  int old_layer = 1, new_layer = 1;     // Go, Gn
  double old_table = 0, new_table = 0;  // Wo, Wn: water-table elevations [m]
  double baseflow = 0;                  // [m/s], negative: water from below
  bool external_table = false;          // an external groundwater table was applied
};

// What ScaleColumnWater did, so that the water content of the unsaturated part of the
// table's layer can follow the same change.
struct column_rescale {
  double filled = 0;    // [-] share of their pore space the layers filled (more water)
  double kept = 1;      // [-] share of their water the unsaturated layers kept (less water)
  double excess_m = 0;  // [m] what the column's pores could not hold
};

// Per-thread arrays of one column, layers 0..L, and vegetation layers 0..n.
// Allocated once per thread and run; the kernels only index into it.
class column_workspace {
 public:
  column_workspace(int layers, int vegetation_layers);
  column_workspace(const column_workspace&) = delete;
  column_workspace& operator=(const column_workspace&) = delete;
  column_workspace(column_workspace&&) = default;
  column_workspace& operator=(column_workspace&&) = default;

  int layers() const { return layers_; }
  int vegetation_layers() const { return static_cast<int>(vegetation.size()) - 1; }

  // Layer boundaries below a surface elevation [m] from the soil's thicknesses, so the
  // geometry agrees with the thicknesses the kernels use.
  void SetSurface(double surface_m, const soil_table_entry& soil) noexcept;
  // Clears every per-part array and sum; theta, h and z are the caller's.
  void ClearPart() noexcept;
  // The iteration starts from theta as it is now (after macropores and uptake).
  void StartIteration() noexcept;

  double* theta0 = nullptr;          // water content at the start of the iteration
  double* theta_i = nullptr;         // current iterate
  double* theta = nullptr;           // water content of the column
  double* theta_p = nullptr;         // prospective water content of the balance limits
  double* h = nullptr;               // hydraulic head of the layer centre
  double* z = nullptr;               // elevation of the lower boundary; z[0] surface
  double* q = nullptr;               // flux through the lower boundary, q[0] through the surface
  double* lateral = nullptr;         // interflow plus drainage, out of the layer
  double* river_in = nullptr;        // river water into the layer
  double* river_out = nullptr;       // groundwater out of the layer into the river
  double* gw_inflow = nullptr;       // water from below; [0] what no layer could hold
  double* baseflow_drawn = nullptr;  // baseflow given by the layer
  double* uptake = nullptr;          // transpiration uptake of the current vegetation layer
  double* evaporation = nullptr;     // soil evaporation; only layer 1 evaporates
  double* uptake_total = nullptr;    // uptake summed over the vegetation layers; [0] evaporation
  double* root_weight = nullptr;     // [-]
  double* demand = nullptr;          // uptake demand of the roots below the water table [m/s]
  double* psi0 = nullptr;            // suction at theta0, kept for the part [m]
  double* macro = nullptr;           // water the macropores put into the layer in the part [mm]

  std::vector<vegetation_part> vegetation;  // 1..n

  // Sums of the part [m/s per cell area].
  double drainage = 0;            // tile drainage
  double river_infiltration = 0;  // sum of river_in
  double river_exfiltration = 0;  // sum of river_out
  int balance_depth = 0;          // deepest layer the balance limits touched
  int psi0_depth = 0;             // deepest layer with psi0 of this part

 private:
  int layers_ = 0;
  std::vector<double> block_;
};
