#include "soil/subbasin_list.h"

#include <cstdio>
#include <string>

#include "framework/modelobject.h"

namespace subbasin_list {

const char grouping_hint[] =
    "\npossible error by using the same parameters\nfor groups of subbasins:\nat least the first "
    "AND the last subbasin code have\nto be specified with all their parameters like this:\n(if "
    "the smallest code is 1 and the largest code is 8)\n1\t8\n3\t3\n8\t8\n14\t14\n0.4\t0.4\n0.01\t"
    "0.01\n0.1\t0.1\n..\t..\nThen, to all subcatchments with zone-codes ranging from 1 to 7 the "
    "\nparameters of subbasin 1 will be assigned!";

namespace {

// The code whose subbasin is zone index z.
int CodeOf(const modelobject& model, int z) {
  for (int code = 0; code <= model.max_zone_code; ++code)
    if (model.zone_index[code] == z) return code;
  return 0;
}

}  // namespace

std::vector<int> ReadCodeList(modelobject& model, leading_zones rule, int error_code) {
  const auto fail = [&](const std::string& text) {
    model.Fatal("\n-----------------error------------\n" + text + grouping_hint, error_code);
  };
  // Code 0 cannot be listed, so it takes no values: the list's rules start at the smallest
  // code above 0, as they would without code 0 in the grid.
  const int first_zone = model.zone_index[0] == 1 ? 2 : 1;
  const int first_filled = first_zone + (rule == leading_zones::filled ? 1 : 2);
  std::vector<int> listed(model.nzones + 1, 0);
  int last = 0, previous_zone = 0;
  for (;;) {
    int code = 0;
    if (std::fscanf(model.control_file, "%d", &code) != 1)
      fail("error reading code[" + std::to_string(last) + "] for " + model.name);
    if (code < 1 || code > model.max_zone_code || model.zone_index[code] == 0)
      fail("error! there is no code " + std::to_string(code) + " (from " + model.control_file_path +
           ") for a subbasin in " + model.name);
    last = code;
    const int zone = model.zone_index[code];
    if (previous_zone == 0 && zone >= first_filled) {
      // The first values are read for the smallest listable subbasin and copied up to this one.
      listed[first_zone] = CodeOf(model, first_zone);
      for (int k = first_zone + 1; k <= zone; ++k) listed[k] = -1;
    } else {
      for (int k = previous_zone + 1; k < zone && previous_zone > 0; ++k) listed[k] = -1;
      listed[zone] = code;
    }
    previous_zone = zone;
    if (code >= model.max_zone_code) break;
  }
  int ch = 0;
  while ((ch = std::fgetc(model.control_file)) != EOF && ch != '\n') {
  }
  return listed;
}

}  // namespace subbasin_list
