/*
 * Loads a grid saved as text back into memory. ReadWhole fetches the file into one string, a words
 * cursor over that string hands out its words, and ReadCells turns them into numbers. The cursor
 * only points into the string, so the string must outlive it. Errors go to m.Fatal, and the code
 * after each such call relies on it not returning.
 */
#include "framework/state_text.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "framework/modelobject.h"

namespace state_text {

std::string Quoted(std::string_view word) {
  constexpr std::size_t shown = 40;
  return "\"" + std::string(word.substr(0, shown)) + (word.size() > shown ? "...\"" : "\"");
}

std::string Cell(int r, int c) {
  return "row " + std::to_string(r) + ", column " + std::to_string(c);
}

bool ReadWhole(modelobject& m, const std::string& path, std::string& text) {
  std::error_code missing;
  // With an error code nothing is thrown; a path that cannot be examined gives false too, like an
  // absent file.
  if (!std::filesystem::exists(path, missing)) return false;
  const std::string failed = "error reading " + path + ": ";
  if (std::filesystem::is_directory(path, missing))
    m.Fatal(failed + "it is a folder, not a file", err::grid_read);
  // Opened at its end, so that tellg gives the size in bytes.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) m.Fatal("error opening " + path, err::grid_open);
  // In one read: a million cells are some 20 MB of text.
  text.assign(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
    m.Fatal(failed + "the file cannot be read", err::grid_read);
  *m.diag << "reading " << path << " for " << m.name << "..."
          << "[end-entry]";
  return true;
}

void CheckRaster(modelobject& m, int rows, int cols, const std::string& failed) {
  if (rows == m.nrows && cols == m.ncols) return;
  m.Fatal(failed + "it holds " + std::to_string(rows) + " rows and " + std::to_string(cols) +
              " columns, the run's raster " + std::to_string(m.nrows) + " rows and " +
              std::to_string(m.ncols) + " columns",
          err::grid_nodata);
}

template <class T>
std::vector<T> ReadCells(modelobject& m, words& w, int rows, int cols, const std::string& failed) {
  std::vector<T> cells(static_cast<std::size_t>(rows) * cols);
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) {
      const std::string_view word = w.Next();
      // With 5 columns, row 2, column 3 is element 1 * 5 + 2 = 7.
      T& v = cells[static_cast<std::size_t>(r - 1) * cols + (c - 1)];
      if (word.empty())
        m.Fatal(failed + "the file ends at " + Cell(r, c) + " (a line of " + std::to_string(cols) +
                    " values is due for each of its " + std::to_string(rows) + " rows)",
                err::grid_read);
      // Parse accepts "nan" and "inf", hence the separate finite test below; "1.5x" fails here.
      if (!Parse(word, v))
        m.Fatal(failed + Cell(r, c) + ": " + Quoted(word) + " is no number", err::grid_read);
      // Nothing computed from such a cell would be a number.
      if (!std::isfinite(v))
        m.Fatal(failed + Cell(r, c) + ": " + Quoted(word) + " is not a finite number",
                err::grid_read);
    }
  return cells;
}

// The template's body is visible only here, so another cell type needs its own line here and in
// the header.
template std::vector<double> ReadCells(modelobject&, words&, int, int, const std::string&);
template std::vector<float> ReadCells(modelobject&, words&, int, int, const std::string&);

}  // namespace state_text
