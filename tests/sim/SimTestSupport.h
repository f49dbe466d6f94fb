// Helpers of the simulator tests: a small raw Modbus master that opens the
// line's slave side like the tool does, sends frames and collects what comes
// back with the time of each byte; frames completed and checked with their CRC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PtyPair.h"
#include "QvmText.h"
#include "TestFrames.h"
#include "qvmModbusFrame.h"

using TBytes = std::vector<std::uint8_t>;
using TRawMaster = TRawPort;
using QvmModbus::CrcOk;

inline std::string HexOf(const TBytes& b) { return QvmText::HexText(b); }
