/*
 * Checks the float byte coding in both directions against literal bytes.
 */
#include "tests/support/float_bytes.h"

#include <gtest/gtest.h>

namespace {

TEST(FloatBytesHelper, LowByteFirst) {
  // 1.0f is 0x3f800000, -2.5f is 0xc0200000.
  EXPECT_EQ(LittleEndianFloats({1.f, -2.5f}), std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  // The ninth byte starts a float that is not complete, so two values come back.
  EXPECT_EQ(FloatsFromLittleEndian(std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0\x01", 9)),
            std::vector<float>({1.f, -2.5f}));
  EXPECT_EQ(FloatsFromLittleEndian(LittleEndianFloats({7.f, 8.f, 9.f}), 4),
            std::vector<float>({8.f, 9.f}));
}

}  // namespace
