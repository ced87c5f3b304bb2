// Code grids: "landuse", "soil_types" and "irrigation_codes" are read holding table
// codes; after the tables are read every code used in the model domain is checked
// against its table and every cell is rewritten to the 1-based index of its table row,
// so that sub-models take a row directly by the cell value.
//
// A cell value that is not a whole number stands for its truncated value.
#pragma once

#include <vector>

class modelobject;

// A cell code missing from its table.
namespace code_grid_err {
inline constexpr int landuse = 31, multilayer = 311, soil = 32, irrigation = 31;
}

// How one kind of code grid is checked and logged.
struct code_grid_kind {
  const char* checking_log;   // logged before the check
  const char* replacing_log;  // logged before the replacement, followed by the file name
  const char* what;           // names a cell value in the failure message
  const char* where;          // names the table in the failure message
  int error_code;             // thrown when an active cell's code is missing
  bool positive_only;         // only cells above 0 are checked (0 or less: none)
};

inline constexpr code_grid_kind landuse_code_grid = {"1.: checking codes in land use grid",
                                                     "2.:replacing codes in land use grid ",
                                                     "land use",
                                                     "the land use table in the control file",
                                                     code_grid_err::landuse,
                                                     false};
inline constexpr code_grid_kind multilayer_code_grid = {
    "1.: checking codes in land use grid",
    "2.:replacing codes in land use grid ",
    "land use",
    "the multilayer-landuse-table in the control file",
    code_grid_err::multilayer,
    false};
inline constexpr code_grid_kind soil_code_grid = {"1.: checking soil type codes",
                                                  "2.:replacing soil type codes ",
                                                  "soil type",
                                                  "the control file",
                                                  code_grid_err::soil,
                                                  false};
inline constexpr code_grid_kind irrigation_code_grid = {"1.: checking codes in irrigation grid",
                                                        "2.:replacing codes in irrigation grid ",
                                                        "irrigation type",
                                                        "the irrigation table in the control file",
                                                        code_grid_err::irrigation,
                                                        true};

// Checks and recodes the grid of registry entry `entry` of owner (nothing when 0).
// codes[i] is the code of table row i, i = 1..codes.size() - 1 ([0] is not a row).
// Active cells are those whose zone-grid value is above the nodata value; every cell,
// active or not, whose code is a row's code gets that row's index. A row whose code is
// its own index changes nothing, and a cell is replaced at most once.
void RecodeGrid(modelobject& owner, int entry, const std::vector<int>& codes,
                const code_grid_kind& kind);
