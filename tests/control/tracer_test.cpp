/*
 * Runs the reader of the [substance_transport] section on small control files written to a
 * temporary directory. The constructor does all the work: it parses the file and reports through
 * error, count and table, which the fixture passes in and the tests then inspect. Good input is
 * checked field by field, bad input by its error code and by the console text caught in capture.
 * FreeMemory has to be called on a reader before it is replaced or dropped, and both Read and
 * TearDown see to that.
 */
#include "control/tracer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Valid settings for the keys that follow the radioactivity and evaporation words. The text begins
// with a blank because it is appended directly to a word, and max_conc stands last, so its value
// meets the line end without a unit.
const char full_keys[] =
    " min_conc = 0.5 soilini = 2 gwini = 3 statcode = 5 gridcode = 21 path = /st/ "
    "statext = .tab gridext = .grd max_conc = 7";

class TracerSection : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  // No expected result is -1, so a test can tell an output that was written from one left alone.
  int error = -1;
  int count = -1;
  tracer_info_table table = nullptr;
  std::unique_ptr<tracer_ini_class> tracers;

  // Reads [substance_transport] with the count line and the tracer lines given.
  void Read(const std::string& count_line, const std::string& lines) {
    // The previous reader frees its memory while it can still be reached; count and table are then
    // reset so that nothing from that read passes for a result of the next one.
    if (tracers) tracers->FreeMemory();
    count = -1;
    table = nullptr;
    // The [other] section in front makes the reader search for its own section instead of starting
    // at the top of the file.
    const std::string path =
        dir.Write("run.ctl.$$$", "[other]\n1\n[substance_transport]\n" + count_line + "\n" + lines);
    tracers = std::make_unique<tracer_ini_class>(error, capture.Diag(), path, count, table, 0,
                                                 nullptr, nullptr);
  }
  void TearDown() override {
    if (tracers) tracers->FreeMemory();
  }
};

// Names are lowercased, cut to three characters and padded with underscores: Chloride becomes chl,
// N becomes n__. Entry 0 stays unnamed, so tracer 1 is table[1]. The second line puts max_conc
// before soilini, unlike the first, because the order of these keys must not matter.
TEST_F(TracerSection, TwoTracersRead) {
  Read(
      "2 number of tracers",
      std::string("Chloride non_radioactive evaporating") + full_keys + "\n" +
          "N radioactive half_time = 12.3 d non_evaporating min_conc=0 max_conc = 5 mg/l "
          "soilini = 1e-3 gwini = -1 statcode = 6 gridcode = 1 path = p statext = s gridext = g\n");
  ASSERT_EQ(error, 0);
  ASSERT_EQ(count, 2);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(tracers->name, "tracer_ini");
  EXPECT_EQ(table[0].name, "");
  const tracer_info_entry& cl = table[1];
  EXPECT_EQ(cl.name, "chl");
  EXPECT_EQ(cl.radioactive, 0);
  // A tracer that is not radioactive has no half_time in its line and gets -9999 instead.
  EXPECT_DOUBLE_EQ(cl.half_time, -9999.0);
  EXPECT_EQ(cl.evaporating, 1);
  EXPECT_DOUBLE_EQ(cl.min_conc, 0.5);
  EXPECT_DOUBLE_EQ(cl.max_conc, 7.0);
  EXPECT_DOUBLE_EQ(cl.soilini, 2.0);
  EXPECT_DOUBLE_EQ(cl.gwini, 3.0);
  EXPECT_EQ(cl.statcode, 5);
  EXPECT_EQ(cl.gridcode, 21);
  EXPECT_EQ(cl.path, "/st/");
  EXPECT_EQ(cl.statext, ".tab");
  EXPECT_EQ(cl.gridext, ".grd");
  const tracer_info_entry& n = table[2];
  EXPECT_EQ(n.name, "n__");
  EXPECT_EQ(n.radioactive, 1);
  EXPECT_DOUBLE_EQ(n.half_time, 12.3);
  EXPECT_EQ(n.evaporating, 0);
  EXPECT_DOUBLE_EQ(n.max_conc, 5.0);
  EXPECT_DOUBLE_EQ(n.soilini, 1e-3);
  EXPECT_DOUBLE_EQ(n.gwini, -1.0);
  const std::string console = capture.ConsoleText();
  EXPECT_NE(console.find("reading parameters for tracer 2 ..."), std::string::npos);
  EXPECT_NE(console.find("done."), std::string::npos);
}

TEST_F(TracerSection, CountForms) {
  // A count of 0 is valid: error and count are set to 0, no table is made and the line after it
  // does no harm.
  Read("0 no tracers", "garbage that is never read\n");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(table, nullptr);

  // "%i": a leading 0 reads octal, so 010 asks for eight tracer lines.
  std::string eight;
  for (const char* name : {"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh"}) {
    eight += std::string(name) + " non_radioactive evaporating" + full_keys + "\n";
  }
  Read("010", eight);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(count, 8);
  EXPECT_EQ(table[8].name, "hh_");
  EXPECT_EQ(table[4].name, "dd_");
}

struct MaxConcCase {
  const char* name;
  const char* value;
  double expected;
};

// The unit is checked but does not scale the number: 2.5 g/l stays 2.5. A missing number gives 0
// without an error.
TEST_F(TracerSection, MaxConcUnits) {
  const MaxConcCase cases[] = {
      {"no unit", "5", 5},           {"mg/l", "5 mg/l", 5},   {"g/l", "2.5 g/l", 2.5},
      {"kg/kg", "1e-6 kg/kg", 1e-6}, {"Kg/Kg", "3 Kg/Kg", 3}, {"no number", "", 0},
  };
  for (const MaxConcCase& c : cases) {
    SCOPED_TRACE(c.name);
    // max_conc is moved to the end of the line, so that the value under test, even the empty one,
    // is followed directly by the line end.
    Read("1",
         std::string("CO2x non_radioactive evaporating min_conc = 0 soilini = 0 gwini = 0 "
                     "statcode = 1 gridcode = 1 path = p statext = s gridext = g max_conc = ") +
             c.value + "\n");
    ASSERT_EQ(error, 0);
    EXPECT_EQ(table[1].name, "co2");
    EXPECT_DOUBLE_EQ(table[1].max_conc, c.expected);
  }
}

// One failing read: code is the expected value of error, and message is a part of the console
// text, not the whole of it.
struct TracerError {
  const char* name;
  std::string count_line;
  std::string lines;
  int code;
  std::string message;
};

// The reader stops at the first bad key, so several lines simply leave out what would come after
// the key under test. Units and keys have to match as whole words: "days" is not "d", "mg/L" is
// not "mg/l", and "statcode=" without a blank is not found.
TEST_F(TracerSection, ErrorsWithTheirCodes) {
  const std::string keys = full_keys;
  const std::string ok = " non_radioactive evaporating" + keys + "\n";
  const TracerError cases[] = {
      {"more than nine", "10", "", 58,
       "not more than 9 tracer species are allowed at one time (they need a very lot of "
       "memory!)"},
      {"missing count", "x", "", err::control_file,
       "error in control file,  number of tracers in tracer_ininot found!"},
      {"same first three letters", "2", "Chloride" + ok + "chlorine" + ok, 59,
       "substance #2 and substance #1 have the same\nfirst 3 chars (lowercase) in its name "
       "(chl <-> chl)"},
      {"no radioactivity word", "2", "aa evaporating" + keys + "\n", 56,
       "error reading parameters for tracer 1:\n need a key word \"radioactive\" or "
       "\"non_radioactive\"\n(may be, the number of tracers (2) is wrong?\n"},
      {"no evaporation word", "1", "aa radioactive half_time = 1 d" + keys + "\n", 56,
       "need a key word \"evaporating\" or \"non_evaporating\"\n(may be, the number of tracers "
       "(1) is wrong?"},
      {"radioactive without half_time", "1", "aa radioactive evaporating" + keys + "\n", 56,
       "error in tracer_info_table tracer 1: need a \"half_time = xxxx d\" sequence!"},
      {"half_time without '='", "1", "aa radioactive evaporating half_time 3 d\n", 56,
       "error reading half_time for tracer 1: no \"half_time =\" found!"},
      {"half_time in days", "1", "aa radioactive half_time = 12.3 days evaporating" + keys + "\n",
       56, "error reading half_time for tracer 1: no \"d\" for measure found!"},
      {"half_time without number", "1", "aa radioactive evaporating half_time = d\n", 56,
       "error reading half_time for tracer 1"},
      {"half_time of 0", "1", "aa radioactive half_time = 0 d evaporating" + keys + "\n", 56,
       "error in half_time for tracer 1: must be greater than 0!"},
      {"min_conc missing", "1", "aa non_radioactive evaporating\n", 56,
       "error reading parameters for tracer 1:\nneed a key word \"min_conc = xxxx\""},
      {"min_conc without '='", "1", "aa non_radioactive evaporating min_conc 3\n", 56,
       "error reading min_conc for tracer 1: no \"min_conc =\" found!"},
      {"max_conc unit case matters", "1",
       "aa non_radioactive evaporating min_conc = 0 max_conc = 5 mg/L\n", 56,
       "error reading max_conc for tracer 1:\nwrong measure (only mg/l, g/l or kg/kg resp. no "
       "measure are allowed!)\nread here: mg/L"},
      {"soilini unreadable", "1",
       "aa non_radioactive evaporating min_conc = 0 max_conc = 1 mg/l soilini = x\n", 56,
       "error reading soilini for tracer 1!"},
      {"statcode without blank before '='", "1",
       "aa non_radioactive evaporating min_conc = 0 soilini = 0 gwini = 0 statcode= 5 "
       "max_conc = 1\n",
       56, "error reading statcode for tracer 1:\nneed a key word \"statcode = xxxx\""},
      {"gridext without value", "1",
       "aa non_radioactive evaporating min_conc = 0 soilini = 0 gwini = 0 statcode = 5 "
       "gridcode = 1 path = p statext = s max_conc = 1 mg/l gridext =\n",
       56, "error reading gridext for tracer 1!"},
  };
  for (const TracerError& c : cases) {
    SCOPED_TRACE(c.name);
    // The captured text keeps growing over the loop. Searching only what this read added prevents
    // the message of an earlier case from satisfying a later one.
    const size_t before = capture.ConsoleText().size();
    Read(c.count_line, c.lines);
    EXPECT_EQ(error, c.code);
    EXPECT_EQ(count, -1);  // outputs untouched after an error
    EXPECT_EQ(table, nullptr);
    const std::string said = capture.ConsoleText().substr(before);
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
  }
}

// Builds the readers directly, because Read always writes the section. A file that cannot be
// opened and a file without the section have to give different codes.
TEST_F(TracerSection, MissingFileOrSection) {
  tracers = std::make_unique<tracer_ini_class>(error, capture.Diag(), dir.Path("absent"), count,
                                               table, 0, nullptr, nullptr);
  EXPECT_EQ(error, err::control_file_open);
  const std::string path = dir.Write("plain.$$$", "[other]\n");
  tracers->FreeMemory();
  tracers = std::make_unique<tracer_ini_class>(error, capture.Diag(), path, count, table, 0,
                                               nullptr, nullptr);
  EXPECT_EQ(error, err::control_file);
}

}  // namespace
