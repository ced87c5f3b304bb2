// Snow accumulation, melt and refreezing per cell, with static glaciers, permafrost and
// the glacier runoff of every subbasin.
//
// Per cell and step precipitation is split into snow and rain, added to a pack of solid
// and liquid water, melted or refrozen, and the liquid water above the holding capacity
// leaves as snow-cover outflow; snow age, snow days and the albedo follow the pack. On
// glacier cells the glacier factors melt the snow, and bare ice or firn melts once the
// pack is gone. Where permafrost grids exist, the thaw depth grows with the square root
// of the snow-free days and caps the root depth of vegetation layer 1. The glacier melt of
// a subbasin passes three linear storages (ice, firn, snow on the glacier) into row 0 of
// the soil model's Qg.
// Melt methods (line 3 of "[snow_model]"; above 4 as 4):
//   1 = degree-day factor, 2 = temperature-wind index, 3 = radiation-corrected degree-day
//   factor with rain-on-snow melt (saturated vapour pressure), 4 = the same with the
//   vapour pressure grid. Glacier methods (line 1 of "[ice_firn]"): 1 = degree-day factors
//   of ice and firn, 2 = with a radiation term; 11 and 12 (21, 22, ...) the same on dynamic
//   glaciers, whose firn is a stack of yearly layers and whose area follows the yearly mass
//   balance through a volume-area relation (snowmod_glacier.cpp).
// Reads:  "precipitation" [mm/step], "corr_temperature", "temperature" or "temperature_14"
//         [degC], "temperature_night" [degC] (steps over 720 min), "wind_speed" [m/s]
//         (methods 2 to 4), "vapor_pressure" [hPa] (method 4), "[elevation_model]" [m],
//         "landuse1".."landuseN" [table index], "ice_firn" [1 ice, 2 firn] or
//         "GlacierizedCells" [-], "global_radiation" [Wh/m2 per step] (glacier method 2),
//         "ThawCoeffPermaFrost" [m/d^0.5], "lake_codes", "ponding_storage" or
//         "ponding_storage_top" [mm], "GlacierCodes" [-] (dynamic), "MPIRegions"; the radiation
//         correction's ratio [-] through its setter.
// Writes: "snowstorage_solid", "snowstorage_liquid", "snow_storage_total" [mm],
//         "days_snow", "snow_age" [d], "snow_rate", "rain_rate", "snowcover_outflow",
//         "melt_from_snowcover", "melt_from_firn", "melt_from_ice" [mm/step]; "albedo" [-]
//         on every computed cell, "firn_WE_stack" [mm], "GlacierMassBalance",
//         "OldGlacierMassBalance" [mm] and, once a year, "GlacierizedCells" and
//         "GlacierCodes" (dynamic glaciers), "PermafrostThawDepth" [m], "SnowFreeDaysGrid",
//         "SnowCoverDaysGrid" [d], lowers "root_depth1" to the thaw depth; row 0 of Qg
//         [mm/step] of the subbasins with glaciers.
// Ref.:   Hock (2003), J. Hydrol. 282, 104-115 (temperature-index melt, with radiation);
//         Murray (1967), J. Appl. Meteor. 6, 203-204 (vapour pressure over ice); Stefan's
//         thaw-depth law, alpha * sqrt(t). Rain on snow: sensible heat of the rain
//         c_w / L_f = 4.19 / 334 = 0.0125 per K, condensation with the psychrometric
//         constant 0.662 hPa/K over the vapour pressure of melting snow, 6.11 hPa.
#pragma once

#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/glacier_share.h"
#include "framework/owned_statistic.h"
#include "framework/row_sums.h"
#include "framework/teilmodellklasse.h"
#include "vertical/snowmod_glacier.h"

struct discharge_arrays;
struct recession_array;

// Error codes of the snow model, each named once.
namespace snow_err {
inline constexpr int glacier = 70, unexpected = 103;
}

// -- kernels --

namespace snowmod {

inline constexpr float pack_threshold_mm = 5;         // a pack above it counts as snow cover
inline constexpr float fresh_snow_mm = 1;             // precipitation that renews the surface
inline constexpr float rain_on_snow_mm_per_d = 2.4f;  // above it the rain-on-snow form melts
inline constexpr int long_step_min = 720;             // longer steps melt in a night and a day part
inline constexpr double m2_per_km2 = 1e6;

// Share of the precipitation falling as snow [-]: 1 at or below t0r - transzone, 0 above
// t0r + transzone, linear between (with transzone 0, t0r itself gives snow).
inline float SnowFraction(float t_degC, float t0r_degC, float transzone_K) noexcept {
  if (t_degC > t0r_degC + transzone_K) return 0;
  if (t0r_degC - transzone_K < t_degC) return (t0r_degC + transzone_K - t_degC) / (2 * transzone_K);
  return 1;
}

// The step's parameters of the melt formulas; factors per day, divided here by the steps
// per day as the formulas need them.
struct melt_params {
  int method = 1;           // 1..4, above 4 as 4
  float t0_degC = 0;        // melt threshold
  float c0 = 0;             // degree-day factor [mm/(degC d)]
  float c1 = 0, c2 = 0;     // melt factor c1 + c2 u [mm/(degC d)], [mm s/(degC d m)]
  float crfr = 0;           // refreezing coefficient [-]
  float rmf = 0;            // seasonal melt factor of the day [mm/(degC d)]
  float steps_per_day = 1;  // [1/d]
};

// Cell inputs of the melt formulas.
struct melt_inputs {
  float t_degC = 0;
  float precip_mm = 0;        // of the whole step
  float wind_m_per_s = 0;     // methods 2 to 4
  float vapour_hPa = 0;       // method 4
  float radiation_ratio = 1;  // corrected to horizontal radiation [-]; 1 without correction
};

// Saturation vapour pressure over ice [hPa] (Murray 1967), as the melt formulas use it.
float SaturationVaporPressureIce(float t_degC) noexcept;

// Potential melt [mm/step] of a pack with solid water at t above t0 (Hock 2003 forms;
// method 3 and 4 with precipitation above 2.4 mm/d: the rain-on-snow energy sum).
float PotentialMelt(const melt_params& p, const melt_inputs& in) noexcept;

// Refreezing of methods 3 and 4 at t at or below t0 for a part of weight w: at most the
// liquid water moves to the solid pack.
inline void Refreeze(float& solid_mm, float& liquid_mm, const melt_params& p, float t_degC,
                     float w) noexcept {
  const float r = std::fabs(p.crfr * p.rmf * (t_degC - p.t0_degC) / p.steps_per_day) * w;
  if (liquid_mm >= r) {
    liquid_mm -= r;
    solid_mm += r;
  } else {
    solid_mm += liquid_mm;
    liquid_mm = 0;
  }
}

// Melts up to `melt` of the solid pack and releases the liquid water above cwh * solid.
// Returns the outflow [mm]; melt_out gets it when the step melted, else 0.
inline float MeltAndRelease(float& solid_mm, float& liquid_mm, float melt_mm, float cwh,
                            float& melt_out_mm) noexcept {
  const float v = std::min(solid_mm, melt_mm);
  liquid_mm += v;
  solid_mm -= v;
  const float w = cwh * solid_mm;
  float outflow = 0;
  melt_out_mm = 0;
  if (liquid_mm > w) {
    outflow = liquid_mm - w;
    if (v > 0) melt_out_mm = outflow;
    liquid_mm = w;
  }
  return outflow;
}

// Albedo of a snow cover of the given age [d]: decaying from the upper to the lower
// bound by 0.05 per day above 0 degC and 0.12 per day otherwise.
float SnowAlbedo(float age_d, float t_degC, float albedo_min, float albedo_max) noexcept;

// Permafrost of a cell: snow-cover and snow-free days and the thaw depth alpha * sqrt(d).
struct permafrost_cell {
  float cover_days = 0;  // [d] of the current snow cover
  float free_days = 0;   // [d] since the ground last refroze
  float thaw_depth = 0;  // [m]
};
// One step: day_step = 1 / steps per day [d].
void PermafrostStep(permafrost_cell& cell, float swe_mm, float thaw_coeff, float day_step,
                    float max_swe_snow_free_mm, float min_snow_age_refreeze_d) noexcept;

// One step of a linear storage with recession constant k [steps]: the exact solution for
// a constant inflow over the step (outflow and inflow in mm/step).
inline float LinearStorage(float outflow, double inflow, double k_steps) noexcept {
  const double e = std::exp(-1.0 / k_steps);
  return static_cast<float>(outflow * e + (1 - e) * inflow);
}

// Minutes from the calendar's epoch to the given date and hour plus `minutes`.
double EpochMinutes(long year, long month, long day, double hour, double minutes) noexcept;

// The year whose evaluation day ends (24:00 of eval_day.eval_month) within a step that
// ends at end_min, the previous step having ended at previous_end_min (both minutes of
// EpochMinutes); 0 when none does. The step's year and the year before are tried.
long GlacierUpdateYear(double previous_end_min, double end_min, long year, int eval_day,
                       int eval_month) noexcept;

// The glacier code a GlacierCodes value stands for; false for nodata, NaN and values
// outside the int range.
inline bool GlacierCode(float value, float nodata, int& code) noexcept {
  if (!(value >= static_cast<float>(INT_MIN) && value < static_cast<float>(INT_MAX)) ||
      value == nodata)
    return false;
  code = static_cast<int>(value);
  return true;
}

// The firn of a stack's yearly layers 1..levels; nodata layers hold none.
inline float FirnSum(const float* layers, int levels, float nodata) noexcept {
  float total = 0;
  for (int k = 1; k <= levels; ++k)
    if (layers[k] != nodata) total += layers[k];
  return total;
}

}  // namespace snowmod

// -- the model --

class schneemodellklasse : public teilmodellklasse {
 public:
  // error: 0 on success, else the code. A failure after the section head leaves the object
  // as far as it got (FreeMemory releases it); a failure of the head itself is also thrown,
  // since there is no object then.
  schneemodellklasse(int& error, diagstream* diag, statfile_entry* statfile_registry,
                     int statfile_registry_count, const std::string& section_name,
                     const std::string& control_file_path, const submodel_settings& run,
                     int substeps);
  ~schneemodellklasse() override;
  schneemodellklasse(const schneemodellklasse&) = delete;
  schneemodellklasse& operator=(const schneemodellklasse&) = delete;

  // -- links and small operations --
  void TimeStep(long hour, long day, long month, long year) override;
  // The end of the step, after the snow evaporation has lowered the solid storage: the
  // total storage, the statistics of the stores (pack, firn, mass balance) and the output
  // of the storage grids hold the step's final state.
  void EndTimeStep(long hour, long day, long month, long year);
  // Partition, storage update and melt or refreezing of one cell for one part of a step
  // of weight w; p gets the snow fraction. Returns the potential melt [mm] times w.
  virtual float PartitionAndMelt(int row, int col, float& p, float t_degC, float w);
  virtual void FlushBuffers();
  virtual void SetRadiationCorrection(float** grid);
  virtual float** GetSnowStorageSolid();
  // Qg of the soil model (rows 0..tracers) and its subbasins (records 1..n, codes in
  // zonenwert): the glacier runoff of a subbasin goes as volume to the soil subbasins its
  // glacier lies in by the soil's zone grid "zonegrid_soilmodel" (the run's zone grid where
  // none is registered), split by glacier area, as mm over each; a subbasin without glacier
  // area at the time splits it by the weight of its cells in each.
  virtual void SetQg(discharge_arrays* qg, const zone_record* soil_zones, int soil_nzones);
  // The handover's factors from the glacier shares of now: at SetQg and after each yearly
  // update.
  void RebuildQgShares();
  // The soil model's per-subbasin intake of glacier runoff, which it empties every step;
  // when set, the runoff goes there instead of into Qg.
  void SetGlacierInflow(recession_array* inflow) { glacier_inflow = inflow; }
  virtual float SeasonalMeltFactor(long day, long month, long year);
  virtual float SeasonalAice(long day, long month, long year);
  virtual float SeasonalAsnow(long day, long month, long year);
  // Saturation vapour pressure over ice [hPa].
  virtual float SaturationVaporPressure(float t_degC);
  // Reads line 1 of the lake section when a "lake_codes" grid exists; runs also when off.
  virtual void ReadLakeModel(const std::string& section);
  // The base's tracers, then the inflow concentration of each; throws a failure's code.
  void InitTracers(int& error, int count, const tracer_info_entry* table,
                   statfile_entry* statfile_registry, int registry_count) override;
  void FreeTracers() override;
  void FreeMemory() override;

  // -- parameters of "[snow_model]" --
  float transzone = 0;                     // half-width of the rain-snow transition [K]
  float T0R = 0;                           // rain-snow threshold [degC]
  float T0 = 0;                            // melt threshold [degC]
  float CWH = 0;                           // water-holding capacity [-] of the solid storage
  float CRFR = 0;                          // refreezing coefficient [-]
  float C0 = 0;                            // degree-day factor [mm/(degC d)]
  float C1 = 0, C2 = 0;                    // melt factor C1 + C2 u [mm/(degC d)], [mm s/(degC d m)]
  float z0 = 0;                            // roughness length [m]
  float RMFMIN = 0, RMFMAX = 0;            // seasonal melt factor bounds [mm/(degC d)]
  float ALBsnow_min = 0, ALBsnow_max = 0;  // [-]
  float rmf_mean = 0, rmf_amplitude = 0;
  float season_factor = 0.017214205f;  // [rad/d], one year
  float season_shift = -80;            // [d], the spring equinox at the rising mean

  // -- glaciers ("[ice_firn]") --
  bool has_glaciers = false;
  int glacier_method = 0;                      // 1, 2 static, above 10 dynamic
  float DDFice = 0, DDFfirn = 0, DDFsnow = 0;  // degree-day factors [mm/(degC d)]
  float MF = 0;                                // melt factor of method 2 [mm/(degC d)]
  float Aice_min = 0, Aice_max = 0, Asnow_min = 0, Asnow_max = 0;  // radiation coefficients
  float aice_mean = 0, aice_amplitude = 0, asnow_mean = 0, asnow_amplitude = 0;
  float kice_els = 0, kfirn_els = 0, ksnow_els = 0;   // recession constants [steps]
  std::vector<float> Qice_els, Qfirn_els, Qsnow_els;  // storage outflows per subbasin [mm/step]
  std::vector<float> qfirn_in, qsnow_in, qice_in;     // their inflows of the step [mm/step]
  struct glacier_subbasin {
    unsigned char has_glacier = 0;
    double open_weight = 0;     // sum of 1 - glacier share over the subbasin's cells
    double glacier_weight = 0;  // sum of the glacier shares
    // n of the previous step's runoff, 0 before the first (a continued run reads it back)
    double last_open_share = 0;
  };
  std::vector<glacier_subbasin> glacier_subbasins;  // 0..nzones
  // Per-subbasin sums of the step forming the weighted means of the glacier melt.
  struct glacier_inflow_sums {
    double firn = 0, ice = 0, snow = 0, weight = 0;
  };
  std::vector<glacier_inflow_sums> glacier_sums;  // 0..nzones
  // Both kinds of sums per grid row, added in row order after the parallel pass.
  struct glacier_row_part {
    glacier_inflow_sums inflow;
    double open_weight = 0, glacier_weight = 0;
  };
  row_sums<glacier_row_part> glacier_rows;  // rows 1..nrows, subbasins 0..nzones
  bool Dynamic() const { return has_glaciers && glacier_method > 10; }

  // -- dynamic glaciers ("[ice_firn]" lines 23-36) --
  int glacier_readgrids = 0;  // 1: firn stack and mass-balance grids from files
  int firn_levels = 0;        // yearly firn layers
  float firn_base = 0;        // [m] elevation above which the initial firn grows
  float deltafirnper100m = 0;
  int GMBEvalDay = 0, GMBEvalMonth = 0;  // date of the yearly update
  float VAscaling = 0, VAexponent = 0;   // V = c A^gamma [10^6 m3], [km2]
  int numElevBands = 0;
  int extraWeightFactorBand0 = 0;
  double ice_density_ratio = 0.85;  // ice to water
  std::vector<glacier_record> glaciers;
  std::map<int, int> glacier_index_of_code;
  glacier_record NewGlacier(int code) const;  // no cells yet, with the section's scaling
  long last_update_year = 0;                  // year of the last yearly update, 0 before the first
  double previous_step_end = std::nan("");    // [min] of EpochMinutes, NaN before the first step

  // -- permafrost ("[permafrost]") --
  bool has_permafrost = false;
  int permafrost_method = 0;
  float Min_Snow_Age_Refreeze = 0;  // [d] of snow cover that refreezes the ground
  float Max_SWE_SnowFree = 0;       // [mm] up to which a cell counts as snow-free

  // -- lakes ("[lake_model]") --
  int lake_flow_control = 0;
  float** lake_codes = nullptr;
  float** ponding = nullptr;

  // -- inputs (borrowed) --
  int layer_count = 1;
  float** elevation = nullptr;
  float** precipitation = nullptr;
  float** temperature = nullptr;
  float** temperature_night = nullptr;
  float** wind_speed = nullptr;
  float** vapor_pressure = nullptr;
  float** albedo = nullptr;
  std::vector<float**> landuse_layers;  // [1..layer_count]
  float** radiation_correction = nullptr;
  float** glacier_grid = nullptr;  // "ice_firn" (static) or "GlacierizedCells" (dynamic)
  float** share_grid = nullptr;    // "GlacierizedCells" where present, else "ice_firn"
  bool share_static = false;       // share_grid is "ice_firn"
  float** GlacierCodes = nullptr;
  float** global_radiation = nullptr;
  float** ThawCoeffPermaFrost = nullptr;
  float** PermafrostThawDepth = nullptr;
  float** root_depth1 = nullptr;
  discharge_arrays* Qg = nullptr;
  recession_array* glacier_inflow = nullptr;
  // Where each subbasin's glacier runoff goes: subbasin z's shares are
  // qg_shares[qg_share_start[z] .. qg_share_start[z + 1]), one per soil subbasin holding
  // cells of z, in the order of the soil subbasins.
  struct qg_share {
    int soil_subbasin = 0;
    double factor = 0;   // [-] mm over the soil subbasin per mm over the subbasin
    double weight = 0;   // [-] summed weight of the subbasin's cells in the soil subbasin
    double glacier = 0;  // [-] the same weights times their glacier shares
  };
  std::vector<qg_share> qg_shares;
  std::vector<int> qg_share_start;          // 0..nzones + 1
  std::vector<double> qg_subbasin_weight;   // [-] summed cell weight of each subbasin, 0..nzones
  std::vector<double> qg_subbasin_glacier;  // [-] its glacier part in soil subbasins, 0..nzones
  std::vector<double> qg_soil_weight;       // [-] summed cell weight of each soil subbasin
  // Per cell (r * (ncols + 1) + c): its entry of qg_shares, -1 for none. Kept only while
  // the glacier shares can change.
  std::vector<int> qg_cell_share;

  // -- grids the model registers --
  struct own_grid {
    float** grid = nullptr;
    int index = 0;  // registry entry, 0 while unregistered
    int writecode = 0;
    std::string file_name;
    bool owned = true;         // false: another object registered it
    float*** stack = nullptr;  // [r][c][0..highest_layer] of a stack entry
    int highest_layer = 0;
  };
  own_grid snowstorage_solid, snowstorage_liquid, snow_storage_total, days_snow, snow_age,
      snow_rate, rain_rate, snowcover_outflow, melt_from_snowcover, melt_from_firn, melt_from_ice,
      firn_WE_total, GlacierMassBalance, OldGlacierMassBalance, SnowFreeDaysGrid, SnowCoverDaysGrid;
  // firn_WE_total.stack is the firn stack: layer 0 the total, 1 the youngest year.
  float*** FirnStack() const { return firn_WE_total.stack; }

  // -- glacier records (snowmod_glacier.cpp) --
  void BuildGlaciers();
  void MeasureGlaciers(int code, bool all_cells);
  void AssignBandCells(int code);
  void GrowGlacier(int code);
  void UpdateGlaciers();

  // -- working values of the step --
  snowmod::melt_params step_melt;  // the melt formulas' parameters of the step
  float rmf = 0;                   // seasonal melt factor [mm/(degC d)]
  float asnow = 0;                 // seasonal radiation coefficients of snow and firn, and of ice
  float aice = 0;

  // -- output --
  owned_statistic outflow_stat, melt_stat, storage_stat, snowdays_stat, snowage_stat, snowfall_stat,
      rainfall_stat, albedo_stat, qfirn_stat, qice_stat, qsnowonglac_stat, qglac_stat, firn_stat,
      gmb_stat1, gmb_stat2, thawdepth_stat;

 protected:
  bool IsActiveCell(int r, int c) const {
    return reference_grid[r][c] != nodata_value &&
           (mpi_regions == nullptr ? mpi_region == 0 : mpi_regions[r][c] == mpi_region);
  }
  int ZoneOf(int r, int c) const { return zone_index[static_cast<int>(reference_grid[r][c])]; }
  // Glacier share of a cell in 0..1 (0 without glaciers).
  float GlacierFraction(int r, int c) const {
    if (share_grid == nullptr) return 0;
    return glacier_share::Of(share_grid[r][c], !share_static);
  }
  float CellWeight(int r, int c) const {
    if (rel_cell_area == nullptr) return 1;
    const float w = rel_cell_area[r][c];
    return w > nodata_value ? w : 1.0f;
  }

 private:
  void Construct(statfile_entry* registry, int registry_count);
  void ReadSection();
  void OpenStatistics(statfile_entry* registry, int registry_count);
  void SetUpGlaciers(statfile_entry* registry, int registry_count);
  void ReadDynamicLines();
  void CheckGlacierGrids();
  void CheckGlacierCodes();
  void SetUpFirnAndBalance();
  void BindInputs();
  void RegisterGrids();
  void SetUpPermafrost(statfile_entry* registry, int registry_count);
  void ReopenControlFile();
  void CloseControlFile();
  float** NewZoneGrid();
  void Register(own_grid& g, const char* identifier);
  void ReleaseGrid(own_grid& g);
  void Release();
  // The glacier runoff's storages: written at the run's end, read back on a warm start
  // (readgrids 1); the dynamic glaciers' volume and area likewise (glacier_readgrids 1).
  std::string GlacierRunoffFileName() const;
  std::string GlacierRecordsFileName() const;
  // The glacier shares and codes the yearly updates leave, beside the firn stack: written
  // at the run's end, read back into "GlacierizedCells" and "GlacierCodes" at set-up
  // (glacier_readgrids 1) before anything derives from them.
  std::string GlacierSharesFileName() const;
  std::string GlacierCodesFileName() const;
  // The files above that the run writes, claimed at set-up.
  void ClaimGlacierStateFiles();
  void WriteGlacierRunoff();
  void ReadGlacierRunoff();
  void WriteGlacierRecords();
  void ReadGlacierRecords();
  void WriteGlacierGrids();
  void ReadGlacierGrids();
  // Each glacier's area of its shares [km2], in list order: the sum of share times cell
  // area over the cells bearing its code.
  std::vector<double> ShareAreas();
  // The shares in force must give each glacier the area the records file holds from the
  // end of the run that wrote it: else code 71.
  void CheckShareAreas(const std::vector<double>& stored, const std::string& records_path);
  std::string shares_in_force;  // the file the glacier shares came from, for messages
  // No glacier share and code grids to read back (files of an older version): the input
  // grids stand, and the records file read after them says whether they fit.
  bool shares_from_input = false;
  // One entry on the input grids standing in for the shares: an INFO when the records'
  // areas confirmed them, else a WARNING that says why they are unchecked.
  void ReportSharesFromInput(const std::string& unchecked_because);

  // -- step --
  // Returns 0, or the code a land-use lookup threw.
  int ComputeRow(int r);
  void SnowCell(int r, int c, float precip, float t);
  // The pack's tracers: decay and the precipitation's inflow before the pack takes the
  // water, then what leaves with the outflow.
  void TracersIn(int r, int c, float precip);
  void TracersOut(int r, int c, float outflow);
  void GlacierCell(int r, int c, float precip, float t);
  // Firn layers 1..firn_levels-1 of a cell give up to m [mm]; returns what they gave.
  float MeltFirnLayers(int r, int c, float m);
  void YearlyFirnShift();
  // After the update moved the glacier edges: the firn of each cell keeps its water over
  // the new glacier share; a cell that left its glacier melts its firn into its pack.
  void KeepFirnOverNewShares();
  // The canopy water of a cell the update made wholly glacier joins its pack, and each
  // tracer with it in its own form.
  void TakeCanopyOntoWholeGlacierCells();
  void CommonTail(int r, int c, float precip, float t);
  void StatisticsPass();
  void StorePass();
  void GlacierRunoff();
  void BeginStatistics();
  void EndStatistics();
  void WriteOutput();

  std::vector<owned_statistic*> Statistics();
  std::vector<int> row_error;  // per row: a land-use lookup's code, 0 when none
  // Cells whose pack outflow became firn melt this step (their snow on the glacier is 0).
  std::vector<unsigned char> firn_outflow_cells;
  // The glacier shares and firn layers before the yearly update, per cell (made at the
  // first update).
  std::vector<float> shares_before_update, firn_before_update;
  // Cells of one glacier scan: the whole raster (code < 0) or the glacier's bounding box
  // widened by one cell, in row order within each row's extent.
  template <class Visit>
  void ForZoneCells(int code, Visit visit);
};
