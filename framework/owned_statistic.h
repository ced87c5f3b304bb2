// A statistics file as a sub-model owns it: the file with its own copy of the owner's
// zone table, opened by statcode and precision, stepped, flushed and closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/modelobject.h"
#include "framework/zonalstatistic.h"

struct owned_statistic {
  std::vector<zone_record> zones;        // records 0..nzones, the file's accumulators
  std::unique_ptr<zonalstatistic> file;  // null until opened
  std::string file_name;                 // as read; the file prefixes the output directory
  int statcode = 0;                      // as read; 1000 or less: the file is off
  derived_name derived;                  // for a file_name made from another name

  // Copies the owner's zone table (n and sx zeroed), makes the file by file_name and
  // statcode with the owner's weight grid, output directory and output list, and writes
  // its header. A failure throws its code.
  void Open(const modelobject& owner, statfile_entry* registry, int registry_count, int precision,
            std::string_view description, std::string_view submodel);
  bool IsOpen() const { return file != nullptr; }
  // Lets a parallel loop over rows add cells (see zonalstatistic); once opened.
  void UseRowSums() {
    if (file) file->UseRowSums();
  }
  // Only on an opened file; runs per cell.
  void Add(int r, int c, int zone, double value, double weight) {
    file->Add(r, c, zone, value, weight);
  }
  // The zone record the file accumulates into (a sink of its own while it is off).
  zone_record& Zone(int zone) { return file->zones[zone]; }
  // These do nothing before Open.
  void BeginStep();
  void EndStep(long year, long month, long day, long hour);
  void Flush();
  // Writes what is buffered and frees the file and the zone copy.
  void Close();
};
