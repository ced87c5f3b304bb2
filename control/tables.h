// Shared syntax of the free-text parameter tables (soil, land use, multilayer land use).
//
// A table section holds a row count on its first line, then one row per entry:
// a code and a one-word name, followed either by an old one-line value sequence
// or by a block in braces of "key = values;" items that may span several lines.
// Keys match only as whole keys: "ksat" is not found inside "ksat_topmodel".
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class diagstream;

// A table of rows 0..n: row 0's code holds the row count, row i's code is preset to i
// until the row is read.
template <class Entry>
std::unique_ptr<Entry[]> NewCodedTable(int n) {
  auto table = std::make_unique<Entry[]>(static_cast<std::size_t>(n) + 1);
  table[0].code = n;
  for (int i = 1; i <= n; ++i) table[i].code = i;
  return table;
}

// Delimiters that separate the items of a list value when counting them.
inline constexpr char list_delimiters[] = "\t ;,";

// Appends the tokens of text, split at any of the delimiter characters, to list
// and returns the number of strings list then holds. A token that starts with a
// double quote (when that is no delimiter) runs to the next unescaped double quote.
// Inner runs of delimiters give empty tokens; leading ones never do, and a
// trailing delimiter gives one empty token only with keep_trailing_empty.
int SplitString(const std::string& text, const std::string& delimiters,
                std::vector<std::string>& list, bool keep_trailing_empty);

// Reads one line, line end included, and appends it to line.
// False when the file was already at its end.
bool AppendLine(std::FILE* file, std::string& line);
// Replaces line with the next line of the file; false at end of file.
bool ReadLine(std::FILE* file, std::string& line);

// Reads the row count that opens a table section (the rest of its line is a comment).
// An unreadable count is a control-file error (17) naming the section and the object; a
// count of more rows than the rest of the file can hold is fatal with the table's code,
// before the caller allocates anything for them.
int ReadRowCount(std::FILE* file, diagstream& diag, const std::string& section,
                 const std::string& object_name, int table_code);

// Appends lines to text until it holds a "}". False when the file ends first.
bool CollectBlock(std::FILE* file, std::string& text);

// Reads the integer code and the one-word name from the start of an entry text.
bool ReadEntryHead(const std::string& text, int& code, std::string& name);

// Offset of the first (or last) whole-key occurrence of key in text, npos when absent.
std::size_t FindKey(std::string_view text, std::string_view key, bool last = false);
inline bool HasKey(std::string_view text, std::string_view key) {
  return FindKey(text, key) != std::string_view::npos;
}

// The value text of an occurrence of key: after the first "=" following it, up to
// the first ";" following it, or to the end of text when no ";" follows.
// Empty when the key is absent or no "=" stands between the key and its ";".
std::optional<std::string> KeyValueText(const std::string& text, std::string_view key,
                                        bool last = false);

// Reads one number from the value text of the first occurrence of key. When the key
// is absent or no number can be read, target keeps its value and the result is false.
bool ReadKeyValue(const std::string& text, std::string_view key, double& target);

// The keys of the "key = value;" items of a block text (from its "{" on), in order: the
// word before each item's "=".
std::vector<std::string> BlockKeys(const std::string& block);
// The keys of a block that are not among known, each in double quotes, separated by ", ";
// empty when it names none other.
std::string UnknownKeys(const std::string& block, const std::vector<std::string_view>& known);
// Why a required key cannot be read: it is missing (with the unknown keys the block holds
// instead), stands without "=" before its ";", or its value holds no number.
std::string RequiredKeyFault(const std::string& block, std::string_view key,
                             const std::vector<std::string_view>& known);

// text and, when there is one, why on a line of its own.
std::string WithReason(const std::string& text, const std::string& why);

// Number of non-empty items of a list value text, split at list_delimiters.
int CountListItems(const std::string& value_text);

// Reads up to count whitespace-separated numbers from a value text into values;
// stops at the first that cannot be read and returns how many were read.
int ReadNumbers(const std::string& value_text, int count, std::vector<double>& values);
int ReadIntegers(const std::string& value_text, int count, std::vector<int>& values);
