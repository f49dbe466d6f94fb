// Timing of the Modbus master at the main window's settings (PacketTimeout
// 500 ms, ByteTimeout 200 ms, 3 attempts) on a scripted line: a prompt
// successful read of 2 registers, and an operation against a silent device.
// Each is set against the polling model: 10 ms, then (T div 10 + 1) polls
// 10 ms apart for the first byte, per attempt. Also the CPU time spent while
// waiting, as a share of wall time. Prints figures; asserts nothing.
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

#include "BenchTiming.h"
#include "QvMComPort.h"
#include "QvmUtils.h"
#include "ScriptedComPortBackend.h"
#include "qvmModBusProtocol.h"

int main() {
  auto backend = std::make_unique<TScriptedComPortBackend>();
  auto st = backend->State();
  TqvmComPort port(std::move(backend));
  port.Open();

  TqvmModBusProtocol mb;
  mb.SetComPort(&port);
  mb.SetNetAddr(1);
  mb.SetPacketTimeout(500);
  mb.SetByteTimeout(200);
  mb.SetRepeatCount(3);

  const std::uint32_t polls = mb.PacketTimeout() / 10 + 1;
  const double attemptMs = 10.0 + polls * 10.0;

  // A prompt device: the reply is waiting at the first poll, so one exchange
  // is the 10 ms pause that opens the reception.
  st->Responder = [](const TScriptedComPortBackend::Bytes&) {
    return std::optional<TScriptedComPortBackend::TReply>(
        TScriptedComPortBackend::TReply{{0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2A, 0x32}, 0, 0});
  };
  std::array<std::uint8_t, 4> d{};
  int failures = 0;
  const TFigures ok = Measure(100, [&] { failures += mb.ReadRegisters(0, 2, d) ? 0 : 1; });
  Report("ReadRegisters, 2 registers", ok, 10.0);

  // A device that answers 95 ms after the first poll: caught by the poll at 110 ms.
  st->Responder = [](const TScriptedComPortBackend::Bytes&) {
    return std::optional<TScriptedComPortBackend::TReply>(
        TScriptedComPortBackend::TReply{{0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2A, 0x32}, 95, 0});
  };
  const TFigures late = Measure(20, [&] { failures += mb.ReadRegisters(0, 2, d) ? 0 : 1; });
  Report("ReadRegisters, reply after 95 ms", late, 110.0);

  // A silent device: every attempt waits out PacketTimeout.
  st->Responder = nullptr;
  const TFigures silent = Measure(1, [&] { failures += mb.WriteRegister(1, 3) ? 1 : 0; });
  Report("silent device, 3 attempts", silent, 3 * attemptMs);
  // The operation after a failed one first waits for PacketTimeout of silence
  // (a late reply must not answer it).
  const TFigures silentNext = Measure(2, [&] { failures += mb.WriteRegister(1, 3) ? 1 : 0; });
  Report("silent device, after a failure", silentNext, 3 * attemptMs + mb.PacketTimeout());

  // The pause alone, for reference: how much one Delay(10) oversleeps here.
  const TFigures delay = Measure(200, [] { QvmUtils::Delay(10); });
  Report("Delay(10)", delay, 10.0);

  std::printf("unexpected outcomes: %d\n", failures);
  return 0;
}
