// Land-use table: one entry per land use with its seasonal parameters at Julian-day
// fixpoints, the dynamic-phenology parameters, root-water-uptake and stress
// parameters, interception capacity, soil tillage and surface-routing parameters.
//
// The table holds entries 0..n; entry 0 is no land use: its code holds n and its
// vegetation-period reset and write days are the table-wide ones. Land-use grid cells
// hold the index 1..n of their entry after recoding, never the code.
//
// Entries come in two forms. The block form names a method and gives "key = values;"
// items in braces:
//   1 meadow method VariableDayCount {
//     JulDays = 1 120 240 366; Albedo = ...; rsc = ...; ... }
// Methods: 1 one-line form, 2 VariableDayCount, 3..6 DynamicPhenology_1..4.
// The older one-line form gives code, name, albedo, twelve monthly canopy
// resistances and four fixpoints by position; it gets the block form's defaults for
// everything it does not give, so every sub-model finds every parameter.
//
// Every per-fixpoint array has the indices 0..n_f (n_f = fixpoint_count); index 0
// is the wrap-around value ([0] = [n_f], for days [n_f] - 366). In the one-line form
// rsc, rs_interception and rs_evaporation are monthly: [1..12] January..December,
// [0] = [12], [13] = [1].
//
// After reading the entry is read-only, except for the fields the seasonal
// evaluation and the dynamic phenology change (see "set after reading").
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class diagstream;

namespace landuse_err {
inline constexpr int entry = 29;          // an entry cannot be read
inline constexpr int julian_day = 150;    // a date outside the year
inline constexpr int fixpoint_day = 152;  // a shifted fixpoint day outside -1..366
inline constexpr int month = 154;         // a month outside 1..12 in the monthly form
}  // namespace landuse_err

namespace landuse_method {
inline constexpr int one_line = 1, variable_day_count = 2, dynamic_phenology_1 = 3,
                     dynamic_phenology_2 = 4, dynamic_phenology_3 = 5, dynamic_phenology_4 = 6;
}

// Values a block entry takes for keys it does not give; one-line entries take them too.
namespace landuse_default {
inline constexpr float rs_interception_s_per_m = 20.0f;
inline constexpr float rs_evaporation_s_per_m = 200.0f;
inline constexpr int no_tillage_day = -9999;
inline constexpr int cultivation = 3;  // other
inline constexpr float stem_diameter = 0.01f;
inline constexpr float residue_coverage = 0.01f;
inline constexpr float crop_dist = 0.3f;
inline constexpr float k_st = 10.0f;
inline constexpr float c_wr = 1.5f;
inline constexpr std::array<float, 4> rough_coeff = {0.0f, 0.0198f, 0.712f, 0.142f};
inline constexpr double dp2_offset_1_degC = -3.4;
inline constexpr double dp2_offset_2_degC = 12.0;
// One-line form only.
inline constexpr float one_line_treduwet = 0.95f;
inline constexpr std::array<float, 5> one_line_altdep = {-0.025f, 0.025f, 0.025f, -0.025f, -0.025f};
}  // namespace landuse_default

// Surface-routing cultivation classes.
namespace landuse_cultivation {
inline constexpr int conserving = 1, nonconserving = 2, other = 3;
}

struct landuse_table_entry {
  landuse_table_entry() = default;
  explicit landuse_table_entry(int code) : code(code) {}

  // -- reading ---------------------------------------------------------------------
  // Fills the entry from a block text (head line up to its "}"); method_name is one of
  // the five block method names. Throws landuse_err::entry after its messages.
  void ReadBlockForm(diagstream& diag, const std::string& entry_text,
                     const std::string& method_name);
  // Fills the entry from one line of the one-line form; table format 2 adds root
  // distribution and dry-stress suction. Throws landuse_err::entry after its message.
  void ReadOneLineForm(diagstream& diag, const std::string& line, int table_format);

  // -- accessors the sub-models call -----------------------------------------------
  const std::string& GetName() const { return name; }
  int GetCode() const { return code; }
  float GetRootDist() const { return RootDist; }
  float GetHReduDry() const { return HReduDry; }
  float GetTReduWet() const { return TReduWet; }
  float GetLimitReduWet() const { return LimitReduWet; }
  float GetIntercepCap() const { return IntercepCap; }
  // count: tillage days 1..count; days: the array [0..count] ([0] = [count] - 366).
  void GetSoilTillage(int& count, const int*& days) const {
    count = SoilTillage_count;
    days = SoilTillage.empty() ? nullptr : SoilTillage.data();
  }
  int GetSR_cultivation() const { return SR_cultivation; }
  float GetSR_CropDistX() const { return SR_CropDistX; }
  float GetSR_CropDistY() const { return SR_CropDistY; }
  float GetSR_K_ST() const { return SR_K_ST; }
  float GetSR_C_WR() const { return SR_C_WR; }
  void GetSR_rough_coeff1(float& c1, float& c2, float& c3) const {
    c1 = SR_rough_coeff1[1], c2 = SR_rough_coeff1[2], c3 = SR_rough_coeff1[3];
  }
  void GetSR_rough_coeff2(float& c1, float& c2, float& c3) const {
    c1 = SR_rough_coeff2[1], c2 = SR_rough_coeff2[2], c3 = SR_rough_coeff2[3];
  }

  // -- accessors of the land-use grids and the phenology ----------------------------
  int GetMethod() const { return method; }
  int GetFixpointCount() const { return fixpoint_count; }
  const int* GetJulDays() const { return DataOrNull(JulDays); }
  int GetJulDay(int i) const { return InFixpoints(i, JulDays) ? JulDays[i] : -1; }
  const float* GetAltDeps() const { return DataOrNull(AltDep); }
  float GetAltDep(int i) const { return InFixpoints(i, AltDep) ? AltDep[i] : 0.0f; }
  // Null unless the method is DynamicPhenology_3.
  const float* GetForcingThresholds() const { return DataOrNull(ForcingThreshold); }
  float GetForcingThreshold(int i) const {
    return method == landuse_method::dynamic_phenology_3 && InFixpoints(i, ForcingThreshold)
               ? ForcingThreshold[i]
               : -1.0f;
  }
  float GetStressFactorDynPhen() const { return StressFactorDynPhen; }
  int GetTStartOffset() const { return tstart_offset; }
  void SetTStartOffset(int offset) { tstart_offset = offset; }
  int GetTStartFixpoint() const { return tstart_fixpoint; }
  int GetForcingActive() const { return forcing_active; }
  void SetForcingActive(bool active) { forcing_active = active; }
  float GetFStar() const { return FStar; }
  int GetJDReset_TStart() const { return JDReset_TStart; }
  int GetmaxStartJDforDP1() const { return maxStartJDforDP1; }
  int GetDP1_t1_dorm() const { return DP1_t1_dorm; }
  float GetDP1_T_Bf() const { return DP1_T_Bf; }
  int GetDP2_t0_dorm() const { return DP2_t0_dorm; }
  int GetDP2_t1_dorm() const { return DP2_t1_dorm; }
  float GetDP2_T_Bc() const { return DP2_T_Bc; }
  float GetDP2_T_Bf() const { return DP2_T_Bf; }
  float GetDP2_Par_a() const { return DP2_Par_a; }
  float GetDP2_Par_b() const { return DP2_Par_b; }
  float GetDP2_Offset_1() const { return DP2_Offset_1; }
  float GetDP2_Offset_2() const { return DP2_Offset_2; }
  int GetDP4_t0_dorm() const { return DP4_t0_dorm; }
  int GetDP4_t1_dorm() const { return DP4_t1_dorm; }
  float GetDP4_T0() const { return DP4_T0; }
  float GetDP4_T1() const { return DP4_T1; }
  float GetDP4_Par_a() const { return DP4_Par_a; }
  float GetDP4_Par_b() const { return DP4_Par_b; }
  float GetDP4_T_xylstop() const { return DP4_T_xylstop; }
  int GetDP4_t_xs1() const { return DP4_t_xs1; }
  int GetDP4_SPSLF() const { return DP4_SPSLF; }
  int GetStartVegetationPeriodForBalance() const { return StartVegetationPeriodForBalance; }
  int GetStopVegetationPeriodForBalance() const { return StopVegetationPeriodForBalance; }
  int GetJDVegetationResetForBalance() const { return JDVegetationResetForBalance; }
  void SetJDVegetationResetForBalance(int day) { JDVegetationResetForBalance = day; }
  int GetJDVegetationWriteForBalance() const { return JDVegetationWriteForBalance; }
  void SetJDVegetationWriteForBalance(int day) { JDVegetationWriteForBalance = day; }
  void SetCode(int c) { code = c; }
  void SetStartTimes(float**** times, int depth) { start_times = times, start_time_depth = depth; }
  void SetPhenoStart(float*** const& grids) { pheno_start = grids; }
  void SetForcingThresholdGrid(float*** const& grids) { forcing_threshold_grid = grids; }
  void SetForcingSum(float*** const& grids) { forcing_sum = grids; }

  // -- values by date (landuse_dates.cpp) ------------------------------------------
  // Pure lookups: the shifted fixpoint days and the February length live in the call,
  // so sub-models may call them from parallel loops. Row and column are 1-based, layer
  // 1 is the top layer, elevation in m. Julian days follow the Gregorian calendar.
  //
  // Day of the year of a date; a month above 12 counts as December. Throws
  // landuse_err::julian_day for a result outside 0..366.
  int JulianDay(long day, long month, long year) const;
  // Day of fixpoint i (0..n_f) after the altitude shift and the TStart placement (tstart:
  // the cell's phenological start, -1 when none); index 0 is the unshifted last fixpoint
  // a year earlier. Throws landuse_err::fixpoint_day for a day outside -1..366.
  int ShiftedFixpointDay(diagstream& diag, int i, int tstart, float elevation) const;
  // Index of the fixpoint that ends the interval holding the day (n_f + 1: after the last);
  // checks every shifted day first.
  int FindFixpoint(diagstream& diag, int julian_day, int tstart, float elevation) const;

  float GetAlbedoForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                              float elevation) const;
  float GetRootDepthForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                                 float elevation) const;
  float GetVCFForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                           float elevation) const;
  float GetLAIForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                           float elevation) const;
  float GetZ0ForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                          float elevation) const;
  float GetResidCovrgForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                                  float elevation) const;
  float GetStemDiameterForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                                    float elevation) const;
  float GetRsEvaporationForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                                     float elevation) const;
  float GetRsInterceptionForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                                      float elevation) const;
  float GetRscForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                           float elevation) const;

  float GetAlbedoForDate(diagstream& diag, long day, long month, long year, int layer,
                         float elevation, int row, int col) const;
  float GetRootDepthForDate(diagstream& diag, long day, long month, long year, int layer,
                            float elevation, int row, int col) const;
  float GetVCFForDate(diagstream& diag, long day, long month, long year, int layer, float elevation,
                      int row, int col) const;
  float GetLAIForDate(diagstream& diag, long day, long month, long year, int layer, float elevation,
                      int row, int col) const;
  float GetZ0ForDate(diagstream& diag, long day, long month, long year, int layer, float elevation,
                     int row, int col) const;
  float GetResidCovrgForDate(diagstream& diag, long day, long month, long year, int layer,
                             float elevation, int row, int col) const;
  float GetStemDiameterForDate(diagstream& diag, long day, long month, long year, int layer,
                               float elevation, int row, int col) const;
  // The three resistances of a one-line entry are monthly values; the others by fixpoint.
  float GetRsEvaporationForDate(diagstream& diag, long day, long month, long year, int layer,
                                float elevation, int row, int col) const;
  float GetRsInterceptionForDate(diagstream& diag, long day, long month, long year, int layer,
                                 float elevation, int row, int col) const;
  float GetRscForDate(diagstream& diag, long day, long month, long year, int layer, float elevation,
                      int row, int col) const;

  // Vegetation-period tests: the day when it starts (stops) the cell's period, -1 when it
  // does not, 0 when the land use has no start (stop) fixpoint.
  float VegetationStartForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                                    float elevation) const;
  float VegetationStopForJulianDay(diagstream& diag, int julian_day, int layer, int row, int col,
                                   float elevation) const;
  float VegetationStartForDate(diagstream& diag, long day, long month, long year, int layer,
                               float elevation, int row, int col) const;
  float VegetationStopForDate(diagstream& diag, long day, long month, long year, int layer,
                              float elevation, int row, int col) const;

  // -- fields ----------------------------------------------------------------------
  std::string name;          // one word; evapotranspiration compares it with "pineforest"
  int code = 0;              // land-use code; entry 0: number of land uses
  int method = 0;            // see landuse_method
  int fixpoint_count = 0;    // n_f
  int start_time_depth = 0;  // fixpoint slots per cell of start_times
  int StartVegetationPeriodForBalance = 0;    // fixpoint index; 0: no vegetation period
  int StopVegetationPeriodForBalance = 1000;  // fixpoint index; 0: no end test
  int JDVegetationResetForBalance = 1;        // [Julian day]; entry 0: the table-wide day
  int JDVegetationWriteForBalance = 0;        // [Julian day]; entry 0: the table-wide day

  // Borrowed from the land-use parameter grids (dynamic phenology only), never freed here.
  float**** start_times = nullptr;            // per layer a stack [slot][row][col] of fixpoint days
  float*** pheno_start = nullptr;             // per layer: day of the phenological start
  float*** forcing_threshold_grid = nullptr;  // per layer: forcing threshold
  float*** forcing_sum = nullptr;             // per layer: sum of forcing units

  int tstart_offset = 0;  // [d] offset of the TStart fixpoint; -1 after a block read
  int tstart_fixpoint =
      0;  // DynamicPhenology_1, _2, _4: first fixpoint with a negative day, -1 none

  // Per fixpoint [0..n_f] (rsc, rs_* monthly [0..13] in the one-line form).
  std::vector<int> JulDays;             // [Julian day]
  std::vector<int> JulDays_work;        // shifted copy of JulDays, rewritten per evaluation
  std::vector<float> rsc;               // surface canopy resistance [s/m]
  std::vector<float> rs_interception;   // interception resistance [s/m]
  std::vector<float> rs_evaporation;    // soil evaporation resistance [s/m]
  std::vector<float> Albedo;            // [-]
  std::vector<float> LAI;               // leaf area index [m2/m2]
  std::vector<float> Z0;                // roughness length [m]
  std::vector<float> VCF;               // vegetation coverage fraction [-]
  std::vector<float> RootDepth;         // root depth [m]
  std::vector<float> AltDep;            // fixpoint day shift per metre above 400 m [d/m]
  std::vector<float> ForcingThreshold;  // DynamicPhenology_3 only; < 0: fixed day

  float RootDist = 0;      // root distribution parameter of the soil model [-]
  float HReduDry = 0;      // suction at which dry stress begins [m]
  float TReduWet = 0;      // saturation fraction above which wet stress begins [-]
  float LimitReduWet = 0;  // uptake reduction factor at saturation [-]

  // Dynamic phenology.
  float FStar = 0;         // forcing threshold ("F*")
  int JDReset_TStart = 0;  // [Julian day] restart of the phenology
  int DP1_t1_dorm = 0;     // [Julian day] forcing summed from
  float DP1_T_Bf = 0;      // base temperature of forcing [degC]
  int DP2_t0_dorm = 0;     // [Julian day] chilling summed from
  int DP2_t1_dorm = 0;     // [Julian day] forcing summed from
  float DP2_T_Bc = 0;      // peak of the chilling function [degC]
  float DP2_T_Bf = 0;      // base temperature of forcing [degC]
  float DP2_Par_a = 0;     // forcing threshold = a * exp(b * chilling sum)
  float DP2_Par_b = 0;
  float DP2_Offset_1 = 0;  // lower chilling limit [degC]
  float DP2_Offset_2 = 0;  // upper chilling limit [degC]
  int DP4_t0_dorm = 0;     // [Julian day] chilling days counted from
  int DP4_t1_dorm = 0;     // [Julian day] forcing summed from
  float DP4_T0 = 0;        // chilling day at or below [degC]
  float DP4_T1 = 0;        // base temperature of forcing [degC]
  float DP4_Par_a = 0;     // forcing threshold = a + b * ln(chilling days)
  float DP4_Par_b = 0;
  float DP4_T_xylstop = 0;        // end-of-season temperature threshold [degC]
  int DP4_t_xs1 = 0;              // [Julian day] first day of the end-of-season test
  int DP4_SPSLF = 0;              // fixpoint index that the end-of-season test moves
  int maxStartJDforDP1 = 0;       // [Julian day] latest phenological start
  bool forcing_active = false;    // set and cleared by the dynamic phenology
  float StressFactorDynPhen = 0;  // soil-moisture stress factor of the forcing sum [-]

  float IntercepCap = -1;  // interception capacity per unit LAI [mm]; -1: not given

  std::vector<int> SoilTillage;  // tillage days [0..count], [0] = [count] - 366
  int SoilTillage_count = 0;
  int SR_cultivation = 0;              // see landuse_cultivation
  std::vector<float> SR_StemDiameter;  // per fixpoint [m]
  std::vector<float> SR_ResidCovrg;    // residue coverage per fixpoint [-]
  float SR_CropDistX = 0;              // crop distance in x [m]
  float SR_CropDistY = 0;              // crop distance in y [m]
  float SR_K_ST = 0;
  float SR_C_WR = 0;
  std::array<float, 4> SR_rough_coeff1 = {};  // [1..3]; [0] = [3] when given
  std::array<float, 4> SR_rough_coeff2 = {};

 private:
  template <class T>
  static const T* DataOrNull(const std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
  }
  template <class T>
  bool InFixpoints(int i, const std::vector<T>& v) const {
    return i >= 0 && i <= fixpoint_count && static_cast<std::size_t>(i) < v.size();
  }
  void ApplyBlockDefaults(std::size_t fixpoint_slots, std::size_t resistance_slots);
  void ReadBlockKeys(diagstream& diag, const std::string& text);
  void ReadJulDays(diagstream& diag, const std::string& text);
  void ReadSoilTillage(const std::string& text);
};

// Linear interpolation between the fixpoints (x0, y0) and (x1, y1) at x, in double,
// rounded to float once; y0 when x0 == x1; no clamping outside [x0, x1].
float InterpolateFixpoints(double x0, double y0, double x1, double y1, double x) noexcept;

// Reads [landuse_table] from a file positioned after its section head: the row count,
// then the entries. table gets entries 0..n before the entries are read, so a failing
// entry leaves the entries read so far in it. Entry 0's code holds n; its reset and
// write days are the first positive ones of the entries (1 and 365 when none).
void ReadLanduseTable(std::FILE* file, diagstream& diag, const std::string& object_name,
                      int table_format, std::unique_ptr<landuse_table_entry[]>& table);
