// Fixtures of the defaultini tests: a defaultini on a fresh registry; one on a small raster
// for the tests of its grid, zone, geometry and region steps (the registry, a temporary
// directory for grid and control files, and the diagnostics captured); and the raster of
// a bare test grid for the kernels of those steps. Header only: shared by the control
// test files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/defltuzr.h"
#include "control/defltuzr_kernels.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_grid.h"

// The raster of a test grid, nodata -9999.
inline raster_geometry GeometryOf(const TestGrid& g, float cellsize = 50.0f, float xll = 0,
                                  float yll = 0) {
  raster_geometry geo;
  geo.ncols = g.cols;
  geo.nrows = g.rows;
  geo.xllcorner = xll;
  geo.yllcorner = yll;
  geo.cellsize = cellsize;
  geo.nodata_value = -9999.0f;
  return geo;
}

// A defaultini on a fresh registry, with the diagnostics captured and a temporary
// directory; FreeMemory (which also closes an open control file) runs after the test.
class DefaultsOnRegistry : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  memory_grid* registry = NewGridRegistry();
  int error = -1;
  defaultini defaults{error, capture.Diag(), "", 2, registry};

  void TearDown() override {
    defaults.FreeMemory();
    DeleteGridRegistry(registry);
  }
};

class DefaultsOnRaster : public ::testing::Test {
 protected:
  static constexpr float nd = -9999.0f;

  DiagCapture capture;
  TempDir dir;
  memory_grid* registry = NewGridRegistry();
  int error = -1;
  std::unique_ptr<defaultini> defaults =
      std::make_unique<defaultini>(error, capture.Diag(), "", 2, registry);

  void TearDown() override { Release(); }
  void Release() {
    if (!defaults) return;
    defaults->FreeMemory();
    defaults.reset();
    DeleteGridRegistry(registry);
    registry = nullptr;
  }
  // A new object on a new registry, for the next case of a table.
  void Fresh() {
    Release();
    registry = NewGridRegistry();
    defaults = std::make_unique<defaultini>(error, capture.Diag(), "", 2, registry);
  }

  // An ASCII grid file, values row by row from row 1; returns its full path.
  std::string WriteAsciiGrid(const std::string& name, int rows, const std::vector<float>& values,
                             float cellsize = 50.0f, const std::string& ncols_text = "") {
    const int cols = static_cast<int>(values.size()) / rows;
    std::ostringstream s;
    s << "ncols " << (ncols_text.empty() ? std::to_string(cols) : ncols_text) << "\nnrows " << rows
      << "\nxllcorner 1000\nyllcorner 2000\ncellsize " << cellsize << "\nnodata_value -9999\n";
    for (int i = 0; i < static_cast<int>(values.size()); ++i)
      s << values[i] << ((i + 1) % cols ? " " : "\n");
    return dir.Write(name, s.str());
  }

  // Steps 1, 6 and 9 for a zone grid: entry 1 read from a file, entry 2 a flat
  // elevation model, the zones ranked without weights.
  void LoadZones(int rows, const std::vector<float>& zone_values, float cellsize = 50.0f) {
    defaults->RegisterGrid(1, WriteAsciiGrid("zones.asc", rows, zone_values, cellsize), nullptr,
                           nullptr, 1, "[zone_grid]", 0);
    defaults->ReadZoneGrid();
    defaults->zone_grid = registry[1].grid;
    defaults->RegisterGrid(2, dir.Path("dem.asc"),
                           defaults->matrix(0, defaults->nrows, 0, defaults->ncols), nullptr, 1,
                           "[elevation_model]", 0);
    defaults->elevation = registry[2].grid;
    defaults->RankZones(nullptr);
  }

  // A grid owned by defaults at the next entry, as a standard grid read in step 7.
  int AddStandardGrid(const std::string& identifier, const std::vector<float>& values,
                      const std::string& file_name = "") {
    const int index = defaults->FreeGridIndex();
    float** grid = defaults->matrix(0, defaults->nrows, 0, defaults->ncols);
    for (int r = 1; r <= defaults->nrows; ++r)
      for (int c = 1; c <= defaults->ncols; ++c)
        grid[r][c] = values[(r - 1) * defaults->ncols + c - 1];
    defaults->RegisterGrid(index, file_name.empty() ? dir.Path(identifier + ".asc") : file_name,
                           grid, nullptr, 1, identifier, 0);
    ++defaults->registered_grid_count;
    return index;
  }

  // The control file the steps read, as if compiled.
  void UseControlFile(const std::string& text) {
    defaults->compiled_name = dir.Write("run.ctl.$$$", text);
    defaults->control_file_path = defaults->compiled_name;
  }
  // Opens it as the steps that read from an open control file expect.
  void OpenControlFile(const std::string& text) {
    UseControlFile(text);
    defaults->control_file = std::fopen(defaults->compiled_name.c_str(), "r");
    ASSERT_NE(defaults->control_file, nullptr);
  }

  // Takes every free entry, as if other objects had registered 999 grids.
  void FillRegistry() {
    for (int i = 1; i < registry_size; ++i)
      if (!registry[i].InUse()) registry[i].identifier = "taken";
  }

  float** Grid(const std::string& identifier) {
    const int index = defaults->FindGrid(identifier);
    return index > 0 ? registry[index].grid : nullptr;
  }
  // Row r of a grid, columns 1..ncols.
  std::vector<float> Row(float** grid, int r) const {
    return std::vector<float>(grid[r] + 1, grid[r] + 1 + defaults->ncols);
  }
  std::string Console() const { return capture.ConsoleText(); }
};
