// The station-file reader on any file: an interpolator of one variable built on it, then
// stepped through its records.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/zonalstatistic.h"
#include "meteo/meteoint.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/tiny_raster.h"

namespace {

// Bounds the work per input: however many records the station file holds, at most 48 of them are
// stepped through.
constexpr int max_steps = 48;

// The rest of the [temperature] section after the station file's path, one value and its label per
// line. It is constant, so only the station file varies between inputs.
const char* const section_tail[] = {
    "none   regression file",
    "temperature.grd   result grid",
    "0   write code",
    "1.0   scaling factor",
    "temperature.stat 0   statistics file and code",
    "9999   nodata value",
    "2   idw weight",
    "0.5   idw fraction",
    "10000   maximum distance",
    "0   slope of the anisotropy",
    "1   anisotropy b/a",
    "-1000   lower limit",
    "-1000   lower replacement",
    "1000   upper limit",
    "1000   upper replacement",
    "0   scenario use",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_scratch scratch;
  // The input reaches the reader as a file on disk; the control text carries only its path.
  const std::string stations = scratch.Write("stations.txt", data, size);
  std::string control =
      "[model_time]\n0\n1\n1\n2001\n[temperature]\n1   method\n" + stations + "\n";
  for (const char* line : section_tail) control += std::string(line) + "\n";
  const std::vector<std::uint8_t> text(control.begin(), control.end());
  const std::string control_path = scratch.Write("control.$$$", text.data(), text.size());
  const std::string output_dir = scratch.dir.Dir().string() + "/";

  // One row of two cells, both in zone 1, with the elevation, area and coordinate grids added
  // before the interpolator is built on the raster's pointers.
  TinyRaster raster(1, 2, {1, 1}, 1000.f, &scratch.diag);
  raster.AddGrid("[elevation_model]", 0.f);
  raster.AddGrid("RelCellArea", 1.f);
  raster.AddGrid("CoordX", 0.f);
  raster.AddGrid("CoordY", 0.f);
  std::vector<statfile_entry> registry(statfile_registry_entries);
  modelobject& o = raster.object();
  try {
    int error = -1;
    auto m = std::make_unique<meteointerpol>(
        error, &scratch.diag, registry.data(), statfile_registry_count, "temperature", 0.f,
        o.xllcorner, o.yllcorner, o.cellsize, o.nodata_value, control_path, 1, 0, nullptr,
        o.memory_grids, o.FreeGridIndex(), o.zone_index, o.zones, o.row_extents, o.nzones,
        o.max_zone_code, nullptr, 1, 1, nullptr, o.ncols, o.nrows, 0, 1, 1, 2001, 23, 2, 1, 2001, 0,
        nullptr, output_dir.c_str());
    // Each pass takes the current record's date, interpolates for it and only then reads on;
    // EndOfData is tested first, so a file without records gets no pass.
    for (int step = 0; step < max_steps && !m->EndOfData(); ++step) {
      long h = 0, d = 0, mo = 0, y = 0;
      m->GetActualDate(h, d, mo, y);
      m->Interpolate(h, d, mo, y);
      m->ReadNextData();
    }
  } catch (int) {
  }
  // An int thrown by the reader counts as a normal end of the input; an exception of another type
  // is not caught and stops the fuzzer.
  return 0;
}
