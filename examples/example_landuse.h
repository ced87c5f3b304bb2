// The example basin's land-use table, as its control files hold it: written by the generator
// and read by the test that holds its grassland's evapotranspiration against the grass
// reference, so that the two cannot drift apart.
//
// The values that drive evapotranspiration most are the canopy resistance rsc and the soil
// evaporation resistance rs_evaporation [s/m], then the leaf area index and the cover (LAI x
// VCF sets the share of the canopy, and with it how much of rsc a cell sees), the roughness
// length Z0 (aerodynamic resistance) and the albedo. A resistance of 1 s/m makes a cell a
// wet surface that evaporates at the open-water rate.
#pragma once

// Grassland: the grass reference's canopy resistance (70 s/m) and albedo (0.23), short and
// sparse in March. Forest: an evergreen conifer stand, its stomata closing in the cold.
// Alpine meadow: sparse and short. Cropland: tilled in March, bare soil mostly. The fixpoint
// days move later uphill in spring and earlier in autumn (AltDep, days per metre above 400 m).
inline constexpr char example_landuse_table[] =
    "[landuse_table]\n"
    "4 land uses\n"
    "1 grassland { method = VariableDayCount; RootDist = 1; TReduWet = 0.95; HReduDry = 2;\n"
    "  JulDays = 60 120 200 280; Albedo = 0.23 0.23 0.23 0.23; rsc = 70 70 70 70;\n"
    "  rs_evaporation = 150 150 150 150; LAI = 1.5 2.5 4 2; Z0 = 0.015 0.02 0.03 0.02;\n"
    "  VCF = 0.8 0.9 1 0.9; RootDepth = 0.2 0.2 0.2 0.2; AltDep = 0.025 0.025 -0.025 -0.025; }\n"
    "2 forest { method = VariableDayCount; RootDist = 1; TReduWet = 0.95; HReduDry = 2;\n"
    "  JulDays = 60 120 200 280; Albedo = 0.12 0.12 0.12 0.12; rsc = 150 120 100 130;\n"
    "  rs_evaporation = 150 150 150 150; LAI = 5 5.5 6 5.5; Z0 = 1 1 1 1;\n"
    "  VCF = 0.9 0.9 0.9 0.9; RootDepth = 1 1 1 1; AltDep = 0.025 0.025 -0.025 -0.025; }\n"
    "3 alpine_meadow { method = VariableDayCount; RootDist = 1; TReduWet = 0.95; HReduDry = 2;\n"
    "  JulDays = 60 120 200 280; Albedo = 0.2 0.2 0.2 0.2; rsc = 100 90 80 90;\n"
    "  rs_evaporation = 150 150 150 150; LAI = 0.5 1 2 1; Z0 = 0.01 0.015 0.02 0.015;\n"
    "  VCF = 0.5 0.6 0.8 0.6; RootDepth = 0.1 0.1 0.1 0.1; AltDep = 0.025 0.025 -0.025 -0.025; }\n"
    "4 cropland { method = VariableDayCount; RootDist = 1; TReduWet = 0.95; HReduDry = 2;\n"
    "  JulDays = 60 120 200 280; Albedo = 0.2 0.2 0.2 0.2; rsc = 60 60 60 60;\n"
    "  rs_evaporation = 150 150 150 150; LAI = 0.2 1 3 0.5; Z0 = 0.02 0.05 0.1 0.02;\n"
    "  VCF = 0.1 0.4 0.9 0.2; RootDepth = 0.2 0.4 0.6 0.2; AltDep = 0 0 0 0;\n"
    "  SoilTillage = 65 280; SR_ResidCovrg = 0.1 0.1 0.1 0.1; }\n"
    "\n";
