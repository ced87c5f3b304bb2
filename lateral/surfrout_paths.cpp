// Surface routing: flow type, slope and aspect of a cell, the shares of its outflow
// towards its neighbours, and the plan curvature of the terrain.
#include <cmath>

#include "control/defltuzr_kernels.h"
#include "lateral/surfrout.h"

namespace {

// -- constants --

constexpr double gradient_diagonal = 1.414;  // distance of a diagonal neighbour [cell sizes]
constexpr double drop_diagonal = 1.4142135;  // the same, for the drops of the spreading
constexpr double rad_per_deg = 0.017453;     // for the spreading angles
constexpr double sector_deg = 45;            // between neighbouring directions
constexpr double half_sector_deg = 22.5;
constexpr double full_circle_deg = 360;
constexpr double no_gradient = -9999;   // towards a missing neighbour
constexpr double least_share = 1e-4;    // [-] smaller spreading terms count as 0
constexpr double least_drop = 1e-5;     // [m] smaller drops send no water
constexpr float stable_change = 0.01f;  // [-] a share that changed less is stable

inline double Sign(double x) {
  return x > 0 ? 1 : (x < 0 ? -1 : 0);
}

// Aspect [deg, clockwise from north, downslope] from the surface gradients east-west and
// north-south (central differences).
inline double AspectOf(double gx, double gy) {
  if (gx != 0) return 180 + 90 * Sign(gx) - std::atan(gy / gx) * teilmodellklasse::deg_per_rad;
  return gy > 0 ? 180 : 0;
}

}  // namespace

// -- kernels --

surfrout::side_shares surfrout::SideShares(double aspect, bool single_direction) noexcept {
  side_shares s;
  if (aspect < half_sector_deg || aspect >= full_circle_deg - half_sector_deg)
    s.sector = 1;
  else
    s.sector = 2 + static_cast<int>((aspect - half_sector_deg) / sector_deg);
  double delta = aspect - (s.sector - 1) * sector_deg;
  if (s.sector == 1 && aspect > half_sector_deg) delta = aspect - full_circle_deg;
  const double m = std::cos(delta * rad_per_deg);
  // b is the angle between the aspect and the side neighbour it turns away from; the
  // neighbour it turns towards takes m cos b, the larger part.
  const double b = (sector_deg - std::fabs(delta)) * rad_per_deg;
  const double toward = std::fabs(m * std::cos(b)), away = std::fabs(m * std::sin(b));
  s.m = m;
  s.p = delta >= 0 ? away : toward;
  s.q = delta >= 0 ? toward : away;
  if (s.m < least_share) s.m = 0;
  if (s.p < least_share) s.p = 0;
  if (s.q < least_share) s.q = 0;
  if (single_direction) s.p = s.q = 0;
  return s;
}

// -- flow type, slope and aspect --

void surfaceroutingclass::SlopeAspectFlowType(int r, int c, double& slope, double& aspect,
                                              int& flow_type) {
  slope = aspect = 0;
  flow_type = 0;
  if (IsRiver(r, c)) {
    flow_type = surfrout::river_cell;
    return;
  }
  const double own = OwnSurface(r, c);
  const double delta = cellsize;
  bool present[9] = {};
  bool interior = r > 1 && r < nrows && c > 1 && c < ncols;
  for (int d = 1; d <= 8; ++d) {
    const int nr = r + surfrout::row_offset[d], nc = c + surfrout::col_offset[d];
    present[d] = Inside(nr, nc) && Routed(nr, nc);
    if (!present[d]) interior = false;
  }
  flow_type = interior ? surfrout::interior_cell : surfrout::other_cell;

  double gradient[9];
  for (int d = 1; d <= 8; ++d) {
    if (!present[d]) {
      gradient[d] = no_gradient;
      continue;
    }
    const double distance = surfrout::diagonal[d] ? gradient_diagonal * delta : delta;
    gradient[d] =
        (own - NeighbourSurface(r + surfrout::row_offset[d], c + surfrout::col_offset[d])) /
        distance;
  }
  int main = 1;
  for (int d = 2; d <= 8; ++d)
    if (gradient[d] > gradient[main]) main = d;
  slope = gradient[main];
  aspect = (main - 1) * sector_deg;

  // The count leaves out north, so a tie of north with one other direction keeps north.
  int ties = 0;
  for (int d = 2; d <= 8; ++d)
    if (gradient[d] == gradient[main]) ++ties;
  if (ties < 2) return;

  const auto surface = [&](int d) {
    return NeighbourSurface(r + surfrout::row_offset[d], c + surfrout::col_offset[d]);
  };
  if (interior) {
    aspect =
        AspectOf((surface(3) - surface(7)) / (2 * delta), (surface(1) - surface(5)) / (2 * delta));
    return;
  }
  // A missing neighbour mirrors the opposite one through the cell.
  const auto substitute = [&](int d) {
    if (present[d]) return surface(d);
    const int o = d > 4 ? d - 4 : d + 4;
    if (!present[o]) return own;
    return 2 * own - elevation[r + surfrout::row_offset[o]][c + surfrout::col_offset[o]];
  };
  const double gx = (substitute(3) - substitute(7)) / (2 * delta);
  const double gy = (substitute(1) - substitute(5)) / (2 * delta);
  slope = gx == 0 && gy == 0 ? 0 : std::atan(std::sqrt(gx * gx + gy * gy)) * deg_per_rad;
  aspect = AspectOf(gx, gy);
}

// -- shares of the outflow --

void surfaceroutingclass::MakeSectorShares() {
  for (int d = 1; d <= 8; ++d)
    sector_shares[d] = surfrout::SideShares((d - 1) * sector_deg, SingleDirection());
}

surfrout::side_shares surfaceroutingclass::SharesOf(double aspect) const {
  // An aspect along one of the eight directions (every cell without a tie of gradients)
  // takes the shares made once at set-up: the same numbers without the cosines.
  const long d = std::lround(aspect / sector_deg);
  if (d >= 0 && d < 8 && aspect == static_cast<double>(d) * sector_deg) return sector_shares[d + 1];
  return surfrout::SideShares(aspect, SingleDirection());
}

void surfaceroutingclass::DirectionWeights(int r, int c, int& flow_type, int inner_step,
                                           double slope, double aspect) {
  if (flow_type != surfrout::interior_cell && flow_type != surfrout::other_cell) return;
  float* w = weight_stack[r][c];
  float* v = velocity_stack[r][c];
  float before[9];
  for (int d = 1; d <= 8; ++d) {
    before[d] = w[d];
    w[d] = 0;
  }
  const double own = OwnSurface(r, c);
  const auto drop = [&](int d) {
    const int nr = r + surfrout::row_offset[d], nc = c + surfrout::col_offset[d];
    return own - NeighbourSurface(nr, nc);
  };

  bool spread = false;
  if (slope != 0 && flow_type == surfrout::interior_cell) {
    const surfrout::side_shares s = SharesOf(aspect);
    const int h = s.sector;
    v[surfrout::main_direction] = static_cast<float>(h);
    const double n = s.m + s.p + s.q;
    double share[9] = {};
    share[h] = s.m / n;
    if (plan_curvature[r][c] <= 0) {
      share[h == 1 ? 8 : h - 1] = s.p / n;
      share[h == 8 ? 1 : h + 1] = s.q / n;
    }
    double sum = 0;
    for (int d = 1; d <= 8; ++d) {
      if (share[d] != 0 && drop(d) < 0) share[d] = 0;  // uphill
      sum += share[d];
    }
    if (sum != 0) {
      for (int d = 1; d <= 8; ++d) {
        w[d] = static_cast<float>(share[d] / sum);
        Fpe(r, c, flow_type, d, w[d], sum, s.p / n, s.m / n, s.q / n);
      }
      spread = true;
    } else {
      flow_type = surfrout::other_cell;
    }
  }

  if (!spread) {
    double value[9] = {};
    double sum = 0;
    int main = 0;
    for (int d = 1; d <= 8; ++d) {
      const int nr = r + surfrout::row_offset[d], nc = c + surfrout::col_offset[d];
      if (!Inside(nr, nc) || !InModel(nr, nc)) continue;
      const double fall = drop(d);
      if (fall > least_drop) value[d] = surfrout::diagonal[d] ? fall / drop_diagonal : fall;
      sum += value[d];
      if (value[d] > 0 && (main == 0 || value[d] > value[main])) main = d;
    }
    if (SingleDirection()) {
      if (main != 0) w[main] = 1;
    } else if (sum > 0) {
      for (int d = 1; d <= 8; ++d) {
        w[d] = static_cast<float>(value[d] / sum);
        Fpe(r, c, flow_type, d, w[d], sum, 0, 0, 0);
      }
    }
    v[surfrout::main_direction] = static_cast<float>(main);
  }

  v[surfrout::surface_level] = elevation[r][c] + surface_storage[r][c] / 1000;
  int stable = 0;
  if (inner_step != 0)
    for (int d = 1; d <= 8; ++d)
      if (std::fabs(w[d] - before[d]) <= stable_change) ++stable;
  w[surfrout::stable_count] = static_cast<float>(stable);
}

// -- plan curvature --

void surfaceroutingclass::ComputePlanCurvature() {
  const float nd = nodata_value;
  const double delta = cellsize, delta2 = delta * delta;
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      plan_curvature[r][c] = nd;
      if (r == 1 || r == nrows || c == 1 || c == ncols) continue;
      bool window = true;
      for (int d = 0; d <= 8 && window; ++d)
        window = elevation[r + surfrout::row_offset[d]][c + surfrout::col_offset[d]] != nd;
      if (!window) continue;
      const auto z = [&](int d) -> double {
        return elevation[r + surfrout::row_offset[d]][c + surfrout::col_offset[d]];
      };
      const double t = (z(1) - z(5)) / (2 * delta);
      const double u = (z(3) - z(7)) / (2 * delta);
      const double a = ((z(1) + z(5)) / 2 - z(0)) / delta2;
      const double b = ((z(7) + z(3)) / 2 - z(0)) / delta2;
      const double f = (z(2) + z(6) - z(8) - z(4)) / (4 * delta2);
      const double g2 = t * t + u * u;
      plan_curvature[r][c] =
          g2 == 0 ? 0.f : static_cast<float>(2 * (a * u * u + b * t * t - f * t * u) / g2);
    }
  }
  // The fill takes neighbours filled before it, in row order: it stays serial.
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (elevation[r][c] != nd && plan_curvature[r][c] == nd)
        FillNodataByNeighbourMean(r, c, plan_curvature);
}

void surfaceroutingclass::FillNodataByNeighbourMean(int r, int c, float** grid) {
  FillFromNeighbours(grid, r, c, GeometryOf(*this));
}
