/*
 * Cuts the lines of a station file into fields and reads them as a date and station values.
 * ParseRecord drives the work: SplitFields yields views into the line, ParseInteger takes the date
 * and ParseNumber the values, and the first failure ends the record with a 1-based column and a
 * message. The date comes back as written: CenturyYear, IsRecordDate and RecordHours work on it
 * separately, and ParseRecord calls none of them.
 */
#include "meteo/stationfile.h"

#include <charconv>

#include "framework/calendar.h"

namespace station_text {

namespace {

constexpr long century_offset = 1900;
constexpr int date_fields = 4;  // year, month, day, hour
constexpr long hours_per_day = 24;

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// from_chars takes no '+'; a sign in front of a digit or point is still a number.
std::string_view WithoutPlus(std::string_view field) {
  // "+5" becomes "5"; "+-5", "++5" and a lone "+" keep their sign, so from_chars rejects them.
  if (field.size() > 1 && field[0] == '+' && field[1] != '-' && field[1] != '+') {
    field.remove_prefix(1);
  }
  return field;
}

}  // namespace

std::string FieldFault(std::string_view field, const char* what) {
  // A quoted NUL byte would end the message there, with the quote left open.
  if (field.find('\0') != std::string_view::npos) return "the line holds a NUL byte";
  return "\"" + std::string(field) + "\" " + what;
}

void SplitFields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSeparator(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsSeparator(line[i])) ++i;
    // Separators at the end of the line leave i == start, which must not add an empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
}

bool ParseNumber(std::string_view field, double& value) {
  field = WithoutPlus(field);
  const char* end = field.data() + field.size();
  const auto result = std::from_chars(field.data(), end, value);
  // from_chars stops at the first character it cannot use, so "3,5" ends at the comma and fails
  // here, though value already holds 3.
  return result.ec == std::errc() && result.ptr == end;
}

bool ParseInteger(std::string_view field, long& value) {
  field = WithoutPlus(field);
  const char* end = field.data() + field.size();
  const auto result = std::from_chars(field.data(), end, value);
  return result.ec == std::errc() && result.ptr == end;
}

long CenturyYear(long year, long month, long day) {
  // 85 gives 1985 and 0/1/1 gives 1900, but 0/0/0 stays year 0.
  const bool old = (year >= 1 && year <= 99) || (year == 0 && (month != 0 || day != 0));
  return old ? year + century_offset : year;
}

bool IsRecordDate(long year, long month, long day, long hour) {
  // The month is tested first, so DaysInMonth is asked only about months 1 to 12.
  return month >= 1 && month <= 12 && day >= 1 && day <= calendar::DaysInMonth(year, month) &&
         hour >= 0 && hour <= hours_per_day;
}

long long RecordHours(long year, long month, long day, long hour) {
  return static_cast<long long>(calendar::DaysSinceEpoch(year, month, day)) * hours_per_day + hour;
}

bool ParseRecord(std::string_view line, int additional, int count, double* values,
                 record_fields& fields) {
  // Keeps its capacity between calls; the views in it point into line and are cleared by the next
  // call.
  thread_local std::vector<std::string_view> split;
  SplitFields(line, split);
  fields.fault_column = 0;
  fields.fault.clear();
  long* date[date_fields] = {&fields.year, &fields.month, &fields.day, &fields.hour};
  for (int i = 0; i < date_fields; ++i) {
    if (static_cast<std::size_t>(i) >= split.size()) {
      fields.fault_column = i + 1;
      fields.fault = "the date needs year, month, day and hour";
      return false;
    }
    if (!ParseInteger(split[i], *date[i])) {
      fields.fault_column = i + 1;
      fields.fault = FieldFault(split[i], "is not a whole number");
      return false;
    }
  }
  if (!values) return true;
  // With additional = 2 station 1 is split[6], reported as column 7; the skipped fields are not
  // checked.
  const std::size_t first = static_cast<std::size_t>(date_fields) + additional;
  for (int k = 1; k <= count; ++k) {
    const std::size_t at = first + static_cast<std::size_t>(k) - 1;
    if (at >= split.size()) {
      fields.fault_column = static_cast<int>(at) + 1;
      fields.fault = "no value for station " + std::to_string(k) + " of " + std::to_string(count);
      return false;
    }
    if (!ParseNumber(split[at], values[k])) {
      fields.fault_column = static_cast<int>(at) + 1;
      fields.fault = FieldFault(split[at], "is not a number");
      return false;
    }
  }
  return true;
}

bool IsBlank(std::string_view line) {
  for (char c : line) {
    if (!IsSeparator(c)) return false;
  }
  return true;
}

}  // namespace station_text
