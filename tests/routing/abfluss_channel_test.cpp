/*
 * Checks the discharge table that a routing subbasin builds for a channel: SetChannel takes the
 * geometry and a range of specific discharges and fills wqtab with depths, velocities, travel
 * times and lags. The velocities are compared with an independent Newton solution, other columns
 * with formulas worked from the same row. Later tests cover the area weights, computed after the
 * channels are set, the unit conversions, and the text files that WriteWQTables produces. Channels
 * and table rows count from 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "routing/abfluss_subbasin.h"
#include "tests/routing/routing_fixture.h"

namespace {

// Normal depth of a rectangular channel by Newton's method on
// f(d) = K * A * R^(2/3) * sqrt(S) - Q, A = w d, R = A / (w + 2 d); the velocity Q / A.
double NormalVelocity(double Q, double w, double K, double S) {
  double d = 1;
  // A fixed hundred steps from a depth of 1 m, with no test for convergence; the test below asks
  // for discharges from 0.1 to 100 m3/s.
  for (int i = 0; i < 100; ++i) {
    auto f = [&](double x) {
      const double a = w * x;
      return K * a * std::pow(a / (w + 2 * x), 2.0 / 3) * std::sqrt(S) - Q;
    };
    // The step scales with the depth, so the central difference stays fine for shallow and deep
    // water alike.
    const double h = 1e-7 * d;
    d -= f(d) / ((f(d + h) - f(d - h)) / (2 * h));
  }
  return Q / (w * d);
}

// -- tables --

TEST_F(OneSubbasin, MainChannelVelocityIsTheNormalFlowVelocity) {
  auto r = Make(1, 0, 0, 60, 1);
  // Width 5 m, depth 100 m, catchment 100 km2; ten intervals from 1 to 1000 l/s/km2 give eleven
  // rows. The great depth keeps even the largest flow, 100 m3/s, inside the banks, which the
  // formula for a single rectangle needs.
  r->SetChannel(1, 1, {}, 0, Channel(5, 100, 100), {1, 1000, 10});
  const channel_table& w = r->wqtab[1];
  ASSERT_EQ(w.rows, 11);
  EXPECT_NEAR(w.q[1], 1.0, 1e-4);
  EXPECT_NEAR(w.q[11], 1000.0, 1e-2);
  for (int i = 1; i <= w.rows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(w.vm[i], NormalVelocity(w.Q[i], 5, 30, 0.001), 0.005);
    // Never over bank: no flood plain flow, the mean velocity is the main channel's.
    EXPECT_EQ(w.flood_share[i], 0.f);
    EXPECT_EQ(w.vf[i], 0.f);
    EXPECT_EQ(w.v[i], w.vm[i]);
    EXPECT_NEAR(w.t[i], 5000 / w.v[i] / 3600, 1e-4);
    // 1 l/s/km2 over an hour is 3600 l on 1 km2, or 0.0036 mm.
    EXPECT_NEAR(w.q_mm[i], w.q[i] * 0.0036, 1e-6);  // hourly step
  }
}

TEST_F(OneSubbasin, OverBankLevelsMeet) {
  auto r = Make(1, 0, 0, 60, 1);
  // On 500 km2 the range runs from 0.5 to 500 m3/s. A channel 2 m wide and 1 m deep carries about
  // 1.2 m3/s at coefficient 30 and slope 0.001, so the table has rows on both sides of the bank.
  r->SetChannel(1, 1, {}, 0, Channel(2, 1.0f, 500), {1, 1000, 10});
  const channel_table& w = r->wqtab[1];
  int over = 0;
  for (int i = 1; i <= w.rows; ++i) {
    SCOPED_TRACE(i);
    if (w.flood_share[i] == 0) continue;
    ++over;
    EXPECT_GT(w.flood_share[i], 0.f);
    EXPECT_LT(w.flood_share[i], 1.f);
    // One water level spans the channel and the flood plain, so the two depths differ by the bank
    // height of 1 m, to within about a centimetre.
    EXPECT_NEAR(w.dm[i] - w.df[i], 1.0, 0.0101);
    // The mean weights both velocities by their share of the flow. The third row of kGoldenSUM
    // shows it: 0.821 * 0.24 + 0.179 * 0.06 = 0.21 m/s.
    EXPECT_NEAR(w.v[i], (1 - w.flood_share[i]) * w.vm[i] + w.flood_share[i] * w.vf[i], 1e-5);
  }
  // Without an over-bank row the loop above would have checked nothing.
  EXPECT_GT(over, 0);
  EXPECT_EQ(w.flood_share[1], 0.f);  // the smallest discharge stays in the channel
}

TEST_F(OneSubbasin, TableLookups) {
  auto r = Make(2, 0, 0, 60, 1);
  r->SetChannel(1, 1, {}, 0, Channel(5, 1, 100), {1, 1000, 10});
  r->SetChannel(2, 2, {}, 0, Channel(5, 1, 100), {10, 10, 10});  // g = 0
  const channel_table& w = r->wqtab[1];
  EXPECT_EQ(r->FindTableRow(1, 0.f), 1);   // flow 0 looks up 1e-7 l/s/km2
  EXPECT_EQ(r->FindTableRow(1, -3.f), 1);  // and so does a negative flow
  for (int i = 1; i < w.rows; ++i) {
    SCOPED_TRACE(i);
    // Between two rows the lower one.
    EXPECT_EQ(r->FindTableRow(1, (w.q_mm[i] + w.q_mm[i + 1]) / 2), i);
  }
  // A flow beyond the table is not extrapolated; the lookup stays at the last row.
  EXPECT_EQ(r->FindTableRow(1, 1e9f), w.rows);
  for (float flow : {0.f, 1.f, 1e6f}) EXPECT_EQ(r->FindTableRow(2, flow), 1);
}

TEST_F(OneSubbasin, DefaultsReplaceValuesNotAboveZero) {
  auto r = Make(1, 0, 0, 60, 1);
  // A channel of 1e-6 km2 gets no velocity at all: its travel time is not finite.
  ExpectFatal(17, "channel 1 (code 1) of routing subbasin 4: its travel time is not finite", [&] {
    // The defaults are set and the table is built before the travel time is checked, so the
    // members can still be read after the failure.
    r->SetChannel(1, 1, {}, 0, {0, -1, 0, 0, -2, 0, 0, 0, 0, 0}, {1, 1000, 4});
  });
  EXPECT_FLOAT_EQ(r->width_main[1], 0.1f);
  EXPECT_FLOAT_EQ(r->width_flood[1], 0.1f);
  EXPECT_FLOAT_EQ(r->depth_main[1], 0.1f);
  EXPECT_FLOAT_EQ(r->manning_main[1], 1.f);
  EXPECT_FLOAT_EQ(r->manning_flood[1], 1.f);
  // The default is the root itself, 0.0316, and not sqrt(0.001) = 0.0316228, which this comparison
  // would reject.
  EXPECT_FLOAT_EQ(r->root_slope[1], 0.0316f);
  EXPECT_FLOAT_EQ(r->length[1], 1.f);
  EXPECT_FLOAT_EQ(r->catchment_area[1], 1e-6f);
  EXPECT_EQ(r->wqtab[1].rows, 5);
  // With a real catchment the default channel is built.
  r->SetChannel(1, 1, {}, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {1, 1000, 4});
  // A storage constant of 0 becomes 0.01 h, so in a step of one hour the factor is exp(-100),
  // practically zero.
  EXPECT_FLOAT_EQ(r->kh[1], std::exp(-1.f / 0.01f));
  EXPECT_FLOAT_EQ(r->kv[1], std::exp(-1.f / 0.01f));
  EXPECT_EQ(r->wqtab[1].nsub, 1);
}

TEST_F(OneSubbasin, StorageConstantsAreHours) {
  auto r = Make(1, 0, 0, 1440, 1);
  // The factor is exp(-step / constant) with both in hours, so the daily step of 1440 minutes has
  // to count as 24.
  r->SetChannel(1, 1, {}, 0, {24, 48, 5, 20, 1, 30, 20, 0.001f, 5000, 100}, {1, 1000, 10});
  EXPECT_NEAR(r->kh[1], std::exp(-1.0), 1e-6);  // 24 h in a daily step
  EXPECT_NEAR(r->kv[1], std::exp(-0.5), 1e-6);  // 48 h
}

TEST_F(OneSubbasin, LagsTruncateAndSubChannelsSplitTheSpread) {
  // A table of one discharge (g = 0): every row has the travel time the length gives.
  auto probe = Make(1, 0, 0, 60, 1);
  // The velocity does not depend on the length, so a channel of 1 m yields the v from which the
  // lengths below follow: 2.5 h needs 2.5 * 3600 * v metres.
  probe->SetChannel(1, 1, {}, 0, Channel(5, 1, 100, 1), {10, 10, 4});
  const double v = probe->wqtab[1].v[1];
  for (double hours : {2.5, 2.7}) {
    SCOPED_TRACE(hours);
    auto r = Make(1, 0, 0, 60, 1);
    r->SetChannel(1, 1, {}, 0, Channel(5, 1, 100, static_cast<float>(hours * 3600 * v)),
                  {10, 10, 4});
    EXPECT_EQ(r->wqtab[1].nsub, 1);
    // The lag is cut and not rounded, so 2.7 h also gives 2. With equal travel times there is no
    // spread, and one sub-channel is enough.
    EXPECT_EQ(r->wqtab[1].delta[1], 2);
    EXPECT_EQ(r->wqtab[1].storage_elements, 1 + 2);
  }
  // A long channel over a wide range: the travel-time spread is cut into sub-channels
  // of at most one step each, and each lag counts sub-intervals of one sub-channel.
  auto r = Make(1, 0, 0, 60, 4);
  r->SetChannel(1, 1, {}, 0, Channel(5, 1, 100, 100000), {1, 1000, 10});
  const channel_table& w = r->wqtab[1];
  const double spread = w.t[1] - w.t[w.rows];
  // A step lasts 1 h, so the number of sub-channels is the spread in hours rounded up, and at
  // least 1. In kGoldenOL 45.58 - 6.91 = 38.67 h gives 39.
  EXPECT_EQ(w.nsub, std::max(1, static_cast<int>(std::ceil(spread / 1.0))));
  EXPECT_GT(w.nsub, 1);
  for (int i = 1; i <= w.rows; ++i)
    EXPECT_EQ(w.delta[i], static_cast<int>(w.t[i] / w.nsub * 4)) << i;
  // Row 1 has the smallest discharge, hence the slowest water and the longest lag, and this lag
  // sizes the storage.
  EXPECT_EQ(w.max_delta, w.delta[1]);
  EXPECT_EQ(w.storage_elements, (4 + w.delta[1]) * w.nsub);
}

// -- area shares --

TEST_F(OneSubbasin, AreaShares) {
  {
    SCOPED_TRACE("a tributary that is the own zone weighs 0");
    auto r = Make(2, 0, 0, 60, 1);
    // Zone 4 is the subbasin's own and already has its weight at index 0; weighing it again as
    // tributary 1 would count its area twice.
    r->SetChannel(1, 4, {}, 0, Channel(5, 1, 1), {1, 1000, 4});
    r->SetChannel(2, 1, {}, 0, Channel(5, 1, 1), {1, 1000, 4});
    r->SetAreaShares();
    EXPECT_FLOAT_EQ(r->area_weight[0], 0.5f);
    EXPECT_FLOAT_EQ(r->area_weight[1], 0.f);
    EXPECT_FLOAT_EQ(r->area_weight[2], 0.5f);
    EXPECT_FLOAT_EQ(shares.area_share[4], 0.5f);
  }
  struct Case {
    const char* name;
    float zone_area_km2;
    bool info;
  };
  // The control file gives 12 km2. A difference of 0.0005 is passed over, while one of 0.002 is
  // reported and tg_area takes the zone's value.
  for (const Case& c : {Case{"12.0005 km2: silent", 12.0005f, false},
                        Case{"12.002 km2: adjusted", 12.002f, true}}) {
    SCOPED_TRACE(c.name);
    const size_t before = capture.ConsoleText().size();
    // The own zone alone holds the whole area.
    auto r = Make(0, 0, 0, 60, 1, {c.zone_area_km2, 0, 0, 0, 1}, 12.0f);
    r->SetAreaShares();
    const bool logged =
        capture.ConsoleText().find("area in contr.file", before) != std::string::npos;
    EXPECT_EQ(logged, c.info);
    EXPECT_FLOAT_EQ(r->tg_area, c.info ? c.zone_area_km2 : 12.0f);
    EXPECT_FLOAT_EQ(r->area_weight[0], 1.f);
  }
}

TEST(RoutingUnits, ConversionsAndMeans) {
  // 1 m3/s on 86.4 km2 over a day is 86400 m3 = 1 mm.
  EXPECT_NEAR(routingclass::M3sToMm(1, 86.4f, 1440), 1.0, 1e-6);
  EXPECT_NEAR(routingclass::MmToM3s(1, 86.4f, 1440), 1.0, 1e-6);
  // Two zero weights give 0 instead of the undefined 0 / 0.
  EXPECT_EQ(routingclass::WeightedMean(3, 5, 0, 0), 0);
  // (3 * 1 + 5 * 3) / 4 = 4.5; with signed weights it would be 12 / 2 = 6.
  EXPECT_DOUBLE_EQ(routingclass::WeightedMean(3, 5, -1, 3), 4.5);  // |weights|
}

// -- table files --

// Expected files; their rows agree with the velocities and travel times checked above.
const char* const kGoldenOL =
    R"(waterlevel-discharge-table for the channel of subbasin 1 to the outlet of subbasin 4
input parameters from the control file:
------------------------------------------
storage constant mean channel [h] :    1.00
storage constant flood plain [h]  :    2.00
width of the mean channel [m]     :    5.00
width of flood plains  [m]        :   20.00
depth of mean channel  [m]        :    1.00
Manning-coef. mean chan[m^(1/3)/s]:   30.00
Manning-ceof. flood pl.[m^(1/3)/s]:   20.00
slope angle            [1/1]      :  0.0010
channel length         [m]        :  5000.0
catchment area         [km^2]     :    1.00
min. spec. discharge   [l/s/km^2] :     1.0
max. spec. discharge   [l/s/km^2] :   100.0
intervals for w-q-table[-]        :       3
sub-intervals (time)   [-]        :       2  
number of sub-channels            :      39
total number of storage elements  :     158  
-------------------------------------------------------------------------------
  #    q      q       Q     dm    df     v      vm     vf     t   delta   Qm/Q 
     [mm]  l/s/km2 [m^3/s]  [m]   [m]   [m/s]  [m/s]  [m/s]  [h]  [Int]   [1/1]
-------------------------------------------------------------------------------
  1  0.004    1.0    0.00   0.01  0.00  0.03   0.03   0.00  45.58    2   1.000
  2  0.036   10.0    0.01   0.02  0.00  0.08   0.08   0.00  17.67    0   1.000
  3  0.360  100.0    0.10   0.10  0.00  0.20   0.20   0.00   6.91    0   1.000
)";

const char* const kGoldenSUM =
    R"(waterlevel-discharge-table for the channel of subbasins 2 and 3 to the outlet of subbasin 4
input parameters from the control file:
------------------------------------------
storage constant mean channel [h] :    1.00
storage constant flood plain [h]  :    2.00
width of the mean channel [m]     :    5.00
width of flood plains  [m]        :   20.00
depth of mean channel  [m]        :    0.10
Manning-coef. mean chan[m^(1/3)/s]:   30.00
Manning-ceof. flood pl.[m^(1/3)/s]:   20.00
slope angle            [1/1]      :  0.0010
channel length         [m]        :  5000.0
catchment area         [km^2]     :    2.00
min. spec. discharge   [l/s/km^2] :     1.0
max. spec. discharge   [l/s/km^2] :   100.0
intervals for w-q-table[-]        :       3
sub-intervals (time)   [-]        :       2  
number of sub-channels            :      26
total number of storage elements  :     106  
-------------------------------------------------------------------------------
  #    q      q       Q     dm    df     v      vm     vf     t   delta   Qm/Q 
     [mm]  l/s/km2 [m^3/s]  [m]   [m]   [m/s]  [m/s]  [m/s]  [h]  [Int]   [1/1]
-------------------------------------------------------------------------------
  1  0.004    1.0    0.00   0.01  0.00  0.04   0.04   0.00  31.69    2   1.000
  2  0.036   10.0    0.02   0.04  0.00  0.11   0.11   0.00  12.97    0   1.000
  3  0.360  100.0    0.20   0.14  0.03  0.21   0.24   0.06   6.59    0   0.821
)";

// Same geometry as in kGoldenOL but 3 km2, so the last row carries 0.30 m3/s. The water is faster,
// and the spread of 26.97 - 4.58 = 22.39 h needs 23 sub-channels instead of 39.
const char* const kGoldenZL =
    R"(waterlevel-discharge-table for the channel of inflow 1 to the outlet of subbasin 4
input parameters from the control file:
------------------------------------------
storage constant mean channel [h] :    1.00
storage constant flood plain [h]  :    2.00
width of the mean channel [m]     :    5.00
width of flood plains  [m]        :   20.00
depth of mean channel  [m]        :    1.00
Manning-coef. mean chan[m^(1/3)/s]:   30.00
Manning-ceof. flood pl.[m^(1/3)/s]:   20.00
slope angle            [1/1]      :  0.0010
channel length         [m]        :  5000.0
catchment area         [km^2]     :    3.00
min. spec. discharge   [l/s/km^2] :     1.0
max. spec. discharge   [l/s/km^2] :   100.0
intervals for w-q-table[-]        :       3
sub-intervals (time)   [-]        :       2  
number of sub-channels            :      23
total number of storage elements  :      94  
-------------------------------------------------------------------------------
  #    q      q       Q     dm    df     v      vm     vf     t   delta   Qm/Q 
     [mm]  l/s/km2 [m^3/s]  [m]   [m]   [m/s]  [m/s]  [m/s]  [h]  [Int]   [1/1]
-------------------------------------------------------------------------------
  1  0.004    1.0    0.00   0.01  0.00  0.05   0.05   0.00  26.97    2   1.000
  2  0.036   10.0    0.03   0.05  0.00  0.13   0.13   0.00  11.04    0   1.000
  3  0.360  100.0    0.30   0.19  0.00  0.30   0.30   0.00   4.58    0   1.000
)";

TEST_F(OneSubbasin, TableFilesOfEveryChannelKind) {
  // One channel of each kind, numbered in one sequence: 1 from a single subbasin, 2 from the
  // subbasins 2 and 3 together, 3 from an inflow.
  auto r = Make(1, 1, 1, 60, 2);
  r->SetChannel(1, 1, {}, 0, Channel(5, 1, 1), {1, 100, 2});
  r->SetChannel(2, 2, {3}, 0, Channel(5, 0.1f, 2), {1, 100, 2});
  r->SetInflow(3, 1, inflow_mode::constant, "", 0, 2.5f, 0, 2001, 3, 1, 0);
  r->SetChannel(3, 1, {}, 0, Channel(5, 1, 3), {1, 100, 2});
  r->WriteWQTables();
  const std::string ol = TempDir::Read(dir.Path("wq_table.001"));
  const std::string sum = TempDir::Read(dir.Path("wq_table.002"));
  const std::string zl = TempDir::Read(dir.Path("wq_tabZL.005"));
  EXPECT_EQ(ol, kGoldenOL);
  EXPECT_EQ(sum, kGoldenSUM);  // over bank in its last row
  EXPECT_EQ(zl, kGoldenZL);
}

}  // namespace
