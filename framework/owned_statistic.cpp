/*
 * Opens, steps and closes one statistics file that accumulates into a private zone table, which
 * leaves the owner's totals untouched. The file is built over zones.data(), so that vector must
 * not be resized between Open and the point where Close has freed the file.
 */
#include "framework/owned_statistic.h"

void owned_statistic::Open(const modelobject& owner, statfile_entry* registry, int registry_count,
                           int precision, std::string_view description, std::string_view submodel) {
  zones.assign(owner.zones, owner.zones + owner.nzones + 1);
  for (zone_record& z : zones) z.n = z.sx = 0;
  // The constructor gets a copy, so file_name stays as read and a later Open starts from the same
  // name.
  std::string name = file_name;
  int error = 0;
  file = std::make_unique<zonalstatistic>(
      &error, owner.diag, registry, registry_count, owner.rel_cell_area, owner.nrows, owner.ncols,
      zones.data(), owner.nzones, statcode, precision, name, owner.output_dir,
      owner.output_list_count, owner.output_list);
  if (error != 0) throw error;
  file->derived = derived;
  file->WriteHeader(description, submodel, registry, registry_count);
}

void owned_statistic::BeginStep() {
  if (file) file->BeginStep();
}

void owned_statistic::EndStep(long year, long month, long day, long hour) {
  if (file) file->EndStep(year, month, day, hour);
}

void owned_statistic::Flush() {
  if (file) file->Flush();
}

void owned_statistic::Close() {
  if (file) {
    // Released first, so that a write error thrown here leaves nothing to close twice.
    std::unique_ptr<zonalstatistic> f = std::move(file);
    f->FreeMemory();
  }
  zones.clear();
}
