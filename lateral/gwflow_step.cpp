// Groundwater model: the model step frame, one sub-step, the exchange with the soil
// model, the balance pass and the control-point rows.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "framework/signals.h"
#include "framework/textio.h"
#include "lateral/gwflow.h"

namespace {

constexpr double mm_per_m = 1000;
constexpr long point_buffer_bytes = 262143;
constexpr long point_row_bytes = 36;
constexpr long point_layer_bytes = 24;

}  // namespace

// -- step frame --

void gwflowclass::BeginTimeStep(long step_hour, long step_day, long step_month, long step_year) {
  if (flow_control == 0) return;
  if (!omp_in_parallel()) {
    teilmodellklasse::TimeStep(step_hour, step_day, step_month, step_year);
  } else {
    hour = step_hour;
    day = step_day;
    month = step_month;
    year = step_year;
  }
  for (std::size_t t = 1; t < gw_tracers.size(); ++t)
    for (int n = 1; n <= layer_count; ++n) gw_tracers[t].layers[n].stat->BeginStep();
}

void gwflowclass::TimeStep(long, long, long, long) {
  if (flow_control == 0) return;
  for (int L = 1; L < layer_count; ++L) LeakagePass(L);
  StartHeads();
  UpdateTransmissivities();
  for (int L = 1; L <= layer_count; ++L) IterateLayer(L);
  UpdateDarcyFluxes();
  ExchangeWithSoil();
  if (gw_tracers.size() > 1) TracerShares();
  for (int L = 1; L <= layer_count; ++L) BalancePass(L);
  if (control_row > 0) AddControlPointRow();
}

void gwflowclass::EndTimeStep(long, long, long, long) {
  if (flow_control == 0) return;
  const float nodata = nodata_value;
  for (int n = 1; n <= layer_count; ++n) {
    const aquifer_layer& l = layers[n];
#pragma omp parallel for schedule(runtime)
    for (int r = 1; r <= nrows; ++r)
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
        l.heads[r][c] = IsActive(r, c) ? static_cast<float>(l.head[r][c]) : nodata;
    if (n == 1 && deficit != nullptr) {
#pragma omp parallel for schedule(runtime)
      for (int r = 1; r <= nrows; ++r)
        for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
          // The last ask is counted as missing: a warm start books the soil's answer.
          if (IsActive(r, c)) deficit_grid[r][c] = static_cast<float>(deficit[r][c] + asked[r][c]);
      WriteGridOutput(deficit_index);
    }
    WriteGridOutput(l.heads_index);
    WriteGridOutput(l.flow_x_index);
    WriteGridOutput(l.flow_y_index);
    WriteGridOutput(l.balance_index);
    for (std::size_t t = 1; t < gw_tracers.size(); ++t) {
      tracer_layer& tl = gw_tracers[t].layers[n];
      WriteGridOutput(tl.index);
      tl.stat->EndStep(year, month, day, hour);
    }
  }
  WriteStates();
}

void gwflowclass::FlushBuffers() {
  if (flow_control == 0) return;
  for (std::size_t t = 1; t < gw_tracers.size(); ++t)
    for (int n = 1; n <= layer_count; ++n) gw_tracers[t].layers[n].stat->Flush();
  if (control_row > 0) WriteControlPoints(control_point_path, control_count, control_rows.data());
}

// -- sub-step --

// Layer 1 follows the soil model's water table; the lower layers start from their heads.
void gwflowclass::StartHeads() {
  prepared_layer = 0;
  for (int L = 1; L <= layer_count; ++L) {
    const aquifer_layer& l = layers[L];
#pragma omp parallel for schedule(runtime)
    for (int r = 1; r <= nrows; ++r)
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
        if (!IsActive(r, c)) continue;
        l.head_old_old[r][c] = l.head_old[r][c];
        if (L == 1) {
          const float table = elevation[r][c] + groundwater_distance[r][c];
          double h = table;
          if (deficit != nullptr) {
            // What the soil could not give of the last sub-step's ask stays missing below;
            // without an upper aquifer nothing lies below the column to miss.
            deficit[r][c] =
                HoldsWater(l, r, c) ? deficit[r][c] + asked[r][c] - soil_given[r][c] : 0;
            asked[r][c] = 0;
            if (deficit[r][c] != 0) h -= deficit[r][c] / (mm_per_m * l.storage_coeff[r][c]);
          }
          if (pond_used) h += pond[r][c] / mm_per_m;
          l.head[r][c] = l.head_old[r][c] = l.head_sweep[r][c] = h;
        } else {
          l.head_old[r][c] = l.head_sweep[r][c] = l.head[r][c];
        }
        for (std::size_t t = 1; t < gw_tracers.size(); ++t) {
          const gw_tracer& g = gw_tracers[t];
          if (g.radioactive) g.layers[L].storage[r][c] *= static_cast<float>(g.decay_factor);
        }
      }
  }
}

// What layer 1 released during the sub-step goes to the soil model as "baseflow". With a
// deficit, water rising into layer 1 first fills it and only the rest reaches the soil;
// what is still missing is asked of the soil as well, so that water reaching the column's
// bottom drains into the aquifer below it before the soil's table rises.
void gwflowclass::ExchangeWithSoil() {
  const aquifer_layer& l = layers[1];
  const double dt = SubstepSeconds();
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActive(r, c)) continue;
      const double released_m = (l.head_old[r][c] - l.head[r][c]) * l.storage_coeff[r][c];
      double handed_m = released_m;
      const bool books = deficit != nullptr && HoldsWater(l, r, c);
      if (books) {
        const double missing_m = deficit[r][c] / mm_per_m;
        if (missing_m > 0) handed_m = released_m + missing_m;
        if (released_m > 0 && missing_m < 0) handed_m = std::max(0.0, released_m + missing_m);
      }
      const float rate = static_cast<float>(handed_m / dt);
      baseflow[r][c] = rate;
      if (books) {
        // Booked as the soil reads it; the soil's report settles it at the next start.
        const double handed_mm = static_cast<double>(rate) * dt * mm_per_m;
        deficit[r][c] += released_m * mm_per_m - handed_mm;
        asked[r][c] = handed_mm;
      }
    }
}

// Water moved through the faces of one cell of layer L and between the layers in the
// sub-step [m3, positive into the cell]: previous row, next column, next row, previous
// column, from above, from below; has_flux marks the faces that carry data. Returns the
// cell's water at the start. Each face's volume is computed from the upper (left) cell
// first, so both cells get it bit for bit alike.
double gwflowclass::CellVolumes(int L, int r, int c, double v[6], bool has_flux[6]) const {
  const aquifer_layer& l = layers[L];
  const float* const* leak_above = L > 1 ? layers[L - 1].leakage : nullptr;
  const float* const* leak_below = L < layer_count ? l.leakage : nullptr;
  const double dt = SubstepSeconds();
  const float nodata = nodata_value;
  const auto saturated = [&](int rr, int cc) {
    return gwflow::SaturatedThickness(l.head[rr][cc], l.upper_limit[rr][cc], l.thickness[rr][cc]);
  };
  const double s0 =
      gwflow::SaturatedThickness(l.head_old[r][c], l.upper_limit[r][c], l.thickness[r][c]);
  const double s = saturated(r, c);
  const double dx = Dx(r, c), dy = Dy(r, c), A = dx * dy;
  for (int i = 0; i < 6; ++i) {
    v[i] = 0;
    has_flux[i] = false;
  }
  has_flux[4] = leak_above != nullptr;
  has_flux[5] = leak_below != nullptr;
  if (r > 1 && l.flow_y[r - 1][c] != nodata) {
    const double sn = IsActive(r - 1, c) ? saturated(r - 1, c) : s;
    v[0] = gwflow::FaceVolume(l.flow_y[r - 1][c], (Dx(r - 1, c) + dx) / 2, dt, sn, s);
    has_flux[0] = true;
  }
  if (c < ncols && l.flow_x[r][c] != nodata) {
    const double se = IsActive(r, c + 1) ? saturated(r, c + 1) : s;
    v[1] = -gwflow::FaceVolume(l.flow_x[r][c], (dy + Dy(r, c + 1)) / 2, dt, s, se);
    has_flux[1] = true;
  }
  if (r < nrows && l.flow_y[r][c] != nodata) {
    const double ss = IsActive(r + 1, c) ? saturated(r + 1, c) : s;
    v[2] = -gwflow::FaceVolume(l.flow_y[r][c], (dx + Dx(r + 1, c)) / 2, dt, s, ss);
    has_flux[2] = true;
  }
  if (c > 1 && l.flow_x[r][c - 1] != nodata) {
    const double sw = IsActive(r, c - 1) ? saturated(r, c - 1) : s;
    v[3] = gwflow::FaceVolume(l.flow_x[r][c - 1], (Dy(r, c - 1) + dy) / 2, dt, sw, s);
    has_flux[3] = true;
  }
  if (leak_above != nullptr) v[4] = -leak_above[r][c] * A * dt;
  if (leak_below != nullptr) v[5] = leak_below[r][c] * A * dt;
  return layers[1].storage_coeff[r][c] * A * s0;
}

// Water moved through the faces and between the layers in the sub-step, the residual of
// the cell's storage change, and the tracer mixing with those volumes.
void gwflowclass::BalancePass(int L) {
  const aquifer_layer& l = layers[L];
  const bool mixing = gw_tracers.size() > 1;
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!IsActive(r, c)) continue;
      double v[6];
      bool has_flux[6];
      const double W0 = CellVolumes(L, r, c, v, has_flux);
      const double W = W0 + v[0] + v[1] + v[2] + v[3] + v[4] + v[5];
      const double A = Dx(r, c) * Dy(r, c);
      l.balance[r][c] = static_cast<float>(
          ((l.head[r][c] - l.head_old[r][c]) * l.storage_coeff[r][c] - (W - W0) / A) * mm_per_m);
      if (mixing) water_after[L][r][c] = MixTracers(L, r, c, W0, v, has_flux);
    }
  if (!mixing) return;

  // The mixed values become the layer's stored ones, then its zone statistics. The layer
  // below mixes in leakage from this one at the values it left with.
  const bool keep = L < layer_count;
  for (std::size_t t = 1; t < gw_tracers.size(); ++t) {
    const gw_tracer& g = gw_tracers[t];
    float** const storage = g.layers[L].storage;
#pragma omp parallel for schedule(runtime)
    for (int r = 1; r <= nrows; ++r)
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
        if (IsActive(r, c)) {
          if (keep) g.above_before[r][c] = storage[r][c];
          storage[r][c] = g.mixed[r][c];
        }
  }
  AddTracerStatistics(L);
}

// -- control points --

void gwflowclass::AddControlPointRow() {
  dated_row& row = control_rows[control_count++];
  row.year = year;
  row.month = month;
  row.day = day;
  row.hour = hour;
  const int r = control_row, c = control_column;
  for (int L = 1; L <= layer_count; ++L) {
    double** const h = layers[L].head;
    float* const v = row.values + 6 * L - 5;
    v[0] = static_cast<float>(h[r][c]);
    v[1] = r == 1 ? gwflow::no_neighbour : static_cast<float>(h[r - 1][c]);
    v[2] = c == ncols ? gwflow::no_neighbour : static_cast<float>(h[r][c + 1]);
    v[3] = r == nrows ? gwflow::no_neighbour : static_cast<float>(h[r + 1][c]);
    v[4] = c == 1 ? gwflow::no_neighbour : static_cast<float>(h[r][c - 1]);
    v[5] = baseflow[r][c];
  }
  if (control_count >= control_capacity)
    WriteControlPoints(control_point_path, control_count, control_rows.data());
}

void gwflowclass::WriteControlPoints(const std::string& path, long& row_count, dated_row* rows) {
  if (row_count <= 0) return;
  IgnoreSigint();
  std::string reason;
  FILE* out = textio::OpenOutput(path, "a+", reason);
  if (out == nullptr) {
    row_count = 0;  // not tried again when the run is released
    ArmSigint();
    Fatal(textio::WithReason("error opening file " + path, reason), gw_err::point_file);
  }
  for (long i = 0; i < row_count; ++i) {
    const dated_row& row = rows[i];
    std::fprintf(out, "%ld\t%ld\t%ld\t%ld", row.year, row.month, row.day, row.hour);
    for (int L = 1; L <= layer_count; ++L) {
      const float* v = row.values + 6 * L - 5;
      std::fprintf(out, "\t%g\t%g\t%g\t%g\t%g\t%g", v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    std::fputs("\n", out);
  }
  if (!textio::CloseWritten(out)) {
    row_count = 0;  // not tried again when the run is released
    ArmSigint();
    Fatal("error writing " + path + " (disk full or no permission?)", err::grid_write);
  }
  *diag << "write " << path << "("
        << (point_layer_bytes * layer_count + point_row_bytes) * row_count << " of "
        << point_buffer_bytes << " buffer-bytes)"
        << "[end-entry]";
  row_count = 0;
  ArmSigint();
}
