// Multilayer land-use table ("[multilayer_landuse]", optional): a cell of the land-use
// grid may stand for a vegetation of stacked layers. Each row names the land use of
// every vegetation layer, top layer first, and two parameters of the radiation and
// resistance scheme between the layers:
//   2 forest_with_grass {Landuse_Layers = 11, 12, -9999; k_extinct = 0.5; LAI_scale = 8;}
// All rows have the same number of layers, which is the number of vegetation layers
// of the model. A layer code of -9999, or at or below the nodata value, is a layer
// without vegetation (allowed below the top layer only).
//
// With the table, the land-use grid holds multilayer codes (recoded to row indices),
// and one grid per vegetation layer, "landuse1".."landuseN", holds in each cell the
// land-use table index of that layer, or the run's nodata where it has no vegetation.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class diagstream;

namespace multilayer_err {
inline constexpr int row = 110;           // a row cannot be read
inline constexpr int layer_counts = 111;  // rows with differing layer counts
inline constexpr int layer_code = 311;    // a layer or cell code missing from its table
}  // namespace multilayer_err

// Layer code of the table that marks a layer without vegetation, whatever the nodata
// value of the run.
inline constexpr int no_vegetation_code = -9999;

struct multilayer_landuse_entry {
  multilayer_landuse_entry() = default;
  explicit multilayer_landuse_entry(int code) : code(code) {}

  // Reads one row from its text (head line up to its "}"); throws multilayer_err::row
  // after its message.
  void Read(diagstream& diag, const std::string& entry_text);

  // The layer's land-use table index (after recoding), or nodata when the layer is
  // missing or holds no vegetation.
  float LayerIndex(int layer, float nodata) const;

  std::string name;
  int code = 0;         // multilayer code; entry 0: number of rows
  int layer_count = 1;  // vegetation layers of this row
  // Per layer 1..layer_count the land-use code as read, after recoding the land-use
  // table index; [0] = layer_count.
  std::vector<int> Landuse_Layers;
  std::vector<int> layer_codes;  // copy of Landuse_Layers as read; stays in codes
  int read_code = 0;             // code as read
  double k_extinct = 0.3;        // radiation extinction coefficient between layers [-]
  double LAI_scale = 10.0;       // resistance added per unit LAI above a layer [s/m]

 private:
  void ReadLayerCodeList(const std::string& text);
};

// True when a layer code stands for a layer without vegetation.
inline bool IsNoVegetation(int layer_code, float nodata) {
  return layer_code == no_vegetation_code || static_cast<float>(layer_code) <= nodata;
}

// Every layer code of every row must be a land-use code (landuse_codes[l] is the code
// of land-use row l, l = 1..n) or mean no vegetation, which the top layer may not.
// Throws multilayer_err::layer_code after its message.
void CheckLayerCodes(diagstream& diag, const multilayer_landuse_entry* table,
                     const std::vector<int>& landuse_codes, float nodata);
// Rewrites every layer code to the index of its land-use row; layers without
// vegetation keep their codes.
void RecodeLayerCodes(diagstream& diag, multilayer_landuse_entry* table,
                      const std::vector<int>& landuse_codes, float nodata);

// Reads the table from a file positioned after "[multilayer_landuse]": the row count
// (at least 1), then the rows. table gets entries 0..n before the rows are read.
// Entry 0's code holds n.
void ReadMultilayerLanduseTable(std::FILE* file, diagstream& diag, const std::string& object_name,
                                std::unique_ptr<multilayer_landuse_entry[]>& table);
