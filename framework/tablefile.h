// Reader of dated time-series tables (year, month, day, hour, then a fixed number of
// value columns) through a window of rows sized by a byte budget. The window is
// refilled from where the last block ended; the file is open only while a block is read.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "framework/zonalstatistic.h"

namespace err {
inline constexpr int table_first_row = 201;  // the first data line cannot be read
inline constexpr int table_stream = 202;     // the stream failed at the first data line
}  // namespace err

namespace table_status {
inline constexpr int fresh = 0;          // constructed, no file opened yet
inline constexpr int more = 1;           // the window is full; the file may hold more rows
inline constexpr int end_in_window = 2;  // the last row of the file is in the window
inline constexpr int no_file = 3;        // the file cannot be opened
inline constexpr int past_end = 4;       // Next was called at the last row of the data
inline constexpr int format_error = 5;   // no data line, or a number that cannot be read
}  // namespace table_status

inline constexpr float table_nodata = -9999.0f;

class tablefile_class {
 public:
  tablefile_class() = default;
  // Opens the table at once (see Open).
  tablefile_class(const std::string& file_name, int unused, long buffer_bytes);
  tablefile_class(const tablefile_class&) = delete;
  tablefile_class& operator=(const tablefile_class&) = delete;

  // Result: 0 when the reader was opened before (nothing done); 3 when the file cannot
  // be opened; 5 when it holds no data line; otherwise the number of header lines,
  // with the first block read and the first row current. Throws err::table_stream and
  // err::table_first_row when the first data line cannot be read.
  int Open(const std::string& file_name, int unused, long buffer_bytes);
  // Reads the next block into the window; only with status 1.
  void Fill();
  // Moves to the next row, refilling the window when needed; the new current row.
  // At the end of the data: status 4, the last row stays current and its index is
  // returned.
  long Next();
  // current_row := i when -1 <= i <= row_count (-1 and row_count only before a Next).
  void SetRow(long i);
  // current_row += d when the result lies in -1..row_count.
  void MoveRow(long d);
  void GetDate(int* year, int* month, int* day, int* hour) const;
  // Value of the current row in 0-based column; table_nodata outside the columns.
  float GetValue(int column) const;

  std::string file_name;
  std::vector<dated_row> rows;  // the window, rows 0..capacity-1
  long buffer_bytes = 0;        // budget of the window [bytes]
  long capacity = 0;            // rows of the window
  long current_row = -1;        // -1: before the first row
  long row_count = 0;           // rows held after the last fill
  long column_count = 0;        // value columns
  long file_end = 0;            // offset of the end of the file [bytes]
  long data_position = 0;       // offset where the next block begins [bytes]
  int unused_flag = 0;          // kept from the caller, not read
  int status = table_status::fresh;

 private:
  bool HasRow() const { return current_row >= 0 && current_row < row_count; }

  std::ifstream file;
  std::vector<float> value_store;  // the window's values, one block
};
