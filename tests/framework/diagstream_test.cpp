/*
 * Streams entries into a diagnostics stream and compares what arrives at its two sinks, a console
 * held in memory and an XML file in a fresh directory. An entry is put together from pieces, may
 * open with a level word and ends at a marker; the threshold given at construction decides which
 * levels go into the file, not what the console shows. The file is complete only once the stream
 * is closed or destroyed, so the tests read it after that. Opening, flushing and closing have
 * tests of their own.
 */
#include "framework/diagstream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Works inside a fresh temporary directory, so that default file names land there.
class scratch_dir {
 public:
  scratch_dir() : previous(fs::current_path()) { fs::current_path(dir.Dir()); }
  // Goes back first: previous and dir are destroyed after this body, so the process has left the
  // directory by the time dir goes.
  ~scratch_dir() { fs::current_path(previous); }

 private:
  TempDir dir;
  fs::path previous;
};

std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void ExpectWellFormed(const fs::path& file) {
  // Without the tool this check is skipped and the line comparisons stand alone.
  if (!fs::exists("/usr/bin/xmllint")) return;
  const std::string cmd = "/usr/bin/xmllint --noout '" + file.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "xmllint rejects " << file;
}

// Builds the expected text of one entry line. The description goes in as it stands, so the caller
// passes it already escaped; the blank after the equals sign belongs to the format.
std::string Line(int level, const std::string& description) {
  return "\t<line level=\"" + std::to_string(level) + "\" description= \"" + description + "\"/>";
}

// The entry lines of a diagnostics file after its fixed head and before its end line.
std::vector<std::string> EntryLines(const fs::path& file) {
  const std::vector<std::string> lines = ReadLines(file);
  // Matches a level 3 line whose text ends in a time such as 2024-01-31T08:15:00. The text becomes
  // part of the pattern, so it must hold no regex characters.
  const auto stamped = [&](const std::string& line, const std::string& text) {
    return std::regex_match(line, std::regex("\t<line level=\"3\" description= \"" + text +
                                             "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\"/>"));
  };
  // Four head lines, the start line, the finish line and the closing tag make seven, so a file
  // without entries gives an empty range at the end of this function. With fewer lines the
  // iterators there would be out of order, hence the early return.
  if (lines.size() < 7) {
    ADD_FAILURE() << "diagnostics file too short: " << lines.size() << " lines";
    return {};
  }
  EXPECT_EQ(lines[0], "<?xml version='1.0' encoding='UTF-8'?>");
  EXPECT_EQ(lines[1], "<Diag version=\"1.2\" xmlns=\"http://www.wldelft.nl/fews/PI\" ");
  EXPECT_EQ(lines[2], "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" ");
  EXPECT_EQ(lines[3],
            "xsi:schemaLocation=\"http://www.wldelft.nl/fews/PI "
            "http://fews.wldelft.nl/schemas/version1.0/pi-schemas/pi_diag.xsd\">");
  // Start and finish lines have level 3 but are expected at threshold 0 too, so the threshold does
  // not apply to them.
  EXPECT_TRUE(stamped(lines[4], "Pylor start at ")) << lines[4];
  EXPECT_TRUE(stamped(lines[lines.size() - 2], "Pylor finished at ")) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "</Diag>");
  return {lines.begin() + 5, lines.end() - 2};
}

// One row of the table: write feeds the stream, console is the whole console text, and lines holds
// the file's entries without the start and finish lines. An entry is expected in the file when its
// level is at most threshold, with FATAL 0, ERROR 1, WARNING 2, INFO 3 and unprefixed text 4; SKIP
// entries stay out even at 4.
struct entry_case {
  const char* name;
  int threshold;
  std::function<void(diagstream&)> write;
  std::string console;
  std::vector<std::string> lines;
};

TEST(Diagstream, EntriesReachConsoleAndFileByLevel) {
  // Declared outside the table because a row captures it by reference and runs later, in the loop.
  const std::string dashes76(76, '-');
  const std::vector<entry_case> cases = {
      {"unprefixed text is level 4 and reaches the file at threshold 4",
       4,
       [](diagstream& d) {
         d << "plain"
           << "[end-entry]";
       },
       "plain\n",
       {Line(4, "plain")}},
      {"entry begun by a number is level 4, kept from the file at threshold 3",
       3,
       [](diagstream& d) {
         d << 42 << " cells"
           << "[end-entry]";
       },
       "42 cells\n",
       {}},
      {"debug entry console only at threshold 2, warning entry in both",
       2,
       [](diagstream& d) {
         d << "DEBUG: detail " << 1.5 << "[end-entry]";
         d << "WARNING: dry cell"
           << "[end-entry]";
       },
       "detail 1.5\ndry cell\n",
       {Line(2, "dry cell")}},
      {"threshold 0 keeps only fatal entries",
       0,
       [](diagstream& d) {
         d << "ERROR: e"
           << "[end-entry]";
         d << "FATAL: f"
           << "[end-entry]";
       },
       "e\nf\n",
       {Line(0, "f")}},
      {"end marker with no entry open gives an empty level 4 line",
       4,
       [](diagstream& d) { d << "[end-entry]"; },
       "\n",
       {Line(4, "")}},
      {"prefix inside an open entry closes it; console stays on the line",
       4,
       [](diagstream& d) {
         // The second level word ends the INFO entry in the file, which gives two lines there, but
         // sends no line feed to the console, so the two texts run together.
         d << "INFO: step " << 3 << "ERROR: bad"
           << "[end-entry]";
       },
       "step 3bad\n",
       {Line(3, "step 3"), Line(1, "bad")}},
      {"prefix inside a suppressed entry opens a written one",
       2,
       [](diagstream& d) {
         d << "DEBUG: a"
           << "WARNING: b"
           << "[end-entry]";
       },
       "ab\n",
       {Line(2, "b")}},
      {"skip entries never reach the file",
       4,
       [](diagstream& d) {
         d << "SKIP: quiet"
           << "[end-entry]";
       },
       "quiet\n",
       {}},
      {"prefix counts only at the first character",
       4,
       [](diagstream& d) {
         d << " FATAL: not"
           << "[end-entry]";
       },
       " FATAL: not\n",
       {Line(4, " FATAL: not")}},
      {"markup characters and line feeds escaped in the file only",
       4,
       [](diagstream& d) {
         // The ampersand of the entity already in the text is escaped once more, so that an XML
         // reader gets back the characters written. The line feed becomes a semicolon.
         d << "FATAL: a<b & c>d 'q' \"dq\"\nnext &amp;"
           << "[end-entry]";
       },
       "a<b & c>d 'q' \"dq\"\nnext &amp;\n",
       {Line(0, "a&lt;b &amp; c&gt;d &apos;q&apos; &quot;dq&quot;;next &amp;amp;")}},
      {"dash runs of three or more become two",
       4,
       [&](diagstream& d) {
         d << "a - b -- c --- d ---- e"
           << "[end-entry]";
         d << dashes76.c_str() << "[end-entry]";
       },
       "a - b -- c --- d ---- e\n" + dashes76 + "\n",
       {Line(4, "a - b -- c -- d -- e"), Line(4, "--")}},
      {"control characters cannot break the file",
       4,
       [](diagstream& d) {
         // XML 1.0 allows a tab but not a bell character, so the file gets a question mark for the
         // bell while the console gets both bytes.
         d << "tab\tbell\a"
           << "[end-entry]";
       },
       "tab\tbell\a\n",
       {Line(4, "tab\tbell?")}},
      {"string keeps its prefix on the console, sets the level, is escaped in the file",
       2,
       [](diagstream& d) { d << std::string("WARNING: file <a&b>.grd") << "[end-entry]"; },
       "WARNING: file <a&b>.grd\n",
       {Line(2, "file &lt;a&amp;b&gt;.grd")}},
      {"marker inside a string does not end the entry",
       4,
       [](diagstream& d) {
         d << std::string("x[end-entry]") << "y"
           << "[end-entry]";
       },
       "x[end-entry]y\n",
       {Line(4, "x[end-entry]y")}},
      {"field width applies to the next item on both sinks",
       4,
       [](diagstream& d) {
         // A width is used up by one item: 42 gets three blanks in front, the bar after it none.
         d << "INFO: v=" << std::setw(5) << 42 << "|"
           << "[end-entry]";
       },
       "v=   42|\n",
       {Line(3, "v=   42|")}},
      {"numbers with six significant digits, a float as a double",
       4,
       [](diagstream& d) {
         // 0.1f widened to double is about 0.100000001, which six digits bring back to 0.1. The
         // limit concerns floating-point numbers only, so 123456789 is printed in full.
         d << "INFO: " << 0.1f << " " << 2.0 / 3.0 << " " << 123456789L << " " << 7ul
           << "[end-entry]";
       },
       "0.1 0.666667 123456789 7\n",
       {Line(3, "0.1 0.666667 123456789 7")}},
      {"bytes that are no UTF-8 are replaced, valid sequences kept",
       4,
       [](diagstream& d) {
         // Latin-1 "Müll", a lone continuation byte, a cut sequence, an overlong "/", a
         // surrogate; then UTF-8 of two, three and four bytes.
         d << std::string("WARNING: M\xFCll \x80 \xE2\x82 \xC0\xAF \xED\xA0\x80 ")
           << "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x8C\x8A"
           << "[end-entry]";
       },
       "WARNING: M\xFCll \x80 \xE2\x82 \xC0\xAF \xED\xA0\x80 "
       "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x8C\x8A\n",
       {Line(2,
             "M\xEF\xBF\xBDll \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD "
             "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xC3\xBC\xE2\x82\xAC\xF0\x9F\x8C\x8A")}},
      {"entry open at destruction is closed when written",
       4,
       [](diagstream& d) { d << "INFO: unfinished"; },
       "unfinished",
       {Line(3, "unfinished")}},
      {"entry open at destruction adds nothing when suppressed",
       2,
       [](diagstream& d) { d << "INFO: hidden"; },
       "hidden",
       {}},
  };

  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the stream, so it outlives it. A new directory for each row lets them share
    // the name d.xml.
    scratch_dir dir;
    std::ostringstream console;
    {
      // The inner block ends the stream's life before the file is read: its destructor closes an
      // open entry and writes the finish line and the closing tag.
      diagstream d(console, "d.xml", c.threshold);
      c.write(d);
    }
    EXPECT_EQ(console.str(), c.console);
    // In the row on malformed UTF-8 each bad byte gets a replacement character of its own: the cut
    // sequence of two bytes gives two, the surrogate of three bytes gives three.
    EXPECT_EQ(EntryLines("d.xml"), c.lines);
    ExpectWellFormed("d.xml");
  }
}

struct open_case {
  const char* name;
  std::function<std::unique_ptr<diagstream>(std::ostream&)> make;
  bool default_name_is_directory;  // makes the fallback fail too
  int thrown;                      // 0: constructed
  std::string console_part;
};

TEST(Diagstream, FileNameFallbackAndFailure) {
  const std::vector<open_case> cases = {
      {"no arguments: default name", [](std::ostream&) { return std::make_unique<diagstream>(); },
       false, 0, ""},
      {"empty name: default name",
       [](std::ostream& con) { return std::make_unique<diagstream>(con, "", 3); }, false, 0, ""},
      {"unopenable name falls back to the default name",
       [](std::ostream& con) { return std::make_unique<diagstream>(con, "no_dir/d.xml", 3); },
       false, 0,
       "\n ----- Warning -----\n error opening diagnostics output file no_dir/d.xml\n"
       "\nusing default name Pylor_Diag.xml in actual working directory\n"
       " -------------------\n\n\n"},
      {"fallback fails too: code 300",
       [](std::ostream& con) { return std::make_unique<diagstream>(con, "no_dir/d.xml", 3); }, true,
       diag_file_error, "Error opening diagnostics output file Pylor_Diag.xml\n"},
      {"no arguments and default name unopenable: code 300",
       [](std::ostream&) { return std::make_unique<diagstream>(); }, true, diag_file_error, ""},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    // A directory of that name cannot be opened for writing as a file, whatever rights the test
    // runs with.
    if (c.default_name_is_directory) fs::create_directory(default_diag_file);
    std::ostringstream console;
    int thrown = 0;
    try {
      // The stream lives only inside the try block, so its file is complete when it is read below.
      auto d = c.make(console);
      EXPECT_EQ(d->FileName(), default_diag_file);
    } catch (int code) {
      thrown = code;
    }
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_NE(console.str().find(c.console_part), std::string::npos) << console.str();
    if (c.thrown == 0) {
      EXPECT_EQ(EntryLines(default_diag_file), std::vector<std::string>{});
      ExpectWellFormed(default_diag_file);
    }
  }
}

// ERROR and FATAL entries reach the file at once, others with the next flush, so that an
// abrupt end of the process loses no error and at most the entries since the last flush.
TEST(Diagstream, ErrorsAndFatalsAreFlushedAtOnce) {
  scratch_dir dir;
  std::ostringstream console;
  diagstream d(console, "d.xml", 4);
  // The size on disk leaves out what still sits in the stream's buffer, and that difference is
  // what this test measures.
  const auto size = [] { return fs::file_size("d.xml"); };
  const auto head = size();
  d << "INFO: buffered"
    << "[end-entry]";
  EXPECT_EQ(size(), head);
  for (const char* entry : {"ERROR: wrong", "FATAL: ended"}) {
    const auto before = size();
    // The flush for ERROR also carries out the INFO entry waiting in the buffer, so the growth at
    // FATAL is that entry's own.
    d << entry << "[end-entry]";
    EXPECT_GT(size(), before) << entry;
  }
  d << "WARNING: buffered"
    << "[end-entry]";
  const auto before = size();
  d.Flush();
  EXPECT_GT(size(), before);
}

TEST(Diagstream, CloseEndsTheFileOnceAndConsoleGoesOn) {
  scratch_dir dir;
  std::ostringstream console;
  diagstream d(console, "d.xml", 4);
  d << "INFO: before"
    << "[end-entry]";
  d.Close();
  d << "INFO: after"
    << "[end-entry]";
  // A second Close must not write the last lines again. The stream is still alive when the file is
  // read below, so those lines come from Close and not from the destructor.
  d.Close();
  EXPECT_EQ(console.str(), "before\nafter\n");
  EXPECT_EQ(EntryLines("d.xml"), std::vector<std::string>{Line(3, "before")});
}

}  // namespace
