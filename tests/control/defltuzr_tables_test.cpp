/*
 * Feeds soil and irrigation sections to the table readers and checks the entries they build, or
 * the errors they raise. Open leaves control_file open, and both readers work on that one handle,
 * whatever section was looked for before. Entry 0 of each table holds the number of entries in its
 * code, and the rules themselves start at index 1.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "control/defltuzr.h"
#include "control/irrigtable.h"
#include "control/soiltable.h"
#include "tests/control/defaults_fixture.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The loam entry spans three lines up to its closing brace. Its layers 1 3 pair with the
// thicknesses 0.1 and 0.3 and add up to a layer_count of 4.
const char soil_section[] =
    "[soil_table]\n"
    "2 soil types\n"
    "1 sand 25 35 1e-5 300 1 0.4 0.04 3 2 4 0.3 10 0.8\n"
    "2 loam { method = MultipleHorizons; layers = 1 3;\n"
    "  ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; alpha = 2; Par_n = 1.4;\n"
    "  thickness = 0.1 0.3; }\n";

class TablesOfDefaults : public DefaultsOnRegistry {
 protected:
  void Open(const std::string& text) {
    defaults.control_file = std::fopen(dir.Write("run.$$$", text).c_str(), "r");
    ASSERT_NE(defaults.control_file, nullptr);
  }
};

TEST_F(TablesOfDefaults, SoilAndIrrigationTablesFromTheirSections) {
  defaults.end_year = 2004;  // schedules are laid out from the run's end year
  Open(std::string(soil_section) +
       "[irrigation]\n1 irrigation model on\n60 more values of the model\n"
       "[irrigation_table]\n2\n"
       "7 wheat 3 1 6.9 0.5\n"
       "9 beans 2 2 1 0.3 starting from 2 27 with 4 mm 2 times every 2 days\n");
  defaults.ReadSoilTable(2);
  defaults.ReadIrrigationTable(2);

  ASSERT_NE(defaults.soil_entries, nullptr);
  EXPECT_EQ(defaults.soil_entries[0].code, 2);
  EXPECT_EQ(defaults.soil_entries[1].layer_count, 4);
  EXPECT_EQ(defaults.soil_entries[2].name, "loam");
  EXPECT_EQ(defaults.soil_entries[2].layer_count, 4);

  EXPECT_EQ(defaults.irrigation_present, 1);
  ASSERT_NE(defaults.irrigation_entries, nullptr);
  const irrigation_table_entry* rules = defaults.irrigation_entries;
  EXPECT_EQ(rules[0].code, 2);
  EXPECT_EQ(rules[1].code, 7);
  EXPECT_EQ(rules[1].psi_dry, 6.9);
  EXPECT_EQ(rules[2].tabcnt, 2);
  // Two times every 2 days from 27 February puts the second date on the 29th, which exists because
  // end_year is 2004.
  EXPECT_EQ(rules[2].month[2], 2);
  EXPECT_EQ(rules[2].day[2], 29);
}

TEST_F(TablesOfDefaults, IrrigationOffOrOldFormatReadsNoTable) {
  // Neither section exists: the old format does not look for them.
  Open(soil_section);
  defaults.ReadIrrigationTable(1);
  EXPECT_EQ(defaults.irrigation_present, 0);
  EXPECT_EQ(defaults.irrigation_entries, nullptr);

  // A switched-off irrigation model needs no [irrigation_table].
  std::fclose(defaults.control_file);
  Open("[irrigation]\n0\n");
  defaults.ReadIrrigationTable(2);
  EXPECT_EQ(defaults.irrigation_present, 0);
  EXPECT_EQ(defaults.irrigation_entries, nullptr);
}

TEST_F(TablesOfDefaults, MissingSectionsAreControlFileErrors) {
  // The model is switched on, as otherwise the absent [irrigation_table] would be no error. The
  // failed search for [soil_table] must not keep the next call from finding [irrigation].
  Open("[irrigation]\n1\n");
  ExpectFatal(17, "[soil_table]", [&] { defaults.ReadSoilTable(2); });
  ExpectFatal(17, "[irrigation_table]", [&] { defaults.ReadIrrigationTable(2); });
  ExpectFatal(29, "irrigation description for irrigation type 3 is wrong ",
              [&] { defaults.ReportIrrigationRuleError(3); });
}

}  // namespace
