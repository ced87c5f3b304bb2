// The snow model behind its port.
#include "app/kit_adapter.h"
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "vertical/snowmod.h"

namespace {

class snow_adapter : public submodel_adapter<snow_port, schneemodellklasse> {
 public:
  snow_adapter(int& error, const submodel_args& a)
      : submodel_adapter(error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
                         a.control_file_path, SubmodelSettings(a), a.substeps) {}

  void SetRadiationCorrection(float** grid) override { m.SetRadiationCorrection(grid); }
  float** GetSnowStorageSolid() override { return m.GetSnowStorageSolid(); }
  void ReadLakeModel(const std::string& section) override { m.ReadLakeModel(section); }
  void EndTimeStep(long hour, long day, long month, long year) override {
    m.EndTimeStep(hour, day, month, year);
  }
  void SetQg(discharge_arrays* qg, const soil_zones& zones) override {
    m.SetQg(qg, zones.zones, zones.nzones);
    m.SetGlacierInflow(zones.glacier_inflow);
  }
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
