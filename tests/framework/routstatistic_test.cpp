/*
 * Drives the statistic that writes routed discharge per subbasin, by filling its zone records
 * directly and reading back the text file. A test builds the zones, constructs the object, calls
 * WriteHeader, and ends with FreeMemory, where needed after routing steps and WriteFitTable.
 * WriteHeader also enters the simulated and observed series in a registry whose entries point at
 * the object's own arrays. The fit tables are computed from six sums per zone and time shift, and
 * are compared with figures worked out separately.
 */
#include "framework/routstatistic.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Routing subbasins with the codes 11, 12, ... and their area shares as reference values.
struct Subbasins {
  // Position 0 stays unused so that zone numbers count from 1, hence one element more than there
  // are shares. Shares of 0.5, 0.3 and 0.2 give four elements, with codes 11, 12 and 13 at
  // positions 1 to 3.
  explicit Subbasins(const std::vector<float>& shares)
      : zones(shares.size() + 1), references(shares.size() + 1) {
    for (size_t j = 1; j <= shares.size(); ++j) {
      zones[j].zonenwert = 10.0 + j;
      zones[j].rel = shares[j - 1];
      references[j] = shares[j - 1];
    }
  }
  int Count() const { return static_cast<int>(zones.size()) - 1; }
  std::vector<zone_record> zones;
  std::vector<float> references;
};

// The routing model's own accumulation of one step.
void RoutingStep(routstatistic& s, const std::vector<double>& discharge_m3s, long hour) {
  // Each zone receives one value with a relative cell sum of 1, so the mean of the step is the
  // discharge itself. The sums go in between BeginStep and EndStepRouting, and zones needs a
  // position for j up to the number of discharges.
  s.BeginStep();
  for (size_t j = 1; j <= discharge_m3s.size(); ++j) {
    s.zones[j].n += 1;
    s.zones[j].RelCellSum += 1;
    s.zones[j].sx += discharge_m3s[j - 1];
  }
  s.EndStepRouting(2003, 4, 5, hour, 1);
}

TEST(RoutStatistic, HeaderRowsAndBothSeriesRegistered) {
  DiagCapture diag;
  TempDir dir;
  Subbasins basins({0.5f, 0.3f, 0.2f});
  std::vector<statfile_entry> registry(statfile_registry_entries);
  double taken = 0;
  // A non-null values pointer marks an entry as used. With entries 0 to 4 taken, the simulated
  // series goes to 5 and the observed one to 6, and WriteHeader returns 6, the place of the
  // observed series.
  for (int k = 0; k < 5; ++k) registry[k].values = &taken;
  std::string name = dir.Path("Q.txt");
  int err = -1;
  routstatistic s(&err, diag.Diag(), registry.data(), statfile_registry_count, nullptr, 0, 0,
                  basins.zones.data(), basins.references.data(), 3, 2001, 5, name, nullptr, 0,
                  nullptr);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(s.WriteHeader("discharge", "routing_model", registry.data(), statfile_registry_count),
            6);
  RoutingStep(s, {1.5, 2.25, 10.0}, 0);
  RoutingStep(s, {0.0, 1.0, 2.0}, 1);

  const statfile_entry& simulated = registry[5];
  const statfile_entry& observed = registry[6];
  EXPECT_EQ(*simulated.series_name, "discharge_submodel:routing_model");
  EXPECT_EQ(*observed.series_name, "observed Runoff");
  for (const statfile_entry* e : {&simulated, &observed}) {
    EXPECT_EQ(e->value_count - 1, 3);  // readers take positions 1..value_count-1
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ(e->zone_codes[j], 10 + j);
      EXPECT_DOUBLE_EQ(e->area_shares[j], basins.references[j]);
    }
  }
  // The registry shows the latest step, so zone 3 reads 2.0 from hour 1 and no longer 10.0 from
  // hour 0.
  EXPECT_DOUBLE_EQ(simulated.values[3], 2.0);
  observed.values[2] = 4.5;  // the routing model stores the observed discharge here
  EXPECT_DOUBLE_EQ(s.observed_values[2], 4.5);

  // Both registry entries must be given up here, because their pointers lead into arrays of this
  // object.
  s.FreeMemory();
  EXPECT_FALSE(registry[5].InUse());
  EXPECT_FALSE(registry[6].InUse());
  EXPECT_EQ(TempDir::Read(name),
            "YY\tMM\tDD\tHH\t\"11\"\t\"12\"\t\"13\"\n"
            "discharge_submodel:routing_model\n"
            "--\t--\t--\t--\t0.5000000\t0.3000000\t0.2000000\n"
            "2003\t 4\t 5\t 0\t1.50000\t2.25000\t10.00000\n"
            "2003\t 4\t 5\t 1\t0.00000\t1.00000\t2.00000\n");
}

TEST(RoutStatistic, ObservedSeriesWithoutFreeEntryIsNotRegistered) {
  DiagCapture diag;
  TempDir dir;
  Subbasins basins({1.0f});
  std::vector<statfile_entry> registry(statfile_registry_entries);
  double taken = 0;
  // Leaves just the last entry within the count free. The checks below place it at 99, so entry
  // 100 exists in the vector but lies beyond the count and must stay untouched.
  for (int k = 0; k < statfile_registry_count - 1; ++k) registry[k].values = &taken;
  std::string name = dir.Path("Q.txt");
  int err = -1;
  routstatistic s(&err, diag.Diag(), registry.data(), statfile_registry_count, nullptr, 0, 0,
                  basins.zones.data(), basins.references.data(), 1, 2001, 5, name, nullptr, 0,
                  nullptr);
  ASSERT_EQ(err, 0);
  // The result -1 concerns the observed series alone: the simulated one still gets the last free
  // entry.
  EXPECT_EQ(s.WriteHeader("q", "r", registry.data(), statfile_registry_count), -1);
  EXPECT_EQ(registry[99].values, s.values.data());
  EXPECT_FALSE(registry[100].InUse());
  s.FreeMemory();
}

TEST(RoutStatistic, StepsOfARowAverageOrSum) {
  struct Case {
    const char* name;
    int statcode;
    bool rate;
    const char* rows;
  };
  // Two steps of 1 and 3 m3/s: mean 2, sum 4; then 5 and 7: mean 6, sum 12. A rate is
  // averaged whatever the code says.
  const char* means = "2003\t 4\t 5\t 1\t2.00000\n2003\t 4\t 5\t 3\t6.00000\n";
  // A row carries the hour of its last step, so hours 0 to 3 give rows at 1 and 3. Code 2002
  // averages the two steps and 4002 adds them.
  const Case cases[] = {
      {"mean of two steps", 2002, false, means},
      {"sum of two steps", 4002, false, "2003\t 4\t 5\t 1\t4.00000\n2003\t 4\t 5\t 3\t12.00000\n"},
      {"rate, code that averages", 2002, true, means},
      {"rate, code that sums", 4002, true, means},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    TempDir dir;
    Subbasins basins({1.0f});
    std::string name = dir.Path("Q.txt");
    int err = -1;
    routstatistic s(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, basins.zones.data(),
                    basins.references.data(), 1, c.statcode, 5, name, nullptr, 0, nullptr);
    ASSERT_EQ(err, 0);
    // Overrides a summing code: with 4002 the rows then read 2 and 6 instead of 4 and 12.
    if (c.rate) s.AverageSteps();
    s.WriteHeader("q", "r", nullptr, 0);
    RoutingStep(s, {1.0}, 0);
    RoutingStep(s, {3.0}, 1);
    RoutingStep(s, {5.0}, 2);
    RoutingStep(s, {7.0}, 3);
    s.FreeMemory();
    const std::string text = TempDir::Read(name);
    EXPECT_EQ(text.substr(text.find("2003")), c.rows);
  }
}

// A run stopped from outside after three steps of a two-step row: the routed discharge ends
// with a row of the third step, formed as the rows are (a rate as a mean whatever the code),
// before the fit tables.
TEST(RoutStatistic, StoppedRunEndsTheIntervalUnderWayBeforeTheFitTables) {
  struct Case {
    const char* name;
    int statcode;
    bool rate;
    // With two steps to a row, the third step is left alone, and its mean and sum are both 5. The
    // rate case tells them apart: its three steps share one row, (1 + 3 + 5) / 3 = 3, where a sum
    // would give 9.
    const char* rows;
  };
  // Steps of 1, 3 and 5 m3/s.
  const Case cases[] = {
      {"mean", 2002, false, "2003\t 4\t 5\t 1\t2.00000\n2003\t 4\t 5\t 2\t5.00000\n"},
      {"sum", 4002, false, "2003\t 4\t 5\t 1\t4.00000\n2003\t 4\t 5\t 2\t5.00000\n"},
      {"rate, code that sums", 4003, true, "2003\t 4\t 5\t 2\t3.00000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    TempDir dir;
    Subbasins basins({1.0f});
    std::string name = dir.Path("Q.txt");
    int err = -1;
    routstatistic s(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, basins.zones.data(),
                    basins.references.data(), 1, c.statcode, 5, name, nullptr, 0, nullptr);
    ASSERT_EQ(err, 0);
    if (c.rate) s.AverageSteps();
    s.WriteHeader("q", "r", nullptr, 0);
    RoutingStep(s, {1.0}, 0);
    RoutingStep(s, {3.0}, 1);
    RoutingStep(s, {5.0}, 2);
    {
      // Lives for this block only, so it spans both WriteFitTable and FreeMemory and is gone
      // before the file is read.
      const stopped_run_rows stop;
      // Six sums for each of positions 0 and 1, all zero, which means no pairs. The same buffer
      // serves every shift, since the fit values are not under test here.
      std::vector<double> empty(6 * 2, 0.0);
      std::array<const double*, fit_shift_count> table;
      table.fill(empty.data());
      s.WriteFitTable(table.data(), table.data());
      s.FreeMemory();
    }
    EXPECT_EQ(s.observed_hour, 2);
    const std::string text = TempDir::Read(name);
    // The header has dashes only in pairs split by tabs, so three in a row first occur in the rule
    // above the fit tables. What lies between the two positions is exactly the data rows.
    const std::size_t rows = text.find("2003"), rule = text.find("---");
    ASSERT_NE(rule, std::string::npos);
    EXPECT_EQ(text.substr(rows, rule - rows), c.rows);
  }
}

TEST(RoutStatistic, OffWritesNothing) {
  DiagCapture diag;
  TempDir dir;
  Subbasins basins({1.0f});
  std::vector<statfile_entry> registry(statfile_registry_entries);
  std::string name = dir.Path("Q.txt");
  int err = -1;
  routstatistic s(&err, diag.Diag(), registry.data(), statfile_registry_count, nullptr, 0, 0,
                  basins.zones.data(), basins.references.data(), 1, 1000, 5, name, nullptr, 0,
                  nullptr);
  ASSERT_EQ(err, 0);
  // Code 1000 switches the output off: the header call returns 0, takes no registry entry and
  // creates no file, and the later calls must cope with that.
  EXPECT_EQ(s.WriteHeader("q", "r", registry.data(), statfile_registry_count), 0);
  std::vector<double> empty(6 * 2, 0.0);
  std::array<const double*, fit_shift_count> table;
  table.fill(empty.data());
  s.WriteFitTable(table.data(), table.data());
  s.FreeMemory();
  EXPECT_FALSE(registry[0].InUse());
  EXPECT_FALSE(std::filesystem::exists(name));
}

// The six sums of a zone from its series, as the routing model forms them.
std::array<double, 6> FitSums(const std::vector<double>& sim, const std::vector<double>& obs) {
  // One pass is enough, because a variance follows from a count, a sum and a sum of squares. For
  // {3, 4, 5, 6} against {1, 2, 3, 4} this gives 4 pairs, differences of 8 and squared 16,
  // observed 10 and squared 30. sim must be at least as long as obs.
  std::array<double, 6> s{};
  for (size_t t = 0; t < obs.size(); ++t) {
    const double d = sim[t] - obs[t];
    s[fit_sum::pairs] += 1;
    s[fit_sum::diff] += d;
    s[fit_sum::diff_sq] += d * d;
    s[fit_sum::observed_n] += 1;
    s[fit_sum::observed] += obs[t];
    s[fit_sum::observed_sq] += obs[t] * obs[t];
  }
  return s;
}

// Nash-Sutcliffe efficiency, two-pass.
double NashSutcliffe(const std::vector<double>& sim, const std::vector<double>& obs) {
  // Works from the series and not from the six sums, so it checks the tables by another route. For
  // the general zone the mean is 5, the squared differences add up to 4 and the squared deviations
  // to 26, giving 1 - 4/26 = 0.8462. Observations that are all equal would make the divisor zero.
  double mean = 0;
  for (double o : obs) mean += o / obs.size();
  double sq_diff = 0, var = 0;
  for (size_t t = 0; t < obs.size(); ++t) {
    sq_diff += (sim[t] - obs[t]) * (sim[t] - obs[t]);
    var += (obs[t] - mean) * (obs[t] - mean);
  }
  return 1 - sq_diff / var;
}

std::string Fixed4(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", v);
  return text;
}

TEST(RoutStatistic, FitTablesFollowTheLastRow) {
  DiagCapture diag;
  TempDir dir;
  Subbasins basins({0.25f, 0.25f, 0.25f, 0.25f});
  std::string name = dir.Path("Q.txt");
  int err = -1;
  routstatistic s(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, basins.zones.data(),
                  basins.references.data(), 4, 2001, 5, name, nullptr, 0, nullptr);
  ASSERT_EQ(err, 0);
  s.WriteHeader("q", "r", nullptr, 0);
  RoutingStep(s, {1, 2, 3, 4}, 7);  // buffered, must precede the tables

  const std::vector<double> obs = {1, 2, 3, 4}, general_obs = {2, 4, 5, 9};
  const std::vector<double> general_sim = {3, 3, 6, 10};
  // Zone 1 perfect, zone 2 observed + 2, zone 3 general, zone 4 without observations.
  const std::array<double, 6> zone_sums[5] = {
      {}, FitSums(obs, obs), FitSums({3, 4, 5, 6}, obs), FitSums(general_sim, general_obs), {}};
  std::vector<double> lin(6 * 5, 0.0), lin_two_pairs, log_perfect(6 * 5, 0.0);
  // Sum k of zone j sits at 6 * j + k, so the first six places belong to the unused zone 0 and
  // stay zero.
  for (int j = 1; j <= 4; ++j)
    for (int k = 0; k < 6; ++k) lin[6 * j + k] = zone_sums[j][k];
  lin_two_pairs = lin;
  lin_two_pairs[6 * 1 + fit_sum::pairs] = 2;  // four observations, but only two pairs
  // Only zone 1 gets logarithmic sums; the others have no pairs and must print -9999.
  for (int k = 0; k < 6; ++k) log_perfect[6 + k] = zone_sums[1][k];
  std::array<const double*, fit_shift_count> lin_table, log_table;
  lin_table.fill(lin.data());
  // Index 10 is shift 0, so index 20 is shift +10, the only line where zone 1 falls short of
  // pairs.
  lin_table[20] = lin_two_pairs.data();
  log_table.fill(log_perfect.data());
  s.WriteFitTable(lin_table.data(), log_table.data());

  // Zone 2: R-square 1 - (16/3) / (5/3) = -2.2, variance ratio 1 (constant difference).
  // Zone 3: variance ratio 1 - ((4 - 2*2/4) / 3) / (26 / 3) = 1 - 3/26.
  const std::string r2_general = Fixed4(NashSutcliffe(general_sim, general_obs));
  EXPECT_EQ(r2_general, "0.8462");
  const std::string lin_r2 = "\t1.0000\t-2.2000\t" + r2_general + "\t-9999.0000";
  const std::string lin_vr = "\t1.0000\t1.0000\t0.8846\t-9999.0000";
  const std::string log_line = "\t1.0000\t-9999.0000\t-9999.0000\t-9999.0000";
  // Builds the 21 lines of one table, shifts -10 to +10. The line of shift 0 has its label in
  // capitals, and the last line takes its own columns because the table at index 20 differs.
  auto block = [](const char* label, const char* zero_label, const std::string& cols,
                  const std::string& cols_at_plus10) {
    std::string text;
    for (int i = 0; i <= 20; ++i) {
      text += i == 10 ? std::string(zero_label) + "\t0" : label + ("\t" + std::to_string(i - 10));
      text += i == 20 ? cols_at_plus10 : cols;
      text += "\n";
    }
    return text;
  };
  const std::string rule = "----------------------\n";
  // The text starts with a tab, so the search from position 1 finds the second one and cuts off
  // the column of zone 1. Its 1.0000 becomes -9999.0000, while the other zones keep their values.
  const std::string two_pairs = "\t-9999.0000" + lin_r2.substr(lin_r2.find('\t', 1));
  const std::string two_pairs_vr = "\t-9999.0000" + lin_vr.substr(lin_vr.find('\t', 1));
  const std::string expected = "2003\t 4\t 5\t 7\t1.00000\t2.00000\t3.00000\t4.00000\n" + rule +
                               block("lin. R-square", "LIN. R-SQUARE", lin_r2, two_pairs) + rule +
                               block("log. R-square", "LOG. R-SQUARE", log_line, log_line) + rule +
                               block("coeff.var.lin", "COEFF.VAR.LIN", lin_vr, two_pairs_vr) +
                               rule + block("coeff.var.log", "COEFF.VAR.LOG", log_line, log_line) +
                               rule;
  // Read before FreeMemory, so WriteFitTable itself must have put out the buffered row and the
  // tables.
  const std::string text = TempDir::Read(name);
  EXPECT_EQ(text.substr(text.find("2003")), expected);

  // Shift 0 of the variance ratio of the discharges lands in the zone table.
  const double stored[] = {1.0, 1.0, 1.0 - 3.0 / 26.0, -9999.0};
  for (int j = 1; j <= 4; ++j) {
    // A count of 1 makes the mean of the zone equal to the stored ratio, also for zone 4 with its
    // -9999.
    EXPECT_EQ(s.zones[j].n, 1) << j;
    EXPECT_NEAR(s.zones[j].sx, stored[j - 1], 1e-12) << j;
  }
  s.FreeMemory();
}

}  // namespace
