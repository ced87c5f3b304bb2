// Surface routing step frame: travel-time zones, linear storages and Qg, the water balance
// of a run with the test playing the soil model, the tracer runoff, and the fatal paths of
// the tracer set-up.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/lateral/surfrout_fixture.h"

namespace {

constexpr float cell = 10;  // [m]

class SurfaceZones : public SurfaceRun {
 public:
  // One row of flat cells (nothing flows between them), zone codes as given.
  void Row(const std::vector<float>& zones) {
    MakeRaster(1, static_cast<int>(zones.size()), zones, std::vector<float>(zones.size(), 100.f),
               cell);
  }
  void River(int c) {
    Grid("river_depth")[1][c] = 1;
    Grid("river_width")[1][c] = 2;
  }
  void Set(const std::string& id, const std::vector<float>& values) {
    FillGrid(Grid(id), raster->rows(), raster->cols(), values);
  }
  float QDin(int z = 1) const { return (*m->qd_inflow)[0][z]; }
  float QIin(int z = 1) const { return (*m->qi_inflow)[0][z]; }
};

TEST_F(SurfaceZones, RiverWaterOfZoneThreeLeavesTwoStepsLater) {
  Row({1, 1, 1, 1});
  AddGrid("flow_times", std::vector<float>{1, 2, 3, 3});
  River(4);
  StartOk();
  std::vector<float> leaving;
  for (int t = 0; t < 4; ++t) {
    Step([&](int) { Set("directflow", {0, 0, 0, t == 0 ? 8.f : 0.f}); });
    leaving.push_back(QDin());
  }
  EXPECT_EQ(leaving, (std::vector<float>{0, 0, 2, 0}));  // 8 mm over 4 cells
}

TEST_F(SurfaceZones, WithoutFlowTimesOneZone) {
  Row({1, 1, 1, 1});
  River(4);
  StartOk();
  EXPECT_EQ(m->max_travel_zone[1], 1.f);
  Step([&](int) { Set("directflow", {0, 0, 0, 8}); });
  EXPECT_EQ(QDin(), 2.f);
  EXPECT_NE(TempDir::Read(dir.Path("modell.log"))
                .find("Fliesszeitverteilung wird nicht berechnet (kein FZT-Grid eingelesen)\n"),
            std::string::npos);
}

TEST_F(SurfaceZones, SubstepsAddUpToTheStep) {
  substeps = 4;
  section.interval = 240;
  Row({1, 1, 1, 1});
  StartOk();
  Step([&](int) { Set("interflow", {1, 1, 1, 1}); });
  EXPECT_EQ(QIin(), 4.f);
}

TEST_F(SurfaceZones, LinearStoragesAndQg) {
  Row({1, 1, 2, 2});
  River(1);
  River(2);
  k_direct = 60;  // = the step: a = exp(-1)
  k_inter = 0.06f;
  StartOk();
  (*qbb)[0][1] = 0.5f;
  (*qbb)[0][2] = 0.25f;
  Step([&](int) {
    Set("directflow", {10, 10, 7, 7});  // subbasin 2 has no river cell
    Set("interflow", {2, 2, 3, 3});
  });
  const discharge_arrays& qg = *m->Qg;
  EXPECT_NEAR((*m->qd_outflow)[0][1], 10 * (1 - std::exp(-1.0)), 1e-5);  // 6.321 mm
  EXPECT_EQ((*m->qd_outflow)[0][2], 0.f);
  EXPECT_EQ((*m->qi_outflow)[0][2], 3.f);  // the interflow passes its storage
  EXPECT_FLOAT_EQ(qg[0][1], (*m->qd_outflow)[0][1] + 2 + 0.5f);
  EXPECT_FLOAT_EQ(qg[0][2], 0 + 3 + 0.25f);
  EXPECT_NEAR(Sum(m->surface_storage), 14, 1e-6);  // still on the surface of subbasin 2
  // The next step drains the storage: 6.321 * a.
  Step([&](int) {
    Set("directflow", {0, 0, 0, 0});
    Set("interflow", {0, 0, 0, 0});
  });
  EXPECT_NEAR((*m->qd_outflow)[0][1], 10 * (1 - std::exp(-1.0)) * std::exp(-1.0), 1e-5);
}

TEST_F(SurfaceZones, ColdStartZonesFillWithoutMakingWater) {
  // Zones 1, 2, 3 of weights W1 = 1, W2 = 2, W3 = 4 (W = 7), two sub-steps of 1 mm
  // interflow: 2 W1 / W, 2 (W1 + W2) / W, then 2 mm.
  substeps = 2;
  section.interval = 120;
  Row({1, 1, 1, 1, 1, 1});
  AddGrid("RelCellArea", std::vector<float>{1, 0.5f, 1.5f, 1, 2, 1});
  AddGrid("flow_times", std::vector<float>{1, 2, 2, 3, 3, 3});
  StartOk();
  std::vector<float> leaving;
  for (int t = 0; t < 4; ++t) {
    Step([&](int) { Set("interflow", {1, 1, 1, 1, 1, 1}); });
    leaving.push_back(QIin());
  }
  EXPECT_FLOAT_EQ(leaving[0], 2.f / 7);
  EXPECT_FLOAT_EQ(leaving[1], 6.f / 7);
  EXPECT_FLOAT_EQ(leaving[2], 2.f);
  EXPECT_FLOAT_EQ(leaving[3], 2.f);
  EXPECT_EQ(TempDir::Read(dir.Path("modell.log")),
            "Fliesszeitverteilung:\nTG\t   1\t(  3\tZonen):\t0.143\t0.286\t0.571\n");
}

// Ten steps of two sub-steps into three zones, the test playing the soil model: what was
// put in equals what left (Qg - QBb) plus what is in the zones, in the two linear storages
// and on the surface, which is what the storage statistics reports.
TEST_F(SurfaceZones, RunClosesItsWaterBalance) {
  substeps = 2;
  section.interval = 120;
  section.statcode = 2001;  // the storage at the end of every step
  MakeRaster(
      4, 4, [](int r, int c) { return static_cast<float>(100 - 0.02 * c * cell + 0.001 * r); },
      cell);
  for (int r = 1; r <= 4; ++r) {
    Grid("river_depth")[r][4] = 1;
    Grid("river_width")[r][4] = 2;
  }
  AddGrid("flow_times", std::vector<float>{3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1});
  k_direct = 150;
  k_inter = 400;
  StartOk();
  double put_in = 0, left = 0;
  for (int t = 0; t < 10; ++t) {
    (*qbb)[0][1] = 0.3f;
    Step([&](int s) {
      const float rain = 1 + 0.5f * ((t + s) % 3), inter = 0.25f;
      float** d = Grid("directflow");
      float** i = Grid("interflow");
      for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c) {
          d[r][c] = rain;  // the leftover stays on the surface
          i[r][c] = inter;
        }
      put_in += rain + inter;  // [mm over the subbasin]
    });
    left += (*m->Qg)[0][1] - (*qbb)[0][1];
  }
  const double weight = 2 * 16;  // sub-steps times the cells' weight
  double in_zones = 0;
  for (auto* zones_of : {&m->qd_zones, &m->qi_zones}) {
    const std::vector<zone_record>& z = (*zones_of)[0][1];
    for (std::size_t k = 2; k < z.size(); ++k) in_zones += z[k].sx / weight;  // zone 1 has left
  }
  const auto stored = [](float k_min, float outflow) {
    const double a = std::exp(-120.0 / k_min);
    return a / (1 - a) * outflow;
  };
  const double in_storages =
      stored(150, (*m->qd_outflow)[0][1]) + stored(400, (*m->qi_outflow)[0][1]);
  const double on_surface = Sum(m->surface_storage) / 16;
  EXPECT_GT(in_zones, 0);
  EXPECT_GT(left, 0);
  EXPECT_NEAR(put_in, left + in_zones + in_storages + on_surface, 1e-5 * put_in);
  // The storage statistics holds all of it: the surface and the water in transit.
  EXPECT_NEAR(m->statistics[m->stat_storage].stat->values[1], in_zones + in_storages + on_surface,
              1e-6 * put_in);
}

// The soil model's Qg holds the snow model's glacier runoff; this Qg replaces it for
// routing, so the glacier runoff must be in it too: per subbasin, what the soil and snow
// models gave equals what left (pass-through storages, one zone, river everywhere).
TEST_F(SurfaceZones, GlacierRunoffJoinsQg) {
  Row({1, 1, 2, 2});
  for (int c = 1; c <= 4; ++c) River(c);
  StartOk();
  recession_array glacier(2);
  m->SetGlacierRunoff(&glacier);
  double given[3] = {}, left[3] = {};
  for (int t = 0; t < 3; ++t) {
    glacier[1] = 2.5f + static_cast<float>(t);  // subbasin 1 only holds glacier cells
    (*qbb)[0][1] = 0.5f;
    (*qbb)[0][2] = 0.25f;
    Step([&](int) {
      Set("directflow", {4, 4, 2, 2});
      Set("interflow", {1, 1, 3, 3});
    });
    given[1] += 4 + 1 + 0.5 + glacier[1];
    given[2] += 2 + 3 + 0.25;
    for (int z = 1; z <= 2; ++z) left[z] += (*m->Qg)[0][z];
  }
  EXPECT_NEAR(left[1], given[1], 1e-5 * given[1]);
  EXPECT_NEAR(left[2], given[2], 1e-5 * given[2]);
  EXPECT_FLOAT_EQ((*m->Qg)[0][1], 4 + 1 + 0.5f + 4.5f);
}

TEST_F(SurfaceZones, QgConcentrationsAreFlowWeightedMeans) {
  Row({1, 1, 2, 2});
  for (int c = 1; c <= 4; ++c) River(c);
  AddTracer(true);
  StartOk();
  (*qbb)[0][1] = 1;
  (*qbb)[1][1] = 10;
  Step([&](int) {
    Set("directflow", {10, 10, 0, 0});
    Set("_CONC_QD_1_", {4, 4, 0, 0});
  });
  EXPECT_NEAR((*m->Qg)[1][1], (1 * 10 + 10 * 4) / 11.0, 1e-5);
  EXPECT_EQ((*m->Qg)[1][2], 0.f);  // no runoff at all
}

TEST_F(SurfaceZones, SetUpFailures) {
  struct failure_case {
    const char* name;
    std::function<void(SurfaceZones&)> prepare;
    int code;
    const char* text;
  };
  const failure_case cases[] = {
      {"a subbasin without flow times",
       [](SurfaceZones& t) {
         t.AddGrid("flow_times", std::vector<float>{1, 2, nd, nd});
       },
       6, "all cells in flow_times.grd, subbasin 2 are NODATA!"},
      // The soil's grid against the zone grid {1, 1, 2, 2}: the first cell that differs.
      {"the soil's subbasins renamed",
       [](SurfaceZones& t) {
         t.AddGrid("zonegrid_soilmodel", std::vector<float>{1, 1, 3, 3});
       },
       6,
       "the zone grid zone.grd and the grid zonegrid_soilmodel.grd (zonegrid_soilmodel) divide "
       "the basin differently: the cell in row 1, column 3 is subbasin 2 in zone.grd and "
       "subbasin 3 in zonegrid_soilmodel.grd; surface routing reads the soil model's subbasins "
       "as those of the zone grid, cell for cell: give the soil model the zone grid as "
       "\"zonegrid_soilmodel\", or switch surface routing off (0 as the first value of "
       "[SurfaceRoutingModel])"},
      {"the same codes with other borders",
       [](SurfaceZones& t) {
         t.AddGrid("zonegrid_soilmodel", std::vector<float>{1, 2, 2, 2});
       },
       6, "the cell in row 1, column 2 is subbasin 1 in zone.grd and subbasin 2 in "},
      {"a cell of the zone grid nodata in the soil's",
       [](SurfaceZones& t) {
         t.AddGrid("zonegrid_soilmodel", std::vector<float>{1, 1, 2, nd});
       },
       6, "the cell in row 1, column 4 is subbasin 2 in zone.grd and nodata in "},
      // Rounded by the soil model to 2, by the zone grid to 1.
      {"a value each model reads as another code",
       [](SurfaceZones& t) {
         t.AddGrid("zonegrid_soilmodel", std::vector<float>{1, 1.5f, 2, 2});
       },
       6, "the cell in row 1, column 2 is subbasin 1 in zone.grd and subbasin 2 in "},
      {"first zone empty",
       [](SurfaceZones& t) {
         t.AddGrid("flow_times", std::vector<float>{1, 1, 2, 3});
       },
       61, "the first time zone of subbasin 2 has no cells!"},
      {"missing direct-runoff concentration",
       [](SurfaceZones& t) {
         t.AddTracer(true);
         t.raster->registry()[t.raster->object().FindGrid("_CONC_QD_1_")].identifier = "x";
       },
       33, "_CONC_QD_1_ not found in memory"},
      {"registry full at the tracer grids",
       [](SurfaceZones& t) {
         t.AddTracer(true);
         // The construction takes eight entries and the base tracer set-up two: nothing is
         // left for the silting-up concentration grid.
         while (t.raster->object().FreeGridIndex() < registry_size - 10)
           t.raster->AddGrid("filler" + std::to_string(t.raster->object().FreeGridIndex()), 0);
       },
       12, "no free grid"},
  };
  for (const failure_case& k : cases) {
    SCOPED_TRACE(k.name);
    Row({1, 1, 2, 2});
    k.prepare(*this);
    const std::size_t before = capture.ConsoleText().size();
    EXPECT_EQ(Start(), k.code);
    const std::string said = capture.ConsoleText().substr(before);
    EXPECT_NE(said.find(k.text), std::string::npos) << said;
    m->FreeTracers();
    m->FreeMemory();
    m.reset();
    raster.reset();
    tracer_table.resize(1);
  }
}

// The soil model's grid outside the zone grid: a cell the zone grid leaves out is a cell of
// no subbasin there.
TEST_F(SurfaceZones, ASoilSubbasinCellOutsideTheZoneGridIsRefused) {
  Row({nd, 1, 1, 2});
  AddGrid("zonegrid_soilmodel", std::vector<float>{1, 1, 1, 2});
  EXPECT_EQ(Start(), 6);
  EXPECT_NE(capture.ConsoleText().find("the cell in row 1, column 1 is nodata in zone.grd and "
                                       "subbasin 1 in zonegrid_soilmodel.grd"),
            std::string::npos)
      << capture.ConsoleText();
}

// The same subbasins cell for cell, each value read as the model reading it rounds it.
TEST_F(SurfaceZones, TheZoneGridsSubbasinsCellForCellPass) {
  Row({1, 1.2f, 2, nd});
  AddGrid("zonegrid_soilmodel", std::vector<float>{1.4f, 1, 2.2f, nd});
  StartOk();
}

TEST_F(SurfaceZones, RunoffArraysAreRequired) {
  Row({1, 1});
  int error = -1;
  m = Build(error);
  ASSERT_EQ(error, 0);
  ExpectFatal(57, "Qg (surface routing) not initialized", [&] { m->GetQg(); });
  ExpectFatal(57, "QBb (baseflow)", [&] { m->SetQBb(nullptr); });
  ExpectFatal(57, "kelsqd", [&] { m->SetRecessionQD(nullptr); });
  ExpectFatal(57, "kelsqi", [&] { m->SetRecessionQI(nullptr); });
  m->InitTracers(error, 0, tracer_table.data(), stats.data(), statfile_registry_count);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(m->GetQg(), m->Qg.get());
}

TEST_F(SurfaceZones, ALogThatCannotBeOpenedIsOnlyAWarning) {
  std::filesystem::create_directory(dir.Path("modell.log"));
  Row({1, 1, 1});
  AddGrid("flow_times", std::vector<float>{1, 2, 2});
  StartOk();
  EXPECT_NE(capture.ConsoleText().find("warning: error opening log-file modell.log"),
            std::string::npos);
  EXPECT_EQ(m->max_travel_zone[1], 2.f);
}

}  // namespace
