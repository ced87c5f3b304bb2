/*
 * Checks how a layer number or a tag is spliced into file names and identifiers, by a table for
 * layer file names and single calls for the other helpers.
 */
#include "framework/layer_names.h"

#include <gtest/gtest.h>

TEST(LayerNames, TagGoesBeforeTheFilesExtension) {
  struct Case {
    const char* name;
    const char* given;
    int layer;
    const char* expected;
  };
  // A dot marks an extension only after the last slash, so "out.d/etp" gets its tag at the end.
  const Case cases[] = {
      {"extension", "etp.grd", 1, "etp_Layer_1.grd"},
      {"last dot of the file part", "etp.a.grd", 3, "etp.a_Layer_3.grd"},
      {"dot only in the directory", "out.d/etp", 1, "out.d/etp_Layer_1"},
      {"no dot at all", "etp", 2, "etp_Layer_2"},
      {"directory and extension", "out.d/etp.grd", 2, "out.d/etp_Layer_2.grd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LayerFileName(c.given, c.layer), c.expected);
  }
  EXPECT_EQ(LayerIdentifier("pot_transpiration", 0), "pot_transpiration0");
  EXPECT_EQ(TaggedFileName("stats/qglac.txt", "_qsgl_"), "stats/qglac_qsgl_.txt");
  EXPECT_EQ(TaggedFileName("st.d/qglac", "_qsgl_"), "st.d/qglac_qsgl_");
}
