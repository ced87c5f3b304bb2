/*
 * Reads the land use table of a control file, where an entry is either a keyed block in braces or
 * one line of values in fixed order. ReadLanduseTable looks at the first line of an entry and
 * sends it to ReadBlockForm or ReadOneLineForm; both fill the same fields, so later code can treat
 * the entries alike. Per-fixpoint lists hold their values at 1..fixpoint_count, and slot 0 repeats
 * the last fixpoint as the one before the first. In a block, JulDays sets that count and has to be
 * read before the other lists. Failures inside a block travel as entry_failure until ReadBlockForm
 * reports them and throws landuse_err::entry. InterpolateFixpoints gives the value between two
 * fixpoints.
 */
#include "control/landuse.h"

#include <cstdlib>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>

#include "control/tables.h"
#include "framework/diagstream.h"

// -- constants --

namespace {

// Block method names in the order they are tested; a first line with more than one
// takes the first.
constexpr std::string_view block_methods[] = {"VariableDayCount", "DynamicPhenology_1",
                                              "DynamicPhenology_2", "DynamicPhenology_3",
                                              "DynamicPhenology_4"};

// Required keys of the dynamic-phenology methods, in reading order.
constexpr std::string_view dp1_keys[] = {"DP1_t1_dorm", "DP1_T_Bf", "JDReset_TStart",
                                         "maxStartJDforDP1"};

// Length of a leap year. It shifts the last day of a list one year back for slot 0, and it is the
// last day that DynamicPhenology_3 demands.
constexpr int days_per_year_max = 366;

// -- value texts --

// Thrown inside an entry; the entry reader turns it into the entry's message.
struct entry_failure {
  std::string why;  // what is wrong, when the messages before do not say it
};

// Every key a block entry may hold, whatever its method.
const std::vector<std::string_view> landuse_keys = {"method",
                                                    "RootDist",
                                                    "TReduWet",
                                                    "LimitReduWet",
                                                    "HReduDry",
                                                    "StartVegetationPeriodForBalance",
                                                    "StopVegetationPeriodForBalance",
                                                    "JDVegetationResetForBalance",
                                                    "JDVegetationWriteForBalance",
                                                    "IntercepCap",
                                                    "StressFactorDynPhen",
                                                    "JulDays",
                                                    "F*",
                                                    "DP1_t1_dorm",
                                                    "DP1_T_Bf",
                                                    "JDReset_TStart",
                                                    "maxStartJDforDP1",
                                                    "DP2_t0_dorm",
                                                    "DP2_t1_dorm",
                                                    "DP2_T_Bf",
                                                    "DP2_T_Bc",
                                                    "DP2_Par_a",
                                                    "DP2_Par_b",
                                                    "DP2_Offset_1",
                                                    "DP2_Offset_2",
                                                    "DP4_t0_dorm",
                                                    "DP4_t1_dorm",
                                                    "DP4_T0",
                                                    "DP4_T1",
                                                    "DP4_Par_a",
                                                    "DP4_Par_b",
                                                    "DP4_T_xylstop",
                                                    "DP4_t_xs1",
                                                    "DP4_SPSLF",
                                                    "ForcingThreshold",
                                                    "Albedo",
                                                    "rsc",
                                                    "LAI",
                                                    "Z0",
                                                    "VCF",
                                                    "RootDepth",
                                                    "AltDep",
                                                    "rs_interception",
                                                    "rs_evaporation",
                                                    "SoilTillage",
                                                    "SR_cultivation",
                                                    "SR_CropDistX",
                                                    "SR_CropDistY",
                                                    "SR_K_ST",
                                                    "SR_C_WR",
                                                    "SR_rough_coeff1",
                                                    "SR_rough_coeff2",
                                                    "SR_StemDiameter",
                                                    "SR_ResidCovrg"};

// Value text of a key the entry cannot do without.
std::string RequiredText(const std::string& text, std::string_view key) {
  auto value = KeyValueText(text, key);
  if (!value) throw entry_failure{RequiredKeyFault(text, key, landuse_keys)};
  return *value;
}

// Value text of an optional key; a key that stands without "=" before its ";" fails.
std::optional<std::string> OptionalText(const std::string& text, std::string_view key) {
  // Asking for the key first separates the two cases: an absent key lets the caller use its
  // default, while a key that is present but has no value text is an error.
  if (!HasKey(text, key)) return std::nullopt;
  auto value = KeyValueText(text, key);
  if (!value) throw entry_failure{RequiredKeyFault(text, key, landuse_keys)};
  return value;
}

// The longest leading number after white space, 0 when there is none.
float PrefixNumber(const std::string& value) {
  // Text after the number is ignored, so "12abc" gives 12. Unlike StreamValue, this replaces the
  // old value even when nothing can be read.
  return static_cast<float>(std::strtod(value.c_str(), nullptr));
}
int PrefixInteger(const std::string& value) {
  // Stops at the first character that is no digit, so "12.7" gives 12.
  return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

// One value read by a stream; an unreadable value leaves target unchanged.
template <class T>
void StreamValue(const std::string& value, T& target) {
  std::istringstream in(value);
  // A failed extraction may store 0 in its variable, so the value goes through v and reaches
  // target after success.
  T v{};
  if (in >> v) target = v;
}

// count numbers of key into [1..count] and [0] := [count]; fewer readable numbers fail.
void ReadFixpointValues(const std::string& value, std::string_view key, std::vector<float>& target,
                        int count) {
  std::vector<double> numbers;
  if (const int read = ReadNumbers(value, count, numbers); read != count) {
    throw entry_failure{"the value of \"" + std::string(key) + "\" holds " + std::to_string(read) +
                        " readable numbers where " + std::to_string(count) + " are needed" +
                        (count == 3 ? "" : " (one per day of \"JulDays\")")};
  }
  // The list gets one slot more than the numbers read. The values 0.1 0.3 0.2 are stored as 0.2,
  // 0.1, 0.3, 0.2.
  target.assign(static_cast<std::size_t>(count) + 1, 0.0f);
  for (int i = 1; i <= count; ++i) target[i] = static_cast<float>(numbers[i - 1]);
  target[0] = target[count];
}

// Integer list of unknown length into [1..k] with [0] := [k] - 366; an empty list or an
// item the stream cannot read fails.
std::vector<int> ReadDayList(const std::string& value, std::string_view key) {
  // The items are counted first and then the same number of integers is demanded, so a list that
  // breaks off at a bad item is refused instead of being shortened.
  const int count = CountListItems(value);
  std::vector<int> items;
  if (count < 1 || ReadIntegers(value, count, items) != count) {
    throw entry_failure{"the value of \"" + std::string(key) +
                        "\" is no list of whole day numbers separated by blanks"};
  }
  std::vector<int> days(static_cast<std::size_t>(count) + 1);
  for (int i = 1; i <= count; ++i) days[i] = items[i - 1];
  // Slot 0 is the last day as it lies one year earlier, which keeps the days in order across the
  // turn of the year. With a last day of 349 it holds -17.
  days[0] = days[count] - days_per_year_max;
  return days;
}

}  // namespace

// -- block form --

void landuse_table_entry::ApplyBlockDefaults(std::size_t fixpoint_slots,
                                             std::size_t resistance_slots) {
  using namespace landuse_default;
  // The two sizes differ because the one-line form stores resistances by month and the other lists
  // by fixpoint. Every field set here is overwritten, so this has to run before optional values
  // are read.
  rs_interception.assign(resistance_slots, rs_interception_s_per_m);
  rs_evaporation.assign(resistance_slots, rs_evaporation_s_per_m);
  SR_StemDiameter.assign(fixpoint_slots, stem_diameter);
  SR_ResidCovrg.assign(fixpoint_slots, residue_coverage);
  // The list has its slot 0 and no tillage day behind it, which is why the count is 0.
  SoilTillage.assign(1, no_tillage_day);
  SoilTillage_count = 0;
  SR_cultivation = cultivation;
  SR_CropDistX = crop_dist;
  SR_CropDistY = crop_dist;
  SR_K_ST = k_st;
  SR_C_WR = c_wr;
  SR_rough_coeff1 = rough_coeff;
  SR_rough_coeff2 = rough_coeff;
}

// Sets method, code and name, lets ReadBlockKeys do the reading, and turns its failures into one
// fatal message for the entry. An entry without "{" takes the same way out.
void landuse_table_entry::ReadBlockForm(diagstream& diag, const std::string& entry_text,
                                        const std::string& method_name) {
  method = 0;
  // The code is computed from the array position, so block_methods has to keep the order of the
  // constants: DynamicPhenology_2 at index 2 becomes variable_day_count + 2.
  for (int m = 0; m < 5; ++m)
    if (method_name == block_methods[m]) method = landuse_method::variable_day_count + m;
  if (method == 0) {
    diag << "FATAL: landuse table method unknown " << entry_text.c_str() << "[end-entry]";
    throw landuse_err::entry;
  }
  forcing_active = false;
  tstart_offset = -1;
  // The head is read before the keys because the messages in ReadBlockKeys print the code.
  ReadEntryHead(entry_text, code, name);

  const std::size_t brace = entry_text.find('{');
  // Keys are looked up from the brace on, so a land use name that happens to contain a key word
  // cannot be taken for the key.
  const std::string text = brace == std::string::npos ? std::string() : entry_text.substr(brace);
  bool read = false;
  std::string why = brace == std::string::npos ? "the entry has no \"{\"" : "";
  // Running out of memory while reading ends in the same fatal message as a bad value, with the
  // reason left empty.
  try {
    if (brace != std::string::npos) {
      ReadBlockKeys(diag, text);
      read = true;
    }
  } catch (const entry_failure& failure) {
    // Stays empty when the fault has already been logged where it was found.
    why = failure.why;
  } catch (const std::bad_alloc&) {
  }
  // Unknown keys are looked for after a successful read and give a warning; the entry remains
  // valid.
  if (read) {
    // A misspelt optional key would leave its default in force without a word.
    if (const std::string unknown = UnknownKeys(text, landuse_keys); !unknown.empty())
      diag << "WARNING: landuse table code " << code << " (" << name << "): " << unknown
           << " is no key of the land use table and is not read"
           << "[end-entry]";
    return;
  }
  diag << "FATAL: landuse table code " << code << ": some values couldn't be read\n"
       << WithReason(text, why).c_str() << "[end-entry]";
  throw landuse_err::entry;
}

// Expects method and code to be set. The order matters: plain scalars, then JulDays for the
// fixpoint count, then the keys of the phenology method, then the defaults, and last the lists and
// optional values that replace them.
void landuse_table_entry::ReadBlockKeys(diagstream& diag, const std::string& text) {
  using namespace landuse_method;
  RootDist = PrefixNumber(RequiredText(text, "RootDist"));
  TReduWet = PrefixNumber(RequiredText(text, "TReduWet"));
  const auto limit = OptionalText(text, "LimitReduWet");
  LimitReduWet = limit ? PrefixNumber(*limit) : 0.0f;
  HReduDry = PrefixNumber(RequiredText(text, "HReduDry"));

  const auto prefix_int = [&](std::string_view key, int absent) {
    const auto value = OptionalText(text, key);
    return value ? PrefixInteger(*value) : absent;
  };
  StartVegetationPeriodForBalance = prefix_int("StartVegetationPeriodForBalance", 0);
  StopVegetationPeriodForBalance = prefix_int("StopVegetationPeriodForBalance", 0);
  // The -1 for an absent key is not above 0, so the table-wide search at the end of
  // ReadLanduseTable passes over this land use.
  JDVegetationResetForBalance = prefix_int("JDVegetationResetForBalance", -1);
  JDVegetationWriteForBalance = prefix_int("JDVegetationWriteForBalance", -1);
  const auto cap = OptionalText(text, "IntercepCap");
  // An absent key gives -1, which can be told apart from a capacity given as 0.
  IntercepCap = cap ? PrefixNumber(*cap) : -1.0f;
  const auto stress = OptionalText(text, "StressFactorDynPhen");
  StressFactorDynPhen = stress ? PrefixNumber(*stress) : 0.0f;

  // The lists below need exactly as many numbers as there are days here, so the count has to be
  // known first.
  ReadJulDays(diag, text);
  const int nf = fixpoint_count;

  // A required phenology key names itself before the entry fails.
  const auto required = [&](std::string_view key, auto& target) {
    // A missing key is logged here and fails with an empty reason. A key that is present without a
    // value text goes on to RequiredText, which supplies the reason itself.
    if (!HasKey(text, key)) {
      diag << "FATAL: parameter \"" << std::string(key) << "\" not found for land use " << code
           << "[end-entry]";
      throw entry_failure{};
    }
    StreamValue(RequiredText(text, key), target);
  };
  // Shared by the four dynamic methods; DynamicPhenology_3 calls it without reading "F*".
  const auto read_dp1 = [&] {
    required(dp1_keys[0], DP1_t1_dorm);
    required(dp1_keys[1], DP1_T_Bf);
    required(dp1_keys[2], JDReset_TStart);
    required(dp1_keys[3], maxStartJDforDP1);
  };
  if (method == dynamic_phenology_1 || method == dynamic_phenology_2 ||
      method == dynamic_phenology_4) {
    tstart_fixpoint = -1;
    required("F*", FStar);
    read_dp1();
    // Finds the first negative day among fixpoints 1 to nf - 1; the last fixpoint is not
    // considered. For the days 1 -1 150 366 the result is 2, and without a negative day it stays
    // -1.
    for (int i = 1; i < nf && tstart_fixpoint < 0; ++i)
      if (JulDays[i] < 0) tstart_fixpoint = i;
  }
  if (method == dynamic_phenology_2) {
    required("DP2_t0_dorm", DP2_t0_dorm);
    required("DP2_t1_dorm", DP2_t1_dorm);
    required("DP2_T_Bf", DP2_T_Bf);
    required("DP2_T_Bc", DP2_T_Bc);
    required("DP2_Par_a", DP2_Par_a);
    required("DP2_Par_b", DP2_Par_b);
    const auto offset = [&](std::string_view key, float& target, double fallback) {
      // A given offset is read quietly, while a default is logged, so that the log shows which
      // value is in force.
      if (const auto value = OptionalText(text, key)) {
        StreamValue(*value, target);
        return;
      }
      target = static_cast<float>(fallback);
      diag << "INFO: parameter \"" << std::string(key) << "\" not found for land use " << code
           << "; Using default of " << fallback << "[end-entry]";
    };
    offset("DP2_Offset_1", DP2_Offset_1, landuse_default::dp2_offset_1_degC);
    offset("DP2_Offset_2", DP2_Offset_2, landuse_default::dp2_offset_2_degC);
  } else if (method == dynamic_phenology_3) {
    read_dp1();
  } else if (method == dynamic_phenology_4) {
    required("DP4_t0_dorm", DP4_t0_dorm);
    required("DP4_t1_dorm", DP4_t1_dorm);
    required("DP4_T0", DP4_T0);
    required("DP4_T1", DP4_T1);
    required("DP4_Par_a", DP4_Par_a);
    required("DP4_Par_b", DP4_Par_b);
    required("DP4_T_xylstop", DP4_T_xylstop);
    required("DP4_t_xs1", DP4_t_xs1);
    required("DP4_SPSLF", DP4_SPSLF);
    // The upper limit depends on the length of JulDays: with 5 days, the values 1 to 5 pass.
    if (DP4_SPSLF < 1 || DP4_SPSLF > nf) {
      diag << "FATAL: Error in Landuse Table (Code: " << code << "): DP4_SPSLF " << DP4_SPSLF
           << " is no fixpoint (1 to " << nf << ")[end-entry]";
      throw entry_failure{};
    }
  }
  // The phenology's drought term runs from HReduDry up to 150.
  if (method >= dynamic_phenology_1 && HReduDry >= 150.0f) {
    diag << "FATAL: Error in Landuse Table (Code: " << code << "): HReduDry " << HReduDry
         << " must be below 150 for a dynamic phenology[end-entry]";
    throw entry_failure{};
  }

  const auto slots = static_cast<std::size_t>(nf) + 1;
  // Resistances in a block are given per fixpoint, so both sizes are the same here. Calling this
  // after the optional lists below would wipe what they read.
  ApplyBlockDefaults(slots, slots);
  // Required for this method and not looked at for the others.
  if (method == dynamic_phenology_3)
    ReadFixpointValues(RequiredText(text, "ForcingThreshold"), "ForcingThreshold", ForcingThreshold,
                       nf);
  ReadFixpointValues(RequiredText(text, "Albedo"), "Albedo", Albedo, nf);
  ReadFixpointValues(RequiredText(text, "rsc"), "rsc", rsc, nf);
  ReadFixpointValues(RequiredText(text, "LAI"), "LAI", LAI, nf);
  ReadFixpointValues(RequiredText(text, "Z0"), "Z0", Z0, nf);
  ReadFixpointValues(RequiredText(text, "VCF"), "VCF", VCF, nf);
  ReadFixpointValues(RequiredText(text, "RootDepth"), "RootDepth", RootDepth, nf);
  ReadFixpointValues(RequiredText(text, "AltDep"), "AltDep", AltDep, nf);
  // A given list replaces the default as a whole and needs a number for each fixpoint, like the
  // required lists.
  if (const auto v = OptionalText(text, "rs_interception"))
    ReadFixpointValues(*v, "rs_interception", rs_interception, nf);
  if (const auto v = OptionalText(text, "rs_evaporation"))
    ReadFixpointValues(*v, "rs_evaporation", rs_evaporation, nf);
  ReadSoilTillage(text);

  if (const auto v = OptionalText(text, "SR_cultivation")) {
    // "nonconserving" contains "conserving": the longer word is tested first.
    if (v->find("other") != std::string::npos) {
      SR_cultivation = landuse_cultivation::other;
    } else if (v->find("nonconserving") != std::string::npos) {
      SR_cultivation = landuse_cultivation::nonconserving;
    } else if (v->find("conserving") != std::string::npos) {
      SR_cultivation = landuse_cultivation::conserving;
    } else {
      diag << "FATAL: no valid value for parameter \"SR_cultivation\" for land use " << code
           << "[end-entry]";
      throw entry_failure{};
    }
  }
  // A given scalar is read into its constructor value, so an unreadable one gives 0.
  const auto number = [&](std::string_view key, float& target) {
    // An absent key keeps the value that ApplyBlockDefaults has set.
    if (const auto v = OptionalText(text, key)) {
      target = 0.0f;
      StreamValue(*v, target);
    }
  };
  number("SR_CropDistX", SR_CropDistX);
  number("SR_CropDistY", SR_CropDistY);
  number("SR_K_ST", SR_K_ST);
  number("SR_C_WR", SR_C_WR);
  // These lists have three numbers whatever the fixpoint count is. They pass through a vector
  // because the target is a fixed array of four: 1 2 3 is stored as 3, 1, 2, 3.
  const auto rough = [&](std::string_view key, std::array<float, 4>& target) {
    if (const auto v = OptionalText(text, key)) {
      std::vector<float> values;
      ReadFixpointValues(*v, key, values, 3);
      for (int i = 0; i < 4; ++i) target[i] = values[i];
    }
  };
  rough("SR_rough_coeff1", SR_rough_coeff1);
  rough("SR_rough_coeff2", SR_rough_coeff2);
  if (const auto v = OptionalText(text, "SR_StemDiameter"))
    ReadFixpointValues(*v, "SR_StemDiameter", SR_StemDiameter, nf);
  if (const auto v = OptionalText(text, "SR_ResidCovrg"))
    ReadFixpointValues(*v, "SR_ResidCovrg", SR_ResidCovrg, nf);
}

void landuse_table_entry::ReadJulDays(diagstream& diag, const std::string& text) {
  JulDays = ReadDayList(RequiredText(text, "JulDays"), "JulDays");
  // The working copy starts out equal to the days read, slot 0 included.
  JulDays_work = JulDays;
  // Slot 0 is not a fixpoint of its own and is not counted.
  fixpoint_count = static_cast<int>(JulDays.size()) - 1;
  if (method != landuse_method::dynamic_phenology_3) return;
  // Forcing thresholds need a full year of fixpoints.
  if (JulDays[1] != 1) {
    diag << "FATAL: Error in Landuse Table (Code: " << code
         << "): for Method DynamicPhenology_3 the first sample day (JulDay) must be 1 and not "
         << JulDays[1] << "[end-entry]";
    throw entry_failure{};
  }
  if (JulDays[fixpoint_count] != days_per_year_max) {
    diag << "FATAL: Error in Landuse Table (Code: " << code
         << "): for Method DynamicPhenology_3 the last sample day (JulDay) must be 366 and not "
         << JulDays[fixpoint_count] << "[end-entry]";
    throw entry_failure{};
  }
}

void landuse_table_entry::ReadSoilTillage(const std::string& text) {
  const auto value = OptionalText(text, "SoilTillage");
  if (!value) return;  // the default list stays
  // Uses the layout of JulDays, with the days from index 1 on. The count set next is what
  // separates a given list from the default one.
  SoilTillage = ReadDayList(*value, "SoilTillage");
  SoilTillage_count = static_cast<int>(SoilTillage.size()) - 1;
}

// -- one-line form --

void landuse_table_entry::ReadOneLineForm(diagstream& diag, const std::string& line,
                                          int table_format) {
  // This form has four fixpoints and no keys: the position of a value on the line alone decides
  // which field it goes to.
  constexpr int nf = 4;
  // Twelve months at 1..12 plus slots 0 and 13 for the neighbours across the turn of the year.
  constexpr std::size_t slots = nf + 1, months = 14;
  method = landuse_method::one_line;
  fixpoint_count = nf;
  // Comes first because rs_evaporation, AltDep and others are replaced further down;
  // rs_interception keeps its default for all 14 slots.
  ApplyBlockDefaults(slots, months);

  std::istringstream in(line);
  // Code, name and albedo make 3, with 12 resistances, 4 days and 4 times 4 fixpoint values 35;
  // format 2 adds RootDist and HReduDry.
  const int values = table_format == 2 ? 37 : 35;
  int position = 0;
  std::string what;
  // Captures by reference, so position and what name the value that was being read when the
  // failure came.
  const auto fail = [&] {
    diag << "FATAL: landuse table code " << code << ": some values couldn't be read\n"
         << WithReason(line, "value " + std::to_string(position) + " (" + what +
                                 ") is missing or no number; the one-line form holds " +
                                 std::to_string(values) +
                                 " values: code, name, albedo, 12 monthly canopy resistances, "
                                 "4 Julian days, 4 each of LAI, Z0, VCF and root depth" +
                                 (table_format == 2 ? ", RootDist and HReduDry" : ""))
                .c_str()
         << "[end-entry]";
    throw landuse_err::entry;
  };
  // The values in their order: the first that cannot be read is named.
  const auto next = [&](auto& target, const std::string& name_of_value) {
    // Raised before the read, so counting starts at 1: an unreadable resistance of month 3 is
    // reported as value 6, after code, name, albedo and two months.
    ++position;
    what = name_of_value;
    if (!(in >> target)) fail();
  };
  // Read into a local first, so that a failed read does not replace the entry's code with 0 before
  // the message prints it.
  int c = 0;
  std::string word;
  float albedo = 0;
  next(c, "code");
  code = c;
  next(word, "name");
  name = word;
  next(albedo, "albedo");
  // The single albedo of the line holds for every fixpoint, so slot 0 needs no separate step.
  Albedo.assign(slots, albedo);

  rsc.assign(months, 0.0f);
  for (int m = 1; m <= 12; ++m) next(rsc[m], "canopy resistance of month " + std::to_string(m));
  JulDays.assign(slots, 0);
  for (int i = 1; i <= nf; ++i) next(JulDays[i], "Julian day " + std::to_string(i));
  const char* fixpoint_names[] = {"LAI", "Z0", "VCF", "root depth"};
  int k = 0;
  // The lists follow the order of the values on the line. fixpoint_names has to keep the same
  // order, since k picks the name for the message.
  for (auto* v : {&LAI, &Z0, &VCF, &RootDepth}) {
    v->assign(slots, 0.0f);
    for (int i = 1; i <= nf; ++i)
      next((*v)[i], std::string(fixpoint_names[k]) + " " + std::to_string(i));
    ++k;
  }
  // In other formats the line ends with the root depths, and both fields keep the values they had.
  if (table_format == 2) {
    next(RootDist, "RootDist");
    next(HReduDry, "HReduDry");
  }

  // December stands before January and January after December, so a month's neighbours can be
  // reached at m - 1 and m + 1 without a special case.
  rsc[0] = rsc[12];
  rsc[13] = rsc[1];
  // Evaporation takes over the canopy resistances of the months. The copy comes after slots 0 and
  // 13 are set, so it has them too.
  rs_evaporation = rsc;
  JulDays[0] = JulDays[nf] - days_per_year_max;
  JulDays_work = JulDays;
  // Has to wait until the lists are filled, since slot 0 takes the value of the fourth fixpoint.
  // Albedo is left out because all its slots are equal.
  for (auto* values : {&LAI, &Z0, &VCF, &RootDepth}) (*values)[0] = (*values)[nf];
  AltDep.assign(landuse_default::one_line_altdep.begin(), landuse_default::one_line_altdep.end());
  TReduWet = landuse_default::one_line_treduwet;
  LimitReduWet = 0.0f;
}

// -- interpolation --

float InterpolateFixpoints(double x0, double y0, double x1, double y1, double x) noexcept {
  // Each value is weighted by the distance of x from the other point. Between 2 at day 100 and 4
  // at day 200, day 125 gives 4 * 0.25 + 2 * 0.75 = 2.5. An x outside the two points is
  // extrapolated, not limited.
  const double d = x1 - x0;
  // Two fixpoints on the same day would divide by zero; the first value is taken.
  if (d == 0.0) return static_cast<float>(y0);
  return static_cast<float>(y1 * (x - x0) / d + y0 * (x1 - x) / d);
}

// -- table --

namespace {

// The block method a first line names, or empty for a line of the one-line form.
std::string BlockMethodName(const std::string& line) {
  // Both marks have to stand on the first line of an entry, since the lines after it have not been
  // read at this point.
  if (line.find("method") == std::string::npos || line.find('{') == std::string::npos) return {};
  for (const auto m : block_methods)
    if (line.find(m) != std::string::npos) return std::string(m);
  return {};
}

}  // namespace

// Replaces table as soon as the row count is known and then fills entries 1 to n in file order.
// When an entry fails, the caller's pointer already holds the new table with the entries read so
// far.
void ReadLanduseTable(std::FILE* file, diagstream& diag, const std::string& object_name,
                      int table_format, std::unique_ptr<landuse_table_entry[]>& table) {
  const int n = ReadRowCount(file, diag, "[landuse_table]", object_name, landuse_err::entry);
  // A count of 0 is accepted: both loops are skipped and entry 0 still gets its default days.
  if (n < 0) {
    diag << "FATAL: the land use table needs a row count of 0 or more (row count " << n << ")\n"
         << "[end-entry]";
    throw landuse_err::entry;
  }
  table = NewCodedTable<landuse_table_entry>(n);

  std::string text;
  for (int i = 1; i <= n; ++i) {
    landuse_table_entry& entry = table[i];
    if (!ReadLine(file, text)) {
      diag << "FATAL: landuse table: the control file ends before land use " << i << " of " << n
           << "\n"
           << "[end-entry]";
      throw landuse_err::entry;
    }
    const std::string method_name = BlockMethodName(text);
    if (method_name.empty()) {
      entry.ReadOneLineForm(diag, text, table_format);
      continue;
    }
    // From here on text holds the whole entry up to its closing brace, not just the first line.
    if (!CollectBlock(file, text)) {
      // The head is read here so that the message can name the code; the entry itself is not
      // filled.
      int code = entry.code;
      std::string name;
      ReadEntryHead(text, code, name);
      diag << "FATAL: landuse table code " << code
           << ": the control file ends before the \"}\" of the entry\n"
           << text << "[end-entry]";
      throw landuse_err::entry;
    }
    entry.ReadBlockForm(diag, text, method_name);
  }

  // The table-wide vegetation-period days: the first ones that a land use gives.
  int reset = 0, write = 0;
  // The first value above 0 in table order wins, separately for the two days. Reset days of -1, 90
  // and 120 give 90.
  for (int i = 1; i <= n; ++i) {
    if (reset <= 0 && table[i].JDVegetationResetForBalance > 0)
      reset = table[i].JDVegetationResetForBalance;
    if (write <= 0 && table[i].JDVegetationWriteForBalance > 0)
      write = table[i].JDVegetationWriteForBalance;
  }
  // Entry 0 is no land use and carries the table-wide days. Without a day from any land use they
  // are 1 and 365.
  table[0].JDVegetationResetForBalance = reset > 0 ? reset : 1;
  table[0].JDVegetationWriteForBalance = write > 0 ? write : 365;
}
