// Small free routines shared by the protocol components, the drivers and the
// window: a millisecond delay, 4-byte order reversal, a bounded byte copy,
// byte-to-BCD and the Modbus RTU CRC-16. They keep no state and never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace QvmUtils {

// Sleeps the calling thread for the given number of milliseconds (<= 0: no wait).
void Delay(std::int32_t milliseconds);

// Swaps byte 0 with byte 3 and byte 1 with byte 2, in place. Turns a 32-bit
// value taken from the wire (most significant byte first) into machine order
// on a little-endian machine, and back.
void ReverseBytes32(std::span<std::uint8_t, 4> value);
void ReverseBytes32(std::uint32_t& value);
void ReverseBytes32(float& value);

// Copies Count bytes from the start of Src to the start of Dest in ascending
// order, but never more than either span holds. Count 0 copies nothing.
// Returns the number of bytes copied.
std::size_t CopyBytes(std::span<std::uint8_t> dest, std::span<const std::uint8_t> src,
                      std::uint8_t count);

// Packed BCD of 0..99 (45 gives 0x45); 100 and above give 0xFF.
std::uint8_t ByteToBcd(std::uint8_t value);

// CRC-16/MODBUS update over the bytes, table driven (reflected polynomial
// 0xA001). Callers seed with 0xFFFF and send the result low byte first.
// A null pointer or a count of 0 or less leaves the CRC unchanged.
std::uint16_t ModbusCrc16(std::uint16_t crc, const std::uint8_t* data, std::int32_t count);
std::uint16_t ModbusCrc16(std::uint16_t crc, std::span<const std::uint8_t> data);

}  // namespace QvmUtils
