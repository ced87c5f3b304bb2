// Surface routing continued from an earlier run: the water and tracer in transit and in the
// linear storages at the end of the first run go on as if the run had never stopped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "tests/lateral/surfrout_fixture.h"
#include "tests/support/omp_threads.h"

namespace {

class SurfaceContinued : public SurfaceRun {
 public:
  static constexpr int total_steps = 6;
  // With the silting-up model the store's tracer waits in that model's grid between steps.
  bool silting = false;
  const std::string silting_conc = "concstor_tracer_1_SiltingUpModel";
  ScopedThreads threads{1};  // many inner steps of four cells

  void SetUp() override {
    SurfaceRun::SetUp();
    Basin();
    k_direct = 90;
    k_inter = 150;
    // Few velocity iterations: each sub-step starts from the velocities the last one left.
    section.velocity_iterations = "3";
    AddTracer(false);
    tracer_table[1].gridcode = 3;  // the tracer's storage grid at the run's end
  }
  // A slope down to the river in the last cell, in three travel-time zones (the tracers'
  // soil grids too, on a new raster); storages that keep water a while.
  void Basin() {
    MakeRaster(1, 4, std::vector<float>{1, 1, 1, 1},
               std::vector<float>{100.3f, 100.2f, 100.1f, 100}, 10.f);
    AddGrid("flow_times", std::vector<float>{1, 2, 3, 3});
    Grid("river_depth")[1][4] = 1;
    Grid("river_width")[1][4] = 2;
    for (int k = 1; k <= Tracers(); ++k) {
      AddGrid("_CONC_QD_" + std::to_string(k) + "_", 0.f);
      AddGrid("_CONC_QI_" + std::to_string(k) + "_", 0.f);
    }
    if (silting && Tracers() > 0) AddGrid(silting_conc, 0.f);
  }

  // Surface water and interflow everywhere in the first two steps, a tracer with both; the
  // slope still drains when the run is split.
  void Soil(int) {
    const float d = steps < 2 ? 8.f : 0.f, i = steps < 2 ? 1.f + steps : 0.f;
    FillGrid(Grid("directflow"), 1, 4, {d, d, d, d});
    FillGrid(Grid("interflow"), 1, 4, {i, i, i, i});
    FillGrid(Grid("_CONC_QD_1_"), 1, 4, {d * 5, d * 5, d * 5, d * 5});
    FillGrid(Grid("_CONC_QI_1_"), 1, 4, {3, 3, 3, 3});
  }
  // Water and tracer of Qg after each step from the current one on.
  void RunTo(int last, std::vector<float>& water, std::vector<float>& tracer) {
    while (steps < last) {
      Step([&](int s) { Soil(s); });
      water.push_back((*m->GetQg())[0][1]);
      tracer.push_back((*m->GetQg())[1][1]);
    }
  }
  void Stop() {
    m->FreeTracers();
    m->FreeMemory();
    m.reset();
  }
};

TEST_F(SurfaceContinued, SecondRunGoesOnAsTheContinuousOne) {
  for (const bool with_silting : {false, true}) {
    SCOPED_TRACE(with_silting ? "with the silting-up model" : "without it");
    silting = with_silting;
    Basin();
    steps = 0;
    section.readgrids = 0;
    StartOk();
    std::vector<float> water, tracer;
    RunTo(total_steps, water, tracer);
    ASSERT_GT(water.back(), 0);  // water still leaving: the storages carry it over
    Stop();

    for (const int split : {1, 2, 3}) {
      SCOPED_TRACE("split after step " + std::to_string(split));
      Basin();
      steps = 0;
      section.readgrids = 0;
      StartOk();
      m->end_stamp = calendar::DateStamp(2001, 6, 1, split - 1);  // the last step's hour
      std::vector<float> w, t;
      RunTo(split, w, t);
      EXPECT_GT(m->velocity_stack[1][2][3], 0) << "water flowing at the split";
      // The water standing on the surface, a grid of the control file that a continued run
      // reads back.
      float** const store = Grid("SurfStorSiltingUp");
      const std::vector<float> held(&store[1][1], &store[1][1] + 4);
      EXPECT_GT(held[2], 0) << "water standing on the surface at the split";
      Stop();
      Basin();
      FillGrid(Grid("SurfStorSiltingUp"), 1, 4, held);
      section.readgrids = 1;
      StartOk();
      RunTo(total_steps, w, t);
      Stop();
      EXPECT_EQ(w, water);
      EXPECT_EQ(t, tracer);
    }
  }
}

// Without the silting-up model, surface routing registers that model's tracer grid under
// the file of its own, and the end of a step writes the file from that grid alone: the two
// grids are not two outputs. Tracers whose names give one file still are.
TEST_F(SurfaceContinued, BothGridsOfATracerWriteItsFileOnce) {
  for (const bool with_silting : {false, true}) {
    SCOPED_TRACE(with_silting ? "with the silting-up model" : "without it");
    silting = with_silting;
    Basin();
    StartOk();
    EXPECT_EQ(OutputNameClash(raster->registry()), "");
    Stop();
  }
  silting = false;
  AddTracer(false);
  tracer_table[2].name = "tr1b";  // the first three letters name the file
  tracer_table[2].gridcode = 3;
  Basin();
  StartOk();
  EXPECT_NE(OutputNameClash(raster->registry())
                .find("the grid of \"concstor_tracer_1_SurfaceRoutingModel\" (tr1Surfa.grd) and "
                      "the grid of \"concstor_tracer_2_SurfaceRoutingModel\" (tr1Surfa.grd)"),
            std::string::npos)
      << OutputNameClash(raster->registry());
  Stop();
}

TEST_F(SurfaceContinued, AStateOfAnotherRunIsRefused) {
  struct refusal {
    const char* name;
    std::function<void()> change;
    int code;
    const char* message;
  };
  const std::vector<refusal> cases = {
      // The zones hold water weighted by the sub-step count.
      {"other sub-steps",
       [&] {
         substeps = 2;
         section.interval = 60;
       },
       71, "sub-steps per time step"},
      // A stack of another raster: the transit file beside it says so.
      {"other raster",
       [&] {
         std::string text = TempDir::Read(dir.Path("flux_transit.txt"));
         text.replace(text.find(" 1 4 ("), 6, " 2 4 (");
         dir.Write("flux_transit.txt", text);
       },
       71, "rows of the velocity stack"},
      {"no transit file", [&] { std::filesystem::remove(dir.Path("flux_transit.txt")); }, 61,
       "error opening storage content file "},
      {"no velocities", [&] { std::filesystem::remove(dir.Path("flux_transit_velocity.stk")); }, 26,
       "error opening "},
  };
  for (const refusal& k : cases) {
    SCOPED_TRACE(k.name);
    Basin();
    substeps = 1;
    steps = 0;
    section.readgrids = 0;
    StartOk();
    m->end_stamp = calendar::DateStamp(2001, 6, 1, 0);
    std::vector<float> w, t;
    RunTo(1, w, t);
    Stop();
    k.change();
    section.readgrids = 1;
    const std::size_t seen = capture.ConsoleText().size();
    EXPECT_EQ(Start(), k.code);
    EXPECT_NE(capture.ConsoleText().find(k.message, seen), std::string::npos)
        << capture.ConsoleText().substr(seen);
    Stop();
  }
}

}  // namespace
