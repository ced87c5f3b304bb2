// The irrigation model behind its port.
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "soil/irrigate.h"

namespace {

class irrigation_adapter : public irrigation_port {
 public:
  irrigation_adapter(int& error, const submodel_args& a)
      : m(error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
          a.control_file_path, SubmodelSettings(a), a.irrigation_entries) {}

  void SetInitialized(int value) override { m.SetInitialized(value); }
  void SetEndDate(long year, long month, long day, long hour) override {
    m.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { m.FreeMemory(); }
  int GetFlowControl() override { return m.GetFlowControl(); }
  void InitTracers(int& error, int count, const tracer_info_entry* table, statfile_entry* registry,
                   int registry_count) override {
    m.InitTracers(error, count, table, registry, registry_count);
  }
  void FreeTracers() override { m.FreeTracers(); }
  void TimeStep(long hour, long day, long month, long year) override {
    m.TimeStep(hour, day, month, year);
  }
  void FlushBuffers() override { m.FlushBuffers(); }
  std::atomic<int>* FpeFlag() override { return &m.fpe_flag; }
  void SetRiverflowTable(riverflow_table* table) override { m.SetRiverflowTable(table); }
  void SetQg(discharge_arrays* qg) override { m.SetQg(qg); }
  void LinkTracerStorage() override { m.LinkTracerStorage(); }
  void SetMaxIrrig(irrigation_limits* maxirrig, irrigation_limits* from_reservoirs) override {
    m.SetMaxIrrig(maxirrig, from_reservoirs);
  }
  void SetRoutingTarget(routing_target* target) override { m.SetRoutingTarget(target); }
  void SetAbfrel(abfrel* shares) override { m.SetAbfrel(shares); }
  irrigation_demand* GetIrrigationDemand() override { return m.GetIrrigationDemand(); }

 private:
  irrigationclass m;
};

}  // namespace

std::unique_ptr<irrigation_port> standard_kit::MakeIrrigation(int& error,
                                                              const submodel_args& args) {
  error = 0;
  try {
    return std::make_unique<irrigation_adapter>(error, args);
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = irrigation_err::unexpected;
  }
  return nullptr;
}
