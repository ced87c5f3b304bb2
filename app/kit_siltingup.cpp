// The silting-up model behind its port.
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "soil/siltingup.h"

namespace {

class siltingup_adapter : public siltingup_port {
 public:
  siltingup_adapter(int& error, const submodel_args& a)
      : s(error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
          a.control_file_path, SubmodelSettings(a)) {}

  void SetInitialized(int value) override { s.SetInitialized(value); }
  void SetEndDate(long year, long month, long day, long hour) override {
    s.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { s.FreeMemory(); }
  int GetFlowControl() override { return s.GetFlowControl(); }
  void InitTracers(int& error, int count, const tracer_info_entry* table, statfile_entry* registry,
                   int registry_count) override {
    try {
      s.InitTracers(error, count, table, registry, registry_count);
    } catch (int code) {
      error = code;
    }
  }
  void FreeTracers() override { s.FreeTracers(); }
  void TimeStep(long hour, long day, long month, long year) override {
    s.TimeStep(hour, day, month, year);
  }
  void FlushBuffers() override { s.FlushBuffers(); }
  std::atomic<int>* FpeFlag() override { return &s.fpe_flag; }

 private:
  siltingupclass s;
};

}  // namespace

std::unique_ptr<siltingup_port> standard_kit::MakeSiltingUp(int& error, const submodel_args& args) {
  error = 0;
  try {
    auto made = std::make_unique<siltingup_adapter>(error, args);
    return made;
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = siltingup_err::unexpected;
  }
  return nullptr;
}
