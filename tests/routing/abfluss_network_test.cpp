/*
 * Builds a river routing network from the text of a control file section and checks what the
 * construction leaves behind: element codes, lookup tables, area shares, the observed discharge
 * window and the console log. The tests fill a RoutingSection with strings, hand it to Make or
 * MakeOrThrow, and then read the model's members or expect a fatal error with a given code and
 * message. Input files must be written to the fixture's directory before the model is made,
 * because extern inflows and observed discharge are read during construction.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "routing/abfluss.h"
#include "tests/routing/routing_fixture.h"

namespace {

// Three descriptions over the subbasins 1..8: 2 takes 1; 6 takes the sum of 2, 3 and 4;
// 7 takes 6 and three inflows.
std::string ThreeDescriptions() {
  // The three ZL elements use one mode each, so a single text covers constant, intern and extern.
  // The extern one makes inflow.txt a precondition for building this network. The AE of subbasin 7
  // (8.0) deliberately differs from the 6 km2 that the zone grid gives, which the area share test
  // relies on.
  return "TG 2 (AE=2.0, AF=1.0)\n"
         "OL 1 (" +
         ChannelValues(1) +
         ")\n"
         "TG 6 (AE=5.0, AF=1.0)\n"
         "SUMTRIB 2 & 3 & 4 (" +
         ChannelValues(4) +
         ")\n"
         "TG 7 (AE=8.0, AF=1.2)\n"
         "OL 6 (" +
         ChannelValues(5) +
         ")\n"
         "ZL 1 (mode = constant 2.5, " +
         ChannelValues(10) +
         ")\n"
         "ZL 2 (mode = intern, " +
         ChannelValues(20) +
         ")\n"
         "ZL 3 (mode = extern inflow.txt 2 5, " +
         ChannelValues(30) + ")\n";
}

// An extern inflow names a start row and a column in this file. The header counts as row 1, so row
// 2 is 28 February and column 5 is Q. From row 2 the search moves on to the start date, 1 March
// 2001 at 0 h, and takes 3.5.
const char* const kInflowFile =
    "YY MM DD HH Q\n"
    "2001 2 28 0 1.0\n"
    "2001 3 1 0 3.5\n"
    "2001 3 2 0 4.0\n";

// -- routing descriptions --

TEST_F(RoutingBasin, ThreeDescriptionsBuildTheNetwork) {
  // Must come before the model is made: ZL 3 opens this file during construction, and a missing
  // file ends in fatal error 37.
  dir.Write("inflow.txt", kInflowFile);
  RoutingSection s;
  s.descriptions = ThreeDescriptions();
  auto m = MakeOrThrow(s);

  // Three descriptions give four entries, because index 0 is not used and description n sits at
  // index n.
  ASSERT_EQ(m->routing_subbasins.size(), 4u);
  const routingclass& a = *m->routing_subbasins[1];
  const routingclass& b = *m->routing_subbasins[2];
  const routingclass& c = *m->routing_subbasins[3];
  // Entry 0 of the codes is the subbasin itself and its tributaries follow. A SUMTRIB is one
  // element: its first member, 2, stands in the codes, while 3 and 4 go to the members list of
  // that element.
  EXPECT_EQ(a.channel_codes, (std::vector<int>{2, 1}));
  EXPECT_EQ(b.channel_codes, (std::vector<int>{6, 2}));
  EXPECT_EQ(b.members[1], (std::vector<int>{3, 4}));
  // Element numbers: the OL first, then the inflows in their order.
  EXPECT_EQ(c.channel_codes, (std::vector<int>{7, 6, 1, 2, 3}));
  // Index 0 is a filler; constant gives mode 1, intern 3 and extern 4. The later loops over
  // inflows depend on these numbers staying distinct.
  EXPECT_EQ(c.inflow_modes, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_FLOAT_EQ(c.inflow_values[0][1], 2.5f);
  EXPECT_FLOAT_EQ(c.inflow_values[0][3], 3.5f);  // the row of the start date
  EXPECT_EQ(c.inflow_columns[3], 5);

  // Zone index equals the code in this basin.
  const std::vector<int> tributaries(m->target.tributary_list.begin(),
                                     m->target.tributary_list.begin() + 7);
  // The list starts at index 1 and follows the descriptions: 1 for the first, then 2, 3 and 4 for
  // the second, then 6 for the third. A 0 follows the last tributary.
  EXPECT_EQ(tributaries, (std::vector<int>{0, 1, 2, 3, 4, 6, 0}));
  // Indexed by zone, with 0 for a zone that drains into no described subbasin. Zone 1 goes to 2,
  // zones 2 to 4 go to 6, and zone 6 goes to 7, while 5, 7 and 8 stay 0.
  EXPECT_EQ(m->target.receiving_zone, (std::vector<int>{0, 2, 6, 6, 6, 0, 7, 0, 0}));
  // The reverse lookup from zone to description number: zone 2 has description 1, zone 6 has 2 and
  // zone 7 has 3.
  EXPECT_EQ(m->target.tg_index, (std::vector<int>{0, 0, 1, 0, 0, 0, 2, 3, 0}));

  // The 5 tributaries are two OL elements, one SUMTRIB and its two ampersands. Each ampersand adds
  // a tributary but no channel, so 5 less 2 leaves 3 routing channels.
  const std::string log = capture.ConsoleText();
  for (const char* line :
       {"number inbetween areas (routings)    : 3", "number tributaries  total      (OL)  : 5",
        " - flowing into another at the end   : 2", " - flowing into another at the start : 3",
        "so the total of routingchannels is   : 3", "number of inflows              (ZL)  : 3",
        "number of abstractions         (AL)  : 0", "number reservoirs              (SP)  : 0"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Checks the first pass, which counts keywords in the raw text, apart from the second pass, which
// reads the elements. Make returns the model even when construction ends with an error, so the
// counts can be compared in the failing case too.
TEST_F(RoutingBasin, ParserCases) {
  const std::string ol = "OL 1 (" + ChannelValues(1) + ")\n";
  struct Case {
    const char* name;
    std::vector<std::string> descriptors;
    std::string descriptions;
    int code;               // of the construction
    // The first four counts are TG, OL, ampersands and SUMTRIB; the other three stay 0 here
    // because no case has any of their elements.
    element_counts counts;  // first pass
  };
  // In the first case the OL inside "SOLO" adds to the real one, giving 2, and the element without
  // a code then fails with 41. In the second, "TG 3" comes after a line without keywords and is
  // not counted. In the last, "&&&" and "&" give 4 ampersands.
  const std::vector<Case> cases = {
      // "SOL" counts as a tributary without a code.
      {"SOL in a comment", {"0"}, "TG 2 (AE=2, AF=1) SOLO trip\n" + ol, 41, {1, 2, 0, 0, 0, 0, 0}},
      {"keyword-free line ends the block",
       {"0"},
       "TG 2 (AE=2, AF=1)\n" + ol + "-- more below, ignored --\nTG 3 (AE=1, AF=1)\n",
       0,
       {1, 1, 0, 0, 0, 0, 0}},
      {"no column descriptors", {"0"}, "TG 2 (AE=2, AF=1)\n" + ol, 0, {1, 1, 0, 0, 0, 0, 0}},
      {"two pairs on one line",
       {"2", "2 1 3 2"},
       "TG 2 (AE=2, AF=1)\n" + ol,
       0,
       {1, 1, 0, 0, 0, 0, 0}},
      {"ampersands count one by one",
       {"0"},
       "TG 5 (AE=4, AF=1)\nSUMTRIB 1 &&& 2 & 3 (" + ChannelValues(4) + ")\n",
       0,
       {1, 0, 4, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingSection s;
    s.descriptors = c.descriptors;
    s.descriptions = c.descriptions;
    // Starts at a value that no case expects, so a Make that left it unset would fail the
    // comparison.
    int error = -1;
    auto m = Make(s, error);
    EXPECT_EQ(error, c.code);
    EXPECT_EQ(m->counts, c.counts);
    // After an error the network may be incomplete, so its size and columns are checked for
    // successful cases alone.
    if (error != 0) continue;
    EXPECT_EQ(m->routing_subbasins.size(), 2u);
    // True just for the case with "2 1 3 2", which holds two pairs of subbasin and column:
    // subbasin 2 reads column 1 and subbasin 3 reads column 2.
    if (c.descriptors.size() > 1) {
      EXPECT_EQ(m->observed_column[2], 1);
      EXPECT_EQ(m->observed_column[3], 2);
    }
  }
}

// The search goes on one character after each hit, not after the end of the hit: "&&&" holds "&&"
// at positions 0 and 1, hence 2. It also respects case, so "total" has no "AL" but "TOTAL" has
// one, and empty text gives 0.
TEST(RoutingCount, CountSubstringCountsOverlaps) {
  struct Case {
    const char* text;
    const char* pattern;
    int count;
  };
  for (const Case& c : std::vector<Case>{{"&&&", "&&", 2},
                                         {"&&&", "&", 3},
                                         {"SOLOL", "OL", 2},
                                         {"TG 1 total", "AL", 0},
                                         {"TOTAL", "AL", 1},
                                         {"", "OL", 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(abflussmodellklasse::CountSubstring(c.text, c.pattern), c.count);
  }
}

// Each case changes a fresh default section in one respect, and building the model must then stop
// with the given code and a message containing the given text. The lambdas capture ol and tg2 by
// reference, so both strings have to outlive the case table.
TEST_F(RoutingBasin, FatalCases) {
  const std::string ol = "OL 1 (" + ChannelValues(1) + ")\n";
  const std::string tg2 = "TG 2 (AE=2, AF=1)\n";
  struct Case {
    const char* name;
    std::function<void(RoutingSection&)> edit;
    int code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"value not a number",
       [&](RoutingSection& s) {
         // The number in the message is the position of the value on its line: kh is the first.
         s.descriptions =
             tg2 + "OL 1 (kh=fast, kv=1, Bm=5, Bv=20, Tm=1, Mm=30, Mv=20, I=0.001, L=5000, AE=1)\n";
       },
       17, "value 1 after \"=\" is not a number"},
      {"channel line lacks values",
       [&](RoutingSection& s) {
         // The line after the short one carries a full set of values. A reader that ran past the
         // end of the line would fill OL 1 from OL 3 without noticing, so the message must report
         // 2 values.
         s.descriptions = tg2 + "OL 1 (kh=1, kv=2)\nOL 3 (" + ChannelValues(1) + ")\n";
       },
       17, "element OL 1: its line holds 2 of its values"},
      {"TG line lacks its area factor",
       [&](RoutingSection& s) { s.descriptions = "TG 2 (AE=2)\n" + ol; }, 17,
       "element TG 2: its line holds 1"},
      {"minimum discharge 0",
       [&](RoutingSection& s) {
         // The range line holds minimum, maximum, table intervals and sub-intervals, in that
         // order. This case and the next three spoil one of them each: 0 as minimum, 5 below a
         // minimum of 10, and 0 for either number of intervals.
         s.range = "0 1000 10 2";
         s.descriptions = tg2 + ol;
       },
       17, "minimum specific discharge"},
      {"maximum below minimum",
       [&](RoutingSection& s) {
         s.range = "10 5 10 2";
         s.descriptions = tg2 + ol;
       },
       17, "maximum specific discharge"},
      {"no table interval",
       [&](RoutingSection& s) {
         s.range = "1 1000 0 2";
         s.descriptions = tg2 + ol;
       },
       17, "table intervals"},
      {"no sub-interval",
       [&](RoutingSection& s) {
         s.range = "1 1000 10 0";
         s.descriptions = tg2 + ol;
       },
       17, "sub-intervals"},
      {"range line short", [&](RoutingSection& s) { s.range = "1 1000 10"; }, 17,
       "values for min/max specific discharge"},
      {"end of file before descriptions", [&](RoutingSection& s) { s.after = ""; }, 35,
       "(eof reached)"},
      {"abstraction",
       [&](RoutingSection& s) { s.descriptions = tg2 + ol + "AL 1 (mode = constant 1)\n"; }, 44,
       "the modus \"constant\" is not supported for abstraction 1"},
      {"reservoir", [&](RoutingSection& s) { s.descriptions = tg2 + ol + "SP 1 (V=10)\n"; }, 35,
       "for reservoir 1: no \"file =\" found!"},
      {"reservoir values from its own line",
       [&](RoutingSection& s) {
         // SP 1 lacks C0 while SP 2 has it. The search for a value must stop at the end of the
         // element's own line, or reservoir 1 would take over the C0 of reservoir 2.
         s.descriptions = tg2 + "SP 1 (file = a.txt V0 = 1)\nSP 2 (file = b.txt C0 = 0)\n";
       },
       35, "for reservoir 1: no \"C0 =\" found!"},
      {"reservoir rule missing",
       [&](RoutingSection& s) { s.descriptions = tg2 + "SP 1 (file = a.txt V0 = 1 C0 = 0)\n"; }, 34,
       "section [abstraction_rule_reservoir_1] not found in control file"},
      {"end of file inside the descriptions",
       [&](RoutingSection& s) {
         // With nothing after the descriptions, the file ends where the reader still looks for the
         // line that closes the block.
         s.descriptions = tg2 + ol;
         s.after = "";
       },
       38, "(eof reached)"},
      {"first line without TG",
       [&](RoutingSection& s) { s.descriptions = ol + tg2 + "OL 3 (" + ChannelValues(1) + ")\n"; },
       38, "read differently in the second pass"},
      {"invalid subbasin",
       [&](RoutingSection& s) {
         s.descriptions = tg2 + ol + "TG 9 (AE=2, AF=1)\nOL 3 (" + ChannelValues(1) + ")\n";
       },
       41,
       "there is no subbasin with code 9: in routing description 2, element TG, line 1 of the "
       "description (\"TG 9 (AE=2, AF=1)\")"},
      {"invalid tributary",
       [&](RoutingSection& s) { s.descriptions = tg2 + "OL 12 (" + ChannelValues(1) + ")\n"; }, 41,
       "there cant be a tributary with code 12"},
      {"tributary is itself",
       [&](RoutingSection& s) { s.descriptions = tg2 + "OL 2 (" + ChannelValues(1) + ")\n"; }, 41,
       "is equal to subbasin code"},
      {"member is itself",
       [&](RoutingSection& s) {
         s.descriptions = tg2 + "SUMTRIB 1 & 2 (" + ChannelValues(1) + ")\n";
       },
       41, "is equal to subbasin code"},
      {"subbasin twice",
       [&](RoutingSection& s) {
         // A subbasin can have one description only, since the lookup from zone to description
         // holds a single number per zone.
         s.descriptions = tg2 + ol + tg2 + "OL 3 (" + ChannelValues(1) + ")\n";
       },
       41, "subbasin 2 is the subbasin of routing descriptions 1 and 2"},
      {"tributary of two channels",
       [&](RoutingSection& s) {
         // Subbasin 1 enters 2 through an OL and 3 as the second member of a SUMTRIB, so the check
         // has to cover both kinds of element.
         s.descriptions =
             tg2 + ol + "TG 3 (AE=2, AF=1)\nSUMTRIB 4 & 1 (" + ChannelValues(1) + ")\n";
       },
       41, "subbasin 1 is a tributary of subbasin 2 and of subbasin 3"},
      {"tributary routed later",
       [&](RoutingSection& s) {
         // Descriptions must run downstream. Subbasin 7 takes 6, but 6 is routed in the second
         // description, so its outflow would not be ready when 7 needs it.
         s.descriptions = "TG 7 (AE=2, AF=1)\nOL 6 (" + ChannelValues(1) +
                          ")\nTG 6 (AE=2, AF=1)\nOL 5 (" + ChannelValues(1) + ")\n";
       },
       41, "is routed only later, in routing description 2"},
      {"member list without (",
       [&](RoutingSection& s) {
         s.descriptions = tg2 + "SUMTRIB 1 & 3 " + ChannelValues(1) + "\n";
       },
       41, "are not followed by \"(\""},
      {"column descriptor without subbasin",
       [&](RoutingSection& s) {
         s.descriptors = {"2", "2 1", "9 1"};
         s.descriptions = tg2 + ol;
       },
       41,
       "there is no subbasin with code 9: in column descriptor 2 of [routing_model], line 2 after "
       "the number of column descriptors"},
      {"inflow code out of range",
       [&](RoutingSection& s) {
         // Inflow codes have to lie within the number of ZL elements. Two elements allow 1 and 2,
         // so code 3 is refused.
         s.descriptions = tg2 + "ZL 3 (mode = constant 2.5, " + ChannelValues(1) +
                          ")\nZL 1 (mode = constant 2.5, " + ChannelValues(1) + ")\n";
       },
       42, "there is/are only 2 inflow(s) for the entire basin"},
      {"inflow mode unknown",
       [&](RoutingSection& s) {
         s.descriptions = tg2 + "ZL 1 (mode = sometimes, " + ChannelValues(1) + ")\n";
       },
       42, "the modus \"sometimes\" is not supported for inflow 1"},
      {"inflow code twice",
       [&](RoutingSection& s) {
         s.descriptions = tg2 + "ZL 1 (mode = intern, " + ChannelValues(1) +
                          ")\nZL 1 (mode = intern, " + ChannelValues(1) + ")\n";
       },
       42, "inflow code 1 is given to two ZL elements"},
      {"extern file missing",
       [&](RoutingSection& s) {
         s.descriptions = tg2 + "ZL 1 (mode = extern none.txt 2 5, " + ChannelValues(1) + ")\n";
       },
       37, "none.txt for inflow 1"},
      {"extern start row beyond the file",
       [&](RoutingSection& s) {
         // The file has four lines, so row 9 does not exist. The next two cases keep the file and
         // spoil the date and the column instead.
         s.descriptions = tg2 + "ZL 1 (mode = extern inflow.txt 9 5, " + ChannelValues(1) + ")\n";
       },
       38, "for row 9"},
      {"extern start date missing",
       [&](RoutingSection& s) {
         // Row 4 is 2 March, already past the start date of 1 March. The search only goes forward
         // from the start row, so the date is not found.
         s.descriptions = tg2 + "ZL 1 (mode = extern inflow.txt 4 5, " + ChannelValues(1) + ")\n";
       },
       38, "starting date 1.3.2001, 0. h in"},
      {"extern column beyond the file",
       [&](RoutingSection& s) {
         // Each row has four date fields and one value, which makes 5 the last usable column.
         s.descriptions = tg2 + "ZL 1 (mode = extern inflow.txt 2 6, " + ChannelValues(1) + ")\n";
       },
       38, "there is not the required number of columns"},
      {"observed file malformed",
       [&](RoutingSection& s) {
         s.observed = "bad.txt";
         s.descriptions = tg2 + ol;
       },
       203, "bad.txt at line 3: each row holds a date"},
  };
  // Both files are there for all cases; none.txt is left out on purpose, as one case needs it to
  // be missing.
  dir.Write("inflow.txt", kInflowFile);
  dir.Write("bad.txt", "YY MM DD HH Q\n2001 3 1 0 1.0\n2001 3 2 0 x\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingSection s;
    c.edit(s);
    ExpectFatal(c.code, c.says, [&] { MakeOrThrow(s); });
  }
}

// A subbasin code of a tributary that cannot be taken names the description, the element and
// its line, as the code of a TG element does.
TEST_F(RoutingBasin, TributaryCodesNameTheirDescriptionAndLine) {
  const std::string tg2 = "TG 2 (AE=2, AF=1)\n", values = "(" + ChannelValues(1) + ")";
  const std::string ol = "OL 1 " + values + "\n";
  const std::string no_zone = " for no subbasin (according to zones)";
  const std::string back =
      ") is equal to subbasin code!\nIt is not allowed to rout the outflow of "
      "a subbasin back into \nthe same subbasin. Use a reservoir instead.";
  struct Case {
    const char* name;
    std::string descriptions, entry;
  };
  const Case cases[] = {
      {"OL of no subbasin",
       tg2 + ol + "TG 6 (AE=2, AF=1)\nOL 5 " + values + "\nOL 9 " + values + "\n",
       "there cant be a tributary with code 9" + no_zone +
           "\nin routing description 2, element OL, line 3 of the description (\"OL 9 " + values +
           "\")"},
      {"OL code no number", tg2 + "OL x9 " + values + "\n",
       "there cant be a tributary with code \"x9\"" + no_zone +
           ": in routing description 1, element OL, line 2 of the description (\"OL x9 " + values +
           "\")"},
      {"OL of the description's own subbasin", tg2 + ol + "OL 2 " + values + "\n",
       "subbasin 2: code of tributary 2 (2" + back +
           "\nin routing description 1, element OL, line 3 of the description (\"OL 2 " + values +
           "\")"},
      {"SUMTRIB of no subbasin", tg2 + "SUMTRIB 12 & 3 " + values + "\n",
       "there cant be a tributary with code 12" + no_zone +
           ": in routing description 1, element SUMTRIB, line 2 of the description (\"SUMTRIB "
           "12 & 3 " +
           values + "\")"},
      {"SUMTRIB member of no subbasin", tg2 + ol + "SUMTRIB 3 & 4 & 11 " + values + "\n",
       "there cant be a tributary with code 11" + no_zone +
           ": in routing description 1, element SUMTRIB, line 3 of the description (\"SUMTRIB 3 "
           "& 4 & 11 " +
           values + "\")"},
      {"SUMTRIB member in two descriptions",
       tg2 + ol + "TG 3 (AE=2, AF=1)\nSUMTRIB 4 & 1 " + values + "\n",
       "subbasin 1 is a tributary of subbasin 2 and of subbasin 3; its water would enter twice: "
       "in routing description 2, element SUMTRIB, line 2 of the description (\"SUMTRIB 4 & 1 " +
           values + "\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingSection s;
    s.descriptions = c.descriptions;
    ExpectFatalEntry(41, c.entry, [&] { MakeOrThrow(s); });
  }
}

// With flow control 0 the section is not parsed, so even text that is no description causes no
// error. Callers then have to expect null from the getters.
TEST_F(RoutingBasin, FlowControlZeroBuildsNothing) {
  RoutingSection s;
  s.flow_control = "0";
  s.descriptions = "not read at all\n";
  auto m = MakeOrThrow(s);
  EXPECT_TRUE(m->routing_subbasins.empty());
  EXPECT_EQ(m->GetMaxIrrig(), nullptr);
  EXPECT_EQ(m->GetMaxIrrigFromReservoirs(), nullptr);
  EXPECT_EQ(m->GetRoutingTarget(), nullptr);
  EXPECT_EQ(m->GetAbfrel(), nullptr);
  // The end of a run calls these whether or not a network exists, so both must cope with a model
  // that holds nothing.
  m->FlushBuffers();
  m->FreeMemory();
}

// -- area shares --

TEST_F(RoutingBasin, UpstreamRoutingSubbasinCountsWithItsWholeCatchment) {
  dir.Write("inflow.txt", kInflowFile);
  RoutingSection s;
  s.descriptions = ThreeDescriptions();
  auto m = MakeOrThrow(s);
  // Shares of eight 1-km2 zones: 2 holds 1 and 2; 6 holds 2's two, 3, 4 and itself;
  // 7 holds 6's five and itself.
  EXPECT_FLOAT_EQ(m->shares.area_share[2], 2.f / 8);
  // The share of a routed subbasin includes what its tributaries have gathered, not just their own
  // zones. This works because descriptions run downstream: 2 already holds its 2 km2 when 6 adds
  // them to 3, 4 and itself, giving 5 of 8.
  EXPECT_FLOAT_EQ(m->shares.area_share[6], 5.f / 8);
  EXPECT_FLOAT_EQ(m->shares.area_share[7], 6.f / 8);
  EXPECT_FLOAT_EQ(m->shares.area_factor[7], 1.2f);
  const routingclass& c = *m->routing_subbasins[3];
  // Element 0 is the subbasin's own area and element 1 its tributary. Each weight is its part of
  // the 6 km2 times the area factor 1.2: 1/6 gives 0.2 and 5/6 gives 1.0.
  EXPECT_NEAR(c.area_weight[0], 1.0 / 6 * 1.2, 1e-6);
  EXPECT_NEAR(c.area_weight[1], 5.0 / 6 * 1.2, 1e-6);
  EXPECT_FLOAT_EQ(c.area_weight[2], 0.f);  // inflow channels weigh nothing here
  EXPECT_FLOAT_EQ(c.tg_area, 6.f);         // 8 km2 written, 6 km2 in the zone grid
  EXPECT_NE(capture.ConsoleText().find(
                "Basin 7: area in contr.file: 8 <-> zone-grid 6 (adjusted to the latter)"),
            std::string::npos);
}

// -- observed discharge and the statistics header --

TEST_F(RoutingBasin, ObservedWindowAndHeaders) {
  const std::string one_channel = "TG 2 (AE=2, AF=1)\nOL 1 (" + ChannelValues(1) + ")\n";
  {
    // This block has to run before observed.txt is written below. A missing observed file is no
    // fatal error; it just leaves observed_open false.
    SCOPED_TRACE("missing file: INFO, the run goes on");
    RoutingSection s;
    s.descriptions = one_channel;
    auto m = MakeOrThrow(s);
    EXPECT_FALSE(m->observed_open);
    EXPECT_NE(capture.ConsoleText().find(
                  "error opening " + in_dir +
                  "observed.txt\nRouting will be done without comparison to observed discharge"),
              std::string::npos);
  }
  dir.Write("observed.txt",
            "observed\n2001 2 28 0 9 90\n2001 3 1 0 1 10\n2001 3 1 1 2 20\n2001 3 1 2 3 30\n");
  // The flag selects the unit named in the statistics header: 0 for mm, 1 for m3 per second. A
  // flag such as 2 is accepted and kept, and the header then says the measure is unknown.
  for (const char* flag : {"0", "1", "2"}) {
    SCOPED_TRACE(flag);
    RoutingSection s;
    s.unit_flag = flag;
    s.descriptors = {"2", "2 2", "3 7"};  // column 7 lies beyond the file's two
    s.descriptions = one_channel;
    auto m = MakeOrThrow(s);
    ASSERT_TRUE(m->observed_open);
    EXPECT_EQ(m->observed_column[2], 2);
    // A column the file does not have is set to 0 instead of ending the run, while subbasin 2
    // keeps its valid column 2.
    EXPECT_EQ(m->observed_column[3], 0);
    // Rows 11.. hold the start row and the rows after it, so that the first step's shift
    // makes the start row current (row 10); rows before repeat the start row.
    EXPECT_FLOAT_EQ(m->observed_window[0][2], 10.f);
    EXPECT_FLOAT_EQ(m->observed_window[10][2], 10.f);
    EXPECT_FLOAT_EQ(m->observed_window[11][2], 10.f);
    EXPECT_FLOAT_EQ(m->observed_window[12][2], 20.f);
    EXPECT_FLOAT_EQ(m->observed_window[13][1], 3.f);
    EXPECT_EQ(m->observed_window_line[13], 5);        // the header, then rows on lines 2..5
    EXPECT_FLOAT_EQ(m->observed_window[14][1], 0.f);  // past the end: nothing to compare
    // The window has rows 0 to 20. The file fills 11, 12 and 13 from the start date on, so 20 less
    // 13 leaves 7 rows without data.
    EXPECT_EQ(m->observed_end_count, 7);              // rows 14..20
    // The statistics file is read back after this call, so its header needs to be on disk only by
    // then.
    m->FreeMemory();
    std::ifstream qstat(dir.Path("qstat.out"));
    std::string line1, line2;
    // The first line is read just to get past it; the unit stands in the second.
    std::getline(qstat, line1);
    std::getline(qstat, line2);
    const std::string expected = std::string(flag) == "0"   ? "routed discharge [mm per subbasin] "
                                 : std::string(flag) == "1" ? "routed discharge [ m3 per sec ] "
                                                            : "routed discharge (unknown measure)";
    EXPECT_EQ(line2, expected + "_submodel:routing_model");
    EXPECT_EQ(m->unit_flag, std::stoi(flag));
  }
}

}  // namespace
