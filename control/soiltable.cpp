/*
 * Reads the soil table of a control file and turns its rows into per-layer parameters and 30-point
 * tables, which the three lookups later interpolate. ReadSoilTable takes the row count, tells the
 * two row forms apart and hands the text to ReadOneLineForm or ReadMultipleHorizons. A row with
 * layers sets layer_count first, then sizes the layer vectors, fills the parameters and builds the
 * tables from them; another order would compute tables from zeros. A row_failure ends in the row
 * reader's own catch, which prints the row and throws the numeric code that callers see. The
 * lookups only read a finished entry.
 */
#include "control/soiltable.h"

#include <cmath>
#include <sstream>
#include <utility>

#include "control/tables.h"
#include "framework/diagstream.h"

// -- constants --
namespace {
constexpr double top_layer_m = 0.05;               // one-line form: fixed top layer thickness
constexpr double min_one_line_layer_m = 0.1;       // twice the top layer
constexpr double ksat_scaling_depth_m = 2.0;       // below this layer centre ksat is not scaled
// A divisor: 36 mm/h / 3600000 = 1e-5 m/s.
constexpr double mm_per_h_to_m_per_s = 3600000.0;  // macropore rates are given in mm/h
constexpr double grain_sum_tolerance = 0.0001;

// Block-form defaults for keys a row leaves out.
constexpr double default_tau = 0.5;
// A base of 1 gives a factor of 1 at any depth, so ksat stays as given when the key is absent.
constexpr double default_k_recession = 1.0;
// In mm/h like the key itself; the reader divides default and given value alike.
constexpr double default_PMacroThresh = 1000.0;
constexpr double default_MacroCapacity = 0.0;
constexpr double default_CapacityRedu = 1.0;
constexpr double default_MacroDepth = 1.0;
constexpr double default_maxratio = 1000.0;
constexpr double default_FCap = 25.0;
constexpr double default_mSB = 35.0;
constexpr double default_ksat_topmodel = 1e-5;
constexpr double default_suction = 300.0;

// A row that cannot be read; turned into the table's message and code by the row reader.
struct row_failure {
  std::string why;  // what is wrong with the row, when the messages before do not say it
};

// Every key a block-form row may hold.
const std::vector<std::string_view> soil_keys = {
    "method",        "layers",       "ksat",          "theta_sat", "theta_res",   "alpha",
    "Par_n",         "thickness",    "GrainSizeDist", "Par_tau",   "k_recession", "PMacroThresh",
    "MacroCapacity", "CapacityRedu", "MacroDepth",    "maxratio",  "FCap",        "mSB",
    "ksat_topmodel", "suction",      "Par_m"};

// n = 2 gives m = 0.5. For n = 0 the result is 0 instead of a division by zero, and MualemKrel
// answers 0 for such an m.
double VanGenuchtenM(double n) {
  return n != 0 ? 1.0 - 1.0 / n : 0.0;
}

// The first per-layer value outside its physical range, as "key = value in layer j (range)";
// empty when all are in range. NaN fails every test.
std::string RangeFault(const soil_table_entry& e) {
  for (int j = 1; j <= e.layer_count; ++j) {
    // values, ok and ranges are parallel: entry k of all three belongs to the same parameter, so a
    // new test needs an entry at the same place in each. The order also decides which fault is
    // named first. theta_res is tested before theta_sat, so theta_sat is named only when it
    // exceeds 1; a theta_res at or above theta_sat is reported as theta_res.
    const std::pair<const char*, double> values[] = {
        {"alpha", e.alpha[j]},         {"Par_n", e.Par_n[j]},         {"theta_res", e.theta_res[j]},
        {"theta_sat", e.theta_sat[j]}, {"thickness", e.thickness[j]}, {"ksat", e.ksat[j]}};
    const bool ok[] = {e.alpha[j] > 0, e.Par_n[j] > 1,
                       e.theta_res[j] >= 0 &&
                           e.theta_res[j]<e.theta_sat[j], e.theta_sat[j]> e.theta_res[j] &&
                           e.theta_sat[j] <= 1,
                       e.thickness[j] > 0, e.ksat[j] >= 0};
    const char* ranges[] = {
        "alpha > 0",     "Par_n > 1", "0 <= theta_res < theta_sat", "theta_res < theta_sat <= 1",
        "thickness > 0", "ksat >= 0"};
    for (std::size_t k = 0; k < std::size(ok); ++k) {
      if (ok[k]) continue;
      std::ostringstream text;
      text << values[k].first << " = " << values[k].second << " in layer " << j << " (needs "
           << ranges[k] << ")";
      return text.str();
    }
  }
  return {};
}
}  // namespace

// -- kernels --
double VanGenuchtenSe(double psi, double alpha, double n, double m) noexcept {
  // At psi = 0 the inner power is 0 for n > 0 and the result is exactly 1. With alpha = 1, n = 2,
  // m = 0.5 and psi = 1 it is (1 / 2)^0.5 = 0.707.
  return std::pow(1.0 / (1.0 + std::pow(alpha * psi, n)), m);
}

double MualemKrel(double se, double m, double tau) noexcept {
  if (m <= 0) return 0.0;  // no pore-size distribution to integrate
  const double inner = 1.0 - std::pow(1.0 - std::pow(se, 1.0 / m), m);
  return std::pow(se, tau) * inner * inner;
}

namespace {
// Last index k of 1..30 for which before(k) holds, given that before holds for a
// leading run of indices; 0 when it holds for none.
template <class Before>
int LastIndexBefore(Before before) noexcept {
  // Bisection: indices below lo satisfy before, indices above hi do not, so when the two cross hi
  // is the answer. If before holds for 1..4, the probes are 15, 7, 3, 5 and 4 and hi ends at 4.
  // Five probes are the most that 30 points need.
  int lo = 1, hi = soil_table_points;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    if (before(mid))
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return hi;
}

// Value of V at x on a table T that falls with the index, linear between the two points
// around x; x must lie inside T[30]..T[1].
double BetweenFallingPoints(const soil_points& T, const soil_points& V, double x) noexcept {
  // The strict comparison gives T[k] > x >= T[k + 1], so the divisor below is positive even where
  // neighbouring points are equal, as can happen near saturation.
  const int k = LastIndexBefore([&](int i) { return T[i] > x; });
  // w is the weight of the wetter point k. With T falling from 0.40 to 0.30, x = 0.325 gives w =
  // 0.25; values 0.05 and 0.07 then yield 0.25 * 0.05 + 0.75 * 0.07 = 0.065.
  const double w = (x - T[k + 1]) / (T[k] - T[k + 1]);
  return w * V[k] + (1 - w) * V[k + 1];
}
}  // namespace

// The inverse of the retention table. The two early returns are needed for more than clamping:
// they leave theta strictly between T[30] and T[1], which keeps k within 1..29 and both k and k +
// 1 inside the table.
double soil_table_entry::SuctionFromTheta(int layer, double theta) const noexcept {
  const soil_points& T = theta_at_suction[layer];
  const soil_points& S = suction_table[layer];
  if (theta <= T[soil_table_points]) return S[soil_table_points];
  if (theta >= T[1]) return 0.0;
  return BetweenFallingPoints(T, S, theta);
}

double soil_table_entry::KrelFromTheta(int layer, double theta) const noexcept {
  const soil_points& T = theta_table[layer];
  const soil_points& K = krel_table[layer];
  // Strictly below, unlike the test in SuctionFromTheta: theta equal to the driest point passes on
  // to the interpolation, where w is 0 and the drier point's value comes out.
  if (theta < T[soil_table_points]) return K[soil_table_points];
  if (theta >= T[1]) return 1.0;
  return BetweenFallingPoints(T, K, theta);
}

double soil_table_entry::ThetaFromSuction(int layer, double suction) const noexcept {
  const soil_points& S = suction_table[layer];
  const soil_points& T = theta_at_suction[layer];
  // After this and the next test the suction lies above S[1] = 0 and below S[30] = 150, so the
  // search finds a k of 1..29 and k + 1 is a valid point.
  if (suction >= S[soil_table_points]) return T[soil_table_points];
  if (suction <= 0) return T[0];
  // A suction that equals a table point selects the interval ending there: 0.05 gives k = 9 and w
  // = 1, hence T[10]. A suction of 0.04 lies halfway between 0.03 and 0.05 and gives the mean of
  // T[9] and T[10]. In the intervals left uninterpolated the wetter point is returned, so 0.0008
  // gives T[2].
  const int k = LastIndexBefore([&](int i) { return S[i] < suction; });
  // The two narrowest intervals near saturation are not interpolated.
  if (S[k + 1] - S[k] < 0.001) return T[k];
  const double w = (suction - S[k]) / (S[k + 1] - S[k]);
  return w * T[k + 1] + (1 - w) * T[k];
}

// Needs theta_sat, theta_res, alpha, Par_n, Par_m and Par_tau of the layer to be final; changing
// one of them later leaves the tables stale. ksat and thickness play no part, since the
// conductivity stored is relative to ksat.
void soil_table_entry::BuildLookupTables(int layer) {
  const double ts = theta_sat[layer], tr = theta_res[layer];
  const double a = alpha[layer], n = Par_n[layer], m = Par_m[layer], tau = Par_tau[layer];
  soil_points& T = theta_at_suction[layer];
  soil_points& TT = theta_table[layer];
  soil_points& K = krel_table[layer];
  soil_points& S = suction_table[layer];
  // Suctions 0 and 1 are both 0, so point 1 is the saturated end that the searches start from and
  // point 0 merely repeats its water content.
  S = soil_suctions;
  T.fill(0);
  TT.fill(0);
  K.fill(0);
  T[0] = TT[0] = TT[1] = ts;
  // The driest point holds theta_res itself, not theta at 150 m.
  T[soil_table_points] = TT[soil_table_points] = tr;
  // Stops before the last point, which keeps theta_res and a conductivity of 0. Because theta
  // falls as suction rises, T and TT fall with the index, as the bisection in the lookups
  // requires.
  for (int i = 1; i < soil_table_points; ++i) {
    const double se = VanGenuchtenSe(S[i], a, n, m);
    T[i] = TT[i] = tr + (ts - tr) * se;
    K[i] = MualemKrel(se, m, tau);
  }
  K[soil_table_points] = 0.0;
}

// -- section --
void soil_table_entry::AllocateLayers() {
  // One slot more than there are layers, because layers count from 1 and slot 0 is kept as well.
  // layer_count must be set before the call. k_recession is not in the list; the block form sizes
  // it itself.
  const std::size_t size = static_cast<std::size_t>(layer_count) + 1;
  for (auto* v : {&ksat, &thickness, &theta_sat, &theta_res, &Par_m, &Par_n, &alpha, &Par_tau})
    v->assign(size, 0.0);
}

void soil_table_entry::BuildAllTables() {
  theta_points = suction_points = soil_table_points;
  const std::size_t size = static_cast<std::size_t>(layer_count) + 1;
  for (auto* t : {&theta_table, &krel_table, &theta_at_suction, &suction_table})
    t->assign(size, soil_points{});
  // Starts at 0, so slot 0 of the parameter vectors must be filled too before this runs.
  for (int j = 0; j <= layer_count; ++j) BuildLookupTables(j);
}

// Multiplies ksat in place, so it must run once per row, after thickness, ksat and k_recession are
// read. ksat[0] is not touched and keeps its given value.
void soil_table_entry::ScaleKsatWithDepth() {
  double below_surface = 0;  // depth of the layer centre below the soil surface [m]
  int j = 0;
  for (int h = 1; h <= horizon_count; ++h) {
    double below_horizon_top = 0;  // depth of the layer centre below the horizon top [m]
    for (int k = 0; k < horizon_layers[h]; ++k) {
      ++j;
      // The distance from the previous layer centre to this one: half of each of the two layers,
      // or half of the first layer when measured from the surface.
      const double step = j == 1 ? thickness[1] / 2 : (thickness[j - 1] + thickness[j]) / 2;
      // The depth starts anew in each horizon because its ksat is given for the horizon top. With
      // k_recession = 0.1 and layers of 0.2 m, the centres at 0.1 and 0.3 m get the factors 0.794
      // and 0.501; the first layer of the next horizon, equally thick, is back at 0.794.
      below_horizon_top = k == 0 ? thickness[j] / 2 : below_horizon_top + step;
      below_surface += step;
      // Depth only grows from here, so the remaining layers in all horizons keep the ksat they
      // were given.
      if (below_surface > ksat_scaling_depth_m) return;
      ksat[j] *= std::pow(k_recession[j], below_horizon_top);
    }
  }
}

namespace {

// Per-horizon values from the last occurrence of key, spread over the layers of each
// horizon; horizons beyond the numbers given take the last one. Layer 0 repeats layer 1.
bool ReadPerHorizon(const std::string& block, const char* key,
                    const std::vector<int>& horizon_layers, std::vector<double>& per_layer) {
  // per_layer must already hold one slot per layer plus slot 0, as it is written by index and not
  // resized here.
  const auto text = KeyValueText(block, key, true);
  if (!text) return false;
  const int horizons = static_cast<int>(horizon_layers.size()) - 1;
  std::vector<double> values;
  if (ReadNumbers(*text, horizons, values) == 0) return false;
  // With layer counts 2 and 3, the numbers 1e-5 and 1e-6 go to layers 1..2 and 3..5; a single 1e-5
  // goes to all five. A horizon with a count of 0 still uses up one number.
  values.resize(horizons, values.back());
  int layer = 1;
  for (int h = 1; h <= horizons; ++h)
    for (int k = 0; k < horizon_layers[h]; ++k) per_layer[layer++] = values[h - 1];
  per_layer[0] = per_layer[1];
  return true;
}

// An optional single value: keeps the default when the key is absent or its number unreadable.
double ReadOptional(const std::string& block, const char* key, double default_value) {
  if (!HasKey(block, key)) return default_value;
  // A key that is present but has no value text fails the row, rather than silently falling back
  // to the default.
  if (!KeyValueText(block, key)) throw row_failure{RequiredKeyFault(block, key, soil_keys)};
  double v = default_value;
  ReadKeyValue(block, key, v);
  return v;
}

void RequirePerHorizon(const std::string& block, const char* key,
                       const std::vector<int>& horizon_layers, std::vector<double>& per_layer) {
  if (!ReadPerHorizon(block, key, horizon_layers, per_layer))
    throw row_failure{RequiredKeyFault(block, key, soil_keys) +
                      "; each soil type needs layers, ksat, theta_sat, theta_res, alpha, Par_n "
                      "and thickness, one number per horizon"};
}

void OptionalPerHorizon(const std::string& block, const char* key,
                        const std::vector<int>& horizon_layers, std::vector<double>& per_layer,
                        double default_value) {
  // Once the key is there it must hold at least one number, like a required key. The default
  // branch fills slot 0 as well, and relies on the vector having its final size.
  if (HasKey(block, key))
    RequirePerHorizon(block, key, horizon_layers, per_layer);
  else
    per_layer.assign(per_layer.size(), default_value);
}

}  // namespace

void soil_table_entry::ReadMultipleHorizons(diagstream& diag, const std::string& entry_text) {
  if (entry_text.find("MultipleHorizons") == std::string::npos) {
    diag << "FATAL: soil table definition method unknown " << entry_text.c_str() << "[end-entry]";
    throw soil_err::block_row;
  }
  // Kept outside the try because the catch prints it and the check for unknown keys reads it.
  // Until the brace is found it holds the whole row, so a row without one is still shown in full.
  std::string block = entry_text;
  try {
    if (!ReadEntryHead(entry_text, code, name))
      throw row_failure{"a row begins with its code and its name"};
    const std::size_t brace = entry_text.find('{');
    if (brace == std::string::npos) throw row_failure{"the row has no \"{\""};
    block = entry_text.substr(brace);

    // Horizons and their layer counts.
    const auto layers_text = KeyValueText(block, "layers", true);
    if (!layers_text) throw row_failure{RequiredKeyFault(block, "layers", soil_keys)};
    horizon_count = CountListItems(*layers_text);
    std::vector<int> counts;
    // Fewer integers than list items means that some item is no whole number. Unlike the
    // per-horizon values, a short list of counts is not filled up.
    if (ReadIntegers(*layers_text, horizon_count, counts) < horizon_count)
      throw row_failure{"the value of \"layers\" is no list of whole numbers (layers per horizon)"};
    horizon_layers.assign(1, 0);
    bool negative = false;
    long long total = 0;
    for (int c : counts) {
      horizon_layers.push_back(c);
      total += c;
      negative = negative || c < 0;
    }
    // Negative counts need a test of their own: 5 and -2 sum to a plausible 3. The sum is a long
    // long and is narrowed to int only after it has passed the upper limit.
    if (negative || total < 1 || total > max_soil_layers) {
      diag << "FATAL: Soil table code " << code
           << ": the key layers must give at least one soil layer, no negative count and at most "
           << max_soil_layers << " layers\n"
           << "[end-entry]";
      // The reason stays empty because the message above already gives it; the catch below adds
      // the row's text and the error code.
      throw row_failure{};
    }
    horizon_layers[0] = static_cast<int>(total);
    layer_count = horizon_layers[0];

    AllocateLayers();
    // ReadOptional values need no room, but OptionalPerHorizon keeps the size it finds, so this
    // vector must have its layer slots beforehand.
    k_recession.assign(ksat.size(), 0.0);
    const std::pair<const char*, std::vector<double>*> required[] = {
        {"ksat", &ksat},   {"theta_sat", &theta_sat}, {"theta_res", &theta_res},
        {"alpha", &alpha}, {"Par_n", &Par_n},         {"thickness", &thickness}};
    for (const auto& [key, values] : required)
      RequirePerHorizon(block, key, horizon_layers, *values);
    // Must come before the tables are built: the lookups depend on theta_res < theta_sat for a
    // falling table. The code is thrown directly, not as a row_failure, so the catch does not add
    // a second message.
    if (const std::string fault = RangeFault(*this); !fault.empty()) {
      diag << "FATAL: Soil table code " << code << " (" << name << "): " << fault << "[end-entry]";
      throw soil_err::block_row;
    }

    if (HasKey(block, "GrainSizeDist")) {
      const auto text = KeyValueText(block, "GrainSizeDist");
      if (!text) throw row_failure{RequiredKeyFault(block, "GrainSizeDist", soil_keys)};
      std::vector<double> fractions;
      ReadNumbers(*text, 7, fractions);
      // Fractions not given keep their defaults of 0.3333, 0.3333, 0.3334 and four zeros, and the
      // sum is taken over all seven. So 0.6, 0.3, 0.1 passes, while 0.6, 0.4 leaves clay at
      // 0.3334, sums to 1.3334 and fails.
      for (std::size_t i = 0; i < fractions.size(); ++i) GrainSizeDist[i] = fractions[i];
      const char* fault = nullptr;
      double sum = 0;
      // The tolerance allows for rounded input but not for coarse rounding: three times 0.333
      // gives 0.999, which is off by 0.001 and is refused.
      for (double f : GrainSizeDist) sum += f;
      bool other_negative = false;
      for (int i = 1; i < 7; ++i) other_negative = other_negative || GrainSizeDist[i] < 0;
      if (GrainSizeDist[0] <= 0)
        fault = "FATAL: Grainsize distribution: fraction of sand must be > 0 \nsoil type: ";
      else if (other_negative)
        fault =
            "FATAL: Grainsize distribution: all grain size fractions must be >= 0 (sand must be "
            ">0)\nsoil type: ";
      else if (std::fabs(sum - 1.0) > grain_sum_tolerance)
        fault =
            "FATAL: Grainsize distribution: sum of all fractions (sand, silt, clay, stones1..4) "
            "must be 1.0\n soil type: ";
      if (fault) {
        diag << fault << code << "\n" << block.c_str() << "[end-entry]";
        throw row_failure{};
      }
    }

    OptionalPerHorizon(block, "Par_tau", horizon_layers, Par_tau, default_tau);
    OptionalPerHorizon(block, "k_recession", horizon_layers, k_recession, default_k_recession);

    PMacroThresh = ReadOptional(block, "PMacroThresh", default_PMacroThresh) / mm_per_h_to_m_per_s;
    MacroCapacity =
        ReadOptional(block, "MacroCapacity", default_MacroCapacity) / mm_per_h_to_m_per_s;
    CapacityRedu = ReadOptional(block, "CapacityRedu", default_CapacityRedu);
    MacroDepth = ReadOptional(block, "MacroDepth", default_MacroDepth);
    maxratio = ReadOptional(block, "maxratio", default_maxratio);
    FCap = static_cast<float>(ReadOptional(block, "FCap", default_FCap));
    mSB = static_cast<float>(ReadOptional(block, "mSB", default_mSB));
    ksat_topmodel = static_cast<float>(ReadOptional(block, "ksat_topmodel", default_ksat_topmodel));
    suction = static_cast<float>(ReadOptional(block, "suction", default_suction));
    // Taken after both values are final; the defaults 35 and 25 give 0.1.
    mSB_FCap_difference = (mSB - FCap) * 0.01f;

    // A given Par_m replaces the relation m = 1 - 1/n. Either way slot 0 is filled too, which the
    // table build after it needs.
    if (HasKey(block, "Par_m")) {
      RequirePerHorizon(block, "Par_m", horizon_layers, Par_m);
    } else {
      for (int j = 0; j <= layer_count; ++j) Par_m[j] = VanGenuchtenM(Par_n[j]);
    }
    BuildAllTables();
  } catch (const row_failure& failure) {
    diag << "FATAL: Soil table code " << code << ": some values couldn't be read\n"
         << WithReason(block, failure.why).c_str() << "[end-entry]";
    throw soil_err::block_row;
  }
  // Placed after the try, so only a row that was read completely is scaled.
  ScaleKsatWithDepth();
  // A misspelt optional key would leave its default in force without a word.
  if (const std::string unknown = UnknownKeys(block, soil_keys); !unknown.empty())
    diag << "WARNING: soil table code " << code << " (" << name << "): " << unknown
         << " is no key of the soil table and is not read"
         << "[end-entry]";
}

void soil_table_entry::ReadOneLineForm(diagstream& diag, const std::string& line,
                                       int table_format) {
  std::istringstream in(line);
  // The values in their order; the first one missing or unreadable fails the row by name.
  int position = 0;
  // Reads from the stream in order, so the calls below must follow the column order of the row;
  // the count and the label serve the message.
  const auto next = [&](auto& target, const char* what) {
    ++position;
    if (!(in >> target)) {
      throw row_failure{"value " + std::to_string(position) + " (" + what +
                        ") is missing or no number; the one-line form holds code, name, FCap, "
                        "mSB, ksat_topmodel, suction" +
                        (table_format < 2 ? std::string()
                                          : ", method, theta_sat, theta_res, alpha, n, layers, "
                                            "thickness, maxratio and k_reduction")};
    }
  };
  try {
    // A failed read stores 0 in its target. Reading into c first leaves code at the row number
    // that ReadSoilTable put there, so the message still points to the right row.
    int c = 0;
    next(c, "code");
    code = c;
    // Reading stops at white space, so a name is one word. In "12 sandy loam 25" the word "loam"
    // is taken for FCap and the row fails at value 3.
    next(name, "name");
    next(FCap, "FCap");
    next(mSB, "mSB");
    next(ksat_topmodel, "ksat_topmodel");
    next(suction, "suction");
    mSB_FCap_difference = (mSB - FCap) * 0.01f;
    // Such a row ends with layer_count 0 and no tables, so the lookups must not be called on it.
    if (table_format < 2) return;

    next(method, "method");
    if (method != 1) {
      diag
          << "FATAL: error reading soil parameters for soil type " << code
          << ": only old method 1 (van-Genuchten Parameter) is supported in Pylor newer than 2.5.\n"
          << "Use the new soil type table format instead."
          << "[end-entry]";
      throw row_failure{};
    }
    double ts = 0, tr = 0, a = 0, n = 0;
    int layers = 0;
    next(ts, "theta_sat");
    next(tr, "theta_res");
    next(a, "alpha");
    next(n, "n");
    next(layers, "layers");
    // The fixed top layer and the layer below it are always there.
    if (layers < 2 || layers > max_soil_layers) {
      diag << "FATAL: soil table code " << code
           << ": the one-line form needs at least 2 and at most " << max_soil_layers
           << " soil layers (here " << layers << ")\n"
           << "[end-entry]";
      throw row_failure{};
    }
    double d = 0;
    next(d, "thickness");
    next(maxratio, "maxratio");
    next(k_reduction, "k_reduction");
    // Layer 2 is d less the top layer, so this limit keeps it at least as thick as the 0.05 m of
    // layer 1.
    if (d < min_one_line_layer_m) {
      diag << "FATAL: \nerror soil type " << code << ":\nthickness of single layers (here " << d
           << " m)\nhas to be at minimum twice as thick as the\nthickness of the top layer (here "
           << top_layer_m << " m)"
           << "[end-entry]";
      throw row_failure{};
    }

    layer_count = layers;
    AllocateLayers();
    theta_sat.assign(theta_sat.size(), ts);
    theta_res.assign(theta_res.size(), tr);
    alpha.assign(alpha.size(), a);
    Par_n.assign(Par_n.size(), n);
    Par_m.assign(Par_m.size(), VanGenuchtenM(n));
    Par_tau.assign(Par_tau.size(), default_tau);
    // Can run before thickness and ksat are set, as the tables use neither. If the range check
    // further down rejects the row, the tables go with it.
    BuildAllTables();

    const double K = ksat_topmodel, k = k_reduction;
    thickness[0] = d;
    thickness[1] = top_layer_m;
    // Layers 1 and 2 together fill the first d metres. Layer i from 3 on then reaches from (i - 2)
    // * d to (i - 1) * d, which puts its centre at (i - 1.5) * d.
    thickness[2] = d - top_layer_m;
    for (int i = 3; i <= layer_count; ++i) thickness[i] = d;
    ksat[0] = K;
    ksat[1] = std::pow(k, top_layer_m / 2) * K;
    // The exponent works out to d / 2, the middle of layers 1 and 2 together and the value (i -
    // 1.5) * d has for i = 2. For d = 0.5 it is 0.2 + 0.05 = 0.25.
    ksat[2] = std::pow(k, (thickness[2] - top_layer_m) * 0.5 + top_layer_m) * K;
    for (int i = 3; i <= layer_count; ++i) {
      const double z = (i - 1.5) * d;  // layer centre below the surface [m]
      // Layers centred below the limit repeat the conductivity above them, so the loop must run
      // downwards. With d = 0.5, layer 5 at 1.75 m is the last one scaled and layer 6 at 2.25 m
      // copies it. The block form differs: there deeper layers keep their given ksat.
      ksat[i] = z <= ksat_scaling_depth_m ? std::pow(k, z) * K : ksat[i - 1];
    }
    // Comes last because it also tests thickness and ksat, which have only now been set.
    if (const std::string fault = RangeFault(*this); !fault.empty()) {
      diag << "FATAL: soil table code " << code << " (" << name << "): " << fault << "[end-entry]";
      throw soil_err::one_line_row;
    }
  } catch (const row_failure& failure) {
    diag << "FATAL: soil table code " << code << ": some values couldn't be read\n"
         << WithReason(line, failure.why).c_str() << "[end-entry]";
    throw soil_err::one_line_row;
  }
}

std::unique_ptr<soil_table_entry[]> ReadSoilTable(std::FILE* file, diagstream& diag,
                                                  const std::string& object_name,
                                                  int table_format) {
  const int n = ReadRowCount(file, diag, "[soil_table]", object_name, soil_err::one_line_row);
  if (n < 1) {
    diag << "FATAL: the soil table needs at least one soil type (row count " << n << ")\n"
         << "[end-entry]";
    throw soil_err::one_line_row;
  }
  // Rows are counted from 1 and entry 0 carries the row count, hence one entry more. The
  // unique_ptr frees the table if a row throws.
  auto table = std::make_unique<soil_table_entry[]>(static_cast<std::size_t>(n) + 1);
  table[0].code = n;
  std::string text;
  for (int i = 1; i <= n; ++i) {
    soil_table_entry& row = table[i];
    // Stands in until the row's own code is read, so an early message can name the row.
    row.code = i;
    ReadLine(file, text);
    // Any of the three marks is enough. A block that does not name MultipleHorizons is therefore
    // collected in full and then refused by ReadMultipleHorizons as an unknown method, instead of
    // being misread as a one-line row.
    const bool block = text.find("MultipleHorizons") != std::string::npos ||
                       text.find("method") != std::string::npos ||
                       text.find('{') != std::string::npos;
    if (!block) {
      row.ReadOneLineForm(diag, text, table_format);
    } else {
      if (!CollectBlock(file, text)) {
        diag << "FATAL: soil table row " << i
             << ": the control file ends before the \"}\" of the row\n"
             << text.c_str() << "[end-entry]";
        throw soil_err::block_row;
      }
      row.ReadMultipleHorizons(diag, text);
    }
    // Comparing neighbours is enough to make the counts equal throughout the table. The two row
    // forms may be mixed as long as their layer counts agree; a mismatch throws the one-line code
    // for either form.
    if (i > 1 && row.layer_count != table[i - 1].layer_count) {
      diag << "FATAL: the numbers of soil layers has to be equal for all soil types\n(here: soil "
              "type "
           << row.code << ": " << row.layer_count << " layers, but soil type " << table[i - 1].code
           << ": " << table[i - 1].layer_count << " layers)\n\n"
           << "[end-entry]";
      throw soil_err::one_line_row;
    }
  }
  return table;
}
