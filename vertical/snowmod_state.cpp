// The glacier runoff's linear storages at the end of a run, and a later run's warm start
// from them: the outflows of the ice, firn and snow storages of every subbasin and the
// open share their water is over, in a text file beside the snow model's total storage
// grid. The snow pack itself is in the state grids; the storages hold what has melted but
// not yet left the glacier. Dynamic glaciers add, beside the firn stack, their volume and
// area at the last yearly update, from which the update to come starts, and the glacier
// shares and codes the updates left, over which the firn, the soil columns and the canopy
// of a continued run hold their water.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "framework/grid_ids.h"
#include "framework/output_files.h"
#include "framework/textio.h"
#include "vertical/snowmod.h"

namespace {

constexpr int storages_missing = 61;
constexpr int storages_mismatch = 71;
constexpr char storages_head[] = "[glacier_runoff_storages]";
constexpr char records_head[] = "[glacier_records]";

}  // namespace

using textio::Beside;
using textio::file_closer;

std::string schneemodellklasse::GlacierRunoffFileName() const {
  return Beside(snow_storage_total.file_name, "_glacier_runoff.txt");
}

std::string schneemodellklasse::GlacierRecordsFileName() const {
  return Beside(firn_WE_total.file_name, "_glaciers.txt");
}

std::string schneemodellklasse::GlacierSharesFileName() const {
  return Beside(firn_WE_total.file_name, "_glacier_shares.grd");
}

std::string schneemodellklasse::GlacierCodesFileName() const {
  return Beside(firn_WE_total.file_name, "_glacier_codes.grd");
}

// Only region 0 writes them, at the end of the run.
void schneemodellklasse::ClaimGlacierStateFiles() {
  if (mpi_region != 0) return;
  const std::string runoff = ResolvedPath(output_dir, GlacierRunoffFileName());
  ClaimDerivedFile(diag, runoff,
                   {"the glacier runoff storages of " + name,
                    "the total storage grid " + snow_storage_total.file_name},
                   {WriteErrorText(runoff, err::grid_write), err::grid_write});
  if (!Dynamic()) return;
  const std::string records = ResolvedPath(output_dir, GlacierRecordsFileName());
  const std::string from = "the firn stack " + firn_WE_total.file_name;
  ClaimDerivedFile(diag, records, {"the glacier records of " + name, from},
                   {WriteErrorText(records, err::grid_write), err::grid_write});
  for (const auto& [file, what] : {std::pair{GlacierSharesFileName(), "the glacier shares of "},
                                   std::pair{GlacierCodesFileName(), "the glacier codes of "}}) {
    const std::string path = ResolvedPath(output_dir, file);
    ClaimDerivedFile(diag, path, {what + name, from},
                     {GridCreateFailure(path, false), err::stack_read});
  }
}

// Floats with nine significant digits: read back, each is the value written.
void schneemodellklasse::WriteGlacierRunoff() {
  const std::string path = ResolvedPath(output_dir, GlacierRunoffFileName());
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, "w", reason);
  if (!f) WriteError(path, err::grid_write, reason);
  file_closer closer{f};
  bool ok = std::fprintf(f, "%s\n%d (subbasins)\n", storages_head, nzones) > 0;
  // The storages hold mm over the open share of the last step: a yearly update in that step
  // rescales them in the next, also when the next is a continued run's first.
  for (int z = 1; z <= nzones && ok; ++z)
    ok = std::fprintf(f,
                      "%ld %.9g %.9g %.9g %.17g (subbasin code; ice, firn, snow storage outflow; "
                      "open share they are over)\n",
                      static_cast<long>(zones[z].zonenwert), Qice_els[z], Qfirn_els[z],
                      Qsnow_els[z], glacier_subbasins[z].last_open_share) > 0;
  closer.f = nullptr;
  if (std::fclose(f) != 0 || !ok) WriteError(path, err::grid_write);
}

void schneemodellklasse::ReadGlacierRunoff() {
  const std::string path = ResolvedPath(input_dir, GlacierRunoffFileName());
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) Fatal("error opening storage content file " + path, storages_missing);
  file_closer closer{f};
  char head[sizeof storages_head] = {};
  if (std::fscanf(f, "%25s", head) != 1 || std::string(head) != storages_head)
    Fatal("error looking for the section " + std::string(storages_head) + " in " + path,
          storages_mismatch);
  ExpectStored(f, nzones, "number of subbasins");
  textio::SkipLine(f);
  bool older = false;  // a file without the open shares
  for (int z = 1; z <= nzones; ++z) {
    const std::string subbasin = "subbasin " + std::to_string(z);
    ExpectStored(f, static_cast<long>(zones[z].zonenwert), "code of " + subbasin);
    if (std::fscanf(f, "%f %f %f", &Qice_els[z], &Qfirn_els[z], &Qsnow_els[z]) != 3)
      StoredValueDiffers("glacier runoff storages of " + subbasin, 3, unreadable);
    double open = 0;
    if (std::fscanf(f, "%lf", &open) == 1 && open >= 0 && open <= 1)
      glacier_subbasins[z].last_open_share = open;
    else
      older = true;
    textio::SkipLine(f);
  }
  if (older) {
    for (glacier_subbasin& g : glacier_subbasins) g.last_open_share = 0;
    *diag << "WARNING: " << path
          << " holds no open share of the glacier runoff storages (a file of an older "
             "version): their water is taken as over the glacier shares of this run's first "
             "step, which a yearly update in the last step of the run that wrote it moved"
          << "[end-entry]";
  }
}

// Doubles with 17 significant digits: read back, each is the value written.
void schneemodellklasse::WriteGlacierRecords() {
  const std::string path = ResolvedPath(output_dir, GlacierRecordsFileName());
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, "w", reason);
  if (!f) WriteError(path, err::grid_write, reason);
  file_closer closer{f};
  const std::vector<double> share_areas = ShareAreas();
  bool ok = std::fprintf(f, "%s\n%zu (glaciers)\n", records_head, glaciers.size()) > 0;
  for (std::size_t i = 0; i < glaciers.size() && ok; ++i) {
    const glacier_record& g = glaciers[i];
    ok = std::fprintf(f,
                      "%d %.17g %.17g %.17g (glacier code; volume, area at the last update; area "
                      "of its shares at the run's end)\n",
                      g.code, g.old_volume, g.old_area, share_areas[i]) > 0;
  }
  closer.f = nullptr;
  if (std::fclose(f) != 0 || !ok) WriteError(path, err::grid_write);
}

// The glaciers of the grids read must be among those the file holds; the list takes the
// file's order, which is the order the run that wrote it updated them in, and a glacier of
// the file no cell bears any more (it melted away) keeps its record. Without the file
// (grids of a run that wrote none) the set-up's estimate from the grids stands.
void schneemodellklasse::ReadGlacierRecords() {
  const std::string path = ResolvedPath(input_dir, GlacierRecordsFileName());
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    *diag << "INFO: no " << path
          << ": the glaciers' volume and area at the last update are estimated from the firn "
             "and mass balance grids"
          << "[end-entry]";
    if (shares_from_input) ReportSharesFromInput("there is no " + path + " either");
    return;
  }
  file_closer closer{f};
  char head[sizeof records_head] = {};
  if (std::fscanf(f, "%17s", head) != 1 || std::string(head) != records_head)
    Fatal("error looking for the section " + std::string(records_head) + " in " + path,
          storages_mismatch);
  long count = 0;
  if (std::fscanf(f, "%ld", &count) != 1)
    StoredValueDiffers("number of glaciers", static_cast<double>(glaciers.size()), unreadable);
  if (count < static_cast<long>(glaciers.size()))
    StoredValueDiffers("number of glaciers", static_cast<double>(glaciers.size()),
                       static_cast<double>(count));
  textio::SkipLine(f);
  std::vector<glacier_record> listed;
  std::vector<double> share_areas;
  bool with_areas = true;
  for (long i = 0; i < count; ++i) {
    const std::string glacier = "glacier " + std::to_string(i + 1);
    int code = 0;
    if (std::fscanf(f, "%d", &code) != 1) StoredValueDiffers("code of " + glacier, 0, unreadable);
    const auto it = glacier_index_of_code.find(code);
    glacier_record g;
    if (it != glacier_index_of_code.end()) {
      g = std::move(glaciers[it->second]);
      glacier_index_of_code.erase(it);
    } else {
      // No cell bears its code any more: the record without cells, as the run kept it.
      g = NewGlacier(code);
      g.BuildBands();
    }
    if (std::fscanf(f, "%lf %lf", &g.old_volume, &g.old_area) != 2)
      StoredValueDiffers("volume and area of " + glacier, 2, unreadable);
    double area = 0;
    with_areas = with_areas && std::fscanf(f, "%lf", &area) == 1;
    share_areas.push_back(area);
    textio::SkipLine(f);
    listed.push_back(std::move(g));
  }
  if (!glacier_index_of_code.empty())
    Fatal("error in storage file content reading " + path + ": the glacier of code " +
              std::to_string(glacier_index_of_code.begin()->first) + " in " + shares_in_force +
              " has no record in it: a continued run reads the glacier file that the run whose "
              "glacier shares and codes it starts from wrote at its end",
          storages_mismatch);
  glaciers = std::move(listed);
  for (std::size_t i = 0; i < glaciers.size(); ++i)
    glacier_index_of_code[glaciers[i].code] = static_cast<int>(i);
  if (with_areas) {
    CheckShareAreas(share_areas, path);
    if (shares_from_input) ReportSharesFromInput("");
  } else if (shares_from_input) {
    ReportSharesFromInput(path + " holds no area of the glacier shares to check them against");
  } else {
    *diag << "INFO: " << path
          << " holds no area of the glacier shares (a file of an older version): the shares of "
          << shares_in_force << " are taken as those its run left, unchecked"
          << "[end-entry]";
  }
}

void schneemodellklasse::ReportSharesFromInput(const std::string& unchecked_because) {
  const std::string shares = ResolvedPath(input_dir, GlacierSharesFileName());
  const std::string codes = memory_grids[FindGrid(grid_id::glacier_codes)].file_name;
  if (unchecked_because.empty()) {
    *diag << "INFO: no " << shares << ": the glacier shares and codes are those of the grids "
          << shares_in_force << " and " << codes
          << ", which give every glacier the area of its shares that the run this one continues "
             "left"
          << "[end-entry]";
    return;
  }
  *diag << "WARNING: no " << shares << " and " << ResolvedPath(input_dir, GlacierCodesFileName())
        << " (glacier state files of an older version), and " << unchecked_because
        << ": this run starts from the glacier shares and codes of " << shares_in_force << " and "
        << codes
        << ", unchecked. If a yearly update of the run it continues moved the glaciers, the "
           "glaciers, the firn, the canopy and the soil columns start from other shares than "
           "that run left, and their water does not carry over as in one continuous run"
        << "[end-entry]";
}

// Float sums of the same cells agree to a few units of the last place.
void schneemodellklasse::CheckShareAreas(const std::vector<double>& stored,
                                         const std::string& records_path) {
  const std::vector<double> now = ShareAreas();
  const double cell_km2 = static_cast<double>(cellsize) * cellsize / snowmod::m2_per_km2;
  const auto km2 = [](double area) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g km2", area);
    return std::string(text);
  };
  for (std::size_t i = 0; i < glaciers.size(); ++i) {
    const double a = now[i], b = stored[i];
    if (std::fabs(a - b) <= 1e-6 * std::max({std::fabs(a), std::fabs(b), cell_km2})) continue;
    Fatal("the glacier shares of " + shares_in_force + " give the glacier of code " +
              std::to_string(glaciers[i].code) + " an area of " + km2(a) + ", but " + records_path +
              " holds " + km2(b) +
              ", the area of its shares at the end of the run that wrote it: this run would "
              "not start from the glaciers that run left. Copy that run's " +
              GlacierSharesFileName() + " and " + GlacierCodesFileName() +
              ", which it writes beside its firn stack at its end, where this run reads them, "
              "with its other state files",
          storages_mismatch);
  }
}

// Binary grids: read back, each cell is the value written.
void schneemodellklasse::WriteGlacierGrids() {
  WriteGrid(GlacierSharesFileName(), glacier_grid, false);
  WriteGrid(GlacierCodesFileName(), GlacierCodes, false);
}

// Both grids, or neither: files of an older version leave the input grids in force.
void schneemodellklasse::ReadGlacierGrids() {
  const std::string shares = ResolvedPath(input_dir, GlacierSharesFileName());
  const std::string codes = ResolvedPath(input_dir, GlacierCodesFileName());
  std::error_code ec;
  const bool have_shares = std::filesystem::exists(shares, ec),
             have_codes = std::filesystem::exists(codes, ec);
  if (!have_shares && !have_codes) {
    // Reported with the records file, which tells whether these fit.
    shares_in_force = memory_grids[FindGrid(grid_id::glacierized_cells)].file_name;
    shares_from_input = true;
    return;
  }
  if (!have_shares || !have_codes)
    Fatal("error opening " + (have_shares ? codes : shares) + ": the glacier shares and codes " +
              "are read back together, from the two grids a run writes beside its firn stack",
          storages_missing);
  for (const auto& [file, into] : {std::pair{GlacierSharesFileName(), glacier_grid},
                                   std::pair{GlacierCodesFileName(), GlacierCodes}}) {
    float** read = nullptr;
    ReadGrid(file, read, 0, true, true);
    // Only the updates' cells: what lies outside the zones stays the input grid's.
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c)
        if (reference_grid[r][c] != nodata_value) into[r][c] = read[r][c];
    free_matrix(read, 1, nrows, 1, ncols);
  }
  shares_in_force = GlacierSharesFileName();
}
