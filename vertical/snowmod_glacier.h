// Glacier records of the dynamic glaciers: per glacier its area, volume and elevation
// range, and elevation bands holding the cells whose glacier fraction the yearly update
// changes. Area in km2, volume in 10^6 m3, elevations in m; "cells" are cell areas.
// Ref.:   Bahr, Meier and Peckham (1997), J. Geophys. Res. 102, 20355-20362 (volume-area
//         scaling V = c A^gamma).
#pragma once

#include <cstdint>
#include <vector>

// Cells of one elevation band of a glacier: references to their fraction and code cells.
struct elevation_band {
  float lower = 0, upper = 0, width = 0;  // the band covers lower <= e < upper [m]
  std::int64_t cell_count = 0;
  std::vector<float*> fractions;  // glacier fraction cells, changed in place
  std::vector<float*> codes;      // their glacier code cells
  std::vector<int> fixed;         // 1: the cell cannot change in the current direction

  void Clear();
  void AddCell(float* fraction, float* code);
  bool Contains(float e) const { return lower <= e && e < upper; }
  // Cells that can change by x (x > 0: fraction below 1, x < 0: above 0); flags the others.
  std::int64_t CountChangeable(double x);
  // Spreads f per changeable cell over the band in up to five passes; returns the change
  // left unplaced [cells]. Cells that leave the glacier get the code -9999.
  double Distribute(double f);
};

struct glacier_record {
  int code = 0;
  float cell_size = 100;  // [m]
  std::int64_t cell_count = 0;
  double area = 0;        // [km2]
  double volume = 0;      // [10^6 m3]
  double old_area = 0;    // at the last evaluation
  double old_volume = 0;  // at the last evaluation
  double VAscaling = 28.5;
  double VAexponent = 1.36;
  double min_elevation = 10000.0;   // none found yet
  double max_elevation = -10000.0;  // none found yet
  int numElevBands = 1;
  double cells_to_add = 0;  // area change of the evaluation [cells], negative to remove
  double remainder = 0;     // left by the last distribution
  std::int64_t band_cell_count = 0;
  int extraWeightFactorBand0 = 0;
  std::vector<elevation_band> bands;  // band 0 is the lowest
  // Cells holding the glacier's code lie in rows row_min..row_max and columns
  // col_min..col_max (a superset once cells have left); scans widen it by one cell.
  int row_min = 0, row_max = -1, col_min = 0, col_max = -1;

  void AddCell(bool with_range, double cell_area_m2, double e, double fraction);
  void AddVolume(double x) { volume += x; }
  void AddOldVolume(double x) { old_volume += x; }
  void VolumeFromArea();
  void AreaFromVolume();
  void OldAreaFromOldVolume();
  void ComputeCellsToAdd();
  void BuildBands();
  void ClearBands();
  void AddCellByElevation(float* fraction, float* code, double e);
  std::int64_t CountChangeableCells(double x);
  double FractionPerIteration(bool use_x, double x);
  double DistributeAll(int r, double f);
  // Widens the bounding box to hold the cell.
  void Include(int r, int c);
  void ResetMeasures();  // cell count, area and elevation range
};
