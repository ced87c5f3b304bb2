// The linear storage of a subbasin's direct runoff and interflow over one model step.
// Ref.: Chow, Maidment and Mays (1988), Applied Hydrology, sec. 8.4: the exact discrete
// solution of a linear reservoir with its inflow constant over the step.
#pragma once

#include <cmath>

struct linear_storage {
  float g = 0;  // [-] share of the last outflow that remains, e^(-dt/k)
  float d = 1;  // [-] share of the inflow, 1 - g
};

// dt and k in minutes; a pass-through storage (surface routing active) gives g 0, d 1.
inline linear_storage LinearStorage(float step_min, float k_min, bool pass_through) noexcept {
  if (pass_through) return {0.f, 1.f};
  const float g = std::exp(-step_min / k_min);
  return {g, 1.f - g};
}

// outflow(t) = outflow(t - 1) g + inflow(t) d, in double.
inline double StorageOutflow(const linear_storage& s, double inflow, double last_outflow) noexcept {
  return static_cast<double>(s.d) * inflow + static_cast<double>(s.g) * last_outflow;
}
