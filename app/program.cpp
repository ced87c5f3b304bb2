#include "app/program.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "app/modapuzr.h"
#include "framework/modelobject.h"
#include "framework/signals.h"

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

// Detaches the signal handlers from a run before the run is deleted.
struct run_attachment {
  explicit run_attachment(ModellApplication* app) {
    current_application = app;
    current_signal_targets.ctrl_c_state = &app->ctrl_c_state;
    const auto flags = app->FpeFlags();
    for (size_t i = 0; i < flags.size() && i < std::size(current_signal_targets.fpe_flags); ++i) {
      current_signal_targets.fpe_flags[i] = flags[i];
    }
  }
  ~run_attachment() {
    current_signal_targets.ctrl_c_state = nullptr;
    for (auto& flag : current_signal_targets.fpe_flags) flag = nullptr;
    current_application = nullptr;
  }
  run_attachment(const run_attachment&) = delete;
  run_attachment& operator=(const run_attachment&) = delete;
};

// Gives the next run the thread count this run's basin size lowered.
struct thread_count_kept {
  int threads = omp_get_max_threads();
  thread_count_kept() = default;
  ~thread_count_kept() { omp_set_num_threads(threads); }
  thread_count_kept(const thread_count_kept&) = delete;
  thread_count_kept& operator=(const thread_count_kept&) = delete;
};

int RunOne(diagstream& diag, int argc, char** argv, int position, run_kit* kit) {
  const thread_count_kept kept;
  auto app = kit ? std::make_unique<ModellApplication>(&diag, argc, argv, position, *kit)
                 : std::make_unique<ModellApplication>(&diag, argc, argv, position);
  int exit_value = 0;
  {
    run_attachment attached(app.get());
    ArmSigint();
    ArmSigfpe();
    exit_value = app->run();
    app->ClearMemory();
  }
  app.reset();
  return exit_value;
}

// The top-level handler's first entry: the code that ended a run.
void LogCaught(diagstream& diag, int code) {
  diag << "FATAL: Execption " << code << " caught at top level!"
       << "[end-entry]";
}

// The top-level handler's last entry; the diagnostics file is closed before the exit.
int Abort(diagstream& diag, int code) {
  diag << "FATAL: Program aborted with exit code " << code << "[end-entry]";
  diag.Close();
  return code;
}

// One run under the top-level handler: a failure is logged and ends this run only, so
// that the control files after it still run. Returns the run's exit value or its code.
int RunCaught(diagstream& diag, int argc, char** argv, int position, run_kit* kit, bool& failed) {
  failed = true;
  int code = 0;
  try {
    const int exit_value = RunOne(diag, argc, argv, position, kit);
    failed = false;
    return exit_value;
  } catch (const run_stopped& stop) {
    failed = false;  // the run has said why it ended; its release kept the completed steps
    return stop.exit_value;
  } catch (int thrown) {
    code = thrown;
  } catch (const std::bad_alloc&) {
    // An allocation outside the matrix helpers ran out of memory.
    diag << "FATAL: memory allocation error (out of memory) caught at top level!"
         << "[end-entry]";
    code = err::allocation;
  } catch (const std::exception& e) {
    diag << "FATAL: unexpected exception \"" << std::string(e.what()) << "\" caught at top level!"
         << "[end-entry]";
    code = err::unexpected_exception;
  }
  LogCaught(diag, code);
  return code;
}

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
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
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

int RunControlFiles(diagstream& diag, int argc, char** argv, const program_options& options,
                    run_kit* kit) {
  current_application = nullptr;
  LogBanner(diag);

  std::vector<int> positions;
  if (argc < 2 || options.help) {
    positions.push_back(0);  // the run fails with the usage message
  } else {
    for (int i = 1; i < argc; ++i)
      if (!options.is_option[i]) positions.push_back(i);
  }

  int exit_value = 0;
  bool failed = false;
  size_t started = 0;  // runs begun
  for (size_t k = 0; k < positions.size(); ++k) {
    // A batch system that sends SIGTERM wants the process gone: no further run starts.
    if (termination_requested != 0) {
      diag << "WARNING: stopped by SIGTERM: the control files from "
           << std::string(argv[positions[k]]) << " on do not run"
           << "[end-entry]";
      break;
    }
    started = k + 1;
    exit_value = RunCaught(diag, argc, argv, positions[k], kit, failed);
    if (failed && k + 1 < positions.size() && termination_requested == 0) {
      diag << "FATAL: run of " << std::string(argv[positions[k]]) << " aborted with exit code "
           << exit_value << "; the next control file runs"
           << "[end-entry]";
    }
  }
  if (failed) return Abort(diag, exit_value);
  if (termination_requested != 0 && exit_value != terminated_exit) {
    // No run saw it in its steps: the status says it came, and so must the file, with where.
    diag << "WARNING: SIGTERM came ";
    if (started == 0) {
      diag << "before the first run started: no run started";
    } else {
      diag << "after the last step of the run of " << std::string(argv[positions[started - 1]]);
      if (started < positions.size()) diag << ", before the next run started";
    }
    diag << ", exit code " << terminated_exit << "[end-entry]";
    exit_value = terminated_exit;
  }

  diag << "exitcode " << exit_value << "[end-entry]";
  diag << "o.k.\n\nthe end."
       << "[end-entry]";
  diag.Close();
  return exit_value;
}
