// A meter protocol master on a scripted line, for tests that check exact
// request and reply bytes: the scripted line (ScriptedLine.h) and the master
// with short timeouts. Also ZetFrame and its two forms, which build a frame by
// hand (the checksum computed here, not by the component under test).
#pragma once

#include <cstdint>
#include <vector>

#include "ScriptedLine.h"
#include "qvmZetProtocol.h"

// Start byte, address, its complement, command high and low, data length,
// data, and the bitwise NOT of the 8-bit sum of all of them.
inline std::vector<std::uint8_t> ZetFrame(std::uint8_t start, std::uint8_t addr, std::uint16_t command,
                                          const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> f;
  f.reserve(data.size() + 7);
  f.push_back(start);
  f.push_back(addr);
  f.push_back(static_cast<std::uint8_t>(0xFF - addr));
  f.push_back(static_cast<std::uint8_t>(command / 256));
  f.push_back(static_cast<std::uint8_t>(command % 256));
  f.push_back(static_cast<std::uint8_t>(data.size()));
  for (std::uint8_t b : data) f.push_back(b);
  unsigned sum = 0;
  for (std::uint8_t b : f) sum += b;
  f.push_back(static_cast<std::uint8_t>(0xFF - sum % 256));
  return f;
}
inline std::vector<std::uint8_t> ZetRequest(std::uint16_t command, const std::vector<std::uint8_t>& data,
                                            std::uint8_t addr = 1) {
  return ZetFrame(0x55, addr, command, data);
}
inline std::vector<std::uint8_t> ZetReply(std::uint16_t command, const std::vector<std::uint8_t>& data,
                                          std::uint8_t addr = 1) {
  return ZetFrame(0xAA, addr, command, data);
}

// Fixtures derive from it (next to ::testing::Test) and call OpenLine() in
// SetUp; tests reach the backend through st, the port and the master directly.
struct TScriptedZetLine : TScriptedLine {
  // Opens the port on a fresh scripted backend and hands it to the master.
  // False when the port did not open.
  bool OpenLine() {
    if (!OpenPort()) return false;
    zet.SetComPort(port.get());
    zet.SetPacketTimeout(kPacketTimeoutMs);
    zet.SetByteTimeout(kByteTimeoutMs);
    return true;
  }

  TqvmZetProtocol zet;
};
