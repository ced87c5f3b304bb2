// The abstraction element: its text, its table or rule, and the amount of a step.
#include "routing/abfluss_abstraction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "framework/modelobject.h"
#include "framework/textio.h"

// -- constants --
namespace {
constexpr double m3s_to_mm_per_min = 0.06;        // 1 m3/s for 1 min on 1 km2
constexpr double mm_per_min_to_m3s = 16.6666667;  // inverse of the above
constexpr long table_window_bytes = 1000000;
constexpr int first_year_with_century = 1000;
constexpr int century_base = 1900;
constexpr double max_input_column = 2147483647.0;

// The match is exact and case-sensitive. Any other word, an empty one included, gives none, which
// ParseDescription turns into a fatal error.
int ModeOf(const std::string& word) {
  if (word == "intern") return abstraction_mode::intern;
  if (word == "extern") return abstraction_mode::external;
  if (word == "from_file") return abstraction_mode::from_file;
  if (word == "intern_with_rule") return abstraction_mode::intern_with_rule;
  if (word == "extern_with_rule") return abstraction_mode::extern_with_rule;
  return abstraction_mode::none;
}

// Searches within the word, so "[m3/s]" counts as well. A word without one of these spellings, or
// an empty one, leaves the amounts in mm per step.
bool IsCubicMetreUnit(const std::string& unit) {
  return unit.find("m^3/s") != std::string::npos || unit.find("m3/s") != std::string::npos ||
         unit.find("m3s") != std::string::npos;
}
}  // namespace

// -- set-up --

void AL_class::Configure(const abstraction_setup& s) {
  // Has to run before ParseDescription, which already needs the area, factor and time step to
  // convert m3/s, and the tracer count to size the output rows.
  diag = s.diag;
  tracers = s.tracers;
  tracer_count = s.tracer_count;
  subbasin_code = s.subbasin_code;
  subbasin_area = s.subbasin_area;
  area_factor = s.area_factor;
  time_step = s.time_step;
  input_dir = s.input_dir;
  output_dir = s.output_dir;
}

// Directory and name are joined without a separator, so the directory must end with one. Names
// starting with "/" or "~" stay as they are.
void AL_class::ResolvePath(const char* directory, std::string& name) {
  if (directory == nullptr || name.starts_with("/") || name.starts_with("~")) return;
  name = directory + name;
}

// With q = 2 m3/s, a step of 60 min and 100 km2 this gives 2 * 0.06 * 60 / 100 = 0.072 mm. The
// area must not be 0.
double AL_class::M3sToMm(double q, double area, double step) {
  return q * m3s_to_mm_per_min * step / area;
}

double AL_class::MmToM3s(double x, double area, double step) {
  return x * area * mm_per_min_to_m3s / step;
}

void AL_class::ParseDescription(std::FILE*, int element_code, const std::string& text, int,
                                long year, long month, long day, long hour) {
  code = element_code;
  const std::string element = "abstraction " + std::to_string(code);
  auto missing = [&](const std::string& what) {
    ElementFatal(diag, "for " + element + ": " + what, element_err::abstraction_text);
  };

  const size_t eq = text.find('=');
  if (eq == std::string::npos) missing("no \"=\" after its code, so no mode word");
  size_t after_mode = 0;
  const std::string mode_word = WordAt(text, eq + 1, after_mode);
  abstraction_mode = ModeOf(mode_word);
  if (abstraction_mode == abstraction_mode::none)
    ElementFatal(diag, "the modus \"" + mode_word + "\" is not supported for " + element,
                 element_err::abstraction_text);

  // What follows the mode word; extern modes begin it with the output table.
  size_t p = after_mode;
  if (abstraction_mode == abstraction_mode::external ||
      abstraction_mode == abstraction_mode::extern_with_rule) {
    output_file = WordAt(text, p, p);
    if (output_file.empty()) missing("no output file after the mode word");
  }
  if (abstraction_mode == abstraction_mode::from_file) {
    // The search starts at p, which moves on behind each value read, so the keys are expected in
    // the order input_file, column, output_file.
    auto value_of = [&](const std::string& key) {
      size_t at = 0;
      if (FindKeyValue(text, p, key, at) != key_lookup::found)
        missing("no \"" + key + " =\" found");
      return at;
    };
    input_file = WordAt(text, value_of("input_file"), p);
    if (input_file.empty()) missing("\"input_file\" has no value after \"=\"");
    double column = 0;
    if (!NumberAt(text, value_of("column"), column, p))
      missing("the value of \"column\" is not a number");
    // Written as a negated range so that NaN fails too. The upper bound keeps the cast to int
    // defined; a fraction is cut off, 2.7 becoming 2.
    if (!(column >= 0 && column <= max_input_column))
      missing("the value of \"column\" lies outside 0..2147483647");
    input_column = static_cast<int>(column);
    output_file = WordAt(text, value_of("output_file"), p);
    if (output_file.empty()) missing("\"output_file\" has no value after \"=\"");
  }

  min_flow = fraction = max_amount = 0;
  if (abstraction_mode == abstraction_mode::intern ||
      abstraction_mode == abstraction_mode::external) {
    double v[3] = {};
    for (double& x : v) {
      while (p < text.size() && (text[p] == ',' || text[p] == ' ' || text[p] == '\t')) ++p;
      if (!NumberAt(text, p, x, p)) missing("min_flow, fraction and max_amount not found");
    }
    const std::string unit = WordAt(text, p, p);
    min_flow = static_cast<float>(v[0]);
    fraction = static_cast<float>(v[1]);
    max_amount = static_cast<float>(v[2]);
    cubic_metres = IsCubicMetreUnit(unit);
    // From here on both limits are mm per step; fraction has no unit and stays. For example, 5
    // m3/s on 50 km2 with a 60 min step becomes 0.36 mm. The flag is kept because SetArea must
    // redo this when the area changes.
    if (cubic_metres) {
      min_flow = static_cast<float>(M3sToMm(min_flow, AreaKm2(), time_step));
      max_amount = static_cast<float>(M3sToMm(max_amount, AreaKm2(), time_step));
    }
  }

  if (abstraction_mode == abstraction_mode::from_file) OpenTable(year, month, day, hour);
  if (WritesTable()) {
    ResolvePath(output_dir, output_file);
    WriteTableHeader();
    // One value per tracer plus one more. The buffer is divided by the bytes of a row, its floats
    // plus 32, to get the number of rows held: two tracers make 3 * 4 + 32 = 44 bytes.
    const unsigned values = static_cast<unsigned>(tracer_count) + 1;
    rows.Size(element_buffer_bytes / (values * sizeof(float) + 32), values);
  }
}

// The table of a from_file element, standing on the row of the start date.
void AL_class::OpenTable(long year, long month, long day, long hour) {
  input_file = ResolvedPath(input_dir, input_file);
  reader = std::make_unique<tablefile_class>();
  // An int thrown by Open ends as format_error, which is reported below with the same message as a
  // start date that is not found.
  try {
    reader->Open(input_file, 0, table_window_bytes);
  } catch (int) {
    reader->status = table_status::format_error;
  }
  if (reader->status == table_status::no_file)
    ElementFatal(diag, "error opening " + input_file + " for abstraction " + std::to_string(code),
                 element_err::table_open);
  auto not_found = [&] {
    std::ostringstream text;
    text << "starting date " << day << "." << month << "." << year << ", " << hour << ". h in "
         << input_file << " not found.";
    ElementFatal(diag, text.str(), element_err::start_date);
  };
  if (reader->status == table_status::format_error) not_found();
  reader->SetRow(-1);
  for (;;) {
    reader->Next();
    if (reader->status == table_status::past_end || reader->status == table_status::format_error)
      not_found();
    int y = 0, m = 0, d = 0, h = 0;
    reader->GetDate(&y, &m, &d, &h);
    // Years below 1000 are taken as counted from 1900: 85 becomes 1985, and 5 becomes 1905.
    if (y < first_year_with_century) y += century_base;
    // All four parts must match exactly. The reader stays on this row, because the first step
    // reads its value before moving on.
    if (y == year && m == month && d == day && h == hour) return;
  }
}

void AL_class::FindSection(std::FILE* control_file, const std::string& name) {
  FindRuleSection(control_file, name, diag);
}

void AL_class::ReadRules(std::FILE* control_file) {
  if (abstraction_mode != abstraction_mode::intern_with_rule &&
      abstraction_mode != abstraction_mode::extern_with_rule)
    return;
  const std::string section = "[abstraction_rule_abstraction_" + std::to_string(code) + "]";
  FindSection(control_file, section);
  // Read comes first because it sets the column count that sizes target_cap. Entry 0 of target_cap
  // is unused, as columns count from 1.
  rules.Read(control_file, section, diag);
  target_cap.assign(rules.columns + 1, 0.0f);
  capped = false;
  std::string line;
  // The TargetCap line is optional. Without it capped stays false and ComputeRuleAmount applies no
  // limit.
  if (rules.ended_early || !textio::ReadLine(control_file, line) ||
      line.find("TargetCap") == std::string::npos)
    return;
  const size_t eq = line.find('=');
  std::vector<double> caps;
  // Too few numbers are fatal; surplus ones are ignored.
  if (eq == std::string::npos || !ReadNumbers(line.substr(eq + 1), caps) ||
      static_cast<int>(caps.size()) < rules.columns)
    ElementFatal(diag,
                 "error in rule section " + section + ", line \"" + line +
                     "\": \"TargetCap =\" is followed by one capacity per column, " +
                     std::to_string(rules.columns) + " numbers",
                 element_err::rule_section);
  for (int c = 1; c <= rules.columns; ++c) target_cap[c] = static_cast<float>(caps[c - 1]);
  capped = true;
}

// Limits given in m3/s must keep their discharge when the area changes, so their mm values scale
// with old area over new: 0.36 mm on 50 km2 becomes 0.30 mm on 60 km2, both 5 m3/s. Limits given
// in mm stay. Table and rule amounts need nothing here, as they are converted with the current
// area at each step.
void AL_class::SetArea(float area) {
  if (cubic_metres && area > 0) {
    const float ratio = subbasin_area / area;
    min_flow *= ratio;
    max_amount *= ratio;
  }
  subbasin_area = area;
}

// A zone below 1 counts as not connected, and then a TargetCap has no effect.
void AL_class::ConnectInflow(int zone, float area, float factor) {
  connected_zone = zone;
  connected_area = area;
  connected_factor = factor;
}

// -- step --

float AL_class::ComputeAbstraction(const slot_rows& zone_flow, double& taken, float available,
                                   long year, long month, long day, long hour) {
  date[0] = year;
  date[1] = month;
  date[2] = day;
  date[3] = hour;
  const double q = available;
  // What earlier abstractions left in the river. It bounds the amount, while the share and the
  // rule lookup below work on the full flow q.
  const double r = q - taken;
  double a = 0;
  switch (abstraction_mode) {
    case abstraction_mode::intern:
    case abstraction_mode::external:
      // Example with q = 10, min_flow = 3, fraction = 0.5, max_amount = 4: after 2 were taken, r =
      // 8 and a = 3.5, leaving 4.5. A second element with the same values again gets 3.5, but that
      // would leave 1, so it is cut to 4.5 - 3 = 1.5.
      a = r >= min_flow ? (q - min_flow) * fraction : 0;
      if (r - a < min_flow) a = r - min_flow;
      // With r below min_flow the line above gives a negative amount, which becomes 0 here.
      a = std::max(a, 0.0);
      if (a > max_amount) a = max_amount;
      break;
    case abstraction_mode::from_file: {
      const double v = reader->GetValue(input_column);
      // A value outside the columns, or below 0, takes nothing.
      a = v > 0 ? M3sToMm(v, AreaKm2(), time_step) : 0;
      if (a > r) a = r;
      // Each call moves the table on by one row, so there must be exactly one call per step. A
      // call with a month below 1 uses the row and leaves the reader on it.
      if (month >= 1) reader->Next();
      break;
    }
    default:
      a = ComputeRuleAmount(zone_flow, year, month, day, hour,
                            static_cast<float>(MmToM3s(q, AreaKm2(), time_step)));
      if (a > r) a = r;
      break;
  }
  // The remainder r can be negative, hence the second floor at 0. The rounded float is what goes
  // into taken, so the sum agrees with the amounts returned.
  const float amount = static_cast<float>(std::max(a, 0.0));
  taken += amount;
  return amount;
}

float AL_class::ComputeRuleAmount(const slot_rows& zone_flow, long year, long month, long day,
                                  long hour, float Q) {
  date[0] = year;
  date[1] = month;
  date[2] = day;
  date[3] = hour;
  // The date selects the column, and the same column number then picks the capacity in target_cap.
  const int c = rules.Column(year, month, day);
  double y = rules.At(c, Q);
  if (connected_zone >= 1 && capped) {
    // The receiving subbasin's flow is converted with its own area and factor, since its mm refer
    // to that area and not to this element's.
    const double F = MmToM3s(zone_flow[0][connected_zone],
                             static_cast<double>(connected_area) / connected_factor, time_step);
    // Only the room left below the capacity is passed on: with a capacity of 10 m3/s and F = 8, a
    // rule amount of 3 is cut to 2; with F = 12 it is 0.
    if (F + y > target_cap[c]) y = std::max(0.0, target_cap[c] - F);
  }
  // Back to mm over this element's own subbasin, the unit in which ComputeAbstraction compares it
  // with the remaining flow.
  return static_cast<float>(M3sToMm(y, AreaKm2(), time_step));
}
