// Regression files (methods 2 and 3) and grid lists (method 9): the search for the start
// record, the read-ahead of regression records in blocks from a saved offset, the
// advance record by record, and the date of the last record of every input.
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "framework/calendar.h"
#include "framework/textio.h"
#include "meteo/meteoint.h"

namespace {

// -- constants --

constexpr long regression_block_rows = 3276;  // records per block (about 256 KiB)
constexpr int parameter_count = 11;           // p1..p11 of a record
constexpr int zone_parameter_count = 8;       // p1..p8: the three zones without a trend
constexpr std::size_t binary_record_bytes = 76;
constexpr long regression_century = 1900;  // added to years up to 999
constexpr long max_short_year = 999;
constexpr int date_columns = 4;

// values[0] of a text line whose numbers end at a NUL byte: what follows it is unknown.
constexpr float cut_by_nul = -1;

long RegressionYear(long year) {
  return year <= max_short_year ? year + regression_century : year;
}

bool IsEndMark(const dated_row& row) {
  return row.year == 0 && row.month == 0 && row.day == 0 && row.values[0] != cut_by_nul;
}

// Little-endian fields of a binary record, decoded byte by byte.
std::int64_t Int64At(const unsigned char* b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return static_cast<std::int64_t>(v);
}
float FloatAt(const unsigned char* b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
  return std::bit_cast<float>(v);
}

// Reads the next record into row (p1..p11 at values[1..11], the number of parameters
// given at values[0]); false at the end of the file. Text lines without a date are no
// records; parameters a line lacks are missing. A binary record cut short by the end of
// the file ends the records as well. line_number counts the text lines (binary: the
// records) read. A line whose next number would begin at a NUL byte is a record
// marked cut_by_nul.
bool ReadRegressionRow(std::FILE* file, bool text, std::string& line, dated_row& row, float missing,
                       long& line_number) {
  row.values[0] = parameter_count;
  if (!text) {
    unsigned char b[binary_record_bytes];
    if (std::fread(b, 1, binary_record_bytes, file) != binary_record_bytes) return false;
    row.year = Int64At(b);
    row.month = Int64At(b + 8);
    row.day = Int64At(b + 16);
    row.hour = Int64At(b + 24);
    for (int k = 1; k <= parameter_count; ++k) row.values[k] = FloatAt(b + 32 + 4 * (k - 1));
    ++line_number;
    return true;
  }
  while (textio::ReadLine(file, line)) {
    ++line_number;
    const char* at = line.c_str();
    // The numbers are read as C text, which ends at a NUL byte.
    const auto at_nul = [&] {
      const std::size_t next = line.find_first_not_of(" \t\n\v\f\r", at - line.c_str());
      return next < line.size() && line[next] == '\0';
    };
    long date[date_columns];
    bool dated = true;
    for (long& part : date) {
      char* end = nullptr;
      part = std::strtol(at, &end, 10);
      dated = dated && end != at;
      at = end;
    }
    if (!dated && !at_nul()) continue;
    row.year = date[0];
    row.month = date[1];
    row.day = date[2];
    row.hour = date[3];
    int given = 0;
    for (int k = 1; k <= parameter_count; ++k) {
      char* end = nullptr;
      const double v = std::strtod(at, &end);
      row.values[k] = end == at ? missing : static_cast<float>(v);
      if (end != at && given == k - 1) given = k;
      at = end;
    }
    row.values[0] =
        !dated || (given < parameter_count && at_nul()) ? cut_by_nul : static_cast<float>(given);
    return true;
  }
  return false;
}

// A record gives the three zones (p1..p8) and, when p9 holds a trend, its two slopes.
bool RecordComplete(const float* p, float valid_min) {
  const int given = static_cast<int>(p[0]);
  return given >= zone_parameter_count &&
         (given == parameter_count || given == zone_parameter_count || p[9] < valid_min);
}

// The date or the grid name of a grid-list line holds a NUL byte: the date would be read
// short, the name would open another file.
bool GridListLineCut(const std::string& line, std::size_t grid_token) {
  if (line.find('\0') == std::string::npos) return false;
  std::vector<std::string> tokens;
  meteo_text::SplitTokens(line, tokens);
  for (std::size_t i = 0; i < tokens.size() && i <= grid_token; ++i)
    if (tokens[i].find('\0') != std::string::npos) return true;
  return false;
}

void NoteDate(long date[4], long hour, long day, long month, long year) {
  date[0] = hour;
  date[1] = day;
  date[2] = month;
  date[3] = year;
}

}  // namespace

// -- regression file --

void meteointerpol::CheckRegressionRecord(const float* p, long line_number) {
  if (RecordComplete(p, -input_nodata)) return;
  Fatal("error reading regression file " + regression_file_name + ", line " +
            std::to_string(line_number) + ": " +
            (p[0] == cut_by_nul ? "the line holds a NUL byte"
                                : std::to_string(static_cast<int>(p[0])) +
                                      " parameters; a record needs p1 to p8, and p10 and p11 "
                                      "with a trend in p9"),
        meteo_err::station_file);
}

void meteointerpol::SetRegressionRecord(int r, const float* p) {
  regression_params& g = regression[r];
  g.intercept[1] = p[1];
  g.slope[1] = p[2];
  g.lower_inversion = p[3];
  g.intercept[2] = p[4];
  g.slope[2] = p[5];
  g.upper_inversion = p[6];
  g.intercept[3] = p[7];
  g.slope[3] = p[8];
  // The file's rule: a p9 below -nodata means no trend.
  g.has_trend = p[9] >= -input_nodata;
  g.trend_x0 = g.trend_y0 = 0;
  g.trend_base = p[9];
  g.trend_x = p[10];
  g.trend_y = p[11];
}

// What the line of the regression file should hold, and what it holds when that looks
// like the parameters of another method.
std::string meteointerpol::RegressionFileHint() const {
  std::string text = " (method " + std::to_string(method) + " of [" + name +
                     "] reads the name of its regression file on the line after its station file";
  std::istringstream words(regression_file_text);
  std::string word, line;
  bool numbers = true;
  while (words >> word) {
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    numbers = numbers && end != word.c_str() && *end == '\0';
    line += (line.empty() ? "" : " ") + word;
  }
  if (numbers && !line.empty()) {
    text += "; that line holds numbers, \"" + line +
            "\": the five regression parameters stand there for methods 10 and 11 only, the "
            "lapse rate for method 12";
  }
  return text + ")";
}

void meteointerpol::FindRegressionStart(int r) {
  const std::string& file_name = regression_file_name;
  *diag << "looking for starting date " << start_day << "." << start_month << "." << start_year
        << " for " << name << " in " << file_name << "[end-entry]";
  regression_is_text[r] = 0;
  regression_next_line[r] = 0;
  std::FILE* file = std::fopen(file_name.c_str(), "rb");
  if (!file) {
    Fatal("\nerror opening file " + file_name + ": " + std::strerror(errno) + RegressionFileHint(),
          meteo_err::station_file);
  }

  // A header "jr?mo..." marks the text form; anything else is read as binary records.
  unsigned char head[5] = {};
  if (std::fread(head, 1, sizeof head, file) == sizeof head && head[0] == 'j' && head[1] == 'r' &&
      head[3] == 'm' && head[4] == 'o') {
    regression_is_text[r] = 1;
    meteo_text::SkipLine(file);
    regression_next_line[r] = 1;
  } else {
    std::fseek(file, 0, SEEK_SET);
  }

  float p[parameter_count + 1] = {};
  dated_row row;
  row.values = p;
  hour = day = month = year = 0;
  bool dots = false;
  auto is_start = [&] {
    return day == start_day && hour == start_hour && month == start_month && year == start_year;
  };
  while (!is_start()) {
    if (!ReadRegressionRow(file, regression_is_text[r] == 1, line, row, MissingMarker(),
                           regression_next_line[r]))
      break;
    // The line may be the start record itself: its date cannot be trusted.
    if (p[0] == cut_by_nul) {
      std::fclose(file);
      CheckRegressionRecord(p, regression_next_line[r]);
    }
    hour = row.hour;
    day = row.day;
    month = row.month;
    year = RegressionYear(row.year);
    SetRegressionRecord(r, p);
    if ((hour == 0 || hour > 23) && day == 1) {
      *diag << ".";
      dots = true;
    }
  }
  if (dots) *diag << "[end-entry]";
  if (is_start() && !RecordComplete(p, -input_nodata)) {
    std::fclose(file);
    CheckRegressionRecord(p, regression_next_line[r]);
  }
  if (!is_start()) {
    std::fclose(file);
    *diag << "FATAL: \nEOF reached: " << file_name << ", date " << start_day << "." << start_month
          << "." << start_year << ", " << start_hour << ". h not found!"
          << "[end-entry]";
    throw meteo_err::start_date;
  }
  regression_record_line[r] = regression_next_line[r];
  regression_position[r] = std::ftell(file);
  if (std::fclose(file) != 0) Fatal("error closing " + file_name, meteo_err::station_close);
}

void meteointerpol::PrepareRegressionBlock(int r) {
  regression_block_capacity[r] = regression_block_rows;
  regression_read_index[r] = regression_block_rows + 1;
  const std::size_t rows = regression_block_rows + 1, width = parameter_count + 1;
  regression_block[r].assign(rows, dated_row{});
  regression_block_lines[r].assign(rows, 0);
  regression_block_values[r].assign(rows * width, 0.f);
  for (std::size_t i = 0; i < rows; ++i)
    regression_block[r][i].values = regression_block_values[r].data() + i * width;
}

void meteointerpol::ReadRegressionBlock(int r) {
  const std::string& file_name = regression_file_name;
  const bool text = regression_is_text[r] == 1;
  std::FILE* file = std::fopen(file_name.c_str(), "rb");
  if (!file) {
    if (text)
      Fatal("\nerror opening file " + file_name + ": " + std::strerror(errno),
            meteo_err::station_file);
    Fatal("error opening regression file " + file_name + " in binary mode",
          meteo_err::station_file);
  }
  std::fseek(file, regression_position[r], SEEK_SET);

  if (meteo_text::AtEndOfRecords(file)) {
    end_of_data = true;
  } else {
    std::fseek(file, regression_position[r], SEEK_SET);
    long index = 0;
    while (index < regression_block_capacity[r]) {
      dated_row& row = regression_block[r][static_cast<std::size_t>(++index)];
      const bool read =
          ReadRegressionRow(file, text, line, row, MissingMarker(), regression_next_line[r]);
      regression_block_lines[r][static_cast<std::size_t>(index)] = regression_next_line[r];
      if (!read) {
        row.year = row.month = row.day = row.hour = 0;  // the end mark
        regression_block_capacity[r] = index;
        break;
      }
    }
    regression_read_index[r] = 1;
  }
  regression_position[r] = std::ftell(file);
  if (std::fclose(file) != 0) Fatal("error closing " + file_name, meteo_err::station_close);
}

void meteointerpol::NextRegressionRecord(int r) {
  // With method 3 the station file decides the end.
  if (r == 1 && method != 3 && calendar::DateStamp(year, month, day, hour) >= end_stamp) {
    end_of_data = true;
    return;
  }
  if (end_of_data) return;
  if (regression_read_index[r] > regression_block_capacity[r]) ReadRegressionBlock(r);
  if (end_of_data) return;

  const dated_row& row = regression_block[r][static_cast<std::size_t>(regression_read_index[r])];
  if (IsEndMark(row)) {
    end_of_data = true;
    return;
  }
  const long line_number =
      regression_block_lines[r][static_cast<std::size_t>(regression_read_index[r])];
  CheckRegressionRecord(row.values, line_number);
  regression_record_line[r] = line_number;
  hour = row.hour;
  day = row.day;
  month = row.month;
  year = RegressionYear(row.year);
  SetRegressionRecord(r, row.values);
  ++regression_read_index[r];
}

void meteointerpol::ThrowRegressionDateError(const long remembered[4]) {
  const std::string dashes(77, '-');
  *diag << ("FATAL: " + dashes + "\nerror in date column of ").c_str() << name
        << " for IDW*Regress \n\nDate from station/regress file " << station_file_name[0] << ":\n"
        << remembered[1] << "." << remembered[2] << "." << remembered[3] << " " << remembered[0]
        << " h\n\nbut date from regres file " << regression_file_name << ":\n"
        << day << "." << month << "." << year << " " << hour << " h\n\n"
        << (dashes + "\n").c_str() << "[end-entry]";
  throw meteo_err::step_date;
}

// -- grid list --

void meteointerpol::FindGridListStart() {
  const std::string& file_name = station_file_name[0];
  *diag << "looking for starting date " << start_day << "." << start_month << "." << start_year
        << " for " << name << " in " << file_name << "[end-entry]";
  std::FILE* file = std::fopen(file_name.c_str(), "r");
  if (!file) Fatal("\nerror opening file " + file_name, meteo_err::station_file);
  bool dots = false;
  if (!SearchStartDate(file, 0, dots)) {
    std::fclose(file);
    *diag << "FATAL: \nfile " << file_name << " dosnt contain date " << start_day << "."
          << start_month << "." << start_year << ", hour " << start_hour << "(feof)!"
          << "[end-entry]";
    throw meteo_err::start_date;
  }
  std::vector<std::string> tokens;
  meteo_text::SplitTokens(line, tokens);
  const std::size_t at = static_cast<std::size_t>(date_columns + additional_columns[0]);
  grid_list_entry = at < tokens.size() ? tokens[at] : std::string();
  if (dots) *diag << "[end-entry]";
  station_position[0] = std::ftell(file);
  if (std::fclose(file) != 0) Fatal("error closing " + file_name, meteo_err::station_close);
}

void meteointerpol::CheckGridListLine(std::FILE* file, long line_start) {
  if (!GridListLineCut(line, static_cast<std::size_t>(date_columns + additional_columns[0])))
    return;
  std::fseek(file, line_start, SEEK_SET);
  Fatal("\nerror reading " + station_file_name[0] + ", " + textio::PlaceInFile(file, false) +
            ": the line holds a NUL byte",
        meteo_err::station_file);
}

void meteointerpol::NextGridListEntry() {
  auto close_list = [this] {
    if (station_stream[0]) std::fclose(station_stream[0]);
    station_stream[0] = nullptr;
  };
  if (calendar::DateStamp(file_year[0], file_month[0], file_day[0], file_hour[0]) >= end_stamp) {
    end_of_data = true;
    close_list();
    return;
  }
  if (end_of_data) return;
  if (!station_stream[0]) {
    station_stream[0] = std::fopen(station_file_name[0].c_str(), "r");
    if (!station_stream[0])
      Fatal("\nerror opening file " + station_file_name[0], meteo_err::station_file);
    std::fseek(station_stream[0], station_position[0], SEEK_SET);
  }
  std::vector<std::string> tokens;
  for (;;) {
    const long line_start = std::ftell(station_stream[0]);
    if (!textio::ReadLine(station_stream[0], line)) {
      // The list ends before the end date: it is closed as at the end date.
      end_of_data = true;
      close_list();
      return;
    }
    CheckGridListLine(station_stream[0], line_start);
    long y = 0, m = 0, d = 0, h = 0;
    if (std::sscanf(line.c_str(), "%ld%ld%ld%ld", &y, &m, &d, &h) != date_columns) continue;
    file_year[0] = meteo_text::CenturyYear(y, true);
    file_month[0] = m;
    file_day[0] = d;
    file_hour[0] = h;
    meteo_text::SplitTokens(line, tokens);
    const std::size_t at = static_cast<std::size_t>(date_columns + additional_columns[0]);
    grid_list_entry = at < tokens.size() ? tokens[at] : std::string();
    return;
  }
}

// -- last record --

bool meteointerpol::LastStationDate(int f, long date[4]) {
  std::FILE* file = std::fopen(station_file_name[f].c_str(), "r");
  if (!file) return false;
  NoteDate(date, start_hour, start_day, start_month, start_year);
  std::fseek(file, first_record_position[f], SEEK_SET);
  while (!meteo_text::AtEndOfRecords(file)) {
    long y = 0, m = 0, d = 0, h = 0;
    if (std::fscanf(file, "%ld%ld%ld%ld", &y, &m, &d, &h) == date_columns) {
      if (y == 0 && m == 0 && d == 0) break;  // the end mark
      NoteDate(date, h, d, m, meteo_text::CenturyYear(y, m != 0 || d != 0));
    }
    meteo_text::SkipLine(file);
  }
  std::fclose(file);
  return true;
}

bool meteointerpol::LastRegressionDate(int r, long date[4]) {
  std::FILE* file = std::fopen(regression_file_name.c_str(), "rb");
  if (!file) return false;
  NoteDate(date, start_hour, start_day, start_month, start_year);
  std::fseek(file, regression_first_position[r], SEEK_SET);
  float p[parameter_count + 1] = {};
  dated_row row;
  row.values = p;
  long line_number = 0;
  bool known = true;
  while (ReadRegressionRow(file, regression_is_text[r] == 1, line, row, MissingMarker(),
                           line_number) &&
         !IsEndMark(row)) {
    // A date cut by a NUL byte is not known; the reader says so if the run gets there.
    if (p[0] == cut_by_nul) {
      known = false;
      break;
    }
    NoteDate(date, row.hour, row.day, row.month, RegressionYear(row.year));
  }
  std::fclose(file);
  return known;
}

bool meteointerpol::LastGridListDate(long date[4]) {
  std::FILE* file = std::fopen(station_file_name[0].c_str(), "r");
  if (!file) return false;
  NoteDate(date, start_hour, start_day, start_month, start_year);
  std::fseek(file, first_record_position[0], SEEK_SET);
  const std::size_t grid_token = static_cast<std::size_t>(date_columns + additional_columns[0]);
  bool known = true;
  while (known && textio::ReadLine(file, line)) {
    known = !GridListLineCut(line, grid_token);  // as for a regression file
    long y = 0, m = 0, d = 0, h = 0;
    if (known && std::sscanf(line.c_str(), "%ld%ld%ld%ld", &y, &m, &d, &h) == date_columns)
      NoteDate(date, h, d, m, meteo_text::CenturyYear(y, true));
  }
  std::fclose(file);
  return known;
}

bool meteointerpol::LastDataDate(long& out_hour, long& out_day, long& out_month, long& out_year) {
  long* const date = last_data_date;
  if (last_data_known == 0) last_data_known = ReadLastDataDate(date) ? 1 : -1;
  if (last_data_known < 0) return false;
  out_hour = date[0];
  out_day = date[1];
  out_month = date[2];
  out_year = date[3];
  return true;
}

// The inputs read to their ends, each record dated by the readers' rules.
bool meteointerpol::ReadLastDataDate(long date[4]) {
  bool known = false;
  if (method == 2) {
    known = LastRegressionDate(1, date);
  } else if (method == 9) {
    known = LastGridListDate(date);
  } else {
    known = LastStationDate(0, date);
    long other[4] = {};
    if (known && method == 3) {
      known = LastRegressionDate(1, other);
      if (calendar::DateStamp(other[3], other[2], other[1], other[0]) <
          calendar::DateStamp(date[3], date[2], date[1], date[0]))
        std::copy(other, other + 4, date);
    }
  }
  return known;
}
