// The arrays through which routing and irrigation meet. Routing makes the availability
// arrays, the routing targets and the area shares; irrigation makes the demand. Each side
// keeps only a pointer to the other's arrays.
//
// Indices as in framework/runoff_arrays.h: subbasin j runs 1..nzones of the soil model's zones
// (entry 0 holds nothing unless a line says so), tracer i runs 0..ntracers (0 is water).
#pragma once

#include <vector>

#include "framework/modelobject.h"
#include "framework/runoff_arrays.h"

// Surface-water demand of irrigation per subbasin: records 0..nzones, a copy of the zone
// table whose accumulators irrigation fills (sx / RelCellSum = demand [mm/step] over the
// subbasin, rel = area share [-]).
struct irrigation_demand {
  irrigation_demand() = default;
  explicit irrigation_demand(int zone_count) : records(zone_count + 1) {}

  zone_record& operator[](int zone) { return records[zone]; }
  const zone_record& operator[](int zone) const { return records[zone]; }

  std::vector<zone_record> records;
};

// River water (maxirrig) or reservoir water (maxirrigFromReservoirs) available for
// irrigation: row 0 [mm/step] over each subbasin, rows 1..ntracers its concentrations.
struct irrigation_limits : discharge_arrays {
  using discharge_arrays::discharge_arrays;
};

// Where the water of each subbasin goes.
struct routing_target {
  routing_target() = default;
  explicit routing_target(int zone_count)
      : tributary_list(2 * zone_count + 1),
        receiving_zone(zone_count + 1),
        tg_index(zone_count + 1) {}

  std::vector<int> tributary_list;  // from 1: zone index of every tributary, ended by 0
  std::vector<int> receiving_zone;  // per zone: zone of the description its water enters; 0 none
  std::vector<int> tg_index;        // per zone: number of the description it is the own
                                    // subbasin of (1-based); 0 none
};

// Area shares of the routed subbasins.
struct abfrel {
  abfrel() = default;
  abfrel(const zone_record* zones, int zone_count)
      : area_share(zone_count + 1), area_factor(zone_count + 1, 1.0f) {
    for (int j = 0; j <= zone_count; ++j) area_share[j] = static_cast<float>(zones[j].rel);
  }

  // [0]: total area [km2]; [j]: share of zone j [-], of a routed subbasin's whole catchment
  std::vector<float> area_share;
  std::vector<float> area_factor;  // relative area factor of a routed subbasin [-], else 1
};
