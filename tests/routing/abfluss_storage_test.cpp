#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/irrigtable.h"
#include "routing/abfluss.h"
#include "soil/irrigate.h"
#include "tests/routing/routing_fixture.h"

namespace {

std::string Channel(double area_km2, int length_m) {
  return "kh=1, kv=2, Bm=5, Bv=20, Tm=1, Mm=30, Mv=20, I=0.001, L=" + std::to_string(length_m) +
         ", AE=" + std::to_string(area_km2);
}

// Routing subbasin 4: a tributary channel of two sub-channels, a summed tributary of
// zones 2 and 3, an inflow and a reservoir; a second routing subbasin 6 with a tributary
// and no elements below it.
class RoutingStorage : public RoutingBasin {
 protected:
  RoutingSection Network(const std::string& inflow_mode = "constant 0.5",
                         const std::string& time_step = "15") {
    RoutingSection s;
    s.time_step = time_step;
    s.range = "100.0 1000.0 4 2";
    s.extra_sections = "[abstraction_rule_reservoir_1]\n2\n1000 0\n3000 10\n";
    s.descriptions = "TG 4 (AE=4, AF=1)\nOL 1 (" + Channel(1, 600) + ")\nSUMTRIB 2 & 3 (" +
                     Channel(2, 200) + ")\nZL 1 (mode = " + inflow_mode + ", " + Channel(10, 1000) +
                     ")\nSP 1 (file = r.txt V0 = 2000 C0 = 0)\n"
                     "TG 6 (AE=2, AF=1)\nOL 5 (" +
                     Channel(1, 300) + ")\n";
    return s;
  }
  // Built and started from Qg, with its river-flow table when one is given.
  std::unique_ptr<abflussmodellklasse> Start(const RoutingSection& s, Runoff& q,
                                             riverflow_table* table) {
    auto m = MakeOrThrow(s);
    m->SetQg(&q.qg);
    m->InitRouting();
    if (table) m->SetRiverflowTable(table);
    return m;
  }
  // The end of a run, which writes the routing section.
  static void End(abflussmodellklasse& m, const char* name) {
    m.SetStorageFileName(name, 0);
    m.SetInitialized(1);
    m.FreeMemory();
  }
  void AddTracer() {
    tracer_info_entry t;
    t.name = "cl";
    t.path = in_dir;
    t.statext = "stat";
    t.statcode = 2001;
    tracer_table.push_back(t);
  }
};

TEST_F(RoutingStorage, SectionTextAndReadBack) {
  AddTracer();
  discharge_arrays qg(1, 8);
  for (int i = 1; i <= 8; ++i) qg[0][i] = 1.f;
  riverflow_table table(8);
  auto m = MakeOrThrow(Network());
  m->SetQg(&qg);
  m->InitRouting();
  m->SetRiverflowTable(&table);
  routingclass& r = *m->routing_subbasins[1];
  ASSERT_EQ(r.wqtab[1].nsub, 2);
  ASSERT_EQ(r.wqtab[1].storage_elements + 2, 12);  // a break after ten values
  ASSERT_EQ(r.wqtab[2].storage_elements + 2, 5);
  ASSERT_EQ(r.wqtab[3].storage_elements + 2, 8);
  // Values that tell where they come from: buffers 1000 * tracer + 100 * slot + position,
  // outflows 10 * channel + sub-channel + slot / 10, shares sub-channel / 100 + slot / 10.
  for (int c = 1; c <= 3; ++c) {
    channel_table& w = r.wqtab[c];
    for (int s = 1; s <= w.nsub; ++s)
      for (int t = 1; t <= 2; ++t) {
        w.Out(s, t) = 10.f * c + s + t / 10.f;
        w.Share(s, t) = s / 100.f + t / 10.f;
      }
  }
  for (int slot : {1, 2, 3, 9})
    for (int i = 0; i <= 1; ++i) {
      std::vector<float>& b = m->lag_buffer[i][slot];
      for (size_t p = 1; p < b.size(); ++p) b[p] = 1000.f * i + 100.f * slot + p;
    }
  for (int slot : {1, 2, 3}) {
    table[slot].flow_mm[0] = slot;
    table[slot].flow_mm[1] = slot + 0.5;
    table[slot].flowm3s = 2 * slot;
    table[slot].speed = 0.25;
  }
  r.reservoirs[1].element_state = {2500, 0.75};
  r.river_owed_m3[1] = 340.5;
  r.river_owed_m3[3] = 0.25;
  // What the next step takes: per zone z river water z + 0.25 at concentration z + 0.5 and
  // reservoir water 10 z at z / 4. The constant inflow carries nothing: the control file
  // gives its water.
  for (int z = 1; z <= 8; ++z) {
    (*m->maxirrig)[0][z] = z + 0.25f;
    (*m->maxirrig)[1][z] = z + 0.5f;
    (*m->from_reservoirs)[0][z] = 10.f * z;
    (*m->from_reservoirs)[1][z] = z / 4.f;
  }
  std::ostringstream g;
  g << "[routing_model]\n"
    << "4 (routing subbasin with tributaries 1\n";
  // Channel 1 (zone 1): 12 buffer values per tracer, two sub-channels with lag ends.
  g << "0 1 (tracer/flow index and tributary subbasin)\n"
    << "101 102 103 104 105 106 107 108 109 110 \n111 112 \n"
    << "1 1 (tracer/flow index and tributary subbasin)\n"
    << "1101 1102 1103 1104 1105 1106 1107 1108 1109 1110 \n1111 1112 \n"
    << "11.1 11.2  (wqtab[local tributary 1].Qaus[subchannel 1][1..2])\n"
    << "0.11 0.21000001 (wqtab[local tributary 1].qvzuq[subchannel 1])\n"
    << r.wqtab[1].lag_end[1] << " (wqtab[local tributary 1].lag_end[subchannel 1])\n"
    << "12.1 12.2  (wqtab[local tributary 1].Qaus[subchannel 2][1..2])\n"
    << "0.120000005 0.22 (wqtab[local tributary 1].qvzuq[subchannel 2])\n"
    << r.wqtab[1].lag_end[2] << " (wqtab[local tributary 1].lag_end[subchannel 2])\n"
    << "1 1.5 (riverflow_table[1].flow_mm[2])\n"
    << "2 0.25 (riverflow_table[1].flowm3s/speed\n"
    << "340.5 (river debt [m3] of zone 1)\n";
  // The summed tributary: its member zone 3, then its own zone 2, each with the channel's
  // sub-channel lines.
  for (int slot : {3, 2}) {
    g << "0 " << slot << " (tracer/flow index and tributary subbasin)\n";
    for (int p = 1; p <= 5; ++p) g << 100 * slot + p << " ";
    g << "\n1 " << slot << " (tracer/flow index and tributary subbasin)\n";
    for (int p = 1; p <= 5; ++p) g << 1000 + 100 * slot + p << " ";
    g << "\n21.1 21.2  (wqtab[local tributary 2].Qaus[subchannel 1][1..2])\n"
      << "0.11 0.21000001 (wqtab[local tributary 2].qvzuq[subchannel 1])\n"
      << r.wqtab[2].lag_end[1] << " (wqtab[local tributary 2].lag_end[subchannel 1])\n"
      << slot << " " << slot + 0.5 << " (riverflow_table[" << slot << "].flow_mm[2])\n"
      << 2 * slot << " 0.25 (riverflow_table[" << slot << "].flowm3s/speed\n"
      << (slot == 3 ? "0.25" : "0") << " (river debt [m3] of zone " << slot << ")\n";
  }
  // The inflow (slot 8 + 1): no break after a tracer's last value; its own channel 3.
  g << "0 9 (tracer/flow index and external inflow)\n"
    << "901 902 903 904 905 906 907 908 1 9 (tracer/flow index and external inflow)\n"
    << "1901 1902 1903 1904 1905 1906 1907 1908 \n"
    << "31.1 31.2  (wqtab[local tributary 3].Qaus[subchannel 1][1..2])\n"
    << "0.11 0.21000001 (wqtab[local tributary 3].qvzuq[subchannel 1])\n"
    << r.wqtab[3].lag_end[1] << " (wqtab[local tributary 3].lag_end[subchannel 1])\n"
    << "1 (number of reservoirs)\n"
    << "2500 0.75  (reservoir 1)\n\n\n";
  const std::string first = g.str();
  End(*m, "state_0");
  const std::string text = TempDir::Read(dir.Path("state_0"));
  ASSERT_EQ(text.substr(0, first.size()), first);
  const std::string rest = text.substr(first.size());
  EXPECT_EQ(rest.rfind("6 (routing subbasin with tributaries 5\n0 5 (", 0), 0u) << rest;
  // After the routing subbasins, what routing leaves for the next step, and the section's end.
  std::ostringstream next;
  next << "0 (number of reservoirs)\n\n\n"
       << "8 0 (water routing leaves for the next step: zones, internal inflows)\n";
  for (int z = 1; z <= 8; ++z)
    next << z << " " << z + 0.25 << " " << z + 0.5 << " " << 10 * z << " " << z / 4.0 << " (zone "
         << z
         << ": river water, then reservoir water for irrigation [mm/step], each with its 1 "
            "concentrations)\n";
  next << "\n";
  ASSERT_GE(rest.size(), next.str().size());
  EXPECT_EQ(rest.substr(rest.size() - next.str().size()), next.str());

  // A warm start takes every value back: written again, the section is the same text.
  riverflow_table fresh(8);
  auto warm = MakeOrThrow(Network());
  warm->SetQg(&qg);
  warm->InitRouting();
  warm->SetRiverflowTable(&fresh);
  warm->SetStorageFileName("state_0", 1);
  EXPECT_EQ(fresh[2].flow_mm[1], 2.5);
  EXPECT_EQ(warm->routing_subbasins[1]->river_owed_m3[1], 340.5);
  EXPECT_EQ((*warm->from_reservoirs)[1][3], 0.75f);
  End(*warm, "again_0");
  EXPECT_EQ(TempDir::Read(dir.Path("again_0")), text);

  // A file of an older version, without the debt lines and without the water for the next
  // step, reads as no debt and as a run's start, with a warning for each.
  std::string older = text, as_started = text;
  for (size_t at = older.find(" (river debt"); at != std::string::npos;
       at = older.find(" (river debt", at)) {
    const size_t from = older.rfind('\n', at) + 1, to = older.find('\n', at) + 1;
    as_started.replace(as_started.find(older.substr(from, to - from)), to - from,
                       "0" + older.substr(at, to - at));
    older.erase(from, to - from);
  }
  ASSERT_EQ(older.find("river debt"), std::string::npos);
  const size_t block = older.find("8 0 (water routing leaves");
  ASSERT_NE(block, std::string::npos);
  older.erase(block, older.size() - block - 1);
  // No river or reservoir water for irrigation yet.
  std::ostringstream started;
  started << "8 0 (water routing leaves for the next step: zones, internal inflows)\n";
  for (int z = 1; z <= 8; ++z)
    started << z << " 0 0 0 0 (zone " << z
            << ": river water, then reservoir water for irrigation [mm/step], each with its 1 "
               "concentrations)\n";
  const size_t started_at = as_started.find("8 0 (water routing leaves");
  as_started.replace(started_at, as_started.size() - started_at - 1, started.str());
  dir.Write("older_0", older);
  riverflow_table older_table(8);
  auto from_older = MakeOrThrow(Network());
  from_older->SetQg(&qg);
  from_older->InitRouting();
  from_older->SetRiverflowTable(&older_table);
  const size_t before = capture.ConsoleText().size();
  from_older->SetStorageFileName("older_0", 1);
  const std::string said = capture.ConsoleText().substr(before);
  for (const char* missing : {" holds no river debt", " holds no water that routing left"}) {
    const std::string warning = "the storage content file " + dir.Path("older_0") + missing;
    const size_t at = said.find(warning);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(warning, at + 1), std::string::npos) << said;  // once per file
  }
  End(*from_older, "older_again_0");
  EXPECT_EQ(TempDir::Read(dir.Path("older_again_0")), as_started);
}

// Ten steps in one run, and five steps with the storage file, then five after a warm
// start, give the same routed discharge within the file's six digits. A storm runs over
// the split, so lags, storages, the inflow channel and the reservoir differ from a cold
// start's and carry over only through the file.
TEST_F(RoutingStorage, WarmStartContinuesTheRun) {
  constexpr int steps = 10, half = 5;
  std::ostringstream inflow;
  inflow << "Q\n";
  for (int t = 0; t < steps; ++t) inflow << "2001 3 1 " << t << " " << 0.5 + t * t * 0.3 << "\n";
  dir.Write("in.txt", inflow.str());
  const RoutingSection s = Network("extern in.txt 2 5", "60");
  const auto run = [&](abflussmodellklasse& m, Runoff& q, int from, int to) {
    std::vector<float> routed;
    for (int t = from; t < to; ++t) {
      for (int z = 1; z <= 8; ++z) q.qg[0][z] = t >= 2 && t < 8 ? 20.f * z : 0.2f;
      m.TimeStep(t, 1, 3, 2001);
      for (int z = 1; z <= 8; ++z) routed.push_back(m.zone_flow[0][z]);
    }
    return routed;
  };
  Runoff q;
  q.Set(0.2f);
  riverflow_table table(8);
  std::vector<float> whole;
  {
    auto m = Start(s, q, &table);
    whole = run(*m, q, 0, steps);
  }
  {
    auto m = Start(s, q, &table);
    run(*m, q, 0, half);
    End(*m, "storage.ftz_0");
  }
  start[3] = half;  // the second run starts at hour 5
  const auto second_half = [&](int readgrids) {
    q.Set(0.2f);
    riverflow_table fresh(8);
    auto m = Start(s, q, &fresh);
    m->SetStorageFileName("storage.ftz_0", readgrids);
    return run(*m, q, half, steps);
  };
  const std::vector<float> warm = second_half(1);
  ASSERT_EQ(warm.size(), 8u * (steps - half));
  double largest_gap = 0;
  const std::vector<float> cold = second_half(0);
  for (size_t k = 0; k < warm.size(); ++k) {
    const float expected = whole[8 * half + k];
    EXPECT_NEAR(warm[k], expected, 1e-5 * std::fabs(expected) + 1e-9) << k;
    largest_gap =
        std::max(largest_gap, std::fabs(cold[k] - expected) / (std::fabs(expected) + 1e-9));
  }
  EXPECT_GT(largest_gap, 0.01);  // without the file the second half runs differently
}

// The soil takes river water sized on the last step's flow while a summed tributary's zone
// falls dry, and the run is split while that river owes water: the second half carries the
// debt over and gives the continuous run's flows, withdrawals and river capacities.
TEST_F(RoutingStorage, RunSplitWhileARiverOwesWater) {
  constexpr int steps = 12, split = 5;
  RoutingSection s;
  s.descriptions = "TG 5 (AE=2, AF=1)\nOL 6 (" + ChannelValues(9) + ")\nTG 4 (AE=6, AF=1)\nOL 1 (" +
                   ChannelValues(7) + ")\nSUMTRIB 2 & 3 (" + ChannelValues(5) + ")\nOL 5 (" +
                   ChannelValues(1) + ")\n";
  const int rivers[] = {1, 2, 3, 5};
  // Per step: what routing withdrew, the flows of every zone and the capacities offered.
  const auto run = [&](abflussmodellklasse& m, Runoff& q, riverflow_table& table, int from,
                       int to) {
    std::vector<double> seen;
    for (int t = from; t < to; ++t) {
      for (int z : rivers) table[z].river_infiltration = std::min(0.1, table[z].flowm3s);
      for (int z = 1; z <= 6; ++z)
        q.qg[0][z] = z == 2 && t >= 3 && t < 7 ? 0.01f : 0.5f + 0.1f * static_cast<float>(t % 3);
      const double withdrawn = m.Withdrawn();
      m.TimeStep(t, 1, 3, 2001);
      seen.push_back(m.Withdrawn() - withdrawn);
      for (int z = 1; z <= 8; ++z) seen.push_back(m.zone_flow[0][z]);
      for (int z : rivers) seen.push_back(table[z].flowm3s);
    }
    return seen;
  };
  Runoff q;
  q.Set(0.5f);
  riverflow_table table(8);
  std::vector<double> whole;
  {
    auto m = Start(s, q, &table);
    whole = run(*m, q, table, 0, steps);
  }
  {
    q.Set(0.5f);
    riverflow_table first_table(8);
    auto m = Start(s, q, &first_table);
    run(*m, q, first_table, 0, split);
    ASSERT_GT(m->routing_subbasins[2]->river_owed_m3[2], 100.0);  // [m3]
    End(*m, "storage.ftz_0");
  }
  start[3] = split;
  q.Set(0.5f);
  riverflow_table second_table(8);
  auto m = Start(s, q, &second_table);
  m->SetStorageFileName("storage.ftz_0", 1);
  const std::vector<double> second = run(*m, q, second_table, split, steps);
  const size_t per_step = whole.size() / steps;
  ASSERT_EQ(second.size(), per_step * (steps - split));
  for (size_t k = 0; k < second.size(); ++k) {
    const double expected = whole[per_step * split + k];
    EXPECT_NEAR(second[k], expected, 1e-6 * std::fabs(expected) + 1e-9)
        << "step " << split + k / per_step << ", value " << k % per_step;
  }
}

// An internal inflow fed by an abstraction of a description routed after its own takes the
// water that abstraction gave in the step before. A run split through the storage content
// file in a storm hands that water over and goes on as the continuous run, to the bit.
TEST_F(RoutingStorage, AnInflowFedFromADescriptionRoutedAfterItGoesOnAfterASplit) {
  constexpr int steps = 10, split = 5;
  RoutingSection s;
  s.descriptions = "TG 4 (AE=4, AF=1)\nOL 1 (" + Channel(1, 600) + ")\nZL 1 (mode = intern, " +
                   Channel(10, 1000) + ")\nTG 6 (AE=2, AF=1)\nOL 5 (" + Channel(1, 300) +
                   ")\nAL 1 (= intern 0 0.5 10)\n";
  const auto run = [&](abflussmodellklasse& m, Runoff& q, int from, int to) {
    std::vector<float> routed;
    for (int t = from; t < to; ++t) {
      for (int z = 1; z <= 8; ++z) q.qg[0][z] = t >= 2 && t < 7 ? 5.f * z * (t - 1) : 0.2f;
      m.TimeStep(t, 1, 3, 2001);
      for (int z = 1; z <= 9; ++z) routed.push_back(m.zone_flow[0][z]);
    }
    return routed;
  };
  Runoff q;
  q.Set(0.2f);
  std::vector<float> whole;
  {
    auto m = Start(s, q, nullptr);
    whole = run(*m, q, 0, steps);
  }
  {
    q.Set(0.2f);
    auto m = Start(s, q, nullptr);
    run(*m, q, 0, split);
    End(*m, "storage.ftz_0");
  }
  start[3] = split;
  q.Set(0.2f);
  auto m = Start(s, q, nullptr);
  m->SetStorageFileName("storage.ftz_0", 1);
  const std::vector<float> second = run(*m, q, split, steps);
  ASSERT_EQ(second.size(), 9u * (steps - split));
  for (size_t k = 0; k < second.size(); ++k)
    EXPECT_EQ(second[k], whole[9 * split + k])
        << "step " << split + k / 9 << ", slot " << k % 9 + 1;
}

// Irrigation on demand over the real irrigation and routing models: the fields of subbasin
// 2 take water from its reservoir and its river, those of subbasin 4 from its river, which
// gives less than they ask; a running irrigation goes on scaled by each step's shortage. A
// run split through the storage content file (and the amounts, which the soil model carries
// in its IRRIG grid) irrigates and routes on as the continuous run, to the bit.
TEST_F(RoutingStorage, ARunningSurfaceWaterIrrigationGoesOnAfterASplit) {
  constexpr int steps = 12, split = 6;
  constexpr float deficit_mm = (0.3f - 0.1f) * 0.5f * 1000 / 24;  // (SBHIGH - SB_1) x root depth
  RoutingSection s;
  s.extra_sections = "[abstraction_rule_reservoir_2]\n2\n1000 0\n1e6 1\n";
  s.descriptions = "TG 2 (AE=2, AF=1)\nOL 1 (" + Channel(1, 600) +
                   ")\nSP 2 (file = r2.txt V0 = 9000 C0 = 0)\nTG 4 (AE=2, AF=1)\nOL 3 (" +
                   Channel(1, 600) + ")\n";
  // The grids of the soil model that irrigation reads: a root zone too dry all along.
  raster.AddGrid("zonegrid_soilmodel", 0.f);
  for (int c = 1; c <= 4; ++c)
    for (int r = 1; r <= 2; ++r) raster.Grid("zonegrid_soilmodel")[r][c] = raster.zone_grid()[r][c];
  const std::pair<const char*, float> grids[] = {
      {"precipitation", 0},      {"irrigation_codes", 0}, {"Max_Pumping", 100},
      {"irrigation_amounts", 0}, {"SB_1_grid", 0.1f},     {"SBLOW_grid", 0.2f},
      {"SBHIGH_grid", 0.3f},     {"ETR2ETP", 1},          {"root_depth1", 0.5f}};
  for (const auto& [id, value] : grids) raster.AddGrid(id, value);
  float** codes = raster.Grid("irrigation_codes");
  codes[1][2] = codes[1][4] = 1;  // the cells of subbasins 2 and 4
  std::unique_ptr<irrigation_table_entry[]> table(new irrigation_table_entry[2]);
  table[0].code = 1;
  table[1].method = irrigation_method::suction_demand;
  table[1].origin = 2;
  const std::string irrigation_section =
      dir.Write("irrigation.cntrl", "[irrigation]\n1\n60\ngw.sta 2001\nsw.sta 2001\n");
  float** amounts = raster.Grid("irrigation_amounts");

  // Per step: both fields' amounts, the reservoir's volume, every routed flow and the rivers'
  // flows the soil sees.
  const auto run = [&](int from, int to, bool ends, bool continues) {
    Runoff q;
    q.Set(0.4f);
    riverflow_table river(8);
    auto m = Start(s, q, &river);
    if (continues) m->SetStorageFileName("storage.ftz_0", 1);
    int error = 0;
    irrigationclass irrigation(error, capture.Diag(), registry.data(), statfile_registry_count,
                               "irrigation", irrigation_section, Settings(), table.get());
    EXPECT_EQ(error, 0);
    m->SetIrrigationDemand(irrigation.GetIrrigationDemand());
    irrigation.SetRiverflowTable(&river);
    irrigation.SetMaxIrrig(m->GetMaxIrrig(), m->GetMaxIrrigFromReservoirs());
    irrigation.SetRoutingTarget(m->GetRoutingTarget());
    irrigation.SetAbfrel(m->GetAbfrel());
    irrigation.SetInitialized(1);
    std::vector<double> seen;
    for (int t = from; t < to; ++t) {
      for (int z = 1; z <= 8; ++z) q.qg[0][z] = 0.4f + 0.05f * static_cast<float>(t % 4);
      irrigation.TimeStep(t, 1, 3, 2001);
      m->TimeStep(t, 1, 3, 2001);
      seen.push_back(amounts[1][2]);
      seen.push_back(amounts[1][4]);
      seen.push_back(m->routing_subbasins[1]->reservoirs[1].Volume());
      for (int z = 1; z <= 8; ++z) seen.push_back(m->zone_flow[0][z]);
      for (int z = 1; z <= 4; ++z) seen.push_back(river[z].flowm3s);
    }
    irrigation.FreeMemory();
    if (ends) End(*m, "storage.ftz_0");
    return seen;
  };
  const std::vector<double> whole = run(0, steps, false, false);
  const size_t per_step = whole.size() / steps;
  // Both fields irrigate at the split, by less than they ask.
  for (int field : {0, 1}) {
    EXPECT_GT(whole[per_step * split + field], 0) << field;
    EXPECT_LT(whole[per_step * split + field], 0.99 * deficit_mm) << field;
  }
  raster.Fill("irrigation_amounts", 0);
  run(0, split, true, false);
  start[3] = split;
  const std::vector<double> second = run(split, steps, false, true);
  ASSERT_EQ(second.size(), per_step * (steps - split));
  for (size_t k = 0; k < second.size(); ++k)
    EXPECT_EQ(second[k], whole[per_step * split + k])
        << "step " << split + k / per_step << ", value " << k % per_step;
}

TEST_F(RoutingStorage, WhichRunsReadTheSection) {
  Runoff q;
  q.Set(1.f);
  const RoutingSection s = Network();
  for (int readgrids : {0, 1, 2, 3, 4, 7}) {
    SCOPED_TRACE(readgrids);
    const bool reads = readgrids != 0 && readgrids != 2 && readgrids != 4;
    auto m = Start(s, q, nullptr);
    if (reads)
      ExpectFatal(61, "error opening storage content file " + dir.Path("missing_0"),
                  [&] { m->SetStorageFileName("missing_0", readgrids); });
    else
      m->SetStorageFileName("missing_0", readgrids);
  }
  // Without the soil model there is no name: nothing is read and "storage.ftz" is written.
  auto m = Start(s, q, nullptr);
  m->SetStorageFileName(nullptr, 1);
  m->SetInitialized(1);
  m->FreeMemory();
  EXPECT_EQ(TempDir::Read(dir.Path("storage.ftz")).rfind("[routing_model]\n4 (", 0), 0u);
}

TEST_F(RoutingStorage, UnwritableSectionIsAWarning) {
  Runoff q;
  q.Set(1.f);
  std::filesystem::create_directory(dir.Path("storage.ftz"));  // no file opens there
  std::filesystem::create_directory(dir.Path("named_0"));
  struct write_case {
    const char* name;
    const char* says;
  } const cases[] = {
      {nullptr, " \n(no filename was given or model version \ndoesn\u00b4t support this feature"},
      {"named_0", "\" \n(model version doesn\u00b4t support this feature or write access error)"},
  };
  for (const write_case& k : cases) {
    auto m = Start(Network(), q, nullptr);
    m->SetStorageFileName(k.name, 0);
    m->SetInitialized(1);
    const size_t before = capture.ConsoleText().size();
    m->FreeMemory();
    const std::string said = capture.ConsoleText().substr(before);
    EXPECT_NE(said.find("couldn\u00b4t open file "), std::string::npos) << said;
    EXPECT_NE(said.find(k.says), std::string::npos) << said;
  }
}

// A full disk shows when the section's buffer is flushed at the close: the writing error.
TEST_F(RoutingStorage, FullDiskIsAWritingError) {
  Runoff q;
  q.Set(1.f);
  std::filesystem::create_symlink("/dev/full", dir.Path("full_0"));
  auto m = Start(Network(), q, nullptr);
  m->SetStorageFileName("full_0", 0);
  m->SetInitialized(1);
  ExpectFatal(18, "full_0 (disk full", [&] { m->FreeMemory(); });
}

TEST_F(RoutingStorage, SectionThatDoesNotMatchTheRun) {
  Runoff q;
  q.Set(1.f);
  riverflow_table table(8);
  {
    auto m = Start(Network(), q, &table);
    End(*m, "good_0");
  }
  const std::string good = TempDir::Read(dir.Path("good_0"));
  const std::string path = dir.Path("bad_0");
  struct damage_case {
    const char* name;
    std::string from, to;
    const char* says;
    int position;       // 0: none in the message
    const char* place;  // the line and word met, and what was expected there
  };
  // Positions: 1 the subbasin line, 1 per tracer line, 2 per sub-channel and river pair.
  const damage_case cases[] = {
      {"no section", "[routing_model]", "[routing]",
       "error looking for the section routing_model in ", 0, "lines hold no line with"},
      {"subbasin code", "4 (routing subbasin", "5 (routing subbasin",
       "error reading subbasin code in file ", 1,
       ": \"5\" where the block of routing subbasin 4 expects its code 4"},
      {"tracer", "0 2 (tracer", "1 2 (tracer", "error reading tracer code in file ", 14,
       ": \"1\" where the block of routing subbasin 4 expects the line \"0 2 (tracer"},
      {"tributary", "0 2 (tracer", "0 7 (tracer", "error reading tributary index in file ", 14,
       ": \"0\" where the block of routing subbasin 4 expects the line \"0 2 (tracer"},
      {"inflow slot", "0 9 (tracer", "0 1 (tracer", "error reading tributary index in file ", 19,
       "expects the line \"0 9 (tracer"},
      {"reservoirs", "1 (number of reservoirs)", "2 (number of reservoirs)",
       "error reading reservoir code in file ", 22, ": \"2\" where the block of routing subbasin "},
      {"lag end", " (wqtab[local tributary 2].lag_end", "9 (wqtab[local tributary 2].lag_end",
       "error reading lag end in file ", 11, "9\" where the block of routing subbasin "},
      {"negative river debt", "0 (river debt [m3] of zone 2)", "-1 (river debt [m3] of zone 2)",
       "error reading river debt in file ", 18, "expects a river debt [m3] of 0 or more"},
      {"cut short", " (wqtab[local tributary 3].Qaus", "", "error reading qvzuq in file ", 21,
       "; the file ends after line "},
      {"next step cut short", " 0 0 (zone 3:", "",
       "error reading the irrigation water of subbasin 3 in file ", 0,
       "; the file ends after line 55 where 2 numbers were expected"},
  };
  for (const damage_case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string text = good;
    const size_t at = text.find(k.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, k.from.size(), k.to);
    if (k.to.empty()) text.resize(at);
    dir.Write("bad_0", text);
    auto m = Start(Network(), q, &table);
    std::string says = k.says + path;
    if (k.position > 0) says += " (position " + std::to_string(k.position) + ")";
    ExpectFatal(71, says, [&] { m->SetStorageFileName("bad_0", 1); });
    const std::string console = capture.ConsoleText();
    EXPECT_NE(console.find(k.place, console.rfind(says)), std::string::npos) << console;
  }
}

}  // namespace
