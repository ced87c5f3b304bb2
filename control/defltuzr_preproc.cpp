// The control-file preprocessor: "$set" symbols, "//" joins and "#" comments, written
// to the compiled copy (the control file's name + ".$$$") that every reader opens.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "control/defltuzr.h"
#include "framework/textio.h"

namespace {

const char rule_line[] = "-----------------------------------------------------------";
// Nested symbols double their text with each level; a compiled copy beyond this size is a
// mistake, not a control file.
constexpr std::size_t max_compiled_bytes = std::size_t{64} << 20;

// The first count blank-separated words of a line; missing words stay empty.
std::vector<std::string> FirstWords(const std::string& line, size_t count) {
  std::vector<std::string> words(count);
  std::istringstream in(line);
  for (size_t i = 0; i < count && (in >> words[i]); ++i) {
  }
  return words;
}

// A text that reads completely as one floating-point number.
bool IsNumber(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0';
}

bool MayDuplicate(const std::string& value) {
  for (const char* special : {"inf", "nan", "INF", "NAN", "Inf", "Nan"}) {
    if (value.find(special) != std::string::npos) return false;
  }
  return !IsNumber(value);
}

// A comment inside a definition value ends the value; it must not carry a line end
// into every line that uses the symbol.
void CutValueComment(std::string& value) {
  const size_t hash = value.find('#');
  if (hash != std::string::npos && hash > 0) value.erase(hash);
}

// A warning shows a value up to the length a value is meant to have.
std::string Shown(const std::string& value) {
  constexpr size_t shown_chars = 299;
  if (value.size() <= shown_chars) return value;
  return value.substr(0, shown_chars) + "...";
}

// A symbol's word ends at a blank, at its first "//" or at its first ";".
size_t WordEnd(const std::string& line, size_t at) {
  while (at < line.size()) {
    const char c = line[at];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') break;
    if (c == '/' && at + 1 < line.size() && line[at + 1] == '/') break;
    ++at;
  }
  return at;
}

}  // namespace

namespace {

// What is wrong with a "$" word that names no symbol, and what to write.
std::string UndefinedHint(std::string_view word, const std::vector<defaultini::symbol>& symbols,
                          size_t count, bool in_value, const std::string& defined, int line) {
  const std::string w(word);
  // The longest symbol the word begins with: the user meant to join text to it.
  const defaultini::symbol* front = nullptr;
  for (size_t i = 0; i < count && i < symbols.size(); ++i)
    if (w.starts_with(symbols[i].name) && (!front || symbols[i].name.size() > front->name.size()))
      front = &symbols[i];
  if (front) {
    return "\"" + w + "\" is no symbol, but \"" + front->name +
           "\" is: a symbol's name runs up to a blank, \";\" or \"//\"; join text to it with "
           "\"//\" (\"" +
           front->name + "//name\" puts name right after the value of " + front->name + ")\n";
  }
  if (in_value && w == defined) {
    return "\"" + w + "\" is used in its own definition, and no \"$set\" line above line " +
           std::to_string(line) +
           " defines it: a value can use only symbols defined on the lines above; write the "
           "value out, or define \"" +
           w + "\" above first\n";
  }
  if (in_value) {
    return "\"" + w + "\" is defined by no \"$set\" line above line " + std::to_string(line) +
           " (names are case-sensitive): a value can use only symbols defined on the lines "
           "above; move its definition up, or correct the name\n";
  }
  return "\"" + w +
         "\" is defined by no \"$set\" line of the file (names are case-sensitive): add a line "
         "\"$set " +
         w + " = ...\", or correct the name\n";
}

}  // namespace

std::string& defaultini::SubstituteSymbols(std::string& line, int line_number,
                                           const std::vector<symbol>& symbols, size_t count,
                                           text_kind kind, const std::string& defined) {
  // Comment: the text ends in front of the "#" with a line end. A "#" right after the
  // added blank makes a whole comment line, which leaves nothing.
  const size_t hash = line.find('#');
  if (hash != std::string::npos && hash > 0) {
    if (hash == 1) {
      line = "\n";
    } else {
      line.erase(hash);
      line += '\n';
    }
  }
  // A value is substituted even when it holds "$set": else it would keep a "$", and the
  // line it is put into would take it for a symbol again, without end.
  if (kind == text_kind::line && line.find("$set") != std::string::npos) return line;

  // Values hold no "$", so one pass from left to right replaces every symbol.
  std::string out;
  size_t from = 0;
  for (size_t dollar = line.find('$'); dollar != std::string::npos; dollar = line.find('$', from)) {
    const std::string_view word(line.data() + dollar, WordEnd(line, dollar) - dollar);
    const symbol* match = nullptr;
    for (size_t i = 0; i < count && i < symbols.size(); ++i) {
      if (symbols[i].name == word) {
        match = &symbols[i];
        break;
      }
    }
    if (!match) {
      Fatal(std::string("\n") + rule_line + "\npossible error in control file!\n" +
                "undefied symbol at line " + std::to_string(line_number) + ":\n" + out +
                line.substr(from) + "\n\n" + rule_line + "\n" +
                UndefinedHint(word, symbols, count, kind == text_kind::value, defined, line_number),
            err::control_file);
    }
    if (out.size() + line.size() - from - word.size() + match->value.size() > max_compiled_bytes)
      TooLarge(line_number);
    out.append(line, from, dollar - from);
    out += match->value;
    from = dollar + word.size();
  }
  out.append(line, from);

  // Every "//" goes; removing one never makes a new one in front of the next search,
  // since the first "//" has no "/" in front of it.
  line.clear();
  size_t at = 0;
  for (size_t join = out.find("//"); join != std::string::npos; join = out.find("//", at)) {
    line.append(out, at, join - at);
    at = join + 2;
  }
  line.append(out, at);
  return line;
}

void defaultini::TooLarge(int line_number) {
  Fatal("error in control file, line " + std::to_string(line_number) +
            ": the symbols make the compiled control file larger than " +
            std::to_string(max_compiled_bytes >> 20) + " MiB",
        err::control_file);
}

std::string defaultini::CompileControlFile(const std::string& source) {
  *diag << "compiling symbols in control file " << source.c_str() << "[end-entry]";
  const std::string compiled = source + ".$$$";

  // Both passes read the same lines; a line keeps its line end, so a last line
  // without one is written without one.
  std::vector<std::string> lines;
  {
    std::error_code ec;
    if (std::filesystem::is_directory(source, ec))
      Fatal("error opening " + source + ": it is a directory, not a control file",
            err::control_file_open);
    std::ifstream in(source, std::ios::binary);
    if (!in.is_open()) Fatal("error opening " + source, err::control_file_open);
    std::string text;
    while (std::getline(in, text)) {
      if (!in.eof()) text += '\n';
      lines.push_back(std::move(text));
    }
    if (in.bad()) Fatal("error reading " + source, err::control_file_close);
  }

  // A NUL byte ends a value for every reader after this one: the rest would be lost unsaid.
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = std::string_view(lines[i]).substr(0, lines[i].find('#'));
    if (text.find('\0') == std::string_view::npos) continue;
    Fatal("error in control file " + source + ", line " + std::to_string(i + 1) +
              ": the line holds a NUL byte",
          err::control_file);
  }

  // The readers take the first section of a name; a second one is left unread.
  std::map<std::string, size_t> section_lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A section begins where a line's first word is its name in brackets.
    std::istringstream words(lines[i].substr(0, lines[i].find('#')));
    std::string text;
    words >> text;
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') continue;
    const auto [at, fresh] = section_lines.emplace(text, i + 1);
    if (fresh) continue;
    *diag << "WARNING: control file " << source << ", line " << i + 1 << ": the section "
          << at->first << " is given a second time (first on line " << at->second
          << "); it is not read"
          << "[end-entry]";
  }

  std::vector<symbol> symbols;
  // Symbols by their text values, in definition order, for the duplicate warning.
  std::unordered_map<std::string, std::vector<size_t>> by_value;
  // Values count towards the bound too: many uses of a big one fill the memory first.
  std::size_t value_bytes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int line_number = static_cast<int>(i) + 1;
    std::string work = " " + lines[i];
    if (lines[i].empty() || lines[i][0] == '#') continue;
    const size_t hash = work.find('#');
    if (work.substr(0, hash).find("$set") == std::string::npos) continue;

    const std::vector<std::string> words = FirstWords(work.substr(0, hash), 4);
    symbol s{words[1], words[3]};
    CutValueComment(s.value);
    // Only earlier symbols: a value that uses its own name is undefined.
    SubstituteSymbols(s.value, line_number, symbols, symbols.size(), text_kind::value, s.name);
    value_bytes += s.value.size();
    if (value_bytes > max_compiled_bytes) TooLarge(line_number);
    if (MayDuplicate(s.value)) {
      std::vector<size_t>& same = by_value[s.value];
      const std::string shown = Shown(s.value);
      for (const size_t j : same) {
        const symbol& earlier = symbols[j];
        *diag << "INFO: \n------------------------ WARNING --------------------------"
              << "\npossible error in control file!\n"
              << "content of symbol " << earlier.name.c_str() << " is the same as symbol "
              << s.name.c_str() << ", \n (what is: " << shown << ").\n"
              << "this may leed to collusions!"
              << "\n"
              << rule_line << "\n"
              << "[end-entry]";
      }
      same.push_back(symbols.size());
    }
    symbols.push_back(std::move(s));
  }

  // Every part of the run reads it: no output may write over it.
  ClaimOutputFile(diag, compiled, "the compiled copy of the control file");
  std::string reason;
  std::FILE* out = textio::OpenOutput(compiled, "wb", reason);
  if (!out) Fatal(textio::WithReason("error opening " + compiled, reason), err::control_file_open);
  textio::file_closer closer{out};
  std::size_t written = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string work = " " + lines[i];
    SubstituteSymbols(work, static_cast<int>(i) + 1, symbols, symbols.size());
    if (work.size() > 1 && work[1] != '$') {
      written += work.size() - 1;
      if (written > max_compiled_bytes) TooLarge(static_cast<int>(i) + 1);
      std::fwrite(work.data() + 1, 1, work.size() - 1, out);
    }
  }
  closer.f = nullptr;
  if (!textio::CloseWritten(out)) Fatal("error closing " + compiled, err::control_file_close);

  control_file_path = compiled;
  return compiled;
}
