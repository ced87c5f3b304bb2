// Two passes of natural cubic splines through a station mesh: along the mesh columns onto
// the rows of the spline raster, then along each raster row across the columns.
#include "meteo/splines.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>

#include "framework/diagstream.h"

namespace {

// -- constants --

constexpr double half_pi = 1.570796326795;
constexpr double valid_margin = 0.01;  // values within this of a nodata count as missing
// Just under one half, so an exact half rounds down: 2.5 cells give 2, 2.6 give 3.
constexpr double size_rounding = 0.49999;
constexpr double row_rounding = 0.4999;
// Raster indices are 32-bit; points further out lie off the raster.
constexpr double max_index = std::numeric_limits<std::int32_t>::max();

// Truncation toward zero, or false when the value has no 32-bit index.
bool TruncatedIndex(double v, std::int64_t& out) {
  // The negated comparison also refuses NaN, which a plain test for too large values would let
  // through to the cast.
  if (!(std::fabs(v) < max_index)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

// Moves the bracket [lo, hi] of positions 1..n onto t, starting from where it was.
void Bracket(const double* x, std::int64_t& lo, std::int64_t& hi, double t, std::int64_t n) {
  while (lo > 0 && x[lo] > t) --lo;
  // Climbs from 0 as well, so that a pass entering the nodes from below finds them.
  while (lo < n && x[lo + 1] <= t) ++lo;
  // For nodes 10, 20, 30 the value 25 gives lo = 2 and hi = 3. Below the first node lo is 0, and
  // from the last node on hi is n + 1; the evaluating methods take both as outside.
  hi = lo + 1;
  while (hi <= n && t > x[hi]) ++hi;
}

}  // namespace

// -- set-up --

TSplines::TSplines(diagstream* diag_stream, const std::string& owner, float** mesh_x_in,
                   float** mesh_y_in, float** model_x_in, float** model_y_in,
                   std::int64_t mesh_rows_in, double x0_in, double y0_in, double dx_in,
                   double dy_in, double input_nodata_in, double cx_in, double cy_in,
                   double cellsize, std::int64_t mesh_columns_in, std::int64_t rows_in,
                   std::int64_t columns_in, double output_nodata_in, double angle_in,
                   double refinement_in, float** mask_in)
    : mesh_x(mesh_x_in),
      mesh_y(mesh_y_in),
      model_x(model_x_in),
      model_y(model_y_in),
      mask(mask_in),
      refinement(refinement_in),
      angle(angle_in),
      mesh_rows(mesh_rows_in),
      mesh_columns(mesh_columns_in),
      rows(rows_in),
      columns(columns_in),
      x0(x0_in),
      y0(y0_in),
      dx(dx_in),
      dy(dy_in),
      input_nodata(input_nodata_in),
      cx(cx_in),
      cy(cy_in),
      output_nodata(output_nodata_in) {
  diag = diag_stream;
  name = owner;
  initialized = 0;

  // The column position between two nodes divides by their y difference.
  for (std::int64_t c = 1; c <= mesh_columns; ++c) {
    for (std::int64_t i = 1; i < mesh_rows; ++i) {
      if (mesh_y[i][c] == mesh_y[i + 1][c]) {
        std::ostringstream text;
        text << "Error converting the station coordinates into a grid:\nnodes " << i << " and "
             << i + 1 << " of mesh column " << c << " of " << owner << " lie at the same y ("
             << mesh_y[i][c] << ")\n";
        Fatal(text.str(), spline_err::mesh);
      }
    }
  }

  // Starting from the origin keeps it inside the raster even when the mesh does not reach it.
  min_x = max_x = x0;
  min_y = max_y = y0;
  // Only the outer columns are searched for x and the outer rows for y. This relies on a mesh
  // whose columns run from west to east and whose rows run from north to south.
  for (std::int64_t i = 1; i <= mesh_rows; ++i) {
    min_x = std::min(min_x, static_cast<double>(mesh_x[i][1]));
    max_x = std::max(max_x, static_cast<double>(mesh_x[i][mesh_columns]));
  }
  for (std::int64_t j = 1; j <= mesh_columns; ++j) {
    min_y = std::min(min_y, static_cast<double>(mesh_y[mesh_rows][j]));
    max_y = std::max(max_y, static_cast<double>(mesh_y[1][j]));
  }

  // The raster is finer than the model grid by the refinement: a cell size of 100 with refinement
  // 2 gives h = 50.
  h = cellsize / refinement;
  std::int64_t extent_rows = 0, extent_cols = 0;
  if (!TruncatedIndex((max_y - min_y) / h + size_rounding, extent_rows) ||
      !TruncatedIndex((max_x - min_x) / h + size_rounding, extent_cols))
    memory_error(1);
  // The extent counts steps between raster points, and n steps need n + 1 points: an extent of
  // 1000 with h = 250 gives 4 steps and 5 rows.
  raster_rows = extent_rows + 1;
  raster_cols = extent_cols + 1;

  try {
    // Comes before the allocations because the window's limits set the size of window, needed and
    // window_present.
    FindWindow();
    if (!empty_window) {
      window = matrix(1, WindowRows(), 1, WindowCols());
      needed.assign(static_cast<std::size_t>(WindowRows() * WindowCols()), 0);
      MarkNeededCells();
    }
    // Unlike the window, these cover all raster rows, because the column pass runs over the full
    // height.
    column_values = matrix(1, raster_rows, 1, mesh_columns);
    column_positions = matrix(1, raster_rows, 1, mesh_columns);
    const auto column_size = static_cast<std::size_t>(mesh_rows) + 1;
    const auto row_size = static_cast<std::size_t>(mesh_columns) + 1;
    column_abscissae.assign(column_size, 0);
    column_second.assign(column_size, 0);
    column_ordinates.assign(column_size, 0);
    column_present.assign(column_size, 0);
    SizeRowScratch();
    AssignPopulated(node_present, column_size * row_size);
    AssignPopulated(column_value_present, static_cast<std::size_t>(raster_rows + 1) * row_size);
    window_present.assign(needed.size(), 0);
    work.assign(std::max(column_size, row_size), 0);
  } catch (const std::bad_alloc&) {
    // A constructor that throws gets no destructor call, so the matrices allocated so far have to
    // be released here.
    Release();
    memory_error(1);
  } catch (...) {
    Release();
    throw;
  }

  x0_rotated = x0;
  y0_rotated = y0;
  RotatePoint(x0_rotated, y0_rotated, angle);
}

TSplines::~TSplines() {
  Release();
}

// The bounds must be the same as at the allocation, so the raster size and the window limits may
// not change during the object's life.
void TSplines::Release() {
  free_matrix(column_values, 1, raster_rows, 1, mesh_columns);
  free_matrix(column_positions, 1, raster_rows, 1, mesh_columns);
  free_matrix(window, 1, WindowRows(), 1, WindowCols());
  column_values = column_positions = window = nullptr;
}

// Turns the point about (cx, cy) through polar coordinates; a positive turn is clockwise. About
// the centre (0, 0) the point (0, 1) has the angle pi/2, and a turn of pi/2 brings it to (1, 0).
// The centre itself stays in place because its radius is 0.
void TSplines::RotatePoint(double& x, double& y, double turn) {
  const double ddx = x - cx, ddy = y - cy;
  const double alpha = ddx == 0 ? (ddy > 0 ? half_pi : -half_pi) : std::atan2(ddy, ddx);
  const double r = std::sqrt(ddx * ddx + ddy * ddy);
  x = cx + r * std::cos(alpha - turn);
  y = cy + r * std::sin(alpha - turn);
}

// Rows are numbered from the north but measured from min_y, and y is rounded to the nearest row
// while x is cut down to the column. With min_x = min_y = 0, h = 50 and 4 rows, the point (120,
// 60) gives up = 1 and right = 2, hence row 3 and column 3.
bool TSplines::RasterCell(double x, double y, std::int64_t& k, std::int64_t& l) const {
  std::int64_t up = 0, right = 0;
  if (!TruncatedIndex((y - min_y) / h + row_rounding, up) ||
      !TruncatedIndex((x - min_x) / h, right))
    return false;
  k = raster_rows - up;
  l = right + 1;
  return k >= 1 && k <= raster_rows && l >= 1 && l <= raster_cols;
}

// Without a mask every model cell counts as valid.
bool TSplines::ValidCell(std::int64_t r, std::int64_t c) const {
  return !mask || static_cast<double>(mask[r][c]) != output_nodata;
}

void TSplines::FindWindow() {
  // The minima start at the largest index and the maxima at the smallest, so the first cell found
  // sets all four.
  row_min = raster_rows;
  col_min = raster_cols;
  row_max = 1;
  col_max = 1;
  empty_window = true;
  for (std::int64_t r = 1; r <= rows; ++r) {
    for (std::int64_t c = 1; c <= columns; ++c) {
      std::int64_t k = 0, l = 0;
      if (!ValidCell(r, c) || !RasterCell(model_x[r][c], model_y[r][c], k, l)) continue;
      empty_window = false;
      row_min = std::min(row_min, k);
      row_max = std::max(row_max, k);
      col_min = std::min(col_min, l);
      col_max = std::max(col_max, l);
    }
  }
  // Must leave before the widening, since the limits are still the inverted starting values.
  if (empty_window) return;
  // One more raster row and column on each side, as far as the raster reaches.
  if (col_min > 1) --col_min;
  if (col_max < raster_cols) ++col_max;
  if (row_min > 1) --row_min;
  if (row_max < raster_rows) ++row_max;
}

// Applies the same tests as CopyToGrid, so the row pass evaluates just the raster cells that will
// be copied. Needs the limits from FindWindow, since the marks are stored relative to the window.
void TSplines::MarkNeededCells() {
  for (std::int64_t r = 1; r <= rows; ++r) {
    for (std::int64_t c = 1; c <= columns; ++c) {
      std::int64_t k = 0, l = 0;
      if (ValidCell(r, c) && RasterCell(model_x[r][c], model_y[r][c], k, l) && InWindow(k, l))
        Needed(k, l) = 1;
    }
  }
}

// -- one-dimensional splines --

// Burden and Faires, section 3.5: the natural spline's tridiagonal system, solved by
// decomposition and back substitution.
void TSplines::Spline1D(const double* x, const float* y, std::int64_t first, std::int64_t last,
                        double* second) {
  // Sized for the mesh at construction; only a caller with longer vectors grows it.
  if (work.size() < static_cast<std::size_t>(last) + 1)
    work.resize(static_cast<std::size_t>(last) + 1);
  // Uses the member work array, so this method must not run in several threads at once; the row
  // pass calls NaturalSpline with a work vector of its thread instead.
  NaturalSpline(x, y, first, last, second, work.data());
}

// The abscissae must be strictly monotonic but may rise or fall, as second derivatives do not
// depend on the direction. ColumnSplines can therefore fit from north to south while ColumnPass
// evaluates from south to north. One node, or two, give zero second derivatives, with two a
// straight line.
void TSplines::NaturalSpline(const double* x, const float* y, std::int64_t first, std::int64_t last,
                             double* second, double* u) {
  second[first] = 0;
  u[first] = 0;
  for (std::int64_t i = first + 1; i <= last - 1; ++i) {
    const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
    // With monotonic abscissae sig lies between 0 and 1 and second[i - 1] above -1, so p stays
    // above 1 and the divisions are defined.
    const double p = sig * second[i - 1] + 2;
    second[i] = (sig - 1) / p;
    const float rise_right = y[i + 1] - y[i], rise_left = y[i] - y[i - 1];
    const double d = rise_right / (x[i + 1] - x[i]) - rise_left / (x[i] - x[i - 1]);
    u[i] = (6 * d / (x[i + 1] - x[i - 1]) - sig * u[i - 1]) / p;
  }
  second[last] = 0;
  // Up to here second held the elimination factors; going backwards turns them into second
  // derivatives. For x = 0, 1, 2 and y = 0, 1, 0 the middle node has the factor -0.25 and u = -3,
  // which gives -0.25 * 0 - 3 = -3.
  for (std::int64_t i = last - 1; i >= first; --i) second[i] = second[i] * second[i + 1] + u[i];
}

float TSplines::SplineValue(const double* x, const float* y, const double* second, std::int64_t lo,
                            std::int64_t hi, double t) {
  const double span = x[hi] - x[lo];
  if (span == 0) {
    std::ostringstream text;
    text << "The two input coordinates " << x[lo] << " (index " << lo << ") \n"
         << "and " << x[hi] << " (index " << hi << ") for the 1-D-Splineevaluation are the same!";
    // The second pass runs in parallel: one message at a time, thrown outside.
    const std::string entry = "FATAL: " + text.str() + "\n";
#pragma omp critical(diagstream)
    {
      std::cout << text.str() << std::endl;
      if (diag) *diag << entry.c_str() << "[end-entry]";
    }
    // An exception may not leave a parallel region, so RowPass catches this code inside its loop
    // and throws it again afterwards.
    throw spline_err::equal_abscissae;
  }
  // The weights a and b add up to 1, and at a node the cubic terms vanish, so the curve passes
  // through the node values. Between y = 0 and y = 1 with second derivatives 0 and -3 and a span
  // of 1, the middle gives 0.5 + 0.375 * 3 / 6 = 0.6875.
  const double a = (x[hi] - t) / span, b = (t - x[lo]) / span;
  return static_cast<float>(a * y[lo] + b * y[hi] +
                            ((a * a * a - a) * second[lo] + (b * b * b - b) * second[hi]) * span *
                                span / 6);
}

// Recognises missing nodes by value instead of by flags, so the second derivatives of missing
// nodes must carry the nodata mark too. With a threshold of -9999, anything below -9998.99 gives
// the fill value.
void TSplines::Evaluate1D(const double* x, const float* y, std::int64_t& lo, std::int64_t& hi,
                          const double* second, double t, double threshold_nodata, double fill,
                          std::int64_t n, float& out) {
  Bracket(x, lo, hi, t, n);
  const double limit = threshold_nodata + valid_margin;
  if (lo < 1 || hi > n || y[lo] < limit || y[hi] < limit || second[lo] < limit ||
      second[hi] < limit) {
    out = static_cast<float>(fill);
    return;
  }
  out = SplineValue(x, y, second, lo, hi, t);
}

bool TSplines::EvaluatePresent(const double* x, const float* y, const std::uint8_t* present,
                               const double* second, double t, double fill, std::int64_t n,
                               float& out) {
  // Keeps the bracket in the members klo and khi between calls, which suits the serial column pass
  // but not parallel rows.
  return EvaluatePresent(x, y, present, second, t, fill, n, out, klo, khi);
}

// The caller owns the bracket, so each thread can keep its own. Starting from the last position
// makes a run of neighbouring t cheap.
bool TSplines::EvaluatePresent(const double* x, const float* y, const std::uint8_t* present,
                               const double* second, double t, double fill, std::int64_t n,
                               float& out, std::int64_t& lo, std::int64_t& hi) {
  Bracket(x, lo, hi, t, n);
  // Both neighbouring nodes must be present: a gap is not bridged, and nothing is extrapolated
  // beyond the end nodes.
  if (lo < 1 || hi > n || !present[lo] || !present[hi]) {
    out = static_cast<float>(fill);
    return false;
  }
  out = SplineValue(x, y, second, lo, hi, t);
  return true;
}

// Cuts the nodes into unbroken runs and gives each its own natural spline, so a missing node never
// enters a fit. With nodes 1, 2, 4, 5 and 6 present, runs 1 to 2 and 4 to 6 are fitted and node 3
// gets the value none. Without u the shared work array is used.
void TSplines::RunSplines(const double* x, const float* y, const std::uint8_t* present,
                          std::int64_t n, double none, double* second, double* u) {
  std::int64_t i = 1;
  while (i <= n) {
    if (!present[i]) {
      second[i++] = none;
      continue;
    }
    std::int64_t j = i;
    while (j < n && present[j + 1]) ++j;
    if (u)
      NaturalSpline(x, y, i, j, second, u);
    else
      Spline1D(x, y, i, j, second);
    i = j + 1;
  }
}

// -- step --

void TSplines::ColumnSplines(float** values, float** second) {
  // A node is present only if its value is strictly above this limit, so the nodata value itself
  // and anything up to 0.01 above it are missing.
  const double valid = input_nodata + valid_margin;
  std::vector<std::uint8_t> present(static_cast<std::size_t>((mesh_rows + 1) * (mesh_columns + 1)),
                                    0);
  for (std::int64_t i = 1; i <= mesh_rows; ++i)
    for (std::int64_t c = 1; c <= mesh_columns; ++c)
      present[static_cast<std::size_t>(i * (mesh_columns + 1) + c)] = values[i][c] > valid;
  ColumnSplines(values, present, second);
}

void TSplines::ColumnSplines(float** values, const std::vector<std::uint8_t>& present,
                             float** second) {
  // Kept for ColumnPass, which reads these flags with the second derivatives. ColumnSplines must
  // therefore run before InterpolateGrid, and again whenever the set of present nodes changes.
  node_present = present;
  // One mesh row allows no spline. The second derivatives stay untouched, and ColumnPass then
  // treats the nodes as missing.
  if (mesh_rows < 2) return;
  for (std::int64_t c = 1; c <= mesh_columns; ++c) {
    for (std::int64_t i = 1; i <= mesh_rows; ++i) {
      column_abscissae[i] = mesh_y[i][c];
      column_present[i] = node_present[static_cast<std::size_t>(i * (mesh_columns + 1) + c)];
      // The placeholder 0 is never used, because RunSplines leaves missing nodes out.
      column_ordinates[i] = column_present[i] ? values[i][c] : 0.f;
    }
    RunSplines(column_abscissae.data(), column_ordinates.data(), column_present.data(), mesh_rows,
               output_nodata, column_second.data());
    for (std::int64_t i = 1; i <= mesh_rows; ++i)
      second[i][c] = static_cast<float>(column_second[i]);
  }
}

// The three steps depend on each other: the column pass fills the values and positions on every
// raster row, the row pass turns them into window cells, and the copy picks a window cell for each
// model cell.
void TSplines::InterpolateGrid(float** values, float** second, float** grid) {
  ColumnPass(values, second);
  RowPass();
  CopyToGrid(grid);
}

// Also reports which cells have a value, so the caller need not compare the grid with the nodata
// value.
void TSplines::InterpolateGrid(float** values, float** second, float** grid,
                               std::vector<std::uint8_t>& cell_present) {
  // Every cell of rows and columns 1.. is written below: only a new vector needs clearing.
  const auto size = static_cast<std::size_t>((rows + 1) * (columns + 1));
  if (cell_present.size() != size) cell_present.assign(size, 0);
  ColumnPass(values, second);
  RowPass();
  CopyToGrid(grid, cell_present.data());
}

// For each mesh column finds the interpolated value and the x position on every raster row. The
// two together are the nodes of the row splines, since a mesh column need not run straight north.
void TSplines::ColumnPass(float** values, float** second) {
  const std::int64_t width = mesh_columns + 1;
  for (std::int64_t c = 1; c <= mesh_columns; ++c) {
    // South to north, so that the abscissae increase.
    for (std::int64_t p = 1; p <= mesh_rows; ++p) {
      const std::int64_t i = mesh_rows - p + 1;
      column_abscissae[p] = mesh_y[i][c];
      // Short-circuits for a single mesh row, so all its nodes count as missing.
      column_present[p] = mesh_rows >= 2 && node_present[static_cast<std::size_t>(i * width + c)];
      column_ordinates[p] = column_present[p] ? values[i][c] : 0.f;
      column_second[p] = column_present[p] ? second[i][c] : 0.0;
    }
    // Each column starts with a new bracket. The first raster row is the northernmost, so the
    // bracket climbs to the upper nodes once and then moves down with y.
    klo = khi = 1;
    std::int64_t m = 2;
    for (std::int64_t k = 1; k <= raster_rows; ++k) {
      const double y = min_y + static_cast<double>(raster_rows - k) * h;
      if (mesh_rows < 2) {
        column_positions[k][c] = mesh_x[1][c];
      } else {
        // m is the southern node of the mesh segment in use and moves south as y falls.
        if (m < mesh_rows && mesh_y[m][c] > y) ++m;
        const float below = static_cast<float>(y - mesh_y[m - 1][c]);
        const double g = below / static_cast<double>(mesh_y[m][c] - mesh_y[m - 1][c]);
        // Linear between the two nodes; a y outside the segment prolongs its line. With nodes at y
        // = 100, x = 10 and y = 0, x = 20, the row y = 75 has g = -25 / -100 = 0.25 and the
        // position 12.5.
        column_positions[k][c] = static_cast<float>((1 - g) * mesh_x[m - 1][c] + g * mesh_x[m][c]);
      }
      column_value_present[static_cast<std::size_t>(k * width + c)] =
          EvaluatePresent(column_abscissae.data(), column_ordinates.data(), column_present.data(),
                          column_second.data(), y, output_nodata, mesh_rows, column_values[k][c]);
    }
  }
}

// Grows only: with enough entries for the current thread count it returns at once. On growth all
// entries are sized anew, which loses nothing because WindowRow fills the parts it reads.
void TSplines::SizeRowScratch() {
  const auto threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
  if (row_scratch.size() >= threads) return;
  const auto row_size = static_cast<std::size_t>(mesh_columns) + 1;
  row_scratch.resize(threads);
  for (row_work& w : row_scratch) {
    w.abscissae.assign(row_size, 0);
    w.second.assign(row_size, 0);
    w.work.assign(row_size, 0);
    w.ordinates.assign(row_size, 0);
    w.present.assign(row_size, 0);
  }
}

// Raster rows in parallel, each with work vectors of its thread; a failure (two equal
// abscissae) throws the code of the first failing row.
void TSplines::RowPass() {
  if (empty_window) return;
  SizeRowScratch();  // allocates only when the thread count grew
  // One past the last row stands for no failure, so any failing row is smaller.
  std::int64_t failed_row = row_max + 1;
  int failure = 0;
#pragma omp parallel for schedule(static)
  for (std::int64_t k = row_min; k <= row_max; ++k) {
    try {
      WindowRow(k, row_scratch[static_cast<std::size_t>(omp_get_thread_num())]);
    } catch (int code) {
#pragma omp critical(spline_failure)
      // Keeping the smallest row makes the reported code independent of the order in which the
      // threads finish.
      if (k < failed_row) {
        failed_row = k;
        failure = code;
      }
    }
  }
  if (failed_row <= row_max) throw failure;
}

// Fits and evaluates one raster row. It reads the results of the column pass and writes only row k
// of the window and of window_present, so rows do not disturb each other.
void TSplines::WindowRow(std::int64_t k, row_work& w) {
  const std::int64_t width = mesh_columns + 1;
  for (std::int64_t i = 1; i <= mesh_columns; ++i) {
    w.abscissae[i] = column_positions[k][i];
    w.ordinates[i] = column_values[k][i];
    w.present[i] = column_value_present[static_cast<std::size_t>(k * width + i)];
    // Missing until fitted; with a single mesh column no spline is run and this value stays.
    w.second[i] = output_nodata;
  }
  if (mesh_columns > 1)
    RunSplines(w.abscissae.data(), w.ordinates.data(), w.present.data(), mesh_columns,
               output_nodata, w.second.data(), w.work.data());
  // Local to the row, unlike klo and khi, because other rows are evaluated at the same time. As x
  // rises with l, the bracket mostly just moves on.
  std::int64_t lo = 1, hi = 1;
  for (std::int64_t l = col_min; l <= col_max; ++l) {
    // Cells that no model cell uses are skipped, and their present flag keeps the 0 from the
    // construction.
    if (Needed(k, l) != 1) continue;
    // The western edge of the raster column, matching RasterCell, which cuts x down to the column.
    const double x = min_x + static_cast<double>(l - 1) * h;
    const std::size_t at = static_cast<std::size_t>((k - row_min) * WindowCols() + (l - col_min));
    window_present[at] = mesh_columns > 1 &&
                         EvaluatePresent(w.abscissae.data(), w.ordinates.data(), w.present.data(),
                                         w.second.data(), x, output_nodata, mesh_columns,
                                         window[k - row_min + 1][l - col_min + 1], lo, hi);
    // EvaluatePresent has already written the fill value when it fails, but with a single mesh
    // column it is not called and the cell would keep its old content.
    if (!window_present[at])
      window[k - row_min + 1][l - col_min + 1] = static_cast<float>(output_nodata);
  }
}

void TSplines::CopyToGrid(float** grid) {
  CopyToGrid(grid, nullptr);
}

// Each model cell takes the value of the raster cell it falls into, with no further interpolation.
// Model cells that are masked, off the raster or without a spline value get the output nodata.
void TSplines::CopyToGrid(float** grid, std::uint8_t* cell_present) {
#pragma omp parallel for schedule(static)
  for (std::int64_t r = 1; r <= rows; ++r) {
    for (std::int64_t c = 1; c <= columns; ++c) {
      std::int64_t k = 0, l = 0;
      // The order of the tests matters: RasterCell sets k and l, and InWindow has to confirm them
      // before they index window_present.
      bool has =
          ValidCell(r, c) && RasterCell(model_x[r][c], model_y[r][c], k, l) && InWindow(k, l) &&
          window_present[static_cast<std::size_t>((k - row_min) * WindowCols() + (l - col_min))];
      grid[r][c] =
          has ? window[k - row_min + 1][l - col_min + 1] : static_cast<float>(output_nodata);
      // The flags lie row by row with columns + 1 entries each, so the 1-based indices of the grid
      // apply unchanged.
      if (cell_present) cell_present[r * (columns + 1) + c] = has;
    }
  }
}
