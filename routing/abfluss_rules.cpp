// Rule tables of reservoirs and abstractions, their sections, element texts, and the row
// buffer of the element output tables.
#include "routing/abfluss_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "framework/calendar.h"
#include "framework/textio.h"

// Reads the texts and rule sections of routing elements, evaluates the rules and buffers output
// rows. Element texts are searched by key, with the value then read as a word or a number. For a
// rule, FindRuleSection leaves the file just after the section's head, where rule_table::Read
// takes over; Column then picks the season's column and At interpolates in it. Rows go in through
// Add and out through WriteAndClear. Bad input ends in ElementFatal, which throws its code even
// without a message stream, so callers need no return after it.
void ElementFatal(diagstream* diag, const std::string& text, int code) {
  if (diag) {
    const std::string entry = "FATAL: " + text;
    *diag << entry.c_str() << "[end-entry]";
  }
  throw code;
}

// -- element texts --

namespace {
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
std::string FirstWord(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  return word;
}
}  // namespace

// The key is matched as plain text from the given position on, and value_at is set just when both
// key and "=" are found.
key_lookup FindKeyValue(const std::string& text, size_t from, const std::string& key,
                        size_t& value_at) {
  const size_t k = text.find(key, from);
  if (k == std::string::npos) return key_lookup::no_key;
  const size_t eq = text.find('=', k + key.size());
  if (eq == std::string::npos) return key_lookup::no_equals;
  value_at = eq + 1;
  return key_lookup::found;
}

// Takes the text up to the next blank, cuts it at the first ")" and strips trailing commas and
// semicolons: "out.dat), V0" gives "out.dat". The position p must not lie beyond the text, or
// substr throws; after marks the end of the uncut word.
std::string WordAt(const std::string& text, size_t p, size_t& after) {
  while (p < text.size() && IsBlank(text[p])) ++p;
  size_t q = p;
  while (q < text.size() && !IsBlank(text[q])) ++q;
  after = q;
  std::string word = text.substr(p, q - p);
  const size_t paren = word.find(')');
  if (paren != std::string::npos) word.resize(paren);
  while (!word.empty() && (word.back() == ',' || word.back() == ';' || word.back() == ')'))
    word.pop_back();
  return word;
}

// strtod skips leading white space, line breaks included. On failure after keeps its value, so a
// caller may pass the same variable for p and after and still know where the reading stopped.
bool NumberAt(const std::string& text, size_t p, double& value, size_t& after) {
  if (p > text.size()) return false;
  const char* begin = text.c_str() + p;
  char* stop = nullptr;
  value = std::strtod(begin, &stop);
  if (stop == begin) return false;
  after = p + static_cast<size_t>(stop - begin);
  return true;
}

// An empty line succeeds with no numbers, so callers check how many they got.
bool ReadNumbers(const std::string& text, std::vector<double>& numbers) {
  numbers.clear();
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    // A number is a run of "0123456789.eE+-" that reads wholly as one.
    if (token.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
    // The character test turns away "nan", "inf" and "0x10", which strtod would accept; this one
    // turns away "1-2", where it stops halfway.
    char* stop = nullptr;
    const double v = std::strtod(token.c_str(), &stop);
    if (*stop != '\0') return false;
    numbers.push_back(v);
  }
  return true;
}

// -- rule sections --

void FindRuleSection(std::FILE* file, const std::string& name, diagstream* diag) {
  // Starting from the top lets the sections stand in any order, and it is needed because reading a
  // short section may use up the head of the next one.
  std::rewind(file);
  std::string line;
  while (textio::ReadLine(file, line))
    if (FirstWord(line) == name) return;
  ElementFatal(diag, "section " + name + " not found in control file", element_err::rule_section);
}

namespace {
// A whole number within [low, high]; false for anything else (no conversion is tried).
bool WholeNumber(double v, double low, double high, int& out) {
  // The range test comes first because casting a double outside the range of int is undefined; NaN
  // fails it as well.
  if (!(v >= low && v <= high) || v != std::floor(v)) return false;
  out = static_cast<int>(v);
  return true;
}
constexpr double int_limit = 2147483647.0;
}  // namespace

void rule_table::Read(std::FILE* file, const std::string& section, diagstream* diag) {
  int line_number = 1;  // lines after the head
  auto refuse = [&](const std::string& line, const std::string& why) {
    ElementFatal(diag,
                 "error in rule section " + section + ", line " + std::to_string(line_number) +
                     " after its head (\"" + line + "\"): " + why,
                 element_err::rule_section);
  };
  std::string line;
  std::vector<double> v;
  if (!textio::ReadLine(file, line)) {
    line_number = 1;
    refuse("", "the section ends before its first line");
  }
  if (!ReadNumbers(line, v) || v.empty())
    refuse(line, "the first line holds the number of table lines and the day limits, numbers only");
  int count = 0;
  if (!WholeNumber(v[0], 1, int_limit, count))
    refuse(line, v[0] < 1 ? "a rule table needs at least one line"
                          : "the number of table lines is not a whole number");
  const int numbers = static_cast<int>(v.size());
  // The first number is the line count and the rest are day limits: "5 90 180 365" gives 3
  // columns. Both "5" and "5 200" give one column, which serves the whole year, so its limit is
  // not used.
  columns = numbers > 1 ? numbers - 1 : numbers;
  day_limits.assign(columns + 1, 0);
  if (columns == 1) {
    day_limits[1] = 1;
  } else {
    for (int c = 1; c <= columns; ++c)
      if (!WholeNumber(v[c], -int_limit, int_limit, day_limits[c]))
        refuse(line, "day limit " + std::to_string(c) + " is not a whole day number");
    // A column serves the days after the limit before it, up to its own: a limit not above
    // the one before leaves its column to no day of its own.
    for (int c = 2; c <= columns; ++c) {
      if (day_limits[c] > day_limits[c - 1]) continue;
      refuse(line, "day limit " + std::to_string(c) + " (" + std::to_string(day_limits[c]) +
                       ") is not above day limit " + std::to_string(c - 1) + " (" +
                       std::to_string(day_limits[c - 1]) +
                       "); a column serves the days after the limit before it up to its own, "
                       "so the limits rise through the year");
    }
  }

  // The table lines, read before anything is sized by the count: a section that ends
  // before its count repeats its last line, which one more line holds as well as many.
  std::vector<std::string> lines;
  const int first_line = line_number + 1;
  while (static_cast<int>(lines.size()) < count) {
    std::string next;
    ++line_number;
    // A line starting with "[" is the head of the next section. A blank line does not end the
    // table; it is kept and refused below for having too few numbers.
    if (!textio::ReadLine(file, next) || FirstWord(next).starts_with("[")) break;
    lines.push_back(std::move(next));
  }
  ended_early = static_cast<int>(lines.size()) < count;
  if (lines.empty()) refuse("", "the section ends before its first table line");
  if (ended_early && diag)
    *diag << ("WARNING: rule section " + section + " counts " + std::to_string(count) +
              " table lines but holds " + std::to_string(lines.size()) +
              "; its last line stands for the others")
                 .c_str()
          << "[end-entry]";
  rows = ended_early ? static_cast<int>(lines.size()) + 1 : count;
  if (ended_early) lines.push_back(lines.back());

  // Lines and columns are indexed from 1, and slot 0 stays unused.
  x.assign(rows + 1, 0.0f);
  y.assign(columns + 1, std::vector<float>(rows + 1, 0.0f));
  slope = y;
  const int read = ended_early ? rows - 1 : rows;
  for (int t = 1; t <= rows; ++t) {
    const std::string& text = lines[t - 1];
    // Table line t is line t + 1 after the head. The repeated line reports the number of the last
    // real one, so messages point to text that exists.
    line_number = first_line + std::min(t, read) - 1;
    if (!ReadNumbers(text, v)) refuse(text, "a table line holds numbers only");
    if (static_cast<int>(v.size()) < columns + 1)
      refuse(text, "a table line holds " + std::to_string(columns + 1) + " numbers, this one " +
                       std::to_string(v.size()));
    x[t] = static_cast<float>(v[0]);
    for (int c = 1; c <= columns; ++c) y[c][t] = static_cast<float>(v[c]);
  }
  for (int c = 1; c <= columns; ++c) {
    // Each slope belongs to the stretch from line j to j + 1. The repeated last line has the same
    // x as the one before it, and its slope is set to 0 to avoid dividing by zero.
    for (int j = 1; j < rows; ++j)
      slope[c][j] = x[j + 1] == x[j] ? 0.0f : (y[c][j + 1] - y[c][j]) / (x[j + 1] - x[j]);
    slope[c][rows] = 0;
  }
}

// With a month below 1, the day itself is taken as the day of the year. For limits 90, 180 and
// 365, day 90 uses column 1, day 91 column 2, and day 366, past the last limit, the last column.
int rule_table::Column(long year, long month, long day) const {
  const int d = month >= 1 ? calendar::DayOfYear(year, month, day) : static_cast<int>(day);
  if (columns == 1 || d <= day_limits[1]) return 1;
  for (int c = 2; c <= columns; ++c)
    if (d <= day_limits[c]) return c;
  return columns;
}

// Above the last line the outflow stays at that line's value; at or below the first volume it is
// 0, whatever the first line gives.
double rule_table::At(int c, double a) const {
  if (a > x[rows]) return y[c][rows];
  // Searching downwards finds the stretch holding a, which relies on rising x. For x = 0, 100, 200
  // and y = 0, 2, 6, a = 150 gives 2 + 50 * 0.04 = 4.
  for (int j = rows - 1; j >= 1; --j)
    if (a > x[j]) return y[c][j] + (a - x[j]) * slope[c][j];
  return 0;
}

// -- output rows --

void element_rows::Size(unsigned rows, unsigned values_per_row) {
  // At least one row is kept, so that Add has room after a flush.
  capacity = rows > 0 ? rows : 1;
  width = 4 + values_per_row;
  cells.assign(static_cast<size_t>(capacity) * width, 0.0);
  count = 0;
  row_values = 0;
}

// Returns the place for the row's values, which the caller fills. Neither room nor width is
// checked: the caller flushes a full buffer first and passes no more values than Size was given.
// row_values is shared by the held rows, so rows between two flushes need the same number of
// values.
double* element_rows::Add(long year, long month, long day, long hour, unsigned values) {
  double* row = &cells[static_cast<size_t>(count) * width];
  row[0] = static_cast<double>(year);
  row[1] = static_cast<double>(month);
  row[2] = static_cast<double>(day);
  row[3] = static_cast<double>(hour);
  ++count;
  row_values = values;
  return row + 4;
}

void element_rows::WriteAndClear(std::FILE* file) {
  for (unsigned r = 0; r < count; ++r) {
    const double* row = &cells[static_cast<size_t>(r) * width];
    std::fprintf(file, "%2.0lf\t%2.0lf\t%2.0lf\t%2.0lf", row[0], row[1], row[2], row[3]);
    // %lg keeps six significant digits: 1234567 is written as 1.23457e+06.
    for (unsigned i = 0; i < row_values; ++i) std::fprintf(file, "\t%lg", row[4 + i]);
    std::fputc('\n', file);
  }
  // The memory stays allocated, and the next Add starts again at the first row.
  count = 0;
  row_values = 0;
}
