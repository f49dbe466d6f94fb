// Meter protocol frames for the simulator tests, built here byte by byte
// (the checksum written out, not taken from the simulator or the master) so
// that the tests check the simulator's frames independently.
#pragma once

#include <cstdint>
#include <vector>

namespace SimMeterFrames {

using TBytes = std::vector<std::uint8_t>;

// Bitwise NOT of the 8-bit sum.
inline std::uint8_t Sum(const TBytes& bytes) {
  unsigned s = 0;
  for (std::uint8_t v : bytes) s += v;
  return static_cast<std::uint8_t>(~s);
}

inline TBytes Frame(std::uint8_t start, std::uint8_t addr, std::uint8_t c1, std::uint8_t c2, const TBytes& data) {
  TBytes f = {start, addr, static_cast<std::uint8_t>(~addr), c1, c2, static_cast<std::uint8_t>(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(Sum(f));
  return f;
}

inline TBytes Request(std::uint8_t addr, std::uint8_t c1, std::uint8_t c2, const TBytes& data = {}) {
  return Frame(0x55, addr, c1, c2, data);
}

inline TBytes Reply(std::uint8_t addr, std::uint8_t c1, std::uint8_t c2, const TBytes& data) {
  return Frame(0xAA, addr, c1, c2, data);
}

// The data bytes of a reply.
inline TBytes Data(const TBytes& reply) {
  return reply.size() < 7 ? TBytes{} : TBytes(reply.begin() + 6, reply.end() - 1);
}

// Address high, address low, count: the data of a two-byte-address read.
inline TBytes At16(std::uint16_t address, std::uint8_t count) {
  return {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF), count};
}

// Eight bytes that are a complete meter request to address 3 (command C1 C2,
// one data byte) and at the same time a complete Modbus request, function 3,
// to address 0x55. WithCrc: the test's CRC helper.
template <class TWithCrc>
TBytes BothWays(TWithCrc withCrc) {
  for (unsigned c = 0; c < 65536; ++c) {
    TBytes f = {0x55, 0x03, 0xFC, static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c & 0xFF), 0x01};
    const TBytes modbus = withCrc(f);
    f.push_back(modbus[6]);
    if (Sum(f) == modbus[7]) return modbus;
  }
  return {};
}

}  // namespace SimMeterFrames
