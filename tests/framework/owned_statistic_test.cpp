/*
 * Runs a statistic that keeps its own zone table from Open through its steps to Close, with a
 * small raster as its owner. Open takes the zone codes from the owner, BeginStep, Add and EndStep
 * gather a row, and Close empties the table. The second test uses code 0, where the same calls
 * must still be accepted.
 */
#include "framework/owned_statistic.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_raster.h"

namespace {

TEST(OwnedStatistic, OwnZoneCopyRowsAndClose) {
  DiagCapture capture;
  TempDir dir;
  const std::string out = dir.Dir().string() + "/";
  TinyRaster raster(1, 3, {4, 4, 9}, 100.f, capture.Diag());
  modelobject& owner = raster.object();
  owner.output_dir = out.c_str();
  statfile_registry registry(statfile_registry_entries);

  owned_statistic s;
  s.BeginStep();  // nothing before Open
  s.file_name = "depth.stat";
  s.statcode = 2001;  // zone means, a row per step
  s.Open(owner, registry.data(), statfile_registry_count, 2, "depth_", "model");
  ASSERT_TRUE(s.IsOpen());
  EXPECT_EQ(s.file_name, "depth.stat") << "the name as read";
  // The two distinct codes, 4 and 9, take positions 1 and 2, so the table has three.
  ASSERT_EQ(s.zones.size(), 3u);
  EXPECT_EQ(s.zones[2].zonenwert, 9);
  EXPECT_EQ(s.zones[1].n, 0);
  EXPECT_NE(owner.zones[1].n, 0) << "the owner's table is not touched";

  s.BeginStep();
  // The third argument picks the zone, counted from 1: cells of 2.0 and 4.0 give zone 1 a mean of
  // 3.00, and the single 5.0 gives zone 2 its 5.00.
  s.Add(1, 1, 1, 2.0, 1);
  s.Add(1, 2, 1, 4.0, 1);
  s.Add(1, 3, 2, 5.0, 1);
  EXPECT_EQ(&s.Zone(1), &s.zones[1]);
  s.EndStep(2024, 2, 29, 23);
  s.Flush();
  s.Close();
  EXPECT_FALSE(s.IsOpen());
  EXPECT_TRUE(s.zones.empty());
  const std::string text = TempDir::Read(out + "depth.stat");
  EXPECT_NE(text.find("depth__submodel:model"), std::string::npos) << text;
  EXPECT_NE(text.find("2024\t 2\t29\t23\t3.00\t5.00"), std::string::npos) << text;
}

TEST(OwnedStatistic, SwitchedOffFileStillAcceptsCells) {
  DiagCapture capture;
  TinyRaster raster(1, 2, {1, 1}, 100.f, capture.Diag());
  statfile_registry registry(statfile_registry_entries);
  owned_statistic s;
  s.file_name = "never.stat";
  s.statcode = 0;
  s.Open(raster.object(), registry.data(), statfile_registry_count, 2, "x", "m");
  s.BeginStep();
  s.Add(1, 1, 1, 3.0, 1);
  s.EndStep(2024, 1, 1, 0);
  s.Close();
}

}  // namespace
