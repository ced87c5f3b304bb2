// A reservoir (SP element) at the outlet of its routing subbasin. Each step it takes the
// subbasin's outflow in, mixes its tracers, releases what its seasonal rule gives for its
// volume, and hands that back as the subbasin's outflow. Several reservoirs of a subbasin
// lie in series; the last one gives irrigation and the abstractions their water.
//
// Element text, after "SP": its code, then "file = <output table>", "V0 = <volume m3>",
// "C0 = <concentration of each tracer>" and optionally "dTmin = <s>" after C0.
// Rule section "[abstraction_rule_reservoir_<code>]": volumes [m3] and outflows [m3/s].
// Writes: its output table, one row per step.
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
  const char* input_dir = nullptr;
  const char* output_dir = nullptr;
};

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
  void DistributeVolume(double volume);
  void InitLake() {}
  void ReadInitialLakeState() {}

  // -- output --
  void AppendOutputRow(long year, long month, long day, long hour);
  void FlushBuffers(int flag);

  bool IsLake() const { return lake_switch != 0; }
  double Volume() const { return element_state[0]; }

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

 private:
  diagstream* diag = nullptr;
  const std::vector<routing_tracer_record>* tracers = nullptr;
  const int* zone_index = nullptr;
  const char* output_dir = nullptr;
  const char* input_dir = nullptr;
  element_rows rows;
};
