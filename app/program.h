// Command-line options and the banner of the program entry.
#pragma once

#include <string>
#include <vector>

#include "framework/diagstream.h"

class run_kit;

struct program_options {
  int threshold = diag_level::debug;  // highest level written to the diagnostics file
  std::string diag_file;              // empty: the stream's default name
  std::vector<bool> is_option;        // per argument position; the others name control files
  bool help = false;                  // "--help" or "-h": the usage and exit 2, no run
};

// Threshold for the value of "-diaglevel:"; unknown words and an empty value give debug.
int DiagThreshold(const std::string& value);
// Scans positions 1..argc-1; an option given twice takes its last value.
program_options ScanOptions(int argc, char** argv);

// Release, date of the last change, revision, build date and time; no '$' left.
std::string VersionText();
// The three opening entries: a dash line, the title with the version, the banner.
void LogBanner(diagstream& diag);

// Logs the banner and makes one run per control file, each under the top-level handler: a
// run's integer code, an allocation failure (code 1) or any other standard exception (its
// own code) ends that run with the handler's entries and the next control file runs. The
// exit value is that of the last run. Once SIGTERM has come no further run starts and the
// exit value is terminated_exit, unless a run failed. Closes the diagnostics file and returns
// the exit value. kit, when given, makes the objects of every run.
int RunControlFiles(diagstream& diag, int argc, char** argv, const program_options& options,
                    run_kit* kit = nullptr);
