// External coupling: the section [ExternalCoupling], the binding of its names to
// registry grids and statistics series, and the grid and statistics files exchanged
// with the external model at the start and end of each coupling interval.
#include <cstdio>
#include <ctime>
#include <exception>

#include "control/defltuzr.h"
#include "framework/output_files.h"
#include "framework/signals.h"
#include "framework/textio.h"
#include "framework/zonalstatistic.h"

namespace {

const char* const error_head = "-----------------error------------\n";
const char* const linefeed_reason =
    "\npossible reason: parameter missing or a linefeed \nbefore the end of the parameter block";

const char* const coupling_section = "[ExternalCoupling]";

// Identifier of a read grid that carries the external groundwater table.
const char* const external_gw_table = "GWTableExtern";

// Below this many cells a grid is added up by one thread: starting the team costs more.
constexpr long parallel_min_cells = 65536;

// Longest series name written whole into a statistics header [characters].
constexpr std::size_t max_header_name = 100;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool IsSumTotal(const std::string& code) {
  return StartsWith(code, "SumTotal");
}

// Codes whose values are summed over the steps of an interval (or of the run).
bool Accumulates(const std::string& code) {
  return code == "Sum" || code == "Mean" || IsSumTotal(code);
}

// The dated copies of a total, by the letters of its code, and the beginnings of their names.
bool DayCopies(const std::string& code) {
  return StartsWith(code, "SumTotal_D");
}
bool MonthCopies(const std::string& code) {
  return StartsWith(code, "SumTotal_M") || StartsWith(code, "SumTotal_DM");
}
bool YearCopies(const std::string& code) {
  return code == "SumTotal_Y" || code == "SumTotal_MY" || code == "SumTotal_DMY";
}
const char* const day_copy = "SumTotal_EndOf_Day_";
const char* const month_copy = "SumTotal_EndOf_Month_";
const char* const year_copy = "SumTotal_EndOf_Year_";

bool ReadIntFrom(FILE* file, int& value) {
  return std::fscanf(file, "%d", &value) == 1;
}

void SkipLine(FILE* file) {
  int ch = std::fgetc(file);
  while (ch != EOF && ch != '\n') ch = std::fgetc(file);
}

// Directory part of a file name, up to and including its last separator.
std::string DirectoryPart(const std::string& file_name) {
  const std::size_t at = file_name.find_last_of("/\\");
  return at == std::string::npos ? std::string() : file_name.substr(0, at + 1);
}

std::string NamePart(const std::string& file_name) {
  const std::size_t at = file_name.find_last_of("/\\");
  return at == std::string::npos ? file_name : file_name.substr(at + 1);
}

template <class... Args>
std::string Formatted(const char* format, Args... args) {
  const int size = std::snprintf(nullptr, 0, format, args...);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

}  // namespace

// -- section -------------------------------------------------------------------------

void defaultini::ReadExternalCoupling() {
  DropControlFile();
  control_file = std::fopen(control_file_path.c_str(), "r");
  if (!control_file) Fatal("error opening " + control_file_path, coupling_err::control_file_open);
  if (!FindSection(coupling_section, 0)) return;

  coupling_mode = ReadInt("Coupling mode ");
  if (coupling_mode == 0) return;
  semaphore_file = ReadWord("name of the semaphore file ");
  coupling_wait_interval = ReadLong("wait interval for scanning for external grids ");
  char letter = 0;
  ReadValue(control_file, "%c", &letter,
            "Coupling mode for external grids (I, H, D, M or Y) ");  // first character of the line
  if (letter != 'I' && letter != 'H' && letter != 'D' && letter != 'M' && letter != 'Y') {
    Fatal(std::string(error_head) +
              "error reading Coupling Mode (I, H, D, M or Y) for external gw table grid " + name +
              linefeed_reason,
          coupling_err::section);
  }
  coupling_interval = letter;
  external_timestep = ReadInt("the external model's timestep in minutes ");

  const int read_count = ReadInt("number external grids (to read)");
  for (int i = 0; i < read_count; ++i) {
    external_read_grid g;
    if (!textio::ReadToken(control_file, g.file_name) ||
        !textio::ReadToken(control_file, g.identifier) || !ReadIntFrom(control_file, g.fillcode) ||
        !ReadIntFrom(control_file, g.rename_code)) {
      Fatal(std::string(error_head) +
                "error reading external (read) grid name/entity/fill code/rename code " + name +
                linefeed_reason,
            coupling_err::section);
    }
    external_read_grids.push_back(std::move(g));
  }
  if (read_count > 0) SkipLine(control_file);

  const int write_count = ReadInt("number external grids (to write)");
  for (int i = 0; i < write_count; ++i) {
    external_write_grid g;
    if (!textio::ReadToken(control_file, g.file_name) ||
        !textio::ReadToken(control_file, g.identifier) ||
        !textio::ReadToken(control_file, g.write_code)) {
      Fatal(std::string(error_head) + "error reading external (write) grid name/entity/Writecode" +
                name + linefeed_reason,
            coupling_err::section);
    }
    if (Accumulates(g.write_code)) {
      g.accumulator = matrix(1, nrows, 1, ncols);
      external_write_grids.push_back(std::move(g));
      RestartAccumulator(external_write_grids.back().accumulator);
    } else {
      external_write_grids.push_back(std::move(g));
    }
  }
  if (write_count > 0) SkipLine(control_file);

  const int stat_count = ReadInt("number external Stats (to write)");
  for (int i = 0; i < stat_count; ++i) {
    external_stat s;
    if (!textio::ReadToken(control_file, s.file_name) ||
        !textio::ReadToken(control_file, s.identifier) ||
        !textio::ReadToken(control_file, s.write_code)) {
      Fatal(std::string(error_head) +
                "error reading external (write) Statfile name/entity/writecode" + name +
                linefeed_reason,
            coupling_err::section);
    }
    external_stats.push_back(std::move(s));
  }
  if (stat_count > 0) SkipLine(control_file);

  out_semaphore_file = ReadWord("semaphore file name for informing the external model ");
  out_semaphore_content = ReadWord("semaphore Content for informing the external model ");
}

// -- binding -------------------------------------------------------------------------

void defaultini::ResolveCouplingNames(statfile_entry* registry, int count,
                                      const coupling_intervals::copy_dates& copies) {
  const std::string name_reason =
      "\"\npossible reason: internal name of the grid is wrong "
      "(case sensitive!)";
  for (external_read_grid& g : external_read_grids) {
    const int index = FindGrid(g.identifier);
    if (index == 0) {
      Fatal(std::string(error_head) + "error looking for internal grid to read from " +
                g.file_name + ", with internal name \"" + g.identifier + name_reason,
            coupling_err::unknown_name);
    }
    g.grid = memory_grids[index].grid;
  }
  for (external_write_grid& g : external_write_grids) {
    const int index = FindGrid(g.identifier);
    if (index == 0) {
      Fatal(std::string(error_head) + "error looking for internal grid to write to " + g.file_name +
                " with internal name \"" + g.identifier + name_reason,
            coupling_err::unknown_name);
    }
    g.grid = memory_grids[index].grid;
  }
  // Every registry entry is searched: a freed entry may lie between taken ones.
  for (external_stat& s : external_stats) {
    s.series = nullptr;
    for (int i = 0; registry && i < count && !s.series; ++i) {
      const statfile_entry& e = registry[i];
      if (!e.InUse() || !e.series_name) continue;
      std::string series = *e.series_name;
      for (char& ch : series)
        if (ch == ' ') ch = '_';
      if (series.find(s.identifier) != std::string::npos) s.series = &registry[i];
    }
    if (!s.series) {
      Fatal(std::string(error_head) + "error looking for zozanl statistic with internal name \"" +
                s.identifier +
                "\"\npossible reason: name of the statistic entity is wrong (case sensitive!)",
            coupling_err::unknown_name);
    }
  }
  ClaimCouplingOutputs(copies);
}

// Each file the run writes for the external model is one output, however often it is
// written again; the files it reads belong to the external model. A dated copy counts under
// the dates the run writes it under only (copies).
void defaultini::ClaimCouplingOutputs(const coupling_intervals::copy_dates& copies) {
  if (!IsCoupled()) return;
  for (const external_write_grid& g : external_write_grids) {
    const std::string path = ResolvedPath(output_dir, g.file_name);
    ClaimOutputFile(diag, path,
                    "the external output grid \"" + g.identifier + "\" of " + coupling_section, "",
                    {GridCreateFailure(path, write_ascii_grids != 0), err::stack_read});
    const std::string dir = DirectoryPart(g.file_name), after = "_" + NamePart(g.file_name);
    const std::string from = "the external output grid " + g.file_name;
    const std::string of = std::string(" of ") + coupling_section;
    if (DayCopies(g.write_code)) {
      ClaimDatedFile(diag, ResolvedPath(output_dir, dir + day_copy), "YYYY_MM_DD", after,
                     {"the end-of-day sums" + of, from}, copies.day);
    }
    if (MonthCopies(g.write_code)) {
      ClaimDatedFile(diag, ResolvedPath(output_dir, dir + month_copy), "YYYY_MM", after,
                     {"the end-of-month sums" + of, from}, copies.month);
    }
    if (YearCopies(g.write_code)) {
      ClaimDatedFile(diag, ResolvedPath(output_dir, dir + year_copy), "YYYY", after,
                     {"the end-of-year sums" + of, from}, copies.year);
    }
  }
  // Written under the name as given, without the output directory.
  for (const external_stat& s : external_stats) {
    ClaimOutputFile(diag, s.file_name,
                    "the external statistics \"" + s.identifier + "\" of " + coupling_section, "",
                    {"error creating external statistics file " + s.file_name, err::statfile_open});
  }
  // Published under its name as given (PublishSemaphore); the temporary beside it takes a
  // name no other file has.
  if (!out_semaphore_file.empty())
    ClaimOutputFile(diag, out_semaphore_file,
                    std::string("the outgoing semaphore file of ") + coupling_section);
  // A grid read with its holes filled records them in the model log.
  for (const external_read_grid& g : external_read_grids) {
    if (g.fillcode != 1) continue;
    ClaimModelLog(diag, "the grid reader");
    break;
  }
}

bool defaultini::HasExternalGWTable() const {
  for (const external_read_grid& g : external_read_grids)
    if (g.identifier == external_gw_table) return true;
  return false;
}

// -- interval start ------------------------------------------------------------------

void defaultini::ReadExternalGrids(long year, long month, long day, long hour) {
  for (external_read_grid& g : external_read_grids) {
    // ReadGrid puts the input directory in front of a relative name; the rename and the
    // deletion act on that same path.
    const std::string path = ResolvedPath(input_dir, g.file_name);
    try {
      float** target = g.grid;
      ReadGrid(g.file_name, target, g.fillcode, false, true);
    } catch (const std::exception&) {
      Fatal("error reading external grid " + path, coupling_err::read);
    }
    // The reader leaves Ctrl-C at its default, which would kill the run without its rows.
    ArmSigint();
    if (g.rename_code == 1) {
      const std::string dated = path + Formatted("_%.4ld_%.2ld_%.2ld_%.2ld_%ld", year, month, day,
                                                 hour, static_cast<long>(std::clock()));
      if (std::rename(path.c_str(), dated.c_str()) != 0)
        Fatal("error renaming external grid " + path + " nach " + dated, coupling_err::file_move);
    } else if (g.rename_code == 0) {
      if (std::remove(path.c_str()) != 0)
        Fatal("error deleting external grid " + path, coupling_err::file_move);
    }
  }
  if (std::remove(semaphore_file.c_str()) != 0)
    Fatal("error deleting semaphor file " + semaphore_file, coupling_err::read);
}

// -- interval steps and end ----------------------------------------------------------

// 0 in the cells with data, the nodata value elsewhere.
long defaultini::Cells() const {
  return static_cast<long>(nrows) * ncols;
}

void defaultini::RestartAccumulator(float** accumulator) {
  float** const zone = memory_grids[1].grid;
  const float nodata = nodata_value;
#pragma omp parallel for schedule(static) if (Cells() >= parallel_min_cells)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) accumulator[r][c] = zone[r][c] != nodata ? 0.0f : nodata;
}

// accumulator += grid in the cells with data, the nodata value elsewhere.
void defaultini::AddToAccumulator(float** accumulator, float** grid) {
  float** const zone = memory_grids[1].grid;
  const float nodata = nodata_value;
#pragma omp parallel for schedule(static) if (Cells() >= parallel_min_cells)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      accumulator[r][c] = zone[r][c] != nodata ? accumulator[r][c] + grid[r][c] : nodata;
}

void defaultini::AccumulateExternalOutput() {
  for (external_write_grid& g : external_write_grids)
    if (Accumulates(g.write_code)) AddToAccumulator(g.accumulator, g.grid);
  for (external_stat& s : external_stats) {
    if (!Accumulates(s.write_code)) continue;
    statfile_entry& e = *s.series;
    for (long k = 1; k < e.value_count; ++k) e.coupling_sums[k] += e.values[k];
  }
  ++coupling_steps;
}

void defaultini::WriteExternalOutput(int day, int month, int year, int end_of_day, int end_of_month,
                                     int end_of_year) {
  ++coupling_steps;
  const bool ascii = write_ascii_grids != 0;
  for (external_write_grid& g : external_write_grids) {
    const std::string& code = g.write_code;
    if (code == "Mean") {
      AddToAccumulator(g.accumulator, g.grid);
      const float steps = static_cast<float>(coupling_steps);
      float** const zone = memory_grids[1].grid;
      const float nodata = nodata_value;
      float** const acc = g.accumulator;
#pragma omp parallel for schedule(static) if (Cells() >= parallel_min_cells)
      for (int r = 1; r <= nrows; ++r)
        for (int c = 1; c <= ncols; ++c)
          if (zone[r][c] != nodata) acc[r][c] /= steps;
      WriteGrid(g.file_name, acc, ascii);
    } else if (Accumulates(code)) {
      AddToAccumulator(g.accumulator, g.grid);
      WriteGrid(g.file_name, g.accumulator, ascii);
    } else {
      WriteGrid(g.file_name, g.grid, ascii);
    }

    if (IsSumTotal(code)) {
      const std::string dir = DirectoryPart(g.file_name), base = NamePart(g.file_name);
      if (end_of_day && DayCopies(code)) {
        WriteGrid(dir + day_copy + Formatted("%.04d_%.02d_%.02d_", year, month, day) + base,
                  g.accumulator, ascii);
      }
      if (end_of_month && MonthCopies(code)) {
        WriteGrid(dir + month_copy + Formatted("%.04d_%.02d_", year, month) + base, g.accumulator,
                  ascii);
      }
      if (end_of_year && YearCopies(code)) {
        WriteGrid(dir + year_copy + Formatted("%.04d_", year) + base, g.accumulator, ascii);
      }
    }
    if (code == "Mean" || code == "Sum") RestartAccumulator(g.accumulator);
  }

  for (external_stat& s : external_stats) WriteExternalStat(s);
  coupling_steps = 0;
}

// One header and one line per value index, replacing an earlier file. Data the external
// model would wait for must not go missing silently, so a file that cannot be written
// ends the run.
void defaultini::WriteExternalStat(external_stat& s) {
  std::string reason;
  std::FILE* out = textio::OpenOutput(s.file_name, "w", reason);
  if (!out)
    Fatal(textio::WithReason("error creating external statistics file " + s.file_name, reason),
          err::statfile_open);

  statfile_entry& e = *s.series;
  const std::string& series = *e.series_name;
  if (series.size() > max_header_name) {
    std::fprintf(out, "%s...; %d Gebiete\n", series.substr(0, max_header_name).c_str(), nzones);
  } else {
    std::fprintf(out, "%s; %d zones\n", series.c_str(), nzones);
  }
  const std::string& code = s.write_code;
  const double steps = static_cast<double>(coupling_steps);
  for (long k = 1; k < e.value_count; ++k) {
    double value = e.values[k];
    if (code == "Sum") {
      value += e.coupling_sums[k];
      e.coupling_sums[k] = 0;
    } else if (code == "Mean") {
      value = (e.coupling_sums[k] + value) / steps;
      e.coupling_sums[k] = 0;
    } else if (IsSumTotal(code)) {
      e.coupling_sums[k] += value;
      value = e.coupling_sums[k];
    }
    std::fprintf(out, "%llu\t%g\n", static_cast<unsigned long long>(e.zone_codes[k]), value);
  }
  if (!textio::CloseWritten(out))
    Fatal("error writing external statistics file " + s.file_name, err::statfile_close);
}

// -- release -------------------------------------------------------------------------

void defaultini::FreeCoupling() {
  for (external_write_grid& g : external_write_grids)
    if (g.accumulator) free_matrix(g.accumulator, 1, nrows, 1, ncols);
  external_read_grids.clear();
  external_write_grids.clear();
  external_stats.clear();
  semaphore_file.clear();
  out_semaphore_file.clear();
  out_semaphore_content.clear();
  coupling_steps = 0;
}
