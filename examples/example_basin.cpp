// Writes a small synthetic basin for a Pylor run: a valley of 80 x 60 cells of 100 m
// draining south, three subbasins, elevation, soil and land-use code grids, five
// stations with hourly temperature, precipitation, humidity, wind speed and relative
// sunshine for March 2001, a regular mesh of 4 x 3 virtual stations with the global
// radiation, the air pressure at sea level and its change with elevation, a regression
// file of the humidity, and the control
// files "example.cntrl" and "example_regional.cntrl" (two regions and the regional
// superposition) that run it with the radiation correction for slope, aspect and cast
// shadows and the potential evapotranspiration on; the first also runs the snow model (two
// dynamic glaciers on the highest ground, permafrost under the alpine meadow) and the soil
// model under it (travel times of surface water to the outlets, a control point), with
// surface routing of the water left on the ground to a river along the valley floor. A third,
// "example_lake.cntrl", runs the first's settings for a few days with a lake in a depression
// of the lower subbasin (its own elevation grid), surface routing off, and writes into
// out_lake/.
//
// usage: pylor_example_basin <directory> [--rows N] [--cols N] [--days N]
// Another size stretches the same valley over the grid, with about one subbasin per 20,000
// cells (at least three), each draining through the one below it to the outlet of the lowest,
// whose reservoir, lake and cropland move with it; --days shortens the period (from 1 March). The
// directory gets grids/, meteo/, out/, out_regional/ and the two control files; run pylor from
// there with both.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "example_landuse.h"

namespace fs = std::filesystem;

namespace {

int ncols = 80, nrows = 60;
// Stretch of the default valley to the chosen size; 1 keeps the default exactly.
double sx = 1, sy = 1;
int zones = 3;  // subbasins, numbered from the north
constexpr double cellsize_m = 100;
constexpr double xll = 600000, yll = 200000;  // lower-left corner [m]
constexpr double nodata = -9999;
constexpr double pi = 3.14159265358979;
int days = 31;  // from 1 March 2001
constexpr int march_days = 31;

// Column of the valley floor in a row (1 = northern edge).
double ValleyAxis(int row) {
  return 40.0 * sx + 6.0 * sx * std::sin(row / (10.0 * sy));
}

// Inside the basin: an ellipse around the valley.
bool Inside(int row, int col) {
  const double dx = (col - ValleyAxis(row)) / (34.0 * sx);
  const double dy = (row - (nrows + 1) / 2.0) / (29.0 * sy);
  return dx * dx + dy * dy <= 1.0;
}

// Elevation [m]: rising to the north and away from the valley floor.
double Elevation(int row, int col) {
  const double across = std::fabs(col - ValleyAxis(row)) / sx;
  return 450.0 + 14.0 * (nrows - row) / sy + 6.0 * std::pow(across, 1.4);
}

// Subbasins by distance down the valley, in bands of rows: 1 the uppermost.
int Zone(int row) {
  return static_cast<int>((static_cast<long>(row) * zones + nrows - 1) / nrows);
}
int ZoneLastRow(int zone) {
  return static_cast<int>(static_cast<long>(zone) * nrows / zones);
}

// Soil: 2 = loam on the valley floor, 1 = sandy loam on the slopes.
int Soil(int row, int col) {
  return std::fabs(col - ValleyAxis(row)) < 6 * sx ? 2 : 1;
}

// Depth of a cell's soil column [m]: the layers of its soil type in [soil_table]
// (loam 0.3 + 3 x 1.2 m, sandy loam 0.2 + 3 x 0.8 m).
double SoilDepth(int row, int col) {
  return Soil(row, col) == 2 ? 3.9 : 2.6;
}

// Land use: 1 = grassland on the floor, 2 = forest on the slopes, 3 = alpine meadow,
// 4 = tilled cropland on the floor of the lower subbasin.
int Landuse(int row, int col) {
  if (Elevation(row, col) > 1300) return 3;
  if (std::fabs(col - ValleyAxis(row)) >= 6 * sx) return 2;
  return Zone(row) == zones ? 4 : 1;
}

// Static glacier: ice above 1720 m, firn from 1680 m, none below.
double IceFirn(int row, int col) {
  const double z = std::round(Elevation(row, col));
  return z > 1720 ? 1 : z > 1680 ? 2 : 0;
}

// Dynamic glaciers: whole cells where the static grid has ice or firn, half cells at the
// edge from 1650 m; the glacier west of the valley axis is code 1, the eastern code 2.
double GlacierFraction(int row, int col) {
  const double z = std::round(Elevation(row, col));
  return IceFirn(row, col) > 0 ? 1 : z > 1650 ? 0.5 : 0;
}
double GlacierCode(int row, int col) {
  if (GlacierFraction(row, col) == 0) return nodata;
  return col < ValleyAxis(row) ? 1 : 2;
}

// Travel time of surface water to the outlet of its subbasin at the southern end [s]:
// down the valley at 0.5 m/s, across the slopes at 0.2 m/s.
double FlowTime(int row, int col) {
  const int outlet_row = ZoneLastRow(Zone(row));
  const double down = (outlet_row - row) * cellsize_m / 0.5;
  const double across = std::fabs(col - ValleyAxis(row)) * cellsize_m / 0.2;
  return std::round(down + across);
}

// The river: one cell wide along the valley floor.
bool River(int row, int col) {
  return col == static_cast<int>(std::lround(ValleyAxis(row)));
}

// Permafrost under the alpine meadow: its thaw coefficient [m/d^0.5] and thaw depth [m].
double ThawCoefficient(int row, int col) {
  return Landuse(row, col) == 3 ? 0.05 : nodata;
}
double ThawDepth(int row, int col) {
  return Landuse(row, col) == 3 ? 0 : nodata;
}

// The lake of example_lake.cntrl: a depression cut into the valley floor of the lower
// subbasin, 3 rows by 5 columns, 3 m deep at its centre and 1.5 m at its corners, whose
// water stands up to the floor's height at its downstream end. Its code is the lower
// subbasin's, whose reservoir element it becomes.
int LakeCode() {
  return zones;
}
constexpr int lake_days = 5;  // the lake run is short: the level table is what it checks
int LakeRow() {
  return ZoneLastRow(zones - 1) + (ZoneLastRow(zones) - ZoneLastRow(zones - 1)) * 3 / 10;
}
int LakeCol() {
  return static_cast<int>(std::lround(ValleyAxis(LakeRow())));
}
bool InLake(int row, int col) {
  return std::abs(row - LakeRow()) <= 1 && std::abs(col - LakeCol()) <= 2;
}
double LakeTop() {
  return std::round(Elevation(LakeRow() + 1, LakeCol()));
}
// Depth below the lake's top [m]: the maximum ponding of a lake cell. One corner is a shore
// cell whose ground lies at the top: it holds water only when the lake rises above it.
double LakeDepth(int row, int col) {
  if (!InLake(row, col)) return 0;
  if (row == LakeRow() - 1 && col == LakeCol() + 2) return 0;
  return 3 - 0.5 * (std::abs(row - LakeRow()) + std::abs(col - LakeCol()));
}
// Volume of the lake filled to its top [m3].
double LakeVolume() {
  double v = 0;
  for (int r = LakeRow() - 1; r <= LakeRow() + 1; ++r)
    for (int c = LakeCol() - 2; c <= LakeCol() + 2; ++c)
      v += LakeDepth(r, c) * cellsize_m * cellsize_m;
  return v;
}
double LakeElevation(int row, int col) {
  return InLake(row, col) ? LakeTop() - LakeDepth(row, col) : std::round(Elevation(row, col));
}
double LakeCodes(int row, int col) {
  return InLake(row, col) ? LakeCode() : nodata;
}

template <class F>
void WriteGrid(const fs::path& file, F&& value) {
  std::ofstream out(file);
  out << "ncols\t" << ncols << "\nnrows\t" << nrows << "\nxllcorner\t" << xll << "\nyllcorner\t"
      << yll << "\ncellsize\t" << cellsize_m << "\nnodata_value\t" << nodata << "\n";
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (c > 1) out << '\t';
      out << (Inside(r, c) ? value(r, c) : nodata);
    }
    out << '\n';
  }
}

struct station {
  const char* name;
  int row, col;  // position in the default grid
  station(const char* n, int r, int c)
      : name(n),
        row(static_cast<int>(std::lround(r * sy))),
        col(static_cast<int>(std::lround(c * sx))) {}
  double x() const { return xll + (col - 0.5) * cellsize_m; }
  double y() const { return yll + (nrows - row + 0.5) * cellsize_m; }
  double z() const { return Elevation(row, col); }
};

// Built after the size is known: the positions stretch with the grid.
std::vector<station> stations;
void PlaceStations() {
  stations = {{"Talboden", 52, 40},
              {"Mittelberg", 33, 28},
              {"Oberalp", 8, 44},
              {"Sonnhang", 25, 62},
              {"Schattwald", 45, 18}};
}

// Cloud cover of a day [-]: a few fronts pass through the month.
double Cloud(int day) {
  const double fronts = 0.5 + 0.45 * std::sin(day * 0.9) * std::cos(day * 0.37);
  return std::clamp(fronts, 0.05, 0.95);
}

// Precipitation of an hour at a station [mm/h]: only on cloudy days, more uphill.
double Precipitation(int day, int hour, const station& s) {
  const double cloud = Cloud(day);
  if (cloud < 0.6) return 0;
  const double pulse = std::max(0.0, std::sin(pi * ((hour + 3 * day) % 12) / 12.0));
  return std::round(10 * (cloud - 0.55) * 4.0 * pulse * (1 + (s.z() - 500) / 1500)) / 10;
}

double Temperature(int day, int hour, const station& s) {
  const double season = -1.0 + 6.0 * day / march_days;  // March warming [degC]
  const double daily = 5.0 * std::sin(2 * pi * (hour - 9) / 24.0) * (1 - 0.6 * Cloud(day));
  return std::round(10 * (season + daily - 0.0065 * (s.z() - 500))) / 10;
}

double Humidity(int day, int hour, const station&) {
  const double h = 70 + 25 * Cloud(day) - 10 * std::sin(2 * pi * (hour - 9) / 24.0);
  return std::round(std::clamp(h, 30.0, 100.0));
}

double Wind(int day, int hour, const station& s) {
  return std::round(10 * (1.5 + 3 * Cloud(day) + 0.8 * std::sin(2 * pi * hour / 24.0) +
                          (s.z() - 500) / 800)) /
         10;
}

// Relative sunshine duration [-]: the clear share of the day's sky, a little less uphill.
double Sunshine(int day, int, const station& s) {
  return std::round(100 * std::clamp(1 - Cloud(day) - 0.05 * (s.z() - 500) / 1000, 0.0, 1.0)) / 100;
}

double Radiation(int day, int hour, const station&) {
  if (hour < 6 || hour > 18) return 0;
  const double clear = (550 + 5 * day) * std::sin(pi * (hour - 6) / 12.0);
  return std::round(clear * (1 - 0.7 * Cloud(day)));
}

// A virtual station of the regular mesh over the basin: 4 columns 3000 m apart, 3 rows
// 3500 m apart, one node beyond the basin on every side.
struct mesh_node {
  std::string name;
  int column, row;  // 0..3 west to east, 0..2 south to north
  double x() const { return xll - 500 + 3000.0 * sx * column; }
  double y() const { return yll - 500 + 3500.0 * sy * row; }
  double z() const { return 0; }  // values at sea level
};

std::vector<mesh_node> MeshNodes() {
  std::vector<mesh_node> nodes;
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 4; ++column)
      nodes.push_back({"mesh" + std::to_string(column) + std::to_string(row), column, row});
  return nodes;
}

// Global radiation of the mesh [W/m2]: a little brighter to the east.
double MeshRadiation(int day, int hour, const mesh_node& n) {
  return std::round(Radiation(day, hour, stations.front()) *
                    (0.95 + 0.1 * (n.x() - xll) / (8000 * sx)));
}

// Air pressure at sea level [hPa]: fronts pass, a little lower to the north.
double SeaLevelPressure(int day, int, const mesh_node& n) {
  return std::round(10 * (1013 + 8 * std::sin(day * 0.7) - 3 * (n.y() - yll) / (6000 * sy))) / 10;
}

// Change of the air pressure with elevation [hPa/m].
double PressureGradient(int, int, const mesh_node& n) {
  return std::round(1e4 * -(0.118 + 0.004 * (n.x() - xll) / (8000 * sx))) / 1e4;
}

// Station file: a title, altitude, x and y rows, the names, then one row per hour.
template <class S, class F>
void WriteStations(const fs::path& file, const char* title, const std::vector<S>& sites,
                   F&& value) {
  std::ofstream out(file);
  out << title << "\n";
  out << "YY MM DD HH";
  for (const auto& s : sites) out << '\t' << std::lround(s.z());
  out << "\nYY MM DD HH";
  for (const auto& s : sites) out << '\t' << std::lround(s.x());
  out << "\nYY MM DD HH";
  for (const auto& s : sites) out << '\t' << std::lround(s.y());
  out << "\nYY MM DD HH";
  for (const auto& s : sites) out << '\t' << s.name;
  out << '\n';
  for (int d = 1; d <= days; ++d) {
    for (int h = 0; h < 24; ++h) {
      out << "2001 3 " << d << ' ' << h;
      for (const auto& s : sites) out << '\t' << value(d, h, s);
      out << '\n';
    }
  }
}
template <class F>
void WriteStations(const fs::path& file, const char* title, F&& value) {
  WriteStations(file, title, stations, value);
}

// Relative humidity at elevation z [m] in an hour [%]: the station value of the valley,
// moister uphill.
constexpr double humidity_per_m = 0.008;  // [%/m]
constexpr double humidity_base_m = 500;

// Regression file of the humidity (text form): per hour one line of the eleven
// parameters, the same line in the three zones and no horizontal trend.
void WriteHumidityRegression(const fs::path& file) {
  std::ofstream out(file);
  out << "jr mo dd hh a1 b1 z1 a2 b2 z2 a3 b3 trend_base trend_x trend_y\n";
  const station valley = stations.front();
  for (int d = 1; d <= days; ++d) {
    for (int h = 0; h < 24; ++h) {
      const double a = Humidity(d, h, valley) - humidity_per_m * humidity_base_m;
      out << "2001 3 " << d << ' ' << h;
      // Zone 1 below 0 m, zone 2 up to 5000 m, zone 3 above: one line.
      out << ' ' << a << ' ' << humidity_per_m << " 0 " << a << ' ' << humidity_per_m << " 5000 "
          << a << ' ' << humidity_per_m << " -10000 0 0\n";
    }
  }
}

// Section of one interpolated variable. method_line: the method with its comment;
// third_line: the regression file, the fit parameters or the lapse rate. The values are
// multiplied by scaling before the limits apply.
std::string MeteoSection(const std::string& name, const std::string& method_line,
                         const std::string& third_line, const std::string& grid,
                         const std::string& unit, int writecode, int statcode, double lower,
                         double upper, const std::string& scaling = "1.0") {
  return "[" + name + "]\n" + method_line + "\n" + "$meteo//" + name +
         ".dat         # station file\n" + third_line + "\n" + "$out//" + grid +
         "              # result grid\n" + std::to_string(writecode) + "     # write code\n" +
         scaling +
         "                              # scaling factor\n"
         "$out//" +
         grid.substr(0, grid.find('.')) + ".stat " + std::to_string(statcode) +
         "   # statistics file and statcode (daily rows)\n"
         "9999                             # station values beyond +-9999 are missing\n"
         "2                                # idw weight\n"
         "0.5                              # idw fraction (methods 3 and 11)\n" +
         // Wide enough for every cell of the stretched valley to reach a station.
         std::to_string(std::lround(20000 * std::max(sx, sy))) +
         "  # search radius [m]\n"
         "0                                # anisotropy: slope of the main axis [deg]\n"
         "1                                # anisotropy: ratio b/a\n" +
         std::to_string(lower) + "  # lower limit [" + unit + "]\n" + std::to_string(lower) +
         "  # ... replaced by\n" + std::to_string(upper) + "  # upper limit\n" +
         std::to_string(upper) +
         "  # ... replaced by\n"
         "0                                # no scenario\n\n";
}

// The precipitation correction of both runs: more snow than rain is lost in wind.
constexpr char precipitation_correction[] =
    "[precipitation_correction]\n"
    "1      # do it\n"
    "0.5    # threshold temperature [degC]: above rain, else snow\n"
    "1.02   # rain: factor at no wind [-]\n"
    "0.015  # rain: factor gain per wind speed [1/(m/s)]\n"
    "1.1    # snow: factor at no wind [-]\n"
    "0.08   # snow: factor gain per wind speed [1/(m/s)]\n"
    "\n";

// The regional superposition: off in example.cntrl, so the precipitation correction
// corrects the station values; on in the regional run, so it corrects the grid after
// the superposition, whose one definition keeps that grid as it was interpolated.
std::string RegionalSuperposition(bool on) {
  if (!on)
    return "[RegionalSuperposition]\n"
           "0      # off\n"
           "60     # time interval [min]\n"
           "\n";
  return "[RegionalSuperposition]\n"
         "1      # on\n"
         "60     # time interval [min]\n"
         "NumberOfEntities = 1;\n"
         "precipitation_uncorrected { entityinputgrid = precipitation; regions = 1 2;\n"
         "  weights = 1.0 1.0; outputgrid = $out//precip_raw.grd; writecode = 10;\n"
         "  outputtable = $out//precip_raw.stat; statcode = 4024; }\n"
         "\n";
}

// The snow model with its glacier and permafrost sections: on in example.cntrl, off in
// the regional run.
std::string SnowModel(bool on, bool static_glaciers = false, int update_day = march_days) {
  if (!on)
    return "[snow_model]\n"
           "0      # off\n"
           "60     # time interval [min]\n"
           "\n";
  return "[snow_model]\n"
         "1      # snow model on\n"
         "60     # time interval [min]\n"
         "3      # melt method: radiation-corrected degree-day factor, rain on snow\n"
         "1.0    # transzone: half-width of the rain-snow transition [K]\n"
         "0.5    # T0R: rain-snow threshold [degC]\n"
         "0.0    # T0: melt threshold [degC]\n"
         "0.1    # CWH: water-holding capacity [-]\n"
         "0.5    # CRFR: refreezing coefficient [-]\n"
         "2.5    # C0: degree-day factor [mm/(degC d)]\n"
         "1.5    # C1: melt factor [mm/(degC d)]\n"
         "0.3    # C2: wind part of the melt factor [mm s/(degC d m)]\n"
         "0.01   # z0: roughness length [m]\n"
         "1.5    # RMFMIN: seasonal melt factor, lowest [mm/(degC d)]\n"
         "3.5    # RMFMAX: seasonal melt factor, highest [mm/(degC d)]\n"
         "0.45   # ALBsnow_min\n"
         "0.85   # ALBsnow_max\n"
         "$out//rain.grd      # rain [mm/step]\n"
         "0      # not written\n"
         "$out//prain.stat 4024   # daily sums of the rain per subbasin\n"
         "$out//snow.grd      # snowfall [mm/step]\n"
         "0      # not written\n"
         "$out//psnow.stat 4024   # daily sums of the snowfall\n"
         "$out//sdays.grd     # snow days [d]\n"
         "0      # not written\n"
         "$out//sdays.stat 4024   # days of snow cover per day\n"
         "$out//sage.grd      # snow age [d]\n"
         "0      # not written\n"
         "$out//sage.stat 2024    # daily means of the snow age\n"
         "$out//albedo.stat 2024  # daily means of the albedo\n"
         "$out//snowout.grd   # outflow of the snow cover [mm/step]\n" +
         std::string(static_glaciers ? "40     # write code: daily sums (the balance takes the "
                                       "outflow on the glaciers from them)\n"
                                     : "10     # write code: sum over the run\n") +
         "$out//snowout.stat 4024 # daily sums of the outflow\n"
         "$out//snowmelt.grd  # outflow from melt [mm/step]\n"
         "0      # not written\n"
         "$out//snowmelt.stat 4024  # daily sums of the melt outflow\n"
         "$out//ssnow.grd     # solid storage [mm]\n"
         "3      # write code: at the end of the run (a later run may start from it)\n"
         "$out//sliq.grd      # liquid storage [mm]\n"
         "3      # write code: at the end of the run\n"
         "$out//sstore.stat 2001  # the storage at the end of every step\n"
         "$out//ssto.grd      # total storage [mm]\n"
         "5      # write code: at the end of every day\n"
         "0      # start with no snow\n"
         "\n"
         "[ice_firn]\n" +
         std::string(static_glaciers
                         ? "1      # glacier method: degree-day factors, static glaciers\n"
                         : "11     # glacier method: degree-day factors, dynamic glaciers\n") +
         "7.0    # DDFice [mm/(degC d)]\n"
         "5.5    # DDFfirn [mm/(degC d)]\n"
         "4.0    # DDFsnow [mm/(degC d)]\n"
         "2.0    # MF (method 2 only)\n"
         "0.01   # Aice_min\n"
         "0.03   # Aice_max\n"
         "0.005  # Asnow_min\n"
         "0.015  # Asnow_max\n"
         "24     # kice_els [steps]\n"
         "48     # kfirn_els [steps]\n"
         "12     # ksnow_els [steps]\n"
         "0.0    # initial Qice_els [mm/step]\n"
         "0.0    # initial Qfirn_els\n"
         "0.0    # initial Qsnow_els\n"
         "$out//firnmelt.grd  # firn melt [mm/step]\n"
         "10     # write code: sum over the run\n"
         "$out//qfirn.stat 4024   # daily sums of the firn melt per subbasin\n"
         "$out//icemelt.grd   # ice melt [mm/step]\n"
         "10     # write code: sum over the run\n"
         "$out//qice.stat 4024    # daily sums of the ice melt\n"
         "$out//qglac.stat 4024   # daily sums of the glacier runoff\n"
         "$out//qsnowglac.stat 4024  # daily sums of the snow melt on the glaciers\n"
         "0      # firn stack and mass balance computed, not read\n"
         "3 1600 0.5   # firn layers, elevation [m] and mm per m above it of the initial firn\n" +
         std::to_string(update_day) +
         " 3   # evaluation day and month of the yearly glacier update\n"
         "28.5 1.36 3 1   # volume-area coefficient and exponent, elevation bands, weight of the "
         "lowest\n"
         "$out//firn.stk      # firn stack [mm]\n"
         "3      # write code: at the end of the run\n"
         "$out//firn.stat 2001    # the firn water equivalent at the end of every step\n"
         "$out//gmb.grd       # glacier mass balance [mm]\n"
         "3      # write code: at the end of the run\n"
         "$out//gmbold.grd    # mass balance at the last update [mm]\n"
         "3      # write code: at the end of the run\n"
         "$out//gmb1.stat 2024    # daily means of the mass balance over the subbasin\n"
         "$out//gmb2.stat 2024    # daily means of the mass balance over its glaciers\n"
         "\n"
         "[permafrost]\n"
         "1      # thaw depth alpha * sqrt(snow-free days)\n"
         "10     # Min_Snow_Age_Refreeze [d]\n"
         "5      # Max_SWE_SnowFree [mm]\n"
         "$out//thaw.stat 2024    # daily means of the thaw depth [m]\n"
         "\n";
}

// Routing: on in example.cntrl, where the soil model gives the subbasins' runoff. Every
// subbasin drains through the one below it, the lowest to the basin's outlet; the one above
// the lowest hands part of its flow to the lowest through a diversion, and the lowest has a
// reservoir at its outlet (a summer and a winter rule) and a withdrawal that leaves the
// basin. In the lake run the reservoir is the lake, and its rules end at the lake's volume at
// its top: above the rules the lake spills what flows in. The reservoir's volumes and flows
// grow with the area of the stretched valley.
std::string RoutingModel(bool on, bool lake = false) {
  if (!on)
    return "[routing_model]\n"
           "0      # off\n"
           "60     # time step [min]\n"
           "\n";
  // A reach as long as a subbasin's band of rows down the valley [m].
  const std::string channel = "kh=2, kv=6, Bm=3, Bv=20, Tm=0.5, Mm=30, Mv=15, I=0.01, L=" +
                              std::to_string(std::lround(cellsize_m * nrows / zones)) + ", AE=";
  // Area above the outlet of a subbasin [km2]: the default valley's 37 km2 stretched with the
  // grid, shared evenly. The routing takes the subbasins' own areas from the zone grid.
  const auto area = [](int zone) {
    return std::to_string(std::lround(37 * sx * sy * zone / zones));
  };
  const double stretch = sx * sy;
  const auto flow = [stretch](double m3s) {
    std::ostringstream text;
    text << m3s * stretch;
    return text.str();
  };
  // A volume [m3] as mantissa e exponent, the mantissa stretched.
  const auto volume = [flow](double mantissa, int exponent) {
    return flow(mantissa) + "e" + std::to_string(exponent);
  };
  const std::string outlet = std::to_string(zones);
  std::string t =
      "[routing_model]\n"
      "1      # on\n"
      "60     # time step [min]\n"
      "1.0 2000.0 10 1  # specific discharge range [l/s/km2], table intervals, sub-intervals\n"
      "$out//qrouted.stat 4024  # routed discharge, daily sums [mm]\n"
      "$meteo//observed.txt  # observed discharge\n"
      "1      # column descriptors\n" +
      outlet + " 1    # subbasin " + outlet +
      ": the first value column\n"
      "0      # steps left out of the goodness of fit\n";
  for (int z = 1; z <= zones; ++z) {
    t += "TG " + std::to_string(z) + " (AE=" + area(z) + ", AF=1)\n";
    if (z > 1) t += "OL " + std::to_string(z - 1) + " (" + channel + area(z - 1) + ")\n";
    if (z == zones - 1) t += "AL 1 (= intern 0.01 0.2 0.5 mm)\n";
  }
  t += "ZL 1 (mode = intern, " + channel + area(zones - 1) +
       ")\n"
       "AL 2 (= extern $out//abstraction2.txt 0.02 0.1 0.2 mm)\n"
       "SP " +
       outlet + " (file = $out//reservoir" + outlet +
       ".txt V0 = " + (lake ? std::to_string(std::lround(LakeVolume())) : volume(2, 5)) +
       " C0 = 0 dTmin = 300)\n"
       "\n"
       "[abstraction_rule_reservoir_" +
       outlet +
       "]\n"
       "3 120 366\n"
       "0 0 0\n" +
       (lake ? std::to_string(std::lround(LakeVolume() / 3)) + " 0.01 0.005\n" +
                   std::to_string(std::lround(LakeVolume())) + " 0.05 0.02\n"
             : volume(1, 5) + " " + flow(0.5) + " " + flow(0.2) + "\n" + volume(1, 6) + " " +
                   flow(5) + " " + flow(3) + "\n") +
       "\n";
  return t;
}

// Observed discharge at the outlet of the lowest subbasin [mm/h], as a gauge below the
// reservoir and the withdrawal could have recorded it: the recession of what the reservoir
// releases at the start, then a small share of the rain and snow melt at Mittelberg (about
// 1000 m) through a fast and a slow linear store (most of the water stays in the snow or
// leaves through the withdrawal), with up to 10 % of gauge error. One day longer than the run
// so that the shifted fits reach its last step.
void WriteObserved(const fs::path& file) {
  std::ofstream out(file);
  out << "observed discharge of subbasin " << zones << " [mm/h]\n";
  const station& index = stations[1];
  constexpr double recession_mm = 0.12, recession_h = 15;  // the reservoir's start
  constexpr double melt_mm_per_degC_h = 3.0 / 24;          // degree-day factor
  constexpr double fast_share = 0.05, fast_h = 48, slow_share = 0.01, slow_h = 200;
  constexpr double gauge_error = 0.1;
  double snow = 0, fast = 0, slow = 0;  // [mm]
  std::uint64_t seed = 12345;           // the gauge's error, the same in every run
  for (int n = 0; n <= days; ++n) {
    const int month = n < march_days ? 3 : 4;
    const int day = n < march_days ? n + 1 : n - march_days + 1;
    for (int h = 0; h < 24; ++h) {
      const double t = Temperature(n + 1, h, index), p = Precipitation(n + 1, h, index);
      const double rain = t > 0.5 ? p : 0;
      snow += p - rain;
      const double melt = std::min(snow, melt_mm_per_degC_h * std::max(t, 0.0));
      snow -= melt;
      fast += fast_share * (rain + melt) - fast / fast_h;
      slow += slow_share * (rain + melt) - slow / slow_h;
      seed = (seed * 1103515245 + 12345) % (1ULL << 31);
      const double error = gauge_error * (2.0 * static_cast<double>(seed) / (1ULL << 31) - 1);
      const double q =
          recession_mm * std::exp(-(24.0 * n + h) / recession_h) + fast / fast_h + slow / slow_h;
      out << "2001 " << month << ' ' << day << ' ' << h << '\t'
          << std::round(1e5 * q * (1 + error)) / 1e5 << '\n';
    }
  }
}

// The soil model: on in example.cntrl (under the snow model), off in the regional run.
// Daily sums (4024) of the water terms and daily means (2024) of the states, the water in
// the columns (SB_2) at the end of every step (2001) for the run's water balance; a control
// point on the valley floor of the lower subbasin.
// river_exchange: the soil columns of the river cells exchange water with the river both
// ways, and the river's re-infiltration and exfiltration are written as daily sums.
std::string SoilModel(bool on, bool ponding = false, bool river_exchange = false) {
  if (!on)
    return "[unsatzon_model]\n"
           "0      # off\n"
           "60     # time interval [min]\n"
           "\n";
  std::string t =
      "[unsatzon_model]\n"
      "1      # flow control parameter for unsatzon_model: on\n"
      "60     # time interval for unsatzon_model [min]\n"
      "2      # methode of unsatzon_model: finite differences, fixed time step\n" +
      std::string(
          river_exchange
              ? "2      # surface water interaction parameter of unsatzon_model: both ways\n"
              : "0      # surface water interaction parameter of unsatzon_model\n") +
      std::string(ponding ? "1      # pond parameter of unsatzon_model: on, for the lake\n"
                          : "0      # pond parameter of unsatzon_model\n") +
      "0      # drainage parameter of unsatzon_model\n"
      "0      # clay parameter\n"
      "1e-8   # k_sat. for clay [m/s]\n"
      // Not a depth: a cold start puts the water table under layer floor((L - 1) / value) + 1
      // of the L soil layers (all L when that is more).
      "2.0    # ini_gw_level: divides the layer count; table under layer floor((4 - 1) / 2.0) + "
      "1 = 2 of 4, at 1.0 m in sandy loam, 1.5 m in loam\n";
  const char* stats[][2] = {{"QDRAIN", "0"},
                            {"GWSTAND", "2024"},
                            {"GWN", "4024"},
                            {"SB_1_", "2024"},
                            {"SB_2_", "2001"},
                            {"ROOT", "2024"},
                            {"INFEX", "4024"},
                            {"POND", "0"},
                            {"QD", "4024"},
                            {"QI", "4024"},
                            {"QB", "4024"},
                            {"Qg", "4024"},
                            {"GWIN", river_exchange ? "4024" : "0"},
                            {"GWEX", river_exchange ? "4024" : "0"},
                            {"MACRO", "4024"},
                            {"INFILT", "4024"}};
  for (const auto& [what, code] : stats) {
    std::string file = what;
    std::transform(file.begin(), file.end(), file.begin(), ::tolower);
    if (file.back() == '_') file.pop_back();
    t += "$out//soil_" + file + ".stat " + code + "  # name of the " + what +
         "statfiles in unsatzon_model\n";
  }
  // Output grids: the groundwater depth at the end of the run, the direct runoff and the
  // recharge summed over it, the interflow per day, the percolation per month; the rest not
  // written.
  const char* grids[][4] = {
      {"SB05-Grids", "Writegrid SB05-Grid", "soil_sb05.grd", "0"},
      {"SB1_-Grids", "Writegrid SB1_-Grid", "soil_sb1.grd", "0"},
      {"WURZ-Grids", "Writegrid WURZ-Grid", "soil_root.grd", "0"},
      {"Theta_stacks", "Writecode Theta", "soil_theta.stk", "0"},
      {"hh-stacks", "Writecode hh", "soil_hh.stk", "0"},
      {"hgeo-stacks", "Writecode hgeo ", "soil_hgeo.stk", "0"},
      {"q_unten-stacks", "Writecode qunten", "soil_qdown.stk", "0"},
      {"GWSTAND-Grids", "Writegrid GWSTAND-Grid", "soil_gwst.grd", "3"},
      {"GWtheta-Grids", "Writegrid GWtheta-Grid", "soil_gwth.grd", "0"},
      {"GWN-Grids", "Writegrid GWN-Grid", "soil_gwn.grd", "10"},
      {"GWLEVEL-Grids", "Writegrid GWLEVEL-Grid", "soil_gwlev.grd", "0"},
      {"QDRAIN-Grids", "Writegrid QDRAIN-Grid", "soil_qdrain.grd", "0"},
      {"Saettigungs-Merker-Grids", "Writegrid Satt-Merker", "soil_sat.grd", "0"},
      {"Infiltrations-Ueberschuss-Grids", "Writegrid INFEX", "soil_infex.grd", "0"},
      {"QD-Grids", "Writegrid QD-Grid", "soil_qd.grd", "10"},
      {"QI-Grids", "Writegrid QI-Grid", "soil_qi.grd", "40"},
      {"DELTAGW-Grids", "Writegrid DELTAGW-Grid", "soil_qb.grd", "0"},
      {"GWIN-Grids", "Writegrid GWIN-Grid", "soil_gwin.grd", "0"},
      {"GWEX-Grids", "Writegrid GWEX-Grid", "soil_gwex.grd", "0"},
      {"POND-Grids", "Writegrid POND-Grid", "soil_pond.grd", "0"},
      {"GWN-Uprise-Grids", "Writegrid GWN-Uprise-Grid", "soil_uprise.grd", "0"},
      {"GWN-PERCOL-Grids", "Writegrid GWN-PERCOL-Grid", "soil_percol.grd", "30"},
      {"MACROPORE-Infiltration-Grids", "Writegrid MACROPORE-Infiltration-Grid", "soil_macro.grd",
       "0"},
      {"IRRIG-Grids", "Writegrid IRRIG-Grid", "soil_irrig.grd", "0"}};
  for (const auto& [what, code_label, file, code] : grids)
    t += std::string("$out//") + file + "  # name of the " + what + " in unsatzon_model\n" + code +
         "  # " + code_label + " in unsatzon_model\n";
  t += std::to_string(std::lround(50 * sy)) + " " + std::to_string(std::lround(34 * sx)) +
       "  # control_raw/column for control point in unsatzon_model\n";
  t += "$out//soil_qbot.txt   # Name der Qbottom-Dateiin unsatzon_model\n"
       "$out//soil_theta.txt  # Name der Theta-Datei in unsatzon_model\n"
       "$out//soil_hhyd.txt   # Name der hhyd-Datei in unsatzon_model\n"
       "$out//soil_other.txt  # Name der Otherdata-Datei in unsatzon_model\n"
       "$out//soil_etr.txt    # Name der etr-detail-Datei in unsatzon_model\n"
       "$out//soil_qi.txt     # Name der interflow-Datei in unsatzon_model\n"
       "";
  // Per subbasin: the values of the upper, middle and lower third of the valley.
  const auto per_zone = [](std::initializer_list<const char*> thirds, const char* comment) {
    const std::vector<const char*> v(thirds);
    std::string line;
    for (int z = 1; z <= zones; ++z)
      line += std::string(z > 1 ? " " : "") +
              (v.empty() ? std::to_string(z) : std::string(v[(z - 1) * 3 / zones]));
    return line + "  # " + comment + "\n";
  };
  t += per_zone({}, "subbasin codes");
  t += per_zone({"8", "10", "12"}, "kelsqd: recession of the direct runoff [h]");
  t += per_zone({"60", "70", "80"}, "kelsqi: recession of the interflow [h]");
  t += per_zone({"1.2", "1.2", "1.0"}, "channel network density");
  t += per_zone({"0.8", "1.0", "1.2"},
                "kelsqlat: recession of the baseflow with the table depth [m]");
  t += per_zone({"0.3", "0.3", "0.4"}, "QB-Red.Faktor: baseflow at a table at the surface [mm/h]");
  t += per_zone({"0.6", "0.5", "0.4"},
                "SnowRunoff_fraction: share of melt passing a deep snow cover");
  t += "0      # read control parameter for storage grids for unsatzon_model: cold start\n"
       "$out//soil_storage.ftz  # name of the storage content file\n"
       "\n";
  return t;
}

// The groundwater model: on in example.cntrl under the soil model, off in the regional run.
// Two layers: the soil column's saturated part over 40 m of confined sand and gravel, fixed
// heads in the lower layer along the river and at the southern end of the valley floor,
// daily dated heads of both layers and a control point on the valley floor of the lower
// subbasin.
std::string GroundwaterModel(bool on, bool ponds = false) {
  if (!on)
    return "[groundwater_flow]\n"
           "0      # off\n"
           "60     # time interval [min]\n"
           "\n";
  std::string t =
      "[groundwater_flow]\n"
      "1      # on\n"
      "60     # time interval [min]\n"
      "1      # method\n"
      "100    # maxiter: sweeps per layer and sub-step, at most\n"
      "1e-6   # maxerror_allowed [m]\n"
      "1      # alpha: new neighbour heads only\n"
      "0      # sor-parameter: 0 selects the adaptive factor\n"
      "0      # start heads from the soil model's water table\n"
      "2      # number of layers\n"
      "" +
      std::to_string(std::lround(52 * sy)) + " " + std::to_string(std::lround(40 * sx)) +
      "  # control_row/column for control point fluxes\n"
      "$out//gw_points.txt  # name of the control point file\n" +
      std::string(ponds ? "1      # ponds: the lake\n" : "0      # no ponds\n");
  for (const char* n : {"1", "2"})
    t += std::string("$out//gwhead") + n + ".grd  # heads of layer " + n + "\n" +
         "5      # write code (5: a dated grid at each day's end)\n" + "$out//gwqx" + n +
         ".grd  # x-fluxes\n0\n" + "$out//gwqy" + n + ".grd  # y-fluxes\n0\n" + "$out//gwbal" + n +
         ".grd # balances\n0\n";
  return t + "\n";
}

// Silting-up of the tilled cropland: on in example.cntrl, off in the regional run. Daily
// means (2024) of the disposition, daily sums (4024) of the direct runoff; a dry spell of
// a day (upper subbasins) or two (lower) restarts the rain energy.
std::string SiltingUpModel(bool on) {
  if (!on) return "[SiltingUpModel]\n0      # off\n60     # time interval [min]\n\n";
  // The list ends at the last subbasin; those between take the values of the one before.
  const std::string last = std::to_string(std::max(zones, 3));
  return "[SiltingUpModel]\n"
         "1      # flow control parameter: on\n"
         "60     # time interval [min]\n"
         "$out//siltup_sdisp.stat 2024  # name of the statistics for silting disposition SDISP\n"
         "$out//siltup_qdsu.stat 4024   # name of the statistics for direct runoff (QDSU)\n"
         "$out//siltup_sdisp.grd  # name of the silting-up-disposition-grid\n"
         "0      # Writegrid for silting-up-disposition-grid\n"
         "$out//siltup_pause.grd  # name of the RAINPAUSE-grid\n"
         "0      # Writegrid for RAINPAUSE-grid\n"
         "$out//siltup_ekin.grd   # name of the EKIN-grid\n"
         "0      # Writegrid for EKIN-grid\n"
         "$out//siltup_tsbb.grd   # name of the TSBB-grid\n"
         "0      # Writegrid for TSBB-grid\n"
         "$out//siltup_qdsu.grd   # name of the QDSU-grid\n"
         "0      # Writegrid for QDSU-grid\n"
         "2 " +
         last +
         "    # subbasin codes: 1 takes the values of 2\n"
         "1.0 2.0  # minimum rain pause [d]\n"
         "0      # read control parameter for storage grids: cold start\n"
         "\n";
}

// Surface routing: on in example.cntrl, where the soil model hands it the water left on the
// surface; daily sums (4024) of its runoff, the flux stack at the end of the run.
std::string SurfaceRoutingModel(bool on) {
  if (!on) return "[SurfaceRoutingModel]\n0      # off\n60     # time interval [min]\n\n";
  return "[SurfaceRoutingModel]\n"
         "1      # flow control parameter: on\n"
         "60     # time interval [min]\n"
         "1      # method for flowpath-calculation\n"
         "$out//surf_qdsr.stat 4024  # statistics QDSR\n"
         "$out//surf_qisr.stat 4024  # statistics QISR\n"
         "$out//surf_qbsr.stat 4024  # statistics QBSR\n"
         "$out//surf_qgsr.stat 4024  # statistics QGSR\n"
         "$out//surf_velo.stk  # name of the surface-routing-velocity-stack\n"
         "0      # Writegrid for the velocity stack\n"
         "$out//surf_flux.stk  # name of the surface-routing-fluxes-stack\n"
         "3      # Writegrid for the flux stack: at the end of the run\n"
         "0.001  # maximum iteration error for A_NL [m]\n"
         "20     # maximum iteration steps for A_NL\n"
         "1e-6   # maximum iteration error for the velocity [m/s]\n"
         "50     # maximum iteration steps for the velocity\n"
         "300    # minimum sub time step [s]: few inner steps keep the run short\n"
         "600    # maximum sub time step [s]\n"
         "0.001  # minimum flow depth for the roughness of the crops [m]\n"
         "1      # concentration factor [1/1]\n"
         "0      # read control parameter for storage grids: cold start\n"
         "$out//surf_stor.stat 2001  # storage statistics: at the end of every step\n"
         "\n";
}

// Irrigation: on in example.cntrl. The cropland of the lower subbasin takes 20 mm a day on
// 10 and 20 March from the river and its reservoir; the grassland on the floor of the
// subbasin above it takes 10 mm a day on 5, 15 and 25 March from groundwater. Daily sums
// (4024).
std::string Irrigation(bool on) {
  if (!on) return "[irrigation]\n0      # no irrigation\n60     # time interval [min]\n\n";
  return "[irrigation]\n"
         "1      # on: the rules of [irrigation_table] by the grid irrigation_codes\n"
         "60     # time interval [min]\n"
         "$out//irrig_gw.stat 4024  # irrigation water from groundwater\n"
         "$out//irrig_sw.stat 4024  # irrigation water from surface water\n"
         "\n"
         "[irrigation_table]\n"
         "2      # rules: code name method origin psi_dry psi_wet dates (month day mm/d)\n"
         "1 river_sprinkler 1 2 10 1 2 3 10 20 3 20 20\n"
         "2 meadow_well 1 1 10 1 3 3 5 10 3 15 10 3 25 10\n"
         "\n";
}
int IrrigationCode(int row, int col) {
  const int use = Landuse(row, col);
  return use == 4 ? 1 : use == 1 && Zone(row) == zones - 1 ? 2 : 0;
}

// The lake options of example_lake.cntrl: every reservoir element becomes a lake kept in
// the soil model's ponding.
std::string LakeModel(bool on) {
  if (!on) return "";
  return "[lake_model]\n"
         "1      # flow control parameter: lakes on\n"
         "1      # initialization method: the terrain stays as it is\n"
         "0.08   # albedo of open water\n"
         "0.001  # roughness length of open water [m]\n"
         "0      # readgrids: cold start, the reservoir's V0 fills the lake\n"
         "\n";
}

// What sets a control file apart from example.cntrl. regional: the run with two regression
// regions, the superposition on. lake: the first run's settings with the lake on, for
// lake_days days. Variants of example.cntrl that examples/check runs add their own fields.
struct run_options {
  bool regional = false;
  bool lake = false;
  bool deep_aquifer = false;     // the upper aquifer reaches 10 m below the soil columns
  bool warm = false;             // the stations 12 K warmer (meteo_warm/): glaciers melt in March
  bool static_glaciers = false;  // glacier method 1 on "ice_firn" alone
  int warm_days = 0;             // a run of that many days (0: all)
  bool river_exchange = false;   // soil columns and rivers exchange water both ways
  int substeps = 1;              // sub-steps of soil, surface routing and groundwater per step
  bool snow_off = false;         // the snow model off, its glacier grids still given
  bool no_silting = false;       // silting-up off, surface routing still on
  bool surface_routing_off = false;  // the soil model's runoff goes to routing as it leaves
  bool groundwater_off = false;      // no groundwater model: the soil's own baseflow
  int update_day = 0;                // day of March of the yearly glacier update (0: the last)
  bool ascii_grids = false;          // grids written as text ("WriteAsciiGrids = 1")
  std::string out = "out";           // output folder
};

int LastDay(const run_options& options) {
  if (options.lake) return std::min(days, lake_days);
  return options.warm_days > 0 ? std::min(days, options.warm_days) : days;
}

void WriteControlFile(const fs::path& file, const run_options& options) {
  const bool regional = options.regional, lake = options.lake;
  fs::create_directories(file.parent_path() / options.out);
  std::ofstream out(file);
  out << "# Example basin: a valley of " << ncols << " x " << nrows << " cells of 100 m in "
      << zones
      << " subbasins,\n"
         "# hourly forcing from five stations and a mesh of 4 x 3 virtual stations from\n"
         "# 1 March 2001 for "
      << days
      << " days.\n"
         "$set $grids = grids/\n"
      << "$set $meteo = " << (options.warm ? "meteo_warm/" : "meteo/") << "\n"
      << "$set $out = " << options.out << "/\n"
      << "\n"
         "[output_interval]\n"
         "24     # progress: a line per sub-model at each step that ends a multiple of 24 h\n"
         "1      # warnings of the interpolation on\n"
         "0      # discharges in mm\n"
         "60     # minutes from the stamped hour to the end of the step\n"
      << (options.ascii_grids ? "WriteAsciiGrids = 1\n" : "")
      << "\n"
         "[output_list]\n"
         "0      # statistics for all subbasins\n"
         "\n"
         "[coordinates]\n"
         "47.0   # latitude [deg]\n"
         "9.5    # longitude [deg]\n"
         "15     # reference meridian [deg]\n"
         "0      # time shift of the data to local time [h]\n"
         "\n"
         "[meteo_data_count]\n"
         "7\n"
         "\n"
         "[meteo_names]\n"
         "temperature\n"
         "precipitation\n"
         "air_humidity\n"
         "wind_speed\n"
         "global_radiation\n"
         "sunshine_duration\n"
         "air_pressure\n"
         "\n"
         "[model_time]\n"
         "0      # start hour\n"
         "1      # start day\n"
         "3      # start month\n"
         "2001   # start year\n"
         "23     # end hour\n"
      << LastDay(options)
      << "     # end day\n"
         "3      # end month\n"
         "2001   # end year\n"
         "\n"
         "[zone_grid]\n"
         "$grids//zones.asc\n"
         "\n"
         "[elevation_model]\n"
      << (lake ? "$grids//elevation_lake.asc\n" : "$grids//elevation.asc\n")
      << "\n"
         "[standard_grids]\n"
      << (lake ? 27 : 26) - (options.static_glaciers ? 2 : 0) + (options.river_exchange ? 1 : 0)
      << "\n"
      << (regional ? "$grids//regions.asc  regression_regions 0\n"
          : lake   ? "$grids//lake_codes.asc lake_codes 0\n"
                     "$grids//max_ponding.asc max_ponding_storage 0  # [m]\n"
          : options.river_exchange
              ? "$grids//irrigation.asc irrigation_codes 0  # irrigation rules\n"
                "$grids//kolmation.asc kolmation 0  # leakage of the river bed [1/s]\n"
              : "$grids//irrigation.asc irrigation_codes 0  # irrigation rules\n")
      << "$grids//soil.asc     soil_types 0\n"
         "$grids//zones.asc    zonegrid_soilmodel 0   # the soil model's subbasins\n"
         "$grids//flowtimes.asc flow_times 0          # travel times to the outlets [s]\n"
         "$grids//river_depth.asc river_depth 0       # the river along the valley floor [m]\n"
         "$grids//river_width.asc river_width 0       # [m]\n"
         "$grids//river_links.asc river_links 0       # subbasin of each river cell\n"
      << (options.deep_aquifer ? "$grids//aquifer_thickness_1_deep.asc aquifer_thickness_1 0\n"
                               : "$grids//aquifer_thickness_1.asc aquifer_thickness_1 0\n")
      << "$grids//gw_k_x_1.asc gw_k_x_1 0\n"
         "$grids//gw_k_y_1.asc gw_k_y_1 0\n"
         "$grids//gw_storage_coeff_1.asc gw_storage_coeff_1 0\n"
         "$grids//gw_boundary_fix_h_1.asc gw_boundary_fix_h_1 0\n"
         "$grids//gw_boundary_fix_q_1.asc gw_boundary_fix_q_1 0\n"
         "$grids//aquifer_thickness_2.asc aquifer_thickness_2 0\n"
         "$grids//gw_k_x_2.asc gw_k_x_2 0\n"
         "$grids//gw_k_y_2.asc gw_k_y_2 0\n"
         "$grids//gw_storage_coeff_2.asc gw_storage_coeff_2 0\n"
         "$grids//gw_boundary_fix_h_2.asc gw_boundary_fix_h_2 0\n"
         "$grids//gw_boundary_fix_q_2.asc gw_boundary_fix_q_2 0\n"
         "$grids//gw_kolmation_1.asc gw_kolmation_1 0\n"
         "$grids//landuse.asc  landuse    0\n"
      << (options.static_glaciers ? "$grids//ice_static.asc ice_firn   0\n"
                                  : "$grids//ice_firn.asc ice_firn   0\n")
      << (options.static_glaciers ? ""
                                  : "$grids//glaciers.asc GlacierizedCells 0\n"
                                    "$grids//glaciercodes.asc GlacierCodes 0\n")
      << "$grids//thawcoeff.asc ThawCoeffPermaFrost 0\n"
         "$grids//thawdepth.asc PermafrostThawDepth 0\n"
         "\n"
         "[variable_grids]\n"
         "3\n"
         "$out//albedo.grd albedo 0 0.2\n"
         "0      # write code\n"
         "0      # not read: the default value everywhere\n"
         "$out//surfstor.grd SurfStorSiltingUp 0 0\n"
         "0      # write code\n"
         "0      # not read: an empty surface store\n"
         "$grids//chloride_input.asc concflux_tracer_1_input 0 0\n"
         "0      # write code\n"
         "1      # read: chloride in the rain, higher down the valley\n"
         "\n"
      << example_landuse_table <<
      // The subsoil conducts less than the topsoil: water held up on it moves sideways as
      // interflow.
      "[soil_table]\n"
      "2 soil types\n"
      "1 sandy_loam { method = MultipleHorizons; layers = 1 3;\n"
      "  ksat = 3e-5 1e-5; k_recession = 1 0.5; theta_sat = 0.41; theta_res = 0.065;\n"
      "  alpha = 7.5; Par_n = 1.89; thickness = 0.2 0.8; }\n"
      "2 loam { method = MultipleHorizons; layers = 1 3;\n"
      "  ksat = 3e-6 1e-6; k_recession = 1 0.5; theta_sat = 0.43; theta_res = 0.078;\n"
      "  alpha = 3.6; Par_n = 1.56; thickness = 0.3 1.2; }\n"
      "\n"
      << Irrigation(!regional && !lake)
      << "[radiation_correction]\n"
         "1      # correction of the radiation for slope, aspect and cast shadows on\n"
         "60     # time interval [min]\n"
         "2      # method: cast shadows and a corrected temperature\n"
         "$out//tkorr.grd     # corrected temperature\n"
         "80     # write code: daily mean\n"
         "2.0    # temperature change per unit of ln(ratio) at full sunshine [degC]\n"
         "$out//exkorr.grd    # ratio of the radiation on the slope to the horizontal\n"
         "80     # write code: daily mean\n"
         "$out//shadow.grd    # cast shadows of each part of the hour\n"
         "0      # not written\n"
         "1      # computed every step\n"
         "4      # parts of the hour\n"
         "\n"
         "[evapotranspiration]\n"
         "1      # on\n"
         "60     # time interval [min]\n"
         "1      # method: Penman-Monteith per vegetation layer\n"
         "1 1 1 1 1 1 1 1 1 1 1 1                                  # HAMON monthly factors\n"
         "0.2 0.2 0.21 0.29 0.29 0.28 0.26 0.25 0.23 0.22 0.2 0.2  # HAUDE monthly factors\n"
         "1.0    # WENDLING coast factor\n"
         "$out//etp.grd        # potential transpiration, layer 0 the cell total [mm]\n"
         "15     # write code: a dated grid at the end of each day, the sum of the run\n"
         "$out//etp.stat 4024  # statistics: zone sums, one row per day\n"
         "$out//etr.grd        # actual evapotranspiration [mm]\n"
         "15     # write code\n"
         "$out//etr.stat 4024  # statistics\n"
         "$out//evap.grd       # potential soil evaporation [mm]\n"
         "15     # write code\n"
         "$out//evap.stat 4024 # statistics\n"
         "$out//evapr.grd      # actual soil evaporation [mm]\n"
         "0      # write code\n"
         "$out//evapr.stat 0   # statistics\n"
         "$out//snowev.grd     # snow evaporation [mm]\n"
         "0      # write code\n"
         "$out//snowev.stat 0  # statistics\n"
         "$out//eip.grd        # potential interception evaporation [mm]\n"
         "0      # write code\n"
         "$out//eip.stat 0     # statistics\n"
         "$out//rgex.stat 2024 # radiation on the slopes: zone means, one row per day\n"
         "0.23 0.2 0.3 0.27    # radiation ratio from sunshine: diffuse share, c1, c2, c3\n"
         "0.072 -0.808 1.749 -0.239  # sunshine from the radiation ratio\n"
         "0.7 0.1    # atmospheric transmissivity: mean and annual amplitude\n"
         "1000       # elevation scale of the daily temperature amplitude [m]\n"
         "4 5 6 7 8 8 8 8 7 6 5 4    # daily temperature amplitude per month [K]\n"
         "0.6 0.1    # share of the amplitude by day, its annual variability\n"
         "\n"
         "[interception_model]\n"
         "1      # on\n"
         "60     # time interval [min]\n"
         "1      # method: the potential transpiration is the evaporation demand\n"
         "$out//tf.grd         # throughfall, layer 0 what reaches the ground [mm]\n"
         "15     # write code: a dated grid at the end of each day, the sum of the run\n"
         "$out//tf.stat 4024   # statistics: zone sums, one row per day\n"
         "$out//ei.grd         # interception evaporation [mm]\n"
         "0      # write code\n"
         "$out//ei.stat 4024   # statistics\n"
         "$out//si.grd         # interception storage [mm]\n"
         "0      # write code\n"
         "$out//si.stat 2001   # statistics: zone means at the end of every step\n"
         "0.2    # storage capacity per unit of leaf area index without a land-use value [mm]\n"
         "0      # start with empty storages\n"
         "\n"
         "[region_transition_distance]\n"
      << (regional ? "500    # [m] between the two regions\n"
                   : "10000  # [m], one region without a region grid\n")
      << "\n"
         "[soil_surface_groundwater_substeps]\n"
      << options.substeps
      << "\n"
         "\n"
         "[substance_transport]\n"
         "1      # number of tracers\n"
         "chloride non_radioactive non_evaporating min_conc = 0 max_conc = 1000 mg/l soilini = 2 "
         "gwini = 3 statcode = 2024 gridcode = 3 path = $out// statext = stat gridext = grd\n"
         "\n"
      << SoilModel(!regional, lake, options.river_exchange) << LakeModel(lake)
      << SiltingUpModel(!regional && !options.no_silting)
      << SurfaceRoutingModel(!regional && !lake && !options.surface_routing_off)
      << RoutingModel(!regional, lake)
      << GroundwaterModel(!regional && !options.groundwater_off, lake) << precipitation_correction
      << RegionalSuperposition(regional)
      << SnowModel(!regional && !options.snow_off, options.static_glaciers,
                   options.update_day > 0  ? options.update_day
                   : options.warm_days > 0 ? LastDay(options)
                                           : march_days);
  // Daily dated grids of temperature and precipitation, a run mean or sum of each;
  // statistics: zone means (2) or sums (4), one row per 24 steps. The elevation
  // regressions split the stations at 800 m: the valley station below, four above.
  out << MeteoSection("temperature",
                      "10                               # method: elevation regression fitted "
                      "to the stations every step",
                      "800 2000 300 1 50                # lower and upper inversion [m], "
                      "tolerance [m], overlap, cluster range [m]",
                      "tempe.grd", "degC", 55, 2024, -40, 40);
  out << MeteoSection("precipitation",
                      "11                               # method: the fitted regression and "
                      "idw, half each",
                      "800 2000 300 1 50                # as for the temperature", "precip.grd",
                      "mm/h", 15, 4024, 0, 100);
  // The relative humidity in % scaled to 1/1, as the evapotranspiration reads it.
  out << MeteoSection("air_humidity", "2                                # method: regression file",
                      "$meteo//humidity.reg             # regression file (text form)", "humid.grd",
                      "1/1", 0, 2024, 0.01, 1, "0.01");
  out << MeteoSection("wind_speed",
                      "12                               # method: nearest station, lapse rate",
                      "0.00125                          # wind speed gain with elevation "
                      "[(m/s)/m]",
                      "wind.grd", "m/s", 70, 2024, 0, 40);  // 70: the monthly mean
  // The mesh variables: splines and bilinear values between the virtual stations.
  out << MeteoSection("global_radiation",
                      "7                                # method: bicubic splines through the "
                      "station mesh",
                      "none                             # no regression file", "glorad.grd",
                      "Wh/m2 per step", 0, 2024, 0, 1400);
  out << MeteoSection("air_pressure",
                      "6                                # method: bilinear, sea level plus "
                      "elevation times the gradient",
                      "$meteo//air_pressure_gradient.dat  # second station file: change per "
                      "metre [hPa/m]\n"
                      "none                             # no regression file",
                      "pres.grd", "hPa", 0, 2024, 500, 1100);
  out << MeteoSection(
      "sunshine_duration", "1                                # method: inverse distance weighting",
      "none                             # no regression file", "sunshine.grd", "-", 0, 2024, 0, 1);
}

// The lake run's grids and control file.
void WriteLakeRun(const fs::path& dir) {
  WriteGrid(dir / "grids" / "elevation_lake.asc", LakeElevation);
  WriteGrid(dir / "grids" / "lake_codes.asc", LakeCodes);
  WriteGrid(dir / "grids" / "max_ponding.asc", LakeDepth);
  WriteControlFile(dir / "example_lake.cntrl", {.lake = true, .out = "out_lake"});
}

// The lines of a control file written above, for a variant that rewrites some of them.
std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
bool Has(const std::string& line, const char* text) {
  return line.find(text) != std::string::npos;
}

// A basin without glaciers and permafrost, as a user's own basin may be: example.cntrl for ten
// days without the grids that switch them on ("ice_firn", "GlacierizedCells", "GlacierCodes",
// "ThawCoeffPermaFrost", "PermafrostThawDepth") and without the sections "[ice_firn]" and
// "[permafrost]", which nothing reads then.
void WriteGlacierFreeRun(const fs::path& dir) {
  const fs::path file = dir / "example_no_glaciers.cntrl";
  WriteControlFile(file, {.warm_days = 10, .out = "out_no_glaciers"});
  const std::vector<std::string> lines = Lines(file);
  const char* grids[] = {" ice_firn ", " GlacierizedCells ", " GlacierCodes ",
                         " ThawCoeffPermaFrost ", " PermafrostThawDepth "};
  std::ofstream o(file);
  std::string section;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line[0] == '[') section = line;
    if (section == "[ice_firn]" || section == "[permafrost]") {
      if (line.empty()) section.clear();
      continue;
    }
    if (section == "[standard_grids]" && i > 0 && lines[i - 1] == section) {
      int dropped = 0;
      for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty(); ++j)
        for (const char* g : grids) dropped += Has(lines[j], g);
      line = std::to_string(std::stoi(line) - dropped);
    }
    bool glacier_grid = false;
    for (const char* g : grids)
      glacier_grid = glacier_grid || (section == "[standard_grids]" && Has(line, g));
    if (!glacier_grid) o << line << "\n";
  }
}

// A run continued from another: a control file of the options (example.cntrl, or a variant)
// over its first first_days days and over the rest (example_<variant>first_half.cntrl and
// example_<variant>second_half.cntrl into out_<variant>first_half and
// out_<variant>second_half), each writing at its end (write code 3) every state a run can
// start from, the second reading them all back (every read flag 1, from its own output
// folder, where examples/check copies the first half's). The tracers' storage grids are
// written at the end of every run (gridcode = 3). The permafrost's thaw depth and day
// counters and the albedo and surface store come from the variable grids, which carry their
// own write code and read flag.
void WriteHalfRun(const fs::path& dir, int half, int first_days, const std::string& variant = "",
                  run_options options = {}) {
  const std::string name = variant + (half == 1 ? "first_half" : "second_half");
  const fs::path file = dir / ("example_" + name + ".cntrl");
  const std::string out = "out_" + name;
  options.out = out;
  WriteControlFile(file, options);
  const bool read = half == 2;
  // The first half starts from the generator's thaw depth, in the folder a run reads it from.
  if (half == 1) WriteGrid(dir / out / "thawdepth.grd", ThawDepth);
  const std::vector<std::string> lines = Lines(file);
  // State grids named on the line before their write code.
  const char* state_grids[] = {"//si.grd",   "//sdays.grd", "//sage.grd",   "//ssto.grd",
                               "//gwhead1.", "//gwhead2.",  "//albedo.grd", "//surfstor.grd"};
  // Write codes of state grids labelled on their own line.
  const char* state_codes[] = {"Writecode Theta",         "Writecode hh ",
                               "Writecode hgeo ",         "Writegrid GWtheta-Grid",
                               "Writegrid GWLEVEL-Grid",  "Writegrid DELTAGW-Grid",
                               "Writegrid IRRIG-Grid",    "Writegrid for silting-up-disposition",
                               "Writegrid for RAINPAUSE", "Writegrid for EKIN",
                               "Writegrid for TSBB"};
  // Read flags and start choices of every sub-model.
  const char* read_flags[] = {"read control parameter for storage grids",
                              "start with empty storages", "start with no snow",
                              "firn stack and mass balance computed, not read",
                              "start heads from the soil model's water table"};
  std::ofstream o(file);
  std::string section, previous;
  for (std::string line : lines) {
    if (!line.empty() && line[0] == '[') section = line;
    const std::string before = previous;
    previous = line;
    if (section == "[model_time]" && Has(line, "# start day") && read)
      line = std::to_string(first_days + 1) + "     # start day: the day after the first half";
    if (section == "[model_time]" && Has(line, "# end day") && !read)
      line = std::to_string(first_days) + "     # end day: the first half";
    if (section == "[standard_grids]" && Has(line, "PermafrostThawDepth")) continue;
    if (section == "[standard_grids]" && before == "[standard_grids]")
      line = std::to_string(std::stoi(line) - 1);
    if (section == "[variable_grids]" && before == "[variable_grids]") {
      o << std::stoi(line) + 3 << "\n";
      for (const char* grid :
           {"thawdepth.grd PermafrostThawDepth 0 -9999", "snowfree.grd SnowFreeDaysGrid 0 0",
            "snowcover.grd SnowCoverDaysGrid 0 0"})
        o << "$out//" << grid << "\n3      # write code: at the end of the run\n"
          << (read || Has(grid, "Thaw") ? "1      # read\n" : "0      # not read\n");
      continue;
    }
    bool state = false;
    for (const char* g : state_grids) state = state || Has(before, g);
    for (const char* c : state_codes) state = state || Has(line, c);
    // The value leads the line; its label stays.
    const auto set = [&line](char value) { line = value + line.substr(line.find_first_of(" \t")); };
    if (state && !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      if (Has(line, "in unsatzon_model") || Has(line, "Writegrid for"))
        set('3');
      else
        line = "3      # write code: at the end of the run";
    }
    for (const char* f : read_flags)
      if (Has(line, f) && read) line = "1      # read flag: start from the first half's states";
    if (section == "[variable_grids]" && read && Has(line, "not read"))
      line = "1      # read: the state the first half left";
    o << line << "\n";
  }
}

// -- the daily run --

// Daily records as most station data come: the hourly records of each day gathered into one
// record stamped at hour 0, which the control file's 1440 minutes from the stamp to the end of
// the step make the whole day. Amounts per step are summed (precipitation, global radiation
// in Wh/m2 per step, observed discharge), the other values averaged.
enum class per_day { mean, sum };
void WriteDailyRecords(const fs::path& hourly, const fs::path& daily, int header_lines, per_day how,
                       const std::string& title) {
  std::ifstream in(hourly);
  std::ofstream out(daily);
  std::string line;
  for (int n = 0; n < header_lines && std::getline(in, line); ++n)
    out << (n == 0 ? title : line) << '\n';
  int y = 0, m = 0, d = 0, hours = 0;
  std::vector<double> sums;
  const auto write_day = [&] {
    if (hours == 0) return;
    out << y << ' ' << m << ' ' << d << " 0";
    for (double sum : sums) out << '\t' << (how == per_day::mean ? sum / hours : sum);
    out << '\n';
  };
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int year = 0, month = 0, day = 0, hour = 0;
    if (!(fields >> year >> month >> day >> hour)) continue;
    std::vector<double> values;
    for (double v = 0; fields >> v;) values.push_back(v);
    if (hours > 0 && (year != y || month != m || day != d)) {
      write_day();
      hours = 0;
    }
    if (hours == 0) {
      y = year, m = month, d = day;
      sums.assign(values.size(), 0);
    }
    for (std::size_t i = 0; i < values.size() && i < sums.size(); ++i) sums[i] += values[i];
    ++hours;
  }
  write_day();
}

void WriteDailyMeteo(const fs::path& dir) {
  const fs::path from = dir / "meteo", to = dir / "meteo_daily";
  fs::create_directories(to);
  const struct {
    const char* file;
    int header_lines;
    per_day how;
    std::string title;
  } files[] = {
      {"temperature.dat", 5, per_day::mean, "air temperature, daily mean [degC]"},
      {"precipitation.dat", 5, per_day::sum, "precipitation [mm/d]"},
      {"air_humidity.dat", 5, per_day::mean, "relative humidity, daily mean [%]"},
      {"wind_speed.dat", 5, per_day::mean, "wind speed, daily mean [m/s]"},
      {"global_radiation.dat", 5, per_day::sum, "global radiation [Wh/m2 per day]"},
      {"air_pressure.dat", 5, per_day::mean, "air pressure at sea level, daily mean [hPa]"},
      {"air_pressure_gradient.dat", 5, per_day::mean, "air pressure gradient [hPa/m]"},
      {"sunshine_duration.dat", 5, per_day::mean, "relative sunshine duration of the day [-]"},
      {"humidity.reg", 1, per_day::mean,
       "jr mo dd hh a1 b1 z1 a2 b2 z2 a3 b3 trend_base trend_x trend_y"},
      {"observed.txt", 1, per_day::sum,
       "observed discharge of subbasin " + std::to_string(zones) + " [mm/d]"},
  };
  for (const auto& f : files)
    WriteDailyRecords(from / f.file, to / f.file, f.header_lines, f.how, f.title);
}

// The share of a stored volume that an abstraction at a reservoir takes per step of an hour
// [-], taken per day: 1 - (1 - f)^24.
double DailyShare(double hourly) {
  return 1 - std::pow(1 - hourly, 24);
}

// example.cntrl at daily steps over the month (<name>.cntrl, into the output folder of
// options): every sub-model at 1440 minutes on the daily records of meteo_daily/, with
// options.substeps sub-steps of the soil, surface routing and groundwater per day. Statistics write
// a row per step (x001 for x024); values per step or per sub-step are converted from the hour: the
// largest baseflow per sub-step, the glacier storage constants in steps, the abstractions' amounts
// in mm per step and, at the reservoir, the share of its volume taken per step; the limits of
// precipitation and global radiation per step; the radiation correction traces 24 parts of
// the day. Surface routing keeps its inner steps of 300 to 600 s: the flow on the slopes
// sets them, whatever the step.
void WriteDailyRun(const fs::path& dir, const std::string& name, const run_options& options) {
  constexpr double hours = 24;  // per step
  const int substeps = options.substeps;
  const fs::path file = dir / (name + ".cntrl");
  WriteControlFile(file, options);
  const std::vector<std::string> lines = Lines(file);
  const auto number = [](double v) {
    std::ostringstream text;
    text << v;
    return text.str();
  };
  // The value that leads a line, scaled; the rest of the line stays.
  const auto scale_lead = [&](std::string& line, double factor) {
    const std::size_t end = line.find_first_of(" \t");
    line = number(std::stod(line.substr(0, end)) * factor) + line.substr(end);
  };
  std::ofstream o(file);
  o << "# Daily steps: the records of meteo_daily/ stamped at hour 0, each step the whole day.\n";
  std::string section;
  bool scale_next = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line[0] == '[') section = line;
    if (line.starts_with("60 ") &&
        (Has(line, "# time interval") || Has(line, "# time step") || Has(line, "# minutes from")))
      line = "1440" + line.substr(4);
    if (line.starts_with("$set $meteo = ")) line = "$set $meteo = meteo_daily/";
    if (section == "[model_time]" && Has(line, "# end hour"))
      line = "0      # end hour: the record of the last day, stamped 0 h";
    if (Has(line, ".stat ") || Has(line, "statcode = ")) {
      for (const char* code : {"2024", "4024"}) {
        const std::size_t at = line.find(code);
        if (at != std::string::npos) line.replace(at + 2, 2, "01");
      }
    }
    if (Has(line, "# parts of the hour")) line = "24     # parts of the day";
    if (Has(line, "_els [steps]")) scale_lead(line, 1 / hours);
    if (Has(line, "QB-Red.Faktor")) {
      const std::size_t comment = line.find('#');
      std::istringstream values(line.substr(0, comment));
      std::string t;
      for (double v = 0; values >> v;) t += number(v * hours / substeps) + " ";
      line = t + " # QB-Red.Faktor: baseflow at a table at the surface [mm per sub-step]";
    }
    // Limits of amounts per step.
    if (scale_next) scale_lead(line, hours);
    scale_next = false;
    if ((section == "[precipitation]" || section == "[global_radiation]") &&
        Has(line, "# upper limit")) {
      scale_lead(line, hours);
      scale_next = true;
    }
    if (section == "[precipitation]" && Has(line, "[mm/h]"))
      line.replace(line.find("[mm/h]"), 6, "[mm/d]");
    // Abstractions in mm per step: the least flow left and the largest amount; the share of
    // the flow above the least is the same per day, the share of a reservoir's volume not.
    if (line.starts_with("AL ") && Has(line, " mm)")) {
      bool at_reservoir = false;
      for (std::size_t j = i + 1; j < lines.size() && !lines[j].starts_with("TG "); ++j)
        at_reservoir = at_reservoir || lines[j].starts_with("SP ");
      const std::size_t end = line.find(" mm)");
      std::vector<std::string> words;
      std::istringstream text(line.substr(0, end));
      for (std::string w; text >> w;) words.push_back(w);
      const std::size_t n = words.size();
      words[n - 3] = number(std::stod(words[n - 3]) * hours);
      if (at_reservoir) words[n - 2] = number(DailyShare(std::stod(words[n - 2])));
      words[n - 1] = number(std::stod(words[n - 1]) * hours);
      std::string rebuilt;
      for (const std::string& w : words) rebuilt += (rebuilt.empty() ? "" : " ") + w;
      line = rebuilt + line.substr(end);
    }
    o << line << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char usage_text[] =
      "usage: pylor_example_basin <directory> [--rows N] [--cols N] [--days N]\n";
  const auto usage = [&] {
    std::cerr << usage_text;
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage_text;
      return 0;
    }
  }
  // A directory named like an option is a mistyped command line, not a place to write to.
  if (argc < 2 || argc % 2 != 0 || argv[1][0] == '-') return usage();
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    char* end = nullptr;
    const long value = std::strtol(argv[i + 1], &end, 10);
    if (*end != '\0' || value < 1) return usage();
    if (option == "--rows" && value >= 10 && value <= 100000)
      nrows = static_cast<int>(value);
    else if (option == "--cols" && value >= 10 && value <= 100000)
      ncols = static_cast<int>(value);
    else if (option == "--days" && value <= march_days)
      days = static_cast<int>(value);
    else
      return usage();
  }
  sx = ncols / 80.0;
  sy = nrows / 60.0;
  // The default's three subbasins, else one per about 20,000 cells.
  zones = std::max(3L, std::lround(static_cast<double>(nrows) * ncols / 20000));
  zones = std::min(zones, nrows);
  PlaceStations();
  const fs::path dir = argv[1];
  for (const char* sub : {"grids", "meteo", "out", "out_regional", "out_lake"})
    fs::create_directories(dir / sub);

  WriteGrid(dir / "grids" / "zones.asc", [](int r, int) { return Zone(r); });
  WriteGrid(dir / "grids" / "elevation.asc",
            [](int r, int c) { return std::round(Elevation(r, c)); });
  WriteGrid(dir / "grids" / "soil.asc", Soil);
  WriteGrid(dir / "grids" / "landuse.asc", Landuse);
  WriteGrid(dir / "grids" / "irrigation.asc", IrrigationCode);
  WriteGrid(dir / "grids" / "ice_firn.asc", IceFirn);
  WriteGrid(dir / "grids" / "glaciers.asc", GlacierFraction);
  WriteGrid(dir / "grids" / "glaciercodes.asc", GlacierCode);
  WriteGrid(dir / "grids" / "thawcoeff.asc", ThawCoefficient);
  WriteGrid(dir / "grids" / "thawdepth.asc", ThawDepth);
  WriteGrid(dir / "grids" / "flowtimes.asc", FlowTime);
  WriteGrid(dir / "grids" / "chloride_input.asc",
            [](int r, int c) { return 4.0 + 4.0 * r / nrows + (c % 2); });
  WriteGrid(dir / "grids" / "river_depth.asc", [](int r, int c) { return River(r, c) ? 0.5 : 0; });
  WriteGrid(dir / "grids" / "river_width.asc",
            [](int r, int c) { return River(r, c) ? 3.0 * sx : 0; });
  WriteGrid(dir / "grids" / "river_links.asc",
            [](int r, int c) { return River(r, c) ? Zone(r) : 0; });
  // Aquifers: gravel under the valley floor, finer on the slopes, over a confined layer of
  // sand and gravel under the floor in tight bedrock; the lower layer drains into the river
  // and out at the southern end of the floor, held 2 m below the surface there (as it
  // starts everywhere): otherwise the water of the slopes gathers under the floor and its
  // heads climb far above the surface within days.
  // The upper layer is the saturated part of the soil column: its head is the soil model's
  // water table (the deep-aquifer run lets it reach further down, where it keeps what the
  // column could not give). A clay bed between the layers lets little water through.
  const auto on_floor = [](int r, int c) { return std::fabs(c - ValleyAxis(r)) < 6; };
  for (int n = 1; n <= 2; ++n) {
    const std::string k = std::to_string(n) + ".asc";
    const fs::path g = dir / "grids";
    WriteGrid(g / ("aquifer_thickness_" + k),
              [n](int r, int c) { return n == 1 ? SoilDepth(r, c) : 40; });
    const auto conductivity = [n, on_floor](int r, int c) {
      if (n == 2) return on_floor(r, c) ? 1e-4 : 1e-8;
      return on_floor(r, c) ? 5e-5 : 5e-6;
    };
    WriteGrid(g / ("gw_k_x_" + k), conductivity);
    WriteGrid(g / ("gw_k_y_" + k), conductivity);
    WriteGrid(g / ("gw_storage_coeff_" + k), [n](int, int) { return n == 1 ? 0.15 : 4e-3; });
    WriteGrid(g / ("gw_boundary_fix_h_" + k), [n, on_floor](int r, int c) {
      const bool outlet = River(r, c) || (r >= nrows - 2 && on_floor(r, c));
      return n == 2 && outlet ? std::round(Elevation(r, c)) - 2 : nodata;
    });
    WriteGrid(g / ("gw_boundary_fix_q_" + k), [](int, int) { return nodata; });
  }
  WriteGrid(dir / "grids" / "gw_kolmation_1.asc", [](int, int) { return 1e-10; });

  WriteStations(dir / "meteo" / "temperature.dat", "air temperature [degC]", Temperature);
  WriteStations(dir / "meteo" / "precipitation.dat", "precipitation [mm/h]", Precipitation);
  WriteStations(dir / "meteo" / "air_humidity.dat", "relative humidity [%]", Humidity);
  WriteStations(dir / "meteo" / "wind_speed.dat", "wind speed [m/s]", Wind);
  const std::vector<mesh_node> mesh = MeshNodes();
  WriteStations(dir / "meteo" / "global_radiation.dat", "global radiation [Wh/m2 per hour]", mesh,
                MeshRadiation);
  WriteStations(dir / "meteo" / "air_pressure.dat", "air pressure at sea level [hPa]", mesh,
                SeaLevelPressure);
  WriteStations(dir / "meteo" / "air_pressure_gradient.dat", "air pressure gradient [hPa/m]", mesh,
                PressureGradient);
  WriteStations(dir / "meteo" / "sunshine_duration.dat", "relative sunshine duration [-]",
                Sunshine);
  WriteHumidityRegression(dir / "meteo" / "humidity.reg");
  WriteObserved(dir / "meteo" / "observed.txt");

  // Regions of the regional run: the upper and the lower half of the valley.
  WriteGrid(dir / "grids" / "regions.asc", [](int r, int) { return r <= nrows / 2 ? 1 : 2; });

  WriteControlFile(dir / "example.cntrl", {});
  WriteControlFile(dir / "example_regional.cntrl", {.regional = true, .out = "out_regional"});
  // River exchange on, with the channels' catchment areas as written above.
  WriteGrid(dir / "grids" / "kolmation.asc", [](int r, int c) { return River(r, c) ? 1e-4 : 0; });
  WriteControlFile(dir / "example_river_exchange.cntrl",
                   {.river_exchange = true, .out = "out_river_exchange"});
  WriteLakeRun(dir);
  // The deep-aquifer run: the upper aquifer reaches 10 m below the soil columns, so it
  // keeps water of its own below them.
  WriteGrid(dir / "grids" / "aquifer_thickness_1_deep.asc",
            [](int r, int c) { return SoilDepth(r, c) + 10; });
  WriteControlFile(dir / "example_deep_aquifer.cntrl",
                   {.deep_aquifer = true, .out = "out_deep_aquifer"});

  // The warmed variants: the stations 12 K warmer, so that the glaciers melt in March, over
  // dynamic glaciers and over static ones. The static glacier is ice alone: static firn is
  // an unlimited store like the ice, but its statistics hold the pack's outflow into it too,
  // so a run-level balance could not count its melt.
  WriteGrid(dir / "grids" / "ice_static.asc",
            [](int r, int c) { return IceFirn(r, c) > 0 ? 1.0 : 0.0; });
  fs::copy(dir / "meteo", dir / "meteo_warm",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  WriteStations(dir / "meteo_warm" / "temperature.dat", "air temperature [degC]",
                [](int d, int h, const station& s) { return Temperature(d, h, s) + 12; });
  // Ten days: the glaciers melt from the start, and the yearly update comes on the last.
  WriteControlFile(dir / "example_warm.cntrl", {.warm = true, .warm_days = 10, .out = "out_warm"});
  WriteControlFile(
      dir / "example_warm_static.cntrl",
      {.warm = true, .static_glaciers = true, .warm_days = 10, .out = "out_warm_static"});
  // Two sub-steps per hour, and the snow model off over the glacier grids: ten days each.
  WriteControlFile(dir / "example_substeps.cntrl",
                   {.warm_days = 10, .substeps = 2, .out = "out_substeps"});
  WriteControlFile(dir / "example_snow_off.cntrl",
                   {.warm_days = 10, .snow_off = true, .out = "out_snow_off"});
  // Silting-up off: the soil takes what surface routing leaves on the ground by itself.
  WriteControlFile(dir / "example_no_silting.cntrl",
                   {.warm_days = 10, .no_silting = true, .out = "out_no_silting"});
  WriteGlacierFreeRun(dir);
  // Surface routing off: the soil's travel-time zones and linear storages carry its runoff.
  WriteControlFile(dir / "example_no_surface_routing.cntrl",
                   {.surface_routing_off = true, .out = "out_no_surface_routing"});
  // Daily steps, as most station data come, with the soil worked in hourly sub-steps, with
  // and without the groundwater model.
  WriteDailyMeteo(dir);
  WriteDailyRun(dir, "example_daily", {.substeps = 24, .out = "out_daily"});
  WriteDailyRun(dir, "example_daily_no_gw",
                {.substeps = 24, .groundwater_off = true, .out = "out_daily_no_gw"});
  // The yearly glacier update in mid-March: its moved edges lie inside the month's balance.
  WriteControlFile(dir / "example_glacier_update.cntrl",
                   {.update_day = 15, .out = "out_glacier_update"});
  // The ten warm days with the yearly glacier update at the end of 4 March, which moves the
  // glacier edges as the ice melts.
  WriteControlFile(dir / "example_warm_update.cntrl",
                   {.warm = true, .warm_days = 10, .update_day = 4, .out = "out_warm_update"});
  // Six days with text grids, as GIS tools open them; continued below from their third day.
  const run_options ascii{.warm_days = 6, .ascii_grids = true};
  {
    run_options whole = ascii;
    whole.out = "out_ascii";
    WriteControlFile(dir / "example_ascii.cntrl", whole);
  }
  // The month in two halves, the second continuing from the first; the same for the ten days
  // without silting-up, whose surface routing writes the silting-up model's tracer grid into
  // its own tracer grid's file. Their second half starts on 5 March, a day the well
  // irrigates: its first step draws on the soil the first half left. The warm ten days are
  // split right after their update: the second half starts from the glaciers it left.
  if (days >= 2) {
    const run_options no_silting{.warm_days = 10, .no_silting = true};
    const run_options warm_update{.warm = true, .warm_days = 10, .update_day = 4};
    for (const int half : {1, 2}) {
      WriteHalfRun(dir, half, days / 2);
      WriteHalfRun(dir, half, std::min(4, LastDay(no_silting) / 2), "no_silting_", no_silting);
      WriteHalfRun(dir, half, std::min(warm_update.update_day, LastDay(warm_update) - 1),
                   "warm_update_", warm_update);
      WriteHalfRun(dir, half, LastDay(ascii) / 2, "ascii_", ascii);
    }
  }
  return 0;
}
