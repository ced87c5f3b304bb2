#include "framework/tablefile.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>
#include <utility>

namespace {

constexpr long row_date_bytes = 16;  // date of a window row [bytes]
constexpr long row_value_bytes = 4;  // one value [bytes]
// A tail of the file shorter than this that is not a valid row is not data (a line
// end, a truncated last line).
constexpr long min_row_bytes = 10;

}  // namespace

tablefile_class::tablefile_class(const std::string& name, int unused, long bytes) {
  Open(name, unused, bytes);
}

int tablefile_class::Open(const std::string& name, int unused, long bytes) {
  if (status != table_status::fresh) return 0;
  file_name = name;
  unused_flag = unused;
  buffer_bytes = bytes;
  file.open(file_name, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    status = table_status::no_file;
    return status;
  }

  int header_lines = 0;
  for (;;) {
    const int c = file.peek();
    if (!file.good()) {
      file.close();
      status = table_status::format_error;
      return status;
    }
    if (std::isdigit(c)) break;
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    ++header_lines;
  }

  data_position = static_cast<long>(file.tellg());
  if (!file.good()) {
    file.close();
    throw err::table_stream;
  }
  long date[4];
  if (!(file >> date[0] >> date[1] >> date[2] >> date[3])) {
    file.close();
    throw err::table_first_row;
  }
  std::string rest;
  std::getline(file, rest);
  std::istringstream line(rest);
  float v;
  column_count = 0;
  while (line >> v) ++column_count;

  file.clear();
  file.seekg(0, std::ios::end);
  file_end = static_cast<long>(file.tellg());
  file.close();

  capacity = std::max(1L, buffer_bytes / (row_value_bytes * column_count + row_date_bytes));
  const long width = std::max(column_count, 1L);
  value_store.assign(static_cast<size_t>((capacity + 1) * width), 0.0f);
  rows.assign(static_cast<size_t>(capacity) + 1, dated_row{});
  for (long r = 0; r <= capacity; ++r) rows[r].values = value_store.data() + r * width;
  row_count = 0;  // no rows yet: a first block without rows leaves none current

  status = table_status::more;
  Fill();
  return header_lines;
}

void tablefile_class::Fill() {
  if (status != table_status::more) return;
  file.clear();
  file.open(file_name, std::ios::in | std::ios::binary);
  file.seekg(data_position);

  // Each row is read into the spare row past the window and swapped in when complete,
  // so a failed read never corrupts the rows held.
  dated_row& spare = rows[capacity];
  long n = 0;
  bool at_end = false;
  for (;;) {
    if (!file.good()) break;
    if (n == capacity) break;
    file >> std::ws;
    if (file.eof()) {
      at_end = true;
      break;
    }
    const long row_start = static_cast<long>(file.tellg());
    bool ok = static_cast<bool>(file >> spare.year >> spare.month >> spare.day >> spare.hour);
    for (long c = 0; ok && c < column_count; ++c) ok = static_cast<bool>(file >> spare.values[c]);
    if (!ok) {
      if (file_end - row_start < min_row_bytes) {
        at_end = true;
        break;
      }
      file.close();
      status = table_status::format_error;
      current_row = n;
      return;
    }
    std::swap(rows[n], spare);
    ++n;
    if (file.eof()) {
      at_end = true;
      break;
    }
  }

  if (n == 0) {
    // Nothing after the rows held: the end of the data, the last row stays current.
    file.close();
    status = table_status::past_end;
    current_row = row_count - 1;
    return;
  }
  status = at_end ? table_status::end_in_window : table_status::more;
  row_count = n;
  current_row = 0;
  file.clear();
  data_position = static_cast<long>(file.tellg());
  file.close();
}

long tablefile_class::Next() {
  if (current_row < row_count - 1) return ++current_row;
  if (status == table_status::more) {
    Fill();
    return current_row;
  }
  status = table_status::past_end;
  return row_count - 1;
}

void tablefile_class::SetRow(long i) {
  if (i >= -1 && i <= row_count) current_row = i;
}

void tablefile_class::MoveRow(long d) {
  const long target = current_row + d;
  if (target >= -1 && target <= row_count) current_row = target;
}

void tablefile_class::GetDate(int* year, int* month, int* day, int* hour) const {
  if (!HasRow()) {
    *year = *month = *day = *hour = 0;
    return;
  }
  const dated_row& r = rows[current_row];
  *year = static_cast<int>(r.year);
  *month = static_cast<int>(r.month);
  *day = static_cast<int>(r.day);
  *hour = static_cast<int>(r.hour);
}

float tablefile_class::GetValue(int column) const {
  if (column < 0 || column >= column_count || !HasRow()) return table_nodata;
  return rows[current_row].values[column];
}
