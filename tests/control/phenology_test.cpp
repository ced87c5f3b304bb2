/*
 * Drives the phenology through chosen days of the year and checks what Advance leaves behind.
 * Temperature sums, chilling, threshold and season start build up in a layer_state, leaf fall and
 * the cold-day count in the cell_state, and the days of the fixpoints in the slots, so the order
 * of the calls matters. A start of -1 means that the season has not begun. Smaller tests call the
 * rate functions and the slot scan directly, and the last one checks which land-use parameters the
 * table reader refuses.
 */
#include "control/phenology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "control/landuse.h"
#include "tests/support/diag_capture.h"
#include "tests/support/text_file.h"

namespace {

using namespace phenology;
using namespace landuse_method;

constexpr float nodata = -9999.0f;

// Builds a land use whose slot 0 is the last fixpoint moved back by 366 days: {60, 120, 280, 320}
// gives JulDays {-46, 60, 120, 280, 320}. The list must not be empty, because back() is read
// first.
landuse_table_entry Entry(int method, const std::vector<int>& days) {
  landuse_table_entry e;
  e.method = method;
  e.fixpoint_count = static_cast<int>(days.size());
  e.JulDays = {days.back() - 366};
  e.JulDays.insert(e.JulDays.end(), days.begin(), days.end());
  e.JDReset_TStart = 1000;  // no restart unless a test sets one
  e.DP4_t0_dorm = e.DP2_t0_dorm = 1000;
  e.DP4_t_xs1 = 1000;
  // A base this low keeps the test temperatures from counting as chilling days until a test raises
  // it.
  e.DP4_T0 = -100;
  return e;
}

// A cell's fixpoint slots 0..highest, the days given in 1..n.
struct Slots {
  // Slots({60, 120, 280}, 4) holds 0, 60, 120, 280, 0: slot 0 and the spare slots at the end stay
  // 0. There must be no more days than `highest`, or the loop writes past the vector.
  Slots(const std::vector<float>& days, int highest) : values(highest + 1, 0.0f) {
    for (std::size_t k = 0; k < days.size(); ++k) values[k + 1] = days[k];
    // The view refers to the storage of `values`, so it sees each change Advance makes, and the
    // vector must neither be resized nor the object copied while the view is in use.
    view = {values.data(), highest, nodata};
  }
  float& operator[](int k) { return values[k]; }
  std::vector<float> values;
  fixpoint_slots view;
};

TEST(Phenology, RatesAndDroughtTerm) {
  EXPECT_EQ(SigmoidRate(5.0f, 5.0f), 0.0f);
  // 23.4 is 18.4 degrees above the base of 5. The same distance from a base of 0 gives the 14.2
  // expected again in the forcing_active check below.
  EXPECT_FLOAT_EQ(SigmoidRate(23.4f, 5.0f), 14.2f);
  EXPECT_EQ(SigmoidRate(-40.0f, 0.0f), 0.0f);

  // The rate is a triangle over -3.4, 1 and 12 degrees. Rising: (-1.2 + 3.4) / 4.4 = 0.5; falling:
  // (12 - 6.5) / 11 = 0.5.
  struct Row {
    const char* name;
    float t;
    float expected;
  } rows[] = {{"at the lower limit", -3.4f, 0},
              {"halfway up", -1.2f, 0.5f},
              {"at the peak", 1.0f, 1},
              {"halfway down", 6.5f, 0.5f},
              {"at the upper limit", 12.0f, 0},
              {"above", 20.0f, 0},
              {"below", -10.0f, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FLOAT_EQ(ChillingRate(r.t, -3.4f, 1.0f, 12.0f), r.expected);
  }

  cell_state cell;
  cell.theta = 100;
  EXPECT_EQ(DroughtTerm(cell, 50), 0.0f);  // no soil suction given
  cell.has_theta = true;
  EXPECT_FLOAT_EQ(DroughtTerm(cell, 50), 0.5f);
  EXPECT_EQ(DroughtTerm(cell, 120), 0.0f);
  // Stress factor 0.5 at D = 0.5 speeds a rate of 10 up to 12.5.
  EXPECT_FLOAT_EQ(AddForcing(1.0f, 10.0f, 0.5f, 0.5f), 13.5f);
  // Above, 1 + 10 * (1 + 0.5 * 0.5) = 13.5; with a stress factor of 0 the rate counts unchanged, 1
  // + 10 = 11.
  EXPECT_FLOAT_EQ(AddForcing(1.0f, 10.0f, 0.0f, 0.5f), 11.0f);
}

TEST(Phenology, SeasonStartsStrictlyAboveTheThreshold) {
  // DynamicPhenology_1 at FStar 0: a day at the base temperature adds nothing.
  auto e1 = Entry(dynamic_phenology_1, {1, 100});
  e1.DP1_T_Bf = 5;
  cell_state cell;
  cell.temperature = 5;
  layer_state layer;
  fixpoint_slots none;
  Advance(e1, 50, cell, layer, none);
  EXPECT_EQ(layer.forcing, 0.0f);
  EXPECT_EQ(layer.start, -1.0f);
  cell.temperature = 6;
  Advance(e1, 51, cell, layer, none);
  EXPECT_EQ(layer.start, 51.0f);

  // DynamicPhenology_4: 5 degree days a day against a threshold of 10 (no chilling).
  auto e4 = Entry(dynamic_phenology_4, {1, 100});
  e4.DP4_T1 = 5, e4.DP4_Par_a = 10, e4.DP4_Par_b = 3, e4.DP4_t1_dorm = 60;
  layer = {0, -1, 0, 0};
  cell.temperature = 10;
  // Day 59 is the day before DP4_t1_dorm. Days 60 and 61 then bring the sum to 10, which equals
  // the threshold and does not start the season; day 62 makes it 15 and does.
  Advance(e4, 59, cell, layer, none);  // sets the threshold, collects nothing yet
  EXPECT_EQ(layer.threshold, 10.0f);
  EXPECT_EQ(layer.forcing, 0.0f);
  Advance(e4, 60, cell, layer, none);
  Advance(e4, 61, cell, layer, none);
  EXPECT_EQ(layer.forcing, 10.0f);
  EXPECT_EQ(layer.start, -1.0f);
  Advance(e4, 62, cell, layer, none);
  EXPECT_EQ(layer.start, 62.0f);
  // At the base temperature a day adds 0; chilling days lower the threshold.
  layer = {0, -1, 0, 0};
  cell.temperature = 5;
  e4.DP4_T0 = 5;
  Advance(e4, 70, cell, layer, none);
  EXPECT_EQ(layer.forcing, 0.0f);
  EXPECT_EQ(layer.chilling, 1.0f);
  EXPECT_FLOAT_EQ(layer.threshold, 10.0f);  // ln 1 = 0
  // The second chilling day gives 10 + 3 * ln 2, about 12.08. The sign of DP4_Par_b sets the
  // direction: the positive 3 used here raises the threshold, a negative value lowers it.
  Advance(e4, 71, cell, layer, none);
  EXPECT_FLOAT_EQ(layer.threshold, 10.0f + 3.0f * std::log(2.0f));

  // While forcing_active, DynamicPhenology_4 follows FStar with the sigmoid.
  e4.forcing_active = true;
  // The sigmoid is told apart by its result: 18.4 degrees over the DP1 base of 0 gives 14.2, where
  // the degree days over DP4_T1 would give 13.4. FStar is high enough that the season stays
  // closed.
  e4.FStar = 100, e4.DP1_T_Bf = 0, e4.DP1_t1_dorm = 1;
  layer = {0, -1, 0, 0};
  cell.temperature = 18.4f;
  Advance(e4, 80, cell, layer, none);
  EXPECT_FLOAT_EQ(layer.forcing, 14.2f);
}

TEST(Phenology, StartedCellCollectsNothingUntilItsRestart) {
  auto e = Entry(dynamic_phenology_1, {1, -1, 30, 366});
  e.JulDays = {0, 1, -1, 30, 366};
  e.JDReset_TStart = 300;
  e.DP1_T_Bf = 0;
  Slots s({65, 120, 150, 366}, 5);  // days shifted by elevation at the start of the run
  cell_state cell;
  cell.temperature = 20;
  cell.leaf_fall = 250;
  // A start of 0 counts as begun, because only -1 marks an open season; the warm day 200 therefore
  // adds nothing.
  layer_state layer{0, 0, 0, 0};  // a start grid that holds 0
  Advance(e, 200, cell, layer, s.view);
  EXPECT_EQ(layer.forcing, 0.0f);
  // The restart day clears the season and collects nothing itself, although it is warm; forcing
  // resumes on day 301.
  Advance(e, 300, cell, layer, s.view);
  EXPECT_EQ(layer.start, -1.0f);
  EXPECT_EQ(layer.forcing, 0.0f);
  EXPECT_EQ(cell.leaf_fall, 0.0f);
  // The restart restores the unshifted days.
  EXPECT_EQ(s.values, (std::vector<float>{0, 1, -1, 30, 366, 0}));
  Advance(e, 301, cell, layer, s.view);
  EXPECT_GT(layer.forcing, 0.0f);
}

TEST(Phenology, ChillingOfDynamicPhenology2SetsTheThreshold) {
  auto e = Entry(dynamic_phenology_2, {1, -1, 30, 366});
  e.DP2_t0_dorm = 300, e.DP2_t1_dorm = 60;
  e.DP2_T_Bc = 1, e.DP2_Offset_1 = -3.4f, e.DP2_Offset_2 = 12;
  e.DP2_Par_a = 100, e.DP2_Par_b = -0.1f;
  e.DP2_T_Bf = 50;  // no forcing in this test
  cell_state cell;
  cell.temperature = 1;  // peak: one unit a day
  layer_state layer{0, -1, 7, 0};
  fixpoint_slots none;
  Advance(e, 299, cell, layer, none);  // the day before dormancy: restart
  EXPECT_EQ(layer.chilling, 0.0f);
  // The chilling period runs across the turn of the year, from day 300 to 366 and on from day 1,
  // so these five calls add one unit each.
  for (int j : {300, 310, 366, 1, 30}) Advance(e, j, cell, layer, none);
  EXPECT_EQ(layer.chilling, 5.0f);
  Advance(e, 200, cell, layer, none);  // between forcing start and dormancy
  EXPECT_EQ(layer.chilling, 5.0f);
  for (int j = 31; j <= 58; ++j) Advance(e, j, cell, layer, none);
  EXPECT_EQ(layer.chilling, 33.0f);
  Advance(e, 59, cell, layer, none);
  // Day 59, the day before DP2_t1_dorm, still adds a unit before the threshold is set: 33 + 1 = 34
  // and 100 * exp(-0.1 * 34). The likeness to DP2_Offset_1 is chance.
  EXPECT_FLOAT_EQ(layer.threshold, 100.0f * std::exp(-3.4f));
}

TEST(Phenology, DynamicFixpointsFollowTheirForcingThresholds) {
  auto e = Entry(dynamic_phenology_3, {1, 100, 200, 366});
  // Indexed like the slots: fixpoint 2 waits for 300 degree days, and -1 leaves the others on
  // their fixed days.
  e.ForcingThreshold = {-1, -1, 300, -1, -1};
  e.DP1_T_Bf = 0;
  struct Row {
    const char* name;
    float temperature;
    float fixpoint_2;
  } rows[] = {{"reached with 10 degree days on day 31", 10, 31},
              {"not reached by its nominal day 100", 2, 100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Slots s({1, -1, 200, 366}, 5);
    cell_state cell;
    cell.temperature = r.temperature;
    layer_state layer{0, -1, 0, 0};
    // Day 1 restarts the sum at 0, so days 2 to 31 at 10 degrees give 300 and meet the threshold.
    // At 2 degrees the sum is 198 by day 100, and the nominal day is taken instead.
    for (int j = 1; j <= 150; ++j) Advance(e, j, cell, layer, s.view);
    EXPECT_EQ(s[2], r.fixpoint_2);
    // Slot 0 shows the threshold in use, not the sum: it is 300 in both rows although their
    // temperatures differ.
    EXPECT_EQ(s[0], 300.0f);
    EXPECT_EQ(s[3], 200.0f);
    Advance(e, 1, cell, layer, s.view);  // a new year
    EXPECT_EQ(s.values, (std::vector<float>{0, 1, -1, 200, 366, 0}));
    EXPECT_EQ(layer.forcing, 0.0f);
  }
}

TEST(Phenology, LeafFallOnTheFifthColdDayOrTheNominalDay) {
  auto e = Entry(dynamic_phenology_4, {60, 120, 280, 320});
  // Slot 3 is the leaf fall. Cold days count from day 250 when the 7-day mean is below 5 degrees,
  // and the late DP4_t1_dorm keeps the spring forcing out of the test.
  e.DP4_SPSLF = 3, e.DP4_t_xs1 = 250, e.DP4_T_xylstop = 5, e.DP4_t1_dorm = 400;
  struct Row {
    const char* name;
    float fixpoint_2;  // the cell's day of fixpoint 2 before leaf fall
    int cold_from;     // first day of the cold spell (7-day mean 0 degC)
    // A spell from day 260 has its fifth cold day on 264. Slot 4 keeps its nominal distance of 320
    // - 280 = 40 days and moves to 304. A slot 2 at 270 would now lie after the leaf fall, so it
    // is set to 263.
    float day, after, earlier;
  } rows[] = {{"cold spell from day 260", 120, 260, 264, 304, 120},
              {"no cold spell", 120, 1000, 280, 320, 120},
              {"an earlier fixpoint after the leaf fall moves before it", 270, 260, 264, 304, 263}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Slots s({60, r.fixpoint_2, 280, 320}, 5);
    cell_state cell;
    cell.temperature7 = 10;
    layer_state layer{0, 100, 0, 0};
    for (int j = 250; j <= 300; ++j) {
      cell.temperature7 = j >= r.cold_from ? 0.0f : 10.0f;
      Advance(e, j, cell, layer, s.view);
      // Looking at the day before proves that leaf fall came on the expected day and not sooner.
      if (j == static_cast<int>(r.day) - 1) {
        EXPECT_EQ(cell.leaf_fall, 0.0f);
      }
    }
    EXPECT_EQ(cell.leaf_fall, r.day);
    EXPECT_EQ(s[3], r.day);
    EXPECT_EQ(s[4], r.after);
    EXPECT_EQ(s[2], r.earlier);
    EXPECT_EQ(s[1], 60.0f);
  }

  // The cold-day counter belongs to the cell: two layers count twice a day.
  cell_state cell;
  cell.temperature7 = 0;
  layer_state top{0, 100, 0, 0}, below{0, 100, 0, 0};
  Slots s1({60, 120, 280, 320}, 5), s2({60, 120, 280, 320}, 5);
  Advance(e, 260, cell, top, s1.view);
  Advance(e, 260, cell, below, s2.view);
  EXPECT_EQ(cell.cold_days, 2.0f);
}

// The scan goes up from slot 1 and stops at a slot that is -1 or whose day is still ahead. Slots
// holding nodata do not belong to the land use, so {60, 120, nodata} on day 200 ends at slot 2
// even though 120 has passed.
TEST(Phenology, ScanFindsTheNextOpenFixpoint) {
  struct Row {
    const char* name;
    std::vector<float> days;
    int day, expected;
  } rows[] = {{"before the first", {60, 120, 280}, 30, 1},
              {"first not set", {-1, 120, 280}, 200, 1},
              {"an open fixpoint", {60, -1, 280}, 200, 2},
              {"the interval's end", {60, 120, 280}, 200, 3},
              {"bounded by the land use's slots", {60, 120, nodata}, 200, 2},
              {"after every day: the spare slot", {60, 120, 280}, 300, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Slots s(r.days, 4);
    EXPECT_EQ(NextOpenFixpoint(s.view, r.day), r.expected);
  }
}

TEST(Phenology, TableRefusesParametersThePhenologyCannotUse) {
  // Both arguments go into an otherwise valid row with six fixpoints, so a refusal can be traced
  // to the one value a case changes.
  const auto entry = [](const std::string& hredu_dry, const std::string& spslf) {
    return "1\n4 beech method DynamicPhenology_4 {\n"
           "RootDist = 1; TReduWet = 0.9; HReduDry = " +
           hredu_dry +
           ";\nJulDays = 1 100 -1 20 280 366; Albedo = 1 2 3 4 5 6; rsc = 1 2 3 4 5 6;\n"
           "LAI = 1 2 3 4 5 6; Z0 = 1 2 3 4 5 6; VCF = 1 2 3 4 5 6; RootDepth = 1 2 3 4 5 6;\n"
           "AltDep = 0 0 0 0 0 0; F* = 50; DP1_t1_dorm = 30; DP1_T_Bf = 5;\n"
           "JDReset_TStart = 300; maxStartJDforDP1 = 160; DP4_t0_dorm = 270;\n"
           "DP4_t1_dorm = 31; DP4_T0 = 5; DP4_T1 = 3; DP4_Par_a = 100; DP4_Par_b = -10;\n"
           "DP4_T_xylstop = 7; DP4_t_xs1 = 220; DP4_SPSLF = " +
           spslf + ";\n}\n";
  };
  const auto read = [](DiagCapture& capture, const std::string& text) {
    TextFile file(text);
    std::unique_ptr<landuse_table_entry[]> table;
    ReadLanduseTable(file.get(), *capture, "defaults", 2, table);
    return table;
  };
  {
    DiagCapture capture;
    // The accepted case sits just inside the drought limit, 149.5 against 150, and shows that the
    // rest of the row reads without an error.
    EXPECT_EQ(read(capture, entry("149.5", "5"))[1].GetDP4_SPSLF(), 5);
  }
  struct Row {
    const char* name;
    std::string hredu_dry, spslf, message;
  } rows[] = {
      {"drought limit reached", "150", "4", "HReduDry 150 must be below 150"},
      {"leaf-fall slot 0", "20", "0", "DP4_SPSLF 0 is no fixpoint (1 to 6)"},
      {"leaf-fall slot after the last fixpoint", "20", "7", "DP4_SPSLF 7 is no fixpoint"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DiagCapture capture;
    ExpectFatal(landuse_err::entry, r.message, [&] { read(capture, entry(r.hredu_dry, r.spslf)); });
  }
}

}  // namespace
