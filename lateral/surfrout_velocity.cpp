// Surface routing: flow velocities and discharges towards the neighbours of a cell, with
// the Strickler coefficient of tilled land (residue cover), of land with stems and of
// other land, rills where the shear stress is high, and the outflow limit of a cell.
#include <cmath>
#include <exception>

#include "control/landuse.h"
#include "lateral/surfrout.h"

namespace {

// -- constants --

constexpr double depth_exponent = 0.66667;    // Manning-Strickler v = K h^(2/3) sqrt(I)
constexpr double start_velocity = 0.1;        // [m/s] without an earlier velocity
constexpr double least_depth = 1e-4;          // [m] shallower flow stands still
constexpr double specific_weight = 9815;      // [N/m3] of water, for the shear stress
constexpr double shear_k_exponent = 1.5;      // of the share of the soil's resistance
constexpr double fallback_strickler = 0.001;  // [m^(1/3)/s] where the laws give none

// Residue law (cultivation 1): K = Re^c / (a (100 RC)^b).
constexpr double reynolds_per_vh = 4000000;  // 4 / kinematic viscosity [s/m2]
constexpr double reynolds_turbulent = 20000;
constexpr double percent = 100;

// Stems (cultivation 2): drag of rigid cylinders with their wake, added to the soil's
// friction factor.
constexpr double least_stem_diameter = 0.001;  // [m]
constexpr double stem_reynolds_per_vd = 1000000;
constexpr double cw_laminar_factor = 3.07, cw_laminar_exponent = -0.168;
constexpr double rp_laminar = 800, rp_subcritical = 8000, rp_transition = 10000;
constexpr double cw_subcritical = 1.0, cw_transition = 1.2;
constexpr double wake_slope_limit = 0.04, wake_slope_divisor = 25;
constexpr double wake_start_diameters = 50;
constexpr double wake_length_factor = 128.9, wake_length_exponent = -2.14;
constexpr double gravity = 9.8159;  // [m/s2]
constexpr double wake_width_factor = 0.24, wake_width_length_exp = 0.59, wake_width_drag_exp = 0.41;
constexpr double least_spacing_diameters = 5;
constexpr double froude_cap = 0.666, least_froude = 0.05;
constexpr double depth_ratio_start = 0.6, depth_ratio_tolerance = 1e-4;
constexpr double drag_factor = 1.31, wake_length_weight = 1.15, wake_length_drag_exp = -0.48,
                 wake_width_weight = 0.5, wake_width_drag_exp2 = 1.1;
constexpr double eight_g = 78.5272;  // [m/s2] friction factor to Strickler: 8 g
constexpr double third = 0.3333;

}  // namespace

// -- seasonal values --

void surfaceroutingclass::UpdateSeasonalValues(long step_day, long step_month, long step_year) {
  // An exception must not leave a parallel region, so each row catches its own. Starting past the
  // last row lets the lowest failing row win, so the reported code does not depend on which thread
  // failed first.
  int failure = 0, failure_row = nrows + 1;
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    try {
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
        if (!InModel(r, c)) continue;
        int use = 0, layer = 0;
        // Searched from the highest layer down; the first valid land use wins. With layers 1 to 3
        // holding 2, 5 and nodata, the cell gets use 5 from layer 2.
        for (int k = vegetation_layers; k >= 1 && use == 0; --k) {
          const float v = landuse_layers[k][r][c];
          if (v != nodata_value && v >= 1 && v <= landuse_count)
            use = static_cast<int>(v), layer = k;
        }
        // The stride is ncols + 1 because columns count from 1; VelocitiesAndFluxes reads with the
        // same index. Use 0 marks a cell without land use.
        cell_landuse[static_cast<std::size_t>(r) * (ncols + 1) + c] = use;
        // Cleared first, so that a cell without land use keeps nothing from the previous date.
        residue_cover[r][c] = 0;
        stem_diameter[r][c] = 0;
        if (use == 0) continue;
        const landuse_table_entry& e = landuse_entries[use];
        residue_cover[r][c] = e.GetResidCovrgForDate(*diag, step_day, step_month, step_year, layer,
                                                     elevation[r][c], r, c);
        stem_diameter[r][c] = e.GetStemDiameterForDate(*diag, step_day, step_month, step_year,
                                                       layer, elevation[r][c], r, c);
      }
    } catch (int code) {
#pragma omp critical(surfrout_failure)
      if (r < failure_row) failure = code, failure_row = r;
    } catch (...) {
#pragma omp critical(surfrout_failure)
      if (r < failure_row) failure = surfrout_err::unexpected, failure_row = r;
    }
  }
  if (failure != 0) throw failure;
}

// -- velocities and fluxes --

void surfaceroutingclass::VelocitiesAndFluxes(int r, int c, int inner_step, int forced_step) {
  float* w = weight_stack[r][c];
  float* vel = velocity_stack[r][c];
  float* flux = flux_stack[r][c];
  // A stable cell keeps its velocities and fluxes from the last computed inner step. Step 0 and
  // the forced steps compute it anew, as water depths have changed since.
  const bool stable = w[surfrout::stable_count] >= 8;
  if (!(stable && inner_step != 0 && inner_step != forced_step)) {
    const int use = cell_landuse[static_cast<std::size_t>(r) * (ncols + 1) + c];
    // Without an entry k_soil stays 0, which rules out rills, and StricklerCoefficient answers
    // with its fallback.
    const landuse_table_entry* e = use > 0 ? &landuse_entries[use] : nullptr;
    const int cultivation = e ? e->GetSR_cultivation() : 0;
    const double k_soil = e ? e->GetSR_K_ST() : 0;
    const double rc = residue_cover[r][c];
    const double delta = cellsize;
    const double h0 = water_depth[r][c];
    const double own = OwnSurface(r, c);
    const double longest_step = max_substep;
    const double tolerance = velocity_tolerance;
    const int max_iterations = velocity_max_iterations;
    double total = 0;

    for (int d = 1; d <= 8; ++d) {
      const int nr = r + surfrout::row_offset[d], nc = c + surfrout::col_offset[d];
      double v = 0, q = 0;
      if (w[d] > 0 && h0 > 0 && Inside(nr, nc)) {
        // The last velocity speeds up convergence. A direction that stood still restarts from
        // start_velocity, since h divides by the velocity.
        v = vel[d] > 0 ? vel[d] : start_velocity;
        const double fall = (own - NeighbourSurface(nr, nc)) / delta;
        const double s = fall > 0 ? std::sqrt(fall) : 0;
        // The discharge that would drain this direction's share of the water in the longest inner
        // step. With delta 10 m, w 0.5, h0 0.01 m and 60 s it is 100 * 0.5 * 0.01 / 60 = 0.00833
        // m3/s.
        const double q_max = delta * delta * w[d] * h0 / longest_step;
        double h = 0, k = 0;
        // Fixed point of v = K h^(2/3) s with h = q / (v delta) at the mean of the last two
        // velocities; concentration c narrows the flow width.
        const auto iterate = [&](double concentration) {
          // Equal values make the first mean the start velocity itself; the test on i == 0 then
          // keeps the zero difference from ending the loop before its first pass.
          double v_prev = v;
          for (int i = 0; i < max_iterations && (i == 0 || std::fabs(v_prev - v) > tolerance);
               ++i) {
            const double v_mean = (v + v_prev) / 2;
            // For q_max 0.00833 m3/s, v_mean 0.1 m/s, delta 10 m and no concentration, h is
            // 0.00833 m.
            h = concentration * q_max / (v_mean * delta);
            k = StricklerCoefficient(r, c, use, cultivation, v_mean, h, rc, s);
            v_prev = v;
            v = k * std::pow(h, depth_exponent) * s;
          }
        };
        iterate(1);
        double concentration = concentration_factor;
        // No rills on a flat direction, or where the soil has no resistance to compare with.
        const bool rills_possible = e != nullptr && s > 0 && k_soil > 0 && concentration > 1;
        // s is the root of the fall, so s * s is the slope. With h 0.01 m, slope 0.04 and k equal
        // to k_soil, tau is 9815 * 0.01 * 0.04 = 3.9 N/m2.
        const double tau =
            rills_possible ? specific_weight * h * s * s * std::pow(k / k_soil, shear_k_exponent)
                           : 0;
        // The second iteration starts from the velocity of the unconcentrated flow. Otherwise the
        // factor returns to 1, because the depth limit and the discharge below divide by it.
        if (rills_possible && tau >= critical_shear_stress[r][c])
          iterate(concentration);
        else
          concentration = 1;
        if (h / concentration > h0) {  // no deeper than the water the cell holds
          // With the depth now fixed, only the coefficient still depends on the velocity, so the
          // loop below iterates k and v alone.
          h = concentration * h0;
          k = StricklerCoefficient(r, c, use, cultivation, v, h, rc, s);
          v = k * std::pow(h, depth_exponent) * s;
          for (int i = 0; i < max_iterations; ++i) {
            k = StricklerCoefficient(r, c, use, cultivation, v, h, rc, s);
            const double v_prev = v;
            v = k * std::pow(h, depth_exponent) * s;
            if (std::fabs(v_prev - v) <= tolerance) break;
          }
        }
        if (h < least_depth) h = v = 0;
        // The flow occupies a width of delta / concentration. Where the iteration converged
        // without the depth limit, this gives back about q_max.
        q = delta * v * h / concentration;
      }
      vel[d] = static_cast<float>(v);
      flux[d] = static_cast<float>(q);
      total += flux[d];
      Fpe(r, c, 99, d, w[d], v, q, 0, 0);
    }
    flux[0] = static_cast<float>(total);

    // A cell cannot lose more than it holds within the longest inner step.
    const double most = delta * delta * h0 / longest_step;
    // One ratio for all directions keeps their split. If 0.01 m3/s is available and 0.02 is
    // wanted, each flux is halved; the velocities stay as they are.
    if (total > 0 && most / total < 1) {
      const double ratio = most / total;
      for (int d = 1; d <= 8; ++d)
        if (flux[d] > 0) flux[d] = static_cast<float>(flux[d] * ratio);
    }
  }
  // Also done for cells that skipped the computation. A valid main direction replaces the total in
  // flux[0] by the flux in that direction.
  const int main = static_cast<int>(vel[surfrout::main_direction]);
  if (main >= 1 && main <= 8) flux[0] = flux[main];
}

// -- flow resistance --

double surfaceroutingclass::StricklerCoefficient(int r, int c, int landuse, int cultivation,
                                                 double v, double h, double residue_cover,
                                                 double s) {
  if (landuse <= 0) return fallback_strickler;
  const landuse_table_entry& e = landuse_entries[landuse];
  const double k_soil = e.GetSR_K_ST();
  double k = k_soil;
  if (cultivation == landuse_cultivation::conserving) {
    if (residue_cover == 0) return k_soil;  // the residue law has no finite value
    // At v 0.1 m/s and h 0.01 m, re is 4000 and the first coefficient set applies; at 0.5 m/s and
    // 0.02 m it is 40000 and the second does.
    const double re = reynolds_per_vh * v * h;
    float a = 0, b = 0, exponent = 0;
    if (re >= reynolds_turbulent)
      e.GetSR_rough_coeff2(a, b, exponent);
    else
      e.GetSR_rough_coeff1(a, b, exponent);
    // K goes to zero with re here; returning early avoids dividing by a zero power.
    if (re == 0 && exponent > 0) return 0;
    k = 1 / (a * std::pow(percent * residue_cover, static_cast<double>(b)) /
             std::pow(re, static_cast<double>(exponent)));
  } else if (cultivation == landuse_cultivation::nonconserving) {
    k = StemStrickler(k_soil, e, stem_diameter[r][c], v, h, s);
  }
  // Catches infinity and NaN from the power laws, which would otherwise spread into velocities and
  // storages.
  return std::isfinite(k) ? k : fallback_strickler;
}

// Adds the stems' drag to the soil's friction factor and turns the sum back into a Strickler
// coefficient. The stem Reynolds number gives cw, cw the wake's length and width, and these with
// the depth ratio y the drag. It runs inside the caller's velocity iteration, so v and h are trial
// values.
double surfaceroutingclass::StemStrickler(double k_soil, const landuse_table_entry& e, double dp,
                                          double v, double h, double s) const {
  if (dp < least_stem_diameter || h < min_crop_flow_depth) return k_soil;
  if (v == 0) return fallback_strickler;  // the drag terms are undefined
  const double ax = e.GetSR_CropDistX(), ay = e.GetSR_CropDistY();

  const double rp = v * dp * stem_reynolds_per_vd;
  // The table's value stands only from rp 10000 upwards. For v 0.1 m/s and dp 0.005 m, rp is 500
  // and the laminar law gives cw of about 1.08.
  double cw = e.GetSR_C_WR();
  if (rp < rp_laminar)
    cw = cw_laminar_factor * std::pow(rp, cw_laminar_exponent);
  else if (rp < rp_subcritical)
    cw = cw_subcritical;
  else if (rp < rp_transition)
    cw = cw_transition;

  const double v2 = v * v;
  // As 0.04 is 1/25, this is the smaller of s and v2 / (25 cw), without a jump at the limit.
  const double s_wake = cw * s / v2 > wake_slope_limit ? v2 / (wake_slope_divisor * cw) : s;

  double wake_length = wake_start_diameters * dp;
  if (wake_length > aNL_tolerance && aNL_max_iterations > 0) {
    // The first pass is compared with zero, not with the start length, so a length above the
    // tolerance needs at least a second pass.
    double previous = 0;
    for (int i = 0; i < aNL_max_iterations; ++i) {
      wake_length = wake_length_factor * cw * dp *
                    std::pow(1 + gravity * wake_length * s_wake / (v2 / 2), wake_length_exponent);
      const double change = std::fabs(wake_length - previous);
      previous = wake_length;
      if (change <= aNL_tolerance) break;
    }
  }
  const double wake_width = wake_width_factor * std::pow(wake_length, wake_width_length_exp) *
                            std::pow(cw * dp, wake_width_drag_exp);

  double froude = v / std::sqrt(gravity * h);
  double spacing = ay;
  // At least five diameters keep the divisor below positive and e_ratio at most 5 / 4 = 1.25.
  if (spacing <= least_spacing_diameters * dp) spacing = least_spacing_diameters * dp;
  const double e_ratio = spacing / (spacing - dp);
  const double e3 = e_ratio * e_ratio * e_ratio;
  // Brings e3 * froude down to 2/3. At e_ratio 1.25, e3 is 1.953 and froude becomes 0.341.
  if (e3 * froude > froude_cap) froude = 2 / (3 * e3);
  if (froude < least_froude) froude = least_froude;

  double y = depth_ratio_start;
  for (int i = 0; i < aNL_max_iterations; ++i) {
    // For froude 0.3 and e_ratio 1.25 the first pass gives 0.6 * (-0.65) / (-0.64) = 0.609. If the
    // passes run out, the last y is used.
    const double next = 2 * froude * (y - e_ratio) / (y * y - 1);
    const double change = std::fabs(next - y);
    y = next;
    if (change <= depth_ratio_tolerance) break;
  }

  const double drag = drag_factor * cw *
                          (wake_length_weight * std::pow(wake_length / ax, wake_length_drag_exp) +
                           wake_width_weight * std::pow(wake_width / ay, wake_width_drag_exp2)) +
                      (2 / (froude * froude)) * (1 - y);
  const double lambda_stems = 4 * h * dp / (ax * spacing) * drag;
  const double h_third = std::pow(h, third);
  const double lambda_soil = eight_g / (k_soil * k_soil * h_third);
  // Inverse of the line above for the summed friction: without stem friction it returns k_soil,
  // and a fourfold total halves the coefficient.
  const double k2 = eight_g / ((lambda_soil + lambda_stems) * h_third);
  // The comparison also fails for NaN, so a depth ratio that broke down ends in the fallback.
  return k2 > 0 ? std::sqrt(k2) : fallback_strickler;
}
