#include "framework/zonalstatistic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/row_sums.h"
#include "framework/zone_cells.h"
#include "tests/support/diag_capture.h"
#include "tests/support/omp_threads.h"
#include "tests/support/temp_dir.h"

namespace {

// Zone table 0..n: codes and area shares as given; record 0 holds the area [km2].
std::vector<zone_record> Zones(const std::vector<std::pair<int, double>>& code_rel) {
  std::vector<zone_record> z(code_rel.size() + 1);
  z[0].rel = 12.5;
  for (size_t i = 0; i < code_rel.size(); ++i) {
    z[i + 1].zonenwert = code_rel[i].first;
    z[i + 1].rel = code_rel[i].second;
  }
  return z;
}

// Four zones with the codes 1, 3, 5, 7 and shares 0.1 .. 0.4.
std::vector<zone_record> FourZones() {
  return Zones({{1, 0.1}, {3, 0.2}, {5, 0.3}, {7, 0.4}});
}

// Step t (1-based, hourly from 2000-01-01 00): zone i gets a cell 10i + t with weight 1
// and a cell 10i + t + 4 with weight 3, so its mean of the step is 10i + t + 3.
void FeedHourlySteps(zonalstatistic& s, int first, int last) {
  for (int t = first; t <= last; ++t) {
    s.BeginStep();
    for (int i = 1; i <= 4; ++i) {
      s.Add(0, 0, i, 10.0 * i + t, 1.0);
      s.Add(0, 0, i, 10.0 * i + t + 4, 3.0);
    }
    s.EndStep(2000, 1, 1 + (t - 1) / 24, (t - 1) % 24, 1);
  }
}

long LineCount(const std::string& text) {
  return std::count(text.begin(), text.end(), '\n');
}

struct StatcodeCase {
  const char* name;
  int statcode;
  int precision;
  std::vector<int> output_list;  // element 0 the count
  int steps;
  int expected_err;
  const char* expected_file;     // null: no file
  const char* expected_message;  // null: none expected
};

TEST(ZonalStatistic, StatcodesWriteTheirHeaderAndRows) {
  const char* four_zone_header =
      "YY\tMM\tDD\tHH\t\"1\"\t\"3\"\t\"5\"\t\"7\"\ttot_average\n"
      "precipitation_submodel:snow_model\n"
      "--\t--\t--\t--\t0.1000000\t0.2000000\t0.3000000\t0.4000000\t1.0000\n";
  const std::string daily_mean = std::string(four_zone_header) +
                                 "2000\t 1\t 1\t23\t25.5\t35.5\t45.5\t55.5\t45.5\n"
                                 "2000\t 1\t 2\t23\t49.5\t59.5\t69.5\t79.5\t69.5\n";
  // Zone i sums 10i + t + 3 over t = 1..24: 240i + 372; over t = 25..48: 240i + 948.
  const std::string daily_sum = std::string(four_zone_header) +
                                "2000\t 1\t 1\t23\t612.0\t852.0\t1092.0\t1332.0\t1092.0\n"
                                "2000\t 1\t 2\t23\t1188.0\t1428.0\t1668.0\t1908.0\t1668.0\n";
  const std::vector<StatcodeCase> cases = {
      {"off and not registered", 1000, 3, {0}, 2, 0, nullptr, nullptr},
      {"total mean every step",
       1001,
       3,
       {0},
       2,
       0,
       "YY\tMM\tDD\tHH\ttot_average\n"
       "precipitation_submodel:snow_model\n"
       "--\t--\t--\t--\t1.0000\n"
       "2000\t 1\t 1\t 0\t34.000\n"
       "2000\t 1\t 1\t 1\t35.000\n",
       nullptr},
      {"daily mean of all cells and steps, six digits",
       2024,
       99,
       {0},
       48,
       0,
       daily_mean.c_str(),
       nullptr},
      {"daily sum of hourly means", 4024, 1, {0}, 48, 0, daily_sum.c_str(), nullptr},
      {"listed zones 3 and 7, total over all",
       5001,
       2,
       {2, 3, 7},
       1,
       0,
       "YY\tMM\tDD\tHH\t\"3\"\t\"7\"\ttot_average\n"
       "precipitation_submodel:snow_model\n"
       "--\t--\t--\t--\t0.2000000\t0.4000000\t1.0000\n"
       "2000\t 1\t 1\t 0\t24.00\t44.00\t34.00\n",
       nullptr},
      {"listed code without zone",
       5001,
       2,
       {2, 3, 4},
       0,
       1,
       nullptr,
       "there is a code in the output list which no zone exists for (4)"},
      // The soil's subbasins may have codes of their own: a file of every subbasin needs none
      // of the listed ones.
      {"code without zone in the list of a file of every subbasin",
       4024,
       1,
       {2, 3, 4},
       48,
       0,
       daily_sum.c_str(),
       nullptr},
      {"no steps per row: header only", 2000, 3, {0}, 3, 0, four_zone_header, nullptr},
  };
  for (const StatcodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    TempDir dir;
    std::vector<statfile_entry> registry(statfile_registry_entries);
    std::vector<zone_record> zones = FourZones();
    zones[2].sx = 77;  // an object that is off must leave the table alone
    std::string name = dir.Path("stat.txt");
    int err = -1;
    zonalstatistic s(&err, diag.Diag(), registry.data(), statfile_registry_count, nullptr, 0, 0,
                     zones.data(), 4, c.statcode, c.precision, name, "/unused/", c.output_list[0],
                     c.output_list.data());
    EXPECT_EQ(err, c.expected_err);
    if (c.expected_message != nullptr) {
      EXPECT_NE(diag.ConsoleText().find(c.expected_message), std::string::npos)
          << diag.ConsoleText();
    }
    if (err != 0) continue;

    const int entry =
        s.WriteHeader("precipitation", "snow_model", registry.data(), statfile_registry_count);
    FeedHourlySteps(s, 1, c.steps);
    s.FreeMemory();
    if (c.expected_file == nullptr) {
      EXPECT_EQ(entry, -1);
      EXPECT_FALSE(registry[0].InUse());
      EXPECT_FALSE(std::filesystem::exists(name));
      EXPECT_EQ(zones[2].sx, 77);
    } else {
      EXPECT_EQ(entry, 0);
      EXPECT_EQ(TempDir::Read(name), c.expected_file);
    }
  }
}

// A run stopped from outside after 30 hourly steps, 6 of them into the second day: each file
// whose interval is under way ends with a row of those steps, dated with the last, formed as
// a whole day's row (the pooled mean, or the sum), written once whether the end of the run
// flushes first or only frees; the release of a run that reaches its end date, and a file of
// a row per step or of none, write no such row.
TEST(ZonalStatistic, StoppedRunEndsTheIntervalUnderWayWithARowOfItsSteps) {
  const char* day_one_mean = "2000\t 1\t 1\t23\t25.5\t35.5\t45.5\t55.5\t45.5\n";
  const char* day_one_sum = "2000\t 1\t 1\t23\t612.0\t852.0\t1092.0\t1332.0\t1092.0\n";
  struct Case {
    const char* name;
    int statcode, precision, steps;
    bool stopped, flushed_first;
    std::string rows;  // after the header
  };
  // Steps 25..30 of day 2: zone i means 10i + t + 3, pooled 10i + 30.5, summed 60i + 183.
  const Case cases[] = {
      {"daily mean", 2024, 99, 30, true, false,
       std::string(day_one_mean) + "2000\t 1\t 2\t 5\t40.5\t50.5\t60.5\t70.5\t60.5\n"},
      {"daily sum, flushed then freed", 4024, 1, 30, true, true,
       std::string(day_one_sum) + "2000\t 1\t 2\t 5\t243.0\t303.0\t363.0\t423.0\t363.0\n"},
      {"listed zones, mean", 5024, 1, 30, true, false,
       "2000\t 1\t 1\t23\t35.5\t55.5\t45.5\n2000\t 1\t 2\t 5\t50.5\t70.5\t60.5\n"},
      {"total only, sum", 3024, 1, 30, true, false,
       "2000\t 1\t 1\t23\t1092.0\n2000\t 1\t 2\t 5\t363.0\n"},
      {"the end date inside a day", 4024, 1, 30, false, true, day_one_sum},
      {"stopped at the end of a day", 4024, 1, 24, true, true, day_one_sum},
      {"a row per step", 2001, 1, 2, true, false,
       "2000\t 1\t 1\t 0\t14.0\t24.0\t34.0\t44.0\t34.0\n"
       "2000\t 1\t 1\t 1\t15.0\t25.0\t35.0\t45.0\t35.0\n"},
      {"no rows", 2000, 1, 30, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    TempDir dir;
    std::vector<zone_record> zones = FourZones();
    const int list[] = {2, 3, 7};
    std::string name = dir.Path("stat.txt");
    int err = -1;
    zonalstatistic s(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, zones.data(), 4, c.statcode,
                     c.precision, name, nullptr, 2, list);
    ASSERT_EQ(err, 0);
    s.WriteHeader("q", "m", nullptr, 0);
    FeedHourlySteps(s, 1, c.steps);
    {
      std::optional<stopped_run_rows> stop;
      if (c.stopped) stop.emplace();
      if (c.flushed_first) s.Flush();
      s.FreeMemory();
    }
    const std::string text = TempDir::Read(name);
    std::size_t body = 0;
    for (int line = 0; line < 3; ++line) body = text.find('\n', body) + 1;
    EXPECT_EQ(text.substr(body), c.rows);
  }
  EXPECT_FALSE(stopped_run_rows::Active());
}

// Weights [1..2][1..2]: 0.5, nodata; 2, below nodata.
struct WeightGrid {
  float cells[3][3] = {{0, 0, 0}, {0, 0.5f, -9999.f}, {0, 2.f, -10000.f}};
  float* rows[3] = {cells[0], cells[1], cells[2]};
};

TEST(ZonalStatistic, WeightGridScalesCellsAndEmptyZonesCountZero) {
  DiagCapture diag;
  TempDir dir;
  WeightGrid w;
  std::vector<zone_record> zones = Zones({{10, 0.25}, {20, 0.75}});
  std::string name = dir.Path("w.txt");
  int err = -1;
  zonalstatistic s(&err, diag.Diag(), nullptr, 0, w.rows, 2, 2, zones.data(), 2, 2001, 4, name,
                   nullptr, 0, nullptr);
  ASSERT_EQ(err, 0);
  s.WriteHeader("q", "m", nullptr, 0);
  s.BeginStep();
  s.Add(1, 1, 1, 4.0, 2.0);   // c = 0.5: RelCellSum 1, sx 4
  s.Add(1, 2, 1, 10.0, 1.0);  // nodata weight counts 1: 2, 14
  s.Add(2, 1, 1, 1.0, 1.0);   // c = 2: 4, 16
  s.Add(2, 2, 1, 3.0, 1.0);   // below nodata counts 1: 5, 19
  s.Add(3, 1, 1, 1.0, 1.0);   // outside the grid counts 1: 6, 20
  s.EndStep(2000, 6, 15, 12, 1);
  // Zone 1: 20 / 6; zone 2 without cells: 0; total 0.25 * 20 / 6.
  EXPECT_DOUBLE_EQ(s.values[1], 20.0 / 6.0);
  EXPECT_DOUBLE_EQ(s.values[2], 0.0);
  EXPECT_DOUBLE_EQ(s.values[3], 0.25 * 20.0 / 6.0);
  s.FreeMemory();
  const std::string text = TempDir::Read(name);
  EXPECT_EQ(text.substr(text.rfind("2000")), "2000\t 6\t15\t12\t3.3333\t0.0000\t0.8333\n");
}

TEST(ZonalStatistic, AveragePoolsTheCellsOfAllStepsOfARow) {
  DiagCapture diag;
  TempDir dir;
  std::vector<zone_record> zones = Zones({{10, 0.25}, {20, 0.75}});
  std::string name = dir.Path("p.txt");
  int err = -1;
  zonalstatistic s(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, zones.data(), 2, 2002, 4, name,
                   nullptr, 0, nullptr);
  ASSERT_EQ(err, 0);
  s.WriteHeader("q", "m", nullptr, 0);
  for (int round = 0; round < 2; ++round) {  // the second row must not see the first
    s.BeginStep();
    s.Add(0, 0, 1, 1.0, 1.0);
    s.EndStep(2001, 1, 1, 2 * round, 1);
    s.BeginStep();
    s.Add(0, 0, 1, 4.0, 3.0);
    s.EndStep(2001, 1, 1, 2 * round + 1, 1);
  }
  s.FreeMemory();
  // (1 * 1 + 4 * 3) / (1 + 3) = 3.25, not the mean of the step means 2.5.
  const std::string text = TempDir::Read(name);
  EXPECT_EQ(text.substr(text.find("2001")),
            "2001\t 1\t 1\t 1\t3.2500\t0.0000\t0.8125\n"
            "2001\t 1\t 1\t 3\t3.2500\t0.0000\t0.8125\n");
}

TEST(ZonalStatistic, FullBufferFlushesItselfAndFlushAndFreeMemoryAppend) {
  DiagCapture diag;
  TempDir dir;
  std::vector<zone_record> zones = Zones({{1, 0.5}, {2, 0.25}, {3, 0.25}});
  std::string name = dir.Path("buffer.txt");
  int err = -1;
  zonalstatistic s(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, zones.data(), 3, 2001, 3, name,
                   nullptr, 0, nullptr);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(s.capacity, 262143 / (4 * 4 + 32));  // 5461 rows
  s.WriteHeader("q", "m", nullptr, 0);
  auto step = [&](long t) {
    s.BeginStep();
    for (int i = 1; i <= 3; ++i) s.Add(0, 0, i, 1.0 * i, 1.0);
    s.EndStep(2000 + t / 10000, 1, 1, t % 10000, 1);
  };
  for (long t = 1; t < 5461; ++t) step(t);
  EXPECT_EQ(LineCount(TempDir::Read(name)), 3);
  step(5461);
  EXPECT_EQ(LineCount(TempDir::Read(name)), 3 + 5461);
  EXPECT_NE(diag.ConsoleText().find("write " + name + "(262128 of 262143 buffer-bytes)\n"),
            std::string::npos)
      << diag.ConsoleText();

  step(5462);
  step(5463);
  s.Flush();
  EXPECT_NE(diag.ConsoleText().find("(96 of 262143 buffer-bytes)"), std::string::npos);
  EXPECT_EQ(LineCount(TempDir::Read(name)), 3 + 5463);
  s.Flush();  // nothing held: nothing written
  step(5464);
  s.FreeMemory();
  const std::string text = TempDir::Read(name);
  EXPECT_EQ(LineCount(text), 3 + 5464);
  // Zone means 1, 2, 3; total 0.5 + 0.5 + 0.75.
  EXPECT_EQ(text.substr(text.rfind("2000")), "2000\t 1\t 1\t5464\t1.000\t2.000\t3.000\t1.750\n");
}

TEST(ZonalStatistic, RegistryTakesConsecutiveEntriesUpToItsCount) {
  DiagCapture diag;
  TempDir dir;
  std::vector<statfile_entry> registry(statfile_registry_entries);
  double taken = 0;
  for (int k = 0; k < 98; ++k) registry[k].values = &taken;
  std::vector<zone_record> zones[3] = {FourZones(), FourZones(), FourZones()};
  const std::string out_dir = dir.Dir().string() + "/";
  std::string names[3] = {"a.txt", "b.txt", "c.txt"};
  std::vector<std::unique_ptr<zonalstatistic>> stats;
  for (int k = 0; k < 3; ++k) {
    int err = -1;
    stats.push_back(std::make_unique<zonalstatistic>(
        &err, diag.Diag(), registry.data(), statfile_registry_count, nullptr, 0, 0, zones[k].data(),
        4, 2001, 3, names[k], out_dir.c_str(), 0, nullptr));
    ASSERT_EQ(err, 0);
  }
  EXPECT_EQ(names[0], out_dir + "a.txt");  // prefixed in the caller's text
  EXPECT_EQ(stats[0]->WriteHeader("runoff", "soil", registry.data(), statfile_registry_count), 98);
  EXPECT_EQ(stats[1]->WriteHeader("runoff", "soil", registry.data(), statfile_registry_count), 99);
  EXPECT_EQ(stats[2]->WriteHeader("runoff", "soil", registry.data(), statfile_registry_count), -1);
  EXPECT_FALSE(registry[100].InUse());
  EXPECT_TRUE(std::filesystem::exists(out_dir + "c.txt"));

  const statfile_entry& e = registry[98];
  EXPECT_EQ(e.value_count, 5);
  ASSERT_NE(e.series_name, nullptr);
  EXPECT_EQ(*e.series_name, "runoff_submodel:soil");
  const std::int64_t codes[] = {1, 3, 5, 7, 0};
  const double shares[] = {0.1, 0.2, 0.3, 0.4, 1.0};
  for (int k = 1; k <= 5; ++k) {
    EXPECT_EQ(e.zone_codes[k], codes[k - 1]) << k;
    EXPECT_DOUBLE_EQ(e.area_shares[k], shares[k - 1]) << k;
    EXPECT_EQ(e.coupling_sums[k], 0) << k;
  }
  FeedHourlySteps(*stats[0], 1, 1);  // the registry shows the latest values
  EXPECT_DOUBLE_EQ(e.values[1], 14.0);
  EXPECT_DOUBLE_EQ(e.values[5], 34.0);

  stats[0]->FreeMemory();  // the entry no longer points into freed arrays
  EXPECT_FALSE(registry[98].InUse());
  EXPECT_TRUE(registry[99].InUse());
  stats[1]->FreeMemory();
  stats[2]->FreeMemory();
}

// Rows that can no longer be written (a folder stands in the file's place), whether the
// flush at the end of the run or the release meets the fault first: the failure is thrown
// and named once, and still the entry leaves the registry, which must not point into arrays
// that are gone.
TEST(ZonalStatistic, ReleasedEntryLeavesTheRegistryWhenItsRowsCannotBeWritten) {
  for (const bool flushed_first : {false, true}) {
    SCOPED_TRACE(flushed_first ? "flushed, then released" : "released");
    DiagCapture diag;
    TempDir dir;
    std::vector<statfile_entry> registry(statfile_registry_entries);
    std::vector<zone_record> zones = FourZones();
    const std::string out_dir = dir.Dir().string() + "/";
    std::string name = "a.txt";
    int err = -1;
    zonalstatistic s(&err, diag.Diag(), registry.data(), statfile_registry_count, nullptr, 0, 0,
                     zones.data(), 4, 2001, 3, name, out_dir.c_str(), 0, nullptr);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(s.WriteHeader("runoff", "soil", registry.data(), statfile_registry_count), 0);
    FeedHourlySteps(s, 1, 2);
    std::filesystem::remove(name);
    std::filesystem::create_directory(name);
    const std::string entry = "error opening \n" + name + ": Is a directory";
    if (flushed_first) {
      ExpectFatalEntry(err::statfile_open, entry, [&] { s.Flush(); });
      s.FreeMemory();
    } else {
      ExpectFatalEntry(err::statfile_open, entry, [&] { s.FreeMemory(); });
    }
    EXPECT_FALSE(registry[0].InUse());
    s.FreeMemory();  // nothing left to write
    const std::string text = diag.ConsoleText();
    const std::size_t first = text.find("error opening");
    EXPECT_EQ(text.find("error opening", first + 1), std::string::npos) << text;
  }
}

// Cells of 60 rows added from a parallel loop into the rows' sums, plus a cell outside the
// grid added directly: the zone means of both steps come out bit for bit the same on 1 and
// 4 threads and equal the plain serial sums to rounding (the second step sees no leftovers).
TEST(ZonalStatistic, RowSumsGiveTheSameMeansOnAnyThreadCount) {
  constexpr int rows = 60, cols = 7;
  auto value = [](int r, int c) { return std::ldexp(1.0 + 0.1 * c, (r * 7 + c * 3) % 41 - 20); };
  auto run = [&](int threads, bool row_sums) {
    DiagCapture diag;
    TempDir dir;
    std::vector<zone_record> zones = Zones({{10, 0.5}, {20, 0.25}, {30, 0.25}});
    std::string name = dir.Path("r.txt");
    int err = -1;
    zonalstatistic s(&err, diag.Diag(), nullptr, 0, nullptr, rows, cols, zones.data(), 3, 2001, 99,
                     name, nullptr, 0, nullptr);
    EXPECT_EQ(err, 0);
    s.WriteHeader("q", "m", nullptr, 0);
    if (row_sums) s.UseRowSums();
    std::vector<double> means;
    for (int step = 0; step < 2; ++step) {
      ScopedThreads use(threads);
      s.BeginStep();
      s.Add(0, 0, 2, 1e6, 1.0);
#pragma omp parallel for schedule(dynamic, 1)
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) s.Add(r, c, 1 + (r + c) % 3, value(r, c) + step, 0.5);
      s.EndStep(2000, 1, 1, step, 1);
      means.insert(means.end(), s.values.begin() + 1, s.values.begin() + 5);
    }
    s.FreeMemory();
    return means;
  };
  const std::vector<double> one = run(1, true), four = run(4, true), serial = run(1, false);
  ASSERT_EQ(one.size(), 8u);
  EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0);
  for (std::size_t i = 0; i < one.size(); ++i)
    EXPECT_NEAR(one[i], serial[i], 1e-13 * std::abs(serial[i])) << i;
  EXPECT_GT(one[1], 1e3) << "the direct cell counts in zone 2";
}

// Cells whose values span many magnitudes, so that any other order of addition rounds
// differently: added zone by zone in parallel (each zone's cells in row order, into sums
// stored back afterwards), the records equal those of a serial pass over the rows bit for
// bit, with a weight grid that has nodata, cells outside the row extents, cells of zone 0
// and cells of no zone.
TEST(ZonalStatistic, ZoneByZoneInParallelEqualsTheSerialPassBitForBit) {
  constexpr int rows = 40, cols = 9, nzones = 3;
  std::vector<float> weight_cells(static_cast<std::size_t>(rows + 1) * (cols + 1));
  std::vector<float*> weight(rows + 1);
  std::vector<row_extent> extents(rows + 1);
  for (int r = 1; r <= rows; ++r) {
    weight[r] = weight_cells.data() + static_cast<std::size_t>(r) * (cols + 1);
    for (int c = 1; c <= cols; ++c) weight[r][c] = (r + c) % 5 == 0 ? -9999.f : 0.25f * (c % 4 + 1);
    extents[r] = r % 7 == 0 ? row_extent{} : row_extent{1 + r % 3, cols - r % 2};
  }
  auto zone = [](int r, int c) { return (r * 3 + c) % 6 - 1; };  // -1 and 4 add to none
  auto value = [](int r, int c) { return std::ldexp(1.0 + 0.1 * c, (r * 7 + c * 3) % 41 - 20); };
  auto table = [&](bool parallel) {
    DiagCapture diag;
    TempDir dir;
    std::vector<zone_record> zones = Zones({{10, 0.5}, {20, 0.25}, {30, 0.25}});
    std::string name = dir.Path("z.txt");
    int err = -1;
    zonalstatistic s(&err, diag.Diag(), nullptr, 0, weight.data(), rows, cols, zones.data(), nzones,
                     2001, 99, name, nullptr, 0, nullptr);
    EXPECT_EQ(err, 0);
    s.BeginStep();
    if (!parallel) {
      for (int r = 1; r <= rows; ++r)
        for (int c = extents[r].first; c <= extents[r].last; ++c)
          if (zone(r, c) >= 0 && zone(r, c) <= nzones) s.Add(r, c, zone(r, c), value(r, c), 0.5);
    } else {
      zone_cells cells;
      cells.Build(rows, extents.data(), nzones, zone);
      ScopedThreads use(4);
#pragma omp parallel for schedule(dynamic, 1)
      for (int z = 0; z <= nzones; ++z) {
        zone_sums sum{zones[z].n, zones[z].sx, zones[z].RelCellSum};
        for (const zone_cells::cell* e = cells.begin(z); e != cells.end(z); ++e)
          s.AddTo(sum, e->r, e->c, value(e->r, e->c), 0.5);
        zones[z].n = sum.n;
        zones[z].sx = sum.sx;
        zones[z].RelCellSum = sum.RelCellSum;
      }
    }
    std::vector<double> sums;
    for (const zone_record& z : zones) sums.insert(sums.end(), {z.n, z.sx, z.RelCellSum});
    return sums;
  };
  const std::vector<double> serial = table(false), parallel = table(true);
  ASSERT_EQ(parallel.size(), serial.size());
  EXPECT_EQ(std::memcmp(parallel.data(), serial.data(), serial.size() * sizeof(double)), 0);
  EXPECT_GT(serial[0], 0) << "zone 0 has cells";
}

// Folding in parallel over the slots adds each slot's rows in row order, as the serial fold.
TEST(RowSums, FoldSlotsEqualsFoldBitForBitAndZeroes) {
  constexpr int rows = 50, slots = 37;
  auto fill = [](row_sums<zone_sums>& p) {
    p.Resize(rows, slots);
    for (int r = 1; r <= rows; ++r)
      for (int s = 0; s < slots; ++s)
        p.At(r, s) = {1.0 + r, std::ldexp(1.0 + 0.01 * s, (r * 11 + s * 5) % 61 - 30), 0.1 * r};
  };
  row_sums<zone_sums> a, b;
  fill(a);
  fill(b);
  std::vector<zone_sums> serial(slots), parallel(slots);
  a.Fold([&](int s, const zone_sums& p) { serial[s] += p; });
  {
    ScopedThreads use(4);
    b.FoldSlots([&](int s, const zone_sums& p) { parallel[s] += p; });
  }
  EXPECT_EQ(std::memcmp(serial.data(), parallel.data(), slots * sizeof(zone_sums)), 0);
  for (int r = 1; r <= rows; ++r)
    for (int s = 0; s < slots; ++s) ASSERT_EQ(b.At(r, s).sx, 0.0);
}

// Partial sums made again over memory that held sums start zero, on one thread and several.
TEST(ZonalStatistic, RowSumsMadeAgainStartZero) {
  constexpr int rows = 400, slots = 8;  // large enough to be zeroed by threads
  for (int threads : {1, 4}) {
    ScopedThreads use(threads);
    row_sums<zone_sums> parts;
    for (int round = 0; round < 2; ++round) {
      parts.Resize(rows, slots);
      for (int r = 1; r <= rows; ++r)
        for (int z = 0; z < slots; ++z) {
          const zone_sums& p = parts.At(r, z);
          ASSERT_TRUE(p.n == 0 && p.sx == 0 && p.RelCellSum == 0) << threads << " " << r;
          parts.At(r, z) = {1, 2, 3};
        }
      parts.Release();
      EXPECT_TRUE(parts.Empty());
    }
  }
}

// The line break after "opening" is the file's own (the diagnostics file shows it as ";");
// the system's reason follows the name, with the folder when it is missing.
TEST(ZonalStatistic, UnwritableFileIsFatal) {
  DiagCapture diag;
  TempDir dir;
  std::filesystem::create_directory(dir.Path("stat.txt"));
  struct Case {
    const char* name;
    std::string file, entry;
  };
  const Case cases[] = {
      {"a folder that does not exist", dir.Path("missing/stat.txt"),
       "error opening \n" + dir.Path("missing/stat.txt") +
           ": No such file or directory (the folder " + dir.Path("missing/") + " does not exist)"},
      {"a folder of the file's name", dir.Path("stat.txt"),
       "error opening \n" + dir.Path("stat.txt") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<zone_record> zones = FourZones();
    std::string name = c.file;
    int err = -1;
    zonalstatistic s(&err, diag.Diag(), nullptr, 0, nullptr, 0, 0, zones.data(), 4, 1001, 3, name,
                     nullptr, 0, nullptr);
    ASSERT_EQ(err, 0);
    ExpectFatalEntry(err::statfile_open, c.entry, [&] { s.WriteHeader("q", "m", nullptr, 0); });
  }
}

}  // namespace
