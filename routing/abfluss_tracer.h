// What every part of routing shares: the routing model's tracer records and the layout
// of its per-slot arrays.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/zonalstatistic.h"

// One tracer as routing carries it.
struct routing_tracer_record {
  std::vector<zone_record> zone_table;  // records 0..nzones, own copy for the statistics
  std::unique_ptr<zonalstatistic> statistics;
  std::string stat_file_name;
  std::string name;  // heads the columns of the element output tables
  int radioactive = 0;
  int evaporating = 0;          // 0: the soil keeps it as an amount (conc x mm), also in a lake
  double half_time = 0;         // [d]
  double decay_factor = 1;      // [-] remaining share after one routing step
  double decay_factor_sub = 1;  // [-] after one sub-interval; a channel sets it to its lag's
};

// Per tracer 0..ntracers, per slot 0..nzones + inflow_count.
using slot_rows = std::vector<std::vector<float>>;
