// Land-use table entries for tests, built in code rather than read from a table.
// Header only: shared by the control test files.
#pragma once

#include <vector>

#include "control/landuse.h"

// Fixpoints on the given days with one value curve for every parameter and no altitude
// dependence; index 0 is the wrap-around slot as the reader fills it.
inline void SetFixpointCurve(landuse_table_entry& e, int method, const std::vector<int>& days,
                             const std::vector<float>& curve) {
  e.method = method;
  e.fixpoint_count = static_cast<int>(days.size());
  e.JulDays = {days.back() - 366};
  e.JulDays.insert(e.JulDays.end(), days.begin(), days.end());
  e.JulDays_work = e.JulDays;
  std::vector<float> v = {curve.back()};
  v.insert(v.end(), curve.begin(), curve.end());
  for (auto* a : {&e.Albedo, &e.LAI, &e.Z0, &e.VCF, &e.RootDepth, &e.rsc, &e.rs_interception,
                  &e.rs_evaporation, &e.SR_ResidCovrg, &e.SR_StemDiameter})
    *a = v;
  e.AltDep.assign(v.size(), 0.0f);
}
