// The evapotranspiration model behind its port.
#include <memory>

#include "app/kit_adapter.h"
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "vertical/etpetr.h"

namespace {

class evapotranspiration_adapter
    : public submodel_adapter<evapotranspiration_port, verdunstungsmodellklasse> {
 public:
  evapotranspiration_adapter(int& error, const submodel_args& a)
      : submodel_adapter(error, a.diag, a.section_name, a.control_file_path, SubmodelSettings(a),
                         a.substeps, a.statfile_registry, a.statfile_capacity) {}

  int GetTimeStep() override { return m.GetTimeStep(); }
  void SetSubsteps(int n) override { m.SetSubsteps(n); }
  void SetRadiationCorrection(float** grid) override { m.SetRadiationCorrection(grid); }
  void SetSnowStorageSolid(float** grid) override { m.SetSnowStorageSolid(grid); }
  void ReadLakeModel(const std::string& section) override { m.ReadLakeModel(section); }
  void ReadSunshine(int read_flag) override { m.ReadSunshine(read_flag); }
  void PotentialEvapotranspiration(long hour, long day, long month, long year) override {
    m.PotentialEvapotranspiration(hour, day, month, year);
  }
  void SnowEvaporation(long hour, long day, long month, long year) override {
    m.SnowEvaporation(hour, day, month, year);
  }
  void BeginRealEvapotranspiration(long hour, long day, long month, long year) override {
    m.BeginRealEvapotranspiration(hour, day, month, year);
  }
  void SubstepHook() override { m.SubstepHook(); }
  void EndRealEvapotranspiration(long hour, long day, long month, long year) override {
    m.EndRealEvapotranspiration(hour, day, month, year);
  }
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
