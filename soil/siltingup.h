// Sealing of bare tilled soil by rain: the infiltration capacity of a cell falls from
// 65 mm/h toward a final rate set by the soil texture as rain energy accumulates since
// the last long dry spell, faster shortly after tillage. Water above the capacity leaves
// the soil model's input as direct runoff.
// Reads:  input water ("throughfall0", "snowcover_outflow" or "precipitation") [mm/step],
//         changed in place; "SurfStorSiltingUp" [mm], changed in place; elevation [m];
//         "landuse<k>", "vegetation_coverage_degree<k>"; "soil_types"; "MPIRegions",
//         "RelCellArea"; "SurfaceRoutingWeights" (presence only); "GlacierizedCells" or
//         "ice_firn" (the store is taken on a cell's open share only).
// Tracers: "concstor_tracer_<k>_SiltingUpModel" is the concentration of the store's water;
//         the concentration of the input water is changed in place with it.
// Writes: "SiltingUpDisposition" [m2/J], "RainPause" [d], "KineticEnergy" [J/m2],
//         "TimeSinceLastSoilTillage" [d], "DirectRunoffSiltingUp" [mm/step],
//         "SiltingUpSpareCapacity" [mm/step]: what the sealed surface could still take in the
//         step; the soil takes the store surface routing leaves in later sub-steps up to it.
// Ref.:   Wischmeier and Smith (1978), USDA Agric. Handbook 537 (rain energy per mm);
//         Shirazi and Boersma (1984), Soil Sci. Soc. Am. J. 48 (geometric mean diameter).
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "framework/owned_statistic.h"
#include "framework/teilmodellklasse.h"
#include "framework/zone_cells.h"

namespace siltingup_err {
inline constexpr int code_list = 10, unexpected = 103;
}

namespace siltingup {

inline constexpr float fresh_capacity_mm_per_h = 65;
inline constexpr float rain_threshold_mm_per_h = 0.05f;
inline constexpr float max_energy_intensity_mm_per_h = 76.2f;
inline constexpr float max_energy_J_per_m2_mm = 28.33f;
inline constexpr float min_tillage_age_d = 0.3f;
// Spare capacity of a cell whose surface silting-up does not seal.
inline constexpr float no_capacity_limit = std::numeric_limits<float>::max();

// Log-sums of the grain classes (clay, silt, sand, stones 1..4) from their limits in um.
struct grain_sums {
  double clay, silt, sand, stones[4];
};
grain_sums GrainSums();

// Geometric mean grain diameter [um]; fractions: sand, silt, clay, stones 1..4.
double GeometricMeanDiameter(const grain_sums& s, const double fractions[7]);
// Final infiltration rate [mm/h].
double FinalInfiltration(double dg_um, double sand);
// Kinetic energy of rain per mm [J/(m2 mm)] at intensity i [mm/h].
float RainEnergy(float i_mm_per_h);
// Days since the last tillage at Julian day jd; days[0..n], days[0] the last tillage
// of the year before. n 0: no tillage, 0.
float TimeSinceTillage(int jd, int n, const int* days);
// Disposition [m2/J].
double Disposition(double dg_um, double sand, double tsbb_d);

// One cell of a step. Inputs and state in, results out.
struct cell_state {
  float p = 0;          // input water [mm/step], becomes what infiltrates
  float store = 0;      // surface water [mm], handed on with the input: becomes 0
  float rainpause = 0;  // [d]
  float ekin = 0;       // [J/m2]
  float tsbb = 0;       // [d]
  float sdisp = 0;      // [m2/J]
  float qdsu = 0;       // [mm/step]
  float spare = 0;      // [mm/step] capacity beyond what infiltrates, no_capacity_limit: none
};
struct cell_inputs {
  float step_min = 60;
  float cover = 0;  // Cv [-]
  double dg_um = 0, fr_mm_per_h = 0, sand = 0;
  int julian_day = 0;
  int tillage_count = 0;
  const int* tillage_days = nullptr;
  double para_d = 0;
};
void CellStep(cell_state& s, const cell_inputs& in);

// Concentrations of the two waters a cell's surface water W [mm] of concentration `mixed`
// splits into: the silting-up runoff qdsu [mm] and the rest, which infiltrates. A
// non-evaporating tracer's runoff is capped at max_conc (0: no cap) while water is left to
// carry the excess; the amounts of both add up to W x mixed.
struct tracer_split {
  double runoff = 0, infiltrating = 0;
};
inline tracer_split SplitTracer(double mixed, double w, double qdsu, bool evaporating,
                                double max_conc) {
  tracer_split t{mixed, mixed};
  const double rest = w - qdsu;
  if (evaporating || max_conc <= 0 || !(rest > 0) || mixed <= max_conc) return t;
  t.runoff = max_conc;
  t.infiltrating = (w * mixed - qdsu * max_conc) / rest;
  return t;
}

}  // namespace siltingup

class siltingupclass : public teilmodellklasse {
 public:
  // No snow model keeps the glacier share: the whole cell is open.
  void IgnoreGlaciers() {
    glaciers_ignored = true;
    glacier_grid = nullptr;
  }
  siltingupclass(int& error, diagstream* diag, statfile_entry* statfile_registry,
                 int statfile_registry_count, const std::string& section_name,
                 const std::string& control_file_path, const submodel_settings& run);
  ~siltingupclass() override;

  void FreeMemory() override;
  void InitTracers(int& error, int count, const tracer_info_entry* table,
                   statfile_entry* statfile_registry, int registry_count) override;
  void FreeTracers() override;
  void TimeStep(long hour, long day, long month, long year) override;
  void FlushBuffers();

  struct own_grid {
    float** grid = nullptr;
    int index = 0;
    int writecode = 0;
    std::string file_name;
  };
  own_grid SDISP, RAINPAUSE, EKIN, TSBB, QDSU, SPARE;
  std::vector<double> ParA;      // [d] per subbasin index
  std::vector<int> listed_code;  // per subbasin index, see subbasin_list::ReadCodeList
  owned_statistic sdisp_stat, qdsu_stat;
  int layer_count = 1;
  bool has_surface_routing = false;

  float** input_water = nullptr;
  float** elevation = nullptr;
  float** soil_types = nullptr;
  float** surface_store = nullptr;
  std::vector<float**> landuse_layers, coverage_layers;  // 1..layer_count
  std::vector<float**> tracer_upstream;                  // 1..ntracers
  float** glacier_grid = nullptr;                        // null: no glaciers
  bool glaciers_ignored = false;
  bool glacier_grid_is_ice_firn = false;

 private:
  void Construct(statfile_entry* registry, int registry_count);
  void ReadCodesAndParA();
  void Release();
  void CellPass(const siltingup::grain_sums& sums);
  void AddStatistics();
  bool IsActiveCell(int r, int c) const {
    return reference_grid[r][c] != nodata_value &&
           (mpi_regions == nullptr ? mpi_region == 0 : mpi_regions[r][c] == mpi_region);
  }
  int ZoneOf(int r, int c) const { return zone_index[static_cast<int>(reference_grid[r][c])]; }
  bool first_step = true;
  std::vector<char> warned_soil;  // soil types with no sand, warned once
  std::vector<float> mixed_row;   // scratch of the cell pass, per row and tracer
  // Scratch of the cell pass per soil type: texture terms, and whether it lacks sand.
  std::vector<double> soil_dg, soil_fr, soil_sand;
  std::vector<char> soil_no_sand;
  zone_cells stat_cells;  // the active cells of each zone, made on the first step
};
