/*
 * Makes a uniquely named directory for one test, reads and writes whole files as binary, so that
 * bytes stay as given, and deletes the tree in the destructor.
 */
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pylor_test_XXXXXX").string();
  // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
  dir = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir, ignored);
}

std::string TempDir::Path(const std::string& name) const {
  return (dir / name).string();
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string path = Path(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void TempDir::ReplaceFirst(const std::string& path, const std::string& from,
                           const std::string& to) {
  std::string text = Read(path);
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary) << text;
}

std::string TempDir::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
