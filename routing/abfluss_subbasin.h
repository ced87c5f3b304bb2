// One routing subbasin: a routing description with its channels (tributaries OL, summed
// tributaries SUMTRIB, one channel per inflow ZL), its inflows, its abstractions (AL) and
// its reservoirs or lakes (SP). It routes the runoff of its own zone and of its tributaries to its
// outlet and writes the result at its own zone of the routing model's per-zone arrays, where
// routing subbasins listed later find it as a tributary.
//
// Units: water in every per-zone array [mm/step] over the area its context fixes; rows
// 1..ntracers of every per-tracer array hold concentrations of that water. Discharges
// handed to elements [m3/s]. Channels are numbered 1..channel_count: OL first, then
// SUMTRIB, then the inflow channels.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/routing_links.h"
#include "framework/tablefile.h"
#include "routing/abfluss_abstraction.h"
#include "routing/abfluss_reservoir.h"
#include "routing/abfluss_tracer.h"

// The observed-discharge window: rows 0..20, columns 0..column count.
using observed_rows = std::vector<std::vector<float>>;

// The water-level/discharge table of one channel and the state of its sub-channels.
// Table columns are indexed by row 1..rows; rows 0 and rows + 1 exist and stay 0.
struct channel_table {
  int rows = 0;                    // N = intervals + 1
  float log_step = 0;              // g = ln(max/min) / intervals [-]
  std::vector<float> q;            // specific discharge [l/s/km2]
  std::vector<float> q_mm;         // the same [mm/step]
  std::vector<float> Q;            // discharge [m3/s]
  std::vector<float> v, vm, vf;    // mean, main-channel and flood-plain velocity [m/s]
  std::vector<float> t;            // travel time through the whole channel [h]
  std::vector<float> rm, rf;       // hydraulic radius of main channel and flood plain [m]
  std::vector<float> dm, df;       // water depth in the main channel, above bank-full [m]
  std::vector<int> delta;          // lag of one sub-channel [sub-intervals]
  std::vector<float> flood_share;  // Qf / (Qm + Qf) [-]
  int nsub = 1;                    // sub-channels
  int max_delta = 0;               // largest lag of the table [sub-intervals]
  int storage_elements = 0;        // nsub * (nsubint + max_delta)
  int block = 0;                   // buffer positions of one sub-channel: nsubint + max_delta

  // State of the sub-channels 0..nsub + 1.
  std::vector<int> lag_end;  // last buffer position holding water of earlier steps
  std::vector<float> qvzuq;  // per sub-channel and slot: flood-plain share of Qaus [-]
  std::vector<float> Qaus;   // outflow per sub-channel and sub-interval slot [mm/step]
  int slots = 0;             // nsubint + 2: row length of Qaus and qvzuq
  float& Out(int sub, int s) { return Qaus[static_cast<size_t>(sub) * slots + s]; }
  float& Share(int sub, int s) { return qvzuq[static_cast<size_t>(sub) * slots + s]; }
};

// The ten values of a channel line, in the order of the line.
struct channel_values {
  float kh = 0;             // storage constant of the main channel [h]
  float kv = 0;             // storage constant of the flood plain [h]
  float width_main = 0;     // [m]
  float width_flood = 0;    // [m]
  float depth_main = 0;     // bank-full depth [m]
  float manning_main = 0;   // Strickler coefficient [m^(1/3)/s]
  float manning_flood = 0;  // [m^(1/3)/s]
  float slope = 0;          // [1/1]
  float length = 0;         // [m]
  float area = 0;           // catchment area [km2]
};

// Defaults of a channel's slope and length where the description gives 0 or below.
inline constexpr float default_channel_slope = 0.001f;        // [1/1]
inline constexpr float default_channel_root_slope = 0.0316f;  // stored root, about that of 0.001
inline constexpr float default_channel_length_m = 1.0f;

// The discharge range of every table, from the routing section.
struct table_range {
  float min_spec_discharge = 0;  // [l/s/km2]
  float max_spec_discharge = 0;  // [l/s/km2]
  float intervals = 0;           // whole number [-]
};

// What the routing model hands to each routing subbasin it builds.
struct routing_subbasin_setup {
  diagstream* diag = nullptr;
  std::string control_file_path;
  const char* input_dir = nullptr;
  const char* output_dir = nullptr;
  int tg_code = 0;
  float tg_area = 0;               // [km2] as written
  float relative_area_factor = 1;  // [-]
  int ol_count = 0, sumtrib_count = 0, member_count = 0;
  int inflow_count = 0, abstraction_count = 0, reservoir_count = 0;
  float time_step = 0;  // [min]
  int nsubint = 1;      // sub-intervals of a step
  abfrel* shares = nullptr;
  int* zone_index = nullptr;
  zone_record* zones = nullptr;
  row_extent* row_extents = nullptr;
  int nzones = 0, max_zone_code = 0;
  int ntracers = 0;
  std::vector<routing_tracer_record>* tracers = nullptr;  // 1..ntracers
  memory_grid* memory_grids = nullptr;
  float xllcorner = 0, yllcorner = 0, cellsize = 0, nodata_value = 0;
  int ncols = 0, nrows = 0;
  int lake_switch = 0, lake_warm_start = 0;
};

// Inflow modes.
namespace inflow_mode {
inline constexpr int constant = 1, intern = 3, external = 4;
}

class routingclass : public modelobject {
 public:
  routingclass(int& error, const routing_subbasin_setup& setup);

  // -- set-up --
  // Channel c with its code (subbasin code, or the inflow code of an inflow channel),
  // the further members of a SUMTRIB (empty otherwise) and its ten values.
  void SetChannel(int c, int code, const std::vector<int>& member_codes, int method_two,
                  const channel_values& values, const table_range& range);
  // Inflow of channel c: mode, file name, start row and column (extern), constant [m3/s].
  void SetInflow(int c, int code, int mode, const std::string& file_name, int start_row,
                 float constant, int column, long year, long month, long day, long hour);
  // Area weights of the own zone and the channels; writes the summed share into abfrel.
  void SetAreaShares();
  // One table file per channel, in the working directory.
  void WriteWQTables();
  void SetMaxIrrig(irrigation_limits* maxirrig, irrigation_limits* from_reservoirs);
  // Element number and its own text after "SP" (reservoir) or "AL" (abstraction).
  void SetSpeicherParams(std::FILE* control_file, int element, const std::string& text,
                         int nsubint);
  void SetAblaufModus(std::FILE* control_file, int element, const std::string& text, int nsubint,
                      long year, long month, long day, long hour);
  // Rules and start outflow of every reservoir; rules of every abstraction.
  void InitReservoirs(std::FILE* control_file);
  void ReadAbstractionRules(std::FILE* control_file);
  void FlushBuffers();
  void FreeMemory() override;
  // The grids of the lakes, looked up when lake modelling is on.
  lake_grids LakeGrids();
  void SetGroundwaterLink(bool on, int substeps);

  // -- state and step --
  // Keeps the routing model's arrays, sets the inflows' start values and fills the lag
  // buffers of the channels' zones with the start flows.
  void InitStates(slot_rows* zone_flow, std::vector<slot_rows>* zone_flow_sub,
                  std::vector<slot_rows>* lag_buffer, const observed_rows* observed_window,
                  const std::vector<int>* observed_column);
  void InitStorages();
  // One step; a date with month 0 (the warm-up) touches no irrigation, river table or file.
  void Route(long year, long month, long day, long hour);
  // Routes channel_flow through the sub-channels of channel c, whose buffers lie at zone.
  void RouteChannel(int c, int zone);
  void ReadExternalInflows(slot_rows& flows, long year, long month, long day, long hour);
  void SetRiverflowTable(riverflow_table* table, int number);
  void UpdateRiverflowTable();
  void SetIrrigationDemand(irrigation_demand* demand);
  // The subbasin's block of the storage content file: lag buffers, sub-channel states,
  // river-flow entries with the river debt, and reservoir states. The reader checks codes
  // and indices (71); it returns false when a river-flow entry has no debt line (a file of
  // an older version: that debt stays 0).
  void WriteStorageState(std::FILE* file);
  bool ReadStorageState(std::FILE* file, const std::string& path);
  // Water in transit and in the storages of every channel, and in the reservoirs and
  // lakes [m3].
  double HeldWater() const;
  // What the soil model added to the lakes between the steps [m3].
  double LakeExchange() const;
  // A last reservoir that is a lake gives irrigation its share off its cells now.
  void TakeIrrigationFromLake();
  // Largest whole hours of travel time at the smallest discharge over the channels.
  int FirstRowTravelHours() const;
  // Takes amount [mm/step] from every sub-interval 1..n; where one would go below 0, at
  // most the mean, in proportion to the sub-interval values. Returns what was taken.
  static float Withdraw(float* series, int n, float amount);

  // -- tables --
  // Iterates the Manning-Strickler velocity of a rectangular section for discharge Q.
  static void ManningVelocity(const float* Q, const float* width, float* depth, float* radius,
                              float* velocity, float coefficient, float root_slope, float tolerance,
                              int iterations);
  int FindTableRow(int c, float flow_mm) const;

  // -- small operations --
  float MaxOfSubintervals(const float* a) const;
  static double WeightedMean(double a, double b, double wa, double wb);
  static float M3sToMm(float q, float area, float time_step);  // [m3/s] -> [mm/step]
  static float MmToM3s(float q, float area, float time_step);  // [mm/step] -> [m3/s]

  // -- helpers --
  int ChannelCount() const { return ol_count + sumtrib_count + inflow_count; }
  bool IsSumtrib(int c) const { return c > ol_count && c <= ol_count + sumtrib_count; }
  bool IsInflowChannel(int c) const { return c > ol_count + sumtrib_count; }
  // Zone slot of channel c: its subbasin's zone, or nzones + inflow code.
  int ChannelZone(int c) const;
  int OwnZone() const { return zone_index[tg_code]; }

  // -- parameters --
  int ntracers = 0;
  int lake_warm_start = 0;
  int lake_switch = 0;
  std::vector<routing_tracer_record>* tracers = nullptr;  // borrowed
  float tg_area = 0;               // [km2]; the zone-grid area after SetAreaShares
  float relative_area_factor = 1;  // [-]
  int tg_code = 0;
  int ol_count = 0, sumtrib_count = 0, member_count = 0;
  int inflow_count = 0, abstraction_count = 0, reservoir_count = 0;
  float time_step = 0;  // [min]
  int nsubint = 1;
  int method_two = 0;

  // -- channels, 0..channel count --
  std::vector<int> channel_codes;                  // [0] = tg_code
  std::vector<std::vector<int>> members;           // SUMTRIB: further member codes
  std::vector<float> area_weight;                  // [0] own zone, [c] channel c [-]
  std::vector<float> kh, kv;                       // recession factors after set-up [-]
  std::vector<float> width_main, width_flood;      // [m]
  std::vector<float> manning_main, manning_flood;  // [m^(1/3)/s]
  std::vector<float> depth_main;                   // [m]
  std::vector<float> root_slope;                   // [-]
  std::vector<float> length;                       // [m]
  std::vector<float> catchment_area;               // [km2]
  std::vector<float> log_step;                     // [-]
  std::vector<float> min_q, max_q;                 // [l/s/km2]
  std::vector<float> intervals;                    // [-]
  std::vector<channel_table> wqtab;

  // -- inflows, 1..inflow_count --
  std::vector<int> inflow_codes;
  std::vector<int> inflow_modes;
  std::vector<int> inflow_columns;  // column of the discharge, 5 = first value column
  std::vector<std::string> inflow_files;
  std::vector<std::unique_ptr<tablefile_class>> inflow_readers;
  std::vector<std::vector<float>> inflow_values;  // [tracer][z]; row 0 [m3/s]
  int inflow_date[4] = {};                        // year, month, day, hour of the last row
  std::vector<char> inflow_warned;                // 1 once an inflow's file gave a missing value

  // -- abstractions and reservoirs, 1..count --
  std::vector<int> abstraction_codes;
  std::vector<int> reservoir_codes;
  std::vector<AL_class> abstractions;
  std::vector<SP_class> reservoirs;

  // -- borrowed arrays --
  abfrel* shares = nullptr;
  std::vector<slot_rows>* lag_buffer = nullptr;     // [tracer][slot], made per channel zone
  slot_rows* zone_flow = nullptr;                   // [tracer][slot]
  std::vector<slot_rows>* zone_flow_sub = nullptr;  // [tracer][sub-interval][slot]
  const observed_rows* observed_window = nullptr;
  const std::vector<int>* observed_column = nullptr;
  riverflow_table* river = nullptr;
  irrigation_demand* irrigation = nullptr;
  irrigation_limits* maxirrig = nullptr;
  irrigation_limits* maxirrig_from_reservoirs = nullptr;

  // -- working values of a step --
  std::vector<std::vector<float>> tg_outflow;    // [tracer][sub-interval 0..nsubint]
  std::vector<std::vector<float>> channel_flow;  // [tracer][sub-interval 1..nsubint]
  std::vector<float> element_flow;               // [tracer]; row 0 [m3/s]
  float available_water = 0;                     // for the abstractions [mm/step]
  std::vector<double> lake_read;                 // a lake's water as read back [tracer]
  double abstraction_total = 0;                  // [mm/step]
  double withdrawn_m3 = 0;                       // taken out of the model since the start [m3]
  // River water the soil took that its slot could not give yet, per zone slot [m3]: taken
  // first from the slot's next flow, and kept out of the capacity the soil sees.
  std::vector<double> river_owed_m3;

 private:
  void BuildTable(int c);
  int InflowOfChannel(int c) const { return c - ol_count - sumtrib_count; }
  // Member zones of a SUMTRIB, then the channel's own zone.
  std::vector<int> ChannelSlots(int c) const;
  float ObservedOr(int zone, float simulated) const;
  double SlotArea(int zone) const;  // area of a zone slot's water [km2]
  double ChannelArea(int c) const;  // area of channel c's water [km2]
  void WithdrawFromSlot(int zone, float amount);
  // Takes amount [mm/step] from a slot's sub-interval series; returns what was taken.
  float TakeFromSlot(int zone, float amount);
  // Abstractions and reservoirs at the outlet.
  void RouteElements(bool dated, long year, long month, long day, long hour);
  void WriteSubchannels(std::FILE* file, int c);
  // 71 naming the item, its position, the line and word met, and what was expected there.
  [[noreturn]] void StorageReadFault(const std::string& what, const std::string& path, int position,
                                     const std::string& expected);
  std::FILE* storage_file = nullptr;  // the storage content file while its block is read
  bool freed = false;
  // A zeroed array of n elements; a failed allocation logs text and number, code 1.
  template <class T>
  void Allocate(std::vector<T>& v, size_t n, const char* text, int number) {
    try {
      v.assign(n, T{});
    } catch (const std::bad_alloc&) {
      *diag << "FATAL: " << text << number << " "
            << "[end-entry]";
      throw err::allocation;
    }
  }
};
