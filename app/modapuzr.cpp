#include "app/modapuzr.h"

#include <fstream>

#include "framework/modelobject.h"

ModellApplication* current_application = nullptr;

ModellApplication::ModellApplication(diagstream* diag_stream, int argc, char** argv, int position)
    : diag(diag_stream) {
  try {
    Init(argc, argv, position);
  } catch (int) {
    *diag << "FATAL: exceptions in ModellApplication::init() caught!"
          << "[end-entry]";
    throw;
  }
}

void ModellApplication::Init(int argc, char** argv, int position) {
  built = 0;
  ctrl_c_state = 0;
  end_of_run = 0;
  *diag << "file "
        << "modapuzr"
        << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  if (argc < 2 || position < 1 || position >= argc) {
    *diag << "FATAL: \nusage: pylorrun <1.cntrl-file> [<2.cntrl-file> ... [n.cntrl-file]]"
          << "[end-entry]";
    throw err::usage;
  }
  control_file_name = argv[position];
  // The reading of the control file itself comes with the run; here only its presence.
  if (!std::ifstream(control_file_name).is_open()) {
    *diag << "FATAL: error opening " << control_file_name << "[end-entry]";
    throw err::control_file_open;
  }
  built = 1;
}

int ModellApplication::run() {
  return 0;
}

void ModellApplication::ClearMemory() {}
