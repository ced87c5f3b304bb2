// Cell geometry of the run: cell sizes and relative areas, coordinates, slope and aspect,
// the glacier lookup and the grid maximum.
#include <cmath>

#include "control/defltuzr_kernels.h"

namespace {
// 180 / 3.14159265359: the degree factor the slope and aspect grids have always used.
constexpr double deg_per_rad = 57.29577951307855;
// Largest |r - x*y/c^2| [-] tolerated between three given geometry grids (0.001 %).
constexpr float area_tolerance = 1e-5f;
constexpr float grid_max_start = -9999.0f;
}  // namespace

// -- kernels --

std::string DerivedFileName(const std::string& name, const std::string& suffix) {
  const auto dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + suffix;
}

cell_fault CompleteCellSizes(cell_sizes_given given, float c, float nodata, cell_sizes& cell) noexcept {
  const float cc = c * c;
  if (given.r && (cell.r == nodata || !(cell.r > 0.0f))) return cell_fault::bad_area;
  if (given.x) {
    if (cell.x == 0.0f) return cell_fault::x_zero;
    if (given.y) {
      if (given.r) {
        if (std::fabs(cell.r - cell.x * cell.y / cc) > area_tolerance) return cell_fault::mismatch;
      } else {
        cell.r = cell.x * cell.y / cc;
      }
    } else if (given.r) {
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
    cell.x = std::sqrt(c * c * cell.r);
    cell.y = cell.x;
  }
  if (cell.r == nodata || !(cell.r > 0.0f)) return cell_fault::bad_area;
  return cell_fault::none;
}

void FillCoordinates(float** coord_x, float** coord_y, float** size_x, float** size_y,
                     float** zone_grid, const raster_geometry& g) {
  const auto width = [&](float** sizes, int r, int c) {
    return sizes && sizes[r][c] > g.nodata_value ? sizes[r][c] : g.cellsize;
  };
  for (int r = 1; r <= g.nrows; ++r) {
    coord_x[r][1] = g.xllcorner;
    for (int c = 2; c <= g.ncols; ++c) coord_x[r][c] = coord_x[r][c - 1] + width(size_x, r, c - 1);
  }
  for (int c = 1; c <= g.ncols; ++c) coord_y[g.nrows][c] = g.yllcorner;
  for (int r = g.nrows - 1; r >= 1; --r)
    for (int c = 1; c <= g.ncols; ++c) coord_y[r][c] = coord_y[r + 1][c] + width(size_y, r + 1, c);
  for (int r = 1; r <= g.nrows; ++r)
    for (int c = 1; c <= g.ncols; ++c)
      if (zone_grid[r][c] == g.nodata_value) coord_x[r][c] = coord_y[r][c] = g.nodata_value;
}

slope_aspect SlopeAspectOf(float north, float west, float east, float south, float c) noexcept {
  const float gx = (east - west) / (2 * c);
  const float gy = (north - south) / (2 * c);
  slope_aspect s{0.0f, 0.0f};
  if (gx != 0.0f || gy != 0.0f) s.slope_deg = static_cast<float>(std::atan(std::sqrt(gx * gx + gy * gy)) * deg_per_rad);
  if (gx != 0.0f) {
    const float side = gx > 0 ? 90.0f : -90.0f;  // downslope west of north-south, or east
    s.aspect_deg = static_cast<float>(std::atan(gy / gx) * -deg_per_rad + 180.0 + side);
  } else {
    s.aspect_deg = gy > 0 ? 180.0f : 0.0f;
  }
  return s;
}

void FillFromNeighbours(float** grid, int row, int col, const raster_geometry& g) noexcept {
  static constexpr int offsets[8][2] = {{-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}};
  float sum = 0;
  int count = 0;
  for (const auto& o : offsets) {
    const int r = row + o[0], c = col + o[1];
    if (r < 1 || r > g.nrows || c < 1 || c > g.ncols) continue;
    if (grid[r][c] == g.nodata_value) continue;
    sum += grid[r][c];
    ++count;
  }
  if (count > 0) grid[row][col] = sum / static_cast<float>(count);
}

void ComputeSlopeAspectGrids(float** e, float** slope, float** aspect, const raster_geometry& g) {
  const float nd = g.nodata_value;
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      float sl = nd, as = nd;
      const bool inner = r > 1 && r < g.nrows && c > 1 && c < g.ncols;
      if (inner && e[r - 1][c] != nd && e[r][c - 1] != nd && e[r][c + 1] != nd && e[r + 1][c] != nd) {
        const slope_aspect s = SlopeAspectOf(e[r - 1][c], e[r][c - 1], e[r][c + 1], e[r + 1][c], g.cellsize);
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
    for (int r = 1; r <= g.nrows; ++r) {
      for (int c = 1; c <= g.ncols; ++c) {
        if (e[r][c] == nd) continue;
        if (aspect && aspect[r][c] == nd) FillFromNeighbours(aspect, r, c, g);
        if (slope && slope[r][c] == nd) FillFromNeighbours(slope, r, c, g);
      }
    }
  }
}

float GridMaximumOver(float** grid, float** zone_grid, const row_extent* extents, const raster_geometry& g) {
  float m = grid_max_start;
  for (int r = 1; r <= g.nrows; ++r)
    for (int c = extents[r].first; c <= extents[r].last; ++c)
      if (zone_grid[r][c] != g.nodata_value && grid[r][c] > m) m = grid[r][c];
  return m;
}
