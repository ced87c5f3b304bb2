#include "framework/textio.h"

#include <cctype>

namespace textio {

bool ReadLine(std::FILE* file, std::string& line) {
  line.clear();
  int ch = std::fgetc(file);
  if (ch == EOF) return false;
  while (ch != EOF && ch != '\n') {
    line += static_cast<char>(ch);
    ch = std::fgetc(file);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool ReadToken(std::FILE* file, std::string& token) {
  token.clear();
  int ch = std::fgetc(file);
  while (ch != EOF && std::isspace(ch)) ch = std::fgetc(file);
  while (ch != EOF && !std::isspace(ch)) {
    token += static_cast<char>(ch);
    ch = std::fgetc(file);
  }
  if (ch != EOF) std::ungetc(ch, file);
  return !token.empty();
}

}  // namespace textio
