// The groundwater model on a tiny raster: the soil model's grids and the aquifer grids
// registered as test grids, and its section written from options.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lateral/gwflow.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_grid.h"
#include "tests/support/tiny_raster.h"

// The lines of "[groundwater_flow]" a test may vary; Text() writes the whole section.
struct gw_section {
  std::string flow_control = "1";
  std::string interval = "60";  // [min]
  std::string maxiter = "200";
  std::string maxerror = "1e-10";  // [m]
  std::string alpha = "1";
  std::string sor = "1";
  std::string readgrids = "0";
  int layers = 1;
  std::string control = "0 0";
  std::string point_file = "points.txt";  // placed in the output directory
  std::string pond_line;                  // empty: the optional line is left out
  std::string heads_code = "0";
  std::string tail;  // sections after this one

  std::string Text(const std::string& dir) const {
    std::string t = "[groundwater_flow]\n";
    const auto line = [&](const std::string& value, const std::string& label) {
      t += value + " # " + label + "\n";
    };
    line(flow_control, "flow control parameter");
    line(interval, "time interval [min]");
    line("1", "method");
    line(maxiter, "maxiter");
    line(maxerror, "maxerror_allowed [m]");
    line(alpha, "alpha");
    line(sor, "sor-parameter");
    line(readgrids, "grid read parameter");
    line(std::to_string(layers), "number of layers");
    line(control, "control_row/column");
    line(point_file, "name of the control point file");
    if (!pond_line.empty()) t += pond_line + "\n";
    for (int n = 1; n <= layers; ++n) {
      const std::string k = std::to_string(n);
      line(dir + "heads" + k + ".grd", "name of grid with hydraulic heads");
      line(heads_code, "Writegrid (hydraulic heads)");
      line(dir + "qx" + k + ".grd", "name of grid with x-transmissivities");
      line("0", "Writegrid x-transmissivities");
      line(dir + "qy" + k + ".grd", "name of grid with y-transmissivities");
      line("0", "Writegrid y-transmissivities");
      line(dir + "bal" + k + ".grd", "name of grid with balances");
      line("0", "Writegrid balances");
    }
    return t + "\n" + tail;
  }
};

// Uniform aquifer properties of one layer; nodata for no fixed head or flux.
struct gw_layer_values {
  float thickness = 20;  // [m]
  float k = 1e-4f;       // [m/s] in x and y
  float storage = 0.1f;  // [-]
  float kolmation = 0;   // [1/s] to the layer below
};

class AquiferOnTinyGrid : public ::testing::Test {
 public:  // the error table arranges the fixture from lambdas
  DiagCapture capture;
  TempDir dir;
  std::string out = dir.Dir().string() + "/";
  std::unique_ptr<TinyRaster> raster;
  gw_section section;
  int substeps = 1;
  int progress_interval = 24;

  // A raster of zone codes (nodata outside) with the soil model's grids: elevation
  // 100 m, the water table `distance` m below the surface, no baseflow yet.
  void MakeRaster(int rows, int cols, const std::vector<float>& codes, float cellsize = 100,
                  float nodata = TinyRaster::nodata, float distance = -2) {
    raster = std::make_unique<TinyRaster>(rows, cols, codes, cellsize, capture.Diag(), nodata);
    raster->AddGrid("[elevation_model]", 100);
    raster->AddGrid("groundwater_distance", distance);
    raster->AddGrid("baseflow", 0);
    raster->AddGrid("groundwater_recharge", 0);
    raster->AddGrid("soil_types", 1);
  }
  // 3 x 4 cells of zones 1 and 2 with one cell outside the model area.
  void MakeRaster() { MakeRaster(3, 4, {1, 1, 2, 2, 1, TinyRaster::nodata, 2, 2, 1, 1, 2, 2}); }

  float** AddGrid(const std::string& id, float value) {
    raster->AddGrid(id, value);
    return raster->Grid(id);
  }
  // One value per cell, row 1 first.
  float** AddGrid(const std::string& id, const std::vector<float>& values) {
    float** g = AddGrid(id, 0.f);
    FillGrid(g, raster->rows(), raster->cols(), values);
    return g;
  }
  // The aquifer grids of layer n, without fixed heads or fluxes.
  void AddLayer(int n, const gw_layer_values& v = {}) {
    const std::string k = std::to_string(n);
    AddGrid("aquifer_thickness_" + k, v.thickness);
    AddGrid("gw_k_x_" + k, v.k);
    AddGrid("gw_k_y_" + k, v.k);
    AddGrid("gw_storage_coeff_" + k, v.storage);
    AddGrid("gw_boundary_fix_h_" + k, Nodata());
    AddGrid("gw_boundary_fix_q_" + k, Nodata());
    AddGrid("gw_kolmation_" + k, v.kolmation);
  }
  float** Grid(const std::string& id) { return raster->Grid(id); }
  float Nodata() const { return raster->object().nodata_value; }

  submodel_settings Settings() const {
    modelobject& r = raster->object();
    submodel_settings s;
    s.progress_interval = progress_interval;
    s.cellsize = r.cellsize;
    s.nodata_value = r.nodata_value;
    s.memory_grids = r.memory_grids;
    s.zone_index = r.zone_index;
    s.zones = r.zones;
    s.row_extents = r.row_extents;
    s.nzones = r.nzones;
    s.max_zone_code = r.max_zone_code;
    s.ncols = r.ncols;
    s.nrows = r.nrows;
    s.end_hour = 23;
    s.end_day = 31;
    s.end_month = 12;
    s.end_year = 2004;
    s.input_dir = out.c_str();
    s.output_dir = out.c_str();
    return s;
  }

  // Builds the model from the section; error gets the code.
  std::unique_ptr<gwflowclass> Build(int& error) {
    const std::string path = dir.Write("run.ctl.$$$", section.Text(out));
    return std::make_unique<gwflowclass>(error, capture.Diag(), "groundwater_flow", path,
                                         Settings(), nullptr, substeps);
  }
  // Builds and throws a failure's code (for ExpectFatal).
  std::unique_ptr<gwflowclass> BuildOrThrow() {
    int error = 0;
    auto g = Build(error);
    if (error != 0) throw error;
    return g;
  }
  // Builds, expecting success, and marks the model as part of a built run.
  std::unique_ptr<gwflowclass> BuildRun() {
    int error = -1;
    auto g = Build(error);
    EXPECT_EQ(error, 0) << capture.ConsoleText();
    g->SetInitialized(1);
    return g;
  }

  // Identifiers of the registry entries from `from` on, in index order.
  std::vector<std::string> Identifiers(int from) const {
    std::vector<std::string> ids;
    for (int i = from; i < registry_size; ++i)
      if (raster->registry()[i].InUse()) ids.push_back(raster->registry()[i].identifier);
    return ids;
  }
  int FreeEntry() const { return raster->object().FreeGridIndex(); }
};
