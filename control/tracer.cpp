// Reading of [substance_transport] into the tracer table.
#include "control/tracer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "framework/textio.h"

namespace {

// The first three codes are passed to Fatal; the last is what the constructor reports for an
// exception that is not an int.
inline constexpr int err_tracer_parameter = 56, err_too_many_tracers = 58, err_tracer_name = 59,
                     err_unexpected_tracer = 103;
// Marks a tracer without decay. It is negative, so it cannot be mistaken for a half time read from
// the file, which must be above 0.
inline constexpr double no_half_time = -9999.0;  // [d]

bool Contains(const std::string& text, const char* key) {
  return text.find(key) != std::string::npos;
}

// The next blank-separated word of text from pos on; pos moves behind it.
std::string NextWord(const std::string& text, size_t& pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  const size_t begin = pos;
  while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  return text.substr(begin, pos - begin);
}

// A number as "%lf" reads it, starting at pos; pos moves behind it on success.
bool ReadNumber(const std::string& text, size_t& pos, double& value) {
  const char* begin = text.c_str() + pos;
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  // strtod skips leading blanks and leaves end at begin when it finds no number; pos and value
  // then stay as they were. In " 8 d" it stops behind the 8, where NextWord can pick up the unit.
  if (end == begin) return false;
  value = v;
  pos += static_cast<size_t>(end - begin);
  return true;
}

// pos is taken by value, since the callers need no position behind the number. Reading stops at
// the first character that is no digit.
bool ReadInteger(const std::string& text, size_t pos, int& value) {
  const char* begin = text.c_str() + pos;
  char* end = nullptr;
  const long v = std::strtol(begin, &end, 10);
  if (end == begin) return false;
  value = static_cast<int>(v);
  return true;
}

// Three characters of the first word, lower case, padded with '_'.
std::string TracerName(const std::string& line) {
  // "Chloride" gives "chl", "No" gives "no_" and an empty line gives "___". Only A to Z are
  // lowered, whatever the locale.
  size_t pos = 0;
  std::string name = NextWord(line, pos).substr(0, 3);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  name.resize(3, '_');
  return name;
}

}  // namespace

// Does the whole reading during construction and turns exceptions into error. table_out receives a
// pointer into this object's entries, so it is valid only while the object lives and until
// FreeMemory.
tracer_ini_class::tracer_ini_class(int& error, diagstream* diag, const std::string& compiled_path,
                                   int& ntracers_out, tracer_info_table& table_out,
                                   unsigned char write_ascii_grids, const char* input_dir,
                                   const char* output_dir)
    : modelobject(diag, compiled_path, write_ascii_grids, input_dir, output_dir) {
  error = 0;
  try {
    name = "tracer_ini";
    ReadSection();
    ntracers_out = ntracers;
    table_out = table;
  } catch (int code) {
    error = code;
  } catch (...) {
    error = err_unexpected_tracer;
  }
  // An exception can leave ReadSection with the file still open. ReadSection clears control_file
  // right after its own fclose, so the file is not closed twice.
  if (error != 0 && control_file) {
    std::fclose(control_file);
    control_file = nullptr;
  }
}

// Opens the control file, finds the section, reads the count and then one line per tracer. The
// steps rely on Fatal not returning: nothing after a failed check handles the bad value.
void tracer_ini_class::ReadSection() {
  control_file = std::fopen(control_file_path.c_str(), "r");
  if (!control_file) Fatal("error opening " + control_file_path, err::control_file_open);

  FindSection("[substance_transport]", 1);
  ReadValue(control_file, "%i", &ntracers, " number of tracers in ");
  // The limit is tested before the count is used to size entries.
  if (ntracers > max_tracers) {
    Fatal(
        "not more than 9 tracer species are allowed at one time (they need a very lot of "
        "memory!)",
        err_too_many_tracers);
  }
  // With a count of 0 entries stays empty and table stays null, but the file is still closed
  // below.
  if (ntracers > 0) {
    // One entry more than the count lets tracer j sit at index j: 3 tracers give 4 entries, of
    // which 1 to 3 are filled. table is taken after the sizing, because resizing the vector again
    // could move its storage.
    entries.assign(static_cast<size_t>(ntracers) + 1, tracer_info_entry{});
    table = entries.data();
    std::string line;
    for (int j = 1; j <= ntracers; ++j) {
      *diag << "reading parameters for tracer " << j << " ..."
            << "[end-entry]";
      textio::ReadLine(control_file, line);
      ReadTracer(j, line);
      *diag << "done."
            << "[end-entry]";
    }
  }

  const int rc = std::fclose(control_file);
  // Cleared before rc is tested, so that the constructor does not close the file again when Fatal
  // reports the failed close.
  control_file = nullptr;
  if (rc != 0) Fatal("error closing " + control_file_path, err::control_file_close);
}

// Fills entries[j] from one line. Each key is searched from the start of the line, so the keys may
// stand in any order, but the name has to be the first word. The first failed check ends the
// reading and leaves the entry partly filled.
void tracer_ini_class::ReadTracer(int j, const std::string& line) {
  const std::string tracer = std::to_string(j);
  tracer_info_entry& e = entries[j];
  auto fail = [&](const std::string& text) { Fatal(text, err_tracer_parameter); };

  e.name = TracerName(line);
  // Only the tracers read so far are compared. "chloride" and "Chlorine" both shorten to "chl" and
  // are refused.
  for (int i = 1; i < j; ++i) {
    if (entries[i].name != e.name) continue;
    Fatal("\n----------- ERROR in substance_transport ---------\n\nsubstance #" + tracer +
              " and substance #" + std::to_string(i) +
              " have the same\nfirst 3 chars (lowercase) in its name (" + e.name + " <-> " +
              entries[i].name + ")\n\n--------------------------------------------------\n",
          err_tracer_name);
  }

  // A count that is too high makes the reader take a line that describes no tracer, and the
  // missing key words are the first sign of it.
  const std::string count_hint =
      "\n(may be, the number of tracers (" + std::to_string(ntracers) + ") is wrong?";
  // "non_radioactive" contains "radioactive", so the plain word is tested first.
  if (!Contains(line, "radioactive")) {
    fail("error reading parameters for tracer " + tracer +
         ":\n need a key word \"radioactive\" or \"non_radioactive\"" + count_hint + "\n");
  }
  if (Contains(line, "non_radioactive")) {
    e.radioactive = 0;
    e.half_time = no_half_time;
  } else {
    e.radioactive = 1;
    const size_t key = line.find("half_time");
    if (key == std::string::npos) {
      fail("error in tracer_info_table tracer " + tracer +
           ": need a \"half_time = xxxx d\" sequence!");
    }
    size_t pos = line.find('=', key);
    if (pos == std::string::npos) {
      fail("error reading half_time for tracer " + tracer + ": no \"half_time =\" found!");
    }
    ++pos;
    double days = 0;
    const bool have_number = ReadNumber(line, pos, days);
    // The unit stays empty when the number cannot be read, so one test covers a missing number and
    // a missing unit.
    const std::string unit = have_number ? NextWord(line, pos) : std::string();
    if (unit.empty()) fail("error reading half_time for tracer " + tracer);
    if (unit != "d") {
      fail("error reading half_time for tracer " + tracer + ": no \"d\" for measure found!");
    }
    // Written as a negation so that a NaN, which strtod accepts as "nan", is refused too.
    if (!(days > 0)) fail("error in half_time for tracer " + tracer + ": must be greater than 0!");
    e.half_time = days;
  }

  // The same substring test as for the decay: "non_evaporating" contains "evaporating", so this
  // finds either word and the next line tells them apart.
  if (!Contains(line, "evaporating")) {
    fail("error reading parameters for tracer " + tracer +
         ":\n need a key word \"evaporating\" or \"non_evaporating\"" + count_hint);
  }
  e.evaporating = Contains(line, "non_evaporating") ? 0 : 1;

  // Position behind the '=' that follows a number key.
  auto value_of = [&](const char* key) {
    const size_t at = line.find(key);
    if (at == std::string::npos) {
      fail("error reading parameters for tracer " + tracer + ":\nneed a key word \"" + key +
           " = xxxx\"");
    }
    const size_t equals = line.find('=', at);
    if (equals == std::string::npos) {
      fail(std::string("error reading ") + key + " for tracer " + tracer + ": no \"" + key +
           " =\" found!");
    }
    return equals + 1;
  };
  // Reads the number behind the "=" of key; suffix only ends the error message.
  auto number_of = [&](const char* key, const char* suffix) {
    size_t pos = value_of(key);
    double value = 0;
    if (!ReadNumber(line, pos, value)) {
      fail(std::string("error reading ") + key + " for tracer " + tracer + suffix);
    }
    return value;
  };

  e.min_conc = number_of("min_conc", "");
  {
    size_t pos = value_of("max_conc");
    double value = 0;
    std::string unit = "kg/kg";
    if (ReadNumber(line, pos, value)) {
      // The word after the number is taken as the unit, whatever it is, so another key directly
      // behind the number is refused as a wrong measure. "kg/kg" stands in when the line ends
      // there. The unit is checked but not stored, and the value is kept as written.
      if (std::string word = NextWord(line, pos); !word.empty()) unit = word;
    }
    if (unit != "mg/l" && unit != "g/l" && unit != "kg/kg" && unit != "Kg/Kg") {
      fail("error reading max_conc for tracer " + tracer +
           ":\nwrong measure (only mg/l, g/l or kg/kg resp. no measure are allowed!)\nread "
           "here: " +
           unit);
    }
    e.max_conc = value;
  }
  e.soilini = number_of("soilini", "!");
  e.gwini = number_of("gwini", "!");

  // Fixed keys, written with one blank before the '='; the value follows directly.
  auto fixed_value = [&](const char* key) {
    // "statcode =" is 10 characters long, so in "statcode = 2024" the value is read from offset 10
    // on, and its leading blank is skipped by the readers. "statcode=2024" is not found.
    const std::string pattern = std::string(key) + " =";
    const size_t at = line.find(pattern);
    if (at == std::string::npos) {
      fail(std::string("error reading ") + key + " for tracer " + tracer + ":\nneed a key word \"" +
           key + " = xxxx\"");
    }
    return at + pattern.size();
  };
  auto fixed_int = [&](const char* key) {
    int value = 0;
    if (!ReadInteger(line, fixed_value(key), value)) {
      fail(std::string("error reading ") + key + " for tracer " + tracer + "!");
    }
    return value;
  };
  auto fixed_word = [&](const char* key) {
    // The word ends at the next blank, so a path cannot contain blanks.
    size_t pos = fixed_value(key);
    std::string word = NextWord(line, pos);
    if (word.empty()) fail(std::string("error reading ") + key + " for tracer " + tracer + "!");
    return word;
  };
  e.statcode = fixed_int("statcode");
  e.gridcode = fixed_int("gridcode");
  e.path = fixed_word("path");
  e.statext = fixed_word("statext");
  e.gridext = fixed_word("gridext");
}

// Clearing entries invalidates table and the copy handed out through table_out, so users of that
// copy must be done by then. The base class releases its own part last.
void tracer_ini_class::FreeMemory() {
  entries.clear();
  table = nullptr;
  ntracers = 0;
  modelobject::FreeMemory();
}
