// Methods on the arrangement of the stations: the nearest station, bilinear values in the
// cells of a regular station mesh and bicubic splines through it. The corners and the mesh
// are found once at construction; outside the mesh the methods fall back to IDW.
#include <deque>

#include "meteo/meteoint.h"

namespace {

// -- constants --

constexpr double no_station_distance = 1e30;  // start of the nearest-station search
// Compared with squared distances, unlike the constant above, which is compared with plain ones.
constexpr float no_thiessen_distance = 1e20f;
// Missing node values enter the splines as this, whatever the input nodata is.
constexpr float spline_missing = -9999.f;
constexpr double spline_refinement = 1.0;
// The grids of file f are entries 4 * f + 1 to 4 * f + 4 of lookup_station, so the lower left
// corner of file 1 is entry 7. Entry 0 stays unused.
constexpr int corners = 4;  // look-up grids per station file
// The values serve as offsets into lookup_station and have to run from 1 to corners.
enum corner { upper_right = 1, upper_left = 2, lower_left = 3, lower_right = 4 };

}  // namespace

int meteointerpol::AnyFlagSet(const short* flags, int n) const {
  for (int i = 1; i <= n; ++i)
    if (flags[i] != 0) return 1;
  return 0;
}

// -- nearest station --

float meteointerpol::ThiessenValue(int f, double* scratch, double x, double y) {
  // Works on the unrotated station coordinates, so x and y must be unrotated too. Anisotropy has
  // no influence on this method.
  const float valid_min = -input_nodata;
  float best = no_thiessen_distance;
  int nearest = 0;
  for (int k = 1; k <= station_count[f]; ++k) {
    if (station_value[f][k] < valid_min) continue;
    const double dx = station_x[f][k] - x, dy = station_y[f][k] - y;
    const double d2 = dx * dx + dy * dy;
    // Stations without a valid value are skipped before this line, so their scratch entries keep
    // old contents.
    scratch[k] = d2;
    if (d2 <= best) {  // the last of equally near stations wins
      best = static_cast<float>(d2);
      nearest = k;
    }
  }
  return nearest == 0 ? MissingMarker() : static_cast<float>(station_value[f][nearest]);
}

// -- bilinear --

void meteointerpol::ChooseLookupStations(int files) {
  // One extra row and column let the cells be addressed from 1 as r * (ncols + 1) + c: with 10
  // columns, row 2 and column 3 give 25. SplineHasValue uses the same layout.
  const std::size_t cells =
      static_cast<std::size_t>(nrows + 1) * static_cast<std::size_t>(ncols + 1);
  lookup_station.assign(static_cast<std::size_t>(corners * files) + 1, {});
  for (int k = 1; k <= corners * files; ++k)
    AssignPopulated(lookup_station[static_cast<std::size_t>(k)], cells, 0);
  *diag << "choosing look-up-stations...";
  // The windows are set around one spacing, plus or minus the fraction t. With H = 100, V = 80 and
  // t = 0.25, the right neighbour is sought 75 to 125 to the right and within 20 up or down.
  // AverageStationSpacing has to run first.
  const double t = window_fraction, H = avg_dx, V = avg_dy;
  const std::vector<double>& wx = station_x_rot[0];
  const std::vector<double>& wy = station_y_rot[0];
  auto left = [&](int p) {
    // Station 0 means not found and is passed on, so a chain such as below(left(p)) ends in 0
    // instead of searching from the filler entry.
    return p == 0 ? 0
                  : FindStationInWindow(wx[p], wy[p], -(1 + t) * H, -(1 - t) * H, -t * V, t * V);
  };
  auto right = [&](int p) {
    return p == 0 ? 0 : FindStationInWindow(wx[p], wy[p], (1 - t) * H, (1 + t) * H, -t * V, t * V);
  };
  auto above = [&](int p) {
    return p == 0 ? 0 : FindStationInWindow(wx[p], wy[p], -t * H, t * H, (1 - t) * V, (1 + t) * V);
  };
  auto below = [&](int p) {
    return p == 0 ? 0
                  : FindStationInWindow(wx[p], wy[p], -t * H, t * H, -(1 + t) * V, -(1 - t) * V);
  };
  for (int f = 0; f < files; ++f) {
    const std::vector<double>& sx = station_x_rot[f];
    const std::vector<double>& sy = station_y_rot[f];
    const int n = station_count[f];
    auto grid = [&](int k) {
      return lookup_station[static_cast<std::size_t>(corners * f + k)].data();
    };
#pragma omp parallel for schedule(runtime)
    for (int r = 1; r <= nrows; ++r) {
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
        if (zone_grid[r][c] == nodata_value) continue;
        const double x = cell_x_rot[r][c], y = cell_y_rot[r][c];
        double best = no_station_distance;
        int u = 0;
        for (int k = 1; k <= n; ++k) {
          // The nearest station is found in the coordinates of file f, but its neighbours in those
          // of file 0, so both files must number their stations alike.
          const double d = std::sqrt((sx[k] - x) * (sx[k] - x) + (sy[k] - y) * (sy[k] - y));
          if (d < best) {
            best = d;
            u = k;
          }
        }
        if (u == 0) continue;
        int ur = 0, ul = 0, ll = 0, lr = 0;
        const double dx = sx[u] - x, dy = sy[u] - y;
        // The signs tell which corner of the mesh cell the nearest station is; the other three are
        // found by stepping from it. Zero differences fall to the left and lower cases, so a grid
        // cell exactly on a station takes it as its lower left corner.
        if (dx > 0 && dy > 0) {
          ur = u;
          ul = left(ur);
          ll = below(ul);
          lr = below(ur);
        } else if (dx > 0) {
          lr = u;
          ll = left(lr);
          ul = above(ll);
          ur = above(lr);
        } else if (dy > 0) {
          ul = u;
          ll = below(ul);
          lr = right(ll);
          ur = right(ul);
        } else {
          ll = u;
          ul = above(ll);
          ur = right(ul);
          lr = right(ll);
        }
        const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(ncols + 1) +
                               static_cast<std::size_t>(c);
        // Threads write to different cells of these shared grids, so no lock is needed. A corner
        // that was not found is stored as 0 and later sends the cell to the fallback.
        grid(upper_right)[at] = ur;
        grid(upper_left)[at] = ul;
        grid(lower_left)[at] = ll;
        grid(lower_right)[at] = lr;
      }
    }
    for (int r = 1; r <= nrows; ++r) *diag << ".";
    *diag << "[end-entry]";
  }
}

float meteointerpol::MeshFallback(int f, double* scratch, double x, double y) {
  // The fallback uses the caller's x and y as they are. At a ratio of 1 the rotated and the
  // original stations are equal, so both branches fit coordinates in the mesh frame.
  return anisotropy_ratio < 1 ? AnisotropicIdwValue(f, scratch, x, y) : IdwValue(f, scratch, x, y);
}

float meteointerpol::BilinearValue(int f, int row, int col, double* scratch, double x, double y) {
  bool fell_back = false;
  return BilinearOrFallback(f, row, col, scratch, x, y, fell_back);
}

float meteointerpol::BilinearOrFallback(int f, int row, int col, double* scratch, double x,
                                        double y, bool& fell_back) {
  // Set before the first return, and cleared only on the two paths that deliver a mesh value.
  fell_back = true;
  const std::vector<double>& v = station_value[f];
  const float valid_min = -input_nodata;
  // Both files list the same stations: the corners of file 0 serve both.
  auto corner_of = [&](int k) {
    const int s = LookupStation(k, row, col);
    // A corner without a valid value is treated like one that does not exist, so a single gap in
    // the record moves the whole cell to inverse-distance weighting.
    return s != 0 && v[static_cast<std::size_t>(s)] >= valid_min ? s : 0;
  };
  const int ur = corner_of(upper_right), ul = corner_of(upper_left), ll = corner_of(lower_left),
            lr = corner_of(lower_right);
  if (ur == ul && ul == ll && ll == lr) {
    if (ur == 0) return MeshFallback(f, scratch, x, y);
    fell_back = false;
    return static_cast<float>(v[static_cast<std::size_t>(ur)]);
  }
  if (ur == 0 || ul == 0 || ll == 0 || lr == 0) return MeshFallback(f, scratch, x, y);
  const std::vector<double>& sx = station_x_rot[f];
  const std::vector<double>& sy = station_y_rot[f];
  const double width = sx[static_cast<std::size_t>(ur)] - sx[static_cast<std::size_t>(ul)];
  // The height is negative, since the lower left station lies below the upper left one, and so is
  // the numerator of c. With the stations at y = 100 and y = 0, a cell at y = 75 gets c = -25 /
  // -100 = 0.25, and the upper pair weighs 0.75.
  const double height = sy[static_cast<std::size_t>(ll)] - sy[static_cast<std::size_t>(ul)];
  if (width == 0 || height == 0) return MeshFallback(f, scratch, x, y);
  fell_back = false;
  const double b = (x - sx[static_cast<std::size_t>(ul)]) / width;
  const double c = (y - sy[static_cast<std::size_t>(ul)]) / height;
  return static_cast<float>((1 - b) * (1 - c) * v[static_cast<std::size_t>(ul)] +
                            b * (1 - c) * v[static_cast<std::size_t>(ur)] +
                            (1 - b) * c * v[static_cast<std::size_t>(ll)] +
                            b * c * v[static_cast<std::size_t>(lr)]);
}

// -- spline mesh --

void meteointerpol::BuildStationMesh(int f) {
  // Sorts the stations into columns, checks that these are equally long, and lays them out as
  // matrices for TSplines. Row 1 is the top of a column and column 1 the leftmost.
  const int n = station_count[f];
  const std::vector<double>& x = station_x_rot[f];
  const std::vector<double>& y = station_y_rot[f];
  const double t = window_fraction, H = avg_dx, V = avg_dy;
  auto above = [&](int p) {
    return FindStationInWindow(x[p], y[p], -t * H, t * H, (1 - t) * V, (1 + t) * V);
  };
  auto below = [&](int p) {
    return FindStationInWindow(x[p], y[p], -t * H, t * H, -(1 + t) * V, -(1 - t) * V);
  };

  std::vector<short> unplaced(static_cast<std::size_t>(n) + 1, 1);
  unplaced[0] = 0;
  std::vector<std::deque<int>> columns;
  while (AnyFlagSet(unplaced.data(), n)) {
    int start = 0;
    // The leftmost station not yet placed opens the next column, which orders the columns from
    // left to right. It is placed at once, so every pass shortens the list and the loop ends.
    for (int i = 1; i <= n; ++i)
      if (unplaced[static_cast<std::size_t>(i)] && (start == 0 || x[i] < x[start])) start = i;
    std::deque<int> column{start};
    unplaced[static_cast<std::size_t>(start)] = 0;
    // Walking down appends and walking up prepends, so the column reads from top to bottom
    // whichever of its stations came first. Meeting a station already placed stops the walk.
    for (int s = below(start); s != 0 && unplaced[static_cast<std::size_t>(s)]; s = below(s)) {
      column.push_back(s);
      unplaced[static_cast<std::size_t>(s)] = 0;
    }
    for (int s = above(start); s != 0 && unplaced[static_cast<std::size_t>(s)]; s = above(s)) {
      column.push_front(s);
      unplaced[static_cast<std::size_t>(s)] = 0;
    }
    columns.push_back(std::move(column));
  }
  for (const std::deque<int>& column : columns) {
    if (column.size() != columns.front().size())
      Fatal(
          "Error converting the station coordinates into a grid:\nThe actual version of "
          "Pylor-Zelk accepts only station meshs\nwith an equal number of more or less equally "
          "spaced stations\nin each column, whereas the total number of both, rows \nand "
          "columns, are each virtually unlimited\n",
          spline_err::mesh);
  }

  mesh_rows = static_cast<int>(columns.front().size());
  mesh_columns = static_cast<int>(columns.size());
  mesh_station = matrix(1, mesh_rows, 1, mesh_columns);
  mesh_values = matrix(1, mesh_rows, 1, mesh_columns);
  mesh_second = matrix(1, mesh_rows, 1, mesh_columns);
  mesh_x = matrix(1, mesh_rows, 1, mesh_columns);
  mesh_y = matrix(1, mesh_rows, 1, mesh_columns);
  for (int j = 1; j <= mesh_columns; ++j) {
    for (int i = 1; i <= mesh_rows; ++i) {
      const int s = columns[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(i - 1)];
      // The number is kept as a float, which is exact up to 16777216, and SplinePass turns it back
      // into an index.
      mesh_station[i][j] = static_cast<float>(s);
      mesh_x[i][j] = static_cast<float>(x[s]);
      mesh_y[i][j] = static_cast<float>(y[s]);
    }
  }
  if (method == 8) second_grid = matrix(1, nrows, 1, ncols);
  // Row mesh_rows of column 1 is the lower left station, whose coordinates are passed as the
  // origin of the mesh.
  splines = std::make_unique<TSplines>(
      diag, name, mesh_x, mesh_y, cell_x_rot, cell_y_rot, mesh_rows, mesh_x[mesh_rows][1],
      mesh_y[mesh_rows][1], avg_dx, avg_dy, spline_missing, xllcorner, yllcorner, cellsize,
      mesh_columns, nrows, ncols, nodata_value, anisotropy_slope, spline_refinement, zone_grid);
}

void meteointerpol::SplinePass(int f, float** grid) {
  const float valid_min = -input_nodata;
  node_present.assign(static_cast<std::size_t>((mesh_rows + 1) * (mesh_columns + 1)), 0);
  for (int i = 1; i <= mesh_rows; ++i) {
    for (int j = 1; j <= mesh_columns; ++j) {
      // Only the values come from file f; the node's station number was fixed by BuildStationMesh,
      // so it must mean the same station in each file passed here.
      const double v = station_value[f][static_cast<std::size_t>(mesh_station[i][j])];
      const bool present = v >= valid_min;
      // Presence is kept apart from the value, because a measured value may happen to equal
      // spline_missing.
      node_present[static_cast<std::size_t>(i * (mesh_columns + 1) + j)] = present;
      mesh_values[i][j] = present ? static_cast<float>(v) : spline_missing;
    }
  }
  // ColumnSplines has to come first, as InterpolateGrid takes the mesh_second passed to it here.
  splines->ColumnSplines(mesh_values, node_present, mesh_second);
  splines->InterpolateGrid(mesh_values, mesh_second, grid, spline_present[f]);
}

bool meteointerpol::SplineHasValue(int f, int r, int c) const {
  // Refers to the last SplinePass for file f and must not be asked before one has run.
  return spline_present[f][static_cast<std::size_t>(r) * static_cast<std::size_t>(ncols + 1) +
                           static_cast<std::size_t>(c)] != 0;
}

void meteointerpol::WarnMeshFallback(int f) {
  if (mesh_fallback_warned[f]) return;
  mesh_fallback_warned[f] = true;
  *diag << "WARNING: " << name << ": the station mesh of " << station_file_name[f]
        << " gave no cell a value; the record ran as inverse-distance weighting (said once)"
        << "[end-entry]";
}

// -- release --

void meteointerpol::ReleaseMesh() {
  lookup_station.clear();
  // The splines were built on mesh_x and mesh_y, so they go before those matrices are freed.
  splines.reset();
  for (float** m : {mesh_station, mesh_values, mesh_second, mesh_x, mesh_y})
    free_matrix(m, 1, mesh_rows, 1, mesh_columns);
  // The pointers are cleared so that none is left on freed memory. The freeing above needs
  // mesh_rows and mesh_columns unchanged since the allocation.
  mesh_station = mesh_values = mesh_second = mesh_x = mesh_y = nullptr;
  // second_grid is allocated for method 8 only and has the size of the model grid, not of the
  // mesh.
  free_matrix(second_grid, 1, nrows, 1, ncols);
  second_grid = nullptr;
  for (std::vector<std::uint8_t>& present : spline_present) present.clear();
  node_present.clear();
}
