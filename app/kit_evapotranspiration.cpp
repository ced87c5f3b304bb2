// The evapotranspiration model behind its port.
#include <memory>

#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "vertical/etpetr.h"

namespace {

class evapotranspiration_adapter : public evapotranspiration_port {
 public:
  evapotranspiration_adapter(int& error, const submodel_args& a)
      : e(error, a.diag, a.section_name, a.control_file_path, SubmodelSettings(a), a.substeps,
          a.statfile_registry, a.statfile_capacity) {}

  void SetInitialized(int value) override { e.SetInitialized(value); }
  void SetEndDate(long year, long month, long day, long hour) override {
    e.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { e.FreeMemory(); }
  int GetFlowControl() override { return e.GetFlowControl(); }
  void InitTracers(int& error, int count, const tracer_info_entry* table, statfile_entry* registry,
                   int registry_count) override {
    e.InitTracers(error, count, table, registry, registry_count);
  }
  void FreeTracers() override { e.FreeTracers(); }
  void TimeStep(long hour, long day, long month, long year) override {
    e.TimeStep(hour, day, month, year);
  }
  void FlushBuffers() override { e.FlushBuffers(); }
  // Evapotranspiration writes no report of an arithmetic fault; the flag is the base's.
  std::atomic<int>* FpeFlag() override { return &e.fpe_flag; }
  int GetTimeStep() override { return e.GetTimeStep(); }
  void SetSubsteps(int n) override { e.SetSubsteps(n); }
  void SetRadiationCorrection(float** grid) override { e.SetRadiationCorrection(grid); }
  void SetSnowStorageSolid(float** grid) override { e.SetSnowStorageSolid(grid); }
  void ReadLakeModel(const std::string& section) override { e.ReadLakeModel(section); }
  void PotentialEvapotranspiration(long hour, long day, long month, long year) override {
    e.PotentialEvapotranspiration(hour, day, month, year);
  }
  void SnowEvaporation(long hour, long day, long month, long year) override {
    e.SnowEvaporation(hour, day, month, year);
  }
  void BeginRealEvapotranspiration(long hour, long day, long month, long year) override {
    e.BeginRealEvapotranspiration(hour, day, month, year);
  }
  void SubstepHook() override { e.SubstepHook(); }
  void EndRealEvapotranspiration(long hour, long day, long month, long year) override {
    e.EndRealEvapotranspiration(hour, day, month, year);
  }

 private:
  verdunstungsmodellklasse e;
};

}  // namespace

std::unique_ptr<evapotranspiration_port> standard_kit::MakeEvapotranspiration(
    int& error, const submodel_args& args) {
  error = 0;
  try {
    return std::make_unique<evapotranspiration_adapter>(error, args);
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = etp_err::unexpected;
  }
  return nullptr;
}
