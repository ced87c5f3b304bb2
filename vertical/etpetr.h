// Potential and actual evapotranspiration per vegetation layer.
//
// Every step the potential transpiration, interception evaporation and soil evaporation
// of every vegetation layer are computed; the snow cover evaporates first from the snow
// model's storage; at the end of the step the interception and snow evaporation are added
// to the actual transpiration that the soil model wrote, and the books are written.
// Methods (first own line of the section):
//   1 = Penman-Monteith per layer with a night and a day part,
//   2 = HAMON, 3 = WENDLING, 4 = HAUDE (one layer, steps of a day or longer).
// Reads:  "temperature" or "corr_temperature" [°C] ("temperature_14" for HAUDE),
//         "temperature_night" [°C] (method 1, steps over 720 min), "air_pressure" [hPa],
//         "air_humidity" [1/1] or "vapor_pressure" [hPa] (HAUDE: the "_14" grids),
//         "net_radiation" or "global_radiation" [Wh/m2 per step], "sunshine_duration"
//         [1/1], "wind_speed" [m/s], "albedo" [-], the land-use grids per layer k
//         ("landuse"k, "leaf_area_index"k [-], "vegetation_coverage_degree"k [-],
//         "SurfaceCanopyResistance"k, "SurfaceIntercepResistance"k [s/m],
//         "RoughnessLength"k [m]), "SurfaceEvaporationResistance" [s/m],
//         "[elevation_model]" [m], "MPIRegions", "lake_codes" and "ponding_storage" or
//         "ponding_storage_top" [mm]; the radiation correction's ratio [-] and the snow
//         model's solid storage [mm] through their setters; "interception_evaporation0"
//         [mm/step] once registered.
// Writes: "pot_transpiration"k, "real_transpiration"k, "potential_InterceptionEvap"k
//         (k = 0..n, 0 = cell total), "potential_evaporation", "real_evaporation",
//         "snow_evaporation" [mm/step], "AspectCorrectedGlobalRadiation" [Wh/m2 per step],
//         "SSDTemp" [1/1]; lowers the snow storage [mm] in place. At a run's end the daily
//         sunshine beside the ETP grid ("_sunshine.txt", "_sunshine.grd"), which a
//         continued run reads back.
// Ref.:   Monteith (1965), Symp. Soc. Exp. Biol. 19, 205-234 (Penman-Monteith);
//         Allen et al. (1998), FAO Irrigation and Drainage Paper 56 (reference values);
//         Hamon (1961), J. Hydraul. Div. ASCE 87, 107-120; Wendling et al. (1991),
//         Z. Meteorol. 41, 468-475; Haude (1955), Mitt. Dt. Wetterdienst 11.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "framework/glacier_share.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"

// Error codes of the evapotranspiration model, each named once.
namespace etp_err {
inline constexpr int parameters = 10, method = 44, monthly_values = 45, inputs = 46,
                     lake_method = 211, unexpected = 103;
}

// -- kernels --

// Radiation ratio below which the relative sunshine duration cs0 + cs1 t + cs2 t^2 +
// cs3 t^3 is 0: the extremum of the cubic, else the root of the quadratic or of the line,
// in 0..1. False when there is none (or when cs1..cs3 are all 0).
bool SunshineThreshold(const float cs[4], float& threshold) noexcept;

// Takes up to `demand` out of `store` (never below 0) and lowers both; returns the amount.
inline float TakeUpTo(float& store, float& demand) noexcept {
  float w = demand < store ? demand : store;
  if (w < 0) w = 0;
  store -= w;
  demand -= w;
  return w;
}

// Clear-sky short-wave radiation of the daylight parts of a step [Wh/m2]: per part the
// beam through the transmissivity over the air mass (p / p0) / cos z, times cos z.
// cos_zenith: parts 1..parts; part_hours [h]; pressure_ratio = p / 1013.
double ClearSkyRadiation(const float* cos_zenith, int parts, float part_hours, float transmissivity,
                         double pressure_ratio) noexcept;

// Radiation of one cell in a step with daylight.
struct radiation_params {
  float c[4];           // radiation ratio from sunshine; c[0] the diffuse share [-]
  float cs[4];          // relative sunshine from the radiation ratio [-]
  float ssd_threshold;  // radiation ratio at which the sunshine reaches 0 [-]
};
struct radiation_inputs {
  double r0;                // clear-sky radiation [Wh/m2]
  const float* sunshine;    // relative sunshine duration [1/1], or null
  const float* radiation;   // measured radiation [Wh/m2], or null
  const float* correction;  // slope and shadow ratio [-], or null
};
struct radiation_of_cell {
  double s;         // relative sunshine duration [1/1]
  float t;          // radiation ratio [-]
  float corrected;  // radiation on the cell's slope [Wh/m2], not yet limited
};
radiation_of_cell RadiationOfCell(const radiation_inputs& in, const radiation_params& p) noexcept;

// One vegetation layer and one part (night 0, day 1) of a step in the Penman-Monteith
// form E = (A D/g + Q) / (D/g + 1 + rs/ra), energies in mm of water.
struct pm_input {
  int part = 1;                      // 1 day, 0 night
  bool top = true;                   // the first layer: it receives the radiation
  bool lowest = true;                // no present layer below: it gives the soil evaporation
  bool lake = false;                 // open water at the lowest layer
  double vcf = 0, lai = 0;           // coverage [-], leaf area index [-]
  double rsc = 0, rsi = 0, rse = 0;  // canopy, interception, soil resistances [s/m]
  double z0 = 0;                     // roughness length [m]
  double kappa = 0.3, b = 10;        // extinction [-], resistance per leaf area above [s/m]
  double lai_above = 0;              // [-]
  double t = 0;                      // air temperature of the part [°C]
  double e_s = 0, e = 0;             // saturation and actual vapour pressure [hPa]
  double p = 1013;                   // air pressure [hPa]
  double u = 0;                      // wind speed [m/s]
  double f = 1;                      // time fraction of the part [-]
  double time_step = 1440;           // [min]
  bool use_net_radiation = false;
  double net_radiation = 0;  // of the part [Wh/m2]
  double s = 0;              // relative sunshine duration [1/1]
  double short_wave = 0;     // net short-wave radiation of the step [Wh/m2]
  double c0 = 0.2;           // diffuse share: cloud term of the long-wave loss [-]
  double sigma_step = 0;     // Stefan-Boltzmann constant times the step [Wh/(m2 K4)]
};
// Carried down the layers of a cell: the top layer's aerodynamic resistance and the
// energy of each part that the layers above did not absorb.
struct pm_carry {
  double ra1 = 0;          // [s/m]
  float night_energy = 0;  // [mm]
  float day_energy = 0;    // [mm]
};
struct pm_output {
  float transpiration = 0;  // [mm]
  float soil = 0;           // potential soil evaporation [mm]
  float interception = 0;   // potential interception evaporation [mm]
};
pm_output PenmanMonteith(const pm_input& in, pm_carry& carry) noexcept;

// HAMON: F 0.1651 (2 day fraction) 216.7 e_s / (T + 273.3) [mm/d].
float Hamon(double factor, double day_fraction, double t_degC) noexcept;
// WENDLING: (R 0.36 (1.1 - a) + 93 fk) (T + 22) / ((T + 123) 150) [mm/d], R in Wh/m2.
float Wendling(float radiation, float albedo, float fk, float t_degC) noexcept;
// HAUDE: fh e_s(T14) q at most 7 mm/d, q = 1 - relative humidity, or from the vapour
// pressure e: 1 - e / e_s limited to 0..1.
float Haude(float fh, double t_degC, bool from_humidity, double humidity,
            double vapour_pressure) noexcept;

// -- the model --

class verdunstungsmodellklasse : public teilmodellklasse {
 public:
  // error: 0 on success, else the code. A failure after the section head leaves the object
  // as far as it got (FreeMemory releases it); a failure of the head itself is also thrown,
  // since there is no object then.
  verdunstungsmodellklasse(int& error, diagstream* diag, const std::string& section_name,
                           const std::string& control_file_path, const submodel_settings& run,
                           int substeps, statfile_entry* statfile_registry,
                           int statfile_registry_count);
  ~verdunstungsmodellklasse() override;
  verdunstungsmodellklasse(const verdunstungsmodellklasse&) = delete;
  verdunstungsmodellklasse& operator=(const verdunstungsmodellklasse&) = delete;

  // -- pure functions --
  // Real roots of x^2 + p x + q (x1 <= x2); the count 0, 1 or 2.
  static int SolveQuadratic(float& x1, float& x2, float p, float q);
  // Saturation vapour pressure over water [hPa] at T [°C].
  static float SaturationVapourPressure(float t_degC);

  // -- links and small operations --
  virtual void FlushBuffers();
  virtual void SetSnowStorageSolid(float** grid);
  virtual void SetRadiationCorrection(float** grid);
  // Binds "soil_storage" and "available_soil_moisture" for SimpleRealEvapotranspiration.
  virtual void BindSoilStorage();
  // Reads the open-water parameters of the lake section when a "lake_codes" grid exists;
  // runs also when the model is off.
  virtual void ReadLakeModel(const std::string& section);
  virtual void SubstepHook() {}
  void FreeMemory() override;

  // -- continued runs --
  // The daily sunshine the nights take their long-wave loss from is carried into a run
  // continued from this one: written at every run's end into two files beside the ETP grid,
  // "<ETP grid>_sunshine.txt" (the step length and the count of the day under way) and
  // "<ETP grid>_sunshine.grd" (the sum of that day, or the mean of the last day), and read
  // back at set-up when read_flag, the soil model's read flag, is 1.
  virtual void ReadSunshine(int read_flag);
  std::string SunshineStateFileName() const;
  std::string SunshineGridFileName() const;

  // -- step --
  // Potential evapotranspiration of every layer, the radiation of the step and, for
  // daily Penman-Monteith, the day and night temperatures.
  virtual void PotentialEvapotranspiration(long hour, long day, long month, long year);
  // Potential transpiration of layer k in one part of the step at cell (row, col);
  // soil and interception evaporation through the out arguments.
  virtual float PenmanMonteithLayer(int k, int row, int col, int part, float& soil_evaporation,
                                    double t_degC, double fraction, float& interception,
                                    double& ra1, float& night_energy, float& day_energy, double s,
                                    double short_wave, float lai_above);
  virtual void SnowEvaporation(long hour, long day, long month, long year);
  // Writes the snow's solid storage file again after the snow evaporation, when it is due.
  void RewriteSnowStorage();
  virtual void BeginRealEvapotranspiration(long hour, long day, long month, long year);
  virtual void EndRealEvapotranspiration(long hour, long day, long month, long year);
  // Actual evapotranspiration from the potentials without a soil model: withdrawn from
  // "soil_storage" (scaled down below 60 % of "available_soil_moisture") or, on lake
  // cells, from the ponding water; then the books as EndRealEvapotranspiration keeps them.
  virtual void SimpleRealEvapotranspiration(long hour, long day, long month, long year);

  // -- parameters (section) --
  std::array<float, 14> PEC{};  // HAMON monthly factors; [0] = December, [13] = January
  float fk = 0;                 // WENDLING coast factor [-]
  std::array<float, 14> fh{};   // HAUDE monthly factors [mm/hPa], indexed like PEC
  std::array<float, 14> temperature_amplitude{};  // daily amplitude per month [K]
  float amplitude_scale_height = 0;               // [m]
  float amplitude_fraction_day = 0;               // share added in the bright day [-]
  float amplitude_fraction_night = 0;             // 1 - amplitude_fraction_day
  float annual_variability = 0;                   // amplitude of the annual shift [-]
  float CS[4] = {};                               // relative sunshine from the radiation ratio
  float radiation_coefficients[4] = {};  // radiation ratio from sunshine; [0] diffuse share
  float transmissivity_mean = 0, transmissivity_amplitude = 0;  // [-]
  float ssd_threshold = 0;  // radiation ratio at which the sunshine reaches 0 [-]
  double sigma_step = 0;    // Stefan-Boltzmann constant times the step [Wh/(m2 K4)]
  // Lake section.
  int lake_flow_control = 0;
  int lake_init_method = 0;
  float open_water_resistance = 0;  // [s/m]
  float z0_OpenWater = 0;           // [m]
  float open_water_lai = 0;         // [-]
  float Albedo_OpenWater = 0;       // [-]
  float open_water_coverage = 0;    // [-]

  // -- inputs (borrowed from the registry or the setters) --
  enum input_flag : int {
    has_air_pressure = 1,
    has_radiation = 4,
    has_sunshine = 8,
    has_humidity = 32,
    has_vapour_pressure = 64
  };
  int input_flags = 0;
  int use_net_radiation = 0;  // 1: "net_radiation", 0: "global_radiation"
  int layers = 1;             // vegetation layers n
  float** albedo = nullptr;
  float** elevation = nullptr;
  float** humidity = nullptr;
  float** vapour_pressure = nullptr;
  float** air_pressure = nullptr;
  float** radiation = nullptr;
  float** sunshine = nullptr;
  float** wind = nullptr;
  float** temperature = nullptr;
  float** temperature_night = nullptr;
  float** soil_moisture = nullptr;
  float** soil_storage = nullptr;
  float** snow_storage_solid = nullptr;
  float** radiation_correction = nullptr;
  float** interception_evaporation = nullptr;
  int interception_found = 0;
  // The glacier share of each cell, where the snow model keeps one: the soil and the
  // interception evaporate on the open share only, in mm over that share.
  float** glacier_share_grid = nullptr;
  bool glacier_share_static = false;
  bool glacier_share_looked_up = false;
  float OpenShare(int r, int c) const {
    return glacier_share_grid == nullptr
               ? 1.0f
               : 1.0f - glacier_share::Of(glacier_share_grid[r][c], !glacier_share_static);
  }
  float** evaporation_resistance = nullptr;
  float** lake_codes = nullptr;
  float** ponding = nullptr;
  std::vector<float**> landuse;  // [0] multilayer index (n > 1), [1..n] layer land use
  std::vector<float**> root_depth, leaf_area_index, vegetation_coverage, canopy_resistance,
      interception_resistance, roughness_length;  // [1..n]

  // -- states --
  float** ssd_temp = nullptr;  // "SSDTemp": sum, then daily mean of the sunshine [1/1]
  int daylight_steps = 0;
  int day_open = 0;
  float transmissivity = 0;            // of the day [-]
  std::array<float, 25> cos_zenith{};  // of the middle of each daylight part, [1..24]
  int daylight_parts = 0;              // parts of the step's daylight, 1..24
  float part_hours = 0;                // [h]
  float day_of_year = 0;
  float daily_amplitude = 0;        // [K]
  float annual_amplitude_term = 0;  // [-]
  // What the sunshine book does on every cell before the step's radiation.
  enum class ssd_book { keep, restart, mean };
  ssd_book ssd_action = ssd_book::keep;
  float hamon_factor = 0;      // HAMON's factor of the day [-]
  float radiation_limit = 0;   // [Wh/m2 per step]
  double clear_sky_scale = 1;  // steps longer than a day: step / day [-]

  // -- fluxes (owned grids, rewritten each step) [mm/step] --
  std::vector<float**> pot_transpiration;            // [0..n], [0] = cell total
  std::vector<float**> real_transpiration;           // [0..n], [0] = cell total
  std::vector<float**> potential_interception_evap;  // [0..n], [0] = sum of the layers
  float** potential_evaporation = nullptr;
  float** real_evaporation = nullptr;
  float** snow_evaporation = nullptr;
  float** corrected_radiation = nullptr;  // [Wh/m2 per step]

  // -- other objects' grids written for one step only --
  // The day and night temperatures and the slope-corrected radiation replace the
  // interpolated values during the step; their own values come back at its end.
  float** saved_temperature = nullptr;
  float** saved_temperature_night = nullptr;
  float** saved_radiation = nullptr;
  bool temperature_lent = false, radiation_lent = false;  // written this step

  // -- output --
  // One statistics file with its own copy of the zone table.
  struct statistic {
    std::vector<zone_record> zones;
    std::unique_ptr<zonalstatistic> file;
    std::string file_name;
    void Add(int r, int c, int zone, double value) { file->Add(r, c, zone, value, 1.0); }
  };
  std::vector<statistic> etp_stats, eip_stats, etr_stats;  // [0..n]
  statistic rgex_stats, evaporation_real_stats, evap_stats, snow_evaporation_stats;
  std::vector<std::string> etp_grid_name, eip_grid_name, etr_grid_name;  // [0..n]
  std::string radiation_grid_name, evaporation_real_grid_name, evap_grid_name,
      snow_evaporation_grid_name;
  std::vector<int> etp_index, eip_index, etr_index;  // registry entries, 0 = none
  int evaporation_real_index = 0, evap_index = 0, snow_evaporation_index = 0, radiation_index = 0,
      ssd_temp_index = 0;
  int etp_writecode = 0, eip_writecode = 0, etr_writecode = 0, evap_writecode = 0,
      evaporation_real_writecode = 0, snow_evaporation_writecode = 0, rgex_writecode = 0;
  int etp_statcode = 0, eip_statcode = 0, etr_statcode = 0, evap_statcode = 0,
      evaporation_real_statcode = 0, snow_evaporation_statcode = 0, rgex_statcode = 0;

 protected:
  // A cell of the zone grid in this object's region.
  bool IsActiveCell(int r, int c) const {
    return reference_grid[r][c] != nodata_value &&
           (mpi_regions == nullptr ? mpi_region == 0 : mpi_regions[r][c] == mpi_region);
  }
  bool LayerPresent(int k, int r, int c) const { return landuse[k][r][c] != nodata_value; }
  bool IsLakeCell(int r, int c) const {
    return lake_codes != nullptr && ponding != nullptr && lake_codes[r][c] > 0 && ponding[r][c] > 0;
  }
  int ZoneOf(int r, int c) const { return zone_index[static_cast<int>(reference_grid[r][c])]; }
  // "MPIRegions" once it is registered.
  void BindRegions();
  void StoreDate(long hour, long day, long month, long year);

 private:
  void Construct(statfile_entry* registry, int registry_count);
  void ReadSection();
  void ReadMonthlyValues(std::array<float, 14>& values, const char* parameter,
                         const char* method_name);
  int ReadLineValues(float* values, int count);
  void CheckParameters();
  void SetInputFlags();
  void BindInputs();
  void RegisterGridsAndStatistics(statfile_entry* registry, int registry_count);
  float** NewOwnGrid(float inside);
  void OpenStatistic(statistic& s, int statcode, int precision, const std::string& file_name,
                     const std::string& description, const char* submodel, statfile_entry* registry,
                     int registry_count);
  void ReleaseGrid(float**& grid, int& index);
  void Release();
  void ClaimSunshineFiles();
  void WriteSunshine();
  // Layer 0 completed with interception and snow evaporation, statistics and output.
  void CloseActualBooks();
  // The step's values that every cell reads, set serially before the cell loop.
  void PrepareRadiation();
  void PotentialOfCell(int r, int c);
  // Gives the grids written for the step their own values back.
  void ReturnLentGrids();
  void AddPotentialStatistics();

  std::string method_tag;  // method name in the statistics headers
};
