// Groundwater model: the heads of every layer and the deficit of layer 1 in full precision,
// in a text file beside each grid that holds them as 4-byte floats. Written with the grid
// whenever the grid is written under its own name, so that the two always hold one state;
// a warm start takes its cells from it, and a run continued so goes on as if never stopped.
//
// The file: a head line "<grid identifier> <rows> <columns> <nodata> (...)", then a line
// per row from the northern one, each cell as the shortest text that reads back as the
// double held.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/first_failure.h"
#include "framework/output_files.h"
#include "framework/state_text.h"
#include "framework/textio.h"
#include "lateral/gwflow.h"

namespace {

// Grid modes (units digit of the write code) that write the grid under its own name.
constexpr int every_step = 1, run_end = 3, day_end = 4;
constexpr long hours_per_day = 24;

using state_text::Cell;
using state_text::Quoted;

// The grid written with a state holds its value as a 4-byte float, in a binary grid and in a
// text grid as it is; a text grid of an older version as "%g" printed it.
bool AsGridHoldsIt(double v, float cell) {
  const float binary = static_cast<float>(v);
  if (binary == cell) return true;
  char text[state_text::cell_text];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(binary));
  return static_cast<float>(std::strtod(text, nullptr)) == cell;
}

}  // namespace

std::string gwflowclass::StateFileName(const std::string& grid_file) {
  return textio::Beside(grid_file, "_state.txt");
}

// Claimed where the grid's write code writes it under its own name (only region 0 writes).
void gwflowclass::ClaimStateFiles() {
  if (mpi_region != 0) return;
  const auto claim = [&](int index, const std::string& file, const std::string& what,
                         const std::string& from) {
    const int mode = memory_grids[index].grid_mode;
    if (mode != every_step && mode != run_end && mode != day_end) return;
    const std::string path = ResolvedPath(output_dir, StateFileName(file));
    ClaimDerivedFile(diag, path, {what + name, from},
                     {WriteErrorText(path, err::grid_write), err::grid_write});
  };
  for (int n = 1; n <= layer_count; ++n)
    claim(layers[n].heads_index, layers[n].heads_file,
          "the full-precision heads of layer " + std::to_string(n) + " of ",
          "the heads grid " + layers[n].heads_file);
  if (deficit_grid != nullptr)
    claim(deficit_index, deficit_file, "the full-precision deficit of layer 1 of ",
          "the heads of layer 1 " + layers[1].heads_file);
}

bool gwflowclass::StateDue(int index) const {
  if (mpi_region != 0) return false;
  switch (memory_grids[index].grid_mode) {
    case every_step:  // the state a continued run takes is the last step's: not each step's text
    case run_end:
      return RunEnds();
    case day_end:
      return static_cast<long>(hour + min_to_int_end_hours) == hours_per_day;
    default:
      return false;
  }
}

// A file that cannot be written in the run's last step ends the run after its other end
// files, as a grid does.
void gwflowclass::WriteStates() {
  const bool last_step = RunEnds();
  for (int n = 1; n <= layer_count; ++n) {
    const aquifer_layer& l = layers[n];
    if (n == 1 && deficit != nullptr && StateDue(deficit_index))
      run_end_writes::Attempt(last_step, [&] {
        // As the grid: the last ask counted as missing.
        WriteState(deficit_file, "gw_deficit_1",
                   [&](int r, int c) { return deficit[r][c] + asked[r][c]; });
      });
    if (StateDue(l.heads_index))
      run_end_writes::Attempt(last_step, [&] {
        WriteState(l.heads_file, "gw_head_" + std::to_string(n),
                   [&](int r, int c) { return l.head[r][c]; });
      });
  }
}

template <class Value>
void gwflowclass::WriteState(const std::string& grid_file, const std::string& identifier,
                             Value&& value) {
  const std::string path = ResolvedPath(output_dir, StateFileName(grid_file));
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, "w", reason);
  if (!f) WriteError(path, err::grid_write, reason);
  const double nodata = nodata_value;
  const std::string head = identifier + " " + std::to_string(nrows) + " " + std::to_string(ncols) +
                           " " + textio::RoundTrip(nodata) +
                           " (grid, rows, columns, nodata: the cells of the grid beside this file "
                           "in full precision, a row per line from the northern one)\n";
  const bool ok = state_text::WriteGrid(f, head, nrows, ncols, [&](int r, int c) {
    return IsActive(r, c) ? static_cast<double>(value(r, c)) : nodata;
  });
  if (!textio::CloseWritten(f) || !ok) WriteError(path, err::grid_write);
}

void gwflowclass::ReadState(const std::string& grid_file, const std::string& identifier,
                            float** grid, double** values, std::vector<std::string>& without,
                            std::vector<std::string>& stale) {
  const std::string path = ResolvedPath(input_dir, StateFileName(grid_file));
  std::string text;
  if (!state_text::ReadWhole(*this, path, text)) {
    without.push_back(path);
    return;
  }
  const std::string failed = "error reading " + path + ": ";

  state_text::words w{text.data(), text.data() + text.size()};
  const std::string_view held = w.Next();
  const std::string form = " (a file the run writes beside " + grid_file + " begins with " +
                           identifier + ", its rows, columns and nodata value)";
  if (held.empty()) Fatal(failed + "the file is empty" + form, err::grid_read);
  if (held != identifier) {
    // Another grid's state, of another layer or the deficit, does not fit this one.
    const bool other = held.starts_with("gw_head_") || held.starts_with("gw_deficit_");
    Fatal(failed +
              (other ? "it holds " + Quoted(held) + ", not " + identifier
                     : Quoted(held) + " stands where " + identifier + " should") +
              form,
          other ? err::grid_nodata : err::grid_read);
  }
  int rows = 0, cols = 0;
  double file_nodata = 0;
  const char* const labels[] = {"row count", "column count", "nodata value"};
  for (int i = 0; i < 3; ++i) {
    const std::string_view word = w.Next();
    const bool number = i == 0   ? state_text::Parse(word, rows)
                        : i == 1 ? state_text::Parse(word, cols)
                                 : state_text::Parse(word, file_nodata);
    if (!number)
      Fatal(failed + "its " + labels[i] +
                (word.empty() ? " missing" : " " + Quoted(word) + " is no number") + form,
            err::grid_read);
  }
  state_text::CheckRaster(*this, rows, cols, failed);
  w.SkipLine();

  // Taken only once every cell is known to be the grid's: a grid edited by hand wins.
  const std::vector<double> held_values = state_text::ReadCells(*this, w, nrows, ncols, failed);
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      const double v = held_values[static_cast<std::size_t>(r - 1) * ncols + (c - 1)];
      if (!IsActive(r, c) || v == file_nodata || AsGridHoldsIt(v, grid[r][c])) continue;
      stale.push_back(path + " holds " + textio::RoundTrip(v) + " at " + Cell(r, c) + ", where " +
                      ResolvedPath(input_dir, grid_file) + " holds " +
                      textio::RoundTrip(static_cast<double>(grid[r][c])));
      return;
    }
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      const double v = held_values[static_cast<std::size_t>(r - 1) * ncols + (c - 1)];
      if (IsActive(r, c) && v != file_nodata) values[r][c] = v;
    }
}
