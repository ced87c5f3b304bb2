/*
 * Runs a model object's control file reader on small texts written to a temporary folder, then
 * checks its log, date stamp, interpolation and the path and text helpers. A reader test opens a
 * text, finds the section head and reads the values in the order they stand, since a read goes on
 * where the last one stopped. ExpectFatal checks the code and message of a fatal end and lets the
 * test go on with the same object.
 */
#include "framework/modelobject.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// A model object reading a control file written from the given text.
class ControlFileReader : public ::testing::Test {
 protected:
  // Declared before object, whose initializer calls capture.Diag(); members are built in this
  // order and destroyed in reverse, so the capture outlives the object.
  DiagCapture capture;
  TempDir dir;
  modelobject object{capture.Diag(), "", 0, nullptr, nullptr};

  // May be called again within one test, as it closes the file before. A failed ASSERT_NE returns
  // from Open only, not from the calling test.
  void Open(const std::string& text) {
    Close();
    object.control_file = std::fopen(dir.Write("control.txt", text).c_str(), "r");
    ASSERT_NE(object.control_file, nullptr);
  }
  // Clearing the pointer lets a later Close or TearDown run without closing one FILE twice.
  void Close() {
    if (object.control_file) std::fclose(object.control_file);
    object.control_file = nullptr;
  }
  // Messages join the label directly to this name, hence the blank at the end of "flow control for
  // " and none in "snow_modelnot found!".
  void SetUp() override { object.name = "snow_model"; }
  void TearDown() override { Close(); }
};

// A match on the first line would make ReadInt give 1 from the second line instead of 17; the
// indented fourth line is the real head.
TEST_F(ControlFileReader, SectionHeadCountsOnlyAsFirstTokenOfALine) {
  Open(
      "see [snow_model] below\n"
      "1 [snow_model]\n"
      "\n"
      "   [snow_model]  head with a comment\n"
      "17 first value\n");
  ASSERT_EQ(object.FindSection("[snow_model]", 1), 1);
  EXPECT_EQ(object.ReadInt("flow control for "), 17);
}

// The second argument decides what a missing head does: 0 returns 0 with the file at its end, 1 is
// fatal.
TEST_F(ControlFileReader, MissingSectionReturnsZeroOrIsFatal) {
  Open("[other]\n1\n");
  EXPECT_EQ(object.FindSection("[snow_model]", 0), 0);
  EXPECT_NE(std::feof(object.control_file), 0);
  ExpectFatal(err::control_file, "error in control file, [snow_model](EOF)not found!",
              [&] { object.FindSection("[snow_model]", 1); });
  // A later search starts from the top again.
  EXPECT_EQ(object.FindSection("[other]", 1), 1);
}

TEST_F(ControlFileReader, LastLineWithoutLineEndStillCounts) {
  Open("[snow_model]\n5");
  ASSERT_EQ(object.FindSection("[snow_model]", 1), 1);
  EXPECT_EQ(object.ReadInt("flow control for "), 5);
  Open("[a]\n[snow_model]");
  EXPECT_EQ(object.FindSection("[snow_model]", 1), 1);
}

// A read takes the next token across line ends, so the empty line and the line of blanks before
// 60.5 are passed over, and so is the text behind a value. LineRest gives that text with its
// leading blank.
TEST_F(ControlFileReader, ValuesOnePerLineWithCommentsAndBlankLines) {
  Open(
      "[snow_model]\n"
      "3 flow control\n"
      "\n"
      "  \n"
      "60.5 interval [min]\n"
      "-7 long value\n"
      "2.25e-3 double value\n"
      "snow.grd output file\n"
      "out.stat 12 statistics file and code\n"
      "4\n");
  ASSERT_EQ(object.FindSection("[snow_model]", 1), 1);
  EXPECT_EQ(object.ReadInt("flow control for "), 3);
  EXPECT_EQ(object.LineRest(), " flow control");
  EXPECT_FLOAT_EQ(object.ReadFloat("interval for "), 60.5f);
  EXPECT_EQ(object.ReadLong("long for "), -7L);
  EXPECT_DOUBLE_EQ(object.ReadDouble("double for "), 2.25e-3);
  EXPECT_EQ(object.ReadWord("grid file for "), "snow.grd");
  std::string word;
  int code = 0;
  // The result is the number of items read: 2 for word and code, and 1 for ReadValue below.
  EXPECT_EQ(object.ReadValuePair(object.control_file, word, code, "stat file for "), 2);
  EXPECT_EQ(word, "out.stat");
  EXPECT_EQ(code, 12);
  EXPECT_EQ(object.LineRest(), " statistics file and code");
  int last = 0;
  EXPECT_EQ(object.ReadValue(object.control_file, "%d", &last, "last for "), 1);
  EXPECT_EQ(last, 4);
}

// A failed number read also reports the token it met. The console keeps the line break after "In
// ."; the XML has a semicolon there and gives abc an entry of its own at level 4, the error itself
// one at level 0.
TEST_F(ControlFileReader, WordWhereNumberExpectedNamesNextTokenThenFatal) {
  Open("[snow_model]\nabc comment\n");
  ASSERT_EQ(object.FindSection("[snow_model]", 1), 1);
  ExpectFatal(err::control_file, "error in control file, time interval for snow_modelnot found!",
              [&] { object.ReadInt("time interval for "); });
  const std::string console = capture.ConsoleText();
  EXPECT_NE(console.find("--> In .\n  Next line in Pylor control file: \nabc\n"), std::string::npos)
      << console;
  const std::string xml = capture.XmlText();
  EXPECT_NE(xml.find("description= \"--&gt; In .;  Next line in Pylor control file: \"/>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<line level=\"4\" description= \"abc\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<line level=\"0\" description= \"error in control file, time interval for "
                     "snow_modelnot found!\"/>"),
            std::string::npos)
      << xml;
}

// The head is the last line, so both reads meet the end of the file.
TEST_F(ControlFileReader, MissingValueAtEndOfFileIsFatal) {
  Open("[snow_model]\n");
  ASSERT_EQ(object.FindSection("[snow_model]", 1), 1);
  ExpectFatal(err::control_file, "flow control for snow_modelnot found!",
              [&] { object.ReadFloat("flow control for "); });
  ExpectFatal(err::control_file, "file for snow_modelnot found!",
              [&] { object.ReadWord("file for "); });
}

// The word out.stat is read, but "none" is no integer, so only one of the two items arrives.
TEST_F(ControlFileReader, ValuePairWithoutCodeIsFatalWithoutNextLineEntry) {
  Open("[snow_model]\nout.stat none\n");
  ASSERT_EQ(object.FindSection("[snow_model]", 1), 1);
  std::string word;
  int code = 0;
  ExpectFatal(err::control_file, "stat file for snow_modelnot found!",
              [&] { object.ReadValuePair(object.control_file, word, code, "stat file for "); });
  EXPECT_EQ(capture.ConsoleText().find("Next line"), std::string::npos);
}

TEST_F(ControlFileReader, ReadAndWriteErrorsCarryNameAndCode) {
  ExpectFatal(22, "read error a.grd ! (22)", [&] { object.ReadError("a.grd", 22); });
  ExpectFatal(18, "write error b.grd ! (18)", [&] { object.WriteError("b.grd", 18); });
}

TEST(ModelObject, FreeMemoryLogsModuleName) {
  DiagCapture capture;
  modelobject object(capture.Diag(), "/tmp/control.txt", 1, "in/", "out/");
  object.name = "snow_model";
  EXPECT_EQ(object.control_file_path, "/tmp/control.txt");
  EXPECT_EQ(object.initialized, 0);
  object.FreeMemory();
  EXPECT_EQ(capture.ConsoleText(), "deleting module snow_model\n");
  EXPECT_NE(
      capture.XmlText().find("<line level=\"4\" description= \"deleting module snow_model\"/>"),
      std::string::npos);
}

TEST(ModelObject, StartLogAppendsTimeAndProgramName) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  // The log goes to modell.log in the working folder, so the test moves there. It moves back
  // before the first ASSERT, which would otherwise leave the process in the temporary folder.
  std::filesystem::current_path(dir.Dir());
  modelobject object(nullptr, "", 0, nullptr, nullptr);
  char program[] = "pylor";
  char* argv[] = {program, nullptr};
  object.WriteStartLog(argv);
  object.WriteStartLog(argv);
  std::filesystem::current_path(previous);
  // ctime form: "Www Mmm dd hh:mm:ss yyyy", 24 characters, then its line end.
  const std::regex line(
      "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "[0-9]{4}\n: pylor\n");
  const std::string log = TempDir::Read(dir.Path("modell.log"));
  // One entry has 24 characters of date, 1 line end and 8 for ": pylor" with its line end, 33 in
  // all; 66 shows that the second call appended.
  ASSERT_EQ(log.size(), 2 * 33u) << log;
  EXPECT_TRUE(std::regex_match(log.substr(0, 33), line)) << log;
  EXPECT_TRUE(std::regex_match(log.substr(33), line)) << log;
}

TEST(ModelObject, EndDateSetsDateStamp) {
  modelobject object(nullptr, "", 0, nullptr, nullptr);
  object.SetEndDate(2001, 2, 3, 4);
  EXPECT_EQ(object.end_year, 2001);
  EXPECT_EQ(object.end_hour, 4);
  // Months count as 31 days: 744 = 31 * 24 hours, 8928 = 12 * 744. The sum is 17,864,928 + 1,488 +
  // 72 + 4 = 17,866,492. Later dates give larger stamps, but differences across a shorter month
  // are not elapsed hours.
  EXPECT_EQ(object.end_stamp, 2001L * 8928 + 2 * 744 + 3 * 24 + 4);
}

// The line is not clamped to its two points: (0, 0) and (1, 2) at x = 3 give 3 * 2 = 6. Equal
// abscissae have no slope, so y1 comes back.
TEST(ModelObject, InterpolateLinearTable) {
  struct {
    const char* name;
    double x1, y1, x2, y2, x, expected;
  } const cases[] = {
      {"midpoint", 1, 10, 3, 30, 2, 20},
      {"equal abscissae give y1", 2, 5, 2, 9, 7, 5},
      {"extrapolates beyond x2", 0, 0, 1, 2, 3, 6},
      {"decreasing line", 0, 10, 10, 0, 2.5, 7.5},
  };
  modelobject object(nullptr, "", 0, nullptr, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(object.InterpolateLinear(c.x1, c.y1, c.x2, c.y2, c.x), c.expected);
  }
}

// ResolvePath changes its argument and ResolvedPath returns the result; both must agree. The join
// is plain concatenation, so the directory has to bring its own slash.
TEST(TextHelpers, ResolvePathTable) {
  struct {
    const char* name;
    const char* directory;
    std::string path, expected;
  } const cases[] = {
      {"relative joined to directory with slash", "out/", "a.grd", "out/a.grd"},
      {"no separator inserted", "out", "a.grd", "outa.grd"},
      {"absolute path kept", "out/", "/data/a.grd", "/data/a.grd"},
      {"home path kept", "out/", "~/a.grd", "~/a.grd"},
      {"null directory keeps path", nullptr, "a.grd", "a.grd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    ResolvePath(c.directory, path);
    EXPECT_EQ(path, c.expected);
    EXPECT_EQ(ResolvedPath(c.directory, c.path), c.expected);
  }
}

TEST(TextHelpers, FindAndCutSubstring) {
  // The result 0 stands for a match at the start as well as for no match.
  EXPECT_EQ(find_substring("abcabc", "ca"), 2);
  EXPECT_EQ(find_substring("abcabc", "xy"), 0);
  EXPECT_EQ(find_substring("abcabc", "ab"), 0);

  // count is the distance from the first to the last character kept: start 2 and count 2 keep
  // positions 2 to 4, "cde".
  struct {
    const char* name;
    std::string text;
    int start, count;
    std::string expected;
  } const cases[] = {
      {"keeps count+1 characters from start", "abcdef", 2, 2, "cde"},
      {"count zero keeps one", "abcdef", 0, 0, "a"},
      {"past the end keeps the tail", "abcdef", 4, 10, "ef"},
      {"negative start unchanged", "abcdef", -1, 2, "abcdef"},
      {"negative count unchanged", "abcdef", 1, -1, "abcdef"},
      {"start beyond text empties", "abc", 5, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = c.text;
    EXPECT_EQ(cut_substring(buffer, c.start, c.count), c.expected);
  }
}

}  // namespace
