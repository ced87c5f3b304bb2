// Dynamic glaciers: the glacier records and their elevation bands, and the yearly update
// that turns each glacier's mass balance into a volume change and its area, through the
// volume-area relation, into changed cell fractions.
#include "vertical/snowmod_glacier.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include "framework/calendar.h"
#include "framework/grid_ids.h"
#include "framework/layer_names.h"
#include "framework/tracer_info.h"
#include "vertical/snowmod.h"

namespace {
using snowmod::m2_per_km2;
constexpr double m3_per_volume_unit = 1e6;
constexpr double mm_per_m = 1000;
constexpr double no_change = 0.00001;  // [cells] below it a change counts as placed
constexpr int distribution_passes = 5;
constexpr int update_iterations = 31;
constexpr float left_glacier = -9999;  // code of a cell that left its glacier
constexpr float firn_free = 0.0001f;   // [mm] firn below it: bare ice
constexpr double no_low = 10000.0, no_high = -10000.0;
}  // namespace

// -- elevation band --

void elevation_band::Clear() {
  cell_count = 0;
  fractions.clear();
  codes.clear();
  fixed.clear();
}

void elevation_band::AddCell(float* fraction, float* code) {
  ++cell_count;
  fractions.push_back(fraction);
  codes.push_back(code);
  fixed.push_back(0);
}

std::int64_t elevation_band::CountChangeable(double x) {
  if (x == 0 || fractions.empty()) return 0;
  std::int64_t n = 0;
  for (std::size_t i = 0; i < fractions.size(); ++i) {
    const float f = *fractions[i];
    const bool changeable = (x > 0 && f < 1) || (x < 0 && f > 0);  // NaN: none
    if (changeable)
      ++n;
    else
      fixed[i] = 1;
  }
  return n;
}

double elevation_band::Distribute(double f) {
  std::int64_t m = 0;
  for (int flag : fixed) m += flag == 0;
  double b = static_cast<float>(m) * static_cast<float>(f);
  double c = b;
  std::int64_t open = m;
  for (int pass = 1; pass <= distribution_passes; ++pass) {
    const float d = open > 0 ? static_cast<float>(b / static_cast<double>(open)) : 0.0f;
    c = b;
    open = 0;
    for (std::size_t i = 0; i < fractions.size(); ++i) {
      if (fixed[i] != 0 || *codes[i] < 0) continue;
      float& fraction = *fractions[i];
      const float now = d + fraction;
      if (now < 0) {
        c -= d - now;
        fraction = 0;
        *codes[i] = left_glacier;
      } else if (now > 1) {
        c -= d - (now - 1);
        fraction = 1;
      } else {
        fraction = now;
        c -= d;
        ++open;
      }
    }
    if (!(std::fabs(c) > no_change && std::fabs(b - c) > no_change)) {
      if (pass == distribution_passes)
        std::cerr << "error: could not remove or add the required number of cells for the glacier"
                  << std::endl;
      return c;
    }
    b = c;
  }
  std::cerr << "error: could not remove or add the required number of cells for the glacier"
            << std::endl;
  return c;
}

// -- glacier record --

void glacier_record::AddCell(bool with_range, double cell_area_m2, double e, double fraction) {
  ++cell_count;
  area += cell_area_m2 * fraction / m2_per_km2;
  if (!with_range) return;
  if (e > max_elevation) max_elevation = e;
  if (e < min_elevation) min_elevation = e;
}

void glacier_record::VolumeFromArea() {
  volume = VAscaling * std::pow(area, VAexponent);
}

void glacier_record::AreaFromVolume() {
  area = std::pow(volume / VAscaling, 1 / VAexponent);
}

void glacier_record::OldAreaFromOldVolume() {
  old_area = std::pow(old_volume / VAscaling, 1 / VAexponent);
}

void glacier_record::ComputeCellsToAdd() {
  remainder = 0;
  cells_to_add = (area - old_area) * m2_per_km2 / (static_cast<double>(cell_size) * cell_size);
}

glacier_record schneemodellklasse::NewGlacier(int code) const {
  glacier_record g;
  g.code = code;
  g.cell_size = cellsize;
  g.VAscaling = VAscaling;
  g.VAexponent = VAexponent;
  g.numElevBands = numElevBands;
  g.extraWeightFactorBand0 = extraWeightFactorBand0;
  return g;
}

void glacier_record::BuildBands() {
  bands.clear();
  const float w = static_cast<float>((max_elevation - min_elevation) / numElevBands);
  for (int i = 0; i < numElevBands; ++i) {
    elevation_band b;
    b.lower = static_cast<float>(min_elevation + static_cast<float>(i * w));
    b.upper = static_cast<float>(min_elevation + static_cast<float>((i + 1) * w));
    b.width = w;
    bands.push_back(std::move(b));
  }
}

void glacier_record::ClearBands() {
  for (elevation_band& b : bands) b.Clear();
  band_cell_count = 0;
}

void glacier_record::AddCellByElevation(float* fraction, float* code, double e) {
  const std::size_t last = bands.size() - 1;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    elevation_band& b = bands[i];
    if (b.Contains(static_cast<float>(e)) || (i == last && e >= max_elevation) ||
        (i == 0 && e <= min_elevation)) {
      b.AddCell(fraction, code);
      ++band_cell_count;
      return;
    }
  }
}

std::int64_t glacier_record::CountChangeableCells(double x) {
  std::int64_t n = 0;
  for (elevation_band& b : bands) n += b.CountChangeable(x);
  return n;
}

double glacier_record::FractionPerIteration(bool use_x, double x) {
  if (!use_x) x = static_cast<float>(cells_to_add);
  const auto nb = static_cast<std::int64_t>(bands.size());
  double weighted = 0;
  for (std::int64_t i = 0; i < nb; ++i)
    weighted += static_cast<double>(bands[i].CountChangeable(x) * (nb - i));
  const std::int64_t n0 = nb > 0 ? bands[0].CountChangeable(x) : 0;
  return x /
         (static_cast<double>(extraWeightFactorBand0) * static_cast<double>(n0 * nb) + weighted);
}

double glacier_record::DistributeAll(int r, double f) {
  remainder = 0;
  if (r < 0 || bands.empty()) return remainder;
  const double share = static_cast<float>(f);
  // The lowest band takes its extra turns: glaciers change first at their tongue.
  for (int k = 0; k <= extraWeightFactorBand0; ++k) remainder += bands[0].Distribute(share);
  const int top = std::min(r, static_cast<int>(bands.size()) - 1);
  for (int i = 1; i <= top; ++i) remainder += bands[i].Distribute(share);
  return remainder;
}

void glacier_record::Include(int r, int c) {
  if (row_max < row_min) {
    row_min = row_max = r;
    col_min = col_max = c;
    return;
  }
  row_min = std::min(row_min, r);
  row_max = std::max(row_max, r);
  col_min = std::min(col_min, c);
  col_max = std::max(col_max, c);
}

void glacier_record::ResetMeasures() {
  cell_count = 0;
  area = 0;
  max_elevation = no_high;
  min_elevation = no_low;
}

// -- the model's glacier operations --

template <class Visit>
void schneemodellklasse::ForZoneCells(int code, Visit visit) {
  int first_row = 1, last_row = nrows, first_col = 1, last_col = ncols;
  if (code >= 0) {
    const auto it = glacier_index_of_code.find(code);
    if (it == glacier_index_of_code.end()) return;
    const glacier_record& g = glaciers[it->second];
    if (g.row_max < g.row_min) return;
    first_row = std::max(1, g.row_min - 1);
    last_row = std::min(nrows, g.row_max + 1);
    first_col = g.col_min - 1;
    last_col = g.col_max + 1;
  }
  for (int r = first_row; r <= last_row; ++r) {
    const int from = std::max(row_extents[r].first, first_col);
    const int to = std::min(row_extents[r].last, last_col);
    for (int c = from; c <= to; ++c)
      if (reference_grid[r][c] != nodata_value) visit(r, c);
  }
}

namespace {
// The index of the glacier of a cell's code, or -1.
int GlacierOf(const std::map<int, int>& index_of_code, float value, float nodata) {
  int code = 0;
  if (!snowmod::GlacierCode(value, nodata, code)) return -1;
  const auto it = index_of_code.find(code);
  return it == index_of_code.end() ? -1 : it->second;
}
}  // namespace

void schneemodellklasse::BuildGlaciers() {
  glaciers.clear();
  glacier_index_of_code.clear();
  if (glacier_grid == nullptr || !Dynamic()) return;
  const double cell_area = static_cast<double>(cellsize) * cellsize;
  ForZoneCells(-1, [&](int r, int c) {
    const float fraction = glacier_grid[r][c];
    int code = 0;
    if (!(fraction > 0) || !snowmod::GlacierCode(GlacierCodes[r][c], nodata_value, code)) return;
    auto [it, added] = glacier_index_of_code.try_emplace(code, static_cast<int>(glaciers.size()));
    if (added) glaciers.push_back(NewGlacier(code));
    glacier_record& g = glaciers[it->second];
    g.AddCell(firn_WE_total.grid[r][c] == 0, cell_area, elevation[r][c], fraction);
    // The balance since the last evaluation, taken back out of the volume to come.
    g.old_volume += cellsize *
                    ((OldGlacierMassBalance.grid[r][c] - GlacierMassBalance.grid[r][c]) *
                     static_cast<double>(fraction) / mm_per_m * cellsize) /
                    m3_per_volume_unit;
  });
  // Every cell bearing a glacier's code, whatever its fraction, lies in its box.
  ForZoneCells(-1, [&](int r, int c) {
    const int i = GlacierOf(glacier_index_of_code, GlacierCodes[r][c], nodata_value);
    if (i >= 0) glaciers[i].Include(r, c);
  });
}

std::vector<double> schneemodellklasse::ShareAreas() {
  std::vector<double> area(glaciers.size(), 0.0);
  const double cell_km2 = static_cast<double>(cellsize) * cellsize / m2_per_km2;
  ForZoneCells(-1, [&](int r, int c) {
    const int i = GlacierOf(glacier_index_of_code, GlacierCodes[r][c], nodata_value);
    if (i >= 0) area[i] += GlacierFraction(r, c) * cell_km2;
  });
  return area;
}

void schneemodellklasse::MeasureGlaciers(int code, bool all_cells) {
  if (glacier_grid == nullptr || !Dynamic()) return;
  const float cell_area = cellsize * cellsize;
  float*** stack = FirnStack();
  ForZoneCells(code, [&](int r, int c) {
    if (!(GlacierCodes[r][c] >= 0)) return;
    const int i = GlacierOf(glacier_index_of_code, GlacierCodes[r][c], nodata_value);
    if (i < 0 || (code >= 0 && glaciers[i].code != code)) return;
    // Without the all-cells flag the range comes from cells free of firn older than a year.
    const bool with_range = all_cells || firn_WE_total.grid[r][c] - stack[r][c][1] <= 0;
    glaciers[i].AddCell(with_range, cell_area, elevation[r][c], glacier_grid[r][c]);
  });
}

void schneemodellklasse::AssignBandCells(int code) {
  auto selected = [&](int i) { return i >= 0 && (code < 0 || glaciers[i].code == code); };
  for (std::size_t i = 0; i < glaciers.size(); ++i)
    if (selected(static_cast<int>(i))) glaciers[i].ClearBands();
  auto add = [&](int r, int c, bool need_no_firn, int only) {
    if (!(GlacierCodes[r][c] > 0)) return;
    if (need_no_firn && !(firn_WE_total.grid[r][c] <= 0)) return;
    const int i = GlacierOf(glacier_index_of_code, GlacierCodes[r][c], nodata_value);
    if (!selected(i) || (only >= 0 && i != only)) return;
    const float own = GlacierCodes[r][c];
    const bool edge = (r >= 2 && GlacierCodes[r - 1][c] != own) ||
                      (c >= 2 && GlacierCodes[r][c - 1] != own) ||
                      (r < nrows && GlacierCodes[r + 1][c] != own) ||
                      (c < ncols && GlacierCodes[r][c + 1] != own);
    const float f = glacier_grid[r][c];
    if ((f >= 0 && f < 1) || edge)
      glaciers[i].AddCellByElevation(&glacier_grid[r][c], &GlacierCodes[r][c], elevation[r][c]);
  };
  ForZoneCells(code, [&](int r, int c) { add(r, c, true, -1); });
  // A glacier covered by firn everywhere takes its open or edge cells regardless.
  for (std::size_t i = 0; i < glaciers.size(); ++i)
    if (selected(static_cast<int>(i)) && glaciers[i].band_cell_count == 0)
      ForZoneCells(glaciers[i].code, [&](int r, int c) { add(r, c, false, static_cast<int>(i)); });
}

void schneemodellklasse::GrowGlacier(int code) {
  const auto it = glacier_index_of_code.find(code);
  if (it == glacier_index_of_code.end()) return;
  glacier_record& g = glaciers[it->second];
  g.ClearBands();
  float*** stack = FirnStack();
  const float own_code = static_cast<float>(code);
  // The first neighbour (above, right, below, left) that is whole glacier of this code.
  auto neighbour = [&](int r, int c, bool need_bare, int& nr, int& nc) {
    const int dr[] = {-1, 0, 1, 0}, dc[] = {0, 1, 0, -1};
    for (int k = 0; k < 4; ++k) {
      nr = r + dr[k];
      nc = c + dc[k];
      if (nr < 1 || nr > nrows || nc < 1 || nc > ncols) continue;
      if (reference_grid[nr][nc] == reference_grid[r][c] && glacier_grid[nr][nc] == 1 &&
          GlacierCodes[nr][nc] == own_code &&
          (!need_bare || firn_WE_total.grid[nr][nc] < firn_free))
        return true;
    }
    return false;
  };
  // Pass A: bare ice spreads onto cells outside any glacier, at fraction 0 first.
  auto pass_a = [&](bool at_or_below) {
    ForZoneCells(code, [&](int r, int c) {
      const float f = glacier_grid[r][c];
      if (!(GlacierCodes[r][c] < 0) || !(at_or_below ? f <= 0 : f == 0)) return;
      int nr = 0, nc = 0;
      if (!neighbour(r, c, true, nr, nc)) return;
      GlacierCodes[r][c] = own_code;
      firn_WE_total.grid[r][c] = 0;
      for (int d = 0; d <= firn_levels; ++d) stack[r][c][d] = 0;
      g.AddCellByElevation(&glacier_grid[r][c], &GlacierCodes[r][c], elevation[r][c]);
      g.Include(r, c);
    });
    return g.band_cell_count > 0;
  };
  // Pass B: any cell at fraction 0 next to the glacier, taking its neighbour's firn.
  auto pass_b = [&](bool at_or_below) {
    bool joined = false;
    ForZoneCells(code, [&](int r, int c) {
      const float f = glacier_grid[r][c];
      if (!(at_or_below ? f <= 0 : f == 0)) return;
      int nr = 0, nc = 0;
      if (!neighbour(r, c, false, nr, nc)) return;
      const float firn = firn_WE_total.grid[nr][nc];
      GlacierCodes[r][c] = own_code;
      firn_WE_total.grid[r][c] = firn;
      for (int d = 1; d <= firn_levels; ++d) stack[r][c][d] = firn / firn_levels;
      stack[r][c][0] = firn;  // layer 0 is the total
      g.AddCellByElevation(&glacier_grid[r][c], &GlacierCodes[r][c], elevation[r][c]);
      g.Include(r, c);
      joined = true;
    });
    return joined;
  };
  if (pass_a(false) || pass_b(false) || pass_a(true)) return;
  pass_b(true);
}

void schneemodellklasse::UpdateGlaciers() {
  if (glacier_grid == nullptr || !Dynamic()) return;
  for (glacier_record& g : glaciers) {
    g.ResetMeasures();
    g.volume = g.old_volume;
  }
  MeasureGlaciers(-1, false);
  // A glacier whose every cell holds old firn takes its range from all its cells.
  auto measure_again = [&](glacier_record& g) {
    if (g.min_elevation != no_low) return;
    g.ResetMeasures();
    MeasureGlaciers(g.code, true);
  };
  for (glacier_record& g : glaciers) {
    measure_again(g);
    g.BuildBands();
  }
  AssignBandCells(-1);
  const double cell_size = cellsize;
  ForZoneCells(-1, [&](int r, int c) {
    const float f = glacier_grid[r][c];
    if (!(f >= 0) || !(GlacierCodes[r][c] >= 0)) return;
    const int i = GlacierOf(glacier_index_of_code, GlacierCodes[r][c], nodata_value);
    if (i < 0) return;
    // The year's water-equivalent balance as ice.
    const float balance = GlacierMassBalance.grid[r][c] - OldGlacierMassBalance.grid[r][c];
    glaciers[i].volume +=
        cell_size * (balance / ice_density_ratio * f / mm_per_m * cell_size) / m3_per_volume_unit;
  });
  *diag << "DEBUG: Glacierbalance\n"
        << "[end-entry]";

  for (std::size_t i = 0; i < glaciers.size(); ++i) {
    glacier_record& g = glaciers[i];
    g.AreaFromVolume();
    g.ComputeCellsToAdd();
    g.FractionPerIteration(false, 0);
    *diag << "DEBUG: "
          << "Glacier:\t" << i << "\n"
          << "Old Volume:\t" << g.old_volume << "\n"
          << "New Volume:\t" << g.volume << "\n"
          << "Old Area:\t" << g.old_area << "\n"
          << "New Area:\t" << g.area << "\n"
          << "[end-entry]";
    double to_place = static_cast<float>(g.cells_to_add);
    bool measured = false;  // the area is one measured between passes
    for (int k = 0; std::fabs(to_place) > no_change;) {
      const std::int64_t n = g.CountChangeableCells(to_place);
      bool placed = false;
      if (n > 0) {
        const double share =
            k == 0 ? g.FractionPerIteration(false, 0) : g.FractionPerIteration(true, to_place);
        *diag << "DEBUG: "
              << "number of cells to add: \t" << to_place << "\n"
              << "number of changeable cells: \t" << n << "\n"
              << "fraction of cells to add per iteration: \t" << share << "[end-entry]";
        to_place = 0;
        for (int r = 0; r < g.numElevBands; ++r) to_place += g.DistributeAll(r, share);
        placed = std::fabs(to_place) <= no_change;
      }
      if (!placed) {
        g.ResetMeasures();
        if (to_place > 0) {
          *diag << "DEBUG: "
                << "growing the glacier..."
                << "[end-entry]";
          GrowGlacier(g.code);
        } else {
          *diag << "DEBUG: "
                << "shrinking the glacier..."
                << "[end-entry]";
        }
        MeasureGlaciers(g.code, false);
        measure_again(g);
        g.BuildBands();
        AssignBandCells(g.code);
        measured = true;
      }
      if (++k == update_iterations) {
        *diag << "ERROR: \n----------- Error: ----------\nThere were to many iterations when "
                 "trying to remove or add glacier areas for glacier"
              << i << "\n-----------------------------\n"
              << "[end-entry]";
        break;
      }
    }
    *diag << "DEBUG: "
          << "---------------------------------\n\n"
          << "[end-entry]";
    // Passes after a measurement moved the fractions again: the area kept is the one the
    // glacier has after its last pass.
    if (measured) {
      g.ResetMeasures();
      MeasureGlaciers(g.code, false);
    }
    g.old_area = g.area;
    g.old_volume = g.volume;
  }
  // The glacier runoff follows the glaciers to the soil subbasins they now lie in.
  RebuildQgShares();
}

void schneemodellklasse::TakeCanopyOntoWholeGlacierCells() {
  // The interception model keeps its canopy water per unit of the open share; a cell left
  // without one would pass it into throughfall that nothing takes.
  std::vector<float**> canopy;  // layers 0 (the cell total) .. n
  for (int k = 0;; ++k) {
    const int i = FindGrid(LayerIdentifier(grid_id::interception_storage, k));
    if (i <= 0) break;
    canopy.push_back(memory_grids[i].grid);
  }
  if (canopy.size() < 2) return;
  // One tracer store per tracer holds the canopy's tracer over all its layers: for an
  // evaporating tracer the concentration of the canopy water, else the amount per unit of
  // the open share, as the pack holds it per unit of the cell.
  std::vector<float**> canopy_tracer(static_cast<std::size_t>(ntracers) + 1, nullptr);
  for (int i = 1; i <= ntracers; ++i)
    if (const int k = FindGrid("concstor_tracer_" + std::to_string(i) + "_interception_model");
        k > 0)
      canopy_tracer[i] = memory_grids[k].grid;
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (reference_grid[r][c] == nodata_value) continue;
      const float before = shares_before_update[static_cast<std::size_t>(r) * (ncols + 1) + c];
      if (!(before < 1) || GlacierFraction(r, c) != 1) continue;
      const float open = 1 - before;
      float water = 0;
      for (std::size_t k = 1; k < canopy.size(); ++k)
        if (canopy[k][r][c] > 0) water += canopy[k][r][c];
      water *= open;
      for (float** layer : canopy) layer[r][c] = 0;
      float& liquid = snowstorage_liquid.grid[r][c];
      // The tracer goes where its water goes, each cell keeping its mass.
      const float pack = snowstorage_solid.grid[r][c] + liquid;
      for (int i = 1; i <= ntracers; ++i) {
        if (canopy_tracer[i] == nullptr) continue;
        float& held = canopy_tracer[i][r][c];
        float& stored = tracers[i].concstor_grid[r][c];
        if (tracer_info[i].evaporating == 1)
          stored = static_cast<float>(WeightedMean(stored, held, pack, water));
        else
          stored += held * open;
        held = 0;
      }
      liquid += water;
      snow_storage_total.grid[r][c] += water;
      // The glacier gains it in the year that begins, as if it had rained.
      GlacierMassBalance.grid[r][c] += water;
    }
}

// -- the yearly trigger --

namespace snowmod {

double EpochMinutes(long year, long month, long day, double hour, double minutes) noexcept {
  return static_cast<double>(calendar::DaysSinceEpoch(year, month, day)) * 1440 + hour * 60 +
         minutes;
}

long GlacierUpdateYear(double previous_end_min, double end_min, long year, int eval_day,
                       int eval_month) noexcept {
  // A step ending in January may close the evaluation day of the year before.
  for (long y : {year - 1, year}) {
    const double due = EpochMinutes(y, eval_month, eval_day, 24, 0);
    if (previous_end_min < due && due <= end_min) return y;
  }
  return 0;
}

}  // namespace snowmod
