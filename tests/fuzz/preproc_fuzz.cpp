// The control-file preprocessor and the global sections it feeds, on any text.
#include <cstddef>
#include <cstdint>

#include "control/defltuzr.h"
#include "framework/memory_grids.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_scratch scratch;
  const std::string source = scratch.Write("run.cntrl", data, size);
  memory_grid* registry = NewGridRegistry();
  {
    int error = -1;
    defaultini defaults(error, &scratch.diag, "", 2, registry);
    try {
      defaults.ReadGlobalSections(defaults.CompileControlFile(source));
    } catch (int) {
      // a FATAL code is a valid end
    }
    defaults.FreeMemory();
  }
  DeleteGridRegistry(registry);
  return 0;
}
