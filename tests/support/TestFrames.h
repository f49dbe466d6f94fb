// Modbus frames written by hand in tests, completed with their CRC.
#pragma once

#include <cstdint>
#include <vector>

#include "qvmModbusFrame.h"

// The frame with its CRC appended, low byte first.
inline std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> frame) {
  QvmModbus::AppendCrc(frame);
  return frame;
}
