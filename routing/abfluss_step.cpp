// The step of a routing subbasin: start states, channel routing through lag and parallel
// linear storages, inflows, the outlet with irrigation and river infiltration, the
// river-flow table, and the water the subbasin holds.
#include <algorithm>
#include <cmath>
#include <new>
#include <sstream>

#include "routing/abfluss_subbasin.h"

// -- constants --
namespace {
constexpr double log2_e = 1.442695041111;  // half-life = log2(e) * mean life
constexpr float min_per_h = 60.0f;
constexpr float h_per_day = 24.0f;
// A column number counts the four date columns, while GetValue counts values from 0: column 7 of
// the file is value 2.
constexpr int first_value_column = 5;  // columns counted with the four date columns
constexpr int first_year_with_century = 1000;
constexpr int century_base = 1900;
constexpr int inflow_file_end = 35, inflow_date_mismatch = 36;
constexpr double m3_per_mm_km2 = 1000.0;  // 1 mm on 1 km2
constexpr double s_per_min = 60.0;
// Has to equal window_now in routing/abfluss_run.cpp, where the window is moved.
constexpr int observed_now = 10;  // window row of the current step

// Concentration of two waters mixed.
float Mix(float w1, float c1, float w2, float c2) {
  // WeightedMean expects both concentrations first and then both amounts, the reverse of the pairs
  // used here.
  return static_cast<float>(routingclass::WeightedMean(c1, c2, w1, w2));
}
}  // namespace

// -- links --

void routingclass::SetIrrigationDemand(irrigation_demand* demand) {
  irrigation = demand;
}

// -- start states --

void routingclass::InitStates(slot_rows* flows, std::vector<slot_rows>* flows_sub,
                              std::vector<slot_rows>* buffers, const observed_rows* window,
                              const std::vector<int>* columns) {
  // Only the addresses are kept. The arrays belong to the model and must outlive this object.
  zone_flow = flows;
  zone_flow_sub = flows_sub;
  lag_buffer = buffers;
  observed_window = window;
  observed_column = columns;

  // Channels are numbered with the single tributaries first, then the summed ones, then the
  // inflows, so the inflows start after ol_count + sumtrib_count. Their start discharge is turned
  // from m3/s into mm per step on the channel's own catchment area.
  for (int c = ol_count + sumtrib_count + 1; c <= ChannelCount(); ++c) {
    const int z = InflowOfChannel(c);
    (*zone_flow)[0][ChannelZone(c)] = M3sToMm(inflow_values[0][z], catchment_area[c], time_step);
  }
  for (int c = 1; c <= ChannelCount(); ++c) {
    // Position 0 is unused, and the extra nsubint positions are there because the shift in
    // RouteChannel reads that far beyond the position it writes.
    const size_t size = static_cast<size_t>(wqtab[c].storage_elements) + nsubint + 1;
    for (int z : ChannelSlots(c)) {
      for (int j = 0; j <= ntracers; ++j) {
        std::vector<float>& buffer = (*lag_buffer)[j][z];
        try {
          buffer.assign(size, 0.0f);
        } catch (const std::bad_alloc&) {
          Fatal("error allocating memory for flow-arrays", err::allocation);
        }
        float start = (*zone_flow)[j][z];
        // Only the water of a tributary can start from an observation. Concentrations and inflows
        // keep the start value already in their slot.
        if (j == 0 && !IsInflowChannel(c)) start = ObservedOr(z, start);
        std::fill(buffer.begin() + 1, buffer.end(), start);
      }
    }
  }
}

void routingclass::InitStorages() {
  for (int c = 1; c <= ChannelCount(); ++c) {
    channel_table& w = wqtab[c];
    const float start = (*zone_flow)[0][ChannelZone(c)];
    const int r = FindTableRow(c, start);
    for (int i = 1; i <= w.nsub; ++i) {
      for (int s = 1; s <= nsubint; ++s) {
        // Outflow equal to inflow is the steady state of a linear storage, so a constant flow
        // passes unchanged. A share of 0 puts all of it into the main channel.
        w.Out(i, s) = start;
        w.Share(i, s) = 0;
      }
      // The lag holds delta positions behind the first nsubint ones. With a block of 50, 4
      // sub-intervals and a delta of 6, element 2 ends at 60. A first step with the same delta
      // then joins on without gap or overlap.
      w.lag_end[i] = (i - 1) * w.block + nsubint + w.delta[r];
    }
  }
}

// The observed value of a zone's column when the channel takes observed input.
float routingclass::ObservedOr(int zone, float simulated) const {
  // Slots above nzones belong to inflows and have no entry in the column list, so they are turned
  // away before the lookup.
  if (method_two == 0 || zone > nzones || observed_column == nullptr ||
      observed_window == nullptr || observed_window->empty())
    return simulated;
  const int column = (*observed_column)[zone];
  if (column == 0) return simulated;
  const float observed = (*observed_window)[observed_now][column];
  // An observed 0 counts as a value. A negative number or NaN fails the comparison and leaves the
  // simulated flow in use.
  return observed >= 0 ? observed : simulated;
}

std::vector<int> routingclass::ChannelSlots(int c) const {
  std::vector<int> slots;
  // For a summed channel the members come first and the slot that receives their sum comes last.
  // Other channels have just the one slot.
  if (IsSumtrib(c))
    for (int m : members[c]) slots.push_back(zone_index[m]);
  slots.push_back(ChannelZone(c));
  return slots;
}

// -- withdrawals --

float routingclass::Withdraw(float* series, int n, float amount) {
  // A zero or negative amount needs no limit, and a negative one adds water to the series.
  if (!(amount > 0)) {
    for (int s = 1; s <= n; ++s) series[s] -= amount;
    return amount;
  }
  double sum = 0;
  bool below = false;
  for (int s = 1; s <= n; ++s) {
    sum += series[s];
    below = below || series[s] - amount < 0;
  }
  if (!below) {
    for (int s = 1; s <= n; ++s) series[s] -= amount;
    return amount;
  }
  // Not every sub-interval can give the amount: take at most the mean, in proportion.
  const double mean = sum / n;
  // A series without water gives nothing, and the division by mean below is avoided.
  if (!(mean > 0)) return 0;
  const double taken = std::min<double>(amount, mean);
  const double keep = 1 - taken / mean;
  for (int s = 1; s <= n; ++s) series[s] = static_cast<float>(series[s] * keep);
  return static_cast<float>(taken);
}

// Area over which a zone slot's water is given [km2].
double routingclass::SlotArea(int zone) const {
  // The share of the total area, freed from the area factor, times the total in km2: a share of
  // 0.2 with factor 1 in 500 km2 gives 100 km2.
  return static_cast<double>(shares->area_share[zone]) / shares->area_factor[zone] *
         shares->area_share[0];
}

double routingclass::ChannelArea(int c) const {
  if (IsInflowChannel(c)) return catchment_area[c];
  double w = 0;
  // A summed channel carries the water of all its slots, so their areas are added. HeldWater needs
  // this area to turn mm into m3.
  for (int z : ChannelSlots(c))
    w += static_cast<double>(shares->area_share[z]) / shares->area_factor[z];
  return IsSumtrib(c) ? w * shares->area_share[0] : SlotArea(ChannelZone(c));
}

float routingclass::TakeFromSlot(int zone, float amount) {
  std::vector<std::vector<float>>& series = (*zone_flow_sub)[0];
  std::vector<float> one(nsubint + 1);
  // The slot's values lie in separate rows, one per sub-interval, while Withdraw needs them side
  // by side. They are copied out and back, with index 0 unused. Nothing is booked here, because
  // Route books river infiltration itself.
  for (int s = 1; s <= nsubint; ++s) one[s] = series[s][zone];
  const float taken = Withdraw(one.data(), nsubint, amount);
  for (int s = 1; s <= nsubint; ++s) series[s][zone] = one[s];
  return taken;
}

// Takes amount [mm/step] from a slot's sub-interval series and books it.
void routingclass::WithdrawFromSlot(int zone, float amount) {
  // What is booked is the amount actually taken, which can be less than the amount asked for.
  withdrawn_m3 += TakeFromSlot(zone, amount) * SlotArea(zone) * m3_per_mm_km2;
}

// -- channel routing --

void routingclass::RouteChannel(int c, int zone) {
  channel_table& w = wqtab[c];
  const int n = nsubint;
  const int block = w.block;
  std::vector<std::vector<float>>& cf = channel_flow;
  // The elements lie in series from nsub down to 1. channel_flow is both input and output: the
  // water leaving one element is the input of the next, and after the loop it is the outflow of
  // the channel.
  for (int i = w.nsub; i >= 1; --i) {
    // The largest sub-interval flow picks the table row, so one delay holds for the whole step.
    const int d = w.delta[FindTableRow(c, MaxOfSubintervals(cf[0].data()))];
    for (int j = 1; j <= ntracers; ++j) {
      routing_tracer_record& t = (*tracers)[j];
      if (t.radioactive != 1) continue;
      // Turns d sub-intervals into negative days: 48 of them at 60 min per step and 2 per step
      // give -1. With a half_time of 1 day the factor is exp(-1 / 1.4427) = 0.5. It is stored in
      // the shared tracer record and overwritten for the next element.
      const float days = static_cast<float>(d) * time_step / n / min_per_h / (-h_per_day);
      t.decay_factor_sub = t.half_time > 0 ? std::exp(days / (t.half_time * log2_e)) : 0;
    }
    const int b = (i - 1) * block;
    // With b = 0, n = 2 and d = 3 the input goes to positions 6 and 7 and moves to 4 and 5 in the
    // shift below. The first n positions leave in this step. b + d + n has to stay inside the
    // block, or the lag would reach into the next element.
    const int p0 = b + d + n + 1;  // first position of this step's input
    const int end = w.lag_end[i];
    if (p0 > end + 1) {
      // The lag grew: the step's water is spread over the gap and its own positions.
      const int gap = p0 - end - 1;
      double sum = 0;
      for (int s = 1; s <= n; ++s) sum += cf[0][s];
      // Keeps the volume: inputs 4 and 2 with a gap of 1 give 2 for the gap and 2.67 and 1.33 for
      // the input positions, again 6 in all.
      const double scale = static_cast<double>(n) / (n + gap);
      for (int j = 0; j <= ntracers; ++j) {
        std::vector<float>& buf = (*lag_buffer)[j][zone];
        for (int p = end + 1; p < p0; ++p)
          buf[p] = j == 0 ? static_cast<float>(sum / (n + gap)) : cf[j][1];
        for (int s = 1; s <= n; ++s)
          buf[p0 + s - 1] = j == 0 ? static_cast<float>(cf[0][s] * scale) : cf[j][s];
      }
    } else {
      // Unchanged or shrunk: water still buffered where the input goes joins it, and what
      // lies beyond joins the last input position.
      std::vector<float>& water = (*lag_buffer)[0][zone];
      const int last = p0 + n - 1;
      for (int s = 1; s <= n; ++s) {
        const int p = p0 + s - 1;
        // Positions beyond the lag end can hold leftovers of earlier shifts, so they count as
        // empty.
        const float old = p <= end ? water[p] : 0.0f;
        for (int j = 1; j <= ntracers; ++j) {
          float& conc = (*lag_buffer)[j][zone][p];
          // Needs the amount that was there before, so the concentrations are mixed before the
          // water is added below.
          conc = p <= end ? Mix(cf[0][s], cf[j][s], old, conc) : cf[j][s];
        }
        water[p] = cf[0][s] + old;
      }
      for (int p = last + 1; p <= end; ++p) {
        for (int j = 1; j <= ntracers; ++j) {
          std::vector<float>& conc = (*lag_buffer)[j][zone];
          // The same order as above: mix with the old amounts, then move the water. Clearing
          // position p keeps it from being counted twice.
          conc[last] = Mix(water[last], conc[last], water[p], conc[p]);
          conc[p] = 0;
        }
        water[last] += water[p];
        water[p] = 0;
      }
    }
    // One step on: the buffer moves by a step of sub-intervals.
    for (int j = 0; j <= ntracers; ++j) {
      std::vector<float>& buf = (*lag_buffer)[j][zone];
      const bool decays = j >= 1 && (*tracers)[j].radioactive == 1;
      const float factor = decays ? static_cast<float>((*tracers)[j].decay_factor_sub) : 1.0f;
      // Reads n positions ahead of the one it writes, so going upwards in place never reads a
      // value already replaced.
      for (int q = b + 1; q <= b + block; ++q) buf[q] = decays ? buf[q + n] * factor : buf[q + n];
    }
    // After the shift the input ends at b + d + n, which is p0 - 1.
    w.lag_end[i] = p0 - 1;

    // Main channel and flood plain storages, side by side, per sub-interval slot.
    const std::vector<float>& water = (*lag_buffer)[0][zone];
    float leaving = water[b + 1];
    for (int s = 2; s <= n; ++s) leaving = std::max(leaving, water[b + s]);
    // The largest leaving flow sets one flood plain share for all sub-intervals of the step.
    const float phi = w.flood_share[FindTableRow(c, leaving)];
    const double k_main = kh[c], k_flood = kv[c];
    for (int s = 1; s <= n; ++s) {
      const double in = water[b + s];
      const double out_before = w.Out(i, s);
      const double share = w.Share(i, s);
      // Each storage mixes its new input with its own part of the earlier outflow. An input of 10,
      // k_main 0.6, an earlier outflow of 5 and no flood plain give 10 * 0.4 + 0.6 * 5 = 7.
      // out_before belongs to the same sub-interval one step ago, so k acts over a whole step.
      const double main = in * (1 - phi) * (1 - k_main) + k_main * out_before * (1 - share);
      const double flood = in * phi * (1 - k_flood) + k_flood * out_before * share;
      const float out = static_cast<float>(main + flood);
      cf[0][s] = out;
      w.Out(i, s) = out;
      // The next step needs this share to split the outflow between the two storages again. A dry
      // element takes the current flood share instead, which avoids 0 / 0.
      w.Share(i, s) = main + flood > 0 ? static_cast<float>(flood / (main + flood)) : phi;
    }
  }
}

// -- the step --

void routingclass::Route(long year, long month, long day, long hour) {
  slot_rows& flow = *zone_flow;
  std::vector<slot_rows>& sub = *zone_flow_sub;
  const bool dated = month >= 1;
  const int z = OwnZone();
  const int n = nsubint;
  const int rows = ntracers + 1;

  // Irrigation takes its demand from the tributaries, each zone once per step.
  if (dated && irrigation != nullptr && maxirrig != nullptr) {
    for (int c = 1; c <= ol_count + sumtrib_count; ++c)
      for (int p : ChannelSlots(c)) {
        if ((*maxirrig)[0][p] != 0) continue;
        // Stored before the withdrawal, so the table shows the water that was there to take. A
        // value other than 0 then keeps the zone from being served twice.
        for (int j = 0; j < rows; ++j) (*maxirrig)[j][p] = sub[j][1][p];
        WithdrawFromSlot(p, static_cast<float>((*irrigation)[p].sx));
      }
  }

  // Own runoff.
  for (int s = 1; s <= n; ++s) {
    // The outlet below overwrites the slot of the own zone, so its runoff has to be read first.
    // Only the water is weighted by area, not the concentrations.
    tg_outflow[0][s] = area_weight[0] * sub[0][s][z];
    for (int j = 1; j < rows; ++j) tg_outflow[j][s] = sub[j][s][z];
  }

  for (int c = 1; c <= ChannelCount(); ++c) {
    const int N = ChannelZone(c);
    if (dated && river != nullptr && !IsInflowChannel(c)) {
      // What the soil took leaves the model whole; what the slot cannot give now is owed.
      for (int p : ChannelSlots(c)) {
        riverflow_table_entry& e = (*river)[p];
        const double area = SlotArea(p);
        // The soil leaves a rate in m3/s here. It becomes m3 for the step, and the next line
        // stores it back as mm on the slot's area.
        const double taken_m3 = e.river_infiltration * time_step * s_per_min;
        e.river_infiltration = taken_m3 / (area * m3_per_mm_km2);
        const double asked_m3 = taken_m3 + river_owed_m3[p];
        const double asked_mm = asked_m3 / (area * m3_per_mm_km2);
        const double given_m3 =
            asked_mm > 0 ? TakeFromSlot(p, static_cast<float>(asked_mm)) * area * m3_per_mm_km2 : 0;
        // With 100 m3 taken by the soil, 20 owed from before and 90 given, 30 stay owed. The full
        // 100 are booked as withdrawn, and HeldWater subtracts the debt, so the balance still
        // closes.
        river_owed_m3[p] = std::max(0.0, asked_m3 - given_m3);
        withdrawn_m3 += taken_m3;
      }
    }
    double summed_weight = 0;
    if (IsSumtrib(c)) {
      const std::vector<int> slots = ChannelSlots(c);
      for (int p : slots)
        summed_weight += static_cast<double>(shares->area_share[p]) / shares->area_factor[p];
      for (int s = 1; s <= n; ++s) {
        double water = 0;
        for (int p : slots)
          water +=
              static_cast<double>(shares->area_share[p]) / shares->area_factor[p] * sub[0][s][p];
        for (int j = 1; j < rows; ++j) {
          double mass = 0;
          for (int p : slots)
            mass += static_cast<double>(shares->area_share[p]) / shares->area_factor[p] *
                    sub[0][s][p] * sub[j][s][p];
          sub[j][s][N] = water > 0 ? static_cast<float>(mass / water) : 0.0f;
        }
        // N is itself one of the slots, and the tracer sums above still read its old water, so the
        // water is written last. Weights 0.2 and 0.1 with 3 and 6 mm give 1.2 / 0.3 = 4 mm.
        sub[0][s][N] = summed_weight > 0 ? static_cast<float>(water / summed_weight) : 0.0f;
      }
    }
    if (IsInflowChannel(c) && inflow_modes[InflowOfChannel(c)] == inflow_mode::intern) {
      for (int s = 1; s <= n; ++s)
        sub[0][s][N] = M3sToMm(sub[0][s][N], catchment_area[c], time_step);
      for (int j = 0; j < rows; ++j) flow[j][N] = sub[j][1][N];
    }
    for (int s = 1; s <= n; ++s) {
      channel_flow[0][s] = IsInflowChannel(c) ? sub[0][s][N] : ObservedOr(N, sub[0][s][N]);
      for (int j = 1; j < rows; ++j) channel_flow[j][s] = sub[j][s][N];
    }
    RouteChannel(c, N);
    for (int s = 1; s <= n; ++s) {
      const float o = channel_flow[0][s];
      float x = 0;
      if (IsSumtrib(c))
        x = static_cast<float>(o * relative_area_factor / shares->area_share[z] * summed_weight);
      else if (IsInflowChannel(c))
        x = o * catchment_area[c] / tg_area * relative_area_factor;
      else
        x = area_weight[c] / shares->area_factor[N] * o;
      for (int j = 1; j < rows; ++j)
        tg_outflow[j][s] = static_cast<float>(
            WeightedMean(tg_outflow[j][s], channel_flow[j][s], tg_outflow[0][s], x));
      tg_outflow[0][s] += x;
    }
  }

  // Outlet: the sub-intervals' series and the step's mean.
  for (int j = 0; j < rows; ++j) tg_outflow[j][0] = 0;
  for (int s = 1; s <= n; ++s) {
    // This series is what a subbasin further down reads as its tributary.
    for (int j = 0; j < rows; ++j) sub[j][s][z] = tg_outflow[j][s];
    tg_outflow[0][0] += tg_outflow[0][s];
  }
  const float total = tg_outflow[0][0];
  // The step's concentration is weighted by flow. Without outflow it stays 0, and the division is
  // avoided.
  if (total > 0)
    for (int j = 1; j < rows; ++j)
      for (int s = 1; s <= n; ++s) tg_outflow[j][0] += tg_outflow[j][s] * tg_outflow[0][s] / total;
  // tg_outflow[0][0] keeps the sum over the sub-intervals, while the zone flow gets their mean.
  flow[0][z] = total / n;
  for (int j = 1; j < rows; ++j) flow[j][z] = tg_outflow[j][0];

  // Irrigation at the outlet.
  if (dated && irrigation != nullptr && maxirrig != nullptr && (*maxirrig)[0][z] == 0) {
    const zone_record& demand = (*irrigation)[z];
    (*maxirrig)[0][z] =
        static_cast<float>(flow[0][z] * shares->area_share[z] / demand.rel / relative_area_factor);
    for (int j = 1; j < rows; ++j) (*maxirrig)[j][z] = flow[j][z];
    // Demand is in mm on the area behind rel and is turned into mm at the outlet: 2 mm with a rel
    // of 0.05 and a share of 0.1 are 1 mm. The maxirrig line above converts the other way.
    const float outlet_demand =
        static_cast<float>(demand.rel / shares->area_share[z] * demand.sx * relative_area_factor);
    WithdrawFromSlot(z, outlet_demand);
    // Withdraw may have taken less than the demand, so the mean is formed anew from the series.
    double mean = 0;
    for (int s = 1; s <= n; ++s) mean += sub[0][s][z];
    flow[0][z] = static_cast<float>(mean / n);
  }

  // The elements come last because they work on the finished outlet flow.
  RouteElements(dated, year, month, day, hour);
}

// -- inflows per step --

void routingclass::ReadExternalInflows(slot_rows& flows, long year, long month, long day,
                                       long hour) {
  for (int z = 1; z <= inflow_count; ++z) {
    if (inflow_modes[z] != inflow_mode::external) continue;
    tablefile_class& reader = *inflow_readers[z];
    const std::string& file = inflow_files[z];
    if (reader.status == table_status::past_end)
      Fatal("error reading from " + file + " (or from its buffer) for inflow " +
                std::to_string(inflow_codes[z]) + "\nreached end of file!",
            inflow_file_end);
    // One row is used per call and its date must match the step exactly, so a second call in the
    // same step would end with code 36.
    reader.GetDate(&inflow_date[0], &inflow_date[1], &inflow_date[2], &inflow_date[3]);
    if (inflow_date[0] < first_year_with_century) inflow_date[0] += century_base;
    if (inflow_date[0] != year || inflow_date[1] != month || inflow_date[2] != day ||
        inflow_date[3] != hour) {
      std::ostringstream text;
      text << "error comparing dates in " << file << ":\n     read: " << inflow_date[0] << "."
           << inflow_date[1] << "." << inflow_date[2] << ", " << inflow_date[3]
           << ". h,\nshould be: " << year << "." << month << "." << day << ", " << hour << ". h.\n";
      Fatal(text.str(), inflow_date_mismatch);
    }
    // The inflow's code is its slot number above nzones, so codes have to lie between 1 and the
    // number of inflows for which the arrays are sized.
    const int slot = nzones + inflow_codes[z];
    const int c = ol_count + sumtrib_count + z;
    const int column = inflow_columns[z] - first_value_column;
    // The tracer values stand directly after the discharge, in tracer order.
    for (int j = 1; j <= ntracers; ++j) flows[j][slot] = reader.GetValue(column + j);
    float q = reader.GetValue(column);
    // A missing or negative discharge brings no water, as in the abstraction tables.
    if (!(q >= 0) || q == nodata_value) {
      // One warning per inflow is enough, as later gaps are treated the same way without a
      // message.
      if (inflow_warned[z] == 0) {
        inflow_warned[z] = 1;
        *diag << "WARNING: inflow " << inflow_codes[z] << ": " << file
              << " holds a missing or negative discharge (" << q << ") first in the line of "
              << inflow_date[0] << " " << inflow_date[1] << " " << inflow_date[2] << " "
              << inflow_date[3] << "; such values are taken as 0[end-entry]";
      }
      q = 0;
    }
    flows[0][slot] = M3sToMm(q, catchment_area[c], time_step);
    reader.Next();
  }
}

// -- river-flow table --

void routingclass::SetRiverflowTable(riverflow_table* table, int number) {
  river = table;
  if (river == nullptr) return;
  // Setting a table clears the debts, so a change during the run would lose water still owed.
  river_owed_m3.assign(river->entries.size(), 0.0);
  for (int c = 1; c <= ol_count + sumtrib_count; ++c)
    for (int p : ChannelSlots(c)) {
      riverflow_table_entry& e = (*river)[p];
      e.tg_index = number;
      e.channel_index = c;
      e.area = SlotArea(p);  // the slot's water lies over this area, not the channel's
    }
  UpdateRiverflowTable();
}

void routingclass::UpdateRiverflowTable() {
  if (river == nullptr) return;
  const slot_rows& flow = *zone_flow;
  for (int c = 1; c <= ol_count + sumtrib_count; ++c)
    for (int p : ChannelSlots(c)) {
      riverflow_table_entry& e = (*river)[p];
      const float f = flow[0][p];
      for (int j = 0; j <= ntracers; ++j) e.flow_mm[j] = flow[j][p];
      // Route has used up the last infiltration by now. Clearing it keeps the same amount from
      // being taken again in the next step.
      e.river_infiltration = 0;
      e.reserved_exchange = 0;
      // The soil may take the flow less what it still owes the river.
      const double owed_mm = river_owed_m3[p] / (e.area * m3_per_mm_km2);
      e.flowm3s = MmToM3s(static_cast<float>(std::max(0.0, f - owed_mm)),
                          static_cast<float>(e.area), time_step);
      e.speed = wqtab[c].v[FindTableRow(c, f)];
    }
}

// -- water held --

double routingclass::HeldWater() const {
  double held = 0;
  // Before InitStates there is no lag buffer, and the channels count as empty.
  for (int c = 1; c <= ChannelCount() && lag_buffer != nullptr; ++c) {
    const channel_table& w = wqtab[c];
    const std::vector<float>& water = (*lag_buffer)[0][ChannelZone(c)];
    double mm = 0;
    for (int i = 1; i <= w.nsub; ++i) {
      const int b = (i - 1) * w.block;
      // The first nsubint positions have already passed into the storages, so counting starts
      // behind them and ends at the lag end.
      for (int p = b + nsubint + 1; p <= w.lag_end[i]; ++p) mm += water[p];
      const double k_main = kh[c], k_flood = kv[c];
      for (int s = 1; s <= nsubint; ++s) {
        const double out = w.Qaus[static_cast<size_t>(i) * w.slots + s];
        const double share = w.qvzuq[static_cast<size_t>(i) * w.slots + s];
        // This content satisfies new = old + in - out for the storage rule in RouteChannel. With k
        // 0.6, outflows of 5 and then 7 hold 7.5 and 10.5, which matches an input of 10. Both k
        // have to be below 1.
        mm += k_main / (1 - k_main) * out * (1 - share) + k_flood / (1 - k_flood) * out * share;
      }
    }
    // Each position and slot is a rate per full step that lasts one sub-interval, hence the
    // division by nsubint.
    held += mm / nsubint * ChannelArea(c) * m3_per_mm_km2;
  }
  for (int r = 1; r <= reservoir_count; ++r) held += reservoirs[r].Volume();
  // Owed water was already booked as withdrawn but is still in the channels, so it is subtracted
  // here.
  for (double owed : river_owed_m3) held -= owed;
  return held;
}

double routingclass::LakeExchange() const {
  double sum = 0;
  for (int r = 1; r <= reservoir_count; ++r) sum += reservoirs[r].Exchange();
  return sum;
}

int routingclass::FirstRowTravelHours() const {
  int longest = 0;
  for (int c = 1; c <= ChannelCount(); ++c)
    longest = std::max(longest, static_cast<int>(wqtab[c].t[1]));
  return longest;
}
