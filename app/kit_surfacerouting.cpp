// Surface routing behind its port.
#include <memory>

#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "lateral/surfrout.h"

namespace {

class surfacerouting_adapter : public surfacerouting_port {
 public:
  surfacerouting_adapter(int& error, const submodel_args& a)
      : s(error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
          a.control_file_path, SubmodelSettings(a), a.substeps) {}

  void SetInitialized(int value) override { s.SetInitialized(value); }
  void SetEndDate(long year, long month, long day, long hour) override {
    s.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { s.FreeMemory(); }
  int GetFlowControl() override { return s.GetFlowControl(); }
  void InitTracers(int& error, int count, const tracer_info_entry* table, statfile_entry* registry,
                   int registry_count) override {
    s.InitTracers(error, count, table, registry, registry_count);
  }
  void FreeTracers() override { s.FreeTracers(); }
  void TimeStep(long hour, long day, long month, long year) override {
    s.TimeStep(hour, day, month, year);
  }
  void FlushBuffers() override { s.FlushBuffers(); }
  std::atomic<int>* FpeFlag() override { return &s.fpe_flag; }

  void SetQBb(discharge_arrays* qbb) override { s.SetQBb(qbb); }
  void SetRecessionQD(recession_array* kelsqd) override { s.SetRecessionQD(kelsqd); }
  void SetRecessionQI(recession_array* kelsqi) override { s.SetRecessionQI(kelsqi); }
  void SetGlacierRunoff(const recession_array* runoff) override { s.SetGlacierRunoff(runoff); }
  discharge_arrays* GetQg() override { return s.GetQg(); }
  void BeginTimeStep(long hour, long day, long month, long year) override {
    s.BeginTimeStep(hour, day, month, year);
  }
  void EndTimeStep(long hour, long day, long month, long year) override {
    s.EndTimeStep(hour, day, month, year);
  }

 private:
  surfaceroutingclass s;
};

}  // namespace

std::unique_ptr<surfacerouting_port> standard_kit::MakeSurfaceRouting(int& error,
                                                                      const submodel_args& args) {
  error = 0;
  try {
    return std::make_unique<surfacerouting_adapter>(error, args);
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = surfrout_err::unexpected;
  }
  return nullptr;
}
