// The snow model behind its port.
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "vertical/snowmod.h"

namespace {

class snow_adapter : public snow_port {
 public:
  snow_adapter(int& error, const submodel_args& a)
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
  // The handler sets the flag; this sub-model never reports it.
  std::atomic<int>* FpeFlag() override { return &s.fpe_flag; }
  void SetRadiationCorrection(float** grid) override { s.SetRadiationCorrection(grid); }
  float** GetSnowStorageSolid() override { return s.GetSnowStorageSolid(); }
  void ReadLakeModel(const std::string& section) override { s.ReadLakeModel(section); }
  void SetQg(discharge_arrays* qg, const soil_zones& zones) override {
    s.SetQg(qg, zones.zones, zones.nzones);
  }

 private:
  schneemodellklasse s;
};

}  // namespace

std::unique_ptr<snow_port> standard_kit::MakeSnow(int& error, const submodel_args& args) {
  error = 0;
  try {
    return std::make_unique<snow_adapter>(error, args);
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = snow_err::unexpected;
  }
  return nullptr;
}
