// Modbus RTU frame rules: function codes, the request limits, the reply
// length a master expects by the function byte, and the CRC-16 that ends
// every frame (low byte first). Used by the master and by anything that
// builds or checks RTU frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace QvmModbus {

inline constexpr std::uint8_t kFnReadRegisters = 3;
inline constexpr std::uint8_t kFnWriteRegister = 6;
inline constexpr std::uint8_t kFnWriteRegisters = 16;
inline constexpr std::uint8_t kFnReportId = 17;
inline constexpr std::uint8_t kFnReadArchive = 65;
inline constexpr std::uint8_t kExceptionBit = 0x80;

// Data bytes of one archive block (function 65).
inline constexpr std::size_t kArchiveBlockSize = 128;
// Most registers one function-16 request carries (its data 246 bytes).
inline constexpr std::uint16_t kMaxWriteCount = 123;
// Most registers one function-3 read asks for, as the window and tools offer it.
inline constexpr std::uint16_t kMaxReadCount = 127;
// Exception reply: address, function | 0x80, code, CRC.
inline constexpr std::size_t kExceptionReplyLength = 5;

// Length of a reply by its function byte, worked out from the first Received
// bytes (at least 3). Function 17 is known in full only once position 3, its
// text length, has arrived; until then it counts as 6. Exception replies and
// unknown functions: 5.
std::uint16_t ReplyLength(const std::uint8_t* reply, std::size_t received);

// CRC over Count bytes of Frame written behind them (low byte first); returns
// the new length. Frame must have room for two more bytes.
std::uint16_t AppendCrc(std::uint8_t* frame, std::uint16_t count);
void AppendCrc(std::vector<std::uint8_t>& frame);
// True when the last two bytes of Frame (at least 3 bytes) are the CRC of the rest.
bool CrcOk(std::span<const std::uint8_t> frame);

}  // namespace QvmModbus
