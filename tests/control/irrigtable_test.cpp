/*
 * Feeds short irrigation tables to the reader as text and compares the rules that come out, or the
 * fatal code and message when the text is wrong. Read puts the text into a file and hands it to
 * ReadIrrigationTable; Dates and ExpectDates then turn the 1-based date columns into tuples that
 * can be compared. Schedule texts reach the parser in two ways: directly through
 * ParseIrrigationSchedule, and behind the head of a method 2 rule, so that the year and the error
 * handling of the reader take part. Failing inputs run inside ExpectFatal with a part of the
 * expected message.
 */
#include "control/irrigtable.h"

#include <gtest/gtest.h>

#include <tuple>

#include "tests/support/diag_capture.h"
#include "tests/support/text_file.h"

namespace {

// 2023 has a 28-day February. Expected dates below depend on that: an end date of 2 30 is cut to 2
// 28, and 40 days after 1 20 is 3 1.
constexpr long kCommonYear = 2023;

// The body starts with the line holding the row count. In the result, entry 0 carries that count
// in its code and the rules follow from entry 1.
std::unique_ptr<irrigation_table_entry[]> Read(DiagCapture& capture, const std::string& body,
                                               long year = kCommonYear) {
  TextFile file(body);
  return ReadIrrigationTable(file.get(), *capture, "defaults", year);
}

using Date = std::tuple<long, long, double>;  // month, day, amount [mm/d]

// The columns have an unused slot 0, so the dates are 1 to tabcnt inclusive. With tabcnt 0 the
// loop touches no column, which matters because a rule without dates can have empty vectors.
std::vector<Date> Dates(const irrigation_table_entry& e) {
  std::vector<Date> dates;
  for (int k = 1; k <= e.tabcnt; ++k) dates.emplace_back(e.month[k], e.day[k], e.amount[k]);
  return dates;
}

// The size check must be an ASSERT: it leaves this helper before the loop could index past the
// shorter list. It does not end the calling test, which goes on with its next check.
void ExpectDates(const irrigation_table_entry& e, const std::vector<Date>& expect) {
  const auto got = Dates(e);
  ASSERT_EQ(got.size(), expect.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    // Traces count from 1, like the month[k] and day[k] in the reader's messages.
    SCOPED_TRACE(k + 1);
    EXPECT_EQ(std::get<0>(got[k]), std::get<0>(expect[k]));
    EXPECT_EQ(std::get<1>(got[k]), std::get<1>(expect[k]));
    // Amounts such as 20 - 10 / 3.0 have no exact binary value, and the parser may round in
    // another order than the expected expression; hence a tolerance here but exact comparison for
    // month and day.
    EXPECT_NEAR(std::get<2>(got[k]), std::get<2>(expect[k]), 1e-9);
  }
}

// Four rules stand in one table, one for each of the methods 1 to 4. Because they are read in
// sequence, a rule that took too many or too few values would also spoil the one after it.
TEST(IrrigationTable, EachMethodReadsItsValues) {
  DiagCapture capture;
  auto t = Read(capture,
                "4 rules\n"
                "11 maize 1 1 2.5 0.8 2  5 1 20  6 15 30\n"
                "12 orchard 2 2 3 1 starting from 5 25 with 10 mm 3 times every 10 days\n"
                "13 vines 3 2 6.9 0.5\n"
                "14 rice 4 1 0.7\n");
  EXPECT_EQ(t[0].code, 4);

  const irrigation_table_entry& list = t[1];
  EXPECT_EQ(list.code, 11);
  EXPECT_EQ(list.name, "maize");
  EXPECT_EQ(list.method, 1);
  EXPECT_EQ(list.origin, 1);
  EXPECT_EQ(list.psi_dry, 2.5);
  EXPECT_EQ(list.psi_wet, 0.8);
  ExpectDates(list, {{5, 1, 20}, {6, 15, 30}});

  const irrigation_table_entry& schedule = t[2];
  EXPECT_EQ(schedule.code, 12);
  EXPECT_EQ(schedule.origin, 2);
  // The schedule is expanded to single dates on reading: 5 25 plus 10 days is day 35 of May, so 6
  // 4, and 10 more days give 6 14. Afterwards it has the same form as a list typed by the user.
  ExpectDates(schedule, {{5, 25, 10}, {6, 4, 10}, {6, 14, 10}});

  const irrigation_table_entry& suction = t[3];
  EXPECT_EQ(suction.method, 3);
  EXPECT_EQ(suction.psi_dry, 6.9);
  EXPECT_EQ(suction.psi_wet, 0.5);
  // A rule driven by suction has no dates, and its month column lacks even the unused slot 0. Code
  // that walks the dates must go by tabcnt and not assume that index 0 exists.
  EXPECT_EQ(suction.tabcnt, 0);
  EXPECT_TRUE(suction.month.empty());

  const irrigation_table_entry& et = t[4];
  EXPECT_EQ(et.name, "rice");
  // In a method 4 rule the number after the origin is the ratio, not a suction. The suctions 20
  // and 3.45 checked below do not occur in the text; the rule gets them without input.
  EXPECT_EQ(et.min_ETR2ETP, 0.7);
  EXPECT_EQ(et.psi_dry, 20);
  EXPECT_EQ(et.psi_wet, 3.45);
  EXPECT_EQ(et.tabcnt, 0);
}

TEST(IrrigationTable, DateListTakenAsRead) {
  DiagCapture capture;
  // No clamping for method 1: the dates are the user's; 29 February is a date of a leap year.
  auto t = Read(capture, "1\n1 a 1 1 0 0 3 2 29 1.5 12 31 2 1 1 0\n");
  // The dates come back in the order typed, not sorted by calendar, and an amount of 0 is
  // accepted.
  ExpectDates(t[1], {{2, 29, 1.5}, {12, 31, 2}, {1, 1, 0}});
}

struct ScheduleCase {
  const char* name;
  const char* text;
  std::vector<Date> expect;
};

TEST(IrrigationSchedule, DatesAndAmounts) {
  // With "to", the amounts are spread over the dates produced, not over the calendar span. From 5
  // 1 to 5 20 every 7 days gives 5 1, 5 8 and 5 15, so 10 to 40 mm becomes 10, 25, 40 and the last
  // date gets the full last amount. An end month before the start month means the next year: 12 30
  // plus 10 days is 1 9. An end day before the start day in the same month does not wrap; one date
  // remains.
  const ScheduleCase cases[] = {
      {"to: amounts linear from first to last",
       "starting from 5 1 with 20 mm to 5 31 with 10 mm every 10 day",
       {{5, 1, 20}, {5, 11, 20 - 10 / 3.0}, {5, 21, 20 - 20 / 3.0}, {5, 31, 10}}},
      {"to: across a month end",
       "starting from 5 25 with 10 mm to 6 15 with 40 mm every 7 days",
       {{5, 25, 10}, {6, 1, 20}, {6, 8, 30}, {6, 15, 40}}},
      {"to: end date not hit ends before it",
       "starting from 5 1 with 10 mm to 5 20 with 40 mm every 7 days",
       {{5, 1, 10}, {5, 8, 25}, {5, 15, 40}}},
      {"to: start after end in the same month gives one date with the last amount",
       "starting from 5 20 with 10 mm to 5 10 with 40 mm every 3 days",
       {{5, 20, 40}}},
      {"to: across the year end",
       "starting from 12 20 with 5 mm to 1 10 with 5 mm every 10 days",
       {{12, 20, 5}, {12, 30, 5}, {1, 9, 5}}},
      {"times: across a month end",
       "starting from 5 25 with 10 mm 3 times every 10 days",
       {{5, 25, 10}, {6, 4, 10}, {6, 14, 10}}},
      {"times: two schemes on one line",
       "starting from 4 1 with 8 mm 2 times every 5 days; starting from 7 30 with 12 mm 2 times "
       "every 3 days",
       {{4, 1, 8}, {4, 6, 8}, {7, 30, 12}, {8, 2, 12}}},
      {"start day 31 in April becomes 30",
       "starting from 4 31 with 5 mm 1 times every 1 days",
       {{4, 30, 5}}},
      {"start month 14 becomes 12, day 0 becomes 1",
       "starting from 14 0 with 5 mm 1 times every 1 days",
       {{12, 1, 5}}},
      {"end date clamped too",
       "starting from 2 20 with 1 mm to 2 30 with 1 mm every 4 days",
       {{2, 20, 1}, {2, 24, 1}, {2, 28, 1}}},
      // An interval longer than a month still gives real calendar dates.
      {"interval longer than a month",
       "starting from 1 20 with 5 mm 3 times every 40 days",
       {{1, 20, 5}, {3, 1, 5}, {4, 10, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    irrigation_table_entry e;
    // The direct call bypasses the table reader, so the test supplies the unused slot 0 of the
    // three columns itself. The parsed dates then start at index 1, where Dates begins.
    e.month.assign(1, 0);
    e.day.assign(1, 0);
    e.amount.assign(1, 0);
    ParseIrrigationSchedule(c.text, 1, kCommonYear, *capture, e);
    ExpectDates(e, c.expect);
  }
}

// Both the clamping and the day steps need the year of the date they work on. From 12 31 of 2023
// to 2 29, the end lies in 2024 and stays the 29th; with the February of 2023 it would be cut to 2
// 28 and the third date, 2 29, would be lost.
TEST(IrrigationSchedule, DatesFollowTheCalendarOfTheirYear) {
  const struct {
    const char* name;
    long year;
    const char* text;
    std::vector<Date> expect;
  } cases[] = {
      {"leap February",
       2024,
       "starting from 2 20 with 5 mm 2 times every 9 days",
       {{2, 20, 5}, {2, 29, 5}}},
      {"common February",
       2023,
       "starting from 2 20 with 5 mm 2 times every 9 days",
       {{2, 20, 5}, {3, 1, 5}}},
      {"century without leap day",
       2100,
       "starting from 2 29 with 5 mm 1 times every 1 days",
       {{2, 28, 5}}},
      // December 2023, then January and February 2024, which has a 29th.
      {"into a leap year",
       2023,
       "starting from 12 1 with 5 mm 4 times every 30 days",
       {{12, 1, 5}, {12, 31, 5}, {1, 30, 5}, {2, 29, 5}}},
      {"end date in the next year's February",
       2023,
       "starting from 12 31 with 1 mm to 2 29 with 1 mm every 30 days",
       {{12, 31, 1}, {1, 30, 1}, {2, 29, 1}}},
      // 400 Gregorian years bring back the same date.
      {"interval of 146097 days",
       2023,
       "starting from 5 1 with 5 mm 2 times every 146097 days",
       {{5, 1, 5}, {5, 1, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    // The head "1 a 2 1 0 0" gives code, name, method 2, origin and two suctions; the rest of the
    // line is the schedule. Going through Read checks that the year handed to the table reader
    // arrives at the date arithmetic.
    auto t = Read(capture, std::string("1\n1 a 2 1 0 0 ") + c.text + "\n", c.year);
    ExpectDates(t[1], c.expect);
  }
}

// Any fault in a schedule ends in the same message with the help text, whichever word or number is
// wrong. An interval of 0 or less has to be refused because the dates would not advance towards
// the end date. A good first scheme does not save a rule whose second scheme is faulty.
TEST(IrrigationSchedule, FaultyTextsGiveHelpAndCode29) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"no scheme", "every 10 days"},
      {"no with", "starting from 5 1 20 mm 3 times every 10 days"},
      {"no every", "starting from 5 1 with 20 mm 3 times each 10 days"},
      {"start date unreadable", "starting from May 1 with 20 mm 3 times every 10 days"},
      {"first amount unreadable", "starting from 5 1 with lots mm 3 times every 10 days"},
      {"end date unreadable", "starting from 5 1 with 20 mm to June with 10 mm every 10 days"},
      {"no second with", "starting from 5 1 with 20 mm to 6 1 10 mm every 10 days"},
      {"last amount unreadable", "starting from 5 1 with 20 mm to 6 1 with x mm every 10 days"},
      {"interval zero", "starting from 5 1 with 20 mm to 6 1 with 10 mm every 0 days"},
      {"interval negative", "starting from 5 1 with 20 mm 3 times every -2 days"},
      {"count zero", "starting from 5 1 with 20 mm 0 times every 10 days"},
      {"count unreadable", "starting from 5 1 with 20 mm some times every 10 days"},
      {"neither to nor times", "starting from 5 1 with 20 mm every 10 days"},
      {"second scheme faulty",
       "starting from 5 1 with 20 mm 2 times every 10 days; starting from 6 1 with 5 mm 2 times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    ExpectFatal(
        29,
        std::string("irrigation description for irrigation type 2 is wrong ") +
            irrigation_rule_help,
        [&] { Read(capture, std::string("2\n1 a 3 1 1 2\n2 b 2 1 0 0 ") + c.text + "\n"); });
  }
}

TEST(IrrigationSchedule, MissingKeywordsNamedBeforeHelp) {
  DiagCapture capture;
  // "to" and "times" stand only before the amount, where they are not looked for.
  ExpectFatal(29, "none of the keywords \"to\" or \"times\" could be found!\n", [&] {
    Read(capture, "1\n1 a 2 1 0 0 starting from 5 1 to times with 20 mm every 10 days\n");
  });
  // ExpectFatal above looked for the keyword message; the general help must be on the console as
  // well, so it is searched for separately.
  EXPECT_NE(capture.ConsoleText().find(irrigation_rule_help), std::string::npos);
}

// Dates typed in a method 1 list are refused when they do not exist, whereas a schedule clamps
// them: 2 30 fails here but becomes 2 28 as a schedule's end date. Large counts must fail without
// storage being sized from them: two billion announced dates stop at the first missing one, date
// 2, and a billion repeats stop at the limit of 100000 dates.
TEST(IrrigationTable, FaultyRulesGiveCode29) {
  const struct {
    const char* name;
    const char* body;
    const char* message;
  } cases[] = {
      {"origin unreadable", "2\n1 a 3 1 1 2\n2 b 3 x 1 2\n",
       "for irrigation code 2: code, name, method, or origin could not be read correctly\nrule 2 "
       "of [irrigation_table]: \"x\" where the origin (1 groundwater, 2 surface water) is "
       "expected; a rule holds code, name, method and origin"},
      {"rule missing", "2\n1 a 3 1 1 2\n",
       "for irrigation code 2: code, name, method, or origin could not be read correctly\nrule 2 "
       "of [irrigation_table]: the end of the control file where the code"},
      {"ratio unreadable", "1\n1 a 4 1 none\n",
       "for irrigation code 1: min(ETR/ETP) could not be read correctly\n"},
      {"suction unreadable", "1\n1 a 3 1 1 dry\n",
       "for irrigation code 1: psi_dry or psi_wet could not be read correctly\n"},
      {"count unreadable", "1\n1 a 1 1 1 2 many\n",
       "for irrigation code 1: tabcnt could not be read correctly\n"},
      {"count negative", "1\n1 a 1 1 1 2 -1\n",
       "for irrigation code 1: tabcnt could not be read correctly\n"},
      {"dated amount unreadable", "1\n1 a 1 1 1 2 2 5 1 20 6 x 30\n",
       "for irrigation code 1 month[2] or day[2] or amount[2] could not be read\nrule 1 (a) of "
       "[irrigation_table] counts 2 dates \"month day amount\"; date 2 finds \"x\" where a "
       "number is expected"},
      {"two billion dates announced, one given", "1\n1 a 1 1 1 2 2000000000 5 1 20\n",
       "for irrigation code 1 month[2] or day[2] or amount[2] could not be read\n"},
      {"no rules", "0\n", "the irrigation table needs at least one irrigation rule (row count 0)"},
      {"month 13", "1\n1 a 1 1 1 2 2 5 1 20 13 1 30\n",
       "for irrigation code 1 (a): month[2] = 13, day[2] = 1 is no date\n"},
      {"30 February", "1\n1 a 1 1 1 2 1 2 30 20\n",
       "for irrigation code 1 (a): month[1] = 2, day[1] = 30 is no date\n"},
      {"day 0", "1\n1 a 1 1 1 2 1 4 0 20\n", "month[1] = 4, day[1] = 0 is no date\n"},
      {"negative amount", "1\n1 a 1 1 1 2 2 5 1 20 6 1 -30\n",
       "for irrigation code 1 (a): amount[2] = -30 is no amount (0 mm/day or more)\n"},
      {"negative amount in a schedule",
       "1\n1 a 2 1 1 2 starting from 5 1 with -5 mm 3 times every 2 days\n",
       "for irrigation code 1 (a): the amount -5 mm of"},
      {"negative last amount in a schedule",
       "1\n1 a 2 1 1 2 starting from 5 1 with 5 mm to 6 1 with -1 mm every 7 days\n",
       "for irrigation code 1 (a): the amount -1 mm of"},
      {"a billion repeats",
       "1\n1 a 2 1 1 2 starting from 5 1 with 5 mm 1000000000 times every 2 days\n",
       "(a) gives 1000000000 dates, more than 100000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    ExpectFatal(29, c.message, [&] { Read(capture, c.body); });
  }
  DiagCapture capture;
  // Without a row count no rule has been reached yet, so the failure has its own code 17 instead
  // of the 29 used for faulty rules.
  ExpectFatal(17, "row count of [irrigation_table] (defaults) not found!",
              [&] { Read(capture, "rules\n"); });
}

}  // namespace
