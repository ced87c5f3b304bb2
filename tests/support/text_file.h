// An open read-only FILE holding a given text, for readers that take a FILE*.
//
//   TextFile file("2 rows\n1 sand ...\n");
//   ReadSoilTable(file.get(), ...);
#pragma once

#include <cstdio>
#include <string>

class TextFile {
 public:
  explicit TextFile(std::string text);
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  std::FILE* get() const { return file; }
  // The rest of the file from the current position.
  std::string Rest() const;

 private:
  std::string text;  // the buffer the file reads from
  std::FILE* file = nullptr;
};
