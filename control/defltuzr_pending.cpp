// Empty bodies of the defaultini operations whose topics are not implemented yet, so
// that the staged initialisation runs through in its fixed order. Each block moves out,
// as a whole, into the file named in its heading when its topic gets real bodies; the
// file is deleted when the last block has gone.
#include "control/defltuzr.h"

// One line per operation keeps the topic blocks easy to move.
// clang-format off

// ---- grids: move to defltuzr_grids.cpp ----------------------------------------------
void defaultini::ReadGridSections() {}                 // step 1
void defaultini::ReadGridFiles() {}                    // step 7
int defaultini::ReadVariableGrids() { return 0; }      // step 7
float defaultini::GridMaximum(int) { return -9999.0f; }  // step 12
void defaultini::UpdatePeriodicGrids(long, long, long, long) {}
void defaultini::WriteVariableGrids(long, long, long, long) {}
void defaultini::FillFromNeighbours(int, int, float**) {}

// ---- zones: move to defltuzr_zones.cpp ----------------------------------------------
void defaultini::ReadZoneGrid() {}      // step 6
void defaultini::RankZones(float**) {}  // step 9

// ---- cell geometry: move to defltuzr_geometry.cpp -----------------------------------
void defaultini::ReadRadiationSwitch() {}    // step 5
void defaultini::SetupCellSizes() {}         // step 10
void defaultini::CreateCoordinateGrids() {}  // step 11
void defaultini::ComputeSlopeAspect() {}     // step 18
void defaultini::FindIceGrid() {}            // step 19

// ---- regions: move to defltuzr_regions.cpp ------------------------------------------
void defaultini::ReadRegionTransitionDistance() {}  // step 20
void defaultini::RankRegions(int) {}
void defaultini::ComputeRegionWeights() {}
void defaultini::CreateMPIRegions() {}

// clang-format on
