/*
 * Checks the parsing helpers for control-file tables in two groups: text functions that split
 * lists, find keys and read numbers, and stream functions that read the row count, lines and brace
 * blocks. Inputs are compared with the exact result, and stream tests also look at file.Rest(),
 * because the next reader starts where the last one stopped. ReadLine has to come before
 * CollectBlock, which extends the text it is given.
 */
#include "control/tables.h"

#include <gtest/gtest.h>

#include "tests/support/diag_capture.h"
#include "tests/support/text_file.h"

namespace {

using Tokens = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string text;
  std::string delimiters;
  bool keep_trailing_empty;
  Tokens expect;
};

// Without keep_trailing_empty, "a;;b;" gives a, an empty token and b; with it, the end of the text
// after the last delimiter counts as one more empty token. Quotes protect delimiters inside them
// and stay part of the token.
TEST(TableSyntax, SplitStringCases) {
  const SplitCase cases[] = {
      {"inner run gives an empty token, trailing none", "a;;b;", ";", false, {"a", "", "b"}},
      {"trailing delimiter kept as empty token", "a;;b;", ";", true, {"a", "", "b", ""}},
      {"empty text gives nothing", "", ";", false, {}},
      {"empty text kept gives one empty token", "", ";", true, {""}},
      {"leading delimiters give no token", ";;a", ";", false, {"a"}},
      {"delimiters only, kept: one per gap and the trailing one", ";;", ";", true, {"", "", ""}},
      {"delimiters only, not kept", " ;, ", "\t ;,", false, {}},
      {"set of delimiter characters", "2, 3\t4", "\t ;,", false, {"2", "", "3", "4"}},
      {"quoted token keeps its blank and quotes", "\"x y\" z", " ", false, {"\"x y\"", "z"}},
      // The character after a closing quote is consumed like a delimiter.
      {"character after closing quote consumed", "\"a\"xb", " ", false, {"\"a\"", "b"}},
      {"delimiter after consumed character ends an empty token",
       "\"a\"x;b",
       ";",
       false,
       {"\"a\"", "", "b"}},
      {"quote after one backslash does not close",
       "\"a\\\"b c\" d",
       " ",
       false,
       {"\"a\\\"b c\"", "d"}},
      {"quote after two backslashes closes", "\"a\\\\\" b", " ", false, {"\"a\\\\\"", "b"}},
      {"unclosed quote runs to the end", "x \"a b", " ", false, {"x", "\"a b"}},
      {"quote is an ordinary character when it is a delimiter", "a\"b", "\"", false, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tokens list;
    const int n = SplitString(c.text, c.delimiters, list, c.keep_trailing_empty);
    EXPECT_EQ(list, c.expect);
    EXPECT_EQ(n, static_cast<int>(c.expect.size()));
  }
}

// The return value is the length of the whole list, not the number of tokens added: one old entry
// plus a and b gives 3.
TEST(TableSyntax, SplitStringAppendsAndCountsWholeList) {
  Tokens list{"old"};
  EXPECT_EQ(SplitString("a b", " ", list, false), 3);
  EXPECT_EQ(list, (Tokens{"old", "a", "b"}));
}

// One lookup; expect is the text between the = and the next ;. nullopt means no usable key, unlike
// an empty string, where the key is there but nothing follows its =.
struct KeyCase {
  const char* name;
  std::string text;
  const char* key;
  bool last;
  std::optional<std::string> expect;
};

TEST(TableSyntax, KeyValueTextCases) {
  const std::string both = "{ ksat_topmodel = 1e-5; ksat = 0.3 0.2; }";
  const std::string reversed = "{ ksat = 0.3 0.2; ksat_topmodel = 1e-5; }";
  const KeyCase cases[] = {
      {"whole key skips a longer key before it", both, "ksat", false, " 0.3 0.2"},
      {"whole key skips a longer key after it (last)", reversed, "ksat", true, " 0.3 0.2"},
      {"longer key found itself", reversed, "ksat_topmodel", false, " 1e-5"},
      {"first occurrence", "{ a = 1; a = 2; }", "a", false, " 1"},
      {"last occurrence", "{ a = 1; a = 2; }", "a", true, " 2"},
      {"no semicolon: rest of the text", "{ layers = 2 3\n 4", "layers", false, " 2 3\n 4"},
      {"line ends stay in the value text", "{ k =\n 5\n;", "k", false, "\n 5\n"},
      {"empty value text", "{ k =; }", "k", false, ""},
      {"absent key", "{ ksat_topmodel = 1; }", "ksat", false, std::nullopt},
      {"key inside a longer word is no key", "{ Par_name = 1; }", "Par_n", false, std::nullopt},
      {"key without = before its ;", "{ k 5; j = 3; }", "k", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyValueText(c.text, c.key, c.last), c.expect);
    EXPECT_EQ(HasKey(c.text, c.key), FindKey(c.text, c.key) != std::string::npos);
  }
}

// The target is written only when a number was read, so a value preset by the caller survives a
// false result. Text after the number is ignored.
TEST(TableSyntax, ReadKeyValueTakesFirstNumberOrKeepsTarget) {
  double v = 7;
  EXPECT_TRUE(ReadKeyValue("{ maxratio = 250 and more; }", "maxratio", v));
  EXPECT_EQ(v, 250);
  v = 7;
  EXPECT_FALSE(ReadKeyValue("{ maxratio = many; }", "maxratio", v));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(ReadKeyValue("{ maxratio = ; }", "maxratio", v));
  EXPECT_FALSE(ReadKeyValue("{ ratio = 3; }", "maxratio", v));
  EXPECT_EQ(v, 7);
}

// The two functions disagree on commas: CountListItems takes them as separators, ReadNumbers does
// not. For " 2, 3, 4" the count is 3 but one number is read, so a short list shows only when both
// results are compared.
TEST(TableSyntax, ListItemsCountedAtSeparatorsButReadAtWhitespace) {
  std::vector<double> values;
  EXPECT_EQ(CountListItems(" 2 3 4"), 3);
  EXPECT_EQ(ReadNumbers(" 2 3 4", 3, values), 3);
  EXPECT_EQ(values, (std::vector<double>{2, 3, 4}));

  values.clear();
  EXPECT_EQ(CountListItems(" 2, 3, 4"), 3);
  EXPECT_EQ(ReadNumbers(" 2, 3, 4", 3, values), 1);  // the comma stops the reading
  EXPECT_EQ(values, (std::vector<double>{2}));

  EXPECT_EQ(CountListItems(";;2;\t;3,"), 2);
  EXPECT_EQ(CountListItems(""), 0);

  std::vector<int> ints;
  EXPECT_EQ(ReadIntegers(" 2 3 4 5", 2, ints), 2);  // no more than asked
  EXPECT_EQ(ints, (std::vector<int>{2, 3}));
}

// The name ends at the next blank, which keeps the brace part out of it.
TEST(TableSyntax, EntryHeadReadsCodeAndOneWordName) {
  int code = 4;
  std::string name;
  EXPECT_TRUE(ReadEntryHead("  17 loamy_sand {method = x}", code, name));
  EXPECT_EQ(code, 17);
  EXPECT_EQ(name, "loamy_sand");

  code = 4;
  EXPECT_FALSE(ReadEntryHead("sand 17", code, name));
  EXPECT_EQ(code, 4);  // a row keeps its index as code
}

// The words after the count are dropped together with their line end, which leaves the stream at
// the first row.
TEST(TableFrame, RowCountSkipsRestOfLine) {
  DiagCapture capture;
  TextFile file("  3 soil types follow\n1 first row\n");
  EXPECT_EQ(ReadRowCount(file.get(), *capture, "[soil_table]", "defaults", 30), 3);
  EXPECT_EQ(file.Rest(), "1 first row\n");
}

TEST(TableFrame, UnreadableRowCountIsControlFileError) {
  DiagCapture capture;
  TextFile file("[next_section]\n");
  ExpectFatal(17, "row count of [soil_table] (defaults) not found!",
              [&] { ReadRowCount(file.get(), *capture, "[soil_table]", "defaults", 30); });
}

// CollectBlock appends whole lines to the one already in text, so what follows the brace on its
// line, here " tail", comes along while the next row stays unread.
TEST(TableFrame, BlockCollectedUpToLineWithBrace) {
  TextFile file("{ a = 1;\n b = 2; } tail\nnext row\n");
  std::string text;
  ASSERT_TRUE(ReadLine(file.get(), text));
  EXPECT_TRUE(CollectBlock(file.get(), text));
  EXPECT_EQ(text, "{ a = 1;\n b = 2; } tail\n");
  EXPECT_EQ(file.Rest(), "next row\n");
}

TEST(TableFrame, BlockWithoutBraceBeforeEndOfFile) {
  TextFile file("{ a = 1;\n b = 2;");
  std::string text;
  ASSERT_TRUE(ReadLine(file.get(), text));
  EXPECT_FALSE(CollectBlock(file.get(), text));
  EXPECT_EQ(text, "{ a = 1;\n b = 2;");
}

// A last line without a line end still counts as read; the end of the file is reported one call
// later, with the line emptied.
TEST(TableFrame, ReadLineKeepsLineEndAndReportsEndOfFile) {
  TextFile file("one\ntwo");
  std::string line;
  ASSERT_TRUE(ReadLine(file.get(), line));
  EXPECT_EQ(line, "one\n");
  ASSERT_TRUE(ReadLine(file.get(), line));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(ReadLine(file.get(), line));
  EXPECT_EQ(line, "");

  TextFile empty("");
  EXPECT_FALSE(ReadLine(empty.get(), line));
}

}  // namespace
