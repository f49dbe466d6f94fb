// A Modbus master on a scripted line, for tests that check exact request and
// reply bytes: the scripted backend's state, the open port and the master with
// short timeouts. Also WithCrc, which completes a frame written by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "QvMComPort.h"
#include "QvmUtils.h"
#include "ScriptedComPortBackend.h"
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
struct TScriptedModbusLine {
  using Bytes = std::vector<std::uint8_t>;

  static constexpr std::uint32_t kPacketTimeoutMs = 50;
  static constexpr std::uint32_t kByteTimeoutMs = 20;

  // Opens the port on a fresh scripted backend and hands it to the master.
  // False when the port did not open.
  bool OpenLine() {
    auto backend = std::make_unique<TScriptedComPortBackend>();
    st = backend->State();
    port = std::make_unique<TqvmComPort>(std::move(backend));
    if (!port->Open()) return false;
    mb.SetComPort(port.get());
    mb.SetPacketTimeout(kPacketTimeoutMs);
    mb.SetByteTimeout(kByteTimeoutMs);
    return true;
  }

  // The reply to the next request not yet answered; empty leaves the line silent.
  void Queue(const Bytes& reply, int firstDelayMs = 0, int gapMs = 0) {
    std::lock_guard l(st->Mutex);
    st->Queue.push_back({reply, firstDelayMs, gapMs});
  }
  // Requests actually written (purges with nothing written after them left out).
  std::vector<Bytes> Sent() {
    std::lock_guard l(st->Mutex);
    std::vector<Bytes> out;
    for (const auto& r : st->Requests)
      if (!r.empty()) out.push_back(r);
    return out;
  }
  int Purges() {
    std::lock_guard l(st->Mutex);
    return st->Calls.Purge;
  }
  int Reads() {
    std::lock_guard l(st->Mutex);
    return st->Calls.Read;
  }
  // Forgets the requests and call counts so far.
  void ClearSent() {
    std::lock_guard l(st->Mutex);
    st->Requests.clear();
    st->Calls = {};
  }

  std::shared_ptr<TScriptedComPortBackend::TState> st;
  std::unique_ptr<TqvmComPort> port;
  TqvmModBusProtocol mb;
};
