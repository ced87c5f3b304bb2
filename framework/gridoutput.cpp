// Grid output by write code: every step a registered grid accumulates its sums, extremes and
// vegetation-period sums, and the files that fall due at the step's date are written. The
// sums of a day, month or year under way at the run's end are a state a continued run reads
// back.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/calendar.h"
#include "framework/first_failure.h"
#include "framework/modelobject.h"
#include "framework/output_files.h"
#include "framework/state_text.h"
#include "framework/textio.h"

namespace {

constexpr char regions_id[] = "MPIRegions";
constexpr char helper_id[] = "MPIHelper";
constexpr char vegetation_start_id[] = "VegetationStart";
constexpr char vegetation_stop_id[] = "VegetationStop";
constexpr char vegetation_duration_id[] = "VegetationDuration";
constexpr char layer_marker[] = "_Layer_";
constexpr int stack_stem_max = 4;  // characters of the stem in dated stack names
constexpr long hours_per_day = 24;

// Grid modes (units digit of the write code).
enum grid_mode_code {
  every_step = 1,
  every_step_dated,
  run_end,
  day_end,
  day_end_dated,
  month_end_dated,
  year_end_dated
};
// Sum modes (tens digit): sums over the run, year, month, day; then the same as means.
enum sum_mode_code {
  sum_run = 1,
  sum_year,
  sum_month,
  sum_day,
  mean_run,
  mean_year,
  mean_month,
  mean_day
};
constexpr int vegetation_mean = 2;

struct StepDates {
  bool run_end, day_end, month_end, year_end;
};

StepDates DatesOf(const modelobject& m) {
  StepDates d{};
  d.run_end = m.RunEnds();
  d.day_end = static_cast<long>(m.hour + m.min_to_int_end_hours) == hours_per_day;
  d.month_end = d.day_end && m.day == calendar::DaysInMonth(m.year, m.month);
  d.year_end = d.day_end && m.day == 31 && m.month == 12;
  return d;
}

// The cells of the row extents; active ones lie in the model area and in this object's region.
struct CellArea {
  float** zone;
  float** regions;  // null until "MPIRegions" is registered: every model cell is then region 0
  int region;
  float nodata;
  const row_extent* extents;
  int nrows;

  bool Active(int r, int c) const {
    return zone[r][c] > nodata && (regions ? regions[r][c] == region : region == 0);
  }
};

// Rows in parallel: every visit touches its own cell only.
template <class OnActive, class OnOther>
void ForExtentCells(const CellArea& area, OnActive&& on_active, OnOther&& on_other) {
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= area.nrows; ++r) {
    for (int c = area.extents[r].first; c <= area.extents[r].last; ++c) {
      if (area.Active(r, c)) {
        on_active(r, c);
      } else {
        on_other(r, c);
      }
    }
  }
}

template <class OnActive>
void ForActiveCells(const CellArea& area, OnActive&& on_active) {
  ForExtentCells(area, on_active, [](int, int) {});
}

void BindRegionGrids(modelobject& m) {
  if (m.mpi_regions == nullptr) {
    const int index = m.FindGrid(regions_id);
    if (index > 0) m.mpi_regions = m.memory_grids[index].grid;
  }
  if (m.mpi_helper == nullptr) {
    const int index = m.FindGrid(helper_id);
    if (index > 0) m.mpi_helper = m.memory_grids[index].grid;
  }
}

__attribute__((format(printf, 1, 2))) std::string Formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(text.size() - 1);
  return text;
}

// An output name: the directory part, and the base whose first '.' ends the stem.
struct OutputName {
  std::string dir, base;
  int stem = 0;

  explicit OutputName(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    base = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::size_t dot = base.find('.');
    if (dot == std::string::npos || dot == 0) base += '.';
    stem = static_cast<int>(base.find('.'));
  }
};

std::string DatedGridName(const std::string& name, const modelobject& m, long name_hour) {
  const OutputName n(name);
  return n.dir + Formatted("%.*s_%04ld%02ld%02ld.%03ld", n.stem, n.base.c_str(), m.year, m.month,
                           m.day, name_hour);
}

// The short name (month, day, hour) unless this entry already wrote it in the run; then
// the year too, so a run longer than a year overwrites nothing.
std::string DatedStackName(memory_grid& e, const modelobject& m) {
  const OutputName n(e.file_name);
  const int stem = std::min(n.stem, stack_stem_max);
  const long date = (m.month * 100 + m.day) * 1000 + m.hour;
  if (e.stack_dates_written.insert(date).second)
    return n.dir + Formatted("%.*s%02ld%02ld.%03ld", stem, n.base.c_str(), m.month, m.day, m.hour);
  return n.dir + Formatted("%.*s%04ld%02ld%02ld.%03ld", stem, n.base.c_str(), m.year, m.month,
                           m.day, m.hour);
}

std::string SumName(const std::string& name, int sum_mode, const modelobject& m) {
  const OutputName n(name);
  const int L = n.stem;
  const char* b = n.base.c_str();
  const long yy = m.year % 100;
  switch (sum_mode) {
    case sum_run:
      return n.dir + Formatted("%.*s.sum", L, b);
    case mean_run:
      return n.dir + Formatted("%.*s.mit", L, b);
    case sum_year:
      return n.dir + Formatted("%.*s_%02ld00.sum", L, b, yy);
    case mean_year:
      return n.dir + Formatted("%.*s_%02ld00.mit", L, b, yy);
    case sum_month:
      return n.dir + Formatted("%.*s_%02ld%02ld.sum", L, b, yy, m.month);
    case mean_month:
      return n.dir + Formatted("%.*s_%02ld%02ld.mit", L, b, yy, m.month);
    case sum_day:
      return n.dir + Formatted("%.*s_%02ld%02ld.%02lds", L, b, yy, m.month, m.day);
    default:
      return n.dir + Formatted("%.*s_%02ld%02ld.%02ldm", L, b, yy, m.month, m.day);
  }
}

// The sums of a day, month or year, which a continued run carries on: how messages name
// them, what their state file is, and how that file's name ends. One name per kind, so
// that grids of one stem keep their states apart as they keep their sums.
struct carried_sums {
  const char* what = nullptr;  // null: the sums are the run's own, or none
  const char* state_what = nullptr;
  const char* state_suffix = nullptr;
};

carried_sums Carried(int sum_mode) {
  switch (sum_mode) {
    case sum_year:
      return {"the yearly sums", "the state of the yearly sums", "_year_sum_state.txt"};
    case sum_month:
      return {"the monthly sums", "the state of the monthly sums", "_month_sum_state.txt"};
    case sum_day:
      return {"the daily sums", "the state of the daily sums", "_day_sum_state.txt"};
    case mean_year:
      return {"the yearly means", "the state of the yearly means", "_year_mean_state.txt"};
    case mean_month:
      return {"the monthly means", "the state of the monthly means", "_month_mean_state.txt"};
    case mean_day:
      return {"the daily means", "the state of the daily means", "_day_mean_state.txt"};
    default:
      return {};
  }
}

// Beside the sums: "out/soil_qi_month_sum_state.txt" for the monthly sums of out/soil_qi.grd.
std::string SumStateName(const std::string& name, int sum_mode) {
  const OutputName n(name);
  return n.dir + n.base.substr(0, static_cast<std::size_t>(n.stem)) +
         Carried(sum_mode).state_suffix;
}

// The year, month or day of the sums, for messages: "2001", "3.2001", "16.3.2001".
std::string IntervalText(int sum_mode, const calendar::date& d) {
  const std::string year = std::to_string(d.year), month = std::to_string(d.month) + ".";
  switch (sum_mode) {
    case sum_year:
    case mean_year:
      return year;
    case sum_month:
    case mean_month:
      return month + year;
    default:
      return std::to_string(d.day) + "." + month + year;
  }
}

// The sums of the run's end (its last step, a) go on in a run that starts on b.
bool SameInterval(int sum_mode, const calendar::date& a, const calendar::date& b) {
  return IntervalText(sum_mode, a) == IntervalText(sum_mode, b);
}

// The sums of the entry's interval under way and their count of steps, in full precision,
// for a run that continues this one; cells outside the area as nodata.
void WriteSumState(modelobject& m, const memory_grid& e, const CellArea& area) {
  const std::string path = ResolvedPath(m.output_dir, SumStateName(e.sum_file_name, e.sum_mode));
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, "w", reason);
  if (!f) m.WriteError(path, err::grid_write, reason);
  const double nodata = area.nodata;
  const std::string head =
      e.identifier + " " + std::to_string(e.sum_mode) + " " + std::to_string(m.year) + " " +
      std::to_string(m.month) + " " + std::to_string(m.day) + " " +
      textio::RoundTrip(e.accumulated_steps) + " " + std::to_string(m.nrows) + " " +
      std::to_string(m.ncols) + " " + textio::RoundTrip(nodata) +
      " (grid, sum mode, year, month and day of the last step, steps summed, rows, columns, "
      "nodata: the sums of the interval under way, a row per line from the northern one)\n";
  double** const sum = e.sum_grid;
  const bool ok = state_text::WriteGrid(f, head, m.nrows, m.ncols, [&](int r, int c) {
    return area.Active(r, c) ? sum[r][c] : nodata;
  });
  if (!textio::CloseWritten(f) || !ok) m.WriteError(path, err::grid_write);
}

std::string ExtremeName(const std::string& name, const char* suffix) {
  const OutputName n(name);
  return n.dir + Formatted("%.*s.%s", n.stem, n.base.c_str(), suffix);
}

std::string VegetationPeriodName(const std::string& name, int vegper_mode, long year) {
  const OutputName n(name);
  return n.dir + Formatted(vegper_mode == vegetation_mean ? "%.*s_%04ld_vegper.mit"
                                                          : "%.*s_%04ld_vegper.sum",
                           n.stem, n.base.c_str(), year % 100);
}

bool GridOutputDue(int grid_mode, const StepDates& d) {
  switch (grid_mode) {
    case every_step:
    case every_step_dated:
      return true;
    case run_end:
      return d.run_end;
    case day_end:
    case day_end_dated:
      return d.day_end;
    case month_end_dated:
      return d.month_end;
    case year_end_dated:
      return d.year_end;
    default:
      return false;
  }
}

bool SumOutputDue(int sum_mode, const StepDates& d) {
  switch (sum_mode) {
    case sum_run:
    case mean_run:
      return d.run_end;
    case sum_year:
    case mean_year:
      return d.year_end;
    case sum_month:
    case mean_month:
      return d.month_end;
    case sum_day:
    case mean_day:
      return d.day_end;
    default:
      return false;
  }
}

// The layer number n of "VegetationStart" + n: the text after "_Layer_" up to the next '.'.
std::string VegetationLayer(const std::string& file_name) {
  const std::size_t marker = file_name.find(layer_marker);
  if (marker == std::string::npos) return "1";
  const std::size_t first = marker + sizeof layer_marker - 1;
  const std::size_t dot = file_name.find('.', first);
  return file_name.substr(first, dot == std::string::npos ? std::string::npos : dot - first);
}

void VegetationPeriod(modelobject& m, memory_grid& e, const CellArea& area, bool writes,
                      bool last_step) {
  if (!e.vegetation_start || !e.vegetation_stop || !e.vegetation_duration) {
    const std::string layer = VegetationLayer(e.file_name);
    e.vegetation_start = m.memory_grids[m.RequireGrid(vegetation_start_id + layer)].grid;
    e.vegetation_stop = m.memory_grids[m.RequireGrid(vegetation_stop_id + layer)].grid;
    e.vegetation_duration = m.memory_grids[m.RequireGrid(vegetation_duration_id + layer)].grid;
  }
  float** const grid = e.grid;
  double** const sum = e.vegper_grid;
  const float nodata = area.nodata;
  // Like the sums, cells outside this object's area hold nodata, also before the first reset.
  ForExtentCells(
      area,
      [&](int r, int c) {
        if (e.vegetation_start[r][c] >= 0 && e.vegetation_stop[r][c] <= 0 && grid[r][c] != nodata) {
          sum[r][c] += grid[r][c];
        }
      },
      [&](int r, int c) { sum[r][c] = nodata; });

  if (e.vegper_ended == 1) {
    e.vegper_ended = 0;
    if (writes) {
      const std::string name = VegetationPeriodName(e.vegper_file_name, e.vegper_mode, m.year);
      const bool ascii = m.write_ascii_grids != 0;
      if (e.vegper_mode == vegetation_mean) {
        // The mean goes through a copy: the accumulator keeps the sum until it is reset.
        auto release = [&m](double** g) { m.free_dmatrix(g, 1, m.nrows, 1, m.ncols); };
        const std::unique_ptr<double*, decltype(release)> mean(m.dmatrix(1, m.nrows, 1, m.ncols),
                                                               release);
        double** const cells = mean.get();
        for (int r = 1; r <= m.nrows; ++r)
          std::copy(sum[r] + 1, sum[r] + 1 + m.ncols, cells[r] + 1);
        float** const duration = e.vegetation_duration;
        ForActiveCells(area, [&](int r, int c) {
          cells[r][c] = duration[r][c] > 0 ? cells[r][c] / duration[r][c] : nodata;
        });
        run_end_writes::Attempt(last_step, [&] { m.WriteDGrid(name, cells, ascii); });
      } else {
        run_end_writes::Attempt(last_step, [&] { m.WriteDGrid(name, sum, ascii); });
      }
    }
  }

  if (e.vegper_reset == 1) {
    ForExtentCells(
        area, [&](int r, int c) { sum[r][c] = 0; }, [&](int r, int c) { sum[r][c] = nodata; });
    e.vegper_reset = 0;
  }
}

}  // namespace

void modelobject::WriteGridOutput(int index) {
  WriteGridOutputStamped(index, hour, true);
}

void modelobject::WriteGridOutputStamped(int index, long name_hour, bool last_of_step) {
  if (index < 1 || index > registry_size) return;
  memory_grid& e = memory_grids[index];
  if (e.grid == nullptr) return;
  if (e.grid_mode == 0 && e.sum_mode == 0 && e.write_min == 0 && e.write_max == 0 &&
      e.vegper_mode == 0)
    return;

  BindRegionGrids(*this);
  e.accumulated_steps += 1;
  const CellArea area{memory_grids[1].grid, mpi_regions, mpi_region,
                      nodata_value,         row_extents, nrows};
  const float nodata = nodata_value;
  float** const grid = e.grid;
  // Parts of a step before its last only accumulate: the step's date falls due once.
  const StepDates dates = last_of_step ? DatesOf(*this) : StepDates{};
  const bool writes = mpi_region == 0;  // other regions accumulate only
  const bool ascii = write_ascii_grids != 0;
  const auto write = [&](auto&& file) { run_end_writes::Attempt(dates.run_end, file); };

  if (e.stack && e.keep_grid == 0 && e.highest_layer >= 1 &&
      (e.sum_mode > 0 || e.write_min > 0 || e.write_max > 0)) {
    ForActiveCells(area, [&](int r, int c) { grid[r][c] = e.stack[r][c][1]; });
  }

  // Sums, means and extremes skip nodata values; an extreme still at nodata has none yet.
  if (e.sum_mode != 0) {
    double** const sum = e.sum_grid;
    ForExtentCells(
        area,
        [&](int r, int c) {
          if (grid[r][c] != nodata) sum[r][c] += grid[r][c];
        },
        [&](int r, int c) { sum[r][c] = nodata; });
  }
  if (e.minmax_started == 0) {
    if (e.write_min == 1) {
      ForExtentCells(
          area, [&](int r, int c) { e.min_grid[r][c] = grid[r][c]; },
          [&](int r, int c) { e.min_grid[r][c] = nodata; });
    }
    if (e.write_max == 1) {
      ForExtentCells(
          area, [&](int r, int c) { e.max_grid[r][c] = grid[r][c]; },
          [&](int r, int c) { e.max_grid[r][c] = nodata; });
    }
    e.minmax_started = 1;
  } else {
    if (e.write_min == 1) {
      ForActiveCells(area, [&](int r, int c) {
        const float v = grid[r][c];
        float& low = e.min_grid[r][c];
        if (v != nodata && (low == nodata || v < low)) low = v;
      });
    }
    if (e.write_max == 1) {
      ForActiveCells(area, [&](int r, int c) {
        const float v = grid[r][c];
        float& high = e.max_grid[r][c];
        if (v != nodata && (high == nodata || v > high)) high = v;
      });
    }
  }

  if (e.vegper_mode != 0) VegetationPeriod(*this, e, area, writes, dates.run_end);

  if (writes && GridOutputDue(e.grid_mode, dates)) {
    const bool dated = e.grid_mode == every_step_dated || e.grid_mode == day_end_dated ||
                       e.grid_mode == month_end_dated || e.grid_mode == year_end_dated;
    write([&] {
      WriteGrid(dated ? DatedGridName(e.file_name, *this, name_hour) : e.file_name, grid, ascii);
    });
  }

  if (writes && dates.run_end) {
    if (e.write_min == 1)
      write([&] { WriteGrid(ExtremeName(e.min_file_name, "min"), e.min_grid, ascii); });
    if (e.write_max == 1)
      write([&] { WriteGrid(ExtremeName(e.max_file_name, "max"), e.max_grid, ascii); });
  }

  if (e.sum_mode != 0 && SumOutputDue(e.sum_mode, dates)) {
    double** const sum = e.sum_grid;
    if (e.sum_mode >= mean_run) {
      const double steps = e.accumulated_steps;
      ForActiveCells(area, [&](int r, int c) { sum[r][c] /= steps; });
    }
    if (writes) write([&] { WriteDGrid(SumName(e.sum_file_name, e.sum_mode, *this), sum, ascii); });
    e.accumulated_steps = 0;
    ForActiveCells(area, [&](int r, int c) { sum[r][c] = 0; });
  }
  // After the interval's file: a run that ends with its interval hands on no steps.
  if (writes && dates.run_end && e.CarriesSums()) write([&] { WriteSumState(*this, e, area); });
}

bool memory_grid::CarriesSums() const {
  return Carried(sum_mode).what != nullptr;
}

void modelobject::ReadSumState(int index, const calendar::date& start) {
  memory_grid& e = memory_grids[index];
  const carried_sums kind = Carried(e.sum_mode);
  if (kind.what == nullptr || e.sum_grid == nullptr) return;
  const std::string path = ResolvedPath(input_dir, SumStateName(e.sum_file_name, e.sum_mode));
  const std::string whose = std::string(kind.what) + " of \"" + e.identifier + "\"";
  const std::string own_start = ": " + whose + " start at this run's start, as in a run of its own";
  std::string text;
  if (!state_text::ReadWhole(*this, path, text)) {
    *diag << "WARNING: no " << path << own_start << "[end-entry]";
    return;
  }
  const std::string failed = "error reading " + path + ": ";
  const std::string form = " (a file a run writes at its end beside " + whose +
                           " begins with the grid's identifier, the sum mode, the year, month "
                           "and day of its last step, the steps summed, rows, columns and nodata)";
  state_text::words w{text.data(), text.data() + text.size()};
  const std::string_view held = w.Next();
  if (held.empty()) Fatal(failed + "the file is empty" + form, err::grid_read);
  if (held != e.identifier)
    Fatal(failed + "it holds the sums of " + state_text::Quoted(held) + ", not of " + e.identifier,
          err::grid_nodata);
  const char* const labels[] = {"sum mode",   "year",      "month",        "day",
                                "step count", "row count", "column count", "nodata value"};
  std::string_view head[std::size(labels)];
  for (std::string_view& word : head) word = w.Next();
  const auto number = [&](std::size_t i, auto& value) {
    if (state_text::Parse(head[i], value)) return;
    Fatal(failed + "its " + labels[i] +
              (head[i].empty() ? " missing" : " " + state_text::Quoted(head[i]) + " is no number") +
              form,
          err::grid_read);
  };
  long mode = 0, year = 0, month = 0, day = 0;
  double steps = 0, file_nodata = 0;
  int rows = 0, cols = 0;
  number(0, mode);
  number(1, year);
  number(2, month);
  number(3, day);
  number(4, steps);
  number(5, rows);
  number(6, cols);
  number(7, file_nodata);
  if (!std::isfinite(steps) || steps < 0)
    Fatal(failed + "its step count " + state_text::Quoted(head[4]) + " is no count" + form,
          err::grid_read);
  state_text::CheckRaster(*this, rows, cols, failed);
  w.SkipLine();

  if (mode != e.sum_mode) {
    const char* held_kind = Carried(static_cast<int>(mode)).what;
    *diag << "WARNING: " << path << " holds "
          << (held_kind ? held_kind : "the sums of sum mode " + std::to_string(mode))
          << ", the write code of \"" << e.identifier << "\" asks for " << kind.what
          << ": not added" << own_start << "[end-entry]";
    return;
  }
  if (steps == 0) return;  // the run it continues ended with the interval
  const calendar::date last{year, month, day};
  if (!SameInterval(e.sum_mode, last, start)) {
    *diag << "WARNING: " << path << " holds " << kind.what << " of "
          << IntervalText(e.sum_mode, last) << ", this run starts in "
          << IntervalText(e.sum_mode, start) << ": not added" << own_start << "[end-entry]";
    return;
  }
  const std::vector<double> cells = state_text::ReadCells(*this, w, nrows, ncols, failed);
  BindRegionGrids(*this);
  const CellArea area{memory_grids[1].grid, mpi_regions, mpi_region,
                      nodata_value,         row_extents, nrows};
  double** const sum = e.sum_grid;
  const int n = ncols;
  ForActiveCells(area, [&](int r, int c) {
    const double v = cells[static_cast<std::size_t>(r - 1) * n + (c - 1)];
    if (v != file_nodata) sum[r][c] = v;
  });
  e.accumulated_steps = steps;
}

void ReadSumStates(memory_grid* registry, const calendar::date& start,
                   const std::function<int(const modelobject*)>& read_flag) {
  for (int i = 1; i < registry_size; ++i) {
    memory_grid& e = registry[i];
    if (e.InUse() && e.owner != nullptr && e.CarriesSums() && read_flag(e.owner) == 1)
      e.owner->ReadSumState(i, start);
  }
}

void modelobject::WriteStackOutput(int index) {
  if (index < 1 || index > registry_size) return;
  memory_grid& e = memory_grids[index];
  if (e.grid_mode == 0 || e.stack == nullptr || mpi_region != 0) return;
  const StepDates dates = DatesOf(*this);
  bool due = false;
  switch (e.grid_mode) {
    case every_step:
    case every_step_dated:
      due = true;
      break;
    case run_end:
      due = dates.run_end;
      break;
    case day_end:
    case day_end_dated:
      due = dates.day_end;
      break;
    default:
      break;
  }
  if (!due) return;
  const bool dated = e.grid_mode == every_step_dated || e.grid_mode == day_end_dated;
  run_end_writes::Attempt(dates.run_end, [&] {
    WriteStack(dated ? DatedStackName(e, *this) : e.file_name, e.stack, e.highest_layer);
  });
}

// -- outputs that share a file --

namespace {

// The names one output of a grid can take: literal text and date fields of fixed width.
class NamePattern {
 public:
  NamePattern& Text(const std::string& text) {
    shown += text;
    field_at.resize(shown.size(), no_field);
    return *this;
  }
  // A number printed with width digits and leading zeros, low..high; shown as its letter.
  NamePattern& Field(int width, long low, long high, char letter) {
    fields.push_back({shown.size(), width, low, high, letter});
    shown.append(static_cast<std::size_t>(width), letter);
    field_at.resize(shown.size(), static_cast<int>(fields.size()) - 1);
    return *this;
  }
  // Both can print the same name at some date.
  bool Overlaps(const NamePattern& other) const {
    if (shown.size() != other.shown.size()) return false;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const bool mine = field_at[i] != no_field, theirs = other.field_at[i] != no_field;
      if (!mine && !theirs && shown[i] != other.shown[i]) return false;
      if (mine != theirs && !IsDigit(mine ? other.shown[i] : shown[i])) return false;
    }
    return other.FieldsTake(*this) && FieldsTake(other);
  }
  // The name both print: the text of either where one has text, else the field's letter;
  // letters gets the letters left, each once.
  std::string SharedWith(const NamePattern& other, std::string& letters) const {
    std::string name = shown;
    letters.clear();
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (field_at[i] == no_field) continue;
      name[i] = other.shown[i];
      if (other.field_at[i] != no_field && letters.find(name[i]) == std::string::npos)
        letters += name[i];
    }
    return name;
  }
  bool HasFields() const { return !fields.empty(); }
  // The name, each field as its letters (YYYY, MM, DD, HHH), and those letters, each once.
  const std::string& Shown() const { return shown; }
  std::string Letters() const {
    std::string letters;
    for (const date_field& f : fields)
      if (letters.find(f.letter) == std::string::npos) letters += f.letter;
    return letters;
  }
  // The name on that day, the hour still its letters. A two-digit year is the year's last
  // two digits.
  std::string OnDay(const calendar::date& day) const {
    std::string name = shown;
    for (const date_field& f : fields) {
      long value = f.letter == 'Y'   ? (f.width == 4 ? day.year : day.year % 100)
                   : f.letter == 'M' ? day.month
                   : f.letter == 'D' ? day.day
                                     : -1;
      if (value < 0) continue;
      for (std::size_t i = f.at + static_cast<std::size_t>(f.width); i-- > f.at; value /= 10)
        name[i] = static_cast<char>('0' + value % 10);
    }
    return name;
  }
  // Every hour field prints any three digits: its place says nothing about the name.
  void HideHours(std::string& name) const {
    for (const date_field& f : fields)
      if (f.letter == 'H') name.replace(f.at, static_cast<std::size_t>(f.width), f.width, '?');
  }

 private:
  static constexpr int no_field = -1;
  struct date_field {
    std::size_t at;
    int width;
    long low, high;
    char letter;
  };
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // Every field that the other prints as text throughout holds that text as a value.
  bool FieldsTake(const NamePattern& other) const {
    for (const date_field& f : fields) {
      long value = 0;
      bool literal = true;
      for (std::size_t i = f.at; i < f.at + static_cast<std::size_t>(f.width) && literal; ++i) {
        literal = other.field_at[i] == no_field;
        value = value * 10 + (other.shown[i] - '0');
      }
      if (literal && (value < f.low || value > f.high)) return false;
    }
    return true;
  }

  std::string shown;          // the text, a field as its letter repeated (YYYY, MM, DD, HHH)
  std::vector<int> field_at;  // per character: its field, or no_field
  std::vector<date_field> fields;
};

// The fields of the output names, as the formats above print them.
NamePattern& Year(NamePattern& p) {
  return p.Field(4, 0, 9999, 'Y');
}
NamePattern& ShortYear(NamePattern& p) {
  return p.Field(2, 0, 99, 'Y');
}
NamePattern& Month(NamePattern& p) {
  return p.Field(2, 1, 12, 'M');
}
NamePattern& Day(NamePattern& p) {
  return p.Field(2, 1, 31, 'D');
}
NamePattern& Hour(NamePattern& p) {
  return p.Field(3, 0, 999, 'H');
}

// The days of a run on which a dated output may fall due.
enum class due_on { every_day, month_end, year_end, date_again };

// One output of the run: of registry entry `entry` (what it writes there), or the text
// file `file` when entry is 0. Its dated names fall due on the days `due` says, or, for a
// text file written under given dates, on those.
struct output_pattern {
  int entry;
  const char* what;
  NamePattern name;
  due_on due = due_on::every_day;
  const text_output* file = nullptr;

  const std::vector<calendar::date>* GivenDates() const {
    return file && !file->date.empty() && !file->dates.empty() ? &file->dates : nullptr;
  }
};

// Where a grid of the registry is written, as text files are compared: the output
// directory in front, lexically normal; or, as_written, as the writers open it. The base
// name keeps its form, so that its stem and the names made from it are those the writers
// make.
struct placed_names {
  std::string file, sum, min, max, vegper;

  placed_names(const memory_grid& e, const char* output_dir, bool as_written = false)
      : file(Placed(e.file_name, output_dir, as_written)),
        sum(Placed(e.sum_file_name, output_dir, as_written)),
        min(Placed(e.min_file_name, output_dir, as_written)),
        max(Placed(e.max_file_name, output_dir, as_written)),
        vegper(Placed(e.vegper_file_name, output_dir, as_written)) {}

  static std::string Placed(const std::string& name, const char* output_dir, bool as_written) {
    if (name.empty()) return name;
    const std::string path = ResolvedPath(output_dir, name);
    return as_written ? path : ComparedPath(path);
  }
};

// The names the grid output of an entry writes, by its modes.
void GridOutputs(int index, const memory_grid& e, const placed_names& names,
                 std::vector<output_pattern>& out) {
  const auto add = [&](const char* what, due_on due = due_on::every_day) -> NamePattern& {
    out.push_back({index, what, NamePattern(), due});
    return out.back().name;
  };
  const auto stem = [](const std::string& name) {
    const OutputName n(name);
    return n.dir + n.base.substr(0, static_cast<std::size_t>(n.stem));
  };
  if (e.grid_mode == every_step || e.grid_mode == run_end || e.grid_mode == day_end)
    add("the grid").Text(names.file);
  if (e.grid_mode == every_step_dated || e.grid_mode == day_end_dated ||
      e.grid_mode == month_end_dated || e.grid_mode == year_end_dated) {
    const due_on due = e.grid_mode == month_end_dated  ? due_on::month_end
                       : e.grid_mode == year_end_dated ? due_on::year_end
                                                       : due_on::every_day;
    NamePattern& p = add("the dated grids", due).Text(stem(names.file) + "_");
    Hour(Day(Month(Year(p))).Text("."));
  }
  const std::string sums = stem(names.sum);
  switch (e.sum_mode) {
    case sum_run:
      add("the sum").Text(sums + ".sum");
      break;
    case mean_run:
      add("the mean").Text(sums + ".mit");
      break;
    case sum_year:
    case mean_year: {
      NamePattern& p =
          add(e.sum_mode == sum_year ? "the yearly sums" : "the yearly means", due_on::year_end);
      ShortYear(p.Text(sums + "_")).Text(e.sum_mode == sum_year ? "00.sum" : "00.mit");
      break;
    }
    case sum_month:
    case mean_month: {
      NamePattern& p = add(e.sum_mode == sum_month ? "the monthly sums" : "the monthly means",
                           due_on::month_end);
      Month(ShortYear(p.Text(sums + "_"))).Text(e.sum_mode == sum_month ? ".sum" : ".mit");
      break;
    }
    case sum_day:
    case mean_day: {
      NamePattern& p = add(e.sum_mode == sum_day ? "the daily sums" : "the daily means");
      Day(Month(ShortYear(p.Text(sums + "_"))).Text(".")).Text(e.sum_mode == sum_day ? "s" : "m");
      break;
    }
    default:
      break;
  }
  if (const carried_sums kind = Carried(e.sum_mode); kind.what)
    add(kind.state_what).Text(sums + kind.state_suffix);
  if (e.write_min) add("the minimum").Text(stem(names.min) + ".min");
  if (e.write_max) add("the maximum").Text(stem(names.max) + ".max");
  if (e.vegper_mode != 0) {
    // The end of the vegetation period comes on a day the land-use table sets: any day.
    const bool mean = e.vegper_mode == vegetation_mean;
    NamePattern& p = add(mean ? "the vegetation-period means" : "the vegetation-period sums");
    ShortYear(p.Text(stem(names.vegper) + "_00")).Text(mean ? "_vegper.mit" : "_vegper.sum");
  }
}

// The names the stack output of an entry writes: dated ones keep four letters of the stem.
void StackOutputs(int index, const memory_grid& e, const placed_names& names,
                  std::vector<output_pattern>& out) {
  if (e.grid_mode == every_step || e.grid_mode == run_end || e.grid_mode == day_end) {
    out.push_back({index, "the stack", NamePattern()});
    out.back().name.Text(names.file);
  }
  if (e.grid_mode != every_step_dated && e.grid_mode != day_end_dated) return;
  const OutputName n(names.file);
  const std::string prefix =
      n.dir + n.base.substr(0, static_cast<std::size_t>(std::min(n.stem, stack_stem_max)));
  out.push_back({index, "the dated stacks", NamePattern()});
  Hour(Day(Month(out.back().name.Text(prefix))).Text("."));
  // A date that comes round again in a run longer than a year.
  out.push_back({index, "the dated stacks", NamePattern(), due_on::date_again});
  Hour(Day(Month(Year(out.back().name.Text(prefix)))).Text("."));
}

// Calls found(day) for the days of the run, in order, on which an output of `due` can fall
// due, until it returns true; whether it did.
template <class Found>
bool AnyDueDay(const run_days& run, due_on due, Found&& found) {
  const long first = calendar::DaysSinceEpoch(run.first.year, run.first.month, run.first.day);
  const long last =
      std::max(first, calendar::DaysSinceEpoch(run.last.year, run.last.month, run.last.day));
  constexpr int day_keys = 32;
  std::array<bool, 13 * day_keys> passed{};  // month and day met before
  for (long n = first; n <= last; ++n) {
    const calendar::date day = calendar::DateFromDaysSinceEpoch(n);
    const bool month_end = day.day == calendar::DaysInMonth(day.year, day.month);
    bool& met = passed[static_cast<std::size_t>(day.month * day_keys + day.day)];
    const bool due_here = due == due_on::every_day || (due == due_on::month_end && month_end) ||
                          (due == due_on::year_end && month_end && day.month == 12) ||
                          (due == due_on::date_again && met);
    met = true;
    if (due_here && found(day)) return true;
  }
  return false;
}

// AnyDueDay over the dates an output is written under.
template <class Found>
bool AnyNameDay(const run_days& run, const output_pattern& o, Found&& found) {
  const std::vector<calendar::date>* given = o.GivenDates();
  if (given == nullptr) return AnyDueDay(run, o.due, found);
  return std::any_of(given->begin(), given->end(), found);
}

// Whether the two outputs write one name on days of the run: the names of the one
// (the one name of an output without a date, else those of its days) against those of the
// other, hours aside.
bool WrittenBothInRun(const output_pattern& x, const output_pattern& y, const run_days& run) {
  const bool x_once = !x.name.HasFields();
  const output_pattern& once = x_once ? x : y;
  const output_pattern& dated = x_once ? y : x;
  const auto key = [&](const output_pattern& o, const calendar::date& day) {
    std::string name = o.name.OnDay(day);
    x.name.HideHours(name);
    y.name.HideHours(name);
    return name;
  };
  std::unordered_set<std::string> names;
  const auto collect = [&](const calendar::date& day) {
    names.insert(key(once, day));
    return false;
  };
  if (once.name.HasFields()) {
    AnyNameDay(run, once, collect);
  } else {
    collect(run.first);
  }
  return AnyNameDay(run, dated,
                    [&](const calendar::date& day) { return names.contains(key(dated, day)); });
}

// The name of a text file of the run: the letters of its date as the fields they stand for.
void FileName(const text_output& f, NamePattern& p) {
  if (f.date.empty()) {
    p.Text(f.path);
    return;
  }
  p.Text(f.path.substr(0, f.date_at));
  for (std::size_t i = 0; i < f.date.size();) {
    const char letter = f.date[i];
    std::size_t n = 1;
    while (i + n < f.date.size() && f.date[i + n] == letter) ++n;
    if (letter == 'Y' && n == 4) {
      Year(p);
    } else if (letter == 'M' && n == 2) {
      Month(p);
    } else if (letter == 'D' && n == 2) {
      Day(p);
    } else {
      p.Text(f.date.substr(i, n));
    }
    i += n;
  }
  p.Text(f.path.substr(f.date_at + f.date.size()));
}

// An output as a message names it: what it writes, whose, and the name as given.
std::string Described(const memory_grid* registry, const output_pattern& o) {
  if (o.file) return o.file->what + " (" + o.file->given + ")";
  const memory_grid& e = registry[o.entry];
  const std::string given = e.made_from.empty() ? e.file_name : "from " + e.made_from;
  return std::string(o.what) + " of \"" + e.identifier + "\" (" + given + ")";
}

// What the letters of a shared name stand for, as " (Y year, H hour of the step)".
std::string Legend(const std::string& letters) {
  std::string legend;
  for (const auto& [letter, meaning] :
       {std::pair{'Y', "year"}, {'M', "month"}, {'D', "day"}, {'H', "hour of the step"}}) {
    if (letters.find(letter) == std::string::npos) continue;
    legend += (legend.empty() ? " (" : ", ") + std::string(1, letter) + " " + meaning;
  }
  return legend.empty() ? legend : legend + ")";
}

// Every output of the run: the names the grids and stacks of the registry take by their
// write codes (as compared, or as_written), then the text files.
std::vector<output_pattern> RunOutputs(const memory_grid* registry, const char* output_dir,
                                       bool as_written, const std::vector<text_output>& files) {
  std::vector<output_pattern> outputs;
  for (int i = 1; i < registry_size; ++i) {
    const memory_grid& e = registry[i];
    if (!e.InUse() || e.file_name.empty()) continue;
    const placed_names names(e, output_dir, as_written);
    if (e.written_as_stack) {
      if (e.stack) StackOutputs(i, e, names, outputs);
    } else if (e.grid) {
      GridOutputs(i, e, names, outputs);
    }
  }
  for (const text_output& f : files) {
    outputs.push_back({0, "", NamePattern(), due_on::every_day, &f});
    FileName(f, outputs.back().name);
  }
  return outputs;
}

}  // namespace

std::string OutputNameClash(const memory_grid* registry, const char* output_dir,
                            const std::vector<text_output>& files,
                            const std::optional<run_days>& days) {
  const std::vector<output_pattern> outputs = RunOutputs(registry, output_dir, false, files);
  const auto shared_by_design = [registry](const output_pattern& x, const output_pattern& y) {
    if (x.entry == 0 || y.entry == 0) return false;
    const std::string& tag = registry[x.entry].shared;
    return !tag.empty() && tag == registry[y.entry].shared;
  };
  for (std::size_t a = 0; a < outputs.size(); ++a) {
    for (std::size_t b = a + 1; b < outputs.size(); ++b) {
      const output_pattern &x = outputs[a], &y = outputs[b];
      const bool dated = x.name.HasFields() || y.name.HasFields();
      // Files of fixed names met each other as they were claimed (text files come last).
      if (x.file != nullptr && !dated) continue;
      if (x.entry != 0 && x.entry == y.entry && std::strcmp(x.what, y.what) == 0)
        continue;  // one output's forms
      if (shared_by_design(x, y) || !x.name.Overlaps(y.name)) continue;
      if (dated && days && !WrittenBothInRun(x, y, *days)) continue;
      std::string letters;
      const std::string shared = x.name.SharedWith(y.name, letters);
      const bool stacks = std::strstr(x.what, "dated stack") || std::strstr(y.what, "dated stack");
      // A dated file keeps its whole name; a dated grid only its stem.
      const bool dated_grid =
          (x.entry != 0 && x.name.HasFields()) || (y.entry != 0 && y.name.HasFields());
      const char* rename =
          stacks       ? "a dated stack keeps at most the first four letters of its name: give one "
                         "of the two a name whose first four letters differ, or another folder"
          : dated_grid ? "dated grids, sums, means and extremes keep the name up to its first '.': "
                         "give one of the two a name that differs before its first '.', or another "
                         "folder"
                       : "give one of the two another name";
      return SameFileMessage(Described(registry, x), Described(registry, y),
                             shared + Legend(letters), rename);
    }
  }
  return "";
}

std::string MissingOutputFolder(const memory_grid* registry, const char* output_dir, bool ascii,
                                const std::vector<text_output>& files, int& code) {
  const std::vector<output_pattern> outputs = RunOutputs(registry, output_dir, true, files);
  // Dates stand in the base name only: the folder is the text up to the last '/'.
  std::unordered_set<std::string> present;
  for (const output_pattern& o : outputs) {
    const std::string& name = o.name.Shown();
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) continue;  // the working directory
    const std::string folder = name.substr(0, slash + 1);
    if (present.contains(folder)) continue;
    const std::string reason = textio::FolderMissing(folder);
    if (reason.empty()) {
      present.insert(folder);
      continue;
    }
    const std::string shown = name + Legend(o.name.Letters());
    std::string message;
    if (o.file) {
      message = o.file->cannot_create.empty() ? "error creating " + shown : o.file->cannot_create;
      code = o.file->cannot_create_code != 0 ? o.file->cannot_create_code : err::grid_write;
    } else {
      message = registry[o.entry].written_as_stack ? StackCreateFailure(shown)
                                                   : GridCreateFailure(shown, ascii);
      code = err::stack_read;  // 26: what the grid and stack writers cannot create
    }
    return textio::WithReason(message, reason);
  }
  return "";
}
