// Elevation regression: the per-step fit to the station values (methods 10 and 11), its
// evaluation at a point (methods 2, 3, 10, 11) and the nearest station with a lapse rate
// (method 12).
#include <algorithm>
#include <cmath>

#include "meteo/meteoint.h"

namespace {

// -- constants --

constexpr double no_altitude_above = 1e9;   // start of the search for e
constexpr double no_altitude_below = -1e8;  // start of the search for g
// Stations whose coordinates spread this little across their main direction, relative
// to along it (squared), lie on one straight line: the trend's plane is undetermined.
constexpr double collinear_ratio = 1e-12;

// One group of stations of the fit, with the sums of its least-squares line.
struct edr_group {
  double n = 0, sz = 0, sv = 0, szz = 0, svz = 0;
  double lowest = no_altitude_above, highest = no_altitude_below;  // [m]

  void Add(double z, double v) {
    n += 1;
    sz += z;
    sv += v;
    szz += z * z;
    svz += v * z;
    lowest = std::min(lowest, z);
    highest = std::max(highest, z);
  }
  void Add(const edr_group& g) {
    n += g.n;
    sz += g.sz;
    sv += g.sv;
    szz += g.szz;
    svz += g.svz;
    lowest = std::min(lowest, g.lowest);
    highest = std::max(highest, g.highest);
  }
  // The group as one point at its mean altitude and value.
  void Collapse() {
    const double z = sz / n, v = sv / n;
    *this = edr_group{};
    Add(z, v);
  }
  double MeanZ() const { return sz / n; }
  double MeanV() const { return sv / n; }
};

struct zone_line {
  float intercept, slope;
};

// Least-squares line of a group of more than one point; false when its altitudes do not
// spread.
bool FitLine(const edr_group& g, zone_line& line) {
  if (g.n <= 1) return false;
  const double s = g.szz - g.sz * g.sz / g.n;
  if (s == 0) return false;
  line.slope = static_cast<float>((g.svz - g.sz * g.sv / g.n) / s);
  line.intercept = static_cast<float>((g.sv - g.sz * line.slope) / g.n);
  return true;
}

// The line through (z, v) that meets `other` at altitude at; `other` itself when the
// point lies at that altitude.
zone_line LineMeeting(const zone_line& other, double at, double z, double v) {
  if (at == z) return other;
  const float slope = static_cast<float>((at * other.slope + other.intercept - v) / (at - z));
  const float intercept = static_cast<float>((other.slope - slope) * at + other.intercept);
  return {intercept, slope};
}

}  // namespace

// -- fit --

regression_params FitElevationRegression(const elevation_stations& s, const edr_params& p) {
  const float missing = -1.f - p.input_nodata;
  const double zl = p.lower_inversion, zu = p.upper_inversion, tolerance = p.tolerance,
               cluster = p.clusterrange;
  auto valid = [&](int k) { return s.value[k] > -p.input_nodata; };
  regression_params out;

  // Groups split at Zl.
  edr_group g1, g2;
  for (int k = 1; k <= s.n; ++k)
    if (valid(k)) (s.altitude[k] <= zl ? g1 : g2).Add(s.altitude[k], s.value[k]);

  // The nearest altitudes on either side of Zl, over all stations.
  double above = no_altitude_above, below = no_altitude_below;
  for (int k = 1; k <= s.n; ++k) {
    const double z = s.altitude[k];
    if (z > zl) above = std::min(above, z);
    if (z <= zl) below = std::max(below, z);
  }
  for (int k = 1; k <= s.n; ++k) {
    if (!valid(k)) continue;
    const double z = s.altitude[k];
    if (z == below && (p.overlap > 0 || g2.n == 1)) g2.Add(z, s.value[k]);
    if (z == above && (p.overlap > 0 || g1.n == 1)) g1.Add(z, s.value[k]);
  }

  // Narrow groups, and groups at a single altitude, are one point.
  for (edr_group* g : {&g1, &g2}) {
    const double range = g->highest - g->lowest;
    if (g->n > 1 && (cluster > range || range == 0)) g->Collapse();
  }

  // Two single points: one line through both, unless they lie too close in altitude.
  if (g1.n == 1 && g2.n == 1) {
    const double spread = g2.highest - g1.lowest;
    if (spread >= cluster && spread != 0) {
      const edr_group both = [&] {
        edr_group u = g1;
        u.Add(g2);
        return u;
      }();
      g1 = g2 = both;
    } else {
      g2 = edr_group{};
    }
  }

  regression_params& r = out;
  if (g1.n == 0 && g2.n == 0) {
    r.intercept[1] = r.slope[1] = r.intercept[2] = r.slope[2] = missing;
    r.lower_inversion = r.upper_inversion = missing;
  } else {
    zone_line line1{missing, missing}, line2{missing, missing};
    FitLine(g1, line1);
    FitLine(g2, line2);
    if (g1.n == 0) {
      line1 = g2.n == 1 ? zone_line{static_cast<float>(g2.MeanV()), 0.f} : line2;
      if (g2.n == 1) line2 = line1;
    } else if (g1.n == 1) {
      if (g2.n == 0) {
        line1 = line2 = zone_line{static_cast<float>(g1.MeanV()), 0.f};
      } else {
        line1 = LineMeeting(line2, zl, g1.MeanZ(), g1.MeanV());
      }
    } else if (g2.n == 0) {
      line2 = line1;
    } else if (g2.n == 1) {
      line2 = LineMeeting(line1, zl, g2.MeanZ(), g2.MeanV());
    }
    r.intercept[1] = line1.intercept;
    r.slope[1] = line1.slope;
    r.intercept[2] = line2.intercept;
    r.slope[2] = line2.slope;

    // The crossing of the two lines becomes the upper inversion, unless it lies too far
    // from Zl..Zu.
    if (line2.intercept > -p.input_nodata && line2.slope != line1.slope)
      r.upper_inversion =
          static_cast<float>((static_cast<double>(line2.intercept) - line1.intercept) /
                             (static_cast<double>(line1.slope) - line2.slope));
    else
      r.upper_inversion = p.lower_inversion;
    r.lower_inversion = 0;
    if (r.upper_inversion < zl - tolerance || r.upper_inversion > zu + tolerance) {
      r.upper_inversion = p.upper_inversion;
      r.lower_inversion = p.lower_inversion;
    }
  }

  // Zones: zone 3 continues the upper line; zone 2 joins zone 1 at L with zone 3 at U,
  // or, without a lower inversion, zone 2 is the lower line and zone 1 is constant.
  r.intercept[3] = r.intercept[2];
  r.slope[3] = r.slope[2];
  if (r.lower_inversion > 0) {
    const double l = r.lower_inversion, u = r.upper_inversion;
    if (u == l) {
      r.intercept[2] = r.intercept[1];
      r.slope[2] = r.slope[1];
    } else {
      r.slope[2] = static_cast<float>(
          (u * r.slope[3] + r.intercept[3] - r.intercept[1] - l * r.slope[1]) / (u - l));
      r.intercept[2] = static_cast<float>((r.slope[1] - r.slope[2]) * l + r.intercept[1]);
    }
  } else {
    r.intercept[2] = r.intercept[1];
    r.slope[2] = r.slope[1];
    r.slope[1] = 0;
  }

  // Horizontal trend: a least-squares plane through the residuals, about the stations'
  // mean coordinates so that projected coordinates of seven digits keep their precision.
  r.trend_base = r.trend_x = r.trend_y = missing;
  double n = 0, mx = 0, my = 0;
  for (int k = 1; k <= s.n; ++k) {
    if (!valid(k)) continue;
    n += 1;
    mx += s.x[k];
    my += s.y[k];
  }
  if (n <= 3) return out;
  mx /= n;
  my /= n;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sr = 0, sxr = 0, syr = 0;
  for (int k = 1; k <= s.n; ++k) {
    if (!valid(k)) continue;
    const double z = s.altitude[k];
    const int zone = z > r.upper_inversion ? 3 : z < r.lower_inversion ? 1 : 2;
    const double residual = s.value[k] - (r.intercept[zone] + r.slope[zone] * z) + r.intercept[1];
    const double dx = s.x[k] - mx, dy = s.y[k] - my;
    sx += dx;
    sy += dy;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
    sr += residual;
    sxr += dx * residual;
    syr += dy * residual;
  }
  const double spread = sxx * syy - sxy * sxy;
  if (!(spread > collinear_ratio * (sxx + syy) * (sxx + syy))) return out;
  const double a0[4] = {0, n, sx, sy}, a1[4] = {0, sx, sxx, sxy}, a2[4] = {0, sy, sxy, syy};
  const double b[4] = {0, sr, sxr, syr};
  const double det = Determinant3x3(a0, a1, a2);
  const double cx = Determinant3x3(a0, b, a2) / det;
  const double cy = Determinant3x3(a0, a1, b) / det;
  // Kept about the mean point: moved to x = 0, y = 0 the value could be anything.
  r.has_trend = true;
  r.trend_x0 = mx;
  r.trend_y0 = my;
  r.trend_x = static_cast<float>(cx);
  r.trend_y = static_cast<float>(cy);
  r.trend_base = static_cast<float>((sr - cx * sx - cy * sy) / n);
  return out;
}

// -- the interpolator's operations --

void meteointerpol::CalcEDR(int f) {
  const elevation_stations s{station_altitude[f].data(), station_x[f].data(), station_y[f].data(),
                             station_value[f].data(), station_count[f]};
  const edr_params p{edr_lower_inversion, edr_upper_inversion, edr_tolerance,
                     edr_overlap,         edr_clusterrange,    input_nodata};
  regression[f + 1] = FitElevationRegression(s, p);
}

float meteointerpol::RegressionValue(int, int, double x, double y, double z) {
  return RegressionAt(regression[1], x, y, z, -input_nodata, MissingMarker());
}

float meteointerpol::ThiessenLapseValue(double x, double y, float z, float lapse) {
  const elevation_stations s{station_altitude[0].data(), station_x[0].data(), station_y[0].data(),
                             station_value[0].data(), station_count[0]};
  return NearestStationLapse(s, x, y, z, lapse, -input_nodata, MissingMarker());
}

void meteointerpol::GetRegression(int r, float& lower, float& upper, float intercepts[4],
                                  float slopes[4]) {
  const bool has = method == 2 || method == 3 || method == 10 || method == 11;
  const regression_params& g = regression[r];
  lower = has ? g.lower_inversion : MissingMarker();
  upper = has ? g.upper_inversion : MissingMarker();
  for (int k = 0; k < 4; ++k) {
    intercepts[k] = has ? g.intercept[k] : MissingMarker();
    slopes[k] = has ? g.slope[k] : MissingMarker();
  }
}

void meteointerpol::SetRegression(int r, const float intercepts[4], const float slopes[4],
                                  float upper) {
  regression_params& g = regression[r];
  for (int k = 0; k < 4; ++k) {
    g.intercept[k] = intercepts[k];
    g.slope[k] = slopes[k];
  }
  g.upper_inversion = upper;
}
