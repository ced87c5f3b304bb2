// Surface routing on a tiny raster: the grids it requires registered as test grids, a
// land-use table built in code, and its section written from options.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/landuse.h"
#include "control/multilayer.h"
#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"
#include "lateral/surfrout.h"
#include "tests/control/landuse_fixture.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_grid.h"
#include "tests/support/tiny_raster.h"

// The lines of "[SurfaceRoutingModel]" a test may vary; Text() writes the whole section.
struct surface_section {
  int flow_control = 1;
  int interval = 60;
  int method = 1;
  int statcode = 0;  // of every statistics line
  int velocity_writecode = 0, flux_writecode = 0;
  std::string anl_tolerance = "0.001", anl_iterations = "20";
  std::string velocity_tolerance = "1e-7", velocity_iterations = "100";
  std::string min_substep = "10", max_substep = "600";
  std::string min_crop_depth = "0.001", concentration = "1";
  int readgrids = 0;
  bool storage_line = true;
  std::string tail = "\n[next_section]\n1\n";  // what follows the section

  std::string Text() const {
    std::string t = "[SurfaceRoutingModel]\n";
    const auto line = [&](const std::string& value, const std::string& label) {
      t += value + " # " + label + "\n";
    };
    const std::string code = std::to_string(statcode);
    line(std::to_string(flow_control), "flow control parameter for");
    line(std::to_string(interval), "time interval for");
    line(std::to_string(method), "method for flowpath-calculation");
    line("qdsr.sta " + code, "statistics QDSR");
    line("qisr.sta " + code, "statistics QISR");
    line("qbsr.sta " + code, "statistics QBSR");
    line("qgsr.sta " + code, "statistics QGSR");
    line("velo.stk", "velocity stack");
    line(std::to_string(velocity_writecode), "its write code");
    line("flux.stk", "flux stack");
    line(std::to_string(flux_writecode), "its write code");
    line(anl_tolerance, "A_NL error");
    line(anl_iterations, "A_NL steps");
    line(velocity_tolerance, "velocity error");
    line(velocity_iterations, "velocity steps");
    line(min_substep, "minimum sub time step");
    line(max_substep, "maximum sub time step");
    line(min_crop_depth, "minimum flow depth for crops");
    line(concentration, "concentration factor");
    line(std::to_string(readgrids), "read grids");
    if (storage_line) line("stor.sta " + code, "storage statistics");
    return t + tail;
  }
  // The text up to (without) the line whose comment contains the marker.
  std::string TextBefore(const std::string& marker) const {
    const std::string t = Text();
    return t.substr(0, t.rfind('\n', t.find(marker)) + 1);
  }
};

class SurfaceOnTinyGrid : public ::testing::Test {
 public:
  static constexpr float nd = TinyRaster::nodata;
  DiagCapture capture;
  TempDir dir;
  std::string dir_slash = dir.Dir().string() + "/";
  std::filesystem::path saved_dir;
  std::unique_ptr<TinyRaster> raster;
  std::vector<landuse_table_entry> landuse;          // entries 0..n
  std::vector<multilayer_landuse_entry> multilayer;  // empty: no multilayer table
  statfile_registry stats = statfile_registry(statfile_registry_entries);
  int output_list[1] = {0};
  surface_section section;
  int substeps = 1;
  float nodata = nd;

  void SetUp() override {
    saved_dir = std::filesystem::current_path();
    std::filesystem::current_path(dir.Dir());  // "modell.log" lands here
    landuse.assign(2, landuse_table_entry{});
    landuse[0].code = 1;
    SetLanduse(landuse[1], landuse_cultivation::other, 10);
  }
  void TearDown() override { std::filesystem::current_path(saved_dir); }

  // One land use: cultivation and soil Strickler coefficient, residue cover and stem
  // diameter the same all year, the table's other surface-routing defaults.
  static void SetLanduse(landuse_table_entry& e, int cultivation, float k_st,
                         float residue_cover = 0.3f, float stem_diameter = 0.005f) {
    SetFixpointCurve(e, landuse_method::variable_day_count, {1, 366},
                     {residue_cover, residue_cover});
    e.SR_StemDiameter.assign(e.SR_ResidCovrg.size(), stem_diameter);
    e.SR_cultivation = cultivation;
    e.SR_K_ST = k_st;
    e.SR_C_WR = landuse_default::c_wr;
    e.SR_CropDistX = e.SR_CropDistY = landuse_default::crop_dist;
    e.SR_rough_coeff1 = e.SR_rough_coeff2 = landuse_default::rough_coeff;
  }

  // Zone codes row by row (nodata outside) and the elevations [m]; registers every grid
  // the sub-model requires (no water, no rivers, land use 1 in every layer).
  void MakeRaster(int rows, int cols, const std::vector<float>& zones,
                  const std::vector<float>& elevations, float cellsize = 10.f) {
    raster = std::make_unique<TinyRaster>(rows, cols, zones, cellsize, capture.Diag(), nodata);
    AddGrid("[elevation_model]", elevations);  // entry 2
    const int layers = multilayer.empty() ? 1 : multilayer[1].layer_count;
    for (int k = 1; k <= layers; ++k) {
      AddGrid("landuse" + std::to_string(k), 1.f);
      AddGrid("vegetation_coverage_degree" + std::to_string(k), 1.f);
    }
    for (const char* id : {"soil_types", "river_links"}) AddGrid(id, 1.f);
    for (const char* id :
         {"SurfStorSiltingUp", "directflow", "interflow", "river_depth", "river_width"})
      AddGrid(id, 0.f);
  }
  // A plane of the given elevations on every cell of one zone.
  void MakeRaster(int rows, int cols, const std::function<float(int, int)>& z,
                  float cellsize = 10.f) {
    std::vector<float> zones(static_cast<std::size_t>(rows) * cols, 1.f), e;
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) e.push_back(z(r, c));
    MakeRaster(rows, cols, zones, e, cellsize);
  }

  float** AddGrid(const std::string& id, const std::vector<float>& values) {
    raster->AddGrid(id, 0.f);
    float** g = raster->Grid(id);
    FillGrid(g, raster->rows(), raster->cols(), values);
    return g;
  }
  float** AddGrid(const std::string& id, float value) {
    raster->AddGrid(id, value);
    return raster->Grid(id);
  }
  float** Grid(const std::string& id) { return raster->Grid(id); }

  submodel_settings Settings() const {
    submodel_settings s = raster->RunSettings(dir_slash, 2001, output_list);
    s.landuse_entries = const_cast<landuse_table_entry*>(landuse.data());
    s.multilayer_landuse_entries =
        multilayer.empty() ? nullptr : const_cast<multilayer_landuse_entry*>(multilayer.data());
    return s;
  }

  std::unique_ptr<surfaceroutingclass> Build(int& error, const std::string& text) {
    const std::string path = dir.Write("run.ctl.$$$", text);
    return std::make_unique<surfaceroutingclass>(error, capture.Diag(), stats.data(),
                                                 statfile_registry_count, "SurfaceRoutingModel",
                                                 path, Settings(), substeps);
  }
  std::unique_ptr<surfaceroutingclass> Build(int& error) { return Build(error, section.Text()); }
  // Builds, expecting success, with the seasonal values of 1 June 2001.
  std::unique_ptr<surfaceroutingclass> BuildOk() {
    int error = -1;
    auto m = Build(error);
    EXPECT_EQ(error, 0) << capture.ConsoleText();
    if (error == 0) m->UpdateSeasonalValues(1, 6, 2001);
    return m;
  }
  // Builds and throws a failure's code (for ExpectFatal).
  void BuildOrThrow(const std::string& text) {
    int error = 0;
    auto m = Build(error, text);
    m->FreeMemory();
    if (error != 0) throw error;
  }

  // Identifiers of the registry entries in index order.
  std::vector<std::string> Identifiers() const {
    std::vector<std::string> ids;
    for (int i = 1; i < registry_size; ++i)
      if (raster->registry()[i].InUse()) ids.push_back(raster->registry()[i].identifier);
    return ids;
  }
};

// The sub-model driven as the application drives it: tracer set-up, the soil model's
// arrays, and model steps whose sub-steps a test fills like the soil model would.
class SurfaceRun : public SurfaceOnTinyGrid {
 public:
  std::unique_ptr<surfaceroutingclass> m;
  std::vector<tracer_info_entry> tracer_table = std::vector<tracer_info_entry>(1);
  std::unique_ptr<discharge_arrays> qbb;
  recession_array kelsqd, kelsqi;
  float k_direct = 0.06f, k_inter = 0.06f;  // [min]: pass-through storages
  int steps = 0;                            // model steps run

  void TearDown() override {
    if (m) {
      m->FreeTracers();
      m->FreeMemory();
    }
    m.reset();
    SurfaceOnTinyGrid::TearDown();
  }

  // A tracer of the run, with the soil model's two concentration grids at 0.
  void AddTracer(bool evaporating, bool radioactive = false, double half_time_days = 0) {
    tracer_info_entry e;
    e.name = "tr" + std::to_string(tracer_table.size());
    e.evaporating = evaporating ? 1 : 0;
    e.radioactive = radioactive ? 1 : 0;
    e.half_time = radioactive ? half_time_days : -9999;
    e.statext = "sta";
    e.gridext = "grd";
    tracer_table.push_back(e);
    const std::string k = std::to_string(tracer_table.size() - 1);
    AddGrid("_CONC_QD_" + k + "_", 0.f);
    AddGrid("_CONC_QI_" + k + "_", 0.f);
  }
  int Tracers() const { return static_cast<int>(tracer_table.size()) - 1; }

  // Builds, sets up the tracers and hands over the soil model's arrays; the first code.
  int Start() {
    int error = -1;
    m = Build(error);
    if (error != 0) return error;
    m->InitTracers(error, Tracers(), tracer_table.data(), stats.data(), statfile_registry_count);
    if (error != 0) return error;
    const int zones = raster->object().nzones;
    qbb = std::make_unique<discharge_arrays>(Tracers(), zones);
    kelsqd = recession_array(zones);
    kelsqi = recession_array(zones);
    for (int z = 1; z <= zones; ++z) kelsqd[z] = k_direct, kelsqi[z] = k_inter;
    m->SetQBb(qbb.get());
    m->SetRecessionQD(&kelsqd);
    m->SetRecessionQI(&kelsqi);
    return 0;
  }
  void StartOk() { ASSERT_EQ(Start(), 0) << capture.ConsoleText(); }

  // One model step of hourly data in June 2001; soil(s) fills "directflow", "interflow" and
  // the tracer grids before sub-step s.
  void Step(const std::function<void(int)>& soil) {
    const long hour = steps % 24, day = 1 + steps / 24;
    m->BeginTimeStep(hour, day, 6, 2001);
    for (int s = 0; s < substeps; ++s) {
      soil(s);
      m->TimeStep(hour, day, 6, 2001);
    }
    m->EndTimeStep(hour, day, 6, 2001);
    ++steps;
  }

  // Sum over the cells of a grid [1..rows][1..cols] (nodata skipped).
  double Sum(float** g) const {
    double s = 0;
    for (int r = 1; r <= raster->rows(); ++r)
      for (int c = 1; c <= raster->cols(); ++c)
        if (g[r][c] != nodata) s += g[r][c];
    return s;
  }
};
