// The routing model's adapter and kit entry.
#include <memory>

#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "routing/abfluss.h"

namespace {

class routing_adapter : public routing_port {
 public:
  routing_adapter(int& error, const submodel_args& a) {
    error = 0;
    try {
      // The settings' end date is the run's start date here, as routing takes it.
      m = std::make_unique<abflussmodellklasse>(
          error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
          a.control_file_path, SubmodelSettings(a), a.ntracers, a.tracer_table);
    } catch (int code) {  // the section head
      error = code;
    } catch (...) {
      error = routing_err::unexpected;
    }
  }

  void SetInitialized(int value) override {
    if (m) m->SetInitialized(value);
  }
  void SetEndDate(long year, long month, long day, long hour) override {
    if (m) m->SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override {
    if (m) m->FreeMemory();
  }
  int GetFlowControl() override { return m && m->On() ? m->GetFlowControl() : 0; }
  // The routing model sets up its tracers in its constructor.
  void InitTracers(int& error, int, const tracer_info_entry*, statfile_entry*, int) override {
    error = 0;
  }
  void FreeTracers() override {}
  void TimeStep(long hour, long day, long month, long year) override {
    if (m) m->TimeStep(hour, day, month, year);
  }
  void FlushBuffers() override {
    if (m) m->FlushBuffers();
  }
  std::atomic<int>* FpeFlag() override { return m ? &m->fpe_flag : nullptr; }

  void SetQg(discharge_arrays* qg) override { m->SetQg(qg); }
  void InitRouting() override { m->InitRouting(); }
  void SetIrrigationDemand(irrigation_demand* demand) override { m->SetIrrigationDemand(demand); }
  void SetRiverflowTable(riverflow_table* table) override { m->SetRiverflowTable(table); }
  void SetStorageFileName(const char* file_name, int readgrids) override {
    m->SetStorageFileName(file_name, readgrids);
  }
  void SetGroundwaterLink(bool on, int substeps) override { m->SetGroundwaterLink(on, substeps); }
  void TakeIrrigationFromLakes(long month) override {
    if (m) m->TakeIrrigationFromLakes(month);
  }
  irrigation_limits* GetMaxIrrig() override { return m ? m->GetMaxIrrig() : nullptr; }
  irrigation_limits* GetMaxIrrigFromReservoirs() override {
    return m ? m->GetMaxIrrigFromReservoirs() : nullptr;
  }
  routing_target* GetRoutingTarget() override { return m ? m->GetRoutingTarget() : nullptr; }
  abfrel* GetAbfrel() override { return m ? m->GetAbfrel() : nullptr; }

 private:
  std::unique_ptr<abflussmodellklasse> m;
};

}  // namespace

std::unique_ptr<routing_port> standard_kit::MakeRouting(int& error, const submodel_args& args) {
  return std::make_unique<routing_adapter>(error, args);
}
