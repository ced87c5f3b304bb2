// defaultini: the soil and irrigation tables (steps 4 and 5) and their release.
#include <cstdio>

#include "control/defltuzr.h"
#include "control/irrigtable.h"
#include "control/soiltable.h"

void defaultini::ReadSoilTable(int format) {
  FindSection("[soil_table]", 1);
  soil_entries = ::ReadSoilTable(control_file, *diag, name, format).release();
}

void defaultini::ReadIrrigationTable(int format) {
  if (format < 2) return;
  FindSection("[irrigation]", 1);
  // The first value of [irrigation] switches the irrigation model; the rest is its own.
  int present = 0;
  if (std::fscanf(control_file, "%d", &present) != 1) present = 0;
  irrigation_present = present;
  if (!irrigation_present) return;
  FindSection("[irrigation_table]", 1);
  irrigation_entries = ::ReadIrrigationTable(control_file, *diag, name, end_year).release();
}

void defaultini::ReportIrrigationRuleError(int rule) {
  ::ReportIrrigationRuleError(*diag, rule);
}

void defaultini::FreeSoilAndIrrigationTables() {
  delete[] soil_entries;
  soil_entries = nullptr;
  delete[] irrigation_entries;
  irrigation_entries = nullptr;
}
