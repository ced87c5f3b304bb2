// A run of the example basin continued from another, against the continuous run: the basin
// written by its generator into a folder of its own, three control files made from those of
// one of its continued pairs (whole, first, second) and the program run on each in turn.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

class ExampleSplit {
 public:
  using lines = std::vector<std::pair<std::string, std::string>>;

  ExampleSplit() {
    generated =
        std::system(("'" PYLOR_EXAMPLE_BASIN "' '" + basin.string() + "' > /dev/null").c_str()) ==
        0;
  }

  // Check after construction: the generator wrote the basin.
  bool Generated() const { return generated; }
  const std::filesystem::path& Basin() const { return basin; }
  // A file of run's output folder (run "whole", "first" or "second").
  std::filesystem::path Out(const std::string& run, const std::string& file) const {
    return basin / ("out_" + run) / file;
  }

  // <run>.cntrl: a copy of the basin's control file `from` with whole lines replaced (each
  // must be there) and its output folder out_<run>.
  void Variant(const std::string& from, const std::string& run, const lines& changes) {
    std::string text = TempDir::Read((basin / from).string());
    lines all = changes;
    const std::size_t at = text.find("$set $out = ");
    ASSERT_NE(at, std::string::npos) << from;
    all.emplace_back(text.substr(at, text.find('\n', at) - at), "$set $out = out_" + run + "/");
    for (const auto& [old_line, new_line] : all) {
      const std::size_t line = text.find("\n" + old_line + "\n");
      ASSERT_NE(line, std::string::npos) << old_line << " in " << from;
      text.replace(line + 1, old_line.size(), new_line);
    }
    std::ofstream(basin / (run + ".cntrl")) << text;
  }

  // Runs whole.cntrl, then first.cntrl and, with the first run's folder copied into its own,
  // second.cntrl. Each output folder starts as a copy of `inputs`, the pair's first half's
  // folder, which holds an input of the runs.
  void RunAll(const std::string& inputs) {
    for (const char* run : {"whole", "first", "second"})
      std::filesystem::copy(basin / inputs, basin / ("out_" + std::string(run)));
    const std::string console = (basin / "console.txt").string();
    ASSERT_EQ(Run("whole.cntrl"), 0) << TempDir::Read(console);
    ASSERT_EQ(Run("first.cntrl"), 0) << TempDir::Read(console);
    std::filesystem::copy(basin / "out_first", basin / "out_second",
                          std::filesystem::copy_options::overwrite_existing |
                              std::filesystem::copy_options::recursive);
    ASSERT_EQ(Run("second.cntrl"), 0) << TempDir::Read(console);
  }

  // The program's exit status on a control file of the basin, its diagnostics in d.xml.
  int Run(const std::string& control) const {
    const std::string cmd = "cd '" + basin.string() +
                            "' && OMP_NUM_THREADS=2 '" PYLOR_BINARY "' -diagfile:d.xml " + control +
                            " > console.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

 private:
  TempDir dir;
  std::filesystem::path basin = dir.Dir() / "basin";
  bool generated = false;
};
