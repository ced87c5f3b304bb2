// Dynamic phenology: the daily advance of a cell's phenological state for the land uses
// given with DynamicPhenology_1..4. Forcing units (temperature above a base, sped up by
// drought) are summed until a threshold starts the season; chilling during dormancy
// lowers that threshold; DynamicPhenology_3 moves each dynamic fixpoint to the day its
// forcing threshold is reached, DynamicPhenology_4 also moves its leaf-fall fixpoint to
// the fifth cold day.
//
// The kernels work on one cell and one vegetation layer and touch nothing else; the
// daily update of defaultini loads the state from the grids, calls them and stores it.
#pragma once

#include <string_view>

struct landuse_table_entry;

namespace phenology {

// The phenology's states that are stacks, not grids: "TemperatureMOVAVG7" (the daily means
// of the last seven days) and "MultipleStartTimes"k (the fixpoint days of layer k). Given in
// the control file as a standard or variable grid, such a state is read from its file as a
// stack, the form a run writes it in at its end.
bool IsStateStack(std::string_view identifier);

inline constexpr float drought_limit_m = 150.0f;  // suction with full drought speed-up
inline constexpr int leaf_fall_cold_days = 5;     // cold days in a row that start leaf fall

// State of one vegetation layer of a cell.
struct layer_state {
  float forcing = 0;    // F, sum of forcing units
  float start = -1;     // P, Julian day of the phenological start; < 0: not yet
  float chilling = 0;   // K, sum of chilling units
  float threshold = 0;  // F*, forcing threshold of the cell
};

// State shared by the layers of a cell.
struct cell_state {
  float temperature = 0;   // T, daily mean [degC]
  float temperature7 = 0;  // T7, 7-day moving average [degC]
  float theta = 0;         // W, mean suction of the root zone
  bool has_theta = false;  // W is given
  float leaf_fall = 0;     // V, day leaf fall started; 0: not yet
  float cold_days = 0;     // Q, days in a row with T7 below the xylem-stop temperature
};

// The cell's fixpoint days of one layer: s[0] the forcing level, s[1..n_f] the days
// (0 or below: still open), slots after n_f nodata; highest is the last slot.
struct fixpoint_slots {
  float* s = nullptr;  // null: the run keeps no per-cell fixpoint days
  int highest = 0;
  float nodata = 0;
};

// Drought term D: 0 at HReduDry, 1 at drought_limit_m; 0 without W.
float DroughtTerm(const cell_state& cell, float hredu_dry);
// F + x, sped up by the stress factor times D.
float AddForcing(float forcing, float increment, float stress_factor, float drought);
// Forcing rate of DynamicPhenology_1 and _2 for a daily mean above the base.
float SigmoidRate(float temperature, float base);
// Chilling rate of DynamicPhenology_2: 0 at offset_1, 1 at peak, 0 at offset_2.
float ChillingRate(float temperature, float offset_1, float peak, float offset_2);
// First fixpoint from the second on whose day has not passed or is not set.
int NextOpenFixpoint(const fixpoint_slots& slots, int julian_day);
// TStart on the day at fixpoint p; the fixpoint after it keeps its distance.
void PlaceTStart(const landuse_table_entry& e, fixpoint_slots& slots, int p, int julian_day);
// The fixpoint days of a new season, without the altitude shift.
void RestoreFixpointDays(const landuse_table_entry& e, fixpoint_slots& slots, int julian_day);

// One day of the phenology of one layer of a cell whose land use is e.
void Advance(const landuse_table_entry& e, int julian_day, cell_state& cell, layer_state& layer,
             fixpoint_slots& slots);

}  // namespace phenology
