// The small basins the program's daily runs in these tests share: grids of 100 m cells in two
// subbasins and the control file's sections of their land use, soil and grids.
#pragma once

#include <filesystem>
#include <fstream>

namespace small_basin {

// The header of the 3 x 2 grids.
inline constexpr char grid_header[] =
    "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 100\nnodata_value -9999\n";

// A land use of the first phenology method whose season restarts on day 60; its base
// temperature lies so low that every day adds to the forcing.
inline constexpr char deciduous_landuse[] =
    "[landuse_table]\n1 land use\n"
    "1 deciduous method DynamicPhenology_1 {\n"
    "  RootDist = 2; TReduWet = 0.95; HReduDry = 4; JulDays = 1 -1 30 366;\n"
    "  Albedo = 0.2 0.2 0.2 0.2; rsc = 50 50 50 50; LAI = 1 2 3 4; Z0 = 0.1 0.1 0.1 0.1;\n"
    "  VCF = 0.5 0.5 0.5 0.5; RootDepth = 0.5 0.5 0.5 0.5; AltDep = 0 0 0 0;\n"
    "  F* = 1e9; DP1_t1_dorm = 1; DP1_T_Bf = -1000; JDReset_TStart = 60;\n"
    "  maxStartJDforDP1 = 366;\n"
    "}\n";

// One loam of four layers, no irrigation, no tracer, and the zone, elevation and land-use
// grids of the run's folder.
inline constexpr char loam_and_grids[] =
    "[soil_table]\n1 soil type\n"
    "1 loam { method = MultipleHorizons; layers = 1 3;\n"
    "  ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; alpha = 2; Par_n = 1.4;\n"
    "  thickness = 0.1 0.3; }\n"
    "[irrigation]\n0\n1440\n"
    "[substance_transport]\n0\n"
    "[zone_grid]\nzones.asc\n"
    "[elevation_model]\ndem.asc\n"
    "[standard_grids]\n1\nlanduse.asc landuse 0\n";

// Every sub-model off, no regions, no correction and no superposition of the meteorology.
inline constexpr char submodels_off[] =
    "[radiation_correction]\n0\n1440\n"
    "[interception_model]\n0\n1440\n"
    "[evapotranspiration]\n0\n1440\n"
    "[unsatzon_model]\n0\n1440\n"
    "[SurfaceRoutingModel]\n0\n1440\n"
    "[routing_model]\n0\n1440\n"
    "[groundwater_flow]\n0\n1440\n"
    "[SiltingUpModel]\n0\n1440\n"
    "[snow_model]\n0\n1440\n"
    "[region_transition_distance]\n1000\n"
    "[precipitation_correction]\n0\n0\n1\n0\n1\n0\n"
    "[RegionalSuperposition]\n0\n1440\n";

// The 3 x 2 zone, elevation and land-use grids of the sections above, one cell outside the
// basin.
inline void WriteGrids(const std::filesystem::path& dir) {
  std::ofstream(dir / "zones.asc") << grid_header << "1 1 2\n-9999 2 2\n";
  std::ofstream(dir / "dem.asc") << grid_header << "500 520 540\n-9999 480 470\n";
  std::ofstream(dir / "landuse.asc") << grid_header << "1 1 1\n-9999 1 1\n";
}

}  // namespace small_basin
