// Reading control and data files by lines and tokens, without line-length limits.
#pragma once

#include <cstdio>
#include <string>

namespace textio {

// The next line without its line end (a carriage return before it counts as part of
// the line end); false at the end of the file when nothing was read.
bool ReadLine(std::FILE* file, std::string& line);

// The next whitespace-delimited token, blank lines skipped; the character after it
// stays unread. False when the file ends before a token.
bool ReadToken(std::FILE* file, std::string& token);

}  // namespace textio
