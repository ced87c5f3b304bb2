// A reservoir (SP element) at the outlet of its routing subbasin. Each step it takes the
// subbasin's outflow in, mixes its tracers, releases what its seasonal rule gives for its
// volume, and hands that back as the subbasin's outflow. Several reservoirs of a subbasin
// lie in series; the last one gives irrigation and the abstractions their water.
//
// Element text, after "SP": its code, then "file = <output table>", "V0 = <volume m3>",
// "C0 = <concentration of each tracer>" and optionally "dTmin = <s>" after C0.
// Rule section "[abstraction_rule_reservoir_<code>]": volumes [m3] and outflows [m3/s].
// Writes: its output table, one row per step.
//
// With lake modelling on the element is a lake: the cells of "lake_codes" holding its code,
// whose water is the soil model's ponding [mm] on them. Each step it reads that water back,
// levels it, books rain, evaporation and groundwater exchange of its wet cells and runs the
// reservoir balance. Reads "lake_codes", "ponding_storage" (else "ponding_storage_top"),
// "max_ponding_storage", "zonegrid_soilmodel", "[elevation_model]", "real_transpiration1",
// the water input, optionally "q_down" and "baseflow", and per tracer its ponding
// concentration stack. Writes "W_V_Table_<code>.dat" (level/volume table) in the working
// directory and the lake's ponding.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "routing/abfluss_rules.h"
#include "routing/abfluss_tracer.h"

// Balance terms of one step, in the order of the output table.
namespace balance_term {
inline constexpr int Qin = 0, Qout = 1, Irrig = 2, QGW = 3, ETR = 4, PREC = 5, dV = 6, Abstr = 7,
                     Err = 8, count = 9;
}

// What the routing subbasin hands to each of its reservoirs.
struct reservoir_setup {
  diagstream* diag = nullptr;
  const std::vector<routing_tracer_record>* tracers = nullptr;  // 1..tracer_count
  int tracer_count = 0;
  int subbasin_code = 0;
  const int* zone_index = nullptr;
  const row_extent* row_extents = nullptr;
  int ncols = 0, nrows = 0;
  float cellsize = 0, nodata_value = 0;
  int lake_switch = 0;
  int max_zone_code = 0;
  const char* input_dir = nullptr;
  const char* output_dir = nullptr;
};

// The grids a lake works on, [row][col] from 1; stacks [row][col][layer].
struct lake_grids {
  float** codes = nullptr;               // lake code per cell
  float** ponding = nullptr;             // [mm] the lake's water
  float** max_ponding = nullptr;         // [mm]
  float** zones = nullptr;               // subbasin code per cell
  float** elevation = nullptr;           // [m]
  float** evaporation = nullptr;         // [mm/step]
  float** water_input = nullptr;         // [mm/step]
  float*** q_down = nullptr;             // optional; layer 0
  float** baseflow = nullptr;            // optional; [m/s] with groundwater, else [mm/sub-step]
  std::vector<float***> tracer_storage;  // [1..n], layer 0: the tracer in the ponding ...
  std::vector<char> tracer_amount;       // [1..n] ... as conc x ponding [mm] when 1, else conc

  // The concentration of the ponding of a cell holding p mm, and the value that stores c.
  double Concentration(int t, int r, int c, float p) const {
    const float v = tracer_storage[t][r][c][0];
    return tracer_amount[t] ? (p > 0 ? v / p : 0.0) : v;
  }
  float Stored(int t, double conc, float p) const {
    return static_cast<float>(tracer_amount[t] ? conc * p : conc);
  }
};

// Error codes of lakes, each named once.
namespace lake_err {
inline constexpr int tops = 213, outside_subbasin = 224, table_file = 225;
}

class SP_class {
 public:
  SP_class() = default;

  void Configure(const reservoir_setup& setup);
  // A relative name gets the directory in front.
  static void ResolvePath(const char* directory, std::string& name);

  // -- set-up --
  void ParseDescription(std::FILE* control_file, int code, const std::string& text);
  void ReadRules(std::FILE* control_file);
  void FindSection(std::FILE* control_file, const std::string& name);
  void WriteOutputHeader();

  // -- step --
  // Mean outflow [m3/s] of a step of dt minutes with inflow [m3/s], by the rule over
  // sub-intervals of dTmin; element_state is not changed.
  double ComputeOutflow(long year, long month, long day, long hour, double inflow, float dt);
  // One step: withdrawals irrigation and abstraction [m3], inflow[0] [m3/s] with the
  // concentrations of zone_flow at the subbasin's zone; a year below 1 is a warm-up step.
  void WaterBalance(float dt, const slot_rows& zone_flow, const std::vector<float>& inflow,
                    long year, long month, long day, long hour, double irrigation,
                    double abstraction);
  static double WeightedMean(double a, double b, double wa, double wb);

  // -- lakes: level and volume of the water (0 for a reservoir that is not a lake) --
  double LevelFromVolume(double volume) const;
  double VolumeFromLevel(double level) const;
  void DistributeVolume(double volume);
  void SetLakeGrids(const lake_grids& grids, int warm);
  // How the groundwater exchange reads "baseflow": m/s with the groundwater model on,
  // else mm per soil sub-step.
  void SetGroundwaterLink(bool on, int substeps);
  // Finds the cells, checks them, builds and writes the level/volume table.
  void InitLake();
  double ReadLakeState(std::vector<double>& out) const;
  void ReadInitialLakeState();
  // Takes up to m3 for irrigation off the lake's cells before the soil model sees them;
  // returns what was taken.
  double TakeIrrigation(double m3);

  // -- output --
  void AppendOutputRow(long year, long month, long day, long hour);
  void FlushBuffers(int flag);

  bool IsLake() const { return lake_switch != 0; }
  double Volume() const { return element_state[0]; }
  // Water the soil model added to the lake between the steps, summed [m3].
  double Exchange() const { return exchange_m3; }

  int code = 0;
  int subbasin_code = 0;
  int tracer_count = 0;
  std::vector<double> element_state;   // [0] volume [m3], [k] concentration of tracer k
  std::vector<double> previous_state;  // lakes: element_state before the read-back
  std::vector<double> lake_state;      // lakes: the lake as read back from the ponding
  double outflow = 0;                  // of the last step [m3/s]
  double dTmin = 60;                   // sub-interval of the rule [s]
  rule_table rules;                    // volumes [m3], outflows [m3/s]
  double table_top = 0;                // largest volume of the rule table [m3]
  int lake_switch = 0, warm_start = 0;
  long date[4] = {};  // year, month, day, hour of the last step

  // Balance terms of the last step: [m3], [mm] over the wet area, [m3/s].
  double area_m2 = 0;
  double m3[balance_term::count] = {}, mm[balance_term::count] = {}, m3s[balance_term::count] = {};

  std::string output_file;

  // -- lake --
  struct cell {
    int r, c;
  };
  std::vector<cell> lake_cells;  // the cells of the box that hold the code
  int lake_box[4] = {};          // first row, last row, first column, last column
  std::vector<double> levels;    // [0..M-1] from the top down to the bottom [m]
  std::vector<double> volumes;   // [m3] of each level
  int cell_size = 0;             // [m]
  int zone_nodata = 0;
  std::vector<double> ground;      // elevations of the lake's cells, ascending [m]
  double distributed_volume = 0;   // [m3] put on the cells last
  double irrigation_taken_m3 = 0;  // taken off the cells for this step's irrigation
  double exchange_m3 = 0;
  // Volume put on the cells less the volume asked for: of the last distribution, and summed
  // over the distributions read back since the start [m3].
  double distribution_gap_m3 = 0, distribution_m3 = 0;

 private:
  // Outflow of a lake whose volume is above its rule table.
  double SpillAbove(int column, double volume, double inflow) const;
  // Volumes and levels from the terrain of the lake's cells.
  void BuildLevelTable(double top, double bottom);
  void WriteLevelTable() const;
  void LakeTerms(double T);
  double LevelOnCells(double volume) const;  // [m] for a volume [m3]

  lake_grids grids;
  bool groundwater_on = false;
  int substeps = 1;
  int max_zone_code = 0;
  const row_extent* row_extents = nullptr;
  int nrows = 0;
  diagstream* diag = nullptr;
  const std::vector<routing_tracer_record>* tracers = nullptr;
  const int* zone_index = nullptr;
  const char* output_dir = nullptr;
  const char* input_dir = nullptr;
  element_rows rows;
};
