// The run-wide sections: output settings, output list, coordinates, meteorological
// names, model time and the sub-step count.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "control/defltuzr.h"
#include "framework/calendar.h"
#include "framework/textio.h"

namespace {

inline constexpr int err_output_list_order = 97;
// So 95 becomes 1995 and 102 becomes 2002, while 1000 and above are taken as written.
inline constexpr long first_full_year = 1000;  // years below are two- or three-digit forms
inline constexpr long century_offset = 1900;
inline constexpr float minutes_per_day = 1440;

// The next blank-separated word (line ends skipped); the rest of its line is skipped.
std::string ReadWordSkipLine(FILE* file) {
  std::string word;
  textio::ReadToken(file, word);
  // An int, so that EOF stays distinct from the characters; without the EOF test a last line
  // lacking its line end would loop forever.
  int c = 0;
  while ((c = std::fgetc(file)) != EOF && c != '\n') {
  }
  return word;
}

// The text of an option line after its first "=", or after the key without one.
std::string OptionValue(const std::string& line, const char* key) {
  // Without an "=" the key must occur in the line, as the callers have tested; otherwise the
  // offset would be computed from npos. Blanks before the value are kept: "WriteAsciiGrids = 1"
  // gives " 1".
  const size_t equals = line.find('=');
  if (equals != std::string::npos) return line.substr(equals + 1);
  return line.substr(line.find(key) + std::char_traits<char>::length(key));
}

std::string DateText(long day, long month, long year, long hour) {
  return std::to_string(day) + "." + std::to_string(month) + "." + std::to_string(year) + " " +
         std::to_string(hour) + " h";
}

// Blank text gives an empty word, as begin then equals the size and substr still accepts it. A
// directory name ends at its first blank.
std::string FirstWord(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  size_t end = begin;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(begin, end - begin);
}

}  // namespace

void defaultini::ReadGlobalSections(const std::string& compiled) {
  OpenControlFile(compiled, err::control_file_open, "Error opening");

  FindSection("[output_interval]", 1);
  const std::string interval_hint =
      "the first line of [output_interval] is the progress interval: a whole number of hours, "
      "1 or more, as 24 for a progress line a day";
  progress_interval = ReadInt("output control", interval_hint);
  if (progress_interval < 1) {
    ControlFileError("output control", name,
                     " (found " + std::to_string(progress_interval) + "; " + interval_hint + ")");
  }
  meteo_warnings = 0;
  ReadValue(control_file, "%d", &meteo_warnings, "warnings flag (0/1) in ");
  // The two flags fall back differently: a 7 turns the warnings on, but sets the discharge unit to
  // 0.
  if (meteo_warnings != 0 && meteo_warnings != 1) meteo_warnings = 1;
  ReadValue(control_file, "%d", &discharge_unit, "discharge unit flag (0/1) in ");
  if (discharge_unit != 0 && discharge_unit != 1) discharge_unit = 0;
  ReadValue(control_file, "%f", &min_to_int_end, "minutes to the end of the interval in ");
  if (min_to_int_end < 0) min_to_int_end = 0;
  // Beyond a day no step ends a day, and the hours of the stamps could not be shifted.
  if (!(min_to_int_end <= minutes_per_day)) {
    // The negated test brings NaN here as well; exactly 1440 passes.
    Fatal("error in control file, minutes to the end of the interval in [output_interval]: " +
              std::to_string(min_to_int_end) + " is more than a day (1440)",
          err::control_file);
  }

  // Option lines up to the first empty line; the keys are tested in this order.
  write_ascii_grids = 0;
  input_dir_text.clear();
  output_dir_text.clear();
  bool have_input_dir = false, have_output_dir = false;
  std::string line;
  while (textio::ReadLine(control_file, line) && !line.empty()) {
    // Keys are found anywhere in the line, and the first match takes it, so a line naming two keys
    // sets one option.
    if (line.find("WriteAsciiGrids") != std::string::npos) {
      const std::string value = OptionValue(line, "WriteAsciiGrids");
      char* end = nullptr;
      const long flag = std::strtol(value.c_str(), &end, 10);
      // When strtol finds no number, end stays at the start of the value and the flag keeps its 0.
      if (end != value.c_str()) write_ascii_grids = flag != 0 ? 1 : 0;
    } else if (line.find("InitialStateDirectory") != std::string::npos) {
      input_dir_text = FirstWord(OptionValue(line, "InitialStateDirectory"));
      have_input_dir = true;
    } else if (line.find("DefaultOutputDirectory") != std::string::npos) {
      output_dir_text = FirstWord(OptionValue(line, "DefaultOutputDirectory"));
      have_output_dir = true;
    }
  }
  // Taken after the loop, because a repeated option line assigns the string again and could
  // invalidate an earlier pointer. Null means the option is missing; an option without a value
  // gives an empty string instead.
  input_dir = have_input_dir ? input_dir_text.c_str() : nullptr;
  output_dir = have_output_dir ? output_dir_text.c_str() : nullptr;

  FindSection("[output_list]", 1);
  output_list_count = ReadCount("number of subbasins in output list");
  output_codes.clear();
  output_list = nullptr;
  if (output_list_count > 0) {
    // One entry more than the count, as codes are indexed from 1 and entry 0 stays unused.
    output_codes.assign(static_cast<size_t>(output_list_count) + 1, 0);
    for (int i = 1; i <= output_list_count; ++i) {
      ReadValue(control_file, "%d", &output_codes[i], "codes in output-list");
      // Strictly ascending, so a repeated code is refused too: 3, 7, 7 fails at the third code.
      if (i > 1 && output_codes[i] <= output_codes[i - 1]) {
        Fatal(
            "\nError in control file: order of subbasin codes in output_list!\n"
            "if output should be written for a specified set of subbasins,\n"
            "(specified by a statcode of 5 for averaging in time or 6 for summing in time)\n"
            "than the codes has to be arranged in ascendend order\n"
            ".look in [output_list]\n",
            err_output_list_order);
      }
    }
    // Points into output_codes, so that vector must not be resized while output_list is in use.
    output_list = output_codes.data();
  }

  FindSection("[coordinates]", 1);
  ReadValue(control_file, "%f", &latitude, "geographic latitude");
  ReadValue(control_file, "%f", &longitude, "geographic longitude");
  ReadValue(control_file, "%f", &reference_meridian, "reference meridian");
  ReadValue(control_file, "%f", &time_shift, "time shift of data time to lokal time");

  FindSection("[meteo_data_count]", 1);
  meteo_count = ReadCount("number of meteorological variables");

  FindSection("[meteo_names]", 1);
  // The empty entry 0 lets the names count from 1.
  meteo_names.assign(1, std::string());
  for (int i = 1; i <= meteo_count; ++i) {
    std::string word = ReadWordSkipLine(control_file);
    // A count beyond the names would take the next section's head, or nothing, for a name.
    if (word.empty() || word.front() == '[') {
      // The name that failed is number i, so i - 1 were read: with a count of 6 and four names,
      // the fifth read meets the next section and the message says 4.
      Fatal("error in control file, [meteo_names]: [meteo_data_count] gives " +
                std::to_string(meteo_count) +
                " meteorological variables, but [meteo_names] lists " + std::to_string(i - 1) +
                " names" +
                (word.empty() ? std::string(" before the end of the file")
                              : " before the section " + word) +
                "; one name a line, as many as the count",
            err::control_file);
    }
    meteo_names.push_back(std::move(word));
  }

  CloseControlFile(compiled);
}

void defaultini::ReadModelTime() {
  // Works on a control file that is already open, unlike ReadSubsteps, which opens and closes it
  // itself.
  FindSection("[model_time]", 1);
  ReadValue(control_file, "%ld", &start_hour, "starting hour in ");
  ReadValue(control_file, "%ld", &start_day, "starting day in ");
  ReadValue(control_file, "%ld", &start_month, "starting month in ");
  ReadValue(control_file, "%ld", &start_year, "starting year in ");
  ReadValue(control_file, "%ld", &end_hour, "end hour in ");
  ReadValue(control_file, "%ld", &end_day, "and day in ");
  ReadValue(control_file, "%ld", &end_month, "end month in ");
  ReadValue(control_file, "%ld", &end_year, "end year in ");

  // Done before the date checks, because the length of February depends on the full year.
  if (start_year < first_full_year) start_year += century_offset;
  if (end_year < first_full_year) end_year += century_offset;
  // A date that is no date is refused: limited, it would run other days than asked for.
  auto refuse = [&](const std::string& label, const std::string& what) {
    Fatal("error in control file, " + label + "[model_time]: " + what, err::control_file);
  };
  auto check_date = [&](long day, long month, long year, const char* day_label,
                        const char* month_label) {
    // The month is tested first, since DaysInMonth needs a real one for the day test.
    if (month < 1 || month > 12)
      refuse(month_label, std::to_string(month) + " is not a month (1 to 12)");
    if (day < 1 || day > calendar::DaysInMonth(year, month)) {
      refuse(day_label, std::to_string(day) + " is not a day of " + std::to_string(month) + "." +
                            std::to_string(year));
    }
  };
  check_date(start_day, start_month, start_year, "starting day in ", "starting month in ");
  check_date(end_day, end_month, end_year, "and day in ", "end month in ");
  // Both dates are compared as hours since one epoch, so an hour of 24 carries into the next day:
  // an end on 31.12.2000 at 24 h equals a start on 1.1.2001 at 0 h and is accepted, as only an
  // earlier end is refused.
  if (calendar::DaysSinceEpoch(end_year, end_month, end_day) * 24 + end_hour <
      calendar::DaysSinceEpoch(start_year, start_month, start_day) * 24 + start_hour) {
    refuse("end hour in ", "the end " + DateText(end_day, end_month, end_year, end_hour) +
                               " lies before the start " +
                               DateText(start_day, start_month, start_year, start_hour));
  }
}

int defaultini::ReadSubsteps() {
  // A copy, so that the name given to CloseControlFile is the one opened, even if the member
  // changes in between.
  const std::string file_name = control_file_path;
  OpenControlFile(file_name, err::control_file_open, "Error opening");
  try {
    // The 0 goes with an optional section: its absence is answered with one sub-step, where the
    // sections read with 1 have no such fallback.
    if (FindSection("[soil_surface_groundwater_substeps]", 0)) {
      ReadValue(control_file, "%d", &substeps,
                "sub step counter from [soil_surface_groundwater_substeps] not found");
    } else {
      substeps = 1;
    }
  } catch (...) {
    // An error while reading would skip the CloseControlFile below, so the file is dropped here;
    // the bare throw passes on the same exception.
    DropControlFile();
    throw;
  }
  CloseControlFile(file_name);
  return substeps;
}
