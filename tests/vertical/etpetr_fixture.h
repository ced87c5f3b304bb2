// A small run for the evapotranspiration model: a tiny raster with its registry, the
// section text, the multilayer table for several vegetation layers and the input grids
// each method looks up, all built in the test. Header only: shared by the vertical tests.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/multilayer.h"
#include "framework/layer_names.h"
#include "framework/zonalstatistic.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"
#include "vertical/etpetr.h"

// The own lines of "[evapotranspiration]", one field per line in file order.
struct EtpSection {
  std::string method = "1";
  std::string pec = "1 1 1 1 1 1 1 1 1 1 1 1";
  std::string fh = "0.2 0.2 0.22 0.29 0.29 0.28 0.26 0.25 0.23 0.22 0.2 0.2";
  std::string fk = "1.0";
  std::string etp_grid = "etp.grd", etp_stat = "etp.stat";
  std::string etr_grid = "etr.grd", etr_stat = "etr.stat";
  std::string evap_grid = "evap.grd", evap_stat = "evap.stat";
  std::string evapr_grid = "evapr.grd", evapr_stat = "evapr.stat";
  std::string snow_grid = "snowev.grd", snow_stat = "snowev.stat";
  std::string eip_grid = "eip.grd", eip_stat = "eip.stat";
  std::string rgex_stat = "rgex.stat";
  std::string writecode = "0";
  std::string statcode = "2001";  // zone means, one row per step
  std::string radiation_coefficients = "0.23 0.2 0.3 0.27";
  std::string cs = "0.072 -0.808 1.749 -0.239";
  std::string transmissivity = "0.7 0.1";
  std::string scale_height = "1000";
  std::string amplitudes = "4 5 6 7 8 9 9 8 7 6 5 3";
  std::string fractions = "0.6 0.1";
  // The default 99 lies above the 29 lines that Text builds, so nothing is cut. A value of 23 ends
  // the section after the RGEX statistics line and leaves out the radiation coefficients and what
  // follows them.
  std::size_t line_count = 99;  // lines kept, for sections cut short

  // Joins the fields in file order, with a newline after each line, so text appended behind it
  // starts on a line of its own.
  std::string Text() const;
};

// A test sets the public fields first, then calls AddInputs, adjusts grids with Fill, Grid or
// Remove, and calls Make last, because Make takes the settings over at that moment. The settings
// carry pointers into this object, so the run has to outlive the model built from it.
class EtpRun {
 public:
  // zone_codes: rows*cols codes, nodata outside; layers > 1 adds a multilayer table.
  EtpRun(int rows, int cols, const std::vector<float>& zone_codes, int layers = 1,
         float nodata = TinyRaster::nodata);

  // Starts from the raster's settings and overwrites the run's own values. The result holds
  // pointers to the multilayer table and to the text of output_dir, so neither may be resized or
  // reassigned while the settings are in use.
  submodel_settings Settings();
  // Registers what the method needs, every cell set to a plain value.
  void AddInputs(int method);
  void Remove(const std::string& identifier);
  // Builds the model from the section head and lines; extra text follows the section.
  std::unique_ptr<verdunstungsmodellklasse> Make(const EtpSection& section, int& error,
                                                 const std::string& flow_control = "1",
                                                 const std::string& extra = "");
  float** Grid(const std::string& identifier) { return raster.Grid(identifier); }
  // Every cell of a registered grid.
  void Fill(const std::string& identifier, float value);
  std::string ReadOutput(const std::string& name) const;

  // Declared ahead of the raster because members are initialised in declaration order and the
  // raster's constructor takes capture.Diag(). For the same reason dir stands before output_dir,
  // which is built from its path.
  DiagCapture capture;
  TempDir dir;
  float nodata;
  TinyRaster raster;
  int layers;
  // Set this before AddInputs, which decides by it whether the night temperature is registered,
  // and before Make, which writes it into the control file.
  int interval = 1440;       // [min]
  float latitude = 47.5f;    // [deg]
  float longitude = 8.5f;    // [deg]
  float meridian = 15;       // [deg]
  float time_shift = 0;      // [h]
  float min_to_int_end = 0;  // [min] from the stamped hour to the step's end
  int progress_interval = 24;
  // The last step of the run: its state files are written there.
  long end_hour = 0, end_day = 31, end_month = 12, end_year = 2030;
  // Stays empty for a single layer, and Settings then passes a null pointer. Otherwise entry 0
  // holds the number of rows in its code and the rows follow from entry 1.
  std::vector<multilayer_landuse_entry> multilayer;
  statfile_registry stats = statfile_registry(statfile_registry_entries);
  // Ends with a slash, since ReadOutput appends the file name directly. It serves as input folder
  // too, so pointing it at another run's folder before Make lets this run read the state files
  // written there.
  std::string output_dir;
};

// The lines of a statistics file after its three header lines, as numbers per row.
std::vector<std::vector<double>> StatisticRows(const std::string& text);

// -- definitions --

inline std::string EtpSection::Text() const {
  // One write code serves the six grids and one statistics code the seven statistics files, so a
  // test switches them together.
  const std::string w = writecode, s = statcode;
  // Some lines, such as the two monthly rows, carry no label, so a line is known by its place
  // alone. A new field has to go in at its position in the file, not simply at the end.
  const std::vector<std::string> lines = {
      method + "   Methode fuer",
      pec,
      fh,
      fk + "   fk - Coastfactor (WENDLING)",
      etp_grid + "   Name of the ETP-Grids",
      w + "   Writegrid ETP",
      etp_stat + " " + s + "   Name of ETP-stat.file",
      etr_grid + "   Name of the ETR-Grids",
      w + "   Writegrid ETR",
      etr_stat + " " + s + "   Name of the ETR-stat.file",
      evap_grid + "   Name of the evaporation_potential-grid",
      w + "   Writegrid EVAP",
      evap_stat + " " + s + "   Name of the evaporation_potential-stat.files",
      evapr_grid + "   Name of the evaporation_real grid",
      w + "   Writegrid evaporation real",
      evapr_stat + " " + s + "   Name of the evaporation_real-stat.files",
      snow_grid + "   Name of the snow evaporation grid",
      w + "   Writegrid snow evaporation",
      snow_stat + " " + s + "   Name of the snow evaporation-stat.file",
      eip_grid + "   Name of the EIP-Grids",
      w + "   Writegrid EIP",
      eip_stat + " " + s + "   Name of EIP-stat.file",
      rgex_stat + " " + s + "   Name of the RGEX-stat.file",
      radiation_coefficients + "   radiation coefficients",
      cs + "   sunshine coefficients",
      transmissivity + "   transmissivity mean and amplitude",
      scale_height + "   amplitude scale height [m]",
      amplitudes + "   monthly temperature amplitudes [K]",
      fractions + "   day fraction of the amplitude, annual variability",
  };
  std::string text;
  // Lines are dropped from the end only; a section with a gap in the middle cannot be made this
  // way.
  for (std::size_t i = 0; i < lines.size() && i < line_count; ++i) text += lines[i] + "\n";
  return text;
}

inline EtpRun::EtpRun(int rows, int cols, const std::vector<float>& zone_codes, int layers,
                      float nodata)
    : nodata(nodata),
      raster(rows, cols, zone_codes, 1000.f, capture.Diag(), nodata),
      layers(layers),
      output_dir(dir.Dir().string() + "/") {
  if (layers > 1) {
    multilayer.assign(2, multilayer_landuse_entry{});
    multilayer[0].code = 1;  // one row
    // The code 1 matches the value that AddInputs writes into the "landuse" grid, so the cells
    // find this row of the table.
    multilayer[1].code = 1;
    multilayer[1].layer_count = layers;
    multilayer[1].k_extinct = 0.5;
    // The lake test's hand calculation rests on this value: with a leaf area of 5 above the lowest
    // layer it adds 8 * 5 = 40 to the aerodynamic resistance.
    multilayer[1].LAI_scale = 8;
  }
}

inline submodel_settings EtpRun::Settings() {
  submodel_settings s = raster.Settings();
  s.progress_interval = progress_interval;
  s.latitude = latitude;
  s.longitude = longitude;
  s.meridian = meridian;
  s.end_hour = end_hour;
  s.end_day = end_day;
  s.end_month = end_month;
  s.end_year = end_year;
  s.time_shift = time_shift;
  s.min_to_int_end = min_to_int_end;
  s.multilayer_landuse_entries = multilayer.empty() ? nullptr : multilayer.data();
  s.input_dir = output_dir.c_str();
  s.output_dir = output_dir.c_str();
  return s;
}

// The early returns order the methods by their needs: method 4 stops after the 14 h grids, 2 after
// the temperature, 3 after radiation and albedo, and the remaining case takes the full set. It has
// to run before Make, with layers and interval already set.
inline void EtpRun::AddInputs(int method) {
  auto per_layer = [&](const char* id, float value) {
    // Numbers the grids from 1, so a run with one layer still registers "leaf_area_index1" and not
    // the bare name.
    for (int k = 1; k <= layers; ++k) raster.AddGrid(LayerIdentifier(id, k), value);
  };
  // With several layers the bare "landuse" grid holds the code of the multilayer row, while the
  // numbered ones hold the land use of the single layers.
  if (layers > 1) raster.AddGrid("landuse", 1);
  per_layer("landuse", 1);
  raster.AddGrid("[elevation_model]", 500);
  if (method == 4) {
    raster.AddGrid("temperature_14", 15);
    raster.AddGrid("air_humidity_14", 0.6f);
    return;
  }
  raster.AddGrid("temperature", 10);
  if (method == 2) return;
  raster.AddGrid("global_radiation", 200);
  raster.AddGrid("albedo", 0.2f);
  if (method == 3) return;
  raster.AddGrid("air_humidity", 0.7f);
  raster.AddGrid("wind_speed", 2);
  per_layer("leaf_area_index", 2);
  per_layer("root_depth", 1);
  per_layer("vegetation_coverage_degree", 0.8f);
  per_layer("SurfaceCanopyResistance", 70);
  per_layer("SurfaceIntercepResistance", 50);
  per_layer("RoughnessLength", 0.1f);
  raster.AddGrid("SurfaceEvaporationResistance", 100);
  // A daily step of 1440 min gets the night temperature; a half-day step of exactly 720 min does
  // not.
  if (interval > 720) raster.AddGrid("temperature_night", 10);
}

inline void EtpRun::Remove(const std::string& identifier) {
  raster.Remove(identifier);
}

inline void EtpRun::Fill(const std::string& identifier, float value) {
  raster.Fill(identifier, value);
}

// The settings object is a temporary, but its pointers aim at members of this run and stay valid
// after the call. Callers check that error is 0 before they use the model, and end with FreeMemory
// while the run still exists.
inline std::unique_ptr<verdunstungsmodellklasse> EtpRun::Make(const EtpSection& section, int& error,
                                                              const std::string& flow_control,
                                                              const std::string& extra) {
  // The file name is fixed, so a second Make on the same run overwrites the control file of the
  // first.
  const std::string control =
      dir.Write("run.ctl.$$$", "[output_interval]\n24\n\n[evapotranspiration]\n" + flow_control +
                                   "   flow control parameter\n" + std::to_string(interval) +
                                   "   time interval [min]\n" + section.Text() + extra);
  return std::make_unique<verdunstungsmodellklasse>(error, capture.Diag(), "evapotranspiration",
                                                    control, Settings(), 1, stats.data(),
                                                    statfile_registry_count);
}

inline std::string EtpRun::ReadOutput(const std::string& name) const {
  return TempDir::Read(output_dir + name);
}

inline std::vector<std::vector<double>> StatisticRows(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  std::string line;
  // The empty body only consumes the header; a text with fewer than three lines gives no rows.
  for (int header = 0; header < 3 && std::getline(in, line); ++header) {
  }
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<double> row;
    // Reading stops at the first field that is not a number, so a trailing label ends the row
    // without an error, and a blank line gives an empty row.
    for (double v; fields >> v;) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}
