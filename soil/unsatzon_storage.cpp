// The soil section of the storage content file and the end of a soil run.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "framework/first_failure.h"
#include "framework/modelobject.h"
#include "framework/textio.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_setup.h"

namespace {

// Saves the soil model's state as a labelled text section at the end of a run, loads it back at a
// start, and closes the run down. Reading is by position, so writer and reader must handle the
// same items in the same order; apart from the section head and the sub-step line, labels are
// skipped. Parameters are only compared with the current set-up, while travel-time zones and the
// last runoff values replace what is in memory. During reading, storage_file, storage_path and
// storage_item tell the mismatch report where it is. FinishRun does the writing before it frees
// the memory.
constexpr int storage_mismatch = 71;
constexpr int storage_missing = 61;
constexpr char section_head[] = "[unsatzon_model]";
// Parameters are written with %g, thus six significant digits, and rounding alone can shift them
// by up to 5e-6 of their value. For example, 0.1234567 is stored as 0.123457, off by about 2.4e-6,
// which must still count as equal.
constexpr double relative_tolerance = 0.00001;
// Shared by writer and reader: the reader recognises a recorded sub-step count by this exact text,
// so a changed wording would make it take that line for the subbasin count.
constexpr char substeps_label[] = " (number of sub-steps)";

// False at the end of the file.
bool ReadLine(std::FILE* f, std::string& line) {
  line.clear();
  // An int, because EOF has to stay distinct from every byte value.
  int ch = 0;
  while ((ch = std::getc(f)) != EOF && ch != '\n') line.push_back(static_cast<char>(ch));
  // A last line without a newline still counts as a line, and an empty line in mid-file gives true
  // with an empty string.
  return ch != EOF || !line.empty();
}

}  // namespace

using textio::file_closer;
using textio::SkipLine;

// Callers pass unreadable as file_value where no number could be parsed.
void unsatzonmodellklasse::StorageMismatch(const std::string& label, double control_value,
                                           double file_value) {
  StoredValueDiffers(label, control_value, file_value);
}

void unsatzonmodellklasse::CheckStoredValue(std::FILE* file, double current, const char* label) {
  float f = 0;
  if (std::fscanf(file, "%f", &f) != 1) StorageMismatch(label, current, unreadable);
  // The difference is taken relative to the stored value: with 0.5 stored, 0.500004 passes (8e-6)
  // and 0.50001 fails (2e-5). A stored 0 allows no division, so the current value must then be
  // exactly 0.
  const bool differs = f != 0 ? std::fabs((f - current) / f) > relative_tolerance : current != 0;
  if (differs) StorageMismatch(label, current, f);
}

// With skip_line false the rest of the line stays for the next read, as needed for the row of
// subbasin codes and for the line that holds both subbasin number and maxzeit.
void unsatzonmodellklasse::CheckStoredInt(std::FILE* file, int expected, const char* label,
                                          bool skip_line) {
  ExpectStored(file, expected, label);
  if (skip_line) SkipLine(file);
}

// Appending keeps the routing section that is already in the file; otherwise the file is started
// anew. The path is built from output_dir, whereas ReadStorageSection looks in input_dir.
void unsatzonmodellklasse::WriteStorageSection(bool append) {
  if (run_end_writes::RunFailed()) return;  // the run's state is half a step
  const std::string path = ResolvedPath(output_dir, storage_file_name);
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, append ? "a" : "w", reason);
  // Failing to open the file only costs this section and a warning, while a failure on closing,
  // after data was written, is fatal.
  if (!f) {
    *diag << "WARNING: couldn\u00b4t open file \"" << path
          << "\" (the soil section of the storage content file is not written): " << reason
          << "[end-entry]";
    return;
  }
  file_closer closer{f};
  const auto per_subbasin = [&](const auto& values, const char* label) {
    for (int j = 1; j <= nzones; ++j) std::fprintf(f, "%g ", static_cast<double>(values[j]));
    std::fprintf(f, "%s\n", label);
  };
  std::fprintf(f, "%s\n", section_head);
  // The travel-time zones hold sums weighted by the sub-step count.
  std::fprintf(f, "%d%s\n", substeps, substeps_label);
  std::fprintf(f, "%d (number of subasins)\n", nzones);
  for (int j = 1; j <= nzones; ++j) std::fprintf(f, "%.0f\t", subbasin_codes[j]);
  std::fprintf(f, "(code)\n");
  per_subbasin(kelsqd, "(kelsqd in min)");
  per_subbasin(kelsqi, "(kelsqi in min)");
  per_subbasin(flussdichte, "(drainage density)");
  per_subbasin(kelsqlat,
               "(inverse recession constant for baseflow [needed when using no groundwater "
               "model])");
  per_subbasin(Q0, "(max. baseflow [needed when using no groundwater model])");
  per_subbasin(SR_Anteil, "(surface runoff fraction of snowmelt)");
  std::fprintf(f, "%d (number of tracers)\n", ntracers);
  for (int i = 0; i <= ntracers; ++i) {
    std::fprintf(f, "%d (0=runoff, 1...9 = tracers)\n", i);
    for (int j = 1; j <= nzones; ++j) {
      // The reader derives its number of zone lines from maxzeit with the same truncation, so both
      // loops have to stay alike.
      const int zones_of_j = static_cast<int>(maxzeit[j]);
      std::fprintf(f, "%d %d (zone %d and maxzeit)\n", j, zones_of_j, j);
      for (int t = 1; t <= zones_of_j; ++t) {
        const zone_record& d = zoneFZT_QD[i][j][t];
        std::fprintf(f, "%s %s %s %s %s (zoneFZT_QD.n/.sx/.zonenwert/.rel/.RelCellSum)\n",
                     textio::RoundTrip(d.n).c_str(), textio::RoundTrip(d.sx).c_str(),
                     textio::RoundTrip(d.zonenwert).c_str(), textio::RoundTrip(d.rel).c_str(),
                     textio::RoundTrip(d.RelCellSum).c_str());
        const zone_record& q = zoneFZT_QI[i][j][t];
        std::fprintf(f, "%s %s %s %s %s (zoneFZT_QI.n/.sx/.zonenwert/.rel/.RelCellSum)\n",
                     textio::RoundTrip(q.n).c_str(), textio::RoundTrip(q.sx).c_str(),
                     textio::RoundTrip(q.zonenwert).c_str(), textio::RoundTrip(q.rel).c_str(),
                     textio::RoundTrip(q.RelCellSum).c_str());
      }
      std::fprintf(f, "%s (QDd[%d][%d])\n", textio::RoundTrip((*QDd)[i][j]).c_str(), i, j);
      std::fprintf(f, "%s (QIi[%d][%d])\n", textio::RoundTrip((*QIi)[i][j]).c_str(), i, j);
    }
  }
  std::fprintf(f, "\n");
  // Ownership passes to CloseWritten, so the closer must let go of the file or it would be closed
  // twice. The result of closing matters because buffered output may fail only when it is flushed.
  closer.f = nullptr;
  if (!textio::CloseWritten(f))
    Fatal("error writing " + path + " (disk full or no permission?)", err::grid_write);
}

void unsatzonmodellklasse::ReadStorageSection() {
  const std::string path = ResolvedPath(input_dir, storage_file_name);
  std::FILE* f = std::fopen(path.c_str(), "rt");
  if (!f) {
    Fatal("error opening storage content file " + path + ": " + std::strerror(errno) + "; " +
              StorageHint(),
          storage_missing);
  }
  file_closer closer{f};
  std::string line;
  bool found = false, routing_section = false;
  long lines = 0;
  // The section may follow others, so lines are skipped until its head; the first match wins and
  // leaves the file positioned right behind it. The line count and routing_section only serve the
  // error message.
  while (!found && ReadLine(f, line)) {
    ++lines;
    found = line.find("unsatzon_model") != std::string::npos;
    routing_section = routing_section || line.find("routing_model") != std::string::npos;
  }
  if (!found) {
    Fatal("error locking for the section [unsatzon_model] in " + path + ": its " +
              std::to_string(lines) + " lines hold no line with \"unsatzon_model\"" +
              (routing_section ? ", only the routing section: the soil section is written "
                                 "after it at the end of a run, so the file may be cut off"
                               : "") +
              "; " + StorageHint(),
          storage_mismatch);
  }
  // Every mismatch from here on names the file and its line.
  storage_file = f;
  storage_path = path;
  storage_item.clear();
  // Clears the member on every way out, exceptions included. Being declared after closer, it is
  // destroyed first, so storage_file never points to a closed file.
  struct forget {
    unsatzonmodellklasse& m;
    ~forget() { m.storage_file = nullptr; }
  } forget_file{*this};

  // Files written before the sub-step count was recorded start with the subbasin count.
  if (!ReadLine(f, line)) StorageMismatch("number of subbasins", nzones, unreadable);
  int count = 0;
  const bool has_count = std::sscanf(line.c_str(), "%d", &count) == 1;
  // The label decides what the number means: "12 (number of subasins)" is compared with nzones,
  // and the next line is then already the codes. Only behind a sub-step line does the subbasin
  // count still have to be read.
  if (line.find(substeps_label) != std::string::npos) {
    if (!has_count) StorageMismatch("number of sub-steps", substeps, unreadable);
    if (count != substeps) StorageMismatch("number of sub-steps", substeps, count);
    CheckStoredInt(f, nzones, "number of subbasins");
  } else {
    if (!has_count) StorageMismatch("number of subbasins", nzones, unreadable);
    if (count != nzones) StorageMismatch("number of subbasins", nzones, count);
    *diag << "WARNING: " << path
          << " does not record the sub-step count of the soil model; its travel-time zones are "
             "taken as made with "
          << substeps << " sub-steps per step"
          << "[end-entry]";
  }
  for (int j = 1; j <= nzones; ++j)
    CheckStoredInt(f, static_cast<int>(std::lround(subbasin_codes[j])), "subbasin code", false);
  // Drops the "(code)" label, which would otherwise stop the first number of kelsqd from being
  // read.
  SkipLine(f);
  const auto check_line = [&](const auto& values, const char* label) {
    for (int j = 1; j <= nzones; ++j) CheckStoredValue(f, values[j], label);
    SkipLine(f);
  };
  check_line(kelsqd, "kelsqd");
  check_line(kelsqi, "kelsqi");
  check_line(flussdichte, "flussdichte");
  check_line(kelsqlat, "kelsqlat");
  check_line(Q0, "Q0");
  check_line(SR_Anteil, "SR_Anteil");

  CheckStoredInt(f, ntracers, "number of tracers");
  const auto read_zone = [&](zone_record& z, const char* label) {
    const int got =
        std::fscanf(f, "%lf %lf %lf %lf %lf", &z.n, &z.sx, &z.zonenwert, &z.rel, &z.RelCellSum);
    // fscanf returns a negative value at the end of the file, reported here as 0 fields; a line
    // with three numbers before its label is reported as 3 instead of 5.
    if (got != 5) StorageMismatch(label, 5, got < 0 ? 0 : got);
    SkipLine(f);
  };
  const auto read_value = [&](float& v, const char* label) {
    if (std::fscanf(f, "%f", &v) != 1) StorageMismatch(label, v, unreadable);
    SkipLine(f);
  };
  for (int i = 0; i <= ntracers; ++i) {
    storage_item = i == 0 ? "the runoff" : "tracer " + std::to_string(i);
    CheckStoredInt(f, i, "actual tracers(0=runoff)");
    for (int j = 1; j <= nzones; ++j) {
      storage_item = "subbasin " + std::to_string(j) + " (code " +
                     std::to_string(std::lround(subbasin_codes[j])) + ") of " +
                     (i == 0 ? "the runoff" : "tracer " + std::to_string(i));
      CheckStoredInt(f, j, "actual zone", false);
      const int zones_of_j = static_cast<int>(maxzeit[j]);
      // The hint about maxzeit belongs to the next check alone, so the plain item text is kept and
      // put back afterwards.
      const std::string item = storage_item;
      storage_item += "; maxzeit is its number of travel-time zones, from the grid flow_times";
      // Must match before the zone lines are read: with 4 zones stored and 5 expected, the fifth
      // pass would run into the QDd line and everything behind it would be out of step.
      CheckStoredInt(f, zones_of_j, "maxzeit of actual subbasin");
      storage_item = item;
      for (int t = 1; t <= zones_of_j; ++t) {
        read_zone(zoneFZT_QD[i][j][t], "number of fields for zonal statistics QD");
        read_zone(zoneFZT_QI[i][j][t], "number of fields for zonal statistics QI");
      }
      read_value((*QDd)[i][j], "QDd");
      read_value((*QIi)[i][j], "QIi");
    }
  }
}

void unsatzonmodellklasse::WriteLakeEndState() {
  if (lake_codes == nullptr || mpi_region != 0 || run_end_writes::RunFailed()) return;
  constexpr int at_run_end = 3;  // units digit of the write code
  // Index 0 or below means there is no grid entry to look up, so it is tested before memory_grids
  // is accessed.
  const auto due = [&](int index) {
    return index > 0 && memory_grids[index].grid_mode == at_run_end;
  };
  if (ponding_storage.grid && due(ponding_storage.index))
    WriteGrid(memory_grids[ponding_storage.index].file_name, ponding_storage.grid,
              write_ascii_grids != 0);
  // The size test also ends the loop at once when tracer_state is empty, whatever ntracers says.
  for (int i = 1; i <= ntracers && i < static_cast<int>(tracer_state.size()); ++i) {
    const int index = tracers[i].concstor_index;
    if (due(index))
      WriteStack(memory_grids[index].file_name, memory_grids[index].stack,
                 memory_grids[index].highest_layer);
  }
}

void unsatzonmodellklasse::FinishRun(bool routing_on) {
  // A file that cannot be written does not keep the others from being written.
  first_failure failure;
  // Without an initialized, active soil model there is no state to write, but the two freeing
  // steps below still run.
  if (flow_control > 0 && initialized == 1 && QDd) {
    failure.Attempt([&] { WriteStorageSection(routing_on); });
    failure.Attempt([&] { WriteEndLines(); });
    failure.Attempt([&] { WriteControlPointBuffers(); });
    failure.Attempt([&] { WriteLakeEndState(); });
  }
  failure.Attempt([&] { FreeTracers(); });
  failure.Attempt([&] { FreeMemory(); });
  // Comes last because an exception thrown any earlier would skip the remaining writes and the
  // freeing of memory.
  failure.Rethrow();
}
