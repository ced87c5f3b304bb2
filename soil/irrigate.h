// Irrigation, section "[irrigation]": per step and cell the amount a cell's rule in the
// irrigation table gives, taken from groundwater (up to what can be pumped) or from
// surface water (up to what the reservoirs and the river can give, as routing computed at
// the end of the step before). The amount is added to the precipitation grid before snow,
// interception and the soil model see it; the surface demand goes to routing.
//
// Section, after the two head lines: the groundwater and the surface-water statistics,
// each a file name and a statcode.
// Reads:  "precipitation" [mm/step], changed in place; "irrigation_codes" (rule index);
//         "Max_Pumping" [mm]; "SB_1_grid", "SBLOW_grid", "SBHIGH_grid" [-]; "ETR2ETP" [-];
//         "root_depth1" [m]; "RelCellArea", "MPIRegions"; "zonegrid_soilmodel": the soil
//         model's subbasins, whose cells irrigation works on and books into.
// Writes: "irrigation_amounts" [mm/step] (the soil model's grid; it carries a running
//         irrigation from step to step), the surface-water demand per subbasin, the river
//         flow table and the availabilities (lowered by what the river gave).
// Groundwater irrigation comes from outside the model: nothing lowers the saturated layers.
// A well gives at most "Max_Pumping"; the first step one gives less than its rule asks, a
// WARNING names the rule and the subbasin, once per run and rule.
// Its water carries the tracer concentration of the water a well draws: the cell's
// saturated layers mixed by water, as the step before left them, so that a field's own
// evaporated salt does not come back with it and a continued run reads the same state.
// Where those layers hold no water, the lowest layer above that does; the input
// concentration alone where no layer holds water.
#pragma once

#include <string>
#include <vector>

#include "framework/owned_statistic.h"
#include "framework/routing_links.h"
#include "framework/teilmodellklasse.h"
#include "framework/zone_cells.h"
#include "soil/unsatzon_setup.h"

struct irrigation_table_entry;

namespace irrigation_err {
inline constexpr int no_routing = 60, unexpected = 103;
}

namespace irrigation {

// The inputs of one cell's rule.
struct cell_inputs {
  float step_min = 60;
  float sb1 = 0, sblow = 0, sbhigh = 0;  // root-zone water content now, at start, at stop [-]
  float etr2etp = 1;                     // [-]
  float root_depth_m = 0;
  float max_pumping = 0;  // [mm]
  long month = 0, day = 0;
};

// What the cell's rule asks [mm/step], from the amount of the step before (methods 3 and 4
// keep a running irrigation).
float RuleAsks(const irrigation_table_entry& rule, float previous, const cell_inputs& in);
// What a cell's rule gives of what it asks: a well at most the pumping.
float Capped(const irrigation_table_entry& rule, float asks, const cell_inputs& in);
// The cell's amount [mm/step]: what its rule asks, a groundwater rule's capped by pumping.
float RuleAmount(const irrigation_table_entry& rule, float previous, const cell_inputs& in);

// River water [m3/s] as millimetres per step over area_km2.
inline double FlowMm(double m3s, double area_km2, double step_min) {
  return m3s / area_km2 * 0.06 * step_min;
}
// Millimetres per step over area_km2 as m3/s.
inline double FlowM3s(double mm, double area_km2, double step_min) {
  return mm * area_km2 / (0.06 * step_min);
}

}  // namespace irrigation

class irrigationclass : public teilmodellklasse {
 public:
  // table: entries 0..n (entry 0's code holds n); not owned.
  irrigationclass(int& error, diagstream* diag, statfile_entry* statfile_registry,
                  int statfile_registry_count, const std::string& section_name,
                  const std::string& control_file_path, const submodel_settings& run,
                  const irrigation_table_entry* table);
  ~irrigationclass() override;

  void InitTracers(int& error, int count, const tracer_info_entry* table,
                   statfile_entry* statfile_registry, int registry_count) override;
  void LinkTracerStorage();
  void FreeTracers() override;
  void FreeMemory() override;

  // -- links; each is kept only when on --
  void SetQg(discharge_arrays* qg);
  void SetRiverflowTable(riverflow_table* table);
  void SetMaxIrrig(irrigation_limits* maxirrig, irrigation_limits* from_reservoirs);
  void SetRoutingTarget(routing_target* target);
  void SetAbfrel(abfrel* shares);
  ::irrigation_demand* GetIrrigationDemand() { return flow_control != 0 ? &demand : nullptr; }

  void TimeStep(long hour, long day, long month, long year) override;
  void FlushBuffers();

  owned_statistic gw_stat, sw_stat;  // gw_stat.zones: the groundwater records
  // The surface-water demand routing reads: the same additions as sw_stat, whether or not
  // that file is written.
  ::irrigation_demand demand;
  const irrigation_table_entry* irrigation_table = nullptr;
  int rule_count = 0;

  float** precipitation = nullptr;
  float** irrigation_codes = nullptr;
  float** max_pumping = nullptr;
  float** amounts = nullptr;  // "irrigation_amounts"
  float** sb1 = nullptr;
  float** sblow = nullptr;
  float** sbhigh = nullptr;
  float** etr2etp = nullptr;
  float** root_depth1 = nullptr;
  int amounts_index = 0;

  discharge_arrays* Qg = nullptr;
  riverflow_table* river = nullptr;
  irrigation_limits* maxirrig = nullptr;
  irrigation_limits* maxirrig_from_reservoirs = nullptr;
  routing_target* target = nullptr;
  abfrel* shares = nullptr;
  std::vector<float**> input_concentration;  // 1..ntracers: "concflux_tracer_t_input"
  // 1..ntracers: the soil's per-layer tracer values; with the soil's water content,
  // layering and groundwater layer to read them.
  std::vector<float***> soil_layer_values;
  float*** soil_theta = nullptr;
  float** soil_types = nullptr;
  float** soil_groundwater_level = nullptr;
  int soil_layers = 0;
  std::vector<float> reservoir_share;        // 0..nzones [mm/step], per step
  std::vector<double> from_reservoirs_part;  // 0..nzones: of the surface water, per step
  zone_cells active_cells;                   // the model cells by subbasin

 private:
  void Construct(statfile_entry* registry, int registry_count);
  void Release();
  const irrigation_table_entry* Rule(int r, int c) const;
  // reference_grid is the soil model's zone grid, whose codes zone_index maps: the run's
  // zone grid may carry other codes or another partition.
  bool InSoilModel(int r, int c) const { return reference_grid[r][c] != nodata_value; }
  int ZoneOf(int r, int c) const {
    int code = 0;
    return subbasin_code::Of(reference_grid[r][c], code) ? zone_index[code] : 0;
  }
  void AddSurface(int r, int c, int z, double value);
  void RulePass();
  // A WARNING, once per run and rule, the first step a well gives less than its rule asks.
  void WarnShortWells();
  void BookRules();
  void ReservoirShares();
  void RiverWithdrawals();
  void Shortage();
  void LowerRiverFlow(int zone, double m3s);
  void TracersAndPrecipitation();
  // The concentration of the water a well draws in a cell; false where no layer holds
  // water.
  bool SoilWaterConcentration(int t, int r, int c, double& conc) const;
  bool looked_up_regions = false;
  std::vector<char> booked;  // per receiving subbasin, this step
  // Wells that gave less than their rule asked: per row whether one of a rule not yet warned
  // about did this step, per cell what its rule asked [mm/step], per rule whether warned.
  std::vector<char> row_with_short_well;
  std::vector<float> asked_mm;
  std::vector<char> short_well_warned;
};
