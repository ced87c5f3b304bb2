// Little-endian 32-bit floats as binary grid and stack files hold them, coded here apart
// from the framework so that tests can build and inspect such files byte by byte.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

std::string LittleEndianFloats(const std::vector<float>& values);
// The floats from byte offset `from` on; a trailing part of a float is ignored.
std::vector<float> FloatsFromLittleEndian(const std::string& bytes, std::size_t from = 0);
