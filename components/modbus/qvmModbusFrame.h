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

// Offsets within a frame. Every frame starts with the address and the function.
inline constexpr std::size_t kAddrPos = 0;
inline constexpr std::size_t kFunctionPos = 1;
// Requests of functions 3, 6, 16 and 65: two 16-bit fields, high byte first
// (start and count; register and value; start and count; block and quantity).
inline constexpr std::size_t kFirstFieldPos = 2;
inline constexpr std::size_t kSecondFieldPos = 4;
inline constexpr std::size_t kHeadLength = 6;
// A function-16 request goes on with its data's byte count and the data.
inline constexpr std::size_t kWriteByteCountPos = 6;
inline constexpr std::size_t kWriteDataPos = 7;
// Replies of functions 3 and 65: the byte count and the data.
inline constexpr std::size_t kByteCountPos = 2;
inline constexpr std::size_t kReplyDataPos = 3;
// A write's reply echoes the request's two fields.
inline constexpr std::size_t kEchoPos = kFirstFieldPos;
inline constexpr std::size_t kEchoLength = 4;
// An exception reply: its code.
inline constexpr std::size_t kExceptionCodePos = 2;
// Function 17's reply: one byte, the text's length, the text.
inline constexpr std::size_t kIdTextLengthPos = 3;
inline constexpr std::size_t kIdTextPos = 4;
// The CRC's two bytes after the frame's content.
inline constexpr std::size_t kCrcLength = 2;

// Data bytes of one archive block (function 65).
inline constexpr std::size_t kArchiveBlockSize = 128;
// Most registers one function-16 request carries (its data 246 bytes).
inline constexpr std::uint16_t kMaxWriteCount = 123;
// Most registers one function-3 read asks for, as the window and tools offer it.
inline constexpr std::uint16_t kMaxReadCount = 127;
// Exception reply: address, function | 0x80, code, CRC.
inline constexpr std::size_t kExceptionReplyLength = kExceptionCodePos + 1 + kCrcLength;
// Received bytes after which a reply's length is known: the function 17
// reply's text length arrives last.
inline constexpr std::size_t kLengthKnownAfter = kIdTextLengthPos + 1;

// Length of a reply by its function byte, worked out from the first Received
// bytes (at least 3). Function 17 is known in full only once its text length
// has arrived; until then it counts as 6. Exception replies and
// unknown functions: 5.
std::uint16_t ReplyLength(const std::uint8_t* reply, std::size_t received);

// CRC over Count bytes of Frame written behind them (low byte first); returns
// the new length. Frame must have room for two more bytes.
std::uint16_t AppendCrc(std::uint8_t* frame, std::uint16_t count);
void AppendCrc(std::vector<std::uint8_t>& frame);
// True when the last two bytes of Frame (at least 3 bytes) are the CRC of the rest.
bool CrcOk(std::span<const std::uint8_t> frame);

}  // namespace QvmModbus
