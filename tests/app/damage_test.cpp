// The example basin run by the program with damaged inputs, as a user would damage them:
// every damage ends with its own exit code and FATAL message (never a crash, a hang or
// exit 0), and the diagnostics file stays well-formed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/diagstream.h"
#include "tests/support/float_bytes.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& file) {
  return TempDir::Read(file.string());
}

// The stream is a temporary that closes at the end of the statement, so the file is complete
// before a caller starts the program. Any earlier content is dropped. Binary mode writes the bytes
// as they stand, which the cases with a NUL byte, a Latin-1 letter or a byte-order mark need.
void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Replaces the first occurrence of from; a missing one fails the test.
void Replace(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = ReadText(file);
  // Just the first match is changed, so from has to carry enough of its surroundings to hit the
  // right place: a section head before the value ("[meteo_data_count]\n7") or the remark after it.
  // Blanks count, because the search is byte for byte.
  const size_t at = text.find(from);
  // ASSERT_NE leaves this helper, not the test that called it: a lambda with two Replace calls
  // still makes the second one. The parameterised test therefore asks HasFatalFailure() after the
  // damage is applied.
  ASSERT_NE(at, std::string::npos) << from << " not in " << file;
  text.replace(at, from.size(), to);
  WriteText(file, text);
}

// getline drops the line ends and still returns a last line that has none; an empty file gives an
// empty vector. Line n of the file is lines[n - 1], the shift that the helpers below make.
std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each line gets a line end, the last one too, so reading with Lines and writing back changes
// nothing but a missing final line end. An empty vector leaves an empty file.
void WriteLines(const fs::path& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  WriteText(file, text);
}

// Line n of a file (1 = first) becomes text.
void SetLine(const fs::path& file, size_t n, const std::string& text) {
  std::vector<std::string> lines = Lines(file);
  // n counts from 1. The check keeps the index inside the file, and a line that is not there fails
  // the test instead of growing the file.
  ASSERT_LE(n, lines.size());
  lines[n - 1] = text;
  WriteLines(file, lines);
}

// Field k (1 = first) of line n of a station file, fields split at tabs and blanks.
void SetField(const fs::path& file, size_t n, size_t k, const std::string& text) {
  std::vector<std::string> lines = Lines(file);
  ASSERT_LE(n, lines.size());
  // Extraction with >> treats a run of blanks and tabs as one separator, and the line is joined
  // again with single tabs, so its spacing changes but its fields do not. In a grid with six
  // header lines, n = 37 and k = 41 reach row 31, column 41, the place the expected messages name.
  std::istringstream in(lines[n - 1]);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  ASSERT_LE(k, fields.size());
  // The text goes in unchecked and unchanged. It may be no number at all, or hold a NUL byte,
  // since std::string keeps its own length through the join and the write.
  fields[k - 1] = text;
  std::string line;
  for (const std::string& f : fields) line += (line.empty() ? "" : "\t") + f;
  lines[n - 1] = line;
  WriteLines(file, lines);
}

// Every station value of line n (1 = first) of a station file becomes missing.
void AllStationsMissing(const fs::path& file, size_t n) {
  std::vector<std::string> lines = Lines(file);
  ASSERT_LE(n, lines.size());
  std::istringstream in(lines[n - 1]);
  std::string line, field;
  // The first four fields are the record's year, month, day and hour and stay; from the fifth on
  // each field is a station's value and turns into -99999. The second choice yields a std::string
  // because field is one, so the + joins text and does not add two pointers.
  for (int k = 1; in >> field; ++k) line += (k > 1 ? "\t" : "") + (k > 4 ? "-99999" : field);
  lines[n - 1] = line;
  WriteLines(file, lines);
}

void EraseLines(const fs::path& file, size_t first, size_t count) {
  std::vector<std::string> lines = Lines(file);
  lines.erase(lines.begin() + static_cast<long>(first) - 1,
              lines.begin() + static_cast<long>(first + count) - 1);
  WriteLines(file, lines);
}

// The tests start the program with this one name. To run another control file of the basin, they
// write its text over this file first.
fs::path Control(const fs::path& basin) {
  return basin / "example.cntrl";
}
fs::path Stations(const fs::path& basin, const std::string& variable) {
  return basin / "meteo" / (variable + ".dat");
}

// The basin's second half as the run to damage: the first half runs its first day and
// leaves its states and storage content file in out_second_half, which the second half
// reads on its second day.
void WarmStart(const fs::path& b) {
  // The first half gets its end day cut from 15 to 1, so that its final states are those at the
  // end of 1 March and the second half can take over on 2 March.
  Replace(b / "example_first_half.cntrl", "15     # end day: the first half", "1      # end day");
  // This run writes d1.xml and console1.txt. The damaged run that follows writes d.xml and
  // console.txt, so the test cannot mistake an entry of the first run for one of the second.
  const std::string first = "cd '" + b.string() +
                            "' && OMP_NUM_THREADS=2 timeout 60 '" PYLOR_BINARY
                            "' -diagfile:d1.xml example_first_half.cntrl > console1.txt 2>&1";
  ASSERT_EQ(std::system(first.c_str()), 0) << ReadText(b / "console1.txt");
  // Copies the contents of the first half's output folder into the folder the second half uses.
  // The option overwrite_existing matters where a file of the same name is already there: without
  // it fs::copy reports an error for that file.
  fs::copy(b / "out_first_half", b / "out_second_half",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path second = b / "example_second_half.cntrl";
  // Start day and end day both become 2, so the warm-started run covers a single day that follows
  // directly on the states just copied.
  Replace(second, "16     # start day: the day after the first half", "2      # start day");
  Replace(second, "31     # end day", "2      # end day");
  // The second half's control file takes the place of example.cntrl, and with it goes any edit
  // made there before, such as the shortened end day of the parameterised test. A change to the
  // control file that is meant to last has to come after WarmStart.
  WriteText(Control(b), ReadText(second));
}
// This is the copy in the second half's folder, the one the damaged run reads, and not the
// original in out_first_half. It exists only once WarmStart has run.
fs::path WarmStorage(const fs::path& b) {
  return b / "out_second_half" / "soil_storage.ftz_0";
}

// The run coupled to an external model that it waits for at "sem.in" once an interval
// (interval: I, H, D, M or Y): the section [ExternalCoupling] writes the grids of the lines
// "file identifier code", reads none and publishes "ready" in `semaphore`.
void Couple(const fs::path& b, const std::vector<std::string>& grids, char interval = 'Y',
            const std::string& semaphore = "sem.out") {
  // The number of grids is written from grids.size(), so it always agrees with the lines that
  // follow; an empty list gives a count of 0 and no line. The incoming semaphore sem.in is named
  // here but not created: a test whose run has to get past the wait writes that file itself.
  std::string section = "\n[ExternalCoupling]\n1      # on\nsem.in\n100\n" +
                        std::string(1, interval) + "\n60\n0\n" + std::to_string(grids.size()) +
                        "\n";
  for (const std::string& g : grids) section += g + "\n";
  // The section goes to the end of the control file, below the "$set" lines, because a symbol such
  // as $out can only be used on lines after its definition.
  WriteText(Control(b), ReadText(Control(b)) + section + "0\n" + semaphore + "\nready\n");
}

// The soil model's subbasins from grids/zones_soil.asc: the zone grid with the cells of
// subbasin 2 in its rows 31 to 40 moved to subbasin 3 (moved) or unchanged (the same codes,
// cell for cell, in a file of its own).
void SoilZoneGrid(const fs::path& b, bool moved) {
  std::vector<std::string> lines = Lines(b / "grids" / "zones.asc");
  for (size_t n = 37; moved && n <= 46; ++n) {
    std::istringstream in(lines[n - 1]);
    std::string line;
    // The fields are compared as text: a cell that reads exactly "2" becomes "3", and other codes
    // and nodata cells pass through. The border between the subbasins 2 and 3 shifts while the
    // outline of the basin stays the same.
    for (std::string f; in >> f;) line += (line.empty() ? "" : "\t") + (f == "2" ? "3" : f);
    lines[n - 1] = line;
  }
  WriteLines(b / "grids" / "zones_soil.asc", lines);
  // The word zonegrid_soilmodel is part of the search text because the control file names
  // zones.asc for [zone_grid] as well. The name alone could change that line and leave the soil
  // model's grid as it was.
  Replace(Control(b), "$grids//zones.asc    zonegrid_soilmodel",
          "$grids//zones_soil.asc    zonegrid_soilmodel");
}

// One row of the table: the damage to make and the end it must lead to. The name becomes part of
// the test's name in GoogleTest, so it has to be unique and hold only letters, digits and
// underscores. The text in fatal is passed through diagstream::Escape before it is searched for,
// so it is written here as plain text, line breaks included.
struct damage {
  const char* name;
  std::function<void(const fs::path& basin)> apply;
  int code;           // 0: the run goes on with a WARNING
  std::string fatal;  // part of the first FATAL entry, or of a WARNING entry when code is 0
};

const std::vector<damage>& Damages() {
  // The table is built on the first call and handed out by reference. A new case needs search
  // texts that match the generated basin character by character; a text that is not found fails
  // the case at Replace, before the program runs.
  static const std::vector<damage> cases = {
      // -- counts --
      {"meteo_count_beyond_the_names",
       [](const fs::path& b) {
         // The names stay seven while the count says eight, so reading an eighth name would run
         // into the next section. The message has to name that section rather than fail on
         // whatever text stands there.
         Replace(Control(b), "[meteo_data_count]\n7", "[meteo_data_count]\n8");
       },
       17,
       "[meteo_data_count] gives 8 meteorological variables, but [meteo_names] lists 7 names "
       "before the section [model_time]"},
      {"meteo_count_negative",
       [](const fs::path& b) {
         Replace(Control(b), "[meteo_data_count]\n7", "[meteo_data_count]\n-3");
       },
       17, "number of meteorological variables: the count -3 is negative"},
      {"landuse_count_huge",
       [](const fs::path& b) { Replace(Control(b), "4 land uses", "2000000000 land uses"); }, 29,
       "row count 2000000000 of [landuse_table] (defaults) is more than the rest"},
      {"soil_count_huge",
       [](const fs::path& b) { Replace(Control(b), "2 soil types", "2000000000 soil types"); }, 30,
       "row count 2000000000 of [soil_table] (defaults) is more than the rest"},
      {"soil_layers_huge",
       [](const fs::path& b) { Replace(Control(b), "layers = 1 3;", "layers = 99999999 3;"); }, 29,
       "at most 1000 layers"},
      {"output_list_count_huge",
       [](const fs::path& b) {
         // 2000000000 lies below 2147483647 and fits a 32-bit int. The number itself is readable,
         // so what must stop the run is the comparison of the count with what is left of the file,
         // before any space is set aside for that many entries.
         Replace(Control(b), "[output_list]\n0", "[output_list]\n2000000000");
       },
       17, "number of subbasins in output list: the count 2000000000"},
      {"variable_grid_count_huge",
       [](const fs::path& b) {
         Replace(Control(b), "[variable_grids]\n3", "[variable_grids]\n2000000000");
       },
       17, "number of variable grids : the count 2000000000"},
      {"symbols_doubled_24_times",
       [](const fs::path& b) {
         std::string symbols = "$set $d0 = abcdefghi\n";
         for (int i = 1; i <= 24; ++i) {
           const std::string before = "$d" + std::to_string(i - 1);
           symbols += "$set $d" + std::to_string(i) + " = " + before + "//" + before + "\n";
         }
         WriteText(Control(b), symbols + "# $d24\n" + ReadText(Control(b)));
       },
       17, "line 23: the symbols make the compiled control file larger than 64 MiB"},
      // -- values no computation can take --
      {"idw_weight_beyond_int",
       [](const fs::path& b) {
         Replace(Control(b), "2                                # idw weight", "1e9 # idw weight");
       },
       17, "idw-weight in temperature: 1e+09 is out of range"},
      {"missing_value_limit_infinite",
       [](const fs::path& b) {
         Replace(Control(b), "9999                             # station values",
                 "inf # station values");
       },
       17, "nodata value in temperature: inf is out of range"},
      {"minutes_to_the_end_of_the_step_huge",
       [](const fs::path& b) { Replace(Control(b), "60     # minutes", "1e30   # minutes"); }, 17,
       "minutes to the end of the interval in [output_interval]"},
      // -- model time --
      {"end_before_the_start",
       [](const fs::path& b) { Replace(Control(b), "2001   # end year", "2000   # end year"); }, 17,
       "end hour in [model_time]: the end 2.3.2000 23 h lies before the start 1.3.2001 0 h"},
      {"month_13",
       [](const fs::path& b) {
         Replace(Control(b), "3      # start month", "13     # start month");
       },
       17, "starting month in [model_time]: 13 is not a month (1 to 12)"},
      {"30_february",
       [](const fs::path& b) {
         // It takes both edits: 30 is a valid day as long as the month is 3. Moving the month to 2
         // makes the pair wrong, so the check has to know the length of the month and not just the
         // limit of 31.
         Replace(Control(b), "1      # start day", "30     # start day");
         Replace(Control(b), "3      # start month", "2      # start month");
       },
       17, "starting day in [model_time]: 30 is not a day of 2.2001"},
      // -- grids --
      {"zone_rows_beyond_the_file",
       [](const fs::path& b) {
         // The row count alone fits an int, but 99999999 rows of 80 cells are 7999999920 values,
         // more than an int can hold. The case needs a comparison with the file's size that does
         // not overflow; the next case has a row count that is itself too large.
         Replace(b / "grids" / "zones.asc", "nrows\t60", "nrows\t99999999");
       },
       22, "rows of 80 cells are more than the file holds"},
      {"zone_rows_beyond_an_int",
       [](const fs::path& b) { Replace(b / "grids" / "zones.asc", "nrows\t60", "nrows\t1e30"); },
       22,
       "error reading grids/zones.asc: the header gives 80 columns and 1e+30 rows; a grid has 1 "
       "to 2147483647 of each"},
      {"zone_cell_size_zero",
       [](const fs::path& b) {
         Replace(b / "grids" / "zones.asc", "cellsize\t100", "cellsize\t0");
       },
       24, "grids/zones.asc: the cell size 0 is not positive"},
      {"soil_grid_cell_size_negative",
       [](const fs::path& b) {
         // A negative cell size is well-formed as a number, so the header can be read. The run
         // ends with 24, not with the 22 of a header or cell that cannot be read.
         Replace(b / "grids" / "soil.asc", "cellsize\t100", "cellsize\t-100");
       },
       24, "grids/soil.asc: the cell size -100 is not positive"},
      {"elevation_not_a_number",
       [](const fs::path& b) { SetField(b / "grids" / "elevation.asc", 37, 41, "nan"); }, 22,
       "error reading grid grids/elevation.asc in ASCII-Format in row 31, col 41: \"nan\" is "
       "not a finite number"},
      {"zone_code_infinite",
       [](const fs::path& b) { SetField(b / "grids" / "zones.asc", 37, 41, "-inf"); }, 22,
       "error reading grid grids/zones.asc in ASCII-Format in row 31, col 41: \"-inf\" is not a "
       "finite number"},
      {"soil_grid_cut_short",
       [](const fs::path& b) { EraseLines(b / "grids" / "soil.asc", 21, 46); }, 22,
       "error reading grid grids/soil.asc in ASCII-Format in row 15, col 1: the file ends after "
       "1120 values, where its header gives 60 rows of 80"},
      {"soil_grid_header_word",
       [](const fs::path& b) {
         Replace(b / "grids" / "soil.asc", "cellsize\t100", "cellsize\thundred");
       },
       22,
       "error reading grids/soil.asc : header item 5 (cellsize): \"hundred\" after "
       "\"cellsize\", where a number is expected"},
      {"landuse_grid_nodata_cell",
       [](const fs::path& b) { SetField(b / "grids" / "landuse.asc", 37, 41, "-9999"); }, 31,
       "at row 31, column 41, a cell of the model area of the zone grid grids/zones.asc; the "
       "value is the nodata value"},
      // -- parameter values outside their physical range (soil row 1 is sandy_loam) --
      {"soil_alpha_negative",
       [](const fs::path& b) { Replace(Control(b), "alpha = 7.5", "alpha = -7.5"); }, 29,
       "Soil table code 1 (sandy_loam): alpha = -7.5 in layer 1 (needs alpha > 0)"},
      {"soil_van_genuchten_n_one",
       [](const fs::path& b) { Replace(Control(b), "Par_n = 1.89", "Par_n = 1"); }, 29,
       "Soil table code 1 (sandy_loam): Par_n = 1 in layer 1 (needs Par_n > 1)"},
      {"soil_theta_res_above_theta_sat",
       [](const fs::path& b) { Replace(Control(b), "theta_res = 0.065", "theta_res = 0.5"); }, 29,
       "theta_res = 0.5 in layer 1 (needs 0 <= theta_res < theta_sat)"},
      {"soil_theta_sat_above_one",
       [](const fs::path& b) { Replace(Control(b), "theta_sat = 0.41", "theta_sat = 1.5"); }, 29,
       "theta_sat = 1.5 in layer 1 (needs theta_res < theta_sat <= 1)"},
      {"soil_thickness_zero",
       [](const fs::path& b) { Replace(Control(b), "thickness = 0.2 0.8", "thickness = 0.2 0"); },
       29, "Soil table code 1 (sandy_loam): thickness = 0 in layer 2 (needs thickness > 0)"},
      {"soil_ksat_negative",
       [](const fs::path& b) { Replace(Control(b), "ksat = 3e-6 1e-6", "ksat = 3e-6 -1e-6"); }, 29,
       "Soil table code 2 (loam): ksat = -1e-06 in layer 2 (needs ksat >= 0)"},
      {"groundwater_storage_coefficient_zero",
       [](const fs::path& b) { SetField(b / "grids" / "gw_storage_coeff_1.asc", 37, 41, "0"); }, 64,
       "grid gw_storage_coeff_1 holds 0.000000 at row 31, column 41, where aquifer_thickness_1"},
      {"groundwater_layers_huge",
       [](const fs::path& b) {
         Replace(Control(b), "2      # number of layers", "2000000000  # number of layers");
       },
       17, "the count 2000000000 is negative or more than the rest of the control file can hold"},
      {"irrigation_amount_negative",
       [](const fs::path& b) { Replace(Control(b), "3 10 20 3 20 20", "3 10 -20 3 20 20"); }, 29,
       "for irrigation code 1 (river_sprinkler): amount[1] = -20 is no amount"},
      {"irrigation_month_13",
       [](const fs::path& b) { Replace(Control(b), "3 10 20 3 20 20", "13 10 20 3 20 20"); }, 29,
       "for irrigation code 1 (river_sprinkler): month[1] = 13, day[1] = 10 is no date"},
      {"irrigation_30_february",
       [](const fs::path& b) { Replace(Control(b), "3 10 20 3 20 20", "2 30 20 3 20 20"); }, 29,
       "month[1] = 2, day[1] = 30 is no date"},
      // -- parameter tables: what is wrong with a row --
      {"soil_table_key_misspelt",
       [](const fs::path& b) { Replace(Control(b), "theta_res = 0.065", "theta_rs = 0.065"); }, 29,
       "the key \"theta_res\" is missing; the row holds \"theta_rs\", no key of the table"},
      {"soil_table_optional_key_misspelt",
       [](const fs::path& b) {
         // A misspelt key that the table can do without lets the run go on, hence the code 0 and a
         // WARNING; a key it needs ends the run with 29, as in the case before. The theta_sat
         // value in the search text ties the change to the row sandy_loam.
         Replace(Control(b), "k_recession = 1 0.5; theta_sat = 0.41",
                 "k_recesion = 1 0.5; theta_sat = 0.41");
       },
       0,
       "soil table code 1 (sandy_loam): \"k_recesion\" is no key of the soil table and is not "
       "read"},
      {"landuse_table_key_misspelt",
       [](const fs::path& b) { Replace(Control(b), "HReduDry = 2;", "HReduDri = 2;"); }, 29,
       "the key \"HReduDry\" is missing; the row holds \"HReduDri\", no key of the table"},
      {"landuse_table_one_line_value_missing",
       [](const fs::path& b) {
         // The grassland in the one-line form, its last value cut.
         const std::string text = ReadText(Control(b));
         // Cuts out the whole block of the row: from is where its code stands, to is the position
         // behind the closing "}\n", two characters past the match. The row put in its place holds
         // 36 entries, counting the code and the name, so the missing one is value 37.
         const std::size_t from = text.find("1 grassland {"), to = text.find("}\n", from) + 2;
         WriteText(Control(b), text.substr(0, from) +
                                   "1 grassland 0.2 1 1 1 1 1 1 1 1 1 1 1 1 60 120 200 280 1 1 1 "
                                   "1 0.1 0.1 0.1 0.1 1 1 1 1 0.2 0.2 0.2 0.2 1\n" +
                                   text.substr(to));
       },
       29, "value 37 (HReduDry) is missing or no number; the one-line form holds 37 values"},
      {"irrigation_rule_with_fewer_dates_than_its_count",
       [](const fs::path& b) {
         // In "10 1 2" the last figure counts the dates that follow: 3 10 20 and 3 20 20, each as
         // month, day and amount. With a count of 3 the reader looks for another date and meets
         // the next rule's name, meadow_well.
         Replace(Control(b), "10 1 2 3 10 20 3 20 20", "10 1 3 3 10 20 3 20 20");
       },
       29,
       "rule 1 (river_sprinkler) of [irrigation_table] counts 3 dates \"month day amount\"; date "
       "3 finds \"meadow_well\" where a number is expected"},
      // -- control file --
      {"control_file_cut_off",
       [](const fs::path& b) {
         const std::string text = ReadText(Control(b));
         // The 9 is the length of "# name of", so the file stops in the middle of a remark with no
         // line end after it. A cut at the end of a line would look like a shorter but complete
         // file.
         WriteText(Control(b), text.substr(0, text.find("# name of the MACROstatfiles") + 9));
       },
       17,
       ", in the section [unsatzon_model] of line 205, without a line end: is the file cut off?"},
      {"temperature_method_2_with_regression_parameters",
       [](const fs::path& b) {
         Replace(Control(b), "10                               # method: elevation",
                 "2                                # method: elevation");
       },
       49,
       "error opening file 800: No such file or directory (method 2 of [temperature] reads the "
       "name of its regression file on the line after its station file; that line holds "
       "numbers, \"800 2000 300 1 50\""},
      // -- warm start from a storage content file --
      {"storage_file_of_another_basin",
       [](const fs::path& b) {
         // The warm start has to come before the damage: it creates the storage content file in
         // this folder, and its copy would replace one that had been changed earlier.
         WarmStart(b);
         Replace(WarmStorage(b), "1 5 (zone 1 and maxzeit)", "1 4 (zone 1 and maxzeit)");
       },
       71,
       "out_second_half/soil_storage.ftz_0, line 71 (subbasin 1 (code 1) of the runoff; maxzeit "
       "is its number of travel-time zones, from the grid flow_times)"},
      {"storage_file_cut_in_the_soil_section",
       [](const fs::path& b) {
         WarmStart(b);
         std::vector<std::string> lines = Lines(WarmStorage(b));
         // Of the file's 158 lines the last 40 go, and 118 stay, the line number in the message.
         // The cut falls inside the soil section, whose head is still there; the next case cuts
         // further up and loses the head too.
         lines.resize(lines.size() - 40);
         WriteLines(WarmStorage(b), lines);
       },
       71,
       "number of fields for zonal statistics QI:\nvalue in actual control is:   5\nbut value in "
       "storage file is: 0\nPylor throws...\nout_second_half/soil_storage.ftz_0, the file ends "
       "after line 118 (subbasin 1 (code 1) of tracer 1)"},
      {"storage_file_cut_before_the_soil_section",
       [](const fs::path& b) {
         WarmStart(b);
         std::vector<std::string> lines = Lines(WarmStorage(b));
         // Twenty lines end within the routing section, before the line with "unsatzon_model" that
         // starts the soil section. The message then reports the missing section and not a missing
         // value.
         lines.resize(20);
         WriteLines(WarmStorage(b), lines);
       },
       71,
       "soil_storage.ftz_0: its 20 lines hold no line with \"unsatzon_model\", only the routing "
       "section"},
      // -- causes named --
      {"station_file_empty", [](const fs::path& b) { WriteText(Stations(b, "temperature"), ""); },
       49,
       "error reading meteo/temperature.dat: the file is empty; line 1 of a station file holds a "
       "title"},
      {"station_file_ends_after_the_altitudes",
       [](const fs::path& b) {
         std::vector<std::string> lines = Lines(Stations(b, "temperature"));
         lines.resize(2);
         WriteLines(Stations(b, "temperature"), lines);
       },
       49,
       "error reading meteo/temperature.dat: the file ends after line 2; line 3 of a station file "
       "holds the stations' x coordinates"},
      {"temperature_data_end_early",
       [](const fs::path& b) {
         std::vector<std::string> lines = Lines(Stations(b, "temperature"));
         lines.resize(30);  // the last record is that of 2 March, 0 h
         WriteLines(Stations(b, "temperature"), lines);
       },
       52,
       "the data of temperature (meteo/temperature.dat): last record 2.3.2001 0 h end before "
       "those of the other variables"},
      {"regression_file_ends_early",
       [](const fs::path& b) {
         std::vector<std::string> lines = Lines(b / "meteo" / "humidity.reg");
         // In this file the record of hour h of the run stands on line h + 2, in a station file on
         // line h + 6. The same thirty lines thus reach hour 28 here and hour 24 there.
         lines.resize(30);  // the last record is that of 2 March, 4 h
         WriteLines(b / "meteo" / "humidity.reg", lines);
       },
       52, "the data of air_humidity (meteo/humidity.reg): last record 2.3.2001 4 h"},
      {"zone_grid_with_a_row_more_than_its_header",
       [](const fs::path& b) {
         std::vector<std::string> lines = Lines(b / "grids" / "zones.asc");
         // Repeats the last row, 80 valid cells, so that only the number of values is wrong: 4880
         // where the header gives 4800. Passing the vector an element of its own is allowed;
         // push_back has to cope with it even when it moves its storage.
         lines.push_back(lines.back());
         WriteLines(b / "grids" / "zones.asc", lines);
       },
       24, "grids/zones.asc holds more values than its header's 60 rows of 80 cells"},
      {"soil_grid_with_a_row_more_than_its_header",
       [](const fs::path& b) {
         std::vector<std::string> lines = Lines(b / "grids" / "soil.asc");
         lines.push_back(lines.back());
         WriteLines(b / "grids" / "soil.asc", lines);
       },
       24, "grids/soil.asc holds more values than 60 rows of 80 cells"},
      // -- taken, and said --
      {"section_given_twice",
       [](const fs::path& b) { WriteText(Control(b), ReadText(Control(b)) + "\n[model_time]\n"); },
       0, "the section [model_time] is given a second time"},
      {"unknown_section",
       [](const fs::path& b) {
         WriteText(Control(b), ReadText(Control(b)) + "\n[snow_modell]\n1\n");
       },
       0, "the section [snow_modell] of example.cntrl is read by no part of the run"},
      {"river_link_to_no_subbasin",
       [](const fs::path& b) { SetField(b / "grids" / "river_links.asc", 37, 41, "17"); }, 0,
       "names 17, which is no subbasin of the soil model's zone grid grids/zones.asc"},
      // Method 10 fits its regression to the stations: without one there is no fit.
      {"every_temperature_station_missing_in_an_hour",
       [](const fs::path& b) { AllStationsMissing(Stations(b, "temperature"), 10); }, 0,
       "every station of temperature is missing on 1.3.2001 4 h (meteo/temperature.dat, line 10)"},
      // No hour before: the cells hold the nodata value.
      {"every_station_missing_in_the_first_hour",
       [](const fs::path& b) { AllStationsMissing(Stations(b, "wind_speed"), 6); }, 49,
       "every station of wind_speed is missing on 1.3.2001 0 h (meteo/wind_speed.dat, line 6), "
       "the first hour of the run"},
      {"every_station_missing_in_an_hour",
       [](const fs::path& b) { AllStationsMissing(Stations(b, "wind_speed"), 10); }, 0,
       "every station of wind_speed is missing on 1.3.2001 4 h (meteo/wind_speed.dat, line 10)"},
      // -- what is wrong, and what to write --
      {"surface_routing_without_the_soil_model",
       [](const fs::path& b) {
         Replace(Control(b), "1      # flow control parameter for unsatzon_model: on",
                 "0      # flow control parameter for unsatzon_model: off");
       },
       33,
       "directflow not found in memory,\nThese data are needed within SurfaceRoutingModel \n"
       "if they are interpolated data, please specify an interpolator for\ndirectflow in the "
       "control file or read it in as a standardfile,\n"
       "-----------------------------------------------------------\nsurface routing routes "
       "the direct runoff and interflow of the soil model: switch the soil model on (1 as the "
       "first value of [unsatzon_model]) or surface routing off (0 as the first value of "
       "[SurfaceRoutingModel])"},
      {"soil_subbasins_with_other_borders_under_surface_routing",
       [](const fs::path& b) { SoilZoneGrid(b, true); }, 6,
       "the zone grid grids/zones.asc and the grid grids/zones_soil.asc (zonegrid_soilmodel) "
       "divide the basin differently: the cell in row 31, column 7 is subbasin 2 in "
       "grids/zones.asc and subbasin 3 in grids/zones_soil.asc; surface routing reads the soil "
       "model's subbasins as those of the zone grid, cell for cell: give the soil model the "
       "zone grid as \"zonegrid_soilmodel\", or switch surface routing off (0 as the first "
       "value of [SurfaceRoutingModel])"},
      {"symbol_defined_through_itself",
       [](const fs::path& b) {
         WriteText(Control(b), "$set $dir = $dir//grids/\n" + ReadText(Control(b)));
       },
       17,
       "undefied symbol at line 1:\n$dir//grids/\n\n-------------------------------------------"
       "----------------\n\"$dir\" is used in its own definition, and no \"$set\" line above "
       "line 1 defines it: a value can use only symbols defined on the lines above; write the "
       "value out, or define \"$dir\" above first"},
      {"progress_interval_as_text",
       [](const fs::path& b) { Replace(Control(b), "24     # progress", "daily  # progress"); }, 17,
       "error in control file, output controldefaultsnot found! (found \"daily\" in its place; "
       "the first line of [output_interval] is the progress interval: a whole number of hours, 1 "
       "or more, as 24 for a progress line a day)"},
      {"folder_as_the_soil_grid",
       [](const fs::path& b) { Replace(Control(b), "$grids//soil.asc", "$grids"); }, 22,
       "error reading grids/: it is a folder, not a file: give the name of the file in it"},
      {"folder_as_the_zone_grid",
       [](const fs::path& b) { Replace(Control(b), "$grids//zones.asc", "$grids"); }, 22,
       "error reading grids/: it is a folder, not a file: give the name of the file in it"},
      {"groundwater_layers_counted_beyond_their_lines",
       [](const fs::path& b) {
         Replace(Control(b), "2      # number of layers", "3      # number of layers");
       },
       17,
       "error in control file, Writegrid balances in groundwater_flownot found! (found "
       "\"[RegionalSuperposition]\" in its place; layer 3 of the 3 that \"number of layers\" "
       "gives: each layer takes eight lines, a grid name and a write code for its heads, "
       "x-transmissivities, y-transmissivities and balances; give the number of layers the "
       "section describes, or the lines of layer 3)"},
      {"column_descriptors_huge",
       [](const fs::path& b) {
         Replace(Control(b), "1      # column descriptors", "2000000000  # column descriptors");
       },
       17,
       "error in control file, number column descriptors for routing_model: the count "
       "2000000000 is more than the rest of the control file can hold; give as many as the "
       "lines \"subbasin code, value column\" that follow it (0 for none)"},
      // -- outputs that would overwrite each other --
      {"dated_stacks_sharing_their_first_four_letters",
       [](const fs::path& b) {
         // Each stack gets another write code as well as its name. With code 5 the file name is
         // made from the first four letters and the date, so soil_theta.stk and soil_hh.stk both
         // lead to soilMMDD.HHH although the names in the control file differ.
         Replace(Control(b), "soil_theta.stk  # name of the Theta_stacks in unsatzon_model\n0",
                 "soil_theta.stk\n5");
         Replace(Control(b), "soil_hh.stk  # name of the hh-stacks in unsatzon_model\n0",
                 "soil_hh.stk\n5");
       },
       17,
       "the dated stacks of \"theta\" (out/soil_theta.stk) and the dated stacks of "
       "\"hydraulic_heads\" (out/soil_hh.stk) are written to the same file out/soilMMDD.HHH"},
      // Text files of a run: statistics, control-point files, tables.
      {"statistics_of_two_submodels_in_one_file",
       [](const fs::path& b) {
         Replace(Control(b), "$out//snowout.stat 4024", "$out//soil_qd.stat 4024");
       },
       17,
       "error in control file: the statistics \"snow_melt_(effective_outflow_from_snow_cover)\" "
       "of snow_model (out/soil_qd.stat) and the statistics \"direct discharge [mm per Zone] "
       "(QD)\" of unsatzon_model (out/soil_qd.stat) are written to the same file "
       "out/soil_qd.stat, one over the other; give one of the two another name"},
      {"statistics_named_alike_through_a_dot_folder",
       [](const fs::path& b) {
         // The same file as in the case before, spelt with "./" in the path. A comparison of the
         // names as text would find them different; the message quotes each name as given and the
         // shared file without the dot folder.
         Replace(Control(b), "$out//snowout.stat 4024", "$out//./soil_qd.stat 4024");
       },
       17,
       "of snow_model (out/./soil_qd.stat) and the statistics \"direct discharge [mm per Zone] "
       "(QD)\" of unsatzon_model (out/soil_qd.stat) are written to the same file "
       "out/soil_qd.stat,"},
      {"statistics_named_like_a_control_point_file",
       [](const fs::path& b) {
         Replace(Control(b), "$out//sstore.stat 2001", "$out//soil_theta.txt 2001");
       },
       17,
       "the statistics \"snow_storage_in_mm\" of snow_model (out/soil_theta.txt) and the "
       "control-point file \"soil theta\" of unsatzon_model (out/soil_theta.txt) are written to "
       "the same file out/soil_theta.txt, one over the other"},
      {"statistics_named_like_a_grid",
       [](const fs::path& b) {
         // The clash is between two kinds of output, a table of text and a binary grid. The names
         // have to be compared across the sections and file types, not just among the statistics.
         Replace(Control(b), "$out//sstore.stat 2001", "$out//soil_gwst.grd 2001");
       },
       17,
       "the grid of \"groundwater_distance\" (out/soil_gwst.grd) and the statistics "
       "\"snow_storage_in_mm\" of snow_model (out/soil_gwst.grd) are written to the same file "
       "out/soil_gwst.grd, one over the other; give one of the two another name"},
      {"reservoir_table_named_like_the_abstraction_table",
       [](const fs::path& b) {
         Replace(Control(b), "file = $out//reservoir3.txt", "file = $out//abstraction2.txt");
       },
       17,
       "the table of abstraction 2 (out/abstraction2.txt) and the table of reservoir 3 "
       "(out/abstraction2.txt) are written to the same file out/abstraction2.txt"},
      // Files a run names from another name, those written at the end of the run too.
      {"transit_statistics_named_like_the_transit_state",
       [](const fs::path& b) {
         // No two names in the control file are equal here. The statistics file surf_flux.txt
         // leads to surf_flux_transit.txt, and so does the stack surf_flux.stk, so the names the
         // run makes itself must be part of the comparison. With the extension .stat the two stay
         // apart, as NamesMadeFromOthersThatDifferPass shows.
         Replace(Control(b), "$out//soil_sb_2.stat 2001", "$out//surf_flux.txt 2001");
       },
       17,
       "error in control file: the transit statistics of unsatzon_model (from the statistics "
       "file out/surf_flux.txt) and the transit state of SurfaceRoutingModel (from the flux "
       "stack out/surf_flux.stk) are written to the same file out/surf_flux_transit.txt, one "
       "over the other; give one of the two another name"},
      {"statistics_named_like_the_glacier_runoff_storages",
       [](const fs::path& b) {
         // The second file of the pair has no entry of its own in the control file: its name comes
         // from the total storage grid, ssto.grd giving ssto_glacier_runoff.txt.
         Replace(Control(b), "$out//sstore.stat 2001", "$out//ssto_glacier_runoff.txt 2001");
       },
       17,
       "the statistics \"snow_storage_in_mm\" of snow_model (out/ssto_glacier_runoff.txt) and "
       "the glacier runoff storages of snow_model (from the total storage grid out/ssto.grd) are "
       "written to the same file out/ssto_glacier_runoff.txt, one over the other"},
      {"grid_named_like_the_glacier_records",
       [](const fs::path& b) {
         Replace(Control(b), "$out//soil_gwst.grd", "$out//firn_glaciers.txt");
       },
       17,
       "the grid of \"groundwater_distance\" (out/firn_glaciers.txt) and the glacier records of "
       "snow_model (from the firn stack out/firn.stk) are written to the same file "
       "out/firn_glaciers.txt, one over the other"},
      {"velocity_stack_named_like_the_transit_velocities",
       [](const fs::path& b) {
         // The write code changes from 0 to 3 together with the name, since a stack with code 0 is
         // not written and could not collide with the transit velocities.
         Replace(Control(b), "$out//surf_velo.stk  # name of the surface-routing-velocity-stack\n0",
                 "$out//surf_flux_transit_velocity.stk\n3");
       },
       17,
       "the stack of \"SurfaceRoutingVelocity\" (out/surf_flux_transit_velocity.stk) and the "
       "transit velocities of SurfaceRoutingModel (from the flux stack out/surf_flux.stk) are "
       "written to the same file out/surf_flux_transit_velocity.stk, one over the other"},
      {"heads_named_like_the_deficit_beside_other_heads",
       [](const fs::path& b) { Replace(Control(b), "$out//gwhead2.grd", "$out//gwhead1_deficit.grd"); },
       17,
       "the dated grids of \"gw_head_2\" (out/gwhead1_deficit.grd) and the dated grids of "
       "\"gw_deficit_1\" (from the heads of layer 1 out/gwhead1.grd) are written to the same file "
       "out/gwhead1_deficit_YYYYMMDD.HHH"},
      // Files written for a coupled model, their dated copies too.
      {"coupling_output_named_like_a_statistics_file",
       [](const fs::path& b) { Couple(b, {"$out//etr.stat albedo Now"}); }, 17,
       "(out/etr.stat) and the external output grid \"albedo\" of [ExternalCoupling] "
       "(out/etr.stat) are written to the same file out/etr.stat, one over the other"},
      // A monthly interval writes the day copy under the date of its first day, here 1 March
      // only (a name of 2 March runs: ACoupledRunOfDistinctNamesRunsAndPublishes).
      {"coupling_output_named_like_the_day_copy_of_another",
       [](const fs::path& b) {
         // The second grid spells out the name of the first grid's day copy: the prefix
         // SumTotal_EndOf_Day_, the date 2001_03_01 and the file name x.asc. Both are written to
         // the folder out.
         Couple(b,
                {"$out//x.asc albedo SumTotal_D",
                 "$out//SumTotal_EndOf_Day_2001_03_01_x.asc albedo Now"},
                'M');
       },
       17,
       "the end-of-day sums of [ExternalCoupling] (from the external output grid out/x.asc) and "
       "the external output grid \"albedo\" of [ExternalCoupling] "
       "(out/SumTotal_EndOf_Day_2001_03_01_x.asc) are written to the same file "
       "out/SumTotal_EndOf_Day_2001_03_01_x.asc, one over the other"},
      {"coupling_semaphore_named_like_a_statistics_file",
       [](const fs::path& b) { Couple(b, {"$out//x.asc albedo Now"}, 'Y', "$out//etr.stat"); },
       17,
       "(out/etr.stat) and the outgoing semaphore file of [ExternalCoupling] (out/etr.stat) are "
       "written to the same file out/etr.stat, one over the other"},
      {"coupling_semaphore_named_like_its_output_grid",
       [](const fs::path& b) { Couple(b, {"$out//x.asc albedo Now"}, 'Y', "$out//x.asc"); }, 17,
       "the external output grid \"albedo\" of [ExternalCoupling] (out/x.asc) and the outgoing "
       "semaphore file of [ExternalCoupling] (out/x.asc) are written to the same file out/x.asc, "
       "one over the other"},
      // Files the run writes of itself, in the working directory too.
      {"statistics_named_like_a_land_use_grid_of_the_start",
       [](const fs::path& b) { Replace(Control(b), "$out//sstore.stat", "leaf_area_index1"); },
       17,
       "the land-use parameter grid \"leaf_area_index1\" at the start of the run "
       "(leaf_area_index1) and the statistics"},
      {"statistics_named_like_the_model_log",
       [](const fs::path& b) { Replace(Control(b), "$out//sstore.stat", "modell.log"); }, 17,
       "(modell.log) and the model log of unsatzon_model (modell.log) are written to the same "
       "file modell.log, one over the other"},
      {"statistics_named_like_a_routing_table",
       [](const fs::path& b) { Replace(Control(b), "$out//sstore.stat", "wq_table.001"); }, 17,
       "(wq_table.001) and the water-level/discharge table of the channel of subbasin 1 "
       "(wq_table.001) are written to the same file wq_table.001, one over the other"},
      {"statistics_named_like_the_diagnostics_file",
       [](const fs::path& b) { Replace(Control(b), "$out//sstore.stat", "d.xml"); }, 17,
       "the diagnostics file (d.xml) and the statistics"},
      // -- outputs on a full disk --
      {"groundwater_control_points_on_a_full_disk",
       [](const fs::path& b) { Replace(Control(b), "$out//gw_points.txt", "/dev/full"); }, 18,
       "error writing /dev/full"},
      {"soil_control_points_on_a_full_disk",
       [](const fs::path& b) { Replace(Control(b), "$out//soil_qbot.txt", "/dev/full"); }, 18,
       "error writing /dev/full"},
      {"storage_content_file_on_a_full_disk",
       [](const fs::path& b) {
         // The run adds the region to the name: the file itself stands on the full disk.
         fs::create_symlink("/dev/full", b / "out" / "soil_storage.ftz_0");
       },
       18, "error writing out/soil_storage.ftz_0"},
      {"statistics_file_on_a_full_disk",
       [](const fs::path& b) { Replace(Control(b), "$out//sstore.stat", "/dev/full"); }, 18,
       "error writing /dev/full"},
      // A binary grid's rows go out before its statistics block; a stack's as it closes.
      {"grid_at_the_end_of_the_run_on_a_full_disk",
       [](const fs::path& b) { Replace(Control(b), "$out//soil_gwst.grd", "/dev/full"); }, 18,
       "write error /dev/full"},
      {"stack_of_every_step_on_a_full_disk",
       [](const fs::path& b) {
         // /dev/full is a Linux device that opens like a file and refuses every write with "no
         // space left". The write code has to become 1 along with the name: at 0 the stack is not
         // written, and the device would go unnoticed.
         Replace(Control(b),
                 "$out//soil_theta.stk  # name of the Theta_stacks in unsatzon_model\n0",
                 "/dev/full\n1");
       },
       27, "error closing /dev/full"},
      // The first output file a run opens is the temperature statistics (the diagnostics
      // file writes the line break after "opening" as ";").
      {"output_folder_missing", [](const fs::path& b) { fs::remove_all(b / "out"); }, 15,
       "error opening \nout/tempe.stat: No such file or directory (the folder out/ does not "
       "exist)"},
      {"statistics_file_is_a_folder",
       [](const fs::path& b) { fs::create_directory(b / "out" / "tempe.stat"); }, 15,
       "error opening \nout/tempe.stat: Is a directory"},
      // -- station files: line 6 holds the record of 1 March 2001, 0 h --
      {"station_file_name_in_latin_1",
       [](const fs::path& b) {
         // The byte E9 is an accented e in Latin-1 but no valid UTF-8 on its own. The diagnostics
         // file has to stay well-formed XML, so the message is expected with the bytes EF BF BD,
         // the UTF-8 form of the replacement character U+FFFD.
         Replace(Control(b), "$meteo//temperature.dat", "$meteo//temp\xE9rature.dat");
       },
       49, "error opening meteo/temp\xEF\xBF\xBDrature.dat"},
      {"station_file_is_a_directory",
       [](const fs::path& b) {
         fs::remove(Stations(b, "precipitation"));
         fs::create_directory(Stations(b, "precipitation"));
       },
       49, "precipitation.dat after line 0: Is a directory"},
      {"station_gap_of_four_hours",
       [](const fs::path& b) { EraseLines(Stations(b, "sunshine_duration"), 11, 4); }, 52,
       "sunshine_duration.dat: line 10 holds 1.3.2001 4 h, line 11 holds 1.3.2001 9 h"},
      {"station_duplicate_record",
       [](const fs::path& b) {
         std::vector<std::string> lines = Lines(Stations(b, "wind_speed"));
         lines.insert(lines.begin() + 9, lines[9]);
         WriteLines(Stations(b, "wind_speed"), lines);
       },
       52, "wind_speed.dat: line 10 holds 1.3.2001 4 h, line 11 holds 1.3.2001 4 h"},
      {"station_record_moved_to_the_end",
       [](const fs::path& b) {
         std::vector<std::string> lines = Lines(Stations(b, "global_radiation"));
         lines.push_back(lines[9]);
         lines.erase(lines.begin() + 9);
         WriteLines(Stations(b, "global_radiation"), lines);
       },
       52, "global_radiation.dat: line 9 holds 1.3.2001 3 h, line 10 holds 1.3.2001 5 h"},
      {"start_record_moved_to_the_end",
       [](const fs::path& b) {
         std::vector<std::string> lines = Lines(Stations(b, "precipitation"));
         lines.push_back(lines[5]);
         lines.erase(lines.begin() + 5);
         WriteLines(Stations(b, "precipitation"), lines);
       },
       52, "precipitation.dat: line 748 holds 31.3.2001 23 h, line 749 holds 1.3.2001 0 h"},
      {"broken_temperature_date_names_temperature",
       [](const fs::path& b) { SetField(Stations(b, "temperature"), 9, 4, "4"); }, 52,
       "temperature.dat: line 8 holds 1.3.2001 2 h, line 9 holds 1.3.2001 4 h"},
      {"variables_of_different_steps_name_the_file",
       [](const fs::path& b) {
         std::vector<std::string> lines = Lines(Stations(b, "precipitation"));
         // Removes every second record. At i = 6 the record of 1 h goes and that of 2 h takes its
         // place; i then moves past it to the record of 3 h, and so on. The hours 0, 2, 4 and so
         // on remain, an even step of two hours that fits no longer with the hourly files of the
         // other variables.
         for (size_t i = 6; i < lines.size(); ++i)
           lines.erase(lines.begin() + static_cast<long>(i));
         WriteLines(Stations(b, "precipitation"), lines);
       },
       52, "but in precipitation (meteo/precipitation.dat, line 7):\n1.3.2001 2. h"},
      {"station_value_letters",
       [](const fs::path& b) { SetField(Stations(b, "precipitation"), 8, 6, "abc"); }, 49,
       "precipitation.dat, line 8, column 6: \"abc\" is not a number"},
      {"station_value_two_points",
       [](const fs::path& b) { SetField(Stations(b, "precipitation"), 8, 6, "1.2.3"); }, 49,
       "precipitation.dat, line 8, column 6: \"1.2.3\" is not a number"},
      {"station_value_decimal_comma",
       [](const fs::path& b) { SetField(Stations(b, "temperature"), 30, 9, "3,5"); }, 49,
       "temperature.dat, line 30, column 9: \"3,5\" is not a number"},
      {"station_value_with_a_nul_byte",
       [](const fs::path& b) {
         // The length 4 has to be given: built from the literal alone, the string would end at the
         // NUL byte and hold just "0.1", a valid value.
         SetField(Stations(b, "precipitation"), 8, 6, std::string("0.1\0", 4));
       },
       49, "precipitation.dat, line 8, column 6: the line holds a NUL byte"},
      {"station_record_short",
       [](const fs::path& b) { SetLine(Stations(b, "wind_speed"), 12, "2001 3 1 6\t1\t2\t3\t4"); },
       49, "wind_speed.dat, line 12, column 9: no value for station 5 of 5"},
      {"station_coordinate_letter",
       [](const fs::path& b) { SetField(Stations(b, "temperature"), 3, 7, "60435O"); }, 49,
       "temperature.dat, line 3, column 7: \"60435O\" is not a finite number"},
      // -- routing: the observed file's line 1 is its title, the row of hour h is line h + 2 --
      {"reservoir_rule_volumes_falling",
       [](const fs::path& b) {
         // The two table lines swap their volumes and keep their other values, so each line can be
         // read by itself. The fault shows only when a line is compared with the one before it.
         Replace(Control(b), "1e5 0.5 0.2\n1e6 5 3\n", "1e6 0.5 0.2\n1e5 5 3\n");
       },
       34,
       "[abstraction_rule_reservoir_3] of reservoir 3, line 4 after its head: the volume 100000 "
       "m3 does not rise above the 1e+06 m3 of the line before"},
      {"reservoir_rule_day_limits_falling",
       [](const fs::path& b) { Replace(Control(b), "3 120 366\n0 0 0", "3 366 120\n0 0 0"); }, 34,
       "[abstraction_rule_reservoir_3], line 1 after its head (\"3 366 120\"): day limit 2 (120) "
       "is not above day limit 1 (366)"},
      // A channel's slope and length of 0 or below take their defaults, each said.
      {"channel_length_zero",
       [](const fs::path& b) { Replace(Control(b), "L=2000, AE=12)", "L=0, AE=12)"); }, 0,
       "routing description 2, element OL 1: the length L = 0 is not above 0; the channel takes "
       "the default length 1 m"},
      {"channel_slope_negative",
       [](const fs::path& b) {
         // The end "AE=12)" is part of the search text to pick out one channel. The default slope
         // 0.001 is reported with its square root, 0.0316.
         Replace(Control(b), "I=0.01, L=2000, AE=12)", "I=-0.01, L=2000, AE=12)");
       },
       0,
       "routing description 2, element OL 1: the slope I = -0.01 is not above 0; the channel "
       "takes the default slope 0.001 (its root 0.0316)"},
      {"reservoir_start_volume_negative",
       [](const fs::path& b) { Replace(Control(b), "V0 = 2e5", "V0 = -2e5"); }, 35,
       "for reservoir 3: \"V0\" is -200000 m3; a volume cannot be below 0"},
      {"reservoir_rule_count_beyond_int",
       [](const fs::path& b) { Replace(Control(b), "3 120 366\n0 0 0", "1e10 120 366\n0 0 0"); },
       34, "(\"1e10 120 366\"): the number of table lines is not a whole number"},
      {"routing_cycle",
       [](const fs::path& b) {
         // The basin's descriptions lead from subbasin 1 into 2 and from 2 into 3. The added
         // channel OL 3 under TG 1 brings the outflow of 3 back into 1 and closes the ring.
         Replace(Control(b), "TG 1 (AE=12, AF=1)\n",
                 "TG 1 (AE=12, AF=1)\nOL 3 (kh=2, kv=6, Bm=3, Bv=20, Tm=0.5, Mm=30, Mv=15, "
                 "I=0.01, L=2000, AE=37)\n");
       },
       41, "the routing descriptions form a cycle: subbasin 1 into 2 into 3 into 1"},
      {"observed_gap_of_four_hours",
       [](const fs::path& b) { EraseLines(b / "meteo" / "observed.txt", 8, 4); }, 203,
       "observed.txt, line 8: its date 2001 3 1 10 is not the date of the step, 2001 3 1 6"},
      {"observed_text_on_line_37",
       [](const fs::path& b) { SetLine(b / "meteo" / "observed.txt", 37, "2001 3 2 11 n/a"); }, 203,
       "observed.txt at line 37: each row holds a date"},
  };
  return cases;
}

// The fixture holds no state and serves only to carry the parameter. Each case builds a folder of
// its own in the test body, so no damage reaches another case.
class Damaged : public ::testing::TestWithParam<damage> {};

// The order in the body matters: create the basin, shorten its run, apply the damage, start the
// program, then judge its exit status before its diagnostics file. Codes other than 0 are checked
// against the first FATAL entry, code 0 against any WARNING entry.
TEST_P(Damaged, EndsWithItsCodeAndMessage) {
  const damage& c = GetParam();
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  // PYLOR_EXAMPLE_BASIN names a command that is given the folder to put the basin in. It has to be
  // a string literal, since it is joined to its neighbours at compile time; the single quotes keep
  // a path with blanks in one piece for the shell.
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
  // Two days of data are enough for every damage and keep the run short.
  Replace(Control(basin), "31     # end day", "2      # end day");
  // The damage comes after the shortened end day, and some expected texts depend on it:
  // end_before_the_start is reported with the end 2.3.2000, its day taken from the line above.
  c.apply(basin);
  // Stops the case when a Replace or another helper failed inside apply. Otherwise the program
  // would run on an undamaged basin, and the report would show a wrong exit code instead of the
  // search text that was not found.
  ASSERT_FALSE(HasFatalFailure());

  // A hang is a failure too: the run gets a minute.
  const std::string cmd = "cd '" + basin.string() +
                          "' && OMP_NUM_THREADS=2 timeout 60 '" PYLOR_BINARY
                          "' -diagfile:d.xml example.cntrl > console.txt 2>&1";
  // std::system waits for the shell to end. When the minute is up, timeout stops the program and
  // returns 124, a status no case in the table expects, so a hang fails the comparison below.
  const int rc = std::system(cmd.c_str());
  const std::string console = ReadText(basin / "console.txt");
  // A process ended by a signal has no exit status to compare. The check comes before WEXITSTATUS,
  // whose value means something only after a normal exit.
  ASSERT_TRUE(WIFEXITED(rc)) << console;
  EXPECT_EQ(WEXITSTATUS(rc), c.code)
      << console.substr(console.size() > 3000 ? console.size() - 3000 : 0);

  const std::string xml = ReadText(basin / "d.xml");
  if (c.code == 0) {
    // The level and the text must be found in the same entry, so the file is read line by line,
    // one entry to a line. A FATAL or another entry that happens to hold the text does not count:
    // level 2 is WARNING, level 0 FATAL.
    bool warned = false;
    std::istringstream entries(xml);
    for (std::string entry; std::getline(entries, entry) && !warned;)
      warned = entry.find("<line level=\"2\"") != std::string::npos &&
               entry.find(diagstream::Escape(c.fatal)) != std::string::npos;
    EXPECT_TRUE(warned) << xml.substr(0, 20000);
    // A run that goes on must not have recorded a FATAL entry either, even though its exit status
    // is 0.
    EXPECT_EQ(xml.find("<line level=\"0\""), std::string::npos);
    return;
  }
  // The search finds the first FATAL entry, and the text is looked for in that one alone. The
  // cause has to be reported first; a fitting message that comes after another FATAL entry does
  // not pass.
  const size_t fatal = xml.find("<line level=\"0\"");
  ASSERT_NE(fatal, std::string::npos) << xml;
  // The entry ends at its line end. Line breaks inside a message are written in another form, as
  // Escape gives them, so the cut does not split a message of several lines.
  const std::string first_fatal = xml.substr(fatal, xml.find('\n', fatal) - fatal);
  EXPECT_NE(first_fatal.find(diagstream::Escape(c.fatal)), std::string::npos) << first_fatal;
  // The closing tag shows that the diagnostics file was finished although the run ended on an
  // error.
  EXPECT_TRUE(xml.ends_with("</Diag>\n"));
  // xmllint parses the whole file and returns 0 when it is well-formed; --noout keeps it from
  // printing the document. The check is left out on a machine that does not have the tool at this
  // path, and the tag check above still holds there.
  if (fs::exists("/usr/bin/xmllint")) {
    EXPECT_EQ(
        std::system(("/usr/bin/xmllint --noout '" + (basin / "d.xml").string() + "'").c_str()), 0);
  }
}

// Soil subbasins of other borders run without surface routing, and a soil zone grid of the
// zone grid's subbasins, cell for cell, runs with it.
TEST(ExampleBasin, SoilSubbasinsOfTheirOwnRunWhereSurfaceRoutingAllowsThem) {
  // The two rows differ in two things at once: moved borders go with the control file without
  // surface routing, unchanged borders with the one that has it. The remaining pair, moved borders
  // with surface routing, is a case of Damages() and ends with 6.
  const struct {
    const char* name;
    const char* control;
    bool moved;
  } cases[] = {{"other borders, no surface routing", "example_no_surface_routing.cntrl", true},
               {"the zone grid's subbasins, surface routing", "example.cntrl", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path basin = dir.Dir() / "basin";
    ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
    // Has to come before the two edits below, which work on example.cntrl and would be lost under
    // a later copy. For the row that names example.cntrl itself the file is read completely before
    // it is written, so its text stays the same.
    WriteText(Control(basin), ReadText(basin / k.control));
    Replace(Control(basin), "31     # end day", "1      # end day");
    SoilZoneGrid(basin, k.moved);
    const std::string cmd = "cd '" + basin.string() +
                            "' && OMP_NUM_THREADS=2 timeout 60 '" PYLOR_BINARY
                            "' -diagfile:d.xml example.cntrl > console.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0) << ReadText(basin / "console.txt");
    EXPECT_EQ(ReadText(basin / "d.xml").find("<line level=\"0\""), std::string::npos);
  }
}

// grids/zones.asc of the basin rewritten cell by cell into `to`: f(row, column, value) gives
// the new value (rows and columns from 1, the six header lines kept).
void MapZoneCells(const fs::path& b, const std::string& to,
                  const std::function<std::string(int, int, const std::string&)>& f) {
  // The source is zones.asc on each call, so a second call with another name starts from the
  // original codes and not from the result of the first. As long as `to` is a different name,
  // zones.asc itself keeps its contents.
  std::vector<std::string> lines = Lines(b / "grids" / "zones.asc");
  for (size_t n = 7; n <= lines.size(); ++n) {
    std::istringstream in(lines[n - 1]);
    std::string line;
    int c = 0;
    for (std::string v; in >> v;)
      line += (line.empty() ? "" : "\t") + f(static_cast<int>(n) - 6, ++c, v);
    lines[n - 1] = line;
  }
  WriteLines(b / "grids" / to, lines);
}

// Runs example.cntrl of the basin for its first day; the exit code.
int RunFirstDay(const fs::path& b) {
  // Replace would fail the test if the text were missing, so it is asked for first. That allows a
  // second call on the same basin, whose control file already has the end day 1; a control file
  // with some other end day is run as it stands.
  if (ReadText(Control(b)).find("31     # end day") != std::string::npos)
    Replace(Control(b), "31     # end day", "1      # end day");
  const std::string cmd = "cd '" + b.string() +
                          "' && OMP_NUM_THREADS=2 timeout 60 '" PYLOR_BINARY
                          "' -diagfile:d.xml example.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  // A run that did not exit normally gives -1, which no exit status can be, so it never passes for
  // an expected code.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The rows of a statistics file (its second line names the control file).
std::string StatRows(const fs::path& file) {
  // Skips the first two lines, and the result begins with the line end of the second. The third
  // header line stays in the comparison together with the rows.
  const std::string text = ReadText(file);
  const size_t second = text.find('\n');
  return second == std::string::npos ? text : text.substr(text.find('\n', second + 1));
}

// A soil zone grid that holds codes outside the basin of the zone grid (a zone grid with a
// hole in subbasin 2; the soil's grid coding the hole, or every cell of the raster) gives
// the soil the basin's cells alone: every statistic is that of the run whose soil zone grid
// is the zone grid, with surface routing and without.
TEST(ExampleBasin, SoilZoneCellsOutsideTheBasinChangeNoFigure) {
  // Rows 25 to 27 and columns 30 to 35, which are 18 cells. The three functions below use it or
  // work around it, so the hole has one definition for the zone grid and for the soil grid.
  const auto hole = [](int r, int c) { return r >= 25 && r <= 27 && c >= 30 && c <= 35; };
  const auto with_hole = [&](int r, int c, const std::string& v) {
    return hole(r, c) ? std::string("-9999") : v;
  };
  const auto hole_coded = [&](int r, int c, const std::string& v) {
    return hole(r, c) ? std::string("2") : v;
  };
  const auto every_cell = [](int r, int, const std::string& v) {
    // Cells that hold a code keep it. Nodata cells get 1 up to row 20, 2 up to row 40 and 3 below
    // that. The values come from zones.asc, not from the grid with the hole, so the cells of the
    // hole keep their old codes here.
    return v != "-9999" ? v : r <= 20 ? "1" : r <= 40 ? "2" : "3";
  };
  const struct {
    const char* name;
    std::function<std::string(int, int, const std::string&)> soil;
  } soils[] = {{"the hole coded", hole_coded}, {"every cell coded", every_cell}};
  const char* statistics[] = {"soil_qg.stat",  "soil_sb_2.stat", "soil_qb.stat",
                              "irrig_gw.stat", "etr.stat",       "qrouted.stat"};
  for (const char* control : {"example_no_surface_routing.cntrl", "example.cntrl"}) {
    TempDir dir;
    std::vector<fs::path> basins;
    // Basin 0 is the reference: its soil model reads the same grid with the hole as the zone grid
    // does. Basins 1 and 2 take soils[0] and soils[1], which code cells the zone grid leaves out.
    for (int k = 0; k <= 2; ++k) {
      const fs::path b = dir.Dir() / ("basin" + std::to_string(k));
      ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + b.string() + "'").c_str()), 0);
      WriteText(Control(b), ReadText(b / control));
      MapZoneCells(b, "zones_hole.asc", with_hole);
      // The section head belongs to the search text, so that the entry of the soil model, which
      // names the same file, is still unchanged when one of the branches below looks for it.
      Replace(Control(b), "[zone_grid]\n$grids//zones.asc", "[zone_grid]\n$grids//zones_hole.asc");
      if (k == 0) {
        Replace(Control(b), "$grids//zones.asc    zonegrid_soilmodel",
                "$grids//zones_hole.asc    zonegrid_soilmodel");
      } else {
        MapZoneCells(b, "zones_soil.asc", soils[k - 1].soil);
        Replace(Control(b), "$grids//zones.asc    zonegrid_soilmodel",
                "$grids//zones_soil.asc    zonegrid_soilmodel");
      }
      basins.push_back(b);
    }
    // The three basins are built first and run afterwards. A run that fails ends the test here,
    // before statistics that are incomplete could be compared.
    for (size_t k = 0; k < basins.size(); ++k)
      ASSERT_EQ(RunFirstDay(basins[k]), 0) << control << " " << k << "\n"
                                           << ReadText(basins[k] / "console.txt");
    const std::string out =
        std::string(control) == "example.cntrl" ? "out" : "out_no_surface_routing";
    // Starts at 1 and compares each basin with basin 0. The files are compared as text, so a
    // difference in the last printed digit counts.
    for (size_t k = 1; k < basins.size(); ++k) {
      SCOPED_TRACE(std::string(control) + ", " + soils[k - 1].name);
      for (const char* stat : statistics)
        EXPECT_EQ(StatRows(basins[k] / out / stat), StatRows(basins[0] / out / stat)) << stat;
    }
  }
}

// Soil subbasins under codes of their own (11, 12, 13), in the basin's example without
// surface routing: the soil's code line, routing's descriptions and the river links in the
// soil's codes.
void RenameSoilCodes(const fs::path& b) {
  // Starts again from the control file without surface routing, which drops earlier edits to
  // example.cntrl. A test that uses this function makes its own changes afterwards.
  WriteText(Control(b), ReadText(b / "example_no_surface_routing.cntrl"));
  const auto renamed = [](int, int, const std::string& v) {
    // The three comparisons together form the condition of the choice: "1", "2" and "3" get a 1 in
    // front and become "11", "12" and "13". Any other value stays, the nodata value among them.
    return v == "1" || v == "2" || v == "3" ? "1" + v : v;
  };
  MapZoneCells(b, "zones_soil.asc", renamed);
  Replace(Control(b), "$grids//zones.asc    zonegrid_soilmodel",
          "$grids//zones_soil.asc    zonegrid_soilmodel");
  std::vector<std::string> links = Lines(b / "grids" / "river_links.asc");
  // The river links name subbasins cell by cell, so they need the same new codes as the soil grid.
  // The six header lines are left alone: a 1 in the header is no subbasin code.
  for (size_t n = 7; n <= links.size(); ++n) {
    std::istringstream in(links[n - 1]);
    std::string line;
    for (std::string v; in >> v;) line += (line.empty() ? "" : "\t") + renamed(0, 0, v);
    links[n - 1] = line;
  }
  WriteLines(b / "grids" / "river_links.asc", links);
  // Each pair changes one place, the first match, in the text the pairs before it have left. "TG 1
  // (" with its bracket cannot match the new "TG 11 (". There are two OL entries for three TG
  // entries because subbasin 3 is the last of the chain and flows into no other.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"1 2 3  # subbasin codes", "11 12 13  # subbasin codes"},
           {"3 1    # subbasin 3", "13 1    # subbasin 13"},
           {"TG 1 (", "TG 11 ("},
           {"TG 2 (", "TG 12 ("},
           {"TG 3 (", "TG 13 ("},
           {"OL 1 (", "OL 11 ("},
           {"OL 2 (", "OL 12 ("}})
    Replace(Control(b), from, to);
}

// Soil codes of their own: river links in them draw no WARNING, and an [output_list] of the
// zone grid's codes serves the statistics that list subbasins, while those of the soil's
// subbasins write every subbasin; a soil statistics file that lists subbasins ends the run
// at set-up naming the code.
TEST(ExampleBasin, SoilCodesOfTheirOwnWithRiverLinksAndAnOutputList) {
  TempDir dir;
  const fs::path b = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + b.string() + "'").c_str()), 0);
  RenameSoilCodes(b);
  // The list holds two entries, the codes 1 and 3 of the zone grid. Code 2 is left out, so a
  // statistics file that follows the list can be told from one that writes every subbasin.
  Replace(Control(b), "[output_list]\n0      # statistics for all subbasins",
          "[output_list]\n2\n1\n3");
  // With 6024 in place of 4024 the precipitation statistics follow the output list. Its header is
  // expected with the columns "1" and "3", while soil_qg.stat, still at 4024, shows the soil's
  // three codes.
  Replace(Control(b), "$out//precip.stat 4024", "$out//precip.stat 6024");
  ASSERT_EQ(RunFirstDay(b), 0) << ReadText(b / "console.txt");
  const std::string xml = ReadText(b / "d.xml");
  EXPECT_EQ(xml.find("river link"), std::string::npos) << xml;
  EXPECT_EQ(Lines(b / "out_no_surface_routing" / "precip.stat")[0],
            "YY\tMM\tDD\tHH\t\"1\"\t\"3\"\ttot_average");
  EXPECT_EQ(Lines(b / "out_no_surface_routing" / "soil_qg.stat")[0],
            "YY\tMM\tDD\tHH\t\"11\"\t\"12\"\t\"13\"\ttot_average");

  // Now a statistics file of the soil model is told to follow the list. Its subbasins are 11, 12
  // and 13, so the listed code 1 does not exist for it. This must be found at set-up and end the
  // run with 1.
  Replace(Control(b), "$out//soil_qg.stat 4024", "$out//soil_qg.stat 6024");
  EXPECT_EQ(RunFirstDay(b), 1);
  // The second run wrote d.xml again, so the file is read anew; the string xml above still holds
  // the entries of the first run.
  const std::string fatal = ReadText(b / "d.xml");
  EXPECT_NE(fatal.find("there is a code in the output list which no zone exists for (1)"),
            std::string::npos)
      << fatal;
}

// Each run of a process has its own outputs: a second run writes the files of the first
// anew, one run's rows each.
TEST(ExampleBasin, ASecondRunOfTheProcessWritesItsFilesAgain) {
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
  Replace(Control(basin), "31     # end day", "1      # end day");
  // The control file is given twice on one command line, which makes two runs in one process.
  // Anything the first run left in memory, such as an output marked as already opened, would show
  // up in the second.
  const std::string cmd = "cd '" + basin.string() +
                          "' && OMP_NUM_THREADS=2 timeout 60 '" PYLOR_BINARY
                          "' -diagfile:d.xml example.cntrl example.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  ASSERT_EQ(WEXITSTATUS(rc), 0) << ReadText(basin / "console.txt");
  // Three header lines and a row per hour of the day.
  EXPECT_EQ(Lines(basin / "out" / "sstore.stat").size(), 3u + 24);
  EXPECT_EQ(Lines(basin / "out" / "gw_points.txt").size(), 1u + 24);
}

// A name made from another that only comes close to a third passes: the transit statistics
// and the transit state, named from files that differ in their extension, each keep their
// own file.
TEST(ExampleBasin, NamesMadeFromOthersThatDifferPass) {
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
  Replace(Control(basin), "31     # end day", "1      # end day");
  // The same name as in the case transit_statistics_named_like_the_transit_state but with .stat.
  // The transit statistics keep that extension, the transit state has .txt, and the files no
  // longer meet.
  Replace(Control(basin), "$out//soil_sb_2.stat 2001", "$out//surf_flux.stat 2001");
  const std::string cmd = "cd '" + basin.string() +
                          "' && OMP_NUM_THREADS=2 timeout 60 '" PYLOR_BINARY
                          "' -diagfile:d.xml example.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  ASSERT_EQ(WEXITSTATUS(rc), 0) << ReadText(basin / "console.txt");
  // The two files are told apart by their contents: the transit state begins with the name of its
  // section, the statistics with the date columns. Had one been written over the other, one of
  // these checks would fail.
  EXPECT_TRUE(
      ReadText(basin / "out" / "surf_flux_transit.txt").starts_with("[SurfaceRoutingModel]\n"));
  // Three header lines and a row per hour of the day.
  const std::vector<std::string> rows = Lines(basin / "out" / "surf_flux_transit.stat");
  ASSERT_EQ(rows.size(), 3u + 24);
  EXPECT_TRUE(rows[0].starts_with("YY\tMM\tDD\tHH")) << rows[0];
}

// The example basin of two days, damaged by apply, run by the program: its exit status
// (-1 when it did not exit) and its first FATAL entry.
struct example_run {
  // Stays -1 when the process was ended by a signal, which no expected code can equal.
  int status = -1;
  std::string first_fatal;
};
example_run RunExample(const fs::path& basin, const std::function<void(const fs::path&)>& apply) {
  // EXPECT_EQ and not ASSERT_EQ, because ASSERT returns without a value and this function has one
  // to return. A failure here is recorded while the function goes on.
  EXPECT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
  Replace(Control(basin), "31     # end day", "2      # end day");
  // The damage is applied after the end day has been set, so apply finds a control file with two
  // days and may change that line again.
  apply(basin);
  const std::string cmd = "cd '" + basin.string() +
                          "' && OMP_NUM_THREADS=2 timeout 60 '" PYLOR_BINARY
                          "' -diagfile:d.xml example.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  example_run run;
  if (WIFEXITED(rc)) run.status = WEXITSTATUS(rc);
  const std::string xml = ReadText(basin / "d.xml");
  const size_t fatal = xml.find("<line level=\"0\"");
  // Without a FATAL entry first_fatal stays empty, and a search for a message in it then fails as
  // it should.
  if (fatal != std::string::npos)
    run.first_fatal = xml.substr(fatal, xml.find('\n', fatal) - fatal);
  return run;
}

// An output whose folder does not exist ends the run at set-up, with the code and message
// its writer would end it with at the date the file falls due (for most at the end of the
// run, after every step); no step runs.
TEST(ExampleBasin, OutputFoldersAreCheckedAtSetUp) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> apply;
    int code;
    const char* message;
  };
  // Builds the damage for a changed name. The inner function outlives this call, so it holds the
  // two pointers by value; they point to string literals, which exist as long as the program does.
  const auto moved = [](const char* from, const char* to) {
    return [from, to](const fs::path& b) { Replace(Control(b), from, to); };
  };
  // This ending is shared by the cases and is added to the message of each. The two are joined
  // before they are escaped, so the search text equals one continuous message.
  const std::string missing = "No such file or directory (the folder out/nowhere/ does not exist)";
  const std::vector<Case> cases = {
      {"grid at the end of the run", moved("$out//soil_gwst.grd", "$out//nowhere/soil_gwst.grd"),
       26, "error creating out/nowhere/soil_gwst.grd for writing in binary mode. "},
      {"dated grid", moved("$out//etp.grd", "$out//nowhere/etp.grd"), 26,
       "error creating out/nowhere/etp_YYYYMMDD.HHH (Y year, M month, D day, H hour of the step) "
       "for writing in binary mode. "},
      {"sum over the run", moved("$out//snowout.grd", "$out//nowhere/snowout.grd"), 26,
       "error creating out/nowhere/snowout.sum for writing in binary mode. "},
      {"stack", moved("$out//surf_flux.stk", "$out//nowhere/surf_flux.stk"), 26,
       "error opening out/nowhere/surf_flux.stk: "},
      // The flux stack itself is not written: only the transit state reaches its folder.
      {"transit state beside a stack not written",
       [](const fs::path& b) {
         // The stack's write code goes from 3 to 0 together with the new folder. The transit
         // state, named after the stack, is still written, so the error must come from that file
         // and carry its code 18.
         Replace(Control(b), "$out//surf_flux.stk  # name of the surface-routing-fluxes-stack\n3",
                 "$out//nowhere/surf_flux.stk\n0");
       },
       18, "write error out/nowhere/surf_flux_transit.txt ! (18): "},
      {"storage content file", moved("$out//soil_storage.ftz", "$out//nowhere/soil_storage.ftz"),
       18, "error creating the storage content file out/nowhere/soil_storage.ftz_0: "},
      {"grid for a coupled model, written at the end of its year",
       [](const fs::path& b) {
         // The grid is summed over day, month and year, and the copy of the year falls due long
         // after the two days of the run. The missing folder must be reported all the same.
         Couple(b, {"$out//nowhere/x.asc albedo SumTotal_DMY"});
         // The semaphore file is put there beforehand so that the run has no reason to wait for
         // the external model, whatever point it reaches.
         WriteText(b / "sem.in", "go");
       },
       26, "error creating out/nowhere/x.asc for writing in binary mode. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path basin = dir.Dir() / "basin";
    const example_run run = RunExample(basin, c.apply);
    EXPECT_EQ(run.status, c.code) << ReadText(basin / "console.txt");
    EXPECT_NE(run.first_fatal.find(diagstream::Escape(c.message + missing)), std::string::npos)
        << run.first_fatal;
    // Three header lines, no row of a step.
    EXPECT_EQ(Lines(basin / "out" / "sstore.stat").size(), 3u);
  }
  // A folder that is a file.
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  const example_run run = RunExample(basin, [](const fs::path& b) {
    // etr.stat is a statistics file that the run itself writes, so the path leads through a file
    // instead of a folder. The system then reports "Not a directory" and not the missing folder of
    // the cases above.
    Replace(Control(b), "$out//soil_gwst.grd", "$out//etr.stat/soil_gwst.grd");
  });
  EXPECT_EQ(run.status, 26);
  EXPECT_NE(run.first_fatal.find(diagstream::Escape(
                "error creating out/etr.stat/soil_gwst.grd for writing in binary mode. Not a "
                "directory")),
            std::string::npos)
      << run.first_fatal;
}

// A grid of the end of the run that cannot be created (here a folder stands in its place)
// ends the run with its code only after the last step is complete and the other end files
// are written: every other file is the one a run without the fault writes.
TEST(ExampleBasin, AnEndOfRunGridThatCannotBeWrittenKeepsEveryOtherOutput) {
  TempDir dir;
  const fs::path sound = dir.Dir() / "sound", faulty = dir.Dir() / "faulty";
  // The undamaged run supplies the files to compare with, so it has to succeed first. Both basins
  // are run in the same way, each from its own folder and with the same relative names, which lets
  // the outputs be compared byte for byte.
  ASSERT_EQ(RunExample(sound, [](const fs::path&) {}).status, 0);
  const example_run run = RunExample(
      faulty, [](const fs::path& b) { fs::create_directory(b / "out" / "soil_gwst.grd"); });
  EXPECT_EQ(run.status, 26);
  EXPECT_NE(run.first_fatal.find(diagstream::Escape(
                "error creating out/soil_gwst.grd for writing in binary mode. Is a directory")),
            std::string::npos)
      << run.first_fatal;
  // The files a run can be continued from are among them.
  ASSERT_TRUE(fs::exists(sound / "out" / "soil_storage.ftz_0"));
  ASSERT_TRUE(fs::exists(sound / "out" / "ssnow.grd"));
  // Goes through the folder of the sound run, so each file found there must also exist in the
  // faulty one as a regular file. The grid replaced by a folder is the one exception.
  for (const fs::directory_entry& file : fs::directory_iterator(sound / "out")) {
    const std::string name = file.path().filename().string();
    if (name == "soil_gwst.grd") continue;
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_regular_file(faulty / "out" / name));
    // The contents are compared inside EXPECT_TRUE; with EXPECT_EQ a difference would print whole
    // files, binary grids included, into the report.
    EXPECT_TRUE(ReadText(file.path()) == ReadText(faulty / "out" / name));
  }
}

// A file the run created at set-up and writes its rows into at the end that can no longer
// be opened then (a folder stands in its place) ends the run with its code, without a
// crash, after every other file has its rows; the diagnostics file names it once. The run
// waits for the external model at its first step, after set-up, so that the file can be
// replaced there.
TEST(ExampleBasin, AFileThatCannotBeWrittenAtTheEndKeepsEveryOtherOutput) {
  const auto run = [](const fs::path& basin, const char* replaced) {
    EXPECT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
    Replace(Control(basin), "31     # end day", "1      # end day");
    Couple(basin, {});
    // The brackets and the & put the program and the echo into the background together, so
    // std::system returns at once while the program is still running. Its exit status cannot be
    // had from std::system then and goes into status.txt instead.
    const std::string cmd = "cd '" + basin.string() +
                            "' && (OMP_NUM_THREADS=2 timeout 60 '" PYLOR_BINARY
                            "' -diagfile:d.xml example.cntrl > console.txt 2>&1; echo $? > "
                            "status.txt) &";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const fs::path file = basin / "out" / replaced;
    // Waits until set-up has created the file, looking ten times a second for up to a minute. For
    // the sound run replaced is empty, the path is the folder out itself, and the wait ends as
    // soon as that exists.
    for (int i = 0; i < 600 && !fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The empty name marks the sound run, where nothing may be replaced; without this test the
    // whole output folder would be the target. The file is removed first, since create_directory
    // needs the name to be free.
    if (*replaced != 0 && fs::exists(file)) {
      fs::remove(file);
      fs::create_directory(file);
    }
    // Lets the program go on, so it has to come after the exchange. Written earlier, it would
    // allow the run to reach its end with the file still in place.
    WriteText(basin / "sem.in", "go");
    for (int i = 0; i < 600 && !fs::exists(basin / "status.txt"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The shell creates status.txt before echo writes the number into it. The short pause keeps
    // the test from reading the file while it is still empty, which would look like a status of 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::atoi(ReadText(basin / "status.txt").c_str());
  };
  TempDir sound_dir;
  const fs::path sound = sound_dir.Dir() / "basin";
  ASSERT_EQ(run(sound, ""), 0) << ReadText(sound / "console.txt");
  // The code depends on which part of the program writes the file: 15 for the statistics named
  // here, apart from chlpoint.stat, and 61 for control points and tables.
  const struct {
    const char* file;
    int code;
  } cases[] = {{"gw_points.txt", 61}, {"chlpoint.stat", 61},  {"soil_qbot.txt", 61},
               {"si.stat", 15},       {"tempe.stat", 15},     {"chlrouti.sta", 15},
               {"qrouted.stat", 15},  {"reservoir3.txt", 61}, {"abstraction2.txt", 61}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const fs::path faulty = dir.Dir() / "basin";
    EXPECT_EQ(run(faulty, c.file), c.code) << ReadText(faulty / "console.txt");
    int naming = 0;
    // Each line adds 1 when it is a FATAL entry and also names the file under out/. The sum must
    // be exactly 1: a fault that several writers report in turn would count more than once.
    for (const std::string& line : Lines(faulty / "d.xml"))
      naming += line.find("level=\"0\"") != std::string::npos &&
                line.find(std::string("out/") + c.file) != std::string::npos;
    EXPECT_EQ(naming, 1) << ReadText(faulty / "d.xml");
    for (const fs::directory_entry& file : fs::directory_iterator(sound / "out")) {
      const std::string name = file.path().filename().string();
      if (name == c.file) continue;
      SCOPED_TRACE(name);
      ASSERT_TRUE(fs::is_regular_file(faulty / "out" / name));
      EXPECT_TRUE(ReadText(file.path()) == ReadText(faulty / "out" / name));
    }
  }
}

// A coupled run of distinct names runs and publishes its grids and their copies; a grid
// named like a day copy the run does not write keeps its own file: a monthly interval from
// 1 March 0 h to 2 March 0 h writes that of its first day only, though the run reaches 2
// March.
TEST(ExampleBasin, ACoupledRunOfDistinctNamesRunsAndPublishes) {
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
  // With the end hour 0 on day 2 the run stops at 2 March 0 h, one step into the new day. This is
  // the border at which a day copy for 2 March could be written by mistake.
  Replace(Control(basin), "23     # end hour", "0      # end hour");
  Replace(Control(basin), "31     # end day", "2      # end day");
  // SumTotal_DMY asks for copies at the end of the day, the month and the year. The second grid
  // carries the name that a day copy of 2 March would have, so it keeps its own contents only if
  // no such copy is written.
  Couple(
      basin,
      {"$out//x.asc albedo SumTotal_DMY", "$out//SumTotal_EndOf_Day_2001_03_02_x.asc albedo Now"},
      'M');
  // The semaphore is there before the start, so the run passes its wait without a second process
  // to answer it.
  WriteText(basin / "sem.in", "go");
  const std::string cmd = "cd '" + basin.string() +
                          "' && OMP_NUM_THREADS=2 timeout 60 '" PYLOR_BINARY
                          "' -diagfile:d.xml example.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  ASSERT_EQ(WEXITSTATUS(rc), 0) << ReadText(basin / "console.txt");
  for (const char* name :
       {"x.asc", "SumTotal_EndOf_Day_2001_03_01_x.asc", "SumTotal_EndOf_Month_2001_03_x.asc",
        "SumTotal_EndOf_Year_2001_x.asc", "SumTotal_EndOf_Day_2001_03_02_x.asc"})
    EXPECT_TRUE(fs::exists(basin / "out" / name)) << name;
  // The day copy holds the total; the grid of 2 March the albedo of the last step.
  const std::string total = ReadText(basin / "out" / "x.asc");
  EXPECT_EQ(ReadText(basin / "out" / "SumTotal_EndOf_Day_2001_03_01_x.asc"), total);
  EXPECT_NE(ReadText(basin / "out" / "SumTotal_EndOf_Day_2001_03_02_x.asc"), total);
  // The outgoing semaphore holds the word given in Couple and nothing more, not even a line end.
  EXPECT_EQ(ReadText(basin / "sem.out"), "ready");
}

// Grids as other GIS tools write them run as the basin's own: keys in capitals, a
// byte-order mark and blank lines first, the centre of the lower-left cell for the corner.
TEST(ExampleBasinGrids, HeadersOfOtherToolsGiveTheSameRaster) {
  TempDir dir;
  const fs::path basin = dir.Dir() / "basin";
  ASSERT_EQ(std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "'").c_str()), 0);
  Replace(Control(basin), "31     # end day", "1      # end day");
  for (const char* grid : {"zones", "elevation", "soil", "landuse"}) {
    const fs::path file = basin / "grids" / (std::string(grid) + ".asc");
    std::string text = ReadText(file);
    // The first element is written with its full type, which settles the type for the bare braces
    // after it. The corner 600000 moves by half a cell, 100 / 2, to the centre 600050, and 200000
    // to 200050, so both headers describe the same raster.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"ncols\t", "NCOLS "},
                                   {"nrows\t", "NROWS "},
                                   {"xllcorner\t600000", "XLLCENTER 600050"},
                                   {"yllcorner\t200000", "YLLCENTER 200050"},
                                   {"cellsize\t", "CELLSIZE "},
                                   {"nodata_value\t", "NODATA_VALUE "}}) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    WriteText(file, "\xEF\xBB\xBF\r\n\n" + text);
  }
  const std::string cmd = "cd '" + basin.string() +
                          "' && OMP_NUM_THREADS=2 timeout 60 '" PYLOR_BINARY
                          "' -diagfile:d.xml example.cntrl > console.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  ASSERT_EQ(WEXITSTATUS(rc), 0) << ReadText(basin / "console.txt");
  // The corner of every grid written is the raster's, not half a cell off.
  const std::string grid = ReadText(basin / "out" / "tempe_20010301.023");
  // Six values of four bytes each make up the 24 bytes read next; a shorter file would fail here
  // rather than give a shorter vector.
  ASSERT_GE(grid.size(), 24u);
  // The values are columns, rows, the corner's x and y, the cell size and the nodata value. An
  // exact comparison works because whole numbers below 16777216 have an exact form in a 32-bit
  // float. A centre taken for a corner would show as 600050.
  EXPECT_EQ(FloatsFromLittleEndian(grid.substr(0, 24)),
            std::vector<float>({80, 60, 600000, 200000, 100, -9999}));
}

INSTANTIATE_TEST_SUITE_P(ExampleBasin, Damaged, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<damage>& info) {
                           // Uses the name of the damage as the ending of the test's name, so that
                           // one case can be picked with a filter. Without this function
                           // GoogleTest would number the cases, and the numbers would shift with
                           // each new row in the table.
                           return std::string(info.param.name);
                         });

}  // namespace
