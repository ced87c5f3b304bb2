// Sub-model base: the section head, the step base with its progress lines, the fault
// report, the small arithmetic and the tracer set-up.
#include "framework/teilmodellklasse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"

namespace {

// Goes on one character after each hit, so overlapping hits count too.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Common ground of the sub-model tests: a 2 x 3 raster with two zones, a temporary directory for
// control and output files, and a capture of the messages. The members are built in the order
// written, and that order matters: raster needs diag, and output_dir needs dir.
class SubmodelBase : public ::testing::Test {
 protected:
  DiagCapture diag;
  TempDir dir;
  // Zone codes 1 and 2; the cell in row 2, column 1 lies outside the model area.
  TinyRaster raster{2, 3, {1, 1, 2, TinyRaster::nodata, 2, 2}, 1000.f, diag.Diag()};
  // Entry 0 starts at 0 and is expected to hold the number of entries, 2, once a sub-model has
  // been made from the settings.
  int output_list[3] = {0, 1, 2};
  std::string output_dir = dir.Dir().string() + "/";

  // With min_to_int_end 0 the hour of a date marks the end of the step; otherwise the step ends
  // that many minutes later.
  submodel_settings Settings(float min_to_int_end = 0, int progress_interval = 24) {
    submodel_settings s = raster.Settings();
    s.progress_interval = progress_interval;
    s.latitude = 47.5f;
    s.longitude = 8.5f;
    s.meridian = 15;
    s.min_to_int_end = min_to_int_end;
    s.output_list_count = 2;
    s.output_list = output_list;
    s.end_hour = 24;
    s.end_day = 31;
    s.end_month = 12;
    s.end_year = 2001;
    s.time_shift = 1;
    // Both directories are the same, so a grid written by a test can be read back as input. The
    // settings hold bare pointers into output_dir, which must stay unchanged while they are in
    // use.
    s.input_dir = output_dir.c_str();
    s.output_dir = output_dir.c_str();
    return s;
  }

  // A control file holding the section head of snow_model and one own line after it.
  std::string ControlFile(const std::string& flow_control, const std::string& interval) {
    // Each call writes to the same path, so a later call replaces the earlier text. The line with
    // 7 stands for what a derived sub-model would read after the head.
    return dir.Write("run.ctl.$$$", "[output_interval]\n24\n\n[snow_model]\n" + flow_control +
                                        " # flow control\n" + interval +
                                        " # time interval [min]\n7 # own line\n");
  }
};

TEST_F(SubmodelBase, SwitchedOnReadsTheHeadAndLeavesTheFileAtTheOwnLines) {
  // Registered before the sub-model is made, so that its rel_cell_area can point to this grid.
  raster.AddGrid("RelCellArea", 1.f);
  teilmodellklasse m(diag.Diag(), "snow_model", ControlFile("2", "60"), Settings(), 3);
  EXPECT_EQ(m.name, "snow_model");
  EXPECT_EQ(m.GetFlowControl(), 2);
  EXPECT_EQ(m.GetTimeStep(), 60);
  // 1440 minutes of a day / 60 = 24.
  EXPECT_EQ(m.steps_per_day, 24);
  EXPECT_EQ(m.GetSubsteps(), 3);
  m.SetSubsteps(5);
  EXPECT_EQ(m.GetSubsteps(), 5);
  EXPECT_NE(diag.ConsoleText().find("initializing module snow_model"), std::string::npos);

  ASSERT_NE(m.control_file, nullptr);
  // Reading 7 here proves that the head took exactly its two lines and left the file position at
  // the next one.
  EXPECT_EQ(m.ReadInt("own line "), 7);
  // A sub-model that is switched on leaves its control file open for further reading. The test
  // closes it and clears the pointer, so that no closed file stays behind in the object.
  std::fclose(m.control_file);
  m.control_file = nullptr;

  // The run's settings as the sub-models find them.
  EXPECT_EQ(output_list[0], 2);
  EXPECT_EQ(m.reference_grid, raster.zone_grid());
  EXPECT_EQ(m.rel_cell_area, raster.Grid("RelCellArea"));
  // The stamp counts 31 days for each month and 12 such months for a year: 744 = 31 * 24 and 8928
  // = 12 * 744. It orders dates but is no true count of hours. Here it gives 17864928 + 8928 + 744
  // + 24 = 17874624.
  EXPECT_EQ(m.end_stamp, 2001L * 8928 + 12 * 744 + 31 * 24 + 24);
  EXPECT_EQ(m.latitude, 47.5);
  EXPECT_EQ(m.meridian, 15);
  EXPECT_EQ(m.time_shift, 1);
  // The cell without data adds no zone.
  EXPECT_EQ(m.nzones, 2);
}

TEST_F(SubmodelBase, SwitchedOffClosesTheFileAndItsStepStoresNothing) {
  // Interval 1 would print a line at each step, so the unchanged console text below is due to the
  // flow control 0 alone.
  teilmodellklasse m(diag.Diag(), "snow_model", ControlFile("0", "60"), Settings(0, 1), 1);
  EXPECT_EQ(m.GetFlowControl(), 0);
  EXPECT_EQ(m.control_file, nullptr);
  const std::size_t before = diag.ConsoleText().size();
  m.TimeStep(5, 3, 2, 2001);
  EXPECT_EQ(m.hour, 0);
  EXPECT_EQ(m.day, 0);
  EXPECT_EQ(diag.ConsoleText().size(), before);
}

TEST_F(SubmodelBase, MinToIntEndUpToTheStepLengthIsAccepted) {
  teilmodellklasse m(diag.Diag(), "snow_model", ControlFile("0", "1440"), Settings(1440), 1);
  // The limit itself is allowed: a shift of 1440 minutes equals the daily step and becomes 24
  // hours.
  EXPECT_EQ(m.min_to_int_end_hours, 24);
  EXPECT_EQ(m.steps_per_day, 1);
}

TEST_F(SubmodelBase, FaultsOfTheSectionHead) {
  struct Case {
    const char* name;
    std::string control_text;  // empty: no file at all
    float min_to_int_end;
    int code;
    const char* message;
  };
  // The section name must match as a whole, so snow_modelx does not serve for snow_model. The
  // interval is checked even with flow control 0, and a shift of 61 minutes against a step of 60
  // is already too long.
  const std::vector<Case> cases = {
      {"no control file", "", 0, err::control_file_open, "error opening "},
      {"section missing", "[snow_modelx]\n1\n60\n", 0, err::control_file,
       "error in control file, [snow_model](EOF)not found!"},
      {"time interval missing", "[snow_model]\n1\n", 0, err::control_file,
       "time interval for snow_model"},
      {"time interval 0", "[snow_model]\n1\n0\n", 0, err::control_file,
       "time interval for snow_model"},
      {"negative time interval", "[snow_model]\n0\n-60\n", 0, err::control_file,
       "time interval for snow_model"},
      {"hourly step against a daily min_to_int_end", "[snow_model]\n1\n60\n", 1440,
       err::time_interval,
       "the time step 60 minutes as given in the section for the module snow_model \n"
       "is shorter than the parameter min_to_int_end with 1440 minutes\n"
       "from the [output_interval]-section which gives the shift from \n"
       "the hour entry of meteo-data to the time step end\n"
       "this parameter (the 4-th line of the section [output_interval])\n"
       "should be set to 0 if the hour marks the end of the time step\n"
       "e.g. like in \"2001 3 1 24\" for the daily step of 1 March -> parameter set to 0\n"
       "and it should be set to the step length if the hour marks the time step start\n"
       "e.g. like in \"2001 3 1 0\" for the daily step of 1 March -> parameter set to 1440"},
      {"switched off is no excuse for a short step", "[snow_model]\n0\n60\n", 61,
       err::time_interval, "-------- error --------"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        c.control_text.empty() ? dir.Path("missing.$$$") : dir.Write("head.$$$", c.control_text);
    // The faults arise in the constructor, so the object has to be made inside the checked call.
    ExpectFatal(c.code, c.message, [&] {
      teilmodellklasse m(diag.Diag(), "snow_model", path, Settings(c.min_to_int_end), 1);
    });
  }
}

TEST_F(SubmodelBase, ProgressLinesOnTheHoursWhoseStepEndFitsTheInterval) {
  struct Case {
    const char* name;
    int interval;
    float min_to_int_end;  // [min]
    std::vector<long> hours;
  };
  // A line is due when the hour plus the whole hours of min_to_int_end is a multiple of the
  // interval. Stamped an hour early, hour 23 gives 23 + 1 = 24 and prints, while hour 24 gives 25
  // and does not. With no shift, hours 0 and 24 both fit.
  const std::vector<Case> cases = {
      {"daily lines, stamped at the step end", 24, 0, {0, 24}},
      {"daily lines, stamped an hour before the end", 24, 60, {23}},
      {"half an hour counts as no hour", 24, 30, {0, 24}},
      {"six-hourly lines, stamped an hour before the end", 6, 60, {5, 11, 17, 23}},
      {"every step", 1, 60, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                             13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {"no interval, no lines", 0, 0, {}},
  };
  const std::string control = ControlFile("1", "60");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    teilmodellklasse m(diag.Diag(), "snow_model", control, Settings(c.min_to_int_end, c.interval),
                       1);
    std::fclose(m.control_file);
    m.control_file = nullptr;
    // The constructor has written to the console as well, so the comparison starts from here.
    const std::size_t before = diag.ConsoleText().size();
    for (long h = 0; h <= 24; ++h) m.TimeStep(h, 3, 2, 2001);
    EXPECT_EQ(m.hour, 24);
    EXPECT_EQ(m.day, 3);
    EXPECT_EQ(m.month, 2);
    EXPECT_EQ(m.year, 2001);
    const std::string said = diag.ConsoleText().substr(before);
    // The count rules out extra lines, and the search below finds each expected hour; together
    // they fix the exact set.
    EXPECT_EQ(Count(said, "(time of meteo data)"), static_cast<int>(c.hours.size())) << said;
    for (long h : c.hours)
      EXPECT_NE(said.find("          snow_model 3.2.2001 " + std::to_string(h) +
                          ". h (time of meteo data)"),
                std::string::npos)
          << "no line at hour " << h;
  }
}

TEST_F(SubmodelBase, ArithmeticOfTheSteps) {
  EXPECT_EQ(teilmodellklasse::Product(2.5, 4), 10);
  // (2 * 1 + 4 * 3) / (1 + 3) = 14 / 4 = 3.5. Weights that sum to 0 give 0 instead of a division
  // by zero, as does RatioTerm below when its last two arguments are equal.
  EXPECT_EQ(teilmodellklasse::WeightedMean(2, 4, 1, 3), 3.5);
  EXPECT_EQ(teilmodellklasse::WeightedMean(2, 4, 0, 0), 0);
  EXPECT_EQ(teilmodellklasse::RatioTerm(2, 3, 1), 3);  // 3 * 2 / (3 - 1)
  EXPECT_EQ(teilmodellklasse::RatioTerm(2, 3, 3), 0);
}

TEST_F(SubmodelBase, FpeReportLogsOneFaultOnceAndRearms) {
  teilmodellklasse m(diag.Diag(), "snow_model", ControlFile("0", "60"), Settings(), 1);
  // The flag is still 0, so the call must stay silent.
  m.FpeReport(1, 2, 3, 4, 0.5, 1.5, 2.5, 3.5, 4.5);
  EXPECT_EQ(Count(diag.ConsoleText(), "fpe in"), 0);

  m.fpe_flag = 1;  // as the handler sets it
  // The first call reports and sets the flag back to 0, which keeps the next two silent until a
  // new fault sets it again.
  for (int call = 0; call < 3; ++call) m.FpeReport(1, 2, 3, 4, 0.5, 1.5, 2.5, 3.5, 4.5);
  EXPECT_EQ(Count(diag.ConsoleText(), "fpe in"), 1);
  EXPECT_NE(diag.ConsoleText().find("fpe in i1: 1, i2: 2, i3: 3, i4: 4\n"
                                    "a1: 0.5 a2: 1.5 a3: 2.5 a4: 3.5 a5: 4.5 "),
            std::string::npos);
  EXPECT_EQ(m.fpe_flag, 0);

  // Many threads of one loop meet the same fault: one report.
  m.fpe_flag = 1;
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 64; ++i) m.FpeReport(i, 0, 0, 0, 0, 0, 0, 0, 0);
  // The capture still holds the first report, so 2 means that the 64 calls added one. Which of
  // them reported is left open, hence no check of its numbers.
  EXPECT_EQ(Count(diag.ConsoleText(), "fpe in"), 2);
  EXPECT_EQ(m.fpe_flag, 0);
}

// Adds a table of two tracers: a stable one with statistics and a radioactive one without. Tracers
// are numbered from 1, so entry 0 of the table stays unused.
class Tracers : public SubmodelBase {
 protected:
  // A member initialiser cannot use plain parentheses, hence the form with the equals sign; it
  // asks for a number of entries, not for a list with one value.
  statfile_registry statfiles = statfile_registry(statfile_registry_entries);
  std::vector<tracer_info_entry> table = std::vector<tracer_info_entry>(3);

  // Runs anew before each test, so a test may change statcode in its own table without touching
  // the others.
  void SetUp() override {
    tracer_info_entry& cl = table[1];
    cl.name = "cl_";
    cl.path = "tr";
    cl.statext = "stat1";  // only three characters count
    cl.gridext = "grids";
    cl.statcode = 2001;  // zone means, every step
    cl.gridcode = 0;
    tracer_info_entry& tri = table[2];
    tri.name = "tri";
    tri.radioactive = 1;
    tri.half_time = 1;  // [d]
    tri.path = "tr";
    tri.statext = "sta";
    tri.gridext = "grd";
    tri.statcode = 1000;  // statistics off
  }
};

TEST_F(Tracers, EachTracerGetsGridsInFreeEntriesAndItsStatistics) {
  // Entries 1 (zone grid), 2 and 4 are taken, 3 and 5 on are free.
  raster.AddGrid("a", 0.f);
  const int gap = raster.AddGrid("b", 0.f);
  raster.AddGrid("c", 0.f);
  raster.object().UnregisterGrid(gap);
  // The entry numbers expected below rest on this gap: tracer 1 puts its storage grid into 3 and,
  // as 4 is taken, its flux grid into 5; tracer 2 follows with 6 and 7.
  ASSERT_EQ(gap, 3);

  // Six-hour steps: four steps make one half-life of tracer 2.
  teilmodellklasse m(diag.Diag(), "snow_model", ControlFile("1", "360"), Settings(), 1);
  std::fclose(m.control_file);
  m.control_file = nullptr;
  // Starts at -1 so that a 0 afterwards must have been written by InitTracers.
  int error = -1;
  m.InitTracers(error, 2, table.data(), statfiles.data(), statfile_registry_count);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(m.ntracers, 2);
  ASSERT_EQ(m.tracers.size(), 3u);

  const memory_grid* reg = raster.registry();
  EXPECT_EQ(reg[3].identifier, "concstor_tracer_1_snow_model");
  EXPECT_EQ(reg[5].identifier, "concflux_tracer_1_snow_model");
  EXPECT_EQ(reg[6].identifier, "concstor_tracer_2_snow_model");
  EXPECT_EQ(reg[7].identifier, "concflux_tracer_2_snow_model");
  EXPECT_EQ(m.tracers[1].concstor_index, 3);
  EXPECT_EQ(m.tracers[1].concflux_index, 5);
  // The registry and the tracer record share one matrix; there is no second copy to keep in step.
  EXPECT_EQ(reg[3].grid, m.tracers[1].concstor_grid);
  EXPECT_EQ(reg[7].grid, m.tracers[2].concflux_grid);

  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE("tracer " + std::to_string(i));
    const tracer_record& t = m.tracers[i];
    // Row 2, column 1 lies outside the model area. The storage grid carries nodata there, while
    // the flux grid is 0 in that cell too.
    EXPECT_EQ(t.concstor_grid[2][1], TinyRaster::nodata);
    for (int r = 1; r <= 2; ++r) {
      for (int c = 1; c <= 3; ++c) {
        if (r != 2 || c != 1) {
          EXPECT_EQ(t.concstor_grid[r][c], 0);
        }
        EXPECT_EQ(t.concflux_grid[r][c], 0);
      }
    }
    EXPECT_EQ(t.inflow_conc, nullptr);
    ASSERT_EQ(t.zone_table.size(), 3u);
    EXPECT_EQ(t.zone_table[2].zonenwert, 2);
    EXPECT_EQ(t.zone_table[2].rel, raster.object().zones[2].rel);
    EXPECT_EQ(t.zone_table[2].n, 0);
  }
  // Joined from the path tr, the name cl_, the start snow_ of the sub-model name and the first
  // three characters of grids. The statistics name also carries the output directory; the grid
  // name does not.
  EXPECT_EQ(m.tracers[1].grid_file_name, "trcl_snow_.gri");
  EXPECT_EQ(m.tracers[1].stat_file_name, output_dir + "trcl_snow_.sta");
  // Read before FreeTracers, so the header must be on disk as soon as the set-up is done.
  const std::string header = TempDir::Read(output_dir + "trcl_snow_.sta");
  EXPECT_NE(header.find("tracer concentration for tracer 1 (cl_) _submodel:snow_model\n"),
            std::string::npos)
      << header;

  // Decay per step of this sub-model; a stable tracer keeps all.
  EXPECT_EQ(m.tracers[1].decay_factor, 1);
  // Four steps of 360 minutes make the half-life of one day, so the factor is 0.5 to the power
  // 1/4, about 0.841.
  EXPECT_NEAR(std::pow(m.tracers[2].decay_factor, 4), 0.5, 1e-9);

  // Gives back the registry entries and clears the pointers, but keeps the records themselves,
  // which are still looked at below. Entries 2 and 4 belong to the raster and are not among those
  // freed.
  m.FreeTracers();
  for (int i : {3, 5, 6, 7}) EXPECT_FALSE(reg[i].InUse()) << "entry " << i;
  EXPECT_EQ(m.tracers[1].concstor_grid, nullptr);
  EXPECT_EQ(m.tracers[2].statistics, nullptr);
}

TEST_F(Tracers, StoredStorageGridsAreReadWhenAsked) {
  teilmodellklasse m(diag.Diag(), "snow_model", ControlFile("1", "60"), Settings(), 1);
  std::fclose(m.control_file);
  m.control_file = nullptr;
  // The state written by an earlier run: input and output directory are one here.
  float** stored = m.matrix(1, 2, 1, 3);
  const float values[2][3] = {{1.5f, 2.5f, 3.5f}, {TinyRaster::nodata, 5.5f, 6.5f}};
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 3; ++c) stored[r][c] = values[r - 1][c - 1];
  // This is the name that InitTracers forms for tracer 1 of snow_model; under another name the
  // stored state would not be found.
  m.WriteGrid("trcl_snow_.gri", stored, true);
  // The bounds must be those given to matrix.
  m.free_matrix(stored, 1, 2, 1, 3);

  // Has to be set before InitTracers, which otherwise starts the storage grid at 0.
  m.readgrids = 1;
  table[1].statcode = 1000;
  int error = -1;
  m.InitTracers(error, 1, table.data(), statfiles.data(), statfile_registry_count);
  ASSERT_EQ(error, 0);
  const tracer_record& t = m.tracers[1];
  // The values are halves, which a float holds exactly, so they can be compared without a
  // tolerance. The nodata cell must come back as well.
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 3; ++c) EXPECT_EQ(t.concstor_grid[r][c], values[r - 1][c - 1]);
  EXPECT_EQ(raster.registry()[t.concstor_index].grid, t.concstor_grid);
  m.FreeTracers();
}

TEST_F(Tracers, DecayIsKeptPerSubmodel) {
  // An hourly and a daily sub-model share one table; each keeps its own factor.
  teilmodellklasse hourly(diag.Diag(), "snow_model", ControlFile("1", "60"), Settings(), 1);
  teilmodellklasse daily(diag.Diag(), "snow_model", ControlFile("1", "1440"), Settings(), 1);
  for (teilmodellklasse* m : {&hourly, &daily}) {
    std::fclose(m->control_file);
    m->control_file = nullptr;
  }
  int error = -1;
  table[1].statcode = 1000;
  hourly.InitTracers(error, 2, table.data(), statfiles.data(), statfile_registry_count);
  ASSERT_EQ(error, 0);
  daily.InitTracers(error, 2, table.data(), statfiles.data(), statfile_registry_count);
  ASSERT_EQ(error, 0);
  // Checked after both set-ups: hourly keeps 0.5 to the power 1/24, about 0.9715, although daily
  // has since worked out 0.5 from the same table entry.
  EXPECT_NEAR(std::pow(hourly.tracers[2].decay_factor, 24), 0.5, 1e-9);
  EXPECT_NEAR(daily.tracers[2].decay_factor, 0.5, 1e-9);
  hourly.FreeTracers();
  daily.FreeTracers();
}

TEST_F(Tracers, AFullRegistryIsReportedAsError12) {
  // Only entry 500 is free: the storage grid takes it, the flux grid finds none.
  memory_grid* reg = raster.registry();
  // A name is enough to mark an entry as taken; there are no grids behind these. Entry 1 already
  // holds the zone grid.
  for (int i = 2; i < registry_size; ++i)
    if (i != 500) reg[i].identifier = "taken";
  teilmodellklasse m(diag.Diag(), "snow_model", ControlFile("1", "60"), Settings(), 1);
  std::fclose(m.control_file);
  m.control_file = nullptr;
  table[1].statcode = 1000;
  int error = 0;
  // A full registry is handed back through error and a message, not thrown, so the caller has to
  // look at error.
  EXPECT_NO_THROW(m.InitTracers(error, 1, table.data(), statfiles.data(), statfile_registry_count));
  EXPECT_EQ(error, err::registry_full);
  EXPECT_NE(diag.ConsoleText().find("no free grid left. Please contact the author to set the "
                                    "number of available grids to a larger value 1000"),
            std::string::npos);
  EXPECT_EQ(reg[500].identifier, "concstor_tracer_1_snow_model");
  // The set-up stopped halfway, with a storage grid but no flux grid; FreeTracers must cope with
  // that and still release entry 500.
  m.FreeTracers();
  EXPECT_FALSE(reg[500].InUse());
  // FreeTracers leaves entries it did not fill, so the made-up names are removed by hand.
  for (int i = 2; i < registry_size; ++i) reg[i].identifier.clear();
}

TEST_F(Tracers, NoTracersNoRecords) {
  // With flow control 0 the constructor has closed the control file itself, so there is nothing to
  // close here.
  teilmodellklasse m(diag.Diag(), "snow_model", ControlFile("0", "60"), Settings(), 1);
  int error = -1;
  // A null table is allowed when the count is 0. Not even the unused record 0 is made, and
  // FreeTracers below must accept the empty list.
  m.InitTracers(error, 0, nullptr, statfiles.data(), statfile_registry_count);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(m.ntracers, 0);
  EXPECT_TRUE(m.tracers.empty());
  m.FreeTracers();
}

}  // namespace
