// Registry identifiers of grids that one object produces and another looks up. Each is
// spelled once here, so a misspelling is a compile error rather than error 33 at run time.
// Per-layer quantities are registered as the base identifier followed by the layer
// number (framework/layer_names.h).
#pragma once

namespace grid_id {

// -- set-up and land use --
inline constexpr char elevation_model[] = "[elevation_model]";
inline constexpr char mpi_regions[] = "MPIRegions";
inline constexpr char slope_angle[] = "slope_angle";    // [deg]
inline constexpr char slope_aspect[] = "slope_aspect";  // [deg] clockwise from north
inline constexpr char landuse[] = "landuse";            // + k: land-use table index of layer k
inline constexpr char leaf_area_index[] = "leaf_area_index";                    // + k
inline constexpr char root_depth[] = "root_depth";                              // + k
inline constexpr char vegetation_coverage[] = "vegetation_coverage_degree";     // + k
inline constexpr char canopy_resistance[] = "SurfaceCanopyResistance";          // + k
inline constexpr char interception_resistance[] = "SurfaceIntercepResistance";  // + k
inline constexpr char roughness_length[] = "RoughnessLength";                   // + k
inline constexpr char evaporation_resistance[] = "SurfaceEvaporationResistance";
inline constexpr char albedo[] = "albedo";
inline constexpr char lake_codes[] = "lake_codes";
inline constexpr char ponding_storage[] = "ponding_storage";
inline constexpr char ponding_storage_top[] = "ponding_storage_top";

// -- meteorological variables --
inline constexpr char temperature[] = "temperature";
inline constexpr char temperature_14[] = "temperature_14";
inline constexpr char precipitation[] = "precipitation";
inline constexpr char air_pressure[] = "air_pressure";
inline constexpr char air_humidity[] = "air_humidity";
inline constexpr char air_humidity_14[] = "air_humidity_14";
inline constexpr char vapor_pressure[] = "vapor_pressure";
inline constexpr char vapor_pressure_14[] = "vapor_pressure_14";
inline constexpr char net_radiation[] = "net_radiation";
inline constexpr char global_radiation[] = "global_radiation";
inline constexpr char sunshine_duration[] = "sunshine_duration";
inline constexpr char wind_speed[] = "wind_speed";

// -- radiation correction --
inline constexpr char radiation_correction[] = "radiation_correction";
inline constexpr char corr_temperature[] = "corr_temperature";
inline constexpr char temperature_night[] = "temperature_night";
inline constexpr char shadow[] = "Shadow";

// -- evapotranspiration --
inline constexpr char pot_transpiration[] = "pot_transpiration";    // + k, 0 = cell total
inline constexpr char real_transpiration[] = "real_transpiration";  // + k, 0 = cell total
inline constexpr char potential_interception_evap[] = "potential_InterceptionEvap";  // + k
inline constexpr char potential_evaporation[] = "potential_evaporation";
inline constexpr char real_evaporation[] = "real_evaporation";
inline constexpr char snow_evaporation[] = "snow_evaporation";
inline constexpr char corrected_radiation[] = "AspectCorrectedGlobalRadiation";
inline constexpr char ssd_temp[] = "SSDTemp";

// -- snow, glaciers and permafrost --
inline constexpr char snowstorage_solid[] = "snowstorage_solid";
inline constexpr char snowstorage_liquid[] = "snowstorage_liquid";
inline constexpr char snow_storage_total[] = "snow_storage_total";
inline constexpr char days_snow[] = "days_snow";
inline constexpr char snow_age[] = "snow_age";
inline constexpr char snow_rate[] = "snow_rate";
inline constexpr char rain_rate[] = "rain_rate";
inline constexpr char snowcover_outflow[] = "snowcover_outflow";
inline constexpr char melt_from_snowcover[] = "melt_from_snowcover";
inline constexpr char melt_from_firn[] = "melt_from_firn";
inline constexpr char melt_from_ice[] = "melt_from_ice";
inline constexpr char firn_WE_stack[] = "firn_WE_stack";
inline constexpr char glacier_mass_balance[] = "GlacierMassBalance";
inline constexpr char old_glacier_mass_balance[] = "OldGlacierMassBalance";
inline constexpr char ice_firn[] = "ice_firn";                   // 1 ice, 2 firn
inline constexpr char glacierized_cells[] = "GlacierizedCells";  // glacier share [-]
inline constexpr char glacier_codes[] = "GlacierCodes";
inline constexpr char thaw_coeff_permafrost[] = "ThawCoeffPermaFrost";
inline constexpr char permafrost_thaw_depth[] = "PermafrostThawDepth";
inline constexpr char snow_free_days[] = "SnowFreeDaysGrid";
inline constexpr char snow_cover_days[] = "SnowCoverDaysGrid";

// -- interception and soil --
inline constexpr char interception_evaporation[] = "interception_evaporation";  // + k
inline constexpr char interception_storage[] = "interception_storage";          // + k
inline constexpr char throughfall[] = "throughfall";  // + k, 0 = leaving the lowest layer
inline constexpr char soil_storage[] = "soil_storage";
inline constexpr char available_soil_moisture[] = "available_soil_moisture";

// -- soil model --
inline constexpr char zonegrid_soilmodel[] = "zonegrid_soilmodel";  // subbasin codes
inline constexpr char soil_types[] = "soil_types";                  // soil table index
inline constexpr char flow_times[] = "flow_times";  // [s]; model steps after the soil set-up
inline constexpr char theta[] = "theta";            // stack 0..L [-]
inline constexpr char groundwater_distance[] = "groundwater_distance";  // [m], negative below
inline constexpr char groundwater_level[] = "groundwater_level";        // layer of the table
inline constexpr char baseflow[] = "baseflow";                          // [m/s]
inline constexpr char directflow[] = "directflow";                      // [mm/sub-step]
inline constexpr char interflow[] = "interflow";                        // [mm/sub-step]
inline constexpr char irrigation_amounts[] = "irrigation_amounts";      // [mm]
inline constexpr char max_pumping[] = "Max_Pumping";                    // [mm]
inline constexpr char etr2etp[] = "ETR2ETP";                            // [-]
inline constexpr char sb_1_grid[] = "SB_1_grid";      // [-] mean water content of the root zone
inline constexpr char sblow_grid[] = "SBLOW_grid";    // [-] irrigation starts below
inline constexpr char sbhigh_grid[] = "SBHIGH_grid";  // [-] irrigation fills up to
inline constexpr char river_infiltration[] = "_river_infiltration_";  // [mm/sub-step]
inline constexpr char river_exfiltration[] = "_river_exfiltration_";  // [mm/sub-step]
inline constexpr char gw_table_extern[] = "GWTableExtern";            // [m a.s.l.]

// -- silting-up --
// [mm/step] what the sealed surface can still take in the step beyond its own input water
inline constexpr char silting_spare_capacity[] = "SiltingUpSpareCapacity";

}  // namespace grid_id
