/*
 * Compiles small control files and checks the compiled copy byte for byte, the fatal errors by
 * code and text, or the warnings in the captured console and XML output. Texts pass through the
 * fixture's Compile, which writes them to a temp directory and hands the path to
 * CompileControlFile; that call puts symbol values in place of names and strips comments. A fatal
 * error is caught by ExpectFatal around the call, while a warning lets the compile finish.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/defltuzr.h"
#include "tests/control/defaults_fixture.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;

size_t Count(const std::string& text, const std::string& pattern) {
  size_t n = 0;
  // Searching on from at + 1, not from behind the match, counts overlapping matches too: "aaa"
  // holds "aa" twice.
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
    ++n;
  }
  return n;
}

class Preprocessor : public DefaultsOnRegistry {
 protected:
  // Compiles text as a control file and returns the compiled copy.
  std::string Compile(const std::string& text) {
    const std::string source = dir.Write("run.ctl", text);
    const std::string compiled = defaults.CompileControlFile(source);
    EXPECT_EQ(compiled, source + ".$$$");
    EXPECT_EQ(defaults.control_file_path, compiled);
    return TempDir::Read(compiled);
  }
};

struct CompileCase {
  const char* name;
  std::string source;
  std::string compiled;
};

TEST_F(Preprocessor, CompiledCopyIsByteExact) {
  const std::string long_line(2000, 'x');
  // With three slashes the first two end the name and vanish, and the third stays as text, so
  // /data gives /data/dem.asc. A comment filling its line from the first column takes the line end
  // with it; one after blanks or text leaves both. A last line without line end stays so, unless a
  // comment is cut from it: "3#c" comes out as "3\n".
  const CompileCase cases[] = {
      {"plain file unchanged", "[output_interval]\n24 progress\n\n  1 indented\n",
       "[output_interval]\n24 progress\n\n  1 indented\n"},
      {"first-column definition dropped, indented one kept",
       "$set $A = 5\n   $set $B = 6\n$A and $B\n", "   $set $B = 6\n5 and 6\n"},
      {"three slashes keep one", "$set $DIR = /data\n$DIR///dem.asc\n", "/data/dem.asc\n"},
      {"symbol ends at a semicolon", "$set $A = 5\nx $A;y\n", "x 5;y\n"},
      {"later value uses an earlier symbol", "$set $A = 5\n$set $B = $A//x\n$B\n", "5x\n"},
      {"a value naming a symbol called $set", "$set $set = 7\n$set $B = $set//x\n $B $B\n",
       " 7x 7x\n"},
      {"whole comment line leaves no line", "1\n# a comment\n2\n", "1\n2\n"},
      {"comment keeps the character before it", "10#comment\n", "10\n"},
      {"blanks before a comment stay", "7   # c\n", "7   \n"},
      {"indented comment leaves its blanks", "  # c\n", "  \n"},
      {"comment in a definition value ends the value", "$set $A = 5#c\n$A\n", "5\n"},
      {"2,000 characters stay one line", long_line + "\nend\n", long_line + "\nend\n"},
      {"last line without line end written once", "a\nlast", "a\nlast"},
      {"comment on a last line without line end", "a\n3#c", "a\n3\n"},
      {"carriage returns kept", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"empty file", "", ""},
  };
  for (const CompileCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compile(c.source), c.compiled);
  }
}

struct UndefinedCase {
  const char* name;
  std::string source;
  std::string message;
};

TEST_F(Preprocessor, UndefinedSymbolFailsNamingItsLineAndWhatToWrite) {
  const std::string rule(59, '-');
  const UndefinedCase cases[] = {
      {"slash after a symbol is part of its word", "$set $DIR = /data\n\n$DIR/dem.asc\n",
       "undefied symbol at line 3:\n $DIR/dem.asc\n\n\n" + rule +
           "\n\"$DIR/dem.asc\" is no symbol, but \"$DIR\" is: a symbol's name runs up to a "
           "blank, \";\" or \"//\"; join text to it with \"//\" (\"$DIR//name\" puts name right "
           "after the value of $DIR)\n"},
      {"no symbols at all", "1\nvalue $X\n",
       "undefied symbol at line 2:\n value $X\n\n\n" + rule +
           "\n\"$X\" is defined by no \"$set\" line of the file (names are case-sensitive): add "
           "a line \"$set $X = ...\", or correct the name\n"},
      {"undefined at the start of a definition value", "x\n$set $B = $A\n$set $A = 1\n",
       "undefied symbol at line 2:\n$A\n\n" + rule +
           "\n\"$A\" is defined by no \"$set\" line above line 2 (names are case-sensitive): a "
           "value can use only symbols defined on the lines above; move its definition up, or "
           "correct the name\n"},
      {"a value using its own name", "$set $A = $A//x\n",
       "undefied symbol at line 1:\n$A//x\n\n" + rule +
           "\n\"$A\" is used in its own definition, and no \"$set\" line above line 1 defines "
           "it: a value can use only symbols defined on the lines above; write the value out, or "
           "define \"$A\" above first\n"},
      {"case matters", "$set $dir = /d\n$DIR\n", "undefied symbol at line 2"},
      // A value keeps no "$": one that went unsubstituted would be put into lines again
      // and again without end.
      {"a value holding $set", "$set $set = x$set\n$set $a = $set\n $a\n",
       "undefied symbol at line 1:\nx$set"},
  };
  // The cases share one defaults object. The first defines $DIR and the fifth must still find $DIR
  // undefined, so symbols may not outlive their compile.
  for (const UndefinedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFatal(err::control_file, c.message, [&] { Compile(c.source); });
  }
  EXPECT_NE(capture.ConsoleText().find("\npossible error in control file!\n"), std::string::npos);
}

// $d<k> holds a 9-character seed doubled k times: 9 x 2^k bytes.
std::string Doublings(int k) {
  std::string text = "$set $d0 = abcdefghi\n";
  for (int i = 1; i <= k; ++i) {
    const std::string before = "$d" + std::to_string(i - 1);
    text += "$set $d" + std::to_string(i) + " = " + before + "//" + before + "\n";
  }
  return text;
}

TEST_F(Preprocessor, CompiledCopyBeyond64MiBFailsNamingItsLine) {
  // $d21 holds 9 x 2^21 bytes (18 MiB): four times in one line passes the bound in the line.
  ExpectFatal(err::control_file,
              "line 23: the symbols make the compiled control file larger than 64 MiB",
              [&] { Compile(Doublings(21) + "$d21 $d21 $d21 $d21\n"); });
  // The values of $d0..$d21 hold 36 MiB; two more copies of $d21 pass the bound.
  ExpectFatal(err::control_file,
              "line 24: the symbols make the compiled control file larger than 64 MiB",
              [&] { Compile(Doublings(21) + "$set $e = $d21\n$set $f = $d21\n"); });
  // $d14 holds 144 KiB: the 456th line using it passes the bound in the file.
  std::string uses;
  for (int i = 0; i < 460; ++i) uses += "$d14\n";
  ExpectFatal(err::control_file,
              "line 471: the symbols make the compiled control file larger than 64 MiB",
              [&] { Compile(Doublings(14) + uses); });
}

TEST_F(Preprocessor, MissingSourceFailsWithOpenError) {
  const std::string missing = dir.Path("absent.ctl");
  ExpectFatal(err::control_file_open, "error opening " + missing,
              [&] { defaults.CompileControlFile(missing); });
}

TEST_F(Preprocessor, NulByteInALineFailsNamingItsLine) {
  // The s suffix keeps the literal's full length; without it the string would end at the NUL.
  ExpectFatal(err::control_file, "line 2: the line holds a NUL byte",
              [&] { Compile("[model_time]\n1\0 2\n3\n"s); });
  // In a comment it is harmless.
  EXPECT_EQ(Compile("1 # a\0b\n"s), "1 \n");
}

TEST_F(Preprocessor, ADirectoryAsControlFileSaysSo) {
  // On Linux fopen can open a directory for reading and the fault shows at the first read, so a
  // test for a failed open would not be enough here.
  ExpectFatal(err::control_file_open, "it is a directory, not a control file",
              [&] { defaults.CompileControlFile(dir.Dir().string()); });
}

TEST_F(Preprocessor, ASectionGivenTwiceWarnsNamingBothLines) {
  Compile("[model_time]\n1\n[output_list]   # first\n0\n[model_time]\n2\n[model_time]\n");
  const std::string xml = capture.XmlText();
  EXPECT_EQ(Count(xml, "<line level=\"2\""), 2u) << xml;
  EXPECT_NE(xml.find("line 5: the section [model_time] is given a second time (first on line 1)"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("line 7: the section [model_time]"), std::string::npos);
}

TEST_F(Preprocessor, DuplicateTextValuesWarnOncePerPair) {
  // Equal texts give no warning where strtod would read a number from them: inf, and the nan at
  // the start of nanx. 5 and 5.0, equal as numbers but not as text, give none either.
  Compile(
      "$set $A = abc\n"
      "$set $B = abc\n"
      "$set $C = abc\n"
      "$set $N = 5\n"
      "$set $M = 5.0\n"
      "$set $I = inf\n"
      "$set $J = inf\n"
      "$set $K = nanx\n"
      "$set $L = nanx\n"
      "$set $D = other\n");
  const std::string console = capture.ConsoleText();
  EXPECT_EQ(Count(console, "this may leed to collusions!"), 3u);  // pairs AB, AC, BC
  EXPECT_NE(console.find("content of symbol $A is the same as symbol $B, \n (what is: abc).\n"),
            std::string::npos);
  EXPECT_NE(console.find("content of symbol $B is the same as symbol $C"), std::string::npos);
  EXPECT_EQ(console.find("symbol $N"), std::string::npos);
  EXPECT_EQ(console.find("symbol $I"), std::string::npos);
  EXPECT_EQ(console.find("symbol $K"), std::string::npos);
  // The warning is one level-3 entry of the file.
  EXPECT_EQ(Count(capture.XmlText(), "<line level=\"3\" description= \";-- WARNING --"), 3u);
}

TEST_F(Preprocessor, DuplicateWarningShowsALongValueCut) {
  const std::string value(600, 'v');
  Compile("$set $A = " + value + "\n$set $B = " + value + "\n");
  EXPECT_NE(capture.ConsoleText().find("(what is: " + value.substr(0, 299) + "...).\n"),
            std::string::npos);
}

}  // namespace
