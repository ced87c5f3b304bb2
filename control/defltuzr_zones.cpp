// Zones of the run: the zone table sorted by code, the code map and the row extents.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "control/defltuzr_kernels.h"
#include "framework/gridfile.h"
#include "framework/signals.h"
#include "framework/textio.h"

namespace {
constexpr double m2_per_km2 = 1.0e6;  // exact
}

// -- kernels --

std::vector<row_extent> RowExtents(float** zone_grid, const raster_geometry& g) {
  std::vector<row_extent> extents(static_cast<size_t>(g.nrows) + 1);
  for (int r = 1; r <= g.nrows; ++r) {
    row_extent& e = extents[r];
    for (int c = 1; c <= g.ncols; ++c) {
      if (zone_grid[r][c] == g.nodata_value) continue;
      if (e.first == 0) e.first = c;
      e.last = c;
    }
  }
  return extents;
}

zone_tables RankZoneCodes(float** zone_grid, float** weights, const raster_geometry& g) {
  zone_tables t;
  std::vector<int> code_map(zone_limits::max_code + 1, 0);
  std::vector<zone_record> found(1);
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      const float v = zone_grid[r][c];
      if (v == g.nodata_value) continue;
      // Truncation toward zero: -0.5 is zone 0. The test also rejects NaN.
      const double code = std::trunc(static_cast<double>(v));
      if (!(code >= 0.0 && code <= zone_limits::max_code)) {
        t.fault = zone_fault::code_range;
        return t;
      }
      const int k = static_cast<int>(code);
      if (code_map[k] != 0) continue;
      if (t.nzones == zone_limits::max_zones) {
        t.fault = zone_fault::too_many;
        return t;
      }
      code_map[k] = ++t.nzones;
      t.max_zone_code = std::max(t.max_zone_code, k);
      zone_record z;
      // The code, not the cell value: a fractional cell value must not reorder the zones
      // against their index.
      z.zonenwert = k;
      found.push_back(z);
    }
  }

  std::sort(found.begin() + 1, found.end(),
            [](const zone_record& a, const zone_record& b) { return a.zonenwert < b.zonenwert; });
  for (int i = 1; i <= t.nzones; ++i) code_map[static_cast<int>(found[i].zonenwert)] = i;
  t.zones = std::move(found);
  t.zone_index.assign(code_map.begin(), code_map.begin() + t.max_zone_code + 1);

  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      const float v = zone_grid[r][c];
      if (v == g.nodata_value) continue;
      float w = 1.0f;
      if (weights) {
        w = weights[r][c];
        // A missing or empty area would silently shrink the zone and the total area.
        if (w == g.nodata_value || !(w > 0.0f)) {
          t.fault = zone_fault::bad_weight;
          t.fault_row = r;
          t.fault_col = c;
          return t;
        }
      }
      zone_record& z = t.zones[t.zone_index[static_cast<int>(std::trunc(v))]];
      z.sx += 1;
      z.n += w;
      z.RelCellSum += w;
    }
  }

  float sum = 0;  // single precision, as the areas have always been summed
  for (int i = 1; i <= t.nzones; ++i) sum = static_cast<float>(sum + t.zones[i].n);
  if (t.nzones == 0 || sum == 0.0f) {
    t.fault = zone_fault::no_cells;
    return t;
  }
  for (int i = 1; i <= t.nzones; ++i) t.zones[i].rel = t.zones[i].n / sum;
  const float area_m2 = g.cellsize * (sum * g.cellsize);
  t.zones[0].rel = static_cast<double>(area_m2) / m2_per_km2;
  return t;
}

// -- zone grid --

namespace {
constexpr int header_floats = 12;         // binary grid header; the first six are the geometry
constexpr long min_ascii_cell_bytes = 2;  // a digit and its separator
}  // namespace

void defaultini::ReadZoneGrid() {
  IgnoreSigint();
  const std::string& file = memory_grids[1].file_name;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) Fatal("error opening " + file + ": " + std::strerror(errno), err::grid_open);
  const auto fail = [&](const std::string& text, int code) {
    std::fclose(f);
    Fatal(text, code);
  };

  float h[header_floats] = {};
  bool ascii = false;
  std::string why;
  if (!ReadGridFileHeader(f, h, ascii, &why))
    fail("error reading " + file + ": " + why, err::grid_read);
  // A raster needs at least one cell and counts an int holds (tested before the cast);
  // anything else is a damaged header.
  constexpr double count_limit = std::numeric_limits<int>::max();
  if (!(h[0] >= 1 && h[1] >= 1 && h[0] < count_limit && h[1] < count_limit)) {
    fail("error reading " + file + ": the header gives " + textio::RoundTrip(h[0]) +
             " columns and " + textio::RoundTrip(h[1]) +
             " rows; a grid has 1 to 2147483647 of each",
         err::grid_read);
  }
  ncols = static_cast<int>(std::floor(h[0]));
  nrows = static_cast<int>(std::floor(h[1]));
  // A header that claims more cells than the rest of the file can hold fails before the
  // allocation.
  const std::uint64_t cells = static_cast<std::uint64_t>(nrows) * static_cast<std::uint64_t>(ncols);
  const long left = textio::RemainingBytes(f);
  const std::uint64_t room = left < 0 ? cells
                             : ascii ? (static_cast<std::uint64_t>(left) + 1) / min_ascii_cell_bytes
                                     : static_cast<std::uint64_t>(left) / sizeof(float);
  if (cells > room) {
    fail("error reading grid " + file + ": " + std::to_string(nrows) + " rows of " +
             std::to_string(ncols) + " cells are more than the file holds",
         err::grid_read);
  }
  xllcorner = h[2];
  yllcorner = h[3];
  cellsize = h[4];
  nodata_value = h[5];
  // Cell sizes, coordinates and every grid check build on it.
  if (!(cellsize > 0)) {
    std::ostringstream size;
    size << cellsize;
    fail(file + ": the cell size " + size.str() + " is not positive", err::grid_nodata);
  }

  // Held by the entry at once, so that a read failure below still frees it.
  float** grid = memory_grids[1].grid = matrix(0, nrows, 0, ncols);
  const auto cell_fault = [&](int r, int c, const std::string& what) {
    fail("error reading grid " + file + (ascii ? " in ASCII-Format" : "") + " in row " +
             std::to_string(r) + ", col " + std::to_string(c) + ": " + what,
         err::grid_read);
  };
  std::string field;
  for (int r = 1; r <= nrows; ++r) {
    if (ascii) {
      for (int c = 1; c <= ncols; ++c) {
        if (!ReadAsciiGridValue(f, grid[r][c], &field)) {
          cell_fault(r, c,
                     field.empty()
                         ? "the file ends before the " + std::to_string(nrows) + " rows of " +
                               std::to_string(ncols) + " values of its header"
                         : "\"" + field + "\" is not a number");
        }
        // A code that is no finite number names no zone.
        if (!std::isfinite(grid[r][c]))
          cell_fault(r, c, "\"" + field + "\" is not a finite number");
      }
      continue;
    }
    const size_t read = std::fread(&grid[r][1], sizeof(float), ncols, f);
    if (read != static_cast<size_t>(ncols))
      cell_fault(r, static_cast<int>(read) + 1, "the file ends");
    for (int c = 1; c <= ncols; ++c)
      if (!std::isfinite(grid[r][c]))
        cell_fault(r, c, textio::RoundTrip(grid[r][c]) + " is not a finite number");
  }
  if (ascii && !OnlyBlanksLeft(f))
    fail(file + " holds more values than its header's " + std::to_string(nrows) + " rows of " +
             std::to_string(ncols) + " cells",
         err::grid_nodata);
  if (std::fclose(f) != 0) Fatal("error closing grid " + file, err::grid_size);
  DefaultSigint();
}

// -- zone tables --

void defaultini::RankZones(float** weight_grid) {
  const std::string& file = memory_grids[1].file_name;
  *diag << "ranking zones from " << file << " for " << name << "[end-entry]";
  const raster_geometry g = GeometryOf(*this);
  row_extent_table = RowExtents(memory_grids[1].grid, g);
  zone_tables t = RankZoneCodes(memory_grids[1].grid, weight_grid, g);
  switch (t.fault) {
    case zone_fault::code_range:
      Fatal("invalid zone code in " + file + "!\n (codes has to be between 0 and " +
                std::to_string(zone_limits::max_code) + ")!",
            grid_err::code_range);
    case zone_fault::too_many:
      Fatal(
          "too much zones in " + file + ", (max. " + std::to_string(zone_limits::max_zones) + ")!",
          grid_err::too_many);
    case zone_fault::no_cells:
      Fatal("all cells in the zone grid " + file + " are NODATA!", grid_err::no_cells);
    case zone_fault::bad_weight: {
      const int index = FindGrid("RelCellArea");
      Fatal("relative cell area is nodata or not positive at row " + std::to_string(t.fault_row) +
                ", column " + std::to_string(t.fault_col) + ",\nread from file " +
                (index > 0 ? memory_grids[index].file_name : std::string()) + "\n",
            grid_err::cell_size);
    }
    case zone_fault::none:
      break;
  }
  zone_table = std::move(t.zones);
  zone_index_table = std::move(t.zone_index);
  zones = zone_table.data();
  zone_index = zone_index_table.data();
  row_extents = row_extent_table.data();
  nzones = t.nzones;
  max_zone_code = t.max_zone_code;
}
