// Soil table: one entry per soil type with its layering, van Genuchten-Mualem
// parameters per layer and, per layer, tables of water content and relative
// conductivity over 30 fixed suctions.
//
// Rows come in two forms. The block form ("MultipleHorizons") gives horizons with
// a layer count each and per-horizon values; the old one-line form gives one set of
// van Genuchten parameters and derives the layering from a single layer thickness.
//
// The three lookups (SuctionFromTheta, KrelFromTheta, ThetaFromSuction) run for every
// cell, layer and solver iteration from many threads at once: they only read the
// entry, allocate nothing and keep no state.
//
// Ref.: van Genuchten (1980), Soil Sci. Soc. Am. J. 44, 892-898, eq. 3 (retention)
//       and eq. 8 (Mualem conductivity with exponent tau, Mualem 1976).
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class diagstream;

namespace soil_err {
inline constexpr int block_row = 29;     // block-form row unreadable
inline constexpr int one_line_row = 30;  // one-line row unreadable, layer counts differ
}  // namespace soil_err

// Most computational layers a soil type may have: every layer gets its tables here and
// a value per cell in the soil model, so a mistyped count must not take the memory.
inline constexpr int max_soil_layers = 1000;

// Index of the last table point (suctions 1..30).
inline constexpr int soil_table_points = 30;
// The fixed suctions of the tables [m], index 1..30 (index 0 unused).
// clang-format off
inline constexpr std::array<double, soil_table_points + 1> soil_suctions = {
    0,
    0,    0.0005, 0.001, 0.002, 0.005, 0.007, 0.01, 0.02, 0.03, 0.05,   // 1..10
    0.07, 0.1,    0.15,  0.2,   0.3,   0.4,   0.6,  0.8,  1.2,  1.6,    // 11..20
    2.6,  3.45,   6.9,   20,    35,    50,    75,   100,  125,  150};  // 21..30
// clang-format on

using soil_points = std::array<double, soil_table_points + 1>;

struct soil_table_entry {
  soil_table_entry() = default;
  explicit soil_table_entry(int code) : code(code) {}

  std::string name;
  int code = 0;                     // soil type code; entry 0: number of rows
  int method = 0;                   // one-line form: must be 1 (van Genuchten)
  float FCap = 0;                   // key FCap, as given
  float mSB = 0;                    // key mSB, as given
  float mSB_FCap_difference = 0;    // (mSB - FCap) / 100
  float ksat_topmodel = 0;          // [m/s]; one-line form: top conductivity
  float suction = 0;                // key suction, as given
  int theta_points = 0;             // last index of theta_table, krel_table
  int suction_points = 0;           // last index of suction_table, theta_at_suction
  int layer_count = 0;              // layers 1..L; equal for all rows
  int horizon_count = 0;            // block form only
  std::vector<int> horizon_layers;  // [1..H] layers per horizon, [0] their sum

  // Per layer 0..L, each over the table points 0..30.
  std::vector<soil_points> theta_table;       // water content [-] (abscissa of KrelFromTheta)
  std::vector<soil_points> krel_table;        // relative conductivity [-] (index 0 unset)
  std::vector<soil_points> theta_at_suction;  // water content at the fixed suctions [-]
  std::vector<soil_points> suction_table;     // the fixed suctions [m] (index 0 unset)

  // Per layer 0..L; layer 0 repeats layer 1.
  std::vector<double> ksat;         // [m/s], scaled with depth
  std::vector<double> thickness;    // [m]
  std::vector<double> theta_sat;    // [-]
  std::vector<double> theta_res;    // [-]
  std::vector<double> Par_m;        // van Genuchten m [-]
  std::vector<double> Par_n;        // van Genuchten n [-]
  std::vector<double> alpha;        // van Genuchten alpha [1/m]
  std::vector<double> Par_tau;      // Mualem exponent [-]
  std::vector<double> k_recession;  // base of the ksat depth scaling [1/m]; block form only

  double k_reduction = 0;     // one-line form: base of the ksat depth scaling
  double maxratio = 0;        // largest ksat ratio of neighbouring layers [-]
  double PMacroThresh = 1.0;  // [m/s] after reading (given in mm/h)
  double MacroCapacity = 0;   // [m/s] after reading (given in mm/h)
  double MacroDepth = 0;      // [m]
  double CapacityRedu = 1.0;  // [-]
  double GrainSizeDist[7] = {0.3333, 0.3333, 0.3334, 0, 0, 0, 0};  // sand, silt, clay, stones1..4

  // Reads a block-form row; throws soil_err::block_row after its messages.
  void ReadMultipleHorizons(diagstream& diag, const std::string& entry_text);
  // Reads a one-line row; throws soil_err::one_line_row after its messages.
  void ReadOneLineForm(diagstream& diag, const std::string& line, int table_format);
  // Tabulates water content and relative conductivity of one layer.
  void BuildLookupTables(int layer);

  // Suction [m] at water content theta: 0 at or above saturation, 150 at or below
  // the residual water content.
  double SuctionFromTheta(int layer, double theta) const noexcept;
  // Relative conductivity [-] at water content theta: 1 at or above saturation,
  // 0 below the residual water content.
  double KrelFromTheta(int layer, double theta) const noexcept;
  // Water content [-] at suction [m]: theta_sat at 0 or less, theta_res at 150 or more.
  double ThetaFromSuction(int layer, double suction) const noexcept;

 private:
  void AllocateLayers();
  void BuildAllTables();
  void ScaleKsatWithDepth();
};

// Effective saturation of van Genuchten at suction psi [m].
double VanGenuchtenSe(double psi, double alpha, double n, double m) noexcept;
// Relative conductivity of Mualem-van Genuchten at effective saturation se.
double MualemKrel(double se, double m, double tau) noexcept;

// Reads the soil table from a file positioned after its section head: the row count,
// then the rows. Entry 0's code holds the row count.
std::unique_ptr<soil_table_entry[]> ReadSoilTable(std::FILE* file, diagstream& diag,
                                                  const std::string& object_name, int table_format);
