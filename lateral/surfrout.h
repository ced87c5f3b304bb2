// Overland flow: the water the soil leaves on the surface of a cell in a sub-step flows
// over the terrain, in inner steps short enough for the fastest cell, to the river cells.
// What reaches the rivers of a subbasin waits in the subbasin's travel-time zones and
// passes a linear storage; with the soil's interflow and baseflow it becomes the subbasin
// runoff Qg that discharge routing reads in place of the soil model's.
//
// Methods (flow paths, first line of the section):
//   1 multiple directions, slope of the ground;  2 single direction, ground;
//   3 multiple directions, slope of the water surface;  4 single direction, water surface.
// Reads:  "[elevation_model]" [m], "landuse<k>" (land-use table index per vegetation
//         layer), "SurfStorSiltingUp" [mm] (water standing on the surface), "directflow"
//         and "interflow" [mm/sub-step] of the soil model, "river_depth" and "river_width"
//         [m] (both above 0: a river cell), "flow_times" [model steps] when registered,
//         "CriticalShearStress" [N/m2] and "Plancurvature" [1/m] when registered;
//         "GlacierizedCells" or "ice_firn": the soil's water enters and leaves on a cell's
//         open share only, the store holds mm over the whole cell; the soil model's
//         baseflow, recession constants and glacier runoff per subbasin of
//         "zonegrid_soilmodel", read by the zone grid's subbasins: that grid must be the zone
//         grid cell for cell (else code 6 at set-up).
// Writes: stacks "SurfaceRoutingVelocity" (layer 0 main direction, 1..8 velocity towards
//         each neighbour [m/s], 9 water-surface elevation [m]), "SurfaceRoutingFluxes"
//         (1..8 discharge towards each neighbour, 0 that of the main direction [m3/s]),
//         "SurfaceRoutingWeights" (1..8 share of the outflow, 0 stable shares); grids
//         "SurfaceRoutingTotalInput" (water depth [m]), "SurfaceRoutingQIn",
//         "SurfaceRoutingQOut" [mm per inner step]; statistics per subbasin.
// Ref.:   Manning (1891), Trans. Inst. Civ. Eng. Ireland 20, 161-207 (flow law);
//         Zevenbergen and Thorne (1987), Earth Surf. Process. Landf. 12, 47-56 (plan
//         curvature); Courant, Friedrichs and Lewy (1928), Math. Ann. 100, 32-74 (step).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/glacier_share.h"
#include "framework/row_blocks.h"
#include "framework/runoff_arrays.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "framework/zone_cells.h"

// Error codes of surface routing, each named once.
namespace surfrout_err {
inline constexpr int subbasins = 6, runoff_missing = 57, first_zone_empty = 61, unexpected = 103;
}

namespace surfrout {

// Neighbour d = 1..8, clockwise from north (the previous row); [0] is the cell itself.
inline constexpr int row_offset[9] = {0, -1, -1, 0, 1, 1, 1, 0, -1};
inline constexpr int col_offset[9] = {0, 0, 1, 1, 1, 0, -1, -1, -1};
inline constexpr bool diagonal[9] = {false, false, true, false, true, false, true, false, true};

// Flow types of a cell.
inline constexpr int river_cell = 1, interior_cell = 2, other_cell = 3;

// Stack layers.
inline constexpr int stack_top = 10;      // highest layer of the three stacks
inline constexpr int main_direction = 0;  // velocity stack
inline constexpr int surface_level = 9;   // velocity stack [m]
inline constexpr int stable_count = 0;    // weight stack

// The two side shares of aspect-based spreading, counter-clockwise (p) and clockwise (q)
// of the sector direction, before normalisation with the main share m [-]. The side
// towards which the aspect deviates from the sector direction gets the larger share.
struct side_shares {
  double m = 0, p = 0, q = 0;
  int sector = 1;  // direction 1..8 of the aspect's 45-degree sector
};
side_shares SideShares(double aspect_deg, bool single_direction) noexcept;

// A bound of the inner step [s] made an integer fraction of the sub-step [s]: the
// sub-step itself for a bound above it, of 0 or below.
double StepBound(double substep_s, double bound_s) noexcept;

// Inner steps of a sub-step of substep_s [s]: count = the integer part of substep_s over
// the Courant step plus 1; dt = substep_s / count, raised to min_s or else cut to max_s.
// Bounds that are integer fractions of the sub-step make dt one too; steps of dt then
// cover the sub-step.
struct inner_plan {
  double count = 1;
  double dt = 0;   // [s]
  long steps = 1;  // inner steps of the sub-step
};
inner_plan InnerStepPlan(double substep_s, double courant_s, double min_s, double max_s) noexcept;
// The inner step after `step` that recomputes every velocity: every count / (substep_s /
// max_s) inner steps.
long NextForcedStep(long step, double count, double substep_s, double max_s) noexcept;

}  // namespace surfrout

class surfaceroutingclass : public teilmodellklasse {
 public:
  // No snow model keeps the glacier share: the whole cell is routed.
  void IgnoreGlaciers() { glacier_grid = nullptr; }
  // Never throws past the section head: a failure's code goes to error (0 = success; any
  // other exception 103), and FreeMemory releases what was made. The head's own faults
  // (section, flow control, interval) are thrown by the base.
  surfaceroutingclass(int& error, diagstream* diag, statfile_entry* statfile_registry,
                      int statfile_capacity, const std::string& section_name,
                      const std::string& control_file_path, const submodel_settings& run,
                      int substeps);
  ~surfaceroutingclass() override;
  surfaceroutingclass(const surfaceroutingclass&) = delete;
  surfaceroutingclass& operator=(const surfaceroutingclass&) = delete;

  // -- accessors --
  // Null while off; 57 when on and the runoff arrays were never made.
  discharge_arrays* GetQg();
  void SetQBb(discharge_arrays* qbb);
  void SetRecessionQD(recession_array* k);
  void SetRecessionQI(recession_array* k);
  // The soil model's share of glacier runoff per subbasin; null: no glaciers.
  void SetGlacierRunoff(const recession_array* runoff) { glacier_runoff = runoff; }
  // Replace the interflow and direct-runoff input arrays (leaving zone 1).
  void SetQIInput(discharge_arrays* input);
  void SetQDInput(discharge_arrays* input);
  void SetSubsteps(int n) override { substeps = n; }
  virtual void FlushBuffers();
  void FreeMemory() override;

  // -- flow paths (one cell; they read and write only the cell's own stack layers) --
  // Slope [m/m, or deg from substitute surfaces], aspect [deg clockwise from north] and
  // flow type of the cell.
  void SlopeAspectFlowType(int row, int col, double& slope, double& aspect, int& flow_type);
  // Shares of the outflow towards the neighbours, main direction, water-surface elevation
  // and stability count; a type 2 cell whose aspect-based shares all go uphill becomes 3.
  void DirectionWeights(int row, int col, int& flow_type, int inner_step, double slope,
                        double aspect);
  void ComputePlanCurvature();
  // SideShares of the aspect, from sector_shares when it lies along a direction.
  surfrout::side_shares SharesOf(double aspect) const;
  void MakeSectorShares();
  void FillNodataByNeighbourMean(int row, int col, float** grid);

  // -- velocities and fluxes (one cell) --
  // Velocities [m/s] and discharges [m3/s] towards the neighbours with a share; kept as
  // they are for a cell whose shares are all stable, except in inner step 0 and at the
  // forced step.
  void VelocitiesAndFluxes(int row, int col, int inner_step, int forced_step);
  // Strickler coefficient [m^(1/3)/s] of flow at velocity v [m/s] and depth h [m] over
  // land use `landuse` (0: none) with the residue cover [-] of the date and slope term s.
  double StricklerCoefficient(int row, int col, int landuse, int cultivation, double v, double h,
                              double residue_cover, double s);
  // Land use (highest vegetation layer with one), residue cover and stem diameter of every
  // cell of the model area for a date; the first failure's code is thrown after the loop.
  void UpdateSeasonalValues(long day, long month, long year);

  // -- sub-step --
  // One sub-step of overland flow (the date is the one BeginTimeStep stored).
  void TimeStep(long hour, long day, long month, long year) override;
  // Largest stable inner step [s] of each row into row_limit: the cell size over the
  // fastest velocity with a share. Called by every thread of a parallel region.
  void CourantRowLimits();
  // Volumes entering and leaving the cell in an inner step of dt [s] [m3] and the tracers'
  // mass inflow; each cell moves its payable share of its fluxes.
  void CellInOutflow(int row, int col, double dt);
  // Share [-] of its fluxes a cell can pay in an inner step of dt [s] from the water it
  // holds, at most 1.
  double PayableShare(int row, int col, double dt) const;

  // -- step frame, travel-time zones and runoff --
  // Base tracer set-up, travel-time zones, tracer grids and runoff arrays; never throws,
  // the code (0 on success) goes to error.
  void InitTracers(int& error, int count, const tracer_info_entry* table, statfile_entry* registry,
                   int registry_count) override;
  void FreeTracers() override;
  void TravelTimeZones();
  // Ends with code 6, naming the first cell in row order, when "zonegrid_soilmodel" is
  // registered and differs from the zone grid on any cell: a code of its own (as each model
  // rounds it) or nodata in one of the two.
  void CompareZoneGrids();
  // The fatal end of CompareZoneGrids at the cell (r, c) of codes own and soil (-1 nodata,
  // -2 no subbasin code).
  [[noreturn]] void DifferentZoneGrids(int entry, int r, int c, int own, int soil);
  void BeginTimeStep(long hour, long day, long month, long year);
  void EndTimeStep(long hour, long day, long month, long year);

  // -- parameters (section) --
  int flowpath_method = 1;
  std::string stat_names[5];  // direct runoff, interflow, baseflow, total runoff, storage
  int stat_codes[5] = {};
  std::string velocity_stack_file, flux_stack_file;  // cleared once registered
  int velocity_writecode = 0, flux_writecode = 0;
  double aNL_tolerance = 0;  // [m]
  int aNL_max_iterations = 0;
  double velocity_tolerance = 0;  // [m/s]
  int velocity_max_iterations = 0;
  double min_substep = 0, max_substep = 0;  // [s] integer fractions of the sub-step
  double min_crop_flow_depth = 0;           // [m]
  double concentration_factor = 1;          // [-] rill concentration

  // -- inputs, owned by the registry --
  float** elevation = nullptr;          // [m]
  int vegetation_layers = 1;            // landuse_layers [1..vegetation_layers]
  std::vector<float**> landuse_layers;  // land-use table index, nodata: none
  float** surface_storage = nullptr;    // [mm] "SurfStorSiltingUp"
  float** direct_flow = nullptr;        // [mm/sub-step] "directflow"
  float** inter_flow = nullptr;         // [mm/sub-step] "interflow"
  float** river_depth = nullptr;        // [m]
  float** river_width = nullptr;        // [m]
  float** flow_times = nullptr;         // [model steps]; null: one zone
  float** glacier_grid = nullptr;       // "GlacierizedCells" or "ice_firn"; null: none
  bool glacier_grid_is_ice_firn = false;
  int landuse_count = 0;  // rows 1..n of the land-use table

  // -- states and fluxes, owned here unless found in the registry --
  float*** velocity_stack = nullptr;  // [row][col][0..10]
  float*** flux_stack = nullptr;
  float*** weight_stack = nullptr;
  float** velocity_grid = nullptr;  // the stacks' registry grids
  float** flux_grid = nullptr;
  float** weight_grid = nullptr;
  float** water_depth = nullptr;            // [m]
  float** plan_curvature = nullptr;         // [1/m]
  float** inflow = nullptr;                 // [m3, then mm per inner step]
  float** outflow = nullptr;                // [m3, then mm per inner step]
  float** critical_shear_stress = nullptr;  // [N/m2]
  float** residue_cover = nullptr;          // [-] of the step's date
  float** stem_diameter = nullptr;          // [m] of the step's date
  std::vector<int> cell_landuse;            // [row * (ncols + 1) + col], 0: none
  // Registry entries: velocity, flux, weight stacks, depth grid (0 while unregistered);
  // plan curvature, inflow, outflow, critical shear stress (positive: created here,
  // negative: found, 0: neither).
  int velocity_index = 0, flux_index = 0, weight_index = 0, depth_index = 0;
  int curvature_index = 0, inflow_index = 0, outflow_index = 0, shear_index = 0;

  // -- statistics: direct runoff, interflow, baseflow, total runoff, surface storage --
  struct statistic {
    std::vector<zone_record> zones;
    std::unique_ptr<zonalstatistic> stat;
  };
  static constexpr int stat_qd = 0, stat_qi = 1, stat_qb = 2, stat_qg = 3, stat_storage = 4;
  statistic statistics[5];
  statfile_entry* statfile_registry = nullptr;  // not owned
  int statfile_capacity = 0;

  // -- sub-step state --
  float** payable = nullptr;      // [-] share of its fluxes each cell moves in an inner step
  bool seasonal_due = true;       // the step's seasonal values are still to be evaluated
  int inner_steps = 0;            // of the last sub-step
  double inner_dt = 0;            // [s] inner step of the last sub-step
  std::vector<int> forced_steps;  // inner steps of the last sub-step that recomputed all
  std::vector<float> row_limit;   // [s] Courant limit per row, [0] unused
  surfrout::side_shares sector_shares[9];  // SideShares of the aspect of direction d, 1..8

  // -- tracers [1..ntracers] --
  std::vector<float**> conc_qd_grids;       // "_CONC_QD_%i_" of the soil model
  std::vector<float**> conc_qi_grids;       // "_CONC_QI_%i_" of the soil model
  std::vector<float**> silting_conc_grids;  // concentration of the surface storage
  std::vector<int> tracer_grid_index;       // entry of such a grid created here, -1: found
  bool silting_conc_found = true;           // every tracer's grid came from silting-up

  // -- travel-time zones and runoff, per subbasin 1..nzones --
  std::vector<float> max_travel_zone;  // Z, the zones of each subbasin
  // [tracer 0..n][subbasin][zone 0..Z]: zone m holds what is m - 1 steps from the outlet.
  std::vector<std::vector<std::vector<zone_record>>> qd_zones, qi_zones;
  zone_cells booked_cells;              // the cells BookSubstep books, by subbasin
  std::vector<double> held_in_transit;  // per subbasin, see HeldInTransit
  row_blocks blocks;                    // the rows of each thread in the inner steps' passes
  // f(r, c) for every cell of the model in the threads' blocks: a loop of the enclosing
  // parallel region.
  template <class F>
  void ForModelCells(F&& f) const {
    blocks.ForRows([&](int r) {
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
        if (InModel(r, c)) f(r, c);
    });
  }
  // Per tracer and subbasin [mm/step; tracers: concentration]: leaving zone 1, leaving the
  // linear storages (their state), and the total runoff.
  std::unique_ptr<discharge_arrays> qd_inflow_own, qi_inflow_own, qd_outflow, qi_outflow, Qg;
  discharge_arrays* qd_inflow = nullptr;  // the own array, or the one SetQDInput gave
  discharge_arrays* qi_inflow = nullptr;  // the own array, or the one SetQIInput gave
  discharge_arrays* QBb = nullptr;        // the soil model's [mm/step]
  recession_array* kelsqd = nullptr;      // [min] the soil model's
  recession_array* kelsqi = nullptr;      // [min] the soil model's
  // [mm/step] the soil model's
  const recession_array* glacier_runoff = nullptr;

  // Cell helpers.
  bool Inside(int r, int c) const { return r >= 1 && r <= nrows && c >= 1 && c <= ncols; }
  bool InModel(int r, int c) const { return reference_grid[r][c] != nodata_value; }
  bool IsRiver(int r, int c) const { return river_width[r][c] > 0 && river_depth[r][c] > 0; }
  // Zone value above 0 (and not nodata): the cell takes part in the flow paths.
  bool Routed(int r, int c) const {
    const float z = reference_grid[r][c];
    return z != nodata_value && z > 0;
  }
  bool OnWaterSurface() const { return flowpath_method == 3 || flowpath_method == 4; }
  bool SingleDirection() const { return flowpath_method == 2 || flowpath_method == 4; }
  // A neighbour's surface: ground plus, on the water surface, its depth when routed [m].
  double NeighbourSurface(int r, int c) const {
    return OnWaterSurface() && Routed(r, c)
               ? static_cast<double>(elevation[r][c]) + water_depth[r][c]
               : static_cast<double>(elevation[r][c]);
  }
  // The cell's own surface: ground plus, on the water surface, its depth [m].
  double OwnSurface(int r, int c) const {
    return OnWaterSurface() ? static_cast<double>(elevation[r][c]) + water_depth[r][c]
                            : static_cast<double>(elevation[r][c]);
  }
  // The floating-point report, only when a fault was signalled (no shared write otherwise).
  void Fpe(int i1, int i2, int i3, int i4, double a1, double a2, double a3, double a4, double a5) {
    if (fpe_flag.load(std::memory_order_relaxed) != 0)
      FpeReport(i1, i2, i3, i4, a1, a2, a3, a4, a5);
  }

 private:
  void ReadSection();
  void RoundStepBounds();
  void SetUp();
  void CreateStatistics();
  float** NewGrid(float model_value, float outside_value);
  float*** NewStack(int nodata_layers);
  int NextFreeEntry();
  // The grid of the identifier when registered (index negative), else a new one (index
  // positive, registered here).
  float** FoundOrCreated(const char* identifier, int& index, float model_value);
  // Strickler coefficient of cultivation 2 (stems on soil) [m^(1/3)/s].
  double StemStrickler(double k_soil, const landuse_table_entry& e, double dp, double v, double h,
                       double s) const;
  void TakeOver();
  void UpdateStorage(int row, int col);
  void BookSubstep();
  // Water of subbasin z on its way to the outlet after the step [mm over the subbasin]:
  // direct runoff and interflow in the travel-time zones not yet left and in the linear
  // storages.
  double HeldInTransit(int z) const;
  // Travel-time zone of a cell: the integer part of "flow_times", 1 below 1 or without it.
  int TravelZone(int row, int col) const;
  int ZoneOf(int row, int col) const {
    return zone_index[static_cast<int>(reference_grid[row][col])];
  }
  // The share of a cell the soil covers, 1 - glacier share.
  double OpenShare(int row, int col) const {
    return glacier_grid ? 1.0 - glacier_share::Of(glacier_grid[row][col], !glacier_grid_is_ice_firn)
                        : 1.0;
  }
  double CellWeight(int row, int col) const {
    return rel_cell_area ? rel_cell_area[row][col] : 1.0;
  }
  void MakeTracerGrids();
  // The water in transit and the flow velocities: written at the run's end, read back on a
  // warm start (readgrids 1).
  std::string TransitFileName() const;
  std::string VelocityFileName() const;
  // Both files for the run at set-up, named from the flux stack.
  void ClaimTransitFiles();
  void WriteTransitState();
  void ReadTransitState();
  void FreeTracerLists();
  void Release();
};
