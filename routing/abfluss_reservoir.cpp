// The reservoir element: its text, its rule, its outflow and its balance.
#include "routing/abfluss_reservoir.h"

#include <cmath>
#include <sstream>

// -- constants --
namespace {
// Sets a reservoir up from its element text and rule section, then advances its volume and tracer
// concentrations step by step. Configure comes first, because the parsing needs its tracer count,
// directories and message stream; ParseDescription then fills the start state and ReadRules the
// outflow table. In a step WaterBalance takes off the withdrawals, mixes the inflow's tracers in,
// asks ComputeOutflow for the release and books the terms. element_state carries volume and
// concentrations from one step to the next. A lake follows the same path, with extra terms and an
// error term of its own.
constexpr double s_per_min = 60;
constexpr double mm_per_m = 1000;
constexpr int max_concentrations = 9;
constexpr double default_dtmin_s = 60;
constexpr double min_dtmin_s = 1, max_dtmin_s = 1e9;
// A lake's cells may hold its volume to float precision of the ponding grid [-], [m3].
constexpr double gap_tolerance = 1e-6, gap_floor_m3 = 1e-3;
}  // namespace

// -- set-up --

void SP_class::Configure(const reservoir_setup& s) {
  // The pointers of the setup are kept as they are, so what they point to has to outlive the
  // element.
  diag = s.diag;
  tracers = s.tracers;
  tracer_count = s.tracer_count;
  subbasin_code = s.subbasin_code;
  zone_index = s.zone_index;
  lake_switch = s.lake_switch;
  max_zone_code = s.max_zone_code;
  row_extents = s.row_extents;
  nrows = s.nrows;
  cell_size = static_cast<int>(s.cellsize);
  zone_nodata = static_cast<int>(s.nodata_value);
  input_dir = s.input_dir;
  output_dir = s.output_dir;
  // Slot 0 is the volume and slots 1 to tracer_count are the concentrations, hence one entry more
  // than there are tracers.
  element_state.assign(tracer_count + 1, 0.0);
  previous_state = element_state;
  lake_state = element_state;
  dTmin = default_dtmin_s;
}

// The directory is joined without a separator, so it has to end in one: "out/" and "res.dat" give
// "out/res.dat". Names starting with "/" or "~" stay as they are.
void SP_class::ResolvePath(const char* directory, std::string& name) {
  if (directory == nullptr || name.starts_with("/") || name.starts_with("~")) return;
  name = directory + name;
}

void SP_class::ParseDescription(std::FILE*, int element_code, const std::string& text) {
  code = element_code;
  const std::string element = "for reservoir " + std::to_string(code) + ": ";
  // Gives the position after the key's "=", or npos for an optional key that is absent. The other
  // failures throw in ElementFatal, so the switch does not run on from them.
  auto value_start = [&](const std::string& in, const std::string& key, bool required) {
    size_t at = std::string::npos;
    switch (FindKeyValue(in, 0, key, at)) {
      case key_lookup::no_key:
        if (required)
          ElementFatal(diag, element + "no \"" + key + " =\" found!", element_err::element_text);
        return std::string::npos;
      case key_lookup::no_equals:
        ElementFatal(diag, element + "no \"=\" after \"" + key + "\"", element_err::element_text);
      case key_lookup::found:
        break;
    }
    return at;
  };
  auto number = [&](const std::string& in, size_t at, const std::string& key) {
    double v = 0;
    size_t after = 0;
    if (!NumberAt(in, at, v, after))
      ElementFatal(diag, element + "the value of \"" + key + "\" is not a number",
                   element_err::element_text);
    return v;
  };

  size_t after = 0;
  output_file = WordAt(text, value_start(text, "file", true), after);
  if (output_file.empty())
    ElementFatal(diag, element + "\"file\" has no value after \"=\"", element_err::element_text);
  ResolvePath(output_dir, output_file);

  const double v0 = number(text, value_start(text, "V0", true), "V0");
  // Written as a negated comparison so that a NaN, which strtod can read, is refused too.
  if (!(v0 >= 0)) {
    std::ostringstream text_out;
    text_out << element << "\"V0\" is " << v0 << " m3; a volume cannot be below 0";
    ElementFatal(diag, text_out.str(), element_err::element_text);
  }

  // C0: the concentrations begin the rest of the text; dTmin may follow them.
  const std::string rest = text.substr(value_start(text, "C0", true));
  std::vector<double> c0;
  size_t p = 0;
  // Reading stops at the first text that is not a number. "0.5, 2 dTmin = 30" gives 0.5 and 2;
  // with three tracers the third then starts at 0 with a warning, while surplus values are
  // ignored.
  for (double c = 0; c0.size() < max_concentrations && NumberAt(rest, p, c, p);) {
    c0.push_back(c);
    while (p < rest.size() && (rest[p] == ',' || rest[p] == ' ' || rest[p] == '\t')) ++p;
  }
  element_state[0] = v0;
  for (int k = 1; k <= tracer_count; ++k)
    element_state[k] = k <= static_cast<int>(c0.size()) ? c0[k - 1] : 0.0;
  if (static_cast<int>(c0.size()) < tracer_count)
    *diag << "WARNING: " << element << "\"C0 =\" gives " << static_cast<int>(c0.size()) << " of "
          << tracer_count << " tracer concentrations; the missing ones are 0"
          << "[end-entry]";

  // The search covers just the text after "C0", so a dTmin written earlier is not seen and the
  // default applies.
  const size_t dt_at = value_start(rest, "dTmin", false);
  dTmin = dt_at == std::string::npos ? default_dtmin_s : number(rest, dt_at, "dTmin");
  if (!(dTmin > 0)) {
    std::ostringstream text_out;
    text_out << element << "\"dTmin\" is " << dTmin << " s; it must be above 0";
    ElementFatal(diag, text_out.str(), element_err::element_text);
  }
  // The sub-intervals of a step are counted in whole numbers.
  if (!(dTmin >= min_dtmin_s && dTmin <= max_dtmin_s)) {
    std::ostringstream text_out;
    text_out << element << "\"dTmin\" is " << dTmin << " s; it must lie between " << min_dtmin_s
             << " s and " << max_dtmin_s << " s";
    ElementFatal(diag, text_out.str(), element_err::element_text);
  }

  // AppendOutputRow fills 30 + tracer_count values, which fit in this width. A byte budget too
  // small for one row gives 0 here, and Size raises that to 1.
  const unsigned values = static_cast<unsigned>(tracer_count) + 35;
  rows.Size(element_buffer_bytes / (values * sizeof(double)), values);
}

void SP_class::FindSection(std::FILE* control_file, const std::string& name) {
  FindRuleSection(control_file, name, diag);
}

void SP_class::ReadRules(std::FILE* control_file) {
  const std::string section = "[abstraction_rule_reservoir_" + std::to_string(code) + "]";
  FindSection(control_file, section);
  rules.Read(control_file, section, diag);
  // ComputeOutflow compares volumes with this limit to tell whether the table still applies.
  table_top = rules.Top();
  // Volumes rise strictly; a section cut short repeats its last line by design.
  const int given = rules.ended_early ? rules.rows - 1 : rules.rows;
  for (int t = 2; t <= given; ++t) {
    // The volumes are compared as floats, so 16777216 and 16777217 count as equal and are refused.
    if (rules.x[t] > rules.x[t - 1]) continue;
    std::ostringstream text;
    text << "error in rule section " << section << " of reservoir " << code << ", line " << t + 1
         << " after its head: the volume " << rules.x[t] << " m3 does not rise above the "
         << rules.x[t - 1] << " m3 of the line before (volumes rise strictly)";
    ElementFatal(diag, text.str(), element_err::rule_section);
  }
}

// -- step --

double SP_class::WeightedMean(double a, double b, double wa, double wb) {
  const double sum = std::fabs(wa) + std::fabs(wb);
  return sum == 0 ? 0 : (std::fabs(wa) * a + std::fabs(wb) * b) / sum;
}

double SP_class::ComputeOutflow(long year, long month, long day, long hour, double inflow,
                                float dt) {
  date[0] = year;
  date[1] = month;
  date[2] = day;
  date[3] = hour;
  const int c = rules.Column(year, month, day);
  // The count is cut to a whole number: a step of 60 min with dTmin = 60 s has 60 sub-intervals.
  // If dTmin is longer than the step, none fits and the outflow is 0.
  const long m = static_cast<long>(dt * s_per_min / dTmin);
  if (m <= 0) return 0;
  double v = element_state[0], sum = 0;
  for (long i = 0; i < m; ++i) {
    // The inflow is added before the rule is read. From 1000 m3, 2 m3/s over 60 s gives 1120 m3;
    // if the rule releases 1 m3/s there, 1060 m3 go into the next sub-interval.
    const double next = v + inflow * dTmin;
    // Above the table a reservoir passes its inflow on.
    const double q = next <= table_top ? rules.At(c, next)
                     : IsLake()        ? SpillAbove(c, next, inflow)
                                       : inflow;
    sum += q / static_cast<double>(m);
    v = next - q * dTmin;
  }
  return sum;
}

void SP_class::WaterBalance(float dt, const slot_rows& zone_flow, const std::vector<float>& inflow,
                            long year, long month, long day, long hour, double irrigation,
                            double abstraction) {
  using namespace balance_term;
  // dt is in minutes and T in seconds. T divides below, so dt has to be above 0.
  const double T = s_per_min * dt;
  for (int t = 0; t < count; ++t) m3[t] = mm[t] = m3s[t] = 0;
  area_m2 = 0;
  m3[Irrig] = irrigation;
  m3[Abstr] = abstraction;
  m3[Qin] = inflow[0] * T;
  m3s[Qin] = m3[Qin] / T;
  if (IsLake()) LakeTerms(T);

  // Withdrawals take what there is; both are booked in proportion to what was taken.
  // What irrigation took off a lake's cells is no longer in the read-back.
  const double pending = irrigation - irrigation_taken_m3;
  double v = element_state[0] - pending - abstraction;
  if (v < 0) {
    const double asked = pending + abstraction;
    // Example: 50 m3 stored, 100 m3 irrigation of which 60 were taken earlier, and 60 m3
    // abstraction. 40 + 60 are asked, the share is 0.5, and 80 and 30 m3 are booked.
    const double share = asked > 0 ? element_state[0] / asked : 0;
    m3[Irrig] = irrigation_taken_m3 + pending * share;
    m3[Abstr] = abstraction * share;
    v = 0;
  }
  // Cleared after its last use, so that the next step does not count it again.
  irrigation_taken_m3 = 0;
  element_state[0] = v;
  // The change besides the river's: V(t) = V(t-1) + Qin - Qout + dV + Err in every row. A plain
  // reservoir has only its withdrawals, and no cells to read its volume back from (Err 0).
  m3[dV] = m3[QGW] - m3[ETR] - m3[Irrig] - m3[Abstr] + m3[PREC];
  // Here v holds neither the river's inflow nor the release, so neither of them enters the error.
  if (IsLake()) m3[Err] = v - previous_state[0] - m3[dV];

  double inflow_volume = 0;
  if (year >= 1) {
    const int z = zone_index[subbasin_code];
    for (int k = 1; k <= tracer_count; ++k) {
      // Decay comes before mixing, so it acts on the stored water and not on the inflow. 3000 m3
      // at 2 mixed with 1000 m3 at 6 give 3.
      if ((*tracers)[k].radioactive == 1) element_state[k] *= (*tracers)[k].decay_factor;
      element_state[k] = WeightedMean(element_state[k], zone_flow[k][z], v, inflow[0] * T);
    }
    inflow_volume = inflow[0] * T;
  }

  // ComputeOutflow starts from element_state[0] and adds the inflow itself, so the stored volume
  // must not contain it yet.
  outflow = ComputeOutflow(year, month, day, hour, m3s[Qin], dt);
  v += inflow_volume;
  // The release cannot exceed the water present: with 1800 m3 and T = 3600 s, 1 m3/s is cut to
  // 0.5. In a warm-up step the inflow is not part of that water, and the release is reported but
  // not taken off.
  if (outflow * T > v) outflow = v / T;
  if (year >= 1) {
    v -= outflow * T;
    DistributeVolume(v);
    // The tolerance grows with the volume: 1e6 m3 allow a gap of 1.001 m3. The negated test also
    // warns on NaN.
    if (IsLake() && !(std::fabs(distribution_gap_m3) <= gap_tolerance * v + gap_floor_m3))
      *diag << "WARNING: lake " << code << ", " << year << "-" << month << "-" << day << " " << hour
            << " h: its cells hold " << distribution_gap_m3 << " m3 more than its volume of " << v
            << " m3[end-entry]";
  }
  element_state[0] = v;

  m3[Qout] = T * outflow;
  m3s[Qout] = outflow;
  for (int t = 0; t < count; ++t) {
    // Without a wet area there is no depth, so the mm are 0. Otherwise 500 m3 on 10000 m2 give 50
    // mm.
    mm[t] = area_m2 > 0 ? m3[t] / area_m2 * mm_per_m : 0;
    if (t != Qin && t != Qout) m3s[t] = m3[t] / T;
  }
}
