// Groundwater model: the heads of every layer and the deficit of layer 1 in full precision,
// in a text file beside each grid that holds them as 4-byte floats. Written with the grid
// whenever the grid is written under its own name, so that the two always hold one state;
// a warm start takes its cells from it, and a run continued so goes on as if never stopped.
//
// The file: a head line "<grid identifier> <rows> <columns> <nodata> (...)", then a line
// per row from the northern one, each cell as the shortest text that reads back as the
// double held.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/first_failure.h"
#include "framework/output_files.h"
#include "framework/textio.h"
#include "lateral/gwflow.h"

namespace {

// Grid modes (units digit of the write code) that write the grid under its own name.
constexpr int every_step = 1, run_end = 3, day_end = 4;
constexpr long hours_per_day = 24;
constexpr std::size_t cell_text = 32;  // the longest shortest text of a double, and a blank

// Reads through a file's text word by word, blanks and line ends alike.
struct words {
  const char* at;
  const char* end;

  std::string_view Next() {
    while (at < end && IsBlank(*at)) ++at;
    const char* first = at;
    while (at < end && !IsBlank(*at)) ++at;
    return {first, static_cast<std::size_t>(at - first)};
  }
  void SkipLine() {
    while (at < end && *at != '\n') ++at;
  }
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
};

template <class T>
bool Parse(std::string_view word, T& value) {
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && ptr == word.data() + word.size();
}

// A word of the file for a message: no more than its start when it is long (a file that
// is no text may hold no blank for megabytes).
std::string Quoted(std::string_view word) {
  constexpr std::size_t shown = 40;
  return "\"" + std::string(word.substr(0, shown)) + (word.size() > shown ? "...\"" : "\"");
}

// The grid written with a state holds its value as a 4-byte float, in a binary grid as it
// is, in an ASCII grid as "%g" prints it.
bool AsGridHoldsIt(double v, float cell) {
  const float binary = static_cast<float>(v);
  if (binary == cell) return true;
  char text[cell_text];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(binary));
  return static_cast<float>(std::strtod(text, nullptr)) == cell;
}

std::string Cell(int r, int c) {
  return "row " + std::to_string(r) + ", column " + std::to_string(c);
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
  std::string text = identifier + " " + std::to_string(nrows) + " " + std::to_string(ncols) + " " +
                     textio::RoundTrip(nodata) +
                     " (grid, rows, columns, nodata: the cells of the grid beside this file in "
                     "full precision, a row per line from the northern one)\n";
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  text.resize(static_cast<std::size_t>(ncols) * cell_text);
  for (int r = 1; r <= nrows && ok; ++r) {
    char* at = text.data();
    char* const end = at + text.size();
    for (int c = 1; c <= ncols; ++c) {
      at = std::to_chars(at, end, IsActive(r, c) ? static_cast<double>(value(r, c)) : nodata).ptr;
      *at++ = c < ncols ? ' ' : '\n';
    }
    const std::size_t size = static_cast<std::size_t>(at - text.data());
    ok = std::fwrite(text.data(), 1, size, f) == size;
  }
  if (!textio::CloseWritten(f) || !ok) WriteError(path, err::grid_write);
}

void gwflowclass::ReadState(const std::string& grid_file, const std::string& identifier,
                            float** grid, double** values, std::vector<std::string>& without,
                            std::vector<std::string>& stale) {
  const std::string path = ResolvedPath(input_dir, StateFileName(grid_file));
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) {
    without.push_back(path);
    return;
  }
  const std::string failed = "error reading " + path + ": ";
  if (std::filesystem::is_directory(path, missing))
    Fatal(failed + "it is a folder, not a file", err::grid_read);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) Fatal("error opening " + path, err::grid_open);
  // In one read: a million cells are some 20 MB of text.
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
    Fatal(failed + "the file cannot be read", err::grid_read);
  *diag << "reading " << path << " for " << name << "..."
        << "[end-entry]";

  words w{text.data(), text.data() + text.size()};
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
    const bool number = i == 0   ? Parse(word, rows)
                        : i == 1 ? Parse(word, cols)
                                 : Parse(word, file_nodata);
    if (!number)
      Fatal(failed + "its " + labels[i] +
                (word.empty() ? " missing" : " " + Quoted(word) + " is no number") + form,
            err::grid_read);
  }
  if (rows != nrows || cols != ncols)
    Fatal(failed + "it holds " + std::to_string(rows) + " rows and " + std::to_string(cols) +
              " columns, the run's raster " + std::to_string(nrows) + " rows and " +
              std::to_string(ncols) + " columns",
          err::grid_nodata);
  w.SkipLine();

  // Taken only once every cell is known to be the grid's: a grid edited by hand wins.
  std::vector<double> held_values(static_cast<std::size_t>(nrows) * ncols);
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) {
      const std::string_view word = w.Next();
      double& v = held_values[static_cast<std::size_t>(r - 1) * ncols + (c - 1)];
      if (word.empty())
        Fatal(failed + "the file ends at " + Cell(r, c) + " (a line of " + std::to_string(ncols) +
                  " values is due for each of its " + std::to_string(nrows) + " rows)",
              err::grid_read);
      if (!Parse(word, v))
        Fatal(failed + Cell(r, c) + ": " + Quoted(word) + " is no number", err::grid_read);
      // Nothing computed from such a cell would be a number.
      if (!std::isfinite(v))
        Fatal(failed + Cell(r, c) + ": " + Quoted(word) + " is not a finite number",
              err::grid_read);
    }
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
