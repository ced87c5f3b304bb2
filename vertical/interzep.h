// Interception storage and throughfall per vegetation layer.
//
// Every step the water that reaches the canopy fills one storage per vegetation layer, top
// down: the uncovered share passes as direct throughfall, the covered share fills the
// storage up to its capacity (leaf area index times a capacity per unit of leaf area) and
// the rest overflows. The storage then evaporates against a demand, which lowers the
// potential transpiration of the layer. What leaves a layer downwards reaches the next
// one; what leaves the lowest layer is the throughfall of the cell (layer 0). Fully
// glaciated cells hold no canopy water. In one-layer runs the tracer concentrations of the
// water are carried through the storage.
// Methods (first own line of the section):
//   1 = the potential transpiration is the evaporation demand,
//   2 = the potential interception evaporation is the demand,
//   any other value = nothing evaporates.
// Reads:  "snowcover_outflow", else "precipitation" [mm/step], "landuse"k [table index],
//         "leaf_area_index"k [-], "vegetation_coverage_degree"k [-] (k = 1..n),
//         "potential_InterceptionEvap"k [mm/step], "GlacierizedCells" [-] or "ice_firn"
//         [1 ice, 2 firn], "MPIRegions"; per tracer the inflow concentration of the snow
//         model, of irrigation or "input".
// Writes: "interception_storage"k [mm], "interception_evaporation"k, "throughfall"k
//         [mm/step] (k = 0..n; 0 = cell total, for the throughfall the water leaving the
//         lowest layer); lowers "pot_transpiration"k [mm/step] in place.
// Ref.:   Rutter et al. (1971), Agric. Meteorol. 9, 367-384 (a canopy storage filled by
//         the covered share of the rain and emptied by evaporation); Dickinson (1984),
//         Geophys. Monogr. 29, 58-72 (capacity proportional to leaf area index).
#pragma once

#include <string>
#include <vector>

#include "framework/glacier_share.h"
#include "framework/owned_statistic.h"
#include "framework/teilmodellklasse.h"

// Error codes of the interception model, each named once.
namespace interception_err {
inline constexpr int unexpected = 103;
}

// -- kernels --

namespace interzep {

// The interception method: how the demand of the storage evaporation is chosen.
enum class evaporation_rule { transpiration_demand, interception_demand, none };
evaporation_rule RuleOfMethod(int method) noexcept;

// Filling of one layer with the water reaching it.
struct canopy_fill {
  float direct;       // (1 - cover) water: direct throughfall [mm]
  float inflow;       // cover water: into the storage [mm]
  float filled;       // storage after filling, before the overflow [mm]
  float overflow;     // above the capacity [mm]
  float storage;      // after the overflow [mm]
  float throughfall;  // direct throughfall and overflow [mm]
};
inline canopy_fill FillCanopy(float storage, float water, float cover, float capacity) noexcept {
  canopy_fill f{};
  f.direct = static_cast<float>((1.0 - cover) * water);
  f.inflow = cover * water;
  f.filled = storage + f.inflow;
  f.storage = f.filled;
  f.throughfall = f.direct;
  if (f.filled > capacity) {
    f.overflow = f.filled - capacity;
    f.throughfall += f.overflow;
    f.storage = capacity;
  }
  return f;
}

// Evaporation from the storage against a demand; a storage at or below the demand empties.
struct canopy_evaporation {
  float evaporation;  // [mm]
  float storage;      // what is left [mm]
};
inline canopy_evaporation EvaporateCanopy(float storage, float demand) noexcept {
  if (storage <= demand) return {storage, 0};
  return {demand, storage - demand};
}

// One layer in one step. demand is the potential transpiration (method 1) or the
// potential interception evaporation (method 2); reduction is what the potential
// transpiration loses: the evaporation, with method 2 at most the potential transpiration.
struct canopy_layer {
  canopy_fill fill;
  float evaporation;  // [mm]
  float storage;      // at the end of the step [mm]
  float reduction;    // of the potential transpiration [mm]
};
inline canopy_layer CanopyLayer(evaporation_rule rule, float storage, float water, float cover,
                                float capacity, float pot_transpiration,
                                float interception_demand) noexcept {
  canopy_layer l{};
  l.fill = FillCanopy(storage, water, cover, capacity);
  l.storage = l.fill.storage;
  if (rule == evaporation_rule::none) return l;
  const float demand =
      rule == evaporation_rule::transpiration_demand ? pot_transpiration : interception_demand;
  const canopy_evaporation e = EvaporateCanopy(l.fill.storage, demand);
  l.evaporation = e.evaporation;
  l.storage = e.storage;
  l.reduction = rule == evaporation_rule::interception_demand && pot_transpiration < e.evaporation
                    ? pot_transpiration
                    : e.evaporation;
  return l;
}

// Capacity of a layer [mm]: the land use's capacity per unit of leaf area index, or the
// section's default when the land use gives none.
inline float CanopyCapacity(float intercep_cap, float leaf_area_index, float default_per_lai) {
  return intercep_cap < 0 ? leaf_area_index * default_per_lai : intercep_cap * leaf_area_index;
}

// A tracer as the storage carries it.
struct tracer_rule {
  bool radioactive;
  bool evaporating;     // kept as a concentration; else as an amount [conc * mm]
  double decay_factor;  // [-] per step
  double max_conc;      // of the overflowing water
};
// Carries one tracer through the filling and overflow of a layer. concstor is a
// concentration (evaporating tracers) or an amount; concflux leaves as the concentration
// of the throughfall. Evaporation changes neither.
void CarryTracer(const tracer_rule& t, const canopy_fill& fill, float storage_before,
                 float inflow_conc, float& concstor, float& concflux) noexcept;

}  // namespace interzep

// -- the model --

class interzeptionsmodellklasse : public teilmodellklasse {
 public:
  // No snow model keeps the glacier share: the whole cell is open.
  void IgnoreGlaciers() {
    glacier = nullptr;
    last_open_share.clear();
  }
  // error: 0 on success, else the code. A failure after the section head leaves the object
  // as far as it got (FreeMemory releases it); a failure of the head itself is also thrown,
  // since there is no object then.
  interzeptionsmodellklasse(int& error, diagstream* diag, statfile_entry* statfile_registry,
                            int statfile_registry_count, const std::string& section_name,
                            const std::string& control_file_path, const submodel_settings& run,
                            int substeps);
  ~interzeptionsmodellklasse() override;
  interzeptionsmodellklasse(const interzeptionsmodellklasse&) = delete;
  interzeptionsmodellklasse& operator=(const interzeptionsmodellklasse&) = delete;

  void InitTracers(int& error, int count, const tracer_info_entry* table,
                   statfile_entry* statfile_registry, int registry_count) override;
  void FreeTracers() override;
  void TimeStep(long hour, long day, long month, long year) override;
  virtual void FlushBuffers();
  void FreeMemory() override;

  // -- parameters (section) --
  float SIdicke = 0;  // capacity per unit of leaf area index without a land-use value [mm]
  int evaporation_writecode = 0, storage_writecode = 0, throughfall_writecode = 0;
  int evaporation_statcode = 0, storage_statcode = 0, throughfall_statcode = 0;
  std::vector<std::string> evaporation_grid_files, storage_grid_files,
      throughfall_grid_files;  // [0..n]
  int nlayers = 1;             // vegetation layers n

  // -- inputs (borrowed from the registry) --
  float** input_water = nullptr;                                       // [mm/step]
  float** glacier = nullptr;                                           // glacier share [-], or null
  bool glacier_static = false;                                         // glacier is "ice_firn"
  std::vector<float**> landuse, leaf_area_index, vegetation_coverage;  // [1..n]
  std::vector<float**> pot_transpiration;            // [0..n], lowered in place [mm/step]
  std::vector<float**> potential_interception_evap;  // [0..n] [mm/step]

  // -- states and fluxes (owned grids) --
  std::vector<float**> storage;      // [0..n] at the end of the step [mm]; 0 = sum
  std::vector<float**> evaporation;  // [0..n] [mm/step]; 0 = sum
  std::vector<float**> throughfall;  // [0..n] [mm/step]; 0 = leaving the lowest layer
  std::vector<int> storage_index, evaporation_index, throughfall_index;  // entries, 0 = none

  // -- output --
  std::vector<owned_statistic> evaporation_stats, storage_stats, throughfall_stats;  // [0..n]

 protected:
  // A cell of the zone grid in this object's region.
  bool IsActiveCell(int r, int c) const {
    return reference_grid[r][c] != nodata_value &&
           (mpi_regions == nullptr || mpi_regions[r][c] == mpi_region);
  }
  int ZoneOf(int r, int c) const { return zone_index[static_cast<int>(reference_grid[r][c])]; }
  // Glacier share of a cell in 0..1; 1 is a fully glaciated cell.
  float GlacierShare(int r, int c) const {
    return glacier == nullptr ? 0.0f : glacier_share::Of(glacier[r][c], !glacier_static);
  }

 private:
  void Construct(statfile_entry* registry, int registry_count);
  void ReadSection();
  void BindInputs();
  void RegisterGridsAndStatistics(statfile_entry* registry, int registry_count);
  float** NewOwnGrid();
  void ReleaseGrid(float**& grid, int& index);
  void Release();

  // The cells of one row: water balance, tracers and the grids, no statistics.
  void StepRow(int r, interzep::evaporation_rule rule);
  // open_before: the open share the canopy water was over, 1 where none is known.
  void FullyGlaciatedCell(int r, int c, float open_before);
  // Throughfall concentration = inflow concentration, where no canopy moves tracers.
  void PassTracers(int r, int c);
  void OneLayerCell(int r, int c, interzep::evaporation_rule rule);
  void SeveralLayersCell(int r, int c, interzep::evaporation_rule rule);
  // Adds every computed cell to the statistics, in row order.
  void AddStatistics();
  bool HasVegetation(int k, int r, int c) const;
  float Capacity(int k, int r, int c) const;
  float OpenShare(int r, int c) const { return 1 - GlacierShare(r, c); }

  std::vector<float> capacity_per_lai;  // by land-use table index [mm]; < 0: none given
  // Open share (1 - glacier share) of each cell at the last step, the set-up's before the
  // first: the canopy water is mm over it and keeps its amount when the glaciers move.
  std::vector<float> last_open_share;
  void TakeSetUpShares();
  std::vector<interzep::tracer_rule> tracer_rules;  // [1..ntracers]
};
