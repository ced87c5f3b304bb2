// Sealing of bare tilled soil by rain: the infiltration capacity of a cell falls from
// 65 mm/h toward a final rate set by the soil texture as rain energy accumulates since
// the last long dry spell, faster shortly after tillage. Water above the capacity leaves
// the soil model's input as direct runoff.
// Reads:  input water ("throughfall0", "snowcover_outflow" or "precipitation") [mm/step],
//         changed in place; "SurfStorSiltingUp" [mm], changed in place; elevation [m];
//         "landuse<k>", "vegetation_coverage_degree<k>"; "soil_types"; "MPIRegions",
//         "RelCellArea"; "SurfaceRoutingWeights" (presence only).
// Writes: "SiltingUpDisposition" [m2/J], "RainPause" [d], "KineticEnergy" [J/m2],
//         "TimeSinceLastSoilTillage" [d], "DirectRunoffSiltingUp" [mm/step].
// Ref.:   Wischmeier and Smith (1978), USDA Agric. Handbook 537 (rain energy per mm);
//         Shirazi and Boersma (1984), Soil Sci. Soc. Am. J. 48 (geometric mean diameter).
#pragma once

#include <string>
#include <vector>

#include "framework/owned_statistic.h"
#include "framework/teilmodellklasse.h"

namespace siltingup_err {
inline constexpr int code_list = 10, unexpected = 103;
}

namespace siltingup {

inline constexpr float fresh_capacity_mm_per_h = 65;
inline constexpr float rain_threshold_mm_per_h = 0.05f;
inline constexpr float max_energy_intensity_mm_per_h = 76.2f;
inline constexpr float max_energy_J_per_m2_mm = 28.33f;
inline constexpr float min_tillage_age_d = 0.3f;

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
  float store = 0;      // "SurfStorSiltingUp" [mm], becomes W
  float rainpause = 0;  // [d]
  float ekin = 0;       // [J/m2]
  float tsbb = 0;       // [d]
  float sdisp = 0;      // [m2/J]
  float qdsu = 0;       // [mm/step]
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

// A non-evaporating tracer's amount leaving with the direct runoff, under the cap max_conc.
inline double TracerRemoval(double qdsu, double w, double stored, double max_conc) {
  if (qdsu + w <= 0) return 0;
  const double by_store = w > 0 ? stored * qdsu / w : 0;
  const double by_cap = qdsu * max_conc;
  return by_store < by_cap ? by_store : by_cap;
}

}  // namespace siltingup

class siltingupclass : public teilmodellklasse {
 public:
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
  own_grid SDISP, RAINPAUSE, EKIN, TSBB, QDSU;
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

 private:
  void Construct(statfile_entry* registry, int registry_count);
  void ReadCodesAndParA();
  void Release();
  void CellPass(const siltingup::grain_sums& sums);
  bool IsActiveCell(int r, int c) const {
    return reference_grid[r][c] != nodata_value &&
           (mpi_regions == nullptr ? mpi_region == 0 : mpi_regions[r][c] == mpi_region);
  }
  int ZoneOf(int r, int c) const { return zone_index[static_cast<int>(reference_grid[r][c])]; }
  bool first_step = true;
  std::vector<char> warned_soil;  // soil types with no sand, warned once
};
