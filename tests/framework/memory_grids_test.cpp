/*
 * Exercises the grid registry and the running grid statistics of modelobject. The registry tests
 * share a fixture that builds a new registry for each test, registers grids at the first free
 * entry and finds them again by identifier, with fatal errors caught through the capture object.
 * The statistics tests need no registry: they reset the figures, add values singly or as rows, and
 * read six results back.
 */
#include "framework/memory_grids.h"

#include <gtest/gtest.h>

#include <cmath>

#include "framework/modelobject.h"
#include "tests/support/diag_capture.h"

namespace {

// A registry over a 2x3 raster, with entry 1 in use as the zone grid.
class RegistryOnSmallRaster : public ::testing::Test {
 protected:
  // Must stay declared before object, whose initializer calls capture.Diag(); members are
  // initialized in declaration order.
  DiagCapture capture;
  modelobject object{capture.Diag(), "", 0, nullptr, nullptr};

  // The raster size is set before anything is registered, because the accumulators a writecode
  // asks for are raster-sized.
  void SetUp() override {
    object.name = "snow_model";
    object.nrows = 2;
    object.ncols = 3;
    object.memory_grids = NewGridRegistry();
    // Taking entry 1 here makes 2 the first index that Register hands out. Index 0 is left as the
    // "not found" result of FindGrid.
    object.RegisterGrid(1, "zone.grd", nullptr, nullptr, 1, "[zone_grid]", 0);
  }
  void TearDown() override { DeleteGridRegistry(object.memory_grids); }
  // Returns the index so that a test can inspect the entry directly. The matrix pointers are null,
  // so only the bookkeeping is tested.
  int Register(const std::string& id, int writecode = 0) {
    const int index = object.FreeGridIndex();
    object.RegisterGrid(index, id + ".grd", nullptr, nullptr, 1, id, writecode);
    return index;
  }
};

TEST_F(RegistryOnSmallRaster, WritecodeDigitsSelectOutputsAndAccumulators) {
  // Decimal digits of writecode, from the right: ones give grid_mode, tens sum_mode, hundreds the
  // extremes (1 min, 2 max, 3 both), thousands vegper_mode. So 3214 gives grid_mode 4, sum_mode 1,
  // max only and vegper_mode 3.
  struct {
    const char* name;
    int writecode;
    int grid_mode, sum_mode, write_min, write_max, vegper_mode;
  } const cases[] = {
      {"digits 3,2,1,4: max only", 3214, 4, 1, 0, 1, 3},
      {"hundreds 4 selects neither extreme", 400, 0, 0, 0, 0, 0},
      {"10: sum only", 10, 0, 1, 0, 0, 0},
      {"hundreds 1: min only", 105, 5, 0, 1, 0, 0},
      {"hundreds 3: both, vegetation period 1", 1300, 0, 0, 1, 1, 1},
      {"digits above thousands ignored", 52345, 5, 4, 1, 1, 2},
      {"zero: nothing", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int index = Register("grid", c.writecode);
    const memory_grid& e = object.memory_grids[index];
    EXPECT_EQ(e.grid_mode, c.grid_mode);
    EXPECT_EQ(e.sum_mode, c.sum_mode);
    EXPECT_EQ(e.write_min, c.write_min);
    EXPECT_EQ(e.write_max, c.write_max);
    EXPECT_EQ(e.vegper_mode, c.vegper_mode);
    // An accumulator is allocated exactly when its digit asks for it; otherwise the pointer stays
    // null.
    EXPECT_EQ(e.sum_grid != nullptr, c.sum_mode != 0);
    EXPECT_EQ(e.min_grid != nullptr, c.write_min != 0);
    EXPECT_EQ(e.max_grid != nullptr, c.write_max != 0);
    EXPECT_EQ(e.vegper_grid != nullptr, c.vegper_mode != 0);
    EXPECT_EQ(e.sum_file_name, c.sum_mode ? "grid.grd" : "");
    EXPECT_EQ(e.max_file_name, c.write_max ? "grid.grd" : "");
    EXPECT_EQ(e.accumulated_steps, 0.0);
    if (e.sum_grid) {
      // Rows and columns count from 1, so [2][3] is the last cell of the 2x3 raster.
      EXPECT_EQ(e.sum_grid[2][3], 0.0);  // raster-sized and zero
    }
    if (e.max_grid) {
      EXPECT_EQ(e.max_grid[2][3], 0.f);
    }
    // The entry is cleared in place, so e can still be read afterwards. Freeing it also lets the
    // next case register the same identifier again.
    object.UnregisterGrid(index);
    EXPECT_EQ(e.sum_grid, nullptr);
    EXPECT_EQ(e.max_grid, nullptr);
    EXPECT_EQ(e.vegper_grid, nullptr);
    EXPECT_FALSE(e.InUse());
  }
}

TEST_F(RegistryOnSmallRaster, GridWithoutMatrixYetIsFound) {
  const int a = Register("x_coordinate");
  const int b = Register("temperature");
  // A null matrix must not make the entry look free, since lookup goes by identifier.
  EXPECT_EQ(object.memory_grids[a].grid, nullptr);
  EXPECT_EQ(object.FindGrid("temperature"), b);
  EXPECT_EQ(object.RequireGrid("x_coordinate"), a);
  EXPECT_EQ(object.FindGrid("Temperature"), 0);  // exact, case-sensitive
  EXPECT_EQ(object.FindGrid(""), 0);             // never matches a free entry
}

TEST_F(RegistryOnSmallRaster, UnregisteringInTheMiddleKeepsLaterGridsVisible) {
  Register("a");
  const int b = Register("b");
  const int c = Register("c");
  object.UnregisterGrid(b);
  EXPECT_EQ(object.FindGrid("b"), 0);
  // The entry of "c" lies behind the freed one, so a search that stopped at the first gap would
  // miss it.
  EXPECT_EQ(object.FindGrid("c"), c);
  EXPECT_EQ(object.RequireOneOf3Grids("b", "x", "c"), c);
  EXPECT_EQ(object.FreeGridIndex(), b);  // the freed entry is taken next
  EXPECT_EQ(Register("d"), b);
  EXPECT_EQ(object.FindGrid("d"), b);
}

TEST_F(RegistryOnSmallRaster, ReusedEntryForgetsCachedVegetationGrids) {
  const int a = Register("a");
  float* row = nullptr;
  // Both cached values belong to the old grid. If they survived reuse, "b" would start with the
  // vegetation state of "a".
  object.memory_grids[a].vegetation_start = &row;  // as the grid output caches it
  object.memory_grids[a].vegper_ended = 1;
  object.UnregisterGrid(a);
  EXPECT_EQ(Register("b"), a);
  EXPECT_EQ(object.memory_grids[a].vegetation_start, nullptr);
  EXPECT_EQ(object.memory_grids[a].vegper_ended, 0);
}

TEST_F(RegistryOnSmallRaster, OneOfSeveralPicksFirstIdentifierInArgumentOrder) {
  const int late = Register("late");
  const int early = Register("early");
  (void)early;
  // "late" has the lower index and "early" the higher. Asking in both orders shows that the
  // arguments decide, not the position in the registry.
  EXPECT_EQ(object.RequireOneOf3Grids("missing", "late", "early"), late);
  EXPECT_EQ(object.RequireOneOf3Grids("early", "late", "missing"), early);
  EXPECT_EQ(object.RequireOneOf4Grids("m1", "m2", "m3", "late"), late);
}

TEST_F(RegistryOnSmallRaster, MissingGridsAreFatal33) {
  // The name set in SetUp appears in the message, telling the user which model needs the grid.
  ExpectFatal(err::grid_missing,
              "\n---------------- !!! ERROR !!!  --------------------------\n"
              "temperature not found in memory,\nThese data are needed within snow_model \n"
              "if they are interpolated data, please specify an interpolator for\n"
              "temperature in the control file or read it in as a standardfile,\n"
              "-----------------------------------------------------------\n",
              [&] { object.RequireGrid("temperature"); });
  ExpectFatal(err::grid_missing,
              "\n---------------- !!! ERROR !!!  ------------------------------------\n"
              "Wether a, b or c \nwhere found in memory,\n"
              "One of these data sets has to be present within snow_model \n"
              "If the data are to be interpolated, please specify an interpolatior for\n"
              "a, b or c in the control file,\nor read it as a standard grid \n" +
                  std::string(71, '-') + "\n",
              [&] { object.RequireOneOf3Grids("a", "b", "c"); });
  // A fragment of the message is enough here; the two calls cover both places where the
  // identifiers are listed.
  ExpectFatal(err::grid_missing, "Wether a, b, c or d \nwhere",
              [&] { object.RequireOneOf4Grids("a", "b", "c", "d"); });
  ExpectFatal(err::grid_missing, "a, b, c or d in the control file",
              [&] { object.RequireOneOf4Grids("a", "b", "c", "d"); });
  // The whole message is one entry of level 0 in the file.
  const std::string xml = capture.XmlText();
  // In the XML form line breaks become semicolons and long runs of dashes shrink to two.
  EXPECT_NE(xml.find("<line level=\"0\" description= \";-- !!! ERROR !!!  --;temperature not "
                     "found in memory,;"),
            std::string::npos)
      << xml;
}

TEST_F(RegistryOnSmallRaster, FullRegistryIsFatal12) {
  // Entry 1 is taken already, so "g2" lands at index 2 and so on up to the last entry, which is
  // why "g999" is found at 999.
  for (int i = 2; i < registry_size; ++i) Register("g" + std::to_string(i));
  // A full registry is reported by an index one past the end; the fatal error comes only when
  // RegisterGrid is given that index.
  EXPECT_EQ(object.FreeGridIndex(), registry_size);
  EXPECT_EQ(object.FindGrid("g999"), 999);
  ExpectFatal(err::registry_full, "no free grid in memory,(max. 1000)!",
              [&] { Register("one_too_many"); });
}

struct StatCase {
  const char* name;
  std::vector<std::pair<double, float>> values;  // value, weight
  // count is the sum of the weights, not the number of values, hence a float.
  float count, minimum, maximum, sum, mean, stddev;
};

TEST(GridStats, StatisticsTable) {
  // Expected where a figure is undefined: the mean without values, the deviation also when the
  // weights add up to only 1 or 1.5. With half weights, 9, 7 and 8 give sum 12, count 1.5 and mean
  // 8.
  const float none = -9999.f;
  const StatCase cases[] = {
      // sumsq 98, sum 16: (98 - 256/3) / 2 = 19/3
      {"unit weights 5 3 8", {{5, 1}, {3, 1}, {8, 1}}, 3, 3, 8, 16, 16.f / 3, std::sqrt(19.f / 3)},
      {"single value", {{4, 1}}, 1, 4, 4, 4, 4, none},
      {"no value", {}, 0, 0, 0, 0, none, none},
      {"values at or below nodata+1 skipped",
       {{-9999, 1}, {-9998, 1}, {2, 1}},
       1,
       2,
       2,
       2,
       2,
       none},
      // half weights: min and max start at the first value, not when the weights reach 1
      {"half weights 9 7 8", {{9, .5f}, {7, .5f}, {8, .5f}}, 1.5f, 7, 9, 12, 8, none},
      {"negative values", {{-5, 1}, {-3, 1}, {-4, 1}}, 3, -5, -3, -12, -4, 1},
  };
  modelobject object(nullptr, "", 0, nullptr, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One object serves all cases, so each must start from a reset, which also sets the nodata
    // value.
    object.ResetGridStats(-9999);
    for (const auto& [value, weight] : c.values) object.AddGridStat(value, weight);
    float count, minimum, maximum, sum, mean, stddev;
    object.GetGridStats(count, minimum, maximum, sum, mean, stddev);
    EXPECT_FLOAT_EQ(count, c.count);
    EXPECT_FLOAT_EQ(minimum, c.minimum);
    EXPECT_FLOAT_EQ(maximum, c.maximum);
    EXPECT_FLOAT_EQ(sum, c.sum);
    EXPECT_FLOAT_EQ(mean, c.mean);
    // The tolerance is relative; std::abs keeps it positive when the expected value is nodata.
    EXPECT_NEAR(stddev, c.stddev, 1e-5f * std::abs(c.stddev));

    // A grid writer's row of floats or doubles gives the same figures to the bit.
    const int n = static_cast<int>(c.values.size());
    // Rows are read from index 1 to n, so element 0 is unused. With no values the range 1 to 0 is
    // empty.
    std::vector<float> floats(n + 1), weights(n + 1);
    std::vector<double> doubles(n + 1);
    bool unit = true;
    for (int i = 1; i <= n; ++i) {
      // The table's values are whole numbers that float holds exactly, so both row types carry the
      // same input.
      floats[i] = static_cast<float>(c.values[i - 1].first);
      doubles[i] = c.values[i - 1].first;
      weights[i] = c.values[i - 1].second;
      unit = unit && weights[i] == 1;
    }
    for (int kind = 0; kind < 2; ++kind) {
      object.ResetGridStats(-9999);
      // Null weights mean weight 1 for each value, so cases with unit weights also test that path.
      const float* w = unit ? nullptr : weights.data();
      if (kind == 0) {
        object.AddGridStatRow(floats.data(), w, 1, n);
      } else {
        object.AddGridStatRow(doubles.data(), w, 1, n);
      }
      float row[6];
      object.GetGridStats(row[0], row[1], row[2], row[3], row[4], row[5]);
      EXPECT_EQ(row[0], count);
      EXPECT_EQ(row[1], minimum);
      EXPECT_EQ(row[2], maximum);
      EXPECT_EQ(row[3], sum);
      EXPECT_EQ(row[4], mean);
      EXPECT_EQ(row[5], stddev);
    }
  }
}

TEST(GridStats, RoundingBelowZeroVarianceGivesZeroDeviation) {
  modelobject object(nullptr, "", 0, nullptr, nullptr);
  // Equal values: the variance is 0 in exact arithmetic; single precision may go below.
  for (double v : {0.1, 1234.567, 98765.4321}) {
    SCOPED_TRACE(v);
    object.ResetGridStats(-9999);
    // The variance is a difference of two nearly equal numbers here, and the square root of a
    // slightly negative one would be NaN.
    for (int i = 0; i < 7; ++i) object.AddGridStat(v, 1);
    float count, minimum, maximum, sum, mean, stddev;
    object.GetGridStats(count, minimum, maximum, sum, mean, stddev);
    // This also rejects NaN, for which the comparison is false.
    EXPECT_GE(stddev, 0.f);
    // Rounding error grows with the value, so the bound does too: about 12.3 for 1234.567.
    EXPECT_LT(stddev, 1e-2f * v);
  }
}

}  // namespace
