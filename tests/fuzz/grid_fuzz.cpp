// The grid readers on any file: the first byte picks the reader (grid with hole filling,
// stack, zone grid), the rest is the file.
#include <cstddef>
#include <cstdint>

#include "control/defltuzr.h"
#include "framework/memory_grids.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/tiny_raster.h"

namespace {

// Grid and stack on the raster of a run: 2 rows of 3 cells of 10 m, corner 0/0.
void ReadOnRaster(fuzz_scratch& scratch, const std::string& path, bool stack) {
  TinyRaster raster(2, 3, {1, 1, 2, TinyRaster::nodata, 2, 2}, 10.f, &scratch.diag);
  modelobject& m = raster.object();
  try {
    if (stack) {
      float*** layers = nullptr;
      const int highest = m.ReadStack(path, layers);
      if (layers) m.free_three_d_matrix(layers, 1, m.nrows, 1, m.ncols, highest);
    } else {
      float** grid = nullptr;
      m.ReadGrid(path, grid, 1, true, false);
      if (grid) m.free_matrix(grid, 1, m.nrows, 1, m.ncols);
    }
  } catch (int) {
  }
}

void ReadZoneGrid(fuzz_scratch& scratch, const std::string& path) {
  memory_grid* registry = NewGridRegistry();
  {
    int error = -1;
    defaultini defaults(error, &scratch.diag, "", 2, registry);
    try {
      defaults.RegisterGrid(1, path, nullptr, nullptr, 1, "[zone_grid]", 0);
      defaults.ReadZoneGrid();
    } catch (int) {
    }
    defaults.FreeMemory();
  }
  DeleteGridRegistry(registry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_scratch scratch;
  if (size < 1) return 0;
  const std::string path = scratch.Write("grid.asc", data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      ReadOnRaster(scratch, path, false);
      break;
    case 1:
      ReadOnRaster(scratch, path, true);
      break;
    default:
      ReadZoneGrid(scratch, path);
  }
  return 0;
}
