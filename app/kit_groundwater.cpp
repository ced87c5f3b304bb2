// The groundwater model behind its port.
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "lateral/gwflow.h"

namespace {

class groundwater_adapter : public groundwater_port {
 public:
  groundwater_adapter(int& error, const submodel_args& a)
      : g(error, a.diag, a.section_name, a.control_file_path, SubmodelSettings(a),
          a.irrigation_entries, a.substeps) {}

  void SetInitialized(int value) override { g.SetInitialized(value); }
  void SetEndDate(long year, long month, long day, long hour) override {
    g.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { g.FreeMemory(); }
  int GetFlowControl() override { return g.GetFlowControl(); }
  void InitTracers(int& error, int count, const tracer_info_entry* table, statfile_entry* registry,
                   int registry_count) override {
    g.InitTracers(error, count, table, registry, registry_count);
  }
  void FreeTracers() override { g.FreeTracers(); }
  void TimeStep(long hour, long day, long month, long year) override {
    g.TimeStep(hour, day, month, year);
  }
  void FlushBuffers() override { g.FlushBuffers(); }
  std::atomic<int>* FpeFlag() override { return &g.fpe_flag; }
  void SetRiverflowTable(riverflow_table* table) override { g.SetRiverflowTable(table); }
  void SetQg(discharge_arrays* qg) override { g.SetQg(qg); }
  void BeginTimeStep(long hour, long day, long month, long year) override {
    g.BeginTimeStep(hour, day, month, year);
  }
  void EndTimeStep(long hour, long day, long month, long year) override {
    g.EndTimeStep(hour, day, month, year);
  }

 private:
  gwflowclass g;
};

}  // namespace

std::unique_ptr<groundwater_port> standard_kit::MakeGroundwater(int& error,
                                                                const submodel_args& args) {
  error = 0;
  try {
    return std::make_unique<groundwater_adapter>(error, args);
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = gw_err::unexpected;
  }
  return nullptr;
}
