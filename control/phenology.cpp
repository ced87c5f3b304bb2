/*
 * Carries the phenology of one cell and vegetation layer forward by a day. Advance picks a model
 * by the land use's method; each model sums forcing and notes the day on which a threshold is
 * reached, as layer.start or as a fixpoint day in the slots. Slots 1 and up hold days, with -1 for
 * not yet reached; the degree-day model keeps a forcing level in slot 0. Days must be stepped one
 * by one, since resets and some thresholds hang on single days tested for equality.
 */
#include "control/phenology.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "control/landuse.h"

namespace phenology {

bool IsStateStack(std::string_view identifier) {
  constexpr std::string_view history = "TemperatureMOVAVG7", days = "MultipleStartTimes";
  if (identifier == history) return true;
  if (!identifier.starts_with(days) || identifier.size() == days.size()) return false;
  const std::string_view layer = identifier.substr(days.size());
  return std::all_of(layer.begin(), layer.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

namespace {

using namespace landuse_method;

// The slots are optional. PlaceTStart, NextOpenFixpoint and RestoreFixpointDays use them untested,
// so callers ask here first.
bool Has(const fixpoint_slots& slots) {
  return slots.s != nullptr;
}

// DynamicPhenology_1, and _2 and _4 while they have no chilling history.
void AdvanceSigmoid(const landuse_table_entry& e, int j, cell_state& cell, layer_state& layer,
                    fixpoint_slots& slots, float drought) {
  if (layer.start < 0 && j >= e.DP1_t1_dorm) {
    layer.forcing = AddForcing(layer.forcing, SigmoidRate(cell.temperature, e.DP1_T_Bf),
                               e.StressFactorDynPhen, drought);
    if (layer.forcing > e.FStar) {
      layer.start = static_cast<float>(j);
      if (e.method == dynamic_phenology_4 && Has(slots))
        PlaceTStart(e, slots, NextOpenFixpoint(slots, j), j);
    }
  }
  // Runs after the forcing step, so a start found on the reset day itself is wiped again.
  if (j == e.JDReset_TStart) {
    layer.forcing = 0, layer.start = -1, cell.leaf_fall = 0;
    if (Has(slots)) RestoreFixpointDays(e, slots, j);
  }
}

void AdvanceChilledSigmoid(const landuse_table_entry& e, int j, cell_state& cell,
                           layer_state& layer, float drought) {
  if (layer.start < 0 && j >= e.DP2_t1_dorm) {
    layer.forcing = AddForcing(layer.forcing, SigmoidRate(cell.temperature, e.DP2_T_Bf),
                               e.StressFactorDynPhen, drought);
    if (layer.forcing > layer.threshold) layer.start = static_cast<float>(j);
  }
  // With a t0 of 305 and a t1 of 32 this covers day 305 to the year's end and days 1 to 31.
  if (j >= e.DP2_t0_dorm || j < e.DP2_t1_dorm)  // dormancy, across the year end
    layer.chilling += ChillingRate(cell.temperature, e.DP2_Offset_1, e.DP2_T_Bc, e.DP2_Offset_2);
  if (j == e.JDReset_TStart) layer.forcing = 0, layer.start = -1;
  if (j == e.DP2_t0_dorm - 1) layer.chilling = 0;
  // Set on the day before forcing begins, after that day's chilling was added. With a = 1000, b =
  // -0.01 and 50 units of chilling the threshold is about 607.
  if (j == e.DP2_t1_dorm - 1)
    layer.threshold = e.DP2_Par_a * std::exp(e.DP2_Par_b * layer.chilling);
}

void AdvanceDegreeDays(const landuse_table_entry& e, int j, cell_state& cell, layer_state& layer,
                       fixpoint_slots& slots, float drought) {
  if (!Has(slots)) return;
  float* s = slots.s;
  const int nf = e.fixpoint_count;
  const int m = NextOpenFixpoint(slots, j);
  const bool open = m <= nf;
  if (open && j >= e.JulDays[m] && e.ForcingThreshold[m] > 0) {
    // The nominal day of a dynamic fixpoint has come before its threshold.
    s[m] = static_cast<float>(e.JulDays[m]);
    s[0] = e.ForcingThreshold[m];
  }
  const float excess = cell.temperature > e.DP1_T_Bf ? cell.temperature - e.DP1_T_Bf : 0.0f;
  layer.forcing = AddForcing(layer.forcing, excess, e.StressFactorDynPhen, drought);
  if (open && s[m] < 0 && layer.forcing >= e.ForcingThreshold[m]) {
    s[m] = static_cast<float>(j);
    s[0] = e.ForcingThreshold[m];
  }
  // Clears the slots after the day's own step. Fixpoints with a negative threshold or a nominal
  // day up to 1 get that day at once, the others wait at -1.
  if (j == 1) {
    layer.forcing = 0;
    s[0] = 0;
    for (int k = 1; k <= nf; ++k)
      s[k] =
          e.ForcingThreshold[k] < 0 || e.JulDays[k] <= 1 ? static_cast<float>(e.JulDays[k]) : -1.0f;
  }
}

void AdvanceChillingDays(const landuse_table_entry& e, int j, cell_state& cell, layer_state& layer,
                         fixpoint_slots& slots, float drought) {
  if (layer.start < 0 && j >= e.DP4_t1_dorm) {
    const int p = Has(slots) ? NextOpenFixpoint(slots, j) : 0;
    const float excess = cell.temperature >= e.DP4_T1 ? cell.temperature - e.DP4_T1 : 0.0f;
    layer.forcing = AddForcing(layer.forcing, excess, e.StressFactorDynPhen, drought);
    if (layer.forcing > layer.threshold) {
      layer.start = static_cast<float>(j);
      if (Has(slots)) PlaceTStart(e, slots, p, j);
    }
  }
  // Chilling goes on while the start is still missing, and the threshold below follows it daily;
  // today's forcing was compared with the threshold of the day before.
  if ((j >= e.DP4_t0_dorm || layer.start < 0) && cell.temperature <= e.DP4_T0) layer.chilling += 1;
  if (j == e.JDReset_TStart) {
    layer.forcing = 0, layer.start = -1, cell.leaf_fall = 0;
    if (Has(slots)) RestoreFixpointDays(e, slots, j);
  }
  if (j == e.DP4_t0_dorm - 1) layer.chilling = 0;
  // The logarithm needs a positive count. With a = 400, b = -50 and 20 chilling days the threshold
  // is about 250.
  if (j >= e.DP4_t1_dorm - 1 && layer.start < 0)
    layer.threshold =
        layer.chilling > 0 ? e.DP4_Par_a + e.DP4_Par_b * std::log(layer.chilling) : e.DP4_Par_a;

  // Leaf fall on the fifth cold day in a row, at the latest on the nominal day.
  if (j >= e.DP4_t_xs1 && cell.leaf_fall <= 0 && layer.start > 0) {
    cell.cold_days = cell.temperature7 < e.DP4_T_xylstop ? cell.cold_days + 1 : 0;
    const int n = e.DP4_SPSLF;
    const bool in_table = n >= 1 && n <= e.fixpoint_count;
    const int nominal = in_table ? e.JulDays[n] : -1;
    if (cell.cold_days >= leaf_fall_cold_days || j >= nominal) {
      if (in_table && Has(slots) && n + 1 <= slots.highest) {
        float* s = slots.s;
        const float jf = static_cast<float>(j);
        // Has to come before s[n] is overwritten: 280 and 310 with leaf fall on day 265 become 265
        // and 295.
        s[n + 1] = jf + s[n + 1] - s[n];  // the next fixpoint keeps its distance
        s[n] = jf;
        // Earlier fixpoints that are unset, later than today or out of order go to the day before
        // leaf fall.
        for (int m = 1; m < n; ++m)
          if (s[m] > jf || s[m] < 0 || s[m - 1] > s[m]) s[m] = jf - 1;
      }
      cell.leaf_fall = static_cast<float>(j);
    }
  }
}

}  // namespace

// For an hredu_dry below drought_limit_m the term rises from 0 at hredu_dry to 1 at the limit, and
// goes on above 1 beyond it.
float DroughtTerm(const cell_state& cell, float hredu_dry) {
  if (!cell.has_theta || cell.theta < hredu_dry) return 0.0f;
  const float excess = cell.theta - hredu_dry;
  return static_cast<float>(static_cast<double>(excess) / (drought_limit_m - hredu_dry));
}

// A stress factor of 0.5 and a drought term of 0.4 turn an increment of 10 into 12.
float AddForcing(float forcing, float increment, float stress_factor, float drought) {
  if (stress_factor <= 0) return forcing + increment;
  const float speed_up = stress_factor * drought;
  return static_cast<float>(forcing + static_cast<double>(increment) * (speed_up + 1.0));
}

// At 18.4 degrees above base the rate is half of 28.4; just above base it jumps from 0 to about
// 0.9.
float SigmoidRate(float temperature, float base) {
  if (temperature <= base) return 0.0f;
  const float excess = temperature - base;
  return static_cast<float>(28.4 / (1.0 + std::exp(-0.185 * (excess - 18.4))));
}

// A triangle: with -3, 5 and 12 the rate is 0.5 at 1, 1 at 5 and 0.5 at 8.5.
float ChillingRate(float t, float offset_1, float peak, float offset_2) {
  if (t <= offset_1) return 0.0f;
  if (t <= peak && t < offset_2) return (t - offset_1) / (peak - offset_1);
  if (peak < t && t < offset_2) return (offset_2 - t) / (offset_2 - peak);
  return 0.0f;
}

// Returns the first slot that is unset or not yet passed, or the last used one when all are
// passed; a slot at nodata ends the list. Days 100, 150 and -1 give 3 on day 160.
int NextOpenFixpoint(const fixpoint_slots& slots, int julian_day) {
  const float* s = slots.s;
  const float j = static_cast<float>(julian_day);
  if (j <= s[1] || s[1] <= 0) return 1;
  int p = 1;
  while (p < slots.highest && s[p + 1] > slots.nodata + 1) {
    ++p;
    if (j <= s[p] || s[p] <= 0) break;
  }
  return p;
}

void PlaceTStart(const landuse_table_entry& e, fixpoint_slots& slots, int p, int julian_day) {
  // Only a fixpoint of the land use can become TStart; the one after it, if any, follows.
  if (p < 1 || p > e.fixpoint_count) return;
  slots.s[p] = static_cast<float>(julian_day);
  if (p + 1 <= e.fixpoint_count) slots.s[p + 1] = static_cast<float>(e.JulDays[p + 1] + julian_day);
}

void RestoreFixpointDays(const landuse_table_entry& e, fixpoint_slots& slots, int julian_day) {
  for (int m = 1; m <= e.fixpoint_count; ++m) {
    const bool dynamic = e.method == dynamic_phenology_3 && e.ForcingThreshold[m] >= 0;
    slots.s[m] = dynamic && julian_day < e.JulDays[m] ? -1.0f : static_cast<float>(e.JulDays[m]);
  }
}

void Advance(const landuse_table_entry& e, int julian_day, cell_state& cell, layer_state& layer,
             fixpoint_slots& slots) {
  const float drought = DroughtTerm(cell, e.HReduDry);
  // An active forcing flag takes the sigmoid model whatever the method, so it is tested ahead of
  // methods 2 to 4.
  if (e.method == dynamic_phenology_1 || e.forcing_active) {
    AdvanceSigmoid(e, julian_day, cell, layer, slots, drought);
  } else if (e.method == dynamic_phenology_2) {
    AdvanceChilledSigmoid(e, julian_day, cell, layer, drought);
  } else if (e.method == dynamic_phenology_3) {
    AdvanceDegreeDays(e, julian_day, cell, layer, slots, drought);
  } else if (e.method == dynamic_phenology_4) {
    AdvanceChillingDays(e, julian_day, cell, layer, slots, drought);
  }
}

}  // namespace phenology
