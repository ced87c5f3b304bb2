// A soil model on a tiny raster: the grids it reads registered as test grids, a soil
// table of two horizons (L = 10 layers of 0.1 m), and its section written from options.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/irrigtable.h"
#include "control/landuse.h"
#include "control/multilayer.h"
#include "control/soiltable.h"
#include "framework/calendar.h"
#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"
#include "soil/unsatzon.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_grid.h"
#include "tests/support/text_file.h"
#include "tests/support/tiny_raster.h"

inline constexpr float nd = TinyRaster::nodata;

// The dates and nodata values the handover fixtures run over: March of a common year with
// -9999, and hours from 29 February of a leap year into March with another nodata value.
struct handover_calendar {
  const char* name;
  long year, month, day, hour;  // the first step
  float nodata;
};
inline constexpr handover_calendar handover_calendars[] = {
    {"CommonYearNodata9999", 2001, 3, 1, 0, -9999.f},
    {"LeapDayNodata32768", 2004, 2, 29, 20, -32768.f},
};
inline std::string HandoverCalendarName(const ::testing::TestParamInfo<handover_calendar>& info) {
  return info.param.name;
}
// The next hourly step of a date, through the calendar.
inline void NextHour(long& hour, long& day, long& month, long& year) {
  if (++hour < 24) return;
  hour = 0;
  if (++day <= calendar::DaysInMonth(year, month)) return;
  day = 1;
  if (++month <= 12) return;
  month = 1;
  ++year;
}

// A tracer of the tests: no decay, kappa its largest flux concentration, 2 in the soil and
// 5 in the groundwater at a cold start.
inline tracer_info_entry TestTracer(const std::string& name, double kappa = 1e9) {
  tracer_info_entry e;
  e.name = name;
  e.max_conc = kappa;
  e.half_time = -9999;
  e.soilini = 2;
  e.gwini = 5;
  e.statext = "sta";
  e.gridext = "stk";
  return e;
}

// Tracer i's values in the model's active cells, layers 0 (the surface water) to L: the
// amount a non-evaporating tracer holds.
inline double StoredTracer(const unsatzonmodellklasse& m, TinyRaster& raster, int i) {
  float** zones = raster.Grid("zonegrid_soilmodel");
  double sum = 0;
  for (int r = 1; r <= raster.rows(); ++r)
    for (int c = 1; c <= raster.cols(); ++c)
      if (zones[r][c] != m.nodata_value)
        for (int l = 0; l <= m.soil_layers; ++l) sum += m.tracer_state[i].stack[r][c][l];
  return sum;
}

// van Genuchten parameters of the two horizons of the test soil (5 layers each).
struct vg_horizon {
  double theta_s, theta_r, alpha_per_m, n;
};
inline constexpr vg_horizon upper_horizon{0.45, 0.05, 2.0, 1.5};
inline constexpr vg_horizon lower_horizon{0.40, 0.04, 1.5, 1.4};

// The lines of "[unsatzon_model]" a test may vary; Text() writes the whole section.
struct soil_section {
  int flow_control = 1;
  int interval = 60;
  int method = 2;
  int river = 0;  // surface water interaction
  int pond = 0;
  int drainage = 0;
  int clay = 0;
  std::string ini_gw_level = "2";
  int statcode = 0;  // of every statistics line
  int writecode = 0;
  std::string control = "0 0";
  std::string block = "3 12\n2 4\n10 20\n0.5 0.5\n100 50\n1 2\n0.1 0.2\n";
  int readgrids = 0;
  std::string min_step = "60";  // [s] shortest part of method 3
  std::string tail;             // lines after the section

  std::string Text() const;
  // The text up to (without) the line whose label contains the marker.
  std::string TextBefore(const std::string& marker) const;
};

class SoilOnTinyGrid : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  std::string dir_slash = dir.Dir().string() + "/";
  std::filesystem::path saved_dir;
  std::unique_ptr<TinyRaster> raster;
  std::unique_ptr<soil_table_entry[]> soils;
  std::unique_ptr<irrigation_table_entry[]> irrigation;  // null: no irrigation table
  // Land uses 1 (grass) and 2 (shrub), unstressed between 0.1 and 300 m suction.
  std::unique_ptr<landuse_table_entry[]> landuses;
  std::unique_ptr<multilayer_landuse_entry[]> multilayer;  // null: one vegetation layer
  statfile_registry stats = statfile_registry(statfile_registry_entries);
  int output_list[1] = {0};
  soil_section section;
  int substeps = 1;
  std::string control_path;

  void SetUp() override;
  void TearDown() override;

  // A raster of soil-model zone codes (nodata outside); the run's zone grid covers the
  // same cells. Registers the grids the soil model requires.
  void MakeRaster(int rows, int cols, const std::vector<float>& codes, float nodata = nd);
  // Vegetation layers 1..n of every cell (the multilayer table's row 1).
  void UseVegetationLayers(int n);
  // Default: 3 x 4 cells of codes 7, 3 and 12 with one cell outside.
  void MakeRaster();
  // A registered test grid with one value per cell (row 1 first) or one for all.
  float** AddGrid(const std::string& id, const std::vector<float>& values);
  float** AddGrid(const std::string& id, float value);
  void UseIrrigation(int method = 3, double psi_dry = 5, double psi_wet = 1);

  // Builds the model from the section; error gets the code.
  std::unique_ptr<unsatzonmodellklasse> Build(int& error, const std::string& text);
  std::unique_ptr<unsatzonmodellklasse> Build(int& error) { return Build(error, section.Text()); }
  // Builds and throws a failure's code (for ExpectFatal).
  std::unique_ptr<unsatzonmodellklasse> BuildOrThrow();
  submodel_settings Settings() const;

  // Identifiers of the registry entries from `from` on, in index order.
  std::vector<std::string> Identifiers(int from = 1) const;
  std::string Log() const { return TempDir::Read(dir.Path("modell.log")); }
};

namespace soil_fixture_detail {

inline constexpr const char* stat_names[] = {"QDRAIN", "GWSTAND", "GWN",   "SB_1_", "SB_2_", "ROOT",
                                             "INFEX",  "POND",    "QD",    "QI",    "QB",    "Qg",
                                             "GWIN",   "GWEX",    "MACRO", "INFILT"};
inline constexpr const char* grid_pairs[][2] = {
    {"SB05-Grids in ", "Writegrid SB05-Grid in"},
    {"SB1_-Grids in ", "Writegrid SB1_-Grid in"},
    {"WURZ-Grids in ", "Writegrid WURZ-Grid in"},
    {"Theta_stacks in ", "Writecode Theta in"},
    {"hh-stacks in ", "Writecode hh in"},
    {"hgeo-stacks in ", "Writecode hgeo  in"},
    {"q_unten-stacks in ", "Writecode qunten in"},
    {"GWSTAND-Grids in ", "Writegrid GWSTAND-Grid in"},
    {"GWtheta-Grids in ", "Writegrid GWtheta-Grid in"},
    {"GWN-Grids in ", "Writegrid GWN-Grid in"},
    {"GWLEVEL-Grids in ", "Writegrid GWLEVEL-Grid in"},
    {"QDRAIN-Grids in ", "Writegrid QDRAIN-Grid in"},
    {"Saettigungs-Merker-Grids in ", "Writegrid Satt-Merker in"},
    {"Infiltrations-Ueberschuss-Grids in ", "Writegrid INFEX in"},
    {"QD-Grids in ", "Writegrid QD-Grid in"},
    {"QI-Grids in ", "Writegrid QI-Grid in"},
    {"DELTAGW-Grids in ", "Writegrid DELTAGW-Grid in"},
    {"GWIN-Grids in ", "Writegrid GWIN-Grid in"},
    {"GWEX-Grids in ", "Writegrid GWEX-Grid in"},
    {"POND-Grids in ", "Writegrid POND-Grid in"},
    {"GWN-Uprise-Grids in ", "Writegrid GWN-Uprise-Grid in"},
    {"GWN-PERCOL-Grids in ", "Writegrid GWN-PERCOL-Grid in"},
    {"MACROPORE-Infiltration-Grids for ", "Writegrid MACROPORE-Infiltration-Grid in"},
    {"IRRIG-Grids in ", "Writegrid IRRIG-Grid in"}};
inline constexpr const char* grid_files[] = {
    "sb05.grd",  "sb1.grd",   "wurz.grd", "theta.stk", "hh.stk",    "hgeo.stk",
    "qdown.stk", "gwst.grd",  "gwth.grd", "gwn.grd",   "gwlev.grd", "qdr.grd",
    "satt.grd",  "infex.grd", "qd.grd",   "qi.grd",    "dgw.grd",   "gwin.grd",
    "gwex.grd",  "pond.grd",  "upr.grd",  "perc.grd",  "macro.grd", "irrig.grd"};
inline constexpr const char* point_labels[] = {"Qbottom-Dateiin",     "Theta-Datei in",
                                               "hhyd-Datei in",       "Otherdata-Datei in",
                                               "etr-detail-Datei in", "interflow-Datei in"};
inline constexpr const char* point_files[] = {"qbot.txt",  "theta.txt", "hhyd.txt",
                                              "other.txt", "etr.txt",   "qi.txt"};

inline std::string SoilTable() {
  char row[600];
  std::snprintf(row, sizeof row,
                "1\n1 loam { method = MultipleHorizons;\nlayers = 5 5; ksat = 1e-5 1e-6; "
                "thickness = 0.1 0.1; theta_sat = %g %g; theta_res = %g %g; alpha = %g %g; "
                "Par_n = %g %g;\n}\n",
                upper_horizon.theta_s, lower_horizon.theta_s, upper_horizon.theta_r,
                lower_horizon.theta_r, upper_horizon.alpha_per_m, lower_horizon.alpha_per_m,
                upper_horizon.n, lower_horizon.n);
  return row;
}

}  // namespace soil_fixture_detail

inline std::string soil_section::Text() const {
  using namespace soil_fixture_detail;
  std::string t = "[output_interval]\n24\n\n[unsatzon_model]\n";
  const auto line = [&](const std::string& value, const std::string& label) {
    t += value + " # " + label + "\n";
  };
  line(std::to_string(flow_control), "flow control parameter for");
  line(std::to_string(interval), "time interval for");
  line(std::to_string(method), "methode of");
  line(std::to_string(river), "surface water interaction parameter of");
  line(std::to_string(pond), "pond parameter of");
  line(std::to_string(drainage), "drainage parameter of");
  line(std::to_string(clay), "clay parameter");
  line("1e-8", "k_sat. for clay");
  line(ini_gw_level, "ini_gw_level");
  for (const char* s : stat_names)
    line(std::string(s) + ".sta " + std::to_string(statcode),
         std::string("name of the ") + s + "statfiles in");
  for (int i = 0; i < 24; ++i) {
    line(grid_files[i], std::string("name of the ") + grid_pairs[i][0]);
    line(std::to_string(writecode), grid_pairs[i][1]);
  }
  line(control, "control_raw/column for control point in");
  for (int i = 0; i < 6; ++i) line(point_files[i], std::string("Name der ") + point_labels[i]);
  t += block;
  line(std::to_string(readgrids), "read control parameter for storage grids for");
  line("storage.ftz", "name of the storage content file");
  if (method == 3) {
    line(min_step, "minimum dynamic time step in secounds");
    line("substeps.sta " + std::to_string(statcode), "name of the SUBSTEPSstatfiles in");
    line("substeps.grd", "name of SUBSTEPS-Grids for");
    line(std::to_string(writecode), "Writegrid SUBSTEPS-Grid in");
  }
  return t + "\n" + tail;
}

inline std::string soil_section::TextBefore(const std::string& marker) const {
  const std::string t = Text();
  const std::size_t at = t.find(marker);
  return t.substr(0, t.rfind('\n', at) + 1);
}

inline void SoilOnTinyGrid::SetUp() {
  using soil_fixture_detail::SoilTable;
  saved_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir.Dir());  // "modell.log" lands here
  TextFile table(SoilTable());
  soils = ReadSoilTable(table.get(), *capture.Diag(), "test", 2);
  landuses.reset(new landuse_table_entry[3]);
  landuses[0].code = 2;
  for (int i = 1; i <= 2; ++i) {
    landuse_table_entry& e = landuses[i];
    e.code = i;
    e.RootDist = 1;
    e.HReduDry = 300;
    e.TReduWet = 0.95f;
    e.LimitReduWet = 1;
  }
}

inline void SoilOnTinyGrid::TearDown() {
  std::filesystem::current_path(saved_dir);
}

inline void SoilOnTinyGrid::MakeRaster(int rows, int cols, const std::vector<float>& codes,
                                       float nodata) {
  std::vector<float> run_zones(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) run_zones[i] = codes[i] == nodata ? nodata : 1.f;
  raster = std::make_unique<TinyRaster>(rows, cols, run_zones, 1000.f, capture.Diag(), nodata);
  raster->AddGrid("[elevation_model]", 500.f);  // entry 2
  AddGrid("zonegrid_soilmodel", codes);
  AddGrid("soil_types", 1.f);
  AddGrid("landuse1", 1.f);
  AddGrid("root_depth1", 0.25f);
  AddGrid("vegetation_coverage_degree1", 1.f);
  for (const char* id :
       {"pot_transpiration0", "pot_transpiration1", "real_transpiration0", "real_transpiration1",
        "potential_evaporation", "real_evaporation", "precipitation"})
    AddGrid(id, 0.f);
  AddGrid("slope_angle", 45.f);
}

inline void SoilOnTinyGrid::UseVegetationLayers(int n) {
  multilayer.reset(new multilayer_landuse_entry[2]);
  multilayer[0].code = 1;
  multilayer[1].code = 1;
  multilayer[1].layer_count = n;
  for (int k = 2; k <= n; ++k) {
    const std::string layer = std::to_string(k);
    AddGrid("landuse" + layer, 2.f);
    AddGrid("root_depth" + layer, 0.5f);
    AddGrid("vegetation_coverage_degree" + layer, 1.f);
    AddGrid("pot_transpiration" + layer, 0.f);
    AddGrid("real_transpiration" + layer, 0.f);
  }
}

inline void SoilOnTinyGrid::MakeRaster() {
  MakeRaster(3, 4, {7, 7, 2.6f, 3, 3, 12, 12, nd, 7, 3, 12, 12});
}

inline float** SoilOnTinyGrid::AddGrid(const std::string& id, const std::vector<float>& values) {
  raster->AddGrid(id, 0.f);
  float** g = raster->Grid(id);
  FillGrid(g, raster->rows(), raster->cols(), values);
  return g;
}

inline float** SoilOnTinyGrid::AddGrid(const std::string& id, float value) {
  raster->AddGrid(id, value);
  return raster->Grid(id);
}

inline void SoilOnTinyGrid::UseIrrigation(int method, double psi_dry, double psi_wet) {
  irrigation.reset(new irrigation_table_entry[2]);
  irrigation[0].code = 1;
  irrigation[1].code = 1;
  irrigation[1].method = method;
  irrigation[1].psi_dry = psi_dry;
  irrigation[1].psi_wet = psi_wet;
  AddGrid("irrigation_codes", 1.f);
}

inline submodel_settings SoilOnTinyGrid::Settings() const {
  submodel_settings s = raster->RunSettings(dir_slash, 2001, output_list);
  s.soil_entries = soils.get();
  s.landuse_entries = landuses.get();
  s.multilayer_landuse_entries = multilayer.get();
  return s;
}

inline std::unique_ptr<unsatzonmodellklasse> SoilOnTinyGrid::Build(int& error,
                                                                   const std::string& text) {
  control_path = dir.Write("run.ctl.$$$", text);
  return std::make_unique<unsatzonmodellklasse>(
      error, capture.Diag(), stats.data(), statfile_registry_count, "unsatzon_model", control_path,
      Settings(), irrigation.get(), substeps);
}

inline std::unique_ptr<unsatzonmodellklasse> SoilOnTinyGrid::BuildOrThrow() {
  int error = 0;
  auto m = Build(error);
  if (error != 0) throw error;
  return m;
}

inline std::vector<std::string> SoilOnTinyGrid::Identifiers(int from) const {
  std::vector<std::string> ids;
  for (int i = from; i < registry_size; ++i)
    if (raster->registry()[i].InUse()) ids.push_back(raster->registry()[i].identifier);
  return ids;
}
