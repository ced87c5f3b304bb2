// Fixtures of the interpolator tests: station files written by the test, the lines of
// a section, and one variable "temperature" over a tiny raster.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "meteo/meteoint.h"
#include "tests/support/diag_capture.h"
#include "tests/support/float_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"

namespace meteo_test {

struct Station {
  double altitude, x, y;
};

struct Record {
  long year, month, day, hour;
  std::vector<double> values;
};

// A station file: free first line, altitudes, x, y, a skipped fifth line, the records.
inline std::string StationText(const std::vector<Station>& stations,
                               const std::vector<Record>& records, int additional_columns = 0) {
  std::ostringstream out;
  out << "station file written by the test\n";
  const char* labels[] = {"altitude", "x", "y"};
  for (int line = 0; line < 3; ++line) {
    out << "YY MM DD " << labels[line];
    for (int a = 0; a < additional_columns; ++a) out << " extra" << a;
    for (const Station& s : stations)
      out << ' ' << (line == 0 ? s.altitude : line == 1 ? s.x : s.y);
    out << '\n';
  }
  out << "-- -- -- --\n";
  for (const Record& r : records) {
    out << r.year << ' ' << r.month << ' ' << r.day << ' ' << r.hour;
    for (int a = 0; a < additional_columns; ++a) out << " x" << a;
    for (double v : r.values) out << ' ' << v;
    out << " trailing comment\n";
  }
  return out.str();
}

// One record of a regression file: its date and the parameters p1..p11 at p[1..11].
struct RegressionRecord {
  long year, month, day, hour;
  std::array<float, 12> p;
};

// A text regression file: a header beginning "jr?mo", then one line per record.
inline std::string RegressionText(const std::vector<RegressionRecord>& records,
                                  const std::string& header =
                                      "jr mo dd hh a1 b1 z1 a2 b2 z2 a3 "
                                      "b3 tb tx ty") {
  std::string text = header + "\n";
  char number[32];
  for (const RegressionRecord& r : records) {
    text += std::to_string(r.year) + ' ' + std::to_string(r.month) + ' ' + std::to_string(r.day) +
            ' ' + std::to_string(r.hour);
    for (int k = 1; k <= 11; ++k) {
      std::snprintf(number, sizeof number, " %.9g", static_cast<double>(r.p[k]));
      text += number;
    }
    text += " trailing comment\n";
  }
  return text;
}

// A binary regression file: 76-byte little-endian records, no header.
inline std::string RegressionBinary(const std::vector<RegressionRecord>& records) {
  std::string bytes;
  for (const RegressionRecord& r : records) {
    for (long v : {r.year, r.month, r.day, r.hour}) {
      const auto u = static_cast<unsigned long long>(v);
      for (int b = 0; b < 8; ++b) bytes += static_cast<char>((u >> (8 * b)) & 0xff);
    }
    bytes += LittleEndianFloats(std::vector<float>(r.p.begin() + 1, r.p.end()));
  }
  return bytes;
}

// The lines of a section (method 1 unless set), each with its label as a comment.
struct SectionValues {
  std::string method = "1";
  std::string station_line;
  std::string regression_line = "none";  // file, EDR parameters or lapse rate by method
  std::string fraction = "0.5";
  std::string scaling = "1.0";
  std::string statistics = "temperature.stat 0";
  std::string nodata = "9999";
  std::string weight = "2";
  std::string radius = "10000";
  std::string slope = "0";
  std::string ratio = "1";
  std::string lower = "-1000", lower_replacement = "-1000";
  std::string upper = "1000", upper_replacement = "1000";
  std::string scenario = "0";
  std::vector<std::string> scenario_lines;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = {
        method + "   interpolation method",
        station_line,
        regression_line + "   regression file, parameters or lapse rate",
        "temperature.grd   result grid",
        "0   write code",
        scaling + "   scaling factor",
        statistics + "   statistics file and code",
        nodata + "   nodata value",
        weight + "   idw weight",
        fraction + "   idw fraction",
        radius + "   maximum distance",
        slope + "   slope of the anisotropy",
        ratio + "   anisotropy b/a",
        lower + "   lower limit",
        lower_replacement + "   lower replacement",
        upper + "   upper limit",
        upper_replacement + "   upper replacement",
        scenario + "   scenario use",
    };
    lines.insert(lines.end(), scenario_lines.begin(), scenario_lines.end());
    return lines;
  }
};

// One variable "temperature" over a tiny raster whose cell coordinates and elevations
// the test sets.
class MeteoRun {
 public:
  // zones: nodata (the run's nodata value) outside the area.
  MeteoRun(int rows, int cols, std::vector<float> zones, float nodata = TinyRaster::nodata)
      : raster(rows, cols, zones, 1000.f, capture.Diag(), nodata),
        registry(statfile_registry_entries) {
    raster.AddGrid("[elevation_model]", 0.f);  // entry 2
    raster.AddGrid("RelCellArea", 1.f);
    raster.AddGrid("CoordX", 0.f);
    raster.AddGrid("CoordY", 0.f);
  }

  // Sets the coordinates of cell (r, c).
  void Place(int r, int c, float x, float y) {
    raster.Grid("CoordX")[r][c] = x;
    raster.Grid("CoordY")[r][c] = y;
  }
  void Place(int r, int c, float x, float y, float z) {
    Place(r, c, x, y);
    raster.Grid("[elevation_model]")[r][c] = z;
  }

  std::string WriteStations(const std::vector<Station>& stations,
                            const std::vector<Record>& records, int additional_columns = 0,
                            const std::string& name = "stations.txt") {
    return dir.Write(name, StationText(stations, records, additional_columns));
  }

  // An interpolator of the variable with the section of these lines.
  std::unique_ptr<meteointerpol> Make(const std::vector<std::string>& lines,
                                      const std::string& variable = "temperature") {
    std::string text = "[model_time]\n0\n1\n1\n2001\n[" + variable + "]\n";
    for (const std::string& l : lines) text += l + "\n";
    const std::string control = dir.Write("control.$$$", text);
    modelobject& o = raster.object();
    int error = -1;
    const std::string output_dir = dir.Dir().string() + "/";
    output_dir_text = output_dir;
    try {
      auto m = std::make_unique<meteointerpol>(
          error, capture.Diag(), registry.data(), statfile_registry_count, variable, 0.f,
          o.xllcorner, o.yllcorner, o.cellsize, o.nodata_value, control, progress_interval, 0,
          nullptr, o.memory_grids, o.FreeGridIndex(), o.zone_index, o.zones, o.row_extents,
          o.nzones, o.max_zone_code, nullptr, 1, 1, nullptr, o.ncols, o.nrows, start[0], start[1],
          start[2], start[3], end[0], end[1], end[2], end[3], 0, nullptr, output_dir_text.c_str());
      EXPECT_EQ(error, 0);
      return m;
    } catch (int code) {
      EXPECT_EQ(error, code) << "the error output holds the thrown code";
      throw;
    }
  }
  std::unique_ptr<meteointerpol> Make(const SectionValues& v,
                                      const std::string& variable = "temperature") {
    return Make(v.Lines(), variable);
  }

  // Interpolates the current record at its own date.
  void Step(meteointerpol& m) {
    long h, d, mo, y;
    m.GetActualDate(h, d, mo, y);
    m.Interpolate(h, d, mo, y);
  }

  float** Result() { return raster.Grid("temperature"); }

  DiagCapture capture;
  TempDir dir;
  TinyRaster raster;
  std::vector<statfile_entry> registry;
  int progress_interval = 1;        // [h]
  long start[4] = {0, 1, 1, 2001};  // hour, day, month, year
  long end[4] = {23, 31, 12, 2001};
  std::string output_dir_text;
};

// A field of stations at several altitudes over a sloping raster larger than a thread's
// share of rows.
class MeteoOnWideRaster : public ::testing::Test {
 protected:
  static constexpr int rows = 48, cols = 64;
  MeteoOnWideRaster() : run(rows, cols, std::vector<float>(rows * cols, 1.f)) {
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c)
        run.Place(r, c, 100.f * c, 100.f * (rows - r), 200.f + 10.f * r + 5.f * c);
    unsigned seed = 12345;
    auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % 10000;
    };
    std::vector<Station> stations;
    std::vector<double> record;
    for (int i = 0; i < 30; ++i) {
      stations.push_back({300.0 + 70 * i, 0.64 * next(), 0.48 * next()});
      record.push_back(0.01 * next());
    }
    records = {{2001, 1, 1, 0, record}};
    station_file = run.WriteStations(stations, records);
  }
  // Interpolates the record with the given thread count and returns the grid.
  std::vector<float> GridWithThreads(meteointerpol& m, int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    omp_set_schedule(omp_sched_dynamic, 1);
    run.Step(m);
    omp_set_num_threads(before);
    std::vector<float> grid;
    for (int r = 1; r <= rows; ++r)
      grid.insert(grid.end(), &m.result_grid[r][1], &m.result_grid[r][1] + cols);
    return grid;
  }
  MeteoRun run;
  std::vector<Record> records;
  std::string station_file;
};

}  // namespace meteo_test
