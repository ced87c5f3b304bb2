// The interception model behind its port.
#include <memory>

#include "app/kit_adapter.h"
#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "vertical/interzep.h"

namespace {

class interception_adapter : public submodel_adapter<interception_port, interzeptionsmodellklasse> {
 public:
  interception_adapter(int& error, const submodel_args& a)
      : submodel_adapter(error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
                         a.control_file_path, SubmodelSettings(a), a.substeps) {}
};

}  // namespace

std::unique_ptr<interception_port> standard_kit::MakeInterception(int& error,
                                                                  const submodel_args& args) {
  error = 0;
  try {
    return std::make_unique<interception_adapter>(error, args);
  } catch (int code) {  // the section head: nothing was made
    error = code;
  } catch (...) {
    error = interception_err::unexpected;
  }
  return nullptr;
}
