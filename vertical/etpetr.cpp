// Evapotranspiration model: its section, the inputs it binds, the grids and statistics it
// owns, the lake section, the links to the other sub-models and the release.
#include "vertical/etpetr.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "control/multilayer.h"
#include "framework/grid_ids.h"
#include "framework/layer_names.h"
#include "framework/output_files.h"
#include "framework/physconst.h"
#include "framework/physfunc.h"
#include "framework/textio.h"

// -- constants --
namespace {
// A step of exactly 1440 minutes passes the check in ReadSection, while 720 minutes is refused for
// methods above 1.
constexpr int daily_step_min = 1440;  // HAMON, WENDLING and HAUDE are daily formulas
constexpr int monthly_values = 12;
constexpr int layer_stat_precision = 5;      // decimals of the evaporation rows
constexpr int radiation_stat_precision = 2;  // decimals of the radiation rows
constexpr float ssd_start = 0.5f;            // sunshine assumed before the first daylight [1/1]
constexpr float min_diffuse_share = 0.05f, max_diffuse_share = 0.5f;
constexpr float coefficient_sum_tolerance = 0.01f;
constexpr char submodel_label[] = "evapotranspiration";
constexpr char corrected_radiation_file[] = "correctedradiation";
constexpr char ssd_temp_file[] = "SSDTemp";
// The text has 29 characters, and ReadSunshine reads it back with "%29s" as one word. A longer
// heading needs a wider format there, and a heading with a space would no longer match.
constexpr char sunshine_head[] = "[evapotranspiration_sunshine]";
constexpr int sunshine_mismatch = 71;  // a state file that does not fit the run
constexpr char separator[] =
    "\n\n-----------------------------------------------------------------------\n";
constexpr char method_header[] =
    "FATAL: \n---------------------- error in evapotranspiration model ------------------- \n";

// The result becomes part of the ETP statistic headers, hence the trailing underscore. Any method
// number other than 1, 2 or 3 gets the HAUDE tag.
const char* MethodTag(int method) {
  switch (method) {
    case 1:
      return "(Penman/Monteith)_";
    case 2:
      return "(HAMON)_";
    case 3:
      return "(WENDLING)_";
    default:
      return "(HAUDE)_";
  }
}
}  // namespace

// -- kernels --

bool SunshineThreshold(const float cs[4], float& threshold) noexcept {
  // Both ends of the interval count as inside, so a threshold of exactly 0 or 1 is accepted.
  auto in_unit = [](float x) { return x >= 0 && x <= 1; };
  float p = 0, d = 0;
  // The polynomial is cs[0] + cs[1]x + cs[2]x² + cs[3]x³, and its highest non-zero coefficient
  // picks the case. The cubic and quadratic cases are brought to x² + px + q = 0 and share the
  // solution below, with d = p²/4 - q.
  if (cs[3] != 0) {  // extremum of the cubic
    // Setting the derivative cs[1] + 2cs[2]x + 3cs[3]x² to zero and dividing by 3cs[3] gives p and
    // q. For 0.072, -0.808, 1.749, -0.239 this yields p = -4.879 and d = 4.823, so the extrema lie
    // at about 4.636 and 0.243, and 0.243 becomes the threshold.
    p = 2 * cs[2] / (3 * cs[3]);
    d = p * p / 4 - cs[1] / (3 * cs[3]);
  } else if (cs[2] != 0) {  // root of the quadratic
    // Here the zero of the polynomial itself is sought, not its extremum, so cs[0] matters. In the
    // cubic case cs[0] has no influence on the result.
    p = cs[1] / cs[2];
    d = p * p / 4 - cs[0] / cs[2];
  } else if (cs[1] != 0) {
    threshold = -cs[0] / cs[1];
    return in_unit(threshold);
  } else {
    // A constant has no threshold. This is the one exit that leaves the output argument unwritten;
    // the other failing exits may leave a value outside 0..1 in it, so callers must go by the
    // return value.
    return false;
  }
  if (d > 0) {
    const float upper = -p / 2 + std::sqrt(d), lower = -p / 2 - std::sqrt(d);
    // When both solutions lie in 0..1 the larger one wins. The smaller one is used only if the
    // larger falls outside, and then it still has to pass the same test.
    threshold = in_unit(upper) ? upper : lower;
    return in_unit(threshold);
  }
  if (d == 0) {
    threshold = -p / 2;
    return in_unit(threshold);
  }
  // A negative d means no real solution: the cubic has no extremum or the quadratic no root.
  return false;
}

// Solves x² + px + q = 0 and returns the number of distinct real roots, with x1 <= x2. For p = -3
// and q = 2, d is 0.25 and the roots are 1 and 2. With a return of 0 both outputs are 0, which are
// placeholders and not roots.
int verdunstungsmodellklasse::SolveQuadratic(float& x1, float& x2, float p, float q) {
  const float d = p * p / 4 - q;
  if (d > 0) {
    x1 = -p / 2 - std::sqrt(d);
    x2 = -p / 2 + std::sqrt(d);
    return 2;
  }
  if (d == 0) {
    x1 = x2 = -p / 2;
    return 1;
  }
  x1 = x2 = 0;
  return 0;
}

float verdunstungsmodellklasse::SaturationVapourPressure(float t_degC) {
  return static_cast<float>(physfunc::SaturationVapourPressureWater(t_degC));
}

// -- section --

verdunstungsmodellklasse::verdunstungsmodellklasse(int& error, diagstream* diag,
                                                   const std::string& section_name,
                                                   const std::string& control_file_path,
                                                   const submodel_settings& run, int substeps,
                                                   statfile_entry* statfile_registry,
                                                   int statfile_registry_count) try
    : teilmodellklasse(diag, section_name, control_file_path, run, substeps) {
  // With flow control 0 the object exists but reads no parameters and creates no grids or
  // statistics. The public methods that would touch them therefore test flow_control first or find
  // empty containers.
  error = flow_control == 0
              ? 0
              : GuardedConstruct([&] { Construct(statfile_registry, statfile_registry_count); },
                                 etp_err::unexpected);
} catch (int code) {
  // The parameter is a reference, so the code reaches the caller's variable even though the
  // constructor itself ends in an exception.
  error = code;  // the section head failed: rethrown, no object exists
}

verdunstungsmodellklasse::~verdunstungsmodellklasse() {
  try {
    // An exception leaving a destructor would end the program, so it is stopped here. After an
    // earlier FreeMemory this call finds the pointers already null and has little left to do.
    Release();
  } catch (...) {
    // A statistics file that cannot be written at destruction is lost; FreeMemory reports it.
  }
}

// The order matters: the per-layer vectors are sized first because ReadSection writes into their
// slots, the input flags decide which grids BindInputs fetches, and the file names read from the
// section are needed when grids and statistics are registered. The sunshine files come last
// because their names derive from the ETP grid name.
void verdunstungsmodellklasse::Construct(statfile_entry* registry, int registry_count) {
  *diag << "file etpetr, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  // Entry 1 of the multilayer table sets the layer count for the whole model. Without such a table
  // the vegetation counts as one layer.
  layers = multilayer_landuse_entries != nullptr ? multilayer_landuse_entries[1].layer_count : 1;
  // Slot 0 holds the total and slots 1..layers the single layers, so three layers need four slots.
  // A single-layer run still has both slot 0 and slot 1.
  const std::size_t per_layer = static_cast<std::size_t>(layers) + 1;
  for (auto* v : {&pot_transpiration, &real_transpiration, &potential_interception_evap, &landuse,
                  &root_depth, &leaf_area_index, &vegetation_coverage, &canopy_resistance,
                  &interception_resistance, &roughness_length})
    v->assign(per_layer, nullptr);
  for (auto* v : {&etp_index, &eip_index, &etr_index}) v->assign(per_layer, 0);
  for (auto* v : {&etp_grid_name, &eip_grid_name, &etr_grid_name}) v->assign(per_layer, "");
  for (auto* v : {&etp_stats, &eip_stats, &etr_stats}) v->resize(per_layer);

  ReadSection();
  CheckParameters();
  const int failed = std::fclose(control_file);
  // The pointer is cleared before the result is examined, because Fatal may leave this method and
  // Release would otherwise close the same stream a second time.
  control_file = nullptr;
  if (failed != 0) Fatal("error closing " + control_file_path, err::control_file_close);
  SetInputFlags();
  BindInputs();
  // The time step is in minutes, so the quotient is its length in hours and the constant becomes
  // energy in Wh per m² and K⁴ for one step. A step of 1440 minutes multiplies it by 24.
  sigma_step = time_step / physconst::min_per_hour * physconst::stefan_boltzmann_W_per_m2_K4;
  RegisterGridsAndStatistics(registry, registry_count);
  ClaimSunshineFiles();
}

void verdunstungsmodellklasse::ReadSection() {
  // The reads below consume the section from top to bottom, so their order is the layout of the
  // section. Moving one shifts the meaning of those after it.
  method = ReadInt("Methode fuer ");
  // Only method 1 works with several layers; the number of layers is already known from Construct.
  if (method > 1 && layers > 1) {
    *diag << method_header
          << "\nModelling evapotranspiration after HAMON, WENDLING or HAUDE is only possible\n"
             "for unlayered Vegetation. Actual parameters: method: "
          << method << ", number of layers: " << layers << separator << "[end-entry]";
    throw etp_err::method;
  }
  if (method > 1 && time_step < daily_step_min) {
    *diag << method_header
          << "\nModelling evapotranspiration after HAMON, WENDLING or HAUDE is only possible\n"
             "for daily time steps or larger. The actual time step is less than 1440 min.\n"
             "actual parameters: method: "
          << method << ", timestep: " << time_step << " minutes" << separator << "[end-entry]";
    throw etp_err::method;
  }
  // Both monthly tables are read whatever the method is, so a section for method 1 must contain
  // them too.
  ReadMonthlyValues(PEC, "PEC", "HAMON");
  ReadMonthlyValues(fh, "fh", "HAUDE");
  fk = ReadFloat("fk - Coastfactor (WENDLING) for");

  // Slot 0 takes the name from the section; the names of the layers are derived from it at the end
  // of this method.
  etp_grid_name[0] = ReadWord("Name of the ETP-Grids for ");
  etp_writecode = ReadInt("Writegrid ETP for ");
  // One call fills both the file name of the statistic and its code. The code applies to the total
  // and to every layer, since only the name is kept per slot.
  ReadValuePair(control_file, etp_stats[0].file_name, etp_statcode, "Name of ETP-stat.file for ");
  etr_grid_name[0] = ReadWord("Name of the ETR-Grids for ");
  etr_writecode = ReadInt("Writegrid ETR for    ");
  ReadValuePair(control_file, etr_stats[0].file_name, etr_statcode,
                "Name of the ETR-stat.file for ");
  evap_grid_name = ReadWord("Name of the evaporation_potential-grid for ");
  evap_writecode = ReadInt("Writegrid EVAP for    ");
  ReadValuePair(control_file, evap_stats.file_name, evap_statcode,
                "Name of the evaporation_potential-stat.files for ");
  evaporation_real_grid_name = ReadWord("Name of the evaporation_real grid for ");
  evaporation_real_writecode = ReadInt("Writegrid evaporation real for    ");
  ReadValuePair(control_file, evaporation_real_stats.file_name, evaporation_real_statcode,
                "Name of the evaporation_real-stat.files for ");
  snow_evaporation_grid_name = ReadWord("Name of the snow evaporation grid for ");
  snow_evaporation_writecode = ReadInt("Writegrid snow evaporation for    ");
  ReadValuePair(control_file, snow_evaporation_stats.file_name, snow_evaporation_statcode,
                "Name of the snow evaporation-stat.file for ");
  eip_grid_name[0] = ReadWord("Name of the EIP-Grids for ");
  eip_writecode = ReadInt("Writegrid EIP for ");
  ReadValuePair(control_file, eip_stats[0].file_name, eip_statcode, "Name of EIP-stat.file for ");
  ReadValuePair(control_file, rgex_stats.file_name, rgex_statcode,
                "Name of the RGEX-stat.file for ");

  // The parameter lines are read line by line: a value missing from its line stays 0.
  ReadLineValues(radiation_coefficients, 4);
  ReadLineValues(CS, 4);
  // The zero start values matter: with only one number on the line the amplitude stays 0.
  float transmissivity_line[2] = {};
  ReadLineValues(transmissivity_line, 2);
  transmissivity_mean = transmissivity_line[0];
  transmissivity_amplitude = transmissivity_line[1];
  ReadLineValues(&amplitude_scale_height, 1);
  // The twelve values go to slots 1..12 and must stand on one line, unlike the PEC and fh tables,
  // which may be spread over several.
  ReadLineValues(&temperature_amplitude[1], monthly_values);
  float fractions[2] = {};
  // This is the one parameter line here whose count is checked: a single number, or a missing
  // line, stops the run instead of leaving a 0.
  if (ReadLineValues(fractions, 2) < 2) {
    *diag << "FATAL: error reading fraction for temperature amplitude for day/night\n"
             "or the annual variability\n"
          << "[end-entry]";
    throw etp_err::parameters;
  }
  amplitude_fraction_day = fractions[0];
  annual_variability = fractions[1];

  // The tables become cyclic: slot 0 repeats December and slot 13 repeats January. Code that looks
  // at the month before or after the current one can then use m - 1 and m + 1 without a special
  // case at the turn of the year.
  for (auto* months : {&PEC, &fh, &temperature_amplitude}) {
    (*months)[0] = (*months)[12];
    (*months)[13] = (*months)[1];
  }
  // The corrected radiation grid has no name or write code in the section, so both are fixed here;
  // only its statistic is configurable.
  radiation_grid_name = corrected_radiation_file;
  rgex_writecode = 0;

  // The names in slot 0 must be complete before this loop. With a single layer it still runs once
  // and gives slot 1 its own names.
  for (int k = 1; k <= layers; ++k) {
    etp_grid_name[k] = LayerFileName(etp_grid_name[0], k);
    eip_grid_name[k] = LayerFileName(eip_grid_name[0], k);
    etr_grid_name[k] = LayerFileName(etr_grid_name[0], k);
    etp_stats[k].file_name = LayerFileName(etp_stats[0].file_name, k);
    eip_stats[k].file_name = LayerFileName(eip_stats[0].file_name, k);
    etr_stats[k].file_name = LayerFileName(etr_stats[0].file_name, k);
  }
  method_tag = MethodTag(method);
}

void verdunstungsmodellklasse::ReadMonthlyValues(std::array<float, 14>& values,
                                                 const char* parameter, const char* method_name) {
  // Twelve numbers from the current position; they may span lines, nothing else may follow.
  for (int m = 1; m <= monthly_values; ++m) {
    // The conversion skips blanks and line ends before each number. If only eleven numbers stand
    // before the next word, the twelfth conversion fails and the run stops.
    if (std::fscanf(control_file, "%f", &values[m]) != 1) {
      *diag << method_header << "there have to be 12 (monthly) values for the " << parameter
            << "-parameter for \n"
            << method_name << "-evaporation in the control file." << separator << "[end-entry]";
      throw etp_err::monthly_values;
    }
  }
}

int verdunstungsmodellklasse::ReadLineValues(float* values, int count) {
  std::string line;
  if (!textio::ReadLine(control_file, line)) return 0;
  const char* at = line.c_str();
  int found = 0;
  while (found < count) {
    int used = 0;
    // %n stores how many characters were consumed and does not add to the return value, so 1 still
    // means success. For "0.5 0.3" the first pass uses 3 characters and the second, starting at
    // the blank, uses 4.
    if (std::sscanf(at, "%f%n", &values[found], &used) != 1) break;
    at += used;
    ++found;
  }
  return found;
}

void verdunstungsmodellklasse::CheckParameters() {
  if (amplitude_fraction_day < 0 || amplitude_fraction_day > 1) {
    *diag << "FATAL: \n---------------------------- error in control file --------------------\n"
             "\nThe splitting of the temperature amplitude between day and night\n"
             "has to be done in a way that the fraction for the bright day is between 0..1\n"
             "read: amplitude_fraction_day: "
          << amplitude_fraction_day << separator << "[end-entry]";
    throw etp_err::parameters;
  }
  // The two shares always add up to 1: a day share of 0.3 leaves 0.7 for the night. The range
  // check above keeps the night share within 0..1 as well.
  amplitude_fraction_night = 1 - amplitude_fraction_day;

  const float* c = radiation_coefficients;
  if (c[0] < min_diffuse_share || c[0] > max_diffuse_share) {
    *diag << "FATAL: fraction of diffuse radiation is too "
          << (c[0] < min_diffuse_share ? "small: " : "large: ") << c[0]
          << " (should be 0.05 ... 0.5)\n"
          << "[end-entry]";
    throw etp_err::parameters;
  }
  const float sum = c[0] + c[1] + c[2] + c[3];
  // The tolerance leaves room for rounded input: a sum of 0.995 is accepted, 0.98 is not. The
  // coefficients are used as read and are not rescaled.
  if (std::fabs(sum - 1) > coefficient_sum_tolerance) {
    *diag << "FATAL: die Koeffizienten fuer die Modellierung der Globalstrahlung muessen in "
             "ihrer Summe 1 ergeben\n"
          << " derzeitige Summe: " << c[0] << " + " << c[1] << " + " << c[2] << " + " << c[3]
          << " = " << sum << "[end-entry]";
    throw etp_err::parameters;
  }

  // Success ends the checks here and leaves the threshold in ssd_threshold. Everything below only
  // selects the message before the common throw.
  if (SunshineThreshold(CS, ssd_threshold)) return;
  if (CS[1] == 0 && CS[2] == 0 && CS[3] == 0) {
    *diag << "FATAL: The coefficients for sunshine duration modelling are wrong!\n"
             "There must be at minimum a linear relationship\n"
             "between radiation and sunshine duration\nCS[0]="
          << CS[0] << ", CS[1]=" << CS[1] << ", CS[2]=" << CS[2] << ", CS[3]=" << CS[3] << "\n\n"
          << "[end-entry]";
  } else {
    *diag << "FATAL: \n----------------------------!! Error !! -----------------------\n"
             "The coefficients for sunshine duration modelling are wrong!\n"
             "No null point (root) was found between 0 and 1!\nCS[0]="
          << CS[0] << ", CS[1]=" << CS[1] << ", CS[2]=" << CS[2] << ", CS[3]=" << CS[3]
          << "\n\nuse e.g.: CS[0]=0.072, CS[1]=-0.808, CS[2]=1.749, CS[3]=-0.239\n"
             "----------------------------------------------------------------"
          << "[end-entry]";
  }
  throw etp_err::parameters;
}

// -- set-up --

void verdunstungsmodellklasse::SetInputFlags() {
  // An index of 0 from FindGrid means that no such grid is present. A flag therefore records an
  // existing input, and BindInputs fetches optional grids by these flags.
  auto flag_if = [&](const char* id, int flag) {
    if (FindGrid(id) != 0) input_flags |= flag;
  };
  if (method == 1) {
    // Air pressure is optional: no check below insists on it, while humidity and vapour pressure
    // are tested together further down.
    flag_if(grid_id::air_pressure, has_air_pressure);
    flag_if(grid_id::air_humidity, has_humidity);
    flag_if(grid_id::vapor_pressure, has_vapour_pressure);
  }
  // Method 4 looks for different grids but sets the same flag bits as method 1. The flags alone do
  // not tell which grid is meant, so BindInputs has to ask for the method again.
  if (method == 4) {
    flag_if(grid_id::air_humidity_14, has_humidity);
    flag_if(grid_id::vapor_pressure_14, has_vapour_pressure);
  }
  if (method == 1 || method == 3) {
    // Net radiation takes precedence: global radiation is looked for only when no net radiation
    // grid exists. Both share the flag has_radiation, and use_net_radiation tells them apart,
    // which BindInputs relies on.
    use_net_radiation = FindGrid(grid_id::net_radiation) != 0 ? 1 : 0;
    flag_if(use_net_radiation ? grid_id::net_radiation : grid_id::global_radiation, has_radiation);
    flag_if(grid_id::sunshine_duration, has_sunshine);
  }
  // Methods 1 and 3 need sunshine or radiation, and one of the two is enough. Methods 2 and 4
  // never look for them above and so must be exempt here.
  if (!(input_flags & (has_sunshine | has_radiation)) && method != 2 && method != 4) {
    *diag << "FATAL: --------------------------- ERROR ----------------------------------------\n"
             "Evapotranspiration requires at least one of the following entities\n"
             "erlative sunshine duration (SSD, in 1/1)  or global radiation  (RG, in Wh/m^2).\n"
             "or net radiation (RN, in Wh/m^2) (either RG or RN!)\n"
             "-------------------------------------------------------------------\n"
             "[end-entry]";
    throw etp_err::inputs;
  }
  // One of the two humidity measures is enough, and only methods 1 and 4 use them.
  if (!(input_flags & (has_humidity | has_vapour_pressure)) && (method == 1 || method == 4)) {
    *diag << "FATAL: ---------------------------- ERROR ---------------------------------------\n"
             "Evapotranspiration requires at least one of the following entities\n"
             "vapor pressure (e, in mbar) or relative air humidity (RLF, in 1/1).\n"
             "-------------------------------------------------------------------\n"
             "[end-entry]";
    throw etp_err::inputs;
  }
}

void verdunstungsmodellklasse::BindInputs() {
  auto grid = [&](int index) { return memory_grids[index].grid; };
  auto require = [&](const std::string& id) { return grid(RequireGrid(id)); };
  // The corrected temperature comes first, with the plain one as the substitute. The function
  // takes three candidates, so the plain identifier is given twice.
  temperature = method == 4 ? require(grid_id::temperature_14)
                            : grid(RequireOneOf3Grids(grid_id::corr_temperature,
                                                      grid_id::temperature, grid_id::temperature));
  // Slot 0 is bound only with several layers. In a single-layer run landuse[0] stays null and the
  // land use is found in slot 1.
  if (layers > 1) landuse[0] = require(grid_id::landuse);
  for (int k = 1; k <= layers; ++k) landuse[k] = require(LayerIdentifier(grid_id::landuse, k));
  // These inputs belong to method 1 alone; for the other methods the per-layer pointers keep the
  // null set in Construct.
  if (method == 1) {
    elevation = require(grid_id::elevation_model);
    wind = require(grid_id::wind_speed);
    for (int k = 1; k <= layers; ++k) {
      leaf_area_index[k] = require(LayerIdentifier(grid_id::leaf_area_index, k));
      root_depth[k] = require(LayerIdentifier(grid_id::root_depth, k));
      vegetation_coverage[k] = require(LayerIdentifier(grid_id::vegetation_coverage, k));
      canopy_resistance[k] = require(LayerIdentifier(grid_id::canopy_resistance, k));
      interception_resistance[k] = require(LayerIdentifier(grid_id::interception_resistance, k));
      roughness_length[k] = require(LayerIdentifier(grid_id::roughness_length, k));
    }
    evaporation_resistance = require(grid_id::evaporation_resistance);
  }
  if (method == 1 || method == 3) {
    albedo = require(grid_id::albedo);
    // WENDLING's clear-sky radiation needs the pressure at the cell's elevation.
    if (method == 3) elevation = require(grid_id::elevation_model);
  }
  // For steps up to 720 minutes, and for every method but 1, the night temperature is the same
  // grid as the day temperature and not a copy. A write through one pointer shows through the
  // other.
  temperature_night =
      time_step > 720 && method == 1 ? require(grid_id::temperature_night) : temperature;
  // From here on the grids are optional and bound only if SetInputFlags found them, under the same
  // choice of identifier that was used there.
  if (input_flags & has_radiation)
    radiation = require(use_net_radiation ? grid_id::net_radiation : grid_id::global_radiation);
  if (input_flags & has_sunshine) sunshine = require(grid_id::sunshine_duration);
  if (input_flags & has_vapour_pressure)
    vapour_pressure = require(method == 4 ? grid_id::vapor_pressure_14 : grid_id::vapor_pressure);
  if (input_flags & has_humidity)
    humidity = require(method == 4 ? grid_id::air_humidity_14 : grid_id::air_humidity);
  if (input_flags & has_air_pressure) air_pressure = require(grid_id::air_pressure);
}

// Allocates a grid with indices from 1 and masks it with the reference grid: cells outside the
// area get nodata, the others the start value. The caller owns the result and gives it back
// through ReleaseGrid.
float** verdunstungsmodellklasse::NewOwnGrid(float inside) {
  float** g = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
  // Each cell is written by exactly one thread, and the reference grid is only read, so the loop
  // needs no locking.
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      g[r][c] = reference_grid[r][c] == nodata_value ? nodata_value : inside;
  return g;
}

void verdunstungsmodellklasse::OpenStatistic(statistic& s, int statcode, int precision,
                                             const std::string& file_name,
                                             const std::string& description, const char* submodel,
                                             statfile_entry* registry, int registry_count) {
  // Each statistic gets its own copy of the zone records, nzones + 1 entries from index 0, so that
  // sums do not mix. The copy must be in place before its address is passed to the file object
  // below, as a later assign could move the storage.
  s.zones.assign(zones, zones + nzones + 1);
  for (zone_record& z : s.zones) z.n = z.sx = 0;
  // The callers pass the statistic's own file_name, so this is usually an assignment to itself,
  // which std::string permits.
  s.file_name = file_name;
  int stat_error = 0;
  s.file = std::make_unique<zonalstatistic>(
      &stat_error, diag, registry, registry_count, rel_cell_area, nrows, ncols, s.zones.data(),
      nzones, statcode, precision, s.file_name, output_dir, output_list_count, output_list);
  // The constructor reports failure through the argument, not by an exception. It is turned into a
  // thrown code here, like the other errors during set-up.
  if (stat_error != 0) throw stat_error;
  s.file->WriteHeader(description, submodel, registry, registry_count);
  s.file->UseRowSums();  // the cells are added in parallel over rows
}

void verdunstungsmodellklasse::RegisterGridsAndStatistics(statfile_entry* registry,
                                                          int registry_count) {
  // Each grid takes the next free entry; the layer triples name the one that did not fit.
  auto next_entry = [&](const std::string& message) {
    // For the layer triples the entry is sought before the grid is allocated, so a full registry
    // stops the run with a message that names the place.
    const int i = FreeGridIndex();
    if (i >= registry_size) Fatal(message, err::registry_full);
    return i;
  };
  const std::string size_text = std::to_string(registry_size);
  // Each pass adds three grids, starting with the totals in slot 0. Together with the five single
  // grids further down that makes 3 * (layers + 1) + 5 entries: 11 for one layer, 17 for three.
  for (int k = 0; k <= layers; ++k) {
    int i = next_entry("no free grid left" + size_text);
    // The pointer goes into the member before registration. Should RegisterGrid fail, Release
    // still finds the grid and frees it, and the index of 0 tells it that there is no entry to
    // clear.
    pot_transpiration[k] = NewOwnGrid(0);
    RegisterGrid(i, etp_grid_name[k], pot_transpiration[k], nullptr, 0,
                 LayerIdentifier(grid_id::pot_transpiration, k), etp_writecode);
    etp_index[k] = i;
    OpenStatistic(etp_stats[k], etp_statcode, layer_stat_precision, etp_stats[k].file_name,
                  LayerIdentifier(grid_id::pot_transpiration, k) + method_tag, submodel_label,
                  registry, registry_count);

    i = next_entry("no free grid left of " + size_text + "!\n");
    real_transpiration[k] = NewOwnGrid(0);
    RegisterGrid(i, etr_grid_name[k], real_transpiration[k], nullptr, 0,
                 LayerIdentifier(grid_id::real_transpiration, k), etr_writecode);
    etr_index[k] = i;
    // The total's header spells out what is summed, whereas a layer's header is just its
    // identifier. The method tag appears only in the ETP headers.
    OpenStatistic(etr_stats[k], etr_statcode, layer_stat_precision, etr_stats[k].file_name,
                  k == 0 ? "total_Evapotranspiration_as_sum_of_ETR1..n_EI1..n_EVAR_and_EVRS_"
                         : LayerIdentifier(grid_id::real_transpiration, k),
                  submodel_label, registry, registry_count);

    i = next_entry("no free ghrid left of " + size_text + "!\n");
    potential_interception_evap[k] = NewOwnGrid(0);
    RegisterGrid(i, eip_grid_name[k], potential_interception_evap[k], nullptr, 0,
                 LayerIdentifier(grid_id::potential_interception_evap, k), eip_writecode);
    eip_index[k] = i;
    OpenStatistic(eip_stats[k], eip_statcode, layer_stat_precision, eip_stats[k].file_name,
                  LayerIdentifier(grid_id::potential_interception_evap, k), submodel_label,
                  registry, registry_count);
  }

  // An entry beyond the registry here is RegisterGrid's own error.
  auto own = [&](float**& grid, int& index, float inside, const std::string& file, const char* id,
                 int writecode) {
    // The parameters refer to the members, so the grid is already held by the object when
    // registration is attempted. The index follows only after success.
    grid = NewOwnGrid(inside);
    const int i = FreeGridIndex();
    RegisterGrid(i, file, grid, nullptr, 0, id, writecode);
    index = i;
  };
  own(potential_evaporation, evap_index, 0, evap_grid_name, grid_id::potential_evaporation,
      evap_writecode);
  own(real_evaporation, evaporation_real_index, 0, evaporation_real_grid_name,
      grid_id::real_evaporation, evaporation_real_writecode);
  own(snow_evaporation, snow_evaporation_index, 0, snow_evaporation_grid_name,
      grid_id::snow_evaporation, snow_evaporation_writecode);
  own(corrected_radiation, radiation_index, 0, radiation_grid_name, grid_id::corrected_radiation,
      rgex_writecode);
  // The sunshine memory starts at 0.5 instead of 0, has write code 0 and gets no statistic.
  // WriteSunshine stores it separately for a continued run.
  own(ssd_temp, ssd_temp_index, ssd_start, ssd_temp_file, grid_id::ssd_temp, 0);

  OpenStatistic(evap_stats, evap_statcode, layer_stat_precision, evap_stats.file_name,
                grid_id::potential_evaporation, "", registry, registry_count);
  OpenStatistic(evaporation_real_stats, evaporation_real_statcode, layer_stat_precision,
                evaporation_real_stats.file_name, grid_id::real_evaporation, "", registry,
                registry_count);
  OpenStatistic(snow_evaporation_stats, snow_evaporation_statcode, layer_stat_precision,
                snow_evaporation_stats.file_name, grid_id::snow_evaporation, "", registry,
                registry_count);
  OpenStatistic(rgex_stats, rgex_statcode, radiation_stat_precision, rgex_stats.file_name,
                "nach_Exposition_korrigierte_Globalstrahlung_", submodel_label, registry,
                registry_count);
}

// -- continued runs --

std::string verdunstungsmodellklasse::SunshineStateFileName() const {
  // Writing and reading both build the name here, the one below output_dir and the other below
  // input_dir. A continued run therefore finds the file only if its ETP grid has the same name as
  // in the earlier run.
  return textio::Beside(etp_grid_name[0], "_sunshine.txt");
}

std::string verdunstungsmodellklasse::SunshineGridFileName() const {
  return textio::Beside(etp_grid_name[0], "_sunshine.grd");
}

// Only region 0 writes them, as it writes the grids, at the end of the run.
void verdunstungsmodellklasse::ClaimSunshineFiles() {
  if (mpi_region != 0) return;
  const std::string from = "the ETP grid " + etp_grid_name[0];
  // The path is resolved exactly as in WriteSunshine, so the claim concerns the file that is
  // written later.
  const std::string state = ResolvedPath(output_dir, SunshineStateFileName());
  ClaimDerivedFile(diag, state, {"the daily sunshine of " + name, from},
                   {WriteErrorText(state, err::grid_write), err::grid_write});
  const std::string grid = ResolvedPath(output_dir, SunshineGridFileName());
  ClaimDerivedFile(diag, grid, {"the daily sunshine grid of " + name, from},
                   {GridCreateFailure(grid, false), err::stack_read});
}

// The counts as text, the sunshine of every cell as a binary grid: read back, each value is
// the one written, so that a continued run goes on as the run that wrote them would have.
void verdunstungsmodellklasse::WriteSunshine() {
  const std::string path = ResolvedPath(output_dir, SunshineStateFileName());
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, "w", reason);
  if (!f) WriteError(path, err::grid_write, reason);
  // The time step is written in round-trip form because ReadSunshine compares it for exact
  // equality. The explanation in brackets is for human readers; reading stops after the third
  // number.
  const bool ok = std::fprintf(f,
                               "%s\n%s %d %d (time interval [min]; 1: a day's daylight is being "
                               "summed, 0: the grid holds the mean of the last day; its daylight "
                               "steps so far)\n",
                               sunshine_head, textio::RoundTrip(time_step).c_str(), day_open,
                               daylight_steps) > 0;
  // The close stands first in the condition so that it happens even if the print failed; with the
  // operands swapped, a failed print would leave the file open.
  if (!textio::CloseWritten(f) || !ok) WriteError(path, err::grid_write);
  WriteGrid(SunshineGridFileName(), ssd_temp, false);
}

// Without the files (a run of an older version wrote none) the sunshine starts as in a run
// of its own.
void verdunstungsmodellklasse::ReadSunshine(int read_flag) {
  // Any read flag other than 1 means a fresh start and leaves the values set up at construction.
  if (flow_control == 0 || read_flag != 1) return;
  const std::string path = ResolvedPath(input_dir, SunshineStateFileName());
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    *diag << "WARNING: no " << path
          << ": the daily sunshine of the nights starts at 0.5 before the first daylight, as in "
             "a run of its own"
          << "[end-entry]";
    return;
  }
  // From here the stream is closed on every way out, including an error raised by one of the
  // checks below.
  textio::file_closer closer{f};
  const auto mismatch = [&](const std::string& what) {
    Fatal("error in storage file content reading " + path + ": " + what +
              "; a continued run reads the daily sunshine that the run it continues wrote at "
              "its end, with the same time interval",
          sunshine_mismatch);
  };
  // The buffer has 30 bytes, room for the 29 characters the format admits and the terminating
  // zero.
  char head[sizeof sunshine_head] = {};
  if (std::fscanf(f, "%29s", head) != 1 || std::string(head) != sunshine_head)
    mismatch("no section " + std::string(sunshine_head));
  // The start value 0 is what the message shows if no number could be read at all.
  float interval = 0;
  if (std::fscanf(f, "%f", &interval) != 1 || interval != time_step)
    mismatch("time interval " + textio::RoundTrip(interval) + " min where this run has " +
             textio::RoundTrip(time_step) + " min");
  int open = 0, steps = 0;
  if (std::fscanf(f, "%d %d", &open, &steps) != 2 || (open != 0 && open != 1) || steps < 0)
    mismatch("no count of the day under way (0 or 1, then its daylight steps)");
  // The counts are taken over only after both have been checked, so a malformed line does not
  // leave half of them changed.
  day_open = open;
  daylight_steps = steps;

  float** stored = nullptr;
  ReadGrid(SunshineGridFileName(), stored, 0, true, true);
  // The values are copied into the existing grid instead of exchanging the pointers, because the
  // registry entry refers to ssd_temp. Cells outside the area keep their nodata.
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (reference_grid[r][c] != nodata_value) ssd_temp[r][c] = stored[r][c];
  free_matrix(stored, 1, nrows, 1, ncols);
}

// -- lake section --

void verdunstungsmodellklasse::ReadLakeModel(const std::string& section) {
  // Without lake codes the section is not even read, so the lake settings keep their earlier
  // values.
  if (FindGrid(grid_id::lake_codes) == 0) {
    *diag << "INFO: no LAKE-grid was found in " << name << "\n"
          << "Lake modelling is switched off for " << name << ".\n"
          << "[end-entry]";
    return;
  }
  ReadLakeSection(section, [&] {
    // With 0 here the remaining entries of the section are not read and neither lake_codes nor
    // ponding is bound.
    lake_flow_control = ReadInt("flow control parameter for ");
    if (lake_flow_control != 0) {
      lake_init_method = ReadInt("initialization method for ");
      Albedo_OpenWater = ReadFloat("Albedo_OpenWater for ");
      // Open water has no surface resistance, leaf area or plant cover, so these three are set to
      // 0 and do not appear in the section.
      open_water_resistance = 0;
      z0_OpenWater = ReadFloat("z0_OpenWater for ");
      open_water_lai = 0;
      open_water_coverage = 0;
      lake_codes = memory_grids[RequireGrid(grid_id::lake_codes)].grid;
      int pond = FindGrid(grid_id::ponding_storage);
      // The top ponding grid is only a substitute: it is looked for when the ordinary one is
      // absent, and the run stops if neither exists.
      if (pond == 0) pond = FindGrid(grid_id::ponding_storage_top);
      if (pond == 0)
        Fatal(
            "\n=======================================\n"
            "!!!! ERROR !!!! \n\n"
            "\nLAKE-grid was found, but no POND-Grid. For using lakes,"
            "\nboth grids as well as the MAXPOND grid must be present."
            "\n\n=======================================\n",
            err::control_file_open);
      ponding = memory_grids[pond].grid;
      if (lake_init_method != 1 && lake_init_method != 2)
        Fatal(
            "\n=======================================\n"
            "!!!! ERROR !!!! \n\n "
            "Error in initialization method for " +
                section +
                ".\n"
                "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n"
                "In either case, theta_soil will be set to saturated, if the cell is marked as "
                "lake and POND is > 0."
                "\n\n=======================================\n",
            etp_err::lake_method);
    }
  });
}

// -- links --

void verdunstungsmodellklasse::SetSnowStorageSolid(float** grid) {
  // Only the pointer is kept. The grid remains the property of whoever passed it, and Release does
  // not free it.
  if (flow_control != 0) snow_storage_solid = grid;
}

void verdunstungsmodellklasse::SetRadiationCorrection(float** grid) {
  if (flow_control != 0) radiation_correction = grid;
}

// These grids are fetched apart from BindInputs, so they need not exist yet when this object is
// constructed. The method must have run before soil_storage or soil_moisture is used.
void verdunstungsmodellklasse::BindSoilStorage() {
  if (flow_control == 0) return;
  soil_storage = memory_grids[RequireGrid(grid_id::soil_storage)].grid;
  soil_moisture = memory_grids[RequireGrid(grid_id::available_soil_moisture)].grid;
}

void verdunstungsmodellklasse::BindRegions() {
  // Once bound, the pointer is kept. If the grid is absent it stays null, which is no error, and a
  // later call looks again.
  if (mpi_regions != nullptr) return;
  if (const int i = FindGrid(grid_id::mpi_regions); i > 0) mpi_regions = memory_grids[i].grid;
}

void verdunstungsmodellklasse::FlushBuffers() {
  if (flow_control == 0) return;
  auto flush = [](statistic& s) {
    // A statistic has no file if construction stopped before it was opened, hence the test.
    if (s.file) s.file->Flush();
  };
  // The three vectors are sized alike in Construct, so one index serves them all, including the
  // totals in slot 0.
  for (int k = 0; k < static_cast<int>(etp_stats.size()); ++k) {
    flush(etp_stats[k]);
    flush(eip_stats[k]);
    flush(etr_stats[k]);
  }
  for (statistic* s : {&rgex_stats, &evaporation_real_stats, &evap_stats, &snow_evaporation_stats})
    flush(*s);
}

// -- release --

void verdunstungsmodellklasse::FreeMemory() {
  // The own grids go first, while the base class part through which they are unregistered is still
  // intact.
  Release();
  modelobject::FreeMemory();
}

void verdunstungsmodellklasse::ReleaseGrid(float**& grid, int& index) {
  // Only an entry that still holds this grid is ours to clear.
  if (grid != nullptr && index > 0 && memory_grids != nullptr && memory_grids[index].grid == grid)
    UnregisterGrid(index);
  // Both members are passed by reference and reset, so a second release finds no entry to clear
  // and no grid to free twice.
  index = 0;
  free_matrix(grid, 1, nrows, 1, ncols);
  grid = nullptr;
}

void verdunstungsmodellklasse::Release() {
  // The file is still open here only if set-up broke off before Construct closed it.
  if (control_file != nullptr) {
    std::fclose(control_file);
    control_file = nullptr;
  }
  // The loops run over the actual vector sizes, so an object with flow control 0, whose vectors
  // were never sized, passes through without effect.
  for (std::size_t k = 0; k < pot_transpiration.size(); ++k) {
    ReleaseGrid(pot_transpiration[k], etp_index[k]);
    ReleaseGrid(real_transpiration[k], etr_index[k]);
    ReleaseGrid(potential_interception_evap[k], eip_index[k]);
  }
  ReleaseGrid(potential_evaporation, evap_index);
  ReleaseGrid(real_evaporation, evaporation_real_index);
  ReleaseGrid(snow_evaporation, snow_evaporation_index);
  ReleaseGrid(corrected_radiation, radiation_index);
  ReleaseGrid(ssd_temp, ssd_temp_index);
  // These grids are kept without a registry index, so they are simply freed and set to null.
  for (float*** g : {&saved_temperature, &saved_temperature_night, &saved_radiation}) {
    if (*g != nullptr) free_matrix(*g, 1, nrows, 1, ncols);
    *g = nullptr;
  }
  temperature_lent = radiation_lent = false;

  auto close = [](statistic& s) {
    if (s.file) {
      // The file is moved out before it is finished, so s.file is already null if FreeMemory
      // throws. A later Release, such as the one in the destructor, then skips this statistic and
      // goes on with the remaining ones.
      std::unique_ptr<zonalstatistic> file = std::move(s.file);
      file->FreeMemory();
    }
    // The zone records are cleared only after the file object is gone, because it was given their
    // address in OpenStatistic.
    s.zones.clear();
  };
  for (std::size_t k = 0; k < etp_stats.size(); ++k) {
    close(etp_stats[k]);
    close(eip_stats[k]);
    close(etr_stats[k]);
  }
  for (statistic* s : {&rgex_stats, &evaporation_real_stats, &evap_stats, &snow_evaporation_stats})
    close(*s);
}
