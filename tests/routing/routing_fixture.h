// Fixtures of the routing tests. RoutingBasin: eight subbasins with codes 1..8 of 1 km2
// each on a 2 x 4 raster, a control file written from parts. OneSubbasin: a routing
// subbasin built by hand. Both run in a working directory of their own (table files are
// written where the model runs).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"
#include "routing/abfluss.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"
#include "tests/support/working_dir.h"

// A channel line's ten values with the catchment area last.
inline std::string ChannelValues(double area_km2, double kh_h = 1, double kv_h = 2) {
  return "kh=" + std::to_string(kh_h) + ", kv=" + std::to_string(kv_h) +
         ", Bm=5, Bv=20, Tm=1, Mm=30, Mv=20, I=0.001, L=5000, AE=" + std::to_string(area_km2);
}

// The lines of a "[routing_model]" section after the head.
struct RoutingSection {
  std::string flow_control = "1";
  std::string time_step = "60";
  std::string range = "1.0 1000.0 10 2";
  std::string qstat = "qstat.out 2001";
  std::string observed = "observed.txt";
  std::vector<std::string> descriptors = {"0"};  // count line, then one line per pair
  std::string fit_offset = "0";
  std::string descriptions;  // lines, each ended by "\n"
  std::string after = "[end_of_routing]\n";
  std::string unit_flag = "0";
  std::string extra_sections;

  std::string Text() const {
    std::string t = "[output_interval]\n24 steps per day\n1 progress\n" + unit_flag +
                    " unit of routed discharge\n" + extra_sections + "[routing_model]\n" +
                    flow_control + " flow control\n" + time_step + " time step [min]\n" + range +
                    " range and sub-intervals\n" + qstat + " statistics\n" + observed +
                    " observed\n";
    for (const std::string& d : descriptors) t += d + "\n";
    return t + fit_offset + " offset\n" + descriptions + after;
  }
};

// Qg of the eight subbasins of RoutingBasin, water only.
struct Runoff {
  discharge_arrays qg{0, 8};
  void Set(float v) {
    for (int i = 1; i <= 8; ++i) qg[0][i] = v;
  }
};

// -- the storm network of the balance tests --

// Subbasin 4 with the channel from subbasin 1 and the summed tributaries 2 and 3.
inline const std::string outlet_channels =
    "TG 4 (AE=4, AF=1.3)\n"
    "OL 1 (kh=2, kv=6, Bm=2, Bv=30, Tm=0.5, Mm=30, Mv=10, I=0.001, L=20000, AE=1)\n"
    "SUMTRIB 2 & 3 (kh=1, kv=4, Bm=3, Bv=30, Tm=0.4, Mm=30, Mv=10, I=0.002, L=15000, AE=2)\n";

// Hourly inflow [m3/s] of the file HourlyInflowFile writes.
inline double HourlyInflow(int t) {
  return 0.2 + (t % 50) * 0.01;
}
// An inflow file of hours 0..steps from 1 March 2001, 0 h.
inline std::string HourlyInflowFile(int steps) {
  std::ostringstream text;
  text << "Q\n";
  for (int t = 0; t <= steps; ++t)
    text << 2001 << " " << 3 + t / 24 / 31 << " " << 1 + (t / 24) % 31 << " " << t % 24 << " "
         << HourlyInflow(t) << "\n";
  return text.str();
}

// Runoff [mm/step] with a storm every fourth 30 hours: up to 30 mm at random, else 0.05 mm.
struct StormSeries {
  unsigned seed;
  static bool Storm(int t) { return (t / 30) % 4 == 0; }
  float Next(bool storm) {
    seed = seed * 1103515245u + 12345u;
    return storm ? static_cast<float>((seed >> 8) % 3000) / 100.f : 0.05f;
  }
};

class RoutingBasin : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  ScopedWorkingDir cwd{dir.Dir()};
  TinyRaster raster{2, 4, {1, 2, 3, 4, 5, 6, 7, 8}, 1000.f, capture.Diag(), -99.f};
  std::string in_dir = dir.Dir().string() + "/";
  statfile_registry registry = statfile_registry(statfile_registry_entries);
  std::vector<tracer_info_entry> tracer_table = std::vector<tracer_info_entry>(1);
  int start[4] = {2001, 3, 1, 0};  // year, month, day, hour

  submodel_settings Settings() {
    submodel_settings s;
    s.memory_grids = raster.registry();
    const modelobject& o = raster.object();
    s.zone_index = o.zone_index;
    s.zones = o.zones;
    s.row_extents = o.row_extents;
    s.nzones = o.nzones;
    s.max_zone_code = o.max_zone_code;
    s.nrows = o.nrows;
    s.ncols = o.ncols;
    s.cellsize = o.cellsize;
    s.nodata_value = o.nodata_value;
    s.end_year = start[0];
    s.end_month = start[1];
    s.end_day = start[2];
    s.end_hour = start[3];
    s.input_dir = in_dir.c_str();
    s.output_dir = in_dir.c_str();
    return s;
  }

  // Builds the routing model; error receives its code.
  std::unique_ptr<abflussmodellklasse> Make(const RoutingSection& section, int& error) {
    const std::string path = dir.Write("routing.cntrl", section.Text());
    return std::make_unique<abflussmodellklasse>(
        error, capture.Diag(), registry.data(), statfile_registry_count, "routing_model", path,
        Settings(), static_cast<int>(tracer_table.size()) - 1, tracer_table.data());
  }
  // Builds it and throws its error code, for ExpectFatal.
  std::unique_ptr<abflussmodellklasse> MakeOrThrow(const RoutingSection& section) {
    int error = 0;
    auto m = Make(section, error);
    if (error != 0) throw error;
    return m;
  }
  // Starts a network on 0.1 mm from every subbasin, with an irrigation demand whose zones
  // share the area equally.
  static void StartNetwork(abflussmodellklasse& m, Runoff& q, irrigation_demand& demand) {
    q.Set(0.1f);
    m.SetQg(&q.qg);
    m.InitRouting();
    for (int z = 1; z <= 8; ++z) demand[z].rel = 1.0 / 8;
    m.SetIrrigationDemand(&demand);
  }
};

// One routing subbasin built by hand over zones 1..4 (zone index = code), own code 4.
class OneSubbasin : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  ScopedWorkingDir cwd{dir.Dir()};
  std::vector<int> zone_index = {0, 1, 2, 3, 4};
  std::vector<zone_record> zones = std::vector<zone_record>(5);
  abfrel shares;
  std::vector<routing_tracer_record> tracers = std::vector<routing_tracer_record>(1);

  // shares: [0] total area [km2], [1..4] shares of the zones.
  std::unique_ptr<routingclass> Make(int ol, int sumtrib, int inflows, float time_step, int nsubint,
                                     std::vector<float> area_share = {4, .25f, .25f, .25f, .25f},
                                     float tg_area = 1, int tg_code = 4) {
    shares.area_share = area_share;
    shares.area_factor.assign(area_share.size(), 1.0f);
    routing_subbasin_setup s;
    s.diag = capture.Diag();
    s.tg_code = tg_code;
    s.tg_area = tg_area;
    s.ol_count = ol;
    s.sumtrib_count = sumtrib;
    s.inflow_count = inflows;
    s.time_step = time_step;
    s.nsubint = nsubint;
    s.shares = &shares;
    s.zone_index = zone_index.data();
    s.zones = zones.data();
    s.nzones = 4;
    s.max_zone_code = 4;
    s.tracers = &tracers;
    int error = 0;
    auto r = std::make_unique<routingclass>(error, s);
    EXPECT_EQ(error, 0);
    return r;
  }
};

// A channel of 1 h and 2 h storage constants, a 20 m flood plain, Manning 30 and 20,
// slope 0.001.
inline channel_values Channel(float width, float depth, float area, float length = 5000) {
  return {1, 2, width, 20, depth, 30, 20, 0.001f, length, area};
}
