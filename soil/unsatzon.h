// The soil water model: a multi-layer unsaturated-zone column per cell with infiltration,
// root water uptake, interflow, drainage and the subbasin runoff the later sub-models read.
//
// Methods (solution_method): 2 finite differences with the fixed number of sub-steps,
// 3 with each sub-step cut into parts no longer than a layer's fill time.
// Reads:  "zonegrid_soilmodel" (its subbasins, ranked by code), "soil_types", per
//         vegetation layer "landuse", "root_depth" [m], "vegetation_coverage_degree",
//         "pot_transpiration" and "real_transpiration" [mm/step], "potential_evaporation",
//         "real_evaporation" [mm/step], the input water ("throughfall0", else
//         "snowcover_outflow", else "precipitation") [mm/step], "slope_angle" [deg]; with
//         their switches ponding, drains, clay, flow times [s], glaciers, lakes, silting-up,
//         irrigation and the river grids of the groundwater model.
// Writes: stacks of layers 0..L "theta" [-], "hydraulic_heads", "geodetic_heads" [m],
//         "q_down" [m/s]; "groundwater_distance" [m], "groundwater_level", "baseflow"
//         [m/s, mm per sub-step in files], "_baseflow_over_cell_" [mm/sub-step, the
//         baseflow times 1 - glacier fraction], "directflow", "interflow" [mm/sub-step] and the
//         other grids of its section; statistics per subbasin; Qg and QBb [mm/step] per
//         tracer and subbasin (framework/runoff_arrays.h).
// Ref.:   van Genuchten (1980), Soil Sci. Soc. Am. J. 44, 892-898 (water retention);
//         Chow, Maidment and Mays (1988), Applied Hydrology, sec. 8.4 (linear reservoir).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "framework/glacier_share.h"
#include "framework/row_sums.h"
#include "framework/runoff_arrays.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "soil/unsatzon_column.h"
#include "soil/unsatzon_substep.h"

struct irrigation_table_entry;
struct soil_table_entry;

class unsatzonmodellklasse : public teilmodellklasse {
 public:
  // -- column kernels: one column at a time, no constructed model needed --
  // Types and calling order: soil/unsatzon_column.h. No kernel allocates, locks, writes
  // diagnostics or throws; each touches only its workspace.

  // Flux between two layer centres, positive upward [m/s].
  static double DarcyFlux(double K, double h_upper, double h_lower, double dz_upper,
                          double dz_lower) noexcept;
  // Deepest layer each kernel computes: from a base layer down over the layers that
  // exchange river water, plus a margin.
  static int HeadDepth(const column_parameters& p, const column_workspace& w) noexcept;
  static int FluxDepth(const column_parameters& p, const column_workspace& w) noexcept;
  static int BalanceDepth(const column_parameters& p, const column_workspace& w) noexcept;

  static void ComputeHeads(int iteration, const column_parameters& p, column_workspace& w) noexcept;
  // input_flux: water offered at the surface [m/s], so q[0] = -input_flux.
  static void ComputeFluxes(double input_flux, const column_parameters& p,
                            column_workspace& w) noexcept;
  // Conductivity of the interface below layer k [m/s].
  static double InterfaceConductivity(int k, const column_parameters& p,
                                      const column_workspace& w) noexcept;
  // Interflow (above the water table) plus tile drainage (at the drain layer) out of
  // layer k, at most the water above field capacity [m/s]; sets the drainage of the part.
  static double LateralOutflow(int k, const column_parameters& p, column_workspace& w) noexcept;
  // Limited flux through the lower boundary of layer k, given the fluxes above, at and
  // below it; may lower the lateral outflow of layer k.
  static double LimitInterfaceFlux(int k, double above, double flux, double below,
                                   const column_parameters& p, column_workspace& w) noexcept;
  static void LimitBalance(int sweeps, const column_parameters& p, column_workspace& w) noexcept;
  // New water content and iterate; returns the largest change of water content [-].
  static double UpdateWaterContent(int iteration, const column_parameters& p,
                                   column_workspace& w) noexcept;
  // Water in [top, bottom] below the surface [m] (mode depth_integral_water) or the mean
  // relative saturation there (mode depth_integral_saturation); nodata for a range
  // starting above the surface or ending at or above it.
  static float DepthIntegral(const soil_table_entry& soil, const double* theta, int mode,
                             double top, double bottom, float nodata) noexcept;
  static float DepthIntegral(const soil_table_entry& soil, const float* theta, int mode, double top,
                             double bottom, float nodata) noexcept;
  static constexpr int depth_integral_saturation = 0, depth_integral_water = 1;

  // Uptake of one vegetation layer per rooted layer (w.uptake) and the evaporation of
  // layer 1 (w.evaporation[1]), from potential rates [m/s]; returns the rooted layers.
  static int RootWaterUptake(const vegetation_part& v, double potential_transpiration,
                             double potential_evaporation, const column_parameters& p,
                             column_workspace& w) noexcept;
  // Every vegetation layer present takes its uptake from the column, the last one
  // present also the soil evaporation; potential_evaporation_mm is the cell's of the part.
  static uptake_result UptakeAndEvaporation(double potential_evaporation_mm,
                                            const column_parameters& p,
                                            column_workspace& w) noexcept;
  // Moves water past the soil matrix into the macropore layers; lowers input_flux [m/s]
  // by it and returns it [mm].
  static double MacroporeInfiltration(double& input_flux, const column_parameters& p,
                                      column_workspace& w) noexcept;
  // River inflow and outflow of the layers and their sums (groundwater model on).
  static void RiverExchange(const column_parameters& p, column_workspace& w) noexcept;
  // Recharge of the part [mm]; negative is capillary rise.
  static double GroundwaterRecharge(const recharge_input& in, const column_parameters& p,
                                    const column_workspace& w) noexcept;
  // Elevation of the water table in layer G [m]: the surface when G is 1 and saturated,
  // else the top of the saturated part of the layer's water, theta_u being the water
  // content of its unsaturated part; within the layer. z as in column_workspace.
  static double WaterTable(int G, const double* theta, double theta_u, const soil_table_entry& s,
                           const double* z) noexcept;
  // Multiplies the water of a column (theta[1..layers], in and out) by factor. The layers
  // that are not saturated take the change, in proportion to their pore space (more water)
  // or to their water (less), so that the saturated layers and the water table stay; when
  // they cannot, every layer fills and the rest is returned as excess, or the saturated
  // layers give from the top down.
  static column_rescale ScaleColumnWater(const soil_table_entry& s, int layers, double factor,
                                         double* theta) noexcept;
  // Set-up check of the river grids: every active cell that can take river water must
  // name a subbasin of the soil model; else FATAL 199. zone_index maps codes
  // 0..max_zone_code to zones, 0 for none.
  static void CheckRiverLinks(diagstream& diag, int nrows, const row_extent* extents,
                              float** zone_grid, float** river_links, float** river_depth,
                              float** river_width, float nodata, const int* zone_index,
                              int max_zone_code);

  // -- construction, step and release --

  // One registered grid or stack of the soil model. index: its registry entry (0 while
  // unregistered; negative for a grid of that name found in the registry, which the
  // soil model uses but does not own, free or write). A stack has its own 2-D grid too.
  struct soil_grid {
    float** grid = nullptr;
    float*** stack = nullptr;
    int index = 0;
  };

  // One statistics file with its own copy of the zone table.
  struct soil_statistic {
    std::vector<zone_record> zones;
    std::unique_ptr<zonalstatistic> stat;
  };

  // A section line of a file name and a statistics code or a write code.
  struct file_line {
    std::string file;
    int code = 0;
  };

  // Rows of one control-point file, appended to it when full, flushed and at the end.
  struct point_buffer {
    std::string file;  // with the output directory
    std::vector<dated_row> rows;
    std::vector<float> values;  // the rows' values, one block
    long count = 0;             // rows held
    long capacity = 0;          // rows the buffer holds before it is written
    int first = 1, last = 0;    // value indices of a row
  };

  // Positions of the section's file lines: statistics (stat_lines), output grids in the
  // order of their pairs (grid_lines) and control-point files (point_files).
  struct stat_line {
    static constexpr int qdrain = 0, gwstand = 1, gwn = 2, sb1 = 3, sb2 = 4, root = 5, infex = 6,
                         pond = 7, qd = 8, qi = 9, qb = 10, qg = 11, gwin = 12, gwex = 13,
                         macro = 14, infilt = 15, substeps = 16, count = 17;
  };
  struct grid_line {
    static constexpr int sb1 = 0, sb2 = 1, root = 2, theta = 3, hh = 4, hgeo = 5, qdown = 6,
                         gwstand = 7, gwtheta = 8, gwn = 9, gwlevel = 10, qdrain = 11, satt = 12,
                         infex = 13, qd = 14, qi = 15, deltagw = 16, gwin = 17, gwex = 18,
                         pond = 19, uprise = 20, percol = 21, macro = 22, irrig = 23, substeps = 24,
                         count = 25;
  };
  struct point_file {
    static constexpr int qbottom = 0, theta = 1, hhyd = 2, otherdata = 3, etr = 4, interflow = 5,
                         count = 6;
  };

  // error: 0, or the code of a failure after the section head; the object is then left
  // partly built for FreeMemory. A failing section head (base) throws its code as well.
  // irrigation: the irrigation table (entries 1..n, entry 0's code holds n) or null.
  unsatzonmodellklasse(int& error, diagstream* diag, statfile_entry* statfile_registry,
                       int statfile_capacity, const std::string& section_name,
                       const std::string& control_file_path, const submodel_settings& run,
                       irrigation_table_entry* irrigation, int substeps);
  ~unsatzonmodellklasse() override;
  unsatzonmodellklasse(const unsatzonmodellklasse&) = delete;
  unsatzonmodellklasse& operator=(const unsatzonmodellklasse&) = delete;

  // -- accessors (null while the model is off or the array does not exist) --
  int GetReadgrids() const { return readgrids; }
  const char* GetStorageFileName() const;
  recession_array* GetRecessionQD() { return flow_control == 0 ? nullptr : &kelsqd; }
  recession_array* GetRecessionQI() { return flow_control == 0 ? nullptr : &kelsqi; }
  recession_array* GetGlacierRunoff() { return flow_control == 0 ? nullptr : &glacier_runoff; }
  recession_array* GetGlacierInflow() { return flow_control == 0 ? nullptr : &glacier_inflow; }
  // With surface routing every cell's runoff leaves in the step it is formed: the transit
  // zones are emptied of any pre-load.
  void SetSurfaceRoutingActive(bool flag);
  // No snow model keeps the glacier share: the whole cell is soil.
  void IgnoreGlaciers() {
    glaciers_ignored = true;
    glacier_grid = glacier_fraction = nullptr;
    glacier_subbasins.clear();
    last_open_share.clear();
  }
  void SetSubsteps(int n) override { substeps = n; }

  // -- construction steps --
  void RankSubbasins();
  void ReadLakeModel(const std::string& section);
  void WriteStartLines();  // soil water at model start into "modell.log"
  void WriteEndLines();    // and at model end

  // -- storage content file --
  // Whether a run with this readgrids value reads the soil section at start-up.
  static bool ReadsSoilSection(int readgrids) { return readgrids == 1; }
  // Writes the soil section into the output directory, appended ("a") or new ("w"); a file
  // that cannot be opened is a warning.
  void WriteStorageSection(bool append);
  // Reads the soil section from the input directory: the travel-time zones, QDd and QIi of
  // every tracer; the rest must match the control file (61 no file, 71 no match).
  void ReadStorageSection();
  // Reads one value ("%f") and stops with 71 when it differs from current.
  void CheckStoredValue(std::FILE* file, double current, const char* label);
  [[noreturn]] void StorageMismatch(const std::string& label, double control_value,
                                    double file_value);
  // End of a run: the soil section (appended after the routing section when routing is on),
  // the end lines, the control-point buffers, the lakes' end state, then the release.
  void FinishRun(bool routing_on);
  // Lakes: routing levels the ponding and its tracers after this model's last end of step,
  // so their files written at the run's end (write code 3) are written again as the run
  // leaves them, for a run continued from them.
  void WriteLakeEndState();

  // -- runoff: travel-time zones, runoff arrays and river-flow table --
  // Builds the travel-time zones, the tracers' stacks, grids and statistics, and the runoff
  // arrays with the initial baseflow (the override does not call the base: the soil model
  // keeps a stack per tracer); never throws, the code (0 on success) goes to error.
  void InitTracers(int& error, int count, const tracer_info_entry* table, statfile_entry* registry,
                   int registry_count) override;
  void FreeTracers() override;
  void InitTravelTimeZones();
  // Null while off; 57 when on but not yet made.
  discharge_arrays* GetQg();
  discharge_arrays* GetQBb();
  discharge_arrays* GetQD();
  discharge_arrays* GetQI();
  riverflow_table* GetRiverflowTable() { return flow_control == 0 ? nullptr : riverflow.get(); }
  void SetGwModelActive(int active) { gw_model_active = active; }
  // The sub-steps add each cell's baseflow here (sx += a w b, n += w, RelCellSum += a w),
  // not through the statistics object, so that it sums also while its file is off.
  zone_record* BaseflowAccumulators() { return stat_qb.zones.data(); }

  // -- tracers --
  // What the soil model keeps of tracer i beside its record tracers[i] (whose concstor_grid
  // is the stack's 2-D grid, concstor_index the stack's entry, inflow_conc the input
  // concentration grid and decay_factor the factor of one sub-step).
  struct soil_tracer {
    bool evaporating = false;  // stored as a concentration, else as an amount (conc x mm)
    bool radioactive = false;
    double kappa = 0;               // largest concentration a flux carries
    float*** stack = nullptr;       // layers 0..L, 0 the surface water; owned
    soil_grid qd, qi;               // "_CONC_QD_%i_", "_CONC_QI_%i_" of the last sub-step
    float** outflow = nullptr;      // [conc x mm] leaving with baseflow (with the groundwater
                                    //   model: river exfiltration) in the last sub-step; owned
    float** silting = nullptr;      // concentration of the silting-up water, or null
    float** store_conc = nullptr;   // concentration of the surface store's water, or null:
                                    //   no tracer in it
    float** groundwater = nullptr;  // the aquifer's layer 1 (groundwater model on)
    point_buffer point;             // control-point rows
  };
  std::vector<soil_tracer> tracer_state;  // 1..ntracers

  // Everything one part's transport reads beyond the column: fluxes and water contents of
  // the workspace (theta0 at the start of the iteration, theta at the end of the part).
  struct tracer_part {
    int row = 0, col = 0;
    int gw_layer = 1;       // g, at the end of the part
    double dt = 0;          // [s]
    double direct = 0;      // D [m/s]: the surface water that does not infiltrate
    double decay_root = 1;  // 1 / parts: each part decays by the sub-step factor to this power
    const riverflow_table_entry* river = nullptr;  // of a cell that takes river water
    double aquifer = 0;  // [m] of the aquifer's layer 1 below the column (groundwater model)
  };
  // One part of one cell for every tracer: S [tracer][0..L] is moved (its values at the
  // start copied into O first); out [tracer][4] gains what left with interflow, baseflow
  // and exfiltration [conc x mm] (the fourth slot is the caller's).
  void TracerTransport(const tracer_part& part, const soil_table_entry& soil,
                       const column_workspace& w, double* S, double* O, double* out);
  static constexpr int tracer_out_qd = 0, tracer_out_qi = 1, tracer_out_base = 2,
                       tracer_out_exf = 3, tracer_out_count = 4;
  // Into the layers the macropores filled, their water's share of the surface tracer.
  void MacroporeTracers(const soil_table_entry& soil, const column_workspace& w, double surface_mm,
                        double* S) const;
  // The waters of a part that reach the surface [mm]: bypass and input water at the input's
  // concentration, the surface store's water at the store's own, silting-up's runoff at
  // silting-up's.
  struct surface_water {
    double bypass = 0, input = 0;
    double store = 0;      // of the store, entering the surface
    double store_off = 0;  // of the store, sent off as runoff by silting-up
    double silting = 0;    // silting-up's runoff
  };
  // Into the surface water: without a pond what enters the surface, with a pond (P [mm]
  // before it receives them) every water of the part.
  void TracerSurfaceInput(int r, int c, double* S, const surface_water& in,
                          const double* pond) const;
  // After the transport: what leaves with the direct runoff D [mm] (without a pond the
  // store's and silting-up's runoff join it), or with a pond's overflow (pond: its content P
  // before the overflow and its largest content M [mm]).
  void TracerRunoff(int r, int c, double* S, double* out, double D, const surface_water& in,
                    bool pond, double P, double M) const;
  // Once the sub-models have made them: the concentration grids of the surface store.
  void FindStoreConcentrations();

  // -- step frame --
  void BeginTimeStep(long hour, long day, long month, long year);
  void EndTimeStep();  // the date stored by BeginTimeStep

  // -- sub-step --
  // One sub-step: every cell's column in parallel over the rows, then the cells that take
  // river water, each river's cells in row order; then, on this thread, the runoff of the
  // cells into the travel-time zones and statistics, the logs and the control-point rows.
  void TimeStep(long hour, long day, long month, long year) override;
  // The cells of grid row `row` that the first pass computes.
  void SubstepCells(int row, substep_workspace& ws);
  // The cells of the river with list index `river` (row order), after the first pass.
  void SubstepRiver(int river, substep_workspace& ws);
  // Tabulates the soils, makes the workspaces and lists the river cells (first sub-step);
  // afterwards only adds workspaces when more threads run.
  void PrepareSubsteps();
  // The cell takes river water and waits for its river's pass.
  bool TakesRiverWater(int r, int c) const;

  // -- external groundwater table and largest pumping --
  void ApplyExternalGWTable(int external_minutes);  // the time step is not used
  void UpdateMaxPumping();

  // -- control points --
  // A new dated row (the step's date) in a control-point buffer; its values to fill.
  float* AddControlPointRow(int file);
  float* AddControlPointRow(point_buffer& b);
  // Appends a buffer's rows to its file and empties it.
  void WriteControlPointBuffer(point_buffer& buffer);
  void WriteFullControlPointBuffers();  // those whose rows reached their capacity
  void WriteControlPointBuffers();      // all, Qbottom first
  virtual void FlushBuffers();          // control-point buffers, then every statistics file

  // -- release --
  void FreeMemory() override;

  // -- section --
  int solution_method = 0;               // 2 fixed sub-steps, 3 dynamic parts
  int surface_water_interaction = 0;     // <1 none, 1 exfiltration, >1 also infiltration
  int pond_switch = 0;                   // 1: ponding
  int drainage_switch = 0;               // 1: tile drains
  int clay_switch = 0;                   // 1: clay layer
  double ksat_clay = 0;                  // [m/s]
  double ini_gw_level = 0;               // [-] cold start: layers above the table ~ (L - 1) / it
  int control_row = 0, control_col = 0;  // control point; row 0 or less: none
  std::string storage_file_name;         // "<name>_<region>"
  double dParameterMinStep = 0;          // [s] shortest part, method 3
  file_line stat_lines[stat_line::count];
  file_line grid_lines[grid_line::count];
  std::string point_files[point_file::count];  // with the output directory
  std::vector<float> subbasin_codes;           // [0..nzones] zone code
  recession_array kelsqd, kelsqi;              // [min] direct runoff, interflow
  std::vector<float> flussdichte;              // [1/m] drainage (channel network) density
  std::vector<float> kelsqlat;                 // [1/m] inverse of the baseflow recession depth
  std::vector<float> Q0;                       // [mm/sub-step] baseflow at a table at the surface
  std::vector<float> SR_Anteil;                // [-] surface-runoff fraction of snowmelt
  int lake_flow_control = 0;                   // 0: no lakes
  int lake_init_method = 0;                    // 1 saturate, 2 also lower DEM, slope, drains

  // -- set-up values --
  irrigation_table_entry* irrigation_entries = nullptr;  // not owned
  int vegetation_layers = 1;
  int soil_layers = 0;       // L
  double substep_ms = 0;     // [ms] length of a sub-step
  std::string option_flags;  // tags of the progress line
  bool surface_routing_active = false;
  bool gw_table_extern_applied = false;
  int gw_model_active = 0;
  statfile_entry* statfile_registry = nullptr;  // not owned
  int statfile_capacity = 0;

  // -- zones of "zonegrid_soilmodel" (zones, zone_index point here) --
  std::vector<zone_record> subbasin_table;  // records 0..max_subbasins
  std::vector<int> subbasin_index;          // code 0..max_zone_value -> subbasin
  struct glacier_subbasin {
    bool glacierized = false;
    double open_weight = 0, glacier_weight = 0;
  };
  std::vector<glacier_subbasin> glacier_subbasins;  // [0..nzones]; empty without glaciers
  // The glacier share of a cell (0..1), the one that snow and interception use: the soil
  // and the aquifer exchange run over the rest of the cell.
  float GlacierFraction(int r, int c) const {
    if (glacier_fraction == nullptr) return 0;
    return glacier_share::Of(glacier_fraction[r][c], !glacier_fraction_static);
  }
  // The open share whose column the sub-step computes: none under a glacier that leaves
  // less than a millionth of the cell.
  float ComputedShare(int r, int c) const {
    const float g = GlacierFraction(r, c);
    return static_cast<double>(g) > 0.999999 ? 0.0f : 1 - g;
  }

  // -- glacier edges (unsatzon_glacier.cpp) --
  // A column's water, its pond and its tracers are per unit of the cell's open share,
  // 1 - glacier share: when the glaciers move that share, the water per unit of the new
  // share is rescaled so that the cell keeps what it held.
  std::vector<float> last_open_share;  // [CellSlot] the share the column's water is per unit of
  // What a column could not keep at a share change [mm over the cell] and per tracer its
  // mass [conc x mm over the cell], for the subbasin's direct runoff of the sub-step; the
  // aggregation empties them. With surface routing it goes onto the surface store instead.
  std::vector<float> released_water;
  std::vector<double> released_mass;  // [CellSlot * ntracers + tracer - 1]
  bool release_onto_store = false;    // with surface routing: onto "SurfStorSiltingUp"
  std::size_t CellSlot(int r, int c) const { return static_cast<std::size_t>(r) * (ncols + 1) + c; }
  void TakeSetUpShares();
  void RecordOpenShares();  // the open share of every cell as its columns' water is over it
  void PrepareGlacierEdges();
  // Before a cell's sub-step, when its open share moved since the last one.
  void KeepWaterOverNewShare(int r, int c, substep_workspace& ws);
  // The tracers of a column whose water was multiplied by factor (per layer before and after:
  // theta0 and theta of the workspace); mass [tracer - 1] gets what leaves with excess_mm
  // [per unit of open share].
  void KeepTracersOverNewShare(int r, int c, const soil_table_entry& s, double factor,
                               const column_workspace& w, double excess_mm, double* mass);
  // The tracer mass of a column and its pond [conc x mm per unit of open share].
  void ColumnTracerMass(int r, int c, const soil_table_entry& s, double pond_mm,
                        double* mass) const;
  // water [mm over the cell] with its tracer mass onto the surface store or into the
  // subbasin's direct runoff.
  void ReleaseWater(int r, int c, double water, const double* mass);

  // -- grids read, not owned --
  float** zone_grid = nullptr;                                 // "zonegrid_soilmodel"
  float** elevation = nullptr;                                 // registry entry 2 [m]
  std::vector<float**> landuse, root_depth, coverage;          // [1..vegetation_layers]
  std::vector<float**> pot_transpiration, real_transpiration;  // [0..vegetation_layers]
  float** potential_evaporation = nullptr;
  float** real_evaporation = nullptr;
  float** slope_angle = nullptr;  // [deg]
  float** soil_types = nullptr;   // soil table index
  float** input_water = nullptr;  // [mm/step]
  float** permafrost_thaw_depth = nullptr;
  float** gw_storage_coeff_1 = nullptr;
  float** max_ponding_storage = nullptr;  // [mm] after set-up
  float** drainage_depth = nullptr;       // [m]
  float** drainage_distance = nullptr;    // [m]
  float** clay_depth = nullptr;           // [m]
  float** snowstorage_solid = nullptr;    // [mm]
  float** flow_times = nullptr;           // [s], in model steps after InitTravelTimeZones
  float** irrigation_codes = nullptr;
  float** silting_grid = nullptr;  // silting-up's runoff [mm/step]
  // The surface store [mm over the cell] goes back to the soil in every sub-step; with
  // silting-up on, only up to the capacity silting-up left in the step [mm/step], the rest
  // runs off.
  float** surface_store = nullptr;
  float** silting_spare = nullptr;
  bool store_conc_looked_up = false;
  float** glacier_grid = nullptr;  // "GlacierizedCells", else "ice_firn"
  bool glaciers_ignored = false;
  float** lake_codes = nullptr;

  // -- grids and stacks owned and registered --
  soil_grid theta, hydraulic_heads, geodetic_heads, q_down;  // stacks 0..L
  soil_grid groundwater_distance, groundwater_level, Theta_in_GWLEVEL, baseflow;
  soil_grid ponding_storage, SB_1_grid, MeanThetaInRootZone, irrigation_amounts, Max_Pumping;
  soil_grid SBLOW_grid, SBHIGH_grid, ETR2ETP, GWTableExtern, Balance, tangens_beta, SB_2_grid;
  soil_grid macropore_infiltration, number_of_substeps, ROOTgrid, groundwater_recharge;
  soil_grid Capillar_Uprise, Percolation, directflow, interflow, old_baseflow;
  soil_grid infiltration_excess, total_infiltration, infiltration_saturation, drainage_flow;
  soil_grid drainage_level;
  soil_grid baseflow_over_cell;  // "_baseflow_over_cell_" [mm/sub-step] given over the whole cell

  // A flux grid that holds one sub-step's water while the others read it, written as the
  // sum of the step's sub-steps as the other models left each; made on the first sub-step
  // for the grids with output.
  struct step_sum_grid {
    soil_grid* of = nullptr;
    float** sum = nullptr;
  };
  std::vector<step_sum_grid> step_sums;
  bool step_sums_made = false;
  int substeps_done = 0;   // sub-steps of the current step so far
  int substeps_added = 0;  // of those, the ones in step_sums

  // -- runoff --
  std::vector<float> maxzeit;  // [0..nzones] travel-time zones of each subbasin
  // [tracer 0..n][subbasin 0..nzones][zone 0..maxzeit]; zone 1 is the outlet.
  std::vector<std::vector<std::vector<zone_record>>> zoneFZT_QD, zoneFZT_QI;
  // The sub-step's cells add into these per part of runoff_part_rows grid rows, a part's
  // rows in order on one thread; the parts are added in order after the parallel pass.
  // Parts rather than single rows: every part holds the travel-time zones of all subbasins.
  // One block of slots per tracer 0..n: base flow of subbasins 0..nzones, the QD
  // travel-time zones of every subbasin, then the QI ones; runoff_targets holds the record
  // of each slot.
  static constexpr int runoff_part_rows = 16;
  row_sums<zone_sums> runoff_parts;
  std::vector<zone_record*> runoff_targets;
  std::vector<int> qd_slot;  // [subbasin] slot of its QD zone 0 in a block; QI after qi_offset
  int qi_offset = 0;
  int runoff_block = 0;  // slots per tracer
  // [mm/step] per tracer and subbasin: QD, QI reach the outlet; QDd, QIi leave the linear
  // storages; QBb baseflow; Qg their sum (plus glacier runoff).
  std::unique_ptr<discharge_arrays> Qg, QBb, QD, QDd, QI, QIi;
  // [mm/step] per subbasin: the snow model's glacier runoff inside Qg, for surface routing,
  // which builds a total of its own.
  recession_array glacier_runoff;
  // [mm/step] per subbasin: what the snow model hands over in a step; the end of the step
  // takes it and leaves 0, so a subbasin the snow model does not write gets none.
  recession_array glacier_inflow;
  std::unique_ptr<riverflow_table> riverflow;        // with the groundwater model only
  float** river_depth = nullptr;                     // [m]
  float** river_width = nullptr;                     // [m]
  float** river_links = nullptr;                     // subbasin code of the river
  float** kolmation = nullptr;                       // [1/s]
  float** aquifer_thickness_1 = nullptr;             // [m]
  soil_grid river_infiltration, river_exfiltration;  // [mm/sub-step]
  long step_hour = 0, step_day = 0, step_month = 0, step_year = 0;
  point_buffer points[point_file::count];
  bool control_point_here = false;  // the control cell lies in this process's region

  // -- sub-step workspaces and records --
  std::vector<column_soil> column_soils;      // [1..soil types]
  std::vector<substep_workspace> workspaces;  // one per thread
  std::vector<int> river_cells;               // row * (ncols + 1) + col, grouped by river
  std::vector<int> river_starts;              // first entry of each river; one past the last
  std::vector<int> river_subbasin;            // subbasin of each river
  std::vector<substep_event> substep_events;  // of the last pass, in row order
  float** glacier_fraction = nullptr;         // "GlacierizedCells", else "ice_firn"
  bool glacier_fraction_static = false;       // glacier_fraction is "ice_firn"
  int landuse_count = 0;                      // entries of the land-use table
  std::vector<float> point_values[3];         // the worker's control-cell rows: etr,
  bool point_values_set = false;              //   interflow, Otherdata
  long substep_cell_parts = 0;                // parts of the last pass
  long substep_iterations = 0;                // their iterations
  // [soil type * (L + 1) + layer of the table] the largest pumping [mm]; made on first use.
  std::vector<float> pumpable_water;

  // -- statistics --
  soil_statistic stat_gwstand, stat_gwn, stat_sb1, stat_sb2, stat_root, stat_infex, stat_qd,
      stat_qi, stat_qb, stat_qg, stat_macro, stat_infilt, stat_substeps, stat_qdrain, stat_pond,
      stat_gwin, stat_gwex;
  // The direct runoff and interflow on their way to the outlets [mm over the subbasin] at the
  // end of each step: the SB_2 statistics' file with "_transit" before its extension, with its
  // statistics code.
  soil_statistic stat_transit;
  // Water of subbasin j on its way to the outlet after the step [mm over the subbasin]: what
  // the travel-time zones hold beyond the one that left and what the two linear storages hold.
  double HeldInTransit(int j) const;

 private:
  void CloseSectionFile();
  void WriteWaterLines(bool at_end);
  // A "%d" that must equal expected (label as for StorageMismatch); the rest of its line skipped.
  void CheckStoredInt(std::FILE* file, int expected, const char* label, bool skip_line = true);
  void ReadSection();
  void ReadSubbasinBlock();
  void LookUpGrids();
  void CreateStatistics();
  void FixLayerCount();
  void CheckSoilTypes();
  void CreateState();
  void ReadWarmState();
  void ComputeColdState();
  void CreateOutputGrids();
  // Warm start: the irrigation amounts the earlier run's last step gave.
  bool HasRunningIrrigationRules() const;  // a rule of the demand methods 3 or 4
  float** ReadIrrigationAmounts();
  void ComputeZoneWeights();
  void CheckEveryBasinCellHasASubbasin();
  void ConvertInputGrids();
  void ComputeDrainageLevels();
  void ComputeRootZone();
  void FlagGlacierSubbasins();
  void CreateControlPointFiles();
  void SetUpRiverExchange();
  void CreateRunoffArrays();
  void SetUpTracers(statfile_entry* registry, int registry_count);
  void ReadOrCreateTracerStack(int i);
  // The tracer terms of a cell's sub-step, on the worker's arrays (see TracerTransport).
  // Before the parts: the stack into S; with the groundwater model the layers below g take
  // the aquifer's value.
  void TracersBeforeParts(int r, int c, int g, const soil_table_entry& soil,
                          const column_workspace& w, double* S, double* out) const;
  // After the parts: S into the stack, the sub-step's runoff into the tracer grids.
  void TracersAfterParts(int r, int c, const double* S, const double* out, double direct_mm,
                         double interflow_mm);
  void InitialTracerValues();  // concentration at the groundwater layer, with the runoff
  // The concentration of layer k of a cell's tracer stack (amount / water, or the value).
  double LayerConcentration(int i, int r, int c, int k, double dry_limit, double dry_value) const;
  void AddTracerControlRows();
  void EndStepTracerGrids();
  void ReleaseTracers();
  // One cell's column through the parts of a sub-step; river: its river's entry or null.
  void SubstepCell(int r, int c, substep_workspace& ws, riverflow_table_entry* river);
  void ZeroGlacierCell(int r, int c);
  void RecordControlCell(int r, int c, const column_workspace* w, double part_mm,
                         double infiltration_mm);
  void ReportSubstepEvents();
  void AggregateSubstep();
  void AggregateRow(int r, int part);
  // The soil's stores as the step leaves them into their statistics.
  void AddStoreStatistics();
  void MakeStepSums();
  // Adds the last sub-step's flux grids into their step sums.
  void AddStepSums();
  // Writes the grid's output; a flux grid with a step sum writes that sum.
  void WriteStepGrid(soil_grid& g);
  void PrepareRowSums();
  void AddControlPointRows();

  // A fresh grid, 0 in active cells and nodata elsewhere (value for all cells with all).
  float** NewGrid(float active_value, bool all = false);
  float*** NewStack();
  // Registers in the next free entry (12 when none is free).
  void Register(soil_grid& g, const std::string& file_name, const std::string& identifier,
                int writecode);
  // derived: for a file whose name is made from another name (see output_files.h).
  void MakeStatistic(soil_statistic& s, const file_line& line, const char* description, int digits,
                     const derived_name& derived = {});
  bool InRegion(int r, int c) const;
  std::vector<soil_grid*> OwnedGrids();
  std::vector<soil_statistic*> Statistics();
  void Release();
};
