// One model run built from one control file: the construction in its fixed order, the
// time loop with the Ctrl-C menu and the coupling wait, and the end of the run.
//
// The objects of the run are reached through their ports (app/services.h) and made by a
// run_kit (app/run_kit.h). A kind without a class in this build has no object; every
// call to it is skipped at its place in the orders below, so a new sub-model class
// needs only its kit entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run_kit.h"
#include "control/coupling_intervals.h"
#include "framework/diagstream.h"
#include "framework/first_failure.h"
#include "framework/memory_handling.h"
#include "framework/output_files.h"
#include "framework/zonalstatistic.h"

// Thrown out of the time loop when a run ends before the step under way is computed: a stop
// while it waits for a coupling file, whose grids the step needs. No failure: the run's
// release writes the rows of the completed steps, no end of the run follows, and the run
// gives exit_value.
struct run_stopped {
  int exit_value;
};

class ModellApplication : public memory_handling {
 public:
  // The construction, with the classes of this build; throws an int code after its
  // FATAL messages.
  ModellApplication(diagstream* diag, int argc, char** argv, int position);
  // The same with the objects made by kit (kept, not owned).
  ModellApplication(diagstream* diag, int argc, char** argv, int position, run_kit& kit);
  ModellApplication(const ModellApplication&) = delete;
  ModellApplication& operator=(const ModellApplication&) = delete;

  // The time loop; returns the exit value of the run: 0, 99 after menu choice 1 (or a menu
  // that meets the end of the input), terminated_exit once SIGTERM has come, 1 when a Ctrl-C
  // request was still pending at the end. A stop during a coupling wait throws run_stopped.
  virtual int run();
  // The end of the run: flushes, has every object write its end files, frees everything.
  virtual void ClearMemory();
  // Spins until the process has used ticks more microseconds of processor time.
  virtual void BusyWait(long ticks);
  // Polls until file_name can be opened for reading; returns 1. SIGTERM, or a Ctrl-C whose
  // question meets the end of the input, throws run_stopped instead.
  virtual int WaitForFile(const std::string& file_name, long wait_interval);
  // Publishes the outgoing synchronisation file: written under a temporary name, renamed.
  void WriteOutSemaphore(const std::string& target_name, const std::string& content);

  // -- state --
  long coupling_date[4] = {-1, -1, -1, -1};  // hour, day, month, year of the last wait
  char coupling_interval = 'I';
  // 0 no request, 1 Ctrl-C requested and not yet served, 99 run being cancelled.
  std::atomic<int> ctrl_c_state{0};
  static_assert(std::atomic<int>::is_always_lock_free);
  std::int16_t end_of_run = 0;
  bool sigterm_recorded = false;     // the diagnostics file says the run ends for SIGTERM
  long step_date[4] = {0, 0, 0, 0};  // hour, day, month, year of the current step
  long last_step_stamp = -1;         // date stamp of the last completed step
  long run_end_stamp = -1;           // date stamp of the step the run ends at unless stopped
  bool stopped_early = false;        // stopped from outside before that step
  long short_data_stamp = -1;        // last record of variables whose data end early, or -1
  std::string short_data_text;       // those variables, their files and their last records
  // Answers of the Ctrl-C menus (standard input unless a test sets another stream).
  std::istream* answers;

  const std::string& ControlFileName() const { return control_file_name; }
  int MeteoCount() const { return meteo_count; }
  // The arithmetic-fault flags that OnSigfpe arms, the soil model's first; null where a
  // sub-model is missing or has none.
  std::vector<std::atomic<int>*> FpeFlags() const;

 private:
  void Init(int argc, char** argv, int position);
  void BuildMeteo();
  void BuildSubmodels();
  void InitSubmodelTracers();
  int SunshineReadFlag();
  int SumStateReadFlag(const modelobject* owner);
  void Wire();
  int Loop();
  void Step();
  void CommitStepFiles();
  void ServeCtrlC();
  void EndAfterThisStep(const std::string& cause, int exit_value);
  [[noreturn]] void StopWaiting(const std::string& cause, int exit_value);
  std::string StepDateText() const;
  static std::string DateText(const long date[4]);  // "15.3.2001 17 h"
  void SetEndToActualDate();
  void FlushAll();
  void ReadStepDate();
  void EndAtLastData();
  void NoteShortData(long run_end);
  void WarnUnknownSections();
  void SetThreads();
  int StepMinutes();
  bool LongestDataDate(long date[4]);
  coupling_intervals::run_steps StepsOfRun();
  coupling_intervals::copy_dates CouplingCopyDates();
  void BeginCouplingInterval();
  void EndCouplingInterval();
  int ReadAnswer();
  submodel_args StandardArgs(const std::string& section) const;
  submodel_args SoilZoneArgs(const std::string& section) const;

  // The text files the run creates, claimed by their outputs from the start of the
  // construction: the list of this run only.
  run_text_outputs text_outputs;
  // A file of the last step that cannot be written: the run ends with its code once the
  // step is complete and the end files are written.
  run_end_writes end_writes;

  // Held over the end of a run stopped from outside, until every object that writes
  // statistics is gone (so declared before them): the intervals under way end with a row.
  std::optional<stopped_run_rows> stopped_rows;

  std::unique_ptr<run_kit> own_kit;
  run_kit* kit = nullptr;

  // Settings handed over by defaultini.
  defaultini_settings settings;
  std::vector<std::string> meteo_names;  // 1..n
  int meteo_count = 0;                   // n
  int substeps = 1;

  std::string control_file_name;
  std::string compiled_name;
  int ntracers = 0;
  const tracer_info_entry* tracer_table = nullptr;  // owned by the tracer object

  // Owned, entries 0..1000.
  std::unique_ptr<memory_grid, void (*)(memory_grid*)> memory_grids{nullptr, &DeleteGridRegistry};
  statfile_registry statfiles;  // owned, statfile_registry_entries entries

  // The objects of the run, in declaration order of the run.
  std::unique_ptr<defaults_port> defaults;
  std::vector<std::unique_ptr<meteo_port>> meteo;  // 1..n, entry 0 empty
  std::unique_ptr<precicorr_port> precicorr;
  std::unique_ptr<superposition_port> superposition;
  std::unique_ptr<snow_port> snow;
  std::unique_ptr<interception_port> interception;
  std::unique_ptr<siltingup_port> siltingup;
  std::unique_ptr<surfacerouting_port> surfacerouting;
  std::unique_ptr<soil_port> soil;
  std::unique_ptr<irrigation_port> irrigation;
  std::unique_ptr<routing_port> routing;
  std::unique_ptr<evapotranspiration_port> evapotranspiration;
  std::unique_ptr<radiation_port> radiation;
  std::unique_ptr<groundwater_port> groundwater;
  std::unique_ptr<tracer_port> tracers;
};

// The run under way; null while none is.
extern ModellApplication* current_application;
