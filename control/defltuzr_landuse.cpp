// Land use: the multilayer and land-use tables, the code check of the land-use grid
// and the per-layer land-use grids; also the code checks of the soil and irrigation
// grids, which share the land-use grid's recoding.
#include <string>
#include <vector>

#include "control/codegrids.h"
#include "control/defltuzr.h"
#include "control/irrigtable.h"
#include "control/landuse.h"
#include "control/multilayer.h"
#include "control/soiltable.h"

// -- tables --

void defaultini::ReadMultilayerLanduse() {
  // Null stands for a control file without this section, and CheckLanduseCodes then checks the
  // grid against the land-use table alone.
  multilayer_landuse_entries = nullptr;
  if (!FindSection("[multilayer_landuse]", 0)) return;
  std::unique_ptr<multilayer_landuse_entry[]> table;
  try {
    ReadMultilayerLanduseTable(control_file, *diag, name, table);
  } catch (...) {
    // Rows read before the failure pass to the raw member here, since the unique_ptr would
    // otherwise delete them during unwinding.
    multilayer_landuse_entries = table.release();  // released with the other tables
    throw;
  }
  multilayer_landuse_entries = table.release();
}

void defaultini::ReadLanduseTable(int table_format) {
  FindSection("[landuse_table]", 1);
  std::unique_ptr<landuse_table_entry[]> table;
  try {
    ::ReadLanduseTable(control_file, *diag, name, table_format, table);
  } catch (...) {
    landuse_entries = table.release();  // the entries read so far stay until FreeMemory
    throw;
  }
  landuse_entries = table.release();
}

// Nulling each pointer after its delete makes a repeated call harmless and lets later null tests
// see that the table is gone.
void defaultini::FreeLanduseTables() {
  delete[] multilayer_landuse_entries;
  multilayer_landuse_entries = nullptr;
  delete[] landuse_entries;
  landuse_entries = nullptr;
}

// -- code grids --

namespace {

// Copies a table's codes so that position i matches table row i. Entry 0 of a table carries the
// row count in its code, so rows coded 5 and 9 give {0, 5, 9}; a null table gives {0}.
template <class Entry>
std::vector<int> TableCodes(const Entry* table) {
  std::vector<int> codes{0};
  if (!table) return codes;
  for (int i = 1; i <= table[0].code; ++i) codes.push_back(table[i].code);
  return codes;
}

}  // namespace

void defaultini::CheckLanduseCodes(int entry) {
  if (entry == 0) return;
  if (landuse_layers.empty()) landuse_layers.resize(1);
  // Slot 0 shares the registry's raster instead of copying it.
  landuse_layers[0] = memory_grids[entry].grid;
  const std::vector<int> landuse_codes = TableCodes(landuse_entries);
  if (!multilayer_landuse_entries) {
    RecodeGrid(*this, entry, landuse_codes, landuse_code_grid);
    return;
  }
  // With a multilayer table the grid's codes name multilayer rows, and the land-use codes are
  // checked in that table's layers instead.
  RecodeGrid(*this, entry, TableCodes(multilayer_landuse_entries), multilayer_code_grid);
  CheckLayerCodes(*diag, multilayer_landuse_entries, landuse_codes, nodata_value);
  RecodeLayerCodes(*diag, multilayer_landuse_entries, landuse_codes, nodata_value);
}

// -- vegetation-layer grids --

int defaultini::BuildLanduseLayerGrids() {
  // Needs a multilayer table with at least one row, because the layer count is taken from row 1.
  const multilayer_landuse_entry* table = multilayer_landuse_entries;
  const int layers = table[1].layer_count;
  const int rows = table[0].code;
  landuse_layers.assign(static_cast<std::size_t>(layers) + 1, nullptr);
  const int landuse_index = FindGrid("landuse");
  if (landuse_index == 0) return 0;
  float** landuse = memory_grids[landuse_index].grid;
  landuse_layers[0] = landuse;
  float** zones = memory_grids[1].grid;

  for (int k = 1; k <= layers; ++k) {
    // Asked anew for each layer, as the pass before has registered a grid in the slot it got.
    const int index = FreeGridIndex();
    if (index >= registry_size)
      Fatal("no free grid found in memory (at position " + std::to_string(registry_size) + ")\n",
            err::registry_full);
    const std::string identifier = "landuse" + std::to_string(k);
    float** grid = matrix(1, nrows, 1, ncols);
    RegisterGrid(index, identifier, grid, nullptr, 0, identifier, 0);
    ++registered_grid_count;
    landuse_layers[k] = grid;
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        // Written as a negation so that a NaN zone also counts as outside the model.
        if (!(zones[r][c] > nodata_value)) {
          grid[r][c] = nodata_value;
          continue;
        }
        // The cell holds the index of its multilayer row; anything else has no vegetation.
        const float row = landuse[r][c];
        // The range is tested before the cast, which a NaN or huge value would make undefined.
        // With 3 rows, 3.5 passes and truncates to row 3, while 4 gives nodata.
        grid[r][c] = row >= 1 && row < static_cast<float>(rows) + 1.0f
                         ? table[static_cast<int>(row)].LayerIndex(k, nodata_value)
                         : nodata_value;
      }
    }
  }
  return layers;
}

// -- soil and irrigation code grids --

void defaultini::CheckSoilCodes(int entry) {
  if (entry == 0) return;
  RecodeGrid(*this, entry, TableCodes(soil_entries), soil_code_grid);
}

void defaultini::CheckIrrigationCodes(int entry) {
  if (entry == 0) return;
  RecodeGrid(*this, entry, TableCodes(irrigation_entries), irrigation_code_grid);
}
