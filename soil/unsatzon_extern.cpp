// External groundwater table imposed on the soil columns, and the water irrigation may
// pump from their saturated layers.
#include <algorithm>
#include <cmath>

#include "control/soiltable.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_column.h"

namespace {

constexpr double mm_per_m = 1000;

}  // namespace

// The table moves to the external level: layers below the old table give their drainable
// water (saturation down to field capacity), layers up to the new table fill to saturation.
void unsatzonmodellklasse::ApplyExternalGWTable(int /*external_minutes*/) {
  if (flow_control == 0) return;
  gw_table_extern_applied = true;
  const int L = soil_layers;
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      if (!(zone_grid[r][c] > nodata_value)) {
        Balance.grid[r][c] = baseflow.grid[r][c] = groundwater_distance.grid[r][c] = nodata_value;
        continue;
      }
      double d = GWTableExtern.grid[r][c];
      if (!(d > nodata_value)) {
        Balance.grid[r][c] = 0;
        continue;
      }
      const soil_table_entry& s = soil_entries[static_cast<int>(soil_types[r][c])];
      const float* p = geodetic_heads.stack[r][c];
      float* th = theta.stack[r][c];
      const auto drainable = [&](int l) {
        return s.theta_sat[l] - s.ThetaFromSuction(l, field_capacity_suction_m);
      };
      const double f = static_cast<double>(p[0]) + groundwater_distance.grid[r][c];
      const int k0 = std::clamp(static_cast<int>(groundwater_level.grid[r][c]), 1, L);
      double water = 0;  // [m] added, negative when drained
      int level = k0;

      if (d < f) {
        int k = k0;
        while (k <= L && p[k] > d) ++k;
        if (k > L) {  // below the column: its bottom
          k = L;
          d = p[L];
          GWTableExtern.grid[r][c] = p[L];
        }
        const auto drain = [&](int l, double height) {
          const double part = height * drainable(l);
          th[l] = static_cast<float>(th[l] - part / s.thickness[l]);
          water -= part;
        };
        if (k == k0) {
          drain(k0, f - d);
        } else {
          drain(k0, f - p[k0]);
          for (int l = k0 + 1; l < k; ++l) drain(l, s.thickness[l]);
          drain(k, p[k - 1] - d);
        }
        level = k;
      } else {
        // No layer fills above saturation; the balance counts what the layers took.
        const auto fill = [&](int l, double to) {
          const double before = th[l];
          th[l] = static_cast<float>(std::min(to, s.theta_sat[l]));
          water += s.thickness[l] * (th[l] - before);
        };
        if (k0 < 2 || d <= p[k0 - 1]) {
          fill(k0, th[k0] + (d - f) * (s.theta_sat[k0] - th[k0]) / s.thickness[k0]);
        } else {
          int u = k0;
          while (u > 1 && d > p[u - 1]) --u;
          for (int l = k0; l > u; --l) fill(l, s.theta_sat[l]);
          fill(u, th[u] + (d - p[u]) * (s.theta_sat[u] - th[u]) / s.thickness[u]);
          level = u;
        }
      }
      Balance.grid[r][c] = static_cast<float>(mm_per_m * water);
      groundwater_level.grid[r][c] = static_cast<float>(level);
      baseflow.grid[r][c] = 0;
      groundwater_distance.grid[r][c] = static_cast<float>(d - p[0]);
    }
}

// Drainable water [mm] of the layers from the table's layer down to, not including, L.
// It depends only on the soil type and the table's layer, so it is tabulated once.
void unsatzonmodellklasse::UpdateMaxPumping() {
  if (flow_control == 0 || !irrigation_entries) return;
  const int L = soil_layers;
  const int types = soil_entries[0].code;
  const auto at = [L](int type, int level) {
    return static_cast<std::size_t>(type) * (L + 1) + static_cast<std::size_t>(level);
  };
  if (pumpable_water.empty()) {
    pumpable_water.assign(at(types + 1, 0), 0.f);
    for (int t = 1; t <= types; ++t) {
      const soil_table_entry& s = soil_entries[t];
      for (int g = 1; g < L; ++g) {
        float pumpable = 0;
        for (int l = g; l < L; ++l)
          pumpable = static_cast<float>(
              pumpable + mm_per_m * s.thickness[l] *
                             (s.theta_sat[l] - s.ThetaFromSuction(l, field_capacity_suction_m)));
        pumpable_water[at(t, g)] = pumpable;
      }
    }
  }
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (zone_grid[r][c] == nodata_value || !InRegion(r, c)) {
        Max_Pumping.grid[r][c] = nodata_value;
        continue;
      }
      const int g = std::max(1, static_cast<int>(groundwater_level.grid[r][c]));
      Max_Pumping.grid[r][c] =
          g < L ? pumpable_water[at(static_cast<int>(soil_types[r][c]), g)] : 0.f;
    }
}
