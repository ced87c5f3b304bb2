// The soil water model: a multi-layer unsaturated-zone column per cell with infiltration,
// root water uptake, interflow, drainage and the subbasin runoff the later sub-models read.
#pragma once

#include "framework/teilmodellklasse.h"
#include "soil/unsatzon_column.h"

class unsatzonmodellklasse : public teilmodellklasse {
 public:
  // -- column kernels: one column at a time, no constructed model needed --
  // Types and calling order: soil/unsatzon_column.h. No kernel allocates, locks, writes
  // diagnostics or throws; each touches only its workspace.

  // Flux between two layer centres, positive upward [m/s].
  static double DarcyFlux(double K, double h_upper, double h_lower, double dz_upper,
                          double dz_lower) noexcept;
  // Deepest layer each kernel computes: from a base layer down over the layers that
  // exchange river water, plus a margin.
  static int HeadDepth(const column_parameters& p, const column_workspace& w) noexcept;
  static int FluxDepth(const column_parameters& p, const column_workspace& w) noexcept;
  static int BalanceDepth(const column_parameters& p, const column_workspace& w) noexcept;

  static void ComputeHeads(int iteration, const column_parameters& p, column_workspace& w) noexcept;
  // input_flux: water offered at the surface [m/s], so q[0] = -input_flux.
  static void ComputeFluxes(double input_flux, const column_parameters& p,
                            column_workspace& w) noexcept;
  // Conductivity of the interface below layer k [m/s].
  static double InterfaceConductivity(int k, const column_parameters& p,
                                      const column_workspace& w) noexcept;
  // Interflow plus tile drainage out of layer k above the water table, at most the water
  // above field capacity [m/s]; sets the drainage of the part.
  static double LateralOutflow(int k, const column_parameters& p, column_workspace& w) noexcept;
  // Limited flux through the lower boundary of layer k, given the fluxes above, at and
  // below it; may lower the lateral outflow of layer k.
  static double LimitInterfaceFlux(int k, double above, double flux, double below,
                                   const column_parameters& p, column_workspace& w) noexcept;
  static void LimitBalance(int sweeps, const column_parameters& p, column_workspace& w) noexcept;
  // New water content and iterate; returns the largest change of water content [-].
  static double UpdateWaterContent(int iteration, const column_parameters& p,
                                   column_workspace& w) noexcept;
  // Water in [top, bottom] below the surface [m] (mode depth_integral_water) or the mean
  // relative saturation there (mode depth_integral_saturation); nodata for a range
  // starting above the surface or ending at or above it.
  static float DepthIntegral(const soil_table_entry& soil, const double* theta, int mode,
                             double top, double bottom, float nodata) noexcept;
  static float DepthIntegral(const soil_table_entry& soil, const float* theta, int mode, double top,
                             double bottom, float nodata) noexcept;
  static constexpr int depth_integral_saturation = 0, depth_integral_water = 1;

  // Uptake of one vegetation layer per rooted layer (w.uptake) and the evaporation of
  // layer 1 (w.evaporation[1]), from potential rates [m/s]; returns the rooted layers.
  static int RootWaterUptake(const vegetation_part& v, double potential_transpiration,
                             double potential_evaporation, const column_parameters& p,
                             column_workspace& w) noexcept;
  // Every vegetation layer present takes its uptake from the column, the last one
  // present also the soil evaporation; potential_evaporation_mm is the cell's of the part.
  static uptake_result UptakeAndEvaporation(double potential_evaporation_mm,
                                            const column_parameters& p,
                                            column_workspace& w) noexcept;
  // Moves water past the soil matrix into the macropore layers; lowers input_flux [m/s]
  // by it and returns it [mm].
  static double MacroporeInfiltration(double& input_flux, const column_parameters& p,
                                      column_workspace& w) noexcept;
  // River inflow and outflow of the layers and their sums (groundwater model on).
  static void RiverExchange(const column_parameters& p, column_workspace& w) noexcept;
  // Recharge of the part [mm]; negative is capillary rise.
  static double GroundwaterRecharge(const recharge_input& in, const column_parameters& p,
                                    const column_workspace& w) noexcept;
  // Set-up check of the river grids: every active cell that can take river water must
  // name a subbasin of the soil model; else FATAL 199. zone_index maps codes
  // 0..max_zone_code to zones, 0 for none.
  static void CheckRiverLinks(diagstream& diag, int nrows, const row_extent* extents,
                              float** zone_grid, float** river_links, float** river_depth,
                              float** river_width, float nodata, const int* zone_index,
                              int max_zone_code);

  // -- construction, step and release --
};
