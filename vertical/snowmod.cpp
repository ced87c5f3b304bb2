// Snow model: its sections ("[snow_model]", "[ice_firn]", "[permafrost]", line 1 of
// "[lake_model]"), the inputs it binds, the grids and statistics it owns, the links to
// the other sub-models and the release. The step is in snowmod_step.cpp.
#include "vertical/snowmod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "control/defltuzr_kernels.h"
#include "control/multilayer.h"
#include "framework/grid_ids.h"
#include "framework/layer_names.h"
#include "framework/physfunc.h"
#include "framework/runoff_arrays.h"
#include "framework/subbasin_code.h"
#include "framework/textio.h"

// -- constants --
namespace {
// The label goes into every Open call of the statistics files, so it identifies this sub-model as
// their source, and it also stands in the description of the derived snow-on-glacier file.
constexpr char submodel_label[] = "snow_model";
constexpr int outflow_precision = 4;  // decimals of the outflow and glacier rows
constexpr int storage_precision = 3;  // decimals of the storage, day and rate rows
constexpr float half = 0.5f;          // of a range: its amplitude
constexpr char glacier_method_message[] =
    "\n-----------Fatal Error:----------\nMethod for glacier melt must be 1(resp 11 for dynamic "
    "moel; t-index)\n or 2 (resp. 12 for dynamic model; t-index with correction by radiation)";
constexpr char lake_message[] =
    "\n\n=======================================\n"
    "!!!! ERROR !!!! \n\n"
    "\nLAKE-grid was found, but no POND-Grid. For using lakes,"
    "\nboth grids as well as the MAXPOND grid must be present."
    "\n\n=======================================\n";
constexpr char threshold_message[] =
    "FATAL: \n-----------------------------------------------------------------------\n"
    "   T0R (Grenztemperatur Regen-Schnee) < T0 (Grenztemperatur Schmelze)  \n"
    "   das kann nicht sein, es wurde T0R = T0 gesetzt !                    \n"
    "-----------------------------------------------------------------------";
}  // namespace

// -- kernels --

namespace snowmod {

// Coefficients of the rain-on-snow energy sum [mm/(degC d)] and [hPa].
constexpr double radiation_term = 1.2;             // long-wave gain of a cloudy, rainy sky
constexpr double psychrometric_hPa_per_K = 0.662;  // condensation relative to sensible heat
constexpr double melting_vapour_hPa = 6.11;        // saturated over snow at 0 degC
constexpr double rain_heat_per_K = 0.0125;         // c_w / L_f = 4.19 / 334
constexpr double albedo_decay_warm = 0.05;         // [1/d] above 0 degC
constexpr double albedo_decay_cold = 0.12;         // [1/d] at or below 0 degC

// Narrows the library's double result to the float the melt sum works with. PotentialMelt takes it
// for method 3 in place of a measured vapour pressure.
float SaturationVaporPressureIce(float t_degC) noexcept {
  return static_cast<float>(physfunc::SaturationVapourPressureIce(t_degC));
}

// Gives the melt of one step in mm. Methods 1 and 2 are plain temperature indices; a higher method
// takes the rain-on-snow energy sum in a wet step and a radiation-weighted index otherwise. The
// result is not cut at 0: below t0_degC the indices turn negative, and the caller gets that sign.
// steps_per_day must not be 0.
float PotentialMelt(const melt_params& p, const melt_inputs& in) noexcept {
  const float spd = p.steps_per_day;
  const float t = in.t_degC;
  switch (p.method) {
    case 1:
      return (t - p.t0_degC) * p.c0 / spd;
    case 2:
      // The wind raises the degree-day factor linearly. With c1 = 1, c2 = 0.5, a wind of 4 m/s, t
      // = 3, t0 = 1 and 24 steps a day the factor is 3 and the melt 3 * 2 / 24 = 0.25 mm.
      return (p.c1 + p.c2 * in.wind_m_per_s) * (t - p.t0_degC) / spd;
    default:
      break;
  }
  // The limit is a daily amount, so it is divided by the steps per day before it meets the
  // precipitation of one step. A step exactly at the limit still takes the radiation branch.
  if (in.precip_mm > rain_on_snow_mm_per_d / spd) {
    const float c = p.c1 + p.c2 * in.wind_m_per_s;
    // Method 3 takes the air as saturated at its own temperature and so needs no vapour pressure
    // input; a higher method uses the given one. BindInputs binds the vapour pressure grid by the
    // same split.
    const double e = p.method == 3 ? SaturationVaporPressureIce(t) : in.vapour_hPa;
    // The terms of the energy sum count from 0 degC, not from t0_degC as the index methods do. The
    // two coefficients per day are divided by spd.
    const float radiation = static_cast<float>(radiation_term * t / spd);
    // The sign follows the vapour pressure: above 6.11 hPa condensation adds melt, below it the
    // term is negative and lowers the sum. With c = 2, e = 8.11 hPa and one step a day it is 2 * 2
    // / 0.662, about 6.04 mm.
    const float condensation =
        static_cast<float>(c * (e - melting_vapour_hPa) / (psychrometric_hPa_per_K * spd));
    // No division by spd here: the precipitation is already the amount of this step. 10 mm of rain
    // at 4 degC give 0.0125 * 10 * 4 = 0.5 mm of melt.
    const float rain_heat = static_cast<float>(rain_heat_per_K * in.precip_mm * t);
    return radiation + c * t / spd + condensation + rain_heat;
  }
  // Maps the ratio linearly onto a weight for rmf: -1 gives 0, 0 gives 0.5 and 1 gives the full
  // factor.
  const float r = (in.radiation_ratio + 1) * half;
  return (t - p.t0_degC) * p.rmf * r / spd;
}

float SnowAlbedo(float age_d, float t_degC, float albedo_min, float albedo_max) noexcept {
  const double k = t_degC > 0 ? albedo_decay_warm : albedo_decay_cold;
  return static_cast<float>(albedo_min + (albedo_max - albedo_min) * std::exp(-k * age_d));
}

// Advances two day counters and the thaw depth of one cell. Snow above the limit lets the cover
// counter run and pauses the thaw; without it the thaw depth follows the square root of the
// snow-free days. Only a cover of at least min_snow_age_refreeze_d sets the snow-free days and the
// depth back to 0.
void PermafrostStep(permafrost_cell& cell, float swe_mm, float thaw_coeff, float day_step,
                    float max_swe_snow_free_mm, float min_snow_age_refreeze_d) noexcept {
  // A snow water equivalent exactly at the limit counts as snow-free. One such step puts the cover
  // counter back to 0, so the refreezing age must be reached by an unbroken cover.
  cell.cover_days = swe_mm > max_swe_snow_free_mm ? cell.cover_days + day_step : 0;
  if (cell.cover_days != 0) {
    // A cover that lasted long enough refreezes the ground; a shorter one keeps the depth.
    if (cell.cover_days >= min_snow_age_refreeze_d) cell.free_days = cell.thaw_depth = 0;
    return;
  }
  // The count goes on from where a short cover interrupted it. With a coefficient of 0.05 and 99
  // days before a daily step, the depth becomes 0.05 * sqrt(100) = 0.5.
  cell.free_days += day_step;
  // The test keeps the square root away from a negative counter; while the counter is not above 0
  // the depth stays as it was.
  if (cell.free_days > 0) cell.thaw_depth = thaw_coeff * std::sqrt(cell.free_days);
}

}  // namespace snowmod

// -- section --

schneemodellklasse::schneemodellklasse(int& error, diagstream* diag,
                                       statfile_entry* statfile_registry,
                                       int statfile_registry_count, const std::string& section_name,
                                       const std::string& control_file_path,
                                       const submodel_settings& run, int substeps) try
    : teilmodellklasse(diag, section_name, control_file_path, run, substeps) {
  // With flow control 0 the base has read the section head and nothing else is set up. The grids
  // then stay unset, which is why the public methods further down test flow_control before they
  // touch them.
  error = flow_control == 0
              ? 0
              : GuardedConstruct([&] { Construct(statfile_registry, statfile_registry_count); },
                                 snow_err::unexpected);
} catch (int code) {
  // Only the parameters may be used here: in the handler of a constructor's function try block the
  // base and the members are already destroyed. The exception leaves the handler by itself at its
  // end.
  error = code;  // the section head failed: rethrown, no object exists
}

// Release runs here without a test of flow_control, also after FreeMemory has already run it, so
// it has to cope with members that were never set or are already empty. An exception must not
// leave a destructor, as the program would be terminated.
schneemodellklasse::~schneemodellklasse() {
  try {
    Release();
  } catch (...) {
    // A statistics file that cannot be written at destruction is lost; FreeMemory reports it.
  }
}

// The order matters. ReadSection supplies the file names that OpenStatistics and RegisterGrids
// use, and SetUpGlaciers must come before RegisterGrids, which asks has_glaciers and Dynamic()
// which grids to make. The control file is closed in between because the glacier and permafrost
// set-ups open it again for their own sections.
void schneemodellklasse::Construct(statfile_entry* registry, int registry_count) {
  *diag << "file snowmod, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  // The elevation comes from the fixed registry entry 2, not from a search by identifier.
  // SetUpFirnAndBalance needs it for the first firn layers.
  elevation = memory_grids[2].grid;
  // The count of the first multilayer entry is used for the whole model; without a multilayer
  // table there is one layer. The land-use vector gets one element more, so that layers count from
  // 1.
  layer_count =
      multilayer_landuse_entries != nullptr ? multilayer_landuse_entries[1].layer_count : 1;
  landuse_layers.assign(static_cast<std::size_t>(layer_count) + 1, nullptr);
  ReadSection();
  CloseControlFile();
  OpenStatistics(registry, registry_count);
  // Mean and amplitude are chosen so that mean plus amplitude gives RMFMAX and mean minus
  // amplitude gives RMFMIN: for 1 and 2 they are 1.5 and 0.5.
  rmf_amplitude = (RMFMAX - RMFMIN) * half;
  rmf_mean = RMFMIN + (RMFMAX - RMFMIN) * half;

  albedo = memory_grids[RequireGrid(grid_id::albedo)].grid;
  for (int k = 1; k <= layer_count; ++k)
    landuse_layers[k] = memory_grids[RequireGrid(LayerIdentifier(grid_id::landuse, k))].grid;
  // Either grid is enough to switch the glaciers on. Which of them is then required depends on the
  // glacier method and is settled in SetUpGlaciers.
  if (FindGrid(grid_id::ice_firn) != 0 || FindGrid(grid_id::glacierized_cells) != 0) {
    SetUpGlaciers(registry, registry_count);
    ClaimGlacierStateFiles();
    // Has to follow SetUpGlaciers, which sizes the runoff stores per subbasin and gives them the
    // start values of the section.
    if (readgrids == 1) ReadGlacierRunoff();
  }
  BindInputs();
  RegisterGrids();
  if (FindGrid(grid_id::thaw_coeff_permafrost) != 0 &&
      FindGrid(grid_id::permafrost_thaw_depth) != 0)
    SetUpPermafrost(registry, registry_count);

  if (T0 > T0R) {
    *diag << threshold_message << "[end-entry]";
    // Contradictory thresholds do not stop the run: T0 = 0.5 with T0R = 0 goes on with T0R = 0.5,
    // and the diagnostic stream says so.
    T0R = T0;
  }
  row_error.assign(static_cast<std::size_t>(nrows) + 1, 0);
  // Stays 0 until SetQg has been called for an active model.
  initialized = 0;
}

// The section is read one line after the other, so the order of these statements is the order of
// the lines in the control file. Moving, adding or dropping a read shifts the values that follow
// it.
void schneemodellklasse::ReadSection() {
  method = ReadInt("Methode fuer ");
  // There is no upper limit: PotentialMelt sends methods above 2 down the same path, where 3
  // differs from the rest only in its vapour pressure.
  if (method < 1) ControlFileError("Methode fuer ", name);
  transzone = ReadFloat("transzone fuer ");
  T0R = ReadFloat("T0R fuer ");
  T0 = ReadFloat("T0 fuer ");
  CWH = ReadFloat("CWH fuer ");
  CRFR = ReadFloat("CRFR fuer ");
  C0 = ReadFloat("C0 fuer ");
  C1 = ReadFloat("C1 fuer ");
  C2 = ReadFloat("C2 fuer ");
  z0 = ReadFloat("z0 fuer ");
  RMFMIN = ReadFloat("RMFMIN fuer ");
  RMFMAX = ReadFloat("RMFMAX fuer ");
  ALBsnow_min = ReadFloat("ALBsnow_min fuer ");
  ALBsnow_max = ReadFloat("ALBsnow_max fuer ");

  // A grid takes two reads, its name and then its write code, while a statistic takes a single
  // read that yields file name and code together.
  auto grid = [&](own_grid& g, const char* name_label, const char* code_label) {
    g.file_name = ReadWord(name_label);
    g.writecode = ReadInt(code_label);
  };
  auto statistic = [&](owned_statistic& s, const char* label) {
    ReadValuePair(control_file, s.file_name, s.statcode, label);
  };
  grid(rain_rate, "Name des Regen-Grid fuer ", "Writegrid des Regen-Grid fuer ");
  statistic(rainfall_stat, "Name der Regenstatistik fuer ");
  grid(snow_rate, "Name des Schnee-Grid fuer ", "Writegrid des Schnee-Grid fuer ");
  statistic(snowfall_stat, "Name der Schneestatistik fuer ");
  grid(days_snow, "Name des Schnee-Tage-Grid fuer ", "Writegrid des Schnee-Tage-Grid fuer ");
  statistic(snowdays_stat, "Name der Schnee-Tage-Statistik fuer ");
  grid(snow_age, "Name des Schneealter-Grid fuer ", "Writegrid des Schneealter-Grid fuer ");
  statistic(snowage_stat, "Name der Schneealter-Statistik fuer ");
  statistic(albedo_stat, "Albedo-Statistik fuer ");
  grid(snowcover_outflow, "Name des Schneeabflussgrids fuer ", "Writegrid Ausfluss fuer ");
  statistic(outflow_stat, "Name der Schneeausflussstatistik fuer ");
  // The labels are the same as for the total outflow, but the targets differ: these values belong
  // to the part that is melt. Likewise the later label that speaks of a storage grid belongs to
  // the storage statistic.
  grid(melt_from_snowcover, "Name des Schneeabflussgrids fuer ", "Writegrid Ausfluss fuer ");
  statistic(melt_stat, "Name der Schneeausflussstatistik fuer ");
  grid(snowstorage_solid, "Name des SSNOWgrids  fuer ", "Writegrid Ausfluss fuer ");
  grid(snowstorage_liquid, "Name des SLIQgrids   fuer ", "Writegrid Ausfluss fuer ");
  statistic(storage_stat, "Name des Schneespeichergrids fuer ");
  grid(snow_storage_total, "name of the SSTOgrid for ",
       "Writegrid snow storage solid and liquid for ");
  // A value of 1 makes RegisterGrids read the stored snow states and Construct call
  // ReadGlacierRunoff. Dynamic glaciers have a switch of their own, glacier_readgrids.
  readgrids = ReadInt("Einleseparameter fuer Speichergrids fuer ");
}

// -- set-up --

void schneemodellklasse::OpenStatistics(statfile_entry* registry, int registry_count) {
  // Needs the file names and codes from ReadSection. The glacier and permafrost statistics are
  // opened in their own set-ups, since their names come from other sections.
  outflow_stat.Open(*this, registry, registry_count, outflow_precision,
                    "snow_melt_(effective_outflow_from_snow_cover)___", submodel_label);
  melt_stat.Open(*this, registry, registry_count, outflow_precision,
                 "snow_melt_only(effective_outflow_from_snow_cover)___", submodel_label);
  storage_stat.Open(*this, registry, registry_count, storage_precision, "snow_storage_in_mm___",
                    submodel_label);
  snowdays_stat.Open(*this, registry, registry_count, storage_precision, "snow_days____",
                     submodel_label);
  snowage_stat.Open(*this, registry, registry_count, storage_precision, "snow_age____",
                    submodel_label);
  snowfall_stat.Open(*this, registry, registry_count, storage_precision, "p_snow____",
                     submodel_label);
  rainfall_stat.Open(*this, registry, registry_count, storage_precision, "p_rain____",
                     submodel_label);
  albedo_stat.Open(*this, registry, registry_count, storage_precision, "albedo____",
                   submodel_label);
}

// The file is opened afresh, so the search for the next section starts at its top. The previous
// handle must be closed before, or it would be lost; CloseControlFile is the counterpart.
void schneemodellklasse::ReopenControlFile() {
  control_file = std::fopen(control_file_path.c_str(), "r");
  if (control_file == nullptr) Fatal("error opening " + control_file_path, err::control_file_open);
}

// The pointer is cleared before the result is checked. After fclose the stream is gone even when
// the call failed, and Release would otherwise close it a second time.
void schneemodellklasse::CloseControlFile() {
  const int failed = std::fclose(control_file);
  control_file = nullptr;
  if (failed != 0) Fatal("cannot close " + control_file_path, err::control_file_close);
}

// Reads the "[ice_firn]" section and prepares what the glacier step needs: the share grid, the
// runoff stores per subbasin and the statistics. The grids of firn and mass balance are not made
// here but in RegisterGrids, which runs later and finds the shares and parameters ready.
void schneemodellklasse::SetUpGlaciers(statfile_entry* registry, int registry_count) {
  has_glaciers = true;
  ReopenControlFile();
  FindSection("[ice_firn]", 1);
  glacier_method = ReadInt("Glacier-Method for ");
  // The last digit picks the melt formula: 1 and 11 give 1, 2 and 12 give 2. The remainder keeps
  // the sign in C++, so -1 gives -1 and is refused below.
  const int kind = glacier_method % 10;  // negative for a negative method
  if (kind != 1 && kind != 2) Fatal(glacier_method_message, snow_err::glacier);
  if (Dynamic()) {
    glacier_grid = memory_grids[RequireGrid(grid_id::glacierized_cells)].grid;
    GlacierCodes = memory_grids[RequireGrid(grid_id::glacier_codes)].grid;
    CheckGlacierGrids();
  } else {
    glacier_grid = memory_grids[RequireGrid(grid_id::ice_firn)].grid;
  }
  // The glacier share that interception and the soil use too.
  share_grid = glacier_grid;
  // Two grids are kept apart: glacier_grid drives the melt, share_grid tells how much of a cell is
  // glacier. Static glaciers take both from the ice and firn codes unless a grid of glacierized
  // cells exists, which then supplies the share.
  share_static = !Dynamic();
  if (const int i = FindGrid(grid_id::glacierized_cells); i > 0 && share_static) {
    share_grid = memory_grids[i].grid;
    share_static = false;
  }

  // Subbasins count from 1, so the vectors have one element more. The start values of the section
  // are the same for all subbasins; element 0 keeps its 0.
  const std::size_t subbasins = static_cast<std::size_t>(nzones) + 1;
  for (auto* v : {&Qice_els, &Qfirn_els, &Qsnow_els, &qfirn_in, &qsnow_in, &qice_in})
    v->assign(subbasins, 0.0f);
  DDFice = ReadFloat("DDFice  for ");
  DDFfirn = ReadFloat("DDFfirn for ");
  DDFsnow = ReadFloat("DDFsnow for ");
  MF = ReadFloat("MF  for ");
  Aice_min = ReadFloat("Aice_min for ");
  Aice_max = ReadFloat("Aice_max for ");
  Asnow_min = ReadFloat("Asnow_min for ");
  Asnow_max = ReadFloat("Asnow_max for ");
  kice_els = ReadFloat("kice_els for ");
  kfirn_els = ReadFloat("kfirn_els ");
  ksnow_els = ReadFloat("ksnow_els for ");
  const float qice = ReadFloat("initial Qice_els for ");
  const float qfirn = ReadFloat("initial Qfirn_els ");
  const float qsnow = ReadFloat("initial Qsnow_els for ");
  for (int z = 1; z <= nzones; ++z) {
    Qice_els[z] = qice;
    Qfirn_els[z] = qfirn;
    Qsnow_els[z] = qsnow;
  }
  melt_from_firn.file_name = ReadWord("name of the firn grid for ");
  melt_from_firn.writecode = ReadInt("write code for firn grid for ");
  ReadValuePair(control_file, qfirn_stat.file_name, qfirn_stat.statcode,
                "name of the qfirn-statistic-file for ");
  melt_from_ice.file_name = ReadWord("name of the ice grid for ");
  melt_from_ice.writecode = ReadInt("write code for ice grid for ");
  ReadValuePair(control_file, qice_stat.file_name, qice_stat.statcode,
                "name of the qice-statistic-file for ");
  ReadValuePair(control_file, qglac_stat.file_name, qglac_stat.statcode,
                "name of the qglac-statistic-file for ");
  if (Dynamic()) {
    ReadDynamicLines();
    // A continued run: the shares and codes the last update left, before anything takes
    // the shares (the firn set-up, the records, interception and the soil).
    if (glacier_readgrids == 1) {
      // The grids read here replace the shares and codes that CheckGlacierGrids has tested, so the
      // codes are tested again.
      ReadGlacierGrids();
      CheckGlacierCodes();
    }
  } else {
    // The snow on static glaciers is written beside the total glacier melt.
    qsnowonglac_stat.file_name = TaggedFileName(qglac_stat.file_name, "_qsgl_");
    // The section has no line for this statistic when the glaciers are static, so it takes the
    // code of the total melt and a tagged form of its file name.
    qsnowonglac_stat.statcode = qglac_stat.statcode;
    qsnowonglac_stat.derived = {std::string("the snow-on-glacier statistics of ") + submodel_label,
                                "the statistics file " + qglac_stat.file_name};
  }
  CloseControlFile();

  qfirn_stat.Open(*this, registry, registry_count, outflow_precision,
                  "glacier_melt_from_firn_areas__", submodel_label);
  qice_stat.Open(*this, registry, registry_count, outflow_precision,
                 "glacier_melt_from_ice_areas__", submodel_label);
  qsnowonglac_stat.Open(*this, registry, registry_count, outflow_precision,
                        "snow_melt_from_ice_areas__", submodel_label);
  qglac_stat.Open(*this, registry, registry_count, outflow_precision,
                  "glacier_melt_total(firn+ice)__", submodel_label);

  asnow_amplitude = (Asnow_max - Asnow_min) * half;
  asnow_mean = Asnow_min + asnow_amplitude;
  aice_amplitude = (Aice_max - Aice_min) * half;
  aice_mean = Aice_min + aice_amplitude;
  // Only the formula with radiation needs this grid, so a run with kind 1 does without it.
  if (kind == 2) global_radiation = memory_grids[RequireGrid(grid_id::global_radiation)].grid;

  glacier_subbasins.assign(subbasins, glacier_subbasin{});
  glacier_sums.assign(subbasins, glacier_inflow_sums{});
  // A valid 0 marks the subbasin too: the soil model marks its subbasins by the same rule.
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
      if (reference_grid[r][c] > nodata_value && glacier_grid[r][c] > nodata_value)
        glacier_subbasins[ZoneOf(r, c)].has_glacier = 1;
  AssignPopulated(firn_outflow_cells, static_cast<std::size_t>(nrows + 1) * (ncols + 1));
  // The three statistics below belong to dynamic glaciers: their names are read in
  // ReadDynamicLines, which a static run does not call.
  if (!Dynamic()) return;
  firn_stat.Open(*this, registry, registry_count, outflow_precision, "WE_in_firn_[mm_per_subbasin]",
                 submodel_label);
  gmb_stat1.Open(*this, registry, registry_count, outflow_precision,
                 "glacier_mass_balance_[mm_per_subbasin]", submodel_label);
  gmb_stat2.Open(*this, registry, registry_count, outflow_precision,
                 "glacier_mass_balance_[mm_GlacierPartOfSubbasin]", submodel_label);
}

// Requires a valid code in each cell with a glacier share above 0 and stops at the first one
// without. Cells with a share of 0 are not asked, so a code may be absent there.
void schneemodellklasse::CheckGlacierCodes() {
  int code = 0;
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
      if (glacier_grid[r][c] > 0 && !snowmod::GlacierCode(GlacierCodes[r][c], nodata_value, code))
        Fatal(
            "\n-----------Fatal Error:----------\nThere is a cell in the GlacierizedCells-grid "
            "having no valid value in \nGlacierCodes (must be an integer ID for each separate "
            "glacier) at row " +
                std::to_string(r) + " and col " + std::to_string(c),
            snow_err::glacier);
}

// Works in three steps: test the codes, fill the shares from the static grid if none is above 0,
// and make sure that at least one usable glacier code exists.
void schneemodellklasse::CheckGlacierGrids() {
  CheckGlacierCodes();
  bool any = false;
  for (int r = 1; r <= nrows && !any; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
      any = any || glacier_grid[r][c] > 0;
  if (!any) {
    // No fractions given: ice and firn cells of the static grid are whole glacier cells.
    float** ice_firn = memory_grids[RequireGrid(grid_id::ice_firn)].grid;
    // The fill goes into the registered grid itself, so other users of that entry see the same
    // shares. Ice (1) and firn (2) both become a share of 1; values below 1, nodata among them if
    // it is negative, pass unchanged.
    for (int r = 1; r <= nrows; ++r)
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
        glacier_grid[r][c] = std::min(ice_firn[r][c], 1.0f);
    CheckGlacierCodes();  // else a fraction without a code would become a glacier
  }
  // One cell inside the zone grid with a valid code above 0 is enough. This is needed besides
  // CheckGlacierCodes, which finds nothing to object to when no cell has a share.
  int code = 0;
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
      if (reference_grid[r][c] != nodata_value &&
          snowmod::GlacierCode(GlacierCodes[r][c], nodata_value, code) && GlacierCodes[r][c] > 0)
        return;
  Fatal("\n----------- Fatal Error: ----------\nThe GlacierCodes grid (" +
            memory_grids[FindGrid(grid_id::glacier_codes)].file_name +
            ")contains nodata values only. \nDynamic glacier modelleing will not be possible "
            "without \ndistinct glacier codes for each glacier",
        snow_err::glacier);
}

namespace {
// The values of a line read with its own format; blank lines are skipped.
bool ScanLine(std::FILE* file, const char* format, int count, void* a, void* b, void* c = nullptr,
              void* d = nullptr) {
  std::string line;
  do {
    if (!textio::ReadLine(file, line)) return false;
  } while (line.find_first_not_of(" \t") == std::string::npos);
  // All four pointers are passed, but sscanf uses only as many as the format has conversions and
  // ignores the others, so the null defaults are not touched. The compiler cannot check the void
  // pointers against the format: order and types must match it, and count must equal its
  // conversions.
  return std::sscanf(line.c_str(), format, a, b, c, d) == count;
}
}  // namespace

// Goes on reading where SetUpGlaciers stopped, so the file must still stand right behind the line
// of the total glacier melt. The messages are built first because each of them serves one line
// with several values.
void schneemodellklasse::ReadDynamicLines() {
  constexpr char head[] = "\n------------- Fatal Error: -------------\n";
  const std::string firn_message = std::string(head) +
                                   "Couldn't read the three parameters firn_levels (int),\n"
                                   "firn_base (float), and deltafirnper100m (float)  \n"
                                   "for dynamic glacier modelling ";
  const std::string date_message = std::string(head) +
                                   "Couldn't read the two parameters GMBEvalDay (int 1...31)\n"
                                   "and GMBEvalMonth (int 1..12) for dynamic glacier modelling ";
  const std::string va_message =
      std::string(head) +
      "Couldn't read the four parameters VAscaling, VAexponent, numElevBands and "
      "extraWeightFactorBand0\nfor Volume-Area-Relation in dynamic glacier modelling ";
  ReadValuePair(control_file, qsnowonglac_stat.file_name, qsnowonglac_stat.statcode,
                "name of the qSnowOnGlac-statistic-file for ");
  // With 1 the run continues from stored glaciers: shares, firn stack, mass balances and glacier
  // records are then read and not derived.
  glacier_readgrids = ReadInt("read grid parameter for glacier model ");
  // The bands and the firn split need at least one of each; the date must be one.
  if (!ScanLine(control_file, "%d%f%f", 3, &firn_levels, &firn_base, &deltafirnper100m) ||
      firn_levels < 1)
    Fatal(firn_message, snow_err::glacier);
  if (!ScanLine(control_file, "%d%d", 2, &GMBEvalDay, &GMBEvalMonth) || GMBEvalDay < 1 ||
      GMBEvalDay > 31 || GMBEvalMonth < 1 || GMBEvalMonth > 12)
    Fatal(date_message, snow_err::glacier);
  if (!ScanLine(control_file, "%f%f%d%d", 4, &VAscaling, &VAexponent, &numElevBands,
                &extraWeightFactorBand0) ||
      numElevBands < 1)
    Fatal(va_message, snow_err::glacier);
  firn_WE_total.file_name = ReadWord("name of the firn stack for ");
  firn_WE_total.writecode = ReadInt("write code for the firn stack in ");
  ReadValuePair(control_file, firn_stat.file_name, firn_stat.statcode,
                "name of the firn-statistic-file for ");
  GlacierMassBalance.file_name = ReadWord("name of the glacier mass balance grid for ");
  GlacierMassBalance.writecode = ReadInt("write code for glacier mass balance grid in ");
  OldGlacierMassBalance.file_name =
      ReadWord("name of the glacier mass balance grid (old reference) for ");
  OldGlacierMassBalance.writecode =
      ReadInt("write code for glacier mass balance grid (old reference) in ");
  ReadValuePair(control_file, gmb_stat1.file_name, gmb_stat1.statcode,
                "name of the glacier mass balance statistics file (1) for ");
  ReadValuePair(control_file, gmb_stat2.file_name, gmb_stat2.statcode,
                "name of the glacier mass balance statistics file (2) for ");
}

// Fills the firn stack, then the two mass balance grids, and builds the glacier records at the
// end. Layer 0 of the stack and total.grid both hold the sum of the yearly layers 1 to
// firn_levels, so whoever changes one must keep the other in step.
void schneemodellklasse::SetUpFirnAndBalance() {
  own_grid& total = firn_WE_total;
  if (glacier_readgrids == 1) {
    // The number of layers in the file replaces the one read from the section. It is also kept in
    // highest_layer, because ReleaseGrid must free the stack with the depth it was made with.
    firn_levels = ReadStack(total.file_name, total.stack);
    total.highest_layer = firn_levels;
    // Without a yearly layer the shift and the melt would reach past the stack.
    if (firn_levels < 1)
      Fatal("the firn stack " + total.file_name + " has no layer above 0", snow_err::glacier);
    total.grid = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        float* layers = total.stack[r][c];
        // The sum is formed again from the yearly layers, whatever layer 0 of the file held. Cells
        // with nodata in layer 0 stay nodata.
        if (layers[0] != nodata_value)
          layers[0] = snowmod::FirnSum(layers, firn_levels, nodata_value);
        total.grid[r][c] = layers[0];
      }
  } else {
    total.stack = three_d_matrix(1, nrows, 1, ncols, firn_levels);
    total.highest_layer = firn_levels;
    total.grid = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        float* layers = total.stack[r][c];
        // Cells with a glacier share get start values, the others nodata in all layers. A glacier
        // cell at or below firn_base gets layers of 0, which is valid and differs from having no
        // firn at all.
        if (reference_grid[r][c] != nodata_value && glacier_grid[r][c] > 0) {
          // Older firn lies higher up: each year's layer grows with elevation.
          const float layer = std::max(0.0f, (elevation[r][c] - firn_base) * deltafirnper100m);
          float sum = 0;
          for (int d = 1; d <= firn_levels; ++d) {
            layers[d] = layer;
            sum += layer;
          }
          layers[0] = total.grid[r][c] = sum;
        } else {
          for (int d = 0; d <= firn_levels; ++d) layers[d] = nodata_value;
          total.grid[r][c] = nodata_value;
        }
      }
  }
  const int i = FreeGridIndex();
  // Registered directly and not through Register, which passes no stack: this entry needs both the
  // sum grid and the layers.
  RegisterGrid(i, total.file_name, total.grid, total.stack, firn_levels, grid_id::firn_WE_stack,
               total.writecode);
  total.index = i;

  if (glacier_readgrids == 1) {
    for (auto [g, id] : {std::pair{&GlacierMassBalance, grid_id::glacier_mass_balance},
                         std::pair{&OldGlacierMassBalance, grid_id::old_glacier_mass_balance}}) {
      ReadGrid(g->file_name, g->grid, 1, true, true);
      Register(*g, id);
    }
    float** now = GlacierMassBalance.grid;
    float** old = OldGlacierMassBalance.grid;
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        // A cell that is valid in one grid only takes that value in the other, so afterwards both
        // have nodata in the same cells. A new balance of nodata beside an old one of -300 becomes
        // -300.
        if (now[r][c] == nodata_value && old[r][c] != nodata_value) now[r][c] = old[r][c];
        if (old[r][c] == nodata_value && now[r][c] != nodata_value) old[r][c] = now[r][c];
      }
  } else {
    GlacierMassBalance.grid = NewZoneGrid();
    Register(GlacierMassBalance, grid_id::glacier_mass_balance);
    OldGlacierMassBalance.grid = NewZoneGrid();
    Register(OldGlacierMassBalance, grid_id::old_glacier_mass_balance);
  }

  BuildGlaciers();
  // The steps build on each other: the volume is added to old_volume before the old area is
  // derived from it. It is added, not assigned, so whatever BuildGlaciers left there counts too.
  for (glacier_record& g : glaciers) {
    g.VolumeFromArea();
    g.old_volume += g.volume;
    g.OldAreaFromOldVolume();
    g.BuildBands();
  }
  // A continued run: the glaciers as the last update left them.
  if (glacier_readgrids == 1) ReadGlacierRecords();
  AssignBandCells(-1);
}

// Binds just what the melt method reads: method 1 needs no wind, and methods up to 3 need no
// vapour pressure. The pointers are borrowed from the registry and are not freed here.
void schneemodellklasse::BindInputs() {
  auto require = [&](const char* id) { return memory_grids[RequireGrid(id)].grid; };
  if (method > 3) vapor_pressure = require(grid_id::vapor_pressure);
  if (method > 1) wind_speed = require(grid_id::wind_speed);
  temperature = memory_grids[RequireOneOf3Grids(grid_id::corr_temperature, grid_id::temperature,
                                                grid_id::temperature_14)]
                    .grid;
  precipitation = require(grid_id::precipitation);
  // In short steps the night temperature points to the same grid as the temperature, so a reader
  // needs no case of its own for it.
  temperature_night =
      time_step > snowmod::long_step_min ? require(grid_id::temperature_night) : temperature;
}

// Makes a grid with 0 inside the zone grid and nodata outside. The caller owns it; ReleaseGrid
// frees it with the same bounds, starting at 1.
float** schneemodellklasse::NewZoneGrid() {
  float** g = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      g[r][c] = reference_grid[r][c] == nodata_value ? nodata_value : 0;
  return g;
}

void schneemodellklasse::Register(own_grid& g, const char* identifier) {
  // An entry beyond the registry is RegisterGrid's own error.
  const int i = FreeGridIndex();
  // The index is stored in the grid's record so that ReleaseGrid can find the entry and clear it.
  RegisterGrid(i, g.file_name, g.grid, nullptr, 0, identifier, g.writecode);
  g.index = i;
}

void schneemodellklasse::RegisterGrids() {
  // Tests that at least one entry is free before the first grid is made; it does not reserve room
  // for all of them.
  if (FreeGridIndex() >= registry_size)
    Fatal(
        "no free grid left. Please contact the author to set the number of available grids to "
        "a larger number " +
            std::to_string(registry_size),
        err::registry_full);
  // States carry over from one run to the next, so they are read when readgrids is 1. Rates and
  // outflows, made by the second helper, start at 0 in every case.
  auto state = [&](own_grid& g, const char* identifier) {
    if (readgrids == 1)
      ReadGrid(g.file_name, g.grid, 1, true, true);
    else
      g.grid = NewZoneGrid();
    Register(g, identifier);
  };
  state(snowstorage_solid, grid_id::snowstorage_solid);
  state(snowstorage_liquid, grid_id::snowstorage_liquid);
  state(snow_storage_total, grid_id::snow_storage_total);
  state(days_snow, grid_id::days_snow);
  state(snow_age, grid_id::snow_age);
  auto fresh = [&](own_grid& g, const char* identifier) {
    g.grid = NewZoneGrid();
    Register(g, identifier);
  };
  fresh(snow_rate, grid_id::snow_rate);
  fresh(rain_rate, grid_id::rain_rate);
  fresh(snowcover_outflow, grid_id::snowcover_outflow);
  fresh(melt_from_snowcover, grid_id::melt_from_snowcover);
  // These two exist only with glaciers, which is one reason why SetUpGlaciers has to run earlier.
  if (has_glaciers) {
    fresh(melt_from_firn, grid_id::melt_from_firn);
    fresh(melt_from_ice, grid_id::melt_from_ice);
  }
  if (Dynamic()) SetUpFirnAndBalance();
}

void schneemodellklasse::SetUpPermafrost(statfile_entry* registry, int registry_count) {
  has_permafrost = true;
  // Day counters given in the control file are used (and left to their owner).
  auto day_grid = [&](own_grid& g, const char* identifier) {
    if (const int i = FindGrid(identifier); i != 0) {
      g.grid = memory_grids[i].grid;
      // Marks the grid as borrowed: ReleaseGrid then drops the pointer without freeing memory that
      // belongs to another owner. No entry is registered for it either.
      g.owned = false;
      return;
    }
    g.grid = NewZoneGrid();
    g.file_name.clear();
    g.writecode = 0;
    Register(g, identifier);
  };
  day_grid(SnowFreeDaysGrid, grid_id::snow_free_days);
  day_grid(SnowCoverDaysGrid, grid_id::snow_cover_days);
  ThawCoeffPermaFrost = memory_grids[RequireGrid(grid_id::thaw_coeff_permafrost)].grid;
  PermafrostThawDepth = memory_grids[RequireGrid(grid_id::permafrost_thaw_depth)].grid;
  root_depth1 = memory_grids[RequireGrid(LayerIdentifier(grid_id::root_depth, 1))].grid;

  ReopenControlFile();
  FindSection("[permafrost]", 1);
  permafrost_method = ReadInt("Permafrost-Method for ");
  // PermafrostStep knows one formula, the coefficient times the square root of the snow-free days,
  // so another number is refused.
  if (permafrost_method != 1)
    Fatal("method for permafrost melt must be 1 (alpha*sqrt(time))", snow_err::glacier);
  Min_Snow_Age_Refreeze = ReadFloat("Min_Snow_Age_Refreeze for ");
  Max_SWE_SnowFree = ReadFloat("Max_SWE_SnowFree for ");
  ReadValuePair(control_file, thawdepth_stat.file_name, thawdepth_stat.statcode,
                "name of thaw depth statistics file ");
  thawdepth_stat.Open(*this, registry, registry_count, outflow_precision, "thaw_depth_in_m_",
                      submodel_label);
  CloseControlFile();
}

// -- lake section --

void schneemodellklasse::ReadLakeModel(const std::string& section) {
  // A missing lake grid is not an error: the section is left unread and the diagnostic stream gets
  // a note.
  if (FindGrid(grid_id::lake_codes) == 0) {
    *diag << "INFO: no LAKE-grid was found in " << name << "\n"
          << "Lake modelling is switched off for " << name << "."
          << "[end-entry]";
    return;
  }
  ReadLakeSection(section, [&] {
    lake_flow_control = ReadInt("flow control parameter for ");
    if (lake_flow_control != 0) {
      lake_codes = memory_grids[RequireGrid(grid_id::lake_codes)].grid;
      // The plain ponding grid has precedence and the top one is the substitute. Lakes that are
      // switched on cannot do without one of them.
      int pond = FindGrid(grid_id::ponding_storage);
      if (pond == 0) pond = FindGrid(grid_id::ponding_storage_top);
      if (pond == 0) Fatal(lake_message, err::control_file_open);
      ponding = memory_grids[pond].grid;
    }
  });
}

// -- links --

void schneemodellklasse::SetRadiationCorrection(float** grid) {
  if (flow_control != 0) radiation_correction = grid;
}

float** schneemodellklasse::GetSnowStorageSolid() {
  // Null tells the caller that the snow model is switched off. The grid stays owned by this object
  // and is gone after Release.
  return flow_control != 0 ? snowstorage_solid.grid : nullptr;
}

// Prepares the transfer of the glacier runoff from this model's subbasins to those of the soil
// model. It sums cell weights, builds a list of shares (one per pair of glacier subbasin and soil
// subbasin that have cells in common), maps the cells to their share and lets RebuildQgShares
// compute the factors.
void schneemodellklasse::SetQg(discharge_arrays* qg, const zone_record* soil_zones,
                               int soil_nzones) {
  if (flow_control == 0) return;
  Qg = qg;
  // Set before the early return, so the model counts as linked even without a runoff array or
  // glaciers. The old shares are cleared first as well, so a repeated call leaves nothing of an
  // earlier link.
  initialized = 1;
  qg_shares.clear();
  qg_share_start.assign(static_cast<std::size_t>(nzones) + 2, 0);
  qg_cell_share.clear();
  if (Qg == nullptr || !has_glaciers) return;
  // Without a zone table of the soil this is 0: no cell then finds a soil subbasin and no share
  // arises.
  const int last = soil_zones != nullptr ? std::min(soil_nzones, Qg->nzones) : 0;
  // The soil subbasin of a cell: its code in the soil's zone grid, ranked by the soil's
  // table. The soil's codes and partition may differ from the run's zone grid.
  const int soil_grid = FindGrid(grid_id::zonegrid_soilmodel);
  float** soil_codes = soil_grid > 0 ? memory_grids[soil_grid].grid : reference_grid;
  // A direct table from code to soil subbasin, where 0 means none. If a code occurs twice in the
  // soil's table, the later row holds.
  std::vector<int> soil_index(static_cast<std::size_t>(subbasin_code::max_code) + 1, 0);
  for (int j = 1; j <= last; ++j)
    if (int code = 0; subbasin_code::Of(soil_zones[j].zonenwert, code)) soil_index[code] = j;
  const auto soil_subbasin = [&](int r, int c) {
    int code = 0;
    return soil_codes[r][c] != nodata_value && subbasin_code::Of(soil_codes[r][c], code)
               ? soil_index[code]
               : 0;
  };
  // Weights of the subbasins, of the soil subbasins and of each glacier subbasin's part in
  // each of them, summed in one cell order: a soil subbasin over exactly the cells of a
  // subbasin has the same weight to the last bit.
  qg_soil_weight.assign(static_cast<std::size_t>(last) + 1, 0);
  qg_subbasin_weight.assign(static_cast<std::size_t>(nzones) + 1, 0);
  std::vector<std::vector<double>> part(static_cast<std::size_t>(nzones) + 1);
  // Runs over the full width of the grid, not over row_extents, because a soil subbasin may reach
  // beyond this model's zone. Its weight is therefore added before cells outside the zone are
  // skipped.
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      const int j = soil_subbasin(r, c);
      if (j > 0) qg_soil_weight[j] += CellWeight(r, c);
      if (reference_grid[r][c] == nodata_value) continue;
      const int z = ZoneOf(r, c);
      qg_subbasin_weight[z] += CellWeight(r, c);
      if (j == 0 || !glacier_subbasins[z].has_glacier) continue;
      if (part[z].empty()) part[z].assign(static_cast<std::size_t>(last) + 1, 0);
      part[z][j] += CellWeight(r, c);
    }
  for (int z = 1; z <= nzones; ++z) {
    // The shares of subbasin z occupy the range from its start up to the start of z + 1. With two,
    // none and one share the starts are 0, 2, 2 and the closing entry 3. Within a range they
    // ascend by soil subbasin, which the binary search below depends on.
    qg_share_start[z] = static_cast<int>(qg_shares.size());
    for (std::size_t j = 1; j < part[z].size(); ++j)
      if (part[z][j] > 0) qg_shares.push_back({static_cast<int>(j), 0, part[z][j], 0});
    if (qg_share_start[z] == static_cast<int>(qg_shares.size()) && glacier_subbasins[z].has_glacier)
      *diag << "WARNING: the subbasin " << static_cast<long>(zones[z].zonenwert)
            << " of the snow model has no cell in a subbasin of the soil model: its glacier "
               "runoff does not reach the runoff of the soil model"
            << "[end-entry]";
  }
  qg_share_start[nzones + 1] = static_cast<int>(qg_shares.size());
  // Holds for each cell the position of its share, or -1 where the cell lies outside either zone
  // or its subbasin has no glacier.
  qg_cell_share.assign(static_cast<std::size_t>(nrows + 1) * (ncols + 1), -1);
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      const int j = soil_subbasin(r, c);
      if (j == 0 || reference_grid[r][c] == nodata_value) continue;
      const int z = ZoneOf(r, c);
      const auto first = qg_shares.begin() + qg_share_start[z];
      const auto end = qg_shares.begin() + qg_share_start[z + 1];
      const auto k = std::lower_bound(
          first, end, j, [](const qg_share& s, int soil) { return s.soil_subbasin < soil; });
      if (k != end && k->soil_subbasin == j)
        qg_cell_share[static_cast<std::size_t>(r) * (ncols + 1) + c] =
            static_cast<int>(k - qg_shares.begin());
    }
  qg_subbasin_glacier.assign(static_cast<std::size_t>(nzones) + 1, 0);
  RebuildQgShares();
  // Static glaciers keep their shares: the factors stay.
  if (!Dynamic()) std::vector<int>().swap(qg_cell_share);
}

void schneemodellklasse::RebuildQgShares() {
  // Nothing to do without the cell map: either no link exists or the glaciers are static and SetQg
  // has dropped the map after its one call here.
  if (qg_cell_share.empty()) return;
  for (qg_share& s : qg_shares) s.glacier = 0;
  std::fill(qg_subbasin_glacier.begin(), qg_subbasin_glacier.end(), 0.0);
  // The cell order of SetQg: a subbasin whose glacier lies in one soil subbasin has its
  // whole glacier weight there to the last bit.
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      const int k = qg_cell_share[static_cast<std::size_t>(r) * (ncols + 1) + c];
      if (k < 0) continue;
      const double w = CellWeight(r, c);
      const double g = w * GlacierFraction(r, c);
      qg_shares[static_cast<std::size_t>(k)].glacier += g;
      qg_subbasin_glacier[ZoneOf(r, c)] += g;
    }
  for (int z = 1; z <= nzones; ++z) {
    const double glacier = qg_subbasin_glacier[z], weight = qg_subbasin_weight[z];
    for (int k = qg_share_start[z]; k < qg_share_start[z + 1]; ++k) {
      qg_share& s = qg_shares[static_cast<std::size_t>(k)];
      // Cannot be 0: a share exists only where common cells have weight, and the same cells were
      // added to this sum. Example: weight 100, glacier weight 10, of which 4 lie in a soil
      // subbasin of weight 50, give 0.4 * 100 / 50 = 0.8. A runoff of 2 mm, a volume of 200, then
      // arrives as 1.6 mm over 50, or 80, which is 40 percent.
      const double soil_weight = qg_soil_weight[s.soil_subbasin];
      // The volume, runoff times the subbasin's weight, goes where its glacier lies; without
      // glacier area the cells' weight splits it.
      s.factor =
          glacier > 0 ? (s.glacier / glacier) * (weight / soil_weight) : s.weight / soil_weight;
    }
  }
}

void schneemodellklasse::InitTracers(int& error, int count, const tracer_info_entry* table,
                                     statfile_entry* statfile_registry, int registry_count) {
  error = 0;
  if (flow_control == 0) return;
  teilmodellklasse::InitTracers(error, count, table, statfile_registry, registry_count);
  // The code goes out both ways, in the parameter and as an exception, so the tracers are not
  // bound after a failed set-up of the base.
  if (error != 0) throw error;
  for (int j = 1; j <= ntracers; ++j) {
    const std::string stem = "concflux_tracer_" + std::to_string(j) + "_";
    // The inflow concentration is that of the irrigation or of the input; for tracer 2 the names
    // are concflux_tracer_2_irrigation and concflux_tracer_2_input. The grid is borrowed.
    tracers[j].inflow_conc =
        memory_grids[RequireOneOf3Grids(stem + "irrigation", stem + "input", "!!_no_entry_!!")]
            .grid;
  }
}

void schneemodellklasse::FreeTracers() {
  if (flow_control != 0) teilmodellklasse::FreeTracers();
}

// FlushBuffers and Release both go through this list, so a new statistic has to be entered here or
// it is neither flushed nor closed. It also contains files that were not opened in this run, such
// as those of absent glaciers.
std::vector<owned_statistic*> schneemodellklasse::Statistics() {
  // The flush order: snow, glaciers, permafrost.
  return {&outflow_stat, &melt_stat,     &storage_stat,  &snowdays_stat,
          &snowage_stat, &snowfall_stat, &rainfall_stat, &albedo_stat,
          &qfirn_stat,   &qice_stat,     &qglac_stat,    &qsnowonglac_stat,
          &firn_stat,    &gmb_stat1,     &gmb_stat2,     &thawdepth_stat};
}

void schneemodellklasse::FlushBuffers() {
  if (flow_control == 0) return;
  for (owned_statistic* s : Statistics()) s->Flush();
  // The size is tested besides ntracers because the vector may be shorter than the count, and a
  // tracer without a statistic is passed over.
  for (int i = 1; i <= ntracers && i < static_cast<int>(tracers.size()); ++i)
    if (tracers[i].statistics != nullptr) tracers[i].statistics->Flush();
}

// -- release --

void schneemodellklasse::FreeMemory() {
  // Our own release comes before the base's, since it still uses the registry and the grid
  // extents. Unlike in the destructor, an exception from here reaches the caller.
  if (flow_control != 0) Release();
  modelobject::FreeMemory();
}

void schneemodellklasse::ReleaseGrid(own_grid& g) {
  // Only an entry that still holds this grid is ours to clear.
  if (g.grid != nullptr && g.index > 0 && memory_grids != nullptr &&
      memory_grids[g.index].grid == g.grid)
    UnregisterGrid(g.index);
  g.index = 0;
  // The registry entry is cleared above, before the memory goes, so it does not keep a pointer to
  // a freed grid. Setting both pointers to null makes a second release find nothing left.
  if (g.owned) {
    free_matrix(g.grid, 1, nrows, 1, ncols);
    free_three_d_matrix(g.stack, 1, nrows, 1, ncols, g.highest_layer);
  }
  g.grid = nullptr;
  g.stack = nullptr;
}

void schneemodellklasse::Release() {
  // The file is still open here only if the set-up broke off between opening and closing it.
  if (control_file != nullptr) {
    std::fclose(control_file);
    control_file = nullptr;
  }
  for (own_grid* g : {&snowstorage_solid, &snowstorage_liquid, &snow_storage_total, &days_snow,
                      &snow_age, &snow_rate, &rain_rate, &snowcover_outflow, &melt_from_snowcover,
                      &melt_from_firn, &melt_from_ice, &firn_WE_total, &GlacierMassBalance,
                      &OldGlacierMassBalance, &SnowFreeDaysGrid, &SnowCoverDaysGrid})
    ReleaseGrid(*g);
  // Closing may fail with an exception, so it comes after the grids, whose memory is then already
  // released.
  for (owned_statistic* s : Statistics()) s->Close();
  for (auto* v : {&Qice_els, &Qfirn_els, &Qsnow_els, &qfirn_in, &qsnow_in, &qice_in}) v->clear();
  glacier_subbasins.clear();
  glacier_sums.clear();
  glaciers.clear();
  glacier_index_of_code.clear();
  firn_outflow_cells.clear();
  glacier_rows.Release();
  landuse_layers.clear();
}
