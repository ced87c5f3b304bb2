// One tracer (substance) of the run as the [substance_transport] section defines it;
// the run's table holds entries 1..ntracers (entry 0 unused).
// The table is read once by the control-file side and shared read-only by every
// sub-model; each sub-model keeps its own per-step decay factor (tracer_record).
#pragma once

#include <string>

struct tracer_info_entry {
  std::string name;      // three letters, lower case, padded with '_'
  int radioactive = 0;   // 1: decays with half_time
  int evaporating = 0;   // 1: stays behind when water evaporates
  double min_conc = 0;   // lower concentration bound [as written in the control file]
  double max_conc = 0;   // upper concentration bound
  double half_time = 0;  // half-life [d]; -9999 when not radioactive
  double gwini = 0;      // initial concentration in groundwater
  double soilini = 0;    // initial concentration in soil water
  std::string path;      // path prefix of the statistics files
  std::string statext;   // extension of the statistics files
  std::string gridext;   // extension of the concentration grid files
  int statcode = 0;      // statcode of the statistics files
  int gridcode = 0;      // writecode of the concentration grids
};
