// Tracer (substance) configuration of a run from the section [substance_transport]:
// up to nine tracers with their decay, evaporation, bounds, initial concentrations and
// output settings, shared with every sub-model.
#pragma once

#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/tracer_info.h"

// Entries 0..ntracers; entry 0 stays empty. Null when there is no tracer.
using tracer_info_table = tracer_info_entry*;

inline constexpr int max_tracers = 9;

class tracer_ini_class : public modelobject {
 public:
  // Never throws: an integer code goes to error (0 = success), any other exception gives
  // 103. ntracers_out and table_out are set only on success.
  tracer_ini_class(int& error, diagstream* diag, const std::string& compiled_path,
                   int& ntracers_out, tracer_info_table& table_out, unsigned char write_ascii_grids,
                   const char* input_dir, const char* output_dir);
  void FreeMemory() override;

  int ntracers = 0;
  tracer_info_table table = nullptr;  // points into entries

 private:
  void ReadSection();
  void ReadTracer(int j, const std::string& line);

  std::vector<tracer_info_entry> entries;
};
