// The registry entries defaultini fills from the control file: the zone grid, the
// elevation model, the standard grids with their periodic re-reading, and the
// variable grids written every step.
#include <cstdio>
#include <sstream>

#include "control/defltuzr_kernels.h"

namespace {
constexpr int last_value_at_start = 9999;  // above every date field: the first step is a wrap
}

// -- kernels --

char PeriodicityUnit(const std::string& word) {
  for (const char unit : {'H', 'D', 'M', 'Y'})
    if (word.find(unit) != std::string::npos) return unit;
  return 0;
}

void ParseGridOptions(const std::string& options, memory_grid& entry) {
  entry.periodicity_n = -1;
  entry.periodicity_m = -1;
  entry.periodicity_unit = 0;
  entry.periodic_file_name.clear();
  entry.persistent = true;
  entry.restore_pending = false;
  entry.period_counter = 0;
  entry.subperiod_counter = 0;
  entry.last_value = last_value_at_start;

  const auto periodicity = options.find("periodicity");
  if (periodicity == std::string::npos) return;
  const auto eq = options.find('=', periodicity);
  if (eq != std::string::npos) {
    std::istringstream in(options.substr(eq + 1));
    int n = 0, m = 0;
    std::string unit;
    if (in >> n) entry.periodicity_n = n;
    if (in >> unit) entry.periodicity_unit = PeriodicityUnit(unit);
    if (in >> m) entry.periodicity_m = m;
  }
  // Persistence only means something for a grid that is re-read.
  const auto persistent = options.find("persistent");
  if (persistent == std::string::npos) return;
  const auto eq2 = options.find('=', persistent);
  if (eq2 == std::string::npos) return;
  std::istringstream in(options.substr(eq2 + 1));
  int keep = 1, steps = 0;
  if (in >> keep) entry.persistent = keep != 0;
  if (in >> steps) entry.restore_steps = steps;
}

periodic_action AdvancePeriodic(memory_grid& e, long hour, long day, long month) noexcept {
  long watched = 0;
  bool counts = true;
  switch (e.periodicity_unit) {
    case 'H':
    case 'D': watched = hour; break;  // a new day is a wrap of the hour
    case 'M': watched = day; break;
    case 'Y': watched = month; break;
    default: counts = false;
  }
  if (counts) {
    if (watched > e.last_value) {
      ++e.subperiod_counter;
    } else if (watched < e.last_value) {
      ++e.period_counter;
      e.subperiod_counter = 1;
    }
    e.last_value = static_cast<int>(watched);
  }
  if (e.period_counter == e.periodicity_n && e.subperiod_counter == e.periodicity_m) {
    e.period_counter = 0;
    e.subperiod_counter = 0;
    if (!e.persistent) {
      e.restore_counter = 0;
      e.restore_pending = true;
    }
    return periodic_action::reread;
  }
  if (e.restore_pending && ++e.restore_counter >= e.restore_steps) {
    e.restore_pending = false;
    return periodic_action::restore;
  }
  return periodic_action::none;
}

std::string DatedGridName(const std::string& file_name, long year, long month, long day, long hour) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "_%04ld%02ld%02ld%02ld", year, month, day, hour);
  return file_name + stamp;
}
