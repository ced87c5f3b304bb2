// Program entry: one model run per control file, one after another.
#include <iterator>
#include <memory>

#include "app/modapuzr.h"
#include "app/program.h"
#include "framework/signals.h"

namespace {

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

int RunOne(diagstream& diag, int argc, char** argv, int position) {
  auto app = std::make_unique<ModellApplication>(&diag, argc, argv, position);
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

}  // namespace

int main(int argc, char** argv) {
  const program_options options = ScanOptions(argc, argv);

  std::unique_ptr<diagstream> diag;
  try {
    diag = std::make_unique<diagstream>(options.diag_file, options.threshold);
  } catch (int code) {
    return code;  // the stream has told the console; there is nothing to log to
  }

  try {
    current_application = nullptr;
    LogBanner(*diag);

    int exit_value = 0;
    if (argc < 2) {
      exit_value = RunOne(*diag, argc, argv, 0);  // fails with the usage message
    }
    for (int i = 1; i < argc; ++i) {
      if (!options.is_option[i]) exit_value = RunOne(*diag, argc, argv, i);
    }

    *diag << "exitcode " << exit_value << "[end-entry]";
    *diag << "o.k.\n\nthe end."
          << "[end-entry]";
    diag.reset();
    return exit_value;
  } catch (int code) {
    *diag << "FATAL: Execption " << code << " caught at top level!"
          << "[end-entry]";
    *diag << "FATAL: Program aborted with exit code " << code << "[end-entry]";
    diag.reset();
    return code;
  }
}
