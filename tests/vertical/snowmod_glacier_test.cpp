// Dynamic glaciers: band and record operations on hand cases, the set-up (firn stack,
// warm start, records, failures), the yearly update on small synthetic glaciers, single
// glacier cells of the step and the yearly trigger.
#include "vertical/snowmod_glacier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "control/multilayer.h"
#include "framework/glacier_share.h"
#include "framework/runoff_arrays.h"
#include "tests/support/omp_threads.h"
#include "tests/support/test_grid.h"
#include "tests/vertical/interzep_fixture.h"
#include "tests/vertical/snowmod_fixture.h"
#include "vertical/interzep.h"
#include "vertical/snowmod.h"

namespace {

constexpr float X = TinyRaster::nodata;

// -- bands and records --

// A band over the given fractions, all of glacier code 1.
struct BandCells {
  std::vector<float> fractions, codes;
  elevation_band band;
  explicit BandCells(std::vector<float> f) : fractions(std::move(f)), codes(fractions.size(), 1) {
    for (std::size_t i = 0; i < fractions.size(); ++i) band.AddCell(&fractions[i], &codes[i]);
  }
};

TEST(GlacierBand, CountChangeableByDirection) {
  struct Case {
    double x;
    std::int64_t count;
    std::vector<int> fixed;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& k : {Case{0.5, 2, {0, 0, 1}}, Case{-0.5, 2, {1, 0, 0}}, Case{0, 0, {0, 0, 0}},
                        Case{nan, 0, {1, 1, 1}}}) {
    SCOPED_TRACE(k.x);
    BandCells b({0, 0.5f, 1});
    EXPECT_EQ(b.band.CountChangeable(k.x), k.count);
    EXPECT_EQ(b.band.fixed, k.fixed);
  }
  EXPECT_EQ(BandCells({}).band.CountChangeable(1), 0);
}

TEST(GlacierBand, DistributeOverOneToSeveralPasses) {
  {  // one pass places all
    BandCells b({0.2f, 0.4f});
    EXPECT_NEAR(b.band.Distribute(0.1), 0, 1e-6);
    EXPECT_FLOAT_EQ(b.fractions[0], 0.3f);
    EXPECT_FLOAT_EQ(b.fractions[1], 0.5f);
  }
  {  // a full cell passes its share on in the second pass
    BandCells b({0.95f, 0.2f});
    EXPECT_NEAR(b.band.Distribute(0.1), 0, 1e-6);
    EXPECT_FLOAT_EQ(b.fractions[0], 1);
    EXPECT_NEAR(b.fractions[1], 0.35f, 1e-6);
  }
  {  // a cell emptied leaves the glacier; the rest goes to the other
    BandCells b({0.1f, 0.5f});
    EXPECT_NEAR(b.band.Distribute(-0.3), 0, 1e-6);
    EXPECT_FLOAT_EQ(b.fractions[0], 0);
    EXPECT_FLOAT_EQ(b.codes[0], -9999);
    EXPECT_NEAR(b.fractions[1], 0, 1e-6);
  }
  {  // nothing to take: the change comes back
    BandCells b({1, 1});
    EXPECT_NEAR(b.band.Distribute(0.5), 1, 1e-6);
  }
  {  // more taken than the band holds: five passes empty it, the rest comes back, logged
    BandCells b({0.75f, 0.9375f, 0, 0.25f, 0.5f});
    testing::internal::CaptureStderr();
    EXPECT_NEAR(b.band.Distribute(-0.5), -0.0625, 1e-6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: could not remove or add the required number of cells for the glacier\n");
    for (float f : b.fractions) EXPECT_EQ(f, 0);
  }
}

TEST(GlacierRecord, VolumeAreaTurnsAndBands) {
  glacier_record g;
  g.area = 10;
  g.VolumeFromArea();
  EXPECT_NEAR(g.volume, 652.9, 0.05);  // 28.5 * 10^1.36
  g.AreaFromVolume();
  EXPECT_NEAR(g.area, 10, 1e-9);
  g.old_area = 9.97;
  g.ComputeCellsToAdd();
  EXPECT_NEAR(g.cells_to_add, 3, 1e-6);  // 0.03 km2 of 100 m cells

  // Three bands over 2000..2300 m with band 0 weighted once more: band 0 takes
  // 3 * (1 + 1) turns, band 1 two and band 2 one; the turns together place x.
  g.min_elevation = 2000;
  g.max_elevation = 2300;
  g.numElevBands = 3;
  g.extraWeightFactorBand0 = 1;
  g.BuildBands();
  ASSERT_EQ(g.bands.size(), 3u);
  EXPECT_FLOAT_EQ(g.bands[1].lower, 2100);
  EXPECT_FLOAT_EQ(g.bands[2].upper, 2300);
  std::vector<float> fractions(4, 0), codes(4, 1);
  g.AddCellByElevation(&fractions[0], &codes[0], 1990);  // below the range: band 0
  g.AddCellByElevation(&fractions[1], &codes[1], 2150);
  g.AddCellByElevation(&fractions[2], &codes[2], 2300);  // the top: the last band
  EXPECT_EQ(g.band_cell_count, 3);
  const double r = g.FractionPerIteration(true, 0.9);
  EXPECT_NEAR(r, 0.1, 1e-7);  // 0.9 / (1 * 1 * 3 + 1 * 3 + 1 * 2 + 1 * 1)
  double left = 0;
  for (int band = 0; band < 3; ++band) left += g.DistributeAll(band, r);
  EXPECT_NEAR(left, 0, 1e-6);
  EXPECT_NEAR(fractions[0], 0.6f, 1e-6);
  EXPECT_NEAR(fractions[1], 0.2f, 1e-6);
  EXPECT_NEAR(fractions[2], 0.1f, 1e-6);
}

// -- the model --

// A raster of one zone with a glacier fraction and a code grid; cells outside a glacier
// hold fraction 0 and no code.
struct GlacierRun {
  ScopedThreads threads{1};
  SnowRun run;
  std::unique_ptr<schneemodellklasse> model;
  long hour = 10, day = 20, month = 3, year = 2024;

  GlacierRun(int rows = 4, int cols = 5, std::vector<float> zones = {})
      : run(rows, cols, zones.empty() ? std::vector<float>(rows * cols, 1) : zones) {
    run.AddInputs(1);
    run.raster.AddGrid("GlacierizedCells", 0);
    run.raster.AddGrid("GlacierCodes", X);
  }
  ~GlacierRun() {
    if (model) model->FreeMemory();
  }
  float& At(const std::string& id, int r, int c) { return run.Grid(id)[r][c]; }
  void Cell(int r, int c, float fraction, float code, float elevation) {
    At("GlacierizedCells", r, c) = fraction;
    At("GlacierCodes", r, c) = code;
    At("[elevation_model]", r, c) = elevation;
  }
  static IceFirnSection Dynamic() {
    IceFirnSection ice;
    ice.method = "11";
    ice.dynamic = true;
    return ice;
  }
  int Build(const IceFirnSection& ice = Dynamic(), const SnowSection& section = {}) {
    int error = -1;
    model = run.Make(section, error, ice.Text());
    return error;
  }
  void Step() {
    model->TimeStep(hour, day, month, year);
    model->EndTimeStep(hour, day, month, year);
    run.Advance(hour, day, month, year);
  }
  float Layer(int r, int c, int l) { return model->FirnStack()[r][c][l]; }
  // Sets the mass balance of glacier 0's cells so that the update turns its volume into
  // the volume of the given area.
  void BalanceForArea(double area_km2) {
    const glacier_record& g = model->glaciers[0];
    const double dv = 28.5 * std::pow(area_km2, 1.36) - g.old_volume;
    double weight = 0;
    ForGlacierCells([&](int r, int c) { weight += At("GlacierizedCells", r, c); });
    // 10^6 m3 of ice per mm of water over a 100 m cell: 100 * 100 / 0.85 / 1000 / 10^6.
    const float b = static_cast<float>(dv / weight * 0.85e5);
    ForGlacierCells([&](int r, int c) { At("GlacierMassBalance", r, c) = b; });
  }
  // Area of glacier 0 in the grids [km2 of 100 m cells].
  double MeasuredArea() {
    double cells = 0;
    ForGlacierCells([&](int r, int c) { cells += At("GlacierizedCells", r, c); });
    return cells * 0.01;
  }
  template <class Visit>
  void ForGlacierCells(Visit visit) {
    const float code = static_cast<float>(model->glaciers[0].code);
    for (int r = 1; r <= run.raster.rows(); ++r)
      for (int c = 1; c <= run.raster.cols(); ++c)
        if (At("GlacierCodes", r, c) == code && At("GlacierizedCells", r, c) > 0) visit(r, c);
  }
};

TEST(GlacierSetUp, FirnStackRecordsAndRegistry) {
  GlacierRun t;
  t.Cell(1, 2, 1, 5, 2700);
  t.Cell(1, 3, 0.5f, 5, 2400);
  t.Cell(2, 1, 1, 3, 2600);
  IceFirnSection ice = GlacierRun::Dynamic();
  ice.method = "21";  // any tens digit is dynamic
  ASSERT_EQ(t.Build(ice), 0) << t.run.capture.ConsoleText();
  schneemodellklasse& m = *t.model;
  // 3 layers from 2500 m at 0.5 per m: 100 per layer at 2700 m, nothing at 2400 m.
  for (int l = 1; l <= 3; ++l) EXPECT_FLOAT_EQ(t.Layer(1, 2, l), 100);
  EXPECT_FLOAT_EQ(t.Layer(1, 2, 0), 300);
  EXPECT_FLOAT_EQ(t.At("firn_WE_stack", 1, 2), 300);
  EXPECT_FLOAT_EQ(t.Layer(1, 3, 0), 0);
  EXPECT_FLOAT_EQ(t.Layer(2, 1, 2), 50);
  EXPECT_FLOAT_EQ(t.Layer(3, 3, 1), X) << "outside the glaciers";

  const int j = m.FindGrid("snowstorage_solid");
  EXPECT_EQ(m.FindGrid("melt_from_ice"), j + 10);
  EXPECT_EQ(m.FindGrid("firn_WE_stack"), j + 11);
  EXPECT_EQ(m.FindGrid("GlacierMassBalance"), j + 12);
  EXPECT_EQ(m.FindGrid("OldGlacierMassBalance"), j + 13);
  EXPECT_FLOAT_EQ(t.At("GlacierMassBalance", 2, 2), 0);

  // Codes in order of first appearance; cells, area and the range of firn-free cells.
  ASSERT_EQ(m.glaciers.size(), 2u);
  const glacier_record& g5 = m.glaciers[0];
  EXPECT_EQ(g5.code, 5);
  EXPECT_EQ(m.glaciers[1].code, 3);
  EXPECT_EQ(m.glacier_index_of_code.at(3), 1);
  EXPECT_EQ(g5.cell_count, 2);
  EXPECT_NEAR(g5.area, 0.015, 1e-9);  // (1 + 0.5) cells of 0.01 km2
  EXPECT_EQ(g5.min_elevation, 2400);
  EXPECT_EQ(g5.max_elevation, 2400);
  EXPECT_NEAR(g5.old_volume, 28.5 * std::pow(0.015, 1.36), 1e-7);  // 1.36 as a float
  EXPECT_NEAR(g5.old_area, 0.015, 1e-9);
  EXPECT_EQ(g5.bands.size(), 2u);
}

TEST(GlacierSetUp, WarmStartTakesTheStackAndFillsBalanceHoles) {
  std::vector<float> zones(4 * 5, 1);
  zones[0] = zones[12] = X;  // cells (1, 1) and (3, 3): no hole filling there
  GlacierRun t(4, 5, zones);
  t.Cell(2, 2, 1, 1, 2000);
  {  // files an earlier run left
    modelobject writer(t.run.capture.Diag(), "", 0, t.run.output_dir.c_str(),
                       t.run.output_dir.c_str());
    t.run.raster.Attach(writer);
    float*** s = writer.three_d_matrix(1, 4, 1, 5, 5);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c)
        for (int l = 0; l <= 5; ++l) s[r][c][l] = static_cast<float>(l);
    writer.WriteStack("firn.stk", s, 5);
    writer.free_three_d_matrix(s, 1, 4, 1, 5, 5);
    TestGrid now(4, 5), old(4, 5);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) now.at(r, c) = old.at(r, c) = -20;
    now.at(1, 1) = 7;
    old.at(1, 1) = X;
    old.at(3, 3) = 4;
    now.at(3, 3) = X;
    writer.WriteGrid("gmb.grd", now.get(), false);
    writer.WriteGrid("gmbold.grd", old.get(), false);
  }
  IceFirnSection ice = GlacierRun::Dynamic();
  ice.readgrids = "1";
  ASSERT_EQ(t.Build(ice), 0) << t.run.capture.ConsoleText();
  EXPECT_EQ(t.model->firn_levels, 5) << "the file's highest layer replaces the control file's 3";
  EXPECT_FLOAT_EQ(t.Layer(2, 2, 4), 4);
  EXPECT_FLOAT_EQ(t.At("firn_WE_stack", 2, 2), 15) << "the total sums the file's layers";
  EXPECT_FLOAT_EQ(t.Layer(2, 2, 0), 15);
  EXPECT_FLOAT_EQ(t.At("OldGlacierMassBalance", 1, 1), 7);
  EXPECT_FLOAT_EQ(t.At("GlacierMassBalance", 3, 3), 4);
  EXPECT_FLOAT_EQ(t.At("GlacierMassBalance", 2, 2), -20);
}

TEST(GlacierSetUp, FailuresWithTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(GlacierRun&)> prepare = [](GlacierRun&) {};
    std::function<void(IceFirnSection&)> section = [](IceFirnSection&) {};
    int code = 70;
    std::string message;
  };
  const std::string no_code =
      "There is a cell in the GlacierizedCells-grid having no valid value in \nGlacierCodes (must "
      "be an integer ID for each separate glacier) at row 2 and col 3";
  const std::vector<Case> cases = {
      {.name = "a glacier cell without code",
       .prepare = [](GlacierRun& t) { t.At("GlacierizedCells", 2, 3) = 0.4f; },
       .message = no_code},
      {.name = "a code beyond the int range",
       .prepare =
           [](GlacierRun& t) {
             t.At("GlacierizedCells", 2, 3) = 1;
             t.At("GlacierCodes", 2, 3) = 1e12f;
           },
       .message = no_code},
      {.name = "a cell without code from the static grid",
       .prepare =
           [](GlacierRun& t) {
             t.run.raster.AddGrid("ice_firn", 0);
             t.At("ice_firn", 1, 1) = 2;
             t.At("GlacierCodes", 1, 1) = 4;
             t.At("ice_firn", 2, 3) = 1;
           },
       .message = no_code},
      {.name = "codes all nodata",
       .prepare = [](GlacierRun& t) { t.run.raster.AddGrid("ice_firn", 0); },
       .message = "The GlacierCodes grid (GlacierCodes.grd)contains nodata values only."},
      {.name = "line 25 short",
       .section = [](IceFirnSection& s) { s.firn_line = "3 2500"; },
       .message = "Couldn't read the three parameters firn_levels"},
      {.name = "firn_levels 0",
       .section = [](IceFirnSection& s) { s.firn_line = "0 2500 0.5"; },
       .message = "Couldn't read the three parameters firn_levels"},
      {.name = "line 26 short",
       .section = [](IceFirnSection& s) { s.date_line = "31"; },
       .message = "Couldn't read the two parameters GMBEvalDay"},
      {.name = "evaluation day 32",
       .section = [](IceFirnSection& s) { s.date_line = "32 3"; },
       .message = "Couldn't read the two parameters GMBEvalDay"},
      {.name = "line 27 short",
       .section = [](IceFirnSection& s) { s.va_line = "28.5 1.36 2"; },
       .message = "Couldn't read the four parameters VAscaling"},
      {.name = "numElevBands 0",
       .section = [](IceFirnSection& s) { s.va_line = "28.5 1.36 0 0"; },
       .message = "Couldn't read the four parameters VAscaling"},
      {.name = "a warm-start stack without yearly layers",
       .prepare =
           [](GlacierRun& t) {
             modelobject writer(t.run.capture.Diag(), "", 0, t.run.output_dir.c_str(),
                                t.run.output_dir.c_str());
             t.run.raster.Attach(writer);
             float*** s = writer.three_d_matrix(1, 4, 1, 5, 0);
             for (int r = 1; r <= 4; ++r)
               for (int c = 1; c <= 5; ++c) s[r][c][0] = 10;
             writer.WriteStack("firn.stk", s, 0);
             writer.free_three_d_matrix(s, 1, 4, 1, 5, 0);
           },
       .section = [](IceFirnSection& s) { s.readgrids = "1"; },
       .message = "the firn stack firn.stk has no layer above 0"},
      {.name = "no GlacierCodes grid",
       .prepare = [](GlacierRun& t) { t.run.Remove("GlacierCodes"); },
       .code = 33,
       .message = "GlacierCodes not found in memory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GlacierRun t;
    if (k.name != std::string("codes all nodata") &&
        k.name != std::string("a cell without code from the static grid"))
      t.Cell(1, 1, 1, 4, 2000);
    k.prepare(t);
    IceFirnSection ice = GlacierRun::Dynamic();
    k.section(ice);
    EXPECT_EQ(t.Build(ice), k.code);
    EXPECT_NE(t.run.capture.ConsoleText().find(k.message), std::string::npos)
        << t.run.capture.ConsoleText();
  }
}

// -- the yearly update --

// A glacier of code 1 along row 2 (columns 2..4, 2100 to 2300 m), free of firn, two bands
// with band 0 weighted once more; Balance sets the mass balance that turns the volume into
// the volume of the given area.
struct RowGlacier : GlacierRun {
  explicit RowGlacier(float last_fraction = 1) {
    Cell(2, 2, 1, 1, 2100);
    Cell(2, 3, 1, 1, 2200);
    Cell(2, 4, last_fraction, 1, 2300);
    for (int c = 1; c <= 5; ++c)
      for (int r : {1, 3, 4}) At("[elevation_model]", r, c) = 2000 + 100 * c;
    IceFirnSection ice = Dynamic();
    ice.firn_line = "3 5000 0.5";  // no firn below 5000 m
    ice.va_line = "28.5 1.36 2 1";
    EXPECT_EQ(Build(ice), 0) << run.capture.ConsoleText();
  }
  void Balance(double area_km2) { BalanceForArea(area_km2); }
  double Cells() {
    double sum = 0;
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c)
        if (At("GlacierCodes", r, c) == 1 && At("GlacierizedCells", r, c) > 0)
          sum += At("GlacierizedCells", r, c);
    return sum;
  }
};

TEST(GlacierUpdate, ShrinkingTakesTheLowestBandFirst) {
  RowGlacier t;
  t.Balance(0.01);  // two of three cells go
  t.model->UpdateGlaciers();
  EXPECT_FLOAT_EQ(t.At("GlacierizedCells", 2, 2), 0);
  EXPECT_FLOAT_EQ(t.At("GlacierCodes", 2, 2), -9999) << "an emptied cell leaves the glacier";
  EXPECT_NEAR(t.Cells(), 1, 0.01);
  EXPECT_NEAR(t.model->glaciers[0].old_volume, 28.5 * std::pow(0.01, 1.36), 1e-7);
  EXPECT_NE(t.run.capture.XmlText().find("Glacierbalance"), std::string::npos);
}

TEST(GlacierUpdate, GrowthFillsFractionsBeforeJoiningNeighbours) {
  {
    RowGlacier t(0.5f);
    t.Balance(0.029);  // 0.4 of a cell: the half-full cell takes it
    t.model->UpdateGlaciers();
    EXPECT_NEAR(t.At("GlacierizedCells", 2, 4), 0.9f, 1e-4);
    EXPECT_FLOAT_EQ(t.At("GlacierCodes", 2, 5), X) << "no neighbour joined";
  }
  {
    RowGlacier t;
    t.Balance(0.05);  // two more cells: full cells make the glacier spread
    t.model->UpdateGlaciers();
    EXPECT_NEAR(t.Cells(), 5, 0.01);
    EXPECT_NE(t.run.capture.XmlText().find("growing the glacier..."), std::string::npos);
    int joined = 0;
    for (int r : {1, 3})
      for (int c = 2; c <= 4; ++c) joined += t.At("GlacierCodes", r, c) == 1;
    joined += (t.At("GlacierCodes", 2, 1) == 1) + (t.At("GlacierCodes", 2, 5) == 1);
    EXPECT_GE(joined, 2);
  }
  {
    RowGlacier t;
    t.Balance(0.03);  // no change: only the old values move
    t.model->UpdateGlaciers();
    EXPECT_NEAR(t.Cells(), 3, 1e-6);
    EXPECT_EQ(t.run.capture.XmlText().find("the glacier..."), std::string::npos);
  }
}

// The glacier of a subbasin (one zone over the raster) along row 2 lies in two soil
// subbasins: columns 1..2 (code 10, 8 cells) and 3..5 (code 20, 12 cells). Its runoff goes
// there by glacier area, as volume over the subbasin's 20 cells: before the update one cell
// in code 10 and two in code 20; the update empties the lowest cell, (2, 2), and the
// glacier leaves code 10.
TEST(GlacierUpdate, TheGlacierRunoffFollowsTheGlacierToItsSoilSubbasins) {
  RowGlacier t;
  t.run.raster.AddGrid("zonegrid_soilmodel", 10);
  for (int r = 1; r <= 4; ++r)
    for (int c = 3; c <= 5; ++c) t.At("zonegrid_soilmodel", r, c) = 20;
  std::vector<zone_record> soil(3);
  soil[1].zonenwert = 10;
  soil[2].zonenwert = 20;
  discharge_arrays qg{0, 2};
  t.model->SetQg(&qg, soil.data(), 2);
  t.model->Qice_els[1] = 1.2f;  // water in the ice storage: nothing melts at 0 degC
  t.Balance(0.01);
  t.hour = 23;
  t.day = 31;
  t.Step();  // its runoff leaves before the update
  ASSERT_EQ(t.model->last_update_year, 2024);
  ASSERT_EQ(t.At("GlacierizedCells", 2, 2), 0);
  double runoff = t.model->qglac_stat.Zone(1).sx;
  ASSERT_GT(runoff, 0);
  EXPECT_NEAR(qg[0][1], runoff * 20 / 3 / 8, 1e-6);
  EXPECT_NEAR(qg[0][2], runoff * 20 * 2 / 3 / 12, 1e-6);
  t.Step();
  runoff = t.model->qglac_stat.Zone(1).sx;
  ASSERT_GT(runoff, 0);
  EXPECT_EQ(qg[0][1], 0);
  EXPECT_NEAR(qg[0][2], runoff * 20 / 12, 1e-6);
}

// A 3 x 3 glacier shrinking to half a cell: the first pass empties its eight edge cells,
// a second pass after measuring it again takes the rest from the middle cell. The area
// kept for the next update, and written for a continued run, is the one after that pass.
TEST(GlacierUpdate, AreaKeptIsTheAreaAfterTheLastPass) {
  GlacierRun t(5, 5);
  for (int r = 2; r <= 4; ++r)
    for (int c = 2; c <= 4; ++c) t.Cell(r, c, 1, 1, 2000 + 40 * r + 10 * c);
  IceFirnSection ice = GlacierRun::Dynamic();
  ice.firn_line = "3 5000 0.5";  // no firn below 5000 m
  ice.firn_writecode = "3";
  ASSERT_EQ(t.Build(ice), 0) << t.run.capture.ConsoleText();
  t.BalanceForArea(0.005);
  // The step ending at 24:00 on 31 March updates the glacier and ends the run.
  t.hour = 23;
  t.day = 31;
  t.model->end_stamp = calendar::DateStamp(2024, 3, 31, 23);
  t.Step();
  ASSERT_EQ(t.model->last_update_year, 2024);
  ASSERT_NE(t.run.capture.XmlText().find("shrinking the glacier..."), std::string::npos)
      << "the update took a second pass";
  EXPECT_NEAR(t.MeasuredArea(), 0.005, 1e-6);
  const glacier_record& g = t.model->glaciers[0];
  EXPECT_NEAR(g.old_area, t.MeasuredArea(), 1e-9);
  int code = 0;
  double volume = 0, area = 0;
  const std::string records = t.run.ReadOutput("firn_glaciers.txt");
  ASSERT_EQ(std::sscanf(records.c_str(), "[glacier_records] 1 (glaciers) %d %lf %lf", &code,
                        &volume, &area),
            3)
      << records;
  EXPECT_EQ(area, g.old_area);
  EXPECT_EQ(volume, g.old_volume);
}

TEST(GlacierUpdate, IterationCapLogsOnceAndTheNextGlacierFollows) {
  // Zone 1 (columns 1..2) is glacier 1 throughout: it cannot grow. Glacier 2 in zone 2.
  std::vector<float> zones(4 * 5);
  for (int i = 0; i < 20; ++i) zones[i] = i % 5 < 2 ? 1.f : 2.f;
  GlacierRun t(4, 5, zones);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 2; ++c) t.Cell(r, c, 1, 1, 2000 + 10 * r);
  t.Cell(2, 4, 0.5f, 2, 2500);
  IceFirnSection ice = GlacierRun::Dynamic();
  ice.firn_line = "3 5000 0.5";
  ASSERT_EQ(t.Build(ice), 0) << t.run.capture.ConsoleText();
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 2; ++c) t.At("GlacierMassBalance", r, c) = 5000;
  t.At("GlacierMassBalance", 2, 4) = 100;
  t.model->UpdateGlaciers();
  const std::string log = t.run.capture.XmlText();
  const std::string cap = "There were to many iterations";
  ASSERT_NE(log.find(cap), std::string::npos);
  EXPECT_EQ(log.find(cap, log.find(cap) + 1), std::string::npos) << "logged once";
  EXPECT_GT(t.At("GlacierizedCells", 2, 4), 0.5f) << "glacier 2 still grew";
}

// -- the step on glacier cells --

TEST(GlacierStep, FirnLayersGiveWhatTheyHoldAndTheRestMeltsIce) {
  GlacierRun t;
  t.Cell(1, 1, 1, 1, 2700);  // 1 mm per layer at 0.005 per m above 2500 m
  t.Cell(1, 2, 1, 1, 3100);  // 3 mm per layer
  IceFirnSection ice = GlacierRun::Dynamic();
  ice.firn_line = "3 2500 0.005";
  ASSERT_EQ(t.Build(ice), 0);
  t.run.Fill("temperature", 12);  // firn melt 12 * 5 / 24 = 2.5 mm
  t.Step();
  // Every layer melts, the youngest first: 1 + 1 + 0.5 mm of firn, no ice.
  EXPECT_FLOAT_EQ(t.At("melt_from_firn", 1, 1), 2.5f);
  EXPECT_FLOAT_EQ(t.At("melt_from_ice", 1, 1), 0);
  EXPECT_FLOAT_EQ(t.Layer(1, 1, 1), 0);
  EXPECT_FLOAT_EQ(t.Layer(1, 1, 2), 0);
  EXPECT_FLOAT_EQ(t.Layer(1, 1, 3), 0.5f);
  EXPECT_FLOAT_EQ(t.At("melt_from_firn", 1, 2), 2.5f);
  EXPECT_FLOAT_EQ(t.At("melt_from_ice", 1, 2), 0);
  EXPECT_FLOAT_EQ(t.Layer(1, 2, 1), 0.5f);
  EXPECT_FLOAT_EQ(t.Layer(1, 2, 2), 3);
  EXPECT_FLOAT_EQ(t.Layer(1, 2, 0), 6.5f) << "the total holds every layer";
  EXPECT_FLOAT_EQ(t.At("firn_WE_stack", 1, 2), 6.5f);
  EXPECT_FLOAT_EQ(t.At("GlacierMassBalance", 1, 1), -2.5f);
  t.run.Fill("temperature", -5);
  t.run.Fill("precipitation", 0);
  t.Step();
  EXPECT_FLOAT_EQ(t.Layer(1, 2, 0), 6.5f) << "a cold dry step keeps the firn";
}

TEST(GlacierStep, OneFirnLevelMelts) {
  GlacierRun t;
  t.Cell(1, 1, 1, 1, 2700);  // 1 mm at 0.005 per m above 2500 m
  IceFirnSection ice = GlacierRun::Dynamic();
  ice.firn_line = "1 2500 0.005";
  ASSERT_EQ(t.Build(ice), 0);
  t.run.Fill("temperature", 12);  // firn melt 2.5 mm
  t.Step();
  EXPECT_FLOAT_EQ(t.At("melt_from_firn", 1, 1), 1);
  EXPECT_FLOAT_EQ(t.At("melt_from_ice", 1, 1), 1.5f);
  EXPECT_FLOAT_EQ(t.Layer(1, 1, 0), 0);
}

TEST(GlacierStep, RainThroughARipePackAndTheFirnShareOfTheOutflow) {
  GlacierRun t;
  t.Cell(1, 1, 1, 1, 2000);     // ice
  t.Cell(1, 2, 1, 1, 2700);     // firn
  t.Cell(1, 3, 0.5f, 1, 2700);  // firn, half the cell
  IceFirnSection ice = GlacierRun::Dynamic();
  ice.ddfsnow = "0";  // no snow melt: only rain leaves the pack
  ASSERT_EQ(t.Build(ice), 0);
  for (int c = 1; c <= 3; ++c) {
    t.At("snowstorage_solid", 1, c) = 10;
    t.At("snowstorage_liquid", 1, c) = 1;  // CWH 0.1: ripe
    t.At("snow_storage_total", 1, c) = 11;
  }
  t.run.Fill("temperature", 5);
  t.run.Fill("precipitation", 2);
  t.Step();
  for (int c = 1; c <= 3; ++c) EXPECT_FLOAT_EQ(t.At("GlacierMassBalance", 1, c), 0) << c;
  EXPECT_FLOAT_EQ(t.At("snowcover_outflow", 1, 1), 2);
  EXPECT_FLOAT_EQ(t.At("snowcover_outflow", 1, 2), 2) << "of an open share of 0";
  EXPECT_FLOAT_EQ(t.At("melt_from_firn", 1, 2), 2);
  // Half the cell: 2 mm per unit of the open share leave as its outflow (1 mm per cell
  // area), 1 mm per cell area is firn melt: nothing is lost.
  EXPECT_FLOAT_EQ(t.At("snowcover_outflow", 1, 3), 2);
  EXPECT_FLOAT_EQ(t.At("melt_from_firn", 1, 3), 1);
}

TEST(GlacierStep, YearlyShiftOnTheEvaluationDay) {
  GlacierRun t;
  t.Cell(2, 2, 1, 1, 2700);
  ASSERT_EQ(t.Build(), 0);
  t.run.Fill("temperature", -5);
  t.run.Fill("precipitation", 4);
  t.hour = 22;
  t.day = 31;
  t.Step();  // ends at 23:00
  EXPECT_FLOAT_EQ(t.Layer(2, 2, 1), 100);
  EXPECT_FLOAT_EQ(t.At("OldGlacierMassBalance", 2, 2), 0);
  t.Step();  // ends at 24:00: the year's snow becomes the youngest layer
  EXPECT_FLOAT_EQ(t.Layer(2, 2, 1), 8);
  EXPECT_FLOAT_EQ(t.Layer(2, 2, 2), 100);
  EXPECT_FLOAT_EQ(t.Layer(2, 2, 3), 200) << "the oldest layer gathers the older firn";
  EXPECT_FLOAT_EQ(t.Layer(2, 2, 0), 308);
  EXPECT_FLOAT_EQ(t.At("snow_storage_total", 2, 2), 0);
  EXPECT_FLOAT_EQ(t.At("snowstorage_solid", 2, 2), 0) << "the pack moved, once";
  EXPECT_FLOAT_EQ(t.At("snowstorage_liquid", 2, 2), 0);
  EXPECT_FLOAT_EQ(t.At("OldGlacierMassBalance", 2, 2), 8);
  EXPECT_FLOAT_EQ(t.At("GlacierMassBalance", 3, 3), 0);
  t.Step();
  EXPECT_FLOAT_EQ(t.Layer(2, 2, 1), 8) << "once";
}

// A cell without glacier and a half glacier cell under the same pack and tracer: a step of
// melt with rain. The open share's outflow carries the pack's concentration as on a cell
// without glacier, (stored + inflow) / (pack + rain), for a tracer kept as an amount and for
// one kept as a concentration.
TEST(GlacierStep, OpenShareOfAPartlyGlacierizedCellCarriesThePacksTracer) {
  GlacierRun t;
  t.Cell(1, 2, 0.5f, 1, 2000);  // bare ice under the half cell
  t.run.raster.AddGrid("concflux_tracer_1_input", 5);
  t.run.raster.AddGrid("concflux_tracer_2_input", 5);
  ASSERT_EQ(t.Build(), 0) << t.run.capture.ConsoleText();
  tracer_info_entry table[3];
  table[1].name = "abc";
  table[2].name = "o18";
  table[2].evaporating = 1;
  for (int i = 1; i <= 2; ++i) table[i].max_conc = 1e30;
  int error = -1;
  t.model->InitTracers(error, 2, table, t.run.stats.data(), statfile_registry_count);
  ASSERT_EQ(error, 0) << t.run.capture.ConsoleText();
  for (int c = 1; c <= 2; ++c) {
    t.At("snowstorage_solid", 1, c) = 20;
    t.At("snowstorage_liquid", 1, c) = 2;
    t.At("snow_storage_total", 1, c) = 22;
    t.model->tracers[1].concstor_grid[1][c] = 44;  // an amount: 2 per mm
    t.model->tracers[2].concstor_grid[1][c] = 2;   // a concentration
  }
  t.run.Fill("temperature", 6);
  t.run.Fill("precipitation", 1);
  t.Step();
  const double conc = (44 + 5 * 1) / 23.0;
  for (int c = 1; c <= 2; ++c) {
    SCOPED_TRACE(c == 1 ? "no glacier" : "half glacier");
    const float outflow = t.At("snowcover_outflow", 1, c);
    ASSERT_GT(outflow, 1);
    for (int i = 1; i <= 2; ++i) EXPECT_NEAR(t.model->tracers[i].concflux_grid[1][c], conc, 1e-5);
    EXPECT_NEAR(t.model->tracers[1].concstor_grid[1][c], 49 - conc * outflow, 1e-4);
  }
  t.model->FreeTracers();
}

// The step of the yearly update: the pack moves into the firn and the half cell grows. The
// statistics of the stores hold that step's end, as the grids do: the pack over every cell,
// the firn and the mass balance per unit of glacier area weighed by the new shares.
TEST(GlacierStep, StoreStatisticsOfTheUpdateStepHoldTheStateAfterIt) {
  RowGlacier t(0.5f);
  for (int c = 1; c <= 5; ++c) {
    t.At("snowstorage_solid", 2, c) = 40;
    t.At("snow_storage_total", 2, c) = 40;
  }
  t.model->FirnStack()[2][3][2] = t.model->FirnStack()[2][3][0] = 30;
  t.At("firn_WE_stack", 2, 3) = 30;
  t.Balance(0.029);
  t.run.Fill("temperature", -5);
  t.hour = 23;
  t.day = 31;
  t.Step();
  ASSERT_EQ(t.model->last_update_year, 2024);
  ASSERT_GT(t.At("GlacierizedCells", 2, 4), 0.8f) << "the update moved a share";
  double pack = 0, firn = 0, balance = 0;
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c) {
      const double f = t.At("GlacierizedCells", r, c);
      pack += t.At("snowstorage_solid", r, c) + t.At("snowstorage_liquid", r, c);
      firn += f * t.At("firn_WE_stack", r, c);
      balance += f * t.At("GlacierMassBalance", r, c);
    }
  const auto latest = [](const owned_statistic& s) { return s.file->values[1]; };
  EXPECT_NEAR(latest(t.model->storage_stat), pack / 20, 1e-5);
  EXPECT_NEAR(latest(t.model->firn_stat), firn / 20, 1e-5);
  EXPECT_NEAR(latest(t.model->gmb_stat1), balance / 20, 1e-5);
  EXPECT_GT(firn, 150) << "the packs became firn";
}

// Bare ice melting below the firn line from 20:00 on 31 March, its edge cells giving way
// first; the step ending at 24:00 updates the glacier. The first part of a split run
// writes its state at its end; warm_start reads it back.
int MeltingGlacier(GlacierRun& t, bool warm_start) {
  t.Cell(1, 2, 1, 1, 2400);
  t.Cell(2, 2, 1, 1, 2420);
  t.Cell(3, 2, 0.5f, 1, 2380);
  t.Cell(2, 3, 0.5f, 1, 2440);
  t.run.Fill("temperature", 8);
  IceFirnSection ice = GlacierRun::Dynamic();
  ice.firn_writecode = "3";
  ice.readgrids = warm_start ? "1" : "0";
  SnowSection section;
  section.writecode = "3";
  section.readgrids = warm_start ? "1" : "0";
  return t.Build(ice, section);
}

// The first part of a split run: steps from 20:00 on, then its end; two steps end before
// the update, four end with the step that updates the glacier.
void FirstPart(GlacierRun& t, int steps = 2) {
  t.hour = 20;
  t.day = 31;
  ASSERT_EQ(MeltingGlacier(t, false), 0) << t.run.capture.ConsoleText();
  t.model->end_stamp = calendar::DateStamp(2024, 3, 31, 19 + steps);
  for (int i = 0; i < steps; ++i) t.Step();
  t.model->FreeMemory();
  t.model.reset();
}

// The volume and area of the last update come with the firn stack and the balance grids.
TEST(GlacierContinued, TheUpdateAfterASplitIsTheContinuousOne) {
  const auto state = [](GlacierRun& t) {
    std::vector<double> v = {t.model->glaciers.at(0).old_volume, t.model->glaciers[0].old_area};
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) v.push_back(t.At("GlacierizedCells", r, c));
    return v;
  };
  GlacierRun whole;
  whole.hour = 20;
  whole.day = 31;
  ASSERT_EQ(MeltingGlacier(whole, false), 0);
  const std::vector<double> before = state(whole);
  for (int i = 0; i < 5; ++i) whole.Step();
  ASSERT_NE(state(whole), before) << "the update changed the glacier";

  GlacierRun split;
  FirstPart(split);
  ASSERT_EQ(MeltingGlacier(split, true), 0) << split.run.capture.ConsoleText();
  for (int i = 0; i < 3; ++i) split.Step();
  EXPECT_EQ(state(split), state(whole));
}

// Split right after the step that updates the glacier: the second part goes on from the
// shares and codes the update left, with the firn over them, and from the open share the
// water of the glacier runoff storages is over, which the next step rescales.
TEST(GlacierContinued, ASplitAfterTheUpdateGoesOnAsTheContinuousRun) {
  const auto state = [](GlacierRun& t) {
    const schneemodellklasse& m = *t.model;
    std::vector<double> v;
    for (const glacier_record& g : m.glaciers)
      v.insert(v.end(), {static_cast<double>(g.code), g.old_volume, g.old_area});
    for (int z = 1; z <= m.nzones; ++z)
      v.insert(v.end(), {m.Qice_els[z], m.Qfirn_els[z], m.Qsnow_els[z]});
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) {
        v.insert(v.end(), {t.At("GlacierizedCells", r, c), t.At("GlacierCodes", r, c),
                           t.At("snowstorage_liquid", r, c), t.At("GlacierMassBalance", r, c)});
        for (int l = 0; l <= 3; ++l) v.push_back(t.Layer(r, c, l));
      }
    return v;
  };
  GlacierRun whole;
  whole.hour = 20;
  whole.day = 31;
  ASSERT_EQ(MeltingGlacier(whole, false), 0);
  float** shares = whole.run.Grid("GlacierizedCells");
  const float before = shares[3][2];
  for (int i = 0; i < 4; ++i) whole.Step();
  ASSERT_NE(shares[3][2], before) << "the update moved the glacier edge";
  for (int i = 0; i < 2; ++i) whole.Step();

  GlacierRun split;
  FirstPart(split, 4);
  ASSERT_EQ(MeltingGlacier(split, true), 0) << split.run.capture.ConsoleText();
  for (int i = 0; i < 2; ++i) split.Step();
  EXPECT_EQ(state(split), state(whole));
}

namespace {

// grow_to_km2: a mass balance that grows the glacier to that area at the update; 0: none.
void CanopyOverAnUpdateInTheFirstStepOfASplit(double grow_to_km2) {
  struct canopy_run {
    GlacierRun t;
    double grow_to_km2 = 0;
    std::unique_ptr<interzeptionsmodellklasse> canopy;
    canopy_run() {
      t.hour = 20;
      t.day = 31;
      t.run.raster.AddGrid("leaf_area_index1", 2);  // 0.4 mm of capacity
      t.run.raster.AddGrid("vegetation_coverage_degree1", 0.8f);
      for (const char* id : {"pot_transpiration", "potential_InterceptionEvap"})
        for (int k = 0; k <= 1; ++k) t.run.raster.AddGrid(LayerIdentifier(id, k), 0);
    }
    ~canopy_run() { Release(); }
    void Build(bool warm) {
      ASSERT_EQ(MeltingGlacier(t, warm), 0) << t.run.capture.ConsoleText();
      if (!warm && grow_to_km2 > 0) t.BalanceForArea(grow_to_km2);
      InterceptionSection section;
      section.statcode = "0";
      section.readgrids = warm ? "1" : "0";
      const std::string control = t.run.dir.Write(
          "canopy.ctl.$$$",
          "[output_interval]\n24\n\n[interception_model]\n1\n60\n" + section.Text());
      int error = -1;
      canopy = std::make_unique<interzeptionsmodellklasse>(
          error, t.run.capture.Diag(), t.run.stats.data(), statfile_registry_count,
          "interception_model", control, t.run.Settings(), 1);
      ASSERT_EQ(error, 0) << t.run.capture.ConsoleText();
      if (warm) return;
      for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 5; ++c)
          for (int k = 0; k <= 1; ++k)
            canopy->storage[k][r][c] = t.At("GlacierizedCells", r, c) < 1 ? 0.3f : 0;
    }
    void Step() {
      const long h = t.hour, d = t.day, m = t.month, y = t.year;
      t.Step();
      canopy->TimeStep(h, d, m, y);
    }
    // The first part's end: the canopy's state for the second part, beside the snow
    // model's, which its last step writes.
    void End() {
      canopy->WriteGrid("si.grd", canopy->storage[0], false);
      canopy->WriteGrid("si_Layer_1.grd", canopy->storage[1], false);
      Release();
    }
    void Release() {
      if (canopy) canopy->FreeMemory();
      canopy.reset();
      if (t.model) t.model->FreeMemory();
      t.model.reset();
    }
    std::vector<float> Storage() {
      std::vector<float> v;
      for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 5; ++c) v.push_back(canopy->storage[1][r][c]);
      return v;
    }
  };
  canopy_run whole;
  whole.grow_to_km2 = grow_to_km2;
  whole.Build(false);
  if (testing::Test::HasFatalFailure()) return;
  const float before = whole.t.At("GlacierizedCells", 3, 2);
  for (int i = 0; i < 4; ++i) whole.Step();
  if (grow_to_km2 > 0) {
    ASSERT_EQ(whole.t.At("GlacierizedCells", 3, 2), 1) << "the half cell turned whole glacier";
  } else {
    ASSERT_NE(whole.t.At("GlacierizedCells", 3, 2), before) << "the update moved the edge";
    ASSERT_NE(whole.canopy->storage[1][3][2], 0.3f) << "and the canopy's water over the open share";
  }

  canopy_run split;
  split.grow_to_km2 = grow_to_km2;
  split.Build(false);
  if (testing::Test::HasFatalFailure()) return;
  split.t.model->end_stamp = calendar::DateStamp(2024, 3, 31, 22);
  for (int i = 0; i < 3; ++i) split.Step();
  split.End();
  split.Build(true);
  if (testing::Test::HasFatalFailure()) return;
  split.Step();
  EXPECT_EQ(split.Storage(), whole.Storage());
}

}  // namespace

// The melting glacier with a canopy of 0.3 mm over the open share of every cell, nothing
// falling, nothing evaporating; split one step before the update, the canopy's storage grids
// written by the first part and read back by the second. The second part's canopy holds
// its water over the shares the first part left, those the snow model reads back at set-up,
// so that the update in its first step moves it as in the continuous run: where the glacier
// shrinks, and where a balance that grows it turns the half cells whole glacier.
TEST(GlacierContinued, CanopyOverAnUpdateInTheFirstStepOfASplit) {
  for (const double grow_to_km2 : {0.0, 0.045}) {
    SCOPED_TRACE(grow_to_km2 > 0 ? "growing" : "melting");
    CanopyOverAnUpdateInTheFirstStepOfASplit(grow_to_km2);
  }
}

// Without the records file the grids' estimate stands; a file of other glaciers, or shares
// that are not those its run left, are refused (71), one grid of the two missing too (61);
// files of an older version read.
TEST(GlacierContinued, StateFilesMissingOfOtherGlaciersOrOfAnOlderVersion) {
  // Drops the value in front of the comment on every line that has the comment.
  const auto drop_last_value = [](const std::string& path, const std::string& comment) {
    std::string text = TempDir::Read(path), out;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      const std::size_t mark = line.find(" (" + comment);
      if (mark != std::string::npos)
        line = line.substr(0, line.rfind(' ', mark - 1)) + line.substr(mark);
      out += line + "\n";
      at = end + 1;
    }
    std::ofstream(path) << out;
  };
  struct Case {
    const char* name;
    int steps;  // of the first part: 4 end with the update
    std::function<void(const std::string& dir)> change;
    int code;
    std::vector<const char*> message;
    std::function<void(const schneemodellklasse&)> verify = [](const schneemodellklasse&) {};
    const char* warning = nullptr;  // the text of the one WARNING entry it makes
    std::vector<const char*> absent = {};
  };
  const std::vector<Case> cases = {
      {"no records file",
       2,
       [](const std::string& dir) { std::filesystem::remove(dir + "firn_glaciers.txt"); },
       0,
       {"are estimated from the firn and mass balance grids"}},
      {"fewer glaciers",
       2,
       [](const std::string& dir) {
         TempDir::ReplaceFirst(dir + "firn_glaciers.txt", "1 (glaciers)", "0 (glaciers)");
       },
       71,
       {"number of glaciers"}},
      {"another glacier",
       2,
       [](const std::string& dir) {
         TempDir::ReplaceFirst(dir + "firn_glaciers.txt", "(glaciers)\n1 ", "(glaciers)\n7 ");
       },
       71,
       {"the glacier of code 1 in firn_glacier_shares.grd has no record"}},
      {"a glacier no cell bears any more, first in the file",
       2,
       [](const std::string& dir) {
         TempDir::ReplaceFirst(dir + "firn_glaciers.txt", "1 (glaciers)\n",
                               "2 (glaciers)\n9 0.5 0.1 0 (melted away)\n");
       },
       0,
       {},
       [](const schneemodellklasse& m) {
         ASSERT_EQ(m.glaciers.size(), 2u);
         EXPECT_EQ(m.glaciers[0].code, 9);
         EXPECT_EQ(m.glaciers[0].old_volume, 0.5);
         EXPECT_EQ(m.glaciers[0].cell_count, 0);
         EXPECT_EQ(m.glaciers[1].code, 1);
         EXPECT_EQ(m.glacier_index_of_code.at(1), 1);
       }},
      {"shares of another run",
       4,
       [](const std::string& dir) {
         // The first part's input shares, where the update had moved them.
         std::filesystem::remove(dir + "firn_glacier_shares.grd");
         std::filesystem::remove(dir + "firn_glacier_codes.grd");
       },
       71,
       {"the glacier shares of GlacierizedCells.grd give the glacier of code 1 an area of",
        "Copy that run's firn_glacier_shares.grd and firn_glacier_codes.grd"}},
      {"shares before the update, in files of an older version",
       2,
       [](const std::string& dir) {
         std::filesystem::remove(dir + "firn_glacier_shares.grd");
         std::filesystem::remove(dir + "firn_glacier_codes.grd");
       },
       0,
       {"the glacier shares and codes are those of the grids GlacierizedCells.grd"}},
      {"the codes grid missing",
       4,
       [](const std::string& dir) { std::filesystem::remove(dir + "firn_glacier_codes.grd"); },
       61,
       {"firn_glacier_codes.grd"}},
      {"records of an older version",
       4,
       [&](const std::string& dir) { drop_last_value(dir + "firn_glaciers.txt", "glacier code;"); },
       0,
       {"holds no area of the glacier shares"}},
      {"shares and records of an older version after the update",
       4,
       [&](const std::string& dir) {
         std::filesystem::remove(dir + "firn_glacier_shares.grd");
         std::filesystem::remove(dir + "firn_glacier_codes.grd");
         drop_last_value(dir + "firn_glaciers.txt", "glacier code;");
       },
       0,
       {"this run starts from the glacier shares and codes of GlacierizedCells.grd and "
        "GlacierCodes.grd, unchecked"},
       [](const schneemodellklasse&) {},
       "firn_glacier_codes.grd (glacier state files of an older version), and ",
       {"the glacier shares and codes are those of", "holds no area of the glacier shares ("}},
      {"runoff storages of an older version",
       4,
       [&](const std::string& dir) {
         drop_last_value(dir + "ssto_glacier_runoff.txt", "subbasin code;");
       },
       0,
       {"holds no open share of the glacier runoff storages"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GlacierRun t;
    FirstPart(t, k.steps);
    k.change(t.run.output_dir);
    EXPECT_EQ(MeltingGlacier(t, true), k.code);
    for (const char* m : k.message)
      EXPECT_NE(t.run.capture.ConsoleText().find(m), std::string::npos)
          << m << "\n"
          << t.run.capture.ConsoleText();
    if (k.code == 0) k.verify(*t.model);
    for (const char* m : k.absent)
      EXPECT_EQ(t.run.capture.ConsoleText().find(m), std::string::npos) << m;
    if (k.warning) {
      const std::string xml = t.run.capture.XmlText();
      const std::size_t at = xml.find(k.warning);
      ASSERT_NE(at, std::string::npos) << xml;
      EXPECT_EQ(xml.compare(xml.rfind("<line ", at), 15, "<line level=\"2\""), 0);
    }
  }
}

// The real snow and interception models over the yearly update that makes the half cell
// whole glacier and lets neighbours join: the water of pack, canopy (over the open share)
// and firn (over the glacier share), with what passes to the open shares, is kept.
TEST(GlacierBooks, CanopyOfACellTurningWhollyGlacierJoinsItsPack) {
  RowGlacier t(0.5f);
  SnowRun& run = t.run;
  run.raster.AddGrid("leaf_area_index1", 2);
  run.raster.AddGrid("vegetation_coverage_degree1", 0.8f);
  for (const char* id : {"pot_transpiration", "potential_InterceptionEvap"})
    for (int k = 0; k <= 1; ++k) run.raster.AddGrid(LayerIdentifier(id, k), 0);
  InterceptionSection section;
  section.statcode = "0";
  const std::string control = run.dir.Write(
      "canopy.ctl.$$$", "[output_interval]\n24\n\n[interception_model]\n1\n60\n" + section.Text());
  int error = -1;
  interzeptionsmodellklasse canopy(error, run.capture.Diag(), run.stats.data(),
                                   statfile_registry_count, "interception_model", control,
                                   run.Settings(), 1);
  ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  run.Fill("temperature", -5);
  t.hour = 22;
  t.day = 31;
  auto step = [&] {
    const long h = t.hour, d = t.day, m = t.month, y = t.year;
    t.Step();
    canopy.TimeStep(h, d, m, y);
  };
  step();
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c)
      if (t.At("GlacierizedCells", r, c) < 1)
        canopy.storage[0][r][c] = canopy.storage[1][r][c] = 0.3f;
  auto water = [&] {
    double sum = 0;
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) {
        const double f = t.At("GlacierizedCells", r, c);
        sum += t.At("snowstorage_solid", r, c) + t.At("snowstorage_liquid", r, c) +
               (1 - f) * (canopy.storage[1][r][c] + canopy.throughfall[0][r][c]) +
               f * t.At("firn_WE_stack", r, c);
      }
    return sum;
  };
  const double before = water();
  t.Balance(0.035);  // the half cell fills, and half a cell more joins beside it
  step();
  ASSERT_EQ(t.model->last_update_year, 2024);
  ASSERT_EQ(t.At("GlacierizedCells", 2, 4), 1);
  EXPECT_NEAR(water(), before, 1e-5);
  EXPECT_FLOAT_EQ(t.At("snowstorage_liquid", 2, 4), 0.15f) << "0.3 mm over the half cell";
  EXPECT_EQ(canopy.storage[1][2][4], 0);
  canopy.FreeMemory();
}

// Snow and interception with a tracer kept as an amount (1) and one kept as a concentration
// (2) over a row of four cells: whole glacier, a half cell, two cells without glacier. A
// growth of two cells fills the half cell, makes the next one wholly glacier from none and
// the last a half cell. Every canopy holds 0.3 mm over its open share, concentrated by
// evaporation so that its tracers differ (5 and 4 per mm); the cells without glacier have a
// pack of 10 mm at 2 and 1.
struct CanopyTracersOnAGrowingGlacier : GlacierRun {
  int layers;
  std::vector<multilayer_landuse_entry> multilayer;
  tracer_info_entry table[3];
  std::unique_ptr<interzeptionsmodellklasse> canopy;

  explicit CanopyTracersOnAGrowingGlacier(int layer_count) : GlacierRun(1, 4), layers(layer_count) {
    Cell(1, 1, 1, 1, 2000);
    Cell(1, 2, 0.5f, 1, 2000);
    for (int k = 1; k <= layers; ++k) {
      if (k > 1) run.raster.AddGrid(LayerIdentifier("landuse", k), 1);
      run.raster.AddGrid(LayerIdentifier("leaf_area_index", k), 5);  // 1 mm of capacity
      run.raster.AddGrid(LayerIdentifier("vegetation_coverage_degree", k), 0.8f);
    }
    for (const char* id : {"pot_transpiration", "potential_InterceptionEvap"})
      for (int k = 0; k <= layers; ++k) run.raster.AddGrid(LayerIdentifier(id, k), 0);
    for (int i = 1; i <= 2; ++i) {
      run.raster.AddGrid("concflux_tracer_" + std::to_string(i) + "_input", 0);
      table[i].max_conc = 1e30;
    }
    table[1].name = "cl_";
    table[2].name = "o18";
    table[2].evaporating = 1;
  }
  ~CanopyTracersOnAGrowingGlacier() {
    if (canopy) {
      canopy->FreeTracers();
      canopy->FreeMemory();
    }
    if (model) model->FreeTracers();
  }
  void Build() {
    ASSERT_EQ(GlacierRun::Build(), 0) << run.capture.ConsoleText();
    int error = -1;
    model->InitTracers(error, 2, table, run.stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    InterceptionSection section;
    section.statcode = "0";
    const std::string control =
        run.dir.Write("canopy.ctl.$$$",
                      "[output_interval]\n24\n\n[interception_model]\n1\n60\n" + section.Text());
    submodel_settings settings = run.Settings();
    if (layers > 1) {
      multilayer.assign(2, multilayer_landuse_entry(1));
      multilayer[1].layer_count = layers;
      settings.multilayer_landuse_entries = multilayer.data();
    }
    canopy = std::make_unique<interzeptionsmodellklasse>(
        error, run.capture.Diag(), run.stats.data(), statfile_registry_count, "interception_model",
        control, settings, 1);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    ASSERT_EQ(canopy->nlayers, layers);
    canopy->InitTracers(error, 2, table, run.stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
  }
  void StepBoth() {
    const long h = hour, d = day, m = month, y = year;
    Step();
    canopy->TimeStep(h, d, m, y);
  }
  // A cold dry step at 22 h on 31 December, the one before the yearly update.
  void StepBeforeTheUpdate() {
    run.Fill("temperature", -5);
    hour = 22;
    day = 31;
    StepBoth();
  }
  float& Pack(int i, int c) { return model->tracers[i].concstor_grid[1][c]; }
  float& Held(int i, int c) { return canopy->tracers[i].concstor_grid[1][c]; }
  double PackWater(int c) { return At("snowstorage_solid", 1, c) + At("snowstorage_liquid", 1, c); }
  double CanopyWater(int c) {
    double sum = 0;
    for (int k = 1; k <= layers; ++k) sum += canopy->storage[k][1][c];
    return sum;
  }
  // A cell's water and tracers over the whole cell: pack, canopy over the open share, firn
  // over the glacier share (which holds no tracer).
  struct cell_books {
    double water, mass[3];
  };
  cell_books Books(int c) {
    const double f = At("GlacierizedCells", 1, c), open = 1 - f;
    cell_books b{};
    b.water = PackWater(c) + open * CanopyWater(c) + f * At("firn_WE_stack", 1, c);
    b.mass[1] = Pack(1, c) + open * Held(1, c);
    b.mass[2] = Pack(2, c) * PackWater(c) + open * Held(2, c) * CanopyWater(c);
    return b;
  }
};

TEST(GlacierBooks, CanopyTracersOfACellTurningWhollyGlacierGoWithItsWater) {
  for (const int layers : {1, 2}) {
    SCOPED_TRACE(std::to_string(layers) + " vegetation layers");
    CanopyTracersOnAGrowingGlacier t(layers);
    t.Build();
    if (testing::Test::HasFatalFailure()) return;
    t.StepBeforeTheUpdate();
    for (int c = 2; c <= 4; ++c) {
      for (int k = 1; k <= layers; ++k) t.canopy->storage[k][1][c] = 0.3f / layers;
      t.canopy->storage[0][1][c] = 0.3f;
      t.Held(1, c) = 1.5f;  // an amount: 5 per mm
      t.Held(2, c) = 4;     // a concentration
      if (c == 2) continue;
      t.At("snowstorage_solid", 1, c) = t.At("snow_storage_total", 1, c) = 10;
      t.Pack(1, c) = 20;
      t.Pack(2, c) = 1;
    }
    CanopyTracersOnAGrowingGlacier::cell_books before[5];
    for (int c = 1; c <= 4; ++c) before[c] = t.Books(c);
    t.BalanceForArea(0.035);
    t.StepBoth();
    ASSERT_EQ(t.model->last_update_year, 2024);
    for (int c = 1; c <= 3; ++c) ASSERT_EQ(t.At("GlacierizedCells", 1, c), 1) << c;
    ASSERT_NEAR(t.At("GlacierizedCells", 1, 4), 0.5f, 1e-4);
    for (int c = 1; c <= 4; ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(t.canopy->throughfall[0][1][c], 0) << "nothing fell, nothing overflowed";
      const CanopyTracersOnAGrowingGlacier::cell_books after = t.Books(c);
      EXPECT_NEAR(after.water, before[c].water, 1e-6 * before[c].water);
      for (int i = 1; i <= 2; ++i)
        EXPECT_NEAR(after.mass[i], before[c].mass[i], 1e-6 * before[c].mass[i]) << "tracer " << i;
    }
    // The half cell's pack went into the firn: its liquid water is the canopy's, 0.3 mm over
    // the open half, at the canopy's concentrations. The cell without glacier mixes its pack
    // and its canopy: (20 + 1.5) / 10.3 and (10 x 1 + 0.3 x 4) / 10.3.
    EXPECT_FLOAT_EQ(t.At("snowstorage_liquid", 1, 2), 0.15f);
    EXPECT_FLOAT_EQ(t.Pack(1, 2) / t.PackWater(2), 5);
    EXPECT_FLOAT_EQ(t.Pack(2, 2), 4);
    EXPECT_FLOAT_EQ(t.PackWater(3), 10.3f);
    EXPECT_FLOAT_EQ(t.Pack(1, 3), 21.5f);
    EXPECT_FLOAT_EQ(t.Pack(2, 3), 11.2f / 10.3f);
    // Nothing stays behind in the canopies the glacier took, to be counted twice.
    for (int c = 2; c <= 3; ++c)
      for (int i = 1; i <= 2; ++i) EXPECT_EQ(t.Held(i, c), 0) << c << " " << i;
  }
}

// A cell the update makes wholly glacier melts its pack into the glacier runoff, which
// carries no tracer, as on a cell wholly glacier from the start: not the concentration its
// open share last gave (here 5/3 and 1, in the step of the update).
TEST(GlacierBooks, PackOfACellTurnedWhollyGlacierReleasesNoTracer) {
  CanopyTracersOnAGrowingGlacier t(1);
  t.Build();
  if (testing::Test::HasFatalFailure()) return;
  t.StepBeforeTheUpdate();
  t.At("snowstorage_solid", 1, 3) = t.At("snow_storage_total", 1, 3) = 10;
  t.At("snowstorage_liquid", 1, 3) = 2;
  t.Pack(1, 3) = 20;
  t.Pack(2, 3) = 1;
  t.BalanceForArea(0.035);
  t.run.Fill("temperature", 8);
  t.StepBoth();
  ASSERT_EQ(t.At("GlacierizedCells", 1, 3), 1);
  ASSERT_GT(t.model->tracers[1].concflux_grid[1][3], 1) << "the open share's last outflow";
  t.StepBoth();
  ASSERT_GT(t.At("snowcover_outflow", 1, 3), 1);
  for (const int c : {1, 3}) {
    SCOPED_TRACE(c);
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(t.model->tracers[i].concflux_grid[1][c], 0) << i;
      EXPECT_EQ(t.canopy->tracers[i].concflux_grid[1][c], 0) << i;
    }
  }
}

// -- the books of glacier cells over a year --

// Daily steps from 1 October over a year: winter snow, the yearly shift on 31 March, a
// melt season. Every cell is a subbasin of its own, so that the subbasin inflows of the
// glacier storages are the cell's. Per step and cell:
//   P + ice melt = glacier inflow (ice, firn, snow on the glacier) + (1 - f) outflow
//                  + change of pack + change of f firn,
// the ice an unlimited storage, f the share at the step's start and, for the firn after
// it, at its end: the yearly update moves the shares. Returns the year's totals of the
// glacier inflow.
double GlacierYear(SnowRun& run, schneemodellklasse& m, int cols,
                   const std::function<float(int)>& share, const std::function<float(int)>& firn) {
  long hour = 0, day = 1, month = 10, year = 2023;
  double glacier_in = 0;
  for (int n = 0; n < 366; ++n) {
    const double season = std::sin(2 * 3.14159265 * (n - 200) / 365.0);
    for (int c = 1; c <= cols; ++c) {
      run.Grid("temperature")[1][c] = static_cast<float>(-4 + 12 * season);
      run.Grid("temperature_night")[1][c] = static_cast<float>(-9 + 12 * season);
      run.Grid("precipitation")[1][c] = n % 3 == 0 ? 6.5f : 1.25f;
    }
    std::vector<double> pack(cols + 1), f(cols + 1), stack(cols + 1);
    for (int c = 1; c <= cols; ++c) {
      pack[c] = run.Grid("snowstorage_solid")[1][c] + run.Grid("snowstorage_liquid")[1][c];
      f[c] = share(c);
      stack[c] = firn(c);
    }
    m.TimeStep(hour, day, month, year);
    m.EndTimeStep(hour, day, month, year);
    run.Advance(hour, day, month, year);
    for (int c = 1; c <= cols; ++c) {
      SCOPED_TRACE("step " + std::to_string(n) + ", column " + std::to_string(c));
      const double in = m.qice_in[c] + m.qfirn_in[c] + m.qsnow_in[c];
      glacier_in += in;
      const double open = (1 - f[c]) * run.Grid("snowcover_outflow")[1][c];
      const double now = run.Grid("snowstorage_solid")[1][c] + run.Grid("snowstorage_liquid")[1][c];
      const double residual = run.Grid("precipitation")[1][c] + run.Grid("melt_from_ice")[1][c] -
                              in - open - (now - pack[c]) - (share(c) * firn(c) - f[c] * stack[c]);
      EXPECT_NEAR(residual, 0, 2e-4);
    }
  }
  return glacier_in;
}

TEST(GlacierBooks, AYearOfGlacierCellsCloses) {
  ScopedThreads threads(1);
  {  // dynamic: bare ice, a half cell of firn, a whole cell of firn
    GlacierRun t(1, 3, {1, 2, 3});
    t.run.interval = 1440;
    t.run.raster.AddGrid("temperature_night", 0);
    t.Cell(1, 1, 1, 1, 2000);
    t.Cell(1, 2, 0.5f, 2, 2700);  // 20 mm per layer
    t.Cell(1, 3, 1, 3, 2900);     // 40 mm per layer
    IceFirnSection ice = GlacierRun::Dynamic();
    ice.firn_line = "3 2500 0.1";
    ASSERT_EQ(t.Build(ice), 0) << t.run.capture.ConsoleText();
    double firn_melt = 0, ice_melt = 0;
    const double in = GlacierYear(
        t.run, *t.model, 3, [&](int c) { return t.At("GlacierizedCells", 1, c); },
        [&](int c) {
          firn_melt += t.At("melt_from_firn", 1, c);
          ice_melt += t.At("melt_from_ice", 1, c);
          return std::max(0.0f, t.At("firn_WE_stack", 1, c));
        });
    EXPECT_GT(in, 100);
    EXPECT_GT(firn_melt, 10) << "the melt season reached the firn";
    EXPECT_GT(ice_melt, 10) << "and the ice";
    EXPECT_EQ(t.model->last_update_year, 2024) << "the yearly shift ran";
    EXPECT_NE(t.At("GlacierizedCells", 1, 2), 0.5f) << "and moved the half cell's firn edge";
  }
  {  // static: an ice cell and a cell without glacier
    SnowRun run(1, 2, {1, 2});
    run.interval = 1440;
    run.AddInputs(1);
    run.raster.AddGrid("ice_firn", 0);
    run.Grid("ice_firn")[1][1] = 1;
    int error = -1;
    std::unique_ptr<schneemodellklasse> m = run.Make({}, error, IceFirnSection{}.Text());
    ASSERT_EQ(error, 0) << run.capture.ConsoleText();
    const double in = GlacierYear(
        run, *m, 2, [&](int c) { return glacier_share::OfIceFirn(run.Grid("ice_firn")[1][c]); },
        [](int) { return 0.0f; });
    EXPECT_GT(in, 100);
    m->FreeMemory();
  }
}

TEST(GlacierStep, UpdateTriggerOverStepLengthAndShift) {
  struct Case {
    const char* name;
    int step_min;
    double shift_min;
    long first_hour;
    long expected_day, expected_hour;  // the stamp that triggers
  };
  // Evaluation day 31 March; stamps advance by the step (whole hours as the run gives them,
  // half-hour steps stamp each hour twice).
  const Case cases[] = {
      {"hourly, 1 h shift", 60, 60, 20, 31, 23},
      {"hourly, no shift", 60, 0, 20, 1, 0},
      {"daily, 24 h shift", 1440, 1440, 0, 31, 0},
      {"daily at hour 0, no shift", 1440, 0, 0, 1, 0},
      {"half-hourly, half-hour shift", 30, 30, 20, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    long triggered_day = 0, triggered_hour = -1;
    int count = 0;
    double previous = std::nan("");
    for (int s = 0; s < 4 * 1440 / k.step_min; ++s) {
      const long minutes = k.first_hour * 60 + static_cast<long>(s) * k.step_min;
      long day = 29 + minutes / 1440, month = 3;
      const long hour = minutes % 1440 / 60;  // the stamp is a whole hour
      if (day > 31) {
        day -= 31;
        month = 4;
      }
      const double end = snowmod::EpochMinutes(2024, month, day, hour, k.shift_min);
      const double before = std::isnan(previous) ? end - k.step_min : previous;
      if (snowmod::GlacierUpdateYear(before, end, 2024, 31, 3) == 2024 && count++ == 0) {
        triggered_day = day;
        triggered_hour = hour;
      }
      previous = end;
    }
    EXPECT_EQ(count, 1);
    EXPECT_EQ(triggered_day, k.expected_day);
    EXPECT_EQ(triggered_hour, k.expected_hour);
  }
}

TEST(GlacierStep, SameResultOnOneAndFourThreads) {
  auto run_with = [](int threads) {
    GlacierRun t(6, 5);
    for (int r = 1; r <= 4; ++r)
      for (int c = 2; c <= 4; ++c)
        t.Cell(r, c, c == 4 ? 0.6f : 1.f, r < 3 ? 1.f : 2.f, 2400 + 50 * r);
    IceFirnSection ice = GlacierRun::Dynamic();
    ice.firn_line = "3 2500 0.02";
    EXPECT_EQ(t.Build(ice), 0);
    ScopedThreads use(threads);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> temperature(-4, 8), precipitation(0, 3);
    t.day = 31;
    t.hour = 0;  // the update runs at hour 23
    for (int step = 0; step < 30; ++step) {
      for (int r = 1; r <= 6; ++r)
        for (int c = 1; c <= 5; ++c) {
          t.At("temperature", r, c) = temperature(random);
          t.At("precipitation", r, c) = precipitation(random);
        }
      t.Step();
    }
    std::vector<float> all;
    for (const char* id : {"GlacierizedCells", "GlacierCodes", "firn_WE_stack",
                           "GlacierMassBalance", "melt_from_ice", "melt_from_firn"}) {
      const std::vector<float> g = GridCells(t.run.Grid(id), 6, 5);
      all.insert(all.end(), g.begin(), g.end());
    }
    return all;
  };
  const std::vector<float> one = run_with(1), four = run_with(4);
  ASSERT_EQ(one.size(), four.size());
  EXPECT_EQ(0, std::memcmp(one.data(), four.data(), one.size() * sizeof(float)));
}

}  // namespace
