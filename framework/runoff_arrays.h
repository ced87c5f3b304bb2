// The per-subbasin arrays through which the soil model hands its runoff to the rest of
// the run: runoff per tracer and subbasin (Qg, QBb, QD, QI, QDd, QIi), the recession
// constants of the linear storages, and the river-flow table shared with routing,
// irrigation and groundwater. Snow, groundwater, surface routing, routing and irrigation
// include this header; the arrays are made by their owner and read or written in place.
//
// Indices: subbasin j runs 1..nzones (entry 0 exists and holds nothing), tracer i runs
// 0..ntracers (0 is water, 1..ntracers the tracers). Row 0 holds water in mm per model step
// over the subbasin area; rows 1..ntracers hold the concentration of that same water.
#pragma once

#include <vector>

// Runoff per tracer and subbasin: rows 0..ntracers of nzones + 1 floats, zero at creation.
struct discharge_arrays {
  discharge_arrays() = default;
  discharge_arrays(int tracer_count, int zone_count)
      : ntracers(tracer_count),
        nzones(zone_count),
        values(static_cast<size_t>(tracer_count + 1) * (zone_count + 1), 0.0f),
        rows(tracer_count + 1) {
    for (int i = 0; i <= tracer_count; ++i) rows[i] = values.data() + i * (zone_count + 1);
  }
  discharge_arrays(const discharge_arrays&) = delete;
  discharge_arrays& operator=(const discharge_arrays&) = delete;

  float* operator[](int tracer) { return rows[tracer]; }
  const float* operator[](int tracer) const { return rows[tracer]; }
  float** data() { return rows.data(); }

  int ntracers = 0;
  int nzones = 0;

 private:
  std::vector<float> values;
  std::vector<float*> rows;
};

// A per-subbasin value, entries 0..nzones (recession constants kelsqd, kelsqi [min], the
// glacier runoff inside Qg [mm/step]).
struct recession_array {
  recession_array() = default;
  explicit recession_array(int zone_count) : nzones(zone_count), values(zone_count + 1, 0.0f) {}

  float& operator[](int zone) { return values[zone]; }
  float operator[](int zone) const { return values[zone]; }
  float* data() { return values.data(); }

  int nzones = 0;
  std::vector<float> values;
};

// River flow and river exchange of one soil-model subbasin.
struct riverflow_table_entry {
  double flow_mm[10] = {};        // [0] river flow [mm/step]; [1..9] its tracer values
  double flowm3s = 0;             // the same flow [m3/s]
  double speed = 0;               // flow velocity from the channel's table [m/s]
  double area = 0;                // area the river flow lies over (its slot's water) [km2]
  double river_infiltration = 0;  // water the soil's river cells took [m3/s], step mean
  double reserved_exchange = 0;   // cleared with river_infiltration, never read
  int tg_index = 0;               // routing subbasin draining this subbasin; 0 = not routed
  int channel_index = 0;          // channel inside that routing subbasin
};

// One entry per soil-model subbasin, 0..nzones (entry 0 unused); zero at creation.
struct riverflow_table {
  riverflow_table() = default;
  explicit riverflow_table(int zone_count) : nzones(zone_count), entries(zone_count + 1) {}

  riverflow_table_entry& operator[](int zone) { return entries[zone]; }
  const riverflow_table_entry& operator[](int zone) const { return entries[zone]; }

  int nzones = 0;
  std::vector<riverflow_table_entry> entries;
};
