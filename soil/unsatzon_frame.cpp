// Soil model step frame: the begin of a step shifts the travel-time zones and opens the
// statistics; the end turns the zone at the outlet into subbasin runoff through one
// linear storage each for direct runoff and interflow, adds the baseflow, forms Qg and
// writes the statistics and grids.
// Ref.: Chow, Maidment and Mays (1988), Applied Hydrology, sec. 8.4 (linear reservoir).
#include "soil/unsatzon_frame.h"

#include <cmath>
#include <string>

#include "soil/unsatzon.h"
#include "soil/unsatzon_setup.h"

namespace {

// Clears the sums of a zone record, keeping its code and share.
void ClearSums(zone_record& z) {
  z.n = z.sx = z.RelCellSum = 0;
}

// A record that reports one value as its mean.
void SetMean(zone_record& z, double value) {
  z.n = 1;
  z.RelCellSum = 1;
  z.sx = value;
}

double MeanOf(const zone_record& z) {
  return z.RelCellSum > 0 ? z.sx / z.RelCellSum : 0.0;
}

}  // namespace

// -- begin of a step --

void unsatzonmodellklasse::BeginTimeStep(long hour, long day, long month, long year) {
  if (flow_control == 0) return;
  this->hour = step_hour = hour;
  this->day = step_day = day;
  this->month = step_month = month;
  this->year = step_year = year;
  substeps_done = substeps_added = 0;
  WriteProgress(name, hour, day, month, year, option_flags);

  // Runoff in zone t reaches zone 1, the outlet, t - 1 steps later.
  for (auto* zones_of : {&zoneFZT_QD, &zoneFZT_QI})
    for (auto& tracer : *zones_of)
      for (std::size_t j = 1; j < tracer.size(); ++j) {
        std::vector<zone_record>& z = tracer[j];
        const std::size_t m = z.size() - 1;
        for (std::size_t l = 2; l <= m; ++l) {
          z[l - 1].n = z[l].n;
          z[l - 1].sx = z[l].sx;
          z[l - 1].RelCellSum = z[l].RelCellSum;
        }
        if (m >= 1) ClearSums(z[m]);
      }

  for (soil_statistic* s :
       {&stat_gwstand, &stat_gwn, &stat_macro, &stat_substeps, &stat_infilt, &stat_sb1, &stat_sb2,
        &stat_transit, &stat_root, &stat_infex, &stat_qd, &stat_qi, &stat_qb, &stat_gwin,
        &stat_gwex, &stat_qg, &stat_qdrain, &stat_pond})
    if (s->stat) s->stat->BeginStep();
  for (int i = 1; i < static_cast<int>(tracers.size()); ++i)
    if (tracers[i].statistics) tracers[i].statistics->BeginStep();

  // The sub-steps add into these directly, also while their files are off.
  for (zone_record& z : stat_qb.zones) ClearSums(z);
  for (int i = 1; i < static_cast<int>(tracers.size()); ++i)
    for (zone_record& z : tracers[i].zone_table) ClearSums(z);
}

// -- end of a step --

// Zone 1 left in this step; zone m leaves m - 1 steps later over the weight zone 1 carries at
// every step's end. A linear storage of outflow q holds q g / d, which makes its inflow minus
// its outflow equal its change.
double unsatzonmodellklasse::HeldInTransit(int j) const {
  double held = 0;
  for (const auto* zones_of : {&zoneFZT_QD, &zoneFZT_QI}) {
    const std::vector<zone_record>& z = (*zones_of)[0][j];
    if (z.size() < 2 || !(z[1].RelCellSum > 0)) continue;
    for (std::size_t m = 2; m < z.size(); ++m) held += z[m].sx / z[1].RelCellSum;
  }
  const auto stored = [this](float k, float outflow) {
    const linear_storage s = LinearStorage(time_step, k, surface_routing_active);
    return s.d > 0 ? static_cast<double>(outflow) * s.g / s.d : 0.0;
  };
  return held + stored(kelsqd[j], (*QDd)[0][j]) + stored(kelsqi[j], (*QIi)[0][j]);
}

void unsatzonmodellklasse::EndTimeStep() {
  if (flow_control == 0) return;
  AddStoreStatistics();
  if (mpi_region == 0) {
    for (int j = 1; j <= nzones; ++j) {
      if (!Qg)
        Fatal("Qg[" + std::to_string(j) +
                  "] not initialized (may be, tracer module not linked? -> programmers error!)",
              soil_err::runoff_missing);
      const linear_storage direct = LinearStorage(time_step, kelsqd[j], surface_routing_active);
      const linear_storage inter = LinearStorage(time_step, kelsqi[j], surface_routing_active);
      const auto route = [&](std::vector<std::vector<std::vector<zone_record>>>& zones_of,
                             discharge_arrays& in, discharge_arrays& out, const linear_storage& s) {
        for (int i = 0; i <= ntracers; ++i)
          in[i][j] = static_cast<float>(MeanOf(zones_of[i][j][1]));
        const double w = StorageOutflow(s, in[0][j], out[0][j]);
        for (int i = 1; i <= ntracers; ++i)
          out[i][j] = static_cast<float>(
              w > 0 ? (s.d * in[i][j] * in[0][j] + s.g * out[i][j] * out[0][j]) / w : 0.0);
        out[0][j] = static_cast<float>(w);
      };

      route(zoneFZT_QD, *QD, *QDd, direct);
      if (stat_qd.stat) stat_qd.stat->Add(0, 0, j, (*QDd)[0][j], 1);

      // A losing subbasin gives no baseflow.
      zone_record& b = stat_qb.zones[j];
      const double base = b.RelCellSum > 0 ? b.sx / b.RelCellSum : 0.0;
      (*QBb)[0][j] = static_cast<float>(base > 0 ? base : 0.0);
      SetMean(b, (*QBb)[0][j]);

      route(zoneFZT_QI, *QI, *QIi, inter);
      SetMean(stat_qi.zones[j], (*QIi)[0][j]);

      // Glacier runoff enters once, in the step the snow model handed it over.
      const float own = (*QDd)[0][j] + (*QIi)[0][j] + (*QBb)[0][j];
      glacier_runoff[j] = glacier_inflow[j];
      glacier_inflow[j] = 0;
      (*Qg)[0][j] = own + glacier_runoff[j];
      if (stat_qg.stat) stat_qg.stat->Add(0, 0, j, (*Qg)[0][j], 1);
      if (stat_transit.stat) stat_transit.stat->Add(0, 0, j, HeldInTransit(j), 1);
    }
  }

  for (soil_statistic* s :
       {&stat_gwstand, &stat_gwn, &stat_infilt, &stat_macro, &stat_substeps, &stat_sb1, &stat_sb2,
        &stat_transit, &stat_root, &stat_infex, &stat_qd, &stat_qi, &stat_qb, &stat_gwin,
        &stat_gwex, &stat_qg, &stat_qdrain, &stat_pond})
    if (s->stat) s->stat->EndStep(step_year, step_month, step_day, step_hour, 1);

  if (substeps_done > substeps_added) AddStepSums();
  for (soil_grid* g : {&SB_1_grid, &SB_2_grid, &ROOTgrid}) WriteGridOutput(g->index);
  for (soil_grid* g : {&theta, &hydraulic_heads, &geodetic_heads, &q_down})
    WriteStackOutput(g->index);
  for (soil_grid* g :
       {&groundwater_distance, &Theta_in_GWLEVEL, &groundwater_recharge, &macropore_infiltration,
        &number_of_substeps, &Capillar_Uprise, &Percolation, &groundwater_level,
        &infiltration_excess, &infiltration_saturation, &directflow, &interflow, &baseflow,
        &river_infiltration, &river_exfiltration, &ponding_storage, &drainage_flow})
    WriteStepGrid(*g);

  EndStepTracerGrids();
  // Tracer rows: the concentration of all of row 0, the three runoff components mixed with
  // the glacier runoff, which carries none.
  for (int i = 1; i <= ntracers && Qg; ++i) {
    const bool has_record = i < static_cast<int>(tracers.size());
    for (int j = 1; j <= nzones; ++j) {
      if (has_record && j < static_cast<int>(tracers[i].zone_table.size()))
        (*QBb)[i][j] = static_cast<float>(MeanOf(tracers[i].zone_table[j]));
      const double s = (*QBb)[0][j] + (*QIi)[0][j] + (*QDd)[0][j] + glacier_runoff[j];
      (*Qg)[i][j] =
          static_cast<float>(s > 0 ? ((*QBb)[0][j] * (*QBb)[i][j] + (*QIi)[0][j] * (*QIi)[i][j] +
                                      (*QDd)[0][j] * (*QDd)[i][j]) /
                                         s
                                   : 0.0);
      if (has_record && j < static_cast<int>(tracers[i].zone_table.size()))
        SetMean(tracers[i].zone_table[j], (*Qg)[i][j]);
    }
    if (has_record && tracers[i].statistics)
      tracers[i].statistics->EndStep(step_year, step_month, step_day, step_hour, 1);
  }
}
