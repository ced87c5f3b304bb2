// The radiation correction behind its port.
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "meteo/expokorr.h"

namespace {

class radiation_adapter : public radiation_port {
 public:
  radiation_adapter(int& error, const submodel_args& a)
      : e(error, a.diag, a.section_name, a.control_file_path, SubmodelSettings(a), a.substeps) {}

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
  void FlushBuffers() override {}  // no statistics file
  // The handler sets the flag; this sub-model never reports it.
  std::atomic<int>* FpeFlag() override { return &e.fpe_flag; }
  float** GetRadiationCorrection() override { return e.GetRadiationCorrection(); }

 private:
  expokorrklasse e;
};

}  // namespace

std::unique_ptr<radiation_port> standard_kit::MakeRadiationCorrection(int& error,
                                                                      const submodel_args& args) {
  error = 0;
  try {
    return std::make_unique<radiation_adapter>(error, args);
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = expokorr_err::unexpected;
  }
  return nullptr;
}
