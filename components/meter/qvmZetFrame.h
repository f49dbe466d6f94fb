// Frames of the meter protocol: a request starts with 0x55, a reply with 0xAA;
// then the address, its bitwise complement, two command bytes, the data
// length N, N data bytes and a checksum, the bitwise NOT of the 8-bit sum of
// everything before it. A frame is N + 7 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace QvmZet {

inline constexpr std::uint8_t kRequestStart = 0x55;
inline constexpr std::uint8_t kReplyStart = 0xAA;
// Offsets within a frame.
inline constexpr std::size_t kAddrPos = 1;
inline constexpr std::size_t kComplementPos = 2;
inline constexpr std::size_t kCommandPos = 3;  // two bytes, high first
inline constexpr std::size_t kLengthPos = 5;
inline constexpr std::size_t kDataPos = 6;
// Bytes around the data: start, address pair, command, length, checksum.
inline constexpr std::size_t kFrameOverhead = 7;
// Most data bytes one frame carries (a frame is at most 255 bytes).
inline constexpr std::size_t kMaxData = 248;

// Bitwise NOT of the 8-bit sum of the bytes.
inline std::uint8_t Checksum(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (const std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return static_cast<std::uint8_t>(~sum);
}

// True when the last byte of Frame (at least 2 bytes) is the checksum of the rest.
inline bool ChecksumOk(std::span<const std::uint8_t> frame) {
  return frame.size() >= 2 && frame.back() == Checksum(frame.first(frame.size() - 1));
}

// Command codes, sent high byte first at offsets 3 and 4.
inline constexpr std::uint16_t kCmdGetDevID = 0x0000;     // identification text
inline constexpr std::uint16_t kCmdGetSoftVer = 0x0001;   // software version text
inline constexpr std::uint16_t kCmdGetSfrTek = 0x0C00;    // four 32-bit words
inline constexpr std::uint16_t kCmdReadRam = 0x0C01;      // RAM, 16-bit address
inline constexpr std::uint16_t kCmdReadCfg = 0x0F01;      // two-byte-address memory
inline constexpr std::uint16_t kCmdReadClock = 0x0F02;    // clock memory, 8-bit address
inline constexpr std::uint16_t kCmdReadFlash = 0x0F03;    // data flash, 32-bit address
inline constexpr std::uint16_t kCmdWriteCfg = 0x0F81;     // two-byte-address memory
inline constexpr std::uint16_t kCmdWriteClock = 0x0F82;   // clock memory
inline constexpr std::uint16_t kCmdUnlockWrite = 0x0FF1;  // allows writes of the two-byte-address memory

// Whether a command only reads: the identification and version texts, the SFR
// words and the reads of each memory. Any other code may write, unlock or
// reset (0x7777 and 0x7778 are resets).
inline constexpr bool IsReadCommand(std::uint16_t code) {
  switch (code) {
    case kCmdGetDevID:
    case kCmdGetSoftVer:
    case kCmdGetSfrTek:
    case kCmdReadRam:
    case kCmdReadCfg:
    case kCmdReadClock:
    case kCmdReadFlash:
      return true;
    default:
      return false;
  }
}

// Frame length for a data length N.
inline constexpr std::size_t FrameLength(std::size_t dataLength) { return dataLength + kFrameOverhead; }

}  // namespace QvmZet
