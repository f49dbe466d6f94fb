// Numbers as they travel: most significant byte first.
#include "QvmWire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

TEST(QvmWire, ThirtyTwoBitValues) {
  const std::array<std::uint8_t, 4> number = {0x00, 0x01, 0xE2, 0x40};
  // 00 01 E2 40 read most significant byte first is 0x0001E240, which is 123456.
  EXPECT_EQ(QvmWire::GetU32(number), 123456u);
  const std::array<std::uint8_t, 4> ones = {0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(QvmWire::GetU32(ones), 0xFFFFFFFEu);
  // The same four bytes read signed give the two's-complement value -2.
  EXPECT_EQ(QvmWire::GetI32(ones), -2);
  const std::array<std::uint8_t, 4> one = {0x3F, 0x80, 0x00, 0x00};
  EXPECT_EQ(QvmWire::GetFloat(one), 1.0f);

  std::array<std::uint8_t, 4> b{};
  QvmWire::PutU32(b, 0x01020304);
  EXPECT_EQ(b, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  QvmWire::PutFloat(b, 0.001f);
  // PutFloat writes the IEEE bits of 0.001f in that same order, and GetFloat returns the identical
  // float.
  EXPECT_EQ(b, (std::array<std::uint8_t, 4>{0x3A, 0x83, 0x12, 0x6F}));
  EXPECT_EQ(QvmWire::GetFloat(b), 0.001f);
}

TEST(QvmWire, SixteenBitValues) {
  std::array<std::uint8_t, 2> b{};
  QvmWire::PutU16(b, 0xFFFE);
  // PutU16 fills a two-byte array the same way: 0xFFFE as FF FE, and 12 padded to 00 0C.
  EXPECT_EQ(b, (std::array<std::uint8_t, 2>{0xFF, 0xFE}));
  EXPECT_EQ(QvmWire::GetU16(b), 0xFFFE);
  QvmWire::PutU16(b, 12);
  EXPECT_EQ(b, (std::array<std::uint8_t, 2>{0x00, 0x0C}));
}

}  // namespace
