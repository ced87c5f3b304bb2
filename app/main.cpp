// Program entry: one model run per control file, one after another.
#include <memory>

#include "app/program.h"
#include "framework/run_threads.h"
#include "framework/signals.h"

int main(int argc, char** argv) {
  if (run_threads::WaitPolicyUnset()) run_threads::RestartWithWaitPolicy("/proc/self/exe", argv);
  TakeStopSignalsOnOwnThread();
  // From here on a SIGTERM ends the process only through the closing entries of its run.
  ArmSigterm();
  const program_options options = ScanOptions(argc, argv);

  std::unique_ptr<diagstream> diag;
  try {
    diag = std::make_unique<diagstream>(options.diag_file, options.threshold);
  } catch (int code) {
    return code;  // the stream has told the console; there is nothing to log to
  }
  return RunControlFiles(*diag, argc, argv, options);
}
