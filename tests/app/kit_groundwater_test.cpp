// The groundwater model made by the standard kit: a sub-step through the port, and the
// constructor's error output protocol.
#include <gtest/gtest.h>

#include <string>

#include "app/run_kit.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"

namespace {

// Drives one groundwater layer on a raster of two zones through the kit's port. The fixture
// supplies the layer's input grids, and Section writes a control section for a chosen number of
// layers, so asking for more layers than there are grids gives the failure case. Data passes
// through the shared raster: the test changes the groundwater distance, runs the begin, step and
// end calls in that order, and reads the exchange back from the baseflow grid.
class GroundwaterKit : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir dir;
  std::string out = dir.Dir().string() + "/";
  // The codes go row by row, and grids are indexed from 1: the fourth one, nodata, is cell (2,1),
  // the one outside the model area.
  TinyRaster raster{2, 3, {1, 1, 2, TinyRaster::nodata, 2, 2}, 100.f, capture.Diag()};
  standard_kit kit;

  void SetUp() override {
    raster.AddGrid("[elevation_model]", 500);
    raster.AddGrid("groundwater_distance", -2);
    raster.AddGrid("baseflow", 0);
    raster.AddGrid("groundwater_recharge", 0);
    raster.AddGrid("soil_types", 1);
    raster.AddGrid("aquifer_thickness_1", 10);
    raster.AddGrid("gw_k_x_1", 1e-4f);
    raster.AddGrid("gw_k_y_1", 1e-4f);
    raster.AddGrid("gw_storage_coeff_1", 0.1f);
    // Nodata in every cell of both boundary grids means that no cell holds a boundary value.
    raster.AddGrid("gw_boundary_fix_h_1", raster.object().nodata_value);
    raster.AddGrid("gw_boundary_fix_q_1", raster.object().nodata_value);
  }

  // Copies the geometry from the raster object itself, the one whose grids the test changes and
  // reads.
  submodel_args Args(const std::string& section_text) {
    modelobject& o = raster.object();
    submodel_args a;
    a.diag = capture.Diag();
    a.section_name = "groundwater_flow";
    a.control_file_path = dir.Write("run.ctl.$$$", section_text);
    a.progress_interval = 24;
    a.cellsize = o.cellsize;
    a.nodata_value = o.nodata_value;
    a.memory_grids = o.memory_grids;
    a.zone_index = o.zone_index;
    a.zones = o.zones;
    a.row_extents = o.row_extents;
    a.nzones = o.nzones;
    a.max_zone_code = o.max_zone_code;
    a.ncols = o.ncols;
    a.nrows = o.nrows;
    a.substeps = 2;
    a.input_dir = out.c_str();
    a.output_dir = out.c_str();
    return a;
  }
};

// The section with `layers` layers.
std::string Section(int layers = 1) {
  // The layer count stands in front of the per-layer lines and has to match them, as the loop
  // below adds four grids with their flags for each layer.
  std::string s = "[groundwater_flow]\n1\n60\n1\n50\n1e-9\n1\n1\n0\n" + std::to_string(layers) +
                  "\n0 0\npoints.txt\n0\n";
  for (int n = 1; n <= layers; ++n) s += "h.grd\n0\nqx.grd\n0\nqy.grd\n0\nb.grd\n0\n";
  return s;
}

TEST_F(GroundwaterKit, SubStepThroughThePortHandsLayerOneBackToTheSoilModel) {
  int error = -1;
  auto gw = kit.MakeGroundwater(error, Args(Section()));
  ASSERT_EQ(error, 0) << capture.ConsoleText();
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(gw->GetFlowControl(), 1);
  gw->SetQg(nullptr);
  gw->SetInitialized(1);
  // The soil model lowers its table in (1,1) by 0.36 m: layer 1 there takes water up.
  raster.Grid("groundwater_distance")[1][1] = -2.36f;
  gw->BeginTimeStep(0, 1, 3, 2001);
  gw->TimeStep(0, 1, 3, 2001);
  gw->EndTimeStep(0, 1, 3, 2001);
  float** baseflow = raster.Grid("baseflow");
  // The sign gives the direction: the lowered cell takes water up and goes below 0, its neighbour
  // (1,2) goes above 0. Both started at 0, as did the cell outside.
  EXPECT_LT(baseflow[1][1], 0);
  EXPECT_GT(baseflow[1][2], 0);
  EXPECT_EQ(baseflow[2][1], 0) << "outside the model area: untouched";
  gw->FreeMemory();
  // FindGrid gives 0 for a name that is not registered, so the head grid has left the raster.
  EXPECT_EQ(raster.object().FindGrid("gw_head_1"), 0);
}

TEST_F(GroundwaterKit, FailuresGoToTheErrorOutput) {
  {
    SCOPED_TRACE("a layer without its grids: the object comes back for the release");
    int error = 0;
    // The section is complete for two layers, but the fixture's grids end in _1, so the second
    // layer finds none of its own.
    auto gw = kit.MakeGroundwater(error, Args(Section(2)));
    EXPECT_EQ(error, 33);
    ASSERT_NE(gw, nullptr);
    gw->FreeMemory();
  }
  {
    SCOPED_TRACE("no section: nothing is made");
    int error = 0;
    auto gw = kit.MakeGroundwater(error, Args("[other]\n1\n"));
    EXPECT_EQ(error, err::control_file);
    EXPECT_EQ(gw, nullptr);
  }
}

}  // namespace
