// The glacier runoff's linear storages at the end of a run, and a later run's warm start
// from them: the outflows of the ice, firn and snow storages of every subbasin, in a text
// file beside the snow model's total storage grid. The snow pack itself is in the state
// grids; the storages hold what has melted but not yet left the glacier. Dynamic glaciers
// add their volume and area at the last yearly update, beside the firn stack: the update
// to come starts from them.
#include <cstdio>
#include <string>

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
  ClaimDerivedFile(diag, records,
                   {"the glacier records of " + name, "the firn stack " + firn_WE_total.file_name},
                   {WriteErrorText(records, err::grid_write), err::grid_write});
}

// Floats with nine significant digits: read back, each is the value written.
void schneemodellklasse::WriteGlacierRunoff() {
  const std::string path = ResolvedPath(output_dir, GlacierRunoffFileName());
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, "w", reason);
  if (!f) WriteError(path, err::grid_write, reason);
  file_closer closer{f};
  bool ok = std::fprintf(f, "%s\n%d (subbasins)\n", storages_head, nzones) > 0;
  for (int z = 1; z <= nzones && ok; ++z)
    ok = std::fprintf(f, "%ld %.9g %.9g %.9g (subbasin code; ice, firn, snow storage outflow)\n",
                      static_cast<long>(zones[z].zonenwert), Qice_els[z], Qfirn_els[z],
                      Qsnow_els[z]) > 0;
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
  for (int z = 1; z <= nzones; ++z) {
    const std::string subbasin = "subbasin " + std::to_string(z);
    ExpectStored(f, static_cast<long>(zones[z].zonenwert), "code of " + subbasin);
    if (std::fscanf(f, "%f %f %f", &Qice_els[z], &Qfirn_els[z], &Qsnow_els[z]) != 3)
      StoredValueDiffers("glacier runoff storages of " + subbasin, 3, unreadable);
    textio::SkipLine(f);
  }
}

// Doubles with 17 significant digits: read back, each is the value written.
void schneemodellklasse::WriteGlacierRecords() {
  const std::string path = ResolvedPath(output_dir, GlacierRecordsFileName());
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, "w", reason);
  if (!f) WriteError(path, err::grid_write, reason);
  file_closer closer{f};
  bool ok = std::fprintf(f, "%s\n%zu (glaciers)\n", records_head, glaciers.size()) > 0;
  for (const glacier_record& g : glaciers)
    ok = ok && std::fprintf(f, "%d %.17g %.17g (glacier code; volume, area at the last update)\n",
                            g.code, g.old_volume, g.old_area) > 0;
  closer.f = nullptr;
  if (std::fclose(f) != 0 || !ok) WriteError(path, err::grid_write);
}

// The glaciers found in the grids read must be those the file holds, in the same order.
// Without the file (grids of a run that wrote none) the set-up's estimate from the grids
// stands.
void schneemodellklasse::ReadGlacierRecords() {
  const std::string path = ResolvedPath(input_dir, GlacierRecordsFileName());
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    *diag << "INFO: no " << path
          << ": the glaciers' volume and area at the last update are estimated from the firn "
             "and mass balance grids"
          << "[end-entry]";
    return;
  }
  file_closer closer{f};
  char head[sizeof records_head] = {};
  if (std::fscanf(f, "%17s", head) != 1 || std::string(head) != records_head)
    Fatal("error looking for the section " + std::string(records_head) + " in " + path,
          storages_mismatch);
  ExpectStored(f, static_cast<long>(glaciers.size()), "number of glaciers");
  textio::SkipLine(f);
  for (std::size_t i = 0; i < glaciers.size(); ++i) {
    glacier_record& g = glaciers[i];
    const std::string glacier = "glacier " + std::to_string(i + 1);
    ExpectStored(f, g.code, "code of " + glacier);
    if (std::fscanf(f, "%lf %lf", &g.old_volume, &g.old_area) != 2)
      StoredValueDiffers("volume and area of " + glacier, 2, unreadable);
    textio::SkipLine(f);
  }
}
