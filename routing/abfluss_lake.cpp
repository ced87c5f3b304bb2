// The lake form of a reservoir element: its cells, its level/volume table, and the
// exchange of its water with the ponding grid.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "framework/output_files.h"
#include "framework/subbasin_code.h"
#include "framework/textio.h"
#include "routing/abfluss_reservoir.h"

// -- constants --
namespace {
constexpr double mm_per_m = 1000;
constexpr float top_tolerance_m = 0.01f;
// Level bands from the top down: spacing [m] and depth [m] of the first two.
constexpr double band1_step = 0.01, band1_depth = 4;
constexpr int band1_levels = 400;
constexpr double band2_step = 0.02, band2_depth = 10;
constexpr int band2_levels = 500;
constexpr double band3_step = 0.05;
constexpr double spill_height_m = 0.5;  // above the lake's top the inflow passes
constexpr double still_flux = 1e-10;    // a q_down below this is no flux
}  // namespace

// -- set-up --

void SP_class::SetLakeGrids(const lake_grids& g, int warm) {
  grids = g;
  warm_start = warm;
}

void SP_class::SetGroundwaterLink(bool on, int count) {
  groundwater_on = on;
  substeps = count;
}

void SP_class::InitLake() {
  if (!IsLake()) return;
  const std::string lake = "lake " + std::to_string(code);
  float reference = 0;
  bool first = true;
  lake_box[0] = lake_box[2] = 1 << 30;
  lake_box[1] = lake_box[3] = -1;
  const int own = zone_index[subbasin_code];
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      const float zone = grids.zones[r][c];
      if (static_cast<int>(zone) == zone_nodata) continue;
      if (grids.codes[r][c] != static_cast<float>(code)) continue;
      const float t = grids.elevation[r][c] + grids.max_ponding[r][c] / 1000.0f;
      if (first) {
        reference = t;
        first = false;
      } else if (std::fabs(t - reference) > top_tolerance_m) {
        std::ostringstream text;
        text << "\n============== ERROR ====================\n"
             << "Error in initialization for lake " << code << "."
             << "All Cells for a lake must have the same Altitude value for DEM + MAXPOND\n"
             << "Value at row " << r << ", col " << c << " is " << t << "\n"
             << "but first value of dhm for this lake was " << reference << "\n"
             << "\n\n=======================================\n";
        ElementFatal(diag, text.str(), lake_err::tops);
      }
      // The subbasin the soil model books the cell into: its code rounded, as the soil does.
      int zcode = 0;
      const bool inside =
          subbasin_code::Of(zone, zcode) && zcode <= max_zone_code && zone_index[zcode] == own;
      if (!inside)
        ElementFatal(diag,
                     " error in routing description or LAKE grid:\n Lake " + std::to_string(code) +
                         " must be located completely within subbasin " +
                         std::to_string(subbasin_code) + ".",
                     lake_err::outside_subbasin);
      lake_box[0] = std::min(lake_box[0], r);
      lake_box[1] = std::max(lake_box[1], r);
      lake_box[2] = std::min(lake_box[2], c);
      lake_box[3] = std::max(lake_box[3], c);
    }
  if (first)
    ElementFatal(diag,
                 " error in routing description or LAKE grid:\n Lake " + std::to_string(code) +
                     " has no cell in the grid \"lake_codes\".",
                 lake_err::outside_subbasin);

  lake_cells.clear();
  double top = -1e300, bottom = 1e300;
  for (int r = lake_box[0]; r <= lake_box[1]; ++r)
    for (int c = lake_box[2]; c <= lake_box[3]; ++c) {
      if (grids.codes[r][c] != static_cast<float>(code)) continue;
      lake_cells.push_back({r, c});
      const double z = grids.elevation[r][c];
      top = std::max(top, z + grids.max_ponding[r][c] / mm_per_m);
      bottom = std::min(bottom, z);
    }
  // A lake without depth cannot hold water, and its table would divide by 0.
  if (!(top > bottom)) {
    std::ostringstream text;
    text << "Error in initialization for " << lake << ": its top " << top
         << " equals its bottom; a lake needs a depression or a maximum ponding";
    ElementFatal(diag, text.str(), lake_err::tops);
  }
  ground.clear();
  for (const cell& k : lake_cells) ground.push_back(grids.elevation[k.r][k.c]);
  std::sort(ground.begin(), ground.end());
  BuildLevelTable(top, bottom);
  WriteLevelTable();
}

void SP_class::BuildLevelTable(double top, double bottom) {
  const double D = top - bottom;
  const int n1 = D >= band1_depth ? band1_levels : std::max(1, static_cast<int>(D / band1_step));
  const double depth1 = D >= band1_depth ? band1_depth : D;
  const double R = D >= band1_depth ? D - band1_depth : 0;
  const int n2 = R >= band2_depth ? band2_levels : static_cast<int>(R / band2_step);
  const double depth2 = R >= band2_depth ? band2_depth : R;
  const double R3 = R >= band2_depth ? R - band2_depth : 0;
  const int n3 = static_cast<int>(std::ceil(R3 / band3_step));
  levels.clear();
  for (int i = 0; i < n1; ++i) levels.push_back(top - band1_step * i);
  for (int i = 0; i < n2; ++i) levels.push_back(top - depth1 - band2_step * i);
  for (int i = 0; i < n3; ++i) levels.push_back(top - depth1 - depth2 - band3_step * i);
  levels.push_back(bottom);

  const double a = static_cast<double>(cell_size) * cell_size;
  volumes.assign(levels.size(), 0.0);
  for (size_t j = 0; j + 1 < levels.size(); ++j) {
    double v = 0;
    for (const cell& k : lake_cells) {
      const double z = grids.elevation[k.r][k.c];
      if (z < levels[j]) v += a * (levels[j] - z);
    }
    volumes[j] = v;
  }
}

void SP_class::WriteLevelTable() const {
  char name[32];
  std::snprintf(name, sizeof name, "W_V_Table_%02d.dat", code);
  // Other outputs must not take its name; the lakes' own tables are left as they are.
  ClaimOutputFile(diag, name, "the level/volume table of lake " + std::to_string(code),
                  "level/volume tables");
  const std::string text =
      std::string("error opening ") + name + " for writing the waterlevel-volume-relation to disk.";
  std::string reason;
  std::FILE* out = textio::OpenOutput(name, "w", reason);
  if (out == nullptr) ElementFatal(diag, textio::WithReason(text, reason), lake_err::table_file);
  std::fprintf(out, "waterlevel-volume-table lake %d\nLevel[m a.s.l.]\tVolume[m^3]\n", code);
  for (size_t j = 0; j < levels.size(); ++j) std::fprintf(out, "%g\t%g\n", levels[j], volumes[j]);
  if (!textio::CloseWritten(out)) ElementFatal(diag, text, lake_err::table_file);
}

// -- level and volume --

namespace {
// Linear in the segment of the first entry pair whose lower end reaches x, else the last
// pair: extrapolated beyond both ends.
double Interpolate(const std::vector<double>& from, const std::vector<double>& to, double x) {
  const size_t m = from.size();
  if (m < 2) return m == 1 ? to[0] : 0;
  size_t j = m - 2;
  for (size_t i = 0; i + 1 < m; ++i)
    if (from[i + 1] <= x) {
      j = i;
      break;
    }
  const double span = from[j + 1] - from[j];
  if (span == 0) return to[j];
  return to[j] + (x - from[j]) * (to[j + 1] - to[j]) / span;
}
}  // namespace

// Above its top every cell of a lake is wet: a level rises by the volume over the whole lake.
double SP_class::LevelFromVolume(double volume) const {
  if (!IsLake()) return 0;
  const double a = static_cast<double>(cell_size) * cell_size * lake_cells.size();
  if (!volumes.empty() && volume > volumes[0] && a > 0)
    return levels[0] + (volume - volumes[0]) / a;
  return Interpolate(volumes, levels, volume);
}

double SP_class::VolumeFromLevel(double level) const {
  if (!IsLake()) return 0;
  const double a = static_cast<double>(cell_size) * cell_size * lake_cells.size();
  if (!levels.empty() && level > levels[0]) return volumes[0] + (level - levels[0]) * a;
  return Interpolate(levels, volumes, level);
}

// -- the water on the cells --

double SP_class::ReadLakeState(std::vector<double>& out) const {
  std::fill(out.begin(), out.end(), 0.0);
  if (!IsLake()) return 0;
  const double a = static_cast<double>(cell_size) * cell_size;
  for (const cell& k : lake_cells) {
    const float p = grids.ponding[k.r][k.c];
    if (!(p > 0)) continue;
    const double v = p / mm_per_m * a;
    out[0] += v;
    for (int t = 1; t <= tracer_count; ++t) out[t] += grids.Concentration(t, k.r, k.c, p) * v;
  }
  for (int t = 1; t <= tracer_count; ++t) out[t] = out[0] > 0 ? out[t] / out[0] : 0;
  return out[0];
}

// The level that holds the volume on the cells themselves: the table's segments would put
// more or less water on cells whose ground lies between two of its levels.
double SP_class::LevelOnCells(double volume) const {
  const double a = static_cast<double>(cell_size) * cell_size;
  if (ground.empty() || !(volume > 0) || !(a > 0)) return ground.empty() ? 0 : ground[0];
  double sum = 0, w = ground[0];
  for (size_t k = 0; k < ground.size(); ++k) {
    sum += ground[k];
    w = (volume / a + sum) / static_cast<double>(k + 1);
    if (k + 1 == ground.size() || w <= ground[k + 1]) break;
  }
  return w;
}

void SP_class::DistributeVolume(double volume) {
  if (!IsLake()) return;
  const double w = LevelOnCells(volume);
  const double a = static_cast<double>(cell_size) * cell_size;
  double put = 0;
  for (const cell& k : lake_cells) {
    const double z = grids.elevation[k.r][k.c];
    const bool wet = w > z;
    const float p = wet ? static_cast<float>((w - z) * mm_per_m) : 0;
    grids.ponding[k.r][k.c] = p;
    put += p / mm_per_m * a;
    for (int t = 1; t <= tracer_count; ++t)
      grids.tracer_storage[t][k.r][k.c][0] = wet ? grids.Stored(t, element_state[t], p) : 0;
  }
  // The next read-back compares with what lies on the cells, so the soil exchange holds
  // nothing of a difference.
  distributed_volume = put;
  distribution_gap_m3 = put - volume;
}

void SP_class::ReadInitialLakeState() {
  if (!IsLake()) return;
  std::fill(element_state.begin(), element_state.end(), 0.0);
  for (const cell& k : lake_cells) {
    const float p = grids.ponding[k.r][k.c];
    if (!(p > 0)) continue;
    element_state[0] = VolumeFromLevel(grids.elevation[k.r][k.c] + p / mm_per_m);
    for (int t = 1; t <= tracer_count; ++t) element_state[t] = grids.Concentration(t, k.r, k.c, p);
    break;
  }
  distributed_volume = element_state[0];
}

// Irrigation hands its water to the fields before the soil model works on the ponding:
// taking it off the cells then keeps the soil from taking the same water.
double SP_class::TakeIrrigation(double m3) {
  if (!IsLake() || !(m3 > 0)) return 0;
  double held = 0;
  const double a = static_cast<double>(cell_size) * cell_size;
  for (const cell& k : lake_cells)
    if (grids.ponding[k.r][k.c] > 0) held += grids.ponding[k.r][k.c] / mm_per_m * a;
  const double taken = std::min(m3, held);
  // The cells are laid anew: the gap of the last distribution is booked before it goes.
  distribution_m3 += distribution_gap_m3;
  DistributeVolume(held - taken);
  irrigation_taken_m3 += taken;
  return taken;
}

// -- step --

double SP_class::SpillAbove(int c, double volume, double inflow) const {
  const int n = rules.rows;
  const double slope = n >= 2 ? rules.slope[c][n - 1] : 0;
  double q = rules.y[c][n] + (volume - rules.x[n]) * slope;
  if (LevelFromVolume(volume) > levels[0] + spill_height_m && inflow > q) q = inflow;
  return q;
}

// Rain, evaporation and groundwater exchange of the wet cells, then the lake read back from
// the ponding and levelled.
void SP_class::LakeTerms(double T) {
  using namespace balance_term;
  const double a = static_cast<double>(cell_size) * cell_size;
  const bool exchange = grids.q_down != nullptr && grids.baseflow != nullptr;
  for (const cell& k : lake_cells) {
    if (!(grids.ponding[k.r][k.c] > 0)) continue;
    m3[ETR] += a * grids.evaporation[k.r][k.c] / mm_per_m;
    m3[PREC] += a * grids.water_input[k.r][k.c] / mm_per_m;
    if (!exchange) continue;
    const double q = grids.q_down[k.r][k.c][0];
    const double b = grids.baseflow[k.r][k.c];
    if (std::fabs(q) > still_flux)
      m3[QGW] += q * a * T;
    else
      m3[QGW] -= groundwater_on ? a * b * T : a * b / mm_per_m * substeps;
  }
  const double read_back = ReadLakeState(lake_state);
  exchange_m3 += read_back - distributed_volume;
  distribution_m3 += distribution_gap_m3;  // the water the read-back found, as booked
  DistributeVolume(read_back);
  int wet = 0;
  for (const cell& k : lake_cells)
    if (grids.ponding[k.r][k.c] > 0) ++wet;
  area_m2 = a * wet;
  previous_state = element_state;
  element_state = lake_state;
}
