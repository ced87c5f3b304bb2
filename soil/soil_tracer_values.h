// How the soil model keeps a tracer per layer, for the soil model and for the sub-models
// that read its registered stack: an evaporating tracer as a concentration, any other as
// an amount (concentration x the layer's water in mm). Its layer-1 concentration grid
// shows dry_value where layer 1 holds no water: an output marker, never a concentration.
// An evaporating tracer's grid shows no marker there, only the 0 of a layer without water:
// a reader tells a dry layer by its water content.
#pragma once

namespace soil_tracer_values {

inline constexpr double grid_dry_theta = 0.0001;  // [-] layer 1 at or below this is dry ...
inline constexpr float grid_dry_value = 99999;    //   ... and its grid shows this

inline constexpr double mm_per_m = 1000.0;

// The concentration of a layer's water from the value the stack keeps; dry_value where the
// layer's water content is not above dry_limit (only a stored amount needs water).
inline double LayerConcentration(double stored, bool evaporating, double theta, double thickness_m,
                                 double dry_limit, double dry_value) {
  if (evaporating) return stored;
  if (!(theta > dry_limit)) return dry_value;
  return stored / (theta * mm_per_m * thickness_m);
}

}  // namespace soil_tracer_values
