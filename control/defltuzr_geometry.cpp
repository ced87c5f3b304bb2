// Cell geometry of the run: cell sizes and relative areas, coordinates, slope and aspect,
// the glacier lookup and the grid maximum.
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "control/defltuzr_kernels.h"
#include "framework/row_search.h"

namespace {
// 180 / 3.14159265359: the degree factor the slope and aspect grids have always used.
constexpr double deg_per_rad = 57.29577951307855;
// Largest |r - x*y/c^2| [-] tolerated between three given geometry grids (0.001 %).
constexpr float area_tolerance = 1e-5f;
constexpr float grid_max_start = -9999.0f;
}  // namespace

// -- kernels --

std::string DerivedFileName(const std::string& name, const std::string& suffix) {
  // Only the last dot counts: "zone.v2.asc" with ".$csx" becomes "zone.v2.$csx".
  const auto dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + suffix;
}

// All branches keep r = x * y / c^2. Two given values fix the third, a single given axis leaves
// the other at the nominal size, and an area alone gives a square cell. Given members are never
// changed, only the missing ones are written into cell.
cell_fault CompleteCellSizes(cell_sizes_given given, float c, float nodata,
                             cell_sizes& cell) noexcept {
  const float cc = c * c;
  // A given area is checked before use because it goes into the square root or the missing axis
  // below. The negated comparison also refuses NaN, which a plain r <= 0 would let through.
  if (given.r && (cell.r == nodata || !(cell.r > 0.0f))) return cell_fault::bad_area;
  if (given.x) {
    // Checked even when y is given as well; with only the area beside it, x is the divisor for y.
    if (cell.x == 0.0f) return cell_fault::x_zero;
    if (given.y) {
      if (given.r) {
        // The tolerance is an absolute difference of the ratios. With c = 100, x = 50 and y = 100
        // the product gives 0.5, so a given r of 0.50002 is refused.
        if (std::fabs(cell.r - cell.x * cell.y / cc) > area_tolerance) return cell_fault::mismatch;
      } else {
        cell.r = cell.x * cell.y / cc;
      }
    } else if (given.r) {
      // With c = 100, r = 0.5 and x = 50 this gives 100 * 50 / 50 = 100.
      cell.y = c * (c * cell.r) / cell.x;
    } else {
      cell.r = cell.x / c;  // the other axis keeps the nominal size
      cell.y = c;
    }
  } else if (given.y) {
    if (cell.y == 0.0f) return cell_fault::y_zero;
    if (given.r) {
      cell.x = c * (c * cell.r) / cell.y;
    } else {
      cell.r = cell.y / c;
      cell.x = c;
    }
  } else {
    // Neither axis is given: a square of the same area, so r = 0.25 with c = 100 gives sides of
    // 50. An area grid preset to 1 yields the nominal size.
    cell.x = std::sqrt(c * c * cell.r);
    cell.y = cell.x;
  }
  // Repeated because r may have been derived since the first check: a single negative size beside
  // a nominal one turns up here as a negative area.
  if (cell.r == nodata || !(cell.r > 0.0f)) return cell_fault::bad_area;
  return cell_fault::none;
}

void FillCoordinates(float** coord_x, float** coord_y, float** size_x, float** size_y,
                     float** zone_grid, const raster_geometry& g) {
  // A size at or below nodata falls back to the nominal size, so the sums run on across inactive
  // cells, whose sizes SetupCellSizes sets to nodata.
  const auto width = [&](float** sizes, int r, int c) {
    return sizes && sizes[r][c] > g.nodata_value ? sizes[r][c] : g.cellsize;
  };
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= g.nrows; ++r) {
    coord_x[r][1] = g.xllcorner;
    // Each edge needs the one to its west, so a row is summed in order and only whole rows are
    // shared among threads. From 1000 with widths 50 and 100 the edges are 1000, 1050 and 1150.
    for (int c = 2; c <= g.ncols; ++c) coord_x[r][c] = coord_x[r][c - 1] + width(size_x, r, c - 1);
  }
  // Each column sums from the bottom row up: threads take whole columns.
#pragma omp parallel
  {
    const int team = omp_get_num_threads(), t = omp_get_thread_num();
    // Contiguous column blocks without gap or overlap: 10 columns on 3 threads give 1..3, 4..6 and
    // 7..10. With more threads than columns some blocks are empty and their loops do nothing.
    const int first = 1 + static_cast<int>(static_cast<long>(g.ncols) * t / team);
    const int last = static_cast<int>(static_cast<long>(g.ncols) * (t + 1) / team);
    for (int c = first; c <= last; ++c) coord_y[g.nrows][c] = g.yllcorner;
    // The row below was written by the same thread for these columns, so no barrier is needed
    // between rows. Keeping rows in the outer loop walks memory along the rows.
    for (int r = g.nrows - 1; r >= 1; --r)
      for (int c = first; c <= last; ++c)
        coord_y[r][c] = coord_y[r + 1][c] + width(size_y, r + 1, c);
  }
#pragma omp parallel for schedule(static)
  // Nodata may be set only after both sums are finished, since they pass through inactive cells
  // and would otherwise carry nodata on into active ones.
  for (int r = 1; r <= g.nrows; ++r)
    for (int c = 1; c <= g.ncols; ++c)
      if (zone_grid[r][c] == g.nodata_value) coord_x[r][c] = coord_y[r][c] = g.nodata_value;
}

slope_aspect SlopeAspectOf(float north, float west, float east, float south, float c) noexcept {
  // Positive gx means the ground rises to the east, positive gy that it rises to the north; the
  // downslope points the opposite way.
  const float gx = (east - west) / (2 * c);
  const float gy = (north - south) / (2 * c);
  slope_aspect s{0.0f, 0.0f};
  if (gx != 0.0f || gy != 0.0f)
    s.slope_deg = static_cast<float>(std::atan(std::sqrt(gx * gx + gy * gy)) * deg_per_rad);
  if (gx != 0.0f) {
    const float side = gx > 0 ? 90.0f : -90.0f;  // downslope west of north-south, or east
    // Rising due east (gy = 0) gives 180 + 90 = 270, downslope west. With gx = gy > 0 the
    // arctangent is 45 degrees and the result 225, downslope southwest.
    s.aspect_deg = static_cast<float>(std::atan(gy / gx) * -deg_per_rad + 180.0 + side);
  } else {
    // Handled apart to avoid dividing by gx = 0. A flat cell also ends with aspect 0, the same as
    // a north slope, and only its slope of 0 tells them apart.
    s.aspect_deg = gy > 0 ? 180.0f : 0.0f;
  }
  return s;
}

void FillFromNeighbours(float** grid, int row, int col, const raster_geometry& g) noexcept {
  // Clockwise from the northeast, without the cell itself. The order affects only the rounding of
  // the sum.
  static constexpr int offsets[8][2] = {{-1, 1}, {0, 1},  {1, 1},   {1, 0},
                                        {1, -1}, {0, -1}, {-1, -1}, {-1, 0}};
  float sum = 0;
  int count = 0;
  for (const auto& o : offsets) {
    const int r = row + o[0], c = col + o[1];
    if (r < 1 || r > g.nrows || c < 1 || c > g.ncols) continue;
    if (grid[r][c] == g.nodata_value) continue;
    sum += grid[r][c];
    ++count;
  }
  // Without a valid neighbour the cell keeps its value, which also avoids a division by zero; a
  // later pass may still fill it.
  if (count > 0) grid[row][col] = sum / static_cast<float>(count);
}

void ComputeSlopeAspectGrids(float** e, float** slope, float** aspect, const raster_geometry& g) {
  const float nd = g.nodata_value;
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      float sl = nd, as = nd;
      // Tested first in the condition below, so that border cells never read a neighbour outside
      // the raster.
      const bool inner = r > 1 && r < g.nrows && c > 1 && c < g.ncols;
      if (inner && e[r - 1][c] != nd && e[r][c - 1] != nd && e[r][c + 1] != nd &&
          e[r + 1][c] != nd) {
        const slope_aspect s =
            SlopeAspectOf(e[r - 1][c], e[r][c - 1], e[r][c + 1], e[r + 1][c], g.cellsize);
        sl = s.slope_deg;
        as = s.aspect_deg;
      }
      if (slope) slope[r][c] = sl;
      if (aspect) aspect[r][c] = as;
    }
  }
  // Borders and cells next to holes take the mean of their neighbours; a pass sees the
  // cells it has already filled, so two passes also reach the corners.
  for (int pass = 0; pass < 2; ++pass) {
    // Kept serial: cells are filled in place and read by the next ones, so the result depends on
    // this row and column order.
    for (int r = 1; r <= g.nrows; ++r) {
      for (int c = 1; c <= g.ncols; ++c) {
        // Cells without an elevation are not filled from their neighbours.
        if (e[r][c] == nd) continue;
        if (aspect && aspect[r][c] == nd) FillFromNeighbours(aspect, r, c, g);
        if (slope && slope[r][c] == nd) FillFromNeighbours(slope, r, c, g);
      }
    }
  }
}

float GridMaximumOver(float** grid, float** zone_grid, const row_extent* extents,
                      const raster_geometry& g) {
  // Stays the result when there is no active cell. The zone test in the loop is still needed, as a
  // row's extent can enclose nodata cells.
  float m = grid_max_start;
  for (int r = 1; r <= g.nrows; ++r)
    for (int c = extents[r].first; c <= extents[r].last; ++c)
      if (zone_grid[r][c] != g.nodata_value && grid[r][c] > m) m = grid[r][c];
  return m;
}

// -- radiation switch --

void defaultini::ReadRadiationSwitch() {
  // Must run before ComputeSlopeAspect, which decides from both switches whether and what to
  // compute.
  FindSection("[radiation_correction]", 1);
  int value = 0;
  // The rest of the section belongs to the radiation correction; no value leaves 0.
  if (std::fscanf(control_file, "%d", &value) == 1) radiation_switch = value;
  // The soil model reads the slope too; its section is its own to check.
  value = 0;
  // The number is read only if the section was found; otherwise the scan would take whatever
  // stands at the current file position.
  if (FindSection("[unsatzon_model]", 0) && std::fscanf(control_file, "%d", &value) == 1)
    soil_switch = value;
}

// -- cell sizes --

namespace {
const std::string no_free_entry =
    "no free grid found in memory (at position " + std::to_string(registry_size) + ")";

// Stream formatting gives six significant digits, so small areas stay readable: 0.00002 prints as
// 2e-05, where std::to_string would show 0.000020.
std::string Text(float v) {
  std::ostringstream s;
  s << v;
  return s.str();
}
}  // namespace

// Finds or creates the three grids, completes every active cell, then writes the created ones. It
// runs before CreateCoordinateGrids, which sums these sizes, and expects rel_cell_area to be null
// unless that grid was given.
void defaultini::SetupCellSizes() {
  if (FreeGridIndex() == registry_size) Fatal(no_free_entry, err::registry_full);
  const std::string& zone_file = memory_grids[1].file_name;
  const auto take_or_create = [&](const char* id, const char* suffix, float**& grid, int& index) {
    index = FindGrid(id);
    const bool given = index > 0;
    if (!given) index = CreateGrid(id, DerivedFileName(zone_file, suffix), no_free_entry);
    grid = memory_grids[index].grid;
    return given;
  };
  // Braced initialisers are evaluated left to right, so the x grid is looked up or created before
  // the y grid and the registry order is fixed.
  const cell_sizes_given given{take_or_create("CellSizeX", ".$csx", cell_size_x, cell_size_x_index),
                               take_or_create("CellSizeY", ".$csy", cell_size_y, cell_size_y_index),
                               rel_cell_area != nullptr};
  cell_size_x_given = given.x;
  cell_size_y_given = given.y;
  if (given.r) {
    rel_cell_area_index = FindGrid("RelCellArea");
  } else {
    rel_cell_area_index =
        CreateGrid("RelCellArea", DerivedFileName(zone_file, ".$rca"), no_free_entry);
    rel_cell_area = memory_grids[rel_cell_area_index].grid;
    // Only without any given size does CompleteCellSizes read the created area, taking its square
    // root; in the other cases it derives the area itself.
    if (!given.x && !given.y)
#pragma omp parallel for schedule(static)
      for (int r = 1; r <= nrows; ++r)
        for (int c = 1; c <= ncols; ++c)
          rel_cell_area[r][c] = zone_grid[r][c] != nodata_value ? 1.0f : nodata_value;
  }

  *diag << "Checking cell sizes for variable Cells..."
        << "[end-entry]";
  const std::string& x_file = memory_grids[cell_size_x_index].file_name;
  const std::string& y_file = memory_grids[cell_size_y_index].file_name;
  const std::string& r_file = memory_grids[rel_cell_area_index].file_name;
  // The messages are built only when a cell fails.
  const auto report = [&](cell_fault fault, int r, int c, const cell_sizes& read,
                          const cell_sizes& done) {
    const std::string where = " at row " + std::to_string(r) + ", column " + std::to_string(c);
    switch (fault) {
      case cell_fault::x_zero:
        Fatal("cell size in x direction is zero" + where + ",\nread from file " + x_file + "\n",
              grid_err::cell_size);
      case cell_fault::y_zero:
        Fatal("cell size in y direction is zero" + where + ",\nread from file " + y_file,
              grid_err::cell_size);
      case cell_fault::mismatch:
        Fatal("Cell size Y (" + Text(read.y) + ", from " + y_file + ") times\ncell size X (" +
                  Text(read.x) + ", from " + x_file + ") \ndivided by the mean cell area is " +
                  Text(read.x * read.y / (cellsize * cellsize)) +
                  " and differs from \nthe relative grid cell size " + Text(read.r) + " (from " +
                  r_file + ") by more than 0.001%%\n",
              grid_err::cell_size);
      default:
        // Shows the completed area, since it may have been derived; the mismatch message shows the
        // values as read.
        Fatal("relative cell area " + Text(done.r) + " is nodata or not positive" + where +
                  ",\nfrom file " + r_file + "\n",
              grid_err::cell_size);
    }
  };
  // A row stops at its first failing cell, which keeps what was read; the first of them in
  // row order is reported.
  const failing_cell failed = FirstFailingCell(nrows, ncols, [&](int r) {
    for (int c = 1; c <= ncols; ++c) {
      if (zone_grid[r][c] == nodata_value) {
        // This also overwrites given grids, so all three agree with the zone grid on which cells
        // are inactive.
        cell_size_x[r][c] = cell_size_y[r][c] = rel_cell_area[r][c] = nodata_value;
        continue;
      }
      // Worked on as a copy, so a failing cell leaves its grid values untouched for the report
      // below.
      cell_sizes cell{cell_size_x[r][c], cell_size_y[r][c], rel_cell_area[r][c]};
      if (CompleteCellSizes(given, cellsize, nodata_value, cell) != cell_fault::none) return c;
      cell_size_x[r][c] = cell.x;
      cell_size_y[r][c] = cell.y;
      rel_cell_area[r][c] = cell.r;
    }
    // Columns count from 1, so 0 is free to mean that the whole row passed.
    return 0;
  });
  if (failed) {
    const int r = failed.row, c = failed.col;
    const cell_sizes read{cell_size_x[r][c], cell_size_y[r][c], rel_cell_area[r][c]};
    // The search returns only the position. Completing the cell again from its unchanged values
    // recovers the fault and the derived area for the message.
    cell_sizes cell = read;
    report(CompleteCellSizes(given, cellsize, nodata_value, cell), r, c, read, cell);
  }
  const std::string from = "the zone grid " + zone_file;
  // Only created grids are written; the files of given ones are left alone.
  if (!given.r) WriteGridOnce(rel_cell_area_index, {"the relative cell areas", from});
  if (!given.x) WriteGridOnce(cell_size_x_index, {"the cell sizes in x", from});
  if (!given.y) WriteGridOnce(cell_size_y_index, {"the cell sizes in y", from});
}

// -- coordinates --

void defaultini::CreateCoordinateGrids() {
  const std::string& zone_file = memory_grids[1].file_name;
  coord_x_index = CreateGrid("CoordX", DerivedFileName(zone_file, ".$cx"), no_free_entry);
  coord_y_index = CreateGrid("CoordY", DerivedFileName(zone_file, ".$cy"), no_free_entry);
  coord_x = memory_grids[coord_x_index].grid;
  coord_y = memory_grids[coord_y_index].grid;
  // Takes the completed cell sizes, so SetupCellSizes has to come first.
  FillCoordinates(coord_x, coord_y, cell_size_x, cell_size_y, zone_grid, GeometryOf(*this));
  const std::string from = "the zone grid " + zone_file;
  WriteGridOnce(coord_x_index, {"the cell x coordinates", from});
  WriteGridOnce(coord_y_index, {"the cell y coordinates", from});
}

// -- slope and aspect --

void defaultini::ComputeSlopeAspect() {
  // The radiation correction reads slope and aspect, the soil model the slope only.
  if (radiation_switch == 0 && soil_switch == 0) return;
  const bool aspect_read = radiation_switch != 0;
  // Cleared first, so both stay null when there is no elevation model.
  slope_angle = slope_aspect = nullptr;
  const int dem = FindGrid("[elevation_model]");
  if (dem == 0) return;
  slope_angle_index = FindGrid("slope_angle");
  slope_aspect_index = FindGrid("slope_aspect");
  const bool make_slope = slope_angle_index == 0;
  // The aspect is created only for the radiation correction, but an aspect grid already in the
  // registry is still picked up below when only the soil model is on.
  const bool make_aspect = aspect_read && slope_aspect_index == 0;
  const std::string& dem_file = memory_grids[dem].file_name;
  const std::string at_end = " (at position " + std::to_string(registry_size) + ")";
  if (make_slope)
    slope_angle_index = CreateGrid("slope_angle", DerivedFileName(dem_file, ".$sl"),
                                   "no free grid found in memeory" + at_end);
  if (make_aspect)
    slope_aspect_index = CreateGrid("slope_aspect", DerivedFileName(dem_file, ".$ex"),
                                    "no free grid left" + at_end + "\n");
  slope_angle = memory_grids[slope_angle_index].grid;
  // The index is 0 when the aspect was neither found nor created, and the pointer then stays null.
  if (slope_aspect_index > 0) slope_aspect = memory_grids[slope_aspect_index].grid;
  if (!make_slope && !make_aspect) return;

  *diag << "calculating the lokal topography (aspect, slope ...).. "
        << "[end-entry]";
  // A grid that was already registered is passed as null, so its values are not overwritten by
  // computed ones.
  ComputeSlopeAspectGrids(memory_grids[dem].grid, make_slope ? slope_angle : nullptr,
                          make_aspect ? slope_aspect : nullptr, GeometryOf(*this));
  const std::string from = "the elevation model " + dem_file;
  if (make_aspect) WriteGridOnce(slope_aspect_index, {"the slope aspect", from});
  if (make_slope) WriteGridOnce(slope_angle_index, {"the slope angle", from});
}

// -- glacier grid --

void defaultini::FindIceGrid() {
  // The snow, soil and groundwater models take the grid themselves; only its absence is told.
  if (FindGrid("ice_firn") > 0) return;
  *diag << "INFO: ice-grid not found in memory (at position " << FreeGridIndex() << ")"
        << "[end-entry]";
}
