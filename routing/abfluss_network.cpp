// The routing model's construction: its section, the two passes over the routing
// descriptions, the network checks, the tracer statistics and the observed-discharge window.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "framework/first_failure.h"
#include "framework/textio.h"
#include "framework/tracer_info.h"
#include "routing/abfluss.h"

// -- constants --
namespace {
constexpr double log2_e = 1.442695041111;  // half-life = log2(e) * mean life
constexpr double min_per_hour = 60;
constexpr double hours_per_day = 24;
constexpr long observed_window_bytes = 1000000;
constexpr int window_rows = 21;  // shifts -10..10
constexpr int window_now = 10;
constexpr int qstat_precision = 5;
constexpr int tracer_stat_precision = 99;
constexpr int first_year_with_century = 1000;
constexpr int century_base = 1900;
constexpr float max_table_intervals = 1e9f;  // rows of a table are counted in int
// Largest value of a 32-bit int. The start row and column of an external inflow are parsed as long
// and checked against this bound before they are narrowed to int.
constexpr long max_file_row = 2147483647;

// TG opens a description and the others are its elements. The first pass reads on as long as a
// line holds one of these, so the list decides where the block of descriptions ends.
const char* const element_keywords[] = {"TG", "OL", "SUMTRIB", "ZL", "AL", "SP"};

bool HasKeyword(const std::string& line) {
  for (const char* k : element_keywords)
    if (line.find(k) != std::string::npos) return true;
  return false;
}

// Leaves TG out on purpose: the second pass tests for TG first, because such a line starts the
// next description instead of continuing the current one.
bool HasElementKeyword(const std::string& line) {
  for (const char* k : {"SUMTRIB", "OL", "AL", "ZL", "SP"})
    if (line.find(k) != std::string::npos) return true;
  return false;
}

// Years below 1000 are taken as counted from 1900: 98 becomes 1998, 105 becomes 2005, and 1998
// stays as it is. Both the start search and the window dates go through here, so they compare
// alike.
int FullYear(int year) {
  return year < first_year_with_century ? year + century_base : year;
}

// The gathered text of one routing description: its lines joined by blanks, with the
// range of each line so that an element's values are looked for in its own line.
struct description_text {
  std::string text;
  // Offsets into text of the first character of each line, ascending and counted from 0 in the
  // vector, while LineOf numbers the lines from 1.
  std::vector<size_t> line_start;

  // The blank goes in before the offset is noted, so the first line starts at 1. The lines "TG 5"
  // and "OL 7" give " TG 5 OL 7" with starts 1 and 6. The blank also keeps a keyword from forming
  // across two lines.
  explicit description_text(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      text += ' ';
      line_start.push_back(text.size());
      text += l;
    }
  }
  // Line of the description (from 1) holding position p.
  size_t LineOf(size_t p) const {
    size_t k = 1;
    while (k < line_start.size() && p >= line_start[k]) ++k;
    return k;
  }
  // End (exclusive) of the line holding position p.
  size_t LineEnd(size_t p) const {
    for (size_t k = 0; k < line_start.size(); ++k) {
      // The next line's start less one is the joining blank, which belongs to neither line. With
      // starts 1 and 6 the first line ends at 5, and the last line ends with the text.
      const size_t end = k + 1 < line_start.size() ? line_start[k + 1] - 1 : text.size();
      if (p >= line_start[k] && p < end) return end;
    }
    return text.size();
  }
  // Offsets of every occurrence of a keyword, overlapping ones included.
  std::vector<size_t> Find(const std::string& keyword) const {
    std::vector<size_t> at;
    // Searching on from p + 1 matches the way CountSubstring counts, so the number of offsets
    // equals the element count given to the routing class for the same text.
    for (size_t p = text.find(keyword); p != std::string::npos; p = text.find(keyword, p + 1))
      at.push_back(p);
    return at;
  }
};

// The integer right after position p (blanks skipped); false when there is none.
bool IntegerAt(const std::string& text, size_t p, size_t end, long& value, size_t& after) {
  const char* begin = text.c_str() + p;
  char* stop = nullptr;
  // strtol skips white space and would run on over the joining blank into the next line, hence the
  // test of after against end. On a false return value and after may still have been changed. A
  // number too large for long comes back clamped, so callers have to check the range.
  value = std::strtol(begin, &stop, 10);
  after = p + static_cast<size_t>(stop - begin);
  return stop != begin && after <= end;
}

// The word after position p up to the next blank.
std::string WordAt(const std::string& text, size_t p, size_t end, size_t& after) {
  while (p < end && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
  // A word that is missing before end gives an empty string with after at end. Callers test for
  // that where the word is required.
  size_t q = p;
  while (q < end && !std::isspace(static_cast<unsigned char>(text[q]))) ++q;
  after = q;
  return text.substr(p, q - p);
}

}  // namespace

// -- construction --

abflussmodellklasse::abflussmodellklasse(int& error, diagstream* diag,
                                         statfile_entry* statfile_registry, int registry_count,
                                         const std::string& section_name,
                                         const std::string& control_file_path,
                                         const submodel_settings& run, int tracer_count,
                                         const tracer_info_entry* tracer_table)
    : teilmodellklasse(diag, section_name, control_file_path, run, 1) {
  // With flow control 0 the model stays unbuilt and reports no error, and the destructor and
  // FlushBuffers likewise do nothing for it. Otherwise failures inside travel as thrown int codes
  // and leave through error, not as exceptions.
  error = 0;
  if (flow_control == 0) return;
  try {
    *diag << "file "
          << "abfluss"
          << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    method_two = flow_control == 2 ? 1 : 0;
    shares = abfrel(zones, nzones);
    target = routing_target(nzones);
    // Indexed by zone number from 1, hence one slot more than there are zones. Zero means that the
    // zone has no observed column.
    observed_column.assign(nzones + 1, 0);
    this->statfile_registry = statfile_registry;
    statfile_registry_count = registry_count;
    start_date[0] = end_year;  // the application hands the start date in place of the end
    start_date[1] = end_month;
    start_date[2] = end_day;
    start_date[3] = end_hour;

    // The order matters from here on. ReadSection leaves the file at the first description and
    // notes that position, FirstPass counts the elements, and the counts size the arrays that
    // SecondPass fills.
    ReadSection();
    FirstPass();
    // Indexed by inflow code from 1, so it can be sized only after the first pass has counted the
    // inflows of the whole section.
    inflow_codes_taken.assign(counts.inflows + 1, false);

    *diag << "number inbetween areas (routings)    : " << counts.tg << "[end-entry]";
    *diag << "number tributaries  total      (OL)  : "
          << counts.ol + counts.members + counts.sumtrib << "[end-entry]";
    *diag << " - flowing into another at the end   : " << counts.ol << "[end-entry]";
    *diag << " - flowing into another at the start : " << counts.members + counts.sumtrib
          << "[end-entry]";
    *diag << "so the total of routingchannels is   : " << counts.ol + counts.sumtrib
          << "[end-entry]";
    *diag << "number of inflows              (ZL)  : " << counts.inflows << "[end-entry]";
    *diag << "number of abstractions         (AL)  : " << counts.abstractions << "[end-entry]";
    *diag << "number reservoirs              (SP)  : " << counts.reservoirs << "[end-entry]";

    // Tracers come before the second pass because each routing description is built with the
    // tracer count and a pointer to the tracer records. The sub-step decay also needs
    // sub_intervals from ReadSection.
    int tracer_error = 0;
    InitTracers(tracer_error, tracer_count, tracer_table, statfile_registry, registry_count);
    if (tracer_error != 0) throw tracer_error;

    maxirrig = std::make_unique<irrigation_limits>(ntracers, nzones);
    from_reservoirs = std::make_unique<irrigation_limits>(ntracers, nzones);
    // With slot 0 empty, the index of a routing subbasin equals its description number.
    // CheckNetwork compares that index with tg_index, and the loops over this vector start at 1
    // because slot 0 holds a null pointer.
    routing_subbasins.reserve(counts.tg + 1);
    routing_subbasins.emplace_back();  // slot 0 stays empty

    // Has to run before the second pass, since BuildDescription copies the lake switch and the
    // warm-start flag into each routing subbasin's setup.
    ReadLakeModel("[lake_model]");

    // One row for each time shift, and in each row a block of per_zone sums for every zone index
    // from 0 to nzones. The logarithmic sums start as a copy of the same zeros.
    fit_lin.assign(fit_shift_count, std::vector<double>(fit_sum::per_zone * (nzones + 1), 0.0));
    fit_log = fit_lin;

    SecondPass();
    // Runs after the whole second pass, when the descriptions have been matched against the first
    // count and every routing subbasin exists.
    for (size_t i = 1; i < routing_subbasins.size(); ++i) {
      routing_subbasins[i]->InitReservoirs(control_file);
      routing_subbasins[i]->ReadAbstractionRules(control_file);
    }
    CheckNetwork();

    // Runs only once the network has passed its checks, so no tables are written for a network
    // that is refused. The routing subbasins receive bare pointers to the two limit objects, which
    // this class owns and must keep alive as long as they are in use.
    for (size_t i = 1; i < routing_subbasins.size(); ++i) {
      routingclass& r = *routing_subbasins[i];
      r.SetAreaShares();
      r.WriteWQTables();
      r.SetMaxIrrig(maxirrig.get(), from_reservoirs.get());
    }

    int stat_error = 0;
    qstat = std::make_unique<routstatistic>(&stat_error, diag, statfile_registry, registry_count,
                                            nullptr, 1, 1, zones, shares.area_share.data(), nzones,
                                            qstat_code, qstat_precision, qstat_file, output_dir,
                                            output_list_count, output_list);
    if (stat_error != 0) throw stat_error;

    FindSection("[output_interval]", 1);
    // The unit flag stands after two lines of the section that are not needed here, so both are
    // read and dropped.
    for (int skip = 0; skip < 2; ++skip) {
      std::string rest;
      textio::ReadLine(control_file, rest);
    }
    unit_flag = ReadInt("unit of the routed discharge in [output_interval] for ");
    const char* description = unit_flag == 0   ? "routed discharge [mm per subbasin] "
                              : unit_flag == 1 ? "routed discharge [ m3 per sec ] "
                                               : "routed discharge (unknown measure)";
    // Flag 1 labels the discharge in m3 per second and switches the statistic to averaging over
    // steps; flag 0 is depth in mm. Another value is accepted and merely labelled as an unknown
    // measure.
    if (unit_flag == 1) qstat->AverageSteps();
    observed_series = qstat->WriteHeader(description, name, statfile_registry, registry_count);

    // Room for zones and inflows together, plus index 0. With 5 zones and 2 inflows that makes 8
    // slots.
    const int slots = nzones + counts.inflows + 1;
    lag_buffer.assign(ntracers + 1, slot_rows(slots));
    // Indexed by tracer, then sub-interval, then slot, with the first two dimensions one larger
    // than their counts. Everything starts at zero.
    zone_flow_sub.assign(ntracers + 1,
                         slot_rows(sub_intervals + 1, std::vector<float>(slots, 0.0f)));

    SetUpObserved();

    const int failed = std::fclose(control_file);
    // Cleared before the result is tested: after fclose the stream is gone even when closing
    // failed, and Release would otherwise close it a second time.
    control_file = nullptr;
    if (failed != 0) Fatal("error closing " + control_file_path, err::control_file_close);
    // Set as the last step, so that FreeMemory writes the storage section only for a model whose
    // construction went through to the end.
    built = true;
  } catch (int code) {
    error = code;
  } catch (const std::bad_alloc&) {
    *diag << "FATAL: routing: memory allocation error in " << name << "[end-entry]";
    error = err::allocation;
  } catch (...) {
    error = routing_err::unexpected;
  }
  // The object survives a failed construction, so what was built so far is freed here. Release
  // also sets freed, which keeps the destructor from doing it again.
  if (error != 0) Release();
}

// A run ended by a FATAL inside a step never reaches FreeMemory: the routed statistics,
// the tracer statistics and the element tables still get the rows of the completed steps.
abflussmodellklasse::~abflussmodellklasse() {
  if (flow_control == 0 || freed) return;
  try {
    Release();
  } catch (...) {
    // Rows that cannot be written at destruction are lost.
  }
}

// Turns a subbasin code from the control file into its zone number, or 0 when there is none. The
// bounds test must come before the lookup because the code indexes zone_index directly; the second
// test drops entries that are no zone number.
int abflussmodellklasse::ValidZone(long code) const {
  if (code < 0 || code > max_zone_code) return 0;
  const int z = zone_index[code];
  return z >= 1 && z <= nzones ? z : 0;
}

// -- section --

void abflussmodellklasse::ReadSection() {
  std::string line;
  // The four values must stand on one line, in this order: minimum and maximum specific discharge,
  // number of table intervals, number of sub-intervals.
  if (!textio::ReadLine(control_file, line) ||
      std::sscanf(line.c_str(), "%f%f%f%d", &min_spec_discharge, &max_spec_discharge, &wq_intervals,
                  &sub_intervals) != 4)
    Fatal(
        "values for min/max specific discharge and/or discharge and time interval splitting   "
        "\nnot found in control file",
        err::control_file);
  // Values that leave the tables undefined.
  auto refuse = [&](const std::string& what, double value) {
    std::ostringstream text;
    text << "error in control file, " << what << " of " << name << " is " << value
         << ", which leaves the water-level/discharge tables undefined";
    Fatal(text.str(), err::control_file);
  };
  // These tests are written as negations so that a NaN, which fails every comparison, is refused
  // along with values out of range.
  if (!(min_spec_discharge > 0)) refuse("the minimum specific discharge", min_spec_discharge);
  if (!(max_spec_discharge >= min_spec_discharge))
    refuse("the maximum specific discharge (below the minimum)", max_spec_discharge);
  if (!(wq_intervals >= 1 && wq_intervals <= max_table_intervals))
    refuse("the number of table intervals", wq_intervals);
  // At least one sub-interval is needed, because the time step is divided by this number when the
  // decay over a sub-step is computed.
  if (sub_intervals < 1) refuse("the number of sub-intervals", sub_intervals);

  ReadValuePair(control_file, qstat_file, qstat_code, "name of the Qstatfiles for ");
  observed_file = ReadWord("name of spec.discharge files for ");
  descriptor_count = ReadInt("number column descriptors for");
  // Each descriptor takes a line of two numbers: at least four bytes.
  if (descriptor_count > 0 && !textio::CountFits(control_file, descriptor_count, 4))
    Fatal("error in control file, number column descriptors for " + name + ": the count " +
              std::to_string(descriptor_count) +
              " is more than the rest of the control file can hold; give as many as the lines "
              "\"subbasin code, value column\" that follow it (0 for none)",
          err::control_file);
  for (int i = 0; i < descriptor_count; ++i) {
    int code = 0, column = 0;
    const std::string which = " (column descriptor " + std::to_string(i + 1) + " of the " +
                              std::to_string(descriptor_count) +
                              " counted: each is a line \"subbasin code, value column\"; give "
                              "as many as there are such lines)";
    if (std::fscanf(control_file, "%d", &code) != 1)
      Fatal("error reading a subbasin index for column indexing in routing model" + which,
            err::control_file);
    if (std::fscanf(control_file, "%d", &column) != 1)
      Fatal("error reading a column number for column indexing in routing model" + which,
            err::control_file);
    // The file gives subbasin codes while observed_column is indexed by zone number, so the code
    // is translated and an unknown one ends the construction.
    const int z = ValidZone(code);
    if (z == 0)
      Fatal("there is no subbasin with code " + std::to_string(code) + ": in column descriptor " +
                std::to_string(i + 1) + " of [" + name + "], line " + std::to_string(i + 1) +
                " after the number of column descriptors",
            routing_err::subbasin_code);
    // A column of zero or below means no comparison for this subbasin. When a code is listed
    // twice, the later line wins. Columns beyond those in the observed file are dropped later, in
    // SetUpObserved.
    observed_column[z] = column > 0 ? column : 0;
  }
  // fscanf stops right behind the last number. The rest of that line is consumed here, or the next
  // read by line would get the leftover; without descriptors there is nothing to consume.
  if (descriptor_count >= 1) textio::ReadLine(control_file, line);
  fit_offset = ReadInt("Zeitoffset fuer Beginn der R-square-Berechnung fuer ");
  // The second pass returns to this position, so it must be taken directly before the first
  // description line, after everything else in the section's head has been read.
  descriptions_position = std::ftell(control_file);
}

int abflussmodellklasse::CountSubstring(const std::string& text, const std::string& pattern) {
  // An empty pattern would match at every position, so it counts as no occurrence.
  if (pattern.empty()) return 0;
  int n = 0;
  for (size_t p = text.find(pattern); p != std::string::npos; p = text.find(pattern, p + 1)) ++n;
  return n;
}

// Counts by plain substring search, without parsing. For "SUMTRIB 12 &13 &14 (" the result is one
// sumtrib and two members. Both passes and BuildDescription use this same count, which is what
// makes their totals comparable.
element_counts abflussmodellklasse::CountElements(const std::string& text) {
  element_counts c;
  // A flag and not a count: a line or description adds at most one TG, however often the letters
  // occur in it.
  c.tg = text.find("TG") != std::string::npos ? 1 : 0;
  c.ol = CountSubstring(text, "OL");
  c.members = CountSubstring(text, "&");
  c.sumtrib = CountSubstring(text, "SUMTRIB");
  c.inflows = CountSubstring(text, "ZL");
  c.abstractions = CountSubstring(text, "AL");
  c.reservoirs = CountSubstring(text, "SP");
  return c;
}

namespace {
void AddCounts(element_counts& sum, const element_counts& c) {
  sum.tg += c.tg;
  sum.ol += c.ol;
  sum.members += c.members;
  sum.sumtrib += c.sumtrib;
  sum.inflows += c.inflows;
  sum.abstractions += c.abstractions;
  sum.reservoirs += c.reservoirs;
}
}  // namespace

// Counts elements line by line until the first line without a keyword, which ends the
// descriptions; a blank line does so too. Nothing is built, since the totals must be known before
// the shared arrays are sized and the inflow codes checked.
void abflussmodellklasse::FirstPass() {
  const char* eof_text = "error reading a routing description from control file! (eof reached).";
  std::string line;
  if (!textio::ReadLine(control_file, line)) Fatal(eof_text, routing_err::description_eof);
  for (;;) {
    if (!HasKeyword(line)) return;
    AddCounts(counts, CountElements(line));
    // The file may not end directly behind the last description. At least one line without a
    // keyword has to follow, and the second pass demands the same.
    if (!textio::ReadLine(control_file, line)) Fatal(eof_text, routing_err::description_passes);
  }
}

// Reads the same lines again, groups them into descriptions that each begin with a TG line, and
// builds them in file order. The element counts are summed anew and must equal those of the first
// pass.
void abflussmodellklasse::SecondPass() {
  std::fseek(control_file, descriptions_position, SEEK_SET);
  std::string line;
  if (!textio::ReadLine(control_file, line))
    Fatal("rerror reading routing description \n2nd run, (1st run: o.k.)",
          routing_err::description_passes);
  element_counts built_counts;
  int number = 0;
  // If the first line has no TG, no description is built. The comparison at the end then reports
  // it whenever the first pass counted anything.
  bool more = line.find("TG") != std::string::npos;
  while (more) {
    std::vector<std::string> lines{line};
    for (;;) {
      std::string next;
      if (!textio::ReadLine(control_file, next))
        Fatal("unexpected end of control file reached reading routing descriptions",
              routing_err::description_passes);
      // The TG line belongs to the next description. It is kept in line, with which the next round
      // of the outer loop starts, because it has already been read from the file.
      if (next.find("TG") != std::string::npos) {
        line = next;
        break;
      }
      if (HasElementKeyword(next)) {
        lines.push_back(next);
        continue;
      }
      // A line without a keyword closes the current description and also ends the outer loop after
      // this description is built, at the same line where the first pass stopped.
      more = false;
      break;
    }
    ++number;
    *diag << "routing description " << number << "[end-entry]";
    std::string joined;
    // Joined with blanks just as description_text does it, so the counts agree with what
    // BuildDescription will find.
    for (const std::string& l : lines) joined += " " + l;
    element_counts c = CountElements(joined);
    c.tg = 1;
    AddCounts(built_counts, c);
    // A first pass that counted other lines than these would leave slots unbuilt.
    if (number > counts.tg) break;
    BuildDescription(number, lines);
  }
  // Compares every kind of element, not just the descriptions. This total guards the slots and the
  // range of inflow codes, both of which rest on the first count.
  if (!(built_counts == counts)) {
    std::ostringstream text;
    text << "the routing descriptions of " << name
         << " read differently in the second pass: " << counts.tg << " descriptions counted, "
         << built_counts.tg << " built (a first description line without \"TG\"?)";
    Fatal(text.str(), routing_err::description_passes);
  }
}

// -- one routing description --

void abflussmodellklasse::BuildDescription(int number, const std::vector<std::string>& lines) {
  // Turns the lines of one description into a routing subbasin. The TG line comes first, since its
  // zone is the receiver of the tributaries, then OL, SUMTRIB, ZL, AL and SP follow in that fixed
  // order whatever their order in the text. The first line must hold TG, which SecondPass ensures.
  const description_text d(lines);
  const std::string& text = d.text;
  const element_counts c = CountElements(text);
  const std::string where = "routing description " + std::to_string(number);

  // The value after the next "=" within [pos, end): fatal when it is not a number, or
  // when the element's line holds no further "=".
  auto value = [&](size_t& pos, size_t end, const std::string& element, int k) -> float {
    // Text between the values is ignored; what counts is the order of the equals signs in the
    // element's line. In "a = 3, b = 4" the first call gives 3 and leaves pos behind it, so the
    // second call gives 4. The argument k serves the messages alone.
    const size_t eq = text.find('=', pos);
    if (eq == std::string::npos || eq >= end)
      Fatal("error in control file, " + where + ", element " + element + ": its line holds " +
                std::to_string(k - 1) + " of its values, not all",
            err::control_file);
    const char* begin = text.c_str() + eq + 1;
    char* stop = nullptr;
    const double v = std::strtod(begin, &stop);
    // strtod skips white space and could pick up a number from the following line. A number that
    // ends beyond end therefore counts as missing.
    if (stop == begin || eq + 1 + static_cast<size_t>(stop - begin) > end)
      Fatal("error in control file, " + where + ", element " + element + ": value " +
                std::to_string(k) + " after \"=\" is not a number",
            err::control_file);
    pos = eq + 1 + static_cast<size_t>(stop - begin);
    return static_cast<float>(v);
  };
  auto channel = [&](size_t pos, size_t end, const std::string& element) {
    // Ten values are required, in the fixed order of channel_values, with slope at index 7 and
    // length at index 8. A slope or length not above 0 is reported here but passed on unchanged.
    float v[10];
    for (int k = 0; k < 10; ++k) v[k] = value(pos, end, element, k + 1);
    // Routing descriptions may leave slope and length at 0 for their defaults; the travel
    // time through the channel comes from both, so each default is said.
    if (!(v[7] > 0)) {
      *diag << "WARNING: " << where << ", element " << element << ": the slope I = " << v[7]
            << " is not above 0; the channel takes the default slope " << default_channel_slope
            << " (its root " << default_channel_root_slope << ")"
            << "[end-entry]";
    }
    if (!(v[8] > 0)) {
      *diag << "WARNING: " << where << ", element " << element << ": the length L = " << v[8]
            << " is not above 0; the channel takes the default length " << default_channel_length_m
            << " m"
            << "[end-entry]";
    }
    return channel_values{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
  };
  auto code_after = [&](size_t p, size_t end, long& code, size_t& after) {
    if (IntegerAt(text, p, end, code, after)) return true;
    // IntegerAt may have stopped in the next line when it fails. Resetting after to p keeps a
    // caller's further search inside its own line.
    after = p;
    return false;
  };
  auto token_at = [&](size_t p, size_t end) {
    size_t after = 0;
    return WordAt(text, p, end, after);
  };
  const table_range range{min_spec_discharge, max_spec_discharge, wq_intervals};
  // A message about an element's subbasin code, followed by where the element stands.
  auto at_element = [&](const std::string& text, const char* element, size_t at) {
    // LineOf counts from 1 and the vector from 0, hence lines[k - 1]. The full text of the line is
    // quoted so that the place can be found in the control file.
    const size_t k = d.LineOf(at);
    return text + (text.back() == '\n' ? "" : ": ") + "in " + where + ", element " + element +
           ", line " + std::to_string(k) + " of the description (\"" + lines[k - 1] + "\")";
  };

  // TG: code and the two values of its own line.
  const size_t tg_at = text.find("TG");
  const size_t tg_end = d.LineEnd(tg_at);
  long tg_code = -1;
  size_t pos = tg_at + 2;
  const bool tg_read = code_after(tg_at + 2, tg_end, tg_code, pos);
  // A code that could not be read and a code without a zone both end up as zone 0, so a single
  // test covers them. The message then shows the number, or the word found in its place.
  const int own_zone = tg_read ? ValidZone(tg_code) : 0;
  if (own_zone == 0)
    Fatal(at_element("there is no subbasin with code " +
                         (tg_read ? std::to_string(tg_code) : token_at(tg_at + 2, tg_end)),
                     "TG", tg_at),
          routing_err::subbasin_code);
  const std::string tg_name = "TG " + std::to_string(tg_code);
  const float tg_area = value(pos, tg_end, tg_name, 1);
  const float area_factor = value(pos, tg_end, tg_name, 2);
  // tg_index holds the number of the description that a zone heads, or 0. It guards against
  // routing a zone twice, and CheckNetwork later uses it to verify the order of the descriptions.
  if (target.tg_index[own_zone] != 0)
    Fatal("subbasin " + std::to_string(tg_code) + " is the subbasin of routing descriptions " +
              std::to_string(target.tg_index[own_zone]) + " and " + std::to_string(number) +
              "; its water would be routed twice",
          routing_err::subbasin_code);

  routing_subbasin_setup s;
  s.diag = diag;
  s.control_file_path = control_file_path;
  s.input_dir = input_dir;
  s.output_dir = output_dir;
  s.tg_code = static_cast<int>(tg_code);
  s.tg_area = tg_area;
  s.relative_area_factor = area_factor;
  s.ol_count = c.ol;
  s.sumtrib_count = c.sumtrib;
  s.member_count = c.members;
  s.inflow_count = c.inflows;
  s.abstraction_count = c.abstractions;
  s.reservoir_count = c.reservoirs;
  s.time_step = time_step;
  s.nsubint = sub_intervals;
  // Shares and tracers are handed over as pointers to members of this object, so the routing
  // subbasins must not outlive it.
  s.shares = &shares;
  s.zone_index = zone_index;
  s.zones = zones;
  s.row_extents = row_extents;
  s.nzones = nzones;
  s.max_zone_code = max_zone_code;
  s.ntracers = ntracers;
  s.tracers = &own_tracers;
  s.memory_grids = memory_grids;
  s.xllcorner = xllcorner;
  s.yllcorner = yllcorner;
  s.cellsize = cellsize;
  s.nodata_value = nodata_value;
  s.ncols = ncols;
  s.nrows = nrows;
  s.lake_switch = lake_flow_control;
  s.lake_warm_start = lake_readgrids;
  int sub_error = 0;
  // Stored before sub_error is tested, so a subbasin that was only partly set up is still reached
  // by FreeMemory in Release.
  routing_subbasins.push_back(std::make_unique<routingclass>(sub_error, s));
  if (sub_error != 0) throw sub_error;
  routingclass& r = *routing_subbasins.back();
  target.tg_index[own_zone] = number;

  // A tributary enters the network once, and never into its own description.
  // kind and at: the element keyword and where it stands, for the messages.
  auto add_tributary = [&](long code, int element, const char* kind, size_t at) {
    const bool with_newline = std::strcmp(kind, "OL") == 0;
    // The checks come in this order: the code must have a zone, must differ from the TG code, and
    // its zone must not already flow somewhere else. Only then is the network changed.
    const int z = ValidZone(code);
    if (z == 0)
      Fatal(at_element("there cant be a tributary with code " + std::to_string(code) +
                           " for no subbasin (according to zones)" + (with_newline ? "\n" : ""),
                       kind, at),
            routing_err::subbasin_code);
    if (code == tg_code)
      Fatal(at_element("subbasin " + std::to_string(tg_code) + ": code of tributary " +
                           std::to_string(element) + " (" + std::to_string(code) +
                           ") is equal to subbasin code!\nIt is not allowed to rout the outflow "
                           "of a subbasin back into \nthe same subbasin. Use a reservoir "
                           "instead." +
                           (with_newline ? "\n" : ""),
                       kind, at),
            routing_err::subbasin_code);
    if (target.receiving_zone[z] != 0)
      Fatal(at_element(
                "subbasin " + std::to_string(code) + " is a tributary of subbasin " +
                    std::to_string(static_cast<long>(zones[target.receiving_zone[z]].zonenwert)) +
                    " and of subbasin " + std::to_string(tg_code) + "; its water would enter twice",
                kind, at),
            routing_err::subbasin_code);
    // The count is raised first, so the list is filled behind its current end. As a zone is
    // refused the second time, the list cannot hold more entries than there are zones.
    target.tributary_list[++tributary_count] = z;
    // The one link on which the cycle check rests: from a tributary's zone to the zone of the TG
    // that receives it. Zero means that the zone flows into no other.
    target.receiving_zone[z] = own_zone;
  };
  auto tributary_code = [&](size_t p, size_t end, size_t& after, const char* kind, size_t at) {
    long code = 0;
    if (!code_after(p, end, code, after))
      Fatal(at_element("there cant be a tributary with code \"" + token_at(p, end) +
                           "\" for no subbasin (according to zones)",
                       kind, at),
            routing_err::subbasin_code);
    return code;
  };

  // One running number across all element kinds. With 2 OL, 1 SUMTRIB and 1 ZL they get 1 and 2,
  // then 3, then 4. CheckNetwork relies on the OL and SUMTRIB channels coming first, and the
  // numbers must stay within the counts given in the setup.
  int element = 0;
  for (size_t at : d.Find("OL")) {
    ++element;
    const size_t end = d.LineEnd(at);
    size_t after = 0;
    const long code = tributary_code(at + 2, end, after, "OL", at);
    add_tributary(code, element, "OL", at);
    // The empty list stands for no further members: an OL channel carries the water of a single
    // tributary. Its ten values are looked for behind the code.
    r.SetChannel(element, static_cast<int>(code), {}, method_two,
                 channel(after, end, "OL " + std::to_string(code)), range);
  }
  for (size_t at : d.Find("SUMTRIB")) {
    ++element;
    const size_t end = d.LineEnd(at);
    size_t after = 0;
    // Seven is the length of the keyword SUMTRIB; the other keywords have two letters.
    const long code = tributary_code(at + 7, end, after, "SUMTRIB", at);
    add_tributary(code, element, "SUMTRIB", at);
    const size_t paren = text.find('(', after);
    if (paren == std::string::npos || paren >= end)
      Fatal("the members of SUMTRIB " + std::to_string(code) + " in " + where +
                " are not followed by \"(\"",
            routing_err::subbasin_code);
    std::vector<int> member_codes;
    // Collects the members between the leading code and the parenthesis. From "SUMTRIB 12 &13 &14
    // (" come the code 12 and the members 13 and 14. When no further ampersand exists, find
    // returns npos, which is larger than paren and ends the loop.
    for (size_t amp = text.find('&', after); amp < paren; amp = text.find('&', amp + 1)) {
      long m = 0;
      size_t m_after = 0;
      if (!IntegerAt(text, amp + 1, paren, m, m_after)) continue;
      // A member is entered as a tributary in its own right, with the same checks as the leading
      // code, although all of them share this one channel.
      add_tributary(m, element, "SUMTRIB", at);
      member_codes.push_back(static_cast<int>(m));
    }
    r.SetChannel(element, static_cast<int>(code), member_codes, method_two,
                 channel(paren, end, "SUMTRIB " + std::to_string(code)), range);
  }
  for (size_t at : d.Find("ZL")) {
    ++element;
    const size_t end = d.LineEnd(at);
    long code = 0;
    size_t after = 0;
    // Inflow codes run from 1 to the number of ZL elements in the whole section, not in this
    // description. With the test for duplicates below and the count check after the second pass,
    // each code ends up used exactly once.
    if (!code_after(at + 2, end, code, after) || code < 1 || code > counts.inflows)
      Fatal("there is/are only " + std::to_string(counts.inflows) +
                " inflow(s) for the entire basin,\n but the codes ranges from 1.." +
                (code_after(at + 2, end, code, after) ? std::to_string(code)
                                                      : token_at(at + 2, end)) +
                "! in " + name,
            routing_err::inflow_code);
    if (inflow_codes_taken[code])
      Fatal("inflow code " + std::to_string(code) + " is given to two ZL elements in " + name,
            routing_err::inflow_code);
    inflow_codes_taken[code] = true;
    const std::string zl_name = "ZL " + std::to_string(code);
    const size_t eq = text.find('=', after);
    if (eq == std::string::npos || eq >= end)
      Fatal("error in control file, " + where + ", element " + zl_name +
                ": its line holds no mode after \"=\"",
            err::control_file);
    size_t p = eq + 1;
    // The start position is passed by value and the end position by reference, so p can serve as
    // both. It moves behind the word just read, and the values of the mode are read on from there.
    std::string mode = WordAt(text, p, end, p);
    // The mode word may carry the separator of the next value.
    while (!mode.empty() && (mode.back() == ',' || mode.back() == ';' || mode.back() == ')'))
      mode.pop_back();
    int mode_code = 0;
    float constant = 0;
    std::string file;
    long start_row = 0, column = 0;
    auto missing = [&](const char* what) {
      Fatal("error in control file, " + where + ", element " + zl_name + ": " + what + " of mode " +
                mode + " not found",
            err::control_file);
    };
    if (mode == "constant") {
      mode_code = inflow_mode::constant;
      const char* begin = text.c_str() + p;
      char* stop = nullptr;
      constant = std::strtof(begin, &stop);
      // The value must lie within the ZL line; a number that strtof found in the following line
      // counts as missing.
      if (stop == begin || p + static_cast<size_t>(stop - begin) > end) missing("the value");
      p += static_cast<size_t>(stop - begin);
    } else if (mode == "extern") {
      mode_code = inflow_mode::external;
      // Mode extern takes three entries in this order: file name, start row, column. Each read
      // moves p on, so their order cannot be changed.
      file = WordAt(text, p, end, p);
      if (file.empty()) missing("the file name");
      if (!IntegerAt(text, p, end, start_row, p)) missing("the start row");
      if (!IntegerAt(text, p, end, column, p)) missing("the column");
      if (start_row < 0 || start_row > max_file_row || column < 0 || column > max_file_row)
        Fatal("error in control file, " + where + ", element " + zl_name + ": start row " +
                  std::to_string(start_row) + " or column " + std::to_string(column) +
                  " lies outside 0.." + std::to_string(max_file_row),
              err::control_file);
    } else if (mode == "intern") {
      mode_code = inflow_mode::intern;
    } else {
      Fatal("the modus \"" + mode + "\" is not supported for inflow " + std::to_string(code),
            routing_err::inflow_code);
    }
    r.SetInflow(element, static_cast<int>(code), mode_code, ResolvedPath(input_dir, file),
                static_cast<int>(start_row), constant, static_cast<int>(column), start_date[0],
                start_date[1], start_date[2], start_date[3]);
    // The channel values start at the first equals sign behind p, so the one before the mode is
    // not taken for a channel value. The same holds for whatever the mode has consumed.
    r.SetChannel(element, static_cast<int>(code), {}, method_two, channel(p, end, zl_name), range);
  }
  // Abstractions and reservoirs read their values from their own line.
  for (size_t at : d.Find("AL")) {
    ++element;
    const size_t end = d.LineEnd(at);
    // Hands over the text behind the two-letter keyword up to the end of the line, so the class
    // parses the abstraction itself and cannot run into the next element.
    r.SetAblaufModus(control_file, element, text.substr(at + 2, end - at - 2), sub_intervals,
                     start_date[0], start_date[1], start_date[2], start_date[3]);
  }
  for (size_t at : d.Find("SP")) {
    ++element;
    const size_t end = d.LineEnd(at);
    r.SetSpeicherParams(control_file, element, text.substr(at + 2, end - at - 2), sub_intervals);
  }
}

// Water of every subbasin reaches an outlet, through no cycle, and tributaries are routed
// before the description that receives them.
void abflussmodellklasse::CheckNetwork() {
  auto code_of = [&](int z) { return std::to_string(static_cast<long>(zones[z].zonenwert)); };
  // Each zone is the tributary of at most one description: following the receiving zones
  // either ends at an outlet or comes back to where it started.
  for (int z = 1; z <= nzones; ++z) {
    // Zones without a description can be skipped without missing a cycle: in a cycle every zone
    // receives water from another, and receiving zones are those that head a description.
    if (target.tg_index[z] < 1) continue;
    int r = target.receiving_zone[z];
    // The limit of nzones steps is needed because the walk may run into a cycle that does not
    // contain z and would circle there forever. Such a cycle is found when the outer loop reaches
    // one of its own zones.
    for (int n = 0; r > 0 && r != z && n < nzones; ++n) r = target.receiving_zone[r];
    if (r != z) continue;
    std::string path = code_of(z);
    // Walks the cycle once more to name it. For 1 into 2, 2 into 3 and 3 into 1 the message reads
    // "1 into 2 into 3 into 1". The loop ends because z is known to be on the cycle.
    for (r = target.receiving_zone[z]; r != z; r = target.receiving_zone[r])
      path += " into " + code_of(r);
    Fatal("the routing descriptions form a cycle: subbasin " + path + " into " + code_of(z) +
              ", so their water reaches no outlet. Remove one of these subbasins from the "
              "tributaries (OL, SUMTRIB) of the description it flows into, so that the "
              "water of the last one leaves the network",
          routing_err::subbasin_code);
  }
  for (int z = 1; z <= nzones; ++z) {
    // A zone that neither heads a description nor flows into one is legal input, so this is a
    // warning and the construction goes on.
    if (target.tg_index[z] >= 1 || target.receiving_zone[z] != 0) continue;
    *diag << "WARNING: subbasin " << code_of(z)
          << " is in no routing description (neither TG nor a tributary); its runoff reaches "
             "no outlet and is not routed"
          << "[end-entry]";
  }
  for (size_t i = 1; i < routing_subbasins.size(); ++i) {
    const routingclass& r = *routing_subbasins[i];
    // The OL and SUMTRIB channels occupy the numbers 1 to ol_count + sumtrib_count, as
    // BuildDescription assigned them. Inflow channels follow behind and have no subbasin to check.
    for (int c = 1; c <= r.ol_count + r.sumtrib_count; ++c) {
      std::vector<int> codes{r.channel_codes[c]};
      codes.insert(codes.end(), r.members[c].begin(), r.members[c].end());
      for (int code : codes) {
        // Zero means that the tributary heads no description of its own and may enter anywhere.
        // For example, a tributary headed by description 3 is refused in description 2, because
        // its water would not yet be routed.
        const int t = target.tg_index[ValidZone(code)];
        if (t > static_cast<int>(i))
          Fatal("subbasin " + std::to_string(code) + ", a tributary of routing description " +
                    std::to_string(i) + " (TG " + std::to_string(r.tg_code) +
                    "), is routed only later, in routing description " + std::to_string(t) +
                    "; list it before the description it flows into",
                routing_err::subbasin_code);
      }
    }
  }
}

// -- lakes --

void abflussmodellklasse::ReadLakeModel(const std::string& section) {
  // Without a grid of lake codes the section is not read at all, and both lake settings keep the
  // values they had.
  if (FindGrid("lake_codes") == 0) {
    *diag << "INFO: no LAKE-grid was found in " << name << "\n"
          << "Lake modelling is switched off for " << name << ".\n"
          << "[end-entry]";
    return;
  }
  FindSection(section, 1);
  // Takes the first number of a line and drops the rest, so that text behind the number does no
  // harm and the next read starts on a fresh line.
  auto read = [&](const char* label) {
    int v = 0;
    if (std::fscanf(control_file, "%d", &v) != 1) ControlFileError(label, section);
    std::string rest;
    textio::ReadLine(control_file, rest);
    return v;
  };
  lake_flow_control = read("flow control parameter for ");
  for (int skip = 0; skip < 3; ++skip) {
    std::string rest;
    textio::ReadLine(control_file, rest);
  }
  lake_readgrids = read("readgrids for ");
}

// -- tracers --

void abflussmodellklasse::InitTracers(int& error, int count, const tracer_info_entry* table,
                                      statfile_entry* registry, int registry_count) {
  error = 0;
  if (flow_control == 0) return;
  try {
    ntracers = count > 0 ? count : 0;
    tracer_info = table;
    own_tracers.clear();
    // Records are numbered from 1 like the tracer table. Record 0 exists but gets no statistics,
    // which is why loops over this vector test the pointer first.
    own_tracers.resize(ntracers + 1);
    const std::string short_name = name.substr(0, 5);
    for (int t = 1; t <= ntracers; ++t) {
      const tracer_info_entry& e = table[t];
      routing_tracer_record& rec = own_tracers[t];
      rec.name = e.name;
      rec.radioactive = e.radioactive;
      rec.evaporating = e.evaporating;
      rec.half_time = e.half_time;
      if (e.radioactive == 1) {
        const double days = time_step / min_per_hour / hours_per_day;
        // Dividing by half_time * log2_e amounts to 2 to the power -days / half_time. With a time
        // step of 1440 minutes, days is 1, and a half-life of 1 day gives a factor of 0.5. A
        // half-life not above 0 gives factor 0, so nothing is left after a step.
        rec.decay_factor = e.half_time > 0 ? std::exp(-days / (e.half_time * log2_e)) : 0;
        // The factor for one sub-interval: applied sub_intervals times it gives the factor of the
        // full step. For 0.5 and 4 sub-intervals it is about 0.841.
        rec.decay_factor_sub =
            e.half_time > 0 ? std::exp(-days / sub_intervals / (log2_e * e.half_time)) : 0;
      }
      // Each tracer works on its own copy of the zone records, with the sums set to zero, so that
      // tracers do not add into each other or into the model's own zones. The statistic is given
      // this copy's address, so the table must stay in place while it is in use.
      rec.zone_table.assign(zones, zones + nzones + 1);
      for (zone_record& z : rec.zone_table) z.n = z.sx = 0;
      // The name is put together from shortened parts: tracer "nitrate", section "routing_1" and
      // extension "stat" give "nitrouti.sta" behind the path.
      rec.stat_file_name = e.path + e.name.substr(0, 3) + short_name + "." + e.statext.substr(0, 3);
      int stat_error = 0;
      rec.statistics = std::make_unique<zonalstatistic>(
          &stat_error, diag, registry, registry_count, nullptr, 1, 1, rec.zone_table.data(), nzones,
          e.statcode, tracer_stat_precision, rec.stat_file_name, output_dir, output_list_count,
          output_list);
      if (stat_error != 0) throw stat_error;
      rec.statistics->WriteHeader(
          "tracer concentration for tracer " + std::to_string(t) + " (" + e.name + ") ", name,
          registry, registry_count);
    }
  } catch (int code) {
    // The code is returned, not thrown on, and the constructor throws it again. Statistics of
    // tracers that were already set up stay in own_tracers until they are freed by Release.
    error = code;
  } catch (...) {
    error = routing_err::unexpected;
  }
}

// One tracer's failure does not keep the others from being freed; it is reported at the end. As
// the vector is emptied, a second call finds nothing to do, which FreeMemory relies on when it
// calls this and then Release.
void abflussmodellklasse::FreeTracers() {
  first_failure failure;
  for (routing_tracer_record& rec : own_tracers)
    if (rec.statistics) failure.Attempt([&] { rec.statistics->FreeMemory(); });
  own_tracers.clear();
  failure.Rethrow();
}

// -- observed discharge --

void abflussmodellklasse::ObservedFormatError(long line) {
  std::ostringstream text;
  text << "error reading the observed discharge file " << observed_path;
  // A line of 0 or below stands for an unknown place and is left out of the message.
  if (line > 0) text << " at line " << line;
  text << ": each row holds a date (year month day hour) and " << observed_column_count
       << " numbers, as its first row";
  Fatal(text.str(), routing_err::observed_format);
}

void abflussmodellklasse::NextObservedRow() {
  tablefile_class& reader = *observed_reader;
  const long before = observed_line;
  reader.Next();
  // A block that fails to read leaves the index of its bad row as the current row.
  if (reader.status == table_status::format_error)
    ObservedFormatError(before + reader.current_row + 1);
  // Keeps observed_line at the file line of the current row. Running past the end adds nothing, as
  // no line was read then.
  if (reader.status != table_status::past_end) ++observed_line;
}

void abflussmodellklasse::TakeObservedRow(int w) {
  tablefile_class& reader = *observed_reader;
  std::vector<float>& row = observed_window[w];
  if (reader.status == table_status::past_end) {
    // Not in the file: nothing to compare with.
    std::fill(row.begin(), row.end(), 0.0f);
    observed_window_line[w] = 0;
    return;
  }
  // The reader counts columns from 0 and the window from 1, in step with the column numbers of the
  // control file. Element 0 of a row is not filled.
  for (int j = 1; j <= observed_column_count; ++j) row[j] = reader.GetValue(j - 1);
  std::array<int, 4>& date = observed_window_date[w];
  reader.GetDate(&date[0], &date[1], &date[2], &date[3]);
  date[0] = FullYear(date[0]);
  observed_window_line[w] = observed_line;
}

void abflussmodellklasse::SetUpObserved() {
  observed_reader = std::make_unique<tablefile_class>();
  observed_path = ResolvedPath(input_dir, observed_file);
  int opened = 0;
  try {
    // Open returns the number of header lines, which becomes the starting point for counting file
    // lines below.
    opened = observed_reader->Open(observed_path, 0, observed_window_bytes);
  } catch (int) {
    Fatal("error reading the observed discharge file " + observed_path +
              ": its first data row is not a date (year month day hour) and numbers",
          routing_err::observed_format);
  }
  // A missing file is allowed and merely switches the comparison off. A file that exists but
  // cannot be understood ends the construction.
  if (observed_reader->status == table_status::no_file) {
    *diag << "INFO: error opening " << observed_path
          << "\nRouting will be done without comparison to observed discharge data!"
          << "[end-entry]";
    observed_reader.reset();
    return;
  }
  tablefile_class& reader = *observed_reader;
  observed_column_count = static_cast<int>(reader.column_count);
  if (reader.status == table_status::format_error && reader.row_count == 0 &&
      reader.current_row < 0)
    Fatal("error reading the observed discharge file " + observed_path + ": it holds no data row",
          routing_err::observed_format);
  observed_line = opened;  // the header lines
  if (reader.status == table_status::format_error)
    ObservedFormatError(observed_line + reader.current_row + 1);
  observed_open = true;

  // A descriptor may name a column that the file does not have. It is set to 0, which means no
  // comparison, and so cannot index beyond a window row.
  for (int& c : observed_column)
    if (c > observed_column_count) c = 0;
  observed_window.assign(window_rows, std::vector<float>(observed_column_count + 1, 0.0f));
  observed_window_line.assign(window_rows, 0);
  observed_window_date.assign(window_rows, std::array<int, 4>{});

  auto date_of_row = [&] {
    reader.GetDate(&observed_date[0], &observed_date[1], &observed_date[2], &observed_date[3]);
    observed_date[0] = FullYear(observed_date[0]);
  };
  observed_end_count = 0;
  for (int& part : observed_date) part = 0;
  // Places the reader before the first row, so that the first call of NextObservedRow delivers row
  // 0.
  reader.SetRow(-1);
  for (;;) {
    // The start row must match in year, month, day and hour. Without such a row the search runs to
    // the end of the file, and the window is then filled with zeros.
    if (observed_date[0] == start_date[0] && observed_date[1] == start_date[1] &&
        observed_date[2] == start_date[2] && observed_date[3] == start_date[3])
      break;
    NextObservedRow();
    date_of_row();
    if (reader.status == table_status::past_end) {
      ++observed_end_count;
      break;
    }
  }
  // Rows 11..20 take the start row and the rows after it, so that the shift of the first
  // step makes the start row the current one (row 10); the rows before are copies of it.
  for (int w = window_now + 1; w < window_rows; ++w) {
    TakeObservedRow(w);
    if (reader.status == table_status::past_end) ++observed_end_count;
    // Moves on after taking, so the row behind the one in window row 20 is already current when
    // the loop ends. TakeObservedRow does not advance the reader itself.
    NextObservedRow();
  }
  for (int w = 0; w <= window_now; ++w) {
    observed_window[w] = observed_window[window_now + 1];
    observed_window_date[w] = observed_window_date[window_now + 1];
    observed_window_line[w] = 0;
  }
}

// -- release --

void abflussmodellklasse::FlushBuffers() {
  if (!On()) return;
  if (qstat) qstat->Flush();
  for (routing_tracer_record& rec : own_tracers)
    if (rec.statistics) rec.statistics->Flush();
  for (size_t i = 1; i < routing_subbasins.size(); ++i) routing_subbasins[i]->FlushBuffers();
}

// Steps run from the outputs that still need live objects to the general release, and a failure in
// one does not stop the next. The first failure is thrown again at the very end, after the base
// class has been freed.
void abflussmodellklasse::FreeMemory() {
  // A storage file that cannot be written keeps nothing else from being written.
  first_failure failure;
  if (flow_control != 0 && !freed) {
    // The routing section starts the storage content file; the soil model appends.
    if (built && initialized == 1) failure.Attempt([this] { WriteStorageSection(); });
    failure.Attempt([this] { FreeTracers(); });
    // The fit table needs an open observed file and a finished initialization. It has to be
    // written here because Release destroys qstat.
    if (initialized == 1 && observed_open && qstat) {
      std::vector<const double*> lin, log;
      // WriteFitTable takes a plain array of row pointers, so the addresses of the rows are
      // gathered first. They are valid only while fit_lin and fit_log are not resized.
      for (auto& row : fit_lin) lin.push_back(row.data());
      for (auto& row : fit_log) log.push_back(row.data());
      failure.Attempt([&] { qstat->WriteFitTable(lin.data(), log.data()); });
    }
    failure.Attempt([this] { Release(); });
  }
  teilmodellklasse::FreeMemory();
  failure.Rethrow();
}

void abflussmodellklasse::Release() {
  // Released once: a file that cannot be written keeps the other files' rows from none of
  // them.
  first_failure failure;
  // Set before anything can fail, so that when this throws, the destructor or a later FreeMemory
  // does not go through the files again.
  freed = true;
  built = false;
  failure.Attempt([this] { FreeTracers(); });
  observed_reader.reset();
  // FreeMemory comes before the reset and has its failure caught, so the object is destroyed even
  // when its file could not be written.
  if (qstat) failure.Attempt([this] { qstat->FreeMemory(); });
  qstat.reset();
  for (size_t i = 1; i < routing_subbasins.size(); ++i)
    failure.Attempt([&] { routing_subbasins[i]->FreeMemory(); });
  routing_subbasins.clear();
  zone_flow.clear();
  zone_flow_sub.clear();
  lag_buffer.clear();
  // The limits go after the routing subbasins have been destroyed, because those hold bare
  // pointers to them from SetMaxIrrig.
  maxirrig.reset();
  from_reservoirs.reset();
  observed_window.clear();
  // Still open only when construction broke off early; a complete construction has closed the file
  // and cleared the pointer.
  if (control_file) {
    std::fclose(control_file);
    control_file = nullptr;
  }
  failure.Rethrow();
}
