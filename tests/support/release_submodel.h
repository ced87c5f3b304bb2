// Frees a sub-model of a test the way a run ends it: its tracers, then its memory.
#pragma once

#include <memory>

template <class Submodel>
void ReleaseSubmodel(std::unique_ptr<Submodel>& model) {
  if (!model) return;
  model->FreeTracers();
  model->FreeMemory();
  model.reset();
}
