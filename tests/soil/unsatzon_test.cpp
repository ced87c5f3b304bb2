// Soil model set-up: the section with its per-subbasin block, the subbasin ranking, the
// soil columns and their initial state, the registered grids and statistics, lakes,
// glacier flags and the start lines of "modell.log".
#include "soil/unsatzon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "framework/gridfile.h"
#include "soil/unsatzon_setup.h"
#include "tests/soil/soil_fixture.h"

namespace {

// van Genuchten (1980), eq. 3, with m = 1 - 1/n: water content at suction psi [m].
double VanGenuchtenTheta(const vg_horizon& h, double psi) {
  // The factor m is tied to n, so a horizon needs n above 1 to give a positive m and a curve that
  // falls with suction.
  const double m = 1 - 1 / h.n;
  // At suction 0 the inner power is 0 and the result is theta_s. As psi grows the bracket grows
  // and the result falls towards theta_r. A negative psi would give NaN for a fractional n, so
  // suctions are passed as positive numbers.
  return h.theta_r + (h.theta_s - h.theta_r) * std::pow(1 + std::pow(h.alpha_per_m * psi, h.n), -m);
}

// The closed form interpolated linearly between the table's fixed suctions around psi:
// what a tabulated curve can give at best.
double TabulatedTheta(const vg_horizon& h, double psi) {
  // The search stops at the first interval whose upper suction reaches psi, so psi must not exceed
  // the last entry of soil_suctions; beyond it the loop would run off the table. A psi below the
  // entry at index 1 is extrapolated from the first interval.
  int k = 1;
  while (soil_suctions[k + 1] < psi) ++k;
  const double s0 = soil_suctions[k], s1 = soil_suctions[k + 1];
  // The weight of the upper node: 0 at s0 and 1 at s1, so a psi that falls on a tabulated suction
  // reproduces the closed form there.
  const double w = (psi - s0) / (s1 - s0);
  return (1 - w) * VanGenuchtenTheta(h, s0) + w * VanGenuchtenTheta(h, s1);
}

// Writes stacks and grids of a raster into files as an earlier run leaves them.
class StateFiles {
 public:
  // The same directory is passed twice, so that what the writer produces lands where the tested
  // model is told to look for its state.
  StateFiles(const TinyRaster& raster, diagstream* diag, const std::string& dir)
      : writer(diag, "", 0, dir.c_str(), dir.c_str()) {
    // Attach has to come before Stack and Grid, because both take their array bounds from the
    // writer's nrows and ncols.
    raster.Attach(writer);
    writer.name = "earlier_run";
  }
  // The value callback is a plain function pointer, so a lambda passed here must not capture
  // anything. Rows and columns count from 1, layers from 0 up to and including highest_layer,
  // which makes a stack of 10 layers hold 11 values per cell.
  void Stack(const std::string& file, int highest_layer, float (*value)(int r, int c, int l)) {
    float*** s = writer.three_d_matrix(1, writer.nrows, 1, writer.ncols, highest_layer);
    for (int r = 1; r <= writer.nrows; ++r)
      for (int c = 1; c <= writer.ncols; ++c)
        for (int l = 0; l <= highest_layer; ++l) s[r][c][l] = value(r, c, l);
    writer.WriteStack(file, s, highest_layer);
    // The bounds must repeat those of the allocation, since the 1-based offsets are part of how
    // the array is addressed.
    writer.free_three_d_matrix(s, 1, writer.nrows, 1, writer.ncols, highest_layer);
  }
  void Grid(const std::string& file, float (*value)(int r, int c)) {
    TestGrid g(writer.nrows, writer.ncols);
    for (int r = 1; r <= writer.nrows; ++r)
      for (int c = 1; c <= writer.ncols; ++c) g.at(r, c) = value(r, c);
    writer.WriteGrid(file, g.get(), false);
  }

 private:
  modelobject writer;
};

// Row, column and layer change different decimal places, so that a swapped index shows up in a
// comparison: row 2, column 3, layer 4 gives 0.3 + 0.004 + 0.02 + 0.0003 = 0.3243.
float StackValue(int r, int c, int l) {
  return 0.3f + 0.001f * l + 0.01f * r + 0.0001f * c;
}
// Negative, because a groundwater distance counts downwards from the surface: cell (1, 1) has its
// table at -0.211 m.
float GridValue(int r, int c) {
  return -0.2f - 0.01f * r - 0.001f * c;
}

// Irrigation amounts as the earlier run's last step left them; none in cell (1, 2).
float IrrigationValue(int r, int c) {
  // For example 1.03 in cell (2, 3). The nodata cell lies inside a subbasin, so it differs from
  // cell (2, 4), which is outside all of them.
  return r == 1 && c == 2 ? nd : 0.5f * r + 0.01f * c;
}

// Writes every state file of a warm start, with a theta stack of theta_layers layers.
void WriteWarmFiles(SoilOnTinyGrid& t, const TinyRaster& raster, diagstream* diag,
                    const std::string& dir, int theta_layers = 10) {
  (void)t;
  // The files take their size from the raster as it is now, so MakeRaster has to run first.
  StateFiles files(raster, diag, dir);
  // theta_layers applies to this stack alone; the other two stay at 10 layers. A smaller number
  // therefore makes theta.stk the one file that does not fit the soil.
  files.Stack("theta.stk", theta_layers, StackValue);
  files.Stack("hh.stk", 10, [](int r, int c, int l) { return 400 + StackValue(r, c, l); });
  // The term 0 * (r + c) adds nothing: all cells share the same heights, 500 m at layer 0 and 499
  // m at layer 10, which match the elevation and the 0.1 m layers of the test raster.
  files.Stack("hgeo.stk", 10, [](int r, int c, int l) { return 500 - 0.1f * l + 0 * (r + c); });
  files.Grid("gwst.grd", GridValue);
  files.Grid("gwlev.grd", [](int r, int c) { return 4.f + 0 * (r + c); });
  files.Grid("gwth.grd", [](int r, int c) { return 0.2f + 0.01f * r + 0 * c; });
  files.Grid("dgw.grd", [](int r, int c) { return 6.f + r + c; });
  // Ponds stand in row 1 alone, 1.5 to 4.5 mm from column 1 to 4. The lake test relies on this
  // split between cells with and without a pond.
  files.Grid("pond.grd", [](int r, int c) { return r == 1 ? 0.5f + c : 0.f; });
  files.Grid("irrig.grd", IrrigationValue);
}

// -- subbasins and the section --

TEST_F(SoilOnTinyGrid, RanksSubbasinsByCodeAndWeightsThem) {
  MakeRaster();
  // A weight of 2 for cell (1, 1) separates the number of cells from the sum of their weights,
  // which would be equal with uniform cells.
  AddGrid("RelCellArea", {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  auto m = BuildOrThrow();
  EXPECT_EQ(m->nzones, 3);
  EXPECT_EQ(m->max_zone_code, 12);
  // Ranks follow ascending code, starting at 1, whatever the order in which the codes appear in
  // the raster: 3, 7 and 12 become 1, 2 and 3.
  EXPECT_EQ(m->zone_index[3], 1);
  EXPECT_EQ(m->zone_index[7], 2);
  EXPECT_EQ(m->zone_index[12], 3);
  // Rank 0 means that no cell carries the code, which is why ranks of real subbasins must start at
  // 1.
  EXPECT_EQ(m->zone_index[2], 0);
  // 2.6 is ranked and weighted as code 3 and kept as the record's value.
  EXPECT_EQ(m->zones[1].zonenwert, static_cast<double>(2.6f));
  // sx counts cells without their weights, so code 7 has 3 cells here although its n below is 2 +
  // 1 + 1 = 4.
  EXPECT_EQ(m->zones[1].sx, 4);
  EXPECT_EQ(m->zones[2].sx, 3);
  EXPECT_EQ(m->zones[3].sx, 4);
  // The cell of weight 2 lies in code 7: n 4 in every subbasin, total 12.
  for (int j = 1; j <= 3; ++j) {
    EXPECT_EQ(m->zones[j].n, 4);
    EXPECT_EQ(m->zones[j].RelCellSum, 4);
    EXPECT_DOUBLE_EQ(m->zones[j].rel, 1.0 / 3);
  }
  // Record 0 stands for the whole area and its rel is an area, not a share: weights summing to 12
  // times 1 km2.
  EXPECT_DOUBLE_EQ(m->zones[0].rel, 12.0);  // km2 of 1000 m cells
  EXPECT_EQ(m->zones[0].zonenwert, 1);
  // Pointers are compared: the model works on the raster's own grid and extents, so a later change
  // of the raster is seen by the model as well.
  EXPECT_EQ(m->reference_grid, raster->Grid("zonegrid_soilmodel"));
  EXPECT_EQ(m->row_extents, raster->object().row_extents);
  EXPECT_EQ(m->GetReadgrids(), 0);
  EXPECT_STREQ(m->GetStorageFileName(), "storage.ftz_0");
  EXPECT_NE(capture.ConsoleText().find("ranking zones from zonegrid_soilmodel.grd for "
                                       "unsatzon_model"),
            std::string::npos);
}

// The upper bound is inclusive. Out of range values and NaN end with code 3 before any ranking by
// code can index an array with them.
TEST_F(SoilOnTinyGrid, SubbasinCodesRangeFromZeroTo32767) {
  struct Case {
    const char* name;
    float value;
    int code;  // 0: constructs
  };
  const Case cases[] = {{"largest code", 32767.f, 0},
                        {"one above", 32768.f, 3},
                        {"negative", -1.f, 3},
                        {"nan", std::nanf(""), 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The tested value replaces the last cell, so the other codes stay 3, 7 and 12 and the new one
    // is ranked fourth.
    MakeRaster(3, 4, {7, 7, 3, 3, 3, 12, 12, nd, 7, 3, 12, k.value});
    // The parameter block lists codes that exist in the accepted case. Codes 7 and 12 are left out
    // and take the values of code 3, the listed code before them.
    section.block = "3 32767\n2 4\n10 20\n0.5 0.5\n100 50\n1 2\n0.1 0.2\n";
    if (k.code == 0) {
      auto m = BuildOrThrow();
      EXPECT_EQ(m->zone_index[32767], 4);
      continue;
    }
    // The log is appended to across cases, so it is removed here to let the exact comparison below
    // see this case's entry alone.
    std::filesystem::remove("modell.log");
    ExpectFatal(k.code,
                "wrong zone index in zonegrid_soilmodel.grd!\n Zones have to range from 0 "
                "to 32767!",
                [&] { BuildOrThrow(); });
    EXPECT_EQ(Log(), control_path +
                         ": unsatzon_model: wrong zone index in zonegrid_soilmodel.grd!\n Zones "
                         "have to range from 0 to 32767!!\n");
  }
}

// The codes of the subbasins warned of as taking no parameters, in the order warned.
std::vector<int> UnsetSubbasinsWarned(const std::string& console) {
  // The phrase ends just before the code, so the number starts right after it.
  static const std::string said = "no parameters given for subbasin ";
  std::vector<int> codes;
  for (std::size_t at = console.find(said); at != std::string::npos;
       at = console.find(said, at + 1))
    codes.push_back(std::stoi(console.substr(at + said.size())));
  return codes;
}

// An unlisted code takes the values of the nearest listed code below it. Codes below the first
// listed one keep zeros and are warned of, except when a single code is listed: then its values go
// to all subbasins.
TEST_F(SoilOnTinyGrid, SubbasinBlockGivesUnnamedSubbasinsTheValuesBeforeThem) {
  struct Case {
    const char* name;
    // One line of codes, then six lines with one value per listed code. The first two value lines
    // are hours and end up as minutes in kelsqd and kelsqi; a 100 in the fourth ends up as the
    // inverse 0.01 in kelsqlat.
    std::string block;
    std::vector<float> kelsqd;  // [min], subbasins 1..8
    float kelsqlat_last;        // [1/h]
    bool warns;                 // subbasin 1 keeps zeros
  };
  // A given 0 is raised to 0.001 h, and 0.001 * 60 = 0.06 minutes.
  const float r = 0.06f;  // smallest recession constant [min]
  const Case cases[] = {
      {"1 8",
       "1 8\n0 2\n1 1\n0.5 0.5\n-1 100\n1 1\n0 0\n",
       {r, r, r, r, r, r, r, 120},
       0.01f,
       false},
      {"8 alone",
       "8\n2\n1\n0.5\n100\n1\n0\n",
       {120, 120, 120, 120, 120, 120, 120, 120},
       0.01f,
       false},
      {"2 8",
       "2 8\n2 4\n1 1\n0.5 0.5\n100 100\n1 1\n0 0\n",
       {0, 120, 120, 120, 120, 120, 120, 240},
       0.01f,
       true},
      {"code line running on",
       "1 3\n8 # codes go on here\n1 2 4\n1 1 1\n1 1 1\n-1 -1 100\n1 1 1\n"
       "0 0 0\n",
       {60, 60, 120, 120, 120, 120, 120, 240},
       0.01f,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Codes 1 to 8 without gaps make rank and code the same number, so the arrays can be indexed
    // by either.
    MakeRaster(2, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    section.block = k.block;
    // The console text grows over the cases. Remembering its length before the build keeps the
    // warnings of earlier cases out of the check below.
    const std::size_t said = capture.ConsoleText().size();
    auto m = BuildOrThrow();
    for (int j = 1; j <= 8; ++j) {
      // In the case with codes 1, 3 and 8, subbasin 2 gets the 60 minutes of code 1, subbasins 4
      // to 7 the 120 of code 3, and 8 its own 4 * 60 = 240.
      EXPECT_FLOAT_EQ(m->kelsqd[j], k.kelsqd[j - 1]) << "subbasin " << j;
      EXPECT_EQ(m->subbasin_codes[j], j);
    }
    EXPECT_FLOAT_EQ(m->kelsqlat[8], k.kelsqlat_last);
    EXPECT_EQ(UnsetSubbasinsWarned(capture.ConsoleText().substr(said)),
              k.warns ? std::vector<int>{1} : std::vector<int>{});
  }
  // -1 gives 0; the kelsqd of 0 given to subbasin 1 of the first case is 0.06 minutes.
  MakeRaster(2, 4, {1, 2, 3, 4, 5, 6, 7, 8});
  // The block gives codes 1 and 8 the inverse constants -1 and 100, so both the special value and
  // the ordinary conversion are in one model.
  section.block = cases[0].block;
  auto m = BuildOrThrow();
  EXPECT_EQ(m->kelsqlat[1], 0.f);
  EXPECT_FLOAT_EQ(m->kelsqi[8], 60.f);
  // Subbasin 3 is not listed; its 0.5 is the one given to code 1.
  EXPECT_FLOAT_EQ(m->flussdichte[3], 0.5f);
  EXPECT_FLOAT_EQ(m->Q0[8], 1.f);
}

// Code 0 cannot be listed: it keeps zeros and is warned of once, and the code line's rules
// apply to the codes above it as they would without it.
TEST_F(SoilOnTinyGrid, SubbasinOfCodeZeroTakesNoParametersAndIsWarnedOf) {
  struct Case {
    const char* name;
    std::string block;
    std::vector<float> kelsqd;  // [min], codes 0..3
    std::vector<int> warned;
  };
  const Case cases[] = {
      {"every code above 0",
       "1 2 3\n1 2 3\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n",
       {0, 60, 120, 180},
       {0}},
      {"first and last", "1 3\n2 4\n1 1\n1 1\n1 1\n1 1\n1 1\n", {0, 120, 120, 240}, {0}},
      {"the last alone", "3\n2\n1\n1\n1\n1\n1\n", {0, 120, 120, 120}, {0}},
      {"next to the smallest above 0",
       "2 3\n2 4\n1 1\n1 1\n1 1\n1 1\n1 1\n",
       {0, 0, 120, 240},
       {0, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // With a code 0 in the raster, ranks run one ahead of the codes: code 0 is rank 1 and code 3
    // is rank 4.
    MakeRaster(2, 4, {0, 1, 2, 3, 3, 2, 1, 0});
    section.block = k.block;
    const std::size_t said = capture.ConsoleText().size();
    auto m = BuildOrThrow();
    // An assertion rather than an expectation, as the loop below reads ranks 1 to 4 and must not
    // run past a shorter array.
    ASSERT_EQ(m->nzones, 4);
    for (int j = 1; j <= 4; ++j) EXPECT_FLOAT_EQ(m->kelsqd[j], k.kelsqd[j - 1]) << "code " << j - 1;
    // The order counts too: in the last case code 0 is named before code 1, following the ranking.
    EXPECT_EQ(UnsetSubbasinsWarned(capture.ConsoleText().substr(said)), k.warned);
  }
  EXPECT_NE(capture.ConsoleText().find("no parameters given for subbasin 0 in unsatzon_model: "
                                       "its recession constants, drainage density, baseflow "
                                       "parameters and snowmelt fraction are 0 (the code line "
                                       "cannot list code 0"),
            std::string::npos);
}

TEST_F(SoilOnTinyGrid, FaultsOfTheSetUp) {
  struct Case {
    const char* name;
    // Each function changes the fixture (section, raster or sub-steps) and then returns the
    // control text, so that the text already contains the change.
    std::function<std::string()> prepare;  // returns the control-file text
    int code;
    std::string says;
  };
  // The section is captured by reference and turned into text at the call, not here, so changes
  // made just before the call are included.
  const auto text = [&] { return section.Text(); };
  const std::string help_end = "parameters of subbasin 1 will be assigned!";
  const Case cases[] = {
      {"control row beyond the raster",
       [&] {
         section.control = "4 1";
         return text();
       },
       8, "in modul unsatzon_model:\nrow index (4) for output-cell must be between 1 and 3 "},
      {"control column outside its row",
       [&] {
         section.control = "2 4";
         return text();
       },
       9,
       "column index (4) for output-cell must be between 1 and 3 \nall other cells in this row "
       "are nodata!"},
      {"method 1, after the file-name lines",
       [&] {
         // The text is cut off before the subbasin parameters. Ending with 91 therefore shows that
         // the method is judged before those parameters are read.
         section.method = 1;
         section.block = "";
         return section.TextBefore("read control parameter");
       },
       91, "invalid method (1)\npossible values are:\n 2 for Finite Differences"},
      {"code that cannot be read",
       [&] {
         section.block = "3 x\n";
         return text();
       },
       10, "error reading code[3] for unsatzon_model\npossible error"},
      {"code of no subbasin",
       [&] {
         // Code 5 lies between existing codes but no cell carries it: listing a code requires a
         // subbasin, while an unlisted subbasin is allowed.
         section.block = "3 5 12\n";
         return text();
       },
       10, "error! there is no code 5 (from "},
      {"value that cannot be read",
       [&] {
         // The second value of the fifth parameter line is unreadable. The message names the
         // subbasin by its code 12, not by its rank 3.
         section.block = "3 12\n2 4\n10 20\n0.5 0.5\n100 50\n1 x\n";
         return text();
       },
       10, "error reading QB-Red.Faktor[12] for unsatzon_model\npossible error"},
      {"more than 8000 subbasins",
       [&] {
         // One cell per code, one code above the limit. The codes stay below 32767, so the range
         // check with its code 3 does not end the run first.
         std::vector<float> codes(8001);
         for (int i = 0; i < 8001; ++i) codes[i] = static_cast<float>(i + 1);
         MakeRaster(1, 8001, codes);
         return text();
       },
       4, "too much subbasins (8001) in unsatzon_model (max. 8000). Ende!"},
      {"more than 16000 zones",
       [&] {
         // This raster exceeds the limit of 8000 as well, but the ranking's own limit of 16000 is
         // met first and gives its own text under the same code 4.
         std::vector<float> codes(16001);
         for (int i = 0; i < 16001; ++i) codes[i] = static_cast<float>(i);
         MakeRaster(1, 16001, codes);
         return text();
       },
       4, "too much zones in zonegrid_soilmodel.grd, (max. 16000!)"},
      {"a basin cell without a subbasin of the soil model",
       [&] {
         // Nodata is put into the soil model's grid alone; the basin's zone grid keeps the cell,
         // which is what makes the two disagree.
         raster->Grid("zonegrid_soilmodel")[2][2] = nd;
         return text();
       },
       3,
       "the cell in row 2, column 2 lies in the basin of the zone grid zone.grd but is nodata "
       "in zonegrid_soilmodel.grd (zonegrid_soilmodel): every cell of the basin needs a "
       "subbasin of the soil model"},
      {"no subbasin cell",
       [&] {
         // All cells are cleared, which ends with 7 and not with the 3 of the previous case: an
         // empty grid is noticed before single cells are compared with the basin.
         FillGrid(raster->Grid("zonegrid_soilmodel"), 3, 4, std::vector<float>(12, nd));
         return text();
       },
       7, "all cells in zonegrid_soilmodel.grd are NODATA!"},
      {"warm theta stack of L - 1 layers",
       [&] {
         WriteWarmFiles(*this, *raster, capture.Diag(), dir_slash, 9);
         section.readgrids = 1;
         return text();
       },
       13, "wrong number of levels in stack theta.stk (there are 9 level, it must be 10"},
      {"missing line", [&] { return section.TextBefore("k_sat. for clay"); }, 17,
       "error in control file,  k_sat. for clay  unsatzon_modelnot found!"},
      {"ini_gw_level 0",
       [&] {
         // The value is a divisor in the cold start, floor((L - 1) / g) + 1, so 0 has to be
         // refused before the columns are filled.
         section.ini_gw_level = "0";
         return text();
       },
       17, " ini_gw_level  unsatzon_model must be above 0"},
      {"no sub-steps",
       [&] {
         substeps = 0;
         return text();
       },
       17, "[soil_surface_groundwater_substeps]"},
      {"required grid missing",
       [&] {
         raster->object().UnregisterGrid(raster->object().FindGrid("slope_angle"));
         return text();
       },
       33, "slope_angle not found in memory"},
      {"registry full",
       [&] {
         // Five unused entries are left free and the rest are marked as taken. The counter changes
         // only on unused entries, because the && skips it for used ones: it goes 5, 4, 3, 2, 1,
         // and from 0 on the entries are filled. The set-up then gets its first grids and fails
         // part of the way through.
         int free_left = 5;
         for (int i = 1; i < registry_size; ++i)
           if (!raster->registry()[i].InUse() && free_left-- <= 0)
             raster->registry()[i].identifier = "filler";
         return text();
       },
       12, "no more free grids in memeory, (max. 1000)!"},
      {"lake method 3",
       [&] {
         // Ponding is switched on with its grid so that the missing-ponding fault 212 does not
         // hide the invalid method. In the section the first number is the switch and the second
         // the method.
         section.pond = 1;
         AddGrid("max_ponding_storage", 0.01f);
         AddGrid("lake_codes", 1.f);
         section.tail = "[lake_model]\n1\n3\n";
         return text();
       },
       211, "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN)."},
      {"lake without ponding",
       [&] {
         AddGrid("lake_codes", 1.f);
         section.tail = "[lake_model]\n1\n1\n";
         return text();
       },
       212, "pond_use must be set in unsatzon_model\nfor using the [lake_model]"},
      {"lake with a pond switch of 2",
       [&] {
         // A switch of 2 does not count as ponding in use: the run ends just as it does without
         // ponding.
         section.pond = 2;
         AddGrid("lake_codes", 1.f);
         section.tail = "[lake_model]\n1\n1\n";
         return text();
       },
       212, "pond_use must be set in unsatzon_model"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Raster, section and sub-steps are put back to their defaults before prepare runs, since the
    // previous case has altered at least one of them. Resetting afterwards would undo the fault
    // being set up.
    MakeRaster();
    section = soil_section{};
    substeps = 1;
    const std::string t = k.prepare();
    ExpectFatal(k.code, k.says, [&] {
      int error = -1;
      auto m = Build(error, t);
      // A set-up may report a fault through the error variable instead of throwing. Rethrowing it
      // gives ExpectFatal one form to check.
      if (error != 0) throw error;
    });
    // Faults in the parameter block share code 10 and are followed by a help text, of which this
    // is the last sentence.
    if (k.code == 10) {
      EXPECT_NE(capture.ConsoleText().rfind(help_end), std::string::npos);
    }
  }
}

TEST_F(SoilOnTinyGrid, LakeSectionThatCannotBeOpenedIs28) {
  MakeRaster();
  // A lake grid must be present for the section to matter; with nodata everywhere it holds no lake
  // cell.
  AddGrid("lake_codes", nd);
  section.tail = "[lake_model]\n0\n";
  auto m = BuildOrThrow();
  // The path is changed after the build, because the build itself needs the control file. The
  // direct call below then meets a file that does not exist.
  m->control_file_path = dir.Path("gone.$$$");
  ExpectFatal(28, "error opening " + dir.Path("gone.$$$"),
              [&] { m->ReadLakeModel("[lake_model]"); });
}

TEST_F(SoilOnTinyGrid, ControlRowsOfZeroOrLessMakeNoControlPoint) {
  // With a row of 0 or less the column is not checked either: column 99 is far outside the raster
  // and still raises nothing.
  for (const char* control : {"0 0", "-1 7", "0 99"}) {
    SCOPED_TRACE(control);
    MakeRaster();
    section.control = control;
    EXPECT_NO_THROW(BuildOrThrow());
  }
}

TEST_F(SoilOnTinyGrid, SwitchedOffReadsNothingAndHandsOutNothing) {
  MakeRaster();
  const std::vector<std::string> before = Identifiers();
  section.flow_control = 0;
  int error = -1;
  // The text stops after the switch and continues with a word that no number can be read from, so
  // reading any further would not go unnoticed.
  auto m = Build(error, section.TextBefore("methode of") + "garbage\n");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(m->GetStorageFileName(), nullptr);
  EXPECT_EQ(m->GetRecessionQD(), nullptr);
  EXPECT_EQ(m->GetRecessionQI(), nullptr);
  EXPECT_EQ(Identifiers(), before);
  // Releasing must also work for a model that was switched off before it registered a grid.
  m->FreeMemory();
}

// -- soil columns and initial state --

TEST_F(SoilOnTinyGrid, ColdStartIsInEquilibriumWithTheTable) {
  MakeRaster();
  auto m = BuildOrThrow();
  ASSERT_EQ(m->soil_layers, 10);
  EXPECT_EQ(soils[0].layer_count, 10);
  const float* th = m->theta.stack[1][1];
  const float* p = m->geodetic_heads.stack[1][1];
  const float* h = m->hydraulic_heads.stack[1][1];
  // Layer 0 is the terrain surface; layer 10 lies 10 * 0.1 m = 1 m below it.
  EXPECT_EQ(p[0], 500.f);
  EXPECT_NEAR(p[10], 499.0, 1e-4);
  // ini_gw_level 2: i = floor(9 / 2) + 1 = 5; layers 1..5 at suction centre(l) - centre(6).
  EXPECT_EQ(th[0], 0.45f);
  for (int l = 1; l <= 5; ++l) {
    // Layer centres lie at 0.1 * l - 0.05 m, so the suction is the distance to the centre of layer
    // 6 at 0.55 m: 0.5 m in layer 1 and 0.1 m in layer 5.
    const double psi = 0.1 * (6 - l);
    // Two comparisons with different tolerances: the model must match the interpolated table
    // closely, and the closed form as far as the spacing of the tabulated suctions allows.
    EXPECT_NEAR(th[l], TabulatedTheta(upper_horizon, psi), 1e-5) << "layer " << l;
    EXPECT_NEAR(th[l], VanGenuchtenTheta(upper_horizon, psi), 2e-3) << "layer " << l;
    // Centre height minus suction is the same in all five layers: layer 1 gives 499.95 - 0.5 and
    // layer 5 gives 499.55 - 0.1, both 499.45. With equal heads no water would move between them.
    EXPECT_NEAR(h[l], 499.45, 2e-4) << "layer " << l;  // one head: equilibrium
  }
  for (int l = 6; l <= 10; ++l) {
    // The layers from 6 down are saturated and belong to the lower horizon, whose saturated
    // content is 0.40.
    EXPECT_EQ(th[l], 0.40f);
    EXPECT_NEAR(h[l], 500 - 0.1 * l + 0.05, 1e-4);
  }
  EXPECT_EQ(h[0], 500.f);
  // The level is the first saturated layer, and the distance is the depth of that layer's upper
  // edge, 5 * 0.1 m, with a negative sign.
  EXPECT_EQ(m->groundwater_level.grid[1][1], 6);
  EXPECT_NEAR(m->groundwater_distance.grid[1][1], -0.5, 1e-4);
  // The content kept for the table's layer is that of the unsaturated layer just above it, not the
  // saturated one of layer 6.
  EXPECT_EQ(m->Theta_in_GWLEVEL.grid[1][1], th[5]);
  EXPECT_EQ(m->baseflow.grid[1][1], 0);
  // Outside the subbasins.
  EXPECT_EQ(m->theta.stack[2][4][3], nd);
  EXPECT_EQ(m->groundwater_level.grid[2][4], nd);
  EXPECT_EQ(m->q_down.stack[2][4][1], nd);
  // Inside a subbasin the flux at the lowest layer starts at 0, whereas cells outside hold nodata.
  EXPECT_EQ(m->q_down.stack[1][1][10], 0);
}

TEST_F(SoilOnTinyGrid, ColdStartWithTheTableAtOrBelowTheColumnBottom) {
  MakeRaster();
  section.ini_gw_level = "1";  // i = L
  auto m = BuildOrThrow();
  const float* th = m->theta.stack[1][1];
  // Every layer refers to the column bottom at 1 m.
  for (int l = 1; l <= 10; ++l) {
    // No saturated layer is left to refer to, so the column bottom takes its place: suction 0.95 m
    // in layer 1 down to 0.05 m in layer 10.
    const double psi = 1.0 - (0.1 * l - 0.05);
    const vg_horizon& hz = l <= 5 ? upper_horizon : lower_horizon;
    EXPECT_NEAR(th[l], TabulatedTheta(hz, psi), 1e-5) << "layer " << l;
  }
  // The level stays at the last layer, although that layer is not saturated; it never becomes 11.
  EXPECT_EQ(m->groundwater_level.grid[1][1], 10);
  EXPECT_NEAR(m->groundwater_distance.grid[1][1], -1.0, 1e-4);
}

TEST_F(SoilOnTinyGrid, GroundwaterTableReadFromAGrid) {
  MakeRaster();
  // The temporary writer finishes the file within this statement, before the model is built and
  // reads it.
  StateFiles(*raster, capture.Diag(), dir_slash).Grid("gwst.grd", [](int, int) { return -0.35f; });
  section.readgrids = 2;
  auto m = BuildOrThrow();
  const float* th = m->theta.stack[1][1];
  // A table at 0.35 m lies in layer 4, which spans 0.3 to 0.4 m. Suctions refer to the centre of
  // that layer: 0.3 m in layer 1 and 0.1 m in layer 3.
  for (int l = 1; l <= 3; ++l)
    EXPECT_NEAR(th[l], TabulatedTheta(upper_horizon, 0.1 * (4 - l)), 1e-5) << "layer " << l;
  for (int l = 4; l <= 10; ++l) EXPECT_EQ(th[l], l <= 5 ? 0.45f : 0.40f) << "layer " << l;
  // The distance read is kept exactly and not moved to a layer edge, unlike the derived -0.5 of
  // the default cold start.
  EXPECT_EQ(m->groundwater_distance.grid[1][1], -0.35f);
  EXPECT_EQ(m->groundwater_level.grid[1][1], 4);
}

TEST_F(SoilOnTinyGrid, WarmStartReadsStacksAndGridsBack) {
  MakeRaster();
  // Switching ponding on requires this grid besides the stored pond.grd.
  AddGrid("max_ponding_storage", 0.01f);
  WriteWarmFiles(*this, *raster, capture.Diag(), dir_slash);
  section.readgrids = 1;
  section.pond = 1;
  auto m = BuildOrThrow();
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) {
      for (int l = 0; l <= 10; ++l) {
        // The stacks are compared in cell (2, 4) too: they are taken over as stored, even outside
        // the subbasins, while the grids checked below have that hole filled.
        EXPECT_EQ(m->theta.stack[r][c][l], StackValue(r, c, l));
        EXPECT_EQ(m->hydraulic_heads.stack[r][c][l], 400 + StackValue(r, c, l));
        EXPECT_EQ(m->geodetic_heads.stack[r][c][l], 500 - 0.1f * l);
      }
      if (r == 2 && c == 4) continue;  // a hole: filled from its neighbours
      EXPECT_EQ(m->groundwater_distance.grid[r][c], GridValue(r, c));
      EXPECT_EQ(m->groundwater_level.grid[r][c], 4.f);
      EXPECT_EQ(m->Theta_in_GWLEVEL.grid[r][c], 0.2f + 0.01f * r);
      EXPECT_EQ(m->baseflow.grid[r][c], 6.f + r + c);  // mm per sub-step until the runoff set-up
      EXPECT_EQ(m->ponding_storage.grid[r][c], r == 1 ? 0.5f + c : 0.f);
    }
}

// With irrigation a warm start (read flag 1, or 3 without the storage content file) reads
// back the amounts the earlier run's last step gave: a cell the file holds none for
// (nodata) gets 0, not a neighbour's amount; without the file it ends with 21, unless the
// table holds dated amounts only (methods 1 and 2), which no step hands on. A grid of that name
// given by another part of the run is its own: not read.
TEST_F(SoilOnTinyGrid, WarmStartReadsTheIrrigationAmountsBack) {
  MakeRaster();
  UseIrrigation();
  WriteWarmFiles(*this, *raster, capture.Diag(), dir_slash);
  // Both flags must read the amounts; no storage content file was written, so flag 3 has to behave
  // like flag 1 here.
  for (int readgrids : {1, 3}) {
    SCOPED_TRACE(readgrids);
    section.readgrids = readgrids;
    auto m = BuildOrThrow();
    float** amounts = m->irrigation_amounts.grid;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        // Three outcomes: the cell outside the subbasins stays nodata, the cell without a stored
        // amount becomes 0, and the others equal the file.
        const float wanted = r == 2 && c == 4 ? nd : r == 1 && c == 2 ? 0 : IrrigationValue(r, c);
        EXPECT_EQ(amounts[r][c], wanted) << r << "," << c;
      }
    // Releasing the grids takes their names out of the registry, so the next pass registers them
    // anew instead of finding them as given.
    m->FreeMemory();
  }

  // A missing file fails at once, with one FATAL entry that says where the file comes from.
  std::filesystem::remove(dir.Path("irrig.grd"));
  // The wait between attempts to open a file is replaced by nothing, which keeps the test fast.
  // The former wait is kept to be put back right after the check.
  const open_retry_wait before = SetOpenRetryWait([] {});
  ExpectFatal(21, "error opening " + dir.Path("irrig.grd") + " (No such file or directory)",
              [&] { BuildOrThrow(); });
  SetOpenRetryWait(before);
  EXPECT_EQ(capture.FatalEntries(), 1);
  for (const char* says : {"the IRRIG grid of unsatzon_model carries the irrigation water",
                           "when the write code of its IRRIG grid is 3"})
    EXPECT_NE(capture.ConsoleText().find(says), std::string::npos) << says;
  // The file is still missing here. Dated methods need no amounts from the earlier run, so the
  // model must build and start from 0.
  for (const int dated : {1, 2}) {
    irrigation[1].method = dated;
    auto m = BuildOrThrow();
    EXPECT_EQ(m->irrigation_amounts.grid[1][1], 0.f) << "method " << dated;
    m->FreeMemory();
  }
  irrigation[1].method = 3;
  // With method 3 again and still no file, the build succeeds because a grid of this name is
  // already registered: the model uses it as it is.
  float** given = AddGrid("irrigation_amounts", 3.f);
  auto m = BuildOrThrow();
  EXPECT_EQ(m->irrigation_amounts.grid, given);
  EXPECT_EQ(given[1][1], 3.f);
}

TEST_F(SoilOnTinyGrid, DrainLayerIsTheFirstReachingTheDrainDepth) {
  MakeRaster();
  // A layer is chosen when its lower edge reaches the depth minus 0.01 m. A depth of 0.25 gives
  // 0.24 and layer 3, and 0.11 gives 0.10 and still layer 1, while 5 m lies below the column and
  // gives layer 10.
  AddGrid("drainage_depth", {0, 0.01f, 0.25f, 0.3f, 5, 1.0f, 0.11f, nd, 0.1f, 0.95f, 0.5f, 0.5f});
  AddGrid("drainage_distance", 10.f);
  section.drainage = 1;
  auto m = BuildOrThrow();
  // depth - 0.01 not above 0 gives 0; below the column gives L.
  const float expected[] = {0, 0, 3, 3, 10, 10, 1, nd, 1, 10, 5, 5};
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c)
      EXPECT_EQ(m->drainage_level.grid[r][c], expected[(r - 1) * 4 + c - 1]) << r << "," << c;
}

TEST_F(SoilOnTinyGrid, RootZoneValuesForIrrigation) {
  MakeRaster();
  UseIrrigation(3, 5.0, 1.0);
  // This cell remains in its subbasin but loses its irrigation code, so its two thresholds become
  // nodata.
  raster->Grid("irrigation_codes")[3][1] = nd;
  auto m = BuildOrThrow();
  const soil_table_entry& s = soils[1];
  const float* th = m->theta.stack[1][1];
  // Root depth 0.25 m: layers 1, 2 and half of 3.
  const double mean = (0.1 * th[1] + 0.1 * th[2] + 0.05 * th[3]) / 0.25;
  EXPECT_NEAR(m->SB_1_grid.grid[1][1], mean, 1e-6);
  // Despite its name the grid holds a suction: the one at which layer 1 has the mean water content
  // of the root zone.
  EXPECT_NEAR(m->MeanThetaInRootZone.grid[1][1], s.SuctionFromTheta(1, mean), 1e-5);
  // Both thresholds are turned from suctions into water contents with the curve of layer 2. The
  // larger suction of 5.0 gives the drier, lower bound and 1.0 the upper one.
  EXPECT_NEAR(m->SBLOW_grid.grid[1][1], s.ThetaFromSuction(2, 5.0), 1e-7);
  EXPECT_NEAR(m->SBHIGH_grid.grid[1][1], s.ThetaFromSuction(2, 1.0), 1e-7);
  EXPECT_EQ(m->SBLOW_grid.grid[3][1], nd);
  EXPECT_EQ(m->SBHIGH_grid.grid[3][1], nd);
  // The ratio starts at 1 inside the subbasins, and cells outside them hold nodata.
  EXPECT_EQ(m->ETR2ETP.grid[1][1], 1.f);
  EXPECT_EQ(m->ETR2ETP.grid[2][4], nd);
}

// -- grids, statistics and accessors --

TEST_F(SoilOnTinyGrid, RegistersItsGridsInTheDocumentedOrder) {
  // These names follow in the same order after both kinds of start. Only the first eight differ,
  // as cold and warm starts create the state grids in a different sequence.
  const std::vector<std::string> tail = {"q_down",
                                         "SB_1_grid",
                                         "MeanThetaInRootZone",
                                         "irrigation_amounts",
                                         "Max_Pumping",
                                         "SBLOW_grid",
                                         "SBHIGH_grid",
                                         "ETR2ETP",
                                         "GWTableExtern",
                                         "Balance",
                                         "tangens_beta",
                                         "SB_2_grid",
                                         "macropore_infiltration",
                                         "number_of_substeps",
                                         "ROOTgrid",
                                         "groundwater_recharge",
                                         "Capillar_Uprise",
                                         "Percolation",
                                         "directflow",
                                         "interflow",
                                         "_oldDELTAGW_",
                                         "_baseflow_over_cell_",
                                         "infiltration_excess",
                                         "total_infiltration",
                                         "infiltration_saturation",
                                         "drainage_flow",
                                         "drainage_level"};
  const std::vector<std::string> cold = {
      "groundwater_distance", "ponding_storage", "geodetic_heads",    "theta",
      "hydraulic_heads",      "baseflow",        "groundwater_level", "Theta_in_GWLEVEL"};
  const std::vector<std::string> warm = {"theta",
                                         "geodetic_heads",
                                         "hydraulic_heads",
                                         "groundwater_distance",
                                         "groundwater_level",
                                         "Theta_in_GWLEVEL",
                                         "baseflow",
                                         "ponding_storage"};
  for (int readgrids : {0, 1}) {
    SCOPED_TRACE(readgrids);
    MakeRaster();
    AddGrid("max_ponding_storage", 0.01f);
    AddGrid("drainage_depth", 0.5f);
    AddGrid("drainage_distance", 10.f);
    UseIrrigation();
    // A gap below the raster's last grid: the first grid of the soil model takes it.
    const int gap = raster->AddGrid("freed", 0.f);
    const int after_gap = raster->AddGrid("after_the_gap", 0.f);
    // Removing the first of two added grids leaves a free entry in the middle of the registry,
    // which the next registration must reuse.
    raster->object().UnregisterGrid(gap);
    if (readgrids == 1) WriteWarmFiles(*this, *raster, capture.Diag(), dir_slash);
    const int first_own = raster->object().FreeGridIndex();
    // The rest of the test splits the registry at this gap, so it makes no sense to go on if the
    // first free entry lies elsewhere.
    ASSERT_EQ(first_own, gap);
    section.readgrids = readgrids;
    section.pond = section.drainage = 1;
    section.method = 3;
    auto m = BuildOrThrow();
    std::vector<std::string> expected = readgrids == 1 ? warm : cold;
    expected.insert(expected.end(), tail.begin(), tail.end());
    // The expected order is put together from two places: the name now in the gap, followed by the
    // names behind the second added grid.
    std::vector<std::string> got = {raster->registry()[gap].identifier};
    const std::vector<std::string> after = Identifiers(after_gap + 1);
    got.insert(got.end(), after.begin(), after.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(m->theta.index, raster->object().FindGrid("theta"));
    // The registry refers to the model's own stack, so other parts of the run see its current
    // values without a copy.
    EXPECT_EQ(raster->registry()[m->theta.index].stack, m->theta.stack);
    EXPECT_EQ(raster->registry()[m->theta.index].highest_layer, 10);
    EXPECT_EQ(raster->registry()[m->directflow.index].file_name, "qd.grd");
    EXPECT_EQ(raster->registry()[m->ETR2ETP.index].file_name, "");
    EXPECT_EQ(raster->registry()[m->Balance.index].file_name, "Balance");
  }
}

TEST_F(SoilOnTinyGrid, GivenEtr2EtpAndIrrigationAmountsAreUsedNotDoubled) {
  MakeRaster();
  UseIrrigation();
  float** ratio = AddGrid("ETR2ETP", 0.7f);
  float** amounts = AddGrid("irrigation_amounts", 3.f);
  {
    auto m = BuildOrThrow();
    EXPECT_EQ(m->ETR2ETP.grid, ratio);
    EXPECT_EQ(m->irrigation_amounts.grid, amounts);
    // A negative index marks a grid that belongs to someone else, as the model has no registry
    // entry of its own for it.
    EXPECT_LT(m->ETR2ETP.index, 0);
    const std::vector<std::string> ids = Identifiers();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "ETR2ETP"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "irrigation_amounts"), 1);
    // The given 0.7 survives; the model's starting value of 1 applies to a ratio grid it creates
    // itself.
    EXPECT_EQ(ratio[1][1], 0.7f);
    m->FreeMemory();
  }
  // Released with the model's own grids, still registered and unchanged.
  EXPECT_EQ(raster->Grid("ETR2ETP"), ratio);
  EXPECT_EQ(raster->Grid("irrigation_amounts"), amounts);
  // The model's own grids leave the registry on release, in contrast to the two given ones.
  EXPECT_EQ(raster->Grid("theta"), nullptr);
}

TEST_F(SoilOnTinyGrid, OptionFlagsAndStatistics) {
  MakeRaster();
  AddGrid("flow_times", 3600.f);
  AddGrid("max_ponding_storage", 0.01f);
  UseIrrigation();
  section.river = 2;
  section.pond = 1;
  auto m = BuildOrThrow();
  // The flags come from the travel time grid, irrigation, the river switch with its number 2, and
  // ponding, in this fixed order.
  EXPECT_EQ(m->option_flags, "+ft,+ir,+srf2,+po,");

  // A statistic that is not in use has a null stat pointer, so the sum gives how many of the
  // fifteen were set up.
  const auto count = [](unsatzonmodellklasse& s) {
    int n = 0;
    for (auto* st : {&s.stat_gwstand, &s.stat_gwn, &s.stat_sb1, &s.stat_sb2, &s.stat_root,
                     &s.stat_infex, &s.stat_qd, &s.stat_qi, &s.stat_qb, &s.stat_qg, &s.stat_macro,
                     &s.stat_infilt, &s.stat_substeps, &s.stat_qdrain, &s.stat_pond})
      n += st->stat != nullptr;
    return n;
  };
  EXPECT_EQ(count(*m), 13);

  // The model goes first, then the irrigation table and the raster, because it holds pointers into
  // the raster's grids.
  m.reset();
  irrigation.reset();
  MakeRaster();
  section = soil_section{};
  section.statcode = 2001;  // every file with its header
  m = BuildOrThrow();
  EXPECT_EQ(count(*m), 12);
  EXPECT_EQ(m->option_flags, "");
  EXPECT_NE(capture.ConsoleText().find("There was no flow travel time grid"), std::string::npos);
  const std::string qg = TempDir::Read(dir.Path("Qg.sta"));
  EXPECT_NE(qg.find("total runoff [mm per zone] (sum of QB, QI und QD)"), std::string::npos);
  EXPECT_NE(qg.find("unsatzon_model"), std::string::npos);
  // Statistics carry the same ranking as the model: record 2 belongs to code 7 and has the same
  // share of the area.
  EXPECT_EQ(m->stat_qb.zones[2].zonenwert, 7);
  EXPECT_EQ(m->stat_qb.zones[2].rel, m->zones[2].rel);
  // Drainage is off in this section, so its statistic file receives nothing, not even a header.
  EXPECT_TRUE(TempDir::Read(dir.Path("QDRAIN.sta")).empty());
}

// -- lakes --

TEST_F(SoilOnTinyGrid, LakeCells) {
  // Lake codes: 0 counts as a lake, negative and nodata do not.
  const std::vector<float> lakes = {0, 2, -1, nd, nd, nd, nd, nd, 5, nd, nd, nd};
  // Builds the same lakes for each block: cells (1, 1), (1, 2) and (3, 1) are lake cells, and (1,
  // 3) has a negative code. Warm files are written only for a warm start, the method goes into the
  // section text.
  const auto prepare = [&](int readgrids, int method) {
    MakeRaster();
    AddGrid("max_ponding_storage", 0.4f);  // 400 mm
    AddGrid("lake_codes", lakes);
    AddGrid("drainage_depth", 0.5f);
    AddGrid("drainage_distance", 10.f);
    if (readgrids == 1) WriteWarmFiles(*this, *raster, capture.Diag(), dir_slash);
    section = soil_section{};
    section.pond = section.drainage = 1;
    section.readgrids = readgrids;
    section.tail = "[lake_model]\n1\n" + std::to_string(method) + "\n";
  };
  // A saturated cell has its table at the surface, which is level 1 and distance 0, and full
  // layers 1 to 9. Layer 10 is left out on purpose, since it is not filled and is checked
  // separately below.
  const auto saturated = [&](unsatzonmodellklasse& m, int r, int c) {
    bool all = m.groundwater_level.grid[r][c] == 1 && m.groundwater_distance.grid[r][c] == 0;
    for (int l = 1; l < 10; ++l)
      all = all && m.theta.stack[r][c][l] == static_cast<float>(soils[1].theta_sat[l]);
    return all;
  };
  {
    SCOPED_TRACE("cold start, method 1: every lake cell, whatever its pond");
    prepare(0, 1);
    auto m = BuildOrThrow();
    EXPECT_TRUE(saturated(*m, 1, 1));
    EXPECT_TRUE(saturated(*m, 1, 2));
    EXPECT_TRUE(saturated(*m, 3, 1));
    EXPECT_FALSE(saturated(*m, 1, 3));
    // Method 1 leaves the terrain and the slope alone although the cell has been saturated.
    EXPECT_EQ(raster->Grid("[elevation_model]")[1][1], 500.f);
    EXPECT_EQ(m->slope_angle[1][1], 45.f);
  }
  {
    SCOPED_TRACE("warm start, method 2: ponds above 0.3 mm; every lake lowered");
    prepare(1, 2);
    auto m = BuildOrThrow();
    // Ponds of row 1: 1.5, 2.5, 3.5 mm; of row 3: 0 mm.
    EXPECT_TRUE(saturated(*m, 1, 1));
    EXPECT_EQ(m->theta.stack[1][1][10], StackValue(1, 1, 10));  // layer L keeps its content
    // Method 2 flattens a filled lake cell and sets its drain layer to -1, in place of the 5 that
    // a depth of 0.5 m gives.
    EXPECT_EQ(m->slope_angle[1][1], 0.f);
    EXPECT_EQ(m->drainage_level.grid[1][1], -1);
    // Cell (3, 1) is a lake cell with an empty pond: it keeps soil water, slope and drain layer,
    // but its terrain is still lowered below.
    EXPECT_FALSE(saturated(*m, 3, 1));
    EXPECT_EQ(m->slope_angle[3][1], 45.f);
    EXPECT_EQ(m->drainage_level.grid[3][1], 5);
    float** dem = raster->Grid("[elevation_model]");
    // The terrain drops by the maximum ponding storage: 500 - 0.4 = 499.6 m.
    EXPECT_FLOAT_EQ(dem[1][1], 499.6f);
    EXPECT_FLOAT_EQ(dem[3][1], 499.6f);
    EXPECT_EQ(dem[1][3], 500.f);
    EXPECT_EQ(dem[2][1], 500.f);
    // Heads keep the unchanged terrain.
    EXPECT_EQ(m->geodetic_heads.stack[1][1][0], 500.f);
  }
  {
    SCOPED_TRACE("lake modelling off: nothing else read");
    prepare(0, 1);
    // The second line cannot be read as a number, so the build would fail if the method were read
    // after a switch of 0.
    section.tail = "[lake_model]\n0\nnot a number\n";
    auto m = BuildOrThrow();
    EXPECT_EQ(m->lake_flow_control, 0);
    EXPECT_FALSE(saturated(*m, 1, 1));
  }
  {
    SCOPED_TRACE("no lake grid: no section needed");
    MakeRaster();
    section = soil_section{};
    auto m = BuildOrThrow();
    EXPECT_NE(capture.ConsoleText().find("no LAKE-grid was found in unsatzon_model\nLake "
                                         "modelling is switched off for unsatzon_model."),
              std::string::npos);
  }
}

// -- start lines and glaciers --

TEST_F(SoilOnTinyGrid, StartLinesOfTheLog) {
  MakeRaster();
  AddGrid("RelCellArea", {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  section.control = "1 2";
  // The log is compared as a whole below, so nothing from an earlier build may remain in it.
  std::filesystem::remove("modell.log");
  auto m = BuildOrThrow();
  // The water column in m: content times thickness summed over the layers, without layer 0.
  const auto water = [&](int r, int c) {
    double w = 0;
    for (int l = 1; l <= 10; ++l) w += m->theta.stack[r][c][l] * soils[1].thickness[l];
    return w;
  };
  double all = 0;
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c)
      if (!(r == 2 && c == 4)) all += water(r, c);
  char expected[300];
  // The control point is printed in mm, the mean in m. The divisor 12 is the sum of the weights, 2
  // for cell (1, 1) and 1 for each of the ten others inside the subbasins.
  std::snprintf(expected, sizeof expected,
                "soil water content (for control point r=1 c=2) at model-start: %lf mm\n"
                "mean soil water content for all cells at model-start: %lf m^3/m^2\n",
                1000 * water(1, 2), all / 12);  // unweighted water over the sum of weights
  EXPECT_EQ(Log(), expected);

  // No cell with a code above 0: a mean of 0.
  std::filesystem::remove("modell.log");
  // A control row of 0 drops the first line, leaving the mean alone in the log.
  m->control_row = 0;
  // Code 0 does not count in the mean, so both the sum and the weights are 0 and the division must
  // be avoided.
  FillGrid(raster->Grid("zonegrid_soilmodel"), 3, 4, std::vector<float>(12, 0.f));
  m->WriteStartLines();
  EXPECT_EQ(Log(), "mean soil water content for all cells at model-start: 0.000000 m^3/m^2\n");
}

TEST_F(SoilOnTinyGrid, GlacierFlagsFromEitherGlacierGrid) {
  struct Case {
    const char* name;
    bool glacierized_cells, ice_firn;
    std::vector<bool> flags;  // subbasins 0..3; empty: no flags
  };
  // Entry 0 of the flags belongs to no subbasin. When both grids are present ice_firn is ignored,
  // as subbasin 1 stays unflagged in the last case.
  const Case cases[] = {
      {"none", false, false, {}},
      {"GlacierizedCells alone", true, false, {false, false, false, true}},
      {"ice_firn alone", false, true, {false, true, false, false}},
      {"both: GlacierizedCells", true, true, {false, false, false, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MakeRaster();
    // A valid 0 counts: the glacier cells lie in code 12 (GlacierizedCells) or 3 (ice_firn).
    if (k.glacierized_cells)
      AddGrid("GlacierizedCells", {nd, nd, nd, nd, nd, 0, nd, nd, nd, nd, nd, nd});
    if (k.ice_firn) AddGrid("ice_firn", {nd, nd, 1, nd, nd, nd, nd, nd, nd, nd, nd, nd});
    auto m = BuildOrThrow();
    // The flags are copied into plain booleans so that an empty list, meaning no glacier grid at
    // all, differs from a list of false entries.
    std::vector<bool> flags;
    for (const auto& g : m->glacier_subbasins) flags.push_back(g.glacierized);
    EXPECT_EQ(flags, k.flags);
  }
}

TEST(SoilSetupKernel, SubbasinCodesAndParameterConversions) {
  int code = -1;
  EXPECT_TRUE(subbasin_code::Of(2.6f, code));
  EXPECT_EQ(code, 3);
  // Codes are rounded to the nearest integer before the range is judged, so a slightly negative
  // value passes as 0.
  EXPECT_TRUE(subbasin_code::Of(-0.4f, code));
  EXPECT_EQ(code, 0);
  // The value is refused although the argument is a valid float; it is too large for the integer
  // code.
  EXPECT_FALSE(subbasin_code::Of(1e30f, code));
  // Hours become minutes after the lower limit of 0.001 h is applied, so 0.0009 gives 0.06 and not
  // 0.054.
  EXPECT_EQ(soil_setup::RecessionMinutes(0.0009f), 0.06f);
  EXPECT_EQ(soil_setup::RecessionMinutes(2), 120.f);
  EXPECT_TRUE(std::isinf(soil_setup::InverseRecession(0)));
  // floor((L - 1) / g) + 1, at most L.
  EXPECT_EQ(soil_setup::ColdStartUnsaturatedLayers(10, 2), 5);
  EXPECT_EQ(soil_setup::ColdStartUnsaturatedLayers(10, 3), 4);
  // The count does not fall below 1: 9 / 100 rounds down to 0, and the added 1 keeps one
  // unsaturated layer.
  EXPECT_EQ(soil_setup::ColdStartUnsaturatedLayers(10, 100), 1);
  EXPECT_EQ(soil_setup::ColdStartUnsaturatedLayers(10, 1), 10);
  // The quotient of 9e30 is far beyond an int, so the limit to L has to hold for it as well.
  EXPECT_EQ(soil_setup::ColdStartUnsaturatedLayers(10, 1e-30), 10);
}

}  // namespace
