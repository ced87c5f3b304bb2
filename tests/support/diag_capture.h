// Diagnostics captured for a test: a diagstream whose console is a string and whose
// XML file lives in a temporary directory. The newest live capture is the one that
// ExpectFatal reads.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>

#include "framework/diagstream.h"
#include "tests/support/temp_dir.h"

class DiagCapture {
 public:
  explicit DiagCapture(int threshold = diag_level::debug);
  ~DiagCapture();
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  diagstream* Diag() { return stream.get(); }
  diagstream& operator*() { return *stream; }
  // Everything the console got so far.
  std::string ConsoleText() const { return console.str(); }
  // Closes the stream (end line and "</Diag>" written), checks the file with xmllint when
  // installed, and returns the whole file; later items reach the console only.
  std::string XmlText();
  const std::string& XmlPath() const { return xml_path; }
  // FATAL entries in the file so far (the stream is flushed); -1 once the file is closed.
  int FatalEntries();

  // The newest capture still alive, or null.
  static DiagCapture* Current();

 private:
  TempDir dir;
  std::ostringstream console;
  bool closed = false;  // XmlText closed the file
  std::string xml_path;
  std::unique_ptr<diagstream> stream;
  DiagCapture* previous = nullptr;
};

// Runs fn and expects it to throw the int code after the current capture's console got
// a FATAL entry and a text containing substring.
void ExpectFatal(int code, std::string_view substring, const std::function<void()>& fn,
                 std::source_location where = std::source_location::current());
// As ExpectFatal, and the first FATAL entry fn made is the whole of entry (its text without
// the prefix), as the diagnostics file holds it.
void ExpectFatalEntry(int code, std::string_view entry, const std::function<void()>& fn,
                      std::source_location where = std::source_location::current());
