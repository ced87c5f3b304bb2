// Irrigation rules: per irrigation code when a cell is irrigated, with how much
// water and from which source.
//
// Methods: 1 dated amounts from a list, 2 dated amounts from a schedule text,
// 3 demand by soil suction (psi_dry starts, psi_wet stops), 4 demand by the ratio of
// actual to potential evapotranspiration; other values read the suction thresholds
// and no dates. Dates carry no year: a date list is a yearly calendar.
//
// Schedule text, one or more schemes on the rest of the rule's line:
//   "starting from MM DD with XX mm to MM DD with YY mm every ZZ day"
//       dates every ZZ days, amounts linear from XX to YY;
//   "starting from MM DD with XX mm AA times every ZZ days"
//       AA dates every ZZ days, each with XX.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class diagstream;

namespace irrigation_err {
inline constexpr int rule = 29;  // a rule cannot be read
}

namespace irrigation_method {
inline constexpr int date_list = 1, schedule = 2, suction_demand = 3, et_demand = 4;
}

// Thresholds of the evapotranspiration-demand method [m of suction].
inline constexpr double et_demand_psi_dry_m = 20.0;
inline constexpr double et_demand_psi_wet_m = 3.45;

// Appended to every faulty-schedule message.
extern const char irrigation_rule_help[];

struct irrigation_table_entry {
  int code = 0;  // irrigation code of the grid "irrigation_codes"; entry 0: rule count
  std::string name;
  int method = 0;              // see irrigation_method
  int origin = 0;              // 1 groundwater, 2 surface water
  double psi_dry = 0;          // [m] suction at which demand irrigation starts
  double psi_wet = 0;          // [m] suction up to which demand irrigation fills
  double min_ETR2ETP = 0;      // [-] method 4: start below this ratio
  int tabcnt = 0;              // number of dated amounts
  std::vector<long> month;     // [1..tabcnt]
  std::vector<long> day;       // [1..tabcnt]
  std::vector<double> amount;  // [1..tabcnt] [mm/d]
};

// Logs the faulty schedule of rule number rule (its position in the table) with the
// help text and throws irrigation_err::rule.
[[noreturn]] void ReportIrrigationRuleError(diagstream& diag, int rule);

// Appends the dates of a schedule text to entry, laid out from the given year in the
// calendar of each date's own year (a scheme may run on into the next year).
// Throws irrigation_err::rule (through ReportIrrigationRuleError) on a faulty text.
void ParseIrrigationSchedule(const std::string& text, int rule, long year, diagstream& diag,
                             irrigation_table_entry& entry);

// Reads [irrigation_table] from a file positioned after its section head: the rule
// count, then the rules. Entry 0's code holds the rule count. Schedules are laid out
// from the given year.
std::unique_ptr<irrigation_table_entry[]> ReadIrrigationTable(std::FILE* file, diagstream& diag,
                                                              const std::string& object_name,
                                                              long year);
