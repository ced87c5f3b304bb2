/*
 * Reads irrigation rules from a control file into a table whose rules start at index 1, and turns
 * written schedules into lists of dated amounts. ReadIrrigationTable takes the row count and hands
 * each entry to ReadRule, which reads the common head of a rule and then whatever its method
 * needs. For a schedule text, ReadRule passes the rest to ParseIrrigationSchedule, which appends
 * the dates of one scheme after another behind the entry's tabcnt. The month, day and amount
 * vectors run in parallel and keep a filler at index 0. Faulty input is described in the
 * diagnostics stream before irrigation_err::rule is thrown.
 */
#include "control/irrigtable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "control/tables.h"
#include "framework/calendar.h"
#include "framework/diagstream.h"
#include "framework/textio.h"

const char irrigation_rule_help[] =
    "there are 4 possible ways to define irrigation rules:\ntwo schedule variants:\n1.: \"starting "
    "from MM DD with XX mm to MM DD with YY mm every ZZ day\"\n2.: \"starting from MM DD with XX "
    "mm AA times every ZZ days\"\n where MM and DD are Month and day, XX is the first irrigation "
    "amount \n per irrigation event in mm/day, ZZ is the time step (e.g. every 4 days..),\n YY is "
    "the last irrigation amount in mm/day (it is linearly interpolated)\n and AA is a repeat "
    "counter (only in the secound format).\n The model recognises both formats by the different "
    "formats by analysing the\n key-words \"starting from\", \"to\" and \"times\"\n note: there "
    "may be defined multiple irrigation schemes in one row,\n but they have to be of the same type "
    "(1. or 2.) \n and they have to be seperated by a semicolon (;)\n 3.: irrigation control by "
    "demand (1): suction (psi) for start and end of irrigation must be provided\n 4.: irrigation "
    "control by demand (2): ratio between ETR and ETP for irrigation start must be provided\n";

void ReportIrrigationRuleError(diagstream& diag, int rule) {
  diag << "FATAL: irrigation description for irrigation type " << rule << " is wrong "
       << irrigation_rule_help << "[end-entry]";
  // The thrown object is a plain int, so a handler has to catch int; a handler for std::exception
  // does not see it.
  throw irrigation_err::rule;
}

namespace {

// Month to 1..12, then day to 1..days of that month in the year.
void ClampDate(long year, long& month, long& day) {
  // The month goes first because DaysInMonth needs one in 1..12. For 2023, month 2 day 30 becomes
  // 2/28, and month 13 day 31 becomes 12/31.
  month = std::clamp(month, 1L, 12L);
  day = std::clamp(day, 1L, static_cast<long>(calendar::DaysInMonth(year, month)));
}

// Month and day of the n-th date every `every` days from first_day. A Gregorian cycle of
// 400 years brings back the same month and day, so the offset is taken within one cycle.
void NthDate(long first_day, long long n, long every, long& month, long& day) {
  // 400 years of 365 days plus 97 leap days: 146000 + 97.
  constexpr long long cycle_days = 146097;
  // Both factors are reduced before they are multiplied, so the product stays below 146097
  // squared, about 2.1e10, however large the step in the text is. The result is below 146097 and
  // fits a long of 32 bits.
  const long long offset = (n % cycle_days) * (every % cycle_days) % cycle_days;
  const calendar::date d = calendar::DateFromDaysSinceEpoch(first_day + static_cast<long>(offset));
  month = d.month;
  day = d.day;
}

// Reads a number that starts one character after a key word ending at key_end;
// on success end is the position after the number.
template <class Number>
bool NumberAfter(const std::string& text, std::size_t key_end, Number& value, std::size_t& end) {
  static_assert(std::is_same_v<Number, long> || std::is_same_v<Number, double>);
  // A start equal to text.size() is let through: it points at the terminating null, where the
  // conversion finds no number and the function returns false. The skipped character itself is not
  // checked.
  if (key_end + 1 > text.size()) return false;
  const char* start = text.c_str() + key_end + 1;
  char* stop = nullptr;
  Number v;
  if constexpr (std::is_same_v<Number, long>) {
    v = std::strtol(start, &stop, 10);
  } else {
    v = std::strtod(start, &stop);
  }
  // strtol and strtod leave stop at start when there is no number. Returning here keeps value and
  // end as the caller had them.
  if (stop == start) return false;
  value = v;
  end = static_cast<std::size_t>(stop - text.c_str());
  return true;
}

// Two integers, the first one character after the key word.
bool MonthDayAfter(const std::string& text, std::size_t key_end, long& month, long& day,
                   std::size_t& end) {
  // NumberAfter skips one character, so end - 1 makes the second read begin right at end. In
  // "starting from 04 15" the key word ends at 13, the month is read from 14 and ends at 16, and
  // the day is read from 16, its leading blank skipped by strtol.
  return NumberAfter(text, key_end, month, end) && NumberAfter(text, end - 1, day, end);
}

constexpr char kStart[] = "starting from";
constexpr long long max_schedule_dates = 100000;  // all schemes of one rule

}  // namespace

void ParseIrrigationSchedule(const std::string& text, int rule, long year, diagstream& diag,
                             irrigation_table_entry& entry) {
  // ReportIrrigationRuleError does not return, so the code after a fail() may rely on the tested
  // condition being false.
  auto fail = [&] { ReportIrrigationRuleError(diag, rule); };
  std::string rest = text;
  if (rest.find(kStart) == std::string::npos) fail();
  std::size_t start;
  // Each pass handles one scheme and cuts the consumed text off the front of rest, so the next
  // search finds the following scheme. All positions below refer to the shortened text and are
  // invalid after the next erase.
  while ((start = rest.find(kStart)) != std::string::npos) {
    if (rest.find("to") == std::string::npos && rest.find("times") == std::string::npos) fail();
    long m1 = 0, d1 = 0, m2 = 0, d2 = 0, every = 0, times = 0, end_year = year;
    double first_mm = 0, last_mm = 0;
    std::size_t end = 0;
    // sizeof counts the terminating null, so the subtraction gives the 13 characters of the key
    // word.
    if (!MonthDayAfter(rest, start + sizeof(kStart) - 1, m1, d1, end)) fail();
    ClampDate(year, m1, d1);
    const std::size_t with = rest.find("with", start);
    if (with == std::string::npos) fail();
    // Now "with" stands at position 0, and the 4 in the next call is its length.
    rest.erase(0, with);
    if (!NumberAfter(rest, 4, first_mm, end)) fail();

    // The search runs over all the remaining text, later schemes included, so one "to" further on
    // also selects this form. Schemes on one line therefore have to be of the same form.
    const bool to_variant = rest.find("to") != std::string::npos;
    if (to_variant) {
      rest.erase(0, rest.find("to"));
      if (!MonthDayAfter(rest, 2, m2, d2, end)) fail();
      // The month is clamped before the comparison because it decides the end year, and the end
      // year decides how long February is. A scheme from 11/15 to 2/29 laid out from 2023 ends in
      // 2024 and keeps its 29th.
      m2 = std::clamp(m2, 1L, 12L);
      // An end month before the start month lies in the next year.
      end_year = m2 < m1 ? year + 1 : year;
      ClampDate(end_year, m2, d2);
      const std::size_t with2 = rest.find("with");
      if (with2 == std::string::npos) fail();
      rest.erase(0, with2 + 4);
      if (!NumberAfter(rest, 0, last_mm, end)) fail();
    } else if (rest.find("times") != std::string::npos) {
      // Equal first and last amounts make the interpolation below yield a constant.
      last_mm = first_mm;
      // The text still begins at "with XX mm", so this is the unit behind the amount; the repeat
      // counter follows it.
      const std::size_t mm = rest.find("mm");
      if (mm == std::string::npos) fail();
      rest.erase(0, mm + 2);
      if (!NumberAfter(rest, 0, times, end)) fail();
      if (times < 1) fail();  // no date at all
    } else {
      diag << "FATAL: none of the keywords \"to\" or \"times\" could be found!\n"
           << "[end-entry]";
      fail();
    }
    const std::size_t every_at = rest.find("every");
    if (every_at == std::string::npos) fail();
    rest.erase(0, every_at + 5);
    if (!NumberAfter(rest, 0, every, end)) fail();
    if (every < 1) fail();  // the dates would never advance
    // Drops the step that was just read. What remains starts behind it, with the rest of the line
    // and any further scheme.
    rest.erase(0, end);
    // strtod also accepts negative numbers, "nan" and "inf". NaN fails the comparison with 0,
    // infinity fails isfinite, and both end in the message.
    for (const double mm : {first_mm, last_mm}) {
      if (mm >= 0 && std::isfinite(mm)) continue;
      diag << "FATAL: for irrigation code " << rule << " (" << entry.name << "): the amount " << mm
           << " mm of \"" << text.c_str() << "\" is no amount (0 mm/day or more)\n"
           << "[end-entry]";
      throw irrigation_err::rule;
    }

    // Dates every `every` days from the first; in the "to" variant as long as they do
    // not pass the end date (a start after the end in the same month gives one date).
    const long first_day = calendar::DaysSinceEpoch(year, m1, d1);
    long long span = 0;
    if (to_variant && !(m1 == m2 && d1 > d2))
      span = calendar::DaysSinceEpoch(end_year, m2, d2) - first_day;
    // From 4/1 to 4/30 every 7 days the span is 29, and 29 / 7 + 1 gives 5 dates: April 1, 8, 15,
    // 22 and 29. The end date itself is hit when the step divides the span; a span of 0 gives one
    // date.
    const long long count = to_variant ? span / every + 1 : times;
    // Dates repeat every year: a count beyond this is a typing error, not a schedule.
    if (count > max_schedule_dates - entry.tabcnt) {
      diag << "FATAL: irrigation description for irrigation type " << rule << " (" << entry.name
           << ") gives " << count << " dates, more than " << max_schedule_dates << "\n"
           << "[end-entry]";
      throw irrigation_err::rule;
    }
    const int s = entry.tabcnt + 1;
    const int last = entry.tabcnt + static_cast<int>(count);
    // Growing by resize keeps the dates of earlier schemes; index 0 stays the filler, hence the
    // extra slot.
    entry.month.resize(static_cast<std::size_t>(last) + 1);
    entry.day.resize(entry.month.size());
    entry.amount.resize(entry.month.size());
    for (int i = s; i <= last; ++i) {
      NthDate(first_day, i - s, every, entry.month[i], entry.day[i]);
      // The last amount falls on the last generated date, not on the written end date. Five dates
      // from 10 to 30 mm get 10, 15, 20, 25 and 30. A single date would divide by zero here, so it
      // takes the last amount directly.
      entry.amount[i] =
          last == s ? last_mm : first_mm + (last_mm - first_mm) * (i - s) / (last - s);
    }
    entry.tabcnt = last;
  }
}

namespace {

// The conversion skips white space including line ends, so a rule's numbers may be spread over
// several lines. Both a word that is no number and the end of the file give false.
bool ScanInt(std::FILE* file, int& v) {
  return std::fscanf(file, "%d", &v) == 1;
}
bool ScanLong(std::FILE* file, long& v) {
  return std::fscanf(file, "%ld", &v) == 1;
}
bool ScanDouble(std::FILE* file, double& v) {
  return std::fscanf(file, "%lf", &v) == 1;
}

// What stands where a value could not be read: the next word, or the end of the file.
std::string FoundText(std::FILE* file) {
  // A failed fscanf leaves the character that did not fit in the stream, so the next word read
  // here shows what stood in the number's place.
  std::string token;
  if (!textio::ReadToken(file, token)) return "the end of the control file";
  return "\"" + token + "\"";
}

// The layout of a rule, for a rule that does not follow it.
constexpr char rule_layout[] =
    "; a rule holds code, name, method and origin, then method 1: psi_dry, psi_wet, the count "
    "n and n dates \"month day amount\"; method 2: psi_dry, psi_wet and the schedule text; "
    "method 3: psi_dry and psi_wet; method 4: min(ETR/ETP)\n";

[[noreturn]] void RuleFatal(diagstream& diag, std::FILE* file, int rule, const char* what,
                            const char* expected) {
  diag << "FATAL: for irrigation code " << rule << what << "rule " << rule
       << " of [irrigation_table]: " << FoundText(file).c_str() << " where " << expected
       << " is expected" << rule_layout << "[end-entry]";
  throw irrigation_err::rule;
}

// Reads the head shared by all methods, then branches. Method 4 returns early with fixed
// thresholds, and the others read two thresholds first; methods 1 and 2 then go on to fill the
// date vectors.
void ReadRule(std::FILE* file, diagstream& diag, int i, long year, irrigation_table_entry& e) {
  const char* head = ": code, name, method, or origin could not be read correctly\n";
  if (!ScanInt(file, e.code)) RuleFatal(diag, file, i, head, "the code (a whole number)");
  if (!textio::ReadToken(file, e.name)) RuleFatal(diag, file, i, head, "the name");
  if (!ScanInt(file, e.method)) RuleFatal(diag, file, i, head, "the method (1 to 4)");
  if (!ScanInt(file, e.origin))
    RuleFatal(diag, file, i, head, "the origin (1 groundwater, 2 surface water)");
  if (e.method == irrigation_method::et_demand) {
    if (!ScanDouble(file, e.min_ETR2ETP))
      RuleFatal(diag, file, i, ": min(ETR/ETP) could not be read correctly\n", "a number");
    e.psi_dry = et_demand_psi_dry_m;
    e.psi_wet = et_demand_psi_wet_m;
    return;
  }
  // The second read is skipped when the first fails, so the message shows the word that stopped
  // the first.
  if (!ScanDouble(file, e.psi_dry) || !ScanDouble(file, e.psi_wet))
    RuleFatal(diag, file, i, ": psi_dry or psi_wet could not be read correctly\n", "a suction [m]");
  if (e.method == irrigation_method::date_list) {
    if (!ScanInt(file, e.tabcnt))
      RuleFatal(diag, file, i, ": tabcnt could not be read correctly\n",
                "the number of dates (a whole number)");
    // A count of 0 passes and gives a rule without dates.
    if (e.tabcnt < 0) {
      diag << "FATAL: for irrigation code " << i << ": tabcnt could not be read correctly\n"
           << "rule " << i << " (" << e.name.c_str()
           << ") of [irrigation_table]: the number of dates " << e.tabcnt << " is below 0"
           << "[end-entry]";
      throw irrigation_err::rule;
    }
    // Grown as the dates are read: the count alone must not size the tables.
    e.month.assign(1, 0);
    e.day.assign(1, 0);
    e.amount.assign(1, 0.0);
    // With the filler in slot 0, each push_back puts date k at index k.
    for (int k = 1; k <= e.tabcnt; ++k) {
      long month = 0, day = 0;
      double amount = 0;
      const bool read = ScanLong(file, month) && ScanLong(file, day) && ScanDouble(file, amount);
      e.month.push_back(month);
      e.day.push_back(day);
      e.amount.push_back(amount);
      if (!read) {
        diag << "FATAL: for irrigation code " << i << " month[" << k << "] or day[" << k
             << "] or amount[" << k << "] could not be read\n"
             << "rule " << i << " (" << e.name.c_str() << ") of [irrigation_table] counts "
             << e.tabcnt << " dates \"month day amount\"; date " << k << " finds "
             << FoundText(file).c_str() << " where a number is expected"
             << "[end-entry]";
        throw irrigation_err::rule;
      }
      // Dates carry no year: 29 February is a date of the leap years.
      const long m = e.month[k], d = e.day[k];
      // The month is tested first, so DaysInMonth is called with 1..12. The leap year 2000 lets
      // 2/29 through and still refuses 2/30.
      if (m < 1 || m > 12 || d < 1 || d > calendar::DaysInMonth(2000, m)) {
        diag << "FATAL: for irrigation code " << i << " (" << e.name << "): month[" << k
             << "] = " << m << ", day[" << k << "] = " << d << " is no date\n"
             << "[end-entry]";
        throw irrigation_err::rule;
      }
      // Written as a negated comparison so that NaN, which fscanf can read, is refused along with
      // negative amounts.
      if (!(e.amount[k] >= 0) || !std::isfinite(e.amount[k])) {
        diag << "FATAL: for irrigation code " << i << " (" << e.name << "): amount[" << k
             << "] = " << e.amount[k] << " is no amount (0 mm/day or more)\n"
             << "[end-entry]";
        throw irrigation_err::rule;
      }
    }
  } else if (e.method == irrigation_method::schedule) {
    std::string schedule;
    AppendLine(file, schedule);
    // tabcnt is still 0 for this method, so the first scheme fills from index 1.
    e.month.assign(1, 0);
    e.day.assign(1, 0);
    e.amount.assign(1, 0.0);
    ParseIrrigationSchedule(schedule, i, year, diag, e);
  }
}

}  // namespace

std::unique_ptr<irrigation_table_entry[]> ReadIrrigationTable(std::FILE* file, diagstream& diag,
                                                              const std::string& object_name,
                                                              long year) {
  const int n = ReadRowCount(file, diag, "[irrigation_table]", object_name, irrigation_err::rule);
  // Zero rules are refused here, while ReadLanduseTable accepts an empty table.
  if (n < 1) {
    diag << "FATAL: the irrigation table needs at least one irrigation rule (row count " << n
         << ")\n"
         << "[end-entry]";
    throw irrigation_err::rule;
  }
  auto table = NewCodedTable<irrigation_table_entry>(n);
  // The index i, not the rule's code, is the number that the messages call the rule.
  for (int i = 1; i <= n; ++i) ReadRule(file, diag, i, year, table[i]);
  return table;
}
