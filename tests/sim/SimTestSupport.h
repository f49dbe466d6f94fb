// Helpers of the simulator tests: a small raw Modbus master that opens the
// line's slave side like the tool does, sends frames and collects what comes
// back with the time of each byte; frames completed and checked with their CRC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PtyPair.h"
#include "QvmText.h"
#include "SimMeterFrames.h"
#include "TestFrames.h"
#include "qvmModbusFrame.h"

using TBytes = std::vector<std::uint8_t>;
using QvmModbus::CrcOk;

// True when the bytes end with a whole frame: a Modbus frame with a valid CRC
// or a meter frame whose length and checksum fit.
inline bool EndsWithFrame(const TBytes& b) {
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    const TBytes tail(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
    if (CrcOk(tail)) return true;
    if (tail.size() >= 7 && (tail[0] == 0xAA || tail[0] == 0x55) && tail[5] == tail.size() - 7 &&
        SimMeterFrames::Sum(TBytes(tail.begin(), tail.end() - 1)) == tail.back())
      return true;
  }
  return false;
}

// The raw master of the simulator tests: a reply ends at a short silence once
// it ends with a whole frame, and only at a long one while it does not.
class TRawMaster : public TRawPort {
 public:
  explicit TRawMaster(const std::string& path, speed_t speed = B57600) : TRawPort(path, speed) {
    Whole = EndsWithFrame;
  }
};

inline std::string HexOf(const TBytes& b) { return QvmText::HexText(b); }
