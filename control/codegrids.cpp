/*
 * Rewrites a grid of table codes in place as a grid of table row numbers. A first pass over the
 * model area logs and throws at the first cell whose code no row has; the second pass starts only
 * when the first has found nothing, so a rejected grid keeps its codes. Both passes read a cell
 * through the same conversion and therefore agree on its code. The zone grid in registry entry 1
 * must be loaded beforehand, since it decides which cells are checked.
 */
#include "control/codegrids.h"

#include <climits>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "framework/modelobject.h"

namespace {

const std::string separator(71, '-');

// The code a cell value stands for, false when it is no integer code at all.
bool CellCode(float value, int& code) {
  // Truncation goes toward zero and comes before the range test: 3.7 gives 3 and -0.5 gives 0. The
  // test is made in double because float would round INT_MAX up to 2147483648 and let that value
  // through to an undefined cast.
  const double t = std::trunc(static_cast<double>(value));
  if (!(t >= INT_MIN && t <= INT_MAX)) return false;  // also NaN
  code = static_cast<int>(t);
  return true;
}

// Where the cell lies and what the table offers.
std::string CellFacts(const modelobject& owner, int r, int c, float value,
                      const std::vector<int>& codes) {
  constexpr std::size_t codes_shown = 20;
  std::string text = "at row " + std::to_string(r) + ", column " + std::to_string(c) +
                     ", a cell of the model area of the zone grid " +
                     owner.memory_grids[1].file_name;
  if (value == owner.nodata_value)
    text +=
        "; the value is the nodata value: every cell of the model area needs a code "
        "(fill code 1 on the grid's line fills such a cell from its neighbours)";
  text += "; the table's codes:";
  for (std::size_t i = 1; i < codes.size() && i <= codes_shown; ++i)
    text += " " + std::to_string(codes[i]);
  if (codes.size() > codes_shown + 1) text += " ...";
  if (codes.size() < 2) text += " none";
  return text;
}

}  // namespace

void RecodeGrid(modelobject& owner, int entry, const std::vector<int>& codes,
                const code_grid_kind& kind) {
  if (entry == 0) return;
  diagstream& diag = *owner.diag;
  const memory_grid& e = owner.memory_grids[entry];
  float** grid = e.grid;
  float** zones = owner.memory_grids[1].grid;
  const float nodata = owner.nodata_value;
  const int rows = owner.nrows, cols = owner.ncols;

  diag << kind.checking_log << "[end-entry]";
  // An empty vector gives -1 and one holding only element 0 gives 0; the loops over the rows then
  // do nothing, and the first cell that is checked fails.
  const int n = static_cast<int>(codes.size()) - 1;
  std::unordered_set<int> known;
  for (int i = 1; i <= n; ++i) known.insert(codes[i]);
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= cols; ++c) {
      if (!(zones[r][c] > nodata)) continue;
      const float value = grid[r][c];
      // For such a kind 0, negative values and NaN pass unchecked, while 0.4 is above 0 and is
      // looked up as code 0.
      if (kind.positive_only && !(value > 0)) continue;
      int code = 0;
      if (CellCode(value, code) && known.count(code)) continue;
      diag << "FATAL: \n"
           << separator << "\n"
           << kind.what << " " << value << " in grid " << e.file_name << " (" << e.identifier
           << ")\nis not present in " << kind.where << " \n"
           << separator << "\n\n"
           << CellFacts(owner, r, c, value, codes) << "[end-entry]";
      throw kind.error_code;
    }
  }

  diag << kind.replacing_log << e.file_name << "[end-entry]";
  // Each cell is looked up by its value before any replacement, so an index that equals
  // another row's code is never replaced again; of equal codes the last row wins.
  std::unordered_map<int, int> index_of;
  // With the codes 7, 2, 1 the map holds 7 to 1 and 1 to 3: a cell of 7 becomes 1 and is not
  // carried on to 3.
  for (int i = 1; i <= n; ++i) {
    if (codes[i] == i) continue;
    diag << codes[i] << " replaced by " << i << " ..."
         << "[end-entry]";
    index_of[codes[i]] = i;
  }
  if (index_of.empty()) return;
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= cols; ++c) {
      int code = 0;
      if (!CellCode(grid[r][c], code)) continue;
      const auto found = index_of.find(code);
      if (found != index_of.end()) grid[r][c] = static_cast<float>(found->second);
    }
  }
}
