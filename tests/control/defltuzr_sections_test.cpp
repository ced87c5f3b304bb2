/*
 * Reads sections of compiled control files and checks the values, limits and error texts that
 * result. ReadGlobalSections takes a path, ReadModelTime needs control_file already open, and
 * ReadSubsteps opens what control_file_path names, so each gets its own way of being fed. The
 * texts are written as compiled files, without a run through the preprocessor, except in the one
 * test about comment lines. One defaults object serves all cases of a test, which also shows that
 * a reading leaves nothing behind for the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "control/defltuzr.h"
#include "tests/control/defaults_fixture.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The global sections with the [output_interval] block given; the other sections fixed.
std::string GlobalSections(const std::string& output_interval,
                           const std::string& output_list = "2\n3\n5\n") {
  // The [output_interval] block comes last, so a case can let its options run into the end of the
  // file. The default list is a count of 2 followed by the codes 3 and 5.
  return "[output_list]\n" + output_list +
         "\n[coordinates]\n50.1 latitude\n8.6\n15\n1 time shift\n"
         "\n[meteo_data_count]\n2\n"
         "\n[meteo_names]\ntemperature  [deg C]\n\nprecipitation rest\n"
         "\n[output_interval]\n" +
         output_interval;
}

std::string Text(const char* text) {
  // Compares directories by content and gives null a printable form, since a std::string cannot be
  // built from a null pointer.
  return text ? text : "(none)";
}

class GlobalSectionsReader : public DefaultsOnRegistry {
 protected:
  void Read(const std::string& text) {
    defaults.ReadGlobalSections(dir.Write("run.ctl.$$$", text));
  }
  // Reads [model_time] from a file holding the eight values.
  void ReadTime(const std::string& values) {
    defaults.control_file =
        std::fopen(dir.Write("time.$$$", "[model_time]\n" + values).c_str(), "r");
    ASSERT_NE(defaults.control_file, nullptr);
    // Closes the file on every way out of ReadTime, also when ReadModelTime leaves by an
    // exception, so the next case starts with control_file null. It is made after the check for
    // null, so fclose gets an open file.
    struct closer {
      defaultini& d;
      ~closer() {
        std::fclose(d.control_file);
        d.control_file = nullptr;
      }
    } close_after{defaults};
    defaults.ReadModelTime();
  }
};

struct OutputIntervalCase {
  const char* name;
  std::string block;
  // The first three lines of the block as they must stand after limiting, not as written.
  int progress, warnings, unit;
  float min_to_int_end;
  unsigned char ascii;
  const char* input_dir;   // null: not given
  const char* output_dir;  // null: not given
};

TEST_F(GlobalSectionsReader, OutputIntervalValuesAndOptions) {
  // Limits differ by value: warnings of 5 or -3 become 1, a discharge unit of 5 or -1 becomes 0,
  // and negative minutes become 0. Options follow the four numbers until a line with no characters
  // at all; a line of blanks does not end them. A directory is the first word after its key, so
  // "/init/ rest" gives /init/.
  const OutputIntervalCase cases[] = {
      {"no options before the empty line", "24\n0\n1\n60\n\nWriteAsciiGrids = 1\n", 24, 0, 1, 60, 0,
       nullptr, nullptr},
      {"flags out of range clamp", "1\n5\n5\n-60\n", 1, 1, 0, 0, 0, nullptr, nullptr},
      {"negative unit becomes 0", "6\n-3\n-1\n30.5\n", 6, 1, 0, 30.5f, 0, nullptr, nullptr},
      {"options up to the end of the file",
       "24\n0\n0\n0\nWriteAsciiGrids = 1\nInitialStateDirectory = /init/ rest\n"
       "DefaultOutputDirectory=/out/",
       24, 0, 0, 0, 1, "/init/", "/out/"},
      {"blank-only lines do not end the options, later key wins",
       "24\n0\n0\n0\nWriteAsciiGrids = 1\n   \nsomething else\nWriteAsciiGrids = 0\n"
       "DefaultOutputDirectory = /a/\nDefaultOutputDirectory = /b/\n\n",
       24, 0, 0, 0, 0, nullptr, "/b/"},
      {"option without '=' reads the text after its key", "24\n0\n0\n0\nWriteAsciiGrids 1\n", 24, 0,
       0, 0, 1, nullptr, nullptr},
      {"first key of a line wins", "24\n0\n0\n0\nWriteAsciiGrids = 1 InitialStateDirectory\n", 24,
       0, 0, 0, 1, nullptr, nullptr},
  };
  for (const OutputIntervalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Options must fall back when a block does not name them: the fourth case sets input_dir to
    // /init/, and the fifth expects null again.
    Read(GlobalSections(c.block));
    EXPECT_EQ(defaults.progress_interval, c.progress);
    EXPECT_EQ(defaults.meteo_warnings, c.warnings);
    EXPECT_EQ(defaults.discharge_unit, c.unit);
    EXPECT_FLOAT_EQ(defaults.min_to_int_end, c.min_to_int_end);
    EXPECT_EQ(defaults.write_ascii_grids, c.ascii);
    EXPECT_EQ(Text(defaults.input_dir), Text(c.input_dir));
    EXPECT_EQ(Text(defaults.output_dir), Text(c.output_dir));
    // The sections before the block are found whatever the block holds.
    EXPECT_EQ(defaults.meteo_count, 2);
  }
}

TEST_F(GlobalSectionsReader, OptionBetweenCommentLinesOfTheControlFile) {
  // Whole comment lines must vanish in the compile. If "# before" left an empty line, the options
  // would end there and WriteAsciiGrids would stay 0.
  const std::string source = dir.Write(
      "run.ctl", GlobalSections("24\n0\n0\n0\n# before\nWriteAsciiGrids = 1 # on\n# after\n\n"));
  defaults.ReadGlobalSections(defaults.CompileControlFile(source));
  EXPECT_EQ(defaults.write_ascii_grids, 1);
}

TEST_F(GlobalSectionsReader, ListCoordinatesAndNames) {
  // Lists are filled from index 1: three codes take output_list[1] to [3], with [0] set to 0, and
  // two names make a vector of three. Empty lines between entries are skipped and text after a
  // code or name is ignored.
  Read(GlobalSections("24\n0\n0\n0\n", "3\n2\n7 comment\n\n40\n"));
  EXPECT_EQ(defaults.output_list_count, 3);
  ASSERT_NE(defaults.output_list, nullptr);
  EXPECT_EQ(defaults.output_list[0], 0);
  EXPECT_EQ(defaults.output_list[1], 2);
  EXPECT_EQ(defaults.output_list[2], 7);
  EXPECT_EQ(defaults.output_list[3], 40);
  EXPECT_FLOAT_EQ(defaults.latitude, 50.1f);
  EXPECT_FLOAT_EQ(defaults.longitude, 8.6f);
  EXPECT_FLOAT_EQ(defaults.reference_meridian, 15.0f);
  EXPECT_FLOAT_EQ(defaults.time_shift, 1.0f);
  ASSERT_EQ(defaults.meteo_names.size(), 3u);
  EXPECT_EQ(defaults.meteo_names[1], "temperature");
  EXPECT_EQ(defaults.meteo_names[2], "precipitation");
  EXPECT_EQ(defaults.control_file, nullptr);

  // A count of 0 reads no codes and makes no list.
  Read(GlobalSections("24\n0\n0\n0\n", "0\nnot a code\n"));
  EXPECT_EQ(defaults.output_list_count, 0);
  EXPECT_EQ(defaults.output_list, nullptr);
}

struct FailureCase {
  const char* name;
  std::string text;
  int code;
  const char* message;
};

TEST_F(GlobalSectionsReader, FailuresNameTheirLine) {
  // Codes must rise strictly, so 3 followed by 3 is refused like 5 followed by 3. In the
  // missing-code case the count promises two codes, but after 5 the next text is [coordinates],
  // which is no number.
  const FailureCase cases[] = {
      {"progress interval below 1", GlobalSections("0\n0\n0\n0\n"), err::control_file,
       "error in control file, output controldefaultsnot found! (found 0; the first line of "
       "[output_interval] is the progress interval: a whole number of hours, 1 or more, as 24 "
       "for a progress line a day)"},
      {"missing min_to_int_end", GlobalSections("24\n0\n0\nabc\n"), err::control_file,
       "error in control file, minutes to the end of the interval in defaultsnot found!"},
      {"codes not ascending", GlobalSections("24\n0\n0\n0\n", "3\n3\n5\n5\n"), 97,
       "order of subbasin codes in output_list!"},
      {"codes descending", GlobalSections("24\n0\n0\n0\n", "2\n5\n3\n"), 97,
       "than the codes has to be arranged in ascendend order\n.look in [output_list]\n"},
      {"missing output-list code", GlobalSections("24\n0\n0\n0\n", "2\n5\n"), err::control_file,
       "codes in output-listdefaultsnot found!"},
      {"missing section", "[output_interval]\n24\n0\n0\n0\n", err::control_file,
       "error in control file, [output_list](EOF)not found!"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFatal(c.code, c.message, [&] { Read(c.text); });
  }
  const std::string missing = dir.Path("absent.$$$");
  ExpectFatal(err::control_file_open, "Error opening " + missing,
              [&] { defaults.ReadGlobalSections(missing); });
}

TEST_F(GlobalSectionsReader, SingleCodeNeverOutOfOrder) {
  // output_list[0] holds 0, so a check that compared the first code with it would refuse -4. The
  // order is a matter between codes, and a single one has no neighbour.
  Read(GlobalSections("24\n0\n0\n0\n", "1\n-4\n"));
  EXPECT_EQ(defaults.output_list[1], -4);
}

struct TimeCase {
  const char* name;
  const char* values;  // start h d m y, end h d m y
  long start[4], end[4];
};

TEST_F(GlobalSectionsReader, ModelTimeCorrections) {
  // Short years get 1900 added: 99 becomes 1999 and 999 becomes 2899, while 2999 stays. Hours are
  // taken without a range check, hence -3 and 99. An end equal to the start is accepted.
  const TimeCase cases[] = {
      {"two-digit years", "0\n1\n1\n99\n24\n31\n12\n99\n", {0, 1, 1, 1999}, {24, 31, 12, 1999}},
      {"three-digit year", "1\n1\n1\n999\n1\n1\n1\n2999\n", {1, 1, 1, 2899}, {1, 1, 1, 2999}},
      {"29 February 2000 is valid",
       "0\n1\n1\n2000\n24\n29\n2\n2000\n",
       {0, 1, 1, 2000},
       {24, 29, 2, 2000}},
      {"start equals end", "5\n1\n3\n2001\n5\n1\n3\n2001\n", {5, 1, 3, 2001}, {5, 1, 3, 2001}},
      {"hours as read", "-3\n1\n1\n2001\n99\n1\n1\n2001\n", {-3, 1, 1, 2001}, {99, 1, 1, 2001}},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReadTime(c.values);
    EXPECT_EQ(defaults.start_hour, c.start[0]);
    EXPECT_EQ(defaults.start_day, c.start[1]);
    EXPECT_EQ(defaults.start_month, c.start[2]);
    EXPECT_EQ(defaults.start_year, c.start[3]);
    EXPECT_EQ(defaults.end_hour, c.end[0]);
    EXPECT_EQ(defaults.end_day, c.end[1]);
    EXPECT_EQ(defaults.end_month, c.end[2]);
    EXPECT_EQ(defaults.end_year, c.end[3]);
  }
  // Six values end with the end day, so the seventh, the end month, is the one reported.
  ExpectFatal(err::control_file, "error in control file, end month in defaultsnot found!",
              [&] { ReadTime("0\n1\n1\n2001\n0\n1\n"); });
}

// A date that is no date is refused with its line's label, never limited.
TEST_F(GlobalSectionsReader, ModelTimeFaults) {
  // A day can be judged only with its month and year: 29 February fails for 1900, divisible by 100
  // but not by 400, and for 2005. The end is compared with the start down to the hour, so 5 h
  // against 6 h on the same date is refused.
  const struct {
    const char* name;
    const char* values;  // start h d m y, end h d m y
    const char* message;
  } cases[] = {
      {"31 April", "0\n31\n4\n2001\n0\n1\n5\n2002\n",
       "starting day in [model_time]: 31 is not a day of 4.2001"},
      {"month 0", "0\n15\n0\n2001\n0\n31\n12\n2001\n",
       "starting month in [model_time]: 0 is not a month (1 to 12)"},
      {"month 13", "0\n15\n1\n2001\n0\n31\n13\n2001\n",
       "end month in [model_time]: 13 is not a month (1 to 12)"},
      {"day 0", "0\n0\n3\n2001\n0\n1\n4\n2001\n", "starting day in [model_time]: 0 is not a day"},
      {"29 February 1900", "0\n1\n1\n1900\n0\n29\n2\n1900\n",
       "and day in [model_time]: 29 is not a day of 2.1900"},
      {"29 February of a year after a leap year", "0\n29\n2\n2004\n0\n29\n2\n2005\n",
       "and day in [model_time]: 29 is not a day of 2.2005"},
      {"end before the start", "0\n1\n3\n2001\n23\n31\n3\n2000\n",
       "end hour in [model_time]: the end 31.3.2000 23 h lies before the start 1.3.2001 0 h"},
      {"end an hour before the start", "6\n1\n3\n2001\n5\n1\n3\n2001\n",
       "end hour in [model_time]: the end 1.3.2001 5 h lies before the start 1.3.2001 6 h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFatal(err::control_file, std::string("error in control file, ") + c.message,
                [&] { ReadTime(c.values); });
  }
}

TEST_F(GlobalSectionsReader, Substeps) {
  struct Case {
    const char* name;
    const char* text;
    int substeps;
  };
  const Case cases[] = {
      {"section absent", "[other]\n5\n", 1},
      {"zero taken as zero", "[soil_surface_groundwater_substeps]\n0\n", 0},
      {"value with comment", "[soil_surface_groundwater_substeps]\n\n4 sub steps\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -1 is no expected result, so a reading that left the member alone would show. An absent
    // section gives 1 without an error, but a written 0 stays 0.
    defaults.substeps = -1;
    defaults.control_file_path = dir.Write("sub.$$$", c.text);
    EXPECT_EQ(defaults.ReadSubsteps(), c.substeps);
    EXPECT_EQ(defaults.substeps, c.substeps);
    EXPECT_EQ(defaults.control_file, nullptr);
  }
  defaults.control_file_path = dir.Write("sub.$$$", "[soil_surface_groundwater_substeps]\nx\n");
  ExpectFatal(err::control_file,
              "sub step counter from [soil_surface_groundwater_substeps] not founddefaults",
              [&] { defaults.ReadSubsteps(); });
  // The file must be closed after a failed reading as well.
  EXPECT_EQ(defaults.control_file, nullptr);
}

}  // namespace
