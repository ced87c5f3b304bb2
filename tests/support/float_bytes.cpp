/*
 * Converts floats to and from bytes with shifts, so the byte order does not depend on the machine.
 */
#include "tests/support/float_bytes.h"

#include <cstdint>
#include <cstring>

std::string LittleEndianFloats(const std::vector<float>& values) {
  std::string bytes;
  for (float v : values) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((u >> shift) & 0xff);
  }
  return bytes;
}

std::vector<float> FloatsFromLittleEndian(const std::string& bytes, std::size_t from) {
  std::vector<float> values;
  for (std::size_t i = from; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t u = 0;
    // Starts at the highest byte; the unsigned cast keeps a byte such as 0x80 from sign-extending
    // over the others.
    for (int k = 3; k >= 0; --k) u = u << 8 | static_cast<unsigned char>(bytes[i + k]);
    float v;
    std::memcpy(&v, &u, sizeof v);
    values.push_back(v);
  }
  return values;
}
