// What the fuzz targets share: a scratch directory for the files they read, and a
// diagnostics stream whose entries go nowhere (the targets look for crashes, not messages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "framework/diagstream.h"
#include "tests/support/temp_dir.h"

class fuzz_scratch {
 public:
  fuzz_scratch() : quiet(nullptr), diag(quiet, "/dev/null", diag_level::debug) {}

  // Writes the input as the file name in the scratch directory and returns its path.
  std::string Write(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const std::string path = dir.Path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
  }

  TempDir dir;
  std::ostream quiet;  // no buffer: everything written is dropped
  diagstream diag;
};
