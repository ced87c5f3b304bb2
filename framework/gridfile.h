// Grid and stack files: settings shared by the readers and their tests.
#pragma once

#include <cstdio>
#include <string>

// Pause between two attempts to open a grid file for reading (200 ms unless replaced).
using open_retry_wait = void (*)();

// Installs the pause used by ReadGrid between open attempts and returns the previous one;
// a null pause restores the default sleep.
open_retry_wait SetOpenRetryWait(open_retry_wait wait);

// Reads the header of a grid file from its start into header[0..11] (columns, rows, corner
// x and y, cell size, nodata, then a binary file's statistics block) and leaves the file at
// the first cell. A file is ASCII when it begins with "ncol" in any case, after a UTF-8
// byte-order mark and blank lines as other GIS tools may write them; its keys are not
// compared, except that "xllcenter" and "yllcenter" give the centre of the lower-left cell,
// which becomes its corner by half a cell. False when the header cannot be read; why then
// tells the item and what stands there.
bool ReadGridFileHeader(std::FILE* file, float header[12], bool& ascii, std::string* why = nullptr);

// The next value of an ASCII grid: a field between white space that is a complete number;
// text gets the field as read (its first 64 characters).
bool ReadAsciiGridValue(std::FILE* file, float& value, std::string* text = nullptr);
// True when nothing but blanks, line ends and end-of-file marks follow: an ASCII grid
// that holds more values than its header's rows and columns does not fit its header.
bool OnlyBlanksLeft(std::FILE* file);
