/*
 * Checks a reader that skips the header of a text table and holds a window of its rows in memory,
 * refilled when Next runs past the window's end. The tests write small tables to a temporary
 * directory, open them with a byte limit that sets the window size, and step with Next, SetRow and
 * MoveRow. The status tells whether more data may follow, the end lies in the window or was
 * passed, or opening or reading failed. Row numbers restart at 0 with a new block.
 */
#include "framework/tablefile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Rows "2001 2 3 r  r+0.5  10r  -r" for r = 0..count-1: three value columns, hour r.
std::string Rows(int count) {
  std::string text;
  for (int r = 0; r < count; ++r)
    text += "2001 2 3 " + std::to_string(r) + "  " + std::to_string(r) + ".5\t" +
            std::to_string(10 * r) + " -" + std::to_string(r) + "\n";
  return text;
}

int CurrentHour(const tablefile_class& t) {
  int y, m, d, h;
  t.GetDate(&y, &m, &d, &h);
  return h;
}

// "index:hour:status" after Open, then after each Next.
std::string Walk(tablefile_class& t, int nexts) {
  // The status goes in as a number: in the traces below 1 is more, 2 is end_in_window and 4 is
  // past_end.
  std::string trace = "0:" + std::to_string(CurrentHour(t)) + ":" + std::to_string(t.status);
  for (int i = 0; i < nexts; ++i) {
    const long index = t.Next();
    trace += " " + std::to_string(index) + ":" + std::to_string(CurrentHour(t)) + ":" +
             std::to_string(t.status);
  }
  return trace;
}

TEST(TableFile, SkipsHeaderLinesAndCountsColumns) {
  struct Case {
    const char* name;
    std::string header;
    int header_lines;
  };
  const Case cases[] = {
      {"two header lines", "discharge table\n# Q1 Q2 Q3\n", 2},
      {"data from the first line", "", 0},
      {"blank and indented lines are header", "\n  1999 is not data\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Write("t.txt", c.header + Rows(4));
    tablefile_class t(path, 0, 1000000);
    // The constructor has opened the file, so this 0 is no header count; the fresh object further
    // down returns that count.
    EXPECT_EQ(t.Open(path, 0, 1000000), 0);  // opened already: nothing done
    EXPECT_EQ(t.status, table_status::end_in_window);
    EXPECT_EQ(t.column_count, 3);
    // A row takes 16 bytes plus 4 per value, 28 with three columns, and the division rounds down
    // to 35714 rows.
    EXPECT_EQ(t.capacity, 1000000 / 28);
    EXPECT_EQ(t.row_count, 4);
    ASSERT_EQ(t.Next(), 1);
    int y, m, d, h;
    t.GetDate(&y, &m, &d, &h);
    EXPECT_EQ(y * 1000000 + m * 10000 + d * 100 + h, 2001020301);
    EXPECT_EQ(t.GetValue(0), 1.5f);
    EXPECT_EQ(t.GetValue(1), 10.f);
    EXPECT_EQ(t.GetValue(2), -1.f);
    EXPECT_EQ(t.GetValue(3), -9999.f);
    EXPECT_EQ(t.GetValue(-1), -9999.f);

    tablefile_class later;
    EXPECT_EQ(later.Open(path, 0, 1000000), c.header_lines);
  }
}

TEST(TableFile, WindowRefillsAtItsCapacity) {
  struct Case {
    const char* name;
    int rows;
    const char* trace;
  };
  // 84 bytes give a window of 3 rows of 3 values (16 + 4 * 3 bytes each).
  const Case cases[] = {
      {"seven rows: the last block holds one", 7,
       "0:0:1 1:1:1 2:2:1 0:3:1 1:4:1 2:5:1 0:6:2 0:6:4 0:6:4"},
      {"six rows: an exact multiple ends on the last row", 6,
       "0:0:1 1:1:1 2:2:1 0:3:1 1:4:1 2:5:1 2:5:4 2:5:4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    tablefile_class t(dir.Write("t.txt", "Q\n" + Rows(c.rows)), 0, 84);
    EXPECT_EQ(t.capacity, 3);
    // With seven rows the third block holds hour 6 alone and reports 2. With six, the end shows up
    // only at the refill after hour 5, so the status goes from 1 straight to 4 and the row stays
    // at index 2.
    EXPECT_EQ(Walk(t, c.rows + 1), c.trace);
    EXPECT_EQ(t.GetValue(2), -(c.rows - 1.f));  // the last row is still readable
  }
}

TEST(TableFile, EndOfDataRules) {
  struct Case {
    const char* name;
    std::string text;
    int status_after_open;
    long rows;
    float last_value;
  };
  const std::string two = "2001 1 1 0 1.5\n2001 1 1 1 2.5\n";
  // An incomplete last line is dropped, while a complete row counts even without a line end. A
  // value that is no number is an error, not the end of the data.
  const Case cases[] = {
      {"trailing line end", two, table_status::end_in_window, 2, 2.5f},
      {"trailing blank lines", two + "\n\n\n\n\n\n\n\n\n\n\n\n", table_status::end_in_window, 2,
       2.5f},
      {"short incomplete last line", two + "2001 1\n", table_status::end_in_window, 2, 2.5f},
      {"short valid last row without line end", two + "1 1 1 2 7", table_status::end_in_window, 3,
       7.f},
      {"bad value", two + "2001 1 1 2 x.5\n2001 1 1 3 4.5\n", table_status::format_error, -1, 0.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    tablefile_class t(dir.Write("t.txt", c.text), 0, 1000);
    EXPECT_EQ(t.status, c.status_after_open);
    if (c.status_after_open == table_status::format_error) {
      EXPECT_EQ(t.current_row, 2);  // the row that failed
      continue;
    }
    EXPECT_EQ(t.row_count, c.rows);
    while (t.status != table_status::past_end) t.Next();
    EXPECT_EQ(t.current_row, c.rows - 1);
    EXPECT_EQ(t.GetValue(0), c.last_value);
  }
}

TEST(TableFile, FormatErrorInARefillKeepsTheWindow) {
  TempDir dir;
  // 20 bytes: a window of one row of one value.
  tablefile_class t(dir.Write("t.txt", "2001 1 1 0 1.5\n2001 1 1 1 x.5\n"), 0, 20);
  ASSERT_EQ(t.status, table_status::more);
  t.Next();
  EXPECT_EQ(t.status, table_status::format_error);
  // The refill failed on x.5; count, date and value still belong to the first block.
  EXPECT_EQ(t.row_count, 1);
  EXPECT_EQ(CurrentHour(t), 0);
  EXPECT_EQ(t.GetValue(0), 1.5f);
}

TEST(TableFile, OpenFailures) {
  TempDir dir;
  tablefile_class missing(dir.Path("none.txt"), 0, 1000);
  EXPECT_EQ(missing.status, table_status::no_file);
  EXPECT_EQ(tablefile_class().Open(dir.Path("none.txt"), 0, 1000), table_status::no_file);

  tablefile_class header_only;
  EXPECT_EQ(header_only.Open(dir.Write("h.txt", "title\nQ1 Q2\n"), 0, 1000),
            table_status::format_error);
  EXPECT_EQ(header_only.status, table_status::format_error);

  // The leading digit ends the header, so this line is tried as the first row and fails. That
  // throws an int, whereas the file with nothing but header lines returns a status.
  const std::string bad_first = dir.Write("b.txt", "title\n12abc 1 1 0 5\n");
  EXPECT_THROW(
      {
        try {
          tablefile_class t(bad_first, 0, 1000);
        } catch (int code) {
          EXPECT_EQ(code, err::table_first_row);
          // Passed on so that EXPECT_THROW still sees the int after its code was checked.
          throw;
        }
      },
      int);
}

TEST(TableFile, SetRowAndMoveRowStayWithinTheWindow) {
  TempDir dir;
  tablefile_class t(dir.Write("t.txt", Rows(3)), 0, 1000);
  ASSERT_EQ(t.row_count, 3);
  // Positions run from -1, before the first row, to row_count, behind the last; a move beyond them
  // leaves the row as it was.
  t.SetRow(-1);
  EXPECT_EQ(t.Next(), 0);
  t.MoveRow(-1);
  EXPECT_EQ(t.current_row, -1);
  t.MoveRow(1);
  t.MoveRow(-2);  // would leave the window: nothing
  EXPECT_EQ(t.current_row, 0);
  t.SetRow(3);  // one past the last row, for a following Next
  EXPECT_EQ(t.current_row, 3);
  t.MoveRow(1);
  t.SetRow(4);
  t.SetRow(-2);
  EXPECT_EQ(t.current_row, 3);
  EXPECT_EQ(t.GetValue(0), -9999.f);  // no row there
  // From behind the last row Next finds no further data and falls back to row 2.
  EXPECT_EQ(t.Next(), 2);
  EXPECT_EQ(t.status, table_status::past_end);
}

}  // namespace
