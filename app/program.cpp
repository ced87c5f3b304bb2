#include "app/program.h"

#include <algorithm>
#include <string_view>

#ifndef PYLOR_RELEASE
#define PYLOR_RELEASE "unknown"
#endif
#ifndef PYLOR_REVISION
#define PYLOR_REVISION "unknown"
#endif
#ifndef PYLOR_CHANGE_DATE
#define PYLOR_CHANGE_DATE "unknown"
#endif

namespace {

constexpr std::string_view level_option = "-diaglevel:";
constexpr std::string_view file_option = "-diagfile:";

const std::string dash_line(76, '-');

}  // namespace

int DiagThreshold(const std::string& value) {
  std::string upper = value;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "FATAL") return diag_level::fatal;
  if (upper == "ERROR") return diag_level::error;
  if (upper == "WARNING") return diag_level::warning;
  if (upper == "INFO") return diag_level::info;
  return diag_level::debug;
}

program_options ScanOptions(int argc, char** argv) {
  program_options options;
  options.is_option.assign(std::max(argc, 1), false);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(level_option)) {
      options.threshold = DiagThreshold(std::string(arg.substr(level_option.size())));
      options.is_option[i] = true;
    } else if (arg.starts_with(file_option)) {
      options.diag_file = arg.substr(file_option.size());
      options.is_option[i] = true;
    }
  }
  return options;
}

std::string VersionText() {
  // Stored in keyword form; the '$' marks are not part of the text shown.
  std::string text = "$Release: " PYLOR_RELEASE "$, $Date: " PYLOR_CHANGE_DATE
                     "$, $Revision: " PYLOR_REVISION "$, built " __DATE__ " " __TIME__;
  std::erase(text, '$');
  return text;
}

void LogBanner(diagstream& diag) {
  diag << dash_line << "[end-entry]";
  diag << "Pylor - grid-based hydrological model\nVersion: " << VersionText() << "[end-entry]";
  diag << "Water balance of a basin on a regular grid, one run per control file.\n"
          "usage: pylor [-diaglevel:<fatal|error|warning|info|debug>] [-diagfile:<file>]\n"
          "             <1.cntrl-file> [<2.cntrl-file> ...]\n"
       << dash_line << "[end-entry]";
}
