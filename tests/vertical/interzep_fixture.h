// A small run for the interception model: a tiny raster with its registry, the section
// text, a land-use table with the capacities the tests need, the multilayer table for
// several vegetation layers and the grids of the evapotranspiration model and of the
// incoming water, all built in the test. Header only: shared by the interception tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/landuse.h"
#include "control/multilayer.h"
#include "framework/layer_names.h"
#include "framework/zonalstatistic.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"
#include "vertical/interzep.h"

// Lines 3 to 14 of "[interception_model]", one field per line in file order.
struct InterceptionSection {
  std::string method = "1";
  std::string throughfall_grid = "tf.grd", throughfall_stat = "tf.stat";
  std::string evaporation_grid = "ei.grd", evaporation_stat = "ei.stat";
  std::string storage_grid = "si.grd", storage_stat = "si.stat";
  std::string writecode = "0";
  std::string statcode = "2001";  // zone means, one row per step
  std::string sidicke = "0.2";
  std::string readgrids = "0";
  std::size_t line_count = 99;  // lines kept, for sections cut short

  std::string Text() const {
    const std::vector<std::string> lines = {
        method + "   method [1 transpiration, 2 interception demand, else none]",
        throughfall_grid + "   Name des Abflussgrids",
        writecode + "   Writegrid Abfluss",
        throughfall_stat + " " + statcode + "   Name des Qstatfiles",
        evaporation_grid + "   Name des EIgrids",
        writecode + "   Writegrid EI",
        evaporation_stat + " " + statcode + "   Name des EIstatfiles",
        storage_grid + "   Name des SIgrids",
        writecode + "   Writegrid SI",
        storage_stat + " " + statcode + "   Name des SIstatfiles",
        sidicke + "   SIdicke [mm per unit leaf area index]",
        readgrids + "   Einleseparameter fuer Speichergrids",
    };
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < line_count; ++i) text += lines[i] + "\n";
    return text;
  }
};

class InterceptionRun {
 public:
  // Land-use table indices and their capacities per unit of leaf area index [mm].
  static constexpr int no_capacity = 1;  // not given: the section's SIdicke
  static constexpr int half_mm = 2;      // 0.5
  static constexpr int zero_mm = 3;      // 0
  static constexpr int two_mm = 4;       // 2

  // zone_codes: rows*cols codes, nodata outside; layers > 1 adds a multilayer table.
  InterceptionRun(int rows, int cols, const std::vector<float>& zone_codes, int layers = 1,
                  float nodata = TinyRaster::nodata)
      : nodata(nodata),
        raster(rows, cols, zone_codes, 100.f, capture.Diag(), nodata),
        layers(layers),
        output_dir(dir.Dir().string() + "/") {
    const float caps[] = {-1, -1, 0.5f, 0, 2};
    landuse.assign(std::size(caps), landuse_table_entry{});
    landuse[0].code = static_cast<int>(std::size(caps)) - 1;
    for (std::size_t i = 1; i < std::size(caps); ++i) {
      landuse[i].code = static_cast<int>(i);
      landuse[i].IntercepCap = caps[i];
    }
    if (layers > 1) {
      multilayer.assign(2, multilayer_landuse_entry{});
      multilayer[0].code = 1;  // one row
      multilayer[1].code = 1;
      multilayer[1].layer_count = layers;
    }
  }

  submodel_settings Settings() {
    submodel_settings s = raster.Settings();
    s.progress_interval = 24;
    s.end_day = 31;
    s.end_month = 12;
    s.end_year = 2030;
    s.landuse_entries = landuse.data();
    s.multilayer_landuse_entries = multilayer.empty() ? nullptr : multilayer.data();
    s.input_dir = output_dir.c_str();
    s.output_dir = output_dir.c_str();
    return s;
  }

  // Registers the land-use grids of every layer, the evapotranspiration model's grids
  // and the incoming water under the given identifier, every cell set to a plain value.
  void AddInputs(const std::string& water = "precipitation") {
    for (int k = 1; k <= layers; ++k) {
      raster.AddGrid(LayerIdentifier("landuse", k), no_capacity);
      raster.AddGrid(LayerIdentifier("leaf_area_index", k), 2);
      raster.AddGrid(LayerIdentifier("vegetation_coverage_degree", k), 0.8f);
    }
    for (int k = 0; k <= layers; ++k) {
      raster.AddGrid(LayerIdentifier("pot_transpiration", k), 0.1f);
      raster.AddGrid(LayerIdentifier("potential_InterceptionEvap", k), 0.2f);
    }
    raster.AddGrid(water, 0);
  }
  void Remove(const std::string& identifier) { raster.Remove(identifier); }
  float** Grid(const std::string& identifier) { return raster.Grid(identifier); }
  float** Layer(const std::string& base, int k) { return Grid(LayerIdentifier(base, k)); }
  void Fill(const std::string& identifier, float value) { raster.Fill(identifier, value); }

  // Builds the model from the section head and lines.
  std::unique_ptr<interzeptionsmodellklasse> Make(const InterceptionSection& section, int& error,
                                                  const std::string& flow_control = "1") {
    const std::string control =
        dir.Write("run.ctl.$$$", "[output_interval]\n24\n\n[interception_model]\n" + flow_control +
                                     "   flow control parameter\n" + std::to_string(interval) +
                                     "   time interval [min]\n" + section.Text());
    return std::make_unique<interzeptionsmodellklasse>(
        error, capture.Diag(), stats.data(), statfile_registry_count, "interception_model", control,
        Settings(), 1);
  }

  std::string ReadOutput(const std::string& name) const { return TempDir::Read(output_dir + name); }

  DiagCapture capture;
  TempDir dir;
  float nodata;
  TinyRaster raster;
  int layers;
  int interval = 1440;  // [min]
  std::vector<landuse_table_entry> landuse;
  std::vector<multilayer_landuse_entry> multilayer;
  statfile_registry stats = statfile_registry(statfile_registry_entries);
  std::string output_dir;
};
