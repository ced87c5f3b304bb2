// An abstraction (AL element): takes water from the river at the outlet of its routing
// subbasin once per step. "intern" and "intern_with_rule" hand it to the internal inflow
// (ZL ... intern) with the element's code; "extern", "from_file" and "extern_with_rule"
// take it out of the model and write an output table.
//
// Element text, after "AL": its code, "=", then the mode word and
//   intern            min_flow fraction max_amount unit
//   extern            output_file min_flow fraction max_amount unit
//   from_file         input_file = <table> column = <n> output_file = <table>
//   intern_with_rule
//   extern_with_rule  output_file
// min_flow and max_amount in mm per step, or m3/s when the unit word says so.
// Rule section "[abstraction_rule_abstraction_<code>]": river flows and amounts [m3/s],
// optionally followed by a line "TargetCap = <capacity per column [m3/s]>".
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "framework/tablefile.h"
#include "routing/abfluss_rules.h"
#include "routing/abfluss_tracer.h"

namespace abstraction_mode {
inline constexpr int none = 0, intern = 1, external = 2, from_file = 3, intern_with_rule = 4,
                     extern_with_rule = 5;
}

// What the routing subbasin hands to each of its abstractions.
struct abstraction_setup {
  diagstream* diag = nullptr;
  const std::vector<routing_tracer_record>* tracers = nullptr;  // 1..tracer_count
  int tracer_count = 0;
  int subbasin_code = 0;
  float subbasin_area = 0;  // [km2]
  float area_factor = 1;    // [-]
  float time_step = 0;      // [min]
  const char* input_dir = nullptr;
  const char* output_dir = nullptr;
};

class AL_class {
 public:
  AL_class() = default;

  void Configure(const abstraction_setup& setup);
  static void ResolvePath(const char* directory, std::string& name);

  // -- set-up --
  // text: the element's own text after "AL"; the start date positions a from_file table.
  void ParseDescription(std::FILE* control_file, int code, const std::string& text, int nsubint,
                        long year, long month, long day, long hour);
  void ReadRules(std::FILE* control_file);
  void FindSection(std::FILE* control_file, const std::string& name);
  // The routing subbasin's area once the zone grid has fixed it [km2].
  void SetArea(float area);
  void ConnectInflow(int zone, float area, float factor);

  // -- step --
  // Amount [mm/step] taken from available [mm/step], of which earlier abstractions of the
  // subbasin took taken (to which the amount is added); never below 0.
  float ComputeAbstraction(const slot_rows& zone_flow, double& taken, float available, long year,
                           long month, long day, long hour);
  // Amount [mm/step] of the rule for river flow Q [m3/s].
  float ComputeRuleAmount(const slot_rows& zone_flow, long year, long month, long day, long hour,
                          float Q);
  static double M3sToMm(double q, double area, double time_step);
  static double MmToM3s(double x, double area, double time_step);

  // -- output --
  void AppendOutputRow(long year, long month, long day, long hour,
                       const std::vector<float>& values);
  void FlushBuffers(int flag);

  bool FeedsInflow() const {
    return abstraction_mode == abstraction_mode::intern ||
           abstraction_mode == abstraction_mode::intern_with_rule;
  }
  bool WritesTable() const {
    return abstraction_mode == abstraction_mode::external ||
           abstraction_mode == abstraction_mode::from_file ||
           abstraction_mode == abstraction_mode::extern_with_rule;
  }
  bool Connected() const { return connected_zone >= 1; }

  int code = 0;
  int subbasin_code = 0;
  int tracer_count = 0;
  float subbasin_area = 0;  // [km2]
  float area_factor = 1;    // [-]
  float time_step = 0;      // [min]
  int abstraction_mode = abstraction_mode::none;
  float min_flow = 0;         // left in the river [mm/step]
  float fraction = 0;         // share of the flow above min_flow [-]
  float max_amount = 0;       // [mm/step]
  bool cubic_metres = false;  // min_flow and max_amount were given in m3/s
  std::string input_file, output_file;
  int input_column = 0;  // value column of the table, 0 = first after the date
  std::unique_ptr<tablefile_class> reader;
  rule_table rules;               // river flows and amounts [m3/s]
  std::vector<float> target_cap;  // [1..k] capacity of the receiving inflow [m3/s]
  bool capped = false;            // a TargetCap line was read
  int connected_zone = -1;        // zone of the receiving routing subbasin
  float connected_area = -1.0f;   // [km2]
  float connected_factor = 1.0f;  // [-]
  long date[4] = {};              // year, month, day, hour of the last step

 private:
  diagstream* diag = nullptr;
  const std::vector<routing_tracer_record>* tracers = nullptr;
  const char* input_dir = nullptr;
  const char* output_dir = nullptr;
  element_rows rows;
  double AreaKm2() const { return static_cast<double>(subbasin_area) / area_factor; }
  void OpenTable(long year, long month, long day, long hour);
  void WriteTableHeader();
};
