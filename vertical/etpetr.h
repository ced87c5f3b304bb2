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
//         "SSDTemp" [1/1]; lowers the snow storage [mm] in place.
// Ref.:   Monteith (1965), Symp. Soc. Exp. Biol. 19, 205-234 (Penman-Monteith);
//         Allen et al. (1998), FAO Irrigation and Drainage Paper 56 (reference values);
//         Hamon (1961), J. Hydraul. Div. ASCE 87, 107-120; Wendling et al. (1991),
//         Z. Meteorol. 41, 468-475; Haude (1955), Mitt. Dt. Wetterdienst 11.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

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

  // -- step --
  virtual void SnowEvaporation(long hour, long day, long month, long year);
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
  float part_hours = 0;                // [h]
  float day_of_year = 0;
  float daily_amplitude = 0;        // [K]
  float annual_amplitude_term = 0;  // [-]

  // -- fluxes (owned grids, rewritten each step) [mm/step] --
  std::vector<float**> pot_transpiration;            // [0..n], [0] = cell total
  std::vector<float**> real_transpiration;           // [0..n], [0] = cell total
  std::vector<float**> potential_interception_evap;  // [0..n], [0] = sum of the layers
  float** potential_evaporation = nullptr;
  float** real_evaporation = nullptr;
  float** snow_evaporation = nullptr;
  float** corrected_radiation = nullptr;  // [Wh/m2 per step]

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
  // Layer 0 completed with interception and snow evaporation, statistics and output.
  void CloseActualBooks();

  std::string method_tag;  // method name in the statistics headers
};
