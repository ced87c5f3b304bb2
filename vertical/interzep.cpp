// Interception model: its section, the inputs it binds, the grids and statistics it owns,
// the tracers and the release.
#include "vertical/interzep.h"

#include <cstdio>
#include <string>

#include "control/landuse.h"
#include "control/multilayer.h"
#include "framework/first_failure.h"
#include "framework/grid_ids.h"
#include "framework/layer_names.h"
#include "framework/tracer_info.h"

// -- constants --
namespace {
constexpr int stat_precision = 5;  // decimals of the statistics rows
constexpr int last_registry_entry = registry_size - 1;
constexpr char no_grid_name[] = "ungueltiger_Name";  // never registered: no third choice
}  // namespace

// -- kernels --

namespace interzep {

// Codes other than 1 and 2 fall to none instead of raising an error.
evaporation_rule RuleOfMethod(int method) noexcept {
  switch (method) {
    case 1:
      return evaporation_rule::transpiration_demand;
    case 2:
      return evaporation_rule::interception_demand;
    default:
      return evaporation_rule::none;
  }
}

// The meaning of concstor depends on the tracer: a concentration if it evaporates with the water,
// otherwise an amount, concentration times mm. The steps build on each other: decay, filling,
// overflow, then the conversion of the flux.
void CarryTracer(const tracer_rule& t, const canopy_fill& fill, float storage_before,
                 float inflow_conc, float& concstor, float& concflux) noexcept {
  // Before the filling: decay, then the inflow joins the storage and the direct throughfall.
  if (t.radioactive) concstor = static_cast<float>(concstor * t.decay_factor);
  if (t.evaporating) {
    concflux = inflow_conc;
    concstor = static_cast<float>(
        teilmodellklasse::WeightedMean(concstor, inflow_conc, storage_before, fill.inflow));
  } else {
    // An inflow of concentration 2 with 3 mm direct and 1 mm into the storage puts 6 into the flux
    // and adds 2 to the stored amount.
    concflux = inflow_conc * fill.direct;
    concstor += inflow_conc * fill.inflow;
  }
  // The overflow leaves with the storage water, a non-evaporating tracer at most at its
  // maximum concentration.
  if (fill.overflow > 0) {
    if (t.evaporating) {
      concflux = static_cast<float>(
          teilmodellklasse::WeightedMean(concstor, concflux, fill.overflow, fill.direct));
    } else {
      // The overflow takes its share of the stored amount. Of 8 in 4 mm, 1 mm carries 2; a
      // max_conc of 1.5 limits that to 1.5, and 6.5 stays behind as the water leaves. An empty
      // storage gives 0 instead of a division by zero.
      const double share = fill.filled > 0 ? fill.overflow / fill.filled * concstor : 0.0;
      const double cap = fill.overflow * t.max_conc;
      const float moved = static_cast<float>(cap < share ? cap : share);
      concstor -= moved;
      concflux += moved;
    }
  }
  // An amount becomes the throughfall's concentration.
  if (!t.evaporating) concflux = fill.throughfall > 0 ? concflux / fill.throughfall : 0;
}

}  // namespace interzep

// -- section --

interzeptionsmodellklasse::interzeptionsmodellklasse(int& error, diagstream* diag,
                                                     statfile_entry* statfile_registry,
                                                     int statfile_registry_count,
                                                     const std::string& section_name,
                                                     const std::string& control_file_path,
                                                     const submodel_settings& run, int substeps) try
    : teilmodellklasse(diag, section_name, control_file_path, run, substeps) {
  // With flow_control 0 the object stays unbuilt and error is 0. The other public steps below test
  // the same switch before they touch tracers or statistics.
  error = flow_control == 0
              ? 0
              : GuardedConstruct([&] { Construct(statfile_registry, statfile_registry_count); },
                                 interception_err::unexpected);
} catch (int code) {
  error = code;  // the section head failed: rethrown, no object exists
}

// Destructors are noexcept by default, so an exception from Release would end the program if it
// were not caught here.
interzeptionsmodellklasse::~interzeptionsmodellklasse() {
  try {
    Release();
  } catch (...) {
    // A statistics file that cannot be written at destruction is lost; FreeMemory reports it.
  }
}

void interzeptionsmodellklasse::Construct(statfile_entry* registry, int registry_count) {
  *diag << "file interzep, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  // The layer count comes from entry 1 of the multilayer table; without a table, or with a count
  // below 1, there is one layer.
  nlayers = multilayer_landuse_entries != nullptr ? multilayer_landuse_entries[1].layer_count : 1;
  if (nlayers < 1) nlayers = 1;
  // One more than the layers: entries 1 to nlayers are the layers and entry 0 stands beside them
  // under the base file name. Null grids and zero indices let Release work after a failure at any
  // later point.
  const std::size_t per_layer = static_cast<std::size_t>(nlayers) + 1;
  for (auto* v : {&landuse, &leaf_area_index, &vegetation_coverage, &pot_transpiration,
                  &potential_interception_evap, &storage, &evaporation, &throughfall})
    v->assign(per_layer, nullptr);
  for (auto* v : {&storage_index, &evaporation_index, &throughfall_index}) v->assign(per_layer, 0);
  for (auto* v : {&evaporation_grid_files, &storage_grid_files, &throughfall_grid_files})
    v->assign(per_layer, "");
  for (auto* v : {&evaporation_stats, &storage_stats, &throughfall_stats}) v->resize(per_layer);

  ReadSection();
  const int failed = std::fclose(control_file);
  // Cleared before the error is raised, since Release closes any file pointer that is not null and
  // would otherwise close this one twice.
  control_file = nullptr;
  if (failed != 0) Fatal("error closing " + control_file_path, err::control_file_close);
  BindInputs();
  RegisterGridsAndStatistics(registry, registry_count);
}

// Reads follow one another in the control file, so their order is the order of the section's
// entries and must not be changed on its own.
void interzeptionsmodellklasse::ReadSection() {
  method = ReadInt(" method for ");
  throughfall_grid_files[0] = ReadWord("Name des Abflussgrids fuer ");
  throughfall_writecode = ReadInt("Writegrid Abfluss fuer ");
  ReadValuePair(control_file, throughfall_stats[0].file_name, throughfall_statcode,
                "Name des Qstatfiles fuer ");
  evaporation_grid_files[0] = ReadWord("Name des EIgrids fuer ");
  evaporation_writecode = ReadInt("Writegrid EI fuer ");
  ReadValuePair(control_file, evaporation_stats[0].file_name, evaporation_statcode,
                "Name des EIstatfiles fuer ");
  storage_grid_files[0] = ReadWord("Name des SIgrids fuer ");
  storage_writecode = ReadInt("Writegrid SI fuer ");
  ReadValuePair(control_file, storage_stats[0].file_name, storage_statcode,
                "Name des SIstatfiles fuer ");
  SIdicke = ReadFloat("SIdicke fuer ");
  readgrids = ReadInt("Einleseparameter fuer Speichergrids fuer ");

  // The section names one file per quantity. The layers derive theirs from entry 0, which
  // therefore has to be read first.
  for (int k = 1; k <= nlayers; ++k) {
    throughfall_grid_files[k] = LayerFileName(throughfall_grid_files[0], k);
    evaporation_grid_files[k] = LayerFileName(evaporation_grid_files[0], k);
    storage_grid_files[k] = LayerFileName(storage_grid_files[0], k);
    throughfall_stats[k].file_name = LayerFileName(throughfall_stats[0].file_name, k);
    evaporation_stats[k].file_name = LayerFileName(evaporation_stats[0].file_name, k);
    storage_stats[k].file_name = LayerFileName(storage_stats[0].file_name, k);
  }
  for (int k = 0; k <= nlayers; ++k) {
    throughfall_stats[k].statcode = throughfall_statcode;
    evaporation_stats[k].statcode = evaporation_statcode;
    storage_stats[k].statcode = storage_statcode;
  }
}

// -- set-up --

void interzeptionsmodellklasse::BindInputs() {
  auto require = [&](const std::string& id) { return memory_grids[RequireGrid(id)].grid; };
  // These three inputs are bound from layer 1 on and their entry 0 stays null; the two potentials
  // below also have an entry 0, the total over the layers.
  for (int k = 1; k <= nlayers; ++k) {
    landuse[k] = require(LayerIdentifier(grid_id::landuse, k));
    leaf_area_index[k] = require(LayerIdentifier(grid_id::leaf_area_index, k));
    vegetation_coverage[k] = require(LayerIdentifier(grid_id::vegetation_coverage, k));
  }
  for (int k = 0; k <= nlayers; ++k) {
    pot_transpiration[k] = require(LayerIdentifier(grid_id::pot_transpiration, k));
    potential_interception_evap[k] =
        require(LayerIdentifier(grid_id::potential_interception_evap, k));
  }
  // The outflow of the snow cover is looked for ahead of the plain precipitation.
  input_water = memory_grids[RequireOneOf3Grids(grid_id::snowcover_outflow, grid_id::precipitation,
                                                no_grid_name)]
                    .grid;

  // The land use's capacity per unit of leaf area, by table index.
  const int entries = landuse_entries != nullptr ? landuse_entries[0].GetCode() : 0;
  capacity_per_lai.assign(static_cast<std::size_t>(entries) + 1, -1);
  for (int i = 1; i <= entries; ++i) capacity_per_lai[i] = landuse_entries[i].GetIntercepCap();
}

// The grid counts from 1 in both directions and is nodata where the reference grid is, 0
// elsewhere. The caller owns it, and ReleaseGrid frees it.
float** interzeptionsmodellklasse::NewOwnGrid() {
  float** g = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      g[r][c] = reference_grid[r][c] == nodata_value ? nodata_value : 0;
  return g;
}

void interzeptionsmodellklasse::RegisterGridsAndStatistics(statfile_entry* registry,
                                                           int registry_count) {
  if (FreeGridIndex() > last_registry_entry)
    Fatal("no free grid left" + std::to_string(registry_size), err::registry_full);
  // Each grid takes the next free entry; one beyond the registry is RegisterGrid's error.
  auto own = [&](float** grid, int& index, const std::string& file, const char* base, int k,
                 int writecode) {
    const int i = FreeGridIndex();
    RegisterGrid(i, file, grid, nullptr, 0, LayerIdentifier(base, k), writecode);
    // Stored after the registration has succeeded. If RegisterGrid throws, the index is still 0,
    // and ReleaseGrid frees the grid without touching the registry.
    index = i;
  };
  auto open = [&](owned_statistic& s, const char* quantity, int k) {
    s.Open(*this, registry, registry_count, stat_precision, LayerIdentifier(quantity, k) + "_",
           name);
  };
  for (int k = 0; k <= nlayers; ++k) {
    // The storage is the state carried between runs and can be read from the file it is written
    // to. Evaporation and throughfall start from 0 in either case.
    if (readgrids == 1)
      ReadGrid(storage_grid_files[k], storage[k], 1, true, true);
    else
      storage[k] = NewOwnGrid();
    own(storage[k], storage_index[k], storage_grid_files[k], grid_id::interception_storage, k,
        storage_writecode);
    evaporation[k] = NewOwnGrid();
    own(evaporation[k], evaporation_index[k], evaporation_grid_files[k],
        grid_id::interception_evaporation, k, evaporation_writecode);
    throughfall[k] = NewOwnGrid();
    own(throughfall[k], throughfall_index[k], throughfall_grid_files[k], grid_id::throughfall, k,
        throughfall_writecode);

    open(evaporation_stats[k], "interception_evaporation_in_mm_layer_", k);
    open(storage_stats[k], "interception_storage_in_mm_layer_", k);
    open(throughfall_stats[k], "throughfall_in_mm_layer_", k);
  }

  glacier = FindGlacierShare(glacier_static);
  TakeSetUpShares();
}

// The shares in force at set-up, after the snow model read back those a continued run's
// first half left: the canopy water is over them, so that an update in the first step
// moves it as the continuous run does.
void interzeptionsmodellklasse::TakeSetUpShares() {
  last_open_share.clear();
  if (glacier == nullptr) return;
  // A flat array with row 0 and column 0 unused, so that it takes the same indices as the grids:
  // with 10 columns, row 2 and column 3 lie at 2 * 11 + 3 = 25. Without a glacier grid it stays
  // empty.
  last_open_share.assign(static_cast<std::size_t>(nrows + 1) * (ncols + 1), 0.f);
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      last_open_share[static_cast<std::size_t>(r) * (ncols + 1) + c] = OpenShare(r, c);
}

// -- tracers --

void interzeptionsmodellklasse::InitTracers(int& error, int count, const tracer_info_entry* table,
                                            statfile_entry* statfile_registry, int registry_count) {
  error = 0;
  if (flow_control == 0) return;
  // The base class goes first, because the loop below reads its ntracers, tracers and decay
  // factors.
  teilmodellklasse::InitTracers(error, count, table, statfile_registry, registry_count);
  if (error != 0) return;
  try {
    tracer_rules.assign(static_cast<std::size_t>(ntracers) + 1, interzep::tracer_rule{});
    for (int i = 1; i <= ntracers; ++i) {
      const std::string stem = "concflux_tracer_" + std::to_string(i) + "_";
      // The inflow concentration comes from the snow model, else from irrigation, else from the
      // input, under names such as concflux_tracer_1_snow_model.
      tracers[i].inflow_conc =
          memory_grids[RequireOneOf3Grids(stem + "snow_model", stem + "irrigation", stem + "input")]
              .grid;
      tracer_rules[i] = {table[i].radioactive == 1, table[i].evaporating == 1,
                         tracers[i].decay_factor, table[i].max_conc};
    }
  } catch (int code) {
    error = code;
  } catch (...) {
    error = interception_err::unexpected;
  }
}

void interzeptionsmodellklasse::FreeTracers() {
  if (flow_control == 0) return;
  teilmodellklasse::FreeTracers();
  tracer_rules.clear();
}

// -- output --

void interzeptionsmodellklasse::FlushBuffers() {
  if (flow_control == 0) return;
  // The three vectors are resized together in Construct, so one size serves for all of them; an
  // unbuilt object has none to flush.
  for (std::size_t k = 0; k < evaporation_stats.size(); ++k) {
    evaporation_stats[k].Flush();
    storage_stats[k].Flush();
    throughfall_stats[k].Flush();
  }
  for (int i = 1; i <= ntracers && i < static_cast<int>(tracers.size()); ++i)
    if (tracers[i].statistics != nullptr) tracers[i].statistics->Flush();
}

// -- release --

void interzeptionsmodellklasse::FreeMemory() {
  // Leaves the grid pointers null and the indices 0, so the Release in the destructor finds no
  // grid to free a second time.
  Release();
  modelobject::FreeMemory();
}

// The entry is withdrawn from the registry before the memory goes, so that no lookup can meet a
// freed grid. An index of 0 means the grid was not registered.
void interzeptionsmodellklasse::ReleaseGrid(float**& grid, int& index) {
  // Only an entry that still holds this grid is ours to clear.
  if (grid != nullptr && index > 0 && memory_grids != nullptr && memory_grids[index].grid == grid)
    UnregisterGrid(index);
  index = 0;
  free_matrix(grid, 1, nrows, 1, ncols);
  grid = nullptr;
}

void interzeptionsmodellklasse::Release() {
  // A statistics file that cannot be written keeps neither the others' rows nor any grid
  // from being released: the registry goes before this object does.
  first_failure failure;
  // Still open only if reading the section was broken off by an error, as Construct closes the
  // file and clears the pointer itself.
  if (control_file != nullptr) {
    std::fclose(control_file);
    control_file = nullptr;
  }
  for (std::size_t k = 0; k < throughfall_stats.size(); ++k) {
    failure.Attempt([&] { throughfall_stats[k].Close(); });
    failure.Attempt([&] { evaporation_stats[k].Close(); });
    failure.Attempt([&] { storage_stats[k].Close(); });
  }
  for (std::size_t k = 0; k < evaporation.size(); ++k) {
    ReleaseGrid(evaporation[k], evaporation_index[k]);
    ReleaseGrid(storage[k], storage_index[k]);
    ReleaseGrid(throughfall[k], throughfall_index[k]);
  }
  // Raised last, after all grids are released: the destructor swallows it, while FreeMemory lets
  // it through to its caller.
  failure.Rethrow();
}
