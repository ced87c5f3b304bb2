// The operations every sub-model port shares, handed straight to the model behind it.
#pragma once

#include <atomic>
#include <utility>

#include "app/services.h"

template <class Port, class Model>
class submodel_adapter : public Port {
 public:
  template <class... Args>
  explicit submodel_adapter(Args&&... args) : m(std::forward<Args>(args)...) {}

  void SetInitialized(int value) override { m.SetInitialized(value); }
  void SetEndDate(long year, long month, long day, long hour) override {
    m.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { m.FreeMemory(); }
  int GetFlowControl() override { return m.GetFlowControl(); }
  // A failed set-up is reported through error, as the port promises.
  void InitTracers(int& error, int count, const tracer_info_entry* table, statfile_entry* registry,
                   int registry_count) override {
    try {
      m.InitTracers(error, count, table, registry, registry_count);
    } catch (int code) {
      error = code;
    }
  }
  void FreeTracers() override { m.FreeTracers(); }
  void TimeStep(long hour, long day, long month, long year) override {
    m.TimeStep(hour, day, month, year);
  }
  void FlushBuffers() override { m.FlushBuffers(); }
  // The handler sets the flag; whether the model reports it is its own affair.
  std::atomic<int>* FpeFlag() override { return &m.fpe_flag; }
  void IgnoreGlaciers() override {
    if constexpr (requires(Model & model) { model.IgnoreGlaciers(); }) m.IgnoreGlaciers();
  }
  int ReadGrids() override {
    if constexpr (requires(Model & model) { model.readgrids; }) return m.readgrids;
    return 0;
  }
  const modelobject* ModelObject() const override { return &m; }

 protected:
  Model m;
};
