// Tracers of the soil model: the transport of one part against hand values, the mass of a
// conservative tracer over a run, decay, the same results at one and four threads, the
// stack created or read, and a warm start through the storage content file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "framework/grid_ids.h"
#include "framework/tracer_info.h"
#include "tests/soil/soil_fixture.h"
#include "tests/support/float_bytes.h"
#include "tests/support/omp_threads.h"

namespace {

class SoilTracers : public SoilOnTinyGrid {
 protected:
  std::vector<tracer_info_entry> table;

  // A tracer of the run: conservative unless the test changes it.
  tracer_info_entry& AddTracer(const std::string& name, double kappa = 1e9) {
    if (table.empty()) table.resize(1);
    table.push_back(TestTracer(name, kappa));
    const std::string i = std::to_string(table.size() - 1);
    if (!raster->Grid("concflux_tracer_" + i + "_input"))
      AddGrid("concflux_tracer_" + i + "_input", 0.f);
    return table.back();
  }
  int Count() const { return table.empty() ? 0 : static_cast<int>(table.size()) - 1; }

  // Three subbasins (codes 3, 7, 12) and a cell outside.
  void MakeBasin() {
    MakeRaster(2, 3, {3, 7, 7, 12, nd, 12});
    section.block = "3 7 12\n2 4 4\n10 20 20\n0.5 0.5 0.5\n0.5 0.5 0.5\n1 2 1.5\n0.1 0.2 0.2\n";
  }

  std::unique_ptr<unsatzonmodellklasse> Start(int gw_model = 0) {
    auto m = BuildOrThrow();
    m->SetGwModelActive(gw_model);
    int error = -1;
    m->InitTracers(error, Count(), table.data(), stats.data(), statfile_registry_count);
    if (error != 0) throw error;
    return m;
  }

  void Step(unsatzonmodellklasse& m, int step) {
    m.BeginTimeStep(step % 24, 1 + step / 24, 3, 2001);
    for (int sub = 0; sub < substeps; ++sub) m.TimeStep(0, 0, 0, 0);
    m.EndTimeStep();
  }

  // Surface routing's store and the concentration it keeps of it (40, the input's 10 to 22).
  void AddStore() {
    AddGrid("SurfStorSiltingUp", 0.f);
    AddGrid("concstor_tracer_1_SiltingUpModel", 40.f);
  }
};

// -- one part of a cell against hand values --

// A column of 10 layers of 0.1 m, all at theta 0.3, for an hour; the table in the bottom
// layer, so that the saturated zone is that layer alone.
struct hand_column {
  column_workspace w{10, 1};
  std::vector<double> S, O, out;
  unsatzonmodellklasse::tracer_part part;

  explicit hand_column(int tracers) : S(tracers * 11, 0.0), O(tracers * 11), out(tracers * 4) {
    w.ClearPart();
    for (int k = 0; k <= 10; ++k) w.theta0[k] = w.theta[k] = 0.3;
    part.row = part.col = 1;
    part.gw_layer = 10;
    part.dt = 3600;
  }
  double& At(int tracer, int layer) { return S[(tracer - 1) * 11 + layer]; }
  double Out(int tracer, int slot) const { return out[(tracer - 1) * 4 + slot]; }
};

TEST_F(SoilTracers, TransportOfOnePartAgainstHandValues) {
  MakeRaster(1, 1, {3});
  section.block = "3\n2\n10\n0.5\n0.5\n1\n0.1\n";
  struct kappa_case {
    double kappa;
    double down, interflow;  // what layer 1 gives [conc x mm]
  };
  // Layer 1 holds 30 (concentration 1 in 30 mm); 3.6 mm go down, 0.72 mm sideways.
  for (const kappa_case k : {kappa_case{1e9, 3.6, 0.72}, {0.5, 1.8, 0.36}, {0, 0, 0}}) {
    SCOPED_TRACE(k.kappa);
    table.clear();
    AddTracer("cl_", k.kappa);
    auto m = Start();
    hand_column h(1);
    for (int l = 1; l <= 10; ++l) h.At(1, l) = 30;
    h.w.q[1] = -1e-6;
    h.w.lateral[1] = 2e-7;
    m->TracerTransport(h.part, soils[1], h.w, h.S.data(), h.O.data(), h.out.data());
    EXPECT_NEAR(h.At(1, 1), 30 - k.down - k.interflow, 1e-9);
    EXPECT_NEAR(h.At(1, 2), 30 + k.down, 1e-9);
    EXPECT_NEAR(h.Out(1, unsatzonmodellklasse::tracer_out_qi), k.interflow, 1e-9);
    EXPECT_NEAR(h.At(1, 10), 30, 1e-12);  // nothing leaves at the bottom
  }
}

// Layer 2 holds 1 mm at concentration 5 and is asked for 3.6 mm: it gives its own 5 and
// the 2.6 mm it cannot give itself with the concentration 1 of layer 1.
TEST_F(SoilTracers, LimitedLayerPassesItsExcessWithTheWaterAbove) {
  MakeRaster(1, 1, {3});
  section.block = "3\n2\n10\n0.5\n0.5\n1\n0.1\n";
  AddTracer("cl_");
  AddTracer("iso").evaporating = 1;
  auto m = Start();
  hand_column h(2);
  for (int l = 1; l <= 10; ++l) h.At(1, l) = 30;
  h.w.theta0[2] = h.w.theta[2] = 0.01;
  h.At(1, 2) = 5;
  h.w.q[1] = h.w.q[2] = -1e-6;
  for (int l = 1; l <= 10; ++l) h.At(2, l) = 2;
  h.w.theta[3] = 0;  // dried out at the end of the part
  m->TracerTransport(h.part, soils[1], h.w, h.S.data(), h.O.data(), h.out.data());
  EXPECT_NEAR(h.At(1, 1), 30 - 3.6, 1e-9);
  EXPECT_NEAR(h.At(1, 2), 5 + 3.6 - 7.6, 1e-9);
  EXPECT_NEAR(h.At(1, 3), 30 + 7.6, 1e-9);
  // Evaporating: concentrations; layer 1 keeps 60 - 7.2 in 30 mm of water.
  EXPECT_NEAR(h.At(2, 1), (60 - 7.2) / 30, 1e-9);
  EXPECT_EQ(h.At(2, 3), 0);
}

// The waters of a part reach the surface each at its own concentration: bypass 1 and input
// 2 mm at the input's 10, the store's 3 (entering) and 4 mm (sent off by silting-up) at 40,
// silting-up's runoff of 5 mm at 7. Without a pond the last two join the direct runoff; a
// pond of 6 mm (at 2) takes every water.
TEST_F(SoilTracers, SurfaceWatersArriveAtTheirOwnConcentrations) {
  MakeRaster(1, 1, {3});
  section.block = "3\n2\n10\n0.5\n0.5\n1\n0.1\n";
  AddTracer("cl_");
  AddTracer("iso").evaporating = 1;
  AddGrid("SurfStorSiltingUp", 0.f);
  for (const char* i : {"1", "2"}) {
    raster->Fill(std::string("concflux_tracer_") + i + "_input", 10);
    AddGrid(std::string("concstor_tracer_") + i + "_SiltingUpModel", 40.f);
    AddGrid(std::string("concflux_tracer_") + i + "_SiltingUpModel", 7.f);
  }
  auto m = Start();
  m->FindStoreConcentrations();
  const unsatzonmodellklasse::surface_water in{1, 2, 3, 4, 5};
  struct pond_case {
    const double* pond;
    double cl_before, iso_before, cl, iso;  // surface value: amount, concentration
  };
  const double pond = 6;
  for (const pond_case& k :
       {pond_case{nullptr, 0, 2, 3 * 10 + 3 * 40, (30.0 + 120) / 6},
        pond_case{&pond, 12, 2, 12 + 30 + 7 * 40 + 5 * 7, (6 * 2 + 30.0 + 280 + 35) / 21}}) {
    SCOPED_TRACE(k.pond ? "pond" : "no pond");
    std::vector<double> S(2 * 11, 0.0), out(2 * 4, 0.0);
    S[0] = k.cl_before;
    S[11] = k.iso_before;
    m->TracerSurfaceInput(1, 1, S.data(), in, k.pond);
    EXPECT_NEAR(S[0], k.cl, 1e-12);
    EXPECT_NEAR(S[11], k.iso, 1e-12);
  }
  std::vector<double> S(2 * 11, 0.0), out(2 * 4, 0.0);
  m->TracerRunoff(1, 1, S.data(), out.data(), 0, in, false, 0, 0);
  for (int i = 0; i < 2; ++i)
    EXPECT_NEAR(out[i * 4 + unsatzonmodellklasse::tracer_out_qd], 4 * 40 + 5 * 7, 1e-12);
}

// The saturated zone (here layer 10 alone) mixes with 2 m of the aquifer's layer 1
// (theta_sat 0.4, concentration 4), which takes the mixture's concentration.
TEST_F(SoilTracers, SaturatedZoneMixesWithTheAquifer) {
  MakeRaster(1, 1, {3});
  section.block = "3\n2\n10\n0.5\n0.5\n1\n0.1\n";
  AddTracer("cl_");
  float** aquifer = AddGrid("concstor_tracer_1_layer_1_groundwater_flow", 0.f);
  AddGrid("aquifer_thickness_1", 3.f);
  auto m = Start(1);
  EXPECT_EQ(aquifer[1][1], 5);  // set up from the soil's groundwater layer
  aquifer[1][1] = 4;
  hand_column h(1);
  for (int l = 1; l <= 10; ++l) h.At(1, l) = 30;
  h.part.aquifer = 2;
  m->TracerTransport(h.part, soils[1], h.w, h.S.data(), h.O.data(), h.out.data());
  const double T = 30 + 4 * 0.4 * 1000 * 2, V = 0.03 + 0.4 * 2;
  EXPECT_NEAR(h.At(1, 10), 0.03 * T / V, 1e-9);
  EXPECT_NEAR(aquifer[1][1], T / V / 1000, 1e-6);
  EXPECT_NEAR(h.At(1, 9), 30, 1e-12);
}

// Twins of one part, an amount and a concentration of the same waters: 10 mm reach the
// surface at 10, the layers hold concentration 1 (30 mm each), the aquifer 4. Some of the
// surface water infiltrates while water from below that no layer could hold runs off with
// the aquifer's concentration; or the column pushes water out through the surface, which
// runs off with the surface water; or the macropores take 1 and 2 mm into layers 1 and 2
// before the rest infiltrates; or all but 1e-11 mm infiltrate. Layers 1 and 2 and the
// direct runoff get the hand values, the same for both twins.
TEST_F(SoilTracers, TwinsAgreeAtTheSurfaceOfOnePart) {
  MakeRaster(1, 1, {3});
  section.block = "3\n2\n10\n0.5\n0.5\n1\n0.1\n";
  AddTracer("cl_");
  AddTracer("iso").evaporating = 1;
  float** aquifer[] = {AddGrid("concstor_tracer_1_layer_1_groundwater_flow", 0.f),
                       AddGrid("concstor_tracer_2_layer_1_groundwater_flow", 0.f)};
  AddGrid("aquifer_thickness_1", 1.f);
  auto m = Start(1);
  struct surface_case {
    const char* name;
    double infiltration, from_below, pushed_out;  // [mm]
    double macro1, macro2;                        // [mm]
    double layer1, layer2;                        // concentrations after the part
    double runoff_conc;                           // of the direct runoff, 0 without
  };
  const double all_but = 10 - 1e-11;
  const surface_case cases[] = {
      {"water from below", 2, 3, 0, 0, 0, (30 + 2 * 10.0) / 32, 1, (8 * 10 + 3 * 4) / 11.0},
      {"pushed out", 0, 0, 1, 0, 0, 1, 1, (10 * 10 + 1) / 11.0},
      {"macropores", 7, 0, 0, 1, 2, (30 + 8 * 10.0) / 38, (30 + 2 * 10.0) / 32, 0},
      {"nearly all infiltrates", all_but, 0, 0, 0, 0, (30 + all_but * 10) / (30 + all_but), 1, 10},
  };
  for (const surface_case& k : cases) {
    SCOPED_TRACE(k.name);
    for (float** a : aquifer) a[1][1] = 4;
    hand_column h(2);
    const double c = h.part.dt * 1000;  // [mm] per m/s
    for (int l = 1; l <= 10; ++l) {
      h.At(1, l) = 30;
      h.At(2, l) = 1;
    }
    // Macropore water is in the layers before the iteration.
    h.w.macro[1] = k.macro1;
    h.w.macro[2] = k.macro2;
    h.w.theta0[1] = h.w.theta[1] = 0.3 + k.macro1 / 100;
    h.w.theta0[2] = h.w.theta[2] = 0.3 + k.macro2 / 100;
    h.w.theta[1] += (k.infiltration - k.pushed_out) / 100;
    h.At(1, 0) = 10 * 10;
    h.At(2, 0) = 10;
    h.w.q[0] = (k.pushed_out - k.infiltration) / c;
    h.w.gw_inflow[0] = k.from_below / c;
    const double direct_mm = 10 - k.macro1 - k.macro2 - k.infiltration + k.pushed_out;
    const double direct = direct_mm + k.from_below;
    h.part.direct = direct / c;
    m->TracerTransport(h.part, soils[1], h.w, h.S.data(), h.O.data(), h.out.data());
    m->TracerRunoff(1, 1, h.S.data(), h.out.data(), direct, {}, false, 0, 0);
    const double water1 = h.w.theta[1] * 100, water2 = h.w.theta[2] * 100;
    EXPECT_NEAR(h.At(1, 1) / water1, k.layer1, 1e-9);
    EXPECT_NEAR(h.At(2, 1), k.layer1, 1e-9);
    EXPECT_NEAR(h.At(1, 2) / water2, k.layer2, 1e-9);
    EXPECT_NEAR(h.At(2, 2), k.layer2, 1e-9);
    for (int i = 1; i <= 2; ++i)
      EXPECT_NEAR(h.Out(i, unsatzonmodellklasse::tracer_out_qd), k.runoff_conc * direct,
                  1e-9 * k.runoff_conc * direct)
          << i;
  }
}

// -- a run --

struct mass_case {
  const char* name;
  std::function<void()> arrange;  // before the model is built
  float store = 0;                // [mm] standing on the surface at every step's start
};

// With kappa large and no decay, what entered with rain and silting-up water is what the
// cells hold more plus what left with QD, QI and QB of each subbasin.
TEST_F(SoilTracers, ConservativeTracerKeepsItsMass) {
  const mass_case cases[] = {
      {"table in layer 6", [] {}},
      {"table in layer 3", [this] { section.ini_gw_level = "9"; }},
      {"table in the bottom layer", [this] { section.ini_gw_level = "0.45"; }},
      {"pond with overflow",
       [this] {
         section.pond = 1;
         AddGrid("max_ponding_storage", 0.004f);
       }},
      {"silting-up runoff",
       [this] {
         AddGrid("DirectRunoffSiltingUp", 1.5f);
         AddGrid("concflux_tracer_1_SiltingUpModel", 7.f);
       }},
      {"several parts",
       [this] {
         section.method = 3;
         section.interval = 1440;
       }},
      // The surface store at its own concentration, not the input water's.
      {"surface store", [this] { AddStore(); }, 3},
      {"surface store into a pond",
       [this] {
         AddStore();
         section.pond = 1;
         AddGrid("max_ponding_storage", 0.004f);
       },
       3},
      // Neither surface routing nor silting-up keeps the store's tracer (a store given
      // water at the start): it holds none, whatever the rain brings.
      {"surface store without a tracer of its own", [this] { AddGrid("SurfStorSiltingUp", 0.f); },
       3},
      {"surface store without a tracer of its own into a pond",
       [this] {
         AddGrid("SurfStorSiltingUp", 0.f);
         section.pond = 1;
         AddGrid("max_ponding_storage", 0.004f);
       },
       3},
      // Silting-up on: the store beyond the sealed surface's capacity runs off.
      {"silting-up runoff and a store beyond the capacity",
       [this] {
         AddStore();
         AddGrid("DirectRunoffSiltingUp", 1.5f);
         AddGrid("concflux_tracer_1_SiltingUpModel", 7.f);
         AddGrid(grid_id::silting_spare_capacity, 0.6f);
       },
       3},
  };
  ScopedThreads one(1);
  for (const mass_case& k : cases) {
    SCOPED_TRACE(k.name);
    section = soil_section{};
    table.clear();
    MakeBasin();
    substeps = 2;
    AddTracer("cl_");
    k.arrange();
    auto m = Start();
    float** u = raster->Grid("concflux_tracer_1_input");
    float** silting = raster->Grid("DirectRunoffSiltingUp");
    float** silting_conc = raster->Grid("concflux_tracer_1_SiltingUpModel");
    float** store = raster->Grid("SurfStorSiltingUp");
    float** store_conc = raster->Grid("concstor_tracer_1_SiltingUpModel");
    const double start = StoredTracer(*m, *raster, 1);
    const int cells[] = {0, 1, 2, 2};  // per subbasin
    double in = 0, out = 0, through = 0;
    for (int step = 0; step < 50; ++step) {
      const float rain = step < 15 ? 6.f : step < 30 ? 0.f : 20.f;
      raster->Fill("precipitation", rain);
      raster->Fill("potential_evaporation", step >= 15 && step < 30 ? 0.3f : 0.f);
      for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 3; ++c) {
          u[r][c] = static_cast<float>(10 + step % 7 + r * c);
          if (raster->Grid("zonegrid_soilmodel")[r][c] == nd) continue;
          in += rain * u[r][c];
          if (silting) in += silting[r][c] * silting_conc[r][c];
          if (store) {
            store[r][c] = k.store;
            if (store_conc) in += k.store * store_conc[r][c];
          }
        }
      Step(*m, step);
      for (int j = 1; j <= 3; ++j)
        for (const discharge_arrays* a : {m->QD.get(), m->QI.get(), m->QBb.get()}) {
          const double left = cells[j] * static_cast<double>((*a)[0][j]) * (*a)[1][j];
          out += left;
          through += std::fabs(left);
        }
    }
    EXPECT_GT(through, 0.01 * in);
    const double held = StoredTracer(*m, *raster, 1);
    EXPECT_NEAR(start + in - out, held, 1e-6 * (start + in)) << "in " << in << " out " << out;
  }
}

// A half-life of one day halves every layer and the surface value in 24 hourly steps,
// with one or several parts; kappa 0 keeps the amounts in their layers.
TEST_F(SoilTracers, HalfLifeOfOneDayHalvesInADay) {
  struct decay_case {
    const char* name;
    std::function<void()> arrange;
    bool several_parts;
  };
  const decay_case cases[] = {
      {"one part", [] {}, false},
      {"four sub-steps", [this] { substeps = 4; }, false},
      {"several parts",
       [this] {
         section.method = 3;
         for (double& k : soils[1].ksat) k *= 10;  // four parts of wet layers
       },
       true},
  };
  ScopedThreads one(1);
  for (const decay_case& k : cases) {
    SCOPED_TRACE(k.name);
    section = soil_section{};
    substeps = 1;
    table.clear();
    MakeBasin();
    section.block = "3 7 12\n2 4 4\n10 20 20\n0.5 0.5 0.5\n0.5 0.5 0.5\n0 0 0\n0.1 0.2 0.2\n";
    tracer_info_entry& e = AddTracer("tri", 0);
    e.radioactive = 1;
    e.half_time = 1;
    k.arrange();
    auto m = Start();
    raster->Fill("precipitation", k.several_parts ? 0.01f : 0.f);
    float*** stack = m->tracer_state[1].stack;
    stack[1][1][0] = 3;
    std::vector<float> before(stack[1][1], stack[1][1] + 11);
    const double total = StoredTracer(*m, *raster, 1);
    for (int step = 0; step < 24; ++step) Step(*m, step);
    if (k.several_parts) {
      EXPECT_GT(m->number_of_substeps.grid[1][1], 1);
    }
    EXPECT_NEAR(StoredTracer(*m, *raster, 1), total / 2, 1e-5 * total);
    for (int l = 0; l <= 3; ++l) EXPECT_NEAR(stack[1][1][l], before[l] / 2, 1e-5 * before[l]) << l;
    EXPECT_EQ((*m->QD)[1][1], 0);  // kappa 0: nothing leaves
  }
}

// The same run at one and four threads gives the same bits.
TEST_F(SoilTracers, SameResultsAtOneAndFourThreads) {
  std::vector<float> results[2];
  for (int threads : {1, 4}) {
    ScopedThreads scoped(threads);
    section = soil_section{};
    table.clear();
    MakeBasin();
    section.pond = 1;
    AddGrid("max_ponding_storage", 0.004f);
    substeps = 2;
    AddTracer("cl_");
    AddTracer("iso").evaporating = 1;
    AddTracer("tri").radioactive = 1;
    table[3].half_time = 2;
    auto m = Start();
    std::vector<float>& v = results[threads == 1 ? 0 : 1];
    for (int step = 0; step < 10; ++step) {
      raster->Fill("precipitation", step < 5 ? 8.f : 0.f);
      raster->Fill("concflux_tracer_1_input", static_cast<float>(3 + step));
      raster->Fill("concflux_tracer_2_input", static_cast<float>(1 + step % 3));
      Step(*m, step);
      for (int i = 0; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) v.push_back((*m->Qg)[i][j]);
    }
    for (int i = 1; i <= 3; ++i)
      for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 3; ++c)
          v.insert(v.end(), m->tracer_state[i].stack[r][c], m->tracer_state[i].stack[r][c] + 11);
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  for (std::size_t i = 0; i < results[0].size(); ++i) ASSERT_EQ(results[0][i], results[1][i]) << i;
}

// -- set-up, stack and warm start --

TEST_F(SoilTracers, StackIsCreatedFromTheInitialConcentrations) {
  MakeBasin();
  section.control = "1 1";
  AddTracer("cl_", 4);  // kappa 4 caps the groundwater's 5 in the layer-1 grid
  AddTracer("iso").evaporating = 1;
  auto m = Start();
  const std::vector<std::string> ids = Identifiers();
  for (const char* id : {"concstor_tracer_1_unsatzon_model", "_CONC_QD_1_", "_CONC_QI_1_",
                         "concstor_tracer_2_unsatzon_model", "_CONC_QD_2_", "_CONC_QI_2_"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  const int g = static_cast<int>(m->groundwater_level.grid[1][1]);
  ASSERT_GT(g, 1);
  const float* theta = m->theta.stack[1][1];
  for (int l = 1; l <= 10; ++l) {
    const double conc = l < g ? 2 : 5;
    EXPECT_FLOAT_EQ(m->tracer_state[1].stack[1][1][l], static_cast<float>(conc * theta[l] * 100));
    EXPECT_EQ(m->tracer_state[2].stack[1][1][l], conc);
  }
  EXPECT_EQ(m->tracer_state[1].stack[2][2][3], nd);
  EXPECT_EQ(m->tracers[1].concstor_grid[1][1], 4);
  EXPECT_EQ(m->tracers[2].concstor_grid[1][1], 5);

  // After a step the grid holds layer 1's concentration, 99999 where it is dry.
  const float wet = m->theta.stack[2][1][1];
  m->theta.stack[2][1][1] = 0;
  m->BeginTimeStep(1, 1, 3, 2001);
  m->EndTimeStep();
  m->theta.stack[2][1][1] = wet;
  EXPECT_FLOAT_EQ(m->tracers[1].concstor_grid[1][1],
                  m->tracer_state[1].stack[1][1][1] / (m->theta.stack[1][1][1] * 100));
  EXPECT_EQ(m->tracers[1].concstor_grid[2][1], 99999);
  EXPECT_EQ(m->tracers[2].concstor_grid[2][1], 2);

  // The control point's tracer file: its header, then a row per sub-step.
  Step(*m, 2);
  m->FlushBuffers();
  const std::string text = TempDir::Read(dir.Path("cl_point.sta"));
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "YY\tMM\tDD\tHH\ttracer concentration for tracer 1 (cl_) [1][1][1]\t[2]\t[3]\t[4]\t"
            "[5]\t[6]\t[7]\t[8]\t[9]\t[10]\t");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(SoilTracers, WarmStartReadsTheStackAndTheStoredZones) {
  MakeBasin();
  AddTracer("cl_");
  substeps = 2;
  std::vector<float> stack;
  std::vector<double> zone_sums;
  {
    auto m = Start();
    raster->Fill("precipitation", 5.f);
    raster->Fill("concflux_tracer_1_input", 9.f);
    for (int step = 0; step < 3; ++step) Step(*m, step);
    m->WriteStack("cl_unsat.stk", m->tracer_state[1].stack, 10);
    m->zoneFZT_QI[1][2][1].sx = 2.5;
    m->WriteStorageSection(false);
    stack.assign(m->tracer_state[1].stack[1][2], m->tracer_state[1].stack[1][2] + 11);
    for (int j = 1; j <= 3; ++j) zone_sums.push_back(m->zoneFZT_QI[1][j][1].sx);
  }
  auto m = BuildOrThrow();
  m->readgrids = 1;  // set here, so that the state grids come from the cold start
  int error = -1;
  m->InitTracers(error, 1, table.data(), stats.data(), statfile_registry_count);
  ASSERT_EQ(error, 0);
  for (int l = 0; l <= 10; ++l) EXPECT_EQ(m->tracer_state[1].stack[1][2][l], stack[l]) << l;
  // The file holds six digits.
  for (int j = 1; j <= 3; ++j)
    EXPECT_NEAR(m->zoneFZT_QI[1][j][1].sx, zone_sums[j - 1], 1e-5 * zone_sums[j - 1]) << j;
}

// A cold start gives the aquifer's layer 1 the soil's concentration at the groundwater
// layer (5); a warm start, whose stack is read back, leaves it what the groundwater model
// read back (4), as a continued run found it.
TEST_F(SoilTracers, WarmStartLeavesTheAquifersStoredTracer) {
  MakeRaster(1, 1, {3});
  section.block = "3\n2\n10\n0.5\n0.5\n1\n0.1\n";
  AddTracer("cl_");
  float** aquifer = AddGrid("concstor_tracer_1_layer_1_groundwater_flow", 4.f);
  AddGrid("aquifer_thickness_1", 3.f);
  {
    auto m = Start(1);
    EXPECT_EQ(aquifer[1][1], 5);
    m->WriteStack("cl_unsat.stk", m->tracer_state[1].stack, 10);
    m->WriteStorageSection(false);
  }
  aquifer[1][1] = 4;
  auto m = BuildOrThrow();
  m->SetGwModelActive(1);
  m->readgrids = 1;
  int error = -1;
  m->InitTracers(error, 1, table.data(), stats.data(), statfile_registry_count);
  ASSERT_EQ(error, 0) << capture.ConsoleText();
  EXPECT_EQ(aquifer[1][1], 4);
}

TEST_F(SoilTracers, StackOfTooFewLayersIs13) {
  MakeBasin();
  AddTracer("cl_");
  {
    modelobject writer(capture.Diag(), "", 0, dir_slash.c_str(), dir_slash.c_str());
    raster->Attach(writer);
    float*** s = writer.three_d_matrix(1, 2, 1, 3, 9);
    writer.WriteStack("cl_unsat.stk", s, 9);
    writer.free_three_d_matrix(s, 1, 2, 1, 3, 9);
  }
  auto m = BuildOrThrow();
  m->readgrids = 1;
  int error = -1;
  m->InitTracers(error, 1, table.data(), stats.data(), statfile_registry_count);
  EXPECT_EQ(error, 13);
  EXPECT_NE(capture.ConsoleText().find("wrong number of levels in stack cl_unsat.stk (there are 9 "
                                       "levels, it must be 10"),
            std::string::npos);
}

}  // namespace

// Routing levels a lake's ponding and the tracer it holds after the soil model's last end
// of step: the files of the run's end (write code 3) hold the lake as the run leaves it,
// which a continued run reads back, not the ponding before routing's last step.
TEST_F(SoilTracers, TheRunsEndWritesTheLakeAsRoutingLeftIt) {
  MakeBasin();
  AddTracer("cl_").gridcode = 3;
  AddGrid("max_ponding_storage", 0.4f);  // 400 mm
  AddGrid("lake_codes", {0, nd, nd, nd, nd, nd});
  section.pond = 1;
  section.writecode = 3;
  section.tail = "[lake_model]\n1\n1\n";
  auto m = Start();
  m->SetInitialized(1);
  m->end_stamp = calendar::DateStamp(2001, 3, 1, 0);
  Step(*m, 0);
  const std::string stack_file = m->memory_grids[m->tracers[1].concstor_index].file_name;
  // What routing's lake put on its cell after the step.
  m->ponding_storage.grid[1][1] = 250;
  m->tracer_state[1].stack[1][1][0] = 99;
  m->FinishRun(false);

  const std::vector<float> pond = FloatsFromLittleEndian(TempDir::Read(dir.Path("pond.grd")), 48);
  ASSERT_EQ(pond.size(), 6u);
  EXPECT_EQ(pond[0], 250);
  const std::vector<float> stack = FloatsFromLittleEndian(TempDir::Read(dir.Path(stack_file)), 48);
  ASSERT_EQ(stack.size(), 6u * 11);
  EXPECT_EQ(stack[0], 99);
}
