// The one diagnostics log of the process: every item goes to the console,
// and entries up to a threshold level go to an XML file in the PI diagnostics format.
#pragma once

#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <string_view>

// Levels taken from an entry's leading prefix.
namespace diag_level {
inline constexpr int fatal = 0, error = 1, warning = 2, info = 3, debug = 4, skip = 5;
}

inline constexpr char default_diag_file[] = "Pylor_Diag.xml";
inline constexpr int diag_file_error = 300;

class diagstream {
 public:
  diagstream();
  diagstream(const std::string& file_name, int threshold);
  diagstream(std::ostream& console, const std::string& file_name, int threshold);
  ~diagstream();
  diagstream(const diagstream&) = delete;
  diagstream& operator=(const diagstream&) = delete;

  diagstream& operator<<(const char* text);
  diagstream& operator<<(const std::string& text);
  diagstream& operator<<(int v);
  diagstream& operator<<(long v);
  diagstream& operator<<(unsigned long v);
  diagstream& operator<<(long long v);
  diagstream& operator<<(unsigned long long v);
  diagstream& operator<<(float v);
  diagstream& operator<<(double v);
  diagstream& operator<<(char v);
  diagstream& operator<<(unsigned int v);
  diagstream& operator<<(const void* p);
  diagstream& operator<<(decltype(std::setw(0)) width);

  const std::string& FileName() const { return file_name; }
  int Threshold() const { return threshold; }
  int Level() const { return level; }
  // Closes the open entry, writes the end line and closes the file (idempotent).
  void Close();
  // Hands what the file holds so far to the system, so that an abrupt end keeps it.
  void Flush();

  // Escapes a text as the file receives it (also used for string items); bytes that are no
  // valid UTF-8 (a Latin-1 file name) become U+FFFD, so the file stays well-formed.
  static std::string Escape(std::string_view text);

 private:
  void Open(const std::string& name, bool fallback);
  void WriteStartLine();
  void PrepareXmlText(const char* text, size_t len);
  template <class T>
  diagstream& Number(const T& v);
  bool FileGood() const { return xml_file.is_open() && xml_file.good(); }

  std::ofstream xml_file;
  std::ostream* console;
  bool entry_ended = true;
  bool suppressed = false;
  int level = 0;
  std::string xml_text;
  std::string file_name;
  int threshold = diag_level::debug;
  bool closed = false;
};
