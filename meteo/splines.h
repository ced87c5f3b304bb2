// Bicubic spline interpolation of a station mesh onto the model raster.
//
// A station mesh is a matrix of nodes (mesh row 1 northern, mesh column 1 western), each
// a station with its x and y. The first pass runs a natural cubic spline along every mesh
// column and evaluates it on the rows of a regular spline raster of spacing h; the second
// pass runs a spline along every raster row across the mesh columns. A model cell takes
// the raster point of its centre: the nearest raster row, the column at or west of it.
// Splines never extrapolate: points beyond the mesh get the output nodata.
// Ref.:   Burden and Faires, Numerical Analysis, section 3.5 (natural cubic splines,
//         tridiagonal solution).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/memory_handling.h"

namespace spline_err {
inline constexpr int equal_abscissae = 82, mesh = 70;
}

class TSplines : public memory_handling {
 public:
  // diag and owner name: where allocation and mesh failures are reported.
  // mesh_x, mesh_y: node coordinates [1..mesh_rows][1..mesh_columns]; model_x, model_y:
  // cell centres [1..rows][1..columns] in the mesh's frame, taken as they are; mask:
  // cells with data (not output_nodata), or null for every cell. All borrowed; they must
  // outlive the object. (x0, y0): the south-west node; dx, dy: mesh spacing;
  // input_nodata: node values not above it are missing unless presence flags are given;
  // (cx, cy), angle [rad]: the mesh rotation; cellsize / refinement: raster spacing h.
  // Two consecutive nodes of a column at the same y: code 70.
  TSplines(diagstream* diag, const std::string& owner, float** mesh_x, float** mesh_y,
           float** model_x, float** model_y, std::int64_t mesh_rows, double x0, double y0,
           double dx, double dy, double input_nodata, double cx, double cy, double cellsize,
           std::int64_t mesh_columns, std::int64_t rows, std::int64_t columns, double output_nodata,
           double angle, double refinement, float** mask);
  ~TSplines();
  TSplines(const TSplines&) = delete;
  TSplines& operator=(const TSplines&) = delete;

  virtual void RotatePoint(double& x, double& y, double angle);
  // Second derivatives of the natural cubic spline through points first..last.
  virtual void Spline1D(const double* abscissae, const float* ordinates, std::int64_t first,
                        std::int64_t last, double* second);
  // The spline through positions 1..n (increasing abscissae) at t; fill where no bracket
  // holds valid data. klo, khi: the bracket, carried between evaluations of one pass.
  virtual void Evaluate1D(const double* abscissae, const float* ordinates, std::int64_t& klo,
                          std::int64_t& khi, const double* second, double t,
                          double threshold_nodata, double fill, std::int64_t n, float& out);
  // Second derivatives of the column splines of this step's node values; a node counts
  // as missing when its value is not above the input nodata.
  virtual void ColumnSplines(float** values, float** second);
  // The same with the nodes' own presence: present[i * (mesh_columns + 1) + c] for node
  // (i, c); the values of absent nodes are not read.
  void ColumnSplines(float** values, const std::vector<std::uint8_t>& present, float** second);
  // Both passes and the copy onto grid [1..rows][1..columns]; every cell is written,
  // with the output nodata where the splines give no value.
  virtual void InterpolateGrid(float** values, float** second, float** grid);
  // The same; cell_present[r * (columns + 1) + c] tells where they give one.
  void InterpolateGrid(float** values, float** second, float** grid,
                       std::vector<std::uint8_t>& cell_present);
  virtual void FindWindow();
  virtual void CopyToGrid(float** grid);
  virtual void MarkNeededCells();

  // -- geometry (fixed at construction) --
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  std::int64_t row_min = 0, row_max = 0, col_min = 0, col_max = 0;  // the window
  std::int64_t raster_rows = 0, raster_cols = 0;                    // nR, nC
  double h = 0;                                                     // raster spacing
  bool empty_window = true;  // no valid model cell falls onto the raster

  // Raster row and column of a point; false when it lies off the spline raster.
  bool RasterCell(double x, double y, std::int64_t& k, std::int64_t& l) const;
  // Whether model cell (r, c) is computed at all: inside the mask, or every cell without
  // one. Its coordinates are taken as they are, whatever their value.
  bool ValidCell(std::int64_t r, std::int64_t c) const;

 private:
  float** column_values = nullptr;     // S [1..nR][1..mesh columns]
  float** column_positions = nullptr;  // B [1..nR][1..mesh columns]
  float** window = nullptr;            // result window
  float** mesh_x;
  float** mesh_y;
  float** model_x;
  float** model_y;
  float** mask;
  std::vector<double> column_abscissae, column_second;
  std::vector<float> column_ordinates;
  // Work vectors of one raster row of the second pass [1..mesh columns], one per thread.
  struct row_work {
    std::vector<double> abscissae, second, work;
    std::vector<float> ordinates;
    std::vector<std::uint8_t> present;
  };
  std::vector<row_work> row_scratch;
  std::vector<double> work;          // u of the tridiagonal solution
  std::vector<std::int16_t> needed;  // window cells some valid model cell falls into
  // Presence of the step's values: nodes [i * (mesh columns + 1) + c], column values S
  // [k * (mesh columns + 1) + c], the result window (indexed like needed), and the work
  // vectors of the two passes.
  std::vector<std::uint8_t> node_present, column_value_present, window_present;
  std::vector<std::uint8_t> column_present;
  double refinement, angle;
  std::int64_t mesh_rows, mesh_columns, rows, columns;
  double x0, y0, dx, dy, input_nodata, cx, cy, output_nodata;
  std::int64_t klo = 1, khi = 1;
  double x0_rotated = 0, y0_rotated = 0;

  std::int64_t WindowRows() const { return empty_window ? 0 : row_max - row_min + 1; }
  std::int64_t WindowCols() const { return empty_window ? 0 : col_max - col_min + 1; }
  bool InWindow(std::int64_t k, std::int64_t l) const {
    return !empty_window && k >= row_min && k <= row_max && l >= col_min && l <= col_max;
  }
  std::int16_t& Needed(std::int64_t k, std::int64_t l) {
    return needed[static_cast<std::size_t>((k - row_min) * WindowCols() + (l - col_min))];
  }
  void ColumnPass(float** values, float** second);
  void RowPass();
  void SizeRowScratch();
  // The second pass on raster row k.
  void WindowRow(std::int64_t k, row_work& w);
  // Splines over the maximal runs of present ordinates of positions 1..n; the others get
  // second derivative `none`. u: work vector of n + 1, or null for the object's own.
  void RunSplines(const double* abscissae, const float* ordinates, const std::uint8_t* present,
                  std::int64_t n, double none, double* second, double* u = nullptr);
  // Spline1D with the work vector u [first..last].
  static void NaturalSpline(const double* abscissae, const float* ordinates, std::int64_t first,
                            std::int64_t last, double* second, double* u);
  // The spline through positions 1..n at t into out; false (out = fill) where no bracket
  // of present ordinates holds t. The bracket: the object's, or lo and hi.
  bool EvaluatePresent(const double* abscissae, const float* ordinates, const std::uint8_t* present,
                       const double* second, double t, double fill, std::int64_t n, float& out);
  bool EvaluatePresent(const double* abscissae, const float* ordinates, const std::uint8_t* present,
                       const double* second, double t, double fill, std::int64_t n, float& out,
                       std::int64_t& lo, std::int64_t& hi);
  void CopyToGrid(float** grid, std::uint8_t* cell_present);
  // The spline between positions lo and hi at t (82 when their abscissae are equal).
  float SplineValue(const double* abscissae, const float* ordinates, const double* second,
                    std::int64_t lo, std::int64_t hi, double t);
  void Release();
};
