// The silting-up model behind its port.
#include "app/kit_adapter.h"
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "soil/siltingup.h"

namespace {

class siltingup_adapter : public submodel_adapter<siltingup_port, siltingupclass> {
 public:
  siltingup_adapter(int& error, const submodel_args& a)
      : submodel_adapter(error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
                         a.control_file_path, SubmodelSettings(a)) {}
};

}  // namespace

std::unique_ptr<siltingup_port> standard_kit::MakeSiltingUp(int& error, const submodel_args& args) {
  error = 0;
  try {
    auto made = std::make_unique<siltingup_adapter>(error, args);
    return made;
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = siltingup_err::unexpected;
  }
  return nullptr;
}
