#include "soil/unsatzon_column.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "control/soiltable.h"
#include "soil/unsatzon.h"
#include "tests/support/diag_capture.h"
#include "tests/support/test_grid.h"

namespace {

using soil = unsatzonmodellklasse;

// Carsel & Parrish (1988) class means; k_recession 1, so ksat is not scaled with depth.
const std::string kLoam =
    "layers = 10; thickness = 0.1; ksat = 1e-5; theta_sat = 0.43; theta_res = 0.078;"
    " alpha = 3.6; Par_n = 1.56;";
// Three layers of sand over five of loam: each horizon has its own curves.
const std::string kSandOverLoam =
    "layers = 3 5; thickness = 0.1; ksat = 8.25e-5 2.9e-6; theta_sat = 0.43;"
    " theta_res = 0.045 0.078; alpha = 14.5 3.6; Par_n = 2.68 1.56;";
// Round numbers for the balance limits: a flux of 1e-5 m/s over 100 s moves 0.01 of a
// 0.1 m layer.
const std::string kBalanceSoil =
    "layers = 6; thickness = 0.1; ksat = 1e-5; theta_sat = 0.4; theta_res = 0.05;"
    " alpha = 3.6; Par_n = 1.56;";

// A one-row soil table read from block-form keys, once per test program.
const soil_table_entry* SoilRow(const std::string& keys) {
  static std::map<std::string, std::unique_ptr<soil_table_entry[]>> tables;
  auto& table = tables[keys];
  if (!table) {
    DiagCapture capture;
    table = std::make_unique<soil_table_entry[]>(2);
    table[0].code = 1;
    table[1].ReadMultipleHorizons(*capture,
                                  "1 test { method = MultipleHorizons;\n" + keys + "\n}\n");
  }
  return table.get();
}

// One cell's column: its soil, the part's parameters and a workspace, 500 m above sea
// level so the heads carry the magnitudes of a real terrain.
struct Column {
  explicit Column(const std::string& keys, int vegetation_layers = 1)
      : table(SoilRow(keys)),
        soils(TabulateColumnSoils(table, 1)),
        w(table[1].layer_count, vegetation_layers),
        L(table[1].layer_count) {
    p.soil = &soils[1];
    p.layers = L;
    p.dt = 60;
    p.cell_size = 100;
    w.SetSurface(500.0, s());
    SetTable(L, L);
    Fill(0.3);
  }
  const soil_table_entry& s() const { return table[1]; }
  double dz(int k) const { return table[1].thickness[k]; }
  double fc(int k) const { return soils[1].field_capacity[k]; }
  double Centre(int k) const { return 0.5 * (w.z[k - 1] + w.z[k]); }
  // The water table at the lower boundary of layer top_of (0: the surface), held by G.
  void SetTable(int G, int top_of) {
    p.gw_layer = G;
    p.gw_distance = w.z[top_of] - w.z[0];
  }
  // Water content of every layer; then the part starts from it.
  void Fill(double theta) {
    for (int k = 0; k <= L; ++k) w.theta[k] = theta;
    Start();
  }
  void Start() {
    w.ClearPart();
    w.StartIteration();
    for (int k = 1; k <= L; ++k) w.h[k] = Centre(k) - s().SuctionFromTheta(k, w.theta[k]);
  }
  // Layers G..L saturated with the table at the top of G; theta above.
  void Saturate(int G, double theta_above) {
    SetTable(G, G - 1);
    for (int k = 1; k <= L; ++k) w.theta[k] = k < G ? theta_above : s().theta_sat[k];
    Start();
  }
  double Water() const {
    double sum = 0;
    for (int k = 1; k <= L; ++k) sum += w.theta[k] * dz(k);
    return sum;
  }

  const soil_table_entry* table;
  std::vector<column_soil> soils;
  column_parameters p;
  column_workspace w;
  int L;
};

// The iteration of one part as the sub-step runs it; check runs after every update.
int Iterate(
    const column_parameters& p, column_workspace& w, double input_flux,
    const std::function<void()>& check = [] {}) {
  int i = 0;
  double threshold = 1e-5, change = 0;
  do {
    soil::ComputeHeads(i, p, w);
    soil::ComputeFluxes(input_flux, p, w);
    soil::LimitBalance(10, p, w);
    ++i;
    if (i > 20) threshold = 5e-5;
    change = soil::UpdateWaterContent(i, p, w);
    check();
  } while (change > threshold && i < 100);
  return i;
}

// Thickness-weighted harmonic mean of two conductivities.
double Harmonic(double Ku, double Kl, double dz_u, double dz_l) {
  return Ku * Kl * (dz_u + dz_l) / (Kl * dz_u + Ku * dz_l);
}

// -- heads and fluxes --

TEST(SoilColumnKernel, DarcyFluxIsPositiveUpward) {
  struct Case {
    const char* name;
    double K, h_upper, h_lower, dz_upper, dz_lower, expect;
  };
  const Case cases[] = {
      {"upper head higher: downward", 1e-5, 499.9, 499.7, 0.1, 0.3, -1e-5},  // 0.2 m over 0.2 m
      {"lower head higher: upward", 2e-6, 499.5, 499.6, 0.2, 0.2, 1e-6},     // 0.1 m over 0.2 m
      {"equal heads", 1e-4, 499.0, 499.0, 0.1, 0.1, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(soil::DarcyFlux(c.K, c.h_upper, c.h_lower, c.dz_upper, c.dz_lower), c.expect,
                1e-12 * std::fabs(c.K));
  }
}

TEST(SoilColumnKernel, UniformColumnDrainsAtUnitGradient) {
  Column c(kLoam);
  c.p.dt = 1;
  const double theta = 0.3;
  c.Fill(theta);
  const double drainage = c.s().KrelFromTheta(1, theta) * 1e-5;  // q = -Krel(theta) * ksat
  soil::ComputeHeads(0, c.p, c.w);
  soil::ComputeFluxes(drainage, c.p, c.w);
  for (int k = 1; k <= c.L - 1; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(c.w.q[k], -drainage, 1e-9 * drainage);
  }
}

TEST(SoilColumnKernel, LayersAtEqualHeadsExchangeNothing) {
  // Below a water table at the top of layer 5 every head is the table's elevation.
  Column c(kLoam);
  c.Saturate(5, 0.3);
  soil::ComputeHeads(0, c.p, c.w);
  soil::ComputeFluxes(0, c.p, c.w);
  for (int k = 5; k <= 7; ++k) EXPECT_EQ(c.w.h[k], c.w.z[4]) << k;
  EXPECT_EQ(c.w.q[5], 0.0);
  EXPECT_EQ(c.w.q[6], 0.0);
}

TEST(SoilColumnKernel, HeadsAboveAtAndBelowTheWaterTable) {
  // Table inside layer 4 at 0.35 m: layer 4 takes its elevation, deeper layers stay
  // hydrostatic, layers above stand at centre minus the time-centred suction.
  Column c(kLoam);
  for (int k = 1; k <= c.L; ++k) c.w.theta[k] = k < 4 ? 0.25 + 0.02 * k : 0.43;
  c.Start();
  c.p.gw_layer = 4;
  c.p.gw_distance = -0.35;
  for (int k = 1; k <= 3; ++k) c.w.theta_i[k] = c.w.theta[k] + 0.01;  // a later iterate
  soil::ComputeHeads(0, c.p, c.w);
  for (int k = 1; k <= 3; ++k) {
    const double psi = 0.5 * (c.s().SuctionFromTheta(k, c.w.theta0[k]) +
                              c.s().SuctionFromTheta(k, c.w.theta_i[k]));
    EXPECT_DOUBLE_EQ(c.w.h[k], c.Centre(k) - psi) << k;
  }
  for (int k = 4; k <= 6; ++k) EXPECT_DOUBLE_EQ(c.w.h[k], 500.0 - 0.35) << k;
}

TEST(SoilColumnKernel, InterfaceConductivityFollowsItsRule) {
  struct Case {
    const char* name;
    const std::string* keys;
    std::function<void(Column&)> set;
    int k;
    std::function<double(const Column&)> expect;
  };
  auto krel = [](const Column& c, int k) { return c.s().KrelFromTheta(k, c.w.theta[k]); };
  // Loam with the table at the top of layer 6 and layers 1..5 at varied contents.
  auto profile = [](Column& c) {
    const double above[] = {0, 0.30, 0.25, 0.35, 0.28, 0.33};
    c.Saturate(6, 0.3);
    for (int k = 1; k <= 5; ++k) c.w.theta[k] = above[k];
    c.Start();
  };
  const Case cases[] = {
      {"two layers above G: the larger", &kLoam, profile, 1,
       [&](const Column& c) { return std::max(krel(c, 1), krel(c, 2)) * 1e-5; }},
      {"just above G: thickness-weighted harmonic mean", &kLoam, profile, 5,
       [&](const Column& c) { return Harmonic(krel(c, 5) * 1e-5, 1e-5, 0.1, 0.1); }},
      {"below G: ksat", &kLoam, profile, 7, [](const Column&) { return 1e-5; }},
      {"maxratio 1000 raises the drier layer to 1e-3 of the wetter", &kLoam,
       [&](Column& c) {
         profile(c);
         c.w.theta[5] = 0.079;  // just above theta_res: Krel far below 1e-3
         c.Start();
       },
       5, [](const Column&) { return Harmonic(1e-3 * 1e-5, 1e-5, 0.1, 0.1); }},
      {"clay layer on both of its interfaces", &kLoam,
       [&](Column& c) {
         profile(c);
         c.p.clay_layer = 3;
         c.p.ksat_clay = 1e-9;
       },
       2, [&](const Column& c) { return 1e-9 * krel(c, 3); }},
      {"clay layer, interface below it", &kLoam,
       [&](Column& c) {
         profile(c);
         c.p.clay_layer = 3;
         c.p.ksat_clay = 1e-9;
       },
       3, [&](const Column& c) { return 1e-9 * krel(c, 3); }},
      {"permafrost below the thaw depth", &kLoam,
       [&](Column& c) {
         profile(c);
         c.p.permafrost = true;
         c.p.thaw_depth = 0.55;  // layer 6 ends at 0.6 m
       },
       7, [](const Column&) { return 1e-12; }},
      {"permafrost under the layer above it", &kLoam,
       [&](Column& c) {
         profile(c);
         c.p.permafrost = true;
         c.p.thaw_depth = 0.55;
       },
       5, [&](const Column& c) { return Harmonic(krel(c, 5) * 1e-5, 1e-12, 0.1, 0.1); }},
      {"sand over loam: each layer on its own curve", &kSandOverLoam,
       [](Column& c) {
         c.Saturate(4, 0.2);
         c.w.theta[4] = 0.3;  // loam, below the sand of layer 3
         c.Start();
       },
       3,
       [&](const Column& c) {
         return Harmonic(krel(c, 3) * 8.25e-5, krel(c, 4) * 2.9e-6, 0.1, 0.1);
       }},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Column c(*t.keys);
    t.set(c);
    const double expect = t.expect(c);
    EXPECT_NEAR(soil::InterfaceConductivity(t.k, c.p, c.w), expect, 1e-12 * expect);
  }
}

TEST(SoilColumnKernel, InterflowAndTileDrainage) {
  struct Case {
    const char* name;
    const std::string* keys;
    std::function<void(Column&)> set;
    int k;
    std::function<double(const Column&)> lateral, drainage;
  };
  auto none = [](const Column&) { return 0.0; };
  auto interflow = [](const Column& c, int k) {  // Krel * ksat * dz * density * min(1, slope)
    return c.s().KrelFromTheta(k, c.w.theta[k]) * c.s().ksat[k] * c.dz(k) * c.p.flussdichte *
           std::min(1.0, c.p.tan_beta);
  };
  auto available = [](const Column& c, int k) {
    return (c.w.theta[k] - c.fc(k)) * c.dz(k) / c.p.dt;
  };
  auto slope = [](Column& c, double theta3) {
    c.Saturate(7, theta3);
    c.p.flussdichte = 0.5;
    c.p.tan_beta = 0.3;
    soil::ComputeHeads(0, c.p, c.w);
  };
  auto drain = [](Column& c, double distance) {
    c.Saturate(7, 0.35);
    c.p.drain_layer = 2;
    c.p.drain_distance = distance;
    soil::ComputeHeads(0, c.p, c.w);
  };
  auto drain_rate = [](const Column& c) {  // 2 Krel ksat dz / distance * cell / distance
    return 2 * c.s().KrelFromTheta(2, 0.35) * 1e-5 * 0.1 / c.p.drain_distance * 100 /
           c.p.drain_distance;
  };
  const Case cases[] = {
      {"sand above loam: interflow", &kSandOverLoam, [&](Column& c) { slope(c, 0.3); }, 3,
       [&](const Column& c) { return interflow(c, 3); }, none},
      {"sand above sand: no interflow", &kSandOverLoam, [&](Column& c) { slope(c, 0.3); }, 2, none,
       none},
      {"at field capacity: none", &kSandOverLoam,
       [&](Column& c) {
         slope(c, 0.3);
         c.w.theta_i[3] = c.fc(3);
       },
       3, none, none},
      {"capped at the water above field capacity", &kSandOverLoam,
       [&](Column& c) {
         slope(c, 0.3);
         c.p.flussdichte = 1e6;
       },
       3, [&](const Column& c) { return available(c, 3); }, none},
      {"tile drain at its layer", &kLoam, [&](Column& c) { drain(c, 10); }, 2, drain_rate,
       drain_rate},
      {"no tile drain in another layer", &kLoam, [&](Column& c) { drain(c, 10); }, 1, none, none},
      {"tile drain capped", &kLoam, [&](Column& c) { drain(c, 0.01); }, 2,
       [&](const Column& c) { return available(c, 2); },
       [&](const Column& c) { return available(c, 2); }},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Column c(*t.keys);
    t.set(c);
    const double lateral = soil::LateralOutflow(t.k, c.p, c.w);
    EXPECT_NEAR(lateral, t.lateral(c), 1e-12 * std::fabs(t.lateral(c)));
    EXPECT_NEAR(c.w.drainage, t.drainage(c), 1e-12 * std::fabs(t.drainage(c)));
  }
}

// Below the table no interflow leaves, but a drain takes the wet soil of its layer, also
// in the column's last layer: 2 Krel ksat dz / distance * cell / distance.
TEST(SoilColumnKernel, BelowTheWaterTableOnlyTheDrainGivesWater) {
  for (const int drain : {4, 8}) {
    SCOPED_TRACE("drain in layer " + std::to_string(drain));
    Column c(kSandOverLoam);
    c.Saturate(3, 0.3);  // the sand layer above the loam holds the table
    for (int k = 3; k <= c.L; ++k) c.w.theta[k] = 0.42;
    c.Start();
    c.p.flussdichte = 0.5;
    c.p.tan_beta = 0.3;
    c.p.drain_layer = drain;
    c.p.drain_distance = 10;
    c.p.dt = 1;
    soil::ComputeHeads(0, c.p, c.w);
    soil::ComputeFluxes(0, c.p, c.w);
    const double rate = 2 * c.s().KrelFromTheta(drain, 0.42) * 2.9e-6 * 0.1 / 10 * 100 / 10;
    EXPECT_GT(rate, 0);
    EXPECT_NEAR(c.w.drainage, rate, 1e-12 * rate);
    for (int k = 3; k <= c.L; ++k) EXPECT_EQ(c.w.lateral[k], k == drain ? rate : 0.0) << k;
  }
}

TEST(SoilColumnKernel, InterfaceFluxScaledToTheRoomOfTheLayer) {
  struct Case {
    const char* name;
    double theta0_2, above, flux, expect;
  };
  const Case cases[] = {
      // (0.43 - 0.42) * 0.1 m / 10 s
      {"inflow from below scaled to the room", 0.42, 0.0, 1e-3, 1e-4},
      // the inflow from above alone fills the layer: none from below
      {"room taken from above: none from below", 0.40, -1e-3, 1e-4, 0.0},
      {"room left: unchanged", 0.30, 0.0, 1e-4, 1e-4},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Column c(kLoam);
    c.p.dt = 10;
    c.w.theta0[2] = t.theta0_2;
    c.w.theta0[3] = 0.3;
    c.w.h[2] = 600;  // the heads keep their order, so only the scaling acts
    EXPECT_NEAR(soil::LimitInterfaceFlux(2, t.above, t.flux, 0.0, c.p, c.w), t.expect, 1e-15);
  }
}

TEST(SoilColumnKernel, OvershootingFluxBisectedUntilHeadsAgree) {
  // Dry sand over wet loam with a downward flux far too large for one part: the heads
  // after it would cross.
  Column c(kSandOverLoam);
  c.Saturate(6, 0.1);
  c.w.theta[4] = 0.35;
  c.Start();
  const double flux = -1e-3;
  const double limited = soil::LimitInterfaceFlux(3, 0.0, flux, 0.0, c.p, c.w);
  EXPECT_LT(flux, limited);
  EXPECT_LT(limited, 0.0);
  const double upper = c.w.theta0[3] + (limited - c.w.lateral[3]) * c.p.dt / c.dz(3);
  const double lower = c.w.theta0[4] - limited * c.p.dt / c.dz(4);
  const double h_upper = c.Centre(3) - c.s().SuctionFromTheta(3, upper);
  EXPECT_NEAR(h_upper, c.Centre(4) - c.s().SuctionFromTheta(4, lower), 0.001);
  // On the sand's curve the loam would sit elsewhere: the layer's own curve matters here.
  EXPECT_GT(std::fabs(h_upper - (c.Centre(4) - c.s().SuctionFromTheta(3, lower))), 0.001);
}

TEST(SoilColumnKernel, BisectionStopsAfterFiftyHalvings) {
  // The heads stood the other way round before, and no flux of the same sign restores
  // that order: the flux halves fifty times towards 0.
  Column c(kLoam);
  c.w.h[2] = 0;
  c.w.h[3] = 1000;
  EXPECT_EQ(soil::LimitInterfaceFlux(2, 0.0, 1e-6, 0.0, c.p, c.w), std::ldexp(1e-6, -50));
}

// -- balance limits and update --

// Net inflow of a layer [m/s] under the current fluxes.
double NetInflow(const column_workspace& w, int k) {
  return w.q[k] - w.q[k - 1] - w.lateral[k] - w.river_out[k] + w.river_in[k];
}

TEST(SoilColumnKernel, BalanceLimitsKeepLayersBetweenResidualAndSaturation) {
  // Layer 3 of six, the others at 0.2; Ft = q[2] (positive: leaves upward), Fb = q[3]
  // (positive: enters from below). dt / dz = 1000 s/m, so 1e-5 m/s is 0.01.
  struct Case {
    const char* name;
    double theta0, Ft, Fb, l, r, s;
    int interaction;
    double Ft_after, Fb_after, l_after, r_after, s_after;
    bool resolvable;
  };
  const Case cases[] = {
      // overflow: theta 0.39, saturation 0.40
      {"over: inflow from above cut", 0.39, -3e-5, 0, 0, 0, 0, 0, -1e-5, 0, 0, 0, 0, true},
      {"over: river inflow cut first", 0.39, -1e-5, 0, 0, 0, 3e-5, 2, 0, 0, 0, 0, 1e-5, true},
      {"over: no river term without infiltration", 0.39, -1e-5, 0, 0, 0, 3e-5, 1, 2e-5, 0, 0, 0,
       3e-5, true},
      {"over: inflow from both sides", 0.39, -2e-5, 2e-5, 0, 0, 0, 0, 0, 1e-5, 0, 0, 0, true},
      {"over: less from below, then less river", 0.39, 1e-5, 1e-5, 0, 0, 4e-5, 2, 1e-5, 0, 0, 0,
       2e-5, true},
      {"over: only the river can give", 0.39, 1e-5, -1e-5, 0, 0, 5e-5, 2, 1e-5, -1e-5, 0, 0, 3e-5,
       true},
      {"over: river may not give", 0.39, 1e-5, -1e-5, 0, 0, 5e-5, 1, 1e-5, -1e-5, 0, 0, 5e-5,
       false},
      // deficit: theta 0.06, residual 0.05
      {"under: less drainage", 0.06, 0, -3e-5, 0, 0, 0, 0, 0, -1e-5, 0, 0, 0, true},
      {"under: less lateral outflow", 0.06, 0, -1e-5, 2e-5, 0, 0, 0, 0, 0, 1e-5, 0, 0, true},
      {"under: less river outflow", 0.06, 0, -1e-5, 0, 2e-5, 0, 1, 0, 0, 0, 1e-5, 0, true},
      {"under: less upward loss", 0.06, 3e-5, 0, 0, 0, 0, 0, 1e-5, 0, 0, 0, 0, true},
      {"under: upward loss stopped, lateral too", 0.06, 1e-5, -1e-5, 2e-5, 0, 0, 0, 0, 0, 1e-5, 0,
       0, true},
      {"under: inflow from below, lateral cut", 0.06, 0, 1e-5, 4e-5, 0, 0, 0, 0, 1e-5, 2e-5, 0, 0,
       true},
      {"under: inflow from below, river cut", 0.06, 0, 1e-5, 0, 4e-5, 0, 1, 0, 1e-5, 0, 2e-5, 0,
       true},
      {"under: up and lateral, lateral gives the rest", 0.06, 1e-5, 1e-5, 3e-5, 0, 0, 0, 0, 1e-5,
       2e-5, 0, 0, true},
      {"under: up and river, river gives the rest", 0.06, 1e-5, 1e-5, 0, 3e-5, 0, 1, 0, 1e-5, 0,
       2e-5, 0, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Column c(kBalanceSoil);
    c.p.dt = 100;
    c.p.gw_layer = c.L;
    c.p.gw_model = t.interaction > 0;
    c.p.surface_water_interaction = t.interaction;
    c.Fill(0.2);
    c.w.theta0[3] = t.theta0;
    c.w.q[2] = t.Ft;
    c.w.q[3] = t.Fb;
    c.w.lateral[3] = t.l;
    c.w.river_out[3] = t.r;
    c.w.river_in[3] = t.s;
    c.w.river_exfiltration = t.r;
    c.w.river_infiltration = t.s;
    soil::LimitBalance(10, c.p, c.w);
    EXPECT_NEAR(c.w.q[2], t.Ft_after, 1e-17);
    EXPECT_NEAR(c.w.q[3], t.Fb_after, 1e-17);
    EXPECT_NEAR(c.w.lateral[3], t.l_after, 1e-17);
    EXPECT_NEAR(c.w.river_out[3], t.r_after, 1e-17);
    EXPECT_NEAR(c.w.river_in[3], t.s_after, 1e-17);
    EXPECT_NEAR(c.w.river_exfiltration, c.w.river_out[3], 1e-17);
    EXPECT_NEAR(c.w.river_infiltration, c.w.river_in[3], 1e-17);
    if (!t.resolvable) continue;
    for (int k = 1; k <= c.L; ++k) {
      const double theta = c.w.theta0[k] + NetInflow(c.w, k) * c.p.dt / c.dz(k);
      EXPECT_LE(theta, 0.4 + 1e-12) << k;
      EXPECT_GE(theta, 0.05 - 1e-12) << k;
    }
  }
}

TEST(SoilColumnKernel, BalanceLimitsPassNothingThroughTheColumnBottom) {
  // The bottom layer holds more than saturation (a stored value rounded up); what it
  // cannot hold goes up, never out of the column.
  Column c(kBalanceSoil);
  c.p.dt = 100;
  c.p.gw_layer = c.L;
  c.Fill(0.2);
  c.w.theta0[c.L] = 0.41;
  c.w.q[c.L - 1] = 1e-6;
  soil::LimitBalance(10, c.p, c.w);
  EXPECT_EQ(c.w.q[c.L], 0.0);
  EXPECT_NEAR(c.w.q[c.L - 1], 1e-5, 1e-17);
}

TEST(SoilColumnKernel, UpdateDampsTheIterate) {
  // theta0 0.2 and 5e-5 m/s of river water over 100 s into 0.1 m give 0.25.
  struct Case {
    const char* name;
    int iteration;
    double expect_iterate;
  };
  const Case cases[] = {
      {"iterations 1-3: mean of new and previous", 2, (0.25 + 0.22) / 2},
      {"iteration 4: weight 1", 4, (0.25 + 1 * 0.21) / 2},
      {"iteration 6: weight 3", 6, (0.25 + 3 * 0.21) / 4},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Column c(kBalanceSoil);
    c.p.dt = 100;
    c.p.gw_layer = c.L;
    c.Fill(0.2);
    c.w.theta[2] = 0.22;
    c.w.theta_i[2] = 0.21;
    c.w.river_in[2] = 5e-5;
    EXPECT_NEAR(soil::UpdateWaterContent(t.iteration, c.p, c.w), 0.03, 1e-15);
    EXPECT_NEAR(c.w.theta[2], 0.25, 1e-15);
    EXPECT_NEAR(c.w.theta_i[2], t.expect_iterate, 1e-15);
  }
}

TEST(SoilColumnBalance, IterationConservesWaterInRandomColumns) {
  std::mt19937 random(2801);
  auto uniform = [&](double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(random);
  };
  const std::string* soils[] = {&kLoam, &kSandOverLoam};
  int iterates = 0;
  for (int column = 0; column < 200; ++column) {
    Column c(*soils[column % 2]);
    const soil_table_entry& s = c.s();
    const int L = c.L;
    const int G = std::uniform_int_distribution<int>(1, L)(random);
    for (int k = 1; k <= L; ++k)
      c.w.theta[k] = k < G ? uniform(s.theta_res[k], s.theta_sat[k])
                           : s.theta_sat[k] * uniform(0.9995, 1.00001);
    c.Start();
    c.p.gw_layer = G;
    c.p.gw_distance = -(uniform(0, 1) * c.dz(G) + (500.0 - c.w.z[G - 1]));
    c.p.rooted_layers = std::uniform_int_distribution<int>(1, L)(random);
    c.p.dt = uniform(60, 3600);
    c.p.flussdichte = uniform(0, 2);
    c.p.tan_beta = uniform(0, 1.2);
    c.p.drain_layer = column % 3 == 0 ? std::uniform_int_distribution<int>(1, L)(random) : 0;
    c.p.drain_distance = 10;
    c.p.clay_layer = column % 5 == 0 ? std::uniform_int_distribution<int>(1, L)(random) : 0;
    c.p.ksat_clay = 1e-8;
    c.p.permafrost = column % 7 == 0;
    c.p.thaw_depth = uniform(0, 1);
    c.p.gw_model = column % 2 == 1;
    c.p.surface_water_interaction = column % 3;
    c.p.river = {uniform(0, 0.6), 3, uniform(1e-6, 1e-3), 1, 0, false, 0, 1, 0.5, 1, 0.5};
    const double input = uniform(0, 1) < 0.3 ? 0.0 : uniform(0, 1e-4);
    Iterate(c.p, c.w, input, [&] {
      double stored = 0, moved = -c.w.q[0], scale = std::fabs(c.w.q[0]);
      double in = 0, out = 0;
      for (int k = 1; k <= L; ++k) {
        stored += (c.w.theta[k] - c.w.theta0[k]) * c.dz(k);
        moved += c.w.river_in[k] - c.w.lateral[k] - c.w.river_out[k];
        scale += std::fabs(c.w.river_in[k]) + std::fabs(c.w.lateral[k]) +
                 std::fabs(c.w.river_out[k]) + std::fabs(c.w.q[k]);
        in += c.w.river_in[k];
        out += c.w.river_out[k];
      }
      const double tolerance =
          64 * std::numeric_limits<double>::epsilon() * (scale * c.p.dt + 0.5 * L * 0.1);
      ASSERT_NEAR(stored, moved * c.p.dt, tolerance) << "column " << column;
      ASSERT_EQ(c.w.q[L], 0.0);
      ASSERT_NEAR(c.w.river_infiltration, in, 1e-18);
      ASSERT_NEAR(c.w.river_exfiltration, out, 1e-18);
      ++iterates;
    });
  }
  EXPECT_GT(iterates, 200);
}

// -- depth integral --

TEST(SoilColumnKernel, DepthIntegral) {
  Column c(kSandOverLoam);  // 8 layers of 0.1 m
  for (int k = 1; k <= c.L; ++k) c.w.theta[k] = 0.1 + 0.03 * k;
  const double whole = 0.1 * (0.13 + 0.16 + 0.19 + 0.22 + 0.25 + 0.28 + 0.31 + 0.34);
  const float nodata = -1234.f;
  struct Case {
    const char* name;
    int mode;
    double top, bottom, expect;
  };
  const int water = soil::depth_integral_water, saturation = soil::depth_integral_saturation;
  const Case cases[] = {
      {"whole column", water, 0, 9999, whole},
      {"beyond the bottom", water, 0, 5, whole},
      {"inside layer 1", water, 0, 0.04, 0.13 * 0.04},
      {"across layers 2 and 3", water, 0.15, 0.25, 0.16 * 0.05 + 0.19 * 0.05},
      {"mean saturation", saturation, 0, 0.2, (0.13 / 0.43 + 0.16 / 0.43) / 2},
      {"top just below the surface is the surface", water, 5e-9, 0.04, 0.13 * 0.04},
      {"bottom just past a boundary is the boundary", water, 0, 0.2 + 5e-9, 0.1 * (0.13 + 0.16)},
      {"range of 1e-8 or less", water, 0.3, 0.3 + 5e-9, 1.0},
      {"bottom at the surface", water, 0, 0, nodata},
      {"bottom above the surface", water, 0, -0.5, nodata},
      {"top above the surface", water, -0.001, 0.2, nodata},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_NEAR(soil::DepthIntegral(c.s(), c.w.theta, t.mode, t.top, t.bottom, nodata), t.expect,
                1e-6);
    std::vector<float> stack(c.L + 1);
    for (int k = 0; k <= c.L; ++k) stack[k] = static_cast<float>(c.w.theta[k]);
    EXPECT_NEAR(soil::DepthIntegral(c.s(), stack.data(), t.mode, t.top, t.bottom, nodata), t.expect,
                1e-6);
  }
}

// -- root water uptake and soil evaporation --

// Normalised weights of roots to 0.25 m in layers of 0.1 m with RootDist 1: rooted
// thicknesses 0.1, 0.1, 0.05 at centre depths 0.05, 0.15, 0.225 give
// (F/R)(1 - d/R)(1 + d/R) = 0.384, 0.256, 0.038, summing to 0.678.
constexpr double kW1 = 0.384 / 0.678, kW2 = 0.256 / 0.678, kW3 = 0.038 / 0.678;

// A vegetation layer rooting a loam column: dry stress from 3.45 m (field capacity),
// wet stress from 0.95 of saturation.
vegetation_part Vegetation(double root_depth, double cover = 1, double limit_redu_wet = 1) {
  vegetation_part v;
  v.present = true;
  v.root_dist = 1;
  v.h_redu_dry = 3.45;
  v.t_redu_wet = 0.95;
  v.limit_redu_wet = limit_redu_wet;
  v.root_depth = root_depth;
  v.cover = cover;
  return v;
}

TEST(SoilColumnKernel, RootWeightsAndStress) {
  Column c(kLoam);
  const double dry = c.fc(1);               // theta at HReduDry = 3.45 m
  const double half = 0.5 * (0.078 + dry);  // stress factor 0.5
  const double wet = 0.95 * 0.43;           // theta at TReduWet
  struct Case {
    const char* name;
    double root_depth, theta1, theta2;
    int G;
    double limit_redu_wet;
    int rooted;
    double w1, w2, w3, lost;
  };
  // Factor 0.5 in layers 1 and 2: layer 1 passes kW1 / 2 down; layer 2 then holds
  // kW2 + kW1 / 2 and passes half of it, of which layer 3 takes at most 2 * kW3.
  const double w2_half = 0.5 * (kW2 + 0.5 * kW1);
  const Case cases[] = {
      {"weights follow the formula", 0.25, 0.3, 0.3, 8, 1, 3, kW1, kW2, kW3, 0},
      {"root depth below layer 1 counts as layer 1", 0.03, 0.3, 0.3, 8, 1, 1, 1, 0, 0, 0},
      // 0.5 * 0.75 * 1.25 and 0.5 * 0.25 * 1.75 over their sum 0.6875
      {"root tip on a layer boundary", 0.2, 0.3, 0.3, 8, 1, 2, 0.46875 / 0.6875, 0.21875 / 0.6875,
       0, 0},
      {"exactly the dry threshold: no stress", 0.25, dry, 0.3, 8, 1, 3, kW1, kW2, kW3, 0},
      {"exactly the wet threshold: no stress", 0.25, wet, 0.3, 8, 1, 3, kW1, kW2, kW3, 0},
      {"factor 0.5 passes half, at most tripling", 0.25, half, half, 8, 1, 3, 0.5 * kW1, w2_half,
       3 * kW3, w2_half - 2 * kW3},
      {"nothing passes below the water table", 0.25, half, half, 2, 1, 3, 0.5 * kW1, w2_half, kW3,
       w2_half},
      {"wet stress down to LimitReduWet at saturation", 0.25, 0.43, 0.3, 8, 0.2, 3, 0.2 * kW1,
       kW2 + 0.8 * kW1, kW3, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    c.Fill(0.3);
    c.w.theta[1] = t.theta1;
    c.w.theta[2] = t.theta2;
    c.p.gw_layer = t.G;
    const double Tp = 1e-7;
    const int rooted =
        soil::RootWaterUptake(Vegetation(t.root_depth, 1, t.limit_redu_wet), Tp, 0, c.p, c.w);
    ASSERT_EQ(rooted, t.rooted);
    const double w[] = {0, t.w1, t.w2, t.w3};
    double sum = 0;
    for (int j = 1; j <= rooted; ++j) {
      EXPECT_NEAR(c.w.root_weight[j], w[j], 1e-9) << j;
      EXPECT_NEAR(c.w.uptake[j], Tp * w[j], 1e-16) << j;
      sum += c.w.root_weight[j];
    }
    EXPECT_NEAR(sum + t.lost, 1.0, 1e-9);
  }
}

TEST(SoilColumnKernel, SoilEvaporation) {
  struct Case {
    const char* name;
    double cover, theta1, theta2, Tp, Ep;
    int dt;
    std::function<double(double)> expect;  // of theta1
  };
  auto bare = [](double Ep) {  // Ep (1 - x^2), x the dryness of layer 1
    return [Ep](double theta1) {
      const double x = (0.43 - theta1) / 0.43;
      return Ep * (1 - x * x);
    };
  };
  const Case cases[] = {
      {"cover 0: no transpiration, evaporation by dryness", 0, 0.3, 0.3, 1e-7, 1e-7, 60,
       bare(1e-7)},
      {"cover 0, nearly dry: the water of layer 1 over the part", 0, 0.001, 0.3, 1e-7, 1e-5, 3600,
       [](double theta1) { return theta1 * 0.1 / 3600; }},
      // the share that dry layer 2 loses would evaporate, beyond the potential
      {"at most the potential evaporation", 1, 0.3, 0.1, 1e-6, 1e-9, 60,
       [](double) { return 1e-9; }},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Column c(kLoam);
    c.p.dt = t.dt;
    c.Fill(0.3);
    c.w.theta[1] = t.theta1;
    c.w.theta[2] = t.theta2;
    soil::RootWaterUptake(Vegetation(0.25, t.cover), t.Tp, t.Ep, c.p, c.w);
    if (t.cover == 0) {
      for (int j = 1; j <= 3; ++j) EXPECT_EQ(c.w.uptake[j], 0.0);
    }
    EXPECT_NEAR(c.w.evaporation[1], t.expect(t.theta1), 1e-18);
  }
}

TEST(SoilColumnBalance, UptakeTakesWhatItCounts) {
  // Transpiration far beyond what layers 1 and 2 hold: layer 1 is emptied to 0, layer 2
  // to its residual content, layer 3 gives its share.
  Column c(kLoam);
  c.Saturate(8, 0.3);
  c.w.theta[1] = c.w.theta[2] = 0.2;
  c.w.vegetation[1] = Vegetation(0.25);
  c.w.vegetation[1].potential_mm = 1e-3 * 60 * 1000;  // 1e-3 m/s over the part
  const double before = c.Water();
  const uptake_result r = soil::UptakeAndEvaporation(0, c.p, c.w);
  EXPECT_EQ(c.w.theta[1], 0.0);
  EXPECT_EQ(c.w.theta[2], 0.078);
  EXPECT_NEAR(c.w.theta[3], 0.3 - 60 * 1e-3 * kW3 / 0.1, 1e-12);
  const double taken_mm = (0.2 + (0.2 - 0.078)) * 0.1 * 1000 + 60 * 1e-3 * kW3 * 1000;
  EXPECT_NEAR(c.w.vegetation[1].actual_mm, taken_mm, 1e-9);
  EXPECT_NEAR((before - c.Water()) * 1000, taken_mm, 1e-9);
  EXPECT_NEAR(r.evapotranspiration_mm, taken_mm, 1e-9);
  EXPECT_EQ(r.rooted_layers, 3);
  const double per_layer_mm[] = {0, 0.2 * 100, (0.2 - 0.078) * 100, 60 * 1e-3 * kW3 * 1000};
  for (int j = 1; j <= 3; ++j)
    EXPECT_NEAR(c.w.uptake_total[j] * 60 * 1000, per_layer_mm[j], 1e-9) << j;
}

TEST(SoilColumnBalance, DemandBelowTheWaterTableTakenFromTwoSources) {
  // Water table layer 2, roots to 0.4 m with RootDist 0: weights 0.4375, 0.3125, 0.1875,
  // 0.0625. Layer 2 keeps 0.001 m above field capacity after its own uptake; layer 3
  // gives the rest of the demand of layers 3 and 4.
  Column c(kLoam);
  c.p.dt = 600;
  c.Saturate(3, 0.3);
  c.p.gw_layer = 2;
  const double Tp = 2e-5, own2 = Tp * 0.3125 * 600;
  c.w.theta[2] = c.fc(2) + 0.01 + own2 / 0.1;
  vegetation_part v = Vegetation(0.4);
  v.root_dist = 0;
  v.potential_mm = Tp * 600 * 1000;
  c.w.vegetation[1] = v;
  const double before = c.Water();
  soil::UptakeAndEvaporation(0, c.p, c.w);
  const double demand_below = Tp * (0.1875 + 0.0625) * 600;  // 0.003 m
  EXPECT_NEAR(c.w.theta[2], c.fc(2), 1e-12);
  EXPECT_NEAR(c.w.theta[3], 0.43 - (demand_below - 0.001) / 0.1, 1e-12);
  EXPECT_EQ(c.w.theta[4], 0.43);
  EXPECT_NEAR(c.w.vegetation[1].actual_mm, Tp * 600 * 1000, 1e-9);  // the whole demand
  EXPECT_NEAR((before - c.Water()) * 1000, Tp * 600 * 1000, 1e-9);
  EXPECT_NEAR(c.w.uptake[4], 0.0, 1e-20);
}

TEST(SoilColumnBalance, SoilEvaporatesOnceThroughTheLowestLayerPresent) {
  // Layers 1 and 3 present, 2 absent; 1 mm of potential evaporation over an hour.
  Column c(kLoam, 3);
  c.p.dt = 3600;
  c.Saturate(8, 0.3);
  c.w.vegetation[1] = Vegetation(0.25);
  c.w.vegetation[3] = Vegetation(0.25);
  c.w.vegetation[1].actual_mm = 0.5;  // served from the pond before
  const double before = c.Water();
  const uptake_result r = soil::UptakeAndEvaporation(1.0, c.p, c.w);
  const double x = (0.43 - 0.3) / 0.43;
  EXPECT_NEAR(r.soil_evaporation_mm, 1.0 * (1 - x * x), 1e-12);
  EXPECT_NEAR(c.w.uptake_total[0] * 3600 * 1000, r.soil_evaporation_mm, 1e-12);
  EXPECT_NEAR(r.evapotranspiration_mm, 0.5 + r.soil_evaporation_mm, 1e-12);
  EXPECT_NEAR((before - c.Water()) * 1000, r.soil_evaporation_mm, 1e-12);
  EXPECT_FALSE(r.layer1_went_negative);
}

TEST(SoilColumnBalance, EvaporationBelowZeroIsFlaggedAndCut) {
  // Half cover on a dry layer 1: the bare half's evaporation is set before the uptake
  // has taken its part of the same water.
  Column c(kLoam);
  c.Saturate(8, 0.3);
  c.w.theta[1] = 0.1;
  c.w.vegetation[1] = Vegetation(0.1, 0.5);
  c.w.vegetation[1].potential_mm = 1e-3 * 60 * 1000;
  const double before = c.Water();
  const uptake_result r = soil::UptakeAndEvaporation(60.0, c.p, c.w);
  EXPECT_TRUE(r.layer1_went_negative);
  EXPECT_LT(r.layer1_theta, 0.0);
  EXPECT_EQ(c.w.theta[1], 0.0);
  EXPECT_NEAR((before - c.Water()) * 1000, c.w.vegetation[1].actual_mm + r.soil_evaporation_mm,
              1e-9);
}

// -- macropores --

TEST(SoilColumnBalance, MacroporesFillFromTheDeepestLayer) {
  // Threshold 3.6 mm/h = 1e-6 m/s, capacity 36 mm/h = 1e-5 m/s halving per metre, depth
  // 0.25 m: layers 1 and 2 (centres 0.05, 0.15). Over 100 s, 1e-5 m/s is 1 mm.
  const std::string macro = kLoam +
                            " PMacroThresh = 3.6; MacroCapacity = 36; CapacityRedu = 0.5;"
                            " MacroDepth = 0.25;";
  const std::string shallow = kLoam + " PMacroThresh = 3.6; MacroCapacity = 36; MacroDepth = 0.04;";
  const double c2 = std::pow(0.5, 0.15), c1 = std::pow(0.5, 0.05);  // capacities [mm]
  struct Case {
    const char* name;
    const std::string* keys;
    double input, theta2, expect_mm, theta2_after;
  };
  const Case cases[] = {
      {"input at the threshold: nothing", &macro, 1e-6, 0.3, 0, 0.3},
      {"macropores shallower than half of layer 1: nothing", &shallow, 2e-5, 0.3, 0, 0.3},
      // layer 2 takes its capacity c2, layer 1 the rest of the 1 mm
      {"deepest layer first, the rest above", &macro, 2e-5, 0.3, 1.0, 0.3 + c2 / 100},
      {"a saturated layer takes nothing", &macro, 2e-5, 0.43, c1, 0.43},
      {"a layer with little room is filled", &macro, 2e-5, 0.4299, 0.01 + c1, 0.43},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Column c(*t.keys);
    c.p.dt = 100;
    c.Fill(0.3);
    c.w.theta[2] = t.theta2;
    const double before = c.Water();
    double input = t.input;
    const double moved = soil::MacroporeInfiltration(input, c.p, c.w);
    EXPECT_NEAR(moved, t.expect_mm, 1e-12);
    EXPECT_NEAR((c.Water() - before) * 1000, moved, 1e-12);
    EXPECT_NEAR((t.input - input) * 100 * 1000, moved, 1e-12);
    EXPECT_NEAR(c.w.theta[2], t.theta2_after, 1e-12);
  }
}

// -- recharge --

TEST(SoilColumnKernel, GroundwaterRecharge) {
  // Four layers of 0.5 m, saturation 0.4, one hour: 1e-6 m/s is 3.6 mm.
  const std::string keys =
      "layers = 4; thickness = 0.5; ksat = 1e-5; theta_sat = 0.4; theta_res = 0.05;"
      " alpha = 3.6; Par_n = 1.56;";
  struct Case {
    const char* name;
    int Go, Gn;
    double Wo, Wn;  // depths of the table [m]
    std::vector<double> theta0, theta;
    double inflow_Gn, inflow0, baseflow;
    bool gw_model;
    double exfiltration, infiltration;
    bool external;
    double expect;
  };
  const std::vector<double> mid = {0, 0.3, 0.3, 0.4, 0.4};
  const Case cases[] = {
      // unsaturated part (0.3 * 0.5 - 0.2 * 0.4) / 0.3; S = -0.2 * (0.4 - 0.2333) m
      {"same layer, table falling", 2, 2, 0.6, 0.8, mid, mid, 0, 0, 1e-6, false, 0, 0, false,
       -0.2 * (0.4 - 0.07 / 0.3) * 1000 + 3.6},
      {"same layer, table rising", 2, 2, 0.8, 0.6, mid, mid, 0, 0, 0, false, 0, 0, false,
       0.2 * (0.4 - 0.07 / 0.3) * 1000},
      {"same layer, table at its top: zero divisor", 2, 2, 0.5, 0.5, mid, mid, 0, 1e-7, 0, false, 0,
       0, false, 0.36},
      // (1.0 - 0.7) m at 0.05 below saturation, and layer 3 gave 0.02 of 0.5 m
      {"table fell into a deeper layer",
       2,
       3,
       0.7,
       1.2,
       {0, 0.3, 0.35, 0.4, 0.4},
       {0, 0.3, 0.35, 0.38, 0.4},
       0,
       0,
       0,
       false,
       0,
       0,
       false,
       -15 - 10},
      // layer 3 rose 0.01 over 0.5 m; layer 2 short of saturation by 0.4 - (0.35 - 0.0072)
      // over the 0.1 m below the new table
      {"table rose into a shallower layer",
       3,
       2,
       1.2,
       0.9,
       {0, 0.3, 0.35, 0.39, 0.4},
       {0, 0.3, 0.35, 0.4, 0.4},
       1e-6,
       0,
       0,
       false,
       0,
       0,
       false,
       5 + 0.0572 * 0.1 * 1000},
      {"groundwater model adds the river terms", 2, 2, 0.6, 0.8, mid, mid, 0, 0, 1e-6, true, 1e-7,
       3e-7, false, -0.2 * (0.4 - 0.07 / 0.3) * 1000 + 3.6 - 0.72},
      {"external table in layer 1", 1, 1, 0.6, 0.2, mid, mid, 0, 0, 1e-6, false, 0, 0, true, 0},
      {"external table deeper: the flux into its layer", 2, 3, 0.6, 1.2, mid, mid, 0, 0, 1e-6,
       false, 0, 0, true, 0.72},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Column c(keys);
    c.p.dt = 3600;
    c.p.gw_model = t.gw_model;
    for (int k = 1; k <= 4; ++k) {
      c.w.theta0[k] = t.theta0[k];
      c.w.theta[k] = t.theta[k];
    }
    c.w.gw_inflow[t.Gn] = t.inflow_Gn;
    c.w.gw_inflow[0] = t.inflow0;
    c.w.river_exfiltration = t.exfiltration;
    c.w.river_infiltration = t.infiltration;
    c.w.q[2] = -2e-7;  // into layer 3 from above
    recharge_input in;
    in.old_layer = t.Go;
    in.new_layer = t.Gn;
    in.old_table = 500 - t.Wo;
    in.new_table = 500 - t.Wn;
    in.baseflow = t.baseflow;
    in.external_table = t.external;
    EXPECT_NEAR(soil::GroundwaterRecharge(in, c.p, c.w), t.expect, 1e-9);
  }
}

// -- river exchange --

// A river 0.35 m deep (bed in layer 4) and 3 m wide in a cell of 100 m; 2 m3/s at
// 0.5 m/s stand 4 / 3 m deep, so river water may rise as far as layer 2.
Column RiverColumn(int G, double table_depth) {
  Column c(kLoam);
  c.p.gw_model = true;
  c.p.surface_water_interaction = 2;
  c.p.river = {0.35, 3, 1e-5, 1, 0, false, 0, 2, 0.5, 2, 0.5};
  c.Saturate(G, 0.3);
  c.w.theta[G] = 0.4;  // saturated below the table only
  c.Start();
  c.p.gw_distance = -table_depth;
  soil::ComputeHeads(0, c.p, c.w);
  return c;
}

TEST(SoilColumnKernel, RiverExchange) {
  {
    SCOPED_TRACE("a table exactly at the river bed infiltrates");
    Column c = RiverColumn(4, 0.35);
    soil::RiverExchange(c.p, c.w);
    // 3 m * 1e-5 /s * (4/3 m above the table) * 100 m, over the cell's 1e4 m2
    EXPECT_NEAR(c.w.river_in[4], 3 * 1e-5 * (4.0 / 3) * 100 / 1e4, 1e-15);
    EXPECT_NEAR(c.w.river_infiltration, c.w.river_in[4], 1e-20);
    EXPECT_EQ(c.w.river_exfiltration, 0.0);
  }
  {
    SCOPED_TRACE("a river without flow gives nothing");
    Column c = RiverColumn(4, 0.35);
    c.p.river.flow_m3s = c.p.river.capacity_m3s = 0;
    soil::RiverExchange(c.p, c.w);
    EXPECT_EQ(c.w.river_infiltration, 0.0);
  }
  {
    SCOPED_TRACE("no river water without infiltration switched on");
    Column c = RiverColumn(4, 0.35);
    c.p.surface_water_interaction = 1;
    soil::RiverExchange(c.p, c.w);
    EXPECT_EQ(c.w.river_infiltration, 0.0);
  }
  {
    SCOPED_TRACE("exfiltration limited by the drainable water");
    Column c = RiverColumn(2, 0.15);
    c.p.dt = 3600;
    c.p.river.kolmation = 1e-2;
    c.w.theta[2] = c.w.theta0[2] = c.w.theta_i[2] = 0.35;
    soil::RiverExchange(c.p, c.w);
    const double A = 0.35 - c.fc(2);  // drainable water of the table layer
    const double expect[] = {0, 0, 0.05 * A / 3600, 0.1 * A / 3600, 0.1 * A / 3600, 0};
    double sum = 0;
    for (int k = 1; k <= 5; ++k) {
      EXPECT_NEAR(c.w.river_out[k], expect[k], 1e-9 * expect[k]) << k;
      sum += expect[k];
    }
    EXPECT_LT(sum, 1e-2 * 0.2 * 3 / 100);  // less than the bed lets through
    EXPECT_NEAR(c.w.river_exfiltration, sum, 1e-9 * sum);
    EXPECT_EQ(c.w.river_infiltration, 0.0);
  }
  {
    SCOPED_TRACE("infiltration spread from the bed down to the table, then upward");
    Column c = RiverColumn(6, 0.55);
    c.p.river.kolmation = 1e-3;
    for (int k = 1; k <= 6; ++k) c.w.theta0[k] = c.w.theta_i[k] = 0.429;
    soil::RiverExchange(c.p, c.w);
    const double room = 0.001 * 0.1 / c.p.dt;
    for (int k = 1; k <= c.L; ++k)
      EXPECT_NEAR(c.w.river_in[k], k >= 2 && k <= 6 ? room : 0.0, 1e-18) << k;
    EXPECT_NEAR(c.w.river_infiltration, 5 * room, 1e-18);  // what no layer took is not taken
  }
}

TEST(SoilColumnKernel, PartsTogetherTakeAtMostTheRiverFlow) {
  // A river of 1e-3 m3/s that the bed alone would let 0.4 m3/s through.
  for (int parts : {1, 2, 4}) {
    SCOPED_TRACE(parts);
    Column c = RiverColumn(6, 0.55);
    c.p.river.kolmation = 1e-3;
    c.p.river.flow_m3s = 1e-3;
    c.p.river.part_share = 1.0 / parts;
    double taken_m3s = 0;  // the river's sum as a mean rate over the model step
    for (int part = 0; part < parts; ++part) {
      c.p.river.capacity_m3s = c.p.river.flow_m3s - taken_m3s;
      soil::RiverExchange(c.p, c.w);
      taken_m3s += c.w.river_infiltration * 100 * 100 * c.p.river.part_share;
    }
    EXPECT_NEAR(taken_m3s, 1e-3, 1e-15);
  }
}

TEST(SoilColumnKernel, RiverLinkOfNoSubbasinIsFatal) {
  // Zones 3 and 7 (zone indices 1, 2); nodata -1234; a river in row 1, column 2.
  const float nodata = -1234.f;
  TestGrid zones({{3, 3, nodata}, {7, 7, 7}});
  const int zone_index[] = {0, 0, 0, 1, 0, 0, 0, 2};
  const row_extent extents[] = {{0, -1}, {1, 2}, {1, 3}};
  struct Case {
    const char* name;
    float link, depth;
    bool fatal;
  };
  const Case cases[] = {
      {"a subbasin of the soil model", 7, 0.5, false},    {"no such subbasin", 5, 0.5, true},
      {"above the largest code", 12, 0.5, true},          {"below 1", 0.5f, 0.5, true},
      {"no river in the cell: not checked", 5, 0, false}, {"no link: not checked", 0, 0.5, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    DiagCapture capture;
    TestGrid links(2, 3, 0), depth(2, 3, 0), width(2, 3, 4);
    links.at(1, 2) = t.link;
    depth.at(1, 2) = t.depth;
    auto check = [&] {
      unsatzonmodellklasse::CheckRiverLinks(*capture, 2, extents, zones, links, depth, width,
                                            nodata, zone_index, 7);
    };
    if (t.fatal)
      ExpectFatal(199,
                  "There is a river link \"" + std::to_string(static_cast<int>(t.link)) +
                      "\" from the river link grid",
                  check);
    else
      EXPECT_NO_THROW(check());
  }
}

// -- threads --

TEST(SoilColumnKernel, ParallelColumnsMatchASerialLoop) {
  // Many random columns through a whole part, once in a serial loop and once over four
  // threads with one workspace each: bit for bit the same.
  const int n = 240;
  Column base(kSandOverLoam);
  const int L = base.L;
  std::mt19937 random(28);
  auto uniform = [&](double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(random);
  };
  std::vector<column_parameters> params(n, base.p);
  std::vector<std::vector<double>> start(n, std::vector<double>(L + 1));
  std::vector<double> inputs(n);
  for (int i = 0; i < n; ++i) {
    const int G = 2 + i % (L - 1);
    params[i].gw_layer = G;
    params[i].gw_distance = -(0.1 * (G - 1) + uniform(0, 0.1));
    params[i].dt = 600;
    params[i].flussdichte = 0.5;
    params[i].tan_beta = 0.2;
    params[i].gw_model = i % 2 == 0;
    params[i].surface_water_interaction = 2;
    params[i].river = {uniform(0, 0.5), 3, 1e-5, 1, 0, false, 0, 1, 0.5, 1, 1};
    for (int k = 1; k <= L; ++k) start[i][k] = k < G ? uniform(0.1, 0.4) : base.s().theta_sat[k];
    inputs[i] = uniform(0, 5e-5);
  }
  auto part = [&](int i, column_workspace& w, std::vector<double>& out) {
    column_parameters p = params[i];
    w.SetSurface(500.0, base.s());
    for (int k = 0; k <= L; ++k) w.theta[k] = start[i][k];
    for (int k = 1; k <= L; ++k)
      w.h[k] = 0.5 * (w.z[k - 1] + w.z[k]) - base.s().SuctionFromTheta(k, w.theta[k]);
    w.ClearPart();
    vegetation_part v = Vegetation(0.35, 0.8);
    v.potential_mm = 0.2;
    w.vegetation[1] = v;
    double input = inputs[i];
    soil::MacroporeInfiltration(input, p, w);
    p.rooted_layers = soil::UptakeAndEvaporation(0.1, p, w).rooted_layers;
    w.StartIteration();
    Iterate(p, w, input);
    out.assign(w.theta, w.theta + L + 1);
    out.insert(out.end(), w.q, w.q + L + 1);
  };
  std::vector<std::vector<double>> serial(n), parallel(n);
  {
    column_workspace w(L, 1);
    for (int i = 0; i < n; ++i) part(i, w, serial[i]);
  }
#pragma omp parallel num_threads(4)
  {
    column_workspace w(L, 1);
#pragma omp for schedule(runtime)
    for (int i = 0; i < n; ++i) part(i, w, parallel[i]);
  }
  for (int i = 0; i < n; ++i) ASSERT_EQ(serial[i], parallel[i]) << "column " << i;
}

}  // namespace
