/*
 * Turns the irrigation rule of each soil cell into an amount in mm per step, limits it to what
 * wells, rivers and reservoirs can give, and adds it to precipitation and tracer input. In a step
 * the cell amounts are set first, then summed per zone as demand, split between reservoirs and
 * river, cut where water is short and finally mixed into the rain. The passes share the amounts
 * grid, the demand records and routing's limit arrays, whose row 0 changes its meaning on the way,
 * so their order is fixed. The links to routing must be set before the first step. With
 * flow_control 0 the public calls leave irrigation undone.
 */
#include "soil/irrigate.h"

#include <algorithm>

#include "control/irrigtable.h"
#include "control/soiltable.h"
#include "framework/diagstream.h"
#include "framework/grid_ids.h"
#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"
#include "soil/soil_tracer_values.h"

namespace {

constexpr char pair_label[] = "Name des GWSTANDstatfiles fuer ";
constexpr char routing_needed[] = "if irrigation is modelled, also routing has to be modelled!";
constexpr int groundwater = 1, surface_water = 2;

}  // namespace

// -- the rule of a cell --

float irrigation::RuleAsks(const irrigation_table_entry& rule, float e, const cell_inputs& in) {
  // On entry e is what the cell got in the step before, after any well limit or shortage cut. The
  // two demand methods build on it, so the amounts grid carries state from step to step.
  const bool daily = in.step_min >= 1440;
  const auto deficit = [&] {
    // Water missing up to sbhigh in the root zone, spread over a day: 0.30 - 0.25 over 0.4 m is 20
    // mm, of which a step of 60 min gets 0.83 mm.
    return (in.sbhigh - in.sb1) * in.root_depth_m * 1000 * in.step_min / 1440;
  };
  switch (rule.method) {
    case irrigation_method::et_demand:
    case irrigation_method::suction_demand: {
      const bool stressed = rule.method == irrigation_method::et_demand
                                ? rule.min_ETR2ETP > in.etr2etp
                                : in.sb1 < in.sblow;
      // Start and stop use different thresholds. Irrigation starts under stress, and at steps
      // shorter than a day it goes on after the stress has ended until sb1 reaches sbhigh; at
      // daily or longer steps it stops as soon as the stress is over. While it runs, the amount is
      // kept and not worked out again.
      if (!stressed) {
        if (daily || in.sbhigh <= in.sb1) e = 0;
      } else if (e == 0) {
        e = deficit();
      }
      break;
    }
    case irrigation_method::date_list:
    case irrigation_method::schedule:
      // Without an entry for today nothing is given. The year is not compared, so the table
      // repeats every year, and the first of several entries for one day counts.
      e = 0;
      for (int l = 1; l <= rule.tabcnt; ++l)
        if (rule.month[l] == in.month && rule.day[l] == in.day) {
          // Table amounts are per day: 24 mm at a step of 60 min gives 1 mm in each step of that
          // day.
          e = static_cast<float>(rule.amount[l] * in.step_min / 1440);
          break;
        }
      break;
    default:  // a method of its own keeps the amount it has
      break;
  }
  return e;
}

float irrigation::Capped(const irrigation_table_entry& rule, float asks, const cell_inputs& in) {
  // Only wells are limited per cell. Surface water is shared by a whole zone and is limited later,
  // in Shortage.
  return rule.origin == groundwater ? std::min(asks, in.max_pumping) : asks;
}

float irrigation::RuleAmount(const irrigation_table_entry& rule, float e, const cell_inputs& in) {
  // Both halves in one call; RulePass calls them one by one because it also needs the uncapped
  // amount for its warning.
  return Capped(rule, RuleAsks(rule, e, in), in);
}

// -- construction --

irrigationclass::irrigationclass(int& error, diagstream* diag, statfile_entry* statfile_registry,
                                 int statfile_registry_count, const std::string& section_name,
                                 const std::string& control_file_path, const submodel_settings& run,
                                 const irrigation_table_entry* table)
    : teilmodellklasse(diag, section_name, control_file_path, run, 1) {
  // When the section is switched off the constructor stops here, before any grid is required or
  // table kept, so every later method has to test flow_control itself.
  error = 0;
  if (flow_control == 0) return;
  try {
    irrigation_table = table;
    Construct(statfile_registry, statfile_registry_count);
  } catch (int code) {
    error = code;
  } catch (...) {
    error = irrigation_err::unexpected;
  }
  // Construct clears control_file once it has closed it, so only a file left open by an earlier
  // failure is closed here.
  if (error != 0 && control_file != nullptr) {
    std::fclose(control_file);
    control_file = nullptr;
  }
}

irrigationclass::~irrigationclass() {
  // An exception leaving a destructor would end the program, so it is swallowed here; call
  // FreeMemory first where a failed write has to be noticed.
  try {
    Release();
  } catch (...) {
    // A statistics file that cannot be written at destruction is lost.
  }
}

void irrigationclass::Construct(statfile_entry* registry, int registry_count) {
  *diag << "file irrigate, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  // Entry 0 of the table is no rule: its code field holds the number of rules, which follow from
  // index 1. Without a table there are 0 rules and no cell is irrigated.
  rule_count = irrigation_table != nullptr ? irrigation_table[0].code : 0;
  // Both pairs are read from the same open file, so the order of the calls is the order in the
  // section: groundwater first, then surface water.
  ReadValuePair(control_file, gw_stat.file_name, gw_stat.statcode, pair_label);
  ReadValuePair(control_file, sw_stat.file_name, sw_stat.statcode, pair_label);
  const int failed = std::fclose(control_file);
  // Cleared before the result is tested, since a stream must not be closed again after fclose,
  // even when that failed.
  control_file = nullptr;
  if (failed != 0) Fatal("error closing " + control_file_path, err::control_file_close);

  precipitation = memory_grids[RequireGrid(grid_id::precipitation)].grid;
  irrigation_codes = memory_grids[RequireGrid("irrigation_codes")].grid;
  max_pumping = memory_grids[RequireGrid(grid_id::max_pumping)].grid;
  amounts_index = RequireGrid(grid_id::irrigation_amounts);
  amounts = memory_grids[amounts_index].grid;
  sb1 = memory_grids[RequireGrid(grid_id::sb_1_grid)].grid;
  sblow = memory_grids[RequireGrid(grid_id::sblow_grid)].grid;
  sbhigh = memory_grids[RequireGrid(grid_id::sbhigh_grid)].grid;
  etr2etp = memory_grids[RequireGrid(grid_id::etr2etp)].grid;
  root_depth1 = memory_grids[RequireGrid(std::string(grid_id::root_depth) + "1")].grid;
  // The soil model's cells and subbasins, which its zone table numbers.
  reference_grid = memory_grids[RequireGrid(grid_id::zonegrid_soilmodel)].grid;

  // A copy of the zone records keeps each zone's area share in rel, which RiverWithdrawals needs;
  // only the sums are reset.
  demand.records.assign(zones, zones + nzones + 1);
  for (zone_record& z : demand.records) z.n = z.sx = z.RelCellSum = 0;
  reservoir_share.assign(nzones + 1, 0);
  from_reservoirs_part.assign(nzones + 1, 0);
  booked.assign(nzones + 1, 0);
  row_with_short_well.assign(nrows + 1, 0);
  // One flat array with rows and columns from 1, addressed as r * (ncols + 1) + c: with 100
  // columns, row 2 and column 3 lie at 205.
  asked_mm.assign(static_cast<size_t>(nrows + 1) * (ncols + 1), 0.f);
  short_well_warned.assign(rule_count + 1, 0);

  gw_stat.Open(*this, registry, registry_count, 4, "irrigation water amount from groundwater [mm]",
               name);
  sw_stat.Open(*this, registry, registry_count, 4,
               "irrigation water amount from  surface water [mm]", name);
  initialized = 0;
}

// -- tracers --

void irrigationclass::InitTracers(int& error, int count, const tracer_info_entry* table,
                                  statfile_entry* statfile_registry, int registry_count) {
  error = 0;
  if (flow_control == 0) return;
  // The base class goes first: the tracer count used below is known only after it, and its error
  // ends the set-up.
  teilmodellklasse::InitTracers(error, count, table, statfile_registry, registry_count);
  if (error != 0) return;
  try {
    input_concentration.assign(ntracers + 1, nullptr);
    for (int t = 1; t <= ntracers; ++t)
      input_concentration[t] =
          memory_grids[RequireGrid("concflux_tracer_" + std::to_string(t) + "_input")].grid;
  } catch (int code) {
    error = code;
  } catch (...) {
    error = irrigation_err::unexpected;
  }
}

void irrigationclass::LinkTracerStorage() {
  if (flow_control == 0 || ntracers == 0) return;
  // Called by the first step that finds this vector empty. The number of soil layers comes from
  // the tracer grids, the last one read setting it.
  soil_layer_values.assign(ntracers + 1, nullptr);
  for (int t = 1; t <= ntracers; ++t) {
    const memory_grid& e =
        memory_grids[RequireGrid("concstor_tracer_" + std::to_string(t) + "_unsatzon_model")];
    soil_layer_values[t] = e.stack;
    soil_layers = e.highest_layer;
  }
  soil_theta = memory_grids[RequireGrid(grid_id::theta)].stack;
  soil_types = memory_grids[RequireGrid(grid_id::soil_types)].grid;
  soil_groundwater_level = memory_grids[RequireGrid(grid_id::groundwater_level)].grid;
}

void irrigationclass::FreeTracers() {
  if (flow_control != 0) teilmodellklasse::FreeTracers();
  input_concentration.clear();
  // Empty is also the sign by which TimeStep looks the soil grids up again, so no pointer to an
  // old grid stays in use.
  soil_layer_values.clear();
  soil_theta = nullptr;
  soil_types = nullptr;
  soil_groundwater_level = nullptr;
}

// -- links --

void irrigationclass::SetQg(discharge_arrays* qg) {
  if (flow_control != 0) Qg = qg;
}

void irrigationclass::SetRiverflowTable(riverflow_table* table) {
  if (flow_control != 0) river = table;
}

void irrigationclass::SetMaxIrrig(irrigation_limits* river_water,
                                  irrigation_limits* reservoir_water) {
  // Irrigation that is switched off accepts missing arrays. When it is on they are required, as
  // the river and reservoir limits come from routing alone.
  if (flow_control == 0) return;
  if (river_water == nullptr)
    Fatal(std::string(routing_needed) + "\n(Adress of array maxirrig[] is NULL\n",
          irrigation_err::no_routing);
  if (reservoir_water == nullptr)
    Fatal(std::string(routing_needed) + "\n(Adress of array maxirrigFromReservoirs[] is NULL\n",
          irrigation_err::no_routing);
  maxirrig = river_water;
  maxirrig_from_reservoirs = reservoir_water;
}

void irrigationclass::SetRoutingTarget(routing_target* routing) {
  if (flow_control == 0) return;
  if (routing == nullptr)
    Fatal(std::string(routing_needed) + " \n(Adress of array routing-target is NULL)\n",
          irrigation_err::no_routing);
  target = routing;
}

void irrigationclass::SetAbfrel(abfrel* area_shares) {
  if (flow_control == 0) return;
  if (area_shares == nullptr)
    Fatal(std::string(routing_needed) + " \n(Adress of array abfrel is NULL)\n",
          irrigation_err::no_routing);
  shares = area_shares;
}

// -- step --

const irrigation_table_entry* irrigationclass::Rule(int r, int c) const {
  const float code = irrigation_codes[r][c];
  // Written as a negated range so that NaN is refused too, along with nodata and codes outside the
  // table. A rule with a method below 1 counts as no rule.
  if (!(code >= 1 && code <= rule_count)) return nullptr;
  const irrigation_table_entry& rule = irrigation_table[static_cast<int>(code)];
  return rule.method >= 1 ? &rule : nullptr;
}

void irrigationclass::AddSurface(int r, int c, int z, double value) {
  // Demand and statistics get the same value and weight here, so surface water always has to be
  // booked through this method. Callers run zones in parallel, which works because only the
  // records of zone z are written.
  sw_stat.Add(r, c, z, value, 1);
  // The same addition as the statistics', into the demand routing reads.
  zone_record& d = demand[z];
  // Cells count by their relative area; without that grid, or at nodata in it, a cell counts as a
  // whole one.
  const double w =
      rel_cell_area != nullptr && rel_cell_area[r][c] > nodata_value ? rel_cell_area[r][c] : 1.0;
  d.n += 1;
  d.RelCellSum += w;
  d.sx += w * value;
}

void irrigationclass::TimeStep(long h, long d, long m, long y) {
  // The base class takes over the date first, which the rules, the warnings and the output below
  // read.
  teilmodellklasse::TimeStep(h, d, m, y);
  if (flow_control == 0) return;
  // Catches a run in which the setters were never called; the setters themselves only catch a null
  // argument.
  if (maxirrig == nullptr || maxirrig_from_reservoirs == nullptr || target == nullptr)
    Fatal(std::string(routing_needed) + "\n(irrigation was not linked to routing)\n",
          irrigation_err::no_routing);
  if (!looked_up_regions) {
    if (const int i = FindGrid(grid_id::mpi_regions); i > 0) mpi_regions = memory_grids[i].grid;
    if (const int i = FindGrid("MPIHelper"); i > 0) mpi_helper = memory_grids[i].grid;
    looked_up_regions = true;
  }
  if (ntracers > 0 && soil_layer_values.empty()) LinkTracerStorage();
  for (int t = 1; t <= ntracers; ++t) tracers[t].statistics->BeginStep();
  gw_stat.BeginStep();
  sw_stat.BeginStep();
  // Demand is a sum over one step, so the last step's cells have to go before new ones are booked.
  for (zone_record& z : demand.records) z.n = z.sx = z.RelCellSum = 0;
  // Looked up again in each step, unlike the grids kept from construction, so a grid replaced in
  // the registry is followed.
  precipitation = memory_grids[RequireGrid(grid_id::precipitation)].grid;

  // Only region 0 calculates; the other regions skip to the output and still close their
  // statistics step. RiverWithdrawals must run before Shortage, because maxirrig row 0 is
  // available water in mm up to there and a ratio from 0 to 1 afterwards.
  if (mpi_region == 0) {
    RulePass();
    WarnShortWells();
    BookRules();
    ReservoirShares();
    RiverWithdrawals();
    Shortage();
    TracersAndPrecipitation();
  }

  WriteGridOutput(amounts_index);
  gw_stat.EndStep(year, month, day, hour);
  sw_stat.EndStep(year, month, day, hour);
  for (int t = 1; t <= ntracers; ++t) {
    tracers[t].statistics->EndStep(year, month, day, hour);
    WriteGridOutput(tracers[t].concflux_index);
  }
}

void irrigationclass::RulePass() {
  // Holds what is the same for all cells; each cell works on its own copy, so the threads share no
  // writable input.
  irrigation::cell_inputs base;
  base.step_min = time_step;
  base.month = month;
  base.day = day;
#pragma omp parallel for schedule(runtime)
  // An iteration writes only to its own row of the grids and notes, so rows can run in any order.
  // The warning flags of the rules are only read here.
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (!InSoilModel(r, c)) {
        amounts[r][c] = nodata_value;
        continue;
      }
      const irrigation_table_entry* rule = Rule(r, c);
      if (rule == nullptr) {
        amounts[r][c] = 0;
        continue;
      }
      irrigation::cell_inputs in = base;
      in.sb1 = sb1[r][c];
      in.sblow = sblow[r][c];
      in.sbhigh = sbhigh[r][c];
      in.etr2etp = etr2etp[r][c];
      in.root_depth_m = root_depth1[r][c];
      in.max_pumping = max_pumping[r][c];
      // amounts still holds the value of the step before at this point and is overwritten two
      // lines on.
      const float asks = irrigation::RuleAsks(*rule, amounts[r][c], in);
      const float gives = irrigation::Capped(*rule, asks, in);
      amounts[r][c] = gives;
      // Noted here, told after the loop.
      if (gives < asks && short_well_warned[static_cast<int>(irrigation_codes[r][c])] == 0) {
        asked_mm[static_cast<size_t>(r) * (ncols + 1) + c] = asks;
        row_with_short_well[r] = 1;
      }
    }
}

void irrigationclass::WarnShortWells() {
  // Runs serially, so the cell named for a rule is the first one in row order, whatever the
  // threads did. Only rows flagged by RulePass are searched.
  for (int r = 1; r <= nrows; ++r) {
    if (row_with_short_well[r] == 0) continue;
    row_with_short_well[r] = 0;
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      const irrigation_table_entry* rule = Rule(r, c);
      if (!InSoilModel(r, c) || rule == nullptr || rule->origin != groundwater) continue;
      const int index = static_cast<int>(irrigation_codes[r][c]);
      float& noted = asked_mm[static_cast<size_t>(r) * (ncols + 1) + c];
      // The note is cleared before the tests, so cells of a rule that has already been reported
      // leave nothing behind either.
      const float asks = noted;
      noted = 0;  // what a later step notes is its own
      // A cell without a note has asks 0, which an amount of 0 or more does not fall below.
      if (short_well_warned[index] != 0 || !(amounts[r][c] < asks)) continue;
      short_well_warned[index] = 1;
      *diag << "WARNING: irrigation rule " << rule->code << " (" << rule->name << "): in subbasin "
            << reference_grid[r][c] << " (row " << r << ", column " << c << ") its well gives "
            << amounts[r][c] << " mm of the " << asks << " mm it asks in the step of " << day << "."
            << month << "." << year << " " << hour
            << " h: a well gives at most the water that could drain from the groundwater layer "
               "down to the lowest layer, not including it, so nothing where the groundwater "
               "layer is the lowest layer (README.md, \"Tables\": \"Groundwater irrigation "
               "brings its water from outside the model\"); told once per run and rule"
            << "[end-entry]";
    }
  }
}

// The zones in parallel, each zone's cells in row order: every zone's sums are added in
// the order of a serial pass over the rows.
void irrigationclass::BookRules() {
  // The cell list per zone is built once and reused in every step, also by the later passes, so
  // BookRules has to run before them. Cells outside the soil model get -1 in place of a zone.
  if (!active_cells.Built())
    active_cells.Build(
        nrows, nzones, [this](int r) { return row_extents[r].first; },
        [this](int r) { return row_extents[r].last; },
        [this](int r, int c) { return InSoilModel(r, c) ? ZoneOf(r, c) : -1; });
  active_cells.ForEachCell([this](int z, int r, int c) {
    const irrigation_table_entry* rule = Rule(r, c);
    const double e = amounts[r][c];
    // Cells without a rule are booked with 0 to keep their area in the mean. One cell with 8 mm
    // among four equal ones gives a zone mean of 2 mm, which can be compared with routing's limits
    // over the whole zone.
    if (rule == nullptr || rule->origin == groundwater) {
      gw_stat.Add(r, c, z, rule == nullptr ? 0 : e, 1);
      AddSurface(r, c, z, 0);
    } else if (rule->origin == surface_water) {
      gw_stat.Add(r, c, z, 0, 1);
      AddSurface(r, c, z, e);
    }
  });
}

namespace {
double MeanDemand(const zone_record& d) {
  // Mean in mm over the zone's area; a zone without booked cells has a mean of 0.
  return d.RelCellSum > 0 ? d.sx / d.RelCellSum : 0;
}
}  // namespace

void irrigationclass::ReservoirShares() {
  for (int z = 1; z <= nzones; ++z) {
    const double w = MeanDemand(demand[z]);
    const double from_reservoirs = (*maxirrig_from_reservoirs)[0][z];
    // Reservoirs serve first, up to the demand: a demand of 5 mm with 3 mm on offer takes 3 and
    // leaves 2 for the river. An offer of 0 or below counts as nothing.
    reservoir_share[z] = from_reservoirs > 0 ? static_cast<float>(std::min(w, from_reservoirs)) : 0;
  }
}

void irrigationclass::LowerRiverFlow(int zone, double m3s) {
  if (river == nullptr) return;
  riverflow_table_entry& e = (*river)[zone];
  // A tg_index of 0 marks a slot that has no river entry to lower.
  if (e.tg_index == 0) return;
  e.flowm3s -= m3s;
  // The mm value is derived again from the discharge so that both stay in step. If more is taken
  // than flows, both are set to 0 together.
  e.flow_mm[0] = irrigation::FlowMm(e.flowm3s, e.area, time_step);
  if (e.flow_mm[0] < 0) e.flow_mm[0] = e.flowm3s = 0;
}

void irrigationclass::RiverWithdrawals() {
  // Record 0 carries the area of the whole model; multiplied by a zone's rel it gives that zone's
  // area.
  const double total_km2 = demand[0].rel;
  std::fill(booked.begin(), booked.end(), 0);
  float* available = (*maxirrig)[0];
  for (int k = 1; k <= nzones; ++k) {
    const int u = target->receiving_zone[k];
    // A subbasin that several others drain into withdraws once.
    if (u <= 0 || booked[u] != 0) continue;
    booked[u] = 1;
    const double rel_u = demand[u].rel;
    // The river part of the demand, at most what the river has left. available[u] itself is not
    // lowered, because Shortage divides it by the demand afterwards.
    const double taken =
        std::max(0.0, std::min<double>(available[u], MeanDemand(demand[u]) - reservoir_share[u]));
    const double m3s = irrigation::FlowM3s(taken, total_km2 * rel_u, time_step);
    LowerRiverFlow(u, m3s);
    // Water taken at u is missing in every zone downstream. The same volume is a smaller depth on
    // a larger area: 2 mm at a share of 0.1 lowers a zone with a share of 0.4 by 0.5 mm. The walk
    // ends at a target of 0 or below, so the chain must not contain a loop.
    for (int d = target->receiving_zone[u]; d > 0; d = target->receiving_zone[d]) {
      if (taken > 0)
        available[d] =
            static_cast<float>(std::max(0.0, available[d] - taken * rel_u / demand[d].rel));
      LowerRiverFlow(d, m3s);
    }
  }
}

void irrigationclass::Shortage() {
  // The same array under a new name: its available mm become the served part of the river demand.
  float* ratio = (*maxirrig)[0];
  float* from_reservoirs = (*maxirrig_from_reservoirs)[0];
  std::vector<double> mean(nzones + 1, 0);
  bool shortage = false;
  for (int l = 1; l <= nzones; ++l) {
    // Kept apart because the demand records are reset and filled again below, while the cells
    // still need the mean from before the cut.
    mean[l] = MeanDemand(demand[l]);
    const float wanted = static_cast<float>(mean[l] - reservoir_share[l]);
    // With 3 mm available for 4 mm wanted the ratio is 0.75; 5 mm for 2 mm is limited to 1 below.
    // A zone that wants next to nothing from the river gets 1 and no division by about 0.
    if (demand[l].sx > 0 && wanted > 1e-8f)
      ratio[l] /= wanted;
    else
      ratio[l] = 1;
    if (ratio[l] >= 1)
      ratio[l] = 1;
    else
      shortage = true;
    // Also set where the river covers everything the reservoirs leave over; the second pass then
    // multiplies by about 1.
    if (mean[l] > from_reservoirs[l]) shortage = true;
  }

  if (shortage) {
    // The surface sums are built again from the reduced amounts, so both sets have to start at 0.
    // Groundwater amounts are not cut and keep their bookings.
    for (int l = 1; l <= nzones; ++l) {
      zone_record& d = demand[l];
      zone_record& s = sw_stat.Zone(l);
      d.n = d.sx = d.RelCellSum = 0;
      s.n = s.sx = s.RelCellSum = 0;
    }
    active_cells.ForEachCell([&](int z, int r, int c) {
      const irrigation_table_entry* rule = Rule(r, c);
      if (rule == nullptr || rule->origin == groundwater) {
        AddSurface(r, c, z, 0);
      } else if (rule->origin == surface_water) {
        // The reservoirs serve their share whole; the river part falls with the ratio.
        const double served = mean[z] > 0 ? reservoir_share[z] / mean[z] : 0;
        amounts[r][c] = static_cast<float>(amounts[r][c] * (served + (1 - served) * ratio[z]));
        AddSurface(r, c, z, amounts[r][c]);
      }
    });
  }
  // What routing takes from the reservoirs in its step.
  for (int z = 1; z <= nzones; ++z) from_reservoirs[z] = reservoir_share[z];
}

bool irrigationclass::SoilWaterConcentration(int t, int r, int c, double& conc) const {
  using namespace soil_tracer_values;
  // Tells how the soil stores this tracer: as a concentration when evaporating is 1, otherwise as
  // an amount per layer that is already concentration times mm.
  const bool evaporating = tracer_info[t].evaporating == 1;
  const float* theta = soil_theta[r][c];
  const float* stored = soil_layer_values[t][r][c];
  const double* dz = soil_entries[static_cast<int>(soil_types[r][c])].thickness.data();
  // The level is used as a layer index, so it is held within 1..soil_layers; a level below the
  // profile makes the well draw on the lowest layer.
  const int g = std::clamp(static_cast<int>(soil_groundwater_level[r][c]), 1, soil_layers);
  // A well draws on the saturated layers g..L, mixed by water. Layers at the dry limit
  // hold no water to draw, only what evaporation left behind.
  double amount = 0, water = 0;
  for (int l = g; l <= soil_layers; ++l) {
    if (!(theta[l] > grid_dry_theta)) continue;
    const double mm = theta[l] * mm_per_m * dz[l];
    water += mm;
    // Both storage forms are summed as amounts: 100 mm at 2 and 300 mm at 4 give 1400 / 400 = 3.5.
    amount += evaporating ? stored[l] * mm : stored[l];
  }
  if (water > 0) {
    conc = amount / water;
    return true;
  }
  // If all saturated layers are dry, the nearest wet layer above them gives the concentration.
  // With no wet layer at all the result is false and conc stays untouched.
  for (int l = g - 1; l >= 1; --l)
    if (theta[l] > grid_dry_theta) {
      conc = LayerConcentration(stored[l], evaporating, theta[l], dz[l], grid_dry_theta,
                                grid_dry_value);
      return true;
    }
  return false;
}

void irrigationclass::TracersAndPrecipitation() {
  // Surface water comes from the reservoirs by the subbasin's reservoir share, every cell
  // alike, at their concentration, and from the river at its own.
  for (int z = 1; z <= nzones; ++z) {
    const double mean = MeanDemand(demand[z]);
    // Uses the demand after any cut, so the reservoir part grows when the river falls short: 2 of
    // 3.5 mm is 0.57. The limit of 1 absorbs rounding in the mean.
    from_reservoirs_part[z] = mean > 0 ? std::min(1.0, reservoir_share[z] / mean) : 0.0;
  }
  active_cells.ForEachCell([this](int z, int r, int c) {
    const float code = irrigation_codes[r][c];
    // Code 0 passes, so a cell without a rule still gets its tracer input and statistics. Its
    // table entry is no rule, but the origin read from it is not used, as such a cell has an
    // amount of 0.
    if (!(code >= 0 && code <= rule_count)) return;
    const int origin = irrigation_table[static_cast<int>(code)].origin;
    const float e = amounts[r][c];
    const float p = precipitation[r][c];
    const double w =
        rel_cell_area != nullptr && rel_cell_area[r][c] > nodata_value ? rel_cell_area[r][c] : 1.0;
    const double from_reservoir = from_reservoirs_part[z];
    for (int t = 1; t <= ntracers; ++t) {
      float& conc = tracers[t].concflux_grid[r][c];
      const float c_in = input_concentration[t][r][c];
      if (e > 0) {
        if (origin == groundwater) {
          // If the soil holds no water to take a concentration from, the cell keeps the
          // concentration of its rain.
          double c_soil = 0;
          conc = SoilWaterConcentration(t, r, c, c_soil)
                     ? static_cast<float>(WeightedMean(c_in, c_soil, p, e))
                     : c_in;
        } else if (origin == surface_water) {
          // Rows from 1 of the two limit arrays are concentrations and have kept their meaning;
          // only row 0 was rewritten by Shortage.
          const double c_water = from_reservoir * (*maxirrig_from_reservoirs)[t][z] +
                                 (1 - from_reservoir) * (*maxirrig)[t][z];
          conc = static_cast<float>(WeightedMean(c_in, c_water, p, e));
        }
      } else {
        // A cell that gets no water at all has a concentration of 0, so an old value does not stay
        // in the grid.
        conc = p > 0 ? c_in : 0;
      }
      zone_record& rec = tracers[t].statistics->zones[z];
      rec.n += e + p;
      // Tracer means are weighted by water as well as area, so a cell with 10 mm counts ten times
      // as much as an equal one with 1 mm, and a dry cell not at all.
      rec.RelCellSum += w * (e + p);
      rec.sx += w * conc * (e + p);
    }
    // Whatever reads precipitation after this gets rain and irrigation together. The grid must
    // hold fresh rain at the next step, or the amount would be added on top of the earlier one.
    precipitation[r][c] = p + e;
  });
}

// -- output and release --

void irrigationclass::FlushBuffers() {
  if (flow_control == 0) return;
  gw_stat.Flush();
  sw_stat.Flush();
  // The second bound and the null test allow a flush when the tracer records are not built or are
  // already gone.
  for (int t = 1; t <= ntracers && t < static_cast<int>(tracers.size()); ++t)
    if (tracers[t].statistics != nullptr) tracers[t].statistics->Flush();
}

void irrigationclass::FreeMemory() {
  if (flow_control != 0) Release();
  modelobject::FreeMemory();
}

void irrigationclass::Release() {
  // Runs from FreeMemory and again from the destructor, so the pointer is cleared to keep the file
  // from being closed twice.
  if (control_file != nullptr) {
    std::fclose(control_file);
    control_file = nullptr;
  }
  gw_stat.Close();
  sw_stat.Close();
  demand.records.clear();
  reservoir_share.clear();
  from_reservoirs_part.clear();
  booked.clear();
  row_with_short_well.clear();
  asked_mm.clear();
  short_well_warned.clear();
}
