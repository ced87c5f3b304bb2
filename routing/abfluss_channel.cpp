// Channels: parameters with their defaults, the water-level/discharge table from the
// Manning-Strickler velocity of a rectangular main channel and flood plain, sub-channels
// and lags, table lookups and the table files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "framework/output_files.h"
#include "framework/textio.h"
#include "routing/abfluss_subbasin.h"

// -- constants --
namespace {
// Defaults of the ten channel values when not above 0.
constexpr float default_storage_h = 0.01f;
constexpr float default_width_m = 0.1f;
constexpr float default_depth_m = 0.1f;
constexpr float default_manning = 1.0f;
constexpr float default_area_km2 = 0.000001f;

constexpr float manning_tolerance = 0.005f;  // [m/s]
constexpr int manning_iterations = 50;
constexpr float manning_exponent = 0.66667f;  // 2/3 of the Manning-Strickler formula
constexpr float level_tolerance_m = 0.01f;    // main channel and flood plain level alike
constexpr int overbank_iterations = 50;
constexpr float ls_km2_to_mm_per_h = 0.0036f;        // 1 l/s/km2 = 0.0036 mm/h
constexpr float mm_per_step_to_ls_km2 = 16666.668f;  // mm/min -> l/s/km2
constexpr float l_per_m3 = 1000.0f;
constexpr float s_per_h = 3600.0f;
constexpr float min_per_h = 60.0f;
constexpr double max_lag_subintervals = 1e7;
constexpr float smallest_flow = 1e-7f;           // [l/s/km2], keeps the logarithm finite
constexpr double no_storage_constant = -9999.0;  // table file marker
const char* const table_alloc_text = "memory allocation error ";
}  // namespace

// -- channel set-up --

void routingclass::SetChannel(int c, int code, const std::vector<int>& member_codes, int method,
                              const channel_values& v, const table_range& range) {
  channel_codes[c] = code;
  // Only a channel that IsSumtrib accepts keeps its member list. Any other gets an empty one, so
  // no members stay behind from an earlier set-up.
  members[c] = IsSumtrib(c) ? member_codes : std::vector<int>();
  // Zero, negative and NaN values all take the fallback, because the test asks for value > 0 and
  // NaN fails it.
  auto or_default = [](float value, float fallback) { return value > 0 ? value : fallback; };
  kh[c] = or_default(v.kh, default_storage_h);
  kv[c] = or_default(v.kv, default_storage_h);
  width_main[c] = or_default(v.width_main, default_width_m);
  width_flood[c] = or_default(v.width_flood, default_width_m);
  depth_main[c] = or_default(v.depth_main, default_depth_m);
  manning_main[c] = or_default(v.manning_main, default_manning);
  manning_flood[c] = or_default(v.manning_flood, default_manning);
  // Kept as the square root because the Manning-Strickler formula uses it in that form: a slope of
  // 0.01 is stored as 0.1. WriteWQTables squares it again for printing.
  root_slope[c] = v.slope > 0 ? std::sqrt(v.slope) : default_channel_root_slope;
  length[c] = or_default(v.length, default_channel_length_m);
  catchment_area[c] = or_default(v.area, default_area_km2);
  // These three get no fallback. BuildTable takes the logarithm of max over min and divides by
  // intervals, so both discharges must be above 0 and intervals must not be 0.
  min_q[c] = range.min_spec_discharge;
  max_q[c] = range.max_spec_discharge;
  intervals[c] = range.intervals;
  method_two = method;
  // Must come last: it reads the values stored above. nsubint and time_step have to be set by then
  // too, as they size the sub-channels and scale the lags.
  BuildTable(c);
}

// Finds velocity and depth by repeated substitution: a velocity gives the wetted area, that gives
// the hydraulic radius, and the radius gives the next velocity. With Q 10, width 10, coefficient
// 30, root slope 0.1 and a start of 1 m/s, the depth is 1, the radius 10/12 and the next velocity
// about 2.66. The caller's velocity is the starting guess and must be above 0, since a start of 0
// gives no area and stays 0.
void routingclass::ManningVelocity(const float* Q, const float* width, float* depth, float* radius,
                                   float* velocity, float coefficient, float root_slope,
                                   float tolerance, int iterations) {
  float v = *velocity;
  for (int pass = 0; pass < iterations; ++pass) {
    const float area = v > 0 ? *Q / v : 0.0f;
    *depth = area / *width;
    const float perimeter = 2 * *depth + *width;
    float next = 0;
    if (perimeter > 0) {
      *radius = area / perimeter;
      next = *radius > 0 ? coefficient * std::pow(*radius, manning_exponent) * root_slope : 0.0f;
    } else {
      *radius = 0;
    }
    *velocity = next;
    // Depth and radius belong to the velocity before this last update, which is within the
    // tolerance of the new one. When the passes run out, the last values stand without any signal
    // to the caller.
    if (std::fabs(v - next) <= tolerance) return;
    v = next;
  }
}

// Fills the table from the largest discharge down, checks the travel times, and from them derives
// the number of sub-channels, the lags and the buffer sizes. It replaces kh and kv by recession
// factors, so a second call needs fresh storage constants from SetChannel first.
void routingclass::BuildTable(int c) {
  channel_table& w = wqtab[c];
  w.rows = static_cast<int>(intervals[c]) + 1;
  // Rows are counted from 1 to w.rows, so the arrays need at least one entry more than there are
  // rows.
  const size_t n = static_cast<size_t>(w.rows) + 2;
  Allocate(w.q, n, table_alloc_text, 1017);
  Allocate(w.q_mm, n, table_alloc_text, 1018);
  Allocate(w.Q, n, table_alloc_text, 1019);
  Allocate(w.v, n, table_alloc_text, 1020);
  Allocate(w.vm, n, table_alloc_text, 1021);
  Allocate(w.vf, n, table_alloc_text, 1022);
  Allocate(w.t, n, table_alloc_text, 1023);
  Allocate(w.rm, n, table_alloc_text, 1024);
  Allocate(w.rf, n, table_alloc_text, 1025);
  Allocate(w.dm, n, table_alloc_text, 1026);
  Allocate(w.df, n, table_alloc_text, 1027);
  Allocate(w.delta, n, table_alloc_text, 1028);
  Allocate(w.flood_share, n, table_alloc_text, 1029);

  // Rows are evenly spaced in the logarithm. From 1 to 1000 l/s/km2 with 3 intervals, g is ln 10
  // and the rows hold 1, 10, 100 and 1000. FindTableRow relies on this spacing.
  const float g = std::log(max_q[c] / min_q[c]) / intervals[c];
  log_step[c] = g;
  w.log_step = g;
  // Starts one step above the maximum because the loop subtracts g before using it.
  float lambda = std::log(max_q[c]) + g;
  // Only the first row starts from 1 m/s; each later one starts from the velocity of the row above
  // it, which is already close.
  float vm = 1.0f;
  const float bank = depth_main[c];
  for (int i = w.rows; i >= 1; --i) {  // largest discharge first
    lambda -= g;
    const float q = std::exp(lambda);
    w.q[i] = q;
    // Depth of water per model step: 100 l/s/km2 over 60 minutes gives 0.36 mm.
    w.q_mm[i] = q * ls_km2_to_mm_per_h * time_step / min_per_h;
    float qm = q / l_per_m3 * catchment_area[c];
    // The total is stored before the over-bank exchange below takes part of qm away.
    w.Q[i] = qm;
    float qf = 0, df = 0, vf = 0, rf = 0, dm = 0, rm = 0;
    ManningVelocity(&qm, &width_main[c], &dm, &rm, &vm, manning_main[c], root_slope[c],
                    manning_tolerance, manning_iterations);
    if (dm > bank) {
      // Over bank: move water between main channel and flood plain until both levels meet.
      vf = vm;
      for (int pass = 0; pass < overbank_iterations; ++pass) {
        const float dm_old = dm, qm_old = qm;
        // The new level is the mean of the two water levels, both measured from the channel bed.
        // With bank 2, dm 3 and df 0 it is 2.5, which leaves 0.5 on the flood plain.
        dm = (dm + df + bank) / 2;
        df = dm - bank;
        const float d = std::fabs(dm_old - dm);
        // The discharge to move is the level change times width times velocity, taken for the part
        // where it is smaller, so that one pass does not shift too much. The same e leaves one
        // part and enters the other, which keeps qm + qf at the row's total.
        const float e = std::min(d * width_main[c] * vm, d * width_flood[c] * vf);
        if (dm_old > dm) {
          qm = qm_old - e;
          qf += e;
        } else {
          qm = qm_old + e;
          qf -= e;
        }
        // Overwrites the averaged depths with those that follow from the new discharges; the
        // averages served only to find e.
        ManningVelocity(&qm, &width_main[c], &dm, &rm, &vm, manning_main[c], root_slope[c],
                        manning_tolerance, manning_iterations);
        ManningVelocity(&qf, &width_flood[c], &df, &rf, &vf, manning_flood[c], root_slope[c],
                        manning_tolerance, manning_iterations);
        if (std::fabs(dm - df - bank) <= level_tolerance_m) break;
      }
    }
    w.vm[i] = vm;
    w.vf[i] = vf;
    // Mean of both velocities weighted by discharge. Below the bank qf is 0 and this is simply vm.
    w.v[i] = qm / (qm + qf) * vm + qf / (qm + qf) * vf;
    w.rm[i] = rm;
    w.rf[i] = rf;
    w.dm[i] = dm;
    w.df[i] = df;
    w.flood_share[i] = qf / (qf + qm);
    w.t[i] = length[c] / w.v[i] / s_per_h;
  }

  // These checks must precede the search for nsub: an infinite time in row 1 beside a finite one
  // in the last row would keep that loop running forever. The upper limit also keeps the lags
  // within the range of int when they are cast below.
  for (int i = 1; i <= w.rows; ++i) {
    if (!std::isfinite(w.t[i])) {
      std::ostringstream text;
      text << "error in control file, channel " << c << " (code " << channel_codes[c]
           << ") of routing subbasin " << tg_code
           << ": its travel time is not finite (no velocity); check its width, depth, "
              "Manning coefficients and slope";
      Fatal(text.str(), err::control_file);
    }
    // Lags and sub-channels are counted in sub-intervals, whole numbers.
    if (static_cast<double>(w.t[i]) * min_per_h / time_step * nsubint > max_lag_subintervals) {
      std::ostringstream text;
      text << "error in control file, channel " << c << " (code " << channel_codes[c]
           << ") of routing subbasin " << tg_code << ": its travel time of " << w.t[i]
           << " h spans more than " << max_lag_subintervals
           << " sub-intervals; check its length and the values that give its velocity";
      Fatal(text.str(), err::control_file);
    }
  }

  // Sub-channels: the travel times of smallest and largest discharge in one sub-channel
  // differ by at most one model step.
  w.nsub = 1;
  while (w.t[1] / w.nsub > w.t[w.rows] / w.nsub + time_step / min_per_h) ++w.nsub;

  // Qaus and qvzuq are flat arrays with room for nsub + 2 sub-channels of this many slots each.
  w.slots = nsubint + 2;
  Allocate(w.Qaus, static_cast<size_t>(w.nsub + 2) * w.slots, table_alloc_text, 1030);
  Allocate(w.qvzuq, static_cast<size_t>(w.nsub + 2) * w.slots, table_alloc_text, 1031);
  Allocate(w.lag_end, static_cast<size_t>(w.nsub) + 2, table_alloc_text, 1032);

  // Storage constants are hours: the recession factor over one model step.
  const float step_h = time_step / min_per_h;
  // With a step of 1 h, a constant of 10 h becomes a factor of about 0.905. From here on kh and kv
  // no longer hold hours.
  kh[c] = std::exp(-step_h / kh[c]);
  kv[c] = std::exp(-step_h / kv[c]);

  w.max_delta = 0;
  for (int i = 1; i <= w.rows; ++i) {
    const float per_step = w.t[i] / w.nsub / time_step;
    // The lag through one sub-channel, cut to whole sub-intervals. A travel time of 10 h over 4
    // sub-channels, with 60-minute steps and nsubint 4, gives 2.5 h or 10 sub-intervals.
    w.delta[i] = static_cast<int>(static_cast<double>(per_step) * min_per_h * nsubint);
    w.max_delta = std::max(w.max_delta, w.delta[i]);
  }
  // A block holds the largest lag, so that no lag writes into the next sub-channel's water.
  w.block = nsubint + w.max_delta;
  w.storage_elements = w.block * w.nsub;
}

// Turns the logarithmic spacing around to find the row without a search. It gives the lower of the
// two rows around the flow: with rows 1, 10, 100 and 1000, 0.18 mm in 60 minutes is 50 l/s/km2,
// and ceil(1.7) is row 2.
int routingclass::FindTableRow(int c, float flow_mm) const {
  const channel_table& w = wqtab[c];
  float q = flow_mm * mm_per_step_to_ls_km2 / time_step;
  // Written as a negation so that NaN is also replaced by the smallest flow.
  if (!(q >= smallest_flow)) q = smallest_flow;
  // The step is 0 when smallest and largest discharge are equal; dividing by it would give no
  // usable row.
  if (!(w.log_step > 0)) return 1;
  const float r = std::ceil(std::log(q / min_q[c]) / w.log_step);
  if (r < 1) return 1;
  // Compared as float before the cast, so a very large flow ends in the last row and does not
  // overflow int.
  if (r > static_cast<float>(w.rows)) return w.rows;
  return static_cast<int>(r);
}

// -- table files --

void routingclass::WriteWQTables() {
  for (int c = 1; c <= ChannelCount(); ++c) {
    char file_name[32];
    if (IsInflowChannel(c))
      std::snprintf(file_name, sizeof file_name, "wq_tabZL.%.3d", ChannelZone(c));
    else
      std::snprintf(file_name, sizeof file_name, "wq_table.%.3d", ChannelZone(c));
    // Other outputs must not take its name; the channels' own tables are left as they are.
    ClaimOutputFile(diag, file_name,
                    std::string("the water-level/discharge table of ") +
                        (IsInflowChannel(c) ? "inflow " : "the channel of subbasin ") +
                        std::to_string(channel_codes[c]),
                    "water-level/discharge tables");
    std::string reason;
    FILE* f = textio::OpenOutput(file_name, "wt", reason);
    if (f == nullptr) {
      *diag << "FATAL: error opening file " << file_name << " (check user rights or disk space)"
            << ": " << reason << "[end-entry]";
      // A table that cannot be opened is reported and passed over; the remaining channels still
      // get theirs.
      continue;
    }
    if (IsInflowChannel(c)) {
      std::fprintf(f,
                   "waterlevel-discharge-table for the channel of inflow %d to the outlet of "
                   "subbasin %d\n",
                   channel_codes[c], tg_code);
    } else if (IsSumtrib(c) && !members[c].empty()) {
      std::fprintf(f, "waterlevel-discharge-table for the channel of subbasins %d",
                   channel_codes[c]);
      // The last member is left for the "and" below: code 3 with members 5 and 8 reads "3, 5 and
      // 8".
      for (size_t m = 0; m + 1 < members[c].size(); ++m) std::fprintf(f, ", %d", members[c][m]);
      std::fprintf(f, " and %d to the outlet of subbasin %d\n", members[c].back(), tg_code);
    } else {
      std::fprintf(f,
                   "waterlevel-discharge-table for the channel of subbasin%s %d to the outlet "
                   "of subbasin %d\n",
                   IsSumtrib(c) ? "s" : "", channel_codes[c], tg_code);
    }
    const channel_table& w = wqtab[c];
    const double step_h = time_step / min_per_h;
    // Recovers the hours from the recession factor. The factor can underflow to 0, as for 0.01 h
    // at a daily step, and then the marker is printed. A factor of 1 is caught because its
    // logarithm is 0.
    auto storage_h = [&](float f) {
      if (!(f > 0)) return no_storage_constant;
      if (f == 1) return 0.0;
      return -step_h / std::log(static_cast<double>(f));
    };
    std::fprintf(f, "input parameters from the control file:\n%s\n", std::string(42, '-').c_str());
    std::fprintf(f, "storage constant mean channel [h] : %7.2f\n", storage_h(kh[c]));
    std::fprintf(f, "storage constant flood plain [h]  : %7.2f\n", storage_h(kv[c]));
    std::fprintf(f, "width of the mean channel [m]     : %7.2f\n", width_main[c]);
    std::fprintf(f, "width of flood plains  [m]        : %7.2f\n", width_flood[c]);
    std::fprintf(f, "depth of mean channel  [m]        : %7.2f\n", depth_main[c]);
    std::fprintf(f, "Manning-coef. mean chan[m^(1/3)/s]: %7.2f\n", manning_main[c]);
    std::fprintf(f, "Manning-ceof. flood pl.[m^(1/3)/s]: %7.2f\n", manning_flood[c]);
    std::fprintf(f, "slope angle            [1/1]      : %7.4f\n", root_slope[c] * root_slope[c]);
    std::fprintf(f, "channel length         [m]        : %7.1f\n", length[c]);
    std::fprintf(f, "catchment area         [km^2]     : %7.2f\n", catchment_area[c]);
    std::fprintf(f, "min. spec. discharge   [l/s/km^2] : %7.1f\n", min_q[c]);
    std::fprintf(f, "max. spec. discharge   [l/s/km^2] : %7.1f\n", max_q[c]);
    // Prints the number of rows, one more than the intervals.
    std::fprintf(f, "intervals for w-q-table[-]        : %7.0f\n",
                 std::floor(static_cast<double>(intervals[c])) + 1);
    std::fprintf(f, "sub-intervals (time)   [-]        : %7d  \n", nsubint);
    std::fprintf(f, "number of sub-channels            : %7.0f\n", static_cast<double>(w.nsub));
    std::fprintf(f, "total number of storage elements  : %7d  \n", w.storage_elements + nsubint);
    const std::string dashes(79, '-');
    std::fprintf(f, "%s\n", dashes.c_str());
    std::fprintf(f,
                 "  #    q      q       Q     dm    df     v      vm     vf     t   delta   "
                 "Qm/Q \n");
    std::fprintf(f,
                 "     [mm]  l/s/km2 [m^3/s]  [m]   [m]   [m/s]  [m/s]  [m/s]  [h]  [Int]   "
                 "[1/1]\n");
    std::fprintf(f, "%s\n", dashes.c_str());
    for (int i = 1; i <= w.rows; ++i)
      std::fprintf(f,
                   "%3d  %5.3f %6.1f %7.2f  %5.2f %5.2f %5.2f  %5.2f  %5.2f  %5.2f  %3d   %5.3f\n",
                   i, w.q_mm[i], w.q[i], w.Q[i], w.dm[i], w.df[i], w.v[i], w.vm[i], w.vf[i], w.t[i],
                   w.delta[i], 1 - w.flood_share[i]);
    std::fclose(f);
  }
}
