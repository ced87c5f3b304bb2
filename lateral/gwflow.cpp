// Groundwater model: the section, the set-up of its grids and heads, the control-point
// file, the lake options, the setters and the release.
#include "lateral/gwflow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "framework/first_failure.h"
#include "framework/grid_ids.h"
#include "framework/output_files.h"
#include "framework/row_search.h"
#include "framework/textio.h"

namespace {

// -- constants --

constexpr long point_buffer_bytes = 262143;  // control-point rows held before they are written
constexpr long point_row_bytes = 36;         // estimate per row, and per layer of a row
constexpr long point_layer_bytes = 24;
constexpr double full_pond_depth_m = 0.01;  // the pond adds to the start head above this table
constexpr double mm_per_m = 1000;
constexpr char lake_section[] = "[lake_model]";
constexpr char banner[] = "\n=======================================\n";

// No separator is added, so the underscore must come with the base: "gw_head_" gives "gw_head_2",
// while the bases "gw_balance" and "aquifer_upper_limit" give "gw_balance2" and
// "aquifer_upper_limit2".
std::string Layered(const std::string& base, int n) {
  return base + std::to_string(n);
}

}  // namespace

// -- section --

gwflowclass::gwflowclass(int& error, diagstream* diag, const std::string& section_name,
                         const std::string& control_file_path, const submodel_settings& run,
                         irrigation_table_entry* irrigation, int substeps)
    : teilmodellklasse(diag, section_name, control_file_path, run, substeps) {
  error = 0;
  // With the model switched off nothing below is read or allocated; the setters, ReadLakeModel,
  // FreeMemory and the destructor's control-point write test flow_control for the same reason.
  if (flow_control == 0) return;
  error = GuardedConstruct(
      [&] {
        irrigation_entries = irrigation;
        *diag << "file gwflow.cpp, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
        // The order of these calls is fixed: LookUpGrids needs layer_count, layers and pond_used
        // from the section, CheckLayerValues reads the grids found there, CreateLayers computes
        // with them, and CreateDeficit goes by soil_given and the heads file name of layer 1.
        ReadSection();
        LookUpGrids();
        CheckLayerValues();
        // Both lists are filled by CreateLayers and CreateDeficit together, so the warnings come
        // after all layers: one entry per stale file, but a single entry that names all the
        // missing ones.
        std::vector<std::string> without_state, stale_state;
        CreateLayers(without_state, stale_state);
        CreateDeficit(without_state, stale_state);
        for (const std::string& why : stale_state)
          *diag << "WARNING: in modul " << name << ": " << why
                << "; the grid was not written with that file (edited by hand, or copied from "
                << "another run): its 4-byte floats are taken, and the file is left unread"
                << "[end-entry]";
        if (!without_state.empty()) {
          std::string files;
          for (const std::string& f : without_state) files += (files.empty() ? "" : ", ") + f;
          *diag << "WARNING: in modul " << name << ": no full-precision state beside the grids "
                << "read (files of an older version?): " << files
                << " not found; these start from their grids' 4-byte floats"
                << "[end-entry]";
        }
        ClaimStateFiles();
        CreateControlPointFile();
        SetInitialized(0);
        // Virtual, but called during construction, so it is this class's version that runs even
        // when the object is of a derived class. It tests use_pond_flag and therefore has to come
        // after ReadSection.
        ReadLakeModel(lake_section);
      },
      gw_err::unexpected);
}

gwflowclass::~gwflowclass() {
  // A run ended by a FATAL inside a step is released here alone: the control-point rows and
  // the tracer statistics rows of the completed steps still reach their files.
  if (flow_control != 0 && control_row > 0 && initialized != 0) {
    // A destructor is noexcept by default: an exception that left it would end the program in
    // std::terminate, before the tracers and layers below are released.
    try {
      WriteControlPoints(control_point_path, control_count, control_rows.data());
    } catch (...) {
      // its FATAL entry is written; the run ends with the first code
    }
  }
  // A try block of its own, so that a failed write of the control-point rows does not keep the
  // tracers from being released.
  try {
    ReleaseTracers();
  } catch (...) {
    // its FATAL entry is written; the run ends with the first code
  }
  // This also runs after FreeMemory. By then layers is empty and the indices are 0, so no registry
  // entry is given back twice.
  ReleaseLayers();
}

// The section is read by position: the order of the calls is the order of the lines in the control
// file, so a new entry moves all those after it.
void gwflowclass::ReadSection() {
  method = ReadInt("method in ");
  maxiter = ReadInt("maxiter in ");
  maxerror_allowed = ReadDouble("maxerror_allowed in ");
  alpha = ReadDouble("alpha in ");
  // Written as a negated range so that a NaN, for which both comparisons are false, is refused
  // too. Both ends are allowed: 0 and 1 pass.
  if (!(alpha >= 0 && alpha <= 1))
    Fatal("error in control file, alpha in " + name + " must lie between 0 and 1, not " +
              std::to_string(alpha),
          err::control_file);
  sor_parameter = ReadDouble("sor-parameter in ");
  // There is no lower bound, because a value of 0 or less is a choice and not an error: 1.6 is
  // kept as the fixed factor, 0 or -1 turns on the adaptive one just below, and 2 is refused.
  if (!(sor_parameter < 2))
    Fatal("error in control file, sor-parameter in " + name + " must be below 2, not " +
              std::to_string(sor_parameter),
          err::control_file);
  adaptive_relaxation = sor_parameter <= 0 ? 1 : 0;
  readgrids = ReadInt("grid read parameter in ");
  layer_count = ReadInt("number of layers in ");
  if (layer_count < 1)
    Fatal("error in control file, number of layers in " + name + " must be 1 or more, not " +
              std::to_string(layer_count),
          err::control_file);
  // Eight entries per layer follow; a mistyped count must not take the memory.
  CheckCount(layer_count, "number of layers in " + name, 16);

  if (std::fscanf(control_file, "%d%d", &control_row, &control_column) != 2)
    ControlFileError("control_row/column for control point fluxes in ", name);
  // fscanf stops right behind the second number; the rest of that line has to go before the file
  // name on the next line can be read.
  textio::SkipLine(control_file);
  control_point_path = ResolvedPath(output_dir, ReadWord("name of the control point file  "));
  CheckControlPoint();
  ReadPondFlag();

  // One entry more than there are layers, so that the index is the layer number. Entry 0 keeps
  // null pointers and zero indices, which matters to ReleaseLayers, as it walks over that entry
  // too.
  layers.assign(static_cast<std::size_t>(layer_count) + 1, aquifer_layer{});
  for (int n = 1; n <= layer_count; ++n) {
    // A count above the layers the section describes reads the next section as a layer.
    const std::string hint =
        "layer " + std::to_string(n) + " of the " + std::to_string(layer_count) +
        " that \"number of layers\" gives: each layer takes eight lines, a grid name and a "
        "write code for its heads, x-transmissivities, y-transmissivities and balances; give "
        "the number of layers the section describes, or the lines of layer " +
        std::to_string(n);
    aquifer_layer& l = layers[n];
    l.heads_file = ReadWord("name of grid with hydraulic heads in ", hint);
    l.heads_code = ReadInt("Writegrid (hydraulic heads) in ", hint);
    l.flow_x_file = ReadWord("name of grid with x-transmissivities in ", hint);
    l.flow_x_code = ReadInt("Writegrid x-transmissivities in ", hint);
    l.flow_y_file = ReadWord("name of grid with y-transmissivities in ", hint);
    l.flow_y_code = ReadInt("Writegrid y-transmissivities in ", hint);
    l.balance_file = ReadWord("name of grid with balances in ", hint);
    l.balance_code = ReadInt("Writegrid balances in ", hint);
  }

  const int failed = std::fclose(control_file);
  // fclose ends the stream even when it reports an error, so the pointer is cleared before Fatal
  // can leave the method; nothing can then use or close the file again.
  control_file = nullptr;
  if (failed != 0) Fatal("error closing " + control_file_path, err::control_file_close);
}

// Row 0 is a row whose only admissible column is 0: "0 0" switches the file off.
void gwflowclass::CheckControlPoint() {
  // The row is tested before it serves as an index into row_extents below.
  if (control_row > nrows || control_row < 0)
    Fatal("in modul " + name + "\nrow index (" + std::to_string(control_row) +
              ") for output-cell must be between 1 and " + std::to_string(nrows) + " \n",
          gw_err::control_row);
  // The limits are the active columns of that row, not the grid's: with active columns 3 to 17,
  // column 2 is refused although the grid has it. For row 0 both limits are 0, so "0 3" is refused
  // as well.
  const int first = control_row == 0 ? 0 : row_extents[control_row].first;
  const int last = control_row == 0 ? 0 : row_extents[control_row].last;
  if (control_column < first || control_column > last)
    Fatal("in modul " + name + ":\ncolumn index (" + std::to_string(control_column) +
              ") for output-cell must be between " + std::to_string(first) + " and " +
              std::to_string(last) + " \nall other cells in this row are nodata!\n",
          gw_err::control_column);
}

// The optional line after the control point: its first character is the flag.
void gwflowclass::ReadPondFlag() {
  // One character is read ahead to see whether the optional line is there at all, since the first
  // layer's lines follow directly when it is not.
  const int ch = std::fgetc(control_file);
  const std::string head = "INFO: in modul " + name;
  if (ch == '1') {
    textio::SkipLine(control_file);
    use_pond_flag = 1;
    // use_pond_flag keeps what the section asks for, pond_used whether the grid exists as well.
    // The start heads go by pond_used, while ReadLakeModel tests the flag and then looks for the
    // grid itself. An index of 0 from FindGrid means not found.
    pond_used = FindGrid(grid_id::ponding_storage) > 0 ? 1 : 0;
    *diag << head << ": Use-Pond-Flag is " << 1
          << (pond_used ? "\n POND-Grid was found --> PONDs will be used in GW-Model"
                        : "\n POND-Grid was not found --> no PONDs will be used in GW-Model")
          << "[end-entry]";
  } else if (ch == '0') {
    textio::SkipLine(control_file);
    *diag << head << ": Use-Pond-Flag is " << 0 << "; --> no PONDs will be used in GW-Model"
          << "[end-entry]";
  } else {
    // The character belongs to the first layer's heads file name, so it goes back for the next
    // ReadWord; at the end of the file there is none to give back. Both pond fields keep their 0.
    if (ch != EOF) std::ungetc(ch, control_file);
    *diag << head << ": no POND-Grid will be used because Use-Pond-Flag is not present"
          << "[end-entry]";
  }
}

// -- set-up --

void gwflowclass::LookUpGrids() {
  // For grids the model cannot do without. The optional ones are asked for with FindGrid first,
  // and their pointers stay null when they are absent.
  const auto grid = [this](const std::string& id) { return memory_grids[RequireGrid(id)].grid; };
  elevation = grid(grid_id::elevation_model);
  groundwater_distance = grid("groundwater_distance");
  baseflow = grid("baseflow");
  // Without this grid soil_given stays null, and CreateDeficit then makes no deficit at all.
  if (const int given = FindGrid("_baseflow_over_cell_"); given > 0)
    soil_given = memory_grids[given].grid;
  if (pond_used) pond = grid(grid_id::ponding_storage);
  if (rel_cell_area != nullptr) {
    cell_size_x = grid("CellSizeX");
    cell_size_y = grid("CellSizeY");
  }
  // The thaw depth is taken only when all three grids exist; with one of them missing thaw_depth
  // stays null.
  if (FindGrid("PermafrostThawDepth") > 0 && FindGrid("SnowFreeDaysGrid") > 0 &&
      FindGrid("ThawCoeffPermaFrost") > 0)
    thaw_depth = grid("PermafrostThawDepth");
  for (int n = 1; n <= layer_count; ++n) {
    aquifer_layer& l = layers[n];
    l.thickness = grid(Layered("aquifer_thickness_", n));
    l.k_x = grid(Layered("gw_k_x_", n));
    l.k_y = grid(Layered("gw_k_y_", n));
    l.storage_coeff = grid(Layered("gw_storage_coeff_", n));
    l.fix_head = grid(Layered("gw_boundary_fix_h_", n));
    l.fix_flux = grid(Layered("gw_boundary_fix_q_", n));
    // The last layer has no layer below to exchange water with, so its pointer stays null and
    // CheckLayerValues passes over it.
    if (n < layer_count) l.kolmation = grid(Layered("gw_kolmation_", n));
  }
  // The results are dropped: these two calls only make sure that the grids exist.
  RequireGrid("groundwater_recharge");
  RequireGrid("soil_types");
  const int soil_zones = FindGrid("zonegrid_soilmodel");
  zone_codes = soil_zones > 0 ? memory_grids[soil_zones].grid : reference_grid;

  if (cell_size_x == nullptr) {  // uniform cells: own grids, so no cell loop branches on it
    // Tells ReleaseLayers that the two grids are this object's to free. Cell sizes taken from the
    // registry belong to others, and there only the pointers are cleared.
    owns_cell_sizes = true;
    cell_size_x = matrix(1, nrows, 1, ncols);
    cell_size_y = matrix(1, nrows, 1, ncols);
    for (int r = 0; r <= nrows; ++r)
      for (int c = 0; c <= ncols; ++c) cell_size_x[r][c] = cell_size_y[r][c] = cellsize;
  }
}

// Aquifer properties must be known and not negative wherever the model computes.
void gwflowclass::CheckLayerValues() {
  // The first active cell in row order where bad(r, c) holds.
  const auto first_cell = [&](auto&& bad) {
    return FirstFailingCell(nrows, ncols, [&](int r) {
      // The result is a column, and columns count from 1, which leaves 0 free to mean that the row
      // has no failing cell.
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
        if (IsActive(r, c) && bad(r, c)) return c;
      return 0;
    });
  };
  for (int n = 1; n <= layer_count; ++n) {
    const aquifer_layer& l = layers[n];
    const std::pair<float**, std::string> grids[] = {{l.thickness, "aquifer_thickness_"},
                                                     {l.k_x, "gw_k_x_"},
                                                     {l.k_y, "gw_k_y_"},
                                                     {l.storage_coeff, "gw_storage_coeff_"},
                                                     {l.kolmation, "gw_kolmation_"}};
    for (const auto& [g, base] : grids) {
      // This is the case for gw_kolmation_ of the last layer, which LookUpGrids does not ask for.
      if (g == nullptr) continue;
      const float nodata = nodata_value;
      const failing_cell at =
          first_cell([&](int r, int c) { return !(g[r][c] != nodata && g[r][c] >= 0); });
      if (!at) continue;
      const int r = at.row, c = at.col;
      const float v = g[r][c];
      Fatal("in modul " + name + ": grid " + Layered(base, n) + " holds " +
                (v == nodata_value ? "nodata" : std::to_string(v)) + " at row " +
                std::to_string(r) + ", column " + std::to_string(c) +
                "; in the model area it must hold a value of 0 or more\n",
            gw_err::cell_value);
    }
    // A storage coefficient of 0 where the aquifer holds water divides by zero.
    const failing_cell at = first_cell(
        [&](int r, int c) { return l.thickness[r][c] > 0 && !(l.storage_coeff[r][c] > 0); });
    // Negative values, nodata and NaN have been refused by the loop above, so a cell found here
    // has a coefficient of 0 under a thickness above 0. Where the thickness is 0 a coefficient of
    // 0 is allowed.
    if (!at) continue;
    const int r = at.row, c = at.col;
    Fatal("in modul " + name + ": grid " + Layered("gw_storage_coeff_", n) + " holds " +
              std::to_string(l.storage_coeff[r][c]) + " at row " + std::to_string(r) + ", column " +
              std::to_string(c) + ", where " + Layered("aquifer_thickness_", n) + " is " +
              std::to_string(l.thickness[r][c]) +
              "; where the aquifer has a thickness it must be above 0\n",
          gw_err::cell_value);
  }
}

// Makes a grid that holds the value in active cells and nodata in the others. Loops that fill it
// later may therefore skip inactive cells, as those in CreateLayers do. The caller registers it
// and keeps the index for Release.
float** gwflowclass::NewGrid(float value) {
  float** g = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) g[r][c] = IsActive(r, c) ? value : nodata_value;
  return g;
}

// One row and one column larger than the registry grids. FreeHalo must be given the same bounds,
// so the two change together.
double** gwflowclass::NewHalo() {
  return dmatrix(1, nrows + 1, 1, ncols + 1);
}

// Takes the pointer by reference and clears it, so that no freed address stays behind in the
// member.
void gwflowclass::FreeHalo(double**& m) {
  free_dmatrix(m, 1, nrows + 1, 1, ncols + 1);
  m = nullptr;
}

int gwflowclass::Register(float** grid, const std::string& file_name, const std::string& identifier,
                          int writecode) {
  const int index = FreeGridIndex();
  // An index at or beyond registry_size means that the registry is full, so it is tested before
  // the entry is filled. The index returned must be kept: Release needs it, and takes 0 as not
  // registered.
  if (index >= registry_size)
    Fatal(
        "no free grid (gridmaxanzahl must be larger than " + std::to_string(registry_size) + ")!\n",
        err::registry_full);
  RegisterGrid(index, file_name, grid, nullptr, 0, identifier, writecode);
  return index;
}

// The cell loops run over rows in parallel: each thread first touches the rows it fills.
void gwflowclass::CreateLayers(std::vector<std::string>& without_state,
                               std::vector<std::string>& stale_state) {
  // Heads of every layer, registered first.
  for (int n = 1; n <= layer_count; ++n) {
    aquifer_layer& l = layers[n];
    // Each layer holds its heads twice: head in double for the solver, heads in 4-byte floats for
    // the registry and the output.
    l.head = NewHalo();
    if (readgrids == 1) {
      // The order counts: the floats fill head first, then ReadState puts the full-precision
      // values over them. Where it has none, because the file is missing or does not match the
      // grid, the floats remain as the start.
      ReadGrid(l.heads_file, l.heads, 1, true, true);
#pragma omp parallel for schedule(static)
      for (int r = 1; r <= nrows; ++r)
        for (int c = 1; c <= ncols; ++c) l.head[r][c] = l.heads[r][c];
      // The heads as the run before held them, not rounded: it goes on as if never stopped.
      ReadState(l.heads_file, Layered("gw_head_", n), l.heads, l.head, without_state, stale_state);
    } else {
      l.heads = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
      for (int r = 1; r <= nrows; ++r)
        for (int c = 1; c <= ncols; ++c) {
          if (!IsActive(r, c)) {
            l.heads[r][c] = nodata_value;
            l.head[r][c] = nodata_value;
            continue;
          }
          // The distance is negative below the surface: at an elevation of 120 m and a distance of
          // -3.5 m the head is 116.5 m. All layers start from this same water table.
          const float table = elevation[r][c] + groundwater_distance[r][c];
          double h = table;
          // Water on the surface adds to the head only when the table stands within 1 cm of the
          // surface: at 120 m, with a distance of 0 and a pond of 25 mm, the head becomes 120 + 25
          // / 1000 = 120.025 m.
          if (pond_used && std::fabs(groundwater_distance[r][c]) < full_pond_depth_m)
            h += pond[r][c] / mm_per_m;
          l.heads[r][c] = static_cast<float>(h);
          l.head[r][c] = h;
        }
    }
    // Registered once the grid is filled, under the file name and write code from the section.
    l.heads_index = Register(l.heads, l.heads_file, Layered("gw_head_", n), l.heads_code);
  }

  for (int n = 1; n <= layer_count; ++n) {
    aquifer_layer& l = layers[n];
    const auto copy = [&](float** to) {
#pragma omp parallel for schedule(static)
      for (int r = 1; r <= nrows; ++r)
        for (int c = 1; c <= ncols; ++c) to[r][c] = l.heads[r][c];
    };
    l.start_heads = matrix(1, nrows, 1, ncols);
    copy(l.start_heads);
    std::string id = Layered("gw_head_old_", n);
    // The section has no lines for this grid, so the identifier also serves as the file name and
    // the write code is 0.
    l.start_heads_index = Register(l.start_heads, id, id, 0);
    l.start_heads_old = matrix(1, nrows, 1, ncols);
    copy(l.start_heads_old);
    id = Layered("gw_head_old_old_", n);
    l.start_heads_old_index = Register(l.start_heads_old, id, id, 0);
    l.head_old = NewHalo();
    l.head_old_old = NewHalo();
    l.head_sweep = NewHalo();
#pragma omp parallel for schedule(static)
    // Copied from the double heads and not from the floats, or a warm start would lose the
    // precision it has just read. With all four equal, no earlier change of the heads is on record
    // at the start.
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c)
        l.head_old[r][c] = l.head_old_old[r][c] = l.head_sweep[r][c] = l.head[r][c];

    // Replaced before their first use by the sub-step.
    l.transmissivity_x = NewGrid(0);
    l.transmissivity_y = NewGrid(0);
#pragma omp parallel for schedule(static)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        if (!IsActive(r, c)) continue;
        // The distance is negative here as well: a thickness of 10 m with the table 2 m down gives
        // 8 m, and with a k of 0.0001 m/s a transmissivity of 0.0008 m2/s.
        const float wet = l.thickness[r][c] + groundwater_distance[r][c];
        l.transmissivity_x[r][c] = wet * l.k_x[r][c];
        l.transmissivity_y[r][c] = wet * l.k_y[r][c];
      }
    id = Layered("gw_transmissivity_x_", n);
    l.transmissivity_x_index = Register(l.transmissivity_x, id, id, 0);
    id = Layered("gw_transmissivity_y_", n);
    l.transmissivity_y_index = Register(l.transmissivity_y, id, id, 0);

    l.flow_x = NewGrid(0);
    l.flow_x_index = Register(l.flow_x, l.flow_x_file, Layered("gw_flow_x_", n), l.flow_x_code);
    l.flow_y = NewGrid(0);
    l.flow_y_index = Register(l.flow_y, l.flow_y_file, Layered("gw_flow_y_", n), l.flow_y_code);
    l.balance = NewGrid(0);
    l.balance_index = Register(l.balance, l.balance_file, Layered("gw_balance", n), l.balance_code);
    l.leakage = NewGrid(0);
    id = Layered("gw_leakage_", n);
    l.leakage_index = Register(l.leakage, id, id, 0);

    l.upper_limit = NewGrid(0);
#pragma omp parallel for schedule(static)
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        if (!IsActive(r, c)) continue;
        // The top of a layer is the bottom of the one above, so the layers must be built from the
        // top down. With a surface at 120 m and thicknesses of 10 and 25 m, the tops of layers 1
        // to 3 are 120, 110 and 85 m.
        l.upper_limit[r][c] = n == 1
                                  ? elevation[r][c]
                                  : layers[n - 1].upper_limit[r][c] - layers[n - 1].thickness[r][c];
      }
    id = Layered("aquifer_upper_limit", n);
    l.upper_limit_index = Register(l.upper_limit, id, id, 0);
  }

  // One set serves all layers, as one layer is solved at a time; prepared_layer tells whose
  // coefficients it holds.
  cond_x = NewHalo();
  cond_y = NewHalo();
  rhs = NewHalo();
  diag_coeff = NewHalo();
  // One flat block with a border cell on every side: 100 rows by 80 columns take 102 * 82 = 8364
  // entries. The cast comes before the multiplication, so the product is not formed in int.
  AssignPopulated(cell_kind, static_cast<std::size_t>(nrows + 2) * (ncols + 2));
  row_sum.assign(static_cast<std::size_t>(nrows) + 1, 0);
  row_count.assign(static_cast<std::size_t>(nrows) + 1, 0);
  row_max.assign(static_cast<std::size_t>(nrows) + 1, 0);
}

// The deficit of layer 1 sits beside its heads file and is read with it on a warm start;
// a warm start without that file has none, and says so.
void gwflowclass::CreateDeficit(std::vector<std::string>& without_state,
                                std::vector<std::string>& stale_state) {
  // Without a soil model that reports what it gave, deficit, asked and deficit_grid stay null and
  // deficit_index stays 0.
  if (soil_given == nullptr) return;
  const std::filesystem::path heads(layers[1].heads_file);
  // The suffix goes before the last extension and the directory is kept: "warm/head1.grd" gives
  // "warm/head1_deficit.grd".
  deficit_file =
      (heads.parent_path() / (heads.stem().string() + "_deficit" + heads.extension().string()))
          .string();
  deficit = NewHalo();
  asked = NewHalo();
  const std::string deficit_path = ResolvedPath(input_dir, deficit_file);
  // A cold start does not read the file even if it exists. On a warm start its absence is allowed,
  // so it is looked for before ReadGrid is called.
  const bool read = readgrids == 1 && std::filesystem::exists(deficit_path);
  if (read) {
    ReadGrid(deficit_file, deficit_grid, 1, true, true);
  } else {
    if (readgrids == 1)
      *diag << "WARNING: in modul " << name << ": the deficit of layer 1 below the soil columns "
            << deficit_path << " does not exist; it starts at 0 in every cell"
            << "[end-entry]";
    deficit_grid = NewGrid(0);
  }
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      asked[r][c] = 0;
      // Unlike the heads, the deficit in double is 0 and not nodata outside the model area, and an
      // active cell that holds nodata in the file starts at 0 as well.
      deficit[r][c] = IsActive(r, c) && deficit_grid[r][c] != nodata_value ? deficit_grid[r][c] : 0;
    }
  // This has to follow the loop above, which would otherwise overwrite the full-precision values
  // with the rounded ones of the grid.
  if (read)
    ReadState(deficit_file, "gw_deficit_1", deficit_grid, deficit, without_state, stale_state);
  // It takes the write code of layer 1's heads so that the two are written together: a warm start
  // needs both from the same moment.
  deficit_index = Register(deficit_grid, deficit_file, "gw_deficit_1", layers[1].heads_code);
  memory_grids[deficit_index].made_from = "the heads of layer 1 " + layers[1].heads_file;
}

void gwflowclass::CreateControlPointFile() {
  // Row 0 means no control point, so neither the buffers nor the file are made.
  if (control_row <= 0) return;
  // Six values per layer counted from 1, with place 0 left over: two layers take 13 floats per
  // row.
  const int width = 6 * layer_count + 1;  // values 1..6L
  // The number of rows that fit the buffer, rounded down: one layer gives 262143 / (24 + 36) =
  // 4369 rows, two give 262143 / 84 = 3120. With so many layers that the division yields 0, one
  // row is still held.
  control_capacity =
      std::max(1L, point_buffer_bytes / (point_layer_bytes * layer_count + point_row_bytes));
  control_count = 0;
  control_values.assign(static_cast<std::size_t>(control_capacity) * width, 0.f);
  control_rows.assign(static_cast<std::size_t>(control_capacity), dated_row{});
  // The rows point into the one block of control_values, so that vector must not be resized while
  // they are in use: its memory could move and leave the pointers behind.
  for (long i = 0; i < control_capacity; ++i)
    control_rows[i].values = control_values.data() + i * width;

  // The claim comes before the open, because the mode "wt" empties a file that already exists.
  ClaimOutputFile(diag, control_point_path, "the control-point file of " + name);
  std::string reason;
  // Only the heading is written during set-up, and WriteControlPoints appends the rows later. A
  // path that cannot be written thus ends the run before its first step.
  FILE* out = textio::OpenOutput(control_point_path, "wt", reason);
  if (out == nullptr)
    Fatal(textio::WithReason("error opening file for gw-fluxes (single point) \n-> check disk "
                             "space or user rights\n" +
                                 control_point_path,
                             reason),
          gw_err::point_file);
  std::fprintf(out, "YY\tMM\tDD\tHH\tcontrol_point_fluxes[%d][%d]", control_row, control_column);
  for (int L = 1; L <= layer_count; ++L)
    std::fprintf(out,
                 "[lr: %d, 1]\t[lr: %d, 2]\t[lr: %d, 3]\t[lr: %d, 4]\t[lr: %d, up]\t[lr: %d, "
                 "down]\t",
                 L, L, L, L, L, L);
  std::fputs("\n", out);
  // The results of the prints above are not looked at; a write that failed is noticed here, at the
  // close.
  if (!textio::CloseWritten(out))
    Fatal("error writing " + control_point_path + " (disk full or no permission?)",
          err::grid_write);
}

// -- lake options --

void gwflowclass::ReadLakeModel(const std::string& section) {
  if (flow_control == 0) return;
  // A basin without lakes is a normal case: it is reported, the section is not read and
  // lake_flow_control stays 0.
  if (FindGrid(grid_id::lake_codes) == 0) {
    *diag << "INFO: no LAKE-grid was found in " << name << "\n"
          << "Lake modelling is switched off for " << name << ".\n"
          << "[end-entry]";
    return;
  }
  ReadLakeSection(section, [&] {
    lake_flow_control = ReadInt("flow control parameter for ");
    // This return leaves only the lambda, which is why the same test follows once the section has
    // been read.
    if (lake_flow_control == 0) return;
    // Tests the flag and not pond_used, so that a missing pond grid gets a message of its own
    // further down.
    if (use_pond_flag == 0)
      Fatal(std::string(banner) + "!!!! ERROR !!!! \n\nError in initialization method for " +
                section + ".\npond_use must be set in " + name + "\nfor using the " + section +
                "\n" + banner,
            gw_err::lake_without_pond);
    lake_init_method = ReadInt("initialization method for ");
  });
  if (lake_flow_control == 0) return;
  if (FindGrid(grid_id::ponding_storage) == 0)
    Fatal(std::string(banner) +
              "!!!! ERROR !!!! \n\n\nLAKE-grid was found, but no POND-Grid. For using lakes,"
              "\nboth grids as well as the MAXPOND-grid must be present.\n" +
              banner,
          err::control_file_open);
  if (lake_init_method != 1 && lake_init_method != 2)
    Fatal(std::string(banner) + "!!!! ERROR !!!! \n\n Error in initialization method for " +
              section +
              ".\nAllowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n"
              "In either case, theta_soil will be set to saturation,\n"
              "if the cell is marked as lake and POND is > 0. Also, the groudwater level\n"
              "will be set to 0.\n" +
              banner,
          gw_err::lake_init_method);
}

// -- setters --

void gwflowclass::SetQg(discharge_arrays* qg) {
  // Only the pointer is kept; the arrays stay with the caller and are not freed here.
  if (flow_control != 0) Qg = qg;
}

void gwflowclass::SetRiverflowTable(riverflow_table* table) {
  if (flow_control != 0) riverflow = table;
}

// -- release --

void gwflowclass::Release(float**& grid, int& index) {
  // The entry leaves the registry before the memory is freed, so the registry does not point to a
  // freed grid. An index of 0 belongs to a grid that never got registered, for example when the
  // set-up failed in between.
  if (index > 0) UnregisterGrid(index);
  index = 0;
  free_matrix(grid, 1, nrows, 1, ncols);
  grid = nullptr;
}

void gwflowclass::ReleaseLayers() {
  // Entry 0 and layers that a failed set-up left half built come by here too. The input grids,
  // such as thickness and k_x, are not released, as they belong to other owners.
  for (aquifer_layer& l : layers) {
    Release(l.heads, l.heads_index);
    Release(l.start_heads, l.start_heads_index);
    Release(l.start_heads_old, l.start_heads_old_index);
    Release(l.transmissivity_x, l.transmissivity_x_index);
    Release(l.transmissivity_y, l.transmissivity_y_index);
    Release(l.flow_x, l.flow_x_index);
    Release(l.flow_y, l.flow_y_index);
    Release(l.balance, l.balance_index);
    Release(l.leakage, l.leakage_index);
    Release(l.upper_limit, l.upper_limit_index);
    FreeHalo(l.head);
    FreeHalo(l.head_old);
    FreeHalo(l.head_old_old);
    FreeHalo(l.head_sweep);
  }
  // Leaves a second call no layer to go through, which the destructor relies on after FreeMemory.
  layers.clear();
  Release(deficit_grid, deficit_index);
  FreeHalo(deficit);
  FreeHalo(asked);
  FreeHalo(cond_x);
  FreeHalo(cond_y);
  FreeHalo(rhs);
  FreeHalo(diag_coeff);
  if (owns_cell_sizes) {
    free_matrix(cell_size_x, 1, nrows, 1, ncols);
    free_matrix(cell_size_y, 1, nrows, 1, ncols);
    owns_cell_sizes = false;
  }
  cell_size_x = cell_size_y = nullptr;
  // Rows not yet written are lost here, so both callers write them to the file first.
  control_rows.clear();
  control_values.clear();
  control_count = control_capacity = 0;
}

void gwflowclass::FreeMemory() {
  // The layers' grids leave the registry even when the control-point file cannot be
  // written: the registry goes before this object does.
  first_failure failure;
  if (flow_control != 0) {
    if (control_row > 0 && initialized != 0)
      failure.Attempt(
          [&] { WriteControlPoints(control_point_path, control_count, control_rows.data()); });
    // This also sets control_count to 0, so the destructor's later call of WriteControlPoints has
    // no rows to write a second time.
    ReleaseLayers();
  }
  modelobject::FreeMemory();
  // A kept failure may leave only now, when the base has released its part as well.
  failure.Rethrow();
}
