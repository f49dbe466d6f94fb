// Timing of the meter protocol master at the main window's settings
// (PacketTimeout 500 ms, ByteTimeout 200 ms, 7 attempts) on a scripted line:
// a prompt identification, a reply that starts late, and a silent meter. Each
// is set against the polling model: 10 ms, then (PacketTimeout div 10 + 1)
// polls 10 ms apart for the first byte, then the 200 ms pause after a failed
// attempt: 720 ms an attempt, 5040 ms for a silent meter (and PacketTimeout
// more for the operation after a failed one, which first waits for silence).
// Also the CPU time spent while waiting, as a share of wall time. Prints
// figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "BenchTiming.h"
#include "QvMComPort.h"
#include "ScriptedComPortBackend.h"
#include "qvmZetProtocol.h"

namespace {

using TReply = TScriptedComPortBackend::TReply;

// The identification reply "ZOR-360" from address 1.
TReply IdReply(int firstDelayMs) {
  return {{0xAA, 0x01, 0xFE, 0x00, 0x00, 0x07, 'Z', 'O', 'R', '-', '3', '6', '0', 0x8E}, firstDelayMs, 0};
}

}  // namespace

int main() {
  auto backend = std::make_unique<TScriptedComPortBackend>();
  auto st = backend->State();
  TqvmComPort port(std::move(backend));
  port.Open();

  TqvmZetProtocol zet;
  zet.SetComPort(&port);
  zet.SetNetAddr(1);
  zet.SetPacketTimeout(500);
  zet.SetByteTimeout(200);
  zet.SetRepeatCount(7);

  const double polls = zet.PacketTimeout() / 10 + 1;
  const double attemptMs = 10.0 + polls * 10.0 + TqvmZetProtocol::kPauseAfterFailureMs;
  int unexpected = 0;

  // A prompt meter: the reply is waiting at the first poll, so one exchange is
  // the 10 ms pause that opens the reception.
  st->Responder = [](const TScriptedComPortBackend::Bytes&) { return std::optional<TReply>(IdReply(0)); };
  const TFigures ok = Measure(100, [&] { unexpected += zet.GetDevID() == "ZOR-360" ? 0 : 1; });
  Report("GetDevID, prompt meter", ok, 10.0);

  // A reply that starts 95 ms after the first poll: caught by the poll at 110 ms.
  st->Responder = [](const TScriptedComPortBackend::Bytes&) { return std::optional<TReply>(IdReply(95)); };
  const TFigures late = Measure(20, [&] { unexpected += zet.GetDevID() == "ZOR-360" ? 0 : 1; });
  Report("GetDevID, reply after 95 ms", late, 110.0);

  // A silent meter: every attempt waits out PacketTimeout and the pause.
  auto silentId = [&] { unexpected += zet.GetDevID().empty() && zet.LastError() == qvmErrTimeout ? 0 : 1; };
  auto answer = [&] {
    st->Responder = [](const TScriptedComPortBackend::Bytes&) { return std::optional<TReply>(IdReply(0)); };
    unexpected += zet.GetDevID() == "ZOR-360" ? 0 : 1;  // a good exchange settles the line
    st->Responder = nullptr;
  };
  answer();
  zet.SetRepeatCount(1);
  const TFigures one = Measure(1, silentId);
  Report("silent meter, 1 attempt", one, attemptMs);
  zet.SetRepeatCount(7);
  answer();
  const TFigures silent = Measure(1, silentId);
  Report("silent meter, 7 attempts", silent, 7 * attemptMs);
  // The operation after a failed one first waits for PacketTimeout of silence
  // (a late reply must not answer it).
  const TFigures next = Measure(1, silentId);
  Report("silent meter, after a failure", next, 7 * attemptMs + zet.PacketTimeout());

  std::printf("unexpected outcomes: %d\n", unexpected);
  return 0;
}
