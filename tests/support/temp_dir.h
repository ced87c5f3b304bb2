// A fresh directory under the system temp directory, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Dir() const { return dir; }
  // Full path of a file in the directory (the file need not exist).
  std::string Path(const std::string& name) const;
  // Writes text to a file in the directory and returns its full path.
  std::string Write(const std::string& name, const std::string& text) const;
  // The whole text of a file (empty when it does not exist).
  static std::string Read(const std::string& path);
  // Replaces the first `from` in a file by `to` (a state file made to disagree).
  static void ReplaceFirst(const std::string& path, const std::string& from, const std::string& to);

 private:
  std::filesystem::path dir;
};
