// The parameter-table readers on any text: the first byte picks the table (soil in both
// forms, land use in both forms, multilayer land use, irrigation), the rest is the table
// as it follows its section head.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "control/irrigtable.h"
#include "control/landuse.h"
#include "control/multilayer.h"
#include "control/soiltable.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_scratch scratch;
  if (size < 1) return 0;
  const std::string path = scratch.Write("table.txt", data + 1, size - 1);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return 0;
  try {
    switch (data[0] % 6) {
      case 0:
      case 1:
        ReadSoilTable(file, scratch.diag, "fuzz", data[0] % 6 == 0 ? 1 : 2);
        break;
      case 2:
      case 3: {
        std::unique_ptr<landuse_table_entry[]> table;
        ReadLanduseTable(file, scratch.diag, "fuzz", data[0] % 6 == 2 ? 1 : 2, table);
        break;
      }
      case 4: {
        std::unique_ptr<multilayer_landuse_entry[]> table;
        ReadMultilayerLanduseTable(file, scratch.diag, "fuzz", table);
        break;
      }
      default:
        ReadIrrigationTable(file, scratch.diag, "fuzz", 2001);
    }
  } catch (int) {
  }
  std::fclose(file);
  return 0;
}
