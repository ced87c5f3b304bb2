// Soil model set-up, second half: the subbasins of grid_id::zonegrid_soilmodel, the grids the
// model reads, its statistics, the soil columns with their initial state, the grids it
// registers, the start lines of "modell.log" and the glacier flags.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/irrigtable.h"
#include "control/landuse.h"
#include "control/soiltable.h"
#include "framework/grid_ids.h"
#include "framework/layer_names.h"
#include "framework/textio.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_setup.h"

namespace {

// -- constants --

constexpr char log_file[] = "modell.log";
constexpr char log_open_warning[] = "WARNING: error opening log-file modell.log";
// One centimetre is taken off the drain depth before ComputeDrainageLevels looks for its layer, so
// a drain on a layer boundary, or up to 1 cm below it, still counts to the layer above that
// boundary.
constexpr double drain_tolerance_m = 0.01;
constexpr double pi_value = 3.141592653;
constexpr double mm_per_m = 1000;
constexpr double m2_per_km2 = 1000000;
constexpr int irrigation_method_et = 4;
constexpr int sb_layer = 2;  // the layer whose curve gives the irrigation thresholds

constexpr char no_flow_times_info[] =
    "INFO: \n------------------------------------------------------------------------\n\n"
    "Warning! There was no flow travel time grid for surface runoff read in\nAll surface runoof "
    "will be routed immediately to the outlet of the sub-basin\n(except the effects of a linear "
    "reservoir).\nA flow travel time grid may be created by KORVENT, writing the\nflow travel "
    "times for each grid cell to the sub basins outlet in secounds\nwhich are reclassified into "
    "model time steps in Pylor.\n\n------------------------------------------------------------"
    "------------\n";

// Appends text to "modell.log"; a log that cannot be opened is only a warning.
void AppendToLog(diagstream& diag, const char* mode, const std::string& text) {
  // On failure the text is dropped and the reason goes to diag; the run goes on, as a missing log
  // line must not stop it.
  std::string reason;
  FILE* log = textio::OpenOutput(log_file, mode, reason);
  if (!log) {
    diag << log_open_warning << ": " << reason << "[end-entry]";
    return;
  }
  // The file is opened and closed again for each text, so what is appended just before a Fatal
  // call has already left the stream's buffer.
  std::fputs(text.c_str(), log);
  std::fclose(log);
}

}  // namespace

// -- zones --

void unsatzonmodellklasse::RankSubbasins() {
  // Both vectors get their full size at once, because zones and zone_index are raw pointers into
  // them; a later resize would leave the pointers dangling. Subbasins count from 1, hence the
  // extra element.
  subbasin_table.assign(soil_setup::max_subbasins + 1, zone_record{});
  subbasin_index.assign(soil_setup::max_zone_code + 1, 0);
  zones = subbasin_table.data();
  zone_index = subbasin_index.data();
  nzones = 0;
  max_zone_code = 0;
  // Record 0 is no subbasin. It collects cells whose code has no rank, and ComputeZoneWeights
  // later puts the total area into its rel.
  zones[0] = zone_record{0, 0, 1, 1, 0};

  // The grid stays the registry's: zone_grid and reference_grid are borrowed pointers to the same
  // cells, not copies.
  const int entry = RequireGrid(grid_id::zonegrid_soilmodel);
  zone_grid = memory_grids[entry].grid;
  reference_grid = zone_grid;
  const std::string& file = memory_grids[entry].file_name;
  *diag << "ranking zones from " << file << " for " << name << "[end-entry]";

  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      const float v = zone_grid[r][c];
      if (v == nodata_value) continue;
      int code = 0;
      if (!subbasin_code::Of(v, code)) {
        char line[64];
        std::snprintf(line, sizeof line, "!\n Zones have to range from 0 to %ld!!\n",
                      static_cast<long>(soil_setup::max_zone_code));
        AppendToLog(*diag, "a",
                    control_file_path + ": " + name + ": wrong zone index in " + file + line);
        Fatal("wrong zone index in " + file + "!\n Zones have to range from 0 to " +
                  std::to_string(soil_setup::max_zone_code) + "!",
              soil_err::zone_code);
      }
      // A 0 in zone_index means that the code has not been met yet, which is why ranks start at 1.
      // During this scan the index is just such a mark, holding the order of appearance.
      if (zone_index[code] != 0) continue;
      // Tested before the increment: the 16000th distinct code is still accepted and the next one
      // stops, so nzones cannot pass the last record of subbasin_table.
      if (nzones == soil_setup::max_subbasins) {
        AppendToLog(*diag, "a",
                    control_file_path + ": " + name + ": Zu viele Zonen in " + file +
                        ", es duerfen maximal " + std::to_string(soil_setup::max_subbasins) +
                        " sein!\n");
        Fatal("too much zones in " + file + ", (max. " + std::to_string(soil_setup::max_subbasins) +
                  "!)",
              soil_err::too_many_subbasins);
      }
      ++nzones;
      max_zone_code = std::max(max_zone_code, code);
      zone_index[code] = nzones;
      // The grid value itself is stored, not the integer code, so the records sort by it and the
      // loop after the sort turns it into the same code again.
      zones[nzones].zonenwert = v;
    }
  }

  // Subbasin j is the rank of its code; codes are distinct, so any sort gives that order.
  std::sort(zones + 1, zones + nzones + 1,
            [](const zone_record& a, const zone_record& b) { return a.zonenwert < b.zonenwert; });
  // Sorting has moved the records, so the index is written anew. Codes met in the order 7, 3, 12
  // were first given 1, 2, 3; after the sort 3 has rank 1, 7 has rank 2 and 12 has rank 3.
  for (int j = 1; j <= nzones; ++j) {
    int code = 0;
    subbasin_code::Of(static_cast<float>(zones[j].zonenwert), code);
    zone_index[code] = j;
  }
}

// Cell counts, weights and area shares of the subbasins.
void unsatzonmodellklasse::ComputeZoneWeights() {
  // Needs the ranks of RankSubbasins. All columns are scanned here, not just those within
  // row_extents, so a cell may carry a code that was not ranked; its index is 0 and it goes to
  // record 0.
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      const float v = zone_grid[r][c];
      if (v == nodata_value) continue;
      int code = 0;
      zone_record& z = zones[subbasin_code::Of(v, code) ? zone_index[code] : 0];
      // Without a grid of relative cell areas each cell weighs 1, and the weights n equal the cell
      // counts sx.
      const double weight = rel_cell_area ? rel_cell_area[r][c] : 1.0;
      z.sx += 1;
      z.n += weight;
      z.RelCellSum += weight;
    }
  }
  // The sum is rounded to single precision after each addition. Summing in double instead would
  // shift the shares, and whatever is weighted with them, in their last digits. Record 0 is left
  // out.
  float total = 0;
  for (int j = 1; j <= nzones; ++j) total = static_cast<float>(total + zones[j].n);
  // Stops before the division below could run with a total of 0.
  if (nzones == 0 || total == 0)
    Fatal("all cells in " + memory_grids[FindGrid(grid_id::zonegrid_soilmodel)].file_name +
              " are NODATA!",
          soil_err::no_cells);
  // Shares of the total weight: subbasins with weights 30 and 10 get 0.75 and 0.25, adding up to 1
  // apart from rounding.
  for (int j = 1; j <= nzones; ++j) zones[j].rel = zones[j].n / total;
  // Record 0 holds an area in km2 where the others hold a share: a total weight of 40 with cells
  // of 500 m gives 500 * 40 * 500 / 1000000 = 10.
  zones[0].rel = cellsize * static_cast<double>(total) * cellsize / m2_per_km2;
}

// The other sub-models compute every cell of the basin and hand the soil the water that
// reaches the ground there: a basin cell without a subbasin would lose it.
void unsatzonmodellklasse::CheckEveryBasinCellHasASubbasin() {
  // Slot 1 of the registry is taken by position as the zone grid of the basin, just as LookUpGrids
  // takes slot 2 as the elevation; the order of the first registered grids therefore matters here.
  float** basin = memory_grids[1].grid;
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
      if (basin[r][c] != nodata_value && zone_grid[r][c] == nodata_value)
        Fatal("the cell in row " + std::to_string(r) + ", column " + std::to_string(c) +
                  " lies in the basin of the zone grid " + memory_grids[1].file_name +
                  " but is nodata in " +
                  memory_grids[FindGrid(grid_id::zonegrid_soilmodel)].file_name +
                  " (zonegrid_soilmodel): every cell of the basin needs a subbasin of the "
                  "soil model",
              soil_err::zone_code);
}

// True for all cells when the run has no region grid, so a run without regions needs no special
// case in the callers. The region grid is found by LookUpGrids, which has to run first.
bool unsatzonmodellklasse::InRegion(int r, int c) const {
  return mpi_regions == nullptr || static_cast<int>(mpi_regions[r][c]) == mpi_region;
}

// -- grids read --

void unsatzonmodellklasse::LookUpGrids() {
  // Both lambdas hand out the registry's own pointer, so a change made through a member, as
  // ConvertInputGrids does, is seen by all other users of that grid. They differ in a missing
  // grid: this one requires it, the other yields a null pointer.
  const auto grid = [&](const std::string& id) { return memory_grids[RequireGrid(id)].grid; };
  const auto optional = [&](const std::string& id) -> float** {
    // Index 0 stands for "not found", as registry slots count from 1.
    const int i = FindGrid(id);
    return i > 0 ? memory_grids[i].grid : nullptr;
  };

  elevation = memory_grids[2].grid;
  for (int k = 1; k <= vegetation_layers; ++k) {
    landuse[k] = grid(LayerIdentifier(grid_id::landuse, k));
    root_depth[k] = grid(LayerIdentifier(grid_id::root_depth, k));
    coverage[k] = grid(LayerIdentifier(grid_id::vegetation_coverage, k));
  }
  // The transpiration grids start at layer 0, one earlier than the vegetation grids above, which
  // have no layer 0.
  for (int k = 0; k <= vegetation_layers; ++k) {
    pot_transpiration[k] = grid(LayerIdentifier(grid_id::pot_transpiration, k));
    real_transpiration[k] = grid(LayerIdentifier(grid_id::real_transpiration, k));
  }
  potential_evaporation = grid(grid_id::potential_evaporation);
  real_evaporation = grid(grid_id::real_evaporation);
  slope_angle = grid(grid_id::slope_angle);
  soil_types = grid(grid_id::soil_types);
  input_water =
      memory_grids[RequireOneOf3Grids("throughfall0", "snowcover_outflow", "precipitation")].grid;
  // The thaw depth is looked up if both grids named here exist; otherwise the member keeps the
  // value it had.
  if (FindGrid("SnowFreeDaysGrid") && FindGrid("ThawCoeffPermaFrost"))
    permafrost_thaw_depth = optional("PermafrostThawDepth");
  gw_storage_coeff_1 = optional("gw_storage_coeff_1");
  if (pond_switch == 1) max_ponding_storage = grid("max_ponding_storage");
  if (drainage_switch == 1) {
    drainage_depth = grid("drainage_depth");
    drainage_distance = grid("drainage_distance");
  }
  if (clay_switch == 1) clay_depth = grid("clay_depth");
  snowstorage_solid = optional("snowstorage_solid");
  flow_times = optional(grid_id::flow_times);
  if (!flow_times) *diag << no_flow_times_info << "[end-entry]";
  if (irrigation_entries) irrigation_codes = grid("irrigation_codes");
  silting_grid = optional("DirectRunoffSiltingUp");
  surface_store = optional("SurfStorSiltingUp");
  // Looked up just when the silting grid exists, so code using silting_spare has to depend on
  // silting_grid as well.
  if (silting_grid) silting_spare = optional(grid_id::silting_spare_capacity);
  mpi_regions = optional(grid_id::mpi_regions);
  // Glaciers are present with either grid, as the snow model has them.
  glacier_grid = optional(grid_id::glacierized_cells);
  if (!glacier_grid) glacier_grid = optional(grid_id::ice_firn);

  // Cleared first, so that a repeated call does not append the flags twice. A run with flow times
  // and drains gets "+ft,+dr,".
  option_flags.clear();
  if (flow_times) option_flags += "+ft,";
  if (irrigation_entries) option_flags += "+ir,";
  if (surface_water_interaction == 1) option_flags += "+srf1";
  if (surface_water_interaction > 1) option_flags += "+srf2,";
  if (drainage_switch == 1) option_flags += "+dr,";
  if (clay_switch == 1) option_flags += "+cl,";
  if (pond_switch == 1) option_flags += "+po,";
}

// -- statistics --

void unsatzonmodellklasse::MakeStatistic(soil_statistic& s, const file_line& line,
                                         const char* description, int digits,
                                         const derived_name& derived) {
  // Each statistic has its own records, with code and share copied from the subbasins, because its
  // sums must not mix with those of another statistic. ComputeZoneWeights has to run first, or the
  // shares would not be set yet.
  s.zones.assign(nzones + 1, zone_record{});
  for (int j = 0; j <= nzones; ++j) {
    s.zones[j].zonenwert = zones[j].zonenwert;
    s.zones[j].rel = zones[j].rel;
  }
  // A local copy, so that whatever the constructor does with the name, the entry of the control
  // file stays as it was read.
  std::string file = line.file;
  int stat_error = 0;
  s.stat = std::make_unique<zonalstatistic>(
      &stat_error, diag, statfile_registry, statfile_capacity, rel_cell_area, nrows, ncols,
      s.zones.data(), nzones, line.code, digits, file, output_dir, output_list_count, output_list);
  // The constructor reports failure through the pointer it was given. The code is thrown on as a
  // plain int, so a handler has to catch int and not an exception class.
  if (stat_error != 0) throw stat_error;
  s.stat->derived = derived;
  s.stat->WriteHeader(description, name, statfile_registry, statfile_capacity);
}

void unsatzonmodellklasse::CreateStatistics() {
  const file_line* l = stat_lines;
  MakeStatistic(stat_gwstand, l[stat_line::gwstand],
                "groundwater level [m below surface] (GWSTAND)", 5);
  MakeStatistic(stat_gwn, l[stat_line::gwn], "groundwater recharge per zone [mm] (GWN)", 5);
  MakeStatistic(stat_sb1, l[stat_line::sb1], "rel. soil moisture 0..root depth per zone ", 5);
  MakeStatistic(stat_sb2, l[stat_line::sb2], "abs. soil moisture 0..profile depth per zone ", 5);
  // A store like SB_2, so written with its code; no line of its own, so that control files
  // keep their lines.
  const file_line& sb2 = l[stat_line::sb2];
  MakeStatistic(stat_transit, {TaggedFileName(sb2.file, "_transit"), sb2.code},
                "water in transit to the outlet [mm per zone] (travel-time zones and linear "
                "storages) ",
                6, {"the transit statistics of " + name, "the statistics file " + sb2.file});
  MakeStatistic(stat_root, l[stat_line::root], "root depth [mm per zone] ", 5);
  MakeStatistic(stat_infex, l[stat_line::infex], "Infiltration excess [mm per zone]  ", 5);
  MakeStatistic(stat_qd, l[stat_line::qd], "direct discharge [mm per Zone] (QD)", 6);
  MakeStatistic(stat_qi, l[stat_line::qi], "Interflow [mm per zone]", 6);
  MakeStatistic(stat_qb, l[stat_line::qb], "base flow [mm per Zone]", 6);
  MakeStatistic(stat_qg, l[stat_line::qg], "total runoff [mm per zone] (sum of QB, QI und QD)", 6);
  MakeStatistic(stat_macro, l[stat_line::macro], "macropore_infiltration_per_zone_[mm] ", 6);
  MakeStatistic(stat_infilt, l[stat_line::infilt], "total_infiltration_per_zone_[mm] ", 6);
  // The conditional statistics here and below are made under the switch of their process. Without
  // it their stat pointer is not set by this method, so code writing to them must test the same
  // condition.
  if (solution_method == 3)
    MakeStatistic(stat_substeps, l[stat_line::substeps], "Number_of_Substeps_per_Time_Step[-] ", 6);
  if (drainage_switch == 1)
    MakeStatistic(stat_qdrain, l[stat_line::qdrain], "drainage discharge [mm per zone] (QDRAIN)",
                  5);
  if (pond_switch == 1)
    MakeStatistic(stat_pond, l[stat_line::pond], "ponding water storage content [mm per zone]  ",
                  5);
}

// -- soil columns --

void unsatzonmodellklasse::FixLayerCount() {
  // Entry 0 of the soil table is its header, with the number of rows in code. All columns get the
  // layer count of the deepest row: rows of 20 and 33 layers give 33. NewStack sizes its arrays
  // with this number, so it must be fixed before any stack is made.
  soil_layers = 0;
  for (int s = 1; s <= soil_entries[0].code; ++s)
    soil_layers = std::max(soil_layers, soil_entries[s].layer_count);
  soil_entries[0].layer_count = soil_layers;
}

// An active cell outside the zone grid of the run escaped the soil-type check of the
// code grids; its column would index past the soil table.
void unsatzonmodellklasse::CheckSoilTypes() {
  const float types = static_cast<float>(soil_entries[0].code);
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      if (zone_grid[r][c] == nodata_value) continue;
      const float s = soil_types[r][c];
      // Written as a negated range so that a NaN is refused too. The fraction is cut off later
      // when the value becomes an index: in a table of 3 rows, 3.7 passes and means row 3, while 4
      // stops the run.
      if (!(s >= 1 && s < types + 1))
        Fatal("soil type " + std::to_string(s) + " of the cell in row " + std::to_string(r) +
                  ", column " + std::to_string(c) + " of zonegrid_soilmodel is no row of the " +
                  "soil table (rows 1.." + std::to_string(soil_entries[0].code) + ")",
              soil_err::soil_type);
    }
}

// Gives a newly allocated grid with active_value in cells that have a subbasin and nodata
// elsewhere; with all set, the nodata cells get the value too. It reads zone_grid, so
// RankSubbasins must have run.
float** unsatzonmodellklasse::NewGrid(float active_value, bool all) {
  float** g = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      g[r][c] = all || zone_grid[r][c] != nodata_value ? active_value : nodata_value;
  return g;
}

// The values are not set here; the caller has to fill the layers. Columns are used with layers
// 1..soil_layers, and ComputeColdState also stores surface values at index 0.
float*** unsatzonmodellklasse::NewStack() {
  return three_d_matrix(1, nrows, 1, ncols, soil_layers);
}

// Passes on the pointers g holds at this moment, so the grid, and the stack if there is one, must
// be allocated before the call. A grid without a stack is registered with 0 layers.
void unsatzonmodellklasse::Register(soil_grid& g, const std::string& file_name,
                                    const std::string& identifier, int writecode) {
  const int index = FreeGridIndex();
  if (index >= registry_size)
    Fatal("no more free grids in memeory, (max. " + std::to_string(registry_size) + ")!",
          err::registry_full);
  RegisterGrid(index, file_name, g.grid, g.stack, g.stack ? soil_layers : 0, identifier, writecode);
  // An index above 0 marks a grid registered here; CreateOutputGrids stores a negative one for a
  // grid that it merely borrows.
  g.index = index;
}

// Start state by readgrids: 1 and 3 read the state of an earlier run, 2 reads the groundwater
// distance (and the ponding storage) and computes the rest, and other values compute all of it
// from ini_gw_level. FixLayerCount and CheckSoilTypes belong before it, as the columns are sized
// by the one and indexed by the types tested in the other.
void unsatzonmodellklasse::CreateState() {
  const file_line* l = grid_lines;
  const bool warm = readgrids == 1 || readgrids == 3;
  const bool pond = pond_switch == 1;
  if (warm) {
    ReadWarmState();
    Register(theta, l[grid_line::theta].file, grid_id::theta, l[grid_line::theta].code);
    Register(geodetic_heads, l[grid_line::hgeo].file, "geodetic_heads", l[grid_line::hgeo].code);
    Register(hydraulic_heads, l[grid_line::hh].file, "hydraulic_heads", l[grid_line::hh].code);
    Register(groundwater_distance, l[grid_line::gwstand].file, grid_id::groundwater_distance,
             l[grid_line::gwstand].code);
    Register(groundwater_level, l[grid_line::gwlevel].file, grid_id::groundwater_level,
             l[grid_line::gwlevel].code);
    Register(Theta_in_GWLEVEL, l[grid_line::gwtheta].file, "Theta_in_GWLEVEL",
             l[grid_line::gwtheta].code);
    Register(baseflow, l[grid_line::deltagw].file, grid_id::baseflow, l[grid_line::deltagw].code);
    if (pond)
      Register(ponding_storage, l[grid_line::pond].file, grid_id::ponding_storage,
               l[grid_line::pond].code);
  } else {
    if (readgrids == 2) {
      ReadGrid(l[grid_line::gwstand].file, groundwater_distance.grid, 1, true, true);
      if (pond) ReadGrid(l[grid_line::pond].file, ponding_storage.grid, 1, true, true);
    } else {
      // Allocated before ComputeColdState, which writes the distance of each cell into this grid.
      groundwater_distance.grid = NewGrid(0);
      if (pond) ponding_storage.grid = NewGrid(0);
    }
    ComputeColdState();
    // The grids are registered in another order than in the warm branch, so their slots may differ
    // between the two starts; look them up by identifier or by the index in soil_grid, not by a
    // fixed number.
    Register(groundwater_distance, l[grid_line::gwstand].file, grid_id::groundwater_distance,
             l[grid_line::gwstand].code);
    if (pond)
      Register(ponding_storage, l[grid_line::pond].file, grid_id::ponding_storage,
               l[grid_line::pond].code);
    Register(geodetic_heads, l[grid_line::hgeo].file, "geodetic_heads", l[grid_line::hgeo].code);
    Register(theta, l[grid_line::theta].file, grid_id::theta, l[grid_line::theta].code);
    Register(hydraulic_heads, l[grid_line::hh].file, "hydraulic_heads", l[grid_line::hh].code);
    Register(baseflow, l[grid_line::deltagw].file, grid_id::baseflow, l[grid_line::deltagw].code);
    Register(groundwater_level, l[grid_line::gwlevel].file, grid_id::groundwater_level,
             l[grid_line::gwlevel].code);
    Register(Theta_in_GWLEVEL, l[grid_line::gwtheta].file, "Theta_in_GWLEVEL",
             l[grid_line::gwtheta].code);
  }

  q_down.grid = NewGrid(0);
  q_down.stack = NewStack();
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      // NewStack leaves the layers unset, so the flows are given a defined start: 0 in cells with
      // a subbasin, nodata outside.
      const float v = zone_grid[r][c] == nodata_value ? nodata_value : 0.f;
      for (int k = 1; k <= soil_layers; ++k) q_down.stack[r][c][k] = v;
    }
  Register(q_down, l[grid_line::qdown].file, "q_down", l[grid_line::qdown].code);
}

// Reads the state instead of computing it. It registers nothing itself; CreateState does so
// afterwards, when the pointers are set.
void unsatzonmodellklasse::ReadWarmState() {
  const file_line* l = grid_lines;
  const auto read_stack = [&](soil_grid& g, const std::string& file) {
    float*** stack = nullptr;
    const int highest = ReadStack(file, stack);
    // The stack must fit the soil table exactly, since later loops run to soil_layers in each
    // column: a file of 30 levels with a table of 33 layers stops the run.
    if (highest != soil_layers) {
      // Freed with the level count of the file, with which it was read, not with soil_layers.
      free_three_d_matrix(stack, 1, nrows, 1, ncols, highest);
      Fatal("wrong number of levels in stack " + file + " (there are " + std::to_string(highest) +
                " level, it must be " + std::to_string(soil_layers),
            soil_err::stack_layers);
    }
    g.stack = stack;
    // A stack needs a plain grid beside it for the registry entry; its values do not come from the
    // file.
    g.grid = NewGrid(0);
  };
  read_stack(theta, l[grid_line::theta].file);
  read_stack(geodetic_heads, l[grid_line::hgeo].file);
  read_stack(hydraulic_heads, l[grid_line::hh].file);
  ReadGrid(l[grid_line::gwstand].file, groundwater_distance.grid, 1, true, true);
  ReadGrid(l[grid_line::gwlevel].file, groundwater_level.grid, 1, true, true);
  ReadGrid(l[grid_line::gwtheta].file, Theta_in_GWLEVEL.grid, 1, true, true);
  // Held in mm per sub-step as read; the runoff set-up knows whether to turn it into m/s.
  ReadGrid(l[grid_line::deltagw].file, baseflow.grid, 1, true, true);
  if (pond_switch == 1) ReadGrid(l[grid_line::pond].file, ponding_storage.grid, 1, true, true);
}

// Water content in equilibrium with a groundwater table, heads and the table's layer.
void unsatzonmodellklasse::ComputeColdState() {
  const int L = soil_layers;
  const bool table_given = readgrids == 2;
  // The negated comparison also catches a NaN. ini_gw_level is a divisor in
  // ColdStartUnsaturatedLayers; with a table read from file it is not used and may have any value.
  if (!table_given && !(ini_gw_level > 0))
    Fatal("error in control file,  ini_gw_level  " + name + " must be above 0, not " +
              std::to_string(ini_gw_level),
          err::control_file);
  // The same number for all cells: with L = 33 and ini_gw_level = 4, floor(32 / 4) + 1 = 9 layers
  // are unsaturated and the table is put at the centre of layer 10. The 0 is a filler, as a given
  // table is located cell by cell below.
  const int cold_layers = table_given ? 0 : soil_setup::ColdStartUnsaturatedLayers(L, ini_gw_level);

  theta.stack = NewStack();
  theta.grid = NewGrid(0);
  geodetic_heads.stack = NewStack();
  geodetic_heads.grid = NewGrid(0);
  hydraulic_heads.stack = NewStack();
  hydraulic_heads.grid = NewGrid(0);
  baseflow.grid = NewGrid(0);
  groundwater_level.grid = NewGrid(0);
  Theta_in_GWLEVEL.grid = NewGrid(0);

  // An input when the table was read and an output otherwise. Values are heights relative to the
  // surface, so a table 1.2 m down is -1.2.
  float** gwd = groundwater_distance.grid;
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      float* th = theta.stack[r][c];
      float* p = geodetic_heads.stack[r][c];
      float* h = hydraulic_heads.stack[r][c];
      if (zone_grid[r][c] == nodata_value) {
        // NewStack did not set these layers, so nodata has to be written here explicitly.
        for (int l = 1; l <= L; ++l) th[l] = p[l] = h[l] = nodata_value;
        gwd[r][c] = groundwater_level.grid[r][c] = Theta_in_GWLEVEL.grid[r][c] = nodata_value;
        continue;
      }
      // The value is used as an index without a test; CheckSoilTypes has to have confined it to
      // the rows of the table.
      const soil_table_entry& s = soil_entries[static_cast<int>(soil_types[r][c])];
      p[0] = elevation[r][c];
      // p[l] is the height of the lower boundary of layer l. With the surface at 500 m and layers
      // of 0.5 m, p is 500, 499.5, 499 and so on, and the centre of layer 1 lies at 499.75.
      for (int l = 1; l <= L; ++l) p[l] = static_cast<float>(p[l - 1] - s.thickness[l]);
      const auto centre = [&](int k) { return p[k] + s.thickness[k] / 2; };

      // Number of layers above the table. For a distance of -1.2 and layers of 0.5 m the depth 1.2
      // passes the boundaries at 0.5 and 1.0 but not 1.5, so i = 2 and the table is referred to
      // the centre of layer 3, at 498.75 m in the column above.
      const int i =
          table_given ? soil_setup::UnsaturatedLayersAbove(p, L, -gwd[r][c]) : cold_layers;
      // A table below the last layer is referred to the column bottom.
      const double reference = i >= L ? static_cast<double>(p[L]) : centre(i + 1);
      // There is no layer 0; the value is needed when the scan below finds layer 1 saturated and
      // reads th[k - 1].
      th[0] = static_cast<float>(s.theta_sat[1]);
      // The suction of an unsaturated layer is the height of its centre above the reference, 1.0 m
      // and 0.5 m for layers 1 and 2 of the example. From layer i + 1 down the column starts
      // saturated.
      for (int l = 1; l <= L; ++l)
        th[l] = static_cast<float>(l <= i ? s.ThetaFromSuction(l, centre(l) - reference)
                                          : s.theta_sat[l]);
      h[0] = p[0];
      // Head = height of the layer centre minus suction. Above the table this leads back to the
      // reference height, in the example 499.75 - 1.0 = 499.25 - 0.5 = 498.75, so the unsaturated
      // layers start without a head difference, apart from rounding.
      for (int l = 1; l <= L; ++l)
        h[l] = static_cast<float>((static_cast<double>(p[l - 1]) + p[l]) / 2 -
                                  s.SuctionFromTheta(l, th[l]));
      baseflow.grid[r][c] = 0;

      // The table lies in the lowest layer of the saturated run found scanning up from L - 1.
      float level = 0;
      float theta_above = th[1];
      // The column bottom is the starting value, kept if the scan finds nothing. A distance read
      // from file is left untouched here and below.
      if (!table_given) gwd[r][c] = p[L] - p[0];
      enum { none, found, stopped } state = none;
      // Each saturated layer met on the way up overwrites the result, so the run's uppermost layer
      // remains. With L = 6 and layers 3 to 5 saturated, level is 3, the distance is that of the
      // upper boundary p[2], and theta_above is th[2].
      for (int k = L - 1; k >= 1; --k) {
        if (th[k] > saturated_share * s.theta_sat[k] && state != stopped) {
          level = static_cast<float>(k);
          if (!table_given) gwd[r][c] = p[k - 1] - p[0];
          theta_above = th[k - 1];
          state = found;
        } else if (state == found) {
          // The first unsaturated layer above the run ends the search, so a separate wet layer
          // higher up cannot move the table.
          state = stopped;
        } else if (state == none && static_cast<float>(s.theta_sat[k]) != th[L]) {
          // As long as nothing is found, the scan passes an unsaturated layer just when its
          // saturated content equals the water content of layer L; otherwise it ends with level 0.
          // The cast matters: th is float, and the uncast double could differ from it by rounding
          // alone.
          state = stopped;
        }
      }
      // No saturated layer above L: the table is in layer L (0 would put every head at the
      // surface).
      groundwater_level.grid[r][c] = level > 0 ? level : static_cast<float>(L);
      Theta_in_GWLEVEL.grid[r][c] = theta_above;
    }
  }
}

// -- grids registered --

void unsatzonmodellklasse::CreateOutputGrids() {
  const file_line* l = grid_lines;
  // Grids with a line in the control file take their file name and write code from it; those made
  // by plain below have no line and use their identifier as file name, with write code 0.
  const auto own = [&](soil_grid& g, float value, const file_line& line, const char* id) {
    g.grid = NewGrid(value);
    Register(g, line.file, id, line.code);
  };
  const auto plain = [&](soil_grid& g, float value, const char* id, bool all = false) {
    g.grid = NewGrid(value, all);
    Register(g, id, id, 0);
  };
  // A grid of that name given by another part of the run is used, not doubled.
  const auto given = [&](soil_grid& g, const char* id) {
    // As in LookUpGrids, 0 means that no grid of this name is registered, and the caller then
    // makes its own.
    const int index = FindGrid(id);
    if (index == 0) return false;
    g.grid = memory_grids[index].grid;
    // The minus sign tells a borrowed grid from one allocated and registered by this model.
    g.index = -index;
    return true;
  };

  own(SB_1_grid, 0, l[grid_line::sb1], grid_id::sb_1_grid);
  plain(MeanThetaInRootZone, 0, "MeanThetaInRootZone");
  if (irrigation_entries) {
    if (!given(irrigation_amounts, grid_id::irrigation_amounts)) {
      // A running irrigation goes on in the next step with the amount of the step before;
      // only the demand methods run on, so only a table with one of them needs the file.
      const bool warm = (readgrids == 1 || readgrids == 3) && HasRunningIrrigationRules();
      irrigation_amounts.grid = warm ? ReadIrrigationAmounts() : NewGrid(0);
      Register(irrigation_amounts, l[grid_line::irrig].file, grid_id::irrigation_amounts,
               l[grid_line::irrig].code);
    }
    plain(Max_Pumping, 0, grid_id::max_pumping);
    plain(SBLOW_grid, 0, grid_id::sblow_grid);
    plain(SBHIGH_grid, 0, grid_id::sbhigh_grid);
    if (!given(ETR2ETP, grid_id::etr2etp)) {
      ETR2ETP.grid = NewGrid(1);
      Register(ETR2ETP, "", grid_id::etr2etp, 0);
    }
  }
  plain(GWTableExtern, 0, grid_id::gw_table_extern, true);
  plain(Balance, 0, "Balance", true);

  tangens_beta.grid = NewGrid(0);
  // Despite the name, the stored value is the slope angle in radians; no tangent is taken here. A
  // slope of 45 degrees gives 0.785, not 1.
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (zone_grid[r][c] != nodata_value)
        tangens_beta.grid[r][c] = static_cast<float>(slope_angle[r][c] * pi_value / 180);
  Register(tangens_beta, "tangens_beta", "tangens_beta", 0);

  own(SB_2_grid, 0, l[grid_line::sb2], "SB_2_grid");
  own(macropore_infiltration, 0, l[grid_line::macro], "macropore_infiltration");
  // Made under the same condition as its statistic, so the grid pointer is not set here for the
  // other solution methods.
  if (solution_method == 3)
    own(number_of_substeps, 0, l[grid_line::substeps], "number_of_substeps");
  own(ROOTgrid, 0, l[grid_line::root], "ROOTgrid");
  own(groundwater_recharge, 0, l[grid_line::gwn], "groundwater_recharge");
  own(Capillar_Uprise, 0, l[grid_line::uprise], "Capillar_Uprise");
  own(Percolation, 0, l[grid_line::percol], "Percolation");
  own(directflow, 0, l[grid_line::qd], grid_id::directflow);
  own(interflow, 0, l[grid_line::qi], grid_id::interflow);
  plain(old_baseflow, 0, "_oldDELTAGW_");
  // What the soil share (1 - glacier fraction) of a cell gave the aquifer, for its books.
  plain(baseflow_over_cell, 0, "_baseflow_over_cell_");
  own(infiltration_excess, 0, l[grid_line::infex], "infiltration_excess");
  plain(total_infiltration, 0, "total_infiltration");
  own(infiltration_saturation, 0, l[grid_line::satt], "infiltration_saturation");
  // The level grid starts at 0, meaning no drain, and is filled by ComputeDrainageLevels, which
  // therefore has to run after this method.
  if (drainage_switch == 1) {
    own(drainage_flow, 0, l[grid_line::qdrain], "drainage_flow");
    plain(drainage_level, 0, "drainage_level");
  }
}

// Looks at the rules of the table, not at whether a cell uses them. The table must exist: entry 0
// is read at once, and the caller tests the pointer before.
bool unsatzonmodellklasse::HasRunningIrrigationRules() const {
  for (int rule = 1; rule <= irrigation_entries[0].code; ++rule) {
    const int method = irrigation_entries[rule].method;
    if (method == irrigation_method::suction_demand || method == irrigation_method::et_demand)
      return true;
  }
  return false;
}

// Returns a new grid that the caller takes over and registers. The file is opened once just to see
// whether it can be read, and closed again before ReadGrid reads it.
float** unsatzonmodellklasse::ReadIrrigationAmounts() {
  const std::string& file = grid_lines[grid_line::irrig].file;
  // A state file that is missing stays missing: one message saying where it comes from, no
  // retries as for a grid another program may still be writing.
  const std::string path = ResolvedPath(input_dir, file);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // Saved at once, since a later library call, even one made while the message is put together,
  // may change errno.
  const int open_error = errno;
  if (f != nullptr)
    std::fclose(f);
  else
    Fatal("error opening " + path + " (" + std::strerror(open_error) + "): the IRRIG grid of " +
              name +
              " carries the irrigation water of every cell in the last step of the run this one "
              "continues, with which a running irrigation of a rule of method 3 or 4 goes on. "
              "That run writes it at its end when the write code of its IRRIG grid is 3 "
              "(or a code such as 43 that adds sums to it)",
          err::grid_open);
  float** amounts = nullptr;
  // No hole filling: a cell would take over another cell's irrigation.
  ReadGrid(file, amounts, 0, true, true);
#pragma omp parallel for schedule(static)
  // The earlier run may have covered other cells, so the grid is fitted to the present subbasins:
  // nodata outside them, a number in each cell inside.
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      float& a = amounts[r][c];
      if (zone_grid[r][c] == nodata_value)
        a = nodata_value;
      else if (a == nodata_value)
        a = 0;  // no cell of the earlier run: nothing running there
    }
  return amounts;
}

// Turns the storage read in metres into mm, 0.005 into 5. It multiplies the registered grid in
// place, so a second call would scale it by 1000 once more.
void unsatzonmodellklasse::ConvertInputGrids() {
  if (pond_switch != 1) return;
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
      if (zone_grid[r][c] > 0) max_ponding_storage[r][c] *= static_cast<float>(mm_per_m);
}

// The drain lies in the first layer whose lower boundary reaches the drain depth, at
// most in the last layer; 0 without drains.
void unsatzonmodellklasse::ComputeDrainageLevels() {
  // Needs the layer boundaries set by CreateState, from either kind of start, and the level grid
  // made by CreateOutputGrids.
  if (drainage_switch != 1) return;
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (zone_grid[r][c] == nodata_value) continue;
      // With layers of 0.5 m a drain at 1.0 m is searched at 0.99 m: 0.5 is too shallow, 1.0
      // reaches it, so the level is 2. Without the tolerance a boundary rounded to slightly less
      // than 1.0 would push the drain into layer 3.
      const double depth = drainage_depth[r][c] - drain_tolerance_m;
      const float* p = geodetic_heads.stack[r][c];
      int k = 0;
      // A depth of 1 cm or less leaves k at 0, which stands for a cell without drains.
      if (depth > 0) {
        k = 1;
        while (k < soil_layers && static_cast<double>(p[0]) - p[k] < depth) ++k;
      }
      drainage_level.grid[r][c] = static_cast<float>(k);
    }
}

// Root-zone water and the irrigation thresholds, for the irrigation model.
void unsatzonmodellklasse::ComputeRootZone() {
  // The grids filled here exist just with an irrigation table, and theta must hold the present
  // state before the call.
  if (!irrigation_entries) return;
  const int rules = irrigation_entries[0].code;
  // Keeps the index inside a soil table whose deepest row has a single layer.
  const int threshold_layer = std::min(sb_layer, soil_layers);
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (zone_grid[r][c] == nodata_value) continue;
      const soil_table_entry& s = soil_entries[static_cast<int>(soil_types[r][c])];
      const float* th = theta.stack[r][c];
      const double R = root_depth[1][r][c];
      // Mean water content from the surface down to the root depth of vegetation layer 1. Without
      // roots the content of the top layer is taken, which avoids 0/0.
      const double mean =
          R > 0 ? DepthIntegral(s, th, depth_integral_water, 0, R, nodata_value) / R : th[1];
      SB_1_grid.grid[r][c] = static_cast<float>(mean);
      // Despite its name this grid receives a suction, the one belonging to the mean water content
      // on the curve of layer 1.
      MeanThetaInRootZone.grid[r][c] = static_cast<float>(s.SuctionFromTheta(1, mean));

      const float code = irrigation_codes[r][c];
      const int rule = static_cast<int>(code);
      // Cells without a rule in 1..rules get nodata thresholds; without this test the code would
      // index past the irrigation table.
      if (code == nodata_value || rule < 1 || rule > rules) {
        SBLOW_grid.grid[r][c] = SBHIGH_grid.grid[r][c] = nodata_value;
        continue;
      }
      const irrigation_table_entry& e = irrigation_entries[rule];
      // The thresholds start as the suctions of the rule. For the method tested below both are
      // replaced by one value of the land use, so the low and the high threshold become equal.
      double dry = e.psi_dry, wet = e.psi_wet;
      if (e.method == irrigation_method_et) {
        // The land-use grid holds nodata where the layer has no vegetation.
        const float value = landuse[1][r][c];
        const int use = static_cast<int>(value);
        // The pointer is tested first, as a run may have no land-use table. A cell without a
        // usable land use gets suction 0 for both thresholds.
        const bool known =
            landuse_entries && value != nodata_value && use >= 1 && use <= landuse_entries[0].code;
        dry = wet = known ? landuse_entries[use].GetHReduDry() : 0;
      }
      SBLOW_grid.grid[r][c] = static_cast<float>(s.ThetaFromSuction(threshold_layer, dry));
      SBHIGH_grid.grid[r][c] = static_cast<float>(s.ThetaFromSuction(threshold_layer, wet));
    }
}

// -- log lines and glaciers --

void unsatzonmodellklasse::WriteStartLines() {
  WriteWaterLines(false);
}

void unsatzonmodellklasse::WriteEndLines() {
  WriteWaterLines(true);
}

// Shared by the start and end lines, which differ just in wording. The text is gathered first and
// appended in one go.
void unsatzonmodellklasse::WriteWaterLines(bool at_end) {
  // Depth of water in the column in metres: two layers of 0.5 m with contents 0.3 and 0.2 hold
  // 0.15 + 0.10 = 0.25 m, logged as 250 mm for the control point.
  const auto column_water = [&](int r, int c) {
    const soil_table_entry& s = soil_entries[static_cast<int>(soil_types[r][c])];
    double w = 0;
    for (int l = 1; l <= soil_layers; ++l) w += theta.stack[r][c][l] * s.thickness[l];
    return w;
  };
  std::string text;
  // The test of control_row comes first because the other two use it as an index. With several
  // regions, just the one holding the control point writes this line.
  if (control_row > 0 && InRegion(control_row, control_col) &&
      zone_grid[control_row][control_col] != nodata_value) {
    char line[200];
    const double mm = mm_per_m * column_water(control_row, control_col);
    if (at_end)
      std::snprintf(line, sizeof line,
                    "(mpi_rank %d) soil water content (control point r=%d c=%d) at model-end: "
                    "%lf mm\n",
                    mpi_region, control_row, control_col, mm);
    else
      std::snprintf(line, sizeof line,
                    "soil water content (for control point r=%d c=%d) at model-start: %lf mm\n",
                    control_row, control_col, mm);
    text += line;
  }
  // One region writes the mean, so that it appears once in the log. It runs over the cells of all
  // regions, so theta must be up to date for them too.
  if (mpi_region == 0) {
    double water = 0, weight = 0;
    for (int r = 1; r <= nrows; ++r)
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
        if (!(zone_grid[r][c] > 0)) continue;
        water += column_water(r, c);
        weight += rel_cell_area ? rel_cell_area[r][c] : 1.0;
      }
    // No cell with a code above 0: a mean of 0, not 0/0.
    char line[160];
    std::snprintf(line, sizeof line,
                  "mean soil water content for all cells at model-%s: %lf m^3/m^2\n",
                  at_end ? "end" : "start", weight > 0 ? water / weight : 0.0);
    text += line;
  }
  // A region with nothing to report does not open the log at all.
  if (!text.empty()) AppendToLog(*diag, "a+", text);
}

void unsatzonmodellklasse::FlagGlacierSubbasins() {
  // An empty vector afterwards means that the run has no glacier grid.
  glacier_subbasins.clear();
  if (!glacier_grid) return;
  // Indexed by rank like zones, so RankSubbasins must have run; slot 0 takes cells whose code has
  // no rank.
  glacier_subbasins.assign(nzones + 1, glacier_subbasin{});
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      int code = 0;
      // A single glacier cell is enough to flag its whole subbasin. Of stands last because it is
      // to set code just for cells that hold values in both grids.
      if (zone_grid[r][c] > nodata_value && glacier_grid[r][c] > nodata_value &&
          subbasin_code::Of(zone_grid[r][c], code))
        glacier_subbasins[zone_index[code]].glacierized = true;
    }
}
