// What reservoir and abstraction elements share: the seasonal rule table of a rule
// section, the search for that section, the element-text reading, and the row buffer of
// their output tables.
//
// Rule section, after its head "[name]":
//   N d_1 .. d_k          table lines, then per column the last day of the year it serves
//   x y_1 .. y_k          N lines: abscissa ascending, one value per column
// With only N (or N and one day number) the table has one column for the whole year.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "framework/diagstream.h"

// Error codes of the elements, each named once.
namespace element_err {
inline constexpr int rule_section = 34, element_text = 35, table_open = 37, start_date = 38,
                     abstraction_text = 44, table_flush = 61;
}

// Writes "FATAL: " + text + "[end-entry]" and throws code.
[[noreturn]] void ElementFatal(diagstream* diag, const std::string& text, int code);

// Positions file after the line whose first word is name; FATAL 34 when there is none.
void FindRuleSection(std::FILE* file, const std::string& name, diagstream* diag);

struct rule_table {
  int rows = 0;                           // N
  int columns = 0;                        // k
  std::vector<int> day_limits;            // [1..k]: last day of the year of column c
  std::vector<float> x;                   // [1..N]
  std::vector<std::vector<float>> y;      // [c 1..k][t 1..N]
  std::vector<std::vector<float>> slope;  // [c][j]: of segment j..j+1; [c][N] = 0
  bool ended_early = false;               // the section ended before its N lines

  // Reads the first line and N table lines from the file, positioned after the head of
  // section. A section shorter than N lines (ended by the file or the next section head)
  // repeats its last table line (a WARNING; the table then holds that line once more, not
  // N lines). Malformed lines, a count or day limit that is no whole number: FATAL 34
  // naming section and line.
  void Read(std::FILE* file, const std::string& section, diagstream* diag);
  float Top() const { return x[rows]; }
  // Column of a date: the first whose day limit is not below the day of the year (day 0
  // for the zero date), else the last.
  int Column(long year, long month, long day) const;
  // Value of column c at a: 0 up to x[1], linear inside the table, the last value above.
  double At(int c, double a) const;
};

// The numbers of a text: blank- or tab-separated tokens, each wholly a number. False
// when a token is something else.
bool ReadNumbers(const std::string& text, std::vector<double>& numbers);

// Element texts of the routing descriptions.
enum class key_lookup { found, no_key, no_equals };
// Where the value of key begins in text from offset from on: just after the first "="
// that follows the key's first occurrence.
key_lookup FindKeyValue(const std::string& text, size_t from, const std::string& key,
                        size_t& value_at);
// The blank-delimited word at p (leading blanks skipped), cut at a ")" and without a
// trailing "," or ";"; after is set past the word.
std::string WordAt(const std::string& text, size_t p, size_t& after);
// The number at p (leading blanks skipped); false when there is none.
bool NumberAt(const std::string& text, size_t p, double& value, size_t& after);

// The rows of an output table held in memory until they are appended to the file.
class element_rows {
 public:
  // capacity rows of four date fields and up to values_per_row values.
  void Size(unsigned capacity, unsigned values_per_row);
  bool Full() const { return count == capacity; }
  bool Empty() const { return count == 0; }
  unsigned Count() const { return count; }
  unsigned Capacity() const { return capacity; }
  // A new row with its date; returns where its values go.
  double* Add(long year, long month, long day, long hour, unsigned values);
  // Every held row, "%2.0lf" date fields and "\t%lg" values; then the buffer is empty.
  void WriteAndClear(std::FILE* file);
  // Rows that cannot be written: reported once, not tried again.
  void Clear() {
    count = 0;
    row_values = 0;
  }

 private:
  std::vector<double> cells;
  unsigned capacity = 0, width = 0, count = 0, row_values = 0;
};

// Row buffers hold at most this many bytes of row data.
inline constexpr unsigned element_buffer_bytes = 262143;
