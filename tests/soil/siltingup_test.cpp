/*
 * Checks a soil-sealing model for runoff on tilled land, first its numerical kernels on plain
 * values and then the whole model on a raster one row high and nine cells wide. The kernel tests
 * pass a cell state and inputs through a step and compare the water, energy and capacity that come
 * out. The raster tests share a fixture that writes a control file from its own fields, so codes,
 * values and read flag must be set before a model is built. A model is then stepped through dates,
 * overwrites the precipitation grid with what infiltrates, and has its memory released explicitly.
 */
#include "soil/siltingup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/landuse.h"
#include "control/soiltable.h"
#include "framework/calendar.h"
#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"
#include "tests/support/diag_capture.h"
#include "tests/support/omp_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_grid.h"
#include "tests/support/tiny_raster.h"

namespace {

using namespace siltingup;

// -- kernels --

TEST(SiltingUpKernels, RainEnergyPerMillimetre) {
  // The equal results at 76.2 and 150 pin the upper plateau, while the one at 0.05 pins a lower
  // threshold under which rain carries no energy. Between 1 and 10 the energy grows by 8.73, from
  // 11.89 to 20.62.
  struct row {
    float i, e;
  } rows[] = {{10, 20.62f}, {76.2f, 28.33f}, {150, 28.33f}, {0.05f, 0}, {0, 0}, {1, 11.89f}};
  for (const row& r : rows) EXPECT_NEAR(RainEnergy(r.i), r.e, 1e-4) << r.i;
}

TEST(SiltingUpKernels, PureSandTexture) {
  // Seven grain-size shares that sum to 1, here all in the first class, so the other classes add
  // nothing to the mean.
  const double sand[7] = {1, 0, 0, 0, 0, 0, 0};
  const double dg = GeometricMeanDiameter(GrainSums(), sand);
  // 10^(0.5 (0.1336 log 63*100 + 0.2005 log 100*200 + 0.3318 log 200*630 + 0.3341 log 630*2000))
  EXPECT_NEAR(dg, 354.9708, 1e-3);
  // The cell tests below reuse these two results, rounded to 354.97 and 13.566, as fixed inputs.
  EXPECT_NEAR(FinalInfiltration(dg, 1), 13.5663, 1e-3);
  EXPECT_NEAR(Disposition(dg, 1, 50), 0.0032830, 1e-6);
}

TEST(SiltingUpKernels, TimeSinceTillage) {
  // The first entry is the year's last tillage moved back 366 days, giving -66, so days before the
  // first tillage still find a predecessor: day 50 gives 50 + 66 = 116 and day 1 gives 67. The
  // count passed is 2 because it leaves this extra entry out.
  const int days[] = {300 - 366, 100, 300};  // tilled on days 100 and 300
  struct row {
    int jd;
    float t;
  } rows[] = {{100, 0.3f}, {150, 50}, {300, 0.3f}, {320, 20}, {50, 116}, {1, 67}};
  // On a tillage day itself the age is 0.3, not 0.
  for (const row& r : rows) EXPECT_FLOAT_EQ(TimeSinceTillage(r.jd, 2, days), r.t) << r.jd;
  // With a count of 0 the list may be null.
  EXPECT_EQ(TimeSinceTillage(150, 0, nullptr), 0);
}

// 10 mm at 5 per mm split into 2 mm of runoff and 8 mm that infiltrate: the amounts add up
// to 50, a cap only moves tracer to the infiltrating water.
TEST(SiltingUpKernels, TracerSplitKeepsTheAmount) {
  // With a cap of 1 the runoff carries 2 * 1 and the infiltrating water 8 * 6, again 50. A cap of
  // 0 means no limit, and the cap is ignored while evaporating or when all 10 mm run off, since no
  // infiltrating water is left to take the excess. Without runoff the capped value is still
  // reported, but it belongs to 0 mm.
  const struct {
    double qdsu;
    bool evaporating;
    double cap, runoff, infiltrating;
  } rows[] = {{2, false, 100, 5, 5}, {2, false, 1, 1, 6},  {2, false, 0, 5, 5},
              {2, true, 1, 5, 5},    {10, false, 1, 5, 5}, {0, false, 1, 1, 5}};
  for (const auto& r : rows) {
    const tracer_split t = SplitTracer(5, 10, r.qdsu, r.evaporating, r.cap);
    EXPECT_DOUBLE_EQ(t.runoff, r.runoff) << r.qdsu << " " << r.cap;
    EXPECT_DOUBLE_EQ(t.infiltrating, r.infiltrating) << r.qdsu << " " << r.cap;
  }
}

// Same layout as above: the previous year's tillage at -246, then day 120.
const int tillage[] = {120 - 366, 120};

// Sandy cell ten days after tillage (day 130 against 120). The step is one hour, so amounts in mm
// equal intensities in mm per hour in the checks that use these inputs unchanged.
cell_inputs Tilled(float cover = 0) {
  cell_inputs in;
  in.step_min = 60;
  in.cover = cover;
  in.dg_um = 354.97;
  in.fr_mm_per_h = 13.566;
  in.sand = 1;
  in.julian_day = 130;
  in.tillage_count = 1;
  in.tillage_days = tillage;
  in.para_d = 1;
  return in;
}

// Water offered is rain plus store, 80 + 5 = 85 mm; after the step p holds the part that
// infiltrates and qdsu the part that runs off.
TEST(SiltingUpKernels, CellBalanceAndCapacity) {
  cell_state s;
  s.p = 80;
  s.store = 5;
  CellStep(s, Tilled());
  EXPECT_FLOAT_EQ(s.tsbb, 10);
  // The stored 5 mm add no energy: the expected value uses the 80 mm of rain alone, at the plateau
  // of 28.33.
  const float e = 28.33f * 80;  // per hour of 80 mm
  EXPECT_FLOAT_EQ(s.ekin, e);
  // Capacity falls exponentially from 65 on a fresh surface towards the final rate of 13.566. The
  // energy in the exponent already includes this step's rain, so the step seals the surface
  // against its own water.
  const double cap = (65 - 13.566) * std::exp(-s.sdisp * e) + 13.566;
  EXPECT_NEAR(s.qdsu, 85 - cap, 1e-3);
  EXPECT_FLOAT_EQ(s.p + s.qdsu, 85);
  EXPECT_EQ(s.store, 0);  // handed on
  EXPECT_EQ(s.spare, 0);  // sealed to capacity: water arriving later in the step runs off
  // Drizzle leaves the rest of the capacity to what surface routing brings later.
  cell_state light;
  light.p = 0.5f;
  light.ekin = 1000;  // partly sealed
  CellStep(light, Tilled());
  // Uses ekin as it stands after the step, the initial 1000 plus what the drizzle added.
  const double light_cap =
      (65 - 13.566) * std::exp(-light.sdisp * light.ekin) + 13.566;  // [mm per hour]
  EXPECT_EQ(light.qdsu, 0);
  EXPECT_NEAR(light.spare, light_cap - 0.5, 1e-3);
}

// Energy survives a pause shorter than one day and is cleared in the step in which the pause
// reaches it, here the fourth quarter.
TEST(SiltingUpKernels, DrySpellRestartsEnergy) {
  cell_inputs in = Tilled();
  in.step_min = 360;  // a quarter day
  cell_state s;
  s.ekin = 100;
  for (int k = 1; k <= 3; ++k) {
    CellStep(s, in);
    EXPECT_FLOAT_EQ(s.rainpause, 0.25f * k);
    EXPECT_FLOAT_EQ(s.ekin, 100);
  }
  CellStep(s, in);  // the pause reaches one day
  EXPECT_FLOAT_EQ(s.rainpause, 1);
  EXPECT_FLOAT_EQ(s.ekin, 0);
}

// Two ways to avoid sealing: full cover keeps the rain's energy off the soil, and a cell without
// tillage skips sealing altogether.
TEST(SiltingUpKernels, FullCoverAndUntilledCells) {
  cell_state covered;
  covered.p = 20;
  CellStep(covered, Tilled(1));
  EXPECT_EQ(covered.ekin, 0);
  EXPECT_EQ(covered.qdsu, 0);  // 20 mm in an hour stay below the fresh capacity

  // The count of 0 goes with a null list, as in the tillage-age test.
  cell_inputs bare = Tilled();
  bare.tillage_count = 0;
  bare.tillage_days = nullptr;
  cell_state s;
  s.p = 200;
  s.store = 3;
  s.ekin = 50;
  // Even 200 mm in an hour give no runoff, and the energy of 50 left from before is cleared. Rain
  // and store still merge, 200 + 3 = 203.
  CellStep(s, bare);
  EXPECT_EQ(s.sdisp, 0);
  EXPECT_EQ(s.ekin, 0);
  EXPECT_EQ(s.tsbb, 0);
  EXPECT_EQ(s.qdsu, 0);
  EXPECT_FLOAT_EQ(s.p, 203);
  EXPECT_EQ(s.spare, no_capacity_limit);  // an unsealed surface takes what comes
}

// -- the model on a raster --

class SiltingUpOnRaster : public ::testing::Test {
 protected:
  // Declaration order matters: dir_slash is built from dir, and the raster, which is given the
  // diagnostics of capture, is destroyed before it.
  DiagCapture capture;
  TempDir dir;
  std::string dir_slash = dir.Dir().string() + "/";
  std::filesystem::path saved_dir;
  std::unique_ptr<TinyRaster> raster;
  std::unique_ptr<soil_table_entry[]> soils;
  std::unique_ptr<landuse_table_entry[]> landuses;
  statfile_registry stats = statfile_registry(statfile_registry_entries);
  int output_list[1] = {0};
  std::string codes = "1 3 8", values = "0.4 0.5 0.6";
  int readgrids = 0;

  void SetUp() override {
    // The working directory moves into the temporary one for the test. TearDown moves it back
    // before the members, and with them dir, are destroyed.
    saved_dir = std::filesystem::current_path();
    std::filesystem::current_path(dir.Dir());
    soils.reset(new soil_table_entry[3]);
    // Entry 0 gets a code but no properties; the entries meant for the cells start at index 1.
    soils[0].code = 2;
    soils[1].code = 1;
    soils[2].code = 2;
    const double loamy_sand[7] = {0.8, 0.1, 0.1, 0, 0, 0, 0};
    std::copy(loamy_sand, loamy_sand + 7, soils[1].GrainSizeDist);
    const double clay[7] = {0, 0.3, 0.7, 0, 0, 0, 0};
    std::copy(clay, clay + 7, soils[2].GrainSizeDist);
    landuses.reset(new landuse_table_entry[3]);
    landuses[0].code = 2;
    landuses[1].code = 1;  // tilled on day 120
    landuses[1].SoilTillage_count = 1;
    landuses[1].SoilTillage = {120 - 366, 120};
    landuses[1].SR_ResidCovrg = {0.1f};
    landuses[2].code = 2;  // never tilled
  }
  void TearDown() override { std::filesystem::current_path(saved_dir); }

  // Subbasins 1..8 in a row of eight cells, a ninth cell outside (or in subbasin 0).
  void MakeRaster(float nodata = -777, bool ninth_in_code_zero = false) {
    // Grids count rows and columns from 1, so subbasin n lies at [1][n] and the ninth cell at
    // [1][9].
    raster = std::make_unique<TinyRaster>(
        1, 9, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, ninth_in_code_zero ? 0.f : nodata}, 1000.f,
        capture.Diag(), nodata);
    // By default the cells are tilled, bare and sandy, with 40 mm of rain and 2 mm in the store;
    // tests change single cells before building the model.
    raster->AddGrid("[elevation_model]", 500.f);
    raster->AddGrid("precipitation", 40.f);
    raster->AddGrid("landuse1", 1.f);
    raster->AddGrid("vegetation_coverage_degree1", 0.f);
    raster->AddGrid("soil_types", 1.f);
    raster->AddGrid("SurfStorSiltingUp", 2.f);
  }

  // Control-file section for the model. The codes may contain a line break, which lets a test
  // spread the list over two lines.
  std::string Section() const {
    std::string t = "[SiltingUpModel]\n1 # flow control parameter for\n60 # time interval for\n";
    t += "sdisp.sta 0 # name of the statistics for silting disposition SDISP\n";
    t += "qdsu.sta 0 # name of the statistics for direct runoff\n";
    // These five names, in this order, are the grids the tests later reach as SDISP, RAINPAUSE,
    // EKIN, TSBB and QDSU.
    for (const char* g : {"sdisp", "rainpause", "ekin", "tsbb", "qdsu"})
      t += std::string(g) + ".grd\n0\n";
    t += codes + "\n" + values + "\n" + std::to_string(readgrids) + " # read control\n";
    return t;
  }

  submodel_settings Settings() const {
    submodel_settings s = raster->RunSettings(dir_slash, 2001, output_list);
    s.soil_entries = soils.get();
    s.landuse_entries = landuses.get();
    return s;
  }

  // Rewrites the control file on each call, so a second model in the same test sees the current
  // codes, values and readgrids.
  std::unique_ptr<siltingupclass> Build(int& error) {
    const std::string path = dir.Write("run.ctl.$$$", Section());
    return std::make_unique<siltingupclass>(error, capture.Diag(), stats.data(),
                                            statfile_registry_count, "SiltingUpModel", path,
                                            Settings());
  }
  // Turns an error code from the constructor into an exception, so a caller that gets a model back
  // knows that its set-up succeeded.
  std::unique_ptr<siltingupclass> BuildOrThrow() {
    int error = 0;
    auto m = Build(error);
    if (error != 0) throw error;
    return m;
  }
};

// A listed code starts a group that runs up to the next listed one: with "1 3 8" codes 1 and 2
// take 0.4, 3 to 7 take 0.5 and 8 takes 0.6. Codes below the first listed one join its group, so
// "3 8" gives 1 to 7 the value 0.4.
TEST_F(SiltingUpOnRaster, SubbasinCodeGroups) {
  MakeRaster();
  struct row {
    std::string codes, values;
    std::vector<double> para;
  } rows[] = {
      {"1 3 8", "0.4 0.5 0.6", {0.4, 0.4, 0.5, 0.5, 0.5, 0.5, 0.5, 0.6}},
      {"3 8", "0.4 0.6", {0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.6}},
      {"2 8", "0.4 0.6", {0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.6}},
      {"1 3\n8 # the list goes on", "0.4 0.5 0.6", {0.4, 0.4, 0.5, 0.5, 0.5, 0.5, 0.5, 0.6}}};
  for (const row& r : rows) {
    codes = r.codes;
    values = r.values;
    auto m = BuildOrThrow();
    // ParA is filled from index 1, hence the offset.
    EXPECT_EQ(std::vector<double>(m->ParA.begin() + 1, m->ParA.end()), r.para) << r.codes;
    m->FreeMemory();
  }
  // Code 0 cannot be listed and keeps 0; the codes above it group as without it.
  MakeRaster(-777, true);
  for (const row& r : rows) {
    codes = r.codes;
    values = r.values;
    auto m = BuildOrThrow();
    std::vector<double> para = r.para;
    // Code 0 sorts first and shifts the other codes up by one position.
    para.insert(para.begin(), 0.0);
    EXPECT_EQ(std::vector<double>(m->ParA.begin() + 1, m->ParA.end()), para) << r.codes;
    m->FreeMemory();
  }
}

TEST_F(SiltingUpOnRaster, BadCodeListsAreFatal) {
  MakeRaster();
  // The cases are a code missing from the raster, the unlistable code 0, an unreadable code and an
  // unreadable value. The index in code[1] counts from 0, whereas ParA[8] names the subbasin code.
  struct row {
    std::string codes, values, message;
  } rows[] = {{"1 9", "0.4 0.5", "error! there is no code 9 (from "},
              {"1 0", "0.4 0.5", "error! there is no code 0"},
              {"1 x", "0.4", "error reading code[1] for SiltingUpModel\npossible error"},
              {"1 8", "0.4 y",
               "error reading ParA[8] for SiltingUpModel (minimum rainpause)possible error"}};
  for (const row& r : rows) {
    codes = r.codes;
    values = r.values;
    ExpectFatal(siltingup_err::code_list, r.message, [&] { BuildOrThrow(); });
  }
}

TEST_F(SiltingUpOnRaster, ReadgridsZeroStartsAtZeroAndOneReadsFourGrids) {
  MakeRaster();
  auto m = BuildOrThrow();
  for (auto* g : {&m->SDISP, &m->RAINPAUSE, &m->EKIN, &m->TSBB, &m->QDSU}) {
    EXPECT_EQ(g->grid[1][1], 0);
    // The cell outside the area keeps the raster's nodata value rather than 0.
    EXPECT_EQ(g->grid[1][9], -777);
  }
  // Write the four state files, then start from them.
  for (auto* g : {&m->SDISP, &m->RAINPAUSE, &m->EKIN, &m->TSBB}) {
    // 3.5 is exact in binary, so the comparison after reading back can ask for equality.
    g->grid[1][2] = 3.5f;
    m->WriteGrid(dir_slash + g->file_name, g->grid, false);
  }
  m->FreeMemory();
  readgrids = 1;
  auto again = BuildOrThrow();
  for (auto* g : {&again->SDISP, &again->RAINPAUSE, &again->EKIN, &again->TSBB})
    EXPECT_EQ(g->grid[1][2], 3.5f);
  // Runoff is not part of the saved state and starts at 0 even when the other grids are read.
  EXPECT_EQ(again->QDSU.grid[1][2], 0);
}

TEST_F(SiltingUpOnRaster, StepBalancesEveryCellAndIsThreadIndependent) {
  MakeRaster();
  float** land = raster->Grid("landuse1");
  land[1][3] = 2;  // never tilled
  raster->Grid("soil_types")[1][4] = 2;
  float** p = raster->Grid("precipitation");
  float** store = raster->Grid("SurfStorSiltingUp");
  std::vector<std::vector<float>> runs;
  for (int threads : {1, 4}) {
    ScopedThreads scope(threads);
    auto m = BuildOrThrow();
    std::vector<float> out;
    for (int h = 1; h <= 3; ++h) {
      // Rain must be set again before every step, because the step replaces it with the
      // infiltrated part. The copy in before serves the balance for the same reason.
      for (int c = 1; c <= 8; ++c) p[1][c] = 30.f * h;
      std::vector<float> before(9);
      for (int c = 1; c <= 8; ++c) before[c] = p[1][c];
      m->TimeStep(h, 10, 5, 2001);  // ten days after tillage
      for (int c = 1; c <= 8; ++c) {
        // Without surface routing the store holds nothing.
        EXPECT_FLOAT_EQ(p[1][c] + m->QDSU.grid[1][c], before[c]) << c;
        EXPECT_EQ(store[1][c], 0);
        out.push_back(m->QDSU.grid[1][c]);
        out.push_back(m->EKIN.grid[1][c]);
      }
    }
    EXPECT_GT(m->QDSU.grid[1][1], 0);
    EXPECT_EQ(m->QDSU.grid[1][3], 0);  // untilled
    EXPECT_FLOAT_EQ(m->TSBB.grid[1][1], 10);
    EXPECT_EQ(p[1][9], 40.f);  // outside the area
    runs.push_back(out);
    m->FreeMemory();
  }
  // Exact equality is intended: the cells' results may not depend on how the work is divided among
  // threads.
  EXPECT_EQ(runs[0], runs[1]);
}

// Days since the tillage on day 120 follow the calendar of the step's year.
TEST_F(SiltingUpOnRaster, TillageAgeCountsTheLeapDay) {
  MakeRaster();
  auto m = BuildOrThrow();
  // The date is first turned into a day of the year: 29 February 2004 is day 60 and lies 60 + 246
  // = 306 days after the previous tillage. Day 120 falls on 29 April in 2004 but on 30 April in
  // 2001, and 10 May is day 131 or 130.
  const struct {
    long day, month, year;
    float tsbb;
  } dates[] = {{29, 2, 2004, 306},  {1, 3, 2004, 307}, {1, 3, 2001, 306}, {29, 4, 2004, 0.3f},
               {30, 4, 2001, 0.3f}, {10, 5, 2004, 11}, {10, 5, 2001, 10}};
  for (const auto& d : dates) {
    m->TimeStep(1, d.day, d.month, d.year);
    EXPECT_FLOAT_EQ(m->TSBB.grid[1][1], d.tsbb) << d.day << "." << d.month << "." << d.year;
  }
  m->FreeMemory();
}

TEST_F(SiltingUpOnRaster, SurfaceRoutingStoreEntersOnceAndSandlessSoilsWarnOnce) {
  MakeRaster();
  // The grid must exist before the model is built; with it present the 2 mm in the store count as
  // water, unlike in the balance test above.
  raster->AddGrid("SurfaceRoutingWeights", 1.f);
  raster->AddGrid("GlacierizedCells", 0.f);
  raster->Grid("GlacierizedCells")[1][5] = 0.5f;
  raster->Grid("GlacierizedCells")[1][6] = 1;
  soils[2].GrainSizeDist[0] = 0;  // clay without sand
  raster->Grid("soil_types")[1][2] = 2;
  auto m = BuildOrThrow();
  float** p = raster->Grid("precipitation");
  float** store = raster->Grid("SurfStorSiltingUp");
  m->TimeStep(1, 10, 5, 2001);
  EXPECT_FLOAT_EQ(p[1][2], 42.f);  // P + S, no runoff from a soil without sand
  EXPECT_EQ(m->QDSU.grid[1][2], 0);
  EXPECT_EQ(store[1][1], 0);  // handed on
  // Half a glacier: 2 mm over the cell are 4 mm over its open share; a full glacier keeps
  // its store.
  EXPECT_FLOAT_EQ(p[1][5] + m->QDSU.grid[1][5], 44.f);
  EXPECT_EQ(store[1][5], 0);
  EXPECT_FLOAT_EQ(p[1][6] + m->QDSU.grid[1][6], 40.f);
  EXPECT_FLOAT_EQ(store[1][6], 2.f);
  // Without new rain, any water found after the next step could only come from the store being
  // used a second time.
  for (int c = 1; c <= 8; ++c) p[1][c] = 0;
  m->TimeStep(2, 10, 5, 2001);
  EXPECT_EQ(p[1][1] + m->QDSU.grid[1][1], 0);  // nothing taken twice
  store[1][1] = 7;                             // what routing left
  m->TimeStep(3, 10, 5, 2001);
  EXPECT_FLOAT_EQ(p[1][1] + m->QDSU.grid[1][1], 7.f);
  EXPECT_EQ(store[1][1], 0);
  // One more step gives the warning another chance to repeat before the log is searched for a
  // second occurrence.
  m->TimeStep(3, 10, 5, 2001);
  const std::string text = capture.XmlText();
  const std::string warning = "the soil type 2 (2) has no sand";
  ASSERT_NE(text.find(warning), std::string::npos);
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
  m->FreeMemory();
}

// The tracer's store at the run's end is written with the tracer's grid code and read back
// by a run that continues (read flag 1).
TEST_F(SiltingUpOnRaster, TracerStoreIsWrittenAtTheEndAndReadBack) {
  MakeRaster();
  raster->AddGrid("concflux_tracer_1_input", 5.f);
  // Tracers count from 1, so entry 0 stays blank and the array has two elements for one tracer.
  std::vector<tracer_info_entry> table(2);
  table[1].name = "chl";
  table[1].half_time = -9999;
  table[1].statext = "sta";
  table[1].gridext = "grd";
  table[1].gridcode = 3;
  std::vector<float> stored;
  for (const int read : {0, 1}) {
    readgrids = read;
    auto m = BuildOrThrow();
    // Starts at -1 so that the check passes only if InitTracers itself reports 0.
    int error = -1;
    m->InitTracers(error, 1, table.data(), stats.data(), statfile_registry_count);
    ASSERT_EQ(error, 0) << capture.ConsoleText();
    float** store = m->tracers[1].concstor_grid;
    if (read == 0) {
      // Makes the single step below the last of the run, which triggers the writing of the store.
      // DateStamp takes year, month, day, whereas TimeStep takes hour, day, month, year.
      m->end_stamp = calendar::DateStamp(2001, 5, 10, 1);
      m->TimeStep(1, 10, 5, 2001);
      // The store was handed on (empty): the file written at the end gets a pattern that
      // the continuing run must read back.
      std::string written;
      // The model chooses the file name, so the test looks it up by a fragment instead of assuming
      // it.
      for (const auto& e : std::filesystem::directory_iterator(dir.Dir()))
        if (e.path().filename().string().find("Silti") != std::string::npos)
          written = e.path().string();
      ASSERT_FALSE(written.empty());
      for (int c = 1; c <= 8; ++c) store[1][c] = static_cast<float>(c);
      m->WriteGrid(written, store, false);
      stored.assign(store[1] + 1, store[1] + 9);  // the basin's cells
      // The second pass has read flag 1 and therefore also needs the four state grids on disk.
      for (auto* g : {&m->SDISP, &m->RAINPAUSE, &m->EKIN, &m->TSBB})
        m->WriteGrid(dir_slash + g->file_name, g->grid, false);
    } else {
      EXPECT_EQ(std::vector<float>(store[1] + 1, store[1] + 9), stored);
    }
    m->FreeTracers();
    m->FreeMemory();
  }
}

}  // namespace
