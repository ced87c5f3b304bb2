/*
 * Sends each item to the console and, when its entry's level is at or below the threshold, to an
 * XML file as part of one line element. An item first passes PrepareXmlText, which settles the
 * entry's level, writes the element's opening if none is open and leaves the escaped text in
 * xml_text; the operator then writes the content. The members entry_ended, suppressed and level
 * carry the entry from one call to the next, so a message may be built from many items. An entry
 * ends with a C string that closes on the marker, with a new prefix, or in Close.
 */
#include "framework/diagstream.h"

#include <ctime>

namespace {

// Namespace and schema of the published PI diagnostics format, version 1.2.
constexpr char pi_namespace[] = "http://www.wldelft.nl/fews/PI";
constexpr char xsi_namespace[] = "http://www.w3.org/2001/XMLSchema-instance";
constexpr char pi_diag_schema[] =
    "http://fews.wldelft.nl/schemas/version1.0/pi-schemas/pi_diag.xsd";

constexpr std::string_view end_marker = "[end-entry]";
// Closes the description attribute and the line element that PrepareXmlText leaves open, so an
// opened entry must receive it exactly once.
constexpr std::string_view line_tail = "\"/>";

struct prefix_level {
  std::string_view prefix;
  int level;
};
// Tested in this order; a prefix matches only at the first character.
constexpr prefix_level prefixes[] = {
    {"FATAL: ", diag_level::fatal},     {"ERROR: ", diag_level::error},
    {"WARNING: ", diag_level::warning}, {"INFO: ", diag_level::info},
    {"DEBUG: ", diag_level::debug},     {"SKIP: ", diag_level::skip},
};

// The match is exact, with case and the trailing space: "ERROR:x" has no prefix. The result points
// into the static table and stays valid.
const prefix_level* FindPrefix(std::string_view text) {
  for (const auto& p : prefixes) {
    if (text.starts_with(p.prefix)) return &p;
  }
  return nullptr;
}

// The marker ends an entry only as the last part of an item; elsewhere it is plain text.
bool EndsEntry(std::string_view text) {
  return text.ends_with(end_marker);
}

constexpr char replacement_character[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence that starts text at i, 0 when there is none
// (overlong forms, surrogates and code points beyond U+10FFFF are not valid).
size_t Utf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    // The second byte's range narrows for four leads. ED A0 80, for example, would encode the
    // surrogate U+D800 and fails because A0 lies above 9F.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so that a sequence cut off at the end of the text is never read
  // past its end.
  if (i + n > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

// Local time without a zone offset; the 19 characters and the terminator fit the buffer.
std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

}  // namespace

diagstream::diagstream() : console(&std::cout), file_name(default_diag_file) {
  Open(file_name, false);
}

diagstream::diagstream(const std::string& name, int threshold_level)
    : diagstream(std::cout, name, threshold_level) {}

diagstream::diagstream(std::ostream& console_stream, const std::string& name, int threshold_level)
    : console(&console_stream),
      file_name(name.empty() ? default_diag_file : name),
      threshold(threshold_level) {
  Open(file_name, true);
}

diagstream::~diagstream() {
  Close();
}

void diagstream::Open(const std::string& name, bool fallback) {
  xml_file.open(name, std::ios::out | std::ios::trunc);
  if (!xml_file.is_open() && fallback) {
    *console << "\n ----- Warning -----\n error opening diagnostics output file " << name
             << std::endl;
    *console << "\nusing default name " << default_diag_file
             << " in actual working directory\n -------------------\n\n"
             << std::endl;
    xml_file.clear();
    // The constructors pass file_name itself as name, so this assignment changes name too; the
    // warning has to print the rejected name before it.
    file_name = default_diag_file;
    xml_file.open(file_name, std::ios::out | std::ios::trunc);
  }
  if (!xml_file.is_open()) {
    *console << "Error opening diagnostics output file " << file_name << std::endl;
    // Open runs inside a constructor, so this throw leaves no object behind and the destructor
    // does not run.
    throw diag_file_error;
  }
  WriteStartLine();
}

// Leaves the Diag root element open for Close to end. The start and finish lines carry a fixed
// level 3 and are written whatever the threshold.
void diagstream::WriteStartLine() {
  xml_file << "<?xml version='1.0' encoding='UTF-8'?>\n"
           << "<Diag version=\"1.2\" xmlns=\"" << pi_namespace << "\" \n"
           << "xmlns:xsi=\"" << xsi_namespace << "\" \n"
           << "xsi:schemaLocation=\"" << pi_namespace << ' ' << pi_diag_schema << "\">\n"
           << "\t<line level=\"3\" description= \"Pylor start at " << TimeStamp() << line_tail
           << '\n';
}

void diagstream::Flush() {
  console->flush();
  if (FileGood()) xml_file.flush();
}

void diagstream::Close() {
  if (closed) return;
  closed = true;
  if (!FileGood()) return;
  // An entry still open without its marker is completed here, unless it was suppressed and so
  // never opened in the file.
  if (!entry_ended && !suppressed) xml_file << line_tail << '\n';
  xml_file << "\t<line level=\"3\" description= \"Pylor finished at " << TimeStamp() << line_tail
           << '\n'
           << "</Diag>\n";
  xml_file.close();
}

std::string diagstream::Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t n = Utf8Length(text, i);
      if (n == 0) {
        // Only one byte is replaced and the scan goes on with the next: a Latin-1 E9 followed by
        // "a" gives U+FFFD and then "a".
        out += replacement_character;
      } else {
        out.append(text.substr(i, n));
        // The loop's own increment steps over the last byte of the sequence.
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\n':
        out += ';';
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '-':
        // A run of three or more dashes becomes two.
        if (out.size() >= 2 && out[out.size() - 1] == '-' && out[out.size() - 2] == '-') break;
        out += c;
        break;
      default:
        // Other control characters are not allowed in an XML document.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') {
          out += '?';
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Takes a null text as an empty item, which the number, character and width operators use to open
// an entry or continue the current one.
void diagstream::PrepareXmlText(const char* text, size_t len) {
  std::string_view item(text ? text : "", text ? len : 0);
  if (const prefix_level* p = FindPrefix(item)) {
    level = p->level;
    // A prefix in the middle of an entry ends that entry first. This must precede the new value of
    // suppressed, which still tells whether the old entry has an element to close.
    if (!entry_ended) {
      entry_ended = true;
      if (!suppressed && FileGood()) xml_file << line_tail << '\n';
    }
    item.remove_prefix(p->prefix.size());
  } else if (entry_ended) {
    // An entry that starts without a prefix counts as debug; a later item without one keeps the
    // level of its entry.
    level = diag_level::debug;
  }
  // With threshold 2, a warning (2) is written and an info entry (3) is not.
  suppressed = level > threshold;
  if (entry_ended) {
    if (FileGood() && !suppressed) xml_file << "\t<line level=\"" << level << "\" description= \"";
    // Cleared for a suppressed entry as well, so that its following items keep its level instead
    // of starting a debug entry.
    entry_ended = false;
  }
  xml_text = Escape(item);
}

diagstream& diagstream::operator<<(const char* text) {
  std::string_view item(text ? text : "");
  const bool ends = EndsEntry(item);
  std::string_view shown = item;
  if (ends) shown.remove_suffix(end_marker.size());
  if (const prefix_level* p = FindPrefix(shown)) shown.remove_prefix(p->prefix.size());
  if (!shown.empty()) *console << shown;

  PrepareXmlText(item.data(), item.size());
  // Escape leaves the marker's characters unchanged, so the escaped text still ends with it and
  // its length can be cut from the end.
  if (ends) xml_text.replace(xml_text.size() - end_marker.size(), end_marker.size(), line_tail);
  if (FileGood() && !suppressed) xml_file << xml_text;

  if (ends) {
    *console << std::endl;
    if (FileGood() && !suppressed) xml_file << '\n';
    entry_ended = true;
    suppressed = false;
    // What led to an error must survive the end of the process that may follow it.
    if (level <= diag_level::error) Flush();
  }
  return *this;
}

// A string never ends an entry and keeps its prefix on the console; the file gets it
// escaped like a text so that names from input cannot break the document.
diagstream& diagstream::operator<<(const std::string& text) {
  *console << text;
  // A prefix still counts here: a string that begins with "ERROR: " ends the open entry and starts
  // one at level 1.
  PrepareXmlText(text.data(), text.size());
  if (FileGood() && !suppressed) xml_file << xml_text;
  return *this;
}

// Each stream formats the value itself, under its own width; the text of a number needs no
// escaping.
template <class T>
diagstream& diagstream::Number(const T& v) {
  *console << v;
  PrepareXmlText(nullptr, 0);
  if (FileGood() && !suppressed) xml_file << v;
  return *this;
}

diagstream& diagstream::operator<<(int v) {
  return Number(v);
}
diagstream& diagstream::operator<<(long v) {
  return Number(v);
}
diagstream& diagstream::operator<<(unsigned long v) {
  return Number(v);
}
diagstream& diagstream::operator<<(long long v) {
  return Number(v);
}
diagstream& diagstream::operator<<(unsigned long long v) {
  return Number(v);
}
diagstream& diagstream::operator<<(float v) {
  return Number(static_cast<double>(v));
}
diagstream& diagstream::operator<<(double v) {
  return Number(v);
}
diagstream& diagstream::operator<<(unsigned int v) {
  return Number(v);
}
diagstream& diagstream::operator<<(const void* p) {
  return Number(p);
}

diagstream& diagstream::operator<<(char v) {
  const char text[2] = {v, '\0'};
  *console << v;
  PrepareXmlText(nullptr, 0);
  // The explicit length keeps a zero character, which becomes '?'. A single byte from 0x80 up is
  // no complete sequence and becomes U+FFFD.
  if (FileGood() && !suppressed) xml_file << Escape(std::string_view(text, 1));
  return *this;
}

diagstream& diagstream::operator<<(decltype(std::setw(0)) width) {
  *console << width;
  // Opens the entry before the file stream gets the width; otherwise the element's opening text
  // would use it up instead of the next value.
  PrepareXmlText(nullptr, 0);
  if (FileGood() && !suppressed) xml_file << width;
  return *this;
}
