// The precipitation correction and the regional superposition behind their ports.
#include "app/kit_adapter.h"
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "meteo/meteoint.h"
#include "meteo/precicorr.h"
#include "meteo/superposition.h"

namespace {

class precicorr_adapter : public precicorr_port {
 public:
  precicorr_adapter(int& error, const submodel_args& a,
                    const std::vector<meteointerpol*>& interpolators,
                    const std::vector<std::string>& names)
      : p(error, a.diag, interpolators, names, a.control_file_path, a.xllcorner, a.yllcorner,
          a.cellsize, a.nodata_value, static_cast<int>(interpolators.size()) - 1, a.nregions,
          a.memory_grids, a.row_extents, a.ncols, a.nrows, a.input_dir, a.output_dir) {}

  void SetInitialized(int value) override { p.SetInitialized(value); }
  void SetEndDate(long year, long month, long day, long hour) override {
    p.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { p.FreeMemory(); }
  void SetMaxElevation(double elevation) override {
    p.SetMaxElevation(static_cast<float>(elevation));
  }
  void CorrectStationData() override { p.CorrectStationData(); }
  void CorrectGrid() override { p.CorrectGrid(); }

 private:
  precicorrclass p;
};

class superposition_adapter : public submodel_adapter<superposition_port, RegionalSuperposition> {
 public:
  explicit superposition_adapter(const submodel_args& a)
      : submodel_adapter(a.diag, a.control_file_path, SubmodelSettings(a), a.substeps,
                         a.statfile_registry, a.statfile_capacity, a.nregions, a.max_region_code,
                         a.region_index) {}

  void WriteOutput() override { m.WriteOutput(); }
};

}  // namespace

std::unique_ptr<superposition_port> standard_kit::MakeSuperposition(const submodel_args& args) {
  try {
    return std::make_unique<superposition_adapter>(args);
  } catch (int) {
    throw;
  } catch (...) {
    throw superposition_err::unexpected;
  }
}

std::unique_ptr<precicorr_port> standard_kit::MakePrecipitationCorrection(
    int& error, const submodel_args& args, std::vector<meteo_port*> meteo,
    const std::vector<std::string>& names) {
  std::vector<meteointerpol*> interpolators(meteo.size(), nullptr);
  for (std::size_t i = 1; i < meteo.size(); ++i)
    if (meteo[i]) interpolators[i] = meteo[i]->Interpolator();
  error = 0;
  try {
    return std::make_unique<precicorr_adapter>(error, args, interpolators, names);
  } catch (...) {  // only an allocation can fail outside the constructor's own protocol
    error = precicorr_err::unexpected;
  }
  return nullptr;
}
