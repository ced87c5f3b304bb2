// Groundwater model: the solver passes of a sub-step (leakage, transmissivities, the
// sweeps of one layer and their iteration, the oscillation count, the Darcy fluxes).
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "lateral/gwflow.h"

// -- leakage and transmissivities --

// Where the lower layer has no thickness there is no aquifer below to take or give water.
void gwflowclass::LeakagePass(int L) {
  // The result is stored with the upper layer alone. PrepareSweeps adds it to the balance of layer
  // L and subtracts the same array when it prepares layer L + 1, so what one layer gains the other
  // loses.
  const aquifer_layer& up = layers[L];
  const aquifer_layer& low = layers[L + 1];
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      up.leakage[r][c] =
          IsActive(r, c) && HoldsWater(low, r, c)
              ? static_cast<float>(gwflow::Leakage(up.head[r][c], low.head[r][c],
                                                   low.upper_limit[r][c], up.kolmation[r][c]))
              : 0.f;
}

// Each cell stores the transmissivity of its eastern face in x and of its southern face in y, so a
// face has one owner and the parallel rows write only their own cells. Its value combines the
// contributions of the cells on both sides.
void gwflowclass::UpdateTransmissivities() {
  for (int L = 1; L <= layer_count; ++L) {
    const aquifer_layer& l = layers[L];
    const float nodata = nodata_value;
    // Thaw depth limits layer 1 only; for deeper layers the null rows go to EffectiveThickness
    // instead.
    float** const thaw = L == 1 ? thaw_depth : nullptr;
#pragma omp parallel for schedule(runtime)
    for (int r = 1; r <= nrows; ++r) {
      const float* thaw_row = thaw != nullptr ? thaw[r] : nullptr;
      const float* thaw_next = thaw != nullptr && r < nrows ? thaw[r + 1] : nullptr;
      for (int c = 1; c <= ncols; ++c) {
        if (!IsActive(r, c) || !HoldsWater(l, r, c)) {
          // A zero here gives the face zero conductance in PrepareSweeps, which closes it to flow.
          l.transmissivity_x[r][c] = l.transmissivity_y[r][c] = 0;
          continue;
        }
        const double head = l.head[r][c], top = l.upper_limit[r][c];
        const double thick = l.thickness[r][c];
        const double w = gwflow::EffectiveThickness(thick, thaw_row, c, nodata);
        const double G = gwflow::Contribution(head, top, thick, w, l.k_x[r][c], true);
        const double N = gwflow::Contribution(head, top, thick, w, l.k_y[r][c], false);
        // These values stand where the neighbour is off the grid, inactive or without thickness:
        // no contribution, no conductivity, and a head equal to the cell's own, so no gradient is
        // passed on.
        double I = 0, Q = 0, k_east = 0, k_south = 0, h_east = head, h_south = head;
        if (c < ncols && IsActive(r, c + 1) && HoldsWater(l, r, c + 1)) {
          const double t = l.thickness[r][c + 1];
          k_east = l.k_x[r][c + 1];
          h_east = l.head[r][c + 1];
          I = gwflow::Contribution(l.head[r][c + 1], l.upper_limit[r][c + 1], t,
                                   gwflow::EffectiveThickness(t, thaw_row, c + 1, nodata), k_east,
                                   false);
        }
        if (r < nrows && IsActive(r + 1, c) && HoldsWater(l, r + 1, c)) {
          const double t = l.thickness[r + 1][c];
          k_south = l.k_y[r + 1][c];
          h_south = l.head[r + 1][c];
          Q = gwflow::Contribution(l.head[r + 1][c], l.upper_limit[r + 1][c], t,
                                   gwflow::EffectiveThickness(t, thaw_next, c, nodata), k_south,
                                   false);
        }
        l.transmissivity_x[r][c] =
            static_cast<float>(gwflow::FaceTransmissivity(G, I, l.k_x[r][c], k_east, head, h_east));
        l.transmissivity_y[r][c] = static_cast<float>(
            gwflow::FaceTransmissivity(N, Q, l.k_y[r][c], k_south, head, h_south));
      }
    }
  }
}

// -- sweeps --

// Coefficients of layer L that stay fixed while it is swept: a face's conductance is
// computed once, from the mean sizes of its two cells, and serves both of them.
void gwflowclass::PrepareSweeps(int L) {
  const aquifer_layer& l = layers[L];
  const aquifer_layer& top_layer = layers[1];
  // Layer 1 has nothing above it; the null pointer marks that.
  const float* const* leak_above = L > 1 ? layers[L - 1].leakage : nullptr;
  const double a = alpha, dt = SubstepSeconds();
  const float nodata = nodata_value;
  const int stride = ncols + 2;

  // The second loop reads the faces of the neighbours: it starts after the first ends.
#pragma omp parallel
  {
#pragma omp for schedule(runtime)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        const double tx = l.transmissivity_x[r][c], ty = l.transmissivity_y[r][c];
        // Conductance is transmissivity times the width of the face over the distance between the
        // centres. With tx 0.01 and two cells 100 long in x and 50 in y it is 0.01 * 50 / 100 =
        // 0.005.
        cond_x[r][c] = tx > 0 && c < ncols
                           ? tx * ((Dy(r, c) + Dy(r, c + 1)) / 2) / ((Dx(r, c) + Dx(r, c + 1)) / 2)
                           : 0;
        cond_y[r][c] = ty > 0 && r < nrows
                           ? ty * ((Dx(r, c) + Dx(r + 1, c)) / 2) / ((Dy(r, c) + Dy(r + 1, c)) / 2)
                           : 0;
      }

#pragma omp for schedule(runtime)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        unsigned char& kind = cell_kind[static_cast<std::size_t>(r) * stride + c];
        if (!IsActive(r, c)) {
          // Skipped and fixed cells get no rhs or diag_coeff, so what an earlier layer left there
          // remains; SweepRow must test the kind before it reads either.
          kind = skip_cell;
          continue;
        }
        const double H = l.head_old[r][c];
        // The old head decides this, so a cell keeps its kind through all sweeps even if its new
        // head crosses the upper limit.
        const bool confined = H >= l.upper_limit[r][c];
        if (l.fix_head[r][c] != nodata) {
          kind = fixed_cell;
          continue;
        }
        kind = confined ? confined_cell : free_cell;
        const double S = confined ? l.storage_coeff[r][c] : top_layer.storage_coeff[r][c];
        // The test is "greater than", not "unequal": it relies on nodata lying below every real
        // flux, inflow or outflow.
        const double q = l.fix_flux[r][c] > nodata ? l.fix_flux[r][c] : 0.0;
        double R = S / dt * H + l.leakage[r][c];
        if (leak_above != nullptr) R -= leak_above[r][c];
        R += q;
        const double A = Dx(r, c) * Dy(r, c);
        // Row 0 of cond_y and column 0 of cond_x are read here but not filled by the first loop;
        // they must hold zero for the northern and western edges to be closed.
        const double cN = cond_y[r - 1][c], cE = cond_x[r][c], cS = cond_y[r][c],
                     cW = cond_x[r][c - 1];
        const double Ct = cN + cE + cS + cW;
        const double old_sum = cN * l.head_old[r - 1][c] + cE * l.head_old[r][c + 1] +
                               cS * l.head_old[r + 1][c] + cW * l.head_old[r][c - 1];
        // Alpha weighs new heads against old ones: 1 takes the face flows from the new heads
        // alone, 0 from the old alone. Take a = 0.5, four faces of 0.01, S = 0.2, A = 900, dt =
        // 1800, H = 10 and neighbours at 11, without leakage or flux. Then rhs = 1 + 0.5 * (0.44 -
        // 0.4) = 1.02 and diag_coeff = 0.02 + 0.1 = 0.12, and a first sweep finds (1.02 + 0.22) /
        // 0.12 = 10.33.
        rhs[r][c] = R * A + (1 - a) * (old_sum - H * Ct);
        diag_coeff[r][c] = a * Ct + S * A / dt;
      }
  }
  // The coefficient arrays hold one layer at a time. The mark records only which one, so changed
  // old heads, leakage or transmissivities of the same layer take effect only once this method
  // runs again.
  prepared_layer = L;
}

// One row of a sweep, its columns in increasing order in place; returns the row's
// largest change and leaves the sum of the relaxation factors used in row_sum.
template <bool Adaptive>
double gwflowclass::SweepRow(int L, int r) {
  const aquifer_layer& l = layers[L];
  const double a = alpha, sor = sor_parameter;
  double* const h = l.head[r];
  const double* const north = l.head[r - 1];
  const double* const south = l.head[r + 1];
  const double* const cx = cond_x[r];
  const double* const cn = cond_y[r - 1];
  const double* const cs = cond_y[r];
  const unsigned char* const kind = &cell_kind[static_cast<std::size_t>(r) * (ncols + 2)];
  double largest = 0, factor_sum = 0;
  long relaxed = 0;
  // The extents only shorten the row; inactive cells may still lie between them, hence the test of
  // the kind.
  for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
    if (kind[c] == skip_cell) continue;
    if (kind[c] == fixed_cell) {
      h[c] = l.fix_head[r][c];
      continue;
    }
    const double old = h[c];
    // The western head already has this sweep's value while the eastern one still has the last
    // sweep's, so the order of the columns affects the result.
    const double neighbours =
        cn[c] * north[c] + cx[c] * h[c + 1] + cs[c] * south[c] + cx[c - 1] * h[c - 1];
    const double d = diag_coeff[r][c];
    // A cell with neither storage nor open faces has a zero divisor and keeps its head.
    const double hn = d != 0 ? (rhs[r][c] + a * neighbours) / d : old;
    double change = std::fabs(hn - old);
    if (kind[c] == confined_cell) change /= gwflow::confined_error_share;
    // The change is taken before relaxation, so damping cannot pass for convergence: in a free
    // cell a step of 0.1 relaxed by 0.5 moves the head 0.05 but counts as 0.1.
    largest = std::max(largest, change);
    if constexpr (Adaptive) {
      const double w = gwflow::RelaxationFactor(hn, old, l.head_sweep[r][c]);
      h[c] = old + w * (hn - old);
      // Keeps the head from before this update, so that the next sweep can set its own change
      // against this one.
      l.head_sweep[r][c] = old;
      factor_sum += w;
      ++relaxed;
    } else {
      // At a factor of 1 the new head is taken directly, free of the rounding in old + (hn - old).
      // With 1.2, a step from 10 to 10.5 ends at 10.6.
      h[c] = sor == 1 ? hn : old + sor * (hn - old);
    }
  }
  row_sum[r] = factor_sum;
  row_count[r] = relaxed;
  return largest;
}

// All odd rows in parallel, then all even rows. A row reads only rows of the other
// parity, so the heads do not depend on how rows are shared among threads.
template <bool Adaptive>
double gwflowclass::SweepColours(int L) {
  // Five rows give three odd ones (1, 3, 5) and two even ones (2, 4).
  const int odd = (nrows + 1) / 2, even = nrows / 2;
  double largest = 0;
#pragma omp parallel reduction(max : largest)
  {
#pragma omp for schedule(runtime)
    for (int i = 0; i < odd; ++i) largest = std::max(largest, SweepRow<Adaptive>(L, 1 + 2 * i));
#pragma omp for schedule(runtime)
    // The barrier that ends the first loop is essential: even rows read the finished odd rows on
    // either side.
    for (int i = 0; i < even; ++i) largest = std::max(largest, SweepRow<Adaptive>(L, 2 + 2 * i));
  }
  return largest;
}

// Does one sweep of the layer, preparing the coefficients only when the arrays hold another
// layer's.
double gwflowclass::SweepLayer(int L) {
  if (prepared_layer != L) PrepareSweeps(L);
  if (adaptive_relaxation) {
    max_error = SweepColours<true>(L);
    double sum = 0;
    long count = 0;
    // Adding the rows serially in a fixed order keeps the rounding of the mean independent of the
    // thread count.
    for (int r = 1; r <= nrows; ++r) {
      sum += row_sum[r];
      count += row_count[r];
    }
    relaxation_mean = count > 0 ? sum / count : 0;
  } else {
    max_error = SweepColours<false>(L);
    relaxation_mean = sor_parameter;
  }
  return max_error;
}

bool gwflowclass::ProgressDue() const {
  // Leaving here also keeps a zero interval out of the modulo below.
  if (progress_interval < 1) return false;
  return progress_interval == 1 ||
         (hour + static_cast<long>(min_to_int_end_hours)) % progress_interval == 0;
}

// Sweeps at least once, whatever maxiter is, and stops at the limit without reporting failure;
// max_error then still exceeds the allowed error.
void gwflowclass::IterateLayer(int L) {
  iteration_count = 0;
  // Inside a parallel region nothing is logged, since several threads could write to the shared
  // stream at once.
  const bool log = !omp_in_parallel() && ProgressDue();
  do {
    ++iteration_count;
    SweepLayer(L);
  } while (iteration_count < maxiter && max_error > maxerror_allowed);
  const aquifer_layer& l = layers[L];
  CountOscillations(l.head, l.head_old, l.head_old_old);
  if (log)
    *diag << "GWlevel " << L << ", Steps " << iteration_count << " err " << max_error << ", SOR "
          << relaxation_mean << ", osc. at " << oscillation_count << " points (av: "
          << (oscillation_count > 0 ? oscillation_sum / static_cast<double>(oscillation_count)
                                    : 0.0)
          << ", max " << oscillation_max << ")"
          << "[end-entry]";
}

// -- oscillations and fluxes --

long gwflowclass::CountOscillations(double** head, double** head_old, double** head_old_old) {
  const double t = maxerror_allowed;
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    double sum = 0, largest = 0;
    long count = 0;
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActive(r, c)) continue;
      const double change = head[r][c] - head_old[r][c];
      if (!gwflow::Oscillates(head_old[r][c] - head_old_old[r][c], change, t)) continue;
      ++count;
      sum += std::fabs(change);
      largest = std::max(largest, std::fabs(change));
    }
    // This reuses the row arrays of the sweeps, so SweepLayer must have formed relaxation_mean
    // from them beforehand.
    row_sum[r] = sum;
    row_count[r] = count;
    row_max[r] = largest;
  }
  oscillation_count = 0;
  oscillation_sum = oscillation_max = 0;
  // Totals are joined in row order after the parallel loop, so they do not vary with the schedule.
  for (int r = 1; r <= nrows; ++r) {
    oscillation_count += row_count[r];
    oscillation_sum += row_sum[r];
    oscillation_max = std::max(oscillation_max, row_max[r]);
  }
  return oscillation_count;
}

// Darcy velocities of each face from the cells' heads over the distance of their centres.
void gwflowclass::UpdateDarcyFluxes() {
  for (int L = 1; L <= layer_count; ++L) {
    const aquifer_layer& l = layers[L];
    const float nodata = nodata_value;
#pragma omp parallel for schedule(runtime)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        if (!IsActive(r, c)) {
          l.flow_x[r][c] = l.flow_y[r][c] = nodata;
          continue;
        }
        // The grid's edge counts as closed and gets 0, whereas a face towards an inactive cell
        // gets nodata. Flow is positive eastward: k_x 0.0001, heads 12 and 11.5 and cells 50 long
        // give 0.0001 * 0.5 / 50 = 0.000001. Only this cell's conductivity enters, not the
        // neighbour's.
        if (c == ncols)
          l.flow_x[r][c] = 0;
        else if (IsActive(r, c + 1))
          l.flow_x[r][c] = static_cast<float>(l.k_x[r][c] * (l.head[r][c] - l.head[r][c + 1]) /
                                              ((Dx(r, c) + Dx(r, c + 1)) / 2));
        else
          l.flow_x[r][c] = nodata;
        // The same rules hold towards the south, with positive values for flow to the next row.
        if (r == nrows)
          l.flow_y[r][c] = 0;
        else if (IsActive(r + 1, c))
          l.flow_y[r][c] = static_cast<float>(l.k_y[r][c] * (l.head[r][c] - l.head[r + 1][c]) /
                                              ((Dy(r, c) + Dy(r + 1, c)) / 2));
        else
          l.flow_y[r][c] = nodata;
      }
  }
}
