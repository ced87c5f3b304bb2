// Silting-up, soil and surface routing read from one control file, in the order a run
// builds them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/zonalstatistic.h"
#include "lateral/surfrout.h"
#include "soil/siltingup.h"
#include "soil/unsatzon.h"
#include "tests/support/diag_capture.h"

// Fails with the console text of the first model that does not start.
inline testing::AssertionResult BuildSoilSurfaceChain(
    DiagCapture& capture, statfile_registry& stats, const std::string& control_path,
    const submodel_settings& settings, int substeps, std::unique_ptr<siltingupclass>& silting,
    std::unique_ptr<unsatzonmodellklasse>& soil, std::unique_ptr<surfaceroutingclass>& surface) {
  int error = -1;
  silting =
      std::make_unique<siltingupclass>(error, capture.Diag(), stats.data(), statfile_registry_count,
                                       "SiltingUpModel", control_path, settings);
  if (error == 0)
    soil = std::make_unique<unsatzonmodellklasse>(error, capture.Diag(), stats.data(),
                                                  statfile_registry_count, "unsatzon_model",
                                                  control_path, settings, nullptr, substeps);
  if (error == 0)
    surface = std::make_unique<surfaceroutingclass>(error, capture.Diag(), stats.data(),
                                                    statfile_registry_count, "SurfaceRoutingModel",
                                                    control_path, settings, substeps);
  if (error != 0) return testing::AssertionFailure() << capture.ConsoleText();
  return testing::AssertionSuccess();
}
