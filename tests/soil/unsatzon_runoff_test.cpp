// Soil model runoff and step frame: travel-time zones, the runoff arrays and their initial
// baseflow, the linear storages, Qg, the orders of the step frame, the external
// groundwater table, the largest pumping and the control-point files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "framework/tracer_info.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_frame.h"
#include "tests/control/landuse_fixture.h"
#include "tests/soil/soil_fixture.h"
#include "tests/support/omp_threads.h"
#include "tests/vertical/snowmod_fixture.h"
#include "vertical/snowmod.h"

namespace {

// What the sub-step adds for one cell with runoff r [mm/sub-step] into zone t of subbasin j
// (weight a w, k sub-steps), as its aggregation does.
void AddRunoff(std::vector<std::vector<std::vector<zone_record>>>& zones, int j, int t, double r,
               double weight, int k) {
  zone_record& z = zones[0][j][t];
  z.sx += weight * r * k;
  z.n += weight;
  z.RelCellSum += weight;
}

class SoilRunoff : public SoilOnTinyGrid {
 protected:
  // Makes the runoff arrays of a built model.
  void MakeRunoff(unsatzonmodellklasse& m, int gw_model_active = 0) {
    m.SetGwModelActive(gw_model_active);
    int error = -1;
    m.InitTracers(error, 0, nullptr, stats.data(), statfile_registry_count);
    if (error != 0) throw error;
  }
  std::unique_ptr<unsatzonmodellklasse> BuildWithRunoff(int gw_model_active = 0) {
    auto m = BuildOrThrow();
    MakeRunoff(*m, gw_model_active);
    return m;
  }
};

// -- travel-time zones --

TEST_F(SoilRunoff, FlowTimesBecomeTravelTimeZones) {
  MakeRaster();
  // Subbasin 1 (code 3): 1 s, 3600 s, 3601 s, 3601 s; 2 (code 7): 1, 7200, 3600 s; 3: 1 s.
  float** ft = AddGrid("flow_times", {1, 7200, 1, 3600, 3601, 1, 1, nd, 3600, 3601, 1, 1});
  auto m = BuildOrThrow();
  std::filesystem::remove("modell.log");
  MakeRunoff(*m);
  const float zones[] = {1, 2, 1, 1, 2, 1, 1, nd, 1, 2, 1, 1};
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(ft[r][c], zones[(r - 1) * 4 + c - 1]) << r << c;
  EXPECT_EQ(m->maxzeit, (std::vector<float>{0, 2, 2, 1}));
  EXPECT_DOUBLE_EQ(m->zoneFZT_QD[0][1][1].rel, 0.5);
  EXPECT_DOUBLE_EQ(m->zoneFZT_QI[0][2][2].rel, 1.0 / 3);
  EXPECT_EQ(m->zoneFZT_QD[0][1][2].zonenwert, 2);
  EXPECT_EQ(Log(),
            "Fliesszeitverteilung:\nTG\t   3\t(  2\tZonen):\t0.500\t0.500\n"
            "TG\t   7\t(  2\tZonen):\t0.667\t0.333\nTG\t  12\t(  1\tZonen):\t1.000\n");
  // Zone t holds the weight of every cell still in transit, sums none.
  EXPECT_EQ(m->zoneFZT_QD[0][1][1].RelCellSum, 4);
  EXPECT_EQ(m->zoneFZT_QD[0][1][2].RelCellSum, 2);
  EXPECT_EQ(m->zoneFZT_QD[0][1][1].sx, 0);
  EXPECT_EQ(m->zoneFZT_QD[0][1][1].n, 0);
}

TEST_F(SoilRunoff, FlowTimesBelowOneStepGoToTheOutlet) {
  MakeRaster();
  float** ft = AddGrid("flow_times", {0, -5, nd, 3600, 1, 1, 1, nd, 1, 1, 1, 1});
  auto m = BuildWithRunoff();
  EXPECT_EQ(ft[1][1], 1);
  EXPECT_EQ(ft[1][2], 1);
  EXPECT_EQ(ft[1][3], 1);
  EXPECT_EQ(m->maxzeit[1], 1);
  // One warning counting the negative and the nodata cell.
  EXPECT_NE(capture.ConsoleText().find("2 cells of flow_times.grd hold a negative or no flow time"),
            std::string::npos);
}

TEST_F(SoilRunoff, FaultsOfTheTravelTimeZones) {
  struct Case {
    const char* name;
    float time;  // [s] of every cell
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"all cells three steps away", 10800, 61,
       "in flow-travel-time grid: the first time zone of subbasin 1 has no cells!"},
      {"beyond the int range", 1e30f, 6, "of the cell in row 1, column 1 of flow_times.grd"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MakeRaster();
    AddGrid("flow_times", k.time);
    auto m = BuildOrThrow();
    int error = -1;
    ExpectFatal(k.code, k.says, [&] {
      m->InitTracers(error, 0, nullptr, stats.data(), statfile_registry_count);
      throw error;
    });
  }
}

TEST_F(SoilRunoff, WithoutFlowTimesOneZone) {
  MakeRaster();
  auto m = BuildOrThrow();
  std::filesystem::remove("modell.log");
  MakeRunoff(*m);
  for (int j = 1; j <= 3; ++j) {
    ASSERT_EQ(m->zoneFZT_QD[0][j].size(), 2u);
    EXPECT_EQ(m->zoneFZT_QD[0][j][1].rel, 1.0);
    EXPECT_EQ(m->zoneFZT_QI[0][j][1].rel, 1.0);
  }
  EXPECT_EQ(Log(), "Fliesszeitverteilung wird nicht berechnet (kein FZT-Grid eingelesen)\n");
}

// Uniform runoff r per step over cells one, two and three steps from the outlet: the
// outlet sees a third, two thirds and then all of it, also with several sub-steps.
TEST_F(SoilRunoff, RunoffInTransitIsCountedFromTheFirstStep) {
  for (int k : {1, 4}) {
    SCOPED_TRACE(k);
    MakeRaster(1, 3, {5, 5, 5});
    AddGrid("flow_times", {3600, 7200, 10800});
    section.block = "5\n2\n10\n0.5\n100\n1\n0.1\n";
    substeps = k;
    auto m = BuildWithRunoff();
    const double r = 6;  // [mm/step]
    const double expected[] = {r / 3, 2 * r / 3, r, r};
    for (int step = 0; step < 4; ++step) {
      m->BeginTimeStep(step, 1, 3, 2001);
      for (int sub = 0; sub < k; ++sub)
        for (int t = 1; t <= 3; ++t) AddRunoff(m->zoneFZT_QD, 1, t, r / k, 1, k);
      m->EndTimeStep();
      EXPECT_NEAR((*m->QD)[0][1], expected[step], 1e-6) << "step " << step + 1;
    }
  }
}

TEST_F(SoilRunoff, RunoffEnteringZoneTLeavesTMinusOneStepsLater) {
  MakeRaster(1, 3, {5, 5, 5});
  AddGrid("flow_times", {3600, 7200, 10800});
  section.block = "5\n2\n10\n0.5\n100\n1\n0.1\n";
  auto m = BuildWithRunoff();
  for (int step = 1; step <= 5; ++step) {
    m->BeginTimeStep(step, 1, 3, 2001);
    if (step == 1) AddRunoff(m->zoneFZT_QD, 1, 3, 9, 1, 1);
    m->EndTimeStep();
    EXPECT_EQ((*m->QD)[0][1] > 0, step == 3) << "step " << step;
  }
}

// -- linear storages --

TEST(SoilRunoffKernel, LinearStorageIsTheExactDiscreteReservoir) {
  const linear_storage s = LinearStorage(60, 120, false);
  EXPECT_FLOAT_EQ(s.g, std::exp(-0.5f));
  EXPECT_FLOAT_EQ(s.g + s.d, 1);
  // An impulse decays by e^(-dt/k) per step.
  double q = StorageOutflow(s, 10, 0);
  for (int t = 0; t < 5; ++t) {
    const double next = StorageOutflow(s, 0, q);
    EXPECT_NEAR(next / q, std::exp(-0.5), 1e-7);
    q = next;
  }
  // A constant inflow is approached: Q_n = I (1 - g^n).
  q = 0;
  for (int t = 0; t < 40; ++t) q = StorageOutflow(s, 3, q);
  EXPECT_NEAR(q, 3 * (1 - std::pow(static_cast<double>(s.g), 40)), 1e-9);
  EXPECT_EQ(LinearStorage(60, 0.06f, false).g, 0.f);  // e^-1000
  const linear_storage pass = LinearStorage(60, 120, true);
  EXPECT_EQ(pass.g, 0.f);
  EXPECT_EQ(pass.d, 1.f);
}

TEST_F(SoilRunoff, LinearStoragesCloseTheirBalanceOverAHundredSteps) {
  MakeRaster();
  auto m = BuildWithRunoff();
  // kelsqd of subbasin 3 (code 12): 4 h = 240 min; 60-minute steps.
  const double g = std::exp(-60.0f / 240.0f);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> rain(0, 20);
  double in = 0, out = 0;
  const double q0 = (*m->QDd)[0][3];
  for (int step = 0; step < 100; ++step) {
    m->BeginTimeStep(step % 24, 1 + step / 24, 3, 2001);
    const double r = step % 10 < 3 ? rain(random) : 0.0;
    for (int c = 0; c < 4; ++c) AddRunoff(m->zoneFZT_QD, 3, 1, r, 1, 1);
    m->EndTimeStep();
    in += (*m->QD)[0][3];
    out += (*m->QDd)[0][3];
  }
  const double q_t = (*m->QDd)[0][3];
  // Sum of inflows - sum of outflows = storage change = g / (1 - g) (Q_T - Q_0).
  EXPECT_NEAR(in - out, g / (1 - g) * (q_t - q0), 1e-5 * in);
}

TEST_F(SoilRunoff, StoragesPassThroughAtTheirMinimumOrWithSurfaceRouting) {
  for (bool surface : {false, true}) {
    SCOPED_TRACE(surface ? "surface routing" : "kelsqd 0");
    MakeRaster();
    section.block = "3 12\n0 4\n10 20\n0.5 0.5\n100 50\n1 2\n0.1 0.2\n";
    auto m = BuildWithRunoff();
    m->SetSurfaceRoutingActive(surface);
    for (int step = 0; step < 3; ++step) {
      m->BeginTimeStep(step, 1, 3, 2001);
      AddRunoff(m->zoneFZT_QD, 1, 1, 5 + step, 1, 1);
      AddRunoff(m->zoneFZT_QI, 3, 1, 2 + step, 1, 1);
      m->EndTimeStep();
      EXPECT_FLOAT_EQ((*m->QDd)[0][1], (*m->QD)[0][1]);  // 0.06 min or passed through
      if (surface) {
        EXPECT_EQ((*m->QIi)[0][3], (*m->QI)[0][3]);
      } else {
        EXPECT_LT((*m->QIi)[0][3], (*m->QI)[0][3]);  // 20 h holds back
      }
    }
  }
}

// Without surface routing the runoff on its way to the outlet is a store of its own, written
// beside the SB_2 statistics with its statcode: 9 mm of direct runoff in the cell three zones
// out and 6 mm of interflow at the outlet, over a subbasin of three cells 3 and 2 mm, wait in
// the zones and then in the linear storages, which hold q g / (1 - g) (kelsqd 2 h, kelsqi
// 10 h, steps of an hour); the water that entered less what left through QDd and QIi is
// what the file holds at every step's end.
TEST_F(SoilRunoff, WaterInTransitIsAStoreBesideTheSoilMoisture) {
  MakeRaster(1, 3, {5, 5, 5});
  AddGrid("flow_times", {3600, 7200, 10800});
  section.block = "5\n2\n10\n0.5\n100\n1\n0.1\n";
  section.statcode = 2001;  // a row per step
  auto m = BuildWithRunoff();
  constexpr int steps = 6;
  double left = 0;
  std::vector<double> left_after(steps);
  for (int step = 0; step < steps; ++step) {
    m->BeginTimeStep(step, 1, 3, 2001);
    // Every cell weighs in at its own zone, as the sub-steps do.
    for (int t = 1; t <= 3; ++t) {
      AddRunoff(m->zoneFZT_QD, 1, t, step == 0 && t == 3 ? 9 : 0, 1, 1);
      AddRunoff(m->zoneFZT_QI, 1, t, step == 0 && t == 1 ? 6 : 0, 1, 1);
    }
    m->EndTimeStep();
    left += (*m->QDd)[0][1] + (*m->QIi)[0][1];
    left_after[step] = left;
  }
  m->FlushBuffers();
  std::istringstream file(TempDir::Read(dir.Path("SB_2__transit.sta")));
  std::vector<double> held;
  for (std::string line; std::getline(file, line);) {
    std::istringstream row(line);
    long year = 0, month = 0, day = 0, hour = 0;
    double zone = 0, total = 0;
    if (row >> year >> month >> day >> hour >> zone >> total) held.push_back(zone);
  }
  ASSERT_EQ(held.size(), static_cast<std::size_t>(steps));
  const double gd = std::exp(-60.0 / 120), gi = std::exp(-60.0 / 600);
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE("step " + std::to_string(n));
    const double direct = n < 3 ? 3 : 3 * std::pow(gd, n - 2);
    EXPECT_NEAR(held[n - 1], direct + 2 * std::pow(gi, n), 2e-6);
    EXPECT_NEAR(5 - left_after[n - 1], held[n - 1], 2e-6);
  }
}

// -- Qg --

TEST_F(SoilRunoff, QgIsTheSumOfTheStoragesAndTheBaseflow) {
  MakeRaster();
  AddGrid("GlacierizedCells", {nd, nd, nd, nd, nd, 0.5f, nd, nd, nd, nd, nd, nd});
  auto m = BuildWithRunoff();
  m->BeginTimeStep(1, 1, 3, 2001);
  AddRunoff(m->zoneFZT_QD, 3, 1, 4, 1, 1);
  AddRunoff(m->zoneFZT_QI, 3, 1, 3, 1, 1);
  zone_record* b = m->BaseflowAccumulators();
  b[3].sx += 1.5;
  b[3].RelCellSum += 1;
  b[2].sx -= 2;  // a losing subbasin
  b[2].RelCellSum += 1;
  m->glacier_inflow[3] = 2.5;  // the snow model's glacier runoff of the step
  m->EndTimeStep();
  const double qdd = (*m->QDd)[0][3], qii = (*m->QIi)[0][3];
  EXPECT_GT(qdd, 0);
  EXPECT_FLOAT_EQ((*m->QBb)[0][3], 1.5f);
  EXPECT_FLOAT_EQ((*m->Qg)[0][3], static_cast<float>(2.5 + qdd + qii + 1.5));
  // Surface routing takes the glacier share to build its own total.
  EXPECT_EQ(m->glacier_runoff[3], 2.5f);
  EXPECT_EQ(m->glacier_runoff[2], 0.f);
  EXPECT_EQ((*m->QBb)[0][2], 0);
  EXPECT_EQ((*m->Qg)[0][2], 0);
  // The records report QBb and QIi in the statistics.
  EXPECT_EQ(b[3].n, 1);
  EXPECT_FLOAT_EQ(static_cast<float>(b[3].sx), 1.5f);
  EXPECT_FLOAT_EQ(static_cast<float>(m->stat_qi.zones[3].sx), static_cast<float>(qii));
  EXPECT_EQ(m->glacier_inflow[3], 0) << "taken once";
}

// The real snow model hands its glacier runoff to the soil subbasins its glacier lies in: Qg
// takes it once, in that step, and none where the snow model writes nothing (it is off),
// however long the run; in March of a common year and from 29 February of a leap year on,
// with another nodata value. The run's one zone (3 cells) spans both soil subbasins (2
// cells and 1): its runoff's volume goes to them by glacier area, whatever codes the soil
// gives them, and closes every step.
TEST_F(SoilRunoff, GlacierRunoffOfTheSnowModelEntersQgOnce) {
  struct glacier_case {
    const char* name;
    std::vector<float> codes;  // the run's zone grid holds code 1 on every cell
    std::vector<float> ice;
    const char* snow_on;
    double per_mm[3];  // [mm] over each soil subbasin per mm over the run's zone
  };
  const glacier_case cases[] = {
      {"codes match", {1, 1, 7, nd}, {1, 0, 0, nd}, "1", {0, 3.0 / 2, 0}},
      {"codes differ", {3, 3, 7, nd}, {1, 0, 0, nd}, "1", {0, 3.0 / 2, 0}},
      {"glacier in both", {1, 1, 7, nd}, {1, 0, 1, nd}, "1", {0, 3.0 / 2 / 2, 3.0 / 2}},
      {"snow model off", {1, 1, 7, nd}, {1, 0, 0, nd}, "0", {0, 0, 0}}};
  const double soil_cells[] = {0, 2, 1};
  std::vector<landuse_table_entry> landuse(3);
  landuse[0].code = 2;
  for (int i = 1; i <= 2; ++i) {
    landuse[i].code = i;
    SetFixpointCurve(landuse[i], landuse_method::one_line, {100, 300}, {0.2f, 0.2f});
  }
  ScopedThreads threads{1};  // many small steps
  SnowSection snow_section;
  IceFirnSection ice_section;
  snow_section.statcode = ice_section.statcode = "0";  // no files
  for (const handover_calendar& cal : handover_calendars) {
    std::vector<double> taken_of;
    for (const glacier_case& k : cases) {
      SCOPED_TRACE(std::string(cal.name) + ", " + k.name);
      const bool on = std::string(k.snow_on) == "1";
      std::vector<float> codes = k.codes, ice = k.ice;
      std::replace(codes.begin(), codes.end(), nd, cal.nodata);
      std::replace(ice.begin(), ice.end(), nd, cal.nodata);
      MakeRaster(2, 2, codes, cal.nodata);
      section.block = std::to_string(static_cast<int>(k.codes[0])) +
                      " 7\n2 4\n10 20\n0.5 0.5\n0.5 0.5\n1 2\n0.1 0.2\n";
      AddGrid("ice_firn", ice);
      AddGrid("albedo", 0.f);
      AddGrid("temperature", 6.f);
      submodel_settings s = Settings();
      s.latitude = 47;
      s.longitude = 9;
      s.meridian = 15;
      s.min_to_int_end = 60;
      s.landuse_entries = landuse.data();
      const std::string control =
          dir.Write("snow.ctl", "[output_interval]\n24\n\n[snow_model]\n" + std::string(k.snow_on) +
                                    "\n60\n" + snow_section.Text() + ice_section.Text());
      int error = -1;
      schneemodellklasse snow(error, capture.Diag(), stats.data(), statfile_registry_count,
                              "snow_model", control, s, 1);
      ASSERT_EQ(error, 0) << capture.ConsoleText();
      auto m = BuildWithRunoff();
      snow.SetQg(m->GetQg(), m->zones, m->nzones);
      snow.SetGlacierInflow(m->GetGlacierInflow());

      double handed = 0, taken = 0;
      long h = cal.hour, d = cal.day, mo = cal.month, y = cal.year;
      for (long step = 0; step < 30; ++step, NextHour(h, d, mo, y)) {
        snow.TimeStep(h, d, mo, y);
        const double runoff = on ? snow.qglac_stat.Zone(1).sx : 0;
        double volume = 0;
        for (int j = 1; j <= 2; ++j) {
          const double mm = m->glacier_inflow[j];
          ASSERT_NEAR(mm, runoff * k.per_mm[j], 1e-6 * runoff) << "step " << step << ", " << j;
          handed += mm;
          volume += mm * soil_cells[j];
        }
        ASSERT_NEAR(volume, runoff * 3, 1e-6 * runoff) << "step " << step;
        m->BeginTimeStep(h, d, mo, y);
        m->TimeStep(0, 0, 0, 0);
        m->EndTimeStep();
        for (int j = 1; j <= 2; ++j) {
          const float own = (*m->QDd)[0][j] + (*m->QIi)[0][j] + (*m->QBb)[0][j];
          ASSERT_EQ((*m->Qg)[0][j], own + m->glacier_runoff[j]) << "step " << step << ", " << j;
          ASSERT_EQ(m->glacier_inflow[j], 0);
          taken += m->glacier_runoff[j];
        }
      }
      EXPECT_EQ(taken, handed);
      if (on)
        EXPECT_GT(taken, 1) << "the ice melts";
      else
        EXPECT_EQ(taken, 0);
      taken_of.push_back(taken);
      snow.FreeMemory();
    }
    EXPECT_EQ(taken_of[1], taken_of[0]) << "the soil's codes change nothing";
  }
}

TEST_F(SoilRunoff, TracerRowsMixByWaterAmount) {
  MakeRaster();
  auto m = BuildWithRunoff();
  // Two tracer rows made here, as the tracer set-up will make them.
  m->ntracers = 2;
  for (auto* a : {&m->Qg, &m->QBb, &m->QD, &m->QDd, &m->QI, &m->QIi})
    *a = std::make_unique<discharge_arrays>(2, m->nzones);
  for (auto* zones_of : {&m->zoneFZT_QD, &m->zoneFZT_QI}) zones_of->assign(3, (*zones_of)[0]);
  m->tracers.assign(3, tracer_record{});
  for (int i = 1; i <= 2; ++i) m->tracers[i].zone_table.assign(m->nzones + 1, zone_record{});

  m->BeginTimeStep(1, 1, 3, 2001);
  // Subbasin 1: QD 4 mm at 10 and 20, QI 2 mm at 40 and 80, baseflow 2 mm at 1 and 2.
  AddRunoff(m->zoneFZT_QD, 1, 1, 4, 1, 1);
  AddRunoff(m->zoneFZT_QI, 1, 1, 2, 1, 1);
  for (int i = 1; i <= 2; ++i) {
    m->zoneFZT_QD[i][1][1] = {1, 10.0 * i, 1, 1, 1};
    m->zoneFZT_QI[i][1][1] = {1, 40.0 * i, 1, 1, 1};
    m->tracers[i].zone_table[1] = {1, 1.0 * i, 0, 0, 1};
  }
  m->BaseflowAccumulators()[1] = {1, 2, 0, 0, 1};
  // Glacier runoff, without tracer, in subbasin 1 and as the only water of subbasin 3.
  m->glacier_inflow[1] = 6;
  m->glacier_inflow[3] = 1;
  m->EndTimeStep();
  const double qdd = (*m->QDd)[0][1], qii = (*m->QIi)[0][1];
  EXPECT_FLOAT_EQ((*m->Qg)[0][1], static_cast<float>(qdd + qii + 2 + 6));
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    // A storage that was empty holds the concentration of its inflow.
    EXPECT_FLOAT_EQ((*m->QDd)[i][1], 10.f * i);
    EXPECT_FLOAT_EQ((*m->QIi)[i][1], 40.f * i);
    EXPECT_FLOAT_EQ((*m->QBb)[i][1], 1.f * i);
    // Routing takes Qg's row as the concentration of all of Qg: the load of the three
    // components, diluted by the glacier runoff.
    const double load = qdd * 10 * i + qii * 40 * i + 2 * i;
    EXPECT_NEAR((*m->Qg)[i][1] * (*m->Qg)[0][1], load, 1e-5 * load);
    EXPECT_EQ((*m->Qg)[i][2], 0);  // no water, no concentration
    EXPECT_EQ((*m->Qg)[i][3], 0);  // glacier runoff alone
  }
}

TEST_F(SoilRunoff, MissingRunoffArraysAre57) {
  MakeRaster();
  auto m = BuildOrThrow();
  ExpectFatal(57, "Qg not initialized (may be, tracer module not linked? -> programmers error!)",
              [&] { m->GetQg(); });
  ExpectFatal(57, "QBb not initialized", [&] { m->GetQBb(); });
  ExpectFatal(57, "Qg[1] not initialized", [&] { m->EndTimeStep(); });
  int error = -1;
  m->InitTracers(error, 0, nullptr, stats.data(), statfile_registry_count);
  ASSERT_EQ(error, 0);
  EXPECT_NE(m->GetQg(), nullptr);
  EXPECT_EQ(m->GetQg()->ntracers, 0);
  EXPECT_EQ(m->GetRiverflowTable(), nullptr);  // no groundwater model
}

// -- initial baseflow --

TEST_F(SoilRunoff, InitialQgIsTheMeanInitialBaseflow) {
  MakeRaster();
  const std::vector<float> distance = {-0.35f, -0.5f, 0,  -0.1f, -0.2f, -0.3f,
                                       -0.4f,  nd,    -1, 0,     -0.6f, -0.7f};
  {
    modelobject writer(capture.Diag(), "", 0, dir_slash.c_str(), dir_slash.c_str());
    raster->Attach(writer);
    TestGrid g(3, 4);
    FillGrid(g.get(), 3, 4, distance);
    writer.WriteGrid("gwst.grd", g.get(), false);
  }
  AddGrid("RelCellArea", {1, 2, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1});
  // kelsqlat 100 m for code 3, 0 for 7 and 12; Q0 1, 2 and 3 mm.
  section.block = "3 7 12\n2 4 4\n10 20 20\n0.5 0.5 0.5\n100 0 0\n1 2 3\n0.1 0.2 0.2\n";
  section.readgrids = 2;
  auto m = BuildWithRunoff();
  const float codes[] = {7, 7, 3, 3, 3, 12, 12, nd, 7, 3, 12, 12};
  const float weights[] = {1, 2, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1};
  double sum[4] = {}, weight[4] = {};
  for (int i = 0; i < 12; ++i) {
    if (codes[i] == nd) continue;
    const int j = codes[i] == 3 ? 1 : codes[i] == 7 ? 2 : 3;
    // Q0 e^(d / kelsqlat); kelsqlat 0: Q0 at the surface, 0 below.
    const double b = j == 1 ? 1 * std::exp(distance[i] / 100.0) : (distance[i] == 0 ? j : 0.0);
    sum[j] += weights[i] * b;
    weight[j] += weights[i];
  }
  for (int j = 1; j <= 3; ++j) EXPECT_NEAR((*m->Qg)[0][j], sum[j] / weight[j], 1e-6) << j;
  EXPECT_EQ((*m->Qg)[0][2], 0.f);  // no cell of code 7 at the surface
  // The zone table keeps its weights.
  EXPECT_EQ(m->zones[1].RelCellSum, 6);
  // The previous baseflow of a cell is its baseflow in m/s.
  EXPECT_NEAR(m->old_baseflow.grid[1][4], std::exp(-0.1 / 100) / 3.6e6, 1e-12);
}

TEST_F(SoilRunoff, StoredBaseflowIsTurnedIntoMetresPerSecondWithoutGroundwaterModel) {
  for (int gw : {0, 1}) {
    SCOPED_TRACE(gw);
    MakeRaster();
    substeps = 2;
    section.readgrids = 3;  // the state grids without the storage file
    {
      modelobject writer(capture.Diag(), "", 0, dir_slash.c_str(), dir_slash.c_str());
      raster->Attach(writer);
      float*** s = writer.three_d_matrix(1, 3, 1, 4, 10);
      for (const char* f : {"theta.stk", "hh.stk", "hgeo.stk"}) writer.WriteStack(f, s, 10);
      writer.free_three_d_matrix(s, 1, 3, 1, 4, 10);
      TestGrid g(3, 4, 6.f);
      for (const char* f : {"gwst.grd", "gwlev.grd", "gwth.grd", "dgw.grd"})
        writer.WriteGrid(f, g.get(), false);
    }
    auto m = BuildWithRunoff(gw);
    // 6 mm per 30-minute sub-step is 3.33e-6 m/s; the groundwater model's m/s stay.
    if (gw == 1) {
      EXPECT_EQ(m->baseflow.grid[1][1], 6.f);
    } else {
      EXPECT_NEAR(m->baseflow.grid[1][1], 3.333333e-6, 1e-12);
    }
    EXPECT_EQ(m->GetRiverflowTable() != nullptr, gw == 1);
  }
}

TEST_F(SoilRunoff, RiverExchangeWithTheGroundwaterModel) {
  struct Case {
    const char* name;
    int river;   // surface water interaction
    float link;  // river link of the cell in row 1, column 1
    int code;    // 0: set up
  };
  const Case cases[] = {{"links to subbasins", 2, 12, 0},
                        {"a link that is no subbasin", 2, 5, 199},
                        {"exfiltration only: links not used", 1, 5, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MakeRaster();
    AddGrid("river_depth", 1.f);
    AddGrid("river_width", 2.f);
    AddGrid("kolmation", 1e-6f);
    AddGrid("river_links", {k.link, 7, 3, 3, 3, 12, 12, nd, 7, 3, 12, 12});
    section.river = k.river;
    auto m = BuildOrThrow();
    if (k.code != 0) {
      ExpectFatal(k.code, "There is a river link \"5\" from the river link grid",
                  [&] { MakeRunoff(*m, 1); });
      continue;
    }
    MakeRunoff(*m, 1);
    ASSERT_NE(m->GetRiverflowTable(), nullptr);
    EXPECT_EQ(m->GetRiverflowTable()->nzones, 3);
    EXPECT_EQ(m->river_links, raster->Grid("river_links"));
    EXPECT_EQ(raster->Grid("_river_infiltration_"), m->river_infiltration.grid);
    EXPECT_EQ(m->river_exfiltration.grid[2][4], nd);
    EXPECT_EQ(m->river_exfiltration.grid[1][1], 0);
  }
}

// -- step frame orders --

class recording_soil : public unsatzonmodellklasse {
 public:
  using unsatzonmodellklasse::unsatzonmodellklasse;
  std::vector<std::string> written;
  void WriteGridOutput(int index) override { written.push_back(memory_grids[index].identifier); }
  void WriteStackOutput(int index) override {
    written.push_back("stack " + memory_grids[index].identifier);
  }
};

class recording_statistic : public zonalstatistic {
 public:
  recording_statistic(std::vector<std::string>& log, std::string label, int nzones)
      : zonalstatistic(&error, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, nzones, 0, 0, file,
                       nullptr, 0, nullptr),
        log(log),
        label(std::move(label)) {}
  void BeginStep() override { log.push_back("begin " + label); }
  void EndStep(long, long, long, long, int) override { log.push_back("end " + label); }

 private:
  int error = 0;
  std::string file;
  std::vector<std::string>& log;
  std::string label;
};

TEST_F(SoilRunoff, StepFrameCallsInItsOrders) {
  MakeRaster();
  AddGrid("max_ponding_storage", 0.01f);
  AddGrid("drainage_depth", 0.5f);
  AddGrid("drainage_distance", 10.f);
  AddGrid("flow_times", 60.f);
  section.pond = section.drainage = 1;
  section.method = 3;
  int error = -1;
  control_path = dir.Write("run.ctl.$$$", section.Text());
  recording_soil m(error, capture.Diag(), stats.data(), statfile_registry_count, "unsatzon_model",
                   control_path, Settings(), nullptr, 1);
  ASSERT_EQ(error, 0);
  m.SetGwModelActive(1);
  m.InitTracers(error, 0, nullptr, stats.data(), statfile_registry_count);
  ASSERT_EQ(error, 0);

  std::vector<std::string> calls;
  const std::pair<unsatzonmodellklasse::soil_statistic*, const char*> named[] = {
      {&m.stat_gwstand, "GWSTAND"},
      {&m.stat_gwn, "GWN"},
      {&m.stat_sb1, "SB_1"},
      {&m.stat_sb2, "SB_2"},
      {&m.stat_root, "ROOT"},
      {&m.stat_infex, "INFEX"},
      {&m.stat_qd, "QD"},
      {&m.stat_qi, "QI"},
      {&m.stat_qb, "QB"},
      {&m.stat_qg, "Qg"},
      {&m.stat_macro, "MACRO"},
      {&m.stat_infilt, "INFILT"},
      {&m.stat_substeps, "SUBSTEPS"},
      {&m.stat_qdrain, "QDRAIN"},
      {&m.stat_pond, "POND"},
      {&m.stat_gwin, "GWIN"},
      {&m.stat_gwex, "GWEX"}};
  for (const auto& [s, label] : named) {
    ASSERT_NE(s->stat, nullptr) << label;
    s->stat->FreeMemory();
    s->stat = std::make_unique<recording_statistic>(calls, label, m.nzones);
  }
  m.BeginTimeStep(0, 3, 2, 2001);
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "begin GWSTAND", "begin GWN", "begin MACRO", "begin SUBSTEPS", "begin INFILT",
                "begin SB_1", "begin SB_2", "begin ROOT", "begin INFEX", "begin QD", "begin QI",
                "begin QB", "begin GWIN", "begin GWEX", "begin Qg", "begin QDRAIN", "begin POND"}));
  calls.clear();
  m.EndTimeStep();
  EXPECT_EQ(calls, (std::vector<std::string>{"end GWSTAND", "end GWN", "end INFILT", "end MACRO",
                                             "end SUBSTEPS", "end SB_1", "end SB_2", "end ROOT",
                                             "end INFEX", "end QD", "end QI", "end QB", "end GWIN",
                                             "end GWEX", "end Qg", "end QDRAIN", "end POND"}));
  EXPECT_EQ(m.written, (std::vector<std::string>{"SB_1_grid",
                                                 "SB_2_grid",
                                                 "ROOTgrid",
                                                 "stack theta",
                                                 "stack hydraulic_heads",
                                                 "stack geodetic_heads",
                                                 "stack q_down",
                                                 "groundwater_distance",
                                                 "Theta_in_GWLEVEL",
                                                 "groundwater_recharge",
                                                 "macropore_infiltration",
                                                 "number_of_substeps",
                                                 "Capillar_Uprise",
                                                 "Percolation",
                                                 "groundwater_level",
                                                 "infiltration_excess",
                                                 "infiltration_saturation",
                                                 "directflow",
                                                 "interflow",
                                                 "baseflow",
                                                 "_river_infiltration_",
                                                 "_river_exfiltration_",
                                                 "ponding_storage",
                                                 "drainage_flow"}));
  // The progress line carries the option tags; hour 5 is no multiple of 24.
  EXPECT_NE(
      capture.ConsoleText().find("unsatzon_model 3.2.2001 0. h (time of meteo data)+ft,+dr,+po,"),
      std::string::npos);
  const std::size_t said = capture.ConsoleText().size();
  m.BeginTimeStep(5, 3, 2, 2001);
  EXPECT_EQ(capture.ConsoleText().find("(time of meteo data)", said), std::string::npos);
}

// -- external groundwater table and pumping --

TEST_F(SoilRunoff, ExternalTableMovesTheColumnsTable) {
  // Cold start: table at the top of layer 6 (499.5 m) in every cell; 0.1 m layers.
  const soil_table_entry* s = nullptr;
  const auto drainable = [&](int l) { return s->theta_sat[l] - s->ThetaFromSuction(l, 3.45); };
  struct Case {
    const char* name;
    float table;       // [m a.s.l.]; 0: the cell's own table
    int stored_at;     // boundary p[l] the stored table lies at; -1: the table as given
    int level;         // groundwater layer afterwards
    double drained_m;  // height of the drained layers; 0 when rising
  };
  const Case cases[] = {
      {"lowering into layer 8", 499.25f, -1, 8, 0.25}, {"equal", 0, 5, 6, 0},
      {"below the column", 490.f, 10, 10, 0.5},        {"rising into layer 3", 499.75f, -1, 3, 0},
      {"above the surface", 500.5f, -1, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MakeRaster();
    s = &soils[1];
    auto m = BuildWithRunoff();
    float* th = m->theta.stack[1][1];
    double before = 0;
    for (int l = 1; l <= 10; ++l) before += th[l] * s->thickness[l];
    float** ext = m->GWTableExtern.grid;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) ext[r][c] = nd;
    const float* p = m->geodetic_heads.stack[1][1];
    const float table = k.table != 0 ? k.table : p[5];
    const float stored = k.stored_at < 0 ? table : p[k.stored_at];
    ext[1][1] = table;
    m->baseflow.grid[1][1] = 1;
    m->ApplyExternalGWTable(60);
    EXPECT_TRUE(m->gw_table_extern_applied);
    double after = 0;
    for (int l = 1; l <= 10; ++l) {
      after += th[l] * s->thickness[l];
      EXPECT_LE(th[l], static_cast<float>(s->theta_sat[l])) << "layer " << l;
    }
    EXPECT_EQ(ext[1][1], stored);
    EXPECT_EQ(m->groundwater_level.grid[1][1], k.level);
    EXPECT_NEAR(m->groundwater_distance.grid[1][1], stored - 500.0, 1e-4);
    EXPECT_EQ(m->baseflow.grid[1][1], 0);
    // The balance is the change of the column's water, and a lowering drains to field
    // capacity: -1000 x heights x (theta_s - theta_fc).
    EXPECT_NEAR(m->Balance.grid[1][1], 1000 * (after - before), 1e-3);
    if (k.drained_m > 0) {
      // The layers drained lie in one horizon; their heights add up to the fall of the table.
      const double fall = static_cast<double>(p[5]) - stored;
      EXPECT_NEAR(fall, k.drained_m, 1e-4);
      // Elevations near 500 m in single precision carry about 3e-5 m.
      EXPECT_NEAR(m->Balance.grid[1][1], -1000 * fall * drainable(6), 1000 * 1e-4 * drainable(6));
    }
    if (k.table == 0) {
      EXPECT_EQ(m->Balance.grid[1][1], 0);
      EXPECT_EQ(after, before);
    }
    if (k.level == 1) {
      EXPECT_EQ(th[1], static_cast<float>(s->theta_sat[1]));
    }
    // Cells without an external value keep their state; cells outside the subbasins none.
    EXPECT_EQ(m->Balance.grid[1][2], 0);
    EXPECT_EQ(m->groundwater_level.grid[1][2], 6);
    EXPECT_EQ(m->Balance.grid[2][4], nd);
    EXPECT_EQ(m->groundwater_distance.grid[2][4], nd);
  }
}

TEST_F(SoilRunoff, LargestPumpingIsTheDrainableWaterAboveLayerL) {
  MakeRaster();
  UseIrrigation();
  auto m = BuildWithRunoff();
  m->groundwater_level.grid[1][2] = 10;
  m->UpdateMaxPumping();
  const soil_table_entry& s = soils[1];
  // Layers 6..9 of 0.1 m in the lower horizon.
  const double drainable = s.theta_sat[6] - s.ThetaFromSuction(6, 3.45);
  EXPECT_NEAR(m->Max_Pumping.grid[1][1], 4 * 100 * drainable, 1e-3);
  EXPECT_EQ(m->Max_Pumping.grid[1][2], 0);
  EXPECT_EQ(m->Max_Pumping.grid[2][4], nd);
  // At every level of the table, bit for bit the float sum down the column.
  for (int g = -1; g <= m->soil_layers + 1; ++g) {
    m->groundwater_level.grid[1][1] = static_cast<float>(g);
    m->UpdateMaxPumping();
    float sum = 0;
    for (int l = std::max(1, g); l < m->soil_layers; ++l)
      sum = static_cast<float>(sum + 1000 * s.thickness[l] *
                                         (s.theta_sat[l] - s.ThetaFromSuction(l, 3.45)));
    EXPECT_EQ(m->Max_Pumping.grid[1][1], sum) << g;
  }

  // Without an irrigation table nothing happens.
  m.reset();
  irrigation.reset();
  MakeRaster();
  m = BuildWithRunoff();
  EXPECT_EQ(m->Max_Pumping.grid, nullptr);
  m->UpdateMaxPumping();
}

// -- control points --

TEST_F(SoilRunoff, ControlPointFiles) {
  MakeRaster();
  section.control = "1 2";
  auto m = BuildWithRunoff();
  std::string layers;
  for (int l = 1; l <= 10; ++l) layers += "[" + std::to_string(l) + "]\t";
  EXPECT_EQ(TempDir::Read(dir.Path("theta.txt")), "YY\tMM\tDD\tHH\ttheta[1][2]" + layers + "\n");
  EXPECT_EQ(TempDir::Read(dir.Path("qbot.txt")), "YY\tMM\tDD\tHH\tq_bottom[1][2]" + layers + "\n");
  EXPECT_EQ(TempDir::Read(dir.Path("hhyd.txt")), "YY\tMM\tDD\tHH\thhyd[1][2]" + layers + "\n");
  EXPECT_EQ(TempDir::Read(dir.Path("qi.txt")),
            "YY\tMM\tDD\tHH\tinterflow_per_layer[1][2]" + layers + "\n");
  const std::string etr_header =
      "YY\tMM\tDD\tHH\tetr[1][2](etr[0] is evaporation from first layer)[0]\t" + layers + "\n";
  EXPECT_EQ(TempDir::Read(dir.Path("etr.txt")), etr_header);
  EXPECT_EQ(TempDir::Read(dir.Path("other.txt")),
            "YY\tMM\tDD\tHH\totherdata[1][2]QD\tQI\tDELTAGW/QB\tQINF\tGWIN\tGWEX\tGWN\tUPRISE\t"
            "PERCOL\tMACR\tQDRAIN\tACT_POND\tINFEX\tGWST\tGWLEVEL\tROOT\n");

  // An empty flush writes and logs nothing.
  std::size_t said = capture.ConsoleText().size();
  m->FlushBuffers();
  EXPECT_EQ(capture.ConsoleText().find("write ", said), std::string::npos);

  m->BeginTimeStep(5, 3, 2, 2001);
  float* v = m->AddControlPointRow(unsatzonmodellklasse::point_file::theta);
  for (int l = 1; l <= 10; ++l) v[l] = l == 2 ? 0 : 0.25f * l;
  v = m->AddControlPointRow(unsatzonmodellklasse::point_file::etr);
  for (int l = 0; l <= 10; ++l) v[l] = l == 0 ? 1e-7f : 1.5f;
  m->FlushBuffers();
  EXPECT_EQ(TempDir::Read(dir.Path("theta.txt")),
            "YY\tMM\tDD\tHH\ttheta[1][2]" + layers +
                "\n2001\t2\t3\t5\t0.25\t0\t0.75\t1\t1.25\t1.5\t1.75\t2\t2.25\t2.5\n");
  EXPECT_EQ(
      TempDir::Read(dir.Path("etr.txt")),
      etr_header + "2001\t2\t3\t5\t1e-07\t1.5\t1.5\t1.5\t1.5\t1.5\t1.5\t1.5\t1.5\t1.5\t1.5\n");
  EXPECT_NE(capture.ConsoleText().find("(72 of 262143 buffer-bytes)", said), std::string::npos);
}

TEST_F(SoilRunoff, ControlPointBufferIsWrittenWithItsLastRow) {
  MakeRaster();
  section.control = "3 4";
  auto m = BuildWithRunoff();
  ASSERT_EQ(m->points[unsatzonmodellklasse::point_file::qbottom].capacity, 3449);  // 262143 / 76
  EXPECT_EQ(m->points[unsatzonmodellklasse::point_file::otherdata].capacity, 2621);
  const std::string header = TempDir::Read(dir.Path("qbot.txt"));
  m->BeginTimeStep(1, 1, 3, 2001);
  for (int row = 1; row <= 3449; ++row) {
    m->AddControlPointRow(unsatzonmodellklasse::point_file::qbottom);
    m->WriteFullControlPointBuffers();
    if (row == 3448) {
      EXPECT_EQ(TempDir::Read(dir.Path("qbot.txt")), header);
    }
  }
  const std::string text = TempDir::Read(dir.Path("qbot.txt"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3450);
  EXPECT_EQ(m->points[unsatzonmodellklasse::point_file::qbottom].count, 0);
}

TEST_F(SoilRunoff, ControlPointFileThatCannotBeCreatedIs61) {
  MakeRaster();
  section.control = "1 2";
  control_path = dir.Write("run.ctl.$$$", section.Text());
  const std::string missing = dir_slash + "missing/";
  submodel_settings s = Settings();
  s.output_dir = missing.c_str();
  ExpectFatal(61, "error opening file for hydraulic head (single point) \n-> check disk space",
              [&] {
                int error = -1;
                unsatzonmodellklasse m(error, capture.Diag(), stats.data(), statfile_registry_count,
                                       "unsatzon_model", control_path, s, nullptr, 1);
                if (error != 0) throw error;
              });
}

TEST_F(SoilRunoff, NoControlPointNoFiles) {
  MakeRaster();
  auto m = BuildWithRunoff();
  EXPECT_FALSE(m->control_point_here);
  EXPECT_TRUE(TempDir::Read(dir.Path("theta.txt")).empty());
  m->FlushBuffers();
}

}  // namespace
