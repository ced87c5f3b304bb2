// Surface routing set-up: the section, the step bounds, the stacks and grids it registers
// or finds, its statistics files, and every fatal path of the construction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lateral/surfrout_fixture.h"

namespace {

// Builds the surface routing model on a small raster from a section text and compares what the
// construction leaves behind: option values, registered grids, layer contents, statistics files
// and console messages. Tests change the section, the registry or the sub-step count first and
// build afterwards, because the build takes its input from them. Comparing Identifiers() around a
// build shows that FreeMemory, and a build that ends fatally, give the registry entries back.
// Fatal paths are checked by exit code and a piece of the message.
class SurfaceSection : public SurfaceOnTinyGrid {
 protected:
  // 2 x 3 cells, one outside the model area.
  void SetUp() override {
    SurfaceOnTinyGrid::SetUp();
    // Zone codes first, then elevations, both row by row. The fourth code is nodata, which makes
    // row 2, column 1 the outside cell; indexes start at 1.
    MakeRaster(2, 3, {1, 1, 2, nd, 2, 2}, {10, 9, 8, 7, 6, 5});
  }
};

TEST_F(SurfaceSection, FullSectionRegistersStacksGridsAndStatistics) {
  section.statcode = 2001;
  section.velocity_writecode = 1;
  auto m = BuildOk();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flowpath_method, 1);
  EXPECT_DOUBLE_EQ(m->aNL_tolerance, 0.001);
  EXPECT_EQ(m->aNL_max_iterations, 20);
  EXPECT_DOUBLE_EQ(m->velocity_tolerance, 1e-7);
  EXPECT_EQ(m->velocity_max_iterations, 100);
  EXPECT_DOUBLE_EQ(m->min_substep, 10);
  EXPECT_DOUBLE_EQ(m->max_substep, 600);
  EXPECT_DOUBLE_EQ(m->min_crop_flow_depth, 0.001);
  EXPECT_DOUBLE_EQ(m->concentration_factor, 1);
  EXPECT_EQ(m->stat_names[4], "stor.sta");

  const std::vector<std::string> own = {"SurfaceRoutingVelocity", "SurfaceRoutingFluxes",
                                        "SurfaceRoutingWeights",  "SurfaceRoutingTotalInput",
                                        "Plancurvature",          "SurfaceRoutingQIn",
                                        "SurfaceRoutingQOut",     "CriticalShearStress"};
  const std::vector<std::string> ids = Identifiers();
  // Must stop the test if it fails: the next comparison steps back own.size() entries from the
  // end. Only the tail is compared, since the raster's own grids were registered earlier.
  ASSERT_GE(ids.size(), own.size());
  EXPECT_EQ(std::vector<std::string>(ids.end() - own.size(), ids.end()), own);
  const memory_grid& velocity = raster->registry()[m->velocity_index];
  EXPECT_EQ(velocity.file_name, "velo.stk");
  EXPECT_EQ(velocity.highest_layer, 10);
  EXPECT_EQ(velocity.stack, m->velocity_stack);
  EXPECT_EQ(velocity.grid_mode, 1);

  // Outside the model area (row 2, column 1) nodata in the layers the stacks use.
  for (int k = 0; k <= 10; ++k) {
    SCOPED_TRACE(k);
    // Velocity and flux carry nodata in layers 0 to 9, the weights only in 0 to 7. Higher layers
    // stay 0 even outside the model area.
    EXPECT_EQ(m->velocity_stack[2][1][k], k <= 9 ? nd : 0.f);
    EXPECT_EQ(m->flux_stack[2][1][k], k <= 9 ? nd : 0.f);
    EXPECT_EQ(m->weight_stack[2][1][k], k <= 7 ? nd : 0.f);
    EXPECT_EQ(m->velocity_stack[1][1][k], 0.f);
  }
  EXPECT_EQ(m->water_depth[2][1], nd);
  EXPECT_EQ(m->water_depth[1][1], 0.f);
  // No CriticalShearStress grid was registered beforehand, so the model makes its own and fills
  // the cells of the model area with 0.9.
  EXPECT_EQ(m->critical_shear_stress[1][2], 0.9f);
  EXPECT_EQ(m->critical_shear_stress[2][1], nd);
  EXPECT_EQ(m->inflow[2][2], 0.f);
  EXPECT_EQ(m->outflow[2][1], nd);
  EXPECT_EQ(m->flow_times, nullptr);

  const char* files[] = {"qdsr.sta", "qisr.sta", "qbsr.sta", "qgsr.sta", "stor.sta"};
  const char* heads[] = {"Direct_Discharge_Surface_Routing", "Interflow_Surface_Routing",
                         "Baseflow_Surface_Routing", "Total_Runoff_Surface_Routing",
                         "Surface_Storage_in_SurfaceRouting_Module"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(files[i]);
    const std::string text = TempDir::Read(dir.Path(files[i]));
    // Position 0 means the file starts with this line: one column for each of the subbasins 1 and
    // 2, then the average.
    EXPECT_EQ(text.find("YY\tMM\tDD\tHH\t\"1\"\t\"2\"\ttot_average\n"), 0u) << text;
    EXPECT_NE(text.find(std::string(heads[i]) + "_submodel:SurfaceRoutingModel\n"),
              std::string::npos);
  }
  m->FreeMemory();
  EXPECT_EQ(Identifiers().size(), ids.size() - own.size());
}

TEST_F(SurfaceSection, WithoutStorageLineTheStorageStatisticsIsOff) {
  section.statcode = 2001;
  section.storage_line = false;
  auto m = BuildOk();
  ASSERT_TRUE(m);
  // Leaving out the storage line switches off just this one statistic; the build still succeeds
  // and the total runoff file is written.
  EXPECT_EQ(m->stat_codes[4], 0);
  EXPECT_FALSE(m->statistics[4].stat->IsOn());
  EXPECT_TRUE(std::filesystem::exists(dir.Path("qgsr.sta")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("stor.sta")));
  m->FreeMemory();
}

// With S the sub-step in seconds, a bound b becomes S / n, n being the whole part of S / b, so a
// changed bound gets longer. Example: 21600 / 10 gives n = 2160 and the bound stays 10 s without a
// message. A bound above S, zero or negative gives n = 1.
TEST_F(SurfaceSection, StepBoundsBecomeIntegerFractionsOfTheSubstep) {
  struct bound_case {
    const char* name;
    int interval, substeps;
    const char *min_read, *max_read;
    double min_expected, max_expected;
    const char* message;  // expected in the diagnostics, or null for none
  };
  const bound_case cases[] = {
      // S = 1440 min / 4 * 60 = 21600 s; 21600 / 700 = 30.9 -> 30 parts of 720 s.
      {"700 s becomes 720 s", 1440, 4, "10", "700", 10, 720,
       "longest allowed subtimestep changed from 700 to 720. Must be integer fraction of time "
       "step in seconds."},
      {"720 s stays silent", 1440, 4, "10", "720", 10, 720, nullptr},
      {"a bound above S is S", 1440, 4, "10", "30000", 10, 21600, "changed from 30000 to 21600"},
      {"a bound of 0 is S", 60, 1, "0", "0", 3600, 3600, "changed from 0 to 3600"},
      {"a negative bound is S", 60, 1, "10", "-5", 10, 3600, "changed from -5 to 3600"},
      // 3600 / 7 = 514.3 -> 514 parts of 7.0039 s.
      {"the minimum with its warning", 60, 1, "7", "600", 3600.0 / 514, 600,
       "shortest allowed subtimestep changed from 7 to 7.00389"},
  };
  for (const bound_case& k : cases) {
    SCOPED_TRACE(k.name);
    section.interval = k.interval;
    section.min_substep = k.min_read;
    section.max_substep = k.max_read;
    substeps = k.substeps;
    // The console text grows over all cases. Without this mark the silent 720 s case would find
    // the message of the 700 s case before it.
    const std::size_t before = capture.ConsoleText().size();
    auto m = BuildOk();
    ASSERT_TRUE(m);
    // The expected values are rounded to float because the model's bounds have float precision;
    // 3600 / 514 as a double would not match.
    EXPECT_DOUBLE_EQ(m->min_substep, static_cast<float>(k.min_expected));
    EXPECT_DOUBLE_EQ(m->max_substep, static_cast<float>(k.max_expected));
    const std::string said = capture.ConsoleText().substr(before);  // without level prefixes
    if (k.message)
      EXPECT_NE(said.find(k.message), std::string::npos) << said;
    else
      EXPECT_EQ(said.find("subtimestep"), std::string::npos) << said;
    m->FreeMemory();
  }
}

TEST_F(SurfaceSection, RegisteredShearStressAndCurvatureAreUsedAndNotFreed) {
  float** shear = AddGrid("CriticalShearStress", 2.5f);
  float** curvature = AddGrid("Plancurvature", -1.f);
  auto m = BuildOk();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->critical_shear_stress, shear);
  EXPECT_EQ(m->plan_curvature, curvature);
  // A negative index marks that the model registered no shear stress grid of its own, so
  // FreeMemory has nothing to release for it.
  EXPECT_LT(m->shear_index, 0);
  EXPECT_EQ(curvature[1][2], -1.f);  // not recomputed
  m->FreeMemory();
  EXPECT_EQ(Grid("CriticalShearStress"), shear);  // still registered, freed by its owner
  EXPECT_EQ(Grid("Plancurvature")[1][1], -1.f);
}

TEST_F(SurfaceSection, FlowControlZeroMakesNothing) {
  section.flow_control = 0;
  const std::vector<std::string> before = Identifiers();
  // Starts at -1 so that the 0 expected below proves that the build set it.
  int error = -1;
  auto m = Build(error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Identifiers(), before);
  // With routing switched off the getter returns null and the setter ignores its argument, instead
  // of ending the run over missing arrays.
  EXPECT_EQ(m->GetQg(), nullptr);
  discharge_arrays qbb(0, 2);
  m->SetQBb(&qbb);
  EXPECT_EQ(m->QBb, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("qdsr.sta")));
  m->FreeMemory();
}

TEST_F(SurfaceSection, FatalConstructionFailures) {
  const std::vector<std::string> before = Identifiers();
  ExpectFatal(17, "Concentration factor [1/1] in SurfaceRoutingModel",
              [&] { BuildOrThrow(section.TextBefore("concentration factor")); });
  ExpectFatal(17, "name of the statistics for baseflow from surface routing (QBSR) ", [&] {
    std::string text = section.Text();
    // Replaces the ten characters of name and code by the name alone, so the code is missing when
    // this line is read.
    text.replace(text.find("qbsr.sta 0"), 10, "qbsr.sta");
    BuildOrThrow(text);
  });
  surface_section inverted = section;
  // Both bounds are used as written, so it is their order that is refused and not a rounding.
  inverted.min_substep = "900";
  inverted.max_substep = "300";
  ExpectFatal(17,
              "the shortest inner time step, 900 s as written and 900 s as used, is above the "
              "longest, 300 s as written and 300 s as used, in SurfaceRoutingModel",
              [&] { BuildOrThrow(inverted.Text()); });

  // Renaming the entry hides the grid without freeing it. The name has to come back below, or the
  // next build would end here with code 33 and never reach its statistics file.
  raster->registry()[raster->object().FindGrid("directflow")].identifier = "not_directflow";
  ExpectFatal(33, "directflow not found in memory", [&] { BuildOrThrow(section.Text()); });
  raster->registry()[raster->object().FindGrid("not_directflow")].identifier = "directflow";

  // A statistics file in a directory that does not exist.
  std::string text = section.Text();
  // Code 2001 switches this statistic on, so the file has to be opened.
  text.replace(text.find("qisr.sta 0"), 10, "no_dir/qisr.sta 2001");
  ExpectFatal(15, "no_dir/qisr.sta", [&] { BuildOrThrow(text); });
  EXPECT_EQ(Identifiers(), before);  // nothing of a failed build stays registered
}

TEST_F(SurfaceSection, FullRegistryEndsWithCode12AndFreesWhatWasMade) {
  // Two free entries: the stacks take them, the weight stack finds none.
  const std::vector<std::string> before = Identifiers();
  // Fills entries until the first free one is registry_size - 2. The velocity and flux stacks then
  // take the last two, as they are registered before the weights.
  while (raster->object().FreeGridIndex() < registry_size - 2)
    raster->AddGrid("filler" + std::to_string(raster->object().FreeGridIndex()), 0);
  const std::size_t full = Identifiers().size();
  ExpectFatal(12, "no free grid anymore, allowed number of grids is 1000!",
              [&] { BuildOrThrow(section.Text()); });
  // The fillers are still there and the two stacks are gone, so the count is back at its value
  // before the build.
  EXPECT_EQ(Identifiers().size(), full);
  EXPECT_GT(full, before.size());
}

}  // namespace
