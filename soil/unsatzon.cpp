// Soil model set-up: construction in its fixed order, the section "[unsatzon_model]"
// with its per-subbasin block, the small accessors and the release.
// Zones, columns, initial state, grids and statistics: unsatzon_state.cpp; lakes:
// unsatzon_lake.cpp.
#include "soil/unsatzon.h"

#include <cstdio>
#include <exception>
#include <string>

#include "control/multilayer.h"
#include "framework/first_failure.h"
#include "framework/output_files.h"
#include "framework/textio.h"
#include "soil/subbasin_list.h"
#include "soil/unsatzon_setup.h"

namespace {

// -- constants --

constexpr double ms_per_min = 60000;
constexpr char substeps_section[] = "[soil_surface_groundwater_substeps]";

// Labels of the section's lines, in file order.
constexpr const char* stat_labels[] = {
    "name of the QDRAINstatfiles in ", "name of the GWSTANDstatfiles in ",
    "name of the GWNstatfiles in ",    "name of the SB_1_statfiles in ",
    "name of the SB_2_statfiles in ",  "name of the ROOTstatfiles in ",
    "name of the INFEXstatfiles in ",  "name of the PONDstatfiles in ",
    "name of the QDstatfiles in ",     "name of the QIstatfiles in ",
    "name of the QBstatfiles in ",     "name of the Qgstatfiles in ",
    "name of the GWINstatfiles in ",   "name of the GWEXstatfiles in ",
    "name of the MACROstatfiles in ",  "name of the INFILTstatfiles in "};

// Label pair for one output grid in ReadSection: the name line is read under the first label, the
// write code that follows it under the second.
struct grid_labels {
  const char* file;
  const char* code;
};
// ReadSection uses one index for this table and for grid_lines, so the order here has to match
// both the grid_line numbering and the lines of the control file. The entry for the sub-step grid
// is not in the table, because its lines are read separately and only for method 3.
constexpr grid_labels grid_line_labels[] = {
    {"name of the SB05-Grids in ", "Writegrid SB05-Grid in   "},
    {"name of the SB1_-Grids in ", "Writegrid SB1_-Grid in   "},
    {"name of the WURZ-Grids in ", "Writegrid WURZ-Grid in   "},
    {"name of the Theta_stacks in ", "Writecode Theta in "},
    {"name of the hh-stacks in ", "Writecode hh in "},
    {"name of the hgeo-stacks in ", "Writecode hgeo  in "},
    {"name of the q_unten-stacks in ", "Writecode qunten in "},
    {"name of the GWSTAND-Grids in ", "Writegrid GWSTAND-Grid in   "},
    {"name of the GWtheta-Grids in ", "Writegrid GWtheta-Grid in   "},
    {"name of the GWN-Grids in ", "Writegrid GWN-Grid in   "},
    {"name of the GWLEVEL-Grids in ", "Writegrid GWLEVEL-Grid in   "},
    {"name of the QDRAIN-Grids in ", "Writegrid QDRAIN-Grid in   "},
    {"name of the Saettigungs-Merker-Grids in ", "Writegrid Satt-Merker in "},
    {"name of the Infiltrations-Ueberschuss-Grids in ", "Writegrid INFEX in "},
    {"name of the QD-Grids in ", "Writegrid QD-Grid in   "},
    {"name of the QI-Grids in ", "Writegrid QI-Grid in   "},
    {"name of the DELTAGW-Grids in ", "Writegrid DELTAGW-Grid in   "},
    {"name of the GWIN-Grids in ", "Writegrid GWIN-Grid in   "},
    {"name of the GWEX-Grids in ", "Writegrid GWEX-Grid in   "},
    {"name of the POND-Grids in ", "Writegrid POND-Grid in   "},
    {"name of the GWN-Uprise-Grids in ", "Writegrid GWN-Uprise-Grid in   "},
    {"name of the GWN-PERCOL-Grids in ", "Writegrid GWN-PERCOL-Grid in   "},
    {"name of MACROPORE-Infiltration-Grids for ", "Writegrid MACROPORE-Infiltration-Grid in   "},
    {"name of the IRRIG-Grids in ", "Writegrid IRRIG-Grid in   "}};

constexpr const char* point_labels[] = {
    "Name der Qbottom-Dateiin ",     "Name der Theta-Datei in ",
    "Name der hhyd-Datei in ",       "Name der Otherdata-Datei in ",
    "Name der etr-detail-Datei in ", "Name der interflow-Datei in "};

// Row words of the per-subbasin block, in row order.
constexpr const char* block_words[] = {"kelsqd",   "kelsqi",        "channel network density",
                                       "kelsqlat", "QB-Red.Faktor", "SnowRunoff_fraction"};
// Counted from 0: kelsqd 0, kelsqi 1, channel network density 2, kelsqlat 3, Q0 4, snow runoff
// fraction 5. The row is singled out only because its read error ends with one more line end.
constexpr int q0_row = 4;

// fscanf stops right behind the last number it converts, so whatever else stands on that line, a
// remark for instance, has to be consumed before the next line is read.
void SkipRestOfLine(std::FILE* file) {
  std::string rest;
  textio::ReadLine(file, rest);
}

}  // namespace

// -- construction --

unsatzonmodellklasse::unsatzonmodellklasse(int& error, diagstream* diag,
                                           statfile_entry* statfile_registry, int statfile_capacity,
                                           const std::string& section_name,
                                           const std::string& control_file_path,
                                           const submodel_settings& run,
                                           irrigation_table_entry* irrigation, int substeps) try
    : teilmodellklasse(diag, section_name, control_file_path, run, substeps) {
  // A model switched off by flow_control 0 leaves here with error 0 and without any set-up;
  // GetStorageFileName and the destructor test flow_control for that reason.
  error = 0;
  if (flow_control == 0) return;
  this->statfile_registry = statfile_registry;
  this->statfile_capacity = statfile_capacity;
  irrigation_entries = irrigation;
  // Failures of the set-up are caught inside the body, so the constructor still completes and
  // reports through error. The object then counts as constructed, and its destructor releases
  // whatever the steps had made up to the failure.
  try {
    *this->diag << "file unsatzon, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";

    // Without a multilayer table the cell has a single vegetation layer. The vectors get one
    // element more than there are layers so that they can be indexed from 1.
    vegetation_layers = multilayer_landuse_entries ? multilayer_landuse_entries[1].layer_count : 1;
    landuse.assign(vegetation_layers + 1, nullptr);
    root_depth.assign(vegetation_layers + 1, nullptr);
    coverage.assign(vegetation_layers + 1, nullptr);
    pot_transpiration.assign(vegetation_layers + 1, nullptr);
    real_transpiration.assign(vegetation_layers + 1, nullptr);

    // Every sub-step divides by the count.
    if (this->substeps < 1)
      Fatal("error in control file, the number of sub-steps in " + std::string(substeps_section) +
                " must be at least 1, not " + std::to_string(this->substeps),
            err::control_file);
    // Length of a sub-step in milliseconds: a time step of 60 min in 4 sub-steps gives 60 x 60000
    // / 4 = 900000. The check above has to come first because of the division.
    substep_ms = time_step * ms_per_min / this->substeps;

    // The subbasin checks stand before ReadSection because the per-subbasin block is sized and
    // read by nzones.
    RankSubbasins();
    ComputeZoneWeights();
    CheckEveryBasinCellHasASubbasin();
    if (nzones > soil_setup::max_soil_subbasins)
      Fatal("too much subbasins (" + std::to_string(nzones) + ") in " + name + " (max. " +
                std::to_string(soil_setup::max_soil_subbasins) + "). Ende!",
            soil_err::too_many_subbasins);

    // On return the section file is closed and control_file is null, so nothing below can go on
    // reading from it. The method, switches, file names and write codes are set from here on.
    ReadSection();

    LookUpGrids();
    CreateStatistics();
    FixLayerCount();
    CheckSoilTypes();
    CreateState();
    CreateOutputGrids();
    ConvertInputGrids();
    ComputeDrainageLevels();
    ComputeRootZone();

    ReadLakeModel("[lake_model]");
    CreateControlPointFiles();
    WriteStartLines();
    FlagGlacierSubbasins();
    TakeSetUpShares();
  } catch (int code) {
    // The failure may have come from the middle of ReadSection with the control file still open;
    // when it is already closed, the call does nothing.
    error = code;
    CloseSectionFile();
  } catch (...) {
    error = soil_err::unexpected;
    CloseSectionFile();
  }
} catch (int code) {
  // The language throws the exception again at the end of this handler, so the caller sees both
  // the code in error and the exception. The base and the members are already gone here, which is
  // why only the parameter is touched.
  error = code;  // the section head failed in the base; its code goes on
}

// The buffers are written before Release, which gives up the tracer state they are read from. No
// exception may leave a destructor, as that would end the program, so both parts swallow theirs,
// and a failed write does not keep Release from running.
unsatzonmodellklasse::~unsatzonmodellklasse() {
  // A run ended by a FATAL inside a step is released here alone: the control-point rows of
  // the completed steps still reach their files.
  if (flow_control > 0 && control_point_here) {
    try {
      WriteControlPointBuffers();
      // Tracers are counted from 1; element 0 is skipped. The loop shares the try with the soil
      // model's own buffers, so the first failure ends the writing of the remaining ones.
      for (std::size_t i = 1; i < tracer_state.size(); ++i)
        WriteControlPointBuffer(tracer_state[i].point);
    } catch (...) {
      // its FATAL entry is written; the run ends with the first code
    }
  }
  try {
    Release();
  } catch (...) {
    // its FATAL entry is written; the run ends with the first code
  }
}

// Can be called any number of times, as the error handlers and Release do: the pointer is set to
// null after closing, so a stream is never closed twice.
void unsatzonmodellklasse::CloseSectionFile() {
  if (control_file) std::fclose(control_file);
  control_file = nullptr;
}

// -- section --

void unsatzonmodellklasse::ReadSection() {
  // The section has no keys. Each read takes the next item of the file, so the order of the
  // statements is the file format, and moving or adding one shifts everything behind it.
  solution_method = ReadInt(" methode of ");
  surface_water_interaction = ReadInt(" surface water interaction parameter of ");
  pond_switch = ReadInt(" pond parameter of ");
  drainage_switch = ReadInt(" drainage parameter of ");
  clay_switch = ReadInt(" clay parameter ");
  ksat_clay = ReadDouble(" k_sat. for clay  ");
  ini_gw_level = ReadDouble(" ini_gw_level  ");

  // The sub-steps entry doubles as the loop bound and has to stay the last one. Its own line comes
  // at the end of the section, and only for method 3.
  for (int i = 0; i < stat_line::substeps; ++i)
    ReadValuePair(control_file, stat_lines[i].file, stat_lines[i].code, stat_labels[i]);
  for (int i = 0; i < grid_line::substeps; ++i) {
    grid_lines[i].file = ReadWord(grid_line_labels[i].file);
    grid_lines[i].code = ReadInt(grid_line_labels[i].code);
  }

  constexpr char control_label[] = "control_raw/column for control point in ";
  if (std::fscanf(control_file, "%d%d", &control_row, &control_col) != 2)
    ControlFileError(control_label, name);
  // The two numbers were read with fscanf, which leaves the line end standing; the file names
  // start on the next line.
  SkipRestOfLine(control_file);
  for (int i = 0; i < point_file::count; ++i)
    point_files[i] = ResolvedPath(output_dir, ReadWord(point_labels[i]));

  // A row of 0 or less is no control point: its column is not looked at.
  if (control_row > nrows)
    Fatal("in modul " + name + ":\nrow index (" + std::to_string(control_row) +
              ") for output-cell must be between 1 and " + std::to_string(nrows) + " ",
          soil_err::control_row);
  // The row is known to be at most nrows here, so it can index row_extents. The column has to lie
  // within the first and last column of that row: with an extent of 5 to 12, column 13 is fatal
  // even if the grid is wider.
  if (control_row > 0) {
    const row_extent& e = row_extents[control_row];
    if (control_col < e.first || control_col > e.last)
      Fatal("in modul " + name + ":\ncolumn index (" + std::to_string(control_col) +
                ") for output-cell must be between " + std::to_string(e.first) + " and " +
                std::to_string(e.last) + " \nall other cells in this row are nodata!",
            soil_err::control_column);
  }
  if (solution_method != 2 && solution_method != 3)
    Fatal("in modul " + name + ":\ninvalid method (" + std::to_string(solution_method) +
              ")\npossible values are:\n 2 for Finite Differences with fixed timestep\n 3 for "
              "Finite Differences with dynamically calculated timestep\n",
          soil_err::method);

  ReadSubbasinBlock();

  readgrids = ReadInt("read control parameter for storage grids for ");
  // The region number keeps the files of several MPI regions apart: the name "storage" becomes
  // "storage_2" in region 2.
  storage_file_name =
      ReadWord("name of the storage content file ") + "_" + std::to_string(mpi_region);
  // Written at the end of the run, after the routing model's section of the same file.
  const std::string storage_path = ResolvedPath(output_dir, storage_file_name);
  ClaimOutputFile(diag, storage_path, "the storage content file of " + name, storage_file_share,
                  {"error creating the storage content file " + storage_path, err::grid_write});
  // These lines are read only for the dynamic time step; with method 2 the section counts as
  // finished after the storage file name.
  if (solution_method == 3) {
    dParameterMinStep = ReadDouble("minimum dynamic time step in secounds ");
    ReadValuePair(control_file, stat_lines[stat_line::substeps].file,
                  stat_lines[stat_line::substeps].code, "name of the SUBSTEPSstatfiles in ");
    grid_lines[grid_line::substeps].file = ReadWord("name of SUBSTEPS-Grids for ");
    grid_lines[grid_line::substeps].code = ReadInt("Writegrid SUBSTEPS-Grid in   ");
  }

  const int failed = std::fclose(control_file);
  // fclose gives up the stream even when it reports a failure. The pointer is therefore cleared
  // before the result is tested, or the handler in the constructor would close the stream a second
  // time.
  control_file = nullptr;
  if (failed != 0)
    Fatal("control file \"" + control_file_path + "\" cannot be closed", err::control_file_close);
}

// Codes up to the largest one, then six rows of values; a subbasin not named takes the
// values of the one before it.
void unsatzonmodellklasse::ReadSubbasinBlock() {
  // Every read error of the block ends with the help text on grouping, as those of the code list
  // do.
  const auto fail = [&](const std::string& text, bool extra_line_end = false) {
    Fatal("\n-----------------error------------\n" + text + subbasin_list::grouping_hint +
              (extra_line_end ? "\n" : ""),
          soil_err::subbasin_block);
  };

  // The codes as integers, needed only for the warning at the end.
  std::vector<int> code_of(nzones + 1, 0);
  for (int j = 1; j <= nzones; ++j) subbasin_code::Of(zones[j].zonenwert, code_of[j]);
  // With codes 1, 2, 3 and 5, the list "1 5" gives 1, -1, -1, 5, so subbasins 2 and 3 share the
  // values of 1. A list starting at 3 gives 1, -1, -1: its first values also serve 1 and 2. A list
  // starting at 2 leaves the first entry 0, and subbasin 1 gets no values.
  const std::vector<int> listed = subbasin_list::ReadCodeList(
      *this, subbasin_list::leading_zones::filled_across_gap, soil_err::subbasin_block);

  kelsqd = recession_array(nzones);
  kelsqi = recession_array(nzones);
  flussdichte.assign(nzones + 1, 0.f);
  kelsqlat.assign(nzones + 1, 0.f);
  Q0.assign(nzones + 1, 0.f);
  SR_Anteil.assign(nzones + 1, 0.f);
  // Same order as block_words and as the rows in the file. The pointers reach into the vectors,
  // which must not be resized until the block is read.
  float* rows[] = {kelsqd.data(),   kelsqi.data(), flussdichte.data(),
                   kelsqlat.data(), Q0.data(),     SR_Anteil.data()};
  for (int row = 0; row < 6; ++row) {
    float* values = rows[row];
    for (int j = 1; j <= nzones; ++j) {
      // Covers both -1 and 0. Copying from the left works because j rises, so a whole group takes
      // over its first value; at j = 1 it is the zero of the unused element 0 that is copied.
      if (listed[j] <= 0) {
        values[j] = values[j - 1];
        continue;
      }
      float v = 0;
      // A row needs one value for each listed subbasin. fscanf passes over line ends, so the
      // numbers of a row may also be spread over several lines.
      if (std::fscanf(control_file, "%f", &v) != 1)
        fail("error reading " + std::string(block_words[row]) + "[" + std::to_string(listed[j]) +
                 "] for " + name,
             row == q0_row);
      // Only rows 0, 1 and 3 hold recession constants and are converted; the others are stored as
      // read. Conversion happens before storing, so the copies above take the converted value and
      // are not converted again.
      if (row < 2) v = soil_setup::RecessionMinutes(v);
      if (row == 3) v = soil_setup::InverseRecession(v);
      values[j] = v;
    }
    SkipRestOfLine(control_file);
  }

  // Zones before the first one given keep zeros, recession constants included: code 0,
  // which the code line cannot name, and the codes before its first group.
  for (int j = 1; j <= nzones && listed[j] <= 0; ++j)
    *diag << "WARNING: no parameters given for subbasin " << code_of[j] << " in " << name
          << ": its recession constants, drainage density, baseflow parameters and snowmelt "
             "fraction are 0"
          << (code_of[j] == 0 ? " (the code line cannot list code 0; give its cells a code "
                                "above 0 to give them parameters)"
                              : " (the code line does not reach it; list its code to give it "
                                "parameters)")
          << "[end-entry]";
  subbasin_codes.assign(nzones + 1, 0.f);
  for (int j = 1; j <= nzones; ++j) subbasin_codes[j] = static_cast<float>(zones[j].zonenwert);
}

// -- accessors --

const char* unsatzonmodellklasse::GetStorageFileName() const {
  // The pointer refers to the member string and holds only while the object lives and the name is
  // unchanged. A switched-off model has no storage file and returns null.
  return flow_control == 0 ? nullptr : storage_file_name.c_str();
}

// -- release --

void unsatzonmodellklasse::FreeMemory() {
  Release();
  modelobject::FreeMemory();
}

// Runs from FreeMemory and again from the destructor, so each part leaves behind an empty state
// that a second pass can walk through.
void unsatzonmodellklasse::Release() {
  // A statistics file that cannot be written keeps neither the others' rows nor any grid
  // from being released: the registry goes before this object does.
  first_failure failure;
  CloseSectionFile();
  for (step_sum_grid& s : step_sums) free_matrix(s.sum, 1, nrows, 1, ncols);
  step_sums.clear();
  step_sums_made = false;
  failure.Attempt([&] { ReleaseTracers(); });
  // The statistic is dropped even when its FreeMemory fails; the failure is kept and the loop goes
  // on with the next one.
  for (soil_statistic* s : Statistics()) {
    if (s->stat) failure.Attempt([&] { s->stat->FreeMemory(); });
    s->stat.reset();
  }
  for (soil_grid* g : OwnedGrids()) {
    // The registry entry is removed only while it still points at this grid, so an entry that
    // meanwhile holds another grid stays. This has to precede the freeing, or the registry would
    // keep a pointer to released memory.
    if (g->index > 0 && memory_grids && memory_grids[g->index].grid == g->grid)
      UnregisterGrid(g->index);
    // With a negative index the memory is not freed here; the entry is only reset to its defaults
    // below.
    if (g->index >= 0) {
      free_matrix(g->grid, 1, nrows, 1, ncols);
      free_three_d_matrix(g->stack, 1, nrows, 1, ncols, soil_layers);
    }
    *g = soil_grid{};
  }
  // Only now, with everything released, is the first failure passed on to the caller.
  failure.Rethrow();
}

// Release frees and unregisters exactly the grids named here, so a new grid member has to be added
// to the list. The pointers are to members of this object.
std::vector<unsatzonmodellklasse::soil_grid*> unsatzonmodellklasse::OwnedGrids() {
  return {&theta,
          &hydraulic_heads,
          &geodetic_heads,
          &q_down,
          &groundwater_distance,
          &groundwater_level,
          &Theta_in_GWLEVEL,
          &baseflow,
          &ponding_storage,
          &SB_1_grid,
          &MeanThetaInRootZone,
          &irrigation_amounts,
          &Max_Pumping,
          &SBLOW_grid,
          &SBHIGH_grid,
          &ETR2ETP,
          &GWTableExtern,
          &Balance,
          &tangens_beta,
          &SB_2_grid,
          &macropore_infiltration,
          &number_of_substeps,
          &ROOTgrid,
          &groundwater_recharge,
          &Capillar_Uprise,
          &Percolation,
          &directflow,
          &interflow,
          &old_baseflow,
          &baseflow_over_cell,
          &infiltration_excess,
          &total_infiltration,
          &infiltration_saturation,
          &drainage_flow,
          &drainage_level,
          &river_infiltration,
          &river_exfiltration};
}

std::vector<unsatzonmodellklasse::soil_statistic*> unsatzonmodellklasse::Statistics() {
  // As with the grids, a statistic missing here would be passed over by Release and its FreeMemory
  // not called.
  return {&stat_gwstand, &stat_gwn,      &stat_sb1,    &stat_sb2,  &stat_transit, &stat_root,
          &stat_infex,   &stat_qd,       &stat_qi,     &stat_qb,   &stat_qg,      &stat_macro,
          &stat_infilt,  &stat_substeps, &stat_qdrain, &stat_pond, &stat_gwin,    &stat_gwex};
}
