// The groundwater model behind its port.
#include "app/kit_adapter.h"
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "lateral/gwflow.h"

namespace {

class groundwater_adapter : public submodel_adapter<groundwater_port, gwflowclass> {
 public:
  groundwater_adapter(int& error, const submodel_args& a)
      : submodel_adapter(error, a.diag, a.section_name, a.control_file_path, SubmodelSettings(a),
                         a.irrigation_entries, a.substeps) {}

  void SetRiverflowTable(riverflow_table* table) override { m.SetRiverflowTable(table); }
  void SetQg(discharge_arrays* qg) override { m.SetQg(qg); }
  void BeginTimeStep(long hour, long day, long month, long year) override {
    m.BeginTimeStep(hour, day, month, year);
  }
  void EndTimeStep(long hour, long day, long month, long year) override {
    m.EndTimeStep(hour, day, month, year);
  }
};

}  // namespace

std::unique_ptr<groundwater_port> standard_kit::MakeGroundwater(int& error,
                                                                const submodel_args& args) {
  error = 0;
  try {
    return std::make_unique<groundwater_adapter>(error, args);
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = gw_err::unexpected;
  }
  return nullptr;
}
