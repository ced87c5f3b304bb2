// The land-use values of the day under way at a run's end, for a run that continues it inside
// that day. A day's values are computed in its first step, and a later step of the day may
// change them (the snow model lowers the root depth of vegetation layer 1 to the thaw depth,
// which grows over a snow-free day): a run continued inside the day takes them as the run it
// continues left them, so that its steps hold what the continuous run holds.
//
// The file: a head line "LanduseDay <year> <month> <day> <1: the run ended inside that day,
// 0: at its end> <rows> <columns> <nodata> (...)", then the grid's identifier on a line of its
// own and a line per row from the northern one, each cell as the shortest text that reads
// back as the float held.
#include <cmath>
#include <cstdio>
#include <string>

#include "control/defltuzr.h"
#include "framework/calendar.h"
#include "framework/diagstream.h"
#include "framework/first_failure.h"
#include "framework/grid_ids.h"
#include "framework/output_files.h"
#include "framework/state_text.h"
#include "framework/textio.h"

namespace {

constexpr char head[] = "LanduseDay";
constexpr long hours_per_day = 24;

std::string RootDepth1() {
  return std::string(grid_id::root_depth) + "1";
}

}  // namespace

void defaultini::ClaimLanduseDay() {
  const std::string path = ResolvedPath(output_dir, landuse_day_file);
  ClaimDerivedFile(diag, path,
                   {"the land-use values of the day under way at the end of the run",
                    "the land-use parameter grids"},
                   {WriteErrorText(path, err::grid_write), err::grid_write});
}

// Staged with the run's other end files: a run that fails in its last step leaves the file
// of the run before as it was.
void defaultini::WriteLanduseDayAtRunEnd() {
  if (landuse_layers.empty() || values_day < 0 || !RunEnds()) return;
  run_end_writes::Attempt(true, [this] { WriteLanduseDay(); });
}

void defaultini::WriteLanduseDay() {
  const std::string path = ResolvedPath(output_dir, landuse_day_file);
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, "w", reason);
  if (!f) WriteError(path, err::grid_write, reason);
  const long to_day_end = static_cast<long>(std::trunc(min_to_int_end_hours));
  const long step_end =
      calendar::DaysSinceEpoch(year, month, day) * hours_per_day + hour + to_day_end;
  const calendar::date t = calendar::DateFromDaysSinceEpoch(values_day);
  const std::string text =
      std::string(head) + " " + std::to_string(t.year) + " " + std::to_string(t.month) + " " +
      std::to_string(t.day) + " " + (step_end % hours_per_day != 0 ? "1" : "0") + " " +
      std::to_string(nrows) + " " + std::to_string(ncols) + " " + textio::RoundTrip(nodata_value) +
      " (the day whose land-use values these are; 1: the run ended inside it, 0: at its end; "
      "rows, columns, nodata; then the grid and a line per row from the northern one)\n" +
      RootDepth1() + "\n";
  float** const root = root_depth[1];
  const bool ok =
      state_text::WriteGrid<float>(f, text, nrows, ncols, [&](int r, int c) { return root[r][c]; });
  if (!textio::CloseWritten(f) || !ok) WriteError(path, err::grid_write);
}

// Read whole at set-up, so that a file that does not fit ends the run before its first step;
// whether the values are taken the first step tells.
void defaultini::ReadLanduseDay(int read_flag) {
  landuse_day = {};
  if (landuse_layers.empty() || read_flag != 1) return;
  const std::string path = ResolvedPath(input_dir, landuse_day_file);
  std::string text;
  if (!state_text::ReadWhole(*this, path, text)) {
    landuse_day.from = held_day::source::missing;
    return;
  }
  const std::string failed = "error reading " + path + ": ";
  const std::string form = " (the file a run writes at its end begins with " + std::string(head) +
                           ", the date, 1 or 0, rows, columns and nodata)";
  state_text::words w{text.data(), text.data() + text.size()};
  std::string_view word;
  // The next word, which must be there.
  const auto next = [&](const std::string& what) {
    word = w.Next();
    if (word.empty()) Fatal(failed + "the file ends before " + what + form, err::grid_read);
    return word;
  };
  if (next("its head") != head)
    Fatal(failed + state_text::Quoted(word) + " stands where " + head + " should" + form,
          err::grid_read);
  long y = 0, m = 0, d = 0;
  int under_way = 0, rows = 0, cols = 0;
  const auto number = [&](const std::string& what, auto& value) {
    if (!state_text::Parse(next(what), value))
      Fatal(failed + "its " + what + " " + state_text::Quoted(word) + " is no number" + form,
            err::grid_read);
  };
  number("year", y);
  number("month", m);
  number("day", d);
  if (y < 1 || d < 1 || d > calendar::DaysInMonth(y, m))
    Fatal(failed + std::to_string(y) + " " + std::to_string(m) + " " + std::to_string(d) +
              " is no date (year, month, day)" + form,
          err::grid_read);
  number("mark of the day under way", under_way);
  if (under_way != 0 && under_way != 1)
    Fatal(failed + "the mark of the day under way is " + std::to_string(under_way) +
              ", not 1 (the run ended inside the day) or 0 (at its end)" + form,
          err::grid_read);
  number("row count", rows);
  number("column count", cols);
  number("nodata value", landuse_day.nodata);
  state_text::CheckRaster(*this, rows, cols, failed);
  w.SkipLine();
  if (next("the grid " + RootDepth1()) != RootDepth1())
    Fatal(failed + state_text::Quoted(word) + " stands where the grid " + RootDepth1() + " should",
          err::grid_read);

  landuse_day.root_depth1 = state_text::ReadCells<float>(*this, w, nrows, ncols, failed);
  landuse_day.day = calendar::DaysSinceEpoch(y, m, d);
  landuse_day.under_way = under_way == 1;
  landuse_day.from = held_day::source::read;
}
