// The soil model's adapter and kit entry.
#include <memory>

#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "soil/unsatzon.h"
#include "soil/unsatzon_setup.h"

namespace {

class soil_adapter : public soil_port {
 public:
  soil_adapter(int& error, const submodel_args& a) {
    error = 0;
    try {
      m = std::make_unique<unsatzonmodellklasse>(
          error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
          a.control_file_path, SubmodelSettings(a), a.irrigation_entries, a.substeps);
    } catch (int code) {  // the section head: nothing was made
      error = code;
    } catch (...) {
      error = soil_err::unexpected;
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
  int GetFlowControl() override { return m ? m->GetFlowControl() : 0; }
  void IgnoreGlaciers() override {
    if (m) m->IgnoreGlaciers();
  }
  void InitTracers(int& error, int count, const tracer_info_entry* table, statfile_entry* registry,
                   int registry_count) override {
    error = 0;
    if (m) m->InitTracers(error, count, table, registry, registry_count);
  }
  void FreeTracers() override {
    if (m) m->FreeTracers();
  }
  void TimeStep(long hour, long day, long month, long year) override {
    if (m) m->TimeStep(hour, day, month, year);
  }
  void FlushBuffers() override {
    if (m) m->FlushBuffers();
  }
  std::atomic<int>* FpeFlag() override { return m ? &m->fpe_flag : nullptr; }

  // Switched off, the model keeps the run's zones.
  soil_zones Zones() override {
    if (!m) return {};
    return {m->zone_index, m->zones, m->nzones, m->max_zone_code, m->GetGlacierInflow()};
  }
  int GetSubsteps() override { return m ? m->GetSubsteps() : 0; }
  int ReadGrids() override { return m ? m->readgrids : 0; }
  const modelobject* ModelObject() const override { return m.get(); }
  void UpdateMaxPumping() override {
    if (m) m->UpdateMaxPumping();
  }
  discharge_arrays* GetQg() override { return m ? m->GetQg() : nullptr; }
  discharge_arrays* GetQBb() override { return m ? m->GetQBb() : nullptr; }
  recession_array* GetRecessionQD() override { return m ? m->GetRecessionQD() : nullptr; }
  recession_array* GetRecessionQI() override { return m ? m->GetRecessionQI() : nullptr; }
  recession_array* GetGlacierRunoff() override { return m ? m->GetGlacierRunoff() : nullptr; }
  riverflow_table* GetRiverflowTable() override { return m ? m->GetRiverflowTable() : nullptr; }
  const char* GetStorageFileName() override { return m ? m->GetStorageFileName() : nullptr; }
  void SetGwModelActive(int active) override {
    if (m) m->SetGwModelActive(active);
  }
  void SetSurfaceRoutingActive(int active) override {
    if (m) m->SetSurfaceRoutingActive(active != 0);
  }
  void ApplyExternalGWTable(int minutes) override {
    if (m) m->ApplyExternalGWTable(minutes);
  }
  void BeginTimeStep(long hour, long day, long month, long year) override {
    if (m) m->BeginTimeStep(hour, day, month, year);
  }
  // The date stored by BeginTimeStep dates the end of the step.
  void EndTimeStep(long, long, long, long) override {
    if (m) m->EndTimeStep();
  }
  void FinishRun(int routing_on) override {
    if (m) m->FinishRun(routing_on != 0);
  }

 private:
  std::unique_ptr<unsatzonmodellklasse> m;
};

}  // namespace

std::unique_ptr<soil_port> standard_kit::MakeSoil(int& error, const submodel_args& args) {
  return std::make_unique<soil_adapter>(error, args);
}
