// A Modbus master on a scripted line, for tests that check exact request and
// reply bytes: the scripted line (ScriptedLine.h) and the master with short
// timeouts. WithCrc (TestFrames.h) completes the frames written by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "ScriptedLine.h"
#include "TestFrames.h"
#include "qvmModBusProtocol.h"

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
