#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "routing/abfluss.h"
#include "tests/routing/routing_fixture.h"

namespace {

// The routing model's per-slot arrays for a routing subbasin built by hand.
struct ModelArrays {
  slot_rows flow;
  std::vector<slot_rows> sub;
  std::vector<slot_rows> buffers;
  observed_rows window;
  std::vector<int> columns;

  ModelArrays(int ntracers, int slots, int nsubint)
      : flow(ntracers + 1, std::vector<float>(slots + 1, 0.0f)),
        sub(ntracers + 1, slot_rows(nsubint + 1, std::vector<float>(slots + 1, 0.0f))),
        buffers(ntracers + 1, slot_rows(slots + 1)),
        columns(slots + 1, 0) {}
  // The step's start: every sub-interval takes the step's value.
  void Spread() {
    for (size_t k = 0; k < flow.size(); ++k)
      for (size_t s = 1; s < sub[k].size(); ++s) sub[k][s] = flow[k];
  }
  void Link(routingclass& r) { r.InitStates(&flow, &sub, &buffers, &window, &columns); }
};

// Channel 1 made a cascade of nsub sub-channels with one lag, one flood share and the
// recession factors given.
void HandChannel(routingclass& r, int nsub, int lag, float phi, float k_main, float k_flood) {
  channel_table& w = r.wqtab[1];
  std::fill(w.delta.begin(), w.delta.end(), lag);
  std::fill(w.flood_share.begin(), w.flood_share.end(), phi);
  w.nsub = nsub;
  w.max_delta = lag;
  w.block = r.nsubint + lag;
  w.storage_elements = w.block * nsub;
  w.slots = r.nsubint + 2;
  w.Qaus.assign(static_cast<size_t>(nsub + 2) * w.slots, 0.0f);
  w.qvzuq.assign(w.Qaus.size(), 0.0f);
  w.lag_end.assign(nsub + 2, 0);
  r.kh[1] = k_main;
  r.kv[1] = k_flood;
}

double Choose2(int n) {
  return (n + 2) * (n + 1) / 2.0;
}

// -- channel routing --

TEST_F(OneSubbasin, ChannelClosedForms) {
  const float K = std::exp(-60.f / 60 / 3);  // k = 3 h, hourly
  for (int nsubint : {1, 4}) {
    SCOPED_TRACE(nsubint);
    for (int nsub : {1, 3}) {
      SCOPED_TRACE(nsub);
      auto r = Make(1, 0, 0, 60, nsubint);
      r->SetChannel(1, 1, {}, 0, Channel(5, 1, 1), {1, 1000, 4});
      HandChannel(*r, nsub, 0, 0, K, K);
      ModelArrays a(0, 4, nsubint);
      a.Link(*r);
      r->InitStorages();
      double sum = 0;
      for (int t = 0; t < 400; ++t) {
        for (int s = 1; s <= nsubint; ++s) r->channel_flow[0][s] = t == 0 ? 1.f : 0.f;
        r->RouteChannel(1, 1);
        // Discrete Nash cascade: (1-K)^n C(t+n-1, n-1) K^t.
        const double expected =
            nsub == 1 ? (1 - K) * std::pow(K, t) : std::pow(1 - K, 3) * Choose2(t) * std::pow(K, t);
        for (int s = 1; s <= nsubint; ++s)
          ASSERT_NEAR(r->channel_flow[0][s], expected, 2e-6) << "step " << t;
        sum += r->channel_flow[0][1];
      }
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  }
  {
    SCOPED_TRACE("lag 3 of 4 sub-intervals");
    auto r = Make(1, 0, 0, 60, 4);
    r->SetChannel(1, 1, {}, 0, Channel(5, 1, 1), {1, 1000, 4});
    HandChannel(*r, 1, 3, 0, 0, 0);
    ModelArrays a(0, 4, 4);
    a.Link(*r);
    r->InitStorages();
    std::vector<float> out;
    for (int t = 0; t < 2; ++t) {
      for (int s = 1; s <= 4; ++s) r->channel_flow[0][s] = t == 0 && s == 1 ? 1.f : 0.f;
      r->RouteChannel(1, 1);
      for (int s = 1; s <= 4; ++s) out.push_back(r->channel_flow[0][s]);
    }
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 0}));
  }
  {
    SCOPED_TRACE("constant input");
    const float F = 2.f, phi = 0.3f, Kh = 0.8f, Kv = 0.5f;
    auto r = Make(1, 0, 0, 60, 2);
    r->SetChannel(1, 1, {}, 0, Channel(5, 1, 1), {1, 1000, 4});
    HandChannel(*r, 2, 1, phi, Kh, Kv);
    ModelArrays a(0, 4, 2);
    a.flow[0][1] = F;
    a.Link(*r);
    r->InitStorages();
    r->channel_flow[0][1] = r->channel_flow[0][2] = F;
    r->RouteChannel(1, 1);
    // Storages start all in the main channel: the first outflow is F (1 + phi (Kh - Kv)).
    const double first = F * (1 + phi * (Kh - Kv));
    EXPECT_NEAR(r->wqtab[1].Out(2, 1), first, 1e-6);
    // Storages split as the flood share: constant input stays constant.
    auto steady = Make(1, 0, 0, 60, 2);
    steady->SetChannel(1, 1, {}, 0, Channel(5, 1, 1), {1, 1000, 4});
    HandChannel(*steady, 2, 1, phi, Kh, Kv);
    a.Link(*steady);
    steady->InitStorages();
    for (int i = 1; i <= 2; ++i)
      for (int s = 1; s <= 2; ++s) steady->wqtab[1].Share(i, s) = phi;
    for (int t = 0; t < 10; ++t) {
      steady->channel_flow[0][1] = steady->channel_flow[0][2] = F;
      steady->RouteChannel(1, 1);
      EXPECT_NEAR(steady->channel_flow[0][1], F, 1e-6);
      EXPECT_NEAR(steady->channel_flow[0][2], F, 1e-6);
    }
  }
}

TEST_F(OneSubbasin, ChannelClosesItsBalanceOverStorms) {
  auto r = Make(1, 0, 0, 60, 4);
  // Over bank at high flows and a long reach: the flood share and the lag both move.
  r->SetChannel(1, 1, {}, 0, {2, 6, 2, 30, 0.5f, 30, 10, 0.001f, 30000, 50}, {1, 2000, 12});
  const channel_table& w = r->wqtab[1];
  ASSERT_GT(w.delta[1], w.delta[w.rows]);
  ModelArrays a(0, 4, 4);
  a.flow[0][1] = 0.1f;
  a.Link(*r);
  r->InitStorages();
  const double area = 1.0;  // zone 1: a quarter of 4 km2
  const double before = r->HeldWater();
  double in = 0, out = 0;
  int grew = 0, shrank = 0, last_lag = w.lag_end[1] - 4;
  unsigned seed = 12345;
  for (int t = 0; t < 1000; ++t) {
    seed = seed * 1103515245u + 12345u;
    const bool storm = (t / 40) % 3 == 0;
    for (int s = 1; s <= 4; ++s) {
      seed = seed * 1103515245u + 12345u;
      const float x = storm ? static_cast<float>((seed >> 8) % 4000) / 100.f : 0.02f * s;
      r->channel_flow[0][s] = x;
      in += x / 4.0 * area * 1000;
    }
    r->RouteChannel(1, 1);
    for (int s = 1; s <= 4; ++s) out += r->channel_flow[0][s] / 4.0 * area * 1000;
    const int lag = r->wqtab[1].lag_end[1] - 4;
    grew += lag > last_lag;
    shrank += lag < last_lag;
    last_lag = lag;
  }
  EXPECT_GT(grew, 0);
  EXPECT_GT(shrank, 0);
  const double change = r->HeldWater() - before;
  EXPECT_NEAR(in - out, change, 2e-6 * in);
}

// -- subbasin step --

TEST_F(OneSubbasin, SubbasinStep) {
  {
    SCOPED_TRACE("no channels: the factor times the own runoff");
    auto r = Make(0, 0, 0, 60, 1, {4, .25f, .25f, .25f, .25f}, 1, 4);
    r->relative_area_factor = 1.5f;
    r->SetAreaShares();
    ModelArrays a(0, 4, 1);
    a.Link(*r);
    a.flow[0][4] = 2.f;
    a.Spread();
    r->Route(2001, 3, 1, 0);
    EXPECT_FLOAT_EQ(a.flow[0][4], 3.f);
  }
  {
    SCOPED_TRACE("outlet sub-intervals 1, 2, 3, 4 give 2.5");
    auto r = Make(0, 0, 0, 60, 4);
    r->SetAreaShares();
    ModelArrays a(0, 4, 4);
    a.Link(*r);
    for (int s = 1; s <= 4; ++s) a.sub[0][s][4] = static_cast<float>(s);
    r->Route(2001, 3, 1, 0);
    EXPECT_FLOAT_EQ(a.flow[0][4], 2.5f);
  }
  {
    SCOPED_TRACE("own runoff 0, one tributary of the same share: q/2 times the factor");
    auto r = Make(1, 0, 0, 60, 1);
    r->relative_area_factor = 1.2f;
    r->SetChannel(1, 1, {}, 0, Channel(5, 1, 1), {1, 1000, 4});
    HandChannel(*r, 1, 0, 0, 0, 0);
    r->SetAreaShares();
    ModelArrays a(0, 4, 1);
    a.Link(*r);
    r->InitStorages();
    a.flow[0][1] = 6.f;
    a.Spread();
    r->Route(2001, 3, 1, 0);
    EXPECT_FLOAT_EQ(a.flow[0][4], 6.f / 2 * 1.2f);
  }
}

TEST_F(OneSubbasin, IrrigationNeverMakesAFlowNegative) {
  auto r = Make(1, 0, 0, 60, 2);
  r->SetChannel(1, 1, {}, 0, Channel(5, 1, 1), {1, 1000, 4});
  HandChannel(*r, 1, 0, 0, 0, 0);
  r->SetAreaShares();
  ModelArrays a(0, 4, 2);
  a.Link(*r);
  r->InitStorages();
  irrigation_limits maxirrig(0, 4), from_reservoirs(0, 4);
  r->SetMaxIrrig(&maxirrig, &from_reservoirs);
  irrigation_demand demand(4);
  for (int z = 1; z <= 4; ++z) demand[z].rel = 0.25;
  demand[1].sx = 5;   // tributary: more than its 1 + 3
  demand[4].sx = 50;  // outlet: more than everything
  r->SetIrrigationDemand(&demand);
  {
    SCOPED_TRACE("zero date: no irrigation array is touched");
    a.flow[0][1] = 2.f;
    a.Spread();
    r->Route(0, 0, 0, 0);
    EXPECT_EQ(maxirrig[0][1], 0.f);
    EXPECT_EQ(maxirrig[0][4], 0.f);
    EXPECT_EQ(r->withdrawn_m3, 0.0);
    EXPECT_GT(a.flow[0][4], 0.f);
  }
  a.flow[0][1] = 0;
  a.flow[0][4] = 0.5f;
  a.Spread();
  a.sub[0][1][1] = 1.f;
  a.sub[0][2][1] = 3.f;
  r->Route(2001, 3, 1, 0);
  // The tributary gives its mean, 2 mm, in proportion: both sub-intervals reach 0.
  EXPECT_EQ(a.sub[0][1][1], 0.f);
  EXPECT_EQ(a.sub[0][2][1], 0.f);
  EXPECT_FLOAT_EQ(maxirrig[0][1], 1.f);  // its flow before the withdrawal
  EXPECT_EQ(a.flow[0][4], 0.f);
  for (int s = 1; s <= 2; ++s) EXPECT_GE(a.sub[0][s][4], 0.f);
  // Taken: 2 mm on zone 1 and the outlet's 0.5 * 0.5 mm (own share) on 2 km2.
  EXPECT_NEAR(r->withdrawn_m3, (2 * 1 + 0.25 * 2) * 1000, 1e-3);
}

TEST_F(OneSubbasin, RiverflowTableAfterSetAndUpdate) {
  auto r = Make(1, 0, 0, 60, 1);
  r->SetChannel(1, 1, {}, 0, Channel(5, 1, 7), {1, 1000, 10});
  r->SetAreaShares();
  ModelArrays a(0, 4, 1);
  a.flow[0][1] = 0.36f;  // 100 l/s/km2 in an hourly step
  a.Link(*r);
  r->InitStorages();
  riverflow_table table(4);
  r->SetRiverflowTable(&table, 3);
  EXPECT_EQ(table[1].tg_index, 3);
  EXPECT_EQ(table[1].channel_index, 1);
  // The zone's water lies on its own 1 km2, whatever area the channel line writes (7 km2).
  EXPECT_DOUBLE_EQ(table[1].area, 1.0);
  EXPECT_EQ(table[2].tg_index, 0);  // drained by no channel
  EXPECT_NEAR(table[1].flow_mm[0], 0.36, 1e-7);
  EXPECT_NEAR(table[1].flowm3s, 0.1, 1e-6);  // 100 l/s/km2 on 1 km2
  EXPECT_FLOAT_EQ(static_cast<float>(table[1].speed), r->wqtab[1].v[r->FindTableRow(1, 0.36f)]);

  table[1].river_infiltration = 0.05;  // m3/s: 180 m3, 0.18 mm on the zone in an hour
  a.Spread();
  r->Route(2001, 3, 1, 0);
  EXPECT_NEAR(table[1].river_infiltration, 0.18, 1e-7);  // mm over the zone from here on
  EXPECT_NEAR(a.sub[0][1][1], 0.36 - 0.18, 1e-6);
  r->UpdateRiverflowTable();
  EXPECT_EQ(table[1].river_infiltration, 0.0);
  EXPECT_NEAR(r->withdrawn_m3, 180, 1e-3);
  EXPECT_NEAR(table[1].flow_mm[0], a.flow[0][1], 1e-7);
}

// The soil takes river water sized on the previous step's flow from a plain zone whose
// channel line writes 7 km2 for its 1 km2, from a member of a summed tributary (5 km2
// written for the two) and from a routed tributary's outlet; the summed tributary's other
// zone falls dry for some steps. Routing removes from the model exactly what the soil took,
// every step; what a falling river cannot give is owed and taken from its next flows, and
// meanwhile the soil sees none of that river's flow.
TEST_F(RoutingBasin, RiverExchangeBooksWhatTheSoilTook) {
  RoutingSection s;
  s.descriptions = "TG 5 (AE=2, AF=1)\nOL 6 (" + ChannelValues(9) +
                   ")\n"
                   "TG 4 (AE=6, AF=1)\nOL 1 (" +
                   ChannelValues(7) + ")\nSUMTRIB 2 & 3 (" + ChannelValues(5) + ")\nOL 5 (" +
                   ChannelValues(1) + ")\n";
  auto m = MakeOrThrow(s);
  Runoff q;
  q.Set(0.5f);
  m->SetQg(&q.qg);
  m->InitRouting();
  riverflow_table table(8);
  m->SetRiverflowTable(&table);
  // The routed tributary's outlet holds its water over its 2 km2, the zones over 1 km2.
  for (int z : {1, 2, 3}) EXPECT_DOUBLE_EQ(table[z].area, 1.0) << z;
  EXPECT_NEAR(table[5].area, 2.0, 1e-6);

  constexpr int steps = 12;
  const double held_before = m->HeldWater();
  double in = 0, out = 0, soil_took = 0;
  for (int t = 0; t < steps; ++t) {
    // The soil wants 0.1 m3/s from each river and gets at most what the table offers.
    double took = 0;
    for (int z : {1, 2, 3, 5}) {
      table[z].river_infiltration = std::min(0.1, table[z].flowm3s);
      took += table[z].river_infiltration * 3600;
    }
    const bool dry = t >= 3 && t < 7;
    for (int z = 1; z <= 6; ++z) {
      q.qg[0][z] = z == 2 && dry ? 0.01f : 0.5f + 0.1f * static_cast<float>(t % 3);
      in += q.qg[0][z] * 1000.0;  // 1 km2 each
    }
    const double withdrawn_before = m->Withdrawn();
    m->TimeStep(t, 1, 3, 2001);
    EXPECT_NEAR(m->Withdrawn() - withdrawn_before, took, 1e-6 * took) << "step " << t;
    soil_took += took;
    out += m->zone_flow[0][4] * m->shares.area_share[4] * 8 * 1000;
    // A river of 1 km2 whose flow the soil may take whole: flow [mm] / 3.6 = m3/s.
    if (dry && t > 3) {
      EXPECT_EQ(table[2].flowm3s, 0.0) << "step " << t;
    }
    EXPECT_NEAR(table[1].flowm3s, m->zone_flow[0][1] / 3.6, 1e-6) << "step " << t;
  }
  // The dry zone's debt is paid once its river flows again.
  const routingclass& outlet = *m->routing_subbasins[2];
  EXPECT_EQ(outlet.river_owed_m3[2], 0.0);
  EXPECT_GT(soil_took, 0);
  EXPECT_NEAR(in, out + m->Withdrawn() + m->HeldWater() - held_before, 1e-6 * in);
}

// -- inflows --

TEST_F(RoutingBasin, ExternalInflowsStepByStep) {
  dir.Write("in.txt",
            "Q of an inflow\n"
            "2001 3 1 0 1.0 0.5\n"
            "2001 3 1 1 2.0 0.6\n"
            "2001 3 1 3 3.0 0.7\n");
  RoutingSection s;
  s.descriptions =
      "TG 2 (AE=1, AF=1)\nZL 1 (mode = extern in.txt 2 5, " + ChannelValues(3.6) + ")\n";
  auto m = MakeOrThrow(s);
  routingclass& r = *m->routing_subbasins[1];
  slot_rows flows(1, std::vector<float>(10, 0.0f));
  r.ReadExternalInflows(flows, 2001, 3, 1, 0);
  EXPECT_NEAR(flows[0][9], 1.0, 1e-6);  // 1 m3/s on 3.6 km2 for an hour: 1 mm
  r.ReadExternalInflows(flows, 2001, 3, 1, 1);
  EXPECT_NEAR(flows[0][9], 2.0, 1e-6);
  ExpectFatal(36, "should be: 2001.3.1, 2. h.",
              [&] { r.ReadExternalInflows(flows, 2001, 3, 1, 2); });
  r.ReadExternalInflows(flows, 2001, 3, 1, 3);
  ExpectFatal(35, "reached end of file!", [&] { r.ReadExternalInflows(flows, 2001, 3, 1, 4); });
}

// A missing (the run's nodata, -99 here) or negative discharge brings no water; the file is
// named once, with the first such line.
TEST_F(RoutingBasin, ExternalInflowMissingValuesAreZero) {
  dir.Write("in.txt",
            "Q of an inflow\n"
            "2001 3 1 0 1.0\n"
            "2001 3 1 1 -99\n"
            "2001 3 1 2 -5\n"
            "2001 3 1 3 -9999\n"
            "2001 3 1 4 2.0\n");
  RoutingSection s;
  s.descriptions =
      "TG 2 (AE=1, AF=1)\nZL 1 (mode = extern in.txt 2 5, " + ChannelValues(3.6) + ")\n";
  auto m = MakeOrThrow(s);
  routingclass& r = *m->routing_subbasins[1];
  slot_rows flows(1, std::vector<float>(10, 0.0f));
  const float expected[] = {1, 0, 0, 0, 2};
  for (int h = 0; h <= 4; ++h) {
    r.ReadExternalInflows(flows, 2001, 3, 1, h);
    EXPECT_NEAR(flows[0][9], expected[h], 1e-6) << h;
  }
  const std::string text = capture.ConsoleText();
  const size_t first = text.find("in.txt holds a missing or negative discharge (-99)");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("first in the line of 2001 3 1 1;"), std::string::npos) << text;
  EXPECT_EQ(text.find("missing or negative", text.find("taken as 0", first)), std::string::npos)
      << text;
}

// -- the routing model --

// The routing interval is the run's step: a daily interval in an hourly run is refused
// once the first two steps show the run's step, an hourly one is not.
TEST_F(RoutingBasin, IntervalOtherThanTheRunsStep) {
  for (const char* interval : {"1440", "60"}) {
    SCOPED_TRACE(interval);
    RoutingSection s;
    s.time_step = interval;
    s.descriptions = "TG 3 (AE=1, AF=1)\n";
    auto m = MakeOrThrow(s);
    Runoff q;
    q.Set(1.f);
    m->SetQg(&q.qg);
    m->InitRouting();
    m->TimeStep(0, 1, 3, 2001);
    const auto second = [&] { m->TimeStep(1, 1, 3, 2001); };
    if (std::string(interval) == "60")
      second();
    else
      ExpectFatal(17,
                  "the time interval of routing_model is 1440 min, but the run's step is 60 min",
                  second);
    m->FreeMemory();
  }
}

// A floating-point fault signalled during a step is reported once, as by the other models.
TEST_F(RoutingBasin, ReportsAFloatingPointFault) {
  RoutingSection s;
  s.descriptions = "TG 3 (AE=1, AF=1)\n";
  auto m = MakeOrThrow(s);
  Runoff q;
  q.Set(1.f);
  m->SetQg(&q.qg);
  m->InitRouting();
  m->TimeStep(0, 1, 3, 2001);
  EXPECT_EQ(capture.ConsoleText().find("fpe in"), std::string::npos);
  m->fpe_flag.store(1);
  m->TimeStep(1, 1, 3, 2001);
  EXPECT_NE(capture.ConsoleText().find("fpe in i1: 1, i2: 3"), std::string::npos)
      << capture.ConsoleText();
  EXPECT_EQ(m->fpe_flag.load(), 2);
  m->FreeMemory();
}

// The first data row of a statistics file (after its three header lines): date, hour and
// 8 values; the stream stays at the next row.
std::vector<double> FirstStatRow(std::istream& in) {
  std::string line;
  for (int i = 0; i < 4; ++i) std::getline(in, line);
  std::istringstream row(line);
  std::vector<double> v(12);
  for (double& x : v) row >> x;
  return v;
}

TEST_F(RoutingBasin, RoutedRowsInMillimetresAndCubicMetres) {
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    RoutingSection s;
    s.unit_flag = std::to_string(flag);
    s.descriptions = "TG 3 (AE=1, AF=2)\n";  // a bare subbasin, factor 2
    auto m = MakeOrThrow(s);
    Runoff q;
    q.Set(1.f);
    m->SetQg(&q.qg);
    m->InitRouting();
    m->TimeStep(0, 1, 3, 2001);
    m->FreeMemory();
    std::ifstream in(dir.Path("qstat.out"));
    const std::vector<double> v = FirstStatRow(in);
    // 1 mm/h on 1 km2 is 1000 m3 / 3600 s; the bare subbasin's 2 mm count once in m3/s.
    EXPECT_NEAR(v[4 + 2], flag == 0 ? 2.0 : 1000.0 / 3600, 1e-5);
    EXPECT_NEAR(v[4 + 0], flag == 0 ? 1.0 : 1000.0 / 3600, 1e-5);
  }
}

TEST_F(RoutingBasin, DailyRowsSumMillimetresAndAverageCubicMetresPerSecond) {
  struct Case {
    int flag;
    const char* qstat;
    double row;
  };
  // Hour h brings 0.1 (h + 1) mm on the 1 km2 subbasin: 30 mm a day, 1.25 mm/h on average,
  // and 1.25 mm/h on 1 km2 is 1250 m3 / 3600 s.
  const Case cases[] = {
      {0, "qstat.out 4024", 30.0},
      {0, "qstat.out 2024", 1.25},
      {1, "qstat.out 4024", 1250.0 / 3600},
      {1, "qstat.out 2024", 1250.0 / 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.qstat) + " flag " + std::to_string(c.flag));
    RoutingSection s;
    s.unit_flag = std::to_string(c.flag);
    s.qstat = c.qstat;
    s.descriptions = "TG 3 (AE=1, AF=1)\n";
    auto m = MakeOrThrow(s);
    Runoff q;
    m->SetQg(&q.qg);
    m->InitRouting();
    for (int h = 0; h < 24; ++h) {
      q.Set(0.1f * static_cast<float>(h + 1));
      m->TimeStep(h, 1, 3, 2001);
    }
    m->FreeMemory();
    std::ifstream in(dir.Path("qstat.out"));
    const std::vector<double> v = FirstStatRow(in);
    EXPECT_EQ(v[3], 23);  // one row, dated with the day's last step
    EXPECT_NEAR(v[4 + 2], c.row, 1e-5);
    std::string line;
    EXPECT_FALSE(std::getline(in, line) && line.starts_with("2001")) << line;
  }
}

TEST_F(RoutingBasin, GoodnessOfFitSums) {
  // Observed rows from the start date on; step k pairs with the row of its own date.
  const std::vector<double> observed = {1, 2, 3, 4, 5};
  const std::vector<double> simulated = {1.5, 1.5, 3.5, 3, 6};
  std::ostringstream file;
  file << "observed\n";
  for (int h = 0; h < 20; ++h) file << "2001 3 1 " << h << " " << (h < 5 ? observed[h] : 0) << "\n";
  dir.Write("observed.txt", file.str());
  RoutingSection s;
  s.descriptors = {"1", "5 1"};
  s.descriptions = "TG 3 (AE=1, AF=1)\n";
  auto m = MakeOrThrow(s);
  m->SetInitialized(1);
  Runoff q;
  m->SetQg(&q.qg);
  m->InitRouting();
  for (int k = 0; k < 5; ++k) {
    q.qg[0][5] = static_cast<float>(simulated[k]);
    m->TimeStep(k, 1, 3, 2001);
  }
  // Nash-Sutcliffe efficiency of the five pairs, computed here.
  double mean = 0, sse = 0, sso = 0;
  for (int k = 0; k < 5; ++k) mean += observed[k] / 5;
  for (int k = 0; k < 5; ++k) {
    sse += (simulated[k] - observed[k]) * (simulated[k] - observed[k]);
    sso += (observed[k] - mean) * (observed[k] - mean);
  }
  const double nse = 1 - sse / sso;
  const double* f = &m->fit_lin[fit_zero_shift][fit_sum::per_zone * 5];
  ASSERT_EQ(f[fit_sum::pairs], 5);
  const double vo = (f[fit_sum::observed_sq] - f[fit_sum::observed] * f[fit_sum::observed] / 5) / 4;
  EXPECT_NEAR(1 - f[fit_sum::diff_sq] / 4 / vo, nse, 1e-9);
  m->FreeMemory();
  const std::string text = TempDir::Read(dir.Path("qstat.out"));
  const size_t at = text.find("LIN. R-SQUARE\t0\t");
  ASSERT_NE(at, std::string::npos) << text;
  std::istringstream line(text.substr(at + 16, text.find('\n', at) - at - 16));
  std::vector<double> values(8);
  for (double& v : values) line >> v;
  EXPECT_NEAR(values[4], nse, 5e-5);  // zone 5, printed with four decimals
}

TEST_F(RoutingBasin, FitSumsSkipWhatIsNotThere) {
  std::ostringstream file;
  file << "observed\n";
  for (int h = 0; h < 30; ++h) file << "2001 3 1 " << h << " " << (h == 8 ? 0 : 2) << "\n";
  dir.Write("observed.txt", file.str());
  RoutingSection s;
  s.descriptors = {"1", "5 1"};
  s.fit_offset = "5";
  s.descriptions = "TG 3 (AE=1, AF=1)\n";
  auto m = MakeOrThrow(s);
  Runoff q;
  q.Set(1.f);
  m->SetQg(&q.qg);
  m->InitRouting();
  auto pairs = [&](const std::vector<std::vector<double>>& t, int shift) {
    return t[fit_zero_shift + shift][fit_sum::per_zone * 5 + fit_sum::pairs];
  };
  for (int k = 0; k < 5; ++k) m->TimeStep(k, 1, 3, 2001);
  EXPECT_EQ(pairs(m->fit_lin, 0), 0);  // the offset's five steps add nothing
  EXPECT_EQ(m->fit_step_count, 5);
  q.qg[0][5] = 0;  // step 5 simulates 0 ...
  m->TimeStep(5, 1, 3, 2001);
  EXPECT_EQ(pairs(m->fit_lin, 0), 1);
  EXPECT_EQ(pairs(m->fit_log, 0), 0);  // ... which has no logarithm
  q.qg[0][5] = 1;
  m->TimeStep(6, 1, 3, 2001);
  m->TimeStep(7, 1, 3, 2001);
  m->TimeStep(8, 1, 3, 2001);           // pairs with the row of hour 8 at shift 0, which holds 0
  EXPECT_EQ(pairs(m->fit_lin, 0), 3);   // the observed 0 is skipped at shift 0 ...
  EXPECT_EQ(pairs(m->fit_lin, -1), 4);  // ... and counted where the shift finds a value
  // Another region computes nothing and only keeps the date.
  m->mpi_region = 1;
  m->TimeStep(9, 1, 3, 2001);
  EXPECT_EQ(m->fit_step_count, 9);
  EXPECT_EQ(m->hour, 9);
}

TEST_F(RoutingBasin, InitRouting) {
  const std::string ol = "kh=1, kv=2, Bm=5, Bv=20, Tm=1, Mm=30, Mv=20, I=0.001, L=5000, AE=1";
  Runoff q;
  q.Set(1.f);
  {
    SCOPED_TRACE("warm-up count from 2.7, 0 and 5.2 h");
    RoutingSection s;
    s.descriptions = "TG 2 (AE=1, AF=1)\nOL 1 (" + ol +
                     ")\nTG 3 (AE=1, AF=1)\nTG 6 (AE=1, AF=1)\nOL 5 (" + ol + ")\n";
    auto m = MakeOrThrow(s);
    m->routing_subbasins[1]->wqtab[1].t[1] = 2.7f;
    m->routing_subbasins[3]->wqtab[1].t[1] = 5.2f;
    m->SetQg(&q.qg);
    const size_t before = capture.ConsoleText().size();
    m->InitRouting();
    EXPECT_EQ(m->warmup_count, 7);
    EXPECT_NE(capture.ConsoleText().find("routing the initialization discharges (7 times)\n.......",
                                         before),
              std::string::npos);
  }
  {
    SCOPED_TRACE("no descriptions: once, one dot");
    RoutingSection s;
    s.descriptions = "";
    auto m = MakeOrThrow(s);
    EXPECT_EQ(m->routing_subbasins.size(), 1u);
    m->SetQg(&q.qg);
    const size_t before = capture.ConsoleText().size();
    m->InitRouting();
    const std::string said = capture.ConsoleText().substr(before);
    EXPECT_NE(said.find("checking connection of internal inflows and abstractions"),
              std::string::npos);
    EXPECT_NE(said.find("routing the initialization discharges (1 times)\n.\n"), std::string::npos)
        << said;
  }
  {
    SCOPED_TRACE("fatal links");
    RoutingSection s;
    s.descriptions = "TG 2 (AE=1, AF=1)\nZL 1 (mode = intern, " + ol + ")\n";
    auto m = MakeOrThrow(s);
    ExpectFatal(43, "No valid discharges for discharge routing!", [&] { m->SetQg(nullptr); });
    m->SetQg(&q.qg);
    ExpectFatal(
        71, "reading tg_count:\nvalue in actual control is:   3\nbut value in storage file is: 4",
        [&] { m->StorageValueMismatch("tg_count", 3, 4); });
    ExpectFatal(302, "Internal Inflow ZL 1 has no conenction to an internal abstraction.",
                [&] { m->InitRouting(); });
  }
  {
    SCOPED_TRACE("lakes read from grids: no warm-up");  // last: the lake grid stays
    raster.AddGrid("lake_codes", 0.f);
    RoutingSection s;
    s.extra_sections = "[lake_model]\n1 flow control\n60\nx\ny\n1 readgrids\n";
    s.descriptions = "TG 2 (AE=1, AF=1)\nOL 1 (" + ol + ")\n";
    auto m = MakeOrThrow(s);
    EXPECT_EQ(m->lake_readgrids, 1);
    m->SetQg(&q.qg);
    const size_t before = capture.ConsoleText().size();
    m->InitRouting();
    EXPECT_EQ(capture.ConsoleText().find("routing the initialization", before), std::string::npos);
  }
}

// -- the network's water --

TEST_F(RoutingBasin, NetworkClosesItsBalanceOverStorms) {
  constexpr int steps = 500;
  dir.Write("in.txt", HourlyInflowFile(steps));
  RoutingSection s;
  s.range = "1.0 2000.0 12 4";
  s.descriptions =
      "TG 1 (AE=1, AF=1)\n" + outlet_channels +
      "ZL 1 (mode = constant 0.5, kh=1, kv=3, Bm=3, Bv=10, Tm=1, Mm=25, Mv=10, I=0.001, L=8000, "
      "AE=10)\n"
      "ZL 2 (mode = extern in.txt 2 5, kh=1, kv=3, Bm=3, Bv=10, Tm=1, Mm=25, Mv=10, I=0.001, "
      "L=8000, AE=20)\n";
  auto m = MakeOrThrow(s);
  Runoff q;
  irrigation_demand demand(8);
  StartNetwork(*m, q, demand);
  riverflow_table table(8);
  m->SetRiverflowTable(&table);

  const double total_km2 = 8;
  const double held_before = m->HeldWater();
  double in = 0, out = 0;
  StormSeries runoff{99u};
  for (int t = 0; t < steps; ++t) {
    const bool storm = StormSeries::Storm(t);
    for (int z = 1; z <= 4; ++z) {
      q.qg[0][z] = runoff.Next(storm);
      in += q.qg[0][z] / 8 * total_km2 * 1000;
    }
    for (int z : {3, 4}) {  // a tributary and the outlet ask for water
      demand[z].sx = storm ? 0.5 : 2.0;
      demand[z].RelCellSum = 1;
    }
    table[2].river_infiltration = storm ? 0.01 : 0.3;  // m3/s
    const long day = 1 + (t / 24) % 31, month = 3 + t / 24 / 31;
    m->TimeStep(t % 24, day, month, 2001);
    in += 0.5 * 3600 + HourlyInflow(t) * 3600;  // the two inflows
    out += m->zone_flow[0][4] * m->shares.area_share[4] * total_km2 / 1.3 * 1000;
  }
  const double held_change = m->HeldWater() - held_before;
  EXPECT_GT(m->Withdrawn(), 0);
  EXPECT_NEAR(in, out + m->Withdrawn() + held_change, 1e-5 * in);
  for (int s = 1; s <= 4; ++s) EXPECT_GE(m->zone_flow_sub[0][s][4], 0.f);
}

// -- tracers --

TEST_F(RoutingBasin, TracersOfTheRoutingModel) {
  tracer_info_entry tritium;
  tritium.name = "tri";
  tritium.radioactive = 1;
  tritium.half_time = 10;  // [d]
  tritium.path = in_dir;
  tritium.statext = "stat";
  tritium.statcode = 2001;
  tracer_table.push_back(tritium);
  RoutingSection s;
  s.descriptions = "TG 4 (AE=3, AF=1)\nSUMTRIB 2 & 3 (" + ChannelValues(2) + ")\n";
  auto m = MakeOrThrow(s);
  ASSERT_EQ(m->own_tracers.size(), 2u);
  // Remaining share after an hour and after one of two sub-intervals.
  EXPECT_NEAR(m->own_tracers[1].decay_factor, std::pow(0.5, 1.0 / 24 / 10), 1e-9);
  EXPECT_NEAR(m->own_tracers[1].decay_factor_sub, std::pow(0.5, 0.5 / 24 / 10), 1e-9);

  discharge_arrays qg(1, 8);
  for (int i = 1; i <= 8; ++i) qg[1][i] = 5.f;  // concentrations of no water
  m->SetQg(&qg);
  m->InitRouting();
  m->TimeStep(0, 1, 3, 2001);
  // A summed tributary without water carries no concentration.
  EXPECT_EQ(m->zone_flow_sub[1][1][2], 0.f);
  EXPECT_EQ(m->zone_flow[1][1], 5.f);  // a zone no description routes keeps its own
  m->FreeMemory();
  const std::string stats =
      TempDir::Read(dir.Path("tri"
                             "routi"
                             ".sta"));
  EXPECT_NE(stats.find("tracer concentration for tracer 1 (tri) _submodel:routing_model"),
            std::string::npos)
      << stats;
}

}  // namespace
