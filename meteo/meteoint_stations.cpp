// Station files: the header with the stations, the search for the start record, the
// read-ahead in blocks with the file reopened at a saved offset, and the advance of the
// model clock record by record.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framework/calendar.h"
#include "framework/textio.h"
#include "meteo/meteoint.h"
#include "meteo/stationfile.h"

namespace {

// -- constants --

constexpr int date_columns = 4;        // year, month, day, hour
constexpr long century_offset = 1900;  // added to two-digit years
// The title and the four station lines. FindStationStart and SearchStartDate both pass over this
// many lines before they look for a date.
constexpr int lines_before_records = 5;

// The carriage return counts as a separator so that the last token of a line with Windows line
// ends does not carry one.
bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// A station column on line 2 holds an altitude: a token that starts like a number.
bool BeginsWithNumber(std::string_view token) {
  // Only the beginning is tested: "-.5" and "12abc" pass, "+x" and "." do not.
  // ReadStationDescription counts stations with this and later rejects "12abc" when it parses the
  // whole field.
  std::size_t i = 0;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
  if (i < token.size() && token[i] == '.') ++i;
  // The cast matters: isdigit is undefined for negative values, which a plain char beyond ASCII
  // can have.
  return i < token.size() && std::isdigit(static_cast<unsigned char>(token[i]));
}

// Takes the year first but writes the day first: (2001, 3, 9, 12) gives "9.3.2001 12 h".
std::string DateText(long year, long month, long day, long hour) {
  return std::to_string(day) + "." + std::to_string(month) + "." + std::to_string(year) + " " +
         std::to_string(hour) + " h";
}

// The file of a reader, closed when a failure unwinds past it.
class StationFile {
 public:
  // A failed open does not throw here; get() then returns null, and the caller has to test it
  // before reading.
  StationFile(const std::string& name) : file(std::fopen(name.c_str(), "r")) {}
  ~StationFile() {
    if (file) std::fclose(file);
  }
  // A copy would hold the same FILE pointer, and the two destructors would close it twice.
  StationFile(const StationFile&) = delete;
  StationFile& operator=(const StationFile&) = delete;
  std::FILE* get() const { return file; }
  // Closes early so that the caller can see the result of fclose. The pointer is cleared so that
  // the destructor does not close the file again. Needs an open file, since fclose must not be
  // given null.
  int Close() {
    const int result = std::fclose(file);
    file = nullptr;
    return result;
  }

 private:
  std::FILE* file;
};

}  // namespace

// -- text helpers --

namespace meteo_text {

// For "  ab cd" the scan starts the token at 2 and stops at 4, giving "ab". The token is
// overwritten even when the result is false; it is then empty.
bool FirstToken(const std::string& text, std::string& token) {
  std::size_t i = 0;
  while (i < text.size() && IsSeparator(text[i])) ++i;
  const std::size_t start = i;
  while (i < text.size() && !IsSeparator(text[i])) ++i;
  token.assign(text, start, i - start);
  return !token.empty();
}

void SplitTokens(const std::string& text, std::vector<std::string>& tokens) {
  tokens.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsSeparator(text[i])) ++i;
    // Nothing is added when the text ends in separators, so neither runs of blanks nor a blank
    // tail produce empty tokens.
    if (i > start) tokens.emplace_back(text, start, i - start);
  }
}

// Consumes the newline too, leaving the file at the start of the next line; at the end of the file
// it simply returns.
void SkipLine(std::FILE* file) {
  int ch = std::fgetc(file);
  while (ch != EOF && ch != '\n') ch = std::fgetc(file);
}

// Consumes white space across line ends, so trailing blank lines count as the end. The first other
// character is pushed back, and the next read begins with it.
bool AtEndOfRecords(std::FILE* file) {
  int ch = std::fgetc(file);
  while (ch != EOF && std::isspace(ch)) ch = std::fgetc(file);
  if (ch == EOF) return true;
  std::ungetc(ch, file);
  return false;
}

// Years 1 to 99 are moved by 1900: 95 becomes 1995 and 5 becomes 1905. Year 0 becomes 1900 only
// with zero_is_old; otherwise it stays 0. Larger and negative years are returned unchanged.
long CenturyYear(long year, bool zero_is_old) {
  return (year >= 1 && year <= 99) || (year == 0 && zero_is_old) ? year + century_offset : year;
}

}  // namespace meteo_text

using meteo_text::AtEndOfRecords;
using meteo_text::CenturyYear;
using meteo_text::SplitTokens;

// -- reading and checking lines --

bool meteointerpol::ReadStationLine(int f, std::FILE* file, long& line_number) {
  // The text goes into the member line, which every reader in this class shares; whatever a caller
  // still needs from the previous line must be used before the next call.
  const bool read = textio::ReadLine(file, line);
  // A directory opens, but reading it fails; so may a disk. Only the end of the file ends.
  if (std::ferror(file)) {
    Fatal("\nerror reading " + station_file_name[f] + " after line " + std::to_string(line_number) +
              ": " + std::strerror(errno),
          meteo_err::station_file);
  }
  // Counts only lines really read, so after a failed read the number is still that of the last
  // line.
  if (read) ++line_number;
  return read;
}

void meteointerpol::RecordFault(int f, long line_number, int column, const std::string& what) {
  // Columns are counted from 1 in the message, so callers holding a field index add 1 to it.
  Fatal("\nerror reading " + station_file_name[f] + ", line " + std::to_string(line_number) +
            ", column " + std::to_string(column) + ": " + what,
        meteo_err::station_file);
}

// A record must carry a date, and follow the one before it by the step of the file's
// first two records; anything else would shift every later record against the clock.
void meteointerpol::CheckRecordDate(int f, const station_text::record_fields& r, long line_number) {
  // The century is added before the date is tested, because whether 29 February exists depends on
  // the full year.
  const long year = station_text::CenturyYear(r.year, r.month, r.day);
  if (!station_text::IsRecordDate(year, r.month, r.day, r.hour)) {
    Fatal("\nerror in date columns of " + station_file_name[f] + ", line " +
              std::to_string(line_number) + ": " + DateText(year, r.month, r.day, r.hour) +
              " is not a date",
          meteo_err::step_date);
  }
  // One running count of hours makes steps comparable across the ends of days, months and years.
  const long long hours = station_text::RecordHours(year, r.month, r.day, r.hour);
  record_check& c = record_checks[f];
  // A line of 0 means that no record has been accepted since the check was reset; the first record
  // is only stored, having nothing to be compared with.
  if (c.line > 0) {
    const long long step = hours - c.hours;
    // The first positive difference fixes the step for the rest of the file. Records at 0 h and 1
    // h set it to 1; a next record at 3 h differs by 2 and is fatal.
    if (c.step == 0 && step > 0) c.step = step;
    if (step != c.step) {
      const std::string expected =
          c.step > 0 ? "by " + std::to_string(c.step) + " h, the step of its first two records"
                     : "in time";
      Fatal("\nerror in date columns of " + station_file_name[f] + ": line " +
                std::to_string(c.line) + " holds " +
                DateText(c.date[3], c.date[2], c.date[1], c.date[0]) + ", line " +
                std::to_string(line_number) + " holds " + DateText(year, r.month, r.day, r.hour) +
                " (a gap, a duplicate or a record out of order);\nthe records must follow one "
                "another " +
                expected,
            meteo_err::step_date);
    }
  }
  // Becomes the predecessor for the next call. The date is kept as hour, day, month, year, with
  // the century in the year; CheckStationRecords reads it back in that order to find the end date.
  c.hours = hours;
  c.line = line_number;
  c.date[0] = r.hour;
  c.date[1] = r.day;
  c.date[2] = r.month;
  c.date[3] = year;
}

// -- station header --

void meteointerpol::ReadStationDescription(int f) {
  const std::string& file_name = station_file_name[f];
  *diag << "reading station description for " << name << " from " << file_name << " ..."
        << "[end-entry]";
  // Tested before the sum below: a negative count would place the first station within the date
  // columns, or wrap around in the unsigned type.
  if (additional_columns[f] < 0) {
    Fatal("\nerror reading " + file_name + ": AdditionalColumns= must not be negative",
          meteo_err::station_file);
  }
  StationFile file(file_name);
  if (!file.get())
    Fatal("\nerror opening " + file_name + ": " + std::strerror(errno), meteo_err::station_file);

  // Also the index of the first station's field: with 2 additional columns it is 6, which messages
  // report as column 7.
  const std::size_t leading = static_cast<std::size_t>(date_columns + additional_columns[f]);
  // The fields are views, not copies, so they have to be split anew after each header line is
  // read.
  std::vector<std::string_view> fields;
  long line_number = 0;
  // A header line that is not there is named as such, not as an empty line.
  const auto header_line = [&](const char* what) {
    if (ReadStationLine(f, file.get(), line_number)) return;
    Fatal("\nerror reading " + file_name + ": " +
              (line_number == 0 ? std::string("the file is empty")
                                : "the file ends after line " + std::to_string(line_number)) +
              "; line " + std::to_string(line_number + 1) + " of a station file holds " + what +
              " (line 1 a title, lines 2 to 5 the stations' altitudes, x, y and names, each "
              "after the " +
              std::to_string(leading) + " date and additional columns)",
          meteo_err::station_file);
  };
  // The title is read only to move on and to notice an empty file.
  header_line("a title");
  header_line("the stations' altitudes");
  station_text::SplitFields(line, fields);
  int n = 0;
  // The first field that does not begin like a number ends the stations, so a remark may follow
  // the altitudes. With 4 leading columns, "0 0 0 0 120 85 m" gives n = 2.
  for (std::size_t i = leading; i < fields.size(); ++i, ++n)
    if (!BeginsWithNumber(fields[i])) break;
  // A field with a NUL byte ends the count: stations after it would be lost unsaid.
  const std::size_t stop = leading + static_cast<std::size_t>(n);
  if (stop < fields.size() && fields[stop].find('\0') != std::string_view::npos)
    RecordFault(f, line_number, static_cast<int>(stop) + 1, "the line holds a NUL byte");
  station_count[f] = n;
  if (n == 0) {
    Fatal("\nerror reading " + file_name + ", line 2: no station altitude after the " +
              std::to_string(leading) + " date and additional columns" +
              (fields.size() > leading
                   ? "; column " + std::to_string(leading + 1) + " holds \"" +
                         std::string(fields[leading]) + "\", not a number"
                   : "; the line holds " + std::to_string(fields.size()) + " columns"),
          meteo_err::station_file);
  }

  // Stations are numbered from 1; element 0 is unused in all four arrays.
  const std::size_t size = static_cast<std::size_t>(n) + 1;
  station_altitude[f].assign(size, 0.0);
  station_x[f].assign(size, 0.0);
  station_y[f].assign(size, 0.0);
  station_value[f].assign(size, MissingMarker());
  *diag << " (" << n << ") Stationen "
        << "[end-entry]";

  // Line by line, so that text after the stations of line 2 shifts nothing; every
  // altitude and coordinate must be a complete number.
  std::vector<double>* rows[3] = {&station_altitude[f], &station_x[f], &station_y[f]};
  const char* what[3] = {"altitude", "x coordinate", "y coordinate"};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      header_line(k == 1 ? "the stations' x coordinates" : "the stations' y coordinates");
      station_text::SplitFields(line, fields);
    }
    for (int i = 1; i <= n; ++i) {
      // With 4 leading columns station 1 is at index 4, reported as column 5. A row shorter than
      // the altitude line is caught before the field is touched.
      const std::size_t at = leading + static_cast<std::size_t>(i) - 1;
      if (at >= fields.size()) {
        RecordFault(f, line_number, static_cast<int>(at) + 1,
                    std::string("no ") + what[k] + " for station " + std::to_string(i));
      }
      double& value = (*rows[k])[i];
      // The number is written straight into the station array; the second test turns away
      // infinities and NaN, which would otherwise spread through the interpolation.
      if (!station_text::ParseNumber(fields[at], value) || !std::isfinite(value)) {
        RecordFault(f, line_number, static_cast<int>(at) + 1,
                    station_text::FieldFault(fields[at], "is not a finite number"));
      }
    }
  }
  if (file.Close() != 0) Fatal("error closing " + file_name, meteo_err::station_close);
}

// -- start record --

void meteointerpol::FindStationStart(int f) {
  const std::string& file_name = station_file_name[f];
  *diag << "looking for starting date " << start_day << "." << start_month << "." << start_year
        << " for " << name << " in " << file_name << "[end-entry]";
  StationFile file(file_name);
  if (!file.get()) Fatal("\nerror opening file " + file_name, meteo_err::station_file);

  const int n = station_count[f];
  for (int i = 1; i <= n; ++i) station_value[f][i] = MissingMarker();
  // The chain of date checks starts afresh with the first record of the file, so the records
  // before the start date are checked for their step as well.
  record_checks[f] = record_check{};

  long line_number = 0;
  // Turns false when the file ends within the header; the search is then skipped and the start
  // date reported as not found.
  bool header = true;
  for (int i = 0; i < lines_before_records && header; ++i)
    header = ReadStationLine(f, file.get(), line_number);

  bool dots = false, found = false;
  station_text::record_fields r;
  while (header && !found && ReadStationLine(f, file.get(), line_number)) {
    if (station_text::IsBlank(line)) continue;
    // No stations are asked for during the search: only the dates matter, and the values of
    // records before the start are not parsed.
    if (!station_text::ParseRecord(line, additional_columns[f], 0, nullptr, r))
      RecordFault(f, line_number, r.fault_column, r.fault);
    if (r.year == 0 && r.month == 0 && r.day == 0) break;  // the end of the data
    CheckRecordDate(f, r, line_number);
    file_year[f] = station_text::CenturyYear(r.year, r.month, r.day);
    file_month[f] = r.month;
    file_day[f] = r.day;
    file_hour[f] = r.hour;
    found = file_day[f] == start_day && file_month[f] == start_month &&
            file_year[f] == start_year && file_hour[f] == start_hour;
    // One dot of progress for each first of a month at hour 0, or at an hour above 23 for files
    // that count to 24.
    if (!found && (file_hour[f] == 0 || file_hour[f] > 23) && file_day[f] == 1) {
      *diag << ".";
      dots = true;
    }
  }
  if (!found) {
    *diag << "FATAL: \nfile " << file_name << " dosnt contain date " << start_day << "."
          << start_month << "." << start_year << ", hour " << start_hour << "(feof)!"
          << "[end-entry]";
    throw meteo_err::start_date;
  }

  std::vector<double>& values = station_value[f];
  // The loop stopped without reading on, so line still holds the start record; it is parsed a
  // second time, now with its values.
  if (!station_text::ParseRecord(line, additional_columns[f], n, values.data(), r))
    RecordFault(f, line_number, r.fault_column, r.fault);
  // In single precision, as every later record is held.
  for (int i = 1; i <= n; ++i) values[i] = static_cast<float>(StoredValue(values[i]));
  UpdateAllEqual(f);
  if (dots) *diag << "[end-entry]";
  // The saved offset is that of the byte after the start record. CheckStationRecords and the first
  // ReadStationBlock both continue from there, and the line number goes along with it for their
  // messages.
  station_record_line[f] = line_number;
  station_next_line[f] = line_number + 1;
  station_position[f] = std::ftell(file.get());
  if (file.Close() != 0) Fatal("error closing " + file_name, meteo_err::station_close);
}

// The records from the start record to the end date: dates, steps and values are checked
// before the run begins.
void meteointerpol::CheckStationRecords(int f) {
  const std::string& file_name = station_file_name[f];
  // A reference, not a copy: CheckRecordDate updates it, so the loop's end test sees the record
  // just accepted. On entry it holds the start record, which the first record read here must
  // follow.
  const record_check& c = record_checks[f];
  if (calendar::DateStamp(file_year[f], file_month[f], file_day[f], file_hour[f]) >= end_stamp)
    return;

  StationFile file(file_name);
  if (!file.get()) Fatal("\nerror opening file " + file_name, meteo_err::station_file);
  std::fseek(file.get(), station_position[f], SEEK_SET);
  // One less than the next line, because ReadStationLine counts up with each line it reads.
  long line_number = station_next_line[f] - 1;
  std::vector<double> values(static_cast<std::size_t>(station_count[f]) + 1);
  station_text::record_fields r;
  while (ReadStationLine(f, file.get(), line_number)) {
    if (station_text::IsBlank(line)) continue;
    if (!station_text::ParseRecord(line, additional_columns[f], station_count[f], values.data(),
                                   r)) {
      // The end mark needs no values.
      if (!(r.fault_column > date_columns && r.year == 0 && r.month == 0 && r.day == 0))
        RecordFault(f, line_number, r.fault_column, r.fault);
    }
    // A record dated 0 0 0 marks the end of the data; it must be recognised before the date check,
    // which would refuse it.
    if (r.year == 0 && r.month == 0 && r.day == 0) break;
    CheckRecordDate(f, r, line_number);
    // Tested after the check, so the first record at or past the end date is still verified; later
    // ones are not looked at. The saved position is left alone for ReadStationBlock.
    if (calendar::DateStamp(c.date[3], c.date[2], c.date[1], c.date[0]) >= end_stamp) break;
  }
  file.Close();
}

bool meteointerpol::SearchStartDate(std::FILE* file, int f, bool& dots) {
  // The file must stand at its beginning, as the header lines are skipped from the current
  // position.
  for (int i = 0; i < lines_before_records; ++i) meteo_text::SkipLine(file);
  auto is_start = [&] {
    return file_day[f] == start_day && file_month[f] == start_month && file_year[f] == start_year &&
           file_hour[f] == start_hour;
  };
  while (!is_start()) {
    // Taken before the read, since CheckGridListLine is given the offset at which the line begins.
    const long line_start = std::ftell(file);
    if (!textio::ReadLine(file, line)) {
      // A directory opens but cannot be read; only the end of the file ends the search.
      if (std::ferror(file)) {
        Fatal("\nerror reading " + station_file_name[f] + ": " + std::strerror(errno),
              meteo_err::station_file);
      }
      break;
    }
    CheckGridListLine(file, line_start);
    if (std::sscanf(line.c_str(), "%ld%ld%ld%ld", &file_year[f], &file_month[f], &file_day[f],
                    &file_hour[f]) != date_columns)
      continue;
    // Year 0 is taken as 1900 here.
    file_year[f] = CenturyYear(file_year[f], true);
    if ((file_hour[f] == 0 || file_hour[f] > 23) && file_day[f] == 1) {
      *diag << ".";
      dots = true;
    }
  }
  return is_start();
}

// -- read-ahead --

void meteointerpol::ReadStationBlock(int f) {
  const std::string& file_name = station_file_name[f];
  // A record beyond the checked ones that cannot be read ends the run only when reached.
  if (!station_fault[f].empty()) Fatal(station_fault[f], meteo_err::station_file);
  StationFile file(file_name);
  if (!file.get()) Fatal("\nerror opening file " + file_name, meteo_err::station_file);
  // Each block reopens the file and goes on where the previous block, or FindStationStart, left
  // off; no file stays open between blocks.
  std::fseek(file.get(), station_position[f], SEEK_SET);

  const int n = station_count[f];
  std::vector<double>& parsed = station_parse_values[f];
  parsed.assign(static_cast<std::size_t>(n) + 1, 0.0);
  long line_number = station_next_line[f] - 1;
  // Counts the records stored. Slots are used from 1, so after the loop it is also the last filled
  // slot.
  long index = 0;
  bool ended = false;
  station_text::record_fields r;
  while (index < station_block_capacity[f]) {
    if (!ReadStationLine(f, file.get(), line_number)) {
      ended = true;
      break;
    }
    if (station_text::IsBlank(line)) continue;
    const bool read = station_text::ParseRecord(line, additional_columns[f], n, parsed.data(), r);
    // An end mark may lack its values: a fault beyond the four date columns is then ignored, while
    // one within them is not.
    const bool end_mark =
        r.year == 0 && r.month == 0 && r.day == 0 && (read || r.fault_column > date_columns);
    if (!read && !end_mark) {
      // Needed now: fatal at once; else when the reader gets there.
      if (index == 0) RecordFault(f, line_number, r.fault_column, r.fault);
      // The records before the fault are still delivered. If the eighth record of a block is
      // unreadable, index is 7 and the capacity is cut to 7; the advance after those seven calls
      // this method again, which then reports the stored text.
      station_fault[f] = "\nerror reading " + file_name + ", line " + std::to_string(line_number) +
                         ", column " + std::to_string(r.fault_column) + ": " + r.fault;
      break;
    }
    dated_row& row = station_block[f][static_cast<std::size_t>(++index)];
    station_block_lines[f][static_cast<std::size_t>(index)] = line_number;
    row.year = r.year;
    row.month = r.month;
    row.day = r.day;
    row.hour = r.hour;
    // Rounded to single precision like the start record. An end mark gets zeros, because parsing
    // may have stopped before its values.
    for (int i = 1; i <= n; ++i)
      row.values[i] = end_mark ? 0.f : static_cast<float>(StoredValue(parsed[i]));
  }
  // Not a single record was left, so there is nothing to hand out. With some records read, an end
  // mark is appended instead and the end is noticed when the reader reaches it.
  if (index == 0 && ended) {
    end_of_data = true;
  } else {
    if (ended) {
      // The end of the file is the end mark of the last block.
      dated_row& row = station_block[f][static_cast<std::size_t>(++index)];
      row.year = row.month = row.day = row.hour = 0;
    }
    // The capacity doubles as the number of filled slots, by which NextStationRecord knows that a
    // block is used up. The end mark above always fits, since a read that hits the end happens
    // only while index is below the capacity.
    if (ended || index < station_block_capacity[f]) station_block_capacity[f] = index;
    station_read_index[f] = 1;
  }
  station_next_line[f] = line_number + 1;
  station_position[f] = std::ftell(file.get());
  if (file.Close() != 0) Fatal("error closing " + file_name, meteo_err::station_close);
}

// -- advance --

void meteointerpol::NextStationRecord(int f) {
  // The record of the end date is the last one interpolated.
  if (calendar::DateStamp(file_year[f], file_month[f], file_day[f], file_hour[f]) >= end_stamp) {
    end_of_data = true;
    return;
  }
  // Past the last slot the block is used up; the refill sets the index back to 1 or, with no
  // record left, sets end_of_data, hence the test that follows.
  if (station_read_index[f] > station_block_capacity[f]) ReadStationBlock(f);
  if (end_of_data) return;

  const dated_row& row = station_block[f][static_cast<std::size_t>(station_read_index[f])];
  if (row.year == 0 && row.month == 0 && row.day == 0) {
    // Returns before the date and values are touched, so they stay those of the last real record.
    end_of_data = true;
    return;
  }
  // The blocks keep years as written in the file; the century is added only here.
  file_year[f] = station_text::CenturyYear(row.year, row.month, row.day);
  file_month[f] = row.month;
  file_day[f] = row.day;
  file_hour[f] = row.hour;
  const int n = station_count[f];
  std::vector<double>& values = station_value[f];
  for (int i = 1; i <= n; ++i) values[i] = row.values[i];
  station_record_line[f] = station_block_lines[f][static_cast<std::size_t>(station_read_index[f])];
  UpdateAllEqual(f);
  // Advanced last, because the row and its line number above are both looked up with the current
  // index.
  ++station_read_index[f];
}

void meteointerpol::UpdateAllEqual(int f) {
  // Stays 1 when fewer than two values are valid. Values 3, 5, 3 give lo = 3 and hi = 5, and the
  // flag becomes 0.
  all_equal[f] = 1;
  const double valid_min = -input_nodata;
  bool any = false;
  double lo = 0, hi = 0;
  for (int i = 1; i <= station_count[f]; ++i) {
    const double v = station_value[f][i];
    if (v < valid_min) continue;
    if (!any) {
      // The first valid value sets both limits; starting from 0 would make equal values such as 4,
      // 4 look different.
      lo = hi = v;
      any = true;
    } else if (v < lo) {
      lo = v;
    } else if (v > hi) {
      hi = v;
    }
  }
  if (any && lo != hi) all_equal[f] = 0;
}

void meteointerpol::ReadNextData() {
  if (IsStationMethod(method)) {
    // The first file sets the model clock; every further file has to arrive at the same date and
    // hour.
    NextStationRecord(0);
    hour = file_hour[0];
    day = file_day[0];
    month = file_month[0];
    year = file_year[0];
    bool same = true;
    for (int f = 1; f < station_file_count; ++f) {
      // end_of_data is shared by the files. If file 0 has just set it, the others return without
      // taking a record and the dates still agree. If a later file ends while file 0 has moved on,
      // its date stays behind and the mismatch is fatal.
      NextStationRecord(f);
      same = same && file_hour[f] == hour && file_day[f] == day && file_month[f] == month &&
             file_year[f] == year;
    }
    if (!same) {
      *diag << "FATAL: error reading date from stationfiles:"
            << "[end-entry]";
      for (int f = 0; f < station_file_count; ++f)
        *diag << "file " << station_file_name[f] << ": YYYY=" << file_year[f]
              << ", MM=" << file_month[f] << ", DD=" << file_day[f] << ", HH=" << file_hour[f]
              << "[end-entry]";
      *diag << "[end-entry]";
      throw meteo_err::two_files;
    }
  }
  if (method == 2 || method == 3) {
    // The clock as it stood before the regression record is read; for method 3 that record must
    // carry the same date.
    const long remembered[4] = {hour, day, month, year};
    NextRegressionRecord(1);
    if (method == 3 && (hour != remembered[0] || day != remembered[1] || month != remembered[2] ||
                        year != remembered[3]))
      ThrowRegressionDateError(remembered);
  }
  if (method == 9) {
    // The grid list has no station records; its entry's date, held in the slots of file 0, becomes
    // the model clock.
    NextGridListEntry();
    hour = file_hour[0];
    day = file_day[0];
    month = file_month[0];
    year = file_year[0];
  }
}
