// Abstractions and reservoirs of a routing subbasin: their set-up and what they do at the
// outlet each step.
#include <cstdlib>

#include "routing/abfluss_subbasin.h"

// -- constants --
namespace {
constexpr double m3_per_mm_km2 = 1000.0;  // 1 mm on 1 km2
constexpr double s_per_min = 60.0;

// The element code at the start of its text, 0 when there is none.
int CodeAt(const std::string& text) {
  // strtol skips leading blanks and stops at the first character that is not part of a number, so
  // "12 abc" gives 12.
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}
}  // namespace

// -- set-up --

void routingclass::SetSpeicherParams(std::FILE* control_file, int element, const std::string& text,
                                     int subintervals) {
  nsubint = subintervals;
  // Elements are numbered through: channels first, then abstractions, then reservoirs. With 3
  // channels and 2 abstractions, element 6 is reservoir 1.
  const int r = element - ChannelCount() - abstraction_count;
  const int code = CodeAt(text);
  reservoir_codes[r] = code;
  SP_class& sp = reservoirs[r];
  sp.warm_start = lake_switch != 0 ? lake_warm_start : 0;
  sp.ParseDescription(control_file, code, text);
  // Must run before the starting state is set below, because both ways of doing so walk the lake
  // cells collected here. A warm start reads the volume from the ponding grid; otherwise the
  // volume in element_state[0] is laid onto the cells.
  sp.InitLake();
  sp.WriteOutputHeader();
  if (sp.warm_start != 0)
    sp.ReadInitialLakeState();
  else
    sp.DistributeVolume(sp.element_state[0]);
}

void routingclass::SetAblaufModus(std::FILE* control_file, int element, const std::string& text,
                                  int subintervals, long year, long month, long day, long hour) {
  nsubint = subintervals;
  const int a = element - ChannelCount();
  const int code = CodeAt(text);
  abstraction_codes[a] = code;
  abstractions[a].ParseDescription(control_file, code, text, nsubint, year, month, day, hour);
}

// Reads the rules and gives each reservoir a first outflow, computed without inflow. The starting
// volume must already be set, as it limits that outflow.
void routingclass::InitReservoirs(std::FILE* control_file) {
  for (int r = 1; r <= reservoir_count; ++r) {
    SP_class& sp = reservoirs[r];
    sp.ReadRules(control_file);
    sp.outflow = sp.ComputeOutflow(0, 0, 0, 0, 0.0, time_step);
    const double volume = sp.element_state[0];
    // The outflow may not drain more than the reservoir holds in one step: 1800 m3 and a 60-minute
    // step allow at most 0.5 m3/s.
    if (sp.outflow * time_step * s_per_min > volume) sp.outflow = volume / s_per_min / time_step;
  }
}

void routingclass::ReadAbstractionRules(std::FILE* control_file) {
  for (int a = 1; a <= abstraction_count; ++a) abstractions[a].ReadRules(control_file);
}

void routingclass::FlushBuffers() {
  for (int a = 1; a <= abstraction_count; ++a) abstractions[a].FlushBuffers(1);
  for (int r = 1; r <= reservoir_count; ++r) reservoirs[r].FlushBuffers(1);
}

// -- the step at the outlet --

void routingclass::TakeIrrigationFromLake() {
  if (reservoir_count == 0 || irrigation == nullptr || maxirrig_from_reservoirs == nullptr ||
      zones == nullptr)
    return;
  SP_class& last = reservoirs[reservoir_count];
  if (!last.IsLake()) return;
  const int z = OwnZone();
  // Over the zone, as the step books it.
  const double zone_km2 = zones[z].rel * zones[0].rel;
  // The array holds mm to withdraw at this point. RouteElements reads the same entry for its
  // balance and afterwards overwrites it with the volume held.
  last.TakeIrrigation((*maxirrig_from_reservoirs)[0][z] * zone_km2 * m3_per_mm_km2);
}

void routingclass::RouteElements(bool dated, long year, long month, long day, long hour) {
  slot_rows& flow = *zone_flow;
  std::vector<slot_rows>& sub = *zone_flow_sub;
  const int z = OwnZone();
  // Row 0 is the water, the rows after it are the tracers.
  const int rows = ntracers + 1;
  const double area = static_cast<double>(tg_area) / relative_area_factor;  // of the outlet [km2]
  // Irrigation counts reservoir water over the subbasin's own zone.
  const double zone_km2 = zones != nullptr ? zones[z].rel * zones[0].rel : 0.0;
  const double step_s = s_per_min * time_step;
  const bool with_reservoirs = reservoir_count > 0;
  double irrigation_m3 = 0;
  if (dated && irrigation != nullptr && maxirrig_from_reservoirs != nullptr)
    irrigation_m3 = (*maxirrig_from_reservoirs)[0][z] * zone_km2 * m3_per_mm_km2;

  // Starts anew each step. It is handed to every abstraction and afterwards charged to the last
  // reservoir.
  abstraction_total = 0;
  double handed_on_m3 = 0;  // to internal inflows, from the last reservoir
  if (abstraction_count > 0) {
    const SP_class* last = with_reservoirs ? &reservoirs[reservoir_count] : nullptr;
    // A lake offers what its cells hold now: the soil model has changed the ponding since
    // the last step.
    double held = 0;
    if (last != nullptr) held = last->IsLake() ? last->ReadLakeState(lake_read) : last->Volume();
    // Irrigation's water may already be off a lake's cells.
    if (last != nullptr) held -= irrigation_m3 - last->irrigation_taken_m3;
    // Expressed in mm over the outlet's area: 500000 m3 on 50 km2 are 10 mm. Irrigation water not
    // yet off the cells has been deducted: of 1000 m3 with 600 already taken, 400 are held back.
    available_water =
        last != nullptr ? static_cast<float>(held / (area * m3_per_mm_km2)) : flow[0][z];
    for (int a = 1; a <= abstraction_count; ++a) {
      AL_class& al = abstractions[a];
      float x =
          al.ComputeAbstraction(flow, abstraction_total, available_water, year, month, day, hour);
      if (last == nullptr) {
        // Without a reservoir the water comes straight out of the outlet's flow, and the step
        // value is then rebuilt as the mean of the sub-intervals so that the two agree. With a
        // reservoir nothing is removed here; WaterBalance takes it below.
        x = TakeFromSlot(z, x);
        double mean = 0;
        for (int s = 1; s <= nsubint; ++s) mean += sub[0][s][z];
        flow[0][z] = static_cast<float>(mean / nsubint);
      }
      element_flow[0] = MmToM3s(x, static_cast<float>(area), time_step);
      for (int j = 1; j < rows; ++j)
        element_flow[j] = last != nullptr ? static_cast<float>(last->element_state[j]) : flow[j][z];
      if (dated) al.AppendOutputRow(year, month, day, hour, element_flow);
      if (al.FeedsInflow() && al.Connected()) {
        // Internal inflows have their columns after those of the zones. Each sub-interval gets the
        // same rate.
        const int k = nzones + al.code;
        for (int s = 1; s <= nsubint; ++s)
          for (int j = 0; j < rows; ++j) sub[j][s][k] = element_flow[j];
        flow[0][k] = element_flow[0];
        if (last != nullptr) handed_on_m3 += element_flow[0] * step_s;
      } else if (last == nullptr && dated) {
        withdrawn_m3 += x * area * m3_per_mm_km2;
      }
    }
  }

  // Reservoirs work in series: the outflow of one replaces the flow at the outlet and is the
  // inflow of the next, so their order matters. Irrigation and abstractions are charged to the
  // last one alone.
  for (int r = 1; r <= reservoir_count; ++r) {
    SP_class& sp = reservoirs[r];
    const bool is_last = r == reservoir_count;
    const double irrigation_here = is_last ? irrigation_m3 : 0.0;
    const double abstraction_here =
        is_last && dated ? abstraction_total * area * m3_per_mm_km2 : 0.0;
    element_flow[0] = MmToM3s(flow[0][z], static_cast<float>(area), time_step);
    sp.WaterBalance(time_step, flow, element_flow, year, month, day, hour, irrigation_here,
                    abstraction_here);
    flow[0][z] = M3sToMm(static_cast<float>(sp.outflow), static_cast<float>(area), time_step);
    // The outflow leaves with the tracer values of the reservoir, and all sub-intervals get the
    // same flow, so variation within the step ends here.
    for (int j = 1; j < rows; ++j) flow[j][z] = static_cast<float>(sp.element_state[j]);
    for (int s = 1; s <= nsubint; ++s)
      for (int j = 0; j < rows; ++j) sub[j][s][z] = flow[j][z];
    // An undated call still routes the water but leaves the irrigation supply, the withdrawal sum
    // and the output rows untouched.
    if (!dated) continue;
    if (is_last) {
      // Offers the remaining volume to irrigation in mm over the subbasin's own zone, not over the
      // outlet's area: 40000 m3 on 20 km2 are 2 mm.
      if (maxirrig_from_reservoirs != nullptr && zone_km2 > 0) {
        (*maxirrig_from_reservoirs)[0][z] =
            static_cast<float>(sp.Volume() / (zone_km2 * m3_per_mm_km2));
        for (int j = 1; j < rows; ++j)
          (*maxirrig_from_reservoirs)[j][z] = static_cast<float>(sp.element_state[j]);
      }
      // What left the reservoir and did not go on to an internal inflow left the model.
      withdrawn_m3 += sp.m3[balance_term::Irrig] + sp.m3[balance_term::Abstr] - handed_on_m3;
    }
    sp.AppendOutputRow(year, month, day, hour);
  }
}
