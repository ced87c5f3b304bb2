/*
 * Runs whole routing networks built from control-file text and checks how their elements work
 * together: internal abstractions linked to inflows, reservoirs, lakes and the warm-up. A test
 * puts descriptions into a RoutingSection, makes the model, gives it the runoff and initialises
 * it, and then calls TimeStep for hourly steps. The long runs add up the water that enters and
 * leaves and compare the difference with the change in HeldWater. Output rows are held in memory,
 * so the tables are read after FreeMemory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "routing/abfluss.h"
#include "tests/routing/routing_fixture.h"

namespace {

// Ends open at "AE=", so the user appends the catchment area and the closing bracket.
const std::string channel = "kh=1, kv=3, Bm=3, Bv=10, Tm=1, Mm=25, Mv=10, I=0.001, L=8000, AE=";

// The rows of an element table after its three header lines, as numbers.
std::vector<std::vector<double>> Rows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<double>> rows;
  std::string line;
  for (int head = 0; head < 3; ++head) std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    rows.emplace_back();
    // Reading a line stops at the first field that is not a number. A missing file gives no rows
    // rather than an error, so callers have to check counts or sums.
    for (double v; fields >> v;) rows.back().push_back(v);
  }
  return rows;
}

TEST_F(RoutingBasin, InternalLinks) {
  Runoff q;
  const std::string zl = "ZL 1 (mode = intern, " + channel + "1)\n";
  {
    RoutingSection s;
    // AL 1 of TG 1 and ZL 1 of TG 2 belong together through their shared number. InitRouting makes
    // the link, and the abstraction then holds the zone, area and AF of the receiving subbasin,
    // here zone 2 and factor 1.5.
    s.descriptions = "TG 1 (AE=1, AF=1)\nAL 1 (= intern 0 0.5 10)\nTG 2 (AE=1, AF=1.5)\n" + zl;
    auto m = MakeOrThrow(s);
    m->SetQg(&q.qg);
    m->InitRouting();
    const AL_class& al = m->routing_subbasins[1]->abstractions[1];
    EXPECT_EQ(al.connected_zone, 2);
    EXPECT_FLOAT_EQ(al.connected_area, m->routing_subbasins[2]->tg_area);
    EXPECT_FLOAT_EQ(al.connected_factor, 1.5f);
  }
  // In turn: two abstractions with the number of one inflow, a pair inside one subbasin, an inflow
  // whose namesake is extern, and an abstraction with no inflow of its number.
  const struct {
    std::string descriptions;
    int code;
    const char* message;
  } bad[] = {
      {"TG 1 (AE=1, AF=1)\nAL 1 (= intern 0 1 1)\nTG 3 (AE=1, AF=1)\nAL 1 (= intern 0 1 1)\n"
       "TG 2 (AE=1, AF=1)\n" +
           zl,
       300, "in routing description 2 for TG 3:\nInflow 1 is already connected"},
      {"TG 2 (AE=1, AF=1)\n" + zl + "AL 1 (= intern 0 1 1)\n", 301,
       "Abstraction AL 1 from routing description 1 and inflow ZL 1 are both defined for the "
       "same routing-subbasin TG 2."},
      {"TG 1 (AE=1, AF=1)\nAL 1 (= extern e.txt 0 1 1)\nTG 2 (AE=1, AF=1)\n" + zl, 302,
       "in routing description 2 for TG 2:\nInternal Inflow ZL 1 has no conenction"},
      {"TG 1 (AE=1, AF=1)\nAL 1 (= intern 0 1 1)\nAL 2 (= intern 0 1 1)\nTG 2 (AE=1, AF=1)\n" + zl,
       303, "in routing description 1 for TG 1:\nInternal abstraction AL 2 is not connected"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.code);
    RoutingSection s;
    s.descriptions = b.descriptions;
    // The descriptions have to parse without error here; the failure is expected later, when
    // InitRouting matches elements across subbasins.
    auto m = MakeOrThrow(s);
    m->SetQg(&q.qg);
    ExpectFatal(b.code, b.message, [&] { m->InitRouting(); });
  }
}

TEST_F(RoutingBasin, WarmUpMovesNoReaderAndWritesNoRow) {
  dir.Write("take.txt", "amounts\n2001 3 1 0 0.1\n2001 3 1 1 0.2\n");
  RoutingSection s;
  s.extra_sections = "[abstraction_rule_reservoir_9]\n2\n0 0\n1e6 1\n";
  s.descriptions =
      "TG 1 (AE=1, AF=1)\n"
      "AL 1 (= from_file input_file = take.txt column = 0 output_file = take_out.txt)\n"
      "SP 9 (file = sp9.txt V0 = 1000 C0 = 0)\n"
      "TG 2 (AE=1, AF=1)\nOL 1 (" +
      channel + "1)\n";
  auto m = MakeOrThrow(s);
  routingclass& r = *m->routing_subbasins[1];
  // Reading the descriptions has already placed the reader on its starting row.
  const long row = r.abstractions[1].reader->current_row;
  Runoff q;
  q.Set(1.f);
  m->SetQg(&q.qg);
  m->InitRouting();
  // Shows that a warm-up did run; without one the unchanged row and volume below would prove
  // nothing.
  EXPECT_GE(m->warmup_count, 1);
  EXPECT_EQ(r.abstractions[1].reader->current_row, row);
  EXPECT_EQ(r.reservoirs[1].Volume(), 1000);
  m->TimeStep(0, 1, 3, 2001);
  EXPECT_EQ(r.abstractions[1].reader->current_row, row + 1);
  // FreeMemory writes out the held rows. Each table then has one row, for the one dated step, and
  // none from the warm-up.
  m->FreeMemory();
  EXPECT_EQ(Rows(dir.Path("take_out.txt")).size(), 1u);
  EXPECT_EQ(Rows(dir.Path("sp9.txt")).size(), 1u);
}

// The routing step's network with abstractions of every kind and two reservoirs in
// series that irrigation draws from.
TEST_F(RoutingBasin, NetworkWithElementsClosesItsBalance) {
  constexpr int steps = 500;
  dir.Write("in.txt", HourlyInflowFile(steps));
  RoutingSection s;
  s.range = "1.0 2000.0 12 4";
  s.extra_sections =
      "[abstraction_rule_reservoir_7]\n2 70 366\n0 0 0\n2e5 5 8\n"
      "[abstraction_rule_reservoir_8]\n3\n0 0\n1e4 1\n1e5 20\n"
      "[abstraction_rule_abstraction_5]\n2\n0 0\n100 1\n"
      "[abstraction_rule_abstraction_4]\n2\n0 0\n100 2\nTargetCap = 0.5\n";
  // AL 3 and AL 4 hand their water to ZL 3 and ZL 4 inside the network, so it must not count as
  // lost; AL 2 and AL 5 take theirs out of it.
  s.descriptions =
      "TG 1 (AE=1, AF=1)\n"
      "AL 3 (= intern 0.02 0.3 5 mm)\n"
      "AL 2 (= extern al2.txt 0.0 0.1 2 mm)\n" +
      outlet_channels + "ZL 1 (mode = constant 0.5, " + channel +
      "10)\n"
      "ZL 2 (mode = extern in.txt 2 5, " +
      channel +
      "20)\n"
      "ZL 3 (mode = intern, " +
      channel +
      "1)\n"
      "AL 5 (= extern_with_rule al5.txt)\n"
      "AL 4 (= intern_with_rule)\n"
      "SP 7 (file = sp7.txt V0 = 5e4 C0 = 0 dTmin = 300)\n"
      "SP 8 (file = sp8.txt V0 = 2e4 C0 = 0)\n"
      "TG 6 (AE=1, AF=1)\n"
      "ZL 4 (mode = intern, " +
      channel + "2)\n";
  auto m = MakeOrThrow(s);
  m->SetInitialized(1);
  Runoff q;
  irrigation_demand demand(8);
  StartNetwork(*m, q, demand);
  riverflow_table table(8);
  m->SetRiverflowTable(&table);
  irrigation_limits& from_reservoirs = *m->GetMaxIrrigFromReservoirs();

  // A zone's runoff counts on an eighth of the 8 km2, so 1 mm from one zone is 1000 m3.
  const double total_km2 = 8;
  // The network may already hold water after its start, so the balance uses changes from this
  // point and not absolute amounts.
  const double held_before = m->HeldWater();
  const double withdrawn_before = m->Withdrawn();
  double in = 0, out = 0, reservoir_irrigation = 0;
  StormSeries runoff{7u};
  for (int t = 0; t < steps; ++t) {
    const bool storm = StormSeries::Storm(t);
    for (int z : {1, 2, 3, 4, 6}) {
      q.qg[0][z] = runoff.Next(storm);
      in += q.qg[0][z] / 8 * total_km2 * 1000;
    }
    for (int z : {3, 4}) {
      demand[z].sx = storm ? 0.5 : 2.0;
      demand[z].RelCellSum = 1;
    }
    table[2].river_infiltration = storm ? 0.01 : 0.3;
    // Irrigation takes up to 1.5 mm of what the reservoirs offered.
    from_reservoirs[0][4] = std::min(1.5f, from_reservoirs[0][4]);
    reservoir_irrigation += from_reservoirs[0][4] * 1000;
    // 500 hours end on 21 March, so the change of month is not reached.
    const long day = 1 + (t / 24) % 31, month = 3 + t / 24 / 31;
    m->TimeStep(t % 24, day, month, 2001);
    in += 0.5 * 3600 + HourlyInflow(t) * 3600;
    // Zone flow is a depth, turned into m3 through the zone's share of the area. Zone 4 needs the
    // divisor 1.3; zone 6 below, with AF=1, needs none.
    out += m->zone_flow[0][4] * m->shares.area_share[4] * total_km2 / 1.3 * 1000;
    out += m->zone_flow[0][6] * m->shares.area_share[6] * total_km2 * 1000;
    // Reservoir water is offered in millimetres over the subbasin's own zone of 1 km2.
    ASSERT_NEAR(from_reservoirs[0][4] * 1000.0, m->routing_subbasins[2]->reservoirs[2].Volume(),
                1e-6 * m->routing_subbasins[2]->reservoirs[2].Volume());
  }
  const double held_change = m->HeldWater() - held_before;
  const double withdrawn = m->Withdrawn() - withdrawn_before;
  // Guards against a run in which the reservoirs gave no irrigation water and the balance closed
  // without it.
  EXPECT_GT(reservoir_irrigation, 0);
  // Irrigation has no term of its own here, so it must be contained in Withdrawn.
  EXPECT_NEAR(in, out + withdrawn + held_change, 1e-5 * in);

  m->FreeMemory();
  for (const char* name : {"al2.txt", "al5.txt"}) {
    const auto rows = Rows(dir.Path(name));
    ASSERT_EQ(rows.size(), static_cast<size_t>(steps)) << name;
    double taken = 0;
    // Fields 0 to 3 are the date and hour, field 4 is the amount.
    for (const auto& r : rows) taken += r[4];
    EXPECT_GT(taken, 0) << name;
  }
  double irrigated = 0;
  for (const auto& r : Rows(dir.Path("sp8.txt"))) irrigated += r[13];
  EXPECT_NEAR(irrigated, reservoir_irrigation, 1e-5 * reservoir_irrigation);
  double v = 0;
  for (const char* name : {"sp7.txt", "sp8.txt"}) {
    SCOPED_TRACE(name);
    const auto rows = Rows(dir.Path(name));
    ASSERT_EQ(rows.size(), static_cast<size_t>(steps));
    // The first row is checked against V0 from the description, each later one against the volume
    // in the row before it.
    v = std::string(name) == "sp7.txt" ? 5e4 : 2e4;
    for (const auto& r : rows) {
      ASSERT_EQ(r.size(), 34u);
      const double expected = v + r[7] - r[10] - r[13] - r[28];
      // The tolerance grows with the numbers involved, since the file holds rounded values; the
      // 1e-6 leaves room when they are near zero.
      EXPECT_NEAR(r[6], expected, 1e-5 * (std::fabs(v) + r[7] + r[10] + r[13] + r[28]) + 1e-6);
      v = r[6];
    }
  }
}

// Lake modelling on: the grids of a lake with code on the cell (r, c) of the raster, 500 m
// high with room for max_pond_mm. Returns the ponding grid.
float** AddLake(TinyRaster& raster, int code, int r, int c, float max_pond_mm) {
  // Grids that exist are left as they are, so a further call could add another lake to the same
  // raster.
  for (const char* id : {"lake_codes", "ponding_storage", "max_ponding_storage",
                         "real_transpiration1", "precipitation", "zonegrid_soilmodel"})
    if (raster.Grid(id) == nullptr) raster.AddGrid(id, 0);
  if (raster.Grid("[elevation_model]") == nullptr) raster.AddGrid("[elevation_model]", 500);
  // The soil model's zone grid becomes a copy of the raster's own zones; rows and columns count
  // from 1.
  float** zones = raster.Grid("zonegrid_soilmodel");
  for (int i = 1; i <= raster.rows(); ++i)
    for (int j = 1; j <= raster.cols(); ++j) zones[i][j] = raster.zone_grid()[i][j];
  // The code ties the cell to the reservoir of the same number, SP 8 in both tests below.
  raster.Grid("lake_codes")[r][c] = static_cast<float>(code);
  raster.Grid("max_ponding_storage")[r][c] = max_pond_mm;
  return raster.Grid("ponding_storage");
}
const char* const lakes_on = "[lake_model]\n1 lakes\n0\n0\n0\n0 readgrids\n";

// An abstraction below a lake takes what the cells hold now, not what the lake held at
// the end of the last step.
TEST_F(RoutingBasin, AbstractionTakesFromTheLakeAsReadBack) {
  float** ponding = AddLake(raster, 8, 1, 1, 5000);
  RoutingSection s;
  // The single rule row has an outflow of 0, so the abstraction alone can empty the lake.
  s.extra_sections = std::string(lakes_on) + "[abstraction_rule_reservoir_8]\n1\n1e9 0\n";
  s.descriptions =
      "TG 1 (AE=1, AF=1)\n"
      "AL 2 (= extern al2.txt 0 1 1000 mm)\n"
      "SP 8 (file = sp8.txt V0 = 0 C0 = 0)\n";
  auto m = MakeOrThrow(s);
  m->SetInitialized(1);
  Runoff q;
  q.Set(0);
  m->SetQg(&q.qg);
  m->InitRouting();
  ponding[1][1] = 5;  // 5000 m3 of rain on the empty lake
  m->TimeStep(1, 1, 3, 2001);
  const SP_class& lake = m->routing_subbasins[1]->reservoirs[1];
  // With minimum 0, share 1 and a limit of 1000 mm the abstraction takes the whole 5000 m3. Judged
  // by the volume after the last step, 0, it would take nothing.
  EXPECT_NEAR(lake.m3[balance_term::Abstr], 5000, 1e-2);
  EXPECT_NEAR(lake.Volume(), 0, 1e-2);
  EXPECT_NEAR(m->Withdrawn(), 5000, 1e-2);
  // The rain enters the balance as exchange and leaves it as withdrawal, so both show the same
  // 5000 m3.
  EXPECT_NEAR(m->LakeExchange(), 5000, 1e-2);
}

// The last reservoir as a lake on the cell of zone 4, which the test rains on between the
// steps as the soil model would.
TEST_F(RoutingBasin, NetworkWithALakeClosesItsBalance) {
  constexpr int steps = 300;
  float** ponding = AddLake(raster, 8, 1, 4, 5000);
  float** rain = raster.Grid("precipitation");

  RoutingSection s;
  s.range = "1.0 2000.0 12 4";
  s.extra_sections =
      std::string(lakes_on) + "[abstraction_rule_reservoir_8]\n3\n0 0\n1e4 1\n1e5 20\n";
  s.descriptions =
      "TG 1 (AE=1, AF=1)\n"
      "AL 1 (= intern 0.02 0.3 5 mm)\n" +
      outlet_channels + "ZL 1 (mode = intern, " + channel +
      "1)\n"
      "AL 2 (= extern al2.txt 0.0 0.1 2 mm)\n"
      "SP 8 (file = sp8.txt V0 = 2e4 C0 = 0)\n";
  auto m = MakeOrThrow(s);
  // With lake control off the rest would test an ordinary reservoir.
  ASSERT_EQ(m->lake_flow_control, 1);
  m->SetInitialized(1);
  Runoff q;
  irrigation_demand demand(8);
  StartNetwork(*m, q, demand);
  irrigation_limits& from_reservoirs = *m->GetMaxIrrigFromReservoirs();

  const double total_km2 = 8;
  const double held_before = m->HeldWater();
  const double withdrawn_before = m->Withdrawn();
  const double exchange_before = m->LakeExchange();
  // Taken after the start and not from V0, so whatever initialisation does to the volume stays out
  // of the row checks.
  const double v_start = m->routing_subbasins[2]->reservoirs[1].Volume();
  double in = 0, out = 0;
  StormSeries runoff{11u};
  for (int t = 0; t < steps; ++t) {
    const bool storm = StormSeries::Storm(t);
    for (int z = 1; z <= 4; ++z) {
      q.qg[0][z] = runoff.Next(storm);
      in += q.qg[0][z] / 8 * total_km2 * 1000;
    }
    demand[4].sx = 1.0;
    demand[4].RelCellSum = 1;
    from_reservoirs[0][4] = std::min(0.5f, from_reservoirs[0][4]);
    rain[1][4] = storm ? 3.f : 0.f;
    // Rain is added only where water already stands. It is not part of the sum in, because it
    // reaches the balance through LakeExchange.
    if (ponding[1][4] > 0) ponding[1][4] += rain[1][4];
    m->TimeStep(t % 24, 1 + t / 24, 3, 2001);
    out += m->zone_flow[0][4] * m->shares.area_share[4] * total_km2 / 1.3 * 1000;
  }
  const double held_change = m->HeldWater() - held_before;
  const double withdrawn = m->Withdrawn() - withdrawn_before;
  const double exchange = m->LakeExchange() - exchange_before;
  EXPECT_GT(exchange, 0);
  // Exchange with the lake cells stands on the side of the inputs, next to the runoff.
  EXPECT_NEAR(in + exchange, out + withdrawn + held_change, 1e-5 * in);

  m->FreeMemory();
  const auto rows = Rows(dir.Path("sp8.txt"));
  ASSERT_EQ(rows.size(), static_cast<size_t>(steps));
  double v = v_start;
  for (const auto& r : rows) {
    // V(t) = V(t-1) + what the soil model and the vertical terms changed + Qin - Qout.
    const double expected = v + r[25] + r[31] + r[7] - r[10];
    ASSERT_NEAR(r[6], expected, 1e-5 * (v + r[7] + r[10]) + 1e-3);
    // The ground lies at 500 m, so the level in field 4 must be above that whenever the lake holds
    // water; an empty lake is not checked.
    if (r[6] > 0) {
      EXPECT_GT(r[4], 500);
    }
    v = r[6];
  }
}
}  // namespace
