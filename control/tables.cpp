/*
 * Turns the free text of a parameter table into row counts, row texts, keys and numbers. The FILE
 * readers advance the position of the file they are given, so the row count has to be read before
 * the rows; the other functions work on strings and keep no state. Values are read in layers:
 * FindKey locates a whole key, KeyValueText cuts out the text behind its "=", and the number
 * readers parse that text. The last functions word the reason for a failed read.
 */
#include "control/tables.h"

#include <cctype>
#include <sstream>

#include "framework/diagstream.h"
#include "framework/modelobject.h"
#include "framework/textio.h"

namespace {
constexpr long min_row_bytes = 2;
}  // namespace

// pos stands at the start of the next token and moves one past the delimiter that ends it, so
// "a;;b" gives "a", "" and "b".
int SplitString(const std::string& text, const std::string& delimiters,
                std::vector<std::string>& list, bool keep_trailing_empty) {
  const std::size_t n = text.size();
  const bool quote_splits = delimiters.find('"') != std::string::npos;
  std::size_t pos = text.find_first_not_of(delimiters);
  if (pos == std::string::npos) {
    if (!keep_trailing_empty) return static_cast<int>(list.size());
    // Text of nothing but delimiters starts at its first one: ";;" gives two empty tokens in the
    // loop and a third from the trailing rule. For empty text min turns npos into 0 and the loop
    // is skipped.
    pos = std::min(text.find_first_of(delimiters), n);
  }
  while (pos < n) {
    if (text[pos] == '"' && !quote_splits) {
      // A quote closes unless a single backslash escapes it.
      std::size_t close = pos + 1;
      for (; close < n; ++close) {
        if (text[close] != '"') continue;
        const bool escaped = text[close - 1] == '\\' && !(close >= 2 && text[close - 2] == '\\');
        if (!escaped) break;
      }
      // Without a closing quote the rest of text, opening quote included, is the last token, and
      // the trailing rule below is not applied.
      if (close >= n) {
        list.push_back(text.substr(pos));
        return static_cast<int>(list.size());
      }
      list.push_back(text.substr(pos, close - pos + 1));
      pos = close + 2;  // the character after the quote counts as a delimiter
    } else {
      std::size_t end = text.find_first_of(delimiters, pos);
      if (end == std::string::npos) end = n;
      list.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  if (keep_trailing_empty && (n == 0 || delimiters.find(text[n - 1]) != std::string::npos))
    list.emplace_back();
  return static_cast<int>(list.size());
}

bool AppendLine(std::FILE* file, std::string& line) {
  // ch is an int so that EOF differs from any byte. A last line without a line end still counts as
  // read.
  int ch = std::fgetc(file);
  if (ch == EOF) return false;
  for (; ch != EOF; ch = std::fgetc(file)) {
    line.push_back(static_cast<char>(ch));
    if (ch == '\n') break;
  }
  return true;
}

bool ReadLine(std::FILE* file, std::string& line) {
  line.clear();
  return AppendLine(file, line);
}

int ReadRowCount(std::FILE* file, diagstream& diag, const std::string& section,
                 const std::string& object_name, int table_code) {
  int n = 0;
  if (std::fscanf(file, "%d", &n) != 1) {
    const std::string text = "FATAL: error in control file, row count of " + section + " (" +
                             object_name + ") not found!";
    diag << text.c_str() << "[end-entry]";
    throw err::control_file;
  }
  std::string rest;
  // Consumes the rest of the count's line, so that the next read begins at the first row.
  AppendLine(file, rest);
  // A row is at least a code and a line end.
  if (n > 0 && !textio::CountFits(file, n, min_row_bytes)) {
    diag << "FATAL: row count " << n << " of " << section << " (" << object_name
         << ") is more than the rest of the control file can hold"
         << "[end-entry]";
    throw table_code;
  }
  return n;
}

// Text that already holds a "}" reads nothing. What follows the brace on its line stays in text,
// and on false text keeps the lines read so far.
bool CollectBlock(std::FILE* file, std::string& text) {
  while (text.find('}') == std::string::npos)
    if (!AppendLine(file, text)) return false;
  return true;
}

bool ReadEntryHead(const std::string& text, int& code, std::string& name) {
  std::istringstream in(text);
  int c = 0;
  std::string word;
  if (!(in >> c)) return false;
  // code is stored before the name is tried: "3" alone returns false with code already 3.
  code = c;
  if (!(in >> word)) return false;
  name = word;
  return true;
}

namespace {

bool IsKeyChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
}

bool IsWholeKeyAt(std::string_view text, std::string_view key, std::size_t at) {
  const std::size_t after = at + key.size();
  return (at == 0 || !IsKeyChar(text[at - 1])) && (after >= text.size() || !IsKeyChar(text[after]));
}

}  // namespace

std::size_t FindKey(std::string_view text, std::string_view key, bool last) {
  if (key.empty()) return std::string_view::npos;
  std::size_t found = std::string_view::npos;
  // With last the loop runs on and keeps the latest match: key "a" in "a = 1; a = 2" gives 7
  // instead of 0.
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    if (!IsWholeKeyAt(text, key, at)) continue;
    found = at;
    if (!last) break;
  }
  return found;
}

std::optional<std::string> KeyValueText(const std::string& text, std::string_view key, bool last) {
  const std::size_t at = FindKey(text, key, last);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t eq = text.find('=', at);
  std::size_t end = text.find(';', at);
  // npos is the largest size_t, so without a ";" eq > end cannot hold; that is why end becomes the
  // text size only afterwards. In "a = 1 2; b = 3" key "a" has eq 2 and end 7, which gives " 1 2".
  if (eq == std::string::npos || eq > end) return std::nullopt;
  if (end == std::string::npos) end = text.size();
  return text.substr(eq + 1, end - eq - 1);
}

bool ReadKeyValue(const std::string& text, std::string_view key, double& target) {
  const auto value = KeyValueText(text, key);
  if (!value) return false;
  std::istringstream in(*value);
  // A failed extraction may overwrite v, so target is set only after success. Text behind the
  // number is ignored.
  double v = 0;
  if (!(in >> v)) return false;
  target = v;
  return true;
}

// A blank after a comma makes an empty token, which is not counted: "1, 2,,3" splits into five
// tokens and gives 3.
int CountListItems(const std::string& value_text) {
  std::vector<std::string> tokens;
  SplitString(value_text, list_delimiters, tokens, false);
  int count = 0;
  for (const auto& t : tokens)
    if (!t.empty()) ++count;
  return count;
}

namespace {

template <class T>
int ReadList(const std::string& value_text, int count, std::vector<T>& values) {
  std::istringstream in(value_text);
  int read = 0;
  for (T v{}; read < count && (in >> v); ++read) values.push_back(v);
  return read;
}

}  // namespace

int ReadNumbers(const std::string& value_text, int count, std::vector<double>& values) {
  return ReadList(value_text, count, values);
}

int ReadIntegers(const std::string& value_text, int count, std::vector<int>& values) {
  return ReadList(value_text, count, values);
}

std::vector<std::string> BlockKeys(const std::string& block) {
  std::vector<std::string> keys;
  const std::size_t brace = block.find('{');
  std::size_t at = brace == std::string::npos ? 0 : brace + 1;
  while (at < block.size()) {
    std::size_t end = block.find(';', at);
    if (end == std::string::npos) end = block.size();
    const std::size_t eq = block.find('=', at);
    // eq is npos when no "=" follows, and npos is not below end, so a closing "}" yields no key.
    if (eq < end) {
      // A key is one word: the last one before its "=".
      std::size_t last = eq;
      while (last > at && std::isspace(static_cast<unsigned char>(block[last - 1]))) --last;
      // Walks back from the key's end to a blank, the "{" or the item's start; an "=" with nothing
      // before it yields no key.
      std::size_t first = last;
      while (first > at && !std::isspace(static_cast<unsigned char>(block[first - 1])) &&
             block[first - 1] != '{')
        --first;
      if (last > first) keys.push_back(block.substr(first, last - first));
    }
    at = end + 1;
  }
  return keys;
}

std::string UnknownKeys(const std::string& block, const std::vector<std::string_view>& known) {
  std::string unknown;
  for (const std::string& key : BlockKeys(block)) {
    bool found = false;
    for (const std::string_view k : known) found = found || key == k;
    if (!found) unknown += (unknown.empty() ? "\"" : ", \"") + key + "\"";
  }
  return unknown;
}

// For use after a read of key has failed: it tests for the key, then for its "=", and puts
// anything else down to the value without parsing it.
std::string RequiredKeyFault(const std::string& block, std::string_view key,
                             const std::vector<std::string_view>& known) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  if (!HasKey(block, key)) {
    const std::string unknown = UnknownKeys(block, known);
    return "the key " + quoted + " is missing" +
           (unknown.empty() ? std::string()
                            : "; the row holds " + unknown + ", no key of the table");
  }
  if (!KeyValueText(block, key)) return "the key " + quoted + " has no \"=\" before its \";\"";
  return "the value of " + quoted + " holds no number where one is needed";
}

std::string WithReason(const std::string& text, const std::string& why) {
  if (why.empty()) return text;
  return text + (text.ends_with('\n') ? "" : "\n") + why;
}
