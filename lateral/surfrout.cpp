// Surface routing: the section, the set-up of its stacks, grids and statistics, the
// accessors of the runoff arrays and the release.
#include "lateral/surfrout.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "control/landuse.h"
#include "control/multilayer.h"
#include "framework/first_failure.h"
#include "framework/grid_ids.h"
#include "framework/layer_names.h"
#include "framework/textio.h"

namespace {

// -- constants --

constexpr double s_per_min = 60;
// Only fills a grid this sub-model creates itself, and only in model cells; a registered grid with
// the same identifier is used with its own values, and cells outside the model get nodata.
constexpr float default_critical_shear = 0.9f;  // [N/m2] where no grid gives it
// Indexed like stat_names, stat_codes, stat_descriptions and statistics: direct runoff, interflow,
// baseflow, total runoff, surface storage. Reordering one of these means reordering them all.
constexpr int stat_precision[5] = {5, 5, 5, 6, 6};
// Four labels for five statistics: the storage statistics comes from an optional line and is read
// without a label.
constexpr const char* stat_labels[4] = {
    "name of the statistics for direct runoff from surface routing (QDSR) ",
    "name of the statistics for interflow from surface routing (QISR) ",
    "name of the statistics for baseflow from surface routing (QBSR) ",
    "name of the statistics for total runoff from surface routing (QGSR) "};
constexpr const char* stat_descriptions[5] = {
    "Direct_Discharge_Surface_Routing", "Interflow_Surface_Routing", "Baseflow_Surface_Routing",
    "Total_Runoff_Surface_Routing", "Surface_Storage_in_SurfaceRouting_Module"};
constexpr char step_bound_tail[] = ". Must be integer fraction of time step in seconds.";

// Registry identifiers of this sub-model.
constexpr char velocity_id[] = "SurfaceRoutingVelocity";
constexpr char flux_id[] = "SurfaceRoutingFluxes";
constexpr char weight_id[] = "SurfaceRoutingWeights";
constexpr char depth_id[] = "SurfaceRoutingTotalInput";
constexpr char curvature_id[] = "Plancurvature";
constexpr char inflow_id[] = "SurfaceRoutingQIn";
constexpr char outflow_id[] = "SurfaceRoutingQOut";
constexpr char shear_id[] = "CriticalShearStress";
// Looked up as a required grid and never created here, so another sub-model must have registered
// it before SetUp runs.
constexpr char surface_storage_id[] = "SurfStorSiltingUp";

}  // namespace

// -- section --

surfaceroutingclass::surfaceroutingclass(int& error, diagstream* diag,
                                         statfile_entry* statfile_registry, int statfile_capacity,
                                         const std::string& section_name,
                                         const std::string& control_file_path,
                                         const submodel_settings& run, int substeps)
    : teilmodellklasse(diag, section_name, control_file_path, run, substeps),
      statfile_registry(statfile_registry),
      statfile_capacity(statfile_capacity) {
  // With the sub-model off, construction ends here with no grid or statistics created, which is
  // why the accessors below test flow_control again.
  error = 0;
  if (flow_control == 0) return;
  error = GuardedConstruct(
      [&] {
        *this->diag << "file surfrout, compiled at " << __DATE__ << ", " << __TIME__
                    << "[end-entry]";
        SetUp();
      },
      surfrout_err::unexpected);
}

// Release rethrows the first write failure, and an exception leaving a destructor would end the
// program, so it is swallowed here. After FreeMemory this is a second pass, which finds indices of
// 0 and null pointers.
surfaceroutingclass::~surfaceroutingclass() {
  try {
    Release();
  } catch (...) {  // a statistics file that cannot be written at teardown
  }
}

// The values carry no keys: each read takes the next one from the control file, so the order of
// the calls is the file format. The method also closes the control file, so nothing can be read
// from the section afterwards.
void surfaceroutingclass::ReadSection() {
  flowpath_method = ReadInt("method for flowpath-calculation ");
  for (int i = 0; i < 4; ++i)
    ReadValuePair(control_file, stat_names[i], stat_codes[i], stat_labels[i]);
  velocity_stack_file = ReadWord("name of the surface-routing-velocity-stack, ");
  velocity_writecode = ReadInt("Writegrid for surface-routing-velocity-stack, ");
  flux_stack_file = ReadWord("name of the surface-routing-fluxes-stack, ");
  flux_writecode = ReadInt("Writegrid for surface-routing-fluxes-stack, ");
  aNL_tolerance = ReadDouble("maximum iteration error for A_NL [m] in ");
  aNL_max_iterations = ReadInt("maximum iteration steps for A_NL in ");
  velocity_tolerance = ReadDouble("maximum iteration error [m/s] for velocity in ");
  velocity_max_iterations = ReadInt("maximum iteration steps for velocity in ");
  min_substep = ReadDouble("minimum sub time step [s] in ");
  max_substep = ReadDouble("maximum sub time step [s] in ");
  min_crop_flow_depth =
      ReadDouble("minimum flow depth to take into account the roughness of the crops [m] in ");
  concentration_factor = ReadDouble("Concentration factor [1/1] in ");
  readgrids = ReadInt("read control parameter for storage grids for ");

  // Optional: the storage statistics is off unless the next line holds a name and a code.
  std::string line, word;
  int code = 0;
  // Name and code must both parse before either is stored. A missing line, or a name without a
  // number, leaves the entries for the storage statistics as they were.
  if (textio::ReadLine(control_file, line)) {
    std::istringstream in(line);
    if (in >> word >> code) {
      stat_names[stat_storage] = word;
      stat_codes[stat_storage] = code;
    }
  }

  // RoundStepBounds overwrites both bounds, so the written values are kept for the error text.
  const double min_written = min_substep, max_written = max_substep;
  RoundStepBounds();
  // Checked as used: a shortest step of 0 or below has become the whole sub-step by now.
  if (min_substep > max_substep) {
    // Example with a sub-step of 600 s: a shortest step of 400 s becomes 600 s and a longest of
    // 250 s becomes 300 s, which ends here. A shortest of 250 s with a longest of 210 s passes,
    // because both become 300 s.
    std::ostringstream text;
    text << "the shortest inner time step, " << min_written << " s as written and " << min_substep
         << " s as used, is above the longest, " << max_written << " s as written and "
         << max_substep << " s as used, in " << name;
    Fatal(text.str(), err::control_file);
  }
  // The result is kept so that the pointer can be cleared before a failure is raised; after fclose
  // the handle must not be used again, even if closing failed.
  const int failed = std::fclose(control_file);
  control_file = nullptr;
  if (failed != 0)
    Fatal("error closing control file \"" + control_file_path + "\"", err::control_file_close);
}

// Returns the sub-step divided by the number of whole bounds that fit into it, so the result is
// never shorter than a positive bound that fits. For 600 s a bound of 250 s fits twice and gives
// 300 s; a bound of 700 s does not fit and gives 600 s.
double surfrout::StepBound(double substep_s, double bound_s) noexcept {
  // Written as a negation so that a NaN bound also ends here.
  if (!(bound_s > 0)) return substep_s;  // never divided by
  const double n = std::floor(substep_s / bound_s);
  // A bound longer than the sub-step gives n = 0, which must not become the divisor.
  return n >= 1 ? substep_s / n : substep_s;
}

// Both bounds become integer fractions of the sub-step, so inner steps end on it.
void surfaceroutingclass::RoundStepBounds() {
  // Minutes to seconds: a time step of 60 min with 2 substeps gives 1800 s.
  const double substep_s = time_step / substeps * s_per_min;
  const auto round = [&](double& bound, const char* prefix) {
    // Old and new are compared as floats, so a difference below float precision is not reported as
    // a change.
    const float old_value = static_cast<float>(bound);
    const float new_value = static_cast<float>(surfrout::StepBound(substep_s, bound));
    if (new_value != old_value)
      *diag << prefix << old_value << " to " << new_value << step_bound_tail << "[end-entry]";
    // The stored bound is the float value that the message prints, not the double computed by
    // StepBound.
    bound = new_value;
  };
  // Each bound is rounded by itself, which can change their order; ReadSection compares them only
  // after this call.
  round(max_substep, "INFO: longest allowed subtimestep changed from ");
  round(min_substep, "WARNING: shortest allowed subtimestep changed from ");
}

// -- set-up --

void surfaceroutingclass::SetUp() {
  // Grids fetched through this lambda belong to the registry: the members only borrow the
  // pointers, and Release does not free them.
  const auto grid = [&](const std::string& id) { return memory_grids[RequireGrid(id)].grid; };
  elevation = grid(grid_id::elevation_model);
  // Without a multilayer table the land use has a single layer.
  vegetation_layers = multilayer_landuse_entries ? multilayer_landuse_entries[1].layer_count : 1;
  // Layers count from 1; slot 0 stays null.
  landuse_layers.assign(vegetation_layers + 1, nullptr);
  for (int k = 1; k <= vegetation_layers; ++k) {
    landuse_layers[k] = grid(LayerIdentifier(grid_id::landuse, k));
    grid(LayerIdentifier(grid_id::vegetation_coverage, k));  // required, not used
  }
  landuse_count = landuse_entries ? landuse_entries[0].code : 0;
  grid(grid_id::soil_types);  // required, not used
  surface_storage = grid(surface_storage_id);
  // Surface routing routes what the soil model gives off; without it there is nothing.
  const std::string soil_hint =
      "surface routing routes the direct runoff and interflow of the soil model: switch the soil "
      "model on (1 as the first value of [unsatzon_model]) or surface routing off (0 as the "
      "first value of [SurfaceRoutingModel])\n";
  direct_flow = memory_grids[RequireGrid(grid_id::directflow, soil_hint)].grid;
  inter_flow = memory_grids[RequireGrid(grid_id::interflow, soil_hint)].grid;
  river_depth = grid("river_depth");
  river_width = grid("river_width");
  grid("river_links");  // required, not used

  // Must come before the registrations and CreateStatistics, which use the file names and codes
  // read here.
  ReadSection();
  MakeSectorShares();

  // Nothing here reserves the index between this call and RegisterGrid, so each pair is completed
  // before the next index is requested.
  velocity_index = NextFreeEntry();
  velocity_stack = NewStack(9);
  velocity_grid = NewGrid(0, 0);
  RegisterGrid(velocity_index, velocity_stack_file, velocity_grid, velocity_stack,
               surfrout::stack_top, velocity_id, velocity_writecode);
  flux_index = NextFreeEntry();
  flux_stack = NewStack(9);
  flux_grid = NewGrid(0, 0);
  RegisterGrid(flux_index, flux_stack_file, flux_grid, flux_stack, surfrout::stack_top, flux_id,
               flux_writecode);
  // Written at the end of the run, named from the flux stack.
  ClaimTransitFiles();
  weight_index = NextFreeEntry();
  // Outside the model only layers 0 to 7 hold nodata here, against 0 to 9 in the velocity and flux
  // stacks.
  weight_stack = NewStack(7);
  weight_grid = NewGrid(0, 0);
  RegisterGrid(weight_index, "", weight_grid, weight_stack, surfrout::stack_top, weight_id, 0);
  depth_index = NextFreeEntry();
  water_depth = NewGrid(0, nodata_value);
  RegisterGrid(depth_index, "", water_depth, nullptr, 0, depth_id, 0);

  plan_curvature = FoundOrCreated(curvature_id, curvature_index, 0);
  // A positive index means the grid was created just now and holds only zeros; a curvature grid
  // found in the registry is used as it is.
  if (curvature_index > 0) ComputePlanCurvature();
  inflow = FoundOrCreated(inflow_id, inflow_index, 0);
  outflow = FoundOrCreated(outflow_id, outflow_index, 0);
  critical_shear_stress = FoundOrCreated(shear_id, shear_index, default_critical_shear);

  // Set to 1 outside the model area too, unlike the two grids below.
  payable = NewGrid(1, 1);
  residue_cover = NewGrid(0, nodata_value);
  stem_diameter = NewGrid(0, nodata_value);
  // One flat array with room for row and column numbers that start at 1: 3 rows and 4 columns give
  // 4 * 5 = 20 entries. The cast makes the product a size_t, so large grids do not overflow int.
  cell_landuse.assign(static_cast<std::size_t>(nrows + 1) * (ncols + 1), 0);

  CreateStatistics();
  // Optional: if the grid is not registered, flow_times is left unchanged and set-up goes on.
  if (const int i = FindGrid(grid_id::flow_times); i > 0) flow_times = memory_grids[i].grid;
  glacier_grid = FindGlacierShare(glacier_grid_is_ice_firn);
  // The names are dropped only now, since the registrations and ClaimTransitFiles above still need
  // them.
  velocity_stack_file.clear();
  flux_stack_file.clear();
  initialized = 1;
}

// A full registry shows as an index at or beyond registry_size, which ends in Fatal, so callers
// use the result unchecked.
int surfaceroutingclass::NextFreeEntry() {
  const int index = FreeGridIndex();
  if (index >= registry_size)
    Fatal("no free grid anymore, allowed number of grids is " + std::to_string(registry_size) + "!",
          err::registry_full);
  return index;
}

float** surfaceroutingclass::NewGrid(float model_value, float outside_value) {
  float** g = matrix(1, nrows, 1, ncols);
  // In parallel: the pages are first touched by the threads that work on the rows.
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) g[r][c] = InModel(r, c) ? model_value : outside_value;
  return g;
}

// Layers 0..nodata_layers hold nodata outside the model area; everything else starts at 0.
float*** surfaceroutingclass::NewStack(int nodata_layers) {
  float*** s = three_d_matrix(1, nrows, 1, ncols, surfrout::stack_top);
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (!InModel(r, c))
        for (int k = 0; k <= nodata_layers; ++k) s[r][c][k] = nodata_value;
  return s;
}

// The sign of index records ownership. A grid found at entry 12 gives -12 and is borrowed; a
// created one gives its positive entry and is owned. Release frees and unregisters only positive
// ones, so the sign must survive until then.
float** surfaceroutingclass::FoundOrCreated(const char* identifier, int& index, float model_value) {
  if (const int i = FindGrid(identifier); i > 0) {
    index = -i;
    return memory_grids[i].grid;
  }
  float** g = NewGrid(model_value, nodata_value);
  const int i = FreeGridIndex();
  if (i >= registry_size) {
    // No member points to the new grid yet, so Release could not reach it once the error is
    // raised.
    free_matrix(g, 1, nrows, 1, ncols);
    NextFreeEntry();  // the fatal error
  }
  RegisterGrid(i, "", g, nullptr, 0, identifier, 0);
  index = i;
  return g;
}

void surfaceroutingclass::CreateStatistics() {
  for (int i = 0; i < 5; ++i) {
    statistic& s = statistics[i];
    // Entries 0 to nzones, so a zone number is used directly as the index.
    s.zones.assign(nzones + 1, zone_record{});
    for (int z = 0; z <= nzones; ++z) {
      // The whole record is copied for the zone's fixed data, then n and sx are zeroed so that
      // each statistics starts its own sums.
      s.zones[z] = zones[z];
      s.zones[z].n = s.zones[z].sx = 0;
    }
    std::string file = stat_names[i];
    int stat_error = 0;
    // The statistics receives the address of the zone records, so the vector is sized beforehand
    // and must not be resized while the statistics exists.
    s.stat = std::make_unique<zonalstatistic>(
        &stat_error, diag, statfile_registry, statfile_capacity, rel_cell_area, nrows, ncols,
        s.zones.data(), nzones, stat_codes[i], stat_precision[i], file, output_dir,
        output_list_count, output_list);
    // The object is already stored in s.stat, so Release can still reach it after this throw.
    if (stat_error != 0) throw stat_error;
    s.stat->WriteHeader(stat_descriptions[i], name, statfile_registry, statfile_capacity);
  }
}

// -- accessors --

discharge_arrays* surfaceroutingclass::GetQg() {
  if (flow_control == 0) return nullptr;
  // Qg stays owned by this object: the returned pointer ends with Release.
  if (!Qg)
    Fatal(
        "Qg (surface routing) not initialized (may be, tracer module not linked? -> programmers "
        "error!)",
        surfrout_err::runoff_missing);
  return Qg.get();
}

// The soil model's arrays are required while the sub-model is on; without them the first
// step would read through a null pointer.
namespace {
// Gives the array back while the sub-model is on and null while it is off, whatever was passed. A
// null array is fatal only in the first case, so callers need no test of their own.
template <class T>
T* Required(surfaceroutingclass& m, T* array, const char* what) {
  if (m.flow_control != 0 && array == nullptr)
    m.Fatal(std::string(what) +
                " for surface routing not available: the soil model (unsatzon_model) must be on "
                "when SurfaceRoutingModel is on",
            surfrout_err::runoff_missing);
  return m.flow_control != 0 ? array : nullptr;
}
}  // namespace

void surfaceroutingclass::SetQBb(discharge_arrays* qbb) {
  QBb = Required(*this, qbb, "QBb (baseflow)");
}

void surfaceroutingclass::SetRecessionQD(recession_array* k) {
  kelsqd = Required(*this, k, "kelsqd (recession constants of direct runoff)");
}

void surfaceroutingclass::SetRecessionQI(recession_array* k) {
  kelsqi = Required(*this, k, "kelsqi (recession constants of interflow)");
}

// Unlike the setters above, this one accepts null without an error, and with the sub-model off it
// leaves the pointer untouched.
void surfaceroutingclass::SetQIInput(discharge_arrays* input) {
  if (flow_control != 0) qi_inflow = input;
}

void surfaceroutingclass::SetQDInput(discharge_arrays* input) {
  if (flow_control != 0) qd_inflow = input;
}

void surfaceroutingclass::FlushBuffers() {
  if (flow_control == 0) return;
  for (statistic& s : statistics)
    if (s.stat) s.stat->Flush();
  // Entry 0 is skipped, and the size is tested as well because the list can be shorter than
  // ntracers, for instance before it has been filled.
  for (int i = 1; i <= ntracers && i < static_cast<int>(tracers.size()); ++i)
    if (tracers[i].statistics) tracers[i].statistics->Flush();
}

// -- release --

void surfaceroutingclass::Release() {
  // A statistics file that cannot be written keeps neither the others' rows nor any grid
  // from being released: the registry goes before this object does.
  first_failure failure;
  for (statistic& s : statistics) {
    // FreeMemory may fail on writing; Attempt holds the failure back so that the reset below and
    // the remaining statistics still get their turn.
    if (s.stat) failure.Attempt([&] { s.stat->FreeMemory(); });
    s.stat.reset();
    // Cleared after the statistics is gone, since it was given the address of these records.
    s.zones.clear();
  }
  // Index 0 means not registered and a negative one a borrowed grid; both stay untouched in the
  // registry.
  const auto unregister = [&](int& index) {
    if (index > 0 && memory_grids) UnregisterGrid(index);
  };
  const auto release_stack = [&](float***& stack, float**& grid, int& index) {
    // The registry entry goes before the memory, so no entry is left pointing to a freed stack.
    unregister(index);
    index = 0;
    free_three_d_matrix(stack, 1, nrows, 1, ncols, surfrout::stack_top);
    stack = nullptr;
    free_matrix(grid, 1, nrows, 1, ncols);
    grid = nullptr;
  };
  release_stack(velocity_stack, velocity_grid, velocity_index);
  release_stack(flux_stack, flux_grid, flux_index);
  release_stack(weight_stack, weight_grid, weight_index);
  // For the grids from FoundOrCreated: a borrowed one is only forgotten, an owned one is
  // unregistered and freed.
  const auto release_grid = [&](float**& grid, int& index) {
    if (index > 0) {
      unregister(index);
      free_matrix(grid, 1, nrows, 1, ncols);
    }
    grid = nullptr;
    index = 0;
  };
  unregister(depth_index);
  depth_index = 0;
  // Freed whatever the index was, because this grid is always created here, never borrowed.
  free_matrix(water_depth, 1, nrows, 1, ncols);
  water_depth = nullptr;
  release_grid(plan_curvature, curvature_index);
  release_grid(inflow, inflow_index);
  release_grid(outflow, outflow_index);
  release_grid(critical_shear_stress, shear_index);
  // This grid and the next two were never registered, so freeing them is enough.
  free_matrix(residue_cover, 1, nrows, 1, ncols);
  residue_cover = nullptr;
  free_matrix(stem_diameter, 1, nrows, 1, ncols);
  stem_diameter = nullptr;
  free_matrix(payable, 1, nrows, 1, ncols);
  payable = nullptr;
  cell_landuse.clear();
  landuse_layers.clear();
  FreeTracerLists();
  qd_zones.clear();
  qi_zones.clear();
  max_travel_zone.clear();
  qd_inflow_own.reset();
  qi_inflow_own.reset();
  qd_outflow.reset();
  qi_outflow.reset();
  Qg.reset();
  // Cleared after the owned arrays are reset, so that neither pointer can go on naming a released
  // one.
  qd_inflow = qi_inflow = nullptr;
  // Last on purpose: by now everything is released, and the first failure held back can reach the
  // caller.
  failure.Rethrow();
}

// Here a failed write is passed on to the caller, whereas the destructor drops it.
void surfaceroutingclass::FreeMemory() {
  Release();
  modelobject::FreeMemory();
}
