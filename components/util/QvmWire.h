// Numbers as they travel on both lines: most significant byte first. A
// 32-bit value is two Modbus registers (the lower-numbered one the high half)
// or four bytes of a meter's memory; singles are their IEEE 754 bit pattern.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace QvmWire {

// The halves of a 16-bit value, for frames built byte by byte.
inline constexpr std::uint8_t HighByte(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
inline constexpr std::uint8_t LowByte(std::uint16_t v) { return static_cast<std::uint8_t>(v); }

inline std::uint16_t GetU16(std::span<const std::uint8_t, 2> b) {
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

inline void PutU16(std::span<std::uint8_t, 2> b, std::uint16_t v) {
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t GetU32(std::span<const std::uint8_t, 4> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

inline void PutU32(std::span<std::uint8_t, 4> b, std::uint32_t v) {
  b[0] = static_cast<std::uint8_t>(v >> 24);
  b[1] = static_cast<std::uint8_t>(v >> 16);
  b[2] = static_cast<std::uint8_t>(v >> 8);
  b[3] = static_cast<std::uint8_t>(v);
}

inline std::int32_t GetI32(std::span<const std::uint8_t, 4> b) { return static_cast<std::int32_t>(GetU32(b)); }

inline float GetFloat(std::span<const std::uint8_t, 4> b) { return std::bit_cast<float>(GetU32(b)); }

inline void PutFloat(std::span<std::uint8_t, 4> b, float v) { PutU32(b, std::bit_cast<std::uint32_t>(v)); }

}  // namespace QvmWire
