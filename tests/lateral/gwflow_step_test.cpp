// Groundwater model, the step: the exchange with the soil model, the water balance of the
// sweeps, the control-point file, tracers, and the same results on one and four threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/gridfile.h"
#include "framework/tracer_info.h"
#include "lateral/gwflow.h"
#include "tests/lateral/gwflow_fixture.h"
#include "tests/support/omp_threads.h"

namespace fs = std::filesystem;

namespace {

constexpr float nd = TinyRaster::nodata;

// Returns only lines closed by a newline; text after the last one is dropped, so "a\nb" gives one
// line. The size checks below therefore count complete rows.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Splits at tabs and keeps empty fields, the last one included: n tabs give n + 1 fields.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = line.find('\t', start)) != std::string::npos; start = end + 1)
    fields.push_back(line.substr(start, end - start));
  fields.push_back(line.substr(start));
  return fields;
}

// A water table tilting down to the east by 0.5 m per column, 1 m below the surface in
// column 1.
std::vector<float> TiltedTable(int rows, int cols) {
  // Row 1 first, as AddGrid expects. Five columns get -1, -1.5, -2, -2.5 and -3 m in each row.
  std::vector<float> d;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) d.push_back(-1 - 0.5f * (c - 1));
  return d;
}

// One whole model step in March 2004. Tests that compare head_old with head make the three calls
// themselves and read both before EndTimeStep.
void Step(gwflowclass& g, int substeps, long day = 1, long hour = 0) {
  g.BeginTimeStep(hour, day, 3, 2004);
  for (int s = 0; s < substeps; ++s) g.TimeStep(hour, day, 3, 2004);
  g.EndTimeStep(hour, day, 3, 2004);
}

// -- exchange with the soil model --

TEST_F(AquiferOnTinyGrid, OneLayerExchangesNothingNetWithTheSoilModel) {
  MakeRaster(4, 5, std::vector<float>(20, 1), 50);
  AddGrid("groundwater_distance", TiltedTable(4, 5));
  AddLayer(1, {.thickness = 15, .k = 2e-4f, .storage = 0.08f});
  // The sweeps must converge far below the 1e-6 relative tolerance of the balance check, or their
  // remaining error would show up as net exchange.
  section.maxerror = "1e-12";
  section.maxiter = "5000";
  auto g = BuildRun();
  Step(*g, 1);
  double net = 0, moved = 0;
  float** b = Grid("baseflow");
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c) {
      // Baseflow is a rate per area, so times the 2500 m2 of a cell it is a volume per second. The
      // sum of magnitudes gives the scale for judging how near zero the net is.
      net += b[r][c] * 50.0 * 50.0;
      moved += std::fabs(b[r][c]) * 50.0 * 50.0;
    }
  // Without this check a model that moves no water at all would pass the balance.
  EXPECT_GT(moved, 0);
  EXPECT_NEAR(net, 0, 1e-6 * moved);
  // Released water (the high west side) is positive.
  EXPECT_GT(b[2][1], 0);
  // The low east side takes water up, hence the negative sign.
  EXPECT_LT(b[2][5], 0);
  g->FreeMemory();
}

TEST_F(AquiferOnTinyGrid, FixedHeadInLayerOneHandsTheSoilHeadDifferenceBack) {
  MakeRaster();
  AddLayer(1, {.storage = 0.15f});
  // Set after AddLayer, which fills this grid with nodata. The cell's water table starts at 100 -
  // 2 = 98 m, so the fixed head lies 1.5 m lower.
  Grid("gw_boundary_fix_h_1")[3][2] = 96.5f;
  auto g = BuildRun();
  Step(*g, 1);
  // (98 - 96.5) m * 0.15 / 3600 s.
  EXPECT_FLOAT_EQ(Grid("baseflow")[3][2], static_cast<float>(1.5 * 0.15f / 3600));
  // 96.5 has an exact binary form, so the head can be compared without a tolerance.
  EXPECT_EQ(g->layers[1].head[3][2], 96.5);
  g->FreeMemory();
}

// A lower layer without thickness is no aquifer: nothing leaks into it, and the upper layer
// gives the soil model what it gives alone.
TEST_F(AquiferOnTinyGrid, LowerLayerWithoutThicknessRunsAsOneLayer) {
  // Builds a new raster and model for each call, so nothing carries over between the two runs, and
  // returns layer 1's baseflow and heads cell by cell.
  const auto run = [&](int layers) {
    MakeRaster(4, 5, std::vector<float>(20, 1), 50);
    AddGrid("groundwater_distance", TiltedTable(4, 5));
    AddLayer(1, {.thickness = 15, .k = 2e-4f, .storage = 0.08f, .kolmation = 2e-6f});
    // Layer 1 keeps its kolmation of 2e-6 in both runs, so it is the missing thickness below, not
    // a zero coefficient, that has to stop the leakage.
    if (layers == 2) AddLayer(2, {.thickness = 0, .k = 3e-5f, .storage = 2e-3f});
    section.layers = layers;
    auto g = BuildRun();
    for (int step = 0; step < 3; ++step) Step(*g, 1, 1 + step);
    std::vector<double> state;
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) {
        state.push_back(Grid("baseflow")[r][c]);
        state.push_back(g->layers[1].head[r][c]);
        if (layers == 2) {
          EXPECT_EQ(Grid("gw_leakage_1")[r][c], 0) << r << ", " << c;
        }
      }
    g->FreeMemory();
    return state;
  };
  const std::vector<double> alone = run(1);
  // Exact equality on purpose: the float baseflow widens to double without loss, so a difference
  // in the last bit already fails.
  EXPECT_EQ(run(2), alone);
}

// A run continued from a warm start goes on as the continuous run, to the byte: the heads
// of both layers (layer 1's reaches the next step through the leakage) and the deficit of
// layer 1 cross to the second run as held, not as the 4-byte floats of their grids.
TEST_F(AquiferOnTinyGrid, ContinuedRunGoesOnAsTheContinuousRun) {
  // What the continuous and the continued run must agree on after their last step.
  struct state {
    std::vector<double> heads, deficit;
    std::vector<float> baseflow;
  };
  // steps run from hour `first`; a run that ends at its last step writes its state.
  const auto run = [&](bool warm, long first, int steps, bool ends) {
    MakeRaster(4, 5, std::vector<float>(20, 1), 50);
    AddGrid("groundwater_distance", TiltedTable(4, 5));
    AddGrid("_baseflow_over_cell_", 0.004f);  // the soil gives less than asked
    AddLayer(1, {.thickness = 15, .k = 2e-4f, .storage = 0.08f, .kolmation = 3e-6f});
    AddLayer(2, {.thickness = 30, .k = 3e-5f, .storage = 2e-3f});
    // Set after AddLayer has filled the grid with nodata; it holds the south-east corner of layer
    // 2 at a fixed head.
    Grid("gw_boundary_fix_h_2")[4][5] = 90.3f;
    section.layers = 2;
    section.sor = "0";
    section.heads_code = "3";
    section.readgrids = warm ? "1" : "0";
    auto g = BuildRun();
    // The end date must be the hour of the last step: first 0 and 2 steps give hour 1.
    if (ends) g->SetEndDate(2004, 3, 1, first + steps - 1);
    // Hours run on from the first one, so the continued run's steps carry the same dates as the
    // matching steps of the continuous run.
    for (long h = first; h < first + steps; ++h) Step(*g, 2, 1, h);
    state s;
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) {
        for (int n = 1; n <= 2; ++n) s.heads.push_back(g->layers[n].head[r][c]);
        // The two grids are compared as a sum; how the amount is divided between them is not
        // checked.
        s.deficit.push_back(g->deficit[r][c] + g->asked[r][c]);
        s.baseflow.push_back(Grid("baseflow")[r][c]);
      }
    g->FreeMemory();
    return s;
  };
  const state continuous = run(false, 0, 5, false);
  // Hours 0 and 1, leaving the files in the output directory that the warm start reads; this call
  // has to come before the continued run of hours 2 to 4.
  run(false, 0, 2, true);
  ASSERT_TRUE(fs::exists(out + "heads2.grd"));
  const state continued = run(true, 2, 3, false);
  // All three are compared without tolerance, so a head rounded to float on its way through the
  // files would fail here.
  EXPECT_EQ(continued.heads, continuous.heads);
  EXPECT_EQ(continued.deficit, continuous.deficit);
  EXPECT_EQ(continued.baseflow, continuous.baseflow);
  EXPECT_NE(continuous.deficit, std::vector<double>(20, 0.0));  // the deficit crossed too
}

// Two layers on cells whose sizes change by row, with leakage, fixed fluxes in both layers
// and a fixed head in layer 2: in every sub-step layer 2 gains what enters the system.
TEST_F(AquiferOnTinyGrid, LayerTwoStorageGainClosesWithTheInflows) {
  const int rows = 4, cols = 5;
  // The nodata code puts cell (2,3) outside, so the balance also has to hold around an inner gap.
  MakeRaster(rows, cols, {1, 1, 1, 2, 2, 1, 1, nd, 2, 2, 1, 1, 2, 2, 2, 1, 1, 2, 2, 2}, 100, nd);
  std::vector<float> sx, sy, rel;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) {
      // From row 1 to row 4 the width grows from 97 to 118 m and the height shrinks from 104 to 86
      // m. The relative area refers to a 100 m by 100 m cell: row 1 gives 97 * 104 / 1e4 = 1.0088.
      sx.push_back(90.f + 7 * r);
      sy.push_back(110.f - 6 * r);
      rel.push_back(sx.back() * sy.back() / 1e4f);
    }
  AddGrid("CellSizeX", sx);
  AddGrid("CellSizeY", sy);
  AddGrid("RelCellArea", rel);
  AddGrid("groundwater_distance", TiltedTable(rows, cols));
  AddLayer(1, {.thickness = 12, .k = 1e-4f, .storage = 0.1f, .kolmation = 2e-6f});
  AddLayer(2, {.thickness = 30, .k = 3e-5f, .storage = 2e-3f});
  // The fixed cell is left out of the gain below, so leakage into it would be an inflow without a
  // matching gain.
  Grid("gw_kolmation_1")[4][5] = 0;  // above the fixed head
  Grid("gw_boundary_fix_h_2")[4][5] = 94;
  Grid("gw_boundary_fix_q_1")[1][2] = 2e-7f;
  // A negative flux takes water out of the layer, a positive one adds it.
  Grid("gw_boundary_fix_q_2")[3][1] = -4e-7f;
  section.layers = 2;
  section.alpha = "0.7";
  section.maxerror = "1e-12";
  section.maxiter = "20000";
  substeps = 2;
  auto g = BuildRun();
  // The section's 60 min interval divided by two sub-steps, in seconds; it has to follow if either
  // changes.
  const double dt = 1800;
  float** gwd = Grid("groundwater_distance");
  float** dx = Grid("CellSizeX");
  float** dy = Grid("CellSizeY");
  const auto area = [&](int r, int c) { return static_cast<double>(dx[r][c]) * dy[r][c]; };
  const gwflowclass::aquifer_layer& l1 = g->layers[1];
  const gwflowclass::aquifer_layer& l2 = g->layers[2];
  // Must equal section.alpha, since the test recomputes the flow at the fixed head with the same
  // time weighting.
  const double a = 0.7;
  // The head that drives the flow in a sub-step: 0.3 of the old head plus 0.7 of the new one.
  const auto weighted = [&](int r, int c) {
    return (1 - a) * l2.head_old[r][c] + a * l2.head[r][c];
  };
  for (int step = 0; step < 10; ++step) {
    g->BeginTimeStep(0, 1 + step, 3, 2004);
    // The table moves by -0.05, 0 or 0.05 m depending on cell and sub-step: (1,1) in the very
    // first one has 2 % 3 - 1 = 1 and rises by 0.05 m.
    for (int s = 0; s < 2; ++s) {
      // The soil model moves its table each sub-step.
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) gwd[r][c] += 0.05f * ((r + c + step + s) % 3 - 1);
      g->TimeStep(0, 1 + step, 3, 2004);
      // All terms are volumes in m3 over this sub-step. They are summed before EndTimeStep, while
      // head_old still holds the heads the sub-step started from.
      double gain = 0, fixed_flux = 0, from_soil = 0, fixed_head = 0, moved = 0;
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) {
          if (!raster->object().IsActive(r, c)) continue;
          const double A = area(r, c);
          // Positive baseflow is water the soil model's table gives up, so it enters the balance
          // as an inflow.
          const double b = Grid("baseflow")[r][c] * A * dt;
          from_soil += b;
          moved += std::fabs(b);
          for (const gwflowclass::aquifer_layer* l : {&l1, &l2}) {
            // The comparison below needs nodata to lie under every real flux, the negative one
            // included.
            const float q = l->fix_flux[r][c];
            if (q > nd) fixed_flux += q * A * dt, moved += std::fabs(q * A * dt);
          }
          // A cell with a fixed head gains no storage; what it supplies is counted through its
          // faces further down.
          if (l2.fix_head[r][c] != nd) continue;
          // The head at the start of the sub-step chooses the coefficient. Layer 2's top is at 100
          // - 12 = 88 m: from 88 m up the cell is confined and uses its own 2e-3, below that layer
          // 1's 0.1.
          const double H = l2.head_old[r][c];
          const double S =
              H >= l2.upper_limit[r][c] ? l2.storage_coeff[r][c] : l1.storage_coeff[r][c];
          gain += S * (l2.head[r][c] - H) * A;
        }
      // Faces of the fixed cell (4,5): to (3,5) above and (4,4) to the west.
      const double T_north = Grid("gw_transmissivity_y_2")[3][5];
      // A cell's x value belongs to the face towards the next column and its y value to the face
      // towards the next row, so both faces of (4,5) are stored with its neighbours.
      const double T_west = Grid("gw_transmissivity_x_2")[4][4];
      const auto mean = [](float a, float b) { return (static_cast<double>(a) + b) / 2; };
      // Transmissivity times face width over the distance between cell centres, with sizes
      // averaged across the face. To the north the width is (111 + 118) / 2 = 114.5 m and the
      // distance (92 + 86) / 2 = 89 m.
      const double c_north = T_north * mean(dx[3][5], dx[4][5]) / mean(dy[3][5], dy[4][5]);
      const double c_west = T_west * mean(dy[4][4], dy[4][5]) / mean(dx[4][4], dx[4][5]);
      // Positive when water runs from the fixed cell to its neighbours, that is, into the cells
      // counted in the gain.
      fixed_head = (c_north * (weighted(4, 5) - weighted(3, 5)) +
                    c_west * (weighted(4, 5) - weighted(4, 4))) *
                   dt;
      moved += std::fabs(fixed_head);
      SCOPED_TRACE("step " + std::to_string(step) + ", sub-step " + std::to_string(s));
      // Makes sure the fixed head really takes part; with no flow there its term would go
      // untested.
      EXPECT_GT(std::fabs(fixed_head), 0);
      // The allowance scales with the water moved, because inflows and outflows may nearly cancel
      // in the sum itself.
      EXPECT_NEAR(gain, fixed_flux + fixed_head + from_soil, 1e-6 * moved);
    }
    g->EndTimeStep(0, 1 + step, 3, 2004);
  }
  g->FreeMemory();
}

// -- control points --

TEST_F(AquiferOnTinyGrid, ControlPointRowsPerSubStepWithEdgeMarks) {
  MakeRaster();
  AddLayer(1);
  AddLayer(2);
  section.layers = 2;
  // The corner cell has neither a previous row nor a previous column, which brings out both edge
  // marks.
  section.control = "1 1";
  substeps = 2;
  auto g = BuildRun();
  const std::string path = out + "points.txt";
  Step(*g, 2, 5, 6);
  // Only the header is on disk until the buffer is flushed.
  EXPECT_EQ(Lines(TempDir::Read(path)).size(), 1u) << "rows wait in the buffer";
  g->FlushBuffers();
  const std::vector<std::string> lines = Lines(TempDir::Read(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "YY\tMM\tDD\tHH\tcontrol_point_fluxes[1][1]"
            "[lr: 1, 1]\t[lr: 1, 2]\t[lr: 1, 3]\t[lr: 1, 4]\t[lr: 1, up]\t[lr: 1, down]\t"
            "[lr: 2, 1]\t[lr: 2, 2]\t[lr: 2, 3]\t[lr: 2, 4]\t[lr: 2, up]\t[lr: 2, down]\t");
  // One row per sub-step. Both carry the same date and hour, as the date belongs to the whole
  // step.
  for (int i = 1; i <= 2; ++i) {
    const std::vector<std::string> f = Fields(lines[i]);
    ASSERT_EQ(f.size(), 4u + 12u);
    EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 4),
              (std::vector<std::string>{"2004", "3", "5", "6"}));
    // Each layer takes six fields after the four of the date: layer 1 starts at field 4, layer 2
    // at field 10. The order is own head, previous row, next column, next row, previous column,
    // then the exchange upwards and downwards.
    for (int L = 0; L < 2; ++L) {
      EXPECT_EQ(f[4 + 6 * L], "98") << "head";
      EXPECT_EQ(f[5 + 6 * L], "-8888") << "no previous row";
      EXPECT_EQ(f[6 + 6 * L], "98") << "next column";
      EXPECT_EQ(f[8 + 6 * L], "-8888") << "no previous column";
      EXPECT_LT(std::fabs(std::stod(f[9 + 6 * L])), 1e-12) << "baseflow of a flat table";
    }
  }
  g->FreeMemory();
}

TEST_F(AquiferOnTinyGrid, ControlPointBufferWritesWhenFullAndAtTheEnd) {
  MakeRaster();
  AddLayer(1);
  section.control = "3 4";
  auto g = BuildRun();
  // Integer division gives 4369 rows.
  EXPECT_EQ(g->control_capacity, 262143 / 60);
  // Lowered before the first row is stored, so that the second step already fills the buffer.
  g->control_capacity = 2;
  const std::string path = out + "points.txt";
  Step(*g, 1, 1);
  EXPECT_EQ(Lines(TempDir::Read(path)).size(), 1u);
  Step(*g, 1, 2);
  EXPECT_EQ(Lines(TempDir::Read(path)).size(), 3u) << "a full buffer is written";
  Step(*g, 1, 3);
  // The third row is still in the buffer, so the last line on disk is that of day 2.
  const std::vector<std::string> f = Fields(Lines(TempDir::Read(path)).back());
  EXPECT_EQ(f[2], "2");
  EXPECT_EQ(f[7], "-8888") << "no next row";
  EXPECT_EQ(f[6], "-8888") << "no next column";
  g->FreeMemory();
  // The header and three rows.
  EXPECT_EQ(Lines(TempDir::Read(path)).size(), 4u) << "the release writes the rest";
}

TEST_F(AquiferOnTinyGrid, ControlPointFileThatCannotBeOpenedLaterEndsTheRun) {
  MakeRaster();
  AddLayer(1);
  section.control = "2 3";
  auto g = BuildRun();
  // Leaves a row waiting in the buffer, so that the flush has something to write.
  Step(*g, 1);
  const std::string path = out + "points.txt";
  fs::remove(path);
  // A directory in the file's place makes opening it for writing fail.
  fs::create_directory(path);
  ExpectFatal(61, "error opening file " + path, [&] { g->FlushBuffers(); });
  // The directory has to go before FreeMemory, which writes out rows still in the buffer.
  fs::remove(path);
  g->FreeMemory();
}

// -- tracers --

class AquiferTracers : public AquiferOnTinyGrid {
 protected:
  // InitTracers gets a pointer to its entries, so it is kept in the fixture and not in Init.
  statfile_registry stats = statfile_registry(statfile_registry_entries);
  // Tracers are numbered from 1; entry 0 stays unused, which leaves room for two.
  tracer_info_entry table[3];

  // Fills one table entry. The path and extension feed the names of the statistics files: "sal" in
  // layer 2 gives salgrou2.sta in the output directory.
  void SetTracer(int t, const std::string& name, int radioactive, int evaporating, double gwini,
                 double half_time = -9999) {
    tracer_info_entry& e = table[t];
    e.name = name;
    e.radioactive = radioactive;
    e.evaporating = evaporating;
    e.half_time = half_time;
    e.gwini = gwini;
    e.path = out;
    e.statext = "sta";
    e.gridext = "grd";
    e.statcode = 2001;
    e.gridcode = 0;
  }
  // Hands over tracers 1 to count, so SetTracer must have filled those entries before. With an
  // expected code it also serves to test a failing start.
  void Init(gwflowclass& g, int count, int expect_error = 0) {
    int error = -1;
    g.InitTracers(error, count, table, stats.data(), statfile_registry_count);
    EXPECT_EQ(error, expect_error) << capture.ConsoleText();
  }
  float** Storage(int t, int n) {
    return Grid("concstor_tracer_" + std::to_string(t) + "_layer_" + std::to_string(n) +
                "_groundwater_flow");
  }
};

TEST_F(AquiferTracers, UniformConcentrationStaysUniformUnderFlow) {
  MakeRaster(3, 5, std::vector<float>(15, 1), 100);
  AddGrid("groundwater_distance", TiltedTable(3, 5));
  AddLayer(1, {.thickness = 8, .k = 2e-4f, .storage = 0.2f, .kolmation = 5e-6f});
  AddLayer(2, {.thickness = 40, .k = 5e-5f, .storage = 1e-3f});
  // A thinner cell in the middle makes the flow uneven; mixing water of equal concentration must
  // still leave 2.5 everywhere.
  Grid("aquifer_thickness_2")[2][3] = 25;
  section.layers = 2;
  auto g = BuildRun();
  SetTracer(1, "sal", 0, 0, 2.5);
  SetTracer(2, "iso", 0, 1, 2.5);
  Init(*g, 2);
  // A tracer's grids are registered side by side: one concentration per layer, then its flux grid.
  const int first = raster->object().FindGrid("concstor_tracer_1_layer_1_groundwater_flow");
  EXPECT_EQ(raster->registry()[first + 1].identifier, "concstor_tracer_1_layer_2_groundwater_flow");
  EXPECT_EQ(raster->registry()[first + 2].identifier, "concflux_tracer_1_groundwater_flow");
  for (int s = 0; s < 4; ++s) Step(*g, 1, 1 + s);
  // Confirms that water did cross between the layers; otherwise the uniform result would say
  // nothing about leakage.
  EXPECT_NE(Grid("gw_leakage_1")[2][3], 0);
  for (int t = 1; t <= 2; ++t)
    for (int n = 1; n <= 2; ++n)
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 5; ++c)
          EXPECT_NEAR(Storage(t, n)[r][c], 2.5, 1e-5) << t << n << r << c;
  // One statistics file per tracer and layer, one daily row per step.
  g->FlushBuffers();
  const std::vector<std::string> rows = Lines(TempDir::Read(out + "salgrou2.sta"));
  // Three head lines, then one row for each of the four days.
  ASSERT_EQ(rows.size(), 3u + 4u);
  EXPECT_NE(rows[1].find("tracer concentration for tracer 1 in layer 2 (sal)"), std::string::npos);
  EXPECT_NEAR(std::stod(Fields(rows.back())[4]), 2.5, 1e-5);
  g->FreeTracers();
  // FindGrid gives 0 for an unknown name, so this shows that FreeTracers took the grid out of the
  // registry.
  EXPECT_EQ(raster->object().FindGrid("concflux_tracer_1_groundwater_flow"), 0);
  g->FreeMemory();
}

// Layer 1 carries a tracer from a salty cell to a fresh one while both leak down into
// layer 2: in every sub-step layer 2 gains what layer 1 held where and when it leaked.
TEST_F(AquiferTracers, LeakageCarriesTheTracerItLeavesWith) {
  MakeRaster(1, 3, {1, 1, 1}, 100);
  AddGrid("groundwater_distance", {-1, -2, -3});
  AddLayer(1, {.thickness = 10, .k = 5e-4f, .storage = 0.2f, .kolmation = 2e-6f});
  AddLayer(2, {.thickness = 40, .k = 1e-4f, .storage = 0.2f});
  section.layers = 2;
  section.maxerror = "1e-12";
  section.maxiter = "5000";
  auto g = BuildRun();
  SetTracer(1, "sal", 0, 0, 0);
  Init(*g, 1);
  // Written after Init, which sets the start concentration of 0; only the west cell is salty.
  Storage(1, 1)[1][1] = 40;
  float** upper = Storage(1, 1);
  float** lower = Storage(1, 2);
  const gwflowclass::aquifer_layer& l2 = g->layers[2];
  // Layer 2 spans 90 m down to 50 m, so a head of 85 m leaves 35 m saturated.
  for (int c = 1; c <= 3; ++c) g->layers[2].head[1][c] = 85;  // below its top: it drains down
  const double A = 100.0 * 100.0, dt = 3600;
  double gained = 0, leaked = 0;
  for (int s = 0; s < 40; ++s) {
    // Copies, because TimeStep updates the concentration grids in place; size 4 keeps the column
    // index starting at 1.
    std::vector<double> c1(4), before(4);
    for (int c = 1; c <= 3; ++c) c1[c] = upper[1][c];
    for (int c = 1; c <= 3; ++c) before[c] = lower[1][c];
    g->BeginTimeStep(0, 1 + s, 3, 2004);
    g->TimeStep(0, 1 + s, 3, 2004);
    double in = 0, change = 0, stored = 0;
    for (int c = 1; c <= 3; ++c) {
      // Water stored at the start of the sub-step: for a head of 85 m, 0.2 * 10000 m2 * 35 m =
      // 70000 m3. Both layers have storage 0.2, so the result does not depend on whether the cell
      // is confined.
      const double W0 =
          0.2 * A *
          gwflow::SaturatedThickness(l2.head_old[1][c], l2.upper_limit[1][c], l2.thickness[1][c]);
      // Tracer mass now, from the new concentration and the water left after the sub-step, less
      // the mass before. Summed over the strip, flow between columns cancels and only the leakage
      // remains.
      change += lower[1][c] * g->water_after[2][1][c] - before[c] * W0;
      stored += before[c] * W0;
      // The leakage grid is negative for downward flow, hence the sign. Water going down carries
      // layer 1's earlier concentration, water going up that of layer 2.
      const double down = -Grid("gw_leakage_1")[1][c] * A * dt;  // [m3] into layer 2
      in += (down > 0 ? c1[c] : before[c]) * down;
    }
    g->EndTimeStep(0, 1 + s, 3, 2004);
    SCOPED_TRACE("sub-step " + std::to_string(s));
    // The stored mass is part of the allowance because the change is a small difference of large
    // masses held as floats.
    EXPECT_NEAR(change, in, 1e-6 * (std::fabs(in) + stored));
    gained += change;
    leaked += in;
  }
  EXPECT_GT(upper[1][2], 0);  // the tracer reached the fresh cell
  EXPECT_GT(leaked, 0);
  EXPECT_NEAR(gained, leaked, 1e-5 * leaked);
  g->FreeTracers();
  g->FreeMemory();
}

TEST_F(AquiferTracers, OneHalfLifeHalvesAStagnantTracer) {
  MakeRaster();
  AddLayer(1);
  AddLayer(2);
  section.layers = 2;
  // One step of 1440 min in four sub-steps of 6 h covers exactly one half-life. Decay by
  // 0.5^(1/4), about 0.841, in each of them takes 8 to 4.
  section.interval = "1440";
  substeps = 4;
  auto g = BuildRun();
  SetTracer(1, "rad", 1, 0, 8, 1);  // half-life 1 day
  // The second tracer does not decay and shows that nothing but decay changes the first; the table
  // is flat and the layers do not leak.
  SetTracer(2, "sta", 0, 0, 8);
  Init(*g, 2);
  Step(*g, 4);
  for (int n = 1; n <= 2; ++n) {
    EXPECT_NEAR(Storage(1, n)[3][3], 4, 4e-5);
    EXPECT_NEAR(Storage(2, n)[3][3], 8, 8e-5);
  }
  g->FreeTracers();
  g->FreeMemory();
}

TEST_F(AquiferTracers, CellsLeftWithoutWaterGetConcentrationZero) {
  // (1,1) has no aquifer and conducts nothing: no water at all, and a zero denominator in
  // the sweep, where it keeps its head. (1,2) is held high against (1,4) with little
  // storage: it gives away more water than it stored, and its tracer leaves with the last
  // of it.
  MakeRaster(1, 4, {1, 1, 1, 1}, 10);
  // With the surface at 100 m the heads start at 99, 94, 89 and 84 m.
  AddGrid("groundwater_distance", {-1, -6, -11, -16});
  AddLayer(1, {.thickness = 30, .k = 1e-3f, .storage = 1e-4f});
  Grid("gw_storage_coeff_1")[1][1] = Grid("gw_k_x_1")[1][1] = Grid("gw_k_y_1")[1][1] = 0;
  Grid("aquifer_thickness_1")[1][1] = 0;
  Grid("gw_boundary_fix_h_1")[1][2] = 99;
  Grid("gw_boundary_fix_h_1")[1][4] = 84;
  auto g = BuildRun();
  SetTracer(1, "sal", 0, 0, 3);
  Init(*g, 1);
  Step(*g, 1);
  EXPECT_EQ(g->layers[1].head[1][1], 99);
  // The indices of water_after are layer, row and column, the last two counted from 1.
  EXPECT_EQ(g->water_after[1][1][1], 0);
  EXPECT_EQ(g->water_after[1][1][2], 0);
  EXPECT_GT(g->water_after[1][1][3], 0);
  // Without water there is no mass to divide, so the concentration is set to 0 and not left at its
  // old value of 3.
  EXPECT_EQ(Storage(1, 1)[1][1], 0);
  EXPECT_EQ(Storage(1, 1)[1][2], 0);
  // The cell that keeps water receives only water of concentration 3 and therefore stays at 3.
  EXPECT_NEAR(Storage(1, 1)[1][3], 3, 3e-6);
  g->FreeTracers();
  g->FreeMemory();
}

// A cell of the lower layer drained to its bottom passes water from a salty fixed head to
// a low one, beside a cell that runs dry: in every sub-step each concentration stays
// between the smallest and largest value it started from, and the tracer of both layers
// adds up to what it was (nothing leaves this strip).
TEST_F(AquiferTracers, DrainedCellsKeepConcentrationsBoundedAndTheMass) {
  MakeRaster(1, 4, {1, 1, 1, 1}, 10);
  AddGrid("groundwater_distance", -1.f);
  AddLayer(1, {.thickness = 5, .k = 1e-4f, .storage = 0.1f, .kolmation = 1e-6f});
  AddLayer(2, {.thickness = 20, .k = 1e-3f, .storage = 1e-3f});
  Grid("gw_boundary_fix_h_2")[1][1] = 94;
  // Layer 2 reaches from 95 m down to 75 m, so this head leaves only 2 cm of water above the
  // bottom.
  Grid("gw_boundary_fix_h_2")[1][4] = 75.02f;
  section.layers = 2;
  auto g = BuildRun();
  SetTracer(1, "sal", 0, 0, 1);
  Init(*g, 1);
  // Columns 1 and 4 start at their fixed heads; 2 and 3 start 5 cm and 1 cm above the bottom,
  // close to running dry.
  const std::vector<float> start_heads = {94, 75.05f, 75.01f, 75.02f};
  for (int c = 1; c <= 4; ++c) g->layers[2].head[1][c] = start_heads[c - 1];
  Storage(1, 1)[1][2] = 5;
  // With 5 in layer 1, 10 here and 1 elsewhere, the start values span 1 to 10, the bounds checked
  // below.
  Storage(1, 2)[1][1] = 10;
  const double A = 10.0 * 10.0;
  // Water held at the start of a sub-step. The factor 0.1 serves both layers: layer 2's heads lie
  // below its 95 m top, where layer 1's coefficient applies instead of its own 1e-3.
  const auto stored = [&](int n, int c) {
    const gwflowclass::aquifer_layer& l = g->layers[n];
    return 0.1 * A *
           gwflow::SaturatedThickness(l.head_old[1][c], l.upper_limit[1][c], l.thickness[1][c]);
  };
  float far_side = 0;  // highest value beyond the drained cell
  for (int s = 0; s < 24; ++s) {
    SCOPED_TRACE("sub-step " + std::to_string(s));
    // Taken before TimeStep overwrites the concentrations. Indexed by layer, so entry 0 stays
    // empty.
    std::vector<float> values[3];
    for (int n = 1; n <= 2; ++n)
      for (int c = 1; c <= 4; ++c) values[n].push_back(Storage(1, n)[1][c]);
    g->BeginTimeStep(0, 1 + s, 3, 2004);
    g->TimeStep(0, 1 + s, 3, 2004);
    double before = 0, after = 0;
    for (int n = 1; n <= 2; ++n)
      for (int c = 1; c <= 4; ++c) {
        // Calling stored after TimeStep is right here: it reads head_old, which still holds the
        // heads from before the sub-step.
        before += values[n][c - 1] * stored(n, c);
        after += Storage(1, n)[1][c] * g->water_after[n][1][c];
        const float v = Storage(1, n)[1][c];
        EXPECT_TRUE(v >= 1 - 1e-5 && v <= 10 + 1e-5)
            << "layer " << n << ", column " << c << ": " << v;
      }
    EXPECT_NEAR(after, before, 1e-6 * before);
    far_side = std::max(far_side, Storage(1, 2)[1][3]);
    g->EndTimeStep(0, 1 + s, 3, 2004);
  }
  // Column 3 began at 1, so a value above 5 can only have come from the salty side.
  EXPECT_GT(far_side, 5);  // the salt passed the drained cell
  g->FreeTracers();
  g->FreeMemory();
}

TEST_F(AquiferTracers, StartValuesReadFromTheLayerFiles) {
  MakeRaster();
  AddLayer(1);
  AddLayer(2);
  section.layers = 2;
  section.readgrids = "1";
  // One grid serves all four files; each is written before the values change again.
  TestGrid values(3, 4, 0);
  for (int n = 1; n <= 2; ++n) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) values.at(r, c) = 98;
    raster->object().WriteGrid(out + "heads" + std::to_string(n) + ".grd", values, false);
    // Done after the heads file is written and undone by the refill in the next round. Cell (3,3)
    // gets 5 in layer 1 and 10 in layer 2, which tells the two files apart.
    values.at(3, 3) = 5.f * n;
    // The file name takes the first three letters of the tracer's name: "salt" reads sal1grou.grd
    // and sal2grou.grd.
    raster->object().WriteGrid(out + "sal" + std::to_string(n) + "grou.grd", values, false);
  }
  auto g = BuildRun();
  SetTracer(1, "salt", 0, 0, 1);
  Init(*g, 1);
  EXPECT_EQ(Storage(1, 1)[3][3], 5);
  EXPECT_EQ(Storage(1, 2)[3][3], 10);
  g->FreeTracers();

  fs::remove(out + "sal2grou.grd");
  // Opening a missing file is retried after a wait; an empty wait keeps the test fast, and the
  // previous one is put back afterwards.
  const open_retry_wait before = SetOpenRetryWait([] {});
  Init(*g, 1, 21);
  SetOpenRetryWait(before);
  // Also called after the failed start, to release what had been set up before the error.
  g->FreeTracers();
  g->FreeMemory();
}

// -- threads --

TEST_F(AquiferTracers, SameResultsOnOneAndFourThreads) {
  // Everything a run produces that must not depend on the number of threads.
  struct run_output {
    std::vector<double> heads;
    std::vector<float> grids;
    std::string files, log;
  };
  const float nodata = -99;
  const auto run = [&](int threads) {
    omp_set_num_threads(threads);
    // Dynamic scheduling in chunks of one hands out iterations in a changing order, which brings
    // out results that depend on it. It affects only loops with a runtime schedule.
    omp_set_schedule(threads == 1 ? omp_sched_static : omp_sched_dynamic, 1);
    const int rows = 7, cols = 6;
    std::vector<float> zones(rows * cols, 3);
    for (int i = 0; i < rows * cols; i += 5) zones[i] = 4;
    // Index 8 in rows of six is cell (2,3), which falls outside the model area.
    zones[8] = nodata;
    MakeRaster(rows, cols, zones, 100, nodata);
    std::vector<float> distance;
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) distance.push_back(-1.f - 0.3f * c - 0.2f * ((r * c) % 4));
    AddGrid("groundwater_distance", distance);
    AddLayer(1, {.thickness = 10, .k = 1e-4f, .storage = 0.1f, .kolmation = 3e-6f});
    AddLayer(2, {.thickness = 25, .k = 4e-5f, .storage = 5e-3f});
    Grid("gw_boundary_fix_h_2")[5][6] = 93;
    Grid("gw_boundary_fix_q_1")[2][2] = 1e-6f;
    section.layers = 2;
    // Adaptive relaxation, so the factors computed during the sweeps are compared across thread
    // counts too.
    section.sor = "0";
    section.maxerror = "1e-7";
    section.control = "4 3";
    substeps = 2;
    progress_interval = 1;
    auto g = BuildRun();
    SetTracer(1, "rad", 1, 0, 4, 2);
    SetTracer(2, "iso", 0, 1, 1);
    table[1].path = table[2].path = out + "run_";
    Init(*g, 2);
    // Both runs write to the same capture; the offset keeps only the output of this run's steps.
    const std::size_t log_start = capture.ConsoleText().size();
    for (int s = 0; s < 2; ++s) Step(*g, 2, 1 + s, 0);
    run_output o;
    for (int n = 1; n <= 2; ++n)
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) {
          o.heads.push_back(g->layers[n].head[r][c]);
          for (const std::string id :
               {"gw_flow_x_", "gw_flow_y_", "gw_balance", "gw_leakage_", "baseflow"}) {
            // Baseflow is the one grid without a layer number, so its values are stored once per
            // layer.
            const std::string full = id == "baseflow" ? id : id + std::to_string(n);
            o.grids.push_back(Grid(full)[r][c]);
          }
          for (int t = 1; t <= 2; ++t) o.grids.push_back(Storage(t, n)[r][c]);
        }
    // The rows still in the buffers have to be on disk before the files are read back.
    g->FlushBuffers();
    o.log = capture.ConsoleText().substr(log_start);
    for (const std::string file : {"radgrou1.sta", "radgrou2.sta", "isogrou2.sta"})
      o.files += TempDir::Read(out + "run_" + file);
    o.files += TempDir::Read(out + "points.txt");
    g->FreeTracers();
    g->FreeMemory();
    return o;
  };
  const ScopedThreads restore(omp_get_max_threads());
  const run_output one = run(1);
  const run_output four = run(4);
  // A chunk of 0 selects the default, so later tests do not inherit the dynamic schedule.
  omp_set_schedule(omp_sched_static, 0);
  ASSERT_EQ(one.heads.size(), four.heads.size());
  // Compares bytes, which is stricter than ==: even 0 and -0 would count as different.
  EXPECT_EQ(std::memcmp(one.heads.data(), four.heads.data(), one.heads.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(one.grids.data(), four.grids.data(), one.grids.size() * sizeof(float)), 0);
  EXPECT_EQ(one.files, four.files);
  EXPECT_EQ(one.log, four.log);
  EXPECT_NE(one.log.find("GWlevel 2, Steps"), std::string::npos);
  // Three statistics files with 3 head lines and 2 daily rows each make 15; the control-point file
  // adds its header and 4 sub-step rows, 20 in all. This also rules out two equal but empty
  // outputs.
  EXPECT_EQ(Lines(one.files).size(), 3u * (3 + 2) + 1 + 4);
}

}  // namespace
