/*
 * Reads a control file by section and line, and holds small helpers for dates, interpolation, the
 * start log, paths and strings. FindSection rewinds the open control file and leaves it just after
 * a section head; the readers then go forward line by line, so calls must follow the order of the
 * values in the file. What stands after a value on its line lands in line_rest. A value that can't
 * be read ends in Fatal, which reports to diag and throws the error code. The names of the
 * sections asked for gather in one set that all objects share.
 */
#include "framework/modelobject.h"

#include <cctype>
#include <ctime>
#include <mutex>

#include "framework/calendar.h"
#include "framework/textio.h"

namespace {

// Reads up to and including the line end; the line end is not kept.
void ReadLineRest(FILE* file, std::string& rest) {
  rest.clear();
  // The character is held as an int so that EOF stays distinct from a byte of value 255. A last
  // line without a line end stops at EOF.
  int ch = std::fgetc(file);
  while (ch != EOF && ch != '\n') {
    rest += static_cast<char>(ch);
    ch = std::fgetc(file);
  }
}

}  // namespace

modelobject::modelobject(diagstream* diag, const std::string& control_file_path,
                         unsigned char write_ascii_grids, const char* input_dir,
                         const char* output_dir)
    : control_file_path(control_file_path),
      write_ascii_grids(write_ascii_grids),
      output_dir(output_dir),
      input_dir(input_dir) {
  // The parameter hides the inherited member of the same name, so this-> is needed to reach the
  // member.
  this->diag = diag;
  initialized = 0;
}

modelobject::~modelobject() = default;

// -- control file --

void modelobject::ControlFileError(const std::string& label, const std::string& section,
                                   const std::string& facts) {
  // The parts are joined without separators: a missing section [x] gives "[x](EOF)not found!", and
  // facts has to bring its own leading space.
  Fatal("error in control file, " + label + section + "not found!" + facts, err::control_file);
}

void modelobject::ReadError(const std::string& file_name, int code) {
  Fatal("read error " + file_name + " ! (" + std::to_string(code) + ")", code);
}

void modelobject::WriteError(const std::string& file_name, int code, const std::string& reason) {
  const std::string text = WriteErrorText(file_name, code);
  Fatal(reason.empty() ? text : textio::WithReason(text, reason), code);
}

namespace {
std::mutex asked_mutex;
// The set is made on first use. Callers hold asked_mutex while they use the reference.
std::set<std::string>& AskedSections() {
  static std::set<std::string> asked;
  return asked;
}
}  // namespace

std::set<std::string> modelobject::SectionsAskedFor() {
  const std::lock_guard<std::mutex> lock(asked_mutex);
  // The return value is copied while the lock is held, so the caller's set is independent of later
  // searches.
  return AskedSections();
}

void modelobject::ForgetSectionsAskedFor() {
  const std::lock_guard<std::mutex> lock(asked_mutex);
  AskedSections().clear();
}

int modelobject::FindSection(const std::string& section, int fatal) {
  {
    const std::lock_guard<std::mutex> lock(asked_mutex);
    // The name is recorded before the search, so a section that is absent, or asked for without an
    // open file, counts as asked for too.
    AskedSections().insert(section);
  }
  if (control_file) {
    std::rewind(control_file);
    std::string token, rest;
    while (textio::ReadToken(control_file, token)) {
      // Dropping the rest of the line before comparing keeps a name further along a line from
      // matching, and leaves the file at the line below the head on success. With duplicate heads
      // the first one wins.
      ReadLineRest(control_file, rest);
      if (token == section) return 1;
    }
  }
  if (fatal) ControlFileError(section, "(EOF)", SectionMissingFacts(section));
  return 0;
}

std::string modelobject::SectionMissingFacts(const std::string& section) const {
  // The user's file, not the compiled copy: its lines are the ones an editor shows.
  std::string source = control_file_path;
  // The suffix has four characters: "run.ctl.$$$" becomes "run.ctl".
  if (source.ends_with(".$$$")) source.resize(source.size() - 4);
  std::FILE* file = source.empty() ? nullptr : std::fopen(source.c_str(), "rb");
  if (!file) return "";
  std::string line, last_section;
  long lines = 0, last_section_line = 0;
  bool ends_with_line_end = true;
  while (textio::ReadLine(file, line)) {
    ++lines;
    std::string word;
    for (const char ch : line) {
      // Takes the first word of the line, skipping leading blanks and ending at a blank or '#'. "
      // [abc] # text" gives "[abc]", while a line starting with '#' gives an empty word.
      if (ch == '#' || (std::isspace(static_cast<unsigned char>(ch)) && !word.empty())) break;
      if (!std::isspace(static_cast<unsigned char>(ch))) word += ch;
    }
    if (word.size() > 2 && word.front() == '[' && word.back() == ']') {
      last_section = word;
      last_section_line = lines;
    }
  }
  // An empty file has no last byte to step back to, hence the test of lines.
  if (lines > 0 && std::fseek(file, -1, SEEK_END) == 0)
    ends_with_line_end = std::fgetc(file) == '\n';
  std::fclose(file);
  std::string facts =
      " (" + source + " has no line " + section + "; it ends at line " + std::to_string(lines);
  if (!last_section.empty())
    facts += ", in the section " + last_section + " of line " + std::to_string(last_section_line);
  if (!ends_with_line_end) facts += ", without a line end: is the file cut off?";
  return facts + ")";
}

// Reports the line that failed to give a value and ends with error 17; a hint follows the
// message with the word found in the value's place.
[[noreturn]] static void ValueMissing(modelobject& object, FILE* file, const std::string& label,
                                      const std::string& hint = "") {
  // A failed number conversion leaves a word such as "abc" unread in the file, so it can be
  // fetched here and shown in the message.
  std::string token;
  if (file) textio::ReadToken(file, token);
  if (object.diag) {
    *object.diag << "--> In ."
                 << "\n"
                 << "  Next line in Pylor control file: "
                 << "[end-entry]";
    *object.diag << token.c_str() << "[end-entry]";
  }
  if (hint.empty()) object.ControlFileError(label, object.name);
  const std::string found =
      token.empty() ? "the control file ends in its place" : "found \"" + token + "\" in its place";
  object.ControlFileError(label, object.name, " (" + found + "; " + hint + ")");
  throw err::control_file;  // in case an override returns
}

int modelobject::ReadValue(FILE* file, const char* format, void* destination,
                           const std::string& label) {
  // Only a result of 1 counts as success: fscanf gives 0 for text that doesn't match and EOF at
  // the file's end. With "%d", "12.5" yields 12, and ".5" goes to line_rest.
  if (!file || std::fscanf(file, format, destination) != 1) ValueMissing(*this, file, label);
  ReadLineRest(file, line_rest);
  return 1;
}

long modelobject::ReadLong(const std::string& label) {
  long v = 0;
  ReadValue(control_file, "%ld", &v, label);
  return v;
}

float modelobject::ReadFloat(const std::string& label) {
  float v = 0;
  ReadValue(control_file, "%f", &v, label);
  return v;
}

double modelobject::ReadDouble(const std::string& label) {
  double v = 0;
  ReadValue(control_file, "%lf", &v, label);
  return v;
}

int modelobject::ReadCount(const std::string& label, long bytes_per_item) {
  const int count = ReadInt(label);
  // By now the count's own line is consumed, so the check sees the file positioned at the first
  // item.
  CheckCount(count, label, bytes_per_item);
  return count;
}

void modelobject::CheckCount(int count, const std::string& label, long bytes_per_item) {
  if (textio::CountFits(control_file, count, bytes_per_item)) return;
  Fatal("error in control file, " + label + ": the count " + std::to_string(count) +
            " is negative or more than the rest of the control file can hold",
        err::control_file);
}

int modelobject::ReadInt(const std::string& label, const std::string& hint) {
  int v = 0;
  // The scan is done here and not through ReadValue, so that the hint reaches ValueMissing; an
  // override of ReadValue doesn't affect this function.
  if (!control_file || std::fscanf(control_file, "%d", &v) != 1)
    ValueMissing(*this, control_file, label, hint);
  ReadLineRest(control_file, line_rest);
  return v;
}

std::string modelobject::ReadWord(const std::string& label, const std::string& hint) {
  std::string word;
  if (!control_file || !textio::ReadToken(control_file, word))
    ValueMissing(*this, control_file, label, hint);
  ReadLineRest(control_file, line_rest);
  return word;
}

int modelobject::ReadValuePair(FILE* file, std::string& word, int& code, const std::string& label) {
  if (!file || !textio::ReadToken(file, word) || std::fscanf(file, "%d", &code) != 1)
    ControlFileError(label, name);
  ReadLineRest(file, line_rest);
  // The result is the number of values read, as with scanf.
  return 2;
}

// -- dates and helpers --

void modelobject::SetEndDate(long year, long month, long day, long hour) {
  end_year = year;
  end_month = month;
  end_day = day;
  end_hour = hour;
  // RunEnds compares against this stamp and not the four fields, so a change of end date has to go
  // through here to take effect.
  end_stamp = calendar::DateStamp(year, month, day, hour);
}

bool modelobject::RunEnds() const {
  // With >= the run also ends when its steps jump over the end date without landing on it.
  return calendar::DateStamp(year, month, day, hour) >= end_stamp;
}

double modelobject::InterpolateLinear(double x1, double y1, double x2, double y2, double x) {
  // Equal abscissas would divide by zero below; y1 is returned instead. Otherwise x may lie
  // outside x1..x2, which extrapolates: points (0, 10) and (10, 20) give 15 at x = 5 and 30 at x =
  // 20.
  if (x2 == x1) return y1;
  return y1 * (x2 - x) / (x2 - x1) + y2 * (x - x1) / (x2 - x1);
}

void modelobject::WriteStartLog(char** argv) {
  FILE* log = std::fopen("modell.log", "a");
  // The log is optional: if it can't be opened, the run goes on without an entry.
  if (!log) return;
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &local);
  std::fprintf(log, "%s\n: %s\n", stamp, argv && argv[0] ? argv[0] : "");
  std::fclose(log);
}

void modelobject::FreeMemory() {
  if (diag) *diag << "DEBUG: deleting module " << name << "[end-entry]";
}

// -- free functions --

void ResolvePath(const char* directory, std::string& path) {
  if (!directory) return;
  // An absolute or '~' path stays as it is. Others get the directory put directly in front with no
  // '/' added, so the directory must end with one: "out/" and "a.grd" give "out/a.grd". An empty
  // path becomes the directory itself.
  if (!path.empty() && (path[0] == '/' || path[0] == '~')) return;
  path.insert(0, directory);
}

std::string ResolvedPath(const char* directory, const std::string& path) {
  std::string resolved = path;
  ResolvePath(directory, resolved);
  return resolved;
}

int find_substring(const std::string& text, const std::string& pattern) {
  const std::size_t at = text.find(pattern);
  return at == std::string::npos ? 0 : static_cast<int>(at);
}

std::string& cut_substring(std::string& buffer, int start, int count) {
  if (start < 0 || count < 0) return buffer;
  const std::size_t from = static_cast<std::size_t>(start);
  // The end position is inclusive, hence count + 1: start 2 and count 3 turn "abcdefg" into
  // "cdef". A start at or past the end empties the buffer, and a count reaching beyond it keeps
  // what is there.
  buffer = from < buffer.size() ? buffer.substr(from, static_cast<std::size_t>(count) + 1) : "";
  return buffer;
}
