// Grid and stack files. A binary grid is a 48-byte header of twelve little-endian floats
// (geometry, then a statistics block) followed by the rows; a stack keeps its highest layer
// in the last header float and all layers of a cell together. ASCII grids carry six
// keyword/value header lines. Every file read must match the model raster.
#include "framework/gridfile.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "framework/modelobject.h"
#include "framework/output_files.h"
#include "framework/run_threads.h"
#include "framework/signals.h"
#include "framework/textio.h"

namespace {

// Codes of this file under the names of what went wrong here.
constexpr int code_write = err::grid_write;            // 18: header, row or value not written
constexpr int code_open_retries = err::grid_open;      // 21: grid still missing after the retries
constexpr int code_read = err::grid_read;              // 22
constexpr int code_close_after_read = err::grid_size;  // 23
constexpr int code_measures = err::grid_nodata;        // 24: header differs from the raster
constexpr int code_hole = err::grid_hole;              // 25
constexpr int code_open = err::stack_read;             // 26: stack to read or file to write
constexpr int code_close_after_write = err::stack_layers;  // 27
constexpr int code_log = err::modell_log;                  // 61

constexpr int header_floats = 12;
constexpr std::size_t float_bytes = 4;
constexpr std::size_t header_bytes = header_floats * float_bytes;
constexpr int stats_first = 6;  // floats 6..11: count, minimum, maximum, sum, mean, stddev
constexpr int stats_floats = 6;
constexpr long stats_offset = stats_first * static_cast<long>(float_bytes);
constexpr int layer_slot = 11;  // a stack's highest layer
enum header_field { h_ncols, h_nrows, h_xllcorner, h_yllcorner, h_cellsize, h_nodata };

constexpr char ascii_mark[] = "ncol";
constexpr std::size_t ascii_mark_bytes = 4;
constexpr int open_retries = 5;
constexpr int fill_radius_max = 10;  // [cells]
constexpr std::size_t quoted_tail = 35;
constexpr std::size_t max_value_chars = 64;  // longer fields are no number
// The longest shortest text of a double ("-2.2250738585072014e-308") and its separator.
constexpr std::size_t ascii_cell_chars = 32;

void SleepBeforeRetry() {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}
open_retry_wait retry_wait = SleepBeforeRetry;

// Explicit little-endian coding, whatever the host's byte order.
void EncodeFloats(const float* values, std::size_t count, unsigned char* bytes) {
  for (std::size_t i = 0; i < count; ++i, bytes += float_bytes) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(values[i]);
    bytes[0] = static_cast<unsigned char>(u);
    bytes[1] = static_cast<unsigned char>(u >> 8);
    bytes[2] = static_cast<unsigned char>(u >> 16);
    bytes[3] = static_cast<unsigned char>(u >> 24);
  }
}

void DecodeFloats(const unsigned char* bytes, std::size_t count, float* values) {
  for (std::size_t i = 0; i < count; ++i, bytes += float_bytes) {
    const std::uint32_t u = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                            std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
    values[i] = std::bit_cast<float>(u);
  }
}

// An open file that is closed silently when a failure unwinds past it.
class OpenFile {
 public:
  explicit OpenFile(std::FILE* file) : file(file) {}
  // Written grids go out a row at a time: a large buffer makes a few writes of a file
  // instead of a system call a row.
  OpenFile(std::FILE* file, std::size_t buffer_bytes) : file(file) {
    if (file != nullptr) {
      buffer.reset(new char[buffer_bytes]);
      std::setvbuf(file, buffer.get(), _IOFBF, buffer_bytes);
    }
  }
  ~OpenFile() {
    if (file) std::fclose(file);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  std::FILE* get() const { return file; }
  bool Close() {
    const int result = std::fclose(file);
    file = nullptr;
    return result == 0;
  }

 private:
  std::FILE* file;
  std::unique_ptr<char[]> buffer;  // outlives the file: closed in the destructor's body
};

constexpr std::size_t write_buffer_bytes = std::size_t{1} << 20;

// Runs a release unless dismissed, so a throw leaves no allocation behind.
template <class Release>
class OnUnwind {
 public:
  explicit OnUnwind(Release release) : release(release) {}
  ~OnUnwind() {
    if (armed) release();
  }
  OnUnwind(const OnUnwind&) = delete;
  OnUnwind& operator=(const OnUnwind&) = delete;
  void Dismiss() { armed = false; }

 private:
  Release release;
  bool armed = true;
};

std::string Tail(const std::string& text) {
  return text.size() > quoted_tail ? text.substr(text.size() - quoted_tail) : text;
}

// A header count matches when its floor is the model's; NaN and huge values never do.
bool SameCount(int model, float file) {
  return std::floor(static_cast<double>(file)) == model;
}

void SetRasterHeader(modelobject& m) {
  float* h = m.grid_header;
  h[h_ncols] = static_cast<float>(m.ncols);
  h[h_nrows] = static_cast<float>(m.nrows);
  h[h_xllcorner] = m.xllcorner;
  h[h_yllcorner] = m.yllcorner;
  h[h_cellsize] = m.cellsize;
  h[h_nodata] = m.nodata_value;
  std::fill(h + stats_first, h + header_floats, 0.0f);
}

std::FILE* OpenWithRetries(modelobject& m, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  for (int left = open_retries; file == nullptr && left > 0; --left) {
    *m.diag << "FATAL: error opening " << path
            << ". Will try again in 200ms... (retriesleft = " << left << ")"
            << "[end-entry]";
    retry_wait();
    file = std::fopen(path.c_str(), "rb");
  }
  if (file == nullptr) {
    m.Fatal("still error opening " + path + " - no retry. (" + std::strerror(errno) + ")",
            code_open_retries);
  }
  return file;
}

// Steps over a UTF-8 byte-order mark at the start of a file.
void SkipByteOrderMark(std::FILE* file) {
  std::rewind(file);
  unsigned char mark[3] = {};
  if (std::fread(mark, 1, 3, file) == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF)
    return;
  std::rewind(file);
}

// "ncol" in any case after a byte-order mark and white space; the file is rewound.
bool StartsAsAscii(std::FILE* file) {
  SkipByteOrderMark(file);
  int ch = std::fgetc(file);
  while (ch != EOF && std::isspace(ch)) ch = std::fgetc(file);
  bool ascii = true;
  for (std::size_t i = 0; i < ascii_mark_bytes && ascii; ++i, ch = std::fgetc(file)) {
    ascii = ch != EOF && std::tolower(ch) == ascii_mark[i];
  }
  std::rewind(file);
  return ascii;
}

bool IsCentreKey(const std::string& key, char axis) {
  std::string lower = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == std::string(1, axis) + "llcenter";
}

// A folder opens as a file, but reading it fails: said as what it is.
bool IsFolder(std::FILE* file) {
  return std::ferror(file) && errno == EISDIR;
}
const char folder_text[] = "it is a folder, not a file: give the name of the file in it";

void ReadGridHeader(modelobject& m, std::FILE* file, const std::string& path, bool& ascii) {
  std::string why;
  if (!ReadGridFileHeader(file, m.grid_header, ascii, &why))
    m.Fatal("error reading " + path + (ascii ? " " : "") + ": " + why, code_read);
  // Every geometry check divides by the cell size or compares with it.
  if (!(m.grid_header[h_cellsize] > 0)) {
    m.Fatal(path + ": the cell size " + textio::RoundTrip(m.grid_header[h_cellsize]) +
                " is not positive",
            code_measures);
  }
}

// file_x and file_y are the corners as read, before flooring.
bool GridMatchesRaster(const modelobject& m, double file_x, double file_y) {
  const float* h = m.grid_header;
  const double half_cell = 0.5 * m.cellsize;
  return SameCount(m.ncols, h[h_ncols]) && SameCount(m.nrows, h[h_nrows]) &&
         std::floor(static_cast<double>(m.xllcorner)) == h[h_xllcorner] &&
         std::floor(static_cast<double>(m.yllcorner)) == h[h_yllcorner] &&
         m.cellsize == h[h_cellsize] && h[h_nodata] <= m.nodata_value &&
         // the floors alone accept rasters in degrees that are shifted by many cells
         std::fabs(file_x - m.xllcorner) < half_cell && std::fabs(file_y - m.yllcorner) < half_cell;
}

bool StackMatchesRaster(const modelobject& m) {
  const float* h = m.grid_header;
  return SameCount(m.ncols, h[h_ncols]) && SameCount(m.nrows, h[h_nrows]) &&
         m.xllcorner == h[h_xllcorner] && m.yllcorner == h[h_yllcorner] &&
         m.cellsize == h[h_cellsize] && m.nodata_value == h[h_nodata];
}

[[noreturn]] void MeasuresFailure(modelobject& m, OpenFile& file, const std::string& path,
                                  bool stack) {
  const float* h = m.grid_header;
  const std::string zone_file = m.memory_grids ? m.memory_grids[1].file_name : std::string();
  *m.diag << "FATAL: " << path << " has not the specified grid measures (in " << m.name
          << (stack ? ")\n" : ")!\n") << Tail(zone_file) << " " << Tail(path) << "\n"
          << m.ncols << " " << h[h_ncols] << "\n"
          << m.nrows << " " << h[h_nrows] << "\n"
          << m.xllcorner << " " << h[h_xllcorner] << "\n"
          << m.yllcorner << " " << h[h_yllcorner] << "\n"
          << m.cellsize << " " << h[h_cellsize] << "\n"
          << m.nodata_value << " " << h[h_nodata] << "[end-entry]";
  if (!file.Close())
    m.Fatal((stack ? "error closing stack " : "error closing grid ") + path, code_close_after_read);
  throw code_measures;
}

// A foreign nodata value never survives as data.
void MapNodata(float* cells, std::size_t count, float file_nodata, float nodata) {
  for (std::size_t i = 0; i < count; ++i) {
    if (cells[i] == file_nodata) cells[i] = nodata;
  }
}

// What a stack of the raster holds, for a message about one that holds less.
std::string StackLayout(int rows, int cols, int highest_layer) {
  return " (after its 48-byte header a stack holds " + std::to_string(rows) + " rows of " +
         std::to_string(cols) + " cells of layers 0 to " + std::to_string(highest_layer) +
         ", 4 bytes each)";
}

// The first cell of values[0..count) that is no finite number, count when all are.
std::size_t FirstNonFinite(const float* values, std::size_t count) {
  std::size_t i = 0;
  while (i < count && std::isfinite(values[i])) ++i;
  return i;
}

void ReadBinaryCells(modelobject& m, std::FILE* file, const std::string& path, float** grid) {
  const std::size_t cols = static_cast<std::size_t>(m.ncols);
  const float file_nodata = m.grid_header[h_nodata];
  const bool foreign_nodata = file_nodata != m.nodata_value;
  std::vector<unsigned char> bytes(cols * float_bytes);
  for (int r = 1; r <= m.nrows; ++r) {
    const std::size_t read = std::fread(bytes.data(), float_bytes, cols, file);
    if (read != cols) {
      m.Fatal(
          "error reading grid " + path + ": the file ends in row " + std::to_string(r) + ", col " +
              std::to_string(read + 1) +
              " (a binary grid holds the 48 bytes of its header, then 4 bytes for each of its " +
              std::to_string(m.nrows) + " rows of " + std::to_string(m.ncols) + " cells)",
          code_read);
    }
    DecodeFloats(bytes.data(), cols, grid[r] + 1);
    // Nothing computed from such a cell would be a number.
    if (const std::size_t c = FirstNonFinite(grid[r] + 1, cols); c < cols) {
      m.Fatal("error reading grid " + path + " in row " + std::to_string(r) + ", col " +
                  std::to_string(c + 1) + ": " + textio::RoundTrip(grid[r][c + 1]) +
                  " is not a finite number",
              code_read);
    }
    if (foreign_nodata) MapNodata(grid[r] + 1, cols, file_nodata, m.nodata_value);
  }
}

// One field of an ASCII grid: a number and nothing else, a leading '+' allowed.
bool ParseGridField(const char* field, std::size_t n, float& value) {
  if (n == 0 || n > max_value_chars) return false;
  const char* first = field;
  if (n > 1 && field[0] == '+' && field[1] != '-' && field[1] != '+') ++first;
  const auto result = std::from_chars(first, field + n, value);
  return result.ec == std::errc() && result.ptr == field + n;
}

// The blanks of the "C" locale, without a library call per character.
bool IsBlank(char ch) {
  return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

// Bytes a reading thread takes at least: text of two parts or more is copied out of the
// file by several threads, each its own part (one thread alone made the copy a serial piece
// of every grid read). Loops over parts or pieces run on the whole team, the threads beyond
// them idle: a smaller team makes the runtime end its surplus threads and start them anew at
// the next full loop, which cost more than the reads.
constexpr std::size_t read_part_bytes = std::size_t{1} << 20;

// Bytes [at, at + bytes) of the file into `into`; the count read, short where the file ends
// or fails earlier.
std::size_t ReadInParts(int fd, char* into, std::size_t bytes, long at) {
  const int parts =
      static_cast<int>(std::clamp<std::size_t>(bytes / read_part_bytes, 1, omp_get_max_threads()));
  const auto bound = [&](int i) { return i == parts ? bytes : bytes / parts * i; };
  std::vector<std::size_t> got(static_cast<std::size_t>(parts), 0);
#pragma omp parallel for schedule(static)
  for (int i = 0; i < parts; ++i) {
    const std::size_t first = bound(i), end = bound(i + 1);
    std::size_t done = 0;
    while (first + done < end) {
      const ssize_t n = pread(fd, into + first + done, end - first - done,
                              static_cast<off_t>(at + static_cast<long>(first + done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    got[static_cast<std::size_t>(i)] = done;
  }
  std::size_t total = 0;
  for (int i = 0; i < parts; ++i) {
    total += got[static_cast<std::size_t>(i)];
    if (got[static_cast<std::size_t>(i)] < bound(i + 1) - bound(i)) break;  // the text ends here
  }
  return total;
}

// The text from the file's position to its end, in a buffer of the thread that is kept from
// one grid to the next: sized once from the file's length where it can be told, its pages
// are faulted in once, and the text is neither cleared nor copied again as it grows. A
// stream of unknown length is read piece by piece. Valid until the thread's next read.
std::string_view RestOfFile(std::FILE* file) {
  thread_local std::vector<char> buffer;
  std::size_t size = 0;
  const auto grow = [&](std::size_t bytes) {
    if (buffer.size() < bytes) buffer.resize(bytes);
  };
  const long at = std::ftell(file);
  if (at >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
    const long end = std::ftell(file);
    if (std::fseek(file, at, SEEK_SET) == 0 && end > at) {
      const auto expected = static_cast<std::size_t>(end - at);
      grow(expected);
      const int fd = fileno(file);
      if (expected >= 2 * read_part_bytes && fd >= 0) {
        size = ReadInParts(fd, buffer.data(), expected, at);
        if (std::fseek(file, at + static_cast<long>(size), SEEK_SET) != 0) size = 0;
      } else {
        size = std::fread(buffer.data(), 1, expected, file);
      }
      if (size < expected) return {buffer.data(), size};
      const int next = std::fgetc(file);
      if (next == EOF) return {buffer.data(), size};
      std::ungetc(next, file);
    }
  }
  for (;;) {
    if (size == buffer.size()) grow(std::max<std::size_t>(1 << 16, 2 * buffer.size()));
    const std::size_t n = std::fread(buffer.data() + size, 1, buffer.size() - size, file);
    if (n == 0) return {buffer.data(), size};
    size += n;
  }
}

// The cell values of an ASCII grid, parsed by several threads: the text is cut at blanks
// into one piece per thread, each piece counts its fields, and the counts before a piece
// give the cell of its first field. The first field that is no number, or the first cell
// without a field, is reported as a serial read would meet it.
void ReadAsciiCells(modelobject& m, std::FILE* file, const std::string& path, float** grid) {
  const float file_nodata = m.grid_header[h_nodata];
  const bool foreign_nodata = file_nodata != m.nodata_value;
  const std::string_view text = RestOfFile(file);
  const long cells = static_cast<long>(m.nrows) * m.ncols;
  const int pieces = run_threads::ForCells(cells, omp_get_max_threads());
  std::vector<std::size_t> cut(static_cast<std::size_t>(pieces) + 1, text.size());
  cut[0] = 0;
  for (int i = 1; i < pieces; ++i) {
    std::size_t at = std::max(cut[i - 1], text.size() / pieces * i);
    while (at < text.size() && !IsBlank(text[at])) ++at;
    cut[i] = at;
  }
  std::vector<long> fields(static_cast<std::size_t>(pieces) + 1, 0);
  std::vector<long> first_bad(static_cast<std::size_t>(pieces), cells);
  std::vector<std::string_view> bad_field(static_cast<std::size_t>(pieces));
  std::vector<char> data_beyond(static_cast<std::size_t>(pieces), 0);
  // Calls f(begin, length) for each field of piece i.
  auto each_field = [&](int i, auto&& f) {
    std::size_t at = cut[i];
    while (at < cut[i + 1]) {
      while (at < cut[i + 1] && IsBlank(text[at])) ++at;
      const std::size_t begin = at;
      while (at < cut[i + 1] && !IsBlank(text[at])) ++at;
      if (at > begin) f(begin, at - begin);
    }
  };
  // One piece starts at cell 0 and needs no count before it.
  if (pieces > 1) {
#pragma omp parallel for schedule(static)
    for (int i = 0; i < pieces; ++i) {
      long n = 0;  // counted apart: the threads' slots of fields share a cache line
      each_field(i, [&n](std::size_t, std::size_t) { ++n; });
      fields[i + 1] = n;
    }
    for (int i = 1; i <= pieces; ++i) fields[i] += fields[i - 1];
  }
  std::vector<long> ends(static_cast<std::size_t>(pieces), 0);
#pragma omp parallel for schedule(static)
  for (int i = 0; i < pieces; ++i) {
    long k = fields[i];
    each_field(i, [&](std::size_t begin, std::size_t n) {
      if (k < cells) {
        float& value = grid[k / m.ncols + 1][k % m.ncols + 1];
        // A non-finite cell is refused as a word is: nothing computed from it is a number.
        if (first_bad[i] == cells &&
            (!ParseGridField(text.data() + begin, n, value) || !std::isfinite(value))) {
          first_bad[i] = k;
          bad_field[i] = text.substr(begin, n);
        }
      } else if (text.find_first_not_of('\x1a', begin) < begin + n) {
        data_beyond[i] = 1;
      }
      ++k;
    });
    ends[i] = k;
  }
  long bad = std::min(ends[pieces - 1], cells);
  std::string why = "the file ends after " + std::to_string(bad) +
                    " values, where its header gives " + std::to_string(m.nrows) + " rows of " +
                    std::to_string(m.ncols);
  for (int i = 0; i < pieces; ++i) {
    if (first_bad[i] >= bad) continue;
    bad = first_bad[i];
    float value = 0;
    const std::string_view field = bad_field[i];
    why = "\"" + std::string(field.substr(0, max_value_chars)) +
          (field.size() > max_value_chars ? "...\"" : "\"") +
          (ParseGridField(field.data(), field.size(), value) ? " is not a finite number"
                                                             : " is not a number");
  }
  if (bad < cells) {
    m.Fatal("error reading grid " + path + " in ASCII-Format in row " +
                std::to_string(bad / m.ncols + 1) + ", col " + std::to_string(bad % m.ncols + 1) +
                ": " + why,
            code_read);
  }
  if (std::find(data_beyond.begin(), data_beyond.end(), 1) != data_beyond.end())
    m.Fatal(path + " holds more values than " + std::to_string(m.nrows) + " rows of " +
                std::to_string(m.ncols) + " cells: its rows or columns differ from the zone grid's",
            code_measures);
  if (foreign_nodata) {
#pragma omp parallel for schedule(static)
    for (int r = 1; r <= m.nrows; ++r)
      MapNodata(grid[r] + 1, static_cast<std::size_t>(m.ncols), file_nodata, m.nodata_value);
  }
}

// The first valued cell of the growing triangles above and below the hole (one cell wide at
// the top row, 4r + 1 at the bottom row), searched in the grid as read.
bool FindFillValue(float** grid, int rows, int cols, float nodata, int row, int col, float& value) {
  for (int radius = 1; radius <= fill_radius_max; ++radius) {
    for (int k = 0; k <= 2 * radius; ++k) {
      const int r = row - radius + k;
      if (r < 1 || r > rows) continue;
      const int last = std::min(cols, col + k);
      for (int c = std::max(1, col - k); c <= last; ++c) {
        if (grid[r][c] != nodata) {
          value = grid[r][c];
          return true;
        }
      }
    }
  }
  return false;
}

void FillHoles(modelobject& m, float** grid, const std::string& path, bool verbose) {
  if (verbose)
    *m.diag << "... " << path << " checking nodata values and replace"
            << "[end-entry]";
  ClaimModelLog(m.diag, "the grid reader");
  std::string reason;
  OpenFile log(textio::OpenOutput(model_log, "a", reason));
  if (log.get() == nullptr)
    m.Fatal(textio::WithReason("error opening log file modell.log", reason), code_log);
  const int rows = m.nrows, cols = m.ncols;
  const float nodata = m.nodata_value;
  float** copy = m.matrix(1, rows, 1, cols);
  OnUnwind free_copy([&] { m.free_matrix(copy, 1, rows, 1, cols); });
  for (int r = 1; r <= rows; ++r) std::copy(grid[r] + 1, grid[r] + 1 + cols, copy[r] + 1);

  float** const zone = m.memory_grids[1].grid;
  long replaced = 0;
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= cols; ++c) {
      const bool outside = zone[r][c] == nodata;
      if (grid[r][c] != nodata) {
        if (outside) copy[r][c] = nodata;
        continue;
      }
      if (outside) continue;
      float fill = nodata;
      if (!FindFillValue(grid, rows, cols, nodata, r, c, fill)) {
        std::fprintf(log.get(), "In %s is a too big hole at x/y = %d/%d\n!\n", path.c_str(), c, r);
        m.Fatal("In " + path + " is a too big hole at x/y = " + std::to_string(c) + "/" +
                    std::to_string(r) + "\n!",
                code_hole);
      }
      copy[r][c] = fill;
      ++replaced;
      std::fprintf(log.get(), "y: %d x: %d  in %s %f replaced by %f!\n", r, c, path.c_str(),
                   static_cast<double>(grid[r][c]), static_cast<double>(fill));
    }
  }
  if (replaced > 0) {
    std::fprintf(log.get(), "in %s: %ld nodata values replaced!\n\n", path.c_str(), replaced);
    for (int r = 1; r <= rows; ++r) std::copy(copy[r] + 1, copy[r] + 1 + cols, grid[r] + 1);
  }
  log.Close();
}

// Cells left and right of the active columns (the whole row without any) become nodata.
void ClearOutsideExtent(double* cells, row_extent extent, int cols, double nodata) {
  if (extent.last < 1) {
    std::fill(cells + 1, cells + 1 + cols, nodata);
    return;
  }
  std::fill(cells + 1, cells + std::max(1, extent.first), nodata);
  std::fill(cells + std::min(cols, extent.last) + 1, cells + 1 + cols, nodata);
}

template <class T>
void WriteBinaryGrid(modelobject& m, const std::string& path, T** grid) {
  std::string reason;
  OpenFile file(textio::OpenOutput(path, "wb", reason), write_buffer_bytes);
  if (file.get() == nullptr)
    m.Fatal(textio::WithReason(GridCreateFailure(path, false), reason), code_open);
  SetRasterHeader(m);
  unsigned char header[header_bytes];
  EncodeFloats(m.grid_header, header_floats, header);
  if (std::fwrite(header, 1, header_bytes, file.get()) != header_bytes)
    m.WriteError(path, code_write);

  m.ResetGridStats(m.nodata_value);
  const int cols = m.ncols;
  const float nodata = m.nodata_value;
  std::vector<float> values(static_cast<std::size_t>(cols));
  std::vector<unsigned char> bytes(values.size() * float_bytes);
  for (int r = 1; r <= m.nrows; ++r) {
    const row_extent extent = m.row_extents[r];
    T* cells = grid[r];
    if constexpr (std::is_same_v<T, double>) {
      ClearOutsideExtent(cells, extent, cols, nodata);
    } else if (extent.last < 1) {
      std::fill(cells + 1, cells + 1 + cols, nodata);
    }
    const float* weights = m.rel_cell_area ? m.rel_cell_area[r] : nullptr;
    m.AddGridStatRow(cells, weights, extent.first, extent.last);
    if constexpr (std::is_same_v<T, double>) {
      for (int c = 1; c <= cols; ++c) values[c - 1] = static_cast<float>(cells[c]);
      EncodeFloats(values.data(), values.size(), bytes.data());
    } else {
      EncodeFloats(cells + 1, values.size(), bytes.data());
    }
    if (std::fwrite(bytes.data(), float_bytes, values.size(), file.get()) != values.size()) {
      m.WriteError(path, code_write);
    }
  }

  float* stats = m.grid_header + stats_first;
  m.GetGridStats(stats[0], stats[1], stats[2], stats[3], stats[4], stats[5]);
  EncodeFloats(stats, stats_floats, header);
  // The seek writes out the buffered rows: a disk that refuses them fails the rows here
  // (the seek is then not made, and the statistics would land after the bytes written).
  if (std::fseek(file.get(), stats_offset, SEEK_SET) != 0) m.WriteError(path, code_write);
  std::fwrite(header, float_bytes, stats_floats, file.get());
  if (!file.Close()) m.Fatal("error closing " + path, code_close_after_write);
}

template <class T>
void WriteAsciiGrid(modelobject& m, const std::string& path, T** grid) {
  std::string reason;
  OpenFile file(textio::OpenOutput(path, "w", reason), write_buffer_bytes);
  if (file.get() == nullptr)
    m.Fatal(textio::WithReason(GridCreateFailure(path, true), reason), code_open);
  SetRasterHeader(m);
  std::FILE* f = file.get();
  if (std::fprintf(
          f, "ncols\t%d\nnrows\t%d\nxllcorner\t%s\nyllcorner\t%s\ncellsize\t%s\nnodata_value\t%s\n",
          m.ncols, m.nrows, textio::RoundTrip(m.xllcorner).c_str(),
          textio::RoundTrip(m.yllcorner).c_str(), textio::RoundTrip(m.cellsize).c_str(),
          textio::RoundTrip(m.nodata_value).c_str()) < 0) {
    m.WriteError(path, code_write);
  }
  // Each cell as the shortest text that reads back as the value held (a float cell as that
  // float, a double cell as that double): a state read back from a text grid is then the one
  // the run held, as from a binary grid.
  std::string text(static_cast<std::size_t>(m.ncols) * ascii_cell_chars, '\0');
  for (int r = 1; r <= m.nrows; ++r) {
    T* cells = grid[r];
    if constexpr (std::is_same_v<T, double>)
      ClearOutsideExtent(cells, m.row_extents[r], m.ncols, m.nodata_value);
    char* at = text.data();
    char* const end = at + text.size();
    for (int c = 1; c <= m.ncols; ++c) {
      at = std::to_chars(at, end, cells[c]).ptr;
      *at++ = c < m.ncols ? '\t' : '\n';
    }
    const auto size = static_cast<std::size_t>(at - text.data());
    if (std::fwrite(text.data(), 1, size, f) != size) m.WriteError(path, code_write);
  }
  if (!file.Close()) m.Fatal("error closing " + path, code_close_after_write);
}

// A grid written as text or binary, Ctrl-C held off meanwhile.
template <class T>
void WriteGridFile(modelobject& m, const std::string& path, T** grid, bool ascii) {
  IgnoreSigint();
  if (ascii) {
    WriteAsciiGrid(m, path, grid);
  } else {
    WriteBinaryGrid(m, path, grid);
  }
  ArmSigint();
}

}  // namespace

bool ReadGridFileHeader(std::FILE* file, float header[header_floats], bool& ascii,
                        std::string* why) {
  std::fill(header, header + header_floats, 0.0f);
  ascii = StartsAsAscii(file);
  const auto fail = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (!ascii) {
    unsigned char bytes[header_bytes];
    if (std::fread(bytes, 1, header_bytes, file) != header_bytes) {
      if (IsFolder(file)) return fail(folder_text);
      return fail(
          "the file is shorter than the 48-byte header of a binary grid (an ASCII grid begins "
          "with \"ncols\")");
    }
    DecodeFloats(bytes, header_floats, header);
    return true;
  }
  SkipByteOrderMark(file);
  std::string key;
  bool centre[2] = {false, false};
  constexpr const char* items[] = {"ncols",     "nrows",    "xllcorner",
                                   "yllcorner", "cellsize", "nodata_value"};
  for (int i = h_ncols; i <= h_nodata; ++i) {
    const std::string item = "header item " + std::to_string(i + 1) + " (" + items[i] + ")";
    if (!textio::ReadToken(file, key))
      return fail("the file ends before " + item +
                  "; an ASCII grid begins with six lines of a key and a number");
    std::string field;
    if (!ReadAsciiGridValue(file, header[i], &field)) {
      return fail(item + ": " + (field.empty() ? "the file ends" : "\"" + field + "\"") +
                  " after \"" + key + "\", where a number is expected");
    }
    if (i == h_xllcorner) centre[0] = IsCentreKey(key, 'x');
    if (i == h_yllcorner) centre[1] = IsCentreKey(key, 'y');
  }
  const double half_cell = 0.5 * header[h_cellsize];
  if (centre[0]) header[h_xllcorner] = static_cast<float>(header[h_xllcorner] - half_cell);
  if (centre[1]) header[h_yllcorner] = static_cast<float>(header[h_yllcorner] - half_cell);
  return true;
}

bool OnlyBlanksLeft(std::FILE* file) {
  for (int ch = getc_unlocked(file); ch != EOF; ch = getc_unlocked(file))
    if (!std::isspace(ch) && ch != '\x1a') return false;
  return true;
}

bool ReadAsciiGridValue(std::FILE* file, float& value, std::string* text) {
  int ch = getc_unlocked(file);
  while (ch != EOF && std::isspace(ch)) ch = getc_unlocked(file);
  char field[max_value_chars];
  std::size_t n = 0;
  bool fits = true;
  for (; ch != EOF && !std::isspace(ch); ch = getc_unlocked(file)) {
    if (n < sizeof field) {
      field[n++] = static_cast<char>(ch);
    } else {
      fits = false;
    }
  }
  if (text) text->assign(field, n);
  return fits && ParseGridField(field, n, value);
}

open_retry_wait SetOpenRetryWait(open_retry_wait wait) {
  const open_retry_wait previous = retry_wait;
  retry_wait = wait ? wait : SleepBeforeRetry;
  return previous;
}

void modelobject::ReadGrid(const std::string& file_name, float**& grid, int fillcode, bool allocate,
                           bool verbose) {
  IgnoreSigint();
  const std::string path = ResolvedPath(input_dir, file_name);
  NoteFileRead(path);
  OpenFile file(OpenWithRetries(*this, path));
  if (verbose)
    *diag << "reading " << path << " for " << name << "..."
          << "[end-entry]";
  bool ascii = false;
  ReadGridHeader(*this, file.get(), path, ascii);
  const float file_x = grid_header[h_xllcorner], file_y = grid_header[h_yllcorner];
  grid_header[h_xllcorner] = std::floor(file_x);
  grid_header[h_yllcorner] = std::floor(file_y);
  if (!GridMatchesRaster(*this, file_x, file_y)) MeasuresFailure(*this, file, path, false);

  float** fresh = nullptr;
  OnUnwind free_fresh([&] { free_matrix(fresh, 1, nrows, 1, ncols); });
  if (allocate) {
    fresh = matrix(1, nrows, 1, ncols);
  } else if (grid == nullptr) {
    Fatal("error reading grid " + path + " no memory allocated (pointer given to function is NULL)",
          code_read);
  }
  float** target = allocate ? fresh : grid;
  if (ascii) {
    ReadAsciiCells(*this, file.get(), path, target);
  } else {
    ReadBinaryCells(*this, file.get(), path, target);
  }
  if (!file.Close()) Fatal("error closing grid " + path, code_close_after_read);
  if (fillcode == 1) FillHoles(*this, target, path, verbose);
  if (allocate) {
    free_fresh.Dismiss();
    grid = fresh;
  }
  DefaultSigint();
}

int modelobject::ReadStack(const std::string& file_name, float***& stack) {
  return ReadStack(file_name, stack, any_highest_layer);
}

int modelobject::ReadStack(const std::string& file_name, float***& stack,
                           int expected_highest_layer) {
  IgnoreSigint();
  const std::string path = ResolvedPath(input_dir, file_name);
  NoteFileRead(path);
  OpenFile file(std::fopen(path.c_str(), "rb"));
  if (file.get() == nullptr)
    Fatal("error opening " + path + ": " + std::strerror(errno), code_open);
  *diag << "reading " << path << " for " << name << "..."
        << "[end-entry]";
  unsigned char header[header_bytes];
  if (std::fread(header, 1, header_bytes, file.get()) != header_bytes)
    Fatal("error reading from " + path +
              (IsFolder(file.get()) ? std::string(": ") + folder_text : ""),
          code_read);
  DecodeFloats(header, header_floats, grid_header);
  if (!StackMatchesRaster(*this)) MeasuresFailure(*this, file, path, true);

  const double layer_value = std::floor(static_cast<double>(grid_header[layer_slot]));
  if (!(layer_value >= 0 && layer_value < std::numeric_limits<int>::max())) {
    Fatal("error reading from " + path + ": no valid highest layer in the header", code_read);
  }
  const int highest_layer = static_cast<int>(layer_value);
  if (expected_highest_layer != any_highest_layer && highest_layer != expected_highest_layer) {
    Fatal("error reading from " + path + ": highest layer " + std::to_string(highest_layer) +
              " where " + std::to_string(expected_highest_layer) + " is expected",
          code_read);
  }

  // A header claiming more layers than the file holds fails here, before the allocation.
  const std::size_t per_cell = static_cast<std::size_t>(highest_layer) + 1;
  const std::size_t cols = static_cast<std::size_t>(ncols);
  std::FILE* f = file.get();
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    std::fseek(f, static_cast<long>(header_bytes), SEEK_SET);
    const std::uint64_t cells = static_cast<std::uint64_t>(nrows) * cols;
    const std::uint64_t whole_cells =
        size < static_cast<long>(header_bytes)
            ? 0
            : (static_cast<std::uint64_t>(size) - header_bytes) / (per_cell * float_bytes);
    if (size >= 0 && whole_cells < cells) {
      Fatal("error reading grid " + path + "at row " + std::to_string(whole_cells / cols + 1) +
                ", column " + std::to_string(whole_cells % cols + 1) + ": the file ends there" +
                StackLayout(nrows, ncols, highest_layer),
            code_read);
    }
  }

  float*** fresh = three_d_matrix(1, nrows, 1, ncols, highest_layer);
  OnUnwind free_fresh([&] { free_three_d_matrix(fresh, 1, nrows, 1, ncols, highest_layer); });
  std::vector<unsigned char> bytes(cols * per_cell * float_bytes);
  for (int r = 1; r <= nrows; ++r) {
    const std::size_t read = std::fread(bytes.data(), float_bytes, cols * per_cell, f);
    if (read != cols * per_cell) {
      Fatal("error reading grid " + path + "at row " + std::to_string(r) + ", column " +
                std::to_string(read / per_cell + 1) + ": the file ends there" +
                StackLayout(nrows, ncols, highest_layer),
            code_read);
    }
    for (std::size_t c = 1; c <= cols; ++c) {
      DecodeFloats(bytes.data() + (c - 1) * per_cell * float_bytes, per_cell, fresh[r][c]);
      if (const std::size_t layer = FirstNonFinite(fresh[r][c], per_cell); layer < per_cell) {
        Fatal("error reading grid " + path + "at row " + std::to_string(r) + ", column " +
                  std::to_string(c) + ", layer " + std::to_string(layer) + ": " +
                  textio::RoundTrip(fresh[r][c][layer]) + " is not a finite number",
              code_read);
      }
    }
  }
  if (!file.Close()) Fatal("error closing grid " + path, code_close_after_read);
  free_fresh.Dismiss();
  stack = fresh;
  DefaultSigint();
  return highest_layer;
}

void modelobject::WriteGrid(const std::string& file_name, float** grid, bool ascii) {
  WriteGridFile(*this, ResolvedPath(output_dir, file_name), grid, ascii);
}

void modelobject::WriteDGrid(const std::string& file_name, double** grid, bool ascii) {
  WriteGridFile(*this, ResolvedPath(output_dir, file_name), grid, ascii);
}

void modelobject::WriteStack(const std::string& file_name, float*** stack, int highest_layer) {
  IgnoreSigint();
  const std::string path = ResolvedPath(output_dir, file_name);
  std::string reason;
  OpenFile file(textio::OpenOutput(path, "wb", reason), write_buffer_bytes);
  if (file.get() == nullptr) Fatal(textio::WithReason(StackCreateFailure(path), reason), code_open);
  SetRasterHeader(*this);
  grid_header[layer_slot] = static_cast<float>(highest_layer);
  unsigned char header[header_bytes];
  EncodeFloats(grid_header, header_floats, header);
  if (std::fwrite(header, 1, header_bytes, file.get()) != header_bytes)
    WriteError(path, code_write);

  const std::size_t per_cell = static_cast<std::size_t>(highest_layer) + 1;
  const std::size_t cols = static_cast<std::size_t>(ncols);
  std::vector<unsigned char> bytes(cols * per_cell * float_bytes);
  for (int r = 1; r <= nrows; ++r) {
    for (std::size_t c = 1; c <= cols; ++c) {
      EncodeFloats(stack[r][c], per_cell, bytes.data() + (c - 1) * per_cell * float_bytes);
    }
    if (std::fwrite(bytes.data(), float_bytes, cols * per_cell, file.get()) != cols * per_cell) {
      WriteError(path, code_write);
    }
  }
  if (!file.Close()) Fatal("error closing " + path, code_close_after_write);
  ArmSigint();
}
