// The routing model during the run: its links, the initialisation with the warm-up, and
// the step with the observed window, the goodness-of-fit sums and the statistics.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "framework/calendar.h"
#include "routing/abfluss.h"

// -- constants --
namespace {
// Row j holds the observation j - 10 steps away from the current one. The newest row, 20,
// therefore lies ten steps ahead of the model. observed_now in routing/abfluss_step.cpp repeats
// the 10 of window_now, so the two have to change together.
constexpr int window_rows = 21;  // shifts -10..10
constexpr int window_now = 10;   // the row of the step's own date
// Years below 1000 are counted from 1900, so 96 becomes 1996, while four-digit years pass
// unchanged.
constexpr int first_year_with_century = 1000;
constexpr int century_base = 1900;
// 1 mm on 1 km2 is 1000 m3, which spread over 60 s gives 16.67 m3/s. TimeStep still divides by the
// step length in minutes.
constexpr float mm_per_min_to_m3s = 16.6666667f;
constexpr long hours_per_day = 24;
constexpr double min_per_hour = 60;
constexpr int link_doubled = 300, link_same_subbasin = 301, link_no_abstraction = 302,
              link_not_connected = 303;
}  // namespace

// -- links --

void abflussmodellklasse::SetQg(discharge_arrays* qg) {
  if (!On()) return;
  if (qg == nullptr)
    Fatal(
        "No valid discharges for discharge routing!\nYou have to run the model including at "
        "least precipitation interpolation and soil model\nif discharges are wished.",
        routing_err::no_discharges);
  this->qg = qg;
  // Row 0 is water, rows 1 to ntracers are tracer concentrations. Slots 1 to nzones belong to the
  // zones, the inflow slots follow, and slot 0 is unused. InitRouting hands the address of this
  // array to the routing subbasins, so it has to be sized first.
  zone_flow.assign(ntracers + 1, std::vector<float>(nzones + counts.inflows + 1, 0.0f));
}

// A null demand switches irrigation off, since TimeStep and Route test the pointer before using
// it.
void abflussmodellklasse::SetIrrigationDemand(irrigation_demand* demand) {
  if (!On()) return;
  irrigation = demand;
  for (size_t i = 1; i < routing_subbasins.size(); ++i)
    routing_subbasins[i]->SetIrrigationDemand(demand);
}

// The position i becomes the number written into the river-flow entries of this subbasin's
// tributaries. With a table given, those entries are filled from the zone flows at once, so
// InitRouting has to have run before.
void abflussmodellklasse::SetRiverflowTable(riverflow_table* table) {
  if (!On()) return;
  river = table;
  for (size_t i = 1; i < routing_subbasins.size(); ++i)
    routing_subbasins[i]->SetRiverflowTable(table, static_cast<int>(i));
}

void abflussmodellklasse::StorageValueMismatch(const std::string& item, double control_value,
                                               double storage_value) {
  StoredValueDiffers(item, control_value, storage_value);
}

// -- initialisation --

void abflussmodellklasse::InitRouting() {
  // The order below matters: InitStates puts the start discharges of the inflows into zone_flow,
  // CopyToSubintervals spreads them over the sub-intervals, and InitStorages derives outflows and
  // lag ends from the same flows. Route needs all of this for the warm-up.
  if (!On() || qg == nullptr) return;
  const int slots = nzones + counts.inflows;
  for (int k = 0; k <= ntracers; ++k) {
    for (int i = 1; i <= nzones; ++i) zone_flow[k][i] = (*qg)[k][i];
    for (int i = nzones + 1; i <= slots; ++i) zone_flow[k][i] = 0;
  }
  for (size_t i = 1; i < routing_subbasins.size(); ++i)
    routing_subbasins[i]->InitStates(&zone_flow, &zone_flow_sub, &lag_buffer, &observed_window,
                                     &observed_column);
  CopyToSubintervals();

  *diag << "checking connection of internal inflows and abstractions"
        << "[end-entry]";
  ConnectInternalInflows();

  for (size_t i = 1; i < routing_subbasins.size(); ++i) routing_subbasins[i]->InitStorages();

  // Subbasins may lie one below the other, so their longest travel times are added to give a time
  // in which water can pass the whole chain.
  int hours = 0;
  for (size_t i = 1; i < routing_subbasins.size(); ++i)
    hours += routing_subbasins[i]->FirstRowTravelHours();
  // Rounded up to whole steps: 30 hours with a step of 1440 min are 1.25 steps, so 2 repetitions.
  // Without any travel time one repetition remains.
  int count = static_cast<int>(std::ceil(hours * 60.0 / time_step));
  if (count < 1) count = 1;
  warmup_count = count;
  // warmup_count is already set here, so it holds the computed number even when no warm-up is run.
  if (lake_readgrids != 0) return;

  *diag << "routing the initialization discharges (" << count << " times)"
        << "[end-entry]";
  std::vector<std::vector<float>> kept(ntracers + 1);
  for (int n = 0; n < count; ++n) {
    // Route overwrites the outlet zones in zone_flow with routed water. Without this copy the next
    // repetition would start from routed flows instead of the original runoff. What builds up over
    // the repetitions is the content of lag buffers and storages.
    for (int k = 0; k <= ntracers; ++k) kept[k] = zone_flow[k];
    CopyToSubintervals();
    // Month 0 marks an undated step, for which Route leaves out irrigation and river infiltration.
    for (size_t i = 1; i < routing_subbasins.size(); ++i) routing_subbasins[i]->Route(0, 0, 0, 0);
    *diag << ".";
    for (int k = 0; k <= ntracers; ++k)
      for (int i = 1; i <= nzones; ++i) zone_flow[k][i] = kept[k][i];
  }
  *diag << "[end-entry]";
}

// Each internal inflow takes its water from exactly one internal abstraction of another
// routing subbasin, and each internal abstraction feeds one internal inflow.
void abflussmodellklasse::ConnectInternalInflows() {
  const char* head = "\n ---> Error in connecting internal abstractions with internal inflows:\n";
  const int n = static_cast<int>(routing_subbasins.size()) - 1;
  for (int i = 1; i <= n; ++i) {
    const routingclass& r = *routing_subbasins[i];
    for (int z = 1; z <= r.inflow_count; ++z) {
      if (r.inflow_modes[z] != inflow_mode::intern) continue;
      const int code = r.inflow_codes[z];
      bool found = false;
      // The search goes on after a match, because only a full pass over the abstractions shows a
      // second one with the same code. Inflow 3 fed by an AL 3 in two descriptions ends with code
      // 300.
      for (int k = 1; k <= n; ++k) {
        routingclass& feeder = *routing_subbasins[k];
        for (int a = 1; a <= feeder.abstraction_count; ++a) {
          AL_class& al = feeder.abstractions[a];
          if (!al.FeedsInflow() || al.code != code) continue;
          std::ostringstream text;
          text << head;
          if (found) {
            text << "in routing description " << k << " for TG " << feeder.tg_code << ":\n"
                 << "Inflow " << code << " is already connected to an internal abstraction.\n"
                 << "Each abstaction (AL-element) must be conencted to exactly one internal "
                    "inflow(ZL-element)\n";
            Fatal(text.str(), link_doubled);
          }
          if (feeder.tg_code == r.tg_code) {
            text << "Abstraction AL " << code << " from routing description " << k
                 << " and inflow ZL " << code
                 << " are both defined for the same routing-subbasin TG " << r.tg_code << ".\n"
                 << "this is not allowed\n";
            Fatal(text.str(), link_same_subbasin);
          }
          // The abstraction gets the receiving zone and its area figures here, and the second pass
          // below relies on Connected() to tell linked abstractions from unlinked ones.
          al.ConnectInflow(r.OwnZone(), r.tg_area, r.relative_area_factor);
          found = true;
        }
      }
      if (!found) {
        std::ostringstream text;
        text << head << "in routing description " << i << " for TG " << r.tg_code << ":\n"
             << "Internal Inflow ZL " << code << " has no conenction to an internal abstraction.\n"
             << "this is not allowed\n";
        Fatal(text.str(), link_no_abstraction);
      }
    }
  }
  // The first pass starts from the inflows and cannot notice an abstraction whose code no inflow
  // asks for, so the abstractions are checked separately.
  for (int j = 1; j <= n; ++j) {
    const routingclass& r = *routing_subbasins[j];
    for (int a = 1; a <= r.abstraction_count; ++a) {
      const AL_class& al = r.abstractions[a];
      if (!al.FeedsInflow() || al.Connected()) continue;
      std::ostringstream text;
      text << head << "in routing description " << j << " for TG " << r.tg_code << ":\n"
           << "Internal abstraction AL " << al.code
           << " is not connected to any internal inflow.\n";
      Fatal(text.str(), link_not_connected);
    }
  }
}

void abflussmodellklasse::CopyToSubintervals() {
  const int slots = nzones + counts.inflows;
  // Flows are amounts per full step, not per sub-interval, so the value is copied undivided: 6 mm
  // per step stays 6 in each sub-interval and their mean is again 6.
  for (int k = 0; k <= ntracers; ++k)
    for (int s = 1; s <= sub_intervals; ++s)
      for (int j = 1; j <= slots; ++j) zone_flow_sub[k][s][j] = zone_flow[k][j];
}

// -- the step --

void abflussmodellklasse::TimeStep(long hour, long day, long month, long year) {
  // The date is stored before the guard, so it is current even when routing is off or the region
  // is another one.
  this->hour = hour;
  this->day = day;
  this->month = month;
  this->year = year;
  if (!On() || mpi_region != 0 || qg == nullptr) return;
  teilmodellklasse::TimeStep(hour, day, month, year);
  CheckInterval(hour, day, month, year);

  // Route reads a 0 in maxirrig as "this zone has not been served in this step", so the table has
  // to be cleared before the subbasins run.
  if (irrigation != nullptr) {
    for (int k = 0; k <= ntracers; ++k)
      for (int i = 0; i <= nzones; ++i) (*maxirrig)[k][i] = 0;
    for (int i = 1; i <= nzones; ++i) {
      zone_record& d = (*irrigation)[i];
      // The cell sum becomes a mean and then the net demand: a sum of 12 over a weight of 4 gives
      // 3 mm, and with 1 mm from reservoirs 2 mm remain. The result replaces the sum in sx, so
      // this may run only once per step.
      const double mean = d.RelCellSum > 0 ? d.sx / d.RelCellSum : 0;
      d.sx = std::max(0.0, mean - (*from_reservoirs)[0][i]);
    }
  }

  // The window moves before routing because ObservedOr reads its current row as channel input.
  if (observed_open) AdvanceObserved(hour, day, month, year);

  // The last step left routed flows in the outlet zones, so the zones are refilled from the
  // runoff. The external inflows must be in their slots before the copy to the sub-intervals.
  for (int k = 0; k <= ntracers; ++k)
    for (int i = 1; i <= nzones; ++i) zone_flow[k][i] = (*qg)[k][i];
  for (size_t i = 1; i < routing_subbasins.size(); ++i)
    routing_subbasins[i]->ReadExternalInflows(zone_flow, year, month, day, hour);
  CopyToSubintervals();
  // Route leaves the outlet series in the slot of its own zone, where a subbasin further down
  // reads it as a tributary. An upstream subbasin therefore has to stand earlier in the list.
  for (size_t i = 1; i < routing_subbasins.size(); ++i) {
    routingclass& r = *routing_subbasins[i];
    r.Route(year, month, day, hour);
    if (river != nullptr) r.UpdateRiverflowTable();
    if (fpe_flag.load(std::memory_order_relaxed) != 0)
      FpeReport(static_cast<int>(i), r.tg_code, static_cast<int>(day), static_cast<int>(hour),
                zone_flow[0][r.OwnZone()], r.tg_outflow[0][0], r.available_water,
                r.abstraction_total, r.withdrawn_m3);
  }

  if (irrigation != nullptr) {
    // Water an upstream routing subbasin took for irrigation is still available downstream.
    for (int i = 1; i <= nzones; ++i) {
      const int z = target.tributary_list[i];
      if (z <= 0 || target.tg_index[z] < 1) continue;
      const zone_record& d = (*irrigation)[z];
      // The factor turns mm on the area of z into mm on the area of r: 2 mm on a rel of 0.1 add 1
      // mm where rel is 0.2. The walk ends at the first zone without a receiver, so the chain must
      // not form a loop.
      for (int r = target.receiving_zone[z]; r > 0; r = target.receiving_zone[r])
        (*maxirrig)[0][r] += static_cast<float>(std::max(0.0, d.sx) * d.rel / (*irrigation)[r].rel);
    }
  }

  // Rows not in the file hold 0 and add nothing.
  if (observed_open) AddFitSums();

  qstat->BeginStep();
  for (int i = 1; i <= nzones; ++i) {
    double v = zone_flow[0][i];
    // The step amount becomes m3/s: 3.6 mm on 10 km2 in 60 min are 3.6 * 10 * 16.67 / 60 = 10
    // m3/s. At a routed outlet the relative area factor, which Route multiplied in, is divided out
    // again.
    if (unit_flag == 1) {
      v = zone_flow[0][i] * shares.area_share[0] * shares.area_share[i] * mm_per_min_to_m3s /
          time_step;
      const int t = target.tg_index[i];
      if (t >= 1) v /= routing_subbasins[t]->relative_area_factor;
    }
    zones[i].n += 1;
    zones[i].RelCellSum += 1;
    zones[i].sx += v;
  }
  qstat->EndStepRouting(year, month, day, hour);

  // Tracer rows hold concentrations, so they go into their own statistics without the conversion
  // to m3/s.
  for (int t = 1; t <= ntracers; ++t) {
    routing_tracer_record& rec = own_tracers[t];
    rec.statistics->BeginStep();
    for (int i = 1; i <= nzones; ++i) {
      rec.zone_table[i].n += 1;
      rec.zone_table[i].RelCellSum += 1;
      rec.zone_table[i].sx += zone_flow[t][i];
    }
    rec.statistics->EndStep(year, month, day, hour, 1);
  }
}

// The routing interval is the run's step: its volumes and m3/s convert with it. The run's
// step is what lies between the dates of the first two steps.
void abflussmodellklasse::CheckInterval(long hour, long day, long month, long year) {
  const long now = calendar::DaysSinceEpoch(year, month, day) * hours_per_day + hour;
  // A negative previous_step_hours means that no step has been seen yet. The comparison is made
  // once, at the first date later than its predecessor: 0h followed by 1h gives 60 min, which must
  // equal time_step exactly.
  if (!interval_checked && previous_step_hours >= 0 && now > previous_step_hours) {
    interval_checked = true;
    const double run_min = static_cast<double>(now - previous_step_hours) * min_per_hour;
    if (run_min != time_step) {
      std::ostringstream text;
      text << "error in control file, the time interval of " << name << " is " << time_step
           << " min, but the run's step is " << run_min << " min";
      Fatal(text.str(), err::control_file);
    }
  }
  previous_step_hours = now;
}

void abflussmodellklasse::AdvanceObserved(long hour, long day, long month, long year) {
  tablefile_class& reader = *observed_reader;
  if (observed_end_count > 9) {
    std::ostringstream text;
    text << "INFO: observed runoff: actual date " << day << "." << month << "." << year << " "
         << hour << "h not found (end of discharge file at " << observed_date[2] << "."
         << observed_date[1] << "." << observed_date[0] << ", " << observed_date[3] << "h)";
    *diag << text.str() << "[end-entry]";
  }
  // Rows, line numbers and dates move together, so that an index names the same observation in all
  // three. The oldest row lands at the end and is overwritten below.
  std::rotate(observed_window.begin(), observed_window.begin() + 1, observed_window.end());
  std::rotate(observed_window_line.begin(), observed_window_line.begin() + 1,
              observed_window_line.end());
  std::rotate(observed_window_date.begin(), observed_window_date.begin() + 1,
              observed_window_date.end());
  const int last = window_rows - 1;
  if (observed_end_count <= 9) {
    TakeObservedRow(last);
    NextObservedRow();
    if (reader.status == table_status::past_end) {
      *diag << "INFO: end of discharge file reached!"
            << "[end-entry]";
      ++observed_end_count;
    } else {
      // This is the date of the row now waiting in the reader. At the end of the file it keeps its
      // last value, which the message above prints.
      reader.GetDate(&observed_date[0], &observed_date[1], &observed_date[2], &observed_date[3]);
      if (observed_date[0] < first_year_with_century) observed_date[0] += century_base;
    }
  } else {
    // Line number 0 marks a row that is not in the file. The date check below passes over it, and
    // its zeros fail the test for positive values in AddFitSums.
    std::fill(observed_window[last].begin(), observed_window[last].end(), 0.0f);
    observed_window_line[last] = 0;
  }
  // The current row carries the step's own date.
  const std::array<int, 4>& d = observed_window_date[window_now];
  if (observed_window_line[window_now] > 0 &&
      (d[0] != year || d[1] != month || d[2] != day || d[3] != hour)) {
    std::ostringstream text;
    text << "observed discharge file " << observed_path << ", line "
         << observed_window_line[window_now] << ": its date " << d[0] << " " << d[1] << " " << d[2]
         << " " << d[3] << " is not the date of the step, " << year << " " << month << " " << day
         << " " << hour << " (a row for each step of the run, without gaps or repeats)";
    Fatal(text.str(), routing_err::observed_format);
  }
}

void abflussmodellklasse::AddFitSums() {
  ++fit_step_count;
  statfile_entry* entry = nullptr;
  if (observed_series > 0 && observed_series < statfile_registry_count &&
      statfile_registry[observed_series].InUse())
    entry = &statfile_registry[observed_series];
  // Integer division leaves the thousands of the code as the mode, so 2004 gives 2.
  const int mode = qstat_code / 1000;
  if (entry != nullptr && (mode == stat_mode::zones_mean || mode == stat_mode::zones_sum)) {
    for (int i = 1; i <= nzones; ++i) {
      const int c = observed_column[i];
      entry->values[i] = c > 0 ? observed_window[window_now][c] : 0;
    }
  } else if (entry != nullptr &&
             (mode == stat_mode::listed_mean || mode == stat_mode::listed_sum)) {
    // Each listed subbasin's observed value at its list position.
    for (int k = 1; k < static_cast<int>(qstat->list_index.size()); ++k) {
      const int c = observed_column[qstat->list_index[k]];
      entry->values[k] = c > 0 ? observed_window[window_now][c] : 0;
    }
  }
  // The first fit_offset steps are counted but add nothing to the sums, while the observed values
  // for the statistics file have already been set above.
  if (fit_step_count <= fit_offset) return;
  for (int i = 1; i <= nzones; ++i) {
    const int c = observed_column[i];
    if (c <= 0) continue;
    const float s = zone_flow[0][i];
    // The simulated value of now is compared with all 21 rows, which gives one set of sums per
    // time shift. Row 12, for example, pairs it with the observation two steps later.
    for (int j = 0; j < window_rows; ++j) {
      const float o = observed_window[j][c];
      // Written as a negation so that a NaN is left out together with zero and negative values.
      if (!(o > 0)) continue;
      double* lin = &fit_lin[j][fit_sum::per_zone * i];
      const float d = s - o;
      lin[fit_sum::observed_n] += 1;
      lin[fit_sum::observed] += o;
      lin[fit_sum::observed_sq] += o * o;
      lin[fit_sum::pairs] += 1;
      lin[fit_sum::diff] += d;
      lin[fit_sum::diff_sq] += d * d;
      // The logarithm also needs a positive simulated value, so the log sums can hold fewer pairs
      // than the linear ones and carry their own counts.
      if (!(s > 0)) continue;
      double* lg = &fit_log[j][fit_sum::per_zone * i];
      const float lo = std::log(o), ls = std::log(s), ld = ls - lo;
      lg[fit_sum::observed_n] += 1;
      lg[fit_sum::observed] += lo;
      lg[fit_sum::observed_sq] += lo * lo;
      lg[fit_sum::pairs] += 1;
      lg[fit_sum::diff] += ld;
      lg[fit_sum::diff_sq] += ld * ld;
    }
  }
}

// -- water held --

double abflussmodellklasse::HeldWater() const {
  // The subbasins report m3, so their contents can be added without area weights.
  double held = 0;
  for (size_t i = 1; i < routing_subbasins.size(); ++i) held += routing_subbasins[i]->HeldWater();
  return held;
}

void abflussmodellklasse::TakeIrrigationFromLakes(long month) {
  // As the step: the warm-up and other regions take nothing.
  if (!On() || mpi_region != 0 || qg == nullptr || irrigation == nullptr || month < 1) return;
  for (size_t i = 1; i < routing_subbasins.size(); ++i)
    routing_subbasins[i]->TakeIrrigationFromLake();
}

double abflussmodellklasse::LakeExchange() const {
  double sum = 0;
  for (size_t i = 1; i < routing_subbasins.size(); ++i) sum += routing_subbasins[i]->LakeExchange();
  return sum;
}

void abflussmodellklasse::SetGroundwaterLink(bool on, int substeps) {
  if (!On()) return;
  // The setting is only passed on, so a call before the routing subbasins exist reaches none of
  // them.
  for (size_t i = 1; i < routing_subbasins.size(); ++i)
    routing_subbasins[i]->SetGroundwaterLink(on, substeps);
}

double abflussmodellklasse::Withdrawn() const {
  // withdrawn_m3 keeps growing over the steps, so this is the total so far and not the amount of
  // the last step.
  double taken = 0;
  for (size_t i = 1; i < routing_subbasins.size(); ++i) taken += routing_subbasins[i]->withdrawn_m3;
  return taken;
}
