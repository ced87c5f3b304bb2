// Groundwater flow in stacked aquifer layers.
//
// Per sub-step: leakage between neighbouring layers, face transmissivities from the
// saturated thickness, the heads of each layer by an implicit scheme solved with
// red/black-row sweeps of successive over-relaxation (fixed or adaptive factor), Darcy
// fluxes, the exchange of layer 1 with the soil model, a per-cell balance, tracer mixing
// and a control-point file. Layer 1 takes its head from the soil model's water table at
// the start of every sub-step, lowered by what the soil could not give so far (its
// deficit), and hands the change back as "baseflow".
//
// Methods: any flow control other than 0 switches the model on; `method` selects nothing.
// Reads:  "[elevation_model]" [m], "groundwater_distance" [m, negative below the surface],
//         "ponding_storage" [mm] (pond flag 1), "CellSizeX", "CellSizeY" [m] (with
//         "RelCellArea"), "PermafrostThawDepth" [m] (with "SnowFreeDaysGrid" and
//         "ThawCoeffPermaFrost"), per layer n "aquifer_thickness_n" [m], "gw_k_x_n",
//         "gw_k_y_n" [m/s], "gw_storage_coeff_n" [-], "gw_boundary_fix_h_n" [m],
//         "gw_boundary_fix_q_n" [m/s], "gw_kolmation_n" [1/s] (n below the last layer);
//         "_baseflow_over_cell_" [mm/sub-step, what the soil gave over the whole cell] when
//         present; "groundwater_recharge" and "soil_types" must exist.
// Writes: "baseflow" [m/s, positive when layer 1 releases water]; "gw_deficit_1" [mm,
//         what layer 1 asked of the soil and the soil could not give, with
//         "_baseflow_over_cell_" only]; per layer n "gw_head_n"
//         [m], "gw_head_old_n", "gw_head_old_old_n" [m, the start heads],
//         "gw_transmissivity_x_n", "gw_transmissivity_y_n" [m2/s], "gw_flow_x_n",
//         "gw_flow_y_n" [m/s], "gw_balancen" [mm/sub-step], "gw_leakage_n" [m/s, from
//         layer n + 1 up into n], "aquifer_upper_limitn" [m]; with tracers per tracer t
//         and layer n "concstor_tracer_t_layer_n_groundwater_flow" and per tracer
//         "concflux_tracer_t_groundwater_flow" [concentration]. Beside the heads grids and
//         the deficit grid, whenever one is written under its own name, "<grid>_state.txt":
//         the same cells in full precision, which a warm start reads in their place.
// Ref.:   Crank and Nicolson (1947), Proc. Camb. Phil. Soc. 43, 50-67 (the weighted time
//         scheme); Young (1971), Iterative Solution of Large Linear Systems, ch. 5
//         (successive over-relaxation, red/black ordering).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/runoff_arrays.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "framework/zone_cells.h"

struct irrigation_table_entry;
struct tracer_info_entry;

namespace gw_err {
inline constexpr int control_row = 8, control_column = 9, point_file = 61, cell_value = 64,
                     lake_init_method = 211, lake_without_pond = 212, unexpected = 103;
}

// -- kernels --

namespace gwflow {

inline constexpr double full_margin_m = 0.01;       // a head this far above the top is full
inline constexpr double leakage_gradient_m = 1;     // head difference of the leakage, at most
inline constexpr double confined_error_share = 50;  // confined change counts 1/50 to the error
inline constexpr float no_neighbour = -8888;        // control point beyond the grid edge

// Leakage from the lower layer up into the upper one [m/s]: the head difference, limited
// to +-1 m; a lower layer that is not full only drains down to its top.
inline double Leakage(double upper_head, double lower_head, double lower_top,
                      double kolmation) noexcept {
  double d = lower_head - upper_head;
  if (upper_head >= lower_head && lower_head < lower_top) {
    d = lower_top - upper_head;
    if (d > 0) d = 0;
  }
  if (d > leakage_gradient_m) d = leakage_gradient_m;
  if (d < -leakage_gradient_m) d = -leakage_gradient_m;
  return kolmation * d;
}

// Thickness that conducts in a cell: the thaw depth where it is known and thinner.
inline double EffectiveThickness(double thickness, const float* thaw_row, int c,
                                 float nodata) noexcept {
  if (thaw_row != nullptr && thaw_row[c] != nodata && thickness > thaw_row[c]) return thaw_row[c];
  return thickness;
}

// One cell's share of a face transmissivity [m2/s]: the full thickness once the head is
// full_margin_m above the top (strictly above when `strict`), else the wetted part.
inline double Contribution(double head, double top, double thickness, double effective, double k,
                           bool strict) noexcept {
  const double limit = top + full_margin_m;
  const bool full = strict ? head > limit : head >= limit;
  return full ? thickness * k : (head - top + effective) * k;
}

// Transmissivity of a face from the two cells' contributions and heads: a negative one
// (head below the bottom: the cell holds no water) takes the other's when that conducts
// and the water flows into the empty cell, so it fills again but gives nothing; then the
// harmonic mean.
inline double FaceTransmissivity(double own, double next, double k_own, double k_next,
                                 double own_head, double next_head) noexcept {
  if (own < 0) own = k_own > 0 && next > 0 && next_head > own_head ? next : 0;
  if (next < 0) next = k_next > 0 && own > 0 && own_head > next_head ? own : 0;
  return own + next > 0 ? 2 * own * next / (own + next) : 0;
}

// Saturated thickness of a cell at a head [m], never negative.
inline double SaturatedThickness(double head, double top, double thickness) noexcept {
  const double s = head >= top ? thickness : head - top + thickness;
  return s > 0 ? s : 0;
}

// Adaptive relaxation factor from the new iterate, the head and the head before the
// previous sweep: 1 + the ratio of this change to the previous one, within (0, 2].
inline double RelaxationFactor(double new_head, double head, double previous) noexcept {
  double w = previous != head ? 1 + (new_head - head) / (head - previous) : 1;
  if (w <= 0) w = 1;
  if (w > 2) w = 2;
  return w;
}

// A head that turned by more than the tolerance in two successive sub-steps.
inline bool Oscillates(double previous_change, double change, double tolerance) noexcept {
  return (previous_change > tolerance && change < -tolerance) ||
         (previous_change < -tolerance && change > tolerance);
}

// Water through a face in one sub-step [m3], from the Darcy flux [m/s], the face length
// [m] and the two cells' saturated thicknesses; both cells get it bit for bit alike.
inline double FaceVolume(double flux, double length, double dt, double s_a, double s_b) noexcept {
  return flux * length * dt * ((s_a + s_b) / 2);
}

}  // namespace gwflow

// -- the sub-model --

class gwflowclass : public teilmodellklasse {
 public:
  // The grids of one aquifer layer (rows and columns from 1). Registry grids are not
  // owned; the others are, with their registry entries (0 while unregistered).
  struct aquifer_layer {
    // inputs
    float** thickness = nullptr;      // [m]
    float** k_x = nullptr;            // [m/s] between neighbouring columns
    float** k_y = nullptr;            // [m/s] between neighbouring rows
    float** storage_coeff = nullptr;  // [-]
    float** fix_head = nullptr;       // [m] where not nodata
    float** fix_flux = nullptr;       // [m/s] inflow where above nodata
    float** kolmation = nullptr;      // [1/s] to the layer below; null in the last layer
    // states: heads with a halo row and column on every side (never read at the edges)
    double** head = nullptr;          // current iterate [m]
    double** head_old = nullptr;      // start of the sub-step
    double** head_old_old = nullptr;  // start of the previous sub-step
    double** head_sweep = nullptr;    // before the previous sweep (adaptive relaxation)
    // registered grids
    float** heads = nullptr;             // "gw_head_n", copied from head at the step end
    float** start_heads = nullptr;       // "gw_head_old_n"
    float** start_heads_old = nullptr;   // "gw_head_old_old_n"
    float** transmissivity_x = nullptr;  // [m2/s] face to the next column
    float** transmissivity_y = nullptr;  // [m2/s] face to the next row
    float** flow_x = nullptr;            // [m/s] Darcy flux to the next column
    float** flow_y = nullptr;            // [m/s] Darcy flux to the next row
    float** balance = nullptr;           // [mm/sub-step] unexplained storage change
    float** leakage = nullptr;           // [m/s] from the layer below up into this one
    float** upper_limit = nullptr;       // [m] top of the layer
    int heads_index = 0, start_heads_index = 0, start_heads_old_index = 0;
    int transmissivity_x_index = 0, transmissivity_y_index = 0, flow_x_index = 0;
    int flow_y_index = 0, balance_index = 0, leakage_index = 0, upper_limit_index = 0;
    // section lines: heads, x-fluxes, y-fluxes, balances
    std::string heads_file, flow_x_file, flow_y_file, balance_file;
    int heads_code = 0, flow_x_code = 0, flow_y_code = 0, balance_code = 0;
  };

  // One tracer in one layer: its stored concentration and its zone statistics.
  struct tracer_layer {
    float** storage = nullptr;  // "concstor_tracer_t_layer_n_groundwater_flow"
    int index = 0;
    std::string grid_file, stat_file;
    std::vector<zone_record> zones;  // records 0..nzones, the statistics' accumulators
    std::unique_ptr<zonalstatistic> stat;
  };
  struct gw_tracer {
    std::vector<tracer_layer> layers;  // 1..layer_count
    float** mixed = nullptr;           // "concflux_tracer_t_groundwater_flow": last layer mixed
    int mixed_index = 0;
    float** above_before = nullptr;  // the layer above before its mixing (leakage carries it)
    double decay_factor = 1;         // [-] per sub-step; 1 for a stable tracer
    bool radioactive = false;
  };

  // error: 0, or the code of the first failure after the section head (103 for any
  // exception other than a code); the object is then left for FreeMemory. The head's own
  // failures are thrown by the base. irrigation: kept, never read.
  gwflowclass(int& error, diagstream* diag, const std::string& section_name,
              const std::string& control_file_path, const submodel_settings& run,
              irrigation_table_entry* irrigation, int substeps);
  ~gwflowclass() override;
  gwflowclass(const gwflowclass&) = delete;
  gwflowclass& operator=(const gwflowclass&) = delete;

  // -- base operations --
  void FreeMemory() override;
  void SetSubsteps(int n) override { substeps = n; }
  // Tracer storage per layer, its statistics and the mixed-water grid; never throws,
  // the code of a failure goes to error.
  void InitTracers(int& error, int count, const tracer_info_entry* table,
                   statfile_entry* statfile_registry, int registry_count) override;
  void FreeTracers() override;
  // One sub-step; the date arguments are not read (BeginTimeStep stored the date).
  void TimeStep(long hour, long day, long month, long year) override;

  // -- own operations --
  virtual void ReadLakeModel(const std::string& section);
  virtual void UpdateTransmissivities();
  // Appends the buffered rows to the file and empties the buffer.
  virtual void WriteControlPoints(const std::string& path, long& row_count, dated_row* rows);
  virtual void UpdateDarcyFluxes();
  // One red/black sweep over layer L; returns the largest change (confined cells 1/50).
  virtual double SweepLayer(int L);
  // Cells of one layer whose head turned in both of the last two sub-steps.
  virtual long CountOscillations(double** head, double** head_old, double** head_old_old);
  virtual void BeginTimeStep(long hour, long day, long month, long year);
  virtual void EndTimeStep(long hour, long day, long month, long year);
  virtual void SetQg(discharge_arrays* qg);
  virtual void SetRiverflowTable(riverflow_table* table);
  virtual void FlushBuffers();

  // Pieces of a sub-step, in the order TimeStep runs them.
  void LeakagePass(int L);  // interface between L and L + 1
  void StartHeads();
  void IterateLayer(int L);
  void ExchangeWithSoil();
  void BalancePass(int L);
  void AddControlPointRow();

  double SubstepSeconds() const { return time_step * 60.0 / substeps; }
  // The file beside a heads or deficit grid that holds its cells in full precision.
  static std::string StateFileName(const std::string& grid_file);
  // A cell of a layer without thickness has no aquifer there: it holds and passes no water.
  static bool HoldsWater(const aquifer_layer& l, int r, int c) { return l.thickness[r][c] > 0; }
  // The progress lines are due at the stored hour (also the layer log entries).
  bool ProgressDue() const;
  double Dx(int r, int c) const { return cell_size_x[r][c]; }
  double Dy(int r, int c) const { return cell_size_y[r][c]; }

  // -- section --
  int maxiter = 0;              // sweeps per layer and sub-step, at most (at least 1)
  double maxerror_allowed = 0;  // [m] convergence and oscillation tolerance
  double alpha = 0;             // [-] weight of the new neighbour heads
  double sor_parameter = 0;     // [-] fixed relaxation factor
  int adaptive_relaxation = 0;  // 1: sor_parameter <= 0
  int layer_count = 0;
  int control_row = 0, control_column = 0;
  std::string control_point_path;  // with the output directory
  int use_pond_flag = 0;
  int pond_used = 0;
  int lake_flow_control = 0, lake_init_method = 0;

  // -- grids of other owners --
  irrigation_table_entry* irrigation_entries = nullptr;
  float** elevation = nullptr;             // [m]
  float** groundwater_distance = nullptr;  // [m]
  float** baseflow = nullptr;              // [m/s]
  float** soil_given = nullptr;   // "_baseflow_over_cell_" [mm/sub-step over the cell] or null
  float** pond = nullptr;         // [mm], only with pond_used
  float** cell_size_x = nullptr;  // [m] registry grid or own uniform grid
  float** cell_size_y = nullptr;
  bool owns_cell_sizes = false;
  float** thaw_depth = nullptr;       // [m] or null
  float** zone_codes = nullptr;       // grid whose codes zone_index maps
  std::vector<aquifer_layer> layers;  // 1..layer_count

  // -- layer 1 below the soil columns --
  // What layer 1 asked of the soil minus what the soil gave, summed over the sub-steps
  // [mm over the cell]: layer 1's head starts that far below the soil's water table. Kept
  // only with a soil model that reports what it gave.
  double** deficit = nullptr;
  double** asked = nullptr;        // [mm] asked of the soil in the last sub-step
  float** deficit_grid = nullptr;  // "gw_deficit_1", written and read with layer 1's heads
  int deficit_index = 0;
  std::string deficit_file;
  // -- solver state --
  double max_error = 0;  // [m]
  int iteration_count = 0;
  long oscillation_count = 0;
  double oscillation_sum = 0, oscillation_max = 0;  // [m]
  double relaxation_mean = 0;                       // mean factor of the last sweep
  // Coefficients of the layer being solved, fixed during its sweeps; halo like the heads.
  double** cond_x = nullptr;      // [m2/s] conductance of the face to the next column
  double** cond_y = nullptr;      // [m2/s] face to the next row
  double** rhs = nullptr;         // [m3/s] the part of the numerator fixed during the sweeps
  double** diag_coeff = nullptr;  // [m2/s] denominator; 0: the cell keeps its head
  // Per cell of the layer being solved (rows and columns 0..n+1): what a sweep does there.
  enum : unsigned char { skip_cell = 0, fixed_cell = 1, free_cell = 2, confined_cell = 3 };
  std::vector<unsigned char> cell_kind;
  int prepared_layer = 0;       // layer whose coefficients are set; 0 at the start of a sub-step
  std::vector<double> row_sum;  // per-row sums, added in row order after a pass
  std::vector<long> row_count;
  std::vector<double> row_max;

  // -- control points --
  std::vector<dated_row> control_rows;  // rows 1..control_capacity
  std::vector<float> control_values;    // the rows' values, one block
  long control_capacity = 0;
  long control_count = 0;

  // -- kept, never read --
  discharge_arrays* Qg = nullptr;
  riverflow_table* riverflow = nullptr;

  // -- tracers --
  std::vector<gw_tracer> gw_tracers;  // 1..ntracers
  // Per layer [1..layer_count]: the water its tracer was mixed into in the last sub-step
  // [m3], and the share of its outflows a cell's tracer leaves with (1 unless the cell
  // gives more water than it holds).
  std::vector<double**> water_after, tracer_share;
  zone_cells tracer_zone_cells;  // cells of the tracer statistics, made on first use

 private:
  void ReadSection();
  void CheckControlPoint();
  void ReadPondFlag();
  void LookUpGrids();
  void CheckLayerValues();
  // without_state: the grids read on a warm start that have no full-precision file.
  void CreateLayers(std::vector<std::string>& without_state, std::vector<std::string>& stale_state);
  void CreateDeficit(std::vector<std::string>& without_state,
                     std::vector<std::string>& stale_state);
  void CreateControlPointFile();
  void CreateTracers(int count, const tracer_info_entry* table, statfile_entry* statfile_registry,
                     int registry_count);
  // A float grid: value in the model area, nodata elsewhere.
  float** NewGrid(float value);
  double** NewHalo();
  void FreeHalo(double**& m);
  // Registers in the next free entry (12 when none is free).
  int Register(float** grid, const std::string& file_name, const std::string& identifier,
               int writecode);
  void Release(float**& grid, int& index);
  void PrepareSweeps(int L);
  template <bool Adaptive>
  double SweepRow(int L, int r);
  template <bool Adaptive>
  double SweepColours(int L);
  double CellVolumes(int L, int r, int c, double v[6], bool has_flux[6]) const;
  void TracerShares();
  double MixTracers(int L, int r, int c, double W0, const double volume[6], const bool has_flux[6]);
  void AddTracerStatistics(int L);
  void ReleaseLayers();
  // -- full-precision state beside the heads and deficit grids (gwflow_state.cpp) --
  void ClaimStateFiles();
  // The grid of the entry is written under its own name in this step.
  bool StateDue(int index) const;
  void WriteStates();
  template <class Value>
  void WriteState(const std::string& grid_file, const std::string& identifier, Value&& value);
  // Puts the file's values into the cells of the model area where it holds data, when
  // they are those of `grid` as read (the grid written with them). Without the file its
  // name goes to `without`; a grid written otherwise (edited by hand) keeps its values and
  // `stale` gets why.
  void ReadState(const std::string& grid_file, const std::string& identifier, float** grid,
                 double** values, std::vector<std::string>& without,
                 std::vector<std::string>& stale);
  // Writes the pending statistics rows and frees the tracers; the first write failure is
  // thrown after everything is freed.
  void ReleaseTracers();
};
