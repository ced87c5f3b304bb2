// The routing model, section "[routing_model]": carries the soil model's subbasin runoff
// Qg through the routing network of its routing descriptions, compares the routed
// discharge with observed discharge and writes it.
//
// Section, after the two head lines:
//   min. and max. specific discharge [l/s/km2], table intervals, sub-intervals per step
//   statistics file name and statcode of the routed discharge
//   observed discharge file
//   n column descriptors, then n lines "subbasin code  column"
//   steps left out of the goodness-of-fit sums
//   the routing descriptions, one element per line (TG, OL, SUMTRIB, ZL, AL, SP), ended
//   by the first line without any of these keywords.
// Rule sections of the elements: "[abstraction_rule_reservoir_<code>]" and
// "[abstraction_rule_abstraction_<code>]", anywhere in the control file.
// Reads: "lake_codes" (whether lakes are modelled) and "[lake_model]"; with lakes on, the
//   lake grids of routing/abfluss_reservoir.h. Writes: the routed-discharge statistics,
//   one statistics file per tracer, the table files "wq_table.NNN" and "wq_tabZL.NNN", and
//   the output table of every reservoir and of every abstraction that leaves the model.
// Units: water [mm/step] over each subbasin; storage constants [h]; discharge [m3/s].
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "framework/routing_links.h"
#include "framework/routstatistic.h"
#include "framework/tablefile.h"
#include "framework/teilmodellklasse.h"
#include "routing/abfluss_subbasin.h"

struct tracer_info_entry;

// Error codes of routing, each named once.
namespace routing_err {
inline constexpr int description_eof = 35, inflow_row_date = 36, inflow_open = 37,
                     description_passes = 38, subbasin_code = 41, inflow_code = 42,
                     no_discharges = 43, storage_mismatch = 71, unexpected = 103,
                     observed_format = 203;
}

// Element counts of a text of routing descriptions.
struct element_counts {
  int tg = 0, ol = 0, members = 0, sumtrib = 0, inflows = 0, abstractions = 0, reservoirs = 0;
  bool operator==(const element_counts&) const = default;
};

class abflussmodellklasse : public teilmodellklasse {
 public:
  // run: the standard settings with the soil model's zones and the START date in place of
  // the end date (end_*). Never throws once the section head is read: a code goes to error
  // and what was made is freed.
  abflussmodellklasse(int& error, diagstream* diag, statfile_entry* statfile_registry,
                      int registry_count, const std::string& section_name,
                      const std::string& control_file_path, const submodel_settings& run,
                      int tracer_count, const tracer_info_entry* tracer_table);
  ~abflussmodellklasse() override;

  // -- links --
  routing_target* GetRoutingTarget() { return On() ? &target : nullptr; }
  abfrel* GetAbfrel() { return On() ? &shares : nullptr; }
  irrigation_limits* GetMaxIrrig() { return On() ? maxirrig.get() : nullptr; }
  irrigation_limits* GetMaxIrrigFromReservoirs() { return On() ? from_reservoirs.get() : nullptr; }
  void SetUnitFlag(int flag) { unit_flag = flag; }
  void SetQg(discharge_arrays* qg);
  void SetIrrigationDemand(irrigation_demand* demand);
  void SetRiverflowTable(riverflow_table* table);
  // Keeps the name; with a name and readgrids 1, 3 or above 4 reads the routing section.
  void SetStorageFileName(const char* file_name, int readgrids);
  // Starts the storage content file with the routing section ("storage.ftz" without a name).
  void WriteStorageSection();
  [[noreturn]] void StorageValueMismatch(const std::string& item, double control_value,
                                         double storage_value);

  // -- run --
  // Start states from Qg, the check of internal inflows, and the warm-up.
  void InitRouting();
  void TimeStep(long hour, long day, long month, long year) override;
  // Right after irrigation's step, before the soil model's: the lakes give irrigation the
  // water it handed to the fields, so that the soil cannot take it as well.
  void TakeIrrigationFromLakes(long month);
  // Water held by the routing subbasins [m3], and what they took from the rivers [m3].
  double HeldWater() const;
  double Withdrawn() const;
  // What the soil model added to the lakes' water between the steps [m3].
  double LakeExchange() const;
  // Lakes read "baseflow" in m/s with the groundwater model on, else in mm per soil
  // sub-step; the application tells which.
  void SetGroundwaterLink(bool on, int substeps);
  void InitTracers(int& error, int count, const tracer_info_entry* table,
                   statfile_entry* statfile_registry, int registry_count) override;
  void FreeTracers() override;
  void FlushBuffers();
  void FreeMemory() override;

  // -- section helpers --
  void ReadLakeModel(const std::string& section);
  // Occurrences of pattern in text, overlapping ones included.
  static int CountSubstring(const std::string& text, const std::string& pattern);
  // The counts of one line or text of routing descriptions.
  static element_counts CountElements(const std::string& text);

  bool On() const { return flow_control != 0 && built; }

  // -- section values --
  float min_spec_discharge = 0;  // [l/s/km2]
  float max_spec_discharge = 0;  // [l/s/km2]
  float wq_intervals = 0;        // [-]
  int sub_intervals = 1;         // [-]
  std::string qstat_file;
  int qstat_code = 0;
  std::string observed_file;
  std::vector<int> observed_column;  // per zone index; 0 none
  int fit_offset = 0;                // [steps]
  int unit_flag = 0;                 // 1: m3/s, otherwise mm
  int method_two = 0;
  int lake_flow_control = 0, lake_readgrids = 0;
  element_counts counts;    // over all descriptions, first pass
  long start_date[4] = {};  // year, month, day, hour of the run's start

  // -- network --
  std::vector<std::unique_ptr<routingclass>> routing_subbasins;  // 1..tg_count
  routing_target target;
  abfrel shares;
  std::unique_ptr<irrigation_limits> maxirrig, from_reservoirs;
  slot_rows zone_flow;                             // [tracer][slot]
  std::vector<slot_rows> zone_flow_sub;            // [tracer][sub-interval][slot]
  std::vector<slot_rows> lag_buffer;               // [tracer][slot][position]
  std::vector<routing_tracer_record> own_tracers;  // 1..ntracers

  // -- output and comparison --
  std::unique_ptr<routstatistic> qstat;
  int observed_series = 0;
  std::vector<std::vector<double>> fit_lin, fit_log;  // [shift 0..20][6 * zone + sum]
  std::unique_ptr<tablefile_class> observed_reader;
  bool observed_open = false;
  std::vector<std::vector<float>> observed_window;  // rows 0..20, columns 0..column count
  // Per window row: the file line it came from (0: a copy, or past the end of the file,
  // then its values are 0) and its date (year, month, day, hour).
  std::vector<long> observed_window_line;
  std::vector<std::array<int, 4>> observed_window_date;
  std::string observed_path;
  long observed_line = 0;  // file line of the reader's current row
  int observed_column_count = 0;
  int observed_date[4] = {};
  int observed_end_count = 0;
  int fit_step_count = 0;

  statfile_entry* statfile_registry = nullptr;
  int statfile_registry_count = 0;

  // -- links --
  discharge_arrays* qg = nullptr;
  irrigation_demand* irrigation = nullptr;
  riverflow_table* river = nullptr;
  std::string storage_file_name = "storage.ftz";
  bool storage_name_given = false;
  int storage_readgrids = 0;
  int warmup_count = 0;

 private:
  void ReadSection();
  // The storage content file's block of what routing leaves for the next step: the
  // irrigation water of every subbasin and the water of every internal inflow's slot. The
  // reader returns false, reading nothing, where the block is missing (a file of an older
  // version).
  std::vector<int> InternalInflowCodes() const;
  void WriteNextStepWater(std::FILE* file) const;
  bool ReadNextStepWater(std::FILE* file, const std::string& path);
  void FirstPass();
  void SecondPass();
  void BuildDescription(int number, const std::vector<std::string>& lines);
  void CheckNetwork();
  void SetUpObserved();
  void CopyToSubintervals();
  void ConnectInternalInflows();
  void AdvanceObserved(long hour, long day, long month, long year);
  // The reader's current row into window row w; then the reader moves on.
  void TakeObservedRow(int w);
  void NextObservedRow();
  [[noreturn]] void ObservedFormatError(long line);
  // FATAL 17 when the first two steps lie other than the routing interval apart.
  void CheckInterval(long hour, long day, long month, long year);
  void AddFitSums();
  void Release();
  int ValidZone(long code) const;  // zone index of a valid subbasin code, else 0

  long descriptions_position = 0;  // offset of the first description line
  long previous_step_hours = -1;   // date of the last step [h since the epoch]
  bool interval_checked = false;
  int tributary_count = 0;               // entries of target.tributary_list so far
  std::vector<bool> inflow_codes_taken;  // 1..inflow count
  int descriptor_count = 0;
  bool built = false;  // the constructor finished
  bool freed = false;
};
