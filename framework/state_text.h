// Text files that carry a grid over to a continued run in full precision: a head line, then a
// line per row from the northern one, each cell as the shortest text that reads back as the
// value held (a double, or a float). The groundwater's heads, the sums of a day, month or
// year under way and the land-use values of a day under way are written and read so.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class modelobject;

namespace state_text {

inline constexpr std::size_t cell_text = 32;  // the longest shortest text of a double, and a blank

// Writes head (its line end included), then the rows 1..rows of cell(r, c), c 1..cols, each
// as a T; false when a write failed.
template <class T = double, class Cell>
bool WriteGrid(std::FILE* f, const std::string& head, int rows, int cols, Cell&& cell) {
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  std::string text(static_cast<std::size_t>(cols) * cell_text, '\0');
  for (int r = 1; r <= rows && ok; ++r) {
    char* at = text.data();
    char* const end = at + text.size();
    for (int c = 1; c <= cols; ++c) {
      at = std::to_chars(at, end, static_cast<T>(cell(r, c))).ptr;
      *at++ = c < cols ? ' ' : '\n';
    }
    const std::size_t size = static_cast<std::size_t>(at - text.data());
    ok = std::fwrite(text.data(), 1, size, f) == size;
  }
  return ok;
}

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

// The whole word is the number.
template <class T>
bool Parse(std::string_view word, T& value) {
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && ptr == word.data() + word.size();
}

// A word of the file for a message: no more than its start when it is long (a file that
// is no text may hold no blank for megabytes).
std::string Quoted(std::string_view word);

// "row r, column c".
std::string Cell(int r, int c);

// The whole text of the file at path, read for m (one entry "reading ..." to its
// diagnostics); false when there is no such file. A folder in its place, or a file that
// cannot be opened or read, ends the run (22, 21).
bool ReadWhole(modelobject& m, const std::string& path, std::string& text);

// A file of rows x cols cells where the run's raster has others ends the run with 24.
void CheckRaster(modelobject& m, int rows, int cols, const std::string& failed);

// The rows x cols cells that w holds next, row by row from row 1, each read as a T; a file
// that ends before them, or a cell that is no finite number, ends the run with 22, failed
// ("error reading <path>: ") in front of the message.
template <class T = double>
std::vector<T> ReadCells(modelobject& m, words& w, int rows, int cols, const std::string& failed);
extern template std::vector<double> ReadCells(modelobject&, words&, int, int, const std::string&);
extern template std::vector<float> ReadCells(modelobject&, words&, int, int, const std::string&);

}  // namespace state_text
