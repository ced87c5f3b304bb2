// Soil column kernels: heads, fluxes and their limits, the water-content update, root
// water uptake and soil evaporation, macropores, river exchange and recharge of one
// column for one part of a sub-step.
//
// Ref.: Darcy-Buckingham flux between layer centres with a tabulated Mualem-van Genuchten
//       conductivity (van Genuchten 1980, eq. 8); root water uptake with a dry-stress
//       reduction after Feddes et al. (1978).
#include "soil/unsatzon_column.h"

#include <algorithm>
#include <cmath>

#include "control/soiltable.h"
#include "soil/unsatzon.h"

// -- constants --
namespace {
constexpr double mm_per_m = 1000.0;                // exact
constexpr double permafrost_ksat_m_per_s = 1e-12;  // frozen layers below the thaw depth
constexpr double head_tolerance_m = 0.001;         // heads "agree" in the flux bisection
constexpr int max_halvings = 50;                   // of the flux bisection
constexpr int head_margin = 2;                     // layers below the base the heads reach
constexpr int balance_margin = 2;                  // the same for the balance limits
constexpr int balance_offset = 3;                  // balance limits start below G + 3
constexpr double root_tip_m = 1e-5;                // the tip lies this far below the depth
constexpr double max_weight_growth = 3.0;          // a passed share at most triples a weight
constexpr double depth_tolerance_m = 1e-8;         // depths this close are one depth
constexpr double table_clamp_m = 1e-5;             // a table this close to a bottom is the clamp
                                                   // (the distance is kept in single precision)
constexpr double top_tolerance_m = 1e-4;           // a top above the surface by more is bad
constexpr double whole_column_m = 9999;            // depth meaning "the column bottom"
constexpr int river_link_error = 199;
constexpr double table_span_min = 1e-4;  // [-] theta_sat - theta of the unsaturated part

// Centre elevation of layer k [m].
inline double Centre(const column_workspace& w, int k) noexcept {
  return 0.5 * (w.z[k - 1] + w.z[k]);
}

// Conductivity of layer k at saturation; a layer ending below the thaw depth is frozen.
inline double LayerKsat(int k, const column_parameters& p, const column_workspace& w) noexcept {
  if (p.permafrost && w.z[0] - w.z[k] > p.thaw_depth) return permafrost_ksat_m_per_s;
  return p.soil->entry->ksat[k];
}

// Deepest layer from base (clamped to 1..L) down over the layers with river exchange.
int RiverWalk(int base, int L, const column_workspace& w) noexcept {
  int k = std::clamp(base, 1, L);
  while (k < L && (w.river_in[k + 1] > 0 || w.river_out[k + 1] > 0)) ++k;
  return k;
}
}  // namespace

// -- set-up --
std::vector<column_soil> TabulateColumnSoils(const soil_table_entry* table, int count) {
  std::vector<column_soil> soils(static_cast<std::size_t>(std::max(count, 0)) + 1);
  for (int t = 1; t <= count; ++t) {
    const soil_table_entry& e = table[t];
    column_soil& s = soils[t];
    s.entry = &e;
    s.field_capacity.resize(static_cast<std::size_t>(e.layer_count) + 1);
    for (int k = 0; k <= e.layer_count; ++k)
      s.field_capacity[k] = e.ThetaFromSuction(k, field_capacity_suction_m);
    // Macropore capacity falls with the depth of the layer centre.
    s.macro_capacity.assign(static_cast<std::size_t>(e.layer_count) + 1, 0.0);
    double top = 0;
    for (int k = 1; k <= e.layer_count; ++k) {
      const double centre = top + 0.5 * e.thickness[k];
      if (!(centre < e.MacroDepth)) break;
      s.macro_capacity[k] = e.MacroCapacity * std::pow(e.CapacityRedu, centre);
      s.macro_layers = k;
      top += e.thickness[k];
    }
  }
  return soils;
}

namespace {
constexpr int workspace_arrays = 19;
}

column_workspace::column_workspace(int layers, int vegetation_layers)
    : vegetation(static_cast<std::size_t>(std::max(vegetation_layers, 0)) + 1),
      layers_(layers),
      block_(static_cast<std::size_t>(workspace_arrays) * (layers + 1), 0.0) {
  double* next = block_.data();
  for (double** a : {&theta0, &theta_i, &theta, &theta_p, &h, &z, &q, &lateral, &river_in,
                     &river_out, &gw_inflow, &baseflow_drawn, &uptake, &evaporation, &uptake_total,
                     &root_weight, &demand, &psi0, &macro}) {
    *a = next;
    next += layers + 1;
  }
}

void column_workspace::ClearPart() noexcept {
  const std::size_t n = static_cast<std::size_t>(layers_) + 1;
  for (double* a : {q, lateral, river_in, river_out, gw_inflow, baseflow_drawn, uptake, evaporation,
                    uptake_total, root_weight, demand, macro})
    std::fill(a, a + n, 0.0);
  for (vegetation_part& v : vegetation) v.actual_mm = 0;
  drainage = river_infiltration = river_exfiltration = 0;
  balance_depth = psi0_depth = 0;
}

void column_workspace::SetSurface(double surface_m, const soil_table_entry& soil) noexcept {
  z[0] = surface_m;
  for (int k = 1; k <= layers_; ++k) z[k] = z[k - 1] - soil.thickness[k];
}

void column_workspace::StartIteration() noexcept {
  const std::size_t n = static_cast<std::size_t>(layers_) + 1;
  std::copy(theta, theta + n, theta0);
  std::copy(theta, theta + n, theta_i);
  std::copy(theta, theta + n, theta_p);
  psi0_depth = 0;
}

// -- kernels: heads, fluxes, limits, update --
double unsatzonmodellklasse::DarcyFlux(double K, double h_upper, double h_lower, double dz_upper,
                                       double dz_lower) noexcept {
  return -K * (h_upper - h_lower) / ((dz_upper + dz_lower) / 2);
}

int unsatzonmodellklasse::HeadDepth(const column_parameters& p,
                                    const column_workspace& w) noexcept {
  const int L = p.layers;
  const int base = std::max({p.gw_layer, p.rooted_layers, p.drain_layer});
  return std::min(RiverWalk(base, L, w) + head_margin, L);
}

int unsatzonmodellklasse::FluxDepth(const column_parameters& p,
                                    const column_workspace& w) noexcept {
  const int L = p.layers;
  const int base = std::max({p.gw_layer + 1, p.rooted_layers, p.drain_layer});
  return std::min(RiverWalk(base, L, w), L - 1);
}

int unsatzonmodellklasse::BalanceDepth(const column_parameters& p,
                                       const column_workspace& w) noexcept {
  const int L = p.layers;
  const int base = std::max({p.gw_layer + balance_offset, p.rooted_layers, p.drain_layer});
  return std::min(RiverWalk(base, L, w) + balance_margin, L);
}

void unsatzonmodellklasse::ComputeHeads(int iteration, const column_parameters& p,
                                        column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const int G = p.gw_layer;
  const int depth = HeadDepth(p, w);
  if (iteration == 0) w.psi0_depth = 0;
  // The suction at the start of the part is looked up once per layer and part.
  for (int k = w.psi0_depth + 1; k <= depth; ++k) w.psi0[k] = s.SuctionFromTheta(k, w.theta0[k]);
  w.psi0_depth = std::max(w.psi0_depth, depth);

  const double table = w.z[0] + p.gw_distance;
  const bool table_in_layer = G >= 1 && G <= p.layers && table <= w.z[G - 1] && table >= w.z[G];
  for (int k = 1; k <= depth; ++k) {
    const double psi = 0.5 * (w.psi0[k] + s.SuctionFromTheta(k, w.theta_i[k]));
    const double centre = Centre(w, k);
    if (k < G)
      w.h[k] = centre - psi;
    else if (k == G && table <= w.z[k - 1] && table > w.z[k] + table_clamp_m)
      w.h[k] = table;
    else if (k == G)  // a table clamped to the layer's bottom says nothing of its water
      w.h[k] = centre - psi;
    else {  // below the table the head is hydrostatic where the table lies above the centre
      const double above = table_in_layer ? table : w.h[G];
      w.h[k] = above > centre ? above : centre - psi;
    }
  }
}

double unsatzonmodellklasse::LateralOutflow(int k, const column_parameters& p,
                                            column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const double fc = p.soil->field_capacity[k];
  const double dz = s.thickness[k];
  double available = 0;
  if (w.z[k] - w.h[k] < field_capacity_suction_m && w.theta_i[k] > fc)
    available = (w.theta_i[k] - fc) * dz / p.dt;
  const double krel = s.KrelFromTheta(k, w.theta_i[k]);
  double out = 0;
  // Interflow only above the table and where the conductivity falls downward, so water
  // is deflected sideways; drains work at their layer whatever the table.
  const double ksat = LayerKsat(k, p, w);
  if (k < p.gw_layer && k < p.layers && ksat > LayerKsat(k + 1, p, w))
    out = krel * ksat * dz * p.flussdichte * std::min(1.0, p.tan_beta);
  if (p.drain_layer == k && p.drain_distance > 0) {
    const double drain = std::min(
        2 * krel * ksat * dz / p.drain_distance * p.cell_size / p.drain_distance, available);
    w.drainage = drain;
    out += drain;
  }
  return std::min(out, available);
}

double unsatzonmodellklasse::InterfaceConductivity(int k, const column_parameters& p,
                                                   const column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const int G = p.gw_layer;
  if (p.clay_layer > 0 && (p.clay_layer == k || p.clay_layer == k + 1)) {
    const int c = p.clay_layer;
    return p.ksat_clay * s.KrelFromTheta(c, 0.5 * (w.theta0[c] + w.theta_i[c]));
  }
  if (k > G) return LayerKsat(k, p, w);
  double A = s.KrelFromTheta(k, 0.5 * (w.theta0[k] + w.theta_i[k]));
  double B = s.KrelFromTheta(k + 1, 0.5 * (w.theta0[k + 1] + w.theta_i[k + 1]));
  // A dry layer next to a wet one would otherwise block the interface altogether.
  if (A > B * s.maxratio)
    B = A / s.maxratio;
  else if (B > A * s.maxratio)
    A = B / s.maxratio;
  if (A == 0) A = B;
  if (B == 0) B = A;
  const double Ku = A * LayerKsat(k, p, w), Kl = B * LayerKsat(k + 1, p, w);
  if (k < G - 1) return std::max(Ku, Kl);
  // Near the water table the less conductive layer limits the interface.
  const double dz_u = s.thickness[k], dz_l = s.thickness[k + 1];
  const double weight = Kl * dz_u + Ku * dz_l;
  return weight > 0 ? Ku * Kl * (dz_u + dz_l) / weight : 0.0;
}

void unsatzonmodellklasse::ComputeFluxes(double input_flux, const column_parameters& p,
                                         column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const int L = p.layers;
  w.q[0] = -input_flux;
  if (p.gw_model) RiverExchange(p, w);
  const int F = FluxDepth(p, w);
  // Interfaces below the flux depth carry nothing: no flux of an earlier iterate stays.
  std::fill(w.q + F + 1, w.q + L + 1, 0.0);
  std::fill(w.lateral, w.lateral + L + 1, 0.0);
  w.drainage = 0;
  for (int k = 1; k <= F; ++k) {
    w.q[k] = DarcyFlux(InterfaceConductivity(k, p, w), w.h[k], w.h[k + 1], s.thickness[k],
                       s.thickness[k + 1]);
    if (k < p.gw_layer || k == p.drain_layer) w.lateral[k] = LateralOutflow(k, p, w);
  }
  if (p.drain_layer > F && p.drain_layer <= L)
    w.lateral[p.drain_layer] = LateralOutflow(p.drain_layer, p, w);
  for (int k = 1; k <= F; ++k) w.q[k] = LimitInterfaceFlux(k, w.q[k - 1], w.q[k], w.q[k + 1], p, w);
}

double unsatzonmodellklasse::LimitInterfaceFlux(int k, double above, double flux, double below,
                                                const column_parameters& p,
                                                column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const double dt = p.dt;
  const double dz_u = s.thickness[k], dz_l = s.thickness[k + 1];
  const double t0_u = w.theta0[k], t0_l = w.theta0[k + 1];
  const double l_lower = w.lateral[k + 1];
  double l = w.lateral[k];
  auto upper_after = [&](double d, double lat) { return t0_u + (d - lat - above) * dt / dz_u; };
  auto lower_after = [&](double d) { return t0_l + (below - l_lower - d) * dt / dz_l; };

  double d = flux;
  if (upper_after(d, l) > s.theta_sat[k] && d > 0) {
    double f = std::fabs(s.theta_sat[k] - t0_u) * dz_u / dt / d;
    if (f >= 1) f = 0;
    d *= f;
  }

  const double centre_u = Centre(w, k), centre_l = Centre(w, k + 1);
  // Each layer's own retention curve: horizons differ at their boundary.
  auto gap_after = [&](double d_now, double l_now) {
    return (centre_u - s.SuctionFromTheta(k, upper_after(d_now, l_now))) -
           (centre_l - s.SuctionFromTheta(k + 1, lower_after(d_now)));
  };
  const double gap_before = w.h[k] - w.h[k + 1];
  double gap = gap_after(d, l);
  const bool swapped =
      (gap_before > 0 && -gap > head_tolerance_m) || (gap_before < 0 && gap > head_tolerance_m);
  if (!swapped) return d;

  // The flux overshot: its heads would cross. Bisect flux and lateral outflow together.
  const double d0 = d, l0 = l;
  double step = 0.5, direction = -1;
  for (int n = 0; n < max_halvings; ++n) {
    d += step * direction * d0;
    l += step * direction * l0;
    step *= 0.5;
    const double now = gap_after(d, l);
    if (std::fabs(now) <= head_tolerance_m) break;
    if ((now > 0) != (gap > 0)) direction = -direction;
    gap = now;
  }
  w.lateral[k] = l;
  return d;
}

namespace {
// Takes up to *need from *store and from the matching sum; returns what was taken.
inline double Take(double& need, double& store, double& sum) noexcept {
  const double taken = std::min(need, store);
  store -= taken;
  sum -= taken;
  need -= taken;
  return taken;
}

// Balance limits of one layer. Ft: flux through its top (positive: water leaves upward),
// Fb: through its bottom (positive: water enters from below). At the bottom of the region
// the balance limits cover, Fb is held: what would cross it is settled through the top,
// so no water leaves the region or the column through its bottom.
struct balance_layer {
  double& Ft;
  double& Fb;
  double& l;
  double& r;
  double& s;
  double& infiltration;  // sum of s
  double& exfiltration;  // sum of r
  bool bottom;
};

// Water above saturation X [m/s]; fill: the river inflow may give.
bool Overflow(balance_layer b, double X, bool fill) noexcept {
  double& Ft = b.Ft;
  double& Fb = b.Fb;
  fill = fill && b.s > 0;
  if (Ft <= 0 && (Fb <= 0 || b.bottom)) {
    Ft += X;
    if (Ft > 0 && fill) Take(Ft, b.s, b.infiltration);
  } else if (Ft <= 0) {  // Fb > 0
    Ft += X;
    if (Ft > 0) {
      Fb -= Ft;
      Ft = 0;
      if (Fb < 0 && fill) {
        double excess = -Fb;
        Take(excess, b.s, b.infiltration);
        Fb = -excess;
      }
    }
  } else if (b.bottom) {  // Ft > 0: less river water, the rest leaves upward
    double excess = X;
    if (fill) Take(excess, b.s, b.infiltration);
    Ft += excess;
  } else if (Fb >= 0) {
    Fb -= X;
    if (Fb < 0 && fill) {
      double excess = -Fb;
      Take(excess, b.s, b.infiltration);
      Fb = -excess;
    }
  } else {  // Ft > 0, Fb < 0: only the river inflow can give
    if (!fill) return false;
    double excess = X;
    Take(excess, b.s, b.infiltration);
  }
  return true;
}

// Takes a flux *need that would otherwise come from below from the lateral outflow, or
// without one from the river outflow; false when there is neither.
bool FromLateralThenRiver(balance_layer b, double& need, bool drain) noexcept {
  if (b.l > 0) {
    const double taken = std::min(need, b.l);
    b.l -= taken;
    need -= taken;
    return true;
  }
  if (drain) {
    Take(need, b.r, b.exfiltration);
    return true;
  }
  return false;
}

// Water missing below the residual content D [m/s]; drain: the river outflow may give.
bool Deficit(balance_layer b, double D, bool drain) noexcept {
  double& Ft = b.Ft;
  double& Fb = b.Fb;
  drain = drain && b.r > 0;
  if (Ft <= 0 && (Fb <= 0 || b.bottom)) {
    if (b.bottom) {
      double need = D;
      if (!FromLateralThenRiver(b, need, drain)) return false;
      Ft -= need;
      return true;
    }
    const double before = Fb;
    Fb += D;
    if (Fb > 0 && !FromLateralThenRiver(b, Fb, drain)) {
      Fb = before;  // nothing may give: left as it was
      return false;
    }
  } else if (Ft > 0 && (Fb <= 0 || b.bottom)) {
    Ft -= D;
    if (Ft < 0) {
      if (b.bottom) {
        double need = -Ft;
        FromLateralThenRiver(b, need, drain);
        Ft = -need;
      } else {
        Fb -= Ft;
        Ft = 0;
        if (Fb > 0) FromLateralThenRiver(b, Fb, drain);
      }
    }
  } else if (Ft <= 0) {  // Fb > 0
    if (b.l > 0)
      b.l = std::max(0.0, b.l - D);
    else if (drain) {
      double need = D;
      Take(need, b.r, b.exfiltration);
    } else
      return false;
  } else {  // Ft > 0, Fb > 0
    Ft -= D;
    if (Ft < 0) {
      if (b.l > 0) {
        if (b.l + Ft >= 0) {
          b.l += Ft;
          Ft = 0;
        } else {
          Ft += b.l;
          b.l = 0;
        }
      } else if (drain) {
        if (b.r + Ft > 0) {
          b.r += Ft;
          b.exfiltration += Ft;
          Ft = 0;
        } else {
          Ft += b.r;
          b.exfiltration -= b.r;
          b.r = 0;
        }
      }
    }
  }
  return true;
}
}  // namespace

void unsatzonmodellklasse::LimitBalance(int sweeps, const column_parameters& p,
                                        column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const int depth = BalanceDepth(p, w);
  w.balance_depth = depth;
  const bool fill = p.gw_model && p.surface_water_interaction > 1;
  const bool drain = p.gw_model && p.surface_water_interaction > 0;
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    bool changed = false;
    for (int k = depth; k >= 1; --k) {
      const double per_flux = p.dt / s.thickness[k];  // water content per flux [s/m]
      balance_layer b{w.q[k - 1],           w.q[k],        w.lateral[k],
                      w.river_out[k],       w.river_in[k], w.river_infiltration,
                      w.river_exfiltration, k == depth};
      const double tp = w.theta0[k] + (b.Fb - b.Ft - b.l - b.r + b.s) * per_flux;
      w.theta_p[k] = tp;
      if (tp > s.theta_sat[k]) {
        changed = Overflow(b, (tp - s.theta_sat[k]) / per_flux, fill) || changed;
      } else if (tp < s.theta_res[k]) {
        // A layer that started below the residual content is only brought back to its start.
        const double D = (std::min(s.theta_res[k], w.theta0[k]) - tp) / per_flux;
        if (D > 0) changed = Deficit(b, D, drain) || changed;
      }
      if (b.l < 0) {
        b.l = 0;
        changed = true;
      }
    }
    if (!changed) break;
  }
}

double unsatzonmodellklasse::UpdateWaterContent(int iteration, const column_parameters& p,
                                                column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  // Every layer the balance limits reached moves with its fluxes, so none is lost.
  const int depth = std::max(HeadDepth(p, w), w.balance_depth);
  const double weight = iteration - 3;  // damping from the fourth iteration on
  double largest = 0;
  for (int k = 1; k <= depth; ++k) {
    const double now =
        w.theta0[k] + (w.q[k] - w.q[k - 1] - w.lateral[k] - w.river_out[k] + w.river_in[k]) * p.dt /
                          s.thickness[k];
    largest = std::max(largest, std::fabs(w.theta[k] - now));
    w.theta_i[k] =
        iteration <= 3 ? 0.5 * (now + w.theta[k]) : (now + weight * w.theta_i[k]) / (weight + 1);
    w.theta[k] = now;
  }
  return largest;
}

namespace {
template <class T>
float Integral(const soil_table_entry& s, const T* theta, int mode, double top, double bottom,
               float nodata) noexcept {
  if (bottom <= 0 || top < -top_tolerance_m) return nodata;
  const int L = s.layer_count;
  double column = 0;
  for (int k = 1; k <= L; ++k) column += s.thickness[k];
  if (bottom == whole_column_m || bottom > column - depth_tolerance_m) bottom = column;
  if (top < depth_tolerance_m) top = 0;
  // A boundary this close to a layer boundary is that boundary.
  double boundary = 0;
  for (int k = 0; k <= L; ++k) {
    if (k > 0) boundary += s.thickness[k];
    if (std::fabs(top - boundary) < depth_tolerance_m) top = boundary;
    if (std::fabs(bottom - boundary) < depth_tolerance_m) bottom = boundary;
  }
  if (bottom - top <= depth_tolerance_m) return 1.0f;

  double sum = 0, upper = 0;
  for (int k = 1; k <= L; ++k) {
    const double lower = upper + s.thickness[k];
    const double inside = std::min(lower, bottom) - std::max(upper, top);
    if (inside > 0) {
      const double t = static_cast<double>(theta[k]);
      sum += (mode == unsatzonmodellklasse::depth_integral_water ? t : t / s.theta_sat[k]) * inside;
    }
    upper = lower;
  }
  if (mode != unsatzonmodellklasse::depth_integral_water) sum /= bottom - top;
  return static_cast<float>(sum);
}
}  // namespace

float unsatzonmodellklasse::DepthIntegral(const soil_table_entry& soil, const double* theta,
                                          int mode, double top, double bottom,
                                          float nodata) noexcept {
  return Integral(soil, theta, mode, top, bottom, nodata);
}

float unsatzonmodellklasse::DepthIntegral(const soil_table_entry& soil, const float* theta,
                                          int mode, double top, double bottom,
                                          float nodata) noexcept {
  return Integral(soil, theta, mode, top, bottom, nodata);
}

// -- kernels: root water uptake and soil evaporation --
int unsatzonmodellklasse::RootWaterUptake(const vegetation_part& v, double potential_transpiration,
                                          double potential_evaporation, const column_parameters& p,
                                          column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const int L = p.layers, G = p.gw_layer;
  const double* dz = s.thickness.data();

  // Root weights over the rooted layers.
  const double R = std::max(v.root_depth, dz[1]);
  const double tip = w.z[0] - R - root_tip_m;
  int rooted = 0;
  double sum = 0;
  for (int j = 1; j <= L && w.z[j - 1] > tip; ++j) {
    double F, d;  // rooted thickness, depth of its centre [m]
    if (w.z[j] > tip) {
      F = dz[j];
      d = w.z[0] - w.z[j] - F / 2;
    } else {
      F = w.z[j - 1] - tip - root_tip_m;
      d = R - F / 2;
    }
    if (F <= depth_tolerance_m) break;  // a tip on a layer boundary roots nothing below it
    w.root_weight[j] = (F / R) * (1 - d / R) * (1 + v.root_dist * d / R);
    sum += w.root_weight[j];
    rooted = j;
  }
  for (int j = 1; j <= rooted; ++j) w.root_weight[j] /= sum;

  // Dry and wet stress; above the water table a layer passes its lost share down.
  double lost = 0;
  for (int l = 1; l <= rooted; ++l) {
    const double theta = w.theta[l], ts = s.theta_sat[l], tr = s.theta_res[l];
    double dry = s.ThetaFromSuction(l, v.h_redu_dry);
    if (tr >= dry) dry = (2 * tr + ts) / 3;
    const double wet = v.t_redu_wet * ts;
    const double wet_x = std::min(theta, ts);
    double factor = 1;
    if (wet_x > wet && ts > wet)
      factor = 1 + (v.limit_redu_wet - 1) * (wet_x - wet) / (ts - wet);
    else if (theta < dry)
      factor = theta <= tr ? 0.0 : (theta - tr) / (dry - tr);
    if (factor < 1) {
      const double share = (1 - factor) * w.root_weight[l];
      w.root_weight[l] -= share;
      if (l < rooted && l < G) {
        const double before = w.root_weight[l + 1];
        const double after = std::min(before + share, max_weight_growth * before);
        w.root_weight[l + 1] = after;
        lost += share - (after - before);
      } else {
        lost += share;
      }
    }
  }

  // Uptake; the share lost to stress may evaporate from layer 1 instead.
  const double cover = v.cover;
  for (int l = 1; l <= rooted; ++l)
    w.uptake[l] = cover * potential_transpiration * w.root_weight[l];
  const double dryness = (s.theta_sat[1] - w.theta[1]) / s.theta_sat[1];
  double E =
      (potential_transpiration * lost * cover + potential_evaporation) * (1 - dryness * dryness);
  if (w.theta[1] <= (cover * w.uptake[1] + E) * p.dt / dz[1])
    E = (1 - cover) * w.theta[1] * dz[1] / p.dt;
  w.evaporation[1] = std::min(E, potential_evaporation);
  return rooted;
}

namespace {
// Takes the uptake of one vegetation layer from the column; returns the counted uptake
// [m/s]. Above and in the water table a layer gives its own uptake down to its limit;
// the roots below it draw from the water table layer downward to field capacity.
double ApplyUptake(int rooted, const column_parameters& p, column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const double* dz = s.thickness.data();
  const double dt = p.dt;
  const int G = p.gw_layer;
  for (int j = 1; j <= std::min(rooted, G); ++j) {
    w.theta[j] -= dt * w.uptake[j] / dz[j];
    if (w.theta[j] >= 0) continue;
    // Only what the layer held is taken.
    const double floor = j == 1 ? 0.0 : s.theta_res[j];
    w.uptake[j] += (w.theta[j] - floor) * dz[j] / dt;
    w.theta[j] = floor;
  }
  for (int j = G + 1; j <= rooted; ++j) {
    w.demand[j] = w.uptake[j];
    w.uptake[j] = 0;
  }
  int source = G;
  for (int j = G + 1; j <= rooted; ++j) {
    double need = w.demand[j];
    while (need > 0 && source <= rooted) {
      const double fc = p.soil->field_capacity[source];
      if (!(w.theta[source] > fc)) {
        ++source;
        continue;
      }
      const double after = w.theta[source] - need * dt / dz[source];
      if (after >= fc) {
        w.theta[source] = after;
        w.uptake[source] += need;
        need = 0;
      } else {
        const double given = (w.theta[source] - fc) * dz[source] / dt;
        w.theta[source] = fc;
        w.uptake[source] += given;
        need -= given;  // the unmet rest passes to the next source
        ++source;
      }
    }
  }
  double counted = 0;
  for (int j = 1; j <= rooted; ++j) {
    counted += w.uptake[j];
    w.uptake_total[j] += w.uptake[j];
  }
  return counted;
}
}  // namespace

uptake_result unsatzonmodellklasse::UptakeAndEvaporation(double potential_evaporation_mm,
                                                         const column_parameters& p,
                                                         column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const double c = p.dt * mm_per_m;
  const double dz1 = s.thickness[1];
  const std::size_t n = static_cast<std::size_t>(p.layers) + 1;
  uptake_result result;
  // The soil evaporates once, through the lowest vegetation layer present.
  int evaporating = 0;
  for (int k = w.vegetation_layers(); k >= 1 && evaporating == 0; --k)
    if (w.vegetation[k].present) evaporating = k;

  for (int k = 1; k <= w.vegetation_layers(); ++k) {
    vegetation_part& v = w.vegetation[k];
    if (!v.present) continue;
    std::fill(w.uptake, w.uptake + n, 0.0);
    std::fill(w.evaporation, w.evaporation + n, 0.0);
    const double Ep = k == evaporating ? potential_evaporation_mm / c : 0.0;
    const int rooted = RootWaterUptake(v, v.potential_mm / c, Ep, p, w);
    const double counted = ApplyUptake(rooted, p, w);

    double E = w.evaporation[1];
    w.theta[1] -= p.dt * E / dz1;
    if (w.theta[1] < 0) {
      result.layer1_went_negative = true;
      result.layer1_theta = w.theta[1];
      E += w.theta[1] * dz1 / p.dt;
      w.theta[1] = 0;
    }
    w.evaporation[1] = E;
    w.uptake_total[0] += E;

    v.actual_mm += c * counted;
    result.soil_evaporation_mm += c * E;
    result.rooted_layers = std::max(result.rooted_layers, rooted);
    result.root_depth = std::max(result.root_depth, v.root_depth);
  }
  result.evapotranspiration_mm = result.soil_evaporation_mm;
  for (int k = 1; k <= w.vegetation_layers(); ++k)
    if (w.vegetation[k].present) result.evapotranspiration_mm += w.vegetation[k].actual_mm;
  return result;
}

// -- kernels: macropores --
double unsatzonmodellklasse::MacroporeInfiltration(double& input_flux, const column_parameters& p,
                                                   column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  if (!(s.PMacroThresh < input_flux)) return 0;
  const int layers = p.soil->macro_layers;
  double g = std::min(s.MacroCapacity, input_flux - s.PMacroThresh);
  if (layers == 0 || !(g > 0)) return 0;
  const double c = p.dt * mm_per_m;
  double total = 0;  // [mm]
  // Filled from the deepest macropore layer upward.
  for (int k = layers; k >= 1 && g > 0; --k) {
    const double per_mm = s.thickness[k] * mm_per_m;
    const double room = std::max(0.0, (s.theta_sat[k] - w.theta[k]) * per_mm);
    const double capacity = p.soil->macro_capacity[k];
    if (g * c > room && capacity * c > room) {
      w.theta[k] = s.theta_sat[k];
      g -= room / c;
      total += room;
      w.macro[k] = room;
    } else {
      const double taken = std::min(g, capacity) * c;
      w.theta[k] += taken / per_mm;
      g -= taken / c;
      total += taken;
      w.macro[k] = taken;
    }
  }
  input_flux -= total / c;
  return total;
}

// -- kernels: river exchange and recharge --
void unsatzonmodellklasse::RiverExchange(const column_parameters& p, column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const int L = p.layers, G = p.gw_layer;
  const std::size_t n = static_cast<std::size_t>(L) + 1;
  std::fill(w.river_in, w.river_in + n, 0.0);
  std::fill(w.river_out, w.river_out + n, 0.0);
  w.river_infiltration = w.river_exfiltration = 0;
  if (p.surface_water_interaction < 1) return;
  const river_cell& river = p.river;
  if (river.lake_flow_control == 1) {
    if (river.lake_cell && river.pond_mm >= 1) return;
  } else if (river.lake_flow_control != 0) {
    return;
  }
  if (!(river.depth > 0 && river.width > 0)) return;

  // Layer holding a depth below the surface: the first whose lower boundary reaches it.
  auto layer_at = [&](double depth) {
    int k = 1;
    double bottom = s.thickness[1];
    while (k < L && bottom < depth) bottom += s.thickness[++k];
    return k;
  };
  const int bed = layer_at(river.depth);
  const double dt = p.dt;
  const double table = w.z[0] + p.gw_distance;
  const double bed_elevation = w.z[0] - river.depth;

  if (table > bed_elevation) {  // groundwater leaves into the river
    const double X = river.kolmation > 0
                         ? river.kolmation * (table - bed_elevation) * river.width / p.cell_size
                         : 0.0;
    const double drainable = 0.5 * (w.theta0[G] + w.theta_i[G]) - p.soil->field_capacity[G];
    double rest = X;
    auto give = [&](int k, double most) {
      const double given = std::min(rest, std::max(0.0, most));
      w.river_out[k] = given;
      rest -= given;
    };
    if (G < bed) {
      give(G, (table - w.z[G]) * drainable / dt);
      for (int k = G + 1; k <= bed; ++k) give(k, drainable * s.thickness[k] / dt);
    } else {
      give(bed, (table - bed_elevation) * drainable / dt);
    }
    w.river_exfiltration = X - rest;
    return;
  }

  // River water enters the soil.
  if (p.surface_water_interaction <= 1 || river.link <= 0) return;
  const double water_depth = river.speed > 0 ? river.flow_m3s / river.speed / river.width : 0.0;
  const double head_below = G < bed ? table : w.h[bed];
  double inflow_m3s = 0;
  if (river.kolmation > 0)
    inflow_m3s = std::max(0.0, river.width * river.kolmation *
                                   (w.z[0] - river.depth + water_depth - head_below) * p.cell_size);
  // A part counts with its share of the model step against what the river has left.
  inflow_m3s = std::min(inflow_m3s, std::max(0.0, river.capacity_m3s) / river.part_share);
  const double offered = inflow_m3s / (p.cell_size * p.cell_size);
  double rest = offered;
  auto take = [&](int k) {
    const double room = (s.theta_sat[k] - 0.5 * (w.theta0[k] + w.theta_i[k])) * s.thickness[k] / dt;
    const double taken = std::min(rest, std::max(0.0, room));
    w.river_in[k] += taken;
    rest -= taken;
  };
  if (G >= bed)
    for (int k = bed; k <= G && rest > 0; ++k) take(k);
  // Upward no higher than two layers below the river's water surface.
  const double surface_depth = river.depth - water_depth;
  const int highest = (surface_depth > 0 ? layer_at(surface_depth) : 0) + 2;
  for (int k = bed - 1; k >= highest && rest > 0; --k) take(k);
  w.river_infiltration = offered - rest;
}

double unsatzonmodellklasse::GroundwaterRecharge(const recharge_input& in,
                                                 const column_parameters& p,
                                                 const column_workspace& w) noexcept {
  const soil_table_entry& s = *p.soil->entry;
  const double c = p.dt * mm_per_m;
  const int Go = in.old_layer, Gn = in.new_layer;
  if (in.external_table) return Gn < 2 ? 0.0 : -w.q[Gn - 1] * c;

  const double Wo = in.old_table, Wn = in.new_table;
  const double* dz = s.thickness.data();
  const double* ts = s.theta_sat.data();
  double S = 0;  // storage change of the saturated zone [mm]
  if (Go == Gn) {
    // The unsaturated part of the layer keeps its mean water content.
    const bool falling = Wn <= Wo;
    const double W = falling ? Wn : Wo;
    const double theta = falling ? w.theta[Gn] : w.theta0[Gn];
    const double above = w.z[Gn - 1] - W;
    if (above != 0) {
      const double unsaturated = (theta * dz[Gn] - (W - w.z[Gn]) * ts[Gn]) / above;
      S = (Wn - Wo) * (ts[Gn] - unsaturated) * mm_per_m;
    }
  } else if (Go < Gn) {
    S = (w.z[Go] - Wo) * (ts[Go] - w.theta[Go]) * mm_per_m;
    for (int k = Go + 1; k <= Gn; ++k) S -= dz[k] * (w.theta0[k] - w.theta[k]) * mm_per_m;
  } else {
    for (int k = Gn + 1; k <= Go; ++k) S += (w.theta[k] - w.theta0[k]) * dz[k] * mm_per_m;
    S += (ts[Gn] - (w.theta[Gn] - p.dt * w.gw_inflow[Gn] / dz[Gn])) * (Wn - w.z[Gn]) * mm_per_m;
  }
  double flux = w.gw_inflow[0] + in.baseflow;
  if (p.gw_model) flux += w.river_exfiltration - w.river_infiltration;
  return S + flux * c;
}

// -- set-up check of the river grids --
void unsatzonmodellklasse::CheckRiverLinks(diagstream& diag, int nrows, const row_extent* extents,
                                           float** zone_grid, float** river_links,
                                           float** river_depth, float** river_width, float nodata,
                                           const int* zone_index, int max_zone_code) {
  for (int r = 1; r <= nrows; ++r) {
    for (int c = extents[r].first; c <= extents[r].last; ++c) {
      if (zone_grid[r][c] == nodata) continue;
      if (!(river_depth[r][c] > 0 && river_width[r][c] > 0 && river_links[r][c] > 0)) continue;
      // Compared as a number first: a huge value must not overflow the conversion.
      const double link = std::min<double>(river_links[r][c], 2e9);
      const int code = static_cast<int>(link);
      if (code >= 1 && code <= max_zone_code && zone_index[code] > 0) continue;
      diag << "FATAL: \n\n -------- error! ---------------------------------------------\n\n"
           << "There is a river link \"" << code << "\" from the river link grid\n"
           << "which is not valid for the current routing structure -> there is no routing \n"
           << "description for a river with code " << code << "\n"
           << "Please check your River link grid if there are cells defined as routing link "
           << code << " and replace those values by nodata (-9999).\n"
           << "-------------------------------------------------------------\n\n"
           << "[end-entry]";
      throw river_link_error;
    }
  }
}

// -- water table and a column's water over a new open share --

double unsatzonmodellklasse::WaterTable(int G, const double* theta, double theta_u,
                                        const soil_table_entry& s, const double* z) noexcept {
  if (G == 1 && theta[1] > saturated_share * s.theta_sat[1]) return z[0];
  const double sat = s.theta_sat[G];
  const double table = sat - theta_u > table_span_min
                           ? z[G] + (theta[G] - theta_u) * s.thickness[G] / (sat - theta_u)
                           : z[G - 1];
  return std::clamp(table, z[G], z[G - 1]);
}

column_rescale unsatzonmodellklasse::ScaleColumnWater(const soil_table_entry& s, int layers,
                                                      double factor, double* theta) noexcept {
  column_rescale out;
  const auto saturated = [&](int k) { return theta[k] > saturated_share * s.theta_sat[k]; };
  double water = 0;
  for (int k = 1; k <= layers; ++k) water += theta[k] * s.thickness[k];
  const double change = (factor - 1) * water;
  if (change >= 0) {
    double pores = 0;
    for (int k = 1; k <= layers; ++k)
      pores += std::max(0.0, s.theta_sat[k] - theta[k]) * s.thickness[k];
    if (!(pores > 0)) {
      out.excess_m = change;
      return out;
    }
    out.filled = std::min(1.0, change / pores);
    for (int k = 1; k <= layers; ++k)
      theta[k] += std::max(0.0, s.theta_sat[k] - theta[k]) * out.filled;
    out.excess_m = std::max(0.0, change - pores);
    return out;
  }
  double need = -change, unsaturated = 0;
  for (int k = 1; k <= layers; ++k)
    if (!saturated(k)) unsaturated += theta[k] * s.thickness[k];
  if (need <= unsaturated) {
    out.kept = 1 - need / unsaturated;
    for (int k = 1; k <= layers; ++k)
      if (!saturated(k)) theta[k] *= out.kept;
    return out;
  }
  // The unsaturated layers give all; the saturated ones the rest from the top down.
  out.kept = 0;
  need -= unsaturated;
  for (int k = 1; k <= layers; ++k)
    if (!saturated(k)) theta[k] = 0;
  for (int k = 1; k <= layers && need > 0; ++k) {
    // A layer that gives all it holds is empty: a rounding rest below zero would be water
    // the column makes.
    const double held = theta[k] * s.thickness[k];
    const double taken = std::min(need, held);
    theta[k] = taken == held ? 0.0 : theta[k] - taken / s.thickness[k];
    need -= taken;
  }
  return out;
}
