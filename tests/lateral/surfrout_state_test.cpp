// Surface routing continued from an earlier run: the water and tracer in transit and in the
// linear storages at the end of the first run go on as if the run had never stopped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "tests/lateral/surfrout_fixture.h"

namespace {

class SurfaceContinued : public SurfaceRun {
 public:
  static constexpr int total_steps = 6;

  void SetUp() override {
    SurfaceRun::SetUp();
    // Three travel-time zones, the river in the last; storages that keep water a while.
    MakeRaster(1, 4, std::vector<float>{1, 1, 1, 1}, std::vector<float>(4, 100.f), 10.f);
    AddGrid("flow_times", std::vector<float>{1, 2, 3, 3});
    Grid("river_depth")[1][4] = 1;
    Grid("river_width")[1][4] = 2;
    k_direct = 90;
    k_inter = 150;
    AddTracer(false);
    tracer_table[1].gridcode = 3;  // the tracer's storage grid at the run's end
  }

  // Rain on the river and interflow everywhere in the first two steps, a tracer with both.
  void Soil(int) {
    const float d = steps < 2 ? 8.f : 0.f, i = steps < 2 ? 1.f + steps : 0.f;
    FillGrid(Grid("directflow"), 1, 4, {0, 0, 0, d});
    FillGrid(Grid("interflow"), 1, 4, {i, i, i, i});
    FillGrid(Grid("_CONC_QD_1_"), 1, 4, {0, 0, 0, d * 5});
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
  StartOk();
  std::vector<float> water, tracer;
  RunTo(total_steps, water, tracer);
  ASSERT_GT(water.back(), 0);  // water still leaving: the storages carry it over
  Stop();

  for (const int split : {1, 2, 3}) {
    SCOPED_TRACE("split after step " + std::to_string(split));
    steps = 0;
    section.readgrids = 0;
    StartOk();
    m->end_stamp = calendar::DateStamp(2001, 6, 1, split - 1);  // the last step's hour
    std::vector<float> w, t;
    RunTo(split, w, t);
    Stop();
    section.readgrids = 1;
    StartOk();
    RunTo(total_steps, w, t);
    Stop();
    EXPECT_EQ(w, water);
    EXPECT_EQ(t, tracer);
  }
}

TEST_F(SurfaceContinued, AStateOfAnotherRunIsRefused) {
  StartOk();
  m->end_stamp = calendar::DateStamp(2001, 6, 1, 0);
  std::vector<float> w, t;
  RunTo(1, w, t);
  Stop();
  section.readgrids = 1;
  // The zones hold water weighted by the sub-step count.
  substeps = 2;
  section.interval = 60;
  EXPECT_EQ(Start(), 71);
  EXPECT_NE(capture.ConsoleText().find("sub-steps per time step"), std::string::npos);
  Stop();
  // No state at all.
  substeps = 1;
  std::filesystem::remove(dir.Path("flux_transit.txt"));
  EXPECT_EQ(Start(), 61);
  EXPECT_NE(capture.ConsoleText().find("error opening storage content file "), std::string::npos)
      << capture.ConsoleText();
}

}  // namespace
