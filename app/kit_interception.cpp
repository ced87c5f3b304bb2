// The interception model behind its port.
#include <memory>

#include "app/kit_settings.h"
#include "app/run_kit.h"
#include "vertical/interzep.h"

namespace {

class interception_adapter : public interception_port {
 public:
  interception_adapter(int& error, const submodel_args& a)
      : m(error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
          a.control_file_path, SubmodelSettings(a), a.substeps) {}

  void SetInitialized(int value) override { m.SetInitialized(value); }
  void SetEndDate(long year, long month, long day, long hour) override {
    m.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { m.FreeMemory(); }
  int GetFlowControl() override { return m.GetFlowControl(); }
  void InitTracers(int& error, int count, const tracer_info_entry* table, statfile_entry* registry,
                   int registry_count) override {
    m.InitTracers(error, count, table, registry, registry_count);
  }
  void FreeTracers() override { m.FreeTracers(); }
  void TimeStep(long hour, long day, long month, long year) override {
    m.TimeStep(hour, day, month, year);
  }
  void FlushBuffers() override { m.FlushBuffers(); }
  // Interception writes no report of an arithmetic fault; the flag is the base's.
  std::atomic<int>* FpeFlag() override { return &m.fpe_flag; }

 private:
  interzeptionsmodellklasse m;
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
