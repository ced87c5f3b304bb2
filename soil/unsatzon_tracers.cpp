// Tracers of the soil model: their set-up (stack, runoff grids, statistics, control-point
// file), the transport of one part of a cell with the water fluxes, the terms around it in
// the sub-step, the layer-1 concentration grid at the end of a step and the release.
//
// A non-evaporating tracer is stored per layer as an amount (concentration x water in mm),
// an evaporating one as a concentration; layer 0 holds the cell's surface water. Mass
// leaves a column only with water (direct runoff, interflow, baseflow, exfiltration) or by
// decay, so that a conservative tracer closes its balance.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "control/soiltable.h"
#include "framework/first_failure.h"
#include "framework/output_files.h"
#include "framework/physconst.h"
#include "framework/textio.h"
#include "framework/tracer_info.h"
#include "soil/soil_tracer_values.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_setup.h"

namespace {

// -- constants --

constexpr double mm_per_m = 1000.0;            // exact
constexpr double log2_e = 1.442695041111;      // half-life = log2(e) * mean life
constexpr double unlimited_share = 0.99999;    // a flux limit above this counts as none
constexpr double dry_share = 0.001;            // [-] a layer this dry gives no tracer
constexpr double point_dry_theta = 0.00001;    // [-] control-point rows: a dry layer ...
constexpr float point_dry_value = 1000000000;  //   ... shows this
constexpr int stat_precision = 99;             // six significant digits
constexpr long buffer_bytes = 262143;          // of one control-point buffer
constexpr long row_date_bytes = 32;
constexpr long value_bytes = 4;

std::string Description(int i, const tracer_info_entry& e) {
  return "tracer concentration for tracer " + std::to_string(i) + " (" + e.name + ") ";
}

}  // namespace

// -- set-up --

void unsatzonmodellklasse::InitTracers(int& error, int count, const tracer_info_entry* table,
                                       statfile_entry* registry, int registry_count) {
  error = 0;
  if (flow_control == 0) return;
  try {
    ntracers = count > 0 && table ? count : 0;
    tracer_info = table;
    InitTravelTimeZones();
    if (ntracers > 0) SetUpTracers(registry, registry_count);
    if (gw_model_active) SetUpRiverExchange();
    CreateRunoffArrays();
    if (ReadsSoilSection(readgrids)) ReadStorageSection();
  } catch (int code) {
    error = code;
  } catch (...) {
    error = soil_err::unexpected;
  }
}

void unsatzonmodellklasse::SetUpTracers(statfile_entry* registry, int registry_count) {
  const int L = soil_layers;
  tracers.assign(ntracers + 1, tracer_record{});
  tracer_state.assign(ntracers + 1, soil_tracer{});
  store_conc_looked_up = false;
  const std::string module = name.substr(0, 5);
  for (int i = 1; i <= ntracers; ++i) {
    const tracer_info_entry& e = tracer_info[i];
    tracer_record& t = tracers[i];
    soil_tracer& st = tracer_state[i];
    st.evaporating = e.evaporating == 1;
    st.radioactive = e.radioactive == 1;
    st.kappa = e.max_conc;
    // The factor of one sub-step; a part of it decays by its share of that.
    if (st.radioactive)
      t.decay_factor =
          std::exp(-(time_step / substeps / physconst::min_per_hour / physconst::hours_per_day) /
                   (log2_e * e.half_time));

    // The baseflow accumulators double as the statistics' zone table.
    t.zone_table.assign(nzones + 1, zone_record{});
    for (int z = 0; z <= nzones; ++z) {
      t.zone_table[z].zonenwert = zones[z].zonenwert;
      t.zone_table[z].rel = zones[z].rel;
    }
    const std::string stem = e.path + e.name.substr(0, 3) + module + ".";
    t.stat_file_name = stem + e.statext;
    t.grid_file_name = stem + e.gridext;
    int stat_error = 0;
    t.statistics =
        new zonalstatistic(&stat_error, diag, registry, registry_count, rel_cell_area, nrows, ncols,
                           t.zone_table.data(), nzones, e.statcode, stat_precision,
                           t.stat_file_name, output_dir, output_list_count, output_list);
    if (stat_error != 0) throw stat_error;
    t.statistics->WriteHeader(Description(i, e), name, registry, registry_count);

    const std::string flux = "concflux_tracer_" + std::to_string(i) + "_";
    t.inflow_conc =
        memory_grids[RequireOneOf4Grids(flux + "interception_model", flux + "snow_model",
                                        flux + "irrigation", flux + "input")]
            .grid;
    if (const int k = FindGrid(flux + "SiltingUpModel"); k > 0) st.silting = memory_grids[k].grid;

    if (control_point_here) {
      point_buffer& b = st.point;
      b.file = ResolvedPath(output_dir, e.path + e.name.substr(0, 3) + "point." + e.statext);
      b.first = 1;
      b.last = L;
      b.capacity = std::max(1L, buffer_bytes / ((L + 1) * value_bytes + row_date_bytes));
      const std::size_t width = static_cast<std::size_t>(L) + 1;
      b.values.assign(static_cast<std::size_t>(b.capacity) * width, 0.f);
      b.rows.assign(static_cast<std::size_t>(b.capacity), dated_row{});
      for (long k = 0; k < b.capacity; ++k) b.rows[k].values = b.values.data() + k * width;
      ClaimOutputFile(diag, b.file,
                      "the control-point file of tracer " + std::to_string(i) + " of " + name);
      std::string reason;
      std::FILE* out = textio::OpenOutput(b.file, "wt", reason);
      if (!out)
        Fatal(textio::WithReason("error opening tracer concentration file " + b.file, reason),
              soil_err::control_point_file);
      std::fprintf(out, "YY\tMM\tDD\tHH\t%s[%d][%d]", Description(i, e).c_str(), control_row,
                   control_col);
      for (int l = 1; l <= L; ++l) std::fprintf(out, "[%d]\t", l);
      std::fputs("\n", out);
      std::fclose(out);
    }
  }

  for (int i = 1; i <= ntracers; ++i) {
    const tracer_info_entry& e = tracer_info[i];
    tracer_record& t = tracers[i];
    soil_tracer& st = tracer_state[i];
    ReadOrCreateTracerStack(i);
    const int index = FreeGridIndex();
    if (index >= registry_size)
      Fatal(
          "no free grid left. please contact the author to set the number of grids to a larger "
          "value " +
              std::to_string(registry_size),
          err::registry_full);
    RegisterGrid(index, t.grid_file_name, t.concstor_grid, st.stack, L,
                 "concstor_tracer_" + std::to_string(i) + "_" + name, e.gridcode);
    t.concstor_index = index;
    st.qd.grid = NewGrid(0);
    Register(st.qd, "", "_CONC_QD_" + std::to_string(i) + "_", 0);
    st.qi.grid = NewGrid(0);
    Register(st.qi, "", "_CONC_QI_" + std::to_string(i) + "_", 0);
    st.outflow = NewGrid(0);
  }
}

void unsatzonmodellklasse::FindStoreConcentrations() {
  store_conc_looked_up = true;
  if (!surface_store) return;
  for (int i = 1; i <= ntracers; ++i)
    if (const int k = FindGrid("concstor_tracer_" + std::to_string(i) + "_SiltingUpModel"); k > 0)
      tracer_state[i].store_conc = memory_grids[k].grid;
}

void unsatzonmodellklasse::ReadOrCreateTracerStack(int i) {
  const tracer_info_entry& e = tracer_info[i];
  tracer_record& t = tracers[i];
  soil_tracer& st = tracer_state[i];
  const int L = soil_layers;
  t.concstor_grid = NewGrid(0);
  if (readgrids == 1) {
    float*** stack = nullptr;
    const int highest = ReadStack(t.grid_file_name, stack);
    if (highest != L) {
      free_three_d_matrix(stack, 1, nrows, 1, ncols, highest);
      Fatal("wrong number of levels in stack " + t.grid_file_name + " (there are " +
                std::to_string(highest) + " levels, it must be " + std::to_string(L),
            soil_err::stack_layers);
    }
    st.stack = stack;
    return;
  }
  st.stack = NewStack();
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      float* v = st.stack[r][c];
      if (zone_grid[r][c] == nodata_value) {
        for (int l = 0; l <= L; ++l) v[l] = nodata_value;
        continue;
      }
      const soil_table_entry& s = soil_entries[static_cast<int>(soil_types[r][c])];
      const int g = std::clamp(static_cast<int>(groundwater_level.grid[r][c]), 1, L);
      const float* th = theta.stack[r][c];
      v[0] = 0;
      for (int l = 1; l <= L; ++l) {
        const double conc = l < g ? e.soilini : e.gwini;
        v[l] = static_cast<float>(st.evaporating ? conc : conc * th[l] * mm_per_m * s.thickness[l]);
      }
    }
}

double unsatzonmodellklasse::LayerConcentration(int i, int r, int c, int k, double dry_limit,
                                                double dry_value) const {
  const soil_table_entry& s = soil_entries[static_cast<int>(soil_types[r][c])];
  return soil_tracer_values::LayerConcentration(tracer_state[i].stack[r][c][k],
                                                tracer_state[i].evaporating, theta.stack[r][c][k],
                                                s.thickness[k], dry_limit, dry_value);
}

// The concentration at each cell's groundwater layer, also into the aquifer's layer 1 at a
// cold start; a stack read back leaves the aquifer the values its own set-up read.
void unsatzonmodellklasse::InitialTracerValues() {
  for (int i = 1; i <= ntracers; ++i) {
    const soil_tracer& st = tracer_state[i];
    float** grid = tracers[i].concstor_grid;
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        if (zone_grid[r][c] == nodata_value) continue;
        const int g = std::clamp(static_cast<int>(groundwater_level.grid[r][c]), 1, soil_layers);
        double value = LayerConcentration(i, r, c, g, 0, 0);
        if (st.kappa > 0 && value > st.kappa) value = st.kappa;
        grid[r][c] = static_cast<float>(value);
        if (gw_model_active && st.groundwater && readgrids != 1) st.groundwater[r][c] = grid[r][c];
      }
  }
}

// -- one part of a cell --

void unsatzonmodellklasse::TracerTransport(const tracer_part& p, const soil_table_entry& s,
                                           const column_workspace& w, double* S, double* O,
                                           double* out) {
  const int L = soil_layers;
  const int width = L + 1;
  const double dt = p.dt;
  const double c = dt * mm_per_m;
  const int g = std::clamp(p.gw_layer, 1, L);
  const bool gw = gw_model_active != 0;
  const double* q = w.q;
  const double* th0 = w.theta0;
  const double* th = w.theta;
  const double* dz = s.thickness.data();
  // Water from below that no layer could hold runs off at the aquifer's values; it joins
  // the surface water after the infiltration, so it takes no share of it.
  const double from_below = w.gw_inflow[0];    // [m/s]
  const double stays = p.direct - from_below;  // [m/s] surface water left on the surface
  const double surface = stays - q[0];         // [m/s] the part's surface water
  MacroporeTracers(s, w, surface * c, S);
  std::copy(S, S + static_cast<std::size_t>(ntracers) * width, O);

  // Layers below the table move tracer only where groundwater or river water enters or
  // leaves them.
  int N = g + 1 >= L ? L : g + 1;
  while (N < L && w.gw_inflow[N + 1] > 0) ++N;
  while (N < L && (w.river_in[N + 1] > 0 || w.river_out[N + 1] > 0)) ++N;
  for (int k = N + 1; k <= L; ++k)  // a drain below the table takes its layer's tracer
    if (w.lateral[k] > 0) N = k;

  // A layer whose outflows exceed its water passes the excess with the composition of the
  // layer above: phi is the share its own water can give.
  const auto limit = [&](int l) {
    const double water = th0[l] > 0 ? th0[l] * dz[l] / dt : 0.0;
    const double outflow = w.lateral[l] + w.baseflow_drawn[l] - q[l] + w.river_out[l];
    return outflow <= water || water <= 0 ? 1.0 : water / outflow;
  };

  for (int i = 1; i <= ntracers; ++i) {
    const soil_tracer& st = tracer_state[i];
    double* Si = S + static_cast<std::size_t>(i - 1) * width;
    const double* Oi = O + static_cast<std::size_t>(i - 1) * width;
    double* oi = out + static_cast<std::size_t>(i - 1) * tracer_out_count;
    const double kappa = st.kappa;
    const double gi = gw && st.groundwater ? st.groundwater[p.row][p.col] : 0.0;
    const double ri = p.river ? p.river->flow_mm[i] : 0.0;
    double from_above = 0;  // through the upper boundary of the layer, downward
    double inter_sum = 0, base_sum = 0, exf_sum = 0;

    for (int l = 1; l <= N; ++l) {
      const double phi = limit(l);
      const bool limited = !(phi > unlimited_share);
      const double A = w.lateral[l], B = w.baseflow_drawn[l], E = w.river_out[l];
      const double R = w.river_in[l], G = w.gw_inflow[l];
      double in = 0, down = 0, inter = 0, base = 0, exf = 0, river = 0;

      if (!st.evaporating) {
        // The amount a flux F takes out of layer l with the layer's water.
        const auto share = [&](int k, double F) {
          return th0[k] > dry_share ? Oi[k] * (F * dt / dz[k]) / th0[k] : 0.0;
        };
        // The amount of the excess F - F' of a limited layer, from the water above it.
        const auto passed = [&](double F, double Fl, bool any_surface) {
          if (l == 1) {
            const bool has = any_surface ? surface != 0 : surface > 0;
            return has ? Oi[0] * (F - Fl) / surface : 0.0;
          }
          return th0[l - 1] > 0 ? Oi[l - 1] * (F - Fl) * dt / (th0[l - 1] * dz[l - 1]) : 0.0;
        };
        const auto outflow = [&](double F, bool layer1_any_surface) {
          if (!limited) return share(l, F);
          double v = share(l, F * phi);
          if (th0[l - 1] > dry_share || (l == 1 && layer1_any_surface))
            v += passed(F, F * phi, layer1_any_surface);
          return v;
        };

        double left = 0;  // of the surface water's tracer, what does not infiltrate
        if (l == 1) {
          if (q[0] < 0) {
            const double infiltrating = surface > 0 ? (-q[0] / surface) * Oi[0] : 0.0;
            in = std::min(-kappa * q[0] * c, infiltrating);
            // Formed from the water that stays, not as a difference: when nearly all of
            // the surface water infiltrates, the difference would be rounding.
            left = surface > 0 && in == infiltrating ? Oi[0] * stays / surface : Oi[0] - in;
          } else {
            in = -std::min(share(1, q[0]), kappa * q[0] * c);
            left = Oi[0] - in;
          }
        } else {
          in = from_above;
        }
        // Nothing leaves through the column's bottom: the soil model moves no water there.
        if (l < L) {
          if (q[l] <= 0) {
            down =
                limited ? -share(l, q[l] * phi) - passed(q[l], q[l] * phi, false) : -share(l, q[l]);
            down = std::min(down, -kappa * q[l] * c);
          } else {
            down = -std::min(share(l + 1, q[l]), kappa * q[l] * c);
          }
        }
        inter = std::min(outflow(A, false), kappa * A * c);
        base = std::min(outflow(B, false), kappa * B * c);
        if (gw) base -= gi * G * c;
        exf = std::min(outflow(E, true), kappa * E * c);
        if (R > 0) river = R * ri * c;
        Si[l] = Oi[l] + in - down - inter - base - exf + river;
        if (l == 1) Si[0] = left + gi * from_below * c;
      } else {
        const auto outflow = [&](double F) {
          return limited ? F * phi * Oi[l] * c + (F - F * phi) * Oi[l - 1] * c : F * Oi[l] * c;
        };
        if (l == 1)
          in = q[0] < 0 ? -q[0] * Oi[0] * c : -q[0] * Oi[1] * c;
        else
          in = from_above;
        if (l < L) {
          if (q[l] > 0)
            down = -q[l] * Oi[l + 1] * c;
          else if (limited)
            down = -q[l] * phi * Oi[l] * c - (q[l] - q[l] * phi) * Oi[l - 1] * c;
          else
            down = -q[l] * Oi[l] * c;
        }
        inter = outflow(A);
        base = outflow(B);
        if (gw) base -= gi * G * c;
        exf = outflow(E);
        if (R > 0) river = R * ri * c;
        const double water = dz[l] * mm_per_m * th[l];
        Si[l] = th[l] > 0
                    ? (Oi[l] * th0[l] * mm_per_m * dz[l] + in - down - inter - base - exf + river) /
                          water
                    : 0.0;
        if (l == 1) {
          // The surface water left: what did not infiltrate, what the column pushed out
          // through the surface and the water from below.
          const double water_left = p.direct * c;
          const double kept = (stays - std::max(q[0], 0.0)) * c;
          const double mass = Oi[0] * kept - (q[0] > 0 ? in : 0.0) + gi * from_below * c;
          if (water_left > 0) Si[0] = mass / water_left;
        }
      }
      inter_sum += inter;
      base_sum += base;
      exf_sum += exf;
      from_above = down;
      FpeReport(p.row, p.col, l, i, in, down, inter, base, exf);
    }
    // The layers below keep their tracer while their water changes; what passes the
    // lowest transported layer reaches the layer below it.
    if (st.evaporating)
      for (int l = N + 1; l <= L; ++l) Si[l] = th[l] > 0 ? Oi[l] * th0[l] / th[l] : 0.0;
    if (N < L) {
      if (!st.evaporating)
        Si[N + 1] += from_above;
      else if (th[N + 1] > 0)
        Si[N + 1] += from_above / (th[N + 1] * mm_per_m * dz[N + 1]);
    }

    // The saturated zone mixes, with the aquifer's layer 1 when the groundwater model runs.
    const double H = gw ? p.aquifer : 0.0;
    double T = 0, V = 0;
    if (!st.evaporating) {
      for (int l = g; l <= L; ++l) {
        T += Si[l];
        V += th[l] * dz[l];
      }
      if (gw) {
        T += gi * s.theta_sat[g] * mm_per_m * H;
        V += s.theta_sat[g] * H;
      }
      for (int l = g; l <= L; ++l) Si[l] = V > 0 ? th[l] * dz[l] * T / V : 0.0;
      if (gw && st.groundwater)
        st.groundwater[p.row][p.col] = static_cast<float>(V > 0 ? T / V / mm_per_m : 0.0);
    } else {
      for (int l = g; l <= L; ++l) {
        T += th[l] * Si[l] * dz[l];
        V += th[l] * dz[l];
      }
      if (gw) {
        T += gi * s.theta_sat[g] * H;
        V += s.theta_sat[g] * H;
      }
      for (int l = g; l <= L; ++l) Si[l] = V > 0 ? T / V : 0.0;
      if (gw && st.groundwater) st.groundwater[p.row][p.col] = static_cast<float>(Si[L]);
    }

    if (st.radioactive) {
      const double f = std::pow(tracers[i].decay_factor, p.decay_root);
      for (int l = 0; l <= L; ++l) Si[l] *= f;
    }
    oi[tracer_out_qi] += inter_sum;
    oi[tracer_out_base] += base_sum;
    oi[tracer_out_exf] += exf_sum;
  }
}

// The macropores took their water from the surface water before the iteration, with its
// tracer: surface_mm is the surface water they left [mm].
void unsatzonmodellklasse::MacroporeTracers(const soil_table_entry& s, const column_workspace& w,
                                            double surface_mm, double* S) const {
  const int width = soil_layers + 1;
  double macro_mm = 0;
  for (int k = 1; k <= soil_layers; ++k) macro_mm += w.macro[k];
  if (!(macro_mm > 0)) return;
  const double before_mm = surface_mm + macro_mm;
  for (int i = 1; i <= ntracers; ++i) {
    const soil_tracer& st = tracer_state[i];
    double* Si = S + static_cast<std::size_t>(i - 1) * width;
    const double surface = Si[0];
    for (int k = 1; k <= soil_layers; ++k) {
      const double m = w.macro[k];
      if (!(m > 0)) continue;
      if (st.evaporating) {
        // theta0 holds the macropore water already.
        const double water = w.theta0[k] * s.thickness[k] * mm_per_m;
        Si[k] = (Si[k] * (water - m) + surface * m) / water;
      } else {
        const double moved = before_mm > 0 ? std::min(surface * m / before_mm, st.kappa * m) : 0.0;
        Si[k] += moved;
        Si[0] -= moved;
      }
    }
  }
}

// -- terms around the transport --

void unsatzonmodellklasse::TracersBeforeParts(int r, int c, int g, const soil_table_entry& soil,
                                              const column_workspace& w, double* S,
                                              double* out) const {
  const int L = soil_layers;
  const int width = L + 1;
  std::fill(out, out + static_cast<std::size_t>(ntracers) * tracer_out_count, 0.0);
  for (int i = 1; i <= ntracers; ++i) {
    const soil_tracer& st = tracer_state[i];
    double* Si = S + static_cast<std::size_t>(i - 1) * width;
    const float* v = st.stack[r][c];
    for (int l = 0; l <= L; ++l) Si[l] = v[l];
    if (!gw_model_active || !st.groundwater) continue;
    const double gi = st.groundwater[r][c];
    for (int l = g + 1; l <= L; ++l)
      Si[l] = st.evaporating ? gi : gi * w.theta[l] * soil.thickness[l] * mm_per_m;
  }
}

void unsatzonmodellklasse::TracerSurfaceInput(int r, int c, double* S, const surface_water& in,
                                              const double* pond) const {
  const int width = soil_layers + 1;
  const double water = in.bypass + in.input;
  const double store = in.store + (pond ? in.store_off : 0.0);
  const double silting = pond ? in.silting : 0.0;
  for (int i = 1; i <= ntracers; ++i) {
    const soil_tracer& st = tracer_state[i];
    double& surface = S[static_cast<std::size_t>(i - 1) * width];
    const double u = tracers[i].inflow_conc[r][c];
    // A store whose tracer no model keeps (water given at the start) holds none.
    const double cs = st.store_conc ? st.store_conc[r][c] : 0.0;
    const double cq = st.silting ? st.silting[r][c] : u;
    if (st.evaporating) {
      // The concentration of the waters that arrive, then mixed into the pond.
      const double others = store + silting;
      const double arriving =
          others == 0 ? u : (water * u + store * cs + silting * cq) / (water + others);
      surface = pond ? WeightedMean(surface, arriving, *pond, water + others) : arriving;
    } else {
      surface += water * u + store * cs + silting * cq;
    }
  }
}

void unsatzonmodellklasse::TracerRunoff(int r, int c, double* S, double* out, double D,
                                        const surface_water& in, bool pond, double P,
                                        double M) const {
  const int width = soil_layers + 1;
  for (int i = 1; i <= ntracers; ++i) {
    const soil_tracer& st = tracer_state[i];
    double& surface = S[static_cast<std::size_t>(i - 1) * width];
    double& qd = out[static_cast<std::size_t>(i - 1) * tracer_out_count + tracer_out_qd];
    if (pond) {
      if (!(P > M)) continue;
      if (st.evaporating) {
        qd += surface * (P - M);
      } else {
        const double gone = std::min(st.kappa * (P - M), (P - M) / P * surface);
        surface -= gone;
        qd += gone;
      }
      continue;
    }
    double part = 0;
    if (st.evaporating) {
      part = surface * D;
    } else {
      part = std::min(D * st.kappa, surface);
      surface -= part;
    }
    if (st.silting && in.silting > 0) part += in.silting * st.silting[r][c];
    if (in.store_off > 0 && st.store_conc) part += in.store_off * st.store_conc[r][c];
    qd += part;
  }
}

void unsatzonmodellklasse::TracersAfterParts(int r, int c, const double* S, const double* out,
                                             double direct_mm, double interflow_mm) {
  const int width = soil_layers + 1;
  for (int i = 1; i <= ntracers; ++i) {
    soil_tracer& st = tracer_state[i];
    const double* Si = S + static_cast<std::size_t>(i - 1) * width;
    const double* oi = out + static_cast<std::size_t>(i - 1) * tracer_out_count;
    float* v = st.stack[r][c];
    for (int l = 0; l < width; ++l) v[l] = static_cast<float>(Si[l]);
    double qd = oi[tracer_out_qd], qi = oi[tracer_out_qi];
    if (st.evaporating) {
      qd = direct_mm > 0 ? qd / direct_mm : 0.0;
      qi = interflow_mm > 0 ? qi / interflow_mm : 0.0;
    }
    st.qd.grid[r][c] = static_cast<float>(qd);
    st.qi.grid[r][c] = static_cast<float>(qi);
    st.outflow[r][c] =
        static_cast<float>(gw_model_active ? oi[tracer_out_exf] : oi[tracer_out_base]);
  }
}

// -- control point and end of a step --

void unsatzonmodellklasse::AddTracerControlRows() {
  if (!control_point_here) return;
  const int r = control_row, c = control_col;
  for (int i = 1; i <= ntracers; ++i) {
    float* v = AddControlPointRow(tracer_state[i].point);
    for (int l = 1; l <= soil_layers; ++l)
      v[l] = static_cast<float>(LayerConcentration(i, r, c, l, point_dry_theta, point_dry_value));
  }
}

void unsatzonmodellklasse::EndStepTracerGrids() {
  for (int i = 1; i <= ntracers && i < static_cast<int>(tracer_state.size()); ++i) {
    float** grid = tracers[i].concstor_grid;
#pragma omp parallel for schedule(static)
    for (int r = 1; r <= nrows; ++r)
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
        if (zone_grid[r][c] != nodata_value && InRegion(r, c))
          grid[r][c] = static_cast<float>(LayerConcentration(
              i, r, c, 1, soil_tracer_values::grid_dry_theta, soil_tracer_values::grid_dry_value));
    WriteStackOutput(tracers[i].concstor_index);
  }
}

// -- release --

void unsatzonmodellklasse::FreeTracers() {
  // A file that cannot be written keeps neither the other files' rows nor any grid from
  // being released.
  first_failure failure;
  if (initialized == 1 && control_point_here)
    for (std::size_t i = 1; i < tracer_state.size(); ++i)
      failure.Attempt([&] { WriteControlPointBuffer(tracer_state[i].point); });
  failure.Attempt([&] { ReleaseTracers(); });
  Qg.reset();
  QBb.reset();
  QD.reset();
  QDd.reset();
  QI.reset();
  QIi.reset();
  zoneFZT_QD.clear();
  zoneFZT_QI.clear();
  runoff_parts.Release();
  runoff_targets.clear();
  qd_slot.clear();
  maxzeit.clear();
  failure.Rethrow();
}

void unsatzonmodellklasse::ReleaseTracers() {
  first_failure failure;
  const auto unregister = [&](int index, float** grid) {
    if (index > 0 && memory_grids && memory_grids[index].grid == grid) UnregisterGrid(index);
  };
  for (std::size_t i = 1; i < tracer_state.size(); ++i) {
    soil_tracer& st = tracer_state[i];
    if (i < tracers.size()) {
      tracer_record& t = tracers[i];
      unregister(t.concstor_index, t.concstor_grid);
      t.concstor_index = 0;
      free_matrix(t.concstor_grid, 1, nrows, 1, ncols);
      t.concstor_grid = nullptr;
      if (t.statistics) {
        failure.Attempt([&] { t.statistics->FreeMemory(); });
        delete t.statistics;
        t.statistics = nullptr;
      }
    }
    free_three_d_matrix(st.stack, 1, nrows, 1, ncols, soil_layers);
    for (soil_grid* g : {&st.qd, &st.qi}) {
      unregister(g->index, g->grid);
      free_matrix(g->grid, 1, nrows, 1, ncols);
      *g = soil_grid{};
    }
    free_matrix(st.outflow, 1, nrows, 1, ncols);
  }
  tracer_state.clear();
  tracers.clear();
  failure.Rethrow();
}
