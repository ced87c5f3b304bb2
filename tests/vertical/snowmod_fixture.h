// A small run for the snow model: a tiny raster with its registry, the sections of the
// snow model, its glaciers and permafrost, a land-use table with a fixed albedo and the
// input grids, all built in the test. Header only: shared by the snow tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/landuse.h"
#include "framework/calendar.h"
#include "framework/layer_names.h"
#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"
#include "tests/control/landuse_fixture.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"
#include "vertical/snowmod.h"

// Lines 3 to 43 of "[snow_model]", one field per line in file order.
struct SnowSection {
  std::string method = "1";
  std::string transzone = "1", t0r = "0.5", t0 = "0", cwh = "0.1", crfr = "0.5";
  std::string c0 = "3", c1 = "2", c2 = "0.5", z0 = "0.01";
  std::string rmfmin = "1", rmfmax = "3", albmin = "0.45", albmax = "0.85";
  // Goes to each grid of the section at once. The split-run tests set it to 3 so that the state at
  // the end of the first part is on disk.
  std::string writecode = "0";
  std::string statcode = "2001";  // zone means, one row per step
  std::string readgrids = "0";
  // Text writes 41 lines, so 99 keeps them all; a value of 10 would end the section after the z0
  // line.
  std::size_t line_count = 99;  // lines kept, for sections cut short

  std::string Text() const {
    const std::string w = writecode, s = statcode;
    // The position of a line gives its meaning; the words behind a value are only a remark. The
    // two lines before these, flow control and time step, are written by SnowRun::Make.
    const std::vector<std::string> lines = {
        method + "   Methode",
        transzone + "   transzone [K]",
        t0r + "   T0R [degC]",
        t0 + "   T0 [degC]",
        cwh + "   CWH [-]",
        crfr + "   CRFR [-]",
        c0 + "   C0 [mm/(degC d)]",
        c1 + "   C1",
        c2 + "   C2",
        z0 + "   z0 [m]",
        rmfmin + "   RMFMIN",
        rmfmax + "   RMFMAX",
        albmin + "   ALBsnow_min",
        albmax + "   ALBsnow_max",
        "rain.grd   Name des Regen-Grid",
        w + "   Writegrid des Regen-Grid",
        "rain.stat " + s + "   Name der Regenstatistik",
        "snow.grd   Name des Schnee-Grid",
        w + "   Writegrid des Schnee-Grid",
        "snow.stat " + s + "   Name der Schneestatistik",
        "days.grd   Name des Schnee-Tage-Grid",
        w + "   Writegrid des Schnee-Tage-Grid",
        "days.stat " + s + "   Name der Schnee-Tage-Statistik",
        "age.grd   Name des Schneealter-Grid",
        w + "   Writegrid des Schneealter-Grid",
        "age.stat " + s + "   Name der Schneealter-Statistik",
        "albedo.stat " + s + "   Albedo-Statistik",
        "outflow.grd   Name des Schneeabflussgrids",
        w + "   Writegrid Ausfluss",
        "outflow.stat " + s + "   Name der Schneeausflussstatistik",
        "melt.grd   Name des Schneeabflussgrids",
        w + "   Writegrid Ausfluss",
        "melt.stat " + s + "   Name der Schneeausflussstatistik",
        "ssnow.grd   Name des SSNOWgrids",
        w + "   Writegrid Ausfluss",
        "sliq.grd   Name des SLIQgrids",
        w + "   Writegrid Ausfluss",
        "storage.stat " + s + "   Name des Schneespeichergrids",
        "ssto.grd   name of the SSTOgrid",
        w + "   Writegrid snow storage solid and liquid",
        readgrids + "   Einleseparameter fuer Speichergrids",
    };
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < line_count; ++i) text += lines[i] + "\n";
    return text;
  }
};

// "[ice_firn]" lines 1 to 22.
struct IceFirnSection {
  // A tens digit, as in 11 or 21, selects the dynamic glaciers. Such a method needs dynamic set as
  // well, or the section ends before the lines it reads.
  std::string method = "1";
  std::string ddfice = "6", ddffirn = "5", ddfsnow = "4", mf = "2";
  std::string aice_min = "0.01", aice_max = "0.03", asnow_min = "0.005", asnow_max = "0.015";
  std::string kice = "1", kfirn = "2", ksnow = "3";
  std::string qice = "0", qfirn = "0", qsnow = "0";
  std::string statcode = "2001";
  std::string qglac_name = "qglac.stat";
  // Lines 23 to 36, written when dynamic is set.
  bool dynamic = false;
  // Separate from the parameter of the same name in SnowSection: this one covers the firn stack
  // and the mass balance grids. Continuing a whole run takes both.
  std::string readgrids = "0";
  // All values of the line form one string, so a test can leave one out: "3 2500" has no factor
  // and makes the set-up fail.
  std::string firn_line = "3 2500 0.5";  // firn_levels, firn_base, deltafirnper100m
  // The yearly update belongs to the step that ends at 24:00 on this day, here 31 March.
  std::string date_line = "31 3";        // GMBEvalDay, GMBEvalMonth
  // Scaling, exponent, number of elevation bands and extra weight of band 0. A glacier of 10 km2
  // gets 28.5 * 10^1.36 = 652.9 million m3.
  std::string va_line = "28.5 1.36 2 0";
  std::string firn_writecode = "0";  // of the firn stack and both mass balance grids

  std::string Text() const {
    const std::string s = statcode;
    const std::string dynamic_lines =
        !dynamic
            ? ""
            : "qsog.stat " + s + "   qSnowOnGlac statistics\n" + readgrids +
                  "   read grid parameter\n" + firn_line + "   firn levels, base, factor\n" +
                  date_line + "   evaluation day and month\n" + va_line +
                  "   VAscaling VAexponent bands weight\n" + "firn.stk   name of the firn stack\n" +
                  firn_writecode + "   write code\n" + "firn.stat " + s + "   firn statistics\n" +
                  "gmb.grd   mass balance grid\n" + firn_writecode + "   write code\n" +
                  "gmbold.grd   old mass balance grid\n" + firn_writecode + "   write code\n" +
                  "gmb1.stat " + s + "   mass balance statistics (1)\n" + "gmb2.stat " + s +
                  "   mass balance statistics (2)\n";
    // Unlike SnowSection::Text this includes the section header, so the result can be passed to
    // SnowRun::Make as extra. The write codes of the firn and ice grids stay 0 whatever
    // firn_writecode says.
    return "[ice_firn]\n" + method + "   Glacier-Method\n" + ddfice + "   DDFice\n" + ddffirn +
           "   DDFfirn\n" + ddfsnow + "   DDFsnow\n" + mf + "   MF\n" + aice_min + "   Aice_min\n" +
           aice_max + "   Aice_max\n" + asnow_min + "   Asnow_min\n" + asnow_max +
           "   Asnow_max\n" + kice + "   kice_els [steps]\n" + kfirn + "   kfirn_els\n" + ksnow +
           "   ksnow_els\n" + qice + "   initial Qice_els\n" + qfirn + "   initial Qfirn_els\n" +
           qsnow + "   initial Qsnow_els\n" + "firn.grd   name of the firn grid\n0   write code\n" +
           "qfirn.stat " + s + "   qfirn statistics\n" +
           "ice.grd   name of the ice grid\n0   write code\n" + "qice.stat " + s +
           "   qice statistics\n" + qglac_name + " " + s + "   qglac statistics\n" + dynamic_lines;
  }
};

inline std::string PermafrostText(const std::string& method = "1",
                                  const std::string& min_age_d = "10",
                                  const std::string& max_swe_mm = "5") {
  return "[permafrost]\n" + method + "   Permafrost-Method\n" + min_age_d +
         "   Min_Snow_Age_Refreeze [d]\n" + max_swe_mm + "   Max_SWE_SnowFree [mm]\n" +
         "thaw.stat 2001   name of thaw depth statistics file\n";
}

// Use it in this order: set interval, register the inputs, change grids as the test needs, then
// call Make. The model keeps working on grids owned here, so release it before the run goes out of
// scope.
class SnowRun {
 public:
  // zone_codes: rows*cols codes, nodata outside.
  SnowRun(int rows, int cols, const std::vector<float>& zone_codes,
          float nodata = TinyRaster::nodata)
      : nodata(nodata),
        raster(rows, cols, zone_codes, 100.f, capture.Diag(), nodata),
        output_dir(dir.Dir().string() + "/") {
    landuse.assign(2, landuse_table_entry{});
    landuse[0].code = 1;
    // Matches the value 1 that AddInputs puts into every cell of landuse1, so the cells find the
    // curve set below.
    landuse[1].code = 1;
    // Both support points carry the same albedo, so interpolating between them gives 0.2 at every
    // point and the date of a step does not disturb hand-computed melt.
    SetFixpointCurve(landuse[1], landuse_method::one_line, {100, 300}, {land_albedo, land_albedo});
    raster.AddGrid("[elevation_model]", 2000);  // entry 2
  }

  // The result holds raw pointers into this object: the land-use table and the directory string
  // must stay as they are while a model uses them. The interval is taken as it stands at the call.
  submodel_settings Settings() {
    submodel_settings s = raster.Settings();
    s.progress_interval = 24;
    s.latitude = 47;
    s.longitude = 9;
    s.meridian = 15;
    s.min_to_int_end = static_cast<float>(interval);
    // Years after the dates the glacier tests run through, so a test that wants the writing at the
    // end of a run moves the model's end_stamp itself.
    s.end_day = 31;
    s.end_month = 12;
    s.end_year = 2030;
    s.landuse_entries = landuse.data();
    // Reading and writing share one directory, so a second model finds the state files the first
    // one left without copying.
    s.input_dir = output_dir.c_str();
    s.output_dir = output_dir.c_str();
    return s;
  }

  // Registers what a melt method needs, every cell set to a plain value.
  void AddInputs(int method) {
    raster.AddGrid("landuse1", 1);
    raster.AddGrid("albedo", 0);
    raster.AddGrid("temperature", 0);
    raster.AddGrid("precipitation", 0);
    // The conditions add up: method 4 gets wind speed and vapor pressure, method 2 only wind
    // speed, method 1 neither.
    if (method > 1) raster.AddGrid("wind_speed", 2);
    if (method > 3) raster.AddGrid("vapor_pressure", 6);
    // Depends on interval at the time of the call. A test that switches to daily steps after
    // AddInputs has to register this grid itself.
    if (interval > 720) raster.AddGrid("temperature_night", 0);
  }
  void Remove(const std::string& identifier) { raster.Remove(identifier); }
  float** Grid(const std::string& identifier) { return raster.Grid(identifier); }
  void Fill(const std::string& identifier, float value) { raster.Fill(identifier, value); }

  // Builds the model from the section head and lines; extra holds further sections.
  std::unique_ptr<schneemodellklasse> Make(const SnowSection& section, int& error,
                                           const std::string& extra = "",
                                           const std::string& flow_control = "1") {
    // Supplies the section header and its first two lines, which SnowSection::Text leaves out.
    // Anything in extra follows directly, so it must begin with a header of its own.
    const std::string control =
        dir.Write("run.ctl.$$$", "[output_interval]\n24\n\n[snow_model]\n" + flow_control +
                                     "   flow control parameter\n" + std::to_string(interval) +
                                     "   time interval [min]\n" + section.Text() + extra);
    // An object comes back even when error is not 0, and the caller still has to call FreeMemory
    // on it.
    return std::make_unique<schneemodellklasse>(error, capture.Diag(), stats.data(),
                                                statfile_registry_count, "snow_model", control,
                                                Settings(), 1);
  }

  // The next step's date (hour, day, month, year) after the given one.
  void Advance(long& hour, long& day, long& month, long& year) const {
    // Integer division, so the steps must be whole hours: 60 minutes add 1 and 1440 add 24.
    hour += interval / 60;
    while (hour >= 24) {
      hour -= 24;
      // The year matters for February. From 23 h on 31 December an hourly step gives hour 0, day
      // 32 becomes 1, month 13 becomes 1 and the year goes up.
      if (++day > calendar::DaysInMonth(year, month)) {
        day = 1;
        if (++month > 12) {
          month = 1;
          ++year;
        }
      }
    }
  }

  std::string ReadOutput(const std::string& name) const { return TempDir::Read(output_dir + name); }

  static constexpr float land_albedo = 0.2f;
  // Members are built in the order they are declared, not in that of the initializer list. The
  // capture must stand before the raster, which takes its Diag, and dir before output_dir, which
  // is made from its path.
  DiagCapture capture;
  TempDir dir;
  float nodata;
  TinyRaster raster;
  // Change it before AddInputs and Make, since both read it once: for the night temperature and
  // for the time step in the control file.
  int interval = 60;  // [min]
  std::vector<landuse_table_entry> landuse;
  // Sized in full at once, because the model receives only a pointer to the entries and their
  // fixed count.
  statfile_registry stats = statfile_registry(statfile_registry_entries);
  std::string output_dir;
};
