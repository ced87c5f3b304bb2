// Inverse-distance weighting and the station geometry prepared at construction: the
// anisotropy frame (stations and cells turned so that the main axis of the ellipse is
// the x axis), the orientation of a station mesh, the mean station spacing and the
// window search.
#include <cmath>

#include "meteo/meteoint.h"

namespace {

// -- constants --

constexpr double half_pi = 1.570796326795;
constexpr double pi_rounded = 3.14159265359;  // the half turn of the link directions
constexpr double no_distance = -9999;         // not found yet
constexpr double found_limit = -1000;         // distances above were found
constexpr int direction_classes = 18;         // 10-degree classes over a half turn
constexpr double class_width_deg = 10;
// The factor is applied to squared distances, so it asks for only about half a percent in length:
// against a squared link of 100, a candidate of 99 wins (99.99) and one of 99.5 does not
// (100.495).
constexpr double closer_factor = 1.01;  // a mutual neighbour must be this much closer
constexpr double mesh_ratio = 0.995;    // switches the rotation on, barely changes distances
constexpr double min_mesh_slope_deg = 0.001;

}  // namespace

// -- weighting --

idw_stations meteointerpol::StationsOf(int f, bool rotated) const {
  const std::vector<double>& x = rotated ? station_x_rot[f] : station_x[f];
  const std::vector<double>& y = rotated ? station_y_rot[f] : station_y[f];
  // The struct carries bare pointers into the member vectors, so it must not outlive a resize or
  // reassignment of them. Stations run from 1 to n; entry 0 is a filler.
  return {x.data(), y.data(), station_value[f].data(), station_count[f]};
}

idw_params meteointerpol::IdwParams() const {
  // The negated nodata is the lowest value that still counts as measured: with an input_nodata of
  // 9998, -9998 is valid and -9999 is missing.
  return {idw_weight, max_distance, anisotropy_ratio, -input_nodata, MissingMarker()};
}

namespace {

// Turns the run-time weight code into a template argument, so that the kernel is compiled
// separately for each weighting path, with and without anisotropy. The power path is called after
// the switch, so that the function returns a value on every way out.
template <bool Anisotropic>
float IdwByCode(int weight_code, const idw_stations& s, double x, double y, const idw_params& p,
                double* scratch) {
  switch (IdwPathOf(weight_code)) {
    case idw_path::squared:
      return IdwKernel<idw_path::squared, Anisotropic>(s, x, y, p, scratch);
    case idw_path::linear:
      return IdwKernel<idw_path::linear, Anisotropic>(s, x, y, p, scratch);
    case idw_path::power:
      break;
  }
  return IdwKernel<idw_path::power, Anisotropic>(s, x, y, p, scratch);
}

}  // namespace

float meteointerpol::IdwValue(int f, double* scratch, double x, double y) {
  return IdwByCode<false>(idw_weight_code, StationsOf(f, false), x, y, IdwParams(), scratch);
}

// x and y have to be in the rotated frame here, because the stations come from station_x_rot and
// station_y_rot. IdwValue takes the unrotated stations instead.
float meteointerpol::AnisotropicIdwValue(int f, double* scratch, double x, double y) {
  return IdwByCode<true>(idw_weight_code, StationsOf(f, true), x, y, IdwParams(), scratch);
}

// Stores whether every station of file 0 has a positive weight at every model cell; one zero
// weight at one cell makes it false. It uses idw_weight_code and the rotated stations, so
// PrepareAnisotropy has to run before it, and with a ratio below 1 RotateCellCoordinates as well.
void meteointerpol::CheckStationReach() {
  const bool anisotropic = anisotropy_ratio < 1;
  idw_stations s = StationsOf(0, anisotropic);
  // Every station valid: the weights say which stations reach a cell.
  const std::vector<double> valid(static_cast<std::size_t>(s.n) + 1, -input_nodata);
  s.value = valid.data();
  const idw_params p = IdwParams();
  bool reach = true;
#pragma omp parallel
  {
    std::vector<double> weights(valid.size(), 0.0);
    // Each thread stops at its first cell out of reach.
#pragma omp for schedule(static) reduction(&& : reach)
    for (int r = 1; r <= nrows; ++r) {
      // Inside the loop reach is the thread's own copy. Once false it ends this row and lets the
      // thread's remaining rows pass without work; the reduction then joins the copies.
      for (int c = row_extents[r].first; c <= row_extents[r].last && reach; ++c) {
        if (zone_grid[r][c] == nodata_value) continue;
        const double x = cell_x_rot[r][c], y = cell_y_rot[r][c];
        if (anisotropic)
          IdwByCode<true>(idw_weight_code, s, x, y, p, weights.data());
        else
          IdwByCode<false>(idw_weight_code, s, x, y, p, weights.data());
        // weights is not cleared between cells, so this test relies on the kernel writing an entry
        // for every station at each call.
        for (int k = 1; k <= s.n; ++k) reach = reach && weights[k] > 0;
      }
    }
  }
  every_station_in_reach = reach;
}

// -- anisotropy --

void meteointerpol::RotateCellCoordinates() {
  // For the other methods, or without anisotropy, cell_x_rot and cell_y_rot keep whatever they
  // were set to before.
  if (!(anisotropy_ratio < 1) ||
      !(method == 1 || (method >= 3 && method <= 8) || (method >= 10 && method <= 12)))
    return;
  const int x_entry = FreeGridIndex();
  // The x entry is not registered yet and would be found free again, so the search for the second
  // one starts behind it. Both are found before a matrix is allocated.
  int y_entry = registry_size;
  for (int i = x_entry + 1; i < registry_size; ++i) {
    if (!memory_grids[i].InUse()) {
      y_entry = i;
      break;
    }
  }
  if (x_entry >= registry_size || y_entry >= registry_size)
    Fatal("no more free grids in memeory, (max. " + std::to_string(registry_size) + ")!",
          err::registry_full);

  const std::string x_id = "CoordXRot_" + name, y_id = "CoordYRot_" + name;
  float** x_rot = matrix(1, nrows, 1, ncols);
  RegisterGrid(x_entry, x_id, x_rot, nullptr, 0, x_id, 0);
  cell_x_rot = x_rot;
  rot_x_entry = x_entry;
  float** y_rot = matrix(1, nrows, 1, ncols);
  RegisterGrid(y_entry, y_id, y_rot, nullptr, 0, y_id, 0);
  cell_y_rot = y_rot;
  rot_y_entry = y_entry;

  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // Outside the model area a cell has no coordinates to rotate, whatever they read.
      if (zone_grid[r][c] == nodata_value) {
        x_rot[r][c] = y_rot[r][c] = nodata_value;
        continue;
      }
      // Cells turn about the lower left corner of the grid by the same slope as the stations in
      // PrepareAnisotropy; a different centre or slope would falsify the distances between the
      // two.
      const rotated_point p =
          RotatePoint(cell_x[r][c], cell_y[r][c], xllcorner, yllcorner, anisotropy_slope);
      x_rot[r][c] = static_cast<float>(p.x);
      y_rot[r][c] = static_cast<float>(p.y);
    }
  }
}

void meteointerpol::PrepareAnisotropy() {
  idw_weight_code = IdwWeightCode(idw_weight);
  for (int f = 0; f < station_file_count; ++f) {
    if (anisotropy_slope < -half_pi || anisotropy_slope > half_pi)
      Fatal("anisotropy slope has to range from -90 to +90 degree \n", meteo_err::anisotropy);
    if (anisotropy_ratio <= 0 || anisotropy_ratio > 1)
      Fatal("ratio of anisotropy has to range from +1 to >0 liegen", meteo_err::anisotropy);
    // Copying first gives the rotated arrays their full length and usable coordinates even at a
    // ratio of 1, so the mesh and spacing code can read them in either case.
    station_x_rot[f] = station_x[f];
    station_y_rot[f] = station_y[f];
    if (anisotropy_ratio == 1) continue;
    for (int i = 1; i <= station_count[f]; ++i) {
      const rotated_point p =
          RotatePoint(station_x[f][i], station_y[f][i], xllcorner, yllcorner, anisotropy_slope);
      station_x_rot[f][i] = p.x;
      station_y_rot[f][i] = p.y;
    }
  }
}

// -- station mesh --

// Turns a tilted mesh into an axis-parallel frame: the dominant direction of the
// nearest-neighbour links becomes the slope of a barely anisotropic ellipse.
void meteointerpol::DetectMeshOrientation() {
  if (method < 5 || method > 8) return;
  const int n = station_count[0];
  const std::vector<double>& x = station_x[0];
  const std::vector<double>& y = station_y[0];
  std::vector<double> link(static_cast<std::size_t>(n) + 1, no_distance);
  std::vector<int> neighbour(static_cast<std::size_t>(n) + 1, static_cast<int>(no_distance));

  for (int i = 1; i <= n; ++i) {
    int candidate = 0;
    double candidate_h = 0;
    for (int j = 1; j <= n; ++j) {
      if (j == i) continue;
      const double dx = x[j] - x[i], dy = y[j] - y[i];
      const double h = dx * dx + dy * dy;
      // link[i] holds the squared distance until the search for station i is over; the root is
      // taken only after the comparison with candidate_h.
      if (link[i] == no_distance || h < link[i]) {
        candidate = j;
        candidate_h = h;
        // Each link once: not back to a station that already chose this one.
        if (neighbour[j] != i) {
          link[i] = h;
          neighbour[i] = j;
        }
      }
    }
    // A closer station that already links back to i was passed over above, but replaces a clearly
    // longer link here. A station that met only such partners still has link -9999, fails the
    // first test and stays without a link.
    if (link[i] > 0 && closer_factor * candidate_h < link[i]) {
      link[i] = candidate_h;
      neighbour[i] = candidate;
    }
    if (link[i] != no_distance) link[i] = std::sqrt(link[i]);
  }

  std::vector<double> angle_deg(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<int> class_of(static_cast<std::size_t>(n) + 1, -1);
  int counts[2 * direction_classes] = {};
  for (int i = 1; i <= n; ++i) {
    if (neighbour[i] < 1) continue;  // no link of its own
    const int j = neighbour[i];
    double angle = std::atan2(y[j] - y[i], x[j] - x[i]);
    // A link has no sense of direction, so opposite directions are folded together: -170 degrees
    // becomes 10.
    if (angle > half_pi) angle -= pi_rounded;
    if (angle < -half_pi) angle += pi_rounded;
    const double a = angle * 180.0 / pi_rounded;
    // Adding 365 instead of 360 centres the classes on multiples of 10 degrees: -3 gives 2 and
    // class 0, 12 gives 17 and class 1. -80 gives 285, hence 28 and modulo 18 class 10, which
    // stands for 100 degrees.
    const int k =
        a > 355 ? 0
                : static_cast<int>(std::fmod(a + 365, 360) / class_width_deg) % direction_classes;
    angle_deg[i] = a;
    class_of[i] = k;
    ++counts[k];
  }
  // On a tie the lower class wins, since only a larger count replaces it.
  int dominant = 0;
  for (int k = 1; k < direction_classes; ++k)
    if (counts[k] > counts[dominant]) dominant = k;

  double sum = 0;
  int averaged = 0;
  const double centre = dominant * class_width_deg;
  for (int i = 1; i <= n; ++i) {
    if (class_of[i] != dominant) continue;
    // Brings the angle to the scale of the class centres, so -80 becomes 100. Around zero, -3
    // would become 177, and its mean with 3 would be 90; the next line turns it back into -3.
    double g = std::fmod(angle_deg[i] + 360, 180);
    if (dominant == 0 && g > 5) g -= 180;
    if (g >= centre - class_width_deg / 2 && g <= centre + class_width_deg / 2) {
      sum += g;
      ++averaged;
    }
  }
  double mean = averaged > 0 ? sum / averaged : 0;
  // Rows and columns of a rectangular mesh are 90 degrees apart, so a dominant direction of 100
  // degrees describes the same mesh as one of 10.
  if (mean > 45) mean -= 90;
  if (averaged > 0 && std::fabs(mean) > min_mesh_slope_deg) {
    anisotropy_slope = static_cast<float>(mean);
    anisotropy_ratio = static_cast<float>(mesh_ratio);
  } else {
    anisotropy_slope = 0;
    anisotropy_ratio = 1;
  }
}

void meteointerpol::AverageStationSpacing() {
  window_fraction = 0.25;
  *diag << "calculating average horizontal and vertical distance to the next station..."
        << "[end-entry]";
  const int n = station_count[0];
  const std::vector<double>& x = station_x_rot[0];
  const std::vector<double>& y = station_y_rot[0];
  double sum_dx = 0, sum_dy = 0;
  int count_dx = 0, count_dy = 0;
  for (int i = 1; i <= n; ++i) {
    double horizontal = no_distance, vertical = no_distance;
    for (int j = 1; j <= n; ++j) {
      if (j == i) continue;
      const double dx = x[j] - x[i], dy = y[j] - y[i];
      const double d = std::sqrt(dx * dx + dy * dy);
      // A neighbour counts as vertical when it lies more up or down than sideways; an exact
      // diagonal counts as horizontal. Only neighbours above or to the right are taken, so a pair
      // is not counted from both ends, and stations on the far edges add nothing.
      if (std::fabs(dy) > std::fabs(dx)) {
        if (dy > 0 && (d < vertical || vertical < found_limit)) vertical = d;
      } else if (dx > 0 && (d < horizontal || horizontal < found_limit)) {
        horizontal = d;
      }
    }
    if (horizontal > found_limit) {
      sum_dx += horizontal;
      ++count_dx;
    }
    if (vertical > found_limit) {
      sum_dy += vertical;
      ++count_dy;
    }
  }
  // Without any pair the spacing stays at -9999. The negative value swaps the bounds of the
  // windows built from it, so FindStationInWindow finds nothing.
  avg_dx = count_dx > 0 ? sum_dx / count_dx : no_distance;
  avg_dy = count_dy > 0 ? sum_dy / count_dy : no_distance;
  *diag << "avg. horizontal distance: " << avg_dx << " m"
        << "[end-entry]";
  *diag << "avg. vertical   distance: " << avg_dy << " m"
        << "[end-entry]";
}

int meteointerpol::FindStationInWindow(double x0, double y0, double dx1, double dx2, double dy1,
                                       double dy2) {
  // The bounds are offsets from x0 and y0 and are themselves excluded. The first station by number
  // is returned, not the nearest, and 0 means none. The search covers the stations of file 0 only.
  const std::vector<double>& x = station_x_rot[0];
  const std::vector<double>& y = station_y_rot[0];
  for (int i = 1; i <= station_count[0]; ++i)
    if (x0 + dx1 < x[i] && x[i] < x0 + dx2 && y0 + dy1 < y[i] && y[i] < y0 + dy2) return i;
  return 0;
}
