/*
 * Tests the byte helpers. The table-driven Modbus CRC-16 is checked against the standard check
 * value, known request frames and a bitwise reference, along with its empty-input and piecewise
 * behaviour. Also tested are BCD conversion of a byte, in-place 32-bit byte reversal, and bounded
 * copying.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>

#include "QvmUtils.h"

using namespace QvmUtils;

TEST(ModbusCrc16, PublishedVectors) {
  const std::string_view digits = "123456789";
  // "123456789" from seed 0xFFFF is the usual CRC check input, and 0x4B37 is the value expected
  // for the Modbus variant.
  EXPECT_EQ(ModbusCrc16(0xFFFF, reinterpret_cast<const std::uint8_t*>(digits.data()), 9), 0x4B37);
  const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  // The CRC follows the frame low byte first, which is why 0x0A84 appears as 84 0A.
  EXPECT_EQ(ModbusCrc16(0xFFFF, request), 0x0A84);  // sent as 84 0A
  const std::uint8_t read10[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  EXPECT_EQ(ModbusCrc16(0xFFFF, read10), 0xCDC5);  // C5 CD on the wire
}

// Every entry of the table, through one byte from a zero seed, against the
// bitwise form of the reflected polynomial 0xA001; then a longer run.
TEST(ModbusCrc16, TableMatchesTheBitwiseForm) {
  auto bitwise = [](std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      // The reference shifts each bit out to the right, xoring 0xA001 when the bit leaving was 1.
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
  };
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t one = static_cast<std::uint8_t>(b);
    EXPECT_EQ(ModbusCrc16(0x0000, &one, 1), bitwise(0x0000, &one, 1)) << "entry " << b;
  }
  EXPECT_EQ(ModbusCrc16(0x0000, std::array<std::uint8_t, 1>{0x01}), 0xC0C1);  // entry 1
  EXPECT_EQ(ModbusCrc16(0x0000, std::array<std::uint8_t, 1>{0xFF}), 0x4040);  // entry 255
  std::array<std::uint8_t, 1000> run{};
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(i * 37 + 11);
  EXPECT_EQ(ModbusCrc16(0xFFFF, run), bitwise(0xFFFF, run.data(), run.size()));
}

TEST(ModbusCrc16, NothingToCoverLeavesSeed) {
  const std::uint8_t b = 0x55;
  // A null pointer, a zero count and a negative count all return the seed untouched.
  EXPECT_EQ(ModbusCrc16(0xFFFF, nullptr, 5), 0xFFFF);
  EXPECT_EQ(ModbusCrc16(0xFFFF, &b, 0), 0xFFFF);
  EXPECT_EQ(ModbusCrc16(0x1234, &b, -3), 0x1234);
  EXPECT_EQ(ModbusCrc16(0xFFFF, std::span<const std::uint8_t>()), 0xFFFF);
}

TEST(ModbusCrc16, UpdatesInPiecesEqualOneRun) {
  const std::uint8_t frame[] = {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02};
  const std::uint16_t whole = ModbusCrc16(0xFFFF, frame);
  // The result over the first four bytes seeds the remaining seven and must equal one pass over
  // all eleven.
  const std::uint16_t part = ModbusCrc16(ModbusCrc16(0xFFFF, frame, 4), frame + 4, 7);
  EXPECT_EQ(whole, part);
  EXPECT_EQ(whole, 0x3092);  // 92 30 on the wire
}

TEST(ByteToBcd, Table) {
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {
      {0, 0x00}, {9, 0x09}, {10, 0x10}, {45, 0x45}, {99, 0x99}, {100, 0xFF}, {255, 0xFF}};
  for (auto [in, out] : cases) EXPECT_EQ(ByteToBcd(in), out) << int(in);
}

TEST(ReverseBytes32, SwapsAndRestores) {
  std::array<std::uint8_t, 4> b = {1, 2, 3, 4};
  ReverseBytes32(b);
  EXPECT_EQ(b, (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
  ReverseBytes32(b);
  EXPECT_EQ(b, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

  // Wire order 00 01 00 02 is 65538 once reversed on a little-endian machine.
  const std::uint8_t wire[4] = {0x00, 0x01, 0x00, 0x02};
  std::uint32_t v;
  std::memcpy(&v, wire, 4);
  ReverseBytes32(v);
  EXPECT_EQ(v, 65538u);

  const std::uint8_t pi[4] = {0x40, 0x49, 0x0F, 0xDB};
  float f;
  std::memcpy(&f, pi, 4);
  // ReverseBytes32 also takes a float, so most-significant-first bytes give the float on a
  // little-endian host.
  ReverseBytes32(f);
  EXPECT_FLOAT_EQ(f, 3.14159274f);
}

TEST(CopyBytes, NeverPassesEitherEnd) {
  std::array<std::uint8_t, 4> dest = {9, 9, 9, 9};
  const std::array<std::uint8_t, 6> src = {1, 2, 3, 4, 5, 6};
  // The returned count is the smallest of the request, the dest size and the src size, and only
  // that many bytes change.
  EXPECT_EQ(CopyBytes(dest, src, 0), 0u);
  EXPECT_EQ(dest, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
  EXPECT_EQ(CopyBytes(dest, src, 2), 2u);
  EXPECT_EQ(dest, (std::array<std::uint8_t, 4>{1, 2, 9, 9}));
  EXPECT_EQ(CopyBytes(dest, src, 200), 4u);  // limited by Dest
  EXPECT_EQ(dest, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  std::array<std::uint8_t, 8> big{};
  EXPECT_EQ(CopyBytes(big, src, 255), 6u);  // limited by Src
}
