// The text of station-file records: splitting a line into its fields, whole numbers and
// decimal numbers that must fill their field completely, and the dates of the records
// as hours on one time line, so that consecutive records can be checked for their step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace station_text {

// Fields of a line, separated by blanks, tabs and carriage returns.
void SplitFields(std::string_view line, std::vector<std::string_view>& fields);

// The whole field reads as a number: no letters, no second point, no decimal comma.
// "nan" and "inf" are numbers (the caller decides what they mean); a leading '+' is taken.
bool ParseNumber(std::string_view field, double& value);
bool ParseInteger(std::string_view field, long& value);

// What is wrong with a field that does not read as `what` says: the field quoted before
// it, or, when it holds a NUL byte, that its line holds one.
std::string FieldFault(std::string_view field, const char* what);

// Year rule of the records: 1..99 are of the 20th century, so is 0 with a month or day.
long CenturyYear(long year, long month, long day);

// A date of the records: month 1..12, day of that month, hour 0..24.
bool IsRecordDate(long year, long month, long day, long hour);

// Hours since the calendar's epoch; hour 24 is hour 0 of the next day, as in files
// stamped 1 to 24.
long long RecordHours(long year, long month, long day, long hour);

// What a record line holds, and where it is faulty.
struct record_fields {
  long year = 0, month = 0, day = 0, hour = 0;  // as written (no year rule)
  int fault_column = 0;                         // 1-based field of the first fault, 0: none
  std::string fault;                            // what is wrong there
};

// Reads the date (four whole numbers), skips `additional` fields and, when values is
// not null, reads `count` numbers into values[1..count]. False on the first field that is
// missing or not a complete number, with fields.fault_column and fields.fault set. A
// blank line is neither: check for it first.
bool ParseRecord(std::string_view line, int additional, int count, double* values,
                 record_fields& fields);

bool IsBlank(std::string_view line);

}  // namespace station_text
