// A Modbus master on a scripted line, for tests that check exact request and
// reply bytes: the scripted line (ScriptedLine.h) and the master with short
// timeouts. Also WithCrc, which completes a frame written by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "QvmUtils.h"
#include "ScriptedLine.h"
#include "qvmModBusProtocol.h"

// Appends the Modbus CRC, low byte first.
inline std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> frame) {
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// Fixtures derive from it (next to ::testing::Test) and call OpenLine() in
// SetUp; tests reach the backend through st, the port and the master directly.
struct TScriptedModbusLine : TScriptedLine {
  // Opens the port on a fresh scripted backend and hands it to the master.
  // False when the port did not open.
  bool OpenLine() {
    if (!OpenPort()) return false;
    mb.SetComPort(port.get());
    mb.SetPacketTimeout(kPacketTimeoutMs);
    mb.SetByteTimeout(kByteTimeoutMs);
    return true;
  }

  TqvmModBusProtocol mb;
};
