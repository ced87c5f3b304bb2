// A small model raster for tests: a registry whose entry 1 is the zone grid
// "[zone_grid]", the row extents and the zone table derived from it, and the
// geometry, all handed to model objects through Attach.
//
//   TinyRaster raster(2, 3, {1, 1, 2,
//                            -9999, 2, 2});       // row 1 first, nodata -9999
//   mymodel m(...);  raster.Attach(m);             // m.nrows == 2, m.memory_grids[1] ...
//   int t = raster.AddGrid("temperature", 5.f);    // a grid owned by the raster
//
// Zones are numbered by ascending code (record 0: rel = area in km2); every cell
// weighs 1. Grids added here and the registry are freed with the raster; grids
// registered by attached objects stay theirs.
#pragma once

#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/teilmodellklasse.h"

class TinyRaster {
 public:
  static constexpr float nodata = -9999.f;

  // values: rows*cols zone codes, row by row from row 1; nodata outside the area.
  // nodata_value: the run's nodata value (the raster's nodata unless given).
  TinyRaster(int rows, int cols, const std::vector<float>& values, float cellsize = 1000.f,
             diagstream* diag = nullptr, float nodata_value = nodata);
  ~TinyRaster();
  TinyRaster(const TinyRaster&) = delete;
  TinyRaster& operator=(const TinyRaster&) = delete;

  // Copies geometry, registry and zone tables into the object (not owned by it).
  void Attach(modelobject& object) const;
  // Run settings carrying the raster's geometry, registry and zone tables; the rest default.
  submodel_settings Settings() const;
  // Settings() for a run ending at 24 h on 31 December of end_year that reads and writes in
  // dir (kept by the caller, with its trailing slash).
  submodel_settings RunSettings(const std::string& dir, int end_year,
                                const int* output_list = nullptr, int progress_interval = 24) const;
  // Registers a grid owned by the raster, every cell set to value, at the first free entry.
  int AddGrid(const std::string& identifier, float value, int writecode = 0);
  // The grid registered under the identifier, or null.
  float** Grid(const std::string& identifier);
  // Sets every cell of the grid registered under the identifier.
  void Fill(const std::string& identifier, float value);
  // Frees the registry entry of the identifier (the grid itself stays with its owner).
  void Remove(const std::string& identifier);

  memory_grid* registry() const { return owner.memory_grids; }
  float** zone_grid() const { return zones_grid; }
  int rows() const { return owner.nrows; }
  int cols() const { return owner.ncols; }
  modelobject& object() { return owner; }

 private:
  modelobject owner;  // allocates and registers the raster's own grids
  float** zones_grid = nullptr;
  std::vector<float**> own_grids;
};
