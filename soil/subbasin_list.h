// Per-subbasin parameter blocks of a control-file section: a list of subbasin codes in
// increasing order up to the largest one, then values for the subbasins listed; a subbasin
// not listed takes the values of the one before it. Code 0 cannot be listed and takes none.
#pragma once

#include <vector>

class modelobject;

namespace subbasin_list {

// Help text closing every error of a code list or its values.
extern const char grouping_hint[];

// What becomes of the subbasins before the first listed code when that is not the smallest
// code above 0.
enum class leading_zones {
  // They take the first values only when at least one subbasin lies between the smallest
  // and the first listed; next to it, the smallest is left unset.
  filled_across_gap,
  // They always take the first values.
  filled,
};

// Reads the code list from the model's open control file and skips the rest of its last
// line. Per subbasin index 1..nzones: >0 the code listed, -1 takes the values of the index
// before, 0 unset. A bad or unreadable code is fatal with error_code.
std::vector<int> ReadCodeList(modelobject& model, leading_zones rule, int error_code);

}  // namespace subbasin_list
