// Surface routing behind its port.
#include <memory>

#include "app/kit_adapter.h"
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "lateral/surfrout.h"

namespace {

class surfacerouting_adapter : public submodel_adapter<surfacerouting_port, surfaceroutingclass> {
 public:
  surfacerouting_adapter(int& error, const submodel_args& a)
      : submodel_adapter(error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
                         a.control_file_path, SubmodelSettings(a), a.substeps) {}

  void SetQBb(discharge_arrays* qbb) override { m.SetQBb(qbb); }
  void SetRecessionQD(recession_array* kelsqd) override { m.SetRecessionQD(kelsqd); }
  void SetRecessionQI(recession_array* kelsqi) override { m.SetRecessionQI(kelsqi); }
  void SetGlacierRunoff(const recession_array* runoff) override { m.SetGlacierRunoff(runoff); }
  discharge_arrays* GetQg() override { return m.GetQg(); }
  void BeginTimeStep(long hour, long day, long month, long year) override {
    m.BeginTimeStep(hour, day, month, year);
  }
  void EndTimeStep(long hour, long day, long month, long year) override {
    m.EndTimeStep(hour, day, month, year);
  }
};

}  // namespace

std::unique_ptr<surfacerouting_port> standard_kit::MakeSurfaceRouting(int& error,
                                                                      const submodel_args& args) {
  error = 0;
  try {
    return std::make_unique<surfacerouting_adapter>(error, args);
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = surfrout_err::unexpected;
  }
  return nullptr;
}
