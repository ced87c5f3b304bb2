// Station files: the header with the stations, the search for the start record, the
// read-ahead in blocks with the file reopened at a saved offset, and the advance of the
// model clock record by record.
#include <cctype>
#include <cstdlib>

#include "framework/calendar.h"
#include "framework/textio.h"
#include "meteo/meteoint.h"

namespace {

// -- constants --

constexpr int date_columns = 4;        // year, month, day, hour
constexpr int header_lines = 4;        // the lines before the skipped fifth
constexpr long century_offset = 1900;  // added to two-digit years

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// A station column on line 2 holds an altitude: a token that starts like a number.
bool BeginsWithNumber(const std::string& token) {
  std::size_t i = 0;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
  if (i < token.size() && token[i] == '.') ++i;
  return i < token.size() && std::isdigit(static_cast<unsigned char>(token[i]));
}

}  // namespace

// -- text helpers --

namespace meteo_text {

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
    if (i > start) tokens.emplace_back(text, start, i - start);
  }
}

void SkipLine(std::FILE* file) {
  int ch = std::fgetc(file);
  while (ch != EOF && ch != '\n') ch = std::fgetc(file);
}

void SkipTokens(std::FILE* file, int count) {
  for (int i = 0; i < count; ++i)
    if (std::fscanf(file, "%*s") == EOF) return;
}

bool AtEndOfRecords(std::FILE* file) {
  int ch = std::fgetc(file);
  while (ch != EOF && std::isspace(ch)) ch = std::fgetc(file);
  if (ch == EOF) return true;
  std::ungetc(ch, file);
  return false;
}

long CenturyYear(long year, bool zero_is_old) {
  return (year >= 1 && year <= 99) || (year == 0 && zero_is_old) ? year + century_offset : year;
}

}  // namespace meteo_text

using meteo_text::AtEndOfRecords;
using meteo_text::CenturyYear;
using meteo_text::SkipTokens;
using meteo_text::SplitTokens;

// -- station header --

void meteointerpol::ReadStationDescription(int f) {
  const std::string& file_name = station_file_name[f];
  *diag << "reading station description for " << name << " from " << file_name << " ..."
        << "[end-entry]";
  std::FILE* file = std::fopen(file_name.c_str(), "r");
  if (!file) Fatal("\nerror opening " + file_name, meteo_err::station_file);

  const int leading = date_columns + additional_columns[f];
  std::vector<std::string> tokens;
  meteo_text::SkipLine(file);
  textio::ReadLine(file, line);
  SplitTokens(line, tokens);
  int n = 0;
  for (std::size_t i = static_cast<std::size_t>(leading); i < tokens.size(); ++i, ++n)
    if (!BeginsWithNumber(tokens[i])) break;
  station_count[f] = n;

  const std::size_t size = static_cast<std::size_t>(n) + 1;
  station_altitude[f].assign(size, 0.0);
  station_x[f].assign(size, 0.0);
  station_y[f].assign(size, 0.0);
  station_value[f].assign(size, MissingMarker());
  *diag << " (" << n << ") Stationen "
        << "[end-entry]";

  std::fclose(file);
  file = std::fopen(file_name.c_str(), "r");
  if (!file) Fatal("error opening file " + file_name, meteo_err::station_file);
  meteo_text::SkipLine(file);
  // Line by line, so that text after the stations of line 2 shifts nothing.
  std::vector<double>* rows[3] = {&station_altitude[f], &station_x[f], &station_y[f]};
  for (std::vector<double>* values : rows) {
    textio::ReadLine(file, line);
    SplitTokens(line, tokens);
    for (int i = 1; i <= n; ++i) {
      const std::size_t at = static_cast<std::size_t>(leading + i - 1);
      if (at < tokens.size()) (*values)[i] = std::strtod(tokens[at].c_str(), nullptr);
    }
  }
  if (std::fclose(file) != 0) Fatal("error closing " + file_name, meteo_err::station_close);
}

// -- start record --

void meteointerpol::FindStationStart(int f) {
  const std::string& file_name = station_file_name[f];
  *diag << "looking for starting date " << start_day << "." << start_month << "." << start_year
        << " for " << name << " in " << file_name << "[end-entry]";
  std::FILE* file = std::fopen(file_name.c_str(), "r");
  if (!file) Fatal("\nerror opening file " + file_name, meteo_err::station_file);

  const int n = station_count[f];
  for (int i = 1; i <= n; ++i) station_value[f][i] = MissingMarker();

  bool dots = false;
  if (!SearchStartDate(file, f, dots)) {
    std::fclose(file);
    *diag << "FATAL: \nfile " << file_name << " dosnt contain date " << start_day << "."
          << start_month << "." << start_year << ", hour " << start_hour << "(feof)!"
          << "[end-entry]";
    throw meteo_err::start_date;
  }

  const double valid_max = input_nodata;
  for (int i = 1; i <= n; ++i) {
    double v = MissingMarker();
    if (std::fscanf(file, "%lf", &v) != 1) break;
    station_value[f][i] = v < -valid_max || v > valid_max ? MissingMarker() : v;
  }
  meteo_text::SkipLine(file);
  all_equal[f] = 0;
  if (dots) *diag << "[end-entry]";
  station_position[f] = std::ftell(file);
  if (std::fclose(file) != 0) Fatal("error closing " + file_name, meteo_err::station_close);
}

bool meteointerpol::SearchStartDate(std::FILE* file, int f, bool& dots) {
  for (int i = 0; i < header_lines; ++i) meteo_text::SkipLine(file);
  auto is_start = [&] {
    return file_day[f] == start_day && file_month[f] == start_month && file_year[f] == start_year &&
           file_hour[f] == start_hour;
  };
  while (!is_start()) {
    if (std::feof(file)) break;
    meteo_text::SkipLine(file);  // the first time: line 5
    if (std::fscanf(file, "%ld%ld%ld%ld", &file_year[f], &file_month[f], &file_day[f],
                    &file_hour[f]) != date_columns)
      continue;
    file_year[f] = CenturyYear(file_year[f], true);
    SkipTokens(file, additional_columns[f]);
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
  std::FILE* file = std::fopen(file_name.c_str(), "r");
  if (!file) Fatal("\nerror opening file " + file_name, meteo_err::station_file);
  std::fseek(file, station_position[f], SEEK_SET);

  if (AtEndOfRecords(file)) {
    end_of_data = true;
  } else {
    const int n = station_count[f];
    const float nodata = input_nodata, missing = MissingMarker();
    long index = 0;
    while (!std::feof(file) && index < station_block_capacity[f]) {
      dated_row& row = station_block[f][static_cast<std::size_t>(++index)];
      if (std::fscanf(file, "%ld%ld%ld%ld", &row.year, &row.month, &row.day, &row.hour) !=
          date_columns) {
        if (std::feof(file)) {
          row.year = row.month = row.day = row.hour = 0;  // the end mark
        } else {
          --index;  // a line without a date is no record
          meteo_text::SkipLine(file);
        }
        continue;
      }
      SkipTokens(file, additional_columns[f]);
      for (int i = 1; i <= n; ++i) {
        float v = missing;
        if (std::fscanf(file, "%f", &v) != 1) v = missing;
        row.values[i] = v < -nodata || v > nodata ? missing : v;
      }
      meteo_text::SkipLine(file);
    }
    if (std::feof(file)) station_block_capacity[f] = index;
    station_read_index[f] = 1;
  }
  station_position[f] = std::ftell(file);
  if (std::fclose(file) != 0) Fatal("error closing " + file_name, meteo_err::station_close);
}

// -- advance --

void meteointerpol::NextStationRecord(int f) {
  // The record of the end date is the last one interpolated.
  if (calendar::DateStamp(file_year[f], file_month[f], file_day[f], file_hour[f]) >= end_stamp) {
    end_of_data = true;
    return;
  }
  if (station_read_index[f] > station_block_capacity[f]) ReadStationBlock(f);
  if (end_of_data) return;

  const dated_row& row = station_block[f][static_cast<std::size_t>(station_read_index[f])];
  if (row.year == 0 && row.month == 0 && row.day == 0) {
    end_of_data = true;
    return;
  }
  file_year[f] = CenturyYear(row.year, row.month != 0 || row.day != 0);
  file_month[f] = row.month;
  file_day[f] = row.day;
  file_hour[f] = row.hour;
  const int n = station_count[f];
  std::vector<double>& values = station_value[f];
  for (int i = 1; i <= n; ++i) values[i] = row.values[i];
  UpdateAllEqual(f);
  ++station_read_index[f];
}

void meteointerpol::UpdateAllEqual(int f) {
  all_equal[f] = 1;
  const double valid_min = -input_nodata;
  bool any = false;
  double lo = 0, hi = 0;
  for (int i = 1; i <= station_count[f]; ++i) {
    const double v = station_value[f][i];
    if (v < valid_min) continue;
    if (!any) {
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
    NextStationRecord(0);
    hour = file_hour[0];
    day = file_day[0];
    month = file_month[0];
    year = file_year[0];
    bool same = true;
    for (int f = 1; f < station_file_count; ++f) {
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
    const long remembered[4] = {hour, day, month, year};
    NextRegressionRecord(1);
    if (method == 3 && (hour != remembered[0] || day != remembered[1] || month != remembered[2] ||
                        year != remembered[3]))
      ThrowRegressionDateError(remembered);
  }
  if (method == 9) {
    NextGridListEntry();
    hour = file_hour[0];
    day = file_day[0];
    month = file_month[0];
    year = file_year[0];
  }
}
