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
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "control/defltuzr.h"
#include "framework/calendar.h"
#include "framework/diagstream.h"
#include "framework/first_failure.h"
#include "framework/grid_ids.h"
#include "framework/output_files.h"
#include "framework/textio.h"

namespace {

constexpr char head[] = "LanduseDay";
constexpr long hours_per_day = 24;
constexpr std::size_t cell_text = 24;  // the longest shortest text of a float, and a blank

std::string RootDepth1() {
  return std::string(grid_id::root_depth) + "1";
}

template <class T>
bool Parse(const std::string& word, T& value) {
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && ptr == word.data() + word.size();
}

// A word of the file for a message: no more than its start when it is long.
std::string Quoted(const std::string& word) {
  constexpr std::size_t shown = 40;
  return "\"" + word.substr(0, shown) + (word.size() > shown ? "...\"" : "\"");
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
  std::string text = std::string(head) + " " + std::to_string(t.year) + " " +
                     std::to_string(t.month) + " " + std::to_string(t.day) + " " +
                     (step_end % hours_per_day != 0 ? "1" : "0") + " " + std::to_string(nrows) +
                     " " + std::to_string(ncols) + " " + textio::RoundTrip(nodata_value) +
                     " (the day whose land-use values these are; 1: the run ended inside it, 0: at "
                     "its end; rows, columns, nodata; then the grid and a line per row from the "
                     "northern one)\n" +
                     RootDepth1() + "\n";
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  text.resize(static_cast<std::size_t>(ncols) * cell_text);
  for (int r = 1; r <= nrows && ok; ++r) {
    char* at = text.data();
    char* const end = at + text.size();
    for (int c = 1; c <= ncols; ++c) {
      at = std::to_chars(at, end, root_depth[1][r][c]).ptr;
      *at++ = c < ncols ? ' ' : '\n';
    }
    const std::size_t size = static_cast<std::size_t>(at - text.data());
    ok = std::fwrite(text.data(), 1, size, f) == size;
  }
  if (!textio::CloseWritten(f) || !ok) WriteError(path, err::grid_write);
}

// Read whole at set-up, so that a file that does not fit ends the run before its first step;
// whether the values are taken the first step tells.
void defaultini::ReadLanduseDay(int read_flag) {
  landuse_day = {};
  if (landuse_layers.empty() || read_flag != 1) return;
  const std::string path = ResolvedPath(input_dir, landuse_day_file);
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) {
    landuse_day.from = held_day::source::missing;
    return;
  }
  const std::string failed = "error reading " + path + ": ";
  if (std::filesystem::is_directory(path, missing))
    Fatal(failed + "it is a folder, not a file", err::grid_read);
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) Fatal(textio::WithReason("error opening " + path, std::strerror(errno)), err::grid_open);
  textio::file_closer closer{f};
  *diag << "reading " << path << " (the land-use values of the day under way)..."
        << "[end-entry]";

  const std::string form = " (the file a run writes at its end begins with " + std::string(head) +
                           ", the date, 1 or 0, rows, columns and nodata)";
  std::string word;
  // The next word, which must be there.
  const auto next = [&](const std::string& what) -> const std::string& {
    if (!textio::ReadToken(f, word))
      Fatal(failed + "the file ends before " + what + form, err::grid_read);
    return word;
  };
  if (next("its head") != head)
    Fatal(failed + Quoted(word) + " stands where " + head + " should" + form, err::grid_read);
  long y = 0, m = 0, d = 0;
  int under_way = 0, rows = 0, cols = 0;
  const auto number = [&](const std::string& what, auto& value) {
    if (!Parse(next(what), value))
      Fatal(failed + "its " + what + " " + Quoted(word) + " is no number" + form, err::grid_read);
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
  if (rows != nrows || cols != ncols)
    Fatal(failed + "it holds " + std::to_string(rows) + " rows and " + std::to_string(cols) +
              " columns, the run's raster " + std::to_string(nrows) + " rows and " +
              std::to_string(ncols) + " columns",
          err::grid_nodata);
  textio::SkipLine(f);
  if (next("the grid " + RootDepth1()) != RootDepth1())
    Fatal(failed + Quoted(word) + " stands where the grid " + RootDepth1() + " should",
          err::grid_read);

  std::vector<float>& cells = landuse_day.root_depth1;
  cells.assign(static_cast<std::size_t>(nrows) * ncols, 0.0f);
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      const auto at = [&] { return "row " + std::to_string(r) + ", column " + std::to_string(c); };
      if (!textio::ReadToken(f, word))
        Fatal(failed + "the file ends at " + at() + " (a line of " + std::to_string(ncols) +
                  " values is due for each of its " + std::to_string(nrows) + " rows)",
              err::grid_read);
      float& v = cells[static_cast<std::size_t>(r - 1) * ncols + (c - 1)];
      if (!Parse(word, v))
        Fatal(failed + at() + ": " + Quoted(word) + " is no number", err::grid_read);
      // Nothing computed from such a cell would be a number.
      if (!std::isfinite(v))
        Fatal(failed + at() + ": " + Quoted(word) + " is not a finite number", err::grid_read);
    }
  landuse_day.day = calendar::DaysSinceEpoch(y, m, d);
  landuse_day.under_way = under_way == 1;
  landuse_day.from = held_day::source::read;
}
